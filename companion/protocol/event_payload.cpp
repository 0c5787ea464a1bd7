/*
 * Checks an event's payload before its content is decoded. The name selects a descriptor, and
 * where that names a collection member, the member must be present and a bounded array. Only
 * descriptors that ask for complete session records lead on to the pass over each record, and a
 * caller that already holds a proof can skip it. The first failure ends the checks and is returned
 * with the path of its field; an empty error means success.
 */
#include "companion/protocol/event_payload.h"

#include "companion/protocol/json/field_path.h"
#include "companion/protocol/session_record.h"
#include "companion/protocol/vocabularies.h"

#include <QJsonArray>
#include <QLatin1StringView>
#include <QSet>

namespace corvantic::companion {

namespace {

using namespace Qt::StringLiterals;

constexpr qsizetype maximum_collection_records = 32'768;

Protocol_error failure(Protocol_error_code code, QString field, QString message)
{
    return { code, std::move(field), std::move(message) };
}

// Reports a repeated id at its later occurrence: with equal ids at indexes 0 and 2, the error
// points into element 2.
Protocol_error check_session_records(QJsonArray const& records, QString const& path)
{
    QSet<QString> session_ids;
    for (qsizetype i = 0; i < records.size(); ++i) {
        QString const element_path = index_field_path(path, i);
        QJsonValue const element = records.at(i);
        if (!element.isObject())
            return failure(Protocol_error_code::invalid_field_type, element_path,
                QStringLiteral("collection record must be an object"));
        QJsonObject const record = element.toObject();
        if (Protocol_error error = validate_complete_session_record(record, element_path);
            !error.ok())
            return error;
        // Read only after the record has passed: toString() turns a missing or non-string value
        // into an empty string, so two such records would look like a repeat.
        QString const session_id = record.value("session_id"_L1).toString();
        if (session_ids.contains(session_id))
            return failure(Protocol_error_code::invalid_message,
                join_field_path(element_path, QStringLiteral("session_id")),
                QStringLiteral("session_id must not be repeated"));
        session_ids.insert(session_id);
    }
    return {};
}

} // namespace

Protocol_error validate_event_payload(QStringView name, QJsonObject const& payload)
{
    return detail::validate_event_payload(name, payload, false);
}

namespace detail {

Protocol_error validate_event_payload(
    QStringView name, QJsonObject const& payload, bool session_records_proven)
{
    Event_descriptor const* event = find_event_descriptor(name);
    if (!event)
        return failure(Protocol_error_code::unknown_event, QStringLiteral("name"),
            QStringLiteral("event name is not supported"));
    if (event->collection_member.isEmpty())
        return {};
    QString const path = join_field_path(QStringLiteral("payload"), event->collection_member);
    QJsonValue const collection = payload.value(event->collection_member);
    // An absent member reads as undefined; an explicit null does not, and falls to the array check
    // below as a wrong type.
    if (collection.isUndefined())
        return failure(
            Protocol_error_code::missing_field, path, QStringLiteral("required field is missing"));
    if (!collection.isArray())
        return failure(Protocol_error_code::invalid_field_type, path,
            QStringLiteral("field must be an array"));
    QJsonArray const records = collection.toArray();
    // Exactly 32768 records still pass. The limit stands before the shortcut for proven records,
    // so it binds those too.
    if (records.size() > maximum_collection_records)
        return failure(Protocol_error_code::collection_limit_exceeded, path,
            QStringLiteral("collection exceeds %1 records").arg(maximum_collection_records));
    if (!event->complete_session_records || session_records_proven)
        return {};
    return check_session_records(records, path);
}

} // namespace detail

} // namespace corvantic::companion
