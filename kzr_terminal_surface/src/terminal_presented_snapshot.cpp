/*
 * Cuts a viewport of another height or scroll offset out of an existing render snapshot, without
 * asking the terminal for a new one. cut_window clamps the request and maps each window row to a
 * content line; make_presented_snapshot then copies those rows from the snapshot or, where it
 * lacks them, from its coverage snapshot, renumbering as it goes. The result keeps the original in
 * source, and a later request for a different window is cut from that source again.
 * render_snapshot_presentable runs the same cut without building anything.
 */
#include "kzr_terminal/internal/terminal_presented_snapshot.h"

#include <algorithm>
#include <limits>
#include <map>

namespace kzr_terminal::internal {

namespace {

// Lines count from the first scrollback line and need 64 bits: scrollback may reach
// 2147483648 - rows, and a request may add its own rows and offset to it.
struct Presented_window {
    std::int32_t rows = 0;
    // Lines scrolled up from the end of the content, clamped to 0 through total - rows.
    std::int32_t offset = 0;
    // Total lines T of the content the window stands in.
    std::int64_t total = 0;
    bool coverage_usable = false;
    // One content line per window row from the top, with -1 for a blank row; left empty when
    // cut_window is asked for the answer alone.
    std::vector<std::int32_t> row_map;
};

// With content_tail the total is the larger of the content end and a full window starting at the
// cleared page. For 24 rows, a page start of 100 and a content end of 110 this is 14 + 110 = 124;
// with a content end of 130 it is 130.
std::int64_t total_lines(const Terminal_render_snapshot& s, std::int64_t rows)
{
    const Terminal_render_viewport& v = s.viewport;
    if (v.content_tail == 1) {
        return std::max<std::int64_t>(
                   0, rows + v.clear_page_start_row - v.content_end_row_exclusive)
            + v.content_end_row_exclusive;
    }
    return rows + v.scrollback_rows;
}

// Coverage rows get mixed with the snapshot's own rows, so both must describe the same frame,
// generations, width and scrollback, otherwise equal line numbers could mean different content.
// The coverage must also be complete, lie within the content and not be a presented window itself.
bool coverage_is_usable(const Terminal_render_snapshot& s)
{
    const Terminal_render_snapshot* v = s.coverage_snapshot.get();
    if (!v || v->rows < 1 || v->columns != s.columns || v->viewport.alternate_screen == 1
        || s.viewport.alternate_screen == 1
        || v->viewport.scrollback_rows != s.viewport.scrollback_rows
        || v->frame_sequence != s.frame_sequence
        || v->publication_generation != s.publication_generation
        || v->row_origin_generation != s.row_origin_generation)
        return false;
    const std::int64_t first = render_snapshot_first_line(*v);
    return first >= 0 && v->viewport.offset_from_tail >= 0
        && first + v->rows <= std::int64_t { s.rows } + s.viewport.scrollback_rows
        && v->uncovered_rows == 0 && !v->source;
}

// The requested viewport and its row map (steps of the window in order); nothing when a shown
// line is held neither by the snapshot nor by a usable coverage. With `map` false only the
// answer is computed.
std::optional<Presented_window> cut_window(
    const Terminal_render_snapshot& s, int rows, int offset_from_tail, bool map)
{
    Presented_window window;
    // A row count of 0 stands for the snapshot's own height, as an offset of -1 below stands for
    // its current offset.
    window.rows = rows == 0 ? s.rows : rows;
    if (window.rows < 1)
        return std::nullopt;
    const std::int64_t n = window.rows;
    window.total = total_lines(s, n);
    const std::int64_t largest = std::max<std::int64_t>(0, window.total - n);
    const std::int64_t requested =
        offset_from_tail == -1 ? s.viewport.offset_from_tail : offset_from_tail;
    window.offset = static_cast<std::int32_t>(std::clamp<std::int64_t>(requested, 0, largest));
    window.coverage_usable = coverage_is_usable(s);

    const Terminal_render_viewport& v = s.viewport;
    const bool alternate = v.alternate_screen == 1;
    const std::int64_t held_first = render_snapshot_first_line(s);
    // Uncovered rows at the bottom do not count as held, so the lines there must come from the
    // coverage.
    const std::int64_t held_end = held_first + s.rows - s.uncovered_rows;
    std::int64_t coverage_first = 0;
    std::int64_t coverage_end = 0;
    if (window.coverage_usable) {
        coverage_first = render_snapshot_first_line(*s.coverage_snapshot);
        coverage_end = coverage_first + s.coverage_snapshot->rows;
    }
    if (map)
        window.row_map.reserve(static_cast<std::size_t>(n));
    const std::int64_t first_visible = window.total - n - window.offset;
    for (std::int64_t i = 0; i < n; ++i) {
        std::int64_t line = -1;
        if (!alternate) {
            line = i + first_visible;
            if (line < 0 || (v.content_tail == 1 && line >= v.content_end_row_exclusive))
                line = -1;
        } else if (i < s.rows) {
            // The alternate screen has no scrollback to reveal: rows map straight to screen rows,
            // and a taller window ends in blank ones.
            line = i;
        }
        if (line != -1) {
            const bool held = line >= held_first && line < held_end;
            const bool covered =
                window.coverage_usable && line >= coverage_first && line < coverage_end;
            // One missing line fails the whole request, so a caller does not get a window with
            // holes that look like blank rows.
            if (!held && !covered)
                return std::nullopt;
        }
        if (map)
            window.row_map.push_back(static_cast<std::int32_t>(line));
    }
    return window;
}

using Cell_iterator = std::vector<Terminal_render_cell>::const_iterator;

// Both binary searches need the cells ordered by row. A row without cells gives an empty range.
std::pair<Cell_iterator, Cell_iterator> cells_of_row(
    const std::vector<Terminal_render_cell>& cells, std::int32_t row)
{
    const auto first = std::lower_bound(cells.begin(), cells.end(), row,
        [](const Terminal_render_cell& cell, std::int32_t r) { return cell.row < r; });
    const auto last = std::upper_bound(first, cells.end(), row,
        [](std::int32_t r, const Terminal_render_cell& cell) { return r < cell.row; });
    return { first, last };
}

// The snapshot without the members a window rebuilds row by row.
std::shared_ptr<Terminal_render_snapshot> frame_of(const Terminal_render_snapshot& s)
{
    // Members are copied by name, so one added to the snapshot type is lost from presented windows
    // unless it is copied here or rebuilt in make_presented_snapshot.
    auto copy = std::make_shared<Terminal_render_snapshot>();
    Terminal_render_snapshot& p = *copy;
    p.origin_kind = s.origin_kind;
    p.origin_version = s.origin_version;
    p.rows = s.rows;
    p.columns = s.columns;
    p.viewport = s.viewport;
    p.default_foreground = s.default_foreground;
    p.default_background = s.default_background;
    p.cursor_color = s.cursor_color;
    p.palette = s.palette;
    p.styles = s.styles;
    p.dirty_row_ranges = s.dirty_row_ranges;
    p.hyperlinks = s.hyperlinks;
    p.cursor = s.cursor;
    p.preedit = s.preedit;
    p.frame_sequence = s.frame_sequence;
    p.publication_generation = s.publication_generation;
    p.row_origin_generation = s.row_origin_generation;
    p.viewport_overlay = s.viewport_overlay;
    p.reverse_video = s.reverse_video;
    p.logical_cursor_visible = s.logical_cursor_visible;
    p.selection = s.selection;
    p.mouse_input = s.mouse_input;
    p.content_end_row_in_grid = s.content_end_row_in_grid;
    p.presentation_clear_page_start_row = s.presentation_clear_page_start_row;
    p.presentation_visible_rows = s.presentation_visible_rows;
    p.presentation_offset_from_tail = s.presentation_offset_from_tail;
    p.uncovered_rows = s.uncovered_rows;
    p.frozen = s.frozen;
    return copy;
}

std::int32_t saturated(std::int64_t value)
{
    return static_cast<std::int32_t>(std::clamp<std::int64_t>(
        value, std::numeric_limits<std::int32_t>::min(), std::numeric_limits<std::int32_t>::max()));
}

} // namespace

std::shared_ptr<const Terminal_render_snapshot> make_presented_snapshot(
    std::shared_ptr<const Terminal_render_snapshot> snapshot, int rows, int offset_from_tail)
{
    if (offset_from_tail < -1 || rows < 0 || !snapshot)
        return nullptr;
    if (snapshot->source) {
        // A window that already matches is returned as it is; any other request is cut from the
        // source, which may hold lines the window left out. A row count of 0 then means the
        // source's height, not this window's.
        if ((rows != 0 && rows != snapshot->rows)
            || (offset_from_tail != -1 && offset_from_tail != snapshot->viewport.offset_from_tail))
            return make_presented_snapshot(snapshot->source, rows, offset_from_tail);
        return snapshot;
    }
    const Terminal_render_snapshot& s = *snapshot;
    std::optional<Presented_window> cut = cut_window(s, rows, offset_from_tail, true);
    if (!cut)
        return nullptr;
    Presented_window& window = *cut;
    const std::int32_t n = window.rows;
    const std::int64_t s_first = render_snapshot_first_line(s);

    // The window that is the snapshot itself.
    bool identity = n == s.rows && window.offset == s.viewport.offset_from_tail;
    // A selection overlay also has to state the rows and offset it was presented for; without
    // that, a new snapshot is built even if the rows are the same.
    if (identity && s.selection) {
        const std::optional<terminal_touch_selection_presentation_t>& shown =
            s.selection->presentation;
        identity = shown && shown->visible_rows == n && shown->offset_from_tail == window.offset;
    }
    for (std::int32_t i = 0; identity && i < n; ++i)
        identity = window.row_map[static_cast<std::size_t>(i)] == s_first + i;
    if (identity)
        return snapshot;

    const Terminal_render_snapshot* coverage =
        window.coverage_usable ? s.coverage_snapshot.get() : nullptr;
    const std::int64_t held_end = s_first + s.rows - s.uncovered_rows;
    // The snapshot's own rows win where both hold a line; the coverage fills in outside that
    // range.
    const auto from_coverage = [&](std::int32_t line) {
        return coverage && (line < s_first || line >= held_end);
    };
    // Checked before the row map is moved away. When no row needs the coverage, its styles and
    // links are not merged in.
    const bool coverage_used = coverage
        && std::any_of(window.row_map.begin(), window.row_map.end(),
            [&](std::int32_t line) { return line != -1 && from_coverage(line); });

    std::shared_ptr<Terminal_render_snapshot> result = frame_of(s);
    Terminal_render_snapshot& p = *result;
    p.rows = n;
    p.viewport.rows = n;
    p.viewport.offset_from_tail = window.offset;
    p.viewport.at_tail = window.offset == 0;
    p.source = snapshot;
    // Rows are renumbered, so the whole window is marked dirty in place of the ranges copied from
    // the snapshot.
    p.dirty_row_ranges = { { 0, n } };
    if (p.selection) {
        p.selection->presentation =
            terminal_touch_selection_presentation_t { k_presented_selection_version, n,
                window.offset };
        // The copied overlay still uses the snapshot's row numbers. It is emptied here and
        // refilled row by row below, so an endpoint outside the window stays absent.
        p.selection->rows.clear();
        p.selection->spans.clear();
        p.selection->start.present = false;
        p.selection->end.present = false;
    }

    // Provenance is rebuilt for the whole window or not at all; one origin without valid
    // provenance would leave rows with nothing to copy.
    const bool rebuild_provenance = render_snapshot_visible_line_provenance_is_valid(s)
        && (!coverage_used || render_snapshot_visible_line_provenance_is_valid(*coverage));

    const std::uint32_t coverage_style_offset = static_cast<std::uint32_t>(s.styles.size());
    std::map<std::uint32_t, std::uint32_t> coverage_hyperlink_ids;
    if (coverage_used) {
        // Coverage styles go after the snapshot's, so their indexes shift by the old count: with
        // 10 styles in the snapshot, coverage style 3 becomes 13.
        p.styles.insert(p.styles.end(), coverage->styles.begin(), coverage->styles.end());
        std::uint32_t next_id = 1;
        // Link ids can collide between the two origins, so coverage links get new ids above the
        // largest in use. If that is 7, the first coverage link becomes 8.
        for (const Terminal_render_hyperlink_metadata& link : p.hyperlinks)
            next_id = std::max(next_id, link.id + 1);
        for (const Terminal_render_hyperlink_metadata& link : coverage->hyperlinks) {
            coverage_hyperlink_ids[link.id] = next_id;
            p.hyperlinks.push_back({ next_id, link.uri, link.parameters });
            ++next_id;
        }
    }

    p.row_map = std::move(window.row_map);
    if (rebuild_provenance)
        p.visible_line_provenance.reserve(static_cast<std::size_t>(n));
    for (std::int32_t i = 0; i < n; ++i) {
        const std::int32_t line = p.row_map[static_cast<std::size_t>(i)];
        // Blank rows still add a placeholder to the per-row lists, which keeps the entries after
        // them lined up with their row numbers.
        if (line == -1) {
            if (rebuild_provenance)
                p.visible_line_provenance.push_back({ -1, 0, 0, 0, 0 });
            if (p.selection)
                p.selection->rows.push_back({});
            continue;
        }
        const bool covered = from_coverage(line);
        const Terminal_render_snapshot& origin = covered ? *coverage : s;
        // Converts the content line into a row of whichever snapshot supplies it; the lookups
        // below use this row, while the copies are stored under window row i.
        const std::int64_t r64 = line - render_snapshot_first_line(origin);
        const std::int32_t r = static_cast<std::int32_t>(r64);

        if (r64 >= 0 && r64 < origin.rows) {
            const auto [first, last] = cells_of_row(origin.cells, r);
            for (auto cell = first; cell != last; ++cell) {
                // Window rows are visited in ascending order, so the copied cells stay sorted by
                // row.
                Terminal_render_cell& copy = p.cells.emplace_back(*cell);
                copy.row = i;
                if (covered) {
                    copy.style_index += coverage_style_offset;
                    // An id of 0 means no link and must stay 0. An id absent from the coverage's
                    // link list also becomes 0, the map's default.
                    if (copy.hyperlink_id != 0)
                        copy.hyperlink_id = coverage_hyperlink_ids[copy.hyperlink_id];
                }
            }
        }
        if (rebuild_provenance)
            p.visible_line_provenance.push_back(
                origin.visible_line_provenance[static_cast<std::size_t>(r)]);
        if (!origin.image_slices.empty()) {
            // Sized to the full window on first need, so rows whose origin has no images keep an
            // empty slice.
            if (p.image_slices.empty())
                p.image_slices.resize(static_cast<std::size_t>(n));
            if (static_cast<std::size_t>(r) < origin.image_slices.size())
                p.image_slices[static_cast<std::size_t>(i)] =
                    origin.image_slices[static_cast<std::size_t>(r)];
        }
        // Spans name their rows through the provenance: a window without it carries none.
        for (const Terminal_render_selection_span& span : origin.selection_spans) {
            if (rebuild_provenance && span.row == r) {
                Terminal_render_selection_span moved = span;
                moved.row = i;
                p.selection_spans.push_back(moved);
            }
        }
        for (const Terminal_render_highlight_span& span : origin.highlight_spans) {
            if (rebuild_provenance && span.row == r) {
                Terminal_render_highlight_span moved = span;
                moved.row = i;
                p.highlight_spans.push_back(moved);
            }
        }
        if (p.selection) {
            // One reference a presented row, as the overlay's rows always are: a row whose
            // origin carries no overlay gets the reference of a row without text.
            const Terminal_canvas_selection* overlay =
                origin.selection ? &*origin.selection : nullptr;
            if (overlay && static_cast<std::size_t>(r) < overlay->rows.size())
                p.selection->rows.push_back(overlay->rows[static_cast<std::size_t>(r)]);
            else
                p.selection->rows.push_back({});
            if (overlay) {
                if (overlay->start.present && overlay->start.row == r)
                    p.selection->start = { i, overlay->start.column, true };
                if (overlay->end.present && overlay->end.row == r)
                    p.selection->end = { i, overlay->end.column, true };
                for (const terminal_canvas_selection_span_t& span : overlay->spans) {
                    if (span.row == r)
                        p.selection->spans.push_back({ i, span.column, span.width });
                }
            }
        }
    }

    // The cursor of the window.
    const std::int64_t cursor_line = s_first + s.cursor.row;
    std::int64_t cursor_row = s.cursor.row;
    bool cursor_shown = true;
    if (s.viewport.alternate_screen != 1) {
        if (cursor_line < 0
            || (s.viewport.content_tail == 1
                && cursor_line >= s.viewport.content_end_row_exclusive)) {
            cursor_row = -1;
            cursor_shown = false;
        } else {
            cursor_row = cursor_line + n + window.offset - window.total;
        }
    }
    // The 64-bit row may be far outside the window, so it is clamped to 32 bits instead of
    // wrapping round to a row that looks visible.
    p.cursor.row = saturated(cursor_row);
    // A hidden frame cursor may stand anywhere; shown, it must lie in the window.
    p.cursor.visible = cursor_shown && cursor_row >= 0 && cursor_row < n && s.cursor.column >= 0
        && s.cursor.column < s.columns && s.logical_cursor_visible;
    return result;
}

bool render_snapshot_presentable(
    const Terminal_render_snapshot& snapshot, int rows, int offset_from_tail)
{
    if (rows < 0 || offset_from_tail < -1)
        return false;
    const Terminal_render_snapshot* base = &snapshot;
    if (base->source && rows == 0 && offset_from_tail == -1)
        return true;
    // Follows the same path through the sources as the recursion in make_presented_snapshot. The
    // two conditions must stay in step, or this answer would no longer match what that function
    // returns.
    while (base->source) {
        if ((rows == 0 || rows == base->rows)
            && (offset_from_tail == -1 || offset_from_tail == base->viewport.offset_from_tail))
            return true;
        base = base->source.get();
    }
    // Passing false for the map skips storing the rows, since only success or failure matters
    // here.
    return cut_window(*base, rows, offset_from_tail, false).has_value();
}

} // namespace kzr_terminal::internal
