/*
 * Drives the animated mark in a test window with synthetic pointer and key events, and checks the
 * requests it emits, the phases of its process id pill and the geometry of its layers. The scene's
 * host object turns the mark's signals into two lists, which the tests read back and compare as
 * whole sequences. Input takes effect at once, so phases and requests are often read straight
 * after an event, while animated values are polled with wait_until. A full reveal passes through
 * forming, elongating, revealed and retracting to an empty phase. The last test needs no pointer
 * and builds its own engine and window.
 */
#include "chrome_qml_test_view.h"

#include <QClipboard>
#include <QGuiApplication>

#include <cmath>
#include <gtest/gtest.h>
#include <string>

namespace {

// Initialised at namespace scope so that the platform is picked before a test body here runs.
// Keyboard focus is asked for because the tests send keys and read which item has active focus.
bool const platform_chosen = kzr_qml_chrome::testing::choose_chrome_test_platform(
    kzr_qml_chrome::testing::Platform_need::keyboard_focus);

using kzr_qml_chrome::testing::Chrome_qml_test_view;
using kzr_qml_chrome::testing::read;
using kzr_qml_chrome::testing::wait_until;
using kzr_qml_chrome::testing::write;

// The host records the mark's requests and every phase it passes, in order.
constexpr char const* scene = R"(
    import QtQuick
    import KZR_Chrome
    Item {
        id: host
        property var events: []
        property var phases: []
        function record(what) { host.events = host.events.concat([what]) }
        TextInput { objectName: "editor"; x: 200; y: 10; width: 80; height: 20; text: "edit" }
        KZR_AnimatedMark {
            id: mark
            objectName: "mark"
            x: 40; y: 60
            onMove_requested: host.record("move")
            onAlt_click_requested: host.record("alt_click")
            onStay_on_top_change_requested: active => host.record(active ? "on_top" : "not_on_top")
            onTheme_toggle_requested: host.record("theme")
            onPid_phaseChanged: host.phases = host.phases.concat([mark.pid_phase])
        }
    })";

// GoogleTest builds a new fixture for each test, so the scene, the mark and its records start
// afresh. The clipboard and the application font are shared by the process and do carry over.
class Animated_mark : public ::testing::Test {
protected:
    void SetUp() override
    {
        // A fatal failure in SetUp keeps the test body from running, so the tests may use the mark
        // without a null check.
        ASSERT_TRUE(view.load(scene, QSize(320, 200)));
        mark = view.item("mark");
        ASSERT_NE(mark, nullptr);
        // A point inside the 320 by 200 view but well clear of the mark, which covers 40 to 60 by
        // 60 to 80. Parking the pointer there makes each test begin without hover.
        away = QPoint(300, 190);
        view.move(away);
    }

    // Takes a point in the mark's own coordinates; the default is the centre of the 20 by 20 mark.
    QPoint on_mark(double x = 10, double y = 10) const { return view.at(mark, QPointF(x, y)); }
    // Searches the mark's children recursively by objectName and gives null when there is no such
    // part.
    QObject* part(char const* name) const
    {
        return mark->findChild<QObject*>(QString::fromLatin1(name));
    }

    QVariant get(char const* name) const { return read(mark, name); }
    QString phase() const { return get("pid_phase").toString(); }
    QStringList events() const { return read(view.root(), "events").toStringList(); }
    QStringList phases() const { return read(view.root(), "phases").toStringList(); }
    // The scene's handlers append to whatever the lists hold, so emptying them is enough to make
    // the next comparison cover only what follows.
    void clear_records()
    {
        write(view.root(), "events", QVariantList {});
        write(view.root(), "phases", QVariantList {});
    }

    // Asks the mark's own QML function whether the circle form stands. If the call fails, the
    // result stays an invalid QVariant, which reads as false, so a caller's wait runs out instead
    // of passing.
    bool settled_circle() const
    {
        QVariant result;
        QMetaObject::invokeMethod(mark, "circle_settled", Q_RETURN_ARG(QVariant, result));
        return result.toBool();
    }

    // Hovers the mark until its circle form stands.
    ::testing::AssertionResult hover_until_circle()
    {
        view.move(on_mark(12, 12));
        // A timeout reports the pose, state and layer values, because the wait alone would not
        // tell which part of the animation is still short of its end.
        if (!wait_until([&] { return settled_circle(); }))
            return ::testing::AssertionFailure()
                << "the circle form did not settle: pose " << get("pose").toString().toStdString()
                << ", state " << get("state").toString().toStdString() << ", scale "
                << read(part("kzr_mark_orange"), "scale").toDouble() << ", radius "
                << read(part("kzr_mark_orange"), "radius").toDouble() << ", offset "
                << read(part("kzr_mark_orange"), "circle_x_offset").toDouble();
        return ::testing::AssertionSuccess();
    }

