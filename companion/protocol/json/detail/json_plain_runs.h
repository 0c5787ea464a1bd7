#pragma once

#include <QtEndian>

#include <bit>
#include <cstdint>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

// Where a run of plain JSON string content ends: the first byte below 0x20, '"', '\' or from
// 0x80 up. Sixteen bytes a step with SSE2, eight a step in a machine word elsewhere; both give
// the same answer, and a test holds them to it.

namespace corvantic::detail {

using Json_byte = unsigned char;

// Eight input bytes with the first one lowest, whatever the machine's byte order.
[[nodiscard]] inline std::uint64_t load_json_word(Json_byte const* p) noexcept
{
    return qFromLittleEndian<std::uint64_t>(p);
}

// The high bit of every byte of `word` that cannot be plain string content. Only the lowest
// flagged byte is exact: a borrow may flag bytes above it.
[[nodiscard]] inline std::uint64_t json_string_stops(std::uint64_t word) noexcept
{
    constexpr std::uint64_t ones = 0x0101010101010101ULL;
    constexpr std::uint64_t highs = 0x8080808080808080ULL;
    std::uint64_t const quote = word ^ (ones * '"');
    std::uint64_t const backslash = word ^ (ones * '\\');
    return (((word - ones * 0x20) & ~word) | ((quote - ones) & ~quote)
               | ((backslash - ones) & ~backslash) | word)
        & highs;
}

// The first stop byte from `p`, or `end`, eight bytes a step.
[[nodiscard]] inline Json_byte const* json_plain_run_end_by_words(
    Json_byte const* p, Json_byte const* end) noexcept
{
    while (end - p >= 8) {
        if (std::uint64_t const stops = json_string_stops(load_json_word(p)); stops != 0)
            return p + std::countr_zero(stops) / 8;
        p += 8;
    }
    while (p < end && *p >= 0x20 && *p < 0x80 && *p != '"' && *p != '\\')
        ++p;
    return p;
}

#if defined(__SSE2__)

// The position (0 to 15) of the first stop byte among the sixteen at `p`, or 16.
[[nodiscard]] inline int json_first_stop_of_16(Json_byte const* p) noexcept
{
    __m128i const bytes = _mm_loadu_si128(reinterpret_cast<__m128i const*>(p));
    // As signed bytes, everything below 0x20 and everything from 0x80 up is less than 0x20.
    __m128i const stops = _mm_or_si128(_mm_cmplt_epi8(bytes, _mm_set1_epi8(0x20)),
        _mm_or_si128(
            _mm_cmpeq_epi8(bytes, _mm_set1_epi8('"')), _mm_cmpeq_epi8(bytes, _mm_set1_epi8('\\'))));
    auto const mask = static_cast<unsigned>(_mm_movemask_epi8(stops));
    return mask != 0 ? std::countr_zero(mask) : 16;
}

[[nodiscard]] inline Json_byte const* json_plain_run_end_by_vectors(
    Json_byte const* p, Json_byte const* end) noexcept
{
    while (end - p >= 16) {
        if (int const stop = json_first_stop_of_16(p); stop < 16)
            return p + stop;
        p += 16;
    }
    return json_plain_run_end_by_words(p, end);
}

#endif

[[nodiscard]] inline Json_byte const* json_plain_run_end(
    Json_byte const* p, Json_byte const* end) noexcept
{
#if defined(__SSE2__)
    return json_plain_run_end_by_vectors(p, end);
#else
    return json_plain_run_end_by_words(p, end);
#endif
}

} // namespace corvantic::detail
