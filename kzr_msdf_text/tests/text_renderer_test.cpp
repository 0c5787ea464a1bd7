// The text renderer on the Null backend: what queue refuses and accepts, the frame's pinned
// font, preparation and recording of partial ranges, and which resources it builds, uploads and
// keeps from frame to frame.
#include "font_test_support.h"
#include "text_renderer_test_support.h"

#include <cmath>
#include <gtest/gtest.h>
#include <limits>
#include <string>

namespace {

using namespace kzr::msdf_text;
using namespace kzr::msdf_text::rhi;
using kzr::msdf_text::lcd::Resolved_lcd_subpixel_order;
using kzr::msdf_text::test::dejavu_sans;
using kzr::msdf_text::test::Offscreen_target;

// Keeps only the font out of the build result. A failed bake gives a null pointer, which SetUp
// checks for.
std::shared_ptr<const Baked_font> bake(std::u32string_view codepoints, int pixel_height)
{
    return build_baked_font(dejavu_sans(), pixel_height,
        std::span<const char32_t>(codepoints.data(), codepoints.size()), options_t {})
        .font;
}

// The Null backend accepts resources and commands without drawing anything, so these tests read
// result codes and the renderer's counters, not pixels. Fonts are baked once for the suite;
// device, target, snapshot and renderer are new for each test.
class Text_renderer_test : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        // A few glyphs at 16 pixels against 52 letters at 64, so that the two atlases come out in
        // different sizes, as the atlas upload test requires.
        small_font() = bake(U"HIL ", 16);
        large_font() = bake(U"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz", 64);
    }

    static std::shared_ptr<const Baked_font>& small_font()
    {
        static std::shared_ptr<const Baked_font> font;
        return font;
    }

    static std::shared_ptr<const Baked_font>& large_font()
    {
        static std::shared_ptr<const Baked_font> font;
        return font;
    }

    void SetUp() override
    {
        ASSERT_NE(small_font(), nullptr);
        ASSERT_NE(large_font(), nullptr);
        QRhiNullInitParams params;
        m_rhi.reset(QRhi::create(QRhi::Null, &params));
        ASSERT_TRUE(m_rhi);
        m_target = std::make_unique<Offscreen_target>(m_rhi.get(), QSize(64, 32));
        ASSERT_TRUE(m_target->ready());
        // The default font of every test: batch() lays out against it unless it is handed another
        // snapshot.
        m_snapshot = make_font_snapshot(small_font(), 16).snapshot;
        m_renderer = std::make_unique<Text_renderer>();
        m_renderer->set_font(m_snapshot);
    }

    void TearDown() override
    {
        // Resources go before the device they belong to.
        m_renderer.reset();
        m_target.reset();
    }

    // Two glyphs, which means 8 vertices and 12 indices a batch; the index counts and buffer sizes
    // expected further down are built on that. Frames have to be asked for when the batch is meant
    // for a styled draw.
    Text_batch batch(bool frames, const std::shared_ptr<const Font_snapshot>& snapshot = {}) const
    {
        Text_batch out;
        if (frames) {
            EXPECT_TRUE(out.enable_glyph_frames({}).ok());
        }
        EXPECT_TRUE(out.append_run(snapshot ? *snapshot : *m_snapshot, "HI", 2, 20).ok());
        return out;
    }

    // The mask alone is enough to make a draw styled, without an LCD style or a glow, so a case
    // can add just the one it is about.
    draw_state_t styled_state() const
    {
        draw_state_t state;
        state.transform = pixel_ortho_transform(frame_of_target());
        state.sdf_mask = sdf_mask_t {};
        return state;
    }

    // Has a device and a target but no command buffer and no update batch: enough for the
    // transform, while recording with it is refused.
    frame_t frame_of_target() const
    {
        return { m_rhi.get(), nullptr, m_target->target(), nullptr };
    }

    // One frame: prepare, then record everything in the pass.
    Offscreen_target::frame_outcome_t draw_frame()
    {
        return m_target->run([this](const frame_t& frame) { return m_renderer->prepare(frame); },
            [this](const frame_t& frame) { return m_renderer->record(frame); });
    }

    // Declared first and so destroyed last, after the target and the renderer that hold its
    // resources.
    std::unique_ptr<QRhi> m_rhi;
    std::unique_ptr<Offscreen_target> m_target;
    std::shared_ptr<const Font_snapshot> m_snapshot;
    std::unique_ptr<Text_renderer> m_renderer;
};

