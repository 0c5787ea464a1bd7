/*
 * Checks the chrome's colours and its tool tip in a view that is really shown. The Chrome_theme
 * tests compare a theme object with the theme_defaults table and use the same table to undo their
 * changes. The sharing and tool tip tests follow colours from a theme through bindings to the
 * items that paint them. A Chrome_tooltip test first calls load() with its own settings, then
 * opens the tip by moving the pointer over an item. QML warnings raised meanwhile fail the test
 * when its view is destroyed.
 */
#include "chrome_qml_test_view.h"

#include <QFont>
#include <QFontInfo>

#include <gtest/gtest.h>

namespace {

// A namespace-scope variable, so that its initialiser makes the call before main creates the
// application. These tests move the pointer and read properties but send no keys, hence
// pointer_only.
bool const platform_chosen = kzr_qml_chrome::testing::choose_chrome_test_platform(
    kzr_qml_chrome::testing::Platform_need::pointer_only);

using kzr_qml_chrome::testing::Chrome_qml_test_view;
using kzr_qml_chrome::testing::color_of;
using kzr_qml_chrome::testing::read;
using kzr_qml_chrome::testing::wait_until;
using kzr_qml_chrome::testing::write;

struct Theme_colour {
    char const* name;
    char const* value;
};

// Some entries share a value on purpose of the test below: titlebar_text and titlebar_button_icon
// are both #f4f4f4, titlebar_content_border and window_frame_border both #35363a. The count must
// agree with the 16 in the first test.
constexpr Theme_colour theme_defaults[] = {
    { "titlebar", "#202124" },
    { "titlebar_text", "#f4f4f4" },
    { "titlebar_button_icon", "#f4f4f4" },
    { "titlebar_button_hover", "#3a3b3d" },
    { "titlebar_button_pressed", "#4b4c4f" },
    { "titlebar_close_hover", "#c42b1c" },
    { "titlebar_close_pressed", "#9f2116" },
    { "titlebar_activity_marker", "#71b4ff" },
    { "titlebar_content_border", "#35363a" },
    { "window_frame_border", "#35363a" },
    { "round_button_background", "#3d3d3d" },
    { "round_button_border", "#5d5d5d" },
    { "round_button_text", "#ffffff" },
    { "mark_grey", "#a7acb4" },
    { "mark_orange", "#c44d28" },
    { "mark_underlay", "#323660" },
};

class Chrome_theme : public ::testing::Test {
protected:
    // A failed ASSERT here makes GoogleTest skip the test body, so the tests may use `theme`
    // without a null check.
    void SetUp() override
    {
        ASSERT_TRUE(view.load(R"(
            import QtQuick
            import KZR_Chrome
            Item {
                property alias theme: theme
                KZR_ChromeTheme { id: theme; objectName: "theme" }
            })"));
        theme = view.object("theme");
        ASSERT_NE(theme, nullptr);
    }

    Chrome_qml_test_view view;
    // Owned by the scene in `view`, so it is valid only as long as the view.
    QObject* theme = nullptr;
};

TEST_F(Chrome_theme, holds_exactly_the_sixteen_default_colours)
{
    int colour_properties = 0;
    QMetaObject const* const meta = theme->metaObject();
    // Starting at propertyOffset() leaves out inherited properties such as objectName, which would
    // upset both counts.
    for (int i = meta->propertyOffset(); i < meta->propertyCount(); ++i) {
        if (meta->property(i).metaType() == QMetaType::fromType<QColor>())
            ++colour_properties;
    }
    EXPECT_EQ(colour_properties, 16);
    // With 16 colours among 16 own properties, there is no room for a property of another type.
    EXPECT_EQ(meta->propertyCount() - meta->propertyOffset(), 16);
    for (Theme_colour const& colour : theme_defaults) {
        SCOPED_TRACE(colour.name);
        // A misspelt or missing property reads as an invalid QColor, which equals none of the
        // defaults.
        EXPECT_EQ(color_of(theme, colour.name), QColor(QString::fromLatin1(colour.value)));
    }
}

TEST_F(Chrome_theme, colours_that_share_a_default_change_alone)
{
    for (Theme_colour const& colour : theme_defaults) {
        SCOPED_TRACE(colour.name);
        // Not one of the defaults, so a change that spreads to another property cannot pass
        // unnoticed.
        QColor const changed(0x12, 0x34, 0x56);
        ASSERT_TRUE(write(theme, colour.name, changed));
        for (Theme_colour const& other : theme_defaults) {
            // Comparing the pointers is enough, as both loops walk the same array. With
            // titlebar_text changed, titlebar_button_icon must still be #f4f4f4, which would fail
            // if one were bound to the other.
            QColor const expected =
                other.name == colour.name ? changed : QColor(QString::fromLatin1(other.value));
            EXPECT_EQ(color_of(theme, other.name), expected) << other.name;
        }
        // The next round expects the defaults everywhere but in its own colour.
        ASSERT_TRUE(write(theme, colour.name, QColor(QString::fromLatin1(colour.value))));
    }
}

// A host binds one shared theme to its dark mode; every component that reads it follows.
constexpr char const* dark_mode_scene = R"(
    import QtQuick
    import KZR_Chrome
    Item {
        id: host
        property bool dark_mode: true
        KZR_ChromeTheme {
            id: shared
            objectName: "shared"
            titlebar_button_hover: host.dark_mode ? "#3a3b3d" : "#d0d0d0"
            round_button_background: host.dark_mode ? "#3d3d3d" : "#eeeeee"
            window_frame_border: host.dark_mode ? "#35363a" : "#c8c8c8"
        }
        KZR_ChromeWindowButton { objectName: "window_button"; theme: shared; width: 46; height: 30 }
        KZR_TitleBarRoundButton { objectName: "round_button"; theme: shared; x: 60 }
        KZR_ChromeWindowFrame { objectName: "frame"; theme: shared; anchors.fill: parent }
        KZR_ChromeToolTip {
            objectName: "tooltip"; theme: shared; text: "Tip"; delay: 0; timeout: -1
            visible: true
        }
    })";

TEST(Chrome_theme_sharing, dark_mode_of_the_host_recolours_the_whole_chrome)
{
    Chrome_qml_test_view view;
    ASSERT_TRUE(view.load(dark_mode_scene));
    QObject* const host = view.root();
    auto hover_of = [&] { return color_of(view.object("window_button"), "hover_color"); };
    // object() records a failure when the name is not found, so the background has to exist at the
    // first poll. The null check only keeps color_of() from a null pointer.
    auto tooltip_fill = [&] {
        QObject* const background = view.object("chrome_tooltip_background");
        return background ? color_of(background) : QColor();
    };
    auto round_fill = [&] {
        auto* const background = read(view.object("round_button"), "background").value<QObject*>();
        return color_of(background);
    };
    auto frame_line = [&] { return color_of(view.object("chrome_window_frame_top")); };
    ASSERT_TRUE(wait_until([&] { return tooltip_fill().isValid(); }));

    // The dark values equal the theme's defaults, so a component that ignored the shared theme
    // would pass here. The light values below are what tell the two apart.
    EXPECT_EQ(hover_of(), QColor(QStringLiteral("#3a3b3d")));
    EXPECT_EQ(tooltip_fill(), QColor(QStringLiteral("#3d3d3d")));
    EXPECT_EQ(round_fill(), QColor(QStringLiteral("#3d3d3d")));
    EXPECT_EQ(frame_line(), QColor(QStringLiteral("#35363a")));

    // Bindings are re-evaluated during the write, so the new colours are read without waiting. One
    // write reaches the tool tip and the round button alike, as both take #eeeeee from
    // round_button_background.
    ASSERT_TRUE(write(host, "dark_mode", false));
    EXPECT_EQ(hover_of(), QColor(QStringLiteral("#d0d0d0")));
    EXPECT_EQ(tooltip_fill(), QColor(QStringLiteral("#eeeeee")));
    EXPECT_EQ(round_fill(), QColor(QStringLiteral("#eeeeee")));
    EXPECT_EQ(frame_line(), QColor(QStringLiteral("#c8c8c8")));

    // Going back shows that the bindings survived the first change.
    ASSERT_TRUE(write(host, "dark_mode", true));
    EXPECT_EQ(tooltip_fill(), QColor(QStringLiteral("#3d3d3d")));
}

class Chrome_tooltip : public ::testing::Test {
protected:
    // Pastes the settings into the KZR_ChromeToolTip body, so they must be QML property
    // assignments split by semicolons or line breaks. `visible` follows the HoverHandler, which
    // leaves the pointer in control of the tip.
    void load(char const* tooltip_settings)
    {
        QByteArray const source = QByteArray(R"(
            import QtQuick
            import KZR_Chrome
            Item {
                id: host
                KZR_ChromeTheme { id: shared; objectName: "shared" }
                Rectangle {
                    id: anchor_item
                    objectName: "anchor_item"
                    x: 20; y: 20; width: 60; height: 30
                    HoverHandler { id: hover }
                    KZR_ChromeToolTip {
                        objectName: "tooltip"
                        parent: anchor_item
                        visible: hover.hovered
                        )")
            + tooltip_settings + R"(
                    }
                }
            })";
        ASSERT_TRUE(view.load(source, QSize(400, 300)));
        tooltip = view.object("tooltip");
        ASSERT_NE(tooltip, nullptr);
    }

