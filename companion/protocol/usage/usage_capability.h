#pragma once

#include "companion/protocol/protocol_basics.h"
#include "companion/protocol/usage/usage_resource_limits.h"

#include <QJsonArray>
#include <QJsonObject>
#include <QJsonValue>
#include <QString>

#include <cstdint>
#include <optional>

namespace corvantic::companion {

enum class Usage_capability_state : std::int32_t {
    ready = 0,
    unavailable = 1,
};

// One "usage.read" publication: the accounts and launchers collections, each headed by the same
// envelope.
struct Usage_capability_value {
    Usage_capability_state state = Usage_capability_state::unavailable;
    std::uint64_t projection_revision = 0;
    QString error_display;
    bool error_complete = true;
    std::int64_t error_utf8_bytes = 0;
    QJsonArray accounts; // as received
    QJsonArray launchers; // as received

    friend bool operator==(Usage_capability_value const&, Usage_capability_value const&) = default;
};

struct Usage_capability_decode_result {
    std::optional<Usage_capability_value> value; // engaged exactly when `error` is none
    Protocol_error error;
    Usage_resource_accounting resources; // what the publication costs, filled in on failure too
};

[[nodiscard]] bool is_usage_read_version_supported(int version) noexcept;

// Desktop side: the envelope that heads both collections. An unavailable one summarises
// `error_text`.
[[nodiscard]] QJsonObject usage_capability_envelope(Usage_capability_state state,
    std::uint64_t projection_revision, QString const& error_text, int version);

// The publication's size as compact JSON, its JSON values and its records. A publication that
// the JSON bounds refuse costs the largest value in bytes and values, so no limit admits it.
[[nodiscard]] Usage_resource_accounting account_usage_publication_resources(
    QJsonValue const& accounts_envelope, QJsonArray const& account_records,
    QJsonValue const& launchers_envelope, QJsonArray const& launcher_records);

// Checks both collections together against each other and `limits`. `field_path` is the path of
// the publication ("snapshot.usage"); records are reported at its ".accounts[i]" and
// ".launchers[i]".
[[nodiscard]] Usage_capability_decode_result decode_usage_capability_pair(
    QJsonValue const& accounts_envelope, QJsonArray const& account_records,
    QJsonValue const& launchers_envelope, QJsonArray const& launcher_records,
    int capability_version, Usage_resource_limits const& limits, QString const& field_path);

// Desktop side: the pair check without limits, refusing what cannot be costed at all.
[[nodiscard]] Usage_capability_decode_result validate_usage_capability_pair(
    QJsonValue const& accounts_envelope, QJsonArray const& account_records,
    QJsonValue const& launchers_envelope, QJsonArray const& launcher_records,
    int capability_version, QString const& field_path);

} // namespace corvantic::companion