// One way to break an otherwise valid draw. change edits the state, and frames tells whether the
// batch carries glyph frames; code and message are what queue() must answer.
struct refusal_case_t {
    const char* name;
    bool frames;
    std::function<void(draw_state_t&)> change;
    text_error_t code;
    const char* message;
};

TEST_F(Text_renderer_test, queue_refuses_bad_draw_states_and_changes_nothing)
{
    const float nan = std::numeric_limits<float>::quiet_NaN();
    // Each entry is meant to break a single rule, so that its message does not depend on the order
    // in which queue() checks them.
    const std::vector<refusal_case_t> cases {
        { "lcd version", true, [](draw_state_t& s) { s.lcd = lcd_style_t { .version = 2 }; },
            text_error_t::UNSUPPORTED_VERSION,
            "this build does not implement the requested LCD style version" },
        { "glow version", true,
            [](draw_state_t& s) { s.glow = glow_style_t { .version = 0, .radius = 2 }; },
            text_error_t::UNSUPPORTED_VERSION,
            "this build does not implement the requested glow style version" },
        { "mask version", true, [](draw_state_t& s) { s.sdf_mask = sdf_mask_t { 3 }; },
            text_error_t::UNSUPPORTED_VERSION,
            "this build does not implement the requested SDF mask version" },
        { "negative clip", false, [](draw_state_t& s) { s.clip = { true, 0, 0, 10, -1 }; },
            text_error_t::INVALID_ARGUMENT,
            "an enabled clip rectangle cannot have a negative width or height" },
        { "styled colour above one", true, [](draw_state_t& s) { s.color[3] = 1.0001f; },
            text_error_t::INVALID_ARGUMENT,
            "a styled draw colour must be finite and within [0, 1]" },
        { "styled colour not finite", true, [nan](draw_state_t& s) { s.color[0] = nan; },
            text_error_t::INVALID_ARGUMENT,
            "a styled draw colour must be finite and within [0, 1]" },
        { "unknown order", true,
            [](draw_state_t& s) {
                // A number cast into the enum that names none of its orders.
                s.lcd = lcd_style_t { .subpixel_order = Resolved_lcd_subpixel_order(5) };
            },
            text_error_t::INVALID_ARGUMENT, "an LCD style must name a known subpixel order" },
        { "glow alpha zero", true,
            [](draw_state_t& s) { s.glow = glow_style_t { .color = { 1, 0, 0, 0 }, .radius = 2 }; },
            text_error_t::INVALID_ARGUMENT,
            "a glow style needs a finite [0, 1] colour and a positive radius" },
        { "glow radius zero", true, [](draw_state_t& s) { s.glow = glow_style_t { .radius = 0 }; },
            text_error_t::INVALID_ARGUMENT,
            "a glow style needs a finite [0, 1] colour and a positive radius" },
        { "glow radius not finite", true,
            [](draw_state_t& s) {
                // Infinity is greater than zero, so asking only for a positive radius would let it
                // through.
                s.glow = glow_style_t { .radius = std::numeric_limits<float>::infinity() };
            },
            text_error_t::INVALID_ARGUMENT,
            "a glow style needs a finite [0, 1] colour and a positive radius" },
        { "lcd background above one", true,
            [](draw_state_t& s) { s.lcd = lcd_style_t { .background = { 1.5f, 0, 0, 1 } }; },
            text_error_t::INVALID_ARGUMENT,
            "an LCD background colour must be finite and within [0, 1]" },
        { "order with glow", true,
            [](draw_state_t& s) {
                // The order and the glow are each valid alone; only the pair is refused.
                s.lcd = lcd_style_t { .subpixel_order = Resolved_lcd_subpixel_order::RGB };
                s.glow = glow_style_t { .radius = 2 };
            },
            text_error_t::INVALID_ARGUMENT,
            "a subpixel order and a glow cannot be drawn in one draw state" },
        { "order with translucent colour", true,
            [](draw_state_t& s) {
                // An alpha of 0.99 is refused here, and the next test has 0.999 accepted, so the
                // bound for an opaque colour lies between them.
                s.lcd = lcd_style_t { .subpixel_order = Resolved_lcd_subpixel_order::VBGR };
                s.color[3] = 0.99f;
            },
            text_error_t::INVALID_ARGUMENT, "a subpixel order needs an opaque draw colour" },
        { "order with translucent background", true,
            [](draw_state_t& s) {
                s.lcd = lcd_style_t { .subpixel_order = Resolved_lcd_subpixel_order::BGR,
                    .background = { 0, 0, 0, 0.5f } };
            },
            text_error_t::INVALID_ARGUMENT, "a subpixel order needs an opaque background colour" },
        { "styled without frames", false, [](draw_state_t&) {}, text_error_t::INVALID_ARGUMENT,
            "a styled draw needs a batch that carries per-glyph frame rectangles" },
    };
    for (const refusal_case_t& refusal : cases) {
        SCOPED_TRACE(refusal.name);
        draw_state_t state = styled_state();
        // This case has a batch without frames, so a styled state would break a second rule. It
        // also shows that the clip is checked for plain draws.
        if (std::string(refusal.name) == "negative clip")
            state = draw_state_t {};
        refusal.change(state);
        const text_result_t result = m_renderer->queue(batch(refusal.frames), state);
        EXPECT_EQ(result.code, refusal.code);
        EXPECT_EQ(result.text(), refusal.message);
        // Since a refusal leaves the queue empty, one renderer serves all the cases without a
        // begin_frame() between them.
        EXPECT_EQ(m_renderer->queued_draw_count(), 0U);
        EXPECT_EQ(m_renderer->diagnostics().queued_indices, 0U);
    }
}

