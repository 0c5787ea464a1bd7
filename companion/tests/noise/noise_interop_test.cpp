// Our Noise layer against an independent implementation of the framework, which runs the other
// role in a Python process driven over a pipe.
#include "companion/noise/noise_cipher_state.h"
#include "companion/noise/noise_handshake_state.h"

#include <QByteArray>
#include <QProcess>
#include <QStandardPaths>
#include <QString>

#include <gtest/gtest.h>
#include <memory>
#include <optional>

namespace corvantic::companion {
namespace {

// Noise hashes the protocol name into the handshake's starting state, so the peer must run under
// this same name or no message of either side will authenticate.
constexpr auto protocol_name = u"Noise_NNpsk0_25519_ChaChaPoly_SHA256";
// The limit holds for one wait on the process, not for a test: starting, each arrival of reply
// data and each step of the shutdown may take this long.
constexpr int answer_wait_ms = 30'000;

// Gives the 32 bytes that Noise requires of a pre-shared key. The first byte is 0x42 whatever the
// fill, so test_key('\x17') and test_key('\x18') differ in the other 31 bytes.
QByteArray test_key(char fill)
{
    QByteArray key(32, fill);
    key[0] = '\x42';
    return key;
}

// Gives repeatable bytes that depend on both position and seed. With seed 1 they begin 7, 38, 69,
// and because 31 is odd the run repeats only after 256 bytes, so a shifted or cut text does not
// compare equal by chance.
QByteArray pattern(qsizetype length, int seed)
{
    QByteArray bytes(length, '\0');
    for (qsizetype i = 0; i < length; ++i)
        bytes[i] = static_cast<char>((i * 31 + seed * 7) & 0xff);
    return bytes;
}

// One answer of the peer: "ok" with its bytes, or a refusal.
struct Peer_answer {
    bool ok = false;
    // Decoded from the hex after "ok "; empty for a refusal and also for a bare "ok".
    QByteArray bytes;
    // The whole reply line, kept on success too, so that a failed assertion can print what the
    // peer said.
    QByteArray text;
};

// Each command is one line out and is answered by one line back, so replies are matched to
// commands by order alone. The Python process keeps the Noise state between calls: start comes
// first, then read and write as the handshake asks, then hash, encrypt and decrypt.
class Noise_peer {
public:
    // Empty text when the peer runs; otherwise why it cannot.
    QString launch()
    {
        QString const python = QStandardPaths::findExecutable(QStringLiteral("python3"));
        if (python.isEmpty())
            return QStringLiteral("python3 is not installed");
        // The peer's error output goes straight to the test's own, so a Python traceback can be
        // seen and does not mix with the reply lines on standard output.
        m_process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        m_process.start(python, { QStringLiteral(CORVANTIC_NOISE_PEER_SCRIPT) });
        if (!m_process.waitForStarted(answer_wait_ms))
            return QStringLiteral("python3 does not start");
        // The peer sends this line unasked. It has to be taken here, or the first ask() would read
        // it as its answer and every later reply would be one behind.
        QByteArray const first = read_line();
        if (first == "unavailable")
            return QStringLiteral("no Python Noise module (python3-noiseprotocol) is installed");
        if (first != "ready")
            return QStringLiteral("the Noise peer did not start: ") + QString::fromUtf8(first);
        return {};
    }

    ~Noise_peer()
    {
        if (m_process.state() != QProcess::NotRunning) {
            // Closing the channel gives the peer end of input, which lets it leave by itself; it
            // is killed only when it is still there after the wait.
            m_process.closeWriteChannel();
            if (!m_process.waitForFinished(answer_wait_ms))
                m_process.kill();
            // A killed process still has to be waited for before m_process is destroyed. After a
            // normal exit this returns at once.
            m_process.waitForFinished(answer_wait_ms);
        }
    }

