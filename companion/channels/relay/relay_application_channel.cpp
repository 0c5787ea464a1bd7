/*
 * Drives one relay connection over a websocket, from admission through a Noise handshake and
 * promotion to a ready channel, and ends it once. Incoming binary frames pass through
 * receive_frame to dispatch_frame, which sorts them into credit grants, service frames and
 * carriers. Service frames advance the phase and arm the deadline timers; carrier segments feed
 * the handshake while it exists and the record path after it. Failures, timeouts and closes meet
 * in finish, which logs, retires the state, releases the socket and then emits closed. Signal
 * handlers may delete the channel, so code that continues after an emit or a send first checks a
 * QPointer to itself.
 */
#include "companion/channels/relay/relay_application_channel.h"

#include "companion/base/secure_bytes.h"
#include "companion/channels/relay/detail/relay_application_channel_private.h"
#include "companion/channels/relay/relay_close_log.h"
#include "companion/channels/relay/relay_close_notice.h"
#include "companion/channels/relay/relay_frames.h"
#include "companion/channels/relay/relay_prologue.h"
#include "companion/channels/relay/relay_records.h"
#include "companion/channels/websocket_unsent_bytes.h"
#include "companion/diagnostics/companion_diagnostics.h"
#include "companion/protocol/protocol_basics.h"

#include <QSslSocket>
#include <QtEndian>

#include <algorithm>
#include <array>
#include <limits>
#include <new>
#include <sodium.h>
#include <variant>

namespace corvantic::companion {

namespace {

using Phase = detail::Relay_channel_phase;

QString const channel_origin = QStringLiteral("channel");
// The code decides nothing alone: socket_closed also wants the matching reason text and a phone
// still waiting for service.
constexpr int admission_unconsumed_close_code = 4416;

QByteArray nonce_bytes(Relay_service_frame const& service)
{
    // This constructor copies the bytes, so the nonce outlives the frame it came from. The
    // identifier must hold at least relay_nonce_bytes.
    return QByteArray(service.identifier.data(), relay_nonce_bytes);
}

// A deadline as the signals carry it; one past the signed range is as far away as can be told.
qint64 signal_deadline(std::uint64_t deadline_ms)
{
    // The minimum is taken unsigned, before the cast: 2^63 would turn negative if cast first, and
    // here becomes 2^63 - 1.
    return static_cast<qint64>(
        std::min<std::uint64_t>(deadline_ms, std::numeric_limits<qint64>::max()));
}

QString identity_tag_of_bytes(QByteArray const& bytes)
{
    // Base64url text is plain ASCII, so the Latin-1 conversion loses nothing and equal bytes give
    // equal tags.
    return diagnostic_identity_tag(QString::fromLatin1(
        bytes.toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals)));
}

bool has_time_left(QTimer const* timer)
{
    // QTimer reports -1 when inactive and 0 when overdue, so both count as no time left.
    return timer->remainingTime() > 0;
}

// Lays out a one-segment frame: zeroed header, segment length, message. The length is narrowed to
// 16 bits, so the message must not exceed 65535 bytes; with an empty payload, this handshake's
// messages are 48 bytes, a 32-byte ephemeral key and a 16-byte tag.
QByteArray handshake_frame(QByteArray const& message)
{
    QByteArray frame(relay_frame_header_bytes, '\0');
    append_relay_segment_length(frame, static_cast<std::uint16_t>(message.size()));
    frame.append(message);
    return frame;
}

} // namespace

