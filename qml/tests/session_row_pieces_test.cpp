/*
 * Checks the pieces that make up a session row: the shell lookup and account icon, the notice
 * indicator, the directory badge, the overlay, the selection tap, the action status and the hold
 * action. Apart from the plain C++ shell lookup, each is loaded in a small QML scene whose root
 * exposes the item and, where it sends signals, counts or lists them. The tests set properties or
 * send taps, touches, mouse input and hovers, then read the outcome back. Where something should
 * happen they wait for it with a bound; where nothing may happen they let a fixed time pass before
 * checking. Every test starts with a new view.
 */
#include "qml/shell_icons/shell_icons.h"
#include "qml/tests/mobile_qml_test.h"

#include <QJSValue>
#include <QPointingDevice>
#include <QQuickItem>
#include <QSignalSpy>
#include <QStyleHints>
#include <QTest>

#include <gtest/gtest.h>
#include <vector>

// GoogleTest finds this printer through the namespace of its argument. QString lives in the global
// namespace, so the function must too; inside the unnamed namespace below it would not be found,
// and failures would print less readable text.
inline void PrintTo(QString const& value, std::ostream* out)
{
    *out << '"' << value.toStdString() << '"';
}

// QtTest's QTRY macros report to QtTest, which no test here reads: wait on the condition with a
// generous bound and fail through the test framework instead.
#define EXPECT_EVENTUALLY(condition)                                                               \
    EXPECT_TRUE(QTest::qWaitFor([&] { return static_cast<bool>(condition); }, 20000)) << #condition

