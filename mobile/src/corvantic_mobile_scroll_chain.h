#pragma once

// A vertical list inside a vertically scrolling page: one finger drag scrolls the list first
// and, once the list has reached its edge in the drag's direction while the page can still move
// that way, the rest of the drag goes to the page. It only watches touches and never consumes
// one; while the list keeps the drag, the page's filtering of child events is off.
#include <QMetaObject>
#include <QPointer>
#include <QQuickItem>
#include <QQuickWindow>

#include <cstdint>

namespace corvantic_mobile {

class Corvantic_mobile_scroll_chain : public QQuickItem {
    Q_OBJECT
    Q_PROPERTY(QQuickItem* inner_flickable READ inner_flickable WRITE set_inner_flickable NOTIFY
            inner_flickable_changed)
    Q_PROPERTY(QQuickItem* outer_flickable READ outer_flickable WRITE set_outer_flickable NOTIFY
            outer_flickable_changed)
    Q_PROPERTY(bool handed_over READ handed_over NOTIFY handed_over_changed)

public:
    explicit Corvantic_mobile_scroll_chain(QQuickItem* parent = nullptr);
    ~Corvantic_mobile_scroll_chain() override;

    [[nodiscard]] QQuickItem* inner_flickable() const { return m_inner_flickable.data(); }
    [[nodiscard]] QQuickItem* outer_flickable() const { return m_outer_flickable.data(); }
    void set_inner_flickable(QQuickItem* item);
    void set_outer_flickable(QQuickItem* item);

    [[nodiscard]] bool handed_over() const { return m_handed_over; }
    void set_handed_over(bool handed_over);

    // Back to idle: the page filters as before and nothing is handed over.
    void reset_gesture();
    void observe_window(QQuickWindow* window);

    bool eventFilter(QObject* watched, QEvent* event) override;

Q_SIGNALS:
    void inner_flickable_changed();
    void outer_flickable_changed();
    void handed_over_changed();

protected:
    bool childMouseEventFilter(QQuickItem* item, QEvent* event) override;

private:
    [[nodiscard]] bool tracking() const { return m_tracked_point_id != -1; }
    void reset_after_release(quint64 generation);

    QPointer<QQuickItem> m_inner_flickable;
    QPointer<QQuickItem> m_outer_flickable;
    QPointer<QQuickWindow> m_observed_window;
    QMetaObject::Connection m_inner_destroyed;
    QMetaObject::Connection m_outer_destroyed;
    QMetaObject::Connection m_window_active;
    double m_press_x = 0;
    double m_press_y = 0;
    double m_last_x = 0;
    double m_last_y = 0;
    std::int32_t m_tracked_point_id = -1;
    quint64 m_gesture_generation = 0;
    bool m_saved_outer_filtering = false;
    bool m_handed_over = false;
};

} // namespace corvantic_mobile
