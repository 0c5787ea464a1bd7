/*
 * Declares the object through which QML reads and changes the phone's preferences and through
 * which C++ code reports connection, notification and push state. QML reads properties and calls
 * the invokable setters; the other public methods are for C++ callers. Several properties share
 * one notify signal, so a single change can make QML read a whole group again. Some getters return
 * a member as it is, while those for the font family and the keyboard layout work out a usable
 * value from the stored choice and what is available. Layout modes can be chosen only after
 * configure_terminal_keyboard has supplied the ids.
 */
#pragma once

#include <QHash>
#include <QMap>
#include <QObject>
#include <QString>
#include <QStringList>
#include <QVariantMap>
#include <QtGlobal>

// The phone shell's preferences and its link to Android, known to QML as
// "corvantic_mobile_application": terminal appearance and keyboard, which sessions raise
// notifications (per desktop), the session a tapped notification asks for, and the activity and
// connection service (platform/application_services_bridge.h). Preferences are kept in the
// application's QSettings, read once at construction and written by each change. Main thread only.
namespace corvantic_mobile {

class Corvantic_mobile_application_controller : public QObject {
    Q_OBJECT
    Q_PROPERTY(bool connection_diagnostics_available READ connection_diagnostics_available CONSTANT)
    Q_PROPERTY(QString package_version_name READ package_version_name CONSTANT)
    Q_PROPERTY(QString package_version_code READ package_version_code CONSTANT)
    Q_PROPERTY(
        QString terminal_font_family READ terminal_font_family NOTIFY terminal_appearance_changed)
    Q_PROPERTY(double terminal_font_size READ terminal_font_size NOTIFY terminal_appearance_changed)
    Q_PROPERTY(
        QString terminal_color_scheme READ terminal_color_scheme NOTIFY terminal_appearance_changed)
    Q_PROPERTY(QStringList terminal_font_families READ terminal_font_families CONSTANT)
    Q_PROPERTY(QStringList terminal_color_schemes READ terminal_color_schemes CONSTANT)
    Q_PROPERTY(bool use_system_keyboard READ use_system_keyboard NOTIFY terminal_keyboard_changed)
    Q_PROPERTY(
        bool keep_keyboard_hidden READ keep_keyboard_hidden NOTIFY keep_keyboard_hidden_changed)
    Q_PROPERTY(
        QString terminal_keyboard_mode READ terminal_keyboard_mode NOTIFY terminal_keyboard_changed)
    Q_PROPERTY(QString terminal_keyboard_layout READ terminal_keyboard_layout NOTIFY
            terminal_keyboard_changed)
    Q_PROPERTY(QString last_terminal_keyboard_layout READ last_terminal_keyboard_layout NOTIFY
            terminal_keyboard_changed)
    Q_PROPERTY(bool notify_on_agent_attention READ notify_on_agent_attention NOTIFY
            notify_on_agent_attention_changed)
    Q_PROPERTY(int completion_alert_minimum_minutes READ completion_alert_minimum_minutes NOTIFY
            completion_alert_minimum_minutes_changed)
    Q_PROPERTY(bool system_notifications_allowed READ system_notifications_allowed NOTIFY
            background_settings_changed)
    Q_PROPERTY(QVariantMap session_notification_preferences READ session_notification_preferences
            NOTIFY session_notification_preferences_changed)
    Q_PROPERTY(bool background_battery_unrestricted READ background_battery_unrestricted NOTIFY
            background_settings_changed)
    Q_PROPERTY(QString background_connection_problem READ background_connection_problem NOTIFY
            background_settings_changed)
    Q_PROPERTY(QString push_notification_status READ push_notification_status NOTIFY
            push_notification_status_changed)
    Q_PROPERTY(
        QVariantMap notification_target READ notification_target NOTIFY notification_target_changed)

public:
    explicit Corvantic_mobile_application_controller(QObject* parent = nullptr);
    ~Corvantic_mobile_application_controller() override;

