// Typed input, taps and touch selections on the live terminal: the outbox that sends typed input
// once and in order or holds it back for the person, and the completions that give each click
// and selection exactly one answer.
#include "companion/canvas/terminal_mouse.h"
#include "companion/protocol/terminal_input.h"
#include "kzr_terminal/touch_selection_codec.h"
#include "mobile/src/corvantic_mobile_transport_source.h"
#include "mobile/src/detail/terminal_operation_rules.h"
#include "mobile/src/mobile_diagnostics.h"

#include <QJsonArray>
#include <QTimer>
#include <QUuid>

#include <algorithm>
#include <limits>
#include <utility>

namespace corvantic_mobile {

using namespace Qt::StringLiterals;

namespace {

using corvantic::Terminal_input_item;
using kzr_terminal::Terminal_touch_selection_action;
using kzr_terminal::Terminal_touch_selection_result;
using kzr_terminal::Terminal_touch_selection_status;

// Used for the kinds that are not input-method edits: a text item with a stray cursor_position of
// 3 is refused rather than having that field quietly ignored.
bool no_input_method_fields(Terminal_input_item const& item)
{
    return item.preedit.isEmpty() && item.commit.isEmpty() && item.replacement_start == 0
        && item.replacement_length == 0 && item.cursor_position == 0;
}

// Exactly one kind, and that kind's own check.
bool input_item_is_valid(Terminal_input_item const& item)
{
    // Each kind that is set adds one, so an item with both text and key counts 2, an item with
    // nothing counts 0, and both are refused. The input method counts by its flag, because an edit
    // with empty preedit and commit is still an item.
    int const kinds = int(!item.text.isEmpty()) + int(!item.key.isEmpty())
        + int(!item.control.isEmpty()) + int(!item.paste.isEmpty()) + int(item.input_method);
    if (kinds != 1)
        return false;
    // Tested ahead of no_input_method_fields(), since for this kind those fields carry the edit
    // itself.
    if (item.input_method)
        return corvantic::companion::is_terminal_input_method_event(item.preedit, item.commit,
            item.replacement_start, item.replacement_length, item.cursor_position);
    if (!no_input_method_fields(item))
        return false;
    if (!item.paste.isEmpty())
        return corvantic::companion::is_terminal_input_paste(item.paste);
    if (!item.key.isEmpty())
        return corvantic::companion::is_terminal_input_key_name(item.key);
    if (!item.control.isEmpty())
        return corvantic::companion::is_terminal_input_control_character(item.control);
    // With exactly one kind set and the other four ruled out above, text is what remains.
    return corvantic::companion::is_terminal_input_text(item.text);
}

// An input-method edit that changes nothing, wherever its cursor stands.
bool is_empty_input_method_edit(Terminal_input_item const& item)
{
    return item.input_method && item.preedit.isEmpty() && item.commit.isEmpty()
        && item.replacement_start == 0 && item.replacement_length == 0;
}

// The id travels in the command and is also the key of the completion maps, so two outstanding
// commands must not share one.
QString fresh_command_id()
{
    return QUuid::createUuid().toString(QUuid::WithoutBraces);
}

// Over outbox entries, whose type is the transport's own.
template <typename Entries> qsizetype item_count(Entries const& entries)
{
    // Counts items, not operations: entries holding 3 items and 1 item give 4. The outbox limit is
    // measured in the same unit.
    qsizetype count = 0;
    for (auto const& entry : entries)
        count += entry.operation.items.size();
    return count;
}

// Flattens the entries in outbox order, so the pending input is shown in the order it was typed.
template <typename Entries> QList<Terminal_input_item> all_items(Entries const& entries)
{
    QList<Terminal_input_item> items;
    for (auto const& entry : entries)
        items.append(entry.operation.items);
    return items;
}

// Builds an answer locally, without any selected content. It echoes the request's id and action
// because finish_terminal_selection() replaces an answer in which either one differs.
Terminal_touch_selection_result selection_result(
    kzr_terminal::Terminal_touch_selection_request const& request,
    Terminal_touch_selection_status status)
{
    Terminal_touch_selection_result result;
    result.request_id = request.request_id;
    result.action = request.action;
    result.status = status;
    return result;
}

} // namespace

// Enqueue and registration times are later subtracted from this value, so both ends of a
// comparison have to come from the same clock. A clock in the settings takes the place of the
// built-in timer.
qint64 Corvantic_mobile_transport_source::monotonic_now_ms() const
{
    return m_settings.monotonic_clock ? m_settings.monotonic_clock() : m_monotonic_clock.elapsed();
}

// selected_session_followed() has to stay first: *m_follow_generation is read below without a
// check of its own. The canvas must belong to the current follow, not merely to the same session.
bool Corvantic_mobile_transport_source::terminal_input_canvas_matches() const
{
    return selected_session_followed() && m_canvas_identity
        && m_canvas_identity->session_id == m_selected_session_id
        && m_canvas_identity->follow_generation == *m_follow_generation;
}

// Admission

bool Corvantic_mobile_transport_source::terminal_input_context_is_admitted() const
{
    // The looser half of admission. It leaves runtime generation and surface uncompared, which
    // terminal_editing_target() relies on to keep its identity while the canvas is refreshed.
    if (session_restart_in_progress())
        return false;
    // The outbox has a single target for all its entries, so typing for this session cannot join a
    // batch that waits for another one or whose owner is gone.
    if (!m_terminal_input_outbox.isEmpty()
        && (!m_terminal_input_target || m_terminal_input_owner_removed
            || m_terminal_input_target->session_id != m_selected_session_id))
        return false;
    // Of the mutation states only stopped refuses typing. While another command is under way the
    // input is accepted and waits in the outbox.
    if (m_phase != Transport_phase::established || session_action_guard_up()
        || m_mutation_state == Mutation_state::stopped)
        return false;
    if (!corvantic::companion::is_terminal_input_version_supported(
            m_negotiated_capabilities.value(u"terminal.input"_s, 0)))
        return false;
    if (!m_current_terminal_input_target || m_selected_session_id.isEmpty() || !m_canvas_identity
        || m_canvas_identity->session_id != m_selected_session_id)
        return false;
    // A target left from another desktop instance or another session does not count, even though
    // it is still set.
    return m_current_terminal_input_target->instance_epoch == m_desktop_instance_epoch
        && m_current_terminal_input_target->session_id == m_selected_session_id;
}

// The context check must come first, because it establishes that both the current target and the
// canvas identity are set before they are dereferenced here. This adds the exact match that
// submitting and resuming need.
bool Corvantic_mobile_transport_source::terminal_input_is_admitted() const
{
    return terminal_input_context_is_admitted() && terminal_input_canvas_matches()
        && m_current_terminal_input_target->runtime_generation
        == m_canvas_identity->runtime_generation
        && m_current_terminal_input_target->surface_id == m_canvas_identity->surface_id;
}

// Looks at the target the outbox was bound to, not at m_current_terminal_input_target. If the
// batch was bound at runtime generation 3 and the canvas now shows 4, this is false and
// pump_terminal_input() holds the batch instead of typing into a different terminal.
bool Corvantic_mobile_transport_source::terminal_input_target_is_current() const
{
    return !session_restart_in_progress() && m_terminal_input_target && m_canvas_identity
        && m_terminal_input_target->instance_epoch == m_desktop_instance_epoch
        && m_terminal_input_target->session_id == m_selected_session_id
        && m_terminal_input_target->runtime_generation == m_canvas_identity->runtime_generation
        && m_terminal_input_target->surface_id == m_canvas_identity->surface_id;
}

// An empty outbox counts as owned, since nothing in it belongs elsewhere.
bool Corvantic_mobile_transport_source::terminal_input_batch_is_owned_by_selected_session() const
{
    if (m_terminal_input_outbox.isEmpty())
        return true;
    if (!m_terminal_input_target || m_terminal_input_owner_removed)
        return false;
    return m_terminal_input_target->session_id == m_selected_session_id;
}

// Asked when input is submitted and again when it is pumped or resumed, because the negotiated
// capabilities may differ by then. Beyond the version, only items with a key are examined.
bool Corvantic_mobile_transport_source::terminal_input_operation_is_supported(
    Terminal_input_operation const& operation) const
{
    if (!corvantic::companion::is_terminal_input_version_supported(
            m_negotiated_capabilities.value(u"terminal.input"_s, 0)))
        return false;
    return std::ranges::all_of(operation.items, [](Terminal_input_item const& item) {
        return item.key.isEmpty() || corvantic::companion::is_terminal_input_key_name(item.key);
    });
}

// Gives an identity for the terminal being edited, such as "7/epoch/session/3/12" for connection
// 7, runtime generation 3 and surface 12. A change in any part yields a different string, and an
// empty string means there is no terminal to edit.
QString Corvantic_mobile_transport_source::terminal_editing_target() const
{
    if (!terminal_input_context_is_admitted())
        return {};
    Terminal_input_target const& current = *m_current_terminal_input_target;
    quint64 generation = m_connection_generation;
    // The context holds here, so what failed is the match with the canvas. The refresh target may
    // stand in for the canvas, but only if it names the same connection, session, runtime
    // generation and surface as the current target.
    if (!terminal_input_is_admitted()) {
        // While the canvas is refreshed after a sizing doubt, the terminal stays the same one.
        if (!m_sizing_refresh_target
            || m_sizing_refresh_target->connection_generation != m_connection_generation
            || m_sizing_refresh_target->session_id != current.session_id
            || m_sizing_refresh_target->runtime_generation != current.runtime_generation
            || m_sizing_refresh_target->surface_id != current.surface_id)
            return {};
        generation = m_sizing_refresh_target->connection_generation;
    }
    return u"%1/%2/%3/%4/%5"_s.arg(QString::number(generation), current.instance_epoch,
        current.session_id, QString::number(current.runtime_generation),
        QString::number(current.surface_id));
}

// Includes the batches kept for other sessions of the selected desktop, so switching sessions does
// not free room under the limit. An outbox of 10 items with kept batches of 5 and 20 counts as 35.
qsizetype Corvantic_mobile_transport_source::retained_terminal_input_item_count() const
{
    qsizetype count = item_count(m_terminal_input_outbox);
    auto const batches = m_retained_terminal_input.constFind(m_selected_desktop_id);
    if (batches != m_retained_terminal_input.cend()) {
        for (Retained_terminal_input_batch const& batch : *batches)
            count += item_count(batch.entries);
    }
    return count;
}

// Submitting

bool Corvantic_mobile_transport_source::submit_terminal_input(
    Terminal_input_operation const& operation)
{
    // Refused silently: the capabilities already say that typing is unavailable.
    if (operation.items.isEmpty() || operation.items.size() > detail::k_terminal_input_item_limit
        || !terminal_input_is_admitted())
        return false;
    // One bad item refuses the whole operation, so no part of it is queued.
    if (!std::ranges::all_of(operation.items, input_item_is_valid)) {
        Q_EMIT repository_notice(u"This terminal input operation is too large or invalid."_s);
        return false;
    }
    if (!terminal_input_operation_is_supported(operation)) {
        Q_EMIT repository_notice(u"This desktop does not support that terminal key."_s);
        return false;
    }
    // Measured on the encoded actions, because the item limit says nothing about length: a single
    // paste can be large.
    if (detail::terminal_input_actions_json(operation.items).size()
        > detail::k_terminal_input_byte_limit) {
        Q_EMIT repository_notice(u"This terminal input operation is too large to send whole."_s);
        return false;
    }
    // With a limit of 100 and 98 items waiting, an operation of 2 items is accepted and one of 3
    // is refused. Nothing already queued is evicted to make room.
    if (operation.items.size() + retained_terminal_input_item_count()
        > m_settings.terminal_input_outbox_limit) {
        Q_EMIT repository_notice(
            u"Too much typed input is waiting for the desktop to confirm it."_s);
        return false;
    }
    // The calls below can run code outside this method, so the guard is asked afterwards whether
    // this object may still be used.
    Guard const guard(this);
    // Typing something real counts as attending to the selected session's terminal result, while
    // an empty input-method edit does not. Admission is tested again afterwards because that call
    // may have changed the state it was based on.
    if (!std::ranges::all_of(operation.items, is_empty_input_method_edit)) {
        attend_terminal_result(capture_terminal_result(m_selected_session_id));
        if (!guard.holds() || !terminal_input_is_admitted())
            return false;
    }
    // The first entry binds the whole batch, and later entries join the same target. The title is
    // taken now so that the batch can still be named after its session is no longer observed.
    if (m_terminal_input_outbox.isEmpty()) {
        m_terminal_input_target = m_current_terminal_input_target;
        m_terminal_input_title =
            m_observed_sessions.value(m_selected_session_id).record.value("title"_L1).toString();
        m_terminal_input_owner_removed = false;
    }
    // Appended before pumping so that the pump can send it at once. The time stamp later drives
    // the reveal delay and the choice of the oldest kept batch.
    m_terminal_input_outbox.append({ operation, monotonic_now_ms() });
    pump_mutation_queue();
    // Still true: the input has been accepted, and a false here would invite the caller to submit
    // it a second time.
    if (!guard.holds())
        return true;
    refresh_terminal_input_reveal();
    publish_terminal_input_pending();
    return true;
}

// Shortens typed text that has not been sent, and queues a real backspace key only when there is
// no such text to edit. With "ab" waiting as the last entry, the outbox becomes "a" and no key is
// queued.
bool Corvantic_mobile_transport_source::submit_terminal_input_backspace()
{
    // Repeats the ownership test from the admission check on its own, because editing waiting text
    // does not need a connection, whereas full admission does.
    if (!m_terminal_input_outbox.isEmpty()
        && (!m_terminal_input_target || m_terminal_input_owner_removed
            || m_terminal_input_target->session_id != m_selected_session_id))
        return false;
    if (!m_terminal_input_outbox.isEmpty()) {
        // The first entry is out of reach once it may have reached the desktop.
        bool const first_held = m_terminal_input_in_flight || m_terminal_input_indeterminate
            || m_terminal_input_preserved;
        // If the first entry is held, the last one may be edited only when it is a different
        // entry: with one entry nothing is editable, with two the second is.
        if (!first_held || m_terminal_input_outbox.size() > 1) {
            QList<Terminal_input_item>& items = m_terminal_input_outbox.last().operation.items;
            QString* edited = nullptr;
            // An operation of several items is left whole. Keys, control characters, pastes and
            // input-method edits with a preedit, a replacement or a moved cursor also leave edited
            // null, and the backspace then follows them as an entry of its own.
            if (items.size() == 1) {
                Terminal_input_item& item = items.first();
                if (!item.input_method && !item.text.isEmpty())
                    edited = &item.text;
                else if (item.input_method && item.preedit.isEmpty() && !item.commit.isEmpty()
                    && item.replacement_start == 0 && item.replacement_length == 0
                    && item.cursor_position == 0)
                    edited = &item.commit;
            }
            if (edited) {
                *edited = detail::without_last_character(*edited);
                // An entry without text would fail the one-kind rule of input_item_is_valid(), so
                // it goes together with its last character.
                if (edited->isEmpty())
                    m_terminal_input_outbox.removeLast();
                // With the last entry gone the binding goes too, and the next submission binds to
                // the terminal that is current then.
                if (m_terminal_input_outbox.isEmpty()) {
                    m_terminal_input_target.reset();
                    m_terminal_input_preserved = false;
                }
                Guard const guard(this);
                refresh_terminal_input_reveal();
                publish_terminal_input_pending();
                return true;
            }
        }
    }
    // The only entry may or may not have been applied, so it is unknown what a backspace would
    // remove. The person has to resume or discard it first.
    if (m_terminal_input_outbox.size() == 1 && m_terminal_input_indeterminate)
        return false;
    if (!terminal_input_is_admitted())
        return false;
    Terminal_input_item backspace;
    backspace.key = u"backspace"_s;
    // Takes the ordinary path, so the limits apply and the key keeps its place behind the input
    // already waiting.
    return submit_terminal_input(Terminal_input_operation { { backspace } });
}

// The outbox's one mutation

void Corvantic_mobile_transport_source::pump_terminal_input()
{
    // Input enters the mutation queue only when that queue is empty and no mutation is pending, so
    // at most one input command is outstanding and the order of typing holds. A preserved batch
    // stays put until resume_terminal_input() releases it.
    if (m_terminal_input_outbox.isEmpty() || m_terminal_input_in_flight
        || m_terminal_input_preserved || m_phase != Transport_phase::established
        || m_pending_mutation || !m_mutation_queue.isEmpty()
        || (m_mutation_state != Mutation_state::ready
            && m_mutation_state != Mutation_state::awaiting_resend))
        return;
    // Leaves the batch waiting without preserving it, so a later pump can send it once the canvas
    // matches again. A changed target below is different: it needs the person's decision.
    if (!corvantic::companion::is_terminal_input_version_supported(
            m_negotiated_capabilities.value(u"terminal.input"_s, 0))
        || !terminal_input_canvas_matches())
        return;
    if (!terminal_input_target_is_current()) {
        preserve_terminal_input(u"target_changed"_s);
        return;
    }
    if (!terminal_input_operation_is_supported(m_terminal_input_outbox.constFirst().operation)) {
        preserve_terminal_input(u"capability_unavailable"_s);
        return;
    }
    QList<QList<Terminal_input_item>> operations;
    operations.reserve(m_terminal_input_outbox.size());
    for (Terminal_input_outbox_entry const& entry : std::as_const(m_terminal_input_outbox))
        operations.append(entry.operation.items);
    // The callback lets the merge test a candidate against what this desktop supports. The result
    // says how many leading operations went into the merged items.
    detail::Terminal_input_coalescing const merged = detail::coalesce_terminal_input(
        operations, [this](QList<Terminal_input_item> const& items) {
            return terminal_input_operation_is_supported(Terminal_input_operation { items });
        });
    m_terminal_input_outbox.first().operation.items = merged.items;
    // The first entry now carries the merged items, so the others that went into it are removed:
    // with 3 of 5 operations merged, remove(1, 2) leaves 3 entries. The first entry keeps its own
    // enqueue time, so merging does not restart the reveal delay.
    m_terminal_input_outbox.remove(1, merged.merged_operations - 1);
    QJsonArray actions;
    for (Terminal_input_item const& item : merged.items)
        actions.append(corvantic::terminal_input_item_object(item));
    Terminal_input_target const& target = *m_terminal_input_target;
    // Generations and the surface id travel as decimal strings, because a JSON number read as a
    // double is exact only up to 2^53.
    m_mutation_queue.append({ u"terminal.input"_s,
        QJsonObject {
            { u"session_id"_s, target.session_id },
            { u"follow_generation"_s, QString::number(m_canvas_identity->follow_generation) },
            { u"runtime_generation"_s, QString::number(target.runtime_generation) },
            { u"surface_id"_s, QString::number(target.surface_id) },
            { u"actions"_s, actions },
        } });
    // The entry stays in the outbox while its command is outstanding, so it is still there to be
    // held if the outcome turns out unknown. finish_terminal_input() removes it.
    m_terminal_input_in_flight = true;
}

void Corvantic_mobile_transport_source::finish_terminal_input(bool accepted, QString const& code)
{
    // Clearing the flag in the same step makes a second completion harmless: it finds false and
    // leaves the outbox alone. The same applies after retain_terminal_input_batch() has cleared
    // the flag.
    bool const in_flight = std::exchange(m_terminal_input_in_flight, false);
    if (!in_flight || m_terminal_input_outbox.isEmpty())
        return;
    Guard const guard(this);
    // These two codes are taken as a definite refusal, so the entry is dropped with a notice.
    // Other failures keep the entry.
    bool const rejected = code == "invalid_arguments"_L1 || code == "terminal_input_rejected"_L1;
    if (accepted || rejected) {
        // Removes just the entry that was sent. Input typed while it was in flight sits behind it
        // and waits for the next pump.
        m_terminal_input_outbox.removeFirst();
        if (accepted) {
            m_terminal_input_indeterminate = false;
        } else {
            Q_EMIT repository_notice(u"The desktop could not accept this terminal input."_s);
            if (!guard.holds())
                return;
        }
        refresh_terminal_input_reveal();
        publish_terminal_input_pending();
        // Publishing the pending input emits a signal, so the guard is asked again before this
        // object is used further.
        if (guard.holds())
            publish_capabilities();
        return;
    }
    // Whether the desktop applied it is unknown: held for the person, never dropped unseen.
    if (code == "indeterminate"_L1 || code == "terminal_input_indeterminate"_L1)
        m_terminal_input_indeterminate = true;
    // Other failure codes are held as well, but without the indeterminate mark, so a single held
    // entry does not block submit_terminal_input_backspace().
    preserve_terminal_input(code);
}

// Holds the whole outbox, not just its first entry, and shows it at once without waiting for the
// reveal delay. Sending stops until the batch is resumed or discarded.
void Corvantic_mobile_transport_source::preserve_terminal_input(QString const& cause)
{
    if (m_terminal_input_outbox.isEmpty())
        return;
    // Written only on the change to preserved, so repeated calls do not repeat the line. It
    // records the item count and the cause, not the typed content.
    if (!m_terminal_input_preserved)
        write_mobile_diagnostic(QtDebugMsg,
            u"CORVANTIC_COMPANION_TERMINAL_INPUT side=companion milestone=preserved items=%1 "
            u"cause=%2"_s.arg(QString::number(item_count(m_terminal_input_outbox)), cause),
            mobile_diagnostic_category());
    m_terminal_input_visible = true;
    m_terminal_input_preserved = true;
    m_terminal_input_reveal_timer.stop();
    publish_terminal_input_pending();
}

// Decides whether waiting input is shown. Input confirmed within the delay is not revealed, while
// input held for the person or waiting offline is shown immediately.
void Corvantic_mobile_transport_source::refresh_terminal_input_reveal()
{
    // An empty outbox resets every flag of the batch, so the next batch does not inherit a doubt,
    // a title or a removed owner from this one.
    if (m_terminal_input_outbox.isEmpty()) {
        m_terminal_input_visible = false;
        m_terminal_input_preserved = false;
        m_terminal_input_owner_removed = false;
        m_terminal_input_indeterminate = false;
        m_terminal_input_title.clear();
        m_terminal_input_reveal_timer.stop();
        return;
    }
    if (m_terminal_input_preserved || m_phase != Transport_phase::established) {
        m_terminal_input_visible = true;
        m_terminal_input_reveal_timer.stop();
        return;
    }
    // Once shown, the batch stays shown until the outbox is empty, so the display does not flicker
    // as single entries are confirmed.
    if (m_terminal_input_visible) {
        m_terminal_input_reveal_timer.stop();
        return;
    }
    // An entry queued at 1000 with a delay of 300 has 200 ms left at 1100, and the timer is set
    // for that. A configured delay of zero or less counts as 1 ms.
    qint64 const remaining = m_terminal_input_outbox.constFirst().enqueued_at_ms
        + std::max(m_settings.terminal_input_reveal_delay_ms, 1) - monotonic_now_ms();
    if (remaining > 0) {
        // The timer takes an int, so a longer remainder is capped rather than wrapped into a
        // negative interval.
        m_terminal_input_reveal_timer.start(
            int(std::min<qint64>(remaining, std::numeric_limits<int>::max())));
        return;
    }
    m_terminal_input_visible = true;
    m_terminal_input_reveal_timer.stop();
}

// Sessions and desktops

bool Corvantic_mobile_transport_source::select_terminal_input_batch()
{
    // Puts away an outbox that belongs to another session and takes up the batch kept for the
    // selected one. The return value says whether the outbox changed.
    bool changed = false;
    if (!m_terminal_input_outbox.isEmpty()) {
        // The outbox must not be exchanged under an outstanding command, since
        // finish_terminal_input() removes whatever entry is first when the answer comes. An outbox
        // that already belongs to the selected session stays as well.
        if (m_terminal_input_in_flight || m_pending_mutation
            || m_mutation_state != Mutation_state::ready || session_action_guard_up()
            || !m_terminal_input_target
            || m_terminal_input_target->session_id == m_selected_session_id)
            return false;
        retain_terminal_input_batch();
        changed = true;
    }
    auto batches = m_retained_terminal_input.find(m_selected_desktop_id);
    if (batches == m_retained_terminal_input.end())
        return changed;
    auto const batch = batches->find(m_selected_session_id);
    if (batch == batches->end())
        return changed;
    m_terminal_input_outbox = batch->entries;
    m_terminal_input_target = batch->target;
    m_terminal_input_title = batch->title;
    m_terminal_input_owner_removed = batch->owner_removed;
    m_terminal_input_indeterminate = batch->indeterminate;
    // A batch taken up again is not sent by itself, whatever its state when it was put away: the
    // person resumes or discards it.
    m_terminal_input_preserved = true;
    batches->erase(batch);
    // Dropping the emptied inner map means an entry for a desktop stands for input that is really
    // kept there.
    if (batches->isEmpty())
        m_retained_terminal_input.erase(batches);
    return true;
}

void Corvantic_mobile_transport_source::retain_terminal_input_batch()
{
    if (!m_terminal_input_outbox.isEmpty() && m_terminal_input_target) {
        // Takes the latest title while the session is still observed. For a removed owner the
        // title remembered earlier is kept.
        if (!m_terminal_input_owner_removed) {
            auto const observed =
                m_observed_sessions.constFind(m_terminal_input_target->session_id);
            if (observed != m_observed_sessions.cend())
                m_terminal_input_title = observed->record.value("title"_L1).toString();
        }
        // Both lookups create what is missing, so a first batch for this desktop or session starts
        // out empty here.
        Retained_terminal_input_batch& batch =
            m_retained_terminal_input[m_selected_desktop_id][m_terminal_input_target->session_id];
        // A batch kept earlier for the same session goes first: nothing typed is lost.
        batch.entries.append(m_terminal_input_outbox);
        batch.target = m_terminal_input_target;
        batch.owner_removed = m_terminal_input_owner_removed;
        // The doubt is sticky: if either the earlier batch or the one joining it may already have
        // been applied, the combined batch counts as in doubt.
        batch.indeterminate = batch.indeterminate || m_terminal_input_indeterminate;
        batch.title = m_terminal_input_title;
    }
    m_terminal_input_outbox.clear();
    m_terminal_input_target.reset();
    m_terminal_input_title.clear();
    // A late answer to a command from the batch just put away must not remove an entry from the
    // next outbox. With this flag false, finish_terminal_input() ignores it.
    m_terminal_input_in_flight = false;
    m_terminal_input_preserved = false;
    m_terminal_input_owner_removed = false;
    m_terminal_input_indeterminate = false;
}

bool Corvantic_mobile_transport_source::resume_terminal_input()
{
    // Admission matters here for more than permission: it establishes the canvas identity that is
    // dereferenced just below.
    if (!m_terminal_input_preserved || m_terminal_input_outbox.isEmpty()
        || !terminal_input_is_admitted()
        || !terminal_input_operation_is_supported(m_terminal_input_outbox.constFirst().operation))
        return false;
    // Binds the batch to the terminal shown now. Input held because the runtime generation went
    // from 3 to 4 is sent to 4, which is why this needs the person's consent.
    m_terminal_input_target =
        Terminal_input_target { m_desktop_instance_epoch, m_selected_session_id,
            m_canvas_identity->runtime_generation, m_canvas_identity->surface_id };
    m_terminal_input_preserved = false;
    // The doubt ends with the decision to resume: the first entry goes out as a new command, even
    // though the desktop may have applied it before.
    m_terminal_input_indeterminate = false;
    Guard const guard(this);
    // Pumped before publishing, so that the published state already shows a command in flight if
    // one could be started.
    pump_mutation_queue();
    if (!guard.holds())
        return true;
    refresh_terminal_input_reveal();
    publish_terminal_input_pending();
    return true;
}

void Corvantic_mobile_transport_source::discard_terminal_input()
{
    // Input already handed over cannot be called back, and its entry is still needed when the
    // answer arrives.
    if (m_terminal_input_in_flight)
        return;
    // With an empty outbox, what the person sees is a kept batch. The last published value tells
    // which one, so the discard hits the batch on display.
    if (m_terminal_input_outbox.isEmpty()) {
        auto batches = m_retained_terminal_input.find(m_selected_desktop_id);
        QString const shown = m_published_terminal_input_pending.owner_session_id;
        if (batches != m_retained_terminal_input.end()) {
            auto const batch = batches->find(shown);
            // The same condition under which publish_terminal_input_pending() shows a kept batch.
            // Input of a session that still exists is left alone while some session is selected.
            if (batch != batches->end()
                && (batch->owner_removed || m_selected_session_id.isEmpty())) {
                batches->erase(batch);
                if (batches->isEmpty())
                    m_retained_terminal_input.erase(batches);
            }
        }
    }
    m_terminal_input_outbox.clear();
    m_terminal_input_target.reset();
    m_terminal_input_preserved = false;
    m_terminal_input_owner_removed = false;
    m_terminal_input_indeterminate = false;
    Guard const guard(this);
    // Also stops the reveal timer and clears the title, both of which belong to the batch just
    // dropped.
    refresh_terminal_input_reveal();
    publish_terminal_input_pending();
    if (guard.holds())
        publish_capabilities();
}

void Corvantic_mobile_transport_source::publish_terminal_input_pending()
{
    // The default value is itself a message: it is what gets published once nothing waits, and it
    // clears an earlier display.
    Mirrored_terminal_input_pending value;
    bool const offline = m_phase != Transport_phase::established;
    if (!m_terminal_input_outbox.isEmpty()) {
        bool const admitted = terminal_input_is_admitted();
        value.owner_session_id =
            m_terminal_input_target ? m_terminal_input_target->session_id : m_selected_session_id;
        value.items = all_items(m_terminal_input_outbox);
        value.visible = m_terminal_input_visible;
        value.preserved = m_terminal_input_preserved;
        value.offline = offline;
        value.owned_by_selected_session = terminal_input_batch_is_owned_by_selected_session();
        // Matches the conditions of resume_terminal_input(), so a batch is offered for resuming
        // when that call would accept it.
        value.resumable = m_terminal_input_preserved && !m_terminal_input_in_flight
            && !m_terminal_input_owner_removed && admitted
            && terminal_input_operation_is_supported(
                m_terminal_input_outbox.constFirst().operation);
        // Input that is simply on its way is not discardable. It becomes so when it is held, its
        // owner is gone, or it cannot go to its terminal at present.
        value.discardable = !m_terminal_input_in_flight
            && (m_terminal_input_preserved || m_terminal_input_owner_removed || !admitted
                || !terminal_input_target_is_current());
        value.owner_removed = m_terminal_input_owner_removed;
        value.owner_title = m_terminal_input_title;
    } else if (auto const batches = m_retained_terminal_input.constFind(m_selected_desktop_id);
        batches != m_retained_terminal_input.cend()) {
        // Input whose session is gone, or any while no session is shown: the oldest first.
        QString shown;
        // Points into the map, which stays valid because nothing in this method modifies the kept
        // batches.
        Retained_terminal_input_batch const* oldest = nullptr;
        for (auto batch = batches->cbegin(); batch != batches->cend(); ++batch) {
            // A kept batch of an existing session is skipped while another session is shown, since
            // it comes back through select_terminal_input_batch() when its own session is
            // selected.
            if (batch->entries.isEmpty() || !batch->target
                || (!batch->owner_removed && !m_selected_session_id.isEmpty()))
                continue;
            // Age is that of a batch's first entry: one begun at 500 is chosen over one begun at
            // 900. On a tie the batch met first stays.
            if (!oldest
                || batch->entries.constFirst().enqueued_at_ms
                    < oldest->entries.constFirst().enqueued_at_ms) {
                oldest = &*batch;
                shown = batch.key();
            }
        }
        if (oldest) {
            value.owner_session_id = shown;
            value.items = all_items(oldest->entries);
            value.visible = true;
            value.preserved = true;
            value.offline = offline;
            value.discardable = true;
            value.owner_removed = oldest->owner_removed;
            value.owner_title = oldest->title;
        }
    }
    // Callers publish after many steps that may change nothing, and an unchanged value emits no
    // signal.
    if (value == m_published_terminal_input_pending)
        return;
    // Stored before the signal, so a receiver that calls discard_terminal_input() from its handler
    // is judged by the value it has just been given.
    m_published_terminal_input_pending = value;
    Q_EMIT terminal_input_pending_changed(value);
}

// Clicks and selections

bool Corvantic_mobile_transport_source::terminal_mouse_target_is_current(
    Terminal_viewport_scroll_target const& target,
    kzr_terminal::terminal_mouse_click_request_t const& request) const
{
    // These tests come first because the optionals are dereferenced below.
    if (!m_published_operation_capabilities
        || !m_published_operation_capabilities->terminal_mouse_click || !m_canvas_identity
        || !selected_session_followed())
        return false;
    Canvas_identity const& canvas = *m_canvas_identity;
    // The follow generation is compared with both the canvas and the current follow, so a canvas
    // left from an earlier follow does not pass. The mapping must match too, as a position worked
    // out on another mapping could land on a different cell.
    return target.session_id == m_selected_session_id && target.session_id == canvas.session_id
        && target.connection_generation == m_connection_generation
        && target.follow_generation == canvas.follow_generation
        && target.follow_generation == *m_follow_generation
        && target.runtime_generation == canvas.runtime_generation
        && target.surface_id == canvas.surface_id && canvas.mouse_input && canvas.mouse_source
        && kzr_terminal::terminal_mouse_mapping_matches(request.source, *canvas.mouse_source);
}

bool Corvantic_mobile_transport_source::submit_terminal_mouse_click(
    Terminal_viewport_scroll_target const& target,
    kzr_terminal::terminal_mouse_click_request_t const& request, QObject* receiver,
    std::function<void(kzr_terminal::Terminal_mouse_click_result const&)> done)
{
    // A click needs someone to answer, so without a receiver or callback it is refused before
    // anything is registered. When this method returns false, done is not called.
    if (!m_transport_started || m_transport_stopped || !receiver || !done)
        return false;
    // A tap never overtakes typed input.
    if (!m_terminal_input_outbox.isEmpty() || !terminal_mouse_target_is_current(target, request))
        return false;
    // Completions are limited separately because they outlive the queue: a command that has left
    // the queue still has its completion until the answer comes.
    if (m_mutation_queue.size() >= m_settings.mutation_queue_limit
        || m_mouse_click_completions.size() >= m_settings.mutation_queue_limit)
        return false;
    // Decoding our own encoding serves as the validity check, so a request the codec would not
    // accept is refused here instead of being sent.
    QJsonObject const command = corvantic::terminal_mouse::encode_request(request);
    if (!corvantic::terminal_mouse::decode_request(command))
        return false;
    QString const command_id = fresh_command_id();
    // Registered before the command is queued and pumped, so an answer produced during the pump
    // already finds its completion.
    m_mouse_click_completions.insert(command_id,
        Mouse_click_completion { request, receiver, std::move(done), target, monotonic_now_ms() });
    m_mutation_queue.append({ u"terminal.mouse_click"_s,
        QJsonObject {
            { u"session_id"_s, target.session_id },
            { u"follow_generation"_s, QString::number(target.follow_generation) },
            { u"runtime_generation"_s, QString::number(target.runtime_generation) },
            { u"surface_id"_s, QString::number(target.surface_id) },
            { u"command_id"_s, command_id },
            { u"command"_s, command },
        } });
    pump_mutation_queue();
    return true;
}

bool Corvantic_mobile_transport_source::submit_terminal_selection(
    kzr_terminal::Terminal_touch_selection_request const& request, QObject* receiver,
    std::function<void(kzr_terminal::Terminal_touch_selection_result const&)> done)
{
    // Requires exactly version 1: a missing capability reads as 0 and fails, and so does a version
    // 2.
    auto const negotiated = [this](QString const& name) {
        return m_negotiated_capabilities.value(name, 0) == 1;
    };
    if (request.action == Terminal_touch_selection_action::inspect_word
        && !negotiated(u"terminal.selection.word_query"_s))
        return false;
    if (!m_transport_started || m_transport_stopped || !receiver || !done
        || !m_published_operation_capabilities
        || !m_published_operation_capabilities->terminal_selection)
        return false;
    // The selection must refer to the very source the canvas holds now. Unlike a click, it is not
    // held back by typed input that is still waiting.
    if (!m_canvas_identity || !selected_session_followed()
        || m_canvas_identity->session_id != m_selected_session_id || !m_canvas_identity->selection
        || !m_canvas_identity->selection_source
        || !(request.source == *m_canvas_identity->selection_source))
        return false;
    if (m_mutation_queue.size() >= m_settings.mutation_queue_limit
        || m_selection_completions.size() >= m_settings.mutation_queue_limit)
        return false;
    if (request.presentation && !negotiated(u"session_log.terminal_canvas.presentation"_s))
        return false;
    QJsonObject const command = kzr_terminal::touch_selection_codec::encode_request(request);
    if (!kzr_terminal::touch_selection_codec::decode_request(command))
        return false;
    Canvas_identity const& canvas = *m_canvas_identity;
    QString const command_id = fresh_command_id();
    // The canvas generations and the connection are kept with the callback, because by the time an
    // answer arrives the canvas may have moved on and finish_terminal_selection() has to compare
    // them.
    m_selection_completions.insert(command_id,
        Selection_completion { request, receiver, std::move(done), m_selected_session_id,
            canvas.follow_generation, canvas.runtime_generation, canvas.surface_id,
            m_connection_generation });
    m_mutation_queue.append({ u"terminal.selection"_s,
        QJsonObject {
            { u"session_id"_s, m_selected_session_id },
            { u"follow_generation"_s, QString::number(canvas.follow_generation) },
            { u"runtime_generation"_s, QString::number(canvas.runtime_generation) },
            { u"surface_id"_s, QString::number(canvas.surface_id) },
            { u"command_id"_s, command_id },
            { u"command"_s, command },
        } });
    pump_mutation_queue();
    return true;
}

bool Corvantic_mobile_transport_source::terminal_click_still_wanted(Pending_mutation const& pending)
{
    // Other commands and replays pass without a check. A false return means the click has been
    // dropped and answered here, so the caller must not use the pending mutation again.
    if (pending.command != "terminal.mouse_click"_L1 || pending.replay)
        return true;
    // Copied, not referenced: pending may be the object inside m_pending_mutation, which is
    // destroyed by the reset below.
    QString const command_id = pending.arguments.value("command_id"_L1).toString();
    auto const completion = m_mouse_click_completions.constFind(command_id);
    bool const found = completion != m_mouse_click_completions.cend();
    // A click that has waited 4999 ms still passes and one at 5000 ms does not, so a tap made long
    // ago does not act on the terminal late.
    if (found && completion->receiver && monotonic_now_ms() - completion->registered_at_ms <= 4'999
        && terminal_mouse_target_is_current(completion->target, completion->request))
        return true;
    quint64 const request_id = found ? completion->request.request_id : 0;
    // Frees the mutation slot before answering, so the dropped click does not block the commands
    // queued after it.
    m_pending_mutation.reset();
    m_mutation_state = Mutation_state::ready;
    finish_terminal_mouse_click(command_id, { request_id, 2, {} });
    return false;
}

bool Corvantic_mobile_transport_source::terminal_selection_still_current(
    Pending_mutation const& pending)
{
    // As with clicks, other commands and replays pass unchecked, and false means the pending
    // mutation has been cleared.
    if (pending.command != "terminal.selection"_L1 || pending.replay)
        return true;
    QJsonObject const& arguments = pending.arguments;
    QString const command_id = arguments.value("command_id"_L1).toString();
    std::optional<kzr_terminal::Terminal_touch_selection_request> const request =
        kzr_terminal::touch_selection_codec::decode_request(arguments.value("command"_L1));
    auto const counter = [&](char const* name) {
        return kzr_terminal::touch_selection_codec::counter(
            arguments.value(QLatin1StringView(name)));
    };
    bool current = m_canvas_identity.has_value();
    // A copy has to meet more than the other actions: a live receiver, the same connection, the
    // capability still published and an identical source. The others need just the session and
    // generation match below.
    if (current && (!request || request->action == Terminal_touch_selection_action::copy)) {
        auto const completion = m_selection_completions.constFind(command_id);
        current = request && completion != m_selection_completions.cend() && completion->receiver
            && completion->connection_generation == m_connection_generation
            && m_published_operation_capabilities
            && m_published_operation_capabilities->terminal_selection
            && m_canvas_identity->selection && m_canvas_identity->selection_source
            && request->source == *m_canvas_identity->selection_source;
    }
    // The flag is tested first because the canvas identity is dereferenced in the lines that
    // follow.
    current = current && selected_session_followed()
        && arguments.value("session_id"_L1).toString() == m_selected_session_id
        && counter("follow_generation") == m_canvas_identity->follow_generation
        && counter("runtime_generation") == m_canvas_identity->runtime_generation
        && counter("surface_id") == m_canvas_identity->surface_id;
    if (current)
        return true;
    m_pending_mutation.reset();
    m_mutation_state = Mutation_state::ready;
    if (request)
        finish_terminal_selection(
            command_id, selection_result(*request, Terminal_touch_selection_status::stale_source));
    return false;
}

void Corvantic_mobile_transport_source::finish_terminal_mouse_click(
    QString const& command_id, kzr_terminal::Terminal_mouse_click_result const& result)
{
    auto const found = m_mouse_click_completions.find(command_id);
    if (found == m_mouse_click_completions.end())
        return;
    // Taken out of the map before delivery, so a second answer for the same command finds nothing
    // and the click is answered once.
    Mouse_click_completion const completion = *found;
    m_mouse_click_completions.erase(found);
    if (!completion.receiver)
        return;
    // An answer carrying another request's id is not passed on. The receiver gets a substitute
    // with the id it asked with, so it can still match the answer to its click.
    kzr_terminal::Terminal_mouse_click_result const delivered =
        result.request_id == completion.request.request_id
        ? result
        : kzr_terminal::Terminal_mouse_click_result { completion.request.request_id, 6, {} };
    // Never inside the transport's own call, and not at all once the receiver is gone.
    QTimer::singleShot(
        0, completion.receiver.data(), [done = completion.done, delivered] { done(delivered); });
}

void Corvantic_mobile_transport_source::finish_terminal_selection(
    QString const& command_id, kzr_terminal::Terminal_touch_selection_result const& result)
{
    auto const found = m_selection_completions.find(command_id);
    if (found == m_selection_completions.end())
        return;
    // The local copy keeps the request and callback alive after the map entry is erased, and the
    // erasure makes a repeated answer a no-op.
    Selection_completion const completion = *found;
    m_selection_completions.erase(found);
    if (!completion.receiver)
        return;
    kzr_terminal::Terminal_touch_selection_request const& request = completion.request;
    Terminal_touch_selection_result delivered = result;
    // An answer for another id or action says nothing reliable about this request, so the receiver
    // is told that the outcome is indeterminate.
    if (result.request_id != request.request_id || result.action != request.action) {
        delivered = selection_result(request, Terminal_touch_selection_status::indeterminate);
    } else if (result.status == Terminal_touch_selection_status::ok) {
        // Success counts only if the canvas is still the one the selection was made on. If the
        // surface went from 12 to 13 meanwhile, an ok becomes stale_source, while failures are
        // passed on as they are.
        bool const same_canvas = selected_session_followed() && m_canvas_identity
            && completion.session_id == m_selected_session_id
            && completion.session_id == m_canvas_identity->session_id
            && completion.follow_generation == m_canvas_identity->follow_generation
            && completion.runtime_generation == m_canvas_identity->runtime_generation
            && completion.surface_id == m_canvas_identity->surface_id;
        if (!same_canvas)
            delivered = selection_result(request, Terminal_touch_selection_status::stale_source);
    }
    // Runs directly within this call, unlike the deferred click answer. It comes last, with the
    // map entry already gone, so the callback may submit another selection.
    completion.done(delivered);
}

} // namespace corvantic_mobile
