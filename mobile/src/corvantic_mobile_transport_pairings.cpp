/*
 * Lists pairings that are still pending and lets one be resumed or abandoned. A refresh reads
 * protected storage on the thread pool, and its outcome counts only if its generation is still
 * current when it comes back. The list joins the selected desktop's pairings, taken from the
 * published identities, with those found for the other desktops. Another desktop's pairing is read
 * again before it is resumed, and so is a pairing about to be abandoned. A running abandonment
 * refuses further resumes and abandonments and postpones new reads until its result has arrived.
 */
#include "companion/pairing/stored_client_credential.h"
#include "companion/storage/profile_identifier.h"
#include "mobile/src/corvantic_mobile_transport_source.h"

#include <QDir>
#include <QFutureWatcher>
#include <QThreadPool>
#include <QtConcurrent/QtConcurrentRun>

namespace corvantic_mobile {

namespace {

using namespace Qt::StringLiterals;
using Reconciliation_result = pairing_types::Pending_credential_reconciliation_result;

QString carrier_word(Pairing_carrier carrier)
{
    return carrier == Pairing_carrier::relay ? u"relay"_s : u"local"_s;
}

// Brings a root into a form that can be compared: "/data/x/" and "/data/./x" both become
// "/data/x".
QString same_root(QString const& root)
{
    return root.isEmpty() ? QString() : QDir::cleanPath(root);
}

Paired_transport_identity const& identity_of(
    Paired_transport_identities const& identities, Pairing_carrier carrier)
{
    return carrier == Pairing_carrier::relay ? identities.relay : identities.local;
}

// The pending pairings one root's identities name, local first. When both carriers name the
// same pending credential it is one pairing, shown on `preferred` only.
QList<Pending_pairing_observation> observe_pending_pairings(QString const& client_id,
    Paired_transport_identities const& identities, Pairing_carrier preferred)
{
    // Two empty ids do not count as shared. If both carriers name credential c1 and relay is
    // preferred, the local pass is skipped and one relay entry is returned.
    bool const shared = !identities.local.pending_credential_id.isEmpty()
        && identities.local.pending_credential_id == identities.relay.pending_credential_id;
    QList<Pending_pairing_observation> found;
    for (Pairing_carrier const carrier : { Pairing_carrier::local, Pairing_carrier::relay }) {
        if (shared && carrier != preferred)
            continue;
        if (std::optional<Pending_pairing_observation> observation =
                observe_pending_pairing(client_id, carrier, identity_of(identities, carrier)))
            found.append(std::move(*observation));
    }
    return found;
}

QVariantMap observation_value(Pending_pairing_observation const& observation)
{
    return {
        { u"observation_id"_s, observation.observation_id },
        { u"client_id"_s, observation.client_identity },
        { u"carrier"_s, carrier_word(observation.carrier) },
        { u"pending_installation_id"_s, observation.pending_installation_id },
        { u"pending_credential_id"_s, observation.pending_credential_id },
        { u"abandon_available"_s, observation.abandon_available },
    };
}

// The same pending pairing read again from its root; nothing when it is gone.
std::optional<Pending_pairing_observation> observe_again(
    Pending_pairing_observation const& observation, QString const& root)
{
    return observe_pending_pairing(observation.client_identity, observation.carrier,
        identity_of(read_paired_transport_identities(observation.client_identity, root),
            observation.carrier));
}

} // namespace

// Reads protected storage only through its arguments: it runs on the thread pool too.
QList<Corvantic_mobile_transport_source::Pending_desktop_pairing>
Corvantic_mobile_transport_source::read_desktop_pairings(
    QList<Mobile_paired_desktop> const& desktops)
{
    QList<Pending_desktop_pairing> pairings;
    for (Mobile_paired_desktop const& desktop : desktops) {
        std::optional<QString> const client =
            corvantic::companion::load_or_create_companion_client_id(desktop.storage_root);
        // Without a client id the identities under this root cannot be looked up. The desktop adds
        // nothing, and the remaining ones are still read.
        if (!client)
            continue;
        Paired_transport_identities const identities =
            read_paired_transport_identities(*client, desktop.storage_root);
        QString name = desktop.display_name;
        // Only an unnamed desktop costs this second read. The host of its active endpoint serves
        // as the name, which stays empty when there is no active credential.
        if (name.isEmpty()) {
            std::optional<corvantic::companion::Stored_client_credentials> const stored =
                corvantic::companion::read_stored_client_credentials(*client, desktop.storage_root);
            if (stored && stored->active)
                name = stored->active->endpoint.host(QUrl::FullyDecoded);
        }
        for (Pending_pairing_observation const& observation :
            observe_pending_pairings(*client, identities, desktop.carrier))
            pairings.append({ observation, desktop.storage_root, name });
    }
    return pairings;
}

QList<Corvantic_mobile_transport_source::Pending_desktop_pairing>
Corvantic_mobile_transport_source::read_pending_desktop_pairings(
    QList<Mobile_paired_desktop> const& desktops) const
{
    return read_desktop_pairings(desktops);
}

QList<Pending_pairing_observation>
Corvantic_mobile_transport_source::selected_pending_pairings() const
{
    // Works from the identities last published and not from storage, so the answer is as old as
    // that publication.
    return observe_pending_pairings(
        m_published_client_id, m_published_identities, pairing_carrier_of(m_settings.carrier));
}

QVariantList Corvantic_mobile_transport_source::pending_pairings() const
{
    // A running abandonment marks the entries unavailable but keeps them listed. Finishing is
    // offered only while no reconciliation is pending and a started transport is not already using
    // a pending credential.
    bool const available = !m_pending_pairing_abandonment;
    bool const finish_available = !m_pending_credential_reconciliation
        && (!m_transport_started || !m_using_pending_credential);
    auto const entry = [&](Pending_pairing_observation const& observation) {
        return QVariantMap {
            { u"carrier"_s, carrier_word(observation.carrier) },
            { u"observation"_s, observation_value(observation) },
            { u"available"_s, available },
            { u"abandon_available"_s, observation.abandon_available },
            { u"finish_available"_s, finish_available },
        };
    };
    QVariantList entries;
    for (Pending_pairing_observation const& observation : selected_pending_pairings())
        entries.append(entry(observation));
    for (Pending_desktop_pairing const& pairing : m_pending_desktop_pairings) {
        QVariantMap value = entry(pairing.observation);
        // Only entries from the other desktops carry this key; those of the selected desktop go
        // without it.
        value.insert(u"desktop_name"_s, pairing.display_name);
        entries.append(value);
    }
    return entries;
}

void Corvantic_mobile_transport_source::refresh_pairing_observations()
{
    if (m_settings.carrier == Connection_carrier::none)
        return;
    Guard const guard(this);
    refresh_paired_desktops();
    if (!guard.alive())
        return;
    // Requests made in the meantime fold into one. The flag is looked at when the running read or
    // abandonment finishes, and a single new read follows however often it was set.
    if (m_pending_pairing_abandonment || m_pairing_observation_in_flight) {
        m_pairing_observation_requested = true;
        return;
    }
    m_pairing_observation_in_flight = true;
    m_pairing_observation_requested = false;
    // Remembered with the job, so that the finish can tell whether a publication or a desktop
    // change overtook the read.
    quint64 const generation = m_pairing_observation_generation;
    // The job holds copies of the root and the desktop list and does not capture this, because it
    // runs on a pool thread while the transport may change or go away.
    auto const job = [root = m_settings.desktop_storage_root, desktops = other_pairing_desktops()] {
        Pairing_observation_outcome outcome;
        if (std::optional<QString> const client =
                corvantic::companion::load_or_create_companion_client_id(root)) {
            outcome.client_id = *client;
            outcome.identities = read_paired_transport_identities(*client, root);
        }
        outcome.pairings = read_desktop_pairings(desktops);
        return outcome;
    };
    auto* const watcher = new QFutureWatcher<Pairing_observation_outcome>(this);
    // With this as the context object the result is handled on the transport's thread, and the
    // connection ends with the transport.
    connect(watcher, &QFutureWatcherBase::finished, this, [this, watcher, generation] {
        watcher->deleteLater();
        finish_pairing_observation(generation, watcher->result());
    });
    watcher->setFuture(QtConcurrent::run(QThreadPool::globalInstance(), job));
}

void Corvantic_mobile_transport_source::finish_pairing_observation(
    quint64 generation, Pairing_observation_outcome const& outcome)
{
    // Cleared for a stale outcome too; otherwise the refresh below, and later ones, would only set
    // the request flag and no read would start again.
    m_pairing_observation_in_flight = false;
    Guard const guard(this);
    // Every publication of connection choices and every desktop change since made it stale.
    if (generation == m_pairing_observation_generation) {
        m_pending_desktop_pairings = outcome.pairings;
        publish_connection_choices(outcome.client_id, outcome.identities);
    }
    // Publishing above may have destroyed the transport, so the guard is asked before the member
    // is read.
    if (guard.alive() && m_pairing_observation_requested)
        refresh_pairing_observations();
}

// Takes up a pending pairing by its observation id. One of another desktop switches to that
// desktop and sets up a reconciliation for its credential; one of the selected desktop only
// changes the carrier. False means that nothing was resumed, though lists may have been refreshed
// or, late in the switch, the desktop changed.
bool Corvantic_mobile_transport_source::resume_pending_pairing(QString const& observation_id)
{
    if (m_pending_pairing_abandonment)
        return false;
    Guard const guard(this);
    for (Pending_desktop_pairing const& listed : m_pending_desktop_pairings) {
        if (listed.observation.observation_id != observation_id)
            continue;
        // Copied because the calls below can replace the list that the loop variable refers to.
        Pending_pairing_observation const pairing = listed.observation;
        QString error;
        if (!m_desktop_store.load(&error)) {
            Q_EMIT repository_notice(error);
            return false;
        }
        std::optional<Mobile_paired_desktop> desktop =
            m_desktop_store.desktop(pairing.pending_installation_id);
        if (!desktop)
            return false;
        // The listed entry may be older than the storage. If the pairing is gone or has become
        // another one, the choices are refreshed and the person has to choose again.
        std::optional<Pending_pairing_observation> const fresh =
            observe_again(pairing, desktop->storage_root);
        if (!fresh || fresh->observation_id != observation_id) {
            refresh_connection_choices();
            return false;
        }
        // Noted before the switch but recorded only after it succeeded, so a failed switch leaves
        // the way back as it was. The abandonment of this pairing uses it to return.
        QString const kept = m_selected_desktop_id;
        desktop->carrier = pairing.carrier;
        if (!change_desktop(*desktop) || !guard.alive())
            return false;
        m_previous_desktop_id = kept;
        Pending_credential_reconciliation_request request;
        request.request_id = 0;
        request.without_credential_id = false;
        request.credential_id = pairing.pending_credential_id;
        request.capability_store_disposition =
            corvantic::companion::Client_capability_store_disposition::locator_unavailable;
        request.carrier = pairing.carrier;
        request.installation_id = pairing.pending_installation_id;
        request.pairing_data_root = desktop->storage_root;
        request.interactive = true;
        // Stored before the start, so that the starting transport already finds it. While the
        // application is inactive it stays stored and nothing is started here.
        m_pending_credential_reconciliation =
            Pending_credential_reconciliation { 0, false, request, QString() };
        if (m_application_active)
            start();
        return true;
    }
    // Reached only when no other desktop's entry had this id.
    for (Pending_pairing_observation const& observation : selected_pending_pairings()) {
        if (observation.observation_id == observation_id)
            return change_connection_carrier(carrier_word(observation.carrier), true);
    }
    return false;
}

// Removes one pending pairing from storage. True means that the removal was started on the thread
// pool; its result arrives in finish_pending_pairing_abandonment. The pairing is checked twice, in
// the list and in storage, before anything is stopped.
bool Corvantic_mobile_transport_source::abandon_pending_pairing(QString const& observation_id)
{
    if (m_pending_pairing_abandonment)
        return false;
    std::optional<Pending_pairing_observation> found;
    QString root;
    // The selected desktop's entries come first and live under the transport's own root. An entry
    // of another desktop brings its own root with it.
    for (Pending_pairing_observation const& observation : selected_pending_pairings()) {
        if (observation.observation_id == observation_id) {
            found = observation;
            root = m_settings.desktop_storage_root;
            break;
        }
    }
    for (qsizetype i = 0; !found && i < m_pending_desktop_pairings.size(); ++i) {
        if (m_pending_desktop_pairings.at(i).observation.observation_id == observation_id) {
            found = m_pending_desktop_pairings.at(i).observation;
            root = m_pending_desktop_pairings.at(i).storage_root;
        }
    }
    if (!found) {
        Q_EMIT repository_notice(
            u"The pending pairing changed. Choose the current pending pairing again."_s);
        return false;
    }
    Pending_pairing_observation const pairing = *found;
    if (!pairing.abandon_available)
        return false;
    // Storage decides, not the list: the pairing must still be there, under the same id, and still
    // allow abandonment.
    std::optional<Pending_pairing_observation> const fresh = observe_again(pairing, root);
    if (!fresh || fresh->observation_id != observation_id || !fresh->abandon_available) {
        refresh_connection_choices();
        return false;
    }

    Pending_pairing_abandonment abandonment;
    abandonment.observation = pairing;
    abandonment.generation = ++m_pairing_abandonment_generation;
    abandonment.storage_root = root;

    if (m_pending_credential_reconciliation) {
        Pending_credential_reconciliation const& running = *m_pending_credential_reconciliation;
        Pending_credential_reconciliation_request const& request = running.request;
        // A reconciliation whose capabilities were persisted jointly concerns both carriers, so it
        // matches whichever one this pairing has.
        bool const same_carrier = request.carrier == pairing.carrier
            || request.capability_store_disposition
                == corvantic::companion::Client_capability_store_disposition::joint_persisted;
        // The credential matches if it was observed or was named in the request. A request without
        // an id that has observed none so far may still turn to this credential, so it counts as a
        // match too.
        bool const same_credential = running.observed_credential_id == pairing.pending_credential_id
            || (!request.without_credential_id
                && request.credential_id == pairing.pending_credential_id)
            || (request.without_credential_id && running.observed_credential_id.isEmpty());
        if (same_carrier && same_credential) {
            // The id is copied out first, because running refers into the optional that is reset
            // two lines below.
            abandonment.terminated_reconciliation_id = running.reconciliation_id;
            abandonment.reconciliation_terminated = true;
            m_pending_credential_reconciliation.reset();
        }
    }

    // The pairing's carrier is a pairing carrier; the selected one is a connection carrier.
    bool const selected = same_root(root) == same_root(m_settings.desktop_storage_root)
        && connection_carrier_of(pairing.carrier) == m_settings.carrier;
    // The credential in use is the plain one when set, otherwise that of the relay device. Empty
    // means that neither is loaded.
    QString in_use;
    if (m_credential)
        in_use = m_credential->credential_id;
    else if (m_relay_device)
        in_use = m_relay_device->credential_id;
    // The transport is stopped only if it serves this pairing: its reconciliation was just ended,
    // or it runs on the very credential that is about to be removed. Other connections go on.
    if (selected
        && (abandonment.reconciliation_terminated
            || (m_using_pending_credential && in_use == pairing.pending_credential_id))) {
        // Set before the stop, so that code run by the stop already sees that reconnecting is up
        // to the person.
        m_manual_reconnect_required = true;
        Guard const guard(this);
        stop_transport();
        if (!guard.alive())
            return false;
    }

    // Read before the move below, as the finished handler needs it to recognise its own
    // abandonment.
    quint64 const generation = abandonment.generation;
    m_pending_pairing_abandonment = std::move(abandonment);
    // Makes a read that is already under way stale, since it may have seen the storage before the
    // removal.
    ++m_pairing_observation_generation;
    auto* const watcher = new QFutureWatcher<Pending_pairing_abandonment_result>(this);
    connect(watcher, &QFutureWatcherBase::finished, this, [this, watcher, generation] {
        watcher->deleteLater();
        finish_pending_pairing_abandonment(generation, watcher->result());
    });
    watcher->setFuture(QtConcurrent::run(QThreadPool::globalInstance(),
        [pairing, root] { return abandon_stored_pending_pairing(pairing, root); }));
    // Nothing is offered while the storage changes.
    publish_connection_choices(m_published_client_id, m_published_identities);
    return true;
}

void Corvantic_mobile_transport_source::finish_pending_pairing_abandonment(
    quint64 generation, Pending_pairing_abandonment_result const& result)
{
    // A result is taken only for the abandonment that is still recorded, so each is finished once.
    if (!m_pending_pairing_abandonment || m_pending_pairing_abandonment->generation != generation)
        return;
    // Taken out of the member before anything is published, so that the lists built below are
    // available again and new requests are accepted.
    Pending_pairing_abandonment const abandonment =
        *std::exchange(m_pending_pairing_abandonment, std::nullopt);
    Pending_pairing_observation const& pairing = abandonment.observation;
    if (result.abandoned && pairing.pending_installation_id == m_selected_desktop_id)
        return_to_previous_desktop();

    Guard const guard(this);
    quint64 const abandonments = m_pairing_abandonment_generation;
    // Each signal or refresh below may start another abandonment or move the connection. The
    // remaining steps belong to the old situation then and are left out.
    auto const unmoved = [&] {
        return guard.holds() && abandonments == m_pairing_abandonment_generation;
    };
    // An ended reconciliation with a nonzero id gets its answer here: abandoned if the storage was
    // changed, otherwise deferred. Id 0 is not announced.
    if (abandonment.reconciliation_terminated && abandonment.terminated_reconciliation_id != 0) {
        Q_EMIT pending_credential_reconciled(abandonment.terminated_reconciliation_id,
            result.abandoned ? Reconciliation_result::abandoned : Reconciliation_result::deferred);
        if (!unmoved())
            return;
    }
    // The result carries identities of the abandoned pairing's root. They may be published only if
    // that is still the selected root; otherwise the choices are built anew.
    if (same_root(abandonment.storage_root) == same_root(m_settings.desktop_storage_root))
        publish_connection_choices(pairing.client_identity, result.identities);
    else
        refresh_connection_choices();
    if (!unmoved())
        return;
    // Runs a read that was asked for while the abandonment blocked it.
    if (m_pairing_observation_requested) {
        refresh_pairing_observations();
        if (!unmoved())
            return;
    }
    // A transport that was searching on this carrier gets a new attempt, now that the pending
    // pairing is gone.
    if (result.abandoned && connection_carrier_of(pairing.carrier) == m_settings.carrier
        && m_phase == Transport_phase::searching) {
        schedule_reconnect();
        if (!unmoved())
            return;
    }
    if (!result.message.isEmpty())
        Q_EMIT repository_notice(result.message);
}

} // namespace corvantic_mobile
