/*
 * Chooses which paired desktop and which carrier, local or relay, the mobile transport uses, and
 * moves the connection between them. The desktop store supplies the saved selection, and the
 * credential files under that desktop's storage root decide which carriers can be offered.
 * Switching desktop or carrier, forgetting a desktop and taking up a pending pairing share one
 * order: settle what is still open, stop the transport, replace the state, then start again if the
 * application is active. Emitted signals can re-enter or destroy the object, so a Guard is checked
 * between steps. A saved connection attempt ties the desktop's ownership notices to this
 * connection, and a matching notice parks it.
 */
#include "companion/base/secure_bytes.h"
#include "companion/channels/companion_websocket.h"
#include "companion/channels/connection_attempt_file.h"
#include "companion/pairing/client_credential_store.h"
#include "companion/pairing/pairing_document.h"
#include "companion/protocol/protocol_basics.h"
#include "companion/storage/companion_protected_file.h"
#include "companion/storage/profile_identifier.h"
#include "mobile/src/corvantic_mobile_transport_source.h"

#include <QDir>
#include <QFileInfo>
#include <QHostAddress>
#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>

#include <algorithm>
#include <memory>

namespace corvantic_mobile {

namespace {

using namespace Qt::StringLiterals;
using corvantic::companion::Companion_protected_file;
using Reconciliation_result = pairing_types::Pending_credential_reconciliation_result;

// Every carrier except relay maps to "local", including none. With no carrier configured, the
// published choices therefore name "local" as current next to two empty carrier lists.
QString carrier_label(Connection_carrier carrier)
{
    return carrier == Connection_carrier::relay ? u"relay"_s : u"local"_s;
}

// Cleaning makes "/data/a/" and "/data/a" compare equal. The comparison is purely textual, so
// symbolic links are not resolved.
QString same_root(QString const& root)
{
    return root.isEmpty() ? QString() : QDir::cleanPath(root);
}

} // namespace

// Selection and the desktop list

bool Corvantic_mobile_transport_source::load_desktop_selection()
{
    // The store is adopted once; later calls return true straight away. With no carrier the loaded
    // flag stays unset, so a call made after a carrier is configured still loads.
    if (m_desktop_selection_loaded || m_settings.carrier == Connection_carrier::none)
        return true;
    QString error;
    if (!m_desktop_store.load(&error)) {
        // The loaded flag is still false here, so the next call tries the store again instead of
        // running on an empty selection.
        defer_protected_credential_read(error);
        return false;
    }
    // A saved selection wins. Without one, and with an empty desktop list, a single pending
    // pairing is adopted so that a first pairing can go on. Two or more pending pairings give no
    // basis for a choice, and the settings then stay as they were.
    std::optional<Mobile_paired_desktop> adopted = m_desktop_store.selected_desktop();
    if (!adopted && m_desktop_store.desktops().isEmpty()) {
        QList<Mobile_paired_desktop> const pending = m_desktop_store.pending_desktops(nullptr);
        if (pending.size() == 1)
            adopted = pending.first();
    }
    if (adopted) {
        m_selected_desktop_id = adopted->installation_id;
        m_settings.desktop_storage_root = adopted->storage_root;
        m_settings.carrier = connection_carrier_of(adopted->carrier);
    }
    // Set before the refresh, because the refresh emits a signal and a handler that calls back in
    // must find the selection already loaded.
    m_desktop_selection_loaded = true;
    Guard const guard(this);
    refresh_paired_desktops();
    return guard.alive();
}

// A true result means the choice was accepted, not that a connection exists. While the application
// is inactive the choice is recorded and nothing is started.
bool Corvantic_mobile_transport_source::select_paired_desktop(QString const& installation_id)
{
    if (m_settings.carrier == Connection_carrier::none)
        return false;
    Guard const guard(this);
    if (!load_desktop_selection() || !guard.alive() || m_pending_pairing_abandonment)
        return false;
    // Choosing the current desktop is treated as a wish to connect. A parked connection goes
    // through reconnect(), a running transport is left alone, and otherwise a new attempt is
    // started.
    if (installation_id == m_selected_desktop_id) {
        if (m_phase == Transport_phase::parked)
            return reconnect();
        if (m_transport_started)
            return true;
        if (m_application_active) {
            m_begin_new_attempt = true;
            start();
        }
        return true;
    }
    QString error;
    if (!m_desktop_store.load(&error)) {
        Q_EMIT repository_notice(error);
        return false;
    }
    std::optional<Mobile_paired_desktop> const desktop = m_desktop_store.desktop(installation_id);
    // Only confirmed desktops can be chosen here; a pending pairing is taken up through
    // reconcile_pending_credential().
    if (!desktop || !desktop->confirmed)
        return false;
    // The store is written before the live connection is touched, so a failed save leaves the
    // current desktop selected and connected.
    if (!m_desktop_store.select_desktop(installation_id, desktop->carrier, &error)) {
        Q_EMIT repository_notice(error);
        return false;
    }
    // change_desktop() drops an open reconciliation without answering it, so the requester has to
    // get its answer before that call.
    finish_pending_credential_reconciliation(Reconciliation_result::deferred);
    if (!guard.alive())
        return false;
    if (!change_desktop(*desktop))
        return false;
    // Must follow change_desktop(), which clears this flag. Without it,
    // prepare_connection_attempt() would look for a saved attempt to claim instead of beginning a
    // new one.
    m_begin_new_attempt = true;
    if (m_application_active)
        start();
    return guard.alive();
}

// Takes down everything tied to the old desktop, installs the new one and ends offline; starting
// is left to the caller. The choice is not written to the store here. After a false result the
// caller must stop, since the object may be gone or another change may have overtaken this one.
bool Corvantic_mobile_transport_source::change_desktop(Mobile_paired_desktop const& desktop)
{
    Guard guard(this);
    if (!set_authorization_scope(QString()) || !guard.holds())
        return false;
    // The generation must differ after the switch, whether or not stop_transport() moved it. If it
    // was 7 and is still 7, it becomes 8 here; if stopping already made it 8, it is left alone.
    // The guard is then rebased, because this change is the method's own and must not make the
    // later holds() checks fail.
    quint64 const generation = m_connection_generation;
    stop_transport();
    if (!guard.alive())
        return false;
    if (generation == m_connection_generation)
        advance_connection_generation();
    guard.rebase();

    m_pairing_observation_requested = false;
    // This counter and the abandonment counter below move together with the state they belong to,
    // so work begun for the old desktop can be told apart by its older number.
    ++m_pairing_observation_generation;
    m_pending_credential_reconciliation.reset();
    m_pending_pairing_abandonment.reset();
    ++m_pairing_abandonment_generation;

    // Runs while m_selected_desktop_id still names the old desktop, since retained input is kept
    // per installation id. The new desktop's own batch is lifted out of the map and put back once
    // the switch is done.
    retain_terminal_input_batch();
    std::optional<QHash<QString, Retained_terminal_input_batch>> incoming;
    if (auto const found = m_retained_terminal_input.constFind(desktop.installation_id);
        found != m_retained_terminal_input.cend()) {
        incoming = *found;
        m_retained_terminal_input.erase(found);
    }

    // Everything cleared from here on was learned from or created for the old desktop. Session
    // ids, epochs, stream ids and mutation sequence numbers have no meaning for another desktop,
    // and a leftover value could be matched against the new one's data.
    m_selected_session_id.clear();
    clear_follow_state();
    m_snapshot_accumulator.discard_incomplete();
    m_observed_sessions.clear();
    m_published_sessions.clear();
    m_desktop_instance_epoch.clear();
    m_desktop_stream_id.clear();
    clear_repository_follow_state();
    m_pending_mutation.reset();
    m_mutation_state = Mutation_state::ready;
    m_mutation_instance_epoch.clear();
    m_next_mutation_sequence = 0;
    m_launched_session_id.clear();
    m_actions_state_epoch.clear();
    m_session_action_targets.clear();
    m_revoked_credential_ids.clear();
    // The client id is read from a storage root, so it cannot be carried over to a desktop with a
    // different root.
    m_desktop_client_id.clear();
    m_connection_attempt.reset();
    m_connection_attempt_credential_id.clear();
    m_begin_new_attempt = false;
    m_loopback_descriptor.reset();
    m_relay_device.reset();
    m_relay_revocations.clear();

    // Id, root, carrier and names are replaced together before desktop_selection_changed goes out,
    // so a handler never sees the id of one desktop with the storage root of another.
    m_selected_desktop_id = desktop.installation_id;
    m_settings.desktop_storage_root = desktop.storage_root;
    m_settings.carrier = connection_carrier_of(desktop.carrier);
    m_desktop_display_name = desktop.display_name;
    m_desktop_profile_name = desktop.profile_name;
    clear_terminal_canvas(true);
    if (!guard.holds())
        return false;
    Q_EMIT desktop_selection_changed();
    if (!guard.holds())
        return false;

    // The batch returns to the map before select_terminal_input_batch() runs, so that the
    // selection can find it under the new installation id.
    if (incoming && !incoming->isEmpty())
        m_retained_terminal_input.insert(desktop.installation_id, *incoming);
    select_terminal_input_batch();
    refresh_terminal_input_reveal();
    publish_terminal_input_pending();
    if (!guard.holds())
        return false;
    refresh_forget_desktop_available();
    if (!guard.holds())
        return false;
    refresh_paired_desktops();
    if (!guard.holds())
        return false;
    return reset_connection_state(Connection_state::offline);
}

// Saves the connected desktop and its carrier as the selection, so the next load comes back to it.
// The id comes from the credential, or from the relay device when there is no credential; with
// neither, nothing is written.
void Corvantic_mobile_transport_source::remember_connected_desktop()
{
    if (m_settings.carrier == Connection_carrier::none)
        return;
    QString installation_id;
    if (m_credential)
        installation_id = m_credential->installation_id;
    else if (m_relay_device)
        installation_id = m_relay_device->binding.desktop_installation_id;
    if (installation_id.isEmpty())
        return;
    Guard const guard(this);
    m_selected_desktop_id = installation_id;
    QString error;
    if (!m_desktop_store.select_desktop(
            installation_id, pairing_carrier_of(m_settings.carrier), &error)) {
        Q_EMIT repository_notice(error);
    } else if (!m_desktop_display_name.isEmpty()
        && !m_desktop_store.update_desktop_name(installation_id, m_desktop_display_name, &error,
            m_desktop_profile_name.isEmpty() ? std::nullopt
                                             : std::optional<QString>(m_desktop_profile_name))) {
        Q_EMIT repository_notice(error);
    }
    if (guard.alive())
        refresh_paired_desktops();
}

// Rebuilds the whole list from the store and the credential files instead of patching entries. If
// the store cannot be loaded, the list published earlier stays in place.
void Corvantic_mobile_transport_source::refresh_paired_desktops()
{
    if (m_settings.carrier == Connection_carrier::none)
        return;
    QString error;
    if (!m_desktop_store.load(&error)) {
        Q_EMIT repository_notice(error);
        return;
    }
    QVariantList entries;
    for (Mobile_paired_desktop const& desktop : m_desktop_store.desktops()) {
        QStringList credential_ids;
        // Each desktop has its own storage root and so its own client id. When that id is
        // unavailable the desktop is still listed, only without credential ids.
        if (std::optional<QString> const client =
                corvantic::companion::load_or_create_companion_client_id(desktop.storage_root)) {
            Paired_transport_identities const identities =
                read_paired_transport_identities(*client, desktop.storage_root);
            for (Paired_transport_identity const* identity :
                { &identities.local, &identities.relay }) {
                // A root can hold an identity for a different installation, which must not be
                // shown under this desktop. Local and relay can also share one credential: if both
                // name "A", the list holds "A" once.
                if (identity->installation_id == desktop.installation_id
                    && !identity->credential_id.isEmpty()
                    && !credential_ids.contains(identity->credential_id))
                    credential_ids.append(identity->credential_id);
            }
        }
        entries.append(QVariantMap {
            { u"installation_id"_s, desktop.installation_id },
            { u"name"_s,
                desktop.display_name.isEmpty() ? u"Paired desktop"_s : desktop.display_name },
            { u"profile_name"_s, desktop.profile_name },
            { u"credential_ids"_s, credential_ids },
        });
    }
    m_paired_desktop_entries = std::move(entries);
    Q_EMIT paired_desktops_changed();
}

// Lists confirmed and pending desktops apart from those stored under the current root. Comparing
// roots rather than ids also removes a pending entry that shares the selected desktop's storage.
QList<Mobile_paired_desktop> Corvantic_mobile_transport_source::other_pairing_desktops()
{
    if (m_settings.carrier == Connection_carrier::none || !m_desktop_store.load(nullptr))
        return {};
    QList<Mobile_paired_desktop> desktops = m_desktop_store.desktops();
    desktops.append(m_desktop_store.pending_desktops(nullptr));
    QString const current = same_root(m_settings.desktop_storage_root);
    desktops.removeIf([&current](Mobile_paired_desktop const& desktop) {
        return same_root(desktop.storage_root) == current;
    });
    return desktops;
}

// Pairings waiting on other desktops are read again first, so they are current when
// connection_choices_changed goes out. Without a carrier or a client id, an empty set is
// published, which withdraws earlier choices.
void Corvantic_mobile_transport_source::refresh_connection_choices()
{
    m_pending_desktop_pairings = read_pending_desktop_pairings(other_pairing_desktops());
    if (m_settings.carrier != Connection_carrier::none) {
        if (std::optional<QString> const client =
                corvantic::companion::load_or_create_companion_client_id(
                    m_settings.desktop_storage_root)) {
            publish_connection_choices(*client,
                read_paired_transport_identities(*client, m_settings.desktop_storage_root));
            return;
        }
    }
    publish_connection_choices(QString(), Paired_transport_identities {});
}

// Keeps the client id and identities it was given as the published state, then works out which
// carriers are authorized, which are pending and whether switching is possible.
void Corvantic_mobile_transport_source::publish_connection_choices(
    QString const& client_id, Paired_transport_identities const& identities)
{
    ++m_pairing_observation_generation;
    m_published_client_id = client_id;
    m_published_identities = identities;
    m_authorized_carriers.clear();
    QStringList pending_carriers;
    bool switch_available = false;
    if (!client_id.isEmpty()) {
        std::pair<QString, Paired_transport_identity const*> const carriers[] {
            { u"local"_s, &identities.local },
            { u"relay"_s, &identities.relay },
        };
        for (auto const& [label, identity] : carriers) {
            // A carrier counts as authorized only if its record was read without error, holds a
            // credential, fits the installation check and has not been revoked. The last argument
            // of pairing_target_error() is false for confirmed records and true for pending ones.
            if (identity->error.isEmpty() && !identity->credential_id.isEmpty()
                && pairing_target_error(identities, identity->installation_id, false).isEmpty()
                && !m_revoked_credential_ids.contains(identity->credential_id))
                m_authorized_carriers.append(label);
        }
        for (auto const& [label, identity] : carriers) {
            if (!identity->pending_credential_id.isEmpty()
                && pairing_target_error(identities, identity->pending_installation_id, true)
                    .isEmpty()
                && !m_revoked_credential_ids.contains(identity->pending_credential_id))
                pending_carriers.append(label);
        }
        // Switching is withheld while a pending pairing is being settled or the running transport
        // uses a pending credential. change_connection_carrier() refuses in the same two cases, so
        // the offer and the check must stay in step.
        switch_available = (!m_authorized_carriers.isEmpty() || !pending_carriers.isEmpty())
            && !m_pending_credential_reconciliation
            && !(m_transport_started && m_using_pending_credential);
    }
    Q_EMIT connection_choices_changed(m_authorized_carriers, pending_carriers,
        carrier_label(m_settings.carrier), switch_available, joint_automatic_routing());
}

void Corvantic_mobile_transport_source::refresh_forget_desktop_available()
{
    Guard const guard(this);
    set_forget_desktop_available(
        m_settings.carrier != Connection_carrier::none && paired_storage_artifacts_exist());
    // The choices are refreshed even if the flag did not change, because credentials can change
    // while the files themselves remain.
    if (guard.alive())
        refresh_connection_choices();
}

void Corvantic_mobile_transport_source::set_forget_desktop_available(bool available)
{
    if (available == m_forget_desktop_available)
        return;
    m_forget_desktop_available = available;
    Q_EMIT forget_desktop_available_changed(available);
}

// One remaining file is enough, so a half-finished pairing or an incomplete removal can still be
// forgotten. forget_paired_desktop() uses the same test to decide whether removal is complete.
bool Corvantic_mobile_transport_source::paired_storage_artifacts_exist() const
{
    for (Companion_protected_file const file :
        { Companion_protected_file::paired_client_confirmation,
            Companion_protected_file::paired_client_credential,
            Companion_protected_file::paired_client_capabilities }) {
        if (QFileInfo::exists(corvantic::companion::companion_protected_file_path(
                file, m_settings.desktop_storage_root)))
            return true;
    }
    return false;
}

void Corvantic_mobile_transport_source::refresh_search_again_available()
{
    auto const searchable_endpoint = [this] {
        QUrl const& endpoint = m_credential->endpoint;
        if (endpoint.isEmpty())
            return corvantic::companion::requests_optional_relay(m_credential->capability_scope);
        return !QHostAddress(endpoint.host()).isNull();
    };
    // Searching is offered only when a started local transport has ended or is waiting, no locator
    // is already running, and there is a locator or a hint to search with. A maximum of zero
    // rounds turns the offer off.
    bool const available = m_settings.carrier == Connection_carrier::local && m_transport_started
        && !m_transport_stopped
        && (m_phase == Transport_phase::ended || m_phase == Transport_phase::waiting)
        && !m_locator_client && m_credential && (m_credential->locator || m_locator_hint)
        && searchable_endpoint() && m_settings.locator_episode_maximum_rounds > 0;
    set_search_again_available(available);
}

void Corvantic_mobile_transport_source::set_search_again_available(bool available)
{
    if (available == m_search_again_available)
        return;
    m_search_again_available = available;
    Q_EMIT search_again_available_changed(available);
}

bool Corvantic_mobile_transport_source::search_again()
{
    if (!m_search_again_available)
        return false;
    m_manual_reconnect_required = false;
    // Only a result of 0 counts as a started search; any other value is reported to the caller as
    // failure.
    return begin_locator_recovery(Locator_recovery_failure_class::user_search,
               u"Searching the private network for this desktop."_s)
        == 0;
}

// Undoes the desktop switch made by reconcile_pending_credential() when the new pairing was not
// kept. The remembered id is taken out of the member, so a second call does nothing.
void Corvantic_mobile_transport_source::return_to_previous_desktop()
{
    if (m_previous_desktop_id.isEmpty())
        return;
    QString const previous = std::exchange(m_previous_desktop_id, QString());
    QString const current = m_selected_desktop_id;
    // Runs from the event loop, not inside the caller, because selecting a desktop tears the
    // transport down. By then the user may have moved on or the pairing may have succeeded, so
    // both are checked. With B selected in memory and A in the store, it goes back to A; once B
    // has been saved, it stays on B.
    QTimer::singleShot(0, this, [this, previous, current] {
        if (m_selected_desktop_id == current
            && m_desktop_store.selected_installation_id() != current)
            select_paired_desktop(previous);
    });
}

// Starts over with a new connection attempt. A true result means that start() was called, not that
// the desktop answered.
bool Corvantic_mobile_transport_source::reconnect()
{
    bool const handover_ready = m_local_handover && m_transport_started && !m_transport_stopped
        && !handover_commit_unresolved();
    if (!m_application_active || pending_pairing_abandonment_blocks()
        || handover_commit_unresolved())
        return false;
    bool const parked = m_phase == Transport_phase::parked;
    if (m_relay_authority_reply && !parked && !handover_ready)
        return false;
    // Work in progress or an established connection is not interrupted. A parked connection
    // passes, and so does a local handover that is ready, because moving to it requires leaving
    // the current connection.
    if (!parked && !handover_ready
        && (m_locator_client || m_pending_credential_reconciliation
            || m_phase == Transport_phase::opening || m_phase == Transport_phase::hello_sent
            || m_phase == Transport_phase::synchronizing
            || m_phase == Transport_phase::established))
        return false;
    Guard const guard(this);
    // Parking is used here for its orderly teardown and returns at once if already parked. The
    // phase is checked afterwards because a signal handler may have moved the connection on in the
    // meantime.
    park_connection(QString());
    if (!guard.alive() || m_phase != Transport_phase::parked)
        return false;
    m_connection_attempt.reset();
    m_connection_attempt_credential_id.clear();
    m_begin_new_attempt = true;
    m_joint_recovery_credential_id.reset();
    if (m_joint_recovery)
        m_joint_recovery->local_attempt_active = false;
    // Parking sets this flag, so it has to be cleared afterwards. The phase likewise leaves parked
    // before start() is called.
    m_manual_reconnect_required = false;
    m_phase = Transport_phase::idle;
    publish_manual_reconnect_available();
    if (!guard.alive() || m_phase != Transport_phase::idle)
        return false;
    start();
    return true;
}

// Saves the carrier in the settings first and then in the selected desktop's entry. A missing
// settings callback is not a failure, and with no desktop selected there is no entry to update.
bool Corvantic_mobile_transport_source::save_desktop_carrier(Pairing_carrier carrier)
{
    if (m_settings.save_carrier && !m_settings.save_carrier(carrier))
        return false;
    if (m_selected_desktop_id.isEmpty())
        return true;
    QString error;
    if (!m_desktop_store.select_desktop(m_selected_desktop_id, carrier, &error)) {
        Q_EMIT repository_notice(error);
        return false;
    }
    return true;
}

bool Corvantic_mobile_transport_source::select_connection_carrier(QString const& carrier)
{
    return change_connection_carrier(carrier, false);
}

// With resume false this moves to a confirmed credential on the other carrier and saves the
// choice. With resume true it takes up a pending pairing: it uses the pending ids, accepts the
// carrier already in use and leaves the saved choice alone.
bool Corvantic_mobile_transport_source::change_connection_carrier(
    QString const& carrier, bool resume)
{
    if (m_settings.carrier == Connection_carrier::none
        || (carrier != u"local"_s && carrier != u"relay"_s))
        return false;
    Guard guard(this);
    if (!resume && joint_automatic_routing()) {
        begin_local_preference();
        return true;
    }
    if (pending_pairing_abandonment_blocks()) {
        Q_EMIT repository_notice(
            u"Pending pairing storage is changing. Wait for it to finish before "
            u"reconnecting that connection."_s);
        return false;
    }
    QString error;
    std::optional<QString> const client = corvantic::companion::load_or_create_companion_client_id(
        m_settings.desktop_storage_root, &error);
    if (!client) {
        Q_EMIT repository_notice(error);
        return false;
    }
    Paired_transport_identities const identities =
        read_paired_transport_identities(*client, m_settings.desktop_storage_root);
    bool const to_relay = carrier == u"relay"_s;
    Paired_transport_identity const& target = to_relay ? identities.relay : identities.local;
    Paired_transport_identity const& current = uses_relay() ? identities.relay : identities.local;

    QString const finish_first =
        u"Finish pairing confirmation or Forget this desktop before switching connections."_s;
    if (m_pending_credential_reconciliation
        || (m_transport_started && m_using_pending_credential)) {
        Q_EMIT repository_notice(finish_first);
        return false;
    }
    // Switching away would leave a pending pairing on the current carrier unfinished. The
    // exception is a pairing already being abandoned, and then client, installation and credential
    // must all match, so abandoning one pairing does not excuse another.
    if (!resume && !current.pending_credential_id.isEmpty()) {
        bool const being_abandoned = m_pending_pairing_abandonment
            && m_pending_pairing_abandonment->observation.client_identity == *client
            && m_pending_pairing_abandonment->observation.pending_installation_id
                == current.pending_installation_id
            && m_pending_pairing_abandonment->observation.pending_credential_id
                == current.pending_credential_id;
        if (!being_abandoned) {
            Q_EMIT repository_notice(finish_first);
            return false;
        }
    }

    // An empty installation id skips the mismatch check but still fails the usable test, so the
    // user is told to pair first. A read error is reported before a mismatch, and a mismatch
    // before that general message.
    QString const installation_id =
        resume ? target.pending_installation_id : target.installation_id;
    QString const credential_id = resume ? target.pending_credential_id : target.credential_id;
    QString const target_error = installation_id.isEmpty()
        ? QString()
        : pairing_target_error(identities, installation_id, resume);
    bool const usable = !installation_id.isEmpty() && target.error.isEmpty()
        && target_error.isEmpty() && (resume || target.pending_credential_id.isEmpty())
        && !m_revoked_credential_ids.contains(credential_id);
    if (!usable) {
        Q_EMIT repository_notice(!target.error.isEmpty() ? target.error
                : !target_error.isEmpty()
                ? target_error
                : u"That connection has no confirmed authorization for this desktop. Pair it first."_s);
        return false;
    }

    Connection_carrier const requested =
        to_relay ? Connection_carrier::relay : Connection_carrier::local;
    // Already being on the requested carrier is a success and must not restart the connection. A
    // resumed pairing goes on, because it has to restart with the pending credential.
    if (!resume && requested == m_settings.carrier)
        return true;
    // Saved before anything is torn down, so a failed save leaves the current connection running.
    if (!resume && !save_desktop_carrier(pairing_carrier_of(requested))) {
        if (guard.alive())
            Q_EMIT repository_notice(u"The selected connection could not be saved. The current "
                                     u"connection remains selected."_s);
        return false;
    }
    if (!guard.holds())
        return false;
    if (m_push_client) {
        m_push_client->retire_registration();
        if (!guard.holds())
            return false;
    }
    // The desktop may or may not have carried out the action before the connection closed, so the
    // outcome is reported as indeterminate rather than failed.
    if (!finish_session_action({ { u"phase"_s, u"indeterminate"_s },
                                   { u"message"_s,
                                       u"The connection changed before the desktop confirmed the "
                                       u"session action."_s } },
            nullptr, false)
        || !guard.holds())
        return false;
    if (!set_authorization_scope(QString()) || !guard.holds())
        return false;
    stop_transport();
    if (!guard.alive())
        return false;
    preserve_terminal_input(u"connection_changed"_s);
    // Changed only after the transport has stopped, so the teardown still runs with the old
    // carrier in the settings.
    m_settings.carrier = requested;
    refresh_connection_choices();
    if (!guard.alive())
        return false;
    if (m_application_active)
        start();
    return true;
}

// Removes the stored pairing, then moves to the store's next selected desktop or to the unpaired
// state. If protected files remain, the desktop stays in the store and the user is asked to try
// again.
bool Corvantic_mobile_transport_source::forget_paired_desktop()
{
    Guard guard(this);
    QString const forgotten_id = m_selected_desktop_id;
    // A failure here does not stop the desktop from being forgotten; it is remembered and reported
    // at the end. Without a push client there is nothing to remove, which counts as done.
    bool const push_forgotten = !m_push_client || m_push_client->forget_registration();
    if (!guard.alive())
        return false;
    ++m_pairing_observation_generation;
    m_pairing_observation_requested = false;
    m_pending_pairing_abandonment.reset();
    ++m_pairing_abandonment_generation;
    if (!set_authorization_scope(QString()) || !guard.holds())
        return false;
    stop_transport();
    if (!guard.alive())
        return false;
    guard.rebase();
    clear_terminal_canvas(true);
    set_search_again_available(false);
    if (!guard.alive())
        return false;
    discard_retained_terminal_input(u"forget_desktop"_s);
    if (!guard.alive())
        return false;

    // The client id may be empty because change_desktop() clears it. It is needed both to read the
    // credentials for revocation and to remove them.
    QString const root = m_settings.desktop_storage_root;
    if (m_desktop_client_id.isEmpty()) {
        if (std::optional<QString> const client =
                corvantic::companion::load_or_create_companion_client_id(root))
            m_desktop_client_id = *client;
    }

    // Reconnect rights of relay-bound credentials are revoked once their records are gone;
    // the pending one first.
    std::deque<Relay_revocation> revocations;
    if (!m_desktop_client_id.isEmpty()) {
        if (std::optional<corvantic::companion::Stored_client_credentials> const credentials =
                corvantic::companion::read_stored_client_credentials(m_desktop_client_id, root)) {
            // Holds pointers into credentials, so the list must not outlive that object. The
            // revocation material has to be taken out here, because the removal below deletes the
            // records it comes from.
            QList<corvantic::companion::Stored_client_credential const*> bound;
            if (credentials->pending)
                bound.append(&credentials->pending->credential);
            if (credentials->active)
                bound.append(&*credentials->active);
            for (corvantic::companion::Stored_client_credential const* credential : bound) {
                std::optional<corvantic::companion::Relay_paired_device> const device =
                    corvantic::companion::relay_device_for_client_credential(*credential);
                // Credentials that are not bound to a relay have nothing to revoke there. Material
                // that cannot be decoded for the configured authority is skipped too, so it does
                // not hold up the local removal.
                if (!device)
                    continue;
                QUrl const authority =
                    m_settings.relay_authority_urls.value(device->binding.environment);
                std::optional<corvantic::companion::Relay_reconnect_material> material =
                    corvantic::companion::decode_relay_reconnect_material(
                        device->relay_access.view(), authority);
                if (material)
                    revocations.push_back({ std::move(*material), device->binding.route });
            }
        }
    }

    QString error;
    bool removed = false;
    if (!m_desktop_client_id.isEmpty()) {
        removed = corvantic::companion::remove_stored_client_credential(
            m_desktop_client_id, root, &error, false);
        m_relay_device.reset();
    }
    // A successful return is not enough on its own; the protected files must also be gone. Only
    // without a carrier is the file check waived.
    if (removed
        && (!paired_storage_artifacts_exist() || m_settings.carrier == Connection_carrier::none)) {
        m_pending_credential_reconciliation.reset();
        m_revoked_credential_ids.clear();
        m_credential.reset();
        m_phase = Transport_phase::idle;
        m_manual_reconnect_required = true;
        m_using_pending_credential = false;
        // The store entry goes last, after the credential files. It names the storage root, so
        // while files remain it must stay for another try to find them.
        if (!forgotten_id.isEmpty() && !m_desktop_store.forget_desktop(forgotten_id, &error)) {
            Q_EMIT repository_notice(error);
            return false;
        }
        m_retained_terminal_input.remove(forgotten_id);
        m_previous_desktop_id.clear();
        m_selected_desktop_id.clear();
        if (std::optional<Mobile_paired_desktop> const next = m_desktop_store.selected_desktop()) {
            if (!change_desktop(*next))
                return false;
            // change_desktop() moves the connection generation, which would make this guard's next
            // holds() check fail although nothing else interfered.
            guard.rebase();
        } else {
            Q_EMIT desktop_selection_changed();
            if (!guard.holds())
                return false;
            set_forget_desktop_available(false);
        }
        if (!guard.holds())
            return false;
        refresh_paired_desktops();
        if (!guard.holds())
            return false;
        refresh_connection_choices();
        if (!guard.holds())
            return false;
        m_relay_pending_deadline_ms = 0;
        // Only the first revocation is sent now and the rest wait in m_relay_revocations. With
        // pending and active both bound to a relay, the pending one goes out and the active one is
        // queued. This must come after change_desktop(), which clears that queue.
        if (!revocations.empty()) {
            Relay_revocation first = std::move(revocations.front());
            revocations.pop_front();
            m_relay_revocations = std::move(revocations);
            request_relay_authority(first.material, first.route, true);
            if (!guard.holds())
                return false;
        }
        bool const reset =
            reset_connection_state(m_selected_desktop_id.isEmpty() ? Connection_state::unpaired
                                                                   : Connection_state::offline);
        if (reset && !push_forgotten)
            Q_EMIT repository_notice(u"The desktop was forgotten. Background alert removal is "
                                     u"unconfirmed; the previous protected push data is retained "
                                     u"for cleanup."_s);
        return guard.alive();
    }

    // Removal can report success while files are still present. No error text exists in that case,
    // so one is supplied for the notice.
    if (error.isEmpty())
        error = u"paired storage still contains protected artifacts"_s;
    refresh_forget_desktop_available();
    if (!guard.holds())
        return false;
    m_phase = Transport_phase::idle;
    m_manual_reconnect_required = true;
    if (reset_connection_state(Connection_state::offline))
        Q_EMIT repository_notice(
            u"Forget this desktop could not clear protected pairing storage: %1 Retry Forget this "
            u"desktop."_s.arg(error));
    return false;
}

// Attempts and parking

void Corvantic_mobile_transport_source::park_connection(QString const& notice)
{
    // Parking stops the connection and keeps it stopped until the user asks for it again. A second
    // call returns here, so the notice is not repeated.
    if (m_phase == Transport_phase::parked)
        return;
    Guard guard(this);
    // Flags, phase and timers are settled before the channel is aborted, so that handlers run by
    // the teardown find the connection parked and no timer can start it again.
    m_manual_reconnect_required = true;
    m_transport_started = false;
    m_phase = Transport_phase::parked;
    m_start_deferred = false;
    m_reconnect_timer.stop();
    m_handshake_timer.stop();
    m_snapshot_progress_timer.stop();
    m_heartbeat_timer.stop();
    m_protected_retry_timer.stop();
    m_credential_read_deferred = false;
    clear_pending_usage();
    clear_locator_recovery_episode();
    if (m_network_change_observer)
        m_network_change_observer->stop();
    cancel_endpoint_observation();
    prepare_mutation_reconnect(true);

    // A handler may have left the parked phase, for instance through reconnect(). The remaining
    // steps would then damage the new connection, so each stage checks both the guard and the
    // phase.
    auto const still_parked = [&] { return guard.holds() && m_phase == Transport_phase::parked; };
    if (!still_parked())
        return;
    cancel_joint_recovery();
    if (!still_parked())
        return;
    cancel_relay_request();
    if (!still_parked())
        return;
    abort_application_channel(u"connection_parked"_s);
    if (!still_parked())
        return;
    // Callbacks of the closed channel must no longer match the current generation. The guard is
    // rebased because this change is parking's own.
    advance_connection_generation();
    guard.rebase();
    m_negotiated_capabilities.clear();
    clear_repository_follow_state();
    if (!still_parked())
        return;
    publish_capabilities();
    if (!still_parked())
        return;
    if (!reset_connection_state(Connection_state::offline))
        return;
    // An open reconciliation is answered after the offline state is out, and the notice comes
    // last, so a listener reading it sees the final state.
    finish_pending_credential_reconciliation(Reconciliation_result::retrying);
    if (guard.holds() && !notice.isEmpty())
        Q_EMIT repository_notice(notice);
}

// Makes sure an attempt is held for this credential before a connection uses it: the one in memory
// is reused, else a saved one is claimed, else a new one is begun. If none can be had, the
// connection is parked and the result is false.
bool Corvantic_mobile_transport_source::prepare_connection_attempt(QString const& credential_id)
{
    QString const& root = m_settings.desktop_storage_root;
    QString error;
    std::optional<corvantic::companion::Connection_attempt> attempt;
    if (!m_begin_new_attempt) {
        if (m_connection_attempt && m_connection_attempt_credential_id == credential_id)
            return true;
        if (corvantic::companion::read_companion_connection_attempt(
                m_desktop_client_id, credential_id, root, &error))
            attempt = corvantic::companion::claim_companion_connection_attempt(
                m_desktop_client_id, credential_id, root, &error);
    }
    // A missing attempt without error text means nothing was saved, so a new one is begun. With
    // error text the saved state is unknown, and the connection is parked rather than covering it
    // with a new attempt. When a new attempt was asked for, the read is skipped and this goes
    // straight to beginning one.
    if (!attempt) {
        if (!error.isEmpty()) {
            park_connection(error);
            return false;
        }
        attempt = corvantic::companion::begin_companion_connection_attempt(
            m_desktop_client_id, credential_id, root, &error);
        if (!attempt) {
            park_connection(
                error.isEmpty() ? u"The connection attempt could not be saved."_s : error);
            return false;
        }
    }
    m_connection_attempt = std::move(attempt);
    m_connection_attempt_credential_id = credential_id;
    // Cleared only after success, so a failed try still begins a new attempt next time.
    m_begin_new_attempt = false;
    return true;
}

// The result says whether the response was consumed, not whether it was accepted. It is false only
// for a response with another name, which the caller can go on handling.
bool Corvantic_mobile_transport_source::apply_connection_notice(
    corvantic::companion::Response_message const& response)
{
    using corvantic::companion::Connection_notice_kind;
    if (response.result.value(u"name"_s).toString() != u"connection.ownership"_s)
        return false;
    QString expected;
    QByteArray key;
    // The notice key is derived from the secret of the connection in use: relay device first, then
    // loopback descriptor, then paired credential. With none of them the expected id stays empty
    // and the notice is refused. The text copy of the relay secret and the derived key are wiped
    // as soon as they have served.
    if (uses_relay() && m_relay_device) {
        expected = m_relay_device->binding.desktop_installation_id;
        QByteArrayView const secret = m_relay_device->credential.view();
        QString text = QString::fromLatin1(secret.data(), secret.size());
        key = corvantic::companion::connection_notice_key(text);
        corvantic::secure_wipe(text);
    } else if (m_loopback_descriptor) {
        expected = m_loopback_descriptor->installation_id;
        key = corvantic::companion::connection_notice_key(m_loopback_descriptor->credential);
    } else if (m_credential) {
        expected = m_credential->installation_id;
        key = corvantic::companion::connection_notice_key(m_credential->credential);
    }
    std::optional<corvantic::companion::Connection_notice> const notice =
        corvantic::companion::decode_connection_notice(response, key);
    corvantic::secure_wipe(key);
    // The notice must name this desktop, this credential and exactly the current attempt. If the
    // attempt in memory has generation 5, a notice for generation 4 is refused, so a late message
    // cannot park a newer connection. A probed notice is not accepted either.
    bool const accepted = notice && m_connection_attempt && !expected.isEmpty()
        && notice->installation_id == expected
        && notice->credential_id == m_connection_attempt_credential_id
        && notice->attempt.attempt_id == m_connection_attempt->attempt_id
        && notice->attempt.generation == m_connection_attempt->generation
        && notice->kind != Connection_notice_kind::probed;
    if (!accepted) {
        close_and_reconnect(u"Desktop sent an invalid connection response."_s,
            Locator_recovery_failure_class::pre_established_protocol_failure);
        return true;
    }
    // Being replaced parks the connection instead of reconnecting, since an automatic reconnect
    // would compete with the device or process that has just taken over.
    park_connection(notice->kind == Connection_notice_kind::displaced
            ? u"Disconnected because another device connected."_s
            : u"This companion connection was replaced by a newer process."_s);
    return true;
}

// Pending pairings

void Corvantic_mobile_transport_source::reconcile_pending_credential(
    Pending_credential_reconciliation_request const& request,
    std::unique_ptr<corvantic::companion::Companion_application_channel> prepared_channel)
{
    // Switches the transport to a pending pairing so that connecting can confirm it. Checks run
    // before any teardown, so a refused request leaves the current connection as it was. The
    // prepared channel is owned by this call and is destroyed with it unless it is handed over
    // near the end.
    Guard const guard(this);
    auto const answer = [&](Reconciliation_result result) {
        if (guard.alive())
            Q_EMIT pending_credential_reconciled(request.request_id, result);
    };
    auto const refuse = [&](QString const& notice, Reconciliation_result result) {
        if (!notice.isEmpty()) {
            Q_EMIT repository_notice(notice);
            if (!guard.alive())
                return;
        }
        answer(result);
    };
    // The controller's results carry the transport's meanings: rejected is invalidated, deferred
    // is withdrawn.
    constexpr auto invalidated = Reconciliation_result::rejected;
    constexpr auto withdrawn = Reconciliation_result::deferred;
    bool const named = !request.without_credential_id;
    // Request id 0 is not valid. A request either names a canonical credential id or says that it
    // has none and leaves the field empty. A prepared channel is accepted only for relay and only
    // while it can still send.
    if (request.request_id == 0
        || (named && !corvantic::companion::is_canonical_identity(request.credential_id))
        || (!named && !request.credential_id.isEmpty())
        || m_settings.carrier == Connection_carrier::none
        || (prepared_channel
            && (request.carrier != Pairing_carrier::relay || !prepared_channel->can_send()))) {
        answer(invalidated);
        return;
    }
    if (pending_pairing_abandonment_blocks()) {
        answer(withdrawn);
        return;
    }
    // A repeat of the running request gets no answer here, because the one already running will
    // answer under the same id.
    if (m_pending_credential_reconciliation
        && m_pending_credential_reconciliation->reconciliation_id == request.request_id)
        return;
    if (!load_desktop_selection() || !guard.alive()) {
        answer(withdrawn);
        return;
    }
    // A request that did not come from the user must not pull them away from the desktop they are
    // using, so only the list is refreshed.
    if (!request.interactive && !request.installation_id.isEmpty()
        && request.installation_id != m_selected_desktop_id) {
        refresh_paired_desktops();
        answer(withdrawn);
        return;
    }
    std::optional<Mobile_paired_desktop> target;
    if (!request.installation_id.isEmpty()) {
        QString error;
        std::optional<Mobile_paired_desktop> desktop;
        if (m_desktop_store.load(&error))
            desktop = m_desktop_store.desktop(request.installation_id);
        // The root in the request must equal the stored one, so a known installation id cannot be
        // combined with another desktop's storage.
        if (!desktop || desktop->storage_root != request.pairing_data_root) {
            answer(invalidated);
            return;
        }
        target = *desktop;
        target->carrier = request.carrier;
    }

    QString const root = target ? target->storage_root : m_settings.desktop_storage_root;
    QString client_error;
    std::optional<QString> const client =
        corvantic::companion::load_or_create_companion_client_id(root, &client_error);
    Paired_transport_identities const identities =
        client ? read_paired_transport_identities(*client, root) : Paired_transport_identities {};
    Paired_transport_identity const& identity =
        request.carrier == Pairing_carrier::relay ? identities.relay : identities.local;
    // A record that could not be read may be readable later, so the request is withdrawn. A
    // missing or different pending credential, checked next, makes the request invalid.
    if (!identity.error.isEmpty()) {
        refuse(pairing_target_error(identities, identity.pending_installation_id, true), withdrawn);
        return;
    }
    if (identity.pending_credential_id.isEmpty()
        || (named && identity.pending_credential_id != request.credential_id)) {
        answer(invalidated);
        return;
    }
    if (QString const mismatch =
            pairing_target_error(identities, identity.pending_installation_id, true);
        !mismatch.isEmpty()) {
        refuse(mismatch, withdrawn);
        return;
    }
    if (m_settings.save_carrier && !m_settings.save_carrier(request.carrier)) {
        refuse(u"The selected connection could not be saved."_s, withdrawn);
        return;
    }
    if (!guard.alive())
        return;
    if (!client) {
        refuse(client_error, withdrawn);
        return;
    }

    // Only one reconciliation is open at a time, so an earlier one is answered before its place is
    // taken.
    finish_pending_credential_reconciliation(withdrawn);
    if (!guard.alive())
        return;
    if (!finish_session_action({ { u"phase"_s, u"indeterminate"_s },
                                   { u"message"_s,
                                       u"Pairing changed before the desktop confirmed the session "
                                       u"action."_s } },
            nullptr, false)
        || !guard.alive())
        return;
    if (target && target->installation_id != m_selected_desktop_id) {
        QString const kept = m_selected_desktop_id;
        if (!change_desktop(*target) || !guard.alive())
            return;
        // Kept so that return_to_previous_desktop() can go back. The store has not been told about
        // the new desktop at this point, and that method relies on the difference.
        m_previous_desktop_id = kept;
    }
    stop_transport();
    if (!guard.alive())
        return;
    preserve_terminal_input(u"pairing_changed"_s);
    m_settings.carrier = request.carrier == Pairing_carrier::relay ? Connection_carrier::relay
                                                                   : Connection_carrier::local;
    // Handed over only after stop_transport(), so the teardown of the old connection cannot take
    // the new channel with it.
    m_prepared_relay_channel = std::move(prepared_channel);
    m_pending_credential_reconciliation =
        Pending_credential_reconciliation { request.request_id, false, request, QString() };
    refresh_connection_choices();
    if (!guard.alive())
        return;
    if (m_application_active)
        start();
    else
        finish_pending_credential_reconciliation(Reconciliation_result::retrying);
}

void Corvantic_mobile_transport_source::defer_pending_credential_reconciliation()
{
    // Answered once however often it is put aside.
    finish_pending_credential_reconciliation(Reconciliation_result::connection_failed);
}

void Corvantic_mobile_transport_source::stop_reconciliation_transport()
{
    stop_transport();
}

// Limits repeated failures of a pending credential. A true result means that the connection was
// stopped here and the caller must not retry; false leaves the usual recovery to the caller.
bool Corvantic_mobile_transport_source::record_pending_credential_pre_established_failure(
    Locator_recovery_failure_class failure_class)
{
    // A relay device that can reconnect by itself is never stopped for its failures; what decides
    // is its reconnect material, not its credential text.
    if (uses_relay() && m_relay_device) {
        QUrl const authority =
            m_settings.relay_authority_urls.value(m_relay_device->binding.environment);
        if (corvantic::companion::decode_relay_reconnect_material(
                m_relay_device->relay_access.view(), authority))
            return false;
    }
    // Failures of a confirmed credential are not counted, so they never lead to the stop below.
    if (!m_pending_credential_reconciliation && !m_using_pending_credential)
        return false;
    ++m_pending_credential_failures;
    constexpr int limit = 3;
    QString cause;
    switch (failure_class) {
    case Locator_recovery_failure_class::connection_failure:
        cause = u"connection_failure"_s;
        break;
    case Locator_recovery_failure_class::handshake_timeout:
        cause = u"handshake_timeout"_s;
        break;
    case Locator_recovery_failure_class::pre_established_disconnect:
        cause = u"pre_established_disconnect"_s;
        break;
    case Locator_recovery_failure_class::pre_established_protocol_failure:
        cause = u"pre_established_protocol_failure"_s;
        break;
    // Other failure classes count towards the limit as well; they are only reported with an empty
    // cause.
    default:
        break;
    }
    // The count has already been raised. Failures 1 and 2 are reported as retrying and return
    // false; the third reaches the limit of 3, is reported as retry_required and stops the
    // connection.
    bool const stopping = m_pending_credential_failures >= limit;
    Guard const guard(this);
    report_recovery_diagnostic(u"pending_credential_handshake_failure"_s,
        { { u"attempt"_s, m_pending_credential_failures }, { u"cause"_s, cause },
            { u"limit"_s, limit },
            { u"outcome"_s, stopping ? u"retry_required"_s : u"retrying"_s } });
    if (!stopping || !guard.alive())
        return false;
    finish_pending_credential_reconciliation(Reconciliation_result::retry_required);
    // True is also returned when the object did not survive the signal, so that the caller does
    // not go on to schedule a retry on it.
    if (!guard.alive())
        return true;
    m_manual_reconnect_required = true;
    stop_transport();
    if (!guard.alive())
        return true;
    refresh_forget_desktop_available();
    if (guard.alive())
        Q_EMIT repository_notice(u"Desktop connection stopped after repeated failures."_s);
    return true;
}

} // namespace corvantic_mobile
