/*
 * Plays a relay authority over HTTPS so that tests can script its answers and inspect what a
 * client sent. Each accepted socket goes to read(), which waits for one whole request, records it,
 * takes the next answer and either passes it to send() or parks the socket in m_silent. Parked
 * sockets are answered later by release_silent() or aborted in the destructor. All of this is
 * driven by Qt signals, so a test must keep the event loop turning, as wait_for_requests() does.
 */
#include "relay_authority_stand_in.h"

#include "relay_service_stand_in.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSslConfiguration>
#include <QSslSocket>

namespace corvantic::companion::testing {

namespace {

using namespace Qt::StringLiterals;

constexpr qsizetype largest_head_bytes = 16 * 1'024;
constexpr qsizetype largest_body_bytes = 64 * 1'024;

QByteArray reason_phrase(int status)
{
    switch (status) {
    case 200:
        return "OK";
    case 204:
        return "No Content";
    case 403:
        return "Forbidden";
    case 429:
        return "Too Many Requests";
    case 503:
        return "Service Unavailable";
    default:
        return "Status";
    }
}

// Unpadded base64url, as the authority writes routes.
QByteArray base64url(QByteArray const& bytes)
{
    return bytes.toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals);
}

// Joins the JSON from bytes without escaping, so an assertion must hold no quotes, backslashes or
// control characters. The route is encoded here, so callers pass its raw bytes.
QByteArray grant_body(
    QByteArray const& route, QUrl const& endpoint, qint64 expires_at_s, QByteArray const& assertion)
{
    QByteArray const token =
        assertion.isEmpty() ? Relay_service_stand_in::route_token().toLatin1() : assertion;
    return "{\"route\":\"" + base64url(route) + "\",\"endpoint\":\""
        + endpoint.toEncoded(QUrl::FullyEncoded) + "\",\"expires_at\":"
        + QByteArray::number(expires_at_s) + ",\"assertion\":\"" + token + "\"}";
}

} // namespace

QByteArray Relay_authority_request::header(QByteArrayView name) const
{
    for (auto const& [key, value] : headers) {
        if (key == name)
            return value;
    }
    return {};
}

Relay_authority_stand_in::Relay_authority_stand_in(
    Tls_test_chain const& chain, QHostAddress const& address, quint16 port, QObject* parent)
    : QObject(parent)
{
    QSslConfiguration tls = QSslConfiguration::defaultConfiguration();
    tls.setLocalCertificate(chain.server.certificate);
    tls.setPrivateKey(chain.server.private_key);
    tls.setPeerVerifyMode(QSslSocket::VerifyNone); // clients are not asked for certificates
    m_server.setSslConfiguration(tls);
    // QSslServer offers a socket here once its TLS handshake is done, so accept() gets connections
    // that are ready for HTTP.
    connect(&m_server, &QTcpServer::pendingConnectionAvailable, this,
        &Relay_authority_stand_in::accept);
    if (!m_server.listen(address, port))
        qWarning(
            "relay authority stand-in could not listen: %s", qPrintable(m_server.errorString()));
}

Relay_authority_stand_in::~Relay_authority_stand_in()
{
    for (QPointer<QSslSocket> const& socket : std::as_const(m_silent)) {
        if (socket)
            socket->abort();
    }
}

QUrl Relay_authority_stand_in::url() const
{
    QUrl url;
    url.setScheme(u"https"_s);
    url.setHost(m_server.serverAddress().toString());
    if (port() != 443)
        url.setPort(port());
    url.setPath(u"/relay-authority"_s);
    return url;
}

Relay_authority_answer Relay_authority_stand_in::grant(
    QByteArray const& route, QUrl const& endpoint, qint64 expires_at_s, QByteArray const& assertion)
{
    Relay_authority_answer answer;
    answer.status = 200;
    answer.body = grant_body(route, endpoint, expires_at_s, assertion);
    answer.headers.append(QPair<QByteArray, QByteArray>("Content-Type", "application/json"));
    return answer;
}

Relay_authority_answer Relay_authority_stand_in::padded_grant(
    QByteArray const& route, QUrl const& endpoint, qint64 expires_at_s, qsizetype bytes)
{
    Relay_authority_answer answer = grant(route, endpoint, expires_at_s);
    // Spaces after the closing brace are still valid JSON. With a grant of 200 bytes and a target
    // of 1,000, 800 spaces are added; a target below the grant's own size adds none and leaves the
    // body longer than asked.
    answer.body.append(QByteArray(std::max<qsizetype>(0, bytes - answer.body.size()), ' '));
    return answer;
}

bool Relay_authority_stand_in::wait_for_requests(qsizetype count, int timeout_ms) const
{
    // Counts every request recorded since construction, not just those arriving during the call,
    // so a test waiting for a second one passes 2.
    QDeadlineTimer const deadline(timeout_ms);
    while (m_requests.size() < count && !deadline.hasExpired())
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    return m_requests.size() >= count;
}

int Relay_authority_stand_in::open_silent_connections() const
{
    int open = 0;
    for (QPointer<QSslSocket> const& socket : m_silent) {
        if (socket && socket->state() == QAbstractSocket::ConnectedState)
            ++open;
    }
    return open;
}

