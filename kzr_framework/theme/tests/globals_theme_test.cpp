/*
 * Checks the KZR_Globals QML singleton from C++: its services, metrics, font names, palettes and
 * colour functions. The fixture registers a font singleton with fixed names, then each test gets
 * its own engine, from which globals() fetches the theme object. Properties are read by name and
 * functions are called through the JavaScript engine. Expected colours are worked out separately
 * with QColor and the small helpers below, and compared with a tolerance of one step per channel.
 * Dark mode is state of the engine's singleton, so tests switch it there and read the colours
 * again.
 */
#include "kzr_framework/theme/font_families.h"

#include <QColor>
#include <QJSValue>
#include <QQmlComponent>
#include <QQmlContext>
#include <QQmlEngine>
#include <QtQml>

#include <cmath>
#include <functional>
#include <gtest/gtest.h>
#include <memory>
#include <vector>

namespace {

// Type registration is process-wide while each test has a new engine, so the static guard
// registers once and the callback then creates one object for each engine that asks. The fixed
// names make the font checks independent of the shipped fonts.
void register_font_families()
{
    static bool const registered = [] {
        qmlRegisterSingletonType<KZR_Font_families>("KZR_Framework.Private", 1, 0,
            "KZR_FontFamilies", [](QQmlEngine*, QJSEngine*) -> QObject* {
                return new KZR_Font_families(
                    KZR_Font_family_names { QStringLiteral("Quvo"), QStringLiteral("Quvo Medium"),
                        QStringLiteral("Mono"), QStringLiteral("FA7 Regular"),
                        QStringLiteral("FA7 Solid"), QStringLiteral("FA7 Brands"),
                        QStringLiteral("Symbols"), QStringLiteral("JetBrains Mono") });
            });
        return true;
    }();
    (void)registered;
}

// The test framework builds a new fixture for each test, so a dark mode or service set in one test
// does not reach the next.
class Globals_theme : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Must come before the first globals() call, which loads the singleton and with it the
        // font names.
        register_font_families();
        engine.addImportPath(QStringLiteral("qrc:/kzr_framework/qml"));
    }

    // The first call creates the singleton and later calls return the same object, which the
    // engine owns. A load failure is recorded here but null is still returned, so most tests
    // assert on it before going on.
    QObject* globals()
    {
        auto* const object = engine.singletonInstance<QObject*>(
            QStringLiteral("KZR_Framework"), QStringLiteral("KZR_Globals"));
        EXPECT_NE(object, nullptr);
        return object;
    }

    QColor colour(char const* name) { return globals()->property(name).value<QColor>(); }

    // Calls a QML function with the singleton as its this object, converting the arguments to
    // script values and the result back. A script exception comes back as an error value, which
    // would otherwise turn into a meaningless colour, so it is reported here.
    QVariant call(char const* function, QVariantList const& arguments)
    {
        QJSValue const singleton = engine.toScriptValue(globals());
        QJSValueList values;
        for (QVariant const& argument : arguments)
            values.append(engine.toScriptValue(argument));
        QJSValue const result =
            singleton.property(QString::fromLatin1(function)).callWithInstance(singleton, values);
        EXPECT_FALSE(result.isError()) << result.toString().toStdString();
        return result.toVariant();
    }

    QQmlEngine engine;
};

// Qt's blend of a translucent colour over another.
QColor tint(QColor const& base, QColor const& over)
{
    // An opaque upper colour hides the base and a fully transparent one leaves it unchanged, so
    // both are returned exactly, without rounding.
    if (over.alpha() == 255)
        return over;
    if (over.alpha() == 0)
        return base;
    // Each channel is weighted by the upper colour's alpha. For #14ffffff over #ff353535 the alpha
    // is 20/255, so 53 becomes 53 * 235/255 + 20, about 69, and the result stays opaque.
    double const a = over.alphaF();
    double const keep = 1.0 - a;
    return QColor::fromRgbF(float(over.redF() * a + base.redF() * keep),
        float(over.greenF() * a + base.greenF() * keep),
        float(over.blueF() * a + base.blueF() * keep), float(a + keep * base.alphaF()));
}

