/*
 * Applies named events from the desktop to the transport source and reports the results as Qt
 * signals. Some events only announce a change and start a new read through the refresh methods,
 * while others carry their data, which is decoded, checked against the negotiated capabilities or
 * the followed session or repository, and then emitted. Accounts and launchers come as two events
 * joined through m_pending_usage_pair, so their order matters. Signals and calls such as
 * close_and_reconnect can change this object's state, so a Guard is taken before several of them
 * and checked before work continues.
 */
#include "companion/protocol/installation_name.h"
#include "companion/protocol/json/canonical_decimal.h"
#include "companion/protocol/repository/repository_collection.h"
#include "companion/protocol/repository/repository_commits.h"
#include "companion/protocol/repository/repository_detail_payload.h"
#include "companion/protocol/usage/usage_capability.h"
#include "mobile/src/corvantic_mobile_transport_source.h"
#include "mobile/src/desktop_event_mapping.h"
#include "mobile/src/usage_value_mapping.h"

#include <QJsonArray>

#include <limits>

namespace corvantic_mobile {

namespace {

using namespace Qt::StringLiterals;
using corvantic::companion::Event_message;
using corvantic::companion::Protocol_error_code;

// Passed to close_and_reconnect when a refresh request for usage history, session presentation,
// session attention or repository presentation cannot be made.
constexpr auto protocol_failure = Locator_recovery_failure_class::pre_established_protocol_failure;

// The accounts or launchers half: exactly its envelope, its server time and its records.
bool is_usage_half(QJsonObject const& payload, QLatin1StringView records)
{
    // The size check rejects extra keys as well as missing ones: the three expected keys plus one
    // more give a size of 4 and fail. The array's elements are not inspected here; that is left to
    // the pair decoder.
    return payload.size() == 3 && payload.value("server_time_ms"_L1).isDouble()
        && payload.value("capability"_L1).isObject() && payload.value(records).isArray();
}

// Builds a value with no records, only a state and a text to display. Callers pass state 0 for an
// unsupported capability and 1 for data that is too large or cannot be decoded.
Mirrored_accounts_launchers unavailable_accounts(std::int32_t state, QString const& text)
{
    Mirrored_accounts_launchers value;
    value.state = state;
    value.error_display = text;
    return value;
}

} // namespace

// Tests run in order and the order matters, because a waiting accounts half blocks the names
// tested after it. The wire size is used only by the two usage halves. A false result covers both
// an unknown name and an event that its handler rejected, while events that are merely irrelevant
// mostly return true.
bool Corvantic_mobile_transport_source::apply_event(Event_message const& event, quint64 wire_bytes)
{
    QString const& name = event.name;
    if (name == "usage.activity.changed"_L1) {
        refresh_usage_activity();
        return true;
    }
    if (name == "usage.history.changed"_L1) {
        refresh_usage_history();
        return true;
    }
    if (name == "sessions.presentation.changed"_L1) {
        refresh_session_presentations();
        return true;
    }
    if (name == "sessions.attention.changed"_L1) {
        refresh_session_attention();
        return true;
    }
    // This name is matched twice. The presentations are refreshed here, then control falls through
    // to the later branch that applies the records in the payload. The refresh may emit a signal
    // or close the connection, so the payload is applied only if the guard still holds.
    if (name == "repositories.replaced"_L1) {
        Guard const guard(this);
        refresh_repository_presentations();
        if (!guard.holds())
            return true;
    }
    if (name == "sessions.actions.changed"_L1) {
        refresh_session_actions();
        return true;
    }
    // Names tested up to and including the installation name are handled even while an accounts
    // half is waiting. Past the check that follows them, only launchers.replaced gets through
    // until the pair is completed or cleared.
    if (name == "provider_presentation.index"_L1)
        return apply_provider_presentation_event(event);
    if (name == "installation.name"_L1)
        return apply_installation_name_event(event);
    // The two halves of an accounts and launchers update arrive back to back.
    if (m_pending_usage_pair && name != "launchers.replaced"_L1)
        return false;
    if (name == "accounts.replaced"_L1)
        return apply_accounts_half(event, wire_bytes);
    if (name == "launchers.replaced"_L1)
        return apply_launchers_half(event, wire_bytes);
    if (name == "session_log.reset"_L1)
        return apply_session_log_reset(event.payload);
    if (name == "session_log.terminal_canvas.row_coverage"_L1) {
        apply_coverage_images_chunk(event);
        return true;
    }
    if (name == "session_log.terminal_canvas.images"_L1) {
        apply_frame_images_chunk(event);
        return true;
    }
    if (name == "session_log.terminal_canvas"_L1) {
        apply_canvas_frame_event(event);
        return true;
    }
    if (name == "repositories.replaced"_L1) {
        apply_repository_replacement(event.payload);
        return true;
    }
    if (name == "repository_detail.replaced"_L1) {
        apply_repository_detail(event.payload);
        return true;
    }
    if (name == "repository_commits.replaced"_L1) {
        apply_repository_commits(event.payload);
        return true;
    }
    if (name == "sessions.upserted"_L1)
        return apply_sessions_upserted(event.payload);
    return false;
}

// Returns false only when the guard reports that this object did not survive the calls below. An
// event that was not negotiated, cannot be decoded or changes nothing is ignored with true.
bool Corvantic_mobile_transport_source::apply_installation_name_event(Event_message const& event)
{
    int const version = m_negotiated_capabilities.value(u"installation.read"_s, 0);
    if (version != 1 && version != 2)
        return true;
    QString profile_name;
    std::optional<QString> const name =
        corvantic::companion::decode_installation_name_payload(event.payload, &profile_name);
    if (!name)
        return true;
    // Under version 1 a payload with a profile name is dropped whole, so its display name is not
    // taken either. Version 2 accepts payloads with or without one.
    if (version == 1 && !profile_name.isEmpty())
        return true;
    // An empty profile name means no news about the profile, so the stored one stays. With "A" and
    // "P" stored, an event with just "A" stops here, and one with just "B" changes the display
    // name and keeps "P".
    if (*name == m_desktop_display_name
        && (profile_name.isEmpty() || profile_name == m_desktop_profile_name))
        return true;
    m_desktop_display_name = *name;
    if (!profile_name.isEmpty())
        m_desktop_profile_name = profile_name;
    // Both names are stored before this point because remember_connected_desktop takes no
    // arguments and the state reset follows it. The guard must be asked before members are used
    // again.
    Guard const guard(this);
    remember_connected_desktop();
    if (!guard.alive())
        return false;
    reset_connection_state(Connection_state::online);
    return guard.alive();
}

// Stores the first half of the pair and emits nothing; apply_launchers_half does the decoding. It
// is refused when a half is already waiting, when the policy is disabled or when usage.read was
// not negotiated.
bool Corvantic_mobile_transport_source::apply_accounts_half(
    Event_message const& event, quint64 wire_bytes)
{
    corvantic::companion::Usage_read_policy const& policy = m_settings.usage_read_policy;
    if (m_pending_usage_pair || !policy.enabled
        || !m_negotiated_capabilities.contains(u"usage.read"_s))
        return false;
    // A half that exceeds either byte limit alone would exceed it with its partner too, so the
    // outcome is already settled here.
    bool const over_budget =
        wire_bytes > policy.limits.wire_bytes || wire_bytes > policy.limits.buffered_bytes;
    Event_message kept = event;
    if (over_budget) {
        // Only the envelope is kept of an accounts half that is already too large.
        if (!is_usage_half(event.payload, "accounts"_L1))
            return false;
        // The envelope must survive so that the launchers half can still be matched and the pair
        // ends as unavailable data rather than as a rejected event. The empty array keeps the
        // shape that is_usage_half requires.
        kept.payload = QJsonObject { { "server_time_ms"_L1, event.payload["server_time_ms"_L1] },
            { "capability"_L1, event.payload["capability"_L1] }, { "accounts"_L1, QJsonArray() } };
    }
    // The original wire size is stored even when the payload was cut down to its envelope.
    m_pending_usage_pair = Pending_usage_pair { std::move(kept), wire_bytes, over_budget };
    m_accounts_launchers_timer.start();
    return true;
}

// Completes the pair. Without a waiting half, or with the policy disabled, it returns false and
// leaves the state alone. Halves that do not match clear the waiting one and return false; every
// other outcome emits accounts_launchers_changed exactly once and returns true.
bool Corvantic_mobile_transport_source::apply_launchers_half(
    Event_message const& event, quint64 wire_bytes)
{
    corvantic::companion::Usage_read_policy const& policy = m_settings.usage_read_policy;
    if (!m_pending_usage_pair || !policy.enabled)
        return false;
    // This is a copy, not a reference, because clear_pending_usage runs below while accounts still
    // refers into it.
    Pending_usage_pair const pending = *m_pending_usage_pair;
    QJsonObject const& accounts = pending.event.payload;
    QJsonObject const& launchers = event.payload;
    // An accounts half within budget has its shape checked for the first time here. Equal server
    // time and capability are what prove that both halves belong to the same update.
    if (!is_usage_half(accounts, "accounts"_L1) || !is_usage_half(launchers, "launchers"_L1)
        || accounts.value("server_time_ms"_L1) != launchers.value("server_time_ms"_L1)
        || accounts.value("capability"_L1) != launchers.value("capability"_L1)) {
        clear_pending_usage();
        return false;
    }
    quint64 constexpr largest = std::numeric_limits<quint64>::max();
    // Comparing against the remaining room avoids a sum that wraps. With 10 bytes pending, a
    // second size of largest - 5 exceeds largest - 10 and counts as overflow, whereas adding them
    // would wrap round to a small total.
    bool const overflow = wire_bytes > largest - pending.wire_bytes;
    quint64 const total = overflow ? largest : pending.wire_bytes + wire_bytes;
    if (overflow || pending.over_budget || total > policy.limits.wire_bytes
        || total > policy.limits.buffered_bytes) {
        clear_pending_usage();
        Q_EMIT accounts_launchers_changed(
            unavailable_accounts(1, u"Desktop account and launcher data is unavailable."_s));
        return true;
    }
    // The byte limits are lifted for the decoder and the policy's other limits stay in force. The
    // real total of both wire sizes is written into the result afterwards and the whole is then
    // checked against the unmodified policy.
    corvantic::companion::Usage_resource_limits limits = policy.limits;
    limits.wire_bytes = largest;
    limits.buffered_bytes = largest;
    int const version = m_negotiated_capabilities.value(u"usage.read"_s, 0);
    corvantic::companion::Usage_capability_decode_result decoded =
        corvantic::companion::decode_usage_capability_pair(accounts.value("capability"_L1),
            accounts.value("accounts"_L1).toArray(), launchers.value("capability"_L1),
            launchers.value("launchers"_L1).toArray(), version, limits, u"event.usage"_s);
    decoded.resources.wire_bytes = total;
    decoded.resources.buffered_bytes = total;
    // The waiting half is cleared before any signal goes out, so a receiver never finds the
    // finished pair still pending.
    clear_pending_usage();
    // A value that decoded but exceeds the policy is not published; it continues to the error
    // branches below. The quota.windows version is passed as 0 when it was not negotiated.
    if (decoded.value && decoded.resources.within(policy.limits)) {
        Q_EMIT accounts_launchers_changed(map_companion_usage_value(
            *decoded.value, m_negotiated_capabilities.value(u"quota.windows"_s, 0)));
    } else if (decoded.error.code == Protocol_error_code::unknown_capability) {
        Q_EMIT accounts_launchers_changed(
            unavailable_accounts(0, u"Desktop account and launcher capability is unsupported."_s));
    } else {
        Q_EMIT accounts_launchers_changed(
            unavailable_accounts(1, u"Desktop account and launcher data is unavailable."_s));
    }
    return true;
}

// Accepts a full log for the followed session, or for its successor after an accepted restart.
// Malformed payloads return false, while a valid reset for another session or generation is
// ignored with true.
bool Corvantic_mobile_transport_source::apply_session_log_reset(QJsonObject const& payload)
{
    QJsonValue const session_value = payload.value("session_id"_L1);
    QJsonValue const generation_value = payload.value("generation"_L1);
    QJsonValue const entries = payload.value("entries"_L1);
    // The generation must be a string in canonical decimal form; a JSON number is rejected.
    if (!session_value.isString() || !generation_value.isString() || !entries.isArray())
        return false;
    QString const session_id = session_value.toString();
    QString const generation_text = generation_value.toString();
    std::optional<quint64> const generation =
        corvantic::companion::parse_canonical_decimal(generation_text);
    if (!generation)
        return false;
    // The session must be both selected and followed, and the generation must match exactly, so a
    // late reset from an earlier follow is ignored.
    bool const followed = session_id == m_selected_session_id && session_id == m_follow_session_id
        && m_follow_generation == generation;
    // The desktop moves a restarted session's log to its successor.
    std::optional<Accepted_session_restart> const& restart = m_accepted_session_restart;
    // The current selection must still be the restarted session, and the reset must name a
    // different session with the next generation. If the restart was accepted at generation 7,
    // only 8 qualifies. The test against the maximum stops the increment from wrapping to 0.
    bool const rollover = !followed && restart
        && restart->follow_generation != std::numeric_limits<quint64>::max()
        && m_selected_session_id == restart->session_id
        && m_follow_session_id == restart->session_id
        && m_follow_generation == restart->follow_generation && session_id != restart->session_id
        && corvantic::companion::is_canonical_identity(session_id)
        && *generation == restart->follow_generation + 1;
    if (!followed && !rollover)
        return true;
    // Mapping comes before any state is changed, so entries that cannot be mapped leave the
    // selection, the follow and the accepted restart as they were.
    std::optional<QList<Mirrored_session_log_entry>> const mapped =
        map_session_log_entries(session_id, generation_text, entries.toArray());
    if (!mapped)
        return false;
    if (rollover) {
        m_selected_session_id = session_id;
        m_follow_session_id = session_id;
        m_follow_generation = *generation;
        clear_terminal_viewport_bookkeeping();
        // The reference named restart points at this member, so its contents must not be read
        // after this reset.
        m_accepted_session_restart.reset();
        m_pending_session_restart.reset();
        m_session_restart_status_request_id.clear();
        // The follow state already names the successor when the canvas is cleared. If the guard no
        // longer holds afterwards, the log is not emitted.
        Guard const guard(this);
        clear_terminal_canvas(true);
        if (!guard.holds())
            return true;
    }
    Q_EMIT session_log_reset(session_id, *mapped);
    return true;
}

// Without a negotiated repositories.read the event is dropped with no signal. Otherwise
// repositories_changed is emitted once, either with the records or with an empty list and an error
// text.
void Corvantic_mobile_transport_source::apply_repository_replacement(QJsonObject const& payload)
{
    auto const version = m_negotiated_capabilities.constFind(u"repositories.read"_s);
    if (version == m_negotiated_capabilities.cend())
        return;
    corvantic::companion::Repository_capability_decode_result const decoded =
        corvantic::companion::decode_repository_replacement_payload(
            payload, *version, u"payload"_s);
    QList<Mirrored_repository> repositories;
    // Records that decode but cannot be mapped take the failure path too, so a partly filled list
    // is never published.
    if (decoded.value && map_repository_records(decoded.value->records, &repositories)) {
        Q_EMIT repositories_changed(repositories, decoded.value->loading, decoded.value->error);
        return;
    }
    Q_EMIT repositories_changed({}, false,
        decoded.error.code == Protocol_error_code::unknown_capability
            ? u"Desktop repository capability is unsupported."_s
            : u"Desktop repository data is unavailable."_s);
}

// Validation comes first, so a malformed payload marks the followed repository as unavailable
// before its id or generation is looked at. A valid payload is published only if it matches the
// current follow.
void Corvantic_mobile_transport_source::apply_repository_detail(QJsonObject const& payload)
{
    int const version = m_negotiated_capabilities.value(u"repository_detail.read"_s, 0);
    if (!corvantic::companion::validate_repository_detail_payload(payload, version, u"payload"_s)
            .ok()) {
        publish_repository_unavailable(m_followed_repository_id);
        return;
    }
    std::optional<quint64> const generation = payload_generation(payload);
    // Both id and generation must match. While generation 4 is followed, a late detail from
    // generation 3 is dropped silently, even for the same repository.
    if (!generation || !m_repository_follow_generation
        || payload.value("repository_id"_L1).toString() != m_followed_repository_id
        || *generation != *m_repository_follow_generation)
        return;
    // The flag is true only when repository_line_history.control was negotiated at exactly version
    // 1.
    Q_EMIT repository_detail_changed(map_repository_detail(
        payload, m_negotiated_capabilities.value(u"repository_line_history.control"_s, 0) == 1));
}

void Corvantic_mobile_transport_source::apply_repository_commits(QJsonObject const& payload)
{
    int const version = m_negotiated_capabilities.value(u"repository_detail.read"_s, 0);
    if (!corvantic::companion::validate_repository_commits_payload(payload, version, u"payload"_s)
            .ok()) {
        publish_repository_unavailable(m_followed_repository_id);
        return;
    }
    std::optional<quint64> const generation = payload_generation(payload);
    if (!generation || !m_repository_follow_generation
        || payload.value("repository_id"_L1).toString() != m_followed_repository_id
        || *generation != *m_repository_follow_generation)
        return;
    Q_EMIT repository_commits_changed(map_repository_commits(payload));
}

// Adds or replaces the listed sessions and leaves all others alone. A missing sessions array reads
// as empty, in which case only the rebuild runs.
bool Corvantic_mobile_transport_source::apply_sessions_upserted(QJsonObject const& payload)
{
    // One reading of the monotonic clock stamps every record in the batch, so they share the same
    // observation time.
    qint64 const now = m_monotonic_clock.elapsed();
    for (QJsonValue const value : payload.value("sessions"_L1).toArray()) {
        QJsonObject const record = value.toObject();
        QString const session_id = record.value("session_id"_L1).toString();
        // A known session has its record replaced whole, not merged field by field, and is
        // accepted even when the list is full. Only a new id can hit the bound; the method then
        // returns false without a rebuild, and records handled earlier in the loop stay stored.
        auto const existing = m_observed_sessions.find(session_id);
        if (existing != m_observed_sessions.end()) {
            *existing = { record, now };
            continue;
        }
        // Events never remove a record, so the snapshot's bound holds the list here.
        if (m_observed_sessions.size()
            >= corvantic::companion::Snapshot_accumulator::maximum_collection_records)
            return false;
        m_observed_sessions.insert(session_id, { record, now });
    }
    // The rebuild runs once after the whole batch, and its result becomes the result of the event.
    return rebuild_sessions();
}

// Asks for activity of the selected accounts, using the same source list as the history read. If
// version 1 was not negotiated or the request fails, an empty value is published; unlike the other
// refreshes, a failure here does not close the connection.
void Corvantic_mobile_transport_source::refresh_usage_activity()
{
    if (m_phase != Transport_phase::established)
        return;
    if (m_negotiated_capabilities.value(u"usage.activity"_s, 0) == 1) {
        QJsonObject const arguments { { "selected_account_ids"_L1,
            QJsonArray::fromStringList(m_usage_history_sources) } };
        if (request_refresh(m_usage_activity_request_id, m_usage_activity_refresh_wanted,
                "usage.activity.read", arguments))
            return;
        // Clears the stored request id after the failed attempt, before the empty value is
        // published.
        m_usage_activity_request_id.clear();
    }
    Q_EMIT usage_activity_changed({});
}

// Needs version 2 exactly. A failed request closes the connection and reconnects, while an
// unsupported version empties the stored history and both published views.
void Corvantic_mobile_transport_source::refresh_usage_history()
{
    if (m_phase != Transport_phase::established)
        return;
    if (m_negotiated_capabilities.value(u"usage.history"_s, 0) == 2) {
        QJsonObject const arguments { { "selected_account_ids"_L1,
            QJsonArray::fromStringList(m_usage_history_sources) } };
        if (!request_refresh(m_usage_history_request_id, m_usage_history_refresh_wanted,
                "usage.history.read", arguments))
            close_and_reconnect(u"Could not read usage history."_s, protocol_failure);
        return;
    }
    m_usage_history.clear();
    // A receiver of the first signal may change this object, so the combined value is emitted only
    // if the guard still holds.
    Guard const guard(this);
    Q_EMIT usage_history_changed({});
    if (guard.holds())
        Q_EMIT usage_combined_changed({});
}

// An unsupported version publishes an empty result so that receivers do not keep showing old
// presentations. Before the connection is established nothing is emitted.
void Corvantic_mobile_transport_source::refresh_session_presentations()
{
    if (m_phase != Transport_phase::established)
        return;
    if (m_negotiated_capabilities.value(u"sessions.presentation"_s, 0) != 1) {
        Q_EMIT session_presentations_changed({});
        return;
    }
    if (!request_refresh(m_session_presentations_request_id, m_session_presentations_refresh_wanted,
            "sessions.presentation.read", {}))
        close_and_reconnect(u"Could not read session presentation."_s, protocol_failure);
}

// Unlike the presentation refreshes, this emits nothing when version 2 was not negotiated, so
// receivers keep what they have.
void Corvantic_mobile_transport_source::refresh_session_attention()
{
    if (m_phase != Transport_phase::established
        || m_negotiated_capabilities.value(u"sessions.attention"_s, 0) != 2)
        return;
    if (!request_refresh(m_session_attention_request_id, m_session_attention_refresh_wanted,
            "sessions.attention.read", {}))
        close_and_reconnect(u"Could not read session attention."_s, protocol_failure);
}

// Also runs as the first step of repositories.replaced. It can emit or close the connection, which
// is why apply_event checks its guard before applying the records.
void Corvantic_mobile_transport_source::refresh_repository_presentations()
{
    if (m_phase != Transport_phase::established)
        return;
    if (m_negotiated_capabilities.value(u"repositories.presentation"_s, 0) != 1) {
        Q_EMIT repository_presentations_changed({});
        return;
    }
    if (!request_refresh(m_repository_presentations_request_id,
            m_repository_presentations_refresh_wanted, "repositories.presentation.read", {}))
        close_and_reconnect(u"Could not read repository presentation."_s, protocol_failure);
}

// Marks the actions as not synchronized in every case, even when not connected. It then starts a
// read, settles a pending action that can no longer be followed, or just publishes the state.
void Corvantic_mobile_transport_source::refresh_session_actions()
{
    m_session_actions_synchronized = false;
    if (m_phase == Transport_phase::established) {
        if (m_negotiated_capabilities.value(u"sessions.actions"_s, 0) == 1) {
            if (!m_session_actions_query_id.isEmpty()) {
                // A query is already outstanding, so no second one is sent. The wish for another
                // read is noted, and the unsynchronized state is published below.
                m_session_actions_refresh_wanted = true;
            } else if (m_pending_session_action && m_pending_session_action->offered
                && m_pending_session_action->authorization_scope != authorization_scope()) {
                // An action offered under another authorization scope is settled as indeterminate
                // instead of being read with the current one. If the guard still holds, the method
                // starts over with the pending action as finish_session_action left it.
                Guard const guard(this);
                finish_session_action({ { "phase"_L1, u"indeterminate"_s },
                                          { "message"_L1,
                                              u"The action belongs to a previous authorization. "
                                              u"It was not sent again."_s } },
                    nullptr, false);
                if (guard.holds())
                    refresh_session_actions();
                return;
            } else {
                // The offered action is copied so that the pointer given to read_session_actions
                // stays valid even if the member changes during the call. A null pointer means
                // there is no offered action.
                std::optional<Pending_session_action> offered;
                if (m_pending_session_action && m_pending_session_action->offered)
                    offered = m_pending_session_action;
                read_session_actions(offered ? &*offered : nullptr);
                return;
            }
        } else if (m_pending_session_action
            && !finish_session_action({ { "phase"_L1, u"indeterminate"_s },
                                          { "message"_L1,
                                              u"This connection can no longer read the accepted "
                                              u"action outcome."_s } },
                nullptr, false)) {
            // When finish_session_action returns false, the method stops here without publishing.
            return;
        }
    }
    // Reached when not established, when a query is already outstanding, or when the actions
    // capability is not at version 1 and any pending action was settled successfully.
    publish_session_actions_state();
}

} // namespace corvantic_mobile
