/*
 * Checks how JSON from the desktop is read into the mobile side's mirrored values, and which
 * results and requests are accepted at all. The mapping tests parse literals or load fixtures,
 * call one mapping function and compare the members of its result. The two fixture tests run the
 * protocol's own validator first, so a broken fixture fails there and not in the mapping. The
 * acceptance tests are tables in which a row holds an input and the expected verdict, so a new
 * edge case is usually one more row.
 */
#include "companion/protocol/repository/repository_commits.h"
#include "companion/protocol/repository/repository_detail_payload.h"
#include "companion/tests/protocol/repository/repository_test_support.h"
#include "mobile/src/desktop_event_mapping.h"
#include "mobile/src/tests/support/mirrored_value_comparison.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace corvantic_mobile {
namespace {

using namespace Qt::StringLiterals;
using corvantic::companion::repository_test::load_fixture;
using testing::differences;
using ::testing::IsEmpty;

// Has to stay a canonical id: the attention cases build valid events from it, and a session id
// such as S1 is refused there.
QString const session = u"6f1b3c2a-8d4e-4f5a-9b7c-1d2e3f4a5b6c"_s;
// The fixture tests expect this very id in the loaded payloads, so it can change only together
// with the fixtures. It also serves as epoch and episode id in the attention cases.
QString const repository = u"0f8fad5b-d9cb-469f-a165-70867728950e"_s;

// Text that does not parse gives a null document and therefore an empty object, so a typing error
// in a literal behaves like {} and raises no error of its own.
QJsonObject json(char const* text)
{
    return QJsonDocument::fromJson(QByteArray(text)).object();
}

// Builds the entry expected for any kind other than user: type 4 and a fixed author. The id is
// passed whole, because the mapping composes it from the session, the given number and the entry's
// index.
Mirrored_session_log_entry notice(QString id, QString text, qint64 timestamp_ms)
{
    return { std::move(id), session, 4, u"Corvantic"_s, std::move(text), {}, false, timestamp_ms };
}

TEST(Session_log_entries, map_each_kind_by_its_rule)
{
    struct Case {
        char const* name;
        char const* entries;
        QList<Mirrored_session_log_entry> expected;
    };
    // A user entry keeps its own entry_id, author and text. For other kinds the text is the kind,
    // then a dash and those of the five members that hold a value: an empty phase drops out
    // together with the dash, and the member called other is ignored. QJsonObject sorts its keys,
    // which would put outcome before phase, so the expected order has to come from the mapping.
    // The %1 case fails if texts are inserted by chained arg calls, since a later call would
    // replace markers inside text already inserted. A missing timestamp reads as 0.
    Case const cases[] {
        { "user entry",
            R"([{"kind": "user", "entry_id": "e1", "author": "Ada", "text": "ls",
                 "evidence": "runtime_admission", "timestamp_ms": 17}])",
            { { u"e1"_s, session, 0, u"Ada"_s, u"ls"_s, {}, false, 17 } } },
        { "notice with two of the five members, in their fixed order",
            R"([{"kind": "turn", "outcome": "done", "phase": "idle", "other": "x"}])",
            { notice(session + u":7:0"_s, u"turn - phase: idle, outcome: done"_s, 0) } },
        { "notice without any of the five members", R"([{"kind": "turn", "phase": ""}])",
            { notice(session + u":7:0"_s, u"turn"_s, 0) } },
        { "numbers and booleans are written out",
            R"([{"kind": "k", "attention": true, "validation_class": 3}])",
            { notice(session + u":7:0"_s, u"k - attention: true, validation_class: 3"_s, 0) } },
        { "a desktop text holding %1 keeps it", R"([{"kind": "%1 %2", "phase": "%1"}])",
            { notice(session + u":7:0"_s, u"%1 %2 - phase: %1"_s, 0) } },
        { "entry ids count the index", R"([{"kind": "a"}, {"kind": "b", "timestamp_ms": 5}])",
            { notice(session + u":7:0"_s, u"a"_s, 0), notice(session + u":7:1"_s, u"b"_s, 5) } },
        { "no entries", "[]", {} },
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.name);
        // The 7 passed here is the middle part of the notice ids, as in session:7:0.
        std::optional<QList<Mirrored_session_log_entry>> const mapped =
            map_session_log_entries(session, u"7"_s, QJsonDocument::fromJson(c.entries).array());
        // These two checks stop the test, because the loop below reads through the optional and
        // indexes up to the expected size.
        ASSERT_TRUE(mapped.has_value());
        ASSERT_EQ(mapped->size(), c.expected.size());
        for (qsizetype i = 0; i < c.expected.size(); ++i)
            EXPECT_THAT(differences(c.expected[i], mapped->at(i)), IsEmpty()) << i;
    }
}

