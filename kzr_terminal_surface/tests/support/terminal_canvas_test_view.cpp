/*
 * Hosts one terminal canvas in a QML view and lets a test drive it from the GUI thread. The
 * constructor registers the type, creates the scene and shows the window; ready() then waits for
 * exposure and a QRhi, show() hands over a frame and waits until it is reported as rendered, and
 * grab() with cell_pixel() reads the result back. The waits on rendering go through wait_until(),
 * which processes events between polls. ready() must have returned true before a test uses the
 * canvas, because the later calls dereference it without a null check.
 */
#include "terminal_canvas_test_view.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QQmlComponent>
#include <QQmlEngine>
#include <QTest>

namespace kzr_terminal::test {

using namespace Qt::StringLiterals;

namespace {

constexpr int k_timeout_ms = 60000;

} // namespace

bool choose_terminal_canvas_test_platform()
{
    // The GUI test main picks the offscreen platform, whose software scene graph has no QRhi.
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM") && !qEnvironmentVariableIsEmpty("DISPLAY"))
        qputenv("QT_QPA_PLATFORM", "xcb");
    if (qEnvironmentVariableIsEmpty("QSG_RENDER_LOOP"))
        qputenv("QSG_RENDER_LOOP", "threaded");
    return true;
}

// Tests the condition before processing events, so one that already holds returns at once. After
// the deadline it is tested once more, because the last round of events may have fulfilled it.
bool wait_until(const std::function<bool()>& done, int timeout_ms)
{
    QElapsedTimer timer;
    timer.start();
    while (!done()) {
        if (timer.elapsed() > timeout_ms)
            return done();
        QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents, 20);
    }
    return true;
}

Terminal_canvas_test_view::Terminal_canvas_test_view(QSize size)
{
    // The function-local static registers the QML type once per process, however many views the
    // tests create.
    static const int registered =
        qmlRegisterType<KZR_TerminalCanvas>("Kzr.TerminalCanvasTest", 1, 0, "TerminalCanvas");
    static_cast<void>(registered);
    m_view.setColor(QColor(0x11, 0x22, 0x33));
    m_view.resize(size);
    QQmlComponent component(m_view.engine());
    component.setData(R"(
        import QtQuick
        import Kzr.TerminalCanvasTest
        Item {
            TerminalCanvas {
                objectName: "canvas"
                width: implicitWidth
                height: implicitHeight
            }
        }
    )",
        QUrl(u"qrc:/terminal_canvas_test_view.qml"_s));
    m_root.reset(qobject_cast<QQuickItem*>(component.create()));
    // A constructor cannot use the ASSERT macros, which return from the function. A failed
    // creation is recorded here, the canvas pointer stays null, and ready() then returns false.
    EXPECT_TRUE(m_root) << component.errorString().toStdString();
    if (m_root) {
        // This sets the visual parent only; m_root keeps ownership. It is declared after m_view
        // and is therefore destroyed first, while the window still exists.
        m_root->setParentItem(m_view.contentItem());
        m_canvas = m_root->findChild<KZR_TerminalCanvas*>(u"canvas"_s);
    }
    m_view.show();
}

Terminal_canvas_test_view::~Terminal_canvas_test_view() = default;

bool Terminal_canvas_test_view::ready()
{
    if (!m_canvas || !QTest::qWaitForWindowExposed(&m_view, k_timeout_ms))
        return false;
    // The QRhi appears only once the scene graph has been initialised by a frame, so each poll
    // asks for one.
    return wait_until([this] {
        m_view.update();
        return m_view.rhi() != nullptr;
    });
}

internal::Qsg_atlas_frame_report Terminal_canvas_test_view::report() const
{
    return internal::KZR_TerminalCanvas_render_bridge::qsg_atlas_recorder(*m_canvas)->snapshot();
}

::testing::AssertionResult Terminal_canvas_test_view::show(
    std::shared_ptr<const Terminal_canvas_frame> frame)
{
    if (!m_canvas->set_canvas_frame(std::move(frame)))
        return ::testing::AssertionFailure() << "the frame was refused";
    return wait_drawn();
}

::testing::AssertionResult Terminal_canvas_test_view::wait_drawn()
{
    // Both generations are read anew on each poll, so if a newer frame is set during the wait,
    // that one must be drawn.
    const bool drawn = wait_until([this] {
        return m_canvas->render_ready()
            && m_canvas->rendered_frame_generation() == m_canvas->frame_generation();
    });
    if (drawn)
        return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure()
        << "generation " << m_canvas->frame_generation() << " not drawn; drawn "
        << m_canvas->rendered_frame_generation() << ", error "
        << m_canvas->render_error().toStdString();
}

QImage Terminal_canvas_test_view::grab()
{
    return m_view.grabWindow().convertToFormat(QImage::Format_RGBA8888);
}

QSizeF Terminal_canvas_test_view::cell() const
{
    // Without a grid there is no cell size, and the check avoids dividing by zero.
    if (m_canvas->columns() <= 0 || m_canvas->rows() <= 0)
        return {};
    return { m_canvas->implicitWidth() / m_canvas->columns(),
        m_canvas->implicitHeight() / m_canvas->rows() };
}

// Maps a cell to device pixels, taking the canvas to sit at the window's origin. With 9 × 18 cells
// and a ratio of 2, row 1, column 2 samples x = 2.5 × 9 × 2 = 45 and y = 1.5 × 18 × 2 = 54.
QRgb Terminal_canvas_test_view::cell_pixel(const QImage& image, int row, int column) const
{
    const double ratio = image.devicePixelRatio();
    const QSizeF size = cell();
    return image.pixel(
        int((column + 0.5) * size.width() * ratio), int((row + 0.5) * size.height() * ratio));
}

} // namespace kzr_terminal::test
