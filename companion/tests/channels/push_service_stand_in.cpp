/*
 * Answers HTTPS requests on the loopback interface from a script and keeps a copy of each for the
 * test. accept() gives a connection its own buffer; read() fills it until a whole request is
 * there, stores the request, sends the next answer and closes, so a connection carries one
 * request. listen() has to succeed before endpoint() gives a usable address, and the event loop
 * must run for anything to be served.
 */
#include "companion/tests/channels/push_service_stand_in.h"

#include <QHostAddress>
#include <QSslConfiguration>
#include <QSslSocket>

namespace corvantic::companion::testing {

namespace {

constexpr char revocation_path[] = "/functions/v1/companion-push";

QByteArray reason_of(int status)
{
    switch (status) {
    case 200:
        return "OK";
    case 204:
        return "No Content";
    case 429:
        return "Too Many Requests";
    case 503:
        return "Service Unavailable";
    default:
        return "Status";
    }
}

} // namespace

Push_service_stand_in::Push_service_stand_in()
    : m_chain(make_tls_test_chain())
{
    QSslConfiguration configuration = QSslConfiguration::defaultConfiguration();
    configuration.setLocalCertificate(m_chain.server.certificate);
    configuration.setPrivateKey(m_chain.server.private_key);
    configuration.setPeerVerifyMode(QSslSocket::VerifyNone);
    m_server.setSslConfiguration(configuration);
    QObject::connect(
        &m_server, &QTcpServer::pendingConnectionAvailable, this, &Push_service_stand_in::accept);
}

Push_service_stand_in::~Push_service_stand_in() = default;

bool Push_service_stand_in::listen()
{
    // Port 0 lets the system pick a free port, so runs side by side do not collide.
    return m_server.listen(QHostAddress::LocalHost, 0);
}

QUrl Push_service_stand_in::endpoint() const
{
    QUrl url;
    url.setScheme(QStringLiteral("https"));
    url.setHost(QStringLiteral("127.0.0.1"));
    url.setPort(m_server.serverPort());
    url.setPath(QString::fromLatin1(revocation_path));
    return url;
}

void Push_service_stand_in::accept()
{
    while (m_server.hasPendingConnections()) {
        auto* const socket = qobject_cast<QSslSocket*>(m_server.nextPendingConnection());
        if (!socket)
            continue;
        socket->setParent(this);
        m_buffers.insert(socket, {});
        QObject::connect(socket, &QSslSocket::readyRead, this, [this, socket] { read(socket); });
        QObject::connect(socket, &QSslSocket::disconnected, this, [this, socket] {
            m_buffers.remove(socket);
            socket->deleteLater();
        });
    }
}

void Push_service_stand_in::read(QSslSocket* socket)
{
    auto buffer = m_buffers.find(socket);
    // The buffer goes once a request is answered, so later bytes on the same connection are
    // ignored.
    if (buffer == m_buffers.end())
        return;
    buffer->append(socket->readAll());
    qsizetype const head_end = buffer->indexOf("\r\n\r\n");
    if (head_end < 0)
        return;
    QList<QByteArray> const lines = buffer->left(head_end).split('\n');
    Push_service_request request;
    QList<QByteArray> const start = lines.value(0).trimmed().split(' ');
    request.method = start.value(0);
    request.path = start.value(1);
    for (qsizetype i = 1; i < lines.size(); ++i) {
        qsizetype const colon = lines[i].indexOf(':');
        if (colon > 0)
            request.headers.insert(
                lines[i].left(colon).trimmed().toLower(), lines[i].mid(colon + 1).trimmed());
    }
    // A missing Content-Length reads as 0, which means an empty body.
    qsizetype const length = request.headers.value("content-length").toLongLong();
    // With the blank line found at 120 and a length of 10, the request is whole at 134 bytes;
    // until then the next readyRead tries again.
    if (buffer->size() < head_end + 4 + length)
        return;
    request.body = buffer->mid(head_end + 4, length);
    m_buffers.remove(socket);
    m_requests.append(request);

    Push_service_answer const answer =
        m_scripted.isEmpty() ? Push_service_answer {} : m_scripted.takeFirst();
    QByteArray response = "HTTP/1.1 " + QByteArray::number(answer.status) + ' '
        + reason_of(answer.status) + "\r\nConnection: close\r\n";
    // HTTP allows no Content-Length on a 204.
    if (answer.status != 204 || !answer.body.isEmpty())
        response += "Content-Length: " + QByteArray::number(answer.body.size()) + "\r\n";
    for (auto const& [name, value] : answer.headers)
        response += name + ": " + value + "\r\n";
    response += "\r\n" + answer.body;
    socket->write(response);
    // Pending bytes of the response are still written before the socket closes; the disconnected
    // handler then deletes it.
    socket->disconnectFromHost();
}

} // namespace corvantic::companion::testing
