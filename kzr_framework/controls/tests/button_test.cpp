/*
 * Tests the button control by loading small QML scenes into a Controls_test_view, driving them
 * with pointer and key helpers, and reading the resulting properties back by name. Free helpers
 * build the scene text and reach through the button's background and content item to the colours,
 * border and fade animation that the expectations compare. Parameterised fixtures repeat the look
 * tests in light and dark mode and the restore tests over a table of stored values. The
 * persistence tests share a temporary folder per test, so a later property provider can read what
 * an earlier one flushed.
 */
#include "kzr_framework/controls/tests/support/controls_test_view.h"
#include "kzr_framework/services/property_provider/kzr_property_provider.h"

#include <QColor>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QQmlProperty>
#include <QQuickItem>
#include <QTemporaryDir>
#include <QTest>

#include <gtest/gtest.h>
#include <memory>
#include <ostream>

namespace {

// The members are pasted into the body of the first button, separated by semicolons or line
// breaks. They must not set x, y, width or text again, since QML rejects a property assigned twice
// in one object, and the name must not contain a single quote. The first button ends at x 220 and
// the other starts at 300, so the pointer can be over one without touching the other.
QByteArray button_scene(QByteArray const& members, QByteArray const& name = "button")
{
    return "import QtQuick\nimport KZR_Framework\n"
           "Item { width: 480; height: 360\n"
           "  KZR_Button { objectName: '"
        + name + "'; x: 100; y: 100; width: 120; text: 'Run'\n    " + members
        + "\n  }\n"
          "  KZR_Button { objectName: 'other'; x: 300; y: 100; width: 120; text: 'Other' }\n}\n";
}

// Gives null when the property holds no item. The fill, border and animation helpers use the
// result at once, so they need a button that has a background.
QQuickItem* background_of(QQuickItem* button)
{
    return button->property("background").value<QQuickItem*>();
}

// Reads the colour of the moment. While a fade runs this is an in-between value, so a test either
// sets the animation factor to 0 beforehand or waits for the colour it expects.
QColor fill(QQuickItem* button)
{
    return background_of(button)->property("color").value<QColor>();
}

QColor label_colour(QQuickItem* button)
{
    return button->property("contentItem").value<QQuickItem*>()->property("color").value<QColor>();
}

// The border of a Rectangle is a grouped property with an object of its own, so its colour takes a
// second property lookup on that object.
QColor border_colour(QQuickItem* button)
{
    return background_of(button)
        ->property("border")
        .value<QObject*>()
        ->property("color")
        .value<QColor>();
}

double border_width(QQuickItem* button)
{
    return background_of(button)
        ->property("border")
        .value<QObject*>()
        ->property("width")
        .toDouble();
}

// Searches the object tree below the background by object name. The result is null if the
// background has no such animation, which is why the fade test asserts on it before use.
QObject* fade_animation(QQuickItem* button)
{
    return background_of(button)->findChild<QObject*>(QStringLiteral("fill_fade_animation"));
}

// Qt.darker and Qt.lighter work in HSV; compare within one step per channel.
::testing::AssertionResult same_colour(QColor const& actual, QColor const& expected)
{
    // The limit is 1.5 / 255, about 0.0059. One step of a channel, 0.0039, passes and two steps,
    // 0.0078, fail; the half step in between absorbs float rounding.
    auto const close = [](float a, float b) { return std::abs(a - b) <= 1.5F / 255.0F; };
    if (close(actual.redF(), expected.redF()) && close(actual.greenF(), expected.greenF())
        && close(actual.blueF(), expected.blueF()) && close(actual.alphaF(), expected.alphaF()))
        return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure()
        << colour_text(actual).toStdString() << " is not " << colour_text(expected).toStdString();
}

// QQuickLoader is a private class of Qt, so it is recognised by its class name instead of a cast.
// Direct children alone are looked at, the first match wins, and null means the button has no
// loader.
QQuickItem* tip_loader(QQuickItem* button)
{
    for (QQuickItem* const child : button->childItems()) {
        if (qstrcmp(child->metaObject()->className(), "QQuickLoader") == 0)
            return child;
    }
    return nullptr;
}

// The parameter is true for dark mode. Expected colours are looked up in the view's globals and
// theme instead of being written out, so one test body serves both modes.
class Button_states : public ::testing::TestWithParam<bool> {
protected:
    void SetUp() override
    {
        dark = GetParam();
        // Set before a scene is loaded, so that the button's first colours already belong to the
        // mode under test.
        view.set_dark_mode(dark);
        // Immediate colours here; the fade has its own tests.
        view.globals()->setProperty("animation_speed_factor", 0);
    }

