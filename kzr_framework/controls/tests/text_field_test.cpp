/*
 * Drives a KZR_TextField, and the edit menu it carries, with synthetic mouse, wheel and key input
 * and checks the resulting text, colours, focus and clipboard. Most tests go through Text_field,
 * whose load() builds a QML scene from a string of extra members and stores the root, the field
 * and a second field for the helpers to use, so load() has to come first. The scene itself records
 * text changes and the wheel events that the field lets through. Tables of cases cover the choice
 * of background and the wheel steps; the background cases and some others use a view of their own.
 * The menu tests share the system clipboard, which is why their fixture clears it before each
 * test.
 */
#include "kzr_framework/controls/tests/support/controls_test_view.h"
#include "kzr_qml_chrome/runtime/chrome_runtime.h"

#include <QClipboard>
#include <QColor>
#include <QGuiApplication>
#include <QJSValue>
#include <QQmlEngine>
#include <QQmlProperty>
#include <QQuickItem>
#include <QSignalSpy>
#include <QTest>

#include <gtest/gtest.h>
#include <ostream>

namespace {

// The scene doubles as a recorder. texts gains an entry at each change of the field's text, so a
// test can see the steps in between and not just the result. The MouseArea lies under the fields
// and counts the wheel events they do not accept. members goes inside the first field's braces;
// extra goes after the second field, at scene level.
QByteArray field_scene(QByteArray const& members, QByteArray const& extra = "")
{
    return "import QtQuick\nimport KZR_Framework\n"
           "Item { id: scene; width: 480; height: 360\n"
           "  property var texts: []\n"
           "  property int wheels_passed: 0\n"
           "  MouseArea { anchors.fill: parent; onWheel: (wheel) => ++scene.wheels_passed }\n"
           "  KZR_TextField { id: field; objectName: 'field'; x: 20; y: 20; width: 240\n"
           "    onTextChanged: scene.texts = scene.texts.concat([text])\n    "
        + members
        + " }\n"
          "  KZR_TextField { objectName: 'other'; x: 20; y: 120; width: 240 }\n"
        + extra + "}\n";
}

// Reads the colour the background item really has, as opposed to the field's effective_bg_color,
// which is the colour it is meant to have.
QColor fill(QQuickItem* field)
{
    return field->property("background").value<QQuickItem*>()->property("color").value<QColor>();
}

QString text_of(QQuickItem* field)
{
    return field->property("text").toString();
}

// A point inside the field's text, left of its end.
QPointF inside(QQuickItem* field)
{
    // Ten pixels from the left edge and half way down, so it follows whatever height the field
    // has.
    return QPointF(10, field->height() / 2);
}

// Carries no parameter itself, so that plain tests can use it directly while the fill and wheel
// suites add their own parameter type by inheritance.
class Text_field : public ::testing::Test {
protected:
    // If the scene fails to load, it returns early and leaves field and other as they were;
    // callers assert on the result before they use either.
    QQuickItem* load(QByteArray const& members, QByteArray const& extra = "")
    {
        root = view.load(field_scene(members, extra));
        if (root == nullptr)
            return nullptr;
        field = find_item(root, QStringLiteral("field"));
        other = find_item(root, QStringLiteral("other"));
        return field;
    }

    // A failed assertion leaves just this helper, not the calling test, though the test is still
    // marked as failed.
    void focus_by_click()
    {
        view.click_at(field, inside(field));
        ASSERT_TRUE(field->hasActiveFocus());
    }

