// How the transport reads the desktop's session and repository records and its decimal
// counters: the edges of each member, one table per reader.
#include "companion/tests/protocol/session_record_sample.h"
#include "mobile/src/corvantic_mobile_transport_source.h"

#include <QJsonArray>
#include <QJsonObject>

#include <functional>
#include <gtest/gtest.h>
#include <limits>
#include <vector>

namespace corvantic_mobile {
namespace {

using namespace Qt::StringLiterals;

// Has the form of a UUID. It serves both as the session id and as the result token of the
// readiness cases, where the plain word "token" is the counterexample.
QString const token = u"3f2b1c4d-5e6f-4a7b-8c9d-0e1f2a3b4c5d"_s;

// Builds a readiness object whose defaults pass the version and generation checks, so a case can
// spoil one member at a time. Generation and version are QJsonValue to allow a wrong JSON type,
// such as the number 4 in place of the text "4".
QJsonObject readiness(bool eligible, QString const& result_token, QJsonValue generation = u"4"_s,
    QJsonValue version = 1)
{
    return { { u"version"_s, version }, { u"eligible"_s, eligible }, { u"attended"_s, false },
        { u"result_token"_s, result_token }, { u"generation"_s, generation },
        { u"revision"_s, u"2"_s } };
}

// A text is accepted only if printing the number gives the same text again. So "007" is refused,
// since 7 prints as "7", and so are signs, spaces and a decimal point.
TEST(Transport_records, canonical_decimals_print_back_unchanged)
{
    struct Case {
        QString text;
        std::optional<quint64> value;
    };
    // The largest accepted value is 2^64 - 1, the maximum of quint64. The last row is one more and
    // has to give no value instead of wrapping round to 0.
    std::vector<Case> const cases {
        { u"0"_s, 0 },
        { u"7"_s, 7 },
        { u"18446744073709551615"_s, std::numeric_limits<quint64>::max() },
        { u""_s, std::nullopt },
        { u"007"_s, std::nullopt },
        { u"+7"_s, std::nullopt },
        { u" 7"_s, std::nullopt },
        { u"7 "_s, std::nullopt },
        { u"7.0"_s, std::nullopt },
        { u"-0"_s, std::nullopt },
        { u"18446744073709551616"_s, std::nullopt },
    };
    for (Case const& c : cases)
        EXPECT_EQ(transport_detail::canonical_decimal(c.text), c.value) << c.text.toStdString();
}

// Each case changes a valid sample record, maps it and checks the member concerned. The mapping
// succeeds in all cases, so a bad optional member costs that member and not the session.
TEST(Transport_records, a_session_record_maps_member_by_member)
{
    struct Case {
        char const* name;
        std::function<void(QJsonObject&)> edit;
        // Time that has passed on the phone, added to the ages in the record: 5,000 ms reported
        // and 2,000 ms here give 7,000 ms. A negative value adds nothing.
        qint64 offset_ms;
        std::function<void(Mirrored_session const&)> check;
    };
    // An age that is absent, null or text stays unknown, as -1. A negative or fractional number
    // counts as 0 before the time on the phone is added, so 1.5 with 10 ms gives 10. The sum is
    // capped at 2^53 - 1, the end of the range in which a double holds every whole number:
    // 9,007,199,254,740,000 + 5,000 would pass it and becomes 9,007,199,254,740,991.
    std::vector<Case> const cases {
        { "awaiting input is running",
            [](QJsonObject& r) { r[u"lifecycle"_s] = u"awaiting_input"_s; }, 0,
            [](Mirrored_session const& s) { EXPECT_EQ(s.lifecycle, Session_lifecycle::running); } },
        { "the file name of the repository path",
            [](QJsonObject& r) { r[u"repository_path_display"_s] = u"~/src/app"_s; }, 0,
            [](Mirrored_session const& s) { EXPECT_EQ(s.repository_name, u"app"_s); } },
        { "the whole path when it ends in a separator",
            [](QJsonObject& r) { r[u"repository_path_display"_s] = u"~/src/"_s; }, 0,
            [](Mirrored_session const& s) { EXPECT_EQ(s.repository_name, u"~/src/"_s); } },
        { "an age and the time on the phone", [](QJsonObject& r) { r[u"phase_age_ms"_s] = 5'000; },
            2'000, [](Mirrored_session const& s) { EXPECT_EQ(s.phase_age_ms, 7'000); } },
        { "a negative age counts from zero", [](QJsonObject& r) { r[u"activity_age_ms"_s] = -5; },
            2'000, [](Mirrored_session const& s) { EXPECT_EQ(s.activity_age_ms, 2'000); } },
        { "an age that is text is unknown", [](QJsonObject& r) { r[u"session_age_ms"_s] = u"5"_s; },
            2'000, [](Mirrored_session const& s) { EXPECT_EQ(s.session_age_ms, -1); } },
        { "ages saturate at the largest exact number",
            [](QJsonObject& r) { r[u"phase_age_ms"_s] = 9'007'199'254'740'000.0; }, 5'000,
            [](Mirrored_session const& s) { EXPECT_EQ(s.phase_age_ms, 9'007'199'254'740'991); } },
        { "a null age is unknown", [](QJsonObject& r) { r[u"phase_age_ms"_s] = QJsonValue::Null; },
            2'000, [](Mirrored_session const& s) { EXPECT_EQ(s.phase_age_ms, -1); } },
        { "a fractional age counts as zero", [](QJsonObject& r) { r[u"phase_age_ms"_s] = 1.5; }, 10,
            [](Mirrored_session const& s) { EXPECT_EQ(s.phase_age_ms, 10); } },
        { "an age past the exact numbers saturates",
            [](QJsonObject& r) { r[u"session_age_ms"_s] = double(qint64(1) << 60); }, 0,
            [](Mirrored_session const& s) { EXPECT_EQ(s.session_age_ms, 9'007'199'254'740'991); } },
        { "a negative time on the phone counts as zero",
            [](QJsonObject& r) { r[u"activity_age_ms"_s] = 7; }, -3,
            [](Mirrored_session const& s) { EXPECT_EQ(s.activity_age_ms, 7); } },
        { "absent ages are unknown", [](QJsonObject&) {}, 2'000,
            [](Mirrored_session const& s) {
                // The 2,000 ms on the phone must not be added to an unknown age, or -1 would turn
                // into a believable 1,999.
                EXPECT_EQ(s.phase_age_ms, -1);
                EXPECT_EQ(s.activity_age_ms, -1);
                EXPECT_EQ(s.session_age_ms, -1);
            } },
        { "an exit code of version 1",
            [](QJsonObject& r) {
                // The lowest 32-bit value is still a valid exit code. Together with the next case
                // it marks both edges of the int range.
                r[u"terminal_exit"_s] =
                    QJsonObject { { u"version"_s, 1 }, { u"exit_code"_s, -2'147'483'648.0 } };
            },
            0,
            [](Mirrored_session const& s) {
                EXPECT_EQ(s.exit_code, std::numeric_limits<int>::min());
            } },
        { "an exit code beyond 32 bits",
            [](QJsonObject& r) {
                // One above the largest int, 2,147,483,647. The code is left unset, neither cut
                // down to 32 bits nor wrapped to a negative number.
                r[u"terminal_exit"_s] =
                    QJsonObject { { u"version"_s, 1 }, { u"exit_code"_s, 2'147'483'648.0 } };
            },
            0, [](Mirrored_session const& s) { EXPECT_FALSE(s.exit_code); } },
        { "an exit code of version 2",
            [](QJsonObject& r) {
                // The exit code itself would be fine; the version alone makes the reader leave it
                // out.
                r[u"terminal_exit"_s] = QJsonObject { { u"version"_s, 2 }, { u"exit_code"_s, 1 } };
            },
            0, [](Mirrored_session const& s) { EXPECT_FALSE(s.exit_code); } },
        { "an exit code that is text",
            [](QJsonObject& r) {
                // Text is not converted, even when it spells a number.
                r[u"terminal_exit"_s] =
                    QJsonObject { { u"version"_s, 1 }, { u"exit_code"_s, u"1"_s } };
            },
            0, [](Mirrored_session const& s) { EXPECT_FALSE(s.exit_code); } },
        { "readiness eligible with a token",
            [](QJsonObject& r) { r[u"readiness"_s] = readiness(true, token); }, 0,
            [](Mirrored_session const& s) {
                // Readiness is taken whole or dropped whole, and a dropped one is an empty map. An
                // eligible record needs a token; one that is not eligible may leave it empty, but
                // a token that is given must be an identity in both cases.
                EXPECT_EQ(s.readiness.value(u"result_token"_s).toString(), token);
                // The pair is generation, then revision, read as numbers from the texts "4" and
                // "2" that readiness() writes.
                EXPECT_EQ(session_readiness_version(s), std::make_pair(quint64(4), quint64(2)));
            } },
        { "readiness eligible without a token",
            [](QJsonObject& r) { r[u"readiness"_s] = readiness(true, QString()); }, 0,
            [](Mirrored_session const& s) { EXPECT_TRUE(s.readiness.isEmpty()); } },
        { "readiness not eligible without a token",
            [](QJsonObject& r) { r[u"readiness"_s] = readiness(false, QString()); }, 0,
            [](Mirrored_session const& s) { EXPECT_FALSE(s.readiness.isEmpty()); } },
        { "readiness with a token that is no identity",
            [](QJsonObject& r) { r[u"readiness"_s] = readiness(false, u"token"_s); }, 0,
            [](Mirrored_session const& s) { EXPECT_TRUE(s.readiness.isEmpty()); } },
        { "readiness of generation 0",
            [](QJsonObject& r) { r[u"readiness"_s] = readiness(true, token, u"0"_s); }, 0,
            [](Mirrored_session const& s) { EXPECT_TRUE(s.readiness.isEmpty()); } },
        { "readiness of generation 007",
            [](QJsonObject& r) { r[u"readiness"_s] = readiness(true, token, u"007"_s); }, 0,
            [](Mirrored_session const& s) { EXPECT_TRUE(s.readiness.isEmpty()); } },
        { "readiness with a numeric generation",
            [](QJsonObject& r) { r[u"readiness"_s] = readiness(true, token, 4); }, 0,
            [](Mirrored_session const& s) { EXPECT_TRUE(s.readiness.isEmpty()); } },
        { "readiness of version 2",
            [](QJsonObject& r) { r[u"readiness"_s] = readiness(true, token, u"4"_s, 2); }, 0,
            [](Mirrored_session const& s) { EXPECT_TRUE(s.readiness.isEmpty()); } },
        { "title sources of version 2",
            [](QJsonObject& r) { r[u"title_sources"_s] = QJsonObject { { u"version"_s, 2 } }; }, 0,
            [](Mirrored_session const& s) { EXPECT_FALSE(s.title_sources.isEmpty()); } },
        { "title sources of version 1",
            [](QJsonObject& r) { r[u"title_sources"_s] = QJsonObject { { u"version"_s, 1 } }; }, 0,
            [](Mirrored_session const& s) { EXPECT_TRUE(s.title_sources.isEmpty()); } },
        { "a canonical generation", [](QJsonObject& r) { r[u"generation"_s] = u"7"_s; }, 0,
            [](Mirrored_session const& s) { EXPECT_TRUE(s.has_generation); } },
        { "generation 0", [](QJsonObject& r) { r[u"generation"_s] = u"0"_s; }, 0,
            [](Mirrored_session const& s) { EXPECT_FALSE(s.has_generation); } },
        { "a padded generation", [](QJsonObject& r) { r[u"generation"_s] = u"07"_s; }, 0,
            [](Mirrored_session const& s) { EXPECT_FALSE(s.has_generation); } },
        { "a numeric generation", [](QJsonObject& r) { r[u"generation"_s] = 7; }, 0,
            [](Mirrored_session const& s) { EXPECT_FALSE(s.has_generation); } },
        { "a numeric task count and a read-only flag",
            [](QJsonObject& r) {
                // Both members are optional: with the right JSON type they are set, and the next
                // case shows that another type leaves them without a value.
                r[u"task_count"_s] = 3;
                r[u"read_only"_s] = true;
            },
            0,
            [](Mirrored_session const& s) {
                EXPECT_EQ(s.task_count, 3);
                EXPECT_EQ(s.read_only, true);
            } },
        { "a task count and a read-only flag of other types",
            [](QJsonObject& r) {
                // The text "3" and the number 1 could be converted, but the reader does not. A
                // count or a flag of the wrong type is treated as not reported.
                r[u"task_count"_s] = u"3"_s;
                r[u"read_only"_s] = 1;
            },
            0,
            [](Mirrored_session const& s) {
                EXPECT_FALSE(s.task_count);
                EXPECT_FALSE(s.read_only);
            } },
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.name);
        // The sample is built anew for each case, so an edit cannot carry over into the next one.
        // The edit is applied last and replaces what the sample holds.
        QJsonObject record = corvantic::companion::sample_session_record(token);
        c.edit(record);
        Mirrored_session session;
        // Fatal, because the checks below would otherwise look at a session that was never filled
        // in.
        ASSERT_TRUE(map_session_record(record, c.offset_ms, &session));
        EXPECT_EQ(session.session_id, token);
        c.check(session);
    }
}

// These members decide whether a record is usable at all. Unlike the optional ones above, a value
// that is not understood refuses the whole record.
TEST(Transport_records, a_session_record_with_an_unknown_enumeration_is_refused)
{
    struct Case {
        QString member;
        QJsonValue value; // undefined removes the member
    };
    // Covers the ways a member can be wrong: an unknown word, a missing member, a number in place
    // of text and a capitalised word.
    std::vector<Case> const cases {
        { u"lifecycle"_s, u"sleeping"_s },
        { u"phase"_s, QJsonValue::Undefined },
        { u"phase_evidence"_s, u"rumour"_s },
        { u"outcome"_s, 1 },
        { u"outcome_evidence"_s, QJsonValue::Undefined },
        { u"attention_evidence"_s, u"Confirmed"_s },
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.member.toStdString());
        QJsonObject record = corvantic::companion::sample_session_record(token);
        // Undefined is not a value that JSON can carry, so it is free to stand for "take this
        // member out" in the table.
        if (c.value.isUndefined())
            record.remove(c.member);
        else
            record[c.member] = c.value;
        Mirrored_session session;
        // A marker to show that a refused record leaves the output alone. A mapper that filled the
        // session while still checking would overwrite it.
        session.title = u"untouched"_s;
        EXPECT_FALSE(map_session_record(record, 0, &session));
        EXPECT_EQ(session.title, u"untouched"_s);
    }
}

// A record that maps when both arguments are given; the refused cases pass an empty id or name to
// spoil it.
QJsonObject repository(QString const& id, QString const& name)
{
    return { { u"repository_id"_s, id }, { u"name"_s, name }, { u"vcs_status"_s, u"clean"_s },
        { u"changed_count"_s, 2 }, { u"untracked_count"_s, 1 } };
}

// Either the whole list is replaced, sorted by id, or the call fails and the caller's list keeps
// its contents.
TEST(Transport_records, repository_records_map_sorted_or_not_at_all)
{
    QList<Mirrored_repository> list;
    // Given in the order b, B, a, so the result cannot be right by mere copying. By code unit, "B"
    // (0x42) comes before "a" (0x61) and "b" (0x62); an order that ignores case would put "a"
    // first.
    ASSERT_TRUE(
        map_repository_records({ repository(u"b"_s, u"second"_s), repository(u"B"_s, u"upper"_s),
                                   repository(u"a"_s, u"first"_s) },
            &list));
    ASSERT_EQ(list.size(), 3);
    EXPECT_EQ(list[0].repository_id, u"B"_s) << "code units, case-sensitive";
    EXPECT_EQ(list[1].repository_id, u"a"_s);
    EXPECT_EQ(list[2].repository_id, u"b"_s);
    EXPECT_EQ(list[1].changed_count, 2);

    struct Case {
        char const* name;
        // A QJsonValue and not an object, so that the table can hold a record that is plain text.
        QJsonValue record;
    };
    std::vector<Case> const refused {
        { "not an object", u"a"_s },
        { "without an id", repository(QString(), u"name"_s) },
        { "without a name", repository(u"c"_s, QString()) },
        { "a name of another type",
            QJsonObject { { u"repository_id"_s, u"c"_s }, { u"name"_s, 3 } } },
    };
    for (Case const& c : refused) {
        SCOPED_TRACE(c.name);
        // Starts as a copy of the three repositories mapped above, so a change to the output is
        // visible.
        QList<Mirrored_repository> kept = list;
        // A good record comes before the bad one. A mapper that wrote each record as it went would
        // leave "a" behind in the list before it failed.
        EXPECT_FALSE(map_repository_records({ repository(u"a"_s, u"first"_s), c.record }, &kept));
        EXPECT_EQ(kept, list) << "the list is left as it was";
    }
}

// Unknown counts are -1, which keeps "not reported" apart from a true 0.
TEST(Transport_records, repository_counts_are_unknown_unless_reported)
{
    struct Case {
        char const* name;
        QJsonObject record;
        qint64 changed;
        qint64 untracked;
    };
    QJsonObject const bare { { u"repository_id"_s, u"a"_s }, { u"name"_s, u"app"_s } };
    // The objects build on one another by copying: this one adds an unknown status and a changed
    // count to the bare record, and the next adds the untracked count to that.
    QJsonObject unknown_status = bare;
    unknown_status.insert(u"vcs_status"_s, u"unknown"_s);
    unknown_status.insert(u"changed_count"_s, 4);
    QJsonObject unknown_with_untracked = unknown_status;
    // Even a 0 counts as reported. With this member present the changed count of 4 is believed
    // despite the unknown status; without it, the same 4 is read as -1.
    unknown_with_untracked.insert(u"untracked_count"_s, 0);
    QJsonObject text_counts = bare;
    // As with the session members, the text "4" is not converted, and the count stays unknown.
    text_counts.insert(u"changed_count"_s, u"4"_s);
    std::vector<Case> const cases {
        { "absent", bare, -1, -1 },
        { "unknown status without an untracked count", unknown_status, -1, -1 },
        { "unknown status with an untracked count", unknown_with_untracked, 4, 0 },
        { "counts that are text", text_counts, -1, -1 },
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.name);
        QList<Mirrored_repository> list;
        ASSERT_TRUE(map_repository_records({ c.record }, &list));
        ASSERT_EQ(list.size(), 1);
        EXPECT_EQ(list[0].changed_count, c.changed);
        EXPECT_EQ(list[0].untracked_count, c.untracked);
        // The records hold neither of these two members. They fall back to 0 and false, not to the
        // -1 used for the counts above.
        EXPECT_EQ(list[0].active_session_count, 0);
        EXPECT_FALSE(list[0].is_canonical_worktree);
    }
}

} // namespace
} // namespace corvantic_mobile
