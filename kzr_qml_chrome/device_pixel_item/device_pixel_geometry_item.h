#pragma once

// An item that covers its parent with its top-left corner on a physical pixel and a size of
// whole physical pixels, so what is drawn inside gets crisp edges at any ratio, scale and
// position. Parents that are rotated, sheared, mirrored or scaled unevenly are not snapped.

#include <QList>
#include <QMetaObject>
#include <QPointer>
#include <QQuickItem>
#include <QQuickWindow>

class KZR_Device_pixel_geometry_item : public QQuickItem {
    Q_OBJECT
    Q_PROPERTY(double device_pixel_ratio READ device_pixel_ratio NOTIFY device_pixel_ratio_changed)
    Q_PROPERTY(bool snapping_active READ snapping_active NOTIFY snapping_active_changed)

public:
    explicit KZR_Device_pixel_geometry_item(QQuickItem* parent = nullptr);
    ~KZR_Device_pixel_geometry_item() override;

    double device_pixel_ratio() const;
    bool snapping_active() const;

Q_SIGNALS:
    void device_pixel_ratio_changed();
    void snapping_active_changed();
    void scene_graph_recreated();

protected:
    void geometryChange(QRectF const& new_geometry, QRectF const& old_geometry) override;
    void itemChange(ItemChange change, ItemChangeData const& value) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    struct Scene_mapping {
        double origin_x = 0.0;
        double origin_y = 0.0;
        double scale = 1.0;
        bool valid = false;
    };

    Scene_mapping scene_mapping() const;
    double current_device_pixel_ratio() const;
    void apply_corrected_geometry();
    void apply_logical_fallback();
    void update_reported_state(double ratio, bool active);
    void schedule_corrected_geometry();
    void correct_now_and_later();
    void refresh_scene_observers();
    void reconnect_window(QQuickWindow* window);
    void disconnect_window();

    double m_device_pixel_ratio = 1.0;
    bool m_snapping_active = false;
    bool m_applying = false;
    bool m_correction_scheduled = false;
    bool m_scene_graph_lost = false;
    QList<QMetaObject::Connection> m_scene_observer_connections;
    QMetaObject::Connection m_window_changed_connection;
    QMetaObject::Connection m_invalidated_connection;
    QMetaObject::Connection m_initialized_connection;
    QPointer<QQuickWindow> m_observed_window;
};
