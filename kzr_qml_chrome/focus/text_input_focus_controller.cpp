/*
 * Takes focus away from text editors, and from other controls if asked, when a press lands outside
 * them or when they or their window become unusable. Changes of the window's active focus item
 * feed a list of editor records, which also keeps editors holding focus in an inactive scope. An
 * application-wide event filter sees presses before delivery: one outside the editors clears focus
 * at once, one over an editor waits until delivery shows who took it. Clearing runs through
 * clear_focus_items, which also ends grabs and stops popups from handing focus back. Records carry
 * a generation number, because clearing focus re-enters the tracking.
 */
#include "kzr_qml_chrome/focus/text_input_focus_controller.h"

#include <QCoreApplication>
#include <QGuiApplication>
#include <QInputDevice>
#include <QPointingDevice>
#include <QTouchEvent>
#include <QtGui/private/qpointingdevice_p.h>
#include <QtQuick/private/qquickitem_p.h>
#include <QtQuickTemplates2/private/qquickcombobox_p.h>
#include <QtQuickTemplates2/private/qquickmenu_p.h>
#include <QtQuickTemplates2/private/qquickoverlay_p.h>
#include <QtQuickTemplates2/private/qquickoverlay_p_p.h>
#include <QtQuickTemplates2/private/qquickpopup_p.h>
#include <QtQuickTemplates2/private/qquickpopup_p_p.h>
#include <QtQuickTemplates2/private/qquickpopupitem_p_p.h>
#include <QtQuickTemplates2/private/qquickpopupwindow_p_p.h>
#include <QtQuickTemplates2/private/qquicktextarea_p.h>
#include <QtQuickTemplates2/private/qquicktextarea_p_p.h>
#include <QtQuickTemplates2/private/qquicktextfield_p.h>
#include <QtQuickTemplates2/private/qquicktextfield_p_p.h>

#include <algorithm>

namespace {

// A popup is no item itself; what is on screen is its popup item. This leads from that item back
// to the popup and gives null for other items and for null.
QQuickPopup* popup_of_popup_item(QQuickItem const* item)
{
    auto* const popup_item = qobject_cast<QQuickPopupItem*>(const_cast<QQuickItem*>(item));
    return popup_item ? QQuickPopupItemPrivate::get(popup_item)->popup : nullptr;
}

// Steps from a popup item to the item its popup belongs to instead of to the overlay it is drawn
// in. A popup declared inside the scope thus counts as inside. This holds for any popup, whereas
// logical_parent jumps only for menus and combo box lists.
QQuickItem* scope_parent(QQuickItem const* item)
{
    if (QQuickPopup* const popup = popup_of_popup_item(item))
        return popup->parentItem();
    return item->parentItem();
}

// A menu stands in its parent item's place, and a combo box's own list in the combo box's.
QQuickItem* owner_of_popup(QQuickPopup* popup)
{
    if (!popup)
        return nullptr;
    if (qobject_cast<QQuickMenu*>(popup) && popup->parentItem())
        return popup->parentItem();
    // Being a child of a combo box is not enough: only the popup the combo box names as its own
    // stands in for it, not another one parented to it.
    auto* const combo_box = qobject_cast<QQuickComboBox*>(popup->parentItem());
    if (combo_box && combo_box->popup() == popup)
        return combo_box;
    return nullptr;
}

// Popups without an owner continue along the visual tree, so an ordinary popup does not become
// part of an editor merely by being declared in it.
QQuickItem* logical_parent(QQuickItem const* item)
{
    if (QQuickItem* const owner = owner_of_popup(popup_of_popup_item(item)))
        return owner;
    return item->parentItem();
}

// Follows logical parents, so a row in a combo box's list is a descendant of the combo box, and an
// item in a field's menu is a descendant of the field. If either argument is null the answer is
// false.
bool is_descendant_or_self(QQuickItem const* item, QQuickItem const* ancestor)
{
    for (QQuickItem const* current = item; current; current = logical_parent(current)) {
        if (current == ancestor)
            return true;
    }
    return false;
}

bool is_text_input(QQuickItem const* item)
{
    // An item can opt in with this property. It cannot opt out: a value of false falls through to
    // the type test, and a real text input still counts.
    QVariant const marker = item->property("clear_focus_on_outside_click");
    if (marker.isValid() && marker.toBool())
        return true;
    return item->inherits("QQuickTextInput") || item->inherits("QQuickTextEdit");
}

// Grabbers can be items or pointer handlers. For an object that is no item, only its direct parent
// is tried.
QQuickItem* as_item(QObject* object)
{
    if (!object)
        return nullptr;
    if (auto* const item = qobject_cast<QQuickItem*>(object))
        return item;
    return qobject_cast<QQuickItem*>(object->parent());
}

// The overlay only if Qt Quick Controls made one already: asking for it would create it.
QQuickOverlay* existing_overlay(QQuickWindow* window)
{
    if (!window || !window->contentItem())
        return nullptr;
    QQuickItem* const content = window->contentItem();
    // Looks among the children of the content item and then among its siblings; without a parent
    // the second holder is null and is skipped.
    for (QQuickItem* holder : { content, content->parentItem() }) {
        if (!holder)
            continue;
        for (QQuickItem* child : holder->childItems()) {
            if (auto* const overlay = qobject_cast<QQuickOverlay*>(child))
                return overlay;
        }
    }
    return nullptr;
}

void forget_saved_focus(QQuickOverlay* overlay, QQuickItem const* item)
{
    if (!overlay)
        return;
    QQuickOverlayPrivate* const overlay_private = QQuickOverlayPrivate::get(overlay);
    // Compares first, so focus saved for a different item is still restored when the popup closes.
    if (overlay_private->lastActiveFocusItem == item)
        overlay_private->lastActiveFocusItem = nullptr;
}

} // namespace

