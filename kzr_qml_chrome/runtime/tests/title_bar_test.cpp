/*
 * Exercises a complete title bar in a test window: its layout, device pixel snapping, dragging,
 * title editing, window and custom buttons, and resize areas. The fixture loads the scene for each
 * test and attaches a signal spy to each request signal, stored by bare name, so tests send
 * pointer or key input and then count what the bar asked for. Requests reach no window handler in
 * the scene, which leaves the bar in place while the tests run. Changes that may settle later,
 * such as layout, focus and hover, are polled, while direct results of an input are read at once.
 */
#include "chrome_qml_test_view.h"

#include <QGuiApplication>
#include <QImage>
#include <QStyleHints>

#include <cmath>
#include <cstring>
#include <gtest/gtest.h>
#include <map>

namespace {

// Title editing needs keyboard focus, which only a window of its own keeps.
bool const platform_chosen = kzr_qml_chrome::testing::choose_chrome_test_platform(
    kzr_qml_chrome::testing::Platform_need::keyboard_focus);

using kzr_qml_chrome::testing::Chrome_qml_test_view;
using kzr_qml_chrome::testing::read;
using kzr_qml_chrome::testing::wait_until;
using kzr_qml_chrome::testing::write;

// The bar sits at 20, 20 and ends at x 580 in a 600 wide window, which leaves room for presses
// just outside its edges. The text field holds the focus at first, so an edit has somewhere to
// return it. The three button entries differ on purpose: one is complete, one has an action that
// is no function, and one is empty.
constexpr char const* scene = R"(
    import QtQuick
    import QtQuick.Controls
    import KZR_Chrome
    Item {
        id: root
        property var receivers: []
        property Component icon_component: Component { Rectangle { objectName: "custom_icon" } }
        function use_custom_buttons() {
            bar.custom_buttons = [
                { object_name: "narrow", width: 30, tooltip: "Narrow one",
                  hover_color: "#112233", component: root.icon_component,
                  action: function() { root.receivers = root.receivers.concat([this.object_name]) } },
                { object_name: "plain", action: 42 },
                { }
            ]
        }
        TextField { objectName: "other_field"; x: 10; y: 150; width: 100; focus: true }
        KZR_ChromeTitleBar {
            id: bar
            objectName: "bar"
            x: 20; y: 20; width: 560
            title: "Project"
            title_editing_enabled: true
        }
    })";

class Title_bar : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(view.load(scene, QSize(600, 200)));
        bar = view.item("bar");
        ASSERT_TRUE(bar);
        // These strings have to match the normalised signatures in the meta-object, parameter
        // types included; otherwise indexOfSignal returns -1 and the assertion names the signal.
        for (char const* signature : { "move_requested()", "resize_requested(int)",
                 "minimize_requested()", "maximize_toggle_requested()", "close_requested()",
                 "title_edit_accepted(QString)", "title_reset_requested()" }) {
            int const index = bar->metaObject()->indexOfSignal(signature);
            ASSERT_GE(index, 0) << signature;
            // Cuts the signature at its parenthesis, so "resize_requested(int)" is stored as
            // "resize_requested", the key that `spy` takes.
            std::string const name(signature, std::strchr(signature, '('));
            spies.emplace(
                name, std::make_unique<QSignalSpy>(bar, bar->metaObject()->method(index)));
        }
    }

    // Keys go to the window and from there to the item with active focus. toLatin1 yields 0 for a
    // character outside Latin-1, so the text has to stay within that range.
    void type_text(QString const& text)
    {
        for (QChar const character : text)
            QTest::keyClick(&view.view(), character.toLatin1());
    }

    // Repeater delegates are no QObject children of the bar: walk the item tree.
    static QQuickItem* find_item(QQuickItem* from, char const* name)
    {
        // Searches depth first and returns the first match in child order. The result is null
        // while a delegate does not exist yet, so callers poll it.
        for (QQuickItem* child : from->childItems()) {
            if (child->objectName() == QLatin1String(name))
                return child;
            if (QQuickItem* const found = find_item(child, name))
                return found;
        }
        return nullptr;
    }

    // `at` throws for a name that SetUp did not register, so a misspelt signal name cannot pass as
    // a count of zero.
    QSignalSpy& spy(char const* name) { return *spies.at(name); }

    // Takes coordinates relative to the bar; values outside its bounds are allowed and reach the
    // resize areas around it.
    QPoint on_bar(QPointF local) const { return view.at(bar, local); }

    bool edit_open() const { return view.item("title_editor_frame")->isVisible(); }

    // Opens the editor the way a user does, with an Alt press on the title. The frame has to be
    // visible straight after the click, whereas the focus may arrive later.
    void open_edit_with_alt_press()
    {
        QPoint const at = view.centre_of(view.item("title_label"));
        view.press(at, Qt::AltModifier);
        view.release(at, Qt::AltModifier);
        ASSERT_TRUE(edit_open());
        // Keys sent before this point would go to whichever item still holds the focus.
        ASSERT_TRUE(wait_until([&] { return view.item("title_editor")->hasActiveFocus(); }));
    }

    Chrome_qml_test_view view;
    QQuickItem* bar = nullptr;
    // Declared after `view` and therefore destroyed first, while the bar the spies are connected
    // to still exists.
    std::map<std::string, std::unique_ptr<QSignalSpy>> spies;
};

