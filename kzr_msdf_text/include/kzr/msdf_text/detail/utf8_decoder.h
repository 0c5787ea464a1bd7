#pragma once

// One code point at a time, so that text walks decode on the fly without a code point vector.

#include <cstddef>
#include <string_view>

namespace kzr::msdf_text::detail {

inline constexpr char32_t k_replacement_character = 0xFFFD;

[[nodiscard]] constexpr bool is_unicode_scalar(char32_t value)
{
    return value <= 0x10FFFF && (value < 0xD800 || value > 0xDFFF);
}

class Utf8_decoder {
public:
    explicit Utf8_decoder(std::string_view text)
        : m_text(text)
    {
    }

    // False at the end of the text; otherwise the next code point, U+FFFD for malformed input.
    bool next(char32_t& out);

private:
    std::string_view m_text;
    std::size_t m_position = 0;
};

} // namespace kzr::msdf_text::detail
