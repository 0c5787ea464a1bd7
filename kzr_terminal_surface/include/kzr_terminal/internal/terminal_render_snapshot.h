#pragma once

// The render snapshot: the immutable, render-ready copy of one accepted canvas frame. Built and
// checked on the GUI thread, then shared as a pointer to const; the render thread only reads it.
// Everything frame building needs is resolved here once: render styles, one flat cell per grid
// column a frame cell covers, classified text, images by row, and the viewport numbers of the
// frame's content extent and presentation in one block.

#include "kzr_terminal/terminal_canvas_frame.h"

#include <QByteArray>
#include <QImage>
#include <QString>

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

namespace kzr_terminal::internal {

struct Terminal_render_viewport {
    // 0 or 1.
    std::int32_t alternate_screen = 0;
    // Rows of history above the grid.
    std::int32_t scrollback_rows = 0;
    // The presented row count.
    std::int32_t rows = 1;
    std::int32_t offset_from_tail = 0;
    bool at_tail = true;
    // 1 under the content_tail presentation policy, else 0.
    std::int32_t content_tail = 0;
    // Absolute rows, counted from the first scrollback row.
    std::int32_t content_end_row_exclusive = 0;
    std::int32_t clear_page_start_row = 0;

    bool operator==(const Terminal_render_viewport&) const = default;
};

enum class Terminal_render_color_kind : std::int32_t {
    // The snapshot's default colour.
    default_color = 0,
    palette = 1,
    rgba = 2,
};

struct Terminal_text_style_color {
    Terminal_render_color_kind kind = Terminal_render_color_kind::default_color;
    std::int32_t index = 0;
    std::uint32_t rgba = 0;

    bool operator==(const Terminal_text_style_color&) const = default;
};

// Attribute bits frame building reads.
inline constexpr std::uint16_t k_style_dim = 0x02;
inline constexpr std::uint16_t k_style_underline = 0x08;
inline constexpr std::uint16_t k_style_inverse = 0x20;
inline constexpr std::uint16_t k_style_invisible = 0x40;
inline constexpr std::uint16_t k_style_strikethrough = 0x80;

struct Terminal_text_style {
    Terminal_text_style_color foreground;
    Terminal_text_style_color background;
    std::uint16_t attributes = 0;

    bool operator==(const Terminal_text_style&) const = default;
};

enum class Terminal_render_text_kind : std::uint8_t {
    empty = 0,
    // One printable ASCII code unit, inline.
    ascii = 1,
    // One BMP code unit, inline.
    bmp = 2,
    // A string on the heap.
    string = 3,
};

// The text of one flat cell. Most cells hold one code unit, kept inline so that a screen of
// them needs no allocation; anything else owns a heap string.
struct Terminal_render_cell_text {
    Terminal_render_text_kind kind = Terminal_render_text_kind::empty;
    char16_t code_unit = 0;
    // Kind string only; may be null in a crafted text.
    std::unique_ptr<QString> string;

    Terminal_render_cell_text() = default;
    Terminal_render_cell_text(const Terminal_render_cell_text& other) { copy_from(other); }
    Terminal_render_cell_text(Terminal_render_cell_text&&) noexcept = default;
    Terminal_render_cell_text& operator=(const Terminal_render_cell_text& other)
    {
        if (this != &other)
            copy_from(other);
        return *this;
    }
    Terminal_render_cell_text& operator=(Terminal_render_cell_text&&) noexcept = default;

    [[nodiscard]] static Terminal_render_cell_text from_source_cell(
        const QString& text, int width, bool blank);
    [[nodiscard]] static Terminal_render_cell_text inline_unit(
        Terminal_render_text_kind kind, char16_t unit);
    [[nodiscard]] static Terminal_render_cell_text heap_string(QString text);

    void copy_from(const Terminal_render_cell_text& other);

