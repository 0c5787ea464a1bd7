// The native watcher over real trees: what it answers before it has directories, the depth it
// gives plain directories, relative directories, and the two callbacks a failed coverage reaches.

#include "filesystem_observation/detail/direct_registry.h"
#include "filesystem_observation/native_watcher.h"

#include <QDeadlineTimer>
#include <QDir>
#include <QTemporaryDir>
#include <QThread>

#include <chrono>
#include <functional>
#include <gtest/gtest.h>
#include <mutex>
#include <stdexcept>
#include <string>

namespace kzr::filesystem_observation {
namespace {

using namespace std::chrono_literals;

// Polls rather than waits for a signal, because the callbacks and counts it watches may change on
// another thread. The condition is tested before the deadline, so one that already holds returns
// at once, and one that becomes true during the last sleep still counts.
bool eventually(std::function<bool()> const& condition)
{
    QDeadlineTimer const deadline(60s);
    while (!condition()) {
        if (deadline.hasExpired())
            return false;
        QThread::msleep(5);
    }
    return true;
}

// `levels` directories nested in one another below `root`.
bool make_chain(QString const& root, int levels)
{
    QString path = root;
    // Two levels under /x/tree give /x/tree/d0/d1. Zero levels leave the path at the root, which
    // mkpath then creates alone.
    for (int i = 0; i < levels; ++i)
        path += QStringLiteral("/d%1").arg(i);
    return QDir().mkpath(path);
}

// What reached the two callbacks, in order.
struct Calls {
    // Guards the list, so a callback can append on another thread while the test polls for what
    // has arrived.
    std::mutex mutex;
    QStringList seen;

    void add(QString const& what)
    {
        std::lock_guard const lock(mutex);
        seen.append(what);
    }
    QStringList taken()
    {
        std::lock_guard const lock(mutex);
        // The copy is made while the lock is still held, so the caller can search it without
        // locking.
        return seen;
    }
};

// The callbacks keep a plain pointer, so the recorder must outlive the watcher. Without a recorder
// they do nothing, but the batch callback still exists, which the constructor insists on.
Native_watcher watcher_for(Watch_mode mode, Calls* calls = nullptr)
{
    return Native_watcher(
        [calls](Native_batch const& batch) {
            if (calls)
                calls->add(QStringLiteral("batch %1 %2").arg(batch.root).arg(int(batch.reason)));
        },
        mode, QStringLiteral("test"), nullptr,
        [calls](QString const& root) {
            if (calls)
                calls->add(QStringLiteral("failure %1").arg(root));
        },
        nullptr);
}

TEST(Native_watcher, refuses_an_empty_batch_callback)
{
    try {
        Native_watcher const watcher(
            nullptr, Watch_mode::expanded, QStringLiteral("test"), nullptr, nullptr, nullptr);
        FAIL() << "accepted";
    } catch (std::invalid_argument const& error) {
        // Wrapping the message in std::string makes this a comparison of text; two character
        // pointers would be compared by address.
        EXPECT_EQ(std::string(error.what()), "Native watcher requires a batch callback");
    }
}

TEST(Native_watcher, answers_before_it_has_directories)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    Native_watcher fresh = watcher_for(Watch_mode::expanded);
    // An empty list counts as having no directories at all: the status is failed with the inactive
    // message, and the revision stays 0.
    fresh.set_directories({});
    coverage_status_t status = fresh.coverage_status(dir.path());
    EXPECT_EQ(status.state, Coverage_state::failed);
    EXPECT_EQ(status.message, QStringLiteral("Directory watcher is inactive"));
    EXPECT_FALSE(fresh.covers_directory(dir.path()));
    EXPECT_EQ(fresh.coverage_revision(dir.path()), 0u);
    // No registry was made for an empty list.
    EXPECT_EQ(fresh.resource_counts().registry_threads, 0u);

