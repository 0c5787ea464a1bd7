// Interface enumeration, eligibility, subnet broadcast and the reply-source check, run for real
// inside two network namespaces joined by a veth pair. Nothing is sent on the host's own
// interfaces: the links exist only inside the namespaces, which are deleted afterwards.
//
//   A: veth-a 10.77.0.1/24 and 100.64.0.1/10, up; idle-a 192.168.77.1/24, down; lo
//   B: veth-b 10.77.0.2/24 and 192.168.88.2/24, up; lo
//
// Making namespaces needs root; without it, or where the kernel refuses, the tests skip.

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QStandardPaths>
#include <QThread>

#include <algorithm>
#include <gtest/gtest.h>
#include <unistd.h>

namespace {

using namespace Qt::Literals::StringLiterals;

// Given to both sides of each exchange, so that seeker and desktop speak of the same installation.
QString const installation = u"0f8fad5b-d9cb-469f-a165-70867728950e"_s;
QString const peer_program = QStringLiteral(LOCATOR_NAMESPACE_PEER);
// Longer than the peer's own 20 s wait, so a peer that waits in vain still exits and hands over
// its output.
constexpr int process_limit_ms = 60'000;

// `output` is kept when the program ran but failed, so assertions can print it. `failure` is empty
// exactly when `ok` is true.
struct Run_result {
    bool ok = false;
    QByteArray output;
    QString failure;
};

// Runs a program to its end and collects what it wrote. It blocks the test, so a peer that must
// run at the same time as another is started through its own QProcess instead.
Run_result run(QString const& program, QStringList const& arguments)
{
    QProcess process;
    process.start(program, arguments);
    // Also false when the program could not be started, and errorString() then tells the two cases
    // apart. After the kill a second wait lets the process end before its QProcess is destroyed.
    if (!process.waitForFinished(process_limit_ms)) {
        process.kill();
        process.waitForFinished();
        return {false, {}, program + u" did not finish: "_s + process.errorString()};
    }
    // Both checks are needed, because the exit code means nothing after a crash.
    bool const ok = process.exitStatus() == QProcess::NormalExit && process.exitCode() == 0;
    QString const failure = ok ? QString()
                               : u"%1 %2 failed (%3): %4"_s.arg(program, arguments.join(u' '))
                                     .arg(process.exitCode())
                                     .arg(QString::fromUtf8(process.readAllStandardError()));
    return {ok, process.readAllStandardOutput(), failure};
}

// The newline at the end of the output leaves an empty last piece, which is dropped. A line that
// is not a JSON object becomes an empty object, and events() passes over it because its event name
// is empty.
QList<QJsonObject> json_lines(QByteArray const& output)
{
    QList<QJsonObject> lines;
    for (QByteArray const& line : output.split('\n')) {
        if (!line.trimmed().isEmpty())
            lines.append(QJsonDocument::fromJson(line).object());
    }
    return lines;
}

// Keeps the order of the lines, so index 0 is the first event of that name that was written.
QList<QJsonObject> events(QList<QJsonObject> const& lines, QString const& event)
{
    QList<QJsonObject> matching;
    std::copy_if(
        lines.cbegin(), lines.cend(), std::back_inserter(matching),
        [&](QJsonObject const& line) { return line.value(u"event"_s).toString() == event; });
    return matching;
}

// Gives each test two fresh namespaces, already linked and addressed. SetUp makes them and calls
// configure(), the tests run the peer program inside them, and TearDown deletes what was made. A
// skip or a fatal failure in SetUp keeps the test body from running, but TearDown still follows.
class Network_namespaces : public testing::Test {
protected:
    void SetUp() override
    {
        if (geteuid() != 0)
            GTEST_SKIP() << "network namespace tests need root to create namespaces; skipped";
        m_ip = QStandardPaths::findExecutable(u"ip"_s);
        m_nsenter = QStandardPaths::findExecutable(u"nsenter"_s);
        if (m_ip.isEmpty() || m_nsenter.isEmpty())
            GTEST_SKIP() << "network namespace tests need ip (iproute2) and nsenter; skipped";

        // The process id keeps runs at the same time apart. Process 4321, for example, uses
        // cvloc4321a and cvloc4321b.
        QString const tag = u"cvloc%1"_s.arg(QCoreApplication::applicationPid());
        m_a = tag + u"a"_s;
        m_b = tag + u"b"_s;
        for (QString const& name : {m_a, m_b}) {
            (void)run(m_ip, {u"netns"_s, u"del"_s, name}); // left over by a crashed run
            Run_result const added = run(m_ip, {u"netns"_s, u"add"_s, name});
            if (!added.ok)
                GTEST_SKIP() << "network namespaces cannot be made here; skipped: "
                             << added.failure.toStdString();
            // Noted as soon as it exists and before configure() runs. If the second namespace
            // cannot be made or a later step fails, TearDown still deletes exactly those that were
            // added.
            m_created.append(name);
        }
        configure();
    }

