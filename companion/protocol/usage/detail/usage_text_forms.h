#pragma once

#include <QDate>
#include <QJsonValue>
#include <QStringView>

#include <cstdint>
#include <optional>

// The text forms that usage and presentation records share. Each takes the JSON value as it
// came, so a member of the wrong type simply does not have the form.
namespace corvantic::companion::detail {

// Well-formed UTF-16 without U+0000: text that survives every encoding the peers use.
[[nodiscard]] bool is_well_formed_text(QStringView text);

// A non-empty well-formed string of at most 256 UTF-8 bytes.
[[nodiscard]] bool is_bounded_identifier(QJsonValue const& value);

// A bounded identifier ending in ":" and 64 lowercase hex digits, the colon not first.
[[nodiscard]] bool is_usage_account_identifier(QJsonValue const& value);

// "#" and six uppercase hex digits.
[[nodiscard]] bool is_accent_colour(QJsonValue const& value);

// A capability name of at most 32 characters.
[[nodiscard]] bool is_icon_key(QJsonValue const& value);

// "yyyy-MM-dd" that Qt parses and prints back unchanged.
[[nodiscard]] std::optional<QDate> calendar_date(QJsonValue const& value);

// The value of a JSON string holding a canonical decimal counter.
[[nodiscard]] std::optional<std::uint64_t> canonical_decimal_value(QJsonValue const& value);

// The value of a JSON number that is an integer within the signed 64-bit range.
[[nodiscard]] std::optional<std::int64_t> exact_json_integer(QJsonValue const& value);

} // namespace corvantic::companion::detail
