#pragma once

// A FreeType instance with one face loaded from bytes in memory; both released with the object,
// the face first. Values are in design units over 64.

#include "kzr/msdf_text/detail/shape.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>

namespace kzr::msdf_text::detail {

struct Font_metrics {
    double ascender = 0.0;
    double descender = 0.0;
    double line_height = 0.0;
    double em_size = 0.0;
};

enum class Font_open_status { OPENED, NO_LIBRARY, NOT_A_FONT };

class Font_face {
public:
    Font_face();
    ~Font_face();
    Font_face(const Font_face&) = delete;
    Font_face& operator=(const Font_face&) = delete;

    // The bytes must stay alive and unchanged while the face is in use.
    [[nodiscard]] Font_open_status open(const std::uint8_t* data, std::size_t size);

    [[nodiscard]] std::optional<Font_metrics> metrics() const;
    // The glyph of a code point; none when the font maps it to nothing.
    [[nodiscard]] std::optional<std::uint32_t> glyph_index(char32_t codepoint) const;
    // The outline (unoriented, uncoloured) and the horizontal advance.
    [[nodiscard]] bool load_glyph(std::uint32_t index, Shape& shape, double& advance) const;
    [[nodiscard]] std::optional<double> kerning(std::uint32_t left, std::uint32_t right) const;

private:
    struct Private;
    std::unique_ptr<Private> d;
};

} // namespace kzr::msdf_text::detail
