#pragma once

// A stand-in for the terminal canvas item until it exists: a Qt Quick item that puts chosen
// snapshots and options through the canvas's capture and the render node, and a window that
// shows it and reads its pixels back. The window needs a QRhi, so a real platform (xcb under a
// virtual display): the offscreen platform renders with the software backend, which draws none
// of this.

#include "kzr_terminal/internal/qsg_atlas_recorder.h"
#include "kzr_terminal/internal/terminal_cell_metrics.h"
#include "kzr_terminal/internal/terminal_render_frame.h"
#include "kzr_terminal/internal/terminal_render_snapshot.h"

#include <QFont>
#include <QImage>
#include <QQuickItem>
#include <QQuickWindow>

#include <cstdint>
#include <functional>
#include <memory>

namespace kzr_terminal::test {

class Terminal_node_test_item : public QQuickItem {
public:
    explicit Terminal_node_test_item(QQuickItem* parent = nullptr);

    // A new frame generation; sized to the snapshot's grid.
    void show(std::shared_ptr<const internal::Terminal_render_snapshot> snapshot,
        const internal::Terminal_render_options& options);
    // No snapshot, a new render epoch: the node is replaced.
    void clear();
    void set_font(const QFont& font);

    [[nodiscard]] const std::shared_ptr<internal::Qsg_atlas_recorder>& recorder() const
    {
        return m_recorder;
    }
    [[nodiscard]] const internal::terminal_cell_metrics_t& cell_metrics() const
    {
        return m_metrics;
    }
    // The node last handed to the scene graph; render thread only.
    [[nodiscard]] QSGNode* node() const { return m_node; }
    [[nodiscard]] std::uint64_t updates_requested() const { return m_updates_requested; }

protected:
    QSGNode* updatePaintNode(QSGNode* old_node, UpdatePaintNodeData* data) override;

private:
    std::shared_ptr<internal::Qsg_atlas_recorder> m_recorder =
        std::make_shared<internal::Qsg_atlas_recorder>();
    std::shared_ptr<const internal::Terminal_render_snapshot> m_snapshot;
    internal::Terminal_render_options m_options;
    QFont m_font;
    internal::terminal_cell_metrics_t m_metrics;
    std::uint64_t m_capture_sequence = 0;
    std::uint64_t m_frame_generation = 0;
    std::uint64_t m_render_epoch = 1;
    std::uint64_t m_updates_requested = 0;
    QSGNode* m_node = nullptr;
};

class Terminal_node_test_window {
public:
    explicit Terminal_node_test_window(QSize size = QSize(320, 200));
    ~Terminal_node_test_window();

    [[nodiscard]] QQuickWindow& window() { return *m_window; }
    [[nodiscard]] Terminal_node_test_item& item() { return *m_item; }
    // Exposed and rendering through a QRhi.
    [[nodiscard]] bool ready();
    // Waits until the recorder's report satisfies `done` (after renders), then grabs.
    [[nodiscard]] bool wait_for(
        const std::function<bool(const internal::Qsg_atlas_frame_report&)>& done,
        int timeout_ms = 30000);
    // Shows the snapshot and waits for a render of it, prepared or not.
    [[nodiscard]] bool show_and_wait(
        std::shared_ptr<const internal::Terminal_render_snapshot> snapshot,
        const internal::Terminal_render_options& options);
    [[nodiscard]] QImage grab();
    // Runs `job` on the render thread before the next frame, and renders one.
    void run_render_job(std::function<void()> job);

private:
    std::unique_ptr<QQuickWindow> m_window;
    Terminal_node_test_item* m_item = nullptr;
};

// The font the pixel tests draw with: DejaVu Sans Mono at a pixel size.
[[nodiscard]] QFont terminal_test_font(int pixel_size = 13);

} // namespace kzr_terminal::test
