#include "kzr/plot/series_renderer.h"
#include "series_renderer_test_support.h"

#include <QImage>

#include <gtest/gtest.h>
#include <string>
#include <vector>

// What the series shaders put on screen, read back from an offscreen OpenGL target (Mesa's
// llvmpipe under the virtual display), or a Vulkan one (lavapipe) with KZR_PLOT_TEST_RHI=vulkan:
// the two differ in which way framebuffer rows and clip space run. The target is 100 x 100 pixels
// showing 0..100 ns and values 0..1 unless a case says otherwise, so sample (t, v) lands at pixel
// (t, 100 (1 - v)).

namespace kzr::plot {
namespace {

using test::Sample;
using test::series_of;

// The GUI test main picks the offscreen platform unless one is set, and only the display's makes
// Vulkan instances.
bool const platform_chosen = [] {
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM") && !qEnvironmentVariableIsEmpty("DISPLAY"))
        qputenv("QT_QPA_PLATFORM", "xcb");
    return true;
}();

struct Probe {
    int x;
    int y;
    // Least and greatest brightness (the largest of red, green and blue).
    int at_least;
    int at_most;
};

int brightness(QImage const& image, int x, int y)
{
    QRgb const pixel = image.pixel(x, y);
    return std::max({ qRed(pixel), qGreen(pixel), qBlue(pixel) });
}

class Series_pixels : public ::testing::Test {
protected:
    void SetUp() override
    {
        bool const vulkan = qgetenv("KZR_PLOT_TEST_RHI") == "vulkan";
        m_frames =
            test::Rhi_frames::create(vulkan ? QRhi::Vulkan : QRhi::OpenGLES2, QSize(100, 100));
        if (!m_frames)
            GTEST_SKIP() << "no " << (vulkan ? "Vulkan" : "OpenGL") << " QRhi on this host";
        m_renderer = std::make_unique<Series_renderer>();
        m_config.area_fill_alpha = 1.0;
    }
    void TearDown() override
    {
        m_renderer.reset();
        m_frames.reset();
    }

    QImage draw(detail::series_map_t const& series, frame_context_t context)
    {
        context.config_ptr = &m_config;
        QImage image;
        // Two frames: the second draws from buffers and pipelines the first made.
        m_frames->run(*m_renderer, context, series);
        m_frames->run(*m_renderer, context, series, &image);
        return image;
    }

    static void expect(
        QImage const& image, std::vector<Probe> const& probes, std::string const& name)
    {
        ASSERT_EQ(image.size(), QSize(100, 100)) << name;
        for (Probe const& probe : probes) {
            int const value = brightness(image, probe.x, probe.y);
            EXPECT_GE(value, probe.at_least) << name << " at " << probe.x << "," << probe.y;
            EXPECT_LE(value, probe.at_most) << name << " at " << probe.x << "," << probe.y;
        }
    }

