/*
 * Implements a Qt Quick item that shows terminal frames through a glyph atlas. set_canvas_frame
 * checks and copies a frame, turns it into a render snapshot and schedules a repaint;
 * updatePaintNode then captures that snapshot with the font, metrics and colours for the scene
 * graph node. A shared recorder carries reports back, and refresh_render_status publishes from
 * them what was really drawn, which can lag behind the frame set last. The touch controller is
 * answered from the same reports, so gestures meet the picture on screen. Clearing advances a
 * render epoch, which makes reports about earlier pictures count as out of date.
 */
#include "kzr_terminal/kzr_terminal_canvas.h"

#include "kzr_terminal/internal/canvas_frame_rules.h"
#include "kzr_terminal/internal/glyph_rasterization.h"
#include "kzr_terminal/internal/qsg_atlas_frame_preparation.h"
#include "kzr_terminal/internal/qsg_atlas_recorder.h"
#include "kzr_terminal/internal/qsg_atlas_render_node.h"
#include "kzr_terminal/internal/terminal_cell_metrics.h"
#include "kzr_terminal/internal/terminal_mouse_target.h"
#include "kzr_terminal/internal/terminal_presented_snapshot.h"
#include "kzr_terminal/internal/terminal_render_snapshot.h"
#include "kzr_terminal/internal/terminal_touch_gestures.h"
#include "kzr_terminal/terminal_fonts.h"

#include <QFont>
#include <QOpenGLContext>
#include <QQuickWindow>
#include <QSGNode>
#include <QSGRendererInterface>
#include <QScreen>
#include <QSurfaceFormat>
#include <QThread>
#include <QTimer>

#include <algorithm>
#include <cmath>
#include <limits>

using namespace kzr_terminal;
using namespace kzr_terminal::internal;

namespace {

// Caps rows times columns of a presented grid in set_canvas_frame, and also presentation_rows by
// itself, since a grid has at least one column.
constexpr int k_presented_cells_max = 32768;

// Counters never take 0: the largest value is followed by 1.
std::uint64_t advanced(std::uint64_t value)
{
    // Zero thus stays free to mean that nothing was drawn yet, as in rendered_frame_generation, or
    // that no node exists yet, as in node_render_epoch.
    return value == std::numeric_limits<std::uint64_t>::max() ? 1 : value + 1;
}

// A member with another version counts as absent, so callers fall back as if the frame did not
// carry it.
bool has_extent_v2(const Terminal_canvas_frame& frame)
{
    return frame.content_extent && frame.content_extent->version == 2;
}

bool has_presentation_v2(const Terminal_canvas_frame& frame)
{
    return frame.presentation && frame.presentation->record_version == 2;
}

bool cursor_blinks(const Terminal_canvas_frame* frame)
{
    if (!frame)
        return false;
    // With a version 2 presentation and a version 2 extent, the logical visibility decides, even
    // if cursor.visible says otherwise. Whether the cursor blinks comes from the cursor record in
    // both cases.
    const bool shown = has_presentation_v2(*frame) && has_extent_v2(*frame)
        ? frame->presentation->logical_cursor_visible
        : frame->cursor.visible;
    return shown && frame->cursor.blink;
}

// NaN and infinity fail here, as do cells without a positive size. refresh_render_state divides by
// cell_height, so it must ask this first. Ascent and descent only need to be finite and may be
// zero or negative.
bool metrics_valid(const terminal_cell_metrics_t& metrics)
{
    return std::isfinite(metrics.cell_width) && std::isfinite(metrics.cell_height)
        && std::isfinite(metrics.ascent) && std::isfinite(metrics.descent) && metrics.cell_width > 0
        && metrics.cell_height > 0;
}

QColor color_of(std::uint32_t argb)
{
    // fromRgba keeps the alpha byte, which the plain QColor(QRgb) constructor ignores: 0x80ff0000
    // stays half-transparent red.
    return QColor::fromRgba(argb);
}

} // namespace