    ::testing::AssertionResult reveal()
    {
        // Waiting for the circle first lets the Ctrl press start the elongation directly. The
        // pointer is left on the mark and the pill is left shown, so the caller ends the reveal.
        if (auto hovered = hover_until_circle(); !hovered)
            return hovered;
        view.press(on_mark(), Qt::ControlModifier);
        view.release(on_mark(), Qt::ControlModifier);
        if (!wait_until([&] { return phase() == QStringLiteral("revealed"); }))
            return ::testing::AssertionFailure() << "phase " << phase().toStdString();
        return ::testing::AssertionSuccess();
    }

    // The default state with every animated layer home.
    bool at_rest() const
    {
        // The state name alone would not show that the layers have finished moving, so the
        // animated values are compared with their resting ones as well.
        QObject* const orange = part("kzr_mark_orange");
        return get("state").toString().isEmpty() && get("cross_morph").toDouble() == 0.0
            && read(orange, "scale").toDouble() == 1.0 && read(orange, "radius").toDouble() == 0.0
            && read(orange, "circle_x_offset").toDouble() == 0.0
            && read(part("kzr_mark_grey"), "opacity").toDouble() == 1.0;
    }

    // An empty phase means that no reveal is under way, whether it retracted or was cancelled.
    bool wait_for_no_phase()
    {
        return wait_until([&] { return phase().isEmpty(); });
    }

    QQuickItem* pid_edit() const { return qobject_cast<QQuickItem*>(part("kzr_mark_pid_edit")); }

    Chrome_qml_test_view view;
    QQuickItem* mark = nullptr;
    QPoint away;
};

TEST_F(Animated_mark, starts_at_rest_with_its_derived_geometry)
{
    EXPECT_EQ(mark->width(), 20.0);
    EXPECT_EQ(mark->height(), 20.0);
    EXPECT_EQ(get("pose").toString(), QStringLiteral("idle"));
    EXPECT_EQ(get("state").toString(), QString());
    EXPECT_EQ(phase(), QString());
    EXPECT_FALSE(get("pid_pill_active").toBool());
    EXPECT_DOUBLE_EQ(get("pid_text_left_margin").toDouble(), 11.75);
    // For a mark of 20, the corner is 20 × 193 / 580 = 6.6552 and the arm is 20 × 194 / 580 =
    // 6.6897.
    EXPECT_NEAR(get("cross_corner_size").toDouble(), 6.6552, 1e-4);
    EXPECT_NEAR(get("cross_arm_thickness").toDouble(), 6.6897, 1e-4);
    // 20 / 13.3103 = 1.50259: at this scale the orange layer, 13.3103 wide, spans the whole mark.
    EXPECT_NEAR(get("orange_scale").toDouble(), 1.50259, 1e-5);
    QQuickItem* const orange = qobject_cast<QQuickItem*>(part("kzr_mark_orange"));
    ASSERT_NE(orange, nullptr);
    EXPECT_NEAR(orange->width(), 13.3103, 1e-4);
    // The layer's lower left corner, mapped into the mark, lies on the mark's bottom edge.
    EXPECT_NEAR(orange->mapToItem(mark, QPointF(0, orange->height())).y(), 20.0, 1e-9);
    EXPECT_EQ(
        read(pid_edit(), "text").toString(), QString::number(QCoreApplication::applicationPid()));
    EXPECT_FALSE(qobject_cast<QQuickItem*>(part("kzr_mark_pid_pill"))->isVisible());
}

// The press and the release have separate modifiers, and the release its own point in mark
// coordinates, since a click can be spoilt at either end.
struct Click_case {
    char const* name;
    Qt::KeyboardModifiers press_modifiers;
    QPointF release_at;
    Qt::KeyboardModifiers release_modifiers;
    bool stay_on_top_active;
    bool alt_click_enabled;
    QStringList expected;
};

TEST_F(Animated_mark, clicks_turn_into_the_requests_their_modifiers_and_place_allow)
{
    // Position 20 on a mark 20 wide is already outside, so the far edge is exclusive. A modifier
    // that appears only at the release also cancels the toggle, and Alt yields a request only when
    // alt clicks are enabled.
    Click_case const cases[] = {
        { "plain", {}, { 10, 10 }, {}, false, false, { "on_top" } },
        { "plain on top", {}, { 10, 10 }, {}, true, false, { "not_on_top" } },
        { "released outside", {}, { 25, 10 }, {}, false, false, {} },
        { "released on the far edge", {}, { 20, 10 }, {}, false, false, {} },
        { "modifier at the release", {}, { 10, 10 }, Qt::ShiftModifier, false, false, {} },
        { "shift", Qt::ShiftModifier, { 10, 10 }, Qt::ShiftModifier, false, false, {} },
        { "meta", Qt::MetaModifier, { 10, 10 }, Qt::MetaModifier, false, false, {} },
        { "alt, no alt click", Qt::AltModifier, { 10, 10 }, Qt::AltModifier, false, false, {} },
        { "alt click", Qt::AltModifier, { 10, 10 }, Qt::AltModifier, false, true, { "alt_click" } },
    };
    for (Click_case const& test_case : cases) {
        SCOPED_TRACE(test_case.name);
        // Both switches are written for each case, so no case inherits a setting from the one
        // before.
        write(mark, "stay_on_top_active", test_case.stay_on_top_active);
        write(mark, "alt_click_enabled", test_case.alt_click_enabled);
        clear_records();
        view.press(on_mark(), test_case.press_modifiers);
        view.release(view.at(mark, test_case.release_at), test_case.release_modifiers);
        EXPECT_EQ(events(), test_case.expected);
        // None of these clicks holds Ctrl, so none may begin a reveal.
        EXPECT_EQ(phase(), QString());
        view.move(away);
    }
}

