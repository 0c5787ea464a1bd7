#pragma once

// Between the companion's decoded frame and the renderer's frame. Both directions take only
// frames that validate_terminal_canvas_frame accepts; the viewport geometry has no renderer
// member and is not carried.

#include "companion/canvas/terminal_canvas_frame.h"
#include "kzr_terminal/terminal_canvas_frame.h"

#include <QString>

#include <optional>

namespace corvantic {

// The renderer's frame of a companion frame, laid out with the given terminal font.
[[nodiscard]] std::optional<kzr_terminal::Terminal_canvas_frame>
map_terminal_canvas_frame_to_surface(companion::Terminal_canvas_frame const& frame,
    QString const& font_family, QString const& font_style, int font_weight, bool font_italic);

// Desktop side: the companion frame a locally rendered frame publishes.
[[nodiscard]] std::optional<companion::Terminal_canvas_frame>
map_terminal_canvas_frame_to_companion(kzr_terminal::Terminal_canvas_frame const& frame);

} // namespace corvantic
