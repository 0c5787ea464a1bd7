/*
 * Keeps an item laid over its parent with its edges on physical pixels. A change of an ancestor,
 * the window, the pixel ratio or the item's own geometry leads to correct_now_and_later, which
 * applies a correction at once and queues another. A correction maps the parent to the scene,
 * turns rounded physical sizes back into parent units, and falls back to the plain parent
 * rectangle when the mapping cannot be snapped. Separately, the item watches the window's scene
 * graph and signals when it comes back after a loss.
 */
#include "kzr_qml_chrome/device_pixel_item/device_pixel_geometry_item.h"

#include "kzr_qml_chrome/geometry/chrome_geometry.h"

#include <QEvent>
#include <QTransform>

#include <algorithm>
#include <cmath>

namespace {

double positive_or_zero(double value)
{
    return std::isfinite(value) && value > 0.0 ? value : 0.0;
}

// A relative tolerance of 1e-12, written as a product so that a zero ratio causes no division.
// 1.25 and 1.5 differ, since 0.25 * 1e12 exceeds 1.25; rounding noise does not count.
bool ratio_differs(double old_ratio, double new_ratio)
{
    return std::abs(old_ratio - new_ratio) * 1e12
        > std::min(std::abs(old_ratio), std::abs(new_ratio));
}

} // namespace

KZR_Device_pixel_geometry_item::KZR_Device_pixel_geometry_item(QQuickItem* parent)
    : QQuickItem(parent)
{
    setAcceptedMouseButtons(Qt::NoButton);
    setFlag(ItemObservesViewport);
    m_window_changed_connection = connect(this, &QQuickItem::windowChanged, this,
        [this](QQuickWindow* window) { reconnect_window(window); });
    // While the QQuickItem constructor attached the parent, virtual calls could not yet reach this
    // class, so the observers and the window are set up here.
    refresh_scene_observers();
    reconnect_window(window());
    apply_corrected_geometry();
}

// Cuts the connections while the members they touch still exist. Qt would drop them by itself only
// in the QObject destructor, after this class's members are gone.
KZR_Device_pixel_geometry_item::~KZR_Device_pixel_geometry_item()
{
    disconnect(m_window_changed_connection);
    for (QMetaObject::Connection const& connection : std::as_const(m_scene_observer_connections))
        disconnect(connection);
    m_scene_observer_connections.clear();
    disconnect_window();
    m_scene_graph_lost = false;
    setFlag(ItemObservesViewport, false);
}

double KZR_Device_pixel_geometry_item::device_pixel_ratio() const
{
    return m_device_pixel_ratio;
}

bool KZR_Device_pixel_geometry_item::snapping_active() const
{
    return m_snapping_active;
}

KZR_Device_pixel_geometry_item::Scene_mapping KZR_Device_pixel_geometry_item::scene_mapping() const
{
    QQuickItem const* const parent = parentItem();
    if (!parent)
        return {};
    QTransform const transform = parent->itemTransform(nullptr, nullptr);
    QPointF const origin = transform.map(QPointF(0.0, 0.0));
    double const m11 = transform.m11();
    double const m12 = transform.m12();
    double const m21 = transform.m21();
    double const m22 = transform.m22();
    // Nearly equal positive scales without rotation or shear pass, within 1e-6, relative for
    // scales above 1. A mirrored parent has a negative factor, and a turn of 1 degree gives an m12
    // of about 0.017 in size, so both fail. NaN in m12 or m21 fails too, because comparisons with
    // NaN are false.
    bool const acceptable = !transform.isAffine() ? false
                                                  : std::isfinite(origin.x())
            && std::isfinite(origin.y()) && std::isfinite(m11) && std::isfinite(m22) && m11 > 1e-6
            && m22 > 1e-6 && std::abs(m12) <= std::max(std::abs(m11), 1.0) * 1e-6
            && std::abs(m21) <= std::max(std::abs(m22), 1.0) * 1e-6
            && std::abs(m11 - m22) <= std::max(std::max(m11, m22), 1.0) * 1e-6;
    if (!acceptable)
        return {};
    return { origin.x(), origin.y(), (m11 + m22) * 0.5, true };
}