TEST_F(Animated_mark, right_button_presses_reach_nothing)
{
    // The signal is declared in QML and has no C++ member to point to, hence the string form. The
    // spy counts emissions independently of the scene's handlers.
    QSignalSpy toggles(mark, SIGNAL(stay_on_top_change_requested(bool)));
    view.click(on_mark(), {}, Qt::RightButton);
    view.click(on_mark(), {}, Qt::MiddleButton);
    EXPECT_EQ(toggles.count(), 0);
    EXPECT_TRUE(events().isEmpty());
}

TEST_F(Animated_mark, a_drag_requests_one_move_at_the_threshold_and_then_toggles_nothing)
{
    // A press can turn into a move request only with this switch on; the next test covers the
    // other setting.
    write(mark, "move_enabled", true);
    view.press(on_mark(5, 5));
    // The press marks a possible toggle that is decided later: a release on the mark fulfils it,
    // and reaching the drag distance drops it.
    EXPECT_TRUE(read(part("kzr_mark_press_area"), "stay_on_top_press_candidate").toBool());
    EXPECT_EQ(get("state").toString(), QStringLiteral("normal_hover"));
    view.move(on_mark(6, 6)); // about 1.41 away
    EXPECT_TRUE(events().isEmpty());
    // From (5, 5) to (7, 5) is a distance of 2, and reaching the limit is enough. The step before
    // was √2, about 1.41, and had to stay silent.
    view.move(on_mark(7, 5)); // exactly the threshold
    EXPECT_EQ(events(), QStringList { "move" });
    EXPECT_FALSE(read(part("kzr_mark_press_area"), "stay_on_top_press_candidate").toBool());
    // Wandering on and returning to the press point neither asks for a second move nor brings the
    // toggle back.
    view.move(on_mark(12, 14));
    view.move(on_mark(5, 5));
    view.release(on_mark(5, 5));
    EXPECT_EQ(events(), QStringList { "move" });

    // The next press measures from its own point.
    clear_records();
    view.press(on_mark(12, 12));
    // One pixel from the new press point but more than 10 from the old one, so a stale origin
    // would request a move here.
    view.move(on_mark(12, 13));
    EXPECT_TRUE(events().isEmpty());
    view.move(on_mark(12, 15));
    view.release(on_mark(12, 15));
    EXPECT_EQ(events(), QStringList { "move" });
}

TEST_F(Animated_mark, without_move_enabled_a_drag_back_inside_still_toggles)
{
    // The pointer travels about 14 pixels and stays within the mark. With moves disabled that
    // distance does not drop the toggle, and the release inside still counts.
    view.press(on_mark(5, 5));
    view.move(on_mark(15, 15));
    view.move(on_mark(6, 5));
    view.release(on_mark(6, 5));
    EXPECT_EQ(events(), QStringList { "on_top" });
}

TEST_F(Animated_mark, a_double_click_undoes_its_first_click_and_asks_for_the_theme)
{
    // The scene only records requests and never writes stay_on_top_active back. The second request
    // must therefore be the opposite of the first although the property has not changed in
    // between.
    QSignalSpy toggles(mark, SIGNAL(stay_on_top_change_requested(bool)));
    QTest::mouseDClick(&view.view(), Qt::LeftButton, {}, on_mark());
    EXPECT_EQ(events(), (QStringList { "on_top", "not_on_top", "theme" }));
    ASSERT_EQ(toggles.count(), 2);
    EXPECT_TRUE(toggles.at(0).at(0).toBool());
    EXPECT_FALSE(toggles.at(1).at(0).toBool());
    // The memory of the first click must be cleared, or a later double click would start from a
    // stale value.
    EXPECT_FALSE(get("stay_on_top_toggled_by_first_click").toBool());

    // With the window on top the pair runs the other way.
    write(mark, "stay_on_top_active", true);
    clear_records();
    QTest::mouseDClick(&view.view(), Qt::LeftButton, {}, on_mark());
    EXPECT_EQ(events(), (QStringList { "not_on_top", "on_top", "theme" }));

    // A modifier toggles no theme (Ctrl would begin a reveal, which is kept out here).
    write(mark, "stay_on_top_active", false);
    write(mark, "pid_reveal_enabled", false);
    for (Qt::KeyboardModifier const modifier : { Qt::ShiftModifier, Qt::ControlModifier }) {
        clear_records();
        QTest::mouseDClick(&view.view(), Qt::LeftButton, modifier, on_mark());
        EXPECT_TRUE(events().isEmpty()) << events().join(u' ').toStdString();
    }
}

