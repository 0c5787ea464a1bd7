#pragma once

// One terminal canvas frame of a followed session as the companion decodes it: grid geometry,
// identity counters, default colours, styles and cell runs, the cursor, and the records the
// desktop adds when their capabilities are negotiated. A plain value; its lists and images are
// implicitly shared, so frames are copied cheaply and compared member by member.

#include "companion/canvas/terminal_images.h"
#include "companion/canvas/terminal_mouse_input.h"
#include "companion/protocol/protocol_basics.h"
#include "kzr_terminal/terminal_canvas_frame.h"

#include <QList>
#include <QString>

#include <cstdint>
#include <optional>

namespace corvantic::companion {

struct Terminal_canvas_content_extent {
    // Only 2 is interpreted.
    std::uint16_t record_version = 2;
    std::int32_t content_bottom_row_exclusive = 0;
    std::int32_t scrollback_rows = 0;
    std::uint32_t offset_from_tail = 0;
    // 0 primary, 1 alternate.
    std::uint8_t active_buffer = 0;

    friend bool operator==(
        Terminal_canvas_content_extent const&, Terminal_canvas_content_extent const&) = default;
};

// Palette-relative colours of the styles: 0..255 a palette entry, 256 the default colour of its
// side, 257 the largest valid reference.
struct Terminal_canvas_color_references {
    // Only 1 is interpreted.
    std::uint16_t version = 1;
    // One pair per style, in style order.
    QList<kzr_terminal::terminal_canvas_style_color_refs_t> styles;

    friend bool operator==(
        Terminal_canvas_color_references const&, Terminal_canvas_color_references const&) = default;
};

struct Terminal_canvas_viewport_geometry {
    // Only 1 is interpreted.
    std::uint16_t version = 1;
    // Logical pixels reserved at the right edge of the desktop viewport.
    double reserved_right_width = 0;

    friend bool operator==(Terminal_canvas_viewport_geometry const&,
        Terminal_canvas_viewport_geometry const&) = default;
};

struct Terminal_canvas_frame {
    std::int32_t rows = 0;
    std::int32_t columns = 0;
    double font_size = 13.0;
    // Logical pixels.
    double cell_width = 0;
    double cell_height = 0;
    double logical_width = 0;
    double logical_height = 0;
    std::uint64_t frame_sequence = 0;
    std::uint64_t publication_generation = 0;
    // Only compared for equality here.
    std::uint64_t content_generation = 0;
    // 0xAARRGGBB.
    std::uint32_t default_foreground = 0xffffffff;
    std::uint32_t default_background = 0xff000000;
    std::uint32_t cursor_color = 0xffffffff;
    // Passed to the renderer unchanged.
    bool frame_flag = false;
    std::optional<Terminal_canvas_content_extent> content_extent;
    std::optional<Terminal_canvas_color_references> color_references;
    std::optional<Terminal_canvas_viewport_geometry> viewport_geometry;
    std::optional<Terminal_images> images;
    std::optional<kzr_terminal::Terminal_canvas_selection> selection;
    // Cells refer to styles by index; style 0 is the default style.
    QList<kzr_terminal::Terminal_canvas_style> styles;
    // Sorted by row, then column.
    QList<kzr_terminal::Terminal_canvas_cell> cells;
    kzr_terminal::Terminal_canvas_cursor cursor;
    // Present (only 1 is valid) when the frame may use more than 256 styles.
    std::optional<std::uint16_t> wide_styles;
    // Scrollback rows carried beside the frame.
    std::optional<kzr_terminal::Terminal_canvas_row_coverage> row_coverage;
    std::optional<kzr_terminal::Terminal_canvas_presentation> presentation;
    std::optional<Terminal_mouse_input> mouse_input;

    friend bool operator==(Terminal_canvas_frame const&, Terminal_canvas_frame const&) = default;
};

// Field paths of the canvas codecs: "path.name" for a member, "path[index]" for a list element.
[[nodiscard]] inline QString child_field_path(QString const& path, QString const& name)
{
    return path + u'.' + name;
}

[[nodiscard]] inline QString element_field_path(QString const& path, qsizetype index)
{
    return QStringLiteral("%1[%2]").arg(path).arg(index);
}

// The one definition of a well-formed frame; code none when valid. The error's field path is
// `path` or a member or element below it. Images, selection, row coverage and mouse input are
// left to their own decoders.
[[nodiscard]] Protocol_error validate_terminal_canvas_frame(
    Terminal_canvas_frame const& frame, QString const& path);

// The last step of validate_terminal_canvas_frame: how wide styles, colour references, viewport
// geometry, content extent and presentation agree with the grid, the styles and the cells.
[[nodiscard]] Protocol_error validate_terminal_canvas_frame_coherence(
    Terminal_canvas_frame const& frame, QString const& path);

} // namespace corvantic::companion
