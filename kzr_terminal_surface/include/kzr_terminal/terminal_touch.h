#pragma once

// What a touch on the terminal canvas hands the application: taps, with the terminal cell a tap
// would click, and context menus. Registered with Qt's meta-type system so that they travel in
// signals, queued ones included.

#include "kzr_terminal/terminal_canvas_frame.h"
#include "kzr_terminal/terminal_touch_selection.h"

#include <QMetaType>

#include <cstdint>
#include <optional>

namespace kzr_terminal {

// Set by the application and carried in every tap. The controller gives 1 a meaning of its own:
// the tap clicks a terminal cell, so its target is taken at the press.
using Terminal_tap_policy = int;
inline constexpr Terminal_tap_policy k_terminal_tap_policy_cell_click = 1;

// The cell a tap clicks, in the desktop terminal's own screen coordinates, with the mapping and
// the frame it was read from.
struct terminal_mouse_target_t {
    terminal_mouse_source_t source;
    std::uint64_t frame_sequence = 0;
    std::uint64_t publication_generation = 0;
    // The grid row under the finger as drawn.
    int display_row = 0;
    int row = 0;
    int column = 0;

    bool operator==(const terminal_mouse_target_t&) const = default;
};

struct terminal_tap_t {
    Terminal_tap_policy policy = 0;
    std::optional<terminal_mouse_target_t> target;

    bool operator==(const terminal_tap_t&) const = default;
};

enum class Terminal_touch_menu : int {
    selection = 0,
    paste = 1,
};

// Idempotent; the touch controller calls it when it is made.
void register_terminal_touch_meta_types();

} // namespace kzr_terminal

Q_DECLARE_METATYPE(kzr_terminal::terminal_tap_t)
Q_DECLARE_METATYPE(kzr_terminal::Terminal_touch_menu)
Q_DECLARE_METATYPE(kzr_terminal::Terminal_touch_selection_request)
Q_DECLARE_METATYPE(kzr_terminal::Terminal_touch_selection_result)
