/*
 * Validates desktop answers given as JSON and turns them into the values the app keeps, returning
 * a faulty answer as an error text or a failing field. A session action read passes its header
 * check first, then target_fault examines each target and fills the session that is published with
 * it. Outcome lists are checked in full before they are merged with what was settled earlier. Both
 * presentation reads share one template and differ in the record check they hand in. Failure is
 * all or nothing: the lists built so far are emptied, so no partial answer gets out.
 */
#include "mobile/src/transport_answer_checks.h"

#include "companion/protocol/protocol_basics.h"
#include "companion/protocol/session_record.h"
#include "mobile/src/corvantic_mobile_transport_source.h"

#include <QSet>

namespace corvantic_mobile {

namespace {

using namespace Qt::StringLiterals;

// The first two limits count array elements and are tested before any element is read. The third
// counts UTF-8 bytes, not characters: 128 letters of two bytes each just fit into 256.
constexpr qsizetype k_presentation_records = 32'768;
constexpr qsizetype k_published_targets = 1'024;
constexpr qsizetype k_repository_name_bytes = 256;

// A JSON number holding an integer from 1 to 3.
bool attention_priority(QJsonValue const& value)
{
    if (!value.isDouble())
        return false;
    // The comparison is exact, so 2.0 passes and 2.5 does not.
    double const number = value.toDouble();
    return number == 1 || number == 2 || number == 3;
}

// The member that makes `target` invalid, or nothing; `keys` collects the target keys seen.
QString target_fault(QJsonObject const& target, QSet<QString>& keys, Mirrored_session& session)
{
    QJsonObject const record = target.value("session"_L1).toObject();
    QString const key = target.value("target_key"_L1).toString();
    QString const group = target.value("session_group"_L1).toString();
    QString const repository = target.value("repository_id"_L1).toString();
    auto const is_identity = [&target](QLatin1StringView name) {
        QJsonValue const value = target.value(name);
        return value.isString() && corvantic::companion::is_canonical_identity(value.toString());
    };
    // Has to be asked before the insertion, or each key would look like a repetition of itself.
    bool const repeated = keys.contains(key);
    keys.insert(key);
    if (!is_identity("target_key"_L1) || repeated)
        return u"target_key"_s;
    if (!is_identity("session_id"_L1))
        return u"session_id"_s;
    if (!attention_priority(target.value("attention_priority"_L1)))
        return u"attention_priority"_s;
    // An empty string is allowed and means no repository, but the member must be there as a
    // string.
    if (!target.value("repository_id"_L1).isString()
        || (!repository.isEmpty() && !corvantic::companion::is_canonical_identity(repository)))
        return u"repository_id"_s;
    if (!target.value("title"_L1).isString())
        return u"title"_s;
    if (group != "live"_L1 && group != "resumable"_L1 && group != "non_resumable"_L1)
        return u"session_group"_s;
    if (QString const kind = target.value("target_kind"_L1).toString();
        kind != "terminal"_L1 && kind != "remembered"_L1)
        return u"target_kind"_s;
    // The field named by the record check is passed on as it is; the prefix handed in becomes part
    // of what that check is told about its place.
    if (corvantic::companion::Protocol_error const error =
            corvantic::companion::validate_complete_session_record(
                record, u"session_action.session"_s);
        !error.ok())
        return error.field;
    // Fills the caller's session. The comparisons below read it, so they can only come after this
    // call.
    if (!map_session_record(record, 0, &session))
        return u"session"_s;
    // The target and its nested record both name the session and the repository. The two copies
    // must agree, since the app later uses the session together with the target's key and flags.
    if (session.session_id != target.value("session_id"_L1).toString())
        return u"session.session_id"_s;
    if (session.repository_id != repository)
        return u"session.repository_id"_s;
    // Tested in both directions: a "live" target whose lifecycle is not running fails, and so does
    // a "resumable" one that is running.
    if ((group == "live"_L1) != session_lifecycle_is_running(session.lifecycle))
        return u"session_group/lifecycle"_s;
    // Each action needs a boolean and a reason string. Without this loop a missing flag would read
    // as false in the rules below and go unnoticed.
    for (QLatin1StringView name : { "end"_L1, "remove"_L1, "resume"_L1 }) {
        QString const enabled = name + "_enabled"_L1;
        QString const reason = name + "_reason"_L1;
        if (!target.value(enabled).isBool())
            return enabled;
        if (!target.value(reason).isString())
            return reason;
    }
    auto const flag = [&target](QLatin1StringView name) { return target.value(name).toBool(); };
    // The flags that may be set depend on the group: a live target may only be ended, a resumable
    // one resumed or removed, and a non-resumable one only removed. A flag that is false fits any
    // group.
    if (group == "live"_L1 && flag("remove_enabled"_L1))
        return u"remove_enabled/session_group"_s;
    if (group == "live"_L1 && flag("resume_enabled"_L1))
        return u"resume_enabled/session_group"_s;
    if (group != "live"_L1 && flag("end_enabled"_L1))
        return u"end_enabled/session_group"_s;
    if (group == "non_resumable"_L1 && flag("resume_enabled"_L1))
        return u"resume_enabled/session_group"_s;
    // The empty string stands for no fault, and the caller tests for just that.
    return {};
}

// Gives the first match, or -1 if there is none. An element that is not an object counts as having
// an empty key.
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
    // The length is tested first because front() needs a non-empty string. "#d97757" passes, while
    // "#D97757" and "#d97" do not.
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
    // The member must be the only one in the envelope, so an answer with anything beside it is
    // refused. An empty array is valid and gives no records and no error.
    if (result.size() != 1 || !records.isArray()
        || records.toArray().size() > k_presentation_records) {
        check.error = limit_text;
        return check;
    }
    // One set serves the whole answer, which lets the record check find an identity that is
    // repeated in a later record.
    QSet<QString> seen;
    QJsonArray const array = records.toArray();
    check.records.reserve(array.size());
    for (QJsonValue const& value : array) {
        QJsonObject const record = value.toObject();
        // Each record check demands three named members, so a size of exactly three rules out any
        // further one. The check runs only once the shape is right.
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
    // A set does not grow when a value is already in it, so an unchanged size means a repetition.
    // The call records the identity and may therefore be made only once per record.
    qsizetype const before = seen.size();
    seen.insert(value.toString());
    return seen.size() != before;
}

} // namespace

bool session_action_outcome_uncertain(QJsonObject const& outcome)
{
    // The phase alone is enough. Otherwise a single target decides: a "completed" phase with one
    // "indeterminate" status still counts as uncertain.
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
    // The result has one entry per selected key, in the order of the keys. Settled entries for
    // keys that were not selected are left out.
    QJsonArray outcomes;
    for (QString const& key : target_keys) {
        qsizetype const index = settled_index(settled, key);
        // A settled entry is copied whole, with its own status and message; only the gaps take the
        // phase passed in.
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
    // The list may be absent only while the action is "accepted". A null is not absent and fails
    // the array test below.
    if (!(outcomes.isUndefined() && phase == "accepted"_L1)) {
        // With three targets, "accepted" may report none to three of them, whereas "completed"
        // must report all three.
        if (!outcomes.isArray() || outcomes.toArray().size() > target_keys.size()
            || (completed && outcomes.toArray().size() != target_keys.size())) {
            merge.error = u"The desktop session action outcome was incomplete."_s;
            return merge;
        }
        reported = outcomes.toArray();
    }
    QSet<QString> seen;
    // Goes through the whole list before anything is merged. Given the length test above, distinct
    // keys that all belong to the selection mean that a completed list covers every distinct
    // target.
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
        // The resumed identity is required when a resume completed and forbidden in every other
        // case. A null value counts as present, so it is refused in both.
        if (resumes ? !(resumed.isString()
                          && corvantic::companion::is_canonical_identity(resumed.toString()))
                    : !resumed.isUndefined()) {
            merge.error = u"The desktop returned an invalid resumed session identity."_s;
            return merge;
        }
    }
    // Earlier entries keep their places and new ones follow in the order reported.
    merge.outcomes = settled;
    for (QJsonValue const& value : std::as_const(reported)) {
        QJsonObject const element = value.toObject();
        qsizetype const index =
            settled_index(merge.outcomes, element.value("target_key"_L1).toString());
        // Reported keys are distinct by now, so a match is an entry settled earlier. Repeating it
        // unchanged is fine, but a difference in any member, even the message, rejects the answer.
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
    // The identity is checked first, which also enters it in the set of those seen. Liveness must
    // be one of four words and the degraded mark a real boolean.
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
            // The name must not be empty and is measured after conversion to UTF-8, because its
            // limit is in bytes.
            QJsonValue const name = record.value("name"_L1);
            QJsonValue const color = record.value("badge_color"_L1);
            return fresh_identity(record, "repository_id"_L1, seen) && name.isString()
                && !name.toString().isEmpty()
                && name.toString().toUtf8().size() <= k_repository_name_bytes && color.isString()
                && lower_hex_color(color.toString());
        });
}

