#pragma once

// The physical order of a display's colour stripes, shared by every renderer of the framework.

#include <cstdint>

namespace kzr::msdf_text::lcd {

// Numbered as Qt's subpixel antialiasing types; only 1 to 4 are valid orders.
enum class Resolved_lcd_subpixel_order : std::uint8_t {
    NONE = 0,
    RGB = 1,
    BGR = 2,
    VRGB = 3,
    VBGR = 4,
};

// What a renderer asks for: resolution from the window's screen, or an explicit order.
struct lcd_request_t {
    bool automatic = true;
    Resolved_lcd_subpixel_order order = Resolved_lcd_subpixel_order::NONE;
};

} // namespace kzr::msdf_text::lcd