    // Stricter than `visible`: a popup counts as opened only once its enter transition has
    // finished.
    bool opened() const { return read(tooltip, "opened").toBool(); }

    Chrome_qml_test_view view;
    QObject* tooltip = nullptr;
};

TEST_F(Chrome_tooltip, shows_after_its_delay_in_the_default_colours_and_hides_on_leaving)
{
    load(R"(text: "Dark mode"; delay: 300)");
    // Outside the anchor item, which covers x 20 to 80 and y 20 to 50, so the next move is what
    // starts the hover.
    view.move(QPoint(5, 5));
    // Started before the hover, so that it measures at least the tool tip's delay.
    QElapsedTimer hovered_for;
    // The tip's delay is 300 ms and the check below asks for 250, which leaves 50 ms for timer
    // inaccuracy.
    hovered_for.start();
    // The item's centre is (30, 15) in its own coordinates, which is (50, 35) in the window.
    view.move(view.centre_of(view.item("anchor_item")));
    ASSERT_TRUE(wait_until([&] { return opened(); }));
    // The Basic tool tip's own delay holds it back.
    EXPECT_GE(hovered_for.elapsed(), 250);

    QObject* const background = view.object("chrome_tooltip_background");
    QObject* const text = view.object("chrome_tooltip_text");
    ASSERT_NE(background, nullptr);
    ASSERT_NE(text, nullptr);
    EXPECT_EQ(color_of(background), QColor(QStringLiteral("#3d3d3d")));
    EXPECT_EQ(read(background, "radius").toReal(), 3.0);
    // QQmlProperty resolves the dotted name into the border group; QObject::property() would not.
    EXPECT_EQ(read(background, "border.width").toReal(), 0.0);
    EXPECT_EQ(color_of(text), QColor(Qt::white));
    EXPECT_EQ(read(text, "text").toString(), QStringLiteral("Dark mode"));

    view.move(QPoint(300, 250));
    // Polled, since `visible` stays true until an exit transition has ended.
    EXPECT_TRUE(wait_until([&] { return !read(tooltip, "visible").toBool(); }));
}