    std::unique_ptr<test::Rhi_frames> m_frames;
    std::unique_ptr<Series_renderer> m_renderer;
    Plot_config m_config;
};

glm::vec4 const white { 1.0f, 1.0f, 1.0f, 1.0f };

TEST_F(Series_pixels, lines_are_round_capped_bands_clipped_to_the_view)
{
    struct Case {
        char const* name;
        std::vector<Sample> samples;
        double line_width;
        double plot_width;
        std::vector<Probe> probes;
    };
    Case const cases[] = {
        { "three pixels wide at half height", { { 0, 0.5f }, { 100, 0.5f } }, 3.0, 100.0,
            { { 50, 49, 250, 255 }, { 50, 50, 250, 255 }, { 50, 46, 0, 0 }, { 50, 53, 0, 0 },
                { 10, 50, 250, 255 }, { 90, 49, 250, 255 } } },
        { "a step up joins flat runs", { { 0, 0.2f }, { 50, 0.8f }, { 100, 0.8f } }, 3.0, 100.0,
            { { 25, 50, 150, 255 }, { 75, 20, 250, 255 }, { 25, 20, 0, 0 }, { 75, 80, 0, 0 } } },
        { "wholly above the view", { { 0, 5.0f }, { 100, 5.0f } }, 3.0, 100.0,
            { { 50, 0, 0, 0 }, { 50, 2, 0, 0 }, { 50, 50, 0, 0 } } },
        // The plot area ends at x = 60 and the line runs on past it: clipped a little beyond
        // the view, and the scissor cuts it at the edge.
        { "cut at the plot area's edge", { { 0, 0.5f }, { 200, 0.5f } }, 3.0, 60.0,
            { { 30, 50, 250, 255 }, { 59, 50, 250, 255 }, { 60, 50, 0, 0 }, { 62, 50, 0, 0 },
                { 90, 50, 0, 0 } } },
    };
    for (Case const& c : cases) {
        m_renderer = std::make_unique<Series_renderer>();
        m_config.line_width_px = c.line_width;
        m_frames->set_plot_area(c.plot_width, 100.0);
        auto builder = series_of(c.samples, Display_style::LINE);
        builder.color(white);
        QImage const image = draw({ { 1, builder.build() } }, m_frames->context(0, 100));
        expect(image, c.probes, c.name);
    }
}

TEST_F(Series_pixels, dots_are_round_and_at_least_two_pixels_wide)
{
    struct Case {
        char const* name;
        double diameter;
        std::vector<Probe> probes;
    };
    Case const cases[] = {
        { "diameter 1", 1.0,
            { { 49, 49, 1, 255 }, { 50, 50, 1, 255 }, { 49, 50, 1, 255 }, { 48, 50, 0, 0 },
                { 51, 50, 0, 0 }, { 50, 48, 0, 0 }, { 50, 51, 0, 0 } } },
        { "diameter 10", 10.0,
            { { 50, 50, 250, 255 }, { 53, 50, 200, 255 }, { 50, 56, 0, 0 },
                // The corner of the quad is outside the circle.
                { 45, 45, 0, 0 } } },
    };
    for (Case const& c : cases) {
        m_config.dot_diameter_px = c.diameter;
        auto builder = series_of({ { 50, 0.5f } }, Display_style::DOTS);
        builder.color(white);
        QImage const image = draw({ { 1, builder.build() } }, m_frames->context(0, 100));
        expect(image, c.probes, c.name);
    }
}

TEST_F(Series_pixels, areas_fill_to_the_axis_and_turn_blue_below_it)
{
    glm::vec4 const red { 1.0f, 0.0f, 0.0f, 1.0f };
    frame_context_t context = m_frames->context(0, 100);
    context.v_min = -2.0f;
    context.v_max = 2.0f;

    // (0, 2) to (100, -2): two triangles meeting on the axis in the middle.
    auto crossing = series_of({ { 0, 2.0f }, { 100, -2.0f } }, Display_style::AREA);
    crossing.color(red);
    QImage const image = draw({ { 1, crossing.build() } }, context);
    auto const red_of = [&](int x, int y) { return qRed(image.pixel(x, y)); };
    auto const blue_of = [&](int x, int y) { return qBlue(image.pixel(x, y)); };
    EXPECT_GT(red_of(20, 45), 100);
    EXPECT_EQ(blue_of(20, 45), 0);
    EXPECT_GT(blue_of(80, 55), 100);
    EXPECT_EQ(red_of(80, 55), 0);
    expect(image, { { 20, 55, 0, 0 }, { 80, 45, 0, 0 }, { 10, 5, 0, 0 }, { 90, 95, 0, 0 } },
        "crossing");
    // Stronger towards the data than at the axis.
    EXPECT_GT(red_of(10, 30), red_of(10, 48));

    // Steps hold the first value up to the next sample.
    m_renderer = std::make_unique<Series_renderer>();
    context.v_min = 0.0f;
    context.v_max = 1.0f;
    auto steps = series_of({ { 0, 0.8f }, { 50, 0.2f }, { 100, 0.2f } }, Display_style::AREA);
    steps.color(white).hold_previous(1);
    expect(draw({ { 1, steps.build() } }, context),
        { { 45, 30, 100, 255 }, { 5, 30, 100, 255 }, { 55, 30, 0, 0 }, { 75, 90, 100, 255 },
            { 45, 10, 0, 0 } },
        "steps");
}

TEST_F(Series_pixels, stacked_areas_fill_between_members_and_the_outline_tops_them)
{
    frame_context_t context = m_frames->context(0, 100);
    context.v_max = 4.0f;
    context.dark_mode = true;
    auto const member = [](float value, glm::vec4 color) {
        auto builder = series_of({ { 0, value }, { 100, value } }, Display_style::AREA);
        builder.stack_group(1).color(color);
        return builder.build();
    };
    // Bottom red up to 1, green from 1 to 3; the outline at 3 in the palette's text colour.
    QImage const image =
        draw({ { 1, member(1.0f, { 1, 0, 0, 1 }) }, { 2, member(2.0f, { 0, 1, 0, 1 }) } }, context);
    QRgb const bottom = image.pixel(50, 90);
    QRgb const upper = image.pixel(50, 50);
    EXPECT_GT(qRed(bottom), 100);
    EXPECT_EQ(qGreen(bottom), 0);
    EXPECT_GT(qGreen(upper), 100);
    EXPECT_EQ(qRed(upper), 0);
    expect(image, { { 50, 10, 0, 0 } }, "above the stack");
    QRgb const outline = image.pixel(50, 25);
    glm::vec4 const text = m_config.dark_palette.text;
    EXPECT_NEAR(qRed(outline), int(text.r * 255), 3);
    EXPECT_NEAR(qBlue(outline), int(text.b * 255), 3);
}

TEST_F(Series_pixels, the_preview_strip_draws_the_available_range_faded)
{
    frame_context_t context = m_frames->context(50, 100);
    context.t_available_min = 0;
    context.t_available_max = 100;
    context.preview_height_px = 20.0;
    m_frames->set_plot_area(100.0, 80.0);
    m_config.preview_visibility = 0.5;
    m_config.line_width_px = 3.0;
    // A rising line over the available range; the main view shows its second half.
    auto builder = series_of({ { 0, 0.0f }, { 100, 1.0f } }, Display_style::LINE);
    builder.color(white);
    QImage const image = draw({ { 1, builder.build() } }, context);
    // Main view: 80 pixels high, t 50..100, so (75, 0.75) lands at (50, 20).
    expect(image, { { 50, 20, 200, 255 }, { 50, 60, 0, 0 } }, "main");
    // Strip rows 80..100, t 0..100 across the width, at half alpha: (50, 0.5) at (50, 90).
    expect(image, { { 50, 90, 100, 160 }, { 50, 82, 0, 0 }, { 10, 90, 0, 0 } }, "preview");
}

TEST_F(Series_pixels, areas_in_the_preview_strip_fill_from_its_own_rows)
{
    frame_context_t context = m_frames->context(0, 100);
    context.preview_height_px = 20.0;
    m_frames->set_plot_area(100.0, 80.0);
    auto builder = series_of({ { 0, 0.5f }, { 100, 0.5f } }, Display_style::AREA);
    builder.color(white);
    // Main rows 40..80 below the value, strip rows 90..100.
    expect(draw({ { 1, builder.build() } }, context),
        { { 50, 60, 100, 255 }, { 50, 30, 0, 0 }, { 50, 85, 0, 0 }, { 50, 95, 100, 255 } },
        "area in both views");
}

TEST_F(Series_pixels, snapped_lines_sit_on_pixel_centres)
{
    // Value 0.497 maps to y = 50.3; snapped, the line runs along the centre of row 50, so the
    // rows either side of it get the same coverage.
    m_config.line_width_px = 3.0;
    auto builder = series_of({ { 0, 0.497f }, { 100, 0.497f } }, Display_style::LINE);
    builder.color(white);
    for (bool const snap : { false, true }) {
        m_renderer = std::make_unique<Series_renderer>();
        m_config.snap_to_pixels = snap;
        QImage const image = draw({ { 1, builder.build() } }, m_frames->context(0, 100));
        int const above = brightness(image, 50, 49);
        int const below = brightness(image, 50, 51);
        EXPECT_GT(above, 100) << snap;
        EXPECT_GT(below, 100) << snap;
        if (snap)
            EXPECT_NEAR(above, below, 2);
        else
            EXPECT_GT(above, below + 20);
    }
}

} // namespace
} // namespace kzr::plot
