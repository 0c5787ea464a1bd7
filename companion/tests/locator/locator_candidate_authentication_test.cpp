// Trials of locator candidates over real sockets on 127.0.0.1: the UDP responder names the
// candidates, and each candidate port is a TLS test desktop, a server that accepts and stays
// silent, or nothing at all.

#include "companion/locator/companion_locator_client.h"
#include "companion/tests/channels/channel_test_support.h"
#include "locator_probe_desktop.h"
#include "locator_udp_responder.h"

#include <QElapsedTimer>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTimer>

#include <gtest/gtest.h>
#include <memory>
#include <optional>
#include <vector>

namespace corvantic::companion {
namespace {

using namespace Qt::Literals::StringLiterals;
using testing::desktop_installation_id;
using testing::run_until;

QString const nonce = u"7c9e6679-7425-40de-944b-e07fc1f90ae7"_s;
QString const client_id = u"9b2e4c1a-7d3f-4e8b-a6c5-0f1e2d3c4b5a"_s;
QString const credential_id = u"c56a4180-65aa-42ec-a945-5fd21dec0538"_s;
QString const credential = u"credential-secret-for-tests"_s;
QHostAddress const loopback(QHostAddress::LocalHost);

struct Outcome {
    QString signal;
    QUrl endpoint;
    Locator_error_code reason = Locator_error_code::none;
    QHostAddress local_address;

    friend bool operator==(Outcome const&, Outcome const&) = default;
};

void PrintTo(Outcome const& outcome, std::ostream* out)
{
    *out << outcome.signal.toStdString() << ' ' << outcome.endpoint.toString().toStdString()
         << " reason " << static_cast<int>(outcome.reason);
}

QUrl candidate(std::uint16_t port)
{
    return QUrl(u"wss://127.0.0.1:%1/companion"_s.arg(port));
}

// Accepts connections and never says a word, so a TLS handshake over it never ends.
class Silent_server {
public:
    Silent_server()
    {
        EXPECT_TRUE(m_server.listen(loopback, 0));
        QObject::connect(&m_server, &QTcpServer::newConnection, [this] {
            while (QTcpSocket* const socket = m_server.nextPendingConnection())
                m_held.emplace_back(socket);
        });
    }

    [[nodiscard]] std::uint16_t port() const { return m_server.serverPort(); }

private:
    QTcpServer m_server;
    std::vector<std::unique_ptr<QTcpSocket>> m_held;
};

// A port on which nothing listens.
std::uint16_t closed_port()
{
    QTcpServer server;
    EXPECT_TRUE(server.listen(loopback, 0));
    return server.serverPort();
}

class Candidate_trials : public ::testing::Test {
protected:
    void TearDown() override
    {
        client.reset();
        testing::delete_deferred_objects();
    }

    // Starts an ordinary search whose responder names the candidates at `ports`, in order.
    void search(QList<std::uint16_t> const& ports, Locator_round_limits limits,
        std::int32_t attempt_timeout_ms)
    {
        responder =
            std::make_unique<test::Udp_locator_responder>(loopback, desktop_installation_id, ports);
        ASSERT_TRUE(responder->bound());
        auto const clock = std::make_shared<QElapsedTimer>();
        clock->start();
        Companion_locator_client_settings settings;
        settings.installation_id = desktop_installation_id;
        settings.leaf_certificate_sha256 = material.certificate_sha256();
        settings.client_id = client_id;
        settings.credential_id = credential_id;
        settings.credential = credential;
        settings.interfaces = { { u"lo"_s, loopback, 8, loopback, true, true } };
        settings.udp_port = responder->port();
        settings.round_limits = limits;
        settings.attempt_timeout_ms = attempt_timeout_ms;
        settings.clock = [clock] { return clock->elapsed(); };
        client = std::make_unique<Companion_locator_client>(settings);
        record();
        ASSERT_TRUE(client->start(nonce, nullptr));
    }

    void record()
    {
        Companion_locator_client* const c = client.get();
        QObject::connect(c, &Companion_locator_client::candidate_rejected,
            [this](QUrl const& endpoint, Locator_error_code reason) {
                outcomes.push_back({ u"rejected"_s, endpoint, reason, {} });
            });
        QObject::connect(c, &Companion_locator_client::endpoint_authenticated,
            [this](QUrl const& endpoint, QHostAddress const& local) {
                outcomes.push_back({ u"authenticated"_s, endpoint, {}, local });
            });
        QObject::connect(
            c, &Companion_locator_client::reacquisition_failed, [this](Locator_error_code reason) {
                outcomes.push_back({ u"failed"_s, {}, reason, {} });
            });
    }

    [[nodiscard]] bool ended() const
    {
        return !outcomes.empty()
            && (outcomes.back().signal == u"failed" || outcomes.back().signal == u"authenticated");
    }