double KZR_Device_pixel_geometry_item::current_device_pixel_ratio() const
{
    QQuickWindow const* const quick_window = window();
    return kzr_qml_chrome::normalized_device_pixel_ratio(
        quick_window ? quick_window->effectiveDevicePixelRatio() : 1.0);
}

void KZR_Device_pixel_geometry_item::apply_corrected_geometry()
{
    if (m_applying)
        return;
    // Held while the setters and signals below run. It makes geometryChange ignore the item's own
    // writes, while a handler that moves an ancestor still gets a queued pass.
    m_applying = true;
    Scene_mapping const mapping = scene_mapping();
    double const ratio = current_device_pixel_ratio();
    bool corrected = false;
    if (QQuickItem const* const parent = parentItem(); parent && mapping.valid) {
        double const parent_width = positive_or_zero(parent->width());
        double const parent_height = positive_or_zero(parent->height());
        // The shift is found in scene units and divided by the scale, since x is in the parent's
        // units. An origin of 10.3 snapped to 10.4 under scale 2 gives 0.05.
        double const x =
            (kzr_qml_chrome::snapped_logical_edge(mapping.origin_x, ratio) - mapping.origin_x)
            / mapping.scale;
        double const y =
            (kzr_qml_chrome::snapped_logical_edge(mapping.origin_y, ratio) - mapping.origin_y)
            / mapping.scale;
        double const physical_per_unit = ratio * mapping.scale;
        // A width of 101 at ratio 1.25 and scale 1 is 126.25 physical pixels, rounded to 126,
        // which is 100.8 in parent units.
        double const width = std::round(parent_width * physical_per_unit) / physical_per_unit;
        double const height = std::round(parent_height * physical_per_unit) / physical_per_unit;
        if (std::isfinite(x) && std::isfinite(width) && std::isfinite(y) && std::isfinite(height)) {
            setX(x);
            setY(y);
            setWidth(width);
            setHeight(height);
            update_reported_state(ratio, true);
            corrected = true;
        }
    }
    if (!corrected) {
        apply_logical_fallback();
        if (ratio_differs(m_device_pixel_ratio, ratio)) {
            m_device_pixel_ratio = ratio;
            Q_EMIT device_pixel_ratio_changed();
        }
        if (m_snapping_active) {
            m_snapping_active = false;
            Q_EMIT snapping_active_changed();
        }
    }
    m_applying = false;
}

// Call it only with m_applying set, or the setters would come back through geometryChange and
// start a correction.
void KZR_Device_pixel_geometry_item::apply_logical_fallback()
{
    QQuickItem const* const parent = parentItem();
    setX(0.0);
    setY(0.0);
    setWidth(parent ? positive_or_zero(parent->width()) : 0.0);
    setHeight(parent ? positive_or_zero(parent->height()) : 0.0);
}

void KZR_Device_pixel_geometry_item::update_reported_state(double ratio, bool active)
{
    if (ratio_differs(m_device_pixel_ratio, ratio)) {
        m_device_pixel_ratio = ratio;
        Q_EMIT device_pixel_ratio_changed();
    }
    if (m_snapping_active != active) {
        m_snapping_active = active;
        Q_EMIT snapping_active_changed();
    }
}

void KZR_Device_pixel_geometry_item::schedule_corrected_geometry()
{
    if (m_correction_scheduled)
        return;
    // One pending pass serves every change made before it runs.
    m_correction_scheduled = true;
    bool const queued = QMetaObject::invokeMethod(
        this,
        [this] {
            // Cleared first, so a change made during the correction can queue a further pass.
            m_correction_scheduled = false;
            apply_corrected_geometry();
        },
        Qt::QueuedConnection);
    // Without this a failed post would leave the flag set and block all later passes.
    if (!queued)
        m_correction_scheduled = false;
}

void KZR_Device_pixel_geometry_item::correct_now_and_later()
{
    apply_corrected_geometry();
    // Ancestors may still be settling within this turn; one more pass once they are done.
    schedule_corrected_geometry();
}

