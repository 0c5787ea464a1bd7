/*
 * Runs both roles of the handshake against each other in memory and checks the order of calls, the
 * message sizes and what is refused. started() gives a state ready for its first message,
 * handshake() takes two of them through both messages to a pair of transport ciphers, and sealed()
 * encrypts with one of those. The tests also check whether a refusal fails the handshake or leaves
 * state and counters as they were.
 */
#include "companion/noise/noise_cipher_state.h"
#include "companion/noise/noise_handshake_state.h"

#include <QByteArray>

#include <gtest/gtest.h>
#include <memory>

namespace corvantic::companion {
namespace {

constexpr auto protocol_name = u"Noise_NNpsk0_25519_ChaChaPoly_SHA256";

QByteArray const key(32, '\x2a');
QByteArray const prologue("KZP1 test prologue");

// Null when any set-up step is refused. Key and prologue can be replaced for one side, to make the
// two sides disagree.
std::unique_ptr<Noise_handshake_state> started(
    Noise_role role, QByteArray const& psk = key, QByteArray const& bytes = prologue)
{
    auto state = Noise_handshake_state::create(protocol_name, role);
    if (!state || !state->set_pre_shared_key(psk) || !state->set_prologue(bytes) || !state->start())
        return nullptr;
    return state;
}

// One side's send cipher pairs with the other side's receive cipher.
struct Pair {
    Noise_transport_ciphers initiator;
    Noise_transport_ciphers responder;
};

// Both roles of our own implementation; the interop test covers agreement with another one.
std::optional<Pair> handshake()
{
    auto initiator = started(Noise_role::initiator);
    auto responder = started(Noise_role::responder);
    QByteArray first, second, payload;
    // The chain stops at the first refusal. Its order is the protocol's: message one from the
    // initiator, message two back.
    if (!initiator || !responder || !initiator->write_message({}, first)
        || !responder->read_message(first, payload) || !responder->write_message({}, second)
        || !initiator->read_message(second, payload))
        return std::nullopt;
    if (initiator->handshake_hash() != responder->handshake_hash())
        return std::nullopt;
    auto a = initiator->split();
    auto b = responder->split();
    if (!a || !b)
        return std::nullopt;
    return Pair { std::move(*a), std::move(*b) };
}

// Empty means refused; an empty plaintext is still distinct, as it gives a 16-byte tag. Each
// success moves the cipher's counter on, so the order of calls decides when a message can be read.
QByteArray sealed(Noise_cipher_state& cipher, QByteArray const& plaintext)
{
    QByteArray buffer = plaintext + QByteArray(Noise_cipher_state::tag_bytes, '\0');
    return cipher.encrypt_in_place(buffer) ? buffer : QByteArray();
}

TEST(Noise_handshake_state, only_the_relay_protocol_is_offered)
{
    EXPECT_TRUE(Noise_handshake_state::create(protocol_name, Noise_role::initiator));
    // This name lacks psk0 and the next one has another cipher; a near match is refused as well.
    EXPECT_FALSE(
        Noise_handshake_state::create(u"Noise_NN_25519_ChaChaPoly_SHA256", Noise_role::initiator));
    EXPECT_FALSE(
        Noise_handshake_state::create(u"Noise_NNpsk0_25519_AESGCM_SHA256", Noise_role::initiator));
    EXPECT_FALSE(Noise_handshake_state::create(u"", Noise_role::responder));
}

TEST(Noise_handshake_state, set_up_rules)
{
    auto state = Noise_handshake_state::create(protocol_name, Noise_role::initiator);
    ASSERT_TRUE(state);
    EXPECT_EQ(state->action(), Noise_handshake_action::not_started);
    // This refusal and those that follow do not spoil the state: the same object still starts once
    // a valid key is in.
    EXPECT_FALSE(state->start()) << "a psk handshake needs its key";
    EXPECT_FALSE(state->set_pre_shared_key(QByteArray(31, 'k')));
    EXPECT_FALSE(state->set_pre_shared_key(QByteArray(33, 'k')));
    EXPECT_TRUE(state->set_pre_shared_key(key));
    EXPECT_TRUE(state->set_prologue(prologue));
    EXPECT_FALSE(state->set_prologue(prologue)) << "the prologue is mixed once";
    QByteArray message;
    EXPECT_FALSE(state->write_message({}, message)) << "not started";
    ASSERT_TRUE(state->start());
    EXPECT_FALSE(state->start());
    EXPECT_FALSE(state->set_pre_shared_key(key));
    EXPECT_EQ(state->action(), Noise_handshake_action::write_message);
}

TEST(Noise_handshake_state, messages_follow_the_pattern)
{
    auto initiator = started(Noise_role::initiator);
    auto responder = started(Noise_role::responder);
    ASSERT_TRUE(initiator && responder);
    EXPECT_EQ(initiator->action(), Noise_handshake_action::write_message);
    EXPECT_EQ(responder->action(), Noise_handshake_action::read_message);

    QByteArray message, payload;
    // A call out of turn is refused without failing the handshake, so the responder can still read
    // below. A damaged message or an oversized payload does fail it.
    EXPECT_FALSE(responder->write_message({}, message)) << "the responder reads first";
    EXPECT_EQ(responder->action(), Noise_handshake_action::read_message);

    ASSERT_TRUE(initiator->write_message({}, message));
    EXPECT_EQ(message.size(), 48) << "ephemeral key and the tag of the empty payload";
    EXPECT_EQ(initiator->action(), Noise_handshake_action::read_message);
    ASSERT_TRUE(responder->read_message(message, payload));
    EXPECT_TRUE(payload.isEmpty());
    EXPECT_EQ(responder->action(), Noise_handshake_action::write_message);

    ASSERT_TRUE(responder->write_message("answer", message));
    // The six payload bytes add to the 48, and the buffer's earlier contents are replaced, not
    // extended.
    EXPECT_EQ(message.size(), 48 + 6);
    EXPECT_EQ(responder->action(), Noise_handshake_action::split);
    ASSERT_TRUE(initiator->read_message(message, payload));
    EXPECT_EQ(payload, "answer");
    EXPECT_EQ(initiator->action(), Noise_handshake_action::split);
    EXPECT_EQ(initiator->handshake_hash(), responder->handshake_hash());
    EXPECT_EQ(initiator->handshake_hash().size(), 32);
}

TEST(Noise_handshake_state, damaged_or_mismatched_first_messages_fail_the_responder)
{
    auto initiator = started(Noise_role::initiator);
    ASSERT_TRUE(initiator);
    QByteArray first;
    ASSERT_TRUE(initiator->write_message({}, first));

    struct Case {
        char const* name;
        QByteArray message;
        QByteArray responder_key;
        QByteArray responder_prologue;
    };
    QByteArray flipped_key = first;
    // Byte 3 lies in the ephemeral key, bytes 0 to 31; byte 47, changed below, is the last of the
    // tag, bytes 32 to 47.
    flipped_key[3] = static_cast<char>(flipped_key[3] ^ 0x01);
    QByteArray flipped_tag = first;
    flipped_tag[47] = static_cast<char>(flipped_tag[47] ^ 0x80);
    QByteArray other_key = key;
    other_key[31] = 'x';
    // Lengths run from 0 through 32, 47 and 49 up to 65,536, one more than a Noise message may
    // have. The cases with another key or prologue keep the message intact, but the tag does not
    // verify against the responder's own inputs.
    Case const cases[] = {
        { "ephemeral key changed", flipped_key, key, prologue },
        { "tag changed", flipped_tag, key, prologue },
        { "truncated", first.chopped(1), key, prologue },
        { "only the key", first.left(32), key, prologue },
        { "empty", QByteArray(), key, prologue },
        { "longer", first + 'x', key, prologue },
        { "other pre-shared key", first, other_key, prologue },
        { "other prologue", first, key, prologue + '!' },
        { "larger than a Noise message", QByteArray(65'536, 'm'), key, prologue },
    };
    for (Case const& c : cases) {
        // A refused message leaves the responder failed, so each case needs a new one.
        auto responder = started(Noise_role::responder, c.responder_key, c.responder_prologue);
        ASSERT_TRUE(responder);
        // The old content shows that a refused read empties the output and leaves nothing that
        // looks like a payload.
        QByteArray payload("stale");
        EXPECT_FALSE(responder->read_message(c.message, payload)) << c.name;
        EXPECT_TRUE(payload.isEmpty()) << c.name;
        EXPECT_EQ(responder->action(), Noise_handshake_action::failed) << c.name;
        EXPECT_FALSE(responder->split().has_value()) << c.name;
    }

    // Shows that the cases above failed for their changes and not because of the message itself.
    auto responder = started(Noise_role::responder);
    QByteArray payload;
    ASSERT_TRUE(responder->read_message(first, payload)) << "the undamaged message still reads";
}

TEST(Noise_handshake_state, oversized_payload_is_refused)
{
    auto initiator = started(Noise_role::initiator);
    ASSERT_TRUE(initiator);
    QByteArray message;
    // A message holds at most 65,535 bytes, 48 of them key and tag, which leaves 65,487 for the
    // payload. This one has 65,488.
    EXPECT_FALSE(initiator->write_message(QByteArray(65'535 - 48 + 1, 'p'), message));
    EXPECT_TRUE(message.isEmpty());
    EXPECT_EQ(initiator->action(), Noise_handshake_action::failed);

    // The first state has failed, so the largest allowed payload is tried on a new one.
    auto second = started(Noise_role::initiator);
    EXPECT_TRUE(second->write_message(QByteArray(65'535 - 48, 'p'), message));
    EXPECT_EQ(message.size(), 65'535);
}

TEST(Noise_handshake_state, transport_ciphers_pair_up_and_refuse_replays_and_damage)
{
    auto pair = handshake();
    ASSERT_TRUE(pair.has_value());
    // The initiator plays the phone and the responder the desktop; the references are valid as
    // long as pair lives.
    Noise_cipher_state& phone_send = *pair->initiator.send;
    Noise_cipher_state& desktop_receive = *pair->responder.receive;
    Noise_cipher_state& desktop_send = *pair->responder.send;
    Noise_cipher_state& phone_receive = *pair->initiator.receive;

    // Sealed in this order, first belongs to counter 0 and second to counter 1.
    QByteArray const first = sealed(phone_send, "first segment");
    ASSERT_EQ(first.size(), 13 + 16);
    QByteArray const second = sealed(phone_send, "second segment");

    // Decryption works in place, so every attempt gets its own copy and first stays usable.
    QByteArray damaged = first;
    damaged[5] = static_cast<char>(damaged[5] ^ 0x04);
    EXPECT_FALSE(desktop_receive.decrypt_in_place(damaged));
    QByteArray out_of_order = second;
    // The receiver still expects counter 0, so the message sealed at 1 does not open yet.
    EXPECT_FALSE(desktop_receive.decrypt_in_place(out_of_order));
    EXPECT_EQ(desktop_receive.nonce(), 0u) << "a refused message leaves the counter";

    QByteArray received = first;
    ASSERT_TRUE(desktop_receive.decrypt_in_place(received));
    EXPECT_EQ(received, "first segment");
    QByteArray replayed = first;
    // The receiver now expects 1, and the refused replay does not move it, so second reads next.
    EXPECT_FALSE(desktop_receive.decrypt_in_place(replayed));
    received = second;
    ASSERT_TRUE(desktop_receive.decrypt_in_place(received));
    EXPECT_EQ(received, "second segment");

    // Each direction has its own key: the desktop's own ciphertext is not one the phone sent.
    QByteArray const answer = sealed(desktop_send, "first segment");
    // Both were sealed from the same text at counter 0, so only the keys can make them differ.
    EXPECT_NE(answer, first);
    QByteArray reflected = first;
    EXPECT_FALSE(phone_receive.decrypt_in_place(reflected));
    received = answer;
    ASSERT_TRUE(phone_receive.decrypt_in_place(received));
    EXPECT_EQ(received, "first segment");

    // 15 bytes are one less than a tag: too few to open, and below too few to hold one when
    // sealing.
    QByteArray too_short(15, '\0');
    EXPECT_FALSE(phone_receive.decrypt_in_place(too_short));
    QByteArray no_room(15, '\0');
    EXPECT_FALSE(phone_send.encrypt_in_place(no_room));
}

TEST(Noise_handshake_state, empty_transport_message_is_a_bare_tag)
{
    auto pair = handshake();
    ASSERT_TRUE(pair.has_value());
    QByteArray const tag = sealed(*pair->responder.send, QByteArray());
    ASSERT_EQ(tag.size(), 16);
    QByteArray received = tag;
    ASSERT_TRUE(pair->initiator.receive->decrypt_in_place(received));
    EXPECT_TRUE(received.isEmpty());
}

TEST(Noise_cipher_state, the_last_nonce_is_reserved)
{
    auto pair = handshake();
    ASSERT_TRUE(pair.has_value());
    Noise_cipher_state& send = *pair->initiator.send;
    Noise_cipher_state& receive = *pair->responder.receive;
    // Both counters are set alike, since a message opens only under the nonce it was sealed with.
    // The value before reserved_nonce is the last that seals; after it the sender stops instead of
    // wrapping to 0.
    send.set_nonce(Noise_cipher_state::reserved_nonce - 1);
    receive.set_nonce(Noise_cipher_state::reserved_nonce - 1);

    QByteArray const last = sealed(send, "last");
    ASSERT_FALSE(last.isEmpty());
    EXPECT_EQ(send.nonce(), Noise_cipher_state::reserved_nonce);
    EXPECT_TRUE(sealed(send, "one too many").isEmpty());

    QByteArray received = last;
    ASSERT_TRUE(receive.decrypt_in_place(received));
    EXPECT_EQ(received, "last");
    QByteArray beyond = last;
    EXPECT_FALSE(receive.decrypt_in_place(beyond));
}

TEST(Noise_cipher_state, without_a_key_transport_messages_are_refused)
{
    Noise_cipher_state cipher;
    EXPECT_FALSE(cipher.has_key());
    // 20 bytes are more than a tag needs, so the missing key and not the length is the reason;
    // both refusals leave the buffer unchanged.
    QByteArray buffer(20, 'p');
    EXPECT_FALSE(cipher.encrypt_in_place(buffer));
    EXPECT_FALSE(cipher.decrypt_in_place(buffer));
    EXPECT_EQ(buffer, QByteArray(20, 'p'));
}

} // namespace
} // namespace corvantic::companion