// Eight-digit colours put alpha first, so #7fcacaca is a half transparent grey, while six digits
// mean opaque.
QColor c(char const* text)
{
    return QColor::fromString(QLatin1StringView(text));
}

// QColor takes the factor as a whole percentage. Rounding matters because a product such as 1.15 *
// 100 falls just under 115 in floating point and would be cut to 114.
QColor lighter(char const* text, double factor)
{
    return c(text).lighter(qRound(factor * 100.0));
}

QColor darker(char const* text, double factor)
{
    return c(text).darker(qRound(factor * 100.0));
}

// Both colours are brought to RGB first so that their channels can be compared. One step of
// difference in each channel is accepted, because blending and scaling round in different places.
void expect_colour(QColor const& actual, QColor const& expected, char const* name)
{
    QColor const a = actual.toRgb();
    QColor const e = expected.toRgb();
    bool const close = std::abs(a.red() - e.red()) <= 1 && std::abs(a.green() - e.green()) <= 1
        && std::abs(a.blue() - e.blue()) <= 1 && std::abs(a.alpha() - e.alpha()) <= 1;
    EXPECT_TRUE(close) << name << ": " << a.name(QColor::HexArgb).toStdString() << " instead of "
                       << e.name(QColor::HexArgb).toStdString();
}

// One theme property with the colour expected in each mode.
struct Colour_case {
    char const* property;
    QColor light;
    QColor dark;
};

TEST_F(Globals_theme, follows_the_root_context_services_until_assigned)
{
    ASSERT_NE(globals(), nullptr);
    // The fixture's engine has no context properties set, so the startup values and the services
    // that follow them must all be null, not an error.
    for (char const* name : { "startup_manager", "startup_utils", "startup_provider_color_service",
             "manager", "utils", "provider_color_service" })
        EXPECT_EQ(globals()->property(name).value<QObject*>(), nullptr) << name;

    // A second engine is needed because the fixture's singleton already exists. Here the context
    // properties are in place before the singleton is created.
    QQmlEngine second;
    second.addImportPath(QStringLiteral("qrc:/kzr_framework/qml"));
    QObject manager;
    QObject utils;
    QObject colours;
    second.rootContext()->setContextProperty(QStringLiteral("kzr_startup_manager"), &manager);
    second.rootContext()->setContextProperty(QStringLiteral("kzr_startup_utils"), &utils);
    second.rootContext()->setContextProperty(
        QStringLiteral("kzr_startup_provider_color_service"), &colours);
    auto* const wired = second.singletonInstance<QObject*>(
        QStringLiteral("KZR_Framework"), QStringLiteral("KZR_Globals"));
    ASSERT_NE(wired, nullptr);
    // Each engine has its own singleton, so the services set here do not leak into the fixture's
    // one.
    EXPECT_NE(wired, globals());
    EXPECT_EQ(wired->property("manager").value<QObject*>(), &manager);
    EXPECT_EQ(wired->property("utils").value<QObject*>(), &utils);
    EXPECT_EQ(wired->property("provider_color_service").value<QObject*>(), &colours);
    QObject other;
    // Assigning replaces the value taken from the context, while startup_manager keeps the
    // original object.
    EXPECT_TRUE(wired->setProperty("manager", QVariant::fromValue<QObject*>(&other)));
    EXPECT_EQ(wired->property("manager").value<QObject*>(), &other);
    EXPECT_EQ(wired->property("startup_manager").value<QObject*>(), &manager);
}