    Controls_test_view view;
    QQuickItem* root = nullptr;
    QQuickItem* field = nullptr;
    QQuickItem* other = nullptr;
};

// Here plain is the theme's panel background and own is the bg_color set by the case. The unnamed
// namespace keeps this enum and Fill_case apart from the types of the same names in the text area
// tests.
enum class Fill { plain, own, alternate, error, modified, disabled };

struct Fill_case {
    char const* name;
    QByteArray members;
    Fill fill;
    bool valid;
};

// Read together, the cases give the order in which the fills win. The alternate state beats an
// invalid text. An empty text with white_when_empty takes the field's own colour even if it is
// invalid and modified. An invalid text beats both modified and disabled. The modified fill shows
// when the text, here 'b', differs from the effective value 'a'. A validator that is an object or
// a string is ignored; the parentheses in ({ a: 1 }) make QML read an object and not a code block.
Fill_case const fill_cases[] = {
    { "valid", "text: 'abc'; validator: (t) => t.length <= 3", Fill::plain, true },
    { "invalid", "text: 'abcd'; validator: (t) => t.length <= 3", Fill::error, false },
    { "object_validator", "text: 'abcd'; validator: ({ a: 1 })", Fill::plain, true },
    { "text_validator", "text: 'abcd'; validator: 'x'", Fill::plain, true },
    { "modified", "text: 'b'; effective_value: 'a'; interim_value: 'b'", Fill::modified, true },
    { "invalid_and_modified", "text: 'abcd'; validator: (t) => t.length <= 3; effective_value: 'a'",
        Fill::error, false },
    { "empty_white_invalid",
        "text: ''; white_when_empty: true; validator: (t) => false; effective_value: 'a'; "
        "bg_color: 'cyan'",
        Fill::own, false },
    { "not_empty_white", "text: 'x'; white_when_empty: true; bg_color: 'cyan'", Fill::own, true },
    { "disabled", "text: 'abc'; enabled: false", Fill::disabled, true },
    { "disabled_invalid", "text: 'abcd'; enabled: false; validator: (t) => t.length <= 3",
        Fill::error, false },
    { "alternate", "text: 'abcd'; validator: (t) => false; alt_state: true", Fill::alternate,
        false },
};

class Text_field_fill : public Text_field, public ::testing::WithParamInterface<bool> { };

TEST_P(Text_field_fill, validity_modification_and_state_choose_the_background)
{
    for (Fill_case const& c : fill_cases) {
        SCOPED_TRACE(c.name);
        // A new view for each case means no property, focus or colour is carried over from the
        // case before.
        Controls_test_view case_view;
        case_view.set_dark_mode(GetParam());
        // Set before the scene loads, so that the colours are final at once; the comparisons below
        // read them a single time and do not poll.
        case_view.globals()->setProperty("animation_speed_factor", 0);
        QQuickItem* const case_root = case_view.load(field_scene(c.members));
        ASSERT_NE(case_root, nullptr);
        QQuickItem* const case_field = find_item(case_root, QStringLiteral("field"));
        ASSERT_NE(case_field, nullptr);
        EXPECT_EQ(case_field->property("is_valid").toBool(), c.valid);
        QColor expected;
        switch (c.fill) {
        case Fill::plain:
            expected = case_view.globals_colour("panel_primary_background");
            break;
        case Fill::own:
            expected = QColor(Qt::cyan);
            break;
        case Fill::alternate:
            expected = case_view.theme_colour("accent_blue_soft");
            break;
        case Fill::error:
            expected = case_view.theme_colour("highlight_error");
            break;
        case Fill::modified:
            expected = case_view.theme_colour("highlight_modified");
            break;
        case Fill::disabled:
            expected = case_view.theme_colour("surface_bright");
            break;
        }
        // Checks the colour that was chosen and then the one that is painted, so a failure shows
        // which of the two went wrong.
        EXPECT_TRUE(
            colours_match(case_field->property("effective_bg_color").value<QColor>(), expected));
        EXPECT_TRUE(colours_match(fill(case_field), expected));
    }
}

INSTANTIATE_TEST_SUITE_P(Modes, Text_field_fill, ::testing::Values(false, true),
    [](::testing::TestParamInfo<bool> const& param_info) {
        return std::string(param_info.param ? "dark" : "light");
    });

TEST_F(Text_field, validity_follows_typing_and_the_theme_settings_apply)
{
    // Without this the fill could still be on its way from one colour to the next when it is
    // compared right after a key press.
    view.globals()->setProperty("animation_speed_factor", 0);
    // The pattern accepts lower-case letters or nothing at all, so 'ab' passes, 'ab1' fails, and
    // Backspace makes it valid again.
    ASSERT_NE(load("text: 'ab'; validator: (t) => /^[a-z]*$/.test(t)"), nullptr);
    EXPECT_TRUE(field->property("clear_focus_on_outside_click").toBool());
    // The write is expected to fail: the property can be read but not changed from outside.
    EXPECT_FALSE(QQmlProperty::write(field, QStringLiteral("clear_focus_on_outside_click"), false));
    EXPECT_EQ(field->property("font").value<QFont>().pixelSize(), 14);
    EXPECT_EQ(field->property("font").value<QFont>().family(),
        view.globals()->property("font_quvo_name").toString());
    EXPECT_TRUE(field->property("selectByMouse").toBool());
    focus_by_click();
    view.key(Qt::Key_End);
    view.type(QStringLiteral("1"));
    EXPECT_EQ(text_of(field), QStringLiteral("ab1"));
    EXPECT_FALSE(field->property("is_valid").toBool());
    EXPECT_TRUE(colours_match(fill(field), view.theme_colour("highlight_error")));
    view.key(Qt::Key_Backspace);
    EXPECT_TRUE(field->property("is_valid").toBool());
    EXPECT_TRUE(colours_match(fill(field), view.globals_colour("panel_primary_background")));
}

// The origin is the text that Escape goes back to. The steps below share one field and build on
// each other: it holds 'abc' after the first two, 'b' after the third and 'bx' at the end.
TEST_F(Text_field, escape_returns_to_where_the_edit_began)
{
    ASSERT_NE(load("text: 'abc'"), nullptr);
    focus_by_click();
    view.key(Qt::Key_End);
    view.type(QStringLiteral("de"));
    EXPECT_EQ(text_of(field), QStringLiteral("abcde"));
    view.key(Qt::Key_Escape);
    EXPECT_EQ(text_of(field), QStringLiteral("abc"));
    EXPECT_FALSE(field->hasActiveFocus());
    // Through the field's own edits: they can be undone.
    EXPECT_TRUE(field->property("canUndo").toBool());

    // Nothing to return to: the text stays and the focus still goes.
    focus_by_click();
    view.key(Qt::Key_Escape);
    EXPECT_EQ(text_of(field), QStringLiteral("abc"));
    EXPECT_FALSE(field->hasActiveFocus());

    // A change from outside moves the origin; the user's edit after it does not.
    focus_by_click();
    field->setProperty("text", QStringLiteral("b"));
    view.key(Qt::Key_End);
    view.type(QStringLiteral("c"));
    EXPECT_EQ(text_of(field), QStringLiteral("bc"));
    view.key(Qt::Key_Escape);
    EXPECT_EQ(text_of(field), QStringLiteral("b"));

    // Accepting moves the origin too.
    focus_by_click();
    // Return makes 'bx' the new origin and keeps the focus, so the y that follows gives 'bxy' and
    // Escape takes away just that letter.
    view.key(Qt::Key_End);
    view.type(QStringLiteral("x"));
    view.key(Qt::Key_Return);
    view.type(QStringLiteral("y"));
    view.key(Qt::Key_Escape);
    EXPECT_EQ(text_of(field), QStringLiteral("bx"));
}

// The two emoji are U+1F600 and U+1F601, in UTF-16 D83D DE00 and D83D DE01. They share the first
// unit and differ in the second, so a comparison unit by unit would find the difference in the
// middle of a pair and replace half a character.
TEST_F(Text_field, escape_replaces_a_whole_surrogate_pair)
{
    // The doubled backslash leaves the escape for the QML engine to read, so the emoji is made
    // there and not by the C++ compiler.
    ASSERT_NE(load("text: 'a\\u{1F600}b'"), nullptr);
    focus_by_click();
    root->setProperty("texts", QStringList());
    // Selects everything, so that the typed string replaces the old text as a whole.
    view.key(Qt::Key_A, Qt::ControlModifier);
    view.type(QStringLiteral("a\U0001F601b"));
    ASSERT_EQ(text_of(field), QStringLiteral("a\U0001F601b"));
    // Drops the entries left by typing; what is in the list afterwards comes from Escape alone.
    root->setProperty("texts", QStringList());
    view.key(Qt::Key_Escape);
    EXPECT_EQ(text_of(field), QStringLiteral("a\U0001F600b"));
    // Only the pair was replaced, and no step held half of one.
    QStringList const steps = root->property("texts").toStringList();
    // Two steps are expected: the pair is taken out, leaving "ab", and then the old pair is put
    // in.
    EXPECT_EQ(steps, (QStringList { QStringLiteral("ab"), QStringLiteral("a\U0001F600b") }));
}

// While the button is down with Alt held, the field shows effective_value in place of the draft.
// What happens to the draft depends on how the press ends, and the three parts below cover one
// ending each.
TEST_F(Text_field, alt_press_shows_the_value_in_effect)
{
    view.globals()->setProperty("animation_speed_factor", 0);
    // There is something to show because effective_value is neither empty nor equal to the text
    // being edited.
    ASSERT_NE(load("text: 'draft'; effective_value: 'saved'; interim_value: 'draft'"), nullptr);
    EXPECT_TRUE(field->property("has_alt_value").toBool());

    // Released with Alt still held: back to the edited text.
    view.press_at(field, inside(field), Qt::LeftButton, Qt::AltModifier);
    EXPECT_TRUE(field->property("alt_state").toBool());
    EXPECT_EQ(text_of(field), QStringLiteral("saved"));
    EXPECT_TRUE(field->property("readOnly").toBool());
    EXPECT_TRUE(colours_match(fill(field), view.theme_colour("accent_blue_soft")));
    // The draft is kept in swap_text during the peek, and readOnly keeps typing from changing the
    // value shown in its place.
    EXPECT_EQ(field->property("swap_text").toString(), QStringLiteral("draft"));
    view.release_at(field, inside(field), Qt::LeftButton, Qt::AltModifier);
    EXPECT_FALSE(field->property("alt_state").toBool());
    EXPECT_EQ(text_of(field), QStringLiteral("draft"));
    EXPECT_FALSE(field->property("readOnly").toBool());
    EXPECT_TRUE(field->hasActiveFocus());

    // Alt let go first: the value in effect stays as the new text.
    view.press_at(field, inside(field), Qt::LeftButton, Qt::AltModifier);
    // The release is sent without the Alt modifier, which stands for the key having been let go
    // before the button.
    view.release_at(field, inside(field));
    EXPECT_FALSE(field->property("alt_state").toBool());
    EXPECT_EQ(text_of(field), QStringLiteral("saved"));

    // Losing the focus ends the peek.
    field->setProperty("text", QStringLiteral("draft"));
    view.press_at(field, inside(field), Qt::LeftButton, Qt::AltModifier);
    ASSERT_TRUE(field->property("alt_state").toBool());
    // The focus moves while the button is still down, so it is the loss of focus that ends the
    // peek and not a release.
    other->forceActiveFocus();
    EXPECT_FALSE(field->property("alt_state").toBool());
    // Completes the press, so that no button is left down in the view.
    view.release_at(field, inside(field), Qt::LeftButton, Qt::AltModifier);
}

// Covers the two ways to have nothing to show: a value in effect that equals the text, and an
// empty one. The click must then still give the field the focus, as it would without Alt.
TEST_F(Text_field, alt_press_without_an_alternate_value_is_an_ordinary_press)
{
    for (QByteArray const& members :
        { QByteArray("text: 'same'; effective_value: 'same'; interim_value: 'same'"),
            QByteArray("text: 'draft'; effective_value: ''; interim_value: 'draft'") }) {
        SCOPED_TRACE(members.constData());
        Controls_test_view case_view;
        QQuickItem* const case_root = case_view.load(field_scene(members));
        ASSERT_NE(case_root, nullptr);
        QQuickItem* const case_field = find_item(case_root, QStringLiteral("field"));
        QString const before = text_of(case_field);
        case_view.click_at(case_field, inside(case_field), Qt::LeftButton, Qt::AltModifier);
        EXPECT_FALSE(case_field->property("alt_state").toBool());
        EXPECT_EQ(text_of(case_field), before);
        EXPECT_TRUE(case_field->hasActiveFocus());
    }
}

// delta is the wheel movement sent to the field, and expected is the whole text afterwards.
// accepted says whether the field keeps the event; if not, the MouseArea under it has to count
// one.
struct Wheel_case {
    char const* name;
    QByteArray members;
    QPoint delta;
    char const* expected;
    bool accepted;
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// Wheel_case. Without it a failure would print the parameter as raw bytes.
void PrintTo(Wheel_case const& value, std::ostream* out)
{
    *out << value.name;
}

class Text_field_wheel : public Text_field, public ::testing::WithParamInterface<Wheel_case> { };

TEST_P(Text_field_wheel, steps_the_text)
{
    Wheel_case const& c = GetParam();
    // The switch is already bound here, and QML refuses a second binding of the same property in
    // one object. That is why the switched_off case turns it off in Component.onCompleted instead.
    ASSERT_NE(load("wheel_step_enabled: true; " + c.members), nullptr);
    view.hover(field);
    view.wheel(field, c.delta);
    // What the field leaves goes on to the area under it.
    EXPECT_EQ(root->property("wheels_passed").toInt(), c.accepted ? 0 : 1);
    // Checked for refused events too: there the expected text is the one the field began with.
    EXPECT_EQ(text_of(field), QString::fromUtf8(c.expected));
}

// One notch of an ordinary wheel is 120 units; a positive y means away from the user and steps the
// number up.
QPoint const up(0, 120);
QPoint const down(0, -120);

// The direction counts and the distance does not: a delta of 960 still makes 5 into 6, and a delta
// of -1 makes it 4. A negative horizontal delta steps down as well. The decimals of the text are
// kept, so 1.50 plus 0.1 becomes 1.60, and an empty text counts as zero. A step of zero or less is
// taken as 1. A wheel_stepper replaces the arithmetic, and its null leaves the text alone. The
// validator sees the new text first: 6 is not below 6, so 5 stays and the event passes on.
INSTANTIATE_TEST_SUITE_P(Cases, Text_field_wheel,
    ::testing::Values(
        Wheel_case { "decimals_of_the_text", "text: '1.50'; wheel_step: 0.1", up, "1.60", true },
        Wheel_case { "empty_text_from_zero", "text: ''; wheel_step: 0.5", down, "-0.5", true },
        Wheel_case { "integer_mode_rounds", "text: '2.6'; wheel_mode: 'integer'", up, "4", true },
        Wheel_case { "not_a_number", "text: 'abc'", up, "abc", false },
        Wheel_case { "zero_step_is_one", "text: '5'; wheel_step: 0", up, "6", true },
        Wheel_case { "negative_step_is_one", "text: '5'; wheel_step: -2", down, "4", true },
        Wheel_case { "one_step_per_event", "text: '5'", QPoint(0, 960), "6", true },
        Wheel_case { "small_delta", "text: '5'", QPoint(0, -1), "4", true },
        Wheel_case { "horizontal", "text: '5'", QPoint(-120, 0), "4", true },
        Wheel_case { "exponent", "text: '1e-3'; wheel_step: 0.001", up, "0.002", true },
        Wheel_case { "stepper", "text: 'x'; wheel_stepper: (d, t, w) => t + (d > 0 ? '+' : '-')",
            down, "x-", true },
        Wheel_case {
            "stepper_declines", "text: '5'; wheel_stepper: (d, t, w) => null", up, "5", false },
        Wheel_case {
            "validator_refuses", "text: '5'; validator: (t) => Number(t) < 6", up, "5", false },
        Wheel_case { "validator_not_a_function", "text: '5'; validator: ({})", up, "6", true },
        Wheel_case { "read_only", "text: '5'; readOnly: true", up, "5", false },
        Wheel_case { "disabled", "text: '5'; enabled: false", up, "5", false },
        Wheel_case { "switched_off", "text: '5'; Component.onCompleted: wheel_step_enabled = false",
            up, "5", false }),
    [](::testing::TestParamInfo<Wheel_case> const& param_info) {
        // The case name becomes part of the test name, so it must be unique in the table and hold
        // just letters, digits and underscores.
        return std::string(param_info.param.name);
    });

// For Escape the two steps are edits by the user: they do not move the origin, so 7 goes back to
// 5. They do not emit textEdited, however, so code that listens to that signal alone will not hear
// of a wheel step.
TEST_F(Text_field, a_wheel_step_counts_as_the_users_edit)
{
    ASSERT_NE(load("text: '5'; wheel_step_enabled: true"), nullptr);
    // The old string form of the signal is needed because the field is known here as a QQuickItem,
    // which has no textEdited member to point to.
    QSignalSpy edited(field, SIGNAL(textEdited()));
    focus_by_click();
    view.hover(field);
    view.wheel(field, up);
    view.wheel(field, up);
    EXPECT_EQ(root->property("wheels_passed").toInt(), 0);
    EXPECT_EQ(text_of(field), QStringLiteral("7"));
    EXPECT_EQ(edited.count(), 0);
    view.key(Qt::Key_Escape);
    EXPECT_EQ(text_of(field), QStringLiteral("5"));
}

// The tip is made on demand by a Loader inside the field, so it costs nothing until the pointer
// arrives.
TEST_F(Text_field, tip_exists_while_hovered)
{
    ASSERT_NE(load("text: 'abc'; tip: 'Search sessions'"), nullptr);
    QQuickItem* loader = nullptr;
    for (QQuickItem* const child : field->childItems()) {
        // The Loader is found by its C++ class name among the field's direct children. If there
        // were several, the last would be taken.
        if (qstrcmp(child->metaObject()->className(), "QQuickLoader") == 0)
            loader = child;
    }
    ASSERT_NE(loader, nullptr);
    EXPECT_FALSE(loader->property("active").toBool());
    view.hover(field);
    EXPECT_TRUE(loader->property("active").toBool());
    // This object belongs to the Loader and goes away when the Loader turns inactive, so it must
    // not be touched after move_away().
    auto* const tip = loader->property("item").value<QObject*>();
    ASSERT_NE(tip, nullptr);
    EXPECT_EQ(tip->property("text").toString(), QStringLiteral("Search sessions"));
    view.move_away();
    EXPECT_FALSE(loader->property("active").toBool());
}

// The edit menu on the system clipboard of the display.
class Text_field_menu : public Text_field {
protected:
    void SetUp() override
    {
        clipboard = QGuiApplication::clipboard();
        // Text left on the clipboard by an earlier test would enable Paste and upset the row lists
        // expected below.
        clipboard->clear();
    }

