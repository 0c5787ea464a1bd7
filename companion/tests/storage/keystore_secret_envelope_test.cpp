/*
 * Exercises sealing and opening of secrets under keystore keys, one key for each purpose. Sealing
 * makes the key if it is absent; opening never does. The envelope is a 14-byte header, a 12-byte
 * IV, the ciphertext and a 16-byte tag, 42 bytes more than the secret. The error texts tell where
 * a call stopped: a bad request or a malformed envelope, an absent key, or a keystore call that
 * failed because key, context or bytes do not match. Tests look into the keystore directory to see
 * which keys exist.
 */
#include "companion/storage/keystore_secret_envelope.h"
#include "companion/storage/platform_keystore.h"
#include "companion/tests/storage/storage_test_support.h"

#include <gtest/gtest.h>

namespace corvantic::companion::detail {
namespace {

using testing::file_names;
using testing::Storage_test;

constexpr auto credential_key = Android_companion_key::paired_client_credential;
// The length is given because of the embedded zero: 21 characters, the zero and 6 more make 28.
QByteArray const record_context("corvantic.test.record\0client", 28);

class Keystore_secret_envelope : public Storage_test {
protected:
    // Fails the test but still returns when sealing goes wrong, with an empty envelope. The bound
    // of 1 MiB is far above what the tests seal.
    QByteArray seal(QByteArray const& secret, Android_companion_key key = credential_key)
    {
        QString error;
        std::optional<QByteArray> envelope =
            encrypt_android_companion_secret(key, secret, record_context, 1 << 20, &error);
        EXPECT_TRUE(envelope.has_value()) << error.toStdString();
        return envelope.value_or(QByteArray());
    }