Relay_application_channel::Relay_application_channel(QWebSocket* socket,
    Relay_application_channel_settings settings, QByteArrayView pre_shared_key, QObject* parent)
    : Companion_application_channel(parent)
    , d(std::make_unique<Private>())
{
    d->socket = socket;
    d->settings = std::move(settings);
    // A key of the wrong size is not kept. The member stays empty, and start_checked then ends the
    // channel with relay_invalid_configuration.
    if (pre_shared_key.size() == Noise_handshake_state::pre_shared_key_bytes)
        d->pre_shared_key = pre_shared_key.toByteArray();
    if (socket) {
        // As a child, the socket is destroyed with the channel unless release_socket detaches it
        // first.
        socket->setParent(this);
        socket->setMaxAllowedIncomingMessageSize(detail::relay_maximum_incoming_bytes);
        socket->setMaxAllowedIncomingFrameSize(detail::relay_maximum_incoming_bytes);
    }
    // The timers exist from construction, even without a socket, because the close log and retire
    // use them without null checks, also on a channel that was never started.
    for (QTimer** timer : { &d->admission_timer, &d->provisional_timer, &d->lease_timer,
             &d->record_total_timer, &d->record_inactivity_timer, &d->write_inactivity_timer }) {
        *timer = new QTimer(this);
        (*timer)->setSingleShot(true);
        (*timer)->setTimerType(Qt::PreciseTimer);
    }
}

Relay_application_channel::~Relay_application_channel()
{
    // An unfinished channel is logged and retired without grace, and closed is not emitted. Going
    // through finish here would run handlers on an object already being destroyed.
    if (d->phase == Phase::finished)
        return;
    write_close_log(QStringLiteral("relay_owner_destroyed"), QStringLiteral("owner_destruction"));
    retire(false);
}

void Relay_application_channel::set_wall_clock(Relay_wall_clock clock)
{
    // An empty function falls back to the system clock, since d->clock is called without a check.
    d->clock = clock ? std::move(clock) : Relay_wall_clock(system_wall_clock_ms);
}

bool Relay_application_channel::is_relay() const
{
    return true;
}

bool Relay_application_channel::is_desktop() const
{
    // Any role value other than desktop reads as the phone here; start_checked validates the
    // settings before the handshake role is chosen from it.
    return d->settings.role == static_cast<std::int32_t>(Relay_role::desktop);
}

void Relay_application_channel::start()
{
    // A second start, or one after the channel has finished, does nothing.
    if (d->phase != Phase::created)
        return;
    d->phase = Phase::waiting_for_service;
    QPointer<Relay_application_channel> const self(this);
    try {
        start_checked();
    } catch (std::bad_alloc const&) {
        // start_checked may emit closed, and a handler may delete the channel before the exception
        // arrives here.
        if (self)
            finish_on_resource_limit();
    }
}

void Relay_application_channel::start_checked()
{
    if (!d->socket || d->pre_shared_key.size() != Noise_handshake_state::pre_shared_key_bytes
        || !is_valid_relay_channel_settings(d->settings)) {
        finish(QStringLiteral("relay_invalid_configuration"));
        return;
    }
    // The handshake must exist before frames can arrive: dispatch_frame and receive_carrier use
    // its presence to choose the segment limit and the receiving path.
    if (!start_handshake()) {
        finish(QStringLiteral("relay_crypto_initialization_failed"));
        return;
    }
    connect_socket();
    connect_timers();
    d->admission_timer->start(static_cast<int>(d->settings.admission_timeout_ms));
    // A socket that is already unconnected will not emit disconnected again, so without this check
    // the channel would sit until the admission timeout.
    if (d->socket->state() == QAbstractSocket::UnconnectedState)
        finish(QStringLiteral("relay_socket_closed"));
}

bool Relay_application_channel::start_handshake()
{
    // sodium_init returns 0 on first use and 1 when already initialised; only a negative result is
    // a failure.
    if (sodium_init() < 0)
        return false;
    // The initiator writes first in this pattern, so the phone opens the handshake and the desktop
    // answers.
    Noise_role const role = is_desktop() ? Noise_role::responder : Noise_role::initiator;
    d->handshake = Noise_handshake_state::create(u"Noise_NNpsk0_25519_ChaChaPoly_SHA256", role);
    if (!d->handshake)
        return false;
    // Noise mixes the prologue into the handshake hash. If the two sides differ in binding label,
    // environment or route, the first message already fails to authenticate.
    QByteArray const prologue = relay_handshake_prologue(
        d->settings.binding_label, d->settings.environment, d->settings.route_id);
    bool const keyed =
        d->handshake->set_pre_shared_key(d->pre_shared_key) && d->handshake->set_prologue(prologue);
    // Wiped whether or not keying succeeded, so the channel's own copy does not outlive this step.
    secure_wipe(d->pre_shared_key);
    if (keyed && d->handshake->start())
        return true;
    d->handshake.reset();
    return false;
}

