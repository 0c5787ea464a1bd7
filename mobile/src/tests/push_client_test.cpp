// The push client inside the transport, over a real pinned websocket to the scripted desktop
// peer, with revocations posted to a loopback push service over HTTPS: reserve, configure,
// refresh and revoke with their answers and failures, and nothing sent when push is off.
#include "companion/pairing/stored_client_credential.h"
#include "companion/storage/keyless_record_protection.h"
#include "companion/tests/channels/push_service_stand_in.h"
#include "companion/tests/desktop_peer/desktop_peer.h"
#include "mobile/src/corvantic_mobile_push_client.h"
#include "mobile/src/tests/transport_test_fixture.h"
#include "platform/host/host_record_protection.h"

#include <QCryptographicHash>
#include <QJsonDocument>
#include <QSslConfiguration>

#include <gtest/gtest.h>

namespace corvantic_mobile::testing {
namespace {

using namespace Qt::StringLiterals;
using corvantic::companion::Push_action;
using corvantic::companion::Push_configuration;
using corvantic::companion::Response_error;
using corvantic::companion::Stored_client_credential;
using corvantic::companion::test::Desktop_operation_answer;
using corvantic::companion::test::Desktop_peer;
using corvantic::companion::testing::Push_service_answer;
using corvantic::companion::testing::Push_service_stand_in;
using Client = Corvantic_mobile_push_client;
using Access = Transport_test_access;

// The same set goes into the credential the peer issues and into the phone's seeded pairing, so
// both ends agree on what the phone may do.
QSet<QString> const phone_scope { u"repositories.read"_s, u"usage.read"_s };
// These texts are compared whole with what the transport emits, so a change of wording in the
// client has to be made here too.
QString const registered = u"Background alerts are registered."_s;
QString const disabled = u"Background alerts are disabled."_s;
// Also the first half of a longer status: the retired record test appends its own sentence to it.
QString const removal_pending =
    u"Background alert removal is pending; it has not been confirmed."_s;

class Push_client : public Transport_test {
protected:
    void SetUp() override
    {
        Transport_test::SetUp();
        corvantic::install_keyless_record_protection(
            std::make_shared<corvantic::host::Host_record_protection>(
                m_folder.filePath(u"protection"_s)));
        ASSERT_TRUE(service.listen());
        m_saved_tls = QSslConfiguration::defaultConfiguration();
        QSslConfiguration trusting = m_saved_tls;
        trusting.addCaCertificate(service.authority());
        QSslConfiguration::setDefaultConfiguration(trusting);
        // An ASSERT inside a helper returns from that helper alone; this wrapper ends the caller
        // as well. The same holds for the other wrapped calls below.
        ASSERT_NO_FATAL_FAILURE(prepare_phone());
    }

    // A desktop that answers push configurations, and a phone paired with it.
    void prepare_phone()
    {
        ASSERT_NO_FATAL_FAILURE(start_desktop_peer(peer));
        peer->state = corvantic::companion::test::desktop_peer_sample_state(1);
        peer->push_registrations.enabled = true;
        // The desktop names this address in its reservation answers. It has to be one the phone's
        // settings list, see push_settings(), or the phone turns the reservation down.
        peer->push_registrations.revoke_endpoint = service.endpoint();
        QString error;
        std::optional<Stored_client_credential> credential =
            peer->issue_credential(phone_scope, {}, &error);
        ASSERT_TRUE(credential) << error.toStdString();
        // Writes the pairing straight into the phone's storage, with the peer's own installation
        // id and a credential it issued, so that no pairing has to be run first.
        Seeded_desktop_options options;
        options.installation_id = peer->installation_id();
        options.capability_scope = phone_scope;
        options.credential = credential;
        seed(options);
    }

    // The next case of a table: a new phone and desktop.
    void fresh_devices()
    {
        transport.reset();
        statuses.clear();
        fresh_phone();
        peer.reset();
        ASSERT_NO_FATAL_FAILURE(prepare_phone());
    }