// State of the item's own thread. updatePaintNode reads and advances it too, which works because
// Qt holds the GUI thread blocked while that method runs on the render thread.
struct KZR_TerminalCanvas::Private {
    // A private copy of the frame accepted last, or null. It is replaced and cleared together with
    // the snapshot, so either both are set or neither is.
    std::shared_ptr<const Terminal_canvas_frame> frame;
    // Made from the frame, but its row count can differ from the frame's when the tail of the
    // content is presented; rows() therefore reads this one.
    std::shared_ptr<const Terminal_render_snapshot> snapshot;
    QFont font;
    Qt_grid_metrics_provider metrics_provider;
    terminal_cell_metrics_t cell_metrics;
    std::shared_ptr<Qsg_atlas_recorder> recorder = std::make_shared<Qsg_atlas_recorder>();
    std::shared_ptr<Hierarchical_profiler> profiler;
    QTimer* cursor_blink_timer = nullptr;
    QString render_error;
    bool cursor_blink_visible = true;
    bool render_ready = false;
    double device_pixel_ratio = 1.0;
    double logical_dpi = 96.0;
    // Advances when the font, pixel ratio or logical DPI changes, and is passed along with each
    // capture.
    std::uint64_t atlas_epoch = 1;
    // Numbers each capture made in updatePaintNode, so that a reported render can be matched to
    // the prepare it belongs to.
    std::uint64_t capture_sequence = 0;
    // Advances on each clear. Reports and nodes that carry an older epoch are no longer used.
    std::uint64_t render_epoch = 1;
    // The epoch the present node belongs to. It starts apart from render_epoch, so the first paint
    // goes through the same branch as a paint after a clear.
    std::uint64_t node_render_epoch = 0;
    // Advances with each accepted frame, including the same frame set again, and is not set back
    // by a clear.
    std::uint64_t frame_generation = 0;
    // This and the next two describe the frame seen on screen last, not the one set last; all
    // three are 0 until something was drawn and after a clear.
    std::uint64_t rendered_frame_generation = 0;
    std::uint64_t rendered_frame_sequence = 0;
    std::uint64_t rendered_publication_generation = 0;
    // The window and its screen can change during the item's life, so these handles are kept to
    // cut the old connections before new ones are made.
    QMetaObject::Connection screen_changed;
    QMetaObject::Connection logical_dpi_changed;
    QMetaObject::Connection physical_dpi_changed;
};

KZR_TerminalCanvas::KZR_TerminalCanvas(QQuickItem* parent)
    : QQuickItem(parent)
    , d(std::make_unique<Private>())
    , m_font_family(default_monospace_font_family())
{
    // Without this flag Qt does not call updatePaintNode for the item.
    setFlag(ItemHasContents, true);
    setClip(true);
    m_touch_controller.reset(make_touch_controller());
    // A hidden item can no longer finish a gesture, so a running one is cancelled at once.
    connect(this, &QQuickItem::visibleChanged, this, [this] {
        if (!isVisible())
            m_touch_controller->cancel();
    });
    d->cursor_blink_timer = new QTimer(this);
    // One phase lasts 500 ms, so a full blink of shown and hidden takes one second.
    d->cursor_blink_timer->setInterval(500);
    connect(d->cursor_blink_timer, &QTimer::timeout, this,
        &KZR_TerminalCanvas::toggle_cursor_blink_phase);
    // The queued connection runs the slot on this item's thread, from its event loop, whichever
    // thread the recorder emits on. The slot may thus run after a newer frame or a clear, which is
    // why it compares epochs and generations.
    connect(d->recorder.get(), &Qsg_atlas_recorder::render_status_changed, this,
        &KZR_TerminalCanvas::refresh_render_status, Qt::QueuedConnection);
    refresh_render_state();
}

KZR_TerminalCanvas::~KZR_TerminalCanvas()
{
    // Qt would cut these connections itself only in the QObject destructor, when d is already
    // destroyed. A screen signal arriving in between would reach a slot that reads d.
    disconnect(d->screen_changed);
    disconnect(d->logical_dpi_changed);
    disconnect(d->physical_dpi_changed);
    // The base's destructor still reports the visibility change of leaving the scene.
    disconnect(this, &QQuickItem::visibleChanged, this, nullptr);
    // The controller's callbacks read d and emit signals through this item, so it has to go while
    // both are still whole.
    m_touch_controller.reset();
}

// Returns false if the frame is refused, and then the old frame, snapshot and status stay as they
// were. All checks work on local values; members change only after the last of them has passed. A
// null frame is a request to clear and counts as success.
bool KZR_TerminalCanvas::set_canvas_frame(std::shared_ptr<const Terminal_canvas_frame> frame)
{
    if (QThread::currentThread() != thread())
        return false;
    if (!frame) {
        clear_canvas_frame();
        return true;
    }
    if (!canvas_frame_is_acceptable(*frame))
        return false;
    // The given frame is const and may have other holders, so unfit members are dropped from a
    // copy.
    auto copy = std::make_shared<Terminal_canvas_frame>(*frame);
    drop_unfit_canvas_frame_members(*copy);
    std::shared_ptr<const Terminal_render_snapshot> snapshot = make_render_snapshot(*copy);
    if (!snapshot || validate_render_snapshot(*snapshot) != Terminal_render_snapshot_defect::none)
        return false;
    // Tail presentation needs both version 2 records, because the offset comes from one and the
    // content's extent from the other. Without them the frame is shown with its own rows and
    // presentation_rows has no effect.
    const bool content_tail =
        has_presentation_v2(*copy) && copy->presentation->policy == 1 && has_extent_v2(*copy);
    const int presented_rows =
        content_tail && m_presentation_rows > 0 ? m_presentation_rows : copy->rows;
    // Dividing the limit avoids the int overflow that rows times columns could cause, but needs
    // columns to be non-zero here. With 200 columns, 32768 / 200 gives 163, so 163 rows pass and
    // 164 are refused.
    if (presented_rows < 1 || presented_rows > k_presented_cells_max / copy->columns)
        return false;
    if (content_tail) {
        snapshot = make_presented_snapshot(
            std::move(snapshot), presented_rows, copy->presentation->offset_from_tail);
        if (!snapshot)
            return false;
    }

    // Has to be read before the frame is replaced, because refresh_cursor_blink compares the old
    // answer with that of the new frame.
    const bool was_blinking = cursor_blinks(d->frame.get());
    d->frame_generation = advanced(d->frame_generation);
    d->frame = std::move(copy);
    d->snapshot = std::move(snapshot);
    const bool error_cleared = !d->render_error.isEmpty();
    // An error belongs to one frame, so a new frame starts without one; refresh_render_status sets
    // it again if this frame fails as well. The signals follow only after all state is in place,
    // so handlers read matching values.
    d->render_error.clear();
    refresh_cursor_blink(was_blinking);
    refresh_render_state();
    Q_EMIT frame_changed();
    if (error_cleared) {
        Q_EMIT render_error_changed();
        Q_EMIT render_status_changed();
    }
    return true;
}