    // The expected edge comes from the function in the QML globals. The tests therefore check that
    // the button asks for the right combination of states, not how the colour itself is worked
    // out.
    QColor control_edge(bool enabled, bool focused, bool hovered)
    {
        return view.call_globals("control_edge", { enabled, focused, hovered }).value<QColor>();
    }

    // Light mode ignores the three flags: the edge is color_up with its HSV value divided by 1.3,
    // so a value of 208 becomes 160. Only dark mode takes the edge from the globals.
    QColor unchecked_border(QQuickItem* button, bool enabled, bool focused, bool hovered)
    {
        if (dark)
            return control_edge(enabled, focused, hovered);
        return button->property("color_up").value<QColor>().darker(130);
    }

    // The mode the test started in. It does not follow a later set_dark_mode, so unchecked_border
    // is right only while the view is still in this mode.
    bool dark = false;
    Controls_test_view view;
};

// Walks one button through rest, hover, press, release and leave. The steps build on each other,
// because the pointer stays where the previous step put it.
TEST_P(Button_states, fill_label_and_border_follow_hover_and_press)
{
    QQuickItem* const root = view.load(button_scene(""));
    ASSERT_NE(root, nullptr);
    QQuickItem* const button = find_item(root, QStringLiteral("button"));
    ASSERT_NE(button, nullptr);
    QColor const icon_text = view.globals_colour("icon_text");

    EXPECT_TRUE(same_colour(fill(button), view.globals_colour("surface_button_base")));
    EXPECT_TRUE(same_colour(label_colour(button), icon_text));
    EXPECT_TRUE(same_colour(border_colour(button), unchecked_border(button, true, false, false)));
    EXPECT_DOUBLE_EQ(border_width(button), 1);

    view.hover(button);
    ASSERT_TRUE(button->property("hovered").toBool());
    EXPECT_TRUE(same_colour(fill(button), view.theme_colour("button_hover")));
    EXPECT_TRUE(same_colour(label_colour(button), icon_text));
    EXPECT_TRUE(same_colour(border_colour(button), unchecked_border(button, true, false, true)));

    // A distinct hover colour for the label shows the press dropping it.
    button->setProperty("font_color_over", QColor(Qt::magenta));
    EXPECT_TRUE(same_colour(label_colour(button), QColor(Qt::magenta)));
    view.press(button);
    EXPECT_TRUE(button->property("is_pressed").toBool());
    EXPECT_TRUE(same_colour(fill(button), view.theme_colour("button_pressed")));
    EXPECT_TRUE(same_colour(label_colour(button), icon_text));
    // The pointer is still over the button after the release, so the fill goes back to the hover
    // colour and reaches the resting one only after move_away.
    view.release(button);
    EXPECT_FALSE(button->property("is_pressed").toBool());
    EXPECT_TRUE(same_colour(fill(button), view.theme_colour("button_hover")));

    // A click leaves the focus where it was: the button takes focus from the keyboard only.
    EXPECT_FALSE(button->hasActiveFocus());

    view.move_away();
    EXPECT_TRUE(same_colour(fill(button), view.globals_colour("surface_button_base")));
}

// One button goes through checked, disabled and focused in turn, which also shows which state wins
// where two of them meet.
TEST_P(Button_states, checked_disabled_and_focused_looks)
{
    QQuickItem* const root = view.load(button_scene("checkable: true; checked: true"));
    ASSERT_NE(root, nullptr);
    QQuickItem* const button = find_item(root, QStringLiteral("button"));
    ASSERT_NE(button, nullptr);
    // The checked edge differs by theme entry and not just by shade: the accent in dark mode, the
    // colour of disabled text in light mode.
    QColor const checked_border =
        dark ? view.theme_colour("accent_blue") : view.theme_colour("text_disabled");

    EXPECT_TRUE(same_colour(fill(button), view.theme_colour("accent_blue_soft")));
    EXPECT_TRUE(same_colour(border_colour(button), checked_border));
    EXPECT_DOUBLE_EQ(border_width(button), 1);

    // Disabled and checked: the disabled fill and label, the border still that of checked.
    button->setEnabled(false);
    EXPECT_TRUE(same_colour(fill(button), view.globals_colour("surface_button_disabled")));
    // Light mode derives the label from icon_text by multiplying its HSV value by 1.55, so 100
    // becomes 155. Where the value would pass its maximum, Qt lowers the saturation instead.
    QColor const disabled_label =
        dark ? view.globals_colour("disabled_text") : view.globals_colour("icon_text").lighter(155);
    EXPECT_TRUE(same_colour(label_colour(button), disabled_label));
    EXPECT_TRUE(same_colour(border_colour(button), checked_border));

    // Keyboard focus widens both borders to 2.
    button->setEnabled(true);
    QQuickItem* const other = find_item(root, QStringLiteral("other"));
    ASSERT_NE(other, nullptr);
    // The tab reason makes this count as focus from the keyboard, which Qt Quick Controls tells
    // apart from focus given by the pointer.
    button->forceActiveFocus(Qt::TabFocusReason);
    ASSERT_TRUE(button->hasActiveFocus());
    EXPECT_DOUBLE_EQ(border_width(button), 2);
    button->setProperty("checked", false);
    EXPECT_DOUBLE_EQ(border_width(button), 2);
    EXPECT_TRUE(same_colour(border_colour(button), unchecked_border(button, true, true, false)));
    // The other button follows in the scene, so Tab moves the focus there. The width of 2 must
    // move along with it and leave 1 behind.
    view.key(Qt::Key_Tab);
    ASSERT_TRUE(other->hasActiveFocus());
    EXPECT_DOUBLE_EQ(border_width(button), 1);
    EXPECT_DOUBLE_EQ(border_width(other), 2);
    EXPECT_TRUE(same_colour(border_colour(other), unchecked_border(other, true, true, false)));

    // The unchecked, disabled border.
    button->setEnabled(false);
    EXPECT_TRUE(same_colour(border_colour(button), unchecked_border(button, false, false, false)));
}

// The first switch of mode must reach the button through its bindings. Once color_up has been
// written, the switch back must leave the fill alone.
TEST_P(Button_states, colours_follow_a_change_of_theme_until_assigned)
{
    QQuickItem* const root = view.load(button_scene(""));
    ASSERT_NE(root, nullptr);
    QQuickItem* const button = find_item(root, QStringLiteral("button"));
    ASSERT_NE(button, nullptr);
    view.set_dark_mode(!dark);
    EXPECT_TRUE(same_colour(fill(button), view.globals_colour("surface_button_base")));
    EXPECT_TRUE(same_colour(label_colour(button), view.globals_colour("icon_text")));
    // Written as QML writes it, which replaces the binding.
    EXPECT_TRUE(QQmlProperty::write(button, QStringLiteral("color_up"), QColor(Qt::cyan)));
    // The starting mode returns, but color_up no longer has a binding to re-evaluate, so the cyan
    // stays.
    view.set_dark_mode(dark);
    EXPECT_TRUE(same_colour(fill(button), QColor(Qt::cyan)));
}

INSTANTIATE_TEST_SUITE_P(Modes, Button_states, ::testing::Values(false, true),
    [](::testing::TestParamInfo<bool> const& param_info) {
        // GoogleTest needs these names to be unique and made of letters, digits and underscores.
        // Without this function the cases would be listed by their index.
        return std::string(param_info.param ? "dark" : "light");
    });

// Leaves the animation factor at its initial value, unlike the state tests, so that the hover fade
// really runs. Entering by hover is expected to take time, while a press must show in full without
// waiting.
TEST(Button_fade, hover_fades_press_is_immediate)
{
    Controls_test_view view;
    QQuickItem* const root = view.load(button_scene(""));
    ASSERT_NE(root, nullptr);
    QQuickItem* const button = find_item(root, QStringLiteral("button"));
    ASSERT_NE(button, nullptr);
    QObject* const animation = fade_animation(button);
    ASSERT_NE(animation, nullptr);
    EXPECT_EQ(animation->property("duration").toInt(), 60);
    EXPECT_TRUE(button->property("component_is_completed").toBool());
    QColor const hover = view.theme_colour("button_hover");

    view.hover(button);
    ASSERT_TRUE(button->property("hovered").toBool());
    EXPECT_TRUE(animation->property("running").toBool());
    // The 10000 ms are an upper bound. The wait ends as soon as the condition holds, so the full
    // time is spent only on a failure.
    ASSERT_TRUE(QTest::qWaitFor([&] { return same_colour(fill(button), hover); }, 10000));
    // The colour can match within the tolerance a little before the animation ends. Waiting for
    // the end as well makes sure that the check after the press is not reading the tail of the
    // hover fade.
    ASSERT_TRUE(QTest::qWaitFor([&] { return !animation->property("running").toBool(); }, 10000));

    view.press(button);
    EXPECT_FALSE(animation->property("running").toBool());
    EXPECT_TRUE(same_colour(fill(button), view.theme_colour("button_pressed")));
    view.release(button);
    ASSERT_TRUE(QTest::qWaitFor([&] { return same_colour(fill(button), hover); }, 10000));

    view.globals()->setProperty("animation_speed_factor", 0.333);
    // 60 times 0.333 is 19.98; the expected 19 shows that the fraction is dropped and not rounded.
    EXPECT_EQ(animation->property("duration").toInt(), 19);
    view.globals()->setProperty("animation_speed_factor", 0);
    // With the factor at 0 the way back to the resting colour must not start the animation, so the
    // colour is compared without a wait.
    view.move_away();
    EXPECT_FALSE(animation->property("running").toBool());
    EXPECT_TRUE(same_colour(fill(button), view.globals_colour("surface_button_base")));
}

// The group is a plain Item with a selected_button property, and the buttons point to it through
// group_reference. While that property is null the members show the error colour. A click stores
// the clicked button there, so the selection lives in the group and not in the checked state of
// the buttons.
TEST(Button_group, marks_an_empty_group_and_keeps_the_selected_button_unpressed)
{
    Controls_test_view view;
    view.globals()->setProperty("animation_speed_factor", 0);
    QQuickItem* const root = view.load(
        "import QtQuick\nimport KZR_Framework\n"
        "Item { width: 480; height: 360\n"
        "  Item { id: group; objectName: 'group'; property Item selected_button: null }\n"
        "  Row { y: 100; spacing: 10\n"
        "    KZR_Button { objectName: 'first'; text: 'One'; group_reference: group }\n"
        "    KZR_Button { objectName: 'second'; text: 'Two'; group_reference: group }\n"
        "    KZR_Button { objectName: 'third'; text: 'Three'; group_reference: group } }\n"
        "  KZR_Button { objectName: 'loose'; y: 200; text: 'Loose' } }\n");
    ASSERT_NE(root, nullptr);
    QObject* const group = find_object(root, QStringLiteral("group"));
    QList<QQuickItem*> buttons;
    for (char const* name : { "first", "second", "third" })
        buttons.append(find_item(root, QString::fromLatin1(name)));
    QQuickItem* const loose = find_item(root, QStringLiteral("loose"));
    ASSERT_NE(group, nullptr);
    ASSERT_NE(loose, nullptr);
    // A button that was not found sits in the list as null, so the loop asserts on each entry
    // before the rest of the test uses them by position.
    for (QQuickItem* const button : buttons) {
        ASSERT_NE(button, nullptr);
        EXPECT_TRUE(same_colour(button->property("color_up_mod").value<QColor>(),
            view.theme_colour("highlight_error")));
        EXPECT_TRUE(same_colour(fill(button), view.theme_colour("highlight_error")));
    }
    EXPECT_TRUE(same_colour(fill(loose), view.globals_colour("surface_button_base")));

    QQuickItem* const second = buttons[1];
    view.hover(second);
    // The click alone writes the group's selected_button. With a selection present, the two other
    // members lose the error colour, and the clicked one shows hover because the pointer is still
    // on it.
    view.click(second);
    EXPECT_EQ(group->property("selected_button").value<QQuickItem*>(), second);
    EXPECT_FALSE(second->property("checked").toBool());
    EXPECT_TRUE(second->property("selected_in_group").toBool());
    EXPECT_FALSE(buttons[0]->property("selected_in_group").toBool());
    EXPECT_TRUE(same_colour(fill(buttons[0]), view.globals_colour("surface_button_base")));
    EXPECT_TRUE(same_colour(fill(buttons[2]), view.globals_colour("surface_button_base")));
    EXPECT_TRUE(same_colour(fill(second), view.theme_colour("button_hover")));

    // The selected button never looks pressed; another one does.
    view.press(second);
    // Two properties are told apart here. The pressed state is true as for any held button, while
    // is_pressed, which drives the look, stays false for the button already selected.
    EXPECT_TRUE(second->property("pressed").toBool());
    EXPECT_FALSE(second->property("is_pressed").toBool());
    EXPECT_TRUE(same_colour(fill(second), view.theme_colour("button_hover")));
    view.release(second);
    view.hover(buttons[2]);
    view.press(buttons[2]);
    EXPECT_TRUE(buttons[2]->property("is_pressed").toBool());
    EXPECT_TRUE(same_colour(fill(buttons[2]), view.theme_colour("button_pressed")));
    view.release(buttons[2]);
    // The third button looked pressed because it was not yet selected; its completed click then
    // takes the selection away from the second.
    EXPECT_EQ(group->property("selected_button").value<QQuickItem*>(), buttons[2]);
    EXPECT_FALSE(second->property("selected_in_group").toBool());

    // A button without a group ignores groups.
    view.hover(loose);
    view.click(loose);
    EXPECT_EQ(group->property("selected_button").value<QQuickItem*>(), buttons[2]);
    EXPECT_FALSE(loose->property("selected_in_group").toBool());
}

// The persisted checked state goes through the framework's property provider, saved to a file.
class Button_persistence : public ::testing::Test {
protected:
    // A fatal failure in SetUp keeps the test body from running, so no test works on a folder that
    // could not be made.
    void SetUp() override { ASSERT_TRUE(folder.isValid()); }

