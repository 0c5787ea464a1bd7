/*
 * Checks how stored pairing credentials turn into a local and a relay view, and how a pending
 * pairing is observed and abandoned. The samples helpers write credentials under the fixture's
 * root, identities() reads both views back, and observe() turns one of them into an observation
 * that abandon_stored_pending_pairing later takes. Order matters in the storage tests: an
 * observation has to be taken while the pairing is still pending and readable, and the store is
 * changed afterwards to make it stale. The pairing target test works on hand-built views and
 * leaves the store alone.
 */
#include "companion/tests/storage/storage_test_support.h"
#include "mobile/src/paired_transport_identities.h"
#include "mobile/src/tests/mobile_credential_samples.h"

#include <QRegularExpression>

#include <gtest/gtest.h>

namespace corvantic_mobile {
namespace {

using namespace Qt::StringLiterals;
using corvantic::companion::Stored_client_credential;
using samples::identity;

// The two desktops differ in their number alone; identity(3) and identity(4) below serve as a
// replaced credential and a second client.
QString const desktop = identity(1);
QString const other_desktop = identity(2);
QString const invalid_text = u"stored paired client credentials are invalid"_s;
QString const confirmed_text =
    u"This pairing has already been confirmed. Its authorization was retained."_s;

// Holds the client identity and no view, so what a test compares comes from the store at the time
// of the call.
class Paired_transport_identities_test : public corvantic::testing::Storage_test {
protected:
    void SetUp() override
    {
        // The base fixture is set up first, because the next line already uses root().
        Storage_test::SetUp();
        m_client = samples::client_of(root());
    }

    // Reads the store again on each call. A view kept in a variable is a snapshot and does not
    // follow a later stage, promote or spoil.
    Paired_transport_identities identities() const
    {
        return read_paired_transport_identities(m_client, root());
    }

    // Observes the pending pairing as it is stored now, through the half of the view that belongs
    // to the carrier. It expects a readable pending pairing.
    Pending_pairing_observation observe(Pairing_carrier carrier) const
    {
        Paired_transport_identities const view = identities();
        std::optional<Pending_pairing_observation> observation = observe_pending_pairing(
            m_client, carrier, carrier == Pairing_carrier::relay ? view.relay : view.local);
        // An ASSERT cannot be used in a function that returns a value. The failure is recorded
        // here, and the empty observation below keeps the test from reading an optional without a
        // value.
        EXPECT_TRUE(observation);
        return observation.value_or(Pending_pairing_observation {});
    }