// Drops the frame and everything known about its drawing. What changed is worked out before the
// fields are reset, and the signals come last, so each is sent only for a real change and handlers
// see the cleared state. A second clear in a row sends none of the three signals at the end.
void KZR_TerminalCanvas::clear_canvas_frame()
{
    m_touch_controller->cancel();
    const bool was_blinking = cursor_blinks(d->frame.get());
    const bool had_frame = d->frame != nullptr;
    d->frame.reset();
    // A report for the old picture may still be on its way. With the epoch advanced,
    // refresh_render_status does not take it for the present state, and updatePaintNode throws
    // away the old node.
    d->render_epoch = advanced(d->render_epoch);
    d->snapshot.reset();
    d->recorder->reset();
    const bool had_error = !d->render_error.isEmpty();
    const bool status_changed = d->render_ready || d->rendered_frame_generation != 0
        || d->rendered_frame_sequence != 0 || d->rendered_publication_generation != 0 || had_error;
    if (status_changed) {
        d->render_ready = false;
        d->rendered_frame_generation = 0;
        d->rendered_frame_sequence = 0;
        d->rendered_publication_generation = 0;
        d->render_error.clear();
    }
    refresh_cursor_blink(was_blinking);
    refresh_render_state();
    if (had_frame)
        Q_EMIT frame_changed();
    if (had_error)
        Q_EMIT render_error_changed();
    if (status_changed)
        Q_EMIT render_status_changed();
}

std::shared_ptr<const Terminal_canvas_frame> KZR_TerminalCanvas::canvas_frame() const
{
    return d->frame;
}

QString KZR_TerminalCanvas::font_family() const
{
    return m_font_family;
}

void KZR_TerminalCanvas::set_font_family(const QString& family)
{
    if (family == m_font_family)
        return;
    m_font_family = family;
    Q_EMIT font_family_changed();
    refresh_render_state();
}

QString KZR_TerminalCanvas::font_style() const
{
    return m_font_style;
}

void KZR_TerminalCanvas::set_font_style(const QString& style)
{
    if (style == m_font_style)
        return;
    m_font_style = style;
    Q_EMIT font_style_changed();
    refresh_render_state();
}

int KZR_TerminalCanvas::font_weight() const
{
    return m_font_weight;
}

void KZR_TerminalCanvas::set_font_weight(int weight)
{
    // Clamping comes before the comparison, so asking for 1500 when the weight is already 1000
    // changes nothing and emits nothing.
    weight = std::clamp(weight, 1, 1000);
    if (weight == m_font_weight)
        return;
    m_font_weight = weight;
    Q_EMIT font_weight_changed();
    refresh_render_state();
}

bool KZR_TerminalCanvas::font_italic() const
{
    return m_font_italic;
}

void KZR_TerminalCanvas::set_font_italic(bool italic)
{
    if (italic == m_font_italic)
        return;
    m_font_italic = italic;
    Q_EMIT font_italic_changed();
    refresh_render_state();
}

double KZR_TerminalCanvas::font_size() const
{
    return m_font_size;
}

// Positive finite sizes become whole numbers from 1 to 1024: 12.5 gives 13, 0.2 rounds to 0 and is
// lifted to 1, and 5000 is cut to 1024. Zero, negative and non-finite values are stored as given.
void KZR_TerminalCanvas::set_font_size(double size)
{
    // std::round rounds halves away from zero.
    if (size > 0 && std::isfinite(size))
        size = std::max(1.0, std::round(std::min(size, 1024.0)));
    // NaN is unequal to itself, so without the second test setting NaN again would count as a
    // change each time.
    if (size == m_font_size || (std::isnan(size) && std::isnan(m_font_size)))
        return;
    m_font_size = size;
    Q_EMIT font_size_changed();
    refresh_render_state();
}

bool KZR_TerminalCanvas::authoritative_cell_metrics_enabled() const
{
    return m_authoritative_cell_metrics_enabled;
}

