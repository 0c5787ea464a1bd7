/*
 * Exercises the tooltip and label controls by loading small QML scenes into a test view and
 * reading the resulting objects back through their Qt properties. Every test builds its own view,
 * finds objects by objectName, then changes properties or moves the pointer. Opening, closing and
 * text layout take time, so those steps wait on a condition with a ten-second limit, while
 * positions and colours that follow from bindings are compared straight after the change. Most
 * label scenes come from one builder, which also names the label's built-in tip so that it can be
 * looked up like any other object.
 */
#include "kzr_framework/controls/tests/support/controls_test_view.h"

#include <QColor>
#include <QElapsedTimer>
#include <QFont>
#include <QQuickItem>
#include <QTest>

#include <gtest/gtest.h>
#include <ostream>

namespace {

// Text enumerations as QML sees them.
constexpr int plain_text = 0;
// C++ reads these QML enumerations back with toInt(), so the tests compare plain integers.
constexpr int rich_text = 1;
constexpr int markdown_text = 3;
constexpr int styled_text = 4;
constexpr int word_wrap = 1;
// Breaks between words where possible and inside a word that is too long for the line, whereas
// word_wrap breaks between words only.
constexpr int wrap_anywhere_or_word = 4;
constexpr int align_left = 1;
constexpr int align_h_center = 4;
constexpr int align_v_center = 128;

// A fatal assertion needs a void function, so a missing tip is recorded here as a non-fatal
// failure and null is returned. Callers must assert on the result before they use it.
QObject* tip_of(QObject* root)
{
    QObject* const tip = find_object(root, QStringLiteral("tip"));
    EXPECT_NE(tip, nullptr);
    return tip;
}

QQuickItem* tip_content(QObject* tip)
{
    // The popup's contentItem is a holder, and the text item is found in the holder's "item"
    // property. A holder without an item yields null. Callers fetch the item afresh where the
    // content may have changed.
    auto* const loader = tip->property("contentItem").value<QQuickItem*>();
    EXPECT_NE(loader, nullptr);
    return loader == nullptr ? nullptr : loader->property("item").value<QQuickItem*>();
}

QColor colour_of(QObject* object, char const* name)
{
    // Reads by name at run time. An unknown property gives an invalid QColor rather than an error.
    return object->property(name).value<QColor>();
}

// The members are pasted verbatim into the label's body, so several of them must be separated by
// semicolons, and an empty array leaves the label with its defaults. The tip is given its
// objectName when the component completes, and tip_of depends on that name.
QByteArray label_scene(QByteArray const& label_members)
{
    return "import QtQuick\nimport KZR_Framework\n"
           "Item { width: 480; height: 360\n"
           "  KZR_Label { objectName: 'label'; x: 100; y: 150; text: 'A label'\n"
           "    Component.onCompleted: tooltip.objectName = 'tip'\n    "
        + label_members + "\n  }\n}\n";
}

TEST(Tip, without_reference_item_is_hidden_and_at_the_origin)
{
    Controls_test_view view;
    QQuickItem* const root =
        view.load("import QtQuick\nimport KZR_Framework\n"
                  "Item { width: 100; height: 100; KZR_Tip { objectName: 'tip' } }\n");
    ASSERT_NE(root, nullptr);
    QObject* const tip = tip_of(root);
    ASSERT_NE(tip, nullptr);
    EXPECT_FALSE(tip->property("visible").toBool());
    EXPECT_EQ(tip->property("text").toString(), QString());
    EXPECT_DOUBLE_EQ(tip->property("x").toDouble(), 0);
    EXPECT_DOUBLE_EQ(tip->property("y").toDouble(), 0);
    // The 800 ms delay is what the hover tests below build on: one expects at least 760 ms before
    // opening, another waits 1000 ms to show that nothing opens.
    EXPECT_EQ(tip->property("delay").toInt(), 800);
    EXPECT_EQ(tip->property("timeout").toInt(), 15000);
}

// A tip whose reference item is not its parent: placed over the item's top-left corner in the
// parent's coordinates, following the item when it moves.
TEST(Tip, sits_above_the_reference_items_left_edge_and_follows_it)
{
    Controls_test_view view;
    // The reference supplies its own "hovered" and "tip" properties, so the tip opens without any
    // pointer movement. It sits inside an offset item, which makes its own coordinates differ from
    // those of the tip's parent.
    QQuickItem* const root =
        view.load("import QtQuick\nimport KZR_Framework\n"
                  "Item { width: 480; height: 360\n"
                  "  Item { x: 30; y: 20; width: 400; height: 300\n"
                  "    Rectangle { id: reference; objectName: 'reference'; x: 70; y: 130; width: "
                  "60; height: 20\n"
                  "      property bool hovered: true; property string tip: 'Previous page' } }\n"
                  "  KZR_Tip { objectName: 'tip'; reference_item: reference } }\n");
    ASSERT_NE(root, nullptr);
    QObject* const tip = tip_of(root);
    QQuickItem* const reference = find_item(root, QStringLiteral("reference"));
    ASSERT_NE(tip, nullptr);
    ASSERT_NE(reference, nullptr);
    EXPECT_EQ(tip->property("text").toString(), QStringLiteral("Previous page"));
    ASSERT_TRUE(QTest::qWaitFor([&] { return tip->property("opened").toBool(); }, 10000));
    // The tip opens before its text has its size; its height follows once the text is laid out.
    ASSERT_TRUE(QTest::qWaitFor([&] { return tip->property("height").toDouble() > 12; }, 10000));
    // Read only after the wait above, because y depends on it. The limit of 12 is the padding
    // alone, 6 pixels above and 6 below, so a greater height means that the text has been laid
    // out.
    double const height = tip->property("height").toDouble();
    // The holder is at (30, 20) and the reference at (70, 130) inside it, which gives (100, 150)
    // in the root. The tip's bottom edge lies 5 pixels above that: a height of 30 would put y at
    // 115.
    EXPECT_DOUBLE_EQ(tip->property("x").toDouble(), 100);
    EXPECT_DOUBLE_EQ(tip->property("y").toDouble(), 150 - height - 5);

    // Now 30 + 90 = 120 and 20 + 200 = 220. No wait is needed, since the position has to follow in
    // the same call.
    reference->setPosition(QPointF(90, 200));
    EXPECT_DOUBLE_EQ(tip->property("x").toDouble(), 120);
    EXPECT_DOUBLE_EQ(tip->property("y").toDouble(), 220 - height - 5);

    // Clearing the text starts the closing at once, so "opened" is false immediately. "visible"
    // may stay true until the closing has finished and is therefore waited for.
    reference->setProperty("tip", QString());
    EXPECT_FALSE(tip->property("opened").toBool());
    ASSERT_TRUE(QTest::qWaitFor([&] { return !tip->property("visible").toBool(); }, 10000));
}

TEST(Tip, appears_after_its_delay_while_the_pointer_rests_on_a_label)
{
    Controls_test_view view;
    QQuickItem* const root = view.load(label_scene("tip: 'Shows the build'"));
    ASSERT_NE(root, nullptr);
    QQuickItem* const label = find_item(root, QStringLiteral("label"));
    QObject* const tip = tip_of(root);
    ASSERT_NE(label, nullptr);
    ASSERT_NE(tip, nullptr);
    EXPECT_FALSE(tip->property("visible").toBool());

    // Started before the hover, so that the measured time includes the whole delay. Started
    // afterwards, it would miss the time spent in the hover call and could come out too short.
    QElapsedTimer since_hover;
    since_hover.start();
    view.hover(label);
    ASSERT_TRUE(QTest::qWaitFor([&] { return label->property("hovered").toBool(); }, 10000));
    ASSERT_TRUE(QTest::qWaitFor([&] { return tip->property("opened").toBool(); }, 10000));
    // Qt's coarse timers may fire up to 5 % early.
    EXPECT_GE(since_hover.elapsed(), 760);

    double const height = tip->property("height").toDouble();
    // Here the position is relative to the label, so the left edges meet at x = 0 and y is
    // negative: a height of 30 gives -35.
    EXPECT_DOUBLE_EQ(tip->property("x").toDouble(), 0);
    EXPECT_DOUBLE_EQ(tip->property("y").toDouble(), -(height + 5));
    QQuickItem* const content = tip_content(tip);
    ASSERT_NE(content, nullptr);
    EXPECT_EQ(content->property("text").toString(), QStringLiteral("Shows the build"));

    view.move_away();
    ASSERT_TRUE(QTest::qWaitFor([&] { return !label->property("hovered").toBool(); }, 10000));
    // There is no delay on leaving: the tip must already be closing once the label stops being
    // hovered.
    EXPECT_FALSE(tip->property("opened").toBool());
    ASSERT_TRUE(QTest::qWaitFor([&] { return !tip->property("visible").toBool(); }, 10000));
}

TEST(Tip, shows_nothing_for_a_hovered_label_without_tip_and_hides_when_cleared)
{
    Controls_test_view view;
    QQuickItem* const root = view.load(label_scene(""));
    ASSERT_NE(root, nullptr);
    QQuickItem* const label = find_item(root, QStringLiteral("label"));
    QObject* const tip = tip_of(root);
    ASSERT_NE(label, nullptr);
    ASSERT_NE(tip, nullptr);
    view.hover(label);
    ASSERT_TRUE(QTest::qWaitFor([&] { return label->property("hovered").toBool(); }, 10000));
    // Longer than the 800 ms delay, so a tip that had been scheduled by the hover would be visible
    // by now.
    QTest::qWait(1000);
    EXPECT_FALSE(tip->property("visible").toBool());

    // The pointer still rests on the label, so giving it a text must open the tip without a new
    // hover.
    label->setProperty("tip", QStringLiteral("Now a tip"));
    ASSERT_TRUE(QTest::qWaitFor([&] { return tip->property("opened").toBool(); }, 10000));
    label->setProperty("tip", QString());
    EXPECT_FALSE(tip->property("opened").toBool());
    ASSERT_TRUE(QTest::qWaitFor([&] { return !tip->property("visible").toBool(); }, 10000));
}

// Width is the content's natural width capped at 350, plus 6 pixels of padding on each side.
TEST(Tip, caps_its_width_and_wraps_long_text_growing_upwards)
{
    Controls_test_view view;
    QQuickItem* const root =
        view.load("import QtQuick\nimport KZR_Framework\n"
                  "Item { width: 480; height: 360\n"
                  "  Rectangle { id: reference; x: 20; y: 300; width: 60; height: 20\n"
                  "    property bool hovered: true; property string tip: 'Short' }\n"
                  "  KZR_Tip { objectName: 'tip'; reference_item: reference } }\n");
    ASSERT_NE(root, nullptr);
    QObject* const tip = tip_of(root);
    ASSERT_NE(tip, nullptr);
    ASSERT_TRUE(QTest::qWaitFor([&] { return tip->property("opened").toBool(); }, 10000));
    QQuickItem* const short_content = tip_content(tip);
    ASSERT_NE(short_content, nullptr);
    // The tip can be open before its text has a width, so the natural width is read only once
    // layout has produced one.
    ASSERT_TRUE(QTest::qWaitFor([&] { return short_content->implicitWidth() > 10; }, 10000));
    double const natural = short_content->implicitWidth();
    EXPECT_GT(natural, 10);
    EXPECT_LT(natural, 350);
    // The natural width plus 2 * 6 pixels of padding. The check below 350 first makes sure that
    // the cap plays no part for the short text.
    EXPECT_DOUBLE_EQ(tip->property("implicitWidth").toDouble(), natural + 12);
    EXPECT_DOUBLE_EQ(tip->property("width").toDouble(), natural + 12);
    // The height of a single line serves as the unit for the later checks, which keeps them
    // independent of the font's metrics.
    double const one_line = short_content->height();
    double const short_height = tip->property("height").toDouble();
    EXPECT_DOUBLE_EQ(short_height, short_content->implicitHeight() + 12);

    QString long_text;
    for (int i = 0; i < 12; ++i)
        long_text += QStringLiteral("wrapping words ");
    // The reference has an id but no objectName, so it is found by type. The tip is a popup and
    // not a QQuickItem, so it cannot match.
    root->findChild<QQuickItem*>(QString(), Qt::FindDirectChildrenOnly)
        ->setProperty("tip", long_text.trimmed());
    // Growth by more than half a line can only come from wrapping, and waiting for it ensures that
    // the new text has been laid out before anything is measured.
    ASSERT_TRUE(QTest::qWaitFor(
        [&] { return tip->property("height").toDouble() > short_height + one_line / 2; }, 10000));
    double const width = tip->property("width").toDouble();
    // The cap of 350 plus 12 of padding. Lines break between words and may end short of the cap,
    // so the width is checked against a range instead of an exact value.
    EXPECT_LE(width, 362);
    EXPECT_GT(width, 300);
    QQuickItem* const long_content = tip_content(tip);
    ASSERT_NE(long_content, nullptr);
    EXPECT_GE(long_content->height(), 2 * one_line);
    double const height = tip->property("height").toDouble();
    // The bottom edge stays at 295, 5 pixels above the reference, so extra lines push the top up:
    // a height of 50 gives y = 245.
    EXPECT_DOUBLE_EQ(tip->property("y").toDouble(), 300 - height - 5);
}

// One text format and the content expected for it. With path_text set, the content must have a
// detect_paths property and wrap_mode is not looked at, which is why the plain case can leave it
// at 0.
struct Format_case {
    char const* name;
    int format;
    bool path_text;
    int wrap_mode;
};

// Names the case in test listings.
void PrintTo(Format_case const& value, std::ostream* out)
{
    *out << value.name;
}

class Tip_format : public ::testing::TestWithParam<Format_case> { };

// The content is inspected without hovering, so it has to exist before the tip is ever shown. The
// same text is used for each format and must reach the content unchanged, asterisks included.
TEST_P(Tip_format, chooses_the_content_by_text_format)
{
    Format_case const& c = GetParam();
    Controls_test_view view;
    QQuickItem* const root =
        view.load(label_scene(QByteArray("tip: '**Bold** /usr/local/bin/tool'; tipFormat: ")
            + QByteArray::number(c.format)));
    ASSERT_NE(root, nullptr);
    QObject* const tip = tip_of(root);
    ASSERT_NE(tip, nullptr);
    QQuickItem* const content = tip_content(tip);
    ASSERT_NE(content, nullptr);
    // An invalid QVariant means that the item has no such property, which is how the two kinds of
    // content are told apart.
    EXPECT_EQ(content->property("detect_paths").isValid(), c.path_text);
    if (c.path_text) {
        EXPECT_TRUE(content->property("detect_paths").toBool());
    } else {
        EXPECT_EQ(content->property("wrapMode").toInt(), c.wrap_mode);
        EXPECT_EQ(content->property("textFormat").toInt(), c.format);
    }
    EXPECT_EQ(content->property("text").toString(), QStringLiteral("**Bold** /usr/local/bin/tool"));
}

INSTANTIATE_TEST_SUITE_P(Cases, Tip_format,
    ::testing::Values(Format_case { "plain", plain_text, true, 0 },
        Format_case { "markdown", markdown_text, false, wrap_anywhere_or_word },
        Format_case { "rich", rich_text, false, word_wrap },
        Format_case { "styled", styled_text, false, word_wrap }),
    [](::testing::TestParamInfo<Format_case> const& param_info) {
        // The name becomes part of the test's name, so it must be unique within the suite and
        // contain only characters that GoogleTest accepts there.
        return std::string(param_info.param.name);
    });

class Themed : public ::testing::TestWithParam<bool> { };

TEST_P(Themed, tip_and_label_take_the_themes_colours_and_fonts)
{
    bool const dark = GetParam();
    Controls_test_view view;
    // Set before loading, so that the scene is created in the mode under test. The switch to the
    // other mode comes at the end.
    view.set_dark_mode(dark);
    QQuickItem* const root = view.load(label_scene("tip: 'Themed'"));
    ASSERT_NE(root, nullptr);
    QQuickItem* const label = find_item(root, QStringLiteral("label"));
    QObject* const tip = tip_of(root);
    ASSERT_NE(label, nullptr);
    ASSERT_NE(tip, nullptr);

    QString const quvo = view.globals()->property("font_quvo_name").toString();
    EXPECT_EQ(
        colour_text(colour_of(label, "color")), colour_text(view.globals_colour("strong_text")));
    EXPECT_EQ(label->property("font").value<QFont>().family(), quvo);
    EXPECT_EQ(label->property("font").value<QFont>().pixelSize(), 14);

    auto* const background = tip->property("background").value<QQuickItem*>();
    ASSERT_NE(background, nullptr);
    EXPECT_EQ(colour_text(colour_of(background, "color")),
        colour_text(view.theme_colour("surface_bright")));
    EXPECT_EQ(colour_text(colour_of(background, "border_color")),
        colour_text(view.theme_colour("surface_light")));
    EXPECT_DOUBLE_EQ(background->property("border_width").toDouble(), 1);
    EXPECT_DOUBLE_EQ(background->property("radius").toDouble(), 0);
    EXPECT_EQ(tip->property("font").value<QFont>().family(), quvo);
    EXPECT_EQ(tip->property("font").value<QFont>().pixelSize(), 11);
    QQuickItem* const content = tip_content(tip);
    ASSERT_NE(content, nullptr);
    EXPECT_EQ(
        colour_text(colour_of(content, "color")), colour_text(view.globals_colour("strong_text")));
    EXPECT_EQ(content->property("font").value<QFont>().pixelSize(), 11);

    // A change of mode repaints at once.
    view.set_dark_mode(!dark);
    // The expected colours are requested again after the switch, while the items are the ones
    // fetched before it. This shows that existing items are recoloured and need not be created
    // anew.
    EXPECT_EQ(colour_text(colour_of(background, "color")),
        colour_text(view.theme_colour("surface_bright")));
    EXPECT_EQ(
        colour_text(colour_of(label, "color")), colour_text(view.globals_colour("strong_text")));
}

INSTANTIATE_TEST_SUITE_P(Modes, Themed, ::testing::Values(false, true),
    [](::testing::TestParamInfo<bool> const& param_info) {
        return std::string(param_info.param ? "dark" : "light");
    });

TEST(Label, defaults_to_left_aligned_vertically_centred_text_without_panel)
{
    Controls_test_view view;
    QQuickItem* const root = view.load(label_scene(""));
    ASSERT_NE(root, nullptr);
    QQuickItem* const label = find_item(root, QStringLiteral("label"));
    ASSERT_NE(label, nullptr);
    // Without panel_style there is no background item at all, rather than a hidden one.
    EXPECT_EQ(label->property("background").value<QQuickItem*>(), nullptr);
    EXPECT_EQ(label->property("horizontalAlignment").toInt(), align_left);
    EXPECT_EQ(label->property("verticalAlignment").toInt(), align_v_center);
    EXPECT_EQ(label->property("tip").toString(), QString());
    EXPECT_EQ(label->property("tipFormat").toInt(), plain_text);
}

TEST(Label, panel_style_centres_the_text_on_a_translucent_panel_and_switches_off_again)
{
    Controls_test_view view;
    QQuickItem* const root = view.load(label_scene("panel_style: true; width: 120; height: 30"));
    ASSERT_NE(root, nullptr);
    QQuickItem* const label = find_item(root, QStringLiteral("label"));
    ASSERT_NE(label, nullptr);
    auto* const panel = label->property("background").value<QQuickItem*>();
    ASSERT_NE(panel, nullptr);
    EXPECT_EQ(label->property("horizontalAlignment").toInt(), align_h_center);
    EXPECT_EQ(
        colour_text(colour_of(panel, "color")), colour_text(view.theme_colour("surface_bright")));
    // The panel's border is a grouped property, an object with its own colour and width, unlike
    // the flat border_color and border_width of the tip's background.
    QObject* const border = panel->property("border").value<QObject*>();
    EXPECT_EQ(
        colour_text(colour_of(border, "color")), colour_text(view.theme_colour("surface_light")));
    EXPECT_DOUBLE_EQ(border->property("width").toDouble(), 1);
    EXPECT_DOUBLE_EQ(panel->property("radius").toDouble(), 0);
    EXPECT_DOUBLE_EQ(panel->opacity(), 0.7);
    EXPECT_DOUBLE_EQ(panel->width(), 120);
    EXPECT_DOUBLE_EQ(panel->height(), 30);
    EXPECT_TRUE(panel->isVisible());

    label->setProperty("background_radius", 5);
    EXPECT_DOUBLE_EQ(panel->property("radius").toDouble(), 5);

    label->setProperty("panel_style", false);
    // Switching the style off removes the background and restores the left alignment. The panel
    // has to be fetched again after switching on, and the earlier pointer is not used past this
    // point.
    EXPECT_EQ(label->property("background").value<QQuickItem*>(), nullptr);
    EXPECT_EQ(label->property("horizontalAlignment").toInt(), align_left);
    label->setProperty("panel_style", true);
    auto* const again = label->property("background").value<QQuickItem*>();
    ASSERT_NE(again, nullptr);
    EXPECT_TRUE(again->isVisible());
    EXPECT_DOUBLE_EQ(again->width(), 120);
}

TEST(Label, elides_text_that_does_not_fit)
{
    Controls_test_view view;
    QQuickItem* const root = view.load(label_scene("width: 60; elide: Text.ElideRight"));
    ASSERT_NE(root, nullptr);
    QQuickItem* const label = find_item(root, QStringLiteral("label"));
    ASSERT_NE(label, nullptr);
    // The short default text fits into 60 pixels, so the truncation seen next is due to the longer
    // text and not to the width alone.
    EXPECT_FALSE(label->property("truncated").toBool());
    label->setProperty("text", QStringLiteral("A label far too long for its width"));
    EXPECT_TRUE(label->property("truncated").toBool());
    label->setWidth(460);
    EXPECT_FALSE(label->property("truncated").toBool());
    // Must be read while the label is 460 wide and the text whole. Once elided, contentWidth
    // covers only the shortened text.
    double const full_width = label->property("contentWidth").toDouble();
    label->setWidth(60);
    EXPECT_TRUE(label->property("truncated").toBool());
    EXPECT_LE(label->property("contentWidth").toDouble(), 60);
    EXPECT_GT(full_width, 60);
}

TEST(Label, tooltip_alias_lets_a_user_adjust_the_tip)
{
    Controls_test_view view;
    QQuickItem* const root = view.load(label_scene("tip: 'x'; tooltip.maximumWidth: 120"));
    ASSERT_NE(root, nullptr);
    QObject* const tip = tip_of(root);
    ASSERT_NE(tip, nullptr);
    EXPECT_EQ(tip->property("maximumWidth").toInt(), 120);
    // The label passes itself as the reference item, which is what lets its tip follow its hover
    // state and text.
    EXPECT_EQ(tip->property("reference_item").value<QQuickItem*>(),
        find_item(root, QStringLiteral("label")));
}

} // namespace
