/*
 * Pins the rules for two messages about Git commits: a list of commits for a repository, and the
 * full message of a single commit. The list tests edit copies of a truncated fixture of 500
 * commits, or a shorter complete list made from it, and compare the validator's whole error with
 * the expected one. They check single fields as well as the agreement between read state,
 * repository, searched count, truncation mark and commits. The message tests do the same on a
 * small result built in code, with its own capability and a much larger text bound.
 */
#include "companion/protocol/repository/repository_commits.h"
#include "companion/protocol/repository/repository_detail_capability.h"
#include "companion/tests/protocol/repository/repository_test_support.h"

#include <gtest/gtest.h>

namespace corvantic::companion {
namespace {

using namespace Qt::StringLiterals;
using namespace repository_test;
using Code = Protocol_error_code;

// Holds the full fixture and derives smaller valid lists from it. Shorter lists are needed because
// a truncated one must hold the full 500 commits, so removing a commit alone makes the payload
// invalid.
class Repository_commits : public ::testing::Test {
protected:
    // A search cut short at its limit: 500 commits, 500 searched, truncated.
    QJsonObject const payload = load_fixture(u"repository_commits_truncated.json"_s);
    QJsonArray const commits = payload.value(u"commits").toArray();

    // Negotiates version 4, so the case with capability version 5 fails on the envelope, and puts
    // "payload" in front of the reported paths.
    [[nodiscard]] Protocol_error validate(QJsonObject const& edited) const
    {
        return validate_repository_commits_payload(edited, 4, u"payload"_s);
    }

    // The first `count` commits of the fixture, as a complete (not truncated) list.
    [[nodiscard]] QJsonObject complete_list(int count) const
    {
        // Commits, searched count and truncation mark must change together to stay consistent:
        // count = 3 gives three commits, 3 searched and truncated false. The count may go up to
        // the 500 commits in the fixture, and the read state is left as it is.
        QJsonArray first;
        for (int i = 0; i < count; ++i)
            first.append(commits.at(i));
        return all_of({ set(u"commits"_s, first), set(u"searched_commit_count"_s, count),
            set(u"truncated"_s, false) })(payload);
    }