// When enabled, refresh_render_state takes the cell size from the frame instead of measuring the
// font, provided a frame is set and the measured metrics are valid.
void KZR_TerminalCanvas::set_authoritative_cell_metrics_enabled(bool enabled)
{
    if (enabled == m_authoritative_cell_metrics_enabled)
        return;
    m_authoritative_cell_metrics_enabled = enabled;
    Q_EMIT authoritative_cell_metrics_enabled_changed();
    refresh_render_state();
}

int KZR_TerminalCanvas::presentation_rows() const
{
    return m_presentation_rows;
}

void KZR_TerminalCanvas::set_presentation_rows(int rows)
{
    // Zero means no override: set_canvas_frame then uses the frame's own row count.
    rows = std::clamp(rows, 0, k_presented_cells_max);
    if (rows == m_presentation_rows)
        return;
    // Stored before the frame is set again, because set_canvas_frame reads it. It stays stored
    // even if the current frame is refused, and so applies to the next one.
    m_presentation_rows = rows;
    // A frame the new row count cannot present stays refused; the old picture stays.
    if (d->frame)
        static_cast<void>(set_canvas_frame(d->frame));
    Q_EMIT presentation_rows_changed();
}

int KZR_TerminalCanvas::rows() const
{
    return d->snapshot ? d->snapshot->rows : 0;
}

int KZR_TerminalCanvas::columns() const
{
    return d->frame ? d->frame->columns : 0;
}

double KZR_TerminalCanvas::cell_height() const
{
    return d->frame ? d->frame->cell_height : 0;
}

bool KZR_TerminalCanvas::content_extent_available() const
{
    return d->frame && has_extent_v2(*d->frame);
}

// Images can reach below the text, so the end of the content is the lower of the two. With text
// ending at 5 and an image slice in row 9, the result is 10. Slices outside the frame's columns
// are not seen and do not count.
int KZR_TerminalCanvas::content_bottom_row_exclusive() const
{
    if (!content_extent_available())
        return 0;
    const Terminal_canvas_frame& frame = *d->frame;
    int bottom = frame.content_extent->content_bottom_row_exclusive;
    if (frame.images && frame.images->version == 1 && frame.images->status == 0) {
        for (const Terminal_canvas_image_slice& slice : frame.images->slices) {
            if (slice.column >= 0 && slice.column < frame.columns)
                bottom = std::max(bottom, slice.row + 1);
        }
    }
    return bottom;
}

int KZR_TerminalCanvas::scrollback_rows() const
{
    if (!content_extent_available())
        return 0;
    // Without a version 2 presentation the frame's own number is passed on; otherwise it is worked
    // out from the viewport that is really presented.
    if (!has_presentation_v2(*d->frame))
        return d->frame->content_extent->scrollback_rows;
    if (!d->snapshot)
        return 0;
    const Terminal_render_viewport& viewport = d->snapshot->viewport;
    if (viewport.content_tail != 0) {
        // Blank rows fill up the page that begins at clear_page_start_row. With 24 rows, a page
        // start of 90 and content ending at 100, 14 rows are blank and 14 + 100 - 24 leaves 90
        // rows of scrollback. With a page start of 0 none are blank and the result is 76.
        const int blank_rows = std::max(
            0, viewport.rows + viewport.clear_page_start_row - viewport.content_end_row_exclusive);
        return std::max(0, blank_rows + viewport.content_end_row_exclusive - viewport.rows);
    }
    return std::max(0, viewport.scrollback_rows);
}

int KZR_TerminalCanvas::viewport_offset_from_tail() const
{
    return content_extent_available() && d->snapshot ? d->snapshot->viewport.offset_from_tail : 0;
}

bool KZR_TerminalCanvas::alternate_screen() const
{
    return content_extent_available() && d->frame->content_extent->alternate_screen;
}

qulonglong KZR_TerminalCanvas::frame_sequence() const
{
    return d->frame ? d->frame->frame_sequence : 0;
}

qulonglong KZR_TerminalCanvas::frame_generation() const
{
    return d->frame_generation;
}

bool KZR_TerminalCanvas::render_ready() const
{
    return d->render_ready;
}

// Equals frame_generation once the frame set last has been drawn. While a newer frame waits or has
// failed, it still names the older one on screen.
qulonglong KZR_TerminalCanvas::rendered_frame_generation() const
{
    return d->rendered_frame_generation;
}

qulonglong KZR_TerminalCanvas::rendered_frame_sequence() const
{
    return d->rendered_frame_sequence;
}

qulonglong KZR_TerminalCanvas::rendered_publication_generation() const
{
    return d->rendered_publication_generation;
}

QString KZR_TerminalCanvas::render_error() const
{
    return d->render_error;
}

bool KZR_TerminalCanvas::touch_selection_enabled() const
{
    return m_touch_controller->enabled();
}

void KZR_TerminalCanvas::set_touch_selection_enabled(bool enabled)
{
    if (enabled == m_touch_controller->enabled())
        return;
    m_touch_controller->set_enabled(enabled);
    // Qt is told as well, so with touch selection off the item no longer accepts touch events.
    setAcceptTouchEvents(enabled);
    Q_EMIT touch_selection_enabled_changed();
}