TEST_F(Animated_mark, clearing_stay_on_top_enabled_drops_a_held_click)
{
    view.press(on_mark());
    ASSERT_TRUE(read(part("kzr_mark_press_area"), "stay_on_top_press_candidate").toBool());
    // The switch is cleared while the button is still down. The pending toggle has to go at that
    // moment, since the release that follows would otherwise emit it.
    write(mark, "stay_on_top_enabled", false);
    EXPECT_FALSE(read(part("kzr_mark_press_area"), "stay_on_top_press_candidate").toBool());
    view.release(on_mark());
    EXPECT_TRUE(events().isEmpty());
}

TEST_F(Animated_mark, a_ctrl_press_on_the_circle_form_reveals_the_pill_and_escape_gives_focus_back)
{
    QQuickItem* const editor = view.item("editor");
    // Gives the reveal a focus owner to remember, so that the end of the test can check that focus
    // returns to this very item.
    editor->forceActiveFocus();
    ASSERT_TRUE(editor->hasActiveFocus());
    ASSERT_TRUE(hover_until_circle());
    EXPECT_EQ(get("pose").toString(), QStringLiteral("hover"));

    view.press(on_mark(), Qt::ControlModifier);
    // The circle stood already, so the elongation began from the press itself.
    EXPECT_EQ(phases().mid(0, 2), (QStringList { "forming", "elongating" }));
    // The counter goes up with a reveal, so the first one reads 1.
    EXPECT_EQ(get("pid_reveal_generation").toInt(), 1);
    view.release(on_mark(), Qt::ControlModifier);
    EXPECT_TRUE(events().isEmpty()) << "a Ctrl click toggles nothing";
    ASSERT_TRUE(wait_until([&] { return phase() == QStringLiteral("revealed"); }));

    QQuickItem* const pill = qobject_cast<QQuickItem*>(part("kzr_mark_pid_pill"));
    ASSERT_NE(pill, nullptr);
    EXPECT_TRUE(pill->isVisible());
    EXPECT_EQ(pill->width(), get("pid_pill_target_width").toDouble());
    EXPECT_GT(pill->width(), 20.0);
    // The pill starts at x 0.5, so the layout needs that half pixel on top of the pill's width to
    // reach its right edge.
    EXPECT_DOUBLE_EQ(get("pid_layout_width").toDouble(), pill->width() + 0.5);
    EXPECT_DOUBLE_EQ(pill->x(), 0.5);
    EXPECT_DOUBLE_EQ(read(pill, "radius").toDouble(), 9.75);
    EXPECT_DOUBLE_EQ(pill->height(), mark->implicitHeight());
    // The pill is centred on the 20 high mark; when the text makes it taller than that, its y is
    // negative and it sticks out equally above and below.
    EXPECT_DOUBLE_EQ(pill->y(), (20.0 - pill->height()) / 2);
    EXPECT_TRUE(pid_edit()->hasActiveFocus());
    // The field remembers who had focus before it took over; Escape uses this to hand focus back.
    EXPECT_EQ(read(pid_edit(), "previous_focus_item").value<QQuickItem*>(), editor);
    // The digits fade in on their own animation, which may still be running when the phase already
    // reads revealed.
    EXPECT_TRUE(wait_until([&] { return pid_edit()->opacity() == 1.0; }));
    EXPECT_EQ(read(part("kzr_mark_pid_caption"), "opacity").toDouble(), 1.0);

    // Leaving keeps a shown pill.
    view.move(away);
    EXPECT_EQ(phase(), QStringLiteral("revealed"));

    QTest::keyClick(&view.view(), Qt::Key_Escape);
    // Read without a wait: the key changes the phase at once, and only the shrinking takes time.
    EXPECT_EQ(phase(), QStringLiteral("retracting"));
    // A Ctrl+press while retracting changes nothing; the retraction completes.
    view.click(on_mark(), Qt::ControlModifier);
    view.move(away);
    ASSERT_TRUE(wait_for_no_phase());
    // The full list shows that the Ctrl click during the retraction added no phase and did not
    // restart the reveal.
    EXPECT_EQ(phases(), (QStringList { "forming", "elongating", "revealed", "retracting", "" }));
    EXPECT_FALSE(pill->isVisible());
    EXPECT_EQ(pill->width(), 20.0);
    EXPECT_EQ(pid_edit()->opacity(), 0.0);
    EXPECT_TRUE(editor->hasActiveFocus());
    // The remembered item is dropped once focus is back, so the next reveal cannot return focus to
    // an outdated one.
    EXPECT_EQ(read(pid_edit(), "previous_focus_item").value<QQuickItem*>(), nullptr);
    EXPECT_TRUE(wait_until([&] { return at_rest(); }));
}

TEST_F(Animated_mark, a_ctrl_press_at_rest_waits_for_the_circle_before_elongating)
{
    // The press comes as the pointer arrives: the circle form still has to grow.
    view.press(on_mark(), Qt::ControlModifier);
    EXPECT_EQ(phase(), QStringLiteral("forming"));
    // The pill stays inactive during forming; it takes over only once there is a circle to
    // stretch.
    EXPECT_FALSE(get("pid_pill_active").toBool());
    view.release(on_mark(), Qt::ControlModifier);
    ASSERT_TRUE(wait_until([&] { return phase() == QStringLiteral("revealed"); }));
    EXPECT_EQ(phases(), (QStringList { "forming", "elongating", "revealed" }));
}

