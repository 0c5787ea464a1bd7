// Runs one side of a locator exchange inside a network namespace that the namespace test made,
// and reports what it saw as JSON lines on standard output:
//   locator_namespace_peer enumerate
//   locator_namespace_peer respond INSTALLATION WSS_PORT QUERY_COUNT REPLY_FROM...
//   locator_namespace_peer seek INSTALLATION UDP_PORT REPLY_COUNT SENDS_PER_INTERFACE
//   locator_namespace_peer locate INSTALLATION UDP_PORT [PIN_HEX]
//   locator_namespace_peer desktop INSTALLATION LISTEN_ADDRESS
// It exits with 0 when it saw what it waited for, 2 when that did not come, 1 on bad usage.

#include "companion/locator/companion_locator_client.h"
#include "companion/locator/locator_round.h"
#include "companion/locator/system_locator_interfaces.h"
#include "companion/tests/channels/channel_test_support.h"
#include "locator_probe_desktop.h"
#include "locator_test_responder.h"
#include "locator_udp_responder.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkDatagram>
#include <QTimer>
#include <QUdpSocket>
#include <QUuid>

#include <cstdio>
#include <memory>
#include <vector>

namespace {

using namespace corvantic::companion;
using namespace Qt::Literals::StringLiterals;

// Bounds every wait_until call, so a role whose event does not come exits by itself. It stays
// below the 60 s the test allows a process, which lets the peer report exit code 2 with its output
// instead of being killed.
constexpr int wait_limit_ms = 20'000;

// Writes one event as one line. Compact JSON holds no raw line breaks, so the appended newline is
// the only one and the reader can split on it.
void emit_line(QJsonObject const& object)
{
    std::fputs(QJsonDocument(object).toJson(QJsonDocument::Compact).append('\n').constData(),
               stdout);
    // Standard output is fully buffered when it goes to a pipe. Without the flush the test would
    // not see the ready line while the peer is still waiting for queries, and neither side would
    // move on.
    std::fflush(stdout);
}

// Shared by enumerate and seek, so both report an interface with the same keys. Addresses go out
// as text, which the test compares directly.
QJsonObject interface_object(Locator_interface const& interface)
{
    return {{u"event"_s, u"interface"_s},
            {u"name"_s, interface.name},
            {u"local_address"_s, interface.local_address.toString()},
            {u"prefix_length"_s, interface.prefix_length},
            {u"destination_address"_s, interface.destination_address.toString()},
            {u"is_up"_s, interface.is_up},
            {u"is_running"_s, interface.is_running}};
}

// One enumeration call gives both lists. The diagnostics also cover interfaces that were turned
// down, such as loopback or a link that is down, while the returned list holds the eligible ones.
// An empty list still exits with 0, so the caller has to check the lines.
int enumerate()
{
    QList<Locator_system_interface_diagnostic> diagnostics;
    QList<Locator_interface> const interfaces = system_private_lan_locator_interfaces(&diagnostics);
    for (Locator_system_interface_diagnostic const& d : diagnostics)
        emit_line({{u"event"_s, u"diagnostic"_s},
                   {u"name"_s, d.name},
                   {u"interface_type"_s, static_cast<int>(d.interface_type)},
                   {u"is_up"_s, d.is_up},
                   {u"is_running"_s, d.is_running},
                   {u"can_broadcast"_s, d.can_broadcast},
                   {u"is_loopback"_s, d.is_loopback},
                   {u"ipv4_address_count"_s, d.ipv4_address_count},
                   {u"ipv4_prefix_count"_s, d.ipv4_prefix_count},
                   {u"private_ipv4_count"_s, d.private_ipv4_count}});
    for (Locator_interface const& interface : interfaces)
        emit_line(interface_object(interface));
    return 0;
}

// Runs the event loop until `done` says so or the wait limit passes; true when done.
template <typename Done> bool wait_until(QEventLoop& loop, Done done)
{
    // Handlers that change what `done` looks at run on this same thread inside loop.exec(), so a
    // plain bool and plain counters are enough. A zero-event wait still takes one timer tick,
    // because `done` is first asked from the timer.
    bool finished = false;
    QTimer check;
    QObject::connect(&check, &QTimer::timeout, [&] {
        if (done()) {
            finished = true;
            loop.quit();
        }
    });
    check.start(1);
    // The loop is the context object of this timer. After an early finish the pending shot goes
    // away with the caller's loop, so it cannot call quit on a loop that no longer exists.
    QTimer::singleShot(wait_limit_ms, &loop, [&] { loop.quit(); });
    loop.exec();
    return finished;
}

// Receives on one socket and answers from others, so a single query brings the same reply bytes
// from several source addresses. It ends with 0 once `query_count` queries have arrived, and with
// 2 if a bind fails or the wait runs out.
int respond(QString const& installation_id, std::uint16_t wss_port, int query_count,
            QStringList const& reply_from)
{
    QUdpSocket socket;
    // Bound to any address because on Linux a socket bound to one unicast address does not get
    // subnet broadcasts. Port 0 lets the kernel choose, and the ready line passes the choice on.
    if (!socket.bind(QHostAddress::AnyIPv4, 0))
        return 2;
    std::vector<std::unique_ptr<QUdpSocket>> reply_sockets;
    for (QString const& address : reply_from) {
        auto reply_socket = std::make_unique<QUdpSocket>();
        // Binding fixes the source address of everything this socket sends. An address that does
        // not belong to the namespace fails here and ends the role with 2.
        if (!reply_socket->bind(QHostAddress(address), 0))
            return 2;
        reply_sockets.push_back(std::move(reply_socket));
    }
    // One guard serves all queries, since it has to remember earlier ones to spot a repeat. A new
    // guard for each datagram would answer the second copy of a query as well.
    Locator_request_guard guard(test::test_responder_limits);
    QElapsedTimer clock;
    clock.start();
    int seen = 0;
    QObject::connect(&socket, &QUdpSocket::readyRead, [&] {
        // Drains everything pending, because one readyRead may stand for several datagrams and
        // unread ones can hold back the next signal.
        while (socket.hasPendingDatagrams()) {
            QNetworkDatagram const query = socket.receiveDatagram(513);
            test::Responder_answer const answer =
                test::answer_locator_query(guard, query.data(), query.senderAddress(),
                                           installation_id, wss_port, clock.elapsed());
            // Counts arrivals, not answers. With two copies of one query the second is refused,
            // yet `seen` reaches 2 and the role can end.
            ++seen;
            emit_line({{u"event"_s, u"query"_s},
                       {u"source"_s, query.senderAddress().toString()},
                       {u"destination"_s, query.destinationAddress().toString()},
                       {u"outcome"_s, static_cast<int>(answer.outcome)}});
            // A refused query has an empty reply. Its outcome has already been reported above, so
            // only the sending is skipped.
            if (answer.reply.isEmpty())
                continue;
            for (auto const& reply_socket : reply_sockets) {
                qint64 const written = reply_socket->writeDatagram(
                    answer.reply, query.senderAddress(), static_cast<quint16>(query.senderPort()));
                emit_line({{u"event"_s, u"reply_sent"_s},
                           {u"from"_s, reply_socket->localAddress().toString()},
                           {u"written"_s, written}});
            }
        }
    });
    // Sent after the socket is bound and the handler connected. A query that arrives before the
    // loop starts then waits in the socket's buffer.
    emit_line({{u"event"_s, u"ready"_s}, {u"port"_s, socket.localPort()}});
    QEventLoop loop;
    return wait_until(loop, [&] { return seen >= query_count; }) ? 0 : 2;
}

// Builds one query and sends the same bytes `sends` times on each eligible interface, so the other
// side sees real duplicates. It ends with 0 after `reply_count` replies, admitted or not. With no
// eligible interface nothing is sent, and a positive count runs into the wait limit and gives 2.
int seek(QString const& installation_id, std::uint16_t udp_port, int reply_count, int sends)
{
    QList<Locator_interface> const interfaces = system_private_lan_locator_interfaces(nullptr);
    QString const nonce = QUuid::createUuid().toString(QUuid::WithoutBraces);
    Locator_round round(installation_id, nonce, 0, {3, 8, 250, 1000, 5000});
    Locator_error error;
    std::optional<QByteArray> const query = round.query_due(0, &error);
    if (!query)
        return 2;

    std::vector<std::unique_ptr<QUdpSocket>> sockets;
    int replies = 0;
    for (Locator_interface const& interface : interfaces) {
        emit_line(interface_object(interface));
        auto socket = std::make_unique<QUdpSocket>();
        // The local address becomes the query's source, so replies come back to this socket. That
        // ties each reply to the interface whose subnet it is checked against.
        if (!socket->bind(interface.local_address, 0))
            return 2;
        QUdpSocket* raw = socket.get();
        // `raw` and `interface` are copied because the handler runs after this pass of the loop
        // has ended. `round` and `replies` are taken by reference and last until the function
        // returns.
        QObject::connect(raw, &QUdpSocket::readyRead, [&, raw, interface] {
            while (raw->hasPendingDatagrams()) {
                QNetworkDatagram const datagram = raw->receiveDatagram(513);
                auto const admitted =
                    round.admit_reply(datagram.data(), datagram.senderAddress(), interface, 1);
                // Rejected replies count too. The test waits for two replies of which one must be
                // refused, and needs to see both.
                ++replies;
                emit_line({{u"event"_s, u"reply"_s},
                           {u"source"_s, datagram.senderAddress().toString()},
                           {u"code"_s, static_cast<int>(admitted.error.code)},
                           {u"field"_s, admitted.error.field},
                           {u"endpoint"_s,
                            admitted.ok() ? admitted.value->endpoint.toString() : QString()},
                           {u"local_address"_s,
                            admitted.ok() ? admitted.value->local_address.toString() : QString()}});
            }
        });
        for (int i = 0; i < sends; ++i) {
            qint64 const written =
                raw->writeDatagram(*query, interface.destination_address, udp_port);
            emit_line({{u"event"_s, u"query_sent"_s},
                       {u"interface"_s, interface.name},
                       {u"destination"_s, interface.destination_address.toString()},
                       {u"written"_s, written},
                       {u"expected"_s, query->size()}});
        }
        // Moving the pointer into the vector keeps the socket alive for the wait. The socket
        // itself stays where it is on the heap, so `raw` in the handler remains valid.
        sockets.push_back(std::move(socket));
    }
    QEventLoop loop;
    return wait_until(loop, [&] { return replies >= reply_count; }) ? 0 : 2;
}

// Runs a locator client over the system's interfaces until its search ends: discover-only with
// an empty pin, else trying candidates against `pin`. Exits with 0 when the search found what it
// was after.
int locate(QString const& installation_id, std::uint16_t udp_port, QByteArray const& pin)
{
    // Declared before the client, whose settings hold a lambda that refers to it, so the client is
    // destroyed first.
    QElapsedTimer clock;
    clock.start();
    Companion_locator_client_settings settings;
    settings.installation_id = installation_id;
    // The field always gets a value; without a pin it is 32 bytes, the length of a SHA-256 digest.
    // The last round limit and `discover_only` follow the same pin.isEmpty() test, so the three
    // have to change together.
    settings.leaf_certificate_sha256 = pin.isEmpty() ? QByteArray(32, '\x5a') : pin;
    settings.client_id = u"9b2e4c1a-7d3f-4e8b-a6c5-0f1e2d3c4b5a"_s;
    settings.credential_id = u"c56a4180-65aa-42ec-a945-5fd21dec0538"_s;
    settings.credential = u"credential-secret-for-tests"_s;
    settings.interfaces = system_private_lan_locator_interfaces(nullptr);
    settings.udp_port = udp_port;
    settings.round_limits = {3, 8, 50, 100, pin.isEmpty() ? 1500 : 10'000};
    settings.attempt_timeout_ms = 3000;
    settings.clock = [&clock] { return clock.elapsed(); };
    settings.discover_only = pin.isEmpty();
    Companion_locator_client client(settings);
    QObject::connect(&client, &Companion_locator_client::diagnostic_event,
                     [](QString const& event, QVariantMap const& fields) {
                         QJsonObject line = QJsonObject::fromVariantMap(fields);
                         // Inserted after the client's fields, so these two keys win over fields
                         // of the same name. The test can then pick lines by `event` first and by
                         // the client's own event name in `diagnostic` second.
                         line.insert(u"event"_s, u"diagnostic"_s);
                         line.insert(u"diagnostic"_s, event);
                         emit_line(line);
                     });
    QObject::connect(&client, &Companion_locator_client::candidate_available,
                     [](QUrl const& endpoint, QHostAddress const& local_address) {
                         emit_line({{u"event"_s, u"candidate_available"_s},
                                    {u"endpoint"_s, endpoint.toString()},
                                    {u"local_address"_s, local_address.toString()}});
                     });
    QObject::connect(&client, &Companion_locator_client::candidate_rejected,
                     [](QUrl const& endpoint, Locator_error_code reason) {
                         emit_line({{u"event"_s, u"candidate_rejected"_s},
                                    {u"endpoint"_s, endpoint.toString()},
                                    {u"reason"_s, static_cast<int>(reason)}});
                     });
    // Empty while the search runs, then true or false for how it ended. Available and rejected
    // candidates are only reported and leave it empty.
    std::optional<bool> found;
    QObject::connect(&client, &Companion_locator_client::endpoint_authenticated,
                     [&](QUrl const& endpoint, QHostAddress const& local_address) {
                         emit_line({{u"event"_s, u"endpoint_authenticated"_s},
                                    {u"endpoint"_s, endpoint.toString()},
                                    {u"local_address"_s, local_address.toString()}});
                         found = true;
                     });
    QObject::connect(&client, &Companion_locator_client::reacquisition_failed,
                     [&](Locator_error_code reason) {
                         emit_line({{u"event"_s, u"reacquisition_failed"_s},
                                    {u"reason"_s, static_cast<int>(reason)}});
                         // A discover-only search authenticates nothing, so running to its end is
                         // the expected finish and counts as success even with no candidate. With
                         // a pin the same signal means failure.
                         found = settings.discover_only;
                     });
    QString error;
    // Started after the signals are connected, so that nothing emitted during start is missed.
    if (!client.start(QUuid::createUuid().toString(QUuid::WithoutBraces), &error)) {
        emit_line({{u"event"_s, u"start_failed"_s}, {u"error"_s, error}});
        return 2;
    }
    QEventLoop loop;
    // The && stops before `*found` is read when the wait ran out with no result, and that case
    // gives 2.
    return wait_until(loop, [&] { return found.has_value(); }) && *found ? 0 : 2;
}

// The desktop: a locator responder on every address and a TLS websocket listener on
// `listen_address` that answers probe hellos with a proved notice. Runs until it is ended.
int desktop(QString const& installation_id, QHostAddress const& listen_address)
{
    testing::Tls_test_material const material = testing::make_tls_test_material();
    test::Locator_probe_desktop websocket(testing::listener_tls(material), installation_id,
                                          test::Probe_answer::probed_notice);
    QString error;
    // Listens before the responder is made, because the responder is given the websocket's port to
    // announce.
    if (!websocket.listen(listen_address, &error)) {
        emit_line({{u"event"_s, u"listen_failed"_s}, {u"error"_s, error}});
        return 2;
    }
    test::Udp_locator_responder responder(QHostAddress::AnyIPv4, installation_id,
                                          {websocket.port()});
    if (!responder.bound())
        return 2;
    // The pin is the hash of the very certificate the listener uses. The test hands it to locate,
    // which can then recognise this desktop.
    emit_line({{u"event"_s, u"ready"_s},
               {u"port"_s, responder.port()},
               {u"wss_port"_s, websocket.port()},
               {u"pin"_s, QString::fromLatin1(material.certificate_sha256().toHex())}});
    // The condition is never true, so the role ends when it is killed or, failing that, after
    // wait_limit_ms with 0.
    QEventLoop loop;
    (void)wait_until(loop, [] { return false; });
    return 0;
}

} // namespace

int main(int argc, char** argv)
{
    // Sockets, timers and event loops need the application object, so it is made before a role
    // starts.
    QCoreApplication application(argc, argv);
    QStringList const arguments = QCoreApplication::arguments().mid(1);
    // value(0) gives an empty string when there are no arguments, so a bare call falls through to
    // the usage text.
    QString const role = arguments.value(0);
    if (role == u"enumerate" && arguments.size() == 1)
        return enumerate();
    // Five arguments are the least: the role, three values and one reply address. Further ones add
    // more reply addresses.
    if (role == u"respond" && arguments.size() >= 5)
        return respond(arguments[1], static_cast<std::uint16_t>(arguments[2].toUInt()),
                       arguments[3].toInt(), arguments.mid(4));
    if (role == u"seek" && arguments.size() == 5)
        return seek(arguments[1], static_cast<std::uint16_t>(arguments[2].toUInt()),
                    arguments[3].toInt(), arguments[4].toInt());
    // Without the fourth argument value(3) is empty, so the pin is empty and locate only
    // discovers. A full pin is 64 hex digits, which become 32 bytes.
    if (role == u"locate" && (arguments.size() == 3 || arguments.size() == 4))
        return locate(arguments[1], static_cast<std::uint16_t>(arguments[2].toUInt()),
                      QByteArray::fromHex(arguments.value(3).toLatin1()));
    if (role == u"desktop" && arguments.size() == 3)
        return desktop(arguments[1], QHostAddress(arguments[2]));
    std::fputs("usage: locator_namespace_peer enumerate | respond | seek | locate | desktop ...\n",
               stderr);
    return 1;
}
