// The plot text renderer over the real font renderer: label fades stepped on a hand-driven clock,
// the draw list of value labels, time labels and the info overlay on the Null backend and without
// a QRhi, and the top-left to bottom-left scissor conversion.
#include "kzr/plot/font_disk_cache.h"
#include "kzr/plot/text_renderer.h"

#include <QTemporaryDir>

#include <algorithm>
#include <cmath>
#include <gtest/gtest.h>
#include <memory>
#include <rhi/qrhi.h>
#include <string>
#include <vector>

namespace kzr::plot {
namespace {

// Nanoseconds in one millisecond, the unit of the hand-driven clock: 90 * ms moves a 180 ms fade
// exactly halfway.
constexpr std::int64_t ms = 1'000'000;

// The left and top edges round up and the right and bottom edges round down, so a pixel the
// rectangle covers only in part stays outside. The y axis is then flipped by measuring from the
// bottom of the framebuffer to the lower edge of the rectangle.
TEST(Framebuffer_scissor, shrinks_to_whole_pixels_with_a_bottom_left_origin)
{
    const float inf = std::numeric_limits<float>::infinity();
    const float nan = std::numeric_limits<float>::quiet_NaN();
    struct Case {
        glm::vec4 rect;
        int fb_width;
        int fb_height;
        bool ok;
        text_scissor_t out;
    };
    // First row traced: x runs from ceil(10.2) = 11 to floor(50.9) = 50, which gives width 39.
    // Rows run from ceil(5.7) = 6 to floor(20.1) = 20, which gives height 14, and the bottom-left
    // y is 40 - 20 = 20. In the row from 10.2 to 10.9 the rounded edges cross, 11 against 10, so
    // nothing is left.
    const Case cases[] = {
        { { 10.2f, 5.7f, 50.9f, 20.1f }, 100, 40, true, { true, 11, 20, 39, 14 } },
        // Clamped to the framebuffer, negative values to 0.
        { { -5.0f, -3.0f, 150.0f, 90.0f }, 100, 40, true, { true, 0, 0, 100, 40 } },
        { { 0.0f, 0.0f, 100.0f, 40.0f }, 100, 40, true, { true, 0, 0, 100, 40 } },
        { { 10.0f, 5.0f, 10.0f, 20.0f }, 100, 40, false, {} },
        { { 20.0f, 5.0f, 10.0f, 20.0f }, 100, 40, false, {} },
        { { 10.0f, 20.0f, 30.0f, 20.0f }, 100, 40, false, {} },
        // Less than one whole pixel inside.
        { { 10.2f, 5.0f, 10.9f, 20.0f }, 100, 40, false, {} },
        { { nan, 5.0f, 30.0f, 20.0f }, 100, 40, false, {} },
        { { 1.0f, 5.0f, inf, 20.0f }, 100, 40, false, {} },
        { { 1.0f, 5.0f, 30.0f, 20.0f }, 0, 40, false, {} },
        { { 1.0f, 5.0f, 30.0f, 20.0f }, 100, 0, false, {} },
        { { 120.0f, 5.0f, 130.0f, 20.0f }, 100, 40, false, {} },
    };
    for (const Case& c : cases) {
        // Filled with an enabled scissor and sevens on purpose: a rejected rectangle must reset
        // the output to its default, not merely return false and leave old values behind.
        text_scissor_t out { true, 7, 7, 7, 7 };
        EXPECT_EQ(
            detail::framebuffer_scissor_from_top_left_rect(c.rect, c.fb_width, c.fb_height, out),
            c.ok)
            << c.rect.x << "," << c.rect.y << "," << c.rect.z << "," << c.rect.w;
        EXPECT_EQ(out.enabled, c.out.enabled);
        EXPECT_EQ(out.x, c.out.x);
        EXPECT_EQ(out.y, c.out.y);
        EXPECT_EQ(out.width, c.out.width);
        EXPECT_EQ(out.height, c.out.height);
    }
}

// A null font renderer is a valid state. prepare asks for no further frame and leaves both the
// draw list and the fades empty, even with a label in the layout, and record must then cope with a
// context that has no QRhi or command buffer.
TEST(Text_renderer_without_font, prepares_nothing)
{
    Text_renderer renderer(nullptr);
    frame_layout_result_t layout;
    layout.v_labels = { { 1.0, 0.0f, "1" } };
    frame_context_t context;
    context.layout = &layout;
    context.v_max = 2.0f;
    EXPECT_FALSE(renderer.prepare(context, true, true));
    EXPECT_TRUE(renderer.frame_draws().empty());
    EXPECT_TRUE(renderer.value_label_fades().empty());
    renderer.record(context);
}

class Text_renderer_test : public ::testing::Test {
protected:
    // Runs once before the first test, so the font cache is redirected before a Font_renderer of
    // this suite exists. The directory is static because it has to outlive this function and serve
    // all the tests; it is removed at program exit.
    static void SetUpTestSuite()
    {
        static QTemporaryDir directory;
        ASSERT_TRUE(directory.isValid());
        set_font_disk_cache_options({ directory.path().toStdString(), 1ULL << 30 });
    }

