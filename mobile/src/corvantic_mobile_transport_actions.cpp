// Session actions: admission, preparation and sending, the desktop's answers and correlated
// reads, retained observations with their guard, and quarantine.
#include "companion/protocol/message_encoding.h"
#include "companion/protocol/protocol_basics.h"
#include "companion/protocol/session_record.h"
#include "kzr_framework/post.h"
#include "mobile/src/corvantic_mobile_transport_source.h"
#include "mobile/src/mobile_diagnostics.h"
#include "mobile/src/transport_answer_checks.h"

#include <QJsonArray>
#include <QSet>
#include <QUuid>

#include <algorithm>

namespace corvantic_mobile {

namespace {

using namespace Qt::StringLiterals;
using corvantic::companion::Response_message;

// The failure class given with every close_and_reconnect call below.
constexpr auto protocol_failure = Locator_recovery_failure_class::pre_established_protocol_failure;
// Tested when an action is submitted and in the readiness check, not when an observation is
// stored; retain_session_action appends without looking at it.
constexpr qsizetype k_retained_session_actions = 64;
constexpr qsizetype k_session_action_targets = 128;

// Shared by the refused submission and the published reason, so both show the same words.
QString const& retention_text()
{
    static QString const text = u"Too many unconfirmed session actions are retained. Check their "
                                u"outcomes before choosing another action."_s;
    return text;
}

// These names also form the keys of the eligibility flags: "end" is looked up in a target as
// "end_enabled". A new action therefore needs a matching flag in the published targets.
bool known_action(QString const& action)
{
    return action == "close_remember"_L1 || action == "close_forget"_L1 || action == "end"_L1
        || action == "remove"_L1 || action == "resume"_L1;
}

// The type is tested first because toBool also converts: an integer 1 or the text "true" would
// pass without it. A missing key yields an invalid variant and so false.
bool true_flag(QVariant const& value)
{
    return value.typeId() == QMetaType::Bool && value.toBool();
}

QString phase_of(QJsonObject const& outcome)
{
    // A missing phase or one that is not a string becomes an empty string, which none of the
    // comparisons below accept.
    return outcome.value("phase"_L1).toString();
}

// A final phase is not enough: the outcome must also not be uncertain. Only entries that pass this
// may be dropped to make room for a new action.
bool settled(QJsonObject const& outcome)
{
    QString const phase = phase_of(outcome);
    return !session_action_outcome_uncertain(outcome)
        && (phase == "completed"_L1 || phase == "rejected"_L1);
}

QVariantMap phase_result(QString const& phase, QString const& action)
{
    return { { u"phase"_s, phase }, { u"action"_s, action } };
}

// Exactly "phase" and a string "message".
bool phase_with_message(QJsonObject const& operation)
{
    // Callers have already matched "phase", so a size of 2 together with a string "message" leaves
    // no room for any further key.
    return operation.size() == 2 && operation.value("message"_L1).isString();
}

} // namespace

QString Corvantic_mobile_transport_source::session_actions_epoch() const
{
    return m_actions_state_epoch;
}

bool Corvantic_mobile_transport_source::session_action_outcome_uncertain(QJsonObject const& outcome)
{
    // The namespace qualifier is needed: without it the name would resolve to this member, which
    // would call itself without end.
    return corvantic_mobile::session_action_outcome_uncertain(outcome);
}

bool Corvantic_mobile_transport_source::session_action_in_flight() const
{
    // True from the start of preparation, through sending, and on while an accepted action awaits
    // its final outcome.
    return m_pending_session_action.has_value();
}

bool Corvantic_mobile_transport_source::session_action_guard_up() const
{
    return m_session_action_guard;
}

// Resets the two read flags and leaves the stored submission and the pending action alone. With
// the synchronized flag down, session_actions_ready is false until a read succeeds again.
void Corvantic_mobile_transport_source::clear_session_action_submission()
{
    m_session_actions_synchronized = false;
    m_session_actions_refresh_wanted = false;
}

// Session actions draw their number from the same counter as other mutations, so none may be
// pending or queued when an action takes the next number.
bool Corvantic_mobile_transport_source::session_action_mutations_clear() const
{
    return !m_pending_mutation && m_mutation_queue.isEmpty()
        && m_mutation_state == Mutation_state::ready;
}

// The pointer leads into the retained list and holds only until that list is changed; copy what is
// needed before calling anything that may retain or erase an entry.
Corvantic_mobile_transport_source::Session_action_observation*
Corvantic_mobile_transport_source::find_session_action_observation(QString const& request_id)
{
    for (Session_action_observation& observation : m_retained_session_actions) {
        if (observation.session_action.request_id == request_id)
            return &observation;
    }
    return nullptr;
}

// Submission

QString Corvantic_mobile_transport_source::submit_session_action(
    QString const& action, QStringList const& target_keys, Session_action_admission admission)
{
    Guard const guard(this);
    // Makes room by dropping the oldest settled entries, since new ones are appended at the end.
    // With 64 held and the first settled one at index 3, that one goes and 63 remain. If none is
    // settled, nothing is lost and the action is refused with an empty id.
    while (m_retained_session_actions.size() >= k_retained_session_actions) {
        auto const oldest_settled = std::find_if(m_retained_session_actions.begin(),
            m_retained_session_actions.end(), [](Session_action_observation const& observation) {
                return settled(observation.outcome);
            });
        if (oldest_settled == m_retained_session_actions.end()) {
            Q_EMIT repository_notice(retention_text());
            return {};
        }
        m_retained_session_actions.erase(oldest_settled);
    }
    // The empty id makes any pending action count as a hindrance, so a second action cannot start
    // beside it. Between 1 and 128 targets are accepted.
    if (!session_actions_ready(QString()) || target_keys.isEmpty()
        || target_keys.size() > k_session_action_targets || !known_action(action)) {
        Q_EMIT repository_notice(
            u"Refresh the connected desktop before choosing a session action."_s);
        return {};
    }

    // Every key is resolved before any state changes, so one bad target refuses the whole action
    // and never sends a part of it.
    QVariantList targets;
    QSet<QString> given;
    QString previous_group;
    QString const enabled_key = action + u"_enabled"_s;
    for (QString const& key : target_keys) {
        QVariantMap target;
        for (QVariant const& published : std::as_const(m_session_action_targets)) {
            QVariantMap const map = published.toMap();
            if (map.value(u"target_key"_s).toString() == key) {
                target = map;
                break;
            }
        }
        QString const group = target.value(u"session_group"_s).toString();
        bool const repeated = given.contains(key);
        given.insert(key);
        // Refuses a repeated key, a key that is not published, a target not enabled for this
        // action, and a mix of groups. With groups a, a, b the third target fails; for the first
        // target there is no previous group to compare.
        if (repeated || target.isEmpty() || !true_flag(target.value(enabled_key))
            || (!previous_group.isEmpty() && group != previous_group)) {
            Q_EMIT repository_notice(
                u"A selected session is no longer eligible for this action."_s);
            return {};
        }
        previous_group = group;
        // A snapshot of the target as chosen. session_action_send_test later compares three of
        // these fields with the list published by then.
        QVariantMap copied;
        for (QString const& name :
            { u"target_key"_s, u"session_id"_s, u"target_kind"_s, u"session_group"_s, u"title"_s })
            copied.insert(name, target.value(name));
        targets.append(copied);
    }

    QString const request_id = QUuid::createUuid().toString(QUuid::WithoutBraces);
    corvantic::companion::Protocol_error error;
    QByteArray const bytes = corvantic::companion::encode_message(
        corvantic::companion::Request_message { request_id, m_next_mutation_sequence,
            u"sessions.actions.submit"_s,
            { { "action"_L1, action },
                { "target_keys"_L1, QJsonArray::fromStringList(target_keys) } } },
        &error);
    // Encoding comes before the pending action is stored, so a failure here leaves nothing to undo
    // and the sequence number unused.
    if (!error.ok() || bytes.isEmpty()) {
        Q_EMIT repository_notice(u"Could not encode the session action."_s);
        return {};
    }

    Pending_session_action pending;
    pending.request_id = request_id;
    pending.desktop_epoch = m_desktop_instance_epoch;
    pending.action = action;
    pending.target_keys = target_keys;
    pending.mutation_sequence = m_next_mutation_sequence;
    // Without an admission step the action counts as offered from the start, and
    // finish_unoffered_session_action will then no longer report it as unsent.
    pending.offered = !admission;
    pending.authorization_scope = authorization_scope();
    pending.targets = targets;
    // Starts at the action's own number and rises as higher sequences are seen for it; later
    // actions are held back while the shared counter is below it.
    pending.authority_sequence = m_next_mutation_sequence;
    // Must come before the new state is stored, so that a watcher left from an earlier preparation
    // cannot report into this action.
    release_session_action_preparation();
    m_session_action_submission.reset();
    m_pending_session_action = pending;
    // Listeners and the admission callback run in the middle of this method and may finish or
    // replace the pending action. The id and the offered flag together show whether it is still
    // the one begun here.
    auto const still_this = [&](bool offered) {
        return guard.holds() && m_pending_session_action
            && m_pending_session_action->request_id == request_id
            && m_pending_session_action->offered == offered;
    };

    if (admission) {
        Q_EMIT session_action_result_changed(request_id, phase_result(u"preparing"_s, action));
        // From here on the id is returned even when work stops early, because listeners have
        // already been told of this request.
        if (!guard.holds())
            return request_id;
        publish_session_actions_state();
        if (!guard.holds())
            return request_id;
        Session_action_preparation preparation =
            admission({ request_id, m_desktop_instance_epoch, m_next_mutation_sequence });
        // The action ended while the callback ran, so its future is cancelled instead of being
        // watched.
        if (!still_this(false)) {
            preparation.ready.cancel();
            return request_id;
        }
        // Freezes the encoded bytes with the conditions they were made under. The bytes contain
        // the sequence number, so they are of use only while that number is still the next one.
        m_session_action_submission = Session_action_submission { request_id, bytes,
            m_connection_generation, pending.mutation_sequence, pending.authorization_scope,
            std::move(preparation.still_current) };
        auto* watcher = new QFutureWatcher<bool>(this);
        m_session_action_preparation_watcher = watcher;
        connect(watcher, &QFutureWatcherBase::canceled, this,
            [this, watcher] { session_action_preparation_canceled(watcher); });
        connect(watcher, &QFutureWatcherBase::finished, this,
            [this, watcher] { session_action_preparation_finished(watcher); });
        m_session_action_preparation_timer.start();
        // Set after both connections, so that a future which has already finished or been
        // cancelled still reaches the handlers.
        watcher->setFuture(preparation.ready);
        return request_id;
    }

    Q_EMIT session_action_result_changed(request_id, phase_result(u"submitting"_s, action));
    if (!still_this(true))
        return request_id;
    publish_session_actions_state();
    if (!still_this(true))
        return request_id;
    // After a failed send the action stays pending and offered: it is treated as possibly
    // delivered and is not sent again here.
    if (!send_application_message(bytes) && guard.holds())
        close_and_reconnect(
            u"The session action outcome will be checked after reconnecting."_s, protocol_failure);
    return request_id;
}

// The member is cleared and the signals are disconnected before the cancel, so that cancelling
// cannot call back into the handlers. deleteLater is needed because this can run inside one of the
// watcher's own signals.
void Corvantic_mobile_transport_source::release_session_action_preparation()
{
    m_session_action_preparation_timer.stop();
    if (QFutureWatcher<bool>* watcher = m_session_action_preparation_watcher.data()) {
        m_session_action_preparation_watcher.clear();
        disconnect(watcher, nullptr, this, nullptr);
        watcher->future().cancel();
        watcher->deleteLater();
    }
}

void Corvantic_mobile_transport_source::session_action_preparation_canceled(QObject const* watcher)
{
    // Ignores a watcher that has been released or replaced; otherwise its late signal would end a
    // newer action.
    if (watcher != m_session_action_preparation_watcher.data())
        return;
    finish_unoffered_session_action(u"The removal request was cancelled before sending."_s);
}

bool Corvantic_mobile_transport_source::session_action_send_test() const
{
    // Run twice, before and after the "submitting" signal, because everything it compares can
    // change while listeners run.
    if (!m_session_action_submission || !m_pending_session_action)
        return false;
    Session_action_submission const& submission = *m_session_action_submission;
    Pending_session_action const& pending = *m_pending_session_action;
    // An absent still_current callback counts as no objection. The sequence must match exactly: a
    // request encoded with 12 is stale once the counter has reached 13. The pending action's own
    // id is passed to the readiness check so that it does not block itself.
    if ((submission.still_current && !submission.still_current())
        || submission.generation != m_connection_generation
        || submission.authorization_scope != authorization_scope()
        || pending.desktop_epoch != m_desktop_instance_epoch
        || pending.request_id != submission.request_id
        || submission.mutation_sequence != m_next_mutation_sequence
        || !session_actions_ready(pending.request_id))
        return false;
    QString const enabled_key = pending.action + u"_enabled"_s;
    // The target list may have been read again since the choice was made, so each target is looked
    // up afresh and must still be enabled.
    for (QVariant const& captured_value : pending.targets) {
        QVariantMap const captured = captured_value.toMap();
        QString const key = captured.value(u"target_key"_s).toString();
        auto const published = std::find_if(m_session_action_targets.cbegin(),
            m_session_action_targets.cend(), [&key](QVariant const& target) {
                return target.toMap().value(u"target_key"_s).toString() == key;
            });
        if (published == m_session_action_targets.cend())
            return false;
        QVariantMap const target = published->toMap();
        if (!true_flag(target.value(enabled_key)))
            return false;
        // The same key must still mean the same session, kind and group. The title is not
        // compared, so a renamed session does not stop the action.
        for (QString const& name : { u"session_id"_s, u"target_kind"_s, u"session_group"_s }) {
            if (target.value(name) != captured.value(name))
                return false;
        }
    }
    return true;
}

void Corvantic_mobile_transport_source::session_action_preparation_finished(QObject const* watcher)
{
    QFutureWatcher<bool>* const current = m_session_action_preparation_watcher.data();
    if (watcher != current)
        return;
    QFuture<bool> const future = current->future();
    // The order matters: result() is reached only when the future was not cancelled and does hold
    // a result.
    bool const prepared = !future.isCanceled() && future.resultCount() > 0 && future.result();
    if (!prepared || !session_action_send_test()) {
        finish_unoffered_session_action(u"This removal request was not sent. Its recorded session "
                                        u"will be checked again after reconnecting."_s);
        return;
    }
    // Detached by hand rather than through release_session_action_preparation, since the future
    // has finished and there is nothing left to cancel. It happens before the signal below, so
    // neither the timer nor the watcher can interfere with the sending.
    m_session_action_preparation_watcher.clear();
    disconnect(current, nullptr, this, nullptr);
    current->deleteLater();
    m_session_action_preparation_timer.stop();
    QPointer<Corvantic_mobile_transport_source> const self(this);
    // Copied, because a listener may clear the pending action while the signal is being delivered.
    Pending_session_action const pending = *m_pending_session_action;
    Q_EMIT session_action_result_changed(
        pending.request_id, phase_result(u"submitting"_s, pending.action));
    if (!self)
        return;
    // Last moment at which the action can still be called unsent; once offered is set, its outcome
    // depends on the desktop.
    if (!session_action_send_test()) {
        finish_unoffered_session_action(
            u"The removal request changed before sending. It was not sent."_s);
        return;
    }
    // Takes the bytes out and empties the submission in one step, so the same request cannot be
    // sent from it twice.
    QByteArray const bytes = std::exchange(m_session_action_submission, std::nullopt)->request;
    // Set before sending, so that a failure reported from within the send is handled as an unknown
    // outcome rather than as not sent.
    m_pending_session_action->offered = true;
    Guard const guard(this);
    if (!send_application_message(bytes) && guard.holds())
        close_and_reconnect(
            u"The session action outcome will be checked after reconnecting."_s, protocol_failure);
}

void Corvantic_mobile_transport_source::finish_unoffered_session_action(QString const& message)
{
    // An offered action is left alone, since it can no longer be said that the desktop did not
    // receive it.
    if (!m_pending_session_action || m_pending_session_action->offered)
        return;
    // The pending action is taken out first, so a repeated call finds nothing and a result is
    // posted once.
    Pending_session_action const pending = *std::exchange(m_pending_session_action, std::nullopt);
    m_session_action_submission.reset();
    release_session_action_preparation();
    // Listeners see the result after the caller's own change of state is complete.
    (void)kzr::qt::post(this, [this, pending, message] {
        // A listener may delete this object during either signal, hence the tests before each
        // further use.
        QPointer<Corvantic_mobile_transport_source> const self(this);
        Q_EMIT session_action_result_changed(pending.request_id,
            { { u"phase"_s, u"not_offered"_s }, { u"action"_s, pending.action },
                { u"message"_s, message } });
        if (!self)
            return;
        publish_session_actions_state();
        // With the pending action gone, mutations that waited behind it can move on.
        if (self)
            pump_mutation_queue();
    });
}

// Readiness, guard and published state

bool Corvantic_mobile_transport_source::session_actions_ready(QString const& request_id) const
{
    // A read must have succeeded on the established connection, because eligibility is judged from
    // the published targets.
    if (handover_sends_paused() || m_phase != Transport_phase::established
        || !m_session_actions_synchronized)
        return false;
    // A full list is a hindrance only when nothing in it can be dropped; with one settled entry,
    // submit_session_action makes the room itself.
    if (m_retained_session_actions.size() >= k_retained_session_actions
        && std::none_of(m_retained_session_actions.cbegin(), m_retained_session_actions.cend(),
            [](Session_action_observation const& observation) {
                return settled(observation.outcome);
            }))
        return false;
    // While a query runs, the targets are about to be replaced; while the guard is up, an earlier
    // action may still have taken effect.
    if (!m_session_actions_query_id.isEmpty() || m_session_action_guard
        || !m_launched_session_id.isEmpty())
        return false;
    // With an empty id any pending action blocks. With an id, only that same action passes, and
    // only as long as it has not been offered; this is what lets a prepared action reach its
    // sending.
    if (m_pending_session_action
        && (request_id.isEmpty() || m_pending_session_action->offered
            || m_pending_session_action->request_id != request_id))
        return false;
    if (!session_action_mutations_clear())
        return false;
    // An absent capability reads as 0, and a version other than 1 is refused as well.
    return m_negotiated_capabilities.value(u"sessions.actions"_s, 0) == 1;
}

void Corvantic_mobile_transport_source::publish_session_actions_state()
{
    Guard const guard(this);
    schedule_local_handover_progress();
    // Must run before readiness is computed, which reads the guard.
    update_session_action_guard();
    bool const retention_full = m_retained_session_actions.size() >= k_retained_session_actions
        && std::none_of(m_retained_session_actions.cbegin(), m_retained_session_actions.cend(),
            [](Session_action_observation const& observation) {
                return settled(observation.outcome);
            });
    bool const ready = session_actions_ready(QString());
    QString reason;
    // The first matching cause wins. When ready is true none of the earlier branches can apply, so
    // the reason stays empty; the wait text covers what remains, such as a pending action or a
    // queued mutation.
    if (m_phase != Transport_phase::established)
        reason = u"Connect to the desktop to use session actions."_s;
    else if (m_negotiated_capabilities.value(u"sessions.actions"_s, 0) != 1)
        reason = u"This connection does not support session actions."_s;
    else if (m_session_action_guard)
        reason = u"An action is unconfirmed. Check its status or acknowledge it in Sessions; "
                 u"acknowledgement does not confirm its outcome."_s;
    else if (m_mutation_state == Mutation_state::stopped)
        reason = u"Restart the companion app to enable actions again."_s;
    else if (retention_full)
        reason = retention_text();
    else if (m_session_actions_synchronized && ready)
        reason = QString();
    else if (m_session_actions_synchronized)
        reason = u"Wait for the current desktop action to finish."_s;
    else
        reason = u"Refreshing the desktop session list."_s;
    Q_EMIT session_actions_state_changed(ready, m_pending_session_action.has_value(), reason);
    if (guard.alive())
        Q_EMIT session_action_observations_changed();
}

void Corvantic_mobile_transport_source::update_session_action_guard()
{
    bool const version = m_negotiated_capabilities.value(u"sessions.actions"_s, 0) == 1;
    // Whether releases can be judged at all: it takes a live, synchronized connection whose action
    // state belongs to the present desktop epoch.
    bool const checkable = m_phase == Transport_phase::established && m_session_actions_synchronized
        && !authorization_scope().isEmpty() && m_actions_state_epoch == m_desktop_instance_epoch
        && version;
    // Recomputed from nothing on each call, so the guard falls by itself once no retained entry
    // raises it.
    m_session_action_guard = false;
    for (Session_action_observation& observation : m_retained_session_actions) {
        Pending_session_action const& action = observation.session_action;
        bool const same_context = !action.authorization_scope.isEmpty()
            && action.authorization_scope == authorization_scope()
            && action.desktop_epoch == m_desktop_instance_epoch;
        // The desktop has already shown a higher sequence than the one about to be used: with an
        // authority of 9 and a next number of 7 the guard goes up. This applies to settled entries
        // too, as it stands before the uncertainty test.
        if (same_context && m_next_mutation_sequence < action.authority_sequence)
            m_session_action_guard = true;
        if (!session_action_outcome_uncertain(observation.outcome))
            continue;
        // Release needs an acknowledgement first. For an action of another desktop epoch or
        // authorization scope that is enough; in the same context the desktop must also have
        // settled it and the counter must have caught up.
        if (!observation.acknowledged || !checkable)
            observation.admission_released = false;
        else if (!same_context)
            observation.admission_released = true;
        else
            observation.admission_released =
                observation.desktop_settled && session_action_authority_current(action);
        // Uncertain entries in another phase, such as "accepted", do not raise the guard here.
        if (phase_of(observation.outcome) == "indeterminate"_L1 && !observation.admission_released)
            m_session_action_guard = true;
    }
}

bool Corvantic_mobile_transport_source::session_action_authority_current(
    Pending_session_action const& action) const
{
    // Sequences can be compared only within one scope and one desktop epoch, so both must match
    // before the numbers mean anything.
    return m_phase == Transport_phase::established && !m_transport_stopped
        && action.authorization_scope == authorization_scope()
        && action.desktop_epoch == m_desktop_instance_epoch
        && m_next_mutation_sequence >= action.authority_sequence
        && m_negotiated_capabilities.value(u"sessions.actions"_s, 0) == 1;
}

void Corvantic_mobile_transport_source::retain_session_action(
    Pending_session_action const& action, QJsonObject const& outcome, bool desktop_settled)
{
    // An existing entry is updated in place and keeps its position and its acknowledged flag, so
    // an action the user has acknowledged need not be acknowledged again after a status check.
    if (Session_action_observation* observation =
            find_session_action_observation(action.request_id)) {
        observation->session_action = action;
        observation->outcome = outcome;
        observation->desktop_settled = desktop_settled;
        observation->admission_released = false;
    } else {
        // A new entry starts neither acknowledged nor released.
        m_retained_session_actions.append({ action, outcome, false, false, desktop_settled });
    }
    // Recomputed at once, because readiness may be asked for before the state is next published.
    update_session_action_guard();
}

// Reads, checks and acknowledgement

void Corvantic_mobile_transport_source::retire_session_actions_query()
{
    // Once the id is cleared, a late answer to this query matches nothing in
    // handle_session_actions_response.
    m_session_actions_query_id.clear();
    m_checked_session_action.reset();
    m_session_action_observation_timer.stop();
}

void Corvantic_mobile_transport_source::read_session_actions(Pending_session_action const* action)
{
    // Blocks new actions until the answer arrives, since the held targets may be out of date.
    m_session_actions_synchronized = false;
    QJsonObject arguments;
    // Naming a sequence asks for the status of that action along with the targets. It is sent as
    // text because a double cannot hold every 64-bit number: 2^53 + 1 would become 2^53.
    if (action)
        arguments.insert("mutation_sequence"_L1, QString::number(action->mutation_sequence));
    QString const request_id = QUuid::createUuid().toString(QUuid::WithoutBraces);
    m_session_actions_query_id = request_id;
    // Copied by value, because the caller's action may not outlive the call while the answer
    // arrives later.
    m_checked_session_action =
        action ? std::optional<Pending_session_action>(*action) : std::nullopt;
    // This read meets the earlier wish; if the flag is set again while it runs, its answer is
    // treated as stale and another read follows.
    m_session_actions_refresh_wanted = false;
    // The generation lets an answer from an earlier connection be discarded, and the sequence
    // becomes the lower bound for a plain read's answer.
    m_session_actions_query_generation = m_connection_generation;
    m_session_actions_query_sequence = m_next_mutation_sequence;
    // Only a check of a particular action has a time limit here; a plain read does not start this
    // timer.
    if (action)
        m_session_action_observation_timer.start();
    Guard const guard(this);
    bool const sent = send_request(request_id, u"sessions.actions.read"_s, arguments);
    if (!guard.holds())
        return;
    if (!sent)
        close_and_reconnect(
            u"Could not read the desktop session action state."_s, protocol_failure);
    else
        publish_session_actions_state();
}

bool Corvantic_mobile_transport_source::check_session_action_status(QString const& request_id)
{
    Session_action_observation const* observation = find_session_action_observation(request_id);
    // One query runs at a time, and a check may not push in beside a different pending action,
    // whose answer would change the same counter.
    if (!observation || observation->session_action.authorization_scope.isEmpty()
        || !session_action_authority_current(observation->session_action)
        || !m_session_actions_query_id.isEmpty()
        || (m_pending_session_action && m_pending_session_action->request_id != request_id))
        return false;
    QString const phase = phase_of(observation->outcome);
    if (phase != "indeterminate"_L1 && phase != "accepted"_L1)
        return false;
    // A copy, since the retained list may change while the read is being sent and published.
    Pending_session_action const action = observation->session_action;
    read_session_actions(&action);
    return true;
}

bool Corvantic_mobile_transport_source::acknowledge_session_action(QString const& request_id)
{
    Session_action_observation* observation = find_session_action_observation(request_id);
    // An accepted action is still under way at the desktop, so there is nothing to acknowledge
    // yet.
    if (!observation || observation->acknowledged
        || !session_action_outcome_uncertain(observation->outcome)
        || phase_of(observation->outcome) == "accepted"_L1)
        return false;
    // Acknowledging an action during its check abandons the check. Noted before the query is
    // retired, as that clears the record of it.
    bool const retired =
        m_checked_session_action && m_checked_session_action->request_id == request_id;
    if (retired)
        retire_session_actions_query();
    observation->acknowledged = true;
    Guard const guard(this);
    publish_capabilities();
    if (!guard.holds())
        return true;
    // The abandoned read had already lowered the synchronized flag, so a fresh read is needed to
    // make actions available again.
    if (retired && m_phase == Transport_phase::established)
        refresh_session_actions();
    else
        pump_mutation_queue();
    return true;
}

QVariantList Corvantic_mobile_transport_source::session_action_observations() const
{
    QVariantList list;
    list.reserve(m_retained_session_actions.size());
    for (Session_action_observation const& observation : m_retained_session_actions) {
        Pending_session_action const& action = observation.session_action;
        QString const phase = phase_of(observation.outcome);
        bool const uncertain = session_action_outcome_uncertain(observation.outcome);
        bool const checking =
            m_checked_session_action && m_checked_session_action->request_id == action.request_id;
        // Begins with the desktop's outcome; the inserts below replace keys of the same name, so
        // the locally recorded request data wins.
        QVariantMap map = observation.outcome.toVariantMap();
        map.insert(u"request_id"_s, action.request_id);
        map.insert(u"authorization_scope"_s, action.authorization_scope);
        map.insert(u"desktop_epoch"_s, action.desktop_epoch);
        map.insert(u"sequence"_s, QString::number(action.mutation_sequence));
        map.insert(u"action"_s, action.action);
        map.insert(u"targets"_s, action.targets);
        map.insert(u"target_keys"_s, action.target_keys);
        map.insert(u"settled_outcomes"_s, action.settled_outcomes.toVariantList());
        map.insert(u"acknowledged"_s, observation.acknowledged);
        map.insert(u"uncertain"_s, uncertain);
        map.insert(u"admission_released"_s, observation.admission_released);
        map.insert(u"checking"_s, checking);
        // Must stay in step with the conditions in check_session_action_status, or the interface
        // would offer a check that is then refused.
        map.insert(u"check_enabled"_s,
            (phase == "accepted"_L1 || phase == "indeterminate"_L1)
                && !action.authorization_scope.isEmpty() && session_action_authority_current(action)
                && m_session_actions_query_id.isEmpty()
                && !(m_pending_session_action
                    && m_pending_session_action->request_id != action.request_id));
        // Mirrors the tests in acknowledge_session_action.
        map.insert(u"acknowledge_enabled"_s,
            uncertain && phase != "accepted"_L1 && !observation.acknowledged);
        list.append(map);
    }
    return list;
}

void Corvantic_mobile_transport_source::session_action_observation_timeout()
{
    // Nothing to do when the query was retired before the timeout was handled.
    if (!m_checked_session_action)
        return;
    Pending_session_action const checked = *m_checked_session_action;
    // Retired before the quarantine, so that an answer arriving late cannot change the outcome
    // about to be recorded. The copy above is needed because this clears the checked action.
    retire_session_actions_query();
    Guard const guard(this);
    quarantine_session_action(
        u"Checking this action timed out. Its outcome is still unknown."_s, {}, &checked);
    if (!guard.holds())
        return;
    publish_session_actions_state();
    if (guard.holds())
        pump_mutation_queue();
}

// Outcomes

bool Corvantic_mobile_transport_source::finish_session_action(
    QJsonObject const& outcome, Pending_session_action const* action, bool from_status_read)
{
    Guard const guard(this);
    // Signals and publishing can bring the connection down, so the result is true only if the
    // phase is the same at the end as here.
    Transport_phase const phase_before = m_phase;
    std::optional<Pending_session_action> subject;
    if (action) {
        subject = *action;
    } else {
        if (!m_pending_session_action)
            return true;
        // No answer can belong to an action that was not sent, so it ends as not offered.
        if (!m_pending_session_action->offered) {
            finish_unoffered_session_action(outcome.value("message"_L1).toString());
            return true;
        }
        subject = *m_pending_session_action;
    }
    Pending_session_action copy = *subject;
    QJsonObject result = outcome;
    QString const phase = phase_of(result);
    // These phases apply to the action as a whole, so the list for each target is filled from what
    // had been settled, with the phase and message for the rest.
    if (phase == "rejected"_L1 || phase == "indeterminate"_L1) {
        result.insert("outcomes"_L1,
            fill_session_action_outcomes(copy.target_keys, copy.settled_outcomes, phase,
                result.value("message"_L1).toString()));
    } else if (phase == "accepted"_L1 || phase == "completed"_L1) {
        // Earlier results for single targets are merged with the new ones, and the merged list is
        // kept in the copy so that the next answer builds on it. A list that cannot be merged puts
        // the action in quarantine.
        Session_action_outcome_merge const merge = merge_session_action_outcomes(copy.action, phase,
            copy.target_keys, copy.settled_outcomes, result.value("outcomes"_L1));
        if (!merge.error.isEmpty()) {
            quarantine_session_action(merge.error, {}, &copy);
            return false;
        }
        copy.settled_outcomes = merge.outcomes;
        result.insert("outcomes"_L1, merge.outcomes);
    } else {
        // Also reached when the phase is missing or is not a string.
        quarantine_session_action(
            u"The desktop returned an unsupported session action outcome."_s, {}, &copy);
        return false;
    }
    result.insert("action"_L1, copy.action);
    Session_action_observation const* observation =
        find_session_action_observation(copy.request_id);
    bool const observed = observation != nullptr;
    if (phase == "accepted"_L1) {
        // A settled action cannot go back to being under way, so this is taken as a contradiction
        // and not as progress.
        if (observation && observation->desktop_settled) {
            quarantine_session_action(
                u"The desktop contradicted its previous action status."_s, {}, &copy);
            return false;
        }
        // Keeps the action pending until its final outcome, including one found again through a
        // status check after a reconnect.
        m_pending_session_action = copy;
    } else {
        // The other phases end the action, so both its check and its pending state are cleared,
        // each only if it belongs to this request.
        if (m_checked_session_action && m_checked_session_action->request_id == copy.request_id)
            retire_session_actions_query();
        if (m_pending_session_action && m_pending_session_action->request_id == copy.request_id)
            m_pending_session_action.reset();
    }
    // A certain outcome with no earlier entry is announced but not retained; an existing entry is
    // brought up to date. An indeterminate outcome counts as settled by the desktop only when it
    // came from a status read, which is what later allows an acknowledgement to release it.
    if (session_action_outcome_uncertain(result) || observed)
        retain_session_action(copy, result,
            phase == "completed"_L1 || phase == "rejected"_L1
                || (from_status_read && phase == "indeterminate"_L1));
    Q_EMIT session_action_result_changed(copy.request_id, result.toVariantMap());
    auto const same = [&] { return guard.holds() && m_phase == phase_before; };
    if (!same())
        return false;
    publish_session_actions_state();
    return same();
}

void Corvantic_mobile_transport_source::quarantine_session_action(
    QString const& message, QStringList const& forced_targets, Pending_session_action const* action)
{
    if (!action && !m_pending_session_action)
        return;
    Pending_session_action quarantined = action ? *action : *m_pending_session_action;
    // The stored copy is preferred to the one passed in, as it may hold a higher authority
    // sequence and more settled targets.
    if (m_pending_session_action && m_pending_session_action->request_id == quarantined.request_id)
        quarantined = *m_pending_session_action;
    else if (Session_action_observation const* observation =
                 find_session_action_observation(quarantined.request_id))
        quarantined = observation->session_action;
    // Within the same context the bar rises to the present counter: an authority of 5 with a next
    // number of 8 becomes 8. Numbers from another epoch or scope are not comparable and are left
    // alone.
    if (quarantined.authorization_scope == authorization_scope()
        && quarantined.desktop_epoch == m_desktop_instance_epoch)
        quarantined.authority_sequence =
            std::max(quarantined.authority_sequence, m_next_mutation_sequence);
    if (m_checked_session_action && m_checked_session_action->request_id == quarantined.request_id)
        retire_session_actions_query();
    // Clears the pending slot and any preparation only when they belong to this action; a
    // different pending action is not touched.
    if (m_pending_session_action
        && m_pending_session_action->request_id == quarantined.request_id) {
        m_pending_session_action.reset();
        m_session_action_submission.reset();
        release_session_action_preparation();
    }
    // The effect on the sessions is unknown, so the targets must be read again before another
    // action.
    m_session_actions_synchronized = false;

    QJsonArray outcomes;
    // Builds one entry for each target, in the order of target_keys. With targets a, b and c of
    // which a was settled, a keeps its result and b and c become indeterminate; a target in
    // forced_targets loses even a settled result.
    for (QString const& key : std::as_const(quarantined.target_keys)) {
        QJsonObject kept;
        if (!forced_targets.contains(key)) {
            for (QJsonValue const& value : std::as_const(quarantined.settled_outcomes)) {
                if (value.toObject().value("target_key"_L1).toString() == key) {
                    kept = value.toObject();
                    break;
                }
            }
        }
        if (kept.isEmpty())
            kept = { { "target_key"_L1, key }, { "status"_L1, u"indeterminate"_s },
                { "message"_L1, message } };
        outcomes.append(kept);
    }
    QJsonObject const outcome { { "phase"_L1, u"indeterminate"_s },
        { "action"_L1, quarantined.action }, { "message"_L1, message },
        { "outcomes"_L1, outcomes } };
    // Not settled by the desktop, so in the same context an acknowledgement alone will not lift
    // the guard; a status read has to settle it first.
    retain_session_action(quarantined, outcome, false);
    Guard const guard(this);
    Q_EMIT session_action_result_changed(quarantined.request_id, outcome.toVariantMap());
    // The outcome is already stored by now, so leaving early loses the notice but not the record.
    if (!guard.holds() || m_transport_stopped)
        return;
    publish_capabilities();
    if (!guard.holds() || m_transport_stopped)
        return;
    Q_EMIT repository_notice(message
        + u" It was not retried. Check its status in Sessions. Acknowledgement does not confirm "
          u"what happened."_s);
}

// The desktop's answers

bool Corvantic_mobile_transport_source::handle_session_actions_response(
    Response_message const& response)
{
    Guard const guard(this);
    auto const current = [&] {
        return guard.holds() && m_phase == Transport_phase::established && !m_transport_stopped;
    };
    if (m_pending_session_action && m_pending_session_action->offered
        && m_pending_session_action->request_id == response.request_id) {
        Pending_session_action const pending = *m_pending_session_action;
        // The answer must name the action's own sequence and may not move the counter back. For an
        // action sent with 7, success needs a next number of at least 8, while a refusal may leave
        // it at 7.
        bool const well_formed = response.mutation_sequence && response.next_mutation_sequence
            && *response.mutation_sequence == pending.mutation_sequence
            && *response.next_mutation_sequence >= m_next_mutation_sequence
            && (!response.ok || *response.next_mutation_sequence > *response.mutation_sequence);
        if (!well_formed) {
            quarantine_session_action(
                u"The desktop session action sequence was invalid."_s, {}, &pending);
            if (current())
                close_and_reconnect(
                    u"The desktop session action sequence was invalid."_s, protocol_failure);
            return true;
        }
        // Taken over before the outcome is handled, because the guard and the quarantine both
        // compare against the counter.
        m_next_mutation_sequence = *response.next_mutation_sequence;
        m_session_actions_synchronized = false;
        m_pending_session_action->authority_sequence =
            std::max(m_pending_session_action->authority_sequence, m_next_mutation_sequence);
        QJsonObject outcome = response.result;
        // A refused request has no outcome of its own, so it is turned into a rejection with the
        // desktop's message or a stock text.
        if (!response.ok) {
            QString const message = response.error && !response.error->message.isEmpty()
                ? response.error->message
                : u"The desktop rejected this action."_s;
            outcome = { { "phase"_L1, u"rejected"_s }, { "message"_L1, message } };
        }
        bool const finished = finish_session_action(outcome, nullptr, false);
        // The targets are stale after any answer. They are read again after a normal finish, and
        // also when the outcome was quarantined but the connection still stands.
        if ((finished && current()) || (current() && m_session_action_guard))
            refresh_session_actions();
        return true;
    }
    // Returning false tells the caller that the answer is not for session actions.
    if (m_session_actions_query_id.isEmpty() || response.request_id != m_session_actions_query_id)
        return false;
    // Saved first, because retiring the query clears it.
    std::optional<Pending_session_action> const checked = m_checked_session_action;
    retire_session_actions_query();
    // The answer belongs to an earlier connection: it is consumed, but its content is ignored.
    if (m_session_actions_query_generation != m_connection_generation)
        return true;
    if (!response.ok) {
        m_session_actions_synchronized = false;
        QString const message = response.error && !response.error->message.isEmpty()
            ? response.error->message
            : u"The desktop session actions are unavailable."_s;
        // Sent directly instead of through publish_session_actions_state, which would put its own
        // reason in place of the desktop's message. The checked action keeps its previous outcome.
        Q_EMIT session_actions_state_changed(false, m_pending_session_action.has_value(), message);
        if (!current())
            return true;
        Q_EMIT session_action_observations_changed();
        if (current())
            pump_mutation_queue();
        return true;
    }
    apply_session_action_targets(response, checked);
    return true;
}

bool Corvantic_mobile_transport_source::apply_session_action_targets(
    Response_message const& response, std::optional<Pending_session_action> const& checked)
{
    Guard const guard(this);
    auto const current = [&] {
        return guard.holds() && m_phase == Transport_phase::established && !m_transport_stopped;
    };
    QJsonObject const& result = response.result;
    // A status check must not fall below what is already known of that action. A plain read is
    // measured against the counter as it was when the read was sent, because other mutations may
    // have moved it since.
    quint64 const floor = checked ? std::max(m_next_mutation_sequence, checked->authority_sequence)
                                  : m_session_actions_query_sequence;
    bool const readiness = m_negotiated_capabilities.value(u"sessions.readiness"_s, 0) == 1;
    Session_action_read_check read = check_session_action_read(result, floor, readiness);
    // An invalid header closes the connection before any value is taken over. The log gives
    // next_valid beside received_next, as a missing number is also printed as 0.
    if (!read.header_valid) {
        write_mobile_diagnostic(QtDebugMsg,
            u"CORVANTIC_COMPANION_CONNECTION code=COMPANION_ACTION_HEADER next_valid=%1 "
            u"received_next=%2 retained_next=%3 targets_array=%4 targets=%5"_s
                .arg(read.next ? 1 : 0)
                .arg(read.next.value_or(0))
                .arg(m_next_mutation_sequence)
                .arg(read.targets_array ? 1 : 0)
                .arg(read.target_count),
            mobile_diagnostic_category());
        close_and_reconnect(
            u"The desktop session action publication was invalid."_s, protocol_failure);
        return false;
    }
    // A negative index means that no target was faulty; otherwise it names the target and field at
    // fault, and the whole list is refused.
    if (read.target_index >= 0) {
        QString text = u"CORVANTIC_COMPANION_CONNECTION code=COMPANION_ACTION_TARGET "
                       u"target_index=%1 targets=%2 field=%3"_s.arg(read.target_index)
                           .arg(read.target_count)
                           .arg(read.field);
        if (read.field == "session_group/lifecycle"_L1) {
            QJsonObject const target =
                result.value("targets"_L1).toArray().at(read.target_index).toObject();
            text += u" lifecycle=%1 group=%2"_s.arg(
                target.value("session"_L1).toObject().value("lifecycle"_L1).toString(),
                target.value("session_group"_L1).toString());
        }
        write_mobile_diagnostic(QtDebugMsg, text, mobile_diagnostic_category());
        close_and_reconnect(u"The desktop session action target was invalid."_s, protocol_failure);
        return false;
    }
    quint64 const next = *read.next;
    // Kept in locals until the checked action has been handled, so a failure there leaves the held
    // targets as they were.
    QVariantList published = std::move(read.targets);
    QList<Mirrored_session> sessions = std::move(read.sessions);
    // Never moves backwards: a read sent at 10 and answered with 11 after the counter reached 12
    // leaves it at 12. It must come before the authority test below, which compares this counter.
    m_next_mutation_sequence = std::max(m_next_mutation_sequence, next);

    if (checked) {
        // Looked up again because the action may have gained results or ended since the read was
        // sent. If it is found nowhere, the targets are still applied.
        std::optional<Pending_session_action> subject;
        if (m_pending_session_action && m_pending_session_action->request_id == checked->request_id)
            subject = *m_pending_session_action;
        else if (Session_action_observation const* observation =
                     find_session_action_observation(checked->request_id))
            subject = observation->session_action;
        if (subject && session_action_authority_current(*subject)) {
            QJsonObject const operation = result.value("operation"_L1).toObject();
            QString const phase = phase_of(operation);
            // True when the desktop has passed this action's number, which means that the number
            // was used.
            bool const below = subject->mutation_sequence < next;
            // An accepted or completed action with sequence 7 needs a next number of at least 8.
            // Indeterminate needs that as well as the exact phase and message form, while rejected
            // needs the form alone, since a refusal may leave the number unused.
            bool const invalid = ((phase == "accepted"_L1 || phase == "completed"_L1) && !below)
                || (phase == "indeterminate"_L1 && (!below || !phase_with_message(operation)))
                || (phase == "rejected"_L1 && !phase_with_message(operation));
            if (invalid) {
                quarantine_session_action(
                    u"The desktop reported an invalid correlated action status."_s, {}, &*subject);
                if (current())
                    close_and_reconnect(
                        u"The desktop reported an action outcome without accepting its sequence."_s,
                        protocol_failure);
                return false;
            }
            subject->authority_sequence = std::max(subject->authority_sequence, next);
            // The stored copy is raised too, because a quarantine prefers it to the local one and
            // would otherwise go back to the lower value.
            if (m_pending_session_action
                && m_pending_session_action->request_id == subject->request_id)
                m_pending_session_action->authority_sequence = subject->authority_sequence;
            else if (Session_action_observation* observation =
                         find_session_action_observation(subject->request_id))
                observation->session_action.authority_sequence = subject->authority_sequence;
            // The new targets are dropped when the outcome could not be applied; with the
            // connection intact and the guard up, a new read is started instead.
            if (!finish_session_action(operation, &*subject, true) || !current()) {
                if (current() && m_session_action_guard)
                    refresh_session_actions();
                return false;
            }
        }
    }

    if (!current())
        return false;
    // Taken and cleared before listeners run, so that a wish they express during this publication
    // is kept for the next read.
    bool const reread = std::exchange(m_session_actions_refresh_wanted, false);
    m_session_action_targets = published;
    m_held_session_actions = sessions;
    m_held_session_actions_taken_ms = m_monotonic_clock.elapsed();
    m_session_actions_held = true;
    // If another read was wanted meanwhile, this list is shown but actions stay disabled until the
    // newer one arrives.
    m_session_actions_synchronized = !reread;
    Q_EMIT session_action_targets_changed(m_session_action_targets);
    if (!current())
        return false;
    // Runs after the new sessions are stored, which are then held for later rebuilds; a failure
    // counts as a protocol failure unless the connection has already changed.
    if (!rebuild_sessions()) {
        if (current())
            close_and_reconnect(u"Desktop session values were unsupported."_s, protocol_failure);
        return false;
    }
    if (!current())
        return false;
    publish_capabilities();
    if (!current())
        return false;
    pump_mutation_queue();
    // Pumping the queue or a listener may have started a query already, and a second one would
    // overwrite its id.
    if (reread && current() && m_session_actions_query_id.isEmpty())
        refresh_session_actions();
    return true;
}

} // namespace corvantic_mobile
