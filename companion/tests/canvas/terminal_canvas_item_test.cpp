// The terminal canvas item in a real QML scene on a virtual display (xcb, OpenGL, the threaded
// render loop), fed with frames from the desktop's encoders, decoded and mapped as the phone
// does: what it takes and refuses, its setters, what the render thread reports back as drawn or
// failed, and the blinking cursor.
#include "companion/tests/canvas/canvas_frame_received.h"
#include "companion/tests/canvas/canvas_frame_samples.h"
#include "kzr_terminal/internal/glyph_rasterization.h"
#include "kzr_terminal/internal/qsg_atlas_buffer_upload_planner.h"
#include "kzr_terminal/internal/qsg_atlas_recorder.h"
#include "kzr_terminal/internal/terminal_render_snapshot.h"
#include "kzr_terminal/kzr_terminal_canvas.h"
#include "kzr_terminal/terminal_color_schemes.h"
#include "support/terminal_canvas_test_view.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QImage>
#include <QMetaMethod>
#include <QMetaProperty>
#include <QSignalSpy>
#include <QTest>

#include <cmath>
#include <functional>
#include <gtest/gtest.h>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace corvantic::companion {
namespace {

using namespace Qt::StringLiterals;
using kzr_terminal::internal::KZR_TerminalCanvas_render_bridge;
using kzr_terminal::internal::Qsg_atlas_frame_report;
using Surface_frame = kzr_terminal::Terminal_canvas_frame;
using Frame_pointer = std::shared_ptr<const Surface_frame>;
using kzr_terminal::test::wait_until;

const bool k_platform_chosen = kzr_terminal::test::choose_terminal_canvas_test_platform();

::testing::AssertionResult near(QRgb actual, QRgb expected, int tolerance = 3)
{
    const int d = std::max({ std::abs(qRed(actual) - qRed(expected)),
        std::abs(qGreen(actual) - qGreen(expected)), std::abs(qBlue(actual) - qBlue(expected)) });
    if (d <= tolerance)
        return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << QStringLiteral("#%1 instead of #%2")
                                                .arg(actual & 0xffffff, 6, 16, QLatin1Char('0'))
                                                .arg(expected & 0xffffff, 6, 16, QLatin1Char('0'))
                                                .toStdString();
}

// The 24 × 80 desktop screen, its presentation covering all its rows, received and recoloured
// with the default scheme.
Surface_frame fixture()
{
    Terminal_canvas_frame sent = canvas_samples::screen();
    sent.presentation->covered_rows = 24;
    std::optional<Surface_frame> frame = canvas_samples::received(sent);
    EXPECT_TRUE(frame);
    if (!frame)
        return {};
    EXPECT_TRUE(kzr_terminal::apply_terminal_canvas_color_scheme(
        *frame, kzr_terminal::terminal_canvas_default_color_scheme_name()));
    return *frame;
}

// A plain desktop grid with a background of its own, received.
Surface_frame plain(int rows, int columns, std::uint32_t background = canvas_samples::k_background,
    std::uint64_t sequence = 1, const std::function<void(Terminal_canvas_frame&)>& edit = {})
{
    Terminal_canvas_frame sent = canvas_samples::grid(rows, columns);
    sent.frame_sequence = sequence;
    sent.default_background = background;
    sent.styles = { { canvas_samples::k_foreground, background, 0 } };
    if (edit)
        edit(sent);
    std::optional<Surface_frame> frame = canvas_samples::received(sent);
    EXPECT_TRUE(frame);
    return frame.value_or(Surface_frame {});
}

Frame_pointer shared(Surface_frame frame)
{
    return std::make_shared<const Surface_frame>(std::move(frame));
}

// A spy on every signal the canvas declares.
class Canvas_signals {
public:
    explicit Canvas_signals(KZR_TerminalCanvas& canvas)
    {
        const QMetaObject& meta = KZR_TerminalCanvas::staticMetaObject;
        for (int i = meta.methodOffset(); i < meta.methodCount(); ++i) {
            const QMetaMethod method = meta.method(i);
            if (method.methodType() == QMetaMethod::Signal)
                m_spies.push_back(std::make_unique<QSignalSpy>(&canvas, method));
        }
    }

    [[nodiscard]] std::vector<std::string> emitted() const
    {
        std::vector<std::string> names;
        for (const auto& spy : m_spies) {
            if (!spy->isEmpty())
                names.push_back(spy->signal().toStdString());
        }
        return names;
    }

