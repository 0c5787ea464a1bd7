/*
 * Feeds terminal snapshots to the atlas render node through a small Qt Quick item and observes the
 * outcome. show() stores a snapshot and schedules a repaint; updatePaintNode() later captures it
 * together with options, metrics and counters, and passes the result to the node. The recorder is
 * shared between the item and the node update, and the window's wait functions poll its report
 * while processing events. Call ready() first, then show_and_wait(), then grab(), so that the
 * pixels read belong to a rendered frame.
 */
#include "terminal_node_test_window.h"

#include "kzr_terminal/internal/qsg_atlas_frame_preparation.h"
#include "kzr_terminal/internal/qsg_atlas_render_node.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QRunnable>
#include <QSGRendererInterface>
#include <QTest>

namespace kzr_terminal::test {

using namespace internal;

namespace {

// Advances a counter and wraps to 1, so that 0 never comes back once counting has begun: the
// largest 64-bit value is followed by 1.
std::uint64_t next(std::uint64_t value)
{
    return value == std::numeric_limits<std::uint64_t>::max() ? 1 : value + 1;
}

// Adapts a callable to the QRunnable that scheduleRenderJob() takes ownership of.
class Render_job : public QRunnable {
public:
    explicit Render_job(std::function<void()> job)
        : m_job(std::move(job))
    {
    }
    void run() override { m_job(); }

private:
    std::function<void()> m_job;
};

} // namespace

QFont terminal_test_font(int pixel_size)
{
    QFont font(QStringLiteral("DejaVu Sans Mono"));
    font.setPixelSize(pixel_size);
    font.setStyleHint(QFont::Monospace);
    return font;
}

Terminal_node_test_item::Terminal_node_test_item(QQuickItem* parent)
    : QQuickItem(parent)
{
    setFlag(ItemHasContents, true);
    set_font(terminal_test_font());
}

// Recomputes the cell metrics along with the font. The item's size is not touched here; it follows
// the new metrics at the next show() with a snapshot.
void Terminal_node_test_item::set_font(const QFont& font)
{
    m_font = font;
    m_metrics =
        Qt_grid_metrics_provider(m_font, 1, Font_advance_policy::ceil_advance, 96).cell_metrics();
}

void Terminal_node_test_item::show(std::shared_ptr<const Terminal_render_snapshot> snapshot,
    const Terminal_render_options& options)
{
    m_snapshot = std::move(snapshot);
    m_options = options;
    // The generation advances even when the same snapshot is shown again. A null snapshot also
    // counts as a new frame but leaves the item's size as it was.
    m_frame_generation = next(m_frame_generation);
    if (m_snapshot)
        setSize(QSizeF(
            m_metrics.cell_width * m_snapshot->columns, m_metrics.cell_height * m_snapshot->rows));
    update();
}

void Terminal_node_test_item::clear()
{
    m_snapshot.reset();
    m_render_epoch = next(m_render_epoch);
    m_frame_generation = next(m_frame_generation);
    m_recorder->reset();
    update();
}

// Called by the scene graph during synchronisation, when the GUI thread is blocked, so the members
// can be read without a lock. The capture sequence advances on each call, the frame generation
// only in show() and clear(); a plain repaint thus has a new sequence with an old generation.
QSGNode* Terminal_node_test_item::updatePaintNode(QSGNode* old_node, UpdatePaintNodeData*)
{
    m_capture_sequence = next(m_capture_sequence);
    Captured_atlas_frame frame = capture_qsg_atlas_frame(m_snapshot,
        m_snapshot ? m_snapshot->preedit : Ime_preedit_state {}, m_options, m_metrics, size(),
        m_font, nullptr, window() ? window()->effectiveDevicePixelRatio() : 1.0, 1,
        m_capture_sequence, true, m_render_epoch, m_frame_generation, 96);
    Qsg_atlas_update_request request;
    request.context = this;
    // Requests from the node are counted before the repaint is scheduled, so a test can tell them
    // from repaints caused by show().
    request.request_update = [this] {
        ++m_updates_requested;
        update();
    };
    m_node = update_qsg_atlas_node(old_node, std::move(frame), m_recorder, request);
    return m_node;
}

Terminal_node_test_window::Terminal_node_test_window(QSize size)
    : m_window(std::make_unique<QQuickWindow>())
{
    m_window->setColor(QColor(0x11, 0x22, 0x33));
    m_window->resize(size);
    // The content item is the QObject parent and owns the item; m_item is a plain pointer valid
    // for as long as the window.
    m_item = new Terminal_node_test_item(m_window->contentItem());
    m_window->show();
}

Terminal_node_test_window::~Terminal_node_test_window() = default;

// The two waits have separate limits, so a failing call can take up to about 60 seconds: 30 for
// exposure and 30 for the QRhi.
bool Terminal_node_test_window::ready()
{
    if (!QTest::qWaitForWindowExposed(m_window.get(), 30000))
        return false;
    // The scene graph is initialised with the first frame.
    QElapsedTimer timer;
    timer.start();
    while (!m_window->rhi() && timer.elapsed() < 30000) {
        m_window->update();
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    }
    return m_window->rhi() != nullptr;
}

bool Terminal_node_test_window::wait_for(
    const std::function<bool(const Qsg_atlas_frame_report&)>& done, int timeout_ms)
{
    QElapsedTimer timer;
    timer.start();
    while (timer.elapsed() < timeout_ms) {
        if (done(m_item->recorder()->snapshot()))
            return true;
        QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents, 20);
    }
    // One last look covers a report that changed during the final round of events, and gives a
    // zero timeout a single check.
    return done(m_item->recorder()->snapshot());
}

bool Terminal_node_test_window::show_and_wait(
    std::shared_ptr<const Terminal_render_snapshot> snapshot,
    const Terminal_render_options& options)
{
    // Taken before show(), because a render thread could finish the new frame before a later
    // reading. Both counters must then rise: from 4 prepares and 4 renders, each has to reach at
    // least 5.
    const Qsg_atlas_frame_report before = m_item->recorder()->snapshot();
    m_item->show(std::move(snapshot), options);
    return wait_for([before](const Qsg_atlas_frame_report& report) {
        return report.prepares > before.prepares && report.renders > before.renders;
    });
}

QImage Terminal_node_test_window::grab()
{
    return m_window->grabWindow().convertToFormat(QImage::Format_RGBA8888);
}

// Returns before the job has run, so whatever the job refers to must stay alive until then. The
// update() is needed because the job is executed only as part of a frame.
void Terminal_node_test_window::run_render_job(std::function<void()> job)
{
    m_window->scheduleRenderJob(
        new Render_job(std::move(job)), QQuickWindow::BeforeSynchronizingStage);
    m_window->update();
}

} // namespace kzr_terminal::test
