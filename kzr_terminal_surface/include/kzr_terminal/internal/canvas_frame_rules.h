#pragma once

// The rules the canvas checks a frame against before it takes it, one function a rule, and the
// members it drops from its own copy of an acceptable frame. Every rule reads only what the
// rules before it have established (the grid size of the first, the style count of the third).

#include "kzr_terminal/terminal_canvas_frame.h"

namespace kzr_terminal::internal {

// Largest UTF-16 units of one cell's text and UTF-8 bytes of all texts of a frame.
inline constexpr qsizetype k_canvas_cell_text_max_units = 4096;
inline constexpr std::int64_t k_canvas_text_max_utf8_bytes = 98304;

// The size QString::toUtf8 would give (an unpaired surrogate becomes U+FFFD, 3 bytes), counted
// without converting.
[[nodiscard]] std::int64_t canvas_text_converted_utf8_size(QStringView text);

// Rule 1: version 4, rows and columns each 1..32768, at most 32768 grid cells.
[[nodiscard]] bool canvas_frame_grid_is_acceptable(const Terminal_canvas_frame& frame);
// Rule 2: font size, cell and surface sizes, and the grid they imply.
[[nodiscard]] bool canvas_frame_geometry_is_acceptable(const Terminal_canvas_frame& frame);
// Rule 3: cell and style counts.
[[nodiscard]] bool canvas_frame_counts_are_acceptable(const Terminal_canvas_frame& frame);
// Rule 4: the default style and every style's attributes.
[[nodiscard]] bool canvas_frame_styles_are_acceptable(const Terminal_canvas_frame& frame);
// Rule 5: cell positions, order, styles, widths and text.
[[nodiscard]] bool canvas_frame_cells_are_acceptable(const Terminal_canvas_frame& frame);
// Rule 6: cursor shape and position.
[[nodiscard]] bool canvas_frame_cursor_is_acceptable(const Terminal_canvas_frame& frame);
// Rule 7: wide styles need scheme colour references.
[[nodiscard]] bool canvas_frame_wide_styles_are_acceptable(const Terminal_canvas_frame& frame);
// Rule 8: colour reference mode and count.
[[nodiscard]] bool canvas_frame_color_references_are_acceptable(const Terminal_canvas_frame& frame);
// Rule 9: the content extent of version 2.
[[nodiscard]] bool canvas_frame_content_extent_is_acceptable(const Terminal_canvas_frame& frame);
// Rule 10: the presentation of version 2 (with an extent of version 2) and its row coverage.
[[nodiscard]] bool canvas_frame_presentation_is_acceptable(const Terminal_canvas_frame& frame);

// All ten, in order; false at the first violation.
[[nodiscard]] bool canvas_frame_is_acceptable(const Terminal_canvas_frame& frame);

// Whether the mouse mapping belongs to this frame's grid, extent and screen.
[[nodiscard]] bool canvas_frame_keeps_mouse_input(const Terminal_canvas_frame& frame);
// Whether the selection overlay fits the frame's grid.
[[nodiscard]] bool canvas_frame_keeps_selection(const Terminal_canvas_frame& frame);
// Whether the image slices fit the frame's rows.
[[nodiscard]] bool canvas_frame_keeps_image_slices(const Terminal_canvas_frame& frame);

// Applies the three drop rules to an acceptable frame: an unfit mouse mapping or selection is
// removed, unfit images keep their record with status 1 and no slices.
void drop_unfit_canvas_frame_members(Terminal_canvas_frame& frame);

} // namespace kzr_terminal::internal