// Ctrl+C with nothing selected takes the whole id, otherwise just the selected digits, and both
// end the reveal. Adding Shift changes nothing.
TEST_F(Animated_mark, ctrl_c_copies_the_id_or_its_selection_and_retracts)
{
    struct Copy_case {
        char const* name;
        Qt::KeyboardModifiers modifiers;
        int selection_end;
    };
    QString const pid = QString::number(QCoreApplication::applicationPid());
    Copy_case const cases[] = {
        { "nothing selected", Qt::ControlModifier, 0 },
        { "part selected", Qt::ControlModifier, 2 },
        { "with shift", Qt::ControlModifier | Qt::ShiftModifier, 0 },
    };
    for (Copy_case const& test_case : cases) {
        SCOPED_TRACE(test_case.name);
        // A known other text goes in first, so an id left by the previous case cannot pass for a
        // new copy.
        QGuiApplication::clipboard()->setText(QStringLiteral("before"));
        ASSERT_TRUE(reveal());
        // An end of 0 makes select(0, 0) an empty selection, and an end of 2 selects the first two
        // digits.
        QMetaObject::invokeMethod(
            pid_edit(), "select", Q_ARG(int, 0), Q_ARG(int, test_case.selection_end));
        QTest::keyClick(&view.view(), Qt::Key_C, test_case.modifiers);
        EXPECT_EQ(phase(), QStringLiteral("retracting"));
        QString const expected =
            test_case.selection_end > 0 ? pid.left(test_case.selection_end) : pid;
        EXPECT_TRUE(wait_until([&] { return QGuiApplication::clipboard()->text() == expected; }))
            << QGuiApplication::clipboard()->text().toStdString();
        ASSERT_TRUE(wait_for_no_phase());
        // Clears the selection so that it cannot leak into the next case, which may expect the
        // whole id.
        QMetaObject::invokeMethod(pid_edit(), "deselect");
        view.move(away);
    }
}

TEST_F(Animated_mark, the_pill_passes_plain_presses_to_the_digits_and_retracts_on_ctrl)
{
    ASSERT_TRUE(reveal());
    QQuickItem* const edit = pid_edit();
    // The drag runs from 1 pixel inside the left end of the digits to 1 pixel inside the right
    // end, at half height, so that it crosses the text.
    QPoint const start = edit->mapToScene(QPointF(1, edit->height() / 2)).toPoint();
    QPoint const end = edit->mapToScene(QPointF(edit->width() - 1, edit->height() / 2)).toPoint();
    view.press(start);
    view.move(start + QPoint(3, 0));
    view.move(end);
    view.release(end);
    EXPECT_FALSE(read(edit, "selectedText").toString().isEmpty());
    EXPECT_EQ(phase(), QStringLiteral("revealed"));
    // Presses on the digits belong to the text field while the pill is shown, so the mark must see
    // no click in them.
    EXPECT_TRUE(events().isEmpty());

    // With Ctrl the same spot behaves differently: the press itself, not the release, starts the
    // retraction.
    view.press(end, Qt::ControlModifier);
    EXPECT_EQ(phase(), QStringLiteral("retracting"));
    view.release(end, Qt::ControlModifier);
    ASSERT_TRUE(wait_for_no_phase());
}

TEST_F(Animated_mark, leaving_or_escape_while_forming_cancels_before_any_pill)
{
    // Three ways to give up a reveal that has no pill yet. The loop relies on each of them
    // returning the mark to its default state before the next begins.
    for (char const* how : { "leave", "escape", "alt press" }) {
        SCOPED_TRACE(how);
        clear_records();
        view.press(on_mark(), Qt::ControlModifier);
        view.release(on_mark(), Qt::ControlModifier);
        // Key and pointer events are delivered at once, with no animation step between the
        // read and the cancel; a machine stalled past the circle's growth leaves no premise.
        if (phase() != QStringLiteral("forming"))
            GTEST_SKIP() << "the circle settled before the cancel could be sent";
        if (std::string(how) == "leave")
            view.move(away);
        else if (std::string(how) == "escape")
            QTest::keyClick(&view.view(), Qt::Key_Escape);
        else
            view.click(on_mark(), Qt::AltModifier);
        // The phase goes straight to empty. There is no retracting step, because no pill had begun
        // to grow.
        EXPECT_EQ(phase(), QString());
        EXPECT_EQ(phases(), (QStringList { "forming", "" }));
        view.move(away);
        ASSERT_TRUE(wait_until([&] { return get("state").toString().isEmpty(); }));
        // Runs the event loop once more, so that a call queued while the circle was forming gets
        // its chance to run and be caught by the check below.
        QTest::qWait(0);
        EXPECT_EQ(phases(), (QStringList { "forming", "" })) << "a left-over call elongated";
    }
}

