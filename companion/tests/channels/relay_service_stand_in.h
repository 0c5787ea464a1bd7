#pragma once

#include "companion/channels/relay/relay_application_channel_settings.h"
#include "companion/channels/relay/relay_frames.h"
#include "tls_test_material.h"

#include <QByteArray>
#include <QHostAddress>
#include <QList>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QStringList>
#include <QUrl>
#include <QWebSocket>
#include <QWebSocketServer>

#include <cstdint>
#include <functional>

class QWebSocket;

namespace corvantic::companion::testing {

// The route the stand-in serves unless told otherwise: the one relay_test_settings name.
[[nodiscard]] QByteArray relay_test_route();

// How the stand-in answers credit requests.
enum class Relay_grant_policy : std::uint8_t {
    lane_maximum, // everything the lane may have
    exact, // exactly what was asked
    held, // nothing until grant_held_requests()
};

// A loopback relay service for tests: a TLS websocket server with a certificate from a test
// authority. It takes one phone and one desktop for a single route, checks their headers and
// subprotocol, admits the desktop, starts the handshake once both are there, grants credit and
// forwards carrier frames between them unread. Promotion and lease renewal happen when the test
// asks, as the relay authority would decide them. Peers must ask for the route's path,
// "/relay/v1/routes/" and the route in unpadded base64url, as a relay binding names it.
class Relay_service_stand_in : public QObject {
    Q_OBJECT

public:
    // Port 0 takes any free port; a relay binding's URL needs 443 (a test's own network
    // namespace).
    explicit Relay_service_stand_in(Tls_test_chain const& chain, quint16 port = 0,
        QByteArray route = relay_test_route(), QObject* parent = nullptr);
    // On `address` (whose certificate the chain must name) instead of 127.0.0.1.
    Relay_service_stand_in(Tls_test_chain const& chain, QHostAddress const& address, quint16 port,
        QByteArray route = relay_test_route(), QObject* parent = nullptr);
    ~Relay_service_stand_in() override;

    [[nodiscard]] bool listening() const { return m_server.isListening(); }
    [[nodiscard]] quint16 port() const { return m_server.serverPort(); }
    [[nodiscard]] QByteArray const& route() const { return m_route; }
    [[nodiscard]] QString route_path() const;
    // The route's URL on the stand-in's port (written without a port when that is 443), or on
    // another port that leads to it.
    [[nodiscard]] QUrl url() const;
    [[nodiscard]] QUrl url_on_port(quint16 port) const;
    [[nodiscard]] static QString route_token();

    void set_grant_policy(Relay_grant_policy policy) { m_grant_policy = policy; }
    void grant_held_requests();
    // Deadlines the service frames carry are this clock's time plus an offset.
    void set_wall_clock(std::function<qint64()> clock) { m_clock = std::move(clock); }
    void set_handshake_deadline_offset_ms(qint64 offset)
    {
        m_handshake_deadline_offset_ms = offset;
    }
    void set_lease_offset_ms(qint64 offset) { m_lease_offset_ms = offset; }
    // A service that does not speak "kzr.relay.v1" answers without a subprotocol.
    void set_offers_subprotocol(bool offers);
    // Whether a joining desktop is admitted at once (otherwise: send_admission()).
    void set_admit_on_join(bool admit) { m_admit_on_join = admit; }
    // Whether the route serves a new phone and desktop once an end left (otherwise it serves one
    // pair only).
    void set_serves_again(bool serves) { m_serves_again = serves; }

    // Admits the desktop; the handshake starts as soon as both ends are there.
    void send_admission();
    void promote();
    void renew_lease();
    // Renews the lease of one end only; the other keeps the deadline it had.
    void renew_lease(Relay_role role);
    // Sends raw bytes to one end, as the service would send a frame.
    void send_frame(Relay_role to, QByteArray const& frame);
    void send_text(Relay_role to, QString const& text);
    void close_peer(Relay_role role, int code, QString const& reason);
    // Flips one ciphertext byte of the next carrier frame forwarded to `to`.
    void corrupt_next_carrier_frame(Relay_role to) { m_corrupt_next_to[index_of(to)] = true; }
    // Holds carrier frames to `to` back instead of forwarding them.
    void hold_carrier_frames(Relay_role to, bool hold) { m_hold_to[index_of(to)] = hold; }
    [[nodiscard]] QList<QByteArray> held_carrier_frames(Relay_role to) const
    {
        return m_held[index_of(to)];
    }

    [[nodiscard]] bool has_peer(Relay_role role) const
    {
        return m_peers[index_of(role)] != nullptr;
    }
    // What went wrong with connections and frames; empty when every peer behaved.
    [[nodiscard]] QStringList const& violations() const { return m_violations; }
    [[nodiscard]] QList<Relay_credit_frame> const& credit_requests(Relay_role from) const
    {
        return m_credit_requests[index_of(from)];
    }
    [[nodiscard]] int carrier_frames_forwarded(Relay_role to) const
    {
        return m_forwarded[index_of(to)];
    }
    [[nodiscard]] QByteArray const& desktop_nonce() const { return m_desktop_nonce; }
    [[nodiscard]] QByteArray const& phone_nonce() const { return m_phone_nonce; }

Q_SIGNALS:
    void peer_joined(Relay_role role);
    // A joined peer's websocket went away.
    void peer_left(Relay_role role);
    void carrier_forwarded(Relay_role to);

private:
    static int index_of(Relay_role role) { return role == Relay_role::phone ? 1 : 0; }
    void accept_connections();
    [[nodiscard]] bool check_request(QWebSocket* socket, Relay_role* role);
    void join(QWebSocket* socket, Relay_role role);
    void receive(Relay_role from, QByteArray const& frame);
    void answer_credit(Relay_role from, Relay_credit_frame const& request);
    void forward(Relay_role to, QByteArray frame);
    void start_handshake_when_both_joined();
    void send_service(
        Relay_role to, Relay_frame_kind kind, QByteArray const& nonce, qint64 deadline_offset_ms);
    [[nodiscard]] qint64 now() const { return m_clock(); }

    QWebSocketServer m_server;
    QByteArray m_route;
    QPointer<QWebSocket> m_peers[2];
    Relay_grant_policy m_grant_policy = Relay_grant_policy::lane_maximum;
    std::function<qint64()> m_clock;
    qint64 m_handshake_deadline_offset_ms = 60'000;
    qint64 m_lease_offset_ms = 600'000;
    bool m_offers_subprotocol = true;
    bool m_admit_on_join = true;
    bool m_serves_again = false;
    bool m_admitted = false;
    bool m_handshake_started = false;
    QByteArray m_desktop_nonce;
    QByteArray m_phone_nonce;
    QStringList m_violations;
    QList<Relay_credit_frame> m_credit_requests[2];
    QList<std::pair<Relay_role, Relay_credit_frame>> m_held_requests;
    QList<QByteArray> m_held[2];
    bool m_hold_to[2] = { false, false };
    bool m_corrupt_next_to[2] = { false, false };
    int m_forwarded[2] = { 0, 0 };
};

} // namespace corvantic::companion::testing
