/*
 * Tests the drain, which gathers changes between calls to wait and hands them over merged by
 * registration. Its retained counts grow without any wait, so the tests poll resource_counts to
 * learn that a notification has been taken in, and only then collect. Retained detail is charged
 * against a byte budget given at construction; what goes over it turns into a rescan. Retiring or
 * losing a registration has to clear what was retained for it.
 */
#include "filesystem_observation/detail/native_drain.h"

#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QThread>

#include <chrono>
#include <functional>
#include <future>
#include <gtest/gtest.h>

namespace kzr::filesystem_observation::detail {
namespace {

using namespace std::chrono_literals;

// Checks the condition every 5 ms for up to 30 s. The condition comes before the deadline, so one
// that already holds succeeds at once.
bool eventually(std::function<bool()> const& condition)
{
    QDeadlineTimer const deadline(30s);
    while (!condition()) {
        if (deadline.hasExpired())
            return false;
        QThread::msleep(5);
    }
    return true;
}

// Must agree with the drain's own accounting, since the tests compare retained_bytes with it
// exactly. It charges two bytes for each QChar of both paths plus 56 per event: a path of 11
// characters costs 22 + 56 = 78.
unsigned long long cost(Event const& event)
{
    return static_cast<unsigned long long>(event.path.size() + event.other_path.size()) * 2 + 56;
}

TEST(Native_drain, an_event_over_the_budget_becomes_a_rescan)
{
    QTemporaryDir dir;
    Direct_native_drain drain(100);
    QString error;
    ASSERT_TRUE(drain.arm(1, dir.path(), error)) << error.toStdString();
    // One notification only: a new directory.
    QString const created = dir.path() + QStringLiteral("/created");
    // Guards the premise of the test: with a budget of 100, a path of up to 22 characters would
    // still fit, as 44 + 56 = 100.
    ASSERT_GT(cost(Event { created, QString(), Event::created, Event::directory }), 100u);
    ASSERT_TRUE(QDir(dir.path()).mkdir(QStringLiteral("created")));

    Native_wait_result const result = drain.wait(30000ms);
    ASSERT_EQ(result.changes.size(), 1);
    Direct_change const& change = result.changes[0];
    EXPECT_EQ(change.id, 1u);
    EXPECT_FALSE(change.lost);
    // The event is dropped, but the change still arrives with its id and root, so the caller knows
    // which directory to scan again.
    EXPECT_TRUE(change.batch.events.isEmpty());
    EXPECT_TRUE(change.batch.rescan);
    EXPECT_EQ(change.batch.reason, Native_reason::overflow);
    EXPECT_EQ(change.batch.reason_text, QStringLiteral("Native handoff detail budget exceeded"));
    EXPECT_EQ(change.batch.root, dir.path());
    Native_drain_counts const counts = drain.resource_counts();
    EXPECT_EQ(counts.handoff_overflows, 1u);
    EXPECT_EQ(counts.retained_bytes, 0u);
    // A peak of zero shows that the event was refused before it was stored, not stored and then
    // removed.
    EXPECT_EQ(counts.peak_retained_bytes, 0u);
}

TEST(Native_drain, merges_the_changes_of_one_registration_between_collections)
{
    QTemporaryDir dir;
    Direct_native_drain drain(4 * 1024 * 1024);
    QString error;
    ASSERT_TRUE(drain.arm(1, dir.path(), error)) << error.toStdString();
    QString const file = dir.path() + QStringLiteral("/file");
    Event const created { file, QString(), Event::created, Event::file };
    Event const modified { file, QString(), Event::modified, Event::file };
    Event const subdirectory { dir.path() + QStringLiteral("/sub"), QString(), Event::created,
        Event::directory };

    // Writing gives a modification and a close-after-write, one event once merged.
    {
        // The inner scope closes the file before the waiting begins, so the close-after-write is
        // already queued.
        QFile writer(file);
        ASSERT_TRUE(writer.open(QIODevice::WriteOnly));
        ASSERT_EQ(writer.write("one"), 3);
    }
    // Just two events are charged, although more notifications than that come in, because equal
    // events are kept once.
    unsigned long long const first = cost(created) + cost(modified);
    ASSERT_TRUE(eventually([&] { return drain.resource_counts().retained_bytes == first; }));
    unsigned long long const first_changes = drain.resource_counts().retained_changes;
    {
        QFile writer(file);
        ASSERT_TRUE(writer.open(QIODevice::WriteOnly | QIODevice::Append));
        ASSERT_EQ(writer.write("two"), 3);
    }
    // Serves as a marker as well: the queue keeps its order, so once the cost of this directory
    // shows, the second write has been taken in too. That write alone would not alter the byte
    // count and could not be waited for.
    ASSERT_TRUE(QDir(dir.path()).mkdir(QStringLiteral("sub")));
    unsigned long long const second = first + cost(subdirectory);
    ASSERT_TRUE(eventually([&] { return drain.resource_counts().retained_bytes == second; }));
    // The second write came as changes of their own, and added nothing.
    EXPECT_GT(drain.resource_counts().retained_changes, first_changes);

    // No waiting is needed, as everything has been retained already. It comes back as one change,
    // with the events in the order of their first appearance.
    Native_wait_result const result = drain.wait(0ms);
    ASSERT_EQ(result.changes.size(), 1);
    EXPECT_EQ(result.changes[0].batch.events, (QList<Event> { created, modified, subdirectory }));
    EXPECT_FALSE(result.changes[0].batch.rescan);
    Native_drain_counts const counts = drain.resource_counts();
    EXPECT_EQ(counts.retained_bytes, 0u);
    // Collecting empties the retained bytes but leaves the peak, which here equals the full cost
    // of the three events.
    EXPECT_EQ(counts.peak_retained_bytes, second);
    EXPECT_EQ(counts.handoff_overflows, 0u);
}

TEST(Native_drain, a_retired_registration_leaves_nothing_behind)
{
    QTemporaryDir kept;
    QTemporaryDir retired;
    Direct_native_drain drain(4 * 1024 * 1024);
    QString error;
    ASSERT_TRUE(drain.arm(1, kept.path(), error)) << error.toStdString();
    ASSERT_TRUE(drain.arm(2, retired.path(), error)) << error.toStdString();
    EXPECT_EQ(drain.allocated_registrations(), 2u);
    ASSERT_TRUE(QDir(retired.path()).mkdir(QStringLiteral("a")));
    // Makes sure that something is retained for id 2; otherwise the check after retire would hold
    // trivially.
    ASSERT_TRUE(eventually([&] { return drain.resource_counts().retained_bytes > 0; }));

    drain.retire(2);
    // Checked directly after the call, so retire itself has to discard the detail and cannot leave
    // that to the next wait.
    EXPECT_EQ(drain.resource_counts().retained_bytes, 0u);
    ASSERT_TRUE(QDir(retired.path()).mkdir(QStringLiteral("b")));
    ASSERT_TRUE(QDir(kept.path()).mkdir(QStringLiteral("c")));
    QList<Direct_change> changes;
    bool registrations_changed = false;
    // Waits for two independent things: the change in the kept directory and the end of the
    // retired watch, which counts as allocated until it is confirmed. Results are accumulated, as
    // the two may come from different waits.
    ASSERT_TRUE(eventually([&] {
        Native_wait_result result = drain.wait(100ms);
        changes.append(result.changes);
        registrations_changed |= result.registrations_changed;
        return !changes.isEmpty() && drain.allocated_registrations() == 1;
    }));
    EXPECT_TRUE(registrations_changed);
    for (Direct_change const& change : std::as_const(changes))
        EXPECT_EQ(change.id, 1u);
    // Failing to arm leaves no armed id behind either.
    EXPECT_FALSE(drain.arm(3, kept.path() + QStringLiteral("/missing"), error));
    EXPECT_EQ(error, QStringLiteral("Directory is absent or its identity is unavailable"));
    EXPECT_EQ(drain.allocated_registrations(), 1u);
}

TEST(Native_drain, a_replaced_directory_is_reported_lost_and_retired)
{
    QTemporaryDir dir;
    QString const watched = dir.path() + QStringLiteral("/watched");
    ASSERT_TRUE(QDir(dir.path()).mkdir(QStringLiteral("watched")));
    Direct_native_drain drain(4 * 1024 * 1024);
    QString error;
    ASSERT_TRUE(drain.arm(4, watched, error)) << error.toStdString();
    ASSERT_TRUE(QDir(watched).mkdir(QStringLiteral("a")));
    // Gives the registration a retained event, so that the empty list checked below shows it was
    // discarded with the loss.
    ASSERT_TRUE(eventually([&] { return drain.resource_counts().retained_bytes > 0; }));
    // Replaced on the spot; whether the self-move is read first or not, the registration comes
    // back once as lost.
    ASSERT_TRUE(QDir(dir.path()).rename(QStringLiteral("watched"), QStringLiteral("old")));
    ASSERT_TRUE(QDir(dir.path()).mkdir(QStringLiteral("watched")));
    // Does not wait at all, so the loss has to be found by this very call if it was not noticed
    // before.
    Native_wait_result const result = drain.wait(0ms);
    ASSERT_EQ(result.changes.size(), 1);
    EXPECT_TRUE(result.changes[0].lost);
    EXPECT_TRUE(result.changes[0].batch.events.isEmpty());
    EXPECT_EQ(result.changes[0].batch.reason, Native_reason::identity_lost);
    EXPECT_FALSE(drain.identity_matches(4));
}

TEST(Native_drain, wake_ends_a_collection_with_nothing)
{
    Direct_native_drain drain(4 * 1024 * 1024);
    // Nothing is armed and the timeout is zero, so the call must return empty instead of blocking.
    Native_wait_result const at_once = drain.wait(0ms);
    EXPECT_TRUE(at_once.changes.isEmpty());
    EXPECT_FALSE(at_once.registrations_changed);

    auto waiting = std::async(
        std::launch::async, [&] { return drain.wait(std::chrono::milliseconds::max()); });
    // The flag stays set until a wait takes it, so one wake is enough whenever it lands.
    drain.wake();
    Native_wait_result const woken = waiting.get();
    EXPECT_TRUE(woken.changes.isEmpty());
    EXPECT_FALSE(woken.registrations_changed);
}

} // namespace
} // namespace kzr::filesystem_observation::detail
