#pragma once

#include "companion/noise/noise_cipher_state.h"

#include <QByteArray>
#include <QByteArrayView>
#include <QStringView>

#include <cstdint>
#include <memory>
#include <optional>

namespace corvantic::companion {

namespace detail {
class Noise_symmetric_state;
struct Noise_handshake_testing;
} // namespace detail

enum class Noise_role : std::uint8_t {
    initiator = 0,
    responder = 1,
};

// What a handshake state expects next.
enum class Noise_handshake_action : std::uint8_t {
    not_started = 0,
    write_message = 1,
    read_message = 2,
    split = 3,
    complete = 4,
    failed = 5,
};

// The two transport ciphers of a finished handshake, seen from one side.
struct Noise_transport_ciphers {
    std::unique_ptr<Noise_cipher_state> send;
    std::unique_ptr<Noise_cipher_state> receive;
};

// A Noise HandshakeState for "Noise_NNpsk0_25519_ChaChaPoly_SHA256": the initiator's message
// carries the pre-shared key token and its ephemeral key, the responder's its ephemeral key and
// the ephemeral Diffie-Hellman. Set the key and the prologue, start, then follow `action()`.
// Any failure leaves the state failed for good.
class Noise_handshake_state {
public:
    static constexpr qsizetype pre_shared_key_bytes = 32;
    static constexpr qsizetype maximum_message_bytes = 65'535;

    // Null for any other protocol name, or when libsodium cannot start.
    [[nodiscard]] static std::unique_ptr<Noise_handshake_state> create(
        QStringView protocol_name, Noise_role role);

    Noise_handshake_state(Noise_handshake_state const&) = delete;
    Noise_handshake_state& operator=(Noise_handshake_state const&) = delete;
    ~Noise_handshake_state();

    [[nodiscard]] Noise_role role() const noexcept { return m_role; }
    [[nodiscard]] Noise_handshake_action action() const noexcept { return m_action; }

    // Before start: the key must be 32 bytes; the prologue may be given once.
    [[nodiscard]] bool set_pre_shared_key(QByteArrayView key) noexcept;
    [[nodiscard]] bool set_prologue(QByteArrayView prologue) noexcept;
    // Needs the pre-shared key.
    [[nodiscard]] bool start() noexcept;

    // `message` receives the next handshake message, with `payload` inside it.
    [[nodiscard]] bool write_message(QByteArrayView payload, QByteArray& message);
    // `payload` receives the payload that `message` carried.
    [[nodiscard]] bool read_message(QByteArrayView message, QByteArray& payload);
    // Once the action is split: the ciphers for this side's sending and receiving.
    [[nodiscard]] std::optional<Noise_transport_ciphers> split();

    // The handshake hash, final once the action is split; both sides see the same bytes.
    [[nodiscard]] QByteArray handshake_hash() const;

private:
    friend struct detail::Noise_handshake_testing;
    struct Keys;

    explicit Noise_handshake_state(Noise_role role);
    bool run_write_tokens(QByteArray& message);
    bool run_read_tokens(QByteArrayView& message);
    bool mix_ephemeral_shared_secret();
    void advance() noexcept;
    bool fail() noexcept;

    Noise_role m_role;
    Noise_handshake_action m_action = Noise_handshake_action::not_started;
    int m_message_index = 0;
    bool m_has_pre_shared_key = false;
    bool m_has_prologue = false;
    bool m_has_given_ephemeral = false; // tests only
    std::unique_ptr<detail::Noise_symmetric_state> m_symmetric;
    std::unique_ptr<Keys> m_keys;
};

} // namespace corvantic::companion
