/*
 * Runs the application channel over an accepted QWebSocket. Until start() has found the socket
 * usable, incoming messages are dropped and sends refused; finish() ends the channel for good and
 * emits `closed` once. Publications have a gate of their own: can_send_publication weighs them
 * against the bytes still unsent and notes a refusal, and drain_publications announces when the
 * backlog has shrunk. A close normally comes back through the socket's signals, whose handlers
 * call finish().
 */
#include "companion/channels/local_server_application_channel.h"

#include "companion/channels/progress_barrier_nonce.h"
#include "companion/channels/websocket_unsent_bytes.h"
#include "companion/protocol/binary_application_record.h"

#include <QSslSocket>
#include <QWebSocket>

#include <utility>

namespace corvantic::companion {

namespace {

// Publications wait while the socket holds more than this, counting what TLS has yet to send;
// they resume once it drains to the low mark.
constexpr qint64 publication_high_mark_bytes = 262'144;
// The distance between the marks keeps the writable signal from firing after every small write: a
// publisher refused with 250,000 bytes pending is called back at 65,536, not at 249,999.
constexpr qint64 publication_low_mark_bytes = 65'536;

QString reason_or(QString const& reason, QString fallback)
{
    return reason.isEmpty() ? std::move(fallback) : reason;
}

} // namespace

Local_server_application_channel::Local_server_application_channel(QWebSocket* socket,
    QString installation_id, Local_server_application_channel_settings settings,
    bool take_ownership, QObject* parent)
    : Companion_application_channel(parent)
    , m_socket(socket)
    , m_installation_id(std::move(installation_id))
    , m_binary_rejection_close_code(settings.binary_rejection_close_code)
    , m_binary_rejection_reason(std::move(settings.binary_rejection_reason))
    , m_owns_socket(take_ownership)
    , m_binary_records_allowed(settings.binary_records_allowed)
{
    // Without a socket nothing is connected, and start() then finishes the channel with
    // `socket_closed_before_accept`.
    if (!m_socket)
        return;
    // A socket that is not owned keeps its parent, and the destructor leaves it running. m_socket
    // is a QPointer and turns null if its owner deletes it first.
    if (take_ownership)
        m_socket->setParent(this);
    m_socket->setMaxAllowedIncomingMessageSize(settings.maximum_incoming_bytes);
    m_socket->setMaxAllowedIncomingFrameSize(settings.maximum_incoming_bytes);
    connect_socket();
}

Local_server_application_channel::~Local_server_application_channel()
{
    if (!m_owns_socket || !m_socket)
        return;
    // The channel may be going inside one of the socket's own notifications: the socket is
    // ended now and deleted later.
    QObject::disconnect(m_socket, nullptr, this, nullptr);
    m_socket->abort();
    // Detached from the channel, or QObject's destructor would delete it as a child right after
    // this one and the deferred deletion would come too late.
    m_socket->setParent(nullptr);
    m_socket->deleteLater();
}

void Local_server_application_channel::connect_socket()
{
    QWebSocket* const socket = m_socket;
    connect(socket, &QWebSocket::textMessageReceived, this, [this](QString const& text) {
        if (is_receiving())
            Q_EMIT application_message(text.toUtf8());
    });
    connect(socket, &QWebSocket::binaryMessageReceived, this,
        &Local_server_application_channel::receive_binary);
    connect(socket, &QWebSocket::bytesWritten, this,
        &Local_server_application_channel::drain_publications);
    // With TLS, bytes the websocket has written may still wait to be encrypted and sent. The drain
    // check therefore also runs when encrypted bytes leave; otherwise the last of them could go
    // without waking a blocked publisher.
    if (QSslSocket* const tls = websocket_tls_socket(*socket))
        connect(tls, &QSslSocket::encryptedBytesWritten, this,
            &Local_server_application_channel::drain_publications);
    connect(socket, &QWebSocket::pong, this,
        [this](quint64 /*elapsed_time*/, QByteArray const& payload) {
            if (is_receiving())
                Q_EMIT progress_barrier_ack(payload);
        });
    connect(socket, &QWebSocket::aboutToClose, this, [this] {
        finish(reason_or(m_socket ? m_socket->closeReason() : QString(),
            QStringLiteral("socket_about_to_close")));
    });
    connect(socket, &QWebSocket::errorOccurred, this, [this] {
        m_close_reason = QStringLiteral("socket_error");
        finish(m_close_reason);
    });
    // The first reason that is not empty wins: the one this channel stored, then the socket's,
    // then the fixed word. If an earlier signal has already finished the channel, this does
    // nothing.
    connect(socket, &QWebSocket::disconnected, this, [this] {
        finish(reason_or(m_close_reason,
            reason_or(m_socket ? m_socket->closeReason() : QString(),
                QStringLiteral("socket_disconnected"))));
    });
}

void Local_server_application_channel::receive_binary(QByteArray const& bytes)
{
    if (!is_receiving())
        return;
    if (m_binary_records_allowed && is_binary_application_record(bytes)) {
        Q_EMIT application_message(bytes);
        return;
    }
    // Where records are allowed, bytes that are no record give `invalid_protocol_message`. Where
    // they are not, even a well-formed record is refused with the configured reason. The close
    // code is the same in both cases.
    QString const reason = m_binary_records_allowed ? QStringLiteral("invalid_protocol_message")
                                                    : m_binary_rejection_reason;
    // Stored before the close, so that a `disconnected` raised from within it finds the reason.
    m_close_reason = reason;
    if (m_socket)
        m_socket->close(m_binary_rejection_close_code, reason);
}

// Stays silent unless a publication was refused before, so writes that block nobody cause no
// signal.
void Local_server_application_channel::drain_publications()
{
    if (!m_publication_blocked || !m_ready || !is_usable()
        || websocket_unsent_bytes(*m_socket) > publication_low_mark_bytes)
        return;
    // Cleared before the signal, because a listener may offer its next publication at once and
    // can_send_publication may then set the flag again.
    m_publication_blocked = false;
    Q_EMIT publication_writable();
}

bool Local_server_application_channel::is_usable() const
{
    return m_socket && !m_closed && m_socket->state() == QAbstractSocket::ConnectedState
        && m_socket->isValid();
}

// Later calls are ignored, so the first reason stands. The state changes before the signal, and a
// listener that calls close() from it returns at once.
void Local_server_application_channel::finish(QString const& reason)
{
    if (m_closed)
        return;
    m_ready = false;
    m_closed = true;
    Q_EMIT closed(reason);
}

void Local_server_application_channel::start()
{
    m_started = true;
    // The socket may have gone between its acceptance and this call; the channel then ends without
    // ever becoming ready.
    if (is_usable()) {
        m_ready = true;
        Q_EMIT application_ready(m_installation_id);
        return;
    }
    finish(QStringLiteral("socket_closed_before_accept"));
}

bool Local_server_application_channel::can_send() const
{
    return is_usable();
}

bool Local_server_application_channel::send_application_message(QByteArray const& message)
{
    if (!m_ready || !is_usable())
        return false;
    if (is_binary_application_record(message))
        return m_binary_records_allowed && m_socket->sendBinaryMessage(message) == message.size();
    // Text that is not UTF-8 would go out altered; it is refused rather than sent.
    if (!QByteArrayView(message).isValidUtf8())
        return false;
    // sendTextMessage counts UTF-8 bytes, not characters, which is why its result is compared with
    // the size of the byte array: a single "é" counts as 2.
    return m_socket->sendTextMessage(QString::fromUtf8(message)) == message.size();
}

bool Local_server_application_channel::can_send_publication(qint64 bytes)
{
    if (!m_ready || !is_usable())
        return false;
    qint64 const pending = websocket_unsent_bytes(*m_socket);
    // With nothing pending any size may go, or a publication above the high mark could never be
    // sent.
    if (pending == 0) {
        m_publication_blocked = false;
        return true;
    }
    // Backlog and publication together must stay within the high mark: 200,000 bytes leave room
    // for 62,144, so they pass with 60,000 pending and are refused with 70,000. Subtracting
    // instead of adding keeps a huge `bytes` from overflowing.
    bool const answer =
        bytes <= publication_high_mark_bytes && publication_high_mark_bytes - bytes >= pending;
    m_publication_blocked = !answer;
    return answer;
}

void Local_server_application_channel::request_progress_barrier(QByteArray const& nonce)
{
    if (!m_ready || !is_usable() || !fits_progress_barrier(nonce))
        return;
    // The ping may run code that deletes the channel, so it is checked before the signal is
    // emitted.
    QPointer<Local_server_application_channel> const self(this);
    m_socket->ping(nonce);
    if (self && !m_closed)
        Q_EMIT progress_barrier_sent(nonce);
}

void Local_server_application_channel::close(QString const& reason)
{
    if (m_closed)
        return;
    m_close_reason = reason;
    QString const sent_reason = reason;
    // A valid socket closes with a handshake, and `closed` follows from its signals. Otherwise the
    // socket is aborted and finish() called here, which does nothing if the abort has already led
    // to it.
    if (m_socket && m_socket->isValid()) {
        m_socket->close(sent_reason == QLatin1String("server_shutdown")
                ? QWebSocketProtocol::CloseCodeGoingAway
                : QWebSocketProtocol::CloseCodePolicyViolated,
            sent_reason);
        return;
    }
    QPointer<Local_server_application_channel> const self(this);
    if (m_socket)
        m_socket->abort();
    if (self)
        finish(sent_reason);
}

// Emits nothing itself; `closed` comes from the socket's own signals.
void Local_server_application_channel::abort()
{
    if (m_socket)
        m_socket->abort();
}

} // namespace corvantic::companion
