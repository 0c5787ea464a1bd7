// Desktop frame bytes through the phone's intake into the renderer. The input is a control block
// of 64 bytes followed by the binary payload of a canvas event (or, when that does not decode,
// a bare compact frame). The control block adds what the event payload would carry beside the
// bytes (content extent, presentation, selection overlay) and picks presented windows, cell
// metrics, render options and a preedit. What must hold: the snapshot of every frame the
// renderer accepts validates; every presented window is null or validates, and the
// presentability check agrees; a render frame built twice from the same inputs is signed alike.
#include "companion/canvas/terminal_canvas_binary_payload.h"
#include "companion/canvas/terminal_canvas_compact_frame.h"
#include "companion/canvas/terminal_canvas_frame_mapping.h"
#include "companion/canvas/terminal_canvas_row_coverage.h"
#include "companion/fuzz/fuzz_checks.h"
#include "kzr_terminal/internal/canvas_frame_rules.h"
#include "kzr_terminal/internal/terminal_presented_snapshot.h"
#include "kzr_terminal/internal/terminal_render_frame.h"
#include "kzr_terminal/internal/terminal_render_snapshot.h"

#include <QString>

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>

namespace {

using namespace Qt::StringLiterals;
using namespace kzr_terminal::internal;
using corvantic::companion::fuzz::fuzz_input;
using corvantic::companion::fuzz::require;
using Snapshot = std::shared_ptr<const Terminal_render_snapshot>;

// Drives a frame from raw bytes through decoding, mapping and snapshot building to render frames,
// checking each stage against the next. The input splits at this size: Control reads the front
// part and the decoders get the rest. One Control is passed along by reference, first to
// add_event_records, then to the window choices, then to build_twice, so adding, removing or
// moving a read changes what later bytes mean and what saved inputs test.
constexpr std::size_t k_control_bytes = 64;

// Reads the control block; zeros past its end.
class Control {
public:
    Control(std::uint8_t const* data, std::size_t size)
        : m_data(data)
        , m_size(std::min(size, k_control_bytes))
    {
    }

    // The position stops at the end, so a short block is no error: the remaining choices come out
    // as zero.
    std::uint8_t u8() { return m_position < m_size ? m_data[m_position++] : 0; }
    std::uint16_t u16() { return static_cast<std::uint16_t>(u8() | u8() << 8); }
    std::uint32_t u32()
    {
        return static_cast<std::uint32_t>(u16() | std::uint32_t { u16() } << 16);
    }
    std::uint64_t u64() { return u32() | std::uint64_t { u32() } << 32; }
    bool bit() { return (u8() & 1) != 0; }