TEST_F(Text_renderer_test, queue_accepts_the_limits_of_each_style)
{
    struct accepted_t {
        const char* name;
        bool styled;
        std::function<void(draw_state_t&)> change;
        // A glow is queued as a draw of its own next to the text, so one batch can count as two.
        std::size_t draws;
    };
    // These sit just on the permitted side of the refusals above: the plain path takes a colour
    // above one, and translucency and glow are fine as long as no subpixel order is set.
    const std::vector<accepted_t> cases {
        { "base colour above one", false, [](draw_state_t& s) { s.color[3] = 1.0001f; }, 1 },
        { "order none, translucent and glowing", true,
            [](draw_state_t& s) {
                s.lcd = lcd_style_t {};
                s.color[3] = 0.5f;
                s.glow = glow_style_t { .color = { 1, 0, 0, 0.5f }, .radius = 3 };
            },
            2 },
        { "order RGB at alpha 0.999", true,
            [](draw_state_t& s) {
                s.lcd = lcd_style_t { .subpixel_order = Resolved_lcd_subpixel_order::RGB };
                s.color[3] = 0.999f;
            },
            1 },
        { "mask alone", true, [](draw_state_t&) {}, 1 },
        { "clip of zero size", false, [](draw_state_t& s) { s.clip = { true, 4, 4, 0, 0 }; }, 1 },
    };
    for (const accepted_t& accepted : cases) {
        SCOPED_TRACE(accepted.name);
        // Empties the queue, so the counts below belong to this case alone.
        m_renderer->begin_frame();
        draw_state_t state = accepted.styled ? styled_state() : draw_state_t {};
        accepted.change(state);
        const text_result_t result = m_renderer->queue(batch(accepted.styled), state);
        EXPECT_TRUE(result.ok()) << result.text();
        EXPECT_EQ(m_renderer->queued_draw_count(), accepted.draws);
        // Two glyphs of six indices make 12 a draw. The glow draw covers the same quads again,
        // which gives 24 for the glowing case.
        EXPECT_EQ(m_renderer->diagnostics().queued_indices, accepted.draws * 12);
    }
}

TEST_F(Text_renderer_test, an_empty_batch_queues_nothing_even_without_a_font)
{
    Text_renderer renderer;
    // An empty batch succeeds before the font is looked at. Only a batch with text in it runs into
    // the missing font.
    EXPECT_TRUE(renderer.queue(Text_batch {}, draw_state_t {}).ok());
    EXPECT_EQ(renderer.queued_draw_count(), 0U);

    const text_result_t no_font = renderer.queue(batch(false), draw_state_t {});
    EXPECT_EQ(no_font.code, text_error_t::NO_FONT);
    EXPECT_EQ(no_font.text(), "text was queued before a font snapshot was set");
}

