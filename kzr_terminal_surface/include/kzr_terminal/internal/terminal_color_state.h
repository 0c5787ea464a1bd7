#pragma once

#include <QColor>
#include <QString>
#include <QStringView>

#include <array>
#include <cstdint>
#include <vector>

namespace kzr_terminal::internal {

// Colours are 0xAARRGGBB words.
struct Terminal_color_scheme {
    QString name;
    std::array<std::uint32_t, 16> ansi {};
    std::uint32_t foreground = 0;
    std::uint32_t background = 0;
    std::uint32_t cursor = 0;
    std::uint32_t selection = 0;
};

// What a scheme paints with: its defaults and the 256-entry palette (its 16 colours, the
// 6 × 6 × 6 cube and 24 greys).
struct Terminal_color_state {
    std::uint32_t foreground = 0;
    std::uint32_t background = 0;
    std::uint32_t cursor = 0;
    std::array<std::uint32_t, 256> palette {};
};

[[nodiscard]] const std::vector<Terminal_color_scheme>& builtin_color_schemes();
// The first scheme of exactly that name (case-sensitive), or null.
[[nodiscard]] const Terminal_color_scheme* find_color_scheme(QStringView name);
[[nodiscard]] const Terminal_color_scheme* default_color_scheme();
[[nodiscard]] Terminal_color_state make_terminal_color_state(const Terminal_color_scheme& scheme);

// Opaque white or black, whichever reads on the background (by its OKLab lightness).
[[nodiscard]] QColor terminal_selection_foreground_for_background(const QColor& background);

} // namespace kzr_terminal::internal