TEST_F(Title_bar, lays_out_the_mark_title_and_window_buttons_in_one_row)
{
    // The scene gives the bar no height, so it takes its implicit one, which must be a whole
    // number of at least 32.
    EXPECT_EQ(bar->height(), bar->implicitHeight());
    EXPECT_GE(bar->height(), 32);
    EXPECT_EQ(bar->height(), std::ceil(bar->height()));

    QQuickItem* const mark = view.item("kzr_animated_mark");
    QQuickItem* const title = view.item("title_label");
    QQuickItem* const buttons = view.item("titlebar_buttons");
    // The content row starts at the left resize band's near extent (3 by default).
    EXPECT_EQ(mark->mapToItem(bar, QPointF(0, 0)).x(), 3);
    EXPECT_EQ(mark->width(), 20);
    // The resize band of 3, the mark of 20 and a margin of 8 put the title at 31.
    EXPECT_EQ(title->mapToItem(bar, QPointF(0, 0)).x(), 3 + 20 + 8);
    // Three buttons of 46 each make 138; with the maximize button hidden, two make 92 and the
    // close button moves up beside minimize.
    EXPECT_EQ(buttons->width(), 138);
    EXPECT_EQ(buttons->mapToItem(bar, QPointF(buttons->width(), 0)).x(), bar->width());
    for (char const* name : { "minimize_button", "maximize_button", "close_button" })
        EXPECT_EQ(view.item(name)->height(), bar->height()) << name;

    ASSERT_TRUE(write(bar, "maximize_button_visible", false));
    ASSERT_TRUE(wait_until([&] { return buttons->width() == 92; }));
    EXPECT_EQ(view.item("close_button")->x() - view.item("minimize_button")->x(), 46);

    // Hiding the mark gives its room and margin back to the title.
    auto const title_at = [&](double x) {
        // Polled because positions in a row can settle after the property write that changes them.
        return wait_until([&] { return title->mapToItem(bar, QPointF(0, 0)).x() == x; });
    };
    ASSERT_TRUE(write(bar, "animated_mark_visible", false));
    EXPECT_TRUE(title_at(3));

    // A marker text opens a slot that stays when the text is cleared.
    ASSERT_TRUE(write(bar, "activity_marker_text", QStringLiteral("*")));
    // The marker slot adds 18 and its margin 6, so the title moves from 3 to 27.
    EXPECT_TRUE(title_at(3 + 18 + 6));
    ASSERT_TRUE(write(bar, "activity_marker_text", QString()));
    // The position is already right at this moment, so a poll alone would succeed at once. The
    // pause gives a slot that wrongly closes time to move the title.
    QTest::qWait(50);
    EXPECT_TRUE(title_at(3 + 18 + 6));
}

