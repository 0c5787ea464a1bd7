/*
 * Translates between the session enumerations and their words on the wire. One table per
 * enumeration serves both directions, with a word's position standing for the enumerator's number,
 * so the tables must follow the enumerations exactly. Two readings lie outside the tables: an
 * extra lifecycle word and a list of evidence sources, both of which are read but not written
 * back. The byte variants answer only whether a word is known, and must accept the same words as
 * the readers.
 */
#include "companion/protocol/session_wire_names.h"

#include "companion/protocol/detail/vocabulary_bytes.h"

#include <QLatin1StringView>

#include <algorithm>
#include <array>

namespace corvantic::companion {

namespace {

using namespace Qt::StringLiterals;

// Position is meaning: "closed" sits at index 3 and reads as the enumerator with value 3.
// Reordering or inserting a word without changing the enumeration would silently shift the rest.
constexpr std::array lifecycle_names {
    "pending"_L1,
    "reserved"_L1,
    "running"_L1,
    "closed"_L1,
    "failed"_L1,
    "cancelled"_L1,
    "interrupted"_L1,
};

// Repeats the lifecycle words one place later, because "unknown" comes first: "pending" is 1 here
// but 0 above. The two tables cannot stand in for each other.
constexpr std::array phase_names {
    "unknown"_L1,
    "pending"_L1,
    "reserved"_L1,
    "running"_L1,
    "closed"_L1,
    "failed"_L1,
    "cancelled"_L1,
    "interrupted"_L1,
    "working"_L1,
    "awaiting_input"_L1,
    "task_pending"_L1,
    "task_running"_L1,
    "task_completed"_L1,
    "task_failed"_L1,
    "task_cancelled"_L1,
    "task_interrupted"_L1,
};

constexpr std::array outcome_names {
    "none"_L1,
    "succeeded"_L1,
    "failed"_L1,
    "cancelled"_L1,
    "interrupted"_L1,
};

constexpr std::array evidence_names { "none"_L1, "inferred"_L1, "confirmed"_L1 };

// Only searched for membership, so unlike in the other tables the order carries no meaning.
constexpr std::array confirmed_evidence_sources {
    "task_lifecycle"_L1,
    "task_terminal"_L1,
    "terminal_lifecycle"_L1,
    "provider_event"_L1,
    "orchestration_store"_L1,
};

template <typename Enum, std::size_t N>
std::optional<Enum> from_wire(std::array<QLatin1StringView, N> const& names, QStringView name)
{
    for (std::size_t i = 0; i < N; ++i) {
        if (names[i] == name)
            return static_cast<Enum>(i);
    }
    return std::nullopt;
}

template <std::size_t N>
bool contains_bytes(std::array<QLatin1StringView, N> const& names, QByteArrayView name) noexcept
{
    return std::any_of(names.begin(), names.end(), [name](QLatin1StringView word) {
        // Compares the raw bytes, length and case included, so no string needs to be decoded or
        // allocated.
        return QByteArrayView(word.data(), word.size()) == name;
    });
}

template <typename Enum, std::size_t N>
QString wire_name(std::array<QLatin1StringView, N> const& names, Enum value)
{
    auto const index = static_cast<std::int32_t>(value);
    // An enumeration with a fixed underlying type can hold numbers without an enumerator, so the
    // index is checked before it is used on the table.
    if (index < 0 || static_cast<std::size_t>(index) >= N)
        return {};
    return names[static_cast<std::size_t>(index)];
}

} // namespace

std::optional<Session_lifecycle> session_lifecycle_from_wire(QStringView name)
{
    // Reads as running, so writing the result back gives "running" and not the word received.
    if (name == u"awaiting_input")
        return Session_lifecycle::running;
    return from_wire<Session_lifecycle>(lifecycle_names, name);
}

std::optional<Session_phase> session_phase_from_wire(QStringView name)
{
    return from_wire<Session_phase>(phase_names, name);
}

std::optional<Session_outcome> session_outcome_from_wire(QStringView name)
{
    return from_wire<Session_outcome>(outcome_names, name);
}

std::optional<Session_evidence> session_evidence_from_wire(QStringView name)
{
    // No word stands in both lists, so the order of the two lookups does not affect the result.
    // Which source was named is lost here.
    if (std::find(confirmed_evidence_sources.begin(), confirmed_evidence_sources.end(), name)
        != confirmed_evidence_sources.end())
        return Session_evidence::confirmed;
    return from_wire<Session_evidence>(evidence_names, name);
}

namespace detail {

bool is_session_lifecycle_wire_bytes(QByteArrayView name) noexcept
{
    // Repeats the extra word from the reader above; the two must change together, or a word could
    // pass one check and fail the other.
    return name == "awaiting_input" || contains_bytes(lifecycle_names, name);
}

bool is_session_phase_wire_bytes(QByteArrayView name) noexcept
{
    return contains_bytes(phase_names, name);
}

bool is_session_outcome_wire_bytes(QByteArrayView name) noexcept
{
    return contains_bytes(outcome_names, name);
}

bool is_session_evidence_wire_bytes(QByteArrayView name) noexcept
{
    return contains_bytes(confirmed_evidence_sources, name) || contains_bytes(evidence_names, name);
}

} // namespace detail

QString session_lifecycle_wire_name(Session_lifecycle lifecycle)
{
    return wire_name(lifecycle_names, lifecycle);
}

QString session_phase_wire_name(Session_phase phase)
{
    return wire_name(phase_names, phase);
}

QString session_outcome_wire_name(Session_outcome outcome)
{
    return wire_name(outcome_names, outcome);
}

} // namespace corvantic::companion
