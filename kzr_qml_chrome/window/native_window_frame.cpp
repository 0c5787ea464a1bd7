/*
 * Holds the settings of a window's frame and watches the window they belong to. The setters for
 * the window and the frame settings drop values that change nothing, store the rest, emit the
 * change signal and then call update_native_frame. The window's own signals and its device pixel
 * ratio event lead to the same call, which turns active off. A true given to set_active therefore
 * lasts only until the next such change.
 */
#include "kzr_qml_chrome/window/native_window_frame.h"

#include <QEvent>

#include <cmath>

namespace {

// isfinite is false for NaN and both infinities, so those become 0 just as negative values do.
double positive_or_zero(double value)
{
    return std::isfinite(value) && value > 0.0 ? value : 0.0;
}

} // namespace

KZR_Native_window_frame::KZR_Native_window_frame(QObject* parent)
    : QObject(parent)
{
}

KZR_Native_window_frame::~KZR_Native_window_frame()
{
    // Done while the members still exist. Left to the QObject base, the connections would outlive
    // the members that their lambdas use.
    disconnect_window();
}

QWindow* KZR_Native_window_frame::window() const
{
    return m_window;
}

void KZR_Native_window_frame::set_window(QWindow* window)
{
    if (m_window == window)
        return;
    // Must come before m_window is replaced, because the event filter is removed through the old
    // pointer.
    disconnect_window();
    m_window = window;
    if (window) {
        window->installEventFilter(this);
        auto const update = [this] { update_native_frame(); };
        // The handles are kept so that disconnect_window can cut exactly these connections and
        // leave others between the two objects alone.
        m_window_connections = {
            connect(window, &QWindow::xChanged, this, update),
            connect(window, &QWindow::yChanged, this, update),
            connect(window, &QWindow::widthChanged, this, update),
            connect(window, &QWindow::heightChanged, this, update),
            connect(window, &QWindow::visibleChanged, this, update),
            connect(window, &QWindow::visibilityChanged, this, update),
            connect(window, &QWindow::screenChanged, this, update),
            connect(window, &QObject::destroyed, this, [this] { window_lost(); }),
        };
    }
    Q_EMIT window_changed();
    update_native_frame();
}

bool KZR_Native_window_frame::frame_visible() const
{
    return m_frame_visible;
}

void KZR_Native_window_frame::set_frame_visible(bool visible)
{
    if (m_frame_visible == visible)
        return;
    m_frame_visible = visible;
    Q_EMIT frame_visible_changed();
    update_native_frame();
}

double KZR_Native_window_frame::frame_width() const
{
    return m_frame_width;
}

void KZR_Native_window_frame::set_frame_width(double width)
{
    // Cleaned before the comparison: a NaN would never compare equal, so setting it on a frame
    // already at 0 would signal each time.
    double const sanitized = positive_or_zero(width);
    // Offset by one so that a width near zero still compares sensibly.
    if (qFuzzyCompare(1.0 + m_frame_width, 1.0 + sanitized))
        return;
    m_frame_width = sanitized;
    Q_EMIT frame_width_changed();
    update_native_frame();
}

QColor KZR_Native_window_frame::frame_color() const
{
    return m_frame_color;
}

void KZR_Native_window_frame::set_frame_color(QColor const& color)
{
    if (m_frame_color == color)
        return;
    m_frame_color = color;
    Q_EMIT frame_color_changed();
    update_native_frame();
}

bool KZR_Native_window_frame::resize_enabled() const
{
    return m_resize_enabled;
}

void KZR_Native_window_frame::set_resize_enabled(bool enabled)
{
    if (m_resize_enabled == enabled)
        return;
    m_resize_enabled = enabled;
    Q_EMIT resize_enabled_changed();
    update_native_frame();
}

QMarginsF KZR_Native_window_frame::resize_outward_margins() const
{
    return m_resize_outward_margins;
}

void KZR_Native_window_frame::set_resize_outward_margins(QMarginsF const& margins)
{
    // Each side is cleaned on its own, so one bad value does not discard the others.
    QMarginsF const sanitized(positive_or_zero(margins.left()), positive_or_zero(margins.top()),
        positive_or_zero(margins.right()), positive_or_zero(margins.bottom()));
    if (qFuzzyCompare(m_resize_outward_margins, sanitized))
        return;
    m_resize_outward_margins = sanitized;
    Q_EMIT resize_outward_margins_changed();
    update_native_frame();
}

bool KZR_Native_window_frame::active() const
{
    return m_active;
}

// Does not call update_native_frame as the other setters do, since that would undo a true at once.
void KZR_Native_window_frame::set_active(bool active)
{
    if (m_active == active)
        return;
    m_active = active;
    Q_EMIT active_changed();
}

bool KZR_Native_window_frame::eventFilter(QObject* watched, QEvent* event)
{
    // Handled as an event because none of the connected signals stands for it. The event is then
    // passed on, not consumed.
    if (event->type() == QEvent::DevicePixelRatioChange && watched == m_window)
        update_native_frame();
    return QObject::eventFilter(watched, event);
}

void KZR_Native_window_frame::disconnect_window()
{
    if (m_window)
        m_window->removeEventFilter(this);
    for (QMetaObject::Connection const& connection : std::as_const(m_window_connections))
        disconnect(connection);
    m_window_connections.clear();
}

// Runs from the window's destroyed signal, when the QPointer has already been cleared, so
// disconnect_window skips removing the filter. set_window(nullptr) could not do this job: it would
// find null equal to null and return without emitting window_changed.
void KZR_Native_window_frame::window_lost()
{
    disconnect_window();
    m_window = nullptr;
    set_active(false);
    Q_EMIT window_changed();
}

void KZR_Native_window_frame::update_native_frame()
{
    // No native frame service here: the frame is never in effect.
    set_active(false);
}
