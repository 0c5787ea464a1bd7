#pragma once

// A loopback push service for tests: an HTTPS server on 127.0.0.1 with a certificate from a test
// authority made at run time, serving the revocation path "/functions/v1/companion-push". It
// records every request and answers each with the next scripted answer, else with 204 and no
// body, as the service confirms a revocation. Clients trust it through `authority()`.
#include "companion/tests/channels/tls_test_material.h"

#include <QByteArray>
#include <QList>
#include <QMap>
#include <QObject>
#include <QPair>
#include <QSslServer>
#include <QUrl>

#include <memory>

namespace corvantic::companion::testing {

struct Push_service_request {
    QByteArray method;
    QByteArray path;
    QMap<QByteArray, QByteArray> headers; // names in lower case
    QByteArray body;
};

struct Push_service_answer {
    int status = 204;
    QList<QPair<QByteArray, QByteArray>> headers;
    QByteArray body;
};

class Push_service_stand_in : public QObject {
public:
    Push_service_stand_in();
    ~Push_service_stand_in() override;

    // False when no port could be opened.
    [[nodiscard]] bool listen();
    [[nodiscard]] QUrl endpoint() const;
    [[nodiscard]] QSslCertificate const& authority() const { return m_chain.authority; }

    // Answers the next requests, in order.
    void script(Push_service_answer answer) { m_scripted.append(std::move(answer)); }
    [[nodiscard]] QList<Push_service_request> const& requests() const { return m_requests; }

private:
    void accept();
    void read(QSslSocket* socket);

    Tls_test_chain m_chain;
    QSslServer m_server;
    QMap<QSslSocket*, QByteArray> m_buffers;
    QList<Push_service_answer> m_scripted;
    QList<Push_service_request> m_requests;
};

} // namespace corvantic::companion::testing
