#pragma once

#include "tls_test_material.h"

#include <QByteArray>
#include <QHostAddress>
#include <QList>
#include <QNetworkAccessManager>
#include <QNetworkRequest>
#include <QObject>
#include <QPair>
#include <QPointer>
#include <QSslCertificate>
#include <QSslServer>
#include <QUrl>

#include <deque>
#include <optional>

class QSslSocket;

namespace corvantic::companion::testing {

// One request as the stand-in read it.
struct Relay_authority_request {
    QByteArray method;
    QByteArray target; // the request line's path
    QList<QPair<QByteArray, QByteArray>> headers; // names in lower case, in order
    QByteArray body;

    // The first header of `name` (lower case); empty when missing.
    [[nodiscard]] QByteArray header(QByteArrayView name) const;
};

// What the stand-in sends back to one request.
struct Relay_authority_answer {
    int status = 204;
    QByteArray body;
    QList<QPair<QByteArray, QByteArray>> headers; // besides Content-Length and Connection
    bool silent = false; // nothing is sent and the connection stays open
};

// A loopback relay authority for tests: an HTTPS server (QSslServer with a certificate of a test
// authority) with a small HTTP/1.1 reader. It records every request and answers each with the
// next queued answer, or with `default_answer` once the queue is empty, closing the connection
// after the answer.
class Relay_authority_stand_in : public QObject {
    Q_OBJECT

public:
    // Port 0 takes any free port; reconnect material needs 443 (a test's own network namespace).
    explicit Relay_authority_stand_in(Tls_test_chain const& chain,
        QHostAddress const& address = QHostAddress::LocalHost, quint16 port = 0,
        QObject* parent = nullptr);
    ~Relay_authority_stand_in() override;

    [[nodiscard]] bool listening() const { return m_server.isListening(); }
    [[nodiscard]] quint16 port() const { return m_server.serverPort(); }
    // The authority URL that reconnect material names (requests go to its "/reconnect"),
    // written without a port when that is 443.
    [[nodiscard]] QUrl url() const;

    void queue_answer(Relay_authority_answer answer) { m_answers.push_back(std::move(answer)); }
    // A grant of the route to the relay at `endpoint` until `expires_at_s`, with `assertion`
    // (empty: the relay stand-in's route token) and any further members.
    [[nodiscard]] static Relay_authority_answer grant(QByteArray const& route, QUrl const& endpoint,
        qint64 expires_at_s, QByteArray const& assertion = {});
    // A body of exactly `bytes` bytes that is a valid grant up to its padding with spaces.
    [[nodiscard]] static Relay_authority_answer padded_grant(
        QByteArray const& route, QUrl const& endpoint, qint64 expires_at_s, qsizetype bytes);

    [[nodiscard]] QList<Relay_authority_request> const& requests() const { return m_requests; }
    // Runs the event loop until `count` requests arrived; false when they do not.
    [[nodiscard]] bool wait_for_requests(qsizetype count, int timeout_ms = 30'000) const;
    // Connections that were answered silently, still open.
    [[nodiscard]] int open_silent_connections() const;
    // Answers the oldest silently held request that is still open with `answer`; false when none.
    bool release_silent(Relay_authority_answer const& answer);

    Relay_authority_answer default_answer;

Q_SIGNALS:
    void request_received();

private:
    void accept();
    void read(QSslSocket* socket);
    static void send(QSslSocket& socket, Relay_authority_answer const& answer);

    QSslServer m_server;
    std::deque<Relay_authority_answer> m_answers;
    QList<Relay_authority_request> m_requests;
    QList<QPointer<QSslSocket>> m_silent;
};

// A network access manager that trusts `authorities` besides the system's for every request, as
// a phone built for a private relay authority would; the peer is still verified.
class Relay_test_network_access_manager : public QNetworkAccessManager {
public:
    explicit Relay_test_network_access_manager(
        QList<QSslCertificate> authorities, QObject* parent = nullptr);

protected:
    QNetworkReply* createRequest(
        Operation operation, QNetworkRequest const& request, QIODevice* data) override;

private:
    QList<QSslCertificate> m_authorities;
};

} // namespace corvantic::companion::testing