    // Builds a plot area of 300 by 160 pixels with a 60 pixel value bar on its right and 40 pixels
    // below, together the 360 by 200 target. The expected coordinates rest on these numbers:
    // values 0 to 4 take 40 pixels each, and times 0 to 3000 take 10 units per pixel.
    void SetUp() override
    {
        init_embedded_assets(m_assets);
        m_fonts = std::make_unique<Font_renderer>(m_assets);
        // Errors are collected here instead of checked in the callback, so that TearDown can fail
        // the test that caused them.
        m_fonts->set_log_callbacks(
            [this](const std::string& message) { m_errors.push_back(message); }, {});
        m_fonts->initialize_metrics(16);
        m_text = std::make_unique<Text_renderer>(m_fonts.get());
        // The clock reads m_now through the fixture, so a test moves time just by adding to the
        // member; between two additions any number of frames happen at the same instant.
        m_text->set_clock([this] { return m_now; });

        m_layout.usable_width = 300.0;
        m_layout.usable_height = 160.0;
        m_layout.vbar_width = 60.0;
        // The context points at the fixture's layout, so changes to m_layout reach the next
        // prepare without setting the pointer again.
        m_context.layout = &m_layout;
        m_context.width = 360;
        m_context.height = 200;
        m_context.v_min = 0.0f;
        m_context.v_max = 4.0f;
        m_context.t_min = 0;
        m_context.t_max = 3000;
        m_context.font_px = 16.0;
        m_context.label_band_px = 24.0;
        m_context.reserved_bottom_px = 40.0;
        m_context.dark_mode = true;
    }

    // The message operand is evaluated only when the expectation fails, so front() is not called
    // on an empty list.
    void TearDown() override { EXPECT_TRUE(m_errors.empty()) << m_errors.front(); }

    // Replaces the whole label set. The position field stays 0, since the tests expect coordinates
    // derived from the value and the visible range.
    void set_values(std::vector<std::pair<double, std::string>> labels)
    {
        m_layout.v_labels.clear();
        for (auto& [value, text] : labels)
            m_layout.v_labels.push_back({ value, 0.0f, std::move(text) });
    }

    void set_times(std::vector<std::pair<std::int64_t, std::string>> labels)
    {
        m_layout.h_labels.clear();
        for (auto& [timestamp, text] : labels)
            m_layout.h_labels.push_back({ timestamp, 0.0f, 0.0f, std::move(text) });
    }

    // Texts and opacities of one axis' draws (value labels right of the plot area, time labels
    // under it), in draw order.
    std::vector<std::pair<std::string, float>> drawn(bool values) const
    {
        // Sorts draws by position, because a draw record is not asked for its axis. Draws with
        // several pieces, such as the info overlay, are skipped.
        std::vector<std::pair<std::string, float>> out;
        for (const text_draw_record_t& draw : m_text->frame_draws()) {
            if (draw.pieces.size() != 1)
                continue;
            const text_piece_t& piece = draw.pieces.front();
            const bool in_bar = piece.x > float(m_layout.usable_width);
            // The bar wins over the band: a piece right of 300 counts as a value label whatever
            // its y is.
            const bool in_band = piece.y > float(m_layout.usable_height) && !in_bar;
            if ((values && in_bar) || (!values && in_band))
                out.emplace_back(piece.text, draw.color.a);
        }
        return out;
    }

