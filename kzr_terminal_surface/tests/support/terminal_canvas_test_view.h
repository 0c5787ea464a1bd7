#pragma once

// A QQuickView of QML holding one terminal canvas as large as it asks to be, the type registered
// under a test URI, and waits on what the render thread reports. It needs a QRhi, so a real
// platform (xcb under a virtual display), as the render node's test window does.

#include "kzr_terminal/internal/qsg_atlas_recorder.h"
#include "kzr_terminal/kzr_terminal_canvas.h"

#include <QImage>
#include <QQuickItem>
#include <QQuickView>
#include <QSizeF>

#include <functional>
#include <gtest/gtest.h>
#include <memory>

namespace kzr_terminal::test {

// Picks the display's platform and the threaded render loop unless the environment chose; call
// before the application exists (from a namespace-scope initialiser).
bool choose_terminal_canvas_test_platform();

// Runs the event loop until `done`, at most `timeout_ms`.
[[nodiscard]] bool wait_until(const std::function<bool()>& done, int timeout_ms = 60000);

class Terminal_canvas_test_view {
public:
    explicit Terminal_canvas_test_view(QSize size = QSize(800, 480));
    ~Terminal_canvas_test_view();

    // Exposed and rendering through a QRhi.
    [[nodiscard]] bool ready();
    [[nodiscard]] KZR_TerminalCanvas& canvas() { return *m_canvas; }
    [[nodiscard]] QQuickView& view() { return m_view; }
    [[nodiscard]] internal::Qsg_atlas_frame_report report() const;

    // Takes the frame and waits until the canvas reports it drawn.
    [[nodiscard]] ::testing::AssertionResult show(
        std::shared_ptr<const Terminal_canvas_frame> frame);
    // Waits until the canvas reports its current frame generation drawn.
    [[nodiscard]] ::testing::AssertionResult wait_drawn();
    [[nodiscard]] QImage grab();
    // The cell size the canvas lays its grid out with.
    [[nodiscard]] QSizeF cell() const;
    // The pixel at the centre of a cell.
    [[nodiscard]] QRgb cell_pixel(const QImage& image, int row, int column) const;

private:
    QQuickView m_view;
    std::unique_ptr<QQuickItem> m_root;
    KZR_TerminalCanvas* m_canvas = nullptr;
};

} // namespace kzr_terminal::test
