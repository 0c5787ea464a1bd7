/*
 * Answers locator queries on a real UDP socket while a test's event loop runs. Each datagram goes
 * through answer_locator_query, is logged with its outcome, and then gets its replies unless it
 * was refused or the responder is silenced. One guard and one counting clock serve all queries of
 * a responder, so each query is judged at a later time than the one before.
 */
#pragma once

// A desktop's locator responder on a real UDP socket: every query passes the request guard, and
// an admitted one is answered with one reply per websocket port, all from the responder's
// address.

#include "locator_test_responder.h"

#include <QHostAddress>
#include <QList>
#include <QNetworkDatagram>
#include <QUdpSocket>

#include <cstdint>
#include <memory>

namespace corvantic::companion::test {

struct Received_query {
    QHostAddress source;
    quint16 source_port = 0;
    QByteArray datagram;
    Locator_error_code outcome = Locator_error_code::none;
};

// Room for the many queries of a test that starts several searches.
inline constexpr Locator_responder_limits generous_responder_limits { 64, 16, 256, 10'000, 30'000 };

class Udp_locator_responder {
public:
    Udp_locator_responder(QHostAddress const& address, QString installation_id,
        QList<std::uint16_t> wss_ports, Locator_responder_limits limits = generous_responder_limits)
        : m_installation_id(std::move(installation_id))
        , m_wss_ports(std::move(wss_ports))
        , m_guard(limits)
    {
        // Port 0 lets the system pick a free port; callers check bound() and then send to port().
        m_bound = m_socket.bind(address, 0);
        QObject::connect(&m_socket, &QUdpSocket::readyRead, [this] { answer(); });
    }

    [[nodiscard]] bool bound() const { return m_bound; }
    [[nodiscard]] std::uint16_t port() const { return m_socket.localPort(); }
    [[nodiscard]] QList<Received_query> const& queries() const { return m_queries; }
    // Stops answering; queries are still recorded.
    void set_silent(bool silent) { m_silent = silent; }
    QUdpSocket& socket() { return m_socket; }

private:
    void answer()
    {
        // Qt does not signal readyRead again while datagrams are left unread, so one call drains
        // the socket.
        while (m_socket.hasPendingDatagrams()) {
            // A datagram longer than 513 bytes arrives cut to that length, and queries() holds the
            // cut copy.
            QNetworkDatagram const query = m_socket.receiveDatagram(513);
            // The clock moves 1 ms per query, not with real time: the tenth query is judged at 10
            // ms however slowly the test runs. The reply made here only tells whether to answer.
            // With an empty port list it is encoded for port 1, and the loop below sends nothing.
            Responder_answer const answered = answer_locator_query(m_guard, query.data(),
                query.senderAddress(), m_installation_id, m_wss_ports.value(0, 1), ++m_clock_ms);
            m_queries.append({ query.senderAddress(), static_cast<quint16>(query.senderPort()),
                query.data(), answered.outcome });
            if (answered.reply.isEmpty() || m_silent)
                continue;
            // A non-empty reply means this datagram has already decoded once, so the value is
            // present.
            Locator_query const decoded = *decode_locator_query(query.data()).value;
            for (std::uint16_t const wss_port : std::as_const(m_wss_ports)) {
                QByteArray const reply = encode_locator_reply(
                    { decoded.installation_id, decoded.nonce, wss_port }, nullptr);
                m_socket.writeDatagram(
                    reply, query.senderAddress(), static_cast<quint16>(query.senderPort()));
            }
        }
    }

    QUdpSocket m_socket;
    QString m_installation_id;
    QList<std::uint16_t> m_wss_ports;
    Locator_request_guard m_guard;
    QList<Received_query> m_queries;
    std::int64_t m_clock_ms = 0;
    bool m_bound = false;
    bool m_silent = false;
};

} // namespace corvantic::companion::test
