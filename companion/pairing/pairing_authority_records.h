#pragma once

#include "companion/pairing/pairing_error.h"
#include "companion/pairing/signed_pairing_request.h"

#include <QByteArray>
#include <QHash>
#include <QList>
#include <QSet>
#include <QString>

#include <cstdint>
#include <functional>
#include <optional>

// The values of the desktop's pairing authority: what it stores about paired devices, its
// pairing window, and what its operations take and give.
namespace corvantic::companion {

// The phone's signing key and the carrier it paired over.
struct Paired_device_identity {
    QByteArray public_key; // 32 bytes
    Paired_device_carrier carrier = Paired_device_carrier::local;

    friend bool operator==(Paired_device_identity const&, Paired_device_identity const&) = default;
};

// One device credential as the authority presents it.
struct Paired_device_record {
    QString credential_id; // canonical identity
    QString device_label; // what the device sent when it paired
    QSet<QString> capability_scope; // never empty
    std::int64_t paired_at_ms = 0; // committed (or, while prepared, prepared) at
    bool revoked = false;
    // Filled from the side records when a record is presented, never stored with it.
    std::optional<Paired_device_identity> identity;
    QString display_name;

    friend bool operator==(Paired_device_record const&, Paired_device_record const&) = default;
};

// A credential as stored: its record and the salted verifier of its secret, never the secret.
struct Stored_device_credential {
    Paired_device_record record;
    QByteArray salt; // 16 bytes
    QByteArray verifier; // 32 bytes

    friend bool operator==(
        Stored_device_credential const&, Stored_device_credential const&) = default;
};

// A pairing window the person approved, protected by a one-time pairing secret.
struct Pairing_window {
    std::int64_t expires_at_ms = 0;
    QByteArray salt; // 16 bytes
    QByteArray verifier; // 32 bytes, of the pairing secret
    QSet<QString> capability_scope;
    std::int32_t global_failures = 0; // rejected secrets, 0 to 19 while the window exists
    QHash<QString, std::int32_t> source_failures; // per request source, 1 to 5, at most 20

    friend bool operator==(Pairing_window const&, Pairing_window const&) = default;
};

// A credential prepared for a new device and not yet used; its record is never revoked.
struct Pending_device_credential {
    Paired_device_record record;
    QByteArray salt;
    QByteArray verifier;
    std::int64_t expires_at_ms = 0;

    friend bool operator==(
        Pending_device_credential const&, Pending_device_credential const&) = default;
};

// A credential prepared to take the place of a paired device.
struct Device_replacement {
    Paired_device_record record;
    QByteArray salt;
    QByteArray verifier;
    std::int64_t expires_at_ms = 0;
    QString predecessor; // never the record's own credential id
    bool submitted = false; // a relay replacement was submitted: kept past its expiry

    friend bool operator==(Device_replacement const&, Device_replacement const&) = default;
};

// What the state document holds. A window and a pending credential never coexist; at most 64
// devices, 63 while a credential is pending.
struct Pairing_authority_state {
    std::optional<Pairing_window> window;
    std::optional<Pending_device_credential> pending;
    QList<Stored_device_credential> devices; // in pairing order, revoked ones until purged

    friend bool operator==(
        Pairing_authority_state const&, Pairing_authority_state const&) = default;
};

// A new window: its secret goes into the pairing code and nowhere else.
struct Pairing_window_grant {
    Pairing_window_grant() = default;
    Pairing_window_grant(Pairing_window_grant const&) = default;
    Pairing_window_grant(Pairing_window_grant&&) noexcept = default;
    Pairing_window_grant& operator=(Pairing_window_grant const&) = default;
    Pairing_window_grant& operator=(Pairing_window_grant&&) noexcept = default;
    ~Pairing_window_grant();

    QString pairing_secret; // base64url of 16 random bytes
    std::int64_t expires_at_ms = 0;
    QSet<QString> capability_scope;
};

enum class Pending_pairing_policy : std::int32_t {
    keep_pending = 0, // an unexpired prepared credential blocks a new window
    replace_pending = 1, // a new window discards it, and an unsubmitted local replacement
};

enum class Credential_activation_state : std::int32_t {
    not_required = 0,
    awaiting_local_permission = 1,
    local_permission_confirmed = 2,
    unsupported = 3,
};

// A pairing request as the authority checks it.
struct Pairing_request {
    Pairing_request() = default;
    Pairing_request(Pairing_request const&) = default;
    Pairing_request(Pairing_request&&) noexcept = default;
    Pairing_request& operator=(Pairing_request const&) = default;
    Pairing_request& operator=(Pairing_request&&) noexcept = default;
    ~Pairing_request();

    QString installation_id; // the desktop the device addressed
    QString source_address; // the peer's source text: the key of its failure count
    QString pairing_secret; // the window's secret as base64url
    QString device_label;
    QSet<QString> capability_scope;
    // The credential this pairing replaces; a decoder names one only once it authenticated.
    QString predecessor_credential_id;
    std::optional<Paired_device_identity> device_identity; // present when the request was signed
    std::int32_t optional_relay_version = 0; // 1 when the device asks for the optional relay
};

// Reads the bytes of a pairing request off a channel; nothing when they are not one.
using Pairing_request_decoder = std::function<std::optional<Pairing_request>(QByteArray const&)>;

struct Prepared_device_credential {
    Prepared_device_credential() = default;
    Prepared_device_credential(Prepared_device_credential const&) = default;
    Prepared_device_credential(Prepared_device_credential&&) noexcept = default;
    Prepared_device_credential& operator=(Prepared_device_credential const&) = default;
    Prepared_device_credential& operator=(Prepared_device_credential&&) noexcept = default;
    ~Prepared_device_credential();

    Paired_device_record device; // presented
    QString credential; // 32 random bytes as base64url: returned once, never stored
    std::int64_t expires_at_ms = 0; // until when it must first be used
};

struct Credential_authentication {
    std::optional<Paired_device_record> device; // presented; empty on failure
    Pairing_error error;
    bool committed = false; // this call committed a pending credential or a replacement
    QString replaced_credential_id; // the predecessor it replaced (or replaces)
};

} // namespace corvantic::companion