    QObject* open_menu()
    {
        auto* const menu = find_object(field, QStringLiteral("edit_menu"));
        // An EXPECT with a return by hand, because the fatal ASSERT macros do not compile in a
        // function that returns a value.
        EXPECT_NE(menu, nullptr);
        if (menu == nullptr)
            return nullptr;
        view.hover(field);
        view.click_at(field, inside(field), Qt::RightButton);
        EXPECT_TRUE(QTest::qWaitFor([&] { return menu->property("opened").toBool(); }, 10000));
        // The rows were made again for this opening; their places come with the next frame.
        view.wait_for_frames();
        return menu;
    }

    // Gives the row texts in order, with "!" after each row that is disabled. A separator has no
    // text and is disabled, so it reads "-!".
    QStringList rows(QObject* menu)
    {
        QStringList texts;
        int const count = menu->property("count").toInt();
        for (int i = 0; i < count; ++i) {
            QQuickItem* item = nullptr;
            QMetaObject::invokeMethod(
                menu, "itemAt", Q_RETURN_ARG(QQuickItem*, item), Q_ARG(int, i));
            QString const text = item->property("text").toString();
            texts.append(
                (text.isEmpty() ? QStringLiteral("-") : text) + (item->isEnabled() ? "" : "!"));
        }
        return texts;
    }

