/*
 * Drives one pairing from the phone's side, along one of two paths. Locally, `start` checks a
 * bundle and the credential storage, sends a request over a WebSocket and stores the answer as a
 * pending credential; when that connection closes, a second one presents the credential and waits
 * for a welcome. On a supplied channel, `start_channel` sends one request and the caller's handler
 * judges the answer, after which the channel can be taken. `phase` and the flags beside it decide
 * what an event means, and `active` shuts out events after the end. Listeners and callbacks may
 * delete the client, so its survival is checked after them before members are used again.
 */
#include "companion/pairing/companion_pairing_client.h"

#include "companion/base/secure_bytes.h"
#include "companion/channels/companion_websocket.h"
#include "companion/channels/connection_attempt_file.h"
#include "companion/diagnostics/pairing_milestone.h"
#include "companion/pairing/client_credential_store.h"
#include "companion/pairing/pairing_bundle.h"
#include "companion/pairing/pairing_document.h"
#include "companion/pairing/pairing_installation_identity.h"
#include "companion/pairing/signed_pairing_request.h"
#include "companion/protocol/message_decoding.h"
#include "companion/protocol/message_encoding.h"
#include "companion/protocol/protocol_basics.h"
#include "companion/protocol/vocabularies.h"

#include <QDateTime>
#include <QMetaEnum>
#include <QPointer>
#include <QTimer>
#include <QWebSocket>

#include <algorithm>
#include <chrono>
#include <limits>

namespace corvantic::companion {

namespace {

using namespace Qt::Literals::StringLiterals;
using Code = Companion_pairing_client::Error_code;
using Stage = Companion_pairing_client::Failure_stage;
using Outcome = Pairing_terminal_outcome;
using Disposition = Client_capability_store_disposition;

// Granted twice on the local path: once for connecting, the answer and the close that follows,
// then afresh for the confirmation.
constexpr int connection_deadline_ms = 5'000;
constexpr qint64 joint_pending_lifetime_ms = 300'000;
constexpr qsizetype plain_response_bytes = 4'096;
constexpr qsizetype joint_response_bytes = 16'384;
constexpr qsizetype largest_channel_request_bytes = 4'096;

QString const device_identity_name = u"pairing.device_identity"_s;
QString const ownership_capability = u"connection.ownership"_s;

QString const bundle_invalid = u"the pairing bundle is invalid"_s;
QString const bundle_unsupported = u"the pairing bundle is unsupported"_s;
QString const bundle_expired = u"the pairing bundle has expired"_s;
QString const request_invalid = u"the pairing request is invalid"_s;
QString const credentials_unreadable = u"paired credential storage could not be read securely"_s;
QString const pending_retained = u"a pending pairing credential is retained securely"_s;
QString const identity_unreadable = u"paired device identity storage could not be read securely"_s;
QString const trust_failed = u"the pairing server trust check failed"_s;
QString const unreachable = u"the pairing server could not be reached"_s;
QString const interrupted = u"the pairing server response was interrupted"_s;
QString const request_unsent = u"the pairing request could not be sent"_s;
QString const response_invalid = u"the pairing server response is invalid"_s;
QString const request_rejected = u"the pairing request was rejected"_s;
QString const other_pending_retained =
    u"a different pending pairing credential is retained securely"_s;
QString const credential_unstored = u"the prepared credential could not be stored securely"_s;
QString const confirmation_invalid = u"the prepared credential confirmation is invalid"_s;
QString const confirmation_unsent = u"the prepared credential could not be confirmed"_s;
QString const credential_rejected = u"the prepared credential was rejected"_s;
QString const confirmation_interrupted = u"the prepared credential confirmation was interrupted"_s;
QString const timed_out = u"the pairing ceremony timed out"_s;
QString const channel_request_invalid = u"the protected pairing request is invalid"_s;
QString const peer_identity_invalid = u"the protected peer identity is invalid"_s;
QString const channel_interrupted = u"the protected pairing channel was interrupted"_s;
QString const channel_response_refused = u"the protected pairing response could not be accepted"_s;
QString const cancelled = u"the pairing request was cancelled"_s;

// `staged` serves both paths. Locally the credential is stored and the pairing connection's close
// is awaited; on a channel it is the final phase, reached as `active` is cleared.
enum class Phase : std::uint8_t {
    pairing = 0,
    staged = 1,
    confirmation = 2,
};

QString error_code_name(Code code)
{
    switch (code) {
    case Code::INVALID_INPUT:
        return u"invalid_input"_s;
    case Code::EXPIRED_BUNDLE:
        return u"expired_bundle"_s;
    case Code::TRUST_REJECTED:
        return u"trust_rejected"_s;
    case Code::TRANSPORT_FAILED:
        return u"transport_failed"_s;
    case Code::PAIRING_REJECTED:
        return u"pairing_rejected"_s;
    case Code::INVALID_RESPONSE:
        return u"invalid_response"_s;
    case Code::DEADLINE_EXPIRED:
        return u"deadline_expired"_s;
    case Code::CANCELLED:
        return u"cancelled"_s;
    case Code::CREDENTIAL_CONFLICT:
        return u"credential_conflict"_s;
    case Code::STORAGE_UNAVAILABLE:
        return u"storage_unavailable"_s;
    }
    return u"unknown"_s;
}

// Wall-clock time in UTC, since it is compared with expiry times that came from the other device;
// changing the system clock shifts these comparisons.
qint64 now_ms()
{
    return QDateTime::currentMSecsSinceEpoch();
}

// Built in one place because the hello sends it and the welcome is later checked against it.
Capability_version_offers confirmation_offer()
{
    return { { ownership_capability, { 1 } } };
}

// What a pending credential an earlier ceremony left says about its capabilities.
Disposition disposition_of_retained(Stored_client_credential const& credential)
{
    // A joint scope needs both the locator and the relay part: a record with only a locator gives
    // `joint_unavailable`, while the same record with a plain scope gives `locator_persisted`.
    if (requests_optional_relay(credential.capability_scope))
        return credential.locator && credential.optional_relay ? Disposition::joint_persisted
                                                               : Disposition::joint_unavailable;
    return credential.locator ? Disposition::locator_persisted : Disposition::no_locator_requested;
}

// For an error before anything was sent. While confirming, the finer kinds collapse: refused,
// unreachable and timed out all become CONFIRMATION_CONNECT, and only TLS errors stay apart.
Stage stage_for_unsent_error(QAbstractSocket::SocketError error, bool confirming)
{
    using E = QAbstractSocket::SocketError;
    switch (error) {
    case E::ConnectionRefusedError:
    case E::ProxyConnectionRefusedError:
        return confirming ? Stage::CONFIRMATION_CONNECT : Stage::CONNECT_REFUSED;
    case E::HostNotFoundError:
    case E::NetworkError:
    case E::SocketAddressNotAvailableError:
    case E::ProxyNotFoundError:
        return confirming ? Stage::CONFIRMATION_CONNECT : Stage::CONNECT_UNREACHABLE;
    case E::SocketTimeoutError:
    case E::ProxyConnectionTimeoutError:
        return confirming ? Stage::CONFIRMATION_CONNECT : Stage::CONNECT_TIMEOUT;
    case E::SslHandshakeFailedError:
    case E::SslInternalError:
    case E::SslInvalidUserDataError:
        return confirming ? Stage::CONFIRMATION_TLS : Stage::TLS_HANDSHAKE;
    default:
        return confirming ? Stage::CONFIRMATION_CONNECT : Stage::CONNECTION_SETUP;
    }
}

QString socket_error_name(QAbstractSocket::SocketError error)
{
    char const* const key = QMetaEnum::fromType<QAbstractSocket::SocketError>().valueToKey(error);
    // `valueToKey` gives null for a value the enum does not list.
    return key ? QString::fromLatin1(key) : u"UnknownSocketError"_s;
}

void set_interval_until(QTimer& timer, qint64 deadline_ms)
{
    // A deadline already past gives 1 ms, so the timer still fires from the event loop instead of
    // getting a negative interval. A very distant one is capped at the largest int, about 24.8
    // days.
    qint64 const left =
        std::clamp<qint64>(deadline_ms - now_ms(), 1, std::numeric_limits<int>::max());
    timer.setInterval(std::chrono::milliseconds(left));
}

} // namespace

struct Companion_pairing_client::Private {
    std::unique_ptr<Companion_websocket> websocket = std::make_unique<Companion_websocket>();
    // Set only on the channel path, and null again once the prepared channel has been taken;
    // `on_channel_path` relies on this.
    std::unique_ptr<Companion_application_channel> channel;
    Response_handler response_handler;
    Relay_stage relay_stage;
    QTimer deadline;

