#pragma once

// The renderer's one rule for terminal column widths: membership in the generated Unicode
// 16.0.0 tables, a strict UTF-8 scalar decoder, and the width of a UTF-8 string scalar by
// scalar, with emoji and text presentation selectors applied to the preceding base.

#include <QByteArrayView>

#include <cstdint>
#include <vector>

namespace kzr_terminal::internal {

[[nodiscard]] bool unicode_width_is_zero_width(char32_t code_point);
[[nodiscard]] bool unicode_width_is_wide(char32_t code_point);
[[nodiscard]] bool unicode_width_is_ambiguous(char32_t code_point);
[[nodiscard]] bool unicode_width_is_default_emoji(char32_t code_point);
[[nodiscard]] bool unicode_width_is_emoji_variation_base(char32_t code_point);

// How a scalar was measured.
enum class Unicode_width_class : std::uint32_t {
    invalid_scalar = 0,
    zero_width = 1,
    control = 2,
    narrow = 3,
    wide = 4,
    // Measured as narrow.
    ambiguous = 5,
    emoji = 6,
};

// The presentation a following selector applied.
enum class Unicode_presentation : std::uint32_t {
    none = 0,
    // U+FE0E applied.
    text = 1,
    // U+FE0F applied.
    emoji = 2,
};

struct utf8_scalar_t {
    bool valid = false;
    char32_t scalar = 0;
    // 0 when invalid.
    int length = 0;
};

struct utf8_scalar_width_t {
    std::uint32_t scalar = 0;
    std::uint32_t width = 0;
    Unicode_width_class width_class = Unicode_width_class::invalid_scalar;
    Unicode_presentation presentation = Unicode_presentation::none;

    bool operator==(const utf8_scalar_width_t&) const = default;
};

struct utf8_width_t {
    // 0, or 1 once an invalid byte was met.
    std::int32_t status = 0;
    std::int32_t width = 0;
    // -1 when none.
    std::int64_t first_invalid_offset = -1;
    std::int32_t invalid_byte_count = 0;
    // In input order; each invalid byte is one U+FFFD record.
    std::vector<utf8_scalar_width_t> scalars;
};

// Strict UTF-8 (no overlong forms, no surrogates, nothing past U+10FFFF) at one position.
[[nodiscard]] utf8_scalar_t decode_utf8_scalar(QByteArrayView bytes, std::int64_t position);

[[nodiscard]] utf8_width_t measure_utf8_width(QByteArrayView bytes);

} // namespace kzr_terminal::internal
