#pragma once

#include "companion/protocol/json/json_preflight.h"
#include "companion/protocol/protocol_basics.h"

#include <QLatin1StringView>
#include <QStringView>

#include <array>
#include <cstdint>

namespace corvantic::companion {

// What the JSON text of every companion message must keep.
inline constexpr Json_preflight_limits companion_message_json_limits {
    32,
    1'000'000,
    256,
    32'768,
    262'144,
    128,
    false,
    true,
};

// Bounds of the members of the six message kinds, in UTF-8 bytes for texts.
inline constexpr qsizetype maximum_message_text_bytes = 256;
inline constexpr qsizetype maximum_credential_bytes = 1'024;
inline constexpr qsizetype maximum_error_message_bytes = 4'096;
inline constexpr qsizetype maximum_decimal_sequence_bytes = 20;
inline constexpr std::int64_t maximum_protocol_number = 65'535;
inline constexpr std::int64_t maximum_server_time_ms = 9'007'199'254'740'991; // 2^53 - 1
inline constexpr std::int64_t maximum_snapshot_part_count = 131'072;
inline constexpr std::int64_t maximum_snapshot_offset = 32'768;
inline constexpr qsizetype maximum_snapshot_fragment_records = 32'768;

// Session members whose integers must be written as exact lexemes wherever session records
// travel: in snapshot parts of the sessions collection and in "sessions.upserted" events.
inline constexpr std::array<QLatin1StringView, 7> session_counter_member_names {
    QLatin1StringView("task_count"),
    QLatin1StringView("phase_age_ms"),
    QLatin1StringView("session_age_ms"),
    QLatin1StringView("activity_age_ms"),
    QLatin1StringView("completed_task_count"),
    QLatin1StringView("diagnostic_utf8_bytes"),
    QLatin1StringView("repository_path_utf8_bytes"),
};

// Whether an event of this name may carry an attachment of this many bytes. Only a few events
// allow one at all; the error names "binary_payload".
[[nodiscard]] Protocol_error check_binary_attachment(
    QStringView event_name, qsizetype attachment_bytes);

} // namespace corvantic::companion
