/*
 * Makes short-lived P-256 keys and certificates with OpenSSL and returns them as PEM text and as
 * Qt objects, for tests that need a TLS server or a client that verifies one. The private builders
 * fill an X509 in a fixed order: serial, validity, names, public key, then any extensions, and the
 * signature last because it covers all the rest. Finished certificates are written as PEM and read
 * back by Qt, and a look-alike starts from that PEM again. A failed check throws
 * std::runtime_error naming the step, so a test never goes on with half-made material.
 */
#include "tls_test_material.h"

#include <QCryptographicHash>

#include <memory>
#include <openssl/bio.h>
#include <openssl/buffer.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>
#include <stdexcept>

namespace corvantic::companion::testing {

namespace {

// Turns an OpenSSL free function into a deleter type. The function is part of the type, so the
// unique_ptr aliases below need no deleter argument and each handle is released on every path,
// also when require throws.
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

// The BIO keeps ownership of the memory it points to. QByteArray copies it, so the result outlives
// the BIO.
QByteArray bio_bytes(BIO* bio)
{
    BUF_MEM* memory = nullptr;
    BIO_get_mem_ptr(bio, &memory);
    return QByteArray(memory->data, static_cast<qsizetype>(memory->length));
}

void set_random_serial(X509* certificate)
{
    unsigned char serial[8];
    require(RAND_bytes(serial, sizeof serial) == 1, "RAND_bytes");
    // Clears the top bit, so ff becomes 7f. The serial then fits in eight DER bytes without a
    // leading zero byte to keep it positive.
    serial[0] &= 0x7f;
    BIGNUM* const number = BN_bin2bn(serial, sizeof serial, nullptr);
    // Writes straight into the serial number the certificate owns, so nothing has to be set back
    // and the temporary number can be freed.
    BN_to_ASN1_INTEGER(number, X509_get_serialNumber(certificate));
    BN_free(number);
}

Certificate self_signed_certificate(EVP_PKEY* key)
{
    Certificate certificate(X509_new());
    require(certificate != nullptr, "X509_new");
    set_random_serial(certificate.get());
    // The version field counts from zero, so 2 means X.509 version 3.
    X509_set_version(certificate.get(), 2);
    // Valid from an hour ago, so a clock that is slightly behind still accepts it, until a day
    // from now.
    X509_gmtime_adj(X509_getm_notBefore(certificate.get()), -3600);
    X509_gmtime_adj(X509_getm_notAfter(certificate.get()), 86'400);
    X509_NAME* const name = X509_get_subject_name(certificate.get());
    // The subject name belongs to the certificate and is edited in place. The first -1 takes the
    // length from the terminating zero, the second appends the entry, and the 0 puts it in a set
    // of its own.
    X509_NAME_add_entry_by_txt(
        name, "CN", MBSTRING_ASC, reinterpret_cast<unsigned char const*>("127.0.0.1"), -1, -1, 0);
    X509_set_issuer_name(certificate.get(), name);
    require(X509_set_pubkey(certificate.get(), key) == 1, "X509_set_pubkey");
    // X509_sign returns the length of the signature, not 1, hence the comparison with zero. Any
    // change to the certificate after this would make the signature invalid.
    require(X509_sign(certificate.get(), key, EVP_sha256()) > 0, "X509_sign");
    return certificate;
}

Key new_key()
{
    // EVP_PKEY_Q_keygen takes the curve name as a variadic argument and reads it as char*, so a
    // writable array is passed instead of a literal.
    char curve[] = "P-256";
    Key key(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", curve));
    require(key != nullptr, "EVP_PKEY_Q_keygen");
    return key;
}

// Builds one extension from OpenSSL's text syntax. Some values are worked out from the context:
// "hash" reads the subject's public key and "keyid" the issuer's key identifier, so both must be
// in place before the call.
void add_extension(X509* certificate, X509* issuer, int nid, char const* value)
{
    X509V3_CTX context;
    X509V3_set_ctx_nodb(&context);
    X509V3_set_ctx(&context, issuer, certificate, nullptr, nullptr, 0);
    X509_EXTENSION* const extension = X509V3_EXT_conf_nid(nullptr, &context, nid, value);
    require(extension != nullptr, "X509V3_EXT_conf_nid");
    // Adds a copy at the end of the list, so the extension made here is still ours to free.
    X509_add_ext(certificate, extension, -1);
    X509_EXTENSION_free(extension);
}

// A certificate for `subject_key`, named `common_name`, issued by `issuer` (itself when null):
// an authority without `names`, otherwise a server certificate for those names.
Certificate issued_certificate(EVP_PKEY* subject_key, char const* common_name, X509* issuer,
    EVP_PKEY* issuer_key, char const* names)
{
    Certificate certificate(X509_new());
    require(certificate != nullptr, "X509_new");
    set_random_serial(certificate.get());
    X509_set_version(certificate.get(), 2);
    X509_gmtime_adj(X509_getm_notBefore(certificate.get()), -3600);
    X509_gmtime_adj(X509_getm_notAfter(certificate.get()), 86'400);
    X509_NAME* const name = X509_get_subject_name(certificate.get());
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
        reinterpret_cast<unsigned char const*>(common_name), -1, -1, 0);
    // Without an issuer the certificate stands in for it, so its own subject becomes the issuer
    // name. The caller must then pass the subject's key as issuer_key too, or the signature won't
    // match.
    X509* const signer = issuer ? issuer : certificate.get();
    X509_set_issuer_name(certificate.get(), X509_get_subject_name(signer));
    require(X509_set_pubkey(certificate.get(), subject_key) == 1, "X509_set_pubkey");
    // The absence of names is what selects an authority. Its extensions let it sign certificates,
    // while a server certificate is barred from that and limited to server authentication.
    if (!names) {
        add_extension(certificate.get(), signer, NID_basic_constraints, "critical,CA:TRUE");
        add_extension(certificate.get(), signer, NID_key_usage, "critical,keyCertSign,cRLSign");
    } else {
        add_extension(certificate.get(), signer, NID_basic_constraints, "critical,CA:FALSE");
        add_extension(certificate.get(), signer, NID_subject_alt_name, names);
        add_extension(certificate.get(), signer, NID_ext_key_usage, "serverAuth");
    }
    add_extension(certificate.get(), signer, NID_subject_key_identifier, "hash");
    require(X509_sign(certificate.get(), issuer_key, EVP_sha256()) > 0, "X509_sign");
    return certificate;
}

QByteArray certificate_pem(X509* certificate)
{
    Bio bio(BIO_new(BIO_s_mem()));
    require(PEM_write_bio_X509(bio.get(), certificate) == 1, "PEM_write_bio_X509");
    return bio_bytes(bio.get());
}

QByteArray private_key_pem(EVP_PKEY* key)
{
    Bio bio(BIO_new(BIO_s_mem()));
    // No cipher and no passphrase are given, so the key is written unencrypted and both Qt and
    // key_of can read it without asking for one.
    require(PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr) == 1,
        "PEM_write_bio_PrivateKey");
    return bio_bytes(bio.get());
}

// Selects the extensions in chain_certificate, and for the root also that the certificate is its
// own issuer.
enum class Chain_role { root, intermediate, leaf };

// A member of a root -> intermediate -> leaf chain, issued by `issuer` (itself for the root).
Certificate chain_certificate(EVP_PKEY* subject_key, char const* common_name, Chain_role role,
    X509* issuer, EVP_PKEY* issuer_key, char const* names)
{
    Certificate certificate(X509_new());
    require(certificate != nullptr, "X509_new");
    set_random_serial(certificate.get());
    X509_set_version(certificate.get(), 2);
    X509_gmtime_adj(X509_getm_notBefore(certificate.get()), -3600);
    X509_gmtime_adj(X509_getm_notAfter(certificate.get()), 86'400);
    X509_NAME* const name = X509_get_subject_name(certificate.get());
    X509_NAME_add_entry_by_txt(
        name, "CN", MBSTRING_ASC, reinterpret_cast<unsigned char const*>(common_name), -1, -1, 0);
    // For the root the issuer argument is ignored, and make_tls_test_intermediate_chain passes
    // null there. The other roles need a real issuer.
    X509* const signer = role == Chain_role::root ? certificate.get() : issuer;
    X509_set_issuer_name(certificate.get(), X509_get_subject_name(signer));
    require(X509_set_pubkey(certificate.get(), subject_key) == 1, "X509_set_pubkey");
    // Each member gets a key identifier, because the certificate below it copies that value into
    // its authority key identifier through "keyid".
    add_extension(certificate.get(), signer, NID_subject_key_identifier, "hash");
    switch (role) {
    case Chain_role::root:
        add_extension(certificate.get(), signer, NID_basic_constraints, "critical,CA:TRUE");
        add_extension(certificate.get(), signer, NID_key_usage, "critical,keyCertSign,cRLSign");
        break;
    case Chain_role::intermediate:
        // A path length of 0 lets the intermediate sign leaves but no further authority below it.
        add_extension(
            certificate.get(), signer, NID_basic_constraints, "critical,CA:TRUE,pathlen:0");
        add_extension(certificate.get(), signer, NID_key_usage, "critical,keyCertSign,cRLSign");
        add_extension(certificate.get(), signer, NID_authority_key_identifier, "keyid");
        break;
    case Chain_role::leaf:
        add_extension(certificate.get(), signer, NID_basic_constraints, "critical,CA:FALSE");
        add_extension(certificate.get(), signer, NID_key_usage, "critical,digitalSignature");
        add_extension(certificate.get(), signer, NID_ext_key_usage, "serverAuth");
        add_extension(certificate.get(), signer, NID_subject_alt_name, names);
        add_extension(certificate.get(), signer, NID_authority_key_identifier, "keyid");
        break;
    }
    require(X509_sign(certificate.get(), issuer_key, EVP_sha256()) > 0, "X509_sign");
    return certificate;
}

// Qt reads the same PEM that is handed out, so the two forms can't differ. The key type given to
// QSslKey has to match the keys made by new_key. Qt reports a failed import as a null object and
// not as an error, hence the check.
Tls_test_material material_of(X509* certificate, EVP_PKEY* key)
{
    Tls_test_material material;
    material.certificate_pem = certificate_pem(certificate);
    material.private_key_pem = private_key_pem(key);
    material.certificate = QSslCertificate(material.certificate_pem, QSsl::Pem);
    material.private_key = QSslKey(material.private_key_pem, QSsl::Ec, QSsl::Pem);
    require(!material.certificate.isNull() && !material.private_key.isNull(), "Qt PEM import");
    return material;
}

Certificate certificate_of(Tls_test_material const& material)
{
    // The BIO reads the array's memory without copying it, which is enough because it is gone
    // before the material can be.
    Bio bio(BIO_new_mem_buf(
        material.certificate_pem.constData(), static_cast<int>(material.certificate_pem.size())));
    Certificate certificate(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
    require(certificate != nullptr, "PEM_read_bio_X509");
    return certificate;
}

Key key_of(Tls_test_material const& material)
{
    Bio bio(BIO_new_mem_buf(
        material.private_key_pem.constData(), static_cast<int>(material.private_key_pem.size())));
    Key key(PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr));
    require(key != nullptr, "PEM_read_bio_PrivateKey");
    return key;
}

// Whether `leaf` verifies as a TLS server certificate up to `root` through `intermediate`.
bool verifies_as_server(X509* leaf, X509* intermediate, X509* root)
{
    // Only the root goes into the store as a trust anchor. The intermediate is passed separately,
    // as a certificate that may help build the path but is not believed by itself.
    std::unique_ptr<X509_STORE, Openssl_free<X509_STORE_free>> store(X509_STORE_new());
    std::unique_ptr<X509_STORE_CTX, Openssl_free<X509_STORE_CTX_free>> context(
        X509_STORE_CTX_new());
    // Frees the stack but not the certificates in it. Pushing adds no reference, so the
    // intermediate still belongs to the caller and must not be released here.
    struct Stack_free {
        void operator()(STACK_OF(X509) * stack) const { sk_X509_free(stack); }
    };
    std::unique_ptr<STACK_OF(X509), Stack_free> untrusted(sk_X509_new_null());
    if (!store || !context || !untrusted || X509_STORE_add_cert(store.get(), root) != 1
        || sk_X509_push(untrusted.get(), intermediate) <= 0
        || X509_STORE_CTX_init(context.get(), store.get(), leaf, untrusted.get()) != 1)
        return false;
    // Makes the verification also check that the leaf may act as a TLS server. Host names are not
    // compared here.
    X509_STORE_CTX_set_purpose(context.get(), X509_PURPOSE_SSL_SERVER);
    return X509_verify_cert(context.get()) == 1;
}

} // namespace

// Works from the root down, because each certificate needs its issuer's certificate and key. The
// finished chain is verified once before it is returned, so a mistake in the extensions fails here
// and not later inside a TLS test.
Tls_test_intermediate_chain make_tls_test_intermediate_chain(char const* names)
{
    Key const root_key = new_key();
    Certificate const root = chain_certificate(
        root_key.get(), "Corvantic test root", Chain_role::root, nullptr, root_key.get(), nullptr);
    Key const intermediate_key = new_key();
    Certificate const intermediate =
        chain_certificate(intermediate_key.get(), "Corvantic test intermediate",
            Chain_role::intermediate, root.get(), root_key.get(), nullptr);
    Key const leaf_key = new_key();
    Certificate const leaf = chain_certificate(leaf_key.get(), "Corvantic test desktop",
        Chain_role::leaf, intermediate.get(), intermediate_key.get(), names);
    require(verifies_as_server(leaf.get(), intermediate.get(), root.get()), "X509_verify_cert");

    Tls_test_intermediate_chain chain;
    chain.root = material_of(root.get(), root_key.get());
    chain.intermediate = material_of(intermediate.get(), intermediate_key.get());
    chain.leaf = material_of(leaf.get(), leaf_key.get());
    return chain;
}

QList<QSslCertificate> Tls_test_intermediate_chain::served_chain() const
{
    return { leaf.certificate, intermediate.certificate, root.certificate };
}

Tls_test_material make_tls_test_look_alike(
    Tls_test_material const& original, Tls_test_look_alike kind, Tls_test_material const* issuer)
{
    // The material keeps PEM and Qt objects but no OpenSSL handles, so the original is parsed
    // again. The changes are made to a duplicate, which starts with the original's names, validity
    // and extensions.
    Certificate const source = certificate_of(original);
    Certificate const certificate(X509_dup(source.get()));
    require(certificate != nullptr, "X509_dup");
    Key const key = kind == Tls_test_look_alike::fresh_key ? new_key() : key_of(original);
    // A new serial is given for fresh_key and same_key. For same_key_and_serial the body stays as
    // it was.
    if (kind != Tls_test_look_alike::same_key_and_serial)
        set_random_serial(certificate.get());
    require(X509_set_pubkey(certificate.get(), key.get()) == 1, "X509_set_pubkey");
    // Stays empty without an issuer, in which case the certificate's own key signs. The issuer
    // name is left unchanged, so a given issuer should be the one that name refers to.
    Key const signer = issuer ? key_of(*issuer) : Key();
    require(X509_sign(certificate.get(), issuer ? signer.get() : key.get(), EVP_sha256()) > 0,
        "X509_sign");
    Tls_test_material material = material_of(certificate.get(), key.get());
    // An ECDSA signature is randomised, so even an unchanged body gives other DER bytes.
    require(material.certificate_sha256() != original.certificate_sha256(), "look-alike digest");
    return material;
}

// Issues the authority first, with itself as issuer, and then the server certificate under it.
// Only the authority's certificate is returned; its key is destroyed on return, so no further
// certificate can be issued under it.
Tls_test_chain make_tls_test_chain(char const* names)
{
    Key const authority_key = new_key();
    Certificate const authority = issued_certificate(
        authority_key.get(), "Corvantic test authority", nullptr, authority_key.get(), nullptr);
    Key const server_key = new_key();
    Certificate const server = issued_certificate(
        server_key.get(), "relay stand-in", authority.get(), authority_key.get(), names);

    Tls_test_chain chain;
    chain.authority = QSslCertificate(certificate_pem(authority.get()), QSsl::Pem);
    chain.server.certificate_pem = certificate_pem(server.get());
    chain.server.private_key_pem = private_key_pem(server_key.get());
    chain.server.certificate = QSslCertificate(chain.server.certificate_pem, QSsl::Pem);
    chain.server.private_key = QSslKey(chain.server.private_key_pem, QSsl::Ec, QSsl::Pem);
    require(!chain.authority.isNull() && !chain.server.certificate.isNull()
            && !chain.server.private_key.isNull(),
        "Qt PEM import");
    return chain;
}

// The digest is taken over the DER form, so the layout of the PEM text has no effect on it.
QByteArray Tls_test_material::certificate_sha256() const
{
    return certificate.digest(QCryptographicHash::Sha256);
}

// Each call makes a new key and serial, so two results never share a pin in practice. The
// certificate is its own issuer, so a client has to know it beforehand, for instance by its
// digest.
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
