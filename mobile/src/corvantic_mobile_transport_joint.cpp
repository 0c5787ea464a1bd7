/*
 * Recovers a lost connection by trying the local channel and the relay channel side by side and
 * claiming a side that reports ready. A recovery begins by dropping the old connection's state and
 * runs a first tick; ticks expire overdue attempts and start new ones, while ready and failed
 * reports come in per side. A claim makes one channel active, and finishing the recovery releases
 * the relay or turns an open local attempt into a handover. The methods share m_joint_recovery,
 * the active channel pointer and the connection generation. Many calls here can re-enter this
 * object or end the recovery, so the guard and generation are checked again after them.
 */
#include "companion/locator/system_locator_interfaces.h"
#include "companion/pairing/client_credential_store.h"
#include "companion/pairing/pairing_document.h"
#include "companion/pairing/relay_paired_device.h"
#include "mobile/src/corvantic_mobile_transport_source.h"
#include "mobile/src/detail/joint_recovery_rules.h"
#include "mobile/src/platform/network_path.h"

#include <QNetworkInterface>
#include <QRandomGenerator>

#include <algorithm>
#include <climits>

namespace corvantic_mobile {

using namespace Qt::Literals::StringLiterals;

namespace {

// The locator and the optional relay part are left out on purpose of this comparison:
// validate_joint_recovery_selection takes fresh values for both, and compares the relay part only
// when the relay is to be claimed.
bool same_credential(corvantic::companion::Stored_client_credential const& a,
    corvantic::companion::Stored_client_credential const& b)
{
    return a.credential_id == b.credential_id && a.credential == b.credential
        && a.capability_scope == b.capability_scope && a.endpoint == b.endpoint
        && a.installation_id == b.installation_id
        && a.leaf_certificate_sha256 == b.leaf_certificate_sha256;
}

// A policy field that is not copied here reaches count_joint_failure with its default value,
// whatever the settings say.
detail::Joint_retry_policy retry_policy(Corvantic_mobile_transport_settings const& settings)
{
    detail::Joint_retry_policy policy;
    policy.sparse_retry_after_failures = settings.sparse_retry_after_failures;
    policy.sparse_retry_interval_ms = settings.sparse_retry_interval_ms;
    policy.reconnect_initial_delay_ms = settings.reconnect_initial_delay_ms;
    return policy;
}

} // namespace

// claim_joint_recovery writes the claimed carrier into m_settings.carrier, so the carrier alone
// cannot tell a user's relay choice from a claimed one. The id noted by begin_joint_recovery
// settles it, and a credential with another id does not inherit the exception.
bool Corvantic_mobile_transport_source::joint_credential_routable() const
{
    // The relay joins a local selection; one who chose the relay keeps it alone. Once a joint
    // recovery began, its claim of the relay does not end the joint routing.
    return m_credential && !m_pending_credential_reconciliation && !m_using_pending_credential
        && (m_settings.carrier == Connection_carrier::local
            || m_joint_recovery_credential_id == m_credential->credential_id)
        && corvantic::companion::requests_optional_relay(m_credential->capability_scope);
}

bool Corvantic_mobile_transport_source::joint_automatic_routing() const
{
    return joint_credential_routable();
}

// Callers note the generation before a call that may re-enter and pass it here afterwards. A true
// result means that m_joint_recovery may be dereferenced again.
bool Corvantic_mobile_transport_source::joint_recovery_current(quint64 generation) const
{
    return m_connection_generation == generation && m_joint_recovery && m_transport_started
        && !m_transport_stopped;
}

void Corvantic_mobile_transport_source::begin_joint_recovery()
{
    // A second call during a running recovery changes nothing, so its failure counts and retry
    // times are kept.
    if (m_joint_recovery || !joint_automatic_routing() || handover_commit_unresolved())
        return;
    // The copy fixes the credential this recovery was started for; later checks compare the stored
    // one with it, even if m_credential changes meanwhile.
    Joint_recovery prepared;
    prepared.credential = *m_credential;
    // Neither cancel_joint_recovery nor finish_joint_recovery clears this id, so a later loss of a
    // claimed relay connection can be recovered jointly again.
    m_joint_recovery_credential_id = m_credential->credential_id;

    // These timers belong to the lost connection and must not fire into the new search.
    m_reconnect_timer.stop();
    m_handshake_timer.stop();
    m_snapshot_progress_timer.stop();
    m_heartbeat_timer.stop();
    m_phase = Transport_phase::searching;
    Guard guard(this);
    quint64 const before = m_connection_generation;
    prepare_mutation_reconnect(false);
    if (!guard.holds())
        return;
    // A mutation that still awaits its response, or has been stopped, keeps its state; any other
    // state goes back to ready.
    if (m_mutation_state != Mutation_state::awaiting_response
        && m_mutation_state != Mutation_state::stopped)
        m_mutation_state = Mutation_state::ready;
    abort_application_channel(u"joint_carrier_recovery"_s);
    if (!guard.holds())
        return;
    advance_connection_generation();
    // The generation was moved on purpose, so exactly one step is expected: from 7 it must now be
    // 8. A 9 would mean that a nested call began something newer, which this method must not
    // overwrite.
    if (!guard.alive() || m_connection_generation != before + 1 || !m_transport_started
        || m_transport_stopped)
        return;
    guard.rebase();

    // Stored only after the old channel is aborted and the generation has moved. Until then
    // joint_recovery_failed returns at its first check, so the abort cannot count as a failure of
    // the new recovery.
    m_joint_recovery = std::move(prepared);
    m_manual_reconnect_required = false;
    // What was negotiated with the desktop holds for one connection only and has to be learned
    // again after the next claim.
    m_negotiated_capabilities.clear();
    m_desktop_instance_epoch.clear();
    m_desktop_stream_id.clear();
    m_loopback_descriptor.reset();
    m_network_path = network_recovery_path();
    clear_pending_usage();
    clear_repository_follow_state();
    if (!guard.holds())
        return;
    publish_capabilities();
    if (!guard.holds())
        return;
    if (reset_connection_state(Connection_state::offline) && guard.holds())
        joint_recovery_tick();
}

// Gives up the recovery without a result. The attempt flags and the claim are cleared before any
// channel is touched, so nested calls do not see attempts that are being torn down.
void Corvantic_mobile_transport_source::cancel_joint_recovery()
{
    m_joint_recovery_timer.stop();
    if (!m_joint_recovery)
        return;
    m_joint_recovery->claimed_channel = nullptr;
    m_joint_recovery->local_attempt_active = false;
    m_joint_recovery->relay_attempt_active = false;
    Guard const guard(this);
    cancel_local_preference();
    if (!guard.holds())
        return;
    cancel_relay_request();
    if (!guard.holds())
        return;
    // The active pointer does not own its channel, so it is moved to the local channel before the
    // relay channel goes away.
    if (m_relay_channel) {
        if (m_active_channel == m_relay_channel.get())
            m_active_channel = &m_local_channel;
        // Taking the channel out of the member first means that nested calls find no relay
        // channel. Its signals to this object are cut before the abort, and deleteLater leaves the
        // deletion to the event loop, because this code may be running inside a call from that
        // very channel.
        std::unique_ptr<corvantic::companion::Companion_application_channel> released =
            std::move(m_relay_channel);
        released->disconnect(this);
        released->abort();
        released.release()->deleteLater();
    }
    if (!guard.holds())
        return;
    m_local_channel.abort();
    if (!guard.holds())
        return;
    m_joint_recovery.reset();
}

// Handles expired deadlines first, so that a side which has just failed is judged by its new retry
// time when the attempts are started below.
void Corvantic_mobile_transport_source::joint_recovery_tick()
{
    if (!m_joint_recovery || !m_transport_started || m_transport_stopped) {
        m_joint_recovery_timer.stop();
        return;
    }
    Guard const guard(this);
    quint64 const generation = m_connection_generation;
    // In these phases there is nothing left to recover, so the timer's tick ends the recovery
    // instead of arming the next one.
    if (m_phase == Transport_phase::idle || m_phase == Transport_phase::ended
        || m_phase == Transport_phase::trust_rejected) {
        cancel_joint_recovery();
        if (guard.holds())
            publish_manual_reconnect_available();
        return;
    }
    qint64 const now = m_monotonic_clock.elapsed();
    auto const current = [&] { return guard.alive() && joint_recovery_current(generation); };
    {
        // A deadline of 0 means none is set, and one equal to the present time has expired: with a
        // deadline of 5000 ms, the tick at 5000 fails the side. The reference stays inside this
        // block because joint_recovery_failed may end the recovery it refers to.
        Joint_recovery const& recovery = *m_joint_recovery;
        if (recovery.local_attempt_active && !recovery.local_ready
            && recovery.local_deadline_ms != 0 && recovery.local_deadline_ms <= now)
            joint_recovery_failed(true);
    }
    if (!current())
        return;
    {
        Joint_recovery const& recovery = *m_joint_recovery;
        if (recovery.relay_attempt_active && !recovery.relay_ready
            && recovery.relay_deadline_ms != 0 && recovery.relay_deadline_ms <= now)
            joint_recovery_failed(false);
    }
    if (!current())
        return;
    // Both times must have passed. With a next attempt at 4000 ms and a relay limit of 6000 ms, a
    // tick at 5000 starts nothing. A claimed channel holds back new attempts on both sides.
    if (!m_joint_recovery->claimed_channel && !m_joint_recovery->relay_attempt_active
        && !m_relay_failed_permanently && now >= m_joint_recovery->next_relay_attempt_ms
        && now >= m_relay_not_before_ms) {
        // Set before the call, so that a nested tick does not start a second relay attempt.
        m_joint_recovery->relay_attempt_active = true;
        acquire_relay_device_and_connect();
    }
    if (!current())
        return;
    if (!m_joint_recovery->claimed_channel && !m_joint_recovery->local_attempt_active
        && now >= m_joint_recovery->next_local_attempt_ms) {
        // Without a local interface the search is skipped, and the check below moves the next
        // attempt on: at 10000 ms with a sparse interval of 60000 ms it becomes 70000.
        if (!local_recovery_interfaces().isEmpty())
            begin_local_preference();
        // A local side that found nothing to try, and counted no failure that set its next
        // attempt, looks again later instead of waking at once.
        if (current() && !m_joint_recovery->claimed_channel
            && !m_joint_recovery->local_attempt_active
            && m_joint_recovery->next_local_attempt_ms <= now)
            m_joint_recovery->next_local_attempt_ms = now + m_settings.sparse_retry_interval_ms;
    }
    if (current())
        arm_joint_recovery_timer();
}

// Has to run after each change to attempts, deadlines or retry times, since the interval is worked
// out from a snapshot of them. If no interval comes back, the timer stays stopped.
void Corvantic_mobile_transport_source::arm_joint_recovery_timer()
{
    m_joint_recovery_timer.stop();
    if (!m_joint_recovery || !m_transport_started || m_transport_stopped)
        return;
    Joint_recovery const& recovery = *m_joint_recovery;
    detail::Joint_timer_state state;
    state.claimed = recovery.claimed_channel != nullptr;
    state.local_attempt_active = recovery.local_attempt_active;
    state.local_deadline_ms = recovery.local_deadline_ms;
    state.relay_attempt_active = recovery.relay_attempt_active;
    state.relay_deadline_ms = recovery.relay_deadline_ms;
    state.next_local_attempt_ms = recovery.next_local_attempt_ms;
    state.next_relay_attempt_ms = recovery.next_relay_attempt_ms;
    // These two values live outside the recovery, so the relay's limits still hold when a new
    // recovery begins.
    state.relay_not_before_ms = m_relay_not_before_ms;
    state.relay_failed_permanently = m_relay_failed_permanently;
    if (std::optional<int> const interval =
            detail::joint_recovery_timer_interval(state, m_monotonic_clock.elapsed()))
        m_joint_recovery_timer.start(*interval);
}

void Corvantic_mobile_transport_source::joint_recovery_ready(
    bool local, QString const& installation_id)
{
    // An answer from another installation counts as a failure of that side. Without a recovery the
    // failure call returns at once, so a late report has no effect.
    if (!m_joint_recovery || installation_id != m_joint_recovery->credential.installation_id) {
        joint_recovery_failed(local);
        return;
    }
    if (local) {
        m_joint_recovery->local_ready = true;
        // A ready side can no longer expire. Its attempt flag stays set, which keeps the tick from
        // starting another attempt on it.
        m_joint_recovery->local_deadline_ms = 0;
    } else {
        m_joint_recovery->relay_ready = true;
        m_joint_recovery->relay_deadline_ms = 0;
    }
    Guard const guard(this);
    claim_joint_recovery();
    if (guard.holds())
        arm_joint_recovery_timer();
}

void Corvantic_mobile_transport_source::claim_joint_recovery()
{
    // Only one side is claimed at a time. The other may stay ready in reserve, and
    // joint_recovery_failed comes back here to claim it if the first one fails.
    if (!m_joint_recovery || m_joint_recovery->claimed_channel || m_transport_stopped)
        return;
    std::optional<detail::Joint_side> const side =
        detail::joint_claim_side(m_joint_recovery->local_ready, m_joint_recovery->relay_ready);
    if (!side)
        return;
    bool const local = *side == detail::Joint_side::local;
    Guard const guard(this);
    // Validation can stop the transport or fail the relay side, so the recovery is checked again
    // and the reference to it is taken only afterwards.
    if (!validate_joint_recovery_selection(!local) || !guard.holds() || !m_joint_recovery)
        return;
    Joint_recovery& recovery = *m_joint_recovery;
    if (local) {
        recovery.claimed_channel = &m_local_channel;
        m_active_channel = &m_local_channel;
        m_local_link_address = recovery.local_target.local_address;
        // The setting follows the claimed side, so that later code sees the carrier really in use.
        m_settings.carrier = Connection_carrier::local;
    } else {
        if (!m_relay_channel)
            return;
        recovery.claimed_channel = m_relay_channel.get();
        m_active_channel = m_relay_channel.get();
        m_settings.carrier = Connection_carrier::relay;
    }
    m_phase = Transport_phase::opening;
    // A half-received snapshot and the old event count belong to the former connection; the new
    // one counts from 1.
    m_snapshot_accumulator.discard_incomplete();
    m_next_event_sequence = 1;
    m_handshake_timer.start(m_settings.handshake_timeout_ms);
    // Copied out because reset_connection_state may end the recovery and leave the reference
    // dangling.
    bool const sparse = recovery.sparse;
    QString const installation_id = recovery.credential.installation_id;
    // During sparse retries the state stays offline at this point instead of changing to
    // connecting.
    if (!reset_connection_state(sparse ? Connection_state::offline : Connection_state::connecting)
        || !guard.holds() || !m_joint_recovery || m_transport_stopped)
        return;
    // The channel's ready report is applied only now, when the active channel, the phase and the
    // handshake timer are in place.
    apply_application_ready(installation_id);
}

// Takes back a claim held by the failed side, clears that side's attempt, counts the failure, and
// then lets the other side be claimed if it is ready.
void Corvantic_mobile_transport_source::joint_recovery_failed(bool local)
{
    if (!m_joint_recovery || !m_transport_started || m_transport_stopped)
        return;
    Guard const guard(this);
    quint64 const generation = m_connection_generation;
    auto const current = [&] { return guard.alive() && joint_recovery_current(generation); };
    corvantic::companion::Companion_application_channel* const side_channel = local
        ? static_cast<corvantic::companion::Companion_application_channel*>(&m_local_channel)
        : m_relay_channel.get();

    // The first test is needed because the relay pointer can be null: without it, no claim and no
    // relay channel would compare equal.
    if (m_joint_recovery->claimed_channel && m_joint_recovery->claimed_channel == side_channel) {
        m_joint_recovery->claimed_channel = nullptr;
        m_handshake_timer.stop();
        m_snapshot_progress_timer.stop();
        // Losing the claimed side puts the recovery back to searching, while an attempt on the
        // other side goes on untouched.
        m_phase = Transport_phase::searching;
        m_desktop_instance_epoch.clear();
        m_desktop_stream_id.clear();
        m_negotiated_capabilities.clear();
        prepare_mutation_reconnect(false);
        if (!current())
            return;
    }

    if (local) {
        Joint_recovery& recovery = *m_joint_recovery;
        recovery.local_attempt_active = false;
        recovery.local_ready = false;
        recovery.local_deadline_ms = 0;
        recovery.local_target = {};
        m_local_channel.abort();
        if (!current())
            return;
        if (m_local_preference_active && (!m_local_candidates.isEmpty() || m_locator_client)) {
            // Further candidates of the same search are no new failure.
            m_joint_recovery->local_attempt_active = true;
            try_local_candidate();
            if (current())
                arm_joint_recovery_timer();
            return;
        }
        // The search is used up, so from here on the failure is counted and the next local attempt
        // waits for its retry time.
        m_local_preference_active = false;
    } else {
        Joint_recovery& recovery = *m_joint_recovery;
        recovery.relay_attempt_active = false;
        recovery.relay_ready = false;
        recovery.relay_deadline_ms = 0;
        // A request for the relay device may still be open even though no channel exists yet, so
        // it is cancelled separately.
        cancel_relay_request();
        if (!current())
            return;
        if (m_relay_channel) {
            std::unique_ptr<corvantic::companion::Companion_application_channel> released =
                std::move(m_relay_channel);
            released->disconnect(this);
            // The raw pointer is compared while the channel still exists; afterwards no member
            // refers to it.
            if (m_active_channel == released.get())
                m_active_channel = &m_local_channel;
            released->abort();
            released.release()->deleteLater();
        }
        if (!current())
            return;
    }

    Joint_recovery& recovery = *m_joint_recovery;
    detail::Joint_failure_counts counts;
    counts.local_failures = recovery.local_failures;
    counts.relay_failures = recovery.relay_failures;
    counts.sparse = recovery.sparse;
    counts.next_local_attempt_ms = recovery.next_local_attempt_ms;
    counts.next_relay_attempt_ms = recovery.next_relay_attempt_ms;
    detail::Joint_failure_context context;
    context.relay_failed_permanently = m_relay_failed_permanently;
    // Interfaces are listed only while the new count is below the sparse threshold. With a
    // threshold of 5, a fourth local failure gives 4 and looks them up; a fifth gives 5 and leaves
    // the context's default.
    if (recovery.local_failures + (local ? 1 : 0) < m_settings.sparse_retry_after_failures)
        context.local_interfaces_available = !local_recovery_interfaces().isEmpty();
    detail::Joint_failure_outcome const outcome = detail::count_joint_failure(counts,
        local ? detail::Joint_side::local : detail::Joint_side::relay, context,
        retry_policy(m_settings), m_monotonic_clock.elapsed(),
        QRandomGenerator::global()->generate());
    // The values of both sides are taken back, not just those of the side that failed.
    recovery.local_failures = outcome.counts.local_failures;
    recovery.relay_failures = outcome.counts.relay_failures;
    recovery.sparse = outcome.counts.sparse;
    recovery.next_local_attempt_ms = outcome.counts.next_local_attempt_ms;
    recovery.next_relay_attempt_ms = outcome.counts.next_relay_attempt_ms;
    int const failures = local ? recovery.local_failures : recovery.relay_failures;
    report_recovery_diagnostic(u"joint_recovery_retry"_s,
        { { u"carrier"_s, local ? u"local"_s : u"relay"_s }, { u"sparse"_s, recovery.sparse },
            { u"delay_ms"_s, outcome.delay_ms }, { u"failures"_s, failures } });
    if (!current())
        return;
    publish_manual_reconnect_available();
    if (!current())
        return;
    // If the other side holds the claim, its connection state is left alone. Otherwise the state
    // goes offline first, and then a side that became ready earlier may be claimed.
    if (!m_joint_recovery->claimed_channel) {
        reset_connection_state(Connection_state::offline);
        if (!current())
            return;
        claim_joint_recovery();
    }
    if (current())
        arm_joint_recovery_timer();
}

// Expects m_active_channel to point to the channel that won, as claim_joint_recovery sets it; that
// pointer decides which of the two branches runs.
void Corvantic_mobile_transport_source::finish_joint_recovery()
{
    if (!m_joint_recovery)
        return;
    // The recovery is moved out and reset before anything else, so failures reported during the
    // cleanup find none running. The local copy still supplies the target and the credential.
    Joint_recovery recovery = std::move(*m_joint_recovery);
    m_joint_recovery.reset();
    m_joint_recovery_timer.stop();
    Guard const guard(this);
    auto const live = [&] { return guard.holds() && m_transport_started && !m_transport_stopped; };

    if (m_active_channel == &m_local_channel) {
        cancel_local_preference();
        if (!live())
            return;
        cancel_relay_request();
        if (!live())
            return;
        if (m_relay_channel) {
            std::unique_ptr<corvantic::companion::Companion_application_channel> released =
                std::move(m_relay_channel);
            released->disconnect(this);
            released->abort();
            released.release()->deleteLater();
        }
        if (!live())
            return;
        // The endpoint that worked is stored only if the stored credential still matches the one
        // the recovery began with.
        if (!recovery.local_target.endpoint.isEmpty() && m_credential) {
            if (corvantic::companion::update_stored_client_credential_endpoint_if_matches(
                    recovery.credential, recovery.local_target.endpoint, m_credential->locator,
                    m_desktop_client_id, m_settings.desktop_storage_root)) {
                m_credential->endpoint = recovery.local_target.endpoint;
                // The old host address belonged to the former endpoint and must not be used with
                // the new one.
                m_credential->host_address = QHostAddress();
            } else {
                // The stored credential was not updated, so the connection is not kept on the
                // strength of the old copy.
                stop_transport();
                return;
            }
        }
    } else if (recovery.local_attempt_active && !recovery.local_target.endpoint.isEmpty()) {
        // The local attempt goes on as a handover of the relay's connection.
        Local_handover handover;
        handover.target = recovery.local_target;
        // The handover gets a full handshake timeout from now instead of the rest of the attempt's
        // deadline: at 20000 ms with a timeout of 15000 ms it ends at 35000.
        handover.deadline_ms = m_monotonic_clock.elapsed() + m_settings.handshake_timeout_ms;
        m_local_handover = std::move(handover);
        m_local_handover_timer.start();
        // The local channel reported ready while the relay held the claim, so that report is
        // passed on to the handover here.
        if (recovery.local_ready) {
            local_candidate_ready(recovery.credential.installation_id);
            if (!guard.holds())
                return;
        }
    }
    if (guard.holds() && m_transport_started)
        publish_manual_reconnect_available();
}

// True tells the caller that the joint path has taken the loss over, even where
// begin_joint_recovery returns early because a recovery is already running.
bool Corvantic_mobile_transport_source::recover_joint_local()
{
    if (!joint_credential_routable()
        || (m_phase != Transport_phase::waiting && m_phase != Transport_phase::searching))
        return false;
    begin_joint_recovery();
    return true;
}

bool Corvantic_mobile_transport_source::recover_joint_relay()
{
    if (!joint_credential_routable() || m_relay_failed_permanently)
        return false;
    // The credential must yield a relay device with the same id; otherwise false leaves the loss
    // to the caller.
    std::optional<corvantic::companion::Relay_paired_device> const device =
        corvantic::companion::relay_device_for_client_credential(*m_credential);
    if (!device || device->credential_id != m_credential->credential_id)
        return false;
    // An unresolved handover would make begin_joint_recovery return without doing anything, so the
    // local preference is cancelled first. If this object is gone after that, the method returns
    // without touching a member.
    if (handover_commit_unresolved()) {
        Guard const guard(this);
        cancel_local_preference();
        if (!guard.alive())
            return true;
    }
    begin_joint_recovery();
    return true;
}

// Reads the stored credentials again just before a claim, since they may have changed while the
// search ran. On false, the transport was stopped, the read was deferred or the relay side was
// failed, unless no recovery was running.
bool Corvantic_mobile_transport_source::validate_joint_recovery_selection(bool relay)
{
    if (!m_joint_recovery)
        return false;
    QString error;
    auto read_failure = corvantic::Protected_profile_read_failure::none;
    std::optional<corvantic::companion::Stored_client_credentials> const credentials =
        corvantic::companion::read_stored_client_credentials(
            m_desktop_client_id, m_settings.desktop_storage_root, &error, nullptr, &read_failure);
    if (!credentials) {
        // Storage that is unavailable for now only defers the read; any other read failure stops
        // the transport.
        if (read_failure == corvantic::Protected_profile_read_failure::unavailable)
            defer_protected_credential_read(error);
        else
            stop_transport();
        return false;
    }
    // A pending credential means that a replacement is under way, so the one this recovery started
    // with may no longer be used by itself.
    if (credentials->pending || !credentials->active
        || !same_credential(*credentials->active, m_joint_recovery->credential)) {
        stop_transport();
        return false;
    }
    corvantic::companion::Stored_client_credential const& fresh = *credentials->active;
    if (relay) {
        auto const& expected = m_joint_recovery->credential.optional_relay;
        if (!expected || !fresh.optional_relay || expected->version != fresh.optional_relay->version
            || expected->material != fresh.optional_relay->material) {
            // Set before the failure is reported, because joint_recovery_failed passes this flag
            // on to the counting and the tick then starts no further relay attempt. The local side
            // can still go on.
            m_relay_failed_permanently = true;
            joint_recovery_failed(false);
            return false;
        }
    }
    // Only these two parts can differ from the copy that same_credential has just accepted, so the
    // others need no update.
    if (m_credential) {
        m_credential->locator = fresh.locator;
        m_credential->optional_relay = fresh.optional_relay;
    }
    return true;
}

// Builds a text that stands for the present network, with one line of name, address and prefix
// length per entry, so that two networks can be compared as strings.
QString Corvantic_mobile_transport_source::network_recovery_path() const
{
    QStringList lines;
    QList<corvantic::companion::Locator_interface> const interfaces =
        m_settings.locator_interfaces_provider ? m_settings.locator_interfaces_provider()
                                               : local_recovery_interfaces();
    for (corvantic::companion::Locator_interface const& interface : interfaces) {
        if (!interface.is_up)
            continue;
        lines.append(interface.name + u'/' + interface.local_address.toString() + u'/'
            + QString::number(interface.prefix_length));
    }
    // The system's own list is added to the one above, so an interface can appear twice; the
    // duplicates are removed below.
    for (QNetworkInterface const& interface : QNetworkInterface::allInterfaces()) {
        QNetworkInterface::InterfaceFlags const flags = interface.flags();
        if (!flags.testFlag(QNetworkInterface::IsUp)
            || !flags.testFlag(QNetworkInterface::IsRunning)
            || flags.testFlag(QNetworkInterface::IsLoopBack))
            continue;
        for (QNetworkAddressEntry const& entry : interface.addressEntries())
            lines.append(interface.name() + u'/' + entry.ip().toString() + u'/'
                + QString::number(entry.prefixLength()));
    }
    QString const default_path = platform::default_network_path();
    if (!default_path.isEmpty())
        lines.append(default_path);
    // Sorting makes the text independent of the order in which interfaces are listed, and
    // std::unique needs it because it drops only neighbouring duplicates: b, a, a becomes a, b.
    std::sort(lines.begin(), lines.end());
    lines.erase(std::unique(lines.begin(), lines.end()), lines.end());
    return lines.join(u'\n');
}

// Has to be called after changes to the phase, the recovery or its sparse flag, as the value is
// worked out only here. The signal goes out only when the result differs from the last one.
void Corvantic_mobile_transport_source::publish_manual_reconnect_available()
{
    detail::Manual_reconnect_state state;
    state.stopped = m_transport_stopped;
    state.parked = m_phase == Transport_phase::parked;
    state.started = m_transport_started;
    state.joint_recovery_active = m_joint_recovery.has_value();
    state.established = m_phase == Transport_phase::established;
    state.sparse = m_joint_recovery && m_joint_recovery->sparse;
    state.handover_before_promoting = !handover_commit_unresolved();
    bool const available = detail::manual_reconnect_available(state);
    if (available == m_manual_reconnect_available)
        return;
    // Stored before the signal, so that a slot which calls back in sees the new value and does not
    // cause a second signal. No member is used after the signal.
    m_manual_reconnect_available = available;
    Q_EMIT manual_reconnect_available_changed(available);
}

} // namespace corvantic_mobile
