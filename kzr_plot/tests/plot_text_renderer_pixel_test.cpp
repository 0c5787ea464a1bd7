// What the plot text renderer puts on screen, read back from an offscreen OpenGL target (Mesa's
// llvmpipe under the virtual display), or a Vulkan one (lavapipe) with KZR_PLOT_TEST_RHI=vulkan:
// value labels inside the bar right of the plot area, time labels inside the band under it, and
// nothing on the plot area itself.
#include "kzr/plot/font_disk_cache.h"
#include "kzr/plot/text_renderer.h"
#include "series_renderer_test_support.h"

#include <QImage>
#include <QRect>
#include <QTemporaryDir>

#include <gtest/gtest.h>

namespace kzr::plot {
namespace {

// The GUI test main picks the offscreen platform unless one is set, and only the display's makes
// Vulkan instances.
const bool platform_chosen = [] {
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM") && !qEnvironmentVariableIsEmpty("DISPLAY"))
        qputenv("QT_QPA_PLATFORM", "xcb");
    return true;
}();

// Pixels of the rectangle brighter than half.
int ink(const QImage& image, const QRect& rect)
{
    int count = 0;
    for (int y = rect.top(); y <= rect.bottom(); ++y)
        for (int x = rect.left(); x <= rect.right(); ++x) {
            const QRgb pixel = image.pixel(x, y);
            count += std::max({ qRed(pixel), qGreen(pixel), qBlue(pixel) }) > 128 ? 1 : 0;
        }
    return count;
}

class Text_pixels : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        static QTemporaryDir directory;
        ASSERT_TRUE(directory.isValid());
        set_font_disk_cache_options({ directory.path().toStdString(), 1ULL << 30 });
    }

    void SetUp() override
    {
        const bool vulkan = qgetenv("KZR_PLOT_TEST_RHI") == "vulkan";
        m_frames =
            test::Rhi_frames::create(vulkan ? QRhi::Vulkan : QRhi::OpenGLES2, QSize(200, 100));
        if (!m_frames)
            GTEST_SKIP() << "no " << (vulkan ? "Vulkan" : "OpenGL") << " QRhi on this host";
        init_embedded_assets(m_assets);
        m_fonts = std::make_unique<Font_renderer>(m_assets);
        m_fonts->set_log_callbacks([this](const std::string& m) { m_errors.push_back(m); }, {});
        m_fonts->initialize_metrics(16);
        m_text = std::make_unique<Text_renderer>(m_fonts.get());
    }

    void TearDown() override
    {
        m_text.reset();
        m_fonts.reset();
        m_frames.reset();
        EXPECT_TRUE(m_errors.empty()) << (m_errors.empty() ? "" : m_errors.front());
    }

    Asset_loader m_assets;
    std::unique_ptr<test::Rhi_frames> m_frames;
    std::unique_ptr<Font_renderer> m_fonts;
    std::unique_ptr<Text_renderer> m_text;
    std::vector<std::string> m_errors;
};

TEST_F(Text_pixels, labels_land_in_the_value_bar_and_the_time_band)
{
    frame_layout_result_t layout;
    layout.usable_width = 140.0;
    layout.usable_height = 70.0;
    layout.vbar_width = 60.0;
    layout.v_labels = { { 2.0, 0.0f, "22" } };
    layout.h_labels = { { 1500, 0.0f, 0.0f, "44" } };
    for (const bool lcd : { false, true }) {
        SCOPED_TRACE(lcd);
        frame_context_t context = m_frames->context(0, 3000);
        context.layout = &layout;
        context.v_min = 0.0f;
        context.v_max = 4.0f;
        context.font_px = 16.0;
        context.label_band_px = 30.0;
        context.dark_mode = true;
        context.lcd_order = lcd ? msdf_text::lcd::Resolved_lcd_subpixel_order::RGB
                                : msdf_text::lcd::Resolved_lcd_subpixel_order::NONE;
        QImage image;
        for (int frame = 0; frame < 2; ++frame)
            m_frames->run_frame(
                context,
                [&](const frame_context_t& f) { m_text->prepare(f, false, false, lcd, lcd); },
                [&](const frame_context_t& f) { m_text->record(f); },
                frame == 1 ? &image : nullptr);
        ASSERT_EQ(image.size(), QSize(200, 100));
        const std::uint8_t order = lcd ? 1 : 0;
        ASSERT_EQ(m_text->frame_draws().size(), 2U);
        EXPECT_EQ(m_text->frame_draws()[0].lcd.subpixel_order, order);
        EXPECT_EQ(m_text->frame_draws()[1].lcd.subpixel_order, order);

        // The value label, right-aligned in the bar around y 35.
        EXPECT_GT(ink(image, QRect(QPoint(160, 18), QPoint(199, 40))), 20);
        // The time label from x 78 in the band.
        EXPECT_GT(ink(image, QRect(QPoint(76, 70), QPoint(110, 99))), 20);
        // The plot area and the band left of the time label stay clear.
        EXPECT_EQ(ink(image, QRect(QPoint(0, 0), QPoint(139, 69))), 0);
        EXPECT_EQ(ink(image, QRect(QPoint(0, 70), QPoint(70, 99))), 0);
    }
}

TEST_F(Text_pixels, the_value_bar_clip_cuts_a_label_wider_than_the_bar)
{
    frame_layout_result_t layout;
    layout.usable_width = 140.0;
    layout.usable_height = 70.0;
    layout.vbar_width = 40.0;
    layout.v_labels = { { 2.0, 0.0f, "123456789012" } };
    frame_context_t context = m_frames->context(0, 3000);
    context.layout = &layout;
    context.v_max = 4.0f;
    context.font_px = 16.0;
    context.dark_mode = true;
    QImage image;
    for (int frame = 0; frame < 2; ++frame)
        m_frames->run_frame(
            context, [&](const frame_context_t& f) { m_text->prepare(f, false, false); },
            [&](const frame_context_t& f) { m_text->record(f); }, frame == 1 ? &image : nullptr);
    ASSERT_EQ(image.size(), QSize(200, 100));
    EXPECT_GT(ink(image, QRect(QPoint(143, 18), QPoint(179, 40))), 20);
    // Past the bar's right edge at 180 the text is cut.
    EXPECT_EQ(ink(image, QRect(QPoint(180, 0), QPoint(199, 99))), 0);
}

} // namespace
} // namespace kzr::plot