TEST_F(Animated_mark, escape_is_left_to_the_window_without_a_reveal_or_while_alt_is_forced)
{
    QQuickItem* const editor = view.item("editor");
    editor->forceActiveFocus();
    // With no reveal under way the mark must not take the key, and the editor keeps its focus.
    QTest::keyClick(&view.view(), Qt::Key_Escape);
    EXPECT_TRUE(editor->hasActiveFocus());

    ASSERT_TRUE(reveal());
    // While Alt is forced, Escape must pass the pill by; once the property is cleared the same key
    // retracts it, which shows that the reveal itself was unharmed.
    write(mark, "alt_reveal_forced", true);
    QTest::keyClick(&view.view(), Qt::Key_Escape);
    EXPECT_EQ(phase(), QStringLiteral("revealed"));
    write(mark, "alt_reveal_forced", false);
    QTest::keyClick(&view.view(), Qt::Key_Escape);
    EXPECT_EQ(phase(), QStringLiteral("retracting"));
    ASSERT_TRUE(wait_for_no_phase());
}

TEST_F(Animated_mark, alt_press_during_a_reveal_retracts_and_asks_for_title_editing)
{
    // Without this switch an Alt press yields no alt_click request, as the click table shows.
    write(mark, "alt_click_enabled", true);
    ASSERT_TRUE(reveal());
    view.press(on_mark(), Qt::AltModifier);
    // Both effects belong to the press and are checked before the release.
    EXPECT_EQ(phase(), QStringLiteral("retracting"));
    EXPECT_EQ(events(), QStringList { "alt_click" });
    view.release(on_mark(), Qt::AltModifier);
    ASSERT_TRUE(wait_for_no_phase());
}

TEST_F(Animated_mark, clearing_pid_reveal_enabled_during_elongation_reverses_from_where_it_stands)
{
    ASSERT_TRUE(hover_until_circle());
    QQuickItem* const pill = qobject_cast<QQuickItem*>(part("kzr_mark_pid_pill"));
    // The button is held down throughout, so it is the property and not a release that causes the
    // reversal.
    view.press(on_mark(), Qt::ControlModifier);
    // Reversed once it has grown a little (before that a retraction settles at once).
    ASSERT_TRUE(wait_until([&] {
        // 22 is a little beyond the resting width of 20, which proves that growth has begun. The
        // second condition ends the wait early when the elongation is over before a poll catches
        // it in between.
        return pill->width() > 22.0 || phase() != QStringLiteral("elongating");
    })) << pill->width()
        << " " << phase().toStdString() << " target " << get("pid_pill_target_width").toDouble();
    if (phase() != QStringLiteral("elongating"))
        GTEST_SKIP() << "the pill grew fully before the test could reverse it";
    // Taken right before the switch is cleared: it is the upper limit for the width afterwards,
    // since a shrink that began at the full target would exceed it.
    double const reversed_at = pill->width();
    write(mark, "pid_reveal_enabled", false);
    EXPECT_EQ(phase(), QStringLiteral("retracting"));
    // It shrinks from where it stood, not from the full width.
    EXPECT_LE(pill->width(), reversed_at);
    EXPECT_FALSE(get("pid_pill_growing").toBool());
    view.release(on_mark(), Qt::ControlModifier);
    ASSERT_TRUE(wait_for_no_phase());
    // revealed is absent from the list, so the pill turned back without ever reaching its full
    // width.
    EXPECT_EQ(phases(), (QStringList { "forming", "elongating", "retracting", "" }));
    EXPECT_EQ(pill->width(), 20.0);

    // A disabled reveal cannot start.
    view.click(on_mark(), Qt::ControlModifier);
    EXPECT_EQ(phase(), QString());
}

TEST_F(Animated_mark, a_mark_that_holds_its_text_reveals_without_growing)
{
    // At 400 the mark is wider than the id text needs, so the pill's target equals the mark's own
    // width and there is no distance to grow.
    write(mark, "mark_size", 400);
    ASSERT_TRUE(hover_until_circle());
    ASSERT_DOUBLE_EQ(get("pid_pill_target_width").toDouble(), 400.0);
    view.press(on_mark(), Qt::ControlModifier);
    // With nothing to animate, all three phases pass within the press, so the list is complete
    // without a wait.
    EXPECT_EQ(phases(), (QStringList { "forming", "elongating", "revealed" }));
    view.release(on_mark(), Qt::ControlModifier);
    EXPECT_TRUE(wait_until([&] { return pid_edit()->opacity() == 1.0; }));
}

