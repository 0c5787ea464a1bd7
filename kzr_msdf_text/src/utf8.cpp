/*
 * Converts between UTF-8 bytes and code points in both directions. Decoding pulls one code point
 * per call from a cursor over the text, and malformed input yields replacement characters instead
 * of stopping. Encoding instead drops values that are not Unicode scalars, so the two directions
 * treat bad data differently.
 */
#include "kzr/msdf_text/utf8.h"

#include "kzr/msdf_text/detail/utf8_decoder.h"

#include <cstdint>

namespace kzr::msdf_text {

namespace detail {

bool Utf8_decoder::next(char32_t& out)
{
    if (m_position >= m_text.size())
        return false;
    const auto lead = static_cast<std::uint8_t>(m_text[m_position]);
    ++m_position;
    if (lead < 0x80) {
        out = lead;
        return true;
    }
    std::size_t continuation = 0;
    char32_t value = 0;
    // Lowest value that needs this sequence length; anything below it is an overlong form. C0 80
    // decodes to 0, under 0x80, so it is rejected.
    char32_t smallest = 0;
    if ((lead & 0xE0) == 0xC0) {
        continuation = 1;
        value = lead & 0x1F;
        smallest = 0x80;
    } else if ((lead & 0xF0) == 0xE0) {
        continuation = 2;
        value = lead & 0x0F;
        smallest = 0x800;
    } else if ((lead & 0xF8) == 0xF0) {
        continuation = 3;
        value = lead & 0x07;
        smallest = 0x10000;
    } else {
        // A stray continuation byte or a lead of 0xF8 and up consumes just itself.
        out = k_replacement_character;
        return true;
    }
    for (std::size_t i = 0; i < continuation; ++i) {
        // A missing or bad continuation byte ends the sequence; decoding resumes at that byte.
        if (m_position >= m_text.size()) {
            out = k_replacement_character;
            return true;
        }
        const auto byte = static_cast<std::uint8_t>(m_text[m_position]);
        if ((byte & 0xC0) != 0x80) {
            out = k_replacement_character;
            return true;
        }
        // Each byte adds six bits: E2 82 AC goes 0x2, 0x82, 0x20AC.
        value = (value << 6) | (byte & 0x3F);
        ++m_position;
    }
    out = value < smallest || !is_unicode_scalar(value) ? k_replacement_character : value;
    return true;
}

} // namespace detail

std::vector<char32_t> utf8_to_codepoints(std::string_view text)
{
    std::vector<char32_t> out;
    // Every successful decode consumes at least one byte, so this bounds the output.
    out.reserve(text.size());
    detail::Utf8_decoder decoder(text);
    char32_t codepoint = 0;
    while (decoder.next(codepoint))
        out.push_back(codepoint);
    return out;
}

std::string codepoints_to_utf8(std::span<const char32_t> codepoints)
{
    std::string out;
    // Only an estimate; longer sequences can still grow the string.
    out.reserve(codepoints.size() * 2);
    for (const char32_t c : codepoints) {
        if (!detail::is_unicode_scalar(c))
            continue;
        if (c < 0x80) {
            out.push_back(static_cast<char>(c));
        } else if (c < 0x800) {
            // U+00E9 becomes C3 A9.
            out.push_back(static_cast<char>(0xC0 | (c >> 6)));
            out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
        } else if (c <= 0xFFFF) {
            out.push_back(static_cast<char>(0xE0 | (c >> 12)));
            out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
        } else {
            out.push_back(static_cast<char>(0xF0 | (c >> 18)));
            out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
        }
    }
    return out;
}

} // namespace kzr::msdf_text
