/*
 * Tabulates the text members of a session record with the limits their values must meet, and the
 * numeric bounds used beside that table. Two spans split the table by position into title sources
 * and the record's own members, and the proof picks rows from both by index. Moving or inserting a
 * row therefore changes which rule a member gets. Everything is a compile-time constant, so there
 * is no state and no order of calls.
 */
#pragma once

#include <QLatin1StringView>

#include <array>
#include <cstdint>
#include <span>

// The rules of session record members that the record validator and the preflight's proof of
// session records both follow, in one place.

namespace corvantic::companion::detail {

enum class Session_field_kind : std::int32_t {
    plain = 0,
    canonical_identity = 1,
    canonical_decimal = 2,
};

// One text member of a session record; the length counts UTF-16 code units.
struct Session_field_spec {
    QLatin1StringView name;
    bool required = false;
    // Independent of `required`: run_id must be present but may be "", while generation may be
    // absent but not "".
    bool empty_allowed = false;
    std::int64_t maximum_length = 0;
    Session_field_kind kind = Session_field_kind::plain;
};

// The first four rows are the title sources, the rest the record's own members.
inline constexpr std::array<Session_field_spec, 22> session_text_fields { {
    { QLatin1StringView("fallback_title"), true, true, 1'024, Session_field_kind::plain },
    { QLatin1StringView("agent_title"), true, true, 120, Session_field_kind::plain },
    { QLatin1StringView("native_title"), true, true, 1'024, Session_field_kind::plain },
    { QLatin1StringView("manual_title"), true, true, 120, Session_field_kind::plain },
    { QLatin1StringView("session_id"), true, false, 36, Session_field_kind::canonical_identity },
    { QLatin1StringView("run_id"), true, true, 36, Session_field_kind::canonical_identity },
    { QLatin1StringView("launcher_id"), true, true, 256, Session_field_kind::plain },
    { QLatin1StringView("account_id"), true, true, 256, Session_field_kind::plain },
    { QLatin1StringView("role"), true, false, 64, Session_field_kind::plain },
    { QLatin1StringView("title"), true, true, 120, Session_field_kind::plain },
    { QLatin1StringView("lifecycle"), true, false, 256, Session_field_kind::plain },
    { QLatin1StringView("lifecycle_evidence"), true, false, 256, Session_field_kind::plain },
    { QLatin1StringView("phase"), true, false, 256, Session_field_kind::plain },
    { QLatin1StringView("phase_evidence"), true, false, 256, Session_field_kind::plain },
    { QLatin1StringView("outcome"), true, false, 256, Session_field_kind::plain },
    { QLatin1StringView("outcome_evidence"), true, false, 256, Session_field_kind::plain },
    { QLatin1StringView("attention_evidence"), true, true, 256, Session_field_kind::plain },
    { QLatin1StringView("capability_mode"), true, false, 256, Session_field_kind::plain },
    { QLatin1StringView("runtime_session_id"), false, false, 20,
        Session_field_kind::canonical_decimal },
    { QLatin1StringView("generation"), false, false, 256, Session_field_kind::plain },
    { QLatin1StringView("repository_id"), false, false, 36,
        Session_field_kind::canonical_identity },
    { QLatin1StringView("card_key"), false, false, 36, Session_field_kind::canonical_identity },
} };

inline constexpr auto title_source_fields = std::span(session_text_fields).first(4);
// Indexes restart here, so session_id, row 4 of the whole table, is row 0 of this span.
inline constexpr auto record_text_fields = std::span(session_text_fields).subspan(4);

// Applies on top of the length in code units. A code unit takes at most three UTF-8 bytes, so
// 1'024 units stay within 3'072 bytes.
inline constexpr std::int64_t maximum_session_text_utf8_bytes = 262'144;
// Counted in bytes, unlike the row lengths above.
inline constexpr std::int64_t maximum_session_display_utf8_bytes = 1'024;
// Up to here a double holds every integer exactly, so a number stored as a double keeps its value.
inline constexpr std::int64_t maximum_json_safe_integer = 9'007'199'254'740'991; // 2^53 - 1
inline constexpr int title_sources_full_version = 2;
// The version itself and the four titles.
inline constexpr int title_sources_full_members = 5;

} // namespace corvantic::companion::detail
