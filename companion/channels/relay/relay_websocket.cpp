/*
 * Opens a websocket to the relay once the URL, the route token and the TLS backend have passed
 * their checks, so a refusal leaves the socket untouched. The request then gets its headers and a
 * TLS configuration joining the system's authorities with a process-wide list and the request's
 * own. A mutex guards that list, which is read while opening, so a change affects later openings
 * only. Opening is asynchronous: true means the attempt has started, and the subprotocol is
 * checked once the socket connects.
 */
#include "companion/channels/relay/relay_websocket.h"

#include "companion/base/secure_bytes.h"
#include "companion/channels/companion_websocket.h"

#include <QMutex>
#include <QMutexLocker>
#include <QNetworkRequest>
#include <QSslConfiguration>
#include <QWebSocket>
#include <QWebSocketHandshakeOptions>

namespace corvantic::companion {

namespace {

// With the 10 characters of "KZR-Relay " in front, the longest Authorization value is 4,096 bytes.
constexpr qsizetype maximum_route_token_characters = 4'086;

QMutex extra_authorities_mutex;
QList<QSslCertificate> extra_authorities;

// ASCII ranges only, so toLatin1() on an accepted token loses nothing.
bool is_token_character(QChar c) noexcept
{
    return (c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z') || (c >= u'0' && c <= u'9')
        || c == u'_' || c == u'-';
}

bool refuse(QString const& message, QString* error)
{
    if (error)
        *error = message;
    return false;
}

// Locks the authorities mutex through extra_trusted_relay_authorities(), so a caller must not hold
// it: a QMutex is not recursive.
QSslConfiguration verifying_tls(QList<QSslCertificate> const& additional_authorities)
{
    QSslConfiguration tls = QSslConfiguration::defaultConfiguration();
    tls.setProtocol(QSsl::TlsV1_2OrLater);
    tls.setPeerVerifyMode(QSslSocket::VerifyPeer);
    // Setting the authorities explicitly keeps the system's ones next to the added ones.
    tls.setCaCertificates(QSslConfiguration::systemCaCertificates()
        + extra_trusted_relay_authorities() + additional_authorities);
    return tls;
}

} // namespace

void set_extra_trusted_relay_authorities(QList<QSslCertificate> authorities)
{
    QMutexLocker const lock(&extra_authorities_mutex);
    extra_authorities = std::move(authorities);
}

QList<QSslCertificate> extra_trusted_relay_authorities()
{
    QMutexLocker const lock(&extra_authorities_mutex);
    return extra_authorities;
}

bool is_valid_relay_route_token(QStringView token)
{
    if (token.isEmpty() || token.size() > maximum_route_token_characters)
        return false;
    // Counts from 1 because a dot starts the next group: "a.b.c" ends with 3 groups and length 1,
    // while "a.b." also reaches 3 but ends with length 0 and is refused.
    int groups = 1;
    qsizetype group_length = 0;
    for (QChar const c : token) {
        if (c == u'.') {
            if (group_length == 0)
                return false;
            ++groups;
            group_length = 0;
        } else if (is_token_character(c)) {
            ++group_length;
        } else {
            return false;
        }
    }
    return groups == 3 && group_length > 0;
}

bool open_relay_websocket(
    QWebSocket& socket, Relay_websocket_request const& request, QString* error)
{
    QUrl const& url = request.url;
    if (!url.isValid() || url.scheme() != QLatin1String("wss") || url.host().isEmpty()
        || !url.userInfo().isEmpty() || url.hasFragment())
        return refuse(QStringLiteral("the relay endpoint is invalid"), error);
    if (!is_valid_relay_route_token(request.route_token))
        return refuse(QStringLiteral("the relay route token is invalid"), error);
    if (!select_companion_tls_backend())
        return refuse(QStringLiteral("the required TLS backend is unavailable"), error);

    QNetworkRequest network_request(url);
    {
        // The request keeps its own copy; this one holds the bearer token and goes now.
        Secure_bytes const token(request.route_token.toLatin1());
        Secure_bytes const authorization(QByteArray("KZR-Relay ") + token.bytes());
        network_request.setRawHeader("Authorization", authorization.bytes());
    }
    network_request.setRawHeader(
        "Kzr-Relay-Role", request.role == Relay_role::phone ? "phone" : "desktop");
    network_request.setRawHeader("Kzr-Relay-Flow-Control", "credit-v1");
    network_request.setSslConfiguration(verifying_tls(request.additional_ca_certificates));
    // Must come before open(), since the socket starts TLS with its own configuration.
    socket.setSslConfiguration(network_request.sslConfiguration());

    QWebSocketHandshakeOptions options;
    options.setSubprotocols({ QString::fromLatin1(relay_websocket_subprotocol) });
    // The socket is also the context object, so the connection ends with it and the captured
    // reference cannot outlive it.
    QObject::connect(&socket, &QWebSocket::connected, &socket, [&socket] {
        if (socket.subprotocol() != QLatin1String(relay_websocket_subprotocol))
            socket.abort();
    });
    socket.open(network_request, options);
    return true;
}

} // namespace corvantic::companion
