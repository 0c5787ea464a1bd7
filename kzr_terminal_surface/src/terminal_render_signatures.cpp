/*
 * Turns a finished render frame, with its snapshot and options, into byte strings in which equal
 * input gives equal bytes. Small writers append the fields of one element, write_list and spread
 * apply them to lists, and build_terminal_render_signatures fills the frame's layer descriptors
 * first and then, if asked, one descriptor per requested row. The frame's element lists, grid
 * size, dirty ranges and cell metrics are read here, so they must be filled in before the call.
 * Writers append to the array they are given, so the order of the calls is part of the result.
 */
#include "kzr_terminal/internal/terminal_render_signatures.h"

#include <algorithm>
#include <cmath>

namespace kzr_terminal::internal {

namespace {

using Writer = Terminal_signature_writer;

void write_rect(Writer& w, const QRectF& rect)
{
    w.f64(rect.x());
    w.f64(rect.y());
    w.f64(rect.width());
    w.f64(rect.height());
}

void write(Writer& w, const Terminal_render_rect& element)
{
    write_rect(w, element.rect);
    w.color(element.color);
    w.boolean(element.stroke);
}

void write(Writer& w, const Terminal_render_arc& element)
{
    w.i32(static_cast<std::int32_t>(element.kind));
    write_rect(w, element.rect);
    w.color(element.color);
    w.f64(element.stroke_width);
}

void write(Writer& w, const Terminal_render_decoration& element)
{
    w.u32(static_cast<std::uint32_t>(element.kind));
    write_rect(w, element.rect);
    w.color(element.color);
}

// Cursor shapes reach the rows they cover through spread; the frame-wide layers take the cursor's
// text runs but not these.
void write(Writer& w, const Terminal_render_cursor& element)
{
    w.u32(element.shape);
    write_rect(w, element.rect);
    w.color(element.color);
}

void write(Writer& w, const Terminal_render_text_run& run)
{
    w.i32(run.row);
    w.i32(run.source_line);
    w.u64(run.identity);
    w.u64(run.generation);
    w.i32(run.column);
    write_rect(w, run.rect);
    w.f64(run.clip_rect.x);
    w.f64(run.clip_rect.y);
    w.f64(run.clip_rect.width);
    w.f64(run.clip_rect.height);
    w.f64(run.baseline_origin.x());
    w.f64(run.baseline_origin.y());
    w.text(run.text);
    w.color(run.foreground);
    w.color(run.background);
    w.u32(run.style_index);
    w.u32(run.hyperlink_id);
    w.boolean(run.underline);
    w.boolean(run.strikethrough);
}

// The write overloads in this unnamed namespace are found by ordinary lookup where the template is
// defined, so one for a new element type must stand above it.
template <typename Element> void write_list(Writer& w, const std::vector<Element>& list)
{
    // The count comes first so that two lists in one layer stay apart: two rectangles and no arcs
    // give 2, the rectangles, then 0.
    w.i32(static_cast<std::int32_t>(list.size()));
    for (const Element& element : list)
        write(w, element);
}

void write_style_color(Writer& w, const Terminal_text_style_color& color)
{
    w.i32(static_cast<std::int32_t>(color.kind));
    w.i32(color.index);
    w.u32(color.rgba);
}

void write_preedit(Writer& w, const Ime_preedit_state& preedit)
{
    w.text(preedit.text);
    w.i32(preedit.cursor_position);
    w.boolean(preedit.active);
}

// The styles belong in these bytes because a cell's row bytes hold only its style index. When a
// style gets a new colour under the same index, the cell's bytes stay equal and this table is what
// changes.
QByteArray color_table(const Terminal_render_snapshot& s)
{
    QByteArray bytes;
    Writer w(bytes);
    w.u32(s.default_foreground);
    w.u32(s.default_background);
    w.u32(s.cursor_color);
    for (const std::uint32_t entry : s.palette)
        w.u32(entry);
    w.u32(static_cast<std::uint32_t>(s.styles.size()));
    for (const Terminal_text_style& style : s.styles) {
        write_style_color(w, style.foreground);
        write_style_color(w, style.background);
        w.u32(style.attributes);
    }
    return bytes;
}

QByteArray options_layer(const Terminal_render_options& o)
{
    QByteArray bytes;
    Writer w(bytes);
    for (const QColor* color :
        { &o.fallback_background, &o.preedit_foreground, &o.selection_background,
            &o.selection_foreground, &o.highlight_background, &o.highlight_foreground,
            &o.active_highlight_background, &o.active_highlight_foreground, &o.cursor_color,
            &o.preedit_background, &o.viewport_overlay_color })
        w.color(*color);
    w.boolean(o.cursor_shape_override);
    // With the override off the stored shape is masked to 0, so shapes 1 and 2 then give the same
    // bytes. The flag written before it keeps this apart from an override with shape 0.
    w.i32(o.cursor_shape_override ? o.cursor_shape : 0);
    w.boolean(o.cursor_blink_override);
    w.boolean(o.hide_cursor);
    // Blink is masked in the same way and counts only while its override is on.
    w.boolean(o.cursor_blink_override && o.cursor_blink);
    w.boolean(o.viewport_overlay_enabled);
    w.boolean(o.underline_hyperlinks);
    w.boolean(o.invert_brightness);
    w.i32(static_cast<std::int32_t>(o.text_renderer_policy));
    w.i32(o.subpixel_text_requested);
    return bytes;
}

// The rows [first, last) an element covers; none when it has no area.
std::pair<std::int32_t, std::int32_t> covered_rows(
    const QRectF& rect, double cell_height, std::int32_t rows)
{
    // The negated comparison makes a NaN size count as no area too.
    if (!(rect.width() > 0) || !(rect.height() > 0))
        return { 0, 0 };
    // Clamps before the cast, because converting a double outside the integer's range is
    // undefined. NaN and negative values become 0, and values from rows upward become rows.
    const auto clamp_row = [rows](double value) {
        if (!(value > 0))
            return 0;
        if (value >= rows)
            return rows;
        return static_cast<std::int32_t>(value);
    };
    // The first row rounds down and the end rounds up, so a partly covered row counts. With a cell
    // height of 20, y 30 and height 25 give floor(1.5) = 1 and ceil(2.75) = 3, which is rows 1 and
    // 2.
    return { clamp_row(std::floor(rect.y() / cell_height)),
        clamp_row(std::ceil((rect.y() + rect.height()) / cell_height)) };
}

// Appends each element to the signatures of the described rows it covers.
template <typename Element, typename Target>
void spread(const std::vector<Element>& list, const std::vector<std::int32_t>& slot,
    std::vector<Terminal_render_row_descriptor>& descriptors, double cell_height, std::int32_t rows,
    Target target)
{
    for (const Element& element : list) {
        const auto [first, last] = covered_rows(element.rect, cell_height, rows);
        for (std::int32_t row = first; row < last; ++row) {
            // slot maps a grid row to its descriptor index and holds -1 for rows that were not
            // requested. It has one entry per grid row, and covered_rows never returns an end
            // beyond that.
            const std::int32_t index = slot[static_cast<std::size_t>(row)];
            if (index < 0)
                continue;
            // A fresh writer on the same array continues after the bytes already there, so
            // elements stand in list order. The member pointer picks the layer.
            Writer w(descriptors[static_cast<std::size_t>(index)].*target);
            write(w, element);
        }
    }
}

// The end of a range is exclusive: first_row 2 with row_count 3 covers rows 2, 3 and 4. The sums
// are widened to 64 bits so that a large count cannot overflow.
bool row_is_dirty(
    const std::vector<Terminal_render_dirty_row_range>& ranges, std::int32_t rows, std::int32_t row)
{
    if (ranges.size() == 1 && ranges.front().first_row <= 0
        && std::int64_t { ranges.front().first_row } + ranges.front().row_count >= rows)
        return true;
    return std::any_of(
        ranges.begin(), ranges.end(), [row](const Terminal_render_dirty_row_range& r) {
            return row >= r.first_row
                && std::int64_t { row } < std::int64_t { r.first_row } + r.row_count;
        });
}

// Writes what the snapshot holds for one row: dirty flag, line provenance, cells and image slice.
// With provenance_valid set, row indexes the provenance list unchecked, so the grid must not have
// more rows than the snapshot.
void write_row_content(Writer& w, const Terminal_render_frame& frame,
    const Terminal_render_snapshot& s, bool provenance_valid, std::int32_t row)
{
    w.i32(row);
    w.boolean(row_is_dirty(frame.dirty_row_ranges, frame.grid_size.rows, row));
    // Without valid provenance only the line number is worked out; the other fields keep the
    // values they were constructed with.
    Terminal_render_line_provenance provenance;
    if (provenance_valid) {
        provenance = s.visible_line_provenance[static_cast<std::size_t>(row)];
    } else if (s.source) {
        provenance.line = static_cast<std::size_t>(row) < s.row_map.size()
            ? s.row_map[static_cast<std::size_t>(row)]
            : -1;
    } else {
        provenance.line = s.viewport.alternate_screen == 1
            ? row
            : std::int64_t { row } + s.viewport.scrollback_rows - s.viewport.offset_from_tail;
    }
    w.i64(provenance.line);
    w.u64(provenance.identity);
    w.u64(provenance.generation);
    w.u64(provenance.reserved);

    // The binary search needs the cells sorted by row, which validate_render_snapshot_flat_cells
    // checks. The two searches take their comparison arguments in opposite order, hence the two
    // lambdas.
    const auto first = std::lower_bound(s.cells.begin(), s.cells.end(), row,
        [](const Terminal_render_cell& cell, std::int32_t value) { return cell.row < value; });
    const auto last = std::upper_bound(first, s.cells.end(), row,
        [](std::int32_t value, const Terminal_render_cell& cell) { return value < cell.row; });
    // The cell count marks where the cells end and the optional image fields begin.
    w.i32(static_cast<std::int32_t>(last - first));
    for (auto cell = first; cell != last; ++cell) {
        w.i32(cell->row);
        w.i32(cell->column);
        w.i32(cell->width);
        w.boolean(cell->continuation);
        w.u32(cell->style_index);
        w.u32(cell->hyperlink_id);
        w.u32(static_cast<std::uint32_t>(cell->content_class));
        w.text(cell->text.to_string());
    }
    // The slice list is empty when the frame brought no usable image, so the row is checked
    // against its size first.
    if (static_cast<std::size_t>(row) < s.image_slices.size()) {
        const std::shared_ptr<const Terminal_image_slice>& slice =
            s.image_slices[static_cast<std::size_t>(row)];
        if (slice
            && terminal_render_image_slice_is_drawable(
                *slice, s.image_slices.size(), frame.grid_size.rows)) {
            // The content key stands for the pixels, which are not written, so a changed image
            // shows up here only through a new key, column or cell size.
            w.u64(slice->content_key);
            w.i32(slice->column);
            w.i32(slice->cell_pixel_width);
            w.i32(slice->cell_pixel_height);
        }
    }
}

} // namespace

// Writes the length in UTF-16 units and then the raw units, so "ab" gives 2 and four bytes. The
// length keeps "ab" followed by "c" apart from "a" followed by "bc". The units are in host byte
// order, and a null string gives the same bytes as an empty one.
void Terminal_signature_writer::text(const QString& value)
{
    const std::int64_t size = value.size();
    i64(size);
    if (size > 0)
        m_bytes.append(reinterpret_cast<const char*>(value.utf16()),
            static_cast<qsizetype>(size * static_cast<std::int64_t>(sizeof(char16_t))));
}

// Replaces all descriptors of the frame. Five layers are written on every call and eight more with
// describe_all_layers; rows are described only with describe_rows and a grid of at least one row.
// The row list is taken by value because it is filtered and sorted here.
void build_terminal_render_signatures(Terminal_render_frame& frame,
    const Terminal_render_snapshot& snapshot, const Terminal_render_options& options,
    const Ime_preedit_state& preedit, std::vector<std::int32_t> rows, bool describe_rows,
    bool describe_all_layers)
{
    Terminal_render_layer_descriptors& layers = frame.layer_descriptors;
    // Writers only append, so bytes from an earlier call must go first.
    layers = {};
    if (describe_all_layers) {
        Writer text_runs(layers.text_runs);
        write_list(text_runs, frame.text_runs);
        Writer backgrounds(layers.backgrounds);
        write_list(backgrounds, frame.background_rects);
        Writer graphics(layers.graphics);
        write_list(graphics, frame.graphic_rects);
        write_list(graphics, frame.graphic_arcs);
        Writer decorations(layers.decorations);
        write_list(decorations, frame.decorations);
        Writer cursor_text(layers.cursor_text);
        write_list(cursor_text, frame.cursor_text_runs);
        Writer overlays(layers.overlays);
        write_list(overlays, frame.overlay_rects);
        write_list(overlays, frame.touch_handle_rects);
        Writer preedit_layer(layers.preedit);
        write_preedit(preedit_layer, preedit);
        // Lists every run, also those without a link, whereas the row descriptors further down
        // record only runs with a nonzero id.
        Writer hyperlinks(layers.hyperlinks);
        hyperlinks.boolean(options.underline_hyperlinks);
        hyperlinks.i32(static_cast<std::int32_t>(frame.text_runs.size()));
        for (const Terminal_render_text_run& run : frame.text_runs) {
            hyperlinks.i32(run.row);
            hyperlinks.i32(run.column);
            hyperlinks.u32(run.hyperlink_id);
        }
    }
    Writer viewport_overlay(layers.viewport_overlay);
    write_list(viewport_overlay, frame.viewport_overlay_rects);
    viewport_overlay.boolean(snapshot.viewport_overlay);
    viewport_overlay.boolean(options.viewport_overlay_enabled);
    layers.color_table = color_table(snapshot);
    Writer reverse_video(layers.reverse_video);
    reverse_video.boolean(snapshot.reverse_video);
    layers.options = options_layer(options);
    Writer metrics(layers.metrics);
    metrics.f64(frame.cell_metrics.cell_width);
    metrics.f64(frame.cell_metrics.cell_height);
    metrics.f64(frame.cell_metrics.ascent);
    metrics.f64(frame.cell_metrics.descent);
    // Eight optional layers plus the five written on every call.
    frame.layer_descriptor_count = describe_all_layers ? 13 : 5;
    frame.color_table_signature = layers.color_table;

    // Cleared before the early return, so that a call without rows leaves no descriptors from the
    // previous one.
    frame.row_descriptors.clear();
    frame.row_descriptor_count = 0;
    const std::int32_t grid_rows = frame.grid_size.rows;
    if (!describe_rows || grid_rows < 1)
        return;
    // Rows outside the grid would index past slot. In a grid of 24 rows the request 5, -1, 5, 30,
    // 2 ends up as 2, 5; the sort must come before unique, which removes only neighbouring
    // duplicates.
    rows.erase(std::remove_if(rows.begin(), rows.end(),
                   [grid_rows](std::int32_t row) { return row < 0 || row >= grid_rows; }),
        rows.end());
    std::sort(rows.begin(), rows.end());
    rows.erase(std::unique(rows.begin(), rows.end()), rows.end());

    std::vector<Terminal_render_row_descriptor>& descriptors = frame.row_descriptors;
    std::vector<std::int32_t> slot(static_cast<std::size_t>(grid_rows), -1);
    // Sized once and not grown again, so the references and pointers into it taken below stay
    // valid.
    descriptors.resize(rows.size());
    const bool provenance_valid = render_snapshot_visible_line_provenance_is_valid(snapshot);
    const bool grid = grid_rows >= 1 && frame.grid_size.columns >= 1;
    // The preedit text belongs to the cursor's row, pulled into the grid if the cursor lies
    // outside. Without columns the value is -1, which matches no row.
    const std::int32_t preedit_row = grid ? std::clamp(snapshot.cursor.row, 0, grid_rows - 1) : -1;
    for (std::size_t i = 0; i < rows.size(); ++i) {
        const std::int32_t row = rows[i];
        slot[static_cast<std::size_t>(row)] = static_cast<std::int32_t>(i);
        Terminal_render_row_descriptor& descriptor = descriptors[i];
        descriptor.row = row;
        Writer content(descriptor.content);
        write_row_content(content, frame, snapshot, provenance_valid, row);
        Writer preedit_row_writer(descriptor.preedit);
        if (row == preedit_row && preedit.active && !preedit.text.isEmpty())
            write_preedit(preedit_row_writer, preedit);
        Writer hyperlinks(descriptor.hyperlinks);
        // The flag opens the row's hyperlink bytes; the loop over the text runs below appends the
        // links after it, so this loop has to run first.
        hyperlinks.boolean(options.underline_hyperlinks);
    }

    // Gives null for a row outside the grid or not requested, and the callers then skip the run.
    const auto described = [&](std::int32_t row) -> Terminal_render_row_descriptor* {
        if (row < 0 || row >= grid_rows || slot[static_cast<std::size_t>(row)] < 0)
            return nullptr;
        return &descriptors[static_cast<std::size_t>(slot[static_cast<std::size_t>(row)])];
    };
    for (const Terminal_render_text_run& run : frame.text_runs) {
        if (Terminal_render_row_descriptor* descriptor = described(run.row)) {
            Writer runs(descriptor->text_runs);
            write(runs, run);
            if (run.hyperlink_id != 0) {
                Writer hyperlinks(descriptor->hyperlinks);
                hyperlinks.i32(run.column);
                hyperlinks.u32(run.hyperlink_id);
            }
        }
    }
    const double cell_height = frame.cell_metrics.cell_height;
    using Row = Terminal_render_row_descriptor;
    spread(frame.background_rects, slot, descriptors, cell_height, grid_rows, &Row::backgrounds);
    spread(frame.graphic_rects, slot, descriptors, cell_height, grid_rows, &Row::graphics);
    spread(frame.graphic_arcs, slot, descriptors, cell_height, grid_rows, &Row::graphics);
    spread(frame.decorations, slot, descriptors, cell_height, grid_rows, &Row::decorations);
    // Cursor shapes go in before the cursor's text runs, which are appended to the same bytes.
    spread(frame.cursors, slot, descriptors, cell_height, grid_rows, &Row::cursors);
    for (const Terminal_render_text_run& run : frame.cursor_text_runs) {
        if (Terminal_render_row_descriptor* descriptor = described(run.row)) {
            Writer cursors(descriptor->cursors);
            write(cursors, run);
        }
    }
    spread(frame.overlay_rects, slot, descriptors, cell_height, grid_rows, &Row::overlays);
    frame.row_descriptor_count = static_cast<std::int32_t>(descriptors.size());
}

} // namespace kzr_terminal::internal
