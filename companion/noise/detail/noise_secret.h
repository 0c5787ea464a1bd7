#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <sodium.h>
#include <span>

namespace corvantic::companion::detail {

// Fixed-size key material that is zero-filled when it goes away. Never copied: a copy would be
// one more place to wipe.
template <std::size_t N> class Noise_secret {
public:
    Noise_secret() = default;
    Noise_secret(Noise_secret const&) = delete;
    Noise_secret& operator=(Noise_secret const&) = delete;
    ~Noise_secret() { wipe(); }

    void wipe() noexcept { sodium_memzero(m_bytes.data(), N); }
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

} // namespace corvantic::companion::detail