namespace {

using namespace Qt::StringLiterals;
namespace shell_icons = corvantic::shell_icons;

// ---- shell table and account icon ----

TEST(Shell_icons, find_the_shell_of_a_program_or_runner)
{
    struct Row {
        QString program;
        QString key;
    };
    // The last part of the path decides, with either kind of slash, in any case and without a
    // trailing .exe; pwsh counts as powershell. The whole name must match, so bash5 finds nothing,
    // and "bash/" ends in an empty name. No match gives an empty key.
    for (Row const& row : std::vector<Row> {
             { u"C:\\Program Files\\PowerShell\\7\\PowerShell.exe"_s, u"powershell"_s },
             { u"/usr/bin/zsh"_s, u"zsh"_s }, { u"/bin/bash"_s, u"bash"_s },
             { u"pwsh"_s, u"powershell"_s }, { u"BASH.EXE"_s, u"bash"_s }, { u"fish"_s, {} },
             { u"/usr/bin/bash5"_s, {} }, { u"bash/"_s, {} }, { {}, {} } }) {
        EXPECT_EQ(shell_icons::key_for_program(row.program), row.key) << row.program.toStdString();
    }
    // The runner "direct" takes the shell from the program. A runner that is itself a shell wins
    // over the program, and another runner gives no key even when the program is bash.
    EXPECT_EQ(shell_icons::key_for_runner(u"direct"_s, u"/usr/local/bin/pwsh"_s), u"powershell"_s);
    EXPECT_EQ(shell_icons::key_for_runner(u"zsh"_s, u"/bin/bash"_s), u"zsh"_s);
    EXPECT_EQ(shell_icons::key_for_runner(u"claude"_s, u"/bin/bash"_s), QString());

    // The lookups by key are exact, unlike the one by program: the alias pwsh and the spelling Zsh
    // both give an empty string. Only a key that came from key_for_program or key_for_runner, or
    // is spelled the same, will do.
    EXPECT_EQ(shell_icons::icon_source(u"zsh"_s, true), u"qrc:/icons/shell-icons/zsh-white.svg"_s);
    EXPECT_EQ(shell_icons::icon_source(u"zsh"_s, false), u"qrc:/icons/shell-icons/zsh.svg"_s);
    EXPECT_EQ(shell_icons::icon_source(u"bash"_s, true), u"qrc:/icons/shell-icons/bash.svg"_s);
    EXPECT_EQ(shell_icons::icon_source(u"pwsh"_s, false), QString());
    EXPECT_EQ(shell_icons::icon_source(u"Zsh"_s, false), QString());
    EXPECT_EQ(shell_icons::display_name(u"powershell"_s), u"PowerShell"_s);
    EXPECT_EQ(shell_icons::display_name(u"pwsh"_s), QString());
    // Every logo is in the resources and draws.
    for (char const* key : { "bash", "powershell", "zsh" }) {
        for (bool const dark : { false, true }) {
            QString const source = shell_icons::icon_source(QString::fromLatin1(key), dark);
            // Dropping the first three characters turns "qrc:/icons" into ":/icons", the form in
            // which QImage opens a resource. A missing file or one that cannot be drawn gives a
            // null image.
            QImage const image(source.mid(3));
            EXPECT_FALSE(image.isNull()) << source.toStdString();
        }
    }
}

QByteArray const icon_scene = mobile_scene(
    "import KZR_ShellIcons 1.0\n"
    "Item { width: 300; height: 200\n  property alias icon: icon\n"
    "  function runner_key(runner, program) { return ShellIcons.key_for_runner(runner, program) }\n"
    "  AccountIcon { id: icon; x: 20; y: 20; icon_size: 24 }\n}\n");

// Walks through the order of sources: the override first, then the item's own key, then the
// runner's key, and the glyph when none of them gives a logo.
TEST(Account_icon, shows_the_override_the_shell_logo_or_the_terminal_glyph)
{
    Mobile_qml_view view;
    view.set_dark_mode(true);
    QQuickItem* const root = view.load(icon_scene);
    ASSERT_NE(root, nullptr);
    auto* const icon = root->property("icon").value<QQuickItem*>();
    QQuickItem* const image = find_item(icon, u"account_icon_image"_s);
    QQuickItem* const glyph = find_item(icon, u"account_icon_glyph"_s);
    ASSERT_NE(image, nullptr);
    ASSERT_NE(glyph, nullptr);
    // Reads the property afresh on each call, since the checks below follow one property change
    // after another.
    auto source = [&] { return icon->property("icon_source").toUrl().toString(); };

    // An unknown key and no runner: the terminal glyph.
    EXPECT_EQ(source(), QString());
    EXPECT_TRUE(glyph->isVisible());
    EXPECT_EQ(glyph->property("text").toString(), QString(QChar(0xf120)));

    icon->setProperty("runner_key", u"bash"_s);
    EXPECT_EQ(source(), u"qrc:/icons/shell-icons/bash.svg"_s);
    EXPECT_TRUE(image->isVisible());
    EXPECT_FALSE(glyph->isVisible());
    // The checks above only show which file was named; this status shows that it was also loaded.
    EXPECT_EVENTUALLY((image->property("status").toInt()) == (1)); // Image.Ready

    // A key of its own wins over the runner; an unknown one falls back to it.
    icon->setProperty("icon_key", u"zsh"_s);
    EXPECT_EQ(source(), u"qrc:/icons/shell-icons/zsh-white.svg"_s);
    // The mode changes under an icon that is already on screen, so its source has to follow
    // without a reload.
    view.set_dark_mode(false);
    EXPECT_EQ(source(), u"qrc:/icons/shell-icons/zsh.svg"_s);
    icon->setProperty("icon_key", u"claude"_s);
    EXPECT_EQ(source(), u"qrc:/icons/shell-icons/bash.svg"_s);

    icon->setProperty("icon_source_override", QUrl(u"qrc:/icons/shell-icons/powershell.svg"_s));
    EXPECT_EQ(source(), u"qrc:/icons/shell-icons/powershell.svg"_s);
    EXPECT_EQ(
        image->property("source").toUrl().toString(), u"qrc:/icons/shell-icons/powershell.svg"_s);
    // With override and runner cleared, only the key "claude" is left. It has no logo, so the
    // glyph returns.
    icon->setProperty("icon_source_override", QUrl());
    icon->setProperty("runner_key", QString());
    EXPECT_TRUE(glyph->isVisible());

    // Makes the same lookup as the C++ test above, but from QML through the ShellIcons import.
    QVariant runner;
    ASSERT_TRUE(QMetaObject::invokeMethod(root, "runner_key", Q_RETURN_ARG(QVariant, runner),
        Q_ARG(QVariant, u"direct"_s), Q_ARG(QVariant, u"/usr/local/bin/pwsh"_s)));
    EXPECT_EQ(runner.toString(), u"powershell"_s);
}

// ---- notice indicator and directory badge ----

TEST(Session_notice_indicator, fills_the_pill_and_makes_its_tip_on_demand)
{
    Mobile_qml_view view;
    QQuickItem* const root = view.load(mobile_scene(
        "import \"qrc:/qml/kzr_session_card_presentation\" as CardPresentation\n"
        "Item { width: 300; height: 200\n  property alias indicator: indicator\n"
        "  property int taps: 0\n"
        "  CardPresentation.KZR_SessionNoticeIndicator { id: indicator; x: 100; y: 100\n"
        "    fill_object_name: 'pill'; tap_object_name: 'tap'; notice_class: 'finished'\n"
        "    onNotice_tapped: taps += 1 }\n}\n"));
    ASSERT_NE(root, nullptr);
    auto* const indicator = root->property("indicator").value<QQuickItem*>();
    QQuickItem* const pill = find_item(indicator, u"pill"_s);
    ASSERT_NE(pill, nullptr);
    // The indicator is larger than the pill it draws. The radius of 5 is half the pill's width of
    // 10, which makes its ends round.
    EXPECT_EQ(QSizeF(indicator->width(), indicator->height()), QSizeF(18, 22));
    EXPECT_EQ(QSizeF(pill->width(), pill->height()), QSizeF(10, 20));
    EXPECT_DOUBLE_EQ(pill->property("radius").toDouble(), 5.0);
    EXPECT_TRUE(same_colour(colour_of(pill, "color"), QColor(u"#858585"_s)));
    EXPECT_DOUBLE_EQ(pill->opacity(), 0.48);
    EXPECT_TRUE(same_colour(colour_of(indicator, "attention_color"), QColor(u"#f5e1bc"_s)));
    // The class alone decides the look: this one changes the colour and makes the pill opaque,
    // where "finished" is a grey at 0.48.
    indicator->setProperty("notice_class", u"permission_required"_s);
    EXPECT_TRUE(same_colour(colour_of(pill, "color"), QColor(u"#ff974d"_s)));
    EXPECT_DOUBLE_EQ(pill->opacity(), 1.0);

    // Taps count only while enabled.
    view.tap(indicator);
    // Gives a wrongly accepted tap time to be counted before the zero is checked.
    QTest::qWait(50);
    EXPECT_EQ(root->property("taps").toInt(), 0);
    indicator->setProperty("tap_enabled", true);
    view.tap(indicator);
    EXPECT_EVENTUALLY((root->property("taps").toInt()) == (1));

    // No text, no tip, however long the hover.
    view.hover(indicator);
    QTest::qWait(100);
    EXPECT_EQ(find_object(indicator, u"terminal_notice_indicator_tip"_s), nullptr);
    // The pointer has to leave first, so that the next hover enters the item anew with the text in
    // place.
    view.move_away();
    indicator->setProperty("tip_text", u"Finished"_s);
    view.hover(indicator);
    QObject* tip = nullptr;
    // The tip does not exist until the hover creates it, so the search is repeated and the pointer
    // kept once it is found.
    ASSERT_TRUE(QTest::qWaitFor(
        [&] {
            return (tip = find_object(indicator, u"terminal_notice_indicator_tip"_s)) != nullptr;
        },
        20000));
    EXPECT_EQ(tip->property("text").toString(), u"Finished"_s);
    EXPECT_EVENTUALLY(tip->property("visible").toBool());
    view.move_away();
    EXPECT_EVENTUALLY(!tip->property("visible").toBool());
    // Leaving hides the tip but does not destroy it: the same object is still there to be found.
    EXPECT_EQ(find_object(indicator, u"terminal_notice_indicator_tip"_s), tip);
}

// The parameter is the dark mode flag; the expected slate and white are the same in both modes.
class Session_directory_badge : public ::testing::TestWithParam<bool> { };

TEST_P(Session_directory_badge, takes_the_repository_colour_or_the_slate)
{
    Mobile_qml_view view;
    view.set_dark_mode(GetParam());
    QQuickItem* const root = view.load(mobile_scene(
        "import \"qrc:/qml/kzr_session_card_presentation\" as CardPresentation\n"
        "Item { width: 300; height: 200\n  property alias badge: badge\n"
        "  CardPresentation.KZR_SessionDirectoryBadge { id: badge; x: 10; y: 10; text: 'corvantic' "
        "}\n}\n"));
    ASSERT_NE(root, nullptr);
    auto* const badge = root->property("badge").value<QQuickItem*>();
    QQuickItem* const label = find_item(badge, u"session_directory_badge_label"_s);
    ASSERT_NE(label, nullptr);
    auto* const border = badge->property("border").value<QObject*>();
    EXPECT_TRUE(same_colour(colour_of(badge, "color"), QColor(u"#59606d"_s)));
    EXPECT_TRUE(same_colour(colour_of(label, "color"), QColor(Qt::white)));
    EXPECT_DOUBLE_EQ(badge->implicitHeight(), 24.0);
    // The badge is as wide as its text plus 16 for the margins, so a short name is not cut.
    EXPECT_DOUBLE_EQ(badge->implicitWidth(), label->implicitWidth() + 16);
    EXPECT_DOUBLE_EQ(border->property("width").toDouble(), 0.0);
    // A half-transparent colour must come through with its alpha unchanged, not blended or made
    // opaque.
    badge->setProperty("badge_color", QColor::fromRgba(0x80336699));
    EXPECT_TRUE(same_colour(colour_of(badge, "color"), QColor::fromRgba(0x80336699)));
    badge->setProperty("selected", true);
    EXPECT_DOUBLE_EQ(border->property("width").toDouble(), 1.0);
    EXPECT_TRUE(
        same_colour(colour_of(border, "color"), view.globals_colour("panel_alt_button_border")));

    // A long name is elided within the badge less its margins.
    badge->setProperty("text", QString(200, u'w'));
    badge->setWidth(120);
    // 120 less the margins of 16 leaves 104, far too little for 200 letters.
    EXPECT_DOUBLE_EQ(label->width(), 104.0);
    EXPECT_TRUE(label->property("truncated").toBool());
}

INSTANTIATE_TEST_SUITE_P(Modes, Session_directory_badge, ::testing::Bool(), mode_name);

// ---- row overlay ----

TEST(Session_row_overlay, frames_veils_and_notes_a_pending_removal)
{
    Mobile_qml_view view;
    QQuickItem* const root = view.load(
        mobile_scene("Item { width: 400; height: 300\n  property alias row: row\n"
                     "  Rectangle { id: row; x: 10; y: 10; width: 300; height: 80\n"
                     "    MobileSessionRowOverlay { id: overlay; radius: 6; selected: false; "
                     "selection_blocked: false\n"
                     "      removal_pending: false; margin: 12; caption_font_size: 13\n"
                     "      removal_pending_object_name: 'note' }\n  }\n}\n"));
    ASSERT_NE(root, nullptr);
    auto* const row = root->property("row").value<QQuickItem*>();
    // The overlay has no object name in this scene and is taken by position, so it must stay the
    // first child of the row.
    QQuickItem* const overlay = row->childItems().value(0);
    ASSERT_NE(overlay, nullptr);
    QQuickItem* const frame = find_item(overlay, u"session_row_overlay_frame"_s);
    QQuickItem* const note = find_item(overlay, u"note"_s);
    ASSERT_NE(frame, nullptr);
    ASSERT_NE(note, nullptr);
    EXPECT_EQ(overlay->size(), row->size());
    // A higher z than the default 0 puts the overlay above the row's other content, whatever the
    // order of declaration.
    EXPECT_DOUBLE_EQ(overlay->z(), 1.0);
    auto* const border = frame->property("border").value<QObject*>();
    EXPECT_EQ(colour_of(frame, "color").alpha(), 0);
    EXPECT_DOUBLE_EQ(border->property("width").toDouble(), 0.0);
    EXPECT_FALSE(note->isVisible());

    overlay->setProperty("selected", true);
    EXPECT_DOUBLE_EQ(border->property("width").toDouble(), 1.0);
    EXPECT_TRUE(same_colour(colour_of(border, "color"), view.theme_colour("accent_blue")));
    overlay->setProperty("selection_blocked", true);
    // The frame has two jobs: its border marks the selection, and its fill, at 0.65 opacity, dims
    // a blocked row while the content stays visible.
    EXPECT_TRUE(same_colour(colour_of(frame, "color"), view.theme_colour("panel_background")));
    EXPECT_DOUBLE_EQ(frame->opacity(), 0.65);

    overlay->setProperty("removal_pending", true);
    EXPECT_TRUE(note->isVisible());
    // The note only informs: a disabled item takes no pointer input, so it cannot catch taps meant
    // for the row.
    EXPECT_FALSE(note->isEnabled());
    // The note sits in the lower right corner, 12 from both edges: its right edge is at 288 and
    // its bottom at 68.
    EXPECT_DOUBLE_EQ(note->x() + note->width(), 300.0 - 12);
    EXPECT_DOUBLE_EQ(note->y() + note->height(), 80.0 - 12);
    QQuickItem* const label = note->childItems().value(0);
    ASSERT_NE(label, nullptr);
    EXPECT_EQ(label->property("text").toString(), u"Removal pending confirmation"_s);
    // Kept as the measure for wrapping, since the height of one line depends on the font.
    double const one_line = note->height();

    // A narrow row: the note keeps within the margins and wraps.
    row->setWidth(100);
    // 100 less a margin of 12 on each side leaves 76. At a width of 10 the same sum is -14, and
    // the note's width stops at 0 instead of going negative.
    EXPECT_LE(note->width(), 76.0);
    EXPECT_GT(note->height(), one_line);
    row->setWidth(10);
    EXPECT_DOUBLE_EQ(note->width(), 0.0);
}

// ---- selection tap ----

QByteArray tap_scene(bool selection_only)
{
    // Both signals go into one list, so a test sees the order as well as the number of calls. The
    // start argument is written out: "select:true" starts a selection, "select:false" toggles
    // within one. The flag selection_only is pasted into the source; the tests change the other
    // states after loading.
    return mobile_scene(
        "Item { width: 400; height: 300\n  property alias row: row\n  property var calls: []\n"
        "  property alias tap: tap\n"
        "  Rectangle { id: row; x: 50; y: 50; width: 300; height: 80\n"
        "    MobileSessionSelectionTap { id: tap; action_target_key: 'target-1'\n"
        "      interaction_blocked: false; selection_active: false; selection_only: "
        + QByteArray(selection_only ? "true" : "false")
        + "\n      onSelection_requested: start => calls = calls.concat(['select:' + start])\n"
          "      onOpen_requested: calls = calls.concat(['open']) }\n  }\n}\n");
}

QStringList calls_of(QQuickItem* root)
{
    return root->property("calls").toStringList();
}

QPointingDevice* touch_screen()
{
    // The device is created once and shared, since registering a new one for each event would
    // leave a press and its release on different devices.
    static QPointingDevice* const device = QTest::createTouchDevice();
    return device;
}

// Gives the middle of the item in scene coordinates, rounded to whole pixels for the simulated
// input. It uses the geometry at the time of the call, so an item that has moved needs a new call.
QPoint centre_of(QQuickItem* item)
{
    return item->mapToScene(QPointF(item->width() / 2, item->height() / 2)).toPoint();
}

struct Tap_case {
    char const* name;
    bool selection_only;
    bool selection_active;
    bool blocked;
    // The calls that one tap must cause; an empty list means that the tap has to be ignored.
    QStringList tap_calls;
};

// GoogleTest prints a parameter with this operator, so a failure shows the case's name and not its
// raw bytes.
std::ostream& operator<<(std::ostream& out, Tap_case const& value)
{
    return out << value.name;
}

class Session_selection_tap : public ::testing::TestWithParam<Tap_case> { };

TEST_P(Session_selection_tap, a_tap_opens_or_selects)
{
    Tap_case const& value = GetParam();
    Mobile_qml_view view;
    QQuickItem* const root = view.load(tap_scene(value.selection_only));
    ASSERT_NE(root, nullptr);
    auto* const tap = root->property("tap").value<QObject*>();
    // The state is set between loading and tapping, as the scene starts with no selection and
    // nothing blocked.
    tap->setProperty("selection_active", value.selection_active);
    tap->setProperty("interaction_blocked", value.blocked);
    auto* const row = root->property("row").value<QQuickItem*>();
    view.tap(row);
    if (value.tap_calls.isEmpty()) {
        // With no call to wait for, a fixed pause gives an unwanted one time to arrive.
        QTest::qWait(100);
        EXPECT_EQ(calls_of(root), QStringList());
    } else {
        EXPECT_EVENTUALLY((calls_of(root)) == (value.tap_calls));
    }
}

// Outside a selection selection_only decides between opening and starting a selection. Inside one
// both kinds of row toggle, and a blocked row ignores the tap in either state.
INSTANTIATE_TEST_SUITE_P(Rows, Session_selection_tap,
    ::testing::Values(Tap_case { "live_opens", false, false, false, { u"open"_s } },
        Tap_case { "historical_starts_a_selection", true, false, false, { u"select:true"_s } },
        Tap_case { "live_toggles_in_a_selection", false, true, false, { u"select:false"_s } },
        Tap_case { "historical_toggles_in_a_selection", true, true, false, { u"select:false"_s } },
        Tap_case { "blocked_does_nothing", false, false, true, {} },
        Tap_case { "blocked_in_a_selection_does_nothing", true, true, true, {} }),
    [](::testing::TestParamInfo<Tap_case> const& row) { return std::string(row.param.name); });

TEST(Session_selection_hold, starts_a_selection_and_the_release_does_nothing_more)
{
    Mobile_qml_view view;
    QQuickItem* const root = view.load(tap_scene(false));
    ASSERT_NE(root, nullptr);
    auto* const tap = root->property("tap").value<QObject*>();
    auto* const row = root->property("row").value<QQuickItem*>();
    QPoint const point = centre_of(row);

    // The temporary touch sequence sends its events when it is destroyed at the end of the
    // statement. The finger then stays down, and the wait that follows carries the press past the
    // hold threshold.
    QTest::touchEvent(&view.view(), touch_screen()).press(0, point);
    EXPECT_EVENTUALLY((calls_of(root)) == (QStringList { u"select:true"_s }));
    // The press has already become a selection while the finger is still down. The release must
    // then add neither an open nor a toggle, which the unchanged list shows.
    EXPECT_TRUE(tap->property("held_for_selection").toBool());
    QTest::touchEvent(&view.view(), touch_screen()).release(0, point);
    QTest::qWait(100);
    EXPECT_EQ(calls_of(root), QStringList { u"select:true"_s });

    // The next press starts afresh: a plain tap opens again.
    view.tap(row);
    EXPECT_EVENTUALLY((calls_of(root)) == ((QStringList { u"select:true"_s, u"open"_s })));
    EXPECT_FALSE(tap->property("held_for_selection").toBool());
}

TEST(Session_selection_hold, does_nothing_on_a_blocked_row_or_without_a_target)
{
    // Each pass loads a new scene, so a call from the blocked case cannot show up in the one
    // without a target.
    for (bool const blocked : { true, false }) {
        Mobile_qml_view view;
        QQuickItem* const root = view.load(tap_scene(false));
        ASSERT_NE(root, nullptr);
        auto* const tap = root->property("tap").value<QObject*>();
        if (blocked)
            tap->setProperty("interaction_blocked", true);
        else
            tap->setProperty("action_target_key", QString());
        auto* const row = root->property("row").value<QQuickItem*>();
        QPoint const point = centre_of(row);
        QTest::touchEvent(&view.view(), touch_screen()).press(0, point);
        // Wait well past the hold threshold before letting go.
        int const hold_ms = QGuiApplication::styleHints()->mousePressAndHoldInterval();
        // The threshold comes from the platform's style hints and not from a fixed number, so the
        // 400 ms on top remain a real margin wherever the test runs.
        QTest::qWait(hold_ms + 400);
        QTest::touchEvent(&view.view(), touch_screen()).release(0, point);
        QTest::qWait(100);
        // A press this long is no tap either: even on the row without a target, the release may
        // not open the session.
        EXPECT_EQ(calls_of(root), QStringList()) << (blocked ? "blocked" : "no target");
        EXPECT_FALSE(tap->property("held_for_selection").toBool());
        if (!blocked) {
            // Without a target a tap still opens.
            view.tap(row);
            EXPECT_EVENTUALLY((calls_of(root)) == (QStringList { u"open"_s }));
        }
    }
}

// ---- action status ----

struct Action_case {
    char const* name;
    // The map handed to action_state. The rows use the keys pending, action, status and message;
    // an absent key is a case of its own.
    QVariantMap state;
    bool removal_pending;
    bool visible;
    // Compared only when the status is visible, so hidden rows leave it empty.
    QString text;
    // Whether the progress track shows, which the table expects only while an action is pending.
    bool track;
};

// Lets GoogleTest name the case in its messages, as for the tap cases.
std::ostream& operator<<(std::ostream& out, Action_case const& value)
{
    return out << value.name;
}

class Session_action_status : public ::testing::TestWithParam<Action_case> { };

TEST_P(Session_action_status, states_the_progress_or_the_result)
{
    Action_case const& value = GetParam();
    Mobile_qml_view view;
    QQuickItem* const root = view.load(
        mobile_scene("Item { width: 400; height: 300\n  property alias status: status\n"
                     "  MobileSessionActionStatus { id: status; x: 10; y: 10; width: 300 }\n}\n"));
    ASSERT_NE(root, nullptr);
    auto* const status = root->property("status").value<QQuickItem*>();
    status->setProperty("action_state", value.state);
    status->setProperty("removal_pending", value.removal_pending);
    EXPECT_EQ(status->isVisible(), value.visible);
    QQuickItem* const text = find_item(status, u"mobile_session_action_text"_s);
    QQuickItem* const track = find_item(status, u"mobile_session_action_progress"_s);
    ASSERT_NE(text, nullptr);
    ASSERT_NE(track, nullptr);
    // The status hands out its text item under this property, and it must be the very item found
    // by name.
    EXPECT_EQ(status->property("reading_text").value<QQuickItem*>(), text);
    if (value.visible) {
        EXPECT_EQ(text->property("text").toString(), value.text);
    }
    // A track inside a hidden status does not count as shown, so both have to be visible.
    EXPECT_EQ(track->property("visible").toBool() && status->isVisible(), value.track);
}

// A pending action shows its own text and the track, except "remove", which leaves the status
// hidden. A pending removal hides the status even while a resume is running. A finished action
// shows text without a track: a fixed sentence for each status, or the message where the
// indeterminate case brings one. An empty map shows nothing.
INSTANTIATE_TEST_SUITE_P(States, Session_action_status,
    ::testing::Values(
        Action_case { "resuming", { { u"pending"_s, true }, { u"action"_s, u"resume"_s } }, false,
            true, u"Resuming\u2026"_s, true },
        Action_case { "ending", { { u"pending"_s, true }, { u"action"_s, u"close_forget"_s } },
            false, true, u"Ending\u2026"_s, true },
        Action_case { "removing_shows_on_the_overlay",
            { { u"pending"_s, true }, { u"action"_s, u"remove"_s } }, false, false, {}, false },
        Action_case { "removal_pending_hides",
            { { u"pending"_s, true }, { u"action"_s, u"resume"_s } }, true, false, {}, false },
        Action_case {
            "completed", { { u"status"_s, u"completed"_s } }, false, true, u"Completed."_s, false },
        Action_case { "indeterminate", { { u"status"_s, u"indeterminate"_s } }, false, true,
            u"The action result is unknown."_s, false },
        Action_case { "indeterminate_with_message",
            { { u"status"_s, u"indeterminate"_s }, { u"message"_s, u"Desktop went away."_s } },
            false, true, u"Desktop went away."_s, false },
        Action_case { "rejected", { { u"status"_s, u"rejected"_s } }, false, true,
            u"The action was not completed."_s, false },
        Action_case { "empty", {}, false, false, {}, false }),
    [](::testing::TestParamInfo<Action_case> const& row) { return std::string(row.param.name); });

// ---- hold action ----

QByteArray const hold_scene = mobile_scene(
    "Item { width: 400; height: 300\n  property alias hold: hold\n  property int activations: 0\n"
    "  property real progress_at_activation: -1\n"
    "  MobileHoldAction { id: hold; x: 100; y: 100; width: 200; height: 60\n"
    "    pointer_object_name: 'hold_pointer'\n"
    "    onActivated: { activations += 1; progress_at_activation = hold_progress } }\n}\n");

// Loads the hold scene and keeps what the tests need. The members are initialised in the order
// they stand, so view must come before root and root before hold. A failed load leaves hold null,
// so a test checks that one pointer first; the helpers below use both pointers unchecked.
struct Hold_view {
    Mobile_qml_view view;
    QQuickItem* root = view.load(hold_scene);
    QQuickItem* hold = root ? root->property("hold").value<QQuickItem*>() : nullptr;