TEST_F(Title_bar, snaps_resize_extents_and_lines_to_device_pixels)
{
    struct Case {
        double frame;
        double ratio;
        double near;
        double outward;
        double hit;
    };
    // In each row the hit extent is the sum of the near and outward ones: a frame of 4 gives 6 + 5
    // = 11. At a ratio of 1.5 the near extent is 5 device pixels, or 10/3, and the outward one 12
    // device pixels, or 8. A negative frame counts as none, so -5 gives the same values as 0.
    Case const cases[] = {
        { 0, 1, 3, 8, 11 },
        // 4.5 device pixels round up to 5.
        { 0, 1.5, 10.0 / 3, 8, 34.0 / 3 },
        { 4, 1, 6, 5, 11 },
        // A frame above the target leaves nothing to add.
        { 12, 1, 12, 0, 12 },
        { -5, 1, 3, 8, 11 },
    };
    for (Case const& c : cases) {
        ASSERT_TRUE(write(bar, "device_pixel_ratio", c.ratio));
        for (char const* side : { "top", "left", "right" }) {
            // Property names are built from the side: "left" gives left_frame_extent and
            // snapped_left_resize_near_extent, so the three sides share one set of expectations.
            std::string const prefix = std::string("snapped_") + side;
            ASSERT_TRUE(write(bar, (std::string(side) + "_frame_extent").c_str(), c.frame));
            EXPECT_NEAR(
                read(bar, (prefix + "_resize_near_extent").c_str()).toDouble(), c.near, 1e-9)
                << side << " " << c.frame << " at " << c.ratio;
            EXPECT_NEAR(
                read(bar, (prefix + "_resize_outward_extent").c_str()).toDouble(), c.outward, 1e-9)
                << side << " " << c.frame << " at " << c.ratio;
            EXPECT_NEAR(read(bar, (prefix + "_resize_hit_extent").c_str()).toDouble(), c.hit, 1e-9)
                << side << " " << c.frame << " at " << c.ratio;
        }
    }

    struct Line_case {
        double ratio;
        double frame_width;
        double border;
        double top_line;
    };
    // The content border is one device pixel thick: 0.5 at a ratio of 2 and 0.8 at 1.25, and a
    // ratio of 0 is treated like 1. The top line rounds the frame width to device pixels, so 1 at
    // 1.25 also becomes 0.8. A width of 100 stops at the bar's height, and -1 becomes 0, which
    // hides the line.
    Line_case const lines[] = {
        { 2, 1, 0.5, 1 },
        { 0, 1, 1, 1 },
        { 1.25, 1, 0.8, 0.8 },
        { 1, 100, 1, bar->height() },
        { 1, -1, 1, 0 },
    };
    // The top line has to be switched on first, so that its visibility below depends on its height
    // alone.
    ASSERT_TRUE(write(bar, "window_frame_top_visible", true));
    QQuickItem* const top_line = view.item("titlebar_window_frame_top");
    QQuickItem* const rule = view.item("titlebar_content_border");
    for (Line_case const& c : lines) {
        ASSERT_TRUE(write(bar, "device_pixel_ratio", c.ratio));
        ASSERT_TRUE(write(bar, "window_frame_width", c.frame_width));
        EXPECT_DOUBLE_EQ(read(bar, "content_border_width").toDouble(), c.border) << c.ratio;
        EXPECT_DOUBLE_EQ(rule->height(), c.border) << c.ratio;
        // The rule has to end flush with the bar's bottom edge at any thickness.
        EXPECT_DOUBLE_EQ(rule->y() + rule->height(), bar->height()) << c.ratio;
        EXPECT_DOUBLE_EQ(top_line->height(), c.top_line) << c.frame_width;
        EXPECT_EQ(top_line->isVisible(), c.top_line > 0) << c.frame_width;
    }
}

