#include "tls_test_material.h"

#include <QCryptographicHash>

#include <memory>
#include <openssl/bio.h>
#include <openssl/buffer.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <stdexcept>

namespace corvantic::companion::testing {

namespace {

template <auto free_function> struct Openssl_free {
    template <typename T> void operator()(T* pointer) const { free_function(pointer); }
};
using Key = std::unique_ptr<EVP_PKEY, Openssl_free<EVP_PKEY_free>>;
using Certificate = std::unique_ptr<X509, Openssl_free<X509_free>>;
using Bio = std::unique_ptr<BIO, Openssl_free<BIO_free>>;

void require(bool condition, char const* what)
{
    if (!condition)
        throw std::runtime_error(what);
}

QByteArray bio_bytes(BIO* bio)
{
    BUF_MEM* memory = nullptr;
    BIO_get_mem_ptr(bio, &memory);
    return QByteArray(memory->data, static_cast<qsizetype>(memory->length));
}

Certificate self_signed_certificate(EVP_PKEY* key)
{
    Certificate certificate(X509_new());
    require(certificate != nullptr, "X509_new");
    unsigned char serial[8];
    require(RAND_bytes(serial, sizeof serial) == 1, "RAND_bytes");
    serial[0] &= 0x7f;
    BIGNUM* const number = BN_bin2bn(serial, sizeof serial, nullptr);
    BN_to_ASN1_INTEGER(number, X509_get_serialNumber(certificate.get()));
    BN_free(number);
    X509_set_version(certificate.get(), 2);
    X509_gmtime_adj(X509_getm_notBefore(certificate.get()), -3600);
    X509_gmtime_adj(X509_getm_notAfter(certificate.get()), 86'400);
    X509_NAME* const name = X509_get_subject_name(certificate.get());
    X509_NAME_add_entry_by_txt(
        name, "CN", MBSTRING_ASC, reinterpret_cast<unsigned char const*>("127.0.0.1"), -1, -1, 0);
    X509_set_issuer_name(certificate.get(), name);
    require(X509_set_pubkey(certificate.get(), key) == 1, "X509_set_pubkey");
    require(X509_sign(certificate.get(), key, EVP_sha256()) > 0, "X509_sign");
    return certificate;
}

} // namespace

QByteArray Tls_test_material::certificate_sha256() const
{
    return certificate.digest(QCryptographicHash::Sha256);
}

Tls_test_material make_tls_test_material()
{
    char curve[] = "P-256";
    Key key(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", curve));
    require(key != nullptr, "EVP_PKEY_Q_keygen");
    Certificate const certificate = self_signed_certificate(key.get());

    Tls_test_material material;
    Bio certificate_bio(BIO_new(BIO_s_mem()));
    require(
        PEM_write_bio_X509(certificate_bio.get(), certificate.get()) == 1, "PEM_write_bio_X509");
    material.certificate_pem = bio_bytes(certificate_bio.get());
    Bio key_bio(BIO_new(BIO_s_mem()));
    require(
        PEM_write_bio_PrivateKey(key_bio.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr)
            == 1,
        "PEM_write_bio_PrivateKey");
    material.private_key_pem = bio_bytes(key_bio.get());
    material.certificate = QSslCertificate(material.certificate_pem, QSsl::Pem);
    material.private_key = QSslKey(material.private_key_pem, QSsl::Ec, QSsl::Pem);
    require(!material.certificate.isNull() && !material.private_key.isNull(), "Qt PEM import");
    return material;
}

} // namespace corvantic::companion::testing