    // Empty on the channel path, and locally until `start` has accepted the payload.
    std::optional<Pairing_bundle> bundle;
    QByteArray request_bytes;
    QByteArray confirmation_bytes;
    QByteArray public_key;
    QString client_identity;
    QString storage_root;
    QString correlation;
    QString target_address;
    quint16 target_port = 0;
    QString peer_installation_id; // the channel path's expected peer

    // The credential as staged, kept in memory because the confirmation's hello and its target are
    // built from it.
    Pending_client_credential pending;
    Pairing_terminal_disposition disposition;

    Phase phase = Phase::pairing;
    // Never reset, so one client makes one attempt, whether or not that attempt got past
    // validation.
    bool started = false;
    // True from a start until the first failure or success. Handlers test it first, so events that
    // arrive afterwards change nothing.
    bool active = false;
    bool request_sent = false;
    bool response_received = false;
    bool confirmation_sent = false;
    bool confirmation_response_received = false;

    [[nodiscard]] bool on_channel_path() const { return channel != nullptr; }
    [[nodiscard]] bool joint_scope() const
    {
        return bundle && requests_optional_relay(bundle->capability_scope);
    }
};

Companion_pairing_client::Companion_pairing_client(QObject* parent)
    : QObject(parent)
    , d(std::make_unique<Private>())
{
    d->deadline.setSingleShot(true);
    d->deadline.setTimerType(Qt::PreciseTimer);
    d->deadline.setInterval(connection_deadline_ms);
    // The smaller limit holds until `start` knows whether the bundle calls for the larger joint
    // response.
    d->websocket->set_maximum_incoming_frame_bytes(plain_response_bytes);
    d->websocket->set_maximum_incoming_message_bytes(plain_response_bytes);

    connect(&d->deadline, &QTimer::timeout, this, &Companion_pairing_client::deadline_expired);
    // These connections serve both the pairing and the confirmation connection, since the wrapper
    // stays while its inner socket is replaced; the handlers tell the two apart by `phase`.
    Companion_websocket* const socket = d->websocket.get();
    connect(socket, &Companion_websocket::trusted_connected, this,
        &Companion_pairing_client::connection_trusted);
    connect(socket, &Companion_websocket::trust_rejected, this,
        &Companion_pairing_client::trust_rejected);
    connect(socket, &Companion_websocket::text_message_received, this,
        &Companion_pairing_client::text_received);
    connect(socket, &Companion_websocket::binary_message_received, this,
        &Companion_pairing_client::binary_received);
    connect(socket, &Companion_websocket::error_occurred, this,
        &Companion_pairing_client::socket_error);
    connect(socket, &Companion_websocket::disconnected, this,
        &Companion_pairing_client::connection_closed);
}

Companion_pairing_client::~Companion_pairing_client()
{
    // The handlers are cut off before the members go, because a socket, timer or channel that
    // signals during its destruction would otherwise reach a client that is half gone.
    d->websocket->disconnect(this);
    d->deadline.disconnect(this);
    disconnect_channel();
    clear_secrets();
}

bool Companion_pairing_client::is_active() const
{
    return d->active;
}

// A failed ceremony can still show the outcome `staged`: a pending credential is then in storage,
// from this attempt or an earlier one, and its id is given here.
Pairing_terminal_disposition Companion_pairing_client::terminal_disposition() const
{
    return d->disposition;
}

std::unique_ptr<Companion_application_channel> Companion_pairing_client::take_prepared_channel()
{
    // Gives a channel only after the channel path has ended in success. The move leaves the member
    // null, so a second call returns null.
    if (d->active || d->phase != Phase::staged || d->disposition.outcome != Outcome::staged)
        return nullptr;
    return std::move(d->channel);
}

void Companion_pairing_client::cancel()
{
    // Has no effect once the ceremony has ended, since `fail` returns at once on an inactive
    // client.
    fail(Code::CANCELLED, Stage::CANCELLED, cancelled);
}

// Logs and emits one milestone, then tells whether this client still exists. On false the caller
// must return without touching a member. True says only that the object is there, not that it is
// still active.
bool Companion_pairing_client::report(
    QString const& stage, QString const& cause, QVariantMap const& fields, bool with_target)
{
    QVariantMap all = fields;
    // The address is empty on the channel path and before the bundle is accepted, so those
    // milestones carry no target.
    if (with_target && !d->target_address.isEmpty()) {
        all.insert(u"target_address"_s, d->target_address);
        all.insert(u"target_port"_s, d->target_port);
    }
    log_pairing_milestone(u"mobile", stage, cause, d->correlation, all);
    QPointer<Companion_pairing_client> const self(this);
    Q_EMIT milestone_reached(stage, cause);
    return !self.isNull();
}

// The one way to end in failure. It returns false on each route, so that the start methods can
// write `return fail(...)`.
bool Companion_pairing_client::fail(Code code, Stage stage, QString const& detail)
{
    if (!d->active)
        return false;
    // Cleared before the aborts, so that signals they raise find an inactive client. It also means
    // the first failure decides the reported reason and later ones are dropped.
    d->active = false;
    d->deadline.stop();
    d->websocket->abort();
    if (d->channel) {
        // Disconnected before the abort, so the `closed` handler does not run for a close caused
        // here.
        disconnect_channel();
        d->channel->abort();
    }
    // Copied to locals, so that what `failed` passes along does not live in an object a listener
    // may delete. After a false `report` the destructor has already wiped the secrets.
    QString const address = d->target_address;
    quint16 const port = d->target_port;
    if (!report(u"final_status"_s, error_code_name(code),
            { { u"failure_stage"_s, companion_pairing_failure_stage_name(stage) } }))
        return false;
    clear_secrets();
    Q_EMIT failed(code, stage, detail, address, port);
    return false;
}

void Companion_pairing_client::clear_secrets()
{
    // Covers the copies held in this object only; a credential already staged in storage stays
    // there.
    if (d->bundle)
        secure_wipe(d->bundle->pairing_secret);
    secure_wipe(d->request_bytes);
    secure_wipe(d->confirmation_bytes);
    secure_wipe(d->pending.credential.credential);
}

void Companion_pairing_client::disconnect_channel()
{
    // Cuts the channel's signals to this client but leaves the channel open, so that after a
    // success it can still be taken.
    if (d->channel)
        d->channel->disconnect(this);
}

// The local path.

bool Companion_pairing_client::start(QByteArray const& payload, QString const& device_label,
    QString const& client_identity, QString const& storage_root, Relay_stage relay_stage)
{
    if (d->started)
        return false;
    d->started = true;
    // Set before the first check, because `fail` reports nothing for an inactive client.
    d->active = true;

    std::optional<Pairing_bundle> bundle = decode_pairing_bundle(payload);
    if (!bundle)
        return fail(Code::INVALID_INPUT, Stage::VALIDATION, bundle_invalid);
    bool const joint = requests_optional_relay(bundle->capability_scope);
    // A joint scope is usable only when the caller supplied the function that stages a relay
    // credential. The secret is wiped by hand here because the bundle is not yet a member that
    // `clear_secrets` reaches.
    if (!bundle->capability_scope.contains(device_identity_name) || (joint && !relay_stage)) {
        secure_wipe(bundle->pairing_secret);
        return fail(Code::INVALID_INPUT, Stage::VALIDATION, bundle_unsupported);
    }
    d->relay_stage = std::move(relay_stage);
    // Failures before this point are logged without a correlation tag or target.
    d->correlation = pairing_correlation_tag(payload);
    d->target_address = bundle->companion_endpoint.host(QUrl::FullyDecoded);
    d->target_port = static_cast<quint16>(bundle->companion_endpoint.port());
    // From here on `clear_secrets` reaches the bundle's secret, so the later exits wipe only their
    // local copies.
    d->bundle = std::move(bundle);
    Pairing_bundle const& kept = *d->bundle;

    if (!report(u"qr_decoded"_s, u"valid"_s))
        return false;
    // A bundle counts as expired from the very millisecond it names.
    if (now_ms() >= kept.expires_at_ms)
        return fail(Code::EXPIRED_BUNDLE, Stage::VALIDATION, bundle_expired);

    // The last field asks for relay version 1 with a joint scope and is 0 otherwise.
    Pairing_wire_request request { kept.installation_id, kept.pairing_secret, device_label,
        kept.capability_scope, joint ? 1 : 0 };
    std::optional<QUrl> const endpoint = pairing_endpoint_for_bundle(kept);
    {
        // A trial encoding whose bytes are thrown away: it rejects values the encoder refuses
        // before any storage is read. A missing endpoint yields empty bytes and so ends the same
        // way.
        QByteArray encoded = endpoint ? encode_pairing_request(request) : QByteArray();
        bool const encodes = !encoded.isEmpty();
        secure_wipe(encoded);
        if (!encodes || !is_canonical_identity(client_identity)) {
            secure_wipe(request.pairing_secret);
            return fail(Code::INVALID_INPUT, Stage::VALIDATION, request_invalid);
        }
    }
    d->client_identity = client_identity;
    d->storage_root = storage_root;

    std::optional<Stored_client_credentials> stored =
        read_stored_client_credentials(client_identity, storage_root);
    // Unreadable storage is not taken as empty; otherwise a credential already pending could go
    // unnoticed.
    if (!stored) {
        secure_wipe(request.pairing_secret);
        d->disposition = { Outcome::staging_failed, QString(), Disposition::no_locator_requested,
            Pairing_carrier::local };
        return fail(Code::STORAGE_UNAVAILABLE, Stage::CREDENTIAL_STORE, credentials_unreadable);
    }
    auto const wipe_stored = [&stored] {
        if (stored->active)
            secure_wipe(stored->active->credential);
        if (stored->pending)
            secure_wipe(stored->pending->credential.credential);
    };
    // A pending credential left earlier blocks a new pairing rather than being overwritten. The
    // disposition names it as staged although this attempt fails, and is filled in before the
    // stored copies are wiped.
    if (stored->pending) {
        Stored_client_credential const& retained = stored->pending->credential;
        d->disposition = { Outcome::staged, retained.credential_id,
            disposition_of_retained(retained), Pairing_carrier::local };
        wipe_stored();
        secure_wipe(request.pairing_secret);
        return fail(Code::CREDENTIAL_CONFLICT, Stage::CREDENTIAL_STORE, pending_retained);
    }

    // Loaded after the conflict check, since it may create an identity in storage that a refused
    // start has no use for.
    std::optional<Pairing_installation_identity> const identity =
        load_or_create_pairing_installation_identity(storage_root, nullptr);
    if (!identity) {
        wipe_stored();
        secure_wipe(request.pairing_secret);
        return fail(Code::STORAGE_UNAVAILABLE, Stage::CREDENTIAL_STORE, identity_unreadable);
    }
    // The active credential serves as proof only for the same installation; when pairing with a
    // different one the encoder gets null. The pointer refers into `stored`, so `wipe_stored` must
    // wait until the request is encoded.
    Stored_client_credential const* const proof =
        stored->active && stored->active->installation_id == kept.installation_id ? &*stored->active
                                                                                  : nullptr;
    d->public_key = identity->public_key;

    Pairing_offer offer { kept.pairing_secret, kept.expires_at_ms, kept.capability_scope };
    // The encoder reads the request, the offer and the proof, so the wipes of all three follow it.
    // After them the request bytes hold the secret until `clear_secrets`.
    d->request_bytes = encode_local_pairing_request(request, offer, *identity, proof);
    secure_wipe(offer.pairing_secret);
    secure_wipe(request.pairing_secret);
    wipe_stored();
    if (d->request_bytes.isEmpty())
        return fail(Code::INVALID_INPUT, Stage::VALIDATION, request_invalid);

    // 16'384 bytes for a joint response, 4'096 for a plain one, set before the connection opens.
    quint64 const limit = joint ? joint_response_bytes : plain_response_bytes;
    d->websocket->set_maximum_incoming_frame_bytes(limit);
    d->websocket->set_maximum_incoming_message_bytes(limit);

    d->deadline.setInterval(connection_deadline_ms);
    d->deadline.start();
    if (!report(u"deadline"_s, u"started"_s,
            { { u"deadline_phase"_s, u"pairing"_s }, { u"deadline_ms"_s, connection_deadline_ms } },
            false))
        return false;
    if (!report(u"connect_start"_s, u"pairing"_s))
        return false;

    Companion_websocket_target const target { *endpoint, kept.installation_id,
        kept.leaf_certificate_sha256, QHostAddress() };
    // Opening may signal before it returns, so a listener may already have deleted the client.
    QPointer<Companion_pairing_client> const self(this);
    bool const opened = d->websocket->open_pairing(target, nullptr);
    if (self.isNull())
        return false;
    // If a trust signal has already ended the ceremony within the call, this second `fail` does
    // nothing and the first reason stands.
    if (!opened)
        return fail(Code::TRUST_REJECTED, Stage::TLS_HANDSHAKE, trust_failed);
    // Catches a failure that was reported while opening although the call itself returned true.
    return d->active;
}

void Companion_pairing_client::connection_trusted()
{
    if (!d->active || d->on_channel_path())
        return;
    // One signal stands for both the TLS check and the completed upgrade, so two milestones are
    // written, and a listener may delete the client at either.
    bool const confirming = d->phase == Phase::confirmation;
    if (!report(confirming ? u"confirmation_tls"_s : u"tls_handshake"_s, u"verified"_s))
        return;
    if (!report(confirming ? u"confirmation_websocket_upgrade"_s : u"websocket_upgrade"_s,
            u"complete"_s))
        return;
    send();
}

void Companion_pairing_client::trust_rejected()
{
    if (!d->active || d->on_channel_path())
        return;
    fail(Code::TRUST_REJECTED,
        d->phase == Phase::confirmation ? Stage::CONFIRMATION_TLS : Stage::TLS_HANDSHAKE,
        trust_failed);
}

void Companion_pairing_client::text_received(QString const& text)
{
    if (!d->active || d->on_channel_path())
        return;
    if (d->phase == Phase::confirmation) {
        receive_welcome(text);
        return;
    }
    // Exactly one response is taken, and only after the request went out. A further text message,
    // even while `staged`, ends the ceremony as an invalid response.
    if (d->phase == Phase::pairing && d->request_sent && !d->response_received) {
        receive_response(text);
        return;
    }
    fail(Code::INVALID_RESPONSE, Stage::RESPONSE_WAIT, response_invalid);
}

void Companion_pairing_client::binary_received()
{
    if (!d->active || d->on_channel_path())
        return;
    // The desktop speaks text only on both paths.
    fail(Code::INVALID_RESPONSE,
        d->phase == Phase::confirmation ? Stage::CONFIRMATION_WAIT : Stage::RESPONSE_WAIT,
        response_invalid);
}

// A message above the socket's limit shows up as a close with the code for too much data. Both the
// error and the close handler ask here first, so it is reported as an invalid response whichever
// signal comes first. False leaves the event to the caller, as when nothing was sent yet.
bool Companion_pairing_client::fail_oversized_message()
{
    bool const confirming = d->phase == Phase::confirmation;
    bool const sent = confirming ? d->confirmation_sent : d->request_sent;
    if (!sent || d->websocket->close_code() != QWebSocketProtocol::CloseCodeTooMuchData)
        return false;
    fail(Code::INVALID_RESPONSE, confirming ? Stage::CONFIRMATION_WAIT : Stage::RESPONSE_WAIT,
        confirming ? confirmation_invalid : response_invalid);
    return true;
}

void Companion_pairing_client::socket_error(QAbstractSocket::SocketError error)
{
    if (!d->active || d->on_channel_path())
        return;
    if (fail_oversized_message())
        return;
    // A desktop ends the pairing connection once it has answered, and may abort it rather than
    // close it: only the disconnection that follows counts, and it opens the confirmation.
    if (d->phase == Phase::staged)
        return;
    bool const confirming = d->phase == Phase::confirmation;
    bool const sent = confirming ? d->confirmation_sent : d->request_sent;
    // Before sending, the socket error picks the stage; after it, any error is an interrupted
    // wait. A remote close before the request gives CONNECTION_SETUP through the default case, and
    // the same error after it gives RESPONSE_WAIT.
    Stage const stage = sent ? (confirming ? Stage::CONFIRMATION_WAIT : Stage::RESPONSE_WAIT)
                             : stage_for_unsent_error(error, confirming);
    if (!report(confirming ? u"confirmation_connect_error"_s : u"connect_error"_s,
            socket_error_name(error),
            { { u"socket_error"_s, static_cast<int>(error) },
                { u"failure_stage"_s, companion_pairing_failure_stage_name(stage) } }))
        return;
    fail(Code::TRANSPORT_FAILED, stage, sent ? interrupted : unreachable);
}

void Companion_pairing_client::connection_closed()
{
    if (!d->active || d->on_channel_path())
        return;
    if (fail_oversized_message())
        return;
    // What a close means depends on the phase: it is a failure while pairing or confirming, but in
    // `staged` it is the awaited step that starts the confirmation.
    switch (d->phase) {
    case Phase::confirmation:
        // The close reason separates a credential the desktop refused from a connection that was
        // merely lost, and it is read first because it counts whether or not the hello was sent.
        if (d->websocket->close_reason() == u"revoked"
            || d->websocket->close_reason() == u"authentication_failed")
            fail(Code::PAIRING_REJECTED, Stage::CONFIRMATION_WAIT, credential_rejected);
        else if (d->confirmation_sent)
            fail(Code::TRANSPORT_FAILED, Stage::CONFIRMATION_WAIT, confirmation_interrupted);
        else
            fail_unless_an_error_follows(
                Code::TRANSPORT_FAILED, Stage::CONFIRMATION_WAIT, confirmation_interrupted);
        return;
    case Phase::staged:
        open_confirmation();
        return;
    case Phase::pairing:
        // The response arrived but the phase never reached `staged`, so there is no stored
        // credential to confirm.
        if (d->response_received) {
            fail(Code::INVALID_RESPONSE, Stage::RESPONSE_WAIT, response_invalid);
        } else if (d->request_sent) {
            fail(Code::TRANSPORT_FAILED, Stage::RESPONSE_WAIT, interrupted);
        } else {
            fail_unless_an_error_follows(
                Code::TRANSPORT_FAILED, Stage::CONNECTION_SETUP, unreachable);
        }
        return;
    }
}

// The zero timer runs after events already posted. With `this` as its context it is dropped if the
// client is deleted, and `fail` ignores it if the error has ended the ceremony first.
void Companion_pairing_client::fail_unless_an_error_follows(
    Code code, Stage stage, QString const& detail)
{
    // A connection refused at once is reported closed before its error, which is posted: the
    // error, which says why the connection never came up, decides when it comes next.
    QTimer::singleShot(0, this, [this, code, stage, detail] { fail(code, stage, detail); });
}

void Companion_pairing_client::deadline_expired()
{
    // Also covers `staged`: `request_sent` remains set there, so a desktop that answers but does
    // not close in time is reported as RESPONSE_WAIT.
    Stage const stage = d->phase == Phase::confirmation ? Stage::CONFIRMATION_WAIT
        : d->request_sent                               ? Stage::RESPONSE_WAIT
                                                        : Stage::CONNECT_TIMEOUT;
    fail(Code::DEADLINE_EXPIRED, stage, timed_out);
}

// Sends whichever message the phase calls for, once each, on either path; in `staged` there is
// nothing to send.
void Companion_pairing_client::send()
{
    if (!d->active)
        return;
    bool const confirming = d->phase == Phase::confirmation;
    QByteArray const* bytes = nullptr;
    if (confirming) {
        if (d->confirmation_sent)
            return;
        // The attempt is recorded in storage before the credential goes out, so a stop right after
        // sending still leaves a trace that the desktop may have seen it. If it cannot be
        // recorded, nothing is sent.
        if (d->bundle && d->bundle->capability_scope.contains(device_identity_name)
            && !mark_pending_client_confirmation_attempted(
                d->pending.credential.credential_id, d->client_identity, d->storage_root)) {
            fail(Code::STORAGE_UNAVAILABLE, Stage::CREDENTIAL_STORE, credential_unstored);
            return;
        }
        // Set before the bytes leave, here and for the request below, because an answer or error
        // raised from within the send must already find it set.
        d->confirmation_sent = true;
        bytes = &d->confirmation_bytes;
    } else if (d->phase == Phase::pairing) {
        if (d->request_sent)
            return;
        d->request_sent = true;
        bytes = &d->request_bytes;
    } else {
        return;
    }

    QPointer<Companion_pairing_client> const self(this);
    bool sent = false;
    if (d->channel) {
        sent = d->channel->send_application_message(*bytes);
    } else {
        // The text is another copy of a message that carries a secret, so it is wiped once handed
        // to the socket.
        QString text = QString::fromUtf8(*bytes);
        sent = d->websocket->send_text_message(text) > 0;
        secure_wipe(text);
    }
    // The send itself may have ended or deleted the client; any failure has then been reported
    // already.
    if (self.isNull() || !d->active)
        return;
    if (sent)
        (void)report(confirming ? u"confirmation_request"_s : u"pairing_request"_s, u"sent"_s);
    else if (confirming)
        fail(Code::TRANSPORT_FAILED, Stage::CONFIRMATION_SEND, confirmation_unsent);
    else
        fail(Code::TRANSPORT_FAILED, Stage::REQUEST_SEND, request_unsent);
}

void Companion_pairing_client::receive_response(QString const& text)
{
    // Set before decoding, so a second message is refused even if this one proves unreadable.
    d->response_received = true;
    if (!report(u"pairing_response"_s, u"received"_s))
        return;
    Secure_bytes bytes(text.toUtf8());
    // Measures the UTF-8 bytes, not the characters of the received string, against the same limits
    // the socket was given.
    if (bytes.bytes().size() > (d->joint_scope() ? joint_response_bytes : plain_response_bytes)) {
        fail(Code::INVALID_RESPONSE, Stage::RESPONSE_WAIT, response_invalid);
        return;
    }
    std::optional<Pairing_wire_response> response = decode_pairing_response(bytes.bytes());
    if (!response) {
        fail(Code::INVALID_RESPONSE, Stage::RESPONSE_WAIT, response_invalid);
        return;
    }
    stage_response(*response);
    // Covers the exits on which `stage_response` returned before wiping it. The record is a local,
    // so this holds even if the client is gone.
    secure_wipe(response->credential);
}

void Companion_pairing_client::stage_response(Pairing_wire_response& response)
{
    if (!response.ok) {
        fail(Code::PAIRING_REJECTED, Stage::RESPONSE_WAIT, request_rejected);
        return;
    }
    Pairing_bundle const& bundle = *d->bundle;
    // The response must repeat the bundle's installation and exactly its scope; a narrower scope
    // is refused as well. A credential that has already run out is not stored.
    if (response.installation_id != bundle.installation_id
        || response.capability_scope != bundle.capability_scope
        || now_ms() >= response.expires_at_ms) {
        fail(Code::INVALID_RESPONSE, Stage::RESPONSE_WAIT, response_invalid);
        return;
    }

    // Endpoint, certificate hash and locator are taken from the bundle, not from the response, so
    // an answer cannot redirect later connections.
    Pending_client_credential pending;
    pending.credential.credential_id = response.credential_id;
    pending.credential.credential = response.credential;
    pending.credential.capability_scope = response.capability_scope;
    pending.credential.endpoint = bundle.companion_endpoint;
    pending.credential.installation_id = bundle.installation_id;
    pending.credential.leaf_certificate_sha256 = bundle.leaf_certificate_sha256;
    pending.credential.locator = bundle.locator;
    pending.expires_at_ms = response.expires_at_ms;
    pending.confirmation_attempted = false;

    if (d->joint_scope()) {
        // A joint answer must include its relay part, and that part must name the same leaf
        // certificate as the bundle.
        if (!response.optional_relay
            || response.optional_relay->leaf_certificate_sha256 != bundle.leaf_certificate_sha256) {
            secure_wipe(pending.credential.credential);
            fail(Code::INVALID_RESPONSE, Stage::RESPONSE_WAIT, response_invalid);
            return;
        }
        // Filled in before the callback runs, which is handed the response and this device's
        // public key.
        response.optional_relay->endpoint = bundle.companion_endpoint;
        QPointer<Companion_pairing_client> const self(this);
        std::optional<Stored_client_credential> staged = d->relay_stage(response, d->public_key);
        // The callback may have deleted the client. Only locals can be used then, so both
        // credential copies held here are wiped and nothing is reported.
        if (self.isNull()) {
            if (staged)
                secure_wipe(staged->credential);
            secure_wipe(pending.credential.credential);
            return;
        }
        secure_wipe(pending.credential.credential);
        if (!staged) {
            fail(Code::INVALID_RESPONSE, Stage::RESPONSE_WAIT, response_invalid);
            return;
        }
        qint64 const now = now_ms();
        // The callback's credential replaces the one assembled above, whose secret has just been
        // wiped.
        pending.credential = std::move(*staged);
        // Keeps the earlier of the response's expiry and five minutes from now. With now at
        // 1'000'000, an expiry of 1'600'000 becomes 1'300'000, while 1'120'000 stays as it is.
        pending.expires_at_ms =
            now + std::min<qint64>(response.expires_at_ms - now, joint_pending_lifetime_ms);
        pending.confirmation_attempted = false;
        // The client may also have been cancelled during the callback while still existing;
        // nothing is stored then.
        if (!d->active) {
            secure_wipe(pending.credential.credential);
            return;
        }
    }
    secure_wipe(response.credential);

    secure_wipe(d->pending.credential.credential);
    d->pending = std::move(pending);
    if (!report(u"credential_staging"_s, u"started"_s))
        return;

    QString error;
    Disposition store_disposition = Disposition::no_locator_requested;
    Pending_client_credential_stage_failure failure = Pending_client_credential_stage_failure::none;
    // On success the credential is in storage as pending, and the disposition names it from here
    // on, even if the confirmation later fails.
    if (stage_pending_client_credential(d->pending, d->client_identity, d->storage_root, &error,
            &store_disposition, &failure)) {
        d->disposition = { Outcome::staged, d->pending.credential.credential_id, store_disposition,
            Pairing_carrier::local };
        if (!report(u"credential_store"_s, u"pending_stored"_s))
            return;
        // Nothing is opened here. The next step is the pairing connection's close, which still
        // runs under the deadline set in `start`.
        d->phase = Phase::staged;
        return;
    }
    QVariantMap const error_present { { u"error_present"_s, !error.isEmpty() } };
    // `start` looked for a pending credential before the exchange; this catches one that has
    // appeared in storage since.
    if (failure == Pending_client_credential_stage_failure::pending_conflict) {
        d->disposition = { Outcome::staging_failed, QString(), Disposition::no_locator_requested,
            Pairing_carrier::local };
        if (report(u"credential_staging"_s, u"pending_conflict"_s, error_present, false))
            fail(Code::CREDENTIAL_CONFLICT, Stage::CREDENTIAL_STORE, other_pending_retained);
        return;
    }
    // Unlike the conflict above, this keeps what the store reported about the capabilities.
    d->disposition = { Outcome::staging_failed, QString(), store_disposition,
        Pairing_carrier::local };
    if (report(u"credential_staging"_s, u"store_failed"_s, error_present, false))
        fail(Code::STORAGE_UNAVAILABLE, Stage::CREDENTIAL_STORE, credential_unstored);
}

void Companion_pairing_client::open_confirmation()
{
    if (!d->active || d->phase != Phase::staged)
        return;
    // Nothing the pairing connection's socket still reports may reach the confirmation: it is
    // set aside, and the confirmation opens on a fresh one.
    d->websocket->replace_rejected_socket()->deleteLater();

    Stored_client_credential const& credential = d->pending.credential;
    QString error;
    // The hello carries this attempt, so it must be begun before the message is built; without one
    // no second connection is opened.
    std::optional<Connection_attempt> const attempt = begin_companion_connection_attempt(
        d->client_identity, credential.credential_id, d->storage_root, &error);
    if (!attempt) {
        fail(Code::STORAGE_UNAVAILABLE, Stage::CONFIRMATION_SEND, error);
        return;
    }
    Companion_message message { std::in_place_type<Hello_message> };
    Hello_message& hello = std::get<Hello_message>(message);
    hello.installation_id = d->bundle->installation_id;
    hello.client_id = d->client_identity;
    hello.credential_id = credential.credential_id;
    hello.credential = credential.credential;
    hello.connection_attempt = attempt;
    hello.capability_versions = confirmation_offer();
    Protocol_error encode_error;
    d->confirmation_bytes = encode_message(message, &encode_error);
    // The encoded bytes now hold the credential until they are sent and cleared, so the message's
    // own copy can go.
    secure_wipe(hello.credential);
    if (d->confirmation_bytes.isEmpty()) {
        fail(Code::INVALID_RESPONSE, Stage::CONFIRMATION_SEND, confirmation_invalid);
        return;
    }

    // Changed before the connection opens, so that its signals are handled as the confirmation's,
    // and only once the hello is ready to send.
    d->phase = Phase::confirmation;
    // Restarting the timer gives the confirmation its full five seconds, however long pairing
    // took.
    d->deadline.setInterval(connection_deadline_ms);
    d->deadline.start();
    if (!report(u"deadline"_s, u"reset"_s,
            { { u"deadline_phase"_s, u"confirmation"_s },
                { u"deadline_ms"_s, connection_deadline_ms } },
            false))
        return;
    // The welcome is an ordinary protocol message, so the standard message limit replaces the
    // pairing one.
    auto const message_bytes =
        static_cast<quint64>(maximum_message_bytes(Message_size_class::standard));
    d->websocket->set_maximum_incoming_frame_bytes(message_bytes);
    d->websocket->set_maximum_incoming_message_bytes(message_bytes);
    if (!report(u"confirmation_connect"_s, u"started"_s))
        return;

    // The target comes from the pending credential rather than the bundle, so this connection
    // tries out the very values that were stored.
    Companion_websocket_target const target { credential.endpoint, credential.installation_id,
        credential.leaf_certificate_sha256, QHostAddress() };
    QPointer<Companion_pairing_client> const self(this);
    bool const opened = d->websocket->open(target, nullptr);
    if (self.isNull())
        return;
    if (!opened)
        fail(Code::TRUST_REJECTED, Stage::CONFIRMATION_TLS, trust_failed);
}

void Companion_pairing_client::receive_welcome(QString const& text)
{
    // A welcome counts only after the hello was sent, and only once; anything earlier or later
    // ends the ceremony.
    if (!d->confirmation_sent || d->confirmation_response_received) {
        fail(Code::INVALID_RESPONSE, Stage::CONFIRMATION_WAIT, confirmation_invalid);
        return;
    }
    d->confirmation_response_received = true;
    if (!report(u"confirmation_response"_s, u"received"_s))
        return;
    Decode_result const decoded = decode_message(text.toUtf8(), Message_size_class::standard);
    Welcome_message const* const welcome =
        decoded.message ? std::get_if<Welcome_message>(&*decoded.message) : nullptr;
    // An absent ownership capability reads as version 0 and fails, as does any version but 1. The
    // remaining selection must also fit what the hello offered.
    if (!welcome || welcome->installation_id != d->bundle->installation_id
        || welcome->capability_versions.value(ownership_capability, 0) != 1
        || !capability_selection_matches_offer(
            confirmation_offer(), welcome->capability_versions)) {
        fail(Code::INVALID_RESPONSE, Stage::CONFIRMATION_WAIT, confirmation_invalid);
        return;
    }

    // Cleared before the abort, so the close it causes is not taken for an interrupted
    // confirmation. Nothing in storage is changed here.
    d->active = false;
    d->deadline.stop();
    d->websocket->abort();
    // The second report runs only if the client survived the first, because `||` stops at the
    // first false.
    if (!report(u"confirmation"_s, u"complete"_s) || !report(u"final_status"_s, u"succeeded"_s))
        return;
    clear_secrets();
    Q_EMIT succeeded();
}

// The channel path.

bool Companion_pairing_client::start_channel(std::unique_ptr<Companion_application_channel> channel,
    Pairing_wire_request const& request, qint64 deadline_ms, Response_handler response_handler,
    Request_encoder request_encoder)
{
    if (d->started)
        return false;
    d->started = true;
    d->active = true;

    // A supplied encoder replaces the plain form; empty bytes from either count as a refusal in
    // the check below.
    d->request_bytes = request_encoder ? request_encoder(request) : encode_pairing_request(request);
    // 4'096 bytes is also the most the desktop ceremony reads. On failure the channel is still the
    // parameter's, so it is destroyed unstarted when the call ends.
    if (!channel || !response_handler || d->request_bytes.isEmpty()
        || d->request_bytes.size() > largest_channel_request_bytes || now_ms() >= deadline_ms)
        return fail(Code::INVALID_INPUT, Stage::VALIDATION, channel_request_invalid);

    d->channel = std::move(channel);
    d->response_handler = std::move(response_handler);
    d->peer_installation_id = request.installation_id;
    Companion_application_channel* const raw = d->channel.get();
    // Connected before `start`, since the channel may signal from within that call.
    connect(raw, &Companion_application_channel::application_ready, this,
        &Companion_pairing_client::channel_ready);
    connect(raw, &Companion_application_channel::application_message, this,
        &Companion_pairing_client::channel_message);
    // Any close while the client is active is a failure, since a success disconnects the channel
    // first.
    connect(raw, &Companion_application_channel::closed, this,
        [this] { fail(Code::TRANSPORT_FAILED, Stage::RESPONSE_WAIT, channel_interrupted); });

    // The invitation's expiry is the deadline of the whole relay pairing, whose channel may take
    // far longer than a local connection to open.
    set_interval_until(d->deadline, deadline_ms);
    d->deadline.start();
    QPointer<Companion_pairing_client> const self(this);
    raw->start();
    // Starting may already have ended or deleted the client; true means that the ceremony is still
    // running.
    return !self.isNull() && d->active;
}

void Companion_pairing_client::channel_ready(QString const& installation_id)
{
    if (!d->active)
        return;
    // Readiness for another installation, or reported again after the request went out, ends the
    // ceremony before anything more is sent.
    if (installation_id != d->peer_installation_id || d->request_sent) {
        fail(Code::TRUST_REJECTED, Stage::TLS_HANDSHAKE, peer_identity_invalid);
        return;
    }
    send();
}

void Companion_pairing_client::channel_message(QByteArray const& bytes)
{
    // Unlike the local path, an early or extra message is ignored here rather than treated as a
    // failure.
    if (!d->active || !d->request_sent || d->response_received)
        return;
    d->response_received = true;
    QPointer<Companion_pairing_client> const self(this);
    Channel_response const response = d->response_handler(bytes);
    if (self.isNull())
        return;
    // Kept even if the client was cancelled during the handler, so the owner can still learn of a
    // credential the handler stored.
    d->disposition = response.disposition;
    if (!d->active)
        return;
    // The absence of an error is not enough; the outcome must be `staged`. No error with
    // `staging_failed`, for instance, is reported as STORAGE_UNAVAILABLE at CREDENTIAL_STORE.
    if (response.error || response.disposition.outcome != Outcome::staged) {
        fail(response.error.value_or(Code::STORAGE_UNAVAILABLE),
            response.disposition.outcome == Outcome::staging_failed ? Stage::CREDENTIAL_STORE
                                                                    : Stage::RESPONSE_WAIT,
            channel_response_refused);
        return;
    }
    // There is no second connection on this path. All state is settled before the signal, so a
    // listener can call `take_prepared_channel` from within `succeeded`.
    d->phase = Phase::staged;
    d->active = false;
    d->deadline.stop();
    disconnect_channel();
    clear_secrets();
    Q_EMIT succeeded();
}

QString companion_pairing_failure_stage_name(Companion_pairing_client::Failure_stage stage)
{
    // There is no default case, so a compiler that warns about unhandled enumerators points to a
    // stage added without a name; the final return covers values outside the enum.
    switch (stage) {
    case Stage::VALIDATION:
        return u"validation"_s;
    case Stage::CONNECT_REFUSED:
        return u"connect_refused"_s;
    case Stage::CONNECT_UNREACHABLE:
        return u"connect_unreachable"_s;
    case Stage::CONNECT_TIMEOUT:
        return u"connect_timeout"_s;
    case Stage::TLS_HANDSHAKE:
        return u"tls_handshake"_s;
    case Stage::CONNECTION_SETUP:
        return u"connection_setup"_s;
    case Stage::REQUEST_SEND:
        return u"request_send"_s;
    case Stage::RESPONSE_WAIT:
        return u"response_wait"_s;
    case Stage::CREDENTIAL_STORE:
        return u"credential_store"_s;
    case Stage::CONFIRMATION_CONNECT:
        return u"confirmation_connect"_s;
    case Stage::CONFIRMATION_TLS:
        return u"confirmation_tls"_s;
    case Stage::CONFIRMATION_SEND:
        return u"confirmation_send"_s;
    case Stage::CONFIRMATION_WAIT:
        return u"confirmation_wait"_s;
    case Stage::CANCELLED:
        return u"cancelled"_s;
    }
    return u"unknown"_s;
}

} // namespace corvantic::companion