TEST_F(Title_bar, a_drag_past_the_start_distance_asks_for_one_move)
{
    int const threshold = QGuiApplication::styleHints()->startDragDistance();
    ASSERT_EQ(read(bar, "move_drag_threshold").toInt(), threshold);
    // With a distance below 2, the `threshold - 1` steps below would not move the pointer at all.
    ASSERT_GE(threshold, 2);
    QPoint const start = on_bar(QPointF(200, 16));

    view.press(start);
    // Neither step reaches the distance along its axis. With a distance of 10, 9 to the right and
    // then 9 down stay silent, and 10 down asks for the move.
    view.move(start + QPoint(threshold - 1, 0));
    view.move(start + QPoint(0, threshold - 1));
    EXPECT_EQ(spy("move_requested").count(), 0);
    view.move(start + QPoint(0, threshold));
    EXPECT_EQ(spy("move_requested").count(), 1);
    // The button is still held, so moving on must not ask a second time.
    view.move(start + QPoint(3 * threshold, 3 * threshold));
    EXPECT_EQ(spy("move_requested").count(), 1);
    view.release(start + QPoint(3 * threshold, 3 * threshold));

    // The next press arms it again.
    view.press(start);
    view.move(start + QPoint(threshold, threshold));
    view.release(start + QPoint(threshold, threshold));
    EXPECT_EQ(spy("move_requested").count(), 2);
}

TEST_F(Title_bar, a_double_click_toggles_maximize_only_while_the_button_is_shown)
{
    QPoint const free_area = on_bar(QPointF(200, 16));
    QTest::mouseDClick(&view.view(), Qt::LeftButton, {}, free_area);
    EXPECT_EQ(spy("maximize_toggle_requested").count(), 1);

    ASSERT_TRUE(write(bar, "maximize_button_visible", false));
    QTest::mouseDClick(&view.view(), Qt::LeftButton, {}, free_area);
    // The total is still the 1 from the first double click, so the second added nothing.
    EXPECT_EQ(spy("maximize_toggle_requested").count(), 1);
}

TEST_F(Title_bar, edits_the_title_in_place_and_reports_only_a_changed_text)
{
    QQuickItem* const field = view.item("other_field");
    // Waits for the field to hold the focus, because the test later checks that closing the editor
    // gives it back.
    ASSERT_TRUE(wait_until([&] { return field->hasActiveFocus(); }));
    QQuickItem* const editor = view.item("title_editor");

    // Accepted with a new text: reported once, after the editor closed and the focus is back.
    open_edit_with_alt_press();
    EXPECT_EQ(read(editor, "text").toString(), QStringLiteral("Project"));
    // The whole title is selected on opening, so typing replaces it instead of adding to it.
    EXPECT_EQ(read(editor, "selectedText").toString(), QStringLiteral("Project"));
    EXPECT_FALSE(view.item("title_label")->isVisible());
    // While the editor is open the mark may not start a window move either.
    EXPECT_FALSE(read(view.object("kzr_animated_mark"), "move_enabled").toBool());
    type_text(QStringLiteral("Renamed"));
    QTest::keyClick(&view.view(), Qt::Key_Return);
    EXPECT_FALSE(edit_open());
    EXPECT_TRUE(view.item("title_label")->isVisible());
    EXPECT_TRUE(field->hasActiveFocus());
    ASSERT_EQ(spy("title_edit_accepted").count(), 1);
    EXPECT_EQ(spy("title_edit_accepted").at(0).at(0).toString(), QStringLiteral("Renamed"));

    // Unchanged, changed and changed back, or cancelled: nothing is reported.
    open_edit_with_alt_press();
    QTest::keyClick(&view.view(), Qt::Key_Return);
    open_edit_with_alt_press();
    // End drops the selection first. The "x" is then appended and Backspace removes just that
    // character, so the text is back at the value it was opened with.
    QTest::keyClick(&view.view(), Qt::Key_End);
    type_text(QStringLiteral("x"));
    QTest::keyClick(&view.view(), Qt::Key_Backspace);
    // Key_Enter is the keypad's key and Key_Return the main one; both have to accept.
    QTest::keyClick(&view.view(), Qt::Key_Enter);
    open_edit_with_alt_press();
    type_text(QStringLiteral("Dropped"));
    QTest::keyClick(&view.view(), Qt::Key_Escape);
    EXPECT_FALSE(edit_open());
    EXPECT_TRUE(field->hasActiveFocus());
    // The count is still that of the first edit, so none of the three edits since then was
    // reported.
    EXPECT_EQ(spy("title_edit_accepted").count(), 1);

    // An empty text is a change too.
    open_edit_with_alt_press();
    // With the whole text selected, one Backspace empties the field.
    QTest::keyClick(&view.view(), Qt::Key_Backspace);
    QTest::keyClick(&view.view(), Qt::Key_Return);
    ASSERT_EQ(spy("title_edit_accepted").count(), 2);
    EXPECT_EQ(spy("title_edit_accepted").at(1).at(0).toString(), QString());
}

