// The text renderer drawing for real, on OpenGL and on Vulkan where the host has them (Mesa under
// the virtual display): text lands inside its quads the right way up, the styled path matches the
// plain one, subpixel orders split an edge into the right channels, glows reach past the ink, and
// grouped shadows go beneath every text of their range.
#include "font_test_support.h"
#include "text_renderer_test_support.h"

#include <QOffscreenSurface>
#include <QOpenGLContext>
#include <QVulkanInstance>

#include <algorithm>
#include <cmath>
#include <gtest/gtest.h>

namespace {

using namespace kzr::msdf_text;
using namespace kzr::msdf_text::rhi;
using kzr::msdf_text::lcd::Resolved_lcd_subpixel_order;
using kzr::msdf_text::test::dejavu_sans;
using kzr::msdf_text::test::Offscreen_target;

// The font is both baked and laid out for this height.
constexpr int k_height = 48;
const QSize k_target_size(160, 96);

// All four edges are inclusive pixel positions, so a box one pixel wide has left equal to right.
// Whether there is any ink is told by the count, not by the edges.
struct ink_box_t {
    int left = 0;
    int top = 0;
    int right = -1;
    int bottom = -1;
    int pixels = 0;
    [[nodiscard]] bool any() const { return pixels > 0; }
};

// The largest channel, so that a red glow or a coloured subpixel fringe counts as lit as much as
// white does.
int brightest(QRgb pixel)
{
    return std::max({ qRed(pixel), qGreen(pixel), qBlue(pixel) });
}

ink_box_t ink_box(const QImage& image, int threshold = 24)
{
    // Starts inside out, with the left and top past the image and the right and bottom before it,
    // so the first lit pixel replaces all four.
    ink_box_t box { image.width(), image.height(), -1, -1, 0 };
    for (int y = 0; y < image.height(); ++y)
        for (int x = 0; x < image.width(); ++x)
            if (brightest(image.pixel(x, y)) > threshold) {
                box.left = std::min(box.left, x);
                box.top = std::min(box.top, y);
                box.right = std::max(box.right, x);
                box.bottom = std::max(box.bottom, y);
                ++box.pixels;
            }
    return box;
}

// Runs of lit pixels along a row: [first, last] pairs.
std::vector<std::pair<int, int>> lit_runs(const QImage& image, int y)
{
    std::vector<std::pair<int, int>> runs;
    int start = -1;
    // Goes one step past the last column, where nothing counts as lit, so that a run touching the
    // right edge is closed too. The width test comes first and keeps pixel() within the image.
    for (int x = 0; x <= image.width(); ++x) {
        const bool lit = x < image.width() && brightest(image.pixel(x, y)) > 128;
        if (lit && start < 0)
            start = x;
        if (!lit && start >= 0) {
            runs.emplace_back(start, x - 1);
            start = -1;
        }
    }
    return runs;
}

// The font is baked once for the suite, while each test gets its own device, target and renderer
// for the backend in GetParam(). Tests build batches with run(), pick styled() or plain() as the
// state, and get an image back from draw().
class Text_renderer_pixels : public ::testing::TestWithParam<QRhi::Implementation> {
protected:
    static void SetUpTestSuite()
    {
        // Only these three letters are in the atlas, so the tests can draw no others.
        const std::u32string_view request = U"HIL";
        font() = build_baked_font(dejavu_sans(), k_height,
            std::span<const char32_t>(request.data(), request.size()), options_t {})
                     .font;
    }

    // A function-local static shared by the tests of the suite. It stays null if baking fails,
    // which SetUp turns into a failure.
    static std::shared_ptr<const Baked_font>& font()
    {
        static std::shared_ptr<const Baked_font> baked;
        return baked;
    }