KZR_Text_input_focus_controller::KZR_Text_input_focus_controller(QObject* parent)
    : QObject(parent)
{
    // With a zero interval the timer fires on the next event loop turn, after the current press
    // has been delivered. Several touch points of one event restart it and are settled together.
    m_resolution_timer.setSingleShot(true);
    m_resolution_timer.setInterval(0);
    connect(
        &m_resolution_timer, &QTimer::timeout, this, [this] { resolve_pending_pointer_presses(); });
    if (QCoreApplication* const application = QCoreApplication::instance())
        application->installEventFilter(this);
}

KZR_Text_input_focus_controller::~KZR_Text_input_focus_controller()
{
    if (QCoreApplication* const application = QCoreApplication::instance())
        application->removeEventFilter(this);
    disconnect_window();
    disconnect(m_scope_destroyed_connection);
    // Only forgets the records; editors keep the focus they have.
    stop_tracking_focus();
}

QQuickWindow* KZR_Text_input_focus_controller::window() const
{
    return m_window;
}

void KZR_Text_input_focus_controller::set_window(QQuickWindow* window)
{
    if (m_window == window)
        return;
    // The old window's signals and records go before the pointer changes, so nothing from the old
    // window is judged against the new one.
    disconnect_window();
    stop_tracking_focus();
    m_window = window;
    if (window) {
        connect_window();
        // Picks up an editor that already had focus when the window was set.
        update_tracked_focus();
    }
    Q_EMIT window_changed();
}

QQuickItem* KZR_Text_input_focus_controller::scope() const
{
    return m_scope;
}

void KZR_Text_input_focus_controller::set_scope(QQuickItem* scope)
{
    if (m_scope == scope)
        return;
    disconnect(m_scope_destroyed_connection);
    // The records were chosen under the old scope. They are dropped without clearing focus and
    // built again from the current focus item.
    stop_tracking_focus();
    m_scope = scope;
    if (scope) {
        // A null scope would mean the whole window, so a dying scope also ends the tracking by
        // giving up the window. The window is announced first, then the scope.
        m_scope_destroyed_connection = connect(scope, &QObject::destroyed, this, [this] {
            set_window(nullptr);
            Q_EMIT scope_changed();
        });
    }
    update_tracked_focus();
    Q_EMIT scope_changed();
}

bool KZR_Text_input_focus_controller::include_controls() const
{
    return m_include_controls;
}

void KZR_Text_input_focus_controller::set_include_controls(bool include)
{
    if (m_include_controls == include)
        return;
    // Editor boundaries depend on this setting, so the old records cannot be kept. Only the active
    // focus item is picked up again below; an editor with focus in an inactive scope returns to
    // the list when it next becomes active.
    stop_tracking_focus();
    m_include_controls = include;
    update_tracked_focus();
    Q_EMIT include_controls_changed();
}

bool KZR_Text_input_focus_controller::is_within_scope(QQuickItem* item) const
{
    // Without a scope everything is inside, even a null item; with one, a null item is outside.
    if (!m_scope)
        return true;
    for (QQuickItem const* current = item; current; current = scope_parent(current)) {
        if (current == m_scope)
            return true;
    }
    return false;
}

// Walks outwards from an item and returns the item that counts as the whole editor, or null. The
// first text input or control met becomes the candidate, and only a control that has the candidate
// as its content item can replace it. For the text input inside an editable combo box the result
// is the combo box, or the text input itself if controls are not included.
QQuickItem* KZR_Text_input_focus_controller::find_text_input_boundary(QQuickItem* item) const
{
    if (m_scope && !is_within_scope(item))
        return nullptr;
    // Read as a property because ApplicationWindow redeclares contentItem, and the plain getter on
    // a QQuickWindow pointer would return the outer root instead.
    QQuickItem* const root =
        m_window ? qvariant_cast<QQuickItem*>(m_window->property("contentItem")) : nullptr;
    if (!item)
        return nullptr;
    QQuickItem* candidate = nullptr;
    bool candidate_is_text = false;
    for (QQuickItem* current = item; current; current = current->parentItem()) {
        if (m_include_controls) {
            if (QQuickPopup* const popup = popup_of_popup_item(current)) {
                // At the edge of a popup, a text input found inside it is an editor of its own.
                // Otherwise the popup's owner decides: a focused item in a field's menu yields the
                // field. A popup without an owner keeps what was found within it.
                if (candidate_is_text)
                    return candidate;
                if (QQuickItem* const owner = owner_of_popup(popup)) {
                    QQuickItem* const owner_boundary = find_text_input_boundary(owner);
                    return owner_boundary ? owner_boundary : candidate;
                }
                return candidate;
            }
        }
        if (!candidate) {
            if (is_text_input(current)) {
                candidate = current;
                candidate_is_text = true;
            } else if (m_include_controls && current->inherits("QQuickControl")) {
                candidate = current;
            }
        } else if (m_include_controls && current->flags().testFlag(QQuickItem::ItemIsFocusScope)
            && current->inherits("QQuickControl")
            && qvariant_cast<QQuickItem*>(current->property("contentItem")) == candidate) {
            // A spin box or an editable combo box stands for its inner text input.
            candidate = current;
        }
        // Without controls the nearest text input is final, so nothing around it is looked at.
        if (!m_include_controls && candidate)
            return candidate;
        // Stops at the scope, so that a control enclosing the scope is not taken for the editor.
        if (current == m_scope || current == root)
            return candidate;
    }
    return candidate;
}