TEST_F(Title_bar, another_control_taking_the_focus_accepts_the_edit_and_keeps_it)
{
    QQuickItem* const field = view.item("other_field");
    open_edit_with_alt_press();
    type_text(QStringLiteral("Elsewhere"));
    // The click moves the focus out of the editor, which accepts the text, unlike Escape, which
    // drops it.
    view.click(view.centre_of(field));
    ASSERT_TRUE(wait_until([&] { return !edit_open(); }));
    EXPECT_TRUE(field->hasActiveFocus());
    ASSERT_EQ(spy("title_edit_accepted").count(), 1);
    EXPECT_EQ(spy("title_edit_accepted").at(0).at(0).toString(), QStringLiteral("Elsewhere"));
}

TEST_F(Title_bar, closes_an_edit_without_a_report_when_editing_is_switched_off)
{
    open_edit_with_alt_press();
    type_text(QStringLiteral("Half"));
    // Switching editing off while the editor is open closes it like a cancel, so the half-typed
    // text is not reported.
    ASSERT_TRUE(write(bar, "title_editing_enabled", false));
    EXPECT_FALSE(edit_open());
    EXPECT_EQ(spy("title_edit_accepted").count(), 0);

    // Now an Alt press is an ordinary press and a drag after it moves.
    QPoint const at = view.centre_of(view.item("title_label"));
    view.press(at, Qt::AltModifier);
    // The 20 pixels have to reach the platform's start drag distance for the move to be asked for.
    view.move(at + QPoint(20, 0));
    view.release(at + QPoint(20, 0));
    EXPECT_FALSE(edit_open());
    EXPECT_EQ(spy("move_requested").count(), 1);
    // Functions declared in QML return their result as a QVariant, so the return argument must
    // have that type. The false result shows that the function itself also refuses while editing
    // is off.
    QVariant opened;
    ASSERT_TRUE(QMetaObject::invokeMethod(bar, "begin_title_edit", Q_RETURN_ARG(QVariant, opened)));
    EXPECT_FALSE(opened.toBool());
    EXPECT_FALSE(edit_open());
}