    QString m_client;
};

// Takes one store through four states in turn: empty, active plus pending, promoted, and
// unreadable. Each step builds on the one before it.
TEST_F(Paired_transport_identities_test, the_relay_view_holds_what_yields_a_relay_device)
{
    Stored_client_credential const plain = samples::plain_credential(desktop, 1);
    Stored_client_credential const joint = samples::joint_credential(desktop, 2, true);

    // An empty root is not an error: both halves equal a default view, with blank ids and a blank
    // error.
    Paired_transport_identities view = identities();
    EXPECT_EQ(view, Paired_transport_identities {}) << "an empty root";

    // The active and the pending credential are held side by side, so the local view names both
    // although they belong to the same desktop.
    samples::activate(plain, root());
    samples::stage(joint, root());
    view = identities();
    EXPECT_EQ(view.local.installation_id, desktop);
    EXPECT_EQ(view.local.credential_id, plain.credential_id);
    EXPECT_EQ(view.local.pending_installation_id, desktop);
    EXPECT_EQ(view.local.pending_credential_id, joint.credential_id);
    EXPECT_TRUE(view.local.pending_abandon_available);
    EXPECT_TRUE(view.local.error.isEmpty());
    // The halves may disagree about the active credential. The plain one appears in the local view
    // and is left out of the relay view, while the joint pending one appears in both.
    EXPECT_TRUE(view.relay.installation_id.isEmpty()) << "a plain credential has no relay device";
    EXPECT_TRUE(view.relay.credential_id.isEmpty());
    EXPECT_EQ(view.relay.pending_credential_id, joint.credential_id);
    EXPECT_EQ(view.relay.pending_installation_id, desktop);

    // Promoting makes the pending credential the active one. The joint credential takes the place
    // of the plain one locally, gives the relay view its first active entry, and empties the
    // pending slot.
    samples::promote(joint, root());
    view = identities();
    EXPECT_EQ(view.local.credential_id, joint.credential_id);
    EXPECT_EQ(view.relay.credential_id, joint.credential_id);
    EXPECT_EQ(view.relay.installation_id, desktop);
    EXPECT_TRUE(view.relay.pending_credential_id.isEmpty());

    // After damage the ids are blank rather than the last good ones, so a caller has to look at
    // the error before it takes blank ids for an unpaired client.
    samples::spoil_credentials(root());
    view = identities();
    EXPECT_EQ(view.local.error, invalid_text);
    EXPECT_EQ(view.relay.error, invalid_text) << "the relay view copies the read error";
    EXPECT_TRUE(view.local.installation_id.isEmpty());
    EXPECT_TRUE(view.relay.installation_id.isEmpty());

    // The root is still damaged here, yet the message concerns the client, so a malformed client
    // identity is reported ahead of unreadable credentials.
    EXPECT_EQ(read_paired_transport_identities(u"not-a-client"_s, root()).local.error,
        u"companion client identity is invalid");
}

// Calls the check with views built in memory, which allows combinations such as a relay failure
// beside a clean local half.
TEST_F(Paired_transport_identities_test, a_pairing_target_must_not_conflict_with_stored_ids)
{
    QString const conflict = u"This pairing code belongs to a different desktop. Forget this "
                             u"desktop before pairing another installation."_s;
    // The next three views fill one slot each, so a conflict can be traced to the active, the
    // pending or the relay id.
    Paired_transport_identities active_only;
    active_only.local.installation_id = desktop;
    Paired_transport_identities pending_only;
    pending_only.local.pending_installation_id = desktop;
    Paired_transport_identities relay_only;
    relay_only.relay.installation_id = desktop;
    Paired_transport_identities unreadable;
    unreadable.local.error = invalid_text;
    unreadable.relay.error = invalid_text;
    // The local half is clean here, so the strict case below passes if the relay error is looked
    // at as well.
    Paired_transport_identities relay_unreadable;
    relay_unreadable.relay.error = u"relay read failed"_s;

    // An empty expected text means that pairing may go ahead.
    struct Case {
        char const* name;
        Paired_transport_identities identities;
        QString installation_id;
        bool strict;
        QString expected;
    };
    // An empty id still conflicts once a desktop is stored. The conflict rows are not strict, so a
    // conflict does not depend on that flag; strict decides whether a read error blocks pairing.
    // When both halves carry the same error, the message holds it once.
    Case const cases[] = {
        { "empty view, empty id", {}, {}, true, {} },
        { "empty view, an id", {}, desktop, true, {} },
        { "stored active, empty id", active_only, {}, false, conflict },
        { "stored pending, empty id", pending_only, {}, false, conflict },
        { "the same desktop", active_only, desktop, true, {} },
        { "the same pending desktop", pending_only, desktop, true, {} },
        { "another desktop", active_only, other_desktop, false, conflict },
        { "another pending desktop", pending_only, other_desktop, false, conflict },
        { "another relay desktop", relay_only, other_desktop, false, conflict },
        { "unreadable, not strict", unreadable, desktop, false, {} },
        { "unreadable, strict", unreadable, desktop, true,
            u"Stored pairing identity could not be read: "_s + invalid_text },
        { "relay unreadable, strict", relay_unreadable, desktop, true,
            u"Stored pairing identity could not be read: relay read failed"_s },
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(pairing_target_error(c.identities, c.installation_id, c.strict), c.expected);
    }
}

// An observation id has to name the same pairing on repeated reads, and change with the client,
// the carrier, the desktop or the credential.
TEST_F(Paired_transport_identities_test, observation_ids_are_stable_and_differ_per_carrier)
{
    EXPECT_FALSE(observe_pending_pairing(m_client, Pairing_carrier::local, identities().local))
        << "nothing is pending";
    Stored_client_credential const joint = samples::joint_credential(desktop, 2, true);
    samples::stage(joint, root());

    Pending_pairing_observation const local = observe(Pairing_carrier::local);
    // The anchors admit exactly 64 lower-case hex digits, without braces or separators.
    EXPECT_TRUE(QRegularExpression(u"^[0-9a-f]{64}$"_s).match(local.observation_id).hasMatch());
    EXPECT_EQ(local.client_identity, m_client);
    EXPECT_EQ(local.carrier, Pairing_carrier::local);
    EXPECT_EQ(local.pending_installation_id, desktop);
    EXPECT_EQ(local.pending_credential_id, joint.credential_id);
    EXPECT_TRUE(local.abandon_available);
    // Compares whole observations built from two separate reads, so nothing that varies between
    // reads may enter the id.
    EXPECT_EQ(observe(Pairing_carrier::local), local) << "observed again";
    Pending_pairing_observation const relay = observe(Pairing_carrier::relay);
    // Both carriers see the same stored joint credential, so the carrier alone makes these ids
    // differ.
    EXPECT_NE(relay.observation_id, local.observation_id);

    // Every part of the pairing goes into the id.
    Paired_transport_identity changed = identities().local;
    // The edit touches a copy of the view and not the store. Each copy is read afresh, so one part
    // differs from the first observation at a time.
    changed.pending_credential_id = identity(3);
    EXPECT_NE(
        observe_pending_pairing(m_client, Pairing_carrier::local, changed).value().observation_id,
        local.observation_id);
    changed = identities().local;
    changed.pending_installation_id = other_desktop;
    EXPECT_NE(
        observe_pending_pairing(m_client, Pairing_carrier::local, changed).value().observation_id,
        local.observation_id);
    EXPECT_NE(observe_pending_pairing(identity(4), Pairing_carrier::local, identities().local)
                  .value()
                  .observation_id,
        local.observation_id);

    // The pending ids are still filled in, so it is the error alone that suppresses the
    // observation.
    changed = identities().local;
    changed.error = invalid_text;
    EXPECT_FALSE(observe_pending_pairing(m_client, Pairing_carrier::local, changed));
    // Malformed ids give no observation: first a client that is not an identity, then a credential
    // id wrapped in braces.
    EXPECT_FALSE(observe_pending_pairing(u"client"_s, Pairing_carrier::local, identities().local));
    changed = identities().local;
    changed.pending_credential_id = u"{"_s + changed.pending_credential_id + u"}"_s;
    EXPECT_FALSE(observe_pending_pairing(m_client, Pairing_carrier::local, changed));
}

// An observation can be used once. The active credential has to survive the removal on either
// carrier.
TEST_F(Paired_transport_identities_test, abandoning_removes_only_a_fresh_pending_pairing)
{
    Stored_client_credential const active = samples::plain_credential(desktop, 1);
    samples::activate(active, root());
    for (Pairing_carrier const carrier : { Pairing_carrier::local, Pairing_carrier::relay }) {
        SCOPED_TRACE(static_cast<int>(carrier));
        Stored_client_credential const joint = samples::joint_credential(desktop, 2, true);
        // The first round removes the pending credential, so it is staged again for the second
        // carrier.
        samples::stage(joint, root());
        Pending_pairing_observation const observation = observe(carrier);
        Pending_pairing_abandonment_result const result =
            abandon_stored_pending_pairing(observation, root());
        EXPECT_TRUE(result.abandoned);
        EXPECT_EQ(result.message,
            u"Pending %1 pairing was abandoned. Existing authorizations were retained."_s.arg(
                carrier == Pairing_carrier::relay ? u"Relay"_s : u"Local"_s));
        // The result carries the view as it stands after the removal, equal to a fresh read.
        EXPECT_EQ(result.identities, identities());
        EXPECT_TRUE(result.identities.local.pending_credential_id.isEmpty());
        EXPECT_EQ(result.identities.local.credential_id, active.credential_id)
            << "the confirmed authorisation stays";

        // Using the observation again finds nothing pending. The active credential is the plain
        // one and not the observed one, so the answer is that the pairing changed, not that it was
        // confirmed.
        Pending_pairing_abandonment_result const again =
            abandon_stored_pending_pairing(observation, root());
        EXPECT_FALSE(again.abandoned);
        EXPECT_EQ(again.message,
            u"The pending pairing changed. Choose the current pending pairing again.");
    }
}

// Once a confirmation has been attempted or completed, abandoning has to leave the store alone,
// however old the observation is.
TEST_F(Paired_transport_identities_test, abandoning_after_a_promote_or_an_attempt_removes_nothing)
{
    Stored_client_credential const joint = samples::joint_credential(desktop, 2, true);
    samples::stage(joint, root());
    Pending_pairing_observation const observation = observe(Pairing_carrier::local);

    // The confirmation was attempted: the desktop may already hold the pairing as confirmed.
    QString error;
    // The rest of the test relies on this mark, so a failure stops it here.
    ASSERT_TRUE(corvantic::companion::mark_pending_client_confirmation_attempted(
        joint.credential_id, m_client, root(), &error))
        << error.toStdString();
    // The attempt withdraws abandon_available but keeps the id. Equal ids therefore do not show
    // that a pairing may still be abandoned.
    Pending_pairing_observation const attempted = observe(Pairing_carrier::local);
    EXPECT_EQ(attempted.observation_id, observation.observation_id);
    EXPECT_FALSE(attempted.abandon_available);
    // The first observation still says that abandoning is available, and it is refused like the
    // second. The message stays empty; the returned view tells the caller that abandoning is no
    // longer possible.
    for (Pending_pairing_observation const& stale : { observation, attempted }) {
        Pending_pairing_abandonment_result const result =
            abandon_stored_pending_pairing(stale, root());
        EXPECT_FALSE(result.abandoned);
        EXPECT_TRUE(result.message.isEmpty()) << result.message.toStdString();
        EXPECT_EQ(identities().local.pending_credential_id, joint.credential_id);
        EXPECT_FALSE(result.identities.local.pending_abandon_available);
    }

    samples::promote(joint, root());
    for (Pairing_carrier const carrier : { Pairing_carrier::local, Pairing_carrier::relay }) {
        // The copy changes its carrier and keeps the id made for the local one, and both rounds
        // still expect the confirmed text.
        Pending_pairing_observation stale = observation;
        stale.carrier = carrier;
        Pending_pairing_abandonment_result const result =
            abandon_stored_pending_pairing(stale, root());
        EXPECT_FALSE(result.abandoned);
        EXPECT_EQ(result.message, confirmed_text);
        EXPECT_EQ(identities().local.credential_id, joint.credential_id);
        EXPECT_EQ(identities().relay.credential_id, joint.credential_id);
    }
}

TEST_F(Paired_transport_identities_test, abandoning_reports_an_unreadable_root)
{
    samples::stage(samples::plain_credential(desktop, 1), root());
    // The observation has to be taken before the damage, since a view with an error yields none.
    Pending_pairing_observation const observation = observe(Pairing_carrier::local);
    samples::spoil_credentials(root());
    Pending_pairing_abandonment_result const result =
        abandon_stored_pending_pairing(observation, root());
    EXPECT_FALSE(result.abandoned);
    // The reason from storage follows the prefix, and the same error is left in the returned view.
    EXPECT_EQ(result.message, u"The pending pairing could not be read: "_s + invalid_text);
    EXPECT_EQ(result.identities.local.error, invalid_text);
}

} // namespace
} // namespace corvantic_mobile