void Relay_application_channel::connect_socket()
{
    QWebSocket* const socket = d->socket;
    connect(socket, &QWebSocket::binaryMessageReceived, this,
        &Relay_application_channel::receive_frame);
    connect(socket, &QWebSocket::textMessageReceived, this,
        [this] { finish(QStringLiteral("relay_binary_required")); });
    // Closing can raise both aboutToClose and disconnected. The first one finishes the channel,
    // and its origin is the one logged.
    connect(socket, &QWebSocket::disconnected, this,
        [this] { socket_closed(QStringLiteral("socket_disconnected")); });
    connect(socket, &QWebSocket::aboutToClose, this,
        [this] { socket_closed(QStringLiteral("socket_about_to_close")); });
    connect(socket, &QWebSocket::errorOccurred, this,
        [this] { finish(QStringLiteral("relay_socket_error"), QStringLiteral("socket_error")); });
    // Qt clears QPointers before emitting destroyed, so d->socket is already null here and the log
    // and release steps skip the socket.
    connect(socket, &QObject::destroyed, this, [this] {
        finish(QStringLiteral("relay_socket_closed"), QStringLiteral("socket_destroyed"));
    });
    // Progress is bytes leaving for the network; bytesWritten alone only says they were encrypted.
    connect(socket, &QWebSocket::bytesWritten, this, &Relay_application_channel::write_progress);
    // Without a TLS socket, bytesWritten remains the only sign of progress.
    if (QSslSocket* const tls = websocket_tls_socket(*socket))
        connect(tls, &QSslSocket::encryptedBytesWritten, this,
            &Relay_application_channel::write_progress);
}

void Relay_application_channel::connect_timers()
{
    // The strings are captured by value because the connection outlives this call.
    auto const on_timeout = [this](QTimer* timer, QString reason, QString origin) {
        connect(timer, &QTimer::timeout, this, [this, reason, origin] { finish(reason, origin); });
    };
    on_timeout(d->admission_timer, QStringLiteral("relay_admission_timeout"), channel_origin);
    on_timeout(d->provisional_timer, QStringLiteral("relay_provisional_timeout"), channel_origin);
    on_timeout(d->lease_timer, QStringLiteral("relay_lease_expired"), channel_origin);
    // Both record timers close with the same reason; only the logged origin tells total time from
    // inactivity.
    on_timeout(d->record_total_timer, QStringLiteral("relay_record_timeout"),
        QStringLiteral("record_total_timer"));
    on_timeout(d->record_inactivity_timer, QStringLiteral("relay_record_timeout"),
        QStringLiteral("record_inactivity_timer"));
    on_timeout(d->write_inactivity_timer, QStringLiteral("relay_write_timeout"),
        QStringLiteral("write_inactivity_timer"));
}

bool Relay_application_channel::service_timer_overdue() const
{
    // A timer can be due while its timeout still waits in the event loop: active, with 0 ms
    // remaining. Checking for that state keeps a frame delivered first from slipping past the
    // deadline. An inactive timer does not count as overdue.
    std::array<QTimer const*, 3> const service_timers { d->admission_timer, d->provisional_timer,
        d->lease_timer };
    return std::any_of(service_timers.begin(), service_timers.end(),
        [](QTimer const* timer) { return timer->isActive() && timer->remainingTime() == 0; });
}

