/*
 * Drives the focus controller in a real, active window with synthetic mouse and touch input and
 * checks which items keep focus. Each test gets a fresh scene whose controller watches the window
 * and includes controls. The items sit at fixed places, and the point (450, 350) is free of them,
 * so it serves as a press outside. Where the cause matters, a recorder on the editor catches the
 * reason carried by its focus loss event. Some presses are decided only after delivery, so those
 * tests wait for the result or send a release.
 */
#include "kzr_qml_chrome/focus/text_input_focus_controller.h"

#include <QFocusEvent>
#include <QPointingDevice>
#include <QQmlComponent>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickWindow>
#include <QSignalSpy>
#include <QTest>
#include <QtQml>

#include <gtest/gtest.h>
#include <memory>
#include <optional>

namespace {

// The reason of the last focus loss of one item.
class Focus_out_recorder : public QObject {
public:
    explicit Focus_out_recorder(QObject* item) { item->installEventFilter(this); }

    // Empty until the first loss, so comparing it with a reason also proves that a loss took
    // place.
    std::optional<Qt::FocusReason> reason;

protected:
    bool eventFilter(QObject*, QEvent* event) override
    {
        if (event->type() == QEvent::FocusOut)
            reason = static_cast<QFocusEvent*>(event)->reason();
        // Lets the event go on to the item; the recorder only listens.
        return false;
    }
};

// The places matter. "cover" hides the left 60 units of "covered", so its centre (40, 100) lies
// inside both. "field_child" takes the right 40 units of "field", which leaves the field's centre
// (90, 30) free for the field itself.
constexpr char const* scene = R"(import QtQuick
import QtQuick.Controls.Basic
import Focus_test
Window {
    id: root
    width: 500; height: 400; visible: true
    property alias controller: controller
    KZR_TextInputFocusController { id: controller; objectName: "controller"; window: root; include_controls: true }
    TextField {
        id: field; objectName: "field"
        x: 10; y: 10; width: 160; height: 40
        MouseArea { objectName: "field_child"; x: 120; y: 0; width: 40; height: 40 }
    }
    TextField { id: covered; objectName: "covered"; x: 10; y: 80; width: 160; height: 40 }
    MouseArea {
        objectName: "cover"; x: 10; y: 80; width: 60; height: 40
        property bool refocus: false
        onPressed: if (refocus) { covered.focus = false; covered.forceActiveFocus() }
    }
    TextField { id: other; objectName: "other"; x: 250; y: 10; width: 160; height: 40 }
    ComboBox {
        id: combo; objectName: "combo"
        x: 250; y: 80; width: 160; height: 40
        editable: true; model: ["alpha", "beta", "gamma"]
    }
    FocusScope {
        objectName: "scope"; x: 10; y: 150; width: 200; height: 50
        TextField { id: scoped; objectName: "scoped"; width: 160; height: 40; focus: true }
    }
    Button { id: button; objectName: "button"; x: 250; y: 150; width: 100; height: 40; text: "Go" }
    Popup {
        id: popup; objectName: "popup"
        x: 250; y: 250; width: 100; height: 80
        focus: true; closePolicy: Popup.NoAutoClose
        contentItem: Rectangle { color: "gray" }
    }
    Menu {
        id: menu; objectName: "menu"; parent: field
        MenuItem { objectName: "menu_item"; text: "Copy" }
    }
})";

// Builds the scene anew for each test and offers helpers that address items by object name.
class Text_input_focus_controller : public ::testing::Test {
protected:
    void SetUp() override
    {
        static bool const registered = [] {
            qmlRegisterType<KZR_Text_input_focus_controller>(
                "Focus_test", 1, 0, "KZR_TextInputFocusController");
            return true;
        }();
        (void)registered;
        QQmlComponent component(&engine);
        component.setData(scene, QUrl());
        // A failed creation or a root that is no window leaves the pointer null, and the assertion
        // below then prints the component's errors.
        window.reset(qobject_cast<QQuickWindow*>(component.create()));
        ASSERT_TRUE(window) << component.errorString().toStdString();
        window->requestActivate();
        // The controller clears focus when its window is not the active one, so a test may only
        // begin after activation.
        ASSERT_TRUE(QTest::qWaitForWindowActive(window.get()));
        controller =
            window->findChild<KZR_Text_input_focus_controller*>(QStringLiteral("controller"));
        ASSERT_NE(controller, nullptr);
    }

