/*
 * Plays the relay's side of a connection for tests: accepts websockets over TLS, checks the
 * upgrade request and keeps one socket per role in m_peers. Admission of the desktop and the
 * presence of both ends together trigger the handshake start, whichever comes last. From then on a
 * binary frame is either a credit request, answered here according to the grant policy, or a
 * carrier frame passed to the other end. Misbehaviour is collected in m_violations rather than
 * stopping the test, so a test has to look there at its end.
 */
#include "relay_service_stand_in.h"

#include "companion/channels/relay/relay_limits.h"
#include "companion/channels/relay/relay_websocket.h"

#include <QDateTime>
#include <QSslConfiguration>
#include <QWebSocket>

#include <sodium.h>

namespace corvantic::companion::testing {

namespace {

QByteArray random_nonce()
{
    QByteArray nonce(relay_nonce_bytes, '\0');
    randombytes_buf(nonce.data(), relay_nonce_bytes);
    return nonce;
}

char const* role_name(Relay_role role)
{
    return role == Relay_role::phone ? "phone" : "desktop";
}

// The size check has to come first, since frame[4] is read without a check of its own. Nothing
// behind the header is examined, so a carrier frame with damaged contents is still forwarded.
bool is_carrier(QByteArray const& frame)
{
    return frame.size() >= relay_frame_header_bytes && frame.startsWith("KZR1")
        && (frame[4] == 1 || frame[4] == 2);
}

} // namespace

// The repeated byte shows which base64 alphabet a peer uses: three bytes of 0x7e encode to "fn5-"
// in base64url, but to "fn5+" in standard base64, which route_path() would not match.
QByteArray relay_test_route()
{
    return QByteArray(32, '\x7e');
}

Relay_service_stand_in::Relay_service_stand_in(
    Tls_test_chain const& chain, quint16 port, QByteArray route, QObject* parent)
    : Relay_service_stand_in(
          chain, QHostAddress(QHostAddress::LocalHost), port, std::move(route), parent)
{
}

Relay_service_stand_in::Relay_service_stand_in(Tls_test_chain const& chain,
    QHostAddress const& address, quint16 port, QByteArray route, QObject* parent)
    : QObject(parent)
    , m_server(QStringLiteral("relay stand-in"), QWebSocketServer::SecureMode)
    , m_route(std::move(route))
    , m_clock([] { return QDateTime::currentMSecsSinceEpoch(); })
{
    QSslConfiguration tls = QSslConfiguration::defaultConfiguration();
    tls.setLocalCertificate(chain.server.certificate);
    tls.setPrivateKey(chain.server.private_key);
    tls.setPeerVerifyMode(QSslSocket::VerifyNone); // clients are not asked for certificates
    m_server.setSslConfiguration(tls);
    m_server.setSupportedSubprotocols({ QString::fromLatin1(relay_websocket_subprotocol) });
    connect(&m_server, &QWebSocketServer::newConnection, this,
        &Relay_service_stand_in::accept_connections);
    // A failed listen only logs a warning and leaves the object usable, so callers must ask
    // listening() before they rely on port() or url().
    if (!m_server.listen(address, port))
        qWarning("relay stand-in could not listen: %s", qPrintable(m_server.errorString()));
}

Relay_service_stand_in::~Relay_service_stand_in()
{
    for (QPointer<QWebSocket>& peer : m_peers) {
        if (peer) {
            // Disconnecting first keeps the disconnected handler from running during abort(),
            // where it would emit peer_left and close the other peer from an object that is being
            // destroyed.
            peer->disconnect(this);
            peer->abort();
            peer->deleteLater();
        }
    }
}

// The flag and the server's list must change together: check_request() insists on the subprotocol
// only while the flag is set. Peers that have already joined keep what they negotiated.
void Relay_service_stand_in::set_offers_subprotocol(bool offers)
{
    m_offers_subprotocol = offers;
    m_server.setSupportedSubprotocols(
        offers ? QStringList { QString::fromLatin1(relay_websocket_subprotocol) } : QStringList());
}

// A 32-byte route gives 43 characters: ten groups of three bytes make 40, the last two bytes make
// 3, and the padding sign is dropped.
QString Relay_service_stand_in::route_path() const
{
    return QStringLiteral("/relay/v1/routes/")
        + QString::fromLatin1(
            m_route.toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals));
}

QUrl Relay_service_stand_in::url() const
{
    return url_on_port(m_server.serverPort());
}

// Leaves out 443, the default port of wss, and writes any other, such as 8443, into the URL.
QUrl Relay_service_stand_in::url_on_port(quint16 port) const
{
    QUrl url;
    url.setScheme(QStringLiteral("wss"));
    url.setHost(m_server.serverAddress().toString());
    if (port != 443)
        url.setPort(port);
    url.setPath(route_path());
    return url;
}

QString Relay_service_stand_in::route_token()
{
    return QStringLiteral("eyJyb3V0ZSI6InRlc3QifQ.c3RhbmQtaW4.c2lnbmF0dXJl_-");
}

