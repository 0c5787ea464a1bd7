/*
 * Checks the phone-side websocket against a TLS server that does not share its implementation. The
 * fixture writes a new certificate and key to a temporary folder, starts the Python server with
 * their paths and reads the port from the first line the server prints. The tests then connect
 * with the digest of that certificate, expecting their messages back, or with the digest of
 * another one, expecting a refusal. Where Python or its module is missing, the tests are skipped.
 */
#include "channel_test_support.h"
#include "companion/channels/companion_websocket.h"

#include <QFile>
#include <QProcess>
#include <QSignalSpy>
#include <QStandardPaths>
#include <QTemporaryDir>

#include <gtest/gtest.h>
#include <memory>

namespace corvantic::companion {
namespace {

using testing::run_until;

// A short write counts as a failure, like a file that cannot be opened. The QFile closes on
// return, so the bytes are flushed before the server is started.
bool write_file(QString const& path, QByteArray const& bytes)
{
    QFile file(path);
    return file.open(QIODevice::WriteOnly) && file.write(bytes) == bytes.size();
}

// Python's "websockets" package as the TLS server, with a certificate made for this run.
class Companion_websocket_python_peer : public ::testing::Test {
protected:
    // A skip or a failed assertion in here leaves out the test body, but gtest still calls
    // TearDown(), which therefore cannot assume that a server is running.
    void SetUp() override
    {
        QString const python = QStandardPaths::findExecutable(QStringLiteral("python3"));
        if (python.isEmpty())
            GTEST_SKIP() << "python3 is not installed; the foreign websocket peer is not tested";
        QProcess probe;
        probe.start(
            python, { QStringLiteral("-c"), QStringLiteral("import websockets.asyncio.server") });
        // The import makes Python exit with a nonzero code when the module is absent. That is
        // treated as a missing prerequisite and not as a test failure.
        if (!probe.waitForFinished(30'000) || probe.exitCode() != 0)
            GTEST_SKIP() << "the python3 module websockets (python3-websockets) is missing; "
                            "the foreign websocket peer is not tested";

        ASSERT_TRUE(folder.isValid());
        QString const certificate = folder.filePath(QStringLiteral("certificate.pem"));
        QString const key = folder.filePath(QStringLiteral("key.pem"));
        ASSERT_TRUE(write_file(certificate, material.certificate_pem));
        ASSERT_TRUE(write_file(key, material.private_key_pem));
        // The server's errors go straight to the test's own error output, while standard output
        // stays readable here for the port.
        server.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        server.start(
            python, { QStringLiteral(CORVANTIC_PYTHON_WEBSOCKETS_SERVER), certificate, key });
        ASSERT_TRUE(server.waitForStarted(30'000));
        // Waiting for a whole line avoids reading half a number. The second condition ends the
        // wait early when the server exits before it reports.
        ASSERT_TRUE(
            run_until([&] { return server.canReadLine() || server.state() != QProcess::Running; }));
        bool number = false;
        // The flag stays false for an empty line, for text and for numbers that do not fit 16
        // bits, such as 70000.
        port = QString::fromLatin1(server.readLine().trimmed()).toUShort(&number);
        ASSERT_TRUE(number) << "the python server did not report its port";
    }

    void TearDown() override
    {
        if (server.state() != QProcess::NotRunning) {
            // The closed standard input comes first, as the mild way to end the server; one that
            // still runs after ten seconds is killed, and the wait below then collects it.
            server.closeWriteChannel();
            if (!server.waitForFinished(10'000))
                server.kill();
            server.waitForFinished(10'000);
        }
        testing::delete_deferred_objects();
    }

    [[nodiscard]] Companion_websocket_target target(QByteArray pin) const
    {
        QUrl endpoint;
        endpoint.setScheme(QStringLiteral("wss"));
        endpoint.setHost(QStringLiteral("127.0.0.1"));
        endpoint.setPort(port);
        endpoint.setPath(QStringLiteral("/companion"));
        return testing::pinned_target(endpoint, std::move(pin));
    }

    testing::Tls_test_material const material = testing::make_tls_test_material();
    // Declared before server and so destroyed after it: the certificate files outlast the process
    // that was given their paths.
    QTemporaryDir folder;
    QProcess server;
    quint16 port = 0;
};

TEST_F(Companion_websocket_python_peer, right_pin_is_trusted_and_messages_echo)
{
    Companion_websocket websocket;
    QSignalSpy trusted(&websocket, &Companion_websocket::trusted_connected);
    QSignalSpy rejected(&websocket, &Companion_websocket::trust_rejected);
    QSignalSpy texts(&websocket, &Companion_websocket::text_message_received);
    QSignalSpy binaries(&websocket, &Companion_websocket::binary_message_received);
    ASSERT_TRUE(websocket.open(target(material.certificate_sha256()), nullptr));
    // Waiting for either verdict lets a rejection end the wait at once, and its reason then
    // appears in the failure message.
    ASSERT_TRUE(run_until([&] { return trusted.size() + rejected.size() > 0; }));
    ASSERT_EQ(trusted.size(), 1) << qPrintable(
        rejected.isEmpty() ? QString() : rejected[0][0].toString());

    // The length is given because the attachment starts with a zero byte, at which a plain C
    // string would end.
    QByteArray const record =
        testing::binary_record(R"({"type":"event"})", QByteArray("\x00\x01", 2));
    EXPECT_GT(websocket.send_text_message(QStringLiteral(R"({"type":"hello"})")), 0);
    EXPECT_EQ(websocket.send_binary_message(record), record.size());
    ASSERT_TRUE(run_until([&] { return texts.size() == 1 && binaries.size() == 1; }));
    EXPECT_EQ(texts[0][0].toString(), QStringLiteral(R"({"type":"hello"})"));
    EXPECT_EQ(binaries[0][0].toByteArray(), record);
}

TEST_F(Companion_websocket_python_peer, another_pin_is_refused)
{
    // A second certificate from the same function, so its digest has the right length and differs
    // only in value.
    testing::Tls_test_material const other = testing::make_tls_test_material();
    Companion_websocket websocket;
    QSignalSpy trusted(&websocket, &Companion_websocket::trusted_connected);
    QSignalSpy rejected(&websocket, &Companion_websocket::trust_rejected);
    ASSERT_TRUE(websocket.open(target(other.certificate_sha256()), nullptr));
    ASSERT_TRUE(run_until([&] { return trusted.size() + rejected.size() > 0; }));
    EXPECT_EQ(trusted.size(), 0);
    ASSERT_EQ(rejected.size(), 1);
    EXPECT_EQ(rejected[0][0].toString(),
        QStringLiteral("the companion certificate does not match the trusted pin"));
    EXPECT_EQ(websocket.state(), QAbstractSocket::UnconnectedState);
}

} // namespace
} // namespace corvantic::companion
