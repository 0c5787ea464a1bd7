/*
 * Checks how a 32-byte installation key turns account, worktree and session names into opaque
 * tokens, and how that key is held. A token is 20 bytes written as 32 base32 characters; it
 * depends on the key, on a label for its kind and on the framed texts. Most tests take a fixed key
 * through from_key_for_tests() and touch no files. The storage tests at the end go through
 * load_or_create(), which refuses to go on when the key cannot be sealed.
 */
#include "companion/storage/installation_opaque_token.h"
#include "companion/storage/profile_identity.h"
#include "companion/storage/profile_record.h"
#include "companion/tests/storage/storage_test_support.h"

#include <QFileInfo>
#include <QMessageAuthenticationCode>

#include <gtest/gtest.h>
#include <utility>

namespace corvantic {
namespace {

using testing::put_file;
using testing::Storage_test;

// The bytes 0 to 31 in order. The pinned tokens below hold for this key alone.
QByteArray test_key()
{
    QByteArray key;
    for (int i = 0; i < 32; ++i)
        key.append(static_cast<char>(i));
    return key;
}

Profile_identity test_identity()
{
    std::optional<Profile_identity> identity = Profile_identity::from_key_for_tests(test_key());
    EXPECT_TRUE(identity.has_value());
    return std::move(*identity);
}

// A high surrogate with no low one after it, which has no valid UTF-8 form.
QString const lone_surrogate = QString(QChar(0xd800)) + QStringLiteral("x");
// Joined from pieces so that the zero is a character inside the text and does not end it.
QString const with_zero = QStringLiteral("a") + QChar(u'\0') + QStringLiteral("b");

TEST(Installation_opaque_token, encodes_twenty_bytes_as_lowercase_base32)
{
    // 20 bytes are 160 bits, or 32 groups of five, so no padding is needed. The first five bytes,
    // 00 01 02 03 04, give the groups 0 0 0 16 4 0 24 4, which read "aaaqeaye".
    QByteArray counting;
    for (int i = 0; i < 20; ++i)
        counting.append(static_cast<char>(i));
    EXPECT_EQ(encode_installation_opaque_token(counting), u"aaaqeayeaudaocajbifqydiob4ibceqt");
    EXPECT_EQ(encode_installation_opaque_token(QByteArray(20, char(0xff))),
        u"77777777777777777777777777777777");
    // Longer input is cut to its first 20 bytes, while 19 bytes give an empty text and not a
    // shorter token.
    EXPECT_EQ(encode_installation_opaque_token(counting + "extra bytes are ignored"),
        u"aaaqeayeaudaocajbifqydiob4ibceqt");
    EXPECT_TRUE(encode_installation_opaque_token(counting.first(19)).isEmpty());
}

TEST(Installation_opaque_token, recognises_only_the_token_form)
{
    QString const token = QStringLiteral("aaaqeayeaudaocajbifqydiob4ibceqt");
    EXPECT_TRUE(installation_opaque_token(token));
    // Contains every character of the alphabet once: a to z stand for 0 to 25 and 2 to 7 for 26 to
    // 31.
    EXPECT_TRUE(installation_opaque_token(QStringLiteral("abcdefghijklmnopqrstuvwxyz234567")));
    // The digits the alphabet leaves out, the padding sign, an upper-case letter, a dash and a
    // letter outside ASCII, each put into an otherwise good token.
    for (QChar const refused : { QChar(u'0'), QChar(u'1'), QChar(u'8'), QChar(u'9'), QChar(u'='),
             QChar(u'A'), QChar(u'-'), QChar(0xe9) }) {
        QString changed = token;
        changed[5] = refused;
        EXPECT_FALSE(installation_opaque_token(changed)) << changed.toStdString();
    }
    EXPECT_FALSE(installation_opaque_token(token.left(31)));
    EXPECT_FALSE(installation_opaque_token(token + u'a'));
    EXPECT_FALSE(installation_opaque_token(QString()));
}

TEST(Profile_identity_tokens, known_answers)
{
    // Pinned values: a changed label or framing would silently re-key every stored token.
    Profile_identity const identity = test_identity();
    EXPECT_EQ(identity.provenance_account_token(u"first", u"account-1"),
        u"nde4kikqfioco2qgkd4aarbi7yiergsz");
    EXPECT_EQ(
        identity.provenance_worktree_token(u"worktree-1"), u"vzpbwtoqx4nwqvmr24v2fx4jeyo2r2jm");
    EXPECT_EQ(identity.provenance_session_token(u"first", u"session-1"),
        u"34fhc4xpkabkdeoiamrcy5b2fguz5ike");
}

// Shows which inputs change a token and which do not. For the session's two texts, "ab" with "c"
// and "a" with "bc" would both run together as "abc"; only the framing tells them apart.
TEST(Profile_identity_tokens, what_enters_each_token)
{
    Profile_identity const identity = test_identity();
    // The first text of an account token is checked only.
    EXPECT_EQ(identity.provenance_account_token(u"one", u"account"),
        identity.provenance_account_token(u"two", u"account"));
    EXPECT_NE(identity.provenance_account_token(u"one", u"account"),
        identity.provenance_account_token(u"one", u"account2"));
    // Labels keep the kinds apart for the same text.
    QString const account = *identity.provenance_account_token(u"x", u"same");
    QString const worktree = *identity.provenance_worktree_token(u"same");
    QString const session = *identity.provenance_session_token(u"same", u"same");
    EXPECT_NE(account, worktree);
    EXPECT_NE(worktree, session);
    EXPECT_NE(account, session);
    // Framing keeps the boundary between the session's two texts.
    EXPECT_NE(identity.provenance_session_token(u"ab", u"c"),
        identity.provenance_session_token(u"a", u"bc"));
    for (QString const& token : { account, worktree, session })
        EXPECT_TRUE(installation_opaque_token(token)) << token.toStdString();

    // One changed byte of the key is enough to change the token, so tokens from two installations
    // do not match for the same name.
    QByteArray other_key = test_key();
    other_key[0] = 'x';
    Profile_identity const other(other_key);
    EXPECT_NE(other.provenance_worktree_token(u"same"), worktree);
}

TEST(Profile_identity_tokens, refuses_texts_it_cannot_map)
{
    Profile_identity const identity = test_identity();
    // Both are plain ASCII, so characters and UTF-8 bytes are equal in number: 65'536 is the last
    // size that fits.
    QString const too_long(65'537, u'a');
    QString const fits(65'536, u'a');
    for (QString const& refused : { QString(), with_zero, lone_surrogate, too_long }) {
        QString error;
        EXPECT_FALSE(identity.provenance_account_token(u"first", refused, &error));
        EXPECT_EQ(error, u"The provenance account identity cannot be mapped.");
        // The first text is refused here although it does not enter the token, so a caller cannot
        // pass a bad one unnoticed.
        EXPECT_FALSE(identity.provenance_account_token(refused, u"account", &error));
        EXPECT_EQ(error, u"The provenance account identity cannot be mapped.");
        EXPECT_FALSE(identity.provenance_worktree_token(refused, &error));
        EXPECT_EQ(error, u"The provenance worktree identity cannot be mapped.");
        EXPECT_FALSE(identity.provenance_session_token(u"first", refused, &error));
        EXPECT_EQ(error, u"The provenance session identity cannot be mapped.");
        EXPECT_FALSE(identity.provenance_session_token(refused, u"session", &error));
        EXPECT_EQ(error, u"The provenance session identity cannot be mapped.");
    }
    // The bound is on UTF-8 bytes: two-byte characters reach it at half the length.
    EXPECT_TRUE(identity.provenance_worktree_token(fits));
    // 32'769 characters of two bytes each make 65'538 bytes, two above the bound, though the count
    // of characters is far below it.
    EXPECT_FALSE(identity.provenance_worktree_token(QString(32'769, QChar(0xe9))));

    QString error = QStringLiteral("an earlier failure");
    EXPECT_TRUE(identity.provenance_worktree_token(u"fine", &error));
    EXPECT_TRUE(error.isEmpty());

    // The constructor takes a key of any length and reports a wrong one through is_valid(). Such
    // an object gives an empty digest and refuses each token, with the same message as for a bad
    // text.
    Profile_identity const short_key(QByteArray(16, 'k'));
    EXPECT_FALSE(short_key.is_valid());
    EXPECT_TRUE(short_key.keyed_digest("data").isEmpty());
    EXPECT_FALSE(short_key.provenance_account_token(u"first", u"account", &error));
    EXPECT_EQ(error, u"The provenance account identity cannot be mapped.");
    EXPECT_FALSE(short_key.provenance_worktree_token(u"worktree", &error));
    EXPECT_FALSE(short_key.provenance_session_token(u"first", u"session", &error));
}

TEST(Profile_identity_tokens, keyed_digest_is_hmac_sha256_under_the_key)
{
    Profile_identity const identity = test_identity();
    // The digest is over the data alone, with no label or framing, so it can be compared with a
    // plain HMAC.
    EXPECT_EQ(identity.keyed_digest("data"),
        QMessageAuthenticationCode::hash("data", test_key(), QCryptographicHash::Sha256));
}

TEST(Profile_identity_keys, test_keys_must_have_thirty_two_bytes)
{
    // An empty key and the two lengths next to 32; no key is padded or cut to fit.
    for (qsizetype const size : { qsizetype(0), qsizetype(31), qsizetype(33) }) {
        QString error;
        EXPECT_FALSE(Profile_identity::from_key_for_tests(QByteArray(size, 'k'), &error));
        EXPECT_EQ(error, u"The test installation identity key is invalid.");
    }
    QString error = QStringLiteral("an earlier failure");
    EXPECT_TRUE(Profile_identity::from_key_for_tests(test_key(), &error));
    EXPECT_TRUE(error.isEmpty());
}

TEST(Profile_identity_keys, a_move_hands_the_key_over)
{
    Profile_identity source = test_identity();
    // Taken before the move. Tokens depend on the key, so an equal token afterwards shows that the
    // same key arrived.
    QString const token = *source.provenance_worktree_token(u"w");
    Profile_identity moved(std::move(source));
    EXPECT_TRUE(moved.is_valid());
    EXPECT_FALSE(
        source.is_valid()); // NOLINT(bugprone-use-after-move): the moved-from state matters
    EXPECT_EQ(moved.provenance_worktree_token(u"w"), token);

    // Starts with a valid key of its own, so the matching token below shows that the assignment
    // replaced it.
    Profile_identity assigned(QByteArray(32, 'o'));
    assigned = std::move(moved);
    EXPECT_EQ(assigned.provenance_worktree_token(u"w"), token);
    // As with the constructor, the source gives the key up, so the key is not left usable in two
    // objects.
    EXPECT_FALSE(moved.is_valid()); // NOLINT(bugprone-use-after-move)
}

class Profile_identity_storage : public Storage_test { };

TEST_F(Profile_identity_storage, refuses_an_invalid_installation_identity)
{
    for (QString const& refused : { QString(), with_zero, lone_surrogate }) {
        QString error;
        EXPECT_FALSE(Profile_identity::load_or_create(refused, root(), &error));
        EXPECT_EQ(error, u"The Corvantic installation identity is invalid.");
    }
    // The identity is checked before anything is written: not even the profile root has been
    // created.
    EXPECT_FALSE(QFileInfo::exists(root()));
}

TEST_F(Profile_identity_storage, the_sealed_key_is_unavailable_on_this_platform)
{
    QString const installation = QStringLiteral("0f8fad5b-d9cb-469f-a165-70867728950e");
    // The path is worked out here so that the test can see whether a key was written, and can
    // later put a foreign record in its place.
    QString const record = profile_record_path(Profile_record::account_identity_key, root());
    QString error;
    EXPECT_FALSE(Profile_identity::load_or_create(installation, root(), &error));
    EXPECT_EQ(error, u"The protected Corvantic installation identity is unavailable.");
    EXPECT_FALSE(QFileInfo::exists(record)) << "a key that cannot be sealed was stored";

    // With a record present the call has to open it where it had to create one before. It fails
    // with the same message, and the error is cleared first so that the text must come from this
    // second call.
    put_file(record, "an envelope from elsewhere");
    error.clear();
    EXPECT_FALSE(Profile_identity::load_or_create(installation, root(), &error));
    EXPECT_EQ(error, u"The protected Corvantic installation identity is unavailable.");
}

} // namespace
} // namespace corvantic
