/*
 * Decides how one terminal cell is to be drawn, and turns box and block characters into rectangles
 * and arcs. The classifier tests position, style and width before it looks at the text, then
 * checks scalars and measured width, and packs the outcome through one helper. The two validate
 * functions expose the same text checks on their own. The drawing functions append to vectors
 * owned by the caller and return false for a character that is not theirs, so that another can be
 * tried. Nothing is kept between calls.
 */
#include "kzr_terminal/internal/terminal_cell_classification.h"

#include "kzr_terminal/internal/unicode_width.h"

#include <QChar>

#include <algorithm>
#include <cmath>

namespace kzr_terminal::internal {

namespace {

using Kind = Terminal_render_text_kind;
using Route = Terminal_cell_route;
using Reason = Terminal_cell_reason;

// The two validate functions return these codes unchanged, so callers can see the values. Zero is
// success in both sets.
constexpr std::uint32_t k_scalars_valid = 0;
constexpr std::uint32_t k_scalars_lone_surrogate = 9;
constexpr std::uint32_t k_scalars_joiner = 10;
constexpr std::uint32_t k_width_valid = 0;
constexpr std::uint32_t k_width_invalid = 6;

bool is_variation_selector(char32_t s)
{
    return (s >= 0xFE00 && s <= 0xFE0F) || (s >= 0xE0100 && s <= 0xE01EF);
}

bool is_block_element(char16_t unit)
{
    return unit >= 0x2580 && unit <= 0x259F;
}

// Scalars of a UTF-16 text, a lone surrogate read as U+FFFD.
template <typename Visit> void for_each_scalar(QStringView text, Visit visit)
{
    const qsizetype size = text.size();
    for (qsizetype i = 0; i < size; ++i) {
        const char16_t unit = text[i].unicode();
        char32_t scalar = unit;
        if (QChar::isHighSurrogate(unit) && i + 1 < size
            && QChar::isLowSurrogate(text[i + 1].unicode())) {
            scalar = QChar::surrogateToUcs4(unit, text[i + 1].unicode());
            ++i;
        } else if (QChar::isSurrogate(unit)) {
            scalar = 0xFFFD;
        }
        visit(scalar);
    }
}

Terminal_cell_classification result_of(const Terminal_render_cell& cell, bool row_dirty,
    std::uint32_t content_class, Route route, Reason reason, bool checked)
{
    Terminal_cell_classification result;
    result.content_class = content_class;
    result.route = route;
    result.reason = reason;
    result.row = cell.row;
    result.style_index = cell.style_index;
    result.row_dirty = row_dirty;
    result.checked = checked;
    result.simple = route == Route::simple_ascii;
    return result;
}

// Reports the first defect in text order. A zero width joiner (U+200D) counts as one even in
// well-formed text, so an emoji sequence built with it ends up as invalid_text in the classifier.
std::uint32_t scalars_result(QStringView text)
{
    const qsizetype size = text.size();
    for (qsizetype i = 0; i < size; ++i) {
        const char16_t unit = text[i].unicode();
        if (unit == 0x200D)
            return k_scalars_joiner;
        if (QChar::isHighSurrogate(unit)) {
            if (i + 1 >= size || !QChar::isLowSurrogate(text[i + 1].unicode()))
                return k_scalars_lone_surrogate;
            ++i;
        } else if (QChar::isLowSurrogate(unit)) {
            return k_scalars_lone_surrogate;
        }
    }
    return k_scalars_valid;
}

// The width rule on a text and its UTF-8 form.
std::uint32_t width_result(QStringView text, QByteArrayView utf8, std::uint32_t expected_width,
    Terminal_shaped_presentation_mode presentation_mode)
{
    const utf8_width_t measured = measure_utf8_width(utf8);
    if (measured.status != 0)
        return k_width_invalid;
    // The cast works only while both enums give the same number to the same presentation. Scalars
    // that have no presentation of their own fit either mode.
    if (presentation_mode != Terminal_shaped_presentation_mode::any) {
        const auto wanted = static_cast<Unicode_presentation>(presentation_mode);
        for (const utf8_scalar_width_t& record : measured.scalars) {
            if (record.presentation != Unicode_presentation::none && record.presentation != wanted)
                return k_width_invalid;
        }
    }
    // The sign is tested first, because a negative width would become a large number in the cast.
    if (measured.width >= 0 && static_cast<std::uint32_t>(measured.width) == expected_width)
        return k_width_valid;
    // One wide scalar, with only marks and selectors after it, fits a cell of one column.
    if (measured.width == 2 && expected_width == 1 && !text.isEmpty()) {
        int counted = 0;
        bool first = true;
        for_each_scalar(text, [&](char32_t scalar) {
            // The first scalar counts even if it is a mark. A single wide ideograph plus a
            // selector counts 1 and fits one column, while two narrow letters, which also measure
            // 2, count 2 and are refused.
            if (first || (!unicode_width_is_zero_width(scalar) && !is_variation_selector(scalar)))
                ++counted;
            first = false;
        });
        return counted == 1 ? k_width_valid : k_width_invalid;
    }
    return k_width_invalid;
}

// Text validation of a shaped cell: nothing when it passed, else the reason to stop at.
std::optional<Reason> shaped_text_defect(const Terminal_render_cell& cell, QStringView text,
    QByteArrayView utf8, Terminal_shaped_presentation_mode presentation_mode)
{
    // Scalars come first, so a text with both defects reports invalid_text and its width is not
    // measured.
    if (scalars_result(text) != k_scalars_valid)
        return Reason::invalid_text;
    if (width_result(text, utf8, static_cast<std::uint32_t>(cell.width), presentation_mode)
        != k_width_valid)
        return Reason::width_mismatch;
    return std::nullopt;
}

} // namespace

// The binary search needs the table sorted by rising code_point; an entry out of order could be
// missed. lower_bound gives the first entry not below the unit, hence the equality test after it.
std::optional<Terminal_box_stroke_spec> find_terminal_box_stroke_spec(char16_t code_unit)
{
    const auto found = std::lower_bound(k_terminal_box_stroke_specs.begin(),
        k_terminal_box_stroke_specs.end(), code_unit,
        [](const Terminal_box_stroke_spec& spec, char16_t unit) { return spec.code_point < unit; });
    if (found == k_terminal_box_stroke_specs.end() || found->code_point != code_unit)
        return std::nullopt;
    return *found;
}

std::optional<Terminal_box_arc_spec> find_terminal_box_arc_spec(char16_t code_unit)
{
    for (const Terminal_box_arc_spec& spec : k_terminal_box_arc_specs) {
        if (spec.code_point == code_unit)
            return spec;
    }
    return std::nullopt;
}

bool is_terminal_graphic_text(const Terminal_render_cell_text& text)
{
    const std::optional<char16_t> unit = text.single_code_unit();
    return unit
        && (is_block_element(*unit) || find_terminal_box_stroke_spec(*unit)
            || find_terminal_box_arc_spec(*unit));
}

std::uint32_t validate_cell_text_scalars(const QString& text)
{
    return scalars_result(text);
}

// Does not look for joiners or lone surrogates; a caller that needs both answers also calls
// validate_cell_text_scalars.
std::uint32_t validate_cell_text_width(const Terminal_cell_shaping_input& input)
{
    return width_result(
        input.text, input.text.toUtf8(), input.expected_width, input.presentation_mode);
}

// Runs ordered tests and stops at the first that decides, so the order fixes the reported reason:
// a cell outside the grid with a bad style gives outside_grid. The checked flag is false for stops
// on grid, style, continuation or width, and true for the later ones.
Terminal_cell_classification classify_terminal_simple_content_cell(const Terminal_render_cell& cell,
    terminal_grid_size_t grid_size, std::size_t style_count, bool decorated, bool row_dirty,
    Terminal_shaped_presentation_mode presentation_mode)
{
    // The plain ASCII cell, most of any screen, takes every step below to the same end.
    if (cell.text.kind == Kind::ascii && !cell.continuation && cell.width == 1 && !decorated
        && cell.hyperlink_id == 0 && cell.row >= 0 && cell.row < grid_size.rows && cell.column >= 0
        && cell.column < grid_size.columns && cell.style_index < style_count
        && (cell.content_class == Terminal_content_class::printable_ascii
            || cell.content_class == Terminal_content_class::unclassified))
        return result_of(
            cell, row_dirty, 1, Route::simple_ascii, Reason::simple_printable_ascii, true);

    const Terminal_content_class computed = terminal_content_class_of(cell.text);
    const std::uint32_t content_class =
        computed == Terminal_content_class::unclassified ? 0 : static_cast<std::uint32_t>(computed);
    const auto stop = [&](Route route, Reason reason, bool checked) {
        return result_of(cell, row_dirty, content_class, route, reason, checked);
    };

    if (grid_size.rows < 1 || grid_size.columns < 1)
        return stop(Route::rejected, Reason::invalid_grid, false);
    if (cell.row < 0 || cell.row >= grid_size.rows || cell.column < 0
        || cell.column >= grid_size.columns)
        return stop(Route::rejected, Reason::outside_grid, false);
    if (cell.style_index >= style_count)
        return stop(Route::rejected, Reason::style_out_of_range, false);
    // Comes after the bounds and style tests, so a continuation cell outside the grid is rejected
    // rather than passed over.
    if (cell.continuation)
        return stop(Route::nothing, Reason::continuation, false);
    // column is known to lie inside the grid here, so the subtraction cannot overflow as column +
    // width could. At column 79 of 80 one column is left, and width 2 is rejected.
    if (cell.width < 1 || cell.width > grid_size.columns - cell.column)
        return stop(Route::rejected, Reason::width_does_not_fit, false);
    if (cell.text.kind == Kind::empty)
        return stop(Route::nothing, Reason::empty_text, true);
    // The stored class may be unclassified, but if it is set it must agree with the one computed
    // from the text.
    if (cell.content_class != computed
        && cell.content_class != Terminal_content_class::unclassified)
        return stop(Route::rejected, Reason::invalid_text, true);

    const bool hyperlinked = cell.hyperlink_id != 0;
    const bool ascii_unit = cell.text.single_printable_ascii_code_unit().has_value();
    // Serves a lone printable ASCII unit whose kind is not ascii, since the shortcut at the top
    // has already taken those of kind ascii.
    if (computed == Terminal_content_class::printable_ascii && ascii_unit && !hyperlinked
        && cell.width == 1 && !decorated)
        return stop(Route::simple_ascii, Reason::simple_printable_ascii, true);
    // A plain box or block character leaves before the text checks, so its measured width plays no
    // part. A decorated or linked one goes on and is measured.
    if (cell.text.kind == Kind::bmp && cell.width == 1 && !decorated && !hyperlinked
        && is_terminal_graphic_text(cell.text))
        return stop(Route::shaped_text, Reason::single_column_non_ascii, true);

    // This reason is used only when the cell is not one column wide. A single ASCII character
    // needs no measuring: in a cell of width 2 it is a mismatch by itself.
    Reason fallback = Reason::shaped_multi_column;
    if (ascii_unit) {
        fallback = Reason::width_mismatch;
    } else if (cell.text.kind == Kind::bmp) {
        // One unit, encoded here rather than through a string of its own.
        const char16_t unit = cell.text.code_unit;
        char utf8[3];
        qsizetype length = 3;
        // U+00E9 becomes C3 A9 here, and U+20AC becomes E2 82 AC in the other branch. A lone
        // surrogate would also be given three bytes, but shaped_text_defect stops on the scalars
        // before it measures them.
        if (unit < 0x800) {
            utf8[0] = static_cast<char>(0xC0 | unit >> 6);
            utf8[1] = static_cast<char>(0x80 | (unit & 0x3F));
            length = 2;
        } else {
            utf8[0] = static_cast<char>(0xE0 | unit >> 12);
            utf8[1] = static_cast<char>(0x80 | (unit >> 6 & 0x3F));
            utf8[2] = static_cast<char>(0x80 | (unit & 0x3F));
        }
        if (const std::optional<Reason> defect = shaped_text_defect(
                cell, QStringView(&unit, 1), QByteArrayView(utf8, length), presentation_mode))
            return stop(Route::shaped_text, *defect, true);
    } else if (cell.text.kind == Kind::string && cell.text.string) {
        // The toUtf8() result is a temporary that lives until defect is initialized. That is long
        // enough, because defect holds a reason and no view of the bytes.
        if (const std::optional<Reason> defect = shaped_text_defect(
                cell, *cell.text.string, cell.text.string->toUtf8(), presentation_mode))
            return stop(Route::shaped_text, *defect, true);
    } else {
        // Reached by a string kind that holds no string, and by other kinds without a printable
        // ASCII unit, such as an ascii cell with a control character.
        return stop(Route::shaped_text, Reason::invalid_text, true);
    }

    // The text has passed by now, and what remains is a matter of rank: width, then hyperlink,
    // then decoration. A cell that is both linked and decorated reports the hyperlink.
    if (cell.width != 1)
        return stop(Route::shaped_text, fallback, true);
    if (hyperlinked)
        return stop(Route::shaped_text, Reason::single_column_hyperlink, true);
    if (decorated)
        return stop(Route::shaped_text, Reason::single_column_decorated, true);
    if (computed == Terminal_content_class::printable_ascii)
        return stop(Route::simple_ascii, Reason::simple_printable_ascii, true);
    if (computed == Terminal_content_class::non_ascii)
        return stop(Route::shaped_text, Reason::single_column_non_ascii, true);
    return stop(Route::shaped_text, Reason::single_column_ascii_controls, true);
}

// The comparisons are written as negations so that a NaN size is dropped along with zero and
// negative ones.
void append_terminal_graphic_rect(
    std::vector<Terminal_render_rect>& rects, const QRectF& rect, const QColor& color, bool stroke)
{
    if (!(rect.width() > 0) || !(rect.height() > 0) || !(color.alpha() > 0))
        return;
    rects.push_back({ rect, color, stroke });
}

void append_terminal_graphic_arc(std::vector<Terminal_render_arc>& arcs,
    Terminal_render_arc_kind kind, const QRectF& rect, const QColor& color, double stroke_width)
{
    if (!(rect.width() > 0) || !(rect.height() > 0) || !(stroke_width > 0) || !(color.alpha() > 0))
        return;
    arcs.push_back({ kind, rect, color, stroke_width });
}

// True means that the character belongs here, not that a shape was added: an empty rectangle or a
// transparent color is dropped and still gives true.
bool append_terminal_box_graphic_rects(std::vector<Terminal_render_rect>& rects,
    std::vector<Terminal_render_arc>& arcs, const QRectF& cell_rect, char16_t code_unit,
    const QColor& color, const terminal_cell_metrics_t& cell_metrics)
{
    const double shorter = std::min(cell_metrics.cell_width, cell_metrics.cell_height);
    // The line is 12 percent of the shorter cell side, rounded down, but at least 1.
    double thickness = std::max(std::floor(shorter * 0.12), 1.0);
    const std::optional<Terminal_box_stroke_spec> spec = find_terminal_box_stroke_spec(code_unit);
    if (!spec) {
        const std::optional<Terminal_box_arc_spec> arc = find_terminal_box_arc_spec(code_unit);
        if (!arc)
            return false;
        append_terminal_graphic_arc(arcs, arc->kind, cell_rect, color, thickness);
        return true;
    }
    // Adding 1 keeps heavy lines apart from light ones in small cells. With a shorter side of 9,
    // light is 1 and floor(1.8) is also 1, so heavy is raised to 2.
    if (spec->heavy)
        thickness = std::max(std::floor(shorter * 0.2), thickness + 1);

    const double x = cell_rect.x();
    const double y = cell_rect.y();
    const double w = cell_rect.width();
    const double h = cell_rect.height();
    const double cx = x + w * 0.5;
    const double cy = y + h * 0.5;
    const std::uint32_t arms = spec->arms;
    // Left and right arms share one rectangle, and a missing arm ends it at the center. In a cell
    // 10 wide at x 0, a right arm alone runs from 5 to 10.
    if (arms & (k_box_arm_left | k_box_arm_right)) {
        const double left = (arms & k_box_arm_left) ? x : cx;
        const double right = (arms & k_box_arm_right) ? x + w : cx;
        append_terminal_graphic_rect(
            rects, QRectF(left, cy - thickness * 0.5, right - left, thickness), color, true);
    }
    if (arms & (k_box_arm_up | k_box_arm_down)) {
        const double top = (arms & k_box_arm_up) ? y : cy;
        const double bottom = (arms & k_box_arm_down) ? y + h : cy;
        append_terminal_graphic_rect(
            rects, QRectF(cx - thickness * 0.5, top, thickness, bottom - top), color, true);
    }
    return true;
}

bool append_terminal_block_graphic_rects(std::vector<Terminal_render_rect>& rects,
    const QRectF& cell_rect, char16_t code_unit, const QColor& color)
{
    if (!is_block_element(code_unit))
        return false;
    const double x = cell_rect.x();
    const double y = cell_rect.y();
    const double w = cell_rect.width();
    const double h = cell_rect.height();
    const auto add = [&](const QRectF& rect) {
        append_terminal_graphic_rect(rects, rect, color, false);
    };
    const QRectF upper_left(x, y, w / 2, h / 2);
    const QRectF upper_right(x + w / 2, y, w / 2, h / 2);
    const QRectF lower_left(x, y + h / 2, w / 2, h / 2);
    const QRectF lower_right(x + w / 2, y + h / 2, w / 2, h / 2);

    if (code_unit == 0x2580) {
        add(QRectF(x, y, w, h / 2));
    } else if (code_unit >= 0x2581 && code_unit <= 0x2587) {
        // The lower blocks grow upward in eighths: U+2583 in a cell 16 high is 6 high and starts
        // 10 below the top.
        const double part = h * (code_unit - 0x2580) / 8;
        add(QRectF(x, y + h - part, w, part));
    } else if (code_unit == 0x2588) {
        add(cell_rect);
    } else if (code_unit >= 0x2589 && code_unit <= 0x258F) {
        // Here the width shrinks as the code rises, from 7/8 at U+2589 to 1/8 at U+258F.
        add(QRectF(x, y, w * (0x2590 - code_unit) / 8, h));
    } else if (code_unit == 0x2590) {
        add(QRectF(x + w / 2, y, w / 2, h));
    } else if (code_unit >= 0x2591 && code_unit <= 0x2593) {
        QColor shade = color;
        // Shades fill the whole cell with a thinner color instead of a dot pattern. From alpha
        // 255, U+2591 gives 63.75, rounded to 64, and U+2593 gives 191.
        const double factor = 0.25 * (code_unit - 0x2590);
        shade.setAlpha(std::clamp(static_cast<int>(std::lround(color.alpha() * factor)), 0, 255));
        append_terminal_graphic_rect(rects, cell_rect, shade, false);
    } else if (code_unit == 0x2594) {
        add(QRectF(x, y, w, h / 8));
    } else if (code_unit == 0x2595) {
        add(QRectF(x + w - w / 8, y, w / 8, h));
    } else if (code_unit == 0x2596) {
        add(lower_left);
    } else if (code_unit == 0x2597) {
        add(lower_right);
    } else if (code_unit == 0x2598) {
        add(upper_left);
    } else if (code_unit == 0x2599) {
        add(upper_left);
        add(lower_left);
        add(lower_right);
    } else if (code_unit == 0x259A) {
        add(upper_left);
        add(lower_right);
    } else if (code_unit == 0x259B) {
        add(upper_left);
        add(upper_right);
        add(lower_left);
    } else if (code_unit == 0x259C) {
        add(upper_left);
        add(upper_right);
        add(lower_right);
    } else if (code_unit == 0x259D) {
        add(upper_right);
    } else if (code_unit == 0x259E) {
        add(upper_right);
        add(lower_left);
    } else {
        // Only U+259F is left, since the range test at the top excludes units outside the block.
        add(upper_right);
        add(lower_left);
        add(lower_right);
    }
    return true;
}

} // namespace kzr_terminal::internal
