// The host's network-change observer and its view of local interfaces and the default route, run
// for real in a network namespace of this test's own: an interface made there gets addresses and
// routes, and nothing on the host's own interfaces moves.
// Making the namespace needs root; without it, or where the kernel refuses, the test skips.
#include "mobile/src/mobile_network_change_observer.h"
#include "mobile/src/platform/network_path.h"

#include <QProcess>
#include <QStandardPaths>
#include <QTest>

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <unistd.h>

namespace corvantic_mobile {
namespace {

using namespace Qt::Literals::StringLiterals;

constexpr int wait_ms = 30'000;

class Network_change_observer : public testing::Test {
protected:
    void SetUp() override
    {
        if (geteuid() != 0)
            GTEST_SKIP() << "making a network namespace needs root; skipped";
        m_ip = QStandardPaths::findExecutable(u"ip"_s);
        if (m_ip.isEmpty())
            GTEST_SKIP() << "the test needs ip (iproute2); skipped";
        // A namespace belongs to the thread that makes it; this is the main thread, on which the
        // observer opens its socket and from which `ip` is started.
        m_host_namespace = ::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
        if (m_host_namespace < 0 || ::unshare(CLONE_NEWNET) != 0)
            GTEST_SKIP() << "a network namespace cannot be made here; skipped";
        m_in_namespace = true;
        // A dummy interface, or where the kernel has no dummy driver one end of a veth pair.
        QString failure;
        if (!ip({ u"link"_s, u"add"_s, u"cvobs0"_s, u"type"_s, u"dummy"_s }, &failure)
            && !ip({ u"link"_s, u"add"_s, u"cvobs0"_s, u"type"_s, u"veth"_s, u"peer"_s, u"name"_s,
                       u"cvobs1"_s },
                &failure))
            GTEST_SKIP() << "no interface can be made here; skipped: " << failure.toStdString();
        if (!ip({ u"link"_s, u"set"_s, u"cvobs0"_s, u"up"_s }, &failure))
            GTEST_SKIP() << "the interface cannot be brought up; skipped: "
                         << failure.toStdString();
    }

    void TearDown() override
    {
        // The namespace goes away with its last socket once the thread has left it.
        if (m_in_namespace) {
            EXPECT_EQ(::setns(m_host_namespace, CLONE_NEWNET), 0);
        }
        if (m_host_namespace >= 0)
            ::close(m_host_namespace);
    }

