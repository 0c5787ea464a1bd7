// A desktop on the same device, found by its endpoint file: the transport without a carrier over
// a real observation service, the file in a temporary root, and the scripted desktop peer on a
// plain websocket on loopback.
#include "companion/channels/loopback_endpoint_descriptor.h"
#include "companion/storage/companion_endpoint_paths.h"
#include "companion/tests/channels/channel_test_support.h"
#include "companion/tests/desktop_peer/desktop_peer.h"
#include "mobile/src/tests/transport_test_fixture.h"

#include <QFile>
#include <QTemporaryDir>
#include <QUuid>

#include <functional>
#include <gtest/gtest.h>
#include <optional>

namespace corvantic_mobile::testing {
namespace {

using namespace Qt::StringLiterals;
using corvantic::companion::Loopback_endpoint_descriptor;
using corvantic::companion::test::Desktop_peer;
using Access = Transport_test_access;

// Each test starts with a ready peer and a valid descriptor that is not yet in the endpoint root,
// so the test decides when the desktop becomes findable. Transports are locals of the tests and
// are therefore destroyed before the peer and the temporary directories they work with.
class Transport_loopback : public Transport_test {
protected:
    void SetUp() override
    {
        Transport_test::SetUp();
        ASSERT_TRUE(m_peer_root.isValid());
        ASSERT_TRUE(m_endpoint_root.isValid());
        peer = std::make_unique<Desktop_peer>(
            corvantic::companion::test::Desktop_peer_settings { m_peer_root.path(), {}, true });
        ASSERT_TRUE(peer->ready()) << peer->error().toStdString();
        peer->state = corvantic::companion::test::desktop_peer_sample_state(2);
        QString error;
        // A fatal failure here leaves SetUp before the optional is dereferenced, and gtest then
        // skips the test body, so no test runs with an unfilled descriptor.
        std::optional<Loopback_endpoint_descriptor> made =
            peer->loopback_descriptor({ u"repositories.read"_s }, 0, &error);
        ASSERT_TRUE(made) << error.toStdString();
        descriptor = *made;
    }

    // Without a carrier, over this test's endpoint root; the file is looked at every 50 ms.
    [[nodiscard]] std::unique_ptr<Corvantic_mobile_transport_source> make_loopback_transport()
    {
        Corvantic_mobile_transport_settings value = settings();
        value.carrier = Connection_carrier::none;
        value.endpoint_descriptor_root = endpoint_root();
        value.observation_configuration.general_interval = std::chrono::milliseconds(50);
        // Long enough that a slow run does not end in a handshake timeout. A retry after one would
        // add a connection and upset the exact counts the tests compare.
        value.handshake_timeout_ms = 30'000;
        value.locator_episode_maximum_rounds = 0;
        return make_transport(std::move(value));
    }

    [[nodiscard]] QString endpoint_root() const { return m_endpoint_root.path(); }

    // Replaces whatever file is in the endpoint root. The error text is reported here, and the
    // result is returned so that callers can stop with ASSERT_TRUE instead of waiting for a
    // connection that cannot come.
    bool write(Loopback_endpoint_descriptor const& value)
    {
        QString error;
        bool const written = corvantic::companion::write_loopback_endpoint_descriptor(
            value, endpoint_root(), &error);
        EXPECT_TRUE(written) << error.toStdString();
        return written;
    }

    // Online over the `number`-th connection of the peer.
    [[nodiscard]] bool online_over(Corvantic_mobile_transport_source const& transport,
        Transport_log const& log, qsizetype number) const
    {
        // The peer's list keeps closed connections, so `number` counts from the start of the test,
        // not the links now open. The comparison is exact: one connection too many fails as well.
        // The log is searched as a whole, so clear it before waiting for a second connection, or
        // the line of the first one satisfies the condition.
        return run_until([&] {
            return Access::phase(transport) == Transport_phase::established
                && !log.matching(u"connection online"_s).isEmpty()
                && peer->connections().size() == number;
        });
    }

