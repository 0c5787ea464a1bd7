/*
 * Keeps the built-in color schemes and repaints a canvas frame with one of them. A scheme is found
 * by name in a list built once, then expanded into default colors and a 256 entry palette.
 * Recoloring follows the pair of references stored for each style, not the colors the style has
 * now, so one scheme can replace another. Both the frame and its ready row coverage are checked
 * before the first write, so a false result leaves the frame as it was.
 */
#include "kzr_terminal/terminal_color_schemes.h"

#include "kzr_terminal/internal/terminal_color_state.h"

#include <QVariantList>

#include <algorithm>
#include <cmath>

namespace kzr_terminal {

namespace internal {

namespace {

using Ansi = std::array<std::uint32_t, 16>;

// Colors are 0xAARRGGBB, and the tables below leave out the alpha byte: 0x0C0C0C becomes
// 0xFF0C0C0C.
constexpr std::uint32_t opaque(std::uint32_t rgb)
{
    return 0xFF000000u | rgb;
}

constexpr Ansi ansi(std::array<std::uint32_t, 16> rgb)
{
    Ansi colors {};
    for (std::size_t i = 0; i < colors.size(); ++i)
        colors[i] = opaque(rgb[i]);
    return colors;
}

// Position in the table is the palette index, 0 to 15. Two schemes share these colors and differ
// only in background, so an edit here changes both.
constexpr Ansi k_campbell =
    ansi({ 0x0C0C0C, 0xC50F1F, 0x13A10E, 0xC19C00, 0x0037DA, 0x881798, 0x3A96DD, 0xCCCCCC, 0x767676,
        0xE74856, 0x16C60C, 0xF9F1A5, 0x3B78FF, 0xB4009E, 0x61D6D6, 0xF2F2F2 });
constexpr Ansi k_solarized =
    ansi({ 0x002B36, 0xDC322F, 0x859900, 0xB58900, 0x268BD2, 0xD33682, 0x2AA198, 0xEEE8D5, 0x073642,
        0xCB4B16, 0x586E75, 0x657B83, 0x839496, 0x6C71C4, 0x93A1A1, 0xFDF6E3 });
constexpr Ansi k_tango =
    ansi({ 0x000000, 0xCC0000, 0x4E9A06, 0xC4A000, 0x3465A4, 0x75507B, 0x06989A, 0xD3D7CF, 0x555753,
        0xEF2929, 0x8AE234, 0xFCE94F, 0x729FCF, 0xAD7FA8, 0x34E2E2, 0xEEEEEC });
constexpr Ansi k_dark_plus =
    ansi({ 0x000000, 0xCD3131, 0x0DBC79, 0xE5E510, 0x2472C8, 0xBC3FBC, 0x11A8CD, 0xE5E5E5, 0x666666,
        0xF14C4C, 0x23D18B, 0xF5F543, 0x3B8EEA, 0xD670D6, 0x29B8DB, 0xE5E5E5 });

// The four colors have the same type, so the compiler does not notice when two are swapped. The
// order is foreground, background, cursor, selection.
Terminal_color_scheme scheme(const char16_t* name, const Ansi& colors, std::uint32_t foreground,
    std::uint32_t background, std::uint32_t cursor, std::uint32_t selection)
{
    return { QString::fromUtf16(name), colors, opaque(foreground), opaque(background),
        opaque(cursor), opaque(selection) };
}

// Names are the lookup keys and must be unique, because the search stops at the first match. The
// order here is also the order in which the names are listed to callers.
std::vector<Terminal_color_scheme> make_builtin_schemes()
{
    return {
        scheme(u"Campbell", k_campbell, 0xCCCCCC, 0x0C0C0C, 0xFFFFFF, 0xFFFFFF),
        scheme(u"Classic",
            ansi({ 0x000000, 0xCD0000, 0x00CD00, 0xCDCD00, 0x0000EE, 0xCD00CD, 0x00CDCD, 0xE5E5E5,
                0x7F7F7F, 0xFF0000, 0x00FF00, 0xFFFF00, 0x5C5CFF, 0xFF00FF, 0x00FFFF, 0xFFFFFF }),
            0xFFFFFF, 0x000000, 0xFFFFFF, 0x3060A0),
        scheme(u"Campbell Powershell", k_campbell, 0xCCCCCC, 0x012456, 0xFFFFFF, 0xFFFFFF),
        scheme(u"Vintage",
            ansi({ 0x000000, 0x800000, 0x008000, 0x808000, 0x000080, 0x800080, 0x008080, 0xC0C0C0,
                0x808080, 0xFF0000, 0x00FF00, 0xFFFF00, 0x0000FF, 0xFF00FF, 0x00FFFF, 0xFFFFFF }),
            0xC0C0C0, 0x000000, 0xFFFFFF, 0xFFFFFF),
        scheme(u"One Half Dark",
            ansi({ 0x282C34, 0xE06C75, 0x98C379, 0xE5C07B, 0x61AFEF, 0xC678DD, 0x56B6C2, 0xDCDFE4,
                0x5A6374, 0xE06C75, 0x98C379, 0xE5C07B, 0x61AFEF, 0xC678DD, 0x56B6C2, 0xDCDFE4 }),
            0xDCDFE4, 0x282C34, 0xFFFFFF, 0xFFFFFF),
        scheme(u"One Half Light",
            ansi({ 0x383A42, 0xE45649, 0x50A14F, 0xC18301, 0x0184BC, 0xA626A4, 0x0997B3, 0xFAFAFA,
                0x4F525D, 0xDF6C75, 0x98C379, 0xE4C07A, 0x61AFEF, 0xC577DD, 0x56B5C1, 0xFFFFFF }),
            0x383A42, 0xFAFAFA, 0x4F525D, 0x383A42),
        scheme(u"Solarized Dark", k_solarized, 0x839496, 0x002B36, 0xFFFFFF, 0xFFFFFF),
        scheme(u"Solarized Light", k_solarized, 0x657B83, 0xFDF6E3, 0x002B36, 0x2C4D57),
        scheme(u"Tango Dark", k_tango, 0xD3D7CF, 0x000000, 0xFFFFFF, 0xFFFFFF),
        scheme(u"Tango Light", k_tango, 0x555753, 0xFFFFFF, 0x000000, 0x141414),
        scheme(u"Dimidium",
            ansi({ 0x000000, 0xCF494C, 0x60B442, 0xDB9C11, 0x0575D8, 0xAF5ED2, 0x1DB6BB, 0xBAB7B6,
                0x817E7E, 0xFF643B, 0x37E57B, 0xFCCD1A, 0x688DFD, 0xED6FE9, 0x32E0FB, 0xDEE3E4 }),
            0xBAB7B6, 0x141414, 0x37E57B, 0x8DB8E5),
        scheme(u"Ottosson",
            ansi({ 0x000000, 0xBE2C21, 0x3FAE3A, 0xBE9A4A, 0x204DBE, 0xBB54BE, 0x00A7B2, 0xBEBEBE,
                0x808080, 0xFF3E30, 0x58EA51, 0xFFC944, 0x2F6AFF, 0xFC74FF, 0x00E1F0, 0xFFFFFF }),
            0xBEBEBE, 0x000000, 0xFFFFFF, 0x92A4FD),
        scheme(u"Dark+", k_dark_plus, 0xCCCCCC, 0x1E1E1E, 0x808080, 0xFFFFFF),
        scheme(u"VSCode Dark Modern", k_dark_plus, 0xCCCCCC, 0x1F1F1F, 0xFFFFFF, 0x264F78),
        scheme(u"VSCode Light Modern",
            ansi({ 0x000000, 0xCD3131, 0x00BC00, 0x949800, 0x0451A5, 0xBC05BC, 0x0598BC, 0x555555,
                0x666666, 0xCD3131, 0x14CE14, 0xB5BA00, 0x0451A5, 0xBC05BC, 0x0598BC, 0xA5A5A5 }),
            0x3B3B3B, 0xFFFFFF, 0x000000, 0xADD6FF),
        scheme(u"CGA",
            ansi({ 0x000000, 0xAA0000, 0x00AA00, 0xAA5500, 0x0000AA, 0xAA00AA, 0x00AAAA, 0xAAAAAA,
                0x555555, 0xFF5555, 0x55FF55, 0xFFFF55, 0x5555FF, 0xFF55FF, 0x55FFFF, 0xFFFFFF }),
            0xAAAAAA, 0x000000, 0x00AA00, 0xFFFFFF),
        scheme(u"IBM 5153",
            ansi({ 0x000000, 0xAA0000, 0x00AA00, 0xC47E00, 0x0000AA, 0xAA00AA, 0x00AAAA, 0xAAAAAA,
                0x555555, 0xFF5555, 0x55FF55, 0xFFFF55, 0x5555FF, 0xFF55FF, 0x55FFFF, 0xFFFFFF }),
            0xAAAAAA, 0x000000, 0x00AA00, 0xFFFFFF),
    };
}

// Undoes the sRGB curve, giving 0 to 1. Channel 10 is 0.039 and takes the straight part, about
// 0.003; from channel 11 on the power applies.
double linear_light(int channel)
{
    const double c = channel / 255.0;
    return c <= 0.04045 ? c / 12.92 : std::pow((c + 0.055) / 1.055, 2.4);
}

} // namespace

// Built on the first call and not changed afterwards, which is why find_color_scheme can hand out
// pointers into the list.
const std::vector<Terminal_color_scheme>& builtin_color_schemes()
{
    static const std::vector<Terminal_color_scheme> schemes = make_builtin_schemes();
    return schemes;
}

const Terminal_color_scheme* find_color_scheme(QStringView name)
{
    for (const Terminal_color_scheme& scheme : builtin_color_schemes()) {
        if (scheme.name == name)
            return &scheme;
    }
    return nullptr;
}

// The same name is spelled out in terminal_canvas_default_color_scheme_name, so the two must
// change together. Dropping that scheme from the list would make this return null.
const Terminal_color_scheme* default_color_scheme()
{
    return find_color_scheme(u"Classic");
}

// A scheme supplies only the first 16 palette entries. The 216 cube colors and 24 greys after them
// are the same for all schemes.
Terminal_color_state make_terminal_color_state(const Terminal_color_scheme& scheme)
{
    Terminal_color_state state;
    state.foreground = scheme.foreground;
    state.background = scheme.background;
    state.cursor = scheme.cursor;
    std::copy(scheme.ansi.begin(), scheme.ansi.end(), state.palette.begin());
    constexpr std::array<std::uint32_t, 6> levels { 0, 95, 135, 175, 215, 255 };
    for (std::uint32_t r = 0; r < 6; ++r) {
        for (std::uint32_t g = 0; g < 6; ++g) {
            for (std::uint32_t b = 0; b < 6; ++b) {
                // Red 5 with green and blue 0 lands at 16 + 180 = 196 as 0xFFFF0000. The last cube
                // entry is 231, just before the greys.
                state.palette[16 + 36 * r + 6 * g + b] =
                    0xFF000000u | levels[r] << 16 | levels[g] << 8 | levels[b];
            }
        }
    }
    for (std::uint32_t k = 0; k < 24; ++k) {
        const std::uint32_t grey = 8 + 10 * k;
        state.palette[232 + k] = 0xFF000000u | grey << 16 | grey << 8 | grey;
    }
    return state;
}

// Picks white or black text by the Oklab lightness of the background, ignoring its alpha. Pure
// blue comes to about 0.45 and gets white, pure red to about 0.63 and gets black; exactly 0.5 gets
// black.
QColor terminal_selection_foreground_for_background(const QColor& background)
{
    const QColor rgb = background.toRgb();
    const double r = linear_light(rgb.red());
    const double g = linear_light(rgb.green());
    const double b = linear_light(rgb.blue());
    const double l = std::cbrt(0.4122214708 * r + 0.5363325363 * g + 0.0514459929 * b);
    const double m = std::cbrt(0.2119034982 * r + 0.6806995451 * g + 0.1073969566 * b);
    const double s = std::cbrt(0.0883024619 * r + 0.2817188376 * g + 0.6299787005 * b);
    const double lightness = 0.2104542553 * l + 0.7936177850 * m - 0.0040720468 * s;
    return lightness < 0.5 ? QColor(255, 255, 255) : QColor(0, 0, 0);
}

} // namespace internal

namespace {

using internal::Terminal_color_state;

// Scheme references for `style_count` styles: one pair each, style 0 on the defaults, none past
// 257.
bool scheme_references_fit(
    const std::optional<Terminal_canvas_color_references>& references, std::size_t style_count)
{
    // Equal sizes are what lets recolor use one index for both lists, and ruling out zero styles
    // makes front() valid below.
    if (!references || references->mode != 1 || style_count < 1
        || references->styles.size() != style_count)
        return false;
    if (references->styles.front() != terminal_canvas_style_color_refs_t { 256, 256 })
        return false;
    return std::all_of(references->styles.begin(), references->styles.end(),
        [](const terminal_canvas_style_color_refs_t& pair) {
            return pair.foreground <= 257 && pair.background <= 257;
        });
}

bool has_ready_coverage(const Terminal_canvas_frame& frame)
{
    return frame.row_coverage && frame.row_coverage->version == 1
        && frame.row_coverage->status == Terminal_canvas_row_coverage_status::ready;
}

// Needs a reference of at most 257, which scheme_references_fit has established for the lists used
// here. Reference 196 reads palette entry 196.
std::uint32_t resolve(std::uint16_t reference, std::uint32_t own, std::uint32_t scheme_default,
    const Terminal_color_state& state)
{
    if (reference == 256)
        return scheme_default;
    if (reference == 257)
        return own;
    return state.palette[reference];
}

// The references stay untouched, so a later scheme starts from the same pairs. A color under
// reference 257 is written back unchanged.
void recolor(std::vector<Terminal_canvas_style>& styles,
    const Terminal_canvas_color_references& references, const Terminal_color_state& state)
{
    for (std::size_t i = 0; i < styles.size(); ++i) {
        const terminal_canvas_style_color_refs_t pair = references.styles[i];
        styles[i].foreground =
            resolve(pair.foreground, styles[i].foreground, state.foreground, state);
        styles[i].background =
            resolve(pair.background, styles[i].background, state.background, state);
    }
}

// fromRgba keeps the alpha byte, which the QColor constructor taking a QRgb would ignore.
QColor color(std::uint32_t argb)
{
    return QColor::fromRgba(argb);
}

} // namespace

QStringList terminal_canvas_color_scheme_names()
{
    QStringList names;
    for (const internal::Terminal_color_scheme& scheme : internal::builtin_color_schemes())
        names.append(scheme.name);
    return names;
}

QString terminal_canvas_default_color_scheme_name()
{
    return QStringLiteral("Classic");
}

// An unknown name gives an empty map. The selection text color is computed for the preview, as
// schemes do not store one.
QVariantMap terminal_color_scheme_preview(QStringView name)
{
    const internal::Terminal_color_scheme* scheme = internal::find_color_scheme(name);
    if (!scheme)
        return {};
    QVariantList ansi;
    for (std::uint32_t entry : scheme->ansi)
        ansi.append(color(entry));
    return {
        { QStringLiteral("name"), scheme->name },
        { QStringLiteral("background"), color(scheme->background) },
        { QStringLiteral("foreground"), color(scheme->foreground) },
        { QStringLiteral("cursor"), color(scheme->cursor) },
        { QStringLiteral("selection"), color(scheme->selection) },
        { QStringLiteral("selection_foreground"),
            internal::terminal_selection_foreground_for_background(color(scheme->selection)) },
        { QStringLiteral("ansi"), ansi },
    };
}

// Looks at the frame's own styles only, so applying a scheme can still fail on the row coverage
// after this returns true. With wide_styles at 1, a frame of 10 cells may have up to 11 styles:
// one per cell and style 0.
bool terminal_canvas_color_scheme_available(const Terminal_canvas_frame& frame)
{
    const std::size_t styles = frame.styles.size();
    if (!frame.wide_styles) {
        if (styles > 256)
            return false;
    } else if (*frame.wide_styles == 1) {
        if (styles > std::min<std::size_t>(frame.cells.size() + 1, 32769))
            return false;
    } else if (styles != 0) {
        return false;
    }
    return scheme_references_fit(frame.color_references, styles);
}

bool apply_terminal_canvas_color_scheme(Terminal_canvas_frame& frame, QStringView name)
{
    const internal::Terminal_color_scheme* scheme = internal::find_color_scheme(name);
    if (!scheme || !terminal_canvas_color_scheme_available(frame))
        return false;
    // Coverage of another version or status is neither checked nor recolored, and does not stop
    // the frame from changing.
    const bool coverage = has_ready_coverage(frame);
    if (coverage
        && !scheme_references_fit(
            frame.row_coverage->color_references, frame.row_coverage->styles.size()))
        return false;
    // Every check is behind us: from here on the frame changes.
    const Terminal_color_state state = internal::make_terminal_color_state(*scheme);
    recolor(frame.styles, *frame.color_references, state);
    if (coverage)
        recolor(frame.row_coverage->styles, *frame.row_coverage->color_references, state);
    // Styles keep their own copies of the defaults, so these fields must be set along with them.
    // The scheme's selection color is not written to the frame.
    frame.default_foreground = scheme->foreground;
    frame.default_background = scheme->background;
    frame.cursor_color = scheme->cursor;
    return true;
}

} // namespace kzr_terminal