void Relay_authority_stand_in::accept()
{
    while (m_server.hasPendingConnections()) {
        auto* const socket = qobject_cast<QSslSocket*>(m_server.nextPendingConnection());
        if (!socket)
            continue;
        socket->setParent(this);
        connect(socket, &QSslSocket::readyRead, this, [this, socket] { read(socket); });
        connect(socket, &QSslSocket::disconnected, socket, &QObject::deleteLater);
        // Bytes may have arrived before readyRead was connected, and no further signal need
        // announce them, so they are read at once.
        read(socket);
    }
}

void Relay_authority_stand_in::read(QSslSocket* socket)
{
    // Everything that arrived so far stays in the socket until a whole request is there.
    QByteArray const buffered = socket->peek(largest_head_bytes + largest_body_bytes);
    qsizetype const head_end = buffered.indexOf("\r\n\r\n");
    if (head_end < 0) {
        // Without an end of the head the request may merely be incomplete, so it is given up only
        // after more than 16,384 bytes.
        if (buffered.size() > largest_head_bytes)
            socket->abort();
        return;
    }
    QList<QByteArray> const lines = buffered.left(head_end).split('\n');
    QList<QByteArray> const request_line = lines.value(0).trimmed().split(' ');
    if (request_line.size() != 3 || !request_line.at(2).startsWith("HTTP/1.")) {
        socket->abort();
        return;
    }
    Relay_authority_request request;
    request.method = request_line.at(0);
    request.target = request_line.at(1);
    qsizetype length = 0;
    for (qsizetype i = 1; i < lines.size(); ++i) {
        QByteArray const line = lines.at(i).trimmed();
        qsizetype const colon = line.indexOf(':');
        if (colon <= 0) {
            socket->abort();
            return;
        }
        QByteArray const name = line.left(colon).trimmed().toLower();
        QByteArray const value = line.mid(colon + 1).trimmed();
        request.headers.append({ name, value });
        // A value that is no number converts to 0 and counts as an empty body.
        if (name == "content-length")
            length = value.toLongLong();
    }
    if (length < 0 || length > largest_body_bytes) {
        socket->abort();
        return;
    }
    // The 4 is the "\r\n\r\n" after the head: a head of 100 bytes with a Content-Length of 20 is
    // complete at 124 bytes. Until then nothing is consumed, and the next readyRead parses again
    // from the start.
    if (buffered.size() < head_end + 4 + length)
        return;
    socket->read(head_end + 4);
    request.body = socket->read(length);
    // One connection serves one request, so later bytes must not start another parse, even while
    // the socket is held silently.
    disconnect(socket, &QSslSocket::readyRead, this, nullptr);
    m_requests.append(request);

    Relay_authority_answer const answer = m_answers.empty() ? default_answer : m_answers.front();
    if (!m_answers.empty())
        m_answers.pop_front();
    if (answer.silent)
        m_silent.append(socket);
    else
        send(*socket, answer);
    // Emitted last, so a slot already finds the request recorded and a silent socket parked, and
    // can call release_silent() itself.
    Q_EMIT request_received();
}

bool Relay_authority_stand_in::release_silent(Relay_authority_answer const& answer)
{
    while (!m_silent.isEmpty()) {
        // Taken off the list whether or not it is still open, so dead entries vanish on the way
        // and no request is answered twice.
        QPointer<QSslSocket> const socket = m_silent.takeFirst();
        if (socket && socket->state() == QAbstractSocket::ConnectedState) {
            send(*socket, answer);
            return true;
        }
    }
    return false;
}

void Relay_authority_stand_in::send(QSslSocket& socket, Relay_authority_answer const& answer)
{
    QByteArray reply = "HTTP/1.1 " + QByteArray::number(answer.status) + ' '
        + reason_phrase(answer.status) + "\r\n";
    for (auto const& [name, value] : answer.headers)
        reply += name + ": " + value + "\r\n";
    if (answer.status != 204)
        reply += "Content-Length: " + QByteArray::number(answer.body.size()) + "\r\n";
    reply += "Connection: close\r\n\r\n";
    reply += answer.body;
    socket.write(reply);
    // Closes only after the buffered reply has been written; abort() would drop it.
    socket.disconnectFromHost();
}

Relay_test_network_access_manager::Relay_test_network_access_manager(
    QList<QSslCertificate> authorities, QObject* parent)
    : QNetworkAccessManager(parent)
    , m_authorities(std::move(authorities))
{
}

QNetworkReply* Relay_test_network_access_manager::createRequest(
    Operation operation, QNetworkRequest const& request, QIODevice* data)
{
    // The caller's request is const, so the certificates go into a copy and the caller's own
    // object keeps its configuration.
    QNetworkRequest trusting = request;
    QSslConfiguration tls = trusting.sslConfiguration();
    tls.addCaCertificates(m_authorities);
    trusting.setSslConfiguration(tls);
    return QNetworkAccessManager::createRequest(operation, trusting, data);
}

} // namespace corvantic::companion::testing