// Brings the records in line with the window's active focus item. Records of other editors stay as
// long as those hold focus in their own scope or a popup is to give it back.
void KZR_Text_input_focus_controller::update_tracked_focus()
{
    prune_destroyed_records();
    QQuickItem* const focus = m_window ? m_window->activeFocusItem() : nullptr;
    QQuickItem* const boundary = find_text_input_boundary(focus);
    QQuickItem* tracked = nullptr;
    if (boundary) {
        tracked = focus;
        if (m_include_controls && focus != boundary) {
            for (QQuickItem* current = focus; current && current != boundary;
                current = current->parentItem()) {
                if (popup_of_popup_item(current)) {
                    // Focus inside the editor's own popup is booked on the editor. When a field
                    // opens its menu the tracked item therefore stays the field, and its record
                    // keeps its generation.
                    tracked = boundary;
                    break;
                }
            }
        }
    }
    bool const changed = tracked != m_tracked_item;
    m_tracked_item = tracked;
    if (boundary) {
        auto const found = std::find_if(m_editor_records.begin(), m_editor_records.end(),
            [&](Editor_record const& record) { return record.editor == tracked; });
        if (found != m_editor_records.end()) {
            // An editor that becomes active again gets a new number. A press queued under number 1
            // then finds no match once the record carries 2, and so cannot clear the newer focus.
            if (changed)
                found->generation = ++m_focus_generation;
        } else {
            m_editor_records.push_back({ tracked, boundary, ++m_focus_generation, {} });
            // Connects through the stored record, since the connections must be kept there to be
            // cut later.
            rebuild_eligibility_connections(m_editor_records.back());
        }
    }
    validate_tracked_focus();
}

// An open popup may have taken the editor's focus and saved the editor for later. Such an editor
// has no focus now but will get it back, so its record has to stay.
bool KZR_Text_input_focus_controller::popup_restores_item(QQuickItem* item) const
{
    QQuickOverlay* const overlay = existing_overlay(m_window);
    return overlay && QQuickOverlayPrivate::get(overlay)->lastActiveFocusItem == item;
}

// Drops records whose editor or boundary is gone, and those whose editor neither has focus nor
// waits for a popup to return it.
void KZR_Text_input_focus_controller::prune_destroyed_records()
{
    auto const gone = [this](Editor_record const& record) {
        return !record.editor || !record.boundary
            || (!record.editor->hasFocus() && !popup_restores_item(record.editor));
    };
    for (Editor_record& record : m_editor_records) {
        if (gone(record)) {
            // Cut before the record goes, or the editor's ancestors would keep calling the
            // validation for an editor no longer tracked.
            for (QMetaObject::Connection const& connection : record.eligibility_connections)
                disconnect(connection);
            record.eligibility_connections.clear();
            // A null editor marks the record for the erase below.
            record.editor = nullptr;
        }
    }
    std::erase_if(m_editor_records, [](Editor_record const& record) { return !record.editor; });
}

// Listens to the editor and its ancestors up to the root, because hiding or flattening any of them
// makes the editor unusable.
void KZR_Text_input_focus_controller::rebuild_eligibility_connections(Editor_record& record)
{
    for (QMetaObject::Connection const& connection : std::as_const(record.eligibility_connections))
        disconnect(connection);
    record.eligibility_connections.clear();
    auto const validate = [this] { validate_tracked_focus(); };
    for (QQuickItem* item = record.editor; item; item = item->parentItem()) {
        record.eligibility_connections.append(
            connect(item, &QQuickItem::visibleChanged, this, validate));
        record.eligibility_connections.append(
            connect(item, &QQuickItem::widthChanged, this, validate));
        record.eligibility_connections.append(
            connect(item, &QQuickItem::heightChanged, this, validate));
        record.eligibility_connections.append(
            connect(item, &QQuickItem::windowChanged, this, validate));
        record.eligibility_connections.append(
            connect(item, &QQuickItem::parentChanged, this, [this] {
                prune_destroyed_records();
                // A new parent changes the chain of ancestors, perhaps for several editors at
                // once, so the connections of all records are made again.
                rebuild_all_eligibility_connections();
                validate_tracked_focus();
            }));
    }
}

void KZR_Text_input_focus_controller::rebuild_all_eligibility_connections()
{
    for (Editor_record& record : m_editor_records)
        rebuild_eligibility_connections(record);
}

// Tells whether an editor may keep focus: window visible and not empty, editor still in that
// window and within the scope, and the whole chain above it visible with a positive size. A
// wrapper item left at size 0 therefore counts as unusable even if the editor itself has a size.
bool KZR_Text_input_focus_controller::tracked_focus_is_eligible(Editor_record const& record) const
{
    if (!m_window || !m_window->isVisible() || m_window->width() <= 0 || m_window->height() <= 0)
        return false;
    if (!record.editor || !record.boundary || record.editor->window() != m_window
        || !is_within_scope(record.editor))
        return false;
    for (QQuickItem const* item = record.editor; item; item = item->parentItem()) {
        if (!item->isVisible() || item->width() <= 0 || item->height() <= 0)
            return false;
    }
    return true;
}

