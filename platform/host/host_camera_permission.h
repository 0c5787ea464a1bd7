#pragma once

#include <cstdint>
#include <optional>

// Settings of the host stand-in of the activity's camera-permission methods (see
// mobile/src/platform/camera_permission_bridge.h). A test chooses what the "activity" answers;
// a request is answered from a thread of its own, as Android answers from one of its threads.
namespace corvantic::host {

struct Host_camera_permission {
    bool activity = true; // the application's context is an activity
    bool granted = false; // what the permission check answers
    bool request_accepted = true; // the activity starts the system request
    // The status each accepted request is answered with; none leaves requests unanswered, for
    // the test to answer with `answer_host_camera_permission_request`.
    std::optional<std::int32_t> answer = 0;
};

void set_host_camera_permission(Host_camera_permission const& settings);

// The identity of the latest request the activity accepted or refused; 0 before the first.
[[nodiscard]] std::int64_t host_last_camera_permission_request();

// Calls the registered native entry with `request_id` and `status` from a thread of its own, and
// waits for that thread. False when no entry is registered.
bool answer_host_camera_permission_request(std::int64_t request_id, std::int32_t status);

} // namespace corvantic::host
