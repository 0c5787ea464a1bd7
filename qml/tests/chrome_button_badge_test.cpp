/*
 * Checks the look and behaviour of the QML components MobileTerminalChromeButton and
 * RepoStatusBadge on live items. Each test loads a small scene into a view of its own, takes the
 * item from an alias on the scene's root, and reads its state through Qt's property system.
 * Property writes are mostly checked at once, while pointer input and fades are polled for up to
 * five seconds. The badge's appearance is driven by a table of cases whose expected colours are
 * computed from the theme, and the last test compares pixels of a grabbed window.
 */
#include "qml/tests/mobile_qml_test.h"

#include <QFont>
#include <QQuickItem>
#include <QTest>

#include <gtest/gtest.h>
#include <ostream>
#include <vector>

namespace {

// ---- terminal chrome button ----

QByteArray chrome_scene(bool touch, QByteArray const& members = {})
{
    // The alias lets a test fetch the button from the root without searching for it. `members`
    // lands inside the first button, after its preset properties, so it can add further ones but
    // must not repeat those already set.
    return mobile_scene("Item { width: 480; height: 360\n"
                        "  property alias button: button\n"
                        "  MobileTerminalChromeButton { id: button; objectName: 'chrome'\n"
                        "    x: 100; y: 100; width: 44; height: 44; text: 'Fit'\n"
                        "    touch_layout: "
        + QByteArray(touch ? "true" : "false")
        + "; frame_inset: 4; dark_outline_color: '#ff123456'\n    " + members
        + "\n  }\n"
          "  MobileTerminalChromeButton { objectName: 'other'; x: 300; y: 100; width: 44; height: "
          "44\n"
          "    touch_layout: false; frame_inset: 0; dark_outline_color: 'red' }\n}\n");
}

QQuickItem* background_of(QQuickItem* button)
{
    // Gives null when the property is missing or holds no item; the frame test asserts on it
    // before using it.
    return button->property("background").value<QQuickItem*>();
}

QColor fill(QQuickItem* button)
{
    // Reads the colour as it is at this moment, so during a fade this is an intermediate value.
    return colour_of(background_of(button), "color");
}

QColor frame_colour(QQuickItem* button)
{
    // The border is a grouped property, an object of its own that has to be fetched before its
    // colour can be read.
    return colour_of(background_of(button)->property("border").value<QObject*>(), "color");
}

// The one parameter drives both the touch layout and the dark mode, so the combinations covered
// are touch with dark and pointer with light.
class Terminal_chrome_button : public ::testing::TestWithParam<bool> { };

TEST_P(Terminal_chrome_button, draws_an_inset_capsule_with_a_hairline_frame)
{
    Mobile_qml_view view;
    view.set_dark_mode(GetParam());
    QQuickItem* const root = view.load(chrome_scene(GetParam()));
    ASSERT_NE(root, nullptr);
    QQuickItem* const button = root->property("button").value<QQuickItem*>();
    QQuickItem* const background = background_of(button);
    ASSERT_NE(background, nullptr);
    // The inset comes off both sides: 44 - 2 * 4 = 36, starting at 4.
    EXPECT_EQ(background->size(), QSizeF(36, 36));
    EXPECT_EQ(background->position(), QPointF(4, 4));
    EXPECT_DOUBLE_EQ(
        background->property("border").value<QObject*>()->property("width").toDouble(), 1.0);
    EXPECT_DOUBLE_EQ(
        background->property("radius").toDouble(), button->property("radius").toDouble());

    // An inset past half the size leaves nothing, never a negative size.
    button->setProperty("frame_inset", 30);
    // Here 44 - 2 * 30 would be -16. The size stops at 0 and the position at the middle, 44 / 2 =
    // 22.
    EXPECT_EQ(background->size(), QSizeF(0, 0));
    EXPECT_EQ(background->position(), QPointF(22, 22));
    button->setProperty("frame_inset", -3);
    // A negative inset counts as none, so the background does not grow past the button.
    EXPECT_EQ(background->size(), QSizeF(44, 44));
}

INSTANTIATE_TEST_SUITE_P(Touch, Terminal_chrome_button, ::testing::Bool(),
    [](::testing::TestParamInfo<bool> const& row) { return row.param ? "touch" : "pointer"; });

// The button's own border colours and the frame actually drawn are both compared, since either
// could be right while the other is not.
TEST(Terminal_chrome_button_frame, follows_the_outline_in_dark_mode_and_the_fill_in_light_mode)
{
    Mobile_qml_view view;
    view.set_dark_mode(true);
    QQuickItem* const root = view.load(chrome_scene(true));
    ASSERT_NE(root, nullptr);
    QQuickItem* const button = root->property("button").value<QQuickItem*>();
    EXPECT_TRUE(same_colour(colour_of(button, "border_color"), QColor::fromRgba(0xff123456)));
    EXPECT_TRUE(same_colour(frame_colour(button), QColor::fromRgba(0xff123456)));
    EXPECT_TRUE(
        same_colour(colour_of(button, "checked_border_color"), QColor::fromRgba(0xff123456)));
    // Checking the button must not change its frame, in dark mode here and in light mode further
    // down.
    button->setProperty("checked", true);
    EXPECT_TRUE(same_colour(frame_colour(button), QColor::fromRgba(0xff123456)));
    button->setProperty("checked", false);

    view.set_dark_mode(false);
    // In light mode the scene's outline colour has no effect: the frame is the resting fill
    // darkened by a factor of 1.3.
    QColor const derived = colour_of(button, "color_up").darker(130);
    EXPECT_TRUE(same_colour(colour_of(button, "border_color"), derived));
    EXPECT_TRUE(same_colour(frame_colour(button), derived));
    button->setProperty("checked", true);
    EXPECT_TRUE(same_colour(frame_colour(button), derived));

    // And back: the outline applies again.
    view.set_dark_mode(true);
    EXPECT_TRUE(same_colour(frame_colour(button), QColor::fromRgba(0xff123456)));
    // The frame has to follow a later change of the outline as well, not just the value it was
    // created with.
    button->setProperty("dark_outline_color", QColor::fromRgba(0xff654321));
    EXPECT_TRUE(same_colour(frame_colour(button), QColor::fromRgba(0xff654321)));
}

// The parameter is the dark mode; the layout is touch in both runs.
class Chrome_button_fill : public ::testing::TestWithParam<bool> { };

// States are piled up without clearing the earlier ones, so each step shows that the new state
// outranks those before it: checked over highlighted, pressed over checked, disabled over checked
// and highlighted. The touch layout is used because it changes colour without a fade, which allows
// the fill to be compared immediately.
TEST_P(Chrome_button_fill, takes_the_first_matching_state)
{
    Mobile_qml_view view;
    view.set_dark_mode(GetParam());
    QQuickItem* const root = view.load(chrome_scene(true));
    ASSERT_NE(root, nullptr);
    QQuickItem* const button = root->property("button").value<QQuickItem*>();
    EXPECT_TRUE(same_colour(fill(button), colour_of(button, "color_up_mod")));
    button->setProperty("highlighted", true);
    EXPECT_TRUE(same_colour(fill(button), colour_of(button, "color_over")));
    button->setProperty("checked", true);
    EXPECT_TRUE(same_colour(fill(button), colour_of(button, "color_up_checked")));
    view.press(button);
    // The press reaches the button as an input event, so the state is waited for before the fill
    // is read.
    ASSERT_TRUE(QTest::qWaitFor([&] { return button->property("is_pressed").toBool(); }, 5000));
    EXPECT_TRUE(same_colour(fill(button), colour_of(button, "color_down")));
    view.release(button);
    // The button is still checked and highlighted here, so the disabled colour has to win over
    // both.
    button->setProperty("enabled", false);
    EXPECT_TRUE(same_colour(fill(button), colour_of(button, "color_disabled")));
}

INSTANTIATE_TEST_SUITE_P(Modes, Chrome_button_fill, ::testing::Bool(), mode_name);

// Touch has no resting pointer, so the hover must leave both the state and the fill as they were.
TEST(Chrome_button_touch, has_no_hover_colour_and_no_animation)
{
    Mobile_qml_view view;
    QQuickItem* const root = view.load(chrome_scene(true));
    ASSERT_NE(root, nullptr);
    QQuickItem* const button = root->property("button").value<QQuickItem*>();
    EXPECT_FALSE(button->property("hoverEnabled").toBool());
    view.hover(button);
    // There is no event to wait for when nothing should happen; the pause gives a wrong hover time
    // to show up.
    QTest::qWait(50);
    EXPECT_FALSE(button->property("hovered").toBool());
    EXPECT_TRUE(same_colour(fill(button), colour_of(button, "color_up_mod")));

    // A change shows in the same turn of the event loop: nothing fades.
    button->setProperty("checked", true);
    EXPECT_TRUE(same_colour(fill(button), colour_of(button, "color_up_checked")));
    button->setProperty("checked", false);
    EXPECT_TRUE(same_colour(fill(button), colour_of(button, "color_up_mod")));
}

// The counterpart of the touch test: the same changes now fade, which is shown by a fill that is
// not yet the target right after the change and reaches it later.
TEST(Chrome_button_pointer, hovers_and_fades_except_when_pressed)
{
    Mobile_qml_view view;
    QQuickItem* const root = view.load(chrome_scene(false));
    ASSERT_NE(root, nullptr);
    QQuickItem* const button = root->property("button").value<QQuickItem*>();
    EXPECT_TRUE(button->property("hoverEnabled").toBool());
    // Kept before the pointer arrives, so that the comparison is with the button at rest.
    QColor const resting = colour_of(button, "color_up_mod");
    EXPECT_TRUE(same_colour(fill(button), resting));
    view.hover(button);
    ASSERT_TRUE(QTest::qWaitFor([&] { return button->property("hovered").toBool(); }, 5000));
    // The hover fades in: the fill reaches the hover colour only after the animation.
    ASSERT_TRUE(QTest::qWaitFor(
        [&] { return same_colour(fill(button), colour_of(button, "color_over")); }, 5000));

    button->setProperty("checked", true);
    // Read in the same turn as the change. A fill that already matched would mean that there was
    // no animation.
    EXPECT_FALSE(same_colour(fill(button), colour_of(button, "color_up_checked")));
    ASSERT_TRUE(QTest::qWaitFor(
        [&] { return same_colour(fill(button), colour_of(button, "color_up_checked")); }, 5000));

    // A press shows at once.
    view.press(button);
    // Waits for the state only. The colour is then compared without a further wait, which a fading
    // press would fail.
    ASSERT_TRUE(QTest::qWaitFor([&] { return button->property("is_pressed").toBool(); }, 5000));
    EXPECT_TRUE(same_colour(fill(button), colour_of(button, "color_down")));
    view.release(button);

    // Without animations the fade is skipped.
    view.globals()->setProperty("animation_speed_factor", 0);
    // Lets the fade of the release finish first. Either colour is accepted, so the wait does not
    // assume whether the click toggled the button.
    ASSERT_TRUE(QTest::qWaitFor(
        [&] {
            return same_colour(fill(button), colour_of(button, "color_up_checked"))
                || same_colour(fill(button), colour_of(button, "color_up_mod"));
        },
        5000));
    QColor const before = fill(button);
    // Inverts the current state instead of setting a fixed one, since a write of the same value
    // would change nothing and the fill would stay put.
    button->setProperty("checked", !button->property("checked").toBool());
    EXPECT_FALSE(same_colour(fill(button), before));
    view.globals()->setProperty("animation_speed_factor", 1);
}

// ---- repository status badge ----

struct Segment {
    // The expected label of one part of a segmented summary, such as "5 M".
    QString text;
    // Selects the expected fill and ink, as the kind of an unsegmented badge does.
    QString kind;
};

// One row of the badge table: the properties to set and everything the badge must show for them.
struct Badge_case {
    // Becomes part of the test's name, so it must be unique and hold only letters, digits and
    // underscores.
    char const* name;
    // QML property assignments, pasted into the badge's braces as they are.
    QByteArray members;
    bool visible;
    QString text; // the label's, when not segmented
    QString kind; // of the fill and the ink, when not segmented
    // Whether the label must use the icon font. It is checked for segmented cases too, on the
    // label they hide.
    bool icon_font;
    // The sentence expected in effective_tip; empty where the badge has nothing to say on
    // hovering.
    QString tip;
    // When this is not empty the test takes its segmented branch, which ignores the text and kind
    // above.
    std::vector<Segment> segments;
};

// GoogleTest prints parameters through this, so a failure names its case instead of dumping the
// structure.
std::ostream& operator<<(std::ostream& out, Badge_case const& value)
{
    return out << value.name;
}

// A private-use code point, which has a glyph only in a font that assigns one; the cases that
// expect it also expect the icon font.
QString const check_mark = QString(QChar(0xf00c));

// The name's prefix tells which input decides. "summary" rows set the two counts of a repository,
// "status" rows a single vcs_status, and "text" rows pass the label and kind directly. A summary
// ignores the status, so it stays visible for 'ignored', whereas a status badge is hidden for
// 'ignored' and 'unknown'.
std::vector<Badge_case> badge_cases()
{
    // Joins the two halves of a summary sentence with a middle dot, in the tip and in the wide
    // label alike.
    QString const dot = QStringLiteral(" \u00b7 ");
    // In a compact summary a zero count is dropped beside a known non-zero one: 5 and 0 show just
    // "5 M". Beside an unknown count it stays, so 0 and undefined show "0 M" and "? U". Two zeros
    // collapse into the check mark and two unknowns into a single "?". Counts over 99 read "99+"
    // on the badge while the tip keeps the full number, as with 150. A status of
    // 'contains-changes' with a count of 0 is shown as 1.
    return {
        { "summary_clean",
            "repository_summary: true; compact: true; changed_count: 0; untracked_count: 0", true,
            check_mark, "ok", true, "Clean working tree", {} },
        { "summary_modified",
            "repository_summary: true; compact: true; changed_count: 5; untracked_count: 0", true,
            {}, {}, false, "5 modified files" + dot + "0 untracked paths", { { "5 M", "warn" } } },
        { "summary_untracked",
            "repository_summary: true; compact: true; changed_count: 0; untracked_count: 2", true,
            {}, {}, false, "0 modified files" + dot + "2 untracked paths", { { "2 U", "info" } } },
        { "summary_both_capped",
            "repository_summary: true; compact: true; changed_count: 150; untracked_count: 3", true,
            {}, {}, false, "150 modified files" + dot + "3 untracked paths",
            { { "99+ M", "warn" }, { "3 U", "info" } } },
        { "summary_tracked_unknown",
            "repository_summary: true; compact: true; changed_count: -1; untracked_count: 4", true,
            {}, {}, false, "Modified file count unavailable" + dot + "4 untracked paths",
            { { "? M", "muted" }, { "4 U", "info" } } },
        { "summary_untracked_unknown",
            "repository_summary: true; compact: true; changed_count: 0; untracked_count: undefined",
            true, {}, {}, false, "0 modified files" + dot + "Untracked file count unavailable",
            { { "0 M", "muted" }, { "? U", "muted" } } },
        { "summary_unknown",
            "repository_summary: true; compact: true; changed_count: -1; untracked_count: NaN",
            true, "?", "muted", false, "Git status unavailable", {} },
        { "summary_sentence_singular",
            "repository_summary: true; changed_count: 1; untracked_count: 1", true,
            "1 modified file" + dot + "1 untracked path", "warn", false,
            "1 modified file" + dot + "1 untracked path", {} },
        { "summary_sentence_clean",
            "repository_summary: true; changed_count: 0; untracked_count: 0", true,
            "Clean working tree", "ok", true, "Clean working tree", {} },
        { "summary_ignored_shows",
            "repository_summary: true; vcs_status: 'ignored'; changed_count: 0; untracked_count: 3",
            true, "0 modified files" + dot + "3 untracked paths", "info", false,
            "0 modified files" + dot + "3 untracked paths", {} },
        { "status_clean", "vcs_status: 'clean'", true, check_mark, "ok", true, "Clean working tree",
            {} },
        { "status_changes_zero", "vcs_status: 'contains-changes'; changed_count: 0", true, "1",
            "warn", false, "1 modified file", {} },
        { "status_changes_many", "vcs_status: 'contains-changes'; changed_count: 250", true, "99+",
            "warn", false, "250 modified files", {} },
        { "status_modified", "vcs_status: 'modified'", true, "!", "warn", false, "Modified file",
            {} },
        { "status_added", "vcs_status: 'added'", true, "!", "warn", false, "Added file", {} },
        { "status_deleted", "vcs_status: 'deleted'", true, "!", "warn", false, "Deleted file", {} },
        { "status_renamed", "vcs_status: 'renamed'", true, "!", "warn", false, "Renamed file", {} },
        { "status_conflicted", "vcs_status: 'conflicted'", true, "!", "warn", false,
            "Conflicted file", {} },
        { "status_untracked", "vcs_status: 'untracked'", true, "?", "info", false, "Untracked path",
            {} },
        { "status_other", "vcs_status: 'typechange'", true, "", "muted", false,
            "Git status unavailable", {} },
        { "status_ignored", "vcs_status: 'ignored'", false, "", "muted", false,
            "Git status unavailable", {} },
        { "status_unknown", "vcs_status: 'unknown'", false, "", "muted", false,
            "Git status unavailable", {} },
        { "text_warning", "text: 'failing'; kind: 'warning'", true, "failing", "warn", false, "",
            {} },
        { "text_branch", "text: 'main'; kind: 'branch'; tip: 'Current branch'", true, "main",
            "branch", false, "Current branch", {} },
        { "text_ok", "text: 'passed'; kind: 'ok'", true, "passed", "ok", false, "", {} },
        { "text_info", "text: 'queued'; kind: 'info'", true, "queued", "info", false, "", {} },
        { "text_muted_default", "text: 'idle'", true, "idle", "muted", false, "", {} },
        { "text_neutral", "text: 'draft'; kind: 'other'", true, "draft", "other", false, "", {} },
        { "text_icon", "text: '\\uf126'; icon: true; kind: 'info'", true, QString(QChar(0xf126)),
            "info", true, "", {} },
    };
}

// The second element of the tuple is the dark mode.
class Repo_status_badge : public ::testing::TestWithParam<std::tuple<Badge_case, bool>> { };

// Works out the expected colours from the theme of the view under test, so a change of palette
// needs no change here. It holds the view by reference and must not outlive it.
struct Badge_colours {
    Controls_test_view& view;
    bool dark;

