#pragma once

// SHA-256 over values in a fixed byte layout: integers big-endian, floating-point numbers by
// their IEEE-754 bit patterns, booleans as 32-bit 0 or 1.

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>

namespace kzr::msdf_text::detail {

class Sha256_writer {
public:
    // Throws std::bad_alloc when the digest context cannot be made.
    Sha256_writer();
    ~Sha256_writer();
    Sha256_writer(const Sha256_writer&) = delete;
    Sha256_writer& operator=(const Sha256_writer&) = delete;

    void bytes(const void* data, std::size_t size);
    void u32(std::uint32_t value);
    void u64(std::uint64_t value);
    void f32(float value);
    void f64(double value);
    void boolean(bool value) { u32(value ? 1u : 0u); }

    [[nodiscard]] std::array<std::uint8_t, 32> finish();

private:
    struct Private;
    std::unique_ptr<Private> d;
};

} // namespace kzr::msdf_text::detail