    // One frame on the Null backend: prepared, then recorded in a pass.
    bool null_frame(
        bool v_changed, bool t_changed, bool v_bar_opaque = false, bool band_opaque = false)
    {
        // The device and its target are made on first use and kept for later frames, so tests that
        // only call prepare run without a QRhi.
        if (!m_rhi) {
            QRhiNullInitParams params;
            m_rhi.reset(QRhi::create(QRhi::Null, &params));
            EXPECT_TRUE(m_rhi);
            m_texture.reset(m_rhi->newTexture(QRhiTexture::RGBA8,
                QSize(m_context.width, m_context.height), 1, QRhiTexture::RenderTarget));
            EXPECT_TRUE(m_texture->create());
            m_target.reset(m_rhi->newTextureRenderTarget({ m_texture.get() }));
            // The render pass descriptor has to be made from the target and set on it before
            // create() is called.
            m_pass.reset(m_target->newCompatibleRenderPassDescriptor());
            m_target->setRenderPassDescriptor(m_pass.get());
            EXPECT_TRUE(m_target->create());
        }
        QRhiCommandBuffer* cb = nullptr;
        EXPECT_EQ(m_rhi->beginOffscreenFrame(&cb), QRhi::FrameOpSuccess);
        // A copy takes the per-frame pointers, so m_context never keeps a command buffer or update
        // batch that has expired after the frame.
        frame_context_t context = m_context;
        context.rhi = m_rhi.get();
        context.command_buffer = cb;
        context.render_target = m_target.get();
        context.resource_updates = m_rhi->nextResourceUpdateBatch();
        // prepare must come before the pass: it can fill the update batch, which beginPass then
        // takes over and carries out ahead of the draws. Uploads are not possible inside a pass.
        const bool more = m_text->prepare(context, v_changed, t_changed, v_bar_opaque, band_opaque);
        cb->beginPass(m_target.get(), Qt::black, { 1.0f, 0 }, context.resource_updates);
        m_text->record(context);
        cb->endPass();
        m_rhi->endOffscreenFrame();
        // Hands on the answer of prepare: true while a fade still runs and another frame is
        // needed.
        return more;
    }