    [[nodiscard]] qsizetype count(const char* name) const
    {
        for (const auto& spy : m_spies) {
            if (spy->signal().startsWith(name))
                return spy->count();
        }
        return -1;
    }

private:
    std::vector<std::unique_ptr<QSignalSpy>> m_spies;
};

// Every property the canvas declares, and its implicit size.
QVariantMap properties_of(const KZR_TerminalCanvas& canvas)
{
    QVariantMap values;
    const QMetaObject& meta = KZR_TerminalCanvas::staticMetaObject;
    for (int i = meta.propertyOffset(); i < meta.propertyCount(); ++i)
        values.insert(QString::fromLatin1(meta.property(i).name()), meta.property(i).read(&canvas));
    values.insert(u"implicitWidth"_s, canvas.implicitWidth());
    values.insert(u"implicitHeight"_s, canvas.implicitHeight());
    return values;
}

class Terminal_canvas_item : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(view.ready()) << "no QRhi: these tests need a display with OpenGL";
    }

    void TearDown() override
    {
        kzr_terminal::internal::qsg_atlas_clear_resource_prepare_failure_for_testing();
    }

    KZR_TerminalCanvas& canvas() { return view.canvas(); }

    kzr_terminal::test::Terminal_canvas_test_view view;
};

TEST_F(Terminal_canvas_item, a_desktop_frame_is_drawn_and_reported_drawn)
{
    EXPECT_FALSE(canvas().render_ready());
    const Surface_frame frame = fixture();
    ASSERT_TRUE(view.show(shared(frame)));
    EXPECT_EQ(canvas().rows(), 24);
    EXPECT_EQ(canvas().columns(), 80);
    EXPECT_EQ(canvas().frame_sequence(), frame.frame_sequence);
    EXPECT_EQ(canvas().rendered_frame_sequence(), frame.frame_sequence);
    EXPECT_EQ(canvas().rendered_publication_generation(), frame.publication_generation);
    EXPECT_TRUE(canvas().render_error().isEmpty());
    EXPECT_TRUE(canvas().content_extent_available());
    EXPECT_EQ(canvas().content_bottom_row_exclusive(), 13);

    // The screen is in reverse video: blank cells take the scheme's foreground. The run of "="
    // on screen row 3 (presented row 13) is drawn in colours of its own.
    const QImage image = view.grab();
    ASSERT_TRUE(frame.reverse_video);
    const QRgb blank = frame.styles.at(0).foreground;
    EXPECT_NE(blank, canvas_samples::k_foreground) << "recoloured";
    EXPECT_TRUE(near(view.cell_pixel(image, 22, 70), blank));
    EXPECT_FALSE(near(view.cell_pixel(image, 13, 30), blank, 40));
}

TEST_F(Terminal_canvas_item, a_refused_frame_changes_nothing_and_emits_nothing)
{
    // A blinking cursor would change phase on its own while a loaded machine builds the cases.
    Surface_frame steady = fixture();
    steady.cursor.blink = false;
    ASSERT_TRUE(view.show(shared(std::move(steady))));
    const Surface_frame base = plain(24, 80);
    struct Case {
        const char* name;
        std::function<void(Surface_frame&)> edit;
    };
    const auto long_text = [](qsizetype units) { return QString(units, u'a'); };
    const std::vector<Case> cases = {
        { "two rows of 16385 columns",
            [](Surface_frame& f) {
                f.rows = 2;
                f.columns = 16385;
                f.logical_width = f.cell_width * f.columns;
                f.logical_height = f.cell_height * f.rows;
            } },
        { "32769 cells",
            [](Surface_frame& f) {
                f.rows = 1;
                f.columns = 32768;
                f.logical_width = f.cell_width * f.columns;
                f.logical_height = f.cell_height;
                for (int i = 0; i < 32769; ++i)
                    f.cells.push_back({ 0, i, 1, 0, QString() });
            } },
        { "98305 UTF-8 bytes",
            [&](Surface_frame& f) {
                for (int i = 0; i < 24; ++i)
                    f.cells.push_back({ 0, i, 1, 0, long_text(4096) });
                f.cells.push_back({ 0, 24, 1, 0, long_text(1) });
            } },
        { "overlapping cells",
            [](Surface_frame& f) {
                f.cells = { { 2, 0, 2, 0, u"\u4e2d"_s }, { 2, 1, 1, 0, u"x"_s } };
            } },
        { "a lower row after a higher one",
            [](Surface_frame& f) {
                f.cells = { { 3, 0, 1, 0, u"a"_s }, { 2, 0, 1, 0, u"b"_s } };
            } },
        { "a text of 4097 units",
            [&](Surface_frame& f) { f.cells = { { 0, 0, 1, 0, long_text(4097) } }; } },
        { "rows the surface does not imply", [](Surface_frame& f) { f.logical_height += 17; } },
    };
    for (const Case& row : cases) {
        SCOPED_TRACE(row.name);
        Surface_frame frame = base;
        row.edit(frame);
        const QVariantMap before = properties_of(canvas());
        const auto snapshot = KZR_TerminalCanvas_render_bridge::render_snapshot(canvas());
        const auto held = canvas().canvas_frame();
        const Canvas_signals spies(canvas());
        EXPECT_FALSE(canvas().set_canvas_frame(shared(std::move(frame))));
        QCoreApplication::processEvents();
        EXPECT_EQ(spies.emitted(), std::vector<std::string> {});
        EXPECT_EQ(properties_of(canvas()), before);
        EXPECT_EQ(KZR_TerminalCanvas_render_bridge::render_snapshot(canvas()), snapshot);
        EXPECT_EQ(canvas().canvas_frame(), held);
    }
}