    // Dark mode uses the source colour unchanged. Light mode keeps only its hue and fixes
    // saturation and brightness, so all chips there are equally pale.
    QColor chip(QColor const& source) const
    {
        return dark ? source : QColor::fromHsvF(source.hsvHueF(), 0.29F, 0.745F, 1.0F);
    }

    // "warn" takes its theme colour in both modes without the chip conversion. "muted" and
    // unrecognised kinds share the plain surface colour.
    QColor fill(QString const& kind) const
    {
        if (kind == QLatin1String("ok"))
            return chip(view.theme_colour("status_active_bg"));
        if (kind == QLatin1String("warn"))
            return view.theme_colour("status_blocked_bg");
        if (kind == QLatin1String("branch"))
            return chip(QColor::fromRgba(0xff3b425f));
        if (kind == QLatin1String("info"))
            return chip(view.theme_colour("accent_blue_soft"));
        return view.theme_colour("surface_light");
    }

    // The kinds with a chip fill get white ink in light mode. An unrecognised kind, such as
    // "other" in the table, keeps the strong text colour in both modes, which is why the two
    // returns are separate.
    QColor ink(QString const& kind) const
    {
        if (kind == QLatin1String("warn"))
            return view.theme_colour(dark ? "accent_red_light" : "accent_red_bold");
        if (kind == QLatin1String("muted"))
            return view.globals_colour("disabled_text");
        if (kind == QLatin1String("ok") || kind == QLatin1String("branch")
            || kind == QLatin1String("info"))
            return dark ? view.globals_colour("strong_text") : QColor(Qt::white);
        return view.globals_colour("strong_text");
    }
};

// The checks common to all cases come first; after them a case follows either the single-label
// branch, which returns early, or the segmented one.
TEST_P(Repo_status_badge, states_its_fact_in_the_kind_colours)
{
    auto const& [value, dark] = GetParam();
    Mobile_qml_view view;
    view.set_dark_mode(dark);
    QQuickItem* const root =
        view.load(mobile_scene("Item { width: 480; height: 360\n  property alias badge: badge\n"
                               "  RepoStatusBadge { id: badge; x: 100; y: 100; "
            + value.members + " }\n}\n"));
    ASSERT_NE(root, nullptr);
    QQuickItem* const badge = root->property("badge").value<QQuickItem*>();
    Badge_colours const colours { view, dark };
    EXPECT_EQ(badge->isVisible(), value.visible);
    EXPECT_EQ(badge->property("effective_tip").toString(), value.tip);
    // The label exists in the segmented form as well, only hidden, so it can be required before
    // the two forms part.
    QQuickItem* const label = find_item(badge, QStringLiteral("repo_status_badge_label"));
    ASSERT_NE(label, nullptr);
    QString const icon_family = view.globals()->property("font_fa7_solid_name").toString();
    QString const text_family = view.globals()->property("font_quvo_name").toString();
    // Asked of the badge rather than taken from the case, because the table states it only within
    // the QML text.
    bool const compact = badge->property("compact_metrics").toBool();
    int const pixel_size = compact ? 10 : 11; // 11 or 12 fifteenths of 14, truncated
    QFont const font = label->property("font").value<QFont>();
    EXPECT_EQ(font.family(), value.icon_font ? icon_family : text_family);
    EXPECT_EQ(font.pixelSize(), pixel_size);
    EXPECT_DOUBLE_EQ(
        badge->property("border").value<QObject*>()->property("width").toDouble(), 0.0);

    if (value.segments.empty()) {
        // An item inside a hidden parent reports itself as invisible, so the label's visibility
        // counts only where the badge is to be seen.
        EXPECT_TRUE(label->isVisible() || !value.visible);
        EXPECT_EQ(label->property("text").toString(), value.text);
        // Plain text keeps markup characters in a name from being interpreted.
        EXPECT_EQ(label->property("textFormat").toInt(), Qt::PlainText);
        EXPECT_TRUE(same_colour(colour_of(badge, "color"), colours.fill(value.kind)));
        EXPECT_TRUE(same_colour(colour_of(label, "color"), colours.ink(value.kind)));
        // The first segment's absence is enough to show that the summary was not split.
        EXPECT_EQ(find_item(badge, QStringLiteral("repo_status_summary_segment_0")), nullptr);
        if (compact) {
            EXPECT_DOUBLE_EQ(badge->implicitHeight(), 22.0);
            // The label gets 10 extra in width but the badge is at least as wide as it is high: a
            // label of 8 gives 22, one of 30 gives 40.
            EXPECT_DOUBLE_EQ(badge->implicitWidth(), std::max(22.0, label->implicitWidth() + 10));
        } else {
            EXPECT_DOUBLE_EQ(badge->implicitHeight(), label->implicitHeight() + 6);
            EXPECT_DOUBLE_EQ(badge->implicitWidth(), label->implicitWidth() + 14);
            EXPECT_DOUBLE_EQ(badge->property("radius").toDouble(), 3.0);
        }
        return;
    }

    // The segments paint their own backgrounds, so the badge behind them must be fully transparent
    // and its label hidden.
    EXPECT_FALSE(label->isVisible());
    EXPECT_EQ(colour_of(badge, "color").alpha(), 0);
    // Adds up the segment widths, which have to account for the badge's whole width at the end.
    double total = 0;
    for (std::size_t i = 0; i < value.segments.size(); ++i) {
        QQuickItem* const segment =
            find_item(badge, QStringLiteral("repo_status_summary_segment_%1").arg(i));
        ASSERT_NE(segment, nullptr) << i;
        total += segment->width();
        EXPECT_DOUBLE_EQ(segment->height(), 22.0);
        EXPECT_TRUE(same_colour(colour_of(segment, "color"), colours.fill(value.segments[i].kind)));
        // value() gives null for a segment without children, which the next line reports; a plain
        // index would be out of range.
        auto* const segment_label = segment->childItems().value(0);
        ASSERT_NE(segment_label, nullptr);
        EXPECT_EQ(segment_label->property("text").toString(), value.segments[i].text);
        EXPECT_TRUE(
            same_colour(colour_of(segment_label, "color"), colours.ink(value.segments[i].kind)));
        EXPECT_EQ(segment_label->property("font").value<QFont>().pixelSize(), 10);
        // The paddings belong to the label, so its implicit width is already the full width of the
        // segment.
        EXPECT_DOUBLE_EQ(segment->width(), segment_label->implicitWidth());
        // Only the outer ends are rounded and generously padded. Two segments have paddings 5 and
        // 2, then 2 and 5, and meet in square corners. A lone segment is first and last at once,
        // so it gets 5 on both sides and all four corners at 11, half of the height of 22.
        bool const first = i == 0;
        bool const last = i + 1 == value.segments.size();
        EXPECT_DOUBLE_EQ(segment_label->property("leftPadding").toDouble(), first ? 5.0 : 2.0);
        EXPECT_DOUBLE_EQ(segment_label->property("rightPadding").toDouble(), last ? 5.0 : 2.0);
        EXPECT_DOUBLE_EQ(segment->property("topLeftRadius").toDouble(), first ? 11.0 : 0.0);
        EXPECT_DOUBLE_EQ(segment->property("bottomLeftRadius").toDouble(), first ? 11.0 : 0.0);
        EXPECT_DOUBLE_EQ(segment->property("topRightRadius").toDouble(), last ? 11.0 : 0.0);
        EXPECT_DOUBLE_EQ(segment->property("bottomRightRadius").toDouble(), last ? 11.0 : 0.0);
    }
    // The index after the last one must find nothing, which makes the number of segments exact.
    EXPECT_EQ(find_item(badge,
                  QStringLiteral("repo_status_summary_segment_%1").arg(value.segments.size())),
        nullptr);
    EXPECT_DOUBLE_EQ(badge->implicitWidth(), std::max(22.0, total));
}

// Each row of the table runs once in light and once in dark mode.
INSTANTIATE_TEST_SUITE_P(Cases, Repo_status_badge,
    ::testing::Combine(::testing::ValuesIn(badge_cases()), ::testing::Bool()),
    [](::testing::TestParamInfo<std::tuple<Badge_case, bool>> const& row) {
        // The suffix keeps the two runs of a row apart, as GoogleTest requires unique names.
        return std::string(std::get<0>(row.param).name)
            + (std::get<1>(row.param) ? "_dark" : "_light");
    });

// Changes one badge step by step, so each expectation builds on the properties set before it.
TEST(Repo_status_badge_sizes, compact_and_wide_forms)
{
    Mobile_qml_view view;
    QQuickItem* const root =
        view.load(mobile_scene("Item { width: 480; height: 360\n  property alias badge: badge\n"
                               "  RepoStatusBadge { id: badge; x: 100; y: 100; text: '3'; kind: "
                               "'warn'; compact: true }\n}\n"));
    ASSERT_NE(root, nullptr);
    QQuickItem* const badge = root->property("badge").value<QQuickItem*>();
    // Compact outside a summary: a circle of the compact size.
    EXPECT_EQ(QSizeF(badge->implicitWidth(), badge->implicitHeight()), QSizeF(22, 22));
    // Half of the size of 22, which turns the square into a circle.
    EXPECT_DOUBLE_EQ(badge->property("radius").toDouble(), 11.0);
    badge->setProperty("compact_size", 28);
    EXPECT_EQ(QSizeF(badge->implicitWidth(), badge->implicitHeight()), QSizeF(28, 28));
    // Compact metrics alone keep the wide form's width.
    badge->setProperty("compact", false);
    badge->setProperty("compact_metrics", true);
    // Wider than the single digit needs, so the minimum decides the width.
    badge->setProperty("minimum_width", 80);
    EXPECT_DOUBLE_EQ(badge->implicitWidth(), 80.0);
    // The compact size of 28 set earlier still gives the height, although compact itself is off.
    EXPECT_DOUBLE_EQ(badge->implicitHeight(), 28.0);
    // The corners are those of the wide form again, so the circle depends on compact and not on
    // the metrics.
    EXPECT_DOUBLE_EQ(badge->property("radius").toDouble(), 3.0);
    // An ink override wins over the kind's.
    badge->setProperty("text_color_override", QColor::fromRgba(0xff00ff00));
    QQuickItem* const label = find_item(badge, QStringLiteral("repo_status_badge_label"));
    EXPECT_TRUE(same_colour(colour_of(label, "color"), QColor::fromRgba(0xff00ff00)));
}

// Follows the tip through its life: absent at first, made by the first hover, then hidden and
// kept.
TEST(Repo_status_badge_tip, hovering_shows_the_sentence_and_the_tip_stays_made)
{
    Mobile_qml_view view;
    QQuickItem* const root = view.load(mobile_scene(
        "Item { width: 480; height: 360\n  property alias badge: badge\n"
        "  RepoStatusBadge { id: badge; x: 100; y: 150; repository_summary: true; compact: true\n"
        "    changed_count: 0; untracked_count: 0 }\n}\n"));
    ASSERT_NE(root, nullptr);
    QQuickItem* const badge = root->property("badge").value<QQuickItem*>();
    // Nothing is created up front, so a badge that is not hovered carries no tip object.
    EXPECT_EQ(find_object(badge, QStringLiteral("repo_status_badge_tip")), nullptr);
    view.hover(badge);
    QObject* tip = nullptr;
    // The lambda stores what it finds in `tip`, so the pointer is ready for use once the wait
    // succeeds.
    ASSERT_TRUE(QTest::qWaitFor(
        [&] {
            return (tip = find_object(badge, QStringLiteral("repo_status_badge_tip"))) != nullptr;
        },
        5000));
    EXPECT_EQ(tip->property("text").toString(), QStringLiteral("Clean working tree"));
    // Existing and being shown are separate steps, so each has its own wait.
    ASSERT_TRUE(QTest::qWaitFor([&] { return tip->property("visible").toBool(); }, 5000));
    view.move_away();
    ASSERT_TRUE(QTest::qWaitFor([&] { return !tip->property("visible").toBool(); }, 5000));
    // The same pointer as before: hiding the tip neither destroys it nor makes a new one.
    EXPECT_EQ(find_object(badge, QStringLiteral("repo_status_badge_tip")), tip);

    // The tip follows the counts.
    badge->setProperty("changed_count", 2);
    // The text must follow the counts even while the tip is hidden, or the next hover would show
    // an old sentence.
    EXPECT_EQ(tip->property("text").toString(),
        QStringLiteral("2 modified files \u00b7 0 untracked paths"));
}

// Text badges derive no sentence of their own, so without `tip` there is nothing to show and no
// object should be made.
TEST(Repo_status_badge_tip, a_badge_without_a_tip_makes_none)
{
    Mobile_qml_view view;
    QQuickItem* const root = view.load(mobile_scene(
        "Item { width: 480; height: 360\n  property alias badge: badge\n"
        "  RepoStatusBadge { id: badge; x: 100; y: 150; text: 'main'; kind: 'branch' }\n}\n"));
    ASSERT_NE(root, nullptr);
    QQuickItem* const badge = root->property("badge").value<QQuickItem*>();
    view.hover(badge);
    // An absence cannot be waited for, so the hover gets a fixed time in which a tip could appear.
    QTest::qWait(100);
    EXPECT_EQ(find_object(badge, QStringLiteral("repo_status_badge_tip")), nullptr);
}

} // namespace