    // Makes a new provider on the shared folder, which stands for a new run of the program when
    // called again. The tests declare it before their view, so the view is torn down while its
    // manager still exists.
    std::unique_ptr<KZR_property_provider> provider()
    {
        auto made = std::make_unique<KZR_property_provider>();
        made->set_persistence_path(folder.path() + QLatin1Char('/'));
        EXPECT_EQ(made->persistence_state(), KZR_property_provider::active);
        return made;
    }

    // Gives an empty object if the file cannot be opened or does not parse. Callers read with
    // toInt(-1), so a key that is absent shows as -1 and not as a stored 0.
    QJsonObject saved() const
    {
        QFile file(folder.filePath(QStringLiteral("ui_state.json")));
        if (!file.open(QIODevice::ReadOnly))
            return {};
        return QJsonDocument::fromJson(file.readAll()).object();
    }

    // The button of the scene, whatever its object name.
    QQuickItem* load(Controls_test_view& view, KZR_property_provider* manager,
        QByteArray const& name, QByteArray const& members)
    {
        // The manager must be in place before the scene loads, because the button restores its
        // state while it is being completed. A null manager is passed on as a null object.
        view.globals()->setProperty("manager", QVariant::fromValue<QObject*>(manager));
        QQuickItem* const root = view.load(button_scene(members, name));
        if (root == nullptr)
            return nullptr;
        for (QQuickItem* const child : root->childItems()) {
            // The tested button is known by the text that button_scene gives it, since its object
            // name varies between cases and may be empty.
            if (child->property("text").toString() == QStringLiteral("Run"))
                return child;
        }
        return nullptr;
    }

