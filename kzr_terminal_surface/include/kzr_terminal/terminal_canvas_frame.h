#pragma once

// The terminal canvas frame: one complete picture of a desktop terminal surface, decoded and
// mapped, as the renderer takes it. Plain values, copied and compared member by member; the
// validators below are shared by the renderer, the companion's codecs and the transport.

#include <QImage>
#include <QString>
#include <QStringView>

#include <cstdint>
#include <optional>
#include <vector>

namespace kzr_terminal {

// Colours are 0xAARRGGBB words, laid out as a QRgb.
struct Terminal_canvas_style {
    std::uint32_t foreground = 0;
    std::uint32_t background = 0;
    // Only the low 8 bits may be set.
    std::uint16_t attributes = 0;

    bool operator==(const Terminal_canvas_style&) const = default;
};

// 0..255 a palette entry of the colour scheme, 256 the scheme's default colour, 257 the style's
// own colour.
struct terminal_canvas_style_color_refs_t {
    std::uint16_t foreground = 0;
    std::uint16_t background = 0;

    bool operator==(const terminal_canvas_style_color_refs_t&) const = default;
};

struct Terminal_canvas_cell {
    int row = 0;
    int column = 0;
    // Columns covered; a wide cell is listed once.
    int width = 1;
    std::uint16_t style = 0;
    QString text;

    bool operator==(const Terminal_canvas_cell&) const = default;
};

struct Terminal_canvas_cursor {
    int row = 0;
    int column = 0;
    // 0 block, 1 bar, 2 underline.
    std::uint32_t shape = 0;
    bool visible = false;
    bool blink = false;

    bool operator==(const Terminal_canvas_cursor&) const = default;
};

struct Terminal_canvas_content_extent {
    // Only 2 is interpreted.
    std::uint16_t version = 2;
    int content_bottom_row_exclusive = 0;
    int scrollback_rows = 0;
    int offset_from_tail = 0;
    bool alternate_screen = false;

    bool operator==(const Terminal_canvas_content_extent&) const = default;
};

struct Terminal_canvas_color_references {
    // 0 is invalid; 1 means the references point into a colour scheme.
    std::uint16_t mode = 1;
    // One pair per style.
    std::vector<terminal_canvas_style_color_refs_t> styles;

    bool operator==(const Terminal_canvas_color_references&) const = default;
};

// One grid row's strip of an image.
struct Terminal_canvas_image_slice {
    int row = 0;
    int column = 0;
    int cell_pixel_width = 0;
    int cell_pixel_height = 0;
    // Non-zero content key.
    std::uint64_t key = 0;
    // QImage::Format_RGBA8888_Premultiplied.
    QImage image;

    bool operator==(const Terminal_canvas_image_slice&) const = default;
};

struct Terminal_canvas_images {
    // Only 1 is interpreted.
    std::uint16_t version = 1;
    // 0 slices follow; 1 and 2 no slices.
    int status = 0;
    std::vector<Terminal_canvas_image_slice> slices;

    bool operator==(const Terminal_canvas_images&) const = default;
};

struct terminal_mouse_source_t {
    std::uint64_t session_epoch = 0;
    std::uint64_t mapping_generation = 0;
    std::uint64_t row_origin_generation = 0;
    int rows = 0;
    int columns = 0;
    int scrollback_rows = 0;
    // 0 primary screen, 1 alternate screen.
    int buffer = 0;

    bool operator==(const terminal_mouse_source_t&) const = default;
};

struct Terminal_canvas_mouse_input {
    std::uint16_t version = 1;
    terminal_mouse_source_t source;

    bool operator==(const Terminal_canvas_mouse_input&) const = default;
};

struct Terminal_canvas_presentation {
    // Only 2 is interpreted.
    std::uint16_t record_version = 2;
    // 0 native, 1 content_tail.
    std::uint8_t policy = 0;
    // Absolute rows.
    int content_end_row_exclusive = 0;
    int clear_page_start_row = 0;
    int covered_rows = 0;
    int visible_rows = 0;
    int offset_from_tail = 0;
    bool frozen = false;
    bool logical_cursor_visible = false;

    bool operator==(const Terminal_canvas_presentation&) const = default;
};

struct terminal_selection_source_t {
    // Non-zero.
    std::uint64_t session_epoch = 0;
    // 0 primary, 1 alternate.
    std::uint8_t buffer = 0;
    std::uint64_t reflow_generation = 0;
    int rows = 0;
    int columns = 0;

    bool operator==(const terminal_selection_source_t&) const = default;
};

// A stable reference to one grid row; identity 0 marks a row without text.
struct terminal_selection_row_t {
    std::uint64_t identity = 0;
    std::uint64_t generation = 0;
    // 0..1048576.
    int offset = 0;

    bool operator==(const terminal_selection_row_t&) const = default;
};

struct terminal_canvas_selection_endpoint_t {
    int row = 0;
    int column = 0;
    bool present = false;

    bool operator==(const terminal_canvas_selection_endpoint_t&) const = default;
};

struct terminal_canvas_selection_span_t {
    int row = 0;
    int column = 0;
    int width = 0;