    // The unit of an ascii text, or of a one-unit string in U+0020..U+007E.
    [[nodiscard]] std::optional<char16_t> single_printable_ascii_code_unit() const
    {
        if (kind == Terminal_render_text_kind::ascii)
            return code_unit;
        if (kind == Terminal_render_text_kind::string && string && string->size() == 1
            && string->front().unicode() >= 0x20 && string->front().unicode() <= 0x7E)
            return string->front().unicode();
        return std::nullopt;
    }
    // The unit of a bmp text, or of a one-unit string at or above U+0080 that is no surrogate.
    [[nodiscard]] std::optional<char16_t> single_bmp_code_unit() const
    {
        if (kind == Terminal_render_text_kind::bmp)
            return code_unit;
        if (kind == Terminal_render_text_kind::string && string && string->size() == 1
            && string->front().unicode() >= 0x80 && !string->front().isSurrogate())
            return string->front().unicode();
        return std::nullopt;
    }
    // The unit of any one-unit text.
    [[nodiscard]] std::optional<char16_t> single_code_unit() const
    {
        if (kind == Terminal_render_text_kind::ascii || kind == Terminal_render_text_kind::bmp)
            return code_unit;
        if (kind == Terminal_render_text_kind::string && string && string->size() == 1)
            return string->front().unicode();
        return std::nullopt;
    }
    [[nodiscard]] QString to_string() const;
};

enum class Terminal_content_class : std::uint8_t {
    empty = 0,
    printable_ascii = 1,
    ascii_with_controls = 2,
    non_ascii = 3,
    // A continuation, or a text that could not be classified.
    unclassified = 4,
};

[[nodiscard]] Terminal_content_class terminal_content_class_of(
    const Terminal_render_cell_text& text);

struct Terminal_render_cell {
    std::int32_t row = 0;
    std::int32_t column = 0;
    Terminal_render_cell_text text;
    // 0: none.
    std::uint32_t hyperlink_id = 0;
    // Columns covered; 0 for a continuation.
    std::int32_t width = 0;
    bool continuation = false;
    std::uint32_t style_index = 0;
    Terminal_content_class content_class = Terminal_content_class::empty;
};

// The identity of one presented row: its absolute line (-1 for a blank row) and the row
// reference of the desktop's selection overlay.
struct Terminal_render_line_provenance {
    std::int64_t line = 0;
    std::uint64_t identity = 0;
    std::uint64_t generation = 0;
    std::uint64_t reserved = 0;
    // 0 or 1.
    std::uint64_t flag = 0;

    bool operator==(const Terminal_render_line_provenance&) const = default;
};

struct Terminal_image_slice {
    QImage image;
    std::int32_t row = 0;
    std::int32_t column = 0;
    std::int32_t cell_pixel_width = 0;
    std::int32_t cell_pixel_height = 0;
    // The frame's content key.
    std::uint64_t content_key = 0;
    // QImage::cacheKey of the image.
    qint64 cache_key = 0;
};

struct Terminal_render_dirty_row_range {
    std::int32_t first_row = 0;
    std::int32_t row_count = 0;

    bool operator==(const Terminal_render_dirty_row_range&) const = default;
};

struct Terminal_render_hyperlink_metadata {
    std::uint32_t id = 0;
    QByteArray uri;
    QByteArray parameters;

    bool operator==(const Terminal_render_hyperlink_metadata&) const = default;
};

struct Terminal_render_snapshot_cursor {
    std::int32_t row = 0;
    std::int32_t column = 0;
    // 0 block, 1 bar, 2 underline.
    std::int32_t shape = 0;
    bool visible = true;
    bool blink = true;

    bool operator==(const Terminal_render_snapshot_cursor&) const = default;
};

// The input method's uncommitted text, shown at the cursor.
struct Ime_preedit_state {
    QString text;
    // UTF-16 units into the text.
    std::int32_t cursor_position = 0;
    bool active = false;

    bool operator==(const Ime_preedit_state&) const = default;
};

// One span of the selection overlay: its absolute extent and where it lies in the grid.
struct Terminal_render_selection_span {
    std::int64_t start_line = 0;
    std::int32_t start_column = 0;
    std::int64_t end_line = 0;
    std::int32_t end_column_exclusive = 0;
    // 1: a selection span.
    std::int32_t kind = 1;
    std::int32_t row = 0;
    std::int32_t column = 0;
    std::int32_t width = 0;

    bool operator==(const Terminal_render_selection_span&) const = default;
};

struct Terminal_render_highlight_span {
    std::int32_t row = 0;
    std::int32_t column = 0;
    std::int32_t length = 0;
    std::int32_t active = 0;

