/*
 * Checks that a lock file admits one holder at a time, whether the contenders are threads or
 * processes, and that the lock ends with its holder. Two shared probes do the checking: one
 * expects a newcomer to be refused, the other expects it to get in. A test sets up a holder or a
 * leftover file and then calls a probe or takes the lock itself. Lock objects let go when they
 * leave scope, so scopes and thread joins decide when the next taker may start.
 */
#include "companion/storage/profile_lock_file.h"
#include "companion/tests/storage/storage_test_support.h"

#include <QFileInfo>

#include <atomic>
#include <future>
#include <gtest/gtest.h>
#include <thread>
#include <vector>

namespace corvantic {
namespace {

using namespace std::chrono_literals;
using testing::file_mode;
using testing::Helper_process;
using testing::put_file;
using testing::Storage_test;

class Profile_lock : public Storage_test {
protected:
    [[nodiscard]] QString path() const { return temporary_path(QStringLiteral("record.lock")); }

    // A taker in this thread fails at once, and after a short wait too.
    void expect_kept_out()
    {
        Profile_lock_file taker(path());
        QString error;
        EXPECT_FALSE(taker.try_lock(&error));
        EXPECT_EQ(error, QStringLiteral("lock file %1 is in use").arg(path()));
        // Emptied so that the second comparison cannot pass on text left by the first attempt.
        error.clear();
        EXPECT_FALSE(taker.lock_within(200ms, &error));
        EXPECT_EQ(error, QStringLiteral("lock file %1 is in use").arg(path()));
        EXPECT_FALSE(taker.is_locked());
    }

    // The taker gives the lock up as it goes out of scope, so the path is free again afterwards
    // and the probe can run in a loop.
    void expect_taken()
    {
        Profile_lock_file taker(path());
        QString error;
        EXPECT_TRUE(taker.try_lock(&error)) << error.toStdString();
        EXPECT_TRUE(taker.is_locked());
    }
};

TEST_F(Profile_lock, a_live_holder_keeps_others_out_until_it_lets_go)
{
    {
        SCOPED_TRACE("held by another thread of this process");
        std::promise<bool> held;
        std::promise<void> let_go;
        // The lock lives inside the thread's function: `held` reports the attempt, `let_go` keeps
        // the function from returning, and the join ensures the lock is gone before expect_taken
        // runs.
        std::thread holder([&] {
            Profile_lock_file lock(path());
            held.set_value(lock.try_lock());
            let_go.get_future().wait();
        });
        ASSERT_TRUE(held.get_future().get());
        expect_kept_out();
        let_go.set_value();
        holder.join();
        expect_taken();
    }
    {
        SCOPED_TRACE("held by another process");
        Helper_process holder({ QStringLiteral("hold-lock"), path() });
        ASSERT_EQ(holder.read_line(), u"locked");
        expect_kept_out();
        holder.release();
        EXPECT_EQ(holder.exit_code(), 0);
        expect_taken();
    }
}

TEST_F(Profile_lock, a_killed_holder_lets_go_at_once)
{
    Helper_process holder({ QStringLiteral("hold-lock"), path() });
    ASSERT_EQ(holder.read_line(), u"locked");
    ASSERT_TRUE(holder.kill());
    EXPECT_TRUE(QFileInfo::exists(path())) << "a killed holder cannot clean up";
    expect_taken();

    Helper_process next_holder({ QStringLiteral("hold-lock"), path() });
    ASSERT_EQ(next_holder.read_line(), u"locked");
    QString const lock_path = path();
    // The waiter may begin before or after the kill; either way it must get the lock within its 60
    // seconds.
    std::future<bool> waiting = std::async(std::launch::async, [lock_path] {
        Profile_lock_file waiter(lock_path);
        return waiter.lock_within(60s);
    });
    ASSERT_TRUE(next_holder.kill());
    EXPECT_TRUE(waiting.get());
}

TEST_F(Profile_lock, files_left_on_disk_do_not_block)
{
    struct Left_file {
        char const* name;
        QByteArray bytes;
        QFile::Permissions permissions;
    };
    QFile::Permissions const read_write = QFile::ReadOwner | QFile::WriteOwner;
    Left_file const cases[] = {
        { "empty, its holder killed before it wrote a word", QByteArray(), read_write },
        { "naming a holder that is gone", QByteArray("4194302\nstorage_test_helper\nlocalhost\n"),
            read_write },
        { "read-only", QByteArray(), QFile::ReadOwner },
    };
    for (Left_file const& left : cases) {
        SCOPED_TRACE(left.name);
        put_file(path(), left.bytes);
        // Set after the bytes are written, since an ordinary user could not fill a file that is
        // already read-only.
        ASSERT_TRUE(QFile::setPermissions(path(), left.permissions));
        expect_taken();
    }
}

TEST_F(Profile_lock, a_new_lock_file_is_owner_only_and_goes_with_its_holder)
{
    Profile_lock_file lock(path());
    ASSERT_TRUE(lock.try_lock());
    EXPECT_EQ(file_mode(path()), 0600U);
    // Holds are not counted: after two successful takes, the single unlock below frees the lock
    // and removes the file.
    EXPECT_TRUE(lock.try_lock()) << "taking a held lock again keeps it";
    lock.unlock();
    EXPECT_FALSE(lock.is_locked());
    EXPECT_FALSE(QFileInfo::exists(path()));
}

TEST_F(Profile_lock, failures_are_reported)
{
    QString const missing_directory = temporary_path(QStringLiteral("missing/record.lock"));
    QString const directory = temporary_path(QStringLiteral("a-directory"));
    ASSERT_TRUE(QDir().mkpath(directory));
    // Both paths fail when the file is opened, not when it is locked: one has no parent directory,
    // the other is itself a directory. The text after the colon is left unchecked.
    for (QString const& lock_path : { missing_directory, directory }) {
        Profile_lock_file lock(lock_path);
        QString error;
        EXPECT_FALSE(lock.try_lock(&error));
        EXPECT_TRUE(
            error.startsWith(QStringLiteral("could not open lock file %1: ").arg(lock_path)))
            << error.toStdString();
        error.clear();
        EXPECT_FALSE(lock.lock_within(60s, &error)) << "an error is not waited out";
        EXPECT_TRUE(error.startsWith(QStringLiteral("could not open lock file ")));
    }
}

TEST_F(Profile_lock, threads_taking_it_in_turns_are_never_inside_together)
{
    constexpr int threads = 6;
    constexpr int rounds = 200;
    std::atomic<int> inside { 0 };
    std::atomic<int> overlaps { 0 };
    std::atomic<int> failures { 0 };
    QString const lock_path = path();
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t) {
        workers.emplace_back([&] {
            for (int round = 0; round < rounds; ++round) {
                Profile_lock_file lock(lock_path);
                if (!lock.lock_within(60s)) {
                    ++failures;
                    continue;
                }
                // fetch_add returns the count before this thread entered: 0 when alone, 1 or more
                // when another holder is inside. The count drops again before `lock` leaves scope,
                // so a correct handover never looks like an overlap. The yield gives other threads
                // a chance to intrude.
                if (inside.fetch_add(1) != 0)
                    ++overlaps;
                std::this_thread::yield();
                inside.fetch_sub(1);
            }
        });
    }
    for (std::thread& worker : workers)
        worker.join();
    EXPECT_EQ(overlaps.load(), 0);
    EXPECT_EQ(failures.load(), 0);
    EXPECT_FALSE(QFileInfo::exists(lock_path));
}

} // namespace
} // namespace corvantic
