/*
 * Turns mirrored connection, terminal and session values into the words shown for them, and
 * derives a session's visibility and liveness. The label functions share one table lookup indexed
 * by the enumerator's number. Liveness is computed from the activity age stored in the session
 * plus the time elapsed since, and a companion function tells how long that level will last; both
 * use the same eligibility test and thresholds, so they must change together.
 */
#include "mobile/src/mirrored_values.h"

#include <algorithm>
#include <array>

namespace corvantic_mobile {

using namespace Qt::StringLiterals;

namespace {

// The word of `value` in `words`, or `fallback` for a value outside them.
template <typename Enumeration, std::size_t count>
QString word_of(Enumeration value, std::array<QLatin1StringView, count> const& words,
    QLatin1StringView fallback)
{
    // The number is the table index, so each table must list its words in enumerator order. Signed
    // 64-bit comparison lets a negative value reach the fallback instead of wrapping to a large
    // index.
    auto const index = static_cast<std::int64_t>(value);
    if (index < 0 || index >= static_cast<std::int64_t>(count))
        return fallback;
    return words[static_cast<std::size_t>(index)];
}

constexpr qint64 k_fresh_output_ms = 45'000;
constexpr qint64 k_recent_output_ms = 180'000;

bool is_live_eligible(Mirrored_session const& session)
{
    // A negative age means no known activity. Rejecting it here also keeps the threshold
    // subtractions in the callers from overflowing.
    if (session.lifecycle != Session_lifecycle::running || session.activity_age_ms < 0)
        return false;
    return session.phase == Session_phase::running || session.phase == Session_phase::working
        || session.phase == Session_phase::task_running;
}

} // namespace

QString connection_state_label(Connection_state state)
{
    static constexpr std::array words { "unpaired"_L1, "connecting"_L1, "searching"_L1, "online"_L1,
        "offline"_L1, "revoked"_L1, "superseded"_L1 };
    return word_of(state, words, words[0]);
}

QString connection_carrier_label(Connection_carrier carrier)
{
    static constexpr std::array words { QLatin1StringView(), "local"_L1, "relay"_L1 };
    return word_of(carrier, words, QLatin1StringView());
}

QString terminal_viewport_return_to_tail_state_label(Terminal_viewport_return_to_tail_state state)
{
    static constexpr std::array words { "idle"_L1, "awaiting_response"_L1, "awaiting_frame"_L1,
        "confirmed"_L1, "rejected"_L1, "indeterminate"_L1, "retired"_L1 };
    return word_of(state, words, words[0]);
}

QString session_lifecycle_label(Session_lifecycle lifecycle)
{
    static constexpr std::array words { "pending"_L1, "reserved"_L1, "running"_L1, "closed"_L1,
        "failed"_L1, "cancelled"_L1, "interrupted"_L1 };
    return word_of(lifecycle, words, words[0]);
}

QString session_phase_label(Session_phase phase)
{
    static constexpr std::array words { "unknown"_L1, "pending"_L1, "reserved"_L1, "running"_L1,
        "closed"_L1, "failed"_L1, "cancelled"_L1, "interrupted"_L1, "working"_L1,
        "awaiting input"_L1, "task pending"_L1, "task running"_L1, "task completed"_L1,
        "task failed"_L1, "task cancelled"_L1, "task interrupted"_L1 };
    return word_of(phase, words, words[0]);
}

QString session_outcome_label(Session_outcome outcome)
{
    static constexpr std::array words { QLatin1StringView(), "succeeded"_L1, "failed"_L1,
        "cancelled"_L1, "interrupted"_L1 };
    return word_of(outcome, words, QLatin1StringView());
}

bool session_lifecycle_is_running(Session_lifecycle lifecycle)
{
    // Relies on the enumerators before closed being the unfinished ones, so pending and reserved
    // count as running too. The liveness test is stricter and takes the running lifecycle alone.
    return static_cast<std::int32_t>(lifecycle)
        < static_cast<std::int32_t>(Session_lifecycle::closed);
}

bool session_is_visible(Mirrored_session const& session)
{
    // An ended session stays visible only while it has a generation or can still be targeted by an
    // action.
    return session_lifecycle_is_running(session.lifecycle) || session.has_generation
        || !session.action_target_key.isEmpty();
}

// The age now is activity_age_ms + elapsed; both may be near the 64-bit limit, so the thresholds
// are compared against elapsed instead of forming the sum.
int session_liveness_at(Mirrored_session const& session, qint64 elapsed_ms)
{
    if (!is_live_eligible(session))
        return 0;
    qint64 const elapsed = std::max<qint64>(elapsed_ms, 0);
    qint64 const age = session.activity_age_ms;
    // With age 40,000 and elapsed 10,000, 5,000 ms remained of the fresh span, so this fails;
    // 140,000 remained of the recent one, so the level is 2.
    if (elapsed < k_fresh_output_ms - age)
        return 1;
    if (elapsed < k_recent_output_ms - age)
        return 2;
    return 3;
}

qint64 session_liveness_transition_delay_ms(Mirrored_session const& session, qint64 elapsed_ms)
{
    if (!is_live_eligible(session))
        return -1;
    qint64 const elapsed = std::max<qint64>(elapsed_ms, 0);
    qint64 const age = session.activity_age_ms;
    // The comparison is strict, so waiting exactly the returned delay lands on the next level. Age
    // 40,000 and elapsed 10,000 give 130,000 below; at elapsed 140,000 the level becomes 3.
    if (elapsed < k_fresh_output_ms - age)
        return k_fresh_output_ms - age - elapsed;
    if (elapsed < k_recent_output_ms - age)
        return k_recent_output_ms - age - elapsed;
    // Level 3 is the last and does not change with time alone, so it gives the same -1 as an
    // ineligible session.
    return -1;
}

} // namespace corvantic_mobile
