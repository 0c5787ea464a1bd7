/*
 * Answers the controller's Android service calls from one process-wide State: tests write the
 * settings, the bridge methods read them and log what was asked, and tests take a copy of that
 * record. One mutex guards it all and is not recursive, so a method that starts and joins a thread
 * gives the lock up first. A tap moves a notification from the shown list to the tapped intents
 * and calls the registered entry; completing the intent moves it on to the completed ones.
 */
#include "platform/host/host_application_services.h"

#include <functional>
#include <mutex>
#include <thread>
#include <utility>

namespace corvantic::host {

namespace {

using corvantic_mobile::platform::Notification_intent_entry;

// The mutex guards the three members below it. The entry is kept outside the record, so clearing
// the record leaves the registration in place.
struct State {
    std::mutex mutex;
    Host_application_services settings;
    Host_application_services_record record;
    Notification_intent_entry entry = nullptr;
};

State& state()
{
    // Built on the first call, and C++ makes that first construction safe when several threads
    // arrive at once.
    static State instance;
    return instance;
}

// Android's main thread: the call runs elsewhere, and the caller goes on only once it is done so
// that a test reads its effect right after the call.
void run_on_activity_thread(std::function<void()> call)
{
    // Callers must not hold the state mutex here: the calls passed in lock it on the new thread,
    // and the join would then wait forever.
    std::thread(std::move(call)).join();
}

// Scope and session alone identify a notification. Two with the same pair but the titles "A" and
// "B" count as the same one, which is what lets a later post replace an earlier one.
bool same_notification(Host_session_notification const& notification,
    QString const& authorization_scope, QString const& session_id)
{
    return notification.authorization_scope == authorization_scope
        && notification.session_id == session_id;
}

} // namespace

void set_host_application_services(Host_application_services const& settings)
{
    std::lock_guard const lock(state().mutex);
    state().settings = settings;
}

void reset_host_application_services()
{
    std::lock_guard const lock(state().mutex);
    state().settings = {};
    // Saved before the record is overwritten and put back after it, so 3 earlier registrations
    // still read as 3.
    int const registrations = state().record.native_registrations;
    state().record = {};
    state().record.native_registrations = registrations;
}

Host_application_services_record host_application_services_record()
{
    std::lock_guard const lock(state().mutex);
    return state().record;
}

bool tap_host_notification(quint64 handle, QString const& authorization_scope,
    QString const& session_id, QString const& title)
{
    // Copied under the lock and called after it is released, so that the entry may itself use
    // these services without deadlocking.
    Notification_intent_entry entry = nullptr;
    {
        std::lock_guard const lock(state().mutex);
        entry = state().entry;
        if (!entry)
            return false;
        // A tap needs no match: when no shown notification has this scope and session, nothing is
        // removed, and the intent is still recorded and delivered.
        state().record.shown_notifications.removeIf(
            [&](Host_session_notification const& notification) {
                return same_notification(notification, authorization_scope, session_id);
            });
        // Recorded before the entry runs, so a completion made in response to the tap finds the
        // intent to remove.
        state().record.tapped_intents.append({ authorization_scope, session_id });
    }
    // The entry only hands the tap to the application's thread, so joining cannot block on it.
    std::thread([=] { entry(handle, authorization_scope, session_id, title); }).join();
    return true;
}

} // namespace corvantic::host