    void TearDown() override
    {
        // The touch device's points must not outlive the window.
        window.reset();
    }

    QQuickItem* item(char const* name) const
    {
        auto* const found = window->findChild<QQuickItem*>(QString::fromLatin1(name));
        EXPECT_NE(found, nullptr) << name;
        return found;
    }

    QPoint centre_of(char const* name) const
    {
        QQuickItem* const target = item(name);
        // Scene coordinates equal window coordinates here, so the result can go straight into a
        // synthetic press. For "field" at (10, 10) with size 160 x 40 it is (90, 30).
        return target->mapToScene(QPointF(target->width() / 2, target->height() / 2)).toPoint();
    }

    void focus(char const* name)
    {
        // Also gives focus to the enclosing focus scopes, which "scoped" needs to become the
        // active item.
        item(name)->forceActiveFocus();
        ASSERT_TRUE(item(name)->hasActiveFocus()) << name;
    }

    void click(QPoint at) { QTest::mouseClick(window.get(), Qt::LeftButton, {}, at); }

    // Declared before the window, so the engine outlives the objects created with it.
    QQmlEngine engine;
    std::unique_ptr<QQuickWindow> window;
    KZR_Text_input_focus_controller* controller = nullptr;
};

TEST_F(Text_input_focus_controller, keeps_focus_on_a_press_inside_and_clears_it_at_once_outside)
{
    focus("field");
    Focus_out_recorder recorder(item("field"));
    click(centre_of("field"));
    EXPECT_TRUE(item("field")->hasActiveFocus());
    // A child of the editor that takes the press is still the editor.
    click(centre_of("field_child"));
    EXPECT_TRUE(item("field")->hasActiveFocus());

    // Only the press is sent before the checks: focus must go on the press itself, not on the
    // release or a later event loop turn.
    QTest::mousePress(window.get(), Qt::LeftButton, {}, QPoint(450, 350));
    EXPECT_FALSE(item("field")->hasActiveFocus());
    EXPECT_EQ(recorder.reason, Qt::MouseFocusReason);
    QTest::mouseRelease(window.get(), Qt::LeftButton, {}, QPoint(450, 350));
}

TEST_F(Text_input_focus_controller, clears_an_editor_whose_press_an_item_above_it_takes)
{
    focus("covered");
    Focus_out_recorder recorder(item("covered"));
    // The press lands in the editor's area and waits for delivery; the item above takes it.
    QPoint const on_cover = centre_of("cover");
    QTest::mousePress(window.get(), Qt::LeftButton, {}, on_cover);
    // The release is held back until focus has gone, because a release settles a waiting press by
    // itself. This way the deferred decision has to come from the event loop.
    EXPECT_TRUE(QTest::qWaitFor([&] { return !item("covered")->hasActiveFocus(); }, 5000));
    EXPECT_EQ(recorder.reason, Qt::MouseFocusReason);
    QTest::mouseRelease(window.get(), Qt::LeftButton, {}, on_cover);
}

TEST_F(Text_input_focus_controller, spares_an_editor_refocused_before_its_press_resolves)
{
    focus("covered");
    // Makes the covering item drop the editor's focus and take it back while it handles the press.
    // The press then belongs to an earlier focus than the one the editor now holds, and must not
    // clear it.
    item("cover")->setProperty("refocus", true);
    click(centre_of("cover"));
    EXPECT_TRUE(item("covered")->hasActiveFocus());
}

