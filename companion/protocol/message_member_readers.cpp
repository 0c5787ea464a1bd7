#include "companion/protocol/message_member_readers.h"

#include "companion/protocol/companion_preflight_observer.h"
#include "companion/protocol/json/canonical_decimal.h"
#include "companion/protocol/json/json_value_bounds.h"
#include "companion/protocol/message_format.h"

#include <QJsonValue>
#include <QVariant>

#include <charconv>
#include <cmath>

namespace corvantic::companion {

namespace {

Protocol_error failure(Protocol_error_code code, QLatin1StringView key, QString message)
{
    return { code, QString(key), std::move(message) };
}

Protocol_error missing(QLatin1StringView key)
{
    return failure(
        Protocol_error_code::missing_field, key, QStringLiteral("required field is missing"));
}

Protocol_error outside_range(QLatin1StringView key, std::int64_t minimum, std::int64_t maximum)
{
    return failure(Protocol_error_code::field_out_of_range, key,
        QStringLiteral("field must be an integer in [%1, %2]").arg(minimum).arg(maximum));
}

Protocol_error not_exact(QLatin1StringView key)
{
    return failure(Protocol_error_code::field_out_of_range, key,
        QStringLiteral("field must use an exact integer JSON lexeme"));
}

bool has_fraction_or_exponent(QByteArrayView lexeme) noexcept
{
    return lexeme.contains('.') || lexeme.contains('e') || lexeme.contains('E');
}

std::optional<std::int64_t> parse_signed_64(QByteArrayView lexeme) noexcept
{
    std::int64_t value = 0;
    char const* const end = lexeme.data() + lexeme.size();
    auto const [stop, error] = std::from_chars(lexeme.data(), end, value, 10);
    if (error != std::errc() || stop != end)
        return std::nullopt;
    return value;
}

Protocol_error read_captured_integer(Companion_preflight_facts const& facts, QLatin1StringView key,
    std::int64_t minimum, std::int64_t maximum, std::int64_t& value)
{
    Preflight_number_capture const* capture = facts.number_capture(key);
    if (!capture || !capture->present || capture->overflow
        || has_fraction_or_exponent(capture->bytes()))
        return not_exact(key);
    std::optional<std::int64_t> const parsed = parse_signed_64(capture->bytes());
    if (!parsed || *parsed < minimum || *parsed > maximum)
        return outside_range(key, minimum, maximum);
    value = *parsed;
    return {};
}

// Qt keeps integer lexemes as 64-bit integers and everything else as doubles; an integer is
// compared as such, so that no rounding to a double can move it into the range.
Protocol_error read_parsed_integer(QJsonValue const& number, QLatin1StringView key,
    std::int64_t minimum, std::int64_t maximum, std::int64_t& value)
{
    if (number.toVariant().typeId() == QMetaType::LongLong) {
        std::int64_t const integer = number.toInteger();
        if (integer < minimum || integer > maximum)
            return outside_range(key, minimum, maximum);
        value = integer;
        return {};
    }
    double const real = number.toDouble();
    // The last two comparisons keep the conversion below defined whatever the bounds.
    if (!std::isfinite(real) || std::trunc(real) != real || real < static_cast<double>(minimum)
        || real > static_cast<double>(maximum) || real < -0x1p63 || real >= 0x1p63)
        return outside_range(key, minimum, maximum);
    value = static_cast<std::int64_t>(real);
    return {};
}

} // namespace

Protocol_error read_required_string(
    QJsonObject const& object, QLatin1StringView key, qsizetype maximum_utf8_bytes, QString& value)
{
    QJsonValue const member = object.value(key);
    if (member.isUndefined())
        return missing(key);
    if (!member.isString())
        return failure(
            Protocol_error_code::invalid_field_type, key, QStringLiteral("field must be a string"));
    QString text = member.toString();
    if (text.isEmpty())
        return failure(Protocol_error_code::field_out_of_range, key,
            QStringLiteral("field must not be empty"));
    if (Protocol_error error = check_string_value(text, maximum_utf8_bytes, QString(key), nullptr);
        !error.ok())
        return error;
    value = std::move(text);
    return {};
}

Protocol_error read_decimal_sequence(
    QJsonObject const& object, QLatin1StringView key, std::uint64_t& value)
{
    QString text;
    if (Protocol_error error =
            read_required_string(object, key, maximum_decimal_sequence_bytes, text);
        !error.ok())
        return error;
    if (text.size() > 1 && text.front() == u'0')
        return failure(Protocol_error_code::invalid_decimal_sequence, key,
            QStringLiteral("decimal sequence must use canonical digits"));
    for (QChar const c : text) {
        if (c < u'0' || c > u'9')
            return failure(Protocol_error_code::invalid_decimal_sequence, key,
                QStringLiteral("decimal sequence must contain ASCII digits only"));
    }
    // Canonical digits by now, so the only way left to fail is the range.
    std::optional<std::uint64_t> const parsed = parse_canonical_decimal(text);
    if (!parsed)
        return failure(Protocol_error_code::invalid_decimal_sequence, key,
            QStringLiteral("decimal sequence exceeds the unsigned 64-bit range"));
    value = *parsed;
    return {};
}

Protocol_error read_required_string(QJsonObject const& root, QLatin1StringView key,
    qsizetype maximum_utf8_bytes, Companion_preflight_facts const* facts, QString& value)
{
    if (Preflight_text_capture<256> const* capture = facts ? facts->text_capture(key) : nullptr;
        capture && capture->holds_text() && capture->length > 0
        && capture->length <= maximum_utf8_bytes) {
        // Well-formed UTF-8 with no surrogate, so nothing is left for check_string_value.
        value = QString::fromUtf8(capture->bytes());
        return {};
    }
    return read_required_string(root, key, maximum_utf8_bytes, value);
}

Protocol_error read_decimal_sequence(QJsonObject const& root, QLatin1StringView key,
    Companion_preflight_facts const* facts, std::uint64_t& value)
{
    if (Preflight_text_capture<256> const* capture = facts ? facts->text_capture(key) : nullptr;
        capture && capture->holds_text() && capture->length > 0
        && capture->length <= maximum_decimal_sequence_bytes) {
        QByteArrayView const digits = capture->bytes();
        std::uint64_t parsed = 0;
        auto const [stop, error] =
            std::from_chars(digits.data(), digits.data() + digits.size(), parsed, 10);
        bool const canonical = digits.size() == 1 || digits.front() != '0';
        if (canonical && error == std::errc() && stop == digits.data() + digits.size()) {
            value = parsed;
            return {};
        }
    }
    return read_decimal_sequence(root, key, value);
}

bool has_root_member(
    QJsonObject const& root, QLatin1StringView key, Companion_preflight_facts const* facts)
{
    if (facts) {
        if (std::optional<bool> const noted = facts->has_root_member(key))
            return *noted;
    }
    return root.contains(key);
}

Protocol_error read_required_object(
    QJsonObject const& object, QLatin1StringView key, QJsonObject& value)
{
    QJsonValue const member = object.value(key);
    if (member.isUndefined())
        return missing(key);
    if (!member.isObject())
        return failure(Protocol_error_code::invalid_field_type, key,
            QStringLiteral("field must be an object"));
    value = member.toObject();
    return {};
}

Protocol_error read_exact_integer(QJsonObject const& object, QLatin1StringView key,
    std::int64_t minimum, std::int64_t maximum, Companion_preflight_facts const* facts,
    std::int64_t& value)
{
    // A captured lexeme means the member is there and is a number.
    if (Preflight_number_capture const* capture = facts ? facts->number_capture(key) : nullptr;
        capture && capture->present)
        return read_captured_integer(*facts, key, minimum, maximum, value);
    QJsonValue const member = object.value(key);
    if (member.isUndefined())
        return missing(key);
    if (!member.isDouble())
        return failure(Protocol_error_code::invalid_field_type, key,
            QStringLiteral("field must be a JSON number"));
    if (facts)
        return read_captured_integer(*facts, key, minimum, maximum, value);
    return read_parsed_integer(member, key, minimum, maximum, value);
}

Protocol_error read_protocol_version(
    QJsonObject const& object, Companion_preflight_facts const* facts, Protocol_version& version)
{
    using namespace Qt::StringLiterals;
    std::int64_t major = 0;
    if (Protocol_error error = read_exact_integer(
            object, "protocol_major"_L1, 0, maximum_protocol_number, facts, major);
        !error.ok())
        return error;
    if (major != companion_protocol_major)
        return { Protocol_error_code::protocol_major_mismatch, QStringLiteral("protocol_major"),
            QStringLiteral("peer major %1 does not match %2")
                .arg(major)
                .arg(companion_protocol_major) };
    std::int64_t minor = 0;
    if (Protocol_error error = read_exact_integer(
            object, "protocol_minor"_L1, 0, maximum_protocol_number, facts, minor);
        !error.ok())
        return error;
    if (minor != companion_protocol_minor)
        return { Protocol_error_code::protocol_minor_mismatch, QStringLiteral("protocol_minor"),
            QStringLiteral("peer minor %1 does not match frozen minor %2")
                .arg(minor)
                .arg(companion_protocol_minor) };
    version = { static_cast<std::int32_t>(major), static_cast<std::int32_t>(minor) };
    return {};
}

} // namespace corvantic::companion
