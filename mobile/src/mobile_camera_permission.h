#pragma once

#include <QObject>

#include <cstdint>
#include <functional>

// The camera permission of the pairing scanner, asked of the activity through the platform's
// permission bridge; answers come back on the main thread.
namespace corvantic_mobile {

enum class Mobile_camera_permission : std::int32_t {
    granted = 0,
    request_required = 1, // not granted yet; ask the person
    denied = 2,
    disabled = 3, // only the system settings can undo it
    unavailable = 4, // could not be asked for
    not_granted = 5, // the request ended without a grant; Android may not ask again
};

// The permission an activity's answer status names: 0 granted, 1 denied, 2 disabled,
// 3 unavailable, 4 not granted; any other status unavailable.
[[nodiscard]] Mobile_camera_permission mobile_camera_permission_from_status(std::int32_t status);

// Whether the camera may be used now: `unavailable` without an activity, else `granted` or
// `request_required`.
[[nodiscard]] Mobile_camera_permission mobile_camera_permission();

// Asks the person. `done` is called once on the main thread, later or before this returns,
// unless `requester` is destroyed first. Main thread only.
void request_mobile_camera_permission(
    QObject* requester, std::function<void(Mobile_camera_permission)> done);

// The native entry of the bridge, callable on any thread: maps the status and hands the answer
// of that request to the main thread. An identity nobody waits for is ignored there.
void notify_camera_permission_result(std::int64_t request_id, std::int32_t status);

} // namespace corvantic_mobile
