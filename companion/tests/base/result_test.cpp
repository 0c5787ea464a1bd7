/*
 * Checks that a Result holds either a value or an error, using a small digit parser, equal value
 * and error types, void, and a value moved out.
 */
#include "companion/base/result.h"

#include <QString>

#include <gtest/gtest.h>

namespace corvantic {
namespace {

Result<int, QString> parse_digit(QChar c)
{
    if (!c.isDigit())
        return failure(QStringLiteral("not a digit"));
    // The test above has excluded characters for which digitValue() returns -1.
    return c.digitValue();
}

TEST(Result, carries_a_value_or_the_error_that_stopped_it)
{
    Result<int, QString> const digit = parse_digit(u'7');
    ASSERT_TRUE(digit.ok());
    EXPECT_EQ(*digit, 7);

    Result<int, QString> const letter = parse_digit(u'x');
    // Uses the conversion to bool, where the digit case used ok(); a failed assertion ends the
    // test before error() is read.
    ASSERT_FALSE(letter);
    EXPECT_EQ(letter.error(), QStringLiteral("not a digit"));
}

TEST(Result, tells_value_from_error_when_both_have_one_type)
{
    Result<QString, QString> const value = QStringLiteral("kept");
    // Both types are QString, so only the failure() wrapper marks this one as an error.
    Result<QString, QString> const error = failure(QStringLiteral("refused"));
    EXPECT_TRUE(value.ok());
    EXPECT_EQ(value.value(), QStringLiteral("kept"));
    EXPECT_FALSE(error.ok());
    EXPECT_EQ(error.error(), QStringLiteral("refused"));
}

TEST(Result, of_void_reports_only_success_or_failure)
{
    // A default-constructed void Result counts as success.
    Result<void, QString> const done;
    Result<void, QString> const failed = failure(QStringLiteral("no room"));
    EXPECT_TRUE(done.ok());
    EXPECT_FALSE(failed.ok());
    EXPECT_EQ(failed.error(), QStringLiteral("no room"));
}

TEST(Result, moves_its_value_out)
{
    Result<QByteArray, QString> bytes = QByteArray(1'000, 'b');
    QByteArray const taken = std::move(bytes).value();
    EXPECT_EQ(taken.size(), 1'000);
}

} // namespace
} // namespace corvantic
