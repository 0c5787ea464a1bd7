/*
 * Carries one connection to the desktop from start() to the online state and back through loss,
 * recovery and shutdown. The path runs from the stored identity through a channel, the hello, the
 * welcome and the snapshot to numbered events and responses, and m_phase says which of these steps
 * may come next. Signals emitted on the way can run slots that stop or replace the connection, so
 * m_connection_generation is raised at each replacement and a Guard compares it after calls that
 * may emit. Failures meet in close_and_reconnect() and apply_application_channel_closed(), which
 * try relay, locator or joint recovery before they fall back on the reconnect timer.
 */
#include "mobile/src/corvantic_mobile_transport_source.h"

#include "companion/base/secure_bytes.h"
#include "companion/channels/companion_websocket.h"
#include "companion/pairing/client_credential_store.h"
#include "companion/pairing/pairing_document.h"
#include "companion/pairing/relay_pairing_flow.h"
#include "companion/protocol/json/canonical_decimal.h"
#include "companion/protocol/message_decoding.h"
#include "companion/protocol/message_encoding.h"
#include "companion/protocol/messages.h"
#include "companion/protocol/protocol_basics.h"
#include "companion/protocol/terminal_input.h"
#include "companion/protocol/vocabularies.h"
#include "companion/storage/companion_protected_file.h"
#include "companion/storage/profile_identifier.h"
#include "mobile/src/detail/terminal_operation_rules.h"
#include "mobile/src/mobile_diagnostics.h"

#include <QCryptographicHash>
#include <QDateTime>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QMetaObject>
#include <QNetworkReply>
#include <QRandomGenerator>
#include <QUuid>

#include <algorithm>
#include <limits>
#include <stdexcept>