TEST_F(Text_renderer_test, the_first_queue_pins_the_frame_font)
{
    // The same baked font at another pixel height is still a different snapshot, and the snapshot
    // is what a batch is matched against.
    const auto other = make_font_snapshot(small_font(), 24).snapshot;
    const Text_batch for_other = batch(false, other);

    // Nothing is queued yet, so the batch is compared with the font that was set.
    const text_result_t mismatch = m_renderer->queue(for_other, draw_state_t {});
    EXPECT_EQ(mismatch.code, text_error_t::INVALID_ARGUMENT);
    EXPECT_EQ(mismatch.text(), "the batch was laid out against a different font than this frame's");

    // From this first accepted batch on, the frame stays with m_snapshot whatever set_font() is
    // given.
    ASSERT_TRUE(m_renderer->queue(batch(false), draw_state_t {}).ok());
    m_renderer->set_font(other);
    // The getter shows the new font at once, although it takes effect only with the next frame.
    EXPECT_EQ(m_renderer->font(), other);
    // Still this frame's font until the frame ends.
    EXPECT_EQ(m_renderer->queue(for_other, draw_state_t {}).code, text_error_t::INVALID_ARGUMENT);
    EXPECT_TRUE(m_renderer->queue(batch(false), draw_state_t {}).ok());

    // Drops the pin, so the font set in the meantime applies and the roles of the two batches are
    // swapped.
    m_renderer->begin_frame();
    EXPECT_TRUE(m_renderer->queue(for_other, draw_state_t {}).ok());
    EXPECT_EQ(
        m_renderer->queue(batch(false), draw_state_t {}).code, text_error_t::INVALID_ARGUMENT);
}

TEST_F(Text_renderer_test, pixel_ortho_transform_maps_pixel_corners_to_clip_corners)
{
    // A frame without a device or target gives the identity matrix.
    EXPECT_EQ(pixel_ortho_transform(frame_t {}), k_identity_transform);
    const matrix4_t m = pixel_ortho_transform(frame_of_target());
    QMatrix4x4 matrix(m.data());
    matrix = matrix.transposed(); // QMatrix4x4(const float*) reads rows
    // The transform already contains the backend's clip-space correction. Undoing it leaves the
    // OpenGL convention, with y up and corners at -1 and 1, so the expected values do not depend
    // on the backend.
    const QMatrix4x4 correction = m_rhi->clipSpaceCorrMatrix();
    const QVector3D top_left = (correction.inverted() * matrix).map(QVector3D(0, 0, 0));
    // 64 by 32 is the size of the target, so this is its far corner.
    const QVector3D bottom_right = (correction.inverted() * matrix).map(QVector3D(64, 32, 0));
    EXPECT_NEAR(top_left.x(), -1.0f, 1e-6f);
    EXPECT_NEAR(top_left.y(), 1.0f, 1e-6f);
    EXPECT_NEAR(bottom_right.x(), 1.0f, 1e-6f);
    EXPECT_NEAR(bottom_right.y(), -1.0f, 1e-6f);
}

TEST_F(Text_renderer_test, prepare_needs_the_frame_and_the_frame_transform_for_styled_text)
{
    // The queue has no frame to compare a transform with, so a wrong one is accepted there and
    // found only in prepare().
    const text_result_t missing =
        m_renderer->prepare(frame_t { m_rhi.get(), nullptr, nullptr, nullptr });
    EXPECT_EQ(missing.code, text_error_t::MISSING_FRAME_RESOURCES);
    EXPECT_EQ(missing.text(),
        "text preparation needs a QRhi, a render target, and a resource-update batch");

    draw_state_t state = styled_state();
    // Element 13 is the vertical translation of a column-major matrix. A shift of 0.001 in clip
    // space is already enough to be refused.
    state.transform[13] += 1e-3f;
    ASSERT_TRUE(m_renderer->queue(batch(true), state).ok());
    // Records even though preparing failed, which is what lets the test see how record() answers
    // to that.
    const auto outcome = draw_frame();
    EXPECT_EQ(outcome.prepared.code, text_error_t::INVALID_ARGUMENT);
    EXPECT_EQ(
        outcome.prepared.text(), "styled text must use pixel_ortho_transform() for this frame");
    // Never prepared: nothing stale is drawn, and the queue is cleared all the same.
    EXPECT_EQ(outcome.recorded.code, text_error_t::NOT_UPLOADED);
    EXPECT_EQ(outcome.recorded.text(), "queued text was never uploaded, so it cannot be recorded");
    EXPECT_EQ(m_renderer->queued_draw_count(), 0U);
    EXPECT_EQ(m_renderer->diagnostics().draws_recorded, 0U);
}