TEST(Session_log_entries, one_broken_entry_refuses_the_reset)
{
    // The first four are user entries with evidence missing, evidence of another value, an empty
    // id and a text that is a number. The rest break the kind, the timestamp or the entry itself.
    // The last case starts with a good entry, so it shows that the good part is not kept.
    char const* const cases[] {
        R"([{"kind": "user", "entry_id": "e1", "author": "Ada", "text": "ls"}])",
        R"([{"kind": "user", "entry_id": "e1", "author": "Ada", "text": "ls",
             "evidence": "observed"}])",
        R"([{"kind": "user", "entry_id": "", "author": "Ada", "text": "ls",
             "evidence": "runtime_admission"}])",
        R"([{"kind": "user", "entry_id": "e1", "author": "Ada", "text": 5,
             "evidence": "runtime_admission"}])",
        R"([{"kind": ""}])",
        R"([{"kind": 3}])",
        R"([{"kind": "turn", "timestamp_ms": -1}])",
        R"([{"kind": "turn"}, "not an object"])",
    };
    for (char const* entries : cases) {
        SCOPED_TRACE(entries);
        // No value is different from an empty list: an empty array maps to a list without entries,
        // while a refusal gives no list at all.
        EXPECT_FALSE(
            map_session_log_entries(session, u"7"_s, QJsonDocument::fromJson(entries).array())
                .has_value());
    }
}

TEST(Repository_detail_mapping, reads_the_validated_fixture)
{
    QJsonObject const payload = load_fixture(u"repository_detail.json"_s);
    // The mapping returns a plain detail and cannot report a bad payload, so validity is settled
    // before it is called.
    ASSERT_TRUE(
        corvantic::companion::validate_repository_detail_payload(payload, 4, u"payload"_s).ok());
    Mirrored_repository_detail const detail = map_repository_detail(payload, true);
    EXPECT_EQ(detail.repository_id, repository);
    EXPECT_EQ(detail.generation, 42u);
    EXPECT_TRUE(detail.dirty);
    EXPECT_EQ(detail.changed_count, 3);
    EXPECT_EQ(detail.ahead, 1);
    EXPECT_EQ(detail.visibility, u"private"_s);
    // The name release occurs twice with different second values, so a name alone does not
    // identify a branch.
    QList<Mirrored_branch> const branches { { u"main"_s, 3 }, { u"release"_s, 1 },
        { u"release"_s, 2 }, { u"origin/feature/login"_s, 2 } };
    EXPECT_EQ(detail.branches, branches);
    // Has to stop the test on a wrong size, since index 2 is read next.
    ASSERT_EQ(detail.line_count_history.size(), 3);
    EXPECT_EQ(detail.line_count_history[2].total_lines, 12512);
    // Millisecond timestamps of this size do not fit into 32 bits, so a narrowed member would fail
    // here.
    EXPECT_EQ(detail.line_count_history[2].commit_timestamp_ms, 1767200000000);
    EXPECT_TRUE(detail.line_count_history_control.supported);
    EXPECT_EQ(detail.line_count_history_control.indexed_commits, 120);
    EXPECT_EQ(detail.line_count_history_control.total_commits, 300);

    ASSERT_EQ(detail.workflows.size(), 3);
    Mirrored_workflow const& ci = detail.workflows[0];
    EXPECT_EQ(ci.workflow_id, u"104857"_s);
    EXPECT_TRUE(ci.has_latest_run);
    EXPECT_TRUE(ci.history_available);
    EXPECT_EQ(ci.history_observed_at_ms, 1767225550000);
    EXPECT_EQ(ci.run_commit_sha, u"1197955e4244c18bdb9b375076bcb6ca05414672"_s);
    EXPECT_EQ(ci.advertised_references, QList<QString> { u"refs/heads/main"_s });
    // A null observation time means the history was never observed.
    EXPECT_FALSE(detail.workflows[1].history_available);
    EXPECT_FALSE(detail.workflows[1].has_latest_run);
    // The error belongs to one workflow and does not keep the others from being mapped.
    EXPECT_EQ(detail.workflows[2].history_error, u"rate limited"_s);
}

