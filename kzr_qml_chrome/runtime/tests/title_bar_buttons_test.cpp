/*
 * Drives the title bar's window, round and toggle buttons with simulated pointer input and checks
 * their fills, clicks, tooltips, labels and signals. The fixture loads one scene per test, in
 * which a host item owns the dark mode and language state and a theme object is shared by some of
 * the buttons. Tests find objects by name, move or press at a button's centre, wait for the hover
 * to register and then compare colours or signal counts. State flows one way, from host and theme
 * into the buttons; a toggle button answers a click with a signal.
 */
#include "chrome_qml_test_view.h"

#include <gtest/gtest.h>

namespace {

// Pointer input is enough here, as none of these tests sends a key.
bool const platform_chosen = kzr_qml_chrome::testing::choose_chrome_test_platform(
    kzr_qml_chrome::testing::Platform_need::pointer_only);

using kzr_qml_chrome::testing::Chrome_qml_test_view;
using kzr_qml_chrome::testing::color_of;
using kzr_qml_chrome::testing::read;
using kzr_qml_chrome::testing::wait_until;
using kzr_qml_chrome::testing::write;

// The fills expected where an instance sets no colour of its own. They are spelled out rather than
// read from the theme, so a changed theme default shows up as a failure.
QColor const hover_default(QStringLiteral("#3a3b3d"));
QColor const pressed_default(QStringLiteral("#4b4c4f"));

// No handler is attached to any toggle signal, so a host property can change during a click only
// if a button writes it itself. The close button binds its colours to separate theme properties,
// while the window button keeps its defaults.
constexpr char const* scene = R"(
    import QtQuick
    import KZR_Chrome
    Item {
        id: host
        property bool dark_mode: false
        property bool primary_language: true
        KZR_ChromeTheme { id: shared; objectName: "shared" }
        KZR_ChromeWindowButton {
            objectName: "window_button"; theme: shared
            x: 10; y: 10; width: 46; height: 30
            Rectangle { objectName: "glyph"; anchors.fill: parent; anchors.margins: 10 }
        }
        KZR_ChromeWindowButton {
            objectName: "close_button"; theme: shared
            x: 70; y: 10; width: 46; height: 30
            hover_color: shared.titlebar_close_hover
            pressed_color: shared.titlebar_close_pressed
        }
        KZR_TitleBarRoundButton {
            objectName: "round_button"; theme: shared; x: 10; y: 60
            label: "R"; tooltip_text: "Round"
        }
        KZR_TitleBarRoundButton { objectName: "silent_button"; x: 50; y: 60; label: "S" }
        KZR_DarkModeTitleButton {
            objectName: "dark_mode_button"; x: 90; y: 60
            dark_mode: host.dark_mode
        }
        KZR_LanguageTitleButton {
            objectName: "language_button"; x: 130; y: 60
            primary_active: host.primary_language
        }
    })";

class Title_bar_buttons : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(view.load(scene, QSize(300, 200))); }

    // Reads the colour from the control's background object, looked up again on each call, so the
    // result is the fill at that moment.
    QColor fill_of(char const* button) const
    {
        return color_of(read(view.object(button), "background").value<QObject*>());
    }

    // The point lies inside the 300 by 200 window but away from the buttons, whose origins go no
    // further than x 130 and y 60. A move there ends a hover as real pointer motion would.
    void leave() { view.move(QPoint(290, 190)); }

    Chrome_qml_test_view view;
};

TEST_F(Title_bar_buttons, window_button_fill_follows_hover_and_press)
{
    QQuickItem* const button = view.item("window_button");
    QPoint const centre = view.centre_of(button);
    leave();
    EXPECT_EQ(fill_of("window_button"), QColor(Qt::transparent));
    view.move(centre);
    ASSERT_TRUE(wait_until([&] { return read(button, "hovered").toBool(); }));
    // The fill is read once, without polling, so it has to change together with `hovered` and not
    // through an animation.
    EXPECT_EQ(fill_of("window_button"), hover_default);

    QSignalSpy clicked(button, SIGNAL(clicked()));
    view.press(centre);
    EXPECT_EQ(fill_of("window_button"), pressed_default);
    view.release(centre);
    EXPECT_EQ(clicked.count(), 1);
    // The pointer is still over the button after the release, so the fill returns to the hover
    // colour and not to transparent.
    EXPECT_EQ(fill_of("window_button"), hover_default);

    leave();
    ASSERT_TRUE(wait_until([&] { return !read(button, "hovered").toBool(); }));
    EXPECT_EQ(fill_of("window_button"), QColor(Qt::transparent));

    // The glyph declared inside the instance lands in the icon slot.
    QQuickItem* const glyph = view.item("glyph");
    EXPECT_EQ(glyph->parentItem(), read(button, "contentItem").value<QQuickItem*>());
}

