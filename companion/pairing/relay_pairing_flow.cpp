/*
 * Runs a phone's pairing over the relay and handles the relay part of its credentials. Starting a
 * pairing checks the invitation and the store, signs the request, opens a channel and gives the
 * client a handler for the answer. The handler holds the answer against the invitation, then
 * stages it as a pending credential. Staging, the readiness check and the taking of a rendezvous
 * also work on their own. Secrets copied along the way are wiped on failure as on success, so a
 * new early return needs the same care.
 */
#include "companion/pairing/relay_pairing_flow.h"

#include "companion/base/secure_bytes.h"
#include "companion/channels/companion_websocket.h"
#include "companion/channels/relay/relay_websocket.h"
#include "companion/pairing/client_credential_store.h"
#include "companion/pairing/pairing_document.h"
#include "companion/protocol/protocol_basics.h"

#include <QDateTime>
#include <QWebSocket>

#include <algorithm>

namespace corvantic::companion {

namespace {

using namespace Qt::Literals::StringLiterals;
using Code = Companion_pairing_client::Error_code;
using Channel_response = Companion_pairing_client::Channel_response;
using Disposition = Client_capability_store_disposition;

constexpr qsizetype key_bytes = 32;
// The Authorization header value must stay within 4096 bytes.
constexpr qsizetype largest_channel_assertion_bytes = 4'086;
// The longest a staged credential may wait for confirmation: five minutes.
constexpr qint64 joint_pending_lifetime_ms = 300'000;
// How much later than the invitation a granted credential may expire.
constexpr qint64 response_expiry_allowance_ms = 300'000;

QString const device_identity_name = u"pairing.device_identity"_s;

qint64 now_ms()
{
    return QDateTime::currentMSecsSinceEpoch();
}

// The channel as seen from the phone: its own role is phone, and the peer it expects is the
// desktop named in the binding.
Relay_application_channel_settings phone_channel_settings(Relay_pairing_binding const& binding)
{
    Relay_application_channel_settings settings;
    settings.role = static_cast<std::int32_t>(Relay_role::phone);
    settings.environment = static_cast<std::int32_t>(binding.environment);
    settings.route_id = binding.route;
    settings.binding_label = binding.label;
    settings.peer_installation_id = binding.desktop_installation_id;
    settings.admission_timeout_ms = 60'000;
    settings.provisional_timeout_ms = 60'000;
    settings.record_timeout_ms = 120'000;
    settings.inactivity_timeout_ms = 30'000;
    return settings;
}

// The desktop's installation id is left out here; handle_relay_response compares the response's id
// with the invitation itself.
bool same_route(Relay_pairing_binding const& a, Relay_pairing_binding const& b)
{
    return a.environment == b.environment && a.label == b.label && a.relay_url == b.relay_url
        && a.route == b.route;
}

Channel_response refused_relay_response()
{
    // For answers refused before the store is touched, so the outcome can say for certain that
    // nothing was stored.
    Channel_response result;
    result.disposition.outcome = Pairing_terminal_outcome::not_accepted;
    result.disposition.capability_store_disposition = Disposition::no_locator_requested;
    result.disposition.carrier = Pairing_carrier::relay;
    result.error = Code::INVALID_RESPONSE;
    return result;
}

struct Relay_response_context {
    // Held by value, as the handler may run after the arguments of start_relay_pairing are gone.
    Relay_invitation invitation;
    QString client_identity;
    QString root;
    QByteArray public_key;
    Relay_endpoints relay_endpoints;
};

Channel_response handle_relay_response(
    Relay_response_context const& context, QByteArray const& bytes)
{
    std::optional<Pairing_wire_response> response = decode_pairing_response(bytes);
    if (!response)
        return refused_relay_response();
    Relay_invitation const& invitation = context.invitation;
    // The checks sit in a lambda so that each of their returns still passes the wipe and the
    // carrier change below.
    auto const result = [&]() -> Channel_response {
        // A rejection has no fields to compare with the invitation; staging turns it into
        // PAIRING_REJECTED without storing anything.
        if (!response->ok)
            return stage_optional_relay_pairing_response(*response, context.public_key,
                context.relay_endpoints, context.client_identity, context.root);
        // The desktop must grant exactly the invited scope, not less or more. With an invitation
        // expiring at 1,000,000, a credential may expire at 1,300,000 but not at 1,300,001. The
        // allowance is subtracted from the response's expiry, which decoding has shown to be
        // positive, so the sum cannot overflow.
        if (response->installation_id != invitation.binding.desktop_installation_id
            || response->capability_scope != invitation.capability_scope
            || response->expires_at_ms - response_expiry_allowance_ms > invitation.expires_at_ms)
            return refused_relay_response();
        // This credential only serves to learn which route the response grants; staging builds its
        // own from the response.
        std::optional<Stored_client_credential> credential =
            client_credential_for_optional_relay_response(
                *response, context.public_key, context.relay_endpoints);
        if (!credential)
            return refused_relay_response();
        std::optional<Relay_pairing_capability> const capability =
            decode_optional_relay_capability(*credential, context.public_key);
        secure_wipe(credential->credential);
        // A credential for another relay, route, label or environment than the invited one must
        // not reach the store.
        if (!capability || !same_route(capability->binding, invitation.binding))
            return refused_relay_response();
        return stage_optional_relay_pairing_response(*response, context.public_key,
            context.relay_endpoints, context.client_identity, context.root);
    }();
    secure_wipe(response->credential);
    Channel_response relayed = result;
    // Staging reports the local carrier, so it is replaced here for outcomes of every kind.
    relayed.disposition.carrier = Pairing_carrier::relay;
    return relayed;
}

} // namespace

std::optional<Pairing_installation_identity> load_or_create_relay_installation_identity(
    QString const& storage_root, QString* error)
{
    return load_or_create_pairing_installation_identity(storage_root, error);
}

bool start_relay_pairing(Companion_pairing_client& client, Relay_invitation invitation,
    QString const& device_label, QString const& client_identity, QString const& root,
    QString* error, Relay_endpoints const& relay_endpoints)
{
    if (error && !error->isEmpty())
        error->clear();
    if (!is_canonical_identity(client_identity))
        return false;
    // These refusals come before the invitation's secret is copied into a request, so they have
    // nothing to wipe.
    if (!requests_optional_relay(invitation.capability_scope)
        || !invitation.capability_scope.contains(device_identity_name)
        || !is_valid_relay_authority_url(relay_endpoints.value(invitation.binding.environment)))
        return false;

    Pairing_wire_request request;
    request.installation_id = invitation.binding.desktop_installation_id;
    request.pairing_secret = invitation.pairing_secret;
    request.device_label = device_label;
    request.capability_scope = invitation.capability_scope;
    request.optional_relay_version = 1;
    // From here on every return has to call this first.
    auto const wipe_request = [&request] { secure_wipe(request.pairing_secret); };

    std::optional<Pairing_installation_identity> const identity =
        load_or_create_pairing_installation_identity(root, error);
    if (!identity) {
        wipe_request();
        return false;
    }
    std::optional<Stored_client_credentials> stored =
        read_stored_client_credentials(client_identity, root, error);
    if (!stored) {
        wipe_request();
        return false;
    }
    // Reading the store brings the secrets of both the active and the pending credential into
    // memory, so both are wiped, even though only the active one can be used.
    auto const wipe_stored = [&stored] {
        if (stored->active)
            secure_wipe(stored->active->credential);
        if (stored->pending)
            secure_wipe(stored->pending->credential.credential);
    };
    // A pending credential blocks a new pairing, so one that still awaits confirmation is not
    // replaced by this flow.
    if (stored->pending) {
        wipe_stored();
        wipe_request();
        if (error)
            *error = u"A common pairing is awaiting confirmation"_s;
        return false;
    }
    // The active credential serves as proof only towards the desktop that issued it; for any other
    // desktop the request is signed without one. The pointer leads into `stored`, so the encoding
    // must be done before wipe_stored runs.
    Stored_client_credential const* const proof = stored->active
            && stored->active->installation_id == invitation.binding.desktop_installation_id
        ? &*stored->active
        : nullptr;
    auto encoded = std::make_shared<Secure_bytes>(
        encode_relay_pairing_request(request, invitation, *identity, proof));
    wipe_stored();
    // Empty bytes mean the request could not be encoded; no channel has been opened yet.
    if (encoded->bytes().isEmpty()) {
        wipe_request();
        return false;
    }

    // The channel and the deadline are taken from the invitation first, because the context below
    // moves it away.
    std::unique_ptr<Relay_application_channel> channel = open_relay_phone_channel(
        invitation.binding, invitation.pre_shared_key.view(), invitation.rendezvous);
    qint64 const deadline_ms = invitation.expires_at_ms;
    auto context = std::make_shared<Relay_response_context const>(Relay_response_context {
        std::move(invitation), client_identity, root, identity->public_key, relay_endpoints });
    Companion_pairing_client::Response_handler handler = [context](QByteArray const& bytes) {
        return handle_relay_response(*context, bytes);
    };
    // The bytes go to the client once; what stays behind is wiped with the last holder.
    Companion_pairing_client::Request_encoder encoder = [encoded](Pairing_wire_request const&) {
        // The argument is ignored, as the bytes were already signed for this request. A second
        // call would return an empty array.
        QByteArray bytes = std::exchange(encoded->bytes(), QByteArray());
        return bytes;
    };
    bool const started = client.start_channel(
        std::move(channel), request, deadline_ms, std::move(handler), std::move(encoder));
    wipe_request();
    return started;
}

std::unique_ptr<Relay_application_channel> open_relay_phone_channel(
    Relay_pairing_binding const& binding, QByteArrayView pre_shared_key,
    Relay_rendezvous const& rendezvous, QList<QSslCertificate> const& additional_ca_certificates)
{
    qint64 const now = now_ms();
    if (!is_valid_relay_pairing_binding(binding) || pre_shared_key.size() != key_bytes)
        return nullptr;
    QByteArrayView const assertion = rendezvous.assertion.view();
    // Times equal to now count as expired: with now at 1,000 an expiry of 1,000 fails and 1,001
    // passes. A usable_until_ms of 0 means there is no such limit, while an expires_at_ms of 0 is
    // refused.
    if (!has_valid_relay_assertion_form(assertion) || rendezvous.expires_at_ms <= 0
        || assertion.size() > largest_channel_assertion_bytes || rendezvous.expires_at_ms <= now
        || (rendezvous.usable_until_ms != 0 && rendezvous.usable_until_ms <= now))
        return nullptr;
    // Done before the socket is created, so no connection is tried when the backend cannot be
    // selected.
    if (!select_companion_tls_backend())
        return nullptr;

    auto* const socket = new QWebSocket(QString(), QWebSocketProtocol::VersionLatest, nullptr);
    // The channel is attached before the socket is opened, so it is in place for whatever the
    // socket reports.
    auto channel = std::make_unique<Relay_application_channel>(
        socket, phone_channel_settings(binding), pre_shared_key);
    Relay_websocket_request request;
    request.url = binding.relay_url;
    request.route_token = QString::fromLatin1(assertion);
    request.role = Relay_role::phone;
    request.additional_ca_certificates = additional_ca_certificates;
    bool const opened = open_relay_websocket(*socket, request, nullptr);
    // The string copy of the assertion is wiped whether or not the opening worked.
    secure_wipe(request.route_token);
    if (!opened)
        return nullptr;
    return channel;
}

std::optional<Stored_client_credential> client_credential_for_optional_relay_response(
    Pairing_wire_response const& response, QByteArrayView device_public_key,
    Relay_endpoints const& relay_endpoints)
{
    if (!response.ok || !response.optional_relay || device_public_key.size() != key_bytes)
        return std::nullopt;
    Joint_pairing_material const& material = *response.optional_relay;
    // The desktop must have bound the key of this very phone. Material made for another key is
    // refused, however well formed it is.
    if (material.device_public_key.size() != key_bytes
        || QByteArrayView(material.device_public_key) != device_public_key)
        return std::nullopt;
    {
        // Encoding is used purely as a check: empty bytes mean the response breaks a wire rule.
        // Callers may pass a response that never went through the decoder. The block ends the life
        // of the encoded secret early.
        Secure_bytes encoded(encode_pairing_response(response));
        if (encoded.bytes().isEmpty())
            return std::nullopt;
    }
    Stored_client_credential credential;
    credential.credential_id = response.credential_id;
    credential.credential = response.credential;
    credential.capability_scope = response.capability_scope;
    credential.installation_id = response.installation_id;
    credential.endpoint = material.endpoint;
    credential.leaf_certificate_sha256 = material.leaf_certificate_sha256;
    credential.locator = material.locator;
    credential.optional_relay = material.relay;
    // The capability must decode for this device key, and its access must already be reconnect
    // material that fits the configured relay. The credential's copy of the secret is wiped if
    // either fails.
    if (!decode_optional_relay_capability(credential, device_public_key)
        || !optional_relay_ready_for_confirmation(credential, relay_endpoints)) {
        secure_wipe(credential.credential);
        return std::nullopt;
    }
    return credential;
}

Channel_response stage_optional_relay_pairing_response(Pairing_wire_response const& response,
    QByteArrayView device_public_key, Relay_endpoints const& relay_endpoints,
    QString const& client_identity, QString const& root)
{
    Channel_response result;
    // Starts as a refusal, so the early returns below only have to add their error.
    result.disposition.outcome = Pairing_terminal_outcome::not_accepted;
    result.disposition.capability_store_disposition = Disposition::joint_unavailable;
    result.disposition.carrier = Pairing_carrier::local;
    if (!response.ok) {
        Secure_bytes const encoded(encode_pairing_response(response));
        // A proper rejection can be encoded and gives PAIRING_REJECTED; one that also carries,
        // say, a credential cannot and gives INVALID_RESPONSE.
        result.error = encoded.bytes().isEmpty() ? Code::INVALID_RESPONSE : Code::PAIRING_REJECTED;
        return result;
    }
    // One reading of the clock serves both the expiry test and the deadline, so the difference
    // below is always positive.
    qint64 const now = now_ms();
    std::optional<Stored_client_credential> credential =
        client_credential_for_optional_relay_response(response, device_public_key, relay_endpoints);
    if (!credential || response.expires_at_ms <= now) {
        if (credential)
            secure_wipe(credential->credential);
        result.error = Code::INVALID_RESPONSE;
        return result;
    }
    // The pending credential lapses at its own expiry or after the cap, whichever is sooner:
    // 120,000 ms left gives 120,000, while 3,600,000 left gives 300,000.
    Pending_client_credential pending { std::move(*credential),
        now + std::min(response.expires_at_ms - now, joint_pending_lifetime_ms), false };
    bool const staged = stage_pending_client_credential(pending, client_identity, root, nullptr,
        &result.disposition.capability_store_disposition, nullptr);
    // Wiped after success as well, since from then on the secret belongs in the store only.
    secure_wipe(pending.credential.credential);
    if (staged) {
        result.disposition.outcome = Pairing_terminal_outcome::staged;
        result.disposition.credential_id = response.credential_id;
    } else {
        // No credential id is reported here, because it is not known what the store holds after a
        // failure.
        result.disposition.outcome = Pairing_terminal_outcome::staging_failed;
        result.error = Code::STORAGE_UNAVAILABLE;
    }
    return result;
}

bool optional_relay_ready_for_confirmation(
    Stored_client_credential const& credential, Relay_endpoints const& relay_endpoints)
{
    // The empty key skips the comparison with the device key, which callers here do not have.
    std::optional<Relay_pairing_capability> const capability =
        decode_optional_relay_capability(credential, {});
    if (!capability)
        return false;
    QUrl const authority = relay_endpoints.value(capability->binding.environment);
    // Relay access that does not decode as reconnect material for this environment's authority,
    // such as an empty one, is not ready.
    return decode_relay_reconnect_material(capability->relay_access.view(), authority).has_value();
}

std::optional<Relay_rendezvous> take_optional_relay_rendezvous(
    Stored_client_credential const& credential, QString const& client_identity, QString const& root,
    QString* error)
{
    std::optional<Relay_pairing_capability> capability =
        decode_optional_relay_capability(credential, {});
    if (!capability)
        return std::nullopt;
    // Must come before the clear below, which destroys the bytes it reads.
    std::optional<Relay_rendezvous> rendezvous =
        decode_relay_rendezvous(capability->relay_access.view(), now_ms());
    if (!rendezvous)
        return std::nullopt;
    // The rendezvous is for one use, so the store is first given a capability without it and only
    // then is it handed out. If that update fails the caller gets nothing, and a rendezvous still
    // marked as unused is never in play.
    capability->relay_access.clear();
    Optional_relay_capability spent = encode_optional_relay_capability(*capability);
    // Empty material means the reduced capability could not be encoded, and then the store is left
    // alone.
    bool const updated = !spent.material.isEmpty()
        && update_stored_client_relay_capability_if_matches(
            credential, spent, client_identity, root, error);
    secure_wipe(spent.material);
    if (!updated)
        return std::nullopt;
    return rendezvous;
}

} // namespace corvantic::companion