    // Fixed at false with no state behind it, which fits the property being CONSTANT.
    [[nodiscard]] bool connection_diagnostics_available() const { return false; }
    [[nodiscard]] QString package_version_name() const;
    [[nodiscard]] QString package_version_code() const;
    // The family in effect, which can differ from the stored m_font_family when that font is not
    // available.
    [[nodiscard]] QString terminal_font_family() const;
    [[nodiscard]] double terminal_font_size() const { return m_font_size; }
    [[nodiscard]] QString terminal_color_scheme() const { return m_color_scheme; }
    // Builds the list anew on each call, but the property is CONSTANT, so a QML binding does not
    // pick up fonts that appear later.
    [[nodiscard]] QStringList terminal_font_families() const;
    [[nodiscard]] QStringList terminal_color_schemes() const;
    [[nodiscard]] bool use_system_keyboard() const { return m_use_system_keyboard; }
    [[nodiscard]] bool keep_keyboard_hidden() const { return m_keep_keyboard_hidden; }
    [[nodiscard]] QString terminal_keyboard_mode() const { return m_keyboard_mode; }
    // Empty when no layout is in effect, so callers have to handle that case.
    [[nodiscard]] QString terminal_keyboard_layout() const;
    // Can still name a layout while terminal_keyboard_layout is empty, since it is read from the
    // settings before the keyboard is configured.
    [[nodiscard]] QString last_terminal_keyboard_layout() const { return m_last_keyboard_layout; }
    [[nodiscard]] bool notify_on_agent_attention() const { return m_notify_on_agent_attention; }
    [[nodiscard]] int completion_alert_minimum_minutes() const
    {
        return m_completion_minimum_minutes;
    }
    [[nodiscard]] bool system_notifications_allowed() const;
    [[nodiscard]] QVariantMap session_notification_preferences() const
    {
        return m_session_preferences;
    }
    [[nodiscard]] bool background_battery_unrestricted() const;
    [[nodiscard]] QString background_connection_problem() const
    {
        return m_background_connection_problem;
    }
    [[nodiscard]] QString push_notification_status() const { return m_push_notification_status; }
    [[nodiscard]] QVariantMap notification_target() const { return m_notification_target; }

    // Background connection (the connection service).
    void set_background_connection_enabled(bool enabled);
    void set_background_connection_status(QString const& text);
    void refresh_background_settings();

    // Notifications: what the transport and the mirror tell the controller.
    void set_selected_desktop(QString const& desktop);
    void set_notification_authorization_scope(QString const& scope);
    [[nodiscard]] bool session_notification_enabled(
        QString const& scope, QString const& session_id) const;
    void notify_session_attention(QString const& session_id, QString const& title,
        QString const& kind, QString const& episode_id, qint64 working_ms,
        QString const& authorization_scope, QString const& event_id);
    void notify_session(QString const& session_id, QString const& title, bool question,
        QString const& authorization_scope);
    void activate_session_notification(
        QString const& scope, QString const& session_id, QString const& title);
    void set_push_notification_status(QString const& status);
    [[nodiscard]] QString push_device_token() const { return {}; }
    [[nodiscard]] QString push_environment() const { return {}; }
    // Fixed at true; there is no state in which the answer is still pending.
    [[nodiscard]] bool system_notification_authorization_known() const { return true; }

    // This object's key for Android's calls back; 0 when the activity's native is unavailable.
    [[nodiscard]] quint64 android_handle() const { return m_android_handle; }

