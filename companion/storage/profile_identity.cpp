/*
 * Derives stable opaque tokens from account, worktree and session identifiers with HMAC-SHA256
 * under a 32-byte profile key. The key comes from its protected record, or is generated and
 * written there when the record does not exist. A token method checks the key and its texts,
 * builds a message that begins with its own label, and has it hashed, wiped and encoded. The same
 * key and texts therefore give the same token, while the labels keep the kinds of token apart.
 */
#include "companion/storage/profile_identity.h"

#include "companion/base/secure_bytes.h"
#include "companion/storage/detail/error_slot.h"
#include "companion/storage/installation_opaque_token.h"
#include "companion/storage/profile_record.h"

#include <QFileInfo>
#include <QMessageAuthenticationCode>
#include <QRandomGenerator>
#include <QtEndian>

#include <array>
#include <initializer_list>
#include <utility>

namespace corvantic {

namespace {

using detail::report_error;

constexpr qsizetype profile_key_bytes = 32;
// Counted in UTF-8 bytes and not in UTF-16 units: 30,000 characters of three bytes each make
// 90,000 and are refused.
constexpr qsizetype maximum_token_text_bytes = 65'536;

// Domain labels, each used with its terminating zero byte.
constexpr char account_key_binding_label[] = "corvantic.companion.account-key.v1";
constexpr char account_token_label[] = "corvantic.companion.account-token";
constexpr char worktree_token_label[] = "corvantic.companion.worktree-token.frame.v1";
constexpr char session_token_label[] = "corvantic.companion.session-token.frame.v1";
// The sizes include the zero byte, here 34 + 1. Labels are part of the key record's context or of
// the hashed messages, so editing one would cut off the stored key or change the tokens made with
// it.
static_assert(sizeof(account_key_binding_label) == 35);
static_assert(sizeof(account_token_label) == 34);
static_assert(sizeof(worktree_token_label) == 44);
static_assert(sizeof(session_token_label) == 43);

template <std::size_t N> QByteArray label_bytes(char const (&label)[N])
{
    // N counts the terminating zero, which a QByteArray made from the pointer alone would leave
    // out.
    return QByteArray(label, static_cast<qsizetype>(N));
}

bool is_plain_text(QStringView text) noexcept
{
    // Unpaired surrogates are refused because UTF-8 conversion replaces them, and different texts
    // could then give the same bytes.
    return !text.isEmpty() && !text.contains(QChar(u'\0')) && text.isValidUtf16();
}

bool is_token_text(QStringView text)
{
    return is_plain_text(text) && text.toUtf8().size() <= maximum_token_text_bytes;
}

// The token of an HMAC-SHA256 digest under `key`; the message and the digest are wiped after use.
QString token_of(QByteArray const& key, QByteArray& message)
{
    Secure_bytes digest(QMessageAuthenticationCode::hash(message, key, QCryptographicHash::Sha256));
    secure_wipe(message);
    // The encoder takes the first 20 of the 32 digest bytes.
    return encode_installation_opaque_token(digest.bytes());
}

// The label followed by each text as a 32-bit big-endian length and its UTF-8 bytes.
QByteArray framed_message(QByteArray message, std::initializer_list<QStringView> texts)
{
    // The lengths keep the borders between texts: "ab", "c" and "a", "bc" would both join to
    // "abc", but here they start with lengths 2 and 1 and so differ. Callers have limited each
    // text to 65,536 bytes, so its size fits the 32-bit field.
    for (QStringView const text : texts) {
        Secure_bytes utf8(text.toUtf8());
        std::array<char, 4> length {};
        qToBigEndian(static_cast<std::uint32_t>(utf8.bytes().size()), length.data());
        message.append(length.data(), length.size());
        message.append(utf8.bytes());
    }
    return message;
}

std::optional<QString> framed_token(QByteArray const& key, QByteArray label,
    std::initializer_list<QStringView> texts, QString const& failure, QString* error)
{
    if (error)
        error->clear();
    // The key size is tested along with the texts, so an identity whose key was moved away fails
    // here and hashes nothing.
    bool valid = key.size() == profile_key_bytes;
    for (QStringView const text : texts)
        valid = valid && is_token_text(text);
    if (!valid) {
        report_error(error, failure);
        return std::nullopt;
    }
    QByteArray message = framed_message(std::move(label), texts);
    return token_of(key, message);
}

QByteArray random_profile_key()
{
    // 32 / 4 = 8 words, filled from the system's generator. They are copied into the array, so the
    // copy on the stack is wiped afterwards.
    std::array<quint32, profile_key_bytes / sizeof(quint32)> words {};
    QRandomGenerator::system()->fillRange(words.data(), qsizetype(words.size()));
    QByteArray key(reinterpret_cast<char const*>(words.data()), profile_key_bytes);
    secure_wipe(words.data(), sizeof(words));
    return key;
}

} // namespace

Profile_identity::Profile_identity(QByteArray key) noexcept
    : m_key(std::move(key))
{
}

// The source is left with an empty key, so its is_valid() turns false and its token methods fail.
Profile_identity::Profile_identity(Profile_identity&& other) noexcept
    : m_key(std::exchange(other.m_key, QByteArray()))
{
}

Profile_identity& Profile_identity::operator=(Profile_identity&& other) noexcept
{
    // Without this test a self-assignment would wipe the only copy of the key. Otherwise the old
    // key is wiped before the new one takes its place.
    if (this != &other) {
        secure_wipe(m_key);
        m_key = std::exchange(other.m_key, QByteArray());
    }
    return *this;
}

Profile_identity::~Profile_identity()
{
    secure_wipe(m_key);
}

std::optional<Profile_identity> Profile_identity::load_or_create(
    QString const& installation_id, QString const& root, QString* error)
{
    if (error)
        error->clear();
    if (!is_plain_text(installation_id)) {
        report_error(error, QStringLiteral("The Corvantic installation identity is invalid."));
        return std::nullopt;
    }
    QString const unavailable =
        QStringLiteral("The protected Corvantic installation identity is unavailable.");
    // Reading and writing the record use this same context, which ties the key to one installation
    // identifier. The label's zero byte separates the two parts.
    QByteArray const context = label_bytes(account_key_binding_label) + installation_id.toUtf8();
    constexpr Profile_record record = Profile_record::account_identity_key;

    // A record that exists but cannot be read, or holds a key of the wrong size, is an error and
    // is never replaced: a fresh key would change every token derived so far.
    if (QFileInfo::exists(profile_record_path(record, root))) {
        std::optional<QByteArray> secret = read_profile_protected_secret(record, context, root);
        if (!secret || secret->size() != profile_key_bytes) {
            if (secret)
                secure_wipe(*secret);
            report_error(error, unavailable);
            return std::nullopt;
        }
        return Profile_identity(std::exchange(*secret, QByteArray()));
    }

    QByteArray key = random_profile_key();
    // Stored before any identity is returned, so no token can be made under a key that the next
    // start would not have.
    if (!write_profile_protected_secret_atomically(record, key, context, root)) {
        secure_wipe(key);
        report_error(error, unavailable);
        return std::nullopt;
    }
    return Profile_identity(std::move(key));
}

std::optional<Profile_identity> Profile_identity::from_key_for_tests(
    QByteArrayView key, QString* error)
{
    if (key.size() != profile_key_bytes) {
        report_error(error, QStringLiteral("The test installation identity key is invalid."));
        return std::nullopt;
    }
    if (error)
        error->clear();
    // Makes its own copy; the caller's bytes stay with the caller.
    return Profile_identity(key.toByteArray());
}

bool Profile_identity::is_valid() const noexcept
{
    return m_key.size() == profile_key_bytes;
}

// Gives the full 32-byte digest without a label of its own, or an empty array when there is no
// valid key.
QByteArray Profile_identity::keyed_digest(QByteArrayView data) const
{
    if (!is_valid())
        return {};
    return QMessageAuthenticationCode::hash(data, m_key, QCryptographicHash::Sha256);
}

std::optional<QString> Profile_identity::provenance_account_token(
    QStringView first_text, QStringView account_identifier, QString* error) const
{
    if (error)
        error->clear();
    // `first_text` must be valid but does not enter the message, so the token depends on the key
    // and `account_identifier` alone.
    if (!is_valid() || !is_token_text(first_text) || !is_token_text(account_identifier)) {
        report_error(error, QStringLiteral("The provenance account identity cannot be mapped."));
        return std::nullopt;
    }
    QByteArray message = label_bytes(account_token_label);
    // No length is needed: this single text starts after the label's zero byte and runs to the end
    // of the message.
    Secure_bytes identifier(account_identifier.toUtf8());
    message.append(identifier.bytes());
    return token_of(m_key, message);
}

std::optional<QString> Profile_identity::provenance_worktree_token(
    QStringView worktree_identifier, QString* error) const
{
    return framed_token(m_key, label_bytes(worktree_token_label), { worktree_identifier },
        QStringLiteral("The provenance worktree identity cannot be mapped."), error);
}

std::optional<QString> Profile_identity::provenance_session_token(
    QStringView first_text, QStringView session_identifier, QString* error) const
{
    // Both texts enter the message in this order, so one session identifier gives different tokens
    // under different `first_text` values.
    return framed_token(m_key, label_bytes(session_token_label), { first_text, session_identifier },
        QStringLiteral("The provenance session identity cannot be mapped."), error);
}

} // namespace corvantic
