#pragma once

#include <QByteArray>
#include <QSslCertificate>
#include <QSslKey>

namespace corvantic::companion::testing {

// A self-signed P-256 leaf certificate and its key, made fresh for one test run.
struct Tls_test_material {
    QByteArray certificate_pem;
    QByteArray private_key_pem;
    QSslCertificate certificate;
    QSslKey private_key;

    // The pin a phone learns at pairing: SHA-256 of the certificate's DER form.
    [[nodiscard]] QByteArray certificate_sha256() const;
};

[[nodiscard]] Tls_test_material make_tls_test_material();

// A certificate authority made for one test run and a server certificate it signed for the
// address 127.0.0.1 (and the name "localhost"): what a verifying client needs to trust a server.
struct Tls_test_chain {
    QSslCertificate authority;
    Tls_test_material server;
};

// `names` are the server certificate's subject alternative names, as OpenSSL writes them.
[[nodiscard]] Tls_test_chain make_tls_test_chain(char const* names = "IP:127.0.0.1,DNS:localhost");

} // namespace corvantic::companion::testing