TEST_F(Terminal_canvas_item, members_that_do_not_fit_are_dropped_and_the_frame_kept)
{
    struct Case {
        const char* name;
        std::function<void(Surface_frame&)> edit;
        std::function<void(const Surface_frame&)> check;
    };
    const std::vector<Case> cases = {
        { "a selection without a row reference per row",
            [](Surface_frame& f) { f.selection->rows.pop_back(); },
            [](const Surface_frame& f) { EXPECT_FALSE(f.selection); } },
        { "a mouse mapping of other rows",
            [](Surface_frame& f) { f.mouse_input->source.rows = 25; },
            [](const Surface_frame& f) { EXPECT_FALSE(f.mouse_input); } },
        { "an image slice below the grid",
            [](Surface_frame& f) { f.images->slices.front().row = 24; },
            [](const Surface_frame& f) {
                ASSERT_TRUE(f.images);
                EXPECT_EQ(f.images->status, 1);
                EXPECT_TRUE(f.images->slices.empty());
            } },
    };
    for (const Case& row : cases) {
        SCOPED_TRACE(row.name);
        Surface_frame frame = fixture();
        row.edit(frame);
        const std::uint64_t generation = canvas().frame_generation();
        ASSERT_TRUE(view.show(shared(frame)));
        EXPECT_GT(canvas().frame_generation(), generation);
        row.check(*canvas().canvas_frame());
    }
}

TEST_F(Terminal_canvas_item, a_frame_from_another_thread_is_refused)
{
    ASSERT_TRUE(view.show(shared(fixture())));
    const QVariantMap before = properties_of(canvas());
    const Canvas_signals spies(canvas());
    const Frame_pointer frame = shared(plain(12, 40));
    bool taken = true;
    std::thread other([&] { taken = canvas().set_canvas_frame(frame); });
    other.join();
    EXPECT_FALSE(taken);
    std::thread clearing([&] { taken = canvas().set_canvas_frame(nullptr); });
    clearing.join();
    EXPECT_FALSE(taken);
    QCoreApplication::processEvents();
    EXPECT_EQ(spies.emitted(), std::vector<std::string> {});
    EXPECT_EQ(properties_of(canvas()), before);
}

TEST_F(Terminal_canvas_item, presentation_rows_are_bounded_and_a_window_too_large_is_refused)
{
    const Surface_frame frame = fixture();
    ASSERT_TRUE(view.show(shared(frame)));
    const auto snapshot = KZR_TerminalCanvas_render_bridge::render_snapshot(canvas());
    const std::uint64_t generation = canvas().frame_generation();
    const Canvas_signals spies(canvas());

    canvas().setProperty("presentationRows", 40000);
    EXPECT_EQ(canvas().presentation_rows(), 32768);
    EXPECT_EQ(spies.count("presentation_rows_changed"), 1);
    // 32768 rows of 80 columns: the held content-tail frame is refused again, and kept.
    EXPECT_EQ(spies.count("frame_changed"), 0);
    EXPECT_EQ(canvas().frame_generation(), generation);
    EXPECT_EQ(KZR_TerminalCanvas_render_bridge::render_snapshot(canvas()), snapshot);

    Surface_frame next = frame;
    next.frame_sequence += 1;
    EXPECT_FALSE(canvas().set_canvas_frame(shared(next)));
    EXPECT_EQ(KZR_TerminalCanvas_render_bridge::render_snapshot(canvas()), snapshot);
    EXPECT_EQ(canvas().frame_sequence(), frame.frame_sequence);

    // A screen without content-tail presentation is not cut, so the rows do not bound it.
    EXPECT_TRUE(view.show(shared(plain(12, 40))));
    EXPECT_EQ(canvas().rows(), 12);
}

