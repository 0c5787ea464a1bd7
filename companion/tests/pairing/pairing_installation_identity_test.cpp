/*
 * Checks that secret bytes pass between buffers without a copy, and that an installation identity
 * is created once per root, stored as a protected record and read back unchanged. The identity
 * tests call load() on the fixture's root, in several cases after store_plaintext() has planted a
 * chosen record. That helper seals with the identity's own domain label, so the loader gets past
 * the unsealing and reaches its checks of the plaintext. Helper processes act as a second reader
 * and as the holder of the lock.
 */
#include "companion/pairing/pairing_installation_identity.h"
#include "companion/pairing/pairing_secret_buffer.h"
#include "companion/storage/companion_protected_file.h"
#include "companion/tests/storage/storage_test_support.h"

#include <QtEndian>

#include <gtest/gtest.h>

namespace corvantic::companion {
namespace {

using namespace Qt::StringLiterals;
using testing::Helper_process;

constexpr auto identity_file = Companion_protected_file::relay_installation_identity;

TEST(Pairing_secret_buffer, moves_its_bytes_and_leaves_nothing_behind)
{
    Pairing_secret_buffer const empty { QByteArrayView() };
    EXPECT_TRUE(empty.view().isEmpty());

    Pairing_secret_buffer source(QByteArrayView("secret"));
    // The address is taken before the move, since the source's view is empty afterwards. Finding
    // the same address in the new buffer proves that the storage itself changed hands.
    char const* const storage = source.view().data();
    Pairing_secret_buffer moved(std::move(source));
    EXPECT_TRUE(source.view().isEmpty()); // NOLINT(bugprone-use-after-move): the point here
    EXPECT_EQ(moved.view(), "secret");
    EXPECT_EQ(moved.view().data(), storage) << "a move must not leave a copy behind";

    // The target already holds bytes, so this covers an assignment that has to replace older
    // contents.
    Pairing_secret_buffer target(QByteArrayView("older"));
    target = std::move(moved);
    EXPECT_EQ(target.view(), "secret");
    EXPECT_TRUE(moved.view().isEmpty()); // NOLINT(bugprone-use-after-move)

    target.clear();
    EXPECT_TRUE(target.view().isEmpty());
    EXPECT_EQ(target.size(), 0);
}

TEST(Pairing_secret_buffer, holds_its_own_copy_of_the_bytes)
{
    QByteArray original("shared bytes");
    Pairing_secret_buffer const buffer(original);
    // A buffer that merely viewed the caller's bytes would now read "Shared bytes".
    original[0] = 'S';
    EXPECT_EQ(buffer.view(), "shared bytes");
    EXPECT_NE(buffer.view().data(), original.constData());
}

class Pairing_installation_identity_test : public testing::Storage_test {
protected:
    std::optional<Pairing_installation_identity> load(QString* error)
    {
        return load_or_create_pairing_installation_identity(root(), error);
    }

    // Plants a record as the identity file, replacing an earlier one. A failed ASSERT here leaves
    // only this helper and the calling test runs on, so a later failure in that test may have its
    // cause here.
    void store_plaintext(QByteArray const& plaintext)
    {
        ASSERT_TRUE(ensure_companion_protected_file_directory(identity_file, root()));
        QString error;
        ASSERT_TRUE(write_companion_protected_secret_atomically(
            identity_file, plaintext, detail::pairing_identity_domain_label(), root(), &error))
            << error.toStdString();
    }