TEST(Repository_detail_mapping, line_history_control_by_capability_and_member)
{
    QJsonObject const payload = load_fixture(u"repository_detail.json"_s);
    // The variants are copies of one valid payload, so each case differs from it only in the
    // control member.
    QJsonObject without = payload;
    without.remove("line_count_history_control"_L1);
    QJsonObject control = payload.value("line_count_history_control"_L1).toObject();
    // The fixture has 300 commits in total, so 301 indexed ones contradict it and make the member
    // invalid.
    control["indexed_commits"_L1] = 301;
    QJsonObject invalid = payload;
    // toObject returned a copy, so the altered control has to be put back into the payload.
    invalid["line_count_history_control"_L1] = control;
    // The impossible count of 301 is still in place when the capability goes. That this case
    // expects no error shows that an unknown capability is settled before the counts matter.
    control.remove("capability"_L1);
    QJsonObject unknown = payload;
    unknown["line_count_history_control"_L1] = control;
    struct Case {
        char const* name;
        QJsonObject payload;
        bool negotiated;
        bool supported;
        int indexed;
        QString history_error;
    };
    // Without negotiation even a valid member is ignored. With negotiation a missing member still
    // means supported, with nothing indexed, whereas an invalid one turns support off and leaves
    // an error text.
    Case const cases[] {
        { "not negotiated", payload, false, false, 0, {} },
        { "negotiated without the member", without, true, true, 0, {} },
        { "an invalid member", invalid, true, false, 0, u"Line-count history is unavailable."_s },
        { "a member of an unknown capability", unknown, true, false, 0, {} },
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.name);
        Mirrored_repository_detail const detail = map_repository_detail(c.payload, c.negotiated);
        EXPECT_EQ(detail.line_count_history_control.supported, c.supported);
        EXPECT_EQ(detail.line_count_history_control.indexed_commits, c.indexed);
        // The error is reported in the history's load state, not in the control whose member was
        // invalid.
        EXPECT_EQ(detail.line_count_history_state.error, c.history_error);
    }
}

