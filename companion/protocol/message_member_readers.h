#pragma once

#include "companion/protocol/protocol_basics.h"

#include <QJsonObject>
#include <QLatin1StringView>
#include <QString>

#include <cstdint>

namespace corvantic::companion {

struct Companion_preflight_facts;

// Readers of one member of a parsed message object. Each returns the first rule the member
// breaks, with the key as its field, and writes `value` only on success.

[[nodiscard]] Protocol_error read_required_string(
    QJsonObject const& object, QLatin1StringView key, qsizetype maximum_utf8_bytes, QString& value);

// A decimal sequence: a text of canonical ASCII digits within the unsigned 64-bit range.
[[nodiscard]] Protocol_error read_decimal_sequence(
    QJsonObject const& object, QLatin1StringView key, std::uint64_t& value);

// The same two for a member of the root: with facts, a text the scan captured whole and that
// plainly meets the rule is taken as it is; anything else is read from the document, which
// names what is wrong with it.
[[nodiscard]] Protocol_error read_required_string(QJsonObject const& root, QLatin1StringView key,
    qsizetype maximum_utf8_bytes, Companion_preflight_facts const* facts, QString& value);
[[nodiscard]] Protocol_error read_decimal_sequence(QJsonObject const& root, QLatin1StringView key,
    Companion_preflight_facts const* facts, std::uint64_t& value);

// Whether the root has the member, from the facts when they know.
[[nodiscard]] bool has_root_member(
    QJsonObject const& root, QLatin1StringView key, Companion_preflight_facts const* facts);

[[nodiscard]] Protocol_error read_required_object(
    QJsonObject const& object, QLatin1StringView key, QJsonObject& value);

// With facts the integer is judged by the lexeme the scan captured, so 1.0 and 1e0 are refused;
// without them (a message the encoder built) by its parsed value. Facts are for root members.
[[nodiscard]] Protocol_error read_exact_integer(QJsonObject const& object, QLatin1StringView key,
    std::int64_t minimum, std::int64_t maximum, Companion_preflight_facts const* facts,
    std::int64_t& value);

struct Protocol_version {
    std::int32_t major = 0;
    std::int32_t minor = 0;
};

// The frozen protocol numbers; a wrong major is reported before the minor is read.
[[nodiscard]] Protocol_error read_protocol_version(
    QJsonObject const& object, Companion_preflight_facts const* facts, Protocol_version& version);

} // namespace corvantic::companion
