/*
 * Builds monospace fonts, measures their "M" advance and line extents, and turns these into cell
 * sizes that are multiples of one device pixel, and into rows and columns for an item size. A
 * family and pixel size pass through effective_font_size_for_font, then kzr_terminal_font, and the
 * provider measures the result with the same ratio and DPI. The provider swaps bad ratios, DPIs
 * and policies for defaults, while bad metrics flow on to grid_size_for_geometry, which reports
 * them as a status. The default family is shared state, settled once on first use.
 */
#include "kzr_terminal/terminal_fonts.h"

#include "kzr_fonts/shipped_fonts.h"
#include "kzr_terminal/internal/terminal_cell_metrics.h"

#include <QFontMetricsF>
#include <QImage>

#include <algorithm>
#include <cmath>
#include <iterator>
#include <limits>
#include <utility>

namespace kzr_terminal {

namespace internal {

namespace {

struct Default_font_state {
    QString family;
    bool loaded = false;
};

// The function-local static registers the shipped font on the first call and keeps that outcome
// for the life of the process, so a failed registration is not retried and "monospace" stays the
// default.
const Default_font_state& default_font_state()
{
    static const Default_font_state state = [] {
        const kzr_fonts::Registered_font registered =
            kzr_fonts::register_shipped_font(kzr_fonts::Shipped_font::UBUNTU_SANS_MONO_DERIVATIVE);
        if (registered.error.isEmpty())
            return Default_font_state { registered.family, true };
        return Default_font_state { QStringLiteral("monospace"), false };
    }();
    return state;
}

bool positive_finite(double value)
{
    return std::isfinite(value) && value > 0;
}

double normalized_ratio(double ratio)
{
    return positive_finite(ratio) ? ratio : 1.0;
}

// The switch in cell_metrics has no default case; mapping values of 3 and above to ceil_advance
// keeps such a policy from leaving the width unrounded.
Font_advance_policy normalized_policy(Font_advance_policy policy)
{
    return static_cast<std::uint32_t>(policy) >= 3 ? Font_advance_policy::ceil_advance : policy;
}

// Rounds up to a multiple of 1 / ratio: 12.2 at ratio 2 becomes 25 / 2 = 12.5. Zero, negative and
// non-finite values pass unchanged. The ratio is the divisor and must already be normalized.
double snapped_up(double value, double ratio)
{
    return positive_finite(value) ? std::ceil(value * ratio) / ratio : value;
}

// The "M" advance in device pixels at a pixel size, or NaN when it is not a positive number.
double device_advance(const QString& family, double size, double ratio, double dpi)
{
    const QFontMetricsF metrics(kzr_terminal_font(family, size, dpi));
    const double advance = metrics.horizontalAdvance(QLatin1Char('M')) * normalized_ratio(ratio);
    return positive_finite(advance) ? advance : std::numeric_limits<double>::quiet_NaN();
}

} // namespace

QString kzr_terminal_default_monospace_font_family()
{
    return default_font_state().family;
}

bool kzr_terminal_default_monospace_font_loaded()
{
    return default_font_state().loaded;
}

double normalized_logical_dpi(double dpi)
{
    return positive_finite(dpi) ? std::max(dpi, 1.0) : 96.0;
}

QFont kzr_terminal_font(QString family, double pixel_size, double logical_dpi)
{
    family = family.trimmed();
    if (family.isEmpty())
        family = kzr_terminal_default_monospace_font_family();
    QFont font(family);
    font.setStyleHint(QFont::Monospace, QFont::PreferDefault);
    font.setFixedPitch(true);
    if (positive_finite(pixel_size)) {
        // Pixels become points as px * 72 / dpi, so 16 px at 96 DPI is 12 pt. Anything below 1 pt
        // is raised to it. A size that is not positive and finite skips this and keeps QFont's own
        // default size.
        font.setPointSizeF(std::max(
            std::min(pixel_size, 1024.0) * 72.0 / normalized_logical_dpi(logical_dpi), 1.0));
    }
    return kzr_terminal_font_for_logical_dpi(font, logical_dpi);
}

// QFont can take its resolution from a paint device, so a one-pixel image carrying the wanted DPI
// makes the point size resolve against that DPI instead of the real screen's.
QFont kzr_terminal_font_for_logical_dpi(QFont font, double logical_dpi)
{
    QImage device(1, 1, QImage::Format_ARGB32);
    const double dpi = positive_finite(logical_dpi) ? std::max(logical_dpi, 1.0) : 96.0;
    const int dots_per_metre = static_cast<int>(std::lround(dpi / 0.0254));
    device.setDotsPerMeterX(dots_per_metre);
    device.setDotsPerMeterY(dots_per_metre);
    return QFont(font, &device);
}

Qt_grid_metrics_provider::Qt_grid_metrics_provider() = default;

Qt_grid_metrics_provider::Qt_grid_metrics_provider(
    QFont font, double device_pixel_ratio, Font_advance_policy policy, double logical_dpi)
    : m_font(std::move(font))
    , m_device_pixel_ratio(normalized_ratio(device_pixel_ratio))
    , m_logical_dpi(normalized_logical_dpi(logical_dpi))
    , m_font_advance_policy(normalized_policy(policy))
{
}

void Qt_grid_metrics_provider::set_font(const QFont& font)
{
    m_font = font;
}

void Qt_grid_metrics_provider::set_device_pixel_ratio(double ratio)
{
    m_device_pixel_ratio = normalized_ratio(ratio);
}

void Qt_grid_metrics_provider::set_logical_dpi(double dpi)
{
    m_logical_dpi = normalized_logical_dpi(dpi);
}

void Qt_grid_metrics_provider::set_font_advance_policy(Font_advance_policy policy)
{
    m_font_advance_policy = normalized_policy(policy);
}

terminal_cell_metrics_t Qt_grid_metrics_provider::cell_metrics() const
{
    // The DPI is applied at measuring time, not in set_font, so the setters can run in any order
    // before this call.
    const QFontMetricsF metrics(kzr_terminal_font_for_logical_dpi(m_font, m_logical_dpi));
    const double r = normalized_ratio(m_device_pixel_ratio);
    terminal_cell_metrics_t cell;
    const double advance = metrics.horizontalAdvance(QLatin1Char('M'));
    cell.cell_width = advance;
    if (positive_finite(advance)) {
        switch (normalized_policy(m_font_advance_policy)) {
        case Font_advance_policy::fit_font_size:
        case Font_advance_policy::ceil_advance:
            // An advance of 8.4 at ratio 1.5 is 12.6 device pixels, rounded up to 13, so the width
            // is about 8.667. fit_font_size shares this branch because the enlarging of the font
            // happens earlier, in effective_font_size_for_font.
            cell.cell_width = std::ceil(advance * r) / r;
            break;
        case Font_advance_policy::round_advance:
            // Without the lower bound, an advance of 0.3 at ratio 1 would round to a zero width.
            cell.cell_width = std::max(std::round(advance * r), 1.0) / r;
            break;
        }
    }
    cell.ascent = snapped_up(metrics.ascent(), r);
    cell.descent = snapped_up(metrics.descent(), r);
    const double line_spacing = snapped_up(metrics.lineSpacing(), r);
    // Ascent and descent are rounded up separately and can outgrow the line spacing: at ratio 1,
    // 12.2 and 3.3 become 13 + 4 = 17, while a spacing of 15.5 becomes 16.
    cell.cell_height = std::max(line_spacing, cell.ascent + cell.descent);
    return cell;
}

terminal_grid_size_result_t Qt_grid_metrics_provider::grid_size_for_item_geometry(QSizeF size) const
{
    return grid_size_for_geometry(size, cell_metrics());
}

terminal_grid_size_result_t grid_size_for_geometry(QSizeF size, terminal_cell_metrics_t metrics)
{
    if (!positive_finite(metrics.cell_width) || !positive_finite(metrics.cell_height)
        || !std::isfinite(metrics.ascent) || !std::isfinite(metrics.descent))
        return { Terminal_grid_size_status::invalid_cell_metrics, {} };
    if (!positive_finite(size.width()) || !positive_finite(size.height()))
        return { Terminal_grid_size_status::invalid_geometry, {} };
    const double rows = size.height() / metrics.cell_height;
    const double columns = size.width() / metrics.cell_width;
    // Both quotients must fit in 32 bits before the casts below, since converting an out-of-range
    // double to an integer is undefined.
    if (!std::isfinite(rows) || !std::isfinite(columns) || rows > 2147483647.0
        || columns > 2147483647.0)
        return { Terminal_grid_size_status::invalid_geometry, {} };
    // Partial cells are cut off: 805 x 610 with 8 x 17 cells gives 35 rows and 100 columns. An
    // item smaller than one cell still gets a 1 x 1 grid.
    return { Terminal_grid_size_status::ok,
        { std::max(1, static_cast<std::int32_t>(rows)),
            std::max(1, static_cast<std::int32_t>(columns)) } };
}

Terminal_surface_invalidation invalidation_for_surface_property(Terminal_surface_property property)
{
    using Level = Terminal_surface_invalidation;
    // Indexed by the numeric value of the property, so the entries must stay in the enumerators'
    // order. A value past the end yields none.
    constexpr Level levels[] { Level::repaint, Level::repaint, Level::layout, Level::layout,
        Level::layout, Level::render_state, Level::glyphs, Level::glyphs, Level::glyphs,
        Level::layout };
    const auto index = static_cast<std::uint32_t>(property);
    return index < std::size(levels) ? levels[index] : Level::none;
}

} // namespace internal

QString default_monospace_font_family()
{
    return internal::kzr_terminal_default_monospace_font_family();
}

double effective_font_size_for_font(const QString& family, double size, double device_pixel_ratio,
    Font_advance_policy policy, double logical_dpi)
{
    if (!internal::positive_finite(size))
        return size;
    size = std::clamp(size, 1.0, 1024.0);
    if (policy == Font_advance_policy::ceil_advance || policy == Font_advance_policy::round_advance)
        return size;
    const double advance = internal::device_advance(family, size, device_pixel_ratio, logical_dpi);
    if (!internal::positive_finite(advance))
        return size;
    // The target is the next whole device pixel: an advance of 8.4 aims for 9, while one of
    // exactly 8 keeps its size.
    const double whole = std::max(std::ceil(advance), 1.0);
    if (advance >= whole)
        return size;
    if (internal::device_advance(family, 1024, device_pixel_ratio, logical_dpi) < whole)
        return 1024;
    double low = size;
    double high = 1024;
    // Bisection relies on the advance growing with the size. A NaN probe compares false and so
    // counts as too narrow. After 48 halvings the interval is below 1e-11, and high is returned
    // because it moves only to sizes that reach the target.
    for (int step = 0; step < 48; ++step) {
        const double middle = (low + high) / 2;
        if (internal::device_advance(family, middle, device_pixel_ratio, logical_dpi) >= whole)
            high = middle;
        else
            low = middle;
    }
    return high;
}

Cell_metrics cell_metrics_for_font(const QString& family, double size, double device_pixel_ratio,
    Font_advance_policy policy, double logical_dpi)
{
    const double adjusted =
        effective_font_size_for_font(family, size, device_pixel_ratio, policy, logical_dpi);
    const internal::Qt_grid_metrics_provider provider(
        internal::kzr_terminal_font(family, adjusted, logical_dpi), device_pixel_ratio, policy,
        logical_dpi);
    const internal::terminal_cell_metrics_t cell = provider.cell_metrics();
    return { cell.cell_width, cell.cell_height };
}

bool cell_metrics_valid(const Cell_metrics& metrics)
{
    return internal::positive_finite(metrics.cell_width)
        && internal::positive_finite(metrics.cell_height);
}

} // namespace kzr_terminal
