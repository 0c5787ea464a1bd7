// A query sender and a responder talking over UDP on 127.0.0.1/8, with the round and the guard
// deciding each step. Time is given explicitly; only the sockets and the event loop are real.

#include "companion/locator/locator_round.h"
#include "locator_test_responder.h"

#include <QEventLoop>
#include <QNetworkDatagram>
#include <QTimer>
#include <QUdpSocket>

#include <functional>
#include <gtest/gtest.h>
#include <memory>
#include <vector>

namespace corvantic::companion {
namespace {

using namespace Qt::Literals::StringLiterals;

QString const installation = u"0f8fad5b-d9cb-469f-a165-70867728950e"_s;
QString const initial_nonce = u"7c9e6679-7425-40de-944b-e07fc1f90ae7"_s;
QHostAddress const loopback(QHostAddress::LocalHost);
QHostAddress const second_loopback(u"127.0.0.2"_s);
std::uint16_t const wss_port = 47001;

// Port 0 lets the system choose a free port, which callers read back with localPort(). A failed
// bind is recorded with EXPECT_TRUE because ASSERT_TRUE can't be used in a function that returns a
// value.
std::unique_ptr<QUdpSocket> bound_socket(QHostAddress const& address)
{
    auto socket = std::make_unique<QUdpSocket>();
    EXPECT_TRUE(socket->bind(address, 0)) << socket->errorString().toStdString();
    return socket;
}

// Answers every query on 127.0.0.1 through the guard, from each of its reply sockets.
class Udp_responder {
public:
    explicit Udp_responder(QList<QHostAddress> const& reply_from)
        : m_socket(bound_socket(loopback))
    {
        for (QHostAddress const& address : reply_from)
            m_reply_sockets.push_back(bound_socket(address));
        // The handler captures this, so the responder must not be moved after construction; the
        // fixture keeps it behind a unique_ptr.
        QObject::connect(m_socket.get(), &QUdpSocket::readyRead, [this] { read(); });
    }

    std::uint16_t port() const { return m_socket->localPort(); }
    QList<Locator_error_code> const& outcomes() const { return m_outcomes; }

private:
    void read()
    {
        while (m_socket->hasPendingDatagrams()) {
            // 513 is one more than the size limit, so a longer datagram is cut but still fails the
            // size check, whereas a 512-byte buffer could make it look acceptable.
            QNetworkDatagram const query = m_socket->receiveDatagram(513);
            test::Responder_answer const answer = test::answer_locator_query(
                m_guard, query.data(), query.senderAddress(), installation, wss_port, 100);
            // Refusals are recorded as well as answers, so a test can wait for a query that brings
            // no reply.
            m_outcomes.append(answer.outcome);
            // With two reply sockets, one query produces two replies with different source
            // addresses, both sent to the address and port the query came from.
            for (auto const& socket : m_reply_sockets) {
                if (!answer.reply.isEmpty())
                    socket->writeDatagram(answer.reply, query.senderAddress(),
                                          static_cast<quint16>(query.senderPort()));
            }
        }
    }

    std::unique_ptr<QUdpSocket> m_socket;
    std::vector<std::unique_ptr<QUdpSocket>> m_reply_sockets;
    // Kept across queries, because a repeat can be recognised only if the guard remembers the
    // earlier query.
    Locator_request_guard m_guard{test::test_responder_limits};
    QList<Locator_error_code> m_outcomes;
};

// The sender's half: one socket on the interface's address, every datagram it receives offered
// to the round.
class Exchange : public testing::Test {
protected:
    // Has to run before send(), which uses the sockets made here. The interface's destination is
    // the loopback address itself, so queries go straight to the responder and nothing is
    // broadcast.
    void start(int prefix_length, QList<QHostAddress> const& reply_from)
    {
        interface = {u"lo"_s, loopback, prefix_length, loopback, true, true};
        responder = std::make_unique<Udp_responder>(reply_from);
        sender = bound_socket(interface.local_address);
        QObject::connect(sender.get(), &QUdpSocket::readyRead, [this] {
            while (sender->hasPendingDatagrams()) {
                QNetworkDatagram const datagram = sender->receiveDatagram(513);
                results.push_back(
                    round.admit_reply(datagram.data(), datagram.senderAddress(), interface, 1));
            }
        });
    }

    void send(QByteArray const& datagram)
    {
        // A failed ASSERT leaves just this function, so the calling test still goes on to
        // run_until().
        ASSERT_EQ(sender->writeDatagram(datagram, interface.destination_address, responder->port()),
                  datagram.size());
    }

