/*
 * Checks the repository filter query in three ways: against a table of picked cases, against a
 * backtracking matcher and against Qt's wildcard regular expressions. The table and the single
 * tests pin down the edges, such as case folding, surrogate pairs, both kinds of slash, the
 * 1024-unit limit and patterns longer than a 64-bit word. The two random tests draw short patterns
 * and texts from small alphabets and demand the same answer from both matchers. A pattern goes in
 * through set_text before matches is asked about a name and a path.
 */
#include "mobile/src/corvantic_repository_filter_query.h"
#include "mobile/src/tests/repository_filter_reference.h"

#include <QRegularExpression>

#include <gtest/gtest.h>
#include <random>
#include <vector>

namespace {

using namespace Qt::StringLiterals;
using corvantic_mobile::testing::reference_match;

// One row of the table. GoogleTest uses `what` as the end of the test's name, so it must be unique
// and hold only letters, digits and underscores.
struct Match_case {
    char const* what;
    QString filter;
    QString name;
    QString path;
    bool matches;
};

class Filter_matching : public ::testing::TestWithParam<Match_case> { };

TEST_P(Filter_matching, gives_the_expected_answer)
{
    Corvantic_repository_filter_query query;
    query.set_text(GetParam().filter);
    // One matching text is enough: name_fails_path_matches finds "home" in the path though the
    // name lacks it.
    EXPECT_EQ(query.matches(GetParam().name, GetParam().path), GetParam().matches);
}

QString const emoji = u"\U0001F600"_s; // outside the basic plane: one character, two units

// Matching is unanchored, so "a?b" finds "axb" inside "xaxbx". An empty filter or one made of
// stars accepts even two empty texts, while "a" does not. A surrogate pair counts as one
// character: "?" takes it whole, and a lone high surrogate must not match its first half.
INSTANTIATE_TEST_SUITE_P(Edge_cases, Filter_matching,
    ::testing::Values(Match_case { "empty_filter_empty_texts", u""_s, u""_s, u""_s, true },
        Match_case { "empty_filter", u""_s, u"anything"_s, u"/x"_s, true },
        Match_case { "stars_only_empty_texts", u"***"_s, u""_s, u""_s, true },
        Match_case { "star", u"*"_s, u"x"_s, u""_s, true },
        Match_case { "letters_at_start", u"cor"_s, u"Corvantic"_s, u""_s, true },
        Match_case { "letters_in_middle", u"VAN"_s, u"corvantic"_s, u""_s, true },
        Match_case { "letters_at_end", u"tic"_s, u"CorvanTIC"_s, u""_s, true },
        Match_case { "letters_absent", u"tix"_s, u"corvantic"_s, u""_s, false },
        Match_case { "non_ascii_case", u"\u00e9t\u00c9"_s, u"\u00c9T\u00e9"_s, u""_s, true },
        Match_case { "question_needs_one", u"a?b"_s, u"ab"_s, u""_s, false },
        Match_case { "question_takes_letter", u"a?b"_s, u"xaxbx"_s, u""_s, true },
        Match_case { "question_takes_slash", u"a?b"_s, u"a/b"_s, u""_s, true },
        Match_case { "question_takes_pair", u"a?b"_s, u"a"_s + emoji + u"b"_s, u""_s, true },
        Match_case { "question_not_two", u"a?b"_s, u"axxb"_s, u""_s, false },
        Match_case { "star_empty_run", u"a*b"_s, u"ab"_s, u""_s, true },
        Match_case { "star_long_run", u"a*b"_s, u"a-long-run-b"_s, u""_s, true },
        Match_case { "star_wrong_order", u"a*b"_s, u"ba"_s, u""_s, false },
        Match_case {
            "backslash_matches_slash", u"src\\co"_s, u""_s, u"/home/src/corvantic"_s, true },
        Match_case {
            "backslash_matches_backslash", u"src\\co"_s, u""_s, u"C:\\src\\corvantic"_s, true },
        Match_case { "slash_matches_backslash", u"src/co"_s, u""_s, u"C:\\src\\corvantic"_s, true },
        Match_case { "name_fails_path_matches", u"home"_s, u"corvantic"_s, u"/home/x"_s, true },
        Match_case { "both_fail", u"zz"_s, u"corvantic"_s, u"/home/x"_s, false },
        Match_case { "shorter_than_minimum", u"a*bc"_s, u"ab"_s, u""_s, false },
        Match_case { "emoji_literal", emoji, u"x"_s + emoji, u""_s, true },
        Match_case { "lone_high_surrogate", QString(QChar(0xd83d)), emoji, u""_s, false },
        Match_case { "empty_candidates", u"a"_s, u""_s, u""_s, false }),
    [](auto const& test_case) { return std::string(test_case.param.what); });

TEST(Filter_query, rejects_candidates_shorter_than_the_filter_demands)
{
    // "a?c" needs three units; "ac" with a star would otherwise fit "a*c".
    Corvantic_repository_filter_query query;
    query.set_text(u"a?c*"_s);
    // Both texts fall short of three units: the name has two and the path has one.
    EXPECT_FALSE(query.matches(u"ac"_s, u"a"_s));
    // The trailing star takes an empty run, so "abc" is just long enough.
    EXPECT_TRUE(query.matches(u"abc"_s, u""_s));
}

// The text comes back with its capital and its backslash, though matching ignores case and slash
// direction. Setting "zz" next shows that nothing of the earlier pattern is left to match.
TEST(Filter_query, keeps_the_text_as_typed_and_recompiles_on_every_set)
{
    Corvantic_repository_filter_query query;
    EXPECT_EQ(query.text(), QString());
    query.set_text(u"A\\b*"_s);
    EXPECT_EQ(query.text(), u"A\\b*"_s);
    EXPECT_TRUE(query.matches(u"xa/bz"_s, QString()));
    query.set_text(u"zz"_s);
    EXPECT_FALSE(query.matches(u"xa/bz"_s, QString()));
    query.set_text(u""_s);
    EXPECT_TRUE(query.matches(u"xa/bz"_s, QString()));
}

TEST(Filter_query, truncates_long_texts_without_splitting_a_surrogate_pair)
{
    QString const plain(1100, u'x');
    Corvantic_repository_filter_query query;
    query.set_text(plain);
    EXPECT_EQ(query.text(), plain.left(1024));

    // Unit 1024 (from 1) is a high surrogate followed by a low one: both go.
    QString split = QString(1023, u'x') + emoji + QString(75, u'y');
    query.set_text(split);
    // A cut at 1024 would keep the emoji's high half alone, so the text ends one unit earlier.
    EXPECT_EQ(query.text(), QString(1023, u'x'));

    // A pair that ends at unit 1024 is kept whole.
    QString whole = QString(1022, u'x') + emoji + QString(76, u'y');
    query.set_text(whole);
    // Here 1022 + 2 = 1024, so the cut falls just after the low half.
    EXPECT_EQ(query.text(), QString(1022, u'x') + emoji);

    // Texts that differ only past the limit end up equal.
    Corvantic_repository_filter_query other;
    other.set_text(plain.left(1024) + u"different tail"_s);
    query.set_text(plain);
    EXPECT_EQ(other.text(), query.text());
}

// Long patterns carry their states across 64-bit words; each length is tried with the match
// ending right at the accept state and one character short.
TEST(Filter_query, matches_patterns_that_span_several_words)
{
    // The lengths lie just below, on and just above one word, then fill two words, then reach the
    // longest text kept.
    for (int length : { 63, 64, 65, 128, 1024 }) {
        SCOPED_TRACE(length);
        QString pattern;
        QString text;
        for (int i = 0; i < length; ++i) {
            // Indexes 3, 10, 17 and so on get a "?" facing a "#", so a "?" read as a plain
            // character would fail. The other pattern letters are upper case and the text's are
            // lower case, which brings in case folding.
            bool const wildcard = i % 7 == 3;
            QChar const letter(u'a' + (i % 26));
            pattern.append(wildcard ? QChar(u'?') : letter.toUpper());
            text.append(wildcard ? QChar(u'#') : letter);
        }
        Corvantic_repository_filter_query query;
        query.set_text(pattern);
        // If the text were cut, the checks below would run on another length than the traced one.
        ASSERT_EQ(query.text().size(), length);
        EXPECT_TRUE(query.matches(u"--"_s + text + u"--"_s, QString()));
        EXPECT_FALSE(query.matches(text.left(length - 1), QString()));
        QString broken = text;
        // The last index is 62, 63, 64, 127 or 1023, and none of them leaves 3 when divided by 7.
        // The last pattern character is therefore a letter, and the "!" must fail.
        broken[length - 1] = u'!';
        EXPECT_FALSE(query.matches(broken, QString()));

        // A star in the middle carries the match over an arbitrary run.
        QString starred = pattern;
        starred.insert(length / 2, u'*');
        query.set_text(starred.left(1024));
        QString stretched = text;
        stretched.insert(length / 2, u"/any/run/"_s);
        // Only length 1024 goes over, as the star makes it 1025 units and the cut drops the last
        // pattern character.
        if (starred.size() <= 1024) {
            EXPECT_TRUE(query.matches(QString(), stretched));
        }
    }
}

// Joins 0 to max_length pieces, so empty texts come up too. The length counts pieces, not units:
// an emoji adds two units. The alphabet must not be empty, or the distribution gets an upper bound
// of -1.
QString random_text(std::mt19937& random, QStringList const& alphabet, int max_length)
{
    QString text;
    int const length = std::uniform_int_distribution<int>(0, max_length)(random);
    std::uniform_int_distribution<qsizetype> pick(0, alphabet.size() - 1);
    for (int i = 0; i < length; ++i)
        text += alphabet.at(pick(random));
    return text;
}

TEST(Filter_query, agrees_with_a_backtracking_matcher)
{
    QStringList const alphabet = { u"a"_s, u"A"_s, u"b"_s, u"/"_s, u"\\"_s, u"*"_s, u"?"_s,
        u"\u00e9"_s, u"\u00c9"_s, u"\u03a3"_s, u"\u03c3"_s, u"\u03c2"_s, emoji,
        QString(QChar(0xd83d)), u"\u00df"_s };
    QStringList candidates = alphabet;
    // A "?" can still stand in a candidate, where it is an ordinary character.
    candidates.removeAll(u"*"_s);
    std::mt19937 random(36);
    Corvantic_repository_filter_query query;
    for (int round = 0; round < 4000; ++round) {
        QString const pattern = random_text(random, alphabet, 6);
        query.set_text(pattern);
        for (int i = 0; i < 8; ++i) {
            QString const candidate = random_text(random, candidates, 10);
            // reference_match accepts an empty pattern as well, since pi equals end at the first
            // start; the rule is spelled out here on its own.
            bool const expected = pattern.isEmpty() || reference_match(pattern, candidate);
            ASSERT_EQ(query.matches(candidate, QString()), expected)
                << "pattern " << pattern.toStdString() << " candidate " << candidate.toStdString();
        }
    }
}

TEST(Filter_query, agrees_with_wildcard_regular_expressions_on_ascii)
{
    // The ".", "+" and "(" are special in regular expressions but plain in a filter. There is no
    // backslash, because the query takes it as a slash and the expression does not.
    QStringList const alphabet = { u"a"_s, u"B"_s, u"c"_s, u"/"_s, u"."_s, u"-"_s, u"*"_s, u"?"_s,
        u"+"_s, u"("_s };
    QStringList candidates = alphabet;
    candidates.removeAll(u"*"_s);
    candidates.removeAll(u"?"_s);
    std::mt19937 random(3636);
    Corvantic_repository_filter_query query;
    for (int round = 0; round < 2000; ++round) {
        QString const pattern = random_text(random, alphabet, 6);
        query.set_text(pattern);
        // The unanchored flag lets the expression match inside the text, and the non-path flag
        // lets "*" and "?" take a "/". Without the second, "a?B" would fail on "a/B" here but
        // match in the query.
        QRegularExpression const expression(
            QRegularExpression::wildcardToRegularExpression(pattern,
                QRegularExpression::UnanchoredWildcardConversion
                    | QRegularExpression::NonPathWildcardConversion),
            QRegularExpression::CaseInsensitiveOption);
        ASSERT_TRUE(expression.isValid()) << pattern.toStdString();
        for (int i = 0; i < 8; ++i) {
            QString const candidate = random_text(random, candidates, 10);
            ASSERT_EQ(query.matches(candidate, QString()), expression.match(candidate).hasMatch())
                << "pattern " << pattern.toStdString() << " candidate " << candidate.toStdString();
        }
    }
}

} // namespace