TEST_F(Animated_mark, a_revealed_pill_follows_its_text_at_once_when_the_font_changes)
{
    // The application font is shared by the whole process, so the original is kept and put back
    // before the test ends.
    QFont const original = QGuiApplication::font();
    ASSERT_TRUE(reveal());
    QQuickItem* const pill = qobject_cast<QQuickItem*>(part("kzr_mark_pid_pill"));
    double const narrow = pill->width();
    // The application font reaches the digits through the chrome font, 19/18 of its size.
    QFont larger = original;
    // 36 × 19 / 18 = 38, the pixel size waited for below.
    larger.setPixelSize(36);
    QGuiApplication::setFont(larger);
    EXPECT_TRUE(
        wait_until([&] { return read(pid_edit(), "font").value<QFont>().pixelSize() == 38; }));
    EXPECT_GT(get("pid_pill_target_width").toDouble(), narrow);
    // The width must equal its new target at once. A pill that is already revealed adapts to its
    // text without running the growth again or leaving the phase.
    EXPECT_EQ(pill->width(), get("pid_pill_target_width").toDouble());
    EXPECT_EQ(phase(), QStringLiteral("revealed"));
    // The height follows the font too: the text's implicit height plus 4.
    EXPECT_DOUBLE_EQ(pill->height(), read(pid_edit(), "implicitHeight").toDouble() + 4);
    QGuiApplication::setFont(original);
    EXPECT_TRUE(wait_until([&] { return pill->width() == narrow; }));
}

TEST_F(Animated_mark, the_alt_pose_turns_the_rotor_and_blocks_a_reveal)
{
    QObject* const rotor = part("kzr_mark_rotor");
    ASSERT_NE(rotor, nullptr);
    // The pointer has to be over the mark for the Alt key to change its pose.
    view.move(on_mark(12, 12));
    QTest::keyPress(&view.view(), Qt::Key_Alt);
    EXPECT_EQ(get("pose").toString(), QStringLiteral("alt"));
    EXPECT_TRUE(get("alt_reveal_active").toBool());
    // The pose changes with the key press, but the rotor turns gradually to 45 degrees.
    ASSERT_TRUE(wait_until([&] { return read(rotor, "rotation").toDouble() == 45.0; }));
    EXPECT_NEAR(read(rotor, "x").toDouble(), -4.91996, 1e-5);
    EXPECT_DOUBLE_EQ(read(rotor, "scale").toDouble(), 1.055);
    EXPECT_DOUBLE_EQ(get("alt_morph").toDouble(), 1.0);

    // A Ctrl press while the Alt key is down but not in the event's modifiers.
    view.click(on_mark(), Qt::ControlModifier);
    EXPECT_EQ(phase(), QString());

    QTest::keyRelease(&view.view(), Qt::Key_Alt);
    ASSERT_TRUE(wait_until([&] { return get("pose").toString() == QStringLiteral("hover"); }));
    // By the time the pose reads hover again the rotor has to be home already, so no further wait
    // is allowed here.
    EXPECT_DOUBLE_EQ(read(rotor, "rotation").toDouble(), 0.0);
    // The same Ctrl press that was ignored during the Alt pose works again, so the block ends with
    // the pose.
    ASSERT_TRUE(reveal());

    // alt_reveal_forced holds the pose whatever the pointer does.
    ASSERT_TRUE(QMetaObject::invokeMethod(mark, "request_pid_retract"));
    ASSERT_TRUE(wait_for_no_phase());
    write(mark, "alt_reveal_forced", true);
    view.move(away);
    EXPECT_EQ(get("pose").toString(), QStringLiteral("alt"));
    // Stay-on-top outranks it and keeps the rotor home.
    write(mark, "stay_on_top_active", true);
    EXPECT_EQ(get("pose").toString(), QStringLiteral("stay_on_top"));
    // The pose switches at once, while the rotor needs time to turn back.
    EXPECT_TRUE(wait_until([&] { return read(rotor, "rotation").toDouble() == 0.0; }));
}

TEST_F(Animated_mark, the_eye_shows_while_on_top_and_fades_out_for_a_reveal)
{
    QObject* const eye = part("kzr_mark_stay_on_top_eye");
    ASSERT_NE(eye, nullptr);
    EXPECT_EQ(read(eye, "opacity").toDouble(), 0.0);
    // Guards the opacity checks below: a picture that failed to load could still report full
    // opacity.
    EXPECT_EQ(read(eye, "status").toInt(), 1) << "the eye's picture loads (Image.Ready)";
    write(mark, "stay_on_top_active", true);
    // The pointer is away, so it is the on-top setting alone that holds the mark in this state.
    EXPECT_EQ(get("state").toString(), QStringLiteral("normal_hover"));
    ASSERT_TRUE(wait_until([&] { return read(eye, "opacity").toDouble() == 1.0; }));

    // The eye takes no press: a click on it is a click on the mark.
    view.click(on_mark());
    EXPECT_EQ(events(), QStringList { "not_on_top" });

    ASSERT_TRUE(reveal());
    // No wait here: once the phase reads revealed, the eye must be gone completely so that it does
    // not cover the digits.
    EXPECT_EQ(read(eye, "opacity").toDouble(), 0.0);
    QTest::keyClick(&view.view(), Qt::Key_Escape);
    ASSERT_TRUE(wait_for_no_phase());
    // stay_on_top_active was never cleared, so the eye has to return after the retraction.
    EXPECT_TRUE(wait_until([&] { return read(eye, "opacity").toDouble() == 1.0; }));
}

// The layers that should be visible for a value of mark_shape, before any hover.
struct Shape_case {
    char const* shape;
    bool grey_visible;
    bool orange_visible;
    bool cross_visible;
};

