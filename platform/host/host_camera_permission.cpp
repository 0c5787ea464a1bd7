/*
 * Plays the activity's side of the camera permission request, with settings, result entry and
 * latest request identity in one mutex-guarded State. A request notes its identity, is refused or
 * accepted by the settings, and is then answered at once through the registered entry or left for
 * the test to answer. Both ways go through the same answering function, which must be called
 * without the lock.
 */
#include "platform/host/host_camera_permission.h"

#include "mobile/src/platform/camera_permission_bridge.h"

#include <mutex>
#include <thread>

namespace corvantic::host {

namespace {

struct State {
    std::mutex mutex;
    Host_camera_permission settings;
    corvantic_mobile::platform::Camera_permission_result_entry entry = nullptr;
    std::int64_t last_request = 0;
};

State& state()
{
    static State instance;
    return instance;
}

} // namespace

void set_host_camera_permission(Host_camera_permission const& settings)
{
    std::lock_guard const lock(state().mutex);
    state().settings = settings;
}

std::int64_t host_last_camera_permission_request()
{
    std::lock_guard const lock(state().mutex);
    return state().last_request;
}

bool answer_host_camera_permission_request(std::int64_t request_id, std::int32_t status)
{
    // The entry is copied out so that it runs unlocked and may query the permission or send
    // another request.
    corvantic_mobile::platform::Camera_permission_result_entry entry = nullptr;
    {
        std::lock_guard const lock(state().mutex);
        entry = state().entry;
    }
    if (!entry)
        return false;
    // The entry may do no more than hand the answer to the main thread, so waiting here for the
    // thread cannot block on the caller.
    std::thread([=] { entry(request_id, status); }).join();
    return true;
}

} // namespace corvantic::host

namespace corvantic_mobile::platform {

using corvantic::host::state;

bool camera_activity_available()
{
    std::lock_guard const lock(state().mutex);
    return state().settings.activity;
}

bool camera_permission_granted()
{
    std::lock_guard const lock(state().mutex);
    // Without an activity the permission reads as not granted, whatever the `granted` setting
    // says.
    return state().settings.activity && state().settings.granted;
}

bool register_camera_permission_result_entry(Camera_permission_result_entry entry)
{
    std::lock_guard const lock(state().mutex);
    // Null is stored as well: it clears the earlier entry, and the result is then false.
    state().entry = entry;
    return entry != nullptr;
}

bool request_camera_permission(std::int64_t request_id)
{
    std::optional<std::int32_t> answer;
    {
        std::lock_guard const lock(state().mutex);
        // Noted before the checks, so a refused request can be identified too.
        state().last_request = request_id;
        if (!state().settings.activity || !state().settings.request_accepted)
            return false;
        // Copied so the lock is released before answering, which takes the same mutex again.
        answer = state().settings.answer;
    }
    // With a configured answer the entry has run before this function returns, so the caller must
    // know `request_id` as its own before asking. The result is dropped: a request stays accepted
    // even if no entry was there to receive the answer.
    if (answer)
        (void)corvantic::host::answer_host_camera_permission_request(request_id, *answer);
    return true;
}

} // namespace corvantic_mobile::platform