TEST_F(Title_bar, the_reset_button_shows_while_a_reset_is_available_and_asks_for_it)
{
    QQuickItem* const editor = view.item("title_editor");
    open_edit_with_alt_press();
    // Without a reset on offer the padding is a plain 6 and the icon object does not exist at all;
    // it is there once a reset is available.
    EXPECT_EQ(read(editor, "rightPadding").toDouble(), 6);
    EXPECT_EQ(bar->findChild<QObject*>(QStringLiteral("title_reset_icon")), nullptr);
    QTest::keyClick(&view.view(), Qt::Key_Escape);

    ASSERT_TRUE(write(bar, "title_reset_available", true));
    open_edit_with_alt_press();
    QQuickItem* const button = view.item("title_reset_button");
    EXPECT_TRUE(button->isVisible());
    EXPECT_EQ(button->width(), editor->height());
    // The padding equals the button's width, which is the editor's height, so the text ends where
    // the button begins.
    EXPECT_EQ(read(editor, "rightPadding").toDouble(), editor->height());
    QObject* const image = bar->findChild<QObject*>(QStringLiteral("title_reset_icon"));
    ASSERT_NE(image, nullptr);
    // The image lies in the icon's hidden supersampling frame.
    QQuickItem* const icon = qobject_cast<QQuickItem*>(image)->parentItem()->parentItem();
    ASSERT_NE(icon, nullptr);
    // The value 1 is that of Image.Ready in QML.
    ASSERT_TRUE(wait_until([&] { return read(icon, "icon_status").toInt() == 1; }))
        << "the reset icon did not load";
    // The icon is 16 logical pixels wide, rounded half up to device pixels: a ratio of 1.1 gives
    // 17.6 and so 18.
    EXPECT_EQ(read(icon, "device_extent").toInt(),
        static_cast<int>(std::floor(16 * view.view().devicePixelRatio() + 0.5)));
    EXPECT_DOUBLE_EQ(icon->opacity(), 0.6);
    // Hover follows moves; a move that lands before the button is ready is sent again.
    int nudge = 0;
    ASSERT_TRUE(wait_until([&] {
        // The offset alternates between 0 and 1, so each poll is a real change of position and not
        // a repeated move to the same point.
        view.move(view.centre_of(button) + QPoint(nudge++ % 2, 0));
        return icon->opacity() == 1.0;
    }));

    type_text(QStringLiteral("Changed"));
    // The click must not count as the editor losing the focus, which would accept "Changed"; only
    // the reset is to be reported.
    view.click(view.centre_of(button));
    EXPECT_FALSE(edit_open());
    EXPECT_EQ(spy("title_reset_requested").count(), 1);
    EXPECT_EQ(spy("title_edit_accepted").count(), 0);
}

TEST_F(Title_bar, an_edit_starts_from_the_plain_title_when_rich_text_is_shown)
{
    ASSERT_TRUE(write(bar, "title_rich_text", QStringLiteral("<b>Bold</b> project")));
    QQuickItem* const label = view.item("title_label");
    EXPECT_EQ(read(label, "text").toString(), QStringLiteral("<b>Bold</b> project"));
    EXPECT_EQ(read(label, "textFormat").toInt(), 4); // Text.StyledText
    open_edit_with_alt_press();
    // The rich text is for display alone; the editor takes the `title` property, so no markup
    // reaches the user's text.
    EXPECT_EQ(read(view.object("title_editor"), "text").toString(), QStringLiteral("Project"));
}

TEST_F(Title_bar, window_buttons_ask_to_minimize_maximize_and_close)
{
    struct Case {
        char const* button;
        char const* signal;
    };
    for (Case const c : { Case { "minimize_button", "minimize_requested" },
             Case { "maximize_button", "maximize_toggle_requested" },
             Case { "close_button", "close_requested" } }) {
        view.click(view.centre_of(view.item(c.button)));
        EXPECT_EQ(spy(c.signal).count(), 1) << c.button;
    }
    // A press on a window button must not reach the drag area behind it.
    EXPECT_EQ(spy("move_requested").count(), 0);
}

