// The direct registry over real trees in temporary folders: coverage as it comes up, changes
// inside covered trees, budgets, missing roots, shared and replaced roots, a bind mount laid over
// an armed directory, and client callbacks that throw or detach.

#include "filesystem_observation/detail/direct_registry.h"
#include "filesystem_observation/tests/mount_namespace.h"

#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QThread>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <gtest/gtest.h>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <sys/mount.h>

namespace kzr::filesystem_observation::detail {
namespace {

using namespace std::chrono_literals;
using kzr::path_name::Policy_epoch;
using native_testing::Child;

// An upper bound for slow machines; the waits end as soon as their condition holds.
constexpr auto patience = 60s;

QString const armed_text =
    QStringLiteral("Native directory coverage armed; reconciliation required");

// For state that can be read only by polling, such as resource counts. The condition is tested
// before the deadline, so one that holds already succeeds without a sleep.
bool eventually(std::function<bool()> const& condition)
{
    QDeadlineTimer const deadline(patience);
    while (!condition()) {
        if (deadline.hasExpired())
            return false;
        QThread::msleep(5);
    }
    return true;
}

// Keeps every batch a client is given, for the test thread to wait on.
class Recorder {
public:
    // The callback captures `this` and runs on registry threads, so a recorder must outlive the
    // registry it is attached to. The tests declare it first for that reason.
    std::function<void(Native_batch const&)> callback()
    {
        return [this](Native_batch const& batch) {
            std::lock_guard lock(m_mutex);
            m_batches.append(batch);
            m_changed.notify_all();
        };
    }

    // The first batch from position `from` on that passes `test`.
    std::optional<Native_batch> wait_for(
        std::function<bool(Native_batch const&)> const& test, qsizetype from = 0)
    {
        std::unique_lock lock(m_mutex);
        std::optional<Native_batch> found;
        // Tests the batches already kept before sleeping, and tests again on each notification, so
        // one that arrived before the call is not missed. After `patience` the result stays empty.
        m_changed.wait_for(lock, patience, [&] {
            for (qsizetype i = from; i < m_batches.size(); ++i) {
                if (test(m_batches[i])) {
                    found = m_batches[i];
                    return true;
                }
            }
            return false;
        });
        return found;
    }

    // Returns a copy, which the caller can go through while the registry keeps adding batches.
    QList<Native_batch> batches() const
    {
        std::lock_guard lock(m_mutex);
        return m_batches;
    }

    // Taken before an action and passed to wait_for() as `from`, it keeps batches from before the
    // action from matching.
    qsizetype size() const
    {
        std::lock_guard lock(m_mutex);
        return m_batches.size();
    }

private:
    mutable std::mutex m_mutex;
    std::condition_variable m_changed;
    QList<Native_batch> m_batches;
};

// `widths[0]` directories d0, d1... in `root`, `widths[1]` in each of those, and so on; returns
// how many were made.
int make_tree(QString const& root, QList<int> widths)
{
    // Widths of 3, 3 and 3 make 3 + 9 + 27 = 39 directories, and widths of 2 and 1 make 2 + 2 = 4;
    // `root` itself is not counted. The list is passed by value because each level takes its own
    // first entry off it.
    if (widths.isEmpty())
        return 0;
    int const width = widths.takeFirst();
    int made = 0;
    for (int i = 0; i < width; ++i) {
        QString const directory = root + QStringLiteral("/d%1").arg(i);
        if (!QDir().mkpath(directory))
            return -1;
        // A failure further down comes back as -1 and is passed up before it can be added to the
        // count.
        int const below = make_tree(directory, widths);
        if (below < 0)
            return -1;
        made += 1 + below;
    }
    return made;
}

// Appends, so writing to an existing file changes it without truncating it first, and a missing
// file is created. Empty content succeeds too: zero bytes written equals a size of zero.
bool write_file(QString const& path, QByteArray const& content = {})
{
    QFile file(path);
    return file.open(QIODevice::WriteOnly | QIODevice::Append)
        && file.write(content) == content.size();
}

Event created_file(QString const& path)
{
    return { path, QString(), Event::created, Event::file };
}

Event created_directory(QString const& path)
{
    return { path, QString(), Event::created, Event::directory };
}

// Matches on the whole event, so the path, the kind of change and the file or directory type must
// agree. The event is captured by value, as the returned test outlives the argument.
auto carrying(Event const& event)
{
    return [event](Native_batch const& batch) { return batch.events.contains(event); };
}

// Matches a batch that reports on a whole root and names no single change. The text and the
// coverage flags are left for the caller to check.
auto reconciliation_of(QString const& root, Native_reason reason)
{
    return [root, reason](Native_batch const& batch) {
        return batch.root == root && batch.events.isEmpty() && batch.reason == reason;
    };
}

// Interests of one client, handed over in one call.
struct Interests {
    QList<Watch_spec> specs;
    Watch_mode mode = Watch_mode::expanded;
    // Kept with the interests, so giving the same object twice hands over the same epoch and the
    // registry can recognise an unchanged configuration.
    std::shared_ptr<Policy_epoch> epoch = std::make_shared<Policy_epoch>();
    std::function<bool(QString const&, QString const&)> filter;
    unsigned long long filter_revision = 0;

