#pragma once

#include "companion/channels/relay/relay_application_channel.h"
#include "companion/channels/relay/relay_environment.h"
#include "companion/pairing/companion_pairing_client.h"
#include "companion/pairing/pairing_installation_identity.h"
#include "companion/pairing/pairing_wire_records.h"
#include "companion/pairing/relay_pairing_records.h"
#include "companion/pairing/stored_client_credential.h"

#include <QByteArrayView>
#include <QList>
#include <QMap>
#include <QSslCertificate>
#include <QString>
#include <QUrl>

#include <memory>
#include <optional>

// Relay pairing on the phone, and the relay access of a stored credential: the channel to a
// route, the credential a joint response grants, and the one-time rendezvous it may carry.
namespace corvantic::companion {

using Relay_endpoints = QMap<Relay_environment, QUrl>;

// The phone's relay identity is its pairing identity.
[[nodiscard]] std::optional<Pairing_installation_identity>
load_or_create_relay_installation_identity(QString const& storage_root, QString* error);

// Starts a relay pairing from a scanned invitation on `client`; true when the client accepted the
// start. `root` is the desktop's storage root, `client_identity` the phone's client id for it.
[[nodiscard]] bool start_relay_pairing(Companion_pairing_client& client,
    Relay_invitation invitation, QString const& device_label, QString const& client_identity,
    QString const& root, QString* error, Relay_endpoints const& relay_endpoints);

// A phone relay channel whose websocket is already opening towards the binding's route, or null
// for any unusable input. The caller owns and starts it. `additional_ca_certificates` are trusted
// besides the system's authorities (a private relay, tests).
[[nodiscard]] std::unique_ptr<Relay_application_channel> open_relay_phone_channel(
    Relay_pairing_binding const& binding, QByteArrayView pre_shared_key,
    Relay_rendezvous const& rendezvous,
    QList<QSslCertificate> const& additional_ca_certificates = {});

// The credential an accepting joint response grants to the phone with `device_public_key`, when
// its relay capability decodes and is ready for confirmation.
[[nodiscard]] std::optional<Stored_client_credential> client_credential_for_optional_relay_response(
    Pairing_wire_response const& response, QByteArrayView device_public_key,
    Relay_endpoints const& relay_endpoints);

// Stages the credential of a joint response as pending for at most five minutes.
[[nodiscard]] Companion_pairing_client::Channel_response stage_optional_relay_pairing_response(
    Pairing_wire_response const& response, QByteArrayView device_public_key,
    Relay_endpoints const& relay_endpoints, QString const& client_identity, QString const& root);

// The credential's relay capability decodes and holds reconnect material for the authority of its
// environment.
[[nodiscard]] bool optional_relay_ready_for_confirmation(
    Stored_client_credential const& credential, Relay_endpoints const& relay_endpoints);

// The rendezvous stored in the credential's capability, once: it is removed from the store before
// it is returned. Nothing (and the store unchanged) for reconnect material or a spent rendezvous.
[[nodiscard]] std::optional<Relay_rendezvous> take_optional_relay_rendezvous(
    Stored_client_credential const& credential, QString const& client_identity, QString const& root,
    QString* error);

} // namespace corvantic::companion
