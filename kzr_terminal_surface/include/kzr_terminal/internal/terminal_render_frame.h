#pragma once

// One render snapshot turned, on the render thread, into flat lists of coloured rectangles,
// rounded corners, text runs, line decorations, cursor marks and image quads in item
// coordinates, with byte signatures of its layers and, when asked, of its rows. No font work:
// runs carry text and colours; shaping and rasterisation come later.

#include "kzr_terminal/internal/terminal_cell_metrics.h"
#include "kzr_terminal/internal/terminal_render_snapshot.h"

#include <QByteArray>
#include <QColor>
#include <QPointF>
#include <QRectF>
#include <QSizeF>
#include <QString>

#include <array>
#include <cstdint>
#include <memory>
#include <vector>

namespace kzr_terminal::internal {

struct Terminal_render_rect {
    QRectF rect;
    QColor color;
    // Box-drawing strokes and touch-handle slices, drawn with per-pixel coverage; plain fills
    // may be merged.
    bool stroke = false;
};

enum class Terminal_render_arc_kind : std::int32_t {
    down_and_right = 0,
    down_and_left = 1,
    up_and_left = 2,
    up_and_right = 3,
};

struct Terminal_render_arc {
    Terminal_render_arc_kind kind = Terminal_render_arc_kind::down_and_right;
    // The cell.
    QRectF rect;
    QColor color;
    double stroke_width = 0;
};

struct terminal_render_clip_t {
    double x = 0;
    double y = 0;
    double width = 0;
    double height = 0;

    bool operator==(const terminal_render_clip_t&) const = default;
};

struct Terminal_render_text_run {
    std::int32_t row = 0;
    // The low 32 bits of the row's provenance line.
    std::int32_t source_line = 0;
    std::uint64_t identity = 0;
    std::uint64_t generation = 0;
    // The first column.
    std::int32_t column = 0;
    QRectF rect;
    // Glyphs are clipped to it when its width and height are above 0.
    terminal_render_clip_t clip_rect;
    QPointF baseline_origin;
    QString text;
    QColor foreground;
    QColor background;
    std::uint32_t style_index = 0;
    // 0: none.
    std::uint32_t hyperlink_id = 0;
    bool underline = false;
    bool strikethrough = false;