TEST_F(Text_input_focus_controller, keeps_focus_in_the_combo_box_list_and_the_editors_menu)
{
    focus("combo");
    QQuickItem* const combo = item("combo");
    QObject* const combo_popup = combo->property("popup").value<QObject*>();
    ASSERT_NE(combo_popup, nullptr);
    QMetaObject::invokeMethod(combo_popup, "open");
    ASSERT_TRUE(QTest::qWaitFor([&] { return combo_popup->property("opened").toBool(); }, 5000));
    auto* const list_item = combo_popup->property("contentItem").value<QQuickItem*>();
    ASSERT_NE(list_item, nullptr);
    // Ten units below the top of the list lies on a row, and choosing a row closes the popup.
    QPoint const on_list = list_item->mapToScene(QPointF(list_item->width() / 2, 10)).toPoint();
    click(on_list);
    // The popup closing shows that the list really received the click.
    ASSERT_TRUE(QTest::qWaitFor([&] { return !combo_popup->property("visible").toBool(); }, 5000));
    EXPECT_TRUE(combo->hasActiveFocus());

    // A menu opened from inside the editor counts as the editor: pressing its item is no press
    // outside. (The menu itself takes focus from the editor as it opens, as Qt's menus do.)
    focus("field");
    Focus_out_recorder recorder(item("field"));
    QObject* const menu = window->findChild<QObject*>(QStringLiteral("menu"));
    ASSERT_NE(menu, nullptr);
    QMetaObject::invokeMethod(menu, "open");
    ASSERT_TRUE(QTest::qWaitFor([&] { return menu->property("opened").toBool(); }, 5000));
    // The opening menu has already caused one loss with the popup reason. If the press on the menu
    // item led to a clearing that reached the field, the recorder would show the mouse reason
    // instead.
    ASSERT_EQ(recorder.reason, Qt::PopupFocusReason);
    QTest::mousePress(window.get(), Qt::LeftButton, {}, centre_of("menu_item"));
    QCoreApplication::processEvents();
    EXPECT_EQ(recorder.reason, Qt::PopupFocusReason);
    EXPECT_TRUE(menu->property("visible").toBool());
    QTest::mouseRelease(window.get(), Qt::LeftButton, {}, centre_of("menu_item"));
}

TEST_F(Text_input_focus_controller, clears_every_editor_of_a_touch_batch_that_lands_in_two)
{
    // Static, so that running the test repeatedly reuses one touch device.
    static QPointingDevice* const device = QTest::createTouchDevice();
    focus("scoped");
    focus("field");
    // "scoped" keeps focus inside its scope while "field" has active focus: both are tracked.
    ASSERT_TRUE(item("scoped")->hasFocus());
    // Both points go down in one event, each inside a different editor. Taken alone, each would
    // spare its own editor; together they agree on none, so both editors lose focus.
    QTest::touchEvent(window.get(), device)
        .press(0, centre_of("field"))
        .press(1, centre_of("scoped"));
    // The release settles the waiting presses at once, so the checks need no wait.
    QTest::touchEvent(window.get(), device)
        .release(0, centre_of("field"))
        .release(1, centre_of("scoped"));
    EXPECT_FALSE(item("field")->hasFocus());
    EXPECT_FALSE(item("scoped")->hasFocus());
}

TEST_F(Text_input_focus_controller, clears_a_scoped_editor_that_kept_focus_on_a_later_outside_press)
{
    focus("scoped");
    focus("other");
    // The scope remembers its focus item even while another editor is active. An outside press
    // must clear that remembered focus too, or the editor would become active again when its scope
    // does.
    ASSERT_TRUE(item("scoped")->hasFocus());
    ASSERT_FALSE(item("scoped")->hasActiveFocus());
    click(QPoint(450, 350));
    EXPECT_FALSE(item("scoped")->hasFocus());
    EXPECT_FALSE(item("other")->hasActiveFocus());
}

TEST_F(Text_input_focus_controller, does_not_hand_focus_back_when_a_popup_closes_after_clearing)
{
    focus("field");
    QObject* const popup = window->findChild<QObject*>(QStringLiteral("popup"));
    ASSERT_NE(popup, nullptr);
    QMetaObject::invokeMethod(popup, "open");
    ASSERT_TRUE(QTest::qWaitFor([&] { return popup->property("opened").toBool(); }, 5000));
    // This point is outside both the popup and the editors. The popup has closing by press
    // switched off, so it stays open with the focus it took from the field.
    click(QPoint(450, 20));
    EXPECT_FALSE(item("field")->hasActiveFocus());
    QMetaObject::invokeMethod(popup, "close");
    ASSERT_TRUE(QTest::qWaitFor([&] { return !popup->property("visible").toBool(); }, 5000));
    // Handing focus back is part of closing a popup, so the check comes after the events of the
    // closing have run.
    QCoreApplication::processEvents();
    EXPECT_FALSE(item("field")->hasActiveFocus());
}