// What prepare() uploads is the queue as it stands at that moment. A draw added afterwards has no
// data on the device, so recording is refused until the queue is prepared again.
TEST_F(Text_renderer_test, queue_after_prepare_needs_another_prepare)
{
    ASSERT_TRUE(m_renderer->queue(batch(false), draw_state_t {}).ok());
    const auto outcome = m_target->run(
        [this](const frame_t& frame) {
            const text_result_t prepared = m_renderer->prepare(frame);
            // Queued inside the prepare step, after the upload and before the pass begins.
            EXPECT_TRUE(m_renderer->queue(batch(false), draw_state_t {}).ok());
            return prepared;
        },
        [this](const frame_t& frame) { return m_renderer->record(frame); });
    EXPECT_TRUE(outcome.prepared.ok()) << outcome.prepared.text();
    EXPECT_EQ(outcome.recorded.code, text_error_t::NOT_UPLOADED);
}

// The renderer remembers how far it has recorded, so a caller can put its own drawing between
// parts of the text.
TEST_F(Text_renderer_test, recording_continues_where_the_last_call_stopped)
{
    for (int i = 0; i < 5; ++i)
        ASSERT_TRUE(m_renderer->queue(batch(false), draw_state_t {}).ok());
    std::vector<std::uint64_t> recorded;
    const auto outcome =
        m_target->run([this](const frame_t& frame) { return m_renderer->prepare(frame); },
            [&](const frame_t& frame) {
                // Of the five draws the first call records three and the second the two that are
                // left. The third finds none and still succeeds.
                for (const std::size_t count : { 3, 5, 4 }) {
                    const text_result_t result = m_renderer->record_draws(frame, count);
                    EXPECT_TRUE(result.ok()) << result.text();
                    // The counter adds up over the calls, which is why the last two values are
                    // both 5.
                    recorded.push_back(m_renderer->diagnostics().draws_recorded);
                }
                // The results were checked inside the loop, so the pass itself just reports
                // success.
                return text_result_t {};
            });
    ASSERT_TRUE(outcome.prepared.ok()) << outcome.prepared.text();
    EXPECT_EQ(recorded, (std::vector<std::uint64_t> { 3, 5, 5 }));
    // Each call that draws binds again: the caller may have bound its own pipeline in between.
    EXPECT_EQ(m_renderer->diagnostics().pipeline_binds, 2U);
}

TEST_F(Text_renderer_test, record_refuses_unknown_shadow_versions_and_missing_command_buffers)
{
    ASSERT_TRUE(m_renderer->queue(batch(false), draw_state_t {}).ok());
    // This frame has no command buffer either, yet the answer is about the version, so the version
    // is checked first.
    const text_result_t version =
        m_renderer->record_draws(frame_of_target(), 1, grouped_shadows_t { 2 });
    EXPECT_EQ(version.code, text_error_t::UNSUPPORTED_VERSION);
    EXPECT_EQ(
        version.text(), "this build does not implement the requested grouped shadows version");
    const text_result_t no_buffer = m_renderer->record_draws(frame_of_target(), 1);
    EXPECT_EQ(no_buffer.code, text_error_t::MISSING_FRAME_RESOURCES);
    EXPECT_EQ(no_buffer.text(), "text recording needs a command buffer and a render target");
    // Neither refusal consumed the draw; it can still be prepared and recorded.
    EXPECT_EQ(m_renderer->queued_draw_count(), 1U);
}