    // round(width / cell width) on a usable rect and cell width, else the text's terminal width;
    // at least 1.
    [[nodiscard]] std::int32_t column_count(const terminal_cell_metrics_t& metrics) const;
};

enum class Terminal_render_decoration_kind : std::uint32_t {
    underline = 0,
    strikethrough = 1,
    preedit_caret = 2,
    hyperlink_underline = 3,
};

struct Terminal_render_decoration {
    Terminal_render_decoration_kind kind = Terminal_render_decoration_kind::underline;
    QRectF rect;
    QColor color;
};

struct Terminal_render_cursor {
    // 0 block, 1 bar, 2 underline.
    std::uint32_t shape = 0;
    QRectF rect;
    QColor color;
};

struct Terminal_render_image_quad {
    std::int32_t row = 0;
    QRectF target;
    // Pixels of the slice image.
    QRectF source;
    // Keeps the pixels alive for the render node.
    std::shared_ptr<const Terminal_image_slice> slice;
};

struct Terminal_render_row_descriptor {
    std::int32_t row = 0;
    QByteArray content;
    QByteArray text_runs;
    QByteArray backgrounds;
    QByteArray graphics;
    QByteArray decorations;
    QByteArray cursors;
    QByteArray overlays;
    QByteArray preedit;
    QByteArray hyperlinks;
};

struct Terminal_render_layer_descriptors {
    QByteArray text_runs;
    QByteArray backgrounds;
    QByteArray graphics;
    QByteArray decorations;
    QByteArray cursor_text;
    QByteArray overlays;
    QByteArray preedit;
    QByteArray viewport_overlay;
    QByteArray hyperlinks;
    QByteArray color_table;
    QByteArray reverse_video;
    QByteArray options;
    QByteArray metrics;
};

enum class Terminal_text_renderer_policy : std::int32_t {
    // MSDF text when available, shaped glyphs otherwise.
    automatic = 0,
    msdf = 1,
    glyph = 2,
};

struct Terminal_render_options {
    QColor fallback_background { 0x09, 0x0c, 0x10 };
    QColor preedit_foreground { 0xc4, 0xe6, 0xc9 };
    QColor selection_background { 0x30, 0x60, 0xa0 };
    QColor selection_foreground { 0xff, 0xff, 0xff };
    QColor highlight_background { 0x5c, 0x4c, 0x18 };
    QColor highlight_foreground { 0xff, 0xf8, 0xdc };
    QColor active_highlight_background { 0xe0, 0xa0, 0x20 };
    QColor active_highlight_foreground { 0x18, 0x12, 0x04 };
    QColor cursor_color { 0xe6, 0xf0, 0xdc };
    QColor preedit_background { 0x60, 0x60, 0x60, 0x78 };
    QColor viewport_overlay_color { 0xff, 0xff, 0xff, 0x46 };
    // 0 block, 1 bar, 2 underline; used when the override is set.
    std::int32_t cursor_shape = 0;
    bool cursor_shape_override = false;
    bool cursor_blink = false;
    bool cursor_blink_override = false;
    bool hide_cursor = false;
    bool viewport_overlay_enabled = true;
    bool underline_hyperlinks = false;
    // Carried for the shaders; frame building gives it no meaning.
    bool invert_brightness = false;
    Terminal_text_renderer_policy text_renderer_policy = Terminal_text_renderer_policy::automatic;
    std::int32_t subpixel_text_requested = 0;
};

struct Terminal_render_frame_build_options {
    bool describe_rows = false;
    bool describe_all_layers = false;
};

// What the cell pass counted. The preparation pass adds counters of its own beside these.
struct Terminal_render_frame_stats {
    std::int32_t cells_classified = 0;
    std::int32_t cells_classified_simple = 0;
    std::int32_t simple_cells_off_cursor_and_preedit = 0;
    std::int32_t simple_cell_rows = 0;
    std::int32_t simple_cell_styles = 0;
    std::int32_t simple_cells_on_dirty_rows = 0;
    std::int32_t simple_cells_on_clean_rows = 0;
    std::array<std::int32_t, 4> cells_by_content_class {};
    std::array<std::int32_t, 4> cells_by_route {};
    std::array<std::int32_t, 14> cells_by_reason {};
    std::int32_t rows = 0;
    std::int32_t dirty_row_sum = 0;
    // rows when the dirty ranges cover every row, else 0.
    std::int32_t full_repaint_rows = 0;
    std::int32_t cell_count = 0;
    // Three views of the same walk; each counts the cells visited.
    std::array<std::int32_t, 3> visited_cells {};
    std::int32_t skipped_cells = 0;
    std::int32_t continuation_cells = 0;
    std::int32_t drawn_cells = 0;
    std::int32_t drawn_empty_cells = 0;
    std::int32_t run_cells = 0;
    std::int32_t drawn_printable_ascii_cells = 0;
    std::int32_t drawn_empty_or_control_cells = 0;
    std::int32_t drawn_non_ascii_cells = 0;
    std::int32_t printable_ascii_single_width_cells = 0;
    std::int32_t single_width_cells = 0;
    std::int32_t wide_cells = 0;
    std::int32_t decorated_cells = 0;
    std::int32_t hyperlinked_cells = 0;
    std::int32_t inline_ascii_cells = 0;
    std::int32_t inline_ascii_characters_appended = 0;
    std::int32_t reserved = 0;
    std::int32_t style_changes = 0;
    std::int32_t drawn_styles = 0;
};

struct Terminal_render_frame {
    QSizeF viewport_size;
    terminal_grid_size_t grid_size;
    Terminal_render_viewport viewport;
    terminal_cell_metrics_t cell_metrics;
    QByteArray color_table_signature;
    // Element 0 is the clear rect over the whole viewport.
    std::vector<Terminal_render_rect> background_rects;
    // Highlight, selection and preedit backgrounds.
    std::vector<Terminal_render_rect> overlay_rects;
    // Box-drawing and block-element pieces.
    std::vector<Terminal_render_rect> graphic_rects;
    std::vector<Terminal_render_arc> graphic_arcs;
    // In cell order, the preedit run last.
    std::vector<Terminal_render_text_run> text_runs;
    // The run under a block cursor, recoloured and clipped to the cursor.
    std::vector<Terminal_render_text_run> cursor_text_runs;
    std::vector<Terminal_render_decoration> decorations;
    std::vector<Terminal_render_cursor> cursors;
    std::vector<Terminal_render_rect> viewport_overlay_rects;
    // 32 a visible handle.
    std::vector<Terminal_render_rect> touch_handle_rects;
    std::vector<Terminal_render_image_quad> image_quads;
    std::vector<Terminal_render_dirty_row_range> dirty_row_ranges;
    std::vector<Terminal_render_row_descriptor> row_descriptors;
    Terminal_render_layer_descriptors layer_descriptors;
    Terminal_render_frame_stats stats;
    std::int32_t background_rect_count = 0;
    std::int32_t overlay_rect_count = 0;
    std::int32_t graphic_rect_count = 0;
    std::int32_t graphic_arc_count = 0;
    std::int32_t text_run_count = 0;
    std::int32_t cursor_text_run_count = 0;
    std::int32_t decoration_count = 0;
    std::int32_t cursor_count = 0;
    std::int32_t viewport_overlay_rect_count = 0;
    std::int32_t image_quad_count = 0;
    std::int32_t rejected_image_slices = 0;
    std::int32_t row_descriptor_count = 0;
    // 13, or 5 without all layers; 0 for a frame that could not be built.
    std::uint32_t layer_descriptor_count = 0;
};

// A run never holds more cells than this.
inline constexpr std::int32_t k_render_run_max_cells = 384;

// `snapshot` and `preedit` may be null; a null preedit means the snapshot's own.
[[nodiscard]] Terminal_render_frame build_terminal_render_frame(
    const Terminal_render_snapshot* snapshot, QSizeF viewport_size,
    terminal_cell_metrics_t cell_metrics, const Terminal_render_options& options,
    bool cursor_blink_visible, const Ime_preedit_state* preedit,
    Terminal_render_frame_build_options build_options);

// The acceptance rule of an image slice for drawing: one slice list entry per row, a content
// key, RGBA8888 premultiplied pixels that fit one row and at most 4096 columns.
[[nodiscard]] bool terminal_render_image_slice_is_drawable(
    const Terminal_image_slice& slice, std::size_t slice_list_size, std::int32_t rows);

} // namespace kzr_terminal::internal