    // The base for the loading and failed states, which are refused as soon as there is a commit
    // or a searched count above 0.
    [[nodiscard]] QJsonObject empty_list() const { return complete_list(0); }
};

TEST_F(Repository_commits, the_truncated_fixture_is_accepted)
{
    // The size matters to the later cases: they remove one commit to get 499, add one to get 501,
    // and address commits by index.
    ASSERT_EQ(commits.size(), 500);
    // A default-made error stands for success, so any refusal shows up here with its code, path
    // and text.
    EXPECT_EQ(validate(payload), Protocol_error {});
}

TEST_F(Repository_commits, accepted_variants)
{
    // Short ids for commit 3 are cut from its real oid, so they are true prefixes. Four digits and
    // the whole oid are the two ends of the accepted range; three digits are refused further down.
    QString const oid = commits.at(3)[u"oid"].toString();
    // A null repository means that nothing is followed, and it goes with a ready state and no
    // commits. For the 64-digit case oid and short_oid change together, as the old short id would
    // no longer be a prefix. Author, subject and refs may be empty, but short_oid may not.
    std::vector<std::pair<std::string, QJsonObject>> const accepted {
        { "three complete commits", complete_list(3) },
        { "an empty complete list", empty_list() },
        { "loading and empty", with(empty_list(), u"commits_state"_s, loading_state()) },
        { "failed and empty",
            with(empty_list(), u"commits_state"_s, failed_state(u"git log failed"_s)) },
        { "following nothing, ready and empty",
            with(empty_list(), u"repository_id"_s, QJsonValue::Null) },
        { "short oid of the whole oid", with(payload, u"commits[3].short_oid"_s, oid) },
        { "short oid of four digits", with(payload, u"commits[3].short_oid"_s, oid.left(4)) },
        { "64-digit oids",
            all_of({ set(u"commits[3].oid"_s, object_id(9, 64)),
                set(u"commits[3].short_oid"_s, object_id(9, 10)) })(payload) },
        { "empty texts",
            all_of({ set(u"commits[0].author"_s, u""_s), set(u"commits[0].subject"_s, u""_s),
                set(u"commits[0].refs"_s, u""_s) })(payload) },
    };
    // The description goes into the trace, because a bare mismatch would not tell which variant
    // failed.
    for (auto const& [description, edited] : accepted) {
        SCOPED_TRACE(description);
        EXPECT_EQ(validate(edited), Protocol_error {});
    }
}

TEST_F(Repository_commits, each_mutation_is_refused_with_its_reason)
{
    // Used when the parts are valid alone but do not fit together. It is reported at the payload
    // itself, since no single field can be named as the wrong one.
    QString const inconsistent = u"commit state, count, and data are inconsistent"_s;
    // One text covers three faults: fewer than four digits, upper-case letters, and the digits of
    // another commit. An empty short_oid is caught earlier, as a string that is not permitted.
    QString const prefix = u"short_oid must be a lowercase prefix of oid"_s;
    QString const bound = u"field exceeds its string bound"_s;
    // The upper-case cases need a letter among the digits, at least one of them in the first
    // seven, or the edit would change nothing.
    QString const oid = commits.at(3)[u"oid"].toString();
    // Makes an edit that swaps in a whole array, in a form that all_of can combine with others.
    // The list is captured by value because the edit runs later, after this call has returned.
    auto const with_commits = [](QJsonArray list) {
        return [list](QJsonObject const& root) { return with(root, u"commits"_s, list); };
    };
    // With 499 commits a truncated list is refused whether the searched count says 499 or is left
    // at 500, so both the limit and the match with the count are checked.
    QJsonArray fewer = commits;
    fewer.removeLast();
    // An array of 501, one over the bound. The searched count stays at 500, which keeps its own
    // bound from refusing first.
    QJsonArray more = commits;
    more.append(QJsonValue::Null); // never read: the bound comes first
    // An edit that could break two rules shows which check comes first. Loading with commits is
    // reported at payload.commits, not as a general inconsistency. The repeated oid brings its
    // short_oid along, since otherwise the prefix rule would refuse commit 9 before the repetition
    // is noticed; the error then names commit 9, not commit 2, where the oid first stands.
    std::vector<Mutation> const mutations {
        { "ninth member", set(u"extra"_s, 1),
            refusal(Code::invalid_message, u"payload"_s,
                u"repository commits payload has an invalid schema"_s) },
        { "server time negative", set(u"server_time_ms"_s, -1),
            refusal(Code::field_out_of_range, u"payload.server_time_ms"_s,
                u"field is outside its integer bound"_s) },
        { "capability version 5", set(u"capability.version"_s, 5),
            refusal(Code::unknown_capability, u"payload.capability"_s,
                u"repository-detail capability is unsupported"_s) },
        { "generation +42", set(u"generation"_s, u"+42"_s),
            refusal(Code::invalid_decimal_sequence, u"payload.generation"_s,
                u"generation must be canonical decimal"_s) },
        { "state as string", set(u"commits_state"_s, u"ready"_s),
            refusal(Code::invalid_message, u"payload.commits_state"_s,
                u"repository read state has an invalid schema"_s) },
        { "searched 501", set(u"searched_commit_count"_s, 501),
            refusal(Code::field_out_of_range, u"payload.searched_commit_count"_s,
                u"field is outside its integer bound"_s) },
        { "truncated as number", set(u"truncated"_s, 1),
            refusal(
                Code::invalid_field_type, u"payload.truncated"_s, u"field must be a boolean"_s) },
        { "commits as object", set(u"commits"_s, QJsonObject {}),
            refusal(
                Code::invalid_field_type, u"payload.commits"_s, u"commits must be an array"_s) },
        { "501 commits", with_commits(more),
            refusal(Code::collection_limit_exceeded, u"payload.commits"_s,
                u"commit collection exceeds its record bound"_s) },
        { "499 commits truncated",
            all_of({ with_commits(fewer), set(u"searched_commit_count"_s, 499) }),
            refusal(Code::invalid_message, u"payload"_s, inconsistent) },
        { "499 commits truncated of 500 searched", with_commits(fewer),
            refusal(Code::invalid_message, u"payload"_s, inconsistent) },
        { "loading with commits", set(u"commits_state"_s, loading_state()),
            refusal(Code::invalid_message, u"payload.commits"_s,
                u"unavailable commit surface must be empty"_s) },
        { "commit as string", set(u"commits[7]"_s, u"abc"_s),
            refusal(Code::invalid_field_type, u"payload.commits[7]"_s,
                u"commit record must be an object"_s) },
        { "commit without refs", drop(u"commits[7].refs"_s),
            refusal(Code::invalid_message, u"payload.commits[7]"_s,
                u"commit record has an invalid schema"_s) },
        { "upper-case oid", set(u"commits[3].oid"_s, oid.toUpper()),
            refusal(Code::field_out_of_range, u"payload.commits[3].oid"_s,
                u"Git object ID must be lowercase hexadecimal"_s) },
        { "short oid of three", set(u"commits[3].short_oid"_s, oid.left(3)),
            refusal(Code::field_out_of_range, u"payload.commits[3].short_oid"_s, prefix) },
        { "short oid upper-case", set(u"commits[3].short_oid"_s, oid.left(7).toUpper()),
            refusal(Code::field_out_of_range, u"payload.commits[3].short_oid"_s, prefix) },
        { "short oid of another commit",
            set(u"commits[3].short_oid"_s, commits.at(4)[u"short_oid"]),
            refusal(Code::field_out_of_range, u"payload.commits[3].short_oid"_s, prefix) },
        { "empty short oid", set(u"commits[3].short_oid"_s, u""_s),
            refusal(Code::field_out_of_range, u"payload.commits[3].short_oid"_s,
                u"field is not a permitted scalar string"_s) },
        { "author of 257 units", set(u"commits[3].author"_s, QString(257, u'a')),
            refusal(Code::string_limit_exceeded, u"payload.commits[3].author"_s, bound) },
        { "committed at 2^53", set(u"commits[3].committed_at_ms"_s, 9'007'199'254'740'992.0),
            refusal(Code::field_out_of_range, u"payload.commits[3].committed_at_ms"_s,
                u"field is outside its integer bound"_s) },
        { "subject of 4,097 units", set(u"commits[3].subject"_s, QString(4'097, u's')),
            refusal(Code::string_limit_exceeded, u"payload.commits[3].subject"_s, bound) },
        { "refs as null", set(u"commits[3].refs"_s, QJsonValue::Null),
            refusal(Code::invalid_field_type, u"payload.commits[3].refs"_s,
                u"field must be a string"_s) },
        { "repeated oid",
            all_of({ set(u"commits[9].oid"_s, commits.at(2)[u"oid"]),
                set(u"commits[9].short_oid"_s, commits.at(2)[u"short_oid"]) }),
            refusal(Code::invalid_message, u"payload.commits[9].oid"_s,
                u"commit object ID must not be repeated"_s) },
    };
    // Each edit starts again from the unchanged fixture, so the order of the rows does not matter.
    for (Mutation const& mutation : mutations) {
        SCOPED_TRACE(mutation.description);
        EXPECT_EQ(validate(mutation.change(payload)), mutation.expected);
    }
}

TEST_F(Repository_commits, counts_and_interest_must_agree)
{
    QString const inconsistent = u"commit state, count, and data are inconsistent"_s;
    // These start from three commits, three searched and not truncated. Raising the searched count
    // to 4 leaves one commit unaccounted for, and marking the list truncated contradicts a search
    // that stopped short of the limit of 500.
    std::vector<Mutation> const mutations {
        { "three commits of four searched", set(u"searched_commit_count"_s, 4),
            refusal(Code::invalid_message, u"payload"_s, inconsistent) },
        { "three commits truncated", set(u"truncated"_s, true),
            refusal(Code::invalid_message, u"payload"_s, inconsistent) },
    };
    for (Mutation const& mutation : mutations) {
        SCOPED_TRACE(mutation.description);
        EXPECT_EQ(validate(mutation.change(complete_list(3))), mutation.expected);
    }
    // With no repository there is nothing to load, so loading is refused even though the list is
    // empty. The same payload with a ready state is among the accepted variants.
    EXPECT_EQ(validate(all_of({ set(u"repository_id"_s, QJsonValue::Null),
                  set(u"commits_state"_s, loading_state()) })(empty_list())),
        refusal(Code::invalid_message, u"payload"_s, inconsistent));
    // The list is consistent in itself, but commits must belong to a repository, so null is
    // refused here too.
    EXPECT_EQ(validate(with(complete_list(3), u"repository_id"_s, QJsonValue::Null)),
        refusal(Code::invalid_message, u"payload"_s, inconsistent));
    // An unavailable list must have a searched count of 0 as well as no commits. A count of 1 is
    // reported at payload.commits, although that array is empty.
    EXPECT_EQ(validate(all_of({ set(u"commits_state"_s, loading_state()),
                  set(u"searched_commit_count"_s, 1) })(empty_list())),
        refusal(Code::invalid_message, u"payload.commits"_s,
            u"unavailable commit surface must be empty"_s));
}

// Builds a new valid result on each call, so the edits in the tests below do not affect one
// another. The message holds a blank line on purpose: line breaks are part of a full commit
// message and have to pass.
QJsonObject commit_message_result()
{
    return QJsonObject {
        { u"capability"_s, repository_commit_message_capability_envelope() },
        { u"repository_id"_s, u"0f8fad5b-d9cb-469f-a165-70867728950e"_s },
        { u"generation"_s, u"42"_s },
        { u"oid"_s, object_id(0x1234, 40) },
        { u"full_message"_s, u"Fix the build\n\nThe linker needs the library twice."_s },
    };
}

TEST(Repository_commit_message, accepted_results)
{
    // The third argument is the base path of a refusal, and 1 is the version negotiated for this
    // capability, separate from the 4 used for the commit list.
    EXPECT_EQ(validate_repository_commit_message_result(commit_message_result(), 1, u"result"_s),
        Protocol_error {});
    EXPECT_EQ(validate_repository_commit_message_result(
                  with(commit_message_result(), u"full_message"_s, u""_s), 1, u"result"_s),
        Protocol_error {});
    // Exactly at the bound. The letter m takes one unit and one byte, so 261,120 meets the unit
    // limit and the byte limit at the same time.
    EXPECT_EQ(validate_repository_commit_message_result(
                  with(commit_message_result(), u"full_message"_s, QString(261'120, u'm')), 1,
                  u"result"_s),
        Protocol_error {});
}

TEST(Repository_commit_message, refusals)
{
    // Also the answer to an additional member in the envelope, where the repository list reports
    // an invalid schema. A missing name has its own code and text.
    QString const unsupported = u"repository commit-message capability is unsupported"_s;
    // Stricter than the commit list in one point: a null repository is refused, as a message
    // always belongs to one. Generation "0" is no valid sequence, and 41 digits fit neither the
    // 40-digit nor the 64-digit form of an object id. The last row has 130,561 characters of two
    // bytes each, 261,122 bytes, and so fails on bytes while far below the limit in units.
    std::vector<Mutation> const mutations {
        { "sixth member", set(u"extra"_s, 1),
            refusal(Code::invalid_message, u"result"_s,
                u"repository commit message result has an invalid schema"_s) },
        { "capability version 2", set(u"capability.version"_s, 2),
            refusal(Code::unknown_capability, u"result.capability"_s, unsupported) },
        { "detail capability", set(u"capability"_s, repository_detail_capability_envelope(1)),
            refusal(Code::unknown_capability, u"result.capability"_s, unsupported) },
        { "third capability member", set(u"capability.extra"_s, 1),
            refusal(Code::unknown_capability, u"result.capability"_s, unsupported) },
        { "capability without name", drop(u"capability.name"_s),
            refusal(Code::missing_field, u"result.capability"_s,
                u"capability envelope requires name and version"_s) },
        { "null repository", set(u"repository_id"_s, QJsonValue::Null),
            refusal(Code::invalid_message, u"result.repository_id"_s,
                u"commit message result requires a repository identity"_s) },
        { "generation 0", set(u"generation"_s, u"0"_s),
            refusal(Code::invalid_decimal_sequence, u"result.generation"_s,
                u"generation must be canonical decimal"_s) },
        { "oid of 41 digits", set(u"oid"_s, object_id(1, 41)),
            refusal(Code::field_out_of_range, u"result.oid"_s,
                u"Git object ID must be lowercase hexadecimal"_s) },
        { "message of 261,121 units", set(u"full_message"_s, QString(261'121, u'm')),
            refusal(Code::string_limit_exceeded, u"result.full_message"_s,
                u"field exceeds its string bound"_s) },
        { "message of 261,122 bytes", set(u"full_message"_s, QString(130'561, QChar(0xe9))),
            refusal(Code::string_limit_exceeded, u"result.full_message"_s,
                u"field exceeds its string bound"_s) },
    };
    for (Mutation const& mutation : mutations) {
        SCOPED_TRACE(mutation.description);
        EXPECT_EQ(validate_repository_commit_message_result(
                      mutation.change(commit_message_result()), 1, u"result"_s),
            mutation.expected);
    }
    // The result itself is valid and names the supported version, so the refusal must come from
    // the negotiated version 0 alone. It is reported at the capability, like a wrong envelope.
    EXPECT_EQ(validate_repository_commit_message_result(commit_message_result(), 0, u"result"_s),
        refusal(Code::unknown_capability, u"result.capability"_s, unsupported));
}

} // namespace
} // namespace corvantic::companion
