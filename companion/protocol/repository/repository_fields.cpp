/*
 * Turns one member of a JSON object into a checked value, or into a failure that carries a code
 * and the member's path. Each reader method looks the member up, tests its JSON type, then any
 * limits on its value, and writes the output only after the tests have passed. A wrong type goes
 * through one shared helper, which tells absence apart and words the message by the reader's
 * style. The path and schema helpers serve validators that walk whole objects and arrays.
 */
#include "companion/protocol/repository/repository_fields.h"

#include "companion/protocol/json/detail/utf8_length.h"
#include "companion/protocol/json/field_path.h"

#include <QJsonValue>
#include <QLatin1StringView>

#include <algorithm>
#include <cmath>

namespace corvantic::companion {

namespace {

using Style = Repository_field_message_style;

enum class Member_type : std::int32_t {
    boolean = 0,
    string = 1,
    integer = 2,
};

QString expected_type_message(Member_type type, Style style)
{
    switch (type) {
    case Member_type::boolean:
        return QStringLiteral("field must be a boolean");
    case Member_type::string:
        return QStringLiteral("field must be a string");
    case Member_type::integer:
        return style == Style::name_expected_type ? QStringLiteral("field must be a JSON integer")
                                                  : QStringLiteral("field must be a JSON number");
    }
    return {};
}

// The failure for a member that is absent or holds another JSON type than the one asked for.
Protocol_error type_failure(QJsonValue const& member, Member_type type, Style style, QString field)
{
    // value() yields Undefined for an absent key, so a member that is present as null is reported
    // as invalid_field_type, not as missing_field.
    if (member.isUndefined()) {
        QString message = style == Style::distinguish_missing
            ? QStringLiteral("required field is missing")
            : expected_type_message(type, style);
        return { Protocol_error_code::missing_field, std::move(field), std::move(message) };
    }
    return { Protocol_error_code::invalid_field_type, std::move(field),
        expected_type_message(type, style) };
}

} // namespace

QString member_path(QString const& path, char const* key)
{
    return join_field_path(path, QLatin1StringView(key));
}

QString item_path(QString const& path, std::int64_t index)
{
    return index_field_path(path, static_cast<qsizetype>(index));
}

bool is_lowercase_hex(QStringView text) noexcept
{
    // Empty text passes, since no character fails; a caller that needs digits has to test the
    // length itself.
    return std::ranges::all_of(
        text, [](QChar c) { return (c >= u'0' && c <= u'9') || (c >= u'a' && c <= u'f'); });
}

bool has_exactly_members(QJsonObject const& object, std::span<char const* const> keys)
{
    // Equal size plus the presence of each key leaves no room for an extra member, provided that
    // the keys are distinct. With the keys a and a, an object holding a and b would pass.
    if (object.size() != static_cast<qsizetype>(keys.size()))
        return false;
    return std::ranges::all_of(
        keys, [&object](char const* key) { return object.contains(QLatin1StringView(key)); });
}

namespace repository_fields {

Protocol_error Reader::boolean(
    QJsonObject const& object, char const* key, QString const& path, bool* out) const
{
    QJsonValue const member = object.value(QLatin1StringView(key));
    if (!member.isBool())
        return type_failure(member, Member_type::boolean, message_style, member_path(path, key));
    if (out)
        *out = member.toBool();
    return {};
}

Protocol_error Reader::string(QJsonObject const& object, char const* key, QString const& path,
    bool allow_empty, std::int64_t max_units, std::int64_t max_bytes, QString* out) const
{
    QJsonValue const member = object.value(QLatin1StringView(key));
    if (!member.isString())
        return type_failure(member, Member_type::string, message_style, member_path(path, key));
    QString text = member.toString();
    // Validity is tested before the byte length because a lone surrogate has no UTF-8 form. Empty
    // and malformed text give field_out_of_range; string_limit_exceeded is kept for length.
    if ((text.isEmpty() && !allow_empty) || !QStringView(text).isValidUtf16())
        return { Protocol_error_code::field_out_of_range, member_path(path, key),
            QStringLiteral("field is not a permitted scalar string") };
    if (text.size() > max_units || detail::utf8_length(text) > max_bytes)
        return { Protocol_error_code::string_limit_exceeded, member_path(path, key),
            QStringLiteral("field exceeds its string bound") };
    if (out)
        *out = std::move(text);
    return {};
}

Protocol_error Reader::integer(QJsonObject const& object, char const* key, QString const& path,
    std::int64_t min, std::int64_t max, std::int64_t* out) const
{
    QJsonValue const member = object.value(QLatin1StringView(key));
    if (!member.isDouble())
        return type_failure(member, Member_type::integer, message_style, member_path(path, key));
    // With bounds 0 and 10, the number 3.0 passes as 3, while 3.5 fails the trunc test and 11
    // fails the upper bound.
    double const number = member.toDouble();
    // The bounds compare as doubles; the last test keeps the conversion below defined when max
    // rounds up to 2^63.
    bool const in_bound = std::isfinite(number) && std::trunc(number) == number
        && number >= static_cast<double>(min) && number <= static_cast<double>(max)
        && number < 0x1p63;
    if (!in_bound)
        return { Protocol_error_code::field_out_of_range, member_path(path, key),
            QStringLiteral("field is outside its integer bound") };
    if (out)
        *out = static_cast<std::int64_t>(number);
    return {};
}

} // namespace repository_fields

} // namespace corvantic::companion
