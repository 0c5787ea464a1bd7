/*
 * Checks Plot_widget from both sides, through its C++ methods and through the property system that
 * QML uses. Most tests share a fixture that loads a scene with one 400 by 400 plot, and many
 * literal expectations are worked out from that size. Signals are counted with spies, and the
 * series, configuration and hover counters are compared before and after a call, so a test fails
 * on a missing notification as well as on a surplus one. Heights and widths that glide are awaited
 * by polling, which lets the event loop run. The last test opens a real window and reads back a
 * pixel.
 */
#include "kzr/plot/plot_widget.h"
#include "plot_widget_test_view.h"
#include "test_support/message_recorder.h"

#include <QImage>
#include <QQmlProperty>
#include <QSignalSpy>
#include <QTest>

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <gtest/gtest.h>
#include <limits>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

namespace kzr::plot {
namespace {

using test::Plot_widget_test_view;
using test::wait_until;

// Rendering needs a QRhi, which the offscreen platform's software scene graph lacks.
bool const platform_chosen = [] {
    // Runs during static initialisation, because Qt reads the platform name when the application
    // object is built and a later change would have no effect. A platform chosen by the caller is
    // kept; without a display nothing is set.
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM") && !qEnvironmentVariableIsEmpty("DISPLAY"))
        qputenv("QT_QPA_PLATFORM", "xcb");
    // The value itself carries nothing; it gives the lambda a constant to initialise, which is
    // what makes it run before main.
    return true;
}();

// The fixed size matters: with a 14 pixel label band and a 30 pixel preview it leaves a plot area
// 356 pixels high, a figure the hover test relies on. The object name is the key by which the
// tests look the widget up.
constexpr char const* one_plot_qml = R"(
    import QtQuick
    import KzrPlot 1.0
    Item {
        width: 400; height: 400
        PlotWidget { objectName: "plot"; width: 400; height: 400; sampleCount: 1 }
    }
)";

// A series with a name but neither samples nor access policy. That is enough for tests of storage,
// revisions and hover, where no value is read.
std::shared_ptr<series_data_t> series_named(std::string name)
{
    auto series = std::make_shared<series_data_t>();
    series->name = std::move(name);
    return series;
}

// Times are nanoseconds: a sample at 200'000'000 is found at 200 ms by the cursor queries.
struct Sample {
    long long t = 0;
    float v = 0.0f;
};

// A drawn series over the samples, as the controllers build them.
std::shared_ptr<series_data_t> series_of(std::vector<Sample> samples, std::string name = "s",
    std::int32_t hold_previous = 0, std::int32_t stack_group = 0)
{
    // The source is typed on Sample, while the series reads it through the erased policy made from
    // the two member pointers below. Both must describe the same struct, or times and values would
    // be read from the wrong places.
    auto source = std::make_shared<Vector_data_source<Sample>>();
    source->set_data(std::move(samples));
    auto series = std::make_shared<series_data_t>();
    series->name = std::move(name);
    series->style = Display_style::LINE;
    series->hold_previous = hold_previous;
    series->stack_group = stack_group;
    // The cursor test reads this colour back as 255, 127, 0, 255: the half component gives 127.5,
    // which is cut down, not rounded up.
    series->color = { 1.0f, 0.5f, 0.0f, 1.0f };
    series->data_source = source;
    series->access = make_access_policy(&Sample::t, &Sample::v).erase();
    return series;
}

// Builds a fresh scene for each test, so revisions start at zero and no series or setting leaks
// from one test into the next.
class Plot_widget_test : public ::testing::Test {
protected:
    // A fatal failure here keeps the test body from running, so the bodies can use m_plot without
    // checking it again.
    void SetUp() override
    {
        m_view = std::make_unique<Plot_widget_test_view>(one_plot_qml);
        m_plot = m_view->widget(QStringLiteral("plot"));
        ASSERT_NE(m_plot, nullptr);
    }