    void TearDown() override
    {
        // Destroyed while the trusting TLS configuration and the record protection are still
        // installed, since the transport works with both.
        transport.reset();
        QSslConfiguration::setDefaultConfiguration(m_saved_tls);
        corvantic::install_keyless_record_protection(nullptr);
        Transport_test::TearDown();
    }

    [[nodiscard]] Corvantic_mobile_transport_settings push_settings() const
    {
        Corvantic_mobile_transport_settings value = settings();
        value.push_enabled = true;
        // The endpoints the phone accepts for revocations. A reservation that names another one is
        // refused, as the foreign endpoint case shows.
        value.push_service.endpoints = { service.endpoint() };
        // Milliseconds, kept short so that a reconnect fits within a test's waiting time.
        value.reconnect_initial_delay_ms = 100;
        value.reconnect_maximum_delay_ms = 300;
        value.locator_episode_maximum_rounds = 0;
        return value;
    }

    // Starts the transport with alerts switched on (or off) before it connects.
    void start(bool enabled = true, Corvantic_mobile_transport_settings value = {})
    {
        // Settings with push switched off are replaced by push_settings(), which is also how the
        // default argument gets its values. A test that wants push off must therefore build its
        // transport by hand.
        transport = make_transport(value.push_enabled ? std::move(value) : push_settings());
        // Connected before the preferences are set, so that the first status, sent before the link
        // is up, is recorded too.
        QObject::connect(transport.get(),
            &Corvantic_mobile_transport_source::push_notification_status_changed, &m_context,
            [this](QString const& status) { statuses.append(status); });
        // The token is three raw bytes and reaches the desktop as the hex text 0a1b2c. After the
        // environment come the main switch, the default for alerts and the minimum of 15 minutes.
        transport->set_push_notification_preferences(
            QByteArray::fromHex("0a1b2c"), u"production"_s, enabled, true, 15, {});
        transport->start();
    }

    [[nodiscard]] bool wait_for_status(QString const& status)
    {
        // Looks at the newest status alone, so it returns at once if that already matches, while a
        // match further back does not count.
        return run_until([&] { return !statuses.isEmpty() && statuses.last() == status; });
    }

    [[nodiscard]] QList<Push_configuration> const& received() const
    {
        // A reference into the peer's own list: it grows as requests arrive and is gone once
        // fresh_devices() replaces the peer.
        return peer->push_registrations.received;
    }

    // What the main record holds now, read by a client of its own.
    [[nodiscard]] Client::Store record() const
    {
        // A separate client knows nothing of the transport's memory, so what it returns has really
        // been saved under the profile root. The store is returned by value and outlives the
        // reader.
        Client reader(profile_root(), nullptr, nullptr, { { service.endpoint() } });
        return reader.store();
    }

    // Registered: a reservation and a configuration answered by the desktop.
    void register_alerts()
    {
        start();
        ASSERT_TRUE(wait_for_status(registered)) << statuses.join(u'\n').toStdString();
        // Exactly two: the reservation and the configuration. Later checks count on from here, so
        // the next request is the third, at index 2.
        ASSERT_EQ(received().size(), 2);
    }

