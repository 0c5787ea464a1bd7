#pragma once

// What the window chrome asks of the platform window that QML cannot: the process id, a
// chrome-sized font, whether Alt is held, and system moves, resizes and stays-on-top.

#include <QFont>
#include <QObject>
#include <QSize>
#include <QWindow>

namespace kzr_qml_chrome {

class System_window : public QObject {
    Q_OBJECT
    Q_PROPERTY(qint64 process_id READ process_id CONSTANT)
    Q_PROPERTY(QFont application_font READ application_font NOTIFY application_font_changed)
    Q_PROPERTY(bool alt_modifier_active READ alt_modifier_active NOTIFY alt_modifier_active_changed)

public:
    explicit System_window(QObject* parent = nullptr);
    ~System_window() override;

    qint64 process_id() const;
    QFont application_font() const;
    bool alt_modifier_active() const;

    void update_alt_modifier_active();
    // Asks the keyboard itself rather than the state the last event left.
    void sync_alt_modifier_active();
    void set_alt_modifier_active(bool active);

Q_SIGNALS:
    void application_font_changed();
    void alt_modifier_active_changed();

public:
    Q_INVOKABLE QFont chrome_font(QFont source) const;
    Q_INVOKABLE void show_normal(QWindow* window) const;
    Q_INVOKABLE bool is_windowed(QWindow* window) const;
    Q_INVOKABLE bool start_system_move(QWindow* window) const;
    Q_INVOKABLE bool start_system_resize(QWindow* window, int edges);
    Q_INVOKABLE bool set_window_stays_on_top(QWindow* window, bool enabled);
    Q_INVOKABLE void track_window_stays_on_top(QObject* owner, QWindow* window);
    // Invalid here: the platform reports no physical size of its own.
    Q_INVOKABLE QSize native_window_physical_size(QWindow* window, double logical_width,
        double logical_height, double device_pixel_ratio) const;

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    QFont m_application_font;
    bool m_alt_modifier_active = false;
};

} // namespace kzr_qml_chrome