namespace corvantic_mobile {

namespace {

using namespace Qt::StringLiterals;
using corvantic::companion::Presentation_resource_limits;
using Reconciliation_result = pairing_types::Pending_credential_reconciliation_result;

// The initializer is positional, so the policy fields must stay in the order in which
// Presentation_resource_limits declares its members. The constructor sizes the cache through this
// same conversion, so the limits that decide whether the capability is offered are the limits the
// cache works with.
Presentation_resource_limits presentation_limits_of(
    corvantic::companion::Provider_presentation_policy const& policy)
{
    return { policy.resource_byte_bound, policy.cache_byte_bound, policy.admitted_resources };
}

// The switch alone is not enough: an enabled policy whose limits are not valid offers none of the
// four usage capabilities, just as a disabled one does.
bool usage_offered(corvantic::companion::Usage_read_policy const& policy)
{
    return policy.enabled && policy.limits.valid();
}

bool presentation_offered(corvantic::companion::Provider_presentation_policy const& policy)
{
    return policy.enabled && presentation_limits_of(policy).valid();
}

// Lists, for each capability name, the versions this side can speak. The constructor stores the
// result once, and connection_capability_offers() then picks rows from it by the granted scope.
// Some rows are repeated there with literal versions, such as sessions.attention with 2, so a
// version change to one of those has to be made in both places.
QMap<QString, QList<int>> supported_capability_table(
    Corvantic_mobile_transport_settings const& settings)
{
    QMap<QString, QList<int>> table {
        { u"connection.ownership"_s, { 1 } },
        { u"repositories.read"_s, { 3 } },
        { u"installation.read"_s, { 1, 2 } },
        { u"repository_detail.read"_s, { 4 } },
        { u"repository_line_history.control"_s, { 1 } },
        { u"repository_commit_message.read"_s, { 1 } },
        { u"sessions.launch"_s, { 1 } },
        { u"sessions.actions"_s, { 1 } },
        { u"sessions.readiness"_s, { 1 } },
        { u"sessions.presentation"_s, { 1 } },
        { u"sessions.attention"_s, { 2 } },
        { u"repositories.presentation"_s, { 1 } },
        { u"workflows.dispatch"_s, { 1 } },
        { u"sessions.restart"_s, { 1 } },
        { u"session_log.terminal_canvas"_s, { 7 } },
        { u"session_log.terminal_canvas.binary"_s, { 1 } },
        { u"session_log.terminal_canvas.wide_styles"_s, { 1 } },
        { u"session_log.terminal_canvas.row_coverage"_s, { 2 } },
        { u"session_log.terminal_canvas.presentation"_s, { 1 } },
        { u"session_log.terminal_canvas.content_extent"_s, { 1 } },
        { u"session_log.terminal_canvas.color_references"_s, { 1 } },
        { u"session_log.terminal_canvas.viewport_geometry"_s, { 1 } },
        { u"session_log.terminal_canvas.images"_s, { 2 } },
        { u"session_log.terminal_canvas.images.continuity"_s, { 3 } },
        { u"terminal.viewport.scroll"_s, { 2 } },
        { u"terminal.viewport.return_to_tail"_s, { 1 } },
        { u"terminal.viewport.sizing"_s, { 1 } },
        { u"terminal.input"_s, { 5 } },
        { u"terminal.mouse_click"_s, { 1 } },
        { u"session_log.terminal_canvas.mouse_input"_s, { 1 } },
        { u"terminal.selection"_s, { 1 } },
        { u"session_log.terminal_canvas.selection"_s, { 1 } },
        { u"terminal.selection.word_query"_s, { 1 } },
    };
    if (settings.push_enabled)
        table.insert(u"notifications.push"_s, { 1 });
    if (usage_offered(settings.usage_read_policy)) {
        // Two versions in a row leave the choice to the desktop: its welcome names a single
        // version per capability, and apply_welcome() checks that selection against the offer.
        // Code that reads m_negotiated_capabilities therefore has to cope with either one.
        table.insert(u"usage.read"_s, { 2, 3 });
        table.insert(u"quota.windows"_s, { 1, 2 });
        table.insert(u"usage.history"_s, { 2 });
        table.insert(u"usage.activity"_s, { 1 });
    }
    if (presentation_offered(settings.provider_presentation_policy))
        table.insert(u"provider_presentation.read"_s, { 1 });
    return table;
}

// Offered whatever the granted scope.
QStringList const& ungated_capabilities()
{
    // Names are looked up in the supported table before they are offered, so an entry here does
    // not force an offer. For example, provider_presentation.read has no row when its policy is
    // off and is then skipped.
    static QStringList const names {
        u"session_log.terminal_canvas"_s,
        u"session_log.terminal_canvas.binary"_s,
        u"session_log.terminal_canvas.row_coverage"_s,
        u"session_log.terminal_canvas.presentation"_s,
        u"session_log.terminal_canvas.wide_styles"_s,
        u"session_log.terminal_canvas.color_references"_s,
        u"session_log.terminal_canvas.content_extent"_s,
        u"session_log.terminal_canvas.viewport_geometry"_s,
        u"terminal.mouse_click"_s,
        u"session_log.terminal_canvas.mouse_input"_s,
        u"terminal.selection"_s,
        u"session_log.terminal_canvas.selection"_s,
        u"terminal.selection.word_query"_s,
        u"session_log.terminal_canvas.images"_s,
        u"session_log.terminal_canvas.images.continuity"_s,
        u"terminal.viewport.scroll"_s,
        u"terminal.viewport.return_to_tail"_s,
        u"terminal.viewport.sizing"_s,
        u"sessions.restart"_s,
        u"provider_presentation.read"_s,
        u"installation.read"_s,
    };
    return names;
}

// Builds a fingerprint of who is authorized and for what: a tag, the identifying fields and the
// sorted scope are written as one compact JSON array and hashed to 64 hex digits. The array
// framing keeps neighbouring fields apart, so "ab","c" and "a","bc" give different input. The tag
// differs from the one apply_welcome() uses for its scope digest, which keeps the two kinds of
// digest distinct.
QString selection_identity(QJsonArray selection, QSet<QString> const& scope)
{
    QStringList names(scope.cbegin(), scope.cend());
    // QSet iterates in no defined order. Unsorted, the same scope could hash differently on two
    // calls, and revalidate_authorization_selection() would then drop an authorization that had
    // not changed.
    std::sort(names.begin(), names.end());
    selection.prepend(u"corvantic.mobile.authorization.selection/v1"_s);
    selection.append(QJsonArray::fromStringList(names));
    QByteArray const json = QJsonDocument(selection).toJson(QJsonDocument::Compact);
    return QString::fromLatin1(QCryptographicHash::hash(json, QCryptographicHash::Sha256).toHex());
}

Operation_availability available()
{
    return { true, QString() };
}

Operation_availability unavailable(QString reason)
{
    return { false, std::move(reason) };
}

QString not_connected_text()
{
    return u"Not connected to desktop."_s;
}

} // namespace

std::optional<quint64> transport_detail::canonical_decimal(QString const& text)
{
    return corvantic::companion::parse_canonical_decimal(text);
}

Pairing_carrier pairing_carrier_of(Connection_carrier carrier) noexcept
{
    // The mapping does not round-trip for `none`: it becomes Pairing_carrier::local here, and
    // connection_carrier_of() turns that into Connection_carrier::local. Code that has to tell
    // loopback from a paired local desktop must look at m_settings.carrier itself.
    return carrier == Connection_carrier::relay ? Pairing_carrier::relay : Pairing_carrier::local;
}

Connection_carrier connection_carrier_of(Pairing_carrier carrier) noexcept
{
    return carrier == Pairing_carrier::relay ? Connection_carrier::relay
                                             : Connection_carrier::local;
}

// Records the generation that is current now. Create the guard before the first call that may
// emit, since one created afterwards would accept a connection that a slot has already replaced.
Corvantic_mobile_transport_source::Guard::Guard(Corvantic_mobile_transport_source* transport)
    : m_transport(transport)
    , m_generation(transport->m_connection_generation)
{
}

// The null test comes first, so a transport that is gone gives false instead of being read. A
// false result means the caller's work belongs to an earlier connection: it should return without
// touching members or emitting more, because the newer connection now owns that state.
bool Corvantic_mobile_transport_source::Guard::holds() const
{
    return !m_transport.isNull() && m_transport->m_connection_generation == m_generation;
}

// For use right after the holder has itself called advance_connection_generation(); without it,
// the remaining holds() checks would take the holder's own step for a foreign one. With a
// transport that is gone it does nothing, and holds() stays false.
void Corvantic_mobile_transport_source::Guard::rebase()
{
    if (!m_transport.isNull())
        m_generation = m_transport->m_connection_generation;
}

// The initializers after m_settings read from m_settings and not from the parameter, because the
// parameter has been moved from by then. The body finishes the settings, creates the helpers and
// wires the timers and the local channel; no connection is attempted until start().
Corvantic_mobile_transport_source::Corvantic_mobile_transport_source(
    Corvantic_mobile_transport_settings settings, QObject* parent)
    : Corvantic_mobile_state_source(parent)
    , m_settings(std::move(settings))
    , m_desktop_store(m_settings.desktop_storage_root, pairing_carrier_of(m_settings.carrier))
    , m_provider_presentation_cache(presentation_limits_of(m_settings.provider_presentation_policy))
    , m_reconnect_delay_ms(m_settings.reconnect_initial_delay_ms)
{
    qRegisterMetaType<pairing_types::Pending_credential_reconciliation_result>();
    // Checked before the observer, the push client and the signal connections are made, so a
    // missing service fails construction early with std::invalid_argument.
    if (!m_settings.observation_service)
        throw std::invalid_argument(
            "The mobile transport requires its process observation Service.");
    m_settings.observation_configuration.validate();

    if (!m_settings.network_change_observer_factory)
        m_settings.network_change_observer_factory = make_mobile_network_change_observer;
    m_network_change_observer = m_settings.network_change_observer_factory();
    // Heartbeat, reconnect and handover times are readings of this clock, so it has to run before
    // anything calls elapsed(). Readings count from here, which means an early one can be 0;
    // establish_connection() allows for that.
    m_monotonic_clock.start();
    initialize_local_preference();

    // A null m_push_client is how the rest of the class knows that push is off: the offer, the
    // scope change and the connection hooks test the pointer and not the setting.
    if (m_settings.push_enabled) {
        m_push_client =
            std::make_unique<Corvantic_mobile_push_client>(m_settings.desktop_storage_root,
                m_settings.push_network_access_manager, nullptr, m_settings.push_service);
        connect(m_push_client.get(), &Corvantic_mobile_push_client::configuration_requested, this,
            &Corvantic_mobile_transport_source::send_push_configuration);
        connect(m_push_client.get(), &Corvantic_mobile_push_client::status_changed, this,
            &Corvantic_mobile_transport_source::push_notification_status_changed);
    }
    m_supported_capabilities = supported_capability_table(m_settings);
    configure_timers();

    // The same size class is passed to decode_message() in apply_application_message(), so the
    // channel and the decoder agree on the largest message. The frame limit equals the message
    // limit, which lets a message of the full size arrive as a single frame.
    auto const large = static_cast<quint64>(corvantic::companion::maximum_message_bytes(
        corvantic::companion::Message_size_class::large));
    m_local_channel.set_maximum_incoming_message_bytes(large);
    m_local_channel.set_maximum_incoming_frame_bytes(large);
    // The slots are connected before the channel starts, so a signal raised during start() already
    // has a receiver.
    connect_local_channel();
    m_local_channel.start();
}

// Nothing here may throw: the destructor is noexcept.
Corvantic_mobile_transport_source::~Corvantic_mobile_transport_source()
{
    retire_endpoint_observation();
    stop();
}

// Binds each timer to its action once for the life of the transport. Timers given an interval here
// can be started without an argument; the reconnect, handshake and snapshot timers get theirs at
// each start. The heartbeat timer is the one that repeats, since the rest pass through the
// single-shot helper.
void Corvantic_mobile_transport_source::configure_timers()
{
    auto const single = [this](QTimer& timer, auto&& action) {
        timer.setSingleShot(true);
        connect(&timer, &QTimer::timeout, this, std::forward<decltype(action)>(action));
    };
    // Lifts a zero or negative setting to 1 ms, so 0 becomes 1 and 30000 stays as it is. An
    // interval of 0 would fire on the next pass of the event loop, and a negative one is not a
    // usable interval.
    auto const at_least_one = [](int interval) { return std::max(interval, 1); };

    single(m_reconnect_timer, [this] { discover_and_connect(); });
    // Covers the time from opening the channel to the welcome: connect_to_pinned_target() starts
    // it and apply_welcome() stops it once the welcome has been accepted.
    single(m_handshake_timer, [this] {
        close_and_reconnect(
            u"Desktop handshake timed out."_s, Locator_recovery_failure_class::handshake_timeout);
    });
    // Restarted by each accepted snapshot part, so it limits the silence between parts and not the
    // whole transfer. A large snapshot may take longer than the setting as long as parts keep
    // arriving.
    single(m_snapshot_progress_timer, [this] {
        close_and_reconnect(u"Desktop snapshot delivery stopped making progress."_s,
            Locator_recovery_failure_class::pre_established_protocol_failure);
    });
    m_heartbeat_timer.setInterval(m_settings.heartbeat_interval_ms);
    connect(&m_heartbeat_timer, &QTimer::timeout, this, [this] { heartbeat_tick(); });
    m_accounts_launchers_timer.setInterval(m_settings.accounts_launchers_timeout_ms);
    single(m_accounts_launchers_timer, [this] {
        close_and_reconnect(u"Desktop account and launcher update was incomplete."_s,
            Locator_recovery_failure_class::pre_established_protocol_failure);
    });
    m_return_to_tail_timer.setInterval(m_settings.return_to_tail_timeout_ms);
    single(m_return_to_tail_timer, [this] { return_to_tail_timed_out(); });
    m_sizing_deadline_timer.setInterval(m_settings.viewport_sizing_timeout_ms);
    single(m_sizing_deadline_timer, [this] { terminal_viewport_sizing_deadline_expired(); });
    // The retry does nothing when no index is pending. Of the results of
    // pump_provider_presentation_fetches(), 2 is the one treated as a failure of the connection.
    single(m_provider_presentation_retry_timer, [this] {
        if (m_provider_presentation_cache.has_pending_index()
            && pump_provider_presentation_fetches() == 2)
            close_and_reconnect(u"Could not retry provider presentation resources."_s,
                Locator_recovery_failure_class::pre_established_protocol_failure);
    });
    // Qt's default coarse timer may be off by up to about five percent of its interval. The
    // precise type keeps the relay assertion from being held noticeably longer than the time it
    // was given.
    m_relay_assertion_timer.setTimerType(Qt::PreciseTimer);
    single(m_relay_assertion_timer, [this] { clear_relay_assertion(); });
    single(m_presentation_retry_timer, [this] { send_terminal_canvas_presentation(); });
    single(m_terminal_input_reveal_timer, [this] {
        refresh_terminal_input_reveal();
        publish_terminal_input_pending();
    });
    m_session_action_preparation_timer.setInterval(
        at_least_one(m_settings.snapshot_progress_timeout_ms));
    single(m_session_action_preparation_timer, [this] {
        finish_unoffered_session_action(
            u"Saving the removal request timed out. It was not sent."_s);
    });
    m_session_action_observation_timer.setInterval(
        at_least_one(m_settings.snapshot_progress_timeout_ms));
    single(m_session_action_observation_timer, [this] { session_action_observation_timeout(); });
    m_presentation_timer.setInterval(at_least_one(m_settings.snapshot_progress_timeout_ms));
    single(m_presentation_timer, [this] {
        // The id is taken out of the member before the signal goes out, so a slot that prepares
        // another session from within it does not have its new id erased. An empty id means nobody
        // was waiting, and nothing is emitted.
        QString const session_id = std::exchange(m_presentation_session_id, QString());
        if (!session_id.isEmpty())
            Q_EMIT session_presentation_prepared(session_id, false);
    });
    // The conditions are tested again when the timer fires, because the application may have left
    // the foreground or protected data may have become unavailable since it was armed. In that
    // case the deferral stays set, and the next activation or unlock arms the timer again.
    single(m_protected_retry_timer, [this] {
        if (m_credential_read_deferred && m_application_active && m_protected_data_available)
            start();
    });
}

// These connections last as long as the transport, because m_local_channel is one member reused by
// every local attempt and is not disconnected between them. A signal may therefore come from the
// main connection, a joint recovery attempt or a handover candidate, and each slot has to work out
// which before it acts.
void Corvantic_mobile_transport_source::connect_local_channel()
{
    using corvantic::companion::Local_client_application_channel;
    Local_client_application_channel* const channel = &m_local_channel;
    connect(channel, &Local_client_application_channel::application_ready, this,
        &Corvantic_mobile_transport_source::application_ready);
    connect(channel, &Local_client_application_channel::trust_rejected, this,
        &Corvantic_mobile_transport_source::local_trust_rejected);
    connect(channel, &Local_client_application_channel::closed, this,
        &Corvantic_mobile_transport_source::application_channel_closed);
    // The owner of the socket is looked for in order: a joint recovery attempt, then a handover
    // candidate, then the main connection. A candidate's failure must not reach
    // close_and_reconnect(), since that would tear down the relay connection which is still in
    // use.
    connect(channel, &Local_client_application_channel::carrier_error, this, [this] {
        if (m_joint_recovery && m_joint_recovery->local_attempt_active) {
            joint_recovery_failed(true);
            return;
        }
        if (m_local_handover) {
            local_candidate_failed();
            return;
        }
        if (uses_relay() || m_transport_stopped)
            return;
        // In these phases no attempt of the main connection is open, so the error is a late echo
        // of one that has already been dealt with. Parked is not in the list, but
        // close_and_reconnect() returns at once for it.
        switch (m_phase) {
        case Transport_phase::idle:
        case Transport_phase::searching:
        case Transport_phase::waiting:
        case Transport_phase::ended:
        case Transport_phase::trust_rejected:
            return;
        default:
            break;
        }
        // The class records whether a working connection was lost or an attempt failed.
        // close_and_reconnect() reads it together with the phase when it decides whether searching
        // the network for the desktop makes sense.
        close_and_reconnect(u"Desktop connection failed: %1"_s.arg(m_local_channel.error_string()),
            m_phase == Transport_phase::established
                ? Locator_recovery_failure_class::active_network_disconnect
                : Locator_recovery_failure_class::connection_failure);
    });
    connect(channel, &Local_client_application_channel::application_message, this,
        &Corvantic_mobile_transport_source::application_message_received);
    // An invalid message on a handover candidate costs only the candidate. On a local channel that
    // is neither candidate nor active it is dropped, and no protocol failure is counted.
    connect(channel, &Local_client_application_channel::application_protocol_error, this, [this] {
        if (m_local_handover) {
            local_candidate_failed();
            return;
        }
        if (m_active_channel == &m_local_channel)
            close_and_reconnect(u"Desktop sent an invalid message."_s,
                Locator_recovery_failure_class::pre_established_protocol_failure);
    });
    connect(channel, &Local_client_application_channel::progress_barrier_ack, this,
        [this](QByteArray const& nonce) {
            // An acknowledgement with another nonce belongs to an earlier probe and must not clear
            // the current one, or a dead link could pass for a live one. Clearing the nonce is
            // what lets heartbeat_tick() send its next probe.
            if (nonce == m_heartbeat_nonce)
                m_heartbeat_nonce.clear();
        });
}

// Published state

bool Corvantic_mobile_transport_source::reset_connection_state(Connection_state state)
{
    // Publishes a connection state together with what follows from it, and returns false as soon
    // as a slot has replaced the connection. Callers must then stop, because their own state
    // change is out of date. The guard is tested after each step that may emit, so values of an
    // old connection are not published over those of a new one.
    Guard const guard(this);
    // These three states end the identity itself, while offline and connecting keep it for the
    // next attempt. Retiring also withdraws push registration and the authorization scope and
    // settles an action in flight.
    bool const retiring = state == Connection_state::unpaired || state == Connection_state::revoked
        || state == Connection_state::superseded;
    // A joint recovery outlives an ordinary offline state, since it is what brings the connection
    // back. It is cancelled when the transport is no longer started or the identity is being
    // retired.
    if (m_joint_recovery && (!m_transport_started || retiring)) {
        cancel_joint_recovery();
        if (!guard.holds())
            return false;
    }
    if (m_push_client && retiring) {
        m_push_client->retire_registration();
        if (!guard.holds())
            return false;
    }
    if (retiring && (!set_authorization_scope(QString()) || !guard.holds()))
        return false;
    if (!publish_connection_monitoring() || !guard.holds())
        return false;
    publish_manual_reconnect_available();
    if (!guard.holds())
        return false;
    refresh_search_again_available();
    if (!guard.holds())
        return false;

    QString const name = desktop_name();
    // Online returns early: everything below this branch withdraws data that cannot be shown
    // without a connection. The session action observations are announced after the state, so
    // their listeners already see the desktop as connected.
    if (state == Connection_state::online) {
        Q_EMIT connection_changed(state, name, established_link());
        if (!guard.holds())
            return false;
        Q_EMIT session_action_observations_changed();
        return guard.holds();
    }
    if (retiring) {
        // An action still in flight may or may not have reached the desktop, so it ends as
        // indeterminate and is not repeated under another identity. The epoch and the targets are
        // cleared afterwards, because they describe the desktop being retired.
        finish_session_action({ { u"phase"_s, u"indeterminate"_s },
                                  { u"message"_s,
                                      u"The connection identity was retired. This action was not "
                                      u"sent again."_s } },
            nullptr, false);
        if (!guard.holds())
            return false;
        m_actions_state_epoch.clear();
        m_session_action_targets.clear();
    }
    retire_session_actions_query();
    if (!guard.holds())
        return false;
    // The request bookkeeping is cleared before the empty usage values go out, so a slot that
    // reacts to them does not find old requests still pending.
    clear_usage_requests();
    Q_EMIT usage_history_changed({});
    if (!guard.holds())
        return false;
    Q_EMIT usage_activity_changed({});
    if (!guard.holds())
        return false;
    Q_EMIT usage_combined_changed({});
    if (!guard.holds())
        return false;
    clear_session_action_submission();
    Q_EMIT session_actions_state_changed(
        false, session_action_in_flight(), u"Connect to the desktop to use session actions."_s);
    if (!guard.holds())
        return false;
    Mirrored_accounts_launchers unavailable_accounts;
    unavailable_accounts.state = 1;
    unavailable_accounts.error_display = u"Desktop account and launcher data is unavailable."_s;
    Q_EMIT accounts_launchers_changed(unavailable_accounts);
    if (!guard.holds())
        return false;
    clear_provider_presentation();
    if (!guard.holds())
        return false;
    // Sent after the dependent data has been withdrawn, so a listener that reads usage, accounts
    // or presentations on seeing the new state finds them already empty. The link is empty because
    // no channel is established in these states.
    Q_EMIT connection_changed(state, name, Connection_link {});
    if (!guard.holds())
        return false;
    Q_EMIT session_action_observations_changed();
    return guard.holds();
}

// Makes everything bound to the previous connection stale. It leaves m_phase and
// m_negotiated_capabilities alone, so callers set the phase before it, and those that drop the
// capabilities clear them and publish afterwards. A caller that goes on using its Guard has to
// rebase it, as the guard would otherwise fail on this very step.
void Corvantic_mobile_transport_source::advance_connection_generation()
{
    cancel_local_preference();
    // With the id forgotten, a late answer to the old push request no longer matches in
    // apply_response() and cannot complete a configuration for the new connection.
    m_push_configuration_request_id.clear();
    if (m_push_client)
        m_push_client->disconnected();
    if (m_terminal_canvas)
        clear_terminal_canvas(true);
    clear_follow_state();
    m_accepted_session_restart.reset();
    retire_locator();
    // From here on, guards taken earlier stop holding. The canvas, the follow state and the
    // locator are retired above this line; the unsent session action is finished below it, so
    // slots run by that already see the new generation.
    ++m_connection_generation;
    finish_unoffered_session_action(u"The connection changed before this action was sent."_s);
    refresh_terminal_input_reveal();
    publish_terminal_input_pending();
}

void Corvantic_mobile_transport_source::publish_capabilities()
{
    Guard const guard(this);
    // Handover progress, the action guard and a stale return to the newest output are settled
    // first, because update_operation_capabilities() reads the state they leave behind. Swapping
    // the order would publish permissions that are out of date by one step.
    schedule_local_handover_progress();
    update_session_action_guard();
    retire_terminal_viewport_return_to_tail_if_stale();
    if (!guard.holds())
        return;
    update_operation_capabilities();
    if (!m_published_operation_capabilities
        || *m_published_operation_capabilities != m_operation_capabilities) {
        // Stored before the signal, so a slot that calls back into this function compares with the
        // new value and does not emit the same capabilities again. The first call emits in any
        // case, because nothing has been published yet.
        m_published_operation_capabilities = m_operation_capabilities;
        Q_EMIT operation_capabilities_changed(m_operation_capabilities);
    }
    if (!guard.holds())
        return;
    publish_terminal_input_pending();
    if (!guard.holds())
        return;
    publish_session_actions_state();
}

QString Corvantic_mobile_transport_source::desktop_name() const
{
    // The name learned from the desktop wins over the installation name in the loopback
    // descriptor. With neither, the result is empty and the display has to cope with that.
    if (!m_desktop_display_name.isEmpty())
        return m_desktop_display_name;
    if (m_loopback_descriptor)
        return m_loopback_descriptor->installation_name;
    return {};
}

Connection_link Corvantic_mobile_transport_source::established_link() const
{
    // Both tests are needed: a relay channel can exist while the local channel is the active one,
    // for instance during joint recovery, and then the link must be reported as local.
    if (m_relay_channel && m_active_channel == m_relay_channel.get())
        return { Connection_carrier::relay, QString() };
    if (m_loopback_descriptor)
        return { Connection_carrier::local,
            m_loopback_descriptor->endpoint.host(QUrl::FullyDecoded) };
    if (m_credential)
        return { Connection_carrier::local, m_credential->endpoint.host(QUrl::FullyDecoded) };
    return {};
}

// Offers and operation capabilities

QMap<QString, QList<int>> Corvantic_mobile_transport_source::connection_capability_offers() const
{
    // Works out the offer for the current identity. It runs twice per connection, for the hello
    // and again in apply_welcome() to check the desktop's selection, so the credential or relay
    // device must not change in between. Carrier `none` has no stored scope to filter by and
    // offers the whole table.
    if (m_settings.carrier == Connection_carrier::none)
        return m_supported_capabilities;
    QSet<QString> scope;
    if (uses_relay()) {
        if (!m_relay_device)
            return {};
        scope = m_relay_device->capability_scope;
    } else {
        if (!m_credential)
            return {};
        scope = m_credential->capability_scope;
    }
    // One grant stands for several capabilities: a scope holding just usage.read also yields
    // quota.windows, usage.history and usage.activity. The names go into a local copy, so the
    // stored scope, which feeds the authorization fingerprint, stays unchanged.
    if (scope.contains(u"repository_detail.read"_s)) {
        scope.insert(u"repository_commit_message.read"_s);
        scope.insert(u"repository_line_history.control"_s);
    }
    if (scope.contains(u"usage.read"_s)) {
        scope.insert(u"quota.windows"_s);
        scope.insert(u"usage.history"_s);
        scope.insert(u"usage.activity"_s);
    }

    // These entries do not depend on the scope. The ownership capability has to be among them,
    // because apply_welcome() parks the connection when the desktop does not select version 1 of
    // it.
    QMap<QString, QList<int>> offers { { u"connection.ownership"_s, { 1 } } };
    if (m_push_client)
        offers.insert(u"notifications.push"_s, { 1 });
    offers.insert(u"sessions.readiness"_s, { 1 });
    offers.insert(u"sessions.presentation"_s, { 1 });
    offers.insert(u"sessions.attention"_s, { 2 });
    offers.insert(u"repositories.presentation"_s, { 1 });
    // Holding both grants is enough for session actions, even when the scope does not name them.
    // One of the two alone adds nothing here.
    if (scope.contains(u"terminal.input"_s) && scope.contains(u"sessions.launch"_s))
        offers.insert(u"sessions.actions"_s, { 1 });
    // A scope may hold names that are no protocol capability, such as pairing.device_identity,
    // which has no row in the table. The lookup drops them, so the desktop is not offered
    // something this side cannot speak.
    for (QString const& name : std::as_const(scope)) {
        auto const row = m_supported_capabilities.constFind(name);
        if (row != m_supported_capabilities.cend())
            offers.insert(name, *row);
    }
    for (QString const& name : ungated_capabilities()) {
        auto const row = m_supported_capabilities.constFind(name);
        if (row != m_supported_capabilities.cend())
            offers.insert(name, *row);
    }
    return offers;
}

// Recomputes the permissions in place and emits nothing; publish_capabilities() compares and
// announces the result. Code that needs fresh values without a signal, as local_trust_rejected()
// does, calls this alone.
void Corvantic_mobile_transport_source::update_operation_capabilities()
{
    if (select_terminal_input_batch())
        refresh_terminal_input_reveal();
    // A capability that was not negotiated reads as version 0, which equals none of the versions
    // asked for below, so missing and unsupported need no separate test.
    auto const negotiated = [this](QString const& name, int version) {
        return m_negotiated_capabilities.value(name, 0) == version;
    };
    bool const established = m_phase == Transport_phase::established;
    bool const guard_up = session_action_guard_up();
    bool const mutations_blocked = m_mutation_state == Mutation_state::stopped;
    bool const admitted = terminal_input_is_admitted();
    bool const sends_paused = handover_sends_paused();

    Mirrored_operation_capabilities& value = m_operation_capabilities;
    value.connection_generation = m_connection_generation;
    // The canvas counts as live when it belongs to the selected session and to the follow now in
    // force. If the session was followed again as generation 8 and the canvas still carries 7, it
    // is not live until its replacement arrives. The operands are ordered so that the canvas
    // identity is known to exist before it is read; later expressions rely on testing `live` first
    // for the same reason.
    bool const live = established && !m_selected_session_id.isEmpty()
        && m_selected_session_id == m_follow_session_id && m_follow_generation && m_canvas_identity
        && m_canvas_identity->follow_generation == *m_follow_generation
        && m_canvas_identity->runtime_generation != 0 && m_canvas_identity->surface_id != 0;
    if (!established)
        value.terminal_canvas = unavailable(not_connected_text());
    else
        value.terminal_canvas =
            live ? available() : unavailable(u"The selected terminal canvas is not live."_s);

    // Input typed for another session is still held back. Typing on would mix two sessions' input,
    // so the user is asked to settle the retained text first.
    bool const retained_blocks = established && retained_terminal_input_item_count() > 0
        && !terminal_input_batch_is_owned_by_selected_session();
    // The order picks the most useful explanation: admitted input needs none, then retained input
    // is named, then a desktop that refuses input, and last the missing connection.
    if (admitted)
        value.terminal_input = available();
    else if (retained_blocks)
        value.terminal_input =
            unavailable(u"Resolve the retained terminal input before typing again."_s);
    else if (established)
        value.terminal_input =
            unavailable(u"This desktop does not accept terminal input from this companion."_s);
    else
        value.terminal_input = unavailable(not_connected_text());
    value.terminal_editing_target = terminal_editing_target();
    value.terminal_mouse_click = established && admitted && live && m_canvas_identity->mouse_input
        && !guard_up && !mutations_blocked && negotiated(u"terminal.mouse_click"_s, 1);
    value.terminal_paste = admitted;
    value.terminal_selection = live && m_canvas_identity->selection && !guard_up
        && !mutations_blocked && negotiated(u"terminal.selection"_s, 1);
    bool const input_version_supported = corvantic::companion::is_terminal_input_version_supported(
        m_negotiated_capabilities.value(u"terminal.input"_s, 0));
    value.terminal_delete = input_version_supported;
    value.terminal_extended_keys = input_version_supported;
    if (!established)
        value.terminal_viewport_return_to_tail = unavailable(not_connected_text());
    else if (negotiated(u"terminal.viewport.return_to_tail"_s, 1) && live
        && !m_canvas_identity->alternate_buffer)
        value.terminal_viewport_return_to_tail = available();
    else
        value.terminal_viewport_return_to_tail =
            unavailable(u"Return to newest output is unavailable for this terminal."_s);

    // A missing connection is reported before the operation's own reason, so the user is not told
    // that a launch is unsupported when the desktop is just offline. Paused sends matter here
    // because a mutation sent during a handover could be caught between two channels.
    auto const mutation = [&](QString const& capability, QString const& text) {
        if (!established)
            return unavailable(not_connected_text());
        if (sends_paused || guard_up || mutations_blocked || !negotiated(capability, 1))
            return unavailable(text);
        return available();
    };
    value.session_launch =
        mutation(u"sessions.launch"_s, u"Session launch is unavailable in this companion phase."_s);
    value.workflow_dispatch = mutation(
        u"workflows.dispatch"_s, u"Workflow dispatch is unavailable in this companion phase."_s);
    // Restart needs the desktop's word in the live canvas besides the negotiated capability, and
    // is withheld while another restart is in progress.
    value.session_restart = live && !sends_paused && !guard_up && !session_restart_in_progress()
        && m_canvas_identity->restart_available && negotiated(u"sessions.restart"_s, 1);
}

// Replaces the authorization under which data and actions are kept, settling first what belongs to
// the old one. False means that a slot replaced the connection on the way and the caller must
// return. Passing an empty scope withdraws the authorization.
bool Corvantic_mobile_transport_source::set_authorization_scope(QString const& scope)
{
    // Placed before the equality test, so withdrawing also forgets the fingerprint when the scope
    // was empty already.
    if (scope.isEmpty())
        m_authorization_selection.clear();
    if (scope == m_authorization_scope)
        return true;
    Guard const guard(this);
    if (m_push_client) {
        m_push_client->prepare_authorization_scope(scope);
        if (!guard.holds())
            return false;
    }
    // The push client has been prepared for the new scope before the member changes. A pending
    // restart asked for under another scope is ended, since it must not be carried out with
    // permissions it was not requested under.
    m_authorization_scope = scope;
    if (m_pending_session_restart && m_pending_session_restart->authorization_scope != scope)
        end_session_restart();
    retire_session_actions_query();
    if (!guard.holds())
        return false;
    // The desktop may already have received the action, so it is reported as indeterminate and not
    // sent again under the new authorization.
    if (session_action_in_flight()
        && (!finish_session_action({ { u"phase"_s, u"indeterminate"_s },
                                       { u"message"_s,
                                           u"The action belongs to a previous authorization. It "
                                           u"was not sent again."_s } },
                nullptr, false)
            || !guard.holds()))
        return false;
    Q_EMIT authorization_scope_changed();
    if (!guard.holds())
        return false;
    Q_EMIT session_action_observations_changed();
    return guard.holds();
}

// Compares the fingerprint of the credential now loaded with the one recorded at the last welcome.
// After a new pairing the credential id differs, so the fingerprints differ and the old scope is
// withdrawn before the next attempt opens. Without a scope there is nothing to check, and the
// result is true.
bool Corvantic_mobile_transport_source::revalidate_authorization_selection()
{
    if (m_authorization_scope.isEmpty())
        return true;
    if (authorization_selection_identity() != m_authorization_selection)
        return set_authorization_scope(QString());
    return true;
}

// The local form binds the installation, the leaf certificate hash and the credential id; the
// relay form binds the environment, label, installation and credential id. The leading word keeps
// the two apart even if their ids agree. A loopback connection has no stored credential and gives
// an empty string, which makes apply_welcome() skip the scope step.
QString Corvantic_mobile_transport_source::authorization_selection_identity() const
{
    if (m_credential && !uses_relay())
        return selection_identity(
            { u"local"_s, m_credential->installation_id,
                QString::fromLatin1(m_credential->leaf_certificate_sha256.toHex()),
                m_credential->credential_id },
            m_credential->capability_scope);
    if (uses_relay() && m_relay_device)
        return selection_identity(
            { u"relay"_s, static_cast<int>(m_relay_device->binding.environment),
                m_relay_device->binding.label, m_relay_device->binding.desktop_installation_id,
                m_relay_device->credential_id },
            m_relay_device->capability_scope);
    return {};
}

QString Corvantic_mobile_transport_source::authorization_scope() const
{
    return m_authorization_scope;
}

// Start and stop

void Corvantic_mobile_transport_source::start()
{
    // A parked connection was given up on purpose, to another device or because of an ownership
    // mismatch. Returning here keeps the routine calls to start(), such as those on activation,
    // from taking it back.
    if (m_phase == Transport_phase::parked)
        return;
    Guard guard(this);
    if (!load_desktop_selection() || !guard.holds() || pending_pairing_abandonment_blocks())
        return;
    refresh_forget_desktop_available();
    if (!guard.holds())
        return;
    // Calling start() while it is running changes nothing, so callers need not ask first. The
    // exception is a loopback connection that has ended, which may be started afresh.
    if (m_transport_started
        && !(m_phase == Transport_phase::ended && m_settings.carrier == Connection_carrier::none))
        return;
    // The local socket is still closing from an earlier abort, and a new attempt on the same
    // channel would collide with it. The request is remembered with its generation, and
    // apply_application_channel_closed() carries it out once the close has arrived.
    if (m_local_abort_pending && !uses_relay()) {
        m_start_deferred = true;
        m_deferred_start_generation = m_connection_generation;
        return;
    }
    // Relay attempts use a channel of their own, so they do not wait for the local socket to
    // finish closing.
    if (uses_relay()) {
        m_local_abort_pending = false;
        m_local_abort_reason.clear();
    }
    m_start_deferred = false;
    m_protected_retry_timer.stop();
    m_credential_read_deferred = false;
    cancel_endpoint_observation();

    // A start begins a new series of attempts: the failure count, the notice flags and the set of
    // logged diagnostics go back to their initial state, so limits reached earlier do not hold
    // this series back.
    m_manual_reconnect_required = false;
    m_protocol_failure_count = 0;
    if (m_search_again_available) {
        m_search_again_available = false;
        Q_EMIT search_again_available_changed(false);
        if (!guard.holds())
            return;
    }
    m_pending_credential_failures = 0;
    m_pre_established_notice_shown = false;
    m_reported_recovery_diagnostics.clear();
    m_locator_hint.reset();
    m_locator_notice_published = false;
    m_pending_capability_selection =
        corvantic::companion::Client_capability_store_disposition::no_locator_requested;
    m_transport_started = true;
    m_transport_stopped = false;
    // Taken at the start, so network_path_changed() compares later paths with the one this attempt
    // began on and does not report a change that happened before it.
    m_network_path = network_recovery_path();
    m_phase = Transport_phase::searching;
    start_locator_recovery_episode();
    m_reconnect_delay_ms = m_settings.reconnect_initial_delay_ms;

    QString error;
    std::optional<QString> const client = corvantic::companion::load_or_create_companion_client_id(
        m_settings.desktop_storage_root, &error);
    // Without a client id no hello can be built. m_transport_started goes back to false, so a
    // later start() is not turned away by the test above and tries the storage again.
    if (!client) {
        Q_EMIT repository_notice(error);
        if (!guard.holds())
            return;
        clear_locator_recovery_episode();
        m_transport_started = false;
        m_phase = Transport_phase::idle;
        if (reset_connection_state(Connection_state::offline)
            && m_pending_credential_reconciliation)
            finish_pending_credential_reconciliation(Reconciliation_result::connection_failed);
        return;
    }
    m_desktop_client_id = *client;

    if (m_settings.carrier != Connection_carrier::none) {
        Paired_transport_identities const identities =
            read_paired_transport_identities(m_desktop_client_id, m_settings.desktop_storage_root);
        Paired_transport_identity const& selected =
            uses_relay() ? identities.relay : identities.local;
        // The target of a pairing that is still pending is checked against what is stored for both
        // carriers. With no pending installation there is nothing to compare, and the empty
        // message lets the start go on.
        QString const message = selected.pending_installation_id.isEmpty()
            ? QString()
            : pairing_target_error(identities, selected.pending_installation_id, true);
        if (!message.isEmpty()) {
            auto const unavailable_now = [](Paired_transport_identity const& identity) {
                return !identity.error.isEmpty()
                    && identity.read_failure
                    == corvantic::Protected_profile_read_failure::unavailable;
            };
            bool const local_error = !identities.local.error.isEmpty();
            // When both identities are in trouble, the local one decides which kind of failure
            // this is. Storage that cannot be read at the moment leads to a deferred retry, while
            // any other error stops here and asks for a manual reconnect.
            if (local_error ? unavailable_now(identities.local)
                            : unavailable_now(identities.relay)) {
                defer_protected_credential_read(message);
                return;
            }
            m_transport_started = false;
            m_phase = Transport_phase::idle;
            m_manual_reconnect_required = true;
            clear_locator_recovery_episode();
            if (reset_connection_state(Connection_state::offline)) {
                Q_EMIT repository_notice(message);
                if (guard.holds())
                    finish_pending_credential_reconciliation(
                        Reconciliation_result::connection_failed);
            }
            return;
        }
    }

    if (m_network_change_observer && !m_network_change_observer->active()) {
        // Network changes matter across connections: only the transport's existence is checked.
        bool const observing = m_network_change_observer->start([self = Guard(this)] {
            if (self.alive())
                self.transport()->network_path_changed(false);
        });
        // Failing to watch the network is logged and nothing more: the connection still works and
        // recovers through its timers, just without reacting at once to a changed network.
        if (!observing)
            write_mobile_diagnostic(QtWarningMsg, u"Network changes could not be monitored."_s,
                mobile_diagnostic_category());
    }
    // The signal may have run a slot that called stop(), so the started flag is read again before
    // anything is opened.
    if (!publish_connection_monitoring() || !guard.holds() || !m_transport_started)
        return;
    switch (m_settings.carrier) {
    case Connection_carrier::local:
        acquire_paired_credential_and_connect();
        return;
    case Connection_carrier::relay:
        acquire_relay_device_and_connect();
        return;
    case Connection_carrier::none:
        discover_and_connect();
        return;
    }
}

void Corvantic_mobile_transport_source::stop()
{
    stop_transport();
}

void Corvantic_mobile_transport_source::stop_transport()
{
    // Brings the transport to idle from whatever phase it is in. Recovery and retries are
    // cancelled first so they cannot reopen what is being closed, then waiting work is settled,
    // then the channel is aborted, and last the empty state is published.
    Guard guard(this);
    cancel_joint_recovery();
    if (!guard.holds())
        return;
    cancel_local_preference();
    m_joint_recovery_credential_id.reset();
    m_relay_failed_permanently = false;
    m_protected_retry_timer.stop();
    m_credential_read_deferred = false;
    // Arms the one automatic storage retry again, so a deferral after the next start() gets its
    // attempt.
    m_protected_retry_armed = true;
    if (m_network_change_observer)
        m_network_change_observer->stop();
    cancel_endpoint_observation();
    cancel_relay_request();
    m_prepared_relay_channel.reset();
    m_start_deferred = false;

    // Nothing had been started, so there is no connection state to publish; the locator and the
    // search offer are still put away.
    if (!m_transport_started && m_phase == Transport_phase::idle) {
        retire_locator();
        set_search_again_available(false);
        return;
    }
    // Both flags change before the first signal, so a slot that runs during shutdown, or a close
    // reported by the channel, sees a stopped transport and does not schedule a reconnect.
    m_transport_started = false;
    m_transport_stopped = true;
    publish_manual_reconnect_available();
    if (!guard.holds())
        return;
    clear_locator_recovery_episode();
    m_reconnect_timer.stop();
    m_handshake_timer.stop();
    m_snapshot_progress_timer.stop();
    m_heartbeat_timer.stop();
    clear_pending_usage();

    complete_waiting_terminal_operations();
    if (!guard.holds())
        return;
    if (m_pending_mutation)
        abandon_pending_mutation(QString());
    else
        m_pending_mutation.reset();
    if (!guard.holds())
        return;
    // A stopped mutation state survives the shutdown, because it stands for an outcome that could
    // not be determined. The other states go back to ready for the next connection.
    if (m_mutation_state != Mutation_state::stopped)
        m_mutation_state = Mutation_state::ready;
    m_mutation_instance_epoch.clear();
    m_launched_session_id.clear();
    refresh_terminal_input_reveal();
    publish_terminal_input_pending();
    if (!guard.holds())
        return;
    clear_terminal_viewport_bookkeeping();

    // The abort comes before the generation is raised, so the guard still matches and can tell
    // whether a slot run by the abort has begun something new.
    abort_application_channel(u"local_shutdown"_s);
    if (!guard.holds())
        return;
    m_desktop_display_name.clear();
    m_desktop_profile_name.clear();
    m_credential.reset();
    m_locator_hint.reset();
    m_using_pending_credential = false;
    m_pending_capability_selection =
        corvantic::companion::Client_capability_store_disposition::no_locator_requested;
    m_phase = Transport_phase::idle;
    advance_connection_generation();
    guard.rebase();
    m_negotiated_capabilities.clear();
    clear_repository_follow_state();
    publish_capabilities();
    if (!guard.holds())
        return;
    // The result needs no check, as nothing follows it that a replaced connection could upset.
    reset_connection_state(Connection_state::offline);
}

// Records the state and, when the application is active, gives a waiting or stopped connection its
// chance to go on. Going inactive changes just the flag, so an established connection is left
// running.
void Corvantic_mobile_transport_source::apply_application_state(Qt::ApplicationState state)
{
    bool const was_active = m_application_active;
    m_application_active = state == Qt::ApplicationActive;
    if (!m_application_active)
        return;
    bool const became_active = !was_active;
    // Coming to the foreground earns one new attempt at reading protected storage. Repeated
    // reports of an already active application do not.
    if (became_active)
        m_protected_retry_armed = true;
    if (m_credential_read_deferred) {
        if (m_protected_data_available && m_protected_retry_armed
            && !m_protected_retry_timer.isActive()) {
            m_protected_retry_armed = false;
            m_protected_retry_timer.start(0);
        }
        return;
    }
    // The same limit as in close_and_reconnect(), which stops at the third protocol failure.
    // Activation must not get round it, or a desktop that speaks wrongly would be tried again at
    // each switch to the application.
    if (m_protocol_failure_count > 2)
        return;
    // Tested before the manual reconnect flag, so a pairing that awaits confirmation is tried
    // again on activation even when ordinary connections wait for the user.
    if (m_pending_credential_reconciliation) {
        m_pending_credential_reconciliation->deferral_reported = false;
        start();
        return;
    }
    if (m_manual_reconnect_required)
        return;
    // While the process was suspended no answer could be processed. After ten minutes the relay
    // test would see 600000 ms of silence against a limit of 30000 and close a link that may be
    // fine. Forgetting the old probe and restarting the activity time gives the link a fresh
    // trial.
    if (became_active && m_network_change_observer && m_phase == Transport_phase::established) {
        m_heartbeat_nonce.clear();
        m_last_peer_activity_ms = m_monotonic_clock.elapsed();
        m_heartbeat_timer.start();
    }
    Guard const guard(this);
    start();
    // alive() is the right test and not holds(): start() may have raised the generation itself,
    // and the network check is wanted for whatever connection there is now.
    if (guard.alive() && m_network_change_observer)
        network_path_changed(false);
}

// Reacts to a possible change of network. Without joint routing it probes an established link or
// turns a search towards the local network; with joint routing it restarts the race between the
// local and relay sides where the change affects them. `forced` counts as a change even when the
// path reads the same.
void Corvantic_mobile_transport_source::network_path_changed(bool forced)
{
    Guard guard(this);
    if (m_application_active && m_push_client) {
        m_push_client->retry_pending();
        if (!guard.alive())
            return;
    }
    bool const joint_routing = joint_automatic_routing();
    // Joint routing goes on in the background; the other modes wait until the application is
    // active again.
    if (!m_application_active && !joint_routing)
        return;
    if (!m_transport_started || m_transport_stopped
        || (m_manual_reconnect_required && !joint_routing) || m_pending_credential_reconciliation
        || m_phase == Transport_phase::idle || m_phase == Transport_phase::ended
        || m_phase == Transport_phase::trust_rejected)
        return;
    QString const path = network_recovery_path();
    bool const changed = forced || path != m_network_path;
    m_network_path = path;

    if (!joint_routing) {
        // An established link is probed whether or not the path changed. After a change, a
        // connection that survived the probe may also look for a better local route.
        if (m_phase == Transport_phase::established) {
            heartbeat_tick();
            if (changed && guard.alive())
                begin_local_preference();
            return;
        }
        if (!changed)
            return;
        QList<corvantic::companion::Locator_interface> const interfaces =
            local_recovery_interfaces();
        if (interfaces.isEmpty()) {
            if (forced)
                enter_locator_recovery_idle();
            return;
        }
        if (uses_relay()) {
            m_locator_network_changed = true;
            begin_local_preference();
            return;
        }
        // An attempt is already under way, so it is not disturbed. The flag is kept for its
        // failure: close_and_reconnect() then treats a loss during the snapshot as one before the
        // connection stood, and lets the locator search.
        if (m_locator_client || m_phase == Transport_phase::opening
            || m_phase == Transport_phase::hello_sent
            || m_phase == Transport_phase::synchronizing) {
            m_locator_network_changed = true;
            return;
        }
        // The result 2 means that locator recovery did not take the case. The waiting reconnect
        // delay is then cut short and the known address is tried at once, since the new network
        // may reach it.
        if (begin_locator_recovery(Locator_recovery_failure_class::network_changed,
                u"Network changed; searching for the paired desktop."_s)
                == 2
            && guard.alive()) {
            m_reconnect_timer.stop();
            discover_and_connect();
        }
        return;
    }

    if (!changed)
        return;
    m_local_preference_failures = 0;
    QList<corvantic::companion::Locator_interface> const interfaces = local_recovery_interfaces();
    // Tells whether a local address still belongs to one of the interfaces. A link or an attempt
    // bound to an address that has gone cannot carry data any more, even if its socket has not
    // noticed.
    auto const listed = [&interfaces](QHostAddress const& address) {
        return std::any_of(interfaces.cbegin(), interfaces.cend(),
            [&address](corvantic::companion::Locator_interface const& interface) {
                return corvantic::companion::same_locator_address(interface.local_address, address);
            });
    };
    if (m_joint_recovery) {
        Joint_recovery& recovery = *m_joint_recovery;
        // With the relay refused for good and no local interface left, neither side can succeed
        // soon, so attempts become sparse. Otherwise the new network clears the failure counts,
        // and next-attempt times of 0 make both sides due on the tick below.
        if (m_relay_failed_permanently && interfaces.isEmpty()) {
            recovery.sparse = true;
        } else {
            recovery.sparse = false;
            recovery.local_failures = 0;
            recovery.relay_failures = 0;
            recovery.next_local_attempt_ms = 0;
            recovery.next_relay_attempt_ms = 0;
        }
        // The running local attempt is tied to an address that has disappeared. Its candidates and
        // its locator are dropped before the failure is reported, so the next attempt searches
        // from the new interfaces.
        if (recovery.local_attempt_active && !listed(recovery.local_target.local_address)) {
            m_local_candidates.clear();
            m_local_preference_active = false;
            retire_locator();
            joint_recovery_failed(true);
        }
        if (!guard.holds())
            return;
        publish_manual_reconnect_available();
        if (guard.holds())
            joint_recovery_tick();
        return;
    }
    if (m_phase != Transport_phase::established) {
        begin_joint_recovery();
        return;
    }
    // A local connection is kept while its own address is still present, however the rest of the
    // network changed. Once the address is gone, joint recovery begins without waiting for the
    // heartbeat to time out.
    if (m_active_channel == &m_local_channel && !m_local_link_address.isNull()) {
        if (!listed(m_local_link_address))
            begin_joint_recovery();
        return;
    }
    if (m_active_channel->is_relay()) {
        // A handover is left alone when the desktop may already have accepted it, or when its
        // local address still exists. Otherwise it aims at a network that is gone and is started
        // over below.
        if (handover_commit_unresolved()
            || (m_local_handover && listed(m_local_handover->target.local_address)))
            return;
        // Read before the cancel, which may end the pause. If sends had been paused, the
        // capabilities are published again so that launches and dispatches held back during the
        // handover become available.
        bool const paused = handover_sends_paused();
        cancel_local_preference();
        auto const running = [&] {
            return guard.holds() && m_transport_started && !m_transport_stopped;
        };
        if (running() && paused)
            publish_capabilities();
        if (running())
            begin_local_preference();
    }
}

// The target of the reconnect timer, which picks the way back in by carrier: the relay device, the
// stored local credential, or the endpoint file of a loopback desktop. The credential is read
// again on each round, so a pairing changed in the meantime takes effect here.
void Corvantic_mobile_transport_source::discover_and_connect()
{
    if (pending_pairing_abandonment_blocks())
        return;
    if (uses_relay()) {
        if (m_transport_started && !m_transport_stopped && !m_manual_reconnect_required)
            acquire_relay_device_and_connect();
        return;
    }
    if (!m_transport_started || m_transport_stopped || m_phase == Transport_phase::waiting
        || m_phase == Transport_phase::ended)
        return;
    if (m_settings.carrier == Connection_carrier::local) {
        acquire_paired_credential_and_connect();
        return;
    }
    if (endpoint_acquisition_allowed()) {
        arm_endpoint_observation();
        reconcile_loopback_endpoint(std::nullopt);
    }
}

// True while the transport is working towards a connection, holds one, or is parked. Idle,
// waiting, ended and rejected phases give false, and so does a connection that waits for the user
// to reconnect.
bool Corvantic_mobile_transport_source::connection_monitoring_requested() const
{
    if (!m_transport_started || m_transport_stopped || m_manual_reconnect_required)
        return false;
    switch (m_phase) {
    case Transport_phase::searching:
    case Transport_phase::opening:
    case Transport_phase::hello_sent:
    case Transport_phase::synchronizing:
    case Transport_phase::established:
    case Transport_phase::parked:
        return true;
    default:
        return false;
    }
}

bool Corvantic_mobile_transport_source::publish_connection_monitoring()
{
    bool const requested = connection_monitoring_requested();
    if (requested == m_connection_monitoring)
        return true;
    // Stored before the signal, so a nested call from a slot finds no difference and does not emit
    // twice. The result says whether the transport still exists, not whether the connection is the
    // same; callers that care test their own guard as well.
    m_connection_monitoring = requested;
    Guard const guard(this);
    Q_EMIT connection_monitoring_changed(requested);
    return guard.alive();
}

void Corvantic_mobile_transport_source::report_recovery_diagnostic(
    QString const& event, QVariantMap const& fields)
{
    // The log gets a given event once per series, while the signal goes out at each call. The
    // generation is left out of the comparison, so the same event from generations 4 and 5 is
    // logged once. QJsonObject keeps its keys sorted, which makes equal records give equal bytes.
    QJsonObject record = QJsonObject::fromVariantMap(fields);
    record.insert(u"event"_s, event);
    QJsonObject key = record;
    key.remove(u"generation"_s);
    QByteArray const key_bytes = QJsonDocument(key).toJson(QJsonDocument::Compact);
    if (!m_reported_recovery_diagnostics.contains(key_bytes)) {
        m_reported_recovery_diagnostics.insert(key_bytes);
        write_mobile_diagnostic(QtDebugMsg,
            u"CORVANTIC_MOBILE_RECOVERY %1"_s.arg(
                QString::fromUtf8(QJsonDocument(record).toJson(QJsonDocument::Compact))),
            mobile_diagnostic_category());
    }
    Q_EMIT recovery_diagnostic(event, fields);
}

// Handles storage that cannot be read just now as a pause and not as a lost pairing. The transport
// goes offline and idle without asking for a manual reconnect, and leaves a flag that activation,
// unlocking or the retry timer can act on.
void Corvantic_mobile_transport_source::defer_protected_credential_read(QString const& message)
{
    Guard const guard(this);
    m_reconnect_timer.stop();
    m_credential.reset();
    clear_locator_recovery_episode();
    m_manual_reconnect_required = false;
    m_credential_read_deferred = true;
    m_transport_started = false;
    m_phase = Transport_phase::idle;
    if (!reset_connection_state(Connection_state::offline))
        return;
    Q_EMIT repository_notice(
        message.isEmpty() ? u"Paired credential storage is unavailable."_s : message);
    // A slot may have called start() in answer to the notice, and start() clears the flag. Queuing
    // a retry after that would disturb the attempt it began.
    if (!guard.holds() || !m_credential_read_deferred)
        return;
    queue_protected_credential_retry();
    finish_pending_credential_reconciliation(Reconciliation_result::retrying);
}

// Acts on the change from unavailable to available, not on repeated reports. The unlock arms one
// retry, which runs at once if a read is waiting and the application is active.
void Corvantic_mobile_transport_source::apply_protected_data_availability(bool available_now)
{
    bool const became_available = available_now && !m_protected_data_available;
    m_protected_data_available = available_now;
    if (!became_available)
        return;
    m_protected_retry_armed = true;
    if (m_credential_read_deferred && m_application_active && !m_protected_retry_timer.isActive()) {
        m_protected_retry_armed = false;
        m_protected_retry_timer.start(0);
    }
}

// Spends one armed retry. If the read fails again at once, defer_protected_credential_read() comes
// back here with the flag down and nothing is started, which breaks what would be a loop of 0 ms
// timers. Activation, an unlock or a stop arms it again.
void Corvantic_mobile_transport_source::queue_protected_credential_retry()
{
    if (m_credential_read_deferred && m_application_active && m_protected_data_available
        && m_protected_retry_armed && !m_protected_retry_timer.isActive()) {
        m_protected_retry_armed = false;
        m_protected_retry_timer.start(0);
    }
}

// Settles or keeps a reconciliation of a newly paired credential, according to the result.
// Confirmed and the three refusals end it, while retrying and connection_failed leave it in place
// for another attempt. A request id of 0 is not announced.
void Corvantic_mobile_transport_source::finish_pending_credential_reconciliation(
    Reconciliation_result result)
{
    if (!m_pending_credential_reconciliation)
        return;
    Guard const guard(this);
    quint64 const request = m_pending_credential_reconciliation->reconciliation_id;
    auto const emit_result = [&] {
        if (request != 0)
            Q_EMIT pending_credential_reconciled(request, result);
    };
    switch (result) {
    case Reconciliation_result::confirmed:
        m_previous_desktop_id.clear();
        remember_connected_desktop();
        // Remembering the desktop can run slots, so the reconciliation is looked up again and its
        // id compared. One that was begun in the meantime must not be ended by this older result.
        if (guard.alive() && m_pending_credential_reconciliation
            && m_pending_credential_reconciliation->reconciliation_id == request) {
            m_pending_credential_reconciliation.reset();
            emit_result();
        }
        break;
    case Reconciliation_result::rejected:
    case Reconciliation_result::deferred:
    case Reconciliation_result::retry_required:
        return_to_previous_desktop();
        // Removed before the signal, so a slot that starts another pairing in answer to it does
        // not have the new reconciliation wiped out.
        m_pending_credential_reconciliation.reset();
        emit_result();
        break;
    case Reconciliation_result::retrying:
        m_pending_credential_reconciliation->deferral_reported = false;
        emit_result();
        break;
    case Reconciliation_result::connection_failed:
        return_to_previous_desktop();
        // A failed connection is announced once and then kept quiet until an activation, a reload
        // or a retry clears the flag. Otherwise repeated failures would report the same thing
        // again and again.
        if (m_pending_credential_reconciliation->deferral_reported)
            return;
        m_pending_credential_reconciliation->deferral_reported = true;
        emit_result();
        break;
    default:
        return;
    }
    if (guard.alive())
        refresh_connection_choices();
}

void Corvantic_mobile_transport_source::reload_paired_credential()
{
    if (pending_pairing_abandonment_blocks() || m_settings.carrier == Connection_carrier::none)
        return;
    Guard guard(this);
    // The scope is withdrawn before the stop, so data and actions of the old credential are
    // settled before start() reads the store again. After the stop alive() is tested, because
    // stopping raises the generation itself.
    if (!set_authorization_scope(QString()) || !guard.holds())
        return;
    stop_transport();
    if (!guard.alive())
        return;
    if (m_pending_credential_reconciliation)
        m_pending_credential_reconciliation->deferral_reported = false;
    start();
}

void Corvantic_mobile_transport_source::set_push_notification_preferences(
    QByteArray const& device_token, QString const& environment, bool enabled, bool default_enabled,
    int minimum_minutes, QVariantMap const& session_overrides)
{
    if (m_push_client)
        m_push_client->set_preferences(device_token, environment, enabled, default_enabled,
            minimum_minutes, session_overrides);
}

void Corvantic_mobile_transport_source::send_push_configuration(
    corvantic::companion::Push_configuration const& configuration)
{
    using corvantic::companion::Push_action;
    if (!m_push_client)
        return;
    bool const disable = configuration.action == Push_action::disable;
    // Turning push off is allowed under whatever scope it was prepared. Any other configuration
    // must belong to the present authorization, so one queued before a change of pairing is not
    // sent to the new desktop.
    if (m_phase == Transport_phase::established
        && m_negotiated_capabilities.value(u"notifications.push"_s, 0) == 1
        && (disable || configuration.authorization_scope == m_authorization_scope)) {
        QString const request_id = QUuid::createUuid().toString(QUuid::WithoutBraces);
        // Recorded before the send, so the response finds its id. A disable request is not
        // tracked: its answer matches nothing in apply_response(), and the push client is not told
        // of a failed send either.
        if (!disable)
            m_push_configuration_request_id = request_id;
        Guard const guard(this);
        bool const sent = send_request(request_id, u"notifications.push.configure"_s,
            corvantic::companion::encode_push_configuration(configuration));
        if (!sent && guard.alive() && !disable) {
            m_push_configuration_request_id.clear();
            m_push_client->configuration_send_failed();
        }
        return;
    }
    if (!disable)
        m_push_client->configuration_send_failed();
}

bool Corvantic_mobile_transport_source::uses_relay() const
{
    return m_settings.carrier == Connection_carrier::relay;
}

// Blocks connecting while the same client identity still has a pairing to abandon, since a
// connection could use the credential that is being given up. Before a client id has been loaded
// it blocks nothing.
bool Corvantic_mobile_transport_source::pending_pairing_abandonment_blocks() const
{
    return m_pending_pairing_abandonment && !m_desktop_client_id.isEmpty()
        && m_pending_pairing_abandonment->observation.client_identity == m_desktop_client_id;
}

void Corvantic_mobile_transport_source::cancel_endpoint_observation()
{
    // The raised generation marks observations already under way as outdated. The delivery is
    // taken out of its member before it is cancelled, so a nested call finds nothing to cancel a
    // second time.
    ++m_endpoint_observation_generation;
    if (std::shared_ptr<kzr::filesystem_observation::Qt_delivery> const delivery =
            std::exchange(m_endpoint_delivery, nullptr))
        delivery->cancel();
    m_endpoint_subscription.reset();
}

QVariantList Corvantic_mobile_transport_source::paired_desktops() const
{
    return m_paired_desktop_entries;
}

QString Corvantic_mobile_transport_source::installation_profile_name() const
{
    return m_desktop_profile_name;
}

QString Corvantic_mobile_transport_source::selected_desktop_id() const
{
    return m_selected_desktop_id;
}

// The connection itself: opening, hello, heartbeat and close.

void Corvantic_mobile_transport_source::acquire_paired_credential_and_connect()
{
    using corvantic::companion::Client_capability_store_disposition;
    if (pending_pairing_abandonment_blocks())
        return;
    // Reads the stored credentials, settles a waiting reconciliation against them, chooses between
    // the pending and the active one, and goes on by joint recovery, locator search or a direct
    // connection. It runs again on each local reconnect, so nothing from an earlier read is taken
    // for granted.
    Guard guard(this);
    m_reconnect_timer.stop();
    m_locator_hint.reset();
    m_pending_capability_selection = Client_capability_store_disposition::no_locator_requested;
    // Stops automatic attempts: the started flag goes down and a manual reconnect is asked for.
    // The state is published by the caller, because it differs between a missing pairing and
    // unreadable storage.
    auto const give_up = [this] {
        m_credential.reset();
        clear_locator_recovery_episode();
        m_manual_reconnect_required = true;
        m_transport_started = false;
        m_phase = Transport_phase::idle;
    };
    auto const require_pairing = [this, &give_up] {
        give_up();
        if (reset_connection_state(Connection_state::unpaired))
            Q_EMIT repository_notice(u"Pairing is required for this desktop."_s);
    };
    // A missing file and an unreadable one mean different things. Without the file there is no
    // pairing and the user has to pair again; a file that cannot be read leaves the pairing in
    // place and leads to a retry or an offline notice.
    if (!QFileInfo::exists(corvantic::companion::companion_protected_file_path(
            corvantic::companion::Companion_protected_file::paired_client_credential,
            m_settings.desktop_storage_root))) {
        finish_pending_credential_reconciliation(Reconciliation_result::rejected);
        if (!guard.holds())
            return;
        require_pairing();
        return;
    }
    QString error;
    corvantic::companion::Client_capability_attachment_diagnostics diagnostics;
    auto failure = corvantic::Protected_profile_read_failure::none;
    std::optional<corvantic::companion::Stored_client_credentials> credentials =
        corvantic::companion::read_stored_client_credentials(
            m_desktop_client_id, m_settings.desktop_storage_root, &error, &diagnostics, &failure);
    if (!credentials) {
        // Unavailable storage may become readable after an unlock, so this path keeps automatic
        // retries going. The other read failures fall through to give_up().
        if (failure == corvantic::Protected_profile_read_failure::unavailable) {
            defer_protected_credential_read(error);
            return;
        }
        give_up();
        if (!reset_connection_state(Connection_state::offline))
            return;
        Q_EMIT repository_notice(
            error.isEmpty() ? u"Paired credential storage is unavailable."_s : error);
        if (guard.holds() && m_pending_credential_reconciliation)
            defer_pending_credential_reconciliation();
        return;
    }

    // The locator is used as a hint when the attachment says it belongs to this credential. In
    // other cases the result is empty, and recovery has to do without it.
    auto const hint_of =
        [](std::optional<corvantic::companion::Client_capability_attachment> const& attachment,
            corvantic::companion::Stored_client_credential const& credential) {
            if (attachment
                && attachment->outcome
                    == corvantic::companion::Client_capability_attachment_outcome::locator_attached)
                return credential.locator;
            return std::optional<corvantic::companion::Locator_capability>();
        };
    // A reconciliation for one exact pairing attempt must not confirm another attempt's credential.
    bool const other_attempt = m_pending_credential_reconciliation && credentials->pending
        && !m_pending_credential_reconciliation->request.without_credential_id
        && credentials->pending->credential.credential_id
            != m_pending_credential_reconciliation->request.credential_id;
    // The pairing attempt being reconciled has no stored credential any more, so it is rejected.
    // The connection then goes on with the active credential if there is one, so a failed new
    // pairing does not cost the user the old one.
    if (m_pending_credential_reconciliation && (!credentials->pending || other_attempt)) {
        finish_pending_credential_reconciliation(Reconciliation_result::rejected);
        if (!guard.holds())
            return;
        m_using_pending_credential = false;
        m_pending_capability_selection = Client_capability_store_disposition::no_locator_requested;
        m_credential = credentials->active;
        if (!m_credential) {
            require_pairing();
            return;
        }
        report_capability_attachment(diagnostics.active);
        if (!guard.holds())
            return;
        m_locator_hint = hint_of(diagnostics.active, *m_credential);
        connect_to_pinned_target({ m_credential->endpoint, m_credential->installation_id,
            m_credential->leaf_certificate_sha256, m_credential->host_address });
        return;
    }

    if (m_pending_credential_reconciliation && credentials->pending)
        m_pending_credential_reconciliation->observed_credential_id =
            credentials->pending->credential.credential_id;
    // A pending credential is preferred to the active one, because connecting with it is what
    // confirms a new pairing: apply_welcome() promotes it once the desktop has accepted it.
    m_using_pending_credential = credentials->pending.has_value();
    refresh_connection_choices();
    if (!guard.holds())
        return;
    if (credentials->pending)
        m_credential = credentials->pending->credential;
    else
        m_credential = credentials->active;
    bool const pending = m_using_pending_credential && m_credential;
    // Joint recovery was begun for one particular credential. If the store now holds another, a
    // pending one or none, the recovery's assumptions no longer fit, and the transport stops
    // instead of mixing two identities.
    if (m_joint_recovery_credential_id
        && (!m_credential || pending
            || m_credential->credential_id != *m_joint_recovery_credential_id)) {
        stop_transport();
        return;
    }
    if (!m_credential) {
        require_pairing();
        return;
    }
    std::optional<corvantic::companion::Client_capability_attachment> const& attachment =
        pending ? diagnostics.pending : diagnostics.active;
    report_capability_attachment(attachment);
    if (!guard.holds())
        return;
    m_locator_hint = hint_of(attachment, *m_credential);

    // Works out what promotion may claim to have stored. Without the relay in the scope it depends
    // on the locator alone; with the relay the second step overrides it, and the claim becomes
    // joint_persisted if the relay data is ready, else joint_unavailable.
    auto selection = attachment
            && attachment->outcome
                == corvantic::companion::Client_capability_attachment_outcome::locator_attached
        ? Client_capability_store_disposition::locator_persisted
        : Client_capability_store_disposition::locator_unavailable;
    if (corvantic::companion::requests_optional_relay(m_credential->capability_scope)) {
        selection = m_credential->optional_relay
                && corvantic::companion::optional_relay_ready_for_confirmation(
                    *m_credential, m_settings.relay_authority_urls)
            ? Client_capability_store_disposition::joint_persisted
            : Client_capability_store_disposition::joint_unavailable;
    }
    // A new pairing that asked for the relay is confirmed with its relay part or not yet.
    // Connecting now would promote a credential without the relay it was meant to have, so the
    // confirmation is deferred and the transport stopped.
    if (pending && corvantic::companion::requests_optional_relay(m_credential->capability_scope)
        && selection != Client_capability_store_disposition::joint_persisted) {
        defer_pending_credential_reconciliation();
        if (guard.holds())
            stop_reconciliation_transport();
        return;
    }
    m_pending_capability_selection =
        pending ? selection : Client_capability_store_disposition::no_locator_requested;
    if (pending && m_pending_credential_reconciliation) {
        bool const current = selection == Client_capability_store_disposition::locator_persisted
            || selection == Client_capability_store_disposition::joint_persisted;
        report_recovery_diagnostic(u"pending_credential_capability_selection"_s,
            { { u"outcome"_s,
                  corvantic::companion::client_capability_store_disposition_name(
                      m_pending_capability_selection) },
                { u"source"_s, current ? u"current_store"_s : u"retained_store"_s } });
        if (!guard.holds())
            return;
    }

    // Three ways on: joint recovery when both routes may be used and it is not already running, a
    // locator search when no address is stored, and otherwise the stored address with its pinned
    // certificate.
    if (!m_joint_recovery && joint_automatic_routing()) {
        begin_joint_recovery();
    } else if (m_credential->endpoint.isEmpty()) {
        if (!m_locator_episode_active)
            start_locator_recovery_episode();
        begin_locator_recovery(Locator_recovery_failure_class::connection_failure, QString());
    } else {
        connect_to_pinned_target({ m_credential->endpoint, m_credential->installation_id,
            m_credential->leaf_certificate_sha256, m_credential->host_address });
    }
}

void Corvantic_mobile_transport_source::report_capability_attachment(
    std::optional<corvantic::companion::Client_capability_attachment> const& attachment)
{
    if (!attachment)
        return;
    // The counts are lifted to 0 before the conversion to unsigned; a value of -1 would otherwise
    // be reported as 4294967295.
    report_recovery_diagnostic(u"locator_capability_attachment"_s,
        { { u"discovery_port_present"_s, attachment->discovery_port_present },
            { u"locator_version"_s, static_cast<uint>(std::max(attachment->locator_version, 0)) },
            { u"outcome"_s,
                corvantic::companion::client_capability_attachment_outcome_name(
                    attachment->outcome) },
            { u"record_count"_s, static_cast<uint>(std::max(attachment->record_count, 0)) },
            { u"store_version"_s, static_cast<uint>(std::max(attachment->store_version, 0)) },
            { u"untrusted_hint_present"_s, attachment->untrusted_hint.has_value() } });
}

// Replaces whatever local connection there was by a new attempt at the given target. The target
// carries the expected installation and certificate hash, and the state of the old stream is
// cleared before the channel opens, so no part of it can be taken for the new one.
void Corvantic_mobile_transport_source::connect_to_pinned_target(
    corvantic::companion::Companion_websocket_target const& target)
{
    if (pending_pairing_abandonment_blocks())
        return;
    Guard guard(this);
    if (!revalidate_authorization_selection() || !guard.holds())
        return;
    m_handshake_timer.stop();
    m_snapshot_progress_timer.stop();
    m_heartbeat_timer.stop();
    m_accounts_launchers_timer.stop();
    clear_pending_usage();
    m_usage_snapshot_bytes = 0;
    m_usage_snapshot_budget_exceeded = false;

    // Set before the abort on purpose: apply_application_channel_closed() ignores closes in this
    // phase, so ending the old channel does not schedule a reconnect that competes with this
    // attempt.
    m_phase = Transport_phase::searching;
    abort_application_channel(u"local_target_change"_s);
    if (!guard.holds())
        return;
    m_loopback_descriptor.reset();
    // Snapshot parts, epoch, stream id and event number belong to one stream. Numbering starts at
    // 1 again, which is what apply_event_message() expects of the first event after a snapshot.
    m_snapshot_accumulator.discard_incomplete();
    m_desktop_instance_epoch.clear();
    m_desktop_stream_id.clear();
    m_next_event_sequence = 1;

    advance_connection_generation();
    guard.rebase();
    m_negotiated_capabilities.clear();
    publish_capabilities();
    if (!guard.holds())
        return;
    m_phase = Transport_phase::opening;
    // If a slot replaced the connection while `connecting` was published, the channel is not
    // opened. The handshake limit starts when open() has accepted the target.
    if (reset_connection_state(Connection_state::connecting)
        && m_local_channel.open(target, nullptr))
        m_handshake_timer.start(m_settings.handshake_timeout_ms);
}

// Detects a peer that has gone silent without closing. Over the relay it judges by the time of the
// last activity; on a local link it sends a probe of its own and waits for the answer. It is also
// called outside the timer, when the network may have changed.
void Corvantic_mobile_transport_source::heartbeat_tick()
{
    if (m_phase != Transport_phase::established)
        return;
    qint64 const now = m_monotonic_clock.elapsed();
    if (uses_relay()) {
        if (now - m_last_peer_activity_ms > m_settings.heartbeat_timeout_ms)
            close_and_reconnect(u"Desktop heartbeat timed out."_s,
                Locator_recovery_failure_class::heartbeat_timeout);
        return;
    }
    // One probe is under way at a time, and the nonce is empty when the last one was answered. The
    // tick that sends a probe does not judge it.
    if (m_heartbeat_nonce.isEmpty()) {
        m_heartbeat_nonce = QUuid::createUuid().toString(QUuid::WithoutBraces).toLatin1();
        m_heartbeat_sent_at_ms = now;
        m_active_channel->request_progress_barrier(m_heartbeat_nonce);
        return;
    }
    // The age is tested on ticks, so the limit is reached in steps. With the defaults of 10000 and
    // 30000 ms, an unanswered probe ends the connection about 30 to 40 seconds after it was sent.
    if (now - m_heartbeat_sent_at_ms > m_settings.heartbeat_timeout_ms)
        close_and_reconnect(
            u"Desktop heartbeat timed out."_s, Locator_recovery_failure_class::heartbeat_timeout);
}

bool Corvantic_mobile_transport_source::send_application_message(QByteArray const& bytes)
{
    // While it is not known whether the desktop has taken the handover, a message could go to the
    // channel it no longer reads. False tells the caller that nothing was sent.
    if (handover_commit_unresolved())
        return false;
    return m_active_channel->send_application_message(bytes);
}

bool Corvantic_mobile_transport_source::send_request(
    QString const& request_id, QString const& operation, QJsonObject const& arguments)
{
    return send_request(
        corvantic::companion::Request_message { request_id, std::nullopt, operation, arguments });
}

bool Corvantic_mobile_transport_source::send_request(
    corvantic::companion::Request_message const& request)
{
    // False covers an encoding error, an empty result, an unresolved handover and a refusal by the
    // channel alike. The caller learns that the request did not go out, but not why.
    corvantic::companion::Protocol_error error;
    QByteArray const bytes = corvantic::companion::encode_message(
        corvantic::companion::Companion_message(request), &error);
    if (!error.ok() || bytes.isEmpty() || handover_commit_unresolved())
        return false;
    return m_active_channel->send_application_message(bytes);
}

bool Corvantic_mobile_transport_source::request_refresh(
    QString& pending_request_id, bool& refresh_wanted, char const* operation, QJsonObject arguments)
{
    // Merges refreshes of one kind: while a request is open, further calls just raise the flag,
    // and publish_refresh() turns it into a single new request. Three calls during one open
    // request thus cost one more request. The result is true although nothing was sent.
    if (!pending_request_id.isEmpty()) {
        refresh_wanted = true;
        return true;
    }
    // The id is stored before the send and stays in place when the send fails, so a false result
    // leaves it to the caller to clear it.
    pending_request_id = QUuid::createUuid().toString(QUuid::WithoutBraces);
    refresh_wanted = false;
    return send_request(corvantic::companion::Request_message {
        pending_request_id, std::nullopt, QString::fromLatin1(operation), std::move(arguments) });
}

void Corvantic_mobile_transport_source::publish_refresh(QString& pending_request_id,
    bool& refresh_wanted, std::function<void()> const& publish,
    void (Corvantic_mobile_transport_source::*refresh)())
{
    // The flag is taken before publishing, so a wish raised by a slot during publish() is kept
    // apart from the older one. Afterwards a new request goes out if one was wanted and no slot
    // has sent one already, which an id in place would show.
    bool const wanted = std::exchange(refresh_wanted, false);
    Guard const guard(this);
    publish();
    if (guard.holds() && wanted && !m_transport_stopped && pending_request_id.isEmpty())
        (this->*refresh)();
}

// The channel slots: which connection a signal belongs to decides where it goes.

void Corvantic_mobile_transport_source::application_ready(QString const& installation_id)
{
    // The sender tells the channels apart. A call without a sender, made directly and not through
    // a signal, counts as local, so nested calls have to mind which channel they stand for.
    auto* const sender_channel =
        qobject_cast<corvantic::companion::Companion_application_channel*>(sender());
    bool const from_local = sender_channel == nullptr || sender_channel == &m_local_channel;
    if (m_joint_recovery) {
        // Before a claim either side may win; after it the other side is still noted as ready,
        // so that a local side can go on as a handover once the relay's connection stands.
        if (!from_local && sender_channel != m_relay_channel.get())
            return;
        corvantic::companion::Companion_application_channel* const channel =
            from_local ? &m_local_channel : m_relay_channel.get();
        // The side that already holds the claim is not reported as ready a second time.
        if (m_joint_recovery->claimed_channel != channel)
            joint_recovery_ready(from_local, installation_id);
        return;
    }
    // A relay channel that has been replaced can still deliver a signal; it must not act for the
    // current one. A local channel that is ready while the relay is active is a handover
    // candidate, or nothing at all.
    if (!from_local && sender_channel != m_active_channel)
        return;
    if (from_local && m_active_channel != &m_local_channel) {
        if (m_local_handover)
            local_candidate_ready(installation_id);
        return;
    }
    apply_application_ready(installation_id);
}

// Builds and sends the hello for the identity in use. Channel readiness can arrive after a stop,
// so the flags are tested first. The credential is copied into buffers owned here, and each return
// after that copy wipes what it has filled.
void Corvantic_mobile_transport_source::apply_application_ready(QString const& installation_id)
{
    clear_relay_assertion();
    if (installation_id.isEmpty() || m_transport_stopped || !m_transport_started
        || m_phase == Transport_phase::parked) {
        abort_application_channel(u"local_handshake_cancelled"_s);
        return;
    }
    Guard guard(this);
    corvantic::companion::Hello_message hello;
    hello.installation_id = installation_id;
    hello.client_id = m_desktop_client_id;
    // The hello holds its own copy of the secret, so wiping it wipes no shared buffer.
    auto const own_copy = [](QStringView text) { return QString(text.data(), text.size()); };
    // Exactly one identity supplies the credential, the relay device ahead of the loopback
    // descriptor and the stored credential. For the relay, the installation the channel reports
    // must match the stored binding before the secret is put into a message at all.
    if (uses_relay()) {
        if (!m_relay_device || installation_id != m_relay_device->binding.desktop_installation_id) {
            close_and_reconnect(u"Desktop identity changed during handshake."_s, std::nullopt);
            return;
        }
        hello.credential_id = m_relay_device->credential_id;
        QByteArrayView const secret = m_relay_device->credential.view();
        hello.credential = QString::fromLatin1(secret.data(), secret.size());
    } else if (m_loopback_descriptor) {
        hello.credential_id = m_loopback_descriptor->credential_id;
        hello.credential = own_copy(m_loopback_descriptor->credential);
    } else if (m_credential) {
        hello.credential_id = m_credential->credential_id;
        hello.credential = own_copy(m_credential->credential);
    }
    hello.capability_versions = connection_capability_offers();
    // On failure the secret is wiped and the function returns without closing anything itself.
    if (!prepare_connection_attempt(hello.credential_id)) {
        corvantic::secure_wipe(hello.credential);
        return;
    }
    if (!guard.holds()) {
        corvantic::secure_wipe(hello.credential);
        return;
    }
    hello.connection_attempt = m_connection_attempt;
    corvantic::companion::Companion_message message(std::move(hello));
    corvantic::companion::Protocol_error error;
    QByteArray encoded = corvantic::companion::encode_message(message, &error);
    // Both secrets are this function's own buffers, so zeroing them reaches the bytes themselves.
    corvantic::secure_wipe(std::get<corvantic::companion::Hello_message>(message).credential);
    // The encoded bytes carry the credential too. Returns from here on must call this first, as
    // the ones below do.
    auto const wipe_encoded = [&encoded] { corvantic::secure_wipe(encoded); };
    if (!error.ok() || encoded.isEmpty()) {
        wipe_encoded();
        close_and_reconnect(u"Could not encode desktop handshake."_s,
            Locator_recovery_failure_class::pre_established_protocol_failure);
        return;
    }
    // The store is marked before the hello goes out, so a credential that was presented to the
    // desktop cannot be found unmarked after a crash in between. If the mark cannot be written,
    // the hello is not sent and the transport stops until the user reconnects.
    if (m_using_pending_credential && m_credential
        && m_credential->capability_scope.contains(u"pairing.device_identity"_s)) {
        QString store_error;
        if (corvantic::companion::mark_pending_client_confirmation_attempted(
                m_credential->credential_id, m_desktop_client_id, m_settings.desktop_storage_root,
                &store_error)) {
            refresh_connection_choices();
            if (!guard.holds() || m_transport_stopped) {
                wipe_encoded();
                return;
            }
        } else {
            wipe_encoded();
            m_manual_reconnect_required = true;
            stop_transport();
            if (!guard.alive())
                return;
            if (m_pending_credential_reconciliation)
                defer_pending_credential_reconciliation();
            else
                refresh_connection_choices();
            if (guard.alive())
                Q_EMIT repository_notice(store_error.isEmpty()
                        ? u"Paired credential storage is unavailable."_s
                        : store_error);
            return;
        }
    }
    // Set before the send, so an answer that arrives quickly meets the phase in which
    // apply_application_message() expects a welcome.
    m_phase = Transport_phase::hello_sent;
    // The encoded hello already carries the old values, so these changes count for the next one.
    // From now on a repeated attempt asks to recover, and it keeps naming the first attempt as its
    // authority, however many follow.
    if (m_connection_attempt) {
        m_connection_attempt->intent = corvantic::companion::Connection_intent::recover;
        if (m_connection_attempt->recovery_authority_id.isEmpty())
            m_connection_attempt->recovery_authority_id = m_connection_attempt->attempt_id;
    }
    bool const sent = send_application_message(encoded);
    wipe_encoded();
    if (!sent && guard.holds() && !m_transport_stopped)
        close_and_reconnect(u"Could not send desktop handshake."_s,
            Locator_recovery_failure_class::connection_failure);
}

void Corvantic_mobile_transport_source::application_message_received(QByteArray const& bytes)
{
    auto* const sender_channel =
        qobject_cast<corvantic::companion::Companion_application_channel*>(sender());
    bool const from_local = sender_channel == nullptr || sender_channel == &m_local_channel;
    corvantic::companion::Companion_application_channel* const channel =
        from_local ? &m_local_channel : sender_channel;
    // Until a side holds the claim of the joint recovery, its messages are dropped; the claimed
    // channel's go on through the tests below.
    if (m_joint_recovery && m_joint_recovery->claimed_channel != channel)
        return;
    if (from_local && m_active_channel != &m_local_channel) {
        if (m_local_handover)
            local_candidate_message(bytes);
        return;
    }
    if (!from_local && sender_channel != m_active_channel)
        return;
    // Whether the relay or the local channel carries the stream is still open. The message is held
    // and not applied, so the outcome of the handover can decide about it.
    if (handover_commit_unresolved()) {
        hold_unresolved_relay_message(bytes);
        return;
    }
    apply_application_message(bytes);
}

void Corvantic_mobile_transport_source::application_channel_closed(QString const& reason)
{
    auto* const sender_channel =
        qobject_cast<corvantic::companion::Companion_application_channel*>(sender());
    bool const from_local = sender_channel == nullptr || sender_channel == &m_local_channel;
    if (m_joint_recovery) {
        if (!from_local && sender_channel != m_relay_channel.get())
            return;
        corvantic::companion::Companion_application_channel* const channel =
            from_local ? &m_local_channel : m_relay_channel.get();
        // Losing the side without the claim ends just that side's attempt, and the other may still
        // win. If no attempt was active there, the close is a leftover and is ignored.
        if (m_joint_recovery->claimed_channel != channel) {
            if (from_local ? m_joint_recovery->local_attempt_active
                           : m_joint_recovery->relay_attempt_active)
                joint_recovery_failed(from_local);
            return;
        }
    }
    if (from_local && m_active_channel != &m_local_channel) {
        if (m_local_handover)
            local_candidate_failed();
        return;
    }
    // A close of the relay may be the very result of a handover that succeeded, so it is held
    // until that is known. The two ownership reasons are exempt, because they say that another
    // connection has taken over, whatever became of the handover.
    if (handover_commit_unresolved() && reason != u"connection_superseded"_s
        && reason != u"connection_displaced"_s) {
        hold_unresolved_relay_close(reason);
        return;
    }
    apply_application_channel_closed(reason);
}

void Corvantic_mobile_transport_source::local_trust_rejected(QString const& reason)
{
    // The question is again whose channel it was. In joint recovery or as a handover candidate, a
    // local desktop that fails the identity check costs that attempt, and a working relay
    // connection stays up.
    if (m_joint_recovery) {
        joint_recovery_failed(true);
        return;
    }
    if (m_active_channel != &m_local_channel) {
        if (m_local_handover)
            local_candidate_failed();
        return;
    }
    // The relay route is tried first when the pairing has one. If it takes over, the rejection is
    // not published, since the desktop can still be reached with its identity checked another way.
    if (recover_joint_relay() || m_transport_stopped || uses_relay()
        || m_phase == Transport_phase::trust_rejected)
        return;
    Guard guard(this);
    if (m_push_client) {
        m_push_client->retire_registration();
        if (!guard.alive())
            return;
    }
    if (!set_authorization_scope(QString()) || !guard.alive())
        return;
    m_reconnect_timer.stop();
    m_handshake_timer.stop();
    m_snapshot_progress_timer.stop();
    m_heartbeat_timer.stop();
    clear_pending_usage();
    m_manual_reconnect_required = true;
    clear_locator_recovery_episode();
    // Entering the phase before the abort makes the close that follows count as expected, so it
    // leads to no reconnect. Raising the generation lets go of the canvas and the follow state of
    // the rejected connection.
    m_phase = Transport_phase::trust_rejected;
    advance_connection_generation();
    clear_terminal_canvas(true);
    m_negotiated_capabilities.clear();
    update_operation_capabilities();
    abort_application_channel(u"local_trust_rejection"_s);
    if (m_pending_credential_reconciliation)
        defer_pending_credential_reconciliation();

    quint64 const generation = m_connection_generation;
    // The signals arrive after this function has returned, in the order posted. Each one checks
    // generation and phase again when its turn comes, so a connection started in the meantime is
    // not shown as offline by a leftover.
    auto const post = [this, generation](auto&& action) {
        QMetaObject::invokeMethod(
            this,
            [this, generation, action = std::forward<decltype(action)>(action)] {
                if (m_connection_generation == generation
                    && m_phase == Transport_phase::trust_rejected)
                    action();
            },
            Qt::QueuedConnection);
    };
    // The capabilities are captured by value now; by the time the signal runs, the member may have
    // been recomputed.
    post([this, capabilities = m_operation_capabilities] {
        Q_EMIT operation_capabilities_changed(capabilities);
    });
    post([this] {
        Mirrored_accounts_launchers value;
        value.state = 1;
        value.error_display = u"Desktop account and launcher data is unavailable."_s;
        Q_EMIT accounts_launchers_changed(value);
    });
    post([this] { Q_EMIT connection_changed(Connection_state::offline, desktop_name(), {}); });
    post([this, reason] { Q_EMIT repository_notice(reason); });
}

// Closing and reconnecting.

namespace {

// Sorts close reasons into coarse classes; the callers here compare the result with
// network_disconnect alone, which is what admits a locator search. An empty reason counts as a
// network loss, and an unknown one as a close by protocol, for which searching for another address
// would not help.
QString classify_close_reason(QString const& reason)
{
    if (reason.isEmpty() || reason == u"socket_error"_s || reason == u"socket_disconnected"_s
        || reason == u"socket_write_failed"_s)
        return u"network_disconnect"_s;
    if (reason == u"server_shutdown"_s)
        return u"local_shutdown"_s;
    if (reason == u"slow_peer"_s)
        return u"slow_peer"_s;
    if (reason == u"heartbeat_timeout"_s)
        return u"heartbeat_timeout"_s;
    return u"protocol_close"_s;
}

// A uniform draw from [0, max(1, delay / 4)).
int reconnect_jitter(int delay_ms)
{
    // The 32-bit draw is scaled by a multiplication and a shift, which needs no modulo. For a
    // delay of 250 the span is 62, so the result lies between 0 and 61, and a draw of 2147483648
    // gives 31. Delays below 8 have a span of 1 and add nothing.
    auto const span = static_cast<quint64>(std::max(1, delay_ms / 4));
    return static_cast<int>(
        (static_cast<quint64>(QRandomGenerator::global()->generate()) * span) >> 32);
}

} // namespace

// The common exit when this side gives up on a connection. It tries the gentler ways first, in a
// fixed order: an unresolved handover, the joint relay, the protocol failure limit, a running
// joint recovery, a pending pairing and the locator. What none of them takes ends in a close and a
// timed reconnect. Without a failure class, the locator is not asked.
void Corvantic_mobile_transport_source::close_and_reconnect(QString const& message,
    std::optional<Locator_recovery_failure_class> failure_class, std::source_location location)
{
    using Class = Locator_recovery_failure_class;
    if (m_phase == Transport_phase::parked)
        return;
    if (handover_commit_unresolved()) {
        // The desktop may have taken the promote: learn that before anything reconnects.
        if (m_local_handover->stage == Local_handover_stage::confirming)
            return;
        // A second failure while the question is open changes nothing, and the deadline keeps the
        // wait finite. If the question cannot even be sent, the local candidate is given up.
        m_local_handover->stage = Local_handover_stage::confirming;
        m_local_handover->deadline_ms =
            m_monotonic_clock.elapsed() + m_settings.handshake_timeout_ms;
        Guard const guard(this);
        if (!send_handover_control({ corvantic::companion::Handover_action::status, std::nullopt })
            && guard.holds())
            local_candidate_failed();
        return;
    }
    QString const reason = uses_relay() ? m_relay_close_reason : m_local_channel.close_reason();
    // A loss during the snapshot normally counts as one after the welcome. If the network changed
    // during the attempt, it is treated like a failure to connect, which lets the locator look for
    // the desktop's new address.
    bool const pre_established = m_phase == Transport_phase::opening
        || m_phase == Transport_phase::hello_sent
        || (m_phase == Transport_phase::synchronizing && m_locator_network_changed);
    bool const network_lost = classify_close_reason(reason) == u"network_disconnect"_s;
    // Searching makes sense when the network lost the desktop, not when the desktop refused. A
    // handshake timeout with no close reason from the channel classifies as a network loss and so
    // qualifies, while a close by protocol does not.
    bool const recover_by_locator = failure_class && network_lost
        && (pre_established
            || (m_phase == Transport_phase::established
                && (*failure_class == Class::active_network_disconnect
                    || *failure_class == Class::heartbeat_timeout)));
    // A locator search that is already running gets its turn before the relay. If it declines
    // further down, recover_joint_relay() is called after it; in the other cases the relay is
    // asked first, here.
    bool const joint_after_locator = !uses_relay() && m_locator_episode_active && recover_by_locator
        && pre_established && m_joint_recovery_credential_id.has_value();
    Guard guard(this);
    if (!joint_after_locator && !m_joint_recovery && !uses_relay() && recover_joint_relay())
        return;
    if (m_phase == Transport_phase::waiting || m_phase == Transport_phase::trust_rejected)
        return;
    if (failure_class == Class::pre_established_protocol_failure) {
        ++m_protocol_failure_count;
        write_mobile_diagnostic(QtDebugMsg,
            u"CORVANTIC_COMPANION_CONNECTION code=COMPANION_PROTOCOL_FAILURE source_line=%1 "
            u"attempt=%2 limit=%3 generation=%4"_s.arg(location.line())
                .arg(m_protocol_failure_count)
                .arg(3)
                .arg(m_connection_generation),
            mobile_diagnostic_category());
        // The third failure ends automatic attempts, as a desktop that keeps sending wrong data
        // will not improve by reconnecting. Stopping leaves the count as it is, so activation does
        // not begin again; start() sets it to 0. The notice is shown after the stop and needs
        // alive(), since the stop raises the generation.
        if (m_protocol_failure_count >= 3) {
            QString const text = u"%1 Automatic reconnect stopped after %2 protocol failures. Use "
                                 u"Reconnect after correcting the problem."_s.arg(message)
                                     .arg(m_protocol_failure_count);
            m_manual_reconnect_required = true;
            stop_transport();
            if (guard.alive())
                Q_EMIT repository_notice(text);
            return;
        }
    }
    if (m_joint_recovery) {
        joint_recovery_failed(m_active_channel == &m_local_channel);
        return;
    }
    if (failure_class && pre_established
        && record_pending_credential_pre_established_failure(*failure_class))
        return;
    // Any result but 2 means that the locator now drives the recovery, so nothing more may be
    // scheduled here.
    if (recover_by_locator && begin_locator_recovery(*failure_class, message) != 2)
        return;
    if (!guard.holds())
        return;
    if (joint_after_locator && recover_joint_relay())
        return;

    if (!joint_automatic_routing())
        clear_locator_recovery_episode();
    // While a desktop cannot be reached, each round would repeat the same notice. It is shown
    // once, and again after a connection has stood or after a new start().
    if (!message.isEmpty() && !(pre_established && m_pre_established_notice_shown)) {
        if (pre_established)
            m_pre_established_notice_shown = true;
        Q_EMIT repository_notice(message);
        if (!guard.holds())
            return;
    }
    m_handshake_timer.stop();
    m_snapshot_progress_timer.stop();
    m_heartbeat_timer.stop();
    clear_pending_usage();
    // The phase changes before the abort, so the close it causes is ignored and does not come back
    // here as a second failure. The mutation state is prepared while the old connection's
    // generation is still in force.
    m_phase = Transport_phase::searching;
    prepare_mutation_reconnect(false);
    abort_application_channel(u"local_reconnect"_s);
    if (!guard.holds())
        return;
    advance_connection_generation();
    guard.rebase();
    m_negotiated_capabilities.clear();
    clear_repository_follow_state();
    publish_capabilities();
    if (guard.holds() && reset_connection_state(Connection_state::offline))
        schedule_reconnect();
}

void Corvantic_mobile_transport_source::apply_application_channel_closed(QString const& reason)
{
    // An expired assertion is dropped by the wall clock, since its expiry is given in that time
    // and not in the transport's own monotonic time.
    if (m_relay_assertion && m_relay_assertion->rendezvous.expires_at_ms <= wall_clock_ms())
        clear_relay_assertion();
    m_relay_close_reason = reason;
    m_local_abort_reason.clear();
    m_local_abort_pending = false;
    m_handshake_timer.stop();
    m_snapshot_progress_timer.stop();
    m_heartbeat_timer.stop();
    m_accounts_launchers_timer.stop();
    m_usage_snapshot_bytes = 0;
    m_usage_snapshot_budget_exceeded = false;
    // A start() was waiting for this close. It runs from the event loop, outside the channel's
    // signal, and goes ahead if neither the generation nor the request has changed, the
    // application is active, and no manual reconnect stands in the way.
    if (m_start_deferred) {
        quint64 const generation = m_deferred_start_generation;
        QMetaObject::invokeMethod(
            this,
            [this, generation] {
                m_start_deferred = false;
                if (generation == m_deferred_start_generation
                    && generation == m_connection_generation && m_application_active
                    && (m_pending_credential_reconciliation || !m_manual_reconnect_required))
                    start();
            },
            Qt::QueuedConnection);
        return;
    }
    // In these phases no connection is open from the transport's point of view. The close is the
    // echo of its own abort or of a step that has already settled the outcome, so reacting would
    // reconnect twice.
    switch (m_phase) {
    case Transport_phase::searching:
    case Transport_phase::waiting:
    case Transport_phase::parked:
    case Transport_phase::ended:
    case Transport_phase::trust_rejected:
        return;
    default:
        break;
    }
    if (m_transport_stopped)
        return;
    Guard guard(this);

    bool const welcomed =
        m_phase == Transport_phase::synchronizing || m_phase == Transport_phase::established;
    // The reasons about ownership are trusted to mean what they say after a welcome that
    // negotiated the capability. Parking, unlike reconnecting, keeps two devices from taking the
    // connection from each other in turns.
    if (welcomed && m_negotiated_capabilities.value(u"connection.ownership"_s, 0) == 1) {
        if (reason == u"connection_displaced"_s) {
            park_connection(u"Disconnected because another device connected."_s);
            return;
        }
        if (reason == u"connection_superseded"_s) {
            park_connection(u"This companion connection was replaced by a newer process."_s);
            return;
        }
    }

    // This branch asks for a known epoch and stream, so it applies after a welcome. The connection
    // ends for good until a manual reconnect; a mutation under way is reported as indeterminate,
    // since the process that replaced this one may see its effect.
    if (reason == u"superseded"_s && (m_loopback_descriptor || m_credential)
        && !m_desktop_instance_epoch.isEmpty() && !m_desktop_stream_id.isEmpty()) {
        if (m_pending_mutation) {
            abandon_pending_mutation(u"Mutation outcome is indeterminate because this companion "
                                     u"process was replaced."_s);
            if (!guard.holds())
                return;
            m_mutation_state = Mutation_state::stopped;
        }
        clear_locator_recovery_episode();
        m_manual_reconnect_required = true;
        m_phase = Transport_phase::ended;
        advance_connection_generation();
        guard.rebase();
        publish_capabilities();
        if (guard.holds() && reset_connection_state(Connection_state::superseded))
            Q_EMIT repository_notice(
                u"This companion connection was replaced by a newer process."_s);
        return;
    }

    auto const go_idle = [this] {
        clear_locator_recovery_episode();
        m_manual_reconnect_required = true;
        m_transport_started = false;
        m_phase = Transport_phase::idle;
    };
    auto const credential_remains = [this] {
        std::optional<corvantic::companion::Stored_client_credentials> const again =
            corvantic::companion::read_stored_client_credentials(
                m_desktop_client_id, m_settings.desktop_storage_root);
        return again && (again->active || again->pending);
    };
    // Losing one credential means unpaired when no carrier is authorized any more. If another
    // still is, the desktop stays paired and counts as offline.
    auto const remaining_state = [this] {
        return m_authorized_carriers.isEmpty() ? Connection_state::unpaired
                                               : Connection_state::offline;
    };

    // The desktop refused a pairing that was not confirmed yet. Its credential is removed if the
    // stored id still matches, so one stored by a newer pairing in the meantime is left alone.
    if (!uses_relay() && m_credential && m_using_pending_credential
        && (reason == u"authentication_failed"_s || reason == u"revoked"_s)) {
        clear_locator_recovery_episode();
        QString error;
        if (corvantic::companion::clear_pending_client_credential_if_matches(
                m_credential->credential_id, m_desktop_client_id, m_settings.desktop_storage_root,
                &error, QString(), false)) {
            finish_pending_credential_reconciliation(Reconciliation_result::rejected);
            if (!guard.holds())
                return;
            m_using_pending_credential = false;
            m_pending_capability_selection =
                corvantic::companion::Client_capability_store_disposition::no_locator_requested;
            m_credential.reset();
            refresh_forget_desktop_available();
            if (!guard.holds())
                return;
            std::optional<corvantic::companion::Stored_client_credentials> const again =
                corvantic::companion::read_stored_client_credentials(
                    m_desktop_client_id, m_settings.desktop_storage_root);
            // The active credential from before the new pairing is still there, so the transport
            // goes back to it without asking the user.
            if (again && again->active) {
                m_phase = Transport_phase::searching;
                if (reset_connection_state(Connection_state::offline))
                    schedule_reconnect();
                return;
            }
            go_idle();
            if (reset_connection_state(remaining_state()))
                Q_EMIT repository_notice(error.isEmpty()
                        ? u"Pairing was not accepted. Scan a new pairing code."_s
                        : error);
            return;
        }
        // The refused credential is still stored. Reconnecting would present it again and be
        // refused again, so automatic attempts end here and the reason is shown.
        go_idle();
        if (reset_connection_state(Connection_state::offline)) {
            Q_EMIT repository_notice(
                u"The rejected pairing credential could not be discarded: %1"_s.arg(error));
            if (guard.holds() && m_pending_credential_reconciliation)
                defer_pending_credential_reconciliation();
        }
        return;
    }

    if (!uses_relay() && m_credential && reason == u"revoked"_s) {
        QString const credential_id = m_credential->credential_id;
        // The id is remembered, and input retained for this credential is discarded, because it
        // must not be sent under a later pairing.
        m_revoked_credential_ids.insert(credential_id);
        discard_retained_terminal_input(u"credential_revoked"_s);
        clear_terminal_canvas(true);
        if (!guard.holds())
            return;
        clear_locator_recovery_episode();
        QString error;
        bool const cleared = corvantic::companion::clear_active_client_credential_if_matches(
            credential_id, m_desktop_client_id, m_settings.desktop_storage_root, &error);
        m_credential.reset();
        m_using_pending_credential = false;
        refresh_forget_desktop_available();
        if (!guard.holds())
            return;
        // Another credential may remain in the store after the revoked one has gone, and then the
        // connection goes on with it. If the removal failed, this path is not taken: the next read
        // could find the revoked credential again.
        if (cleared && credential_remains()) {
            m_phase = Transport_phase::searching;
            if (reset_connection_state(Connection_state::offline))
                schedule_reconnect();
            return;
        }
        go_idle();
        m_desktop_display_name.clear();
        m_desktop_profile_name.clear();
        advance_connection_generation();
        guard.rebase();
        m_negotiated_capabilities.clear();
        clear_repository_follow_state();
        publish_capabilities();
        if (guard.holds() && reset_connection_state(Connection_state::revoked))
            Q_EMIT repository_notice(!cleared
                    ? u"This device was revoked; its stored credential could not be removed: %1"_s
                          .arg(error)
                    : u"This device was revoked. Pair it again before reconnecting."_s);
        return;
    }

    if (m_joint_recovery) {
        joint_recovery_failed(m_active_channel == &m_local_channel);
        return;
    }

    // The same reading of an early loss as in close_and_reconnect(), here for a close that the
    // channel reported itself. A locator search under way again goes before the relay.
    bool const pre_established_loss =
        (m_phase == Transport_phase::opening || m_phase == Transport_phase::hello_sent
            || (m_phase == Transport_phase::synchronizing && m_locator_network_changed))
        && classify_close_reason(reason) == u"network_disconnect"_s;
    bool const joint_after_locator = !uses_relay() && m_locator_episode_active
        && m_joint_recovery_credential_id.has_value() && pre_established_loss;
    if (!joint_after_locator && !uses_relay() && recover_joint_relay())
        return;
    if (pre_established_loss) {
        if (record_pending_credential_pre_established_failure(
                Locator_recovery_failure_class::pre_established_disconnect))
            return;
        if (begin_locator_recovery(Locator_recovery_failure_class::pre_established_disconnect,
                u"Stored desktop address is unavailable; searching the private network."_s)
            != 2)
            return;
        if (!guard.holds())
            return;
    }
    if (joint_after_locator && recover_joint_relay())
        return;
    // An established connection lost to the network may find its desktop at a new address. Other
    // close reasons go straight to the timed reconnect.
    if (m_phase == Transport_phase::established
        && classify_close_reason(reason) == u"network_disconnect"_s
        && begin_locator_recovery(Locator_recovery_failure_class::active_network_disconnect,
               u"Desktop connection was lost; searching the private network."_s)
            != 2)
        return;
    if (!guard.holds())
        return;

    if (!joint_automatic_routing())
        clear_locator_recovery_episode();
    // From here the steps match the end of close_and_reconnect(), without the abort, as the
    // channel is closed already.
    m_phase = Transport_phase::searching;
    prepare_mutation_reconnect(false);
    advance_connection_generation();
    guard.rebase();
    m_negotiated_capabilities.clear();
    clear_repository_follow_state();
    publish_capabilities();
    if (guard.holds() && reset_connection_state(Connection_state::offline))
        schedule_reconnect();
}

void Corvantic_mobile_transport_source::schedule_reconnect()
{
    if (pending_pairing_abandonment_blocks() || !m_transport_started || m_transport_stopped
        || m_phase == Transport_phase::waiting || m_phase == Transport_phase::ended
        || m_phase == Transport_phase::trust_rejected)
        return;
    // Without a descriptor a loopback transport has no address to go back to, so a timer would be
    // of no use.
    if (!uses_relay() && !m_loopback_descriptor && m_settings.carrier != Connection_carrier::local)
        return;
    qint64 const now = m_monotonic_clock.elapsed();
    if (uses_relay()) {
        // No timer is started while a request to the relay authority is open.
        if (m_relay_authority_reply)
            return;
        // A connection that lasted a minute ends the backoff. One that drops sooner keeps the
        // grown delay, so a link that fails right after each success is not retried quickly
        // forever.
        if (m_connected_since_ms != 0 && now - m_connected_since_ms >= 60'000) {
            m_relay_reconnect_delay_ms = 1'000;
            m_relay_notice_published = false;
        }
        m_connected_since_ms = 0;
        int const delay = m_relay_reconnect_delay_ms;
        // The delay doubles from 1000 to 60000: with 8000, the timer runs between 8000 and 9999 ms
        // and the next base is 16000. A not-before time can lengthen the wait, and the deadline of
        // a pending pairing then shortens it, with at least 1 ms left. The first is measured on
        // the monotonic clock and the second on the wall clock, so they must not be compared with
        // each other.
        qint64 timeout = std::min<qint64>(delay + reconnect_jitter(delay), 60'000);
        timeout = std::max(timeout, m_relay_not_before_ms - now);
        if (m_relay_pending_deadline_ms != 0)
            timeout = std::min(
                timeout, std::max<qint64>(1, m_relay_pending_deadline_ms - wall_clock_ms()));
        // The clamp turns a not-before time already past into an immediate attempt and holds a
        // distant one to 60000 ms for this timer.
        m_reconnect_timer.start(static_cast<int>(std::clamp<qint64>(timeout, 0, 60'000)));
        m_relay_reconnect_delay_ms = std::min(2 * delay, 60'000);
    } else {
        // The same scheme with the configured limits: by default the base delays run 250, 500,
        // 1000, 2000, 4000 and 5000. A connection that stood for at least the maximum delay starts
        // the row again.
        if (m_connected_since_ms != 0
            && now - m_connected_since_ms >= m_settings.reconnect_maximum_delay_ms)
            m_reconnect_delay_ms = m_settings.reconnect_initial_delay_ms;
        m_connected_since_ms = 0;
        int const delay = m_reconnect_delay_ms;
        m_reconnect_timer.start(delay + reconnect_jitter(delay));
        // A delay of 0 could not grow by doubling, so it becomes 1. The product is computed in 64
        // bits, where a large configured delay cannot overflow before the limit is applied.
        m_reconnect_delay_ms = delay < 1 ? 1
                                         : static_cast<int>(std::min<qint64>(
                                               2LL * delay, m_settings.reconnect_maximum_delay_ms));
    }
    finish_pending_credential_reconciliation(Reconciliation_result::retrying);
}

void Corvantic_mobile_transport_source::abort_application_channel(QString const& reason)
{
    // Closes whichever channel carries the connection. With a relay channel the function ends
    // after closing it and leaves the local channel untouched; without one it aborts the local
    // channel.
    clear_relay_assertion();
    if (std::unique_ptr<corvantic::companion::Companion_application_channel> relay =
            std::move(m_relay_channel)) {
        // The active channel goes back to the local one before the relay closes, so nothing that
        // runs during the close can use the channel being discarded. Its signals are disconnected,
        // so this close does not reach application_channel_closed().
        m_active_channel = &m_local_channel;
        disconnect(relay.get(), nullptr, this, nullptr);
        // The call may come from a slot of this very channel, so the object is left to
        // deleteLater() and is not destroyed while its own code is still running.
        corvantic::companion::Companion_application_channel* const channel = relay.release();
        channel->deleteLater();
        channel->close(reason);
        return;
    }
    // The flag is set before abort(), because the closed signal may arrive during that call and
    // clears it. Set afterwards, it would stay up with no close left to come, and start() would
    // wait for one.
    if (m_local_channel.carrier_state() != QAbstractSocket::UnconnectedState) {
        m_local_abort_reason = reason;
        m_local_abort_pending = true;
    } else {
        m_local_abort_reason.clear();
    }
    m_local_channel.abort();
}

// Dispatch of what the desktop sends.

void Corvantic_mobile_transport_source::apply_application_message(QByteArray const& bytes)
{
    using corvantic::companion::Message_kind;
    // Decodes one message and routes it by phase, where each phase admits certain kinds: a welcome
    // after the hello, snapshot parts while synchronizing, events and responses once established.
    // Whatever does not fit counts as a protocol failure and closes the connection.
    if (m_phase == Transport_phase::parked)
        return;
    Guard const guard(this);
    corvantic::companion::Decode_result const decoded = corvantic::companion::decode_message(
        bytes, corvantic::companion::Message_size_class::large);
    if (!decoded.message) {
        close_and_reconnect(u"Desktop sent an invalid message."_s,
            Locator_recovery_failure_class::pre_established_protocol_failure);
        return;
    }
    corvantic::companion::Companion_message const& message = *decoded.message;
    // A response can carry a notice about the connection itself, which may arrive in a phase that
    // admits no other response. It is looked at before the phase decides, and if it was one, the
    // message is used up.
    if (auto const* response = std::get_if<corvantic::companion::Response_message>(&message)) {
        if (apply_connection_notice(*response) || !guard.holds() || m_transport_stopped)
            return;
    }
    switch (m_phase) {
    case Transport_phase::hello_sent:
        apply_welcome(message);
        return;
    case Transport_phase::synchronizing:
        apply_snapshot_part(decoded);
        return;
    case Transport_phase::established:
        if (auto const* event = std::get_if<corvantic::companion::Event_message>(&message)) {
            apply_event_message(*event, decoded.admitted_wire_bytes);
            return;
        }
        if (auto const* response = std::get_if<corvantic::companion::Response_message>(&message)) {
            apply_response(*response);
            return;
        }
        close_and_reconnect(u"Desktop event sequence changed."_s,
            Locator_recovery_failure_class::pre_established_protocol_failure);
        return;
    default:
        close_and_reconnect(u"Desktop message arrived in the wrong state."_s,
            Locator_recovery_failure_class::pre_established_protocol_failure);
        return;
    }
}

// Checks that the desktop is the expected one and has chosen from what was offered, confirms a
// pending pairing, and then takes over the epoch, stream and capabilities for the snapshot that
// follows. The identity checks come first, so a wrong desktop changes neither the credential store
// nor the published state.
void Corvantic_mobile_transport_source::apply_welcome(
    corvantic::companion::Companion_message const& message)
{
    using Class = Locator_recovery_failure_class;
    QString const identity_changed = u"Desktop identity changed during handshake."_s;
    QString expected;
    if (uses_relay() && m_relay_device)
        expected = m_relay_device->binding.desktop_installation_id;
    else if (m_loopback_descriptor)
        expected = m_loopback_descriptor->installation_id;
    else if (m_credential)
        expected = m_credential->installation_id;

    auto const* welcome = std::get_if<corvantic::companion::Welcome_message>(&message);
    if (!welcome) {
        close_and_reconnect(identity_changed, Class::pre_established_protocol_failure);
        return;
    }
    // Over a paired local link, another installation id is a breach of trust and ends automatic
    // attempts. Over the relay or loopback it counts as a protocol failure, which is retried
    // within the limit.
    if (welcome->installation_id != expected) {
        if (!uses_relay() && !m_loopback_descriptor)
            local_trust_rejected(identity_changed);
        else
            close_and_reconnect(identity_changed, Class::pre_established_protocol_failure);
        return;
    }
    // The installation alone is not enough for a loopback desktop: the descriptor must describe
    // this very instance, whose credential it supplied.
    if (m_loopback_descriptor && welcome->instance_epoch != m_loopback_descriptor->instance_epoch) {
        close_and_reconnect(identity_changed, Class::pre_established_protocol_failure);
        return;
    }
    // Before the offer check: a desktop that only speaks another ownership version needs an update,
    // and reconnecting to it again would only count protocol failures.
    if (welcome->capability_versions.value(u"connection.ownership"_s, 0) != 1) {
        park_connection(u"Update Corvantic and Companion to connect."_s);
        return;
    }
    // The offer is computed again and not kept from the hello, so this must stay ahead of the
    // promotion below, which changes the pending state of the credential.
    if (!corvantic::companion::capability_selection_matches_offer(
            connection_capability_offers(), welcome->capability_versions)) {
        close_and_reconnect(identity_changed, Class::pre_established_protocol_failure);
        return;
    }

    Guard guard(this);
    auto const live = [&] {
        return guard.holds() && !m_transport_stopped && m_phase == Transport_phase::hello_sent;
    };
    if (m_using_pending_credential && m_credential) {
        QString error;
        auto disposition =
            corvantic::companion::Client_capability_store_disposition::locator_unavailable;
        Corvantic_mobile_transport_settings const& settings = m_settings;
        // The desktop has accepted the pending credential by sending a valid welcome, so now it
        // may become the active one. The disposition chosen earlier goes along, and the callback
        // checks the relay part on the record being promoted. If the promotion fails, the
        // connection is not used.
        bool const promoted = corvantic::companion::promote_pending_client_credential(
            m_credential->credential_id, m_pending_capability_selection, m_desktop_client_id,
            m_settings.desktop_storage_root, &error, &disposition,
            [&settings](corvantic::companion::Stored_client_credential const& credential) {
                return corvantic::companion::optional_relay_ready_for_confirmation(
                    credential, settings.relay_authority_urls);
            });
        if (!promoted) {
            QString const text = u"The paired credential could not be promoted securely."_s;
            if (m_pending_credential_reconciliation) {
                Q_EMIT repository_notice(text);
                if (!guard.holds())
                    return;
                defer_pending_credential_reconciliation();
                if (guard.holds())
                    stop_reconciliation_transport();
            } else {
                close_and_reconnect(text, Class::pre_established_protocol_failure);
            }
            return;
        }
        report_recovery_diagnostic(u"locator_capability_promotion"_s,
            { { u"outcome"_s,
                corvantic::companion::client_capability_store_disposition_name(disposition) } });
        if (!guard.holds())
            return;
        m_using_pending_credential = false;
        m_pending_capability_selection =
            corvantic::companion::Client_capability_store_disposition::no_locator_requested;
        m_relay_pending_deadline_ms = 0;
        refresh_connection_choices();
        // alive() is enough at this point, since the confirmation should be reported even if
        // refreshing the choices changed the connection. live() below then decides whether this
        // welcome is still the one to go on with.
        if (!guard.alive())
            return;
        finish_pending_credential_reconciliation(Reconciliation_result::confirmed);
    }
    if (!live())
        return;
    // Compares the desktop's next mutation number with what this side remembers. A number that
    // went backwards could let a mutation be applied twice or lost, so the connection is closed
    // and counted as a protocol failure.
    bool const reconciled =
        reconcile_mutation_state(welcome->instance_epoch, welcome->next_mutation_sequence);
    if (!live())
        return;
    if (!reconciled) {
        close_and_reconnect(u"Desktop mutation sequence regressed during resynchronization."_s,
            Class::pre_established_protocol_failure);
        return;
    }
    m_desktop_instance_epoch = welcome->instance_epoch;
    // A new epoch means that session actions held from before refer to a desktop state that no
    // longer exists. With the same epoch they are kept across the reconnect.
    if (m_actions_state_epoch != m_desktop_instance_epoch) {
        m_session_actions_held = false;
        m_held_session_actions.clear();
        m_session_action_targets.clear();
        m_actions_state_epoch = m_desktop_instance_epoch;
    }
    m_desktop_stream_id = welcome->stream_id;
    m_negotiated_capabilities = welcome->capability_versions;

    // The published scope is a digest of the fingerprint and the negotiated capability names,
    // which QMap returns in order. Reconnecting with the same rights gives the same digest and no
    // signal; losing one capability gives another and settles the old scope. Versions are not part
    // of it.
    QString const selection = authorization_selection_identity();
    if (!selection.isEmpty()) {
        m_authorization_selection = selection;
        QJsonArray const scope { u"corvantic.mobile.authorization.scope/v1"_s, selection,
            QJsonArray::fromStringList(m_negotiated_capabilities.keys()) };
        QByteArray const digest = QCryptographicHash::hash(
            QJsonDocument(scope).toJson(QJsonDocument::Compact), QCryptographicHash::Sha256);
        if (!set_authorization_scope(QString::fromLatin1(digest.toHex())) || !live())
            return;
    }

    m_snapshot_accumulator.discard_incomplete();
    clear_pending_usage();
    m_handshake_timer.stop();
    // The timers change over: the handshake is done, and from now on the silence between snapshot
    // parts is measured.
    m_snapshot_progress_timer.start(m_settings.snapshot_progress_timeout_ms);
    m_phase = Transport_phase::synchronizing;
}

// Adds one part to the snapshot and establishes the connection when it is complete. A part from
// another epoch or stream closes the connection, since mixing two streams would give a state the
// desktop never had.
void Corvantic_mobile_transport_source::apply_snapshot_part(
    corvantic::companion::Decode_result const& decoded)
{
    using corvantic::companion::Snapshot_collection;
    using Class = Locator_recovery_failure_class;
    if (!decoded.snapshot_part
        || decoded.snapshot_part->message().instance_epoch != m_desktop_instance_epoch
        || decoded.snapshot_part->message().stream_id != m_desktop_stream_id) {
        close_and_reconnect(
            u"Desktop snapshot stream changed."_s, Class::pre_established_protocol_failure);
        return;
    }
    corvantic::companion::Decoded_snapshot_part const& part = *decoded.snapshot_part;
    Snapshot_collection const collection = part.message().collection;
    bool const usage_part =
        collection == Snapshot_collection::accounts || collection == Snapshot_collection::launchers;
    // Accounts and launchers are optional and have a byte budget across all their parts; other
    // collections are not counted. Once over the budget the flag stays up until the next attempt,
    // so later small parts do not slip in.
    if (usage_part) {
        auto const added =
            static_cast<quint64>(std::max<std::int64_t>(part.admitted_wire_bytes(), 0));
        // The addition is tested before it is made. Instead of wrapping round to a small sum,
        // which would look like plenty of room, the counter stays at its maximum and the budget
        // counts as exceeded.
        if (m_usage_snapshot_bytes > std::numeric_limits<quint64>::max() - added) {
            m_usage_snapshot_bytes = std::numeric_limits<quint64>::max();
            m_usage_snapshot_budget_exceeded = true;
        } else {
            m_usage_snapshot_bytes += added;
        }
        corvantic::companion::Usage_read_policy const& policy = m_settings.usage_read_policy;
        if (policy.enabled
            && (m_usage_snapshot_bytes > policy.limits.wire_bytes
                || m_usage_snapshot_bytes > policy.limits.buffered_bytes))
            m_usage_snapshot_budget_exceeded = true;
    }
    // Parts over the budget still go through the accumulator, so consistency and completeness can
    // be judged, but their records are not kept. The rest of the snapshot remains usable.
    corvantic::companion::Snapshot_assembly_result assembled =
        usage_part && m_usage_snapshot_budget_exceeded
        ? m_snapshot_accumulator.append_without_retaining_optional_records(part)
        : m_snapshot_accumulator.append(part);
    if (!assembled.error.ok()) {
        close_and_reconnect(
            u"Desktop snapshot was inconsistent."_s, Class::pre_established_protocol_failure);
        return;
    }
    m_snapshot_progress_timer.start(m_settings.snapshot_progress_timeout_ms);
    if (!assembled.snapshot)
        return;
    Guard const guard(this);
    // Applying the snapshot can run slots, hence the checks before its result is used: a stopped
    // or replaced connection must not be closed again on account of an old snapshot.
    bool const applied = apply_snapshot(*assembled.snapshot);
    if (!guard.holds() || m_transport_stopped || m_phase != Transport_phase::synchronizing)
        return;
    if (!applied) {
        close_and_reconnect(
            u"Desktop session values were unsupported."_s, Class::pre_established_protocol_failure);
        return;
    }
    establish_connection();
}

// Turns a complete snapshot into a working connection. The phase changes first and the online
// state is published next; sessions, mutations, restarts and follows are then restored in an order
// in which each step can rely on the one before. live() is tested between steps, because nearly
// all of them can run slots.
void Corvantic_mobile_transport_source::establish_connection()
{
    m_usage_snapshot_bytes = 0;
    m_usage_snapshot_budget_exceeded = false;
    m_next_event_sequence = 1;
    clear_locator_recovery_episode();
    m_phase = Transport_phase::established;
    Guard const guard(this);
    auto const live = [&] {
        return guard.holds() && !m_transport_stopped && m_phase == Transport_phase::established;
    };
    finish_joint_recovery();
    if (!live())
        return;
    // The connection came up over the relay although a local route is allowed, so the search for a
    // local one starts on the next pass of the event loop.
    if (joint_automatic_routing() && m_active_channel->is_relay())
        m_local_preference_timer.start(0);
    remember_connected_desktop();
    if (!live())
        return;
    m_pre_established_notice_shown = false;
    m_reported_recovery_diagnostics.clear();
    // schedule_reconnect() takes 0 for `no connection stood`, so a reading of 0 is lifted to 1.
    m_connected_since_ms = std::max<qint64>(m_monotonic_clock.elapsed(), 1);
    m_heartbeat_nonce.clear();
    m_handshake_timer.stop();
    m_snapshot_progress_timer.stop();
    m_heartbeat_timer.start(m_settings.heartbeat_interval_ms);
    publish_capabilities();
    if (!live() || !reset_connection_state(Connection_state::online) || !live())
        return;
    if (m_push_client) {
        m_push_client->authenticated(m_authorization_scope,
            m_negotiated_capabilities.value(u"notifications.push"_s, 0) == 1);
        if (!live())
            return;
    }
    if (!rebuild_sessions()) {
        if (live())
            close_and_reconnect(u"Desktop session values were unsupported."_s,
                Locator_recovery_failure_class::pre_established_protocol_failure);
        return;
    }
    if (!live())
        return;
    finish_mutation_resync();
    if (!live())
        return;
    reconcile_session_restart();
    if (!live())
        return;
    // The selected session is followed again, unless a restart will replace it or a follow is
    // already requested or in force. The repository below is handled the same way.
    if (!m_pending_session_restart && !m_selected_session_id.isEmpty()
        && m_follow_request_id.isEmpty() && !m_follow_generation) {
        refollow_selected_session();
        if (!live())
            return;
    }
    if (!m_selected_repository_id.isEmpty() && m_repository_follow_request_id.isEmpty()
        && !m_repository_follow_generation) {
        select_repository(m_selected_repository_id);
        if (!live())
            return;
    }
    // Each refresh can fail and end the connection, so the loop checks after each call and does
    // not send the remaining requests on a channel that is gone.
    for (void (Corvantic_mobile_transport_source::*refresh)() :
        { &Corvantic_mobile_transport_source::refresh_session_actions,
            &Corvantic_mobile_transport_source::refresh_session_presentations,
            &Corvantic_mobile_transport_source::refresh_usage_activity,
            &Corvantic_mobile_transport_source::refresh_usage_history,
            &Corvantic_mobile_transport_source::refresh_repository_presentations,
            &Corvantic_mobile_transport_source::refresh_session_attention }) {
        (this->*refresh)();
        if (!live())
            return;
    }
    // Queued mutations go out late in the sequence, after the resynchronization has settled which
    // of them the desktop already knows.
    pump_mutation_queue();
    if (!live())
        return;
    refresh_terminal_input_reveal();
    publish_terminal_input_pending();
}

// Events have to arrive without a gap: with 7 expected, both 6 and 8 close the connection, and a
// new snapshot makes up for what was missed. The expected number rises after the event has been
// applied, so an event that failed is not counted as seen.
void Corvantic_mobile_transport_source::apply_event_message(
    corvantic::companion::Event_message const& event, qint64 admitted_wire_bytes)
{
    using Class = Locator_recovery_failure_class;
    if (event.instance_epoch != m_desktop_instance_epoch || event.stream_id != m_desktop_stream_id
        || event.sequence != m_next_event_sequence) {
        close_and_reconnect(
            u"Desktop event sequence changed."_s, Class::pre_established_protocol_failure);
        return;
    }
    Guard const guard(this);
    bool const applied = apply_event(event, admitted_wire_bytes);
    if (!guard.holds() || m_transport_stopped)
        return;
    if (!applied) {
        close_and_reconnect(
            u"Desktop event could not be applied."_s, Class::pre_established_protocol_failure);
        return;
    }
    // Adding 1 to the largest value would wrap to 0. The event that carried it has been applied,
    // and the connection is then renewed, which starts the numbering at 1 again.
    if (m_next_event_sequence == std::numeric_limits<quint64>::max()) {
        close_and_reconnect(
            u"Desktop event sequence was exhausted."_s, Class::pre_established_protocol_failure);
        return;
    }
    ++m_next_event_sequence;
}

// Offers the response to the holders of open requests in turn; the first that recognizes it ends
// the search. The tests for an empty id matter: without them, a response with an empty id would
// match a request that does not exist.
void Corvantic_mobile_transport_source::apply_response(
    corvantic::companion::Response_message const& response)
{
    if (m_push_client && !m_push_configuration_request_id.isEmpty()
        && response.request_id == m_push_configuration_request_id) {
        m_push_configuration_request_id.clear();
        m_push_client->complete_configuration(response);
        return;
    }
    if (handle_session_actions_response(response) || handle_provider_presentation_response(response)
        || handle_session_presentations_response(response)
        || handle_repository_presentations_response(response))
        return;
    if (handle_usage_activity_response(response) || handle_usage_history_response(response)
        || handle_session_attention_response(response) || handle_return_to_tail_response(response)
        || handle_sizing_response(response))
        return;
    if (!m_canvas_presentation_request_id.isEmpty()
        && response.request_id == m_canvas_presentation_request_id) {
        m_canvas_presentation_request_id.clear();
        // A refusal discards the stored payload and lets the retry delay grow from its last value.
        // Success sets the delay to 0, so a later refusal begins the backoff again from its start.
        if (response.ok) {
            m_canvas_presentation_retry_delay_ms = 0;
        } else {
            m_canvas_presentation_payload = QJsonObject();
            m_canvas_presentation_retry_delay_ms =
                detail::next_presentation_retry_delay_ms(m_canvas_presentation_retry_delay_ms);
            m_presentation_retry_timer.start(m_canvas_presentation_retry_delay_ms);
        }
        send_terminal_canvas_presentation();
        return;
    }
    if (handle_repository_commit_message_response(response)
        || handle_repository_line_history_stop_response(response))
        return;
    // The response to a mutation has its own path, because it decides about the queue that waits
    // behind it.
    if (m_pending_mutation && !m_pending_mutation->request_id.isEmpty()
        && response.request_id == m_pending_mutation->request_id) {
        handle_mutation_response(response);
        return;
    }
    if (handle_session_restart_response(response))
        return;
    if (!m_repository_follow_request_id.isEmpty()
        && response.request_id == m_repository_follow_request_id) {
        handle_repository_follow_response(response);
        return;
    }
    if (!m_follow_request_id.isEmpty() && response.request_id == m_follow_request_id) {
        handle_follow_response(response);
        return;
    }
    // Responses nobody holds a request for are dropped.
}

} // namespace corvantic_mobile
