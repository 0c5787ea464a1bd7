/*
 * Decides whether a decoded canvas frame may be used, and strips the optional parts that do not
 * fit it. canvas_frame_is_acceptable runs the rules in a fixed order and stops at the first
 * failure, because later rules lean on earlier ones: the grid rule proves columns non-zero before
 * anything divides by it, and the counts rule proves a style exists before the first one is read.
 * Mouse input, selection and image slices never fail a frame; drop_unfit_canvas_frame_members
 * removes them instead.
 */
#include "kzr_terminal/internal/canvas_frame_rules.h"

#include <algorithm>
#include <cmath>

namespace kzr_terminal::internal {

namespace {

// Bounds rows times columns, and also the number of cells and the sum of their widths.
constexpr int k_grid_max_cells = 32768;

bool positive_finite(double value)
{
    return std::isfinite(value) && value > 0;
}

// max(1, truncation of extent / cell) when it could be a grid size at all; a quotient past
// 32768 never is, and converting it to int would be undefined.
std::optional<int> grid_count(double extent, double cell)
{
    const double quotient = extent / cell;
    // Written as a negation so that NaN is refused along with an infinite quotient.
    if (!(quotient < 32769.0))
        return std::nullopt;
    // An extent of 645 over a cell of 8 is 80.625 and gives 80; 4 over 8 gives 1 rather than 0.
    return std::max(1, static_cast<int>(quotient));
}

// Scheme references of a frame: one pair per style, style 0 on the defaults, nothing past 257.
bool scheme_references_fit(const Terminal_canvas_frame& frame)
{
    if (!frame.color_references || frame.color_references->mode != 1)
        return false;
    const std::vector<terminal_canvas_style_color_refs_t>& pairs = frame.color_references->styles;
    // The emptiness test has to come before front(), which needs an element.
    if (pairs.size() != frame.styles.size() || pairs.empty()
        || pairs.front() != terminal_canvas_style_color_refs_t { 256, 256 })
        return false;
    return std::all_of(pairs.begin(), pairs.end(), [](const terminal_canvas_style_color_refs_t& p) {
        return p.foreground <= 257 && p.background <= 257;
    });
}

bool has_extent_v2(const Terminal_canvas_frame& frame)
{
    return frame.content_extent && frame.content_extent->version == 2;
}

} // namespace

// Counts what a conversion to UTF-8 would produce, with an unpaired surrogate taken as the three
// bytes of U+FFFD, where terminal_canvas_text_utf8_size reports failure. Units 0x41, 0xE9, 0x20AC
// and one surrogate pair add 1 + 2 + 3 + 4 = 10.
std::int64_t canvas_text_converted_utf8_size(QStringView text)
{
    std::int64_t size = 0;
    const qsizetype count = text.size();
    for (qsizetype i = 0; i < count; ++i) {
        const char16_t unit = text[i].unicode();
        if (unit < 0x80) {
            size += 1;
        } else if (unit < 0x800) {
            size += 2;
        } else if (QChar::isHighSurrogate(unit) && i + 1 < count
            && QChar::isLowSurrogate(text[i + 1].unicode())) {
            size += 4;
            // The low half was counted with its high half.
            ++i;
        } else {
            size += 3;
        }
    }
    return size;
}

bool canvas_frame_grid_is_acceptable(const Terminal_canvas_frame& frame)
{
    // Dividing the limit avoids an overflowing product. For 80 columns it gives 409, so 409 rows
    // (32720 cells) pass and 410 (32800) do not.
    return frame.version == 4 && frame.rows >= 1 && frame.rows <= k_grid_max_cells
        && frame.columns >= 1 && frame.columns <= k_grid_max_cells
        && frame.rows <= k_grid_max_cells / frame.columns;
}

bool canvas_frame_geometry_is_acceptable(const Terminal_canvas_frame& frame)
{
    if (!std::isfinite(frame.font_size) || frame.font_size < 1 || frame.font_size > 1024)
        return false;
    if (!positive_finite(frame.cell_width) || !positive_finite(frame.cell_height)
        || !positive_finite(frame.logical_width) || !positive_finite(frame.logical_height))
        return false;
    // The grid must follow from the sizes, not merely be near them. An empty grid_count equals no
    // number, so an impossible quotient fails here too.
    return grid_count(frame.logical_width, frame.cell_width) == frame.columns
        && grid_count(frame.logical_height, frame.cell_height) == frame.rows;
}

bool canvas_frame_counts_are_acceptable(const Terminal_canvas_frame& frame)
{
    const std::size_t cells = frame.cells.size();
    const std::size_t styles = frame.styles.size();
    if (cells > k_grid_max_cells || styles < 1)
        return false;
    if (!frame.wide_styles)
        return styles <= 256;
    // Any other wide-styles version allows no styles at all, so such a frame never passes.
    return *frame.wide_styles == 1 && styles <= cells + 1;
}

// Reads the first style unchecked, so canvas_frame_counts_are_acceptable must have passed.
bool canvas_frame_styles_are_acceptable(const Terminal_canvas_frame& frame)
{
    const Terminal_canvas_style& base = frame.styles.front();
    if (base.foreground != frame.default_foreground || base.background != frame.default_background
        || base.attributes != 0)
        return false;
    return std::all_of(frame.styles.begin(), frame.styles.end(),
        [](const Terminal_canvas_style& style) { return style.attributes <= 255; });
}

bool canvas_frame_cells_are_acceptable(const Terminal_canvas_frame& frame)
{
    std::int64_t widths = 0;
    std::int64_t utf8_bytes = 0;
    // Starting at 0 also makes the first comparison refuse a negative row.
    int previous_row = 0;
    int previous_end = 0;
    for (const Terminal_canvas_cell& cell : frame.cells) {
        // The width is compared with the columns left, since column + width could overflow for a
        // huge width.
        if (cell.row < previous_row || cell.row >= frame.rows || cell.column < 0
            || cell.column >= frame.columns || cell.width < 1
            || cell.width > frame.columns - cell.column || cell.style >= frame.styles.size())
            return false;
        // Cells in a row may touch but not overlap: after a cell at column 4 with width 2, the
        // next may start at 6 but not at 5. A new row starts afresh.
        if (cell.row == previous_row && cell.column < previous_end)
            return false;
        widths += cell.width;
        // The length is tested before the text is walked, so an overlong text costs no counting.
        if (widths > k_grid_max_cells || cell.text.size() > k_canvas_cell_text_max_units)
            return false;
        utf8_bytes += canvas_text_converted_utf8_size(cell.text);
        if (utf8_bytes > k_canvas_text_max_utf8_bytes)
            return false;
        previous_row = cell.row;
        previous_end = cell.column + cell.width;
    }
    return true;
}

bool canvas_frame_cursor_is_acceptable(const Terminal_canvas_frame& frame)
{
    const Terminal_canvas_cursor& cursor = frame.cursor;
    // The shape is checked even for a hidden cursor, whose position may be anything.
    if (cursor.shape > 2)
        return false;
    return !cursor.visible
        || (cursor.row >= 0 && cursor.row < frame.rows && cursor.column >= 0
            && cursor.column < frame.columns);
}

bool canvas_frame_wide_styles_are_acceptable(const Terminal_canvas_frame& frame)
{
    // Wide styles are allowed only together with scheme references that cover each style.
    return !frame.wide_styles || scheme_references_fit(frame);
}

bool canvas_frame_color_references_are_acceptable(const Terminal_canvas_frame& frame)
{
    if (!frame.color_references)
        return true;
    const Terminal_canvas_color_references& references = *frame.color_references;
    if (references.mode == 0)
        return false;
    // The same ceiling as for the styles themselves: 256, or with wide styles one per cell plus
    // the default.
    std::size_t most = 256;
    if (frame.wide_styles)
        most = *frame.wide_styles == 1 ? std::min<std::size_t>(frame.cells.size() + 1, 32769) : 0;
    if (references.styles.size() > most)
        return false;
    // A mode above 1 has only its count checked; its pairs are not examined.
    return references.mode != 1 || scheme_references_fit(frame);
}

bool canvas_frame_content_extent_is_acceptable(const Terminal_canvas_frame& frame)
{
    if (!has_extent_v2(frame))
        return true;
    const Terminal_canvas_content_extent& extent = *frame.content_extent;
    // The alternate screen has no scrollback, so there is nothing to be scrolled away from either.
    if (extent.alternate_screen && (extent.scrollback_rows != 0 || extent.offset_from_tail != 0))
        return false;
    if (extent.content_bottom_row_exclusive < 1 || extent.content_bottom_row_exclusive > frame.rows)
        return false;
    // Computed in 64 bits. Scrollback plus grid may reach 2147483648 rows, which keeps the last
    // absolute row, 2147483647, within an int. With 24 rows the scrollback may be at most
    // 2147483624.
    if (extent.scrollback_rows < 0
        || std::int64_t { extent.scrollback_rows } > std::int64_t { 2147483648 } - frame.rows)
        return false;
    if (extent.offset_from_tail < 0 || extent.offset_from_tail > extent.scrollback_rows)
        return false;
    // The cells are already known to be sorted, so the last one lies on the lowest row with text.
    // If that is row 4 and a visible cursor is on row 9, the extent must say 10; a blank frame
    // with a hidden cursor must say 1.
    int bottom = frame.cells.empty() ? 0 : frame.cells.back().row + 1;
    const Terminal_canvas_cursor& cursor = frame.cursor;
    if (cursor.visible && cursor.row >= 0 && cursor.row < frame.rows)
        bottom = std::max(bottom, cursor.row + 1);
    return extent.content_bottom_row_exclusive == std::min(frame.rows, std::max(1, bottom));
}

bool canvas_frame_presentation_is_acceptable(const Terminal_canvas_frame& frame)
{
    // Without both records of the interpreted versions, presentation and coverage are ignored.
    if (!frame.presentation || frame.presentation->record_version != 2 || !has_extent_v2(frame))
        return true;
    const Terminal_canvas_presentation& presentation = *frame.presentation;
    const Terminal_canvas_content_extent& extent = *frame.content_extent;
    if (!terminal_canvas_presentation_is_valid(
            presentation, frame.rows, extent.scrollback_rows, extent.offset_from_tail))
        return false;
    // The visible rows can differ from the grid's own, so they get the cell limit too: 100 columns
    // allow 327.
    if (presentation.visible_rows > k_grid_max_cells / frame.columns)
        return false;
    // Only the native policy goes with the alternate screen.
    if (extent.alternate_screen && presentation.policy != 0)
        return false;
    return !frame.row_coverage
        || terminal_canvas_row_coverage_is_valid(
            *frame.row_coverage, frame.rows, frame.columns, extent.scrollback_rows);
}

bool canvas_frame_is_acceptable(const Terminal_canvas_frame& frame)
{
    return canvas_frame_grid_is_acceptable(frame) && canvas_frame_geometry_is_acceptable(frame)
        && canvas_frame_counts_are_acceptable(frame) && canvas_frame_styles_are_acceptable(frame)
        && canvas_frame_cells_are_acceptable(frame) && canvas_frame_cursor_is_acceptable(frame)
        && canvas_frame_wide_styles_are_acceptable(frame)
        && canvas_frame_color_references_are_acceptable(frame)
        && canvas_frame_content_extent_is_acceptable(frame)
        && canvas_frame_presentation_is_acceptable(frame);
}

// Keeps mouse input only when its source describes this very frame, so that a click is not read
// against another grid, row origin or screen. Without a version 2 extent there is no scrollback or
// screen to compare with, and the input is refused.
bool canvas_frame_keeps_mouse_input(const Terminal_canvas_frame& frame)
{
    if (!frame.mouse_input || frame.mouse_input->version != 1 || !has_extent_v2(frame))
        return false;
    const terminal_mouse_source_t& source = frame.mouse_input->source;
    const Terminal_canvas_content_extent& extent = *frame.content_extent;
    return source.session_epoch != 0 && source.mapping_generation != 0 && source.rows == frame.rows
        && source.columns == frame.columns
        && source.row_origin_generation == frame.row_origin_generation
        && source.scrollback_rows == extent.scrollback_rows
        && source.buffer == (extent.alternate_screen ? 1 : 0);
}

bool canvas_frame_keeps_selection(const Terminal_canvas_frame& frame)
{
    return frame.selection
        && terminal_canvas_selection_is_valid(*frame.selection, frame.rows, frame.columns, 0);
}

bool canvas_frame_keeps_image_slices(const Terminal_canvas_frame& frame)
{
    return frame.images && terminal_canvas_images_are_valid(*frame.images, frame.rows);
}

// Meant for a frame that has already been accepted, as the checks compare each part with the
// frame's own values. A selection or images record of a version that is not interpreted passes its
// validator and stays, while mouse input of another version is dropped.
void drop_unfit_canvas_frame_members(Terminal_canvas_frame& frame)
{
    if (frame.mouse_input && !canvas_frame_keeps_mouse_input(frame))
        frame.mouse_input.reset();
    if (frame.selection && !canvas_frame_keeps_selection(frame))
        frame.selection.reset();
    // The images record is kept with status 1 and no slices, so the frame still shows that images
    // were reported.
    if (frame.images && !canvas_frame_keeps_image_slices(frame)) {
        frame.images->status = 1;
        frame.images->slices.clear();
    }
}

} // namespace kzr_terminal::internal