    // Runs the event loop until `done` holds; a generous guard ends a hang as a failure.
    void run_until(std::function<bool()> const& done)
    {
        QEventLoop loop;
        QTimer check;
        QObject::connect(&check, &QTimer::timeout, [&] {
            if (done())
                loop.quit();
        });
        check.start(1);
        // Passing the loop as context drops this 20-second timer when the loop is destroyed, so it
        // can't fire later on captured references that are gone.
        QTimer::singleShot(20'000, &loop, [&] {
            ADD_FAILURE() << "the exchange did not complete";
            loop.quit();
        });
        loop.exec();
    }

    Locator_round round{installation, initial_nonce, 0, {3, 8, 250, 1000, 5000}};
    Locator_interface interface;
    std::unique_ptr<Udp_responder> responder;
    std::unique_ptr<QUdpSocket> sender;
    std::vector<Locator_result<Locator_candidate>> results;
};

TEST_F(Exchange, a_query_is_answered_once_and_its_reply_admitted)
{
    start(8, {loopback});
    std::optional<QByteArray> const query = round.query_due(0, nullptr);
    ASSERT_TRUE(query.has_value());
    send(*query);
    send(*query); // the same query again: the guard refuses the replay
    // Both counts are needed: the reply to the first query could arrive before the responder has
    // read the second one.
    run_until([&] { return responder->outcomes().size() == 2 && results.size() == 1; });

    EXPECT_EQ(
        responder->outcomes(),
        (QList<Locator_error_code>{Locator_error_code::none, Locator_error_code::duplicate_query}));
    ASSERT_EQ(results.size(), 1u);
    ASSERT_TRUE(results[0].ok()) << results[0].error.message.toStdString();
    EXPECT_EQ(results[0].value->endpoint.toString(), u"wss://127.0.0.1:47001/companion");
    EXPECT_EQ(results[0].value->local_address, loopback);
}

TEST_F(Exchange, a_reply_from_outside_the_subnet_is_refused)
{
    start(32, {loopback, second_loopback});
    std::optional<QByteArray> const query = round.query_due(0, nullptr);
    ASSERT_TRUE(query.has_value());
    send(*query);
    run_until([&] { return results.size() == 2; });

    ASSERT_EQ(results.size(), 2u);
    // Counted instead of checked by index, as the replies come from two sockets and nothing here
    // fixes their order.
    int admitted = 0;
    for (auto const& result : results) {
        if (result.ok()) {
            ++admitted;
            EXPECT_EQ(result.value->endpoint.host(), u"127.0.0.1");
        } else {
            EXPECT_EQ(result.error.code, Locator_error_code::source_outside_private_lan);
            EXPECT_EQ(result.error.field, u"source");
        }
    }
    EXPECT_EQ(admitted, 1);
}

TEST_F(Exchange, stray_and_oversized_replies_are_refused)
{
    start(8, {loopback});
    // The query is drawn from the round but not sent, so the responder stays idle and both results
    // stem from stray_sender.
    ASSERT_TRUE(round.query_due(0, nullptr).has_value());
    auto const stray_sender = bound_socket(loopback);
    QByteArray const stray = encode_locator_reply(
        {installation, u"1b4e28ba-2fa1-11d2-883f-0016d3cca427"_s, wss_port}, nullptr);
    // Read through a 513-byte buffer, a longer datagram arrives cut and still too long.
    QByteArray oversized = encode_locator_reply({installation, initial_nonce, wss_port}, nullptr);
    // The 157-byte reply plus 600 spaces makes 757 bytes. Its nonce matches and trailing spaces
    // are legal, which leaves the size as the reason for refusal.
    oversized.append(QByteArray(600, ' '));
    for (QByteArray const& datagram : {stray, oversized})
        stray_sender->writeDatagram(datagram, loopback, sender->localPort());
    run_until([&] { return results.size() == 2; });

    ASSERT_EQ(results.size(), 2u);
    // Checking by index relies on the two datagrams, sent from one socket, being received in the
    // order they were sent.
    EXPECT_EQ(results[0].error.code, Locator_error_code::nonce_mismatch);
    EXPECT_EQ(results[1].error.code, Locator_error_code::datagram_too_large);
    EXPECT_TRUE(responder->outcomes().isEmpty());
}

} // namespace
} // namespace corvantic::companion
