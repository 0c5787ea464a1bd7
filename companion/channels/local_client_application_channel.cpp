/*
 * Drives one Companion_websocket at a time and turns its signals into the channel's own. Each open
 * passes through prepare_open, which drops the old websocket, then creates, configures and
 * connects a new one under a fresh generation number that the handlers compare before they act.
 * Messages are taken in while the channel is ready; sending also needs start(). Both close() and
 * abort() lead to carrier_closed, which emits `closed` at most once per open.
 */
#include "companion/channels/local_client_application_channel.h"

#include "companion/channels/companion_websocket.h"
#include "companion/channels/progress_barrier_nonce.h"
#include "companion/protocol/binary_application_record.h"

#include <QPointer>

#include <optional>
#include <utility>

namespace corvantic::companion {

// The limits are kept apart from the websocket they were set on, so that prepare_open can give
// them to the next one. An empty limit leaves the websocket's own default in force.
struct Local_client_application_channel::Private {
    Companion_websocket* websocket = nullptr; // also a QObject child of the channel
    std::optional<quint64> maximum_incoming_message_bytes;
    std::optional<quint64> maximum_incoming_frame_bytes;
    quint64 generation = 0;
};

Local_client_application_channel::Local_client_application_channel(QObject* parent)
    : Companion_application_channel(parent)
    , d(std::make_unique<Private>())
{
}

// Defaulted here and not in the header, because unique_ptr needs the complete Private to delete
// it.
Local_client_application_channel::~Local_client_application_channel() = default;

bool Local_client_application_channel::open(
    Companion_websocket_target const& target, QString* error)
{
    prepare_open(target.installation_id);
    return d->websocket->open(target, error);
}

void Local_client_application_channel::open_loopback(
    QUrl const& url, QString const& installation_id)
{
    prepare_open(installation_id);
    d->websocket->open_loopback(url);
}

void Local_client_application_channel::prepare_open(QString const& installation_id)
{
    // Raised first, so that handlers holding the old number, say 3, fail is_current from here on.
    quint64 const generation = ++d->generation;
    // The signals are cut before the abort, or the end of the old connection would be reported as
    // the end of the new one. Deletion is deferred because the reopening may be called from inside
    // one of the old websocket's signals.
    if (Companion_websocket* const old = std::exchange(d->websocket, nullptr)) {
        QObject::disconnect(old, nullptr, this, nullptr);
        old->abort();
        old->deleteLater();
    }
    d->websocket = new Companion_websocket(this);
    if (d->maximum_incoming_message_bytes)
        d->websocket->set_maximum_incoming_message_bytes(*d->maximum_incoming_message_bytes);
    if (d->maximum_incoming_frame_bytes)
        d->websocket->set_maximum_incoming_frame_bytes(*d->maximum_incoming_frame_bytes);
    connect_websocket(generation);
    // m_started is left as it is, so a channel that was started once may send again after a reopen
    // without another start(). The old close reason is cleared, or it would be reported when the
    // new connection ends.
    m_installation_id = installation_id;
    m_close_reason = QString();
    m_ready = false;
    m_closed = false;
}

void Local_client_application_channel::connect_websocket(quint64 generation)
{
    Companion_websocket* const websocket = d->websocket;
    connect(websocket, &Companion_websocket::trusted_connected, this,
        [this, generation] { carrier_ready(generation); });
    connect(websocket, &Companion_websocket::trust_rejected, this,
        [this, generation](QString const& reason) {
            if (!is_current(generation))
                return;
            // Marked closed before the signal, so a disconnection that follows is ignored by
            // carrier_closed and the rejection is reported by `trust_rejected` alone.
            m_ready = false;
            m_closed = true;
            Q_EMIT trust_rejected(reason);
        });
    connect(websocket, &Companion_websocket::disconnected, this,
        [this, generation] { carrier_closed(generation); });
    connect(websocket, &Companion_websocket::error_occurred, this,
        [this, generation](QAbstractSocket::SocketError error) {
            if (is_current(generation))
                Q_EMIT carrier_error(error);
        });
    connect(websocket, &Companion_websocket::text_message_received, this,
        [this, generation](QString const& text) {
            if (is_receiving(generation))
                Q_EMIT application_message(text.toUtf8());
        });
    connect(websocket, &Companion_websocket::binary_message_received, this,
        [this, generation](QByteArray const& bytes) {
            if (!is_receiving(generation))
                return;
            // A binary message that is no application record is only reported; unlike the server
            // channel, this side does not close the connection over it.
            if (is_binary_application_record(bytes))
                Q_EMIT application_message(bytes);
            else
                Q_EMIT application_protocol_error(QStringLiteral("invalid_protocol_message"));
        });
    connect(websocket, &Companion_websocket::pong, this,
        [this, generation](quint64 /*elapsed_time*/, QByteArray const& payload) {
            if (is_receiving(generation))
                Q_EMIT progress_barrier_ack(payload);
        });
}

bool Local_client_application_channel::is_current(quint64 generation) const
{
    return generation == d->generation;
}

// start() is not asked for here: it governs sending, while messages are passed on as soon as the
// carrier is ready.
bool Local_client_application_channel::is_receiving(quint64 generation) const
{
    return is_current(generation) && m_ready && !m_closed;
}

QAbstractSocket::SocketState Local_client_application_channel::carrier_state() const
{
    return d->websocket ? d->websocket->state() : QAbstractSocket::UnconnectedState;
}

QString Local_client_application_channel::close_reason() const
{
    return d->websocket ? d->websocket->close_reason() : QString();
}

QString Local_client_application_channel::error_string() const
{
    return d->websocket ? d->websocket->error_string() : QString();
}

// Remembered even when there is no websocket yet, so a limit set before the first open takes
// effect in prepare_open.
void Local_client_application_channel::set_maximum_incoming_message_bytes(quint64 bytes)
{
    d->maximum_incoming_message_bytes = bytes;
    if (d->websocket)
        d->websocket->set_maximum_incoming_message_bytes(bytes);
}

void Local_client_application_channel::set_maximum_incoming_frame_bytes(quint64 bytes)
{
    d->maximum_incoming_frame_bytes = bytes;
    if (d->websocket)
        d->websocket->set_maximum_incoming_frame_bytes(bytes);
}

// A second or late notice is dropped, so `application_ready` comes at most once per open.
void Local_client_application_channel::carrier_ready(quint64 generation)
{
    if (!is_current(generation) || m_ready || m_closed)
        return;
    m_ready = true;
    Q_EMIT application_ready(m_installation_id);
}

void Local_client_application_channel::carrier_closed(quint64 generation)
{
    if (!is_current(generation) || m_closed)
        return;
    m_ready = false;
    m_closed = true;
    // The reason given to close() goes before the one the websocket reports. The state is already
    // settled and nothing is touched after the signal, so a listener may reopen or delete the
    // channel in it.
    QString reason = m_close_reason;
    if (reason.isEmpty() && d->websocket)
        reason = d->websocket->close_reason();
    Q_EMIT closed(reason);
}

void Local_client_application_channel::start()
{
    m_started = true;
}

bool Local_client_application_channel::can_send() const
{
    return !m_closed && d->websocket && m_started && m_ready
        && d->websocket->state() == QAbstractSocket::ConnectedState;
}

bool Local_client_application_channel::send_application_message(QByteArray const& message)
{
    if (!can_send())
        return false;
    // The content decides the kind of message: a record goes out as binary, anything else as text.
    // Fewer bytes accepted than the message holds counts as failure.
    if (is_binary_application_record(message))
        return d->websocket->send_binary_message(message) == message.size();
    // Text that is not UTF-8 would go out altered; it is refused rather than sent.
    if (!QByteArrayView(message).isValidUtf8())
        return false;
    return d->websocket->send_text_message(QString::fromUtf8(message)) == message.size();
}

void Local_client_application_channel::request_progress_barrier(QByteArray const& nonce)
{
    // A request that cannot be sent is dropped without a signal, so a caller learns of success
    // only through `progress_barrier_sent`.
    if (!can_send() || !fits_progress_barrier(nonce))
        return;
    // The ping may run code that deletes the channel, so the guard is tested before m_closed is
    // read.
    QPointer<Local_client_application_channel> const self(this);
    d->websocket->ping(nonce);
    if (self && !m_closed)
        Q_EMIT progress_barrier_sent(nonce);
}

void Local_client_application_channel::close(QString const& reason)
{
    // Also covers the missing websocket: m_closed starts true and is cleared only by prepare_open,
    // after it has created one, so the pointer below is not null.
    if (m_closed)
        return;
    m_ready = false;
    m_close_reason = reason;
    // An unconnected websocket has no disconnection left to announce, so `closed` is emitted from
    // here.
    if (d->websocket->state() == QAbstractSocket::UnconnectedState) {
        carrier_closed(d->generation);
        return;
    }
    // `closed` follows from the websocket's disconnection.
    QString const sent_reason = reason;
    d->websocket->close(QWebSocketProtocol::CloseCodePolicyViolated, sent_reason);
}

void Local_client_application_channel::abort()
{
    if (!d->websocket || m_closed)
        return;
    m_ready = false;
    // Read before the abort, during which a listener may reopen the channel. The old number then
    // makes carrier_closed do nothing, so the new connection is not taken for closed.
    quint64 const generation = d->generation;
    QPointer<Local_client_application_channel> const self(this);
    d->websocket->abort();
    if (self)
        carrier_closed(generation);
}

} // namespace corvantic::companion
