// The host stand-in of the platform keystore: where its keys live, how they are protected, and
// that a key once created is never replaced.
#include "companion/storage/keystore_secret_envelope.h"
#include "companion/storage/platform_keystore.h"
#include "companion/tests/storage/storage_test_support.h"

#include <QCoreApplication>
#include <QFile>

#include <gtest/gtest.h>

namespace corvantic::companion::detail {
namespace {

using testing::file_bytes;
using testing::file_mode;
using testing::file_names;
using testing::put_file;
using testing::Storage_test;

// The alias is also the stem of the key's file name, so key_path() and the file listings below
// must change along with it.
constexpr QByteArrayView alias = "corvantic.test.alias";
// The 14 characters are followed by a NUL that belongs to the data, hence the length of 15.
// Opening must be given the same bytes as sealing, or authentication fails.
QByteArray const associated_data("corvantic.test\0", 15);

// Adds a seal and open round trip under one fixed alias to the storage fixture, so that each case
// can disturb the key file or its folder between the two halves.
class Host_keystore : public Storage_test {
protected:
    [[nodiscard]] QString key_path() const
    {
        return keystore_directory() + QStringLiteral("/corvantic.test.alias.key");
    }

    // Creates the key first, which changes nothing if it already exists. Because the function
    // returns a value, ASSERT macros cannot be used in it; a failure is recorded and an empty
    // result is returned instead.
    Platform_sealed_secret seal(QByteArrayView plaintext)
    {
        QString error;
        EXPECT_TRUE(platform_keystore_generate_key(alias, &error)) << error.toStdString();
        std::optional<Platform_sealed_secret> sealed =
            platform_keystore_seal(alias, plaintext, associated_data, &error);
        EXPECT_TRUE(sealed.has_value()) << error.toStdString();
        return sealed.value_or(Platform_sealed_secret());
    }