void KZR_Text_input_focus_controller::validate_tracked_focus()
{
    prune_destroyed_records();
    // Collected first and cleared afterwards, because clearing removes records and would upset the
    // loop over them.
    std::vector<Editor_context> contexts;
    for (Editor_record const& record : m_editor_records) {
        if (!tracked_focus_is_eligible(record))
            contexts.push_back({ record.editor, record.generation });
    }
    if (!contexts.empty())
        clear_focus_items(contexts, Qt::OtherFocusReason);
}

// Forgets records, popup captures and waiting presses without touching anyone's focus. Callers use
// it when the window, the scope or the choice of controls changes.
void KZR_Text_input_focus_controller::stop_tracking_focus()
{
    for (Editor_record& record : m_editor_records) {
        for (QMetaObject::Connection const& connection :
            std::as_const(record.eligibility_connections))
            disconnect(connection);
    }
    m_editor_records.clear();
    for (Pending_popup_capture& capture : m_popup_captures) {
        for (QMetaObject::Connection const& connection : std::as_const(capture.connections))
            disconnect(connection);
    }
    m_popup_captures.clear();
    m_tracked_item = nullptr;
    m_resolution_timer.stop();
    m_pending_presses.clear();
}

// Called at the start of each new press event. The flag describes one batch of presses only, so it
// is reset along with them.
void KZR_Text_input_focus_controller::drop_pending_presses()
{
    m_pending_presses.clear();
    m_press_cleared_focus = false;
}

void KZR_Text_input_focus_controller::resolve_now()
{
    if (m_pending_presses.empty())
        return;
    // Called when a release is seen ahead of its delivery. Delivering it would end the grab that
    // tells who took the press, so the decision cannot wait for the timer.
    m_resolution_timer.stop();
    resolve_pending_pointer_presses();
}

// A press passes here more than once: first with the window as receiver, where the decision
// starts, then with the items it is delivered to, which are merely noted. The result is false
// throughout, so watching never swallows an event.
bool KZR_Text_input_focus_controller::eventFilter(QObject* watched, QEvent* event)
{
    auto* const item = qobject_cast<QQuickItem*>(watched);
    switch (event->type()) {
    case QEvent::MouseButtonPress:
    case QEvent::TabletPress:
        if (item) {
            observe_pointer_target(item);
        } else if (auto* const pointer_event = static_cast<QPointerEvent*>(event);
            pointer_event->pointCount() > 0) {
            // A new press replaces earlier ones that are still undecided.
            drop_pending_presses();
            QEventPoint const& point = pointer_event->point(0);
            if (QQuickItem* const boundary = begin_pointer_press(watched, point.globalPosition()))
                schedule_pointer_resolution(pointer_event->pointingDevice(), point.id(), boundary);
        }
        break;
    case QEvent::TouchBegin:
    case QEvent::TouchUpdate:
        if (item) {
            observe_pointer_target(item);
        } else {
            auto* const touch = static_cast<QTouchEvent*>(event);
            QList<QEventPoint> const& points = touch->points();
            bool const pressed = std::any_of(points.begin(), points.end(),
                [](QEventPoint const& point) { return point.state() == QEventPoint::Pressed; });
            if (pressed) {
                drop_pending_presses();
                for (QEventPoint const& point : points) {
                    // An update can carry fingers that were already down; only those newly pressed
                    // start a decision.
                    if (point.state() != QEventPoint::Pressed)
                        continue;
                    if (QQuickItem* const boundary =
                            begin_pointer_press(watched, point.globalPosition()))
                        schedule_pointer_resolution(touch->pointingDevice(), point.id(), boundary);
                }
            }
            if (std::any_of(points.begin(), points.end(), [](QEventPoint const& point) {
                    return point.state() == QEventPoint::Released;
                }))
                resolve_now();
        }
        break;
    case QEvent::MouseButtonRelease:
    case QEvent::TabletRelease:
    case QEvent::TouchEnd:
        if (!item)
            resolve_now();
        break;
    case QEvent::FocusOut:
    case QEvent::WindowDeactivate:
        // The filter sees focus losses of all objects, hence the comparison with the window. Focus
        // moving into a popup window that belongs to this window does not count as leaving it.
        if (m_window && watched == m_window && !focus_window_is_owned_popup())
            clear_tracked_focus(Qt::ActiveWindowFocusReason);
        break;
    case QEvent::Hide:
        if (m_window && watched == m_window)
            clear_tracked_focus(Qt::OtherFocusReason);
        break;
    case QEvent::ApplicationDeactivate:
        clear_tracked_focus(Qt::ActiveWindowFocusReason);
        break;
    case QEvent::NonClientAreaMouseButtonPress:
        // A press on a window's frame, such as its title bar, hits no editor.
        clear_tracked_focus(Qt::MouseFocusReason);
        break;
    default:
        break;
    }
    return false;
}

