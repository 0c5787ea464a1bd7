#pragma once

#include "companion/storage/protected_profile_record.h"

#include <QByteArray>
#include <QHostAddress>
#include <QSet>
#include <QString>
#include <QUrl>

#include <cstdint>
#include <optional>

// The credentials a pairing leaves on the phone: per storage root one active and at most one
// pending credential in a sealed record, their capabilities in a second record bound to the
// credential, and the confirmation state of a pending one in a third. The records change only in
// the locked transactions of client_credential_store.h.
namespace corvantic::companion {

// The desktop's local-network locator, which locator recovery relies on.
struct Locator_capability {
    std::uint32_t version = 0; // 1 in every record written
    std::uint16_t udp_port = 0; // the desktop's discovery port, 1 to 65535

    friend bool operator==(Locator_capability const&, Locator_capability const&) = default;
};

// The desktop's grant for pairing and connecting through the relay.
struct Optional_relay_capability {
    std::uint32_t version = 0; // 1 when written; readers take 1 to 2147483647
    QByteArray material; // 1 to 8192 bytes, the relay pairing capability record, kept opaque

    friend bool operator==(
        Optional_relay_capability const&, Optional_relay_capability const&) = default;
};

// One client credential the desktop issued to this phone.
struct Stored_client_credential {
    QString credential_id; // canonical identity
    QString credential; // the secret: base64url text of 32 bytes
    QSet<QString> capability_scope; // never empty, valid capability names
    QUrl endpoint; // "wss://host:port/companion"; empty only in a joint credential
    QString installation_id; // canonical identity of the desktop installation
    QByteArray leaf_certificate_sha256; // 32 bytes, the pin of the local channel
    QHostAddress host_address; // in memory only, never written to a record
    std::optional<Locator_capability> locator; // from the capability record, never the credential's
    std::optional<Optional_relay_capability> optional_relay; // likewise

    friend bool operator==(
        Stored_client_credential const&, Stored_client_credential const&) = default;
};

// A credential staged by a pairing response and not yet confirmed.
struct Pending_client_credential {
    Stored_client_credential credential;
    std::int64_t expires_at_ms = 0; // milliseconds since the Unix epoch, never negative
    bool confirmation_attempted = false; // derived on read from the confirmation record

    friend bool operator==(
        Pending_client_credential const&, Pending_client_credential const&) = default;
};

// The credential set of one storage root; the two ids differ when both are present.
struct Stored_client_credentials {
    std::optional<Stored_client_credential> active;
    std::optional<Pending_client_credential> pending;

    friend bool operator==(
        Stored_client_credentials const&, Stored_client_credentials const&) = default;
};

// What storing a credential did with its capabilities.
enum class Client_capability_store_disposition : std::int32_t {
    no_locator_requested = 0,
    locator_persisted = 1,
    locator_unavailable = 2,
    joint_persisted = 3,
    joint_unavailable = 4,
};

// Why a read attached what it did to one credential.
enum class Client_capability_attachment_outcome : std::int32_t {
    file_absent = 0,
    protected_read_failed = 1,
    schema_unsupported_or_corrupt = 2,
    exact_id_miss = 3,
    binding_miss = 4,
    locator_attached = 5,
};

struct Client_capability_attachment {
    Client_capability_attachment_outcome outcome =
        Client_capability_attachment_outcome::file_absent;
    std::int32_t store_version = 0; // the record's "version", 0 when not read
    std::int32_t record_count = 0;
    std::int32_t locator_version = 0; // of the attached locator or of the hint
    bool discovery_port_present = false;
    // A valid locator of a record that is not this credential's: reported, never attached.
    std::optional<Locator_capability> untrusted_hint;

    friend bool operator==(
        Client_capability_attachment const&, Client_capability_attachment const&) = default;
};

struct Client_capability_attachment_diagnostics {
    std::optional<Client_capability_attachment> active;
    std::optional<Client_capability_attachment> pending;
};

enum class Pending_client_credential_stage_failure : std::int32_t {
    none = 0,
    pending_conflict = 1, // a different pending credential is already stored
};

[[nodiscard]] QString client_capability_store_disposition_name(
    Client_capability_store_disposition disposition);
[[nodiscard]] QString client_capability_attachment_outcome_name(
    Client_capability_attachment_outcome outcome);

// The credential set of `root` for the phone's client id of that root, read under the credential
// lock. A root without a credential record has an empty set. `error` is empty on success.
[[nodiscard]] std::optional<Stored_client_credentials> read_stored_client_credentials(
    QString const& client_identity, QString const& root, QString* error = nullptr,
    Client_capability_attachment_diagnostics* diagnostics = nullptr,
    corvantic::Protected_profile_read_failure* failure = nullptr);

// The active credential of that read; nothing when it fails or there is none.
[[nodiscard]] std::optional<Stored_client_credential> read_stored_client_credential(
    QString const& client_identity, QString const& root, QString* error = nullptr);

} // namespace corvantic::companion
