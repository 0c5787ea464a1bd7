/*
 * Plays the phone's part against a desktop endpoint. A Phone_socket opens a connection, waits
 * until it is trusted, sends one text and gathers what comes back, with its flags and lists filled
 * by signals while run_until turns the event loop. The functions below it prepare what is sent: a
 * bundle becomes a request, the request is signed into a text, and an accepted response combined
 * with the bundle becomes a credential. That credential can go into a later request, and its id
 * and value into a hello.
 */
#pragma once

// What a phone does on the desktop's endpoints, built from the records' own encoders, for the
// tests of the desktop side.

#include "companion/channels/companion_websocket.h"
#include "companion/pairing/pairing_bundle.h"
#include "companion/pairing/pairing_document.h"
#include "companion/pairing/pairing_wire_records.h"
#include "companion/pairing/signed_pairing_request.h"
#include "companion/protocol/message_decoding.h"
#include "companion/protocol/message_encoding.h"
#include "companion/tests/channels/channel_test_support.h"
#include "companion/tests/pairing/relay_pairing_samples.h"

#include <QObject>
#include <QStringList>
#include <QUuid>

#include <optional>

namespace corvantic::companion::test {

// One websocket of a phone and what reached it.
class Phone_socket {
public:
    // Pinned to the target.
    Phone_socket(Companion_websocket_target const& target, bool pairing_path)
    {
        // The handlers are connected before the socket is opened, so that an early signal is not
        // missed. The loopback constructor keeps the same order.
        watch();
        QString error;
        opened = pairing_path ? socket.open_pairing(target, &error) : socket.open(target, &error);
    }
    // On loopback, trusted once connected.
    explicit Phone_socket(QUrl const& loopback)
    {
        watch();
        socket.open_loopback(loopback);
        opened = true;
    }

    // Returns false at once if opening failed. Otherwise it waits for the first of trust,
    // rejection or disconnection, so a refused connection ends the wait early, and it sends only
    // after trust.
    [[nodiscard]] bool connect_and_send(QByteArray const& bytes)
    {
        if (!opened
            || !testing::run_until([this] { return trusted || disconnected || trust_rejected; })
            || !trusted)
            return false;
        // The count is compared in UTF-8 bytes, not in QString characters: a label with one é has
        // one byte more than it has characters. The input must be valid UTF-8, or the conversion
        // would alter it.
        return socket.send_text_message(QString::fromUtf8(bytes)) == bytes.size();
    }
    // A disconnection ends the wait, but a text that arrived before it still counts. The list is
    // not cleared, so after a first text this returns at once; use wait_for_messages() to wait for
    // a later one.
    [[nodiscard]] bool wait_for_text()
    {
        return testing::run_until([this] { return !texts.isEmpty() || disconnected; })
            && !texts.isEmpty();
    }
    // The count is the total since the socket was opened, not the number still to come: after two
    // messages, pass 3 to wait for the next.
    [[nodiscard]] bool wait_for_messages(qsizetype count)
    {
        return testing::run_until([this, count] {
            return messages.size() >= count || disconnected;
        }) && messages.size() >= count;
    }
    [[nodiscard]] bool wait_for_disconnection()
    {
        return testing::run_until([this] { return disconnected; });
    }

    Companion_websocket socket;
    // Text messages alone; each of them is also appended to the list below.
    QStringList texts;
    QList<QByteArray> messages; // texts as UTF-8 and binary records, in order
    bool opened = false;
    bool trusted = false;
    bool disconnected = false;
    bool trust_rejected = false;
    QList<QByteArray> pongs;

private:
    void watch()
    {
        QObject::connect(
            &socket, &Companion_websocket::trusted_connected, &socket, [this] { trusted = true; });
        QObject::connect(&socket, &Companion_websocket::trust_rejected, &socket,
            [this] { trust_rejected = true; });
        QObject::connect(&socket, &Companion_websocket::text_message_received, &socket,
            [this](QString const& text) {
                texts.append(text);
                // Texts and binary records share this list, so their relative order is kept and
                // wait_for_messages() counts both kinds.
                messages.append(text.toUtf8());
            });
        QObject::connect(&socket, &Companion_websocket::binary_message_received, &socket,
            [this](QByteArray const& bytes) { messages.append(bytes); });
        QObject::connect(&socket, &Companion_websocket::pong, &socket,
            [this](quint64, QByteArray const& payload) { pongs.append(payload); });
        QObject::connect(
            &socket, &Companion_websocket::disconnected, &socket, [this] { disconnected = true; });
    }
};

// The request a phone makes from a scanned bundle.
inline Pairing_wire_request phone_request(
    Pairing_bundle const& bundle, QString const& label = QStringLiteral("Pixel of Ada"))
{
    Pairing_wire_request request;
    request.installation_id = bundle.installation_id;
    request.pairing_secret = bundle.pairing_secret;
    request.device_label = label;
    request.capability_scope = bundle.capability_scope;
    // The version follows from the scope: 1 when the bundle's scope asks for the optional relay,
    // otherwise 0.
    request.optional_relay_version = requests_optional_relay(bundle.capability_scope) ? 1 : 0;
    return request;
}

// The "CVDIL1:" text for a bundle, signed with the identity of `seed`; with a credential the
// phone holds, the request names it.
inline QByteArray local_request_text(Pairing_bundle const& bundle, int seed = 7,
    Stored_client_credential const* credential = nullptr,
    QString const& label = QStringLiteral("Pixel of Ada"))
{
    Pairing_wire_request const request = phone_request(bundle, label);
    // The offer is rebuilt from the same bundle as the request, so secret and scope agree on both
    // sides. The expiry reaches the encoder only through this offer.
    Pairing_offer const offer { bundle.pairing_secret, bundle.expires_at_ms,
        bundle.capability_scope };
    return encode_local_pairing_request(
        request, offer, relay_samples::installation_identity(seed), credential);
}

// The credential a phone keeps from an accepted response.
inline Stored_client_credential held_credential(
    Pairing_bundle const& bundle, Pairing_wire_response const& response)
{
    Stored_client_credential credential;
    credential.credential_id = response.credential_id;
    credential.credential = response.credential;
    // The scope is taken from the response and not from the bundle, so the credential carries what
    // the desktop answered. The endpoint, installation id and certificate pin below come from the
    // bundle that was scanned.
    credential.capability_scope = response.capability_scope;
    credential.endpoint = bundle.companion_endpoint;
    credential.installation_id = bundle.installation_id;
    credential.leaf_certificate_sha256 = bundle.leaf_certificate_sha256;
    return credential;
}

// The three values are passed separately, so a test can pair an id with a credential that does not
// belong to it. The client id is fixed, which makes each hello come from the same client.
inline QByteArray hello_bytes(
    QString const& installation_id, QString const& credential_id, QString const& credential)
{
    Hello_message hello;
    hello.installation_id = installation_id;
    hello.client_id = QStringLiteral("5d1e0c2b-3a49-4f86-9b7e-2c4d6f8a0b1c");
    hello.credential_id = credential_id;
    hello.credential = credential;
    hello.capability_versions = { { QStringLiteral("connection.ownership"), { 1 } } };
    Protocol_error error;
    return encode_message(Companion_message(hello), &error);
}

} // namespace corvantic::companion::test