QRectF KZR_TerminalCanvas::touch_viewport() const
{
    return m_touch_controller->viewport_setting();
}

void KZR_TerminalCanvas::set_touch_viewport(const QRectF& viewport)
{
    if (viewport == m_touch_controller->viewport_setting())
        return;
    m_touch_controller->set_viewport(viewport);
    Q_EMIT touch_viewport_changed();
}

Terminal_tap_policy KZR_TerminalCanvas::terminal_tap_policy() const
{
    return m_touch_controller->tap_policy();
}

void KZR_TerminalCanvas::set_terminal_tap_policy(Terminal_tap_policy policy)
{
    m_touch_controller->set_tap_policy(policy);
}

void KZR_TerminalCanvas::cancel_touch_gesture()
{
    m_touch_controller->cancel();
}

void KZR_TerminalCanvas::complete_touch_selection_request(
    const Terminal_touch_selection_result& result)
{
    // The controller takes the result first, so handlers of the signal already find its new state.
    m_touch_controller->complete(result);
    Q_EMIT touch_selection_completed(result);
}

qulonglong KZR_TerminalCanvas::request_touch_selection_copy(qulonglong generation)
{
    return m_touch_controller->request_copy(generation);
}

bool KZR_TerminalCanvas::touch_selection_active() const
{
    return m_touch_controller->selection_active();
}

void KZR_TerminalCanvas::activate_terminal_tap()
{
    m_touch_controller->activate_tap();
}

bool KZR_TerminalCanvas::dismiss_touch_selection(qulonglong generation)
{
    return m_touch_controller->dismiss_selection(generation);
}

void KZR_TerminalCanvas::request_touch_padding_menu(QPointF position)
{
    m_touch_controller->request_padding_menu(position);
}

bool KZR_TerminalCanvas::touch_paste_available() const
{
    return true;
}

void KZR_TerminalCanvas::touchEvent(QTouchEvent* event)
{
    m_touch_controller->touch_event(*event);
}

// Qt calls this when another item takes over the touch points, in which case no release event will
// follow here.
void KZR_TerminalCanvas::touchUngrabEvent()
{
    m_touch_controller->touch_ungrabbed();
}

Terminal_touch_controller* KZR_TerminalCanvas::make_touch_controller()
{
    // Each answer reads one consistent copy of the last render's report, and trusts its drawn
    // members only while they were drawn for the current render epoch.
    const auto drawn = [this] { return d->recorder->snapshot(); };
    Terminal_touch_controller::Callbacks callbacks;
    // Empty from a clear until a frame with version 1 selection data has been drawn again, so a
    // gesture cannot act on a picture that is gone.
    callbacks.presentation = [this, drawn]() -> std::optional<Terminal_touch_presentation> {
        const Qsg_atlas_frame_report report = drawn();
        if (report.drawn_render_epoch != d->render_epoch || !report.drawn_selection
            || report.drawn_selection->version != 1)
            return std::nullopt;
        const Qsg_atlas_rect& cursor = report.drawn_cursor_rect;
        return Terminal_touch_presentation { *report.drawn_selection, report.drawn_cell_metrics,
            QRectF(cursor.x, cursor.y, cursor.width, cursor.height) };
    };
    callbacks.request = [this](const Terminal_touch_selection_request& request) {
        Q_EMIT touch_selection_requested(request);
    };
    callbacks.tap = [this](const terminal_tap_t& tap) { Q_EMIT terminal_tapped(tap); };
    callbacks.menu = [this](Terminal_touch_menu menu, QRectF anchor, std::uint64_t generation) {
        Q_EMIT touch_context_menu_requested(menu, anchor, generation);
    };
    callbacks.menu_dismissed = [this] { Q_EMIT touch_context_menu_dismissed(); };
    callbacks.notice = [this](QString reason) { Q_EMIT touch_selection_notice(reason); };
    callbacks.paste_available = [this] { return touch_paste_available(); };
    callbacks.mouse_target = [this, drawn](
                                 QPointF point) -> std::optional<terminal_mouse_target_t> {
        const Qsg_atlas_frame_report report = drawn();
        if (report.drawn_render_epoch != d->render_epoch)
            return std::nullopt;
        return terminal_mouse_target(report.drawn_snapshot, report.drawn_cell_metrics, point);
    };
    callbacks.cell_size = [drawn] {
        const terminal_cell_metrics_t metrics = drawn().drawn_cell_metrics;
        return QSizeF(metrics.cell_width, metrics.cell_height);
    };
    // The caller owns the result; the constructor puts it into m_touch_controller.
    return new Terminal_touch_controller(this, std::move(callbacks), false);
}

