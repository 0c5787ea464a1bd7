/*
 * Turns a snapshot of a terminal grid into flat lists of rectangles, arcs, text runs, decorations,
 * cursors and image quads, measured in view units. build_terminal_render_frame resolves the clear
 * colour, dirty rows, cursor and preedit placement first, because the pass over the cells depends
 * on them. That pass goes row by row and sends a drawable cell to a background rect, a graphic, a
 * text run or decorations, while also filling the statistics. Images, mask overlays, touch
 * handles, the cursor and the preedit follow, then the signatures and the list counts. The helpers
 * hold state for one build: resolved styles, per-cell span masks, cached one-character strings and
 * sets of seen indices.
 */
#include "kzr_terminal/internal/terminal_render_frame.h"

#include "kzr_terminal/internal/terminal_cell_classification.h"
#include "kzr_terminal/internal/terminal_render_signatures.h"
#include "kzr_terminal/internal/terminal_touch_controller.h"
#include "kzr_terminal/internal/unicode_width.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>

namespace kzr_terminal::internal {

namespace {

using Kind = Terminal_render_text_kind;

// The finiteness test turns away NaN and infinity, so later products of the cell size and a column
// or row start from a usable number.
bool positive_finite(double value)
{
    return std::isfinite(value) && value > 0;
}

// Values beyond 32 bits stick at the nearest limit instead of wrapping: a sum of 3000000000 is
// reported as 2147483647.
std::int32_t saturated(std::int64_t value)
{
    return static_cast<std::int32_t>(std::clamp<std::int64_t>(
        value, std::numeric_limits<std::int32_t>::min(), std::numeric_limits<std::int32_t>::max()));
}

std::int32_t low_bits(std::int64_t line)
{
    return static_cast<std::int32_t>(static_cast<std::uint32_t>(line));
}

// Size for a reserve call: the estimate, but no more than the list can need. With 64 wanted and 10
// cells, 10 is reserved.
std::size_t capacity(std::int64_t wanted, std::size_t most)
{
    return static_cast<std::size_t>(
        std::min<std::int64_t>(wanted, static_cast<std::int64_t>(most)));
}

// A palette index outside 0 to 255 takes the fallback, just as the default kind does, so the array
// is never read out of range. The alpha of the stored word is kept.
QColor resolve_color(const Terminal_text_style_color& color, std::uint32_t fallback,
    const std::array<std::uint32_t, 256>& palette)
{
    switch (color.kind) {
    case Terminal_render_color_kind::palette:
        if (color.index >= 0 && color.index <= 255)
            return QColor::fromRgba(palette[static_cast<std::size_t>(color.index)]);
        break;
    case Terminal_render_color_kind::rgba:
        return QColor::fromRgba(color.rgba);
    case Terminal_render_color_kind::default_color:
        break;
    }
    return QColor::fromRgba(fallback);
}

struct Resolved_style {
    QColor foreground;
    QColor background;
    // The two as RGBA words, for the comparisons of every cell.
    std::uint32_t foreground_rgba = 0;
    std::uint32_t background_rgba = 0;
    bool underline = false;
    bool strikethrough = false;
};

// The order of the steps decides the result. The swap comes first, so dim acts on the colour the
// text will really have; invisible comes last, so it also replaces a dimmed foreground; the RGBA
// words are taken once both colours are final.
Resolved_style resolve_style(const Terminal_text_style& style, const Terminal_render_snapshot& s)
{
    Resolved_style resolved;
    resolved.foreground = resolve_color(style.foreground, s.default_foreground, s.palette);
    resolved.background = resolve_color(style.background, s.default_background, s.palette);
    // Inverse and screen-wide reverse video each swap, so together they cancel; reverse video
    // alone swaps every cell, as it swaps the clear colour.
    if (((style.attributes & k_style_inverse) != 0) != s.reverse_video)
        std::swap(resolved.foreground, resolved.background);
    // Dim halves the alpha and leaves the colour channels alone. An opaque 255 gives 127.5, which
    // rounds to 128.
    if (style.attributes & k_style_dim)
        resolved.foreground.setAlpha(
            std::clamp(static_cast<int>(std::lround(resolved.foreground.alpha() / 2.0)), 0, 255));
    if (style.attributes & k_style_invisible)
        resolved.foreground = resolved.background;
    resolved.underline = (style.attributes & k_style_underline) != 0;
    resolved.strikethrough = (style.attributes & k_style_strikethrough) != 0;
    resolved.foreground_rgba = resolved.foreground.rgba();
    resolved.background_rgba = resolved.background.rgba();
    return resolved;
}

// Every style is resolved once: up front into a table when there are few, else on first use.
class Style_resolver {
public:
    // The size limit here and in resolve must stay the same number: above it the table stays empty
    // and resolve has to go to the map. The snapshot is held by reference and must outlive the
    // resolver.
    explicit Style_resolver(const Terminal_render_snapshot& snapshot)
        : m_snapshot(snapshot)
    {
        if (snapshot.styles.size() <= 256) {
            m_table.reserve(snapshot.styles.size());
            for (const Terminal_text_style& style : snapshot.styles)
                m_table.push_back(resolve_style(style, snapshot));
        }
    }