    QTemporaryDir folder;
};

// Each block acts as one run of the program: its store and view are gone at the end, so the next
// block can learn the state only from the file. The key is the object name followed by _checked.
TEST_F(Button_persistence, restores_and_saves_checked_under_the_object_name)
{
    {
        auto store = provider();
        store->conf_set(QStringLiteral("run_toggle_checked"), 1);
        Controls_test_view view;
        QQuickItem* const button =
            load(view, store.get(), "run_toggle", "checkable: true; persistent: true");
        ASSERT_NE(button, nullptr);
        EXPECT_TRUE(button->property("checked").toBool());
        // Restored before completion: no fade into the checked fill.
        EXPECT_FALSE(fade_animation(button)->property("running").toBool());
        EXPECT_TRUE(same_colour(fill(button), view.theme_colour("accent_blue_soft")));

        view.hover(button);
        view.click(button);
        EXPECT_FALSE(button->property("checked").toBool());
        EXPECT_EQ(store->conf_get(QStringLiteral("run_toggle_checked"), -1).toInt(), 0);
        // The store already answers with the new value, but the file is written later. Flushing
        // makes the write happen before the file is read.
        store->flush_pending_save();
        EXPECT_EQ(saved().value(QStringLiteral("run_toggle_checked")).toInt(-1), 0);
    }
    {
        // A new run reads the saved state from the file.
        auto store = provider();
        Controls_test_view view;
        QQuickItem* const button =
            load(view, store.get(), "run_toggle", "checkable: true; persistent: true");
        ASSERT_NE(button, nullptr);
        EXPECT_FALSE(button->property("checked").toBool());
        // A change made by the program is saved just like a click, here turning the stored 0 back
        // into 1.
        button->setProperty("checked", true);
        store->flush_pending_save();
        EXPECT_EQ(saved().value(QStringLiteral("run_toggle_checked")).toInt(-1), 1);
    }
    {
        auto store = provider();
        Controls_test_view view;
        QQuickItem* const button =
            load(view, store.get(), "run_toggle", "checkable: true; persistent: true");
        ASSERT_NE(button, nullptr);
        EXPECT_TRUE(button->property("checked").toBool());
    }
}

// A stored value and the checked state it must lead to. An invalid variant means that nothing is
// put into the store.
struct Stored_case {
    char const* name;
    QVariant stored;
    bool checked;
};

// Names the case in test listings.
void PrintTo(Stored_case const& value, std::ostream* out)
{
    *out << value.name;
}

class Button_restore : public Button_persistence,
                       public ::testing::WithParamInterface<Stored_case> { };

// The scene declares the opposite of the expected state, so a restore that did nothing would fail.
// For "one" the scene says checked: false and the button must end up checked. For "missing" it
// says true and the button must end up unchecked, so an absent key also overrides the declared
// value.
TEST_P(Button_restore, checks_for_any_stored_value_that_is_true_over_a_declared_binding)
{
    Stored_case const& c = GetParam();
    auto store = provider();
    // Skipping the call leaves the key out altogether, which is a different case from storing an
    // empty text.
    if (c.stored.isValid())
        store->conf_set(QStringLiteral("toggle_checked"), c.stored);
    Controls_test_view view;
    // The restore replaces the user's binding.
    QQuickItem* const button = load(view, store.get(), "toggle",
        QByteArray("checkable: true; persistent: true; checked: ")
            + (c.checked ? "false" : "true"));
    ASSERT_NE(button, nullptr);
    EXPECT_EQ(button->property("checked").toBool(), c.checked);
    EXPECT_TRUE(button->property("component_is_completed").toBool());
    // The restore changed the declared value, so the change handler wrote it back as a number.
    EXPECT_EQ(store->conf_get(QStringLiteral("toggle_checked"), -1).toInt(), c.checked ? 1 : 0);
}

// Text counts by whether it is empty and not by what it says, so "yes" checks the button and an
// empty text does not.
INSTANTIATE_TEST_SUITE_P(Cases, Button_restore,
    ::testing::Values(Stored_case { "one", QVariant(1), true },
        Stored_case { "zero", QVariant(0), false }, Stored_case { "true", QVariant(true), true },
        Stored_case { "false", QVariant(false), false },
        Stored_case { "text", QVariant(QStringLiteral("yes")), true },
        Stored_case { "empty_text", QVariant(QString()), false },
        Stored_case { "missing", QVariant(), false }),
    [](::testing::TestParamInfo<Stored_case> const& param_info) {
        return std::string(param_info.param.name);
    });

// Persistence needs the persistent flag, an object name that is not empty and a manager. The cases
// take away one of these at a time.
struct Not_persisted_case {
    char const* name;
    QByteArray object_name;
    QByteArray members;
    bool with_manager;
};

// Names the case in test listings.
void PrintTo(Not_persisted_case const& value, std::ostream* out)
{
    *out << value.name;
}

class Button_not_persisted : public Button_persistence,
                             public ::testing::WithParamInterface<Not_persisted_case> { };

// Both keys start with 1: the one for the name toggle and the one that an empty name would lead
// to. A button that read either of them would start out checked.
TEST_P(Button_not_persisted, reads_and_writes_nothing)
{
    Not_persisted_case const& c = GetParam();
    auto store = provider();
    store->conf_set(QStringLiteral("toggle_checked"), 1);
    store->conf_set(QStringLiteral("_checked"), 1);
    Controls_test_view view;
    // In the case without a manager the store exists and is filled, but the scene is not told
    // about it.
    QQuickItem* const button =
        load(view, c.with_manager ? store.get() : nullptr, c.object_name, c.members);
    ASSERT_NE(button, nullptr);
    EXPECT_FALSE(button->property("checked").toBool());
    view.hover(button);
    view.click(button);
    EXPECT_TRUE(button->property("checked").toBool());
    // The first click would save 1, the value already stored, and so could not give away a write.
    // This second one unchecks the button and would save 0, which the two checks below would
    // notice.
    view.click(button);
    EXPECT_EQ(store->conf_get(QStringLiteral("toggle_checked"), -1).toInt(), 1);
    EXPECT_EQ(store->conf_get(QStringLiteral("_checked"), -1).toInt(), 1);
}

INSTANTIATE_TEST_SUITE_P(Cases, Button_not_persisted,
    ::testing::Values(Not_persisted_case { "not_persistent", "toggle", "checkable: true", true },
        Not_persisted_case { "empty_object_name", "", "checkable: true; persistent: true", true },
        Not_persisted_case { "no_manager", "toggle", "checkable: true; persistent: true", false }),
    [](::testing::TestParamInfo<Not_persisted_case> const& param_info) {
        return std::string(param_info.param.name);
    });

// The loader is a permanent child of the button, with or without a tip text. What comes and goes
// with the pointer is the item inside it, so the test watches that.
TEST(Button_tip, exists_only_while_hovered_with_a_tip)
{
    Controls_test_view view;
    QQuickItem* const root = view.load(button_scene("tip: 'Previous page'"));
    ASSERT_NE(root, nullptr);
    QQuickItem* const button = find_item(root, QStringLiteral("button"));
    QQuickItem* const other = find_item(root, QStringLiteral("other"));
    ASSERT_NE(button, nullptr);
    ASSERT_NE(other, nullptr);
    QQuickItem* const loader = tip_loader(button);
    ASSERT_NE(loader, nullptr);
    EXPECT_EQ(loader->property("item").value<QObject*>(), nullptr);
    ASSERT_NE(tip_loader(other), nullptr);

    view.hover(button);
    auto* const tip = loader->property("item").value<QObject*>();
    ASSERT_NE(tip, nullptr);
    EXPECT_EQ(tip->property("text").toString(), QStringLiteral("Previous page"));
    // The tip object exists as soon as the pointer is over the button, but it opens later. Its
    // size and place are read after that.
    ASSERT_TRUE(QTest::qWaitFor([&] { return tip->property("opened").toBool(); }, 10000));
    double const height = tip->property("height").toDouble();
    EXPECT_DOUBLE_EQ(tip->property("x").toDouble(), 0);
    // The tip sits above the button with a gap of 5, so a tip 30 high has its y at -35.
    EXPECT_DOUBLE_EQ(tip->property("y").toDouble(), -(height + 5));

    // The other button has no tip: hovering it makes none, and the first one's is gone.
    view.hover(other);
    // The loader has let go of its item here, so the tip pointer from above must not be read any
    // more.
    EXPECT_EQ(loader->property("item").value<QObject*>(), nullptr);
    EXPECT_EQ(tip_loader(other)->property("item").value<QObject*>(), nullptr);
}

// The terminal chrome button draws its own fill from the state the button publishes.
TEST(Button_background, a_replaced_background_reads_the_published_state)
{
    Controls_test_view view;
    view.globals()->setProperty("animation_speed_factor", 0);
    // The parent of a background item is the control itself, so the replacement reaches is_pressed
    // and color_up_mod through parent without needing an id.
    QQuickItem* const root =
        view.load(button_scene("background: Rectangle { objectName: 'own'; color: "
                               "parent.is_pressed ? 'red' : parent.color_up_mod }"));
    ASSERT_NE(root, nullptr);
    QQuickItem* const button = find_item(root, QStringLiteral("button"));
    ASSERT_NE(button, nullptr);
    QQuickItem* const own = background_of(button);
    ASSERT_NE(own, nullptr);
    EXPECT_EQ(own->objectName(), QStringLiteral("own"));
    EXPECT_TRUE(button->property("component_is_completed").toBool());
    EXPECT_TRUE(same_colour(
        own->property("color").value<QColor>(), view.globals_colour("surface_button_base")));
    view.hover(button);
    view.press(button);
    EXPECT_TRUE(same_colour(own->property("color").value<QColor>(), QColor(Qt::red)));
    view.release(button);
    // The pointer is still over the button, yet the resting colour is expected: color_up_mod does
    // not include hover. The switch to dark mode shows that the published colour also follows the
    // theme.
    view.set_dark_mode(true);
    EXPECT_TRUE(same_colour(
        own->property("color").value<QColor>(), view.globals_colour("surface_button_base")));
}

// The short and long buttons have no width set, so they take the size their text asks for. The
// narrow one is held at 40 and has to cut the same long text.
TEST(Button_label, elides_and_sizes_to_its_text)
{
    Controls_test_view view;
    QQuickItem* const root =
        view.load("import QtQuick\nimport KZR_Framework\n"
                  "Item { width: 480; height: 360\n"
                  "  KZR_Button { objectName: 'short'; text: 'Go' }\n"
                  "  KZR_Button { objectName: 'long'; y: 50; text: 'Copy the whole selection' }\n"
                  "  KZR_Button { objectName: 'narrow'; y: 100; width: 40; text: 'Copy the whole "
                  "selection' } }\n");
    ASSERT_NE(root, nullptr);
    QQuickItem* const short_button = find_item(root, QStringLiteral("short"));
    QQuickItem* const long_button = find_item(root, QStringLiteral("long"));
    QQuickItem* const narrow = find_item(root, QStringLiteral("narrow"));
    ASSERT_NE(short_button, nullptr);
    ASSERT_NE(long_button, nullptr);
    ASSERT_NE(narrow, nullptr);
    EXPECT_GT(long_button->implicitWidth(), short_button->implicitWidth() + 40);
    auto* const label = narrow->property("contentItem").value<QQuickItem*>();
    ASSERT_NE(label, nullptr);
    EXPECT_TRUE(label->property("truncated").toBool());
    EXPECT_FALSE(
        long_button->property("contentItem").value<QQuickItem*>()->property("truncated").toBool());
    EXPECT_FALSE(label->isEnabled());
    EXPECT_EQ(label->property("font").value<QFont>().family(),
        view.globals()->property("font_quvo_name").toString());
    EXPECT_EQ(label->property("font").value<QFont>().pixelSize(), 14);
    // Focus by Tab alone, without focus by click, is what leaves the focus in place after a click
    // in the state test.
    EXPECT_EQ(narrow->property("focusPolicy").toInt(), int(Qt::TabFocus));
}

} // namespace
