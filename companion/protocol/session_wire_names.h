#pragma once

#include <QString>
#include <QStringView>

#include <cstdint>
#include <optional>

namespace corvantic::companion {

enum class Session_lifecycle : std::int32_t {
    pending = 0,
    reserved = 1,
    running = 2,
    closed = 3,
    failed = 4,
    cancelled = 5,
    interrupted = 6,
};

enum class Session_phase : std::int32_t {
    unknown = 0,
    pending = 1,
    reserved = 2,
    running = 3,
    closed = 4,
    failed = 5,
    cancelled = 6,
    interrupted = 7,
    working = 8,
    awaiting_input = 9,
    task_pending = 10,
    task_running = 11,
    task_completed = 12,
    task_failed = 13,
    task_cancelled = 14,
    task_interrupted = 15,
};

enum class Session_outcome : std::int32_t {
    none = 0,
    succeeded = 1,
    failed = 2,
    cancelled = 3,
    interrupted = 4,
};

enum class Session_evidence : std::int32_t {
    none = 0,
    inferred = 1,
    confirmed = 2,
};

// Wire names compare case-sensitively; an unknown text reads as nothing.
// "awaiting_input" still reads as a running lifecycle, but is never written.
[[nodiscard]] std::optional<Session_lifecycle> session_lifecycle_from_wire(QStringView name);
[[nodiscard]] std::optional<Session_phase> session_phase_from_wire(QStringView name);
[[nodiscard]] std::optional<Session_outcome> session_outcome_from_wire(QStringView name);
// The named evidence sources all read as confirmed.
[[nodiscard]] std::optional<Session_evidence> session_evidence_from_wire(QStringView name);

// Empty for a value outside the enumeration.
[[nodiscard]] QString session_lifecycle_wire_name(Session_lifecycle lifecycle);
[[nodiscard]] QString session_phase_wire_name(Session_phase phase);
[[nodiscard]] QString session_outcome_wire_name(Session_outcome outcome);

[[nodiscard]] constexpr bool is_active_session_lifecycle(Session_lifecycle lifecycle) noexcept
{
    return lifecycle == Session_lifecycle::pending || lifecycle == Session_lifecycle::reserved
        || lifecycle == Session_lifecycle::running;
}

} // namespace corvantic::companion
