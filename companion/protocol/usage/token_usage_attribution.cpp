/*
 * Decodes the flags that say how token usage was assigned to calendar days, and turns them into a
 * paragraph for the reader. Decoding is all or nothing: a value that departs from the expected
 * form loses its other flags and yields just the unavailable one, which the paragraph then
 * reports. The file also defines the table that ties each token category to its key and its two
 * members.
 */
#include "companion/protocol/usage/token_usage_attribution.h"

#include <QStringList>
#include <QVariantMap>

#include <cmath>

namespace corvantic {

namespace {

using namespace Qt::StringLiterals;

constexpr double largest_safe_integer = 9'007'199'254'740'991.0; // 2^53 - 1

bool is_signed_integer_type(int type)
{
    return type == QMetaType::Int || type == QMetaType::LongLong || type == QMetaType::Long
        || type == QMetaType::Short || type == QMetaType::SChar;
}

bool is_unsigned_integer_type(int type)
{
    return type == QMetaType::UInt || type == QMetaType::ULongLong || type == QMetaType::ULong
        || type == QMetaType::UShort || type == QMetaType::UChar;
}

// The number 1 in any numeric form that holds it exactly; a string or a boolean never does.
bool is_version_one(QVariant const& value)
{
    // The type is settled before any conversion, because QVariant would also turn the string "1"
    // or the boolean true into the number 1.
    int const type = value.typeId();
    bool converted = false;
    if (is_signed_integer_type(type)) {
        qlonglong const number = value.toLongLong(&converted);
        return converted && number >= 0 && number == 1;
    }
    if (is_unsigned_integer_type(type)) {
        qulonglong const number = value.toULongLong(&converted);
        return converted && number == 1;
    }
    if (type == QMetaType::Double || type == QMetaType::Float) {
        double const number = value.toDouble();
        return std::isfinite(number) && number >= 0 && number <= largest_safe_integer
            && std::trunc(number) == number && number == 1.0;
    }
    return false;
}

bool is_boolean(QVariant const& value)
{
    return value.typeId() == QMetaType::Bool;
}

// The three date flags keep their default of false, so a refused value makes no claim about any
// date convention.
token_usage_date_attribution_t unavailable_attribution()
{
    token_usage_date_attribution_t attribution;
    attribution.metadata_unavailable = true;
    return attribution;
}

} // namespace

namespace token_usage_breakdown_detail {

// Each row pairs a count with its own known flag through member pointers, so code can loop over
// the categories. A row that mixed two categories would still compile, as the pointer types are
// the same.
std::array<Field, 4> const k_fields { {
    { u"input_tokens"_s, &token_usage_breakdown_t::input_tokens,
        &token_usage_breakdown_t::input_tokens_known },
    { u"output_tokens"_s, &token_usage_breakdown_t::output_tokens,
        &token_usage_breakdown_t::output_tokens_known },
    { u"cache_read_input_tokens"_s, &token_usage_breakdown_t::cache_read_input_tokens,
        &token_usage_breakdown_t::cache_read_input_tokens_known },
    { u"cache_creation_input_tokens"_s, &token_usage_breakdown_t::cache_creation_input_tokens,
        &token_usage_breakdown_t::cache_creation_input_tokens_known },
} };

} // namespace token_usage_breakdown_detail

token_usage_date_attribution_t decode_token_usage_date_attribution(QVariant const& value)
{
    // An invalid QVariant, which stands for an absent member, has another type and leaves here as
    // unavailable.
    if (value.typeId() != QMetaType::QVariantMap)
        return unavailable_attribution();
    QVariantMap const map = value.toMap();
    bool const has_metadata = map.contains(u"metadata_unavailable"_s);
    // Version and three flags make 4 entries, the optional flag makes 5. The exact size also
    // catches foreign keys: a map of 4 with one foreign key lacks a required one, which then reads
    // as an invalid QVariant and fails the version or boolean test.
    if (map.size() != (has_metadata ? 5 : 4) || !is_version_one(map.value(u"version"_s)))
        return unavailable_attribution();
    QVariant const event_date = map.value(u"event_date"_s);
    QVariant const accumulated_date = map.value(u"accumulated_date"_s);
    QVariant const unknown_date = map.value(u"unknown_date"_s);
    QVariant const metadata_unavailable = map.value(u"metadata_unavailable"_s);
    // The optional flag is tested for its type just when present; when absent it counts as false
    // in the result.
    if (!is_boolean(event_date) || !is_boolean(accumulated_date) || !is_boolean(unknown_date)
        || (has_metadata && !is_boolean(metadata_unavailable)))
        return unavailable_attribution();
    return { event_date.toBool(), accumulated_date.toBool(), unknown_date.toBool(),
        has_metadata && metadata_unavailable.toBool() };
}

QString token_usage_date_explanation(token_usage_date_attribution_t const& attribution)
{
    QStringList sentences;
    if (attribution.event_date)
        sentences.append(u"Event/turn usage is assigned to its recorded event date."_s);
    if (attribution.accumulated_date)
        sentences.append(u"Accumulated usage is assigned to its source record's date, which may "
                         u"be the latest conversation activity; earlier event dates are not "
                         u"reconstructed."_s);
    if (attribution.unknown_date)
        sentences.append(u"Some stored records do not establish whether their date is an event "
                         u"date or accumulated conversation attribution."_s);
    if (attribution.metadata_unavailable)
        sentences.append(u"Date attribution is unavailable for some usage."_s);
    // Leaving here keeps the closing sentence on time zones from appearing without anything before
    // it.
    if (sentences.isEmpty())
        return {};
    // One flag gives its sentence alone; two or more put the "Mixed" lead in front of them.
    QString const mixed = sentences.size() >= 2 ? u"Mixed date attribution. "_s : QString();
    return mixed + sentences.join(u' ')
        + u" Source date conventions are retained; days are not normalized to one time zone."_s;
}

} // namespace corvantic
