#pragma once

#include <cstdint>

// The activity's camera-permission methods and the native entry that answers them. On Android
// these are the activity's "camera_permission_granted" ()Z and "request_camera_permission" (J)Z
// and the native "notify_camera_permission_result" (JI)V registered on its class; host builds
// link the stand-in in platform/host. Called on the application's main thread only; the entry
// may be called on any thread.
namespace corvantic_mobile::platform {

// Receives the end of a request: its identity and a status 0 granted, 1 denied, 2 disabled,
// 3 unavailable, 4 not granted (other values are possible and mean unavailable).
using Camera_permission_result_entry = void (*)(std::int64_t request_id, std::int32_t status);

// Whether the application's context is an activity that can be asked.
[[nodiscard]] bool camera_activity_available();

// Whether the camera permission is held; false also when the call fails.
[[nodiscard]] bool camera_permission_granted();

// Makes `entry` the native that the activity calls with each answer; false when it cannot.
[[nodiscard]] bool register_camera_permission_result_entry(Camera_permission_result_entry entry);

// Starts the system request for `request_id`; false when the activity cannot ask. The answer
// comes later, through the registered entry.
[[nodiscard]] bool request_camera_permission(std::int64_t request_id);

} // namespace corvantic_mobile::platform