bool Relay_application_channel::is_usable() const
{
    QWebSocket const* const socket = d->socket;
    // A lease timer at 0 ms has expired even if its timeout has not been delivered, so at least 1
    // ms must remain. A timer that is not running does not block use.
    bool const lease_current = !d->lease_timer->isActive() || d->lease_timer->remainingTime() >= 1;
    return d->phase == Phase::ready && socket && socket->state() == QAbstractSocket::ConnectedState
        && socket->isValid() && lease_current;
}

bool Relay_application_channel::can_send() const
{
    return is_usable();
}

// Frame reception.

void Relay_application_channel::receive_frame(QByteArray const& frame)
{
    if (d->phase == Phase::finished)
        return;
    QPointer<Relay_application_channel> const self(this);
    try {
        dispatch_frame(frame);
    } catch (std::bad_alloc const&) {
        if (self)
            finish_on_resource_limit();
    }
}

void Relay_application_channel::dispatch_frame(QByteArray const& frame)
{
    if (service_timer_overdue()) {
        finish(QStringLiteral("relay_service_deadline"));
        return;
    }
    // The flag is set while receive_carrier walks its segments. A frame arriving then, for
    // instance from an event loop run inside a handler, would be processed ahead of the remaining
    // segments, so it ends the channel.
    if (d->receiving_frame) {
        finish(QStringLiteral("relay_reentrant_receive"));
        return;
    }
    // The limit follows the handshake object, not the phase: once the ciphers are split, the
    // record limit applies even though the channel is not ready yet.
    std::uint16_t const segment_limit =
        d->handshake ? relay_handshake_segments_per_frame : relay_maximum_segments_per_frame;
    Result<Relay_frame, Relay_frame_error> const read = read_relay_frame(frame, segment_limit);
    if (!read) {
        finish(QStringLiteral("relay_invalid_frame"));
        return;
    }
    if (auto const* grant = std::get_if<Relay_credit_frame>(&*read))
        receive_credit_grant(*grant);
    else if (auto const* service = std::get_if<Relay_service_frame>(&*read))
        receive_service(*service);
    else
        receive_carrier(std::get<Relay_carrier_frame>(*read));
}

void Relay_application_channel::receive_carrier(Relay_carrier_frame const& carrier)
{
    // The expected kind changes only at promotion. Records exchanged after the split but before
    // ready, such as the promotion request, still travel in provisional carriers.
    Relay_frame_kind const expected = d->phase == Phase::ready
        ? Relay_frame_kind::established_carrier
        : Relay_frame_kind::provisional_carrier;
    if (d->phase == Phase::waiting_for_service || carrier.kind != expected) {
        finish(QStringLiteral("relay_invalid_frame"));
        return;
    }
    // Until promotion, the whole carrier length is charged to the receive budget before any
    // segment is processed.
    if (d->phase != Phase::ready && !d->received_frames.admit(carrier.length)) {
        finish(QStringLiteral("relay_provisional_limit"));
        return;
    }
    d->receiving_frame = true;
    QPointer<Relay_application_channel> const self(this);
    for (std::uint16_t i = 0; i < carrier.segment_count; ++i) {
        QByteArrayView const segment = carrier.segments[i];
        bool const ends_frame = i + 1 == carrier.segment_count;
        // Chosen anew for each segment, because a handshake message can complete the split and
        // reset d->handshake.
        bool const accepted = d->handshake
            ? receive_handshake_message(segment)
            : receive_record_segment(segment, ends_frame, carrier.length);
        // The channel and its private state are gone, so not even the flag may be cleared.
        if (!self)
            return;
        if (!accepted || d->phase == Phase::finished)
            break;
    }
    // Reached after a break too, so a channel that still exists does not keep the flag set.
    d->receiving_frame = false;
}

// Service frames.

