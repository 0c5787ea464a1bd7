#include "mobile/src/desktop_event_mapping.h"

#include "companion/protocol/json/canonical_decimal.h"
#include "companion/protocol/protocol_basics.h"
#include "companion/protocol/repository/repository_detail_capability.h"
#include "companion/protocol/usage/token_usage_attribution.h"
#include "mobile/src/usage_value_mapping.h"

#include <QJsonValue>
#include <QVariant>

#include <algorithm>
#include <limits>

namespace corvantic_mobile {

namespace {

using namespace Qt::StringLiterals;
using corvantic::companion::is_canonical_identity;
using corvantic::companion::parse_canonical_decimal;

constexpr qsizetype maximum_attention_events = 1'024;
constexpr qsizetype maximum_attention_title = 256;
constexpr qsizetype maximum_admitted_text = 256;

Mirrored_load_state load_state(QJsonValue const& value)
{
    QJsonObject const state = value.toObject();
    return { state.value("loading"_L1).toBool(false), state.value("error"_L1).toString() };
}

bool is_non_empty_string(QJsonValue const& value)
{
    return value.isString() && !value.toString().isEmpty();
}

Mirrored_workflow map_workflow(QJsonObject const& record, Mirrored_load_state const& runs_state)
{
    Mirrored_workflow workflow;
    workflow.workflow_id = record.value("workflow_id"_L1).toString();
    workflow.name = record.value("name"_L1).toString();
    QJsonValue const latest = record.value("latest_run"_L1);
    QJsonObject const run = latest.toObject();
    workflow.status_text = run.value("status_text"_L1).toString();
    workflow.status_kind = run.value("status_kind"_L1).toString();
    workflow.run_title = run.value("title"_L1).toString();
    workflow.run_branch = run.value("branch"_L1).toString();
    workflow.run_event = run.value("event"_L1).toString();
    workflow.run_updated_at_ms = run.value("updated_at_ms"_L1).toInteger(0);
    workflow.manual_dispatch_supported = record.value("manual_dispatch_supported"_L1).toBool();
    for (QJsonValue const reference : record.value("advertised_references"_L1).toArray())
        workflow.advertised_references.append(reference.toString());
    workflow.has_latest_run = latest.isObject();
    workflow.history_loading = runs_state.loading;
    QJsonValue const history = record.value("history_state"_L1);
    if (history.isObject()) {
        QJsonObject const state = history.toObject();
        QJsonValue const observed = state.value("observed_at_ms"_L1);
        workflow.history_available = !observed.isUndefined() && !observed.isNull();
        workflow.history_error = state.value("error"_L1).toString();
        workflow.history_observed_at_ms = observed.toInteger(0);
    } else {
        workflow.history_available = !runs_state.loading && runs_state.error.isEmpty();
        workflow.history_error = runs_state.error;
    }
    workflow.run_commit_sha = run.value("commit_sha"_L1).toString();
    return workflow;
}

// The text of a notice entry's member: strings as they are, numbers and booleans written out.
QString member_text(QJsonValue const& value)
{
    if (value.isObject() || value.isArray())
        return {};
    return value.toVariant().toString();
}

} // namespace

std::optional<quint64> payload_generation(QJsonObject const& payload)
{
    QJsonValue const generation = payload.value("generation"_L1);
    if (!generation.isString())
        return std::nullopt;
    return parse_canonical_decimal(generation.toString());
}

std::optional<QList<Mirrored_session_log_entry>> map_session_log_entries(
    QString const& session_id, QString const& generation_text, QJsonArray const& entries)
{
    static constexpr QLatin1StringView notice_keys[] { "session_transition"_L1, "phase"_L1,
        "attention"_L1, "outcome"_L1, "validation_class"_L1 };
    QList<Mirrored_session_log_entry> mapped;
    mapped.reserve(entries.size());
    for (qsizetype index = 0; index < entries.size(); ++index) {
        QJsonValue const value = entries.at(index);
        if (!value.isObject())
            return std::nullopt;
        QJsonObject const entry = value.toObject();
        QJsonValue const kind = entry.value("kind"_L1);
        qint64 const timestamp_ms = entry.value("timestamp_ms"_L1).toInteger(0);
        if (!is_non_empty_string(kind) || timestamp_ms < 0)
            return std::nullopt;
        Mirrored_session_log_entry item;
        item.session_id = session_id;
        item.timestamp_ms = timestamp_ms;
        if (kind.toString() == "user"_L1) {
            QJsonValue const entry_id = entry.value("entry_id"_L1);
            QJsonValue const author = entry.value("author"_L1);
            QJsonValue const text = entry.value("text"_L1);
            if (!is_non_empty_string(entry_id) || !is_non_empty_string(author)
                || !is_non_empty_string(text)
                || entry.value("evidence"_L1) != QJsonValue("runtime_admission"_L1))
                return std::nullopt;
            item.entry_id = entry_id.toString();
            item.kind = 0;
            item.author = author.toString();
            item.text = text.toString();
        } else {
            // One multi-argument fill: a "%1" inside a desktop text stays as it is.
            item.entry_id = u"%1:%2:%3"_s.arg(session_id, generation_text, QString::number(index));
            item.kind = 4;
            item.author = u"Corvantic"_s;
            QStringList parts;
            for (QLatin1StringView const key : notice_keys) {
                QString const text = member_text(entry.value(key));
                if (!text.isEmpty())
                    parts.append(u"%1: %2"_s.arg(QString(key), text));
            }
            item.text = parts.isEmpty() ? kind.toString()
                                        : u"%1 - %2"_s.arg(kind.toString(), parts.join(", "_L1));
        }
        mapped.append(std::move(item));
    }
    return mapped;
}

Mirrored_repository_detail map_repository_detail(
    QJsonObject const& payload, bool line_history_control)
{
    Mirrored_repository_detail detail;
    detail.repository_id = payload.value("repository_id"_L1).toString();
    detail.generation = payload_generation(payload).value_or(0);
    detail.detail_state = load_state(payload.value("detail_state"_L1));
    detail.branches_state = load_state(payload.value("branches_state"_L1));
    detail.line_count_history_state = load_state(payload.value("line_count_history_state"_L1));
    if (line_history_control) {
        QJsonValue const member = payload.value("line_count_history_control"_L1);
        if (member.isUndefined()) {
            detail.line_count_history_control.supported = true;
        } else {
            QJsonObject const control = member.toObject();
            corvantic::companion::Protocol_error const error = member.isObject()
                ? corvantic::companion::validate_repository_line_history_control(
                      control, u"payload.line_count_history_control"_s)
                : corvantic::companion::Protocol_error {
                      corvantic::companion::Protocol_error_code::invalid_field_type,
                      u"payload.line_count_history_control"_s,
                      {},
                  };
            if (error.ok()) {
                detail.line_count_history_control.supported = true;
                detail.line_count_history_control.indexed_commits =
                    control.value("indexed_commits"_L1).toInt(0);
                detail.line_count_history_control.total_commits =
                    control.value("total_commits"_L1).toInt(0);
                detail.line_count_history_control.cancelled =
                    control.value("cancelled"_L1).toBool();
            } else if (error.code
                != corvantic::companion::Protocol_error_code::unknown_capability) {
                detail.line_count_history_state = { false,
                    u"Line-count history is unavailable."_s };
            }
        }
    }
    detail.workflows_state = load_state(payload.value("workflows_state"_L1));
    detail.workflow_runs_state = load_state(payload.value("workflow_runs_state"_L1));
    QJsonObject const content = payload.value("detail"_L1).toObject();
    detail.detached = content.value("detached"_L1).toBool();
    detail.branch = content.value("branch"_L1).toString();
    detail.default_branch = content.value("default_branch"_L1).toString();
    detail.dirty = content.value("dirty"_L1).toBool();
    detail.changed_count = content.value("changed_count"_L1).toInteger(0);
    detail.has_upstream = content.value("has_upstream"_L1).toBool();
    detail.ahead = content.value("ahead"_L1).toInteger(0);
    detail.behind = content.value("behind"_L1).toInteger(0);
    detail.visibility = content.value("visibility"_L1).toString();
    for (QJsonValue const value : payload.value("branches"_L1).toArray()) {
        QJsonObject const branch = value.toObject();
        bool const local = branch.value("local"_L1).toBool();
        bool const remote = branch.value("remote"_L1).toBool();
        detail.branches.append(
            { branch.value("name"_L1).toString(), !local ? 2 : (remote ? 3 : 1) });
    }
    for (QJsonValue const value : payload.value("workflows"_L1).toArray())
        detail.workflows.append(map_workflow(value.toObject(), detail.workflow_runs_state));
    for (QJsonValue const value : payload.value("line_count_history"_L1).toArray()) {
        QJsonObject const point = value.toObject();
        detail.line_count_history.append({ point.value("commit_timestamp_ms"_L1).toInteger(0),
            point.value("total_lines"_L1).toInteger(0) });
    }
    return detail;
}

Mirrored_repository_commits map_repository_commits(QJsonObject const& payload)
{
    Mirrored_repository_commits commits;
    commits.repository_id = payload.value("repository_id"_L1).toString();
    commits.generation = payload_generation(payload).value_or(0);
    commits.commits_state = load_state(payload.value("commits_state"_L1));
    commits.searched_commit_count = payload.value("searched_commit_count"_L1).toInt(0);
    commits.truncated = payload.value("truncated"_L1).toBool();
    for (QJsonValue const value : payload.value("commits"_L1).toArray()) {
        QJsonObject const commit = value.toObject();
        commits.commits.append({ commit.value("oid"_L1).toString(),
            commit.value("short_oid"_L1).toString(), commit.value("author"_L1).toString(),
            commit.value("committed_at_ms"_L1).toInteger(0), commit.value("subject"_L1).toString(),
            commit.value("refs"_L1).toString() });
    }
    return commits;
}

Follow_result_check check_follow_result(QJsonObject const& result, QString const& follow_session_id)
{
    using Fault = Follow_result_check::Fault;
    QJsonValue const session_id = result.value("session_id"_L1);
    if (follow_session_id.isEmpty()) {
        // A stop is answered with no session, null or empty, and holds no generation.
        bool const no_session =
            session_id.isNull() || (session_id.isString() && session_id.toString().isEmpty());
        return { no_session ? Fault::none : Fault::result, std::nullopt };
    }
    QJsonValue const generation = result.value("generation"_L1);
    if (!session_id.isString() || !generation.isString()
        || session_id.toString() != follow_session_id)
        return { Fault::result, std::nullopt };
    std::optional<quint64> const value = parse_canonical_decimal(generation.toString());
    if (!value)
        return { Fault::generation, std::nullopt };
    return { Fault::none, value };
}

bool session_attention_result_is_valid(QJsonObject const& result)
{
    static constexpr quint64 largest = std::numeric_limits<quint64>::max();
    if (result.size() != 4)
        return false;
    QJsonValue const epoch = result.value("epoch"_L1);
    QJsonValue const first_text = result.value("first_sequence"_L1);
    QJsonValue const last_text = result.value("last_sequence"_L1);
    QJsonValue const events_value = result.value("events"_L1);
    if (!epoch.isString() || !is_canonical_identity(epoch.toString()) || !first_text.isString()
        || !last_text.isString() || !events_value.isArray())
        return false;
    std::optional<quint64> const first = parse_canonical_decimal(first_text.toString());
    std::optional<quint64> const last = parse_canonical_decimal(last_text.toString());
    QJsonArray const events = events_value.toArray();
    if (!first || !last || *first == 0 || *last == largest || *last + 1 < *first
        || events.size() > maximum_attention_events || quint64(events.size()) != *last + 1 - *first)
        return false;
    for (qsizetype index = 0; index < events.size(); ++index) {
        QJsonObject const event = events.at(index).toObject();
        if (!events.at(index).isObject() || event.size() != 8)
            return false;
        QString const sequence = QString::number(*first + quint64(index));
        QJsonValue const working = event.value("working_ms"_L1);
        std::optional<quint64> const working_ms =
            working.isString() ? parse_canonical_decimal(working.toString()) : std::nullopt;
        QJsonValue const session_id = event.value("session_id"_L1);
        QJsonValue const episode_id = event.value("episode_id"_L1);
        QJsonValue const title = event.value("title"_L1);
        QJsonValue const kind = event.value("kind"_L1);
        QJsonValue const identity_kind = event.value("identity_kind"_L1);
        if (event.value("sequence"_L1) != QJsonValue(sequence) || !working_ms
            || *working_ms > quint64(std::numeric_limits<qint64>::max())
            || event.value("event_id"_L1) != QJsonValue(epoch.toString() + u':' + sequence)
            || !session_id.isString() || !is_canonical_identity(session_id.toString())
            || !episode_id.isString() || !is_canonical_identity(episode_id.toString())
            || !title.isString() || title.toString().size() > maximum_attention_title
            || (kind != QJsonValue("question"_L1) && kind != QJsonValue("idle"_L1))
            || (identity_kind != QJsonValue("response"_L1)
                && identity_kind != QJsonValue("observed_episode"_L1)))
            return false;
    }
    return true;
}

bool launch_request_is_admissible(QString const& launcher_id, QString const& repository_id)
{
    return !launcher_id.isEmpty() && launcher_id == launcher_id.trimmed()
        && launcher_id.size() <= maximum_admitted_text && is_canonical_identity(repository_id);
}

bool workflow_dispatch_is_admissible(
    QString const& repository_id, QString const& workflow_id, QString const& reference)
{
    return is_canonical_identity(repository_id) && parse_canonical_decimal(workflow_id)
        && !reference.isEmpty() && reference == reference.trimmed()
        && reference.size() <= maximum_admitted_text
        && reference.toUtf8().size() <= maximum_admitted_text;
}

QStringList normalized_usage_sources(QStringList const& account_ids)
{
    QStringList sources = account_ids;
    std::sort(sources.begin(), sources.end(),
        [](QString const& a, QString const& b) { return QStringView(a).compare(b) < 0; });
    sources.erase(std::unique(sources.begin(), sources.end()), sources.end());
    return sources;
}

QList<Mirrored_usage_history_source> map_usage_history_sources(QJsonObject const& result)
{
    QList<Mirrored_usage_history_source> sources;
    for (QJsonValue const value : result.value("sources"_L1).toArray()) {
        QJsonObject const record = value.toObject();
        Mirrored_usage_history_source source;
        source.account_id = record.value("account_id"_L1).toString();
        source.attribution = record.value("attribution"_L1).toString();
        if (record.contains("saved_lifetime"_L1)) {
            QJsonObject const saved = record.value("saved_lifetime"_L1).toObject();
            source.saved_lifetime = Mirrored_saved_lifetime { saved.value("state"_L1).toString(),
                saved.value("total_tokens"_L1).toString(),
                saved.value("cache_stated_date"_L1).toString() };
        }
        sources.append(std::move(source));
    }
    return sources;
}

Mirrored_combined_usage map_combined_usage(QJsonObject const& combined, QStringList const& selected)
{
    Mirrored_combined_usage usage;
    usage.status = combined.value("status"_L1).toString();
    usage.selected_account_ids = selected;
    usage.projection_end_date =
        QDate::fromString(combined.value("projection_end_date"_L1).toString(), Qt::ISODate);
    if (usage.status != "ready"_L1)
        return usage;
    usage.estimated = combined.value("estimated"_L1).toBool();
    usage.estimate_reason = combined.value("estimate_reason"_L1).toString();
    QJsonValue const attribution = combined.value("date_attribution"_L1);
    usage.date_attribution_explanation =
        corvantic::token_usage_date_explanation(corvantic::decode_token_usage_date_attribution(
            attribution.isUndefined() ? QVariant() : attribution.toVariant()));
    usage.points = map_companion_usage_points(combined.value("points"_L1).toArray());
    QJsonObject const per_source = combined.value("source_points"_L1).toObject();
    for (auto it = per_source.begin(); it != per_source.end(); ++it)
        usage.source_points.insert(it.key(), map_companion_usage_points(it.value().toArray()));
    return usage;
}

} // namespace corvantic_mobile