namespace {

// The outer corners of the end segments are cut away: what shows there is the ground beneath.
TEST(Repo_status_badge_pixels, segment_corners_show_the_ground)
{
    Mobile_qml_view view;
    // The first badge shows one segment, as its zero count is dropped, and the second shows two,
    // as its unknown count is kept. Both the lone segment and the pair are thus covered. The size
    // of 40 makes the corners large enough to sample.
    QQuickItem* const root = view.load(mobile_scene(
        "Rectangle { width: 480; height: 360; color: '#ff20a040'\n  property alias badge: badge\n"
        "  RepoStatusBadge { id: badge; x: 100; y: 100; repository_summary: true; compact: true\n"
        "    compact_size: 40; changed_count: 0; untracked_count: 7 }\n"
        "  RepoStatusBadge { objectName: 'pair'; x: 100; y: 200; repository_summary: true; "
        "compact: true\n"
        "    compact_size: 40; changed_count: -1; untracked_count: 7 }\n}\n"));
    ASSERT_NE(root, nullptr);
    QColor const ground(0xff20a040);
    for (QQuickItem* const badge :
        { root->property("badge").value<QQuickItem*>(), find_item(root, QStringLiteral("pair")) }) {
        ASSERT_NE(badge, nullptr);
        // Declared outside the wait, so the corners are read from the same frame that passed it.
        QImage image;
        // Waits until the middle of the badge differs from the ground. On a frame without the
        // badge every corner would match the ground and the test would prove nothing.
        ASSERT_TRUE(QTest::qWaitFor(
            [&] {
                return (image = view.view().grabWindow())
                           .pixelColor(
                               badge->mapToScene(QPointF(badge->width() / 2, badge->height() / 2))
                                   .toPoint())
                    != ground;
            },
            5000));
        QRectF const box = badge->mapRectToScene(QRectF(0, 0, badge->width(), badge->height()));
        // The samples lie one pixel inside each corner. The right edge of a box from 100 to 140 is
        // one past its last pixel, 139, so -2 gives 138, the mirror of 101 on the left. With a
        // corner radius of 20, such a point is about 26.9 from the arc's centre and therefore
        // outside the rounding.
        for (QPointF const corner :
            { box.topLeft() + QPointF(1, 1), box.topRight() + QPointF(-2, 1),
                box.bottomLeft() + QPointF(1, -2), box.bottomRight() + QPointF(-2, -2) }) {
            // The position is added to the message, since the loops alone would not tell which
            // badge and corner failed.
            EXPECT_TRUE(same_colour(image.pixelColor(corner.toPoint()), ground))
                << corner.x() << "," << corner.y();
        }
    }
}

} // namespace
