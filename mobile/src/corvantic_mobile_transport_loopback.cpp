/*
 * Follows the endpoint descriptor file and keeps the loopback connection in step with it. Arming
 * subscribes to changes of that file; an accepted delivery runs a reconciliation that makes sure
 * of the directory, reads the descriptor and then connects, stays connected or goes offline. A
 * reconciliation that is still current ends by accepting the observed state or by asking for a
 * rescan. Signals and state resets can run other code that moves the transport on, so the steps
 * check a generation or a Guard after such calls and stop once it has changed.
 */
#include "companion/channels/loopback_endpoint_descriptor.h"
#include "companion/storage/companion_endpoint_paths.h"
#include "mobile/src/corvantic_mobile_transport_source.h"

#include <QFile>
#include <QPointer>

#include <exception>
#include <filesystem>
#include <system_error>

namespace corvantic_mobile {

namespace {

using namespace Qt::StringLiterals;

// Only a file that is not there at all counts as gone; any other failure to look is inconclusive.
bool descriptor_absent(QString const& path)
{
    // An empty path says nothing about a file, so it must not pass as proof of absence.
    if (path.isEmpty())
        return false;
    std::error_code error;
    // symlink_status looks at the entry itself, so a dangling link still counts as present. A
    // not_found that carries an error other than a missing entry is left inconclusive.
    std::filesystem::file_status const status = std::filesystem::symlink_status(
        std::filesystem::path(QFile::encodeName(path).toStdString()), error);
    return status.type() == std::filesystem::file_type::not_found
        && (!error || error == std::errc::no_such_file_or_directory);
}

} // namespace

bool Corvantic_mobile_transport_source::endpoint_observation_conditions() const
{
    // Observation belongs to a running transport with no pairing carrier. In the idle, waiting and
    // ended phases it is not armed, and a delivery that arrives then retires it.
    return m_settings.carrier == Connection_carrier::none && m_transport_started
        && !m_transport_stopped && !m_manual_reconnect_required && m_phase != Transport_phase::idle
        && m_phase != Transport_phase::waiting && m_phase != Transport_phase::ended;
}

bool Corvantic_mobile_transport_source::endpoint_acquisition_allowed() const
{
    return endpoint_observation_conditions();
}

void Corvantic_mobile_transport_source::arm_endpoint_observation()
{
    namespace observation = kzr::filesystem_observation;
    // A delivery object already held means the observation is armed, so repeated calls change
    // nothing.
    if (m_endpoint_delivery || !endpoint_observation_conditions())
        return;
    // Each arming takes a new number and the callback keeps a copy, so a delivery left from an
    // earlier arming fails the comparison below.
    quint64 const generation = ++m_endpoint_observation_generation;
    m_endpoint_delivery = std::make_shared<observation::Qt_delivery>(
        this, [transport = QPointer(this), generation](observation::Delivery delivery) {
            if (!transport || !delivery.valid()
                || generation != transport->m_endpoint_observation_generation)
                return;
            if (!transport->endpoint_observation_conditions()) {
                transport->retire_endpoint_observation();
                return;
            }
            transport->reconcile_loopback_endpoint(delivery.batch.capture);
        });
    observation::Subscription_options options;
    options.files = { corvantic::companion::companion_endpoint_descriptor_path(
        m_settings.endpoint_descriptor_root) };
    options.mode = observation::Watch_mode::roots_only;
    options.interval = m_settings.observation_configuration.general_interval;
    options.event_kinds = observation::Event::created | observation::Event::removed
        | observation::Event::modified | observation::Event::moved;
    try {
        m_endpoint_subscription =
            m_settings.observation_service->subscribe(std::move(options), m_endpoint_delivery);
    } catch (std::exception const&) {
        // Refused by the service's budgets: unarmed, so the next discovery tries again.
        std::exchange(m_endpoint_delivery, nullptr)->cancel();
    }
}

void Corvantic_mobile_transport_source::reconcile_loopback_endpoint(
    std::optional<kzr::filesystem_observation::capture_t> capture)
{
    QPointer<Corvantic_mobile_transport_source> const self(this);
    quint64 const generation = m_endpoint_observation_generation;
    auto const current = [&] { return self && generation == m_endpoint_observation_generation; };
    QString const& root = m_settings.endpoint_descriptor_root;
    QString const directory = corvantic::companion::companion_endpoint_directory_path(root);
    // Read before the directory is touched: if coverage changes while the descriptor is being
    // read, the revision differs at the end and a rescan follows.
    std::uint64_t const revision = m_endpoint_subscription.coverage_revision(directory);
    bool conclusive = false;
    // Each way out below goes through here. It does nothing once the transport is gone or the
    // observation generation has moved on.
    auto const finish = [&] {
        if (current())
            finish_endpoint_reconciliation(directory, revision, conclusive, capture);
    };

    QString error;
    bool const ensured = corvantic::companion::ensure_companion_endpoint_directory(root, &error);
    if (!ensured) {
        Q_EMIT repository_notice(error);
        if (!current() || !endpoint_observation_conditions())
            return finish();
    }
    std::optional<corvantic::companion::Loopback_endpoint_descriptor> const descriptor =
        corvantic::companion::read_loopback_endpoint_descriptor(root, nullptr);
    if (!current() || !endpoint_observation_conditions())
        return finish();
    // A descriptor that was read, or a file that is surely absent, settles the matter. A file that
    // is there but yields no descriptor leaves this false, which ends in a rescan.
    conclusive = ensured
        && (descriptor
            || descriptor_absent(corvantic::companion::companion_endpoint_descriptor_path(root)));

    if (descriptor) {
        bool const connected = m_phase == Transport_phase::opening
            || m_phase == Transport_phase::hello_sent || m_phase == Transport_phase::synchronizing
            || m_phase == Transport_phase::established;
        // A file rewritten with the same epoch and endpoint must not drop a live connection. The
        // same endpoint under a new instance epoch does reconnect.
        if (!(connected && m_loopback_descriptor
                && m_loopback_descriptor->instance_epoch == descriptor->instance_epoch
                && m_loopback_descriptor->endpoint == descriptor->endpoint))
            connect_to_descriptor(*descriptor);
        return finish();
    }

    // Missing, unreadable or invalid: the desktop it named is no longer reachable this way.
    bool const held_desktop_state = m_loopback_descriptor || !m_desktop_instance_epoch.isEmpty()
        || !m_desktop_stream_id.isEmpty() || !m_negotiated_capabilities.isEmpty();
    // What the transport held was noted just above, because the fields that tell it are emptied
    // from here on.
    m_handshake_timer.stop();
    m_snapshot_progress_timer.stop();
    m_heartbeat_timer.stop();
    m_phase = Transport_phase::searching;
    m_loopback_descriptor.reset();
    Guard guard(this);
    abort_application_channel(u"local_endpoint_invalidated"_s);
    if (!guard.holds())
        return finish();
    m_snapshot_accumulator.discard_incomplete();
    m_desktop_instance_epoch.clear();
    m_desktop_stream_id.clear();
    m_next_event_sequence = 1;
    prepare_mutation_reconnect(false);
    if (!guard.holds())
        return finish();
    clear_repository_follow_state();
    if (!guard.holds())
        return finish();
    // Only a transport that held desktop state has a connection generation to end. The guard is
    // rebased because this method made that step itself.
    if (held_desktop_state) {
        advance_connection_generation();
        guard.rebase();
    } else {
        clear_follow_state();
        if (!guard.holds())
            return finish();
    }
    m_negotiated_capabilities.clear();
    publish_capabilities();
    if (!guard.holds())
        return finish();
    reset_connection_state(Connection_state::offline);
    finish();
}

void Corvantic_mobile_transport_source::finish_endpoint_reconciliation(QString const& directory,
    std::uint64_t revision, bool conclusive,
    std::optional<kzr::filesystem_observation::capture_t> capture)
{
    // The reading counts only if it was conclusive and the directory was covered, at one revision,
    // from before the read until now.
    if (conclusive && m_endpoint_subscription.covers_directory(directory)
        && m_endpoint_subscription.coverage_revision(directory) == revision) {
        if (capture)
            m_endpoint_subscription.acknowledge(*capture);
        return;
    }
    m_endpoint_subscription.request_rescan(
        u"Desktop endpoint acquisition or observation coverage is incomplete."_s);
}

// Tears down the old target completely before the new one is opened, so that no sequence number,
// stream id or capability of the former desktop is applied to the next.
void Corvantic_mobile_transport_source::connect_to_descriptor(
    corvantic::companion::Loopback_endpoint_descriptor const& descriptor)
{
    Guard guard(this);
    m_handshake_timer.stop();
    m_snapshot_progress_timer.stop();
    m_heartbeat_timer.stop();
    clear_pending_usage();
    m_phase = Transport_phase::searching;
    abort_application_channel(u"local_target_change"_s);
    if (!guard.holds())
        return;
    m_using_pending_credential = false;
    m_loopback_descriptor = descriptor;
    m_snapshot_accumulator.discard_incomplete();
    m_desktop_instance_epoch.clear();
    m_desktop_stream_id.clear();
    m_next_event_sequence = 1;
    clear_repository_follow_state();
    if (!guard.holds())
        return;
    advance_connection_generation();
    guard.rebase();
    m_negotiated_capabilities.clear();
    publish_capabilities();
    if (!guard.holds())
        return;
    // The phase is set before the connecting state is announced, so code that reacts to the state
    // already finds the opening phase.
    m_phase = Transport_phase::opening;
    if (!reset_connection_state(Connection_state::connecting))
        return;
    m_local_channel.open_loopback(descriptor.endpoint, descriptor.installation_id);
    m_handshake_timer.start(m_settings.handshake_timeout_ms);
}

void Corvantic_mobile_transport_source::retire_endpoint_observation()
{
    cancel_endpoint_observation();
}

} // namespace corvantic_mobile