bool Relay_application_channel::arm_service_timer(
    QTimer* timer, std::uint64_t deadline_ms, qint64 limit_ms)
{
    // False means the channel has already been finished, and perhaps deleted, so callers must
    // return at once. A negative clock reading is treated like a passed deadline.
    qint64 const now = d->clock();
    if (now < 0 || static_cast<std::uint64_t>(now) >= deadline_ms) {
        finish(QStringLiteral("relay_service_deadline"));
        return false;
    }
    std::uint64_t const left = deadline_ms - static_cast<std::uint64_t>(now);
    // The timer takes the shorter of the time left and the limit. With now at 1,000 and a deadline
    // of 61,000 it runs 60,000 ms; a deadline of 2,000,000 is cut to the 900,000 ms lease limit.
    // Starting a running timer restarts it with the new interval.
    timer->start(static_cast<int>(std::min<std::uint64_t>(left, limit_ms)));
    return true;
}

void Relay_application_channel::receive_service(Relay_service_frame const& service)
{
    switch (service.kind) {
    case Relay_frame_kind::admission:
        receive_admission(service);
        return;
    case Relay_frame_kind::handshake_start:
        receive_handshake_start(service);
        return;
    case Relay_frame_kind::promotion:
        receive_promotion(service);
        return;
    case Relay_frame_kind::lease_renewal:
        receive_lease_renewal(service);
        return;
    default:
        finish(QStringLiteral("relay_invalid_frame"));
        return;
    }
}

void Relay_application_channel::receive_admission(Relay_service_frame const& service)
{
    // Admission is accepted once and only by the desktop; the stored nonce marks that it has
    // happened.
    if (!is_desktop() || !d->desktop_nonce.isEmpty() || d->phase != Phase::waiting_for_service) {
        finish(QStringLiteral("relay_service_sequence"));
        return;
    }
    d->desktop_nonce = nonce_bytes(service);
    // From here the lease timer, not the admission timer, bounds the desktop's wait for
    // handshake_start.
    d->admission_timer->stop();
    if (!arm_service_timer(d->lease_timer, service.deadline_ms, detail::relay_lease_limit_ms))
        return;
    Q_EMIT desktop_admitted(d->desktop_nonce, signal_deadline(service.deadline_ms));
}

void Relay_application_channel::receive_handshake_start(Relay_service_frame const& service)
{
    // The phone needs no admission frame, but a desktop must have been admitted first.
    if (d->phase != Phase::waiting_for_service || (is_desktop() && d->desktop_nonce.isEmpty())) {
        finish(QStringLiteral("relay_service_sequence"));
        return;
    }
    d->phase = Phase::handshaking;
    d->phone_nonce = nonce_bytes(service);
    // This ends the phone's admission wait; on the desktop the timer was already stopped at
    // admission.
    d->admission_timer->stop();
    if (!arm_service_timer(
            d->provisional_timer, service.deadline_ms, d->settings.provisional_timeout_ms))
        return;
    QPointer<Relay_application_channel> const self(this);
    Q_EMIT peer_handshake_started();
    // A handler of the signal may have closed or deleted the channel, so both are checked before
    // the first handshake step.
    if (self && d->phase != Phase::finished)
        advance_handshake();
}

void Relay_application_channel::receive_promotion(Relay_service_frame const& service)
{
    // Promotion must name the nonce from handshake_start, which ties it to this handshake. The
    // cipher check confirms that the handshake has been split.
    if (d->phase != Phase::promotion_exchanged || !d->send_cipher
        || nonce_bytes(service) != d->phone_nonce) {
        finish(QStringLiteral("relay_service_sequence"));
        return;
    }
    if (!arm_service_timer(d->lease_timer, service.deadline_ms, detail::relay_lease_limit_ms))
        return;
    d->provisional_timer->stop();
    // Set before the signal so that a handler can send at once: can_send requires the ready phase.
    d->phase = Phase::ready;
    Q_EMIT application_ready(d->settings.peer_installation_id);
}