    bool ip(QStringList const& arguments, QString* failure = nullptr)
    {
        QProcess process;
        process.start(m_ip, arguments);
        bool const ok = process.waitForFinished(wait_ms)
            && process.exitStatus() == QProcess::NormalExit && process.exitCode() == 0;
        if (!ok && failure)
            *failure = QString::fromUtf8(process.readAllStandardError());
        return ok;
    }

private:
    QString m_ip;
    int m_host_namespace = -1;
    bool m_in_namespace = false;
};

TEST_F(Network_change_observer, reports_an_address_change_until_it_is_stopped)
{
    std::unique_ptr<Mobile_network_change_observer> const observer =
        make_mobile_network_change_observer();
    ASSERT_TRUE(observer);
    EXPECT_FALSE(observer->active());
    int changes = 0;
    ASSERT_TRUE(observer->start([&] { ++changes; }));
    EXPECT_TRUE(observer->active());

    ASSERT_TRUE(ip({ u"address"_s, u"add"_s, u"10.203.0.1/24"_s, u"dev"_s, u"cvobs0"_s }));
    EXPECT_TRUE(QTest::qWaitFor([&] { return changes > 0; }, wait_ms));

    // Once stopped it reports nothing more; a second observer shows the change did happen.
    observer->stop();
    EXPECT_FALSE(observer->active());
    int const changes_when_stopped = changes;
    std::unique_ptr<Mobile_network_change_observer> const witness =
        make_mobile_network_change_observer();
    bool witnessed = false;
    ASSERT_TRUE(witness->start([&] { witnessed = true; }));
    ASSERT_TRUE(ip({ u"address"_s, u"add"_s, u"10.203.1.1/24"_s, u"dev"_s, u"cvobs0"_s }));
    EXPECT_TRUE(QTest::qWaitFor([&] { return witnessed; }, wait_ms));
    EXPECT_EQ(changes, changes_when_stopped);

    // Started again, it reports to the new callback; removing the link is a change as well.
    bool restarted = false;
    ASSERT_TRUE(observer->start([&] { restarted = true; }));
    ASSERT_TRUE(ip({ u"link"_s, u"delete"_s, u"cvobs0"_s }));
    EXPECT_TRUE(QTest::qWaitFor([&] { return restarted; }, wait_ms));
    EXPECT_EQ(changes, changes_when_stopped);
}

TEST_F(Network_change_observer, may_be_destroyed_by_its_own_callback)
{
    std::unique_ptr<Mobile_network_change_observer> observer =
        make_mobile_network_change_observer();
    bool called = false;
    ASSERT_TRUE(observer->start([&] {
        called = true;
        observer.reset();
    }));
    ASSERT_TRUE(ip({ u"address"_s, u"add"_s, u"10.203.2.1/24"_s, u"dev"_s, u"cvobs0"_s }));
    EXPECT_TRUE(QTest::qWaitFor([&] { return called; }, wait_ms));
    EXPECT_FALSE(observer);
}

TEST_F(Network_change_observer, a_local_interface_is_up_not_loopback_and_can_broadcast)
{
    struct Case {
        char const* name;
        bool can_broadcast;
        bool expected;
    };
    auto const check = [](std::initializer_list<Case> cases) {
        for (Case const& c : cases)
            EXPECT_EQ(platform::is_local_interface(QString::fromLatin1(c.name), c.can_broadcast),
                c.expected)
                << c.name << " can_broadcast " << c.can_broadcast;
    };
    check({
        { "cvobs0", true, true },
        { "cvobs0", false, false },
        { "lo", true, false },
        { "cvabsent9", true, false },
    });
    ASSERT_TRUE(ip({ u"link"_s, u"set"_s, u"cvobs0"_s, u"down"_s }));
    check({ { "cvobs0", true, false } });
}

TEST_F(Network_change_observer, the_default_network_is_the_default_route_of_the_lowest_metric)
{
    EXPECT_EQ(platform::default_network_path(), QString()) << "a new namespace has no route";
    ASSERT_TRUE(ip({ u"address"_s, u"add"_s, u"10.203.3.1/24"_s, u"dev"_s, u"cvobs0"_s }));
    EXPECT_EQ(platform::default_network_path(), QString()) << "a subnet route is no default";

    struct Step {
        QStringList command;
        QString expected;
    };
    Step const steps[] = {
        { { u"route"_s, u"add"_s, u"default"_s, u"via"_s, u"10.203.3.254"_s, u"metric"_s, u"20"_s },
            u"cvobs0 via 10.203.3.254"_s },
        { { u"route"_s, u"add"_s, u"default"_s, u"via"_s, u"10.203.3.200"_s, u"metric"_s, u"10"_s },
            u"cvobs0 via 10.203.3.200"_s },
        { { u"route"_s, u"add"_s, u"default"_s, u"dev"_s, u"cvobs0"_s, u"metric"_s, u"5"_s },
            u"cvobs0"_s },
        { { u"route"_s, u"del"_s, u"default"_s, u"dev"_s, u"cvobs0"_s, u"metric"_s, u"5"_s },
            u"cvobs0 via 10.203.3.200"_s },
        { { u"route"_s, u"del"_s, u"default"_s, u"via"_s, u"10.203.3.200"_s, u"metric"_s, u"10"_s },
            u"cvobs0 via 10.203.3.254"_s },
        { { u"link"_s, u"set"_s, u"cvobs0"_s, u"down"_s }, QString() },
    };
    for (Step const& step : steps) {
        QString failure;
        ASSERT_TRUE(ip(step.command, &failure)) << failure.toStdString();
        EXPECT_EQ(platform::default_network_path(), step.expected)
            << step.command.join(u' ').toStdString();
    }
}

} // namespace
} // namespace corvantic_mobile
