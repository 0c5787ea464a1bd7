#pragma once

// The presented snapshot: the window of a render snapshot the canvas shows, a requested number
// of rows standing a requested number of rows above the tail of the content. Lines above the
// frame's own rows come from its row coverage. The window is a new immutable snapshot that
// points back to the one it was cut from and maps every presented row to the absolute line it
// shows.

#include "kzr_terminal/internal/terminal_render_snapshot.h"

#include <memory>

namespace kzr_terminal::internal {

// The presentation version written into a presented selection overlay.
inline constexpr std::uint16_t k_presented_selection_version = 2;

// `rows` 0 stands for the snapshot's own row count, `offset_from_tail` -1 for its own offset.
// Null for a bad request or a window that needs a line neither the snapshot nor a usable
// coverage holds. A window equal to the snapshot is the snapshot itself.
[[nodiscard]] std::shared_ptr<const Terminal_render_snapshot> make_presented_snapshot(
    std::shared_ptr<const Terminal_render_snapshot> snapshot, int rows, int offset_from_tail);

// Whether make_presented_snapshot would cut the window, without building it.
[[nodiscard]] bool render_snapshot_presentable(
    const Terminal_render_snapshot& snapshot, int rows, int offset_from_tail);

} // namespace kzr_terminal::internal
