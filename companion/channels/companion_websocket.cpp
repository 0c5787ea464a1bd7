/*
 * Runs one websocket to a desktop and holds its traffic back until the peer has passed the trust
 * check. An open ends the previous connection, stores what the new peer must match and starts
 * connecting; once the socket connects, check_connection() compares and sets m_trusted. That flag
 * gates incoming messages and pongs as well as everything sent. A socket that fails the check is
 * swapped for a fresh one before the failure is signalled. Slots may destroy this object, so code
 * that runs after an emission keeps off the members.
 */
#include "companion/channels/companion_websocket.h"

#include "companion/protocol/protocol_basics.h"

#include <QCryptographicHash>
#include <QPointer>
#include <QSslCertificate>
#include <QSslConfiguration>
#include <QSslSocket>
#include <QWebSocket>

#include <sodium.h>

namespace corvantic::companion {

namespace {

QString const endpoint_invalid = QStringLiteral("the pinned companion endpoint is invalid");
QString const identity_invalid = QStringLiteral("the trusted installation identity is invalid");
QString const pin_invalid = QStringLiteral("the leaf certificate pin is invalid");
QString const backend_unavailable = QStringLiteral("the required TLS backend is unavailable");
QString const protocol_too_old =
    QStringLiteral("the companion TLS protocol is below the required version");
QString const pin_mismatch =
    QStringLiteral("the companion certificate does not match the trusted pin");

constexpr qsizetype pin_bytes = 32;

bool is_pinned_endpoint(QUrl const& url, QString const& path)
{
    // QUrl gives port -1 when the URL names none, so the port must be written out even where it is
    // the default for wss.
    return url.isValid() && url.scheme() == QLatin1String("wss") && url.port() >= 1
        && url.port() <= 65535 && url.path(QUrl::FullyDecoded) == path && url.userInfo().isEmpty()
        && !url.hasQuery() && !url.hasFragment();
}

// Lengths are public (a pin is always 32 bytes); the bytes are compared in constant time.
bool pin_matches(QByteArray const& digest, QByteArray const& pin)
{
    // The size test must come first, because sodium_memcmp reads pin.size() bytes from both
    // buffers. A peer without a certificate has an empty digest and fails here, 0 against 32.
    return digest.size() == pin.size()
        && sodium_memcmp(digest.constData(), pin.constData(), static_cast<size_t>(pin.size())) == 0;
}

QByteArray leaf_certificate_digest(QSslConfiguration const& tls)
{
    QSslCertificate const certificate = tls.peerCertificate();
    return certificate.isNull() ? QByteArray() : certificate.digest(QCryptographicHash::Sha256);
}

void end_detached(std::unique_ptr<QWebSocket, detail::Deferred_delete> socket)
{
    // The socket is held by value, so its deferred deletion is scheduled when this function
    // returns, after the abort.
    socket->abort();
}

} // namespace

bool select_companion_tls_backend()
{
    QString const openssl = QStringLiteral("openssl");
    if (!QSslSocket::availableBackends().contains(openssl))
        return false;
    // Qt wants a non-default backend chosen before TLS is used, which is why create_socket() calls
    // this before it makes the socket. The final test reads the state back instead of relying on
    // the setter.
    if (QSslSocket::activeBackend() != openssl && !QSslSocket::setActiveBackend(openssl))
        return false;
    return QSslSocket::activeBackend() == openssl && QSslSocket::supportsSsl();
}

// Deletion waits for the event loop, so a socket can be given up from within one of its own
// signals.
void detail::Deferred_delete::operator()(QObject* object) const
{
    if (object)
        object->deleteLater();
}

Companion_websocket::Companion_websocket(QObject* parent)
    : QObject(parent)
    , m_socket(create_socket())
{
}

Companion_websocket::~Companion_websocket()
{
    // The socket may be inside one of its own notifications: it goes by deferred deletion only.
    QObject::disconnect(m_socket.get(), nullptr, this, nullptr);
    // The disconnect above comes first, so the abort cannot call back into a half-destroyed
    // object.
    m_socket->abort();
}

auto Companion_websocket::create_socket() -> Socket
{
    (void)select_companion_tls_backend();
    // Made without a parent, so the unique_ptr is its only owner.
    Socket socket(new QWebSocket(QString(), QWebSocketProtocol::Version13, nullptr));
    QWebSocket* const raw = socket.get();
    // The direct connection settles trust inside the socket's own connected signal, before control
    // returns to the event loop.
    connect(raw, &QWebSocket::connected, this, &Companion_websocket::check_connection,
        Qt::DirectConnection);
    connect(raw, &QWebSocket::disconnected, this, [this] {
        // Trust ends before the signal, so a slot already finds sends refused and the installation
        // id empty.
        m_trusted = false;
        Q_EMIT disconnected();
    });
    connect(raw, &QWebSocket::errorOccurred, this, &Companion_websocket::error_occurred);
    connect(raw, &QWebSocket::textMessageReceived, this, [this](QString const& text) {
        if (m_trusted)
            Q_EMIT text_message_received(text);
    });
    connect(raw, &QWebSocket::binaryMessageReceived, this, [this](QByteArray const& bytes) {
        if (m_trusted)
            Q_EMIT binary_message_received(bytes);
    });
    connect(raw, &QWebSocket::pong, this, [this](quint64 elapsed_time, QByteArray const& payload) {
        if (m_trusted)
            Q_EMIT pong(elapsed_time, payload);
    });
    return socket;
}

bool Companion_websocket::open(Companion_websocket_target const& target, QString* error)
{
    return open_pinned(target, QStringLiteral("/companion"), error);
}

bool Companion_websocket::open_pairing(Companion_websocket_target const& target, QString* error)
{
    return open_pinned(target, QStringLiteral("/pair"), error);
}

bool Companion_websocket::abort_for_open()
{
    // The abort can emit disconnected at once, and a slot may then destroy this object. A false
    // result means just that, and the caller must return without touching a member.
    QPointer<Companion_websocket> const self(this);
    m_trusted = false;
    m_socket->abort();
    return !self.isNull();
}

bool Companion_websocket::refuse_open(QString const& message, QString* error)
{
    // Filled before the signal; after it nothing of this object is used.
    if (error)
        *error = message;
    Q_EMIT trust_rejected(message);
    return false;
}

bool Companion_websocket::open_pinned(
    Companion_websocket_target const& target, QString const& path, QString* error)
{
    // The old connection and its expectations go before the new target is checked, so a refused
    // open also leaves the previous connection closed.
    if (!abort_for_open())
        return false;
    m_installation_id.clear();
    m_pin.clear();
    m_required_local_address.clear();

    if (!is_pinned_endpoint(target.endpoint, path))
        return refuse_open(endpoint_invalid, error);
    if (!is_canonical_identity(target.installation_id))
        return refuse_open(identity_invalid, error);
    if (target.certificate_sha256.size() != pin_bytes)
        return refuse_open(pin_invalid, error);
    if (!QSslSocket::supportsSsl() || QSslSocket::activeBackend() != QLatin1String("openssl"))
        return refuse_open(backend_unavailable, error);

    m_installation_id = target.installation_id;
    m_pin = target.certificate_sha256;
    m_required_local_address = target.local_address;
    QSslConfiguration tls = QSslConfiguration::defaultConfiguration();
    tls.setProtocol(QSsl::TlsV1_2OrLater);
    // Qt's own verification would end the handshake on a self-signed certificate. With it off the
    // handshake completes for any certificate, and the digest comparison in check_connection()
    // alone decides who the peer is.
    tls.setPeerVerifyMode(QSslSocket::VerifyNone);
    m_socket->setSslConfiguration(tls);
    m_socket->open(target.endpoint);
    return true;
}

void Companion_websocket::open_loopback(QUrl const& url)
{
    if (!abort_for_open())
        return;
    m_installation_id.clear();
    m_pin.clear();
    m_required_local_address.clear();
    m_socket->setSslConfiguration(QSslConfiguration::defaultConfiguration());
    m_socket->open(url);
}

void Companion_websocket::check_connection()
{
    // A null address means that any local address will do. Otherwise a connection made from
    // another one is dropped and reported as a socket error, not as rejected trust.
    if (!m_required_local_address.isNull() && m_socket->localAddress() != m_required_local_address) {
        Socket old = replace_socket();
        Q_EMIT error_occurred(QAbstractSocket::SocketAddressNotAvailableError);
        end_detached(std::move(old));
        return;
    }
    // The pin is empty only after open_loopback(), since open_pinned() starts no connection
    // without a pin of 32 bytes.
    if (m_pin.isEmpty()) {
        m_trusted = true;
        Q_EMIT trusted_connected();
        return;
    }
    QSslConfiguration const tls = m_socket->sslConfiguration();
    QSsl::SslProtocol const protocol = tls.sessionProtocol();
    // This is the version the session really negotiated; the configuration only set the lowest one
    // to offer.
    if (protocol != QSsl::TlsV1_2 && protocol != QSsl::TlsV1_3) {
        reject_trust(protocol_too_old);
        return;
    }
    if (!pin_matches(leaf_certificate_digest(tls), m_pin)) {
        reject_trust(pin_mismatch);
        return;
    }
    // Set before the signal, so that a slot can send its first message straight away.
    m_trusted = true;
    Q_EMIT trusted_connected();
}

auto Companion_websocket::replace_socket() -> Socket
{
    m_trusted = false;
    quint64 const message_bytes = m_socket->maxAllowedIncomingMessageSize();
    quint64 const frame_bytes = m_socket->maxAllowedIncomingFrameSize();
    // The old socket is disconnected from this object at once, so a late signal from it cannot
    // clear the trust of its successor.
    Socket old = std::move(m_socket);
    QObject::disconnect(old.get(), nullptr, this, nullptr);
    m_socket = create_socket();
    // The limits live in the socket, so without this copy the new one would fall back to Qt's
    // defaults.
    m_socket->setMaxAllowedIncomingMessageSize(message_bytes);
    m_socket->setMaxAllowedIncomingFrameSize(frame_bytes);
    return old;
}

void Companion_websocket::reject_trust(QString const& reason)
{
    // The fresh socket exists before the signal, so a slot may open again at once; the old one is
    // ended whether or not this object survives the signal.
    Socket old = replace_socket();
    Q_EMIT trust_rejected(reason);
    end_detached(std::move(old));
}

QWebSocket* Companion_websocket::replace_rejected_socket()
{
    // release() drops the deferred deleter along with the ownership, so the caller must end and
    // delete the socket itself.
    return replace_socket().release();
}

void Companion_websocket::close(QWebSocketProtocol::CloseCode code, QString const& reason)
{
    // Unlike abort(), this leaves m_trusted set, so messages still pass the gate until the socket
    // reports that it is disconnected.
    m_socket->close(code, reason);
}

void Companion_websocket::abort()
{
    m_trusted = false;
    m_socket->abort();
}

void Companion_websocket::ping(QByteArray const& payload)
{
    if (m_trusted)
        m_socket->ping(payload);
}

QAbstractSocket::SocketState Companion_websocket::state() const
{
    return m_socket->state();
}

QWebSocketProtocol::CloseCode Companion_websocket::close_code() const
{
    return m_socket->closeCode();
}

QString Companion_websocket::close_reason() const
{
    return m_socket->closeReason();
}

QString Companion_websocket::error_string() const
{
    return m_socket->errorString();
}

QString Companion_websocket::trusted_installation_id() const
{
    return m_trusted ? m_installation_id : QString();
}

qint64 Companion_websocket::send_text_message(QString const& text)
{
    // An untrusted peer gives -1 and nothing is queued, so the caller must send again after
    // trusted_connected().
    return m_trusted ? m_socket->sendTextMessage(text) : -1;
}

qint64 Companion_websocket::send_binary_message(QByteArray const& bytes)
{
    return m_trusted ? m_socket->sendBinaryMessage(bytes) : -1;
}

void Companion_websocket::set_maximum_incoming_message_bytes(quint64 bytes)
{
    m_socket->setMaxAllowedIncomingMessageSize(bytes);
}

void Companion_websocket::set_maximum_incoming_frame_bytes(quint64 bytes)
{
    m_socket->setMaxAllowedIncomingFrameSize(bytes);
}

} // namespace corvantic::companion
