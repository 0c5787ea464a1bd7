#pragma once

// A tap on a terminal cell sent to the desktop as a mouse click, and the desktop's answer. The
// request names the mapping and the frame it was made on, so a desktop whose terminal moved on
// can refuse it.

#include "kzr_terminal/terminal_canvas_frame.h"

#include <QString>

#include <cstdint>

namespace kzr_terminal {

struct terminal_mouse_click_request_t {
    std::uint64_t request_id = 0;
    terminal_mouse_source_t source;
    std::uint64_t frame_sequence = 0;
    std::uint64_t publication_generation = 0;
    int display_row = 0;
    int row = 0;
    int column = 0;

    bool operator==(const terminal_mouse_click_request_t&) const = default;
};

struct Terminal_mouse_click_result {
    std::uint64_t request_id = 0;
    // 0 to 6; a stopping transport answers every waiting click with 6.
    int status = 0;
    QString reason;

    bool operator==(const Terminal_mouse_click_result&) const = default;
};

} // namespace kzr_terminal
