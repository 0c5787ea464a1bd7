#pragma once

#include "companion/protocol/protocol_basics.h"

#include <QJsonArray>
#include <QJsonObject>
#include <QJsonValue>
#include <QString>

#include <cstdint>
#include <optional>

namespace corvantic::companion {

// The desktop's view of its repository collection as a whole.
struct Repository_collection_state {
    bool loading = false;
    QString error; // empty when there is none
};

// An accepted "repositories.read" publication.
struct Repository_capability_value {
    bool loading = false;
    QString error;
    QJsonArray records; // the array as received: every record passed
};

struct Repository_capability_decode_result {
    std::optional<Repository_capability_value> value; // only on success
    Protocol_error error;
    std::int64_t server_time_ms = 0; // set by decode_repository_replacement_payload only
};

[[nodiscard]] bool is_repositories_read_version_supported(int version) noexcept;

// Desktop side: the capability value that heads the repository records.
[[nodiscard]] QJsonObject repository_capability_envelope(
    Repository_collection_state const& state, int version);

[[nodiscard]] Protocol_error validate_repository_collection_state(
    QJsonObject const& state, QString const& path);

// One repository record on its own; uniqueness and family agreement across records are checked
// by decode_repository_capability_value.
[[nodiscard]] Protocol_error validate_repository_record(
    QJsonObject const& record, QString const& path, int version);

// The capability value and its record array as one publication. Records are reported at
// "records[i]" whatever `path` is.
[[nodiscard]] Repository_capability_decode_result decode_repository_capability_value(
    QJsonValue const& capability, QJsonArray const& records, int version, QString const& path);

// The payload of "repositories.replaced".
[[nodiscard]] Repository_capability_decode_result decode_repository_replacement_payload(
    QJsonObject const& payload, int version, QString const& path);

} // namespace corvantic::companion
