#pragma once

#include "companion/pairing/stored_client_credential.h"

#include <QString>
#include <QUrl>

#include <functional>
#include <optional>

// The only writers of a storage root's credential records. Each operation but the removal is one
// read-modify-write under the credential lock (tried once for 5 s); the records are written in a
// fixed order, so that whatever a stop between two writes leaves behind is harmless to readers
// and tidied by the next transaction. `client_identity` is the phone's client id for `root`.
// True only when the records were written as described; the error is then empty.
namespace corvantic::companion {

// The credential becomes the active one, its capabilities stored as requested.
[[nodiscard]] bool write_stored_client_credential(Stored_client_credential const& credential,
    QString const& client_identity, QString const& root, QString* error = nullptr,
    Client_capability_store_disposition* disposition = nullptr);

// The credential becomes the root's only pending one; the active one is untouched.
[[nodiscard]] bool stage_pending_client_credential(Pending_client_credential const& pending,
    QString const& client_identity, QString const& root, QString* error = nullptr,
    Client_capability_store_disposition* disposition = nullptr,
    Pending_client_credential_stage_failure* failure = nullptr);

// The pending credential with that id becomes the active one. `accept_relay` is asked about a
// joint credential while the lock is held: it must not call the store.
[[nodiscard]] bool promote_pending_client_credential(QString const& credential_id,
    Client_capability_store_disposition expected, QString const& client_identity,
    QString const& root, QString* error = nullptr,
    Client_capability_store_disposition* disposition = nullptr,
    std::function<bool(Stored_client_credential const&)> const& accept_relay = {});

[[nodiscard]] bool mark_pending_client_confirmation_attempted(QString const& credential_id,
    QString const& client_identity, QString const& root, QString* error = nullptr);

// An empty `installation_id` matches any; an attempted credential is kept when asked (false).
[[nodiscard]] bool clear_pending_client_credential_if_matches(QString const& credential_id,
    QString const& client_identity, QString const& root, QString* error,
    QString const& installation_id, bool keep_if_attempted);

[[nodiscard]] bool clear_active_client_credential_if_matches(QString const& credential_id,
    QString const& client_identity, QString const& root, QString* error = nullptr);

// Moves the stored credential that still equals `expected` to a new endpoint and locator. True
// even when the locator could not be stored: the disposition says whether it was.
[[nodiscard]] bool update_stored_client_credential_endpoint_if_matches(
    Stored_client_credential const& expected, QUrl const& endpoint,
    std::optional<Locator_capability> const& locator, QString const& client_identity,
    QString const& root, QString* error = nullptr,
    Client_capability_store_disposition* disposition = nullptr);

// Replaces the relay capability of the credential that still equals `expected`.
[[nodiscard]] bool update_stored_client_relay_capability_if_matches(
    Stored_client_credential const& expected, Optional_relay_capability const& capability,
    QString const& client_identity, QString const& root, QString* error = nullptr);

// Removes all three records; `keep_key` false deletes the records' keystore key as well.
[[nodiscard]] bool remove_stored_client_credential(
    QString const& client_identity, QString const& root, QString* error, bool keep_key);

} // namespace corvantic::companion
