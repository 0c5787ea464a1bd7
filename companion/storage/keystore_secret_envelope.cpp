/*
 * Seals secrets into self-describing envelopes and opens them again, with the cryptography left to
 * the platform keystore. Sealing checks the sizes, maps the purpose to an alias, creates the key
 * if there is none, and puts the header and IV before the keystore's ciphertext and tag. Opening
 * checks the whole layout before it asks the keystore anything, then requires an existing key,
 * since a new one could not open old data. Failures come back as an empty optional or false.
 */
#include "companion/storage/keystore_secret_envelope.h"

#include "companion/storage/detail/error_slot.h"
#include "companion/storage/platform_keystore.h"

#include <QtEndian>

#include <array>
#include <limits>

namespace corvantic::companion::detail {

namespace {

using corvantic::detail::report_error;

constexpr char envelope_magic[] = "CVAES1"; // written with its terminating zero byte
constexpr qsizetype magic_bytes = sizeof(envelope_magic);
constexpr char envelope_version = 1;
// The 7 magic bytes and three single bytes end at 10, the 4 length bytes at 14 and the 12 IV bytes
// at 26, where the ciphertext starts.
constexpr qsizetype length_offset = 10;
constexpr qsizetype iv_offset = 14;
constexpr qsizetype payload_offset = iv_offset + platform_keystore_iv_bytes;
// The length field has four bytes, so no longer plaintext can be described.
constexpr std::int64_t maximum_secret_bytes = std::numeric_limits<std::uint32_t>::max();

static_assert(magic_bytes == 7);
static_assert(
    payload_offset + platform_keystore_tag_bytes == android_companion_envelope_overhead_bytes);

// Indexed by the value of Android_companion_key, so the order must follow the enumerators. A
// changed or moved alias would leave envelopes already sealed without their key.
constexpr std::array<QByteArrayView, 3> key_aliases {
    "corvantic.companion.paired_client_credential",
    "corvantic.companion.relay_paired_device",
    "corvantic.companion.relay_installation_identity",
};

std::optional<QByteArrayView> key_alias(Android_companion_key key, QString* error)
{
    auto const index = static_cast<std::int32_t>(key);
    // An enum with a fixed underlying type can hold any 32-bit value, so the index is checked
    // before the array is read.
    if (index < 0 || static_cast<std::size_t>(index) >= key_aliases.size()) {
        report_error(error, QStringLiteral("Android companion key purpose is invalid"));
        return std::nullopt;
    }
    return key_aliases[static_cast<std::size_t>(index)];
}

enum class Key_creation : bool { forbidden, allowed };

// Finds the purpose's key, creating it only where sealing allows.
bool obtain_key(QByteArrayView alias, Key_creation creation, QString* error)
{
    // A keystore that cannot be asked counts as a failure, not as an absent key; otherwise sealing
    // would go on to generate one without knowing what is there.
    std::optional<bool> const present = platform_keystore_contains_key(alias, error);
    if (!present)
        return false;
    if (*present)
        return true;
    if (creation == Key_creation::forbidden) {
        report_error(error, QStringLiteral("Android Keystore key is unavailable"));
        return false;
    }
    return platform_keystore_generate_key(alias, error);
}

QByteArray envelope_header(std::uint32_t plaintext_bytes)
{
    QByteArray header(envelope_magic, magic_bytes);
    header.append(envelope_version);
    header.append(static_cast<char>(platform_keystore_iv_bytes));
    header.append(static_cast<char>(platform_keystore_tag_bytes));
    // The length is stored big-endian on every host: a plaintext of 5 bytes gives 00 00 00 05.
    std::array<char, 4> length {};
    qToBigEndian(plaintext_bytes, length.data());
    header.append(length.data(), length.size());
    return header;
}

// The plaintext length of a well-formed envelope within `maximum_plaintext_bytes`.
std::optional<std::int64_t> envelope_plaintext_bytes(
    QByteArrayView envelope, std::int64_t maximum_plaintext_bytes)
{
    // Checked first, because the reads at fixed offsets below need at least 42 bytes.
    if (envelope.size() < android_companion_envelope_overhead_bytes || maximum_plaintext_bytes < 0)
        return std::nullopt;
    if (envelope.first(magic_bytes) != QByteArrayView(envelope_magic, magic_bytes))
        return std::nullopt;
    if (envelope[7] != envelope_version || envelope[8] != platform_keystore_iv_bytes
        || envelope[9] != platform_keystore_tag_bytes)
        return std::nullopt;
    // Widened to 64 bits so that adding the overhead cannot wrap. The size must match exactly: a
    // length field of 5 needs 47 bytes, and 46 or 48 are refused, so neither a cut envelope nor
    // trailing bytes pass.
    std::int64_t const length = qFromBigEndian<std::uint32_t>(envelope.data() + length_offset);
    if (length < 1 || length > maximum_plaintext_bytes
        || envelope.size() != length + android_companion_envelope_overhead_bytes)
        return std::nullopt;
    return length;
}

} // namespace

std::optional<QByteArray> encrypt_android_companion_secret(Android_companion_key key,
    QByteArrayView plaintext, QByteArrayView context, std::int64_t maximum_envelope_bytes,
    QString* error)
{
    std::int64_t const length = plaintext.size();
    // An empty context is refused here and on opening, so each envelope is tied to some caller
    // context.
    if (length < 1 || length > maximum_secret_bytes || context.isEmpty()
        || maximum_envelope_bytes < length + android_companion_envelope_overhead_bytes) {
        report_error(error, QStringLiteral("Android protected secret request is invalid"));
        return std::nullopt;
    }
    std::optional<QByteArrayView> const alias = key_alias(key, error);
    if (!alias || !obtain_key(*alias, Key_creation::allowed, error))
        return std::nullopt;
    std::optional<Platform_sealed_secret> const sealed =
        platform_keystore_seal(*alias, plaintext, context, error);
    if (!sealed)
        return std::nullopt;
    // The header states fixed IV and tag lengths, so output of any other size would make an
    // envelope that the layout check refuses later.
    if (sealed->ciphertext_and_tag.size() != length + platform_keystore_tag_bytes
        || sealed->iv.size() != platform_keystore_iv_bytes) {
        report_error(error, QStringLiteral("Android Keystore output is invalid"));
        return std::nullopt;
    }
    QByteArray envelope = envelope_header(static_cast<std::uint32_t>(length));
    envelope.reserve(length + android_companion_envelope_overhead_bytes);
    envelope.append(sealed->iv);
    envelope.append(sealed->ciphertext_and_tag);
    return envelope;
}

std::optional<QByteArray> decrypt_android_companion_secret(Android_companion_key key,
    QByteArrayView envelope, QByteArrayView context, std::int64_t maximum_plaintext_bytes,
    QString* error, corvantic::Protected_profile_read_failure* failure)
{
    if (context.isEmpty() || !envelope_plaintext_bytes(envelope, maximum_plaintext_bytes)) {
        report_error(error, QStringLiteral("Android protected secret envelope is invalid"));
        return std::nullopt;
    }
    std::optional<QByteArrayView> const alias = key_alias(key, error);
    if (!alias || !obtain_key(*alias, Key_creation::forbidden, error))
        return std::nullopt;
    Platform_keystore_failure keystore_failure = Platform_keystore_failure::other;
    std::optional<QByteArray> plaintext = platform_keystore_open(*alias,
        envelope.sliced(iv_offset, platform_keystore_iv_bytes), envelope.sliced(payload_offset),
        context, maximum_plaintext_bytes, error, &keystore_failure);
    // `failure` is written only for a locked keystore; after other failures it keeps the value the
    // caller gave it.
    if (!plaintext && keystore_failure == Platform_keystore_failure::locked && failure)
        *failure = corvantic::Protected_profile_read_failure::unavailable;
    return plaintext;
}

bool remove_android_companion_key(Android_companion_key key, QString* error)
{
    std::optional<QByteArrayView> const alias = key_alias(key, error);
    if (!alias)
        return false;
    std::optional<bool> const present = platform_keystore_contains_key(*alias, error);
    if (!present)
        return false;
    // A key that is already gone counts as removed, so the call can be repeated.
    if (!*present)
        return true;
    if (!platform_keystore_delete_key(*alias, error))
        return false;
    // The keystore is asked again because success means the key is absent, not merely that the
    // delete call returned true. No answer counts as failure.
    std::optional<bool> const still_present = platform_keystore_contains_key(*alias, error);
    return still_present.has_value() && !*still_present;
}

} // namespace corvantic::companion::detail
