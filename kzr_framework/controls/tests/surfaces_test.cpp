/*
 * Checks the framework's snapped rectangle, accent surface and icon badge as they behave in a live
 * window. Each test builds its own Controls_test_view, loads a small snippet and reads the results
 * back by property name, since the QML types have no C++ class here. Two tables of cases are
 * spliced into snippet text, one for borders and one for accents; the accent colours are compared
 * with a blend computed in C++. One test grabs the window and looks at real pixels, scaled by the
 * ratio taken from the environment. Changes made with setProperty() run the dependent bindings at
 * once, so most checks follow without waiting.
 */
#include "kzr_framework/controls/tests/support/controls_test_view.h"

#include <QColor>
#include <QImage>
#include <QJSValue>
#include <QPainter>
#include <QQmlComponent>
#include <QQmlEngine>
#include <QQuickWindow>
#include <QTemporaryDir>
#include <QTest>

#include <cmath>
#include <gtest/gtest.h>
#include <ostream>

namespace {

// The name becomes the last part of the test's full name, as in ".../fractional_width". GoogleTest
// accepts only letters, digits and underscores there and needs each name to be unique within its
// suite.
template <typename Case> std::string case_name(::testing::TestParamInfo<Case> const& param_info)
{
    return param_info.param.name;
}

// The scale CTest asked for (the second entry runs at 2).
double expected_device_pixel_ratio()
{
    bool ok = false;
    // An unset or unreadable variable leaves ok false and gives 1.0, as do zero and negative
    // values; "2" gives 2.0.
    double const scale = qEnvironmentVariable("QT_SCALE_FACTOR").toDouble(&ok);
    return ok && scale > 0 ? scale : 1.0;
}

// The border is a grouped property, an object of its own behind "border", so reading takes two
// steps. The item must have such a property: the object is not checked for null.
QColor border_colour(QQuickItem* rectangle)
{
    return rectangle->property("border").value<QObject*>()->property("color").value<QColor>();
}

double border_width(QQuickItem* rectangle)
{
    return rectangle->property("border").value<QObject*>()->property("width").toDouble();
}

// The first fields after the name go into the snippet; the last two are what the rectangle's
// border must show.
struct Border_case {
    char const* name;
    double width;
    char const* colour;
    // The width the border object itself must have, which is 0 when the colour is fully
    // transparent, even if the requested width is not.
    double drawn_width;
    bool drawn;
};

// Names the case in test listings.
void PrintTo(Border_case const& value, std::ostream* out)
{
    *out << value.name;
}

class Snapped_rectangle_border : public ::testing::TestWithParam<Border_case> { };

TEST_P(Snapped_rectangle_border, is_drawn_only_when_width_and_colour_show)
{
    Border_case const& c = GetParam();
    Controls_test_view view;
    // The number is written as a QML literal, so -2 and 1.5 reach the property unrounded and
    // unclamped.
    QQuickItem* const rectangle = view.load(
        QByteArray("import QtQuick\nimport KZR_Framework\n"
                   "KZR_Snapped_rectangle { width: 40; height: 20; color: 'white'; border_width: ")
        + QByteArray::number(c.width) + "; border_color: '" + c.colour + "' }\n");
    ASSERT_NE(rectangle, nullptr);
    EXPECT_DOUBLE_EQ(border_width(rectangle), c.drawn_width);
    // The effective width only cuts off negative values and ignores the colour: width 1 with a
    // transparent colour gives 1 here, while the border's own width above is 0.
    EXPECT_DOUBLE_EQ(
        rectangle->property("effective_border_width").toDouble(), std::max(0.0, c.width));
    // A drawn border must keep its colour including alpha, so "#80112233" has to come back as the
    // same eight digits. For one that is not drawn only the alpha matters.
    if (c.drawn)
        EXPECT_EQ(colour_text(border_colour(rectangle)), colour_text(QColor(c.colour)));
    else
        EXPECT_EQ(border_colour(rectangle).alpha(), 0);
}

// Eight-digit colours put alpha first, so "#00ff0000" is red at alpha 0 and must vanish just like
// "transparent". The last two cases show that neither a fraction of a width nor a half transparent
// colour stops the border.
INSTANTIATE_TEST_SUITE_P(Cases, Snapped_rectangle_border,
    ::testing::Values(Border_case { "defaults", 0, "transparent", 0, false },
        Border_case { "transparent_colour", 1, "transparent", 0, false },
        Border_case { "colour_of_alpha_0", 1, "#00ff0000", 0, false },
        Border_case { "negative_width", -2, "#ff0000", 0, false },
        Border_case { "fractional_width", 1.5, "#ff0000", 1.5, true },
        Border_case { "translucent_colour", 2, "#80112233", 2, true }),
    case_name<Border_case>);

TEST(Snapped_rectangle, follows_border_changes_in_both_directions)
{
    Controls_test_view view;
    QQuickItem* const rectangle = view.load(
        "import QtQuick\nimport KZR_Framework\n"
        "KZR_Snapped_rectangle { width: 40; height: 20; border_width: 1; border_color: 'red' }\n");
    ASSERT_NE(rectangle, nullptr);
    EXPECT_DOUBLE_EQ(border_width(rectangle), 1);
    // Only the colour changes, with border_width still 1, so the 0 comes from the colour alone.
    rectangle->setProperty("border_color", QColor(Qt::transparent));
    EXPECT_DOUBLE_EQ(border_width(rectangle), 0);
    rectangle->setProperty("border_color", QColor(Qt::blue));
    rectangle->setProperty("border_width", 3);
    EXPECT_DOUBLE_EQ(border_width(rectangle), 3);
    EXPECT_EQ(border_colour(rectangle), QColor(Qt::blue));
    // The reverse case: the colour is still blue, and the zero width alone must also turn the
    // border's colour transparent.
    rectangle->setProperty("border_width", 0);
    EXPECT_DOUBLE_EQ(border_width(rectangle), 0);
    EXPECT_EQ(border_colour(rectangle).alpha(), 0);
}

// Nothing is moved to whole device pixels: the logical geometry stays as given, at any scale, and
// the published ratio follows the window.
TEST(Snapped_rectangle, keeps_its_logical_geometry_and_publishes_the_window_ratio)
{
    Controls_test_view view;
    // This rectangle is created in the view's engine but never gets a window, so its ratio must
    // stay 1.0 even when the tests run at scale 2.
    QQmlComponent component(&view.engine());
    component.setData("import QtQuick\nimport KZR_Framework\nKZR_Snapped_rectangle {}\n",
        QUrl(QStringLiteral("qrc:/kzr_framework_controls_test/Loose.qml")));
    std::unique_ptr<QObject> loose(component.create());
    ASSERT_NE(loose, nullptr) << component.errorString().toStdString();
    EXPECT_DOUBLE_EQ(loose->property("device_pixel_ratio").toDouble(), 1.0);
    EXPECT_FALSE(loose->property("snapping_active").toBool());

    // The values are chosen to fall between pixels: at ratio 2, x 10.25 is device pixel 20.5 and y
    // 3.3 is 6.6. Any snapping would show up as a changed value below.
    QQuickItem* const rectangle =
        view.load("import QtQuick\nimport KZR_Framework\n"
                  "KZR_Snapped_rectangle { x: 10.25; y: 3.3; width: 20.5; height: 7.75;"
                  " border_width: 0.5; border_color: 'black' }\n");
    ASSERT_NE(rectangle, nullptr);
    double const ratio = expected_device_pixel_ratio();
    // The window is checked first, so a scale that did not take effect is told apart from a
    // rectangle that publishes the wrong ratio.
    EXPECT_DOUBLE_EQ(view.view().devicePixelRatio(), ratio);
    EXPECT_DOUBLE_EQ(rectangle->property("device_pixel_ratio").toDouble(), ratio);
    EXPECT_FALSE(rectangle->property("snapping_active").toBool());
    EXPECT_DOUBLE_EQ(rectangle->x(), 10.25);
    EXPECT_DOUBLE_EQ(rectangle->y(), 3.3);
    EXPECT_DOUBLE_EQ(rectangle->width(), 20.5);
    EXPECT_DOUBLE_EQ(rectangle->height(), 7.75);
    EXPECT_DOUBLE_EQ(border_width(rectangle), 0.5);
}

TEST(Snapped_rectangle, draws_fill_and_border_in_device_pixels)
{
    Controls_test_view view;
    // The white root covers the whole view, which gives the pixels just outside the rectangle a
    // known colour.
    QQuickItem* const root =
        view.load("import QtQuick\nimport KZR_Framework\n"
                  "Rectangle { width: 480; height: 360; color: 'white'\n"
                  "  KZR_Snapped_rectangle { x: 20; y: 10; width: 40; height: 30; color: '#0000ff';"
                  " border_width: 2; border_color: '#ff0000' } }\n");
    ASSERT_NE(root, nullptr);
    QImage const frame = view.view().grabWindow();
    ASSERT_FALSE(frame.isNull());
    double const ratio = expected_device_pixel_ratio();
    // Takes logical coordinates and reads the grabbed image, which is in device pixels: 20.5 is
    // column 20 at ratio 1 and column 41 at ratio 2.
    auto pixel = [&](double x, double y) {
        return QColor(frame.pixel(int(std::floor(x * ratio)), int(std::floor(y * ratio))));
    };
    // The rectangle spans x 20 to 60 and y 10 to 40 with the border inside it, so red covers x 20
    // to 22 and 58 to 60. The samples sit on both sides of these edges. Colours are opaque and
    // edges fall on whole pixels, so exact comparison works.
    EXPECT_EQ(pixel(19.5, 20), QColor(Qt::white));
    EXPECT_EQ(pixel(20.5, 20), QColor(Qt::red));
    EXPECT_EQ(pixel(21.5, 20), QColor(Qt::red));
    EXPECT_EQ(pixel(22.5, 20), QColor(Qt::blue));
    EXPECT_EQ(pixel(40, 10.5), QColor(Qt::red));
    EXPECT_EQ(pixel(40, 12.5), QColor(Qt::blue));
    EXPECT_EQ(pixel(59.5, 20), QColor(Qt::red));
    EXPECT_EQ(pixel(60.5, 20), QColor(Qt::white));
}

// The accent surface's blend, checked against the source-over arithmetic in C++.
QColor source_over(QColor const& base, QColor const& accent, double share)
{
    // The share scales the accent's own alpha. Red at 0.32 over opaque white gives over_alpha
    // 0.32, base_weight 0.68 and alpha 1, so green and blue become 0.68.
    double const over_alpha = accent.alphaF() * share;
    double const base_weight = base.alphaF() * (1 - over_alpha);
    double const alpha = over_alpha + base_weight;
    // With nothing visible in either colour the division below would be 0 by 0.
    if (alpha <= 0)
        return QColor(Qt::transparent);
    // Dividing by the result's alpha gives plain channels, not premultiplied ones, as QColor
    // expects. Over a transparent base the weight is 0 and the accent's channels come out
    // unchanged.
    auto channel = [&](double o, double b) { return (o * over_alpha + b * base_weight) / alpha; };
    return QColor::fromRgbF(float(channel(accent.redF(), base.redF())),
        float(channel(accent.greenF(), base.greenF())),
        float(channel(accent.blueF(), base.blueF())), float(alpha));
}

void expect_near_colour(QColor const& actual, QColor const& expected)
{
    // The tolerance is just above one step of an 8-bit channel, 1/255 or about 0.0039; two steps
    // fail.
    EXPECT_NEAR(actual.redF(), expected.redF(), 0.004) << colour_text(actual).toStdString();
    EXPECT_NEAR(actual.greenF(), expected.greenF(), 0.004) << colour_text(actual).toStdString();
    EXPECT_NEAR(actual.blueF(), expected.blueF(), 0.004) << colour_text(actual).toStdString();
    EXPECT_NEAR(actual.alphaF(), expected.alphaF(), 0.004) << colour_text(actual).toStdString();
}

// Calls the item's own surface_color() with the item as `this`. Factor 0 stands for the centre and
// 1 for the rim.
QColor call_surface_colour(Controls_test_view& view, QQuickItem* surface, double factor)
{
    QJSValue const object = view.engine().toScriptValue(static_cast<QObject*>(surface));
    QJSValue const result = object.property(QStringLiteral("surface_color"))
                                .callWithInstance(object, { QJSValue(factor) });
    EXPECT_FALSE(result.isError()) << result.toString().toStdString();
    // A result that does not convert to a valid colour is parsed from its text instead.
    return result.toVariant().value<QColor>().isValid() ? result.toVariant().value<QColor>()
                                                        : QColor(result.toString());
}

struct Accent_case {
    char const* name;
    char const* surface;
    char const* accent;
    // The accent's opacity at the rim; `visible` is whether an accent must show at all with these
    // values.
    double outer;
    bool visible;
};

// Names the case in test listings.
void PrintTo(Accent_case const& value, std::ostream* out)
{
    *out << value.name;
}

class Accent_surface : public ::testing::TestWithParam<Accent_case> { };

TEST_P(Accent_surface, blends_the_accent_towards_the_rim)
{
    Accent_case const& c = GetParam();
    Controls_test_view view;
    QQuickItem* const surface =
        view.load(QByteArray("import QtQuick\nimport KZR_Framework\n"
                             "KZR_AccentSurface { width: 52; height: 52; color: '")
            + c.surface + "'; accent_color: '" + c.accent
            + "'; accent_outer_opacity: " + QByteArray::number(c.outer) + " }\n");
    ASSERT_NE(surface, nullptr);
    EXPECT_EQ(surface->property("accent_visible").toBool(), c.visible);
    // The gradient is reached through the script engine, so that null and undefined can both be
    // recognised as "no gradient". It must exist exactly when the accent is visible.
    QJSValue const gradient =
        view.engine().toScriptValue(surface).property(QStringLiteral("fill_gradient"));
    EXPECT_EQ(gradient.isNull() || gradient.isUndefined(), !c.visible);
    for (double const factor : { 0.0, 0.25, 0.53, 1.0 }) {
        // The comparison fails inside a shared helper, so the trace is what tells which factor was
        // at fault.
        SCOPED_TRACE(factor);
        // The accent's share grows linearly from the centre: with an outer opacity of 0.32, factor
        // 0.25 gives 0.08 and factor 1 the full 0.32.
        expect_near_colour(call_surface_colour(view, surface, factor),
            source_over(QColor(c.surface), QColor(c.accent), c.outer * factor));
    }
}

// An accent of alpha 0 and an outer opacity of 0 each switch the accent off, and the blend then
// equals the plain surface at every factor. For "half_alpha_accent" the two opacities multiply:
// 128/255 times 0.32 is about 0.16 at the rim.
INSTANTIATE_TEST_SUITE_P(Cases, Accent_surface,
    ::testing::Values(Accent_case { "no_accent", "#ffffff", "transparent", 0.32, false },
        Accent_case { "no_outer_share", "#ffffff", "#ff0000", 0, false },
        Accent_case { "red_on_white", "#ffffff", "#ff0000", 0.32, true },
        Accent_case { "half_alpha_accent", "#ffffff", "#80ff0000", 0.32, true },
        Accent_case { "on_transparent_surface", "transparent", "#ff0000", 0.32, true },
        Accent_case { "on_dark_translucent", "#80202020", "#ff40a0ff", 0.5, true }),
    case_name<Accent_case>);

TEST(Accent_surface, rim_of_red_on_white_and_gradient_geometry)
{
    Controls_test_view view;
    QQuickItem* const surface = view.load(
        "import QtQuick\nimport KZR_Framework\n"
        "KZR_AccentSurface { width: 52; height: 52; color: 'white'; accent_color: 'red' }\n");
    ASSERT_NE(surface, nullptr);
    // The snippet leaves accent_outer_opacity unset, so 0.68 also pins its default: 1 - 0.32.
    expect_near_colour(call_surface_colour(view, surface, 1), QColor::fromRgbF(1, 0.68f, 0.68f, 1));
    EXPECT_EQ(call_surface_colour(view, surface, 0), QColor(Qt::white));

    QObject* const gradient =
        view.engine().toScriptValue(surface).property(QStringLiteral("fill_gradient")).toQObject();
    ASSERT_NE(gradient, nullptr);
    // Half the diagonal of the 52 by 52 surface, 26 times the square root of 2, so the gradient's
    // end reaches the corners. The centre and focal point are at half the size, 26.
    EXPECT_NEAR(gradient->property("centerRadius").toDouble(), 36.77, 0.01);
    EXPECT_DOUBLE_EQ(gradient->property("centerX").toDouble(), 26);
    EXPECT_DOUBLE_EQ(gradient->property("focalY").toDouble(), 26);

    // A transparent accent drops the gradient again.
    surface->setProperty("accent_color", QColor(Qt::transparent));
    EXPECT_TRUE(
        view.engine().toScriptValue(surface).property(QStringLiteral("fill_gradient")).isNull());
    EXPECT_FALSE(surface->property("accent_visible").toBool());
}

TEST(Accent_surface, transparent_surface_gives_transparent_centre_and_accent_rim)
{
    Controls_test_view view;
    QQuickItem* const surface = view.load(
        "import QtQuick\nimport KZR_Framework\n"
        "KZR_AccentSurface { width: 10; height: 10; color: 'transparent'; accent_color: 'red' }\n");
    ASSERT_NE(surface, nullptr);
    EXPECT_EQ(call_surface_colour(view, surface, 0).alpha(), 0);
    // The rim is pure red at alpha 0.32. "transparent" is black at alpha 0, and its black must not
    // darken the blend.
    expect_near_colour(call_surface_colour(view, surface, 1), QColor::fromRgbF(1, 0, 0, 0.32f));
}

TEST(Icon_badge, defaults_to_an_empty_glyph_on_a_plain_20_pixel_surface)
{
    Controls_test_view view;
    QQuickItem* const badge = view.load("import QtQuick\nimport KZR_Framework\nKZR_IconBadge {}\n");
    ASSERT_NE(badge, nullptr);
    EXPECT_DOUBLE_EQ(badge->implicitWidth(), 20);
    EXPECT_DOUBLE_EQ(badge->implicitHeight(), 20);
    // The parts are found by objectName, so renaming one in the QML makes the null checks below
    // fail.
    QQuickItem* const surface = find_item(badge, QStringLiteral("account_icon_surface"));
    QQuickItem* const glyph = find_item(badge, QStringLiteral("account_icon_glyph"));
    QQuickItem* const image = find_item(badge, QStringLiteral("account_icon_image"));
    ASSERT_NE(surface, nullptr);
    ASSERT_NE(glyph, nullptr);
    ASSERT_NE(image, nullptr);
    EXPECT_FALSE(badge->property("accent_visible").toBool());
    EXPECT_EQ(surface->property("color").value<QColor>().alpha(), 0);
    EXPECT_DOUBLE_EQ(border_width(surface), 0);
    // Without a source the glyph is the visible part even though its text is empty.
    EXPECT_TRUE(glyph->isVisible());
    EXPECT_FALSE(image->isVisible());
    EXPECT_EQ(glyph->property("text").toString(), QString());
    // Compared with the globals and not with fixed values, so the test holds when the icon font or
    // the theme colour changes.
    EXPECT_EQ(glyph->property("font").value<QFont>().family(),
        view.globals()->property("font_fa7_solid_name").toString());
    EXPECT_EQ(colour_text(glyph->property("color").value<QColor>()),
        colour_text(view.globals_colour("icon_text")));
}

TEST(Icon_badge, shows_the_image_or_the_glyph_and_sizes_both)
{
    // Declared before the view, so the folder and its files are removed only after the view has
    // gone.
    QTemporaryDir folder;
    ASSERT_TRUE(folder.isValid());
    QImage icon(32, 32, QImage::Format_ARGB32);
    icon.fill(Qt::green);
    QString const path = folder.filePath(QStringLiteral("icon.png"));
    ASSERT_TRUE(icon.save(path));

    Controls_test_view view;
    // The last step loads a file that does not exist. Without this, a framework warning that names
    // it would fail the test when the view is destroyed.
    view.allow_warning(QStringLiteral("missing.png"));
    QQuickItem* const badge = view.load("import QtQuick\nimport KZR_Framework\n"
                                        "KZR_IconBadge { fallback_glyph: 'x'; icon_size: 15.5 }\n");
    ASSERT_NE(badge, nullptr);
    QQuickItem* const glyph = find_item(badge, QStringLiteral("account_icon_glyph"));
    QQuickItem* const image = find_item(badge, QStringLiteral("account_icon_image"));
    ASSERT_NE(glyph, nullptr);
    ASSERT_NE(image, nullptr);
    // The implicit width is the icon size plus 4. The fractional size is treated differently by
    // each part: the font gets whole pixels, 15, the image item keeps 15.5, and the requested
    // decode size is 16 by 16.
    EXPECT_DOUBLE_EQ(badge->implicitWidth(), 19.5);
    EXPECT_EQ(glyph->property("font").value<QFont>().pixelSize(), 15);
    EXPECT_DOUBLE_EQ(image->width(), 15.5);
    EXPECT_EQ(image->property("sourceSize").toSize(), QSize(16, 16));

    badge->setProperty("source", QUrl::fromLocalFile(path));
    // Checked before the image has loaded: the switch follows the source being set, not the
    // loading status.
    EXPECT_TRUE(image->isVisible());
    EXPECT_FALSE(glyph->isVisible());
    ASSERT_TRUE(QTest::qWaitFor(
        [&] { return (image->property("status").toInt()) == (1 /* Image.Ready */); }, 10000));
    // The file is 32 by 32, so this shows that loading leaves the requested size in place.
    EXPECT_EQ(image->property("sourceSize").toSize(), QSize(16, 16));

    badge->setProperty("source", QUrl());
    EXPECT_FALSE(image->isVisible());
    EXPECT_TRUE(glyph->isVisible());

    // An image that cannot be read still hides the glyph.
    badge->setProperty(
        "source", QUrl::fromLocalFile(folder.filePath(QStringLiteral("missing.png"))));
    EXPECT_FALSE(glyph->isVisible());
}

TEST(Icon_badge, glows_when_accent_and_frame_are_opaque)
{
    Controls_test_view view;
    QQuickItem* const badge = view.load(
        "import QtQuick\nimport KZR_Framework\n"
        "KZR_IconBadge { frame_color: '#303030'; account_accent: '#40a0ff'; border_width: 1;"
        " border_color: 'black'; radius: 3 }\n");
    ASSERT_NE(badge, nullptr);
    QQuickItem* const surface = find_item(badge, QStringLiteral("account_icon_surface"));
    ASSERT_NE(surface, nullptr);
    EXPECT_TRUE(badge->property("accent_visible").toBool());
    // The border does not widen the surface: it stays at the default 20.
    EXPECT_DOUBLE_EQ(surface->width(), 20);
    EXPECT_DOUBLE_EQ(surface->property("radius").toDouble(), 3);
    EXPECT_DOUBLE_EQ(border_width(surface), 1);
    // The frame stays opaque, so the change to false comes from the accent alone.
    badge->setProperty("account_accent", QColor(Qt::transparent));
    EXPECT_FALSE(badge->property("accent_visible").toBool());
}

} // namespace