TEST_F(Globals_theme, reads_switches_metrics_and_font_families)
{
    QObject* const theme = globals();
    ASSERT_NE(theme, nullptr);
    EXPECT_FALSE(theme->property("dark_mode").toBool());
    EXPECT_EQ(theme->property("animation_speed_factor").toDouble(), 1.0);
    EXPECT_EQ(theme->property("logical_line_width").toDouble(), 1.0);
    EXPECT_EQ(theme->property("control_radius").toDouble(), 4.0);
    EXPECT_EQ(theme->property("control_height").toInt(), 30);
    EXPECT_EQ(theme->property("reference_font_size_px").toDouble(), 14.0);
    EXPECT_EQ(theme->property("side_column_spacing").toInt(), 10);
    EXPECT_EQ(theme->property("max_side_columns").toInt(), 4);
    expect_colour(colour("bright_red"), c("#eb1c23"), "bright_red");
    struct Font {
        char const* property;
        char const* family;
    };
    // The expected names are those given in register_font_families(). Each is different, so a
    // property wired to the wrong family shows up.
    for (Font const font : { Font { "font_quvo_name", "Quvo" },
             Font { "font_quvo_medium_name", "Quvo Medium" }, Font { "font_mono_name", "Mono" },
             Font { "font_jetbrains_mono_name", "JetBrains Mono" },
             Font { "font_fa7_regular_name", "FA7 Regular" },
             Font { "font_fa7_solid_name", "FA7 Solid" },
             Font { "font_fa7_brands_name", "FA7 Brands" },
             Font { "font_symbols_name", "Symbols" } })
        EXPECT_EQ(theme->property(font.property).toString(), QString::fromLatin1(font.family))
            << font.property;
    // Read-only stays read-only.
    EXPECT_FALSE(theme->setProperty("control_height", 31));
    // The refused write must also leave the old value in place.
    EXPECT_EQ(theme->property("control_height").toInt(), 30);
}

