#pragma once

// The one strict UTF-8 reader of the framework's text code: a sequence is well formed only in
// its shortest form, outside the surrogates and at most U+10FFFF.

#include <cstddef>
#include <string_view>

namespace kzr {

struct Utf8_sequence {
    char32_t code_point = 0;
    int length = 0; // 0: the bytes at the start are not a well-formed sequence
};

[[nodiscard]] constexpr Utf8_sequence decode_utf8_sequence(std::string_view bytes)
{
    if (bytes.empty())
        return {};
    auto const byte = [&](std::size_t i) { return static_cast<unsigned char>(bytes[i]); };
    unsigned char const lead = byte(0);
    if (lead < 0x80)
        return { lead, 1 };
    int length = 0;
    unsigned char low = 0x80;
    unsigned char high = 0xBF;
    char32_t value = 0;
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
        value = lead & 0x1F;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        value = lead & 0x0F;
        if (lead == 0xE0)
            low = 0xA0;
        else if (lead == 0xED)
            high = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        value = lead & 0x07;
        if (lead == 0xF0)
            low = 0x90;
        else if (lead == 0xF4)
            high = 0x8F;
    } else {
        return {};
    }
    if (bytes.size() < static_cast<std::size_t>(length))
        return {};
    for (int i = 1; i < length; ++i) {
        unsigned char const next = byte(static_cast<std::size_t>(i));
        if (next < (i == 1 ? low : 0x80) || next > (i == 1 ? high : 0xBF))
            return {};
        value = (value << 6) | (next & 0x3F);
    }
    return { value, length };
}

} // namespace kzr
