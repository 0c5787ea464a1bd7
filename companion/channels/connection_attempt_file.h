#pragma once

#include "companion/protocol/channel_control.h"

#include <QString>

#include <optional>

// "connection_attempt.json": the phone's last connection attempt for one client and credential,
// kept so that a broken connection can later be recovered under the authority of the attempt
// that started it, and so that generations never repeat. Begin and claim are serialised between
// processes by a lock file that is tried once, without waiting.
namespace corvantic::companion {

// The saved attempt for exactly this client and credential; nothing, without a message, when
// none is saved or it belongs to another.
[[nodiscard]] std::optional<Connection_attempt> read_companion_connection_attempt(
    QString const& client_id, QString const& credential_id, QString const& root,
    QString* error = nullptr);

// A new `connect` attempt that continues the saved generation, whoever it was saved for, and
// replaces the saved record with this client's and credential's.
[[nodiscard]] std::optional<Connection_attempt> begin_companion_connection_attempt(
    QString const& client_id, QString const& credential_id, QString const& root,
    QString* error = nullptr);

// A `recover` attempt that continues the saved recovery chain of exactly this client and
// credential, under the authority of the attempt that began it.
[[nodiscard]] std::optional<Connection_attempt> claim_companion_connection_attempt(
    QString const& client_id, QString const& credential_id, QString const& root,
    QString* error = nullptr);

} // namespace corvantic::companion
