/*
 * Turns the platform's answers about the camera permission into calls of waiting callbacks. A
 * request gets a number and an entry in a table, and the number goes to the platform with the
 * question. The answer may arrive on any thread; it is posted to the main thread, where the entry
 * is taken out and its callback runs. The table has no lock, so requests and the destruction of
 * their requesters belong on the main thread.
 */
#include "mobile/src/mobile_camera_permission.h"

#include "kzr_framework/post.h"
#include "mobile/src/platform/camera_permission_bridge.h"

#include <QCoreApplication>
#include <QHash>
#include <QPointer>

#include <utility>

namespace corvantic_mobile {

namespace {

struct Pending_request {
    bool guarded = false; // a requester was given, and its destruction cancels the request
    QPointer<QObject> requester;
    std::function<void(Mobile_camera_permission)> done;
    QMetaObject::Connection requester_destroyed;
};

// Touched on the main thread only, so it needs no lock; it lives until the process ends.
QHash<std::int64_t, Pending_request>& pending_requests()
{
    static QHash<std::int64_t, Pending_request> table;
    return table;
}

std::int64_t next_request_id()
{
    static std::int64_t next = 1;
    return next++;
}

void resolve(std::int64_t request_id, Mobile_camera_permission permission)
{
    auto const found = pending_requests().constFind(request_id);
    if (found == pending_requests().cend())
        return;
    // The entry leaves the table before `done` runs, so a second answer to the same number finds
    // nothing and `done` may itself start another request.
    Pending_request request = *found;
    pending_requests().erase(found);
    QObject::disconnect(request.requester_destroyed);
    if ((!request.guarded || request.requester) && request.done)
        request.done(permission);
}

} // namespace

Mobile_camera_permission mobile_camera_permission_from_status(std::int32_t status)
{
    // The status numbers differ from the enumeration's values, so a cast would not do: status 1
    // gives `denied`, whose value is 2, and status 4 gives `not_granted`, whose value is 5.
    switch (status) {
    case 0:
        return Mobile_camera_permission::granted;
    case 1:
        return Mobile_camera_permission::denied;
    case 2:
        return Mobile_camera_permission::disabled;
    case 4:
        return Mobile_camera_permission::not_granted;
    default:
        return Mobile_camera_permission::unavailable;
    }
}

Mobile_camera_permission mobile_camera_permission()
{
    if (!platform::camera_activity_available())
        return Mobile_camera_permission::unavailable;
    return platform::camera_permission_granted() ? Mobile_camera_permission::granted
                                                 : Mobile_camera_permission::request_required;
}

void request_mobile_camera_permission(
    QObject* requester, std::function<void(Mobile_camera_permission)> done)
{
    // Registration is tried once per process and its result kept, so after a failure later
    // requests end as unavailable too.
    static bool const registered =
        platform::register_camera_permission_result_entry(&notify_camera_permission_result);
    if (!registered || !platform::camera_activity_available()) {
        if (done)
            done(Mobile_camera_permission::unavailable);
        return;
    }
    std::int64_t const request_id = next_request_id();
    QMetaObject::Connection destroyed;
    if (requester)
        destroyed = QObject::connect(requester, &QObject::destroyed,
            [request_id] { pending_requests().remove(request_id); });
    // Entered before the platform is asked, because a question it refuses is answered through this
    // entry just below.
    pending_requests().insert(
        request_id, { requester != nullptr, requester, std::move(done), destroyed });
    if (!platform::request_camera_permission(request_id))
        resolve(request_id, Mobile_camera_permission::unavailable);
}

void notify_camera_permission_result(std::int64_t request_id, std::int32_t status)
{
    Mobile_camera_permission const permission = mobile_camera_permission_from_status(status);
    QCoreApplication* const application = QCoreApplication::instance();
    if (!application)
        return;
    (void)kzr::qt::post(application, [request_id, permission] { resolve(request_id, permission); });
}

} // namespace corvantic_mobile