Session_action_read_check check_session_action_read(
    QJsonObject const& result, quint64 floor, bool readiness)
{
    Session_action_read_check check;
    // The sequence is taken from a string only. A JSON number leaves it unset and makes the header
    // invalid.
    QJsonValue const next_value = result.value("next_mutation_sequence"_L1);
    if (next_value.isString())
        check.next = transport_detail::canonical_decimal(next_value.toString());
    QJsonValue const targets_value = result.value("targets"_L1);
    QJsonArray const targets = targets_value.toArray();
    // Set even if the header fails, so that a caller can tell a missing array from one that is too
    // long.
    check.targets_array = targets_value.isArray();
    check.target_count = check.targets_array ? targets.size() : 0;
    // The test for a value must stand before the dereference. The floor itself is allowed: with a
    // floor of 8, "8" passes and "7" fails.
    check.header_valid = check.next && *check.next >= floor && check.targets_array
        && targets.size() <= k_published_targets;
    if (!check.header_valid)
        return check;

    check.targets.reserve(targets.size());
    check.sessions.reserve(targets.size());
    QSet<QString> keys;
    for (qsizetype index = 0; index < targets.size(); ++index) {
        // An element that is not an object becomes an empty one and fails on "target_key".
        QJsonObject const target = targets.at(index).toObject();
        Mirrored_session session;
        // The header stays marked valid here, so a caller must look at target_index as well before
        // using the lists.
        if (QString fault = target_fault(target, keys, session); !fault.isEmpty()) {
            check.target_index = index;
            check.field = std::move(fault);
            check.sessions.clear();
            check.targets.clear();
            return check;
        }
        QString const group = target.value("session_group"_L1).toString();
        if (!readiness)
            session.readiness.clear();
        // These members come from the target, not from the session record, so they are added after
        // the record was mapped. The priority is known to be 1, 2 or 3 by now, and toInt loses
        // nothing.
        session.action_target_key = target.value("target_key"_L1).toString();
        session.target_kind = target.value("target_kind"_L1).toString();
        session.session_group = group;
        session.attention_priority = target.value("attention_priority"_L1).toInt();
        QJsonObject const search = target.value("search"_L1).toObject();
        // Search data is optional. With another version, or the string "1", both search members
        // keep their defaults; with version 1 but no text string, search is marked unavailable.
        if (search.value("version"_L1) == QJsonValue(1)) {
            session.search_available = search.value("text"_L1).isString();
            session.search_text = search.value("text"_L1).toString();
        }
        check.sessions.append(std::move(session));

        QJsonObject record_out = target;
        // The session is already published in the other list, so the map goes without it. The
        // target's remaining members are kept.
        record_out.remove("session"_L1);
        QJsonObject const history = target.value("close_history"_L1).toObject();
        // The history counts only as a whole. If one of its five members is missing or mistyped,
        // both flags become false and both reasons take the text about missing support.
        bool const complete = history.value("version"_L1) == QJsonValue(1)
            && history.value("remember_enabled"_L1).isBool()
            && history.value("forget_enabled"_L1).isBool()
            && history.value("remember_reason"_L1).isString()
            && history.value("forget_reason"_L1).isString();
        QString const unsupported =
            u"This desktop does not support choosing how to remember closed sessions."_s;
        bool const live = group == "live"_L1;
        // Only live targets can offer a choice on closing. The reasons below do not depend on the
        // group: a resumable target with a complete history gets false here but keeps the
        // desktop's reason.
        record_out.insert("close_remember_enabled"_L1,
            complete && live && history.value("remember_enabled"_L1).toBool());
        record_out.insert("close_forget_enabled"_L1,
            complete && live && history.value("forget_enabled"_L1).toBool());
        record_out.insert("close_remember_reason"_L1,
            complete ? history.value("remember_reason"_L1).toString() : unsupported);
        record_out.insert("close_forget_reason"_L1,
            complete ? history.value("forget_reason"_L1).toString() : unsupported);
        check.targets.append(record_out.toVariantMap());
    }
    // Both lists have the same length and order, so one index finds the session and the map of the
    // same target.
    return check;
}

} // namespace corvantic_mobile
