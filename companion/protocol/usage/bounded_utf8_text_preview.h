#pragma once

#include <QString>

#include <cstdint>

namespace corvantic {

struct Bounded_utf8_text_preview {
    QString text; // the longest prefix that fits the budget without cutting a character
    std::int64_t utf8_bytes = 0; // UTF-8 length of the whole input
    bool complete = true; // `text` is the whole input

    friend bool operator==(
        Bounded_utf8_text_preview const&, Bounded_utf8_text_preview const&) = default;
};

// Cuts `text` to at most `byte_budget` UTF-8 bytes, never inside a character and without any
// ellipsis; a negative budget keeps nothing.
[[nodiscard]] Bounded_utf8_text_preview bounded_utf8_text_preview(
    QString const& text, std::int64_t byte_budget);

} // namespace corvantic
