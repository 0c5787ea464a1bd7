// The render node in one window on the display, 200 x 60 cells at 13 px, each frame ended by
// reading the window back: a full redraw (every row new, its glyphs already in the atlas) and a
// one-row change, against one textured quad of the same size marked dirty (what any redraw of
// that window costs). The node does strictly more, so the ratios are its overhead; the time
// beyond the reference is the node's share of a frame. Also prints a cold first frame (new node,
// empty atlas). Needs a display with OpenGL, like the pixel tests.
#include "benchmark_screens.h"
#include "kzr_terminal/internal/canvas_frame_rules.h"
#include "support/terminal_node_test_window.h"
#include "test_support/ratio_reporter.h"

#include <QElapsedTimer>
#include <QGuiApplication>
#include <QSGSimpleTextureNode>

#include <array>
#include <benchmark/benchmark.h>
#include <cstdio>
#include <memory>

namespace {

using namespace kzr_terminal;
using namespace kzr_terminal::benchmarks;
using namespace kzr_terminal::internal;
using namespace kzr_terminal::test;

std::shared_ptr<const Terminal_render_snapshot> snapshot_of(Terminal_canvas_frame frame)
{
    drop_unfit_canvas_frame_members(frame);
    return make_render_snapshot(frame);
}

// Rows shifted by `shift` (every row new), or one row changed.
std::shared_ptr<const Terminal_render_snapshot> screen(int shift, bool one_row, int generation)
{
    Terminal_canvas_frame frame = benchmark_screen(Screen_shape::styled_runs, Screen_script::ascii);
    for (Terminal_canvas_cell& cell : frame.cells) {
        if (one_row ? (cell.row == 31 && cell.column == 0 && shift % 2 == 1) : true) {
            if (!one_row)
                cell.text = cell.text.mid(shift % 25) + cell.text.left(shift % 25);
            else
                cell.text.replace(0, 5, QStringLiteral("ABCDE"));
        }
    }
    frame.publication_generation = std::uint64_t(generation);
    frame.frame_sequence = std::uint64_t(generation);
    return snapshot_of(std::move(frame));
}

class Texture_quad_item : public QQuickItem {
public:
    explicit Texture_quad_item(QQuickItem* parent)
        : QQuickItem(parent)
    {
        setFlag(ItemHasContents, true);
    }

protected:
    QSGNode* updatePaintNode(QSGNode* old_node, UpdatePaintNodeData*) override
    {
        auto* node = static_cast<QSGSimpleTextureNode*>(old_node);
        if (!node) {
            node = new QSGSimpleTextureNode;
            QImage image(size().toSize(), QImage::Format_RGBA8888_Premultiplied);
            image.fill(QColor(0x10, 0x14, 0x18));
            node->setTexture(window()->createTextureFromImage(image));
            node->setOwnsTexture(true);
        }
        node->setRect(boundingRect());
        node->markDirty(QSGNode::DirtyMaterial);
        return node;
    }
};

struct Rig {
    Terminal_node_test_window window { QSize(1600, 1020) };
    Texture_quad_item* reference = nullptr;
    int generation = 1;

    Rig()
    {
        reference = new Texture_quad_item(window.window().contentItem());
        reference->setVisible(false);
    }

    void frame(const std::shared_ptr<const Terminal_render_snapshot>& snapshot)
    {
        window.item().show(snapshot, options());
        benchmark::DoNotOptimize(window.grab().constBits());
    }

    static Terminal_render_options options()
    {
        Terminal_render_options options;
        options.text_renderer_policy = Terminal_text_renderer_policy::glyph;
        return options;
    }
};

// Made and dropped inside main, while the application lives.
std::unique_ptr<Rig> g_rig;

Rig& rig()
{
    return *g_rig;
}

void finish(benchmark::State& state, const char* label)
{
    state.SetLabel(label);
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}

// The node's own share of each frame: its prepare and its recording of draw calls, on the render
// thread (the rest is the scene graph, the draw itself on the device and the read-back).
struct Node_share {
    Qsg_atlas_frame_report before;

    explicit Node_share(Rig& r)
        : before(r.window.item().recorder()->snapshot())
    {
    }

    void report(Rig& r, benchmark::State& state) const
    {
        const Qsg_atlas_frame_report after = r.window.item().recorder()->snapshot();
        const auto per_frame = [](std::uint64_t nanoseconds, std::uint64_t count) {
            return count == 0 ? 0.0 : double(nanoseconds) / double(count) / 1e6;
        };
        state.counters["prepare_ms"] =
            per_frame(after.prepare_nanoseconds - before.prepare_nanoseconds,
                after.prepares - before.prepares);
        state.counters["glyphs"] = after.render_summary.glyph_instance_count;
        state.counters["quads"] = after.frame_build_summary.raw_quad_count;
        state.counters["render_ms"] = per_frame(
            after.render_nanoseconds - before.render_nanoseconds, after.renders - before.renders);
    }
};

void full_redraw(benchmark::State& state)
{
    Rig& r = rig();
    r.window.item().setVisible(true);
    r.reference->setVisible(false);
    std::array<std::shared_ptr<const Terminal_render_snapshot>, 2> screens { screen(0, false, 1),
        screen(7, false, 2) };
    // Warm: every glyph in the atlas, buffers grown.
    r.frame(screens[0]);
    r.frame(screens[1]);
    std::size_t which = 0;
    const Node_share share(r);
    for (auto _ : state) {
        r.frame(screens[which]);
        which ^= 1;
    }
    share.report(r, state);
    finish(state, "200 x 60 at 13 px");
}

void one_row_change(benchmark::State& state)
{
    Rig& r = rig();
    r.window.item().setVisible(true);
    r.reference->setVisible(false);
    std::array<std::shared_ptr<const Terminal_render_snapshot>, 2> screens { screen(0, true, 3),
        screen(1, true, 4) };
    r.frame(screens[0]);
    r.frame(screens[1]);
    std::size_t which = 0;
    const Node_share share(r);
    for (auto _ : state) {
        r.frame(screens[which]);
        which ^= 1;
    }
    share.report(r, state);
    finish(state, "200 x 60 at 13 px");
}

void texture_quad_reference(benchmark::State& state)
{
    Rig& r = rig();
    r.window.item().setVisible(false);
    r.reference->setVisible(true);
    r.reference->setSize(r.window.item().size());
    for (auto _ : state) {
        r.reference->update();
        benchmark::DoNotOptimize(r.window.grab().constBits());
    }
    finish(state, "200 x 60 at 13 px");
}

// The render thread does the work: wall time.
BENCHMARK(full_redraw)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(one_row_change)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(texture_quad_reference)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace

int main(int argc, char** argv)
{
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "xcb");
    QGuiApplication application(argc, argv);
    g_rig = std::make_unique<Rig>();
    Rig& r = rig();
    if (!r.window.ready()) {
        std::fprintf(stderr, "no QRhi: this benchmark needs a display with OpenGL\n");
        g_rig.reset();
        return 1;
    }
    QElapsedTimer cold;
    cold.start();
    r.frame(screen(0, false, 1));
    std::printf("cold first frame (new node, empty atlas), one run: %.1f ms\n",
        double(cold.nsecsElapsed()) / 1e6);
    const int status = corvantic::benchmarks::run_with_ratios(
        argc, argv, "full_redraw", corvantic::benchmarks::Ratio_style::overhead, "frames");
    g_rig.reset();
    return status;
}
