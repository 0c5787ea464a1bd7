// Handshakes with known ephemeral keys against bytes that an independent Noise implementation
// produced with the same keys, pre-shared key and prologue (make_fixed_key_vectors.py). The
// vectors are committed so that these known answers hold on every machine; the last test checks,
// where that implementation is installed, that it still writes exactly the committed file.
#include "companion/noise/detail/noise_handshake_testing.h"
#include "companion/noise/noise_cipher_state.h"
#include "companion/noise/noise_handshake_state.h"

#include <QByteArray>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QStandardPaths>

#include <gtest/gtest.h>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace corvantic::companion {
namespace {

using detail::Noise_handshake_testing;

// NN has two handshake messages, the initiator's first, which is why messages 0 and 1 are treated
// apart below; psk0 means both sides need the same pre-shared key before the first one.
constexpr auto protocol_name = u"Noise_NNpsk0_25519_ChaChaPoly_SHA256";

// For messages 0 and 1 the ciphertext is the whole handshake message, ephemeral public key
// included; after that it is the encrypted payload with its tag.
struct Vector_message {
    QByteArray payload;
    QByteArray ciphertext;
};

struct Fixed_key_vector {
    std::string name;
    QString protocol_name;
    QByteArray init_prologue, init_psk, init_ephemeral;
    QByteArray resp_prologue, resp_psk, resp_ephemeral;
    QByteArray handshake_hash;
    std::vector<Vector_message> messages;
};

// A file that cannot be opened reads as empty, which load_vectors() turns into an empty list, not
// an error.
QByteArray read_file(char const* path)
{
    QFile file(QString::fromUtf8(path));
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// A missing or non-string value gives an empty array, so an absent field shows up only where its
// size or bytes are checked.
QByteArray hex(QJsonValue const& value)
{
    return QByteArray::fromHex(value.toString().toLatin1());
}

// The layout of the framework's published vectors, with one pre-shared key a side.
std::vector<Fixed_key_vector> load_vectors()
{
    std::vector<Fixed_key_vector> vectors;
    QJsonDocument const document = QJsonDocument::fromJson(read_file(CORVANTIC_NOISE_VECTORS));
    for (QJsonValue const& item : document.object().value(u"vectors").toArray()) {
        QJsonObject const object = item.toObject();
        Fixed_key_vector v;
        v.name = object.value(u"name").toString().toStdString();
        v.protocol_name = object.value(u"protocol_name").toString();
        v.init_prologue = hex(object.value(u"init_prologue"));
        v.init_psk = hex(object.value(u"init_psks").toArray().at(0));
        v.init_ephemeral = hex(object.value(u"init_ephemeral"));
        v.resp_prologue = hex(object.value(u"resp_prologue"));
        v.resp_psk = hex(object.value(u"resp_psks").toArray().at(0));
        v.resp_ephemeral = hex(object.value(u"resp_ephemeral"));
        v.handshake_hash = hex(object.value(u"handshake_hash"));
        // The file's order is kept, because a message's position tells who sent it.
        for (QJsonValue const& message : object.value(u"messages").toArray())
            v.messages.push_back({ hex(message.toObject().value(u"payload")),
                hex(message.toObject().value(u"ciphertext")) });
        vectors.push_back(std::move(v));
    }
    return vectors;
}

// The parameterised tests are built from the same file, so an unreadable one would leave them with
// no cases and nothing to fail; the count here turns that into a failure.
TEST(Noise_fixed_key_vectors, the_committed_file_holds_both_vectors)
{
    std::vector<Fixed_key_vector> const vectors = load_vectors();
    ASSERT_EQ(vectors.size(), 2u) << "read from " << CORVANTIC_NOISE_VECTORS;
    for (Fixed_key_vector const& v : vectors) {
        EXPECT_EQ(v.protocol_name, QString::fromUtf16(protocol_name)) << v.name;
        EXPECT_EQ(v.init_psk.size(), 32) << v.name;
        EXPECT_EQ(v.init_ephemeral.size(), 32) << v.name;
        EXPECT_EQ(v.resp_ephemeral.size(), 32) << v.name;
        EXPECT_EQ(v.handshake_hash.size(), 32) << v.name;
        // Messages 0 and 1 are the handshake, 2 comes from the initiator and 3 from the responder.
        EXPECT_GE(v.messages.size(), 4u) << v.name << ": a transport message each way at least";
    }
}

// Holds its own copy of the vector, because the list it came from is gone when the test runs.
struct Role_case {
    Noise_role role;
    Fixed_key_vector vector;

    // GoogleTest finds this by argument-dependent lookup and prints it in place of the struct's
    // raw bytes.
    friend void PrintTo(Role_case const& c, std::ostream* out)
    {
        *out << c.vector.name << (c.role == Noise_role::initiator ? " initiator" : " responder");
    }
};

// Two vectors give four cases. This runs while tests are registered, before any test body.
std::vector<Role_case> role_cases()
{
    std::vector<Role_case> cases;
    for (Fixed_key_vector const& v : load_vectors()) {
        cases.push_back({ Noise_role::initiator, v });
        cases.push_back({ Noise_role::responder, v });
    }
    return cases;
}

class Noise_fixed_key : public testing::TestWithParam<Role_case> { };

// Our side plays one role with that role's keys; the recorded messages of the other role are
// what it reads. Every byte it writes, the hash and every transport message must match.
TEST_P(Noise_fixed_key, handshake_hash_and_transport_match_the_vector)
{
    Role_case const& c = GetParam();
    Fixed_key_vector const& v = c.vector;
    bool const initiator = c.role == Noise_role::initiator;
    QByteArray const& prologue = initiator ? v.init_prologue : v.resp_prologue;

    auto state = Noise_handshake_state::create(v.protocol_name, c.role);
    ASSERT_TRUE(state);
    ASSERT_TRUE(state->set_pre_shared_key(initiator ? v.init_psk : v.resp_psk));
    // An empty prologue is also what a handshake without one mixes, so that path is left to it.
    if (!prologue.isEmpty()) {
        ASSERT_TRUE(state->set_prologue(prologue));
    }
    // Without the fixed key the written messages would carry a random one and match no recorded
    // bytes. The hook is refused after start(), so it has to come first.
    ASSERT_TRUE(Noise_handshake_testing::use_ephemeral_private_key(
        *state, initiator ? v.init_ephemeral : v.resp_ephemeral));
    ASSERT_TRUE(state->start());

    // Stays empty until message 1 is done; the transport messages from index 2 on use it.
    std::optional<Noise_transport_ciphers> ciphers;
    for (std::size_t index = 0; index < v.messages.size(); ++index) {
        Vector_message const& message = v.messages[index];
        // Even messages come from the initiator. At index 0 this is true for the initiator and, as
        // true == false, false for the responder; at index 1 it is the other way round.
        bool const ours = (index % 2 == 0) == initiator;
        if (index < 2) {
            if (ours) {
                QByteArray written;
                // A refused step ends the test, since later messages build on it. The bytes are
                // compared in hex so that a difference can be read.
                ASSERT_TRUE(state->write_message(message.payload, written)) << index;
                EXPECT_EQ(written.toHex(), message.ciphertext.toHex()) << "message " << index;
            } else {
                QByteArray payload;
                ASSERT_TRUE(state->read_message(message.ciphertext, payload)) << index;
                EXPECT_EQ(payload, message.payload) << "message " << index;
            }
            if (index == 1) {
                // After the second message both roles stand at split, and either role must reach
                // the one hash recorded for the vector.
                ASSERT_EQ(state->action(), Noise_handshake_action::split);
                EXPECT_EQ(state->handshake_hash().toHex(), v.handshake_hash.toHex());
                ciphers = state->split();
                ASSERT_TRUE(ciphers.has_value());
            }
            continue;
        }
        if (ours) {
            // encrypt_in_place needs room for the tag behind the payload: a payload of 10 bytes
            // goes in as 26 and comes out as 26, tag included.
            QByteArray buffer = message.payload + QByteArray(Noise_cipher_state::tag_bytes, '\0');
            ASSERT_TRUE(ciphers->send->encrypt_in_place(buffer)) << index;
            EXPECT_EQ(buffer.toHex(), message.ciphertext.toHex()) << "message " << index;
        } else {
            QByteArray buffer = message.ciphertext;
            // Each direction counts its own messages, so file order matters: index 2 is the first
            // under the initiator's sending key and index 4 the second.
            ASSERT_TRUE(ciphers->receive->decrypt_in_place(buffer)) << index;
            EXPECT_EQ(buffer, message.payload) << "message " << index;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Vectors, Noise_fixed_key, testing::ValuesIn(role_cases()),
    [](testing::TestParamInfo<Role_case> const& param_info) {
        // GoogleTest accepts only letters, digits and underscores here and needs unique names,
        // which binds the vector names in the file.
        return param_info.param.vector.name
            + (param_info.param.role == Noise_role::initiator ? "_initiator" : "_responder");
    });

QByteArray const some_key(32, '\x2a');

// An empty ephemeral leaves the handshake to draw its own key. Any refused step gives null, so
// callers check the pointer before use.
std::unique_ptr<Noise_handshake_state> initiator_with(QByteArray const& ephemeral)
{
    auto state = Noise_handshake_state::create(protocol_name, Noise_role::initiator);
    if (!state || !state->set_pre_shared_key(some_key))
        return nullptr;
    if (!ephemeral.isEmpty()
        && !Noise_handshake_testing::use_ephemeral_private_key(*state, ephemeral))
        return nullptr;
    // The move is needed because the conditional builds a new unique_ptr, which cannot be copied
    // from state.
    return state->start() ? std::move(state) : nullptr;
}

// Empty means the write was refused; a good first message holds at least the key and a tag.
QByteArray first_message(Noise_handshake_state& state)
{
    QByteArray message;
    return state.write_message({}, message) ? message : QByteArray();
}

TEST(Noise_fixed_key_hook, a_given_key_is_taken_only_before_start_and_only_at_32_bytes)
{
    auto state = Noise_handshake_state::create(protocol_name, Noise_role::responder);
    ASSERT_TRUE(state);
    EXPECT_FALSE(Noise_handshake_testing::use_ephemeral_private_key(*state, QByteArray(31, 'e')));
    EXPECT_FALSE(Noise_handshake_testing::use_ephemeral_private_key(*state, QByteArray(33, 'e')));
    EXPECT_FALSE(Noise_handshake_testing::use_ephemeral_private_key(*state, {}));
    ASSERT_TRUE(state->set_pre_shared_key(some_key));
    ASSERT_TRUE(state->start());
    // The length is right this time, so only the earlier start() can be the reason for the
    // refusal.
    EXPECT_FALSE(Noise_handshake_testing::use_ephemeral_private_key(*state, QByteArray(32, 'e')));
}

TEST(Noise_fixed_key_hook,
    a_given_key_repeats_the_message_and_without_one_each_handshake_draws_its_own)
{
    QByteArray const ephemeral(32, '\x07');
    auto given_a = initiator_with(ephemeral);
    auto given_b = initiator_with(ephemeral);
    auto fresh_a = initiator_with({});
    auto fresh_b = initiator_with({});
    ASSERT_TRUE(given_a && given_b && fresh_a && fresh_b);
    QByteArray const given = first_message(*given_a);
    // 32 bytes of ephemeral public key and 16 of tag; checked first so that left(32) below really
    // compares keys.
    ASSERT_EQ(given.size(), 48);
    EXPECT_EQ(first_message(*given_b), given);
    QByteArray const fresh = first_message(*fresh_a);
    ASSERT_EQ(fresh.size(), 48);
    EXPECT_NE(fresh.left(32), given.left(32));
    EXPECT_NE(first_message(*fresh_b).left(32), fresh.left(32))
        << "without a given key every handshake makes its own";
}

TEST(Noise_fixed_key_vectors, the_independent_implementation_still_writes_the_committed_file)
{
    QString const python = QStandardPaths::findExecutable(QStringLiteral("python3"));
    if (python.isEmpty())
        GTEST_SKIP() << "python3 is not installed";
    QProcess process;
    process.start(python, { QStringLiteral(CORVANTIC_NOISE_VECTOR_SCRIPT) });
    // Also false when the process could not be started.
    ASSERT_TRUE(process.waitForFinished(60'000)) << "the vector script did not finish";
    // Exit code 77 is taken as a request to skip, with the reason on stderr, so it is tested
    // before code 0 is demanded.
    if (process.exitStatus() == QProcess::NormalExit && process.exitCode() == 77)
        GTEST_SKIP() << process.readAllStandardError().trimmed().toStdString();
    ASSERT_EQ(process.exitStatus(), QProcess::NormalExit);
    ASSERT_EQ(process.exitCode(), 0) << process.readAllStandardError().toStdString();
    // Only stdout is compared, byte for byte, so the script may write nothing but the vectors
    // there.
    QByteArray const produced = process.readAllStandardOutput();
    EXPECT_EQ(produced, read_file(CORVANTIC_NOISE_VECTORS))
        << "regenerate with: " << CORVANTIC_NOISE_VECTOR_SCRIPT << " > " << CORVANTIC_NOISE_VECTORS;
}

} // namespace
} // namespace corvantic::companion
