/*
 * Holds the declarations and the state that must survive between a press arriving and the decision
 * about it. Editor records, pending presses and popup captures sit in separate vectors, linked by
 * generation numbers and capture ids rather than by pointers to each other. Items, popups and the
 * window are held through QPointer, which turns null when the object is destroyed, so a stored
 * entry can outlive what it names and needs a null check before use.
 */
#pragma once

// Takes keyboard focus away from a text editor when the person presses outside it, when the
// window loses activation or is hidden, and when the editor stops being usable. It filters every
// event of the application, notes where presses land, lets them be delivered and only then
// decides, so a press that the editor or one of its own popups takes never clears that editor.

#include <QList>
#include <QMetaObject>
#include <QObject>
#include <QPointF>
#include <QPointer>
#include <QQuickItem>
#include <QQuickWindow>
#include <QTimer>

#include <cstdint>
#include <vector>

class QPointingDevice;
// A forward declaration is enough for the pointers here and keeps Qt's private popup header out of
// the code that includes this one.
class QQuickPopup;

class KZR_Text_input_focus_controller : public QObject {
    Q_OBJECT
    Q_PROPERTY(QQuickWindow* window READ window WRITE set_window NOTIFY window_changed)
    Q_PROPERTY(QQuickItem* scope READ scope WRITE set_scope NOTIFY scope_changed)
    Q_PROPERTY(bool include_controls READ include_controls WRITE set_include_controls NOTIFY
            include_controls_changed)

public:
    explicit KZR_Text_input_focus_controller(QObject* parent = nullptr);
    ~KZR_Text_input_focus_controller() override;

    QQuickWindow* window() const;
    void set_window(QQuickWindow* window);
    QQuickItem* scope() const;
    void set_scope(QQuickItem* scope);
    bool include_controls() const;
    void set_include_controls(bool include);

Q_SIGNALS:
    void window_changed();
    void scope_changed();
    void include_controls_changed();

protected:
    // Qt stops delivery of an event when a filter returns true, so a press reaches its target only
    // if this returns false for it.
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    struct Editor_record {
        QPointer<QQuickItem> editor;
        QPointer<QQuickItem> boundary;
        std::uint64_t generation = 0;
        // Destroying a connection handle does not disconnect it. The handles have to be
        // disconnected explicitly before this list is cleared or its record dropped.
        QList<QMetaObject::Connection> eligibility_connections;
    };
    // A small copy of a record's identity, without its boundary or connections, so it stays valid
    // when the vector of records grows or shrinks.
    struct Editor_context {
        QPointer<QQuickItem> editor;
        std::uint64_t generation = 0;
    };
    struct Pending_pointer_press {
        // Unlike the guarded pointers beside it, this raw pointer does not turn null when the
        // device goes away.
        QPointingDevice const* device = nullptr;
        int point_id = 0;
        QPointer<QQuickItem> boundary;
        std::vector<QPointer<QObject>> delivered_targets;
        std::vector<Editor_context> contexts;
    };
    struct Pending_popup_capture {
        QPointer<QQuickPopup> popup;
        std::uint64_t capture_id = 0;
        bool closing = false;
        std::vector<QPointer<QQuickItem>> items;
        QList<QMetaObject::Connection> connections;
    };

    QQuickItem* find_text_input_boundary(QQuickItem* item) const;
    bool is_within_scope(QQuickItem* item) const;
    void update_tracked_focus();
    void prune_destroyed_records();
    bool popup_restores_item(QQuickItem* item) const;
    void rebuild_eligibility_connections(Editor_record& record);
    void rebuild_all_eligibility_connections();
    bool tracked_focus_is_eligible(Editor_record const& record) const;
    void validate_tracked_focus();
    void stop_tracking_focus();
    void drop_pending_presses();
    void resolve_now();
    QQuickItem* begin_pointer_press(QObject* receiver, QPointF global_position);
    QQuickPopup* pressed_popup(QObject* receiver, QPointF global_position) const;
    QQuickItem* editor_boundary_at_scene_position(QPointF scene_position) const;
    void schedule_pointer_resolution(
        QPointingDevice const* device, int point_id, QQuickItem* boundary);
    void observe_pointer_target(QQuickItem* item);
    void resolve_pending_pointer_presses();
    QQuickItem* pointer_press_editor_boundary(Pending_pointer_press const& press) const;
    QQuickItem* innermost_boundary_of(QQuickItem* item) const;
    void clear_tracked_focus(Qt::FocusReason reason);
    void clear_focus_items(std::vector<Editor_context> const& contexts, Qt::FocusReason reason);
    std::vector<Editor_context> contexts_of_all_records() const;
    void cancel_editor_pointer_gestures(QQuickItem* item);
    void cancel_popup_restoration(QQuickItem* item);
    void cancel_pending_popup_capture(QQuickPopup* popup, QQuickItem* item);
    void scrub_pending_popup_capture(std::uint64_t capture_id);
    void retire_pending_popup_capture(std::uint64_t capture_id);
    // Captures live in a vector, so adding or erasing one may move the others. Keep the id across
    // such changes and look the capture up again instead of holding a pointer to it.
    Pending_popup_capture* capture_by_id(std::uint64_t capture_id);
    bool focus_window_is_owned_popup() const;
    void connect_window();
    void disconnect_window();

    QPointer<QQuickWindow> m_window;
    QPointer<QQuickItem> m_scope;
    bool m_include_controls = false;
    QMetaObject::Connection m_scope_destroyed_connection;
    QPointer<QQuickItem> m_tracked_item;
    // A timer fires from the event loop, so its work runs after the handler that started it has
    // returned.
    QTimer m_resolution_timer;
    std::vector<Pending_pointer_press> m_pending_presses;
    bool m_press_cleared_focus = false;
    QList<QMetaObject::Connection> m_window_connections;
    std::vector<Editor_record> m_editor_records;
    std::vector<Pending_popup_capture> m_popup_captures;
    std::uint64_t m_next_capture_id = 0;
    std::uint64_t m_focus_generation = 0;
};