    Asset_loader m_assets;
    std::unique_ptr<Font_renderer> m_fonts;
    // Declared after m_fonts, whose raw pointer it holds, so it is destroyed first.
    std::unique_ptr<Text_renderer> m_text;
    std::vector<std::string> m_errors;
    std::int64_t m_now = 1'000 * ms;
    frame_layout_result_t m_layout;
    frame_context_t m_context;
    // Declared before the texture, target and pass descriptor. Members are destroyed in reverse
    // order, so these resources go before the QRhi that made them.
    std::unique_ptr<QRhi> m_rhi;
    std::unique_ptr<QRhiTexture> m_texture;
    std::unique_ptr<QRhiTextureRenderTarget> m_target;
    std::unique_ptr<QRhiRenderPassDescriptor> m_pass;
};

using Values = std::vector<std::pair<std::string, float>>;

// The second argument of prepare says that the value range changed, which is what makes labels
// fade; with false they switch at once. The label's value is its key in the state map.
TEST_F(Text_renderer_test, value_labels_fade_while_zooming_and_change_at_once_while_panning)
{
    set_values({ { 1.0, "1" }, { 2.0, "2" }, { 3.0, "3" } });
    // The first frame seeds without animation.
    EXPECT_FALSE(m_text->prepare(m_context, true, false));
    EXPECT_EQ(drawn(true), (Values { { "1", 1.0f }, { "2", 1.0f }, { "3", 1.0f } }));
    EXPECT_EQ(m_text->value_label_fades(),
        (std::map<double, float> { { 1.0, 1.0f }, { 2.0, 1.0f }, { 3.0, 1.0f } }));

    // Zoom: 3 leaves and fades out over 180 ms, 0.5 arrives and fades in.
    set_values({ { 0.5, "0.5" }, { 1.0, "1" }, { 2.0, "2" } });
    // The 20 ms before this frame are not charged to fades that start in it: 0.5 begins at exactly
    // 0, and 3 only turns its direction to -1.
    m_now += 20 * ms;
    EXPECT_TRUE(m_text->prepare(m_context, true, false));
    EXPECT_EQ(m_text->value_label_states().at(3.0).direction, -1);
    EXPECT_EQ(m_text->value_label_states().at(0.5).alpha, 0.0f);
    m_now += 90 * ms;
    EXPECT_TRUE(m_text->prepare(m_context, true, false));
    // 90 of 180 ms have passed since the fades began, so the leaving and the arriving label meet
    // at 0.5.
    EXPECT_FLOAT_EQ(m_text->value_label_states().at(3.0).alpha, 0.5f);
    EXPECT_FLOAT_EQ(m_text->value_label_fades().at(0.5), 0.5f);
    m_now += 90 * ms;
    EXPECT_FALSE(m_text->prepare(m_context, true, false));
    // A label that has finished fading out is erased from the state, otherwise the map would grow
    // with every zoom.
    EXPECT_EQ(m_text->value_label_states().count(3.0), 0U);
    EXPECT_EQ(m_text->value_label_fades(),
        (std::map<double, float> { { 0.5, 1.0f }, { 1.0, 1.0f }, { 2.0, 1.0f } }));

    // Pan: labels come and go at once, and no redraw is asked for.
    set_values({ { 1.0, "1" }, { 2.0, "2" }, { 2.5, "2.5" } });
    m_now += 5 * ms;
    EXPECT_FALSE(m_text->prepare(m_context, false, false));
    EXPECT_EQ(drawn(true), (Values { { "1", 1.0f }, { "2", 1.0f }, { "2.5", 1.0f } }));
    EXPECT_EQ(m_text->value_label_states().count(0.5), 0U);

    // A label fading out that comes back fades in again from where it was.
    set_values({ { 1.0, "1" }, { 2.0, "2" } });
    m_now += 5 * ms;
    EXPECT_TRUE(m_text->prepare(m_context, true, false));
    m_now += 45 * ms;
    EXPECT_TRUE(m_text->prepare(m_context, true, false));
    set_values({ { 1.0, "1" }, { 2.0, "2" }, { 2.5, "2.5" } });
    // Elapsed time is spent in the old direction before the new label set is applied. The label
    // 2.5 goes from 1 to 0.75 in the first 45 ms and to 0.5 in these 45 ms, and only then turns
    // round to fade in.
    m_now += 45 * ms;
    EXPECT_TRUE(m_text->prepare(m_context, true, false));
    EXPECT_FLOAT_EQ(m_text->value_label_states().at(2.5).alpha, 0.5f);
    EXPECT_EQ(m_text->value_label_states().at(2.5).direction, 1);

    // One second later every fade completes in one step.
    m_now += 1'000 * ms;
    // A step of 1000 ms is far longer than the 180 ms fade, so the opacity must stop at 1 and the
    // direction return to 0, the resting state.
    EXPECT_FALSE(m_text->prepare(m_context, true, false));
    EXPECT_EQ(m_text->value_label_states().at(2.5).alpha, 1.0f);
    EXPECT_EQ(m_text->value_label_states().at(2.5).direction, 0);
}

// Same value, different text: the label keeps its state entry, and a blend between the previous
// and the current text runs inside it.
TEST_F(Text_renderer_test, a_text_change_cross_fades_and_runs_back_when_the_old_text_returns)
{
    set_values({ { 2.0, "1.5" } });
    m_text->prepare(m_context, true, false);
    set_values({ { 2.0, "2" } });
    m_now += 10 * ms;
    EXPECT_TRUE(m_text->prepare(m_context, true, false));
    EXPECT_EQ(m_text->value_label_states().at(2.0).text_blend, 0.0f);
    // 54 of 180 ms give a blend of 0.3. The old text is drawn first with 1 - 0.3 = 0.7, then the
    // new one with 0.3.
    m_now += 54 * ms;
    EXPECT_TRUE(m_text->prepare(m_context, true, false));
    // Refers into the renderer's own state, so the checks below see what later prepare calls
    // write. This holds only while the label 2.0 stays in the layout and its entry is not erased.
    const auto& state = m_text->value_label_states().at(2.0);
    EXPECT_FLOAT_EQ(state.text_blend, 0.3f);
    EXPECT_EQ(drawn(true).size(), 2U);
    EXPECT_EQ(drawn(true)[0].first, "1.5");
    EXPECT_FLOAT_EQ(drawn(true)[0].second, 0.7f);
    EXPECT_EQ(drawn(true)[1].first, "2");
    EXPECT_FLOAT_EQ(drawn(true)[1].second, 0.3f);

    // Back to 1.5 within the same frame's time: no jump, the change runs back from 0.7.
    set_values({ { 2.0, "1.5" } });
    // The clock has not moved, so this checks the swap alone: the texts change places and the
    // blend becomes 1 - 0.3 = 0.7. Each text therefore keeps the opacity it had on screen, 0.3 for
    // 2 and 0.7 for 1.5.
    EXPECT_TRUE(m_text->prepare(m_context, true, false));
    EXPECT_EQ(state.text, "1.5");
    EXPECT_EQ(state.previous_text, "2");
    EXPECT_FLOAT_EQ(state.text_blend, 0.7f);
    EXPECT_FLOAT_EQ(drawn(true)[0].second, 0.3f);
    EXPECT_FLOAT_EQ(drawn(true)[1].second, 0.7f);

    // Without a zoom a change is immediate.
    set_values({ { 2.0, "7" } });
    m_now += 1 * ms;
    // With false for the value range the running cross-fade is dropped as well: the previous text
    // is cleared and the blend jumps to 1.
    m_text->prepare(m_context, false, false);
    EXPECT_EQ(state.text, "7");
    EXPECT_EQ(state.previous_text, "");
    EXPECT_EQ(state.text_blend, 1.0f);
    EXPECT_EQ(drawn(true), (Values { { "7", 1.0f } }));
}

// Values closer together than the shown decimals can tell apart end up with the same text, and
// drawing each of them would stack copies of it.
TEST_F(Text_renderer_test, adjacent_value_labels_of_one_text_are_drawn_once_with_the_larger_opacity)
{
    set_values({ { 1.0, "1" }, { 1.04, "1" } });
    m_text->prepare(m_context, true, false);
    // The first frame draws both states as they are.
    EXPECT_EQ(drawn(true).size(), 2U);

    set_values({ { 1.0, "1" }, { 1.02, "1" }, { 1.04, "1" } });
    m_now += 10 * ms;
    m_text->prepare(m_context, true, false);
    // After 36 of 180 ms the middle label has opacity 0.2 between two neighbours at 1. The run of
    // three equal texts is drawn once with the largest of these, 1, and the fades keep only the
    // first value, 1.0.
    m_now += 36 * ms;
    EXPECT_TRUE(m_text->prepare(m_context, true, false));
    EXPECT_EQ(drawn(true), (Values { { "1", 1.0f } }));
    EXPECT_EQ(m_text->value_label_fades(), (std::map<double, float> { { 1.0, 1.0f } }));
}

TEST_F(Text_renderer_test, time_labels_order_deduplication_and_rejected_ticks)
{
    struct Case {
        const char* name;
        std::int32_t mode;
        bool forward;
        bool ascending;
        Values expected;
    };
    // With labels a at 500, a at 1000 and b at 2000, the forward order keeps the a at 500. The
    // backward order starts at b and meets the a at 1000 first, so the x positions descend.
    const Case cases[] = {
        // Built-in labels: the first of equal texts is kept, or the latest one backwards.
        { "built-in", 0, true, true, { { "a", 1.0f }, { "b", 1.0f } } },
        { "built-in backwards", 0, false, false, { { "b", 1.0f }, { "a", 1.0f } } },
        // Configured ticks: every label, ascending.
        { "configured", 1, false, true, { { "a", 1.0f }, { "a", 1.0f }, { "b", 1.0f } } },
    };
    Plot_config config;
    m_context.config_ptr = &config;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A renderer of its own for each case, so that no label state carries over from the case
        // before.
        Text_renderer text(m_fonts.get());
        text.set_clock([this] { return m_now; });
        m_text.reset();
        config.tick_labels_forward = c.forward;
        m_layout.h_label_mode = c.mode;
        set_times({ { 500, "a" }, { 1000, "a" }, { 2000, "b" } });
        text.prepare(m_context, false, false);
        m_now += 16 * ms;
        // The second frame is the one checked. In the value label test above, equal texts are both
        // drawn on the first frame and merged only afterwards.
        text.prepare(m_context, false, false);
        std::vector<std::pair<std::string, float>> got;
        std::vector<float> xs;
        for (const text_draw_record_t& draw : text.frame_draws())
            if (draw.pieces.size() == 1) {
                got.emplace_back(draw.pieces[0].text, draw.color.a);
                xs.push_back(draw.pieces[0].x);
            }
        EXPECT_EQ(got, c.expected);
        EXPECT_EQ(std::is_sorted(xs.begin(), xs.end()), c.ascending);
    }

