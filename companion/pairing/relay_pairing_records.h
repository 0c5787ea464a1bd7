#pragma once

#include "companion/channels/relay/relay_environment.h"
#include "companion/pairing/pairing_installation_identity.h"
#include "companion/pairing/pairing_secret_buffer.h"
#include "companion/pairing/pairing_wire_records.h"
#include "companion/pairing/relay_record_codec.h"
#include "companion/pairing/signed_pairing_request.h"
#include "companion/pairing/stored_client_credential.h"

#include <QByteArray>
#include <QByteArrayView>
#include <QSet>
#include <QString>
#include <QUrl>

#include <cstdint>
#include <optional>

// The binary records of relay pairing: the invitation a desktop shows, the rendezvous that admits
// a phone to a route, the reconnect material, the relay capability of a credential and the relay
// form of the signed request. Pure functions; every copy of secret bytes is wiped.
namespace corvantic::companion {

// One relay route of one desktop.
struct Relay_pairing_binding {
    Relay_environment environment {};
    QString label; // opaque; mixed into the relay handshake prologue
    QUrl relay_url; // wss://host/relay/v1/routes/<route in base64url>
    QByteArray route; // 32 bytes
    QString desktop_installation_id;

    friend bool operator==(Relay_pairing_binding const&, Relay_pairing_binding const&) = default;
};

// Admission to a route for a limited time.
struct Relay_rendezvous {
    Pairing_secret_buffer assertion; // the relay authority's bearer assertion
    std::int64_t expires_at_ms = 0;
    std::int64_t usable_until_ms = 0; // set on decoding, never written; 0 is no limit
};

// What the phone shows the relay authority for a fresh rendezvous.
struct Relay_reconnect_material {
    QUrl reconnect_url;
    Pairing_secret_buffer reconnect_secret; // 32 bytes
};

// What a desktop offers a phone for relay pairing.
struct Relay_invitation {
    Relay_invitation() = default;
    Relay_invitation(Relay_invitation&&) noexcept = default;
    Relay_invitation& operator=(Relay_invitation&&) noexcept = default;
    ~Relay_invitation();

    Relay_pairing_binding binding;
    QString pairing_secret; // base64url of 16 random bytes; wiped with the invitation
    std::int64_t expires_at_ms = 0;
    QSet<QString> capability_scope;
    Relay_rendezvous rendezvous;
    Pairing_secret_buffer pre_shared_key; // 32 bytes, for the relay channel's handshake
};

// Why encode_relay_invitation gave nothing.
struct relay_invitation_error_t {
    enum : std::int32_t {
        none = 0,
        invalid_binding = 1,
        invalid_capability_scope = 2,
        invalid_pairing_secret = 3,
        invalid_expiry = 4,
        invalid_rendezvous = 5,
        invalid_pre_shared_key = 6,
        expires_before_rendezvous = 7,
        record_too_large = 8,
        text_too_long = 9,
    };

    std::int32_t code = none;
    std::int64_t assertion_length = 0;
    std::int64_t encoded_length = 0; // characters the whole text needs, once the record is written
};

// The decoded relay capability of one stored credential.
struct Relay_pairing_capability {
    Relay_pairing_binding binding;
    QString credential_id;
    QSet<QString> capability_scope;
    QByteArray device_public_key; // 32 bytes
    Pairing_secret_buffer pre_shared_key; // 32 bytes
    Pairing_secret_buffer relay_access; // a reconnect or rendezvous record, or empty once taken
};

[[nodiscard]] bool is_relay_invitation(QByteArrayView text);
[[nodiscard]] Pairing_secret_buffer encode_relay_invitation(
    Relay_invitation const& invitation, relay_invitation_error_t* error = nullptr);
[[nodiscard]] std::optional<Relay_invitation> decode_relay_invitation(
    QByteArrayView text, qint64 now);

[[nodiscard]] Pairing_secret_buffer encode_relay_rendezvous(Relay_rendezvous const& rendezvous);
// A decoded rendezvous is usable for at most five minutes, and never past its expiry.
[[nodiscard]] std::optional<Relay_rendezvous> decode_relay_rendezvous(
    QByteArrayView record, qint64 now);

[[nodiscard]] Pairing_secret_buffer encode_relay_reconnect_material(
    Relay_reconnect_material const& material);
[[nodiscard]] std::optional<Relay_reconnect_material> decode_relay_reconnect_material(
    QByteArrayView record, QUrl const& authority);

[[nodiscard]] QByteArray encode_relay_pairing_request(Pairing_wire_request const& request,
    Relay_invitation const& invitation, Pairing_installation_identity const& identity,
    Stored_client_credential const* credential);
[[nodiscard]] std::optional<Pairing_identity_request> decode_relay_pairing_request(
    QByteArray const& request, Relay_invitation const& invitation);

// Version 1 with the record, or version 1 with no material when the capability is not valid.
[[nodiscard]] Optional_relay_capability encode_optional_relay_capability(
    Relay_pairing_capability const& capability);
// `device_public_key` is empty (not checked) or 32 bytes.
[[nodiscard]] std::optional<Relay_pairing_capability> decode_optional_relay_capability(
    Stored_client_credential const& credential, QByteArrayView device_public_key);

[[nodiscard]] bool is_valid_relay_pairing_binding(Relay_pairing_binding const& binding);
void write_relay_pairing_binding(Relay_record_writer& writer, Relay_pairing_binding const& binding);
// Fails the reader unless the binding is written in its one form and valid.
[[nodiscard]] Relay_pairing_binding read_relay_pairing_binding(Relay_record_reader& reader);
[[nodiscard]] bool is_valid_relay_authority_url(QUrl const& url);
// 1 to 4096 bytes of [A-Za-z0-9_-.] in three non-empty dot-separated segments.
[[nodiscard]] bool has_valid_relay_assertion_form(QByteArrayView assertion);

} // namespace corvantic::companion