void Relay_application_channel::receive_lease_renewal(Relay_service_frame const& service)
{
    // The phone learns the lease identifier from the first renewal.
    if (!is_desktop() && d->desktop_nonce.isEmpty() && d->phase != Phase::waiting_for_service)
        d->desktop_nonce = nonce_bytes(service);
    // The nonce is still empty on a desktop not yet admitted and on a phone waiting for service,
    // so a renewal at that point is out of sequence.
    if (d->desktop_nonce.isEmpty() || nonce_bytes(service) != d->desktop_nonce) {
        finish(QStringLiteral("relay_service_sequence"));
        return;
    }
    // Only the lease is extended. A renewal during the handshake leaves the provisional timer
    // running, so it cannot prolong the handshake.
    if (!arm_service_timer(d->lease_timer, service.deadline_ms, detail::relay_lease_limit_ms))
        return;
    Q_EMIT lease_renewed(signal_deadline(service.deadline_ms));
}

// The Noise handshake.

void Relay_application_channel::advance_handshake()
{
    // Called at handshake start, after each message read and on a credit grant, so it resumes from
    // whatever state it finds. After the split there is no handshake and it does nothing.
    Noise_handshake_state* const handshake = d->handshake.get();
    if (!handshake)
        return;
    // Writing a message advances the Noise state, so it happens once. A frame held back for credit
    // is kept and sent later with the same bytes.
    if (d->pending_handshake_frame.isEmpty()
        && handshake->action() == Noise_handshake_action::write_message) {
        QByteArray message;
        if (!handshake->write_message({}, message)) {
            finish(QStringLiteral("relay_handshake_failed"));
            return;
        }
        d->pending_handshake_frame = handshake_frame(message);
    }
    if (!d->pending_handshake_frame.isEmpty()) {
        if (!obtain_credit(Relay_lane::lane_2, d->pending_handshake_frame.size(), 1))
            return; // the grant advances the handshake again
        // Taken out of the member before sending, so a nested call finds nothing pending and
        // cannot send it twice.
        QByteArray frame = std::exchange(d->pending_handshake_frame, QByteArray());
        if (!send_carrier_frame(Relay_lane::lane_2, frame, 1))
            return;
    }
    // The phone leaves here after its first message and returns with the desktop's reply, then
    // splits. The desktop reads, writes its answer and splits in the same call if credit is
    // available.
    if (handshake->action() != Noise_handshake_action::split)
        return;
    std::optional<Noise_transport_ciphers> ciphers = handshake->split();
    if (!ciphers) {
        finish(QStringLiteral("relay_handshake_failed"));
        return;
    }
    d->send_cipher = std::move(ciphers->send);
    d->receive_cipher = std::move(ciphers->receive);
    // Dropping the handshake switches incoming segments to the record path.
    d->handshake.reset();
    // The desktop stays in the handshaking phase until it accepts the phone's promotion request.
    if (is_desktop())
        return;
    // The first record proves to the desktop that this phone finished this very handshake.
    d->phase = Phase::promotion_exchanged;
    (void)send_control_record(Relay_control_kind::promotion_request, d->phone_nonce);
}

bool Relay_application_channel::receive_handshake_message(QByteArrayView message)
{
    QByteArray payload;
    // Handshake messages carry no application data, so a non-empty payload fails the handshake
    // even if it decrypts.
    if (d->handshake->action() != Noise_handshake_action::read_message
        || !d->handshake->read_message(message, payload) || !payload.isEmpty()) {
        finish(QStringLiteral("relay_handshake_failed"));
        return false;
    }
    QPointer<Relay_application_channel> const self(this);
    advance_handshake();
    return self && d->phase != Phase::finished;
}

// Ending.

void Relay_application_channel::close(QString const& reason)
{
    if (d->phase == Phase::finished)
        return;
    // A copy, because the caller's string may go away while the notice is being sent.
    QString const kept_reason = reason;
    QPointer<Relay_application_channel> const self(this);
    bool grace = false;
    // A ready desktop tells the phone why, so the phone does not simply reconnect.
    if (is_desktop() && is_usable()) {
        try {
            Relay_control_body const body =
                relay_peer_close_body(relay_peer_close_code_for_reason(kept_reason));
            grace = send_control_record(
                Relay_control_kind::peer_close, QByteArrayView(body.data(), body.size()));
            // An accepted notice may still be queued rather than sent; hold_waiting_close_notice
            // takes it out and decides whether grace is still possible.
            if (grace && self && d->phase != Phase::finished)
                grace = hold_waiting_close_notice();
        } catch (std::bad_alloc const&) {
            // Running out of memory costs only the grace period; the channel still closes with the
            // caller's reason.
            grace = false;
        }
    }
    if (self && d->phase != Phase::finished)
        finish(kept_reason, QStringLiteral("caller_close"), false, grace);
}

