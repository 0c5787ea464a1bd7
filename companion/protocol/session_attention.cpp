/*
 * Ranks a session record from 1 to 3 by how much it wants a look. The entry point reads the record
 * once into a bundle of facts, then its lifecycle picks one of two rule sets: active sessions are
 * judged by attention, outcome and phase, the others by how they ended. The two override flags are
 * each tested first in their own rule set, so neither affects the other group.
 */
#include "companion/protocol/session_attention.h"

#include "companion/protocol/session_wire_names.h"

#include <QLatin1StringView>
#include <QString>

namespace corvantic::companion {

namespace {

using namespace Qt::StringLiterals;

constexpr int low = 1;
constexpr int middle = 2;
constexpr int high = 3;

// The members a priority looks at, each empty when absent or not of its vocabulary.
struct Attention_facts {
    explicit Attention_facts(QJsonObject const& record)
        : attention(record.value("attention"_L1).toBool(false))
        , lifecycle(session_lifecycle_from_wire(text(record, "lifecycle"_L1)))
        , phase(session_phase_from_wire(text(record, "phase"_L1)))
        , outcome(session_outcome_from_wire(text(record, "outcome"_L1)))
        , phase_evidence(session_evidence_from_wire(text(record, "phase_evidence"_L1)))
        , outcome_evidence(session_evidence_from_wire(text(record, "outcome_evidence"_L1)))
        , attention_evidence(session_evidence_from_wire(text(record, "attention_evidence"_L1)))
    {
    }

    // A missing or non-string member gives an empty string, which matches no wire name, so the
    // fact stays empty instead of failing.
    static QString text(QJsonObject const& record, QLatin1StringView name)
    {
        return record.value(name).toString();
    }

    bool attention;
    std::optional<Session_lifecycle> lifecycle;
    std::optional<Session_phase> phase;
    std::optional<Session_outcome> outcome;
    std::optional<Session_evidence> phase_evidence;
    std::optional<Session_evidence> outcome_evidence;
    std::optional<Session_evidence> attention_evidence;
};

// A quiet session that reports no phase, outcome or attention of its own.
bool reports_nothing(Attention_facts const& facts)
{
    // The members must really say so: a record without a phase holds an empty optional, which does
    // not equal `unknown`, and so does not count as quiet.
    return facts.phase == Session_phase::unknown && facts.phase_evidence == Session_evidence::none
        && facts.attention_evidence == Session_evidence::none
        && facts.outcome == Session_outcome::none
        && facts.outcome_evidence == Session_evidence::none;
}

int active_priority(Attention_facts const& facts, QStringView mode, bool lower_active)
{
    if (lower_active)
        return low;
    // The flag settles the rank before outcome and phase are seen: with merely inferred evidence a
    // session ranks 1, even if its phase is awaiting_input, which would otherwise give 2.
    if (facts.attention)
        return facts.attention_evidence == Session_evidence::confirmed ? high : low;
    if (facts.outcome == Session_outcome::failed || facts.outcome == Session_outcome::interrupted)
        return low;
    if (facts.phase == Session_phase::awaiting_input)
        return middle;
    if (mode == u"quiet" && reports_nothing(facts))
        return middle;
    return low;
}

int inactive_priority(Attention_facts const& facts, bool raise_inactive)
{
    if (raise_inactive)
        return high;
    // A lifecycle that could not be read lands here too and counts as closed, hence 1.
    switch (facts.lifecycle.value_or(Session_lifecycle::closed)) {
    case Session_lifecycle::failed:
    case Session_lifecycle::cancelled:
    case Session_lifecycle::interrupted:
        return middle;
    default:
        return low;
    }
}

} // namespace

int session_attention_priority(
    QJsonObject const& record, bool raise_inactive, QStringView mode, bool lower_active)
{
    Attention_facts const facts(record);
    if (facts.lifecycle && is_active_session_lifecycle(*facts.lifecycle))
        return active_priority(facts, mode, lower_active);
    return inactive_priority(facts, raise_inactive);
}

} // namespace corvantic::companion