namespace corvantic_mobile::platform {

using corvantic::host::state;

bool Application_services::register_notification_intent_entry(Notification_intent_entry entry)
{
    std::lock_guard const lock(state().mutex);
    // Counted before the checks, so a refused attempt counts too. A refusal also leaves an earlier
    // entry registered.
    ++state().record.native_registrations;
    if (!state().settings.native_registration || !entry)
        return false;
    state().entry = entry;
    return true;
}

// The activity check and the append lock separately, because the append happens on another thread
// while this one waits for it. Observing the same handle twice lists it twice; one stop removes
// both.
bool Application_services::observe_notification_intents(quint64 handle)
{
    {
        std::lock_guard const lock(state().mutex);
        if (!state().settings.activity)
            return false;
    }
    corvantic::host::run_on_activity_thread([handle] {
        std::lock_guard const lock(state().mutex);
        state().record.observing_handles.append(handle);
    });
    return true;
}

bool Application_services::stop_notification_intents(quint64 handle)
{
    {
        std::lock_guard const lock(state().mutex);
        if (!state().settings.activity)
            return false;
    }
    corvantic::host::run_on_activity_thread([handle] {
        std::lock_guard const lock(state().mutex);
        state().record.observing_handles.removeAll(handle);
        // Logged even for a handle that was not being observed, so this list shows the stop calls
        // rather than ended subscriptions.
        state().record.stopped_handles.append(handle);
    });
    return true;
}

bool Application_services::complete_notification_intent(
    QString const& authorization_scope, QString const& session_id)
{
    {
        std::lock_guard const lock(state().mutex);
        if (!state().settings.activity)
            return false;
    }
    corvantic::host::run_on_activity_thread([authorization_scope, session_id] {
        std::lock_guard const lock(state().mutex);
        corvantic::host::Host_notification_intent const intent { authorization_scope, session_id };
        // Two taps on the same scope and session leave two equal intents. One completion clears
        // both, and adds a single completed entry.
        state().record.tapped_intents.removeAll(intent);
        state().record.completed_intents.append(intent);
    });
    return true;
}

// The return value tells whether there was an activity to ask; whether the task moved comes
// through the callback. On false the callback is not called, on true it has already run by the
// time this returns.
bool Application_services::move_task_to_back(std::function<void(bool moved)> answered)
{
    bool moved = false;
    {
        std::lock_guard const lock(state().mutex);
        if (!state().settings.activity)
            return false;
        moved = state().settings.task_moved_to_back;
    }
    corvantic::host::run_on_activity_thread([moved, answered = std::move(answered)] {
        // The lock ends with this block, before the callback runs, so the callback can call back
        // into these services.
        if (moved) {
            std::lock_guard const lock(state().mutex);
            ++state().record.tasks_moved_to_back;
        }
        // An empty std::function throws when called, and on this thread that would end the
        // process.
        if (answered)
            answered(moved);
    });
    return true;
}

void Application_services::request_notifications()
{
    std::lock_guard const lock(state().mutex);
    ++state().record.notification_permission_requests;
}

QString Application_services::set_monitoring(bool enabled)
{
    std::lock_guard const lock(state().mutex);
    // The request and the new state are recorded even when a problem text is returned, so the
    // record shows what was asked for and not whether it worked.
    state().record.monitoring_requests.append(enabled);
    state().record.monitoring = enabled;
    return state().settings.monitoring_problem;
}

void Application_services::set_status(QString const& text)
{
    std::lock_guard const lock(state().mutex);
    state().record.statuses.append(text);
}

bool Application_services::notifications_allowed()
{
    std::lock_guard const lock(state().mutex);
    return state().settings.notifications_allowed;
}

bool Application_services::battery_unrestricted()
{
    std::lock_guard const lock(state().mutex);
    return state().settings.battery_unrestricted;
}

void Application_services::open_notification_settings()
{
    std::lock_guard const lock(state().mutex);
    ++state().record.notification_settings_opened;
}

void Application_services::open_battery_settings()
{
    std::lock_guard const lock(state().mutex);
    ++state().record.battery_settings_opened;
}

void Application_services::notify_session(QString const& session_id, QString const& title,
    bool question, QString const& authorization_scope)
{
    std::lock_guard const lock(state().mutex);
    corvantic::host::Host_session_notification const notification { session_id, title, question,
        authorization_scope };
    state().record.posted_notifications.append(notification);
    // Removing before appending keeps at most one shown notification for a scope and session, and
    // puts the newest last. Posting "A" and then "B" for one pair leaves two posted entries and
    // one shown, "B".
    state().record.shown_notifications.removeIf(
        [&](corvantic::host::Host_session_notification const& shown) {
            return corvantic::host::same_notification(shown, authorization_scope, session_id);
        });
    state().record.shown_notifications.append(notification);
}

QString Application_services::package_version_name()
{
    std::lock_guard const lock(state().mutex);
    return state().settings.version_name;
}

qint64 Application_services::package_version_code()
{
    std::lock_guard const lock(state().mutex);
    return state().settings.version_code;
}

// An empty optional and an empty list are different answers; both pass through as set, and the
// default is the empty list.
std::optional<QList<Input_method_subtype>> Application_services::enabled_input_method_subtypes()
{
    std::lock_guard const lock(state().mutex);
    return state().settings.input_method_subtypes;
}

} // namespace corvantic_mobile::platform
