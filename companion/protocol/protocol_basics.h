#pragma once

#include <QString>
#include <QStringView>

#include <cstdint>
#include <optional>

namespace corvantic::companion {

inline constexpr int companion_protocol_major = 1;
inline constexpr int companion_protocol_minor = 0;

enum class Message_kind : std::int32_t {
    hello = 0,
    welcome = 1,
    snapshot_part = 2,
    event = 3,
    request = 4,
    response = 5,
};

enum class Message_size_class : std::int32_t {
    standard = 0,
    large = 1,
};

enum class Protocol_error_code : std::int32_t {
    none = 0,
    invalid_utf8 = 1,
    message_too_large = 2,
    malformed_json = 3,
    root_not_object = 4,
    missing_field = 5,
    invalid_field_type = 6,
    field_out_of_range = 7,
    invalid_decimal_sequence = 8,
    json_depth_exceeded = 9,
    object_member_limit_exceeded = 10,
    collection_limit_exceeded = 11,
    json_value_limit_exceeded = 12,
    string_limit_exceeded = 13,
    unknown_message_type = 14,
    unknown_capability = 15,
    unknown_event = 16,
    unknown_operation = 17,
    protocol_major_mismatch = 18,
    protocol_minor_mismatch = 19,
    invalid_message = 20,
    invalid_state_transition = 21,
};

// A decoding or validation failure. `field` is a JSON path relative to the message root
// ("records[3].session_id"), or "message" when the message as a whole is at fault.
struct Protocol_error {
    Protocol_error_code code = Protocol_error_code::none;
    QString field;
    QString message;

    [[nodiscard]] bool ok() const noexcept { return code == Protocol_error_code::none; }
    friend bool operator==(Protocol_error const&, Protocol_error const&) = default;
};

enum class Snapshot_collection : std::int32_t {
    sessions = 0,
    repositories = 1,
    accounts = 2,
    launchers = 3,
};

[[nodiscard]] std::int64_t maximum_message_bytes(Message_size_class size_class) noexcept;

[[nodiscard]] QString protocol_error_code_name(Protocol_error_code code);
[[nodiscard]] QString message_kind_name(Message_kind kind);
[[nodiscard]] QString snapshot_collection_name(Snapshot_collection collection);
[[nodiscard]] std::optional<Snapshot_collection> snapshot_collection_from_name(QStringView name);

// Lowercase UUID text without braces that is not the null UUID: the one identity form.
[[nodiscard]] bool is_canonical_identity(QStringView text);

// First 64 bits of the SHA-256 of an identity, as hex: how identities appear in logs.
[[nodiscard]] QString diagnostic_identity_tag(QStringView text);

[[nodiscard]] bool is_valid_capability_name(QStringView text);

} // namespace corvantic::companion