    // Rejected ticks draw nothing and start the state afresh: the old label does not fade out.
    Text_renderer text(m_fonts.get());
    text.set_clock([this] { return m_now; });
    m_layout.h_label_mode = 0;
    set_times({ { 500, "a" } });
    text.prepare(m_context, true, true);
    // Mode 2 with an empty list stands for rejected ticks. The label a from the frame before must
    // vanish without a fade, so prepare asks for no redraw although the time range changed.
    m_layout.h_label_mode = 2;
    set_times({});
    m_now += 16 * ms;
    EXPECT_FALSE(text.prepare(m_context, true, true));
    EXPECT_TRUE(text.time_label_fades().empty());
    EXPECT_TRUE(text.time_label_states().empty());
    m_layout.h_label_mode = 0;
    set_times({ { 700, "c" } });
    m_now += 16 * ms;
    EXPECT_TRUE(text.prepare(m_context, true, true));
    ASSERT_EQ(text.time_label_states().size(), 1U);
    // The state was emptied but the renderer is not new: c starts at 0 and fades in, where a very
    // first frame would show it at full opacity.
    EXPECT_EQ(text.time_label_states().at(700).alpha, 0.0f);
    EXPECT_EQ(text.time_label_states().at(700).direction, 1);
}

TEST_F(Text_renderer_test, time_labels_stay_exact_far_from_zero)
{
    // Timestamps near the int64 limits: the differences exceed int64 and double precision.
    const std::int64_t t_min = std::numeric_limits<std::int64_t>::min() + 7;
    // The span is (2^63 - 4) - (-2^63 + 7) = 2^64 - 11, too large for a signed difference. The
    // quarter point below is therefore computed with unsigned subtraction, and its result, just
    // under 2^62, fits int64 again.
    const std::int64_t t_max = std::numeric_limits<std::int64_t>::max() - 3;
    m_context.t_min = t_min;
    m_context.t_max = t_max;
    m_layout.usable_width = 300.0;
    // A quarter of the way: t_min + (2^64 - 11) / 4, rounded down.
    const std::int64_t quarter =
        t_min + std::int64_t((std::uint64_t(t_max) - std::uint64_t(t_min)) / 4);
    set_times({ { t_min, "start" }, { quarter, "q" }, { t_max, "end" } });
    m_text->prepare(m_context, false, false);
    std::vector<float> xs;
    for (const text_draw_record_t& draw : m_text->frame_draws())
        if (draw.pieces.size() == 1)
            xs.push_back(draw.pieces[0].x);
    // The labels lie at 0, 75 and 300 pixels, each moved right by 3. Comparing exactly shows that
    // no precision was lost on the way to float.
    EXPECT_EQ(xs, (std::vector<float> { 3.0f, 78.0f, 303.0f }));
    // The factor is a float widened to double, as double(1.05f) is not the same number as 1.05 and
    // the comparison is exact.
    for (const text_draw_record_t& draw : m_text->frame_draws())
        EXPECT_EQ(draw.pieces[0].y, float(160.0 + double(1.05f) * 16.0));
}

TEST_F(
    Text_renderer_test, value_labels_are_right_aligned_clipped_to_the_bar_and_lcd_only_when_inside)
{
    m_context.lcd_order = msdf_text::lcd::Resolved_lcd_subpixel_order::RGB;
    set_values({ { 2.0, "2" }, { 3.0, "1234567890123" } });
    null_frame(false, false, true, true);
    // record must have flushed the text that was queued during the frame; nothing may be left over
    // for the next one.
    ASSERT_EQ(m_fonts->queued_draw_count(), 0U);
    // The pointers lead into the renderer's draw list, so they are used before the next null_frame
    // prepares a new one.
    std::vector<const text_draw_record_t*> values;
    for (const text_draw_record_t& draw : m_text->frame_draws())
        if (draw.pieces[0].x > 300.0f)
            values.push_back(&draw);
    ASSERT_EQ(values.size(), 2U);

    const text_piece_t& narrow = values[0]->pieces[0];
    const float w = m_fonts->measure_text_px("2");
    // The right edge is the bar's end at 360 less a margin of 6, and the start is rounded to a
    // whole pixel.
    EXPECT_EQ(narrow.x, std::floor(300.0f + 60.0f - 6.0f - w + 0.5f));
    // y 80 from the top for 2 of 0 to 4 over 160 pixels.
    EXPECT_EQ(narrow.y, std::floor(float(80.0 - 1.0 - 1.6) - m_fonts->baseline_offset_px() + 0.5f));
    EXPECT_TRUE(values[0]->queued);
    EXPECT_EQ(values[0]->color, glm::vec4(1.0f));
    EXPECT_TRUE(values[0]->scissor.enabled);
    EXPECT_EQ(values[0]->scissor.x, 300);
    // The bar covers rows 0 to 160 from the top of a 200 pixel target, so its lower edge is 200 -
    // 160 = 40 above the bottom.
    EXPECT_EQ(values[0]->scissor.y, 40);
    EXPECT_EQ(values[0]->scissor.width, 60);
    EXPECT_EQ(values[0]->scissor.height, 160);
    EXPECT_EQ(values[0]->lcd.subpixel_order, 1);
    // Subpixel text is blended against a known colour, which is why the draw carries the bar's
    // background and why LCD needs an opaque bar.
    EXPECT_EQ(values[0]->lcd.background, Color_palette::dark().v_label_background);
    EXPECT_EQ(values[0]->shadow.radius, 0.0f);

    // Wider than the bar: from the left bound, cut by the clip, no LCD.
    EXPECT_EQ(values[1]->pieces[0].x, std::floor(300.0f + 3.0f + 0.5f));
    // A label cut by the clip falls back to plain antialiasing even though the bar is opaque and
    // the screen order is RGB.
    EXPECT_EQ(values[1]->lcd.subpixel_order, 0);

    // Not opaque, or no LCD screen: no LCD.
    null_frame(false, false, false, true);
    EXPECT_EQ(m_text->frame_draws().front().lcd.subpixel_order, 0);
    Plot_config config;
    // The order in the configuration wins over the one in the context, in both directions: NONE
    // here switches LCD off on an RGB context, and VBGR below gives order 4 although the context
    // says NONE.
    config.lcd_request = { false, msdf_text::lcd::Resolved_lcd_subpixel_order::NONE };
    m_context.config_ptr = &config;
    null_frame(false, false, true, true);
    EXPECT_EQ(m_text->frame_draws().front().lcd.subpixel_order, 0);
    config.lcd_request = { false, msdf_text::lcd::Resolved_lcd_subpixel_order::VBGR };
    m_context.lcd_order = msdf_text::lcd::Resolved_lcd_subpixel_order::NONE;
    null_frame(false, false, true, true);
    EXPECT_EQ(m_text->frame_draws().front().lcd.subpixel_order, 4);

    // Light mode: black text.
    m_context.dark_mode = false;
    null_frame(false, false, true, true);
    EXPECT_EQ(m_text->frame_draws().front().color, glm::vec4(0.0f, 0.0f, 0.0f, 1.0f));
    EXPECT_EQ(
        m_text->frame_draws().front().lcd.background, config.light_palette.v_label_background);
}

// The axes are independent: a value range or height that cannot be mapped removes the value labels
// only, and a bad time window or width the time labels only. The fades are kept in every case,
// since they do not depend on geometry.
TEST_F(Text_renderer_test, degenerate_geometry_draws_no_label_but_keeps_the_fade_state)
{
    struct Case {
        const char* name;
        float v_max;
        double usable_height;
        std::int64_t t_max;
        double usable_width;
        std::size_t values;
        std::size_t times;
    };
    const Case cases[] = {
        { "normal", 4.0f, 160.0, 3000, 300.0, 1, 1 },
        { "empty value span", 0.0f, 160.0, 3000, 300.0, 0, 1 },
        { "no plot height", 4.0f, 0.0, 3000, 300.0, 0, 1 },
        { "inverted window", 4.0f, 160.0, -5, 300.0, 1, 0 },
        { "no plot width", 4.0f, 160.0, 3000, 0.0, 1, 0 },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Text_renderer text(m_fonts.get());
        m_context.v_max = c.v_max;
        m_context.t_max = c.t_max;
        m_layout.usable_height = c.usable_height;
        m_layout.usable_width = c.usable_width;
        set_values({ { 1.0, "1" } });
        set_times({ { 1000, "t" } });
        text.prepare(m_context, false, false);
        // Each layout holds one label per axis, so the text alone tells which axis a draw belongs
        // to.
        std::size_t values = 0, times = 0;
        for (const text_draw_record_t& draw : text.frame_draws())
            (draw.pieces[0].text == "1" ? values : times) += 1;
        EXPECT_EQ(values, c.values);
        EXPECT_EQ(times, c.times);
        EXPECT_EQ(text.value_label_fades().size(), 1U);
        EXPECT_EQ(text.time_label_fades().size(), 1U);
    }
}

TEST_F(Text_renderer_test, suffix_colour_splits_a_value_label_at_its_end)
{
    Plot_config config;
    const glm::vec4 red(1.0f, 0.0f, 0.0f, 1.0f);
    // Captured by reference, so each case changes the formatter's answer without touching the
    // configuration. The number counts characters from the end of the text.
    std::size_t answer = 0;
    config.value_label_suffix_color = [&](std::string_view text, bool dark) {
        EXPECT_TRUE(dark);
        EXPECT_EQ(text, "12k");
        return std::make_pair(answer, red);
    };
    m_context.config_ptr = &config;
    set_values({ { 2.0, "12k" } });
    const float w = m_fonts->measure_text_px("12k");
    // Start of the unsplit label, 354 being the bar's end at 360 less the margin of 6. Splitting
    // must not move the text, so the last part still has to end at x + w.
    const float x = std::floor(354.0f - w + 0.5f);
    struct Case {
        std::size_t count;
        std::vector<std::string> texts;
    };
    const Case cases[] = {
        { 0, { "12k" } },
        { 1, { "12", "k" } },
        { 3, { "12k" } },
        // More than the text: all of it in the suffix colour.
        { 9, { "12k" } },
    };
    for (const Case& c : cases) {
        answer = c.count;
        null_frame(false, false);
        std::vector<std::string> texts;
        for (const text_draw_record_t& draw : m_text->frame_draws())
            if (draw.pieces[0].x > 300.0f)
                texts.push_back(draw.pieces[0].text);
        EXPECT_EQ(texts, c.texts) << c.count;
        // No time labels or overlay are set here, so the value label's parts are the whole list
        // and its last part sits at this index.
        const text_draw_record_t& last = m_text->frame_draws()[texts.size() - 1];
        EXPECT_EQ(last.color, c.count == 0 ? glm::vec4(1.0f) : red) << c.count;
        EXPECT_FLOAT_EQ(
            last.pieces[0].x + m_fonts->measure_text_px(last.pieces[0].text.c_str()), x + w)
            << c.count;
    }
}

TEST_F(Text_renderer_test, info_overlay_lines_baselines_glow_and_cached_times)
{
    // 3 shows both the High and Low lines and the From and To lines; 1, used further down, shows
    // only High and Low.
    m_context.visible_info = 3;
    m_context.v_min = -1.25f;
    m_context.v_max = 4.5f;
    m_context.t_min = 1'700'000'000'000'000'000;
    m_context.t_max = m_context.t_min + 60'000'000'000;
    m_layout.value_decimals = 1;
    int formatted = 0;
    Plot_config config;
    config.timestamp_formatter = [&](std::int64_t t, std::int64_t step) {
        ++formatted;
        // The step is the time one pixel covers: 60'000'000'000 over 300 pixels is 200'000'000.
        EXPECT_EQ(step, 200'000'000);
        return std::to_string((t - 1'700'000'000'000'000'000) / 1'000'000'000) + "s";
    };
    m_context.config_ptr = &config;
    m_context.background_color = { 0.1f, 0.2f, 0.3f, 1.0f };

    null_frame(false, false);
    // The overlay comes last in the list, so it lies over the labels. All its lines are pieces of
    // a single draw.
    const text_draw_record_t& overlay = m_text->frame_draws().back();
    ASSERT_EQ(overlay.pieces.size(), 6U);
    const std::vector<std::string> texts { "High: 4.500", "Low:  -1.250", "From: ", "0s",
        "To:   ", "60s" };
    // Lines are stacked upwards from the reserved bottom at 1.5 times the font size: 24 pixels at
    // 16, so four lines start 96 above. A time shares the baseline of its caption but is a piece
    // of its own, placed after the caption's measured width.
    const float bottom = m_fonts->compute_numeric_bottom() + 200.0f - 40.0f;
    const std::vector<float> ys { bottom - 96.0f, bottom - 72.0f, bottom - 48.0f, bottom - 48.0f,
        bottom - 24.0f, bottom - 24.0f };
    for (std::size_t i = 0; i < texts.size(); ++i) {
        EXPECT_EQ(overlay.pieces[i].text, texts[i]);
        EXPECT_FLOAT_EQ(overlay.pieces[i].y, ys[i]) << i;
    }
    EXPECT_EQ(overlay.pieces[3].x, 10.0f + m_fonts->measure_text_px("From: "));
    EXPECT_EQ(overlay.pieces[5].x, 10.0f + m_fonts->measure_text_px("To:   "));
    EXPECT_TRUE(overlay.queued);
    EXPECT_FALSE(overlay.scissor.enabled);
    EXPECT_EQ(overlay.lcd.subpixel_order, 0);
    EXPECT_EQ(overlay.shadow.color, glm::vec4(0.1f, 0.2f, 0.3f, 0.76f));
    EXPECT_FLOAT_EQ(overlay.shadow.radius, 2.25f);
    EXPECT_EQ(formatted, 2);

    // The same window: the cached texts; another format key: formatted again.
    null_frame(false, false);
    EXPECT_EQ(formatted, 2);
    // The window is unchanged here, so only the key tells the renderer that the cached texts are
    // out of date. Code that changes what its formatter returns has to change the key too.
    config.timestamp_format_key = 5;
    null_frame(false, false);
    EXPECT_EQ(formatted, 4);

    // A free text first, a value formatter, a transparent background: no glow.
    m_context.info_text = "note";
    m_context.visible_info = 1;
    m_context.background_color.a = 0.0f;
    m_context.font_px = 4.0;
    config.value_formatter = [](double value, const value_format_context_t& format) {
        EXPECT_EQ(format.purpose, 2);
        EXPECT_EQ(format.decimals, 3);
        EXPECT_EQ(format.step, 1.0);
        // An empty answer means the formatter declines: Low falls back to the built-in text with
        // three decimals, while High uses the returned one.
        return value > 0 ? std::string("top") : std::string();
    };
    null_frame(false, false);
    const text_draw_record_t& plain = m_text->frame_draws().back();
    ASSERT_EQ(plain.pieces.size(), 3U);
    EXPECT_EQ(plain.pieces[0].text, "note");
    EXPECT_EQ(plain.pieces[1].text, "High: top");
    EXPECT_EQ(plain.pieces[2].text, "Low:  -1.250");
    // The line height follows the context's font size: 1.5 * 4 = 6 pixels for the last line.
    EXPECT_FLOAT_EQ(plain.pieces[2].y, bottom - 6.0f);
    EXPECT_EQ(plain.shadow.radius, 0.0f);

    // Nothing to show: no overlay draw.
    m_context.info_text.clear();
    m_context.visible_info = 0;
    null_frame(false, false);
    // A label part is a draw with one piece, while the overlays above had several, so the piece
    // count is enough to show that no overlay is left.
    for (const text_draw_record_t& draw : m_text->frame_draws())
        EXPECT_EQ(draw.pieces.size(), 1U);
}

} // namespace
} // namespace kzr::plot
