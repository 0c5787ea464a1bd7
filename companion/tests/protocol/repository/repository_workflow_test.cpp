/*
 * Checks the validators for a workflow record and for its latest run, starting from a committed
 * JSON fixture. One test applies edits that must still be accepted, another applies edits that
 * must each bring one exact refusal, and the last calls the run validator directly with a version
 * number. Each edit returns a changed copy of the loaded record, so rows do not affect one
 * another. Expected refusals carry the full path of the failing object or member, which starts
 * with the path handed to the validator.
 */
#include "companion/protocol/repository/repository_workflow.h"
#include "companion/tests/protocol/repository/repository_test_support.h"

#include <gtest/gtest.h>

namespace corvantic::companion {
namespace {

using namespace Qt::StringLiterals;
using namespace repository_test;
using Code = Protocol_error_code;

// The index is only part of the expected text: the validator gets the record itself and puts this
// path before the member names it reports.
QString const path = u"payload.workflows[1]"_s;

// A nested member is passed whole: "history_state.error" gives
// payload.workflows[1].history_state.error.
QString at(QString const& member)
{
    return path + u'.' + member;
}

// GoogleTest builds a new fixture object for each TEST_F, so the JSON file is read again for each
// test. A failed load records a test failure and leaves both objects empty.
class Repository_workflow : public ::testing::Test {
protected:
    // A dispatchable workflow with an observed history and its latest run.
    QJsonObject const workflow = load_fixture(u"repository_workflow.json"_s);
    // Must stay below the workflow member: members are initialised in order of declaration, and
    // this one reads from it.
    QJsonObject const run = workflow.value(u"latest_run").toObject();
};

TEST_F(Repository_workflow, the_fixture_and_its_variants_are_accepted)
{
    // Stops the test if the fixture has no run, since the edits to latest_run members would
    // otherwise build a partial run and fail for a misleading reason.
    ASSERT_FALSE(run.isEmpty());
    EXPECT_EQ(validate_repository_workflow_record(workflow, path), Protocol_error {});
    // The largest workflow_id is 2^64 - 1, which a signed 64-bit integer cannot hold. An
    // unobserved history needs two edits, because a null observed_at_ms beside a run is refused.
    // The long name has 256 characters but 512 UTF-8 bytes, so its byte limit must be at least
    // that.
    std::vector<std::pair<std::string, Change>> const accepted {
        { "workflow_id 0", set(u"workflow_id"_s, u"0"_s) },
        { "largest workflow_id", set(u"workflow_id"_s, u"18446744073709551615"_s) },
        { "unobserved without a run",
            all_of({ set(u"history_state.observed_at_ms"_s, QJsonValue::Null),
                set(u"latest_run"_s, QJsonValue::Null) }) },
        { "observed without a run", set(u"latest_run"_s, QJsonValue::Null) },
        { "history error with a run", set(u"history_state.error"_s, u"rate limited"_s) },
        { "64-digit commit", set(u"latest_run.commit_sha"_s, object_id(3, 64)) },
        { "muted run", set(u"latest_run.status_kind"_s, u"muted"_s) },
        { "empty run texts",
            all_of({ set(u"latest_run.title"_s, u""_s), set(u"latest_run.branch"_s, u""_s),
                set(u"latest_run.event"_s, u""_s), set(u"latest_run.status_text"_s, u""_s) }) },
        { "name of 256 two-byte characters", set(u"name"_s, QString(256, QChar(0xe9))) },
    };
    for (auto const& [description, change] : accepted) {
        SCOPED_TRACE(description);
        EXPECT_EQ(validate_repository_workflow_record(change(workflow), path), Protocol_error {});
    }
}

// Each row starts from a record that the test above requires to be accepted, so the refusal comes
// from the row's change alone. The whole error is compared, not just its code.
TEST_F(Repository_workflow, each_mutation_is_refused_with_its_reason)
{
    // Canonical means one spelling for each number: 007, +7 and a 7 after a space are refused
    // although a lenient parser would read all three as 7. The text one past 2^64 - 1 gets the
    // same message, while the JSON number 7 is refused for its type.
    QString const decimal = u"workflow_id must be canonical decimal"_s;
    QString const references = u"payload.workflows[1].advertised_references"_s;
    QString const bound = u"field exceeds its string bound"_s;
    // The unobserved row expects its refusal here, at the run, although the edited member is
    // observed_at_ms: the rule ties the two together, and the run is what must not be there.
    QString const run_path = at(u"latest_run"_s);
    // Wrong member sets are reported at the object that holds them: a dropped latest_run at the
    // record, a dropped commit_sha at the run. Bad values are mostly reported at their own path.
    // The reference list must hold exactly one item, but the two ways to miss that differ: two
    // items give collection_limit_exceeded, none gives invalid_message. A bad item is reported at
    // [0].
    std::vector<Mutation> const mutations {
        { "seventh member", set(u"extra"_s, 1),
            refusal(Code::invalid_message, path, u"workflow record has an invalid schema"_s) },
        { "no latest run", drop(u"latest_run"_s),
            refusal(Code::invalid_message, path, u"workflow record has an invalid schema"_s) },
        { "workflow_id 007", set(u"workflow_id"_s, u"007"_s),
            refusal(Code::invalid_decimal_sequence, at(u"workflow_id"_s), decimal) },
        { "workflow_id +7", set(u"workflow_id"_s, u"+7"_s),
            refusal(Code::invalid_decimal_sequence, at(u"workflow_id"_s), decimal) },
        { "workflow_id with a space", set(u"workflow_id"_s, u" 7"_s),
            refusal(Code::invalid_decimal_sequence, at(u"workflow_id"_s), decimal) },
        { "workflow_id past 64 bits", set(u"workflow_id"_s, u"18446744073709551616"_s),
            refusal(Code::invalid_decimal_sequence, at(u"workflow_id"_s), decimal) },
        { "workflow_id as number", set(u"workflow_id"_s, 7),
            refusal(Code::invalid_field_type, at(u"workflow_id"_s), u"field must be a string"_s) },
        { "empty name", set(u"name"_s, u""_s),
            refusal(Code::field_out_of_range, at(u"name"_s),
                u"field is not a permitted scalar string"_s) },
        { "name of 300 characters", set(u"name"_s, QString(300, u'n')),
            refusal(Code::string_limit_exceeded, at(u"name"_s), bound) },
        { "dispatch as text", set(u"manual_dispatch_supported"_s, u"yes"_s),
            refusal(Code::invalid_field_type, at(u"manual_dispatch_supported"_s),
                u"field must be a boolean"_s) },
        { "references as string", set(u"advertised_references"_s, u"refs/heads/main"_s),
            refusal(Code::invalid_field_type, references, u"field must be an array"_s) },
        { "two references",
            set(u"advertised_references"_s,
                QJsonArray { u"refs/heads/main"_s, u"refs/heads/dev"_s }),
            refusal(Code::collection_limit_exceeded, references,
                u"collection exceeds its item bound"_s) },
        { "no reference", set(u"advertised_references"_s, QJsonArray {}),
            refusal(Code::invalid_message, references,
                u"workflow must advertise exactly one reference"_s) },
        { "empty reference", set(u"advertised_references"_s, QJsonArray { u""_s }),
            refusal(Code::string_limit_exceeded, references + u"[0]"_s,
                u"collection item exceeds its string bound"_s) },
        { "long reference", set(u"advertised_references"_s, QJsonArray { QString(257, u'r') }),
            refusal(Code::string_limit_exceeded, references + u"[0]"_s,
                u"collection item exceeds its string bound"_s) },
        { "numeric reference", set(u"advertised_references"_s, QJsonArray { 7 }),
            refusal(Code::invalid_field_type, references + u"[0]"_s,
                u"collection item must be a string"_s) },
        { "history state as null", set(u"history_state"_s, QJsonValue::Null),
            refusal(Code::invalid_message, at(u"history_state"_s),
                u"workflow history state has an invalid schema"_s) },
        { "history state without error", drop(u"history_state.error"_s),
            refusal(Code::invalid_message, at(u"history_state"_s),
                u"workflow history state has an invalid schema"_s) },
        { "history error too long", set(u"history_state.error"_s, QString(257, u'e')),
            refusal(Code::string_limit_exceeded, at(u"history_state.error"_s), bound) },
        { "observed as text", set(u"history_state.observed_at_ms"_s, u"1"_s),
            refusal(Code::invalid_field_type, at(u"history_state.observed_at_ms"_s),
                u"field must be a JSON integer"_s) },
        { "observed negative", set(u"history_state.observed_at_ms"_s, -1),
            refusal(Code::field_out_of_range, at(u"history_state.observed_at_ms"_s),
                u"field is outside its integer bound"_s) },
        { "unobserved with a run", set(u"history_state.observed_at_ms"_s, QJsonValue::Null),
            refusal(Code::invalid_message, run_path,
                u"unobserved workflow history must not retain a run"_s) },
        { "run as array", set(u"latest_run"_s, QJsonArray {}),
            refusal(Code::invalid_field_type, run_path, u"latest_run must be object or null"_s) },
        { "run without commit", drop(u"latest_run.commit_sha"_s),
            refusal(Code::invalid_message, run_path, u"workflow run has an invalid schema"_s) },
        { "run title too long", set(u"latest_run.title"_s, QString(1'025, u't')),
            refusal(Code::string_limit_exceeded, run_path + u".title"_s, bound) },
        { "run branch as null", set(u"latest_run.branch"_s, QJsonValue::Null),
            refusal(
                Code::invalid_field_type, run_path + u".branch"_s, u"field must be a string"_s) },
        { "empty status kind", set(u"latest_run.status_kind"_s, u""_s),
            refusal(Code::field_out_of_range, run_path + u".status_kind"_s,
                u"status_kind is outside its vocabulary"_s) },
        { "status kind outside", set(u"latest_run.status_kind"_s, u"error"_s),
            refusal(Code::field_out_of_range, run_path + u".status_kind"_s,
                u"status_kind is outside its vocabulary"_s) },
        { "updated of 2.5", set(u"latest_run.updated_at_ms"_s, 2.5),
            refusal(Code::field_out_of_range, run_path + u".updated_at_ms"_s,
                u"field is outside its integer bound"_s) },
        { "upper-case commit", set(u"latest_run.commit_sha"_s, object_id(0xabcdef, 40).toUpper()),
            refusal(Code::field_out_of_range, run_path + u".commit_sha"_s,
                u"Git object ID must be lowercase hexadecimal"_s) },
    };
    for (Mutation const& mutation : mutations) {
        SCOPED_TRACE(mutation.description);
        EXPECT_EQ(validate_repository_workflow_record(mutation.change(workflow), path),
            mutation.expected);
    }
}

// The run validator is called on its own with a short path, which must come back in the refusal.
// The same run passes under version 4 and is refused under version 3, at the run and not at a
// member.
TEST_F(Repository_workflow, a_run_under_a_version)
{
    EXPECT_EQ(validate_repository_workflow_run(run, 4, u"run"_s), Protocol_error {});
    EXPECT_EQ(validate_repository_workflow_run(run, 3, u"run"_s),
        refusal(
            Code::unknown_capability, u"run"_s, u"repository-detail capability is unsupported"_s));
    // The edit path has no latest_run prefix because the run itself is the root here. Only the
    // code is compared.
    EXPECT_EQ(
        validate_repository_workflow_run(with(run, u"status_kind"_s, u"OK"_s), 4, u"run"_s).code,
        Code::field_out_of_range);
}

} // namespace
} // namespace corvantic::companion