// What a state object's members read as: a member of another type reads as absent.
TEST(Repository_detail_mapping, load_states_read_each_member_by_its_type)
{
    struct Case {
        char const* name;
        QJsonValue state;
        Mirrored_load_state expected;
    };
    // Each member is judged alone: the text "true" is not a boolean and reads as false, and the
    // number 5 is not a text and reads as no error. An undefined value stands for a payload
    // without the member.
    Case const cases[] {
        { "loading with an error", QJsonObject { { "loading"_L1, true }, { "error"_L1, u"x"_s } },
            { true, u"x"_s } },
        { "loading as a string", QJsonObject { { "loading"_L1, u"true"_s } }, { false, {} } },
        { "an error as a number", QJsonObject { { "loading"_L1, false }, { "error"_L1, 5 } },
            { false, {} } },
        { "absent", QJsonValue(QJsonValue::Undefined), { false, {} } },
        { "not an object", u"loading"_s, { false, {} } },
    };
    QJsonObject const fixture = load_fixture(u"repository_detail.json"_s);
    for (Case const& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh copy for each case, so no state is carried over from the case before.
        QJsonObject payload = fixture;
        QJsonObject commits;
        for (QLatin1StringView name : { "detail_state"_L1, "branches_state"_L1,
                 "line_count_history_state"_L1, "workflows_state"_L1, "workflow_runs_state"_L1 }) {
            // The fixture may hold a state of its own, which would otherwise answer for the absent
            // case.
            payload.remove(name);
            if (!c.state.isUndefined())
                payload.insert(name, c.state);
        }
        // The commits state comes from another payload and another mapping function, but has to
        // follow the same reading rules, so it joins the five detail states below.
        if (!c.state.isUndefined())
            commits.insert("commits_state"_L1, c.state);
        Mirrored_repository_detail const detail = map_repository_detail(payload, true);
        for (Mirrored_load_state const& state : { detail.detail_state, detail.branches_state,
                 detail.line_count_history_state, detail.workflows_state,
                 detail.workflow_runs_state, map_repository_commits(commits).commits_state }) {
            EXPECT_EQ(state.loading, c.expected.loading);
            EXPECT_EQ(state.error, c.expected.error);
        }
    }
}

TEST(Repository_commits_mapping, reads_the_validated_fixture)
{
    QJsonObject const payload = load_fixture(u"repository_commits_truncated.json"_s);
    // As with the detail, the mapping has no way to refuse a payload, so the validator decides
    // first.
    ASSERT_TRUE(
        corvantic::companion::validate_repository_commits_payload(payload, 4, u"payload"_s).ok());
    Mirrored_repository_commits const commits = map_repository_commits(payload);
    EXPECT_EQ(commits.repository_id, repository);
    EXPECT_EQ(commits.generation, 42u);
    EXPECT_TRUE(commits.truncated);
    EXPECT_EQ(commits.searched_commit_count, 500);
    // Calling first on an empty list is not allowed, so the test must stop here if nothing was
    // mapped.
    ASSERT_FALSE(commits.commits.isEmpty());
    Mirrored_commit const& first = commits.commits.first();
    EXPECT_EQ(first.oid, u"686780cab026a3d61fc1ba4c33dd7a1ff49274e7"_s);
    // Equals the first seven characters of the oid above.
    EXPECT_EQ(first.short_oid, u"686780c"_s);
    EXPECT_EQ(first.author, u"Grace Hopper"_s);
    EXPECT_EQ(first.committed_at_ms, 1767225600000);
    EXPECT_EQ(first.refs, u"HEAD -> main, origin/main"_s);
}

TEST(Payload_generation, reads_canonical_decimal_strings_only)
{
    struct Case {
        char const* payload;
        std::optional<quint64> expected;
    };
    // The largest accepted value is 2^64 - 1, and one more is refused instead of wrapping to 0. A
    // leading zero is refused, and so is a JSON number, even one in range.
    Case const cases[] {
        { R"({"generation": "7"})", 7 },
        { R"({"generation": "0"})", 0 },
        { R"({"generation": "18446744073709551615"})", 18446744073709551615ull },
        { R"({"generation": "07"})", std::nullopt },
        { R"({"generation": 7})", std::nullopt },
        { R"({"generation": "18446744073709551616"})", std::nullopt },
        { R"({})", std::nullopt },
    };
    for (Case const& c : cases)
        EXPECT_EQ(payload_generation(json(c.payload)), c.expected) << c.payload;
}