TEST_F(Text_input_focus_controller, clears_focus_when_the_editor_or_its_window_becomes_unusable)
{
    // Each case breaks one condition an editor needs to keep focus and names the reason the loss
    // must carry.
    struct Case {
        char const* name;
        std::function<void(QQuickWindow&)> change;
        Qt::FocusReason reason;
    };
    // Lives outside the loop because the second window must stay open after its case's function
    // returns; the next round drops it.
    std::unique_ptr<QWindow> elsewhere;
    QQuickItem* const field = item("field");
    Case const cases[] = {
        { "editor hidden", [&](QQuickWindow&) { field->setVisible(false); }, Qt::OtherFocusReason },
        { "editor without width", [&](QQuickWindow&) { field->setWidth(0); },
            Qt::OtherFocusReason },
        { "ancestor without height", [&](QQuickWindow& w) { w.contentItem()->setHeight(0); },
            Qt::OtherFocusReason },
        { "another window",
            [&](QQuickWindow&) {
                elsewhere = std::make_unique<QWindow>();
                elsewhere->resize(50, 50);
                elsewhere->show();
                elsewhere->requestActivate();
                ASSERT_TRUE(QTest::qWaitForWindowActive(elsewhere.get()));
            },
            Qt::ActiveWindowFocusReason },
        { "hidden", [](QQuickWindow& w) { w.hide(); }, Qt::OtherFocusReason },
    };
    for (Case const& entry : cases) {
        SCOPED_TRACE(entry.name);
        // Undoes whatever the previous case changed. This has to come before focusing, since the
        // controller takes focus away at once from an editor that is hidden or has no size.
        window->resize(500, 400);
        window->show();
        window->requestActivate();
        ASSERT_TRUE(QTest::qWaitForWindowActive(window.get()));
        elsewhere.reset();
        field->setVisible(true);
        field->setWidth(160);
        window->contentItem()->setHeight(window->height());
        focus("field");
        Focus_out_recorder recorder(item("field"));
        entry.change(*window);
        // Checks the item's own focus, not active focus: leaving the window ends active focus
        // without the controller's help, while the item's focus would remain.
        EXPECT_TRUE(QTest::qWaitFor([&] { return !item("field")->hasFocus(); }, 5000));
        EXPECT_EQ(recorder.reason, entry.reason);
    }
}

TEST_F(Text_input_focus_controller, tracks_nothing_outside_its_scope)
{
    // "field" lies outside this scope and "scoped" inside it, so the same outside click must spare
    // the first and clear the second.
    controller->set_scope(item("scope"));
    focus("field");
    click(QPoint(450, 350));
    EXPECT_TRUE(item("field")->hasFocus());
    focus("scoped");
    click(QPoint(450, 350));
    EXPECT_FALSE(item("scoped")->hasFocus());
}

TEST_F(Text_input_focus_controller, leaves_controls_alone_unless_asked)
{
    focus("button");
    click(QPoint(450, 350));
    // A button is a control but no text input, so it is tracked only while controls are included.
    EXPECT_FALSE(item("button")->hasActiveFocus());
    controller->set_include_controls(false);
    focus("button");
    click(QPoint(450, 350));
    EXPECT_TRUE(item("button")->hasActiveFocus());
}

TEST_F(Text_input_focus_controller, signals_only_real_changes_and_lets_go_of_a_destroyed_scope)
{
    QSignalSpy window_changed(controller, &KZR_Text_input_focus_controller::window_changed);
    QSignalSpy scope_changed(controller, &KZR_Text_input_focus_controller::scope_changed);
    QSignalSpy controls_changed(
        controller, &KZR_Text_input_focus_controller::include_controls_changed);
    // All three setters receive the value already in force, so none of them may signal.
    controller->set_window(window.get());
    controller->set_include_controls(true);
    controller->set_scope(nullptr);
    EXPECT_EQ(window_changed.count() + scope_changed.count() + controls_changed.count(), 0);

    auto scope = std::make_unique<QQuickItem>(window->contentItem());
    controller->set_scope(scope.get());
    controller->set_scope(scope.get());
    EXPECT_EQ(scope_changed.count(), 1);
    // Records the order of the signals: the window is given up before the scope's change is
    // announced.
    std::vector<char const*> order;
    QObject::connect(controller, &KZR_Text_input_focus_controller::window_changed, controller,
        [&] { order.push_back("window"); });
    QObject::connect(controller, &KZR_Text_input_focus_controller::scope_changed, controller,
        [&] { order.push_back("scope"); });
    scope.reset();
    // A null scope means no restriction. If the window were kept, the loss of the scope would
    // widen tracking to the whole window.
    EXPECT_EQ(controller->window(), nullptr);
    EXPECT_EQ(controller->scope(), nullptr);
    EXPECT_EQ(order, (std::vector<char const*> { "window", "scope" }));

    // Without a window nothing is tracked.
    focus("field");
    click(QPoint(450, 350));
    EXPECT_TRUE(item("field")->hasActiveFocus());
}

} // namespace