TEST_F(Terminal_canvas_item, setters_bound_their_values)
{
    struct Case {
        const char* property;
        QVariant value;
        QVariant stored;
    };
    const std::vector<Case> cases = {
        { "fontWeight", 0, 1 },
        { "fontWeight", 5000, 1000 },
        { "fontWeight", 650, 650 },
        { "fontSize", 0.4, 1.0 },
        { "fontSize", 12.5, 13.0 },
        { "fontSize", 2000.0, 1024.0 },
        { "fontSize", -3.0, -3.0 },
        { "presentationRows", -5, 0 },
        { "presentationRows", 40000, 32768 },
    };
    for (const Case& row : cases) {
        SCOPED_TRACE(std::string(row.property) + " " + row.value.toString().toStdString());
        ASSERT_TRUE(canvas().setProperty(row.property, row.value));
        EXPECT_EQ(canvas().property(row.property), row.stored);
    }
    canvas().setProperty("fontSize", std::nan(""));
    const Canvas_signals spies(canvas());
    canvas().setProperty("fontSize", std::nan(""));
    EXPECT_EQ(spies.count("font_size_changed"), 0) << "NaN over NaN is no change";
}

TEST_F(Terminal_canvas_item, the_implicit_size_follows_the_grid)
{
    EXPECT_EQ(canvas().implicitWidth(), 0);
    ASSERT_TRUE(view.show(shared(plain(12, 40))));
    const QSizeF cell = view.cell();
    EXPECT_GT(cell.width(), 0);
    EXPECT_GT(cell.height(), 0);
    ASSERT_TRUE(view.show(shared(plain(6, 20))));
    EXPECT_DOUBLE_EQ(canvas().implicitWidth(), cell.width() * 20);
    EXPECT_DOUBLE_EQ(canvas().implicitHeight(), cell.height() * 6);

    canvas().set_font_size(26);
    EXPECT_GT(canvas().implicitWidth(), 1.5 * cell.width() * 20);
    EXPECT_GT(canvas().implicitHeight(), 1.5 * cell.height() * 6);

    // The desktop's own cells of 9 × 17.
    canvas().set_authoritative_cell_metrics_enabled(true);
    EXPECT_DOUBLE_EQ(canvas().implicitWidth(), 9 * 20);
    EXPECT_DOUBLE_EQ(canvas().implicitHeight(), 17 * 6);
    ASSERT_TRUE(view.wait_drawn());

    EXPECT_TRUE(canvas().set_canvas_frame(nullptr));
    EXPECT_EQ(canvas().implicitWidth(), 0);
    EXPECT_EQ(canvas().implicitHeight(), 0);
}

TEST_F(Terminal_canvas_item, clearing_resets_the_status_and_a_new_frame_is_drawn_again)
{
    EXPECT_TRUE(canvas().set_canvas_frame(nullptr));
    ASSERT_TRUE(view.show(shared(plain(6, 20, 0xff336699, 5))));
    const Canvas_signals spies(canvas());
    EXPECT_TRUE(canvas().set_canvas_frame(nullptr));
    EXPECT_EQ(spies.count("frame_changed"), 1);
    EXPECT_EQ(spies.count("render_status_changed"), 1);
    EXPECT_FALSE(canvas().render_ready());
    EXPECT_EQ(canvas().rendered_frame_generation(), 0u);
    EXPECT_EQ(canvas().rows(), 0);
    EXPECT_EQ(canvas().columns(), 0);
    EXPECT_TRUE(canvas().set_canvas_frame(nullptr));
    EXPECT_EQ(spies.count("frame_changed"), 1) << "nothing was held";

    ASSERT_TRUE(view.show(shared(plain(6, 20, 0xff996633, 6))));
    EXPECT_EQ(canvas().rendered_frame_sequence(), 6u);
    EXPECT_TRUE(near(view.cell_pixel(view.grab(), 2, 2), 0xff996633));
}