TEST_F(Chrome_tooltip, follows_the_shared_theme_while_open)
{
    load(R"(text: "Tip"; delay: 0; theme: shared)");
    view.move(view.centre_of(view.item("anchor_item")));
    ASSERT_TRUE(wait_until([&] { return opened(); }));
    QObject* const background = view.object("chrome_tooltip_background");
    // Changes the theme object itself while the tip is open, so the background must be bound to
    // the theme and not hold a colour taken at opening.
    ASSERT_TRUE(write(view.object("shared"), "round_button_background", QColor(Qt::darkGreen)));
    EXPECT_EQ(color_of(background), QColor(Qt::darkGreen));
}

TEST_F(Chrome_tooltip, wraps_long_text_at_words_and_uses_its_own_font)
{
    load(R"(delay: 0; width: 120; font.pixelSize: 17
            text: "A tool tip text that is much longer than the room it gets")");
    view.move(view.centre_of(view.item("anchor_item")));
    ASSERT_TRUE(wait_until([&] { return opened(); }));
    auto* const text = qobject_cast<QQuickItem*>(view.object("chrome_tooltip_text"));
    ASSERT_NE(text, nullptr);
    EXPECT_EQ(read(text, "wrapMode").toInt(), 4); // Text.Wrap: at word boundaries where it can
    // More than one line shows that the width really forces a wrap; together with the truncation
    // check below, the text is wrapped and not cut short.
    EXPECT_GT(read(text, "lineCount").toInt(), 1);
    // 120 is the width of the whole tip, so the text inside it may not be wider.
    EXPECT_LE(text->width(), 120.0);
    EXPECT_EQ(read(text, "font").value<QFont>().pixelSize(), 17);
    EXPECT_FALSE(read(text, "truncated").toBool());
}

} // namespace
