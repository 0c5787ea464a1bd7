// Text batches: one font identity per batch, glyph frames enabled only on an empty batch, runs
// and ready-made quads with their checks, and every refusal leaving the batch as it was.
#include "font_test_support.h"
#include "kzr/msdf_text/rhi/text_batch.h"

#include <gtest/gtest.h>
#include <limits>

namespace {

using namespace kzr::msdf_text;
using namespace kzr::msdf_text::rhi;
using kzr::msdf_text::test::dejavu_sans;

// Shares one baked font among all the tests; each test makes its own snapshots and batches from
// it, so no batch state passes between tests.
class Text_batch_test : public ::testing::Test {
protected:
    // GoogleTest runs this once before the suite's first test. The requested characters cover each
    // one the tests append: A, V, X and the space. A test that appends another character needs it
    // added here.
    static void SetUpTestSuite()
    {
        const std::u32string_view request = U"AVX ";
        baked() = build_baked_font(dejavu_sans(), 12,
            std::span<const char32_t>(request.data(), request.size()), options_t {})
                      .font;
    }

    // Returns a reference to a function-local static, so the suite setup can assign through it and
    // later calls read the same pointer. It is null until that assignment.
    static std::shared_ptr<const Baked_font>& baked()
    {
        static std::shared_ptr<const Baked_font> font;
        return font;
    }

    // Makes a new snapshot on each call. With a temporary, as in *snapshot(13), the returned
    // pointer lives until the end of the full expression, which covers the append call it is
    // passed to.
    static std::shared_ptr<const Font_snapshot> snapshot(int pixel_height)
    {
        return make_font_snapshot(baked(), pixel_height).snapshot;
    }