    void SetUp() override
    {
        ASSERT_NE(font(), nullptr);
        if (GetParam() == QRhi::OpenGLES2) {
            m_surface.reset(QRhiGles2InitParams::newFallbackSurface());
            QRhiGles2InitParams params;
            // Qt requires this surface to outlive the QRhi, hence a member and not a local.
            params.fallbackSurface = m_surface.get();
            m_rhi.reset(QRhi::create(QRhi::OpenGLES2, &params));
        } else {
            m_vulkan.setApiVersion(QVersionNumber(1, 1));
            // If no instance can be made, m_rhi stays null and the test is skipped below, as it is
            // when the device itself cannot be created.
            if (m_vulkan.create()) {
                QRhiVulkanInitParams params;
                params.inst = &m_vulkan;
                m_rhi.reset(QRhi::create(QRhi::Vulkan, &params));
            }
        }
        if (!m_rhi)
            GTEST_SKIP() << "this host has no such graphics device";
        if (GetParam() == QRhi::OpenGLES2) {
            // The packs carry GLSL 330 and ES 300 and up, as the renderer's targets need.
            const auto* handles =
                static_cast<const QRhiGles2NativeHandles*>(m_rhi->nativeHandles());
            // Taken from the live context, since the driver may give another version than the one
            // asked for.
            const QSurfaceFormat format = handles->context->format();
            // Desktop OpenGL needs 3.3 and OpenGL ES needs 3.0: a 3.2 desktop context is turned
            // away, while an ES 3.0 one goes through.
            if (format.majorVersion() < 3
                || (format.renderableType() != QSurfaceFormat::OpenGLES
                    && format.majorVersion() == 3 && format.minorVersion() < 3))
                GTEST_SKIP() << "this OpenGL context is too old for the shader packs";
        }
        m_target = std::make_unique<Offscreen_target>(m_rhi.get(), k_target_size);
        ASSERT_TRUE(m_target->ready());
        m_snapshot = make_font_snapshot(font(), k_height).snapshot;
        m_renderer = std::make_unique<Text_renderer>();
        m_renderer->set_font(m_snapshot);
    }

    // The renderer and the target hold resources of the device, so they go first. This also runs
    // after a skipped or failed SetUp, where resetting an empty pointer does nothing.
    void TearDown() override
    {
        m_renderer.reset();
        m_target.reset();
        m_rhi.reset();
    }

    // x is the pen's start and y the baseline, in target pixels. Styled draws need a batch with
    // glyph frames; the plain path does without them. EXPECT is used because ASSERT cannot return
    // from a function with a result.
    Text_batch run(std::string_view text, float x, float y, bool frames = true) const
    {
        Text_batch batch;
        if (frames) {
            EXPECT_TRUE(batch.enable_glyph_frames({}).ok());
        }
        EXPECT_TRUE(batch.append_run(*m_snapshot, text, x, y).ok());
        return batch;
    }

    // Enough for working out the transform, but with neither a command buffer nor an update batch,
    // so not for preparing or recording.
    frame_t target_frame() const { return { m_rhi.get(), nullptr, m_target->target(), nullptr }; }

    // Having an LCD style at all selects the styled path; the default style names no subpixel
    // order and gives grey edges. The transform must be the one for this target, or prepare()
    // refuses the draw.
    draw_state_t styled() const
    {
        draw_state_t state;
        state.transform = pixel_ortho_transform(target_frame());
        state.lcd = lcd_style_t {};
        return state;
    }

    draw_state_t plain() const
    {
        draw_state_t state;
        state.transform = pixel_ortho_transform(target_frame());
        return state;
    }

    struct queued_t {
        Text_batch batch;
        draw_state_t state;
    };

    // Runs one whole frame: queue in the order given, prepare, record, read back. Later draws land
    // on top of earlier ones unless grouped is set, which puts the shadows of the whole range
    // first.
    QImage draw(const std::vector<queued_t>& draws, bool grouped = false)
    {
        m_renderer->begin_frame();
        for (const queued_t& queued : draws) {
            const text_result_t result = m_renderer->queue(queued.batch, queued.state);
            EXPECT_TRUE(result.ok()) << result.text();
        }
        const auto outcome =
            m_target->run([this](const frame_t& frame) { return m_renderer->prepare(frame); },
                [this, grouped](const frame_t& frame) {
                    if (!grouped)
                        return m_renderer->record(frame);
                    const text_result_t result = m_renderer->record_draws(
                        frame, m_renderer->queued_draw_count(), grouped_shadows_t {});
                    // record() empties the queue by itself. After record_draws() the frame is
                    // ended by hand.
                    m_renderer->reset_frame();
                    return result;
                });
        EXPECT_TRUE(outcome.prepared.ok()) << outcome.prepared.text();
        EXPECT_TRUE(outcome.recorded.ok()) << outcome.recorded.text();
        EXPECT_FALSE(outcome.image.isNull());
        return outcome.image;
    }