// Recomputes font, metrics and implicit size from the window, the font settings and the frame,
// then asks for a repaint. Whatever changes one of these inputs has to call it, since the results
// are stored and updatePaintNode uses them as they are.
void KZR_TerminalCanvas::refresh_render_state()
{
    const double old_ratio = d->device_pixel_ratio;
    const double old_dpi = d->logical_dpi;
    const QFont old_font = d->font;

    QQuickWindow* const item_window = window();
    const double ratio = item_window ? item_window->effectiveDevicePixelRatio() : 1.0;
    // An item outside a window, or one with an unusable ratio, is measured at ratio 1, so the
    // metrics exist before the item enters a scene.
    d->device_pixel_ratio = std::isfinite(ratio) && ratio > 0 ? ratio : 1.0;
    QScreen* const screen = item_window ? item_window->screen() : nullptr;
    d->logical_dpi = screen ? normalized_logical_dpi(screen->logicalDotsPerInch()) : 96.0;

    d->font = kzr_terminal_font(m_font_family,
        effective_font_size_for_font(m_font_family, m_font_size, d->device_pixel_ratio,
            Font_advance_policy::fit_font_size, d->logical_dpi),
        d->logical_dpi);
    if (!m_font_style.isEmpty())
        d->font.setStyleName(m_font_style);
    d->font.setWeight(static_cast<QFont::Weight>(m_font_weight));
    d->font.setStyle(m_font_italic ? QFont::StyleItalic : QFont::StyleNormal);

    // A new frame alone leaves these three as they are and keeps the epoch; only a change in how
    // glyphs look or scale advances it.
    if (d->device_pixel_ratio != old_ratio || d->logical_dpi != old_dpi || d->font != old_font)
        d->atlas_epoch = advanced(d->atlas_epoch);

    d->metrics_provider.set_font(d->font);
    d->metrics_provider.set_device_pixel_ratio(d->device_pixel_ratio);
    d->metrics_provider.set_logical_dpi(d->logical_dpi);
    d->metrics_provider.set_font_advance_policy(Font_advance_policy::fit_font_size);
    // Read only after all four settings above are in place, because the measured cell depends on
    // them.
    d->cell_metrics = d->metrics_provider.cell_metrics();

    const Terminal_canvas_frame* const frame = d->frame.get();
    const bool valid = metrics_valid(d->cell_metrics);
    const bool authoritative = m_authoritative_cell_metrics_enabled && frame && valid;
    if (authoritative) {
        // Taken before cell_height is overwritten, so that the baseline keeps its place within the
        // cell. If the font measures 16 and the frame says 20, the scale is 1.25 and an ascent of
        // 12 becomes 15.
        const double scale = frame->cell_height / d->cell_metrics.cell_height;
        d->cell_metrics.cell_width = frame->cell_width;
        d->cell_metrics.cell_height = frame->cell_height;
        d->cell_metrics.ascent *= scale;
        d->cell_metrics.descent *= scale;
    }
    // The measured size uses rows(), the presented count: 40 presented rows of height 16 give 640,
    // even if the frame itself has 24 rows.
    if (frame && valid) {
        setImplicitWidth(
            authoritative ? frame->logical_width : d->cell_metrics.cell_width * frame->columns);
        setImplicitHeight(
            authoritative ? frame->logical_height : d->cell_metrics.cell_height * rows());
    } else {
        setImplicitWidth(0);
        setImplicitHeight(0);
    }
    update();
}

