/*
 * Checks the rules of a Native_batch without any file system: events are appended within limits,
 * rescan reasons are merged by rank, and completion adds the root and judges whether the detail
 * suffices. Batches are filled first and completed last, because completion looks at the events
 * and the reason gathered so far. Whenever detail is missing, the batch has to ask for a rescan
 * instead of seeming complete.
 */
#include "filesystem_observation/detail/native_changes.h"

#include <gtest/gtest.h>

namespace kzr::filesystem_observation::detail {
namespace {

// The defaults describe a created file. For a move, path is the new name and other the old one,
// and either may be empty.
Event file_event(QString path, quint32 kind = Event::created, QString other = QString())
{
    return Event { std::move(path), std::move(other), kind, Event::file };
}

TEST(Native_batch, keeps_256_events_and_refuses_the_next)
{
    Native_batch batch;
    // Numbers 0 to 255 fill the batch. The 257th event is refused, and the refusal itself marks
    // the rescan, so a caller that ignores the result still does not lose the fact.
    for (int i = 0; i < 256; ++i)
        ASSERT_TRUE(append_native_event(batch, file_event(QStringLiteral("/d/%1").arg(i))));
    EXPECT_FALSE(batch.rescan);
    EXPECT_FALSE(append_native_event(batch, file_event(QStringLiteral("/d/last"))));
    EXPECT_EQ(batch.events.size(), 256);
    EXPECT_TRUE(batch.rescan);
    EXPECT_EQ(batch.reason, Native_reason::detail_lost);
    EXPECT_EQ(batch.reason_text, QStringLiteral("Native event detail budget exceeded"));
}

TEST(Native_batch, bounds_the_path_text_of_its_events)
{
    Native_batch batch;
    // Both paths count together, in QChar units: 32768 + 1 is over the limit, while 32767 + 1
    // below meets it exactly. A refused event is left out whole, never with a shortened path.
    EXPECT_FALSE(append_native_event(
        batch, file_event(QString(32768, u'a'), Event::moved, QStringLiteral("b"))));
    EXPECT_TRUE(batch.events.isEmpty());
    EXPECT_TRUE(batch.rescan);

    Native_batch fits;
    EXPECT_TRUE(append_native_event(
        fits, file_event(QString(32767, u'a'), Event::moved, QStringLiteral("b"))));
    EXPECT_FALSE(fits.rescan);
    // The budget counts the events already there.
    EXPECT_FALSE(append_native_event(fits, file_event(QStringLiteral("c"))));
    EXPECT_EQ(fits.events.size(), 1);
}

TEST(Native_batch, the_first_reason_text_wins_but_overflow_takes_the_code)
{
    Native_batch batch;
    // Both flags are set first to show that marking clears them: a general rescan is no longer
    // confined to rename ends, and coverage can no longer be claimed.
    batch.rename_endpoints_only = true;
    batch.coverage_armed = true;
    mark_native_rescan(batch, QStringLiteral("first"), Native_reason::detail_lost);
    EXPECT_TRUE(batch.rescan);
    EXPECT_FALSE(batch.rename_endpoints_only);
    EXPECT_FALSE(batch.coverage_armed);
    EXPECT_EQ(batch.reason, Native_reason::detail_lost);

    // Among reasons other than overflow the first one stays, both code and text.
    mark_native_rescan(batch, QStringLiteral("second"), Native_reason::identity_lost);
    EXPECT_EQ(batch.reason, Native_reason::detail_lost);
    EXPECT_EQ(batch.reason_text, QStringLiteral("first"));

    // Overflow outranks the earlier code but leaves its text, so afterwards the code and the text
    // may describe different causes.
    mark_native_rescan(batch, QStringLiteral("third"), Native_reason::overflow);
    EXPECT_EQ(batch.reason, Native_reason::overflow);
    EXPECT_EQ(batch.reason_text, QStringLiteral("first"));

    Native_batch long_text;
    // Texts are cut to 512 characters, which bounds what a batch can hold.
    mark_native_rescan(long_text, QString(600, u'x'), Native_reason::overflow);
    EXPECT_EQ(long_text.reason_text, QString(512, u'x'));
}

TEST(Native_batch, completion_sets_the_root_and_asks_for_missing_detail)
{
    // Without events nobody can tell what changed, so completion turns the empty batch into a
    // rescan. The root also becomes the scope.
    Native_batch const empty = complete_native_batch(Native_batch {}, QStringLiteral("/w"), 7);
    EXPECT_EQ(empty.root, QStringLiteral("/w"));
    EXPECT_EQ(empty.scope, QStringLiteral("/w"));
    EXPECT_EQ(empty.coverage_revision, 7u);
    EXPECT_TRUE(empty.rescan);
    EXPECT_EQ(empty.reason, Native_reason::detail_lost);
    EXPECT_EQ(empty.reason_text, QStringLiteral("Native completion has no path detail"));

    // Both ends of the move are known, so nothing is missing and no rescan is added.
    Native_batch whole;
    ASSERT_TRUE(append_native_event(
        whole, file_event(QStringLiteral("/w/new"), Event::moved, QStringLiteral("/w/old"))));
    Native_batch const paired = complete_native_batch(std::move(whole), QStringLiteral("/w"), 0);
    EXPECT_FALSE(paired.rescan);
    EXPECT_EQ(paired.reason, Native_reason::none);
}

TEST(Native_batch, one_ended_renames_complete_as_endpoint_rescans)
{
    // The three shapes of an incomplete move: only the new path, only the old path, and no path at
    // all.
    Event const arrived = file_event(QStringLiteral("/w/in"), Event::moved);
    Event const left = file_event(QString(), Event::moved, QStringLiteral("/w/out"));
    Event const neither = file_event(QString(), Event::moved);

    Native_batch ends;
    ASSERT_TRUE(append_native_event(ends, arrived));
    ASSERT_TRUE(append_native_event(ends, left));
    Native_batch const endpoints = complete_native_batch(ends, QStringLiteral("/w"), 0);
    EXPECT_TRUE(endpoints.rescan);
    EXPECT_TRUE(endpoints.rename_endpoints_only);
    EXPECT_EQ(endpoints.reason, Native_reason::detail_lost);
    EXPECT_EQ(endpoints.reason_text, QStringLiteral("Rename endpoint association is incomplete"));

    // One move without any path is enough to withdraw the flag, since there is no endpoint to
    // which the rescan could be confined.
    Native_batch with_neither = ends;
    ASSERT_TRUE(append_native_event(with_neither, neither));
    EXPECT_FALSE(
        complete_native_batch(with_neither, QStringLiteral("/w"), 0).rename_endpoints_only);

    // The batch still holds one-ended moves, but it was already marked for a wider cause.
    // Completion must not narrow that to the endpoints, nor replace the code or the text.
    Native_batch overflowed = ends;
    mark_native_rescan(
        overflowed, QStringLiteral("inotify queue overflow"), Native_reason::overflow);
    Native_batch const after_overflow = complete_native_batch(overflowed, QStringLiteral("/w"), 0);
    EXPECT_FALSE(after_overflow.rename_endpoints_only);
    EXPECT_EQ(after_overflow.reason, Native_reason::overflow);
    EXPECT_EQ(after_overflow.reason_text, QStringLiteral("inotify queue overflow"));
}

} // namespace
} // namespace kzr::filesystem_observation::detail
