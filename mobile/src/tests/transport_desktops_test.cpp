// The transport's desktops: the list it keeps with the phone's storage, selecting, switching
// carriers, forgetting (with the relay's reconnect rights), the connection choices, and a
// credential read that waits for a locked keystore.
#include "companion/storage/companion_protected_file.h"
#include "mobile/src/mobile_desktop_store.h"
#include "mobile/src/tests/transport_test_fixture.h"

#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>

namespace corvantic_mobile {
namespace {

using namespace Qt::StringLiterals;
using namespace testing;
using Access = Transport_test_access;

// Uses the URL-safe alphabet without trailing equals signs, so a 32-byte value becomes 43
// characters rather than 44. The relay test compares whole strings, so its expected text has to
// follow the same form.
QString base64url(QByteArray const& bytes)
{
    return QString::fromLatin1(
        bytes.toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals));
}

// Checks only that the credential file exists below the given root. It neither opens nor decrypts
// it, so it can show that forgetting removed a credential, not that a remaining one is usable.
bool credentials_stored(QString const& root)
{
    return QFileInfo::exists(corvantic::companion::companion_protected_file_path(
        corvantic::companion::Companion_protected_file::paired_client_credential, root));
}

// Records what would go to the relay authority and lets nothing leave the machine: every
// request fails at once, as an unreachable authority does.
class Recording_access_manager final : public QNetworkAccessManager {
public:
    struct Request {
        QUrl url;
        QByteArray authorization;
        // Parsed from the request bytes. A missing, malformed or non-object body becomes an empty
        // object, so it shows up as a mismatch in the test's comparison.
        QJsonObject body;
    };