void Relay_application_channel::abort()
{
    finish(QStringLiteral("relay_cancelled"), QStringLiteral("caller_abort"));
}

void Relay_application_channel::socket_closed(QString const& origin)
{
    if (d->phase == Phase::finished)
        return;
    QWebSocket const* const socket = d->socket;
    // All conditions must hold: a phone still waiting for service, an admission timer with time
    // left, and both the code and the reason text. Code 4416 with another reason is reported as an
    // ordinary socket close.
    bool const unconsumed = !is_desktop() && d->phase == Phase::waiting_for_service && socket
        && d->admission_timer->isActive() && has_time_left(d->admission_timer)
        && static_cast<int>(socket->closeCode()) == admission_unconsumed_close_code
        && socket->closeReason() == QLatin1String("admission_unconsumed");
    finish(QStringLiteral("relay_socket_closed"), origin, unconsumed);
}

void Relay_application_channel::finish_on_resource_limit()
{
    finish(QStringLiteral("relay_resource_limit"));
}

void Relay_application_channel::finish(
    QString const& reason, QString const& origin, bool admission_unconsumed_flag, bool grace)
{
    // The first reason wins; later closes, timeouts or socket signals find the phase finished and
    // do nothing.
    if (d->phase == Phase::finished)
        return;
    QPointer<Relay_application_channel> const self(this);
    // The reason may live in a timer's lambda, which is destroyed with the channel, so the signal
    // carries a copy.
    QString const kept_reason = reason;
    // Must precede retire, which stops the timers, changes the phase and lets go of the socket
    // that the log reads.
    write_close_log(kept_reason, origin);
    retire(grace);
    if (!self)
        return;
    // Emitted before closed, so a listener knows the admission was not used by the time it handles
    // the close.
    if (admission_unconsumed_flag) {
        Q_EMIT admission_unconsumed();
        if (!self)
            return;
    }
    Q_EMIT closed(kept_reason);
}

void Relay_application_channel::write_close_log(QString const& reason, QString const& origin) const
{
    QWebSocket const* const socket = d->socket;
    Relay_close_log_fields fields;
    fields.timestamp_ms = d->clock();
    fields.desktop = is_desktop();
    fields.route_tag = identity_tag_of_bytes(d->settings.route_id);
    fields.link_tag = identity_tag_of_bytes(d->desktop_nonce);
    fields.origin = origin;
    fields.reason = reason;
    // QWebSocket reports the normal code 1000 even when no close was received, so 1000 with an
    // empty reason is logged as no metadata, code -1. With a reason text, 1000 is logged as it is.
    fields.close_metadata_available = socket
        && (socket->closeCode() != QWebSocketProtocol::CloseCodeNormal
            || !socket->closeReason().isEmpty());
    fields.websocket_close_code =
        fields.close_metadata_available ? static_cast<int>(socket->closeCode()) : -1;
    fields.socket_error = socket ? static_cast<int>(socket->error()) : -1;
    fields.provider_reason = socket ? socket->closeReason() : QString();
    fields.lease_remaining_ms = d->lease_timer->isActive() ? d->lease_timer->remainingTime() : -1;
    fields.admission_pending = d->admission_timer->isActive();
    // Written before the channel retires, so the phase is still the one it ends in.
    fields.provisional = d->phase >= Phase::handshaking;
    // A ready channel sets both flags, since provisional covers the phases from handshaking on.
    fields.ready = d->phase == Phase::ready;
    emit_companion_diagnostic(
        Companion_diagnostic_severity::debug_info, relay_close_log_line(fields));
}