TEST_F(Title_bar_buttons, close_colours_override_the_theme_and_the_default_binding_follows_it)
{
    QPoint const close_centre = view.centre_of(view.item("close_button"));
    view.move(close_centre);
    ASSERT_TRUE(wait_until([&] { return read(view.object("close_button"), "hovered").toBool(); }));
    EXPECT_EQ(fill_of("close_button"), QColor(QStringLiteral("#c42b1c")));
    view.press(close_centre);
    EXPECT_EQ(fill_of("close_button"), QColor(QStringLiteral("#9f2116")));
    view.release(close_centre);

    // The window button follows because its default is bound to this theme property; the close
    // button is bound to another one and keeps its colour.
    ASSERT_TRUE(write(view.object("shared"), "titlebar_button_hover", QColor(Qt::darkCyan)));
    EXPECT_EQ(color_of(view.object("window_button"), "hover_color"), QColor(Qt::darkCyan));
    EXPECT_EQ(
        color_of(view.object("close_button"), "hover_color"), QColor(QStringLiteral("#c42b1c")));
    // An assigned colour outlives theme changes.
    ASSERT_TRUE(write(view.object("window_button"), "hover_color", QColor(Qt::red)));
    ASSERT_TRUE(write(view.object("shared"), "titlebar_button_hover", QColor(Qt::blue)));
    EXPECT_EQ(color_of(view.object("window_button"), "hover_color"), QColor(Qt::red));
}

TEST_F(Title_bar_buttons, round_button_press_changes_only_its_fill)
{
    QQuickItem* const button = view.item("round_button");
    EXPECT_EQ(button->width(), 22.0);
    EXPECT_EQ(button->height(), 22.0);
    auto* const background = read(button, "background").value<QObject*>();
    // A radius of 11 is half of the 22 wide and high button, which makes it a circle.
    EXPECT_EQ(read(background, "radius").toReal(), 11.0);
    EXPECT_EQ(read(background, "border.width").toReal(), 1.0);
    QPoint const centre = view.centre_of(button);
    view.move(centre);
    ASSERT_TRUE(wait_until([&] { return read(button, "hovered").toBool(); }));
    // Hovering leaves the fill alone.
    EXPECT_EQ(fill_of("round_button"), QColor(QStringLiteral("#3d3d3d")));
    view.press(centre);
    // The button is pressed here, and the border read next must still have its usual colour.
    EXPECT_EQ(fill_of("round_button"), pressed_default);
    EXPECT_EQ(color_of(background, "border.color"), QColor(QStringLiteral("#5d5d5d")));
    view.release(centre);
    EXPECT_EQ(fill_of("round_button"), QColor(QStringLiteral("#3d3d3d")));

    auto* const label = read(button, "contentItem").value<QObject*>();
    EXPECT_EQ(read(label, "text").toString(), QStringLiteral("R"));
    EXPECT_EQ(read(label, "font").value<QFont>().pixelSize(), 8);
    EXPECT_EQ(color_of(label), QColor(Qt::white));
}

