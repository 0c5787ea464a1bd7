#include "companion/channels/local_server_application_channel.h"

#include "companion/channels/progress_barrier_nonce.h"
#include "companion/protocol/binary_application_record.h"

#include <QWebSocket>

#include <utility>

namespace corvantic::companion {

namespace {

// Publications wait while the socket holds more than this; they resume once it drains to the
// low mark.
constexpr qint64 publication_high_mark_bytes = 262'144;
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
    , socket_(socket)
    , installation_id_(std::move(installation_id))
    , binary_rejection_close_code_(settings.binary_rejection_close_code)
    , binary_rejection_reason_(std::move(settings.binary_rejection_reason))
    , owns_socket_(take_ownership)
    , binary_records_allowed_(settings.binary_records_allowed)
{
    if (!socket_)
        return;
    if (take_ownership)
        socket_->setParent(this);
    socket_->setMaxAllowedIncomingMessageSize(settings.maximum_incoming_bytes);
    socket_->setMaxAllowedIncomingFrameSize(settings.maximum_incoming_bytes);
    connect_socket();
}

Local_server_application_channel::~Local_server_application_channel()
{
    if (!owns_socket_ || !socket_)
        return;
    // The channel may be going inside one of the socket's own notifications: the socket is
    // ended now and deleted later.
    QObject::disconnect(socket_, nullptr, this, nullptr);
    socket_->abort();
    socket_->setParent(nullptr);
    socket_->deleteLater();
}

void Local_server_application_channel::connect_socket()
{
    QWebSocket* const socket = socket_;
    connect(socket, &QWebSocket::textMessageReceived, this, [this](QString const& text) {
        if (is_receiving())
            Q_EMIT application_message(text.toUtf8());
    });
    connect(socket, &QWebSocket::binaryMessageReceived, this,
        &Local_server_application_channel::receive_binary);
    connect(socket, &QWebSocket::bytesWritten, this,
        &Local_server_application_channel::drain_publications);
    connect(socket, &QWebSocket::pong, this,
        [this](quint64 /*elapsed_time*/, QByteArray const& payload) {
            if (is_receiving())
                Q_EMIT progress_barrier_ack(payload);
        });
    connect(socket, &QWebSocket::aboutToClose, this, [this] {
        finish(reason_or(
            socket_ ? socket_->closeReason() : QString(), QStringLiteral("socket_about_to_close")));
    });
    connect(socket, &QWebSocket::errorOccurred, this, [this] {
        close_reason_ = QStringLiteral("socket_error");
        finish(close_reason_);
    });
    connect(socket, &QWebSocket::disconnected, this, [this] {
        finish(reason_or(close_reason_,
            reason_or(socket_ ? socket_->closeReason() : QString(),
                QStringLiteral("socket_disconnected"))));
    });
}

void Local_server_application_channel::receive_binary(QByteArray const& bytes)
{
    if (!is_receiving())
        return;
    if (binary_records_allowed_ && is_binary_application_record(bytes)) {
        Q_EMIT application_message(bytes);
        return;
    }
    QString const reason = binary_records_allowed_ ? QStringLiteral("invalid_protocol_message")
                                                   : binary_rejection_reason_;
    close_reason_ = reason;
    if (socket_)
        socket_->close(binary_rejection_close_code_, reason);
}

void Local_server_application_channel::drain_publications()
{
    if (!publication_blocked_ || !ready_ || !is_usable()
        || socket_->bytesToWrite() > publication_low_mark_bytes)
        return;
    publication_blocked_ = false;
    Q_EMIT publication_writable();
}

bool Local_server_application_channel::is_usable() const
{
    return socket_ && !closed_ && socket_->state() == QAbstractSocket::ConnectedState
        && socket_->isValid();
}

void Local_server_application_channel::finish(QString const& reason)
{
    if (closed_)
        return;
    ready_ = false;
    closed_ = true;
    Q_EMIT closed(reason);
}

void Local_server_application_channel::start()
{
    started_ = true;
    if (is_usable()) {
        ready_ = true;
        Q_EMIT application_ready(installation_id_);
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
    if (!ready_ || !is_usable())
        return false;
    if (is_binary_application_record(message))
        return binary_records_allowed_ && socket_->sendBinaryMessage(message) == message.size();
    // Text that is not UTF-8 would go out altered; it is refused rather than sent.
    if (!QByteArrayView(message).isValidUtf8())
        return false;
    return socket_->sendTextMessage(QString::fromUtf8(message)) == message.size();
}

bool Local_server_application_channel::can_send_publication(qint64 bytes)
{
    if (!ready_ || !is_usable())
        return false;
    qint64 const pending = socket_->bytesToWrite();
    if (pending == 0) {
        publication_blocked_ = false;
        return true;
    }
    bool const answer =
        bytes <= publication_high_mark_bytes && publication_high_mark_bytes - bytes >= pending;
    publication_blocked_ = !answer;
    return answer;
}

void Local_server_application_channel::request_progress_barrier(QByteArray const& nonce)
{
    if (!ready_ || !is_usable() || !fits_progress_barrier(nonce))
        return;
    QPointer<Local_server_application_channel> const self(this);
    socket_->ping(nonce);
    if (self && !closed_)
        Q_EMIT progress_barrier_sent(nonce);
}

void Local_server_application_channel::close(QString const& reason)
{
    if (closed_)
        return;
    close_reason_ = reason;
    QString const sent_reason = reason;
    if (socket_ && socket_->isValid()) {
        socket_->close(sent_reason == QLatin1String("server_shutdown")
                ? QWebSocketProtocol::CloseCodeGoingAway
                : QWebSocketProtocol::CloseCodePolicyViolated,
            sent_reason);
        return;
    }
    QPointer<Local_server_application_channel> const self(this);
    if (socket_)
        socket_->abort();
    if (self)
        finish(sent_reason);
}

void Local_server_application_channel::abort()
{
    if (socket_)
        socket_->abort();
}

} // namespace corvantic::companion
