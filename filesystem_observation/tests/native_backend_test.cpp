/*
 * Runs the live backend against real temporary directories, then feeds hand-built inotify records
 * to process_native_read. A live test prepares a directory, arms it under an id, acts on it, and
 * then collects until the expected change is among the results, because one action may reach the
 * backend over several reads. The synthetic tests fill a Native_watch_table by hand and check two
 * things: the outcome the call returns and what it did to the table. They cover states that are
 * hard to bring about with a real kernel queue, such as a truncated record.
 */
#include "filesystem_observation/detail/native_backend.h"
#include "filesystem_observation/tests/native_collection.h"
#include "filesystem_observation/detail/native_read.h"

#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <functional>
#include <future>
#include <gtest/gtest.h>
#include <optional>
#include <sys/inotify.h>

namespace kzr::filesystem_observation::detail {
namespace {

using namespace std::chrono_literals;

// Append mode creates a missing file and keeps the content of an existing one, so the same helper
// makes both creations and modifications. The file closes when the function returns, so its
// notifications are already queued by then. A failed write gives -1, which never equals the
// content size.
bool write_file(QString const& path, QByteArray const& content = "x")
{
    QFile file(path);
    return file.open(QIODevice::WriteOnly | QIODevice::Append)
        && file.write(content) == content.size();
}

// Waits on the backend until `done` holds for everything returned so far.
using native_testing::collect;
using native_testing::change_with;
using native_testing::Collected;

bool has_event(Direct_change const& change, Event const& event)
{
    return change.batch.events.contains(event);
}

// The member order matters: root is initialised from dir, so dir has to be declared first. The
// directory is removed with the object. at() only joins text, so it can also name entries that do
// not exist.
struct Watched {
    QTemporaryDir dir;
    QString root = dir.path();
    QString at(QString const& name) const { return root + u'/' + name; }
};

// prepare runs before the backend is armed, so what it does must not show up as an event; act runs
// afterwards and causes the expected one. expected.path holds just the entry name until the loop
// puts the root in front.
struct Event_case {
    char const* name;
    std::function<bool(Watched&)> prepare;
    std::function<bool(Watched&)> act;
    Event expected;
};

TEST(Native_backend, reports_creations_modifications_and_removals)
{
    // Takes a bare name, since the temporary directory of a case does not exist yet when the table
    // is built.
    auto const event = [](QString name, quint32 kind, quint32 type) {
        return Event { std::move(name), QString(), kind, type };
    };
    Event_case const cases[] = {
        { "created file", [](Watched&) { return true; },
            [](Watched& w) { return write_file(w.at("new")); },
            event("new", Event::created, Event::file) },
        { "modified file", [](Watched& w) { return write_file(w.at("old")); },
            [](Watched& w) { return write_file(w.at("old"), "more"); },
            event("old", Event::modified, Event::file) },
        { "removed file", [](Watched& w) { return write_file(w.at("gone")); },
            [](Watched& w) { return QFile::remove(w.at("gone")); },
            event("gone", Event::removed, Event::file) },
        { "created directory", [](Watched&) { return true; },
            [](Watched& w) { return QDir(w.root).mkdir("sub"); },
            event("sub", Event::created, Event::directory) },
        { "removed directory", [](Watched& w) { return QDir(w.root).mkdir("sub"); },
            [](Watched& w) { return QDir(w.root).rmdir("sub"); },
            event("sub", Event::removed, Event::directory) },
    };
    for (Event_case const& test : cases) {
        SCOPED_TRACE(test.name);
        // Each case gets a new directory and a new backend, so an event left from one case cannot
        // satisfy the next. The directory is declared before the backend and so outlives it: its
        // removal happens when nothing watches it any more.
        Watched watched;
        ASSERT_TRUE(watched.dir.isValid());
        ASSERT_TRUE(test.prepare(watched));
        Direct_native_backend backend;
        QString error;
        ASSERT_TRUE(backend.arm(3, watched.root, error)) << error.toStdString();
        ASSERT_TRUE(test.act(watched));
        // The table is const, so the path is completed in a copy.
        Event expected = test.expected;
        expected.path = watched.at(expected.path);
        Collected collected;
        // The wait is for one particular event, not for an exact list: writing a new file also
        // modifies and closes it, and those notifications may come in the same change or a later
        // one.
        ASSERT_TRUE(collect(backend, collected, [&](Collected const& c) {
            return change_with(c, 3, [&](Direct_change const& ch) {
                return has_event(ch, expected);
            }).has_value();
        }));
        // Ordinary events must leave the batch complete, so a rescan or a loss in any collected
        // change fails the case, and not just in the one that held the expected event.
        for (Direct_change const& change : std::as_const(collected.changes)) {
            EXPECT_EQ(change.batch.root, watched.root);
            EXPECT_EQ(change.batch.scope, watched.root);
            EXPECT_FALSE(change.batch.rescan) << change.batch.reason_text.toStdString();
            EXPECT_FALSE(change.lost);
        }
    }
}

TEST(Native_backend, refuses_to_arm_a_file_or_a_missing_path)
{
    Watched watched;
    ASSERT_TRUE(write_file(watched.at("file")));
    for (QString const& path : { watched.at("file"), watched.at("missing") }) {
        Direct_native_backend backend;
        // Filled beforehand so that the comparison below proves that a failing arm replaces the
        // text.
        QString error = QStringLiteral("kept on success only");
        EXPECT_FALSE(backend.arm(1, path, error));
        EXPECT_EQ(error, QStringLiteral("Directory is absent or its identity is unavailable"));
        // A refused directory must not be counted, or repeated failures would use up whatever is
        // measured by this number.
        EXPECT_EQ(backend.allocated_registrations(), 0u);
    }
}

// inotify reports such a rename as two records, one for the old name and one for the new, tied by
// a cookie. Here they must come out joined, with no rescan asked for.
TEST(Native_backend, a_rename_inside_one_directory_is_one_moved_event)
{
    Watched watched;
    ASSERT_TRUE(write_file(watched.at("before")));
    Direct_native_backend backend;
    QString error;
    ASSERT_TRUE(backend.arm(1, watched.root, error)) << error.toStdString();
    ASSERT_TRUE(QFile::rename(watched.at("before"), watched.at("after")));
    Collected collected;
    // Stops at the first change, so the size checks below also show that the two halves were not
    // handed out separately.
    ASSERT_TRUE(
        collect(backend, collected, [](Collected const& c) { return !c.changes.isEmpty(); }));
    ASSERT_EQ(collected.changes.size(), 1);
    Native_batch const& batch = collected.changes[0].batch;
    EXPECT_FALSE(batch.rescan);
    ASSERT_EQ(batch.events.size(), 1);
    // For a move, the first path is the new name and the second the old one.
    EXPECT_EQ(batch.events[0],
        (Event { watched.at("after"), watched.at("before"), Event::moved, Event::file }));
}

TEST(Native_backend, renames_out_and_in_keep_only_the_watched_end)
{
    Watched watched;
    // Never armed; it is only the other end of the renames. Both directories lie under the same
    // temporary path, which lets QFile::rename do a real rename instead of falling back to copy
    // and remove, which would give no move events.
    Watched elsewhere;
    ASSERT_TRUE(write_file(watched.at("leaving")));
    ASSERT_TRUE(write_file(elsewhere.at("arriving")));
    struct Case {
        char const* name;
        QString from;
        QString to;
        Event expected;
    } const cases[] = {
        { "out", watched.at("leaving"), elsewhere.at("left"),
            Event { QString(), watched.at("leaving"), Event::moved, Event::file } },
        { "in", elsewhere.at("arriving"), watched.at("arrived"),
            Event { watched.at("arrived"), QString(), Event::moved, Event::file } },
    };
    // One backend serves both cases, so each pass has to collect its own change before the next
    // rename; the fresh Collected keeps them apart.
    Direct_native_backend backend;
    QString error;
    ASSERT_TRUE(backend.arm(1, watched.root, error)) << error.toStdString();
    for (Case const& test : cases) {
        SCOPED_TRACE(test.name);
        ASSERT_TRUE(QFile::rename(test.from, test.to));
        Collected collected;
        ASSERT_TRUE(
            collect(backend, collected, [](Collected const& c) { return !c.changes.isEmpty(); }));
        ASSERT_EQ(collected.changes.size(), 1);
        Native_batch const& batch = collected.changes[0].batch;
        // The end outside the watched directory stays an empty path: the new one when leaving, the
        // old one when arriving.
        EXPECT_EQ(batch.events, (QList<Event> { test.expected }));
        EXPECT_TRUE(batch.rescan);
        // A rescan is asked for, but this flag says that the unpaired ends are the whole reason
        // for it, unlike an overflow, where any path may be affected.
        EXPECT_TRUE(batch.rename_endpoints_only);
        EXPECT_EQ(batch.reason, Native_reason::detail_lost);
        EXPECT_EQ(batch.reason_text, QStringLiteral("Rename endpoint association is incomplete"));
    }
}

TEST(Native_backend, registrations_of_one_directory_share_its_watch_until_both_retire)
{
    Watched watched;
    Direct_native_backend backend;
    QString error;
    ASSERT_TRUE(backend.arm(1, watched.root, error)) << error.toStdString();
    ASSERT_TRUE(backend.arm(2, watched.root, error)) << error.toStdString();
    // Counted by id and not by directory, so two ids on the same root make two, and the bytes
    // below are charged twice as well.
    EXPECT_EQ(backend.allocated_registrations(), 2u);
    EXPECT_EQ(
        backend.allocated_bytes(), 2 * Direct_native_backend::registration_bytes(watched.root));

    ASSERT_TRUE(write_file(watched.at("a")));
    Collected both;
    // One write has to reach both ids, although the kernel reports it once for the shared watch.
    ASSERT_TRUE(collect(backend, both, [](Collected const& c) {
        auto any = [](Direct_change const&) { return true; };
        return change_with(c, 1, any) && change_with(c, 2, any);
    }));

    backend.retire(1);
    EXPECT_EQ(backend.allocated_registrations(), 1u);
    // Retiring returns at once from the next wait, without polling.
    EXPECT_TRUE(backend.wait(std::chrono::milliseconds::max()).registrations_changed);
    ASSERT_TRUE(write_file(watched.at("b")));
    Collected second;
    Event const b { watched.at("b"), QString(), Event::created, Event::file };
    // Notifications of the first write may still be unread and now go to id 2 alone, so the wait
    // is for the creation of b itself and not for the first change that comes.
    ASSERT_TRUE(collect(backend, second, [&](Collected const& c) {
        return change_with(c, 2, [&](Direct_change const& ch) {
            return has_event(ch, b);
        }).has_value();
    }));
    // Had retiring id 1 left its entry under the shared descriptor, the write to b would have been
    // reported for it too.
    EXPECT_FALSE(change_with(second, 1, [](Direct_change const&) { return true; }));

    backend.retire(2);
    // The removed watch counts until the kernel confirms it with IN_IGNORED.
    EXPECT_EQ(backend.allocated_registrations(), 1u);
    // No registration is left, yet 4096 bytes stay charged for the one removed watch, in place of
    // the size computed from the path.
    EXPECT_EQ(backend.allocated_bytes(), 4096u);
    // Takes the flag raised by retire, so that the one checked at the end can come only from the
    // confirmation.
    EXPECT_TRUE(backend.wait(0ms).registrations_changed);
    Collected confirmed;
    // Watches the backend's count instead of the collected changes, because the confirmation of a
    // retired watch produces no change.
    ASSERT_TRUE(collect(backend, confirmed,
        [&](Collected const&) { return backend.allocated_registrations() == 0; }));
    EXPECT_TRUE(confirmed.registrations_changed);
    EXPECT_TRUE(confirmed.changes.isEmpty());
    EXPECT_FALSE(backend.identity_matches(2));
}

TEST(Native_backend, deleting_the_watched_directory_loses_its_registration)
{
    Watched watched;
    ASSERT_TRUE(QDir(watched.root).mkdir("sub"));
    QString const sub = watched.at("sub");
    Direct_native_backend backend;
    QString error;
    ASSERT_TRUE(backend.arm(9, sub, error)) << error.toStdString();
    EXPECT_TRUE(backend.identity_matches(9));
    // The parent directory is not armed, so the removal can be noticed only through the watch on
    // the directory itself.
    ASSERT_TRUE(QDir(watched.root).rmdir("sub"));
    Collected collected;
    // Both conditions are needed: the count reaching zero shows that the id was dropped without a
    // call to retire, and the flag shows that the caller was told.
    ASSERT_TRUE(collect(backend, collected, [&](Collected const& c) {
        return backend.allocated_registrations() == 0 && c.registrations_changed;
    }));
    // Filters on lost, since an earlier change for the same id could have come without it.
    auto const lost = change_with(collected, 9, [](Direct_change const& c) { return c.lost; });
    ASSERT_TRUE(lost);
    EXPECT_TRUE(lost->batch.rescan);
    EXPECT_EQ(lost->batch.reason, Native_reason::identity_lost);
    EXPECT_EQ(lost->batch.reason_text, QStringLiteral("Directory registration lost its identity"));
    // The deleted directory appears under its own full path as a removed directory, not as an
    // entry inside itself.
    EXPECT_TRUE(has_event(*lost, Event { sub, QString(), Event::removed, Event::directory }));
    EXPECT_FALSE(backend.identity_matches(9));
}

TEST(Native_backend, wake_ends_a_wait_for_ever)
{
    Direct_native_backend backend;
    Watched watched;
    QString error;
    ASSERT_TRUE(backend.arm(1, watched.root, error));
    EXPECT_TRUE(backend.wait(0ms).changes.isEmpty());
    // The wait has no time limit, so only a wake can end it. The backend must outlive this thread,
    // which get() below ensures by joining the result first.
    auto waiting = std::async(
        std::launch::async, [&] { return backend.wait(std::chrono::milliseconds::max()); });
    // Repeated, since a wake written before the poll starts is read by it as well.
    while (waiting.wait_for(50ms) != std::future_status::ready)
        backend.wake();
    Native_wait_result const result = waiting.get();
    // A wake must not look like news: the caller gets an empty result and decides for itself what
    // to do.
    EXPECT_TRUE(result.changes.isEmpty());
    EXPECT_FALSE(result.registrations_changed);
}

TEST(Native_backend, a_real_queue_overflow_asks_for_a_rescan)
{
    QFile limit_file(QStringLiteral("/proc/sys/fs/inotify/max_queued_events"));
    ASSERT_TRUE(limit_file.open(QIODevice::ReadOnly));
    // Text that is not a number reads as 0 and so skips the test, as does a limit that would need
    // more than 100000 directories.
    long long const limit = limit_file.readAll().trimmed().toLongLong();
    if (limit <= 0 || limit > 100000)
        GTEST_SKIP() << "max_queued_events is " << limit << ", too many files to make quickly";

    Watched watched;
    Direct_native_backend backend;
    QString error;
    ASSERT_TRUE(backend.arm(5, watched.root, error)) << error.toStdString();
    // Nothing is read while this runs, so the queue has to fill. With a limit of 16384 the loop
    // makes 16385 directories, one more than fits. Each mkdir gives one notification, and the
    // distinct names keep the kernel from merging equal neighbours.
    for (long long i = 0; i <= limit; ++i)
        ASSERT_TRUE(QDir(watched.root).mkdir(QStringLiteral("d%1").arg(i)));
    Collected collected;
    ASSERT_TRUE(collect(backend, collected, [](Collected const& c) {
        return change_with(c, 5, [](Direct_change const& ch) {
            return ch.batch.reason == Native_reason::overflow;
        }).has_value();
    }));
    // Dereferenced below without a check: collect has just succeeded on the same condition, so a
    // match exists.
    auto const overflowed = change_with(collected, 5,
        [](Direct_change const& ch) { return ch.batch.reason == Native_reason::overflow; });
    EXPECT_TRUE(overflowed->batch.rescan);
    EXPECT_EQ(overflowed->batch.reason_text, QStringLiteral("inotify queue overflow"));
    EXPECT_FALSE(overflowed->lost);
    // However many events were dropped, the queue held a single overflow record.
    EXPECT_EQ(backend.loss_counts().first, 1u);
    // Thousands of events per read are more than one batch keeps.
    EXPECT_GE(backend.loss_counts().second, 1u);
    // An overflow loses detail, not the watch, so the registration stays valid and can go on
    // reporting.
    EXPECT_TRUE(backend.identity_matches(5));
}

// Synthetic reads.

QByteArray record(int descriptor, std::uint32_t mask, std::uint32_t cookie = 0,
    QByteArray const& name = QByteArray(), int declared_length = -1)
{
    // The kernel pads names with zero bytes. Here "f" grows by 15 to 16 bytes, and a name of
    // exactly 16 would grow to 32, so a non-empty name always ends in at least one zero.
    QByteArray padded = name;
    if (!name.isEmpty())
        padded.append(QByteArray(16 - name.size() % 16, '\0'));
    // A declared length of 0 or more is written as it is, even if it does not match the name that
    // follows; that is how a truncated record is made. The default of -1 gives the true padded
    // size.
    std::uint32_t const length =
        declared_length >= 0 ? std::uint32_t(declared_length) : std::uint32_t(padded.size());
    // The fixed part of an inotify_event: descriptor, mask, cookie and name length, four bytes
    // each in host byte order.
    QByteArray bytes(16, '\0');
    std::memcpy(bytes.data(), &descriptor, 4);
    std::memcpy(bytes.data() + 4, &mask, 4);
    std::memcpy(bytes.data() + 8, &cookie, 4);
    std::memcpy(bytes.data() + 12, &length, 4);
    return bytes + padded;
}

// Ids 1 and 2 sit under descriptors 4 and 5. The last field of each registration repeats the
// descriptor under which its id is filed, and the two have to agree. The paths need not exist,
// since only the records are read.
Native_watch_table two_directories()
{
    Native_watch_table table;
    table.registrations.insert(1, Native_registration { QStringLiteral("/w/a"), 1, 10, 4 });
    table.registrations.insert(2, Native_registration { QStringLiteral("/w/b"), 1, 11, 5 });
    table.ids_by_descriptor[4].insert(1);
    table.ids_by_descriptor[5].insert(2);
    return table;
}

TEST(Native_read, a_queue_overflow_marks_every_registration)
{
    // The overflow record carries descriptor -1 and so belongs to no watch. Id 2 had no event of
    // its own in this read but still has to get a change, because its events may be among the
    // dropped ones.
    Native_watch_table table = two_directories();
    Native_read_outcome const outcome =
        process_native_read(table, record(4, IN_CREATE, 0, "f") + record(-1, IN_Q_OVERFLOW));
    EXPECT_EQ(outcome.overflows, 1u);
    ASSERT_EQ(outcome.changes.size(), 2u);
    for (auto const& [id, change] : outcome.changes) {
        EXPECT_TRUE(change.batch.rescan);
        EXPECT_EQ(change.batch.reason, Native_reason::overflow);
        EXPECT_EQ(change.batch.reason_text, QStringLiteral("inotify queue overflow"));
        EXPECT_EQ(change.batch.root, table.registrations[id].path);
    }
    // What came before the overflow is kept.
    EXPECT_EQ(outcome.changes.at(1).batch.events.size(), 1);
    // Unlike a truncated record, an overflow leaves the table usable, so both registrations
    // remain.
    EXPECT_FALSE(outcome.invalidated);
    EXPECT_EQ(table.registrations.size(), 2);
}

TEST(Native_read, ignored_while_arming_and_while_retiring)
{
    // No id is filed under descriptor 7. While the arming flag is set, such a record has to be
    // remembered rather than dropped, and it is not yet a change in the registrations.
    Native_watch_table arming = two_directories();
    arming.arming = true;
    Native_read_outcome const while_arming = process_native_read(arming, record(7, IN_IGNORED));
    EXPECT_TRUE(arming.ignored_while_arming.contains(7));
    EXPECT_TRUE(while_arming.changes.empty());
    EXPECT_FALSE(arming.registrations_changed);

    // Descriptor 8 awaits its confirmation, so the record is expected: it clears the entry and
    // raises the flag, because a retiring watch still counts as allocated until then.
    Native_watch_table retiring = two_directories();
    retiring.retiring.insert(8);
    Native_read_outcome const while_retiring = process_native_read(retiring, record(8, IN_IGNORED));
    EXPECT_TRUE(retiring.retiring.isEmpty());
    EXPECT_TRUE(retiring.registrations_changed);
    EXPECT_TRUE(while_retiring.changes.empty());
    EXPECT_TRUE(retiring.ignored_while_arming.isEmpty());

    // For a live watch the kernel has dropped it, and its registrations go.
    Native_watch_table live = two_directories();
    // Descriptor 4 leads to id 1, which must vanish from both maps. The change says lost but has
    // no event, as the record names nothing.
    Native_read_outcome const dropped = process_native_read(live, record(4, IN_IGNORED));
    EXPECT_TRUE(live.registrations_changed);
    EXPECT_FALSE(live.registrations.contains(1));
    EXPECT_FALSE(live.ids_by_descriptor.contains(4));
    ASSERT_EQ(dropped.changes.size(), 1u);
    EXPECT_TRUE(dropped.changes.at(1).lost);
    EXPECT_TRUE(dropped.changes.at(1).batch.events.isEmpty());
}

TEST(Native_read, a_truncated_record_loses_every_registration)
{
    // The second record declares 32 name bytes and supplies none. Where the next record would
    // begin is then unknown, so the whole table is given up, including the retiring entry put in
    // beforehand to show that it is cleared too.
    Native_watch_table table = two_directories();
    table.retiring.insert(6);
    Native_read_outcome const outcome =
        process_native_read(table, record(4, IN_CREATE, 0, "f") + record(5, IN_CREATE, 0, {}, 32));
    EXPECT_TRUE(outcome.invalidated);
    EXPECT_TRUE(table.registrations.isEmpty());
    EXPECT_TRUE(table.ids_by_descriptor.isEmpty());
    EXPECT_TRUE(table.retiring.isEmpty());
    EXPECT_TRUE(table.registrations_changed);
    // The losses wait in the table itself, one for each registration in the order of their ids.
    ASSERT_EQ(table.pending.size(), 2);
    for (Direct_change const& change : std::as_const(table.pending)) {
        EXPECT_TRUE(change.lost);
        EXPECT_EQ(change.batch.reason, Native_reason::identity_lost);
        EXPECT_EQ(change.batch.reason_text, QStringLiteral("Truncated inotify notification"));
    }
    EXPECT_EQ(table.pending[0].batch.root, QStringLiteral("/w/a"));
    EXPECT_EQ(table.pending[1].batch.root, QStringLiteral("/w/b"));
}

TEST(Native_read, pairs_renames_by_descriptor_and_cookie)
{
    // All three records share cookie 7, and the one for descriptor 5 comes between the other two.
    // Pairing by cookie alone would join "old" with "elsewhere"; with the descriptor as well, id 1
    // gets a full move from old to new, and id 2 an arrival without an old path.
    Native_watch_table table = two_directories();
    Native_read_outcome const outcome = process_native_read(table,
        record(4, IN_MOVED_FROM, 7, "old") + record(5, IN_MOVED_TO, 7, "elsewhere")
            + record(4, IN_MOVED_TO, 7, "new"));
    ASSERT_EQ(outcome.changes.size(), 2u);
    EXPECT_EQ(outcome.changes.at(1).batch.events,
        (QList<Event> { Event { "/w/a/new", "/w/a/old", Event::moved, Event::file } }));
    EXPECT_EQ(outcome.changes.at(2).batch.events,
        (QList<Event> { Event { "/w/b/elsewhere", QString(), Event::moved, Event::file } }));
}

} // namespace
} // namespace kzr::filesystem_observation::detail