    Peer_answer ask(
        QByteArray const& command, QByteArray const& argument = {}, QByteArray const& extra = {})
    {
        QByteArray line = command;
        // The separator is written even for an empty argument when an extra follows, so the extra
        // keeps its place as the third field. With both empty the command goes out bare, as for
        // "hash" or a write without payload.
        if (!argument.isEmpty() || !extra.isEmpty())
            line += ' ' + argument;
        if (!extra.isEmpty())
            line += ' ' + extra;
        m_process.write(line + '\n');
        QByteArray const reply = read_line();
        Peer_answer answer;
        // read_line() trims the line, so an "ok " followed by no bytes arrives as "ok" and must
        // count as success too. The space in the other test keeps longer words that begin with
        // "ok" out.
        answer.ok = reply == "ok" || reply.startsWith("ok ");
        answer.text = reply;
        if (answer.ok)
            answer.bytes = QByteArray::fromHex(reply.mid(3));
        return answer;
    }

    // Role and key travel in one argument, joined by a space, so the peer sees role, key and
    // prologue as separate fields. An empty prologue leaves its field out altogether.
    Peer_answer start(Noise_role role, QByteArray const& key, QByteArray const& prologue)
    {
        QByteArray const role_word = role == Noise_role::initiator ? "initiator" : "responder";
        return ask("start", role_word + ' ' + key.toHex(), prologue.toHex());
    }

private:
    QByteArray read_line()
    {
        // Data may arrive in pieces: the largest ciphertext is 131,070 hex digits. The loop
        // therefore waits until a full line is buffered and does not take the first chunk for the
        // answer.
        while (!m_process.canReadLine()) {
            // This also returns false when the process has ended, so a crashed peer does not cost
            // the full wait. The text returned does not begin with "ok", so ask() reports it as a
            // refusal.
            if (!m_process.waitForReadyRead(answer_wait_ms))
                return QByteArray("error no answer");
        }
        return m_process.readLine().trimmed();
    }

    QProcess m_process;
};

// Key and prologue are set before start(), since the prologue is hashed ahead of the first message
// and psk0 mixes the key in at its beginning. A failure of any step gives nullptr, so callers need
// a single check.
std::unique_ptr<Noise_handshake_state> started_state(
    Noise_role role, QByteArray const& key, QByteArray const& prologue)
{
    auto state = Noise_handshake_state::create(protocol_name, role);
    if (!state || !state->set_pre_shared_key(key) || !state->set_prologue(prologue)
        || !state->start())
        return nullptr;
    return state;
}

Noise_role other(Noise_role role)
{
    return role == Noise_role::initiator ? Noise_role::responder : Noise_role::initiator;
}

// Runs the handshake between our state and the peer. Our messages carry `our_payload`, the
// peer's `peer_payload`; each side must read exactly what the other wrote.
void run_handshake(Noise_handshake_state& ours, Noise_peer& peer, QByteArray const& our_payload,
    QByteArray const& peer_payload)
{
    // action() decides whose turn it is, so one loop serves both roles; in the NN pattern each
    // side writes one message and reads one. A failed state also ends the loop and is then caught
    // by the check for split below.
    while (ours.action() == Noise_handshake_action::write_message
        || ours.action() == Noise_handshake_action::read_message) {
        if (ours.action() == Noise_handshake_action::write_message) {
            QByteArray message;
            ASSERT_TRUE(ours.write_message(our_payload, message));
            // A message is a 32-byte ephemeral public key, the encrypted payload and a 16-byte
            // tag: 48 bytes when empty, 61 for the 13 bytes of "phone says hi". The first message
            // has a tag as well, because psk0 gives the cipher a key before any payload.
            EXPECT_EQ(message.size(), 32 + our_payload.size() + 16);
            Peer_answer const read = peer.ask("read", message.toHex());
            ASSERT_TRUE(read.ok) << read.text.toStdString();
            EXPECT_EQ(read.bytes, our_payload);
        } else {
            Peer_answer const written = peer.ask("write", peer_payload.toHex());
            ASSERT_TRUE(written.ok) << written.text.toStdString();
            QByteArray payload;
            ASSERT_TRUE(ours.read_message(written.bytes, payload));
            EXPECT_EQ(payload, peer_payload);
        }
    }
    EXPECT_EQ(ours.action(), Noise_handshake_action::split);
}

struct Interop_case {
    char const* name;
    Noise_role our_role;
    QByteArray our_payload;
    QByteArray peer_payload;

