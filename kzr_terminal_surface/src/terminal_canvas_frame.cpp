/*
 * Checks the records that travel with a canvas frame (selection, images, row coverage,
 * presentation) and answers yes or no without changing them. The four record checks return true
 * for a version they do not know, so true means that nothing known is broken, not that the record
 * was understood. Row coverage is the outer record: it tests its own ranges first, then passes
 * nested images and selection to the same public checks with its own row count. Two helpers stand
 * apart, one sizing text in UTF-8 and one comparing mouse sources.
 */
#include "kzr_terminal/terminal_canvas_frame.h"

#include "kzr_terminal/internal/canvas_frame_rules.h"

#include <limits>

namespace kzr_terminal {

namespace {

// Values 0 to 255 index the palette, 256 takes the scheme's default color and 257 keeps the
// style's own. A larger value would be used as a palette index when a scheme is applied.
constexpr std::uint16_t k_reference_default = 256;
constexpr std::uint16_t k_reference_largest = 257;

// An absent endpoint passes whatever its row and column hold. With 80 columns a present one may
// sit at column 80 but not at 81.
bool endpoint_is_valid(const terminal_canvas_selection_endpoint_t& endpoint, int rows, int columns)
{
    // A column may equal `columns`: the boundary after the last cell.
    return !endpoint.present
        || (endpoint.row >= 0 && endpoint.row < rows && endpoint.column >= 0
            && endpoint.column <= columns);
}

// Scheme references: one pair per style, style 0 on the defaults, nothing past 257.
bool scheme_references_fit(
    const Terminal_canvas_color_references& references, std::size_t style_count)
{
    // The empty test has to come before front(), which is undefined on an empty vector, even when
    // style_count is 0 too.
    if (references.styles.size() != style_count || references.styles.empty())
        return false;
    if (references.styles.front()
        != terminal_canvas_style_color_refs_t { k_reference_default, k_reference_default })
        return false;
    for (const terminal_canvas_style_color_refs_t& pair : references.styles) {
        if (pair.foreground > k_reference_largest || pair.background > k_reference_largest)
            return false;
    }
    return true;
}

// Walks the cells once and holds them to row order, left to right, without overlap; gaps are
// allowed. After a cell at column 3 of width 2, the next one in that row must start at column 5 or
// later.
bool coverage_cells_are_valid(const Terminal_canvas_row_coverage& coverage, int columns)
{
    std::int64_t utf8_bytes = 0;
    int previous_row = 0;
    std::int64_t previous_end = 0;
    for (const Terminal_canvas_cell& cell : coverage.cells) {
        if (cell.row < previous_row || cell.row >= coverage.row_count)
            return false;
        if (cell.row != previous_row)
            previous_end = 0;
        if (cell.column < 0 || cell.width < 1 || cell.width > columns
            || std::int64_t { cell.column } + cell.width > columns || cell.column < previous_end)
            return false;
        if (cell.style >= coverage.styles.size()
            || cell.text.size() > internal::k_canvas_cell_text_max_units)
            return false;
        utf8_bytes += internal::canvas_text_converted_utf8_size(cell.text);
        if (utf8_bytes > internal::k_canvas_text_max_utf8_bytes)
            return false;
        previous_row = cell.row;
        previous_end = std::int64_t { cell.column } + cell.width;
    }
    return true;
}

} // namespace

// source_rows is the height the selection source must report, and 0 means the same as rows.
// Coverage passes the screen height there, since it may cover more or fewer rows than the screen
// has.
bool terminal_canvas_selection_is_valid(
    const Terminal_canvas_selection& selection, int rows, int columns, int source_rows)
{
    if (selection.version != 1)
        return true;
    const terminal_selection_source_t& source = selection.source;
    // A negative rows is ruled out ahead of the cast to size_t, which would turn -1 into a huge
    // count.
    if (source.session_epoch == 0 || source.rows != (source_rows != 0 ? source_rows : rows)
        || source.columns != columns || selection.selection_generation == 0 || rows < 0
        || selection.rows.size() != static_cast<std::size_t>(rows)
        || selection.spans.size() > selection.rows.size() || source.buffer > 1)
        return false;
    if (!selection.has_selection && (!selection.spans.empty() || selection.touch_handles_visible))
        return false;
    for (const terminal_selection_row_t& row : selection.rows) {
        if (row.identity == 0 || row.offset != 0)
            return false;
    }
    if (!endpoint_is_valid(selection.start, rows, columns)
        || !endpoint_is_valid(selection.end, rows, columns))
        return false;
    // Starting at -1 lets row 0 through, and the strict comparison then allows one span per row at
    // most.
    int previous_row = -1;
    for (const terminal_canvas_selection_span_t& span : selection.spans) {
        if (span.row <= previous_row || span.row >= rows || span.column < 0 || span.width < 1
            || std::int64_t { span.column } + span.width > columns)
            return false;
        previous_row = span.row;
    }
    return true;
}

bool terminal_canvas_images_are_valid(const Terminal_canvas_images& images, int rows)
{
    if (images.version != 1)
        return true;
    if (images.status == 1 || images.status == 2)
        return images.slices.empty();
    if (images.status != 0)
        return false;
    int previous_row = -1;
    for (const Terminal_canvas_image_slice& slice : images.slices) {
        if (slice.row <= previous_row || slice.row >= rows || slice.key == 0)
            return false;
        const QImage& image = slice.image;
        if (image.isNull() || image.format() != QImage::Format_RGBA8888_Premultiplied
            || image.bytesPerLine() != std::int64_t { image.width() } * 4)
            return false;
        if (slice.cell_pixel_width < 1 || slice.cell_pixel_height < 1
            || image.height() > slice.cell_pixel_height || slice.column < 0)
            return false;
        // Rounds up to whole cells: 25 pixels over cells 10 pixels wide give (25 + 9) / 10 = 3
        // columns.
        const std::int64_t covered =
            (std::int64_t { image.width() } + slice.cell_pixel_width - 1) / slice.cell_pixel_width;
        if (slice.column + covered > 4096)
            return false;
        previous_row = slice.row;
    }
    return true;
}

bool terminal_canvas_row_coverage_is_valid(
    const Terminal_canvas_row_coverage& coverage, int rows, int columns, int scrollback_rows)
{
    using Status = Terminal_canvas_row_coverage_status;
    if (coverage.version != 1)
        return true;
    // A coverage with one of these two statuses must be blank, nested records included.
    if (coverage.status == Status::failed || coverage.status == Status::limit_exceeded) {
        return coverage.start_row == 0 && coverage.row_count == 0 && coverage.styles.empty()
            && coverage.cells.empty() && !coverage.color_references && !coverage.images
            && !coverage.selection && !coverage.wide_styles;
    }
    if (coverage.status != Status::ready)
        return false;
    // columns < 1 has to be ruled out before 32768 is divided by it. With 80 columns the quotient
    // is 409, the most rows a coverage may have. Multiplying the two ints instead could overflow.
    if (coverage.start_row < 0 || coverage.start_row > scrollback_rows || coverage.row_count < 1
        || columns < 1
        || std::int64_t { coverage.start_row } + coverage.row_count
            > std::int64_t { scrollback_rows } + rows
        || coverage.row_count > 32768 / columns
        || std::int64_t(coverage.cells.size()) > std::int64_t { coverage.row_count } * columns)
        return false;
    const std::size_t style_count = coverage.styles.size();
    // Without wide_styles the limit is 256. With it the limit is 32769, one style for each of the
    // 32768 possible cells plus style 0.
    if (style_count < 1 || style_count > 32769 || (!coverage.wide_styles && style_count > 256))
        return false;
    if (coverage.wide_styles == 1
        && (!coverage.color_references || coverage.color_references->mode != 1))
        return false;
    if (coverage.styles.front().attributes != 0)
        return false;
    for (const Terminal_canvas_style& style : coverage.styles) {
        if (style.attributes > 255)
            return false;
    }
    if (coverage.color_references && coverage.color_references->mode == 1
        && !scheme_references_fit(*coverage.color_references, style_count))
        return false;
    if (!coverage_cells_are_valid(coverage, columns))
        return false;
    if (coverage.images && !terminal_canvas_images_are_valid(*coverage.images, coverage.row_count))
        return false;
    // The references cover the covered rows, the source describes the screen's rows.
    return !coverage.selection
        || terminal_canvas_selection_is_valid(
            *coverage.selection, coverage.row_count, columns, rows);
}

bool terminal_canvas_presentation_is_valid(const Terminal_canvas_presentation& presentation,
    int rows, int scrollback_rows, int offset_from_tail)
{
    if (presentation.record_version != 2)
        return true;
    // Under policy 1 the content must end on the screen: with 100 scrollback rows and 24 screen
    // rows the exclusive end lies from 101 to 124, and clear_page_start_row from 0 to 100.
    if (presentation.policy == 1) {
        const std::int64_t end = presentation.content_end_row_exclusive;
        if (end <= scrollback_rows || end > std::int64_t { scrollback_rows } + rows
            || presentation.clear_page_start_row < 0
            || presentation.clear_page_start_row > scrollback_rows)
            return false;
    } else if (presentation.policy == 0) {
        if (presentation.content_end_row_exclusive != 0 || presentation.clear_page_start_row != 0)
            return false;
    } else {
        return false;
    }
    return offset_from_tail <= scrollback_rows && rows >= 1 && scrollback_rows >= 0
        && offset_from_tail >= 0 && presentation.covered_rows >= 0
        && presentation.covered_rows <= rows && presentation.visible_rows >= 1
        && presentation.visible_rows <= 32768 && presentation.offset_from_tail >= 0;
}

// Adds up the bytes per scalar: A, é, € and one surrogate pair give 1 + 2 + 3 + 4 = 10. A lone
// surrogate or an overflowing sum gives { 0, false } and an empty text { 0, true }, so the flag
// tells the two zeros apart.
terminal_canvas_utf8_size_t terminal_canvas_text_utf8_size(QStringView text)
{
    std::int64_t size = 0;
    const qsizetype count = text.size();
    for (qsizetype i = 0; i < count; ++i) {
        const char16_t unit = text[i].unicode();
        std::int64_t add = 3;
        if (unit < 0x80) {
            add = 1;
        } else if (unit < 0x800) {
            add = 2;
        } else if (QChar::isHighSurrogate(unit)) {
            if (i + 1 >= count || !QChar::isLowSurrogate(text[i + 1].unicode()))
                return { 0, false };
            ++i;
            add = 4;
        } else if (QChar::isLowSurrogate(unit)) {
            return { 0, false };
        }
        if (size > std::numeric_limits<std::int64_t>::max() - add)
            return { 0, false };
        size += add;
    }
    return { size, true };
}

bool terminal_mouse_mapping_matches(
    const terminal_mouse_source_t& a, const terminal_mouse_source_t& b)
{
    return a.session_epoch == b.session_epoch && a.mapping_generation == b.mapping_generation
        && a.rows == b.rows && a.columns == b.columns && a.buffer == b.buffer;
}

} // namespace kzr_terminal