    void TearDown() override
    {
        for (QString const& name : m_created) {
            Run_result const deleted = run(m_ip, {u"netns"_s, u"del"_s, name});
            // EXPECT rather than ASSERT, so a failed deletion does not keep the other namespace
            // from being deleted.
            EXPECT_TRUE(deleted.ok) << deleted.failure.toStdString();
        }
    }

    Run_result in_namespace(QString const& name, QStringList const& command)
    {
        // Only the network namespace changes. The file system stays the host's, so the peer
        // program and the tools are found at their usual paths.
        return run(m_nsenter, QStringList{u"--net=/run/netns/"_s + name} + command);
    }

    void configure()
    {
        QString const reverse_path_filter_off =
            u"echo 0 > /proc/sys/net/ipv4/conf/all/rp_filter && "
            "echo 0 > /proc/sys/net/ipv4/conf/veth-a/rp_filter"_s;
        struct Step {
            QString name;
            QStringList command;
        };
        Step const steps[] = {
            {m_a, {m_ip, u"link"_s, u"set"_s, u"lo"_s, u"up"_s}},
            {m_b, {m_ip, u"link"_s, u"set"_s, u"lo"_s, u"up"_s}},
            {m_a,
             {m_ip, u"link"_s, u"add"_s, u"veth-a"_s, u"type"_s, u"veth"_s, u"peer"_s, u"name"_s,
              u"veth-b"_s, u"netns"_s, m_b}},
            {m_a,
             {m_ip, u"address"_s, u"add"_s, u"10.77.0.1/24"_s, u"brd"_s, u"+"_s, u"dev"_s,
              u"veth-a"_s}},
            {m_a, {m_ip, u"address"_s, u"add"_s, u"100.64.0.1/10"_s, u"dev"_s, u"veth-a"_s}},
            {m_a,
             {m_ip, u"link"_s, u"add"_s, u"idle-a"_s, u"type"_s, u"veth"_s, u"peer"_s, u"name"_s,
              u"idle-b"_s}},
            {m_a,
             {m_ip, u"address"_s, u"add"_s, u"192.168.77.1/24"_s, u"brd"_s, u"+"_s, u"dev"_s,
              u"idle-a"_s}},
            {m_a, {u"/bin/sh"_s, u"-c"_s, reverse_path_filter_off}},
            {m_b,
             {m_ip, u"address"_s, u"add"_s, u"10.77.0.2/24"_s, u"brd"_s, u"+"_s, u"dev"_s,
              u"veth-b"_s}},
            {m_b,
             {m_ip, u"address"_s, u"add"_s, u"192.168.88.2/24"_s, u"brd"_s, u"+"_s, u"dev"_s,
              u"veth-b"_s}},
            {m_a, {m_ip, u"link"_s, u"set"_s, u"veth-a"_s, u"up"_s}},
            {m_b, {m_ip, u"link"_s, u"set"_s, u"veth-b"_s, u"up"_s}},
        };
        for (Step const& step : steps) {
            Run_result const done = in_namespace(step.name, step.command);
            // Stops at the first failed step, since later ones build on it. ASSERT only leaves
            // configure(), but the recorded failure keeps the test body from running.
            ASSERT_TRUE(done.ok) << done.failure.toStdString();
        }
        // The kernel reports the carrier of a new link a little later.
        QDeadlineTimer const deadline(30'000);
        // Both links share one deadline, so the two waits together take about 30 s at most.
        // Starting the peer earlier could find veth-a not yet running and leave it out of the
        // enumeration.
        for (auto const& [name, link] :
             {std::pair{m_a, u"veth-a"_s}, std::pair{m_b, u"veth-b"_s}}) {
            while (!in_namespace(name, {m_ip, u"-o"_s, u"link"_s, u"show"_s, u"dev"_s, link})
                        .output.contains("state UP")) {
                ASSERT_FALSE(deadline.hasExpired()) << link.toStdString() << " did not come up";
                QThread::msleep(20);
            }
        }
    }

    // Starts the desktop's responder in B, answering from both of its addresses, and reads the
    // port it listens on.
    void start_responder(QProcess& responder, int query_count, QString& port)
    {
        responder.start(m_nsenter,
            { u"--net=/run/netns/"_s + m_b, peer_program, u"respond"_s, installation, u"47001"_s,
                QString::number(query_count), u"10.77.0.2"_s, u"192.168.88.2"_s });
        QDeadlineTimer const deadline(process_limit_ms);
        // Ends on a full line, on the responder's exit or at the deadline. Without the state check
        // a responder that died at once would cost the whole minute.
        while (!responder.canReadLine() && responder.state() != QProcess::NotRunning
            && !deadline.hasExpired())
            responder.waitForReadyRead(100);
        // With no line to read this gives an empty object, and the assertion below fails and shows
        // the standard error text.
        QJsonObject const ready = QJsonDocument::fromJson(responder.readLine()).object();
        // ASSERT returns from this helper only, so callers wrap the call in
        // ASSERT_NO_FATAL_FAILURE to stop as well.
        ASSERT_EQ(ready.value(u"event"_s).toString(), u"ready")
            << responder.readAllStandardError().toStdString();
        // Handed back through a reference because a function that uses ASSERT must return void. It
        // is text since it goes onto the seeker's command line.
        port = QString::number(ready.value(u"port"_s).toInt());
    }

    QString m_ip;
    QString m_nsenter;
    QString m_a;
    QString m_b;
    QStringList m_created;
};

TEST_F(Network_namespaces, enumeration_keeps_only_the_running_private_subnet)
{
    Run_result const listed = in_namespace(m_a, {peer_program, u"enumerate"_s});
    ASSERT_TRUE(listed.ok) << listed.failure.toStdString();
    QList<QJsonObject> const lines = json_lines(listed.output);

    QList<QJsonObject> const interfaces = events(lines, u"interface"_s);
    ASSERT_EQ(interfaces.size(), 1) << listed.output.toStdString();
    EXPECT_EQ(interfaces[0].value(u"name"_s).toString(), u"veth-a");
    EXPECT_EQ(interfaces[0].value(u"local_address"_s).toString(), u"10.77.0.1");
    EXPECT_EQ(interfaces[0].value(u"prefix_length"_s).toInt(), 24);
    EXPECT_EQ(interfaces[0].value(u"destination_address"_s).toString(), u"10.77.0.255");

    struct Expected {
        QString name;
        bool is_up, is_running, can_broadcast, is_loopback;
        int ipv4, with_prefix, private_ipv4;
    };
    // veth-a has two addresses with prefixes but only one private one, hence 2, 2, 1. idle-a
    // counts its private address although it is down, so the counts describe the addresses and not
    // whether the interface is eligible. idle-b is the other end of idle-a and has no address.
    Expected const expected[] = {
        {u"lo"_s, true, true, false, true, 1, 1, 0},
        {u"veth-a"_s, true, true, true, false, 2, 2, 1},
        {u"idle-a"_s, false, false, true, false, 1, 1, 1},
        {u"idle-b"_s, false, false, true, false, 0, 0, 0},
    };
    QList<QJsonObject> const diagnostics = events(lines, u"diagnostic"_s);
    // The exact count makes an unexpected interface fail too. Entries are then looked up by name,
    // so their order does not matter.
    ASSERT_EQ(diagnostics.size(), std::ssize(expected)) << listed.output.toStdString();
    for (Expected const& e : expected) {
        auto const found =
            std::find_if(diagnostics.cbegin(), diagnostics.cend(),
                         [&](auto const& d) { return d.value(u"name"_s).toString() == e.name; });
        // Fatal, because the next line dereferences the iterator.
        ASSERT_NE(found, diagnostics.cend()) << e.name.toStdString();
        QJsonObject const& d = *found;
        EXPECT_EQ(d.value(u"is_up"_s).toBool(), e.is_up) << e.name.toStdString();
        EXPECT_EQ(d.value(u"is_running"_s).toBool(), e.is_running) << e.name.toStdString();
        EXPECT_EQ(d.value(u"can_broadcast"_s).toBool(), e.can_broadcast) << e.name.toStdString();
        EXPECT_EQ(d.value(u"is_loopback"_s).toBool(), e.is_loopback) << e.name.toStdString();
        EXPECT_EQ(d.value(u"ipv4_address_count"_s).toInt(), e.ipv4) << e.name.toStdString();
        EXPECT_EQ(d.value(u"ipv4_prefix_count"_s).toInt(), e.with_prefix) << e.name.toStdString();
        EXPECT_EQ(d.value(u"private_ipv4_count"_s).toInt(), e.private_ipv4) << e.name.toStdString();
    }
}

TEST_F(Network_namespaces, a_broadcast_query_is_answered_and_only_the_subnets_reply_admitted)
{
    QProcess responder;
    QString port;
    // The 2 must match the number of sends below, as the responder leaves only after that many
    // queries have arrived.
    ASSERT_NO_FATAL_FAILURE(start_responder(responder, 2, port));

    // The query goes out twice: the desktop's guard answers it once.
    Run_result const sought =
        in_namespace(m_a, {peer_program, u"seek"_s, installation, port, u"2"_s, u"2"_s});
    // The responder ends by itself after its second query. Waiting for that makes its output
    // complete before it is read below.
    ASSERT_TRUE(responder.waitForFinished(process_limit_ms));
    EXPECT_EQ(responder.exitCode(), 0) << responder.readAllStandardError().toStdString();
    ASSERT_TRUE(sought.ok) << sought.failure.toStdString();

    QList<QJsonObject> const seeker = json_lines(sought.output);
    QList<QJsonObject> const sent = events(seeker, u"query_sent"_s);
    ASSERT_EQ(sent.size(), 2) << sought.output.toStdString();
    for (QJsonObject const& send : sent) {
        EXPECT_EQ(send.value(u"interface"_s).toString(), u"veth-a");
        EXPECT_EQ(send.value(u"destination"_s).toString(), u"10.77.0.255");
        // Compares the bytes written with the query's size, so a failed send, reported as -1, or a
        // short one shows up here.
        EXPECT_EQ(send.value(u"written"_s).toInt(), send.value(u"expected"_s).toInt());
    }

    QList<QJsonObject> const answered = json_lines(responder.readAllStandardOutput());
    QList<QJsonObject> const queries = events(answered, u"query"_s);
    ASSERT_EQ(queries.size(), 2);
    for (QJsonObject const& query : queries) {
        EXPECT_EQ(query.value(u"source"_s).toString(), u"10.77.0.1");
        // It came as a subnet broadcast.
        EXPECT_EQ(query.value(u"destination"_s).toString(), u"10.77.0.255");
    }
    EXPECT_EQ(queries[0].value(u"outcome"_s).toInt(), 0);
    EXPECT_EQ(queries[1].value(u"outcome"_s).toInt(), 27); // duplicate_query
    // One answered query times two reply addresses gives 2. Had the duplicate been answered as
    // well, there would be 4.
    EXPECT_EQ(events(answered, u"reply_sent"_s).size(), 2);

    // The same reply came from inside and from outside veth-a's subnet.
    QList<QJsonObject> const replies = events(seeker, u"reply"_s);
    ASSERT_EQ(replies.size(), 2) << sought.output.toStdString();
    // Looks replies up by source address because the two may arrive in either order. A missing
    // reply gives an empty object.
    auto const from = [&](QString const& source) {
        auto const found = std::find_if(replies.cbegin(), replies.cend(), [&](auto const& r) {
            return r.value(u"source"_s).toString() == source;
        });
        return found == replies.cend() ? QJsonObject() : *found;
    };
    QJsonObject const inside = from(u"10.77.0.2"_s);
    // The default of -1 matters: a missing reply or code would otherwise read as 0 and pass for an
    // admitted one.
    EXPECT_EQ(inside.value(u"code"_s).toInt(-1), 0);
    // Port 47001 is the one start_responder passes to the peer, and the host is the address the
    // reply came from.
    EXPECT_EQ(inside.value(u"endpoint"_s).toString(), u"wss://10.77.0.2:47001/companion");
    EXPECT_EQ(inside.value(u"local_address"_s).toString(), u"10.77.0.1");
    QJsonObject const outside = from(u"192.168.88.2"_s);
    EXPECT_EQ(outside.value(u"code"_s).toInt(-1), 16); // source_outside_private_lan
    EXPECT_EQ(outside.value(u"field"_s).toString(), u"source");
}

TEST_F(Network_namespaces, the_locator_client_finds_the_desktop_on_its_private_subnet_only)
{
    QProcess responder;
    QString port;
    // The responder leaves after three queries, so the client has to repeat its query within the
    // search for it to exit in time.
    ASSERT_NO_FATAL_FAILURE(start_responder(responder, 3, port));
    // Without a pin the peer only discovers, and its exit code 0 says no more than that the search
    // ran to its end. The candidate checks below carry the proof.
    Run_result const found = in_namespace(m_a, { peer_program, u"locate"_s, installation, port });
    ASSERT_TRUE(responder.waitForFinished(process_limit_ms));
    ASSERT_TRUE(found.ok) << found.failure.toStdString() << found.output.toStdString();

    QList<QJsonObject> const lines = json_lines(found.output);
    QList<QJsonObject> binds;
    QList<QJsonObject> initial_queries;
    for (QJsonObject const& line : events(lines, u"diagnostic"_s)) {
        if (line.value(u"diagnostic"_s).toString() == u"locator_client_bind")
            binds.append(line);
        if (line.value(u"diagnostic"_s).toString() == u"locator_initial_query")
            initial_queries.append(line);
    }
    // One bind shows that the client opened no socket for the shared address, the idle link or
    // loopback.
    ASSERT_EQ(binds.size(), 1) << found.output.toStdString();
    EXPECT_EQ(binds[0].value(u"interface"_s).toString(), u"veth-a");
    EXPECT_EQ(binds[0].value(u"local_address"_s).toString(), u"10.77.0.1");
    EXPECT_EQ(binds[0].value(u"outcome"_s).toString(), u"bound");
    ASSERT_EQ(initial_queries.size(), 1);
    EXPECT_EQ(initial_queries[0].value(u"destination_address"_s).toString(), u"10.77.0.255");
    EXPECT_EQ(initial_queries[0].value(u"outcome"_s).toString(), u"sent");

    // Replies came from 10.77.0.2 and from 192.168.88.2; only the one inside the subnet counts,
    // and once however often it came.
    QList<QJsonObject> const available = events(lines, u"candidate_available"_s);
    ASSERT_EQ(available.size(), 1) << found.output.toStdString();
    EXPECT_EQ(available[0].value(u"endpoint"_s).toString(), u"wss://10.77.0.2:47001/companion");
    EXPECT_EQ(available[0].value(u"local_address"_s).toString(), u"10.77.0.1");
    QList<QJsonObject> const ended = events(lines, u"reacquisition_failed"_s);
    // The expiry of the round is the normal end of a discover-only search, and the peer turns it
    // into success.
    ASSERT_EQ(ended.size(), 1);
    EXPECT_EQ(ended[0].value(u"reason"_s).toInt(), 13); // round_expired

    QList<QJsonObject> const queries =
        events(json_lines(responder.readAllStandardOutput()), u"query"_s);
    // Exactly three queries arrived although one was logged as initial, so the others are repeats.
    // They too must have gone to the subnet broadcast.
    ASSERT_EQ(queries.size(), 3);
    for (QJsonObject const& query : queries) {
        EXPECT_EQ(query.value(u"source"_s).toString(), u"10.77.0.1");
        EXPECT_EQ(query.value(u"destination"_s).toString(), u"10.77.0.255");
    }
}

TEST_F(Network_namespaces, the_locator_client_authenticates_the_desktop_across_the_link)
{
    QProcess desktop;
    // Started without waiting for its end, since the desktop has to keep running while the client
    // searches from A.
    desktop.start(m_nsenter,
        { u"--net=/run/netns/"_s + m_b, peer_program, u"desktop"_s, installation, u"10.77.0.2"_s });
    QDeadlineTimer const deadline(process_limit_ms);
    while (!desktop.canReadLine() && desktop.state() != QProcess::NotRunning
        && !deadline.hasExpired())
        desktop.waitForReadyRead(100);
    QJsonObject const ready = QJsonDocument::fromJson(desktop.readLine()).object();
    ASSERT_EQ(ready.value(u"event"_s).toString(), u"ready")
        << desktop.readAllStandardError().toStdString();

    // Port and pin both come from the desktop's ready line. Passing a pin makes the peer try
    // candidates and succeed only when one is authenticated.
    Run_result const found = in_namespace(m_a,
        { peer_program, u"locate"_s, installation, QString::number(ready.value(u"port"_s).toInt()),
            ready.value(u"pin"_s).toString() });
    // The desktop has no end condition of its own to meet, so it is killed and its exit code is
    // not checked. This comes before the assertions, so a failing one leaves no desktop running in
    // the namespace that TearDown deletes.
    desktop.kill();
    desktop.waitForFinished();
    ASSERT_TRUE(found.ok) << found.failure.toStdString() << found.output.toStdString();

    QList<QJsonObject> const lines = json_lines(found.output);
    EXPECT_TRUE(events(lines, u"candidate_rejected"_s).isEmpty()) << found.output.toStdString();
    QList<QJsonObject> const authenticated = events(lines, u"endpoint_authenticated"_s);
    ASSERT_EQ(authenticated.size(), 1) << found.output.toStdString();
    // The websocket port is taken from the ready line, not fixed as in the responder tests, so the
    // match shows that the announced port reached the client.
    EXPECT_EQ(authenticated[0].value(u"endpoint"_s).toString(),
        u"wss://10.77.0.2:%1/companion"_s.arg(ready.value(u"wss_port"_s).toInt()));
    EXPECT_EQ(authenticated[0].value(u"local_address"_s).toString(), u"10.77.0.1");
}

} // namespace
