/*
 * Turns the text runs of a captured frame into glyph instances appended to the node, trying the
 * cheapest route first. Plain ASCII runs that sit on their cells are drawn from a table of single
 * characters, once a probe has shown that the font shapes each of them alone. Other runs replay an
 * earlier shaping result from a cache where they can, and the rest are shaped, rasterised and, if
 * complete, stored. The routes meet in one function that appends an instance and its row together.
 * The epoch, font, scale and cell metrics take part in both the probe record and the cache keys,
 * so a change in them retires old results without a search.
 */
#include "kzr_terminal/internal/glyph_pass.h"

#include "kzr_terminal/internal/glyph_rasterization.h"
#include "kzr_terminal/internal/unicode_width.h"

#include <QColor>

#include <algorithm>
#include <cmath>
#include <cstring>

namespace kzr_terminal::internal {

namespace {

constexpr double k_tolerance = 0.001;

bool positive_finite(double value)
{
    return std::isfinite(value) && value > 0;
}

// A NaN on either side makes this false, and so do two equal infinities, so such values count as
// changed.
bool close(double a, double b)
{
    return std::abs(a - b) <= k_tolerance;
}

bool printable_ascii(char16_t unit)
{
    return unit >= 0x20 && unit <= 0x7E;
}

// Writes the value's bytes in memory order, fit for keys compared within this process. 0.0 and
// -0.0 make different keys, which costs a miss but gives no wrong hit.
template <typename T> void append_value(QByteArray& bytes, T value)
{
    bytes.append(reinterpret_cast<const char*>(&value), sizeof(value));
}

void append_string(QByteArray& bytes, const QString& text)
{
    const QByteArray utf8 = text.toUtf8();
    // The length goes first so that neighbouring fields cannot run together and make equal keys
    // from different values.
    append_value<std::int32_t>(bytes, static_cast<std::int32_t>(utf8.size()));
    bytes.append(utf8);
}

void count_shaping_call(Qsg_atlas_prepare_result& result)
{
    ++result.producer_summary.shaping_calls;
    ++result.render_summary.shaping_calls;
}

// The probe's checks, on cells at x = unit x cell width and the baseline at the ascent.
bool on_probe_cell(const Qsg_atlas_shaped_glyph_record& record, std::int64_t unit,
    const terminal_cell_metrics_t& metrics)
{
    // The pen is measured from the start of the run, so small errors in the advance add up: 0.0001
    // too much per character is 0.0012 at unit 12, which is over the tolerance.
    return close(record.pen_x, static_cast<double>(unit) * metrics.cell_width)
        && close(record.pen_y, metrics.ascent);
}

// A clip without area means that there is no clip, not that everything is hidden.
bool clip_active(const terminal_render_clip_t& clip)
{
    return clip.width > 0 && clip.height > 0;
}

// Decides whether a run may be drawn from the ASCII table. That route applies no clip and takes
// the text to fill its rect one cell per character, so whatever breaks this is turned away here. A
// true result also promises finite coordinates and table indexes from 0 to 94.
bool cell_stable_candidate(
    const Terminal_render_text_run& run, const terminal_cell_metrics_t& metrics)
{
    const QString& text = run.text;
    if (!std::all_of(
            text.begin(), text.end(), [](QChar c) { return printable_ascii(c.unicode()); }))
        return false;
    if (clip_active(run.clip_rect))
        return false;
    if (!(run.rect.width() > 0 && run.rect.height() > 0))
        return false;
    if (!positive_finite(metrics.cell_width) || !positive_finite(metrics.cell_height)
        || !std::isfinite(metrics.ascent))
        return false;
    if (run.hyperlink_id != 0 || run.underline || run.strikethrough)
        return false;
    if (!std::isfinite(run.baseline_origin.x()) || !std::isfinite(run.baseline_origin.y()))
        return false;
    // The width must be as many cells as there are characters: five characters in cells 8 wide
    // need a rect 40 wide. 40.0005 still passes below and 40.002 does not. The negated test also
    // refuses NaN.
    const double n = qsg_atlas_round(run.rect.width() / metrics.cell_width);
    if (!(n >= 1) || n != static_cast<double>(text.size()))
        return false;
    return std::abs(run.rect.width() - n * metrics.cell_width) <= k_tolerance
        && std::abs(run.baseline_origin.x() - run.rect.x()) <= k_tolerance;
}

// Red, green and blue are stored without being multiplied by alpha. Alpha is limited to 1 and
// rounded to steps of 1/255: full alpha at opacity 0.25 gives 63.75, which becomes 64/255.
void glyph_color(const QColor& foreground, double opacity, float (&color)[4])
{
    const double alpha = foreground.alphaF() * opacity;
    color[0] = static_cast<float>(foreground.redF());
    color[1] = static_cast<float>(foreground.greenF());
    color[2] = static_cast<float>(foreground.blueF());
    color[3] =
        alpha < 0 ? 0.0F : static_cast<float>(qsg_atlas_round(std::min(alpha, 1.0) * 255) / 255);
}

// Holds the part of a cache key that is the same for all runs of a frame. The epoch belongs in it
// because cached runs keep atlas slots, which mean nothing after the atlas starts over.
QByteArray font_prefix_for(const Captured_atlas_frame& frame)
{
    QByteArray prefix;
    append_value<std::uint64_t>(prefix, frame.atlas_epoch);
    append_string(prefix, frame.font.toString());
    append_value(prefix, frame.cell_metrics.cell_width);
    append_value(prefix, frame.cell_metrics.cell_height);
    append_value(prefix, frame.cell_metrics.ascent);
    append_value(prefix, frame.cell_metrics.descent);
    append_value(prefix, qsg_atlas_effective_scale(frame.device_pixel_ratio));
    return prefix;
}

// Written into a buffer the pass reuses: every cacheable run builds one, and most only look.
void shaped_run_key(QByteArray& key, const Terminal_render_text_run& run,
    const terminal_cell_metrics_t& metrics, std::int32_t mode, const QByteArray& font_prefix)
{
    // Keeps the allocation for the next run, which clear() would give up.
    key.resize(0);
    const QString& text = run.text;
    if (std::all_of(text.begin(), text.end(), [](QChar c) { return c.unicode() < 0x80; })) {
        // ASCII is its own UTF-8.
        append_value<std::int32_t>(key, static_cast<std::int32_t>(text.size()));
        // Both branches write a length and then UTF-8 bytes, but this one fills the buffer
        // directly and needs no temporary array.
        const qsizetype at = key.size();
        key.resize(at + text.size());
        std::transform(text.begin(), text.end(), key.begin() + at,
            [](QChar c) { return static_cast<char>(c.unicode()); });
    } else {
        append_string(key, text);
    }
    // Only whether the rect has an area goes into the key, not its exact size. Colour and clip are
    // left out too, as they are applied anew at each draw.
    append_value<std::int32_t>(key, run.rect.width() > 0 && run.rect.height() > 0 ? 1 : 0);
    append_value<std::int32_t>(key, run.column_count(metrics));
    // The distance between rect and baseline is used instead of either position, so the same text
    // elsewhere on the screen finds the same entry.
    append_value<double>(key, run.rect.x() - run.baseline_origin.x());
    append_value<std::int32_t>(key, mode);
    key.append(font_prefix);
}

// Table records come from the probe's made-up run, so the identity of the run being drawn has to
// be written over theirs before rasterising.
void copy_run_identity(Qsg_atlas_shaped_glyph_record& record, const Terminal_render_text_run& run,
    std::int32_t run_index, std::int32_t mode)
{
    record.run_index = run_index;
    record.cursor_text = mode == 1;
    record.row = run.row;
    record.source_line = run.source_line;
    record.identity = run.identity;
    record.generation = run.generation;
}

// The records of one glyph run share a face; its copy at the physical size is made once.
class Sized_font_cache {
public:
    // The reference is to a single remembered font and changes meaning when a record with another
    // face or size is asked for. Use it before the next such call. Records that alternate between
    // two faces rebuild the copy each time.
    const QRawFont& font_for(const Qsg_atlas_shaped_glyph_record& record)
    {
        if (!m_valid || m_font_source != record.raw_font || m_pixel_size != record.pixel_size) {
            m_font_source = record.raw_font;
            m_pixel_size = record.pixel_size;
            m_font = record.raw_font;
            m_font.setPixelSize(record.pixel_size);
            m_valid = true;
        }
        return m_font;
    }

private:
    bool m_valid = false;
    QRawFont m_font_source;
    double m_pixel_size = 0;
    QRawFont m_font;
};

// The two LCD codes agree with glyph_coverage_lcd_order. Colour images get 3, and the remaining
// kinds share 0.
float kind_code_of(Glyph_coverage_kind kind)
{
    switch (kind) {
    case Glyph_coverage_kind::lcd_rgb_mask:
        return 1;
    case Glyph_coverage_kind::lcd_bgr_mask:
        return 2;
    case Glyph_coverage_kind::color_image:
        return 3;
    default:
        return 0;
    }
}

// What an instance needs of its slot, fixed for a pass: the texture rect as fractions of the
// page, the image size in item units, the offset, and the atlas info.
struct Slot_geometry {
    float texture[4] = {};
    double width = 0;
    double height = 0;
    // Still in physical pixels, unlike width and height: it is added to the scaled pen before the
    // sum is divided by the scale.
    double offset_x = 0;
    double offset_y = 0;
    float kind_code = 0;
    float layer = 0;
    std::int32_t kind = -1;
    std::int32_t page = 0;
    // The face of the table entry it was made for.
    const QString* face = nullptr;
};

// The atlas info and counters' part.
void slot_info(const Glyph_atlas_slot& slot, Slot_geometry& g)
{
    g.kind_code = kind_code_of(slot.coverage_kind);
    g.layer = static_cast<float>(std::max(slot.page, 0));
    const auto kind = static_cast<std::int32_t>(slot.coverage_kind);
    // The kind is used as an index into the per-kind counters. A value outside 0 to 6 becomes -1,
    // and the glyph is drawn but not counted by kind.
    g.kind = kind >= 0 && kind <= 6 ? kind : -1;
    g.page = slot.page;
}

// A 10 x 20 slot at (13, 1) on a 256 x 256 page, at scale 2, starts at 13/256 across the page,
// covers 10/256 of it and is drawn 5 x 10 units large.
Slot_geometry slot_geometry(const Glyph_atlas_slot& slot, double scale, double inverse_page_width,
    double inverse_page_height)
{
    Slot_geometry g;
    const double w = std::max(slot.rect.width(), 0);
    const double h = std::max(slot.rect.height(), 0);
    g.texture[0] = static_cast<float>(slot.rect.left() * inverse_page_width);
    g.texture[1] = static_cast<float>(slot.rect.top() * inverse_page_height);
    g.texture[2] = static_cast<float>(w * inverse_page_width);
    g.texture[3] = static_cast<float>(h * inverse_page_height);
    g.width = w / scale;
    g.height = h / scale;
    g.offset_x = slot.offset.x();
    g.offset_y = slot.offset.y();
    slot_info(slot, g);
    return g;
}

// Appends one instance and its row, counting it under its kind and page. Every drawn glyph comes
// through here, so it is kept inline.
[[gnu::always_inline]] inline void emit_instance(Qsg_atlas_node_state& node,
    Qsg_atlas_frame_build_summary& summary, const double (&rect)[4], const float (&texture)[4],
    const Slot_geometry& g, const float (&color)[4], std::int32_t row)
{
    if (g.kind >= 0)
        ++summary.glyph_instances_by_kind[static_cast<std::size_t>(g.kind)];
    summary.largest_glyph_page = std::max(summary.largest_glyph_page, g.page);
    node.raw_glyph_instances.push_back(
        { { static_cast<float>(rect[0]), static_cast<float>(rect[1]), static_cast<float>(rect[2]),
              static_cast<float>(rect[3]) },
            { texture[0], texture[1], texture[2], texture[3] },
            { color[0], color[1], color[2], color[3] }, { g.kind_code, g.layer, 0, 0 } });
    // Must go with each push above: entry i here is the row of instance i.
    node.raw_glyph_instance_rows.push_back(row);
}

std::int32_t instance_row(const Qsg_atlas_node_state& node, const Terminal_render_text_run& run)
{
    // Rows outside the node's grid all get -2, which cannot be mistaken for a real row.
    return run.row >= 0 && run.row < node.row_count ? run.row : -2;
}

// Scratch state for one pass, with references to the caller's node and result. It must not be
// copied, because table_ready points into table_geometry of this same object. The pass fills it by
// position, so the member order matters.
struct Pass_context {
    Qsg_atlas_node_state& node;
    Qsg_atlas_prepare_result& result;
    const terminal_cell_metrics_t& metrics;
    double ratio = 1;
    double inverse_page_width = 0;
    double inverse_page_height = 0;
    // The face noted last: a pass mostly draws from one face, and a set insert per glyph would
    // cost more than the glyph.
    QString last_noted_face;
    QByteArray key;
    Sized_font_cache fonts;
    // The table's inked, stored glyphs as this pass draws them, made as characters are first met.
    std::array<Slot_geometry, k_qsg_atlas_ascii_table_size> table_geometry {};
    // Null until a character has a stored slot and its geometry has been made. Characters without
    // ink stay null.
    std::array<const Slot_geometry*, k_qsg_atlas_ascii_table_size> table_ready {};

