#pragma once

// Font bytes for the tests: whole files read into memory.

#include <cstdint>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace kzr::msdf_text::test {

inline std::vector<std::uint8_t> read_font(const char* path)
{
    std::ifstream in(path, std::ios::binary);
    return std::vector<std::uint8_t>(
        std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline const std::vector<std::uint8_t>& dejavu_sans()
{
    static const std::vector<std::uint8_t> bytes = read_font(KZR_MSDF_DEJAVU_SANS);
    return bytes;
}

inline const std::vector<std::uint8_t>& terminal_face()
{
    static const std::vector<std::uint8_t> bytes = read_font(KZR_MSDF_TERMINAL_FACE);
    return bytes;
}

// DejaVu Sans in its own units: 2048 an em, ascender 1901, descender -483, no line gap.
inline constexpr double k_dejavu_unit = 1.0 / 64.0;

inline std::uint64_t kerning_key(char32_t left, char32_t right)
{
    return (static_cast<std::uint64_t>(left) << 32) | right;
}

} // namespace kzr::msdf_text::test