    // With `wait_settled` left true, the tests read the coverage as soon as this returns. Passing
    // false lets a test act while the tree is still being listed.
    void give(Direct_registry& registry, unsigned long long client, bool wait_settled = true) const
    {
        registry.replace(client, specs, mode, epoch, filter, wait_settled, filter_revision);
    }
};

// The depth of 0 does not limit an expanded watch, which covers whole trees in these tests. In
// depth_limited mode the same 0 makes the root a leaf.
Interests interests_in(QStringList const& directories, Watch_mode mode = Watch_mode::expanded)
{
    Interests interests;
    for (QString const& directory : directories)
        interests.specs.append({ directory, 0 });
    interests.mode = mode;
    return interests;
}

direct_limits_t roomy_limits()
{
    direct_limits_t limits;
    // Comes to 268,435,456 bytes, for the trees of 3000 directories.
    limits.plan_memory_bytes = 256ull * 1024 * 1024;
    return limits;
}

TEST(Direct_registry, refuses_an_empty_callback)
{
    Direct_registry registry({});
    EXPECT_THROW(registry.attach({}), std::invalid_argument);
}

TEST(Direct_registry, answers_for_directories_outside_its_interests)
{
    QTemporaryDir dir;
    QString const watched = dir.path() + "/watched";
    ASSERT_TRUE(QDir().mkdir(watched));
    Recorder recorder;
    Direct_registry registry({});
    // This client stays without interests, so the first case can tell "pending" from the failure
    // given for a directory outside the interests.
    unsigned long long const fresh = registry.attach(recorder.callback());
    unsigned long long const configured = registry.attach(recorder.callback());
    interests_in({ watched }).give(registry, configured);

    struct Case {
        char const* name;
        unsigned long long client;
        QString directory;
        coverage_status_t status;
    } const cases[] = {
        { "a client never given interests", fresh, watched, { Coverage_state::pending, {} } },
        { "an unknown client", 99, watched,
            { Coverage_state::failed, "Directory is not an observed interest" } },
        { "outside every interest", configured, watched + "/elsewhere",
            { Coverage_state::failed, "Directory is not an observed interest" } },
        { "a watched directory", configured, watched, { Coverage_state::covered, {} } },
    };
    for (Case const& test : cases) {
        SCOPED_TRACE(test.name);
        coverage_status_t const status = registry.coverage_status(test.client, test.directory);
        EXPECT_EQ(status.state, test.status.state);
        EXPECT_EQ(status.message, test.status.message);
        // covers() must agree with coverage_status() in each case: true for a covered directory,
        // false for a pending or failed one.
        EXPECT_EQ(registry.covers(test.client, test.directory),
            test.status.state == Coverage_state::covered);
    }
    // Revision 0 means there is nothing to report on yet; a configured root has a nonzero one.
    EXPECT_EQ(registry.revision(fresh, watched), 0u);
    EXPECT_NE(registry.revision(configured, watched), 0u);
}

TEST(Direct_registry, covers_an_expanded_tree_and_announces_it_once)
{
    QTemporaryDir dir;
    QString const root = dir.path() + "/tree";
    ASSERT_EQ(make_tree(root, { 3, 3, 3 }), 39);
    Recorder recorder;
    Direct_registry registry({});
    unsigned long long const client = registry.attach(recorder.callback());
    Interests const interests = interests_in({ root });

    interests.give(registry, client);
    EXPECT_EQ(registry.coverage_status(client, root).state, Coverage_state::covered);
    // The announcement is already recorded when give() returns, so the first batch can be read
    // without waiting.
    QList<Native_batch> const batches = recorder.batches();
    ASSERT_FALSE(batches.isEmpty());
    Native_batch const& first = batches.first();
    EXPECT_EQ(first.root, root);
    EXPECT_EQ(first.scope, root);
    EXPECT_TRUE(first.events.isEmpty());
    // Changes made before the watches were armed went unseen, so the first announcement asks for a
    // rescan although it carries no events.
    EXPECT_TRUE(first.rescan);
    EXPECT_EQ(first.reason, Native_reason::identity_lost);
    EXPECT_EQ(first.reason_text, armed_text);
    // A root's first announcement is marked pending and not armed. The filter test further down
    // shows the reverse for a root that was already being watched.
    EXPECT_TRUE(first.coverage_pending);
    EXPECT_FALSE(first.coverage_armed);
    EXPECT_NE(first.coverage_revision, 0u);
    EXPECT_EQ(registry.revision(client, root), first.coverage_revision);

    // The tree's 40 directories and the folder holding it, each armed once.
    ASSERT_TRUE(eventually([&] {
        resource_counts_t const counts = registry.resource_counts();
        // 39 directories below the root, the root itself and the folder above it make 41. The
        // counts are polled because they may settle after the root is reported covered.
        return counts.entries == 41 && counts.armed_entries == 41 && counts.open_nodes == 0;
    }));
    resource_counts_t const counts = registry.resource_counts();
    EXPECT_EQ(counts.unarmed_entries, 0);
    EXPECT_EQ(counts.entry_count, 41);
    EXPECT_EQ(counts.armed_count, 41);
    EXPECT_EQ(counts.failed_nodes, 0);
    EXPECT_EQ(counts.excess_registrations, 0u);
    EXPECT_EQ(counts.registry_threads, 2u);
    EXPECT_GT(counts.native_bytes, 0u);
    EXPECT_GT(counts.plan_bytes, 0u);

    // The same interests again are no new configuration: nothing is announced, so the next batch
    // is the change made afterwards.
    qsizetype const before = recorder.size();
    interests.give(registry, client);
    QString const file = root + "/d0/d1/file";
    ASSERT_TRUE(write_file(file));
    ASSERT_TRUE(recorder.wait_for(carrying(created_file(file)), before));
    // Looks at the exact position where the next batch lands. An extra announcement caused by the
    // repeated interests would take that place and fail the check.
    EXPECT_TRUE(recorder.batches()[before].events.contains(created_file(file)));
    // Repeating the interests and creating a file both leave coverage alone, so the revision stays
    // the same.
    EXPECT_EQ(registry.revision(client, root), first.coverage_revision);
}

TEST(Direct_registry, follows_changes_inside_a_covered_tree)
{
    QTemporaryDir dir;
    QString const root = dir.path() + "/tree";
    ASSERT_EQ(make_tree(root, { 3, 3, 3 }), 39);
    QString const file = root + "/d0/file";
    // The file exists before the watch starts, so appending to it later gives a modification and
    // not a creation.
    ASSERT_TRUE(write_file(file));
    Recorder recorder;
    Direct_registry registry({});
    unsigned long long const client = registry.attach(recorder.callback());
    interests_in({ root }).give(registry, client);
    ASSERT_TRUE(registry.covers(client, root));
    // Waits for an exact count with nothing left open and the root covered. Each step below then
    // starts from a settled tree and the sums can be exact.
    auto const entries_are = [&](int count) {
        return eventually([&] {
            resource_counts_t const counts = registry.resource_counts();
            return counts.entries == count && counts.armed_entries == count
                && counts.open_nodes == 0 && registry.covers(client, root);
        });
    };
    ASSERT_TRUE(entries_are(41));

    {
        SCOPED_TRACE("a file modified");
        qsizetype const before = recorder.size();
        ASSERT_TRUE(write_file(file, "more"));
        Event const modified { file, QString(), Event::modified, Event::file };
        std::optional<Native_batch> const batch = recorder.wait_for(carrying(modified), before);
        ASSERT_TRUE(batch);
        EXPECT_EQ(batch->root, root);
        // A change to a file in an armed directory is fully described by its event, so no rescan
        // is asked for.
        EXPECT_FALSE(batch->rescan);
        EXPECT_TRUE(registry.covers(client, root));
    }
    {
        SCOPED_TRACE("a subdirectory made");
        qsizetype const before = recorder.size();
        QString const made = root + "/d0/made";
        ASSERT_TRUE(QDir().mkdir(made));
        std::optional<Native_batch> const batch =
            recorder.wait_for(carrying(created_directory(made)), before);
        ASSERT_TRUE(batch);
        // A new directory does need one: something may have been put into it before its own watch
        // was armed.
        EXPECT_TRUE(batch->rescan);
        EXPECT_TRUE(batch->rename_endpoints_only);
        // One more than the 41 from before. The wait has to come before the next write, which
        // could otherwise happen while the new directory is not yet watched.
        ASSERT_TRUE(entries_are(42));
        // Listed and armed: what happens inside it is seen.
        QString const inner = made + "/inner";
        ASSERT_TRUE(write_file(inner));
        EXPECT_TRUE(recorder.wait_for(carrying(created_file(inner)), before));
    }
    {
        SCOPED_TRACE("a subtree removed");
        ASSERT_TRUE(QDir(root + "/d1").removeRecursively());
        // With widths of 3, 3 and 3, d1 stands for itself, its 3 children and their 9 children, 13
        // in all. That leaves 42 - 13 = 29 entries.
        EXPECT_TRUE(entries_are(42 - 13));
        // Removed directories must drop out of the registry rather than stay behind as failures.
        EXPECT_EQ(registry.resource_counts().failed_nodes, 0);
    }
}

TEST(Direct_registry, an_exhausted_registration_budget_fails_until_room_frees)
{
    QTemporaryDir dir;
    QString const first = dir.path() + "/first";
    QString const second = dir.path() + "/second";
    ASSERT_TRUE(QDir().mkdir(first));
    ASSERT_TRUE(QDir().mkdir(second));
    direct_limits_t limits;
    // Room for the shared parent folder and one watched directory. Two clients with a directory
    // each would need three.
    limits.max_native_registrations = 2;
    Recorder holder_batches;
    Recorder waiter_batches;
    Direct_registry registry(limits);
    unsigned long long const holder = registry.attach(holder_batches.callback());
    unsigned long long const waiter = registry.attach(waiter_batches.callback());

    // The folder and the first directory take both registrations.
    interests_in({ first }, Watch_mode::roots_only).give(registry, holder);
    ASSERT_TRUE(registry.covers(holder, first));
    // The parent folder is registered already, but `second` itself would be the third registration
    // and is refused.
    interests_in({ second }).give(registry, waiter);
    QString const exhausted = QStringLiteral("Native directory registration budget exhausted");
    coverage_status_t const status = registry.coverage_status(waiter, second);
    EXPECT_EQ(status.state, Coverage_state::failed);
    EXPECT_EQ(status.message, exhausted);
    std::optional<Native_batch> const failed =
        waiter_batches.wait_for(reconciliation_of(second, Native_reason::coverage_failed));
    ASSERT_TRUE(failed);
    EXPECT_EQ(failed->reason_text, exhausted);
    EXPECT_TRUE(failed->rescan);
    // Kept to show below that recovery counts as a change of coverage with a higher revision.
    unsigned long long const failed_revision = registry.revision(waiter, second);

    // Gives back the registration of `first`. The parent folder is still needed, so it and
    // `second` now make exactly two.
    registry.detach(holder);
    // Nothing on disk changes and no interests are given again. Coverage comes from the registry's
    // own retry, which is why this polls.
    ASSERT_TRUE(eventually([&] { return registry.covers(waiter, second); }));
    EXPECT_GT(registry.revision(waiter, second), failed_revision);
    std::optional<Native_batch> const armed =
        waiter_batches.wait_for(reconciliation_of(second, Native_reason::identity_lost));
    ASSERT_TRUE(armed);
    EXPECT_EQ(armed->reason_text, armed_text);
    // Retried every second, the same failure was announced once.
    QList<Native_batch> const batches = waiter_batches.batches();
    EXPECT_EQ(std::count_if(batches.cbegin(), batches.cend(),
                  reconciliation_of(second, Native_reason::coverage_failed)),
        1);
}

TEST(Direct_registry, a_tiny_plan_budget_fails_expansion)
{
    QTemporaryDir dir;
    QString const root = dir.path() + "/tree";
    ASSERT_EQ(make_tree(root, { 2 }), 2);
    direct_limits_t limits;
    // Too small to hold a plan for even two subdirectories, so expansion fails although native
    // registrations are plentiful.
    limits.plan_memory_bytes = 64;
    Recorder recorder;
    Direct_registry registry(limits);
    unsigned long long const client = registry.attach(recorder.callback());
    interests_in({ root }).give(registry, client);

    QString const exhausted = QStringLiteral("Directory expansion memory budget exhausted");
    coverage_status_t const status = registry.coverage_status(client, root);
    EXPECT_EQ(status.state, Coverage_state::failed);
    EXPECT_EQ(status.message, exhausted);
    std::optional<Native_batch> const batch =
        recorder.wait_for(reconciliation_of(root, Native_reason::coverage_failed));
    ASSERT_TRUE(batch);
    EXPECT_EQ(batch->reason_text, exhausted);
    // A failed expansion is a final answer for the moment, so the batch must not claim that
    // coverage is still coming.
    EXPECT_FALSE(batch->coverage_pending);
    resource_counts_t const counts = registry.resource_counts();
    // What the abandoned expansion had taken must be given back, and no directory may be left half
    // listed.
    EXPECT_EQ(counts.plan_bytes, 0u);
    EXPECT_EQ(counts.open_nodes, 0);
}

TEST(Direct_registry, a_missing_root_watches_its_nearest_ancestor_until_it_appears)
{
    QTemporaryDir dir;
    // None of the three levels exists, so the nearest existing ancestor is the temporary folder.
    QString const missing = dir.path() + "/a/b/c";
    Recorder recorder;
    Direct_registry registry({});
    unsigned long long const client = registry.attach(recorder.callback());
    interests_in({ missing }).give(registry, client);
    EXPECT_NE(registry.coverage_status(client, missing).state, Coverage_state::covered);
    // The folder holding the missing path is watched in its place.
    ASSERT_TRUE(eventually([&] {
        resource_counts_t const counts = registry.resource_counts();
        // The two entries are the missing root, which cannot be armed, and the temporary folder,
        // which is.
        return counts.entries == 2 && counts.armed_entries == 1;
    }));

    // Creates three levels in quick succession while only the folder above them is watched. The
    // event seen there is for "a", and the registry has to find its own way down to "c".
    ASSERT_TRUE(QDir().mkpath(missing));
    std::optional<Native_batch> const appeared =
        recorder.wait_for(carrying(created_directory(dir.path() + "/a")));
    ASSERT_TRUE(appeared);
    // The batch names the interest it serves, although the directory that appeared lies above it.
    EXPECT_EQ(appeared->root, missing);
    EXPECT_TRUE(eventually([&] { return registry.covers(client, missing); }));
    std::optional<Native_batch> const armed =
        recorder.wait_for(reconciliation_of(missing, Native_reason::identity_lost));
    ASSERT_TRUE(armed);
    EXPECT_EQ(armed->reason_text, armed_text);
}

TEST(Direct_registry, clients_of_one_directory_share_its_registration)
{
    QTemporaryDir dir;
    QString const root = dir.path() + "/tree";
    ASSERT_EQ(make_tree(root, { 1 }), 1);
    Recorder leaving_batches;
    Recorder staying_batches;
    Direct_registry registry({});
    unsigned long long const leaving = registry.attach(leaving_batches.callback());
    unsigned long long const staying = registry.attach(staying_batches.callback());
    interests_in({ root }).give(registry, leaving);
    interests_in({ root }).give(registry, staying);
    ASSERT_TRUE(registry.covers(leaving, root));
    ASSERT_TRUE(registry.covers(staying, root));

    // The directory, its subdirectory and the folder above: one registration each, whoever
    // watches them.
    auto const shared = [&] {
        resource_counts_t const counts = registry.resource_counts();
        // Two separate sets would need 6 entries, so a count of 3 shows that both clients share
        // them.
        return counts.entries == 3 && counts.armed_entries == 3 && counts.excess_registrations == 0;
    };
    ASSERT_TRUE(eventually(shared));

    registry.detach(leaving);
    // Ending one client must not disturb the other: coverage holds at once, with no need to arm
    // anything again.
    EXPECT_TRUE(registry.covers(staying, root));
    EXPECT_EQ(registry.coverage_status(leaving, root).message,
        QStringLiteral("Directory is not an observed interest"));
    qsizetype const before = staying_batches.size();
    QString const file = root + "/d0/file";
    ASSERT_TRUE(write_file(file));
    EXPECT_TRUE(staying_batches.wait_for(carrying(created_file(file)), before));
    // The three entries remain because the staying client still needs them.
    EXPECT_TRUE(eventually(shared));
}

TEST(Direct_registry, a_new_filter_keeps_continuity_and_a_new_depth_breaks_it)
{
    QTemporaryDir dir;
    QString const root = dir.path() + "/tree";
    ASSERT_EQ(make_tree(root, { 2, 1 }), 4);
    Recorder recorder;
    Direct_registry registry({});
    unsigned long long const client = registry.attach(recorder.callback());
    Interests interests = interests_in({ root });
    interests.give(registry, client);
    ASSERT_TRUE(registry.covers(client, root));
    std::optional<Native_batch> const first =
        recorder.wait_for(reconciliation_of(root, Native_reason::identity_lost));
    ASSERT_TRUE(first);
    EXPECT_TRUE(first->coverage_pending);
    // `coverage_armed` false means that changes may have gone unseen before this point, as they
    // must have for a root that was not watched before.
    EXPECT_FALSE(first->coverage_armed);

    struct Case {
        char const* name;
        std::function<void(Interests&)> change;
        // Whether the root was watched without a gap across the change, so that its new
        // announcement can say nothing was missed.
        bool continuous;
    } const cases[] = {
        { "a new filter revision", [](Interests& next) { ++next.filter_revision; }, true },
        { "a new depth", [](Interests& next) { next.specs[0].depth = 5; }, false },
    };
    for (Case const& test : cases) {
        SCOPED_TRACE(test.name);
        qsizetype const before = recorder.size();
        unsigned long long const earlier = registry.revision(client, root);
        // The changes add up: the second case keeps the raised filter revision and alters the
        // depth from 0 to 5 as well.
        test.change(interests);
        interests.give(registry, client);
        // The new root's own first reconciliation says whether anything may have been missed.
        std::optional<Native_batch> const batch = recorder.wait_for(
            [&](Native_batch const& candidate) {
                // The root and reason alone would also match an announcement of the old
                // configuration that arrives late. Requiring another revision rules that out.
                return reconciliation_of(root, Native_reason::identity_lost)(candidate)
                    && candidate.coverage_revision != earlier;
            },
            before);
        ASSERT_TRUE(batch);
        EXPECT_EQ(batch->reason_text, armed_text);
        // A new filter revision keeps the old watches going until the new ones take over, so it
        // reads as true. A new depth starts afresh and reads as false.
        EXPECT_EQ(batch->coverage_armed, test.continuous);
        EXPECT_FALSE(batch->coverage_pending);
        EXPECT_TRUE(registry.covers(client, root));
        EXPECT_GT(registry.revision(client, root), earlier);
    }
}

TEST(Direct_registry, a_depth_limited_root_lists_only_to_its_depth)
{
    QTemporaryDir dir;
    QString const root = dir.path() + "/tree";
    ASSERT_EQ(make_tree(root, { 2, 1 }), 4);
    Recorder recorder;
    Direct_registry registry({});
    unsigned long long const client = registry.attach(recorder.callback());
    Interests interests = interests_in({ root }, Watch_mode::depth_limited);
    // Overrides the 0 set by interests_in(): the root is listed, while its subdirectories are
    // watched but not listed.
    interests.specs[0].depth = 1;
    interests.give(registry, client);
    ASSERT_TRUE(registry.covers(client, root));
    // The root and its two subdirectories, never listed, and the folder above; nothing deeper.
    auto const limited = [&] {
        resource_counts_t const counts = registry.resource_counts();
        // The whole tree with its parent folder would come to 6. The two directories at the second
        // level are left out, which gives 4.
        return counts.entries == 4 && counts.armed_entries == 4 && counts.open_nodes == 0
            && registry.covers(client, root);
    };
    ASSERT_TRUE(eventually(limited));

    struct Case {
        char const* name;
        bool rescan;
    } const cases[] = { { "plain", false }, { ".git", true } };
    for (Case const& test : cases) {
        SCOPED_TRACE(test.name);
        qsizetype const before = recorder.size();
        QString const file = root + "/d0/" + test.name;
        ASSERT_TRUE(write_file(file));
        std::optional<Native_batch> const batch =
            recorder.wait_for(carrying(created_file(file)), before);
        ASSERT_TRUE(batch);
        EXPECT_EQ(batch->rescan, test.rescan);
        EXPECT_EQ(batch->rename_endpoints_only, test.rescan);
        // A change inside a leaf must not lead the registry to list it, so the count stays at 4.
        EXPECT_TRUE(eventually(limited));
    }
}

TEST(Direct_registry, a_depth_limited_root_of_depth_zero_is_a_leaf)
{
    QTemporaryDir dir;
    QString const root = dir.path() + "/tree";
    ASSERT_EQ(make_tree(root, { 2, 1 }), 4);
    Recorder recorder;
    Direct_registry registry({});
    unsigned long long const client = registry.attach(recorder.callback());
    Interests interests = interests_in({ root }, Watch_mode::depth_limited);
    // Already the default from interests_in(), stated here because it is the value under test.
    interests.specs[0].depth = 0;
    interests.give(registry, client);
    ASSERT_TRUE(registry.covers(client, root));
    // The root and the folder above: the root is never listed.
    EXPECT_TRUE(eventually([&] {
        resource_counts_t const counts = registry.resource_counts();
        // The two subdirectories would be entries if the root were listed, so a count of 2 shows
        // that it was not.
        return counts.entries == 2 && counts.armed_entries == 2 && counts.open_nodes == 0;
    }));
}

TEST(Direct_registry_mount_namespace, a_bind_mount_over_an_armed_directory_is_lost_and_rearmed)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    QString const root = dir.path() + "/tree";
    QString const covered = root + "/covered";
    ASSERT_TRUE(QDir().mkpath(covered + "/below"));
    // Lies beside the watched tree, not in it, so its contents become visible to the watch only
    // through the mount.
    QString const cover = dir.path() + "/cover";
    ASSERT_TRUE(QDir().mkpath(cover + "/laid_over"));