TEST_F(Globals_theme, switches_palettes_and_derived_colours_with_dark_mode)
{
    // Derived colours are written as the operation that gives them, so the base colour and the
    // factor stay visible. A change to a palette entry in the theme may therefore need several
    // rows changed here.
    std::vector<Colour_case> const cases = {
        { "primary_text", c("#ff6d6f72"), c("#ffe6e6e6") },
        { "strong_text", c("#ff000000"), c("#ffe6e6e6") },
        { "status_bar_background", c("#ff6d6f72"), c("#ff202020") },
        { "surface_button_base", c("#ffffff"), c("#ff2c2c2c") },
        { "surface_button_disabled", c("#7fcacaca"), tint(c("#ff353535"), c("#14ffffff")) },
        { "panel_alt_button_hover", c("#eaeaff"), lighter("#ff292929", 1.2) },
        // A darker factor below one lightens.
        { "panel_alt_button_checked", c("#f5f5f5"), darker("#ff292929", 0.9) },
        { "status_bar_hover", c("#ffdadaef"), tint(c("#ff202020"), c("#38ffffff")) },
        { "status_bar_font", c("#f2ebba"), c("#ffe6e6e6") },
        { "separator_line", darker("#ffe1e7ea", 1.18), lighter("#ff202020", 2.0) },
        { "separator_line_emphasis", darker("#ffe1e7ea", 1.3), lighter("#ff202020", 2.1) },
        { "control_focus", c("#638ceb"), c("#ff8094b0") },
        { "window_overlay", tint(c("#ffe1e7ea"), c("#14000000")),
            tint(c("#ff181818"), c("#14ffffff")) },
        { "switch_border", c("#ffdadada"), tint(c("#ff353535"), c("#66ffffff")) },
        { "panel_border", c("#ffaaaaaa"), lighter("#ff202020", 1.6) },
        { "panel_primary_background", c("#ffe1e7ea"), c("#ff202020") },
        { "header_bar_background", c("#ffeaeaea"), c("#ff202020") },
        { "combo_highlight_light", tint(c("#ffeaeaea"), c("#3388aaff")),
            tint(c("#ff2c2c2c"), c("#3388aaff")) },
        { "combo_popup_item_highlight", tint(c("#ffeaeaea"), c("#3388aaff")), c("#ff707070") },
        { "combo_popup_item_idle", c("#ffeaeaea"), c("#ff202020") },
        { "titlebar_button_pressed", tint(c("#ff637980"), c("#47000000")),
            tint(c("#ff202020"), c("#47ffffff")) },
        { "chrome_content_overlay", c("transparent"), c("#ff181818") },
        { "text_field_border_idle", darker("#ffdadada", 1.05), lighter("#ff353535", 1.2) },
        { "tab_background_selected", c("#ffe1e7ea"), c("#ff202020") },
        { "tab_background_inactive", c("#fff0f0f0"), c("#ff202020") },
        { "tab_text_inactive", c("#808080"), c("#ff858585") },
        { "selection_text", c("#ffffff"), c("#ffe6e6e6") },
        { "log_meta_text", c("#6B7280"), lighter("#ff858585", 1.3) },
        { "log_selection_highlight", c("#d0e0ff"), tint(c("#ff292929"), c("#1f4d70b3")) },
        { "link_hover_overlay", QColor::fromRgbF(0.22f, 0.46f, 0.9f, 0.32f),
            QColor::fromRgbF(0.46f, 0.62f, 0.9f, 0.38f) },
        { "splitter_hover",
            [] {
                // The light and dark focus colours with their alpha set to 0.55; the colour
                // channels stay as they are.
                QColor colour = c("#638ceb");
                colour.setAlphaF(0.55f);
                return colour;
            }(),
            [] {
                QColor colour = c("#ff8094b0");
                colour.setAlphaF(0.55f);
                return colour;
            }() },
        { "side_column_scrollbar_thumb", darker("#638ceb", 1.15), c("#ff8094b0") },
        { "disabled_text", c("#808080"), c("#ff858585") },
        { "icon_text", c("#ff6d6f72"), c("#ffe6e6e6") },
        { "secondary_text", c("#666666"), c("#ffe6e6e6") },
    };
    QObject* const theme = globals();
    ASSERT_NE(theme, nullptr);
    // The third pass returns to light, which shows that the bindings also recover and that nothing
    // from dark mode sticks.
    for (bool const dark : { false, true, false }) {
        SCOPED_TRACE(dark ? "dark" : "light");
        ASSERT_TRUE(theme->setProperty("dark_mode", dark));
        for (Colour_case const& entry : cases)
            expect_colour(colour(entry.property), dark ? entry.dark : entry.light, entry.property);
        QVariantMap const palette = theme->property("theme").toMap();
        // Fixes the number of palette entries, so adding or removing one in the theme has to be
        // matched here.
        EXPECT_EQ(palette.size(), 23);
        // Compared as text, so the spelling of the palette entry counts as well, including its
        // leading alpha digits.
        EXPECT_EQ(palette.value(QStringLiteral("window_background")).toString(),
            dark ? QStringLiteral("#ff181818") : QStringLiteral("#ffe1e7ea"));
        // The active palette must equal the one for the current mode in full, not just in the
        // entry checked above.
        EXPECT_EQ(palette, theme->property(dark ? "dark_palette" : "light_palette").toMap());
        EXPECT_EQ(theme->property("branding_logo_source").toString(),
            dark ? QStringLiteral("qrc:/rc/sembranova_logo_dark.png")
                 : QStringLiteral("qrc:/rc/sembranova_logo.png"));
    }
}