    // Folds success and failure into one string, so a single comparison covers both. The bound of
    // 1000 bytes is far above the short texts sealed here and never decides the result.
    QString open_failure(Platform_sealed_secret const& sealed)
    {
        QString error;
        std::optional<QByteArray> const plaintext = platform_keystore_open(
            alias, sealed.iv, sealed.ciphertext_and_tag, associated_data, 1'000, &error);
        return plaintext ? QStringLiteral("opened") : error;
    }
};

TEST_F(Host_keystore, keeps_each_key_owner_only_in_its_own_folder)
{
    Platform_sealed_secret const sealed = seal("secret");
    EXPECT_EQ(file_mode(keystore_directory()), 0700U);
    EXPECT_EQ(file_mode(key_path()), 0600U);
    EXPECT_EQ(file_bytes(key_path()).size(), 32);
    EXPECT_EQ(file_names(keystore_directory()),
        QStringList { QStringLiteral("corvantic.test.alias.key") });
    EXPECT_EQ(sealed.iv.size(), platform_keystore_iv_bytes);
    // The ciphertext is as long as the plaintext, 6 bytes for "secret", with the tag appended.
    EXPECT_EQ(sealed.ciphertext_and_tag.size(), 6 + platform_keystore_tag_bytes);
}

TEST_F(Host_keystore, creates_a_missing_key_folder_with_its_missing_parents)
{
    // None of the three levels is assumed to exist; creating the key must create the folder and
    // its parents.
    QString const nested = temporary_path(QStringLiteral("two/levels/keystore"));
    host::set_host_keystore_directory(nested);
    Platform_sealed_secret const sealed = seal("secret");
    EXPECT_EQ(open_failure(sealed), u"opened");
    EXPECT_EQ(file_mode(nested), 0700U);
    EXPECT_EQ(file_mode(nested + QStringLiteral("/corvantic.test.alias.key")), 0600U);
    EXPECT_EQ(file_names(nested), QStringList { QStringLiteral("corvantic.test.alias.key") });
}

TEST_F(Host_keystore, a_key_folder_others_can_enter_is_made_owner_only)
{
    ASSERT_TRUE(QDir().mkpath(keystore_directory()));
    // These flags amount to mode 0705: full access for the owner, read and enter for others.
    ASSERT_TRUE(QFile::setPermissions(keystore_directory(),
        QFile::Permissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner | QFile::ReadOther
            | QFile::ExeOther)));
    // Even a mere query tightens the folder to 0700. It also shows that a null error pointer is
    // accepted, and that an absent key is a definite false and not an empty optional.
    std::optional<bool> const present = platform_keystore_contains_key(alias, nullptr);
    ASSERT_TRUE(present.has_value());
    EXPECT_FALSE(*present);
    EXPECT_EQ(file_mode(keystore_directory()), 0700U);
}

TEST_F(Host_keystore, a_key_file_others_can_read_counts_as_exported)
{
    Platform_sealed_secret const sealed = seal("secret");
    // Read access for the group, mode 0640, is enough to refuse the key for opening and sealing
    // alike, though its bytes are unchanged.
    ASSERT_TRUE(QFile::setPermissions(
        key_path(), QFile::Permissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ReadGroup)));
    EXPECT_EQ(open_failure(sealed), u"Android Keystore key is exportable");
    QString error;
    EXPECT_FALSE(platform_keystore_seal(alias, "more", associated_data, &error));
    EXPECT_EQ(error, u"Android Keystore key is exportable");
}

TEST_F(Host_keystore, a_damaged_key_file_gives_no_key)
{
    Platform_sealed_secret const sealed = seal("secret");
    QByteArray const key = file_bytes(key_path());
    // Lengths of 31, 33 and 0 all fail, as a key file must hold exactly 32 bytes.
    for (QByteArray const& damaged : { key.first(31), key + 'x', QByteArray() }) {
        put_file(key_path(), damaged);
        EXPECT_EQ(open_failure(sealed), u"Android Keystore returned no object") << damaged.size();
    }
    // Putting the original bytes back makes the old secret readable again, so the damage lay in
    // the file alone.
    put_file(key_path(), key);
    EXPECT_EQ(open_failure(sealed), u"opened");
}

TEST_F(Host_keystore, creating_a_key_again_keeps_the_first_one)
{
    Platform_sealed_secret const sealed = seal("secret");
    QByteArray const key = file_bytes(key_path());
    QString error;
    // The second call reports success but must leave the bytes alone. A fresh key would make
    // everything sealed under the first one unreadable.
    EXPECT_TRUE(platform_keystore_generate_key(alias, &error)) << error.toStdString();
    EXPECT_EQ(file_bytes(key_path()), key);
    EXPECT_EQ(open_failure(sealed), u"opened");
    EXPECT_EQ(file_names(keystore_directory()).size(), 1) << "a temporary key file was left behind";
}

TEST_F(Host_keystore, refuses_aliases_that_are_not_plain_names)
{
    // An alias becomes a file name, so a separator, a leading dot or an empty name is refused
    // before any file is made.
    for (QByteArrayView const refused : { QByteArrayView("../escape"), QByteArrayView(""),
             QByteArrayView("a/b"), QByteArrayView(".hidden") }) {
        QString error;
        EXPECT_FALSE(platform_keystore_generate_key(refused, &error))
            << refused.toByteArray().data();
        EXPECT_EQ(error, u"Android Keystore string is unavailable");
    }
    EXPECT_FALSE(QFile::exists(temporary_path(QStringLiteral("escape.key"))));
}

TEST_F(Host_keystore, an_unusable_key_folder_fails_as_the_keystore_load)
{
    put_file(keystore_directory(), "a file where the folder belongs");
    QString error;
    // An empty optional means that the question could not be answered, which callers must keep
    // apart from false, where the key is known to be absent.
    EXPECT_FALSE(platform_keystore_contains_key(alias, &error).has_value());
    EXPECT_EQ(error, u"Android Keystore static call failed");

    // Setting an empty directory does not leave the keystore without one; it brings back the
    // default below the data home and the application's name.
    host::set_host_keystore_directory(QString());
    EXPECT_EQ(host::host_keystore_directory(),
        data_home() + u'/' + QCoreApplication::applicationName()
            + QStringLiteral("/host_keystore"));
}

TEST_F(Host_keystore, open_refuses_a_plaintext_above_its_bound_before_decrypting)
{
    // Ten bytes are sealed, so a bound of 9 fails and a bound of 10 succeeds: the bound itself is
    // still allowed. The ciphertext without its tag already gives the plaintext's length.
    Platform_sealed_secret const sealed = seal("0123456789");
    QString error;
    EXPECT_FALSE(platform_keystore_open(
        alias, sealed.iv, sealed.ciphertext_and_tag, associated_data, 9, &error));
    EXPECT_EQ(error, u"Android Keystore data is too large");
    EXPECT_TRUE(platform_keystore_open(
        alias, sealed.iv, sealed.ciphertext_and_tag, associated_data, 10, &error));
}

} // namespace
} // namespace corvantic::companion::detail
