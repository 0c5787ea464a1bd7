/*
 * Exercises the validator of the full repository detail payload, starting from one stored JSON
 * payload that is accepted as it stands. The tests edit that payload through small change
 * functions and compare the returned error with the exact code, path and message expected. They
 * cover the agreement between each section's state and its data, the rules for single items, the
 * uniqueness of items, the limits on collections, and the stricter form required when no
 * repository is selected. Many edits address items by index, so the order and content of the
 * stored payload are part of what the tests depend on.
 */
#include "companion/protocol/repository/repository_detail_payload.h"
#include "companion/tests/protocol/repository/repository_test_support.h"

#include <gtest/gtest.h>

namespace corvantic::companion {
namespace {

using namespace Qt::StringLiterals;
using namespace repository_test;
using Code = Protocol_error_code;

// The negotiated version that the fixture's validate() passes on. The last test bypasses that
// helper in order to pass 3.
constexpr int version = 4;

// GoogleTest creates a new fixture object for each test, so each one loads its own payload. The
// payload is const, and a change hands back an edited object, so rows in a table cannot affect one
// another.
class Repository_detail : public ::testing::Test {
protected:
    // Every section ready and filled: detail, branches (a local and a remote branch of one
    // name among them), line-count history and workflows, plus a line history control.
    QJsonObject const payload = load_fixture(u"repository_detail.json"_s);

    // A default Protocol_error means accepted. The root path "payload" is the prefix of every path
    // in the expected refusals, for example "payload.branches[0].name".
    [[nodiscard]] Protocol_error validate(QJsonObject const& edited) const
    {
        return validate_repository_detail_payload(edited, version, u"payload"_s);
    }

