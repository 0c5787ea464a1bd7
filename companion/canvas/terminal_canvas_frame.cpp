/*
 * Decides whether a decoded canvas frame is well formed and reports the first rule it breaks as an
 * error code, a field path and a message. The checks run in a fixed sequence: geometry, size
 * limits, styles, one pass over the cells, the cursor, then the optional records. That sequence
 * matters, because later steps divide by the column count, read the first style and take the last
 * cell as the lowest one without checking again. Nothing is stored between calls and the frame is
 * not altered.
 */
#include "companion/canvas/terminal_canvas_frame.h"

#include "companion/canvas/detail/terminal_canvas_frame_rules.h"

#include <algorithm>
#include <cmath>

namespace corvantic::companion {

using namespace Qt::StringLiterals;

namespace {

// Caps the rows, the columns, their product, the number of cell runs and the sum of the run
// widths.
constexpr std::int32_t k_grid_cells = 32768;
// Counted in UTF-16 code units, as QString::size() does, while the total for the frame is in UTF-8
// bytes.
constexpr qsizetype k_cell_text_units = 4096;
constexpr std::int64_t k_frame_text_utf8_bytes = 98304;
// In logical pixels; it also caps the width that may be reserved at the right edge.
constexpr double k_viewport_extent = 4096;
constexpr std::uint16_t k_reference_default = 256;
constexpr std::uint16_t k_reference_largest = 257;

Protocol_error failure(Protocol_error_code code, QString field, QString message)
{
    return Protocol_error { code, std::move(field), std::move(message) };
}

bool positive_finite(double value)
{
    return std::isfinite(value) && value > 0;
}

// max(1, extent / cell truncated toward zero). A quotient past 32,768 can never be a grid size,
// and converting one past the int32 range would be undefined, so it is refused first.
bool grid_count_matches(double extent, double cell, std::int32_t count)
{
    // A width of 805 with cells 10 wide gives 80.5, so 80 columns match; a width of 5 gives 0,
    // which is raised to 1 column.
    double const quotient = extent / cell;
    // Written as a negated comparison so that NaN would be refused too; a quotient that overflows
    // to infinity also ends here.
    if (!(quotient < 32769.0))
        return false;
    return std::max(1, static_cast<std::int32_t>(quotient)) == count;
}

// Only a screen frame ties its height to the row count. Any other kind needs just a positive,
// finite height, which may exceed the viewport limit.
bool geometry_is_valid(Terminal_canvas_frame const& frame, detail::Canvas_frame_kind kind)
{
    // At least one column is what allows limits_hold to divide by the column count.
    if (frame.rows < 1 || frame.columns < 1)
        return false;
    if (!std::isfinite(frame.font_size) || frame.font_size < 1)
        return false;
    if (!positive_finite(frame.cell_width) || !positive_finite(frame.cell_height)
        || !positive_finite(frame.logical_width) || !positive_finite(frame.logical_height))
        return false;
    if (frame.logical_width > k_viewport_extent
        || !grid_count_matches(frame.logical_width, frame.cell_width, frame.columns))
        return false;
    if (kind == detail::Canvas_frame_kind::screen
        && (frame.logical_height > k_viewport_extent
            || !grid_count_matches(frame.logical_height, frame.cell_height, frame.rows)))
        return false;
    // Style 0 is read later without another check for an empty list.
    return !frame.styles.isEmpty();
}

bool limits_hold(Terminal_canvas_frame const& frame)
{
    if (frame.rows > k_grid_cells || frame.columns > k_grid_cells || frame.font_size > 1024)
        return false;
    // Integer division makes this the same as rows * columns <= 32768: 80 columns allow 32768 / 80
    // = 409 rows (32,720 cells), while 410 rows would need 32,800.
    if (frame.rows > k_grid_cells / frame.columns)
        return false;
    qsizetype const cells = frame.cells.size();
    // With wide styles the bound follows the cells, one style per run plus the default, so 300
    // runs allow 301 styles. Without them it is a flat 256.
    if (frame.wide_styles) {
        if (*frame.wide_styles != 1
            || frame.styles.size() > std::min<qsizetype>(cells, k_grid_cells) + 1)
            return false;
    } else if (frame.styles.size() > 256) {
        return false;
    }
    return cells <= k_grid_cells;
}

// The end of the content: below the last cell's row and the visible cursor, at least one row,
// at most the grid.
std::int32_t content_bottom(Terminal_canvas_frame const& frame)
{
    // Relies on the cells being sorted by row. With the last cell in row 4 and a visible cursor in
    // row 9 of 24, the result is 10; no cells and a hidden cursor give 1.
    std::int32_t bottom = frame.cells.isEmpty() ? 0 : frame.cells.constLast().row + 1;
    kzr_terminal::Terminal_canvas_cursor const& cursor = frame.cursor;
    if (cursor.visible && cursor.row >= 0 && cursor.row < frame.rows)
        bottom = std::max(bottom, cursor.row + 1);
    return std::min(frame.rows, std::max(1, bottom));
}

// The caller has made sure that the references are present. For a version other than 1 only the
// number of pairs is bounded, as its contents are not interpreted.
bool color_references_are_coherent(Terminal_canvas_frame const& frame)
{
    Terminal_canvas_color_references const& references = *frame.color_references;
    qsizetype const pairs = references.styles.size();
    // Version 0 needs no test in this branch, because the caller lets wide styles through only
    // with version 1.
    if (frame.wide_styles) {
        if (pairs > std::min<qsizetype>(frame.cells.size(), k_grid_cells) + 1)
            return false;
    } else if (references.version == 0 || pairs > 256) {
        return false;
    }
    if (references.version != 1)
        return true;
    // Pairs belong to styles by position, so the counts must agree and the first pair must be the
    // default on both sides. The test for an empty list comes first because constFirst() needs an
    // element.
    if (pairs < 1 || pairs != frame.styles.size()
        || references.styles.constFirst()
            != kzr_terminal::terminal_canvas_style_color_refs_t {
                k_reference_default, k_reference_default })
        return false;
    return std::all_of(references.styles.cbegin(), references.styles.cend(),
        [](kzr_terminal::terminal_canvas_style_color_refs_t const& pair) {
            return pair.foreground <= k_reference_largest && pair.background <= k_reference_largest;
        });
}

// Version 0 is refused, version 1 has its width checked, and a higher version passes with its
// width unread.
bool viewport_geometry_is_coherent(Terminal_canvas_viewport_geometry const& geometry)
{
    if (geometry.version == 0)
        return false;
    if (geometry.version != 1)
        return true;
    return std::isfinite(geometry.reserved_right_width) && geometry.reserved_right_width >= 0
        && geometry.reserved_right_width <= k_viewport_extent;
}

bool content_extent_is_coherent(
    Terminal_canvas_frame const& frame, Terminal_canvas_content_extent const& extent)
{
    // The stated value must equal the one derived from the cells and the cursor; lying inside the
    // grid is not enough.
    if (extent.content_bottom_row_exclusive != content_bottom(frame))
        return false;
    // The offset is unsigned and the row count signed, so both are widened to 64 bits to compare
    // by value.
    if (extent.scrollback_rows < 0
        || std::int64_t { extent.offset_from_tail } > std::int64_t { extent.scrollback_rows })
        return false;
    // Keeps scrollback_rows + rows at or below 2^31, so the zero-based index of the last row still
    // fits an int32. With 24 rows the scrollback may reach 2,147,483,624. Negative scrollback is
    // refused above, so its cast is exact.
    if (std::uint32_t(extent.scrollback_rows) > 2147483648u - std::uint32_t(frame.rows))
        return false;
    if (extent.active_buffer > 1)
        return false;
    // The alternate buffer must come without scrollback, and so without an offset into it.
    return extent.active_buffer == 0
        || (extent.scrollback_rows == 0 && extent.offset_from_tail == 0);
}

} // namespace

namespace detail {

Protocol_error validate_terminal_canvas_frame(
    Terminal_canvas_frame const& frame, QString const& path, Canvas_frame_kind kind)
{
    if (!geometry_is_valid(frame, kind))
        return failure(Protocol_error_code::field_out_of_range, path,
            u"terminal canvas geometry or default style is invalid"_s);
    if (!limits_hold(frame))
        return failure(Protocol_error_code::collection_limit_exceeded, path,
            u"terminal canvas exceeds its geometry or collection limit"_s);

    QString const styles_path = child_field_path(path, u"styles"_s);
    kzr_terminal::Terminal_canvas_style const& base = frame.styles.constFirst();
    // Style 0 has to repeat the default colours and carry no attributes, which is why the loop
    // below starts at 1.
    if (base.foreground != frame.default_foreground || base.background != frame.default_background
        || base.attributes != 0)
        return failure(Protocol_error_code::invalid_message, element_field_path(styles_path, 0),
            u"default style must match frame defaults"_s);
    for (qsizetype i = 1; i < frame.styles.size(); ++i) {
        if (frame.styles[i].attributes > 255)
            return failure(Protocol_error_code::field_out_of_range,
                element_field_path(styles_path, i), u"style attributes contain unknown bits"_s);
    }

    // No cell can have row -1, so the first cell may start at any column of any row.
    std::int32_t previous_row = -1;
    std::int64_t previous_end = 0;
    std::int64_t widths = 0;
    std::int64_t utf8_bytes = 0;
    for (qsizetype j = 0; j < frame.cells.size(); ++j) {
        kzr_terminal::Terminal_canvas_cell const& cell = frame.cells[j];
        // Longer text is not measured, which bounds the work spent on one cell.
        kzr_terminal::terminal_canvas_utf8_size_t const text_size =
            cell.text.size() <= k_cell_text_units
            ? kzr_terminal::terminal_canvas_text_utf8_size(cell.text)
            : kzr_terminal::terminal_canvas_utf8_size_t {};
        widths += cell.width;
        // Runs may touch but not overlap: after a run at column 3 with width 2, the next one in
        // that row starts at 5 or later. The width is compared with columns - column, after the
        // column's own range check, so no sum of the two can overflow.
        bool const valid = text_size.ok && cell.row >= 0 && cell.row < frame.rows
            && cell.column >= 0 && cell.column < frame.columns && cell.width >= 1
            && cell.width <= frame.columns - cell.column && cell.row >= previous_row
            && cell.style < frame.styles.size()
            && (cell.row != previous_row || cell.column >= previous_end) && widths <= k_grid_cells;
        if (!valid)
            return failure(Protocol_error_code::field_out_of_range,
                element_field_path(child_field_path(path, u"cells"_s), j),
                u"cell geometry, order, style, or text is invalid"_s);
        utf8_bytes += text_size.size;
        // This is a running total over the frame, so the error names the cell that crosses the
        // bound.
        if (utf8_bytes > k_frame_text_utf8_bytes)
            return failure(Protocol_error_code::string_limit_exceeded,
                element_field_path(child_field_path(path, u"cells"_s), j),
                u"frame text exceeds its UTF-8 byte bound"_s);
        previous_row = cell.row;
        // The exclusive end column is compared only within the same row, so it needs no reset when
        // the row changes.
        previous_end = std::int64_t { cell.column } + cell.width;
    }

    kzr_terminal::Terminal_canvas_cursor const& cursor = frame.cursor;
    QString const cursor_path = child_field_path(path, u"cursor"_s);
    // A hidden cursor may hold any position, but its shape is still checked.
    if (cursor.visible
        && (cursor.row < 0 || cursor.row >= frame.rows || cursor.column < 0
            || cursor.column >= frame.columns))
        return failure(Protocol_error_code::field_out_of_range, cursor_path,
            u"a visible cursor must be inside the canvas"_s);
    if (cursor.shape > 2)
        return failure(Protocol_error_code::field_out_of_range,
            child_field_path(cursor_path, u"shape"_s), u"cursor shape is unsupported"_s);

    // Comes last because content_bottom needs cells already known to be sorted and inside the
    // grid.
    return validate_terminal_canvas_frame_coherence(frame, path);
}

} // namespace detail

// Treats the frame as a screen, so the height must match the row count as well.
Protocol_error validate_terminal_canvas_frame(
    Terminal_canvas_frame const& frame, QString const& path)
{
    return detail::validate_terminal_canvas_frame(frame, path, detail::Canvas_frame_kind::screen);
}

// Expects a frame that has passed the earlier steps; it does not check the grid or the cells
// itself. Absent records are skipped.
Protocol_error validate_terminal_canvas_frame_coherence(
    Terminal_canvas_frame const& frame, QString const& path)
{
    // Must precede the check of the references, which assumes version 1 whenever wide styles are
    // set.
    if (frame.wide_styles && (!frame.color_references || frame.color_references->version != 1))
        return failure(Protocol_error_code::invalid_message,
            child_field_path(path, u"wide_styles"_s),
            u"wide terminal canvas requires matching color references"_s);
    if (frame.color_references && !color_references_are_coherent(frame))
        return failure(Protocol_error_code::field_out_of_range,
            child_field_path(path, u"color_references"_s),
            u"terminal canvas color references are incoherent"_s);
    if (frame.viewport_geometry && !viewport_geometry_is_coherent(*frame.viewport_geometry))
        return failure(Protocol_error_code::field_out_of_range,
            child_field_path(path, u"viewport_geometry"_s),
            u"terminal canvas viewport geometry is incoherent"_s);
    if (frame.content_extent) {
        QString const extent_path = child_field_path(path, u"content_extent"_s);
        Terminal_canvas_content_extent const& extent = *frame.content_extent;
        if (extent.record_version == 0)
            return failure(Protocol_error_code::field_out_of_range,
                child_field_path(extent_path, u"record_version"_s),
                u"content extent version is invalid"_s);
        // A version other than 0 and 2 passes without a look at the remaining fields.
        if (extent.record_version == 2 && !content_extent_is_coherent(frame, extent))
            return failure(Protocol_error_code::field_out_of_range, extent_path,
                u"content extent is incoherent"_s);
    }
    if (frame.presentation && frame.presentation->record_version == 2) {
        // A version 2 presentation needs a version 2 extent beside it. That extent has passed the
        // check above, so its offset is no larger than scrollback_rows and the cast to int is
        // exact.
        bool const coherent = frame.content_extent && frame.content_extent->record_version == 2
            && kzr_terminal::terminal_canvas_presentation_is_valid(*frame.presentation, frame.rows,
                frame.content_extent->scrollback_rows,
                static_cast<int>(frame.content_extent->offset_from_tail));
        if (!coherent)
            return failure(Protocol_error_code::field_out_of_range,
                child_field_path(path, u"presentation"_s),
                u"terminal canvas presentation is incoherent"_s);
    }
    return {};
}

} // namespace corvantic::companion