TEST_F(Title_bar, the_maximize_glyph_follows_the_window_state)
{
    QQuickItem* const button = view.item("maximize_button");
    // Grabs the window and cuts out the button's area. The grab is in device pixels, so the
    // logical position and size are scaled by the ratio.
    auto const glyph = [&] {
        QRectF const area = button->mapRectToScene(QRectF(0, 0, button->width(), button->height()));
        return view.view().grabWindow().copy(
            (area.toAlignedRect().topLeft() * view.view().devicePixelRatio()).x(),
            (area.toAlignedRect().topLeft() * view.view().devicePixelRatio()).y(),
            static_cast<int>(area.width() * view.view().devicePixelRatio()),
            static_cast<int>(area.height() * view.view().devicePixelRatio()));
    };
    // A lit pixel where only the back square of the maximized glyph runs: 2 right of the
    // centre, 6 above it.
    auto const lit_at = [&](QImage const& image, double dx, double dy) {
        // The offsets count from the button's centre in logical pixels. At a ratio of 1 and a
        // width of 46, -4.5 gives 18.5 and reads column 18.
        double const ratio = view.view().devicePixelRatio();
        QColor const pixel = image.pixelColor(static_cast<int>((button->width() / 2 + dx) * ratio),
            static_cast<int>((button->height() / 2 + dy) * ratio));
        return pixel.lightness() > 120;
    };
    // Waits for the left side of the single square, so the single check after it looks at a glyph
    // that has been drawn.
    ASSERT_TRUE(wait_until([&] { return lit_at(glyph(), -4.5, 0); })) << "no square drawn";
    EXPECT_FALSE(lit_at(glyph(), 2, -6.5));

    ASSERT_TRUE(write(bar, "maximized", true));
    EXPECT_TRUE(wait_until([&] { return lit_at(glyph(), 2, -6.5); }));
    ASSERT_TRUE(write(bar, "maximized", false));
    EXPECT_TRUE(wait_until([&] { return !lit_at(glyph(), 2, -6.5); }));
}

TEST_F(Title_bar, custom_buttons_follow_their_entries)
{
    ASSERT_TRUE(QMetaObject::invokeMethod(view.root(), "use_custom_buttons"));
    QQuickItem* narrow = nullptr;
    QQuickItem* plain = nullptr;
    // The delegates come into being only after the entries are assigned, so the search is repeated
    // until both exist and the first has taken its width.
    ASSERT_TRUE(wait_until([&] {
        narrow = find_item(bar, "narrow");
        plain = find_item(bar, "plain");
        return narrow && plain && narrow->width() == 30;
    }));
    QQuickItem* const row = view.item("custom_buttons_row");
    EXPECT_EQ(narrow->width(), 30);
    EXPECT_EQ(plain->width(), 46);
    // The entry without any keys still gets a button of the default width: 30 + 46 + 46 = 122.
    ASSERT_TRUE(wait_until([&] { return row->width() == 30 + 46 + 46; }));
    EXPECT_EQ(narrow->height(), bar->height());
    EXPECT_NE(narrow->findChild<QObject*>(QStringLiteral("custom_icon")), nullptr);
    EXPECT_EQ(plain->findChild<QObject*>(QStringLiteral("custom_icon")), nullptr);
    // The row sits just left of the window buttons, and the top strip stops at it.
    QQuickItem* const buttons = view.item("titlebar_buttons");
    EXPECT_EQ(row->mapToItem(bar, QPointF(row->width(), 0)).x(),
        buttons->mapToItem(bar, QPointF(0, 0)).x());
    QQuickItem* const strip = view.item("top_resize_area");
    // With a bar of 560 the strip ends at 560 - 138 - 122 = 300, so it does not cover the custom
    // or window buttons.
    EXPECT_EQ(strip->x() + strip->width(), bar->width() - 138 - 122);

    view.click(view.centre_of(narrow));
    view.click(view.centre_of(plain));
    QVariantList const receivers = read(view.root(), "receivers").toList();
    // Both buttons were clicked but only one entry is recorded: 42 cannot be called and is passed
    // over. The recorded name comes from `this.object_name`, so the action must have been called
    // with its entry as `this`.
    ASSERT_EQ(receivers.size(), 1);
    EXPECT_EQ(receivers.at(0).toString(), QStringLiteral("narrow"));

    // The tooltip opens after its delay while hovered and closes on leaving.
    auto* const tooltip = narrow->findChild<QObject*>(QStringLiteral("custom_button_tooltip"));
    ASSERT_NE(tooltip, nullptr);
    EXPECT_EQ(read(tooltip, "text").toString(), QStringLiteral("Narrow one"));
    EXPECT_EQ(read(tooltip, "delay").toInt(), 500);
    int hover_nudge = 0;
    ASSERT_TRUE(wait_until([&] {
        view.move(view.centre_of(narrow) + QPoint(hover_nudge++ % 2, 0));
        return read(narrow, "hovered").toBool();
    }));
    EXPECT_TRUE(wait_until([&] { return read(tooltip, "opened").toBool(); }));
    EXPECT_EQ(kzr_qml_chrome::testing::color_of(read(narrow, "background").value<QObject*>()),
        QColor(QStringLiteral("#112233")));
    // At x 200 the pointer is left of the button row, which starts at 300.
    view.move(on_bar(QPointF(200, 16)));
    EXPECT_TRUE(wait_until([&] { return !read(tooltip, "visible").toBool(); }));
    // The tooltip object exists for this entry as well, although the entry gives no text for it.
    auto* const silent = plain->findChild<QObject*>(QStringLiteral("custom_button_tooltip"));
    ASSERT_NE(silent, nullptr);
    int nudge = 0;
    EXPECT_TRUE(wait_until([&] {
        view.move(view.centre_of(plain) + QPoint(nudge++ % 2, 0));
        return read(plain, "hovered").toBool();
    }));
    EXPECT_FALSE(read(silent, "visible").toBool());
}

