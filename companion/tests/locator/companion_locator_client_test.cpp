// The locator client's search over real UDP sockets on 127.0.0.1: settings checks, binding,
// the query schedule, intake passes, discover-only mode and handlers that stop, restart or
// delete the client.

#include "companion/locator/companion_locator_client.h"
#include "companion/tests/channels/channel_test_support.h"
#include "locator_udp_responder.h"

#include <QElapsedTimer>
#include <QSet>
#include <QTimer>
#include <QUdpSocket>

#include <algorithm>
#include <functional>
#include <gtest/gtest.h>
#include <memory>
#include <vector>

namespace corvantic::companion {
namespace {

using namespace Qt::Literals::StringLiterals;
using testing::run_until;

QString const installation = u"0f8fad5b-d9cb-469f-a165-70867728950e"_s;
QString const first_nonce = u"7c9e6679-7425-40de-944b-e07fc1f90ae7"_s;
QString const second_nonce = u"3d813cbb-47fb-42ba-91df-831e1593ac29"_s;
QHostAddress const loopback(QHostAddress::LocalHost);
Locator_interface const loopback_interface { u"lo"_s, loopback, 8, loopback, true, true };
// A documentation address that this host does not have: binding to it fails, nothing is sent.
Locator_interface const foreign_interface { u"doc0"_s, QHostAddress(u"192.0.2.1"_s), 24,
    QHostAddress(u"192.0.2.255"_s), true, true };

Companion_locator_client_settings discover_settings(
    std::uint16_t udp_port, Locator_round_limits limits)
{
    auto const clock = std::make_shared<QElapsedTimer>();
    clock->start();
    Companion_locator_client_settings settings;
    settings.installation_id = installation;
    settings.leaf_certificate_sha256 = QByteArray(32, '\x5a');
    settings.client_id = u"9b2e4c1a-7d3f-4e8b-a6c5-0f1e2d3c4b5a"_s;
    settings.credential_id = u"c56a4180-65aa-42ec-a945-5fd21dec0538"_s;
    settings.credential = u"credential-secret-for-tests"_s;
    settings.interfaces = { loopback_interface };
    settings.udp_port = udp_port;
    settings.round_limits = limits;
    settings.attempt_timeout_ms = 3000;
    settings.clock = [clock] { return clock->elapsed(); };
    settings.discover_only = true;
    return settings;
}

// Everything a client reports, in order.
struct Signal_record {
    QString signal;
    QUrl endpoint;
    QHostAddress local_address;
    Locator_error_code reason = Locator_error_code::none;
};

struct Diagnostic_record {
    QString event;
    QVariantMap fields;
};

class Recorder {
public:
    explicit Recorder(Companion_locator_client* client)
    {
        QObject::connect(client, &Companion_locator_client::diagnostic_event,
            [this](QString const& event, QVariantMap const& fields) {
                diagnostics.push_back({ event, fields });
            });
        QObject::connect(client, &Companion_locator_client::candidate_discovered,
            [this](QUrl const& endpoint) { add(u"discovered"_s, endpoint); });
        QObject::connect(client, &Companion_locator_client::candidate_available,
            [this](QUrl const& endpoint, QHostAddress const& local) {
                add(u"available"_s, endpoint, local);
            });
        QObject::connect(client, &Companion_locator_client::candidate_rejected,
            [this](QUrl const& endpoint, Locator_error_code reason) {
                add(u"rejected"_s, endpoint, {}, reason);
            });
        QObject::connect(client, &Companion_locator_client::endpoint_authenticated,
            [this](QUrl const& endpoint, QHostAddress const& local) {
                add(u"authenticated"_s, endpoint, local);
            });
        QObject::connect(client, &Companion_locator_client::reacquisition_failed,
            [this](Locator_error_code reason) { add(u"failed"_s, {}, {}, reason); });
    }

    [[nodiscard]] qsizetype count(QString const& signal) const
    {
        return std::count_if(signals_seen.cbegin(), signals_seen.cend(),
            [&](Signal_record const& r) { return r.signal == signal; });
    }

    [[nodiscard]] std::vector<Diagnostic_record> of(QString const& event) const
    {
        std::vector<Diagnostic_record> matching;
        std::copy_if(diagnostics.cbegin(), diagnostics.cend(), std::back_inserter(matching),
            [&](Diagnostic_record const& d) { return d.event == event; });
        return matching;
    }