    // This must name the same file that the loader locks, or the helper process would hold a lock
    // that nobody waits for.
    QString lock_path() const
    {
        return companion_protected_file_path(identity_file, root()) + u".lock"_s;
    }
};

// Builds the plaintext by hand: eight bytes of big-endian version, here 1, then a two-byte
// big-endian seed length, then the seed. A 32-byte seed gives 00 20 in bytes 8 and 9 and a record
// of 42 bytes.
QByteArray identity_record(QByteArray const& seed)
{
    QByteArray record(10, '\0');
    record[7] = 1;
    qToBigEndian(static_cast<std::uint16_t>(seed.size()), record.data() + 8);
    return record + seed;
}

TEST_F(Pairing_installation_identity_test, is_created_once_and_read_back_with_the_same_key)
{
    QString error;
    std::optional<Pairing_installation_identity> const first = load(&error);
    ASSERT_TRUE(first) << error.toStdString();
    EXPECT_EQ(first->public_key.size(), 32);
    EXPECT_EQ(first->secret_key.size(), 64);
    // The secret key is the 32-byte seed followed by the 32-byte public key, so its second half
    // has to match. The test of a stored seed below checks the first half.
    EXPECT_EQ(first->secret_key.view().sliced(32), first->public_key);
    EXPECT_TRUE(QFileInfo::exists(companion_protected_file_path(identity_file, root())));

    std::optional<Pairing_installation_identity> const second = load(&error);
    ASSERT_TRUE(second) << error.toStdString();
    EXPECT_EQ(second->public_key, first->public_key);
    EXPECT_EQ(second->secret_key.view(), first->secret_key.view());

    // Another process reads the same stored identity.
    Helper_process helper({ u"pairing-identity"_s, root(), keystore_directory() });
    // The helper prints its public key as hex. It is given the keystore directory along with the
    // root, so it works on the same stored state as this process.
    EXPECT_EQ(helper.read_line(), QString::fromLatin1(first->public_key.toHex()));
}

TEST_F(Pairing_installation_identity_test, another_root_has_another_identity)
{
    // Both loads pass a null error pointer, which the loader has to accept.
    std::optional<Pairing_installation_identity> const here = load(nullptr);
    std::optional<Pairing_installation_identity> const there =
        load_or_create_pairing_installation_identity(temporary_path(u"other"_s), nullptr);
    ASSERT_TRUE(here && there);
    EXPECT_NE(here->public_key, there->public_key);
}

TEST_F(Pairing_installation_identity_test, a_stored_seed_gives_its_own_key_pair)
{
    QByteArray const seed = QByteArray(32, '\x5a');
    store_plaintext(identity_record(seed));
    std::optional<Pairing_installation_identity> const identity = load(nullptr);
    ASSERT_TRUE(identity);
    EXPECT_EQ(identity->secret_key.view().first(32), seed);
}

TEST_F(Pairing_installation_identity_test, reports_tampered_records_and_keeps_them)
{
    QByteArray const good = identity_record(QByteArray(32, '\x21'));
    QByteArray other_version = good;
    other_version[7] = 2;
    QByteArray short_seed_length = good;
    // The low byte of the length now says 31 while 32 seed bytes still follow.
    short_seed_length[9] = 31;
    struct Case {
        char const* name;
        QByteArray plaintext;
        QString message;
    };
    QString const format = u"Pairing installation identity format is unavailable"_s;
    QString const invalid = u"Pairing installation identity is invalid"_s;
    // The version is judged before the rest. Seven bytes cannot hold it, so that record gets the
    // format message, while eight bytes hold a good version with no length after it and are called
    // invalid. At 43 and 41 bytes the stated length of 32 disagrees with the seed bytes present,
    // by one too many and one too few.
    Case const cases[] = {
        { "version 2", other_version, format },
        { "seven bytes", good.first(7), format },
        { "seed length 31", short_seed_length, invalid },
        { "43 bytes", good + 'x', invalid },
        { "41 bytes", good.first(41), invalid },
        { "version only", good.first(8), invalid },
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.name);
        store_plaintext(c.plaintext);
        QString error;
        EXPECT_FALSE(load(&error));
        EXPECT_EQ(error, c.message);
        QString read_error;
        // Reads the file past the identity loader, so the comparison shows what is really stored
        // after the refusal.
        std::optional<QByteArray> const kept = read_companion_protected_secret(
            identity_file, detail::pairing_identity_domain_label(), root(), &read_error);
        EXPECT_EQ(kept, c.plaintext) << "a malformed identity must be reported, not replaced";
    }
}

TEST_F(Pairing_installation_identity_test, an_unreadable_file_gives_the_readers_message)
{
    // The bytes are written without sealing, so the failure comes from the protected file reader.
    // The prefix check below tells its message from the identity's own messages.
    testing::put_file(companion_protected_file_path(identity_file, root()), "not sealed");
    QString error;
    EXPECT_FALSE(load(&error));
    EXPECT_FALSE(error.isEmpty());
    EXPECT_FALSE(error.startsWith(u"Pairing installation identity"_s)) << error.toStdString();
}

TEST_F(Pairing_installation_identity_test, waits_five_seconds_for_a_held_lock_then_gives_up)
{
    // The directory must exist first, because the helper puts its lock file there before any
    // identity has been stored.
    ASSERT_TRUE(ensure_companion_protected_file_directory(identity_file, root()));
    {
        Helper_process holder({ u"hold-lock"_s, lock_path() });
        // Waiting for this line makes sure that the other process holds the lock. Without it,
        // load() could take the lock first and succeed.
        ASSERT_EQ(holder.read_line(), u"locked");
        auto const started = std::chrono::steady_clock::now();
        QString error;
        EXPECT_FALSE(load(&error));
        EXPECT_EQ(error, u"Pairing installation identity storage is locked"_s);
        // Only the lower limit is checked, so a slow machine cannot fail the test.
        EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(5000));
        // Giving up on the lock must not leave an identity behind that was written without it.
        EXPECT_FALSE(QFileInfo::exists(companion_protected_file_path(identity_file, root())));
        holder.release();
    }
    // With the holder gone, the same call succeeds, so the earlier failure has no lasting effect.
    QString error;
    EXPECT_TRUE(load(&error)) << error.toStdString();
}

} // namespace
} // namespace corvantic::companion
