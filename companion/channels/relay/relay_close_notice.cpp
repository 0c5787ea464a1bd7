/*
 * Sends one last control record on a relay socket whose channel has already let go of it, then
 * closes that socket. The notice tries at once, and again on a lane-2 grant or on write progress,
 * until the record has been handed over, something fails or the window timer fires. These paths
 * end in the same release step, which a done flag limits to one run. The socket owns the notice,
 * so deleting the socket also ends a pending attempt.
 */
#include "companion/channels/relay/relay_close_notice.h"

#include "companion/base/secure_bytes.h"
#include "companion/channels/relay/relay_frames.h"
#include "companion/channels/relay/relay_limits.h"
#include "companion/channels/relay/relay_record_writer.h"
#include "companion/channels/relay/relay_records.h"
#include "companion/channels/relay/relay_wire_size.h"

#include <QTimer>
#include <QWebSocket>

#include <variant>

namespace corvantic::companion {

void close_relay_socket_gracefully(QWebSocket* socket)
{
    // Give what is already written a moment to leave, but not for ever.
    QObject::connect(
        socket, &QWebSocket::disconnected, socket, &QObject::deleteLater, Qt::UniqueConnection);
    // The socket is the timer's context, so nothing fires if it has been deleted by then. The
    // unique connection above matters because a notice makes the same one in its constructor.
    QTimer::singleShot(relay_close_grace_ms, Qt::PreciseTimer, socket, &QObject::deleteLater);
    socket->close(QWebSocketProtocol::CloseCodeNormal, QString());
}

Relay_close_notice_state::~Relay_close_notice_state()
{
    secure_wipe(record);
}

void Relay_close_notice::keep(QWebSocket* socket, Relay_close_notice_state state)
{
    auto* const notice = new Relay_close_notice(socket, std::move(state));
    // The first attempt can't wait for a signal: if the lane already holds enough credit, no grant
    // would come to trigger it. The notice may be finished when this returns, so it must not be
    // used afterwards.
    notice->try_send();
}

Relay_close_notice::Relay_close_notice(QWebSocket* socket, Relay_close_notice_state state)
    : QObject(socket)
    , m_socket(socket)
    , m_state(std::move(state))
    , m_window(new QTimer(this))
{
    m_window->setSingleShot(true);
    m_window->setTimerType(Qt::PreciseTimer);
    connect(m_window, &QTimer::timeout, this, &Relay_close_notice::close_socket);
    connect(socket, &QWebSocket::binaryMessageReceived, this, &Relay_close_notice::receive_frame);
    connect(socket, &QWebSocket::bytesWritten, this, &Relay_close_notice::try_send);
    // A socket that has disconnected needs no closing, so this goes straight to the cleanup.
    connect(socket, &QWebSocket::disconnected, this, &Relay_close_notice::release);
    connect(socket, &QWebSocket::disconnected, socket, &QObject::deleteLater, Qt::UniqueConnection);
    m_window->start(m_state.window_ms);
}

void Relay_close_notice::receive_frame(QByteArray const& frame)
{
    if (m_done)
        return;
    Result<Relay_frame, Relay_frame_error> const read = read_relay_frame(frame);
    auto const* const grant = read ? std::get_if<Relay_credit_frame>(&*read) : nullptr;
    // The route is over for this end: nothing but credit for the notice matters any more.
    if (!grant || grant->lane != static_cast<std::uint8_t>(Relay_lane::lane_2))
        return;
    if (!has_valid_relay_credit_fields(*grant)) {
        close_socket();
        return;
    }
    // A repeated grant adds no credit and is passed over, while one that doesn't fit the request
    // ends the wait and closes the socket.
    switch (m_state.lane_2.accept_grant(*grant)) {
    case Relay_grant_result::repetition:
        return;
    case Relay_grant_result::refused:
        close_socket();
        return;
    case Relay_grant_result::accepted:
        try_send();
        return;
    }
}

void Relay_close_notice::try_send()
{
    // An empty cipher also means the record is already being written, which stops a socket signal
    // raised during the write from sending it twice.
    if (m_done || !m_socket || !m_state.send_cipher)
        return;
    std::optional<Relay_record_wire_size> const wire =
        relay_record_wire_size(m_state.record.size());
    if (!wire) {
        close_socket();
        return;
    }
    // Checked before credit is asked for, so a full socket buffer doesn't take a credit request as
    // well.
    if (m_socket->bytesToWrite() > relay_record_write_room_bytes - wire->bytes)
        return; // the socket's write progress tries again
    // With too little credit the first pass sends a request and returns; the grant calls this
    // method again, and that pass finds the lane covered.
    switch (obtain_relay_credit(
        m_state.lane_2, m_state.credit_request_counter, wire->bytes, wire->frames, m_socket)) {
    case Relay_credit::waiting:
        return;
    case Relay_credit::refused:
    case Relay_credit::send_failed:
        close_socket();
        return;
    case Relay_credit::available:
        break;
    }
    // Taken out first, so that nothing a socket signal does can pull the cipher from under it.
    std::unique_ptr<Noise_cipher_state> const cipher = std::move(m_state.send_cipher);
    (void)write_relay_record(*cipher, Relay_record_class::control, m_state.record_sequence,
        m_state.record,
        [this](QByteArray& frame, std::uint16_t segments) { return send_frame(frame, segments); });
    // Written or refused, there is nothing left to wait for.
    close_socket();
}

bool Relay_close_notice::send_frame(QByteArray& frame, std::uint16_t segments)
{
    QWebSocket* const socket = m_socket;
    // Spending credit comes last because it alone changes the lane: a frame stopped by the header,
    // the socket state or the write room costs nothing.
    if (!write_relay_carrier_header(
            frame, Relay_frame_kind::established_carrier, Relay_lane::lane_2, segments)
        || !socket || socket->state() != QAbstractSocket::ConnectedState
        || socket->bytesToWrite() + frame.size() > relay_frame_write_room_bytes
        || !m_state.lane_2.spend_frame(frame.size()))
        return false;
    return socket->sendBinaryMessage(frame) == frame.size();
}

void Relay_close_notice::close_socket()
{
    if (m_done)
        return;
    // Held in a local so that the socket can still be closed after the release. Releasing first
    // sets the done flag and cuts the connections, so the disconnect that follows can't call back
    // into this notice.
    QPointer<QWebSocket> const socket = m_socket;
    release();
    if (socket)
        close_relay_socket_gracefully(socket);
}

void Relay_close_notice::release()
{
    if (m_done)
        return;
    m_done = true;
    m_window->stop();
    // Only connections to this notice are cut; the socket's own deletion on disconnect stays in
    // place.
    if (m_socket)
        QObject::disconnect(m_socket, nullptr, this, nullptr);
    m_state.send_cipher.reset();
    secure_wipe(m_state.record);
    // Deferred, because this can run inside one of the notice's own slots.
    deleteLater();
}

} // namespace corvantic::companion
