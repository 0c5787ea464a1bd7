#include "mobile/src/transport_answer_checks.h"

#include "companion/protocol/protocol_basics.h"

#include <QSet>

namespace corvantic_mobile {

namespace {

using namespace Qt::StringLiterals;

constexpr qsizetype k_presentation_records = 32'768;
constexpr qsizetype k_repository_name_bytes = 256;

qsizetype settled_index(QJsonArray const& settled, QString const& key)
{
    for (qsizetype i = 0; i < settled.size(); ++i) {
        if (settled.at(i).toObject().value("target_key"_L1).toString() == key)
            return i;
    }
    return -1;
}

bool lower_hex_color(QString const& text)
{
    if (text.size() != 7 || text.front() != u'#')
        return false;
    for (qsizetype i = 1; i < text.size(); ++i) {
        char16_t const c = text.at(i).unicode();
        if (!((c >= u'0' && c <= u'9') || (c >= u'a' && c <= u'f')))
            return false;
    }
    return true;
}

// The envelope {"<member>": [...]} and each record through `valid`.
template <typename Valid>
Presentation_read_check check_presentations(QJsonObject const& result, QLatin1StringView member,
    QString const& limit_text, QString const& record_text, Valid const& valid)
{
    Presentation_read_check check;
    QJsonValue const records = result.value(member);
    if (result.size() != 1 || !records.isArray()
        || records.toArray().size() > k_presentation_records) {
        check.error = limit_text;
        return check;
    }
    QSet<QString> seen;
    QJsonArray const array = records.toArray();
    check.records.reserve(array.size());
    for (QJsonValue const& value : array) {
        QJsonObject const record = value.toObject();
        if (!value.isObject() || record.size() != 3 || !valid(record, seen)) {
            check.records.clear();
            check.error = record_text;
            return check;
        }
        check.records.append(record.toVariantMap());
    }
    return check;
}

// A canonical identity in `key` that the answer did not name before.
bool fresh_identity(QJsonObject const& record, QLatin1StringView key, QSet<QString>& seen)
{
    QJsonValue const value = record.value(key);
    if (!value.isString() || !corvantic::companion::is_canonical_identity(value.toString()))
        return false;
    qsizetype const before = seen.size();
    seen.insert(value.toString());
    return seen.size() != before;
}

} // namespace

bool session_action_outcome_uncertain(QJsonObject const& outcome)
{
    if (outcome.value("phase"_L1).toString() == "indeterminate"_L1)
        return true;
    QJsonArray const outcomes = outcome.value("outcomes"_L1).toArray();
    for (QJsonValue const& element : outcomes) {
        if (element.toObject().value("status"_L1).toString() == "indeterminate"_L1)
            return true;
    }
    return false;
}

QJsonArray fill_session_action_outcomes(QStringList const& target_keys, QJsonArray const& settled,
    QString const& phase, QString const& message)
{
    QJsonArray outcomes;
    for (QString const& key : target_keys) {
        qsizetype const index = settled_index(settled, key);
        if (index >= 0)
            outcomes.append(settled.at(index));
        else
            outcomes.append(QJsonObject {
                { "target_key"_L1, key }, { "status"_L1, phase }, { "message"_L1, message } });
    }
    return outcomes;
}

Session_action_outcome_merge merge_session_action_outcomes(QString const& action,
    QString const& phase, QStringList const& target_keys, QJsonArray const& settled,
    QJsonValue const& outcomes)
{
    Session_action_outcome_merge merge;
    bool const completed = phase == "completed"_L1;
    QJsonArray reported;
    if (!(outcomes.isUndefined() && phase == "accepted"_L1)) {
        if (!outcomes.isArray() || outcomes.toArray().size() > target_keys.size()
            || (completed && outcomes.toArray().size() != target_keys.size())) {
            merge.error = u"The desktop session action outcome was incomplete."_s;
            return merge;
        }
        reported = outcomes.toArray();
    }
    QSet<QString> seen;
    for (QJsonValue const& value : std::as_const(reported)) {
        QJsonObject const element = value.toObject();
        QJsonValue const key = element.value("target_key"_L1);
        QString const status = element.value("status"_L1).toString();
        bool const repeated = seen.contains(key.toString());
        seen.insert(key.toString());
        if (!value.isObject() || !key.isString() || !target_keys.contains(key.toString())
            || repeated || !element.value("message"_L1).isString()
            || !element.value("status"_L1).isString()
            || (status != "indeterminate"_L1 && status != "completed"_L1
                && status != "rejected"_L1)) {
            merge.error =
                u"The desktop session action outcome did not match the selected targets."_s;
            return merge;
        }
        QJsonValue const resumed = element.value("resumed_session_id"_L1);
        bool const resumes = action == "resume"_L1 && status == "completed"_L1;
        if (resumes ? !(resumed.isString()
                          && corvantic::companion::is_canonical_identity(resumed.toString()))
                    : !resumed.isUndefined()) {
            merge.error = u"The desktop returned an invalid resumed session identity."_s;
            return merge;
        }
    }
    merge.outcomes = settled;
    for (QJsonValue const& value : std::as_const(reported)) {
        QJsonObject const element = value.toObject();
        qsizetype const index =
            settled_index(merge.outcomes, element.value("target_key"_L1).toString());
        if (index < 0) {
            merge.outcomes.append(element);
        } else if (merge.outcomes.at(index).toObject() != element) {
            merge.outcomes = {};
            merge.error = u"The desktop changed an already settled session action outcome."_s;
            return merge;
        }
    }
    return merge;
}

Presentation_read_check check_session_presentations(QJsonObject const& result)
{
    return check_presentations(result, "sessions"_L1,
        u"Session presentation exceeded its schema or resource limit."_s,
        u"Session presentation contained an invalid record."_s,
        [](QJsonObject const& record, QSet<QString>& seen) {
            QString const liveness = record.value("output_liveness"_L1).toString();
            return fresh_identity(record, "session_id"_L1, seen)
                && (liveness == "active"_L1 || liveness == "starting"_L1 || liveness == "quiet"_L1
                    || liveness == "unknown"_L1)
                && record.value("output_liveness"_L1).isString()
                && record.value("observation_degraded"_L1).isBool();
        });
}

Presentation_read_check check_repository_presentations(QJsonObject const& result)
{
    return check_presentations(result, "repositories"_L1,
        u"Repository presentation exceeded its schema or resource limit."_s,
        u"Repository presentation contained an invalid record."_s,
        [](QJsonObject const& record, QSet<QString>& seen) {
            QJsonValue const name = record.value("name"_L1);
            QJsonValue const color = record.value("badge_color"_L1);
            return fresh_identity(record, "repository_id"_L1, seen) && name.isString()
                && !name.toString().isEmpty()
                && name.toString().toUtf8().size() <= k_repository_name_bytes && color.isString()
                && lower_hex_color(color.toString());
        });
}

} // namespace corvantic_mobile