// Returns the editor a press may belong to, to be decided after delivery. Null means the matter is
// settled: nothing is tracked, or focus has been cleared here.
QQuickItem* KZR_Text_input_focus_controller::begin_pointer_press(
    QObject* receiver, QPointF global_position)
{
    if (m_editor_records.empty())
        return nullptr;
    validate_tracked_focus();
    // Tested again because the validation may just have removed the last record.
    if (m_editor_records.empty())
        return nullptr;
    // Popups come first: a press in a combo box's list lies outside the combo box's rectangle but
    // still belongs to it.
    if (QQuickPopup* const popup = pressed_popup(receiver, global_position)) {
        for (Editor_record const& record : m_editor_records) {
            if (record.boundary && is_descendant_or_self(popup->popupItem(), record.boundary))
                return record.boundary;
        }
    }
    if (m_window && receiver == m_window) {
        QQuickItem* const boundary =
            editor_boundary_at_scene_position(m_window->mapFromGlobal(global_position));
        if (!boundary)
            clear_tracked_focus(Qt::MouseFocusReason);
        return boundary;
    }
    // The receiver is neither the tracked window nor a popup of a tracked editor, so the press is
    // outside.
    clear_tracked_focus(Qt::MouseFocusReason);
    return nullptr;
}

// A popup with a window of its own is known from the receiver. One drawn in the tracked window is
// searched for in the overlay.
QQuickPopup* KZR_Text_input_focus_controller::pressed_popup(
    QObject* receiver, QPointF global_position) const
{
    if (auto* const popup_window = qobject_cast<QQuickPopupWindow*>(receiver))
        return popup_window->popup();
    if (!m_window || receiver != m_window)
        return nullptr;
    QQuickOverlay* const overlay = existing_overlay(m_window);
    if (!overlay)
        return nullptr;
    QPointF const scene_position = m_window->mapFromGlobal(global_position);
    QList<QQuickItem*> const children = QQuickItemPrivate::get(overlay)->paintOrderChildItems();
    // Goes backwards through the paint order, so the topmost child is tried first. The first
    // visible child under the point decides, and if it is no popup item the result is null.
    for (auto child = children.crbegin(); child != children.crend(); ++child) {
        if ((*child)->isVisible() && (*child)->contains((*child)->mapFromScene(scene_position)))
            return popup_of_popup_item(*child);
    }
    return nullptr;
}

QQuickItem* KZR_Text_input_focus_controller::editor_boundary_at_scene_position(
    QPointF scene_position) const
{
    auto const qualifies = [&](Editor_record const& record) {
        QQuickItem* const boundary = record.boundary;
        if (!boundary || !boundary->contains(boundary->mapFromScene(scene_position)))
            return false;
        for (QQuickItem* ancestor = boundary->parentItem(); ancestor;
            ancestor = ancestor->parentItem()) {
            // A clipping ancestor hides what sticks out of it. An editor scrolled out of a clipped
            // view is not hit, though its rectangle contains the point.
            if (ancestor->clip() && !ancestor->contains(ancestor->mapFromScene(scene_position)))
                return false;
        }
        return true;
    };
    for (Editor_record const& record : m_editor_records) {
        // Where editors overlap, the one with active focus wins; the second loop tries the rest in
        // the order they were recorded. Items covering an editor are not considered here, which is
        // why the press still waits for delivery.
        if (record.editor == m_tracked_item && qualifies(record))
            return record.boundary;
    }
    for (Editor_record const& record : m_editor_records) {
        if (qualifies(record))
            return record.boundary;
    }
    return nullptr;
}

// A snapshot of which focus each editor held at this moment. The generation lets later code tell
// that focus from a newer one on the same item.
std::vector<KZR_Text_input_focus_controller::Editor_context>
KZR_Text_input_focus_controller::contexts_of_all_records() const
{
    std::vector<Editor_context> contexts;
    for (Editor_record const& record : m_editor_records)
        contexts.push_back({ record.editor, record.generation });
    return contexts;
}

void KZR_Text_input_focus_controller::schedule_pointer_resolution(
    QPointingDevice const* device, int point_id, QQuickItem* boundary)
{
    if (!device || !boundary)
        return;
    // Stores all records, not just the pressed one, because a press inside one editor must still
    // clear the others.
    m_pending_presses.push_back({ device, point_id, boundary, {}, contexts_of_all_records() });
    m_resolution_timer.start();
}

// Items are added to each waiting press without telling touch points apart. The list matters only
// when the device no longer knows the point.
void KZR_Text_input_focus_controller::observe_pointer_target(QQuickItem* item)
{
    for (Pending_pointer_press& press : m_pending_presses)
        press.delivered_targets.emplace_back(item);
}

// Boundaries can nest. A candidate replaces the current choice only if it lies within it, so the
// deepest one is returned.
QQuickItem* KZR_Text_input_focus_controller::innermost_boundary_of(QQuickItem* item) const
{
    QQuickItem* innermost = nullptr;
    for (Editor_record const& record : m_editor_records) {
        QQuickItem* const boundary = record.boundary;
        if (boundary && is_descendant_or_self(item, boundary)
            && (!innermost || is_descendant_or_self(boundary, innermost)))
            innermost = boundary;
    }
    return innermost;
}