    // Owns the scene the widget lives in, and so must outlive any use of m_plot.
    std::unique_ptr<Plot_widget_test_view> m_view;
    // Borrowed from the scene in m_view; the fixture does not delete it.
    Plot_widget* m_plot = nullptr;
};

TEST_F(Plot_widget_test, starts_with_the_default_view_through_qml)
{
    Plot_widget& p = *m_plot;
    // The time properties are in milliseconds while the C++ getters are in nanoseconds. The 10000
    // read below is therefore 10'000'000'000 in t_max(), the limit that the time window test runs
    // into.
    EXPECT_EQ(QQmlProperty::read(&p, "t_min").toLongLong(), 0);
    EXPECT_EQ(QQmlProperty::read(&p, "t_max").toLongLong(), 10000);
    EXPECT_EQ(QQmlProperty::read(&p, "t_available_min").toLongLong(), 0);
    EXPECT_EQ(QQmlProperty::read(&p, "t_available_max").toLongLong(), 10000);
    EXPECT_EQ(QQmlProperty::read(&p, "v_min").toFloat(), -1.0f);
    EXPECT_EQ(QQmlProperty::read(&p, "v_max").toFloat(), 1.0f);
    // The manual range is stored apart from the range shown: with the automatic range on and
    // nothing rendered yet, -1 to 1 is shown although 0 to 5 is stored.
    EXPECT_EQ(p.manual_v_range(), std::pair(0.0f, 5.0f));
    EXPECT_TRUE(QQmlProperty::read(&p, "v_auto").toBool());
    // -1 is how the property spells an automatic choice; other values name a fixed order.
    EXPECT_EQ(QQmlProperty::read(&p, "lcd_subpixel_order").toInt(), -1);
    EXPECT_EQ(QQmlProperty::read(&p, "scaling_factor").toDouble(), 1.0);
    EXPECT_EQ(QQmlProperty::read(&p, "vbar_width_px").toDouble(), 0.0);
    EXPECT_TRUE(QQmlProperty::read(&p, "hovered_series_id").isNull());
    EXPECT_EQ(QQmlProperty::read(&p, "preview_height_collapsed").toDouble(), 30.0);
    EXPECT_EQ(p.visible_info(), 3);
    EXPECT_EQ(p.series_revision(), 0u);
    EXPECT_EQ(p.config_revision(), 0u);
    EXPECT_EQ(p.font_px(), 10.0);
    EXPECT_EQ(p.label_band_px(), 14.0);
    // This value comes from the QML text, so it also shows that the scene's own settings reached
    // the widget.
    EXPECT_EQ(p.sampleCount(), 1);
    // Without this flag the scene graph would not ask the item for anything to draw.
    EXPECT_TRUE(p.flags() & QQuickItem::ItemHasContents);
}

// Written one after another on one widget: what is read back, how many notifications and how far
// the configuration revision moves. An unchanged value neither signals nor counts.
TEST_F(Plot_widget_test, property_writes_compare_store_and_notify)
{
    // Signals and revision steps are listed separately because they can differ: v_auto, info_text
    // and collapse_hidden_preview notify without being part of the configuration revision.
    struct Step {
        char const* property;
        char const* notify;
        QVariant write;
        QVariant read;
        int signals;
        std::uint64_t config_steps;
    };
    // The order is part of the test, since each row starts from what the rows before left. Writing
    // 1.7 to grid_visibility stores 1.0 and -2.0 stores 0.0, so the following 0.0 is no change.
    // Writing 3.0 to preview_visibility is silent because it clamps to the 1.0 already there. A
    // line width of -3.0 is kept as given, and the unknown subpixel order 7 becomes 0.
    Step const steps[] = {
        { "dark_mode", "dark_mode_changed", true, true, 1, 1 },
        { "dark_mode", "dark_mode_changed", true, true, 0, 0 },
        { "grid_visibility", "grid_visibility_changed", 0.25, 0.25, 1, 1 },
        { "grid_visibility", "grid_visibility_changed", 1.7, 1.0, 1, 1 },
        { "grid_visibility", "grid_visibility_changed", -2.0, 0.0, 1, 1 },
        { "grid_visibility", "grid_visibility_changed", 0.0, 0.0, 0, 0 },
        { "preview_visibility", "preview_visibility_changed", 3.0, 1.0, 0, 0 },
        { "preview_visibility", "preview_visibility_changed", 0.5, 0.5, 1, 1 },
        { "line_width_px", "line_width_px_changed", 2.5, 2.5, 1, 1 },
        { "line_width_px", "line_width_px_changed", -3.0, -3.0, 1, 1 },
        { "lcd_subpixel_order", "lcd_subpixel_order_changed", -1, -1, 0, 0 },
        { "lcd_subpixel_order", "lcd_subpixel_order_changed", 7, 0, 1, 1 },
        { "lcd_subpixel_order", "lcd_subpixel_order_changed", 0, 0, 0, 0 },
        { "lcd_subpixel_order", "lcd_subpixel_order_changed", 2, 2, 1, 1 },
        { "lcd_subpixel_order", "lcd_subpixel_order_changed", -1, -1, 1, 1 },
        { "v_auto", "v_auto_changed", false, false, 1, 0 },
        { "v_auto", "v_auto_changed", false, false, 0, 0 },
        { "info_text", "info_text_changed", QStringLiteral("cpu"), QStringLiteral("cpu"), 1, 0 },
        { "info_text", "info_text_changed", QStringLiteral("cpu"), QStringLiteral("cpu"), 0, 0 },
        { "collapse_hidden_preview", "collapse_hidden_preview_changed", true, true, 1, 0 },
    };
    for (Step const& step : steps) {
        SCOPED_TRACE(std::string(step.property) + " = " + step.write.toString().toStdString());
        // The leading 2 is what Qt's SIGNAL macro puts before a signature. The string form of the
        // spy needs it, and it lets the signal be picked by name from the table.
        QByteArray const signature = QByteArray("2") + step.notify + "()";
        QSignalSpy spy(m_plot, signature.constData());
        // Taken anew for each row, so the table can state steps rather than running totals.
        std::uint64_t const revision = m_plot->config_revision();
        // The write reports false for an unknown or read-only property, which catches a misspelt
        // name before the comparisons below could mislead.
        ASSERT_TRUE(QQmlProperty::write(m_plot, QString::fromLatin1(step.property), step.write));
        EXPECT_EQ(QQmlProperty::read(m_plot, QString::fromLatin1(step.property)), step.read);
        EXPECT_EQ(spy.count(), step.signals);
        EXPECT_EQ(m_plot->config_revision() - revision, step.config_steps);
    }
    // The last subpixel write was -1, so the request must be back to automatic after having held
    // fixed orders.
    EXPECT_EQ(m_plot->config().lcd_request.automatic, true);
    EXPECT_EQ(m_plot->series_revision(), 0u);
}

TEST_F(Plot_widget_test, qml_bindings_drive_the_configuration_and_see_its_signals)
{
    // The root's properties are bound in both directions: dark feeds the plot, while shown and
    // limit_changes depend on the plot's own signals.
    Plot_widget_test_view view(R"(
        import QtQuick
        import KzrPlot 1.0
        Item {
            property bool dark: false
            property int limit_changes: 0
            property string shown: plot.info_text
            PlotWidget {
                id: plot
                objectName: "plot"
                dark_mode: parent.dark
                info_text: parent.dark ? "night" : "day"
                onT_limits_changed: parent.limit_changes += 1
            }
        }
    )");
    Plot_widget* plot = view.widget(QStringLiteral("plot"));
    ASSERT_NE(plot, nullptr);
    EXPECT_FALSE(plot->dark_mode());
    // Read after loading, because the initial bindings may already have moved the revision.
    std::uint64_t const revision = plot->config_revision();
    view.root()->setProperty("dark", true);
    EXPECT_TRUE(plot->dark_mode());
    // Two bound properties change with dark, yet the revision moves by one, since the info text is
    // not counted as configuration.
    EXPECT_EQ(plot->config_revision(), revision + 1);
    // shown is re-evaluated when info_text announces its change, so the new text here proves that
    // the notification reached QML.
    EXPECT_EQ(view.root()->property("shown").toString(), QStringLiteral("night"));
    plot->set_t_range(1'000'000'000, 2'000'000'000);
    // Both ends of the window moved, but they are announced together by one signal.
    EXPECT_EQ(view.root()->property("limit_changes").toInt(), 1);
}

TEST_F(Plot_widget_test, series_changes_step_the_series_revision_once_per_call)
{
    QSignalSpy config_spy(m_plot, &Plot_widget::dark_mode_changed);
    // An empty batch is no change and must not cost a revision.
    m_plot->apply_series_updates({});
    EXPECT_EQ(m_plot->series_revision(), 0u);

    // A batch counts as one step however many series it holds, here three.
    m_plot->apply_series_updates(
        { { 1, series_named("a") }, { 2, series_named("b") }, { 3, series_named("c") } });
    EXPECT_EQ(m_plot->series_revision(), 1u);
    EXPECT_EQ(m_plot->get_series_snapshot().size(), 3u);

    // The same id twice in one call: the later entry wins, still one step.
    m_plot->apply_series_updates({ { 1, series_named("first") }, { 1, series_named("second") } });
    EXPECT_EQ(m_plot->series_revision(), 2u);
    EXPECT_EQ(m_plot->get_series_snapshot().at(1)->name, "second");

    // A null series is stored under its id instead of being dropped, so code that walks a snapshot
    // has to expect null entries.
    m_plot->add_series(5, nullptr);
    auto snapshot = m_plot->get_series_snapshot();
    ASSERT_TRUE(snapshot.contains(5));
    EXPECT_EQ(snapshot.at(5), nullptr);
    EXPECT_EQ(m_plot->series_revision(), 3u);

    m_plot->remove_series(5);
    EXPECT_FALSE(m_plot->get_series_snapshot().contains(5));
    // Removing an unknown id still counts: the revision goes from 3 to 5 over the two removals,
    // although the second found nothing.
    m_plot->remove_series(99);
    EXPECT_EQ(m_plot->series_revision(), 5u);

    m_plot->clear();
    EXPECT_TRUE(m_plot->get_series_snapshot().empty());
    EXPECT_EQ(m_plot->series_revision(), 6u);
    // Series and configuration have separate counters; none of the calls above may touch the other
    // one.
    EXPECT_EQ(m_plot->config_revision(), 0u);
}

TEST_F(Plot_widget_test, added_series_are_cloned_so_later_changes_do_not_reach_the_plot)
{
    auto source = std::make_shared<Vector_data_source<float>>();
    // A derived type is used on purpose, so that a copy made as the base class would be noticed by
    // the cast below.
    auto series = std::make_shared<rhi_series_data_t>();
    series->name = "load";
    series->data_source = source;
    // The copy is taken in this call, so the two assignments after it change the caller's object
    // alone.
    m_plot->add_series(1, series);
    series->name = "changed";
    series->enabled = false;

    auto const stored = m_plot->get_series_snapshot().at(1);
    EXPECT_NE(stored.get(), series.get());
    EXPECT_EQ(stored->name, "load");
    EXPECT_TRUE(stored->enabled);
    // The dynamic type survives the copy; the sample data is shared, not copied.
    EXPECT_NE(dynamic_cast<rhi_series_data_t const*>(stored.get()), nullptr);
    // Compares addresses, not contents: samples appended to the source later remain visible to the
    // plot without adding the series again.
    EXPECT_EQ(stored->data_source.source, source.get());
}

TEST_F(Plot_widget_test, changes_of_what_is_drawn_make_a_reported_hover_stale)
{
    // The change is a callable, so one loop can put very different setters through the same
    // checks.
    struct Case {
        char const* name;
        std::function<void(Plot_widget&)> change;
    };
    // The cases run on one widget and build on each other: the second removes the series the first
    // added. Width, value bar and the automatic switch are changed relative to their present
    // value, so they always differ. Setting the same configuration, or the default manual range of
    // 0 to 5, must drop the hover as well.
    Case const cases[] = {
        { "series", [](Plot_widget& p) { p.add_series(1, series_named("a")); } },
        { "series removed", [](Plot_widget& p) { p.remove_series(1); } },
        { "configuration", [](Plot_widget& p) { p.set_config(p.config()); } },
        { "time window", [](Plot_widget& p) { p.set_t_range(0, 5); } },
        { "value range", [](Plot_widget& p) { p.set_v_range(0, 5); } },
        { "automatic range", [](Plot_widget& p) { p.set_v_auto(!p.v_auto()); } },
        { "value bar", [](Plot_widget& p) { p.set_vbar_width(p.vbar_width_qml() + 10); } },
        { "size", [](Plot_widget& p) { p.setWidth(p.width() + 10); } },
        { "view reset", [](Plot_widget& p) { p.reset_view_state(); } },
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.name);
        // Set before the spy is made, so the one signal counted below belongs to the change and
        // not to this call.
        m_plot->set_hovered_series_id(4);
        QSignalSpy spy(m_plot, &Plot_widget::hovered_series_id_changed);
        std::uint64_t const generation = m_plot->area_hover_generation();
        c.change(*m_plot);
        // Asks for growth rather than one exact step, which leaves a setter free to raise the
        // counter more than once.
        EXPECT_GT(m_plot->area_hover_generation(), generation);
        EXPECT_EQ(spy.count(), 1);
        EXPECT_TRUE(QQmlProperty::read(m_plot, "hovered_series_id").isNull());
    }
    // After nine invalidations a newly reported hover must still be accepted.
    m_plot->set_hovered_series_id(4);
    EXPECT_EQ(QQmlProperty::read(m_plot, "hovered_series_id").toInt(), 4);
}

