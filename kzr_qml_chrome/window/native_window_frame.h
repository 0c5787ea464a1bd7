#pragma once

// The description of a native border for a frameless window. Where the platform draws no such
// border (Android), everything is still stored and signalled, and `active` stays false.

#include <QColor>
#include <QList>
#include <QMarginsF>
#include <QMetaObject>
#include <QObject>
#include <QPointer>
#include <QWindow>

class KZR_Native_window_frame : public QObject {
    Q_OBJECT
    Q_PROPERTY(QWindow* window READ window WRITE set_window NOTIFY window_changed)
    Q_PROPERTY(
        bool frame_visible READ frame_visible WRITE set_frame_visible NOTIFY frame_visible_changed)
    Q_PROPERTY(double frame_width READ frame_width WRITE set_frame_width NOTIFY frame_width_changed)
    Q_PROPERTY(QColor frame_color READ frame_color WRITE set_frame_color NOTIFY frame_color_changed)
    Q_PROPERTY(bool resize_enabled READ resize_enabled WRITE set_resize_enabled NOTIFY
            resize_enabled_changed)
    Q_PROPERTY(QMarginsF resize_outward_margins READ resize_outward_margins WRITE
            set_resize_outward_margins NOTIFY resize_outward_margins_changed)
    Q_PROPERTY(bool active READ active NOTIFY active_changed)

public:
    explicit KZR_Native_window_frame(QObject* parent = nullptr);
    ~KZR_Native_window_frame() override;

    QWindow* window() const;
    void set_window(QWindow* window);
    bool frame_visible() const;
    void set_frame_visible(bool visible);
    double frame_width() const;
    void set_frame_width(double width);
    QColor frame_color() const;
    void set_frame_color(QColor const& color);
    bool resize_enabled() const;
    void set_resize_enabled(bool enabled);
    QMarginsF resize_outward_margins() const;
    void set_resize_outward_margins(QMarginsF const& margins);
    bool active() const;
    // Where a platform frame would report itself in effect.
    void set_active(bool active);

Q_SIGNALS:
    void window_changed();
    void frame_visible_changed();
    void frame_width_changed();
    void frame_color_changed();
    void resize_enabled_changed();
    void resize_outward_margins_changed();
    void active_changed();

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void disconnect_window();
    void window_lost();
    // The one place the frame would be handed to the native window.
    void update_native_frame();

    QPointer<QWindow> m_window;
    QList<QMetaObject::Connection> m_window_connections;
    bool m_frame_visible = true;
    double m_frame_width = 1.0;
    QColor m_frame_color = Qt::black;
    bool m_resize_enabled = false;
    QMarginsF m_resize_outward_margins;
    bool m_active = false;
};