TEST(Follow_result, accepts_the_followed_session_and_a_stop)
{
    using Fault = Follow_result_check::Fault;
    struct Case {
        QByteArray result;
        QString follow_session_id;
        Fault fault;
        std::optional<quint64> generation;
    };
    // Ends inside the open session_id string, so each case that uses it begins with the closing
    // quote.
    QByteArray const s1 = R"({"session_id": ")" + session.toUtf8();
    // The fault depends on what is wrong: a text that is not a canonical number is a generation
    // fault, while a number, a missing generation or another session is a result fault. Extra
    // members are accepted. For a stop, null and an empty text both count as no session, but a
    // missing session_id does not.
    Case const cases[] {
        { (s1 + R"(", "generation": "7", "extra": 1})"), session, Fault::none, 7 },
        { (s1 + R"(", "generation": "07"})"), session, Fault::generation, {} },
        { (s1 + R"(", "generation": 7})"), session, Fault::result, {} },
        { (s1 + R"("})"), session, Fault::result, {} },
        { R"({"session_id": "other", "generation": "7"})", session, Fault::result, {} },
        { R"({"session_id": null, "generation": "7"})", session, Fault::result, {} },
        // A stop is answered with no session and holds no generation.
        { R"({"session_id": null, "generation": "3"})", {}, Fault::none, {} },
        { R"({"session_id": "", "generation": "3"})", {}, Fault::none, {} },
        { R"({"session_id": null})", {}, Fault::none, {} },
        { (s1 + R"(", "generation": "3"})"), {}, Fault::result, {} },
        { R"({})", {}, Fault::result, {} },
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.result.constData());
        Follow_result_check const check =
            check_follow_result(QJsonDocument::fromJson(c.result).object(), c.follow_session_id);
        EXPECT_EQ(check.fault, c.fault);
        // Compared for faults too: a refused result must not hand out a generation, and neither
        // does an accepted stop, although its answer may contain one.
        EXPECT_EQ(check.generation, c.generation);
    }
}

// Builds an event that passes every check, so a case can break one member at a time. Numbers
// travel as decimal strings, and the event id is the epoch, a colon and the sequence, so it has to
// use the same epoch as attention below.
QJsonObject attention_event(quint64 sequence)
{
    QString const number = QString::number(sequence);
    return { { "sequence"_L1, number }, { "working_ms"_L1, u"1500"_s },
        { "event_id"_L1, u"%1:%2"_s.arg(repository, number) }, { "session_id"_L1, session },
        { "episode_id"_L1, repository }, { "title"_L1, u"Needs a look"_s },
        { "kind"_L1, u"question"_s }, { "identity_kind"_L1, u"response"_s } };
}

// Takes the sequences as text rather than numbers, so that a case can pass forms such as 05.
QJsonObject attention(QString first, QString last, QJsonArray events)
{
    return { { "epoch"_L1, repository }, { "first_sequence"_L1, first },
        { "last_sequence"_L1, last }, { "events"_L1, events } };
}

