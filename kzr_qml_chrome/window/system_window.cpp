/*
 * Gives QML access to window and application state, and passes window requests on to QWindow. An
 * event filter on the application keeps the Alt state and the application font up to date, and
 * each is signalled only when it differs from the stored value. The window methods keep no state
 * of their own: they act on the window passed in and accept null, answering false where they
 * return a bool.
 */
#include "kzr_qml_chrome/window/system_window.h"

#include <QCoreApplication>
#include <QGuiApplication>
#include <QKeyEvent>

namespace kzr_qml_chrome {
namespace {

// Accepts one edge or two adjoining ones. Top with left is 1 | 2 = 3 and passes, while 0 and top
// with bottom, 1 | 8 = 9, are refused.
bool is_side_or_corner(int edges)
{
    switch (edges) {
    case Qt::TopEdge:
    case Qt::LeftEdge:
    case Qt::RightEdge:
    case Qt::BottomEdge:
    case Qt::TopEdge | Qt::LeftEdge:
    case Qt::TopEdge | Qt::RightEdge:
    case Qt::BottomEdge | Qt::LeftEdge:
    case Qt::BottomEdge | Qt::RightEdge:
        return true;
    default:
        return false;
    }
}

// The cast gives null both when there is no application and when it is a plain QCoreApplication,
// which has no fonts or keyboard state.
bool gui_application_exists()
{
    return qobject_cast<QGuiApplication*>(QCoreApplication::instance()) != nullptr;
}

} // namespace

System_window::System_window(QObject* parent)
    : QObject(parent)
{
    // Checked only here: an object built before the GUI application exists gets no filter, and its
    // font is not refreshed by later events.
    if (gui_application_exists()) {
        QCoreApplication::instance()->installEventFilter(this);
        update_alt_modifier_active();
        m_application_font = QGuiApplication::font();
    }
}

System_window::~System_window()
{
    // The application may already be gone when this object is destroyed.
    if (QCoreApplication* const application = QCoreApplication::instance())
        application->removeEventFilter(this);
}

qint64 System_window::process_id() const
{
    return QCoreApplication::applicationPid();
}

QFont System_window::application_font() const
{
    return m_application_font;
}

bool System_window::alt_modifier_active() const
{
    return m_alt_modifier_active;
}

void System_window::update_alt_modifier_active()
{
    if (!gui_application_exists())
        return;
    set_alt_modifier_active(QGuiApplication::keyboardModifiers().testFlag(Qt::AltModifier));
}

void System_window::sync_alt_modifier_active()
{
    if (!gui_application_exists())
        return;
    set_alt_modifier_active(QGuiApplication::queryKeyboardModifiers().testFlag(Qt::AltModifier));
}

void System_window::set_alt_modifier_active(bool active)
{
    if (m_alt_modifier_active == active)
        return;
    m_alt_modifier_active = active;
    Q_EMIT alt_modifier_active_changed();
}

QFont System_window::chrome_font(QFont source) const
{
    // Only the size is taken from the source; family, weight and style are those of a default
    // QFont.
    QFont font;
    // pixelSize is -1 for a font sized in points. An 18 pixel font gives 19 and a 12 pixel one
    // 12.67, rounded to 13; point sizes stay fractional.
    if (source.pixelSize() >= 1)
        font.setPixelSize(qMax(1, qRound(source.pixelSize() * 19.0 / 18.0)));
    else
        font.setPointSizeF(source.pointSizeF() * 19.0 / 18.0);
    return font;
}

void System_window::show_normal(QWindow* window) const
{
    if (window)
        window->showNormal();
}

bool System_window::is_windowed(QWindow* window) const
{
    // Visibility is tested as well because a hidden window can still have the state WindowNoState.
    return window && window->visibility() == QWindow::Windowed
        && window->windowState() == Qt::WindowNoState;
}

bool System_window::start_system_move(QWindow* window) const
{
    return window && window->startSystemMove();
}

bool System_window::start_system_resize(QWindow* window, int edges)
{
    // The edges arrive as a plain int, so they are checked before the cast to Qt::Edges.
    if (!window || !is_side_or_corner(edges))
        return false;
    return window->startSystemResize(Qt::Edges(edges));
}

bool System_window::set_window_stays_on_top(QWindow* window, bool enabled)
{
    if (!window)
        return false;
    Qt::WindowFlags const current = window->flags();
    Qt::WindowFlags wanted = current;
    if (enabled) {
        wanted |= Qt::WindowStaysOnTopHint;
        // The two hints contradict each other, so turning one on clears the other. Turning it off
        // leaves the bottom hint as it was.
        wanted &= ~Qt::WindowStaysOnBottomHint;
    } else {
        wanted &= ~Qt::WindowStaysOnTopHint;
    }
    if (wanted != current)
        window->setFlags(wanted);
    return window->flags().testFlag(Qt::WindowStaysOnTopHint) == enabled;
}

void System_window::track_window_stays_on_top(QObject*, QWindow*)
{
}

QSize System_window::native_window_physical_size(QWindow*, double, double, double) const
{
    return QSize(-1, -1);
}

bool System_window::eventFilter(QObject* watched, QEvent* event)
{
    switch (event->type()) {
    case QEvent::KeyPress:
    case QEvent::KeyRelease:
        // For Alt itself the event type decides, without consulting the modifier state. Other keys
        // reread that state, which corrects a stale value.
        if (static_cast<QKeyEvent*>(event)->key() == Qt::Key_Alt)
            set_alt_modifier_active(event->type() == QEvent::KeyPress);
        else
            update_alt_modifier_active();
        break;
    case QEvent::ApplicationStateChange:
        // Alt can go down or up while another application has the focus, and no key event arrives
        // here, so the keyboard is queried.
        sync_alt_modifier_active();
        break;
    case QEvent::ApplicationFontChange:
        if (QGuiApplication::font() != m_application_font) {
            // Stored before the signal, so a listener that reads application_font gets the new
            // font.
            m_application_font = QGuiApplication::font();
            Q_EMIT application_font_changed();
        }
        break;
    default:
        break;
    }
    return QObject::eventFilter(watched, event);
}

} // namespace kzr_qml_chrome
