// The desktop's protection of keyless protected records on this host, through the protected-file
// layer that uses it once it is installed.
#include "companion/storage/companion_protected_file.h"
#include "companion/storage/keyless_record_protection.h"
#include "companion/tests/storage/storage_test_support.h"
#include "platform/host/host_record_protection.h"

#include <QFile>

#include <functional>
#include <gtest/gtest.h>

namespace corvantic::companion {
namespace {

using namespace Qt::StringLiterals;
using File = Companion_protected_file;
using corvantic::testing::file_bytes;
using corvantic::testing::file_mode;
using corvantic::testing::put_file;

// The explicit length keeps what follows the embedded zero: 24 characters, the zero and 7 more
// make 32. Read as a plain C string, the context would end at "authority".
QByteArray const context("corvantic.test.authority\0desktop", 32);
QByteArray const secret = R"({"devices":[],"label":"Phone of Ada"})";

// Puts a protection in place around every test and takes it out again. The installed pointer is
// held outside the fixture, so it would otherwise carry over into the next test.
class Host_record_protection : public corvantic::testing::Storage_test {
protected:
    void SetUp() override
    {
        Storage_test::SetUp();
        protection = std::make_shared<host::Host_record_protection>(key_directory());
        install_keyless_record_protection(protection);
    }
    void TearDown() override
    {
        install_keyless_record_protection(nullptr);
        Storage_test::TearDown();
    }

    [[nodiscard]] QString key_directory() const { return temporary_path(u"protection"_s); }
    [[nodiscard]] QString state_path() const
    {
        return companion_protected_file_path(File::pairing_authority, root());
    }
    // Gives the error of a failed read, or "opened", so one comparison covers both outcomes. The
    // plaintext is dropped here; a test that cares about the content has to read it itself.
    [[nodiscard]] QString open_failure(QByteArrayView associated_data = context) const
    {
        QString error;
        std::optional<QByteArray> const opened = read_companion_protected_secret(
            File::pairing_authority, associated_data, root(), &error);
        return opened ? u"opened"_s : error;
    }
    // Seals under the same context that open_failure() uses by default. A failed ASSERT leaves
    // only this helper, so the calling test goes on to its own checks.
    void write(QByteArrayView bytes = secret)
    {
        QString error;
        ASSERT_TRUE(write_companion_protected_secret_atomically(
            File::pairing_authority, bytes, context, root(), &error))
            << error.toStdString();
    }