void Relay_service_stand_in::accept_connections()
{
    // Drains the whole queue, as several connections may be waiting by the time the slot runs.
    while (QWebSocket* const socket = m_server.nextPendingConnection()) {
        socket->setParent(this);
        Relay_role role = Relay_role::phone;
        if (!check_request(socket, &role)) {
            socket->close(
                QWebSocketProtocol::CloseCodeProtocolError, QStringLiteral("relay_protocol"));
            continue;
        }
        // The occupant stays and the newcomer is turned away, so a duplicate role never disturbs a
        // running pair.
        if (m_peers[index_of(role)]) {
            m_violations << QStringLiteral("second %1").arg(QLatin1String(role_name(role)));
            socket->close(
                QWebSocketProtocol::CloseCodePolicyViolated, QStringLiteral("role_occupied"));
            continue;
        }
        join(socket, role);
    }
}

// Gathers every problem before it answers, so one bad request can add several violations. `role`
// is written even on failure, when an unknown role header reads as desktop; use it only if the
// result is true.
bool Relay_service_stand_in::check_request(QWebSocket* socket, Relay_role* role)
{
    QNetworkRequest const request = socket->request();
    QByteArray const authorization = request.rawHeader("Authorization");
    QByteArray const role_header = request.rawHeader("Kzr-Relay-Role");
    QByteArray const flow_control = request.rawHeader("Kzr-Relay-Flow-Control");
    QStringList problems;
    if (authorization != "KZR-Relay " + route_token().toLatin1())
        problems << QStringLiteral("Authorization: ") + QString::fromLatin1(authorization);
    if (role_header != "phone" && role_header != "desktop")
        problems << QStringLiteral("Kzr-Relay-Role: ") + QString::fromLatin1(role_header);
    if (flow_control != "credit-v1")
        problems << QStringLiteral("Kzr-Relay-Flow-Control: ") + QString::fromLatin1(flow_control);
    QString const path = request.url().path(QUrl::FullyEncoded);
    if (path != route_path())
        problems << QStringLiteral("path: ") + path;
    if (m_offers_subprotocol && socket->subprotocol() != QLatin1String(relay_websocket_subprotocol))
        problems << QStringLiteral("subprotocol: ") + socket->subprotocol();
    m_violations << problems;
    *role = role_header == "phone" ? Relay_role::phone : Relay_role::desktop;
    return problems.isEmpty();
}

void Relay_service_stand_in::join(QWebSocket* socket, Relay_role role)
{
    m_peers[index_of(role)] = socket;
    connect(socket, &QWebSocket::binaryMessageReceived, this,
        [this, role](QByteArray const& frame) { receive(role, frame); });
    connect(socket, &QWebSocket::textMessageReceived, this, [this, role] {
        m_violations
            << QStringLiteral("text message from the %1").arg(QLatin1String(role_name(role)));
    });
    connect(socket, &QWebSocket::disconnected, this, [this, role, socket] {
        socket->deleteLater();
        // The slot is emptied here because deleteLater() leaves the QPointer set until the event
        // loop deletes the socket, and a successor arriving before that would be told
        // role_occupied. Resetting both flags makes the next pair go through admission and
        // handshake again.
        if (m_serves_again) {
            if (m_peers[index_of(role)] == socket)
                m_peers[index_of(role)] = nullptr;
            m_admitted = false;
            m_handshake_started = false;
        }
        Q_EMIT peer_left(role);
        Relay_role const other =
            role == Relay_role::phone ? Relay_role::desktop : Relay_role::phone;
        // A relay connection is of no use with one end, so the survivor is closed too. 4410 lies
        // in the range websockets leave to applications (4000 to 4999).
        if (QWebSocket* const peer = m_peers[index_of(other)])
            peer->close(QWebSocketProtocol::CloseCode(4410), QStringLiteral("peer_gone"));
    });
    // Emitted before any service frame is sent, so a directly connected slot still runs ahead of
    // the admission.
    Q_EMIT peer_joined(role);
    if (role == Relay_role::desktop && m_admit_on_join)
        send_admission();
    start_handshake_when_both_joined();
}

// Draws a new desktop nonce at each call, which later lease renewals then carry. A repeated call
// sends another admission but does not restart a handshake already begun.
void Relay_service_stand_in::send_admission()
{
    m_desktop_nonce = random_nonce();
    m_admitted = true;
    send_service(
        Relay_role::desktop, Relay_frame_kind::admission, m_desktop_nonce, m_lease_offset_ms);
    start_handshake_when_both_joined();
}

// Called after each join and each admission, so the order of arrival does not matter. If the phone
// comes first, its call returns for want of admission and the desktop's admission starts the
// handshake; the call at the end of the desktop's join() then finds m_handshake_started set.
void Relay_service_stand_in::start_handshake_when_both_joined()
{
    if (m_handshake_started || !m_admitted || !m_peers[0] || !m_peers[1])
        return;
    m_handshake_started = true;
    m_phone_nonce = random_nonce();
    for (Relay_role const role : { Relay_role::desktop, Relay_role::phone })
        send_service(
            role, Relay_frame_kind::handshake_start, m_phone_nonce, m_handshake_deadline_offset_ms);
}

