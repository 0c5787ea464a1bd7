// The built-in colour schemes, their palettes and previews, and recolouring a frame.
#include "kzr_terminal/internal/terminal_color_state.h"
#include "kzr_terminal/terminal_color_schemes.h"

#include <QColor>
#include <QVariantList>

#include <gtest/gtest.h>

namespace {

using namespace kzr_terminal;
using namespace kzr_terminal::internal;

// Builds the valid frame that the apply tests start from: three styles matched by three reference
// pairs. Style 0 carries the frame's own default colours, so its pair is {256, 256}.
Terminal_canvas_frame referenced_frame()
{
    Terminal_canvas_frame frame;
    frame.rows = 2;
    frame.columns = 10;
    frame.styles = { { frame.default_foreground, frame.default_background, 0 },
        { 0xFF123456, 0xFF654321, 1 }, { 0xFF111111, 0xFF222222, 0 } };
    frame.cells = { { 0, 0, 1, 1, QStringLiteral("a") }, { 1, 0, 1, 2, QStringLiteral("b") } };
    // The leading 1 is the mode, then one foreground/background pair per style, in style order. As
    // the assertions below show, 0 to 255 picks a palette entry, 256 the scheme's default colour
    // for that slot, and 257 keeps the colour the style already has.
    frame.color_references =
        Terminal_canvas_color_references { 1, { { 256, 256 }, { 1, 257 }, { 196, 232 } } };
    return frame;
}

TEST(Color_scheme_table, names_order_and_lookup)
{
    // Order matters here as well as content: the default, Classic, is neither first nor last, so
    // it has to be found by name and not by position.
    const QStringList names = terminal_canvas_color_scheme_names();
    ASSERT_EQ(names.size(), 17);
    EXPECT_EQ(names.front(), QStringLiteral("Campbell"));
    EXPECT_EQ(names.back(), QStringLiteral("IBM 5153"));
    EXPECT_EQ(terminal_canvas_default_color_scheme_name(), QStringLiteral("Classic"));
    // Asserted, not just expected, because the next line dereferences the pointer.
    ASSERT_TRUE(default_color_scheme());
    EXPECT_EQ(default_color_scheme()->name, QStringLiteral("Classic"));
    // Lookup is case-sensitive, and a miss gives a null pointer, not the default scheme.
    EXPECT_FALSE(find_color_scheme(u"classic"));
    for (const Terminal_color_scheme& scheme : builtin_color_schemes()) {
        // Comparing addresses proves that lookup returns the table entry itself, and also that
        // names are unique: a second entry with the same name would be shadowed by one of the two
        // and fail here.
        EXPECT_EQ(find_color_scheme(scheme.name), &scheme);
        // Colours are packed as 0xAARRGGBB, so the top byte must be 0xFF for an opaque colour.
        for (std::uint32_t color : scheme.ansi)
            EXPECT_EQ(color >> 24, 0xFFu) << scheme.name.toStdString();
    }
    const Terminal_color_scheme* powershell = find_color_scheme(u"Campbell Powershell");
    ASSERT_TRUE(powershell);
    // These two schemes share their 16 ANSI colours and are told apart by the background.
    EXPECT_EQ(powershell->ansi, find_color_scheme(u"Campbell")->ansi);
    EXPECT_EQ(powershell->background, 0xFF012456u);
    EXPECT_EQ(find_color_scheme(u"IBM 5153")->ansi[3], 0xFFC47E00u);
}

// Entries 0 to 15 come from the scheme. From 16 on, a 6x6x6 cube is indexed as 16 + 36r + 6g + b,
// so 17 is the first blue step (0x5F), 196 = 16 + 36*5 is full red and 231 is white. Greys follow
// as 8 + 10 * (entry - 232), which makes 255 equal 238, or 0xEE.
TEST(Color_scheme_state, palette_cube_and_greys)
{
    const Terminal_color_state state = make_terminal_color_state(*find_color_scheme(u"Classic"));
    const struct {
        int entry;
        std::uint32_t color;
    } cases[] {
        { 1, 0xFFCD0000 },
        { 12, 0xFF5C5CFF },
        { 16, 0xFF000000 },
        { 17, 0xFF00005F },
        { 196, 0xFFFF0000 },
        { 231, 0xFFFFFFFF },
        { 232, 0xFF080808 },
        { 255, 0xFFEEEEEE },
    };
    for (const auto& c : cases)
        EXPECT_EQ(state.palette[static_cast<std::size_t>(c.entry)], c.color) << c.entry;
    EXPECT_EQ(state.foreground, 0xFFFFFFFFu);
    EXPECT_EQ(state.background, 0xFF000000u);
}

// The selection foreground follows from the lightness of the selection colour: the dark blue of
// Classic gets white text, the white of Campbell gets black.
TEST(Color_scheme_preview, colours_and_selection_foreground)
{
    const QVariantMap classic = terminal_color_scheme_preview(u"Classic");
    EXPECT_EQ(classic.value(QStringLiteral("name")).toString(), QStringLiteral("Classic"));
    EXPECT_EQ(classic.value(QStringLiteral("selection")).value<QColor>(), QColor(0x30, 0x60, 0xA0));
    EXPECT_EQ(
        classic.value(QStringLiteral("selection_foreground")).value<QColor>(), QColor(Qt::white));
    const QVariantList ansi = classic.value(QStringLiteral("ansi")).toList();
    ASSERT_EQ(ansi.size(), 16);
    EXPECT_EQ(ansi[4].value<QColor>(), QColor(0x00, 0x00, 0xEE));
    const QVariantMap campbell = terminal_color_scheme_preview(u"Campbell");
    EXPECT_EQ(campbell.value(QStringLiteral("selection")).value<QColor>(), QColor(Qt::white));
    EXPECT_EQ(
        campbell.value(QStringLiteral("selection_foreground")).value<QColor>(), QColor(Qt::black));
    EXPECT_EQ(
        campbell.value(QStringLiteral("background")).value<QColor>(), QColor(0x0C, 0x0C, 0x0C));
    // An unknown name yields an empty map with no fallback to the default scheme.
    EXPECT_TRUE(terminal_color_scheme_preview(u"Nope").isEmpty());
}

// For a grey, OKLab lightness is the cube root of its linear value: 0x62 gives about 0.496 and
// 0x64 about 0.503, so the pair brackets the threshold closely. Yellow (about 0.97) and blue
// (about 0.45) show that perceived lightness decides, since both are fully saturated.
TEST(Color_scheme_selection_foreground, lightness_threshold)
{
    // OKLab lightness 0.5 lies near sRGB grey 0x63 (99).
    EXPECT_EQ(
        terminal_selection_foreground_for_background(QColor(0x62, 0x62, 0x62)), QColor(Qt::white));
    EXPECT_EQ(
        terminal_selection_foreground_for_background(QColor(0x64, 0x64, 0x64)), QColor(Qt::black));
    EXPECT_EQ(terminal_selection_foreground_for_background(QColor(Qt::yellow)), QColor(Qt::black));
    EXPECT_EQ(terminal_selection_foreground_for_background(QColor(Qt::blue)), QColor(Qt::white));
}

TEST(Color_scheme_apply, recolours_styles_and_defaults)
{
    Terminal_canvas_frame frame = referenced_frame();
    ASSERT_TRUE(terminal_canvas_color_scheme_available(frame));
    ASSERT_TRUE(apply_terminal_canvas_color_scheme(frame, u"Campbell"));
    EXPECT_EQ(frame.styles[0].foreground, 0xFFCCCCCCu);
    EXPECT_EQ(frame.styles[0].background, 0xFF0C0C0Cu);
    // {1, 257}: ansi 1, own background kept.
    EXPECT_EQ(frame.styles[1].foreground, 0xFFC50F1Fu);
    EXPECT_EQ(frame.styles[1].background, 0xFF654321u);
    // Recolouring replaces colours and must leave the style's attributes alone.
    EXPECT_EQ(frame.styles[1].attributes, 1);
    EXPECT_EQ(frame.styles[2].foreground, 0xFFFF0000u);
    EXPECT_EQ(frame.styles[2].background, 0xFF080808u);
    EXPECT_EQ(frame.default_foreground, 0xFFCCCCCCu);
    EXPECT_EQ(frame.default_background, 0xFF0C0C0Cu);
    // The cursor takes its colour from the scheme too, although no reference pair describes it.
    EXPECT_EQ(frame.cursor_color, 0xFFFFFFFFu);
}

// Applying is all or nothing: a refused frame must compare equal to its state before the call. The
// coverage cases matter most, because there the frame's own styles are valid and would already be
// recoloured if coverage were checked too late.
TEST(Color_scheme_apply, refusals_leave_the_frame_unchanged)
{
    struct Case {
        const char* name;
        const char16_t* scheme;
        std::function<void(Terminal_canvas_frame&)> change;
    };
    const std::vector<Case> cases {
        { "unknown_scheme", u"classic", [](Terminal_canvas_frame&) {} },
        { "no_references", u"Classic",
            [](Terminal_canvas_frame& f) { f.color_references.reset(); } },
        { "other_mode", u"Classic",
            [](Terminal_canvas_frame& f) { f.color_references->mode = 2; } },
        { "one_pair_short", u"Classic",
            [](Terminal_canvas_frame& f) { f.color_references->styles.pop_back(); } },
        { "first_pair_not_defaults", u"Classic",
            [](Terminal_canvas_frame& f) { f.color_references->styles[0] = { 0, 256 }; } },
        { "reference_258", u"Classic",
            [](Terminal_canvas_frame& f) { f.color_references->styles[2].foreground = 258; } },
        { "no_styles", u"Classic",
            [](Terminal_canvas_frame& f) {
                // Clearing both lists keeps their sizes equal, so the refusal comes from the
                // absent style 0 and not from a count mismatch.
                f.styles.clear();
                f.color_references->styles.clear();
            } },
        { "wide_styles_more_than_cells_plus_one", u"Classic",
            [](Terminal_canvas_frame& f) {
                // Leaves one cell and three styles, above the limit of 1 + 1 = 2.
                f.wide_styles = 1;
                f.cells.pop_back();
            } },
        { "wide_styles_version_2", u"Classic",
            [](Terminal_canvas_frame& f) { f.wide_styles = 2; } },
        { "coverage_without_references", u"Classic",
            [](Terminal_canvas_frame& f) {
                f.row_coverage = Terminal_canvas_row_coverage {};
                f.row_coverage->styles = { {}, { 5, 6, 0 } };
            } },
        { "coverage_references_one_short", u"Classic",
            [](Terminal_canvas_frame& f) {
                // A default-constructed coverage counts as ready, so its styles need a matching
                // set of references.
                f.row_coverage = Terminal_canvas_row_coverage {};
                f.row_coverage->styles = { {}, { 5, 6, 0 } };
                f.row_coverage->color_references =
                    Terminal_canvas_color_references { 1, { { 256, 256 } } };
            } },
    };
    for (const Case& c : cases) {
        Terminal_canvas_frame frame = referenced_frame();
        c.change(frame);
        // Copied after the change, so the comparison is with the malformed frame and not with the
        // valid one.
        const Terminal_canvas_frame before = frame;
        EXPECT_FALSE(apply_terminal_canvas_color_scheme(frame, c.scheme)) << c.name;
        EXPECT_EQ(frame, before) << c.name;
    }
}

// Coverage has its own style list and its own pairs, separate from the frame's. With {257, 2},
// style 1 keeps foreground 5 and takes palette entry 2 as background.
TEST(Color_scheme_apply, ready_coverage_is_recoloured_from_its_own_references)
{
    Terminal_canvas_frame frame = referenced_frame();
    frame.row_coverage = Terminal_canvas_row_coverage {};
    frame.row_coverage->styles = { {}, { 5, 6, 0 } };
    frame.row_coverage->color_references =
        Terminal_canvas_color_references { 1, { { 256, 256 }, { 257, 2 } } };
    ASSERT_TRUE(apply_terminal_canvas_color_scheme(frame, u"Classic"));
    EXPECT_EQ(frame.row_coverage->styles[0].foreground, 0xFFFFFFFFu);
    EXPECT_EQ(frame.row_coverage->styles[1].foreground, 5u);
    EXPECT_EQ(frame.row_coverage->styles[1].background, 0xFF00CD00u);

    // A coverage that carries no rows is neither checked nor recoloured.
    Terminal_canvas_frame failed = referenced_frame();
    failed.row_coverage = Terminal_canvas_row_coverage {};
    failed.row_coverage->status = Terminal_canvas_row_coverage_status::failed;
    // One style and no references would be refused in a ready coverage; the failed status makes
    // the call skip it, so the value 9 survives.
    failed.row_coverage->styles = { { 9, 9, 0 } };
    ASSERT_TRUE(apply_terminal_canvas_color_scheme(failed, u"Classic"));
    EXPECT_EQ(failed.row_coverage->styles[0].foreground, 9u);
}

} // namespace
