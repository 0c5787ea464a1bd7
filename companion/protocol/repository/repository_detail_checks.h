#pragma once

#include "companion/base/result.h"
#include "companion/protocol/protocol_basics.h"

#include <QJsonObject>
#include <QJsonValue>
#include <QString>

namespace corvantic::companion {

// The checks that every repository detail payload and result shares. Members are read with
// repository_fields::detail_reader.

struct Repository_interest {
    bool is_null = false; // "repository_id" is null: no repository is followed
};

struct Repository_read_state {
    bool ready = false; // not loading and no error
};

// "repository_id" (an identity or null) and "generation" (canonical decimal, not zero).
[[nodiscard]] Result<Repository_interest, Protocol_error> validate_repository_interest(
    QJsonObject const& object, QString const& path);

// {"loading", "error"} of one section.
[[nodiscard]] Result<Repository_read_state, Protocol_error> validate_repository_read_state(
    QJsonValue const& value, QString const& path);

// The "repository_detail.read" object at `path`, under the negotiated version.
[[nodiscard]] Protocol_error validate_repository_detail_capability(
    QJsonValue const& value, int version, QString const& path);

// What every repository payload begins with: "server_time_ms", the "capability" under the
// negotiated version, then the repository interest.
[[nodiscard]] Result<Repository_interest, Protocol_error> validate_repository_payload_head(
    QJsonObject const& payload, int version, QString const& path);

// A 40- or 64-digit lowercase hexadecimal object ID in member `key`.
[[nodiscard]] Protocol_error validate_git_object_id(
    QJsonObject const& object, char const* key, QString const& path);

} // namespace corvantic::companion
