// The mirror's session actions and its queue of saved removal requests.
#include "companion/protocol/protocol_basics.h"
#include "mobile/src/corvantic_mobile_mirror.h"

#include <QPointer>
#include <QSet>
#include <QUuid>

#include <utility>

using namespace Qt::StringLiterals;

namespace corvantic_mobile {

namespace {

// At most this many session-action results are held, the newest ones.
constexpr qsizetype retained_action_results = 64;
// A selection of 128 keys passes and one of 129 is refused as a whole; nothing is cut down to fit.
constexpr qsizetype maximum_action_targets = 128;
// Counts the records of all desktops together, because removal_records() gathers them into one set
// for the store.
constexpr qsizetype maximum_removal_records = 8192;
constexpr qsizetype maximum_title_units = 120;

// An already finished answer, so that a step with nothing to wait for can be chained with then()
// like a real save.
QFuture<bool> finished_with(bool value)
{
    return QtFuture::makeReadyValueFuture(value);
}

// A missing key, or a state map that does not exist, reads as false, so callers need not check for
// presence first.
bool flag(QVariantMap const& map, QString const& key)
{
    return map.value(key).toBool();
}

// A missing key reads as an empty string, which is why a state without a status matches none of
// the named ones.
QString text(QVariantMap const& map, QString const& key)
{
    return map.value(key).toString();
}

// Only removal states carry a nested record; for other actions this is an empty map.
QVariantMap record_of(QVariantMap const& state)
{
    return state.value(u"record"_s).toMap();
}

// A title as the file can hold it: at most 120 UTF-16 units, never half a surrogate pair.
QVariant stored_title(QVariant const& title)
{
    // A value that is not a string passes through unchanged and is left for
    // is_valid_removal_record() to judge.
    if (title.typeId() != QMetaType::QString)
        return title;
    QString value = title.toString();
    if (value.size() <= maximum_title_units)
        return value;
    // With a surrogate pair at indexes 119 and 120, a cut at 120 would keep only its high half, so
    // the length drops to 119 and the whole pair goes.
    qsizetype length = maximum_title_units;
    if (value.at(length - 1).isHighSurrogate())
        --length;
    value.truncate(length);
    return value;
}

} // namespace

// Properties.

bool Corvantic_mobile_mirror::session_actions_ready() const
{
    // The stored flag dates from the source's last state change, so the connection is checked
    // again at the time of asking.
    return m_actions_ready && online();
}

bool Corvantic_mobile_mirror::session_actions_pending() const
{
    return m_actions_pending;
}

QString Corvantic_mobile_mirror::session_actions_disabled_reason() const
{
    // The fixed text stands in only when actions are not ready and the source gave no reason of
    // its own.
    if (session_actions_ready() || !m_actions_disabled_reason.isEmpty())
        return m_actions_disabled_reason;
    return u"Reconnect before changing sessions."_s;
}

QVariantList Corvantic_mobile_mirror::session_action_targets() const
{
    // Works on a copy and lays the pending removals over it. m_action_targets must keep the
    // source's own values, because removal_target_matches() relies on its remove_enabled.
    QVariantList targets = m_action_targets;
    for (QVariant& value : targets) {
        QVariantMap target = value.toMap();
        QVariantMap const state = m_action_states.value(text(target, u"target_key"_s)).toMap();
        if (!flag(state, u"removal_pending"_s))
            continue;
        target.insert(u"removal_pending"_s, true);
        target.insert(u"revoke_removal_enabled"_s, true);
        target.insert(u"remove_enabled"_s, false);
        target.insert(u"resume_enabled"_s, false);
        // toMap() returned a copy, so the changed map has to be written back into the list
        // element.
        value = target;
    }
    return targets;
}

QVariantMap Corvantic_mobile_mirror::session_action_results() const
{
    return m_action_results;
}

QVariantMap Corvantic_mobile_mirror::session_action_states() const
{
    return m_action_states;
}

QVariantList Corvantic_mobile_mirror::session_action_observations() const
{
    return m_source.session_action_observations();
}

QVariantList Corvantic_mobile_mirror::pending_removals() const
{
    // Lists the removals of the selected desktop only. The message comes from the first case that
    // fits below, so the order of the tests decides: store trouble hides everything else, and a
    // running save hides the reasons for waiting.
    bool const clearing = m_clearing_removal_desktops.contains(m_action_desktop_id);
    QVariantList entries;
    for (auto it = m_action_states.cbegin(); it != m_action_states.cend(); ++it) {
        QVariantMap const state = it.value().toMap();
        if (!flag(state, u"removal_pending"_s))
            continue;
        QVariantMap const record = record_of(state);
        QString const status = text(state, u"status"_s);
        QString const message = text(state, u"message"_s);
        // This is the state in the record, not the status beside it. A request still being saved
        // has status "saving" while its record already says "queued"; once admitted the record
        // says "handed_off" and counts as no longer queued.
        bool const queued = text(record, u"state"_s) == u"queued"_s;
        QString shown;
        if (!m_removal_store_loaded) {
            shown = m_removal_unavailable_reason;
        } else if (flag(state, u"cancelling"_s)) {
            shown = u"Saving cancellation."_s;
        } else if (status == u"saving"_s) {
            shown = u"Saving removal request."_s;
        } else if (!queued) {
            // The request has left the queue here, so it is either settled or its fate is unknown.
            // A message from the desktop takes precedence over the fixed texts.
            if (!message.isEmpty())
                shown = message;
            else if (status == u"rejected"_s)
                shown = u"The desktop refused this removal."_s;
            else if (status == u"completed"_s)
                shown = u"Removal completed. Waiting for updated Sessions."_s;
            else
                shown = u"The removal result is unconfirmed. It will not be sent again."_s;
        } else if (text(record, u"authorization_scope"_s) != m_source.authorization_scope()) {
            shown = u"Waiting for the original authorized connection. Cancel this request to stop "
                    u"waiting."_s;
        } else if (text(record, u"desktop_epoch"_s) != m_source.session_actions_epoch()) {
            // The record keeps the epoch in which it was made. With a different epoch
            // removal_target_matches() fails, so the request stays in the list unsent until it is
            // cancelled.
            shown = u"The desktop restarted. This recorded request has not been sent; cancel it "
                    u"before choosing a current session."_s;
        } else if (QVariantMap const target = published_target(it.key()); target.isEmpty()) {
            shown = u"The recorded session is unavailable. This removal has not been sent."_s;
        } else if (removal_target_matches(state, target)) {
            // A queued request has a message when an earlier attempt came back as "not_offered";
            // update_session_action_states() keeps the text given then.
            if (!message.isEmpty())
                shown = message;
            else
                shown = online() ? u"Waiting to send removal."_s
                                 : u"Removal will be checked after reconnecting."_s;
        } else {
            shown = u"The recorded session is no longer eligible for this removal."_s;
        }
        // Cancelling needs a working store, since the request has to disappear from the saved
        // records too, and it cannot be asked for twice.
        entries.append(QVariantMap {
            { u"target_key"_s, it.key() },
            { u"title"_s, record.value(u"title"_s) },
            { u"message"_s, shown },
            { u"queued"_s, queued },
            { u"cancel_enabled"_s,
                m_removal_store_loaded && !clearing && !flag(state, u"cancelling"_s) },
        });
    }
    return entries;
}

bool Corvantic_mobile_mirror::removal_requests_available() const
{
    // Clearing is tracked for each desktop, so wiping the requests of one leaves those of another
    // usable.
    return m_removal_store_loaded && !m_clearing_removal_desktops.contains(m_action_desktop_id);
}

QString Corvantic_mobile_mirror::removal_requests_disabled_reason() const
{
    if (m_clearing_removal_desktops.contains(m_action_desktop_id))
        return u"Clearing saved removal requests."_s;
    return m_removal_unavailable_reason;
}

// Submitting.

QString Corvantic_mobile_mirror::submit_session_action(
    QString const& action, QStringList const& target_keys)
{
    // Each refusal leaves through here: the reason becomes the last notice and the empty string
    // tells the caller that nothing was submitted. No member is touched after the signal.
    auto const refuse = [this](QString const& message) {
        m_last_notice = message;
        Q_EMIT last_notice_changed();
        return QString();
    };
    // These two ask about an action that was already sent, so they skip the checks for readiness
    // and for a running action. They return the target key instead of a request id.
    bool const status_action =
        action == u"check_action_status"_s || action == u"acknowledge_action"_s;
    if (status_action) {
        if (target_keys.size() != 1
            || !corvantic::companion::is_canonical_identity(target_keys.first()))
            return refuse(u"Choose one recorded session action."_s);
        QString const& key = target_keys.first();
        bool const done = action == u"check_action_status"_s
            ? m_source.check_session_action_status(key)
            : m_source.acknowledge_session_action(key);
        return done ? key : QString();
    }

    bool const remove = action == u"remove"_s;
    bool const revoke = action == u"revoke_removal"_s;
    if (remove || revoke) {
        // Removals and their cancellation are only recorded here and sent later, so unlike the
        // other actions they do not need the desktop to be online or idle. What they do need is a
        // loaded store that is not being cleared.
        if (m_clearing_removal_desktops.contains(m_action_desktop_id))
            return refuse(u"Clearing pending removal requests."_s);
        if (!m_removal_store_loaded)
            return refuse(m_removal_unavailable_reason);
        // Scope and epoch are written into the record and compared before sending, so a removal
        // cannot be recorded without them. Cancelling only drops a record and needs neither.
        if (remove
            && (m_source.authorization_scope().isEmpty()
                || !corvantic::companion::is_canonical_identity(m_source.session_actions_epoch())))
            return refuse(
                u"Reconnect to an authorized desktop before recording a removal request."_s);
    } else {
        if (!m_actions_ready || !online())
            return refuse(m_actions_disabled_reason.isEmpty()
                    ? u"Reconnect before changing sessions."_s
                    : m_actions_disabled_reason);
        if (m_actions_pending)
            return refuse(u"A session action is in progress."_s);
    }

    // The action name is also used to build keys such as "end_enabled" below, so only these names
    // may get that far.
    static QSet<QString> const actions { u"close_remember"_s, u"close_forget"_s, u"end"_s,
        u"remove"_s, u"resume"_s, u"revoke_removal"_s };
    if (!actions.contains(action) || target_keys.isEmpty()
        || target_keys.size() > maximum_action_targets)
        return refuse(u"Invalid session action selection."_s);

    if (remove) {
        // Keys that already have a pending removal add nothing to the count. With 8190 records
        // held, two new keys reach 8192 and are accepted, while three reach 8193 and the whole
        // selection is refused.
        qsizetype retained = removal_records().size();
        for (QString const& key : target_keys) {
            if (!flag(m_action_states.value(key).toMap(), u"removal_pending"_s))
                ++retained;
        }
        if (retained > maximum_removal_records)
            return refuse(u"Too many pending removal requests are retained."_s);
    }

    // One id covers the whole selection. It marks the request until it gets a request id from the
    // source, and lets later callbacks tell it from a newer request for the same session.
    QString const intent_id = QUuid::createUuid().toString(QUuid::WithoutBraces);
    QSet<QString> seen;
    QString group;
    QList<QVariantMap> records;
    // This list has the pending removals laid over it, so a session already waiting for removal
    // shows remove_enabled as false and cannot be queued a second time.
    QVariantList const targets = session_action_targets();
    // The loop only checks and collects. No state changes until all keys have passed, so a refusal
    // at the last key leaves nothing half done.
    for (QString const& key : target_keys) {
        if (key.isEmpty() || seen.contains(key))
            return refuse(u"Invalid session action selection."_s);
        seen.insert(key);
        QVariantMap const state = m_action_states.value(key).toMap();
        if (revoke) {
            if (flag(state, u"cancelling"_s))
                return refuse(u"Wait for the cancellation to finish saving."_s);
            if (!flag(state, u"removal_pending"_s))
                return refuse(u"This session has no pending removal."_s);
            // The session need not be listed any more for its request to be withdrawn, so the
            // target checks below are skipped.
            continue;
        }
        QVariantMap target;
        for (QVariant const& value : targets) {
            QVariantMap const candidate = value.toMap();
            if (text(candidate, u"target_key"_s) == key) {
                target = candidate;
                break;
            }
        }
        if (target.isEmpty())
            return refuse(u"A selected session is no longer available."_s);
        // Blocked covers an action that is still running as well as one whose result is unknown; a
        // second action must not overtake either.
        if (flag(state, u"blocked"_s))
            return refuse(u"This session action has not settled yet."_s);
        QString const target_group = text(target, u"session_group"_s);
        bool group_fits = false;
        if (action == u"resume"_s)
            group_fits = target_group == u"resumable"_s;
        else if (remove)
            group_fits = target_group == u"resumable"_s || target_group == u"non_resumable"_s;
        else
            group_fits = target_group == u"live"_s;
        // The first fitting target fixes the group for the whole selection. A removal may take
        // resumable or non_resumable sessions but not both at once: after a resumable one, a
        // non_resumable one fails the comparison below.
        if (group.isEmpty() && group_fits)
            group = target_group;
        if (!group_fits || target_group != group || !flag(target, action + u"_enabled"_s)) {
            // A reason supplied with the target is shown even if it is empty; the fixed text is
            // used only when the key is absent.
            auto const reason = target.constFind(action + u"_reason"_s);
            return refuse(reason != target.cend()
                    ? reason->toString()
                    : u"This action is unavailable for a selected session."_s);
        }
        if (remove) {
            // A snapshot of what the user chose and under which connection.
            // removal_target_matches() later compares it with the published target, so a request
            // made for one session cannot be spent on another that reuses its key.
            QVariantMap record {
                { u"target_key"_s, key },
                { u"desktop_id"_s, m_action_desktop_id },
                { u"authorization_scope"_s, m_source.authorization_scope() },
                { u"desktop_epoch"_s, m_source.session_actions_epoch() },
                { u"intent_id"_s, intent_id },
                { u"state"_s, u"queued"_s },
            };
            // Fields the target lacks stay out of the record. A field missing on both sides still
            // compares equal later, as both read as an invalid value.
            for (QString const& field :
                { u"session_id"_s, u"target_kind"_s, u"session_group"_s, u"title"_s }) {
                if (target.contains(field))
                    record.insert(field, target.value(field));
            }
            record.insert(u"title"_s, stored_title(record.value(u"title"_s)));
            // Checked now, so that one odd target cannot spoil the file.
            if (!is_valid_removal_record(removal_record_key(record), record))
                return refuse(
                    u"The removal request does not identify an authorized recorded session."_s);
            records.append(record);
        }
    }

    if (!remove && !revoke)
        return submit_desktop_action(action, target_keys);
    if (revoke) {
        // The id is returned before the cancellation is on disk. Until then the states stay in
        // place, marked as cancelling.
        static_cast<void>(cancel_removals(m_action_desktop_id, target_keys));
        return intent_id;
    }
    return record_removals(intent_id, target_keys, records);
}

QString Corvantic_mobile_mirror::submit_desktop_action(
    QString const& action, QStringList const& target_keys)
{
    // The selected desktop is noted before the call and compared after it, because the source may
    // cause a switch, or the end of this object, before it returns. In either case the states
    // below must not be written.
    QString const desktop_id = m_action_desktop_id;
    QPointer<Corvantic_mobile_mirror> const alive(this);
    QString const request_id = m_source.submit_session_action(action, target_keys, {});
    if (!alive || request_id.isEmpty() || m_action_desktop_id != desktop_id)
        return request_id;
    for (QString const& key : target_keys) {
        // Blocked is set together with pending, so that submit_session_action() refuses another
        // action on these keys until an outcome settles them.
        m_action_states.insert(key,
            QVariantMap {
                { u"request_id"_s, request_id },
                { u"action"_s, action },
                { u"pending"_s, true },
                { u"blocked"_s, true },
                { u"status"_s, u"pending"_s },
                { u"message"_s, QString() },
            });
    }
    // A result may have arrived during the call, when no state carried this request id yet, so the
    // stored one is applied now. If there is none the map is empty and only the change signals go
    // out.
    update_session_action_states(
        m_action_desktop_id, request_id, m_action_results.value(request_id).toMap());
    return request_id;
}

QString Corvantic_mobile_mirror::record_removals(
    QString const& intent_id, QStringList const& target_keys, QList<QVariantMap> const& records)
{
    // The records run parallel to the keys: entry i belongs to key i. The states have to be in
    // place before persist_removals() is called, because it collects what it saves from them.
    for (qsizetype i = 0; i < target_keys.size(); ++i) {
        m_action_states.insert(target_keys.at(i),
            QVariantMap {
                { u"record"_s, records.at(i) },
                { u"request_id"_s, intent_id },
                { u"action"_s, u"remove"_s },
                { u"status"_s, u"saving"_s },
                { u"pending"_s, true },
                { u"blocked"_s, true },
                { u"removal_pending"_s, true },
            });
    }
    // When emitted() answers false the function leaves at once without touching a member, here and
    // after the other signals.
    if (!emitted(&Corvantic_mobile_mirror::session_action_states_changed))
        return intent_id;
    if (!emitted(&Corvantic_mobile_mirror::session_action_targets_replaced))
        return intent_id;
    // The save may end after another desktop was selected. The callback therefore keeps the id and
    // looks the states up again instead of holding a reference.
    QString const desktop_id = m_action_desktop_id;
    static_cast<void>(
        persist_removals().then(this, [this, desktop_id, intent_id, target_keys](bool saved) {
            QVariantMap& states = session_action_states_for(desktop_id);
            for (QString const& key : target_keys) {
                QVariantMap state = states.value(key).toMap();
                // Only states still waiting for this very save are moved on. A key that was
                // cancelled, or has a newer request since, keeps what it has.
                if (text(state, u"request_id"_s) != intent_id
                    || text(state, u"status"_s) != u"saving"_s || flag(state, u"cancelling"_s))
                    continue;
                // Only "queued" is picked up by dispatch_queued_removal(), so a request that could
                // not be saved is never sent.
                state.insert(u"status"_s, saved ? u"queued"_s : u"storage_failed"_s);
                states.insert(key, state);
            }
            if (!emitted(&Corvantic_mobile_mirror::session_action_states_changed))
                return;
            if (!emitted(&Corvantic_mobile_mirror::session_action_targets_replaced))
                return;
            // Requests of a desktop that is no longer selected stay queued until that desktop is
            // chosen again.
            if (saved && m_action_desktop_id == desktop_id)
                dispatch_queued_removal();
        }));
    return intent_id;
}

QVariantMap& Corvantic_mobile_mirror::session_action_states_for(QString const& desktop_id)
{
    // The selected desktop's states live in their own member and the rest in the map by id. Asking
    // for an unknown desktop creates an empty entry. Take the reference anew after a signal, since
    // a desktop switch moves the maps around.
    if (desktop_id == m_action_desktop_id)
        return m_action_states;
    return m_other_desktop_action_states[desktop_id];
}

void Corvantic_mobile_mirror::update_session_action_states(
    QString const& desktop_id, QString const& request_id, QVariantMap const& result)
{
    QString const phase = text(result, u"phase"_s);
    // The request is on its way, so a removal goes from "preparing" to "pending". From then on
    // cancel_removals() no longer cancels the preparation. Outcomes carried by the same result are
    // still handled below.
    if (phase == u"submitting"_s) {
        QVariantMap& states = session_action_states_for(desktop_id);
        for (auto it = states.begin(); it != states.end(); ++it) {
            QVariantMap state = it.value().toMap();
            if (text(state, u"request_id"_s) != request_id || !flag(state, u"removal_pending"_s))
                continue;
            state.insert(u"status"_s, u"pending"_s);
            it.value() = state;
        }
        if (!emitted(&Corvantic_mobile_mirror::session_action_states_changed))
            return;
    } else if (phase == u"not_offered"_s) {
        // The request did not go out, so its removals return to the queue under their old intent
        // id. Those being cancelled are left alone, or the cancellation would be undone.
        QVariantMap& states = session_action_states_for(desktop_id);
        QHash<QString, QString> requeued;
        for (auto it = states.begin(); it != states.end(); ++it) {
            QVariantMap state = it.value().toMap();
            if (text(state, u"request_id"_s) != request_id || !flag(state, u"removal_pending"_s)
                || flag(state, u"cancelling"_s))
                continue;
            QVariantMap record = record_of(state);
            record.insert(u"state"_s, u"queued"_s);
            // Request id and sequence belong to the failed attempt; the next admission writes new
            // ones.
            record.remove(u"request_id"_s);
            record.remove(u"sequence"_s);
            state.insert(u"record"_s, record);
            state.insert(u"request_id"_s, record.value(u"intent_id"_s));
            // Marked "saving" and not "queued", because the saved record still says "handed_off".
            // Sending again must wait until the stored state says queued, otherwise a later load
            // could not tell which of the two is true.
            state.insert(u"status"_s, u"saving"_s);
            state.insert(u"message"_s, text(result, u"message"_s));
            it.value() = state;
            // Key and intent id are remembered, so that the callback can skip a request that was
            // replaced while the save ran.
            requeued.insert(it.key(), text(record, u"intent_id"_s));
        }
        if (!requeued.isEmpty()) {
            static_cast<void>(
                persist_removals().then(this, [this, desktop_id, requeued](bool saved) {
                    QVariantMap& current = session_action_states_for(desktop_id);
                    for (auto it = requeued.cbegin(); it != requeued.cend(); ++it) {
                        QVariantMap state = current.value(it.key()).toMap();
                        if (text(state, u"status"_s) != u"saving"_s || flag(state, u"cancelling"_s)
                            || text(record_of(state), u"intent_id"_s) != it.value())
                            continue;
                        // This only makes the request eligible again; sending it takes a later
                        // call to dispatch_queued_removal().
                        state.insert(u"status"_s, saved ? u"queued"_s : u"storage_failed"_s);
                        current.insert(it.key(), state);
                    }
                    if (!emitted(&Corvantic_mobile_mirror::session_action_states_changed))
                        return;
                    Q_EMIT session_action_targets_replaced();
                }));
        }
        Q_EMIT session_action_states_changed();
        return;
    }

    bool records_changed = false;
    QVariantList const outcomes = result.value(u"outcomes"_s).toList();
    for (QVariant const& value : outcomes) {
        QVariantMap const outcome = value.toMap();
        QString const key = text(outcome, u"target_key"_s);
        // Looked up again for each outcome, because the notice signal at the end of the loop may
        // lead to a desktop switch that moves the states.
        QVariantMap& states = session_action_states_for(desktop_id);
        QVariantMap state = states.value(key).toMap();
        QString const current = text(state, u"status"_s);
        // Completed and rejected are final and later results cannot change them. An indeterminate
        // state is not, so a later status check can still settle it.
        if (text(state, u"request_id"_s) != request_id || current == u"completed"_s
            || current == u"rejected"_s)
            continue;
        QString const status = text(outcome, u"status"_s);
        if (status != u"completed"_s && status != u"rejected"_s && status != u"indeterminate"_s)
            continue;
        bool const removal = flag(state, u"removal_pending"_s);
        state.insert(u"pending"_s, false);
        // An unknown result keeps the session blocked. A settled removal stays blocked too, until
        // its state is released; other settled actions free the session. So a rejected resume
        // gives false and a rejected removal gives true.
        state.insert(u"blocked"_s, status == u"indeterminate"_s ? true : removal);
        state.insert(u"status"_s, status);
        state.insert(u"message"_s, text(outcome, u"message"_s));
        state.insert(u"resumed_session_id"_s, outcome.value(u"resumed_session_id"_s));
        if (removal) {
            QVariantMap record = record_of(state);
            // The outcome goes into the record as well, so that after a restart the request is
            // shown as settled and not as unconfirmed.
            record.insert(u"state"_s, status);
            state.insert(u"record"_s, record);
            records_changed = true;
        }
        states.insert(key, state);
        if (text(state, u"action"_s) == u"resume"_s && status != u"completed"_s) {
            QString notice = text(outcome, u"message"_s);
            if (notice.isEmpty())
                notice = status == u"indeterminate"_s
                    ? u"The resume result is unknown. Check Sessions before trying again."_s
                    : u"The conversation could not be resumed."_s;
            m_last_notice = notice;
            if (!emitted(&Corvantic_mobile_mirror::last_notice_changed))
                return;
        }
    }
    if (!emitted(&Corvantic_mobile_mirror::session_action_states_changed))
        return;
    if (!emitted(&Corvantic_mobile_mirror::session_action_targets_replaced))
        return;
    // One save covers all outcomes of this result, and it is skipped when no removal was among
    // them.
    if (records_changed)
        static_cast<void>(persist_removals());
}

// Reactions to the state source.

void Corvantic_mobile_mirror::on_session_action_targets_changed(QVariantList const& targets)
{
    m_action_targets = targets;
    QSet<QString> keys;
    for (QVariant const& target : targets)
        keys.insert(text(target.toMap(), u"target_key"_s));
    // States of sessions that left the list are dropped, with two exceptions: a resume whose
    // result is still open, and a removal, whose record must outlive the listing.
    for (auto it = m_action_states.begin(); it != m_action_states.end();) {
        QVariantMap const state = it.value().toMap();
        bool const resume_open = text(state, u"action"_s) == u"resume"_s
            && (flag(state, u"pending"_s) || text(state, u"status"_s) == u"indeterminate"_s);
        if (keys.contains(it.key()) || resume_open || flag(state, u"removal_pending"_s))
            ++it;
        else
            it = m_action_states.erase(it);
    }
    if (!emitted(&Corvantic_mobile_mirror::session_action_states_changed))
        return;
    if (!emitted(&Corvantic_mobile_mirror::session_action_targets_replaced))
        return;
    // Settled removals whose sessions the desktop no longer lists are done with.
    QString const scope = m_source.authorization_scope();
    QString const epoch = m_source.session_actions_epoch();
    QStringList released;
    // Only a list from the same scope and epoch as the record, received while online, proves that
    // the session is gone. An indeterminate removal is not released here, since a missing session
    // does not say what became of the request.
    for (auto it = m_action_states.cbegin(); it != m_action_states.cend(); ++it) {
        QVariantMap const state = it.value().toMap();
        QString const status = text(state, u"status"_s);
        QVariantMap const record = record_of(state);
        if (!keys.contains(it.key()) && flag(state, u"removal_pending"_s)
            && !flag(state, u"cancelling"_s)
            && (status == u"rejected"_s || status == u"completed"_s) && online()
            && text(record, u"authorization_scope"_s) == scope
            && text(record, u"desktop_epoch"_s) == epoch)
            released.append(it.key());
    }
    // The keys were collected first because cancel_removals() changes the map that the loop walks
    // through.
    if (!released.isEmpty())
        static_cast<void>(cancel_removals(m_action_desktop_id, released));
}

void Corvantic_mobile_mirror::on_session_actions_state_changed(
    bool ready, bool pending, QString const& reason)
{
    m_actions_ready = ready && online();
    m_actions_pending = pending;
    m_actions_disabled_reason = reason;
    if (!emitted(&Corvantic_mobile_mirror::session_actions_state_changed))
        return;
    // Becoming ready, or finishing an action, is the moment when the next queued removal may go
    // out.
    dispatch_queued_removal();
}

void Corvantic_mobile_mirror::on_session_action_result_changed(
    QString const& request_id, QVariantMap const& result)
{
    if (request_id.isEmpty())
        return;
    // A result may belong to a desktop that was left meanwhile. It then updates that desktop's
    // parked states only and is not kept among the results of the selected one.
    for (auto desktop = m_other_desktop_action_states.cbegin();
        desktop != m_other_desktop_action_states.cend(); ++desktop) {
        for (QVariant const& state : desktop.value()) {
            if (text(state.toMap(), u"request_id"_s) == request_id) {
                update_session_action_states(desktop.key(), request_id, result);
                return;
            }
        }
    }
    // A request that reports again moves to the end, so it counts as the newest and is not the
    // next to be dropped.
    m_action_result_order.removeAll(request_id);
    m_action_result_order.append(request_id);
    m_action_results.insert(request_id, result);
    while (m_action_result_order.size() > retained_action_results) {
        QString const oldest = m_action_result_order.takeFirst();
        m_action_results.remove(oldest);
        // When a 65th result arrives the oldest goes, along with the states it settled. A state
        // that is still blocked survives, because it is what keeps a second action from starting.
        for (auto it = m_action_states.begin(); it != m_action_states.end();) {
            QVariantMap const state = it.value().toMap();
            if (text(state, u"request_id"_s) == oldest && !flag(state, u"blocked"_s))
                it = m_action_states.erase(it);
            else
                ++it;
        }
    }
    // The update emits signals that can end this object, so its survival is checked before the
    // last one.
    QPointer<Corvantic_mobile_mirror> const alive(this);
    update_session_action_states(m_action_desktop_id, request_id, result);
    if (!alive)
        return;
    Q_EMIT session_action_results_changed();
}

void Corvantic_mobile_mirror::on_session_action_observations_changed()
{
    QVariantList const observations = m_source.session_action_observations();
    for (QVariant const& value : observations) {
        QVariantMap const observation = value.toMap();
        if (!flag(observation, u"admission_released"_s))
            continue;
        QVariant const request_id = observation.value(u"request_id"_s);
        for (auto it = m_action_states.begin(); it != m_action_states.end(); ++it) {
            QVariantMap state = it.value().toMap();
            // A released admission lets the session take a new action even if the earlier result
            // is unknown. Removals are left out: their block ends only when their state is
            // cancelled or released.
            if (state.value(u"request_id"_s) != request_id || flag(state, u"removal_pending"_s))
                continue;
            state.insert(u"blocked"_s, false);
            it.value() = state;
        }
    }
    if (!emitted(&Corvantic_mobile_mirror::session_action_states_changed))
        return;
    Q_EMIT session_action_observations_changed();
}

// The removal queue.

QVariantMap Corvantic_mobile_mirror::published_target(QString const& target_key) const
{
    // Searches the source's own list and not session_action_targets(), where a pending removal
    // turns remove_enabled off and so would make each queued request fail its match.
    for (QVariant const& value : m_action_targets) {
        QVariantMap target = value.toMap();
        if (text(target, u"target_key"_s) == target_key)
            return target;
    }
    return {};
}

bool Corvantic_mobile_mirror::removal_target_matches(
    QVariantMap const& state, QVariantMap const& target) const
{
    QVariantMap const record = record_of(state);
    // Without a record or a target there is nothing to compare, and equal empty values must not
    // pass for a match.
    if (record.isEmpty() || target.isEmpty())
        return false;
    if (text(record, u"authorization_scope"_s) != m_source.authorization_scope()
        || text(record, u"desktop_epoch"_s) != m_source.session_actions_epoch())
        return false;
    // The group is compared as well as the identity. A session recorded as resumable that has
    // since become live no longer matches, so the old request does not remove it.
    for (QString const& field :
        { u"target_key"_s, u"session_id"_s, u"target_kind"_s, u"session_group"_s }) {
        if (record.value(field) != target.value(field))
            return false;
    }
    return flag(target, u"remove_enabled"_s);
}

bool Corvantic_mobile_mirror::removal_still_sendable(
    QString const& desktop_id, QString const& target_key, QString const& intent_id) const
{
    // Asked again after each wait, since the desktop, the store or the request may have changed in
    // between. The intent id makes sure that a cancelled request replaced by a new one for the
    // same session does not pass as the old one.
    if (m_action_desktop_id != desktop_id || !m_removal_store_loaded
        || m_clearing_removal_desktops.contains(desktop_id))
        return false;
    QVariantMap const state = m_action_states.value(target_key).toMap();
    if (flag(state, u"cancelling"_s) || text(record_of(state), u"intent_id"_s) != intent_id)
        return false;
    QVariantMap const target = published_target(target_key);
    return !target.isEmpty() && removal_target_matches(state, target);
}

QVariantMap Corvantic_mobile_mirror::removal_records() const
{
    QVariantMap records;
    // States marked as cancelling are left out, and that is how a cancellation reaches the store:
    // the next save simply no longer contains them.
    auto const collect = [&records](QVariantMap const& states) {
        for (QVariant const& value : states) {
            QVariantMap const state = value.toMap();
            if (!flag(state, u"removal_pending"_s) || flag(state, u"cancelling"_s))
                continue;
            QVariantMap const record = record_of(state);
            records.insert(removal_record_key(record), record);
        }
    };
    // The store gets the requests of all desktops at once, so the parked ones have to be included
    // in each save.
    collect(m_action_states);
    for (QVariantMap const& states : m_other_desktop_action_states)
        collect(states);
    return records;
}

QFuture<bool> Corvantic_mobile_mirror::persist_removals()
{
    // Before loading has succeeded the states do not yet hold the saved requests, so a save would
    // pass on an incomplete set.
    if (m_removal_store == nullptr || !m_removal_store_loaded)
        return finished_with(false);
    return m_removal_store->save(removal_records())
        .then(this, [this](Mobile_removal_store_result const& result) {
            if (!result.ok) {
                // A failed save closes the store for this object: later saves answer false, new
                // removals are refused with this reason and nothing more is dispatched.
                m_removal_store_loaded = false;
                m_removal_unavailable_reason = result.error;
                m_last_notice = u"Pending removal requests could not be saved. "_s + result.error;
                if (emitted(&Corvantic_mobile_mirror::last_notice_changed))
                    Q_EMIT session_action_states_changed();
            }
            // Reads only the argument, because a signal above may have ended this object.
            return result.ok;
        });
}

QFuture<bool> Corvantic_mobile_mirror::cancel_removals(
    QString const& desktop_id, QStringList const& target_keys)
{
    // The states as they were before the cancellation, kept to be put back if it cannot be saved.
    QHash<QString, QVariantMap> previous;
    QVariantMap& states = session_action_states_for(desktop_id);
    for (QString const& key : target_keys) {
        auto const found = states.find(key);
        if (found == states.end())
            continue;
        QVariantMap state = found.value().toMap();
        previous.insert(key, state);
        // The source is still waiting for the save that precedes sending, so cancelling that
        // future withholds the go-ahead.
        if (desktop_id == m_action_desktop_id && text(state, u"status"_s) == u"preparing"_s)
            m_removal_preparation.cancel();
        // Has to be set before the save below, because removal_records() skips a request only once
        // it carries this mark.
        state.insert(u"cancelling"_s, true);
        found.value() = state;
    }
    if (!emitted(&Corvantic_mobile_mirror::session_action_states_changed))
        return finished_with(false);
    return persist_removals().then(this, [this, desktop_id, previous](bool saved) {
        QVariantMap& current = session_action_states_for(desktop_id);
        for (auto it = previous.cbegin(); it != previous.cend(); ++it) {
            QVariantMap const state = current.value(it.key()).toMap();
            // A key that lost its mark or now belongs to another intent was changed while the save
            // ran, and must be neither removed nor overwritten.
            if (!flag(state, u"cancelling"_s)
                || text(record_of(state), u"intent_id"_s)
                    != text(record_of(it.value()), u"intent_id"_s))
                continue;
            // The state goes only after the saved set no longer has it. On failure the earlier one
            // returns without the mark, so the request is visible again.
            if (saved)
                current.remove(it.key());
            else
                current.insert(it.key(), it.value());
        }
        if (emitted(&Corvantic_mobile_mirror::session_action_states_changed))
            Q_EMIT session_action_targets_replaced();
        return saved;
    });
}

void Corvantic_mobile_mirror::forget_pending_removals(QString const& desktop_id)
{
    // Set first: from here on this desktop accepts no new removals, dispatches none, and has its
    // records skipped by a load that is still running.
    m_clearing_removal_desktops.insert(desktop_id);
    QStringList keys;
    QVariantMap const& states = session_action_states_for(desktop_id);
    for (auto it = states.cbegin(); it != states.cend(); ++it) {
        if (flag(it.value().toMap(), u"removal_pending"_s))
            keys.append(it.key());
    }
    // The mark is lifted whether or not the save worked, otherwise the desktop would stay locked.
    auto const cleared = [this, desktop_id](bool) {
        m_clearing_removal_desktops.remove(desktop_id);
        Q_EMIT session_action_states_changed();
    };
    if (!keys.isEmpty()) {
        // cancel_removals() emits signals before it returns, so this object may be gone by the
        // time the callback is attached.
        QPointer<Corvantic_mobile_mirror> const alive(this);
        QFuture<bool> cancelled = cancel_removals(desktop_id, keys);
        if (alive)
            static_cast<void>(cancelled.then(this, cleared));
    } else if (m_removal_store_loaded) {
        static_cast<void>(persist_removals().then(this, cleared));
    } else if (!m_removal_store_loading) {
        // With no load running there is nothing to wait for. During a load the mark stays, and
        // on_removal_store_loaded() lifts it after leaving out this desktop's records.
        cleared(false);
    }
}

void Corvantic_mobile_mirror::dispatch_queued_removal()
{
    // One removal goes out at a time. The first flag stops a nested call, as signals sent during
    // the submission can lead back here.
    if (m_dispatching_removal || !m_removal_store_loaded
        || m_clearing_removal_desktops.contains(m_action_desktop_id) || !m_actions_ready
        || !online() || m_actions_pending)
        return;
    QString key;
    QString intent_id;
    // Takes the first sendable request in key order. One that does not match its target is passed
    // over, so it does not hold up those behind it.
    for (auto it = m_action_states.cbegin(); it != m_action_states.cend(); ++it) {
        QVariantMap const state = it.value().toMap();
        if (text(state, u"status"_s) != u"queued"_s || flag(state, u"cancelling"_s))
            continue;
        QVariantMap const target = published_target(it.key());
        if (target.isEmpty() || !removal_target_matches(state, target))
            continue;
        key = it.key();
        intent_id = text(record_of(state), u"intent_id"_s);
        break;
    }
    if (key.isEmpty())
        return;
    QString const desktop_id = m_action_desktop_id;
    // The source calls this back once the request has its identity, which must be saved before
    // anything is sent. The callback may outlive this object, hence the guarded pointer.
    QPointer<Corvantic_mobile_mirror> const guard(this);
    Session_action_admission admission = [guard, desktop_id, key, intent_id](
                                             Session_action_identity const& identity) {
        if (!guard)
            return Session_action_preparation { finished_with(false), [] { return false; } };
        return guard->admit_removal(desktop_id, key, intent_id, identity);
    };
    // Reset after the call only if this object still exists.
    m_dispatching_removal = true;
    QString const request_id = m_source.submit_session_action(u"remove"_s, { key }, admission);
    if (!guard)
        return;
    m_dispatching_removal = false;
    // Applies a result that came in during the submission, as submit_desktop_action() does.
    if (!request_id.isEmpty())
        update_session_action_states(
            m_action_desktop_id, request_id, m_action_results.value(request_id).toMap());
}

Session_action_preparation Corvantic_mobile_mirror::admit_removal(QString const& desktop_id,
    QString const& target_key, QString const& intent_id, Session_action_identity const& identity)
{
    QPointer<Corvantic_mobile_mirror> const guard(this);
    QString const request_id = identity.request_id;
    // Lets the source ask once more just before sending. The request id ties the answer to this
    // attempt, so a later attempt for the same intent does not make an old one valid again.
    auto still_current = [guard, desktop_id, target_key, intent_id, request_id] {
        return guard && guard->removal_still_sendable(desktop_id, target_key, intent_id)
            && text(guard->m_action_states.value(target_key).toMap(), u"request_id"_s)
            == request_id;
    };
    if (m_action_desktop_id != desktop_id)
        return { finished_with(false), [] { return false; } };
    QVariantMap state = m_action_states.value(target_key).toMap();
    QVariantMap record = record_of(state);
    // Time may have passed since dispatch chose this request. The epoch of the new identity must
    // also be the recorded one, or the removal would reach a restarted desktop.
    bool const admissible = text(state, u"status"_s) == u"queued"_s
        && text(record, u"desktop_epoch"_s) == identity.desktop_epoch
        && removal_still_sendable(desktop_id, target_key, intent_id);
    if (!admissible)
        return { finished_with(false), still_current };
    // Recorded as handed off before it is sent. If the app stops between the save and the answer,
    // the next load finds this state and treats the result as unknown instead of sending the
    // removal twice.
    record.insert(u"state"_s, u"handed_off"_s);
    record.insert(u"request_id"_s, request_id);
    record.insert(u"sequence"_s, QString::number(identity.sequence));
    state.insert(u"record"_s, record);
    state.insert(u"request_id"_s, request_id);
    state.insert(u"status"_s, u"preparing"_s);
    m_action_states.insert(target_key, state);
    // The signal may have led to another desktop being selected, in which case nothing is saved or
    // sent for this attempt.
    if (!emitted(&Corvantic_mobile_mirror::session_action_states_changed)
        || m_action_desktop_id != desktop_id)
        return { finished_with(false), still_current };
    // Kept in a member so that cancel_removals() can cancel it while the save is running.
    m_removal_preparation =
        persist_removals().then(this, [this, desktop_id, target_key, intent_id](bool saved) {
            // A successful save is not enough: the request must still be wanted, match its target
            // and be in the same step as before the wait.
            return saved && removal_still_sendable(desktop_id, target_key, intent_id)
                && text(m_action_states.value(target_key).toMap(), u"status"_s) == u"preparing"_s;
        });
    return { m_removal_preparation, still_current };
}

void Corvantic_mobile_mirror::synchronize_removal_desktop()
{
    QString const selected = m_source.selected_desktop_id();
    if (selected == m_action_desktop_id)
        return;
    // Only removals survive a switch of desktop; the states of other actions are dropped with the
    // old selection.
    QVariantMap kept;
    for (auto it = m_action_states.cbegin(); it != m_action_states.cend(); ++it) {
        if (flag(it.value().toMap(), u"removal_pending"_s))
            kept.insert(it.key(), it.value());
    }
    bool save = false;
    // Requests held before any desktop was known have no owner yet. The first one selected takes
    // them over, and its id is written into each record so that they stay with it.
    if (m_first_desktop_id.isEmpty() && !selected.isEmpty()) {
        m_first_desktop_id = selected;
        QVariantMap& adopted = m_other_desktop_action_states[selected];
        for (auto it = kept.cbegin(); it != kept.cend(); ++it) {
            QVariantMap state = it.value().toMap();
            QVariantMap record = record_of(state);
            record.insert(u"desktop_id"_s, selected);
            state.insert(u"record"_s, record);
            adopted.insert(it.key(), state);
        }
        save = true;
    } else {
        m_other_desktop_action_states.insert(m_action_desktop_id, kept);
    }
    m_action_desktop_id = selected;
    // Taken out of the parked maps and not copied, so that each request is held in one place only.
    m_action_states = m_other_desktop_action_states.take(selected);
    // Targets and readiness described the desktop just left; nothing may be sent until the source
    // reports for the new one.
    m_action_targets.clear();
    m_actions_ready = false;
    m_actions_pending = false;
    // The adopted records now name their desktop and have to be saved that way. If the store is
    // not loaded yet this does nothing, and on_removal_store_loaded() fills in the id itself.
    if (save && !m_action_states.isEmpty())
        static_cast<void>(persist_removals());
    if (!emitted(&Corvantic_mobile_mirror::session_action_states_changed))
        return;
    Q_EMIT session_action_targets_replaced();
}

void Corvantic_mobile_mirror::on_removal_store_loaded(Mobile_removal_store_result const& result)
{
    m_removal_store_loading = false;
    m_removal_store_loaded = result.ok;
    m_removal_unavailable_reason = result.error;
    if (!result.ok) {
        // Nothing was read, so there is nothing to clear and the desktops are unlocked.
        m_clearing_removal_desktops.clear();
    } else {
        bool completed = false;
        for (auto it = result.records.cbegin(); it != result.records.cend(); ++it) {
            QVariantMap record = it.value().toMap();
            // A record saved without a desktop goes to the first one selected. If none has been
            // yet, it keeps the empty id until synchronize_removal_desktop() assigns one.
            if (text(record, u"desktop_id"_s).isEmpty() && !m_first_desktop_id.isEmpty()) {
                record.insert(u"desktop_id"_s, m_first_desktop_id);
                completed = true;
            }
            QString const desktop_id = text(record, u"desktop_id"_s);
            // These were to be forgotten while the load ran. Leaving them out of the states also
            // leaves them out of the save further down.
            if (m_clearing_removal_desktops.contains(desktop_id))
                continue;
            QString const saved_state = text(record, u"state"_s);
            bool const queued = saved_state == u"queued"_s;
            // A record still saying "handed_off" was never answered before the last stop. It may
            // or may not have been carried out, so it becomes indeterminate and is not dispatched;
            // "queued" stays as it is and can be sent.
            QString const status =
                saved_state == u"handed_off"_s ? u"indeterminate"_s : saved_state;
            // Rebuilds the state that the request had in memory. A queued one is known by its
            // intent id, as in record_removals(), and a later one by the request id under which it
            // was sent.
            session_action_states_for(desktop_id)
                .insert(text(record, u"target_key"_s),
                    QVariantMap {
                        { u"record"_s, record },
                        { u"request_id"_s,
                            record.value(queued ? u"intent_id"_s : u"request_id"_s) },
                        { u"action"_s, u"remove"_s },
                        { u"status"_s, status },
                        { u"pending"_s, queued },
                        { u"blocked"_s, true },
                        { u"removal_pending"_s, true },
                    });
        }
        if (completed)
            static_cast<void>(persist_removals());
    }
    if (!emitted(&Corvantic_mobile_mirror::session_action_states_changed))
        return;
    if (!emitted(&Corvantic_mobile_mirror::session_action_targets_replaced))
        return;
    if (result.ok && !m_clearing_removal_desktops.isEmpty()) {
        // A copy of the desktops this save covers. If B is added while the save for A runs, only A
        // is taken out afterwards and B stays locked until its own clearing ends.
        QSet<QString> const clearing = m_clearing_removal_desktops;
        static_cast<void>(persist_removals().then(this, [this, clearing](bool) {
            if (m_clearing_removal_desktops == clearing)
                m_clearing_removal_desktops.clear();
            else
                m_clearing_removal_desktops.subtract(clearing);
            Q_EMIT session_action_states_changed();
        }));
    }
    // The loaded requests may be sendable already if the desktop became ready before the store
    // did.
    dispatch_queued_removal();
}

} // namespace corvantic_mobile
