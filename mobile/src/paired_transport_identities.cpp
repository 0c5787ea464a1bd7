/*
 * Reads the stored client credentials and presents them as two identities, one for each carrier,
 * with the secrets wiped before returning. From an identity it can derive an observation, whose
 * hashed id names one particular pending pairing and which is handed back later to abandon that
 * pairing. Abandoning relies neither on the old observation nor on the result of the clearing
 * alone: it reads the store before and after, and reports what the second read shows. Nothing read
 * is cached here, so each call looks at the store afresh.
 */
#include "mobile/src/paired_transport_identities.h"

#include "companion/base/secure_bytes.h"
#include "companion/pairing/client_credential_store.h"
#include "companion/pairing/relay_paired_device.h"
#include "companion/pairing/stored_client_credential.h"
#include "companion/protocol/protocol_basics.h"
#include "mobile/src/detail/paired_transport_view.h"

#include <QByteArray>
#include <QCryptographicHash>

namespace corvantic_mobile {

namespace {

using namespace Qt::StringLiterals;
using corvantic::companion::is_canonical_identity;
using corvantic::companion::relay_device_for_client_credential;
using corvantic::companion::Stored_client_credentials;

// Frame the observation id; they never change, so that an id stays the same across versions.
constexpr char observation_label[] = "corvantic mobile pending pairing id v01\n";
constexpr char observation_closing_word[] = "marker";
// The sizeof counts the terminating zero, which is left out of the hash, hence the minus one. A
// change in either text's length stops the build, since it would give every pending pairing a new
// id.
static_assert(sizeof observation_label - 1 == 40);
static_assert(sizeof observation_closing_word - 1 == 6);

QString const confirmed_text =
    u"This pairing has already been confirmed. Its authorization was retained."_s;
QString const changed_text =
    u"The pending pairing changed. Choose the current pending pairing again."_s;

// These words are hashed into the observation id and must stay as they are; the abandonment
// message has its own "Relay" and "Local" for display.
QByteArrayView carrier_word(Pairing_carrier carrier)
{
    return carrier == Pairing_carrier::relay ? "relay" : "local";
}

Paired_transport_identity const& identity_of(
    Paired_transport_identities const& identities, Pairing_carrier carrier)
{
    return carrier == Pairing_carrier::relay ? identities.relay : identities.local;
}

// A pairing with `installation_id` conflicts with what this view already holds.
bool conflicts(Paired_transport_identity const& identity, QString const& installation_id)
{
    // An empty stored id never conflicts, while an empty requested id conflicts with any stored
    // one: stored "a" against "" differs, stored "" against "a" does not.
    auto const differs = [&installation_id](QString const& stored) {
        return !stored.isEmpty() && (installation_id.isEmpty() || stored != installation_id);
    };
    return differs(identity.installation_id) || differs(identity.pending_installation_id);
}

void wipe_secrets(Stored_client_credentials& set)
{
    if (set.active)
        corvantic::secure_wipe(set.active->credential);
    if (set.pending)
        corvantic::secure_wipe(set.pending->credential.credential);
}

// When the observed pending credential is now the active one, it was confirmed in the meantime;
// anything else counts as a change.
QString no_current_observation_text(
    Paired_transport_identity const& identity, Pending_pairing_observation const& observation)
{
    return identity.credential_id == observation.pending_credential_id ? confirmed_text
                                                                       : changed_text;
}

} // namespace

namespace detail {

Paired_transport_view read_paired_transport_view(
    QString const& client_identity, QString const& root)
{
    Paired_transport_view view;
    Paired_transport_identity& local = view.identities.local;
    Paired_transport_identity& relay = view.identities.relay;
    // The error goes into the local identity and is copied to the relay one below, outside the
    // check of the set, so that both carry it when there is no set.
    std::optional<Stored_client_credentials> set =
        corvantic::companion::read_stored_client_credentials(
            client_identity, root, &local.error, nullptr, &local.read_failure);
    if (set) {
        if (set->active) {
            local.installation_id = set->active->installation_id;
            local.credential_id = set->active->credential_id;
            view.active_relay_only = set->active->endpoint.isEmpty();
        }
        if (set->pending) {
            local.pending_installation_id = set->pending->credential.installation_id;
            local.pending_credential_id = set->pending->credential.credential_id;
            local.pending_abandon_available = !set->pending->confirmation_attempted;
            view.pending_relay_only = set->pending->credential.endpoint.isEmpty();
        }
    }
    relay.error = local.error;
    relay.read_failure = local.read_failure;
    if (set) {
        // The relay identity is filled only from a credential that yields a relay device. Active
        // and pending are judged separately, so a local-only active credential can stand beside a
        // pending one that also serves the relay.
        if (set->active && relay_device_for_client_credential(*set->active)) {
            relay.installation_id = local.installation_id;
            relay.credential_id = local.credential_id;
        }
        if (set->pending && relay_device_for_client_credential(set->pending->credential)) {
            relay.pending_installation_id = local.pending_installation_id;
            relay.pending_credential_id = local.pending_credential_id;
            relay.pending_abandon_available = local.pending_abandon_available;
        }
        // Wiped after the last use of the credentials; an early return added above would leave the
        // secrets in memory.
        wipe_secrets(*set);
    }
    return view;
}

} // namespace detail

Paired_transport_identities read_paired_transport_identities(
    QString const& client_identity, QString const& root)
{
    return detail::read_paired_transport_view(client_identity, root).identities;
}

QString pairing_target_error(
    Paired_transport_identities const& identities, QString const& installation_id, bool strict)
{
    QString const conflict_text = u"This pairing code belongs to a different desktop. Forget this "
                                  u"desktop before pairing another installation."_s;
    for (Paired_transport_identity const* identity : { &identities.local, &identities.relay }) {
        // With strict off, a read error is passed over and only the ids count. The local identity
        // is examined first, so its error is reported ahead of a relay conflict.
        if (strict && !identity->error.isEmpty())
            return u"Stored pairing identity could not be read: %1"_s.arg(identity->error);
        if (conflicts(*identity, installation_id))
            return conflict_text;
    }
    return {};
}

std::optional<Pending_pairing_observation> observe_pending_pairing(QString const& client_identity,
    Pairing_carrier carrier, Paired_transport_identity const& identity)
{
    if (!identity.error.isEmpty() || !is_canonical_identity(client_identity)
        || !is_canonical_identity(identity.pending_installation_id)
        || !is_canonical_identity(identity.pending_credential_id))
        return std::nullopt;
    QCryptographicHash hash(QCryptographicHash::Sha256);
    hash.addData(QByteArrayView(observation_label, sizeof observation_label - 1));
    // The line break after each field keeps the boundaries in the hash: "ab" then "c" does not
    // feed the same bytes as "a" then "bc".
    hash.addData(client_identity.toUtf8());
    hash.addData("\n");
    hash.addData(carrier_word(carrier));
    hash.addData("\n");
    hash.addData(identity.pending_installation_id.toUtf8());
    hash.addData("\n");
    hash.addData(identity.pending_credential_id.toUtf8());
    hash.addData("\n");
    hash.addData(QByteArrayView(observation_closing_word, sizeof observation_closing_word - 1));
    Pending_pairing_observation observation;
    observation.observation_id = QString::fromLatin1(hash.result().toHex());
    observation.client_identity = client_identity;
    observation.carrier = carrier;
    observation.pending_installation_id = identity.pending_installation_id;
    observation.pending_credential_id = identity.pending_credential_id;
    // Not part of the hash, so the id stays the same when a confirmation attempt makes the pairing
    // no longer abandonable.
    observation.abandon_available = identity.pending_abandon_available;
    return observation;
}

Pending_pairing_abandonment_result abandon_stored_pending_pairing(
    Pending_pairing_observation const& observation, QString const& root)
{
    Pending_pairing_abandonment_result result;
    result.identities = read_paired_transport_identities(observation.client_identity, root);
    Paired_transport_identity const& before = identity_of(result.identities, observation.carrier);
    if (!before.error.isEmpty()) {
        result.message = u"The pending pairing could not be read: %1"_s.arg(before.error);
        return result;
    }
    std::optional<Pending_pairing_observation> const current =
        observe_pending_pairing(observation.client_identity, observation.carrier, before);
    // Goes on only for the very pairing that was observed; one that has since been confirmed,
    // replaced or removed no longer matches.
    if (!current || current->observation_id != observation.observation_id
        || current->pending_installation_id != observation.pending_installation_id
        || current->pending_credential_id != observation.pending_credential_id) {
        result.message = no_current_observation_text(before, observation);
        return result;
    }
    // A confirmation of it was attempted: the desktop may already hold it as confirmed.
    if (!current->abandon_available)
        return result;

    QString clear_error;
    bool const cleared = corvantic::companion::clear_pending_client_credential_if_matches(
        observation.pending_credential_id, observation.client_identity, root, &clear_error,
        observation.pending_installation_id, true);
    // The second read decides the outcome, since the store may have changed between the first read
    // and the clearing. From here on the earlier reference shows the new values too, as it points
    // into the same struct.
    result.identities = read_paired_transport_identities(observation.client_identity, root);
    Paired_transport_identity const& after = identity_of(result.identities, observation.carrier);
    bool const still_pending = after.pending_credential_id == observation.pending_credential_id
        && after.pending_installation_id == observation.pending_installation_id;
    // Order matters: a failed read leaves nothing to judge by, and a confirmed credential must not
    // be reported as abandoned although its pending entry is gone. For a pairing whose
    // confirmation has begun the message stays empty, as in the early return above. Success needs
    // both the clearing to have reported it and the pending id to be gone.
    if (!after.error.isEmpty())
        result.message = u"The pending pairing change could not be verified: %1"_s.arg(after.error);
    else if (after.credential_id == observation.pending_credential_id)
        result.message = confirmed_text;
    else if (still_pending && !after.pending_abandon_available)
        result.message.clear();
    else if (cleared && after.pending_credential_id != observation.pending_credential_id) {
        result.abandoned = true;
        result.message =
            u"Pending %1 pairing was abandoned. Existing authorizations were retained."_s.arg(
                observation.carrier == Pairing_carrier::relay ? u"Relay"_s : u"Local"_s);
    } else if (!clear_error.isEmpty())
        result.message = u"The pending pairing could not be abandoned: %1"_s.arg(clear_error);
    else
        result.message = u"The pending pairing was retained. Try abandoning it again."_s;
    return result;
}

} // namespace corvantic_mobile
