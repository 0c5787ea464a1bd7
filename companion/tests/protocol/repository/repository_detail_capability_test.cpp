/*
 * Exercises the checks on the small repository messages: the interest pair of repository ID and
 * generation, section read states, Git object IDs, follow results, line history controls and stop
 * results. Three builders supply messages that pass, and a test edits one of them, runs the
 * validator and compares the error code, path and message exactly. The path given to the
 * validator, such as "result", becomes the prefix of the reported field path. Changing a refusal
 * text or the order of the checks in a validator therefore shows up here. An accepted message
 * compares equal to a default Protocol_error.
 */
#include "companion/protocol/repository/repository_detail_capability.h"
#include "companion/protocol/repository/repository_detail_checks.h"
#include "companion/tests/protocol/repository/repository_test_support.h"

#include <gtest/gtest.h>

namespace corvantic::companion {
namespace {

using namespace Qt::StringLiterals;
using namespace repository_test;
using Code = Protocol_error_code;

// Contains letters in lower case, which the upper-case refusal case relies on: toUpper() would
// leave an ID made of digits alone unchanged, and that case would then be accepted.
QString const repository_id = u"0f8fad5b-d9cb-469f-a165-70867728950e"_s;

// The accepted baseline for the interest and follow tests. The generation travels as a string
// because a JSON number held as a double cannot carry every 64-bit value. The envelope says
// version 4, so the result passes when 4 is also given as the negotiated version.
QJsonObject follow_result()
{
    return QJsonObject {
        { u"capability"_s, repository_detail_capability_envelope(4) },
        { u"repository_id"_s, repository_id },
        { u"generation"_s, u"7"_s },
    };
}

// Differs from a follow result in its capability alone, so the interest fields follow the same
// rules, while the envelope of one kind is refused in the place of the other.
QJsonObject stop_result()
{
    QJsonObject result = follow_result();
    result[u"capability"] = repository_line_history_control_capability_envelope();
    return result;
}

// Indexed and total are equal on purpose: 9 of 9 is the highest accepted progress, so raising
// indexed_commits to 10 breaks the ordering rule and nothing else.
QJsonObject line_history_control()
{
    return QJsonObject {
        { u"capability"_s, repository_line_history_control_capability_envelope() },
        { u"indexed_commits"_s, 9 },
        { u"total_commits"_s, 9 },
        { u"cancelled"_s, false },
    };
}

// Building an envelope and supporting a version are separate matters. The builder writes whatever
// number it is given, here 9, while the support check accepts 4 and refuses its neighbours 3 and
// 5.
TEST(Repository_detail_capability, builders_and_version)
{
    EXPECT_TRUE(repository_detail_version_supported(4));
    EXPECT_FALSE(repository_detail_version_supported(3));
    EXPECT_FALSE(repository_detail_version_supported(5));
    EXPECT_EQ(repository_detail_capability_envelope(9),
        (QJsonObject { { u"name"_s, u"repository_detail.read"_s }, { u"version"_s, 9 } }));
    EXPECT_EQ(repository_commit_message_capability_envelope(),
        (QJsonObject { { u"name"_s, u"repository_commit_message.read"_s }, { u"version"_s, 1 } }));
    EXPECT_EQ(repository_line_history_control_capability_envelope(),
        (QJsonObject { { u"name"_s, u"repository_line_history.control"_s }, { u"version"_s, 1 } }));
}

// The generation is checked on its written text: the number parser alone would take a sign, a
// space or a leading zero.
TEST(Repository_interest, generation_must_be_canonical_nonzero_decimal)
{
    // Shared by the refusals that concern the digits themselves. Empty and overlong text is
    // refused earlier, by the general string check, with other codes and messages.
    QString const canonical = u"generation must be canonical decimal"_s;
    struct Generation {
        QString text;
        Protocol_error expected;
    };
    // The upper edge is 2^64 - 1: 18446744073709551615 is accepted and the next number, ending in
    // 616, is refused with the same error as a badly written one. The 257 ones are all digits, yet
    // the length is what gets reported, so the string bound is applied before the decimal check.
    std::vector<Generation> const cases {
        { u"7"_s, {} },
        { u"18446744073709551615"_s, {} },
        { u"0"_s, refusal(Code::invalid_decimal_sequence, u"result.generation"_s, canonical) },
        { u"07"_s, refusal(Code::invalid_decimal_sequence, u"result.generation"_s, canonical) },
        { u"+7"_s, refusal(Code::invalid_decimal_sequence, u"result.generation"_s, canonical) },
        { u" 7"_s, refusal(Code::invalid_decimal_sequence, u"result.generation"_s, canonical) },
        { u"7 "_s, refusal(Code::invalid_decimal_sequence, u"result.generation"_s, canonical) },
        { u"-7"_s, refusal(Code::invalid_decimal_sequence, u"result.generation"_s, canonical) },
        { u"7.0"_s, refusal(Code::invalid_decimal_sequence, u"result.generation"_s, canonical) },
        { u"18446744073709551616"_s,
            refusal(Code::invalid_decimal_sequence, u"result.generation"_s, canonical) },
        { u""_s,
            refusal(Code::field_out_of_range, u"result.generation"_s,
                u"field is not a permitted scalar string"_s) },
        { QString(257, u'1'),
            refusal(Code::string_limit_exceeded, u"result.generation"_s,
                u"field exceeds its string bound"_s) },
    };
    // The text is also the trace label, so a failing row can be told from the others. For the
    // accepted rows, expected is a default Protocol_error, which is what error() yields on
    // success.
    for (Generation const& test : cases) {
        SCOPED_TRACE(test.text.toStdString());
        QJsonObject const result = with(follow_result(), u"generation"_s, test.text);
        EXPECT_EQ(validate_repository_interest(result, u"result"_s).error(), test.expected);
    }
}

// A wrong type and an absent field share one message, and the code alone tells them apart:
// invalid_field_type for the number 7, missing_field when the member is gone.
TEST(Repository_interest, a_number_generation_is_named_as_a_string)
{
    EXPECT_EQ(validate_repository_interest(with(follow_result(), u"generation"_s, 7), u"result"_s)
                  .error(),
        refusal(Code::invalid_field_type, u"result.generation"_s, u"field must be a string"_s));
    EXPECT_EQ(validate_repository_interest(without(follow_result(), u"generation"_s), u"result"_s)
                  .error(),
        refusal(Code::missing_field, u"result.generation"_s, u"field must be a string"_s));
}

// A null repository ID is a valid interest that selects nothing, and callers learn this from
// is_null instead of from an error. The ASSERT on ok() has to come first, because the value is
// read through the result directly afterwards.
TEST(Repository_interest, null_repository_is_reported)
{
    auto const set = validate_repository_interest(follow_result(), u"result"_s);
    ASSERT_TRUE(set.ok());
    EXPECT_FALSE(set->is_null);
    auto const null = validate_repository_interest(
        with(follow_result(), u"repository_id"_s, QJsonValue::Null), u"result"_s);
    ASSERT_TRUE(null.ok());
    EXPECT_TRUE(null->is_null);
}

// Checks both outcomes of a read state: whether its form is accepted, and whether an accepted
// state counts as ready. Loading and failed states are well formed but not ready.
TEST(Repository_read_state, states_and_readiness)
{
    struct State_case {
        std::string description;
        QJsonValue state;
        Protocol_error expected;
        // Compared only for accepted states, so its value has no effect in a row that expects a
        // refusal.
        bool ready;
    };
    QString const schema = u"repository read state has an invalid schema"_s;
    // Null, absent and extra-member states are all reported on the state itself, at "s", while a
    // bad member is reported on its own path, such as "s.loading". Loading together with an error
    // text is refused because a state may be one or the other. An error text of 4,096 UTF-16 units
    // passes and one of 4,097 does not.
    std::vector<State_case> const cases {
        { "ready", ready_state(), {}, true },
        { "loading", loading_state(), {}, false },
        { "failed", failed_state(u"git failed"_s), {}, false },
        { "loading with an error",
            QJsonObject { { u"loading"_s, true }, { u"error"_s, u"git failed"_s } },
            refusal(Code::invalid_message, u"s.error"_s,
                u"loading and error states are mutually exclusive"_s),
            false },
        { "null", QJsonValue::Null, refusal(Code::invalid_message, u"s"_s, schema), false },
        { "absent", QJsonValue::Undefined, refusal(Code::invalid_message, u"s"_s, schema), false },
        { "extra member", with(ready_state(), u"extra"_s, 1),
            refusal(Code::invalid_message, u"s"_s, schema), false },
        { "loading as number", with(ready_state(), u"loading"_s, 0),
            refusal(Code::invalid_field_type, u"s.loading"_s, u"field must be a boolean"_s),
            false },
        { "error of 4,097 units", failed_state(QString(4'097, u'e')),
            refusal(Code::string_limit_exceeded, u"s.error"_s, u"field exceeds its string bound"_s),
            false },
        { "error of 4,096 units", failed_state(QString(4'096, u'e')), {}, false },
    };
    for (State_case const& test : cases) {
        SCOPED_TRACE(test.description);
        auto const result = validate_repository_read_state(test.state, u"s"_s);
        EXPECT_EQ(result.error(), test.expected);
        // A refused state holds no value to look at, so readiness is read only after ok().
        if (result.ok()) {
            EXPECT_EQ(result->ready, test.ready);
        }
    }
}

// Accepts exactly the two hexadecimal lengths Git uses, 40 digits for SHA-1 and 64 for SHA-256.
TEST(Repository_git_object_id, lengths_and_digits)
{
    QString const lowercase = u"Git object ID must be lowercase hexadecimal"_s;
    struct Id_case {
        QString id;
        Protocol_error expected;
    };
    // Lengths 39 and 41 get the same message as a wrong digit, so the caller cannot tell the two
    // apart. Length 65 is stopped earlier by the string bound and has its own code. The upper-case
    // row is made from 0xabcdef because an ID needs letters for toUpper() to change it.
    std::vector<Id_case> const cases {
        { object_id(1, 40), {} },
        { object_id(1, 64), {} },
        { object_id(1, 39), refusal(Code::field_out_of_range, u"c.oid"_s, lowercase) },
        { object_id(1, 41), refusal(Code::field_out_of_range, u"c.oid"_s, lowercase) },
        { object_id(0xabcdef, 40).toUpper(),
            refusal(Code::field_out_of_range, u"c.oid"_s, lowercase) },
        { QString(40, u'g'), refusal(Code::field_out_of_range, u"c.oid"_s, lowercase) },
        { object_id(1, 65),
            refusal(Code::string_limit_exceeded, u"c.oid"_s, u"field exceeds its string bound"_s) },
        { u""_s,
            refusal(Code::field_out_of_range, u"c.oid"_s,
                u"field is not a permitted scalar string"_s) },
    };
    for (Id_case const& test : cases) {
        SCOPED_TRACE(test.id.toStdString());
        // The validator takes the enclosing object and a member name, not the bare string, and
        // joins them to the path: "oid" inside "c" is reported as "c.oid".
        QJsonObject const commit { { u"oid"_s, test.id } };
        EXPECT_EQ(validate_git_object_id(commit, "oid", u"c"_s), test.expected);
    }
}

// Following a repository and following nothing are both valid answers, so a null ID must pass here
// although a stop result refuses it.
TEST(Repository_follow_result, accepted_results)
{
    EXPECT_TRUE(validate_repository_follow_result(follow_result(), 4, u"result"_s).ok());
    QJsonObject const following_nothing =
        with(follow_result(), u"repository_id"_s, QJsonValue::Null);
    EXPECT_TRUE(validate_repository_follow_result(following_nothing, 4, u"result"_s).ok());
}

TEST(Repository_follow_result, refusals)
{
    QString const schema = u"repository follow result has an invalid schema"_s;
    QString const unsupported = u"repository-detail capability is unsupported"_s;
    // Each row breaks one rule of an otherwise valid result. A missing repository_id is a schema
    // error on the whole result, whereas a capability without its version is a missing_field on
    // the envelope. A wrong name, a wrong version and a third envelope member all give the one
    // "unsupported" refusal. An empty repository ID is treated as a non-canonical identity, unlike
    // an empty generation, which fails the string check.
    std::vector<Mutation> const mutations {
        { "no repository id", drop(u"repository_id"_s),
            refusal(Code::invalid_message, u"result"_s, schema) },
        { "extra member", set(u"extra"_s, 1), refusal(Code::invalid_message, u"result"_s, schema) },
        { "numeric repository id", set(u"repository_id"_s, 7),
            refusal(Code::invalid_field_type, u"result.repository_id"_s,
                u"repository_id must be a string or null"_s) },
        { "upper-case repository id", set(u"repository_id"_s, repository_id.toUpper()),
            refusal(Code::field_out_of_range, u"result.repository_id"_s,
                u"repository_id must be a canonical identity"_s) },
        { "empty repository id", set(u"repository_id"_s, u""_s),
            refusal(Code::field_out_of_range, u"result.repository_id"_s,
                u"repository_id must be a canonical identity"_s) },
        { "capability version 3", set(u"capability.version"_s, 3),
            refusal(Code::unknown_capability, u"result.capability"_s, unsupported) },
        { "another capability name", set(u"capability.name"_s, u"repositories.read"_s),
            refusal(Code::unknown_capability, u"result.capability"_s, unsupported) },
        { "third capability member", set(u"capability.extra"_s, 1),
            refusal(Code::unknown_capability, u"result.capability"_s, unsupported) },
        { "capability without version", drop(u"capability.version"_s),
            refusal(Code::missing_field, u"result.capability"_s,
                u"capability envelope requires name and version"_s) },
        { "generation 0", set(u"generation"_s, u"0"_s),
            refusal(Code::invalid_decimal_sequence, u"result.generation"_s,
                u"generation must be canonical decimal"_s) },
    };
    // The baseline is built anew for each row, so no edit carries over into the next one.
    for (Mutation const& mutation : mutations) {
        SCOPED_TRACE(mutation.description);
        EXPECT_EQ(
            validate_repository_follow_result(mutation.change(follow_result()), 4, u"result"_s),
            mutation.expected);
    }
    // Here the message is unchanged and the negotiated version is 3 instead. The result still
    // fails on its capability, so a version 4 envelope is not enough when the connection agreed on
    // something else.
    EXPECT_EQ(validate_repository_follow_result(follow_result(), 3, u"result"_s),
        refusal(Code::unknown_capability, u"result.capability"_s, unsupported));
}

TEST(Repository_line_history_control, accepted_controls)
{
    EXPECT_TRUE(validate_repository_line_history_control(line_history_control(), u"c"_s).ok());
    // The other end of the ranges: no commits indexed yet and a total of 2^31 - 1, the largest one
    // accepted. Cancelled may be true while indexed is still below total.
    QJsonObject const running =
        all_of({ set(u"indexed_commits"_s, 0), set(u"total_commits"_s, 2'147'483'647),
            set(u"cancelled"_s, true) })(line_history_control());
    EXPECT_TRUE(validate_repository_line_history_control(running, u"c"_s).ok());
}

// Covers the capability, the member set, the type and range of the counts, and the relation
// between them.
TEST(Repository_line_history_control, refusals)
{
    QString const unsupported = u"line history control capability is unsupported"_s;
    // The row with two faults fixes the order: with the capability gone and an extra member added,
    // the capability refusal wins, so it is checked before the schema. The total of 2^31 is one
    // past the bound and is written as a double because it does not fit an int. When 10 commits
    // are indexed out of 9, the error lands on indexed_commits, not on the total.
    std::vector<Mutation> const mutations {
        { "no capability", drop(u"capability"_s),
            refusal(Code::unknown_capability, u"c.capability"_s, unsupported) },
        { "capability as string", set(u"capability"_s, u"repository_line_history.control"_s),
            refusal(Code::unknown_capability, u"c.capability"_s, unsupported) },
        { "capability version 2", set(u"capability.version"_s, 2),
            refusal(Code::unknown_capability, u"c.capability"_s, unsupported) },
        { "third capability member", set(u"capability.extra"_s, 1),
            refusal(Code::unknown_capability, u"c.capability"_s, unsupported) },
        { "no capability and an extra member",
            all_of({ drop(u"capability"_s), set(u"extra"_s, 1) }),
            refusal(Code::unknown_capability, u"c.capability"_s, unsupported) },
        { "extra member", set(u"extra"_s, 1),
            refusal(
                Code::invalid_message, u"c"_s, u"line history control has an invalid schema"_s) },
        { "indexed beyond total", set(u"indexed_commits"_s, 10),
            refusal(Code::field_out_of_range, u"c.indexed_commits"_s,
                u"indexed commits exceed the history total"_s) },
        { "total of 2^31", set(u"total_commits"_s, 2'147'483'648.0),
            refusal(Code::field_out_of_range, u"c.total_commits"_s,
                u"field is outside its integer bound"_s) },
        { "indexed as text", set(u"indexed_commits"_s, u"9"_s),
            refusal(Code::invalid_field_type, u"c.indexed_commits"_s,
                u"field must be a JSON integer"_s) },
        { "cancelled as null", set(u"cancelled"_s, QJsonValue::Null),
            refusal(Code::invalid_field_type, u"c.cancelled"_s, u"field must be a boolean"_s) },
    };
    for (Mutation const& mutation : mutations) {
        SCOPED_TRACE(mutation.description);
        EXPECT_EQ(validate_repository_line_history_control(
                      mutation.change(line_history_control()), u"c"_s),
            mutation.expected);
    }
}

// A stop result shares its interest fields with a follow result but is stricter, since a stop must
// name the repository it applies to.
TEST(Repository_line_history_stop, results)
{
    EXPECT_TRUE(validate_repository_line_history_stop_result(stop_result(), u"result"_s).ok());
    // The null repository passes the interest check on its own, so its refusal comes from a rule
    // particular to stopping. The detail envelope is valid elsewhere and fails here because it
    // names another capability. Generation 07 shows that the canonical decimal rule holds for this
    // message too.
    std::vector<Mutation> const mutations {
        { "null repository", set(u"repository_id"_s, QJsonValue::Null),
            refusal(Code::invalid_message, u"result.repository_id"_s,
                u"line history stop requires a selected repository"_s) },
        { "extra member", set(u"extra"_s, 1),
            refusal(Code::invalid_message, u"result"_s,
                u"line history stop result has an invalid schema"_s) },
        { "detail capability", set(u"capability"_s, repository_detail_capability_envelope(4)),
            refusal(Code::unknown_capability, u"result.capability"_s,
                u"line history control capability is unsupported"_s) },
        { "generation 07", set(u"generation"_s, u"07"_s),
            refusal(Code::invalid_decimal_sequence, u"result.generation"_s,
                u"generation must be canonical decimal"_s) },
    };
    for (Mutation const& mutation : mutations) {
        SCOPED_TRACE(mutation.description);
        EXPECT_EQ(validate_repository_line_history_stop_result(
                      mutation.change(stop_result()), u"result"_s),
            mutation.expected);
    }
}

} // namespace
} // namespace corvantic::companion