// Takes over the recorder's latest report. The drawn state moves forward only if the last render
// used the last successful prepare of the current epoch; otherwise the old values stay, since the
// old picture does too. Signals go out only if something differs.
void KZR_TerminalCanvas::refresh_render_status()
{
    const Qsg_atlas_frame_report report = d->recorder->take_render_status();
    const Qsg_atlas_prepared_identity& prepared = report.last_prepare;
    // A successful prepare alone does not prove that its picture was shown. The render must carry
    // the same capture, epoch and generation, or it drew something else.
    const bool drawn = report.prepare_flags.succeeded && report.renders > 0
        && report.last_render.capture_sequence == prepared.capture_sequence
        && report.last_render.render_epoch == prepared.render_epoch
        && report.last_render.frame_generation == prepared.frame_generation;
    const bool current_epoch = prepared.render_epoch == d->render_epoch;

    bool ready = d->render_ready;
    std::uint64_t generation = d->rendered_frame_generation;
    std::uint64_t sequence = d->rendered_frame_sequence;
    std::uint64_t publication = d->rendered_publication_generation;
    if (current_epoch && drawn) {
        ready = true;
        generation = prepared.frame_generation;
        sequence = prepared.frame_sequence;
        publication = prepared.publication_generation;
    }

    QString error;
    const Qsg_atlas_frame_build_summary& build = report.frame_build_summary;
    const Qsg_atlas_prepare_flags& flags = report.prepare_flags;
    const bool glyphs_failed = build.unrasterisable_glyph_instances > 0
        || build.atlas_insert_failures > 0 || build.failed_glyph_instances > 0;
    // A prepare that lacked a command buffer, render target or QRhi is not reported as an error;
    // only one that had all three and still did not succeed is.
    const bool resources_failed =
        flags.has_command_buffer && flags.has_render_target && flags.has_rhi && !flags.succeeded;
    // An error is shown only if the report is about the very frame set now. In all other cases the
    // text stays empty, which also removes an earlier error.
    if (current_epoch && d->frame && prepared.frame_generation == d->frame_generation
        && prepared.frame_sequence == d->frame->frame_sequence
        && prepared.publication_generation == d->frame->publication_generation
        && report.prepares > 0 && (glyphs_failed || resources_failed)) {
        const Glyph_atlas_cache_stats& stats = report.atlas_stats;
        if (build.failed_glyph_instances >= 1
            && build.glyph_miss_cause == Qsg_atlas_glyph_miss_cause::atlas_insert_failed) {
            // The capacity is turned from bytes into whole MiB, so 67108864 bytes are shown as 64.
            error = QStringLiteral("Terminal rendering paused: %1 glyph instances exceeded the "
                                   "bounded atlas (%2 x %3 pixels, %4/%5 pages, %6 MiB maximum). "
                                   "The last complete canvas is retained; reduce zoom to resume.")
                        .arg(build.failed_glyph_instances)
                        .arg(stats.page_size.width())
                        .arg(stats.page_size.height())
                        .arg(stats.page_count)
                        .arg(stats.max_pages)
                        .arg(stats.capacity_bytes / (std::uint64_t { 1 } << 20));
        } else if (build.failed_glyph_instances >= 1) {
            error = QStringLiteral("Terminal rendering paused because %1 glyph instances could "
                                   "not be rasterized (%2). The last complete canvas is retained.")
                        .arg(build.failed_glyph_instances)
                        .arg(QString::fromLatin1(
                            qsg_atlas_glyph_miss_cause_name(build.glyph_miss_cause)));
        } else {
            error = QStringLiteral(
                "Terminal rendering paused because the graphics resources for the new canvas "
                "could not be prepared. The last complete canvas is retained.");
        }
    }

    if (ready == d->render_ready && generation == d->rendered_frame_generation
        && sequence == d->rendered_frame_sequence
        && publication == d->rendered_publication_generation && error == d->render_error)
        return;
    const bool error_changed = error != d->render_error;
    d->render_ready = ready;
    d->rendered_frame_generation = generation;
    d->rendered_frame_sequence = sequence;
    d->rendered_publication_generation = publication;
    d->render_error = error;
    if (error_changed)
        Q_EMIT render_error_changed();
    Q_EMIT render_status_changed();
    m_touch_controller->presentation_changed();
}

// Call this after d->frame was replaced, with the answer for the frame before it. If both frames
// blink, the timer runs on, so a stream of frames does not restart the phase again and again.
void KZR_TerminalCanvas::refresh_cursor_blink(bool was_blinking)
{
    const bool blinking = cursor_blinks(d->frame.get());
    if (blinking == was_blinking)
        return;
    if (blinking)
        d->cursor_blink_timer->start();
    else
        d->cursor_blink_timer->stop();
    // Starting and stopping both begin with a visible cursor. Without this, a blink that stops in
    // its hidden phase would leave a steady cursor unseen.
    if (!d->cursor_blink_visible) {
        d->cursor_blink_visible = true;
        Q_EMIT cursor_blink_phase_changed(true);
    }
}

void KZR_TerminalCanvas::toggle_cursor_blink_phase()
{
    // A timeout that arrives when the frame no longer blinks must not hide the cursor.
    if (!cursor_blinks(d->frame.get()))
        return;
    d->cursor_blink_visible = !d->cursor_blink_visible;
    Q_EMIT cursor_blink_phase_changed(d->cursor_blink_visible);
    update();
}

QSGNode* KZR_TerminalCanvas::updatePaintNode(QSGNode* node, UpdatePaintNodeData*)
{
    // After a clear the old node is deleted instead of updated, so nothing of the earlier picture
    // is carried into the new one.
    if (d->render_epoch != d->node_render_epoch) {
        delete node;
        node = nullptr;
        d->node_render_epoch = d->render_epoch;
    }
    if (!d->snapshot || !d->frame || !metrics_valid(d->cell_metrics) || width() <= 0
        || height() <= 0) {
        // When this method returns null, deleting the old node is its own duty.
        delete node;
        return nullptr;
    }
    const Terminal_canvas_frame& frame = *d->frame;
    Terminal_render_options options;
    options.fallback_background = color_of(frame.default_background);
    options.preedit_foreground = color_of(frame.default_foreground);
    options.cursor_color = color_of(frame.cursor_color);
    // Selection colours come from the frame only if its record has the known version; otherwise
    // fixed ones are used.
    if (frame.selection && frame.selection->version == 1) {
        options.selection_background = color_of(frame.selection->background_rgba);
        options.selection_foreground = color_of(frame.selection->foreground_rgba);
    } else {
        options.selection_background = QColor(0x30, 0x60, 0xa0);
        options.selection_foreground = QColor(0xff, 0xff, 0xff);
    }
    options.highlight_background = QColor(0x5c, 0x4c, 0x18);
    options.highlight_foreground = QColor(0xff, 0xf8, 0xdc);
    options.active_highlight_background = QColor(0xe0, 0xa0, 0x20);
    options.active_highlight_foreground = QColor(0x18, 0x12, 0x04);
    options.preedit_background = QColor(0x60, 0x60, 0x60, 120);
    options.viewport_overlay_color = QColor(0xff, 0xff, 0xff, 70);
    options.cursor_shape = 0;
    options.cursor_shape_override = false;
    options.cursor_blink_override = false;
    options.hide_cursor = false;
    options.viewport_overlay_enabled = true;
    options.underline_hyperlinks = false;
    options.text_renderer_policy = Terminal_text_renderer_policy::glyph;

    d->capture_sequence = advanced(d->capture_sequence);
    // The empty preedit state means this canvas draws no input method text of its own. The epochs,
    // generation and sequence passed here are those that refresh_render_status later compares with
    // the report.
    Captured_atlas_frame captured = capture_qsg_atlas_frame(d->snapshot, Ime_preedit_state {},
        options, d->cell_metrics, boundingRect().size(), d->font, d->profiler,
        d->device_pixel_ratio, d->atlas_epoch, d->capture_sequence, d->cursor_blink_visible,
        d->render_epoch, d->frame_generation, d->logical_dpi);
    Qsg_atlas_update_request request;
    request.context = this;
    request.request_update = [this] { update(); };
    return update_qsg_atlas_node(node, std::move(captured), d->recorder, request);
}

