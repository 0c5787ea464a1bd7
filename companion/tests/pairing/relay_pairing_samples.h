/*
 * Builds pairing records from small integers and one fixed clock value, with no randomness and no
 * reading of the real time, so runs give equal results. Raw bytes come from one pattern, text
 * secrets are its base64url form, and larger records are put together from smaller ones. The
 * records fit each other because they repeat the same numbers: installation 1, credential 2 and
 * the secret grown from 3 turn up in several places. A change to such a number in one builder must
 * be made in the others too.
 */
#pragma once

// Valid values of the signed and relay pairing records, for the tests and the seed writer.
#include "companion/pairing/pairing_installation_identity.h"
#include "companion/pairing/pairing_wire_records.h"
#include "companion/pairing/relay_pairing_records.h"
#include "companion/pairing/signed_pairing_request.h"
#include "companion/pairing/stored_client_credential.h"

#include <QByteArray>
#include <QString>
#include <QUrl>

#include <cstdint>
#include <sodium.h>

namespace corvantic::companion::relay_samples {

using namespace Qt::StringLiterals;

inline constexpr std::int64_t now_ms = 1'766'340'000'000;

// Steps by 37 and keeps the low eight bits, so bytes_of(3, 200) gives 200, 237 and 18. As 37 is
// odd, no value repeats within 256 bytes.
inline QByteArray bytes_of(int size, int first)
{
    QByteArray bytes(size, '\0');
    for (int i = 0; i < size; ++i)
        bytes[i] = static_cast<char>(first + i * 37);
    return bytes;
}

// Without padding, 16 bytes become 22 characters and 32 bytes become 43.
inline QString base64url(QByteArray const& bytes)
{
    return QString::fromLatin1(
        bytes.toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals));
}

// Fills n up with zeros to twelve digits: identity(2) ends in 000000000002 and is 36 characters
// long.
inline QString identity(int n)
{
    return u"00000000-0000-4000-8000-%1"_s.arg(n, 12, 10, QChar(u'0'));
}

// A key pair from a fixed seed, so that runs are repeatable.
inline Pairing_installation_identity installation_identity(int seed_first = 7)
{
    // The key pair call needs sodium to be ready; if it is not, the caller gets a default
    // identity.
    if (!detail::pairing_sodium_ready())
        return {};
    QByteArray const seed = bytes_of(32, seed_first);
    unsigned char public_key[crypto_sign_PUBLICKEYBYTES];
    unsigned char secret_key[crypto_sign_SECRETKEYBYTES];
    crypto_sign_seed_keypair(
        public_key, secret_key, reinterpret_cast<unsigned char const*>(seed.constData()));
    Pairing_installation_identity result;
    result.public_key = QByteArray(reinterpret_cast<char const*>(public_key), sizeof public_key);
    result.secret_key = Pairing_secret_buffer(
        QByteArrayView(reinterpret_cast<char const*>(secret_key), sizeof secret_key));
    // Must stay below the lines that fill result, because it clears the stack array their view
    // points at.
    sodium_memzero(secret_key, sizeof secret_key);
    return result;
}

inline QSet<QString> relay_scope()
{
    return { u"pairing.device_identity"_s, u"pairing.optional_relay"_s, u"sessions.read"_s };
}

inline Pairing_wire_request request(QSet<QString> scope = relay_scope())
{
    Pairing_wire_request value;
    value.installation_id = identity(1);
    value.pairing_secret = base64url(bytes_of(16, 3));
    value.device_label = u"Pixel of Ada"_s;
    // Read before the next line moves scope away. relay_scope() gives 1 here, a scope of only
    // sessions.read gives 0.
    value.optional_relay_version = scope.contains(u"pairing.optional_relay"_s) ? 1 : 0;
    value.capability_scope = std::move(scope);
    return value;
}

// Takes the secret and scope from the request, so the two match; the expiry is ten minutes after
// now_ms.
inline Pairing_offer offer(Pairing_wire_request const& request)
{
    return { request.pairing_secret, now_ms + 600'000, request.capability_scope };
}

inline Stored_client_credential credential()
{
    Stored_client_credential value;
    value.credential_id = identity(2);
    value.credential = base64url(bytes_of(32, 5));
    value.capability_scope = relay_scope();
    value.installation_id = identity(1);
    value.leaf_certificate_sha256 = bytes_of(32, 9);
    return value;
}

inline Relay_pairing_binding binding()
{
    Relay_pairing_binding value;
    value.environment = Relay_environment { 1 };
    value.label = u"route of the study desktop"_s;
    value.route = bytes_of(32, 200); // its base64url holds "-" and "_"
    // The last path segment is spelled from value.route, so the URL and the raw route cannot drift
    // apart.
    value.relay_url = QUrl(u"wss://relay.example.net/relay/v1/routes/"_s + base64url(value.route));
    value.desktop_installation_id = identity(1);
    return value;
}

inline Relay_invitation invitation(QByteArray const& assertion = "eyJhbGciOi.eyJzdWIi.c2lnbmF0dXJl")
{
    Relay_invitation value;
    value.binding = binding();
    value.pairing_secret = base64url(bytes_of(16, 3));
    value.expires_at_ms = now_ms + 600'000;
    value.capability_scope = relay_scope();
    value.rendezvous.assertion = Pairing_secret_buffer(assertion);
    // Runs out five minutes before the invitation around it does.
    value.rendezvous.expires_at_ms = now_ms + 300'000;
    value.pre_shared_key = Pairing_secret_buffer(bytes_of(32, 11));
    return value;
}

inline Relay_rendezvous rendezvous(std::int64_t expires_at_ms = now_ms + 600'000)
{
    Relay_rendezvous value;
    value.assertion = Pairing_secret_buffer("header.payload.signature");
    value.expires_at_ms = expires_at_ms;
    return value;
}

inline QUrl authority()
{
    return QUrl(u"https://relay.example.net/authority"_s);
}

inline Relay_reconnect_material reconnect_material()
{
    Relay_reconnect_material value;
    value.reconnect_url = QUrl(u"https://relay.example.net/authority/reconnect"_s);
    value.reconnect_secret = Pairing_secret_buffer(bytes_of(32, 13));
    return value;
}

inline Relay_pairing_capability capability()
{
    Relay_pairing_capability value;
    value.binding = binding();
    value.credential_id = identity(2);
    value.capability_scope = relay_scope();
    // Uses the default seed, so this is the public half of the identity that
    // installation_identity() returns without an argument.
    value.device_public_key = installation_identity().public_key;
    value.pre_shared_key = Pairing_secret_buffer(bytes_of(32, 17));
    value.relay_access = encode_relay_reconnect_material(reconnect_material());
    return value;
}

// A credential that carries `capability` as its relay capability.
inline Stored_client_credential credential_with(Optional_relay_capability const& capability)
{
    Stored_client_credential value = credential();
    value.optional_relay = capability;
    return value;
}

} // namespace corvantic::companion::relay_samples