    RUN_IN_MOUNT_NAMESPACE(dir.path(), [&](Child const& child) {
        Recorder recorder;
        Direct_registry registry({});
        unsigned long long const client = registry.attach(recorder.callback());
        interests_in({ root }).give(registry, client);
        ASSERT_TRUE(registry.covers(client, root));
        auto const entries_are = [&](int count) {
            return eventually([&] {
                resource_counts_t const counts = registry.resource_counts();
                return counts.entries == count && counts.armed_entries == count
                    && counts.open_nodes == 0 && registry.covers(client, root);
            });
        };
        // The root, "covered", "below" and the folder above the root.
        ASSERT_TRUE(entries_are(4));

        qsizetype const before = recorder.size();
        // Making a mount needs rights the environment may not grant, so a refusal counts as a skip
        // and not as a failure.
        if (::mount(cover.toLocal8Bit().constData(), covered.toLocal8Bit().constData(), nullptr,
                MS_BIND, nullptr)
            != 0)
            child.skip("a bind mount cannot be made here");
        std::optional<Native_batch> const lost =
            recorder.wait_for(reconciliation_of(root, Native_reason::coverage_failed), before);
        ASSERT_TRUE(lost);
        // The path is unchanged but now leads to another directory. The loss is reported for the
        // interest's root, although the mount lies one level below it.
        EXPECT_EQ(lost->reason_text, QStringLiteral("Directory identity changed"));

        // Armed again on what is there now: "below" went with the old directory, "laid_over"
        // came with the new one.
        EXPECT_TRUE(entries_are(4));
        // The count is 4 both before and after the mount, so it cannot tell the two apart. An
        // event from inside "laid_over" shows that the new directory is the one being watched.
        QString const file = covered + "/laid_over/file";
        ASSERT_TRUE(write_file(file));
        EXPECT_TRUE(recorder.wait_for(carrying(created_file(file)), before));
    });
}

TEST(Direct_registry, a_throwing_callback_leaves_the_thread_running)
{
    struct Case {
        char const* name;
        std::function<void()> fail;
    } const cases[] = {
        { "a standard exception", [] { throw std::runtime_error("refused"); } },
        { "anything else", [] { throw 7; } },
    };
    for (Case const& test : cases) {
        SCOPED_TRACE(test.name);
        QTemporaryDir dir;
        QString const root = dir.path() + "/watched";
        ASSERT_TRUE(QDir().mkdir(root));
        Recorder recorder;
        // Counted on the registry's thread and read on the test thread.
        std::atomic<int> calls { 0 };
        Direct_registry registry({});
        unsigned long long const client =
            registry.attach([&, record = recorder.callback()](Native_batch const& batch) {
                // The first call throws before it reaches the recorder, so that announcement is
                // lost to the client and what is recorded later must be a repeat.
                if (calls++ == 0)
                    test.fail();
                record(batch);
            });
        interests_in({ root }).give(registry, client);
        ASSERT_TRUE(registry.covers(client, root));
        // give() has returned, so the failing call has already happened and the recorder can be
        // searched for its repeat.
        ASSERT_GE(calls.load(), 1);

        // The lost announcement comes again, marked as one that may have missed something.
        std::optional<Native_batch> const again =
            recorder.wait_for(reconciliation_of(root, Native_reason::identity_lost));
        ASSERT_TRUE(again);
        EXPECT_EQ(again->reason_text, armed_text);
        // Differs from a root's first announcement, which is marked pending: coverage is up by
        // now, but the client may have missed something.
        EXPECT_FALSE(again->coverage_armed);
        EXPECT_FALSE(again->coverage_pending);

        QString const file = root + "/file";
        ASSERT_TRUE(write_file(file));
        // An event reaching the recorder shows that the thread which caught the exception still
        // serves this client.
        EXPECT_TRUE(recorder.wait_for(carrying(created_file(file))));
        registry.detach(client);
    }
}

// Holds a thread in pass() until opened.
class Gate {
public:
    void open()
    {
        std::lock_guard lock(m_mutex);
        // Stays open for good, so a thread that arrives after open() passes without waiting.
        m_open = true;
        m_changed.notify_all();
    }
    void pass()
    {
        std::unique_lock lock(m_mutex);
        m_changed.wait(lock, [&] { return m_open; });
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_changed;
    bool m_open = false;
};

TEST(Direct_registry, detach_from_a_callback_returns_while_a_worker_waits_for_room)
{
    QTemporaryDir dir;
    QString const root = dir.path() + "/wide";
    ASSERT_EQ(make_tree(root, { 3000 }), 3000);
    direct_limits_t limits = roomy_limits();
    // With a single worker, holding one filter call holds up the whole listing.
    limits.scanner_workers = 1;
    Gate gate;
    std::atomic<int> filtered { 0 };
    // Atomic because the test thread writes it while the callback reads it on the registry's
    // thread.
    std::atomic<unsigned long long> client { 0 };
    std::atomic<bool> detached { false };
    QString const marker = root + "/marker";
    // Held by pointer so that the failure branch below can let go of it without running its
    // destructor, which might not return.
    auto registry = std::make_unique<Direct_registry>(limits);
    // Before the registry goes: a worker held in the filter could not be stopped.
    struct Open_on_exit {
        Gate& gate;
        ~Open_on_exit() { gate.open(); }
    } const open_on_exit { gate };

    client = registry->attach([&](Native_batch const& batch) {
        // Earlier batches, such as announcements of the root, pass by. The marker is written only
        // once the worker is known to be in the filter.
        if (!batch.events.contains(created_file(marker)))
            return;
        // The registry thread is here, so the worker fills the result queue and then waits for
        // room; once the filter is no longer called, it waits.
        gate.open();
        QDeadlineTimer const deadline(patience);
        int seen = -1;
        // Samples the count every 500 ms and stops when two samples agree. Going from 1 to 900 and
        // then 900 again ends the loop, since the worker has stopped calling the filter. Reaching
        // 3000 or running out of patience ends it too.
        while (!deadline.hasExpired() && filtered.load() != seen && filtered.load() < 3000) {
            seen = filtered.load();
            QThread::msleep(500);
        }
        // The worker waits for room that this very thread would have to make, so detach() must
        // return without waiting for the worker.
        registry->detach(client);
        detached = true;
    });
    Interests interests = interests_in({ root });
    interests.filter = [&](QString const&, QString const&) {
        // The first call is held at the gate. Later ones pass straight through, since the gate is
        // open by then.
        if (filtered++ == 0)
            gate.pass();
        return true;
    };
    // Waiting for coverage to settle would block here, as the worker is held at the gate and the
    // marker that opens it is written further down.
    interests.give(*registry, client, false);
    ASSERT_TRUE(eventually([&] { return filtered.load() > 0; }));
    ASSERT_TRUE(write_file(marker));

    if (!eventually([&] { return detached.load(); })) {
        ADD_FAILURE() << "detach did not return; the registry is left behind";
        [[maybe_unused]] Direct_registry* const stuck = registry.release();
        return;
    }
    // Fewer calls than directories means the worker was stopped by the full queue. A finished
    // listing would not have put detach() to the test.
    EXPECT_LT(filtered.load(), 3000) << "the listing ended before the queue was full";
    EXPECT_EQ(registry->coverage_status(client, root).message,
        QStringLiteral("Directory is not an observed interest"));
    // The only client is gone, so its entries must go as well, including those of the listing that
    // was cut short.
    EXPECT_TRUE(eventually([&] { return registry->resource_counts().entries == 0; }));
}

TEST(Direct_registry, a_wide_root_has_at_most_four_scans_in_flight)
{
    QTemporaryDir dir;
    QString const root = dir.path() + "/wide";
    ASSERT_EQ(make_tree(root, { 3000 }), 3000);
    direct_limits_t limits = roomy_limits();
    limits.scanner_workers = 1;
    Recorder recorder;
    Direct_registry registry(limits);
    unsigned long long const client = registry.attach(recorder.callback());
    // Does not wait, so the loop below can sample the counts while the listing is under way.
    interests_in({ root }).give(registry, client, false);

    unsigned long long most = 0;
    QDeadlineTimer const deadline(patience);
    while (!registry.covers(client, root) && !deadline.hasExpired()) {
        // Keeps the highest value seen. Sampling can miss a short peak, so it gives a lower bound
        // for the real maximum.
        most = std::max(most, registry.resource_counts().scanner_counts[0]);
        QThread::usleep(200);
    }
    ASSERT_TRUE(registry.covers(client, root));
    EXPECT_LE(most, 4u);
    // Shows that at least one sample caught a scan in progress; without it the upper bound would
    // also hold if nothing had been observed.
    EXPECT_GE(most, 1u);
    resource_counts_t const counts = registry.resource_counts();
    // 3000 subdirectories, the root and the folder above it. The limit on scans in flight must not
    // leave a directory out.
    EXPECT_EQ(counts.entries, 3002);
    EXPECT_EQ(counts.armed_entries, 3002);
}

} // namespace
} // namespace kzr::filesystem_observation::detail