    // The index is not checked, so the caller has to compare it with the style count first. The
    // returned reference survives later calls, since the table no longer grows after construction
    // and std::map does not move its elements on insertion.
    const Resolved_style& resolve(std::uint32_t index)
    {
        if (m_snapshot.styles.size() <= 256)
            return m_table[index];
        auto found = m_map.find(index);
        if (found == m_map.end())
            found = m_map.emplace(index, resolve_style(m_snapshot.styles[index], m_snapshot)).first;
        return found->second;
    }

private:
    const Terminal_render_snapshot& m_snapshot;
    std::vector<Resolved_style> m_table;
    std::map<std::uint32_t, Resolved_style> m_map;
};

struct Row_provenance {
    std::int64_t line = 0;
    std::uint64_t identity = 0;
    std::uint64_t generation = 0;
};

// Takes the first source of a line number that applies: the snapshot's provenance records if they
// passed validation, then the row map, then the position in the viewport. Without a valid record,
// identity and generation are 0.
Row_provenance row_provenance(const Terminal_render_snapshot& s, bool valid, std::int32_t row)
{
    if (valid) {
        const Terminal_render_line_provenance& record =
            s.visible_line_provenance[static_cast<std::size_t>(row)];
        return { record.line, record.identity, record.generation };
    }
    // A row past the end of the row map gets line -1 rather than a read beyond the vector.
    if (s.source) {
        const std::int64_t line = static_cast<std::size_t>(row) < s.row_map.size()
            ? s.row_map[static_cast<std::size_t>(row)]
            : -1;
        return { line, 0, 0 };
    }
    if (s.viewport.alternate_screen == 1)
        return { row, 0, 0 };
    return { std::int64_t { row } + s.viewport.scrollback_rows - s.viewport.offset_from_tail, 0,
        0 };
}

// One byte a grid cell. Spans outside the grid are clipped to it.
class Cell_mask {
public:
    Cell_mask(std::int32_t rows, std::int32_t columns)
        : m_rows(rows)
        , m_columns(columns)
        , m_values(static_cast<std::size_t>(rows) * static_cast<std::size_t>(columns), 0)
    {
    }

    // Marks keep the larger value, so the order of overlapping spans does not matter. The ends are
    // computed in 64 bits and clipped: column -2 with length 5 marks columns 0 to 2.
    void raise(std::int32_t row, std::int64_t column, std::int64_t length, std::uint8_t value)
    {
        if (row < 0 || row >= m_rows)
            return;
        const std::int64_t first = std::max<std::int64_t>(column, 0);
        const std::int64_t last = std::min<std::int64_t>(column + length, m_columns);
        for (std::int64_t c = first; c < last; ++c) {
            std::uint8_t& cell = at(row, static_cast<std::int32_t>(c));
            cell = std::max(cell, value);
        }
    }

    // A wide character is marked whole or not at all.
    void spread_over_wide_cells(const std::vector<Terminal_render_cell>& cells)
    {
        // Must run after all spans have been raised, since a later raise could again mark just
        // half of a character. A cell that does not fit in the grid is passed over, which keeps
        // the unchecked accesses below in range.
        for (const Terminal_render_cell& cell : cells) {
            if (cell.continuation || cell.width < 2 || cell.row < 0 || cell.row >= m_rows
                || cell.column < 0 || std::int64_t { cell.column } + cell.width > m_columns)
                continue;
            std::uint8_t most = 0;
            // The largest mark is found before anything is written, then given to all columns of
            // the cell. A two-column character marked 0 and 2 ends up as 2 and 2.
            for (std::int32_t c = cell.column; c < cell.column + cell.width; ++c)
                most = std::max(most, at(cell.row, c));
            for (std::int32_t c = cell.column; c < cell.column + cell.width; ++c)
                at(cell.row, c) = most;
        }
    }

    // There is no bounds check here or in value, so the columns asked for must lie in the grid.
    // The cell loop asks after its drawable test, which ensures that.
    [[nodiscard]] std::uint8_t largest(
        std::int32_t row, std::int32_t column, std::int32_t width) const
    {
        std::uint8_t most = 0;
        for (std::int32_t c = column; c < column + width; ++c)
            most = std::max(most, value(row, c));
        return most;
    }

    [[nodiscard]] std::uint8_t value(std::int32_t row, std::int32_t column) const
    {
        return m_values[static_cast<std::size_t>(row) * static_cast<std::size_t>(m_columns)
            + static_cast<std::size_t>(column)];
    }

private:
    std::uint8_t& at(std::int32_t row, std::int32_t column)
    {
        return m_values[static_cast<std::size_t>(row) * static_cast<std::size_t>(m_columns)
            + static_cast<std::size_t>(column)];
    }

