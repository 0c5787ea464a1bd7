/*
 * Pins the rules for decoding a list of repositories: what a good payload yields, and which error
 * code, path and text a bad one gets. Apart from one test that builds its own envelope, the tests
 * take a JSON fixture, as it stands or with a copy edited by path, and hand it to the decoder with
 * a negotiated version. A payload carries a server time, a capability envelope and the records,
 * while the snapshot form passes envelope and records separately and has no time. Besides single
 * fields, the cases cover rules that span records, such as unique ids and agreement inside a
 * worktree family.
 */
#include "companion/protocol/repository/repository_collection.h"
#include "companion/tests/protocol/repository/repository_test_support.h"

#include <QJsonArray>

#include <gtest/gtest.h>

namespace corvantic::companion {
namespace {

using namespace Qt::StringLiterals;
using namespace repository_test;
using Code = Protocol_error_code;

// The negotiated version handed to the decoders. Tests that need a different one write the number
// at the call, so changing this value does not move those cases.
constexpr int version = 3;

// GoogleTest builds a new object of this class for each test, so the fixture is loaded afresh and
// an edit in one test cannot reach another.
class Repository_list : public ::testing::Test {
protected:
    // The "repositories.replaced" payload: a worktree family of three checkouts and one
    // repository on its own.
    QJsonObject const replacement = load_fixture(u"repository_list.json"_s);
    // Read from replacement, as is records below. Members are initialised in the order they are
    // declared, so both must stay after it or they would read an object that does not exist yet.
    QJsonObject const capability = replacement.value(u"capability").toObject();
    QJsonArray const records = replacement.value(u"repositories").toArray();