    // name is the objectName of a row in an open menu. Returns after the menu has gone from sight,
    // so the next open_menu() starts from a closed one.
    void choose(QObject* menu, char const* name)
    {
        QQuickItem* const item = find_item(
            menu->property("contentItem").value<QQuickItem*>(), QString::fromLatin1(name));
        ASSERT_NE(item, nullptr) << name;
        view.hover(item);
        view.click(item);
        EXPECT_TRUE(QTest::qWaitFor([&] { return !menu->property("visible").toBool(); }, 10000));
    }

    QClipboard* clipboard = nullptr;
};

// One field goes through the whole cycle, and each step needs the text, selection and clipboard
// left by the one before, so the order of the blocks cannot be changed.
TEST_F(Text_field_menu, opens_at_the_pointer_and_edits_through_the_clipboard)
{
    ASSERT_NE(load("text: 'hello world'"), nullptr);
    focus_by_click();
    // The field may learn of the cleared clipboard with some delay; until then Paste could still
    // be listed as enabled.
    ASSERT_TRUE(QTest::qWaitFor([&] { return !field->property("canPaste").toBool(); }, 10000));
    field->setProperty("cursorPosition", 0);
    QObject* menu = open_menu();
    ASSERT_NE(menu, nullptr);
    QPointF const at = field->mapToScene(inside(field));
    auto* const menu_parent = menu->property("parent").value<QQuickItem*>();
    ASSERT_NE(menu_parent, nullptr);
    // The menu's x and y are relative to its parent and the click is relative to the field, so
    // both are turned into scene coordinates before they are compared, with one pixel left for
    // rounding.
    QPointF const menu_at = menu_parent->mapToScene(
        QPointF(menu->property("x").toDouble(), menu->property("y").toDouble()));
    EXPECT_NEAR(menu_at.x(), at.x(), 1);
    EXPECT_NEAR(menu_at.y(), at.y(), 1);
    // With no edits, no selection and an empty clipboard, Select All is the one row that can be
    // used.
    EXPECT_EQ(rows(menu),
        (QStringList {
            "Undo!", "Redo!", "-!", "Cut!", "Copy!", "Paste!", "Delete!", "-!", "Select All" }));
    // The menu took no focus from the field.
    choose(menu, "select_all_action_item");
    EXPECT_EQ(field->property("selectedText").toString(), QStringLiteral("hello world"));
    EXPECT_TRUE(field->hasActiveFocus());

    menu = open_menu();
    // The selection enables Cut, Copy and Delete. Paste waits for text on the clipboard, and Undo
    // for a first change.
    EXPECT_EQ(rows(menu),
        (QStringList {
            "Undo!", "Redo!", "-!", "Cut", "Copy", "Paste!", "Delete", "-!", "Select All" }));
    choose(menu, "copy_action_item");
    ASSERT_TRUE(QTest::qWaitFor(
        [&] { return (clipboard->text()) == (QStringLiteral("hello world")); }, 10000));
    ASSERT_TRUE(QTest::qWaitFor([&] { return field->property("canPaste").toBool(); }, 10000));

    // The end position is exclusive: 5 to 11 covers the six characters of " world", so Cut leaves
    // "hello" and puts the leading space on the clipboard as well.
    QMetaObject::invokeMethod(field, "select", Q_ARG(int, 5), Q_ARG(int, 11));
    choose(open_menu(), "cut_action_item");
    EXPECT_EQ(text_of(field), QStringLiteral("hello"));
    ASSERT_TRUE(
        QTest::qWaitFor([&] { return (clipboard->text()) == (QStringLiteral(" world")); }, 10000));

    // Puts the cursor at the front so that the pasted text goes before "hello".
    field->setProperty("cursorPosition", 0);
    choose(open_menu(), "paste_action_item");
    EXPECT_EQ(text_of(field), QStringLiteral(" worldhello"));

    QMetaObject::invokeMethod(field, "select", Q_ARG(int, 0), Q_ARG(int, 6));
    choose(open_menu(), "delete_action_item");
    EXPECT_EQ(text_of(field), QStringLiteral("hello"));

    menu = open_menu();
    EXPECT_EQ(rows(menu).first(), QStringLiteral("Undo"));
    EXPECT_EQ(menu->property("count").toInt(), 9);
    // Undo takes back the deletion alone, not the paste before it, and Redo then removes " world"
    // again.
    choose(menu, "undo_action_item");
    EXPECT_EQ(text_of(field), QStringLiteral(" worldhello"));
    choose(open_menu(), "redo_action_item");
    EXPECT_EQ(text_of(field), QStringLiteral("hello"));
}

TEST_F(Text_field_menu, a_read_only_field_is_offered_copy_and_select_all)
{
    ASSERT_NE(load("text: 'hello world'"), nullptr);
    focus_by_click();
    QMetaObject::invokeMethod(field, "select", Q_ARG(int, 0), Q_ARG(int, 5));
    QObject* menu = open_menu();
    ASSERT_NE(menu, nullptr);
    // Kept for a comparison further down: the change to read-only alters the rows, but the menu
    // must go on using the same action object.
    auto* const copy_action = menu->property("copy_action").value<QObject*>();
    EXPECT_EQ(menu->property("count").toInt(), 9);
    QMetaObject::invokeMethod(menu, "close");
    ASSERT_TRUE(QTest::qWaitFor([&] { return !menu->property("visible").toBool(); }, 10000));
    // Opening and closing the menu must leave the selection in the field as it was.
    ASSERT_EQ(field->property("selectedText").toString(), QStringLiteral("hello"));

    field->setProperty("readOnly", true);
    // Selected again after the change, so that Copy has something to work on and is listed without
    // the "!" mark.
    QMetaObject::invokeMethod(field, "select", Q_ARG(int, 0), Q_ARG(int, 5));
    menu = open_menu();
    EXPECT_EQ(rows(menu), (QStringList { "Copy", "Select All" }));
    EXPECT_EQ(menu->property("copy_action").value<QObject*>(), copy_action);
    // The shorter menu still has to have a width of its own after its rows were changed.
    double const narrow = menu->property("implicitWidth").toDouble();
    EXPECT_GT(narrow, 0);
    choose(menu, "copy_action_item");
    ASSERT_TRUE(
        QTest::qWaitFor([&] { return (clipboard->text()) == (QStringLiteral("hello")); }, 10000));

    field->setProperty("readOnly", false);
    // The change works in both directions: once the field can be edited again, the full set of
    // nine rows is back, separators included.
    menu = open_menu();
    EXPECT_EQ(menu->property("count").toInt(), 9);
}

// The menu on a multi-line editor reports the changes it makes; on a one-line editor the
// editor's own signal is all there is.
TEST(Text_editing_menu, reports_changes_of_a_multi_line_editor_once)
{
    Controls_test_view view;
    // TextEdit has no textEdited signal, so the scene declares one for the menu to emit. TextInput
    // has its own, which is why the second editor declares nothing but a counter.
    QQuickItem* const root = view.load(
        "import QtQuick\nimport KZR_Framework\n"
        "Item { width: 480; height: 360\n"
        "  TextEdit { id: area; objectName: 'area'; width: 200; height: 60; text: '0123456789'\n"
        "    signal textEdited()\n"
        "    property int edits: 0\n"
        "    onTextEdited: ++edits }\n"
        "  KZR_TextEditingContextMenu { objectName: 'area_menu'; editor: area }\n"
        "  TextInput { id: line; objectName: 'line'; y: 100; width: 200; text: 'abcdef'\n"
        "    property int edits: 0\n"
        "    onTextEdited: ++edits }\n"
        "  KZR_TextEditingContextMenu { objectName: 'line_menu'; editor: line } }\n");
    ASSERT_NE(root, nullptr);
    QQuickItem* const area = find_item(root, QStringLiteral("area"));
    QQuickItem* const line = find_item(root, QStringLiteral("line"));
    QObject* const area_menu = find_object(root, QStringLiteral("area_menu"));
    QObject* const line_menu = find_object(root, QStringLiteral("line_menu"));
    ASSERT_NE(area_menu, nullptr);
    ASSERT_NE(line_menu, nullptr);

    QMetaObject::invokeMethod(area, "select", Q_ARG(int, 3), Q_ARG(int, 7));
    EXPECT_TRUE(area_menu->property("editor_has_selection").toBool());
    // The actions are triggered directly and neither menu is opened. Positions 3 to 7 hold "3456",
    // so "012789" remains, and one report is due.
    QMetaObject::invokeMethod(area_menu->property("delete_action").value<QObject*>(), "trigger");
    EXPECT_EQ(area->property("text").toString(), QStringLiteral("012789"));
    EXPECT_EQ(area->property("edits").toInt(), 1);
    // Select All changes nothing and goes to the editor directly.
    QMetaObject::invokeMethod(
        area_menu->property("select_all_action").value<QObject*>(), "trigger");
    EXPECT_EQ(area->property("selectedText").toString(), QStringLiteral("012789"));
    EXPECT_EQ(area->property("edits").toInt(), 1);
    // An operation that leaves the text as it was reports nothing.
    QJSValue const edit = view.engine().toScriptValue(area_menu).property(QStringLiteral("edit"));
    edit.callWithInstance(view.engine().toScriptValue(area_menu),
        { view.engine().evaluate(QStringLiteral("(function() {})")) });
    EXPECT_EQ(area->property("edits").toInt(), 1);

    QMetaObject::invokeMethod(line, "select", Q_ARG(int, 0), Q_ARG(int, 2));
    QMetaObject::invokeMethod(line_menu->property("cut_action").value<QObject*>(), "trigger");
    EXPECT_EQ(line->property("text").toString(), QStringLiteral("cdef"));
    // The single report comes from the TextInput itself; if the menu added its own, the count
    // would be 2.
    EXPECT_EQ(line->property("edits").toInt(), 1);
}

// The field is a text-input boundary for the focus controller: a press outside clears its
// focus, a press in its own edit menu does not.
TEST(Text_field_focus, the_focus_controller_clears_the_focus_on_a_press_outside)
{
    Controls_test_view view;
    // The focus controller in this scene comes from KZR_Chrome, so the engine is prepared before
    // the scene is loaded.
    ASSERT_TRUE(kzr_init_qml_chrome_runtime(view.engine()));
    QQuickItem* const root = view.load(
        "import QtQuick\nimport KZR_Framework\nimport KZR_Chrome\n"
        "Item { id: scene; width: 480; height: 360\n"
        "  KZR_TextInputFocusController { window: scene.Window.window }\n"
        "  KZR_TextField { objectName: 'field'; x: 20; y: 20; width: 240; text: 'hello' }\n"
        "  Rectangle { objectName: 'empty'; x: 20; y: 200; width: 200; height: 100; color: "
        "'gray' } }\n");
    ASSERT_NE(root, nullptr);
    QQuickItem* const field = find_item(root, QStringLiteral("field"));
    QQuickItem* const empty = find_item(root, QStringLiteral("empty"));
    ASSERT_NE(field, nullptr);
    ASSERT_NE(empty, nullptr);
    view.click_at(field, QPointF(10, 10));
    ASSERT_TRUE(field->hasActiveFocus());

    auto* const menu = find_object(field, QStringLiteral("edit_menu"));
    ASSERT_NE(menu, nullptr);
    view.hover(field);
    view.click_at(field, QPointF(10, 10), Qt::RightButton);
    ASSERT_TRUE(QTest::qWaitFor([&] { return menu->property("opened").toBool(); }, 10000));
    // This row lies in the menu's popup and not inside the field, so the controller has to
    // recognise a press on it as still belonging to the field.
    QQuickItem* const select_all = find_item(menu->property("contentItem").value<QQuickItem*>(),
        QStringLiteral("select_all_action_item"));
    ASSERT_NE(select_all, nullptr);
    view.hover(select_all);
    view.click(select_all);
    ASSERT_TRUE(QTest::qWaitFor([&] { return !menu->property("visible").toBool(); }, 10000));
    // That something does not happen cannot be polled for, so a focus change that comes late is
    // given 50 ms to show itself before the check.
    QTest::qWait(50);
    EXPECT_TRUE(field->hasActiveFocus());
    EXPECT_EQ(field->property("selectedText").toString(), QStringLiteral("hello"));

    // The same controller now gets a press that belongs to neither the field nor its menu, and
    // this time the focus has to go.
    view.click(empty);
    ASSERT_TRUE(QTest::qWaitFor([&] { return !field->hasActiveFocus(); }, 10000));
}

} // namespace