    std::vector<Signal_record> signals_seen;
    std::vector<Diagnostic_record> diagnostics;

private:
    void add(QString signal, QUrl endpoint, QHostAddress local = {},
        Locator_error_code reason = Locator_error_code::none)
    {
        signals_seen.push_back(
            { std::move(signal), std::move(endpoint), std::move(local), reason });
    }
};

QUrl loopback_endpoint(std::uint16_t port)
{
    return QUrl(u"wss://127.0.0.1:%1/companion"_s.arg(port));
}

// A responder on 127.0.0.1 and a discover-only client that queries it.
class Locator_client_search : public ::testing::Test {
protected:
    void TearDown() override { testing::delete_deferred_objects(); }

    void make_client(QList<std::uint16_t> wss_ports, Locator_round_limits limits)
    {
        responder = std::make_unique<test::Udp_locator_responder>(
            loopback, installation, std::move(wss_ports));
        ASSERT_TRUE(responder->bound());
        settings = discover_settings(responder->port(), limits);
        client = std::make_unique<Companion_locator_client>(settings);
        recorder = std::make_unique<Recorder>(client.get());
    }

    Companion_locator_client_settings settings;
    std::unique_ptr<test::Udp_locator_responder> responder;
    std::unique_ptr<Companion_locator_client> client;
    std::unique_ptr<Recorder> recorder;
};

TEST_F(Locator_client_search, discover_only_reports_each_candidate_once_until_the_round_expires)
{
    make_client({ 47001 }, { 3, 8, 50, 100, 1500 });
    QString error = u"stale"_s;
    ASSERT_TRUE(client->start(first_nonce, &error));
    EXPECT_TRUE(error.isEmpty());
    EXPECT_TRUE(client->is_reacquiring());
    ASSERT_TRUE(run_until([&] { return recorder->count(u"failed"_s) == 1; }));

    // Three queries, three replies of one endpoint: reported once, discovered then available.
    ASSERT_EQ(recorder->signals_seen.size(), 3u);
    EXPECT_EQ(recorder->signals_seen[0].signal, u"discovered");
    EXPECT_EQ(recorder->signals_seen[0].endpoint, loopback_endpoint(47001));
    EXPECT_EQ(recorder->signals_seen[1].signal, u"available");
    EXPECT_EQ(recorder->signals_seen[1].endpoint, loopback_endpoint(47001));
    EXPECT_EQ(recorder->signals_seen[1].local_address, loopback);
    EXPECT_EQ(recorder->signals_seen[2].reason, Locator_error_code::round_expired);
    EXPECT_FALSE(client->is_reacquiring());

    ASSERT_EQ(responder->queries().size(), 3);
    QSet<QByteArray> const distinct { responder->queries()[0].datagram,
        responder->queries()[1].datagram, responder->queries()[2].datagram };
    EXPECT_EQ(distinct.size(), 3) << "every query carries its own nonce";
    EXPECT_EQ(*decode_locator_query(responder->queries()[0].datagram).value,
        (Locator_query { installation, first_nonce }));
}

TEST_F(Locator_client_search, a_successful_start_reports_bind_query_and_start)
{
    make_client({ 47001 }, { 1, 8, 50, 100, 1500 });
    ASSERT_TRUE(client->start(first_nonce, nullptr));

    std::vector<QString> events;
    for (Diagnostic_record const& d : recorder->diagnostics)
        events.push_back(d.event);
    EXPECT_EQ(events,
        (std::vector<QString> {
            u"locator_client_bind"_s, u"locator_initial_query"_s, u"locator_client_start"_s }));
    QVariantMap const bind = recorder->diagnostics[0].fields;
    EXPECT_EQ(bind.value(u"interface"_s).toString(), u"lo");
    EXPECT_EQ(bind.value(u"local_address"_s).toString(), u"127.0.0.1");
    EXPECT_EQ(bind.value(u"outcome"_s).toString(), u"bound");
    EXPECT_TRUE(bind.contains(u"socket_error"_s));

    QVariantMap const query = recorder->diagnostics[1].fields;
    QByteArray const expected = encode_locator_query({ installation, first_nonce }, nullptr);
    EXPECT_EQ(query.value(u"destination_address"_s).toString(), u"127.0.0.1");
    EXPECT_EQ(query.value(u"destination_port"_s).toInt(), responder->port());
    EXPECT_EQ(query.value(u"expected_bytes"_s).toLongLong(), expected.size());
    EXPECT_EQ(query.value(u"written_bytes"_s).toLongLong(), expected.size());
    EXPECT_EQ(query.value(u"interface"_s).toString(), u"lo");
    EXPECT_EQ(query.value(u"outcome"_s).toString(), u"sent");
    EXPECT_TRUE(query.contains(u"socket_error"_s));

    QVariantMap const started = recorder->diagnostics[2].fields;
    EXPECT_EQ(started.value(u"outcome"_s).toString(), u"started");
    EXPECT_EQ(started.value(u"eligible_interface_count"_s).toLongLong(), 1);
}

struct Invalid_settings_case {
    char const* name;
    std::function<void(Companion_locator_client_settings&, QString&)> spoil;
    qint64 usable_interfaces = 1;
};

void PrintTo(Invalid_settings_case const& test_case, std::ostream* out)
{
    *out << test_case.name;
}

class Locator_client_settings : public ::testing::TestWithParam<Invalid_settings_case> { };

TEST_P(Locator_client_settings, are_refused_at_start)
{
    Companion_locator_client_settings settings =
        discover_settings(47000, { 3, 8, 250, 1000, 5000 });
    QString nonce = first_nonce;
    GetParam().spoil(settings, nonce);
    Companion_locator_client client(settings);
    Recorder recorder(&client);
    QString error;
    EXPECT_FALSE(client.start(nonce, &error));
    EXPECT_EQ(error, u"locator client settings are invalid or unbounded");
    EXPECT_FALSE(client.is_reacquiring());
    ASSERT_EQ(recorder.diagnostics.size(), 1u);
    EXPECT_EQ(recorder.diagnostics[0].event, u"locator_client_start");
    EXPECT_EQ(recorder.diagnostics[0].fields.value(u"outcome"_s).toString(), u"invalid_settings");
    EXPECT_EQ(recorder.diagnostics[0].fields.value(u"eligible_interface_count"_s).toLongLong(),
        GetParam().usable_interfaces);
}

using Spoiled = Companion_locator_client_settings;
INSTANTIATE_TEST_SUITE_P(Cases, Locator_client_settings,
    ::testing::Values(Invalid_settings_case { "short_pin",
                          [](Spoiled& s, QString&) { s.leaf_certificate_sha256.chop(1); } },
        Invalid_settings_case { "upper_case_client_id",
            [](Spoiled& s, QString&) { s.client_id = s.client_id.toUpper(); } },
        Invalid_settings_case { "other_installation_form",
            [](Spoiled& s, QString&) { s.installation_id = u"desktop"_s; } },
        Invalid_settings_case {
            "bad_credential_id", [](Spoiled& s, QString&) { s.credential_id.clear(); } },
        Invalid_settings_case {
            "empty_credential", [](Spoiled& s, QString&) { s.credential.clear(); } },
        Invalid_settings_case { "port_zero", [](Spoiled& s, QString&) { s.udp_port = 0; } },
        Invalid_settings_case {
            "attempt_timeout_zero", [](Spoiled& s, QString&) { s.attempt_timeout_ms = 0; } },
        Invalid_settings_case { "round_beyond_a_timer",
            [](Spoiled& s, QString&) { s.round_limits.round_duration_ms = 2'147'483'648; } },
        Invalid_settings_case { "retry_beyond_a_timer",
            [](Spoiled& s, QString&) { s.round_limits.max_retry_ms = 2'147'483'648; } },
        Invalid_settings_case {
            "too_many_queries", [](Spoiled& s, QString&) { s.round_limits.max_queries = 65; } },
        Invalid_settings_case { "no_clock", [](Spoiled& s, QString&) { s.clock = nullptr; } },
        Invalid_settings_case { "negative_clock",
            [](Spoiled& s, QString&) { s.clock = [] { return std::int64_t { -5 }; }; } },
        Invalid_settings_case { "bad_nonce", [](Spoiled&, QString& n) { n = n.toUpper(); } },
        Invalid_settings_case { "no_usable_interface",
            [](Spoiled& s, QString&) {
                s.interfaces = { loopback_interface };
                s.interfaces[0].is_running = false;
            },
            0 }),
    [](auto const& test_case) { return std::string(test_case.param.name); });

TEST(Locator_client_binding, an_interface_that_does_not_bind_is_reported_and_skipped)
{
    test::Udp_locator_responder responder(loopback, installation, { 47001 });
    Companion_locator_client_settings settings =
        discover_settings(responder.port(), { 1, 8, 50, 100, 1500 });
    settings.interfaces = { foreign_interface, loopback_interface };
    Companion_locator_client client(settings);
    Recorder recorder(&client);
    ASSERT_TRUE(client.start(first_nonce, nullptr));

    std::vector<Diagnostic_record> const binds = recorder.of(u"locator_client_bind"_s);
    ASSERT_EQ(binds.size(), 2u);
    EXPECT_EQ(binds[0].fields.value(u"interface"_s).toString(), u"doc0");
    EXPECT_EQ(binds[0].fields.value(u"outcome"_s).toString(), u"failed");
    EXPECT_EQ(binds[0].fields.value(u"socket_error"_s).toInt(),
        QAbstractSocket::SocketAddressNotAvailableError);
    EXPECT_EQ(binds[1].fields.value(u"outcome"_s).toString(), u"bound");
    EXPECT_EQ(recorder.of(u"locator_initial_query"_s).size(), 1u);
    EXPECT_EQ(recorder.of(u"locator_client_start"_s)[0]
                  .fields.value(u"eligible_interface_count"_s)
                  .toLongLong(),
        2);
    ASSERT_TRUE(run_until([&] { return recorder.count(u"available"_s) == 1; }));
    testing::delete_deferred_objects();
}

TEST(Locator_client_binding, no_bound_interface_fails_the_start)
{
    Companion_locator_client_settings settings = discover_settings(47000, { 1, 8, 50, 100, 1500 });
    settings.interfaces = { foreign_interface };
    Companion_locator_client client(settings);
    Recorder recorder(&client);
    QString error;
    EXPECT_FALSE(client.start(first_nonce, &error));
    EXPECT_EQ(error, u"locator client could not bind an eligible interface");
    EXPECT_FALSE(client.is_reacquiring());
    EXPECT_EQ(recorder.diagnostics.size(), 1u); // the bind, nothing after it
    testing::delete_deferred_objects();
}

TEST(Locator_client_sending, an_initial_query_that_goes_out_nowhere_fails_the_start)
{
    Companion_locator_client_settings settings = discover_settings(47000, { 3, 8, 50, 100, 1500 });
    std::vector<qint64> const results { -1, 10 };
    for (qint64 const result : results) {
        int calls = 0;
        settings.send_datagram = [&](QUdpSocket&, QByteArray const&, Locator_interface const& i,
                                     std::uint16_t port) {
            ++calls;
            EXPECT_EQ(i, loopback_interface);
            EXPECT_EQ(port, 47000);
            return result;
        };
        Companion_locator_client client(settings);
        Recorder recorder(&client);
        QString error;
        EXPECT_FALSE(client.start(first_nonce, &error));
        EXPECT_EQ(error, u"locator client could not send its initial query");
        EXPECT_FALSE(client.is_reacquiring());
        EXPECT_EQ(calls, 1);
        std::vector<Diagnostic_record> const query = recorder.of(u"locator_initial_query"_s);
        ASSERT_EQ(query.size(), 1u);
        EXPECT_EQ(query[0].fields.value(u"outcome"_s).toString(), u"failed");
        EXPECT_EQ(query[0].fields.value(u"written_bytes"_s).toLongLong(), result);
        std::vector<Diagnostic_record> const start = recorder.of(u"locator_client_start"_s);
        ASSERT_EQ(start.size(), 1u);
        EXPECT_EQ(start[0].fields.value(u"outcome"_s).toString(), u"initial_query_failed");
        testing::delete_deferred_objects();
    }
}

TEST_F(Locator_client_search, twenty_waiting_replies_are_taken_as_sixteen_then_four)
{
    Locator_round_limits const limits { 1, 64, 50, 100, 5000 };
    make_client({}, limits); // the responder stays quiet: the test answers by hand
    std::optional<qsizetype> first_pass;
    QObject::connect(client.get(), &Companion_locator_client::candidate_discovered, [&] {
        // Runs once the current pass has ended, before the next one.
        if (recorder->count(u"discovered"_s) == 1)
            QTimer::singleShot(0, [&] { first_pass = recorder->count(u"discovered"_s); });
    });
    ASSERT_TRUE(client->start(first_nonce, nullptr));
    ASSERT_TRUE(run_until([&] { return responder->queries().size() == 1; }));

    quint16 const client_port = responder->queries()[0].source_port;
    for (std::uint16_t port = 47001; port <= 47020; ++port) {
        QByteArray const reply = encode_locator_reply({ installation, first_nonce, port }, nullptr);
        ASSERT_EQ(responder->socket().writeDatagram(reply, loopback, client_port), reply.size());
    }
    ASSERT_TRUE(run_until([&] { return recorder->count(u"discovered"_s) == 20; }));
    ASSERT_TRUE(run_until([&] { return first_pass.has_value(); }));
    EXPECT_EQ(*first_pass, 16);
    for (std::uint16_t i = 0; i < 20; ++i)
        EXPECT_EQ(recorder->signals_seen[2 * i].endpoint, loopback_endpoint(47001 + i));
}

enum class Handler_action { stop, restart, destroy };

class Locator_client_handler : public Locator_client_search,
                               public ::testing::WithParamInterface<Handler_action> { };

TEST_P(Locator_client_handler, ends_the_pass_at_the_first_candidate)
{
    // One query answered from two ports: two candidates in one pass.
    make_client({ 47001, 47002 }, { 1, 8, 50, 100, 1000 });
    Handler_action const action = GetParam();
    bool handled = false;
    QObject::connect(client.get(), &Companion_locator_client::candidate_discovered, [&] {
        if (handled)
            return;
        handled = true;
        if (action == Handler_action::stop)
            client->stop();
        else if (action == Handler_action::restart)
            EXPECT_TRUE(client->start(second_nonce, nullptr));
        else
            client.reset();
    });
    ASSERT_TRUE(client->start(first_nonce, nullptr));
    ASSERT_TRUE(run_until([&] { return handled; }));

    if (action == Handler_action::restart) {
        // The old search falls silent; the new one finds both candidates and then expires.
        ASSERT_TRUE(run_until([&] { return recorder->count(u"failed"_s) == 1; }));
        EXPECT_EQ(recorder->count(u"discovered"_s), 3);
        EXPECT_EQ(recorder->signals_seen[1].signal, u"discovered");
        EXPECT_EQ(recorder->signals_seen[1].endpoint, loopback_endpoint(47001));
        EXPECT_EQ(recorder->count(u"available"_s), 2);
        EXPECT_EQ(responder->queries().size(), 2);
        return;
    }
    // A later query or expiry would show up as a signal or at the responder.
    bool waited = false;
    QTimer::singleShot(1500, [&] { waited = true; });
    ASSERT_TRUE(run_until([&] { return waited; }));
    ASSERT_EQ(recorder->signals_seen.size(), 1u);
    EXPECT_EQ(recorder->signals_seen[0].signal, u"discovered");
    EXPECT_EQ(responder->queries().size(), 1);
    if (client) {
        EXPECT_FALSE(client->is_reacquiring());
    }
}

INSTANTIATE_TEST_SUITE_P(Actions, Locator_client_handler,
    ::testing::Values(Handler_action::stop, Handler_action::restart, Handler_action::destroy),
    [](auto const& test_case) {
        switch (test_case.param) {
        case Handler_action::stop:
            return "stop";
        case Handler_action::restart:
            return "restart";
        case Handler_action::destroy:
            return "destroy";
        }
        return "unknown";
    });

TEST_F(Locator_client_search, a_second_start_ends_the_running_search_silently)
{
    make_client({ 47001 }, { 3, 8, 50, 100, 1000 });
    ASSERT_TRUE(client->start(first_nonce, nullptr));
    ASSERT_TRUE(run_until([&] { return recorder->count(u"available"_s) == 1; }));
    ASSERT_TRUE(client->start(second_nonce, nullptr));
    ASSERT_TRUE(run_until([&] { return recorder->count(u"failed"_s) == 1; }));
    // Let the first round's end pass as well: it must not show.
    bool waited = false;
    QTimer::singleShot(1200, [&] { waited = true; });
    ASSERT_TRUE(run_until([&] { return waited; }));
    EXPECT_EQ(recorder->count(u"failed"_s), 1);
    EXPECT_EQ(recorder->count(u"discovered"_s), 2);
    auto const carries_second_nonce = [](test::Received_query const& query) {
        return decode_locator_query(query.datagram).value->nonce == second_nonce;
    };
    EXPECT_TRUE(std::any_of(
        responder->queries().cbegin(), responder->queries().cend(), carries_second_nonce));
}

TEST_F(Locator_client_search, stop_is_silent_and_the_client_can_start_again)
{
    make_client({ 47001 }, { 3, 8, 50, 100, 1000 });
    ASSERT_TRUE(client->start(first_nonce, nullptr));
    client->stop();
    EXPECT_FALSE(client->is_reacquiring());
    ASSERT_TRUE(client->start(second_nonce, nullptr));
    ASSERT_TRUE(run_until([&] { return recorder->count(u"failed"_s) == 1; }));
    EXPECT_EQ(recorder->count(u"discovered"_s), 1);
}

} // namespace
} // namespace corvantic::companion