    testing::Tls_test_material const material = testing::make_tls_test_material();
    std::unique_ptr<test::Udp_locator_responder> responder;
    std::unique_ptr<Companion_locator_client> client;
    std::vector<Outcome> outcomes;
};

TEST_F(Candidate_trials, candidates_that_fail_are_rejected_in_order_until_the_round_ends)
{
    Silent_server silent;
    std::uint16_t const nothing = closed_port();
    search({ nothing, silent.port() }, { 1, 8, 50, 100, 2000 }, 300);
    ASSERT_TRUE(run_until([&] { return ended(); }));

    EXPECT_EQ(outcomes,
        (std::vector<Outcome> {
            { u"rejected"_s, candidate(nothing), Locator_error_code::connection_failed, {} },
            { u"rejected"_s, candidate(silent.port()), Locator_error_code::attempt_timed_out, {} },
            { u"failed"_s, {}, Locator_error_code::round_expired, {} } }));
    EXPECT_FALSE(client->is_reacquiring());
}

TEST_F(Candidate_trials, a_wrong_pin_is_rejected_as_authentication)
{
    testing::Tls_test_material const other = testing::make_tls_test_material();
    testing::Test_desktop impostor(testing::listener_tls(other));
    ASSERT_TRUE(impostor.listening());
    auto const port = static_cast<std::uint16_t>(impostor.endpoint().port());
    search({ port }, { 1, 8, 50, 100, 2000 }, 3000);
    ASSERT_TRUE(run_until([&] { return ended(); }));

    ASSERT_EQ(outcomes.size(), 2u);
    EXPECT_EQ(outcomes[0],
        (Outcome {
            u"rejected"_s, candidate(port), Locator_error_code::authentication_rejected, {} }));
    EXPECT_EQ(outcomes[1].reason, Locator_error_code::round_expired);
}

TEST_F(Candidate_trials, the_round_ending_during_a_trial_rejects_it_before_failing)
{
    Silent_server silent;
    search({ silent.port() }, { 1, 8, 50, 100, 600 }, 3000);
    ASSERT_TRUE(run_until([&] { return ended(); }));
    EXPECT_EQ(outcomes,
        (std::vector<Outcome> {
            { u"rejected"_s, candidate(silent.port()), Locator_error_code::attempt_timed_out, {} },
            { u"failed"_s, {}, Locator_error_code::round_expired, {} } }));
}

TEST_F(Candidate_trials, stopping_in_the_expiry_rejection_suppresses_the_failure)
{
    Silent_server silent;
    search({ silent.port() }, { 1, 8, 50, 100, 600 }, 3000);
    QObject::connect(
        client.get(), &Companion_locator_client::candidate_rejected, [this] { client->stop(); });
    ASSERT_TRUE(run_until([&] { return !outcomes.empty(); }));
    bool waited = false;
    QTimer::singleShot(300, [&] { waited = true; });
    ASSERT_TRUE(run_until([&] { return waited; }));
    ASSERT_EQ(outcomes.size(), 1u);
    EXPECT_EQ(outcomes[0].reason, Locator_error_code::attempt_timed_out);
}

TEST_F(Candidate_trials, a_rejection_handler_may_delete_the_client)
{
    testing::Tls_test_material const other = testing::make_tls_test_material();
    testing::Test_desktop impostor(testing::listener_tls(other));
    ASSERT_TRUE(impostor.listening());
    Silent_server silent;
    search({ static_cast<std::uint16_t>(impostor.endpoint().port()), silent.port() },
        { 1, 8, 50, 100, 2000 }, 3000);
    QObject::connect(
        client.get(), &Companion_locator_client::candidate_rejected, [this] { client.reset(); });
    ASSERT_TRUE(run_until([&] { return client == nullptr; }));
    bool waited = false;
    QTimer::singleShot(300, [&] { waited = true; });
    ASSERT_TRUE(run_until([&] { return waited; }));
    ASSERT_EQ(outcomes.size(), 1u);
    EXPECT_EQ(outcomes[0].reason, Locator_error_code::authentication_rejected);
}

TEST_F(Candidate_trials, a_probed_notice_authenticates_the_endpoint_and_ends_the_search)
{
    test::Locator_probe_desktop desktop(testing::listener_tls(material), desktop_installation_id,
        test::Probe_answer::probed_notice);
    ASSERT_TRUE(desktop.listen(loopback, nullptr));
    search({ desktop.port() }, { 3, 8, 50, 100, 2000 }, 3000);
    std::optional<bool> reacquiring_in_handler;
    QObject::connect(client.get(), &Companion_locator_client::endpoint_authenticated,
        [this, &reacquiring_in_handler] { reacquiring_in_handler = client->is_reacquiring(); });
    ASSERT_TRUE(run_until([&] { return ended(); }));
    EXPECT_EQ(outcomes,
        (std::vector<Outcome> { { u"authenticated"_s, candidate(desktop.port()),
            Locator_error_code::none, loopback } }));
    EXPECT_EQ(reacquiring_in_handler, false);

    ASSERT_EQ(desktop.hellos().size(), 1);
    Hello_message const& hello = desktop.hellos()[0];
    EXPECT_EQ(hello.protocol_major, 1);
    EXPECT_EQ(hello.protocol_minor, 0);
    EXPECT_EQ(hello.installation_id, desktop_installation_id);
    EXPECT_EQ(hello.client_id, client_id);
    EXPECT_EQ(hello.credential_id, credential_id);
    EXPECT_EQ(hello.credential, credential);
    EXPECT_EQ(hello.capability_versions,
        (Capability_version_offers { { u"connection.ownership"_s, { 1 } } }));
    EXPECT_EQ(
        hello.connection_attempt, (Connection_attempt { nonce, 1, Connection_intent::probe, {} }));

    // Nothing of the search follows: no further query, trial or signal.
    qsizetype const queries = responder->queries().size();
    bool waited = false;
    QTimer::singleShot(500, [&] { waited = true; });
    ASSERT_TRUE(run_until([&] { return waited; }));
    EXPECT_EQ(outcomes.size(), 1u);
    EXPECT_EQ(responder->queries().size(), queries);
    EXPECT_EQ(desktop.hellos().size(), 1);
}

TEST_F(Candidate_trials, a_wrong_pin_gives_way_to_the_next_candidate)
{
    testing::Tls_test_material const other = testing::make_tls_test_material();
    test::Locator_probe_desktop impostor(
        testing::listener_tls(other), desktop_installation_id, test::Probe_answer::probed_notice);
    test::Locator_probe_desktop desktop(testing::listener_tls(material), desktop_installation_id,
        test::Probe_answer::probed_notice);
    ASSERT_TRUE(impostor.listen(loopback, nullptr));
    ASSERT_TRUE(desktop.listen(loopback, nullptr));
    search({ impostor.port(), desktop.port() }, { 1, 8, 50, 100, 2000 }, 3000);
    ASSERT_TRUE(run_until([&] { return ended(); }));
    EXPECT_EQ(outcomes,
        (std::vector<Outcome> { { u"rejected"_s, candidate(impostor.port()),
                                    Locator_error_code::authentication_rejected, {} },
            { u"authenticated"_s, candidate(desktop.port()), Locator_error_code::none,
                loopback } }));
    EXPECT_TRUE(impostor.hellos().isEmpty()) << "nothing is sent to an untrusted peer";
}

struct Answer_case {
    char const* name;
    test::Probe_answer answer;
    Locator_error_code reason;
};

void PrintTo(Answer_case const& answer, std::ostream* out)
{
    *out << answer.name;
}

class Candidate_answers : public Candidate_trials,
                          public ::testing::WithParamInterface<Answer_case> { };

TEST_P(Candidate_answers, that_prove_nothing_reject_the_candidate)
{
    test::Locator_probe_desktop desktop(
        testing::listener_tls(material), desktop_installation_id, GetParam().answer);
    ASSERT_TRUE(desktop.listen(loopback, nullptr));
    search({ desktop.port() }, { 1, 8, 50, 100, 1500 }, 500);
    ASSERT_TRUE(run_until([&] { return ended(); }));
    EXPECT_EQ(outcomes,
        (std::vector<Outcome> { { u"rejected"_s, candidate(desktop.port()), GetParam().reason, {} },
            { u"failed"_s, {}, Locator_error_code::round_expired, {} } }));
    EXPECT_EQ(desktop.hellos().size(), 1);
}

INSTANTIATE_TEST_SUITE_P(Answers, Candidate_answers,
    ::testing::Values(Answer_case { "welcome", test::Probe_answer::welcome,
                          Locator_error_code::connection_failed },
        Answer_case { "displaced", test::Probe_answer::displaced_notice,
            Locator_error_code::connection_failed },
        Answer_case { "connect_intent", test::Probe_answer::connect_intent_notice,
            Locator_error_code::connection_failed },
        Answer_case { "other_attempt", test::Probe_answer::other_attempt_notice,
            Locator_error_code::connection_failed },
        Answer_case { "other_installation", test::Probe_answer::other_installation_notice,
            Locator_error_code::installation_mismatch },
        Answer_case {
            "silence", test::Probe_answer::silence, Locator_error_code::attempt_timed_out }),
    [](auto const& test_case) { return std::string(test_case.param.name); });

} // namespace
} // namespace corvantic::companion