TEST(Session_attention_result, is_a_complete_consecutive_run)
{
    QJsonArray const two { attention_event(5), attention_event(6) };
    // Puts one altered event into a run from 5 to 5, which is otherwise valid, so the verdict
    // depends on that member alone. An undefined value removes the member.
    auto with_event = [&](char const* key, QJsonValue value) {
        QJsonObject event = attention_event(5);
        if (value.isUndefined())
            event.remove(QLatin1StringView(key));
        else
            event[QLatin1StringView(key)] = value;
        return attention(u"5"_s, u"5"_s, { event });
    };
    // Starts from the valid empty run 5 to 4, which leaves the fifth member as the only reason for
    // a refusal.
    QJsonObject extra = attention(u"5"_s, u"4"_s, {});
    extra["more"_L1] = 1;
    struct Case {
        char const* name;
        QJsonObject result;
        bool valid;
    };
    // The number of events has to be last - first + 1: 5 to 4 is an empty run, 5 to 6 needs two
    // events, and 5 to 3 is no run. First 0 with last 2^64 - 1 would wrap to a count of 0 in 64
    // bits and look like an empty run, yet it must be refused. The limits are tested on both
    // sides: 256 units for a title and 2^63 - 1 for the working time.
    Case const cases[] {
        { "5 to 4 without events", attention(u"5"_s, u"4"_s, {}), true },
        { "5 to 6 with two events", attention(u"5"_s, u"6"_s, two), true },
        { "first sequence 0", attention(u"0"_s, u"18446744073709551615"_s, {}), false },
        { "last sequence at the largest value",
            attention(u"18446744073709551615"_s, u"18446744073709551615"_s, {}), false },
        { "last two below first", attention(u"5"_s, u"3"_s, {}), false },
        { "one event short", attention(u"5"_s, u"6"_s, { attention_event(5) }), false },
        { "sequence not consecutive",
            attention(u"5"_s, u"6"_s, { attention_event(5), attention_event(7) }), false },
        { "first sequence 05", attention(u"05"_s, u"4"_s, {}), false },
        { "a fifth member", extra, false },
        { "event id of another epoch", with_event("event_id", u"x:5"_s), false },
        { "working time past 2^63 - 1", with_event("working_ms", u"9223372036854775808"_s), false },
        { "working time at 2^63 - 1", with_event("working_ms", u"9223372036854775807"_s), true },
        { "unknown kind", with_event("kind", u"busy"_s), false },
        { "idle kind, observed episode", with_event("identity_kind", u"observed_episode"_s), true },
        { "title of 257 units", with_event("title", QString(257, u'x')), false },
        { "title of 256 units", with_event("title", QString(256, u'x')), true },
        { "session not canonical", with_event("session_id", u"S1"_s), false },
        { "a missing member", with_event("episode_id", QJsonValue::Undefined), false },
    };
    for (Case const& c : cases)
        EXPECT_EQ(session_attention_result_is_valid(c.result), c.valid) << c.name;
}

TEST(Mutation_admission, launches)
{
    struct Case {
        QString launcher_id;
        QString repository_id;
        bool admitted;
    };
    // The launcher id holds 1 to 256 characters without a space at either end; such a space is
    // refused, not trimmed. The repository id must be in its canonical lower-case form, so the
    // same id in capitals is refused.
    Case const cases[] {
        { u"claude-work"_s, repository, true },
        { QString(256, u'l'), repository, true },
        { QString(257, u'l'), repository, false },
        { u"claude-work "_s, repository, false },
        { u" claude-work"_s, repository, false },
        { {}, repository, false },
        { u"claude-work"_s, repository.toUpper(), false },
        { u"claude-work"_s, {}, false },
    };
    for (Case const& c : cases)
        EXPECT_EQ(launch_request_is_admissible(c.launcher_id, c.repository_id), c.admitted)
            << c.launcher_id.toStdString() << " in " << c.repository_id.toStdString();
}

TEST(Mutation_admission, workflow_dispatches)
{
    struct Case {
        QString workflow_id;
        QString reference;
        bool admitted;
    };
    // The workflow id follows the rule for canonical decimal strings: 0 is accepted, but 007, -1
    // and 2^64 are not. The reference must not be empty or end in a space, and its limit of 256 is
    // counted in bytes, which 256 ASCII letters just reach.
    Case const cases[] {
        { u"104857"_s, u"refs/heads/main"_s, true },
        { u"0"_s, u"main"_s, true },
        { u"007"_s, u"main"_s, false },
        { u"-1"_s, u"main"_s, false },
        { u"18446744073709551616"_s, u"main"_s, false },
        { u"7"_s, u"main "_s, false },
        { u"7"_s, {}, false },
        { u"7"_s, QString(256, u'r'), true },
        // 128 code units but 256 UTF-8 bytes, then one more.
        { u"7"_s, QString(128, QChar(0xe9)), true },
        { u"7"_s, QString(128, QChar(0xe9)) + u'r', false },
    };
    for (Case const& c : cases)
        EXPECT_EQ(
            workflow_dispatch_is_admissible(repository, c.workflow_id, c.reference), c.admitted)
            << c.workflow_id.toStdString() << " at " << c.reference.toStdString();
    // The rows above share one valid repository id, so its refusal is checked here with the other
    // two arguments valid.
    EXPECT_FALSE(workflow_dispatch_is_admissible(u"repo"_s, u"7"_s, u"main"_s));
}