    Q_INVOKABLE QVariantMap terminal_color_scheme_preview(QString const& scheme) const;
    Q_INVOKABLE void set_terminal_font_family(QString const& family);
    Q_INVOKABLE void set_terminal_font_size(double size);
    // Takes only an exact name from terminal_color_schemes, whereas the preview above ignores
    // letter case.
    Q_INVOKABLE void set_terminal_color_scheme(QString const& scheme);
    // Announced through terminal_keyboard_changed, so bindings on the mode and layout are
    // evaluated again too.
    Q_INVOKABLE void set_use_system_keyboard(bool enabled);
    // Has a signal of its own, so toggling it leaves the layout bindings alone.
    Q_INVOKABLE void set_keep_keyboard_hidden(bool hidden);
    Q_INVOKABLE QStringList enabled_input_languages() const;
    // A "layout:" mode is ignored without notice unless its id is among those last passed to
    // configure_terminal_keyboard.
    Q_INVOKABLE void set_terminal_keyboard_mode(QString const& mode);
    // Call this whenever the offered layouts change. It emits terminal_keyboard_changed even when
    // the outcome is the same, and an empty automatic layout becomes "us".
    Q_INVOKABLE void configure_terminal_keyboard(
        QStringList const& layout_ids, QString const& automatic_layout);
    Q_INVOKABLE void set_notify_on_agent_attention(bool notify);
    Q_INVOKABLE void set_completion_alert_minimum_minutes(int minutes);
    Q_INVOKABLE void set_session_notification_preferences(
        QString const& session_id, int override_state);
    // Returns a copy, so changes to the map take effect only when passed back to the setter; an
    // unknown scope gives an empty map.
    Q_INVOKABLE QVariantMap session_group_collapse_state(QString const& scope) const;
    Q_INVOKABLE void set_session_group_collapse_state(
        QString const& scope, QVariantMap const& state);
    Q_INVOKABLE void complete_notification_target();
    Q_INVOKABLE void open_notification_settings();
    Q_INVOKABLE void open_background_battery_settings();
    Q_INVOKABLE bool move_task_to_background();

Q_SIGNALS:
    // Shared by the font family, font size and colour scheme properties.
    void terminal_appearance_changed();
    // Covers the system keyboard switch, the mode, the layout in effect and the last layout, so
    // the members behind them must be up to date before it is emitted.
    void terminal_keyboard_changed();
    void keep_keyboard_hidden_changed();
    void notify_on_agent_attention_changed();
    void completion_alert_minimum_minutes_changed();
    void session_notification_preferences_changed();
    void session_notification_requested();
    // Covers the notification permission, the battery restriction and the connection problem
    // together.
    void background_settings_changed();
    // Carries its message as an argument, as no property notifies through it.
    void background_connection_error(QString message);
    void notification_target_changed();
    void push_device_token_changed();
    void push_notification_status_changed();

private:
    // Meant for construction: it emits nothing, so calling it later would leave QML bindings with
    // old values.
    void read_settings();
    void save_appearance();
    void remember_keyboard_layout();
    void write_session_preferences();
    void hook_up_android();

    // The person's choice, or the renderer's default when the setting is blank; it may name a font
    // that is not installed.
    QString m_font_family;
    // Stays finite and within 6 to 72, whether loaded or set.
    double m_font_size = 13.0;
    QString m_color_scheme;
    // Either "automatic" or "layout:" followed by an id. Until the keyboard is configured it can
    // hold any text found in the settings.
    QString m_keyboard_mode;
    bool m_keep_keyboard_hidden = false;
    bool m_use_system_keyboard = false;
    // Kept in the settings so that a layout is known at the next start, before the keyboard is
    // configured.
    QString m_last_keyboard_layout;
    // Empty until configure_terminal_keyboard runs, and until then no "layout:" mode passes the
    // checks.
    QStringList m_layout_ids;
    // Empty until the keyboard is configured, and not empty after that, since "us" fills the gap.
    QString m_automatic_layout;
    bool m_notify_on_agent_attention = false;
    // Loading keeps this within 0 to 1440; anything else in the settings gives 10.
    int m_completion_minimum_minutes = 10;
    QHash<QString, QString> m_notified_idle_episodes;
    // Loaded from the session_attention_overrides setting and handed to QML as it is.
    QVariantMap m_session_preferences;
    QString m_selected_desktop;
    // Loaded from a setting separate from that of m_session_preferences, so the two maps are
    // stored independently.
    QVariantMap m_desktop_session_overrides;
    QVariantMap m_authorization_desktops;
    // Keyed by scope, with "global" and "repository" the only keys let in. It is not saved, so
    // each start begins with the constructor's values.
    QMap<QString, QVariantMap> m_collapse_states;
    QString m_background_connection_problem;
    QString m_push_notification_status;
    QVariantMap m_notification_target;
    quint64 m_android_handle = 0;
};

// The activity's native for a tapped notification: any thread; the tap reaches the controller of
// `handle` on the application's thread, and nothing when that controller is gone.
void notify_notification_intent(quint64 handle, QString const& authorization_scope,
    QString const& session_id, QString const& title);

} // namespace corvantic_mobile
