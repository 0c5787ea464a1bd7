/*
 * Checks the identifiers that a profile keeps in small files: made on the first call, read back on
 * later ones, and never replaced when damaged. Creation is guarded by a lock file beside the
 * identifier, named after it with ".lock" added. Several tests start a helper process that holds
 * that lock, dies with it or races for the same identifier, because the guarantees have to hold
 * between processes. In those tests the helper's "locked" line must be read before the call under
 * test starts.
 */
#include "companion/protocol/protocol_basics.h"
#include "companion/storage/profile_identifier.h"
#include "companion/tests/storage/storage_test_support.h"

#include <QDir>
#include <QFileInfo>
#include <QUuid>

#include <future>
#include <gtest/gtest.h>
#include <memory>
#include <random>
#include <vector>

namespace corvantic {
namespace {

using testing::file_bytes;
using testing::file_mode;
using testing::file_names;
using testing::Helper_process;
using testing::kill_helper_at_random_moment;
using testing::put_file;
using testing::Storage_test;

class Profile_identifier : public Storage_test {
protected:
    [[nodiscard]] QString client_id_path() const
    {
        return root() + QStringLiteral("/companion/client_id");
    }
    // Lies in a deeper directory than the client identifier, so the two have separate files and
    // separate locks.
    [[nodiscard]] QString installation_id_path() const
    {
        return root() + QStringLiteral("/Sembranova/Corvantic/companion/installation_id");
    }
};

TEST_F(Profile_identifier, is_created_once_and_read_back)
{
    QString error;
    std::optional<QString> const first =
        companion::load_or_create_companion_client_id(root(), &error);
    ASSERT_TRUE(first.has_value()) << error.toStdString();
    // The bare lower-case form without braces, which is also exactly what the file holds, with no
    // line end.
    EXPECT_EQ(first->size(), 36);
    EXPECT_EQ(*first, first->toLower());
    EXPECT_FALSE(QUuid::fromString(*first).isNull());
    EXPECT_EQ(file_bytes(client_id_path()), first->toUtf8());
    EXPECT_EQ(file_mode(client_id_path()), 0600U);
    EXPECT_EQ(file_mode(root() + QStringLiteral("/companion")), 0700U);
    // The second call has to read the file; a newly made identifier would differ.
    EXPECT_EQ(companion::load_or_create_companion_client_id(root(), &error), first);
    EXPECT_FALSE(QFileInfo::exists(client_id_path() + QStringLiteral(".lock")))
        << "lock left behind";

    std::optional<QString> const installation =
        companion::load_or_create_companion_installation_id(root(), &error);
    ASSERT_TRUE(installation.has_value()) << error.toStdString();
    EXPECT_NE(*installation, *first);
    EXPECT_EQ(file_bytes(installation_id_path()), installation->toUtf8());
    // Both functions use the same file, so the general one returns what the companion's one has
    // just created.
    EXPECT_EQ(load_or_create_installation_id(root(), &error), installation);
}

TEST_F(Profile_identifier, a_damaged_file_keeps_failing_and_is_left_alone)
{
    QString const id = QStringLiteral("0f8fad5b-d9cb-469f-a165-70867728950e");
    // Several of these still name the same UUID, in upper case, in braces or with a line end, yet
    // are refused: the stored form has to match exactly. The others are the null UUID, one
    // character short, 36 wrong characters, an empty file and one far too long.
    QByteArray const damaged[] = {
        id.toUpper().toUtf8(),
        ('{' + id + '}').toUtf8(),
        (id + '\n').toUtf8(),
        QByteArray("00000000-0000-0000-0000-000000000000"),
        id.left(35).toUtf8(),
        QByteArray(36, 'x'),
        QByteArray(),
        QByteArray(5'000, 'x'),
    };
    for (QByteArray const& bytes : damaged) {
        put_file(client_id_path(), bytes);
        QString error;
        EXPECT_FALSE(companion::load_or_create_companion_client_id(root(), &error)) << bytes.data();
        EXPECT_EQ(error, u"stored identity is invalid") << bytes.data();
        // The file is left as it was. Writing a new identifier over it would quietly give the
        // profile another identity.
        EXPECT_EQ(file_bytes(client_id_path()), bytes);
    }
    put_file(client_id_path(), id.toUtf8());
    EXPECT_EQ(companion::load_or_create_companion_client_id(root()), id);
}

TEST_F(Profile_identifier, installation_failures_name_the_identifier_file)
{
    put_file(installation_id_path(), "damaged");
    QString error;
    EXPECT_FALSE(load_or_create_installation_id(root(), &error));
    // The general function wraps the inner reason in a sentence that names the file, with the
    // separators of the platform.
    EXPECT_EQ(error,
        QStringLiteral("Installation identity '%1' is unavailable: stored identity is invalid.")
            .arg(QDir::toNativeSeparators(installation_id_path())));

    error.clear();
    // A relative root is refused and not resolved against the working directory, so the message
    // shows the path as it was given.
    EXPECT_FALSE(load_or_create_installation_id(QStringLiteral("relative/root"), &error));
    EXPECT_EQ(error,
        QStringLiteral("Installation identity 'relative/root/Sembranova/Corvantic/"
                       "companion/installation_id' is unavailable: the profile data "
                       "location is unavailable."));

    // Success clears whatever the slot held.
    error = QStringLiteral("an earlier failure");
    // A new root is needed because the damaged file is still in place under root().
    QString const other_root = temporary_path(QStringLiteral("other"));
    EXPECT_TRUE(load_or_create_installation_id(other_root, &error));
    EXPECT_TRUE(error.isEmpty());
}

TEST_F(Profile_identifier, generic_routine_reports_directory_failures)
{
    QString error;
    EXPECT_FALSE(load_or_create_profile_identifier(QStandardPaths::AppLocalDataLocation,
        QStringLiteral("companion"), QStringLiteral("client_id"), QStringLiteral("relative"),
        &error));
    EXPECT_EQ(error, u"the profile data location is unavailable");

    // A plain file takes the name of the parent directory, so "blocked/inner" cannot be made below
    // it.
    put_file(root() + QStringLiteral("/blocked"), "a file where the directory belongs");
    EXPECT_FALSE(load_or_create_profile_identifier(QStandardPaths::AppLocalDataLocation,
        QStringLiteral("blocked/inner"), QStringLiteral("id"), root(), &error));
    EXPECT_EQ(error,
        QStringLiteral("could not create profile data directory %1/blocked/inner").arg(root()));
}

TEST_F(Profile_identifier, another_process_holding_the_lock_makes_creation_fail)
{
    // The helper puts its lock file in this directory, which the loader has not had a chance to
    // create yet.
    ASSERT_TRUE(QDir().mkpath(root() + QStringLiteral("/companion")));
    Helper_process holder(
        { QStringLiteral("hold-lock"), client_id_path() + QStringLiteral(".lock") });
    // Waiting for this line removes the race: from here on the lock is known to be held.
    ASSERT_EQ(holder.read_line(), u"locked");

    QString error;
    EXPECT_FALSE(companion::load_or_create_companion_client_id(root(), &error));
    EXPECT_EQ(error, u"could not lock identity storage");
    // A call that did not get the lock must not have written an identifier.
    EXPECT_FALSE(QFileInfo::exists(client_id_path()));
    holder.release();
    EXPECT_EQ(holder.exit_code(), 0);

    EXPECT_TRUE(companion::load_or_create_companion_client_id(root(), &error))
        << error.toStdString();
}

TEST_F(Profile_identifier, a_lock_let_go_while_waiting_is_taken)
{
    ASSERT_TRUE(QDir().mkpath(root() + QStringLiteral("/companion")));
    Helper_process holder(
        { QStringLiteral("hold-lock"), client_id_path() + QStringLiteral(".lock") });
    ASSERT_EQ(holder.read_line(), u"locked");

    // Copied on this thread, so the other one does not reach into the fixture.
    QString const profile = root();
    // The launch policy matters: a deferred call would not run until get(), after the release, and
    // would have nothing to wait for.
    std::future<std::optional<QString>> waiting = std::async(std::launch::async,
        [profile] { return companion::load_or_create_companion_client_id(profile); });
    // The other thread may or may not have reached the lock by now; the result has to be the same
    // in both orders.
    holder.release();
    std::optional<QString> const id = waiting.get();
    ASSERT_TRUE(id.has_value());
    EXPECT_EQ(file_bytes(client_id_path()), id->toUtf8());
}

TEST_F(Profile_identifier, a_holder_killed_while_a_call_waits_lets_it_through)
{
    ASSERT_TRUE(QDir().mkpath(root() + QStringLiteral("/companion")));
    Helper_process holder(
        { QStringLiteral("hold-lock"), client_id_path() + QStringLiteral(".lock") });
    ASSERT_EQ(holder.read_line(), u"locked");

    QString const profile = root();
    std::future<std::optional<QString>> waiting = std::async(std::launch::async,
        [profile] { return companion::load_or_create_companion_client_id(profile); });
    // Unlike a release, a kill gives the helper no chance to clean up, so the waiting call has to
    // get through on what a dead holder leaves. Should this check fail, the future's destructor
    // still waits for the call.
    ASSERT_TRUE(holder.kill());
    std::optional<QString> const id = waiting.get();
    ASSERT_TRUE(id.has_value());
    EXPECT_EQ(file_bytes(client_id_path()), id->toUtf8());
}

TEST_F(Profile_identifier, a_lock_file_left_by_a_dead_process_does_not_block)
{
    ASSERT_TRUE(QDir().mkpath(root() + QStringLiteral("/companion")));
    // Empty: killed before it wrote a word; otherwise what a lock file naming its holder held.
    for (QByteArray const& left :
        { QByteArray(), QByteArray("4194302\nstorage_test_helper\nlocalhost\n") }) {
        // In the second round the identifiers from the first are already there, so that round
        // checks reading past a leftover lock file and not creation.
        put_file(client_id_path() + QStringLiteral(".lock"), left);
        put_file(installation_id_path() + QStringLiteral(".lock"), left);
        QString error;
        EXPECT_TRUE(companion::load_or_create_companion_client_id(root(), &error))
            << error.toStdString();
        EXPECT_TRUE(load_or_create_installation_id(root(), &error)) << error.toStdString();
    }
}

TEST_F(Profile_identifier, a_process_killed_while_creating_it_never_leaves_it_locked)
{
    constexpr int kills = 68;
    // Drawn anew for each run and shown with a failure, so that the sequence of kill moments can
    // be tied to a seed.
    unsigned const seed = std::random_device()();
    SCOPED_TRACE(::testing::Message() << "seed " << seed);
    std::mt19937 random(seed);

    for (int round = 0; round < kills; ++round) {
        SCOPED_TRACE(::testing::Message() << "round " << round);
        kill_helper_at_random_moment({ QStringLiteral("identity-loop"), root() }, random);
        // A fatal failure inside the helper function returns only from that function; this check
        // ends the loop as well.
        ASSERT_FALSE(HasFatalFailure());

        // Whatever the killed process left, the next call gets through within its wait, and
        // the identifier it gives is whole and stays.
        QString error;
        std::optional<QString> const id =
            companion::load_or_create_companion_client_id(root(), &error);
        // An identifier cut off halfway would fail here too, since a damaged file is refused and
        // never repaired.
        ASSERT_TRUE(id.has_value()) << error.toStdString();
        EXPECT_TRUE(companion::is_canonical_identity(*id)) << id->toStdString();
        EXPECT_EQ(file_bytes(client_id_path()), id->toUtf8());
        EXPECT_EQ(companion::load_or_create_companion_client_id(root(), &error), id);
    }
}

TEST_F(Profile_identifier, processes_creating_it_at_once_agree_on_one_identifier)
{
    std::vector<std::unique_ptr<Helper_process>> helpers;
    // All six are started before the first is waited for, so that their calls can overlap.
    for (int i = 0; i < 6; ++i)
        helpers.push_back(
            std::make_unique<Helper_process>(QStringList { QStringLiteral("client-id"), root() }));
    QStringList ids;
    for (auto& helper : helpers)
        ids.append(helper->finish());
    // Leaves one entry exactly when all the helpers printed the same text. The length check after
    // it rules out that they agreed on something empty.
    ids.removeDuplicates();
    ASSERT_EQ(ids.size(), 1) << ids.join(u' ').toStdString();
    EXPECT_EQ(ids.front().size(), 36) << ids.front().toStdString();
    EXPECT_EQ(file_bytes(client_id_path()), ids.front().toUtf8());
    // The identifier is the sole entry, so neither a lock nor a temporary file was left by any of
    // the six.
    EXPECT_EQ(file_names(root() + QStringLiteral("/companion")),
        QStringList { QStringLiteral("client_id") });
}

} // namespace
} // namespace corvantic