// Finds the editor that really received a press, or null if something else did. The exclusive
// grabber is the best witness; the noted targets serve if the device has no such point any more.
// In the case of an item covering an editor, the grabber is the covering item, which belongs to no
// editor, so the press counts as outside.
QQuickItem* KZR_Text_input_focus_controller::pointer_press_editor_boundary(
    Pending_pointer_press const& press) const
{
    std::vector<QObject*> targets;
    bool point_known = false;
    if (press.device) {
        auto* const device_private =
            QPointingDevicePrivate::get(const_cast<QPointingDevice*>(press.device));
        if (auto* const data = device_private->queryPointById(press.point_id)) {
            point_known = true;
            if (data->exclusiveGrabber)
                targets.push_back(data->exclusiveGrabber.data());
        }
    }
    if (!point_known) {
        for (QPointer<QObject> const& target : press.delivered_targets) {
            if (target)
                targets.push_back(target.data());
        }
    }
    // Nobody took the press, so the editor found by position stands.
    if (targets.empty())
        return press.boundary;
    QQuickItem* common = nullptr;
    for (QObject* const target : targets) {
        QQuickItem* const item = as_item(target);
        QQuickItem* const boundary = item ? innermost_boundary_of(item) : nullptr;
        // All targets must lead to the same editor; a single one elsewhere makes the press an
        // outside one.
        if (!boundary || (common && common != boundary))
            return nullptr;
        common = boundary;
    }
    return common;
}

void KZR_Text_input_focus_controller::resolve_pending_pointer_presses()
{
    // Moved to a local list, because clearing focus re-enters the controller and may empty the
    // member.
    std::vector<Pending_pointer_press> const presses = std::move(m_pending_presses);
    m_pending_presses.clear();
    // Mixed means that the presses of a batch do not agree on one editor, and then none is spared.
    // It starts as true if another press of the batch has already cleared focus.
    bool mixed = m_press_cleared_focus;
    QQuickItem* press_boundary = nullptr;
    bool first = true;
    for (Pending_pointer_press const& press : presses) {
        QQuickItem* const boundary = pointer_press_editor_boundary(press);
        // With one finger in each of two editors the second boundary differs from the first, so
        // both editors are cleared. If the batch is not mixed, the last boundary stands for all.
        if (!boundary || (!first && boundary != press_boundary))
            mixed = true;
        press_boundary = boundary;
        first = false;
    }
    std::vector<Editor_context> collected;
    for (Pending_pointer_press const& press : presses) {
        for (Editor_context const& context : press.contexts) {
            if (!context.editor)
                continue;
            bool survives = false;
            if (!mixed) {
                // Looked up afresh, since the tree may have changed during delivery. The editor
                // survives if the pressed boundary is its own or lies within it.
                QQuickItem* const editor_boundary = find_text_input_boundary(context.editor);
                survives = editor_boundary && press_boundary
                    && is_descendant_or_self(press_boundary, editor_boundary);
            }
            if (!survives)
                collected.push_back(context);
        }
    }
    m_press_cleared_focus = false;
    clear_focus_items(collected, Qt::MouseFocusReason);
}

void KZR_Text_input_focus_controller::clear_tracked_focus(Qt::FocusReason reason)
{
    if (reason == Qt::MouseFocusReason)
        m_press_cleared_focus = true;
    std::vector<Editor_context> const contexts = contexts_of_all_records();
    m_resolution_timer.stop();
    // Waiting presses have nothing left to decide once everything is cleared.
    m_pending_presses.clear();
    clear_focus_items(contexts, reason);
}

// Clears the focus of the given editors, provided their records still carry the given generations.
// For each one it stops popups from restoring focus, drops the record, ends pointer grabs and only
// then takes the focus away.
void KZR_Text_input_focus_controller::clear_focus_items(
    std::vector<Editor_context> const& contexts, Qt::FocusReason reason)
{
    auto const record_of = [this](std::uint64_t generation) {
        return std::find_if(m_editor_records.begin(), m_editor_records.end(),
            [generation](Editor_record const& record) { return record.generation == generation; });
    };
    auto const being_cleared = [&contexts](std::uint64_t generation) {
        return std::any_of(
            contexts.begin(), contexts.end(), [generation](Editor_context const& context) {
                return context.generation == generation;
            });
    };
    // Clearing focus re-enters the tracking through focus signals, so every step looks the
    // records up again.
    auto const shared_elsewhere = [&](QQuickItem const* editor, QQuickItem const* boundary) {
        return std::any_of(
            m_editor_records.begin(), m_editor_records.end(), [&](Editor_record const& record) {
                return (record.editor == editor || record.boundary == boundary)
                    && !being_cleared(record.generation);
            });
    };
    for (Editor_context const& context : contexts) {
        auto found = record_of(context.generation);
        if (found == m_editor_records.end() || !context.editor)
            continue;
        QPointer<QQuickItem> const editor = context.editor;
        QPointer<QQuickItem> const boundary = found->boundary;
        // Comes before the focus is removed; otherwise an open popup would hand it back to the
        // editor on closing.
        cancel_popup_restoration(editor);
        if (boundary && boundary != editor)
            cancel_popup_restoration(boundary);
        // The earlier iterator may no longer be valid after the calls above, so the record is
        // searched for again.
        found = record_of(context.generation);
        if (found != m_editor_records.end()) {
            for (QMetaObject::Connection const& connection :
                std::as_const(found->eligibility_connections))
                disconnect(connection);
            // The record goes before setFocus, so that the signals setFocus raises do not find
            // this editor and try to clear it a second time.
            m_editor_records.erase(found);
        }
        if (m_tracked_item == editor)
            m_tracked_item = nullptr;
        if (editor && boundary != editor)
            cancel_editor_pointer_gestures(editor);
        if (boundary)
            cancel_editor_pointer_gestures(boundary);
        // Leaves focus alone if a record that is not being cleared shares the editor or boundary,
        // for instance after the editor was focused anew.
        if (!shared_elsewhere(editor, boundary)) {
            // An editable combo box has two focuses: its own and that of its inner text input.
            // Clearing the outer one alone would leave the inner item as the scope's focus item.
            if (boundary && boundary != editor)
                boundary->setFocus(false, reason);
            // Checked again because clearing the boundary can run code that focuses the editor
            // afresh.
            if (editor && !shared_elsewhere(editor, boundary))
                editor->setFocus(false, reason);
        }
    }
    prune_destroyed_records();
}

