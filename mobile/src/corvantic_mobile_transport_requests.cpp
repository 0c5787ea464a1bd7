/*
 * Checks user requests before they join the mutation queue, and matches desktop answers to the
 * refresh requests still outstanding. Launch, dispatch and attend validate first, then ask whether
 * the queue has room, append an intent and call pump_mutation_queue. The response handlers share
 * one contract: false means the request id is not theirs, true means the answer was consumed, even
 * a bad one. The chosen usage sources drive both usage refreshes, and their answers are compared
 * with that choice before use.
 */
#include "companion/protocol/terminal_input.h"
#include "companion/protocol/usage/usage_activity.h"
#include "companion/protocol/usage/usage_history.h"
#include "mobile/src/corvantic_mobile_transport_source.h"
#include "mobile/src/desktop_event_mapping.h"

#include <QJsonArray>

namespace corvantic_mobile {

namespace {

using namespace Qt::StringLiterals;
using corvantic::companion::Response_message;

constexpr auto protocol_failure = Locator_recovery_failure_class::pre_established_protocol_failure;

// A value that is not an array gives an empty list. An item that is not a string becomes an empty
// string rather than being dropped, so ["a", 5] gives two entries and will not pass for a list
// holding only "a".
QStringList string_list(QJsonValue const& value)
{
    QStringList list;
    for (QJsonValue const item : value.toArray())
        list.append(item.toString());
    return list;
}

} // namespace

// The generation test refuses an availability recorded under an earlier connection, even if it
// still says available. A paused handover is refused silently; the other refusals emit a notice,
// with the availability's own reason preferred over the fallback.
bool Corvantic_mobile_transport_source::mutation_enabled(
    Operation_availability const& availability, QString const& fallback)
{
    if (handover_sends_paused())
        return false;
    if (availability.available && m_phase == Transport_phase::established
        && m_operation_capabilities.connection_generation == m_connection_generation)
        return true;
    Q_EMIT repository_notice(availability.reason.isEmpty() ? fallback : availability.reason);
    return false;
}

// With a limit of 3, two queued intents and one in flight, counting the latter gives 3 and
// refuses, while leaving it out gives 2 and admits. A limit of zero or less admits nothing.
bool Corvantic_mobile_transport_source::mutation_queue_admits(bool count_in_flight) const
{
    qsizetype const waiting =
        m_mutation_queue.size() + (count_in_flight && m_pending_mutation ? 1 : 0);
    return m_settings.mutation_queue_limit > 0 && waiting < m_settings.mutation_queue_limit;
}

// True means the intent was queued, not that the desktop has launched anything. Availability is
// tested before the ids, so a user who cannot launch at all is not told that the selection is
// invalid.
bool Corvantic_mobile_transport_source::submit_launch_request(
    QString const& launcher_id, QString const& repository_id)
{
    if (!mutation_enabled(m_operation_capabilities.session_launch,
            u"Session launch is unavailable in this companion phase."_s))
        return false;
    if (!launch_request_is_admissible(launcher_id, repository_id)) {
        Q_EMIT repository_notice(u"The selected launcher or repository is invalid."_s);
        return false;
    }
    if (!mutation_queue_admits(true)) {
        Q_EMIT repository_notice(
            u"Too many session launches are waiting for desktop confirmation."_s);
        return false;
    }
    m_mutation_queue.append({ u"session.launch"_s,
        { { "launcher_id"_L1, launcher_id }, { "repository_id"_L1, repository_id } } });
    pump_mutation_queue();
    return true;
}

// Follows the same order of checks as a launch, and a refusal leaves the queue untouched. The
// in-flight mutation counts towards the limit whatever its command is, since launches and
// dispatches share one queue.
bool Corvantic_mobile_transport_source::submit_workflow_dispatch(
    QString const& repository_id, QString const& workflow_id, QString const& reference)
{
    if (!mutation_enabled(m_operation_capabilities.workflow_dispatch,
            u"Workflow dispatch is unavailable in this companion phase."_s))
        return false;
    if (!workflow_dispatch_is_admissible(repository_id, workflow_id, reference)) {
        Q_EMIT repository_notice(u"The selected workflow or reference is invalid."_s);
        return false;
    }
    if (!mutation_queue_admits(true)) {
        Q_EMIT repository_notice(u"Too many mutations are waiting for desktop confirmation."_s);
        return false;
    }
    m_mutation_queue.append({ u"workflows.dispatch"_s,
        { { "repository_id"_L1, repository_id }, { "workflow_id"_L1, workflow_id },
            { "reference"_L1, reference } } });
    pump_mutation_queue();
    return true;
}

void Corvantic_mobile_transport_source::select_usage_history_sources(QStringList const& account_ids)
{
    // Comparing after normalization means that a differently written but equivalent selection
    // causes no signal and no reload.
    QStringList const sources = normalized_usage_sources(account_ids);
    if (sources == m_usage_history_sources)
        return;
    // Stored before the signal, so that slots and both refreshes below already see the new
    // selection.
    m_usage_history_sources = sources;
    Guard const guard(this);
    // The old combined total belongs to the former selection, so an empty one replaces it until a
    // matching answer arrives. A directly connected slot runs inside the emit, hence the guard
    // before members are used again.
    Q_EMIT usage_combined_changed({});
    if (!guard.holds())
        return;
    refresh_usage_activity();
    if (guard.holds())
        refresh_usage_history();
}

// Publishes activity only if it is valid and for the current selection. Otherwise it either asks
// again or publishes an empty map, so old figures do not remain on display.
bool Corvantic_mobile_transport_source::handle_usage_activity_response(
    Response_message const& response)
{
    if (m_usage_activity_request_id.isEmpty() || response.request_id != m_usage_activity_request_id)
        return false;
    m_usage_activity_request_id.clear();
    // Array comparison includes order: an answer for ["b", "a"] does not match a selection of
    // ["a", "b"].
    bool const matches = response.result.value("selected_account_ids"_L1).toArray()
        == QJsonArray::fromStringList(m_usage_history_sources);
    if (m_usage_activity_refresh_wanted && !matches) {
        // An answer for an older selection: ask again for the current one.
        m_usage_activity_refresh_wanted = false;
        refresh_usage_activity();
        return true;
    }
    bool const valid = response.ok && matches
        && corvantic::companion::usage_activity_validation_error(response.result).isEmpty();
    QVariantMap const activity = valid ? response.result.toVariantMap() : QVariantMap();
    // The lambda holds activity by reference, so it must run before publish_refresh returns and
    // must not be stored.
    publish_refresh(
        m_usage_activity_request_id, m_usage_activity_refresh_wanted,
        [this, &activity] { Q_EMIT usage_activity_changed(activity); },
        &Corvantic_mobile_transport_source::refresh_usage_activity);
    return true;
}

// Replaces the stored history only with a valid answer for the current selection. After a bad one
// the known figures are kept but marked stale, unless another refresh is already wanted.
bool Corvantic_mobile_transport_source::handle_usage_history_response(
    Response_message const& response)
{
    if (m_usage_history_request_id.isEmpty() || response.request_id != m_usage_history_request_id)
        return false;
    m_usage_history_request_id.clear();
    QJsonObject const combined = response.result.value("combined_detailed"_L1).toObject();
    QStringList const requested = string_list(combined.value("selected_account_ids"_L1));
    // A capability that was not negotiated reaches the validator as version 0. A well-formed
    // answer for an older selection also counts as bad here.
    bool const good = response.ok
        && corvantic::companion::usage_history_validation_error(
            response.result, m_negotiated_capabilities.value(u"usage.history"_s, 0))
               .isEmpty()
        && requested == m_usage_history_sources;
    Guard const guard(this);
    if (!good) {
        // A wanted refresh is asked for straight away, without first marking the history stale or
        // clearing the total.
        if (m_usage_history_refresh_wanted) {
            m_usage_history_refresh_wanted = false;
            refresh_usage_history();
            return true;
        }
        // Only "ready" turns into "stale"; sources in other states keep them, because they had no
        // current figure to devalue.
        for (Mirrored_usage_history_source& source : m_usage_history) {
            if (source.saved_lifetime && source.saved_lifetime->state == "ready"_L1)
                source.saved_lifetime->state = u"stale"_s;
        }
        Q_EMIT usage_history_changed(m_usage_history);
        if (guard.holds())
            Q_EMIT usage_combined_changed({});
        return true;
    }
    m_usage_history = map_usage_history_sources(response.result);
    Mirrored_combined_usage const value = map_combined_usage(combined, requested);
    // The account list is captured by value for the comparison after the first signal. A slot may
    // select other sources during that signal: if the answer was for "a" and the selection is now
    // "b", the total for "a" is withheld and does not overwrite the cleared one.
    publish_refresh(
        m_usage_history_request_id, m_usage_history_refresh_wanted,
        [this, &value, requested] {
            Guard const published(this);
            Q_EMIT usage_history_changed(m_usage_history);
            if (published.holds() && m_usage_history_sources == requested)
                Q_EMIT usage_combined_changed(value);
        },
        &Corvantic_mobile_transport_source::refresh_usage_history);
    return true;
}

bool Corvantic_mobile_transport_source::handle_session_attention_response(
    Response_message const& response)
{
    if (m_session_attention_request_id.isEmpty()
        || response.request_id != m_session_attention_request_id)
        return false;
    m_session_attention_request_id.clear();
    // The code "unavailable" is an accepted answer: the last feed stays as it was and the
    // connection is kept. Other errors and malformed records end the connection below.
    if (!response.ok && response.error && response.error->code == "unavailable"_L1)
        return true;
    if (!response.ok || !session_attention_result_is_valid(response.result)) {
        close_and_reconnect(u"Session attention contained an invalid record."_s, protocol_failure);
        return true;
    }
    QVariantMap const feed = response.result.toVariantMap();
    publish_refresh(
        m_session_attention_request_id, m_session_attention_refresh_wanted,
        [this, &feed] { Q_EMIT session_attention_changed(feed); },
        &Corvantic_mobile_transport_source::refresh_session_attention);
    return true;
}

// Takes a snapshot that attend_terminal_result can later compare with the live state. An empty map
// means there is nothing to attend: wrong phase, unsupported versions, or a result that is not
// eligible or is already attended.
QVariantMap Corvantic_mobile_transport_source::capture_terminal_result(
    QString const& session_id) const
{
    if (m_phase != Transport_phase::established
        || !corvantic::companion::is_terminal_input_version_supported(
            m_negotiated_capabilities.value(u"terminal.input"_s, 0))
        || m_negotiated_capabilities.value(u"sessions.readiness"_s, 0) != 1)
        return {};
    // An unknown session yields an empty map, whose missing "eligible" value is not equal to true,
    // so it is refused without a separate lookup test.
    QVariantMap captured = m_session_readiness_by_id.value(session_id);
    if (captured.value(u"eligible"_s) != QVariant(true)
        || captured.value(u"attended"_s) == QVariant(true))
        return {};
    captured.insert(u"session_id"_s, session_id);
    captured.insert(u"connection_generation"_s, QString::number(m_connection_generation));
    return captured;
}

// Captures the result afresh and accepts the request only if it is still the one the caller saw.
// True means the attend is queued or an identical one is already waiting.
bool Corvantic_mobile_transport_source::attend_terminal_result(QVariantMap const& captured)
{
    QString const session_id = captured.value(u"session_id"_s).toString();
    QVariantMap const fresh = capture_terminal_result(session_id);
    if (fresh.isEmpty())
        return false;
    // A snapshot taken on connection generation "4" no longer matches after a reconnect to "5",
    // even if session and token are unchanged.
    for (QString const& key :
        { u"session_id"_s, u"generation"_s, u"result_token"_s, u"connection_generation"_s }) {
        if (fresh.value(key) != captured.value(key))
            return false;
    }
    // The session must be both selected and followed, and the canvas must come from that same
    // follow, because its runtime and surface numbers go into the request. The in-flight mutation
    // is left out of the queue count here.
    if (session_id != m_selected_session_id || session_id != m_follow_session_id
        || !m_follow_generation || !m_canvas_identity
        || m_canvas_identity->follow_generation != *m_follow_generation
        || !mutation_queue_admits(false))
        return false;
    QString const generation = fresh.value(u"generation"_s).toString();
    QString const token = fresh.value(u"result_token"_s).toString();
    // Only session, generation and token identify a result. A repeat made after a new follow is
    // therefore still a duplicate, although its follow and surface numbers differ.
    auto const same_result = [&](QString const& command, QJsonObject const& arguments) {
        return command == "sessions.readiness.attend"_L1
            && arguments.value("session_id"_L1).toString() == session_id
            && arguments.value("generation"_L1).toString() == generation
            && arguments.value("result_token"_L1).toString() == token;
    };
    // The in-flight mutation is examined apart from the queue, so a repeat is caught in either
    // place.
    if (m_pending_mutation
        && same_result(m_pending_mutation->command, m_pending_mutation->arguments))
        return true;
    for (Mutation_intent const& intent : std::as_const(m_mutation_queue)) {
        if (same_result(intent.command, intent.arguments))
            return true;
    }
    // The numbers travel as decimal strings, so their digits do not depend on JSON number
    // precision.
    m_mutation_queue.append({ u"sessions.readiness.attend"_s,
        { { "session_id"_L1, session_id }, { "generation"_L1, generation },
            { "result_token"_L1, token },
            { "follow_generation"_L1, QString::number(*m_follow_generation) },
            { "runtime_generation"_L1, QString::number(m_canvas_identity->runtime_generation) },
            { "surface_id"_L1, QString::number(m_canvas_identity->surface_id) } } });
    pump_mutation_queue();
    return true;
}

} // namespace corvantic_mobile