    // Members are destroyed in reverse order, so the surface and the Vulkan instance, declared
    // first, outlast the device that uses them.
    std::unique_ptr<QOffscreenSurface> m_surface;
    QVulkanInstance m_vulkan;
    std::unique_ptr<QRhi> m_rhi;
    std::unique_ptr<Offscreen_target> m_target;
    std::shared_ptr<const Font_snapshot> m_snapshot;
    std::unique_ptr<Text_renderer> m_renderer;
};

TEST_P(Text_renderer_pixels, text_lands_inside_its_quads_the_right_way_up)
{
    const Text_batch batch = run("L", 30.4f, 70.3f, false);
    // The expected box is read from the batch's own vertices, so the test compares the pixels with
    // the geometry that was sent, margin included.
    float left = 1e9f, top = 1e9f, right = -1e9f, bottom = -1e9f;
    for (const text_vertex_t& vertex : batch.vertices()) {
        left = std::min(left, vertex.position[0]);
        right = std::max(right, vertex.position[0]);
        top = std::min(top, vertex.position[1]);
        bottom = std::max(bottom, vertex.position[1]);
    }
    const QImage image = draw({ { batch, plain() } });
    // A lower threshold than usual, so that even faint edge pixels have to stay inside the quads.
    const ink_box_t ink = ink_box(image, 8);
    ASSERT_TRUE(ink.any());
    EXPECT_GT(ink.pixels, 150);
    EXPECT_GE(ink.left, int(std::floor(left)));
    EXPECT_LE(ink.right, int(std::ceil(right)));
    EXPECT_GE(ink.top, int(std::floor(top)));
    EXPECT_LE(ink.bottom, int(std::ceil(bottom)));
    // The baseline is at 70.3 and the cap height well above it.
    EXPECT_NEAR(ink.bottom, 70, 1);
    EXPECT_LT(ink.top, 70 - k_height / 2);

    // An L: the stem's top on the left, the foot on the right at the bottom only.
    EXPECT_GT(qGreen(image.pixel(ink.left + 2, ink.top + 2)), 200);
    EXPECT_LT(qGreen(image.pixel(ink.right - 2, ink.top + 2)), 20);
    EXPECT_GT(qGreen(image.pixel(ink.right - 2, ink.bottom - 2)), 200);
    // Straight white on black: grey levels only.
    const QRgb edge = image.pixel(ink.left, (ink.top + ink.bottom) / 2);
    // With a subpixel order in effect the channels would differ at this edge.
    EXPECT_EQ(qRed(edge), qBlue(edge));
}

TEST_P(Text_renderer_pixels, a_clip_rectangle_cuts_the_text)
{
    const QImage whole = draw({ { run("LL", 20, 70, false), plain() } });
    const ink_box_t ink = ink_box(whole);
    ASSERT_TRUE(ink.any());
    const int cut = (ink.left + ink.right) / 2;
    draw_state_t clipped = plain();
    // Bottom-left origin; the whole height.
    clipped.clip = { true, 0, 0, cut, k_target_size.height() };
    const ink_box_t kept = ink_box(draw({ { run("LL", 20, 70, false), clipped } }));
    ASSERT_TRUE(kept.any());
    EXPECT_EQ(kept.left, ink.left);
    // The clip starts at 0 and is cut pixels wide, so the last column it lets through is cut - 1.
    EXPECT_LT(kept.right, cut);
    EXPECT_EQ(kept.top, ink.top);
}

TEST_P(Text_renderer_pixels, the_styled_path_covers_what_the_plain_one_does)
{
    const QImage base = draw({ { run("HIL", 10.25f, 70.5f, false), plain() } });
    const QImage styled_image = draw({ { run("HIL", 10.25f, 70.5f), styled() } });
    int largest = 0;
    long long total = 0;
    for (int y = 0; y < base.height(); ++y)
        for (int x = 0; x < base.width(); ++x) {
            const int difference =
                std::abs(qGreen(base.pixel(x, y)) - qGreen(styled_image.pixel(x, y)));
            largest = std::max(largest, difference);
            total += difference;
        }
    // One pixel may differ by up to 48 of 255, but the average has to stay under one level: over
    // 160 * 96 pixels, a total below 15360.
    EXPECT_LE(largest, 48);
    EXPECT_LT(double(total) / (base.width() * base.height()), 1.0);
    // Two black images would agree perfectly, so the base must hold some ink.
    EXPECT_EQ(ink_box(base).pixels > 0, true);
}

struct subpixel_case_t {
    Resolved_lcd_subpixel_order order;
    // Horizontal orders are read along the stem's left edge, vertical ones up the foot's
    // bottom edge; the sign is that of (red - blue) there.
    bool horizontal;
    // For white on black: at the left edge of the stem an RGB pixel has its right part covered
    // first, which is blue, so red minus blue is negative. At the bottom edge of the foot a VRGB
    // pixel has its upper part covered, which is red, so it is positive.
    int sign;
};

TEST_P(Text_renderer_pixels, each_subpixel_order_splits_edges_into_its_channels)
{
    // The grey drawing fixes where to look. The other orders are drawn at the same position, so
    // its ink box serves for them as well.
    const QImage grey = draw({ { run("L", 40.4f, 70.4f), styled() } });
    const ink_box_t ink = ink_box(grey);
    ASSERT_TRUE(ink.any());
    // Halfway up only the stem is crossed. The column for the foot is three pixels in from its
    // end, away from the corner.
    const int middle_row = (ink.top + ink.bottom) / 2;
    const int foot_column = ink.right - 3;

    // Red minus blue over the first three lit pixels met from the outside.
    const auto edge_balance = [&](const QImage& image, bool horizontal) {
        int balance = 0;
        int seen = 0;
        // Starts six pixels outside the ink and walks inward, rightward to the stem or upward to
        // the foot, passing dark pixels until three lit ones are summed.
        for (int step = 0; step < 40 && seen < 3; ++step) {
            const QRgb pixel = horizontal ? image.pixel(ink.left - 6 + step, middle_row)
                                          : image.pixel(foot_column, ink.bottom + 6 - step);
            if (brightest(pixel) <= 8)
                continue;
            balance += qRed(pixel) - qBlue(pixel);
            ++seen;
        }
        // With fewer than three lit pixels the sum would say nothing about the edge.
        EXPECT_EQ(seen, 3);
        return balance;
    };
    EXPECT_LE(std::abs(edge_balance(grey, true)), 3);
    EXPECT_LE(std::abs(edge_balance(grey, false)), 3);

    const subpixel_case_t cases[] {
        { Resolved_lcd_subpixel_order::RGB, true, -1 },
        { Resolved_lcd_subpixel_order::BGR, true, +1 },
        { Resolved_lcd_subpixel_order::VRGB, false, +1 },
        { Resolved_lcd_subpixel_order::VBGR, false, -1 },
    };
    for (const subpixel_case_t& subpixel : cases) {
        SCOPED_TRACE(int(subpixel.order));
        draw_state_t state = styled();
        state.lcd->subpixel_order = subpixel.order;
        const QImage image = draw({ { run("L", 40.4f, 70.4f), state } });
        const int balance = edge_balance(image, subpixel.horizontal);
        // Multiplying by the expected sign lets one threshold serve both directions: a balance of
        // -30 with sign -1 gives 30.
        EXPECT_GT(balance * subpixel.sign, 20) << balance;
        // The other direction's edges stay grey.
        EXPECT_LE(std::abs(edge_balance(image, !subpixel.horizontal)), 6);
        // Inside the stem the text is the text colour.
        EXPECT_GT(qGreen(image.pixel(ink.left + 3, middle_row)), 240);
    }
}

TEST_P(Text_renderer_pixels, a_lcd_background_blends_back_to_itself)
{
    draw_state_t state = styled();
    state.color = { 0.0f, 0.0f, 0.0f, 1.0f };
    state.lcd->subpixel_order = Resolved_lcd_subpixel_order::RGB;
    // The same white the target is cleared to in the run below, so that the text's edges are mixed
    // with the colour really beneath them.
    state.lcd->background = { 1.0f, 1.0f, 1.0f, 1.0f };
    // Written out here because draw() has no parameter for the clear colour.
    m_renderer->begin_frame();
    ASSERT_TRUE(m_renderer->queue(run("L", 40.4f, 70.4f), state).ok());
    const auto outcome =
        m_target->run([this](const frame_t& frame) { return m_renderer->prepare(frame); },
            [this](const frame_t& frame) { return m_renderer->record(frame); }, Qt::white);
    ASSERT_TRUE(outcome.recorded.ok());
    const QImage& image = outcome.image;
    // Far from the ink: the background untouched; in the stem: black.
    EXPECT_EQ(image.pixel(2, 2), qRgba(255, 255, 255, 255));
    int darkest = 255;
    // Row 50 lies between the cap height and the baseline at 70.4, so it crosses the stem of the
    // L.
    for (int x = 0; x < image.width(); ++x)
        darkest = std::min(darkest, qGreen(image.pixel(x, 50)));
    EXPECT_LT(darkest, 10);
}

TEST_P(Text_renderer_pixels, a_glow_reaches_past_the_ink)
{
    const QImage bare = draw({ { run("I", 60.4f, 70.4f), styled() } });
    const ink_box_t ink = ink_box(bare);
    ASSERT_TRUE(ink.any());
    const int row = (ink.top + ink.bottom) / 2;

    draw_state_t glowing = styled();
    glowing.glow = glow_style_t { .color = { 1.0f, 0.0f, 0.0f, 1.0f }, .radius = 8.0f };
    const QImage glow = draw({ { run("I", 60.4f, 70.4f), glowing } });
    // Two pixels outside the ink and well within the radius of 8. The bare image is dark there, so
    // red at this place can only come from the glow.
    const QRgb outside = glow.pixel(ink.left - 2, row);
    EXPECT_LT(brightest(bare.pixel(ink.left - 2, row)), 8);
    EXPECT_GT(qRed(outside), 60);
    EXPECT_LT(qGreen(outside), 8);
    // The text stays on top of its own glow.
    EXPECT_GT(qGreen(glow.pixel((ink.left + ink.right) / 2, row)), 240);
}

TEST_P(Text_renderer_pixels, grouped_shadows_go_beneath_every_text_of_the_range)
{
    // Where the H's gap is, from the H alone.
    const float h_pen = 40.0f;
    const QImage h_alone = draw({ { run("H", h_pen, 70), styled() } });
    const ink_box_t h_ink = ink_box(h_alone);
    ASSERT_TRUE(h_ink.any());
    // A quarter of the way down is above the H's crossbar, so the row meets two separate stems.
    const int row = h_ink.top + (h_ink.bottom - h_ink.top) / 4;
    const auto h_runs = lit_runs(h_alone, row);
    ASSERT_EQ(h_runs.size(), 2U);
    // The half added turns pixel numbers into a position. If the left stem ends at pixel 45 and
    // the right one starts at 60, the gap spans 46 to 60 and its centre is 52.5 + 0.5 = 53.
    const float gap_centre = 0.5f * float(h_runs[0].second + h_runs[1].first) + 0.5f;

    // An I set into that gap.
    const QImage i_alone = draw({ { run("I", 0, 70), styled() } });
    const auto i_runs = lit_runs(i_alone, row);
    ASSERT_EQ(i_runs.size(), 1U);
    // Measured at pen 0, the stem's centre is its offset from the pen. A stem on pixels 4 to 8 has
    // its centre at 6.5, so for a gap centre of 53 the pen goes to 46.5.
    const float i_pen = gap_centre - (0.5f * float(i_runs[0].first + i_runs[0].second) + 0.5f);
    const int probe = int(gap_centre);

    draw_state_t glowing = styled();
    glowing.glow = glow_style_t { .color = { 1.0f, 0.0f, 0.0f, 1.0f }, .radius = 16.0f };
    const QImage glow_alone = draw({ { run("H", h_pen, 70), glowing } });
    // The H's glow alone must reach the middle of the gap and no white of the H may, or the
    // comparison below would prove nothing.
    ASSERT_LT(qGreen(glow_alone.pixel(probe, row)), 8);
    ASSERT_GT(qRed(glow_alone.pixel(probe, row)), 60);

    const std::vector<queued_t> scene { { run("I", i_pen, 70), styled() },
        { run("H", h_pen, 70), glowing } };
    const QImage in_order = draw(scene);
    const QImage grouped = draw(scene, true);
    // In queue order the H's glow covers the I; grouped, the I is drawn over it.
    EXPECT_LT(qGreen(in_order.pixel(probe, row)), 200);
    // Red over white leaves red high and lowers green, so green is the channel that tells which of
    // the two is on top.
    EXPECT_GT(qRed(in_order.pixel(probe, row)), 200);
    EXPECT_GT(qGreen(grouped.pixel(probe, row)), 240);
    // The H's own stems are white in both.
    const int stem = (h_runs[0].first + h_runs[0].second) / 2;
    EXPECT_GT(qGreen(in_order.pixel(stem, row)), 240);
    EXPECT_GT(qGreen(grouped.pixel(stem, row)), 240);
}

INSTANTIATE_TEST_SUITE_P(Backends, Text_renderer_pixels,
    ::testing::Values(QRhi::OpenGLES2, QRhi::Vulkan),
    [](const ::testing::TestParamInfo<QRhi::Implementation>& backend) {
        // Becomes the last part of the test's name, which GoogleTest limits to letters, digits and
        // underscores.
        return std::string(backend.param == QRhi::OpenGLES2 ? "OpenGL" : "Vulkan");
    });

} // namespace
