/*
 * Reads and checks the two observation intervals and implements the one-shot completion that
 * travels with a delivered batch. Configuration::from_settings and validate() both go through
 * detail::check_interval, so they accept the same range. Copies of a Completion share one State,
 * whose atomic flag decides who runs the callback: the first complete() or, failing that, the
 * State's destructor.
 */
#include "filesystem_observation/types.h"

#include <QVariant>

#include <stdexcept>
#include <string>
#include <utility>

namespace kzr::filesystem_observation {
namespace {

// A missing key yields the fallback, which then passes the same range check as a stored value.
// Only a failed conversion names the key in its error.
std::chrono::milliseconds interval_setting(
    QSettings const& settings, QString const& key, long long fallback)
{
    bool converted = false;
    long long const value =
        settings.value(key, QVariant(static_cast<qlonglong>(fallback))).toLongLong(&converted);
    if (!converted)
        throw std::invalid_argument(
            QStringLiteral("Invalid observation setting: %1").arg(key).toUtf8().toStdString());
    std::chrono::milliseconds const interval(value);
    detail::check_interval(interval);
    return interval;
}

} // namespace

namespace detail {

void check_interval(std::chrono::milliseconds interval)
{
    // An interval of 86'400'000 becomes 86'399'999 after the subtraction and passes; 0 becomes the
    // largest unsigned value and is refused.
    constexpr unsigned long long longest_ms = 86'400'000;
    // Zero and negative counts wrap to large values, so one comparison refuses both ends.
    if (static_cast<unsigned long long>(interval.count()) - 1 >= longest_ms)
        throw std::invalid_argument("Observation interval must be between 1 ms and 24 hours");
}

} // namespace detail

Configuration Configuration::from_settings(QSettings const& settings)
{
    Configuration configuration;
    configuration.general_interval = interval_setting(settings,
        QStringLiteral("observation/general_interval_ms"), configuration.general_interval.count());
    configuration.document_interval =
        interval_setting(settings, QStringLiteral("observation/document_interval_ms"),
            configuration.document_interval.count());
    return configuration;
}

void Configuration::validate() const
{
    detail::check_interval(general_interval);
    detail::check_interval(document_interval);
}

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

// Moving the state out makes a second call on this object do nothing, while the flag stops the
// other copies. A throwing callback reaches the caller and is not run again.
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
    // A default-constructed Delivery has no flag and counts as not valid.
    return live && live->load();
}

} // namespace kzr::filesystem_observation
