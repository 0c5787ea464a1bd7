/*
 * Builds render snapshots from canvas frames and checks them for consistency. make_render_snapshot
 * copies the frame header, spreads each wide cell over an owner and its continuations, and derives
 * line provenance, selection spans and, where row coverage is ready, a nested coverage snapshot.
 * It rejects nothing itself; validate_render_snapshot runs the separate checks in a fixed order
 * and returns the first defect, and the later checks rely on the earlier ones. Lines are counted
 * from the start of the scrollback, and the provenance check ties each visible row to such a line.
 */
#include "kzr_terminal/internal/terminal_render_snapshot.h"

#include <QChar>

#include <algorithm>

namespace kzr_terminal::internal {

namespace {

using Defect = Terminal_render_snapshot_defect;
using Kind = Terminal_render_text_kind;
using Class = Terminal_content_class;

bool printable_ascii(char16_t unit)
{
    return unit >= 0x20 && unit <= 0x7E;
}

// A nonzero combining class counts as a mark too, whatever the category says. The test sees a
// single UTF-16 unit, so it cannot judge characters outside the basic plane.
bool is_combining_mark(char16_t unit)
{
    const QChar::Category category = QChar::category(char32_t { unit });
    return category == QChar::Mark_NonSpacing || category == QChar::Mark_SpacingCombining
        || category == QChar::Mark_Enclosing || QChar::combiningClass(char32_t { unit }) != 0;
}

// One unit above 0x7F decides at once, while a control character is only remembered, because a
// later unit may still make the text non-ASCII. A tab between two letters gives
// ascii_with_controls, and adding an accented letter makes it non_ascii. 0x7F counts as a control.
Class string_content_class(const QString& text)
{
    if (text.isEmpty())
        return Class::empty;
    bool controls = false;
    for (const QChar c : text) {
        const char16_t unit = c.unicode();
        if (unit > 0x7F)
            return Class::non_ascii;
        if (!printable_ascii(unit))
            controls = true;
    }
    return controls ? Class::ascii_with_controls : Class::printable_ascii;
}

bool has_extent_v2(const Terminal_canvas_frame& frame)
{
    return frame.content_extent && frame.content_extent->version == 2;
}

Terminal_text_style_color own_color(std::uint32_t rgba)
{
    return { Terminal_render_color_kind::rgba, 0, rgba };
}

// The frame of the row coverage's rows, standing where they stand in the history: the screen
// frame's header with the coverage's rows and content, no cursor, no presentation.
Terminal_canvas_frame coverage_frame(const Terminal_canvas_frame& frame)
{
    // Both row_coverage and content_extent are dereferenced here, so the caller must have checked
    // that they are present.
    const Terminal_canvas_row_coverage& coverage = *frame.row_coverage;
    // row_coverage and presentation are not copied, so building a snapshot from this frame does
    // not build another coverage snapshot.
    Terminal_canvas_frame result;
    result.version = frame.version;
    result.rows = coverage.row_count;
    result.columns = frame.columns;
    result.font_size = frame.font_size;
    result.font_family = frame.font_family;
    result.font_style = frame.font_style;
    result.font_weight = frame.font_weight;
    result.font_italic = frame.font_italic;
    result.cell_width = frame.cell_width;
    result.cell_height = frame.cell_height;
    result.logical_width = frame.logical_width;
    result.logical_height = frame.logical_height;
    result.frame_sequence = frame.frame_sequence;
    result.publication_generation = frame.publication_generation;
    result.row_origin_generation = frame.row_origin_generation;
    result.default_foreground = frame.default_foreground;
    result.default_background = frame.default_background;
    result.cursor_color = frame.cursor_color;
    result.reverse_video = frame.reverse_video;
    // The copied extent gets a new offset so that scrollback minus offset equals start_row: with
    // 100 scrollback rows and start_row 80 the offset is 20, and the first line is 80.
    result.content_extent = frame.content_extent;
    // The coverage's first row becomes the first line of the snapshot.
    result.content_extent->offset_from_tail =
        frame.content_extent->scrollback_rows - coverage.start_row;
    result.color_references = coverage.color_references;
    result.images = coverage.images;
    result.selection = coverage.selection;
    result.mouse_input = frame.mouse_input;
    result.styles = coverage.styles;
    result.cells = coverage.cells;
    result.cursor = frame.cursor;
    // The copied position refers to the screen's rows and may lie outside the coverage. The
    // overlay check tests the position of a visible cursor only.
    result.cursor.visible = false;
    result.wide_styles = coverage.wide_styles;
    return result;
}

} // namespace

// Picks the cheapest form for a cell's text: nothing, one inline code unit, or a string on the
// heap. Inline forms need exactly one UTF-16 unit and a fitting width.
Terminal_render_cell_text Terminal_render_cell_text::from_source_cell(
    const QString& text, int width, bool blank)
{
    if (blank || text.isEmpty())
        return {};
    if (text.size() == 1) {
        const char16_t unit = text.front().unicode();
        if (width == 1 && printable_ascii(unit))
            return inline_unit(Kind::ascii, unit);
        // Box and block characters stay inline even where Unicode calls them marks.
        if ((width == 1 || width == 2) && unit > 0x7F && !QChar::isSurrogate(unit)
            && ((unit >= 0x2500 && unit <= 0x259F) || !is_combining_mark(unit)))
            return inline_unit(Kind::bmp, unit);
    }
    // Reached by texts of several units, such as a surrogate pair or a letter with an accent mark,
    // and by single units that may not be inline: control characters, lone surrogates, marks, and
    // ASCII in a cell whose width is not 1.
    return heap_string(text);
}

Terminal_render_cell_text Terminal_render_cell_text::inline_unit(
    Terminal_render_text_kind kind, char16_t unit)
{
    Terminal_render_cell_text result;
    result.kind = kind;
    result.code_unit = unit;
    return result;
}

Terminal_render_cell_text Terminal_render_cell_text::heap_string(QString text)
{
    Terminal_render_cell_text result;
    result.kind = Kind::string;
    result.string = std::make_unique<QString>(std::move(text));
    return result;
}

// The string is owned through a unique pointer, so a copy needs its own. Without the reset, a
// target that held a string would keep it beside an inline kind, which the cell check rejects for
// continuations.
void Terminal_render_cell_text::copy_from(const Terminal_render_cell_text& other)
{
    kind = other.kind;
    code_unit = other.code_unit;
    if (other.string)
        string = std::make_unique<QString>(*other.string);
    else
        string.reset();
}

QString Terminal_render_cell_text::to_string() const
{
    switch (kind) {
    case Kind::empty:
        return {};
    case Kind::ascii:
    case Kind::bmp:
        return QString(QChar(code_unit));
    case Kind::string:
        return string ? *string : QString();
    }
    return {};
}

// Recomputes the class from the stored form; the cell check compares it with the class in the
// cell. A string kind without a string is unclassified, while to_string gives an empty text for
// it.
Terminal_content_class terminal_content_class_of(const Terminal_render_cell_text& text)
{
    switch (text.kind) {
    case Kind::empty:
        return Class::empty;
    case Kind::ascii:
        return Class::printable_ascii;
    case Kind::bmp:
        return Class::non_ascii;
    case Kind::string:
        return text.string ? string_content_class(*text.string) : Class::unclassified;
    }
    return Class::unclassified;
}

// Line number of the top visible row: 100 scrollback rows and an offset of 10 give 90. The
// alternate screen has no history, so its lines start at 0.
std::int64_t render_snapshot_first_line(const Terminal_render_snapshot& snapshot)
{
    if (snapshot.viewport.alternate_screen == 1)
        return 0;
    return std::int64_t { snapshot.viewport.scrollback_rows } - snapshot.viewport.offset_from_tail;
}

// Converts a frame without judging it; apart from image slices outside the grid, which are
// dropped, bad values pass through to the validation functions.
std::shared_ptr<Terminal_render_snapshot> make_render_snapshot(const Terminal_canvas_frame& frame)
{
    auto result = std::make_shared<Terminal_render_snapshot>();
    Terminal_render_snapshot& s = *result;
    s.rows = frame.rows;
    s.columns = frame.columns;
    s.viewport.rows = frame.rows;
    s.viewport.at_tail = true;
    // Without a version 2 extent the viewport keeps its initial history values and counts as being
    // at the tail.
    const bool extent = has_extent_v2(frame);
    if (extent) {
        const Terminal_canvas_content_extent& e = *frame.content_extent;
        s.viewport.alternate_screen = e.alternate_screen ? 1 : 0;
        s.viewport.scrollback_rows = e.scrollback_rows;
        s.viewport.offset_from_tail = e.offset_from_tail;
        s.viewport.at_tail = e.offset_from_tail == 0;
    }

    s.default_foreground = frame.default_foreground;
    s.default_background = frame.default_background;
    s.cursor_color = frame.cursor_color;
    s.reverse_video = frame.reverse_video;
    s.frame_sequence = frame.frame_sequence;
    s.publication_generation = frame.publication_generation;
    s.row_origin_generation = frame.row_origin_generation;
    s.cursor.row = frame.cursor.row;
    s.cursor.column = frame.cursor.column;
    // Shapes other than 1 and 2 fall back to 0.
    s.cursor.shape = frame.cursor.shape == 1 || frame.cursor.shape == 2
        ? static_cast<std::int32_t>(frame.cursor.shape)
        : 0;
    s.cursor.visible = frame.cursor.visible;
    s.cursor.blink = frame.cursor.blink;

    // Every row is marked dirty, as one range over the whole grid.
    s.dirty_row_ranges = { { 0, frame.rows } };

    s.styles.reserve(frame.styles.size());
    for (std::size_t i = 0; i < frame.styles.size(); ++i) {
        // Style 0 stands for the defaults: the metadata check demands default colours and no
        // attributes there. The frame's own entry 0 is replaced rather than skipped, so that the
        // style indices of the cells still fit.
        if (i == 0) {
            s.styles.emplace_back();
            continue;
        }
        const Terminal_canvas_style& style = frame.styles[i];
        s.styles.push_back(
            { own_color(style.foreground), own_color(style.background), style.attributes });
    }

    // Counts the entries the loop below will add: widths 1, 2 and 0 give 1 + 2 + 1 = 4. A cell of
    // width 0 still adds its owner entry.
    std::int64_t covered_columns = 0;
    for (const Terminal_canvas_cell& cell : frame.cells)
        covered_columns += std::max(cell.width, 1);
    s.cells.reserve(static_cast<std::size_t>(covered_columns));
    for (const Terminal_canvas_cell& cell : frame.cells) {
        Terminal_render_cell& owner = s.cells.emplace_back();
        owner.row = cell.row;
        owner.column = cell.column;
        owner.text = Terminal_render_cell_text::from_source_cell(cell.text, cell.width, false);
        owner.width = cell.width;
        owner.style_index = cell.style;
        // Taken from the converted text, so it agrees with what the cell check computes later.
        owner.content_class = terminal_content_class_of(owner.text);
        // A cell of width 2 at column 4 becomes an owner at column 4 and a continuation at column
        // 5. The continuation repeats row and style, and its text stays empty as the validation
        // requires.
        for (int k = 1; k < cell.width; ++k) {
            Terminal_render_cell& continuation = s.cells.emplace_back();
            continuation.row = cell.row;
            continuation.column = cell.column + k;
            continuation.continuation = true;
            continuation.style_index = cell.style;
        }
    }

    if (frame.images && frame.images->version == 1 && frame.images->status == 0) {
        for (const Terminal_canvas_image_slice& slice : frame.images->slices) {
            if (slice.row < 0 || slice.row >= frame.rows)
                continue;
            // The list is sized only when a slice falls inside the grid, so an empty list means no
            // images. Once sized it has one entry per row, and rows without a slice hold null.
            if (s.image_slices.empty())
                s.image_slices.resize(static_cast<std::size_t>(frame.rows));
            auto image = std::make_shared<Terminal_image_slice>();
            image->image = slice.image;
            image->row = slice.row;
            image->column = slice.column;
            image->cell_pixel_width = slice.cell_pixel_width;
            image->cell_pixel_height = slice.cell_pixel_height;
            image->content_key = slice.key;
            image->cache_key = slice.image.cacheKey();
            // If two slices name the same row, the later one replaces the earlier.
            s.image_slices[static_cast<std::size_t>(slice.row)] = std::move(image);
        }
    }

    if (frame.selection && frame.selection->version == 1) {
        s.selection = frame.selection;
        s.selection->presentation.reset();
        const std::vector<terminal_selection_row_t>& references = frame.selection->rows;
        // On the alternate screen a valid snapshot has 0 for both values, so this agrees with
        // render_snapshot_first_line there too.
        const std::int64_t first =
            std::int64_t { s.viewport.scrollback_rows } - s.viewport.offset_from_tail;
        s.visible_line_provenance.reserve(static_cast<std::size_t>(std::max(frame.rows, 0)));
        for (int i = 0; i < frame.rows; ++i) {
            Terminal_render_line_provenance& record = s.visible_line_provenance.emplace_back();
            record.line = first + i;
            // There may be fewer references than rows; the remaining rows get their line number
            // only.
            if (static_cast<std::size_t>(i) < references.size()) {
                record.identity = references[static_cast<std::size_t>(i)].identity;
                record.generation = references[static_cast<std::size_t>(i)].generation;
            }
        }
        s.selection_spans.reserve(frame.selection->spans.size());
        for (const terminal_canvas_selection_span_t& span : frame.selection->spans) {
            const std::int64_t line = first + span.row;
            s.selection_spans.push_back({ line, span.column, line,
                static_cast<std::int32_t>(std::int64_t { span.column } + span.width), 1, span.row,
                span.column, span.width });
        }
    }

    // The extent is required as well: the values below are measured against its scrollback, and
    // coverage_frame dereferences it.
    if (frame.presentation && frame.presentation->record_version == 2 && extent) {
        const Terminal_canvas_presentation& p = *frame.presentation;
        s.viewport.content_tail = p.policy == 1 ? 1 : 0;
        s.viewport.content_end_row_exclusive = p.content_end_row_exclusive;
        s.viewport.clear_page_start_row = p.clear_page_start_row;
        // Moves the content end from history lines to grid rows: an end of 110 with 100 scrollback
        // rows is grid row 10. The result is negative when the content ends inside the history.
        s.content_end_row_in_grid = static_cast<std::int32_t>(
            std::int64_t { p.content_end_row_exclusive } - s.viewport.scrollback_rows);
        s.presentation_clear_page_start_row = p.clear_page_start_row;
        s.presentation_visible_rows = p.visible_rows;
        s.presentation_offset_from_tail = p.offset_from_tail;
        s.frozen = p.frozen;
        s.logical_cursor_visible = p.logical_cursor_visible;
        // Rows at the bottom of the grid that the frame's own rows do not cover;
        // source_provenance_of_line looks those lines up in the coverage snapshot instead.
        s.uncovered_rows = frame.rows - p.covered_rows;
        if (frame.row_coverage && frame.row_coverage->version == 1
            && frame.row_coverage->status == Terminal_canvas_row_coverage_status::ready)
            s.coverage_snapshot = make_render_snapshot(coverage_frame(frame));
    }

    s.mouse_input = frame.mouse_input;
    return result;
}

// Largest offset the viewport may be scrolled by. A snapshot without a source can go back over its
// whole scrollback; a presented one may be bound to the end of its content.
std::int64_t render_snapshot_largest_offset(const Terminal_render_snapshot& snapshot)
{
    const Terminal_render_viewport& v = snapshot.viewport;
    if (!snapshot.source)
        return v.scrollback_rows;
    const std::int64_t rows = snapshot.rows;
    std::int64_t total = rows + v.scrollback_rows;
    // The total is the larger of the content end and the clear page start plus one screen. With 24
    // rows, a page start of 90 and an end of 110, it is 4 + 110 = 114, so the largest offset is
    // 90.
    if (v.content_tail == 1) {
        total =
            std::max<std::int64_t>(0, rows + v.clear_page_start_row - v.content_end_row_exclusive)
            + v.content_end_row_exclusive;
    }
    return std::max<std::int64_t>(0, total - rows);
}

// Checks everything apart from cells, links and overlays. The grid comes first because the later
// tests measure against its rows, and the provenance test comes last because it builds on the
// viewport.
Terminal_render_snapshot_defect validate_render_snapshot_metadata(const Terminal_render_snapshot& s)
{
    if (s.rows < 1 || s.columns < 1)
        return Defect::invalid_grid;
    // Tested before front() is called, which is undefined on an empty vector.
    if (s.styles.empty())
        return Defect::invalid_style;
    const Terminal_text_style& base = s.styles.front();
    if (base.foreground.kind != Terminal_render_color_kind::default_color
        || base.background.kind != Terminal_render_color_kind::default_color
        || base.attributes != 0)
        return Defect::invalid_style;

    const Terminal_render_viewport& v = s.viewport;
    if (v.rows != s.rows || v.rows <= 0 || v.scrollback_rows < 0 || v.offset_from_tail < 0
        || v.offset_from_tail > render_snapshot_largest_offset(s))
        return Defect::invalid_viewport;
    // The alternate screen keeps no history, so neither scrollback nor an offset may be set.
    if (v.alternate_screen == 1
        && (v.scrollback_rows != 0 || v.offset_from_tail != 0 || s.origin_kind == 1))
        return Defect::invalid_viewport;

    // Origin kind 1 and origin version 4 must occur together or not at all.
    if ((s.origin_kind == 1) != (s.origin_version == 4))
        return Defect::invalid_origin;

    // Ranges must be ascending and must not overlap, but they may touch: rows 0 to 1 followed by a
    // range from row 2 pass, while a range from row 1 would fail. The end is summed in 64 bits to
    // avoid overflow.
    std::int64_t previous_end = 0;
    for (const Terminal_render_dirty_row_range& range : s.dirty_row_ranges) {
        const std::int64_t end = std::int64_t { range.first_row } + range.row_count;
        if (range.first_row < 0 || range.row_count < 1 || range.first_row < previous_end
            || end > s.rows)
            return Defect::invalid_dirty_rows;
        previous_end = end;
    }
    // For origin kind 1, exactly one range over the whole grid is accepted.
    if (s.origin_kind == 1
        && (s.dirty_row_ranges.size() != 1
            || s.dirty_row_ranges.front() != Terminal_render_dirty_row_range { 0, s.rows }))
        return Defect::invalid_dirty_rows;

    const bool spans = !s.selection_spans.empty() || !s.highlight_spans.empty();
    if (s.visible_line_provenance.empty()) {
        // Spans name their rows by provenance; without it there may be none.
        if (spans)
            return Defect::invalid_line_provenance;
    } else if (!render_snapshot_visible_line_provenance_is_valid(s)) {
        return Defect::invalid_line_provenance;
    }
    // A row map has meaning only together with a source. With provenance present, the provenance
    // check enforces the same rule.
    if (s.visible_line_provenance.empty() && !s.source && !s.row_map.empty())
        return Defect::invalid_line_provenance;
    return Defect::none;
}

// Leaves the ids sorted for the binary search in validate_render_snapshot. Fails on id 0, which
// marks a cell without a link, and on duplicates: 3, 1, 3 sorts to 1, 3, 3, and the neighbours
// give it away. The list is of use only when the result is true.
bool collect_render_snapshot_hyperlink_ids(
    const Terminal_render_snapshot& snapshot, std::vector<std::uint32_t>& ids)
{
    ids.clear();
    ids.reserve(snapshot.hyperlinks.size());
    for (const Terminal_render_hyperlink_metadata& link : snapshot.hyperlinks) {
        if (link.id == 0)
            return false;
        ids.push_back(link.id);
    }
    std::sort(ids.begin(), ids.end());
    return std::adjacent_find(ids.begin(), ids.end()) == ids.end();
}

// Checks each cell by itself and its order against the one before; how wide cells and
// continuations fit together is left to validate_render_snapshot_wide_cells.
Terminal_render_snapshot_defect validate_render_snapshot_flat_cells(
    const Terminal_render_snapshot& s)
{
    const std::size_t style_count = s.styles.size();
    std::int32_t previous_row = 0;
    std::int32_t previous_column = 0;
    bool first = true;
    for (const Terminal_render_cell& cell : s.cells) {
        if (cell.row < 0 || cell.row >= s.rows || cell.column < 0 || cell.column >= s.columns)
            return Defect::cell_out_of_bounds;
        // The order is strict by row and then column, so two cells cannot share a position. The
        // row lookup in the signature code searches the cells by this order.
        if (!first
            && (cell.row < previous_row
                || (cell.row == previous_row && cell.column <= previous_column)))
            return Defect::unordered_cells;
        first = false;
        previous_row = cell.row;
        previous_column = cell.column;
        if (cell.style_index >= style_count)
            return Defect::invalid_style;
        // A continuation needs an owner to its left in the same row, so column 0 is impossible. It
        // carries neither text nor a width.
        if (cell.continuation
            && (cell.column == 0 || cell.text.kind != Kind::empty || cell.text.string
                || cell.width != 0))
            return Defect::invalid_continuation;

        const Terminal_render_cell_text& text = cell.text;
        switch (text.kind) {
        case Kind::empty:
            break;
        case Kind::ascii:
            if (!printable_ascii(text.code_unit))
                return Defect::invalid_cell_text;
            break;
        case Kind::bmp:
            // ASCII has its own kind, and half a surrogate pair is not a character.
            if (text.code_unit <= 0x7F || QChar::isSurrogate(text.code_unit))
                return Defect::invalid_cell_text;
            break;
        case Kind::string:
            if (!text.string || text.string->isEmpty())
                return Defect::invalid_cell_text;
            break;
        // Catches a kind value that matches none of the enumerators.
        default:
            return Defect::invalid_cell_text;
        }
        if (cell.continuation) {
            if (cell.content_class != Class::empty && cell.content_class != Class::unclassified)
                return Defect::invalid_cell_text;
        } else {
            // Unclassified is accepted for every text; a stated class must match the one computed
            // from the text.
            if (cell.content_class != Class::unclassified
                && cell.content_class != terminal_content_class_of(text))
                return Defect::invalid_cell_text;
            // Compares with the columns left, which cannot overflow because the column is already
            // known to be inside the grid. At column 79 of 80 only width 1 passes.
            if (cell.width < 1 || cell.width > s.columns - cell.column)
                return Defect::invalid_cell_width;
        }
    }
    return Defect::none;
}

// Expects cells that passed the flat check, so owners have a width of at least 1 and the order is
// strict. Walks the list once and tracks how many continuations the last wide owner is still owed.
Terminal_render_snapshot_defect validate_render_snapshot_wide_cells(
    const Terminal_render_snapshot& s)
{
    // The wide owner whose continuations are still due.
    const Terminal_render_cell* owner = nullptr;
    std::int32_t due = 0;
    std::int32_t next_column = 0;
    bool inconsistent = false;
    for (const Terminal_render_cell& cell : s.cells) {
        if (cell.continuation) {
            // Continuations must follow their owner without a gap: an owner of width 3 at column 4
            // needs columns 5 and 6 in the same row.
            if (!owner || due == 0 || cell.row != owner->row || cell.column != next_column)
                return Defect::invalid_continuation;
            // A differing style or link is only noted here and reported once the run is complete,
            // so a missing or misplaced continuation takes precedence.
            if (cell.style_index != owner->style_index || cell.hyperlink_id != owner->hyperlink_id)
                inconsistent = true;
            ++next_column;
            if (--due == 0) {
                if (inconsistent)
                    return Defect::inconsistent_wide_cell;
                owner = nullptr;
            }
            continue;
        }
        // A new owner arrived too early. After an owner of width 2 at column 4, a cell at column 5
        // overlaps it, while one at column 6 shows that the continuation is missing.
        if (owner && due > 0) {
            if (cell.row == owner->row
                && std::int64_t { cell.column } < std::int64_t { owner->column } + owner->width)
                return Defect::overlapping_cells;
            return Defect::invalid_continuation;
        }
        owner = nullptr;
        if (cell.width > 1) {
            owner = &cell;
            due = cell.width - 1;
            next_column = cell.column + 1;
            inconsistent = false;
        }
    }
    // The list ended before the last wide cell had all its continuations.
    if (owner && due > 0)
        return Defect::invalid_continuation;
    return Defect::none;
}

Terminal_render_snapshot_defect validate_render_snapshot_overlay_metadata(
    const Terminal_render_snapshot& s)
{
    const Terminal_render_snapshot_cursor& cursor = s.cursor;
    // A hidden cursor may stand anywhere.
    if (cursor.visible
        && (cursor.row < 0 || cursor.row >= s.rows || cursor.column < 0
            || cursor.column >= s.columns))
        return Defect::invalid_cursor;
    // The sum is 64-bit so that a huge width cannot wrap around and pass. In 80 columns a span at
    // column 78 fits with width 2 but not with width 3.
    const auto span_fits = [&s](std::int32_t row, std::int32_t column, std::int32_t width) {
        return row >= 0 && row < s.rows && column >= 0 && width >= 1
            && std::int64_t { column } + width <= s.columns;
    };
    for (const Terminal_render_selection_span& span : s.selection_spans) {
        if (!span_fits(span.row, span.column, span.width))
            return Defect::invalid_selection_spans;
    }
    for (const Terminal_render_highlight_span& span : s.highlight_spans) {
        if (!span_fits(span.row, span.column, span.length))
            return Defect::invalid_highlight_spans;
    }
    return Defect::none;
}

// The order matters: the wide check needs cells that passed the flat check, and the link lookup
// needs the sorted ids. When a snapshot has several defects, this order decides which one is
// reported.
Terminal_render_snapshot_defect validate_render_snapshot(const Terminal_render_snapshot& snapshot)
{
    Defect defect = validate_render_snapshot_metadata(snapshot);
    if (defect != Defect::none)
        return defect;
    std::vector<std::uint32_t> ids;
    if (!collect_render_snapshot_hyperlink_ids(snapshot, ids))
        return Defect::invalid_hyperlinks;
    defect = validate_render_snapshot_flat_cells(snapshot);
    if (defect != Defect::none)
        return defect;
    defect = validate_render_snapshot_wide_cells(snapshot);
    if (defect != Defect::none)
        return defect;
    // Every nonzero link id in a cell must have metadata.
    for (const Terminal_render_cell& cell : snapshot.cells) {
        if (cell.hyperlink_id != 0
            && !std::binary_search(ids.begin(), ids.end(), cell.hyperlink_id))
            return Defect::invalid_hyperlinks;
    }
    return validate_render_snapshot_overlay_metadata(snapshot);
}

namespace {

bool provenance_record_usable(const Terminal_render_line_provenance& record)
{
    return record.identity != 0 && record.flag <= 1;
}

// Where a presented row's line is found: the source's own rows, else its coverage.
const Terminal_render_line_provenance* source_provenance_of_line(
    const Terminal_render_snapshot& source, std::int64_t line)
{
    const std::int64_t row = line - render_snapshot_first_line(source);
    if (row >= 0 && row < std::int64_t { source.rows } - source.uncovered_rows) {
        if (row >= static_cast<std::int64_t>(source.visible_line_provenance.size()))
            return nullptr;
        return &source.visible_line_provenance[static_cast<std::size_t>(row)];
    }
    const Terminal_render_snapshot* coverage = source.coverage_snapshot.get();
    // The coverage must come from the same publication as the source and share its columns and
    // scrollback, otherwise the same line number could mean different content. It must not be a
    // presented snapshot itself.
    if (!coverage || coverage->rows < 1 || coverage->columns != source.columns
        || coverage->viewport.alternate_screen == 1 || source.viewport.alternate_screen == 1
        || coverage->viewport.scrollback_rows != source.viewport.scrollback_rows
        || coverage->frame_sequence != source.frame_sequence
        || coverage->publication_generation != source.publication_generation
        || coverage->row_origin_generation != source.row_origin_generation || coverage->source)
        return nullptr;
    const std::int64_t coverage_row = line - render_snapshot_first_line(*coverage);
    if (coverage_row < 0 || coverage_row >= coverage->rows
        || coverage_row >= static_cast<std::int64_t>(coverage->visible_line_provenance.size()))
        return nullptr;
    return &coverage->visible_line_provenance[static_cast<std::size_t>(coverage_row)];
}

// Recomputes which line each row should show and compares that with the row map and the
// provenance. The source must be set, and the provenance list must have one record per row; the
// caller checks both.
bool presented_provenance_is_valid(const Terminal_render_snapshot& s)
{
    const Terminal_render_snapshot& source = *s.source;
    const Terminal_render_viewport& v = s.viewport;
    const Terminal_render_viewport& sv = source.viewport;
    // Presentation goes one level deep, so the source must not have a source of its own. The size
    // checks at the end keep the indexing of the row map below in range.
    if (source.source || source.columns != s.columns || source.frame_sequence != s.frame_sequence
        || source.publication_generation != s.publication_generation
        || source.row_origin_generation != s.row_origin_generation
        || sv.alternate_screen != v.alternate_screen || sv.scrollback_rows != v.scrollback_rows
        || sv.content_tail != v.content_tail
        || sv.content_end_row_exclusive != v.content_end_row_exclusive
        || sv.clear_page_start_row != v.clear_page_start_row
        || source.visible_line_provenance.size() != static_cast<std::size_t>(source.rows)
        || s.row_map.size() != static_cast<std::size_t>(s.rows))
        return false;

    const bool alternate = v.alternate_screen == 1;
    const std::int64_t content_rows = v.rows;
    const std::int64_t end = v.content_end_row_exclusive;
    // Same total as in render_snapshot_largest_offset. With 24 rows, a page start of 90 and a
    // content end of 110 it is 114, so offset 0 shows lines from 90 and offset 10 shows lines from
    // 80.
    const std::int64_t total = v.content_tail == 1
        ? end + std::max<std::int64_t>(content_rows + v.clear_page_start_row - end, 0)
        : std::int64_t { v.scrollback_rows } + content_rows;
    const std::int64_t room = std::max<std::int64_t>(total - content_rows, 0);
    const std::int64_t first_visible =
        total - content_rows - std::clamp<std::int64_t>(v.offset_from_tail, 0, room);

    for (std::int32_t i = 0; i < s.rows; ++i) {
        std::int64_t expected = first_visible + i;
        if (i >= content_rows
            || (!alternate && (expected < 0 || (v.content_tail == 1 && expected >= end))))
            expected = -1;
        const std::int64_t entry = s.row_map[static_cast<std::size_t>(i)];
        const Terminal_render_line_provenance& record =
            s.visible_line_provenance[static_cast<std::size_t>(i)];
        if (entry != expected) {
            // A row may be blank where a line was expected only if the source is frozen, or if the
            // alternate screen has fewer rows than are shown.
            const bool blank_allowed = entry == -1
                && (source.frozen || (sv.alternate_screen == 1 && expected >= source.rows));
            if (!blank_allowed)
                return false;
        }
        // A blank row must not claim a line or an identity.
        if (entry == -1) {
            if (record.line != -1 || record.identity != 0)
                return false;
            continue;
        }
        // A row with content must repeat the record of its line exactly as the source or its
        // coverage holds it.
        const Terminal_render_line_provenance* origin = source_provenance_of_line(source, entry);
        if (!origin || !provenance_record_usable(record) || record.line != origin->line
            || record.identity != origin->identity || record.generation != origin->generation
            || record.flag != origin->flag)
            return false;
    }
    return true;
}

} // namespace

// True only with one record per row, so an empty list is not valid here; the metadata check
// handles that case separately. Presented snapshots are compared with their source, others with
// their own viewport.
bool render_snapshot_visible_line_provenance_is_valid(const Terminal_render_snapshot& snapshot)
{
    if (snapshot.rows < 1
        || snapshot.visible_line_provenance.size() != static_cast<std::size_t>(snapshot.rows))
        return false;
    if (snapshot.source)
        return presented_provenance_is_valid(snapshot);
    if (!snapshot.row_map.empty())
        return false;
    // Without a source the rows show consecutive lines from the first visible one, each with a
    // usable record.
    const std::int64_t first = render_snapshot_first_line(snapshot);
    for (std::int32_t i = 0; i < snapshot.rows; ++i) {
        const Terminal_render_line_provenance& record =
            snapshot.visible_line_provenance[static_cast<std::size_t>(i)];
        if (record.line != first + i || !provenance_record_usable(record))
            return false;
    }
    return true;
}

} // namespace kzr_terminal::internal