void KZR_TerminalCanvas::releaseResources()
{
    QQuickItem::releaseResources();
}

void KZR_TerminalCanvas::itemChange(ItemChange change, const ItemChangeData& value)
{
    QQuickItem::itemChange(change, value);
    // On leaving a scene the window is null, which only cuts the old connections.
    if (change == ItemSceneChange)
        bind_window_signals(value.window);
    if (change == ItemSceneChange || change == ItemDevicePixelRatioHasChanged)
        refresh_render_state();
}

void KZR_TerminalCanvas::bind_window_signals(QQuickWindow* window)
{
    // Cut first, so that binding again does not run the handler twice per signal. An unset
    // connection handle is harmless here.
    disconnect(d->screen_changed);
    if (!window) {
        bind_screen_signals(nullptr);
        return;
    }
    bind_screen_signals(window->screen());
    d->screen_changed = connect(window, &QWindow::screenChanged, this, [this](QScreen* screen) {
        // The DPI signals still come from the old screen at this point and must move to the new
        // one.
        bind_screen_signals(screen);
        refresh_render_state();
    });
}

void KZR_TerminalCanvas::bind_screen_signals(QScreen* screen)
{
    disconnect(d->logical_dpi_changed);
    disconnect(d->physical_dpi_changed);
    if (!screen)
        return;
    d->logical_dpi_changed = connect(screen, &QScreen::logicalDotsPerInchChanged, this,
        &KZR_TerminalCanvas::refresh_render_state);
    d->physical_dpi_changed = connect(screen, &QScreen::physicalDotsPerInchChanged, this,
        &KZR_TerminalCanvas::refresh_render_state);
}

namespace kzr_terminal {

// Raises the default surface format to at least OpenGL 3.3, or 3.0 on OpenGL ES, and never lowers
// it. Call it once the QGuiApplication exists, which openGLModuleType needs, and before the first
// window is created, because existing windows do not pick up a new default.
void apply_terminal_renderer_minimum_surface_format()
{
    if (QQuickWindow::graphicsApi() != QSGRendererInterface::OpenGL)
        return;
    // The software adaptation draws without a QRhi, whatever API the QRhi side would take.
    const QString backend = QQuickWindow::sceneGraphBackend();
    if (!backend.isEmpty() && backend != QLatin1String("rhi"))
        return;
    QSurfaceFormat format = QSurfaceFormat::defaultFormat();
    const bool gles = format.renderableType() == QSurfaceFormat::OpenGLES
        || (format.renderableType() == QSurfaceFormat::DefaultRenderableType
            && QOpenGLContext::openGLModuleType() == QOpenGLContext::LibGLES);
    const int minor = gles ? 0 : 3;
    // Pairs compare by major version first: 2.1 and 3.0 are raised to 3.3 on desktop OpenGL, while
    // 4.1 is left alone.
    if (format.version() < qMakePair(3, minor)) {
        format.setVersion(3, minor);
        QSurfaceFormat::setDefaultFormat(format);
    }
}

namespace internal {

std::shared_ptr<Qsg_atlas_recorder> KZR_TerminalCanvas_render_bridge::qsg_atlas_recorder(
    const KZR_TerminalCanvas& canvas)
{
    return canvas.d->recorder;
}

std::shared_ptr<const Terminal_render_snapshot> KZR_TerminalCanvas_render_bridge::render_snapshot(
    const KZR_TerminalCanvas& canvas)
{
    return canvas.d->snapshot;
}

void KZR_TerminalCanvas_render_bridge::set_render_profiler(
    KZR_TerminalCanvas& canvas, std::shared_ptr<Hierarchical_profiler> profiler)
{
    // Used from the next capture on; setting it does not ask for a repaint.
    canvas.d->profiler = std::move(profiler);
}

} // namespace internal

} // namespace kzr_terminal