TEST_F(Animated_mark, the_shape_picks_its_layers_and_both_end_in_the_same_circle)
{
    Shape_case const cases[] = {
        { "square", true, true, false },
        { "cross", false, false, true },
        { "anything else", true, true, false },
    };
    for (Shape_case const& test_case : cases) {
        SCOPED_TRACE(test_case.shape);
        view.move(away);
        // The shape is changed only with all layers at rest, so the circle of the previous case
        // cannot influence the checks.
        ASSERT_TRUE(wait_until([&] { return at_rest(); }));
        write(mark, "mark_shape", QString::fromLatin1(test_case.shape));
        EXPECT_EQ(read(part("kzr_mark_grey"), "visible").toBool(), test_case.grey_visible);
        EXPECT_EQ(read(part("kzr_mark_orange"), "visible").toBool(), test_case.orange_visible);
        EXPECT_EQ(read(part("kzr_mark_cross"), "visible").toBool(), test_case.cross_visible);
        if (test_case.cross_visible) {
            QObject* const arms = part("kzr_mark_cross_arms");
            // The arms are centred: 193 + 194 + 193 = 580, so a band that starts at 193/580 and is
            // 194/580 thick leaves equal corners on both sides.
            EXPECT_NEAR(read(arms, "band_x").toDouble(), 20.0 * 193 / 580, 1e-9);
            EXPECT_NEAR(read(arms, "thickness").toDouble(), 20.0 * 194 / 580, 1e-9);
        }
        ASSERT_TRUE(hover_until_circle());
        // Both shapes stand as an orange circle 20 wide from x 0.5.
        EXPECT_TRUE(wait_until([&] { return get("cross_morph").toDouble() == 1.0; }));
        EXPECT_EQ(read(part("kzr_mark_grey"), "opacity").toDouble(), 0.0);
        if (test_case.cross_visible) {
            EXPECT_DOUBLE_EQ(read(part("kzr_mark_cross"), "x").toDouble(), 0.5);
            EXPECT_DOUBLE_EQ(read(part("kzr_mark_cross_field"), "radius").toDouble(), 10.0);
            // The arms have thinned to nothing, leaving just the round field, 10 in radius.
            EXPECT_DOUBLE_EQ(read(part("kzr_mark_cross_arms"), "thickness").toDouble(), 0.0);
        } else {
            auto* const orange = qobject_cast<QQuickItem*>(part("kzr_mark_orange"));
            // The orange layer becomes a circle by scaling, so its own width does not show its
            // drawn size; mapping the rectangle into the mark includes the scale and the offset.
            QRectF const drawn =
                orange->mapRectToItem(mark, QRectF(0, 0, orange->width(), orange->height()));
            EXPECT_NEAR(drawn.left(), 0.5, 1e-6);
            EXPECT_NEAR(drawn.width(), 20.0, 1e-6);
            EXPECT_NEAR(drawn.top(), 0.0, 1e-6);
            // The radius is stored in unscaled units and grows with the layer, so it takes the
            // product to get the drawn radius of 9.5.
            EXPECT_NEAR(orange->property("radius").toDouble() * orange->scale(), 9.5, 1e-6);
        }
    }
}

} // namespace

namespace {

TEST(Animated_mark_font, takes_its_local_font_from_an_application_window_it_sits_in)
{
    QQmlEngine engine;
    // The runtime has to be set up on this engine before the component is created, because the QML
    // text imports KZR_Chrome.
    ASSERT_TRUE(kzr_init_qml_chrome_runtime(engine));
    QQmlComponent component(&engine);
    component.setData(R"(
        import QtQuick
        import QtQuick.Controls
        import KZR_Chrome
        ApplicationWindow {
            font.pixelSize: 20
            font.family: "DejaVu Serif"
            KZR_AnimatedMark { objectName: "mark" }
        })",
        QUrl(QStringLiteral("qrc:/chrome_qml_test/Application.qml")));
    // The window is declared after the engine and the component, so it is destroyed while both
    // still exist.
    std::unique_ptr<QObject> const window(component.create());
    ASSERT_NE(window, nullptr) << component.errorString().toStdString();
    QObject* const mark = window->findChild<QObject*>(QStringLiteral("mark"));
    ASSERT_NE(mark, nullptr);
    // The mark picks up the pixel size from the window around it, not from the application font.
    EXPECT_EQ(read(mark, "local_ui_font").value<QFont>().pixelSize(), 20);
    QObject* const edit = mark->findChild<QObject*>(QStringLiteral("kzr_mark_pid_edit"));
    QFont const digits = read(edit, "font").value<QFont>();
    // 20 × 19 / 18 = 21.1; the family is the application's, not the window's.
    EXPECT_EQ(digits.pixelSize(), 21);
    EXPECT_EQ(digits.family(), QGuiApplication::font().family());
    // The caption and the digits are read as one line of text, so they must share the whole font
    // and not just its size.
    EXPECT_EQ(read(mark->findChild<QObject*>(QStringLiteral("kzr_mark_pid_caption")), "font")
                  .value<QFont>(),
        digits);
}

} // namespace
