/*
 * Turns a partition held as a variant map into its JSON wire form. The whole map is converted
 * first, then "days" and "source_calendars" are replaced by filtered lists whose counts are
 * decimal strings; the other members pass through as Qt converts them. The combined list and each
 * per-source list go through the same day filter, so they cover the same date window.
 */
#include "companion/protocol/usage/usage_activity_projection.h"

#include <QJsonArray>
#include <QVariantList>

#include <cmath>
#include <cstdint>

namespace corvantic::companion {

namespace {

using namespace Qt::StringLiterals;

constexpr qint64 projection_days = 14;

// A count as an unsigned 64-bit number; 0 for what is not one, so a negative number never wraps
// around to a huge count.
std::uint64_t unsigned_count(QVariant const& value)
{
    bool numeric = false;
    switch (value.typeId()) {
    case QMetaType::QString: {
        std::uint64_t const parsed = value.toString().toULongLong(&numeric);
        return numeric ? parsed : 0;
    }
    case QMetaType::ULongLong:
    case QMetaType::ULong:
    case QMetaType::UInt:
    case QMetaType::UShort:
        return value.toULongLong();
    case QMetaType::LongLong:
    case QMetaType::Long:
    case QMetaType::Int:
    case QMetaType::Short: {
        qlonglong const signed_value = value.toLongLong();
        return signed_value < 0 ? 0 : static_cast<std::uint64_t>(signed_value);
    }
    case QMetaType::Double:
    case QMetaType::Float: {
        // The upper bound is exclusive because 2^64 itself does not fit, and converting a double
        // outside the target range is undefined behaviour. Fractions are cut off, so 2.9 counts as
        // 2.
        constexpr double two_to_64 = 18'446'744'073'709'551'616.0;
        double const number = value.toDouble();
        if (!std::isfinite(number) || number < 0 || number >= two_to_64)
            return 0;
        return static_cast<std::uint64_t>(number);
    }
    default:
        return 0;
    }
}

QJsonArray projected_days(QVariantList const& entries, QDate end)
{
    QJsonArray days;
    for (QVariant const& item : entries) {
        QVariantMap const entry = item.toMap();
        QDate const date = QDate::fromString(entry.value(u"date"_s).toString(), Qt::ISODate);
        // Both ends belong to the window, hence 1 - 14 = -13 days: an end of 2024-03-14 admits
        // 2024-03-01 up to 2024-03-14.
        if (!date.isValid() || date < end.addDays(1 - projection_days) || date > end)
            continue;
        days.append(QJsonObject {
            { "date"_L1, date.toString(Qt::ISODate) },
            { "tokens"_L1, QString::number(unsigned_count(entry.value(u"total_tokens"_s))) },
            { "records"_L1, QString::number(unsigned_count(entry.value(u"session_count"_s))) },
        });
    }
    return days;
}

} // namespace

QJsonObject usage_activity_wire_projection(QVariantMap const& partition, QDate projection_end_date)
{
    QJsonObject wire = QJsonObject::fromVariantMap(partition);
    // insert() overwrites the unfiltered list copied above. A partition without "days" still gets
    // an empty array.
    wire.insert(
        "days"_L1, projected_days(partition.value(u"days"_s).toList(), projection_end_date));
    QJsonObject calendars;
    QVariantMap const source_calendars = partition.value(u"source_calendars"_s).toMap();
    // A source whose days all fall outside the window keeps its key with an empty array.
    for (auto it = source_calendars.constBegin(); it != source_calendars.constEnd(); ++it)
        calendars.insert(it.key(), projected_days(it.value().toList(), projection_end_date));
    wire.insert("source_calendars"_L1, calendars);
    return wire;
}

} // namespace corvantic::companion
