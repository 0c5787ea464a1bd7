#pragma once

// Arithmetic that puts chrome edges on physical pixels at any device pixel ratio. Everything is
// in logical (device-independent) pixels unless a name says physical.

#include <QObject>
#include <QRectF>

namespace kzr_qml_chrome {

inline constexpr double default_resize_target_extent = 11.0;

// A ratio that is not finite and positive counts as 1.
[[nodiscard]] double normalized_device_pixel_ratio(double device_pixel_ratio);
[[nodiscard]] double snapped_logical_edge(double logical_edge, double device_pixel_ratio);
// Snaps the four edges, not the size, so rectangles that share an edge keep sharing it.
[[nodiscard]] QRectF snapped_logical_rect(QRectF const& logical_rect, double device_pixel_ratio);
[[nodiscard]] bool rect_has_snapped_physical_edges(
    QRectF const& logical_rect, double device_pixel_ratio);
[[nodiscard]] bool physical_extent_matches_logical(
    double logical_extent, double physical_extent, double device_pixel_ratio);
// The right or bottom edge: the real physical size when it is within a logical pixel of the
// logical one, else the snapped logical edge.
[[nodiscard]] double physical_far_edge(
    double logical_edge, double physical_extent, double device_pixel_ratio);
// The shares of a resize hit area across an edge that the frame does not cover: 3/11 inward,
// the rest outward.
[[nodiscard]] double resize_inward_extent(double frame_extent, double target_extent);
[[nodiscard]] double resize_outward_extent(double frame_extent, double target_extent);

// The same functions for QML bindings.
class Chrome_geometry : public QObject {
    Q_OBJECT
    Q_PROPERTY(double default_resize_target_extent READ default_resize_target_extent CONSTANT)

public:
    explicit Chrome_geometry(QObject* parent = nullptr);

    double default_resize_target_extent() const;

    Q_INVOKABLE double normalized_device_pixel_ratio(double device_pixel_ratio) const;
    Q_INVOKABLE double snapped_logical_edge(double logical_edge, double device_pixel_ratio) const;
    Q_INVOKABLE QRectF snapped_logical_rect(QRectF logical_rect, double device_pixel_ratio) const;
    Q_INVOKABLE bool rect_has_snapped_physical_edges(
        QRectF logical_rect, double device_pixel_ratio) const;
    Q_INVOKABLE bool physical_extent_matches_logical(
        double logical_extent, double physical_extent, double device_pixel_ratio) const;
    Q_INVOKABLE double physical_far_edge(
        double logical_edge, double physical_extent, double device_pixel_ratio) const;
    Q_INVOKABLE double resize_inward_extent(double frame_extent, double target_extent) const;
    Q_INVOKABLE double resize_inward_extent(double frame_extent) const;
    Q_INVOKABLE double resize_outward_extent(double frame_extent, double target_extent) const;
    Q_INVOKABLE double resize_outward_extent(double frame_extent) const;
};

} // namespace kzr_qml_chrome