void KZR_Device_pixel_geometry_item::geometryChange(
    QRectF const& new_geometry, QRectF const& old_geometry)
{
    QQuickItem::geometryChange(new_geometry, old_geometry);
    if (new_geometry != old_geometry && !m_applying)
        correct_now_and_later();
}

void KZR_Device_pixel_geometry_item::itemChange(ItemChange change, ItemChangeData const& value)
{
    QQuickItem::itemChange(change, value);
    switch (change) {
    case ItemRotationHasChanged:
    case ItemDevicePixelRatioHasChanged:
        correct_now_and_later();
        break;
    case ItemSceneChange:
    case ItemParentHasChanged:
        // The old parent chain and window may no longer apply. reconnect_window ends with a
        // correction, so none is called here.
        refresh_scene_observers();
        reconnect_window(window());
        break;
    default:
        break;
    }
}

bool KZR_Device_pixel_geometry_item::eventFilter(QObject* watched, QEvent* event)
{
    if (event->type() == QEvent::DevicePixelRatioChange && watched == m_observed_window)
        correct_now_and_later();
    return QQuickItem::eventFilter(watched, event);
}

// Rebuilds the connections for the whole parent chain. The item's place in the scene depends on
// every ancestor, and moving one does not change this item's own geometry, so each has to be
// watched.
void KZR_Device_pixel_geometry_item::refresh_scene_observers()
{
    for (QMetaObject::Connection const& connection : std::as_const(m_scene_observer_connections))
        disconnect(connection);
    m_scene_observer_connections.clear();
    setFlag(ItemObservesViewport);
    auto const correct = [this] { correct_now_and_later(); };
    for (QQuickItem* ancestor = parentItem(); ancestor; ancestor = ancestor->parentItem()) {
        m_scene_observer_connections.append(
            connect(ancestor, &QQuickItem::xChanged, this, correct));
        m_scene_observer_connections.append(
            connect(ancestor, &QQuickItem::yChanged, this, correct));
        m_scene_observer_connections.append(
            connect(ancestor, &QQuickItem::widthChanged, this, correct));
        m_scene_observer_connections.append(
            connect(ancestor, &QQuickItem::heightChanged, this, correct));
        m_scene_observer_connections.append(
            connect(ancestor, &QQuickItem::scaleChanged, this, correct));
        m_scene_observer_connections.append(
            connect(ancestor, &QQuickItem::rotationChanged, this, correct));
        m_scene_observer_connections.append(
            connect(ancestor, &QQuickItem::parentChanged, this, [this] {
                // The chain above this ancestor is a different one now, so the old connections
                // cannot be kept.
                refresh_scene_observers();
                correct_now_and_later();
            }));
    }
}

void KZR_Device_pixel_geometry_item::disconnect_window()
{
    disconnect(m_invalidated_connection);
    disconnect(m_initialized_connection);
    if (m_observed_window)
        m_observed_window->removeEventFilter(this);
}

void KZR_Device_pixel_geometry_item::reconnect_window(QQuickWindow* new_window)
{
    disconnect_window();
    // A loss seen in the previous window must not count for the new one.
    m_scene_graph_lost = false;
    m_observed_window = new_window;
    if (new_window) {
        new_window->installEventFilter(this);
        QPointer<QQuickWindow> const made_for(new_window);
        // Both are emitted on the render thread.
        m_invalidated_connection = connect(
            new_window, &QQuickWindow::sceneGraphInvalidated, this,
            [this, made_for] {
                // Delivery is queued, so the item may have moved to another window by then; a late
                // signal from the earlier one is ignored.
                if (made_for && made_for == m_observed_window)
                    m_scene_graph_lost = true;
            },
            Qt::QueuedConnection);
        m_initialized_connection = connect(
            new_window, &QQuickWindow::sceneGraphInitialized, this,
            [this, made_for] {
                // The first initialization of a window follows no loss and stays silent; clearing
                // the flag below gives one signal per loss.
                if (!made_for || made_for != m_observed_window || !m_scene_graph_lost)
                    return;
                m_scene_graph_lost = false;
                Q_EMIT scene_graph_recreated();
            },
            Qt::QueuedConnection);
    }
    correct_now_and_later();
}