TEST_F(Plot_widget_test, set_config_counts_once_and_signals_the_fields_that_changed)
{
    QSignalSpy dark(m_plot, &Plot_widget::dark_mode_changed);
    QSignalSpy grid(m_plot, &Plot_widget::grid_visibility_changed);
    QSignalSpy preview(m_plot, &Plot_widget::preview_visibility_changed);
    QSignalSpy line(m_plot, &Plot_widget::line_width_px_changed);
    QSignalSpy lcd(m_plot, &Plot_widget::lcd_subpixel_order_changed);

    // Unlike a property write, set_config counts a revision even if the configuration is
    // identical; just the field signals depend on a real difference.
    m_plot->set_config(m_plot->config());
    EXPECT_EQ(m_plot->config_revision(), 1u);
    EXPECT_EQ(dark.count() + grid.count() + preview.count() + line.count() + lcd.count(), 0);

    // Starting from a copy of the current configuration keeps the fields not named here unchanged,
    // which the zero counts for grid and preview rely on.
    Plot_config config = m_plot->config();
    config.dark_mode = true;
    config.line_width_px = 3.0;
    config.base_font_px = 12.0;
    config.base_label_band_px = 20.0;
    config.lcd_request = { true, msdf_text::lcd::Resolved_lcd_subpixel_order::BGR };
    m_plot->set_config(config);
    EXPECT_EQ(m_plot->config_revision(), 2u);
    EXPECT_EQ(dark.count(), 1);
    EXPECT_EQ(line.count(), 1);
    EXPECT_EQ(grid.count(), 0);
    EXPECT_EQ(preview.count(), 0);
    // The order byte alone changed: the property still reads automatic, but it is announced.
    EXPECT_EQ(lcd.count(), 1);
    EXPECT_EQ(m_plot->lcd_subpixel_order(), -1);
    // The scaling factor is 1.0 by default, so the base font size and base band height come out
    // unchanged.
    EXPECT_EQ(m_plot->font_px(), 12.0);
    EXPECT_EQ(m_plot->label_band_px(), 20.0);
    EXPECT_EQ(m_plot->series_revision(), 0u);
}