TEST_F(Terminal_canvas_item, a_preparation_that_fails_keeps_the_picture_and_says_why)
{
    ASSERT_TRUE(view.show(shared(plain(6, 20, 0xff336699, 5))));
    const std::uint64_t drawn = canvas().frame_generation();
    kzr_terminal::internal::qsg_atlas_fail_resource_prepare_for_snapshot_sequence_for_testing(99);
    ASSERT_TRUE(canvas().set_canvas_frame(shared(plain(6, 20, 0xff996633, 99))));
    ASSERT_TRUE(wait_until([this] { return !canvas().render_error().isEmpty(); }));
    EXPECT_EQ(canvas().render_error(),
        u"Terminal rendering paused because the graphics resources for the new canvas could not "
        "be prepared. The last complete canvas is retained."_s);
    EXPECT_EQ(canvas().rendered_frame_generation(), drawn);
    EXPECT_EQ(canvas().rendered_frame_sequence(), 5u);
    EXPECT_TRUE(near(view.cell_pixel(view.grab(), 2, 2), 0xff336699));

    kzr_terminal::internal::qsg_atlas_clear_resource_prepare_failure_for_testing();
    const Canvas_signals spies(canvas());
    ASSERT_TRUE(canvas().set_canvas_frame(shared(plain(6, 20, 0xff996633, 100))));
    EXPECT_TRUE(canvas().render_error().isEmpty()) << "a newer frame clears the error";
    EXPECT_EQ(spies.count("render_error_changed"), 1);
    ASSERT_TRUE(view.wait_drawn());
    EXPECT_TRUE(canvas().render_error().isEmpty());
    EXPECT_TRUE(near(view.cell_pixel(view.grab(), 2, 2), 0xff996633));
}

TEST_F(Terminal_canvas_item, glyphs_beyond_the_bounded_atlas_pause_rendering_until_a_frame_fits)
{
    ASSERT_TRUE(view.show(shared(plain(1, 80, canvas_samples::k_background, 5,
        [](Terminal_canvas_frame& f) { f.cells = { { 0, 0, 5, 0, u"hello"_s } }; }))));
    const std::uint64_t drawn = canvas().frame_generation();
    // Forty distinct ideographs at the largest size: far more than the atlas's pages hold.
    canvas().set_font_size(1024);
    ASSERT_TRUE(canvas().set_canvas_frame(
        shared(plain(1, 80, canvas_samples::k_background, 6, [](Terminal_canvas_frame& f) {
            f.cells.clear();
            for (int i = 0; i < 40; ++i)
                f.cells.push_back({ 0, 2 * i, 2, 0, QString(QChar(0x4e00 + 37 * i)) });
        }))));
    ASSERT_TRUE(wait_until([this] { return !canvas().render_error().isEmpty(); }));
    const Qsg_atlas_frame_report report = view.report();
    const auto& stats = report.atlas_stats;
    ASSERT_GT(report.frame_build_summary.failed_glyph_instances, 0);
    EXPECT_EQ(report.frame_build_summary.glyph_miss_cause,
        kzr_terminal::internal::Qsg_atlas_glyph_miss_cause::atlas_insert_failed);
    EXPECT_EQ(canvas().render_error(),
        u"Terminal rendering paused: %1 glyph instances exceeded the bounded atlas (%2 x %3 "
        "pixels, %4/%5 pages, %6 MiB maximum). The last complete canvas is retained; reduce "
        "zoom to resume."_s.arg(report.frame_build_summary.failed_glyph_instances)
            .arg(stats.page_size.width())
            .arg(stats.page_size.height())
            .arg(stats.page_count)
            .arg(stats.max_pages)
            .arg(stats.capacity_bytes >> 20));
    EXPECT_EQ(canvas().rendered_frame_generation(), drawn);

    canvas().set_font_size(13);
    ASSERT_TRUE(view.show(shared(plain(1, 80, canvas_samples::k_background, 7,
        [](Terminal_canvas_frame& f) { f.cells = { { 0, 0, 2, 0, u"\u4e00"_s } }; }))));
    EXPECT_TRUE(canvas().render_error().isEmpty());
    EXPECT_EQ(canvas().rendered_frame_sequence(), 7u);
}