TEST_F(Title_bar_buttons, round_button_tooltip_shows_after_its_delay_and_only_with_a_text)
{
    // The search starts at the button because each round button names its tooltip alike; a search
    // of the whole view would not tell them apart.
    QObject* const tooltip =
        view.item("round_button")->findChild<QObject*>(QStringLiteral("round_button_tooltip"));
    ASSERT_NE(tooltip, nullptr);
    EXPECT_EQ(read(tooltip, "delay").toInt(), 350);
    // Started before the hover, so that it measures at least the tool tip's delay.
    QElapsedTimer hovered_for;
    hovered_for.start();
    view.move(view.centre_of(view.item("round_button")));
    ASSERT_TRUE(wait_until([&] { return read(tooltip, "opened").toBool(); }));
    // The bound is 50 ms below the 350 ms delay, which leaves room for an imprecise timer but
    // still catches a tooltip that opens at once.
    EXPECT_GE(hovered_for.elapsed(), 300);
    EXPECT_EQ(read(tooltip, "text").toString(), QStringLiteral("Round"));
    leave();
    // Waits on `visible`, since `opened` already turns false when a closing transition starts.
    ASSERT_TRUE(wait_until([&] { return !read(tooltip, "visible").toBool(); }));

    // Without a text the tooltip never opens, however long the hover.
    QObject* const silent =
        view.item("silent_button")->findChild<QObject*>(QStringLiteral("round_button_tooltip"));
    ASSERT_NE(silent, nullptr);
    view.move(view.centre_of(view.item("silent_button")));
    // Confirms the hover first; otherwise the tooltip could stay closed merely because the pointer
    // never arrived.
    ASSERT_TRUE(wait_until([&] { return read(view.object("silent_button"), "hovered").toBool(); }));
    QTest::qWait(700); // longer than the delay; the assertion is that nothing opened
    EXPECT_FALSE(read(silent, "visible").toBool());
    EXPECT_FALSE(read(silent, "opened").toBool());
}

// One row of the toggle test: the host state to set, and the label and tooltip the button must
// then show.
struct Toggle_case {
    char const* button;
    char const* host_property;
    bool host_value;
    char const* label;
    char const* tooltip;
};

TEST_F(Title_bar_buttons, toggle_buttons_show_the_host_state_and_only_ask_to_change_it)
{
    // The dark mode button is labelled with the mode a click would bring, D while dark mode is
    // off. The language button shows DE while the primary language is active and EN otherwise. Its
    // tooltip is the same in both rows, as the scene sets no text per language.
    Toggle_case const cases[] = {
        { "dark_mode_button", "dark_mode", false, "D", "Switch to dark mode" },
        { "dark_mode_button", "dark_mode", true, "L", "Switch to light mode" },
        { "language_button", "primary_language", true, "DE", "Switch language" },
        { "language_button", "primary_language", false, "EN", "Switch language" },
    };
    for (Toggle_case const& test_case : cases) {
        // Names the row in each failure message, for example "dark_mode_button off".
        SCOPED_TRACE(std::string(test_case.button) + (test_case.host_value ? " on" : " off"));
        ASSERT_TRUE(write(view.root(), test_case.host_property, test_case.host_value));
        QObject* const button = view.object(test_case.button);
        EXPECT_EQ(read(button, "label").toString(), QString::fromLatin1(test_case.label));
        EXPECT_EQ(read(button, "tooltip_text").toString(), QString::fromLatin1(test_case.tooltip));
        // A new spy per row starts at zero, so exactly one emission is expected each time.
        QSignalSpy toggles(button, SIGNAL(toggle_requested()));
        view.click(view.centre_of(qobject_cast<QQuickItem*>(button)));
        EXPECT_EQ(toggles.count(), 1);
        // The host owns the state: the click changes nothing by itself.
        EXPECT_EQ(read(view.root(), test_case.host_property).toBool(), test_case.host_value);
        EXPECT_EQ(read(button, "label").toString(), QString::fromLatin1(test_case.label));
    }
}

TEST_F(Title_bar_buttons, language_tooltip_names_the_language_a_click_switches_to)
{
    QObject* const button = view.object("language_button");
    ASSERT_TRUE(write(button, "primary_tooltip_text", QStringLiteral("Deutsch")));
    ASSERT_TRUE(write(button, "secondary_tooltip_text", QStringLiteral("English")));
    // The host starts with the primary language active, so the secondary text is due first;
    // switching the host turns it round.
    EXPECT_EQ(read(button, "tooltip_text").toString(), QStringLiteral("English"));
    ASSERT_TRUE(write(view.root(), "primary_language", false));
    EXPECT_EQ(read(button, "tooltip_text").toString(), QStringLiteral("Deutsch"));
}

} // namespace