    // Members are destroyed in reverse order, so the service and the peer, declared first, outlive
    // the transport that talks to them.
    Push_service_stand_in service;
    std::unique_ptr<Desktop_peer> peer;
    std::unique_ptr<Corvantic_mobile_transport_source> transport;
    QStringList statuses;

private:
    QTemporaryDir m_folder;
    QSslConfiguration m_saved_tls;
    QObject m_context;
};

TEST_F(Push_client, reserves_then_configures_and_refreshes_at_half_the_lifetime)
{
    // Seconds. Half of it is two, which brings the refresh within the test's waiting time.
    peer->push_registrations.lifetime_seconds = 4;
    ASSERT_NO_FATAL_FAILURE(register_alerts());
    // Asked before the link was up, then prepared and sent once it was.
    ASSERT_GE(statuses.size(), 4);
    EXPECT_EQ(statuses.at(0), u"Connect to the paired desktop to enable background alerts."_s);
    EXPECT_EQ(statuses.at(1), u"Preparing background alert registration with the desktop."_s);
    EXPECT_TRUE(statuses.contains(u"Registering background alerts with the desktop."_s));

    // Points into the list of received requests, which may move when it grows, so this entry and
    // the next are used up before the wait for the third.
    Push_configuration const& reserve = received().at(0);
    EXPECT_EQ(reserve.action, Push_action::reserve);
    EXPECT_EQ(reserve.authorization_scope, transport->authorization_scope());
    EXPECT_EQ(reserve.environment, u"production"_s);
    ASSERT_EQ(peer->push_registrations.reserved.size(), 1);
    QString const id = peer->push_registrations.reserved.first();

    Push_configuration const& configure = received().at(1);
    EXPECT_EQ(configure.action, Push_action::configure);
    EXPECT_EQ(configure.registration_id, id);
    EXPECT_EQ(configure.device_token, u"0a1b2c"_s);
    EXPECT_TRUE(configure.default_enabled);
    EXPECT_EQ(configure.minimum_minutes, 15);

    // The reservation's secret is kept, protected, and matches the hash the desktop holds.
    Client::Store const kept = record();
    EXPECT_EQ(kept.active_id, id);
    ASSERT_TRUE(kept.registrations.contains(id));
    // The desktop gets the SHA-256 of the secret in hex, while the phone keeps the raw bytes,
    // which it needs later to authorise the revocation at the push service.
    EXPECT_EQ(QString::fromLatin1(QCryptographicHash::hash(
                  kept.registrations[id].secret, QCryptographicHash::Sha256)
                      .toHex()),
        reserve.revoke_secret_hash);
    EXPECT_GT(kept.registrations[id].expires_at, 0);
    EXPECT_EQ(kept.registrations[id].endpoint, service.endpoint());

    // Four seconds of life: the configuration goes again after two.
    ASSERT_TRUE(run_until([&] { return received().size() >= 3; }));
    EXPECT_EQ(received().at(2).action, Push_action::configure);
    EXPECT_EQ(received().at(2).registration_id, id);
    // Still one reservation: the refresh repeats the configuration under the same id instead of
    // reserving a new one.
    EXPECT_EQ(peer->push_registrations.reserved.size(), 1);
}

TEST_F(Push_client, switching_off_disables_and_revokes_at_the_push_service)
{
    ASSERT_NO_FATAL_FAILURE(register_alerts());
    QString const id = peer->push_registrations.reserved.first();
    // Read now, because the record is empty once the revocation is confirmed, and the header check
    // below still needs the secret.
    QByteArray const secret = record().registrations.value(id).secret;

    transport->set_push_notification_preferences(
        QByteArray::fromHex("0a1b2c"), u"production"_s, false, true, 15, {});
    ASSERT_TRUE(wait_for_status(disabled)) << statuses.join(u'\n').toStdString();
    // The desktop is told separately from the push service, so its request is waited for even
    // though the status already says disabled.
    ASSERT_TRUE(run_until([&] { return received().size() == 3; }));
    EXPECT_EQ(received().at(2).action, Push_action::disable);
    EXPECT_EQ(received().at(2).registration_id, id);

    ASSERT_EQ(service.requests().size(), 1);
    auto const& post = service.requests().first();
    EXPECT_EQ(post.method, "POST");
    EXPECT_EQ(post.path, "/functions/v1/companion-push");
    EXPECT_EQ(post.headers.value("content-type"), "application/json");
    // The secret itself is the credential, in URL-safe base64 without padding.
    EXPECT_EQ(post.headers.value("authorization"),
        "KZR-Push-Revoke "
            + secret.toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals));
    // Compared byte for byte, so the order of the keys and the absence of spaces count as well.
    EXPECT_EQ(post.body,
        R"({"action":"revoke","registration_id":")" + id.toLatin1() + R"(","version":1})");
    EXPECT_TRUE(record().registrations.isEmpty());
}

TEST_F(Push_client, an_unconfirmed_revocation_keeps_the_registration)
{
    struct Case {
        char const* name;
        Push_service_answer answer;
    };
    // A plain 200 is not taken as confirmation, with or without a body, and neither is an error
    // that asks for a later retry. All three must end in the same pending state.
    Case const cases[] {
        { "200", { 200, {}, {} } },
        { "200 with a body", { 200, {}, "{}" } },
        { "503 with Retry-After", { 503, { { "Retry-After", "120" } }, {} } },
    };
    for (Case const& test : cases) {
        SCOPED_TRACE(test.name);
        ASSERT_NO_FATAL_FAILURE(fresh_devices());
        ASSERT_NO_FATAL_FAILURE(register_alerts());
        QString const id = peer->push_registrations.reserved.first();
        service.script(test.answer);
        // The service outlives the cases, so its count includes earlier posts; the check below is
        // for one more than this.
        qsizetype const posts = service.requests().size();
        // Switching off works without a token or an environment: the revocation is made from the
        // id and secret in the record.
        transport->set_push_notification_preferences({}, {}, false, false, 10, {});
        ASSERT_TRUE(wait_for_status(removal_pending)) << statuses.join(u'\n').toStdString();
        EXPECT_EQ(service.requests().size(), posts + 1);
        Client::Store const kept = record();
        ASSERT_TRUE(kept.registrations.contains(id));
        // The registration stays in the record with its secret so that removal can be tried again,
        // but it is marked as retiring and is no longer the active one.
        EXPECT_TRUE(kept.registrations[id].retiring);
        EXPECT_TRUE(kept.active_id.isEmpty());
    }
}

TEST_F(Push_client, a_desktop_answer_not_accepted_keeps_nothing_and_waits)
{
    auto const ok = [](QJsonObject result) {
        return Desktop_operation_answer { Desktop_operation_answer::Kind::result, result, {} };
    };
    auto const error = [](QString const& code) {
        return Desktop_operation_answer { Desktop_operation_answer::Kind::error, {},
            Response_error { code, u"No."_s } };
    };
    // A well-formed reservation apart from the two values passed in, so a case fails for the one
    // it sets wrong. The id is 64 characters long.
    auto const reserved = [&](QString const& endpoint, qint64 expires_at) {
        return ok({ { u"version"_s, 1 }, { u"status"_s, u"reserved"_s },
            { u"registration_id"_s, QString(64, u'7') }, { u"revoke_endpoint"_s, endpoint },
            { u"expires_at"_s, expires_at } });
    };
    // One hour ahead, in seconds since 1970, the unit of expires_at. The expired case uses 1'000,
    // which is under 17 minutes into 1970.
    qint64 const later = QDateTime::currentSecsSinceEpoch() + 3'600;
    QString const not_confirmed =
        u"Background alert registration was not confirmed. It will retry."_s;
    struct Case {
        char const* name;
        Desktop_operation_answer answer;
        QString status;
    };
    // Two error codes have a status of their own; the rest share the general one. "revoked" is
    // among these because nothing is reserved yet that could be retired, and "registered" because
    // it answers a configuration, not a reservation.
    Case const cases[] {
        { "account required", error(u"account_required"_s),
            u"Sign in to the desktop account to enable background alerts."_s },
        { "environment mismatch", error(u"environment_mismatch"_s),
            u"The push service environment does not match this app. Background alerts will "
            u"retry."_s },
        { "revoked for a reservation", error(u"revoked"_s), not_confirmed },
        { "a foreign endpoint",
            reserved(u"https://elsewhere.example/functions/v1/companion-push"_s, later),
            not_confirmed },
        { "an expiry not in the future", reserved(service.endpoint().toString(), 1'000),
            not_confirmed },
        { "a registered status", ok({ { u"version"_s, 1 }, { u"status"_s, u"registered"_s } }),
            not_confirmed },
    };
    for (Case const& test : cases) {
        SCOPED_TRACE(test.name);
        ASSERT_NO_FATAL_FAILURE(fresh_devices());
        peer->push_registrations.scripted = { test.answer };
        start();
        ASSERT_TRUE(wait_for_status(test.status)) << statuses.join(u'\n').toStdString();
        // The reservation was the sole request: no configuration followed it, and no retry has
        // gone out by the time the status shows.
        EXPECT_EQ(received().size(), 1);
        EXPECT_TRUE(record().registrations.isEmpty());
    }
}

TEST_F(Push_client, a_configuration_the_desktop_calls_revoked_is_retired_and_revoked)
{
    // An empty entry leaves the first request, the reservation, to the peer's normal handling, so
    // a real id is issued. The error then meets the second request, the configuration.
    peer->push_registrations.scripted = { std::nullopt,
        Desktop_operation_answer { Desktop_operation_answer::Kind::error, {},
            Response_error { u"revoked"_s, u"Expired."_s } } };
    start();
    ASSERT_TRUE(run_until([&] { return service.requests().size() == 1; }))
        << statuses.join(u'\n').toStdString();
    ASSERT_TRUE(
        wait_for_status(u"Background alert registration expired. It will register again."_s));
    ASSERT_EQ(peer->push_registrations.reserved.size(), 1);
    QString const id = peer->push_registrations.reserved.first();
    // Reservation, configuration, then the disable for the id that was called revoked. A new
    // reservation would come after these.
    ASSERT_TRUE(run_until([&] { return received().size() == 3; }));
    EXPECT_EQ(received().at(2).action, Push_action::disable);
    EXPECT_EQ(received().at(2).registration_id, id);
    EXPECT_TRUE(service.requests().first().body.contains(id.toLatin1()));
    ASSERT_TRUE(run_until([&] { return record().registrations.isEmpty(); }));
}

TEST_F(Push_client, forgetting_the_desktop_revokes_its_registration)
{
    ASSERT_NO_FATAL_FAILURE(register_alerts());
    QString const id = peer->push_registrations.reserved.first();
    ASSERT_TRUE(transport->forget_paired_desktop());
    // The pairing is gone by now, but the revocation still goes out, carrying the id of the
    // registration made under it.
    ASSERT_TRUE(run_until([&] { return service.requests().size() == 1; }));
    EXPECT_TRUE(service.requests().first().body.contains(id.toLatin1()));
    // The channel closes as the desktop is forgotten, so the desktop may never read a disable;
    // the push service's confirmation is what removes the registration.
    ASSERT_TRUE(run_until([&] { return record().registrations.isEmpty(); }));
}

TEST_F(Push_client, a_retired_record_is_revoked_and_removed_once_confirmed)
{
    // A record of its own beside the main one, found again through retired_stores().
    QByteArray const name = "push-registrations-retired-0b7e9f52-3c1d-4e0a-9a8b-1f2e3d4c5b6a.bin";
    auto const retired_path = [&] {
        return corvantic::protected_profile_record_path(
            push_registration_record_spec(name), profile_root());
    };
    // Saves a registration already marked as retiring, with a known secret of 32 bytes, so that
    // the header can be checked without a desktop or a transport. The map key has to be the
    // registration's own id.
    auto const write_retired = [&] {
        Client writer(profile_root(), nullptr, nullptr, { { service.endpoint() } });
        Client::Store store;
        store.file_name = name;
        Client::Registration registration;
        registration.id = QString(64, u'e');
        registration.scope = QString(64, u'5');
        registration.secret = QByteArray(32, 's');
        registration.endpoint = service.endpoint();
        registration.retiring = true;
        store.registrations.insert(registration.id, registration);
        return writer.save(store);
    };
    // Unconfirmed: the record stays; confirmed: it goes.
    ASSERT_TRUE(write_retired());
    service.script({ 503, {}, {} });
    {
        // Constructing the client is enough: it finds the retired record and posts the revocation
        // without a further call. The block ends its life before the posts are counted.
        Client client(profile_root(), nullptr, nullptr, { { service.endpoint() } });
        ASSERT_EQ(client.retired_stores().size(), 1);
        ASSERT_TRUE(run_until([&] {
            return client.status()
                == removal_pending + u" Earlier background alert removal is unconfirmed."_s;
        })) << client.status().toStdString();
        EXPECT_TRUE(QFileInfo::exists(retired_path()));
    }
    ASSERT_EQ(service.requests().size(), 1);
    {
        Client client(profile_root(), nullptr, nullptr, { { service.endpoint() } });
        ASSERT_TRUE(run_until([&] { return client.retired_stores().isEmpty(); }));
        EXPECT_FALSE(QFileInfo::exists(retired_path()));
    }
    // One post from each client, the unconfirmed and the confirmed.
    ASSERT_EQ(service.requests().size(), 2);
    EXPECT_EQ(service.requests().last().headers.value("authorization"),
        "KZR-Push-Revoke "
            + QByteArray(32, 's').toBase64(
                QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals));
}

TEST_F(Push_client, nothing_is_sent_when_push_is_off_or_not_negotiated)
{
    // No device token yet: it waits, even on a link that offers push.
    transport = make_transport(push_settings());
    QObject::connect(transport.get(),
        &Corvantic_mobile_transport_source::push_notification_status_changed, transport.get(),
        [this](QString const& status) { statuses.append(status); });
    transport->set_push_notification_preferences({}, u"production"_s, true, true, 15, {});
    transport->start();
    // Waits for the established link first; before that, an empty list of requests would prove
    // nothing.
    ASSERT_TRUE(
        run_until([&] { return Access::phase(*transport) == Transport_phase::established; }));
    // The whole list is compared: the link coming up must not add a second status while the token
    // is missing.
    EXPECT_EQ(
        statuses, QStringList { u"Background alerts are waiting for Apple push registration."_s });
    EXPECT_TRUE(received().isEmpty());
    ASSERT_NO_FATAL_FAILURE(fresh_devices());

    // Not negotiated: the desktop does not speak it.
    {
        // Never started; it is there to read the phone's own capability table. Taking one entry
        // out leaves the desktop offering all the rest, so the link still comes up and lacks push
        // alone.
        auto probe = make_transport(push_settings());
        QMap<QString, QList<int>> offers = Access::supported_capabilities(*probe);
        offers.remove(u"notifications.push"_s);
        peer->capability_offers = offers;
    }
    start();
    ASSERT_TRUE(wait_for_status(u"This desktop does not offer background push alerts."_s))
        << statuses.join(u'\n').toStdString();
    EXPECT_TRUE(received().isEmpty());

    // Off in the settings: not offered, no client, no status.
    ASSERT_NO_FATAL_FAILURE(fresh_devices());
    Corvantic_mobile_transport_settings value = push_settings();
    // start() would swap these settings for push_settings(), so the transport is built and
    // connected here.
    value.push_enabled = false;
    transport = make_transport(value);
    QObject::connect(transport.get(),
        &Corvantic_mobile_transport_source::push_notification_status_changed, transport.get(),
        [this](QString const& status) { statuses.append(status); });
    // A token and both switches on, as for a normal registration, so the silence below comes from
    // the setting alone.
    transport->set_push_notification_preferences(
        QByteArray::fromHex("0a1b2c"), u"production"_s, true, true, 15, {});
    transport->start();
    auto* const connection = peer->wait_for_connection(1);
    ASSERT_NE(connection, nullptr);
    ASSERT_TRUE(
        run_until([&] { return Access::phase(*transport) == Transport_phase::established; }));
    // Here the phone leaves push out of its own hello, whereas in the part before it was the
    // desktop that did not offer it.
    EXPECT_FALSE(connection->hello()->hello.capability_versions.contains(u"notifications.push"_s));
    EXPECT_TRUE(received().isEmpty());
    EXPECT_TRUE(statuses.isEmpty());
}

} // namespace
} // namespace corvantic_mobile::testing
