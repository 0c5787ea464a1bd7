/*
 * Measures a parsed JSON value and holds it to the limits for received companion messages.
 * walk_json_value_bounds counts a value, then hands containers to check_array and check_object,
 * which call it again one level deeper. The value count and the optional byte total are shared
 * through the whole recursion, so the value limit spans all nesting. Container depth and size are
 * tested before any child is visited. The first failure ends the walk and leaves the counters
 * partly advanced.
 */
#include "companion/protocol/json/json_value_bounds.h"

#include "companion/protocol/message_format.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QVariant>

#include <algorithm>
#include <cmath>

namespace corvantic::companion {

namespace {

// A value held here must meet what a received message must meet.
constexpr std::int64_t maximum_values = companion_message_json_limits.maximum_values;
constexpr int maximum_depth = companion_message_json_limits.maximum_depth;
constexpr std::int64_t maximum_array_items = companion_message_json_limits.maximum_array_items;
constexpr std::int64_t maximum_object_members =
    companion_message_json_limits.maximum_object_members;
constexpr std::int64_t maximum_string_bytes = companion_message_json_limits.maximum_string_bytes;

void add_saturating(std::int64_t& total, std::int64_t bytes)
{
    // Once the total reaches the cap it stays there: 2'097'150 plus 10 gives 2'097'153, and so
    // does any later addition.
    total = std::min(total + bytes, json_encoded_bytes_saturation);
}

// A null total means the caller wants only the checks, not the measure.
void add_bytes(std::int64_t* encoded_bytes, std::int64_t bytes)
{
    if (encoded_bytes)
        add_saturating(*encoded_bytes, bytes);
}

Protocol_error failure(Protocol_error_code code, QString const& field, QString message)
{
    return { code, field, std::move(message) };
}

// The escaped size of one code unit below 0x80 inside a JSON string.
int escaped_ascii_size(char16_t unit)
{
    switch (unit) {
    case u'\b':
    case u'\t':
    case u'\n':
    case u'\f':
    case u'\r':
    case u'"':
    case u'\\':
        return 2;
    default:
        return unit < 0x20 ? 6 : 1;
    }
}

// toInteger answers its fallback exactly when the number has no signed 64-bit value; asking with
// two fallbacks tells that apart from a value equal to one of them.
bool fits_signed_64_bits(QJsonValue const& number)
{
    // For 2^63 the two answers are 0 and 1, so it does not fit; a stored 0 answers 0 both times.
    return number.toInteger(0) == number.toInteger(1);
}

// Length of the number as the JSON writer prints it. Integers are printed as plain decimals;
// for a double only the writer itself knows its form, so one number is printed to measure it.
std::int64_t printed_number_length(QJsonValue const& number)
{
    if (number.toVariant().typeId() == QMetaType::LongLong)
        return QByteArray::number(number.toInteger()).size();
    QByteArray const printed = QJsonDocument(QJsonArray { number }).toJson(QJsonDocument::Compact);
    // For 1.5 the writer prints [1.5], five bytes, which leaves three.
    return printed.size() - 2; // the brackets
}

Protocol_error check_number(
    QJsonValue const& number, QString const& field, std::int64_t* encoded_bytes)
{
    double const value = number.toDouble();
    // This must come first: NaN is unequal to itself and would pass the whole-number test below,
    // while infinity would be reported as an integer out of range.
    if (!std::isfinite(value))
        return failure(Protocol_error_code::field_out_of_range, field,
            QStringLiteral("JSON number must be finite"));
    // Only whole numbers are range-checked, because toInteger also falls back for fractions. So
    // 1.5 passes, while 1e300 is whole and is refused.
    if (std::trunc(value) == value && !fits_signed_64_bits(number))
        return failure(Protocol_error_code::field_out_of_range, field,
            QStringLiteral("JSON integer is outside the signed 64-bit range"));
    if (encoded_bytes)
        add_saturating(*encoded_bytes, printed_number_length(number));
    return {};
}

Protocol_error container_depth_exceeded(QString const& field)
{
    return failure(Protocol_error_code::json_depth_exceeded, field,
        QStringLiteral("JSON depth exceeds %1").arg(maximum_depth));
}

Protocol_error check_array(QJsonArray const& array, int depth, QString const& field,
    std::int64_t& json_values, std::int64_t* encoded_bytes)
{
    // Depth is tested for containers only. A container at maximum_depth may still hold scalars,
    // though they are walked with a depth one higher. An empty container past the limit fails too.
    if (depth > maximum_depth)
        return container_depth_exceeded(field);
    if (array.size() > maximum_array_items)
        return failure(Protocol_error_code::collection_limit_exceeded, field,
            QStringLiteral("array exceeds %1 items").arg(maximum_array_items));
    // Two brackets here and a comma before each item but the first: [1,22] adds 2 + 1 + 1 + 2 = 6
    // bytes.
    add_bytes(encoded_bytes, 2);
    for (qsizetype i = 0; i < array.size(); ++i) {
        if (i > 0)
            add_bytes(encoded_bytes, 1);
        Protocol_error error =
            walk_json_value_bounds(array.at(i), depth + 1, field, json_values, encoded_bytes);
        if (!error.ok())
            return error;
    }
    return {};
}

Protocol_error check_object(QJsonObject const& object, int depth, QString const& field,
    std::int64_t& json_values, std::int64_t* encoded_bytes)
{
    if (depth > maximum_depth)
        return container_depth_exceeded(field);
    if (object.size() > maximum_object_members)
        return failure(Protocol_error_code::object_member_limit_exceeded, field,
            QStringLiteral("object exceeds %1 members").arg(maximum_object_members));
    add_bytes(encoded_bytes, 2);
    bool first = true;
    for (auto it = object.constBegin(); it != object.constEnd(); ++it) {
        if (!first)
            add_bytes(encoded_bytes, 1);
        first = false;
        // A member name obeys the same string rules as a value but does not count toward
        // json_values. With the colon added below, {"a":1} measures 2 + 3 + 1 + 1 = 7 bytes.
        Protocol_error error =
            check_string_value(it.key(), maximum_string_bytes, field, encoded_bytes);
        if (!error.ok())
            return error;
        add_bytes(encoded_bytes, 1);
        error = walk_json_value_bounds(it.value(), depth + 1, field, json_values, encoded_bytes);
        if (!error.ok())
            return error;
    }
    return {};
}

} // namespace

// One pass keeps two sizes: the plain UTF-8 size, which the limit applies to, and the escaped
// size, which goes into the total. For a"b they are 3 and 6, quotes included. The caller's total
// is touched only after both checks pass.
Protocol_error check_string_value(QString const& text, std::int64_t maximum_utf8_bytes,
    QString const& field, std::int64_t* encoded_bytes)
{
    std::int64_t utf8_bytes = 0;
    std::int64_t escaped_bytes = 2;
    for (qsizetype i = 0; i < text.size(); ++i) {
        char16_t const unit = text[i].unicode();
        int utf8 = 0;
        int escaped = 0;
        if (QChar::isSurrogate(unit)) {
            bool const paired = QChar::isHighSurrogate(unit) && i + 1 < text.size()
                && QChar::isLowSurrogate(text[i + 1].unicode());
            if (!paired)
                return failure(Protocol_error_code::invalid_message, field,
                    QStringLiteral("string contains an invalid Unicode scalar"));
            // Steps over the low half, which would otherwise be taken for an unpaired surrogate on
            // the next turn.
            ++i;
            utf8 = escaped = 4;
        } else if (unit < 0x80) {
            utf8 = 1;
            escaped = escaped_ascii_size(unit);
        } else {
            // Text outside ASCII is written as plain UTF-8, not escaped, so both sizes agree.
            utf8 = escaped = unit < 0x800 ? 2 : 3;
        }
        utf8_bytes += utf8;
        add_saturating(escaped_bytes, escaped);
    }
    if (utf8_bytes > maximum_utf8_bytes)
        return failure(Protocol_error_code::string_limit_exceeded, field,
            QStringLiteral("UTF-8 value exceeds %1 bytes").arg(maximum_utf8_bytes));
    add_bytes(encoded_bytes, escaped_bytes);
    return {};
}

Protocol_error walk_json_value_bounds(QJsonValue const& value, int depth, QString const& field,
    std::int64_t& json_values, std::int64_t* encoded_bytes)
{
    // Tested before counting, so exactly maximum_values values pass and the next one is refused.
    // Callers that keep one counter across several values share this limit among them.
    if (json_values >= maximum_values)
        return failure(Protocol_error_code::json_value_limit_exceeded, field,
            QStringLiteral("JSON exceeds %1 values").arg(maximum_values));
    ++json_values;
    switch (value.type()) {
    case QJsonValue::Null:
        add_bytes(encoded_bytes, 4);
        return {};
    case QJsonValue::Bool:
        add_bytes(encoded_bytes, value.toBool() ? 4 : 5);
        return {};
    case QJsonValue::Double:
        return check_number(value, field, encoded_bytes);
    case QJsonValue::String:
        return check_string_value(value.toString(), maximum_string_bytes, field, encoded_bytes);
    case QJsonValue::Array:
        return check_array(value.toArray(), depth, field, json_values, encoded_bytes);
    case QJsonValue::Object:
        return check_object(value.toObject(), depth, field, json_values, encoded_bytes);
    case QJsonValue::Undefined:
        // Leaves the switch for the failure below; an undefined value has no JSON text to measure.
        break;
    }
    return failure(Protocol_error_code::invalid_field_type, field,
        QStringLiteral("undefined JSON value is not allowed"));
}

Json_value_validation_result validate_json_value_bounds(
    QJsonValue const& value, int depth, QString const& field)
{
    Json_value_validation_result result;
    result.error =
        walk_json_value_bounds(value, depth, field, result.json_values, &result.encoded_bytes);
    if (!result.error.ok()) {
        // The walk may have counted several values before it failed, so the partial figures are
        // cleared.
        result.json_values = 0;
        result.encoded_bytes = 0;
    }
    return result;
}

} // namespace corvantic::companion