    // A registry alone changes the answer. With one set but no directories given yet, the same
    // question yields pending with no message instead of failed.
    Native_watcher given = watcher_for(Watch_mode::expanded);
    given.set_direct_registry(
        std::make_shared<detail::Direct_registry>(detail::direct_limits_t {}));
    status = given.coverage_status(dir.path());
    EXPECT_EQ(status.state, Coverage_state::pending);
    EXPECT_TRUE(status.message.isEmpty());
}

TEST(Native_watcher, plain_directories_reach_three_levels_when_depth_limited)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    QString const root = dir.path() + "/tree";
    // The chain runs from d0 to d4 below the root. Depth limiting stops at d2, giving 1 + 3 + 1 =
    // 5 entries, while expanded mode reaches d4 for 1 + 5 + 1 = 7.
    ASSERT_TRUE(make_chain(root, 5));
    struct Case {
        char const* name;
        Watch_mode mode;
        // The root, the levels armed below it, and the folder holding it.
        int entries;
    } const cases[] = {
        { "depth limited", Watch_mode::depth_limited, 1 + 3 + 1 },
        { "expanded", Watch_mode::expanded, 1 + 5 + 1 },
        { "roots only", Watch_mode::roots_only, 1 + 1 },
    };
    for (Case const& test : cases) {
        SCOPED_TRACE(test.name);
        Native_watcher watcher = watcher_for(test.mode);
        // A watcher of its own returns once coverage has settled.
        watcher.set_directories({ root });
        EXPECT_TRUE(watcher.covers_directory(root));
        EXPECT_NE(watcher.coverage_revision(root), 0u);
        EXPECT_TRUE(eventually([&] {
            // One snapshot serves both comparisons, so the total and the armed count belong to the
            // same moment. Requiring both to equal the expected number also rules out entries that
            // are planned but not armed.
            resource_counts_t const counts = watcher.resource_counts();
            return counts.entries == test.entries && counts.armed_entries == test.entries;
        })) << watcher.resource_counts().entries;
    }
}

TEST(Native_watcher, a_relative_directory_is_taken_from_the_current_one)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    ASSERT_TRUE(QDir().mkpath(dir.path() + "/here"));
    QString const previous = QDir::currentPath();
    ASSERT_TRUE(QDir::setCurrent(dir.path()));
    Native_watcher watcher = watcher_for(Watch_mode::roots_only);
    watcher.set_directories({ QStringLiteral("here") });
    // The current directory belongs to the whole process, so it is put back before the checks.
    // Coverage of the absolute path then shows that the name was resolved inside set_directories,
    // not when the question is asked.
    ASSERT_TRUE(QDir::setCurrent(previous));
    EXPECT_TRUE(watcher.covers_directory(dir.path() + "/here"));
    // Clearing brings back the inactive message, the same answer a watcher gives that never had a
    // directory.
    watcher.clear();
    EXPECT_FALSE(watcher.covers_directory(dir.path() + "/here"));
    EXPECT_EQ(watcher.coverage_status(dir.path() + "/here").message,
        QStringLiteral("Directory watcher is inactive"));
}

TEST(Native_watcher, a_failed_coverage_reaches_the_batch_callback_then_the_failure_callback)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    QString const root = dir.path() + "/tree";
    ASSERT_TRUE(make_chain(root, 2));
    // Declared before the watcher, and so destroyed after it, because the callbacks write through
    // a pointer to it.
    Calls calls;
    Native_watcher watcher = watcher_for(Watch_mode::expanded, &calls);
    detail::direct_limits_t limits;
    // Too little for planning even this small tree, so the expansion fails with the budget message
    // checked at the end.
    limits.plan_memory_bytes = 64;
    watcher.set_direct_registry(std::make_shared<detail::Direct_registry>(limits));
    watcher.set_directories({ root });

    QString const batch =
        QStringLiteral("batch %1 %2").arg(root).arg(int(Native_reason::coverage_failed));
    QString const failure = QStringLiteral("failure %1").arg(root);
    ASSERT_TRUE(eventually([&] { return calls.taken().contains(failure); }));
    // Order and counts are read from one copy, since a later call could return a longer list.
    QStringList const seen = calls.taken();
    // The failure must come directly after its batch. With no batch at all, -1 + 1 = 0 would still
    // match a failure at index 0; the count comparison below catches that.
    EXPECT_EQ(seen.indexOf(batch) + 1, seen.indexOf(failure));
    EXPECT_EQ(seen.count(failure), seen.count(batch));
    EXPECT_EQ(watcher.coverage_status(root).message,
        QStringLiteral("Directory expansion memory budget exhausted"));
}

} // namespace
} // namespace kzr::filesystem_observation