    std::unique_ptr<Desktop_peer> peer;
    Loopback_endpoint_descriptor descriptor;

private:
    QTemporaryDir m_peer_root;
    QTemporaryDir m_endpoint_root;
};

TEST_F(Transport_loopback, writing_the_descriptor_brings_the_desktop_online)
{
    auto const transport = make_loopback_transport();
    Transport_log log(*transport);
    transport->start();
    // A missing file is a normal start: the transport goes on searching with the observation
    // armed, and it is the later write that leads to the connection.
    EXPECT_TRUE(Access::endpoint_observation_armed(*transport));
    EXPECT_EQ(Access::phase(*transport), Transport_phase::searching);
    EXPECT_TRUE(peer->connections().isEmpty());

    ASSERT_TRUE(write(descriptor));
    ASSERT_TRUE(online_over(*transport, log, 1)) << log.lines.join(u'\n').toStdString();
    auto const* const connection = peer->connections().first();
    ASSERT_TRUE(connection->authenticated());
    // The hello presents the credential named in the file, which shows that the link was built
    // from this descriptor.
    EXPECT_EQ(connection->hello()->hello.credential_id, descriptor.credential_id);
    EXPECT_EQ(log.last_link.carrier, Connection_carrier::local);
    EXPECT_EQ(log.last_link.address, u"127.0.0.1"_s);
}

TEST_F(Transport_loopback, a_rewritten_descriptor_reconnects_only_for_another_instance_or_port)
{
    // The pipe listens on a port of its own and leads to the peer's port. A descriptor can thus
    // name another port while the connection still arrives at the same peer.
    corvantic::companion::testing::Tcp_link_pipe pipe(peer->desktop().port());
    ASSERT_TRUE(pipe.listening());
    struct Case {
        char const* name;
        std::function<void(Loopback_endpoint_descriptor&)> change;
        bool reconnects;
    };
    QString const epoch = QUuid::createUuid().toString(QUuid::WithoutBraces);
    Case const cases[] {
        { "the same instance and endpoint", [](Loopback_endpoint_descriptor&) {}, false },
        { "another name only",
            [](Loopback_endpoint_descriptor& d) { d.installation_name = u"Renamed"_s; }, false },
        { "another port",
            [&](Loopback_endpoint_descriptor& d) { d.endpoint = peer->endpoint(pipe.port()); },
            true },
        { "another instance",
            [&](Loopback_endpoint_descriptor& d) {
                // The peer takes the new epoch before the changed file is written, so it already
                // agrees with the descriptor when the transport connects again.
                peer->set_instance_epoch(epoch);
                d.instance_epoch = epoch;
            },
            true },
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.name);
        // Undoes what the case before may have changed, both the peer's epoch and the file, so
        // that this case starts from the original descriptor.
        peer->set_instance_epoch(descriptor.instance_epoch);
        ASSERT_TRUE(write(descriptor));
        auto const transport = make_loopback_transport();
        Transport_log log(*transport);
        // The peer outlives the transports of the cases and its count goes on growing. The cases
        // start at 0, 1, 2 and 4, because the third one adds two connections.
        qsizetype const before = peer->connections().size();
        transport->start();
        ASSERT_TRUE(online_over(*transport, log, before + 1))
            << log.lines.join(u'\n').toStdString();
        auto* const first = peer->connections().last();
        quint64 const generation = Access::generation(*transport);
        log.clear();

        Loopback_endpoint_descriptor changed = descriptor;
        c.change(changed);
        ASSERT_TRUE(write(changed));
        if (c.reconnects) {
            ASSERT_TRUE(online_over(*transport, log, before + 2))
                << log.lines.join(u'\n').toStdString();
            EXPECT_TRUE(first->wait_for_close());
            EXPECT_GT(Access::generation(*transport), generation);
            QStringList const states = log.matching(u"connection "_s);
            // Exactly two lines, connecting and then online: the change of endpoint is reported
            // without an offline state in between.
            ASSERT_EQ(states.size(), 2) << states.join(u'\n').toStdString();
            EXPECT_TRUE(states.first().startsWith(u"connection connecting"_s));
            EXPECT_TRUE(states.last().startsWith(u"connection online"_s));
        } else {
            // Read now, whatever the service has delivered so far: the link stays.
            Access::reconcile_loopback_endpoint(*transport);
            // Lets anything the reconcile may have queued run first, so that a close or a new
            // connection would show in the checks below.
            QCoreApplication::processEvents();
            EXPECT_EQ(Access::phase(*transport), Transport_phase::established);
            EXPECT_EQ(Access::generation(*transport), generation);
            EXPECT_FALSE(first->closed());
            EXPECT_EQ(peer->connections().size(), before + 1);
            EXPECT_TRUE(log.matching(u"connection "_s).isEmpty());
        }
    }
}

TEST_F(Transport_loopback, deleting_the_descriptor_drops_the_desktop_until_it_is_written_again)
{
    // Here the file is in place before the start, the opposite order to the first test.
    ASSERT_TRUE(write(descriptor));
    auto const transport = make_loopback_transport();
    Transport_log log(*transport);
    transport->start();
    ASSERT_TRUE(online_over(*transport, log, 1)) << log.lines.join(u'\n').toStdString();
    quint64 const generation = Access::generation(*transport);
    log.clear();

    // Nothing calls the reconcile by hand here, so the offline line has to come from the
    // observation noticing that the file is gone.
    ASSERT_TRUE(
        QFile::remove(corvantic::companion::companion_endpoint_descriptor_path(endpoint_root())));
    ASSERT_TRUE(run_until([&] { return !log.matching(u"connection offline"_s).isEmpty(); }))
        << log.lines.join(u'\n').toStdString();
    EXPECT_EQ(Access::phase(*transport), Transport_phase::searching);
    EXPECT_GT(Access::generation(*transport), generation);
    EXPECT_TRUE(peer->connections().first()->wait_for_close());
    // The observation must outlast the loss of the file, or the descriptor written at the end
    // would go unnoticed.
    EXPECT_TRUE(Access::endpoint_observation_armed(*transport));

    // An invalid file counts as none: nothing is opened.
    QFile broken(corvantic::companion::companion_endpoint_descriptor_path(endpoint_root()));
    ASSERT_TRUE(broken.open(QIODevice::WriteOnly));
    ASSERT_EQ(broken.write("{}"), 2);
    broken.close();
    // Reading at once keeps the next two checks independent of when the observation next looks at
    // the file.
    Access::reconcile_loopback_endpoint(*transport);
    EXPECT_EQ(Access::phase(*transport), Transport_phase::searching);
    EXPECT_EQ(peer->connections().size(), 1);

    ASSERT_TRUE(write(descriptor));
    ASSERT_TRUE(online_over(*transport, log, 2)) << log.lines.join(u'\n').toStdString();
}

TEST_F(Transport_loopback, nothing_is_armed_while_the_transport_may_not_connect)
{
    struct Case {
        char const* name;
        std::function<void(Corvantic_mobile_transport_source&)> hold;
    };
    Case const cases[] {
        { "waiting", [](auto& t) { Access::set_phase(t, Transport_phase::waiting); } },
        { "ended", [](auto& t) { Access::set_phase(t, Transport_phase::ended); } },
        { "manual reconnect required",
            [](auto& t) { Access::set_manual_reconnect_required(t, true); } },
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.name);
        auto const transport = make_loopback_transport();
        EXPECT_FALSE(Access::endpoint_acquisition_allowed(*transport)); // not started
        transport->start();
        ASSERT_TRUE(Access::endpoint_observation_armed(*transport));
        // A rejected trust is not among the holds: acquisition stays allowed in that phase, unlike
        // in the three cases above. The phase is then put back so that each hold is applied to a
        // searching transport.
        Access::set_phase(*transport, Transport_phase::trust_rejected);
        EXPECT_TRUE(Access::endpoint_acquisition_allowed(*transport));
        Access::set_phase(*transport, Transport_phase::searching);

        // A delivery that finds the transport held retires the observation, and opens nothing.
        c.hold(*transport);
        EXPECT_FALSE(Access::endpoint_acquisition_allowed(*transport));
        qsizetype const before = peer->connections().size();
        ASSERT_TRUE(write(descriptor));
        ASSERT_TRUE(run_until([&] { return !Access::endpoint_observation_armed(*transport); }));
        // Arming by hand must have no effect either while the transport is held.
        Access::arm_endpoint_observation(*transport);
        EXPECT_FALSE(Access::endpoint_observation_armed(*transport));
        QCoreApplication::processEvents();
        EXPECT_EQ(peer->connections().size(), before);
        // A file left behind would be found by the transport of the next case, which has to start
        // without a desktop.
        ASSERT_TRUE(QFile::remove(
            corvantic::companion::companion_endpoint_descriptor_path(endpoint_root())));
    }
}

} // namespace
} // namespace corvantic_mobile::testing