TEST_F(Plot_widget_test, a_fixed_preview_height_applies_at_once_and_ends_a_glide)
{
    // 400 high gives the 30 pixel step at once; 700 high a later 150 that glides.
    EXPECT_DOUBLE_EQ(m_plot->preview_height(), 30.0);
    m_plot->setHeight(700);
    // The target is known as soon as the height changes, while the height shown follows later.
    // With 14 pixels of labels, 686 * 0.3 / 1.3 is about 158, which lands on the 150 step.
    EXPECT_DOUBLE_EQ(m_plot->preview_height_target(), 150.0);
    ASSERT_TRUE(wait_until([&] { return m_plot->preview_height() > 30.0; }));
    // The glide has to be under way here, neither waiting nor finished, or the fixed height would
    // have nothing to interrupt.
    ASSERT_LT(m_plot->preview_height(), 150.0);

    // Made in the middle of the glide. No event loop runs between here and the check, so no
    // animation step can add to the count.
    QSignalSpy spy(m_plot, &Plot_widget::preview_height_changed);
    Plot_config config = m_plot->config();
    config.fixed_preview_height = 40.0;
    m_plot->set_config(config);
    EXPECT_EQ(m_plot->preview_height(), 40.0);
    EXPECT_EQ(spy.count(), 1);
    // The glide would have reached 150 within its 250 ms.
    QTest::qWait(400);
    EXPECT_EQ(m_plot->preview_height(), 40.0);

    // Leaving the fixed height recalculates at once towards the computed target.
    config.fixed_preview_height = 0.0;
    m_plot->set_config(config);
    // The target is again the 150 for a 700 pixel item; the end value is reached exactly, so
    // comparing with == is sound.
    ASSERT_TRUE(wait_until([&] { return m_plot->preview_height() == 150.0; }));
}

TEST_F(Plot_widget_test, preview_heights_are_quantised_to_their_steps)
{
    struct Case {
        double item_height;
        double preview_max;
        double expected;
    };
    // The share is 0.3 / 1.3 of the height above the 14 pixel label band. For 400 that is about
    // 89.1, just short of the 90 step, so it drops to 30; for 420 it is about 93.7 and gives 90.
    // For 2000 it is about 458 and stops at 150. In the last row 0.3f is widened to double because
    // the difference from a double 0.3 would exceed the tolerance.
    Case const cases[] = {
        { 400, 150, 30 },
        { 420, 150, 90 },
        { 2000, 150, 150 },
        // Below the minimum the strip disappears.
        { 90, 150, 0 },
        // No maximum: not quantised, the plain share of the height above the label band.
        { 400, 0, 386 * double(0.3f) / (double(0.3f) + 1.0) },
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.item_height);
        // A new scene per case keeps the maximum set in one row from reaching the next.
        Plot_widget_test_view view(one_plot_qml);
        Plot_widget* plot = view.widget(QStringLiteral("plot"));
        ASSERT_NE(plot, nullptr);
        plot->set_preview_height_max(c.preview_max);
        // The height is passed in and the widget itself is not resized, so no glide is involved.
        EXPECT_NEAR(plot->compute_preview_height_px(c.item_height), c.expected, 1e-9);
        EXPECT_TRUE(std::isfinite(plot->compute_preview_height_px(c.item_height)));
    }
}

TEST_F(Plot_widget_test, reserved_height_and_collapsed_preview_follow_the_visibility)
{
    // The label band plus the preview strip.
    EXPECT_DOUBLE_EQ(m_plot->reserved_height(), 14.0 + 30.0);
    m_plot->setHeight(700);
    // Waits for the end of the glide, so that its steps are not counted by the spy made next.
    ASSERT_TRUE(wait_until([&] { return m_plot->preview_height() == 150.0; }));
    QSignalSpy spy(m_plot, &Plot_widget::preview_height_changed);
    m_plot->set_collapse_hidden_preview(true);
    m_plot->set_preview_visibility(0.5);
    EXPECT_EQ(spy.count(), 2);
    // Between the collapsed 30 and the full 150 the height follows the visibility linearly: one
    // half gives 90, and the reserved height becomes 104.
    EXPECT_DOUBLE_EQ(m_plot->preview_height(), 30.0 + (150.0 - 30.0) * 0.5);
    EXPECT_DOUBLE_EQ(QQmlProperty::read(m_plot, "reserved_height").toDouble(), 14.0 + 90.0);
}

