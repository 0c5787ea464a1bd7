// The terminal font with the shipped face: its family, DPI handling, advance policies, cell
// metrics, grid sizes and invalidation levels.
#include "kzr_terminal/internal/terminal_cell_metrics.h"
#include "kzr_terminal/terminal_fonts.h"

#include <QFontInfo>
#include <QFontMetricsF>

#include <cmath>
#include <gtest/gtest.h>
#include <limits>
#include <optional>

namespace {

using namespace kzr_terminal;
using namespace kzr_terminal::internal;

// Checks how a family name, pixel size, DPI, device pixel ratio and advance policy become a font,
// then cell metrics, and then a count of rows and columns. The metric cases recompute their
// expected values from QFontMetricsF, so they follow the face instead of fixing its numbers. The
// DPI, grid and invalidation cases are tables of inputs and results. The tests share these
// constants and the helper below but no mutable state of their own.
constexpr double k_nan = std::numeric_limits<double>::quiet_NaN();
constexpr double k_infinity = std::numeric_limits<double>::infinity();
const QString k_face = QStringLiteral("Ubuntu Sans Mono derivative kzr");

// Gives the unrounded advance of "M" in device pixels: measured in logical pixels with the default
// family, then multiplied by the ratio. The fraction is kept because it is what the advance
// policies treat differently.
double device_advance(double pixel_size, double ratio)
{
    return QFontMetricsF(kzr_terminal_font(QString(), pixel_size, 96))
               .horizontalAdvance(QLatin1Char('M'))
        * ratio;
}

TEST(Terminal_font_family, the_shipped_face_is_the_default)
{
    EXPECT_EQ(kzr_terminal_default_monospace_font_family(), k_face);
    EXPECT_TRUE(kzr_terminal_default_monospace_font_loaded());
    EXPECT_EQ(default_monospace_font_family(), k_face);
    // A blank family selects it, and it is what the font database resolves.
    const QFont font = kzr_terminal_font(QStringLiteral("   "), 16, 96);
    EXPECT_EQ(font.family(), k_face);
    // QFont::family() merely repeats the requested name, while QFontInfo reports the font that was
    // really matched. This check therefore fails if the face is not registered, even though the
    // one above would still pass.
    EXPECT_EQ(QFontInfo(font).family(), k_face);
    EXPECT_TRUE(font.fixedPitch());
    EXPECT_EQ(font.styleHint(), QFont::Monospace);
    // Blanks around a name are trimmed before it is used. The check compares the requested name,
    // so it does not need DejaVu to be installed.
    EXPECT_EQ(kzr_terminal_font(QStringLiteral(" DejaVu Sans Mono "), 16, 96).family(),
        QStringLiteral("DejaVu Sans Mono"));
}

TEST(Terminal_font_dpi, normalisation_and_point_sizes)
{
    // Zero, negative and non-finite values become 96, but a positive value below 1 is raised to 1
    // instead, so 0.5 gives 1 and not 96.
    const struct {
        double dpi;
        double normalized;
    } dpis[] { { 0, 96 }, { -3, 96 }, { k_nan, 96 }, { k_infinity, 96 }, { 0.5, 1 }, { 120, 120 } };
    for (const auto& c : dpis)
        EXPECT_EQ(normalized_logical_dpi(c.dpi), c.normalized) << c.dpi;

    // Points are pixels * 72 / DPI, so 16 pixels at 192 DPI are 6 points. The pixel size is capped
    // at 1024 first: 5000 gives 1024 * 72 / 96 = 768. The last row shows a floor on the point size
    // itself, because even one whole pixel would be just 0.75 points.
    const struct {
        double pixel_size;
        double dpi;
        double point_size;
    } sizes[] {
        { 16, 96, 12 },
        { 16, 192, 6 },
        { 16, 0, 12 },
        { 5000, 96, 768 },
        { 0.5, 96, 1 },
    };
    for (const auto& c : sizes)
        EXPECT_DOUBLE_EQ(
            kzr_terminal_font(QString(), c.pixel_size, c.dpi).pointSizeF(), c.point_size)
            << c.pixel_size << " at " << c.dpi;
    // A size that is not a positive number keeps the family's default point size.
    EXPECT_EQ(kzr_terminal_font(QString(), k_nan, 96).pointSizeF(), QFont(k_face).pointSizeF());
}

TEST(Terminal_font_dpi, metrics_follow_the_given_dpi_not_the_screen)
{
    // The same pixel size measures the same whatever the DPI it is expressed for.
    const Cell_metrics at_96 =
        cell_metrics_for_font(QString(), 16, 1, Font_advance_policy::ceil_advance, 96);
    // At 144 DPI the 16 pixels are expressed as 8 points instead of 12. Measuring has to resolve
    // those points with the same 144, or the cell would come out at a different size.
    const Cell_metrics at_144 =
        cell_metrics_for_font(QString(), 16, 1, Font_advance_policy::ceil_advance, 144);
    EXPECT_EQ(at_96.cell_width, at_144.cell_width);
    EXPECT_EQ(at_96.cell_height, at_144.cell_height);

    // The same point size resolved for twice the DPI is twice as large.
    QFont twelve_points(k_face);
    twelve_points.setPointSizeF(12);
    const double advance_96 = QFontMetricsF(kzr_terminal_font_for_logical_dpi(twelve_points, 96))
                                  .horizontalAdvance(QLatin1Char('M'));
    const double advance_192 = QFontMetricsF(kzr_terminal_font_for_logical_dpi(twelve_points, 192))
                                   .horizontalAdvance(QLatin1Char('M'));
    // 12 points are 16 pixels at 96 DPI and 32 at 192. The tolerance of 5 percent is there because
    // hinting and rounding can keep a font's advance from scaling exactly.
    EXPECT_NEAR(advance_192, 2 * advance_96, 0.05 * advance_96);
    // NaN is normalised to 96, so this is the same font as for advance_96 and the advances can be
    // compared exactly.
    EXPECT_EQ(QFontMetricsF(kzr_terminal_font_for_logical_dpi(twelve_points, k_nan))
                  .horizontalAdvance(QLatin1Char('M')),
        advance_96);
}

TEST(Terminal_font_policies, widths_from_the_measured_advance)
{
    // A size and ratio where the "M" advance falls between two device pixels.
    const double ratio = 1.5;
    std::optional<double> size;
    // Tries sizes in quarter pixel steps and stops at the first whose advance lies more than 0.1
    // device pixels from both neighbours. Without that margin a tiny floating point error could
    // decide which way a policy rounds.
    for (double candidate = 11; candidate < 40 && !size; candidate += 0.25) {
        const double d = device_advance(candidate, ratio);
        if (d - std::floor(d) > 0.1 && std::ceil(d) - d > 0.1)
            size = candidate;
    }
    ASSERT_TRUE(size) << "no size with a fractional advance";
    const double d = device_advance(*size, ratio);
    // The next whole device pixel above the advance. Rounding up widens the cell to it, while
    // fitting grows the font until the advance reaches it.
    const double e = std::ceil(d);

    // Rounding up and rounding to nearest leave the font size untouched and adjust the cell width
    // alone, hence the exact comparisons.
    EXPECT_EQ(effective_font_size_for_font(
                  QString(), *size, ratio, Font_advance_policy::ceil_advance, 96),
        *size);
    EXPECT_EQ(effective_font_size_for_font(
                  QString(), *size, ratio, Font_advance_policy::round_advance, 96),
        *size);
    // The width is returned in logical pixels. An advance of 10.4 device pixels at ratio 1.5 would
    // be rounded up to 11 and give 11 / 1.5, about 7.33.
    EXPECT_EQ(cell_metrics_for_font(QString(), *size, ratio, Font_advance_policy::ceil_advance, 96)
                  .cell_width,
        e / ratio);
    // Rounding to nearest may make the cell narrower than the advance: 10.4 would become 10 device
    // pixels. The lower bound of 1 keeps a very small font from getting a cell of width 0.
    EXPECT_EQ(cell_metrics_for_font(QString(), *size, ratio, Font_advance_policy::round_advance, 96)
                  .cell_width,
        std::max(std::round(d), 1.0) / ratio);

    // Policy 0 grows the size to the smallest one whose advance reaches the next device pixel.
    const double fitted = effective_font_size_for_font(
        QString(), *size, ratio, Font_advance_policy::fit_font_size, 96);
    // Strictly larger, because the chosen size falls short of the next device pixel by more than
    // 0.1.
    EXPECT_GT(fitted, *size);
    EXPECT_GE(device_advance(fitted, ratio), e);
    // Shows that the fitted size is the smallest that works: a billionth less already misses the
    // target. A search that stops at a coarser precision would fail here.
    EXPECT_LT(device_advance(fitted * (1 - 1e-9), ratio), e);
    const Cell_metrics fit =
        cell_metrics_for_font(QString(), *size, ratio, Font_advance_policy::fit_font_size, 96);
    // Computed from the advance at the fitted size and not from e, so the check still holds if the
    // advance steps slightly past the target.
    EXPECT_EQ(fit.cell_width, std::ceil(device_advance(fitted, ratio)) / ratio);
    EXPECT_TRUE(cell_metrics_valid(fit));
}

TEST(Terminal_font_policies, sizes_outside_the_range)
{
    // Positive sizes are held between 1 and 1024. Zero and negative sizes are handed back
    // unchanged and are not raised to 1.
    const struct {
        double size;
        double effective;
    } cases[] { { 0.25, 1 }, { 4000, 1024 }, { -2, -2 }, { 0, 0 } };
    for (const auto& c : cases) {
        EXPECT_EQ(effective_font_size_for_font(
                      QString(), c.size, 1, Font_advance_policy::ceil_advance, 96),
            c.effective)
            << c.size;
    }
    // NaN does not compare equal to itself, so it cannot be a row of the table. It has to come
    // back as NaN even under the policy that searches for a size.
    EXPECT_TRUE(std::isnan(
        effective_font_size_for_font(QString(), k_nan, 1, Font_advance_policy::fit_font_size, 96)));
}

TEST(Terminal_font_metrics, provider_snaps_to_device_pixels)
{
    const QFont font = kzr_terminal_font(QString(), 15, 96);
    const QFontMetricsF metrics(font);
    // Fractional ratios matter here because a whole logical pixel is then not a whole device
    // pixel. A measure of 9.1 at ratio 2.75 is 25.025 device pixels, which becomes 26 / 2.75,
    // about 9.45.
    for (const double ratio : { 1.0, 1.5, 2.75 }) {
        const Qt_grid_metrics_provider provider(font, ratio, Font_advance_policy::ceil_advance, 96);
        const terminal_cell_metrics_t cell = provider.cell_metrics();
        EXPECT_EQ(cell.cell_width,
            std::ceil(metrics.horizontalAdvance(QLatin1Char('M')) * ratio) / ratio);
        EXPECT_EQ(cell.ascent, std::ceil(metrics.ascent() * ratio) / ratio);
        EXPECT_EQ(cell.descent, std::ceil(metrics.descent() * ratio) / ratio);
        // Ascent and descent are rounded up separately, so together they can exceed the rounded
        // line spacing. At ratio 1, an ascent of 13.2, a descent of 3.3 and a spacing of 16.5 give
        // 14 + 4 = 18 against 17, and the cell takes the 18.
        EXPECT_EQ(cell.cell_height,
            std::max(std::ceil(metrics.lineSpacing() * ratio) / ratio, cell.ascent + cell.descent));
        // Every size is a whole number of device pixels.
        EXPECT_NEAR(cell.cell_width * ratio, std::round(cell.cell_width * ratio), 1e-9);
        // Dividing by the ratio and multiplying again can lose the last bits, so whole numbers are
        // compared with a tolerance.
        EXPECT_NEAR(cell.cell_height * ratio, std::round(cell.cell_height * ratio), 1e-9);
    }
}

TEST(Terminal_font_metrics, provider_settings_are_normalised)
{
    // A provider built without arguments starts with the same values that unusable settings fall
    // back to.
    Qt_grid_metrics_provider provider;
    EXPECT_EQ(provider.device_pixel_ratio(), 1.0);
    EXPECT_EQ(provider.logical_dpi(), 96.0);
    EXPECT_EQ(provider.font_advance_policy(), Font_advance_policy::ceil_advance);
    provider.set_device_pixel_ratio(-1);
    EXPECT_EQ(provider.device_pixel_ratio(), 1.0);
    provider.set_device_pixel_ratio(2.5);
    EXPECT_EQ(provider.device_pixel_ratio(), 2.5);
    // The ratio was 2.5 just before, so this shows that a bad value resets to 1 and does not keep
    // the previous setting.
    provider.set_device_pixel_ratio(k_infinity);
    EXPECT_EQ(provider.device_pixel_ratio(), 1.0);
    provider.set_logical_dpi(0.5);
    EXPECT_EQ(provider.logical_dpi(), 1.0);
    provider.set_logical_dpi(k_nan);
    EXPECT_EQ(provider.logical_dpi(), 96.0);
    // A scoped enum can hold a number that none of its enumerators has. Such a policy is replaced
    // by ceil_advance.
    provider.set_font_advance_policy(Font_advance_policy { 3 });
    EXPECT_EQ(provider.font_advance_policy(), Font_advance_policy::ceil_advance);
    provider.set_font_advance_policy(Font_advance_policy::round_advance);
    EXPECT_EQ(provider.font_advance_policy(), Font_advance_policy::round_advance);
    // The constructor applies the same normalisation as the setters: ratio 0, policy 7 and DPI -5
    // are all replaced.
    const Qt_grid_metrics_provider constructed(QFont(k_face), 0, Font_advance_policy { 7 }, -5);
    EXPECT_EQ(constructed.device_pixel_ratio(), 1.0);
    EXPECT_EQ(constructed.logical_dpi(), 96.0);
    EXPECT_EQ(constructed.font_advance_policy(), Font_advance_policy::ceil_advance);
}

TEST(Terminal_grid_size, geometry_cases)
{
    using Status = Terminal_grid_size_status;
    // For the first case 800 / 9 = 88.9 gives 88 columns and 600 / 18 = 33.3 gives 33 rows. A grid
    // size lists its rows first.
    const terminal_cell_metrics_t cell { 9, 18, 14, 4 };
    // An item smaller than a cell still gets a grid of one by one. A tiny cell width is positive
    // and finite, so it passes as a metric, but 800 / 1e-300 columns do not fit an integer and the
    // geometry is reported as invalid.
    const struct {
        const char* name;
        QSizeF size;
        terminal_cell_metrics_t metrics;
        Status status;
        terminal_grid_size_t grid;
    } cases[] {
        { "fits", { 800, 600 }, cell, Status::ok, { 33, 88 } },
        { "smaller_than_a_cell", { 5, 5 }, cell, Status::ok, { 1, 1 } },
        { "width_0", { 0, 600 }, cell, Status::invalid_geometry, {} },
        { "height_nan", { 800, k_nan }, cell, Status::invalid_geometry, {} },
        { "too_many_columns", { 1e300, 600 }, cell, Status::invalid_geometry, {} },
        { "cell_width_0", { 800, 600 }, { 0, 18, 14, 4 }, Status::invalid_cell_metrics, {} },
        { "cell_height_infinite", { 800, 600 }, { 9, k_infinity, 14, 4 },
            Status::invalid_cell_metrics, {} },
        { "ascent_nan", { 800, 600 }, { 9, 18, k_nan, 4 }, Status::invalid_cell_metrics, {} },
        { "tiny_cell", { 800, 600 }, { 1e-300, 18, 14, 4 }, Status::invalid_geometry, {} },
    };
    for (const auto& c : cases) {
        const terminal_grid_size_result_t result = grid_size_for_geometry(c.size, c.metrics);
        EXPECT_EQ(result.status, c.status) << c.name;
        // The grid is compared for successful results alone; what a failed result holds in its
        // size is left open.
        if (c.status == Status::ok) {
            EXPECT_EQ(result.size, c.grid) << c.name;
        }
    }
    const Qt_grid_metrics_provider provider(
        kzr_terminal_font(QString(), 16, 96), 1, Font_advance_policy::ceil_advance, 96);
    const terminal_cell_metrics_t measured = provider.cell_metrics();
    // The item is exactly 80 by 24 measured cells. The division must not land just below a whole
    // number and lose a column or a row.
    const terminal_grid_size_result_t grid = provider.grid_size_for_item_geometry(
        { measured.cell_width * 80, measured.cell_height * 24 });
    EXPECT_EQ(grid.status, Status::ok);
    // The extra parentheses keep the macro from taking the comma inside the braces as an argument
    // separator.
    EXPECT_EQ(grid.size, (terminal_grid_size_t { 24, 80 }));
}

TEST(Terminal_surface_invalidation, levels_by_property)
{
    // The index is the number of the property and the value its level: property 5 has level 3, 6
    // to 8 have level 4, and 10 has level 0. Renumbering either enum therefore means changing this
    // table as well.
    const int levels[] { 1, 1, 2, 2, 2, 3, 4, 4, 4, 2, 0 };
    for (int property = 0; property <= 10; ++property) {
        EXPECT_EQ(static_cast<int>(
                      invalidation_for_surface_property(Terminal_surface_property { property })),
            levels[property])
            << property;
    }
    EXPECT_EQ(invalidation_for_surface_property(Terminal_surface_property { -1 }),
        Terminal_surface_invalidation::none);
}

} // namespace
