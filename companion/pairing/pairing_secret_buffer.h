#pragma once

#include <QByteArray>
#include <QByteArrayView>

namespace corvantic::companion {

// Secret bytes of a pairing (pairing and credential secrets, signing keys, relay assertions) in a
// buffer of their own, wiped whenever they leave it. Moved, never copied.
class Pairing_secret_buffer {
public:
    Pairing_secret_buffer() noexcept = default;
    explicit Pairing_secret_buffer(QByteArrayView bytes);
    Pairing_secret_buffer(Pairing_secret_buffer&& other) noexcept;
    Pairing_secret_buffer& operator=(Pairing_secret_buffer&& other) noexcept;
    Pairing_secret_buffer(Pairing_secret_buffer const&) = delete;
    Pairing_secret_buffer& operator=(Pairing_secret_buffer const&) = delete;
    ~Pairing_secret_buffer();

    [[nodiscard]] QByteArrayView view() const noexcept { return m_bytes; }
    [[nodiscard]] qsizetype size() const noexcept { return m_bytes.size(); }
    [[nodiscard]] bool empty() const noexcept { return m_bytes.isEmpty(); }
    void clear() noexcept;

private:
    // Never shared and never resized, so the one allocation is the only place the bytes live.
    QByteArray m_bytes;
};

} // namespace corvantic::companion