    // Lets the test framework print a case by its name instead of dumping the bytes of the struct.
    friend void PrintTo(Interop_case const& c, std::ostream* out) { *out << c.name; }
};

class Noise_interop : public testing::TestWithParam<Interop_case> {
protected:
    // Each test gets a peer process of its own. A skip raised in SetUp() keeps the test body from
    // running, so a machine without Python or its Noise module reports a skip and not a failure.
    void SetUp() override
    {
        QString const unavailable = m_peer.launch();
        if (!unavailable.isEmpty())
            GTEST_SKIP() << "Noise interop skipped: " << unavailable.toStdString();
    }

    Noise_peer m_peer;
};

TEST_P(Noise_interop, handshake_and_transport_agree_byte_for_byte)
{
    Interop_case const& c = GetParam();
    QByteArray const key = test_key('\x17');
    // The appended pattern has bytes above 0x7f, so the prologue is binary and not plain text; it
    // reaches the peer as hex.
    QByteArray const prologue =
        QByteArray("KZP1 relay prologue for the interop test") + pattern(40, 3);

    auto ours = started_state(c.our_role, key, prologue);
    ASSERT_TRUE(ours);
    ASSERT_TRUE(m_peer.start(other(c.our_role), key, prologue).ok);
    run_handshake(*ours, m_peer, c.our_payload, c.peer_payload);
    // An ASSERT inside run_handshake() leaves only that function, so its failure has to be looked
    // for here before the unfinished state is used.
    if (HasFatalFailure())
        return;

    // The handshake hash covers the prologue and all messages, so equal hashes show that both
    // sides saw the same transcript. Comparing as hex keeps a failure readable.
    Peer_answer const peer_hash = m_peer.ask("hash");
    ASSERT_TRUE(peer_hash.ok);
    EXPECT_EQ(ours->handshake_hash().toHex(), peer_hash.bytes.toHex());

    // The two ciphers are named from our side: what send encrypts the peer decrypts, and what the
    // peer encrypts is for receive.
    auto ciphers = ours->split();
    ASSERT_TRUE(ciphers.has_value());
    EXPECT_EQ(ours->action(), Noise_handshake_action::complete);

    // Both ways, several messages each, so that both nonce counters advance in step. The
    // largest plaintext is a full relay segment (ciphertext of 65,535 bytes).
    qsizetype const sizes[] = { 0, 1, 24, 1000, 65'519, 17 };
    // Raised before each message in either direction, so the two texts of one round differ and a
    // reply cannot be taken for an echo of what was sent.
    int seed = 0;
    for (qsizetype const size : sizes) {
        QByteArray const plaintext = pattern(size, ++seed);
        // In-place encryption needs the room for the tag at the end of the buffer: a plaintext of
        // 1 byte is handed over as 17 bytes.
        QByteArray buffer = plaintext + QByteArray(Noise_cipher_state::tag_bytes, '\0');
        ASSERT_TRUE(ciphers->send->encrypt_in_place(buffer));
        Peer_answer const decrypted = m_peer.ask("decrypt", buffer.toHex());
        ASSERT_TRUE(decrypted.ok) << "size " << size << ": " << decrypted.text.toStdString();
        EXPECT_EQ(decrypted.bytes, plaintext) << "size " << size;

        QByteArray const reply = pattern(size, ++seed);
        Peer_answer const encrypted = m_peer.ask("encrypt", reply.toHex());
        ASSERT_TRUE(encrypted.ok) << encrypted.text.toStdString();
        ASSERT_EQ(encrypted.bytes.size(), size + Noise_cipher_state::tag_bytes);
        QByteArray received = encrypted.bytes;
        // Decryption also removes the tag, so the buffer shrinks back to the plaintext and can be
        // compared with it whole.
        ASSERT_TRUE(ciphers->receive->decrypt_in_place(received)) << "size " << size;
        EXPECT_EQ(received, reply) << "size " << size;
    }
    // Counters start at 0 and move once per message, so six sizes leave 6 in each direction.
    EXPECT_EQ(ciphers->send->nonce(), std::size(sizes));
    EXPECT_EQ(ciphers->receive->nonce(), std::size(sizes));

    // A replayed ciphertext no longer matches the peer's counter.
    QByteArray const plaintext = pattern(50, 99);
    QByteArray buffer = plaintext + QByteArray(Noise_cipher_state::tag_bytes, '\0');
    // This is the seventh message, under nonce 6. The peer's first decryption moves its counter to
    // 7, and the same bytes then fail the tag check.
    ASSERT_TRUE(ciphers->send->encrypt_in_place(buffer));
    ASSERT_TRUE(m_peer.ask("decrypt", buffer.toHex()).ok);
    EXPECT_FALSE(m_peer.ask("decrypt", buffer.toHex()).ok);
}

INSTANTIATE_TEST_SUITE_P(Directions, Noise_interop,
    testing::Values(Interop_case { "we_initiate", Noise_role::initiator, {}, {} },
        Interop_case { "we_respond", Noise_role::responder, {}, {} },
        Interop_case { "we_initiate_with_payloads", Noise_role::initiator, "phone says hi",
            "desktop answers" },
        Interop_case { "we_respond_with_payloads", Noise_role::responder, "desktop answers",
            "phone says hi" }),
    [](testing::TestParamInfo<Interop_case> const& param_info) {
        // Becomes part of the test's name, so case names must be unique and hold only letters,
        // digits and underscores.
        return std::string(param_info.param.name);
    });

struct Mismatch_case {
    char const* name;
    Noise_role our_role;
    QByteArray peer_key;
    QByteArray peer_prologue;

    friend void PrintTo(Mismatch_case const& c, std::ostream* out) { *out << c.name; }
};

// The parameter type belongs to the fixture, so the mismatch cases need a fixture of their own
// although the setup is the same.
class Noise_interop_mismatch : public testing::TestWithParam<Mismatch_case> {
protected:
    void SetUp() override
    {
        QString const unavailable = m_peer.launch();
        if (!unavailable.isEmpty())
            GTEST_SKIP() << "Noise interop skipped: " << unavailable.toStdString();
    }

    Noise_peer m_peer;
};

// Our side keeps these values in every mismatch case; each case gives the peer one value that
// differs.
QByteArray const our_key = test_key('\x17');
QByteArray const our_prologue = QByteArray("KZP1 prologue, environment 1");

TEST_P(Noise_interop_mismatch, handshake_fails_at_the_first_message)
{
    Mismatch_case const& c = GetParam();
    auto ours = started_state(c.our_role, our_key, our_prologue);
    ASSERT_TRUE(ours);
    // Starting succeeds in spite of the mismatch: neither side can notice it before a payload tag
    // is checked.
    ASSERT_TRUE(m_peer.start(other(c.our_role), c.peer_key, c.peer_prologue).ok);

    // The writer of the first message cannot see the mismatch, only its reader can. As initiator
    // we expect the peer to refuse; as responder we must refuse ourselves.
    if (c.our_role == Noise_role::initiator) {
        QByteArray message;
        ASSERT_TRUE(ours->write_message({}, message));
        Peer_answer const read = m_peer.ask("read", message.toHex());
        EXPECT_FALSE(read.ok) << read.text.toStdString();
    } else {
        Peer_answer const written = m_peer.ask("write");
        ASSERT_TRUE(written.ok) << written.text.toStdString();
        QByteArray payload;
        EXPECT_FALSE(ours->read_message(written.bytes, payload));
        // The failure is final: the state gives no transport ciphers and will not write the second
        // message.
        EXPECT_EQ(ours->action(), Noise_handshake_action::failed);
        EXPECT_FALSE(ours->split().has_value());
        QByteArray message;
        EXPECT_FALSE(ours->write_message({}, message));
    }
}

INSTANTIATE_TEST_SUITE_P(Mismatches, Noise_interop_mismatch,
    testing::Values(Mismatch_case { "wrong_key_we_initiate", Noise_role::initiator,
                        test_key('\x18'), our_prologue },
        Mismatch_case {
            "wrong_key_we_respond", Noise_role::responder, test_key('\x18'), our_prologue },
        Mismatch_case { "other_prologue_we_initiate", Noise_role::initiator, our_key,
            "KZP1 prologue, environment 2" },
        Mismatch_case { "other_prologue_we_respond", Noise_role::responder, our_key,
            "KZP1 prologue, environment 2" },
        Mismatch_case { "no_prologue_we_respond", Noise_role::responder, our_key, QByteArray() }),
    [](testing::TestParamInfo<Mismatch_case> const& param_info) {
        return std::string(param_info.param.name);
    });

} // namespace
} // namespace corvantic::companion