// Ends grabs held by the item or anything logically inside it, on each pointing device. Without
// this, a drag begun in the editor would go on after its focus has gone.
void KZR_Text_input_focus_controller::cancel_editor_pointer_gestures(QQuickItem* item)
{
    if (!item)
        return;
    for (QInputDevice const* const device : QInputDevice::devices()) {
        auto const* const pointing = qobject_cast<QPointingDevice const*>(device);
        if (!pointing)
            continue;
        auto* const device_private =
            QPointingDevicePrivate::get(const_cast<QPointingDevice*>(pointing));
        // Grabbers are gathered first, since removing them changes the points being walked. The
        // guarded pointers cover a grabber that is destroyed while another is being cancelled.
        std::vector<QPointer<QObject>> grabbers;
        auto const consider = [&](QObject* grabber) {
            QQuickItem* const grabber_item = as_item(grabber);
            if (!grabber_item || !is_descendant_or_self(grabber_item, item))
                return;
            if (std::find(grabbers.begin(), grabbers.end(), grabber) == grabbers.end())
                grabbers.emplace_back(grabber);
        };
        for (auto point = device_private->activePoints.begin();
            point != device_private->activePoints.end(); ++point) {
            consider(point.value().exclusiveGrabber.data());
            for (QPointer<QObject> const& passive : point.value().passiveGrabbers)
                consider(passive.data());
        }
        for (QPointer<QObject> const& grabber : grabbers) {
            if (grabber)
                device_private->removeGrabber(grabber.data(), true);
        }
    }
    // A press-and-hold still being timed would select text after focus has gone.
    if (auto* const field = qobject_cast<QQuickTextField*>(item)) {
        QQuickPressHandler& handler = QQuickTextFieldPrivate::get(field)->pressHandler;
        handler.timer.stop();
        handler.delayedMousePressEvent.reset();
        handler.longPress = false;
    } else if (auto* const area = qobject_cast<QQuickTextArea*>(item)) {
        QQuickPressHandler& handler = QQuickTextAreaPrivate::get(area)->pressHandler;
        handler.timer.stop();
        handler.delayedMousePressEvent.reset();
        handler.longPress = false;
    }
}

// Forgets the item as the overlay's saved focus now, and arranges the same for later, since a
// visible popup that is not yet closing may still save it.
void KZR_Text_input_focus_controller::cancel_popup_restoration(QQuickItem* item)
{
    QQuickOverlay* const overlay = existing_overlay(m_window);
    if (!item || !overlay)
        return;
    forget_saved_focus(overlay, item);
    QList<QQuickPopup*> const popups = QQuickOverlayPrivate::get(overlay)->allPopups;
    for (QQuickPopup* const popup : popups) {
        if (popup->isVisible()
            && QQuickPopupPrivate::get(popup)->transitionState
                != QQuickPopupPrivate::ExitTransition)
            cancel_pending_popup_capture(popup, item);
    }
}

// The pointer is valid only until the list of captures changes. The signal handlers below
// therefore hold the number and look the capture up each time.
KZR_Text_input_focus_controller::Pending_popup_capture*
KZR_Text_input_focus_controller::capture_by_id(std::uint64_t capture_id)
{
    auto const found = std::find_if(m_popup_captures.begin(), m_popup_captures.end(),
        [capture_id](
            Pending_popup_capture const& capture) { return capture.capture_id == capture_id; });
    return found == m_popup_captures.end() ? nullptr : &*found;
}

// Watches a popup so that the item is struck out again whenever the popup saves it as the focus to
// restore. There is one capture per popup; a further item joins the existing one.
void KZR_Text_input_focus_controller::cancel_pending_popup_capture(
    QQuickPopup* popup, QQuickItem* item)
{
    for (Pending_popup_capture& capture : m_popup_captures) {
        if (capture.popup == popup) {
            if (std::find(capture.items.begin(), capture.items.end(), item) == capture.items.end())
                capture.items.emplace_back(item);
            return;
        }
    }
    std::uint64_t const id = ++m_next_capture_id;
    Pending_popup_capture capture { popup, id, false, { item }, {} };
    // Scrubbing strikes out the saved focus and keeps watching; retiring ends the watch.
    auto const scrub = [this, id] { scrub_pending_popup_capture(id); };
    auto const retire = [this, id] { retire_pending_popup_capture(id); };
    if (QQuickItem* const popup_item = popup->popupItem())
        capture.connections.append(connect(popup_item, &QQuickItem::focusChanged, this, scrub));
    capture.connections.append(connect(popup, &QQuickPopup::openedChanged, this, scrub));
    capture.connections.append(connect(popup, &QQuickPopup::aboutToHide, this, [this, id] {
        // Remembers that closing has begun, so that a reopening can be told from the first
        // opening.
        if (Pending_popup_capture* const found = capture_by_id(id))
            found->closing = true;
        scrub_pending_popup_capture(id);
    }));
    capture.connections.append(connect(popup, &QQuickPopup::aboutToShow, this, [this, id] {
        Pending_popup_capture* const found = capture_by_id(id);
        if (!found)
            return;
        bool const exiting = found->popup
            && QQuickPopupPrivate::get(found->popup)->transitionState
                == QQuickPopupPrivate::ExitTransition;
        // A popup shown again during or after closing starts a new round and may save focus of its
        // own, which the old capture must not strike out.
        if (found->closing || exiting)
            retire_pending_popup_capture(id);
    }));
    capture.connections.append(connect(popup, &QQuickPopup::visibleChanged, this, [this, id] {
        Pending_popup_capture* const found = capture_by_id(id);
        if (found && (!found->popup || !found->popup->isVisible()))
            retire_pending_popup_capture(id);
    }));
    capture.connections.append(connect(popup, &QQuickPopup::opened, this, [this, id] {
        // Scrubs a last time when the opening is complete, then stops watching. A popup that was
        // already open sends no such signal and stays watched until it goes.
        scrub_pending_popup_capture(id);
        retire_pending_popup_capture(id);
    }));
    capture.connections.append(connect(popup, &QQuickPopup::closed, this, retire));
    capture.connections.append(connect(popup, &QObject::destroyed, this, retire));
    m_popup_captures.push_back(std::move(capture));
}

