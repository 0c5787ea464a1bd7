/*
 * Gives relay transport tests a fixture whose set-up brings up a relay, a relay authority and a
 * desktop peer, and whose helpers join them to the transport under test. A test calls serve() to
 * put the desktop on the route and pair() to store a matching credential, queues the authority's
 * replies, and then starts a transport made from relay_settings(). The helpers read route and
 * environment from the same peer object, so what the phone stores and what the authority grants
 * agree.
 */
#pragma once

// The transport through the relay: the relay stand-in on 127.0.0.1:443 and the relay-authority
// stand-in on 127.0.0.2:443 (the only port a binding and reconnect material name), with the
// scripted desktop peer on the route, all inside a private network namespace of the test. Making
// one needs root; without it these tests skip.
#include "companion/pairing/client_credential_store.h"
#include "companion/tests/channels/channel_test_support.h"
#include "companion/tests/channels/network_namespace_scope.h"
#include "companion/tests/channels/relay_authority_stand_in.h"
#include "companion/tests/channels/relay_channel_test_support.h"
#include "companion/tests/channels/relay_service_stand_in.h"
#include "companion/tests/channels/tls_test_material.h"
#include "companion/tests/desktop_peer/desktop_peer.h"
#include "mobile/src/tests/transport_test_fixture.h"

#include <QDateTime>
#include <QSet>
#include <QString>
#include <QTemporaryDir>

#include <gtest/gtest.h>
#include <memory>
#include <optional>
#include <unistd.h>

namespace corvantic_mobile::testing {

// The same set goes into the issued credential and into the seeded desktop record, so the two
// agree.
inline QSet<QString> const relay_scope { u"pairing.device_identity"_s, u"pairing.optional_relay"_s,
    u"repositories.read"_s, u"sessions.launch"_s };

inline qint64 now_s()
{
    return QDateTime::currentSecsSinceEpoch();
}

class Transport_relay : public Transport_test {
protected:
    void SetUp() override
    {
        Transport_test::SetUp();
        if (::geteuid() != 0)
            GTEST_SKIP() << "relay transport tests need root for a network namespace; skipped";
        m_namespace = std::make_unique<corvantic::companion::testing::Network_namespace_scope>();
        if (!m_namespace->ready())
            GTEST_SKIP() << "a network namespace cannot be made here; skipped: "
                         << m_namespace->failure();
        relay = std::make_unique<corvantic::companion::testing::Relay_service_stand_in>(chain, 443);
        ASSERT_TRUE(relay->listening());
        relay->set_serves_again(true);
        authority = std::make_unique<corvantic::companion::testing::Relay_authority_stand_in>(
            chain, QHostAddress(u"127.0.0.2"_s), quint16(443));
        ASSERT_TRUE(authority->listening());
        // Anything the tests did not script waits unanswered, so no retry races the checks.
        authority->default_answer.silent = true;
        manager =
            std::make_unique<corvantic::companion::testing::Relay_test_network_access_manager>(
                QList<QSslCertificate> { chain.authority });
        ASSERT_TRUE(m_peer_root.isValid());
        peer = std::make_unique<corvantic::companion::test::Desktop_peer>(
            corvantic::companion::test::Desktop_peer_settings { m_peer_root.path(), {}, false });
        ASSERT_TRUE(peer->ready()) << peer->error().toStdString();
    }

    void TearDown() override
    {
        peer.reset();
        manager.reset();
        authority.reset();
        relay.reset();
        corvantic::companion::testing::delete_deferred_objects();
        m_namespace.reset();
        Transport_test::TearDown();
    }

    // The desktop joins the route.
    void serve() { ASSERT_TRUE(peer->serve_relay(*relay, relay->url(), chain.authority)); }

    // The phone holds a relay credential the peer issued.
    Seeded_desktop pair()
    {
        // The check below is an EXPECT because ASSERT needs a function that returns void; after a
        // failure the seeding still runs, with an empty credential.
        QString error;
        std::optional<corvantic::companion::Stored_client_credential> credential =
            peer->issue_relay_credential(relay_scope, relay->url(), authority->url(), &error);
        EXPECT_TRUE(credential) << error.toStdString();
        Seeded_desktop_options options;
        options.installation_id = peer->installation_id();
        options.capability_scope = relay_scope;
        options.credential = credential;
        options.carrier = corvantic::companion::Pairing_carrier::relay;
        return seed(options);
    }

    [[nodiscard]] Corvantic_mobile_transport_settings relay_settings() const
    {
        Corvantic_mobile_transport_settings value = settings();
        value.carrier = Connection_carrier::relay;
        value.handshake_timeout_ms = 15'000;
        value.relay_authority_urls.clear();
        value.relay_authority_urls.insert(
            peer->desktop().relay.binding.environment, authority->url());
        // The fixture keeps ownership, so the transport must be gone before TearDown, as a local
        // of the test body is.
        value.relay_network_access_manager = manager.get();
        value.relay_additional_ca_certificates = { chain.authority };
        return value;
    }

    // The expiry counts from this call, not from the moment the reply is sent.
    [[nodiscard]] corvantic::companion::testing::Relay_authority_answer grant(
        qint64 lifetime_s = 600) const
    {
        return corvantic::companion::testing::Relay_authority_stand_in::grant(
            peer->desktop().relay.binding.route, relay->url(), now_s() + lifetime_s);
    }

    [[nodiscard]] static bool wait_for_phase(
        Corvantic_mobile_transport_source const& transport, Transport_phase phase)
    {
        return run_until([&] { return Transport_test_access::phase(transport) == phase; });
    }

    corvantic::companion::testing::Tls_test_chain const chain =
        corvantic::companion::testing::make_tls_test_chain(
            "IP:127.0.0.1,IP:127.0.0.2,DNS:localhost");
    std::unique_ptr<corvantic::companion::testing::Relay_service_stand_in> relay;
    std::unique_ptr<corvantic::companion::testing::Relay_authority_stand_in> authority;
    std::unique_ptr<corvantic::companion::testing::Relay_test_network_access_manager> manager;
    std::unique_ptr<corvantic::companion::test::Desktop_peer> peer;

private:
    std::unique_ptr<corvantic::companion::testing::Network_namespace_scope> m_namespace;
    QTemporaryDir m_peer_root;
};

} // namespace corvantic_mobile::testing