    // A double of any bit pattern now and then, else a plausible size.
    double size(double plausible)
    {
        std::uint8_t const pick = u8();
        // Picks below 200 give a quarter to twice the plausible size: for 9, from 2.25 to 18, with
        // pick 3 giving 9 itself. A spent control block reads as pick 0, so 2.25.
        if (pick < 200)
            return plausible * (1 + pick % 8) / 4;
        // The other 56 picks take eight more bytes, which may make a NaN, an infinity, a negative
        // or a huge number.
        return std::bit_cast<double>(u64());
    }

private:
    std::uint8_t const* m_data;
    std::size_t m_size;
    std::size_t m_position = 0;
};

// What the event payload carries beside the frame bytes.
void add_event_records(corvantic::companion::Terminal_canvas_frame& frame, Control& control)
{
    // Bits: 0x01 content extent, 0x02 alternate, 0x04 presentation, 0x08 its policy 1, 0x10
    // selection overlay, 0x20 frozen, 0x40 logical cursor visible, 0x80 a selection within the
    // overlay.
    std::uint8_t const flags = control.u8();
    // Widened to 64 bits because the sums below can pass the 32-bit range. Both counts must be at
    // least 1, since later steps divide by them.
    std::int64_t const rows = frame.rows;
    std::int64_t const columns = frame.columns;
    bool const alternate = (flags & 0x02) != 0;
    std::int64_t scrollback = 0;
    std::int64_t offset = 0;
    if (flags & 0x01) {
        // Keeps scrollback plus rows within 2^31: with 24 rows the largest scrollback is
        // 2147483624.
        std::int64_t const largest = std::int64_t { 2147483648 } - rows;
        // Four scales, so that small histories and those within 255 rows of the limit both turn up
        // often; a plain 32-bit draw would seldom hit either.
        switch (control.u8() % 4) {
        case 0:
            scrollback = control.u8();
            break;
        case 1:
            scrollback = control.u16();
            break;
        case 2:
            scrollback = largest - control.u8();
            break;
        default:
            scrollback = control.u32() % (largest + 1);
            break;
        }
        // The alternate case has no history, whatever was drawn. The clamp also catches a negative
        // result from the near-limit case when rows are very many.
        scrollback = alternate ? 0 : std::clamp<std::int64_t>(scrollback, 0, largest);
        // The added 1 makes the whole scrollback reachable and keeps the divisor above zero when
        // there is none.
        offset = alternate ? 0 : static_cast<std::int64_t>(control.u32() % (scrollback + 1));
        // One past the row of the last cell, which is the lowest used row only while cells are in
        // row order. A visible cursor further down extends it: a last cell in row 4 and a cursor
        // in row 7 give 8.
        std::int32_t bottom = frame.cells.isEmpty() ? 0 : frame.cells.back().row + 1;
        kzr_terminal::Terminal_canvas_cursor const& cursor = frame.cursor;
        if (cursor.visible && cursor.row >= 0 && cursor.row < frame.rows)
            bottom = std::max(bottom, cursor.row + 1);
        // The used height is held between 1 and the frame's rows, so a frame without cells still
        // reports one row.
        frame.content_extent = corvantic::companion::Terminal_canvas_content_extent { 2,
            std::min(frame.rows, std::max(1, bottom)), static_cast<std::int32_t>(scrollback),
            static_cast<std::uint32_t>(offset), static_cast<std::uint8_t>(alternate ? 1 : 0) };
    }
    if (flags & 0x04) {
        kzr_terminal::Terminal_canvas_presentation presentation;
        // Without the extent bit scrollback is still 0 here, so the policy fields then cover the
        // visible rows alone.
        if ((flags & 0x08) && !alternate) {
            presentation.policy = 1;
            // Runs from scrollback + 1 to scrollback + rows. At the largest scrollback that sum
            // reaches 2147483648, one more than a 32-bit integer holds, hence the cap before the
            // cast.
            presentation.content_end_row_exclusive = static_cast<std::int32_t>(
                std::min<std::int64_t>(scrollback + 1 + control.u16() % rows, 2147483647));
            presentation.clear_page_start_row =
                static_cast<std::int32_t>(control.u32() % (scrollback + 1));
        }
        presentation.covered_rows = static_cast<std::int32_t>(control.u8() % (rows + 1));
        // Keeps visible rows times columns within 32768: 80 columns allow 409 rows, or 32720
        // cells. Above 32768 columns the quotient is 0, and the inner maximum still allows one
        // row.
        presentation.visible_rows = static_cast<std::int32_t>(
            1 + control.u16() % std::max<std::int64_t>(1, 32768 / columns));
        // Not tied to scrollback, so it may point past the history.
        presentation.offset_from_tail = control.u16();
        presentation.frozen = (flags & 0x20) != 0;
        presentation.logical_cursor_visible = (flags & 0x40) != 0;
        frame.presentation = presentation;
    }
    if (flags & 0x10) {
        kzr_terminal::Terminal_canvas_selection selection;
        selection.source = { std::uint64_t { control.u8() } + 1,
            alternate ? std::uint8_t { 1 } : std::uint8_t { 0 }, control.u8(), frame.rows,
            frame.columns };
        // Now and then a row without identity, which the renderer drops the overlay for.
        std::uint8_t const blank_row = control.u8();
        // Identities are distinct and nonzero, 1 for row 0 and 16 for row 5, apart from the blank
        // row. A blank row at or past the frame's height leaves all of them set, while a spent
        // control block blanks row 0.
        for (std::int32_t row = 0; row < frame.rows; ++row) {
            selection.rows.push_back(
                { row == blank_row ? 0 : std::uint64_t(row) * 3 + 1, std::uint64_t(row) % 5, 0 });
        }
        selection.selection_generation = std::uint64_t { control.u8() } + 1;
        selection.has_selection = (flags & 0x80) != 0;
        if (selection.has_selection) {
            selection.touch_handles_visible = control.bit();
            // The column may equal the column count, the position just after the last cell. Start
            // and end are drawn separately, so the end can come before the start.
            selection.start = { static_cast<int>(control.u16() % rows),
                static_cast<int>(control.u16() % (columns + 1)), control.bit() };
            selection.end = { static_cast<int>(control.u16() % rows),
                static_cast<int>(control.u16() % (columns + 1)), control.bit() };
            // At most three spans, each on a lower row than the one before, as the step is 1 to 4
            // rows.
            std::int64_t row = control.u8() % rows;
            for (int k = 0; k < 3 && row < rows; ++k) {
                std::int64_t const column = control.u16() % columns;
                // The span ends inside the row: with 80 columns and a start at 70, the width is 1
                // to 10.
                std::int64_t const width = 1 + control.u16() % (columns - column);
                selection.spans.push_back(
                    { static_cast<int>(row), static_cast<int>(column), static_cast<int>(width) });
                row += 1 + control.u8() % 4;
            }
        }
        selection.word_query = 1;
        frame.selection = selection;
    }
}

// Compares the layer descriptors first, then each row's. The row counts are compared before the
// loop, which indexes both lists with one counter.
bool same_signatures(Terminal_render_frame const& a, Terminal_render_frame const& b)
{
    Terminal_render_layer_descriptors const& x = a.layer_descriptors;
    Terminal_render_layer_descriptors const& y = b.layer_descriptors;
    if (x.text_runs != y.text_runs || x.backgrounds != y.backgrounds || x.graphics != y.graphics
        || x.decorations != y.decorations || x.cursor_text != y.cursor_text
        || x.overlays != y.overlays || x.preedit != y.preedit
        || x.viewport_overlay != y.viewport_overlay || x.hyperlinks != y.hyperlinks
        || x.color_table != y.color_table || x.reverse_video != y.reverse_video
        || x.options != y.options || x.metrics != y.metrics
        || a.layer_descriptor_count != b.layer_descriptor_count
        || a.row_descriptors.size() != b.row_descriptors.size())
        return false;
    for (std::size_t i = 0; i < a.row_descriptors.size(); ++i) {
        Terminal_render_row_descriptor const& r = a.row_descriptors[i];
        Terminal_render_row_descriptor const& s = b.row_descriptors[i];
        if (r.row != s.row || r.content != s.content || r.text_runs != s.text_runs
            || r.backgrounds != s.backgrounds || r.graphics != s.graphics
            || r.decorations != s.decorations || r.cursors != s.cursors || r.overlays != s.overlays
            || r.preedit != s.preedit || r.hyperlinks != s.hyperlinks)
            return false;
    }
    return true;
}

// The alpha comes from the input too, so colours may be partly or fully transparent.
QColor color(Control& control)
{
    return QColor::fromRgba(control.u32());
}

// Draws all inputs before the first build, then passes the very same ones to both, so a difference
// in signatures can only come from the building itself.
void build_twice(Terminal_render_snapshot const& snapshot, Control& control)
{
    terminal_cell_metrics_t const metrics { control.size(9), control.size(17), control.size(13),
        control.size(4) };
    Terminal_render_options options;
    options.fallback_background = color(control);
    options.selection_background = color(control);
    options.selection_foreground = color(control);
    options.highlight_background = color(control);
    options.cursor_color = color(control);
    options.preedit_background = color(control);
    std::uint8_t const switches = control.u8();
    options.cursor_shape_override = (switches & 0x01) != 0;
    options.cursor_shape = control.u8() % 4;
    options.cursor_blink_override = (switches & 0x02) != 0;
    options.cursor_blink = (switches & 0x04) != 0;
    options.hide_cursor = (switches & 0x08) != 0;
    options.viewport_overlay_enabled = (switches & 0x10) != 0;
    options.underline_hyperlinks = (switches & 0x20) != 0;
    options.invert_brightness = (switches & 0x40) != 0;
    options.text_renderer_policy = static_cast<Terminal_text_renderer_policy>(control.u8() % 3);
    options.subpixel_text_requested = control.u8();
    Ime_preedit_state preedit;
    // Up to three arbitrary UTF-16 units, which may include unpaired surrogates.
    for (int k = control.u8() % 4; k > 0; --k)
        preedit.text.append(QChar(char16_t { control.u16() }));
    // Ranges from -128 to 127, so the cursor can lie before the text or far past its end.
    preedit.cursor_position = static_cast<std::int8_t>(control.u8());
    preedit.active = control.bit();
    bool const blink_visible = (switches & 0x80) != 0;
    QSizeF const viewport(control.size(9.0 * snapshot.columns), control.size(17.0 * snapshot.rows));
    // Null tests building with no preedit at all, as opposed to an inactive or empty one.
    Ime_preedit_state const* const own = control.bit() ? nullptr : &preedit;

    Terminal_render_frame const first = build_terminal_render_frame(
        &snapshot, viewport, metrics, options, blink_visible, own, { true, true });
    Terminal_render_frame const second = build_terminal_render_frame(
        &snapshot, viewport, metrics, options, blink_visible, own, { true, true });
    require(same_signatures(first, second));
    // Holds for whatever colours, metrics and viewport were drawn.
    require(first.background_rect_count >= 1);
}

// Calls both functions with the same arguments, so the cheap yes-or-no answer cannot drift from
// what making the window really does.
void check_window(Snapshot const& snapshot, int rows, int offset)
{
    Snapshot const window = make_presented_snapshot(snapshot, rows, offset);
    require(render_snapshot_presentable(*snapshot, rows, offset) == (window != nullptr));
    if (window)
        require(validate_render_snapshot(*window) == Terminal_render_snapshot_defect::none);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size)
{
    Control control(data, size);
    // An input of 64 bytes or fewer leaves nothing to decode as a frame, only control choices.
    QByteArray const rest = size > k_control_bytes
        ? fuzz_input(data + k_control_bytes, size - k_control_bytes)
        : QByteArray();
    std::optional<corvantic::companion::Terminal_canvas_binary_payload> const payload =
        corvantic::companion::decode_terminal_canvas_binary_payload(rest);
    // A payload that decodes but holds no frame also falls back to reading the bytes as a bare
    // frame.
    bool const in_payload = payload && !payload->frame.isEmpty();
    corvantic::companion::Protocol_error error;
    std::optional<corvantic::companion::Terminal_canvas_frame> frame =
        corvantic::companion::decode_compact_terminal_canvas_frame(
            in_payload ? payload->frame : rest, &error, u"payload.frame"_s, {});
    if (!frame)
        return 0;
    // Has to precede the mapping below, which is what carries these records over to the surface
    // frame.
    add_event_records(*frame, control);
    if (in_payload && !payload->row_coverage.isEmpty())
        frame->row_coverage = corvantic::companion::decode_terminal_canvas_row_coverage(
            payload->row_coverage, *frame);
    std::optional<kzr_terminal::Terminal_canvas_frame> surface =
        corvantic::map_terminal_canvas_frame_to_surface(
            *frame, u"Ubuntu Sans Mono"_s, u"Regular"_s, 400, false);
    if (!surface || !canvas_frame_is_acceptable(*surface))
        return 0;
    // Comes after the acceptance check and before the snapshot: parts that do not fit are removed
    // while the frame itself is kept, and the snapshot must then validate.
    drop_unfit_canvas_frame_members(*surface);
    Snapshot const snapshot = make_render_snapshot(*surface);
    // A frame the renderer accepts whose snapshot it would then reject: two sets of rules that
    // disagree.
    require(validate_render_snapshot(*snapshot) == Terminal_render_snapshot_defect::none);

    // Lets the asked height go past twice the snapshot's: 24 rows give 0 to 50.
    int const rows = std::max(1, 2 * snapshot->rows + 2);
    check_window(snapshot, 0, -1);
    int const asked_rows = control.u16() % (rows + 1);
    // Gives -2 to 4093, so offsets below the -1 used above are tried as well.
    int const asked_offset = static_cast<int>(control.u32() % 4096) - 2;
    check_window(snapshot, asked_rows, asked_offset);
    // The largest offset shows up any overflow when rows are added to it.
    check_window(snapshot, asked_rows, std::numeric_limits<int>::max());
    // Raises an offset of -2 to -1, so this window can differ from the one checked above.
    Snapshot const window =
        make_presented_snapshot(snapshot, asked_rows, std::max(asked_offset, -1));
    // Without a window the full snapshot is built, so each accepted frame reaches the renderer.
    // Long selections may have used up the control block by now; the remaining draws are then
    // zeros.
    build_twice(window ? *window : *snapshot, control);
    return 0;
}