    std::int32_t m_rows;
    std::int32_t m_columns;
    std::vector<std::uint8_t> m_values;
};

// Each maximal run of equal non-zero values of a row becomes one overlay rect.
void append_mask_rects(std::vector<Terminal_render_rect>& rects, const Cell_mask& mask,
    std::int32_t rows, std::int32_t columns, const terminal_cell_metrics_t& m,
    const QColor& (*color_of)(std::uint8_t, const Terminal_render_options&),
    const Terminal_render_options& options)
{
    // A row holding 0 1 1 2 0 gives two rects, one over columns 1 and 2 and one over column 3.
    // Rows are not joined, so a selection of three full rows gives three rects.
    for (std::int32_t row = 0; row < rows; ++row) {
        std::int32_t column = 0;
        while (column < columns) {
            const std::uint8_t value = mask.value(row, column);
            std::int32_t end = column + 1;
            while (end < columns && mask.value(row, end) == value)
                ++end;
            // Runs of zero are measured like the others, to step over them, but add no rect. The
            // colour functions therefore never see 0.
            if (value != 0) {
                rects.push_back({ QRectF(m.cell_width * column, m.cell_height * row,
                                      m.cell_width * (end - column), m.cell_height),
                    color_of(value, options), false });
            }
            column = end;
        }
    }
}

// The value 2 is what the builder raises for an active span; the other highlights are raised as 1.
const QColor& highlight_color(std::uint8_t value, const Terminal_render_options& options)
{
    return value == 2 ? options.active_highlight_background : options.highlight_background;
}

// The selection mask has one non-zero value, so the argument goes unused. It is there to match the
// function pointer of append_mask_rects.
const QColor& selection_color(std::uint8_t, const Terminal_render_options& options)
{
    return options.selection_background;
}

// A handle disc of 16 horizontal slices.
void append_disc(std::vector<Terminal_render_rect>& rects, const QRectF& area, const QColor& color)
{
    // Each slice is as wide as the circle at the slice's middle height. In a 16 by 16 area the
    // radius is 8 and the first slice lies 7.5 above the centre, so its half width is the root of
    // 7.75, about 2.78. The radius comes from the width, so the area should be square for a round
    // disc.
    const double slice = area.height() / 16;
    const double radius = area.width() / 2;
    const double centre = area.x() + radius;
    for (int k = 0; k < 16; ++k) {
        const double d = slice * (k + 0.5) - radius;
        // The floor at 0 keeps the root defined when a slice lies further from the centre than the
        // radius, as happens in an area taller than it is wide.
        const double half = std::sqrt(std::max(radius * radius - d * d, 0.0));
        rects.push_back(
            { QRectF(centre - half, area.y() + k * slice, 2 * half, slice), color, true });
    }
}

// Where the text being composed goes. The other fields are filled in only when shown is true.
struct Preedit_placement {
    bool shown = false;
    std::int32_t row = 0;
    std::int32_t column = 0;
    std::int32_t width = 1;
};

// Width in terminal columns, not in characters; it sizes the preedit box and places its caret.
std::int32_t measured_width(const QString& text)
{
    return measure_utf8_width(text.toUtf8()).width;
}

// One shared string a code unit, so that runs of one character do not each allocate theirs.
class Unit_strings {
public:
    // The low byte of the unit picks the slot, so units such as 0x41 and 0x141 share one and
    // replace each other. The reference holds just until a later call reuses the slot; the caller
    // copies the string at once, and QString's sharing makes that copy cheap.
    const QString& of(char16_t unit)
    {
        Entry& entry = m_entries[unit & 0xff];
        // The null test is needed besides the comparison: an unused slot has unit 0, which would
        // otherwise pass for a cached string of unit 0.
        if (entry.text.isNull() || entry.unit != unit) {
            entry.unit = unit;
            entry.text = QString(QChar(unit));
        }
        return entry.text;
    }

private:
    struct Entry {
        char16_t unit = 0;
        QString text;
    };
    std::array<Entry, 256> m_entries;
};

// Distinct values among small indices, without a set.
class Seen {
public:
    // Returns true the first time a value is given, which lets callers count distinct values. The
    // vector grows to the largest value seen, so it suits small indices and not arbitrary numbers.
    bool insert(std::size_t value)
    {
        if (value >= m_seen.size())
            m_seen.resize(value + 1, 0);
        if (m_seen[value])
            return false;
        m_seen[value] = 1;
        return true;
    }

private:
    std::vector<std::uint8_t> m_seen;
};

} // namespace

bool terminal_render_image_slice_is_drawable(
    const Terminal_image_slice& slice, std::size_t slice_list_size, std::int32_t rows)
{
    // The list has to hold one entry for each row, and a content key of 0 marks a slice that
    // cannot be drawn.
    if (rows < 0 || slice_list_size != static_cast<std::size_t>(rows) || slice.content_key == 0)
        return false;
    const QImage& image = slice.image;
    if (image.isNull() || image.format() != QImage::Format_RGBA8888_Premultiplied
        || slice.cell_pixel_width <= 0 || slice.cell_pixel_height <= 0
        || image.height() > slice.cell_pixel_height || slice.column < 0)
        return false;
    // Columns touched by the image, rounded up: 17 pixels over cells 8 pixels wide cover 3
    // columns. The sum is made in 64 bits, so a large width or column cannot overflow it.
    const std::int64_t covered =
        (std::int64_t { image.width() } + slice.cell_pixel_width - 1) / slice.cell_pixel_width;
    return slice.column + covered <= 4096;
}

// The snapshot may be null, and preedit_state, when given, takes the place of the snapshot's own
// preedit state. The steps below append to shared lists, so their order fixes the order of the
// entries.
Terminal_render_frame build_terminal_render_frame(const Terminal_render_snapshot* snapshot,
    QSizeF viewport_size, terminal_cell_metrics_t m, const Terminal_render_options& options,
    bool cursor_blink_visible, const Ime_preedit_state* preedit_state,
    Terminal_render_frame_build_options build_options)
{
    Terminal_render_frame frame;
    frame.viewport_size = viewport_size;
    frame.cell_metrics = m;
    frame.background_rects.reserve(1);
    frame.background_rects.push_back({ QRectF(0, 0, viewport_size.width(), viewport_size.height()),
        options.fallback_background, false });
    // Set here because the early return below skips the counting at the end of the function.
    frame.background_rect_count = 1;
    // Without a snapshot or with unusable metrics the frame holds just the fallback background.
    // Ascent and descent need only be finite, so zero or negative values pass.
    if (!snapshot || !positive_finite(m.cell_width) || !positive_finite(m.cell_height)
        || !std::isfinite(m.ascent) || !std::isfinite(m.descent))
        return frame;
    const Terminal_render_snapshot& s = *snapshot;
    const double cw = m.cell_width;
    const double ch = m.cell_height;

    // The clear colour: style 0's background, or its foreground under reverse video.
    const Terminal_text_style base = s.styles.empty() ? Terminal_text_style {} : s.styles.front();
    // This must yield the same colour resolve_style gives a plain style 0, since cells are later
    // compared with it to decide whether they need a background of their own.
    const QColor clear = s.reverse_video
        ? resolve_color(base.foreground, s.default_foreground, s.palette)
        : resolve_color(base.background, s.default_background, s.palette);
    frame.background_rects.front().color = clear;
    const std::uint32_t clear_rgba = clear.rgba();

    const std::int32_t rows = s.rows;
    const std::int32_t columns = s.columns;
    frame.grid_size = { rows, columns };
    frame.viewport = s.viewport;
    frame.dirty_row_ranges = s.dirty_row_ranges;
    Terminal_render_frame_stats& stats = frame.stats;
    // Summed in 64 bits, since many ranges together could exceed a 32-bit count.
    std::int64_t dirty_sum = 0;
    for (const Terminal_render_dirty_row_range& range : s.dirty_row_ranges)
        dirty_sum += range.row_count;
    stats.rows = rows;
    stats.dirty_row_sum = saturated(dirty_sum);
    // Zero unless the ranges' row counts add up to exactly the number of rows.
    stats.full_repaint_rows = dirty_sum == rows ? rows : 0;
    stats.cell_count = saturated(static_cast<std::int64_t>(s.cells.size()));

    // False for an empty or negative grid. The masks, the cell loop, the cursor and the preedit
    // all depend on it: they convert the sizes to unsigned or clamp to rows - 1, which needs at
    // least one row and column.
    const bool grid = rows >= 1 && columns >= 1;
    bool every_row_dirty = false;
    std::vector<std::uint8_t> dirty_rows;
    if (grid) {
        const std::vector<Terminal_render_dirty_row_range>& ranges = s.dirty_row_ranges;
        // The common full repaint, such as one range of 24 rows from row 0 in a 24-row grid, needs
        // no flag for each row.
        if (ranges.size() == 1 && ranges.front().first_row <= 0
            && std::int64_t { ranges.front().first_row } + ranges.front().row_count >= rows) {
            every_row_dirty = true;
        } else {
            dirty_rows.assign(static_cast<std::size_t>(rows), 0);
            for (const Terminal_render_dirty_row_range& range : ranges) {
                // Ranges may reach outside the grid or overlap. Clipping keeps the index valid,
                // and setting a flag twice changes nothing.
                const std::int64_t first = std::max<std::int64_t>(range.first_row, 0);
                const std::int64_t end = std::min<std::int64_t>(
                    std::int64_t { range.first_row } + range.row_count, rows);
                for (std::int64_t r = first; r < end; ++r)
                    dirty_rows[static_cast<std::size_t>(r)] = 1;
            }
        }
    }
    // When the flags were never allocated the size test answers false, so the lookup needs no
    // separate check for a missing grid.
    const auto row_is_dirty = [&](std::int32_t row) {
        return every_row_dirty
            || (static_cast<std::size_t>(row) < dirty_rows.size()
                && dirty_rows[static_cast<std::size_t>(row)] != 0);
    };

    const Terminal_render_snapshot_cursor& cursor = s.cursor;
    const bool blinks = options.cursor_blink_override ? options.cursor_blink : cursor.blink;
    // The blink phase matters only to a cursor that blinks; a steady one is drawn in both phases.
    const bool cursor_drawn = grid && cursor.row >= 0 && cursor.row < rows && cursor.column >= 0
        && cursor.column < columns && cursor.visible && !options.hide_cursor
        && (cursor_blink_visible || !blinks);
    const std::int32_t cursor_shape =
        options.cursor_shape_override ? options.cursor_shape : cursor.shape;
    // Shape 0 fills the cell, so the text below it must be recoloured. That is why the cell loop
    // keeps the cell under a block cursor apart, while other shapes leave runs untouched.
    const bool block_cursor = cursor_drawn && cursor_shape == 0;

    const Ime_preedit_state& preedit = preedit_state ? *preedit_state : s.preedit;
    Preedit_placement placement;
    placement.shown = grid && preedit.active && !preedit.text.isEmpty();
    if (placement.shown) {
        // The cursor may lie outside the grid, and even when it is hidden the preedit is placed at
        // it, so its position is clamped first.
        placement.row = std::clamp(cursor.row, 0, rows - 1);
        placement.column = std::clamp(cursor.column, 0, columns - 1);
        // At least one column and no further than the right edge: in 80 columns, text 5 wide at
        // column 78 gets a width of 2.
        placement.width =
            std::clamp(measured_width(preedit.text), 1, std::max(columns - placement.column, 1));
    }

    // Checked once for the whole snapshot, so either all rows use the records or none does.
    const bool provenance_valid = render_snapshot_visible_line_provenance_is_valid(s);

    Style_resolver styles(s);
    const std::size_t style_count = s.styles.size();

    // The masks are allocated only if there are spans, so an ordinary frame pays neither for the
    // memory nor for the lookups.
    std::optional<Cell_mask> selection_mask;
    std::optional<Cell_mask> highlight_mask;
    if (grid && !s.selection_spans.empty()) {
        selection_mask.emplace(rows, columns);
        for (const Terminal_render_selection_span& span : s.selection_spans)
            selection_mask->raise(span.row, span.column, span.width, 1);
        selection_mask->spread_over_wide_cells(s.cells);
    }
    if (grid && !s.highlight_spans.empty()) {
        highlight_mask.emplace(rows, columns);
        // Active spans get the larger value and so win where highlights overlap.
        for (const Terminal_render_highlight_span& span : s.highlight_spans)
            highlight_mask->raise(span.row, span.column, span.length, span.active != 0 ? 2 : 1);
        highlight_mask->spread_over_wide_cells(s.cells);
    }

    // The sizes that follow are estimates to save reallocations, not limits. For 24 rows and 1920
    // cells they reserve 192 background rects and 1536 text runs. The background list allows one
    // more than the cells because it already holds the clear rect.
    const std::int64_t r = std::max(rows, 1);
    const std::size_t n = s.cells.size();
    frame.background_rects.reserve(capacity(r <= 8 ? 64 : 8 * r, n + 1));
    frame.overlay_rects.reserve(s.selection_spans.size() + s.highlight_spans.size() + 1);
    frame.graphic_rects.reserve(capacity(r <= 8 ? 64 : 8 * r, n));
    frame.graphic_arcs.reserve(capacity(r <= 8 ? 32 : 4 * r, n));
    frame.text_runs.reserve(capacity(r <= 8 ? 512 : 64 * r, n));
    frame.decorations.reserve(capacity(r <= 16 ? 64 : 4 * r, n));
    frame.cursors.reserve(2);
    frame.viewport_overlay_rects.reserve(1);

    // A whole number of units and never under 1: a cell height of 30 gives floor(2.4) = 2, a
    // height of 10 gives 1.
    const double thickness = std::max(std::floor(ch * 0.08), 1.0);
    // The underline sits one thickness below the baseline, the strikethrough at 0.55 of the ascent
    // from the top. A linked cell that is also underlined gets two entries with the same rect and
    // different kinds.
    const auto decorate = [&](const QRectF& rect, const QColor& color, const Resolved_style& style,
                              std::uint32_t hyperlink_id) {
        using Decoration = Terminal_render_decoration_kind;
        const bool hyperlink_underline = hyperlink_id != 0 && options.underline_hyperlinks;
        if (!style.underline && !style.strikethrough && !hyperlink_underline)
            return;
        const QRectF underline(rect.x(), rect.y() + m.ascent + thickness, rect.width(), thickness);
        if (style.underline)
            frame.decorations.push_back({ Decoration::underline, underline, color });
        if (style.strikethrough) {
            frame.decorations.push_back({ Decoration::strikethrough,
                QRectF(rect.x(), rect.y() + 0.55 * m.ascent, rect.width(), thickness), color });
        }
        if (hyperlink_underline)
            frame.decorations.push_back({ Decoration::hyperlink_underline, underline, color });
    };

    // The run that the next plain ASCII cell may extend, and the full-block rect the next full
    // block may extend.
    std::ptrdiff_t open_run = -1;
    std::int32_t open_run_cells = 0;
    // An index, like open_run, because the vector may reallocate while it grows and a pointer
    // would dangle. The value -1 means there is nothing to extend.
    std::ptrdiff_t full_block = -1;
    std::int32_t full_block_row = 0;
    std::int32_t full_block_end = 0;
    Seen simple_rows;
    Seen simple_styles;
    Seen drawn_styles;
    std::optional<std::uint32_t> previous_style;
    std::uint32_t open_foreground = 0;
    std::uint32_t open_background = 0;
    std::uint32_t full_block_rgba = 0;
    Unit_strings unit_strings;
    // Converted once, so that deciding whether a cell continues a run compares integers and not
    // QColor objects.
    const std::uint32_t selection_foreground = options.selection_foreground.rgba();
    const std::uint32_t selection_background = options.selection_background.rgba();
    const std::uint32_t highlight_foreground = options.highlight_foreground.rgba();
    const std::uint32_t highlight_background = options.highlight_background.rgba();
    const std::uint32_t active_foreground = options.active_highlight_foreground.rgba();
    const std::uint32_t active_background = options.active_highlight_background.rgba();

    for (std::int32_t row = 0; grid && row < rows; ++row) {
        // The binary search requires the cells to be sorted by row. Cells whose row is outside the
        // grid are never reached and so appear in no per-cell statistic. Merging further relies on
        // ascending columns within a row; cells in another order are drawn, but as separate runs.
        const auto first = std::lower_bound(s.cells.begin(), s.cells.end(), row,
            [](const Terminal_render_cell& cell, std::int32_t value) { return cell.row < value; });
        const auto last = std::upper_bound(first, s.cells.end(), row,
            [](std::int32_t value, const Terminal_render_cell& cell) { return value < cell.row; });
        if (first == last)
            continue;
        const bool row_dirty = row_is_dirty(row);
        const bool cursor_on_row = block_cursor && cursor.row == row;
        const bool preedit_on_row = placement.shown && placement.row == row;
        const Row_provenance provenance = row_provenance(s, provenance_valid, row);

        for (auto it = first; it != last; ++it) {
            const Terminal_render_cell& cell = *it;
            for (std::int32_t& visited : stats.visited_cells)
                ++visited;
            // The width is compared with the columns left, not added to the column, so a huge
            // width cannot overflow. The column tests before it keep the subtraction valid.
            const bool drawable = !cell.continuation && cell.column >= 0 && cell.column < columns
                && cell.width >= 1 && cell.width <= columns - cell.column
                && cell.style_index < style_count;
            // Null for a style index out of range. The drawable test includes the same comparison,
            // so below the two early continues the pointer can be used without a check.
            const Resolved_style* style =
                cell.style_index < style_count ? &styles.resolve(cell.style_index) : nullptr;
            const bool decorated = style && (style->underline || style->strikethrough);

            // Classified before any cell is dropped, so continuation cells and cells that cannot
            // be drawn are part of these counts too.
            const Terminal_cell_classification classified = classify_terminal_simple_content_cell(
                cell, frame.grid_size, style_count, decorated, row_dirty);
            ++stats.cells_classified;
            // Content classes above 3 are counted in the last slot, which keeps the index within
            // the array.
            ++stats.cells_by_content_class[std::min<std::uint32_t>(classified.content_class, 3)];
            ++stats.cells_by_route[static_cast<std::size_t>(classified.route)];
            ++stats.cells_by_reason[static_cast<std::size_t>(classified.reason)];

            // A width of 0 or less still counts as one column, so that such a cell can be matched
            // with the cursor.
            const std::int64_t cell_end = std::int64_t { cell.column } + std::max(cell.width, 1);
            const bool under_cursor =
                cursor_on_row && cursor.column >= cell.column && cursor.column < cell_end;
            // Both ranges exclude their end. A preedit at column 10 with width 4 covers columns 10
            // to 13, so it overlaps a cell at column 13 but not one at column 14.
            const bool under_preedit = preedit_on_row && placement.column < cell_end
                && std::int64_t { placement.column } + placement.width > cell.column;
            if (classified.simple) {
                ++stats.cells_classified_simple;
                if (!under_cursor && !under_preedit)
                    ++stats.simple_cells_off_cursor_and_preedit;
                if (simple_rows.insert(static_cast<std::size_t>(row)))
                    ++stats.simple_cell_rows;
                if (simple_styles.insert(cell.style_index))
                    ++stats.simple_cell_styles;
                ++(row_dirty ? stats.simple_cells_on_dirty_rows : stats.simple_cells_on_clean_rows);
            }
            // Tested before drawable, which is false for continuations as well; in the other order
            // they would be counted as skipped. Neither exit closes the open run, as the column
            // test stops a later cell from joining across a gap.
            if (cell.continuation) {
                ++stats.continuation_cells;
                continue;
            }
            if (!drawable) {
                ++stats.skipped_cells;
                continue;
            }

            ++stats.drawn_cells;
            // The previous style carries over from row to row, so a change between the last cell
            // of one row and the first of the next is counted.
            if (previous_style && *previous_style != cell.style_index)
                ++stats.style_changes;
            previous_style = cell.style_index;
            if (drawn_styles.insert(cell.style_index))
                ++stats.drawn_styles;
            switch (classified.content_class) {
            case 1:
                ++stats.drawn_printable_ascii_cells;
                if (cell.width == 1)
                    ++stats.printable_ascii_single_width_cells;
                break;
            case 3:
                ++stats.drawn_non_ascii_cells;
                break;
            default:
                ++stats.drawn_empty_or_control_cells;
                break;
            }
            ++(cell.width == 1 ? stats.single_width_cells : stats.wide_cells);
            if (decorated)
                ++stats.decorated_cells;
            if (cell.hyperlink_id != 0)
                ++stats.hyperlinked_cells;
            if (cell.text.kind == Kind::ascii)
                ++stats.inline_ascii_cells;

            QColor text_color = style->foreground;
            QColor run_background = style->background;
            std::uint32_t text_rgba = style->foreground_rgba;
            std::uint32_t run_background_rgba = style->background_rgba;
            // The first column is enough, because spreading the mask gave all columns of a wide
            // cell the same value.
            const std::uint8_t highlight =
                highlight_mask ? highlight_mask->value(row, cell.column) : 0;
            // Selection comes before highlight, so a cell that has both takes the selection
            // colours.
            if (selection_mask && selection_mask->largest(row, cell.column, cell.width) != 0) {
                text_color = options.selection_foreground;
                run_background = options.selection_background;
                text_rgba = selection_foreground;
                run_background_rgba = selection_background;
            } else if (highlight == 1) {
                text_color = options.highlight_foreground;
                run_background = options.highlight_background;
                text_rgba = highlight_foreground;
                run_background_rgba = highlight_background;
            } else if (highlight == 2) {
                text_color = options.active_highlight_foreground;
                run_background = options.active_highlight_background;
                text_rgba = active_foreground;
                run_background_rgba = active_background;
            }

            const QRectF cell_rect(cw * cell.column, ch * row, cw * cell.width, ch);
            // The style's own background is compared and drawn here, not the selection or
            // highlight colour, which reaches the screen through the overlay rects made from the
            // masks. Cells in the clear colour need no rect, as the first rect already covers the
            // view.
            if (style->background_rgba != clear_rgba)
                frame.background_rects.push_back({ cell_rect, style->background, false });

            const std::int32_t source_line = low_bits(provenance.line);

            // Cleared before any branch can leave the iteration, so a full block can be extended
            // only by the drawn cell that comes directly after it.
            const std::ptrdiff_t extendable_block = full_block;
            full_block = -1;
            if (cell.text.kind == Kind::empty) {
                ++stats.drawn_empty_cells;
                // An empty cell has no text, yet an underline, strikethrough or link line must
                // still run through it.
                decorate(cell_rect, text_color, *style, cell.hyperlink_id);
                continue;
            }

            const std::optional<char16_t> unit = cell.text.single_code_unit();
            // A cell under the block cursor or the preedit stays text: the recoloured copy for the
            // cursor is taken from the text runs, and a shape drawn as rects would not be found
            // there.
            const bool graphic_candidate = !under_cursor && !under_preedit && unit
                && (classified.reason == Terminal_cell_reason::single_column_non_ascii
                    || classified.reason == Terminal_cell_reason::single_column_decorated
                    || classified.reason == Terminal_cell_reason::single_column_hyperlink);
            if (graphic_candidate) {
                bool handled = false;
                if (*unit == 0x2588) {
                    handled = true;
                    // The earlier block can grow only while it is still the last graphic rect;
                    // anything appended since then rules it out.
                    Terminal_render_rect* previous = extendable_block >= 0
                            && static_cast<std::size_t>(extendable_block) + 1
                                == frame.graphic_rects.size()
                        ? &frame.graphic_rects[static_cast<std::size_t>(extendable_block)]
                        : nullptr;
                    if (previous && full_block_row == row && full_block_end == cell.column
                        && full_block_rgba == text_rgba) {
                        // Moves the right edge and leaves the left one, so five equal full blocks
                        // in a row become a single rect without seams.
                        previous->rect.setRight(cell_rect.right());
                        full_block = extendable_block;
                    } else {
                        const std::size_t before = frame.graphic_rects.size();
                        append_terminal_graphic_rect(
                            frame.graphic_rects, cell_rect, text_color, false);
                        // The index is kept only if a rect was really added; otherwise the next
                        // block would extend an unrelated one.
                        if (frame.graphic_rects.size() > before)
                            full_block = static_cast<std::ptrdiff_t>(before);
                    }
                    full_block_row = row;
                    full_block_end = cell.column + cell.width;
                    full_block_rgba = text_rgba;
                } else if (*unit < 0x2580) {
                    handled = append_terminal_box_graphic_rects(
                        frame.graphic_rects, frame.graphic_arcs, cell_rect, *unit, text_color, m);
                } else {
                    handled = append_terminal_block_graphic_rects(
                        frame.graphic_rects, cell_rect, *unit, text_color);
                }
                // A graphic ends the open run. If the helper returned false, the character goes on
                // to the text path below.
                if (handled) {
                    decorate(cell_rect, text_color, *style, cell.hyperlink_id);
                    open_run = -1;
                    continue;
                }
            }

            ++stats.run_cells;
            const std::optional<char16_t> ascii = cell.text.single_printable_ascii_code_unit();
            // Wide, decorated or linked cells and those under the cursor or preedit never join a
            // run, so the cell under a block cursor can be copied without its neighbours.
            const bool plain = classified.content_class == 1 && cell.width == 1 && ascii
                && !style->underline && !style->strikethrough && cell.hyperlink_id == 0
                && !under_cursor && !under_preedit;
            if (plain && open_run >= 0) {
                Terminal_render_text_run& open =
                    frame.text_runs[static_cast<std::size_t>(open_run)];
                // Everything the run records for all its cells has to agree, and the cell must
                // start where the run ends: a run at column 4 with 3 cells accepts only column 7.
                // The length limit starts a new run once it is reached.
                if (open.row == row && open.source_line == source_line
                    && open.identity == provenance.identity
                    && open.generation == provenance.generation
                    && open.column + open_run_cells == cell.column && open_foreground == text_rgba
                    && open_background == run_background_rgba
                    && open.style_index == cell.style_index
                    && open_run_cells < k_render_run_max_cells) {
                    // Appending detaches the text from the string shared through unit_strings, so
                    // the cached character stays as it was. The baseline origin remains that of
                    // the first cell.
                    open.text.append(QChar(*ascii));
                    open.rect.setRight(cell_rect.right());
                    ++open_run_cells;
                    ++stats.inline_ascii_characters_appended;
                    decorate(cell_rect, text_color, *style, cell.hyperlink_id);
                    continue;
                }
            }
            // A run of the cell, prepared in place.
            Terminal_render_text_run& run = frame.text_runs.emplace_back();
            run.row = row;
            run.source_line = source_line;
            run.identity = provenance.identity;
            run.generation = provenance.generation;
            run.column = cell.column;
            run.rect = cell_rect;
            run.baseline_origin = QPointF(cell_rect.x(), cell_rect.y() + m.ascent);
            // One-unit kinds take the shared string; other text is built for this cell.
            if (cell.text.kind == Kind::ascii || cell.text.kind == Kind::bmp)
                run.text = unit_strings.of(cell.text.code_unit);
            else
                run.text = cell.text.to_string();
            run.foreground = text_color;
            run.background = run_background;
            run.style_index = cell.style_index;
            run.hyperlink_id = cell.hyperlink_id;
            run.underline = style->underline;
            run.strikethrough = style->strikethrough;
            // Only a plain cell leaves its run open. Any other sets -1, so the next cell starts a
            // run of its own.
            open_run = plain ? static_cast<std::ptrdiff_t>(frame.text_runs.size() - 1) : -1;
            open_run_cells = 1;
            open_foreground = text_rgba;
            open_background = run_background_rgba;
            decorate(cell_rect, text_color, *style, cell.hyperlink_id);
        }
    }

    // Image slices, one a row.
    if (!s.image_slices.empty()) {
        const std::size_t list = s.image_slices.size();
        // The smaller of the two lengths, so neither the list nor the grid is overrun. If they
        // differ, the drawable test rejects the slices that are visited.
        const std::int32_t last_row = static_cast<std::int32_t>(
            std::min<std::int64_t>(rows, static_cast<std::int64_t>(list)));
        for (std::int32_t row = 0; row < last_row; ++row) {
            const std::shared_ptr<const Terminal_image_slice>& slice =
                s.image_slices[static_cast<std::size_t>(row)];
            // A null entry is a row without an image and is not counted as rejected.
            if (!slice)
                continue;
            if (!terminal_render_image_slice_is_drawable(*slice, list, rows)) {
                ++frame.rejected_image_slices;
                continue;
            }
            // View units for one image pixel: a cell 10 wide that stands for 20 pixels gives 0.5.
            const double scale = cw / slice->cell_pixel_width;
            const double x = cw * slice->column;
            // Images stop at the right edge of the view or of the grid, whichever comes first. A
            // slice that starts at or beyond that edge is left out without being counted as
            // rejected.
            const double limit = std::min(viewport_size.width(), cw * columns);
            if (limit <= x)
                continue;
            const double image_width = slice->image.width();
            const double image_height = slice->image.height();
            double target_width = scale * image_width;
            double source_width = image_width;
            // Target and source are cut together so the picture is cropped, not squeezed. At scale
            // 0.5, 100 pixels from x = 780 with a limit of 800 would be 50 wide; the target
            // becomes 20 and the source 40 pixels.
            if (x + target_width > limit) {
                target_width = limit - x;
                source_width = (limit - x) / scale;
            }
            const double y = ch * row;
            // The height is scaled by the cell height over its pixel height, so an image shorter
            // than the cell fills just the upper part of the row.
            frame.image_quads.push_back(
                { row, QRectF(x, y, target_width, ch / slice->cell_pixel_height * image_height),
                    QRectF(0, 0, source_width, image_height), slice });
        }
    }

    // Highlights are added before the selection and the preedit box comes after both, so the
    // entries lie in the list in rising priority.
    if (highlight_mask)
        append_mask_rects(
            frame.overlay_rects, *highlight_mask, rows, columns, m, highlight_color, options);
    if (selection_mask)
        append_mask_rects(
            frame.overlay_rects, *selection_mask, rows, columns, m, selection_color, options);

    if (s.selection && s.selection->version == 1 && s.selection->touch_handles_visible) {
        const QSizeF area(cw * columns, ch * rows);
        for (const terminal_canvas_selection_endpoint_t* endpoint :
            { &s.selection->start, &s.selection->end }) {
            // Either end may be absent, in which case just the other handle is drawn.
            if (!endpoint->present)
                continue;
            const QRectF handle = terminal_touch_handle_rect(*endpoint, m, area);
            // The second disc is inset by 2 on all sides and appended after the first, which
            // leaves a ring of the background colour around the foreground colour.
            append_disc(frame.touch_handle_rects, handle, options.selection_background);
            append_disc(frame.touch_handle_rects, handle.adjusted(2, 2, -2, -2),
                options.selection_foreground);
        }
    }

    if (cursor_drawn) {
        // One column wide even over a wide character. Shapes other than 1 and 2 keep this full
        // cell.
        QRectF rect(cw * cursor.column, ch * cursor.row, cw, ch);
        if (cursor_shape == 1) {
            rect.setWidth(std::max(cw * 0.18, 1.0));
        } else if (cursor_shape == 2) {
            // For a cell height of 20 the bar is 3.2 high and rests on the bottom edge of the
            // cell; the floor of 1 keeps it visible in small cells.
            const double height = std::max(ch * 0.16, 1.0);
            rect = QRectF(rect.x(), rect.bottom() - height, rect.width(), height);
        }
        frame.cursors.push_back(
            { static_cast<std::uint32_t>(cursor_shape), rect, options.cursor_color });
        if (block_cursor) {
            // Must come before the preedit run is added to text_runs, or an empty cell under the
            // cursor would match the preedit text. The first run that meets the cursor rect is
            // enough, so the loop stops there.
            for (const Terminal_render_text_run& run : frame.text_runs) {
                if (run.row != cursor.row || run.text.isEmpty() || !run.rect.intersects(rect))
                    continue;
                Terminal_render_text_run copy = run;
                // The text normally takes the run's background colour. If that equals the cursor
                // colour it would vanish, so the foreground is kept.
                copy.foreground =
                    run.background == options.cursor_color ? run.foreground : run.background;
                copy.background = options.cursor_color;
                // The run may reach past the cursor cell: only the glyphs under it change
                // colour.
                copy.clip_rect = { rect.x(), rect.y(), rect.width(), rect.height() };
                frame.cursor_text_runs.push_back(std::move(copy));
                break;
            }
        }
    }

    // The preedit becomes an overlay rect and an ordinary text run at the end of the list. The
    // cells it covers were not merged with their neighbours above, so they remain separate runs.
    if (placement.shown) {
        const QRectF rect(cw * placement.column, ch * placement.row, cw * placement.width, ch);
        frame.overlay_rects.push_back({ rect, options.preedit_background, false });
        const Row_provenance provenance = row_provenance(s, provenance_valid, placement.row);
        Terminal_render_text_run run;
        run.row = placement.row;
        run.source_line = low_bits(provenance.line);
        run.identity = provenance.identity;
        run.generation = provenance.generation;
        run.column = placement.column;
        run.rect = rect;
        run.baseline_origin = QPointF(rect.x(), rect.y() + m.ascent);
        run.text = preedit.text;
        run.foreground = options.preedit_foreground;
        run.background = options.preedit_background;
        frame.text_runs.push_back(std::move(run));

        // The caret position counts QString units and may be negative or past the end, so it is
        // limited to the text before left() is taken.
        const qsizetype typed =
            std::min<qsizetype>(std::max(preedit.cursor_position, 0), preedit.text.size());
        // The width of the text before the caret, capped at the box width for text that was cut at
        // the right edge.
        const std::int32_t caret_offset =
            std::min(measured_width(preedit.text.left(typed)), placement.width);
        // A caret after the last column is pulled back into the grid: column 78 plus an offset of
        // 2 in 80 columns gives 79.
        const std::int32_t caret_column = static_cast<std::int32_t>(std::clamp<std::int64_t>(
            std::int64_t { placement.column } + caret_offset, 0, columns - 1));
        frame.decorations.push_back({ Terminal_render_decoration_kind::preedit_caret,
            QRectF(cw * caret_column, ch * placement.row, std::max(cw * 0.12, 1.0), ch),
            options.preedit_foreground });
    }

    if (s.viewport_overlay && options.viewport_overlay_enabled) {
        frame.viewport_overlay_rects.push_back(
            { QRectF(0, 0, viewport_size.width(), viewport_size.height()),
                options.viewport_overlay_color, false });
    }

    std::vector<std::int32_t> described;
    if (build_options.describe_rows) {
        // The floor at 0 matters for a negative row count, which would turn into a huge unsigned
        // size.
        described.reserve(static_cast<std::size_t>(std::max(rows, 0)));
        for (std::int32_t row = 0; row < rows; ++row)
            described.push_back(row);
    }
    // Has to stay after the last append to any layer, since it is handed the frame with its lists
    // as they are now. Anything added below would not be part of what it reads.
    build_terminal_render_signatures(frame, s, options, preedit, std::move(described),
        build_options.describe_rows, build_options.describe_all_layers);

    const auto count = [](const auto& list) { return static_cast<std::int32_t>(list.size()); };
    // Replaces the 1 stored at the start, now that cell backgrounds may have joined the clear
    // rect.
    frame.background_rect_count = count(frame.background_rects);
    frame.overlay_rect_count = count(frame.overlay_rects);
    frame.graphic_rect_count = count(frame.graphic_rects);
    frame.graphic_arc_count = count(frame.graphic_arcs);
    frame.text_run_count = count(frame.text_runs);
    frame.cursor_text_run_count = count(frame.cursor_text_runs);
    frame.decoration_count = count(frame.decorations);
    frame.cursor_count = count(frame.cursors);
    frame.viewport_overlay_rect_count = count(frame.viewport_overlay_rects);
    frame.image_quad_count = count(frame.image_quads);
    return frame;
}

} // namespace kzr_terminal::internal
