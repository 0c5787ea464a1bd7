/*
 * Searches the local network for the paired desktop and reconnects to the address at which it was
 * authenticated. A recovery request passes a gate of preconditions, picks network interfaces,
 * drops the current connection and starts one locator client, which makes up one round. Rounds are
 * counted against an episode limit; a failed round leads to another reconnect attempt or, once the
 * limit is reached, to idle. A successful round saves the new endpoint to credential storage
 * before connecting, and rereads storage if that save is turned down. The connection generation
 * ties callbacks to their round, so it must advance before a new round's callbacks are wired up.
 */
#include "companion/locator/system_locator_interfaces.h"
#include "companion/pairing/client_credential_store.h"
#include "companion/pairing/pairing_document.h"
#include "companion/storage/companion_protected_file.h"
#include "mobile/src/corvantic_mobile_transport_source.h"

#include <QFileInfo>
#include <QHostAddress>
#include <QUuid>

#include <memory>

namespace corvantic_mobile {

namespace {

using namespace Qt::StringLiterals;
using corvantic::companion::Locator_error_code;
using Reconciliation_result = pairing_types::Pending_credential_reconciliation_result;

// The names go into the diagnostics as the failure_class field. A value outside the listed
// enumerators falls through the switch and gives a null string.
QString failure_class_name(Locator_recovery_failure_class cause)
{
    switch (cause) {
    case Locator_recovery_failure_class::connection_failure:
        return u"connection_failure"_s;
    case Locator_recovery_failure_class::handshake_timeout:
        return u"handshake_timeout"_s;
    case Locator_recovery_failure_class::pre_established_disconnect:
        return u"pre_established_disconnect"_s;
    case Locator_recovery_failure_class::pre_established_protocol_failure:
        return u"pre_established_protocol_failure"_s;
    case Locator_recovery_failure_class::active_network_disconnect:
        return u"active_network_disconnect"_s;
    case Locator_recovery_failure_class::heartbeat_timeout:
        return u"heartbeat_timeout"_s;
    case Locator_recovery_failure_class::network_changed:
        return u"network_changed"_s;
    case Locator_recovery_failure_class::user_search:
        return u"user_search"_s;
    }
    return {};
}

// Causes that follow a change of network, or a person asking, renew the episode.
bool renews_episode(Locator_recovery_failure_class cause)
{
    // This relies on the declaration order of the enum: active_network_disconnect and everything
    // after it renew the episode, everything before it does not. Inserting or moving an enumerator
    // can therefore change recovery behaviour without any error here.
    return static_cast<std::int32_t>(cause)
        >= static_cast<std::int32_t>(Locator_recovery_failure_class::active_network_disconnect);
}

// A URL without an explicit port is reported with port -1, which keeps it distinct from any real
// port number.
QVariantMap candidate_fields(QUrl const& endpoint, quint64 generation)
{
    return { { u"endpoint_address"_s, endpoint.host() }, { u"endpoint_port"_s, endpoint.port(-1) },
        { u"generation"_s, generation } };
}

} // namespace

// Returns 0 once a round is running, 2 when the request is refused at the gate, and 1 when it
// passed the gate but ended without a usable round, whether through idle, a failed start or a
// guard that no longer holds. A result of 2 does not mean nothing changed: the episode may already
// have been renewed by then.
int Corvantic_mobile_transport_source::begin_locator_recovery(
    Locator_recovery_failure_class cause, QString const& notice)
{
    if (pending_pairing_abandonment_blocks())
        return 2;
    // A person's search is accepted only from the waiting and ended phases, so it cannot tear down
    // a connection that is working or being set up.
    if (cause == Locator_recovery_failure_class::user_search && m_phase != Transport_phase::waiting
        && m_phase != Transport_phase::ended) {
        report_recovery_diagnostic(u"locator_recovery_gate"_s,
            { { u"failure_class"_s, u"user_search"_s },
                { u"outcome"_s, u"user_state_not_eligible"_s } });
        return 2;
    }

    // The network change mark is consumed only while no round is running. During a round it stays
    // set, because the handlers for the round's end read it and restart recovery on the new
    // network.
    bool network_changed = false;
    if (!m_locator_client)
        network_changed = std::exchange(m_locator_network_changed, false);
    // This runs before the gate, so a renewing cause resets the count even if the request is then
    // refused. For example, a network_changed request during a running round sets the count to 0
    // and still returns 2 with round_active.
    if (renews_episode(cause) || (!m_locator_client && network_changed))
        start_locator_recovery_episode();

    bool const local = m_settings.carrier == Connection_carrier::local;
    bool const own_locator = m_credential && m_credential->locator.has_value();
    // The locator stored with the credential wins. The hint is only a fallback, and only while a
    // credential exists; the gate report marks that case as untrusted_hint_present.
    std::optional<corvantic::companion::Locator_capability> const capability =
        own_locator ? m_credential->locator : (m_credential ? m_locator_hint : std::nullopt);
    bool const numeric_host = m_credential && !QHostAddress(m_credential->endpoint.host()).isNull();
    QVariantMap gate {
        { u"current_round"_s, m_locator_client != nullptr },
        { u"failure_class"_s, failure_class_name(cause) },
        { u"generation"_s, m_connection_generation },
        { u"locator_attached"_s, own_locator },
        { u"numeric_host"_s, numeric_host },
        { u"paired_mode"_s, local },
        { u"episode_active"_s, m_locator_episode_active },
        { u"episode_maximum_rounds"_s, m_settings.locator_episode_maximum_rounds },
        { u"episode_rounds_started"_s, m_locator_episode_rounds_started },
        { u"started"_s, m_transport_started },
        { u"stopping"_s, m_transport_stopped },
        { u"stored"_s, m_credential.has_value() },
        { u"untrusted_hint_present"_s, !own_locator && capability.has_value() },
    };
    auto const report_gate = [this, &gate](QString const& outcome) {
        QVariantMap fields = gate;
        fields.insert(u"outcome"_s, outcome);
        report_recovery_diagnostic(u"locator_recovery_gate"_s, fields);
    };

    // An endpoint without a host is searched for only when the pairing asked for the relay too:
    // the local address then comes from the search alone.
    auto const searchable_endpoint = [&] {
        // The lambda dereferences m_credential for a host that is not numeric, so it may be called
        // only after the missing-credential test in the chain below.
        if (numeric_host)
            return true;
        return m_credential->endpoint.isEmpty() && own_locator
            && corvantic::companion::requests_optional_relay(m_credential->capability_scope);
    };
    // The first matching reason is the one reported, so the order matters: the credential is
    // tested before the capability and the endpoint, which both depend on it.
    QString refusal;
    if (!local)
        refusal = u"not_paired_mode"_s;
    else if (!m_transport_started)
        refusal = u"not_started"_s;
    else if (m_transport_stopped)
        refusal = u"stopping"_s;
    else if (!m_credential)
        refusal = u"stored_credential_missing"_s;
    else if (!capability)
        refusal = u"locator_capability_missing"_s;
    else if (m_locator_client)
        refusal = u"round_active"_s;
    else if (!searchable_endpoint())
        refusal = u"endpoint_host_not_numeric"_s;
    else if (!m_locator_episode_active)
        refusal = u"episode_inactive"_s;
    // A refusal leaves the timers, the phase and the current connection as they were, so the
    // caller can still take another route.
    if (!refusal.isEmpty()) {
        report_gate(refusal);
        return 2;
    }

    // Reports, notices and state resets can lead to code that ends or changes this transport. The
    // guard is therefore asked after such calls, before members are touched again.
    Guard guard(this);
    // With a limit of 3, counts 0, 1 and 2 let a round start and a count of 3 goes to idle. A
    // limit of 0 never gets this far, because the episode is then never active.
    if (m_locator_episode_rounds_started >= m_settings.locator_episode_maximum_rounds) {
        report_gate(u"episode_exhausted"_s);
        if (guard.alive())
            enter_locator_recovery_idle();
        return 1;
    }

    QList<corvantic::companion::Locator_interface> interfaces;
    qsizetype inspected = 0;
    bool const injected = static_cast<bool>(m_settings.locator_interfaces_provider);
    if (injected) {
        QList<corvantic::companion::Locator_interface> const offered =
            m_settings.locator_interfaces_provider();
        inspected = offered.size();
        // Injected interfaces still pass the eligibility filter, so inspected_count can be larger
        // than selected_count.
        interfaces = corvantic::companion::eligible_locator_interfaces(offered);
    } else {
        QList<corvantic::companion::Locator_system_interface_diagnostic> diagnostics;
        interfaces = corvantic::companion::system_private_lan_locator_interfaces(&diagnostics);
        inspected = diagnostics.size();
        for (corvantic::companion::Locator_system_interface_diagnostic const& seen : diagnostics) {
            report_recovery_diagnostic(u"locator_system_interface"_s,
                { { u"can_broadcast"_s, seen.can_broadcast }, { u"interface"_s, seen.name },
                    { u"interface_type"_s, static_cast<int>(seen.interface_type) },
                    { u"ipv4_address_count"_s, seen.ipv4_address_count },
                    { u"ipv4_prefix_count"_s, seen.ipv4_prefix_count },
                    { u"is_loopback"_s, seen.is_loopback }, { u"is_running"_s, seen.is_running },
                    { u"is_up"_s, seen.is_up },
                    { u"private_ipv4_count"_s, seen.private_ipv4_count } });
            if (!guard.holds())
                return 1;
        }
    }
    for (corvantic::companion::Locator_interface const& interface : std::as_const(interfaces)) {
        report_recovery_diagnostic(u"locator_interface_selected"_s,
            { { u"destination_address"_s, interface.destination_address.toString() },
                { u"interface"_s, interface.name },
                { u"local_address"_s, interface.local_address.toString() },
                { u"prefix_length"_s, interface.prefix_length } });
        if (!guard.holds())
            return 1;
    }
    report_recovery_diagnostic(u"locator_interface_selection"_s,
        { { u"inspected_count"_s, inspected }, { u"selected_count"_s, interfaces.size() },
            { u"source"_s, injected ? u"injected"_s : u"system"_s } });
    if (!guard.holds())
        return 1;
    // Nothing has been torn down yet and the round is not counted, so a phone without a usable
    // interface does not use up the episode.
    if (interfaces.isEmpty()) {
        report_gate(u"interfaces_empty"_s);
        if (guard.alive())
            enter_locator_recovery_idle();
        return 1;
    }

    // The connection under way gives way to the search.
    m_reconnect_timer.stop();
    // All timers of the old connection must stop before the search, or a late timeout would act on
    // a connection that has been given up.
    m_handshake_timer.stop();
    m_snapshot_progress_timer.stop();
    m_heartbeat_timer.stop();
    clear_pending_usage();
    // The phase changes before the channel is aborted, so code that runs during the abort already
    // sees a search under way.
    m_phase = Transport_phase::searching;
    prepare_mutation_reconnect(false);
    if (!guard.holds())
        return 1;
    abort_application_channel(u"local_locator_recovery"_s);
    if (!guard.holds())
        return 1;
    // Callbacks that carry the old generation become stale here. The guard is rebased straight
    // away, since this change is the function's own and must not count as an interruption.
    advance_connection_generation();
    guard.rebase();
    m_negotiated_capabilities.clear();
    clear_repository_follow_state();
    publish_capabilities();
    if (!guard.holds() || !m_credential)
        return 1;

    corvantic::companion::Companion_locator_client_settings client;
    client.installation_id = m_credential->installation_id;
    client.leaf_certificate_sha256 = m_credential->leaf_certificate_sha256;
    client.client_id = m_desktop_client_id;
    client.credential_id = m_credential->credential_id;
    client.credential = m_credential->credential;
    client.interfaces = interfaces;
    client.udp_port = capability->udp_port;
    client.round_limits = m_settings.locator_round_limits;
    client.attempt_timeout_ms = m_settings.locator_candidate_timeout_ms;
    // A copy of the clock: a retired client may outlive the transport until it is deleted.
    client.clock = [clock = m_monotonic_clock] { return std::int64_t(clock.elapsed()); };
    auto locator =
        std::make_unique<corvantic::companion::Companion_locator_client>(std::move(client));
    // Keeps the credential and capability this round searches with. The save after authentication
    // compares against this copy, as m_credential may have changed in the meantime.
    m_locator_round = Locator_round_context { *m_credential, *capability };
    // The generation is read after the advance above. If it were captured earlier,
    // locator_round_current() would reject every callback of this round.
    quint64 const generation = m_connection_generation;
    gate.insert(u"generation"_s, generation);
    using Client = corvantic::companion::Companion_locator_client;
    connect(locator.get(), &Client::diagnostic_event, this,
        [this, generation](QString const& name, QVariantMap fields) {
            if (!locator_round_current(generation))
                return;
            fields.insert(u"generation"_s, generation);
            report_recovery_diagnostic(name, fields);
        });
    connect(locator.get(), &Client::candidate_discovered, this,
        [this, generation](QUrl const& endpoint) {
            if (!locator_round_current(generation))
                return;
            QVariantMap fields = candidate_fields(endpoint, generation);
            fields.insert(u"outcome"_s, u"discovered"_s);
            report_recovery_diagnostic(u"locator_candidate"_s, fields);
        });
    connect(locator.get(), &Client::candidate_rejected, this,
        [this, generation](QUrl const& endpoint, Locator_error_code code) {
            if (!locator_round_current(generation))
                return;
            QVariantMap fields = candidate_fields(endpoint, generation);
            fields.insert(u"outcome"_s, u"rejected"_s);
            fields.insert(u"reason"_s, static_cast<int>(code));
            report_recovery_diagnostic(u"locator_candidate"_s, fields);
        });
    connect(locator.get(), &Client::endpoint_authenticated, this,
        [this, generation](QUrl const& endpoint, QHostAddress const& address) {
            locator_endpoint_authenticated(generation, endpoint, address);
        });
    connect(locator.get(), &Client::reacquisition_failed, this,
        [this, generation](
            Locator_error_code code) { locator_reacquisition_failed(generation, code); });
    // The member must be set before start(), because locator_round_current() needs it: signals
    // sent during start() would otherwise be dropped.
    m_locator_client = std::move(locator);

    QString error;
    // Each round gets a fresh UUID as its identifier, written without braces.
    if (!m_locator_client->start(QUuid::createUuid().toString(QUuid::WithoutBraces), &error)) {
        report_gate(u"locator_start_failed"_s);
        if (!guard.holds())
            return 1;
        retire_locator();
        // The flag is shared with the notice for a started round, so repeated rounds do not repeat
        // the message. It is set before the signal is emitted, so a receiver that re-enters
        // recovery does not cause a second notice.
        if (!m_locator_notice_published) {
            m_locator_notice_published = true;
            Q_EMIT repository_notice(
                u"Private-network desktop search could not start: %1"_s.arg(error));
            if (!guard.holds())
                return 1;
        }
        enter_locator_recovery_idle();
        return 1;
    }

    // Only a round that really started is counted; a failed start returned above with the count
    // unchanged.
    ++m_locator_episode_rounds_started;
    if (!reset_connection_state(Connection_state::searching))
        return 1;
    // The gate fields were collected before the round existed, so the count and the round flag are
    // refreshed for the final report.
    gate.insert(u"episode_rounds_started"_s, m_locator_episode_rounds_started);
    gate.insert(u"current_round"_s, true);
    report_gate(u"round_started"_s);
    // From here on the result is 0 even if the guard fails, because the round did start.
    if (!guard.holds())
        return 0;
    if (!notice.isEmpty() && !m_locator_notice_published) {
        m_locator_notice_published = true;
        Q_EMIT repository_notice(notice);
        if (!guard.holds())
            return 0;
    }
    finish_pending_credential_reconciliation(Reconciliation_result::retrying);
    return 0;
}

void Corvantic_mobile_transport_source::start_locator_recovery_episode()
{
    m_locator_episode_rounds_started = 0;
    m_locator_network_changed = false;
    // With another carrier or a limit of 0 the episode stays inactive, and the gate then answers
    // episode_inactive or an earlier reason.
    m_locator_episode_active = m_settings.carrier == Connection_carrier::local
        && m_settings.locator_episode_maximum_rounds > 0;
}

void Corvantic_mobile_transport_source::clear_locator_recovery_episode()
{
    // A recorded network change is dropped together with the count, so it cannot renew a later
    // episode.
    m_locator_episode_rounds_started = 0;
    m_locator_episode_active = false;
    m_locator_network_changed = false;
}

void Corvantic_mobile_transport_source::enter_locator_recovery_idle()
{
    Guard guard(this);
    // The relay gets the first chance. When it takes over, the local teardown below must not run.
    if (recover_joint_relay() || !guard.alive())
        return;
    m_reconnect_timer.stop();
    m_handshake_timer.stop();
    m_snapshot_progress_timer.stop();
    m_heartbeat_timer.stop();
    m_accounts_launchers_timer.stop();
    clear_pending_usage();
    // Under joint automatic routing the count survives idle, so a used-up episode stays used up
    // until something renews it.
    if (!joint_automatic_routing())
        clear_locator_recovery_episode();
    // Waiting is one of the two phases from which a user search is accepted, so a person can start
    // again from here.
    m_phase = Transport_phase::waiting;
    prepare_mutation_reconnect(false);
    // Evaluated anew after each step that may run other code, since any of them could stop the
    // transport or replace the connection.
    auto const running = [&] {
        return guard.holds() && m_transport_started && !m_transport_stopped;
    };
    if (!running())
        return;
    abort_application_channel(u"local_locator_recovery"_s);
    if (!running())
        return;
    advance_connection_generation();
    guard.rebase();
    m_negotiated_capabilities.clear();
    clear_repository_follow_state();
    publish_capabilities();
    if (running() && reset_connection_state(Connection_state::offline) && running())
        schedule_local_preference();
}

// Ends the round without letting the client call back. The member is emptied first, so
// locator_round_current() is already false, and the signals are disconnected before stop() so that
// nothing it emits arrives here. Deletion is deferred because this can run inside one of the
// client's own signals, where deleting the sender at once would be unsafe. Calling it with no
// client only clears the round context.
void Corvantic_mobile_transport_source::retire_locator()
{
    m_locator_round.reset();
    if (std::unique_ptr<corvantic::companion::Companion_locator_client> locator =
            std::move(m_locator_client)) {
        disconnect(locator.get(), nullptr, this, nullptr);
        locator->stop();
        locator.release()->deleteLater();
    }
}

bool Corvantic_mobile_transport_source::locator_round_current(quint64 generation) const
{
    // Both parts are needed: a retired round has no client, and a replaced one has another
    // generation. A signal from a round started at generation 7 is ignored once the generation is
    // 8.
    return m_locator_client && generation == m_connection_generation;
}

void Corvantic_mobile_transport_source::locator_reacquisition_failed(
    quint64 generation, Locator_error_code code)
{
    if (!locator_round_current(generation) || !m_transport_started || m_transport_stopped)
        return;
    Guard guard(this);
    report_recovery_diagnostic(u"locator_round"_s,
        { { u"generation"_s, generation }, { u"outcome"_s, u"failed"_s },
            { u"reason"_s, static_cast<int>(code) } });
    if (!guard.holds())
        return;
    retire_locator();
    // The network changed during the round, so its failure says nothing about the new network.
    // Recovery restarts through network_path_changed() whatever the count is. The mark is cleared
    // first so the change is handled once.
    if (m_locator_network_changed) {
        m_locator_network_changed = false;
        network_path_changed(true);
        return;
    }
    // With a limit of 3, a failure after the first or second round schedules another attempt, and
    // a failure after the third goes to idle.
    if (m_locator_episode_rounds_started < m_settings.locator_episode_maximum_rounds) {
        m_phase = Transport_phase::searching;
        if (reset_connection_state(Connection_state::offline) && guard.holds())
            schedule_reconnect();
        return;
    }
    enter_locator_recovery_idle();
}

void Corvantic_mobile_transport_source::locator_endpoint_authenticated(
    quint64 generation, QUrl const& endpoint, QHostAddress const& address)
{
    using Disposition = corvantic::companion::Client_capability_store_disposition;
    if (!locator_round_current(generation) || !m_transport_started || m_transport_stopped
        || !m_credential || !m_locator_round || pending_pairing_abandonment_blocks())
        return;
    Guard guard(this);
    // The endpoint was found before the network changed and may no longer be reachable, so it is
    // discarded rather than saved.
    if (m_locator_network_changed) {
        m_locator_network_changed = false;
        retire_locator();
        network_path_changed(true);
        return;
    }
    QVariantMap found = candidate_fields(endpoint, generation);
    report_recovery_diagnostic(u"locator_endpoint_authenticated"_s, found);
    // The report may have led to the round being retired, which resets m_locator_round, so it is
    // checked again before the dereference.
    if (!guard.holds() || !m_locator_round)
        return;

    // A copy, not a reference: the round context can be reset while the steps below still need its
    // credential and capability.
    Locator_round_context const round = *m_locator_round;
    QString error;
    Disposition selection = Disposition::locator_unavailable;
    // The endpoint is written only if storage still matches the credential this round used, so a
    // pairing that changed during the search is not overwritten with an address found for the old
    // one.
    bool const saved = corvantic::companion::update_stored_client_credential_endpoint_if_matches(
        round.credential, endpoint, round.capability, m_desktop_client_id,
        m_settings.desktop_storage_root, &error, &selection);
    if (saved) {
        report_recovery_diagnostic(u"locator_endpoint_cas"_s,
            { { u"error_present"_s, false }, { u"generation"_s, generation },
                { u"outcome"_s, u"persisted"_s } });
        if (!guard.holds())
            return;
        report_recovery_diagnostic(u"locator_capability_repair"_s,
            { { u"generation"_s, generation },
                { u"outcome"_s,
                    corvantic::companion::client_capability_store_disposition_name(selection) } });
        if (!guard.holds() || !m_credential)
            return;
        // Memory follows storage: the endpoint changes only after the save succeeded, and the
        // locator is taken over only if storage reports it persisted. A capability that came from
        // the hint thereby becomes the credential's own locator.
        m_credential->endpoint = endpoint;
        if (selection == Disposition::locator_persisted)
            m_credential->locator = round.capability;
        if (m_using_pending_credential)
            m_pending_capability_selection = selection;
        m_locator_hint.reset();
        connect_to_pinned_target({ m_credential->endpoint, m_credential->installation_id,
            m_credential->leaf_certificate_sha256, address });
        return;
    }

    report_recovery_diagnostic(u"locator_endpoint_cas"_s,
        { { u"error_present"_s, !error.isEmpty() }, { u"generation"_s, generation },
            { u"outcome"_s, u"rejected"_s } });
    if (!guard.holds())
        return;
    // The client still exists at this point, so the advance is what makes any further callbacks of
    // this round stale.
    advance_connection_generation();
    guard.rebase();

    // Used when no credential can be read or none is stored. Clearing m_transport_started makes
    // the gate refuse further searches.
    auto const stop_connecting = [this] {
        clear_locator_recovery_episode();
        m_credential.reset();
        m_transport_started = false;
        m_manual_reconnect_required = true;
        m_phase = Transport_phase::idle;
    };
    std::optional<corvantic::companion::Stored_client_credentials> stored;
    QString read_error;
    // Checking for the file separates two outcomes: a file that cannot be read leaves the
    // transport offline with the read error, while a missing file means the desktop is unpaired.
    bool const file_present = QFileInfo::exists(corvantic::companion::companion_protected_file_path(
        corvantic::companion::Companion_protected_file::paired_client_credential,
        m_settings.desktop_storage_root));
    if (file_present) {
        stored = corvantic::companion::read_stored_client_credentials(
            m_desktop_client_id, m_settings.desktop_storage_root, &read_error);
        if (!stored) {
            stop_connecting();
            if (reset_connection_state(Connection_state::offline))
                Q_EMIT repository_notice(read_error.isEmpty()
                        ? u"Paired credential storage is unavailable."_s
                        : read_error);
            return;
        }
    }
    // A pending credential takes precedence over the active one. The result is empty when there is
    // no file or when it holds neither.
    std::optional<corvantic::companion::Stored_client_credential> const current = !stored
        ? std::nullopt
        : (stored->pending ? std::optional(stored->pending->credential) : stored->active);
    if (!current) {
        stop_connecting();
        if (reset_connection_state(Connection_state::unpaired))
            Q_EMIT repository_notice(u"Pairing is required for this desktop."_s);
        return;
    }
    QString notice;
    // An unchanged credential means the save failed for another reason, and the round count is
    // kept so that repeated failures still use up the episode. A changed credential gets a new
    // episode with the count back at 0.
    if (*current == round.credential) {
        notice = u"The authenticated desktop was found, but its new address could not be saved; "
                 u"reconnecting with the current pairing."_s;
    } else {
        start_locator_recovery_episode();
        notice = u"The paired credential changed while the desktop address was being saved; "
                 u"using the current pairing instead."_s;
    }
    Q_EMIT repository_notice(notice);
    if (!guard.holds())
        return;
    // Lifts the manual reconnect requirement before the connection is attempted again with the
    // current pairing.
    m_manual_reconnect_required = false;
    m_phase = Transport_phase::searching;
    acquire_paired_credential_and_connect();
}

} // namespace corvantic_mobile