    // One quad with its rectangle as frames.
    static std::vector<text_vertex_t> quad(float x, float y, float w, float h)
    {
        // Corners go from (x, y) down to (x, y + h), across to (x + w, y + h) and back up to (x +
        // w, y). The second pair runs against y: its second value is 1 at the smaller y and 0 at
        // the larger. Indices 0, 1, 2 and 0, 2, 3 split this order into two triangles along the
        // diagonal from corner 0 to corner 2.
        return { { { x, y }, { 0, 1 }, { 0, 0, 1, 1 } }, { { x, y + h }, { 0, 0 }, { 0, 0, 1, 1 } },
            { { x + w, y + h }, { 1, 0 }, { 0, 0, 1, 1 } },
            { { x + w, y }, { 1, 1 }, { 0, 0, 1, 1 } } };
    }
};

// Compares sizes only, not contents. Frames are counted per vertex, so a batch without glyph
// frames expects 0 here whatever its vertex count.
void expect_unchanged(
    const Text_batch& batch, std::size_t vertices, std::size_t indices, std::size_t frames)
{
    EXPECT_EQ(batch.vertices().size(), vertices);
    EXPECT_EQ(batch.indices().size(), indices);
    EXPECT_EQ(batch.frames().size(), frames);
}

TEST_F(Text_batch_test, holds_geometry_of_one_font_only)
{
    // A failed bake would leave the shared pointer null, so stop before a snapshot is made from
    // it.
    ASSERT_NE(baked(), nullptr);
    Text_batch batch;
    const auto twelve = snapshot(12);
    ASSERT_TRUE(batch.append_run(*twelve, "AV", 0, 20).ok());
    EXPECT_TRUE(batch.has_font());
    EXPECT_EQ(batch.font_identity(), twelve->identity);
    // Taken before the refused call, so that the check below compares against the state the first
    // run left.
    const std::size_t vertices = batch.vertices().size();
    const text_result_t refused = batch.append_run(*snapshot(13), "A", 0, 40);
    EXPECT_EQ(refused.code, text_error_t::INVALID_ARGUMENT);
    EXPECT_EQ(refused.text(), "a text batch holds geometry from one font only");
    // Each quad has four vertices and six indices, so two quads give 8 / 4 * 6 = 12 indices.
    // Frames were not enabled, hence 0.
    expect_unchanged(batch, vertices, vertices / 4 * 6, 0);
    // Another snapshot of the same font at the same height is the same font.
    EXPECT_TRUE(batch.append_run(*snapshot(12), "V", 0, 40).ok());
    // Clearing drops the font binding along with the geometry, which lets the same batch take
    // height 13 next.
    batch.clear();
    EXPECT_FALSE(batch.has_font());
    EXPECT_TRUE(batch.append_run(*snapshot(13), "", 0, 0).ok());
    EXPECT_TRUE(batch.has_font()) << "an empty run binds the batch too";
    // Height 12 is now refused although the batch holds no geometry: the empty run at height 13
    // already bound it.
    EXPECT_EQ(batch.append_run(*twelve, "A", 0, 0).code, text_error_t::INVALID_ARGUMENT);
}

TEST_F(Text_batch_test, enables_glyph_frames_on_an_empty_batch_only)
{
    Text_batch batch;
    EXPECT_EQ(batch.enable_glyph_frames({ 2 }).code, text_error_t::UNSUPPORTED_VERSION);
    EXPECT_EQ(batch.enable_glyph_frames({ 2 }).text(),
        "this build does not implement the requested glyph-frame version");
    // Puts geometry in the batch so that the next request comes too late. The default request used
    // there has a version that is accepted, as the success after clear() shows, so only the timing
    // is refused.
    ASSERT_TRUE(batch.append_run(*snapshot(12), "A", 0, 0).ok());
    const text_result_t late = batch.enable_glyph_frames({});
    EXPECT_EQ(late.code, text_error_t::INVALID_ARGUMENT);
    EXPECT_EQ(late.text(), "glyph frames are enabled on an empty batch, not part-way through one");
    batch.clear();
    EXPECT_TRUE(batch.enable_glyph_frames({}).ok());
    EXPECT_TRUE(batch.glyph_frames_enabled());
    // Clearing switches frames off as well, so a batch reused with frames must enable them again
    // after each clear().
    batch.clear();
    EXPECT_FALSE(batch.glyph_frames_enabled());
}

TEST_F(Text_batch_test, runs_with_frames_give_each_quad_its_rectangle)
{
    Text_batch batch;
    ASSERT_TRUE(batch.enable_glyph_frames({}).ok());
    ASSERT_TRUE(batch.append_run(*snapshot(12), "A V", 5, 30).ok());
    // Three characters give only two quads, as the space adds no geometry: 2 * 4 = 8 vertices, 2 *
    // 6 = 12 indices and one frame per vertex.
    ASSERT_EQ(batch.vertices().size(), 8u);
    ASSERT_EQ(batch.indices().size(), 12u);
    ASSERT_EQ(batch.frames().size(), 8u);
    // Rebuilds each quad's bounds from its four positions without relying on corner order. The
    // frame must then be x, y, width and height, the same on all four vertices. The comparison is
    // exact, so the frame has to equal these float subtractions.
    for (std::size_t base = 0; base < 8; base += 4) {
        float min_x = 1e9f, min_y = 1e9f, max_x = -1e9f, max_y = -1e9f;
        for (std::size_t i = base; i < base + 4; ++i) {
            min_x = std::min(min_x, batch.vertices()[i].position[0]);
            min_y = std::min(min_y, batch.vertices()[i].position[1]);
            max_x = std::max(max_x, batch.vertices()[i].position[0]);
            max_y = std::max(max_y, batch.vertices()[i].position[1]);
        }
        for (std::size_t i = base; i < base + 4; ++i)
            EXPECT_EQ(
                batch.frames()[i], (glyph_frame_t { min_x, min_y, max_x - min_x, max_y - min_y }));
    }
    // A second run's indices count on from the first run's vertices.
    ASSERT_TRUE(batch.append_run(*snapshot(12), "X", 0, 60).ok());
    // Indices 0 to 11 belong to the first two quads, so index 12 opens the third, whose first
    // vertex is number 8.
    EXPECT_EQ(batch.indices()[12], 8u);
    EXPECT_EQ(batch.frames().size(), batch.vertices().size());
}

TEST_F(Text_batch_test, refuses_ready_made_quads_that_break_a_rule)
{
    const auto font = snapshot(12);
    // Spans x from 1 to 4 and y from 2 to 6, so its matching frame is { 1, 2, 3, 4 }. Each refusal
    // below starts from this valid quad and spoils one thing.
    const std::vector<text_vertex_t> q = quad(1, 2, 3, 4);
    const std::vector<std::uint32_t> good { 0, 1, 2, 0, 2, 3 };
    const glyph_frame_t rect { 1, 2, 3, 4 };
    const std::vector<glyph_frame_t> frames(4, rect);
    std::vector<glyph_frame_t> unequal = frames;
    // Only the third vertex's height differs, 5 instead of 4, so a check of the first vertex's
    // frame alone would miss it.
    unequal[2] = { 1, 2, 3, 5 };
    std::vector<text_vertex_t> infinite = q;
    infinite[0].position[0] = std::numeric_limits<float>::infinity();
    // Eight vertices with correct frames for both quads, so index 4 is in range and the only fault
    // of triangle 0, 1, 4 is that it leaves the first group: 0 / 4 and 1 / 4 are 0, but 4 / 4 is
    // 1.
    std::vector<text_vertex_t> two_quads = q;
    for (const text_vertex_t& v : quad(10, 2, 3, 4))
        two_quads.push_back(v);
    std::vector<glyph_frame_t> two_frames = frames;
    two_frames.insert(two_frames.end(), 4, glyph_frame_t { 10, 2, 3, 4 });
    // Where two cases share a code, the message tells which rule refused the input. Index 4 is the
    // first one out of range for four vertices, and the three-vertex case keeps a whole triangle
    // and one frame per vertex, so only the grouping by four is broken.
    const struct {
        const char* name;
        bool framed;
        std::vector<text_vertex_t> vertices;
        std::vector<std::uint32_t> indices;
        std::vector<glyph_frame_t> frames;
        text_error_t code;
        const char* message;
    } cases[] = {
        { "frames missing", true, q, good, {}, text_error_t::INVALID_ARGUMENT,
            "a batch with glyph frames needs one frame rectangle per vertex" },
        { "frames not wanted", false, q, good, frames, text_error_t::INVALID_ARGUMENT,
            "a batch without glyph frames takes no frame rectangles" },
        { "five indices", false, q, { 0, 1, 2, 0, 2 }, {}, text_error_t::INVALID_ARGUMENT,
            "text quad indices must form whole triangles" },
        { "index past the vertices", false, q, { 0, 1, 4 }, {}, text_error_t::INVALID_ARGUMENT,
            "a text quad index addresses a vertex that was not supplied" },
        { "frames that differ in a quad", true, q, good, unequal, text_error_t::INVALID_ARGUMENT,
            "glyph frames must be finite positive per-quad bounds matching their vertices" },
        { "frame not the quad's rectangle", true, q, good,
            std::vector<glyph_frame_t>(4, glyph_frame_t { 1, 2, 3, 4.5f }),
            text_error_t::INVALID_ARGUMENT,
            "glyph frames must be finite positive per-quad bounds matching their vertices" },
        { "infinite position", true, infinite, good, frames, text_error_t::INVALID_ARGUMENT,
            "glyph frames must be finite positive per-quad bounds matching their vertices" },
        { "not whole quads", true, { q.begin(), q.begin() + 3 }, { 0, 1, 2 },
            { frames.begin(), frames.begin() + 3 }, text_error_t::INVALID_ARGUMENT,
            "glyph frames must be finite positive per-quad bounds matching their vertices" },
        { "triangle across two quads", true, two_quads, { 0, 1, 4 }, two_frames,
            text_error_t::INVALID_ARGUMENT,
            "a framed glyph triangle must stay inside one four-vertex group" },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new batch for each case, so the expected sizes are zero and a font bound by one case
        // can't affect the next.
        Text_batch batch;
        if (c.framed) {
            ASSERT_TRUE(batch.enable_glyph_frames({}).ok());
        }
        const text_result_t result = batch.append_quads(*font, c.vertices, c.indices, c.frames);
        EXPECT_EQ(result.code, c.code);
        EXPECT_EQ(result.text(), c.message);
        expect_unchanged(batch, 0, 0, 0);
        // A refusal must not bind the font either, or the batch would then turn away other fonts
        // while holding nothing.
        EXPECT_FALSE(batch.has_font());
    }
}

TEST_F(Text_batch_test, appends_ready_made_quads_after_what_is_there)
{
    const auto font = snapshot(12);
    Text_batch batch;
    ASSERT_TRUE(batch.enable_glyph_frames({}).ok());
    // Unlike an empty run, which binds the batch to its font, an empty set of quads succeeds and
    // leaves it unbound.
    EXPECT_TRUE(batch.append_quads(*font, {}, {}, {}).ok());
    EXPECT_FALSE(batch.has_font()) << "nothing appended binds nothing";
    ASSERT_TRUE(batch.append_run(*font, "A", 0, 0).ok());
    const std::vector<text_vertex_t> q = quad(1, 2, 3, 4);
    const std::vector<std::uint32_t> indices { 0, 1, 2, 0, 2, 3 };
    const std::vector<glyph_frame_t> frames(4, glyph_frame_t { 1, 2, 3, 4 });
    ASSERT_TRUE(batch.append_quads(*font, q, indices, frames).ok());
    ASSERT_EQ(batch.vertices().size(), 8u);
    // Skips the six indices of the "A" run. The caller's indices count from its own first vertex,
    // and the batch shifts them by the four vertices already there, so 0, 2, 3 becomes 4, 6, 7.
    EXPECT_EQ(std::vector<std::uint32_t>(batch.indices().begin() + 6, batch.indices().end()),
        (std::vector<std::uint32_t> { 4, 5, 6, 4, 6, 7 }));
    EXPECT_EQ(batch.frames()[7], frames[0]);
    // Another font's quads leave it as it was.
    EXPECT_EQ(
        batch.append_quads(*snapshot(14), q, indices, frames).code, text_error_t::INVALID_ARGUMENT);
    // One quad from the run and one ready-made: 2 * 4 vertices, 2 * 6 indices and 8 frames, the
    // same as before the refused call.
    expect_unchanged(batch, 8, 12, 8);
}

} // namespace
