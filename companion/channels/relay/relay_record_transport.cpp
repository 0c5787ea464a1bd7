// The record path of the relay channel: credit, queues, segmenting and encryption, reassembly
// and control records.
#include "companion/base/secure_bytes.h"
#include "companion/channels/relay/detail/relay_application_channel_private.h"
#include "companion/channels/relay/relay_application_channel.h"
#include "companion/channels/relay/relay_frames.h"
#include "companion/channels/relay/relay_limits.h"
#include "companion/channels/relay/relay_record_reassembly.h"
#include "companion/channels/relay/relay_record_writer.h"
#include "companion/channels/relay/relay_records.h"
#include "companion/channels/relay/relay_wire_size.h"
#include "companion/channels/websocket_unsent_bytes.h"
#include "companion/noise/noise_cipher_state.h"

#include <new>
#include <sodium.h>
#include <utility>

namespace corvantic::companion {

namespace {

using Phase = detail::Relay_channel_phase;

// Messages that lane 2 can take share it with control records; larger ones take lane 1.
constexpr std::int64_t small_message_wire_bytes = relay_lane_2_maximum_bytes;
// Has to equal relay_control_body_bytes, since encode_relay_control_record refuses a body of any
// other length and receive_barrier_ack compares exactly that many bytes of the token.
constexpr qsizetype barrier_token_bytes = 32;
// Bounds the caller's nonce, which stays on this side: it is handed back in the barrier signals,
// while only the random token goes to the peer.
constexpr qsizetype maximum_barrier_nonce_bytes = 125;

// The caller must have checked that `plaintext` holds at least a whole header. The span borrows
// the array's bytes, so it must not outlive them.
std::span<char const, relay_segment_header_bytes> header_bytes(QByteArray const& plaintext)
{
    return std::span<char const, relay_segment_header_bytes>(
        plaintext.constData(), relay_segment_header_bytes);
}

} // namespace

// Credit.

bool Relay_application_channel::obtain_credit(
    Relay_lane lane, std::int64_t bytes, std::int64_t frames)
{
    // True means the caller may send now. False means either that credit is still awaited and the
    // channel lives on, or that the channel has finished; in both cases the caller just stops, and
    // a waiting record stays where it is.
    if (d->phase == Phase::finished)
        return false;
    // Asking for credit may write to the socket, whose signals can destroy the channel, so a
    // failed send tests this pointer before it touches `d`.
    QPointer<Relay_application_channel> const self(this);
    switch (
        obtain_relay_credit(d->lane(lane), d->credit_request_counter, bytes, frames, d->socket)) {
    case Relay_credit::available:
        return true;
    case Relay_credit::waiting:
        return false; // the grant restarts the work
    case Relay_credit::refused:
        finish(QStringLiteral("relay_service_sequence"));
        return false;
    case Relay_credit::send_failed:
        if (self && d->phase != Phase::finished)
            finish(QStringLiteral("relay_socket_error"));
        return false;
    }
    return false;
}

// Applies a grant to its lane, then resumes whatever had stopped for lack of credit: first a
// handshake frame, then the queued records, and last the publisher, which is told that it may try
// again.
void Relay_application_channel::receive_credit_grant(Relay_credit_frame const& grant)
{
    if (!has_valid_relay_credit_fields(grant)) {
        finish(QStringLiteral("relay_service_sequence"));
        return;
    }
    switch (d->lane(static_cast<Relay_lane>(grant.lane)).accept_grant(grant)) {
    // A repeated grant is not an error, but it adds nothing, so no work is restarted.
    case Relay_grant_result::repetition:
        return;
    case Relay_grant_result::refused:
        finish(QStringLiteral("relay_service_sequence"));
        return;
    case Relay_grant_result::accepted:
        break;
    }
    QPointer<Relay_application_channel> const self(this);
    // A handshake frame held back for credit goes ahead of the queues. Sending it can finish or
    // destroy the channel, hence the test before the queues are touched.
    if (d->handshake && !d->pending_handshake_frame.isEmpty()) {
        advance_handshake();
        if (!self || d->phase == Phase::finished)
            return;
    }
    drain_queues();
    if (self && d->phase == Phase::ready)
        Q_EMIT publication_writable();
}

// Sending.

bool Relay_application_channel::send_carrier_frame(
    Relay_lane lane, QByteArray& frame, std::uint16_t segments)
{
    // Checked per frame, so a long record stops between two of its frames once the service
    // deadline has passed.
    if (service_timer_overdue()) {
        finish(QStringLiteral("relay_service_deadline"));
        return false;
    }
    // The phase at the time of sending picks the frame kind. Frames sent before the channel is
    // ready are also counted against the provisional allowance below.
    Relay_frame_kind const kind = d->phase == Phase::ready ? Relay_frame_kind::established_carrier
                                                           : Relay_frame_kind::provisional_carrier;
    // Fills in the header bytes that the record writer reserved at the front of the frame, so the
    // frame's size does not change here.
    if (!write_relay_carrier_header(frame, kind, lane, segments)) {
        finish(QStringLiteral("relay_send_limit"));
        return false;
    }
    if (d->phase != Phase::ready && !d->sent_frames.admit(frame.size())) {
        finish(QStringLiteral("relay_provisional_limit"));
        return false;
    }
    QWebSocket* const socket = d->socket;
    // The order of these tests matters: spend_frame comes last, so a frame refused for a missing
    // connection or a full socket takes no credit from the lane.
    if (!socket || socket->state() != QAbstractSocket::ConnectedState
        || socket->bytesToWrite() + frame.size() > relay_frame_write_room_bytes
        || !d->lane(lane).spend_frame(frame.size())) {
        finish(QStringLiteral("relay_send_limit"));
        return false;
    }
    QPointer<Relay_application_channel> const self(this);
    qint64 const sent = socket->sendBinaryMessage(frame);
    // Sending can run slots that finish or delete the channel. Returning false makes the record
    // writer stop at once.
    if (!self || d->phase == Phase::finished)
        return false;
    if (sent != frame.size()) {
        finish(QStringLiteral("relay_socket_error"));
        return false;
    }
    // Started only when idle: restarting it for each new frame would let a steady sender hide a
    // stalled network. Real progress restarts it in write_progress.
    if (d->socket && websocket_unsent_bytes(*d->socket) > 0
        && !d->write_inactivity_timer->isActive())
        d->write_inactivity_timer->start(static_cast<int>(d->settings.inactivity_timeout_ms));
    return true;
}

bool Relay_application_channel::send_record(
    Relay_record_class record_class, Relay_lane lane, QByteArray const& record)
{
    // Segments of two records must not interleave under one cipher and one sequence counter, so a
    // nested send ends the channel. So does reaching the reserved sequence value, rather than
    // wrapping past it.
    if (d->record_send_in_progress || d->send_record_sequence == relay_reserved_record_sequence) {
        finish(QStringLiteral("relay_record_sequence"));
        return false;
    }
    std::optional<Relay_record_wire_size> const wire = relay_record_wire_size(record.size());
    if (!wire || !d->send_cipher) {
        finish(QStringLiteral("relay_record_limit"));
        return false;
    }
    // Asks for room for the whole record, not just its first frame, before anything is encrypted.
    // Stopping halfway would leave the peer with an incomplete record.
    if (!d->socket || d->socket->bytesToWrite() > relay_record_write_room_bytes - wire->bytes) {
        finish(QStringLiteral("relay_send_limit"));
        return false;
    }
    d->record_send_in_progress = true;
    QPointer<Relay_application_channel> const self(this);
    // Held here while the record is written, so that it outlives a channel that its socket's
    // signals destroy; kept for the next record while the channel lasts.
    QByteArray frame = std::exchange(d->send_frame, QByteArray());
    // The writer calls the lambda once per completed frame. When that returns false the writer
    // returns without using the cipher again, which matters because the cipher may have gone with
    // the channel.
    Result<void, Relay_record_write_error> const written =
        write_relay_record(*d->send_cipher, record_class, d->send_record_sequence, record, frame,
            [this, lane](QByteArray& built, std::uint16_t count) {
                return send_carrier_frame(lane, built, count);
            });
    if (!self)
        return false;
    // Writing into `d` is allowed only after the test of `self` above. A finished channel sends no
    // more records, so its buffer is simply released.
    if (d->phase != Phase::finished)
        d->send_frame = std::move(frame);
    if (!written) {
        // A refused frame has finished the channel already.
        if (written.error() != Relay_record_write_error::frame_refused)
            finish(QStringLiteral("relay_encryption_failed"));
        return false;
    }
    // Reached only on success. The failures above leave the flag set, but by then the channel is
    // finished.
    d->record_send_in_progress = false;
    // Advances once per record, not per segment; the peer's accept_record_header expects exactly
    // the next number.
    ++d->send_record_sequence;
    return true;
}

bool Relay_application_channel::queue_record(Relay_record_class record_class, Relay_lane lane,
    QByteArray const& record, bool priority, bool barrier)
{
    // The limit applies even to a record that could leave at once, because every record passes
    // through the queue. Exceeding it finishes the channel instead of dropping the record.
    if (!d->queues.has_room_for(record.size())) {
        finish(QStringLiteral("relay_send_limit"));
        return false;
    }
    d->queues.push(record_class, lane, record, priority, barrier);
    QPointer<Relay_application_channel> const self(this);
    drain_queues();
    // True means the record was accepted and the channel is alive; the record itself may still be
    // waiting for credit or socket room.
    return self && d->phase != Phase::finished;
}

bool Relay_application_channel::send_control_record(Relay_control_kind kind, QByteArrayView body)
{
    // A body of the wrong length or an unknown kind yields false here without finishing the
    // channel.
    std::optional<Relay_control_record_bytes> encoded = encode_relay_control_record(kind, body);
    if (!encoded)
        return false;
    QByteArray record(encoded->data(), relay_control_record_bytes);
    secure_wipe(encoded->data(), encoded->size());
    // A barrier request is queued without priority, unlike the other control kinds. Its barrier
    // flag makes drain_queues_once start waiting for the socket to empty once the request has been
    // sent.
    bool const barrier = kind == Relay_control_kind::barrier_request;
    bool const queued =
        queue_record(Relay_record_class::control, Relay_lane::lane_2, record, !barrier, barrier);
    secure_wipe(record);
    return queued;
}

void Relay_application_channel::drain_queues()
{
    // Signals raised while a record is being sent can lead back here, through write_progress for
    // example. The `draining` flag turns such a nested call into a no-op, and the outer loop picks
    // up what was added.
    if (d->record_send_in_progress || d->draining || d->phase == Phase::finished || !d->send_cipher)
        return;
    d->draining = true;
    QPointer<Relay_application_channel> const self(this);
    drain_queues_once();
    if (self)
        d->draining = false;
}

// Sends records from the front until none is available, the socket lacks room or credit is
// missing. In the last two cases the record has not been taken out yet, so it keeps its place for
// the next attempt.
void Relay_application_channel::drain_queues_once()
{
    QPointer<Relay_application_channel> const self(this);
    for (;;) {
        Relay_queued_record const* const next = d->queues.front(d->barrier_waiting);
        if (!next)
            return;
        // Room is tested before credit, so no credit is requested for a record that the socket
        // could not take yet.
        std::optional<Relay_record_wire_size> const wire =
            relay_record_wire_size(next->bytes.size());
        if (!wire || !d->socket
            || d->socket->bytesToWrite() > relay_record_write_room_bytes - wire->bytes)
            return; // the socket's write progress drains again
        if (!obtain_credit(next->lane, wire->bytes, wire->frames))
            return; // the grant drains again
        // The record leaves the queue only after both tests have passed. From here it is owned
        // locally, so it outlives the channel if sending destroys it.
        Relay_queued_record record = d->queues.take_front();
        bool const sent = send_record(record.record_class, record.lane, record.bytes);
        // Wipes the plaintext whether or not the send succeeded; this is valid even when the
        // channel is gone, as the record is a local.
        secure_wipe(record.bytes);
        if (!sent || !self)
            return;
        // If the socket is already empty the signal goes out immediately; otherwise write_progress
        // raises it later.
        if (record.barrier) {
            d->barrier_waiting = true;
            emit_barrier_sent_if_drained();
            if (!self)
                return;
        }
        if (d->phase == Phase::finished)
            return;
    }
}

void Relay_application_channel::emit_barrier_sent_if_drained()
{
    // Sent means gone to the network, not merely encrypted.
    if (!d->barrier_waiting || !d->socket || websocket_unsent_bytes(*d->socket) != 0)
        return;
    // Cleared before the signal, so a slot that leads back here cannot cause a second one for the
    // same barrier.
    d->barrier_waiting = false;
    Q_EMIT progress_barrier_sent(d->barrier_nonce);
}

void Relay_application_channel::write_progress()
{
    if (d->phase == Phase::finished || !d->socket)
        return;
    QPointer<Relay_application_channel> const self(this);
    try {
        // Each report of progress restarts the timer while bytes remain, so it measures the time
        // since the last progress, not the age of the data.
        if (websocket_unsent_bytes(*d->socket) > 0)
            d->write_inactivity_timer->start(static_cast<int>(d->settings.inactivity_timeout_ms));
        else
            d->write_inactivity_timer->stop();
        // Must precede drain_queues: new records would put bytes in the socket again, and the
        // barrier would then wait for those as well.
        emit_barrier_sent_if_drained();
        if (!self || d->phase == Phase::finished)
            return;
        drain_queues();
        if (self && d->phase == Phase::ready)
            Q_EMIT publication_writable();
    } catch (std::bad_alloc const&) {
        if (self)
            finish_on_resource_limit();
    }
}

// The sending operations of the interface.

bool Relay_application_channel::send_application_message(QByteArray const& message)
{
    if (!is_usable())
        return false;
    QPointer<Relay_application_channel> const self(this);
    try {
        // An oversized message finishes the channel rather than just being refused. This test is
        // also why the wire size below is dereferenced without a check.
        if (message.size() > relay_maximum_record_bytes) {
            finish(QStringLiteral("relay_record_limit"));
            return false;
        }
        std::int64_t const wire_bytes = relay_record_wire_size(message.size())->bytes;
        Relay_lane const lane =
            wire_bytes <= small_message_wire_bytes ? Relay_lane::lane_2 : Relay_lane::lane_1;
        return queue_record(Relay_record_class::application, lane, message, false, false);
    } catch (std::bad_alloc const&) {
        if (self)
            finish_on_resource_limit();
        return false;
    }
}

// Publications bypass the queue, so they may go only when it is empty, no record is being written
// and no barrier is waiting. A false result is normally no error: the publisher tries again on
// publication_writable.
bool Relay_application_channel::publication_has_room(qint64 bytes)
{
    if (!is_usable() || bytes < 0 || bytes > relay_maximum_record_bytes || !d->queues.empty()
        || d->record_send_in_progress || d->barrier_waiting)
        return false;
    Relay_record_wire_size const wire = *relay_record_wire_size(bytes);
    if (d->socket->bytesToWrite() > relay_record_write_room_bytes - wire.bytes)
        return false;
    // This is more than a query: when credit is short it may request some, and the grant later
    // leads to publication_writable. Lane 1 is used whatever the size, matching
    // send_publication_message.
    return obtain_credit(Relay_lane::lane_1, wire.bytes, wire.frames);
}

// Despite being a question, this can send a credit request and can finish the channel if that
// fails.
bool Relay_application_channel::can_send_publication(qint64 bytes)
{
    QPointer<Relay_application_channel> const self(this);
    try {
        return publication_has_room(bytes);
    } catch (std::bad_alloc const&) {
        if (self)
            finish_on_resource_limit();
        return false;
    }
}

bool Relay_application_channel::send_publication_message(QByteArray const& message)
{
    QPointer<Relay_application_channel> const self(this);
    try {
        // Checked again at the moment of sending, since an earlier can_send_publication may be out
        // of date. Without room the message is left with the caller and the channel stays open.
        if (!publication_has_room(message.size()))
            return false;
        return send_record(Relay_record_class::application, Relay_lane::lane_1, message);
    } catch (std::bad_alloc const&) {
        if (self)
            finish_on_resource_limit();
        return false;
    }
}

void Relay_application_channel::request_progress_barrier(QByteArray const& nonce)
{
    if (!is_usable())
        return;
    QPointer<Relay_application_channel> const self(this);
    try {
        // Only the desktop may ask, and one barrier at a time: the token stays set from here until
        // its acknowledgement arrives. Breaking either rule, or passing an empty or overlong
        // nonce, finishes the channel.
        if (!is_desktop() || nonce.isEmpty() || nonce.size() > maximum_barrier_nonce_bytes
            || !d->barrier_token.isEmpty()) {
            finish(QStringLiteral("relay_invalid_progress_barrier"));
            return;
        }
        d->barrier_nonce = nonce;
        d->barrier_token = QByteArray(barrier_token_bytes, '\0');
        // A fresh random token ties the acknowledgement to this request, as receive_barrier_ack
        // accepts only the same bytes.
        randombytes_buf(d->barrier_token.data(), barrier_token_bytes);
        (void)send_control_record(Relay_control_kind::barrier_request, d->barrier_token);
    } catch (std::bad_alloc const&) {
        if (self)
            finish_on_resource_limit();
    }
}

// Receiving.

bool Relay_application_channel::receive_record_segment(
    QByteArrayView segment, bool ends_frame, qsizetype frame_length)
{
    // A segment that continues the record under assembly is decrypted where its chunk belongs;
    // any other is decrypted in a copy of its own, whose chunk is then put in place.
    Relay_segment_header header;
    // Without a cipher the result is not_placed, so the branch below reports the failure as a
    // decryption error.
    Relay_placed_decryption const placed = d->receive_cipher
        ? d->reassembly.decrypt_in_place(*d->receive_cipher, segment, header)
        : Relay_placed_decryption::not_placed;
    Secure_bytes plaintext;
    // For a segment decrypted in place, the plaintext is what remains without the authentication
    // tag. The other branch replaces this with the actual size.
    qsizetype plaintext_length = segment.size() - Noise_cipher_state::tag_bytes;
    if (placed == Relay_placed_decryption::not_placed) {
        plaintext.bytes() = segment.toByteArray();
        // The size test protects header_bytes, which reads a full header without checking. It runs
        // only after decryption has succeeded.
        if (!d->receive_cipher || !d->receive_cipher->decrypt_in_place(plaintext.bytes())
            || plaintext.bytes().size() < relay_segment_header_bytes) {
            secure_wipe(plaintext.bytes());
            finish(QStringLiteral("relay_decryption_failed"));
            return false;
        }
        header = read_relay_segment_header(header_bytes(plaintext.bytes()));
        plaintext_length = plaintext.bytes().size();
    } else if (placed == Relay_placed_decryption::failed) {
        finish(QStringLiteral("relay_decryption_failed"));
        return false;
    }
    // The header is first checked against itself and the plaintext length, then against what this
    // channel expects next. Nothing is added to the record until both agree.
    if (!is_consistent_relay_segment(header, plaintext_length)
        || !accept_record_header(header, ends_frame)) {
        secure_wipe(plaintext.bytes());
        finish(QStringLiteral("relay_invalid_record"));
        return false;
    }
    // The total timer starts once per record, while the inactivity timer further down restarts
    // with each segment. A peer that trickles segments is therefore still bound by the total.
    if (header.segment_index == 0) {
        d->reassembly.begin(header);
        d->record_total_timer->start(static_cast<int>(d->settings.record_timeout_ms));
    }
    Relay_reassembly_timing const timing { d->settings.record_timeout_ms,
        d->settings.inactivity_timeout_ms };
    // For a segment decrypted in place the chunk already lies in the record, so only its header
    // and sizes are passed on. Otherwise the chunk after the header is handed over to be copied
    // in.
    Result<Relay_reassembly_progress, Relay_reassembly_error> const added =
        placed == Relay_placed_decryption::decrypted
        ? d->reassembly.add_in_place(header, segment.size(), ends_frame, frame_length, timing)
        : d->reassembly.add(header,
              QByteArrayView(plaintext.bytes()).sliced(relay_segment_header_bytes), segment.size(),
              ends_frame, frame_length, timing);
    secure_wipe(plaintext.bytes());
    if (!added) {
        finish(added.error() == Relay_reassembly_error::record_limit
                ? QStringLiteral("relay_record_limit")
                : QStringLiteral("relay_invalid_record"));
        return false;
    }
    d->record_inactivity_timer->start(static_cast<int>(d->settings.inactivity_timeout_ms));

    Relay_record_class const record_class = d->reassembly.record_class();
    // Activity is reported for each application segment, so a long record counts before it is
    // complete. For control records the barrier handlers report it themselves.
    if (record_class == Relay_record_class::application) {
        QPointer<Relay_application_channel> const self(this);
        Q_EMIT authenticated_peer_activity();
        if (!self || d->phase == Phase::finished)
            return false;
    }
    if (*added == Relay_reassembly_progress::incomplete)
        return true;
    // Both timers stop before delivery, so time spent in the receiver's slots does not count
    // against the record.
    d->record_total_timer->stop();
    d->record_inactivity_timer->stop();
    // Advanced before delivery: receive_promotion_request relies on seeing 1 while it handles
    // record 0.
    ++d->receive_record_sequence;
    QPointer<Relay_application_channel> const self(this);
    deliver_record(record_class);
    return self && d->phase != Phase::finished;
}

bool Relay_application_channel::accept_record_header(
    Relay_segment_header const& header, bool ends_frame)
{
    // Records and their segments must arrive in exact order; a gap, a repetition or a swap is
    // refused.
    if (header.record_sequence != d->receive_record_sequence
        || header.segment_index != d->reassembly.expected_index())
        return false;
    // Before promotion the desktop takes exactly one record: the phone's promotion request.
    if (d->phase != Phase::ready
        && (!is_desktop() || header.record_sequence != 0
            || header.record_class != static_cast<std::uint8_t>(Relay_record_class::control)
            || d->phase == Phase::promotion_exchanged))
        return false;
    // The last segment of a record must also end its frame, so no two records share one. With a
    // count of 3, index 2 must end the frame, while indexes 0 and 1 may or may not.
    bool const last_of_record = header.segment_index + 1 == header.segment_count;
    return !last_of_record || ends_frame;
}

void Relay_application_channel::deliver_record(Relay_record_class record_class)
{
    QByteArray record = d->reassembly.take_record();
    if (record_class == Relay_record_class::control) {
        receive_control(record);
        secure_wipe(record);
        return;
    }
    Q_EMIT application_message(record);
    // A receiver that kept the message shares these bytes and keeps them intact.
    secure_wipe(record);
}

void Relay_application_channel::receive_control(QByteArray const& record)
{
    // Nothing of the body is used until the magic, version, kind and lengths have been verified.
    std::optional<Relay_control_record> const control = read_relay_control_record(record);
    if (!control) {
        finish(QStringLiteral("relay_invalid_peer_control"));
        return;
    }
    switch (control->kind) {
    case Relay_control_kind::promotion_request:
        receive_promotion_request(*control);
        return;
    case Relay_control_kind::barrier_request:
        receive_barrier_request(*control);
        return;
    case Relay_control_kind::barrier_ack:
        receive_barrier_ack(*control);
        return;
    case Relay_control_kind::peer_close:
        receive_peer_close(*control);
        return;
    }
    // Known kinds have returned above, so this catches a kind that the reader accepts but the
    // switch does not handle.
    finish(QStringLiteral("relay_invalid_peer_control"));
}

void Relay_application_channel::receive_promotion_request(Relay_control_record const& control)
{
    QByteArray const body(control.body.data(), relay_control_body_bytes);
    // The count is already 1 because it advances before delivery, so this accepts only the first
    // record. Its body must repeat the phone's nonce from this channel.
    if (!is_desktop() || d->phase != Phase::handshaking || d->receive_record_sequence != 1
        || body != d->phone_nonce) {
        finish(QStringLiteral("relay_invalid_peer_control"));
        return;
    }
    // Set before the signal, so slots see the new phase. While it lasts, accept_record_header
    // refuses every further record.
    d->phase = Phase::promotion_exchanged;
    Q_EMIT promotion_requested(body, d->desktop_nonce);
}

void Relay_application_channel::receive_barrier_request(Relay_control_record const& control)
{
    // Only the phone side answers barriers. It echoes the body unchanged, as the desktop compares
    // it with its token.
    if (is_desktop() || d->phase != Phase::ready) {
        finish(QStringLiteral("relay_invalid_peer_control"));
        return;
    }
    QPointer<Relay_application_channel> const self(this);
    Q_EMIT authenticated_peer_activity();
    // The activity signal may have finished or destroyed the channel, in which case no
    // acknowledgement is sent.
    if (self && d->phase != Phase::finished)
        (void)send_control_record(Relay_control_kind::barrier_ack,
            QByteArrayView(control.body.data(), relay_control_body_bytes));
}

void Relay_application_channel::receive_barrier_ack(Relay_control_record const& control)
{
    QByteArrayView const body(control.body.data(), relay_control_body_bytes);
    // An empty token means no barrier is outstanding, and testing that first keeps the comparison
    // from reading an empty array. sodium_memcmp takes the same time wherever the bytes differ.
    if (!is_desktop() || d->phase != Phase::ready || d->barrier_token.isEmpty()
        || sodium_memcmp(body.data(), d->barrier_token.constData(), relay_control_body_bytes)
            != 0) {
        finish(QStringLiteral("relay_invalid_peer_control"));
        return;
    }
    QPointer<Relay_application_channel> const self(this);
    // Copied because the field is cleared before the acknowledgement signal that carries it.
    QByteArray const nonce = d->barrier_nonce;
    // The acknowledgement can be handled before the local socket has reported its progress. The
    // barrier must then have been sent, so that signal is raised first and listeners see sent
    // before acknowledged.
    if (d->barrier_waiting) {
        d->barrier_waiting = false;
        Q_EMIT progress_barrier_sent(nonce);
        if (!self)
            return;
    }
    // Cleared before the remaining signals, so that a slot may request the next barrier straight
    // away.
    d->barrier_nonce.clear();
    d->barrier_token.clear();
    Q_EMIT authenticated_peer_activity();
    if (self && d->phase != Phase::finished)
        Q_EMIT progress_barrier_ack(nonce);
}

void Relay_application_channel::receive_peer_close(Relay_control_record const& control)
{
    // Only the phone side accepts this record, and only once the channel is ready.
    if (is_desktop() || d->phase != Phase::ready) {
        finish(QStringLiteral("relay_invalid_peer_control"));
        return;
    }
    // The reason comes from the peer's body; one that is malformed or carries an unknown code
    // becomes the general relay_peer_closed.
    finish(relay_peer_close_reason(control.body), QStringLiteral("authenticated_peer_close"));
}

} // namespace corvantic::companion
