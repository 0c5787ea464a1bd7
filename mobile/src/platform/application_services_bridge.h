#pragma once

#include <QList>
#include <QString>
#include <QtGlobal>

#include <functional>
#include <optional>

// What the application controller asks of Android: the package's activity (notification intents,
// moving the task to the background), its connection service (background monitoring, the
// notification permission and settings, battery settings, session notifications), the package
// manager and the input method service. On Android these are JNI calls on
// "org/sembranova/corvantic/CorvanticActivity" and
// "org/sembranova/corvantic/CorvanticConnectionService"; host builds link the stand-in in
// platform/host. Called on the application's main thread only, but for the intent entry, which may
// be called on any thread.
namespace corvantic_mobile::platform {

// Receives a tapped notification for the controller of `handle`; registered as the activity's
// native "notify_notification_intent" (JLjava/lang/String;Ljava/lang/String;Ljava/lang/String;)V.
using Notification_intent_entry = void (*)(quint64 handle, QString const& authorization_scope,
    QString const& session_id, QString const& title);

// One enabled subtype of an input method, as the input method service lists it.
struct Input_method_subtype {
    QString mode;
    QString language_tag;
    QString locale;
};

class Application_services {
public:
    // Makes `entry` the activity's native; false when it cannot be registered.
    [[nodiscard]] static bool register_notification_intent_entry(Notification_intent_entry entry);

    // The activity's calls. Each goes to Android's main thread and returns without waiting for
    // it; each returns false, calling nothing, when the application's context is not an activity.
    static bool observe_notification_intents(quint64 handle);
    static bool stop_notification_intents(quint64 handle);
    static bool complete_notification_intent(
        QString const& authorization_scope, QString const& session_id);
    // "moveTaskToBack" with true; `answered` gets the activity's answer on Android's main thread.
    static bool move_task_to_back(std::function<void(bool moved)> answered);

    // The connection service's calls; a failed call yields the empty text or false.
    static void request_notifications();
    // Starts or stops monitoring the connection in the background; the text names a problem,
    // empty when there is none.
    [[nodiscard]] static QString set_monitoring(bool enabled);
    static void set_status(QString const& text);
    [[nodiscard]] static bool notifications_allowed();
    [[nodiscard]] static bool battery_unrestricted();
    static void open_notification_settings();
    static void open_battery_settings();
    static void notify_session(QString const& session_id, QString const& title, bool question,
        QString const& authorization_scope);

    // The package manager's answers for this package: empty and 0 when they cannot be read.
    [[nodiscard]] static QString package_version_name();
    [[nodiscard]] static qint64 package_version_code();

    // The enabled subtypes of all input methods in the service's order; none when the service or
    // its list is unavailable.
    [[nodiscard]] static std::optional<QList<Input_method_subtype>> enabled_input_method_subtypes();
};

} // namespace corvantic_mobile::platform
