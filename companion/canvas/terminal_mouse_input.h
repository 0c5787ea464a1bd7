#pragma once

// The mapping under which the desktop lets cells of a terminal canvas frame be clicked.

#include "kzr_terminal/terminal_canvas_frame.h"

#include <cstdint>

namespace corvantic::companion {

struct Terminal_mouse_input {
    // Always 1.
    std::uint16_t version = 1;
    kzr_terminal::terminal_mouse_source_t source;

    friend bool operator==(Terminal_mouse_input const&, Terminal_mouse_input const&) = default;
};

} // namespace corvantic::companion
