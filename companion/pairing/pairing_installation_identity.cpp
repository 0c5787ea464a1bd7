/*
 * Loads an Ed25519 key pair whose seed sits in a protected file, or creates the seed on first use.
 * Only the seed is stored; both keys are derived from it on each load, so they cannot drift from
 * the file. The lock is taken before the file's existence is tested and stays held until the
 * function returns, so two first callers cannot each store a different seed.
 */
#include "companion/pairing/pairing_installation_identity.h"

#include "companion/base/secure_bytes.h"
#include "companion/storage/companion_protected_file.h"
#include "companion/storage/profile_lock_file.h"

#include <QFileInfo>
#include <QtEndian>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <sodium.h>

namespace corvantic::companion {

namespace {

using namespace Qt::StringLiterals;

constexpr auto identity_file = Companion_protected_file::relay_installation_identity;
// Binds the sealed seed to this use; it must never change once identities exist.
constexpr char domain_label[] = "corvantic/pairing/installation-identity/seed/v00001";
// The terminating zero is not part of the label. A change of length stops the build here, but a
// change that keeps the length does not.
static_assert(sizeof domain_label - 1 == 51);

constexpr std::size_t seed_bytes = crypto_sign_SEEDBYTES;
// Eight version bytes, a two-byte big-endian seed length and the 32 seed bytes: 8 + 2 + 32 = 42.
constexpr qsizetype record_bytes = 42;
constexpr char record_version[8] = { 0, 0, 0, 0, 0, 0, 0, 1 };
constexpr std::chrono::milliseconds lock_wait { 5000 };

void set_error(QString* error, QString const& text)
{
    if (error)
        *error = text;
}

QString unavailable()
{
    return u"Pairing installation identity storage is unavailable"_s;
}

// Takes the seed out of a stored record; the message of what is wrong otherwise.
std::optional<QString> take_seed(QByteArray const& record, Secure_array<seed_bytes>& seed)
{
    // The version is judged before the length, so a record of another version is reported as an
    // unavailable format whatever its size.
    if (record.size() < 8 || std::memcmp(record.constData(), record_version, 8) != 0)
        return u"Pairing installation identity format is unavailable"_s;
    // The exact length also keeps the copy below inside the record: it reads bytes 10 to 41.
    if (record.size() != record_bytes
        || qFromBigEndian<std::uint16_t>(record.constData() + 8) != seed_bytes)
        return u"Pairing installation identity is invalid"_s;
    std::memcpy(seed.data(), record.constData() + 10, seed_bytes);
    return std::nullopt;
}

} // namespace

namespace detail {

bool pairing_sodium_ready()
{
    // sodium_init returns 0 on first use, 1 when already set up and -1 on failure. The static runs
    // it once even with several threads, and a failure is remembered for the life of the process.
    static bool const ready = sodium_init() >= 0;
    return ready;
}

QByteArrayView pairing_identity_domain_label() noexcept
{
    return QByteArrayView(domain_label, sizeof domain_label - 1);
}

} // namespace detail

std::optional<Pairing_installation_identity> load_or_create_pairing_installation_identity(
    QString const& storage_root, QString* error)
{
    // libsodium must be ready before the random and key calls below, and the directory has to
    // exist before a lock file can be placed in it.
    if (!detail::pairing_sodium_ready()
        || !ensure_companion_protected_file_directory(identity_file, storage_root)) {
        set_error(error, unavailable());
        return std::nullopt;
    }
    QString const path = companion_protected_file_path(identity_file, storage_root);
    if (path.isEmpty()) {
        set_error(error, unavailable());
        return std::nullopt;
    }
    Profile_lock_file lock(path + u".lock"_s);
    if (!lock.lock_within(lock_wait)) {
        set_error(error, u"Pairing installation identity storage is locked"_s);
        return std::nullopt;
    }

    QByteArrayView const context = detail::pairing_identity_domain_label();
    Secure_array<seed_bytes> seed;
    // A file that exists but cannot be read or parsed ends in an error, never in a new seed, which
    // would overwrite the stored identity.
    if (QFileInfo::exists(path)) {
        std::optional<QByteArray> stored =
            read_companion_protected_secret(identity_file, context, storage_root, error);
        if (!stored)
            return std::nullopt;
        std::optional<QString> const fault = take_seed(*stored, seed);
        // The seed has been copied out by now, so the record is wiped on the faulty path as well
        // as the good one.
        secure_wipe(*stored);
        if (fault) {
            set_error(error, *fault);
            return std::nullopt;
        }
    } else {
        randombytes_buf(seed.data(), seed_bytes);
        QByteArray record(record_bytes, '\0');
        std::memcpy(record.data(), record_version, 8);
        qToBigEndian(static_cast<std::uint16_t>(seed_bytes), record.data() + 8);
        std::memcpy(record.data() + 10, seed.data(), seed_bytes);
        // The seed is stored before any key is returned. An identity handed out after a failed
        // write would be gone at the next load.
        bool const written = write_companion_protected_secret_atomically(
            identity_file, record, context, storage_root, error);
        secure_wipe(record);
        if (!written)
            return std::nullopt;
    }

    unsigned char public_key[crypto_sign_PUBLICKEYBYTES];
    Secure_array<crypto_sign_SECRETKEYBYTES> secret_key;
    // Deterministic: the same seed gives the same pair, so a later load yields the identity that
    // was first created.
    crypto_sign_seed_keypair(public_key, secret_key.data(), seed.data());
    Pairing_installation_identity identity;
    identity.public_key = QByteArray(reinterpret_cast<char const*>(public_key), sizeof public_key);
    identity.secret_key = Pairing_secret_buffer(QByteArrayView(
        reinterpret_cast<char const*>(secret_key.data()), crypto_sign_SECRETKEYBYTES));
    // Success clears any text the caller's string held from an earlier attempt.
    if (error)
        error->clear();
    return identity;
}

} // namespace corvantic::companion
