#pragma once

#include "mobile/src/platform/application_services_bridge.h"

#include <QList>
#include <QString>
#include <QtGlobal>

#include <optional>

// Settings and record of the host stand-in of the application controller's Android services (see
// mobile/src/platform/application_services_bridge.h). A test chooses what the activity, the
// connection service, the package manager and the input method service answer, reads back what
// was asked of them, and taps shown notifications. What Android runs on its main thread runs
// here on a thread of its own, joined before the call returns.
namespace corvantic::host {

struct Host_application_services {
    bool native_registration = true; // registering the intent entry succeeds
    bool activity = true; // the application's context is an activity
    bool notifications_allowed = true;
    bool battery_unrestricted = false;
    QString monitoring_problem {}; // what starting or stopping monitoring answers
    bool task_moved_to_back = true; // the activity's answer to moving the task back
    QString version_name = QStringLiteral("1.0.1");
    qint64 version_code = 10001;
    std::optional<QList<corvantic_mobile::platform::Input_method_subtype>> input_method_subtypes =
        QList<corvantic_mobile::platform::Input_method_subtype> {};
};

struct Host_session_notification {
    QString session_id;
    QString title;
    bool question = false;
    QString authorization_scope;

    bool operator==(Host_session_notification const&) const = default;
};

struct Host_notification_intent {
    QString authorization_scope;
    QString session_id;

    bool operator==(Host_notification_intent const&) const = default;
};

// What the controller asked, in order.
struct Host_application_services_record {
    int native_registrations = 0; // attempts in this process
    QList<quint64> observing_handles; // subscribed to taps and not yet stopped
    QList<quint64> stopped_handles;
    QList<Host_session_notification> posted_notifications; // every one posted
    // Posted and not tapped; a later one of the same scope and session replaces the earlier.
    QList<Host_session_notification> shown_notifications;
    QList<Host_notification_intent> tapped_intents; // delivered and not yet completed
    QList<Host_notification_intent> completed_intents;
    QList<bool> monitoring_requests;
    bool monitoring = false; // the background connection is being watched
    QStringList statuses;
    int notification_permission_requests = 0;
    int notification_settings_opened = 0;
    int battery_settings_opened = 0;
    int tasks_moved_to_back = 0;
};

// Replaces the answers; the record stays.
void set_host_application_services(Host_application_services const& settings);
// Back to the default answers and an empty record; the registered entry and the count of
// registrations stay, as they would in a process.
void reset_host_application_services();
[[nodiscard]] Host_application_services_record host_application_services_record();

// Taps a notification as the person would: it leaves the shown notifications, and the activity
// calls the registered entry with `handle` and the notification's texts from a thread of its own,
// which is joined. False when no entry is registered.
bool tap_host_notification(quint64 handle, QString const& authorization_scope,
    QString const& session_id, QString const& title);

} // namespace corvantic::host