    // Call it only for an entry with a valid slot, since the geometry is kept for the rest of the
    // pass and not looked at again.
    const Slot_geometry* table_slot(std::size_t index, const Qsg_atlas_ascii_glyph_entry& entry)
    {
        table_geometry[index] = slot_geometry(
            entry.slot, qsg_atlas_effective_scale(ratio), inverse_page_width, inverse_page_height);
        table_geometry[index].face = &entry.record.face_id;
        table_ready[index] = &table_geometry[index];
        return table_ready[index];
    }

    void note_face(const QString& face_id)
    {
        // Sharing is a pointer test and settles the usual case; equal text in separate strings is
        // caught by the second test. Going back to an earlier face notes it again, which does no
        // harm in a set.
        if (last_noted_face.isSharedWith(face_id) || last_noted_face == face_id)
            return;
        qsg_atlas_note_face_id(face_id, result);
        last_noted_face = face_id;
    }
};

// Remembers its answer at two levels. The answer on the node is -1 for not asked, 0 for no and 1
// for yes, and spares even the comparisons below. The probe record outlives it and is reused while
// epoch, layout font, scale and metrics still match, so a steady font is shaped for the probe once
// and not in each frame.
bool probe_answer(Qsg_atlas_node_state& node, Qsg_atlas_prepare_result& result)
{
    if (node.ascii_probe_answer >= 0)
        return node.ascii_probe_answer == 1;
    const Captured_atlas_frame& frame = node.current_frame;
    const terminal_cell_metrics_t& metrics = frame.cell_metrics;
    const double scale = qsg_atlas_effective_scale(frame.device_pixel_ratio);
    const QFont layout_font = qsg_atlas_cell_stable_ascii_layout_font(frame.font);
    const QString font_key = layout_font.key();
    Qsg_atlas_ascii_probe_record& probe = node.ascii_probe;
    const bool current = probe.valid && probe.epoch == frame.atlas_epoch
        && probe.font_key == font_key && close(probe.scale, scale)
        && close(probe.metrics.cell_width, metrics.cell_width)
        && close(probe.metrics.cell_height, metrics.cell_height)
        && close(probe.metrics.ascent, metrics.ascent)
        && close(probe.metrics.descent, metrics.descent);
    if (!current) {
        // The old entries hold records and slots made under other conditions, so they must go
        // before the table is filled again.
        node.ascii_table = {};
        probe = { true, frame.atlas_epoch, font_key, scale, metrics, false };

        Terminal_render_text_run synthetic;
        synthetic.text = qsg_atlas_ascii_probe_text();
        // 95 cells, one for each character from 0x20 to 0x7E, laid out as a real run would be.
        synthetic.rect = QRectF(0, 0, 95 * metrics.cell_width, metrics.cell_height);
        synthetic.baseline_origin = QPointF(0, metrics.ascent);
        synthetic.foreground = Qt::white;
        synthetic.background = Qt::transparent;
        count_shaping_call(result);
        bool stable = qsg_atlas_ascii_probe_fill_table(
            qsg_atlas_shape_text_run(synthetic, layout_font, metrics, scale, -1, false), metrics,
            node.ascii_table);
        // The second text is compared glyph by glyph with the table, so it makes sense only after
        // the first has filled it. If either fails, the table may be partly filled, but the
        // negative answer keeps it from being drawn.
        if (stable) {
            synthetic.text = qsg_atlas_ascii_ligature_probe_text();
            synthetic.rect.setWidth(
                static_cast<double>(synthetic.text.size()) * metrics.cell_width);
            count_shaping_call(result);
            stable = qsg_atlas_ascii_probe_check_ligatures(
                qsg_atlas_shape_text_run(synthetic, layout_font, metrics, scale, -1, false),
                metrics, node.ascii_table);
        }
        probe.cell_stable = stable;
    }
    node.ascii_probe_answer = probe.cell_stable ? 1 : 0;
    return probe.cell_stable;
}

// Draws a run that cell_stable_candidate accepted, after probe_answer said yes; neither is checked
// again. In "hello" with nothing stored, h, e, l and o are rasterised once each, and the second l
// takes the short way with the slot the first one left in the table.
void draw_table_run(Pass_context& context, const Terminal_render_text_run& run,
    std::int32_t run_index, std::int32_t mode, const float (&color)[4])
{
    Qsg_atlas_node_state& node = context.node;
    Qsg_atlas_producer_summary& producer = context.result.producer_summary;
    const double cell_width = context.metrics.cell_width;
    const char16_t* units = reinterpret_cast<const char16_t*>(run.text.utf16());
    const double scale = qsg_atlas_effective_scale(context.ratio);
    // The pen on its cell snapped to the physical grid, then taken as whole physical pixels, is
    // the cell's position rounded once: round(round(c s) / s x s) is round(c s) for every
    // coordinate a grid has. A candidate's rect and baseline are finite.
    const auto physical = [scale](double c) { return qsg_atlas_round(c * scale); };
    // One baseline serves the whole run, so this is worked out once.
    const double pen_y_physical = physical(run.baseline_origin.y());
    const std::int32_t row = instance_row(node, run);
    std::int32_t drawn = 0;
    for (qsizetype i = 0; i < run.text.size(); ++i) {
        // 'A' is 0x41 and lands at 33. A character outside the printable range would index beyond
        // the table.
        const std::size_t index = units[i] - 0x20;
        const Slot_geometry* g = context.table_ready[index];
        Qsg_atlas_ascii_glyph_entry& entry = node.ascii_table[index];
        if (g == nullptr) {
            // A space needs no instance, but i still moves on, so the next character keeps its
            // cell.
            if (!entry.has_ink)
                continue;
            if (entry.slot.is_valid())
                g = context.table_slot(index, entry);
        }
        if (g != nullptr) {
            // What appending with a snapped pen and no clip computes, without its checks.
            const double rect[4] = { (physical(run.rect.x() + static_cast<double>(i) * cell_width)
                                         + g->offset_x)
                    / scale,
                (pen_y_physical + g->offset_y) / scale, g->width, g->height };
            context.note_face(*g->face);
            emit_instance(node, context.result.build_summary, rect, g->texture, *g, color, row);
            ++producer.glyphs_drawn_without_rasterising;
            ++drawn;
            continue;
        }
        // A copy, because the table entry must stay free of this run's position for the runs that
        // come after.
        Qsg_atlas_shaped_glyph_record record = entry.record;
        copy_run_identity(record, run, run_index, mode);
        record.run_column = run.column;
        record.column = run.column + static_cast<std::int32_t>(i);
        record.column_span = 1;
        record.string_start = i;
        record.string_end = i + 1;
        const qsg_atlas_pen_t pen = qsg_atlas_cell_stable_pen_position(
            record, run, cell_width, record.pen_x, record.pen_y, context.ratio);
        context.note_face(entry.record.face_id);
        ++producer.rasterisation_requests;
        // Stored back into the table, so later uses of this character, in later frames too, skip
        // rasterising. An invalid slot leaves the character to be tried again at its next
        // appearance.
        entry.slot = qsg_atlas_rasterize_glyph(node.working_atlas_cache, node, record,
            context.fonts.font_for(entry.record), Glyph_image_presentation::text, context.result);
        if (entry.slot.is_valid()) {
            // The flags are both true because the pen came snapped and a candidate has no clip.
            qsg_atlas_append_glyph_instance(node, entry.slot, run, color, context.result, true,
                true, pen.x, pen.y, context.ratio, context.inverse_page_width,
                context.inverse_page_height);
            ++drawn;
        }
    }
    ++producer.table_runs;
    ++producer.completed_table_runs;
    ++producer.runs_drawn_without_shaping;
    // Includes the glyphs rasterised above, since those were not shaped either.
    producer.glyphs_drawn_without_shaping += drawn;
}

// Replays a stored run at a new place. Each glyph in the entry already has a valid slot, because
// incomplete runs are not stored, so neither shaping nor rasterising is needed.
void draw_cached_run(Pass_context& context, const Terminal_render_text_run& run,
    const Qsg_atlas_shaped_run_entry& entry, const float (&color)[4])
{
    Qsg_atlas_producer_summary& producer = context.result.producer_summary;
    // The stored pens belong to the place where the run was first shaped. If its baseline was at
    // 16 and is now at 80, a pen stored as 24 moves by 64 to 88.
    const double dx = run.baseline_origin.x() - entry.baseline.x();
    const double dy = run.baseline_origin.y() - entry.baseline.y();
    // The records keep their faces; only where they land changes, so nothing is copied.
    for (const Qsg_atlas_cached_glyph& cached : entry.glyphs) {
        const Qsg_atlas_shaped_glyph_record& record = cached.record;
        // Columns move the same way: a glyph in column 5 of a run that began at column 2 is in
        // column 13 when the run begins at 10.
        const qsg_atlas_glyph_cell_t cell { record.column + (run.column - record.run_column),
            record.column_span, record.string_start, record.string_end };
        const qsg_atlas_pen_t pen = qsg_atlas_cell_stable_pen_position(cell, run,
            context.metrics.cell_width, record.pen_x + dx, record.pen_y + dy, context.ratio);
        // Snapping and clipping stay on, since the clip is no part of the key and may differ from
        // that of the run first shaped.
        qsg_atlas_append_glyph_instance(context.node, cached.slot, run, color, context.result,
            false, false, pen.x, pen.y, context.ratio, context.inverse_page_width,
            context.inverse_page_height);
        context.note_face(cached.record.face_id);
        ++producer.glyphs_drawn_without_rasterising;
    }
    ++producer.runs_drawn_without_shaping;
    producer.glyphs_drawn_without_shaping += static_cast<std::int32_t>(entry.glyphs.size());
}

// Looks only at the characters the glyph came from, so a letter beside an emoji in the same run
// stays a text glyph. An empty range, or one that starts outside the text, gives false.
bool cluster_has_emoji_presentation(
    const QString& text, const Qsg_atlas_shaped_glyph_record& record)
{
    const std::int64_t length = text.size();
    if (!(record.string_start >= 0 && record.string_start < record.string_end
            && record.string_start < length))
        return false;
    // A range may end beyond the text, so it is cut to the length before the substring is taken.
    const std::int64_t end = std::min(record.string_end, length);
    return qsg_atlas_text_has_emoji_presentation(
        text.mid(static_cast<qsizetype>(record.string_start),
            static_cast<qsizetype>(end - record.string_start)));
}

} // namespace

// Handles one list of runs and returns the range of instances it added, so several passes can
// share the node's vectors. Mode 1 marks the glyphs as cursor text and is part of the cache key.
qsg_atlas_glyph_pass_ranges_t qsg_atlas_run_glyph_pass(Qsg_atlas_node_state& node,
    const std::vector<Terminal_render_text_run>& runs, Qsg_atlas_prepare_result& result,
    std::int32_t mode, QByteArray& font_prefix, double opacity, Hierarchical_profiler*)
{
    const Captured_atlas_frame& frame = node.current_frame;
    // An empty prefix starts a new frame: it is built here and the probe's answer is asked for
    // again. A filled one is taken as it stands, so the caller may hand it to further passes of
    // the same frame but must empty it when the frame changes.
    if (font_prefix.isEmpty()) {
        font_prefix = font_prefix_for(frame);
        node.ascii_probe_answer = -1;
    }
    const QSize page = node.working_atlas_cache.page_size();
    // Reciprocals save a division per glyph, and a page without size gives 0 instead of dividing
    // by zero.
    Pass_context context { node, result, frame.cell_metrics, frame.device_pixel_ratio,
        page.width() > 0 ? 1.0 / page.width() : 0.0, page.height() > 0 ? 1.0 / page.height() : 0.0,
        {}, {}, {} };
    const double scale = qsg_atlas_effective_scale(frame.device_pixel_ratio);
    Qsg_atlas_producer_summary& producer = result.producer_summary;
    Qsg_atlas_render_summary& render = result.render_summary;
    const std::size_t first = node.raw_glyph_instances.size();

    for (std::size_t k = 0; k < runs.size(); ++k) {
        const Terminal_render_text_run& run = runs[k];
        const auto run_index = static_cast<std::int32_t>(k);
        ++producer.runs;
        if (run.text.isEmpty()) {
            ++producer.empty_runs;
            continue;
        }
        // Under this policy runs are counted but yield no instances here.
        if (frame.options.text_renderer_policy == Terminal_text_renderer_policy::msdf)
            continue;
        float color[4];
        glyph_color(run.foreground, opacity, color);

        // Comes before the cache because a table run needs no key. A candidate whose font failed
        // the probe goes on to the cache like other runs.
        if (cell_stable_candidate(run, frame.cell_metrics)) {
            ++producer.cell_stable_candidates;
            if (probe_answer(node, result)) {
                draw_table_run(context, run, run_index, mode, color);
                continue;
            }
            ++producer.table_fallbacks;
        }

        // Identity 0 keeps a run out of the cache, and it is shaped each time. The identity itself
        // is not in the key, so different runs with the same text and layout share one entry.
        const bool cacheable = run.identity != 0;
        QByteArray& key = context.key;
        if (cacheable) {
            shaped_run_key(key, run, frame.cell_metrics, mode, font_prefix);
            ++producer.cache_lookups;
            if (const auto found = node.shaped_run_cache.find(key);
                found != node.shaped_run_cache.end()) {
                ++producer.cache_hits;
                found->second.last_used = node.frame_counter;
                // The text is not scanned on a hit, so the entry has to remember that it counts as
                // an emoji run.
                if (found->second.has_emoji)
                    ++result.build_summary.emoji_runs;
                draw_cached_run(context, run, found->second, color);
                continue;
            }
            ++producer.cache_misses;
        }

        bool emoji_run = false;
        // Pure ASCII text skips the costlier width analysis. A digit with an emoji variation
        // selector is not lost, as the selector itself is above 0x80.
        if (std::any_of(
                run.text.begin(), run.text.end(), [](QChar c) { return c.unicode() >= 0x80; })) {
            ++producer.non_ascii_runs;
            if (qsg_atlas_text_has_emoji_presentation(run.text)) {
                ++result.build_summary.emoji_runs;
                emoji_run = true;
            }
        }

        count_shaping_call(result);
        const Qsg_atlas_shaped_text_run_result shaped = qsg_atlas_shape_text_run(
            run, frame.font, frame.cell_metrics, scale, run_index, mode == 1);
        const auto records = static_cast<std::int32_t>(shaped.records.size());
        producer.shaped_glyph_records += records;
        render.shaped_glyph_records += records;
        render.missing_string_indexes += shaped.missing_string_indexes;
        render.clamped_string_indexes += shaped.clamped_string_indexes;

        // Turns false when a glyph with ink gets no slot. Storing such a run would repeat the gap
        // on each hit, while leaving it out gives the glyph another chance.
        bool storable = true;
        std::vector<Qsg_atlas_cached_glyph> glyphs;
        for (const Qsg_atlas_shaped_glyph_record& record : shaped.records) {
            // Glyphs without ink need no slot and do not stop the run from being stored. A run of
            // nothing else is stored with an empty list, and a later hit draws nothing without
            // shaping it again.
            if (!(record.bounds.width() > 0 && record.bounds.height() > 0))
                continue;
            const QRawFont& font = context.fonts.font_for(record);
            context.note_face(record.face_id);
            Glyph_image_presentation presentation = Glyph_image_presentation::text;
            // The check per cluster is made only when the whole text contains an emoji
            // presentation at all.
            if (emoji_run) {
                ++producer.emoji_checks;
                if (cluster_has_emoji_presentation(run.text, record))
                    presentation = Glyph_image_presentation::color;
            }
            ++producer.rasterisation_requests;
            const Glyph_atlas_slot slot = qsg_atlas_rasterize_glyph(
                node.working_atlas_cache, node, record, font, presentation, result);
            if (!slot.is_valid()) {
                storable = false;
                continue;
            }
            const qsg_atlas_pen_t pen = qsg_atlas_cell_stable_pen_position(record, run,
                frame.cell_metrics.cell_width, record.pen_x, record.pen_y, context.ratio);
            qsg_atlas_append_glyph_instance(node, slot, run, color, result, false, false, pen.x,
                pen.y, context.ratio, context.inverse_page_width, context.inverse_page_height);
            // The record keeps its original pen, which goes with the baseline stored in the entry
            // below; draw_cached_run works from their difference.
            glyphs.push_back({ record, presentation, slot });
        }
        if (cacheable && storable) {
            node.shaped_run_cache.insert_or_assign(key,
                Qsg_atlas_shaped_run_entry {
                    run.baseline_origin, std::move(glyphs), node.frame_counter, emoji_run });
            ++producer.cache_stores;
        }
    }

    qsg_atlas_glyph_pass_ranges_t ranges;
    ranges.glyphs.first = static_cast<std::int32_t>(first);
    // Measured from the size noted before the loop, so skipped, clipped and failed glyphs are not
    // in the count.
    ranges.glyphs.count = static_cast<std::int32_t>(node.raw_glyph_instances.size() - first);
    ranges.msdf.first = 0;
    ranges.msdf.count = 0;
    return ranges;
}

// The general way to append a glyph, with snapping, clipping and the off-grid count. A caller that
// passes the snapped flag only skips the count; the pen is still rounded.
void qsg_atlas_append_glyph_instance(Qsg_atlas_node_state& node, const Glyph_atlas_slot& slot,
    const Terminal_render_text_run& run, const float (&color)[4],
    Qsg_atlas_prepare_result& statistics, bool pen_already_snapped, bool clip_disabled,
    double pen_x, double pen_y, double device_pixel_ratio, double inverse_page_width,
    double inverse_page_height)
{
    Qsg_atlas_frame_build_summary& summary = statistics.build_summary;
    const double s = qsg_atlas_effective_scale(device_pixel_ratio);
    if (!pen_already_snapped) {
        const auto off_grid = [](double value) {
            return !std::isfinite(value) || std::abs(value - qsg_atlas_round(value)) > k_tolerance;
        };
        // The test is made in physical pixels: a pen at 10 with scale 1.5 is at 15 and on the
        // grid, while 10.3 with scale 1 is off it. Such a glyph is counted and then drawn at the
        // rounded place.
        if (off_grid(s * pen_x) || off_grid(s * pen_y))
            ++summary.off_grid_pens;
    }
    // Only the kind and page are filled in. The sizes stay 0, because emit_instance takes the rect
    // and texture from its other arguments.
    Slot_geometry g;
    slot_info(slot, g);
    // Snapping the pen and then taking it as whole physical pixels rounds it once: the rect of
    // qsg_atlas_snapped_glyph_draw_rect without its second rounding.
    const auto physical = [s](double c) {
        const double scaled = c * s;
        // A pen that is not finite becomes 0. The limit lies just under 2 to the power 53, up to
        // which a double can hold each whole number.
        return std::isfinite(scaled) ? std::clamp(qsg_atlas_round(scaled), -9.0e15, 9.0e15) : 0.0;
    };
    const double w = std::max(slot.rect.width(), 0);
    const double h = std::max(slot.rect.height(), 0);
    // At scale 2 a pen at 10.3 is at 20.6, rounds to 21, and with an offset of 1 becomes 22, or 11
    // units.
    QRectF rect((physical(pen_x) + slot.offset.x()) / s, (physical(pen_y) + slot.offset.y()) / s,
        w / s, h / s);
    QRectF texture(slot.rect.left() * inverse_page_width, slot.rect.top() * inverse_page_height,
        w * inverse_page_width, h * inverse_page_height);
    if (!clip_disabled && clip_active(run.clip_rect)) {
        const QRectF clip(
            run.clip_rect.x, run.clip_rect.y, run.clip_rect.width, run.clip_rect.height);
        const QRectF clipped = rect.intersected(clip);
        // A glyph wholly outside its clip adds no instance, no row and no count. This also catches
        // an image without area, so the divisions below are never by zero.
        if (clipped.isEmpty())
            return;
        const double sx = texture.width() / rect.width();
        const double sy = texture.height() / rect.height();
        // The texture is cut in the same proportion as the rect: for a glyph 8 wide at x 10 and a
        // clip starting at 12, it moves in by 2/8 of its width. This needs the uncut rect, so it
        // comes before the assignment below.
        texture = QRectF(texture.x() + (clipped.x() - rect.x()) * sx,
            texture.y() + (clipped.y() - rect.y()) * sy, clipped.width() * sx,
            clipped.height() * sy);
        rect = clipped;
    }
    const double rect_values[4] = { rect.x(), rect.y(), rect.width(), rect.height() };
    const float texture_values[4] = { static_cast<float>(texture.x()),
        static_cast<float>(texture.y()), static_cast<float>(texture.width()),
        static_cast<float>(texture.height()) };
    emit_instance(node, summary, rect_values, texture_values, g, color, instance_row(node, run));
}

// One scalar is enough, whether it is an emoji by its width class or is only presented as one.
bool qsg_atlas_text_has_emoji_presentation(const QString& text)
{
    const utf8_width_t measured = measure_utf8_width(text.toUtf8());
    return std::any_of(
        measured.scalars.begin(), measured.scalars.end(), [](const utf8_scalar_width_t& scalar) {
            return scalar.width_class == Unicode_width_class::emoji
                || scalar.presentation == Unicode_presentation::emoji;
        });
}

// A face counts as a fallback only when the result already names a main face and this is another
// one. Until then it is recorded as used and nothing more.
void qsg_atlas_note_face_id(const QString& face_id, Qsg_atlas_prepare_result& result)
{
    if (face_id.isEmpty())
        return;
    result.used_face_ids.insert(face_id);
    if (!result.face_id.isEmpty() && result.face_id != face_id)
        result.fallback_face_ids.insert(face_id);
}

// The character at position p is 0x20 + p, so a position in this text is also an index into the
// ASCII table.
QString qsg_atlas_ascii_probe_text()
{
    QString text;
    text.reserve(95);
    for (char16_t c = 0x20; c <= 0x7E; ++c)
        text.append(QChar(c));
    return text;
}

QString qsg_atlas_ascii_ligature_probe_text()
{
    // Puts pairs and triples that programming fonts like to join after the plain characters, which
    // makes 95 + 20 = 115 in all.
    return qsg_atlas_ascii_probe_text() + QStringLiteral("==!=->=><=>=::///www");
}

// Succeeds only if each record stands for exactly one character, in that character's cell and once
// only. It writes as it goes, so after a false result the table must not be used.
bool qsg_atlas_ascii_probe_fill_table(const Qsg_atlas_shaped_text_run_result& shaped,
    terminal_cell_metrics_t metrics, Qsg_atlas_ascii_table& table)
{
    if (shaped.missing_string_indexes != 0 || shaped.clamped_string_indexes != 0)
        return false;
    std::array<bool, k_qsg_atlas_ascii_table_size> seen {};
    for (const Qsg_atlas_shaped_glyph_record& record : shaped.records) {
        const std::int64_t p = record.string_start;
        // The range tests come first because the position is then used as an index into seen.
        if (p < 0 || p >= 95 || record.string_end != p + 1 || seen[static_cast<std::size_t>(p)]
            || !on_probe_cell(record, p, metrics))
            return false;
        seen[static_cast<std::size_t>(p)] = true;
        Qsg_atlas_ascii_glyph_entry& entry = table[static_cast<std::size_t>(p)];
        entry.record = record;
        // No image exists yet; draw_table_run makes it when the character is first drawn.
        entry.slot = {};
        entry.has_ink = record.bounds.width() > 0 && record.bounds.height() > 0;
    }
    // Starts at 1, so this step does not require the shaper to return a glyph for the space.
    return std::all_of(seen.begin() + 1, seen.end(), [](bool present) { return present; });
}

// Asks whether characters keep their own glyphs next to each other. If "->" becomes one glyph, its
// range of two characters fails; if it becomes two altered glyphs, their indexes differ from the
// table.
bool qsg_atlas_ascii_probe_check_ligatures(const Qsg_atlas_shaped_text_run_result& shaped,
    terminal_cell_metrics_t metrics, const Qsg_atlas_ascii_table& table)
{
    if (shaped.missing_string_indexes != 0 || shaped.clamped_string_indexes != 0)
        return false;
    const QString text = qsg_atlas_ascii_ligature_probe_text();
    const std::int64_t length = text.size();
    std::vector<bool> covered(static_cast<std::size_t>(length), false);
    for (const Qsg_atlas_shaped_glyph_record& record : shaped.records) {
        const std::int64_t p = record.string_start;
        if (p < 0 || p >= length || record.string_end != p + 1)
            return false;
        const char16_t unit = text[static_cast<qsizetype>(p)].unicode();
        if (!printable_ascii(unit))
            return false;
        const Qsg_atlas_shaped_glyph_record& expected = table[unit - 0x20].record;
        if (record.glyph_index != expected.glyph_index || record.face_id != expected.face_id
            || !close(record.pixel_size, expected.pixel_size) || !on_probe_cell(record, p, metrics))
            return false;
        covered[static_cast<std::size_t>(p)] = true;
    }
    // Catches characters for which the shaper returned no record, which the loop cannot notice.
    return std::all_of(covered.begin(), covered.end(), [](bool present) { return present; });
}

// Writes ranges out as single rows: first row 3 with count 2 adds 3 and 4. Repeats from
// overlapping ranges are fine, as compact_dirty_row_ranges removes them.
void append_dirty_range_rows(
    std::vector<std::int32_t>& rows, const std::vector<Terminal_render_dirty_row_range>& ranges)
{
    for (const Terminal_render_dirty_row_range& range : ranges) {
        for (std::int64_t i = 0; i < range.row_count; ++i)
            rows.push_back(static_cast<std::int32_t>(range.first_row + i));
    }
}

// Joins rows into the fewest ranges within 0 to row_count - 1. Rows 7, 3, 4, 3, -1 and 5 with a
// row count of 7 give one range that starts at 3 and has 3 rows. When full is set the list is
// ignored.
std::vector<Terminal_render_dirty_row_range> compact_dirty_row_ranges(
    std::vector<std::int32_t> rows, std::int32_t row_count, bool full)
{
    std::vector<Terminal_render_dirty_row_range> ranges;
    if (row_count <= 0)
        return ranges;
    if (full) {
        ranges.push_back({ 0, row_count });
        return ranges;
    }
    // Merging looks only at the last range, so the rows must be in order and without repeats. A
    // second 4 after the range 3 to 4 would not adjoin it and would start an overlapping range.
    std::sort(rows.begin(), rows.end());
    rows.erase(std::unique(rows.begin(), rows.end()), rows.end());
    for (const std::int32_t row : rows) {
        if (row < 0 || row >= row_count)
            continue;
        if (!ranges.empty() && ranges.back().first_row + ranges.back().row_count == row)
            ++ranges.back().row_count;
        else
            ranges.push_back({ row, 1 });
    }
    return ranges;
}

} // namespace kzr_terminal::internal