TEST_F(Title_bar, the_top_edge_and_corners_ask_for_a_resize)
{
    struct Case {
        QPointF at; // in the bar
        // Qt::Edges bits: top is 1, left 2 and right 4, so 3 is the top left corner and 5 the top
        // right.
        int edges;
    };
    double const right = bar->width();
    // With no frame the band reaches 3 into the bar and 8 beyond it, so y 1 and y -7 both hit it.
    Case const cases[] = {
        { { 0, 0 }, 3 },
        { { -4, -6 }, 3 },
        { { 100, 1 }, 1 },
        { { 100, -7 }, 1 },
        // Over the close button: the corner takes the press.
        { { right - 1, 1 }, 5 },
        { { right + 3, -5 }, 5 },
    };
    for (Case const& c : cases) {
        // Cleared for each case, so that the count and the first argument belong to this click
        // alone.
        spy("resize_requested").clear();
        view.click(on_bar(c.at));
        ASSERT_EQ(spy("resize_requested").count(), 1) << c.at.x() << ", " << c.at.y();
        EXPECT_EQ(spy("resize_requested").at(0).at(0).toInt(), c.edges);
    }
    EXPECT_EQ(spy("close_requested").count(), 0);
    // Below the band the press is the title bar's again.
    view.click(on_bar(QPointF(100, 4)));
    // At y 4 the press is past the band of 3 and reaches the close button, which accounts for the
    // single request counted next.
    view.click(on_bar(QPointF(right - 10, 4)));
    EXPECT_EQ(spy("close_requested").count(), 1);

    ASSERT_TRUE(write(bar, "resize_enabled", false));
    spy("resize_requested").clear();
    view.click(on_bar(QPointF(0, 0)));
    view.click(on_bar(QPointF(100, 1)));
    // The same point was a corner before; with resizing off it belongs to the close button, which
    // raises the total to 2.
    view.click(on_bar(QPointF(right - 1, 1)));
    EXPECT_EQ(spy("resize_requested").count(), 0);
    EXPECT_EQ(spy("close_requested").count(), 2);
    for (char const* name : { "top_resize_area", "top_left_resize_area", "top_right_resize_area" })
        EXPECT_FALSE(view.item(name)->isVisible()) << name;
}

} // namespace