    int activations() const { return root->property("activations").toInt(); }
    double progress() const { return hold->property("hold_progress").toDouble(); }
    bool armed() const { return hold->property("hold_armed").toBool(); }
    QPoint centre() const { return centre_of(hold); }
    // Press and release are separate calls, so a test decides how long the button stays down. Each
    // works out the centre anew.
    void press() { QTest::mousePress(&view.view(), Qt::LeftButton, Qt::NoModifier, centre()); }
    void release() { QTest::mouseRelease(&view.view(), Qt::LeftButton, Qt::NoModifier, centre()); }
};

// On a slow machine the hold may finish before the release gets through. Such an attempt proves
// nothing about cancelling, so up to five are made until one release is early enough.
TEST(Hold_action, a_release_before_the_second_cancels)
{
    Hold_view held;
    ASSERT_NE(held.hold, nullptr);
    EXPECT_EQ(held.hold->property("hold_duration_ms").toInt(), 1000);
    EXPECT_NE(find_item(held.hold, u"hold_pointer"_s), nullptr);
    // Released while the hold is still armed, whatever the machine's pace: never an activation.
    bool released_while_armed = false;
    for (int attempt = 0; attempt < 5 && !released_while_armed; ++attempt) {
        held.press();
        // Ends at half progress, or as soon as the hold is over, so an attempt that came too late
        // does not wait out the whole bound.
        EXPECT_EVENTUALLY(held.progress() > 0.5 || !held.armed());
        // Read directly before the release, so that it tells which of the two outcomes below to
        // expect.
        released_while_armed = held.armed() && held.progress() < 1.0;
        held.release();
        EXPECT_EVENTUALLY(!held.armed() && held.progress() == 0.0);
        if (released_while_armed) {
            // Longer than the full 1000 ms, so a timer that the release failed to stop would have
            // fired by now.
            QTest::qWait(1200);
            EXPECT_EQ(held.activations(), 0);
        } else {
            // The late attempt was a whole hold and must have activated exactly once. The counter
            // then goes back to 0 for the next try.
            EXPECT_EVENTUALLY((held.activations()) == (1));
            held.root->setProperty("activations", 0);
        }
    }
    // At least one attempt must have been a real early release; otherwise the check for no
    // activation never ran.
    EXPECT_TRUE(released_while_armed);
}

TEST(Hold_action, a_whole_hold_activates_once)
{
    Hold_view held;
    ASSERT_NE(held.hold, nullptr);
    held.press();
    EXPECT_TRUE(held.armed());
    // The handler also stores the progress it saw. That property starts at -1, so the next check
    // cannot pass on a value the handler never wrote.
    EXPECT_EVENTUALLY((held.activations()) == (1));
    // The handler saw the bar full; it empties right after.
    EXPECT_DOUBLE_EQ(held.root->property("progress_at_activation").toDouble(), 1.0);
    EXPECT_EVENTUALLY((held.progress()) == (0.0));
    EXPECT_FALSE(held.armed());
    // Keeping the finger down does nothing more.
    QTest::qWait(1300);
    // The 1300 ms are longer than another full hold, so a hold that repeated itself would have
    // raised the counter to 2.
    EXPECT_EQ(held.activations(), 1);
    held.release();
    EXPECT_EQ(held.activations(), 1);

    // A second press starts again from nothing.
    held.press();
    EXPECT_TRUE(held.armed());
    // A new press must not inherit a full bar from the finished hold, which would activate it too
    // early.
    EXPECT_LT(held.progress(), 1.0);
    EXPECT_EVENTUALLY((held.activations()) == (2));
    held.release();
}

TEST(Hold_action, leaving_the_area_cancels_at_once)
{
    Hold_view held;
    ASSERT_NE(held.hold, nullptr);
    held.press();
    EXPECT_TRUE(held.armed());
    // Inside the area the hold goes on.
    QTest::mouseMove(&held.view.view(), held.centre() + QPoint(20, 0));
    // A slow machine may complete the hold before the move is handled, so one activation is
    // accepted as well. The area reaches 100 to each side of its centre, so 20 stays inside.
    EXPECT_TRUE(held.armed() || held.activations() == 1);
    // The area reaches only 30 below its centre, so 200 down is well outside.
    QTest::mouseMove(&held.view.view(), held.centre() + QPoint(0, 200));
    // Checked without waiting: the move itself has to disarm the hold and empty the bar.
    EXPECT_FALSE(held.armed());
    EXPECT_EQ(held.progress(), 0.0);
    // May already be 1 if the hold was completed earlier, so the count is compared with itself and
    // not with 0.
    int const before = held.activations();
    QTest::qWait(1300);
    EXPECT_EQ(held.activations(), before);
    held.release();
}

TEST(Hold_action, hiding_or_disabling_cancels_and_a_press_then_arms_nothing)
{
    // Both properties must cancel a running hold in the same way, and each is tried on a new scene
    // because the hold stays switched off afterwards.
    for (char const* property : { "visible", "enabled" }) {
        Hold_view held;
        ASSERT_NE(held.hold, nullptr);
        held.press();
        // Without an armed hold the checks below would pass without showing that anything was
        // cancelled.
        ASSERT_TRUE(held.armed());
        held.hold->setProperty(property, false);
        EXPECT_FALSE(held.armed()) << property;
        EXPECT_EQ(held.progress(), 0.0);
        held.release();
        // Waits past the full second, so an activation that was merely delayed would still be
        // noticed.
        QTest::qWait(1300);
        EXPECT_EQ(held.activations(), 0) << property;

        // Pressed while off: nothing arms.
        held.press();
        EXPECT_FALSE(held.armed());
        // Calls the start of the hold directly, past the pointer handling: the method itself must
        // refuse while the item is hidden or disabled, not just the area that takes the press.
        ASSERT_TRUE(QMetaObject::invokeMethod(held.hold, "begin_hold"));
        EXPECT_FALSE(held.armed());
        EXPECT_EQ(held.progress(), 0.0);
        held.release();
    }
}

} // namespace
