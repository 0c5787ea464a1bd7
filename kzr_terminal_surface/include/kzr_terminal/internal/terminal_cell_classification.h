#pragma once

// Two services of frame building, pure and callable from any thread: the classifier, which
// sorts a flat cell into the plain ASCII path, text that needs shaping, nothing to draw or a
// rejection (and says why), and the appenders that draw box-drawing characters, rounded corners
// and block elements as rectangles and arcs sized from the cell, so that they join between
// cells whatever the font.

#include "kzr_terminal/internal/terminal_cell_metrics.h"
#include "kzr_terminal/internal/terminal_render_frame.h"
#include "kzr_terminal/internal/terminal_render_snapshot.h"

#include <QColor>
#include <QRectF>
#include <QString>

#include <array>
#include <cstdint>
#include <optional>
#include <vector>

namespace kzr_terminal::internal {

enum class Terminal_cell_route : std::int32_t {
    nothing = 0,
    simple_ascii = 1,
    shaped_text = 2,
    rejected = 3,
};

enum class Terminal_cell_reason : std::uint32_t {
    simple_printable_ascii = 0,
    empty_text = 1,
    invalid_grid = 2,
    outside_grid = 3,
    style_out_of_range = 4,
    continuation = 5,
    width_does_not_fit = 6,
    // Stored class disagrees (rejected), or a lone surrogate, a joiner or no string (shaped).
    invalid_text = 7,
    width_mismatch = 8,
    shaped_multi_column = 9,
    single_column_ascii_controls = 10,
    single_column_non_ascii = 11,
    single_column_decorated = 12,
    single_column_hyperlink = 13,
};

// 0 any, 1 text, 2 emoji: the presentation every measured cluster must have.
enum class Terminal_shaped_presentation_mode : std::int32_t {
    any = 0,
    text = 1,
    emoji = 2,
};

struct Terminal_cell_shaping_input {
    std::int32_t column = 0;
    QString text;
    std::uint32_t expected_width = 0;
    bool continuation = false;
    std::uint32_t style_index = 0;
    std::uint32_t hyperlink_id = 0;
    Terminal_shaped_presentation_mode presentation_mode = Terminal_shaped_presentation_mode::any;
    // Left empty by classification.
    QString reserved_first;
    QString reserved_second;
};

struct Terminal_cell_classification {
    std::uint32_t content_class = 0;
    Terminal_cell_route route = Terminal_cell_route::nothing;
    Terminal_cell_reason reason = Terminal_cell_reason::simple_printable_ascii;
    std::int32_t row = 0;
    std::uint32_t style_index = 0;
    bool row_dirty = false;
    // The cell passed the grid, style and width checks.
    bool checked = false;
    bool simple = false;
};

// Arm flags of a box stroke.
inline constexpr std::uint32_t k_box_arm_left = 1;
inline constexpr std::uint32_t k_box_arm_right = 2;
inline constexpr std::uint32_t k_box_arm_up = 4;
inline constexpr std::uint32_t k_box_arm_down = 8;

struct Terminal_box_stroke_spec {
    char16_t code_point = 0;
    std::uint32_t arms = 0;
    bool heavy = false;
};

struct Terminal_box_arc_spec {
    char16_t code_point = 0;
    Terminal_render_arc_kind kind = Terminal_render_arc_kind::down_and_right;
};

// Light and heavy lines, corners, tees and crosses, and the four half lines. Mixed weights,
// double lines and dashes have no entry and are drawn as text.
inline constexpr std::array<Terminal_box_stroke_spec, 26> k_terminal_box_stroke_specs { {
    { 0x2500, 3, false },
    { 0x2501, 3, true },
    { 0x2502, 12, false },
    { 0x2503, 12, true },
    { 0x250C, 10, false },
    { 0x250F, 10, true },
    { 0x2510, 9, false },
    { 0x2513, 9, true },
    { 0x2514, 6, false },
    { 0x2517, 6, true },
    { 0x2518, 5, false },
    { 0x251B, 5, true },
    { 0x251C, 14, false },
    { 0x2523, 14, true },
    { 0x2524, 13, false },
    { 0x252B, 13, true },
    { 0x252C, 11, false },
    { 0x2533, 11, true },
    { 0x2534, 7, false },
    { 0x253B, 7, true },
    { 0x253C, 15, false },
    { 0x254B, 15, true },
    { 0x2574, 1, false },
    { 0x2575, 4, false },
    { 0x2576, 2, false },
    { 0x2577, 8, false },
} };

inline constexpr std::array<Terminal_box_arc_spec, 4> k_terminal_box_arc_specs { {
    { 0x256D, Terminal_render_arc_kind::down_and_right },
    { 0x256E, Terminal_render_arc_kind::down_and_left },
    { 0x256F, Terminal_render_arc_kind::up_and_left },
    { 0x2570, Terminal_render_arc_kind::up_and_right },
} };

[[nodiscard]] std::optional<Terminal_box_stroke_spec> find_terminal_box_stroke_spec(
    char16_t code_unit);
[[nodiscard]] std::optional<Terminal_box_arc_spec> find_terminal_box_arc_spec(char16_t code_unit);

// One code unit that is a block element, has a stroke spec or is a rounded corner.
[[nodiscard]] bool is_terminal_graphic_text(const Terminal_render_cell_text& text);

[[nodiscard]] Terminal_cell_classification classify_terminal_simple_content_cell(
    const Terminal_render_cell& cell, terminal_grid_size_t grid_size, std::size_t style_count,
    bool decorated, bool row_dirty,
    Terminal_shaped_presentation_mode presentation_mode = Terminal_shaped_presentation_mode::any);

// 0 when every unit is a BMP scalar or half of a well-formed pair and no U+200D occurs; 9 at
// the first lone or reversed surrogate, 10 at the first U+200D.
[[nodiscard]] std::uint32_t validate_cell_text_scalars(const QString& text);
// 0 when the measured width matches the expected one, 6 otherwise.
[[nodiscard]] std::uint32_t validate_cell_text_width(const Terminal_cell_shaping_input& input);

// Nothing is appended for an empty rect, a stroke width not above 0 or a transparent colour.
void append_terminal_graphic_rect(
    std::vector<Terminal_render_rect>& rects, const QRectF& rect, const QColor& color, bool stroke);
void append_terminal_graphic_arc(std::vector<Terminal_render_arc>& arcs,
    Terminal_render_arc_kind kind, const QRectF& rect, const QColor& color, double stroke_width);

// True when the code unit was drawn (strokes into `rects`, corners into `arcs`).
bool append_terminal_box_graphic_rects(std::vector<Terminal_render_rect>& rects,
    std::vector<Terminal_render_arc>& arcs, const QRectF& cell_rect, char16_t code_unit,
    const QColor& color, const terminal_cell_metrics_t& cell_metrics);
// True for every code point U+2580..U+259F.
bool append_terminal_block_graphic_rects(std::vector<Terminal_render_rect>& rects,
    const QRectF& cell_rect, char16_t code_unit, const QColor& color);

} // namespace kzr_terminal::internal