void Relay_application_channel::retire(bool grace)
{
    // Taken before the lease timer stops: the notice's window must not outlast the lease.
    std::optional<Relay_close_notice_state> notice = grace ? take_close_notice() : std::nullopt;
    // A notice that was taken has already left this member; one that was not is wiped here.
    secure_wipe(d->waiting_close_notice);
    // Set before the socket is touched, so a call that comes back in during release returns early.
    d->phase = Phase::finished;
    for (QTimer* timer : { d->admission_timer, d->provisional_timer, d->lease_timer,
             d->record_total_timer, d->record_inactivity_timer, d->write_inactivity_timer })
        timer->stop();
    // Still filled when the channel ends before start_handshake has wiped it.
    secure_wipe(d->pre_shared_key);
    d->reassembly.clear();
    d->queues.clear();
    d->pending_handshake_frame.clear();
    d->send_frame = QByteArray();
    d->send_cipher.reset();
    d->receive_cipher.reset();
    d->handshake.reset();
    d->barrier_nonce.clear();
    d->barrier_token.clear();
    // Last, because aborting or closing the socket can run other code; nothing of the channel is
    // used after it.
    release_socket(grace, std::move(notice));
}

// Whether grace may be reported for a peer_close that was accepted: it left at once, or it
// waits for credit and is taken out of the queue to be given the grace window. A notice
// behind a record half sent could not follow it.
bool Relay_application_channel::hold_waiting_close_notice()
{
    std::optional<Relay_queued_record> waiting = d->queues.take_last_priority();
    // Nothing left in the priority queue means the notice has already been sent.
    if (!waiting)
        return true;
    if (d->record_send_in_progress || !d->send_cipher) {
        secure_wipe(waiting->bytes);
        return false;
    }
    d->waiting_close_notice = std::move(waiting->bytes);
    return true;
}

std::optional<Relay_close_notice_state> Relay_application_channel::take_close_notice()
{
    // With no notice to hand over, release_socket simply closes the socket gracefully.
    if (d->waiting_close_notice.isEmpty() || !d->send_cipher)
        return std::nullopt;
    Relay_close_notice_state notice;
    // The cipher, lane 2 credit, request counter and record sequence move together, so the notice
    // continues exactly where the channel stopped. A reused or skipped sequence would not match
    // what the peer expects.
    notice.send_cipher = std::move(d->send_cipher);
    notice.lane_2 = d->lane_2;
    notice.credit_request_counter = d->credit_request_counter;
    notice.record_sequence = d->send_record_sequence;
    notice.record = std::exchange(d->waiting_close_notice, QByteArray());
    // The setting is unsigned 32-bit and is clamped before the cast: 3,000,000,000 becomes
    // 2,147,483,647.
    notice.window_ms = static_cast<int>(std::min<std::uint32_t>(
        d->settings.close_notice_window_ms, std::numeric_limits<int>::max()));
    // With a 5,000 ms window and 1,200 ms of lease left, the notice gets 1,200 ms.
    if (d->lease_timer->isActive())
        notice.window_ms = std::min(notice.window_ms, d->lease_timer->remainingTime());
    return notice;
}

void Relay_application_channel::release_socket(
    bool grace, std::optional<Relay_close_notice_state> notice)
{
    QWebSocket* const socket = d->socket;
    if (!socket)
        return;
    d->socket = nullptr;
    // Disconnected before abort or close, so the socket's own closing signals do not come back to
    // this channel.
    QObject::disconnect(socket, nullptr, this, nullptr);
    // The socket no longer belongs to the channel, so a graceful close can outlast the channel's
    // deletion.
    socket->setParent(nullptr);
    if (!grace) {
        // Deletion is scheduled before the abort, so it is already settled if abort's signals run
        // other code.
        socket->deleteLater();
        socket->abort();
        return;
    }
    if (notice)
        Relay_close_notice::keep(socket, std::move(*notice));
    else
        close_relay_socket_gracefully(socket);
}

} // namespace corvantic::companion