TEST_F(Text_renderer_test, pipelines_are_bound_only_when_the_kind_changes)
{
    // A red glow on top of the mask, so that this batch becomes two styled draws.
    const draw_state_t glowing = [this] {
        draw_state_t state = styled_state();
        state.glow = glow_style_t { .color = { 1, 0, 0, 1 }, .radius = 2 };
        return state;
    }();
    ASSERT_TRUE(m_renderer->queue(batch(false), draw_state_t {}).ok());
    ASSERT_TRUE(m_renderer->queue(batch(false), draw_state_t {}).ok());
    ASSERT_TRUE(m_renderer->queue(batch(true), glowing).ok());
    ASSERT_TRUE(m_renderer->queue(batch(false), draw_state_t {}).ok());
    // Two plain draws, the glow with its text, and one more plain draw: 2 + 2 + 1.
    EXPECT_EQ(m_renderer->queued_draw_count(), 5U);
    const auto outcome = draw_frame();
    ASSERT_TRUE(outcome.prepared.ok()) << outcome.prepared.text();
    ASSERT_TRUE(outcome.recorded.ok()) << outcome.recorded.text();
    const text_renderer_diagnostics_t after = m_renderer->diagnostics();
    EXPECT_EQ(after.draws_recorded, 5U);
    // Plain, styled, plain again. The second plain draw and the text after its glow go on with the
    // pipeline already bound.
    EXPECT_EQ(after.pipeline_binds, 3U);
    EXPECT_EQ(after.base_pipeline_builds, 1U);
    EXPECT_EQ(after.styled_pipeline_builds, 1U);
    EXPECT_EQ(after.buffer_updates, 6U);
    EXPECT_EQ(after.queued_draws, 0U);
    // Three plain batches need only 3 * 8 * 32 = 768 bytes, so 4096 is the size a buffer starts
    // with, not the size needed.
    EXPECT_EQ(after.base_vertex_capacity, 4096U);
    EXPECT_EQ(after.styled_vertex_capacity, 4096U);
    EXPECT_GE(after.styled_uniform_capacity, 4096U);
}

TEST_F(Text_renderer_test, buffers_grow_by_doubling_and_never_shrink)
{
    // 8 vertices of 32 bytes a batch: 17 batches need 4352 bytes.
    for (int i = 0; i < 17; ++i)
        ASSERT_TRUE(m_renderer->queue(batch(false), draw_state_t {}).ok());
    ASSERT_TRUE(draw_frame().recorded.ok());
    // 4352 is just over the starting 4096, and the capacity goes to twice that, not to the size
    // needed.
    EXPECT_EQ(m_renderer->diagnostics().base_vertex_capacity, 8192U);

    m_renderer->begin_frame();
    ASSERT_TRUE(m_renderer->queue(batch(false), draw_state_t {}).ok());
    ASSERT_TRUE(draw_frame().recorded.ok());
    // One batch needs 256 bytes, yet the larger buffer is kept, so a short frame does not cause
    // another allocation later.
    EXPECT_EQ(m_renderer->diagnostics().base_vertex_capacity, 8192U);
}

TEST_F(Text_renderer_test, the_atlas_is_uploaded_once_and_recreated_only_for_a_new_size)
{
    // With equal sizes the last part of this test would not bring about a new texture.
    ASSERT_NE(small_font()->build.atlas.atlas_size, large_font()->build.atlas.atlas_size);
    for (int frame = 0; frame < 2; ++frame) {
        m_renderer->begin_frame();
        ASSERT_TRUE(m_renderer->queue(batch(false), draw_state_t {}).ok());
        const auto outcome = draw_frame();
        ASSERT_TRUE(outcome.recorded.ok()) << outcome.recorded.text();
    }
    // The second frame draws with the same font and finds its atlas already in the texture.
    EXPECT_EQ(m_renderer->diagnostics().atlas_uploads, 1U);
    EXPECT_EQ(m_renderer->diagnostics().base_pipeline_builds, 1U);

    // Another font of the same atlas size: uploaded into the same texture, bindings kept.
    const auto same_size = make_font_snapshot(small_font(), 20).snapshot;
    m_renderer->set_font(same_size);
    m_renderer->begin_frame();
    ASSERT_TRUE(m_renderer->queue(batch(false, same_size), draw_state_t {}).ok());
    ASSERT_TRUE(draw_frame().recorded.ok());
    // Both snapshots refer to one baked atlas, so the count stays at 1.
    EXPECT_EQ(m_renderer->diagnostics().atlas_uploads, 1U);

    const auto large = make_font_snapshot(large_font(), 64).snapshot;
    // Set before begin_frame(), so the new frame pins the large font with its first batch.
    m_renderer->set_font(large);
    m_renderer->begin_frame();
    ASSERT_TRUE(m_renderer->queue(batch(false, large), draw_state_t {}).ok());
    ASSERT_TRUE(draw_frame().recorded.ok());
    EXPECT_EQ(m_renderer->diagnostics().atlas_uploads, 2U);
    // A new texture means new binding sets, and so a new pipeline.
    EXPECT_EQ(m_renderer->diagnostics().base_pipeline_builds, 2U);
}