    std::shared_ptr<host::Host_record_protection> protection;
};

TEST_F(Host_record_protection, seals_a_keyless_record_under_a_key_kept_apart)
{
    write();
    QByteArray const sealed = file_bytes(state_path());
    // The 40 added bytes are a 24-byte header and a 16-byte tag. This secret has 37 bytes, so the
    // file has 77: ciphertext at 24 to 60, tag at 61 to 76.
    EXPECT_EQ(sealed.size(), 40 + secret.size());
    EXPECT_TRUE(sealed.startsWith(QByteArray("CVPAD1\0\1", 8)));
    EXPECT_FALSE(sealed.contains("Phone of Ada"));
    EXPECT_EQ(file_mode(state_path()), 0600U);
    EXPECT_EQ(file_mode(key_directory()), 0700U);
    EXPECT_EQ(file_mode(protection->key_path()), 0600U);
    EXPECT_EQ(file_bytes(protection->key_path()).size(), 32);
    // The key file lies outside the profile root, so a copy of that root alone does not carry the
    // key that opens its records.
    EXPECT_FALSE(protection->key_path().startsWith(root()));

    QString error;
    EXPECT_EQ(
        read_companion_protected_secret(File::pairing_authority, context, root(), &error), secret)
        << error.toStdString();
    // A fresh IV for every seal.
    write();
    EXPECT_NE(file_bytes(state_path()), sealed);
}

// Two failures are told apart: a record whose form is wrong is called invalid, while one that is
// well formed but fails authentication could not be opened.
TEST_F(Host_record_protection, opens_nothing_but_its_own_unaltered_seal)
{
    write();
    QByteArray const sealed = file_bytes(state_path());
    struct Case {
        char const* name;
        std::function<QByteArray()> bytes;
        char const* failure;
    };
    // Flipping the lowest bit changes the byte whatever it held, so no case can leave the record
    // as it was by chance.
    auto const flipped = [&sealed](qsizetype at) {
        QByteArray bytes = sealed;
        bytes[at] = static_cast<char>(bytes[at] ^ 0x01);
        return bytes;
    };
    // By offset: magic at 0 to 5, a zero at 6, version at 7, length at 8 to 11, IV at 12 to 23. A
    // changed length no longer agrees with the file size, and neither does a cut file: 76 bytes
    // cannot hold the 37 the header states.
    Case const cases[] = {
        { "ciphertext byte", [&] { return flipped(30); },
            "the protected record could not be opened" },
        { "tag byte", [&] { return flipped(sealed.size() - 1); },
            "the protected record could not be opened" },
        { "iv byte", [&] { return flipped(12); }, "the protected record could not be opened" },
        { "another record's magic", [&] { return QByteArray("CVPDN1", 6) + sealed.mid(6); },
            "the protected record is invalid" },
        { "version", [&] { return flipped(7); }, "the protected record is invalid" },
        { "length", [&] { return flipped(11); }, "the protected record is invalid" },
        { "truncated", [&] { return sealed.left(sealed.size() - 1); },
            "the protected record is invalid" },
        { "header only", [&] { return sealed.left(24); }, "the protected record is invalid" },
    };
    for (Case const& c : cases) {
        put_file(state_path(), c.bytes());
        EXPECT_EQ(open_failure(), QString::fromLatin1(c.failure)) << c.name;
    }
    // The cases overwrote the file, so the good record goes back first. The context tried next has
    // the same 32 bytes of length and differs only after the zero; the last check shows that the
    // record itself was still sound.
    put_file(state_path(), sealed);
    EXPECT_EQ(open_failure(QByteArray("corvantic.test.authority\0another", 32)),
        u"the protected record could not be opened"_s);
    EXPECT_EQ(open_failure(), u"opened"_s);
}

TEST_F(Host_record_protection, never_replaces_a_lost_or_exposed_key)
{
    write();
    QByteArray const sealed = file_bytes(state_path());
    // The key bytes stay as they are; read access for others is enough to make the key unusable,
    // for sealing as well as for opening. Falling back to a new key would cut off the records
    // sealed under this one.
    ASSERT_TRUE(QFile::setPermissions(
        protection->key_path(), QFile::ReadOwner | QFile::WriteOwner | QFile::ReadOther));
    EXPECT_EQ(open_failure(), u"the protected record key is unusable"_s);
    QString error;
    EXPECT_FALSE(write_companion_protected_secret_atomically(
        File::pairing_authority, secret, context, root(), &error));
    EXPECT_EQ(error, u"the protected record key is unusable");

    ASSERT_TRUE(QFile::remove(protection->key_path()));
    EXPECT_EQ(open_failure(), u"the protected record key is unavailable"_s);
    // Reading must not make a key: a new one could not open the record, and would turn
    // "unavailable" into a misleading "could not be opened".
    EXPECT_FALSE(QFile::exists(protection->key_path()));
    // A new seal makes a new key, under which the old record stays closed.
    write("another");
    put_file(state_path(), sealed);
    EXPECT_EQ(open_failure(), u"the protected record could not be opened"_s);
}

TEST_F(Host_record_protection, keeps_the_limits_of_each_record)
{
    auto const spec = companion_protected_file_spec(File::paired_device_replacement);
    ASSERT_TRUE(spec);
    QString error;
    EXPECT_TRUE(protection->seal(*spec, QByteArray(8'192, 's'), context, &error));
    // One byte above the 8'192 accepted just before, so the limit is inclusive.
    EXPECT_FALSE(protection->seal(*spec, QByteArray(8'193, 's'), context, &error));
    EXPECT_EQ(error, u"protected record request is invalid");
    EXPECT_FALSE(protection->seal(*spec, QByteArray(), context, &error));
    EXPECT_FALSE(protection->seal(*spec, "s", QByteArray(), &error));

    // An envelope whose length field claims more than the record may hold is not opened.
    std::optional<QByteArray> sealed =
        protection->seal(*spec, QByteArray(8'192, 's'), context, &error);
    ASSERT_TRUE(sealed);
    // The envelope stays untouched and the limit drops below it instead: its length field says
    // 8'192 while this copy allows 8'191. The last check opens the same envelope under the real
    // limit, so nothing else was wrong with it.
    auto smaller = *spec;
    smaller.maximum_secret_bytes = 8'191;
    EXPECT_FALSE(protection->open(smaller, *sealed, context, &error));
    EXPECT_EQ(error, u"the protected record is invalid");
    EXPECT_EQ(protection->open(*spec, *sealed, context, &error), QByteArray(8'192, 's'));
}

TEST_F(Host_record_protection, is_not_used_once_removed)
{
    write();
    // The record is still on disk, but without an installed protection the read fails and does not
    // hand out the sealed bytes.
    install_keyless_record_protection(nullptr);
    EXPECT_EQ(open_failure(), u"protected secret storage is unavailable on this platform"_s);
    // Records with a keystore key never reach it.
    install_keyless_record_protection(protection);
    QString error;
    ASSERT_TRUE(write_companion_protected_secret_atomically(
        File::relay_installation_identity, "seed", context, root(), &error))
        << error.toStdString();
    // The protection is installed again by now, so the other magic shows that this record went to
    // the keystore although a protection was at hand.
    EXPECT_TRUE(file_bytes(companion_protected_file_path(File::relay_installation_identity, root()))
            .startsWith("CVAES1"));
}

} // namespace
} // namespace corvantic::companion
