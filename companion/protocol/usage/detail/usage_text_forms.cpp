/*
 * Tests JSON values against the text and number forms of usage records and, for dates, counters
 * and integers, hands back the parsed value. The identifier checks build on each other: an account
 * identifier must first be a bounded identifier, which in turn must be well-formed text. Failure
 * is a plain false or an empty optional, so the caller chooses the error to report.
 */
#include "companion/protocol/usage/detail/usage_text_forms.h"

#include "companion/protocol/json/canonical_decimal.h"
#include "companion/protocol/json/detail/utf8_length.h"
#include "companion/protocol/protocol_basics.h"

#include <QVariant>

#include <algorithm>
#include <cmath>

namespace corvantic::companion::detail {

namespace {

constexpr qsizetype identifier_utf8_bytes = 256;
constexpr qsizetype account_digest_length = 64;
constexpr qsizetype icon_key_length = 32;

bool is_lowercase_hex_or_digit(QChar c)
{
    return c.isDigit() || (c >= u'a' && c <= u'f');
}

bool is_uppercase_hex_or_digit(QChar c)
{
    return c.isDigit() || (c >= u'A' && c <= u'F');
}

} // namespace

bool is_well_formed_text(QStringView text)
{
    return text.isValidUtf16() && !text.contains(QChar(u'\0'));
}

bool is_bounded_identifier(QJsonValue const& value)
{
    if (!value.isString())
        return false;
    QString const text = value.toString();
    return !text.isEmpty() && is_well_formed_text(text)
        && utf8_length(text) <= identifier_utf8_bytes;
}

bool is_usage_account_identifier(QJsonValue const& value)
{
    if (!is_bounded_identifier(value))
        return false;
    QString const text = value.toString();
    // The last colon starts the digest, so the part before it may contain colons of its own. Below
    // 1 covers both no colon (-1) and nothing in front of it (0).
    qsizetype const colon = text.lastIndexOf(u':');
    if (colon < 1)
        return false;
    QStringView const digest = QStringView(text).sliced(colon + 1);
    return digest.size() == account_digest_length
        && std::all_of(digest.begin(), digest.end(), is_lowercase_hex_or_digit);
}

bool is_accent_colour(QJsonValue const& value)
{
    QString const text = value.toString();
    // toString() gives an empty string for other JSON types, and the size test comes before
    // front(), which needs at least one character.
    if (!value.isString() || text.size() != 7 || text.front() != u'#')
        return false;
    QStringView const digits = QStringView(text).sliced(1);
    return std::all_of(digits.begin(), digits.end(), is_uppercase_hex_or_digit);
}

bool is_icon_key(QJsonValue const& value)
{
    QString const text = value.toString();
    return value.isString() && !text.isEmpty() && text.size() <= icon_key_length
        && is_valid_capability_name(text);
}

std::optional<QDate> calendar_date(QJsonValue const& value)
{
    if (!value.isString())
        return std::nullopt;
    QString const text = value.toString();
    QDate const date = QDate::fromString(text, Qt::ISODate);
    // Printing the date again and comparing leaves one accepted spelling per day, whatever else
    // the parser tolerates; "2023-02-30" already fails as invalid.
    if (!date.isValid() || date.toString(Qt::ISODate) != text)
        return std::nullopt;
    return date;
}

std::optional<std::uint64_t> canonical_decimal_value(QJsonValue const& value)
{
    if (!value.isString())
        return std::nullopt;
    return parse_canonical_decimal(value.toString());
}

std::optional<std::int64_t> exact_json_integer(QJsonValue const& value)
{
    if (!value.isDouble())
        return std::nullopt;
    // Parsed integers keep their 64-bit value; only other numbers are judged as doubles.
    if (value.toVariant().typeId() == QMetaType::LongLong)
        return value.toInteger();
    double const number = value.toDouble();
    // 2^63 is exact as a double; every integral double below it converts without loss.
    constexpr double two_to_63 = 9'223'372'036'854'775'808.0;
    // 3.0 passes and 3.5 fails the truncation test. The range is lopsided because -2^63 fits the
    // result type while 2^63 does not, and casting a value outside the range would be undefined.
    if (!std::isfinite(number) || std::trunc(number) != number || number < -two_to_63
        || number >= two_to_63)
        return std::nullopt;
    return static_cast<std::int64_t>(number);
}

} // namespace corvantic::companion::detail
