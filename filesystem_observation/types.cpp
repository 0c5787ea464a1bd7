#include "filesystem_observation/types.h"

#include <stdexcept>
#include <utility>

namespace kzr::filesystem_observation {

Completion::State::State(std::function<void()> callback_to_run)
    : callback(std::move(callback_to_run))
{
}

Completion::State::~State()
{
    if (done.exchange(true))
        return;
    try {
        callback();
    } catch (...) {
        // A throw out of a destructor would end the process; the callback's own failure is
        // the only thing lost.
    }
}

Completion::Completion(std::function<void()> callback)
{
    if (!callback)
        throw std::invalid_argument("Observation completion requires a callback");
    m_state = std::make_shared<State>(std::move(callback));
}

void Completion::complete()
{
    // Released on the way out, also when the callback throws.
    std::shared_ptr<State> const state = std::move(m_state);
    if (state && !state->done.exchange(true))
        state->callback();
}

Delivery::Delivery(
    Batch batch_value, Completion completion_value, std::shared_ptr<std::atomic<bool>> live_flag)
    : batch(std::move(batch_value))
    , completion(std::move(completion_value))
    , live(std::move(live_flag))
{
}

bool Delivery::valid() const
{
    return live && live->load();
}

} // namespace kzr::filesystem_observation
