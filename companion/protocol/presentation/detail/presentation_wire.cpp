/*
 * Turns JSON members into typed values and back for the fetch and index payloads, which share the
 * projection revision and the resource descriptor. The readers check JSON shape and number ranges
 * and report the first failure as a Protocol_error carrying the caller's field path. Each out
 * parameter is assigned just before the successful return, so a failed read leaves it as it was.
 * What the descriptor's values mean is checked afterwards by the callers.
 */
#include "companion/protocol/presentation/detail/presentation_wire.h"

#include "companion/protocol/json/canonical_decimal.h"
#include "companion/protocol/json/detail/json_members.h"

#include <algorithm>
#include <cmath>

namespace corvantic::companion::detail {

namespace {

using namespace Qt::StringLiterals;

// The largest signed 32-bit value, so a width or height that passes whole_number fits the int32
// casts below.
constexpr std::int64_t largest_wire_dimension = 2'147'483'647;
constexpr std::int64_t largest_safe_integer = 9'007'199'254'740'991; // 2^53 - 1

bool has_only_ascii_digits(QStringView text)
{
    return std::all_of(text.begin(), text.end(), [](QChar c) { return c >= u'0' && c <= u'9'; });
}

} // namespace

std::optional<std::int64_t> whole_number(QJsonValue const& value, std::int64_t maximum)
{
    if (!value.isDouble())
        return std::nullopt;
    // Every bound here is below 2^53, where doubles hold integers exactly.
    double const number = value.toDouble();
    // The finite test comes first because infinity equals its own truncation. 64.0 passes, 64.5
    // fails the truncation test and -1 the sign test. The range test must precede the cast, since
    // converting an out-of-range double to an integer is undefined.
    if (!std::isfinite(number) || std::trunc(number) != number || number < 0
        || number > static_cast<double>(maximum))
        return std::nullopt;
    return static_cast<std::int64_t>(number);
}

Protocol_error read_projection_revision(
    QJsonObject const& object, QString const& field_path, std::uint64_t& revision)
{
    QJsonValue const value = object.value("projection_revision"_L1);
    // An absent member reads as undefined and is reported as missing; a JSON number or any other
    // type is reported as a wrong type.
    if (!value.isString())
        return { value.isUndefined() ? Protocol_error_code::missing_field
                                     : Protocol_error_code::invalid_field_type,
            field_path, QStringLiteral("projection revision must be a canonical decimal string") };
    QString const text = value.toString();
    // "007" is refused here for its leading zeros, while a lone "0" is well formed and falls to
    // the range check below.
    if (text.isEmpty() || (text.size() > 1 && text.front() == u'0') || !has_only_ascii_digits(text))
        return { Protocol_error_code::invalid_decimal_sequence, field_path,
            QStringLiteral("projection revision must use canonical decimal digits") };
    // The text is known to be plain digits by now, so a parse that still yields nothing is
    // reported as out of range, the same as zero.
    std::optional<std::uint64_t> const parsed = parse_canonical_decimal(text);
    if (!parsed || *parsed == 0)
        return { Protocol_error_code::field_out_of_range, field_path,
            QStringLiteral("projection revision must be positive") };
    revision = *parsed;
    return {};
}

Protocol_error read_resource_descriptor(QJsonValue const& value, QString const& field_path,
    Presentation_resource_descriptor& descriptor)
{
    if (!value.isObject())
        return { Protocol_error_code::invalid_field_type, field_path,
            QStringLiteral("resource descriptor must be an object") };
    QJsonObject const object = value.toObject();
    if (!has_exactly_members(object,
            { "resource_id"_L1, "media_type"_L1, "width"_L1, "height"_L1, "byte_count"_L1,
                "sha256"_L1 }))
        return { Protocol_error_code::invalid_message, field_path,
            QStringLiteral("resource descriptor members are not exact") };
    std::optional<std::int64_t> const width =
        whole_number(object.value("width"_L1), largest_wire_dimension);
    std::optional<std::int64_t> const height =
        whole_number(object.value("height"_L1), largest_wire_dimension);
    std::optional<std::int64_t> const byte_count =
        whole_number(object.value("byte_count"_L1), largest_safe_integer);
    bool const strings_ok = object.value("resource_id"_L1).isString()
        && object.value("media_type"_L1).isString() && object.value("sha256"_L1).isString();
    // An empty optional covers a fractional, negative or oversized number as well as a non-number,
    // so a width of 64.5 is also reported as an invalid field type.
    if (!strings_ok || !width || !height || !byte_count)
        return { Protocol_error_code::invalid_field_type, field_path,
            QStringLiteral("resource descriptor member types are invalid") };
    descriptor = { object.value("resource_id"_L1).toString(),
        object.value("media_type"_L1).toString(), static_cast<std::int32_t>(*width),
        static_cast<std::int32_t>(*height), *byte_count, object.value("sha256"_L1).toString() };
    return {};
}

QJsonObject write_resource_descriptor(Presentation_resource_descriptor const& descriptor)
{
    return {
        { "resource_id"_L1, descriptor.resource_id },
        { "media_type"_L1, descriptor.media_type },
        { "width"_L1, descriptor.width },
        { "height"_L1, descriptor.height },
        { "byte_count"_L1, static_cast<qint64>(descriptor.byte_count) },
        { "sha256"_L1, descriptor.sha256 },
    };
}

} // namespace corvantic::companion::detail
