/*
 * Runs the two-message handshake as a small state machine over the symmetric state. m_action gates
 * the calls that change the handshake: key and prologue before start, then one write and one read
 * in the order the role gives, then split. A message is processed token by token from a table, and
 * its payload is encrypted or decrypted after the tokens. Errors found while processing a message
 * go through fail, which is final, while a call at the wrong time just returns false and changes
 * nothing.
 */
#include "companion/noise/noise_handshake_state.h"

#include "companion/noise/detail/noise_handshake_testing.h"
#include "companion/base/secure_bytes.h"
#include "companion/noise/detail/noise_symmetric_state.h"

#include <QLatin1StringView>

#include <array>
#include <cstring>
#include <sodium.h>

namespace corvantic::companion {

namespace {

// 36 characters, so the symmetric state starts from its SHA-256 rather than from the padded name.
constexpr char protocol_name[] = "Noise_NNpsk0_25519_ChaChaPoly_SHA256";
constexpr std::size_t dh_bytes = crypto_scalarmult_BYTES;

// NNpsk0:  -> psk, e   <- e, ee
enum class Token : std::uint8_t { e, ee, psk };
// Indexed by m_message_index; tokens run from left to right, and both sides follow the same row,
// one writing and one reading.
constexpr std::array<std::array<Token, 2>, 2> message_patterns { {
    { Token::psk, Token::e },
    { Token::e, Token::ee },
} };
constexpr int message_count = static_cast<int>(message_patterns.size());

std::span<unsigned char const> bytes_of(QByteArrayView view) noexcept
{
    return { reinterpret_cast<unsigned char const*>(view.data()),
        static_cast<std::size_t>(view.size()) };
}

} // namespace

struct Noise_handshake_state::Keys {
    Secure_array<pre_shared_key_bytes> pre_shared_key;
    Secure_array<dh_bytes> ephemeral_private;
    std::array<unsigned char, dh_bytes> ephemeral_public {};
    std::array<unsigned char, dh_bytes> remote_ephemeral {};
};

std::unique_ptr<Noise_handshake_state> Noise_handshake_state::create(
    QStringView name, Noise_role role)
{
    // sodium_init returns 1 when the library was already initialized, so only a negative result is
    // a failure.
    if (name != QLatin1StringView(protocol_name) || sodium_init() < 0)
        return nullptr;
    return std::unique_ptr<Noise_handshake_state>(new Noise_handshake_state(role));
}

Noise_handshake_state::Noise_handshake_state(Noise_role role)
    : m_role(role)
    , m_symmetric(std::make_unique<detail::Noise_symmetric_state>(QByteArrayView(protocol_name)))
    , m_keys(std::make_unique<Keys>())
{
}

Noise_handshake_state::~Noise_handshake_state() = default;

bool Noise_handshake_state::set_pre_shared_key(QByteArrayView key) noexcept
{
    if (m_action != Noise_handshake_action::not_started || key.size() != pre_shared_key_bytes)
        return false;
    m_keys->pre_shared_key.assign(bytes_of(key).first<pre_shared_key_bytes>());
    m_has_pre_shared_key = true;
    return true;
}

bool Noise_handshake_state::set_prologue(QByteArrayView prologue) noexcept
{
    if (m_action != Noise_handshake_action::not_started || m_has_prologue)
        return false;
    // Mixing cannot be undone, so a second prologue is refused rather than added to the first.
    m_symmetric->mix_hash(bytes_of(prologue));
    m_has_prologue = true;
    return true;
}

bool Noise_handshake_state::start() noexcept
{
    if (m_action != Noise_handshake_action::not_started || !m_has_pre_shared_key)
        return false;
    // Without a prologue the handshake mixes an empty one, as the framework does.
    if (!m_has_prologue)
        m_symmetric->mix_hash({});
    advance();
    return true;
}

void Noise_handshake_state::advance() noexcept
{
    if (m_message_index == message_count) {
        m_action = Noise_handshake_action::split;
        return;
    }
    bool const initiator_turn = m_message_index % 2 == 0;
    // Message 0 is the initiator's and message 1 the responder's. For the responder at index 1
    // both sides of the comparison are false, so they are equal and it writes.
    bool const our_turn = initiator_turn == (m_role == Noise_role::initiator);
    m_action =
        our_turn ? Noise_handshake_action::write_message : Noise_handshake_action::read_message;
}

bool Noise_handshake_state::fail() noexcept
{
    m_action = Noise_handshake_action::failed;
    // Wiped at once rather than when the object goes away; m_action no longer admits a call that
    // would use them.
    m_keys->pre_shared_key.wipe();
    m_keys->ephemeral_private.wipe();
    return false;
}

bool Noise_handshake_state::run_write_tokens(QByteArray& message)
{
    for (Token const token : message_patterns[static_cast<std::size_t>(m_message_index)]) {
        switch (token) {
        case Token::psk:
            m_symmetric->mix_key_and_hash(m_keys->pre_shared_key.span());
            break;
        case Token::e:
            if (!m_has_given_ephemeral)
                randombytes_buf(m_keys->ephemeral_private.data(), dh_bytes);
            if (crypto_scalarmult_base(
                    m_keys->ephemeral_public.data(), m_keys->ephemeral_private.data())
                != 0)
                return false;
            message.append(
                reinterpret_cast<char const*>(m_keys->ephemeral_public.data()), dh_bytes);
            // The public key is sent in the clear, mixed into the hash, then into the chaining
            // key; run_read_tokens must keep the same order or the two sides diverge.
            m_symmetric->mix_hash(m_keys->ephemeral_public);
            m_symmetric->mix_key(m_keys->ephemeral_public); // a psk handshake mixes e into the key
            break;
        case Token::ee:
            if (!mix_ephemeral_shared_secret())
                return false;
            break;
        }
    }
    return true;
}

// The "ee" token: both sides arrive at one X25519 secret of the two ephemeral keys.
bool Noise_handshake_state::mix_ephemeral_shared_secret()
{
    Secure_array<dh_bytes> shared;
    // Fails when the result is all zeros, which a low-order remote key would cause; such a secret
    // would not depend on our private key.
    if (crypto_scalarmult(shared.data(), m_keys->ephemeral_private.data(),
            m_keys->remote_ephemeral.data())
        != 0)
        return false;
    m_symmetric->mix_key(shared.span());
    return true;
}

bool Noise_handshake_state::run_read_tokens(QByteArrayView& message)
{
    for (Token const token : message_patterns[static_cast<std::size_t>(m_message_index)]) {
        switch (token) {
        case Token::psk:
            m_symmetric->mix_key_and_hash(m_keys->pre_shared_key.span());
            break;
        case Token::e:
            if (message.size() < static_cast<qsizetype>(dh_bytes))
                return false;
            std::memcpy(m_keys->remote_ephemeral.data(), message.data(), dh_bytes);
            // What is left after the tokens is the encrypted payload.
            message = message.sliced(dh_bytes);
            m_symmetric->mix_hash(m_keys->remote_ephemeral);
            m_symmetric->mix_key(m_keys->remote_ephemeral);
            break;
        case Token::ee:
            if (!mix_ephemeral_shared_secret())
                return false;
            break;
        }
    }
    return true;
}

bool Noise_handshake_state::write_message(QByteArrayView payload, QByteArray& message)
{
    if (m_action != Noise_handshake_action::write_message)
        return false;
    message.clear();
    // An empty payload gives 48 bytes: a 32-byte public key and a 16-byte tag. The largest payload
    // is thus 65,535 - 48 = 65,487 bytes; the size is checked once the message is built.
    if (!run_write_tokens(message) || !m_symmetric->encrypt_and_hash(payload, message)
        || message.size() > maximum_message_bytes) {
        message.clear();
        // The tokens may already have changed the symmetric state, so the message cannot be tried
        // again.
        return fail();
    }
    ++m_message_index;
    advance();
    return true;
}

bool Noise_handshake_state::read_message(QByteArrayView message, QByteArray& payload)
{
    if (m_action != Noise_handshake_action::read_message)
        return false;
    // Emptied first, so message must not be a view into payload.
    payload.clear();
    QByteArrayView rest = message;
    if (message.size() > maximum_message_bytes || !run_read_tokens(rest)
        || !m_symmetric->decrypt_and_hash(rest, payload)) {
        // decrypt_and_hash fills it before the tag is checked, so a failure must empty it again.
        payload.clear();
        return fail();
    }
    ++m_message_index;
    advance();
    return true;
}

std::optional<Noise_transport_ciphers> Noise_handshake_state::split()
{
    if (m_action != Noise_handshake_action::split)
        return std::nullopt;
    auto initiator_cipher = std::make_unique<Noise_cipher_state>();
    auto responder_cipher = std::make_unique<Noise_cipher_state>();
    m_symmetric->split(*initiator_cipher, *responder_cipher);
    m_keys->pre_shared_key.wipe();
    m_keys->ephemeral_private.wipe();
    // Leaves the split action, so the ciphers are handed out once; a second pair would restart the
    // same keys at nonce 0.
    m_action = Noise_handshake_action::complete;
    if (m_role == Noise_role::initiator)
        return Noise_transport_ciphers { std::move(initiator_cipher), std::move(responder_cipher) };
    // Send comes first: the responder sends with the second derived key and receives with the
    // first.
    return Noise_transport_ciphers { std::move(responder_cipher), std::move(initiator_cipher) };
}

bool detail::Noise_handshake_testing::use_ephemeral_private_key(
    Noise_handshake_state& state, QByteArrayView private_key) noexcept
{
    if (state.m_action != Noise_handshake_action::not_started
        || private_key.size() != static_cast<qsizetype>(dh_bytes))
        return false;
    state.m_keys->ephemeral_private.assign(bytes_of(private_key).first<dh_bytes>());
    state.m_has_given_ephemeral = true;
    return true;
}

QByteArray Noise_handshake_state::handshake_hash() const
{
    auto const& hash = m_symmetric->handshake_hash();
    return QByteArray(
        reinterpret_cast<char const*>(hash.data()), static_cast<qsizetype>(hash.size()));
}

} // namespace corvantic::companion
