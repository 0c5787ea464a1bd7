/*
 * Drives the accumulator that joins ordered snapshot parts into one logical snapshot. Parts reach
 * it either through a real encode and decode, or with wire byte and JSON value counts set by hand,
 * and each append returns an error, running totals and, after the last part, the snapshot. The
 * sequence must open with part 0 of sessions and go on through repositories, accounts and
 * launchers, each of which may span several parts. The tests also hold it to one rule on failure:
 * a refused part leaves nothing behind, so assembly can only begin again at part 0.
 */
#include "companion/protocol/message_decoding.h"
#include "companion/protocol/message_encoding.h"
#include "companion/protocol/snapshot_accumulator.h"
#include "companion/tests/protocol/protocol_error_printing.h"
#include "companion/tests/protocol/sample_messages.h"

#include <functional>
#include <gtest/gtest.h>
#include <limits>
#include <vector>

namespace corvantic::companion {
namespace {

using Code = Protocol_error_code;
using Collection = Snapshot_collection;
using namespace Qt::StringLiterals;

// The part as the transport gets it: encoded, then decoded with its admitted counts.
Decoded_snapshot_part received(Snapshot_part_message const& part)
{
    Decode_result decoded =
        decode_message(encode_message(part, nullptr), Message_size_class::large);
    // This helper returns a value, and gtest's fatal assertions work only in void functions, so a
    // decoding error is recorded here and the helper carries on.
    EXPECT_EQ(decoded.error, Protocol_error {});
    // Without a decoded part there is nothing to dereference, so the original goes back with zero
    // counts and the caller fails on its own checks instead of crashing.
    if (!decoded.snapshot_part)
        return Decoded_snapshot_part(part, 0, 0);
    return std::move(*decoded.snapshot_part);
}

// A part with the given counts, for the limits that real messages would take long to reach.
Decoded_snapshot_part measured(
    Snapshot_part_message part, std::int64_t wire_bytes, std::int64_t json_values)
{
    return Decoded_snapshot_part(std::move(part), wire_bytes, json_values);
}

// Records differ only by their position, so two calls give equal leading records. That suits the
// collections other than sessions, whose records need no unique id here.
QJsonArray plain_records(int count)
{
    QJsonArray records;
    for (int i = 0; i < count; ++i)
        records.append(QJsonObject { { u"n"_s, i } });
    return records;
}

// The count is the number of parts in the whole snapshot, not of records. The offset is the number
// of records of this collection sent in earlier parts, so a collection's first fragment uses 0.
Snapshot_part_message part(Collection collection, std::int64_t index, std::int64_t count,
    QJsonArray records = {}, std::int64_t offset = 0)
{
    return samples::snapshot_part(collection, index, count, std::move(records), offset);
}

TEST(Snapshot_accumulator, assembles_a_complete_four_collection_snapshot)
{
    Snapshot_part_message const sessions =
        part(Collection::sessions, 0, 4, samples::session_records(2));
    Snapshot_part_message const repositories =
        part(Collection::repositories, 1, 4, plain_records(3));
    Snapshot_part_message const accounts = part(Collection::accounts, 2, 4, plain_records(1));
    Snapshot_part_message launchers = part(Collection::launchers, 3, 4);
    // Leaves one optional collection without an envelope, to show that its absence survives
    // assembly: the expected snapshot below sets no launchers capability either.
    launchers.capability.reset();

    Snapshot_accumulator accumulator;
    EXPECT_FALSE(accumulator.has_incomplete_snapshot());
    std::int64_t wire_bytes = 0;
    std::int64_t json_values = 0;
    Snapshot_assembly_result last;
    for (Snapshot_part_message const& message : { sessions, repositories, accounts, launchers }) {
        Decoded_snapshot_part const decoded = received(message);
        // The totals are summed here independently, because each result must report the sum over
        // all parts so far and not the counts of the latest part.
        wire_bytes += decoded.admitted_wire_bytes();
        json_values += decoded.admitted_json_values();
        last = accumulator.append(decoded);
        ASSERT_EQ(last.error, Protocol_error {});
        EXPECT_EQ(last.admitted_wire_bytes, wire_bytes);
        EXPECT_EQ(last.admitted_json_values, json_values);
        // Indexes 0 to 2 must leave the snapshot pending; only index 3, the last of four, may
        // deliver it.
        if (message.part_index < 3) {
            EXPECT_FALSE(last.snapshot.has_value());
            EXPECT_TRUE(accumulator.has_incomplete_snapshot());
        }
    }
    ASSERT_TRUE(last.snapshot.has_value());
    // Delivering the snapshot also ends the assembly, so the accumulator no longer counts as
    // holding an incomplete one.
    EXPECT_FALSE(accumulator.has_incomplete_snapshot());
    Logical_snapshot expected;
    expected.instance_epoch = sessions.instance_epoch;
    expected.stream_id = sessions.stream_id;
    expected.server_time_ms = sessions.server_time_ms;
    expected.sessions = sessions.records;
    expected.repositories = repositories.records;
    expected.repositories_capability = repositories.capability;
    expected.accounts = accounts.records;
    expected.accounts_capability = accounts.capability;
    // Comparing whole values also covers what was left unset above, such as the empty launchers
    // records.
    EXPECT_EQ(*last.snapshot, expected);
}

// Six parts carry four collections: sessions takes two, repositories one, accounts two and
// launchers one. Each second fragment starts where the first ended, so sessions continues at
// offset 10 and accounts at offset 2.
TEST(Snapshot_accumulator, joins_contiguous_fragments_of_one_collection)
{
    Snapshot_accumulator accumulator;
    ASSERT_TRUE(accumulator
            .append(received(part(Collection::sessions, 0, 6, samples::session_records(10, 100))))
            .error.ok());
    // The seeds 100 and 200 keep the session ids of the two fragments apart, since an id may occur
    // only once in the whole snapshot.
    ASSERT_TRUE(accumulator
            .append(
                received(part(Collection::sessions, 1, 6, samples::session_records(5, 200), 10)))
            .error.ok());
    // An empty collection still needs a part of its own; it cannot be left out.
    ASSERT_TRUE(accumulator.append(received(part(Collection::repositories, 2, 6))).error.ok());
    ASSERT_TRUE(accumulator.append(received(part(Collection::accounts, 3, 6, plain_records(2))))
            .error.ok());
    ASSERT_TRUE(accumulator.append(received(part(Collection::accounts, 4, 6, plain_records(1), 2)))
            .error.ok());
    Snapshot_assembly_result const done =
        accumulator.append(received(part(Collection::launchers, 5, 6)));
    ASSERT_EQ(done.error, Protocol_error {});
    ASSERT_TRUE(done.snapshot.has_value());
    EXPECT_EQ(done.snapshot->sessions.size(), 15);
    EXPECT_TRUE(done.snapshot->repositories.isEmpty());
    QJsonArray expected_accounts = plain_records(2);
    // The second fragment numbers its record from 0 again, so the joined values of n are 0, 1, 0.
    // Records are kept in order of arrival, and equal ones are not merged.
    expected_accounts.append(plain_records(1).at(0));
    EXPECT_EQ(done.snapshot->accounts, expected_accounts);
}

// One opening part that must be refused, with the complete error expected, so the field and
// message text are pinned as well as the code.
struct Refused_start {
    char const* label;
    Snapshot_part_message part;
    Protocol_error expected;
};

TEST(Snapshot_accumulator, starts_only_at_part_zero_of_the_sessions_collection)
{
    auto const transition = [](QString field, QString message) {
        return refusal(Code::invalid_state_transition, std::move(field), std::move(message));
    };
    // Each case breaks a single rule and keeps the others, so the expected error does not depend
    // on the order in which the accumulator checks them.
    Refused_start const cases[] = {
        { "part 1", part(Collection::sessions, 1, 4),
            transition(u"part_index"_s, u"logical snapshot must start at part 0"_s) },
        { "repositories first", part(Collection::repositories, 0, 4),
            transition(u"collection"_s, u"logical snapshot must start with sessions"_s) },
        { "offset 5", part(Collection::sessions, 0, 4, {}, 5),
            transition(u"offset"_s, u"collection must start at offset 0"_s) },
    };
    for (Refused_start const& c : cases) {
        SCOPED_TRACE(c.label);
        Snapshot_accumulator accumulator;
        Snapshot_assembly_result const result = accumulator.append(measured(c.part, 100, 10));
        EXPECT_EQ(result.error, c.expected);
        EXPECT_FALSE(result.snapshot.has_value());
        // The part was given 100 bytes and 10 values, but a refused part reports zero totals.
        EXPECT_EQ(result.admitted_wire_bytes, 0);
        EXPECT_EQ(result.admitted_json_values, 0);
        EXPECT_FALSE(accumulator.has_incomplete_snapshot());
    }
}

// A run of parts that must all be accepted, followed by the one that must be refused. The accepted
// parts have to be valid in themselves, or the case stops before it reaches its point.
struct Broken_sequence {
    char const* label;
    std::vector<Snapshot_part_message> accepted;
    Snapshot_part_message refused;
    Protocol_error expected;
};

// Takes the message by value, so the edit lands on a copy and the shared messages in the table
// stay usable for the other cases.
Snapshot_part_message changed(
    Snapshot_part_message message, std::function<void(Snapshot_part_message&)> const& change)
{
    change(message);
    return message;
}

TEST(Snapshot_accumulator, discards_everything_on_an_inconsistent_part)
{
    auto const transition = [](QString field, QString message) {
        return refusal(Code::invalid_state_transition, std::move(field), std::move(message));
    };
    // These ten records set the offsets used below: the next sessions fragment must start at 10,
    // which is why offset 9 counts as an overlap.
    Snapshot_part_message const sessions =
        part(Collection::sessions, 0, 4, samples::session_records(10));
    // Empty variants let a case reach a later collection without bringing in records or session
    // ids that could cause a different refusal.
    Snapshot_part_message const empty_sessions = part(Collection::sessions, 0, 4);
    Snapshot_part_message const repositories =
        part(Collection::repositories, 1, 4, plain_records(1));
    Snapshot_part_message const empty_repositories = part(Collection::repositories, 1, 4);
    // Apart from the fault under test, the refused parts fit the sequence. The zero-length
    // repositories fragment, for example, has the correct offset 1 after one record, so only its
    // emptiness is wrong. Three parts can never suffice, because each of the four collections
    // needs one. The duplicate session is reported as records[0], its place within the refused
    // part, although it would be record 10 of the joined collection.
    Broken_sequence const cases[] = {
        { "accounts right after sessions", { sessions }, part(Collection::accounts, 1, 4),
            transition(u"collection"_s, u"snapshot collections must use canonical order"_s) },
        { "back to sessions", { sessions, repositories }, part(Collection::sessions, 2, 4, {}, 10),
            transition(u"collection"_s, u"snapshot collections must use canonical order"_s) },
        { "last part in accounts",
            { part(Collection::sessions, 0, 3), part(Collection::repositories, 1, 3) },
            part(Collection::accounts, 2, 3),
            transition(u"collection"_s, u"logical snapshot omitted a required collection"_s) },
        { "fragment overlapping the previous one", { sessions },
            part(Collection::sessions, 1, 4, samples::session_records(1, 500), 9),
            transition(u"offset"_s, u"snapshot fragment offset is not contiguous"_s) },
        { "session id seen in an earlier fragment", { sessions },
            part(Collection::sessions, 1, 4, samples::session_records(2, 108), 10),
            refusal(Code::invalid_message, u"records[0].session_id"_s,
                u"session_id must be unique in the snapshot"_s) },
        { "second fragment of an empty collection", { empty_sessions, empty_repositories },
            part(Collection::repositories, 2, 4, plain_records(1)),
            transition(u"collection"_s, u"empty collection already has its fragment"_s) },
        { "zero-length fragment after records", { empty_sessions, repositories },
            part(Collection::repositories, 2, 4, {}, 1),
            transition(
                u"collection"_s, u"zero-length fragment is only valid for an empty collection"_s) },
        { "sessions fragment with an envelope", { sessions },
            changed(part(Collection::sessions, 1, 4, samples::session_records(1, 500), 10),
                [](Snapshot_part_message& m) {
                    // Only the optional collections may carry an envelope, so adding one to an
                    // otherwise valid sessions fragment is enough to have it refused.
                    m.capability = samples::capability_envelope(u"sessions.read"_s);
                }),
            refusal(Code::invalid_message, u"capability"_s,
                u"the common sessions slot cannot carry a capability envelope"_s) },
        { "part 0 again", { sessions }, part(Collection::sessions, 0, 4),
            transition(u"part_index"_s, u"snapshot parts must be contiguous and ordered"_s) },
        { "a part skipped", { sessions }, part(Collection::repositories, 2, 4),
            transition(u"part_index"_s, u"snapshot parts must be contiguous and ordered"_s) },
        { "part count changed", { sessions }, part(Collection::repositories, 1, 5),
            transition(u"part_count"_s, u"snapshot part count changed during assembly"_s) },
        { "epoch changed", { sessions },
            changed(repositories,
                [](Snapshot_part_message& m) { m.instance_epoch = samples::identity(77); }),
            transition(u"instance_epoch"_s, u"snapshot epoch changed during assembly"_s) },
        { "stream changed", { sessions },
            changed(repositories,
                [](Snapshot_part_message& m) { m.stream_id = samples::identity(77); }),
            transition(u"stream_id"_s, u"snapshot stream changed during assembly"_s) },
        { "server time changed", { sessions },
            changed(repositories, [](Snapshot_part_message& m) { ++m.server_time_ms; }),
            transition(u"server_time_ms"_s, u"snapshot server time changed during assembly"_s) },
    };
    for (Broken_sequence const& c : cases) {
        SCOPED_TRACE(c.label);
        Snapshot_accumulator accumulator;
        for (Snapshot_part_message const& accepted : c.accepted)
            ASSERT_EQ(accumulator.append(measured(accepted, 100, 10)).error, Protocol_error {});
        // The refused part gets the same modest counts as the accepted ones, which keeps the size
        // limits out of play.
        Snapshot_assembly_result const result = accumulator.append(measured(c.refused, 100, 10));
        EXPECT_EQ(result.error, c.expected);
        EXPECT_FALSE(result.snapshot.has_value());
        EXPECT_EQ(result.admitted_wire_bytes, 0);
        EXPECT_EQ(result.admitted_json_values, 0);
        EXPECT_FALSE(accumulator.has_incomplete_snapshot());
        // Everything is gone: only a new part 0 is taken, and it starts from zero.
        Snapshot_assembly_result const restart = accumulator.append(measured(empty_sessions, 7, 3));
        EXPECT_EQ(restart.error, Protocol_error {});
        // Counts left over from a single accepted part would show here as 107 bytes and 13 values.
        EXPECT_EQ(restart.admitted_wire_bytes, 7);
        EXPECT_EQ(restart.admitted_json_values, 3);
    }
}

// Two fragments of 16,384 records add up to exactly 32,768, which is still accepted; one more
// record is refused. The limit therefore applies to the joined collection and includes its
// boundary value.
TEST(Snapshot_accumulator, holds_a_collection_to_its_record_limit)
{
    Snapshot_accumulator accumulator;
    ASSERT_TRUE(accumulator.append(measured(part(Collection::sessions, 0, 6), 1, 1)).error.ok());
    ASSERT_TRUE(
        accumulator.append(measured(part(Collection::repositories, 1, 6), 1, 1)).error.ok());
    ASSERT_TRUE(
        accumulator.append(measured(part(Collection::accounts, 2, 6, plain_records(16'384)), 1, 1))
            .error.ok());
    Snapshot_assembly_result const full = accumulator.append(
        measured(part(Collection::accounts, 3, 6, plain_records(16'384), 16'384), 1, 1));
    ASSERT_EQ(full.error, Protocol_error {});

    // Offset 32,768 is the correct next one, so the record limit is the only reason left to refuse
    // this part.
    Snapshot_assembly_result const over = accumulator.append(
        measured(part(Collection::accounts, 4, 6, plain_records(1), 32'768), 1, 1));
    EXPECT_EQ(over.error,
        refusal(Code::collection_limit_exceeded, u"records"_s,
            u"logical snapshot collection exceeds 32768 records"_s));
    EXPECT_FALSE(accumulator.has_incomplete_snapshot());
}

// The first part uses half of each allowance. A second part of the same size lands exactly on
// 314,572,800 bytes and 5,000,000 values and passes, while one more of either is refused with its
// own error code.
TEST(Snapshot_accumulator, holds_a_snapshot_to_its_value_and_byte_limits)
{
    struct Case {
        char const* label;
        std::int64_t wire_bytes;
        std::int64_t json_values;
        Protocol_error expected;
    };
    Case const cases[] = {
        { "exactly at both limits", 157'286'400, 2'500'000, {} },
        { "one JSON value past", 157'286'400, 2'500'001,
            refusal(Code::json_value_limit_exceeded, u"snapshot"_s,
                u"logical snapshot exceeds 5000000 admitted JSON values"_s) },
        { "one wire byte past", 157'286'401, 2'500'000,
            refusal(Code::message_too_large, u"snapshot"_s,
                u"logical snapshot exceeds 314572800 admitted wire bytes"_s) },
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.label);
        Snapshot_accumulator accumulator;
        ASSERT_TRUE(
            accumulator.append(measured(part(Collection::sessions, 0, 4), 157'286'400, 2'500'000))
                .error.ok());
        Snapshot_assembly_result const second = accumulator.append(
            measured(part(Collection::repositories, 1, 4), c.wire_bytes, c.json_values));
        EXPECT_EQ(second.error, c.expected);
        // Two of four parts have arrived, so an accepted second part leaves the snapshot
        // incomplete and a refused one leaves nothing.
        EXPECT_EQ(accumulator.has_incomplete_snapshot(), c.expected.ok());
    }
    Snapshot_accumulator accumulator;
    // A single part can break the byte limit by itself, even as the first one. Only the code is
    // compared here.
    Snapshot_assembly_result const absurd = accumulator.append(
        measured(part(Collection::sessions, 0, 4), std::numeric_limits<std::int64_t>::max(), 1));
    EXPECT_EQ(absurd.error.code, Code::message_too_large) << "no overflow on a huge count";
}

// Appending without retaining drops the records of an optional collection but still counts them
// and keeps the envelope. Sessions cannot be dropped this way, and that refusal leaves the
// accumulator ready for a normal part 0.
TEST(Snapshot_accumulator, counts_optional_records_it_does_not_retain)
{
    Snapshot_accumulator accumulator;
    EXPECT_EQ(accumulator
                  .append_without_retaining_optional_records(
                      measured(part(Collection::sessions, 0, 5), 1, 1))
                  .error,
        refusal(Code::invalid_state_transition, u"collection"_s,
            u"the common sessions collection must be retained"_s));

    Snapshot_part_message const accounts = part(Collection::accounts, 2, 5, plain_records(2));
    ASSERT_TRUE(accumulator.append(measured(part(Collection::sessions, 0, 5), 1, 1)).error.ok());
    ASSERT_TRUE(
        accumulator.append(measured(part(Collection::repositories, 1, 5, plain_records(1)), 1, 1))
            .error.ok());
    ASSERT_TRUE(
        accumulator.append_without_retaining_optional_records(measured(accounts, 1, 1)).error.ok());
    // Offset 2 is right only because the two dropped records were counted.
    ASSERT_TRUE(
        accumulator.append(measured(part(Collection::accounts, 3, 5, plain_records(3), 2), 1, 1))
            .error.ok());
    Snapshot_assembly_result const done =
        accumulator.append(measured(part(Collection::launchers, 4, 5, plain_records(1)), 1, 1));
    ASSERT_EQ(done.error, Protocol_error {});
    ASSERT_TRUE(done.snapshot.has_value());
    // Dropping sticks to the collection: the three records of the second accounts fragment came
    // through the plain append, yet they are not kept either.
    EXPECT_TRUE(done.snapshot->accounts.isEmpty());
    EXPECT_EQ(done.snapshot->accounts_capability, accounts.capability);
    // Collections before and after the dropped one keep their records.
    EXPECT_EQ(done.snapshot->repositories, plain_records(1));
    EXPECT_EQ(done.snapshot->launchers, plain_records(1));
}

TEST(Snapshot_accumulator, discards_an_incomplete_snapshot_on_request)
{
    Snapshot_accumulator accumulator;
    ASSERT_TRUE(accumulator
            .append(measured(part(Collection::sessions, 0, 4, samples::session_records(1)), 9, 9))
            .error.ok());
    ASSERT_TRUE(accumulator.has_incomplete_snapshot());
    accumulator.discard_incomplete();
    EXPECT_FALSE(accumulator.has_incomplete_snapshot());
    // Part 1 would have followed the discarded part 0, but with nothing in progress it is judged
    // as a start and refused for its index.
    EXPECT_EQ(accumulator.append(measured(part(Collection::repositories, 1, 4), 1, 1)).error.field,
        u"part_index"_s);
    Snapshot_assembly_result const fresh = accumulator.append(
        measured(part(Collection::sessions, 0, 4, samples::session_records(1)), 9, 9));
    EXPECT_EQ(fresh.error, Protocol_error {}) << "the old session ids were dropped too";
    // The total is 9 and not 18, so the discarded counts are gone as well.
    EXPECT_EQ(fresh.admitted_wire_bytes, 9);
}

} // namespace
} // namespace corvantic::companion