TEST(Usage_sources, are_deduplicated_and_sorted_by_code_units)
{
    EXPECT_EQ(
        normalized_usage_sources({ u"b"_s, u"a"_s, u"b"_s }), QStringList({ u"a"_s, u"b"_s }));
    EXPECT_EQ(normalized_usage_sources({}), QStringList());
    // U+FF41 sorts after a surrogate pair by code units, before it by code points.
    QString const astral = QString::fromUcs4(U"\U0001F600");
    // The emoji is stored as the surrogates D83D DE00, and D83D is below FF41, so it comes first;
    // its code point 1F600 would be above. The capital B comes before a for the same reason, 0x42
    // against 0x61, so no case folding or locale order may be used.
    EXPECT_EQ(normalized_usage_sources({ u"\uff41"_s, astral, u"B"_s, u"a"_s }),
        QStringList({ u"B"_s, u"a"_s, astral, u"\uff41"_s }));
}

TEST(Usage_history_mapping, sources_and_combined_series)
{
    // Only the first source has a saved lifetime, so the second shows that a missing one stays
    // without a value instead of becoming an empty record.
    QJsonObject const result = json(R"({"sources": [
        {"account_id": "a", "attribution": "exact",
         "saved_lifetime": {"state": "ready", "total_tokens": "12", "cache_stated_date": "2026-01-02"}},
        {"account_id": "b", "attribution": "estimated"}]})");
    QList<Mirrored_usage_history_source> const sources = map_usage_history_sources(result);
    ASSERT_EQ(sources.size(), 2);
    ASSERT_TRUE(sources[0].saved_lifetime.has_value());
    // The token total stays the text it was sent as and is not turned into a number.
    EXPECT_EQ(sources[0].saved_lifetime->total_tokens, u"12"_s);
    EXPECT_EQ(sources[1].attribution, u"estimated"_s);
    EXPECT_FALSE(sources[1].saved_lifetime.has_value());

    QJsonObject const ready = json(R"({"status": "ready", "projection_end_date": "2026-02-01",
        "estimated": true, "estimate_reason": "partial",
        "points": [{"date": "2026-01-01", "tokens": "5"}],
        "source_points": {"a": [{"date": "2026-01-01", "tokens": "5"}]}})");
    // The second argument names the selected accounts, which the result returns in
    // selected_account_ids.
    Mirrored_combined_usage const combined = map_combined_usage(ready, { u"a"_s });
    EXPECT_EQ(combined.projection_end_date, QDate(2026, 2, 1));
    EXPECT_TRUE(combined.estimated);
    EXPECT_EQ(combined.points.size(), 1);
    EXPECT_EQ(combined.source_points.value(u"a"_s).size(), 1);
    // The attribution is absent, which says only that its metadata is unavailable.
    EXPECT_FALSE(combined.date_attribution_explanation.isEmpty());

    // Only the status changes; the points and the estimate are still in the object. So it is the
    // status that makes the mapping leave them out, while the end date and the selected accounts
    // are carried in both states.
    QJsonObject loading = ready;
    loading["status"_L1] = u"loading"_s;
    Mirrored_combined_usage const partial = map_combined_usage(loading, { u"a"_s });
    EXPECT_FALSE(partial.estimated);
    EXPECT_TRUE(partial.points.isEmpty());
    EXPECT_EQ(partial.projection_end_date, QDate(2026, 2, 1));
    EXPECT_EQ(partial.selected_account_ids, QList<QString> { u"a"_s });
}

} // namespace
} // namespace corvantic_mobile
