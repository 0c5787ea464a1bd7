#pragma once

#include <QByteArray>
#include <QString>

#include <algorithm>
#include <array>
#include <cstddef>
#include <span>
#include <utility>

namespace corvantic {

// Zero-fills bytes that held key material or decrypted plaintext, then releases them. Writing
// would detach a buffer still shared with another array (a receiver that kept a message), so a
// shared buffer is only released: it is that holder's to wipe.
void secure_wipe(QByteArray& bytes) noexcept;
void secure_wipe(QString& text) noexcept;
// Zero-fills memory this code owns; the compiler may not drop it as a dead store.
void secure_wipe(void* data, std::size_t size) noexcept;

// A buffer of secret bytes, wiped when it goes away. Never copied: a copy would be one more
// place to wipe.
class Secure_bytes {
public:
    explicit Secure_bytes(QByteArray bytes = {}) noexcept
        : m_bytes(std::move(bytes))
    {
    }
    Secure_bytes(Secure_bytes const&) = delete;
    Secure_bytes& operator=(Secure_bytes const&) = delete;
    ~Secure_bytes() { secure_wipe(m_bytes); }

    [[nodiscard]] QByteArray& bytes() noexcept { return m_bytes; }
    [[nodiscard]] QByteArray const& bytes() const noexcept { return m_bytes; }

private:
    QByteArray m_bytes;
};

// Fixed-size key material, wiped when it goes away; never copied.
template <std::size_t N> class Secure_array {
public:
    Secure_array() = default;
    Secure_array(Secure_array const&) = delete;
    Secure_array& operator=(Secure_array const&) = delete;
    ~Secure_array() { wipe(); }

    void wipe() noexcept { secure_wipe(m_bytes.data(), N); }
    void assign(std::span<unsigned char const, N> source) noexcept
    {
        std::copy(source.begin(), source.end(), m_bytes.begin());
    }

    [[nodiscard]] unsigned char* data() noexcept { return m_bytes.data(); }
    [[nodiscard]] unsigned char const* data() const noexcept { return m_bytes.data(); }
    [[nodiscard]] std::span<unsigned char, N> span() noexcept { return m_bytes; }
    [[nodiscard]] std::span<unsigned char const, N> span() const noexcept { return m_bytes; }

private:
    std::array<unsigned char, N> m_bytes {};
};

} // namespace corvantic