TEST_F(Globals_theme, repaints_bound_components_when_dark_mode_flips)
{
    QQmlComponent component(&engine);
    // Covers three kinds of binding: a derived property, an entry of the active palette, and a
    // function call. The last one updates only if the mode read inside the function is tracked as
    // a dependency of the binding.
    component.setData(R"(import QtQuick
import KZR_Framework
QtObject {
    property color text: KZR_Globals.primary_text
    property color window: KZR_Globals.theme.window_background
    property color edge: KZR_Globals.separator_line_color(KZR_Globals.theme.panel_background, 0)
})",
        QUrl());
    std::unique_ptr<QObject> consumer(component.create());
    ASSERT_TRUE(consumer) << component.errorString().toStdString();
    expect_colour(consumer->property("text").value<QColor>(), c("#ff6d6f72"), "text");
    // Nothing is reloaded after this; the same object must show the new colours through its
    // bindings alone.
    globals()->setProperty("dark_mode", true);
    expect_colour(consumer->property("text").value<QColor>(), c("#ffe6e6e6"), "text");
    expect_colour(consumer->property("window").value<QColor>(), c("#ff181818"), "window");
    // At level 0 the dark panel background is lightened by a factor of 2, so its grey value goes
    // from 32 to 64.
    expect_colour(consumer->property("edge").value<QColor>(), lighter("#ff202020", 2.0), "edge");
}

TEST_F(Globals_theme, computes_separator_and_edge_colours)
{
    ASSERT_NE(globals(), nullptr);
    QColor const base = c("#ff808080");
    for (bool const dark : { false, true }) {
        SCOPED_TRACE(dark ? "dark" : "light");
        globals()->setProperty("dark_mode", dark);
        // The separator is darkened in light mode and lightened in dark mode, with a stronger
        // factor at level 1. In light mode the grey value 128 becomes about 108 at level 0 and
        // about 98 at level 1.
        QColor const level_0 = dark ? base.lighter(200) : base.darker(118);
        QColor const level_1 = dark ? base.lighter(210) : base.darker(130);
        expect_colour(call("separator_line_color", { base, 0 }).value<QColor>(), level_0, "0");
        expect_colour(call("separator_line_color", { base, 1 }).value<QColor>(), level_1, "1");
        // Strict comparison: the digit as a string is not level 1.
        expect_colour(call("separator_line_color", { base, QStringLiteral("1") }).value<QColor>(),
            level_0, "\"1\"");

        // Read again in each pass, because both colours change with the mode.
        QColor const focus = colour("control_focus");
        QColor const emphasis = colour("separator_line_emphasis");
        // One control state with the edge expected from control_edge and from input_edge.
        struct Edge {
            bool enabled;
            bool focused;
            bool hovered;
            QColor control;
            QColor input;
        };
        // The hover edge is the focus colour at the given alpha laid over the emphasised separator
        // colour.
        auto hovered = [&](float alpha) {
            QColor over = focus;
            over.setAlphaF(alpha);
            return tint(emphasis, over);
        };
        // The rows fix the priority: a disabled control ignores focus and hover, focus wins over
        // hover, and hover alone gives a blend. Only that blend differs between the two functions,
        // 0.28 for controls and 0.5 for inputs.
        for (Edge const& edge : { Edge { true, true, true, focus, focus },
                 Edge { true, false, true, hovered(0.28f), hovered(0.5f) },
                 Edge { true, false, false, emphasis, emphasis },
                 Edge { false, true, true, emphasis, emphasis } }) {
            SCOPED_TRACE(testing::Message() << edge.enabled << edge.focused << edge.hovered);
            expect_colour(
                call("control_edge", { edge.enabled, edge.focused, edge.hovered }).value<QColor>(),
                edge.control, "control_edge");
            expect_colour(
                call("input_edge", { edge.enabled, edge.focused, edge.hovered }).value<QColor>(),
                edge.input, "input_edge");
        }
        // Light mode gives a fixed colour whatever the base, while dark mode lightens the base by
        // 15 percent, so the grey value 128 becomes about 147.
        expect_colour(call("panel_alt_button_hover_color", { base }).value<QColor>(),
            dark ? base.lighter(115) : c("#eaeaff"), "panel_alt_button_hover_color");
    }
}

} // namespace