    bool operator==(const terminal_canvas_selection_span_t&) const = default;
};

struct terminal_touch_selection_presentation_t {
    std::uint16_t version = 2;
    int visible_rows = 0;
    int offset_from_tail = 0;

    bool operator==(const terminal_touch_selection_presentation_t&) const = default;
};

// The desktop's selection overlay.
struct Terminal_canvas_selection {
    // Only 1 is interpreted.
    std::uint16_t version = 1;
    terminal_selection_source_t source;
    // One row reference per grid row.
    std::vector<terminal_selection_row_t> rows;
    // Non-zero.
    std::uint64_t selection_generation = 0;
    bool has_selection = false;
    bool touch_handles_visible = false;
    terminal_canvas_selection_endpoint_t start;
    terminal_canvas_selection_endpoint_t end;
    std::vector<terminal_canvas_selection_span_t> spans;
    std::uint32_t background_rgba = 0xFF3874F2;
    std::uint32_t foreground_rgba = 0xFFFFFFFF;
    // The word-query marker version the desktop offers.
    std::optional<std::uint16_t> word_query;
    // Filled when the overlay is presented for the rows the canvas shows.
    std::optional<terminal_touch_selection_presentation_t> presentation;

    bool operator==(const Terminal_canvas_selection&) const = default;
};

enum class Terminal_canvas_row_coverage_status : int {
    // The covered rows are carried.
    ready = 0,
    // The rows are not carried.
    failed = 1,
    // The rows are not carried because the encoded coverage exceeded its byte bound.
    limit_exceeded = 2,
};

// A partial frame holding rows the screen frame does not carry, for content-tail presentation.
struct Terminal_canvas_row_coverage {
    // Only 1 is interpreted.
    std::uint16_t version = 1;
    Terminal_canvas_row_coverage_status status = Terminal_canvas_row_coverage_status::ready;
    // First covered absolute row.
    int start_row = 0;
    int row_count = 0;
    std::vector<Terminal_canvas_style> styles;
    std::optional<Terminal_canvas_color_references> color_references;
    // Rows counted from start_row.
    std::vector<Terminal_canvas_cell> cells;
    std::optional<Terminal_canvas_images> images;
    std::optional<Terminal_canvas_selection> selection;
    std::optional<std::uint16_t> wide_styles;

    bool operator==(const Terminal_canvas_row_coverage&) const = default;
};

struct Terminal_canvas_frame {
    // Only 4 is accepted.
    int version = 4;
    int rows = 0;
    int columns = 0;
    double font_size = 0;
    QString font_family;
    QString font_style;
    int font_weight = 400;
    bool font_italic = false;
    double cell_width = 0;
    double cell_height = 0;
    double logical_width = 0;
    double logical_height = 0;
    std::uint64_t frame_sequence = 0;
    std::uint64_t publication_generation = 0;
    std::uint64_t row_origin_generation = 0;
    std::uint32_t default_foreground = 0xFFFFFFFF;
    std::uint32_t default_background = 0xFF000000;
    std::uint32_t cursor_color = 0xFFFFFFFF;
    bool reverse_video = false;
    std::optional<Terminal_canvas_content_extent> content_extent;
    std::optional<Terminal_canvas_color_references> color_references;
    std::optional<Terminal_canvas_images> images;
    std::optional<Terminal_canvas_selection> selection;
    std::optional<Terminal_canvas_mouse_input> mouse_input;
    // Style 0 is the default style.
    std::vector<Terminal_canvas_style> styles;
    // The non-blank cells, sorted.
    std::vector<Terminal_canvas_cell> cells;
    Terminal_canvas_cursor cursor;
    // With version 1 the frame may use up to one style per cell instead of at most 256.
    std::optional<std::uint16_t> wide_styles;
    std::optional<Terminal_canvas_row_coverage> row_coverage;
    std::optional<Terminal_canvas_presentation> presentation;

    bool operator==(const Terminal_canvas_frame&) const = default;
};

struct terminal_canvas_utf8_size_t {
    std::int64_t size = 0;
    bool ok = false;

    bool operator==(const terminal_canvas_utf8_size_t&) const = default;
};

// A record whose version is not the interpreted one passes its check (and is then ignored).
[[nodiscard]] bool terminal_canvas_selection_is_valid(
    const Terminal_canvas_selection& selection, int rows, int columns, int source_rows);
[[nodiscard]] bool terminal_canvas_images_are_valid(const Terminal_canvas_images& images, int rows);
[[nodiscard]] bool terminal_canvas_row_coverage_is_valid(
    const Terminal_canvas_row_coverage& coverage, int rows, int columns, int scrollback_rows);
[[nodiscard]] bool terminal_canvas_presentation_is_valid(
    const Terminal_canvas_presentation& presentation, int rows, int scrollback_rows,
    int offset_from_tail);

// The UTF-8 size of a UTF-16 text, counted without converting; not ok for an unpaired
// surrogate.
[[nodiscard]] terminal_canvas_utf8_size_t terminal_canvas_text_utf8_size(QStringView text);

// Equal session epoch, mapping generation, rows, columns and buffer: the row origin and the
// scrollback may move under one mapping.
[[nodiscard]] bool terminal_mouse_mapping_matches(
    const terminal_mouse_source_t& a, const terminal_mouse_source_t& b);

} // namespace kzr_terminal