void KZR_Text_input_focus_controller::scrub_pending_popup_capture(std::uint64_t capture_id)
{
    Pending_popup_capture* const capture = capture_by_id(capture_id);
    if (!capture)
        return;
    QQuickOverlay* const overlay = existing_overlay(m_window);
    for (QPointer<QQuickItem> const& item : capture->items) {
        // Items destroyed in the meantime are skipped; the capture itself stays.
        if (item)
            forget_saved_focus(overlay, item);
    }
}

void KZR_Text_input_focus_controller::retire_pending_popup_capture(std::uint64_t capture_id)
{
    auto const found = std::find_if(m_popup_captures.begin(), m_popup_captures.end(),
        [capture_id](
            Pending_popup_capture const& capture) { return capture.capture_id == capture_id; });
    // Several signals of one closing can each ask for this. After the first, the number is no
    // longer found and the rest do nothing.
    if (found == m_popup_captures.end())
        return;
    for (QMetaObject::Connection const& connection : std::as_const(found->connections))
        disconnect(connection);
    m_popup_captures.erase(found);
    // A record may have been kept only because the popup was to restore its editor, so the list is
    // checked again.
    prune_destroyed_records();
}

// Follows transient parents from the focused window up to the tracked one. Each window on the way
// must be a popup window: a submenu above a menu above the tracked window counts, while a dialog
// breaks the chain. The tracked window itself gives false.
bool KZR_Text_input_focus_controller::focus_window_is_owned_popup() const
{
    QWindow* current = QGuiApplication::focusWindow();
    if (!m_window || !current || current == m_window)
        return false;
    for (; current; current = current->transientParent()) {
        if (current == m_window)
            return true;
        if (!qobject_cast<QQuickPopupWindow*>(current))
            return false;
    }
    return false;
}

// Expects the window to be set already. Its handlers overlap with the event filter, for example on
// hiding; a second clearing finds no records and does nothing.
void KZR_Text_input_focus_controller::connect_window()
{
    QQuickWindow* const window = m_window;
    auto* const application = qobject_cast<QGuiApplication*>(QCoreApplication::instance());
    if (application) {
        m_window_connections.append(connect(
            application, &QGuiApplication::focusWindowChanged, this, [this](QWindow* focus_window) {
                // Also runs with a null window when focus leaves the application, which clears
                // focus too.
                if (focus_window != m_window && !focus_window_is_owned_popup())
                    clear_tracked_focus(Qt::ActiveWindowFocusReason);
            }));
    }
    // This signal drives the tracking: each change of the active item updates the records.
    m_window_connections.append(connect(
        window, &QQuickWindow::activeFocusItemChanged, this, [this] { update_tracked_focus(); }));
    m_window_connections.append(connect(window, &QWindow::activeChanged, this, [this] {
        if (m_window && !m_window->isActive() && !focus_window_is_owned_popup())
            clear_tracked_focus(Qt::ActiveWindowFocusReason);
    }));
    m_window_connections.append(
        connect(window, &QWindow::visibleChanged, this, [this](bool visible) {
            if (visible)
                validate_tracked_focus();
            else
                clear_tracked_focus(Qt::OtherFocusReason);
        }));
    m_window_connections.append(connect(window, &QWindow::widthChanged, this, [this](int width) {
        // An empty window is unusable for all its editors, so they are cleared together. Any other
        // width only calls for a check of each one.
        if (width <= 0)
            clear_tracked_focus(Qt::OtherFocusReason);
        else
            validate_tracked_focus();
    }));
    m_window_connections.append(connect(window, &QWindow::heightChanged, this, [this](int height) {
        if (height <= 0)
            clear_tracked_focus(Qt::OtherFocusReason);
        else
            validate_tracked_focus();
    }));
}

// Cuts only the window's own connections. Those of the records belong to stop_tracking_focus, so a
// change of window needs both calls.
void KZR_Text_input_focus_controller::disconnect_window()
{
    for (QMetaObject::Connection const& connection : std::as_const(m_window_connections))
        disconnect(connection);
    m_window_connections.clear();
}
