/*
 * Carries one exchange of a touch selection as plain values compared member by member: a request
 * with its action, and the result that answers it. Both have a request_id, an action and a
 * selection_generation, so an answer can be set against its question and against the state of the
 * selection.
 */
#pragma once

// A touch selection asked of the desktop and its answer. The desktop carries selections out;
// the phone names touched cells by stable row references.

#include "kzr_terminal/terminal_canvas_frame.h"

#include <QString>

#include <cstdint>
#include <optional>

namespace kzr_terminal {

// Each value is the index of its name in touch_selection_codec::k_actions, so the two lists must
// keep the same order: move_handle is 2, and k_actions[2] is "move_handle".
enum class Terminal_touch_selection_action : int {
    select_word = 0,
    begin_handle = 1,
    move_handle = 2,
    scroll_extend = 3,
    end_gesture = 4,
    cancel_gesture = 5,
    clear = 6,
    copy = 7,
    inspect_word = 8,
};

// Indexes touch_selection_codec::k_statuses in the same way, so reordering one list alone changes
// what is sent.
enum class Terminal_touch_selection_status : int {
    ok = 0,
    stale_source = 1,
    stale_selection = 2,
    unavailable = 3,
    over_limit = 4,
    invalid_request = 5,
    indeterminate = 6,
};

struct Terminal_touch_selection_request {
    std::uint64_t request_id = 0;
    QString gesture_id;
    Terminal_touch_selection_action action = Terminal_touch_selection_action::select_word;
    terminal_selection_source_t source;
    terminal_selection_row_t row;
    int column = 0;
    // 0 start, 1 end.
    int handle = 1;
    std::uint64_t selection_generation = 0;
    int scroll_lines = 0;
    std::optional<terminal_touch_selection_presentation_t> presentation;

    bool operator==(const Terminal_touch_selection_request&) const = default;
};

struct Terminal_touch_selection_result {
    std::uint64_t request_id = 0;
    Terminal_touch_selection_action action = Terminal_touch_selection_action::select_word;
    Terminal_touch_selection_status status = Terminal_touch_selection_status::ok;
    std::uint64_t selection_generation = 0;
    QString text;
    QString reason;
    // Only for inspect_word.
    std::optional<bool> word_available;

    bool operator==(const Terminal_touch_selection_result&) const = default;
};

} // namespace kzr_terminal