TEST_F(Terminal_canvas_item, a_blinking_cursor_flips_its_phase_and_a_hidden_one_stops)
{
    const auto cursor_frame = [](bool visible, std::uint64_t sequence) {
        return plain(6, 20, canvas_samples::k_background, sequence,
            [visible](Terminal_canvas_frame& f) { f.cursor = { 2, 3, 0, visible, true }; });
    };
    const Surface_frame blinking = cursor_frame(true, 5);
    QSignalSpy phases(&canvas(), &KZR_TerminalCanvas::cursor_blink_phase_changed);
    // Since the frame started the timer: a late flip can be followed by an early one, but the
    // n-th comes no sooner than n intervals (less the little a coarse timer may fire early).
    QElapsedTimer since_start;
    std::vector<qint64> flip_times;
    QObject::connect(&canvas(), &KZR_TerminalCanvas::cursor_blink_phase_changed, &canvas(),
        [&] { flip_times.push_back(since_start.elapsed()); });
    since_start.start();
    ASSERT_TRUE(view.show(shared(blinking)));

    // The grab shows the phase it was taken in; a flip while grabbing takes another.
    const auto grab_in_phase = [&](bool visible) {
        for (int attempt = 0; attempt < 10; ++attempt) {
            const qsizetype before = phases.count();
            if (!wait_until([&] {
                    return phases.count() > before && phases.last().at(0).toBool() == visible;
                }))
                return QRgb(0);
            const qsizetype seen = phases.count();
            const QRgb pixel = view.cell_pixel(view.grab(), 2, 3);
            if (phases.count() == seen)
                return pixel;
        }
        return QRgb(0);
    };
    EXPECT_TRUE(near(grab_in_phase(false), blinking.default_background));
    EXPECT_TRUE(near(grab_in_phase(true), blinking.cursor_color));
    ASSERT_GE(flip_times.size(), 2u);
    for (std::size_t i = 0; i < flip_times.size(); ++i)
        EXPECT_GE(flip_times[i], qint64(450 * (i + 1))) << "flip " << i;
    EXPECT_FALSE(phases.at(0).at(0).toBool()) << "the first flip hides the cursor";

    // Hidden while the phase is hidden: the phase is shown and stays so.
    ASSERT_TRUE(wait_until([&] { return !phases.last().at(0).toBool(); }));
    const qsizetype hidden_at = phases.count();
    ASSERT_TRUE(canvas().set_canvas_frame(shared(cursor_frame(false, 6))));
    ASSERT_EQ(phases.count(), hidden_at + 1);
    EXPECT_TRUE(phases.last().at(0).toBool());
    QTest::qWait(1500);
    EXPECT_EQ(phases.count(), hidden_at + 1) << "the timer stopped";
}

// Run again by CTest at QT_SCALE_FACTOR=2 (the "scaled" entry); skipped otherwise.
TEST_F(Terminal_canvas_item, at_twice_the_scale_cell_edges_lie_on_physical_pixels)
{
    if (qEnvironmentVariable("QT_SCALE_FACTOR") != u"2"_s)
        GTEST_SKIP() << "needs QT_SCALE_FACTOR=2";
    ASSERT_DOUBLE_EQ(view.view().effectiveDevicePixelRatio(), 2.0);
    const std::uint32_t red = 0xffe02020;
    ASSERT_TRUE(view.show(
        shared(plain(6, 20, canvas_samples::k_background, 5, [red](Terminal_canvas_frame& f) {
            f.styles.append({ canvas_samples::k_foreground, red, 0 });
            for (int column = 2; column < 5; ++column)
                f.cells.push_back({ 1, column, 1, 1, QString() });
        }))));
    const Qsg_atlas_frame_report report = view.report();
    EXPECT_GT(report.last_capture.atlas_epoch, 1u) << "the ratio of the window advanced it";
    const double width = report.drawn_cell_metrics.cell_width * 2;
    const double height = report.drawn_cell_metrics.cell_height * 2;
    EXPECT_DOUBLE_EQ(width, std::round(width));
    EXPECT_DOUBLE_EQ(height, std::round(height));

    const QImage image = view.grab();
    ASSERT_EQ(image.width(), view.view().width() * 2);
    const int y = int(1.5 * height);
    const int left = int(std::lround(2 * width));
    const int right = int(std::lround(5 * width));
    EXPECT_TRUE(near(image.pixel(left - 1, y), canvas_samples::k_background, 0));
    EXPECT_TRUE(near(image.pixel(left, y), red, 0));
    EXPECT_TRUE(near(image.pixel(right - 1, y), red, 0));
    EXPECT_TRUE(near(image.pixel(right, y), canvas_samples::k_background, 0));
}

} // namespace
} // namespace corvantic::companion