    // Passes "payload" as the base path, so a refusal of the server time is reported at
    // payload.server_time_ms.
    [[nodiscard]] Repository_capability_decode_result decode(QJsonObject const& payload) const
    {
        return decode_repository_replacement_payload(payload, version, u"payload"_s);
    }
};

TEST_F(Repository_list, the_fixture_is_accepted_whole)
{
    // The cases below address records 0 to 3 by index, and record 3 must be the one without a
    // family. A fixture of another size would make their edits and expected paths miss.
    ASSERT_EQ(records.size(), 4);
    Repository_capability_decode_result const result = decode(replacement);
    ASSERT_TRUE(result.error.ok()) << ::testing::PrintToString(result.error);
    ASSERT_TRUE(result.value);
    EXPECT_FALSE(result.value->loading);
    EXPECT_TRUE(result.value->error.isEmpty());
    EXPECT_EQ(result.value->records, records);
    EXPECT_EQ(result.server_time_ms, 1'767'225'600'000);

    // The same records must come out when the envelope and the array arrive as separate arguments.
    // That form carries no server time, so server_time_ms stays at 0 instead of the fixture's
    // value.
    Repository_capability_decode_result const snapshot = decode_repository_capability_value(
        capability, records, version, u"snapshot.repositories.capability"_s);
    ASSERT_TRUE(snapshot.error.ok()) << ::testing::PrintToString(snapshot.error);
    EXPECT_EQ(snapshot.value->records, records);
    EXPECT_EQ(snapshot.server_time_ms, 0);
}

TEST_F(Repository_list, the_built_envelope_decodes_with_its_state)
{
    // Loading and a non-empty error may stand together in one state. The decoder must bring both
    // back, even with an empty record array.
    QJsonObject const envelope =
        repository_capability_envelope({ true, u"scan failed"_s }, version);
    // The count is exact because the decoder refuses a further member: the "fourth capability
    // member" case below adds one and gets an invalid schema. A new field in the envelope would
    // therefore break decoding as well as this line.
    EXPECT_EQ(envelope.size(), 3);
    Repository_capability_decode_result const result =
        decode_repository_capability_value(envelope, QJsonArray {}, version, u"capability"_s);
    ASSERT_TRUE(result.error.ok()) << ::testing::PrintToString(result.error);
    EXPECT_TRUE(result.value->loading);
    EXPECT_EQ(result.value->error, u"scan failed"_s);
    EXPECT_TRUE(result.value->records.isEmpty());
    // Support is an exact match, not a minimum: 3 passes, while its neighbours 2 and 4 are both
    // turned down.
    EXPECT_TRUE(is_repositories_read_version_supported(3));
    EXPECT_FALSE(is_repositories_read_version_supported(2));
    EXPECT_FALSE(is_repositories_read_version_supported(4));
}

// Each edit of the accepted payload and its refusal. Records are reported at records[i],
// whatever the payload's own path.
TEST_F(Repository_list, each_mutation_is_refused_with_its_reason)
{
    // Path used to edit the payload, where the array is called repositories: r(1,
    // "default_branch") gives repositories[1].default_branch.
    auto const r = [](int i, char const* key) {
        return u"repositories[%1].%2"_s.arg(i).arg(QLatin1StringView(key));
    };
    // Path expected in the refusal of a record field: at(0, "name") gives records[0].name. It
    // differs from the edit path above, so the two helpers cannot be swapped.
    auto const at = [](int i, char const* key) {
        return u"records[%1].%2"_s.arg(i).arg(QLatin1StringView(key));
    };
    // Shared by a missing and an additional member. The refusal then names the record as a whole,
    // such as records[1], because no single field is to blame.
    QString const record_schema = u"repository record has an invalid schema"_s;
    // Given for an empty string in a field that must have text. With an empty vcs_status this text
    // is expected rather than the vocabulary one, so the check for text has to come before the
    // check for known words.
    QString const scalar = u"field is not a permitted scalar string"_s;
    // The bound holds for UTF-16 units and for UTF-8 bytes. A state error of 513 characters U+00E9
    // is short in units, but takes two bytes for each, 1,026 in total, and is refused just like
    // 1,025 plain letters.
    QString const bound = u"field exceeds its string bound"_s;
    // Covers negative, fractional and too large numbers; a count given as text fails earlier with
    // a type error. The 2^53 case is the first whole number past the range in which a double can
    // tell neighbouring integers apart. It is tried on record 1, whose display is incomplete, so a
    // count larger than the display is not itself the fault.
    QString const integer = u"field is outside its integer bound"_s;
    // Reported at vcs_status, not at a count. A known positive count means contains-changes even
    // if the other is null, so 3 and null called unknown is refused; null with 0 does not allow
    // clean, because the null side might hold changes.
    QString const counts = u"repository status does not match its known counts"_s;
    // A complete display must have exactly the stated number of bytes, and an incomplete one must
    // not. Record 0 fails when its count is raised by one to 10, record 1 when its count is set to
    // 31, the size of the shortened display itself.
    QString const completeness = u"summary completeness does not match its byte count"_s;
    QString const unsupported = u"repository capability name/version is unsupported"_s;
    // Upper-casing a real id keeps its length and shape and changes just the letter case, so the
    // refusal must come from the canonical form. The id in record 1 has to contain a letter for
    // this to have an effect.
    QString const uppercase_id = records.at(1)[u"repository_id"].toString().toUpper();
    // Each row holds a description, an edit and the exact refusal. Where one edit would break a
    // second rule, all_of changes both fields: the 600-character display sets the byte count to
    // 1,200 too, so that the string bound is what refuses it. Faults between records are reported
    // at the later one, so a copy of record 0's id in record 2 is named at records[2].
    std::vector<Mutation> const mutations {
        // The payload and the capability value.
        { "extra payload member", set(u"extra"_s, 1),
            refusal(Code::invalid_message, u"payload"_s,
                u"repository replacement has an invalid schema"_s) },
        { "no server time", drop(u"server_time_ms"_s),
            refusal(Code::invalid_message, u"payload"_s,
                u"repository replacement has an invalid schema"_s) },
        { "server time as text", set(u"server_time_ms"_s, u"1"_s),
            refusal(Code::invalid_field_type, u"payload.server_time_ms"_s,
                u"field must be a JSON number"_s) },
        { "negative server time", set(u"server_time_ms"_s, -1),
            refusal(Code::field_out_of_range, u"payload.server_time_ms"_s, integer) },
        { "repositories as object", set(u"repositories"_s, QJsonObject {}),
            refusal(Code::invalid_field_type, u"payload.repositories"_s,
                u"repositories must be an array"_s) },
        { "capability as array", set(u"capability"_s, QJsonArray {}),
            refusal(Code::invalid_field_type, u"payload.capability"_s,
                u"capability envelope must be an object"_s) },
        { "capability without version", drop(u"capability.version"_s),
            refusal(Code::missing_field, u"payload.capability"_s,
                u"capability envelope requires name and version"_s) },
        { "capability version 2", set(u"capability.version"_s, 2),
            refusal(Code::unknown_capability, u"payload.capability"_s, unsupported) },
        { "another capability name", set(u"capability.name"_s, u"sessions.read"_s),
            refusal(Code::unknown_capability, u"payload.capability"_s, unsupported) },
        { "fourth capability member", set(u"capability.extra"_s, true),
            refusal(Code::invalid_message, u"payload.capability"_s,
                u"repository capability envelope has an invalid schema"_s) },
        { "state as array", set(u"capability.state"_s, QJsonArray {}),
            refusal(Code::invalid_field_type, u"payload.capability.state"_s,
                u"repository state must be an object"_s) },
        { "third state member", set(u"capability.state.extra"_s, 1),
            refusal(Code::invalid_message, u"payload.capability.state"_s,
                u"repository collection state has an invalid schema"_s) },
        { "loading as text", set(u"capability.state.loading"_s, u"no"_s),
            refusal(Code::invalid_field_type, u"payload.capability.state.loading"_s,
                u"field must be a boolean"_s) },
        { "state error of 1,025 units", set(u"capability.state.error"_s, QString(1'025, u'e')),
            refusal(Code::string_limit_exceeded, u"payload.capability.state.error"_s, bound) },
        { "state error of 1,026 bytes", set(u"capability.state.error"_s, QString(513, QChar(0xe9))),
            refusal(Code::string_limit_exceeded, u"payload.capability.state.error"_s, bound) },
        // One record.
        { "record as string", set(u"repositories[2]"_s, u"app"_s),
            refusal(Code::invalid_field_type, u"records[2]"_s,
                u"repository record must be an object"_s) },
        { "record member missing", drop(r(1, "default_branch")),
            refusal(Code::invalid_message, u"records[1]"_s, record_schema) },
        { "fifteenth record member", set(r(3, "extra"), 0),
            refusal(Code::invalid_message, u"records[3]"_s, record_schema) },
        { "empty repository id", set(r(0, "repository_id"), u""_s),
            refusal(Code::field_out_of_range, at(0, "repository_id"), scalar) },
        { "37-unit repository id", set(r(0, "repository_id"), QString(37, u'a')),
            refusal(Code::string_limit_exceeded, at(0, "repository_id"), bound) },
        { "upper-case repository id", set(r(1, "repository_id"), uppercase_id),
            refusal(Code::field_out_of_range, at(1, "repository_id"),
                u"field must be a canonical identity"_s) },
        { "repeated repository id", set(r(2, "repository_id"), records.at(0)[u"repository_id"]),
            refusal(Code::invalid_message, at(2, "repository_id"),
                u"repository_id must not be repeated"_s) },
        { "family id that is no identity", set(r(1, "worktree_family_id"), u"family"_s),
            refusal(Code::field_out_of_range, at(1, "worktree_family_id"),
                u"field must be empty or a canonical identity"_s) },
        { "family without a canonical name", set(r(1, "canonical_worktree_name"), u""_s),
            refusal(Code::field_out_of_range, at(1, "canonical_worktree_name"), scalar) },
        { "canonical name without a family", set(r(3, "canonical_worktree_name"), u"notes"_s),
            refusal(Code::invalid_message, u"records[3]"_s,
                u"worktree metadata requires a family identity"_s) },
        { "canonical checkout without a family", set(r(3, "is_canonical_worktree"), true),
            refusal(Code::invalid_message, u"records[3]"_s,
                u"worktree metadata requires a family identity"_s) },
        { "family names disagree", set(r(2, "canonical_worktree_name"), u"application"_s),
            refusal(Code::invalid_message, at(2, "canonical_worktree_name"),
                u"worktree family canonical names must agree"_s) },
        { "second canonical checkout", set(r(1, "is_canonical_worktree"), true),
            refusal(Code::invalid_message, at(1, "is_canonical_worktree"),
                u"worktree family has multiple canonical checkouts"_s) },
        { "empty name", set(r(0, "name"), u""_s),
            refusal(Code::field_out_of_range, at(0, "name"), scalar) },
        { "name of 257 units", set(r(0, "name"), QString(257, u'n')),
            refusal(Code::string_limit_exceeded, at(0, "name"), bound) },
        { "display of 1,200 bytes in 600 units",
            all_of({ set(r(0, "repository_path_display"), QString(600, QChar(0x3b1))),
                set(r(0, "repository_path_utf8_bytes"), 1'200) }),
            refusal(Code::string_limit_exceeded, at(0, "repository_path_display"), bound) },
        { "complete display with one byte more", set(r(0, "repository_path_utf8_bytes"), 10),
            refusal(Code::invalid_message, at(0, "repository_path_utf8_bytes"), completeness) },
        { "incomplete display with its own byte count", set(r(1, "repository_path_utf8_bytes"), 31),
            refusal(Code::invalid_message, at(1, "repository_path_utf8_bytes"), completeness) },
        { "path bytes of 2^53", set(r(1, "repository_path_utf8_bytes"), 9'007'199'254'740'992.0),
            refusal(Code::field_out_of_range, at(1, "repository_path_utf8_bytes"), integer) },
        { "status outside the vocabulary", set(r(0, "vcs_status"), u"dirty"_s),
            refusal(Code::field_out_of_range, at(0, "vcs_status"),
                u"vcs_status is outside the repository vocabulary"_s) },
        { "empty status", set(r(0, "vcs_status"), u""_s),
            refusal(Code::field_out_of_range, at(0, "vcs_status"), scalar) },
        { "branch of 257 bytes", set(r(0, "current_branch"), QString(257, u'b')),
            refusal(Code::string_limit_exceeded, at(0, "current_branch"), bound) },
        { "default branch as null", set(r(0, "default_branch"), QJsonValue::Null),
            refusal(
                Code::invalid_field_type, at(0, "default_branch"), u"field must be a string"_s) },
        { "count as text", set(r(0, "changed_count"), u"3"_s),
            refusal(Code::invalid_field_type, at(0, "changed_count"),
                u"field must be a JSON number"_s) },
        { "count of 2.5", set(r(0, "changed_count"), 2.5),
            refusal(Code::field_out_of_range, at(0, "changed_count"), integer) },
        { "negative untracked count", set(r(0, "untracked_count"), -1),
            refusal(Code::field_out_of_range, at(0, "untracked_count"), integer) },
        { "changes called clean", set(r(0, "vcs_status"), u"clean"_s),
            refusal(Code::invalid_message, at(0, "vcs_status"), counts) },
        { "zero counts called unknown", set(r(1, "vcs_status"), u"unknown"_s),
            refusal(Code::invalid_message, at(1, "vcs_status"), counts) },
        { "null and zero called clean", set(r(2, "vcs_status"), u"clean"_s),
            refusal(Code::invalid_message, at(2, "vcs_status"), counts) },
        { "both null called clean", set(r(3, "vcs_status"), u"clean"_s),
            refusal(Code::invalid_message, at(3, "vcs_status"), counts) },
        { "three and null called unknown",
            all_of({ set(r(3, "changed_count"), 3), set(r(3, "vcs_status"), u"unknown"_s) }),
            refusal(Code::invalid_message, at(3, "vcs_status"), counts) },
        { "32,769 active sessions", set(r(0, "active_session_count"), 32'769),
            refusal(Code::field_out_of_range, at(0, "active_session_count"), integer) },
    };
    // Every edit is applied to the untouched fixture, so rows do not build on each other. The
    // whole error is compared, code, path and text, which also fixes the order of checks where an
    // edit could break several rules. A refusal must leave value empty, so no half-decoded list
    // gets out.
    for (Mutation const& mutation : mutations) {
        SCOPED_TRACE(mutation.description);
        Repository_capability_decode_result const result = decode(mutation.change(replacement));
        EXPECT_EQ(result.error, mutation.expected);
        EXPECT_FALSE(result.value);
    }
}

TEST_F(Repository_list, status_agreement_accepts_what_the_counts_say)
{
    // The counts are raw JSON values because null has a meaning of its own here: the count is not
    // known, which differs from 0.
    struct Counts {
        QJsonValue changed;
        QJsonValue untracked;
        QString status;
    };
    // The accepting side of the rule: one positive count is enough for contains-changes, two zeros
    // make clean, and otherwise a null leaves unknown. The 2.0 row shows that a number written as
    // a double passes as a count if it has no fraction, unlike the 2.5 refused above.
    std::vector<Counts> const accepted {
        { QJsonValue::Null, 0, u"unknown"_s },
        { 0, 0, u"clean"_s },
        { 3, QJsonValue::Null, u"contains-changes"_s },
        { QJsonValue::Null, QJsonValue::Null, u"unknown"_s },
        { 0, 2, u"contains-changes"_s },
        { 2.0, 0, u"contains-changes"_s },
    };
    for (Counts const& counts : accepted) {
        SCOPED_TRACE(counts.status.toStdString());
        // The three fields change together, since the status is judged against both counts and a
        // partial edit could be refused for the old values.
        QJsonObject const payload =
            all_of({ set(u"repositories[0].changed_count"_s, counts.changed),
                set(u"repositories[0].untracked_count"_s, counts.untracked),
                set(u"repositories[0].vcs_status"_s, counts.status) })(replacement);
        EXPECT_TRUE(decode(payload).error.ok()) << ::testing::PrintToString(decode(payload).error);
    }
}

TEST_F(Repository_list, a_failing_replacement_still_reports_its_server_time)
{
    // The fault sits in the last record, yet the time must still be reported. It is held in the
    // result beside value, which is empty after a refusal, so callers can read it without looking
    // at value.
    Repository_capability_decode_result const result =
        decode(with(replacement, u"repositories[3].name"_s, u""_s));
    EXPECT_EQ(result.error.code, Code::field_out_of_range);
    EXPECT_EQ(result.server_time_ms, 1'767'225'600'000);
}

TEST_F(Repository_list, the_negotiated_version_must_be_three)
{
    // The payload still says 3 while 2 was negotiated, so the decoder has to look at its version
    // argument and not just at the envelope.
    EXPECT_EQ(decode_repository_replacement_payload(replacement, 2, u"payload"_s).error,
        refusal(Code::unknown_capability, u"payload.capability"_s,
            u"repository capability name/version is unsupported"_s));
    // Here envelope and negotiated version agree on 2, and the refusal must stay: agreement alone
    // is not enough.
    QJsonObject const version_two = with(replacement, u"capability.version"_s, 2);
    EXPECT_EQ(decode_repository_replacement_payload(version_two, 2, u"payload"_s).error.code,
        Code::unknown_capability);
    // The validator for a single record checks the version as well. It reports at the path it was
    // given, here "r", and has its own text.
    EXPECT_EQ(validate_repository_record(records.at(0).toObject(), u"r"_s, 4),
        refusal(
            Code::unknown_capability, u"r"_s, u"repository capability version is unsupported"_s));
}

TEST_F(Repository_list, the_record_bound_is_checked_before_any_record)
{
    // A record that would fail if it were read: the bound must come first.
    QJsonArray too_many;
    // One more than the bound of 32,768. Empty objects would each fail the record schema, so an
    // error at records, rather than at records[0], proves the order.
    for (int i = 0; i < 32'769; ++i)
        too_many.append(QJsonObject {});
    EXPECT_EQ(
        decode_repository_capability_value(capability, too_many, version, u"capability"_s).error,
        refusal(Code::collection_limit_exceeded, u"records"_s,
            u"repository collection exceeds its record bound"_s));

    // The record without a family is the one to copy, because repeating a canonical checkout would
    // break the rule of one for each family.
    QJsonObject const plain = records.at(3).toObject();
    QJsonArray at_bound;
    for (int i = 0; i < 32'768; ++i) {
        QJsonObject record = plain;
        // Ids must be unique, so the counter is written in decimal, padded with zeros to 12
        // digits: i = 0 ends in 000000000001 and i = 32,767 in 000000032768. Decimal digits are
        // also valid hexadecimal, so the id stays canonical.
        record[u"repository_id"] = u"00000000-0000-4000-8000-%1"_s.arg(i + 1, 12, 10, QChar(u'0'));
        at_bound.append(record);
    }
    Repository_capability_decode_result const result =
        decode_repository_capability_value(capability, at_bound, version, u"capability"_s);
    ASSERT_TRUE(result.error.ok()) << ::testing::PrintToString(result.error);
    EXPECT_EQ(result.value->records.size(), 32'768);
}

TEST_F(Repository_list, families_are_told_apart_by_their_identity)
{
    // Another family may have its own canonical checkout and its own canonical name.
    QString const other_family = u"3f2504e0-4f89-41d3-9a0c-0305e82c3301"_s;
    // Record 3 gets all three worktree fields at once, because a name or a canonical mark without
    // a family id is refused. If names and canonical marks were compared over the whole list
    // instead of by family id, it would clash with the family in records 0 to 2.
    QJsonObject const payload = all_of({ set(u"repositories[3].worktree_family_id"_s, other_family),
        set(u"repositories[3].canonical_worktree_name"_s, u"notes"_s),
        set(u"repositories[3].is_canonical_worktree"_s, true) })(replacement);
    EXPECT_TRUE(decode(payload).error.ok()) << ::testing::PrintToString(decode(payload).error);
}

} // namespace
} // namespace corvantic::companion
