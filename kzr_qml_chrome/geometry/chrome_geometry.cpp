/*
 * Converts window geometry between logical units and physical pixels, and splits the extra width
 * of a resize area into an inward and an outward part. The free functions do all the arithmetic,
 * and Chrome_geometry forwards to them so that the same results are available through a QObject.
 * No state is kept, and functions that take a device pixel ratio normalize it themselves, so
 * callers may pass a raw ratio and call in any order.
 */
#include "kzr_qml_chrome/geometry/chrome_geometry.h"

#include <algorithm>
#include <cmath>

namespace kzr_qml_chrome {
namespace {

// NaN, infinite and negative extents count as zero, which keeps them out of the subtraction in the
// resize functions.
double sanitized_extent(double extent)
{
    return std::isfinite(extent) && extent > 0.0 ? extent : 0.0;
}

bool on_physical_pixel(double value)
{
    // The tolerance absorbs rounding error from the multiplication by the ratio. NaN or infinity
    // makes the comparison false.
    return std::abs(value - std::round(value)) <= 1e-6;
}

double positive_or_zero(double value)
{
    return value > 0.0 ? value : 0.0;
}

} // namespace

double normalized_device_pixel_ratio(double device_pixel_ratio)
{
    // The result is used as a divisor, so zero must not get through; 1.0 leaves coordinates
    // unscaled.
    return std::isfinite(device_pixel_ratio) && device_pixel_ratio > 0.0 ? device_pixel_ratio : 1.0;
}

double snapped_logical_edge(double logical_edge, double device_pixel_ratio)
{
    double const ratio = normalized_device_pixel_ratio(device_pixel_ratio);
    // Halves round away from zero. At ratio 1.5, an edge at 10.3 becomes 15.45, rounds to 15 and
    // returns as 10.0.
    return std::round(logical_edge * ratio) / ratio;
}

QRectF snapped_logical_rect(QRectF const& logical_rect, double device_pixel_ratio)
{
    double const ratio = normalized_device_pixel_ratio(device_pixel_ratio);
    double const left = std::round(logical_rect.x() * ratio) / ratio;
    double const top = std::round(logical_rect.y() * ratio) / ratio;
    // The far edges are snapped, not the size, so rectangles that touch still touch afterwards. At
    // ratio 1, x 0.4 with width 10.2 ends at 10.6 and snaps to 0 through 11, giving width 11 where
    // rounding the width alone would give 10.
    double const right = std::round((logical_rect.x() + logical_rect.width()) * ratio) / ratio;
    double const bottom = std::round((logical_rect.y() + logical_rect.height()) * ratio) / ratio;
    // A rectangle with negative size collapses to zero size at its snapped origin.
    return { left, top, positive_or_zero(right - left), positive_or_zero(bottom - top) };
}

bool rect_has_snapped_physical_edges(QRectF const& logical_rect, double device_pixel_ratio)
{
    double const ratio = normalized_device_pixel_ratio(device_pixel_ratio);
    return on_physical_pixel(logical_rect.x() * ratio)
        && on_physical_pixel(logical_rect.y() * ratio)
        && on_physical_pixel((logical_rect.x() + logical_rect.width()) * ratio)
        && on_physical_pixel((logical_rect.y() + logical_rect.height()) * ratio);
}

bool physical_extent_matches_logical(
    double logical_extent, double physical_extent, double device_pixel_ratio)
{
    if (!std::isfinite(logical_extent) || !std::isfinite(physical_extent) || physical_extent <= 0.0)
        return false;
    double const ratio = normalized_device_pixel_ratio(device_pixel_ratio);
    // The allowed difference is one logical unit, inclusive. At ratio 1.5 and logical extent 100,
    // a physical 151 is about 100.67 and matches, while 152 is about 101.33 and does not.
    return std::abs(physical_extent / ratio - logical_extent) <= 1.0;
}

double physical_far_edge(double logical_edge, double physical_extent, double device_pixel_ratio)
{
    // A matching physical extent wins over rounding. At ratio 1.5, a logical edge of 100.3 with
    // 151 physical pixels gives about 100.67, whereas snapping would give 100.
    if (physical_extent_matches_logical(logical_edge, physical_extent, device_pixel_ratio))
        return std::max(physical_extent / normalized_device_pixel_ratio(device_pixel_ratio), 0.0);
    return snapped_logical_edge(logical_edge, device_pixel_ratio);
}

double resize_inward_extent(double frame_extent, double target_extent)
{
    // A frame at least as wide as the target leaves nothing to add. An invalid frame extent counts
    // as zero, so the whole target is then the remainder.
    double const remainder =
        std::max(sanitized_extent(target_extent) - sanitized_extent(frame_extent), 0.0);
    return remainder * 3.0 / 11.0;
}

double resize_outward_extent(double frame_extent, double target_extent)
{
    double const remainder =
        std::max(sanitized_extent(target_extent) - sanitized_extent(frame_extent), 0.0);
    // Written so that inward and outward add up bit for bit to what the callers expect.
    return remainder + (remainder * -3.0) / 11.0;
}

Chrome_geometry::Chrome_geometry(QObject* parent)
    : QObject(parent)
{
}

double Chrome_geometry::default_resize_target_extent() const
{
    return kzr_qml_chrome::default_resize_target_extent;
}

double Chrome_geometry::normalized_device_pixel_ratio(double device_pixel_ratio) const
{
    // The namespace qualifier is required here and in the other forwarders: the unqualified name
    // would find the member itself and recurse without end.
    return kzr_qml_chrome::normalized_device_pixel_ratio(device_pixel_ratio);
}

double Chrome_geometry::snapped_logical_edge(double logical_edge, double device_pixel_ratio) const
{
    return kzr_qml_chrome::snapped_logical_edge(logical_edge, device_pixel_ratio);
}

QRectF Chrome_geometry::snapped_logical_rect(QRectF logical_rect, double device_pixel_ratio) const
{
    return kzr_qml_chrome::snapped_logical_rect(logical_rect, device_pixel_ratio);
}

bool Chrome_geometry::rect_has_snapped_physical_edges(
    QRectF logical_rect, double device_pixel_ratio) const
{
    return kzr_qml_chrome::rect_has_snapped_physical_edges(logical_rect, device_pixel_ratio);
}

bool Chrome_geometry::physical_extent_matches_logical(
    double logical_extent, double physical_extent, double device_pixel_ratio) const
{
    return kzr_qml_chrome::physical_extent_matches_logical(
        logical_extent, physical_extent, device_pixel_ratio);
}

double Chrome_geometry::physical_far_edge(
    double logical_edge, double physical_extent, double device_pixel_ratio) const
{
    return kzr_qml_chrome::physical_far_edge(logical_edge, physical_extent, device_pixel_ratio);
}

double Chrome_geometry::resize_inward_extent(double frame_extent, double target_extent) const
{
    return kzr_qml_chrome::resize_inward_extent(frame_extent, target_extent);
}

double Chrome_geometry::resize_inward_extent(double frame_extent) const
{
    return kzr_qml_chrome::resize_inward_extent(
        frame_extent, kzr_qml_chrome::default_resize_target_extent);
}

double Chrome_geometry::resize_outward_extent(double frame_extent, double target_extent) const
{
    return kzr_qml_chrome::resize_outward_extent(frame_extent, target_extent);
}

double Chrome_geometry::resize_outward_extent(double frame_extent) const
{
    // Uses the same default target as the one-argument inward overload, so both describe parts of
    // one remainder for a given frame.
    return kzr_qml_chrome::resize_outward_extent(
        frame_extent, kzr_qml_chrome::default_resize_target_extent);
}

} // namespace kzr_qml_chrome