    bool operator==(const Terminal_render_highlight_span&) const = default;
};

struct Terminal_render_snapshot {
    // 0 and 0 in every snapshot built from a frame.
    std::int32_t origin_kind = 0;
    std::int32_t origin_version = 0;
    std::int32_t rows = 0;
    std::int32_t columns = 0;
    Terminal_render_viewport viewport;
    std::uint32_t default_foreground = 0xffffffff;
    std::uint32_t default_background = 0xff000000;
    std::uint32_t cursor_color = 0xffffffff;
    std::array<std::uint32_t, 256> palette {};
    // Style 0 is the all-default style.
    std::vector<Terminal_text_style> styles;
    // Sorted by (row, column); a wide owner is followed by its continuations.
    std::vector<Terminal_render_cell> cells;
    // One record per grid row when the frame carries a selection overlay.
    std::vector<Terminal_render_line_provenance> visible_line_provenance;
    // Indexed by grid row; empty without images.
    std::vector<std::shared_ptr<const Terminal_image_slice>> image_slices;
    std::vector<Terminal_render_dirty_row_range> dirty_row_ranges;
    std::vector<Terminal_render_hyperlink_metadata> hyperlinks;
    Terminal_render_snapshot_cursor cursor;
    Ime_preedit_state preedit;
    std::vector<Terminal_render_selection_span> selection_spans;
    std::vector<Terminal_render_highlight_span> highlight_spans;
    std::uint64_t frame_sequence = 0;
    std::uint64_t publication_generation = 0;
    std::uint64_t row_origin_generation = 0;
    bool viewport_overlay = false;
    bool reverse_video = false;
    bool logical_cursor_visible = true;
    std::optional<Terminal_canvas_selection> selection;
    std::optional<Terminal_canvas_mouse_input> mouse_input;
    std::int32_t content_end_row_in_grid = 0;
    std::int32_t presentation_clear_page_start_row = 0;
    std::int32_t presentation_visible_rows = 0;
    std::int32_t presentation_offset_from_tail = 0;
    // The rows of the frame's row coverage; read only by the presented snapshot.
    std::shared_ptr<const Terminal_render_snapshot> coverage_snapshot;
    std::int32_t uncovered_rows = 0;
    bool frozen = false;
    // The snapshot a presented snapshot was cut from; null in a built one.
    std::shared_ptr<const Terminal_render_snapshot> source;
    // One absolute line (or -1) per presented row; empty in a built snapshot.
    std::vector<std::int32_t> row_map;
};

enum class Terminal_render_snapshot_defect : std::int32_t {
    none = 0,
    invalid_grid = 1,
    cell_out_of_bounds = 2,
    invalid_cell_width = 3,
    invalid_cell_text = 4,
    overlapping_cells = 5,
    invalid_continuation = 6,
    inconsistent_wide_cell = 7,
    invalid_style = 8,
    invalid_cursor = 9,
    invalid_viewport = 10,
    invalid_dirty_rows = 11,
    invalid_selection_spans = 12,
    invalid_highlight_spans = 13,
    invalid_line_provenance = 14,
    invalid_hyperlinks = 15,
    invalid_origin = 16,
    unordered_cells = 17,
};

// Never fails: everything a snapshot may not hold is found by validation.
[[nodiscard]] std::shared_ptr<Terminal_render_snapshot> make_render_snapshot(
    const Terminal_canvas_frame& frame);

// The first defect, in the order of the checks below.
[[nodiscard]] Terminal_render_snapshot_defect validate_render_snapshot(
    const Terminal_render_snapshot& snapshot);

// Grid, styles, viewport, origin, dirty rows and line provenance.
[[nodiscard]] Terminal_render_snapshot_defect validate_render_snapshot_metadata(
    const Terminal_render_snapshot& snapshot);
// False on a zero or repeated id.
[[nodiscard]] bool collect_render_snapshot_hyperlink_ids(
    const Terminal_render_snapshot& snapshot, std::vector<std::uint32_t>& ids);
// Each cell on its own: bounds, order, style, continuation fields, text and width.
[[nodiscard]] Terminal_render_snapshot_defect validate_render_snapshot_flat_cells(
    const Terminal_render_snapshot& snapshot);
// Every wide owner followed by its continuations.
[[nodiscard]] Terminal_render_snapshot_defect validate_render_snapshot_wide_cells(
    const Terminal_render_snapshot& snapshot);
// Cursor, selection spans and highlight spans.
[[nodiscard]] Terminal_render_snapshot_defect validate_render_snapshot_overlay_metadata(
    const Terminal_render_snapshot& snapshot);

// The largest offset from the tail the snapshot's viewport may stand at.
[[nodiscard]] std::int64_t render_snapshot_largest_offset(const Terminal_render_snapshot& snapshot);

// Whether the visible line provenance may serve as the identity of the snapshot's rows.
[[nodiscard]] bool render_snapshot_visible_line_provenance_is_valid(
    const Terminal_render_snapshot& snapshot);

// The first absolute line a snapshot holds: 0 on the alternate screen.
[[nodiscard]] std::int64_t render_snapshot_first_line(const Terminal_render_snapshot& snapshot);

} // namespace kzr_terminal::internal