    // What a desktop that follows nothing sends.
    [[nodiscard]] QJsonObject canonical_clear() const
    {
        // The section states are left as the stored payload has them, which is ready. A clear is
        // therefore made of ready states with nothing in them, not of loading or failed ones.
        return all_of({ set(u"repository_id"_s, QJsonValue::Null),
            set(u"detail"_s, QJsonValue::Null), set(u"branches"_s, QJsonArray {}),
            set(u"line_count_history"_s, QJsonArray {}), set(u"workflows"_s, QJsonArray {}),
            drop(u"line_count_history_control"_s) })(payload);
    }
};

// Guards the assumption behind the later edits, which reach workflows[1] and workflows[2]. If the
// stored payload lost a workflow, the ASSERT would fail here and point to the cause.
TEST_F(Repository_detail, the_fixture_is_accepted)
{
    ASSERT_EQ(payload.value(u"workflows").toArray().size(), 3);
    EXPECT_EQ(validate(payload), Protocol_error {});
}

// Variants that must stay accepted, so that a validator made stricter by mistake is noticed.
TEST_F(Repository_detail, accepted_variants)
{
    // A section that is loading or has failed must come without data: an empty array for
    // collections, null for the detail. The workflow runs state is different, since it may be
    // loading while the workflows stay filled. A line history control of "anything" passes because
    // this validator does not judge the content of that member. The largest ahead count is 2^53 -
    // 1, the last integer up to which a double represents each whole number exactly.
    std::vector<std::pair<std::string, Change>> const accepted {
        { "without line history control", drop(u"line_count_history_control"_s) },
        { "line history control of any content",
            set(u"line_count_history_control"_s, u"anything"_s) },
        { "branches loading and empty",
            all_of(
                { set(u"branches_state"_s, loading_state()), set(u"branches"_s, QJsonArray {}) }) },
        { "history failed and empty",
            all_of({ set(u"line_count_history_state"_s, failed_state(u"git log failed"_s)),
                set(u"line_count_history"_s, QJsonArray {}) }) },
        { "detail loading and null",
            all_of(
                { set(u"detail_state"_s, loading_state()), set(u"detail"_s, QJsonValue::Null) }) },
        { "workflow runs loading", set(u"workflow_runs_state"_s, loading_state()) },
        { "visibility null", set(u"detail.visibility"_s, QJsonValue::Null) },
        { "visibility internal", set(u"detail.visibility"_s, u"internal"_s) },
        { "largest counts",
            all_of({ set(u"detail.ahead"_s, 9'007'199'254'740'991.0),
                set(u"detail.changed_count"_s, 0) }) },
    };
    for (auto const& [description, change] : accepted) {
        SCOPED_TRACE(description);
        EXPECT_EQ(validate(change(payload)), Protocol_error {});
    }
    // Checked separately because the null-interest test starts from this clear. If the clear
    // itself were refused, the refusals there would prove nothing.
    EXPECT_EQ(validate(canonical_clear()), Protocol_error {});
}

// One edit per row and one exact refusal each, from the outer members inwards to sections, detail,
// branches, history and workflows.
TEST_F(Repository_detail, each_mutation_is_refused_with_its_reason)
{
    QString const schema = u"repository detail payload has an invalid schema"_s;
    // Covers both a section that carries data while it is loading or has failed, and a value of
    // the wrong JSON kind, such as an array where the detail object belongs.
    QString const inconsistent = u"surface state and data are inconsistent"_s;
    QString const detail_schema = u"repository detail has an invalid schema"_s;
    QString const branch_schema = u"branch has an invalid schema"_s;
    // One message for two rules: a branch must be local, remote or both, and no two branches may
    // share a name on the same side. A local and a remote branch of one name are allowed together,
    // as in the stored payload.
    QString const branch_identity =
        u"branch must have a location and a unique reference identity"_s;
    // Used for a negative count as well as for fractions: 2.5 and 1.5 are JSON numbers, so they
    // fail on range, while the text "1" fails on type.
    QString const integer = u"field is outside its integer bound"_s;
    // Read from the first history record and later written into the third, so the test does not
    // need to know the ID itself.
    QString const repeated_commit =
        payload.value(u"line_count_history")[0][u"commit_id"].toString();
    // A repeat is reported on the later item: copying the first commit ID into record 2 gives
    // line_count_history[2].commit_id. The name clashes work by side: making branches[2] local as
    // well collides with an earlier local branch of its name, and renaming branches[3] to
    // "release" collides with another remote one. A ready detail set to null has its own message,
    // whereas an empty array in its place counts as inconsistent. Items that are not objects
    // differ in code: invalid_message for a branch, invalid_field_type for a history record or a
    // workflow.
    std::vector<Mutation> const mutations {
        // The payload's own members.
        { "extra member", set(u"extra"_s, 1),
            refusal(Code::invalid_message, u"payload"_s, schema) },
        { "no workflow runs state", drop(u"workflow_runs_state"_s),
            refusal(Code::invalid_message, u"payload"_s, schema) },
        { "server time 2.5", set(u"server_time_ms"_s, 2.5),
            refusal(Code::field_out_of_range, u"payload.server_time_ms"_s, integer) },
        { "server time as text", set(u"server_time_ms"_s, u"1"_s),
            refusal(Code::invalid_field_type, u"payload.server_time_ms"_s,
                u"field must be a JSON integer"_s) },
        { "capability version 3", set(u"capability.version"_s, 3),
            refusal(Code::unknown_capability, u"payload.capability"_s,
                u"repository-detail capability is unsupported"_s) },
        { "capability as null", set(u"capability"_s, QJsonValue::Null),
            refusal(Code::invalid_field_type, u"payload.capability"_s,
                u"capability envelope must be an object"_s) },
        { "repository id as number", set(u"repository_id"_s, 1),
            refusal(Code::invalid_field_type, u"payload.repository_id"_s,
                u"repository_id must be a string or null"_s) },
        { "generation 00", set(u"generation"_s, u"00"_s),
            refusal(Code::invalid_decimal_sequence, u"payload.generation"_s,
                u"generation must be canonical decimal"_s) },
        // Sections.
        { "detail state with extra member", set(u"detail_state.extra"_s, 1),
            refusal(Code::invalid_message, u"payload.detail_state"_s,
                u"repository read state has an invalid schema"_s) },
        { "branches loading with data", set(u"branches_state"_s, loading_state()),
            refusal(Code::invalid_message, u"payload.branches"_s, inconsistent) },
        { "history failed with data", set(u"line_count_history_state"_s, failed_state(u"failed"_s)),
            refusal(Code::invalid_message, u"payload.line_count_history"_s, inconsistent) },
        { "workflows loading with data", set(u"workflows_state"_s, loading_state()),
            refusal(Code::invalid_message, u"payload.workflows"_s, inconsistent) },
        { "detail loading with data", set(u"detail_state"_s, loading_state()),
            refusal(Code::invalid_message, u"payload.detail"_s, inconsistent) },
        { "detail as array", set(u"detail"_s, QJsonArray {}),
            refusal(Code::invalid_message, u"payload.detail"_s, inconsistent) },
        { "branches as object", set(u"branches"_s, QJsonObject {}),
            refusal(Code::invalid_message, u"payload.branches"_s, inconsistent) },
        { "workflow runs state loading with an error",
            set(u"workflow_runs_state"_s,
                QJsonObject { { u"loading"_s, true }, { u"error"_s, u"x"_s } }),
            refusal(Code::invalid_message, u"payload.workflow_runs_state.error"_s,
                u"loading and error states are mutually exclusive"_s) },
        { "ready detail missing", set(u"detail"_s, QJsonValue::Null),
            refusal(Code::invalid_message, u"payload.detail"_s,
                u"successful repository read requires detail"_s) },
        // The detail object.
        { "tenth detail member", set(u"detail.extra"_s, 1),
            refusal(Code::invalid_message, u"payload.detail"_s, detail_schema) },
        { "detail without behind", drop(u"detail.behind"_s),
            refusal(Code::invalid_message, u"payload.detail"_s, detail_schema) },
        { "detached as number", set(u"detail.detached"_s, 0),
            refusal(Code::invalid_field_type, u"payload.detail.detached"_s,
                u"field must be a boolean"_s) },
        { "branch too long", set(u"detail.branch"_s, QString(257, u'b')),
            refusal(Code::string_limit_exceeded, u"payload.detail.branch"_s,
                u"field exceeds its string bound"_s) },
        { "negative ahead", set(u"detail.ahead"_s, -1),
            refusal(Code::field_out_of_range, u"payload.detail.ahead"_s, integer) },
        { "visibility as boolean", set(u"detail.visibility"_s, true),
            refusal(Code::invalid_field_type, u"payload.detail.visibility"_s,
                u"visibility must be a string or null"_s) },
        { "visibility capitalised", set(u"detail.visibility"_s, u"Public"_s),
            refusal(Code::field_out_of_range, u"payload.detail.visibility"_s,
                u"visibility is outside the repository vocabulary"_s) },
        { "visibility empty", set(u"detail.visibility"_s, u""_s),
            refusal(Code::field_out_of_range, u"payload.detail.visibility"_s,
                u"visibility is outside the repository vocabulary"_s) },
        // Branches.
        { "branch as string", set(u"branches[1]"_s, u"release"_s),
            refusal(Code::invalid_message, u"payload.branches[1]"_s, branch_schema) },
        { "branch with extra member", set(u"branches[0].extra"_s, 1),
            refusal(Code::invalid_message, u"payload.branches[0]"_s, branch_schema) },
        { "empty branch name", set(u"branches[0].name"_s, u""_s),
            refusal(Code::field_out_of_range, u"payload.branches[0].name"_s,
                u"field is not a permitted scalar string"_s) },
        { "branch nowhere", set(u"branches[3].remote"_s, false),
            refusal(Code::invalid_message, u"payload.branches[3]"_s, branch_identity) },
        { "two local branches of one name", set(u"branches[2].local"_s, true),
            refusal(Code::invalid_message, u"payload.branches[2]"_s, branch_identity) },
        { "two remote branches of one name", set(u"branches[3].name"_s, u"release"_s),
            refusal(Code::invalid_message, u"payload.branches[3]"_s, branch_identity) },
        // Line-count history.
        { "point as number", set(u"line_count_history[0]"_s, 1),
            refusal(Code::invalid_field_type, u"payload.line_count_history[0]"_s,
                u"line history record must be an object"_s) },
        { "point with extra member", set(u"line_count_history[1].extra"_s, 1),
            refusal(Code::invalid_message, u"payload.line_count_history[1]"_s,
                u"line history record has an invalid schema"_s) },
        { "point with short commit", set(u"line_count_history[1].commit_id"_s, object_id(5, 12)),
            refusal(Code::field_out_of_range, u"payload.line_count_history[1].commit_id"_s,
                u"Git object ID must be lowercase hexadecimal"_s) },
        { "point with fractional lines", set(u"line_count_history[2].total_lines"_s, 1.5),
            refusal(Code::field_out_of_range, u"payload.line_count_history[2].total_lines"_s,
                integer) },
        { "repeated commit", set(u"line_count_history[2].commit_id"_s, repeated_commit),
            refusal(Code::invalid_message, u"payload.line_count_history[2].commit_id"_s,
                u"history commit ID must not be repeated"_s) },
        // Workflows.
        { "workflow as string", set(u"workflows[0]"_s, u"CI"_s),
            refusal(Code::invalid_field_type, u"payload.workflows[0]"_s,
                u"workflow record must be an object"_s) },
        { "failing workflow", set(u"workflows[2].latest_run.status_kind"_s, u"bad"_s),
            refusal(Code::field_out_of_range, u"payload.workflows[2].latest_run.status_kind"_s,
                u"status_kind is outside its vocabulary"_s) },
        { "repeated workflow", set(u"workflows[2].workflow_id"_s, u"104857"_s),
            refusal(Code::invalid_message, u"payload.workflows[2].workflow_id"_s,
                u"workflow_id must not be repeated"_s) },
    };
    // The description labels the failure, since many rows share a code and a message and would
    // look alike in the output.
    for (Mutation const& mutation : mutations) {
        SCOPED_TRACE(mutation.description);
        EXPECT_EQ(validate(mutation.change(payload)), mutation.expected);
    }
}

// With a null repository ID the sections are held to a stricter rule than usual: each must be
// ready and empty, so that nothing of a previously followed repository stays behind.
TEST_F(Repository_detail, a_null_interest_must_clear_every_section)
{
    // Expected at the path "payload" and not at the offending section, because the rule concerns
    // the payload as a whole.
    QString const clear = u"null repository interest must be a canonical clear"_s;
    QJsonObject const cleared = canonical_clear();
    // The first two rows matter most. Workflow runs may be loading when a repository is selected,
    // and a failed detail that is null agrees with its own state, yet both are refused in a clear.
    // The other rows put one filled section back from the stored payload while the repository ID
    // stays null.
    std::vector<Mutation> const mutations {
        { "workflow runs loading", set(u"workflow_runs_state"_s, loading_state()),
            refusal(Code::invalid_message, u"payload"_s, clear) },
        { "detail failed", set(u"detail_state"_s, failed_state(u"gone"_s)),
            refusal(Code::invalid_message, u"payload"_s, clear) },
        { "a branch left", set(u"branches"_s, payload.value(u"branches")),
            refusal(Code::invalid_message, u"payload"_s, clear) },
        { "a detail left", set(u"detail"_s, payload.value(u"detail")),
            refusal(Code::invalid_message, u"payload"_s, clear) },
        { "a workflow left", set(u"workflows"_s, payload.value(u"workflows")),
            refusal(Code::invalid_message, u"payload"_s, clear) },
    };
    for (Mutation const& mutation : mutations) {
        SCOPED_TRACE(mutation.description);
        EXPECT_EQ(validate(mutation.change(cleared)), mutation.expected);
    }
}

// Each collection bound, at the bound and one past it; the bound is checked before any item.
TEST_F(Repository_detail, collections_are_bounded)
{
    // Names run b0, b1, b2 and so on, because repeated local names would be refused for identity
    // before the size could be shown to be acceptable.
    auto const branches = [](int count) {
        QJsonArray items;
        for (int i = 0; i < count; ++i)
            items.append(QJsonObject {
                { u"name"_s, u"b%1"_s.arg(i) }, { u"local"_s, true }, { u"remote"_s, false } });
        return items;
    };
    // The index goes into the commit ID to keep the IDs distinct, as a repeated commit is refused.
    // It also serves as the timestamp, so the first record has time 0.
    auto const points = [](int count) {
        QJsonArray items;
        for (int i = 0; i < count; ++i)
            items.append(QJsonObject { { u"commit_id"_s, object_id(i, 40) },
                { u"commit_timestamp_ms"_s, i }, { u"total_lines"_s, 100 } });
        return items;
    };
    // A workflow already known to pass serves as the template, which saves spelling out all of its
    // members here.
    QJsonObject const workflow = payload.value(u"workflows")[1].toObject();
    // Each copy gets its index as workflow_id, from "0" to "255" for 256 items, since repeated IDs
    // are refused. The template is captured by reference, so the lambda must not outlive it.
    auto const workflows = [&workflow](int count) {
        QJsonArray items;
        for (int i = 0; i < count; ++i)
            items.append(with(workflow, u"workflow_id"_s, QString::number(i)));
        return items;
    };
    // Null is not a valid item in any of the three collections. If items were examined first, the
    // error would name an item such as payload.branches[0] instead of the collection.
    auto const junk = [](int count) {
        QJsonArray items;
        for (int i = 0; i < count; ++i)
            items.append(QJsonValue::Null);
        return items;
    };
    // The largest accepted list is filled with valid, distinct items, so it passes through the
    // item and uniqueness checks as well as the size check.
    EXPECT_EQ(validate(with(payload, u"branches"_s, branches(4'096))), Protocol_error {});
    EXPECT_EQ(validate(with(payload, u"branches"_s, junk(4'097))),
        refusal(Code::collection_limit_exceeded, u"payload.branches"_s,
            u"branches exceed their item bound"_s));
    // The history limit is the widest of the three, at 27,648 records. One more record is refused
    // with the collection's own message, not the one used for branches.
    EXPECT_EQ(validate(with(payload, u"line_count_history"_s, points(27'648))), Protocol_error {});
    EXPECT_EQ(validate(with(payload, u"line_count_history"_s, junk(27'649))),
        refusal(Code::collection_limit_exceeded, u"payload.line_count_history"_s,
            u"line history exceeds its record bound"_s));
    // Workflows have the smallest limit, 256 records. The runs state needs no edit, because it is
    // judged apart from the number of workflows.
    EXPECT_EQ(validate(with(payload, u"workflows"_s, workflows(256))), Protocol_error {});
    EXPECT_EQ(validate(with(payload, u"workflows"_s, junk(257))),
        refusal(Code::collection_limit_exceeded, u"payload.workflows"_s,
            u"workflow collection exceeds its record bound"_s));
}

// The stored payload is left untouched and only the negotiated version changes. The refusal is the
// same as for an envelope edited to version 3 under a negotiated 4, so a mismatch on either side
// is reported at payload.capability.
TEST_F(Repository_detail, the_negotiated_version_must_be_four)
{
    EXPECT_EQ(validate_repository_detail_payload(payload, 3, u"payload"_s),
        refusal(Code::unknown_capability, u"payload.capability"_s,
            u"repository-detail capability is unsupported"_s));
}

} // namespace
} // namespace corvantic::companion
