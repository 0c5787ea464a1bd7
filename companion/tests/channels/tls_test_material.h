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

} // namespace corvantic::companion::testing