    // Kept in the order the requests were made, which lets a test check that order by index.
    QList<Request> requests;

protected:
    // The operation check is an expectation, not an assertion, so a wrong verb fails the test
    // while the request is still recorded and answered. The body device may be null, and reading
    // it here consumes it, which does no harm because the original request is never passed on.
    QNetworkReply* createRequest(
        Operation operation, QNetworkRequest const& request, QIODevice* data) override
    {
        EXPECT_EQ(operation, PostOperation);
        requests.append({ request.url(), request.rawHeader("Authorization"),
            QJsonDocument::fromJson(data ? data->readAll() : QByteArray()).object() });
        // The base class is asked for a GET with a scheme it does not know. That gives the caller
        // a genuine reply object that reports an error, without needing a hand-written reply
        // class.
        return QNetworkAccessManager::createRequest(
            GetOperation, QNetworkRequest(QUrl(u"unreachable:authority"_s)), nullptr);
    }
};

class Transport_desktops : public Transport_test {
protected:
    // Builds a second store over the same profile directory, so the checks see what the transport
    // wrote to storage rather than what it holds in memory. A failed load is reported, but the
    // store is still returned.
    [[nodiscard]] Mobile_desktop_store reloaded_store() const
    {
        Mobile_desktop_store store(profile_root(), Pairing_carrier::local);
        EXPECT_TRUE(store.load(nullptr));
        return store;
    }
};

TEST_F(Transport_desktops, lists_the_confirmed_desktops_with_their_credentials)
{
    Seeded_desktop const study = seed(1, u"Study"_s);
    // Seeded without a name, so its list entry must fall back to "Paired desktop".
    seed(2);
    Seeded_desktop_options pending;
    pending.installation_id = desktop_id(3);
    pending.credential_number = 3;
    pending.pending = true;
    seed(pending);

    auto const transport = make_transport();
    transport->start();
    EXPECT_EQ(transport->selected_desktop_id(), desktop_id(1));
    // The comparison covers the order and every key of each entry, so adding a key to the
    // published map breaks it. The pending desktop 3 must be absent.
    EXPECT_EQ(transport->paired_desktops(),
        (QVariantList {
            QVariantMap { { u"installation_id"_s, desktop_id(1) }, { u"name"_s, u"Study"_s },
                { u"profile_name"_s, QString() },
                { u"credential_ids"_s, QStringList { study.credential.credential_id } } },
            QVariantMap { { u"installation_id"_s, desktop_id(2) },
                { u"name"_s, u"Paired desktop"_s }, { u"profile_name"_s, QString() },
                { u"credential_ids"_s, QStringList { seeded_credential_id(2) } } },
        }));
}

TEST_F(Transport_desktops, selecting_another_desktop_switches_to_it)
{
    seed(1, u"Study"_s);
    seed(2, u"Lab"_s);
    auto const transport = make_transport();
    transport->start();
    ASSERT_EQ(transport->selected_desktop_id(), desktop_id(1));
    // Attached after start, so the lines below come from the selection calls and not from the
    // first connection.
    Transport_log log(*transport);

    // The selected desktop, an unknown one and one that never confirmed change nothing.
    EXPECT_TRUE(transport->select_paired_desktop(desktop_id(1)));
    // Only desktops 1 and 2 are seeded, so 9 is unknown and refused. Selecting the current desktop
    // succeeds instead, yet both must leave the log empty.
    EXPECT_FALSE(transport->select_paired_desktop(desktop_id(9)));
    EXPECT_TRUE(log.lines.isEmpty()) << log.lines.join(u'\n').toStdString();

    EXPECT_TRUE(transport->select_paired_desktop(desktop_id(2)));
    EXPECT_EQ(transport->selected_desktop_id(), desktop_id(2));
    qsizetype const selection = log.lines.indexOf(u"desktop selection"_s);
    ASSERT_GE(selection, 0) << log.lines.join(u'\n').toStdString();
    // Only the part of the log from the selection change onward matters. The first connection line
    // in it must already name Lab, so a listener never sees the new selection paired with the old
    // desktop's state.
    QStringList const after = log.lines.mid(selection);
    auto const offline = std::find_if(after.cbegin(), after.cend(),
        [](QString const& line) { return line.startsWith(u"connection"_s); });
    ASSERT_NE(offline, after.cend());
    EXPECT_EQ(*offline, u"connection offline Lab"_s);
    EXPECT_TRUE(log.notices.isEmpty());
    EXPECT_TRUE(transport->connection_monitoring_requested()) << "it runs for the new desktop";
    EXPECT_EQ(reloaded_store().selected_installation_id(), desktop_id(2));
    // Read straight after the switch without running the event loop through run_until, since the
    // phase can move on once the connection attempt proceeds.
    EXPECT_EQ(Access::phase(*transport), Transport_phase::opening);
}

TEST_F(Transport_desktops, a_carrier_is_named_exactly)
{
    seed(1);
    auto const transport = make_transport();
    transport->start();
    Transport_log log(*transport);
    // Wrong case, an empty label, a trailing space and an unknown word are each refused. Labels
    // are neither trimmed nor folded to lower case.
    for (QString const& label : { u"Local"_s, u"RELAY"_s, u""_s, u"local "_s, u"wifi"_s }) {
        SCOPED_TRACE(label.toStdString());
        EXPECT_FALSE(transport->select_connection_carrier(label));
    }
    EXPECT_TRUE(log.lines.isEmpty()) << log.lines.join(u'\n').toStdString();

    // The carrier in use: nothing to do, and the run goes on.
    EXPECT_TRUE(transport->select_connection_carrier(u"local"_s));
    EXPECT_TRUE(log.lines.isEmpty()) << log.lines.join(u'\n').toStdString();
    EXPECT_TRUE(transport->connection_monitoring_requested());

    // A carrier the pairing never granted.
    EXPECT_FALSE(transport->select_connection_carrier(u"relay"_s));
    // The log spans the whole test, so finding exactly one notice here also shows that the
    // misspelled labels above raised none. Only a valid label without an authorization is
    // explained to the user.
    EXPECT_EQ(log.notices,
        QStringList {
            u"That connection has no confirmed authorization for this desktop. Pair it first."_s });
    EXPECT_TRUE(transport->connection_monitoring_requested());
}

TEST_F(Transport_desktops, forgetting_one_of_two_switches_to_the_other)
{
    Seeded_desktop const study = seed(1, u"Study"_s);
    Seeded_desktop const lab = seed(2, u"Lab"_s);
    auto const transport = make_transport();
    transport->start();
    Transport_log log(*transport);

    EXPECT_TRUE(transport->forget_paired_desktop());
    EXPECT_EQ(transport->selected_desktop_id(), desktop_id(2));
    ASSERT_FALSE(log.matching(u"connection"_s).isEmpty());
    EXPECT_EQ(log.matching(u"connection"_s).last(), u"connection offline Lab"_s);
    EXPECT_TRUE(log.matching(u"forget available"_s).isEmpty()) << "still available for Lab";
    EXPECT_TRUE(log.notices.isEmpty()) << log.notices.join(u'\n').toStdString();
    EXPECT_FALSE(credentials_stored(study.storage_root));
    EXPECT_TRUE(credentials_stored(lab.storage_root));
    // Asserted rather than expected, because calling first() on an empty list is undefined.
    ASSERT_EQ(transport->paired_desktops().size(), 1);
    EXPECT_EQ(
        transport->paired_desktops().first().toMap().value(u"installation_id"_s), desktop_id(2));

    Mobile_desktop_store const store = reloaded_store();
    EXPECT_EQ(store.selected_installation_id(), desktop_id(2));
    // Forgetting leaves a record behind in the store: the entry can still be looked up, but it is
    // unconfirmed and has lost its name. Finding an entry in the store therefore does not mean the
    // desktop is paired.
    std::optional<Mobile_paired_desktop> const forgotten = store.desktop(desktop_id(1));
    ASSERT_TRUE(forgotten);
    EXPECT_FALSE(forgotten->confirmed);
    EXPECT_TRUE(forgotten->display_name.isEmpty());
}

TEST_F(Transport_desktops, forgetting_the_last_desktop_publishes_unpaired)
{
    Seeded_desktop const study = seed(1, u"Study"_s);
    auto const transport = make_transport();
    transport->start();
    Transport_log log(*transport);

    EXPECT_TRUE(transport->forget_paired_desktop()) << log.lines.join(u'\n').toStdString();
    EXPECT_TRUE(transport->selected_desktop_id().isEmpty());
    EXPECT_TRUE(log.lines.contains(u"desktop selection"_s));
    // Exactly one line, so the change is announced once. When another desktop remains, as in the
    // test before, no such line appears.
    EXPECT_EQ(log.matching(u"forget available"_s), QStringList { u"forget available 0"_s });
    ASSERT_FALSE(log.matching(u"connection"_s).isEmpty());
    EXPECT_EQ(log.matching(u"connection"_s).last(), u"connection unpaired"_s);
    EXPECT_TRUE(transport->paired_desktops().isEmpty());
    EXPECT_FALSE(credentials_stored(study.storage_root));
    EXPECT_FALSE(transport->connection_monitoring_requested());
    EXPECT_TRUE(reloaded_store().selected_installation_id().isEmpty());
}

TEST_F(Transport_desktops, forgetting_a_relay_bound_desktop_revokes_its_reconnect_rights)
{
    Seeded_desktop_options options;
    options.installation_id = desktop_id(1);
    options.credential_number = 1;
    options.relay = true;
    seed(options);
    // A second pairing of the same desktop, not yet confirmed.
    options.credential_number = 2;
    options.pending = true;
    seed(options);

    // Declared before the transport so that it is destroyed after it; the settings carry only a
    // raw pointer to it.
    Recording_access_manager authority;
    Corvantic_mobile_transport_settings value = settings();
    value.relay_network_access_manager = &authority;
    auto const transport = make_transport(std::move(value));
    transport->start();
    Transport_log log(*transport);

    // Forgetting succeeds although neither revocation can reach the authority. The local removal
    // does not depend on the relay's answer, and each failure arrives later as its own notice,
    // hence the wait for two.
    ASSERT_TRUE(transport->forget_paired_desktop()) << log.lines.join(u'\n').toStdString();
    ASSERT_TRUE(run_until([&] { return log.notices.size() == 2; }))
        << log.lines.join(u'\n').toStdString();
    // The pending credential's right goes first, each shown by its own reconnect secret.
    ASSERT_EQ(authority.requests.size(), 2);
    QUrl const reconnect(seeded_relay_authority().toString() + u"/reconnect"_s);
    // Here n is the credential number and the index runs the other way: credential 2 is at
    // requests[0] and credential 1 at requests[1].
    for (int n : { 2, 1 }) {
        SCOPED_TRACE(n);
        Recording_access_manager::Request const& request = authority.requests[2 - n];
        EXPECT_EQ(request.url, reconnect);
        EXPECT_EQ(request.authorization,
            "KZR-Relay-Reconnect " + base64url(seeded_reconnect_secret(n)).toLatin1());
        // The body is matched as a whole: it carries the action and the route and nothing else,
        // while the secret travels only in the header.
        EXPECT_EQ(request.body,
            (QJsonObject { { u"action"_s, u"revoke_reconnect"_s },
                { u"route"_s, base64url(seeded_relay_route(n)) } }));
    }
    EXPECT_EQ(log.notices,
        (QStringList { u"Account Relay revocation could not be confirmed."_s,
            u"Account Relay revocation could not be confirmed."_s }));
}

TEST_F(Transport_desktops, a_revoked_credential_is_neither_authorized_nor_pending)
{
    seed(1);
    Seeded_desktop_options rotation;
    rotation.installation_id = desktop_id(1);
    rotation.credential_number = 2;
    rotation.pending = true;
    // A pending credential for the desktop that already has a confirmed one. Both use the local
    // carrier, so "local" appears in both lists until one of them is revoked.
    seed(rotation);
    auto const transport = make_transport();
    transport->start();
    Transport_log log(*transport);

    Access::refresh_connection_choices(*transport);
    EXPECT_EQ(log.authorized_carriers, QStringList { u"local"_s });
    EXPECT_EQ(log.pending_carriers, QStringList { u"local"_s });

    // Revoking the pending credential empties only the pending list. The confirmed credential
    // keeps its carrier authorized until it is revoked too.
    Access::revoke(*transport, seeded_credential_id(2));
    Access::refresh_connection_choices(*transport);
    EXPECT_EQ(log.authorized_carriers, QStringList { u"local"_s });
    EXPECT_TRUE(log.pending_carriers.isEmpty());

    Access::revoke(*transport, seeded_credential_id(1));
    Access::refresh_connection_choices(*transport);
    EXPECT_TRUE(log.authorized_carriers.isEmpty());
    EXPECT_TRUE(log.pending_carriers.isEmpty());
    // The chosen carrier is still reported as local even when both lists are empty.
    EXPECT_EQ(log.matching(u"choices"_s).last(), u"choices [] [] local 0"_s);
}

// Adoption needs exactly one candidate. With two pending desktops nothing is selected, and a
// confirmed desktop is selected whether or not a pending one exists beside it.
TEST_F(Transport_desktops, a_lone_pending_desktop_is_adopted_at_load)
{
    struct Case {
        char const* name;
        QList<bool> pending; // one seeded desktop each, numbered from 1
        QString selected;
    };
    Case const cases[] {
        { "one pending desktop", { true }, desktop_id(1) },
        { "two pending desktops", { true, true }, QString() },
        { "a confirmed and a pending desktop", { false, true }, desktop_id(1) },
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case needs empty storage; desktops left from the case before would change how many
        // candidates there are.
        fresh_phone();
        for (int n = 1; n <= c.pending.size(); ++n) {
            Seeded_desktop_options options;
            options.installation_id = desktop_id(n);
            options.credential_number = n;
            options.pending = c.pending[n - 1];
            seed(options);
        }
        auto const transport = make_transport();
        transport->start();
        // In the first case the transport reports desktop 1 while the reloaded store has no
        // selection. In the third both give desktop 1, because the first desktop is confirmed.
        EXPECT_EQ(transport->selected_desktop_id(), c.selected);
        // Adopting does not save a selection.
        EXPECT_EQ(reloaded_store().selected_installation_id(),
            c.pending.first() ? QString() : desktop_id(1));
    }
}

TEST_F(Transport_desktops, a_locked_keystore_defers_the_credential_read_and_retries_once)
{
    struct Case {
        char const* name;
        std::function<void(Corvantic_mobile_transport_source&)> retry;
    };
    Case const cases[] {
        { "protected data becomes available",
            [](auto& transport) {
                // Availability is withdrawn first so that the second call is a real change from
                // unavailable to available. The other case goes through inactive for the same
                // reason.
                transport.apply_protected_data_availability(false);
                transport.apply_protected_data_availability(true);
            } },
        { "the application becomes active",
            [](auto& transport) {
                transport.apply_application_state(Qt::ApplicationInactive);
                transport.apply_application_state(Qt::ApplicationActive);
            } },
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.name);
        fresh_phone();
        seed(1);
        auto const transport = make_transport();
        Transport_log log(*transport);
        // The lock is set through a free function, not on the transport, so it has to be in place
        // before start makes its first read and stays until it is released below.
        corvantic::host::set_host_keystore_locked(true);

        transport->start();
        ASSERT_EQ(log.notices.size(), 1);
        QString const locked_notice = log.notices.first();
        EXPECT_TRUE(locked_notice.contains(u"locked"_s)) << locked_notice.toStdString();
        EXPECT_FALSE(transport->connection_monitoring_requested());
        // A locked keystore is reported as offline, not unpaired, since the credential may still
        // be there. Compare the last test, where no credential exists.
        EXPECT_EQ(log.matching(u"connection"_s).last(), u"connection offline"_s);
        // One retry follows by itself, and no more.
        ASSERT_TRUE(run_until([&] { return log.notices.size() == 2; }));
        EXPECT_FALSE(Access::protected_retry_pending(*transport));
        EXPECT_EQ(log.notices.last(), locked_notice);

        // Each availability or activation is worth one more try.
        c.retry(*transport);
        ASSERT_TRUE(run_until([&] { return log.notices.size() == 3; }));
        EXPECT_FALSE(Access::protected_retry_pending(*transport));

        // The channel opens on a port nobody listens on, so the phase moves on at once:
        // note each phase the transport announces rather than read it afterwards.
        QList<Transport_phase> phases;
        // Declared after the phase list, so it is destroyed first and its connections go with it.
        // The transport outlives both and could otherwise call back into a list that no longer
        // exists.
        QObject context;
        auto const note_phase = [&] { phases.append(Access::phase(*transport)); };
        QObject::connect(transport.get(), &Corvantic_mobile_transport_source::connection_changed,
            &context, note_phase);
        QObject::connect(transport.get(),
            &Corvantic_mobile_transport_source::connection_monitoring_changed, &context,
            note_phase);
        corvantic::host::set_host_keystore_locked(false);
        c.retry(*transport);
        ASSERT_TRUE(run_until([&] { return transport->connection_monitoring_requested(); }));
        // The count stays at three: a read that succeeds adds no notice.
        EXPECT_EQ(log.notices.size(), 3);
        EXPECT_TRUE(phases.contains(Transport_phase::opening));
    }
}

// Nothing is seeded, so the missing credential is reported during start itself: no retry is
// awaited, and the phase stays idle.
TEST_F(Transport_desktops, without_a_credential_the_desktop_must_be_paired)
{
    auto const transport = make_transport();
    Transport_log log(*transport);
    transport->start();
    EXPECT_EQ(log.notices, QStringList { u"Pairing is required for this desktop."_s });
    EXPECT_EQ(log.matching(u"connection"_s).last(), u"connection unpaired"_s);
    EXPECT_FALSE(transport->connection_monitoring_requested());
    EXPECT_EQ(Access::phase(*transport), Transport_phase::idle);
}

} // namespace
} // namespace corvantic_mobile
