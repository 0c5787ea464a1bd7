// The local preference: while the relay carries the connection, the paired desktop is looked for
// on the local network, and a candidate found there takes the live connection over without losing
// or reordering a mutation. Until the desktop's answer to the promote is known nothing is sent and
// both channels are held back.
#include "companion/base/secure_bytes.h"
#include "companion/locator/system_locator_interfaces.h"
#include "companion/pairing/client_credential_store.h"
#include "companion/pairing/pairing_document.h"
#include "companion/protocol/message_decoding.h"
#include "companion/protocol/message_encoding.h"
#include "companion/protocol/protocol_basics.h"
#include "companion/protocol/vocabularies.h"
#include "kzr_framework/post.h"
#include "mobile/src/corvantic_mobile_transport_source.h"
#include "mobile/src/platform/network_path.h"

#include <QUuid>

#include <algorithm>
#include <memory>

namespace corvantic_mobile {

using namespace Qt::Literals::StringLiterals;
using corvantic::companion::Companion_websocket_target;
using corvantic::companion::Handover_action;
using corvantic::companion::Handover_authority;
using corvantic::companion::Handover_control;
using corvantic::companion::Message_size_class;

namespace transport_detail {

// Queues the candidate unless the same endpoint and local address already wait or the list is
// full. The same endpoint reached from another local address counts as a new candidate. With a
// budget of 3 and three waiting, a fourth is refused. Because try_local_candidate takes entries
// off the front, the budget limits those waiting, not the total tried, and one already taken may
// be queued again.
bool admit_local_candidate(QList<Companion_websocket_target>& candidates,
    Companion_websocket_target const& candidate, int budget)
{
    bool const listed = std::any_of(candidates.cbegin(), candidates.cend(),
        [&candidate](Companion_websocket_target const& known) {
            return known.endpoint == candidate.endpoint
                && corvantic::companion::same_locator_address(
                    known.local_address, candidate.local_address);
        });
    if (listed || candidates.size() >= budget)
        return false;
    candidates.append(candidate);
    return true;
}

} // namespace transport_detail

// Meant to run once: a second call would connect the timers again and run each handler twice per
// timeout.
void Corvantic_mobile_transport_source::initialize_local_preference()
{
    m_joint_recovery_timer.setSingleShot(true);
    connect(&m_joint_recovery_timer, &QTimer::timeout, this, [this] { joint_recovery_tick(); });
    m_local_preference_timer.setSingleShot(true);
    connect(
        &m_local_preference_timer, &QTimer::timeout, this, [this] { begin_local_preference(); });
    // Unlike the two timers above, this one repeats. It is how deadlines are noticed, so an
    // expired one is acted on up to about 100 ms late.
    m_local_handover_timer.setInterval(100);
    connect(&m_local_handover_timer, &QTimer::timeout, this, [this] { local_handover_tick(); });
}

bool Corvantic_mobile_transport_source::handover_sends_paused() const
{
    // The comparison relies on the order in which Local_handover_stage is declared. A stage added
    // after settling would count as paused, and the same holds for promoting in the function
    // below.
    return m_local_handover && m_local_handover->stage >= Local_handover_stage::settling;
}

bool Corvantic_mobile_transport_source::handover_commit_unresolved() const
{
    // Once the promote has been sent, the desktop may already have moved to the candidate. From
    // here on relay traffic is held instead of applied, and a failure can no longer be settled by
    // just dropping the candidate.
    return m_local_handover && m_local_handover->stage >= Local_handover_stage::promoting;
}

// True when no mutation, session action or session restart is under way. A stopped mutation state
// counts as quiet, just as ready does. The handover needs this because a mutation still in flight
// could move the sequence number that the promote is based on.
bool Corvantic_mobile_transport_source::local_handover_mutations_settled() const
{
    bool const mutation_quiet = !m_pending_mutation
        && (m_mutation_state == Mutation_state::ready
            || m_mutation_state == Mutation_state::stopped);
    bool const action_quiet = !m_pending_session_action && !m_session_action_preparation_watcher
        && !m_session_action_submission;
    bool const restart_quiet =
        m_session_restart_request_id.isEmpty() && m_session_restart_status_request_id.isEmpty();
    return mutation_quiet && action_quiet && restart_quiet;
}

QList<corvantic::companion::Locator_interface>
Corvantic_mobile_transport_source::local_recovery_interfaces() const
{
    // Interfaces from the configured provider go through the eligibility filter only; the platform
    // check below applies to those read from the system.
    if (m_settings.locator_interfaces_provider)
        return corvantic::companion::eligible_locator_interfaces(
            m_settings.locator_interfaces_provider());
    QList<corvantic::companion::Locator_system_interface_diagnostic> diagnostics;
    QList<corvantic::companion::Locator_interface> interfaces =
        corvantic::companion::system_private_lan_locator_interfaces(&diagnostics);
    // The platform has the last word on which networks are local, by what the system listed.
    auto const can_broadcast = [&diagnostics](QString const& name) {
        // An interface that is missing from the diagnostics counts as unable to broadcast.
        return std::any_of(diagnostics.cbegin(), diagnostics.cend(),
            [&name](corvantic::companion::Locator_system_interface_diagnostic const& seen) {
                return seen.name == name && seen.can_broadcast;
            });
    };
    interfaces.removeIf([&can_broadcast](corvantic::companion::Locator_interface const& interface) {
        return !platform::is_local_interface(interface.name, can_broadcast(interface.name));
    });
    return interfaces;
}

// The local search

void Corvantic_mobile_transport_source::schedule_local_preference()
{
    if (m_joint_recovery || !m_transport_started || m_transport_stopped || !m_credential
        || m_using_pending_credential || m_pending_credential_reconciliation
        || !corvantic::companion::requests_optional_relay(m_credential->capability_scope))
        return;
    // The relay must be carrying the connection, or there must be no connection yet. An
    // established local connection leaves nothing to search for.
    bool const phase_allows =
        (m_phase == Transport_phase::established && m_active_channel->is_relay())
        || m_phase == Transport_phase::waiting
        || (m_phase == Transport_phase::searching && uses_relay());
    // A running timer is left alone, so frequent calls cannot keep postponing the search.
    if (!phase_allows || m_local_preference_timer.isActive())
        return;
    // A quick retry needs both a local interface and few enough failures. With an initial delay of
    // 100 ms the wait is 250 ms, and with 1000 ms it is 1000 ms. Otherwise the sparse interval
    // applies.
    bool const soon = !local_recovery_interfaces().isEmpty()
        && m_local_preference_failures < m_settings.sparse_retry_after_failures;
    m_local_preference_timer.start(soon ? std::max(m_settings.reconnect_initial_delay_ms, 250)
                                        : m_settings.sparse_retry_interval_ms);
}

void Corvantic_mobile_transport_source::begin_local_preference()
{
    // One search runs at a time. An existing locator also blocks the start, because this function
    // would otherwise replace the one held in m_locator_client.
    if (!m_transport_started || m_transport_stopped || !m_credential || m_using_pending_credential
        || m_pending_credential_reconciliation
        || !corvantic::companion::requests_optional_relay(m_credential->capability_scope)
        || m_local_preference_active || m_local_handover || m_locator_client
        || pending_pairing_abandonment_blocks())
        return;
    // Without an established connection, the search is handed to joint recovery. Once joint
    // recovery exists, this block is skipped and the function gathers candidates for it.
    if (!m_joint_recovery) {
        if (m_phase == Transport_phase::searching || m_phase == Transport_phase::waiting) {
            (void)recover_joint_local();
            return;
        }
        if (m_phase != Transport_phase::established || !m_active_channel->is_relay())
            return;
    }
    QList<corvantic::companion::Locator_interface> const interfaces = local_recovery_interfaces();
    // With no local network there is nothing to try. The scheduler sees the same empty list and
    // picks the sparse interval, or returns at once during joint recovery.
    if (interfaces.isEmpty()) {
        schedule_local_preference();
        return;
    }

    m_local_preference_timer.stop();
    corvantic::companion::Stored_client_credential const& credential = *m_credential;
    // Locator callbacks carry this number. A new search or a cancel raises it, which makes late
    // callbacks of an earlier search return without effect.
    quint64 const generation = ++m_local_preference_generation;
    m_local_preference_active = true;
    if (m_joint_recovery)
        m_joint_recovery->local_attempt_active = true;

    // The remembered endpoint first, when it lies on one of the local networks.
    QHostAddress const host(credential.endpoint.host());
    // A host name that is not a literal IP address gives a null QHostAddress, and the remembered
    // endpoint is then skipped.
    if (!credential.endpoint.isEmpty() && !host.isNull()) {
        auto const network = std::find_if(interfaces.cbegin(), interfaces.cend(),
            [&host](corvantic::companion::Locator_interface const& interface) {
                // With a prefix length of 24, the first three bytes of two IPv4 addresses must
                // agree.
                return host.isInSubnet(interface.local_address, interface.prefix_length);
            });
        if (network != interfaces.cend())
            transport_detail::admit_local_candidate(m_local_candidates,
                { credential.endpoint, credential.installation_id,
                    credential.leaf_certificate_sha256, network->local_address },
                m_settings.locator_round_limits.max_candidates);
    }

    // Without stored locator data, the remembered endpoint is the only candidate of this search.
    if (credential.locator) {
        corvantic::companion::Companion_locator_client_settings client;
        client.installation_id = credential.installation_id;
        client.leaf_certificate_sha256 = credential.leaf_certificate_sha256;
        client.client_id = m_desktop_client_id;
        client.credential_id = credential.credential_id;
        client.credential = credential.credential;
        client.interfaces = interfaces;
        client.udp_port = credential.locator->udp_port;
        client.round_limits = m_settings.locator_round_limits;
        client.attempt_timeout_ms = m_settings.locator_candidate_timeout_ms;
        // The lambda keeps its own copy of the clock and so needs no pointer to this object.
        client.clock = [clock = m_monotonic_clock] { return std::int64_t(clock.elapsed()); };
        client.discover_only = true;
        auto locator =
            std::make_unique<corvantic::companion::Companion_locator_client>(std::move(client));
        using Client = corvantic::companion::Companion_locator_client;
        // The candidates are this desktop's: its installation and pin, whatever loads later.
        connect(locator.get(), &Client::candidate_available, this,
            [this, generation, installation_id = credential.installation_id,
                pin = credential.leaf_certificate_sha256](
                QUrl const& endpoint, QHostAddress const& local_address) {
                if (!m_local_preference_active || generation != m_local_preference_generation)
                    return;
                transport_detail::admit_local_candidate(m_local_candidates,
                    { endpoint, installation_id, pin, local_address },
                    m_settings.locator_round_limits.max_candidates);
                try_local_candidate();
            });
        connect(locator.get(), &Client::reacquisition_failed, this,
            [this, generation](corvantic::companion::Locator_error_code) {
                if (!m_local_preference_active || generation != m_local_preference_generation)
                    return;
                // The locator is retired first, so that try_local_candidate sees that no more
                // candidates will come and can end the search once the queue is empty. If a
                // handover is running, its failure path makes that call later.
                retire_locator();
                if (!m_local_handover)
                    try_local_candidate();
            });
        // Stored before start(), so a callback during the start already finds the locator in place
        // and does not take the search for finished.
        m_locator_client = std::move(locator);
        Guard const guard(this);
        if (!m_locator_client->start(
                QUuid::createUuid().toString(QUuid::WithoutBraces).toLower(), nullptr)) {
            if (!guard.holds())
                return;
            retire_locator();
        }
        // The start may have led to a cancel or a new search. A changed generation means that the
        // queue is no longer this call's to use.
        if (!guard.holds() || generation != m_local_preference_generation)
            return;
    }
    // Tries the remembered endpoint without waiting for the locator. With nothing queued and no
    // locator left, this call ends the search.
    try_local_candidate();
}

void Corvantic_mobile_transport_source::try_local_candidate()
{
    // Candidates are tried one after another; a running handover keeps the next one waiting in the
    // queue.
    if (!m_local_preference_active || m_local_handover || m_transport_stopped)
        return;
    qint64 const now = m_monotonic_clock.elapsed();
    if (!m_joint_recovery) {
        if (!m_local_candidates.isEmpty()) {
            Local_handover handover;
            handover.target = m_local_candidates.takeFirst();
            // This deadline covers connecting, prepare, greeting and settling together, as it is
            // renewed only from the promote on. Opened at 5000 ms with a timeout of 8000 ms, the
            // candidate has until 13000 ms to get through them all.
            handover.deadline_ms = now + m_settings.handshake_timeout_ms;
            // Copied because the handover is moved into the member on the next line, and a failure
            // during open() could reset that member while the target is in use.
            Companion_websocket_target const target = handover.target;
            m_local_handover = std::move(handover);
            m_local_handover_timer.start();
            // A target the channel cannot open is dropped at once rather than at its deadline.
            if (!m_local_channel.open(target, nullptr))
                local_candidate_failed();
            return;
        }
        // While the locator still runs, an empty queue only means waiting. Without it the search
        // has failed, which is counted and may lengthen the wait before the next one.
        if (!m_locator_client) {
            m_local_preference_active = false;
            ++m_local_preference_failures;
            schedule_local_preference();
        }
        return;
    }
    Joint_recovery& recovery = *m_joint_recovery;
    // A nonzero deadline marks a local attempt in progress. No second one starts beside it, nor
    // once the local side is ready or its channel has been claimed.
    if (recovery.local_deadline_ms != 0 || recovery.local_ready
        || recovery.claimed_channel == &m_local_channel)
        return;
    if (!m_local_candidates.isEmpty()) {
        recovery.local_target = m_local_candidates.takeFirst();
        recovery.local_attempt_active = true;
        recovery.local_deadline_ms = now + m_settings.handshake_timeout_ms;
        Companion_websocket_target const target = recovery.local_target;
        Guard const guard(this);
        // Armed before the channel is opened, so that the new deadline is already in force while
        // the attempt runs.
        arm_joint_recovery_timer();
        if (!guard.holds())
            return;
        if (!m_local_channel.open(target, nullptr))
            joint_recovery_failed(true);
        return;
    }
    if (!m_locator_client) {
        m_local_preference_active = false;
        joint_recovery_failed(true);
    }
}

void Corvantic_mobile_transport_source::cancel_local_preference()
{
    // Raised first, so locator callbacks that arrive during the cleanup are ignored.
    ++m_local_preference_generation;
    m_local_preference_timer.stop();
    m_local_handover_timer.stop();
    bool const dropped = m_local_handover.has_value();
    m_local_handover.reset();
    m_local_candidates.clear();
    if (std::exchange(m_local_preference_active, false))
        retire_locator();
    // The channel is aborted only if a handover was dropped. After a commit, m_local_channel
    // carries the live connection and no handover exists, so an abort without this test would cut
    // that connection.
    if (dropped)
        m_local_channel.abort();
}

// The handover, step by step

bool Corvantic_mobile_transport_source::send_handover_control(Handover_control const& control)
{
    if (!m_local_handover)
        return false;
    corvantic::companion::Request_message request;
    request.request_id = QUuid::createUuid().toString(QUuid::WithoutBraces).toLower();
    request.operation = u"connection.handover"_s;
    request.arguments = corvantic::companion::encode_handover_control(control);
    // Kept before the send, so an answer that comes at once is recognised. A newer control
    // replaces the id, and the answer to the older one is then ignored.
    m_local_handover->request_id = request.request_id;
    corvantic::companion::Protocol_error error;
    QByteArray const bytes = corvantic::companion::encode_message(
        corvantic::companion::Companion_message(std::move(request)), &error);
    if (!error.ok() || bytes.isEmpty())
        return false;
    return m_local_channel.send_application_message(bytes);
}

void Corvantic_mobile_transport_source::local_candidate_ready(QString const& installation_id)
{
    if (!m_local_handover || m_local_handover->stage != Local_handover_stage::connecting_candidate)
        return;
    // The endpoint must turn out to be the paired installation before any handover request is sent
    // to it.
    if (!m_credential || installation_id != m_credential->installation_id) {
        local_candidate_failed();
        return;
    }
    // The stage is set before the send, since the answer is interpreted by the stage it meets.
    m_local_handover->stage = Local_handover_stage::preparing;
    Guard const guard(this);
    if (!send_handover_control({ Handover_action::prepare, std::nullopt }) && guard.holds())
        local_candidate_failed();
}

// Drives the candidate from prepare to promote. The answer to prepare triggers the hello, the
// welcome starts settling, and later answers go to local_candidate_authority. A message that does
// not fit the stage fails the candidate, except a response with an outdated id, which is ignored.
void Corvantic_mobile_transport_source::local_candidate_message(QByteArray const& bytes)
{
    if (!m_local_handover || !m_credential)
        return;
    Guard const guard(this);
    corvantic::companion::Decode_result const decoded =
        corvantic::companion::decode_message(bytes, Message_size_class::large);
    if (!decoded.message) {
        local_candidate_failed();
        return;
    }
    corvantic::companion::Companion_message const& message = *decoded.message;
    auto const* response = std::get_if<corvantic::companion::Response_message>(&message);
    if (response) {
        // A connection notice may be used up by this call, and applying it can end the handover,
        // so the handover is checked before a reference to it is taken.
        if (apply_connection_notice(*response) || !guard.holds() || !m_local_handover)
            return;
    }
    Local_handover& handover = *m_local_handover;

    if (handover.stage == Local_handover_stage::greeting) {
        auto const* welcome = std::get_if<corvantic::companion::Welcome_message>(&message);
        // The welcome must come from the same installation and the same instance epoch as the
        // current connection. It must also grant connection.ownership in version 1 and select
        // capabilities that fit the ones offered.
        if (!welcome || welcome->installation_id != m_credential->installation_id
            || welcome->instance_epoch != m_desktop_instance_epoch
            || welcome->capability_versions.value(u"connection.ownership"_s, 0) != 1
            || !corvantic::companion::capability_selection_matches_offer(
                connection_capability_offers(), welcome->capability_versions)) {
            local_candidate_failed();
            return;
        }
        handover.welcome = *welcome;
        handover.stage = Local_handover_stage::settling;
        // The tick asks for the status only while no request is outstanding, so an id left here
        // would keep settling from moving on.
        handover.request_id.clear();
        // Settling pauses sending, so the capabilities are published anew. Slots run by this may
        // end the handover, which is why the stage is tested again before the tick.
        publish_capabilities();
        if (guard.holds() && m_transport_started && !m_transport_stopped && m_local_handover
            && m_local_handover->stage == Local_handover_stage::settling)
            local_handover_tick();
        return;
    }

    if (response) {
        if (handover.request_id.isEmpty() || response->request_id != handover.request_id)
            return;
        handover.request_id.clear();
        // Another connection has become the owner, so trying further candidates would not help,
        // and the whole connection is given up as superseded.
        if (response->error && response->error->code == u"handover_stale_owner"_s) {
            supersede_local_handover();
            return;
        }
        switch (handover.stage) {
        case Local_handover_stage::preparing:
            break;
        case Local_handover_stage::settling:
        case Local_handover_stage::promoting:
        case Local_handover_stage::confirming:
            local_candidate_authority(*response);
            return;
        default:
            local_candidate_failed();
            return;
        }
        std::optional<Handover_control> const prepared = response->ok
            ? corvantic::companion::decode_handover_control(response->result)
            : std::nullopt;
        // The desktop must confirm the same action, and the hello needs the id of the current
        // connection attempt.
        if (!prepared || prepared->action != Handover_action::prepare || !m_connection_attempt) {
            local_candidate_failed();
            return;
        }
        corvantic::companion::Hello_message hello;
        hello.installation_id = m_credential->installation_id;
        hello.client_id = m_desktop_client_id;
        hello.credential_id = m_credential->credential_id;
        // Its own copy of the secret, so that wiping it wipes no shared buffer.
        hello.credential =
            QString(m_credential->credential.constData(), m_credential->credential.size());
        hello.capability_versions = connection_capability_offers();
        hello.connection_attempt = m_connection_attempt;
        corvantic::companion::Companion_message hello_message(std::move(hello));
        corvantic::companion::Protocol_error error;
        QByteArray encoded = corvantic::companion::encode_message(hello_message, &error);
        // The hello was moved into hello_message, so the copy of the secret is wiped there. The
        // encoded bytes contain it as well and are wiped on both the failure and the send path.
        corvantic::secure_wipe(
            std::get<corvantic::companion::Hello_message>(hello_message).credential);
        if (!error.ok() || encoded.isEmpty()) {
            corvantic::secure_wipe(encoded);
            local_candidate_failed();
            return;
        }
        handover.stage = Local_handover_stage::greeting;
        bool const sent = m_local_channel.send_application_message(encoded);
        corvantic::secure_wipe(encoded);
        if (!sent && guard.holds())
            local_candidate_failed();
        return;
    }

    // After the promote, the desktop may start using this channel before its answer has been
    // handled. Such messages are kept in order for the commit; at an earlier stage they break the
    // protocol.
    if (handover.stage != Local_handover_stage::promoting
        && handover.stage != Local_handover_stage::confirming) {
        local_candidate_failed();
        return;
    }
    qint64 const size = bytes.size();
    // Messages held from the relay and from the candidate share this one limit. With 100 bytes
    // left, a message of 100 bytes still fits and one of 101 fails the handover.
    if (handover.buffered_bytes + size
        > corvantic::companion::maximum_message_bytes(Message_size_class::large)) {
        local_candidate_failed();
        return;
    }
    handover.candidate_messages.append(bytes);
    handover.buffered_bytes += size;
}

// Decides the next step from the desktop's view of who owns the stream. The candidate as committed
// owner completes the handover. The relay stream as owner means that settling continues or, after
// an unresolved promote, that the relay resumes. Another owner means that the connection was taken
// over.
void Corvantic_mobile_transport_source::local_candidate_authority(
    corvantic::companion::Response_message const& response)
{
    Guard const guard(this);
    Local_handover& handover = *m_local_handover;
    std::optional<Handover_authority> const authority = response.ok
        ? corvantic::companion::decode_handover_authority(response.result)
        : std::nullopt;
    if (!authority || authority->credential_id != m_credential->credential_id
        || authority->instance_epoch != m_desktop_instance_epoch) {
        // An unusable answer at any stage but promoting fails the candidate. That includes
        // confirming, so the extra status request is made only once.
        if (handover.stage != Local_handover_stage::promoting) {
            local_candidate_failed();
            return;
        }
        // Whether the promote took is unknown: ask once more.
        step_local_handover(
            Local_handover_stage::confirming, { Handover_action::status, std::nullopt });
        return;
    }

    // A commit counts only after a promote from here, and only if the owner is the stream named in
    // the candidate's own welcome.
    if (authority->committed) {
        if (handover.stage >= Local_handover_stage::promoting && handover.welcome
            && authority->owner_stream_id == handover.welcome->stream_id)
            commit_local_candidate(*authority);
        else
            local_candidate_failed();
        return;
    }

    if (authority->owner_stream_id != m_desktop_stream_id) {
        // After a promote, a foreign owner means that this client has lost the stream, so it stops
        // instead of falling back to the relay.
        if (handover.stage >= Local_handover_stage::promoting) {
            supersede_local_handover();
            return;
        }
        // The desktop moved on without this candidate; the relay connection stays.
        cancel_local_preference();
        if (guard.holds())
            publish_capabilities();
        return;
    }

    if (handover.stage == Local_handover_stage::confirming) {
        // The promote did not take: the relay goes on from where it was held.
        QList<QByteArray> const held = std::exchange(handover.relay_messages, {});
        std::optional<QString> const saved_close = std::exchange(handover.saved_close_reason, {});
        // If the relay has closed meanwhile, the handover stays until the held messages are
        // applied. Sending thus remains paused and nothing is written to a channel that is already
        // gone.
        if (!saved_close)
            cancel_local_preference();
        auto const running = [&] {
            return guard.holds() && m_transport_started && !m_transport_stopped;
        };
        for (QByteArray const& bytes : held) {
            if (!running())
                return;
            apply_application_message(bytes);
        }
        if (!running())
            return;
        // The close is applied after the messages that arrived before it, in the order in which
        // the relay delivered them.
        if (saved_close) {
            cancel_local_preference();
            if (running())
                apply_application_channel_closed(*saved_close);
            return;
        }
        // Sending is allowed again from here on, so the capabilities and the queue catch up before
        // a new search is scheduled.
        publish_capabilities();
        if (running())
            pump_mutation_queue();
        if (running())
            schedule_local_preference();
        return;
    }

    // Both sides must be quiet. The request id has already been cleared, which is what allows the
    // next tick to ask again.
    if (!authority->settled || !local_handover_mutations_settled())
        return; // the next tick asks again
    // Both sides must agree on the next number. If the desktop expects 42 and this client would
    // send 43, a mutation would be lost or repeated after the switch, so the candidate is dropped.
    if (authority->next_mutation_sequence != m_next_mutation_sequence) {
        local_candidate_failed();
        return;
    }
    // The promote carries the authority just received, so the desktop can see which state the
    // decision was based on.
    step_local_handover(Local_handover_stage::promoting, { Handover_action::promote, *authority });
}

void Corvantic_mobile_transport_source::local_handover_tick()
{
    if (!m_local_handover)
        return;
    Guard const guard(this);
    Local_handover& handover = *m_local_handover;
    qint64 const now = m_monotonic_clock.elapsed();
    if (now < handover.deadline_ms) {
        // Before the deadline, the tick has work only in settling: it asks for the status when no
        // request is open and the local mutations are quiet.
        if (handover.stage == Local_handover_stage::settling && handover.request_id.isEmpty()
            && local_handover_mutations_settled()
            && !send_handover_control({ Handover_action::status, std::nullopt }) && guard.holds())
            local_candidate_failed();
        return;
    }
    // An expired promote gets one status request with a new deadline. In any other stage,
    // confirming included, running out of time is a failure.
    if (handover.stage != Local_handover_stage::promoting) {
        local_candidate_failed();
        return;
    }
    step_local_handover(
        Local_handover_stage::confirming, { Handover_action::status, std::nullopt });
}

void Corvantic_mobile_transport_source::step_local_handover(
    Local_handover_stage stage, corvantic::companion::Handover_control const& control)
{
    Guard const guard(this);
    // Stage and deadline are in place before the send, so an immediate answer meets the right
    // stage and a lost one still runs into a deadline.
    m_local_handover->stage = stage;
    m_local_handover->deadline_ms = m_monotonic_clock.elapsed() + m_settings.handshake_timeout_ms;
    if (!send_handover_control(control) && guard.holds())
        local_candidate_failed();
}

void Corvantic_mobile_transport_source::schedule_local_handover_progress()
{
    if (m_local_handover_progress_posted || !m_local_handover
        || m_local_handover->stage != Local_handover_stage::settling
        || !m_local_handover->request_id.isEmpty() || !local_handover_mutations_settled())
        return;
    // The flag folds several calls into one posted tick. If posting fails it is taken back, or no
    // later call could post again.
    m_local_handover_progress_posted = true;
    if (kzr::qt::post(this,
            [this] {
                // Cleared before the tick, so that work started by it can post the next one.
                m_local_handover_progress_posted = false;
                local_handover_tick();
            })
        != kzr::qt::Post_result::posted)
        m_local_handover_progress_posted = false;
}

// While the commit is unresolved

void Corvantic_mobile_transport_source::hold_unresolved_relay_message(QByteArray const& bytes)
{
    Guard const guard(this);
    corvantic::companion::Decode_result const decoded =
        corvantic::companion::decode_message(bytes, Message_size_class::standard);
    if (decoded.message) {
        if (auto const* response =
                std::get_if<corvantic::companion::Response_message>(&*decoded.message)) {
            if (apply_connection_notice(*response) || !guard.holds()
                || !handover_commit_unresolved())
                return;
        }
    }
    Local_handover& handover = *m_local_handover;
    qint64 const size = bytes.size();
    // A held message cannot simply be dropped, as the relay may still turn out to be the channel
    // that goes on. Too much traffic therefore fails the handover.
    if (handover.buffered_bytes + size
        > corvantic::companion::maximum_message_bytes(Message_size_class::large)) {
        local_candidate_failed();
        return;
    }
    handover.relay_messages.append(bytes);
    handover.buffered_bytes += size;
}

void Corvantic_mobile_transport_source::hold_unresolved_relay_close(QString const& reason)
{
    // The first close reason is kept; later ones do not replace it.
    if (m_local_handover && !m_local_handover->saved_close_reason)
        m_local_handover->saved_close_reason = reason;
}

// The outcomes

void Corvantic_mobile_transport_source::commit_local_candidate(Handover_authority const& authority)
{
    Guard guard(this);
    // Moved into a local, so the target, welcome and held messages outlive the reset of the member
    // and whatever the calls below set off.
    Local_handover handover = std::move(*m_local_handover);
    m_local_handover.reset();
    ++m_local_preference_generation;
    m_local_preference_timer.stop();
    m_local_handover_timer.stop();
    m_local_candidates.clear();
    if (std::exchange(m_local_preference_active, false)) {
        retire_locator();
        if (!guard.holds())
            return;
    }

    // Switched before the relay is released, so m_active_channel does not point to a channel about
    // to be deleted.
    m_active_channel = &m_local_channel;
    if (std::unique_ptr<corvantic::companion::Companion_application_channel> released =
            std::move(m_relay_channel)) {
        // Disconnected before the abort, so that signals caused by it do not reach this object as
        // a lost connection. deleteLater keeps the channel alive until control returns to the
        // event loop, in case one of its own signals led here.
        released->disconnect(this);
        released->abort();
        released.release()->deleteLater();
    }
    // What the relay delivered meanwhile belongs to the stream the desktop has moved on from.
    handover.relay_messages.clear();
    handover.saved_close_reason.reset();
    auto const running = [&] {
        return guard.holds() && m_transport_started && !m_transport_stopped;
    };
    if (!running() || !m_credential)
        return;

    m_settings.carrier = Connection_carrier::local;
    Companion_websocket_target const& target = handover.target;
    // The stored endpoint is replaced only if the stored credential still matches. A refusal is
    // reported but does not undo the commit; the new endpoint is then used from memory only.
    if (!corvantic::companion::update_stored_client_credential_endpoint_if_matches(*m_credential,
            target.endpoint, m_credential->locator, m_desktop_client_id,
            m_settings.desktop_storage_root)) {
        report_recovery_diagnostic(u"locator_endpoint_cas"_s, { { u"outcome"_s, u"rejected"_s } });
        if (!running() || !m_credential)
            return;
    }
    m_credential->endpoint = target.endpoint;
    m_credential->installation_id = target.installation_id;
    m_credential->leaf_certificate_sha256 = target.certificate_sha256;
    m_local_link_address = target.local_address;
    m_network_path = network_recovery_path();
    m_credential->host_address = QHostAddress();
    m_local_abort_reason.clear();
    m_local_abort_pending = false;
    m_handshake_timer.stop();
    m_heartbeat_timer.stop();
    clear_pending_usage();
    // Exactly one step is expected. A larger difference means that something run by the call has
    // advanced the connection again, and this commit must not carry on over it.
    quint64 const before = m_connection_generation;
    advance_connection_generation();
    if (!guard.alive() || m_connection_generation != before + 1 || !m_transport_started
        || m_transport_stopped)
        return;
    guard.rebase();

    m_snapshot_accumulator.discard_incomplete();
    // The phase is set back to hello_sent so that the welcome below is taken as the answer to a
    // hello, as on a fresh connection.
    m_negotiated_capabilities.clear();
    m_phase = Transport_phase::hello_sent;
    // The desktop moved the stream already; its welcome is the candidate's at the promoted
    // sequence.
    corvantic::companion::Welcome_message welcome = *handover.welcome;
    // The welcome came in before settling and may hold an older number. If it says 40 and the
    // promoted authority says 43, the connection goes on at 43.
    welcome.next_mutation_sequence = authority.next_mutation_sequence;
    corvantic::companion::Protocol_error error;
    QByteArray const bytes = corvantic::companion::encode_message(
        corvantic::companion::Companion_message(std::move(welcome)), &error);
    // Passing the welcome through the ordinary receive path sets up the connection as for any
    // other one. Messages held from the candidate must follow it, since they belong to the stream
    // it opens.
    application_message_received(bytes);
    if (!guard.holds())
        return;
    refresh_connection_choices();
    if (!guard.holds() || !reset_connection_state(Connection_state::online))
        return;
    for (QByteArray const& message : std::as_const(handover.candidate_messages)) {
        if (!guard.holds())
            return;
        application_message_received(message);
    }
}

// Another connection owns the stream, so this one ends and waits for a manual reconnect; an
// automatic one would only compete with the new owner. The phase is set to ended before the
// channel is aborted, so handlers run by the abort already find the connection over.
void Corvantic_mobile_transport_source::supersede_local_handover()
{
    Guard guard(this);
    cancel_local_preference();
    if (!guard.holds() || !m_transport_started || m_transport_stopped)
        return;
    m_manual_reconnect_required = true;
    m_phase = Transport_phase::ended;
    abort_application_channel(u"handover_superseded"_s);
    if (!guard.alive())
        return;
    quint64 const before = m_connection_generation;
    advance_connection_generation();
    if (!guard.alive() || m_connection_generation != before + 1 || !m_transport_started
        || m_transport_stopped)
        return;
    m_negotiated_capabilities.clear();
    guard.rebase();
    publish_capabilities();
    if (guard.holds())
        (void)reset_connection_state(Connection_state::superseded);
}

// Has two outcomes, depending on whether a promote may have been carried out. Before that, only
// the candidate is dropped and the relay continues with the next candidate. A call without a
// handover does nothing.
void Corvantic_mobile_transport_source::local_candidate_failed()
{
    if (!m_local_handover)
        return;
    Guard const guard(this);
    if (handover_commit_unresolved()) {
        // Which channel the desktop kept is unknown: recover both carriers, or stop.
        if (!recover_joint_relay() && guard.alive())
            stop_transport();
        return;
    }
    // The count decides in schedule_local_preference when retries change to the sparse interval.
    ++m_local_preference_failures;
    // Read before the reset, because it tells whether sending was paused and the capabilities must
    // be published again.
    bool const was_settling = m_local_handover->stage == Local_handover_stage::settling;
    m_local_handover.reset();
    m_local_handover_timer.stop();
    m_local_channel.abort();
    if (!guard.holds())
        return;
    if (was_settling) {
        publish_capabilities();
        if (!guard.holds())
            return;
    }
    // Mutations queued while settling held them back can go out over the relay now. The next
    // candidate is tried only afterwards; if none is left and the locator is gone, that call ends
    // the search.
    pump_mutation_queue();
    if (guard.holds())
        try_local_candidate();
}

} // namespace corvantic_mobile