// Carries the phone nonce of the current handshake, while renewals carry the desktop nonce.
// Nothing here checks that a handshake has taken place; the test picks the moment.
void Relay_service_stand_in::promote()
{
    for (Relay_role const role : { Relay_role::desktop, Relay_role::phone })
        send_service(role, Relay_frame_kind::promotion, m_phone_nonce, m_lease_offset_ms);
}

void Relay_service_stand_in::renew_lease()
{
    for (Relay_role const role : { Relay_role::desktop, Relay_role::phone })
        renew_lease(role);
}

void Relay_service_stand_in::renew_lease(Relay_role role)
{
    send_service(role, Relay_frame_kind::lease_renewal, m_desktop_nonce, m_lease_offset_ms);
}

// The deadline is absolute: with the clock at 1000 and the default lease offset of 600000 the
// frame says 601000. A negative offset gives a deadline already past, but the sum must not fall
// below zero, as it is stored unsigned. The nonce must fit the identifier.
void Relay_service_stand_in::send_service(
    Relay_role to, Relay_frame_kind kind, QByteArray const& nonce, qint64 deadline_offset_ms)
{
    Relay_service_frame service;
    service.kind = kind;
    std::copy(nonce.begin(), nonce.end(), service.identifier.begin());
    service.deadline_ms = static_cast<std::uint64_t>(now() + deadline_offset_ms);
    send_frame(to, encode_relay_service_frame(service));
}

// Drops the frame silently when that end is absent; no violation is recorded.
void Relay_service_stand_in::send_frame(Relay_role to, QByteArray const& frame)
{
    if (QWebSocket* const peer = m_peers[index_of(to)])
        peer->sendBinaryMessage(frame);
}

void Relay_service_stand_in::send_text(Relay_role to, QString const& text)
{
    if (QWebSocket* const peer = m_peers[index_of(to)])
        peer->sendTextMessage(text);
}

void Relay_service_stand_in::close_peer(Relay_role role, int code, QString const& reason)
{
    if (QWebSocket* const peer = m_peers[index_of(role)])
        peer->close(QWebSocketProtocol::CloseCode(code), reason);
}

void Relay_service_stand_in::receive(Relay_role from, QByteArray const& frame)
{
    if (std::optional<Relay_credit_frame> const request = read_relay_credit_request(frame)) {
        // Recorded before validation, so credit_requests() also lists malformed requests.
        m_credit_requests[index_of(from)] << *request;
        answer_credit(from, *request);
        return;
    }
    if (!is_carrier(frame)) {
        m_violations
            << QStringLiteral("unexpected frame from the %1").arg(QLatin1String(role_name(from)));
        return;
    }
    forward(from == Relay_role::phone ? Relay_role::desktop : Relay_role::phone, frame);
}

void Relay_service_stand_in::answer_credit(Relay_role from, Relay_credit_frame const& request)
{
    if (!has_valid_relay_credit_fields(request)) {
        m_violations << QStringLiteral("malformed credit request");
        return;
    }
    if (m_grant_policy == Relay_grant_policy::held) {
        m_held_requests.append({ from, request });
        return;
    }
    // Starts from a copy of the request, so the grant keeps its other fields; under the exact
    // policy it goes back unchanged.
    Relay_credit_frame grant = request;
    if (m_grant_policy == Relay_grant_policy::lane_maximum) {
        auto const lane = static_cast<Relay_lane>(request.lane);
        grant.bytes = static_cast<std::uint32_t>(relay_lane_maximum_bytes(lane));
        grant.frames = relay_lane_maximum_frames(lane);
    }
    send_frame(from, encode_relay_credit_frame(Relay_frame_kind::credit_grant, grant));
}

void Relay_service_stand_in::grant_held_requests()
{
    // The list is emptied before sending. The policy stays as it was, so requests that arrive
    // later are held again until the next call.
    auto const requests = std::exchange(m_held_requests, {});
    for (auto const& [from, request] : requests)
        send_frame(from, encode_relay_credit_frame(Relay_frame_kind::credit_grant, request));
}

void Relay_service_stand_in::forward(Relay_role to, QByteArray frame)
{
    int const index = index_of(to);
    // Held frames are neither counted nor announced, and a pending corruption stays armed for the
    // next frame really forwarded. Ending the hold does not release them; a test takes them from
    // held_carrier_frames() and may send them itself.
    if (m_hold_to[index]) {
        m_held[index] << frame;
        return;
    }
    if (m_corrupt_next_to[index]) {
        m_corrupt_next_to[index] = false;
        // Flipping the lowest bit always changes the byte, 0x41 to 0x40 for instance. It sits at
        // the end of the last segment, in the authentication tag, so decryption fails there while
        // the framing stays readable.
        frame[frame.size() - 1] = static_cast<char>(frame[frame.size() - 1] ^ 0x01);
    }
    ++m_forwarded[index];
    send_frame(to, frame);
    Q_EMIT carrier_forwarded(to);
}

} // namespace corvantic::companion::testing
