/*
 * Turns the desktop's JSON records into the mirrored values that are published as signals. A
 * snapshot first replaces the observed session records, then publishes repositories, then accounts
 * and launchers, and last rebuilds the session list. The records are kept with the time they were
 * observed, so a later rebuild can age them without new data. While session actions are held, the
 * rebuild merges fresh rows into the held list instead of replacing it. Signals can end or replace
 * the connection, so the work stops with false once the guard no longer holds or the transport has
 * stopped.
 */
#include "companion/protocol/protocol_basics.h"
#include "companion/protocol/repository/repository_collection.h"
#include "companion/protocol/session_attention.h"
#include "companion/protocol/session_wire_names.h"
#include "companion/protocol/usage/usage_capability.h"
#include "mobile/src/corvantic_mobile_transport_source.h"
#include "mobile/src/usage_value_mapping.h"

#include <QFileInfo>

#include <algorithm>
#include <limits>

namespace corvantic_mobile {

namespace {

using namespace Qt::StringLiterals;

// Ages travel as JSON numbers, which hold integers exactly up to here.
constexpr qint64 k_largest_exact_age_ms = 9'007'199'254'740'991;

// Adds the time since observation to an age from the wire: 1500 with an offset of 200 gives 1700.
// A value that is not a number gives -1, which stands for unknown, and a negative age counts as 0.
qint64 aged(QJsonValue const& value, qint64 age_offset_ms)
{
    if (!value.isDouble())
        return -1;
    qint64 const age = std::max<qint64>(value.toInteger(0), 0);
    qint64 const offset = std::max<qint64>(age_offset_ms, 0);
    // Compared by subtraction, so the sum is never formed when it would pass the limit; the result
    // stays at the limit instead.
    if (age >= k_largest_exact_age_ms || offset >= k_largest_exact_age_ms - age)
        return k_largest_exact_age_ms;
    return age + offset;
}

bool positive_decimal(QJsonValue const& value)
{
    // The number is expected as text. A JSON number becomes an empty string here, and "0" is
    // refused by the test below.
    std::optional<quint64> const number = transport_detail::canonical_decimal(value.toString());
    return number && *number > 0;
}

bool readiness_acceptable(QJsonObject const& readiness)
{
    QJsonValue const eligible = readiness.value(u"eligible"_s);
    QJsonValue const attended = readiness.value(u"attended"_s);
    QJsonValue const token = readiness.value(u"result_token"_s);
    if (readiness.value(u"version"_s) != QJsonValue(1) || !eligible.isBool() || !attended.isBool()
        || !token.isString())
        return false;
    QString const token_text = token.toString();
    // An empty token is allowed only when the session is not eligible. An eligible one must bring
    // a canonical identity.
    if (!corvantic::companion::is_canonical_identity(token_text)
        && !(token_text.isEmpty() && !eligible.toBool()))
        return false;
    return positive_decimal(readiness.value(u"generation"_s))
        && positive_decimal(readiness.value(u"revision"_s));
}

QString file_name_part(QString const& path)
{
    // Both separators count, whatever platform the path comes from: "C:\work\app" gives "app". A
    // path that ends in a separator, such as "/srv/app/", has no last part and is returned whole.
    qsizetype const slash = std::max(path.lastIndexOf(u'/'), path.lastIndexOf(u'\\'));
    QString const name = path.mid(slash + 1);
    return name.isEmpty() ? path : name;
}

} // namespace

// Maps one session record. The six state and evidence names must all be known, otherwise the
// result is false and *out is left untouched. Optional parts that are malformed are left at their
// defaults and do not reject the record.
bool map_session_record(QJsonObject const& record, qint64 age_offset_ms, Mirrored_session* out)
{
    using namespace corvantic::companion;
    std::optional<Session_lifecycle> const lifecycle =
        session_lifecycle_from_wire(record.value(u"lifecycle"_s).toString());
    std::optional<Session_phase> const phase =
        session_phase_from_wire(record.value(u"phase"_s).toString());
    std::optional<Session_evidence> const phase_evidence =
        session_evidence_from_wire(record.value(u"phase_evidence"_s).toString());
    std::optional<Session_outcome> const outcome =
        session_outcome_from_wire(record.value(u"outcome"_s).toString());
    std::optional<Session_evidence> const outcome_evidence =
        session_evidence_from_wire(record.value(u"outcome_evidence"_s).toString());
    std::optional<Session_evidence> const attention_evidence =
        session_evidence_from_wire(record.value(u"attention_evidence"_s).toString());
    if (!lifecycle || !phase || !phase_evidence || !outcome || !outcome_evidence
        || !attention_evidence)
        return false;

    Mirrored_session session;
    session.card_key = record.value(u"card_key"_s).toString();
    session.attention_priority = session_attention_priority(record, false, {}, false);
    QJsonValue const readiness = record.value(u"readiness"_s);
    // Readiness that fails the checks is left empty, so the session still appears, only without
    // it.
    if (readiness.isObject() && readiness_acceptable(readiness.toObject()))
        session.readiness = readiness.toObject().toVariantMap();
    session.session_id = record.value(u"session_id"_s).toString();
    session.run_id = record.value(u"run_id"_s).toString();
    session.title = record.value(u"title"_s).toString();
    QJsonObject const title_sources = record.value(u"title_sources"_s).toObject();
    // Another version is left out, as its layout cannot be relied on.
    if (title_sources.value(u"version"_s) == QJsonValue(2))
        session.title_sources = title_sources.toVariantMap();
    session.repository_name = file_name_part(record.value(u"repository_path_display"_s).toString());
    session.repository_id = record.value(u"repository_id"_s).toString();
    session.launcher_id = record.value(u"launcher_id"_s).toString();
    session.account_id = record.value(u"account_id"_s).toString();
    session.role = record.value(u"role"_s).toString();
    session.lifecycle = *lifecycle;
    session.phase = *phase;
    session.phase_evidence = *phase_evidence;
    session.phase_age_ms = aged(record.value(u"phase_age_ms"_s), age_offset_ms);
    session.outcome = *outcome;
    session.outcome_evidence = *outcome_evidence;
    QJsonObject const terminal_exit = record.value(u"terminal_exit"_s).toObject();
    QJsonValue const exit_code = terminal_exit.value(u"exit_code"_s);
    // The default lies outside the range of int, so a number that is not whole, such as 1.5, fails
    // the range test below and no exit code is set. The narrowing cast is reached only by codes
    // that fit.
    qint64 const code = exit_code.toInteger(std::numeric_limits<qint64>::max());
    if (terminal_exit.value(u"version"_s) == QJsonValue(1) && exit_code.isDouble()
        && code >= std::numeric_limits<int>::min() && code <= std::numeric_limits<int>::max())
        session.exit_code = static_cast<int>(code);
    session.capability_mode = record.value(u"capability_mode"_s).toString();
    session.diagnostic_preview = record.value(u"diagnostic_preview"_s).toString();
    session.attention = record.value(u"attention"_s).toBool(false);
    session.attention_evidence = *attention_evidence;
    session.activity_age_ms = aged(record.value(u"activity_age_ms"_s), age_offset_ms);
    session.session_age_ms = aged(record.value(u"session_age_ms"_s), age_offset_ms);
    // Clamped before the cast, since a count from the wire may be larger than int.
    session.completed_task_count =
        static_cast<int>(std::clamp<qint64>(record.value(u"completed_task_count"_s).toInteger(0),
            std::numeric_limits<int>::min(), std::numeric_limits<int>::max()));
    QJsonValue const task_count = record.value(u"task_count"_s);
    // Set only when a number was sent, so that a missing count is not turned into 0.
    if (task_count.isDouble())
        session.task_count = static_cast<int>(std::clamp<qint64>(task_count.toInteger(0),
            std::numeric_limits<int>::min(), std::numeric_limits<int>::max()));
    QJsonValue const read_only = record.value(u"read_only"_s);
    if (read_only.isBool())
        session.read_only = read_only.toBool();
    session.has_generation = positive_decimal(record.value(u"generation"_s));
    session.provider_package_id = record.value(u"provider_package_id"_s).toString();
    *out = std::move(session);
    return true;
}

// Maps the whole list or nothing: one element that is no object, or lacks an id or a name, gives
// false and leaves *out as it was.
bool map_repository_records(QJsonArray const& records, QList<Mirrored_repository>* out)
{
    QList<Mirrored_repository> list;
    list.reserve(records.size());
    for (QJsonValue const& element : records) {
        if (!element.isObject())
            return false;
        QJsonObject const object = element.toObject();
        Mirrored_repository repository;
        repository.repository_id = object.value(u"repository_id"_s).toString();
        repository.worktree_family_id = object.value(u"worktree_family_id"_s).toString();
        repository.canonical_worktree_name = object.value(u"canonical_worktree_name"_s).toString();
        repository.is_canonical_worktree = object.value(u"is_canonical_worktree"_s).toBool(false);
        repository.repository_path_display = object.value(u"repository_path_display"_s).toString();
        repository.repository_path_complete =
            object.value(u"repository_path_complete"_s).toBool(false);
        repository.repository_path_utf8_bytes =
            object.value(u"repository_path_utf8_bytes"_s).toInteger(0);
        repository.name = object.value(u"name"_s).toString();
        repository.current_branch = object.value(u"current_branch"_s).toString();
        repository.default_branch = object.value(u"default_branch"_s).toString();
        repository.vcs_status = object.value(u"vcs_status"_s).toString();
        // -1 marks a count that was not sent, as 0 would claim a clean worktree. A missing session
        // count does become 0.
        repository.changed_count = object.value(u"changed_count"_s).toInteger(-1);
        repository.untracked_count = object.value(u"untracked_count"_s).toInteger(-1);
        repository.active_session_count = object.value(u"active_session_count"_s).toInteger(0);
        // With an unknown status and no untracked count, the changed count is not taken at its
        // word either and becomes unknown.
        if (!object.contains(u"untracked_count"_s) && repository.vcs_status == u"unknown"_s)
            repository.changed_count = -1;
        if (repository.repository_id.isEmpty() || repository.name.isEmpty())
            return false;
        list.append(std::move(repository));
    }
    // Ordered by id, so the published order does not depend on the order on the wire.
    std::sort(
        list.begin(), list.end(), [](Mirrored_repository const& a, Mirrored_repository const& b) {
            return a.repository_id < b.repository_id;
        });
    *out = std::move(list);
    return true;
}

// Gives generation and revision as a pair, which compares generation first: {2, 1} is newer than
// {1, 9}. A missing or unreadable number counts as 0, so a session without readiness yields {0,
// 0}.
std::pair<quint64, quint64> session_readiness_version(Mirrored_session const& session)
{
    auto const number = [&session](QString const& key) {
        bool ok = false;
        quint64 const value = session.readiness.value(key).toString().toULongLong(&ok, 10);
        return ok ? value : 0;
    };
    return { number(u"generation"_s), number(u"revision"_s) };
}

// Snapshots

bool Corvantic_mobile_transport_source::apply_snapshot(
    corvantic::companion::Logical_snapshot const& snapshot)
{
    using corvantic::companion::Protocol_error_code;
    Guard const guard(this);
    auto const live = [&] { return guard.holds() && !m_transport_stopped; };

    QHash<QString, Observed_session_record> sessions;
    sessions.reserve(snapshot.sessions.size());
    // One time for the whole snapshot, so that its sessions age from the same moment. If an id
    // occurs twice, the later record replaces the earlier one.
    qint64 const now = m_monotonic_clock.elapsed();
    for (QJsonValue const& element : snapshot.sessions) {
        QJsonObject const record = element.toObject();
        sessions.insert(record.value(u"session_id"_s).toString(), { record, now });
    }
    // Reads the records from before this snapshot. It has to be used before they are replaced
    // below, because a removed session has its title only there.
    auto const old_title = [this](QString const& session_id) {
        return m_observed_sessions.value(session_id).record.value(u"title"_s).toString();
    };
    auto const batches = m_retained_terminal_input.find(m_selected_desktop_id);
    if (batches != m_retained_terminal_input.end()) {
        for (Retained_terminal_input_batch& batch : *batches) {
            // Batches already marked are skipped, so the title saved at the first removal is not
            // looked up again after the record is gone.
            if (!batch.target || batch.owner_removed || sessions.contains(batch.target->session_id))
                continue;
            QString const title = old_title(batch.target->session_id);
            if (!title.isEmpty())
                batch.title = title;
            batch.owner_removed = true;
        }
    }
    // The input still being typed gets the same treatment: its session's last title is saved while
    // it can still be read.
    if (m_terminal_input_target && !m_terminal_input_owner_removed
        && !sessions.contains(m_terminal_input_target->session_id)) {
        QString const title = old_title(m_terminal_input_target->session_id);
        if (!title.isEmpty())
            m_terminal_input_title = title;
    }
    m_observed_sessions = std::move(sessions);
    // Typed input whose session is gone waits for the person, whatever became of it.
    if (!m_terminal_input_outbox.isEmpty() && m_terminal_input_target
        && !m_observed_sessions.contains(m_terminal_input_target->session_id)) {
        m_terminal_input_owner_removed = true;
        // A terminal input still under way is aimed at a session that no longer exists. It is
        // abandoned and the mutation state made ready, so that it does not block other mutations,
        // before the typed text is preserved.
        if (m_pending_mutation && m_pending_mutation->command == "terminal.input"_L1) {
            abandon_pending_mutation(QString());
            if (!guard.holds())
                return false;
            m_mutation_state = Mutation_state::ready;
        }
        preserve_terminal_input(u"owner_removed"_s);
        if (!guard.holds())
            return false;
    }
    // A launched session that a whole snapshot does not list will not show up any more; waiting
    // for it would hold every later mutation.
    if (!m_observed_sessions.contains(m_launched_session_id))
        m_launched_session_id.clear();

    // A capability that was not negotiated reads as 0. That is reported as unsupported, while a
    // negotiated one whose data is missing or cannot be decoded is reported as unavailable.
    int const repositories_version = m_negotiated_capabilities.value(u"repositories.read"_s, 0);
    QString const repositories_unsupported = u"Desktop repository capability is unsupported."_s;
    QString const repositories_unavailable = u"Desktop repository data is unavailable."_s;
    if (repositories_version == 0) {
        Q_EMIT repositories_changed({}, false, repositories_unsupported);
    } else if (!snapshot.repositories_capability) {
        Q_EMIT repositories_changed({}, false, repositories_unavailable);
    } else {
        corvantic::companion::Repository_capability_decode_result const decoded =
            corvantic::companion::decode_repository_capability_value(
                *snapshot.repositories_capability, snapshot.repositories, repositories_version,
                u"snapshot.repositories.capability"_s);
        QList<Mirrored_repository> list;
        // The records must both decode and map. If either fails, an empty list goes out with the
        // reason, so no partial list is shown.
        if (decoded.value && map_repository_records(decoded.value->records, &list))
            Q_EMIT repositories_changed(list, decoded.value->loading, decoded.value->error);
        else
            Q_EMIT repositories_changed({}, false,
                decoded.error.code == Protocol_error_code::unknown_capability
                    ? repositories_unsupported
                    : repositories_unavailable);
    }
    if (!live())
        return false;

    int const usage_version = m_negotiated_capabilities.value(u"usage.read"_s, 0);
    // State 0 goes with the unsupported text and state 1 with the unavailable one.
    auto const accounts_state = [](std::int32_t state, QString text) {
        Mirrored_accounts_launchers value;
        value.state = state;
        value.error_display = std::move(text);
        return value;
    };
    QString const usage_unsupported = u"Desktop account and launcher capability is unsupported."_s;
    QString const usage_unavailable = u"Desktop account and launcher data is unavailable."_s;
    corvantic::companion::Usage_read_policy const& policy = m_settings.usage_read_policy;
    if (usage_version == 0) {
        // Usage data without the negotiated capability contradicts the handshake, so the snapshot
        // is refused.
        if (!snapshot.accounts.isEmpty() || !snapshot.launchers.isEmpty()
            || snapshot.accounts_capability || snapshot.launchers_capability)
            return false;
        Q_EMIT accounts_launchers_changed(accounts_state(0, usage_unsupported));
    } else if (policy.enabled && snapshot.accounts_capability && snapshot.launchers_capability) {
        corvantic::companion::Usage_resource_limits limits = policy.limits;
        // The byte limits are lifted for the decoding only. The other limits apply at once, and
        // the bytes are judged below by the count kept for this snapshot.
        limits.wire_bytes = std::numeric_limits<std::uint64_t>::max();
        limits.buffered_bytes = std::numeric_limits<std::uint64_t>::max();
        corvantic::companion::Usage_capability_decode_result decoded =
            corvantic::companion::decode_usage_capability_pair(*snapshot.accounts_capability,
                snapshot.accounts, *snapshot.launchers_capability, snapshot.launchers,
                usage_version, limits, u"snapshot.usage"_s);
        // The decoder's own byte figures are replaced by the tracked ones, so that the check
        // against the full policy covers what was really received.
        decoded.resources.wire_bytes = m_usage_snapshot_bytes;
        decoded.resources.buffered_bytes = m_usage_snapshot_bytes;
        if (!m_usage_snapshot_budget_exceeded && decoded.value
            && decoded.resources.within(policy.limits))
            Q_EMIT accounts_launchers_changed(map_companion_usage_value(
                *decoded.value, m_negotiated_capabilities.value(u"quota.windows"_s, 0)));
        else if (decoded.error.code == Protocol_error_code::unknown_capability)
            Q_EMIT accounts_launchers_changed(accounts_state(0, usage_unsupported));
        else
            Q_EMIT accounts_launchers_changed(accounts_state(1, usage_unavailable));
    } else {
        Q_EMIT accounts_launchers_changed(accounts_state(1, usage_unavailable));
    }
    if (!live())
        return false;
    // Last, because the sessions are rebuilt from the records stored above.
    return rebuild_sessions();
}

// The session list

bool Corvantic_mobile_transport_source::rebuild_sessions()
{
    Guard const guard(this);
    auto const live = [&] { return guard.holds() && !m_transport_stopped; };
    // Readiness is stripped from both fresh and held rows when version 1 was not negotiated, so
    // none from an earlier connection lives on in the list.
    bool const readiness = m_negotiated_capabilities.value(u"sessions.readiness"_s, 0) == 1;
    qint64 const now = m_monotonic_clock.elapsed();

    QList<Mirrored_session> fresh;
    fresh.reserve(m_observed_sessions.size());
    bool selected_visible = false;
    for (auto entry = m_observed_sessions.cbegin(); entry != m_observed_sessions.cend(); ++entry) {
        Mirrored_session session;
        // A single record that cannot be mapped fails the whole rebuild before anything is
        // published. The offset is kept from going below 0.
        if (!map_session_record(
                entry->record, std::max<qint64>(0, now - entry->observed_at_ms), &session))
            return false;
        if (!readiness)
            session.readiness.clear();
        if (!m_selected_session_id.isEmpty() && session.session_id == m_selected_session_id)
            selected_visible = session_is_visible(session);
        fresh.append(std::move(session));
    }
    // The hash has no fixed order, so the rows are sorted by id to keep the list steady between
    // rebuilds.
    std::sort(fresh.begin(), fresh.end(), [](Mirrored_session const& a, Mirrored_session const& b) {
        return a.session_id < b.session_id;
    });

    QList<Mirrored_session> result;
    bool selected_present = selected_visible;
    // Held rows keep their places and action targets, so that the list does not move under the
    // person. Fresh data only updates them or adds rows at the end.
    if (m_session_actions_held) {
        QHash<QString, qsizetype> fresh_index;
        for (qsizetype i = 0; i < fresh.size(); ++i)
            fresh_index.insert(fresh[i].session_id, i);
        result = m_held_session_actions;
        // The held rows are copied and the originals stay as taken, so each rebuild adds the full
        // time since then and not just the time since the last one.
        qint64 const delta = std::max<qint64>(0, now - m_held_session_actions_taken_ms);
        QSet<QString> held_ids;
        QSet<QString> held_card_keys;
        QSet<QString> held_ids_without_card;
        // An unknown age of -1 is left alone. The age is lowered to the limit minus delta before
        // the addition, so the sum ends at the limit at most.
        auto const advance = [delta](qint64& age) {
            if (age >= 0)
                age = std::min(age, k_largest_exact_age_ms - delta) + delta;
        };
        for (Mirrored_session& held : result) {
            held_ids.insert(held.session_id);
            if (held.card_key.isEmpty())
                held_ids_without_card.insert(held.session_id);
            else
                held_card_keys.insert(held.card_key);
            if (!readiness)
                held.readiness.clear();
            auto const match = fresh_index.constFind(held.session_id);
            bool replaced = false;
            // The same session id is not enough: a different card key means another row, and
            // remembered targets are not updated from live sessions.
            if (match != fresh_index.cend() && fresh[*match].card_key == held.card_key
                && held.target_kind != u"remembered"_s) {
                Mirrored_session const& current = fresh[*match];
                // A held row that has readiness is replaced unless the fresh readiness is older.
                // With {3, 5} held, {3, 4} keeps the held row, while {3, 5}, {4, 1} or no
                // readiness takes the fresh one.
                if (!held.readiness.isEmpty()
                    && (current.readiness.isEmpty()
                        || !(session_readiness_version(current)
                            < session_readiness_version(held)))) {
                    Mirrored_session replacement = current;
                    // These fields belong to the held list and not to the wire record, so they are
                    // carried over; without them an action would lose its target.
                    replacement.action_target_key = held.action_target_key;
                    replacement.target_kind = held.target_kind;
                    replacement.session_group = held.session_group;
                    replacement.search_text = held.search_text;
                    replacement.search_available = held.search_available;
                    held = std::move(replacement);
                    replaced = true;
                } else if (held.title.isEmpty()) {
                    held.title = current.title;
                }
            }
            // A replaced row already has ages reckoned to now, and adding delta would count the
            // time twice.
            if (!replaced) {
                advance(held.phase_age_ms);
                advance(held.activity_age_ms);
                advance(held.session_age_ms);
            }
        }
        for (Mirrored_session const& session : std::as_const(fresh)) {
            // A session with a card key is known by that key, or by its id if the held row had no
            // key. One without a key is known by id alone.
            bool const represented = session.card_key.isEmpty()
                ? held_ids.contains(session.session_id)
                : (held_card_keys.contains(session.card_key)
                      || held_ids_without_card.contains(session.session_id));
            // Sessions that are not running are not added while the list is held, so only live
            // work can extend it.
            if (!represented && session_lifecycle_is_running(session.lifecycle))
                result.append(session);
        }
        // While held, being in the list is enough to stay selected. Otherwise the selected session
        // must also be visible.
        selected_present =
            std::any_of(result.cbegin(), result.cend(), [this](Mirrored_session const& session) {
                return session.session_id == m_selected_session_id;
            });
    } else {
        result = std::move(fresh);
    }

    // During a restart the session may be missing for a while, so the selection is kept until that
    // is over.
    if (!m_selected_session_id.isEmpty() && !selected_present && !session_restart_in_progress()) {
        select_session(QString());
        if (!live())
            return false;
    }
    QHash<QString, QVariantMap> readiness_by_id;
    for (Mirrored_session const& session : std::as_const(result)) {
        if (!session.readiness.isEmpty())
            readiness_by_id.insert(session.session_id, session.readiness);
    }
    // Both members are set before the signal, so a handler that asks back finds the state that
    // matches the list it was given.
    m_session_readiness_by_id = std::move(readiness_by_id);
    m_published_sessions = result;
    Q_EMIT sessions_changed(result);
    if (!live())
        return false;
    if (!m_launched_session_id.isEmpty() && m_observed_sessions.contains(m_launched_session_id)) {
        // Taken out before the signal, so a rebuild started by the handler does not announce the
        // same session again. With the id cleared, the queue can be pumped below.
        QString const id = std::exchange(m_launched_session_id, QString());
        Q_EMIT session_started(id);
        if (!live())
            return false;
        pump_mutation_queue();
        if (!live())
            return false;
    }
    // A restart that knows its session id is checked against the list just published.
    if (m_pending_session_restart && !m_pending_session_restart->session_id.isEmpty()) {
        reconcile_session_restart();
        if (!live())
            return false;
    }
    return live();
}

// Drops a half-collected usage pair together with its timer and the byte count of the snapshot, so
// that the next connection starts its budget at zero.
void Corvantic_mobile_transport_source::clear_pending_usage()
{
    m_accounts_launchers_timer.stop();
    m_pending_usage_pair.reset();
    m_usage_snapshot_bytes = 0;
    m_usage_snapshot_budget_exceeded = false;
}

// Forgets the outstanding reads. A late answer then matches no request id and is not taken, and no
// refresh stays wanted from before.
void Corvantic_mobile_transport_source::clear_usage_requests()
{
    m_usage_activity_request_id.clear();
    m_usage_activity_refresh_wanted = false;
    m_usage_history_request_id.clear();
    m_usage_history_refresh_wanted = false;
    m_session_attention_request_id.clear();
    m_session_attention_refresh_wanted = false;
    m_session_presentations_request_id.clear();
    m_session_presentations_refresh_wanted = false;
    m_repository_presentations_request_id.clear();
    m_repository_presentations_refresh_wanted = false;
}

} // namespace corvantic_mobile