TEST_F(Text_renderer_test, a_prepared_but_unrecorded_upload_is_made_again)
{
    ASSERT_TRUE(m_renderer->queue(batch(false), draw_state_t {}).ok());
    // Prepares as usual, but the pass records nothing.
    const auto skipped =
        m_target->run([this](const frame_t& frame) { return m_renderer->prepare(frame); },
            [](const frame_t&) { return text_result_t {}; });
    ASSERT_TRUE(skipped.prepared.ok());
    m_renderer->begin_frame();
    ASSERT_TRUE(m_renderer->queue(batch(false), draw_state_t {}).ok());
    ASSERT_TRUE(draw_frame().recorded.ok());
    // One upload in each frame: without a recording to follow it, the first does not count as
    // done, so the second frame cannot rely on the texture being filled.
    EXPECT_EQ(m_renderer->diagnostics().atlas_uploads, 2U);
}

TEST_F(Text_renderer_test, released_resources_are_built_again_and_a_new_device_replaces_them)
{
    ASSERT_TRUE(m_renderer->queue(batch(false), draw_state_t {}).ok());
    ASSERT_TRUE(draw_frame().recorded.ok());
    m_renderer->release_resources();
    // Taken after the explicit release, so that the later comparison counts only what the change
    // of device adds.
    const std::uint64_t releases = m_renderer->diagnostics().resource_releases;
    EXPECT_EQ(m_renderer->diagnostics().base_vertex_capacity, 0U);

    m_renderer->begin_frame();
    ASSERT_TRUE(m_renderer->queue(batch(false), draw_state_t {}).ok());
    ASSERT_TRUE(draw_frame().recorded.ok());
    // The counters run on across a release: one upload and one pipeline from before it, and one of
    // each after it.
    EXPECT_EQ(m_renderer->diagnostics().atlas_uploads, 2U);
    EXPECT_EQ(m_renderer->diagnostics().base_pipeline_builds, 2U);

    QRhiNullInitParams params;
    // Declared outside the block below, so that it outlives the target and the resources the
    // renderer makes on it.
    std::unique_ptr<QRhi> second(QRhi::create(QRhi::Null, &params));
    ASSERT_TRUE(second);
    {
        Offscreen_target other(second.get(), QSize(32, 32));
        ASSERT_TRUE(other.ready());
        m_renderer->begin_frame();
        ASSERT_TRUE(m_renderer->queue(batch(false), draw_state_t {}).ok());
        // Nobody tells the renderer about the new device; it sees another QRhi in the frame and
        // lets go of what it held on the old one.
        const auto outcome =
            other.run([this](const frame_t& frame) { return m_renderer->prepare(frame); },
                [this](const frame_t& frame) { return m_renderer->record(frame); });
        ASSERT_TRUE(outcome.recorded.ok()) << outcome.recorded.text();
        // Exactly one more release, made by the renderer itself while preparing.
        EXPECT_EQ(m_renderer->diagnostics().resource_releases, releases + 1);
        EXPECT_EQ(m_renderer->diagnostics().base_pipeline_builds, 3U);
        // The renderer belongs to the fixture and lives longer than the second device, so it has
        // to give up that device's resources before the device is destroyed.
        m_renderer->release_resources();
    }
}

// An empty queue is not an error: both steps succeed without a buffer update or a draw, so a
// caller need not ask first whether there is text.
TEST_F(Text_renderer_test, a_frame_without_text_prepares_and_records_nothing)
{
    const auto outcome = draw_frame();
    EXPECT_TRUE(outcome.prepared.ok());
    EXPECT_TRUE(outcome.recorded.ok());
    EXPECT_EQ(m_renderer->diagnostics().buffer_updates, 0U);
    EXPECT_EQ(m_renderer->diagnostics().draws_recorded, 0U);
}

} // namespace