    // The first failure message of opening `envelope`, or "opened".
    QString open_failure(QByteArray const& envelope,
        QByteArray const& with_context = record_context, Android_companion_key key = credential_key,
        std::int64_t maximum_plaintext_bytes = 1 << 20)
    {
        QString error;
        std::optional<QByteArray> const plaintext = decrypt_android_companion_secret(
            key, envelope, with_context, maximum_plaintext_bytes, &error);
        return plaintext ? QStringLiteral("opened") : error;
    }
};

TEST_F(Keystore_secret_envelope, seals_into_the_header_layout_and_opens_again)
{
    // The sizes cross the byte borders of the length field: 255 fills the last byte, 256 moves
    // into the next, and 70'000 is 0x011170 and needs three, stored as 00 01 11 70.
    for (qsizetype const size :
        { qsizetype(1), qsizetype(255), qsizetype(256), qsizetype(70'000) }) {
        QByteArray const secret(size, 's');
        QByteArray const envelope = seal(secret);
        // Fatal, because the slices below need a complete header.
        ASSERT_EQ(envelope.size(), size + 42);
        EXPECT_EQ(envelope.first(10), QByteArray("CVAES1\0\x01\x0c\x10", 10));
        QByteArray const length = envelope.sliced(10, 4);
        EXPECT_EQ(length,
            QByteArray(1, char(0)) + char(size >> 16) + char((size >> 8) & 0xff)
                + char(size & 0xff));
        // A shorter secret cannot hold eight equal bytes in a row, so the search would prove
        // nothing for size 1.
        if (size >= 8) {
            EXPECT_FALSE(envelope.contains(QByteArray(8, 's'))) << "plaintext in the envelope";
        }

        QString error;
        // The plaintext bound equals the size, which shows that the bound is inclusive.
        std::optional<QByteArray> const opened = decrypt_android_companion_secret(
            credential_key, envelope, record_context, size, &error);
        ASSERT_TRUE(opened.has_value()) << error.toStdString();
        EXPECT_EQ(*opened, secret);
    }
}

TEST_F(Keystore_secret_envelope, every_seal_takes_a_fresh_iv)
{
    QByteArray const first = seal("same secret");
    QByteArray const second = seal("same secret");
    // Bytes 14 to 25 are the IV. Comparing them alone shows that the IV itself changes, not just
    // something after it.
    EXPECT_NE(first.sliced(14, 12), second.sliced(14, 12));
    EXPECT_NE(first, second);
}

TEST_F(Keystore_secret_envelope, refuses_invalid_seal_requests)
{
    // A secret of 10 bytes needs 10 + 42 = 52 bytes of envelope, so 51 is refused and the call at
    // the end of the test passes with 52.
    struct Case {
        char const* name;
        QByteArray secret;
        QByteArray context;
        std::int64_t maximum_envelope_bytes;
    };
    Case const cases[] = {
        { "empty secret", QByteArray(), record_context, 1'000 },
        { "empty context", QByteArray("x"), QByteArray(), 1'000 },
        { "envelope bound one short", QByteArray(10, 'x'), record_context, 51 },
        { "negative bound", QByteArray("x"), record_context, -1 },
    };
    for (Case const& c : cases) {
        // Filled beforehand so that the check below proves the call wrote its own message.
        QString error = QStringLiteral("untouched");
        EXPECT_FALSE(encrypt_android_companion_secret(
            credential_key, c.secret, c.context, c.maximum_envelope_bytes, &error))
            << c.name;
        EXPECT_EQ(error, u"Android protected secret request is invalid") << c.name;
    }
    // The request has to be checked before the key is fetched, or a refused call would leave a key
    // behind.
    EXPECT_TRUE(file_names(keystore_directory()).isEmpty()) << "a refused request created a key";

    QString error;
    EXPECT_TRUE(encrypt_android_companion_secret(
        credential_key, QByteArray(10, 'x'), record_context, 52, &error))
        << error.toStdString();
}

TEST_F(Keystore_secret_envelope, refuses_unknown_key_purposes)
{
    // Values cast from outside the known purposes. Sealing, removing and opening all have to turn
    // them away.
    for (auto const purpose : { Android_companion_key(3), Android_companion_key(-1) }) {
        QString error;
        EXPECT_FALSE(encrypt_android_companion_secret(purpose, "x", record_context, 100, &error));
        EXPECT_EQ(error, u"Android companion key purpose is invalid");
        // Both calls give the same text, so without the clearing a silent removal would pass on
        // the message left by sealing.
        error.clear();
        EXPECT_FALSE(remove_android_companion_key(purpose, &error));
        EXPECT_EQ(error, u"Android companion key purpose is invalid");
    }
    // A sound envelope, so that the purpose is the one thing wrong when it is opened.
    QByteArray const envelope = seal("x");
    EXPECT_EQ(open_failure(envelope, record_context, Android_companion_key(3)),
        u"Android companion key purpose is invalid");
}

TEST_F(Keystore_secret_envelope, refuses_malformed_envelopes)
{
    QByteArray const envelope = seal("twelve bytes");
    auto with_byte = [&](qsizetype index, char value) {
        QByteArray changed = envelope;
        changed[index] = value;
        return changed;
    };
    // The defaults are valid, so a case that names just an envelope is judged on the envelope
    // alone.
    struct Case {
        char const* name;
        QByteArray envelope;
        std::int64_t maximum_plaintext_bytes = 1 << 20;
        QByteArray context = record_context;
    };
    // The secret has 12 bytes and the envelope 54. The form is checked ahead of the keystore: 41
    // bytes is one less than header, IV and tag need, and the zero length keeps the rest of the
    // envelope in place, so only the mismatch is left to find.
    Case const cases[] = {
        { "one byte more than its length", envelope + 'x' },
        { "one byte less", envelope.chopped(1) },
        { "shorter than the header and tag", envelope.first(41) },
        { "empty", QByteArray() },
        { "magic changed", with_byte(0, 'X') },
        { "magic without its zero byte", with_byte(6, '1') },
        { "version 2", with_byte(7, 2) },
        { "IV length 16", with_byte(8, 16) },
        { "tag length 12", with_byte(9, 12) },
        { "length zero", envelope.first(10) + QByteArray(4, 0) + envelope.sliced(14) },
        { "plaintext above the bound", envelope, 11 },
        { "negative bound", envelope, -1 },
        { "empty context", envelope, 1 << 20, QByteArray() },
    };
    for (Case const& c : cases) {
        EXPECT_EQ(open_failure(c.envelope, c.context, credential_key, c.maximum_plaintext_bytes),
            u"Android protected secret envelope is invalid")
            << c.name;
    }
    // The unchanged envelope opens with a bound of exactly 12, where 11 was refused above.
    EXPECT_EQ(open_failure(envelope, record_context, credential_key, 12), u"opened");
}

TEST_F(Keystore_secret_envelope, altered_bytes_or_another_context_do_not_open)
{
    QByteArray const envelope = seal("the credential");
    // The edges of each authenticated part: the IV at 14 and 25, the 14 bytes of ciphertext at 26
    // and 39, the tag at 40 and at the last byte. The header stays sound, so the refusal comes
    // from the keystore and not from the form check.
    for (qsizetype const index : { qsizetype(14), qsizetype(25), qsizetype(26), qsizetype(39),
             qsizetype(40), envelope.size() - 1 }) {
        QByteArray tampered = envelope;
        tampered[index] = char(tampered[index] ^ 0x01);
        EXPECT_EQ(open_failure(tampered), u"Android Keystore object call failed") << index;
    }
    // Same length as the real context and different only after the zero, so the bytes past the
    // zero must count too.
    EXPECT_EQ(open_failure(envelope, QByteArray("corvantic.test.record\0other!", 28)),
        u"Android Keystore object call failed");
    EXPECT_EQ(
        open_failure(envelope, record_context.chopped(1)), u"Android Keystore object call failed");
    EXPECT_EQ(open_failure(envelope), u"opened");
}

TEST_F(Keystore_secret_envelope, opening_never_creates_a_key)
{
    QByteArray const envelope = seal("sealed with the credential key");
    EXPECT_EQ(open_failure(envelope, record_context, Android_companion_key::relay_paired_device),
        u"Android Keystore key is unavailable");
    // Asked for by the name under which the keystore holds it; the file count below then shows
    // that the credential key is still the only one.
    std::optional<bool> const created =
        platform_keystore_contains_key("corvantic.companion.relay_paired_device", nullptr);
    ASSERT_TRUE(created.has_value());
    EXPECT_FALSE(*created);
    EXPECT_EQ(file_names(keystore_directory()).size(), 1);
}

TEST_F(Keystore_secret_envelope, each_purpose_seals_with_its_own_key)
{
    QByteArray const credential_envelope = seal("one");
    QByteArray const relay_envelope =
        seal("two", Android_companion_key::relay_installation_identity);
    EXPECT_EQ(file_names(keystore_directory()).size(), 2);
    // The relay key exists by now, so the failure is a mismatch and not "unavailable", which the
    // test above gets for an absent key.
    EXPECT_EQ(open_failure(credential_envelope, record_context,
                  Android_companion_key::relay_installation_identity),
        u"Android Keystore object call failed");
    EXPECT_EQ(open_failure(relay_envelope, record_context,
                  Android_companion_key::relay_installation_identity),
        u"opened");
}

TEST_F(Keystore_secret_envelope, removing_a_key_makes_its_envelopes_unreadable)
{
    QString error;
    // Nothing has been sealed yet: removing an absent key counts as success and leaves no error,
    // so a removal can be repeated.
    EXPECT_TRUE(remove_android_companion_key(credential_key, &error)) << "absent key";
    EXPECT_TRUE(error.isEmpty());

    QByteArray const envelope = seal("secret");
    EXPECT_TRUE(remove_android_companion_key(credential_key, &error)) << error.toStdString();
    EXPECT_TRUE(file_names(keystore_directory()).isEmpty());
    EXPECT_EQ(open_failure(envelope), u"Android Keystore key is unavailable");

    // A later seal makes a new key, under which the old envelope still does not open.
    QByteArray const fresh = seal("secret");
    // The message moves from "unavailable" to a failed call: a key is there again under the same
    // purpose, but it is a different one.
    EXPECT_EQ(open_failure(envelope), u"Android Keystore object call failed");
    EXPECT_EQ(open_failure(fresh), u"opened");
}

} // namespace
} // namespace corvantic::companion::detail
