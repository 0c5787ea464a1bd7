#pragma once

#include <QByteArray>
#include <QList>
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

// A root authority, an intermediate authority it signed and a server leaf the intermediate signed
// (key usage digitalSignature, extended key usage serverAuth), each with its key, made for one
// test run. The leaf verifies against the root through the intermediate.
struct Tls_test_intermediate_chain {
    Tls_test_material root;
    Tls_test_material intermediate;
    Tls_test_material leaf;

    // What a server sends: the leaf first, then the intermediate and the root.
    [[nodiscard]] QList<QSslCertificate> served_chain() const;
};

[[nodiscard]] Tls_test_intermediate_chain make_tls_test_intermediate_chain(
    char const* names = "IP:127.0.0.1,DNS:localhost");

// How a look-alike certificate differs from its original.
enum class Tls_test_look_alike {
    fresh_key, // another key pair and a new serial number
    same_key, // the original's key pair and a new serial number
    same_key_and_serial, // only the signature differs
};

// Another certificate with the original's subject, issuer, validity and extensions (key usage
// included), signed by `issuer`; without one, by its own key, as a self-signed original is.
[[nodiscard]] Tls_test_material make_tls_test_look_alike(Tls_test_material const& original,
    Tls_test_look_alike kind, Tls_test_material const* issuer = nullptr);

} // namespace corvantic::companion::testing