TEST_F(Plot_widget_test, time_window_operations)
{
    QSignalSpy spy(m_plot, &Plot_widget::t_limits_changed);
    // Empty and reversed windows are ignored without a signal, for the visible and the available
    // range alike.
    m_plot->set_t_range(5, 5);
    m_plot->set_t_range(9, 5);
    m_plot->set_available_t_range(5, 5);
    EXPECT_EQ(spy.count(), 0);

    // set_t_range stores the window as given, outside the available range.
    m_plot->set_t_range(-4'000'000'001, 20'000'000'000);
    EXPECT_EQ(m_plot->t_min(), -4'000'000'001);
    // Conversion to milliseconds rounds down, not towards zero: -4'000'000'001 ns is -4000.000001
    // ms and reads as -4001.
    EXPECT_EQ(QQmlProperty::read(m_plot, "t_min").toLongLong(), -4001);
    EXPECT_EQ(QQmlProperty::read(m_plot, "t_max").toLongLong(), 20000);

    // adjust_t_to_target fits it in.
    m_plot->adjust_t_to_target(9'000'000'000, 11'000'000'000);
    // The window asked for is 2 s long and ends 1 s past the available 10 s. It is moved back as a
    // whole, so its length survives.
    EXPECT_EQ(m_plot->t_min(), 8'000'000'000);
    EXPECT_EQ(m_plot->t_max(), 10'000'000'000);

    // Sets no more than the available range. Applying it also refits the current window: 900 to
    // 1100 ends 100 beyond 1000 and moves to 800 to 1000.
    Plot_view view;
    view.t_available_range = time_range_t { 0, 1000 };
    m_plot->set_t_range(900, 1100);
    m_plot->set_view(view);
    EXPECT_EQ(m_plot->t_min(), 800);
    EXPECT_EQ(m_plot->t_max(), 1000);
    EXPECT_EQ(m_plot->t_available_max(), 1000);

    // Panning through the model: dragging right shows earlier times.
    m_plot->set_available_t_range(0, 10'000);
    m_plot->set_t_range(4000, 6000);
    spy.clear();
    // The first argument is the reference width and the second the distance dragged: 100 of 200
    // pixels is half the window of 2000, so it moves 1000 earlier.
    m_plot->adjust_t_from_mouse_diff(200.0, 100.0);
    EXPECT_EQ(spy.count(), 1);
    EXPECT_EQ(m_plot->t_min(), 3000);
    EXPECT_EQ(m_plot->t_max(), 5000);
    // A reference width of zero cannot turn pixels into time, so the call has to do nothing, not
    // even signal.
    m_plot->adjust_t_from_mouse_diff(0.0, 100.0);
    EXPECT_EQ(spy.count(), 1);
}

TEST_F(Plot_widget_test, can_zoom_in_above_a_tenth_of_a_second)
{
    struct Case {
        std::int64_t t_min;
        std::int64_t t_max;
        bool expected;
    };
    constexpr auto big = std::numeric_limits<std::int64_t>::max();
    // The limit is exclusive: exactly 100 ms is too narrow, one nanosecond more is enough. The
    // last row spans about twice what a signed 64-bit number can hold and must still count as
    // wide.
    Case const cases[] = {
        { 0, 100'000'000, false },
        { 0, 100'000'001, true },
        { -big, big, true },
    };
    for (Case const& c : cases) {
        m_plot->set_t_range(c.t_min, c.t_max);
        EXPECT_EQ(m_plot->can_zoom_in(), c.expected) << c.t_max;
    }
}

TEST_F(Plot_widget_test, value_range_targets_and_the_automatic_switch)
{
    QSignalSpy auto_spy(m_plot, &Plot_widget::v_auto_changed);
    QSignalSpy limits(m_plot, &Plot_widget::v_limits_changed);
    // An empty target is widened about its centre, here to 64 float steps around 1.0, where
    // set_v_range would ignore it. Aiming at a target also turns the automatic range off.
    m_plot->adjust_v_to_target(1.0f, 1.0f);
    EXPECT_FALSE(m_plot->v_auto());
    EXPECT_EQ(auto_spy.count(), 1);
    EXPECT_EQ(limits.count(), 1);
    EXPECT_FLOAT_EQ(m_plot->v_max() - m_plot->v_min(), 64.0f * FLT_EPSILON);
    EXPECT_FLOAT_EQ((m_plot->v_max() + m_plot->v_min()) / 2.0f, 1.0f);

    Plot_config config = m_plot->config();
    config.v_floor_enabled = true;
    config.v_floor = 0.0f;
    m_plot->set_config(config);
    // With the floor at 0 the range from -5 to 5 is shifted up, not cut, so its span of 10 is
    // kept.
    m_plot->adjust_v_to_target(-5.0f, 5.0f);
    EXPECT_EQ(m_plot->current_v_range(), std::pair(0.0f, 10.0f));
    // Still one: the switch was already off after the first target.
    EXPECT_EQ(auto_spy.count(), 1);

    // set_v_range ignores unusable pairs and leaves the switch alone.
    limits.clear();
    m_plot->set_v_range(3.0f, 3.0f);
    m_plot->set_v_range(std::nanf(""), 3.0f);
    m_plot->set_v_range(4.0f, 3.0f);
    EXPECT_EQ(limits.count(), 0);
    m_plot->set_v_auto(true);
    m_plot->set_v_range(2.0f, 4.0f);
    EXPECT_TRUE(m_plot->v_auto());
    // The pair goes into the manual range even while the automatic range is on, ready for when it
    // is needed.
    EXPECT_EQ(m_plot->manual_v_range(), std::pair(2.0f, 4.0f));

    // While automatic, a valid rendered range is what is shown.
    m_plot->set_rendered_v_range(-7.0f, 7.0f);
    EXPECT_EQ(m_plot->current_v_range(), std::pair(-7.0f, 7.0f));
    // Drops the rendered range, so the stored manual range shows again although nothing rewrote
    // it.
    m_plot->reset_view_state();
    EXPECT_EQ(m_plot->current_v_range(), std::pair(2.0f, 4.0f));

    // Half the height dragged down shows values half a range higher.
    m_plot->adjust_v_from_mouse_diff(100.0f, 50.0f);
    EXPECT_EQ(m_plot->current_v_range(), std::pair(3.0f, 5.0f));
    // The pivot is a fraction of the range and 0.5 is its middle. Scaling by 2 around 4 turns 3 to
    // 5 into 2 to 6.
    m_plot->adjust_v_from_pivot_and_scale(0.5f, 2.0f);
    EXPECT_EQ(m_plot->current_v_range(), std::pair(2.0f, 6.0f));
    limits.clear();
    // A zero height or a zero scale would give an unusable range, so both calls are ignored
    // without a signal.
    m_plot->adjust_v_from_mouse_diff(0.0f, 50.0f);
    m_plot->adjust_v_from_pivot_and_scale(0.5f, 0.0f);
    EXPECT_EQ(limits.count(), 0);
}

TEST_F(Plot_widget_test, hover_points_are_kept_only_inside_the_plot_area)
{
    m_plot->set_vbar_width(50);
    // Checks that a direct setter takes effect at once; a width still gliding would shift the
    // right edge used by the cases.
    ASSERT_DOUBLE_EQ(m_plot->vbar_width_qml(), 50.0);
    // Plot area: x below 350, y below 400 - 14 - 30.
    struct Case {
        double x;
        double y;
        bool inside;
    };
    // The edges belong to the outside: x of 349 and y of 355 are the last whole pixels within, 350
    // and 356 are out. NaN fails as well, which needs care because ordinary comparisons with it
    // are false.
    Case const cases[] = {
        { 10, 10, true },
        { 349, 355, true },
        { 350, 10, false },
        { 10, 356, false },
        { -1, 10, false },
        { 10, std::nan(""), false },
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.x << ", " << c.y);
        // Makes the hover active again before each case, since an earlier point outside has ended
        // it.
        m_plot->set_area_hover_position(5, 5);
        ASSERT_TRUE(m_plot->area_hover_active());
        std::uint64_t const generation = m_plot->area_hover_generation();
        m_plot->set_area_hover_position(c.x, c.y);
        EXPECT_EQ(m_plot->area_hover_active(), c.inside);
        // Moving within the area keeps the generation; it is the loss of an active hover that
        // raises it.
        EXPECT_EQ(m_plot->area_hover_generation() > generation, !c.inside);
        if (c.inside) {
            auto const state = m_plot->read_render_state();
            ASSERT_TRUE(state.area_hover_norm);
            // Normalised by the full item width of 400, not by the 350 pixels of the plot area.
            EXPECT_DOUBLE_EQ(state.area_hover_norm->first, c.x / 400.0);
        }
    }
    // Without an active hover, a point outside changes nothing.
    m_plot->clear_area_hover();
    // Read after clearing, so that a step made by the clearing itself does not count.
    std::uint64_t const generation = m_plot->area_hover_generation();
    m_plot->set_area_hover_position(-1, -1);
    EXPECT_EQ(m_plot->area_hover_generation(), generation);
    EXPECT_FALSE(m_plot->read_render_state().area_hover_norm);
}

TEST_F(Plot_widget_test, value_bar_targets_are_clamped_and_glide_after_the_first)
{
    QSignalSpy spy(m_plot, &Plot_widget::vbar_width_changed);
    m_plot->setWidth(300);
    // Limited to half the item's width, so 1000 becomes 150 at 300 wide. As the first target it
    // applies at once.
    m_plot->apply_vbar_width_target(1000.0, false);
    EXPECT_EQ(m_plot->vbar_width_pixels(), 150.0);
    EXPECT_EQ(spy.count(), 1);
    // Clamps to the same 150, so there is nothing to announce.
    m_plot->apply_vbar_width_target(150.3, false);
    EXPECT_EQ(spy.count(), 1);
    // NaN and negative targets are ignored rather than clamped to zero.
    m_plot->apply_vbar_width_target(std::nan(""), false);
    m_plot->apply_vbar_width_target(-4.0, false);
    EXPECT_EQ(m_plot->vbar_width_pixels(), 150.0);

    m_plot->apply_vbar_width_target(50.0, false);
    // Read before the event loop has run: the new target is accepted, but the width has not begun
    // to move.
    EXPECT_EQ(m_plot->vbar_width_pixels(), 150.0);
    ASSERT_TRUE(wait_until([&] { return m_plot->vbar_width_pixels() == 50.0; }));
    // One signal came from the first target, so more than two means that the glide announced at
    // least one step besides its last.
    EXPECT_GT(spy.count(), 2);
    EXPECT_EQ(QQmlProperty::read(m_plot, "vbar_width_qml").toDouble(), 50.0);
}

TEST_F(Plot_widget_test, widgets_on_one_time_axis_move_together)
{
    Plot_widget_test_view view(R"(
        import QtQuick
        import KzrPlot 1.0
        Item {
            width: 400; height: 400
            PlotWidget { objectName: "first"; width: 400; height: 400 }
            PlotWidget { objectName: "second"; width: 400; height: 400 }
        }
    )");
    Plot_widget* first = view.widget(QStringLiteral("first"));
    Plot_widget* second = view.widget(QStringLiteral("second"));
    ASSERT_TRUE(first && second);
    // Set before the axis exists, because the check further down needs a window for the axis to
    // take over.
    first->set_t_range(2'000, 3'000);

    auto axis = std::make_unique<Plot_time_axis>();
    QSignalSpy axis_spy(first, &Plot_widget::time_axis_changed);
    // Written as a plain QObject pointer through the property system, the way QML would assign the
    // axis.
    ASSERT_TRUE(QQmlProperty::write(first, QStringLiteral("time_axis"),
        QVariant::fromValue(static_cast<QObject*>(axis.get()))));
    EXPECT_EQ(axis_spy.count(), 1);
    // An axis without a window takes the widget's.
    EXPECT_EQ(axis->t_min(), 2'000);
    EXPECT_EQ(axis->t_max(), 3'000);

    {
        // Lives in its own block so that it records the messages of these two calls and nothing
        // after them.
        corvantic::testing::Message_recorder recorder;
        second->attach_time_axis(nullptr);
        // The widget is its own partner here and has no axis yet, which leads to the second
        // message, not the null one.
        second->attach_time_axis(second);
        auto const messages = recorder.messages();
        ASSERT_EQ(messages.size(), 2);
        EXPECT_EQ(messages[0].text,
            QStringLiteral("kzr_plot: attach_time_axis called with null widget."));
        EXPECT_EQ(messages[1].text,
            QStringLiteral("kzr_plot: attach_time_axis called but other widget has no time axis."));
        EXPECT_EQ(second->time_axis(), nullptr);
    }
    // Takes the axis from the other widget together with its window; the second widget's own
    // window is given up.
    second->attach_time_axis(first);
    EXPECT_EQ(second->time_axis(), axis.get());
    EXPECT_EQ(second->t_min(), 2'000);

    // The change goes through the shared axis, so any attached widget can lead. Here the second
    // one moves the first.
    second->set_t_range(5'000, 8'000);
    EXPECT_EQ(first->t_min(), 5'000);
    EXPECT_EQ(first->t_max(), 8'000);

    // Value bars line up once the axis shares their width.
    first->set_vbar_width(40);
    axis->set_sync_vbar_width(true);
    EXPECT_EQ(second->vbar_width_pixels(), 40.0);

    QSignalSpy gone(second, &Plot_widget::time_axis_changed);
    // The axis dies while two widgets still refer to it. Both must let go of it and announce that,
    // or they would keep a dangling pointer.
    axis.reset();
    EXPECT_EQ(gone.count(), 1);
    EXPECT_EQ(second->time_axis(), nullptr);
    EXPECT_TRUE(QQmlProperty::read(first, "time_axis").value<QObject*>() == nullptr);
    // Back on its own window.
    second->set_t_range(1, 2);
    // The first widget keeps the window the axis last gave it and no longer follows the second.
    EXPECT_EQ(first->t_min(), 5'000);
}

TEST_F(Plot_widget_test, auto_adjust_fits_the_value_range_to_the_samples_in_the_window)
{
    struct Case {
        char const* name;
        bool anchor_zero;
        std::pair<float, float> expected;
    };
    // The samples in the window run from 2 to 10. Around the data, a tenth of that span of 8 is
    // added at both ends: 1.6 to 10.4. Anchored, the range is first extended to 0, so a tenth of
    // 10 goes on top to give 11, while the end at zero gets no margin.
    Case const cases[] = {
        { "anchored at zero", true, { 0.0f, 11.0f } },
        { "around the data", false, { 1.6f, 10.4f } },
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.name);
        m_plot->set_t_range(100, 400);
        // Outside the window: 50 and 500 do not count.
        m_plot->add_series(
            1, series_of({ { 50, 50 }, { 100, 2 }, { 200, 10 }, { 300, 6 }, { 500, -9 } }));
        // Turned on again before the spies are made, because the previous round ended with it off
        // and the signal for switching off is expected in both.
        m_plot->set_v_auto(true);
        QSignalSpy limits(m_plot, &Plot_widget::v_limits_changed);
        QSignalSpy automatic(m_plot, &Plot_widget::v_auto_changed);
        m_plot->auto_adjust_view(false, 0.1, c.anchor_zero);
        EXPECT_EQ(limits.count(), 1);
        EXPECT_EQ(automatic.count(), 1);
        EXPECT_FALSE(m_plot->v_auto());
        EXPECT_NEAR(m_plot->v_min(), c.expected.first, 1e-5);
        EXPECT_NEAR(m_plot->v_max(), c.expected.second, 1e-5);
        // The fitted range is stored as the manual one, which is why it stays once the automatic
        // range is off.
        EXPECT_EQ(m_plot->manual_v_range(), m_plot->current_v_range());
        EXPECT_EQ(m_plot->t_min(), 100);
    }

    // The window shrinks to the counted samples when asked; the two-argument form anchors.
    m_plot->auto_adjust_view(true, 0.0);
    // The start stays, as a sample lies exactly on it. The end moves from 400 to 300, the last
    // sample that counted.
    EXPECT_EQ(m_plot->t_min(), 100);
    EXPECT_EQ(m_plot->t_max(), 300);
    EXPECT_NEAR(m_plot->v_max(), 10.0f, 1e-6);

    // A held series counts its last sample before the window at the window's start.
    m_plot->clear();
    m_plot->set_t_range(100, 400);
    m_plot->add_series(1, series_of({ { 50, -4 }, { 200, 10 } }, "held", 1));
    m_plot->auto_adjust_view(false, 0.0, false);
    // The -4 lies before the window at 50 and enters through the hold flag alone; without it the
    // lower end would come from the sample at 200.
    EXPECT_EQ(m_plot->current_v_range(), std::pair(-4.0f, 10.0f));

    // Nothing drawable: nothing changes, nothing is said.
    auto hidden = series_of({ { 200, 99 } });
    // Has to happen before the series is added, since the plot keeps its own copy.
    hidden->enabled = false;
    m_plot->clear();
    m_plot->add_series(1, hidden);
    m_plot->add_series(2, nullptr);
    QSignalSpy limits(m_plot, &Plot_widget::v_limits_changed);
    m_plot->auto_adjust_view(true, 0.0);
    EXPECT_EQ(limits.count(), 0);
    EXPECT_EQ(m_plot->current_v_range(), std::pair(-4.0f, 10.0f));
}

TEST_F(Plot_widget_test, cursor_samples_interpolate_hold_or_take_the_nearest)
{
    // One second over the 500 pixels used below makes a millisecond half a pixel, and ten units
    // over 100 pixels make a unit ten pixels.
    m_plot->set_t_range(0, 1'000'000'000);
    m_plot->set_v_range(0.0f, 10.0f);
    m_plot->add_series(1, series_of({ { 0, 2 }, { 200'000'000, 6 } }, "line"));
    m_plot->add_series(2, series_of({ { 0, 2 }, { 200'000'000, 6 } }, "held", 1));

    struct Case {
        double x_ms;
        bool nearest;
        double line_y;
        double held_y;
        double x;
    };
    // At 50 ms a quarter of the way from 2 to 6 is done, so the line reads 3 while the held series
    // still reads 2. One nanosecond before 200 ms the line is almost at 6 and the held series has
    // not moved yet. For the nearest sample, one nanosecond past halfway is enough to switch, and
    // x becomes the time of the sample instead of the cursor.
    Case const cases[] = {
        { 50, false, 3.0, 2.0, 50 },
        { 199.999999, false, 6.0 - 4.0 * 1e-6 / 200.0, 2.0, 199.999999 },
        { 200, false, 6.0, 6.0, 200 },
        // Before the first and after the last sample: the end values.
        { -10, false, 2.0, 2.0, -10 },
        { 900, false, 6.0, 6.0, 900 },
        // Exactly halfway the earlier sample wins.
        { 100, true, 2.0, 2.0, 0 },
        { 100.000001, true, 6.0, 6.0, 200 },
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.x_ms << (c.nearest ? " nearest" : ""));
        QVariantList const list = c.nearest ? m_plot->get_nearest_samples(c.x_ms, 500, 100)
                                            : m_plot->get_indicator_samples(c.x_ms, 500, 100);
        ASSERT_EQ(list.size(), 2);
        QVariantMap const line = list[0].toMap();
        QVariantMap const held = list[1].toMap();
        EXPECT_NEAR(line.value("y").toDouble(), c.line_y, 1e-9);
        EXPECT_NEAR(held.value("y").toDouble(), c.held_y, 1e-9);
        EXPECT_NEAR(line.value("x").toDouble(), c.x, 1e-9);
        // Positions are limited to the window: -10 ms is drawn at pixel 0 although x still reports
        // -10.
        EXPECT_NEAR(line.value("px").toDouble(), std::clamp(c.x / 1000.0, 0.0, 1.0) * 500, 1e-6);
        // Pixels count downwards from the top, so a value of 3 in a range of 0 to 10 lies at 70.
        EXPECT_NEAR(line.value("py").toDouble(), (1.0 - c.line_y / 10.0) * 100, 1e-6);
    }

    // With a fourth argument the pixel position decides and the time given is set aside: 250 of
    // 500 pixels is the middle of the window, 500 ms. The map sorts its keys, so the list can be
    // compared directly; y_text is absent while no formatter is configured.
    QVariantMap const entry = m_plot->get_indicator_samples(0, 500, 100, 250).value(0).toMap();
    EXPECT_EQ(entry.keys(), QStringList({ "color", "px", "py", "series_label", "x", "y" }));
    EXPECT_NEAR(entry.value("x").toDouble(), 500.0, 1e-9);
    EXPECT_EQ(entry.value("series_label").toString(), QStringLiteral("line"));
    EXPECT_EQ(entry.value("color").value<QColor>(), QColor(255, 127, 0, 255));

    Plot_config config = m_plot->config();
    // Packs what it was handed into the text, so one comparison covers label, purpose, decimals
    // and value together.
    config.value_formatter = [](double value, value_format_context_t const& context) {
        return std::string(context.label) + ":" + std::to_string(context.purpose) + ":"
            + std::to_string(context.decimals) + ":" + std::to_string(int(value));
    };
    m_plot->set_config(config);
    EXPECT_EQ(m_plot->get_indicator_samples(50, 500, 100).value(0).toMap().value("y_text"),
        QStringLiteral("line:1:3:3"));

    // Without a positive width and height or a usable time there is no position to report, so the
    // list is empty.
    for (auto const& [width, height, x_ms] : { std::tuple(0.0, 100.0, 5.0),
             std::tuple(500.0, -1.0, 5.0), std::tuple(500.0, 100.0, std::nan("")) })
        EXPECT_TRUE(m_plot->get_indicator_samples(x_ms, width, height).isEmpty());
}

TEST_F(Plot_widget_test, stacked_members_show_no_markers_until_a_frame_drew_the_stack)
{
    m_plot->set_t_range(0, 1'000'000'000);
    // The first two share group 7 and form a stack, while the third is alone in group 8.
    m_plot->add_series(1, series_of({ { 0, 1 } }, "lower", 0, 7));
    m_plot->add_series(2, series_of({ { 0, 2 } }, "upper", 0, 7));
    m_plot->add_series(3, series_of({ { 0, 3 } }, "alone", 0, 8));
    QVariantList const list = m_plot->get_indicator_samples(10, 500, 100);
    ASSERT_EQ(list.size(), 3);
    // The default of true makes a missing key fail, so the widget has to hide the marker
    // explicitly.
    EXPECT_FALSE(list[0].toMap().value("show_marker", true).toBool());
    EXPECT_FALSE(list[1].toMap().value("show_marker", true).toBool());
    // A group of one is no stack.
    EXPECT_FALSE(list[2].toMap().contains("show_marker"));
    // Stacked values come from a drawn frame, so there is no result to hand out yet.
    EXPECT_FALSE(m_plot->rendered_stack_values(7, 2, 0, 1'000'000'000, 10));
    // Nearest samples are not stacked at all.
    EXPECT_FALSE(m_plot->get_nearest_samples(10, 500, 100)[0].toMap().contains("show_marker"));
}

TEST_F(Plot_widget_test, stack_status_is_pending_before_any_frame)
{
    // Asking about a group without any series still gives a full map, so callers need not test for
    // missing keys.
    QVariantMap const status = m_plot->get_stack_status(7);
    EXPECT_EQ(
        status.keys(), QStringList({ "affected_series_ids", "group", "reason", "state", "view" }));
    EXPECT_EQ(status.value("group").toInt(), 7);
    EXPECT_EQ(status.value("view").toString(), QStringLiteral("MAIN"));
    EXPECT_EQ(status.value("state").toString(), QStringLiteral("PENDING"));
    EXPECT_EQ(status.value("reason").toString(), QStringLiteral("NONE"));
    EXPECT_TRUE(status.value("affected_series_ids").toList().isEmpty());
    EXPECT_EQ(
        m_plot->get_stack_status(7, true).value("view").toString(), QStringLiteral("PREVIEW"));
}

TEST_F(Plot_widget_test, precise_timestamps_use_the_configured_formatter_on_saturated_times)
{
    // The default formatter drops the half second. This call comes before the recording formatter
    // is set and so is not in seen.
    EXPECT_EQ(m_plot->format_timestamp_precise(1500), QStringLiteral("00:00:01"));
    std::vector<std::int64_t> seen;
    Plot_config config = m_plot->config();
    config.timestamp_formatter = [&seen](std::int64_t ns, std::int64_t step) {
        seen.push_back(ns);
        return "t=" + std::to_string(ns) + "/" + std::to_string(step);
    };
    m_plot->set_config(config);
    QString through_meta_object;
    // Called by name through the meta-object, as QML does, which fails if the method is not
    // invokable. It gives the first of the two entries for 7 ms.
    ASSERT_TRUE(QMetaObject::invokeMethod(m_plot, "format_timestamp_precise",
        Q_RETURN_ARG(QString, through_meta_object), Q_ARG(qint64, 7)));
    EXPECT_EQ(through_meta_object, QStringLiteral("t=7000000/0"));
    constexpr auto max = std::numeric_limits<qint64>::max();
    constexpr auto min = std::numeric_limits<qint64>::min();
    EXPECT_EQ(m_plot->format_timestamp_precise(7), QStringLiteral("t=7000000/0"));
    for (qint64 ms :
        { 9'223'372'036'855LL, 9'223'372'036'854LL, -9'223'372'036'855LL, -9'223'372'036'854LL })
        static_cast<void>(m_plot->format_timestamp_precise(ms));
    // Two calls with 7 ms come first, so the extreme times begin at index 2. Milliseconds ending
    // in 855 exceed 64 bits once multiplied by a million and stop at the limit; those ending in
    // 854 still fit and convert exactly.
    EXPECT_EQ(seen.size(), 6u);
    EXPECT_EQ(seen[2], max);
    EXPECT_EQ(seen[3], 9'223'372'036'854'000'000);
    EXPECT_EQ(seen[4], min);
    EXPECT_EQ(seen[5], -9'223'372'036'854'000'000);
}

TEST_F(Plot_widget_test, the_render_state_copies_every_group_with_its_revision)
{
    // The setters below touch different parts of the state, so a part left out of the copy would
    // show its default in the checks.
    m_plot->add_series(3, series_named("a"));
    m_plot->set_dark_mode(true);
    m_plot->set_t_range(10, 20);
    m_plot->set_visible_info(7);
    m_plot->set_info_text(QStringLiteral("ünïcode"));
    m_plot->set_vbar_width(25);
    plot_widget_render_state_t const state = m_plot->read_render_state();
    EXPECT_EQ(state.shared.series_revision, 1u);
    ASSERT_TRUE(state.shared.series.contains(3));
    EXPECT_EQ(state.shared.series.at(3)->name, "a");
    EXPECT_TRUE(state.shared.config.dark_mode);
    EXPECT_EQ(state.shared.config_revision, 1u);
    EXPECT_EQ(state.shared.data_cfg.t_min, 10);
    // The 7 written above comes back as 3, the same value the widget starts with.
    EXPECT_EQ(state.shared.visible_info, 3);
    EXPECT_EQ(state.shared.vbar_width_px, 25.0);
    // Text outside ASCII shows that the string arrives as UTF-8 and not in a narrower encoding.
    EXPECT_EQ(state.info_text, "ünïcode");
    EXPECT_EQ(state.preview_height_px, 30.0);
    EXPECT_EQ(state.font_px, 10.0);
    EXPECT_EQ(state.lcd_order, msdf_text::lcd::Resolved_lcd_subpixel_order::NONE);
}

// Drawn in a real window: the renderer is made, synchronises and clears to transparent, so the
// window's colour shows through while series change frame after frame.
TEST(Plot_widget_frames, render_in_a_real_window)
{
    // Stands outside the fixture, so a skipped run does not build a scene first.
    if (qEnvironmentVariableIsEmpty("DISPLAY"))
        GTEST_SKIP() << "needs a display with OpenGL for the scene graph's QRhi";
    Plot_widget_test_view view(one_plot_qml);
    Plot_widget* plot = view.widget(QStringLiteral("plot"));
    ASSERT_NE(plot, nullptr);
    view.view().setColor(QColor(0x20, 0x40, 0x60));
    view.view().show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&view.view(), test::wait_timeout_ms));
    // The colour buffer gets its size when rendering is set up, so a size that is not empty is the
    // sign that a renderer exists.
    ASSERT_TRUE(wait_until([&] { return !plot->effectiveColorBufferSize().isEmpty(); }));
    EXPECT_EQ(plot->effectiveColorBufferSize(), QSize(400, 400) * view.view().devicePixelRatio());

    QSignalSpy swapped(&view.view(), &QQuickWindow::frameSwapped);
    for (int i = 0; i < 3; ++i) {
        // Counted before the series is added. Nothing else asks for a frame here, so a new swap
        // shows that adding a series schedules one.
        int const before = swapped.count();
        plot->add_series(i, series_named(std::to_string(i)));
        ASSERT_TRUE(wait_until([&] { return swapped.count() > before; }));
    }
    QImage const image = view.view().grabWindow();
    ASSERT_FALSE(image.isNull());
    // The middle of the window lies within the plot. These series have no samples to draw, so an
    // opaque clear colour would be the thing to hide the window's own.
    EXPECT_EQ(image.pixelColor(image.width() / 2, image.height() / 2), QColor(0x20, 0x40, 0x60));
}

} // namespace
} // namespace kzr::plot
