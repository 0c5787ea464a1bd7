/*
 * Declares a Qt Quick item whose state QML reads and writes through properties, nearly all of them
 * paired with a change signal. The canvas model and the input owner are both held weakly, so
 * either can disappear while the item lives. Session id, follow generation, runtime generation and
 * surface id together identify a frame; the presented-frame fields and the menu and selection
 * targets keep their own copies, because answers can arrive after the model has moved on.
 * Input-method events wait in a queue until they are delivered or cancelled.
 */
#pragma once

// The companion's terminal canvas item: it shows the bound canvas model's frame on the
// framework's terminal canvas (adapted for ended and disconnected sessions and recoloured),
// reports when a frame of the model's current session is really on screen, explains geometry
// mismatches, and hands what the person types to the input owner as terminal input.
#include "kzr_terminal/kzr_terminal_canvas.h"
#include "mobile/src/corvantic_mobile_terminal_scroll_source.h"
#include "mobile/src/mirrored_values.h"

#include <QColor>
#include <QMetaObject>
#include <QObject>
#include <QPointer>
#include <QRectF>
#include <QString>

#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>

// The event classes are only forward declared, since the overrides below take pointers; code that
// reads an event must include its Qt header.
class QInputMethodEvent;
class QKeyEvent;

namespace corvantic_mobile {

class Corvantic_mobile_terminal_canvas_model;
class Corvantic_mobile_terminal_input_owner;

// KZR_TerminalCanvas has to stay first in the base list, because moc requires the QObject base
// there. The scroll source is made known to qobject_cast through Q_INTERFACES, so code can ask an
// item for it without knowing this class.
class Corvantic_mobile_terminal_canvas_item : public KZR_TerminalCanvas,
                                              public Corvantic_mobile_terminal_scroll_source {
    Q_OBJECT
    Q_INTERFACES(corvantic_mobile::Corvantic_mobile_terminal_scroll_source)
    Q_PROPERTY(
        QString colorScheme READ color_scheme WRITE set_color_scheme NOTIFY color_scheme_changed)
    Q_PROPERTY(bool colorSchemeAvailable READ color_scheme_available NOTIFY color_scheme_changed)
    Q_PROPERTY(QObject* model READ model WRITE set_model NOTIFY model_changed)
    Q_PROPERTY(
        bool disconnected READ disconnected WRITE set_disconnected NOTIFY disconnected_changed)
    Q_PROPERTY(
        bool sessionEnded READ session_ended WRITE set_session_ended NOTIFY session_ended_changed)
    Q_PROPERTY(bool presentationReady READ presentation_ready NOTIFY presentation_changed)
    Q_PROPERTY(qulonglong presentedRevision READ presented_revision NOTIFY presentation_changed)
    Q_PROPERTY(
        QObject* inputOwner READ input_owner WRITE set_input_owner NOTIFY input_owner_changed)
    Q_PROPERTY(QString authorizationScope READ authorization_scope WRITE set_authorization_scope
            NOTIFY authorization_scope_changed)
    Q_PROPERTY(bool selectedTextAvailable READ selected_text_available NOTIFY selected_text_changed)
    Q_PROPERTY(
        bool inputEnabled READ input_enabled WRITE set_input_enabled NOTIFY input_enabled_changed)
    Q_PROPERTY(bool retainCustomInputFocus READ retain_custom_input_focus WRITE
            set_retain_custom_input_focus NOTIFY retain_custom_input_focus_changed)
    Q_PROPERTY(
        bool pasteEnabled READ paste_enabled WRITE set_paste_enabled NOTIFY paste_enabled_changed)
    Q_PROPERTY(bool systemInputMethodEnabled READ system_input_method_enabled WRITE
            set_system_input_method_enabled NOTIFY system_input_method_enabled_changed)
    Q_PROPERTY(bool keepKeyboardHidden READ keep_keyboard_hidden WRITE set_keep_keyboard_hidden
            NOTIFY keep_keyboard_hidden_changed)
    Q_PROPERTY(bool hostKeyboardVisible READ host_keyboard_visible WRITE set_host_keyboard_visible
            NOTIFY host_keyboard_visible_changed)
    Q_PROPERTY(QString nativeEditingTarget READ native_editing_target WRITE
            set_native_editing_target NOTIFY native_editing_target_changed)
    Q_PROPERTY(Qt::InputMethodHints inputMethodHints READ input_method_hints CONSTANT)
    Q_PROPERTY(
        bool controlArmed READ control_armed WRITE set_control_armed NOTIFY control_armed_changed)
    Q_PROPERTY(
        double keyboardOcclusionTop READ keyboard_occlusion_top NOTIFY keyboard_occlusion_changed)
    Q_PROPERTY(bool keyboardOcclusionSourceResolved READ keyboard_occlusion_source_resolved NOTIFY
            keyboard_occlusion_changed)
    Q_PROPERTY(bool keyboardOcclusionNativeGeometryAvailable READ
            keyboard_occlusion_native_geometry_available NOTIFY keyboard_occlusion_changed)
    Q_PROPERTY(bool keyboardOcclusionVisible READ keyboard_occlusion_visible NOTIFY
            keyboard_occlusion_changed)
    Q_PROPERTY(bool keyboardOcclusionPending READ keyboard_occlusion_pending NOTIFY
            keyboard_occlusion_changed)
    Q_PROPERTY(
        QColor terminalBackground READ terminal_background NOTIFY terminal_background_changed)
    Q_PROPERTY(double localCellHeight READ local_cell_height NOTIFY local_cell_height_changed)
    Q_PROPERTY(bool presentationTopAligned READ presentation_top_aligned NOTIFY
            presentation_alignment_changed)

public:
    // One input-method event as it reached the item, kept until the owner takes it.
    struct Native_input_event {
        // Text still being composed, which a later event may replace; commit holds final text. One
        // input-method event can carry both.
        QString preedit;
        QString commit;
        int replacement_start = 0;
        // A length of 0 covers no characters, so a default event replaces nothing.
        int replacement_length = 0;
        int cursor_position = 0;
        // Stored with the event, so it stays fixed even if m_control_armed changes while the event
        // waits in the queue.
        bool control = false;
    };

    explicit Corvantic_mobile_terminal_canvas_item(QQuickItem* parent = nullptr);
    ~Corvantic_mobile_terminal_canvas_item() override;

    [[nodiscard]] QString color_scheme() const { return m_color_scheme; }
    void set_color_scheme(QString const& name);
    // Shares its change signal with the scheme name, so QML bindings on either property are
    // evaluated again together.
    [[nodiscard]] bool color_scheme_available() const { return m_color_scheme_available; }
    // The bound terminal canvas model; null when none.
    [[nodiscard]] QObject* model() const override;
    // The property type is QObject*, while m_model is typed, so the pointer has to be narrowed
    // before it can be stored.
    void set_model(QObject* model);
    [[nodiscard]] bool disconnected() const { return m_disconnected; }
    void set_disconnected(bool disconnected);
    [[nodiscard]] bool session_ended() const { return m_session_ended; }
    void set_session_ended(bool ended);
    // This getter and the next read atomics, so each may be called from any thread. They are two
    // separate loads, however: a frame change between them can pair the old flag with the new
    // revision.
    [[nodiscard]] bool presentation_ready() const { return m_presentation_ready.load(); }
    [[nodiscard]] qulonglong presented_revision() const { return m_presented_revision.load(); }
    // Reads as null once the owner has been destroyed, because the member is a QPointer.
    [[nodiscard]] QObject* input_owner() const { return m_input_owner; }
    void set_input_owner(QObject* owner);
    [[nodiscard]] QString authorization_scope() const { return m_authorization_scope; }
    void set_authorization_scope(QString const& scope);
    [[nodiscard]] bool selected_text_available() const;
    [[nodiscard]] bool input_enabled() const { return m_input_enabled; }
    void set_input_enabled(bool enabled);
    [[nodiscard]] bool retain_custom_input_focus() const { return m_retain_custom_input_focus; }
    void set_retain_custom_input_focus(bool retain);
    [[nodiscard]] bool paste_enabled() const { return m_paste_enabled; }
    void set_paste_enabled(bool enabled);
    [[nodiscard]] bool system_input_method_enabled() const { return m_system_input_method_enabled; }
    void set_system_input_method_enabled(bool enabled);
    [[nodiscard]] bool keep_keyboard_hidden() const { return m_keep_keyboard_hidden; }
    void set_keep_keyboard_hidden(bool hidden);
    [[nodiscard]] bool host_keyboard_visible() const { return m_host_keyboard_visible; }
    void set_host_keyboard_visible(bool visible);
    [[nodiscard]] QString native_editing_target() const { return m_native_editing_target; }
    void set_native_editing_target(QString const& target);
    // Static and exposed as CONSTANT, so the hints must not come to depend on item state: QML
    // would get no signal to read them again.
    [[nodiscard]] static Qt::InputMethodHints input_method_hints();
    [[nodiscard]] bool control_armed() const { return m_control_armed; }
    void set_control_armed(bool armed);
    // No keyboard geometry is observed on this platform: the occlusion stays pending.
    [[nodiscard]] double keyboard_occlusion_top() const { return 0; }
    [[nodiscard]] bool keyboard_occlusion_source_resolved() const { return false; }
    [[nodiscard]] bool keyboard_occlusion_native_geometry_available() const { return false; }
    [[nodiscard]] bool keyboard_occlusion_visible() const { return false; }
    // The top of 0 above has to be read together with this flag: it means that nothing is known,
    // not that a keyboard reaches the upper edge.
    [[nodiscard]] bool keyboard_occlusion_pending() const { return true; }
    [[nodiscard]] QColor terminal_background() const { return m_terminal_background; }
    [[nodiscard]] double local_cell_height() const { return m_local_cell_height; }
    [[nodiscard]] bool presentation_top_aligned() const { return m_presentation_top_aligned; }

    // The canvas and viewport a scroll or click on the item refers to; empty while no frame was
    // handed over or the renderer has not built it yet.
    [[nodiscard]] std::optional<Terminal_viewport_scroll_target>
    viewport_scroll_target() const override;

    // The composition result comes in as an argument, so the caller has to deal with pending
    // composition text before it calls this or paste_phone_clipboard.
    Q_INVOKABLE void present_touch_context_menu(bool composition_accepted);
    Q_INVOKABLE void paste_phone_clipboard(bool composition_accepted);
    Q_INVOKABLE void request_phone_clipboard_paste();
    Q_INVOKABLE void finish_terminal_editing();
    Q_INVOKABLE bool copy_selected_text();
    // True when no composition is left undelivered.
    Q_INVOKABLE bool settle_keyboard_composition();
    Q_INVOKABLE bool request_native_keyboard();
    Q_INVOKABLE void cancel_terminal_tap();
    // Why the desktop's accepted geometry does not match the viewport asked for; empty when it
    // does (or when this companion does not own the sizing).
    Q_INVOKABLE QString geometry_mismatch_reason(double viewport_width, double viewport_height,
        bool companion_owns_sizing, qulonglong revision, int desired_columns,
        int desired_rows) const;
    // Takes the same six arguments as geometry_mismatch_reason, but is not const and returns
    // nothing, so QML should call it as an action and not use it in a binding.
    Q_INVOKABLE void report_geometry_diagnostic(double viewport_width, double viewport_height,
        bool companion_owns_sizing, qulonglong revision, int desired_columns, int desired_rows);

    // Delivers the queued input-method events; true when none is left.
    bool retry_native_composition();
    // Takes the event by value, so a caller can move its strings in and the retained entry does
    // not depend on the Qt event, which is gone after its handler returns.
    void retain_native_input(Native_input_event event);
    // Invalidates queued input and resets an active composition.
    void cancel_native_composition();
    [[nodiscard]] bool accepts_key_input() const;
    void clear_disabled_input_focus();

    // This virtual pair lets a subclass put another text store in place of the phone's clipboard;
    // an override of one normally needs the other too.
    [[nodiscard]] virtual QString phone_clipboard_text() const;
    virtual void set_phone_clipboard_text(QString const& text);

    void refresh_frame();
    void refresh_presentation_status();
    void refresh_presentation_geometry();

    // The renderer's touch gestures, answered through the input owner.
    void submit_touch_selection(kzr_terminal::Terminal_touch_selection_request const& request);
    void prepare_touch_context_menu(kzr_terminal::Terminal_touch_menu menu, QRectF const& anchor,
        qulonglong selection_generation);
    void dismiss_touch_context_menu();
    void handle_terminal_tap(kzr_terminal::terminal_tap_t const& tap);
    // The answer of the native editing menu of `generation`: 0 closed, 1 copy, 2 paste, less
    // than 0 not shown.
    void native_touch_menu_action(qulonglong generation, int action);
    // The number that a menu's later answer has to be matched with. An answer that carries a
    // different number belongs to another menu than the present one.
    [[nodiscard]] qulonglong native_touch_menu_generation() const
    {
        return m_touch_menu_generation;
    }

Q_SIGNALS:
    void color_scheme_changed();
    void model_changed();
    void disconnected_changed();
    void session_ended_changed();
    // Serves both presentationReady and presentedRevision, so a change of either one has to emit
    // it.
    void presentation_changed();
    void input_owner_changed();
    void authorization_scope_changed();
    void selected_text_changed();
    void input_enabled_changed();
    void retain_custom_input_focus_changed();
    void paste_enabled_changed();
    void system_input_method_enabled_changed();
    void keep_keyboard_hidden_changed();
    void host_keyboard_visible_changed();
    void native_editing_target_changed();
    void native_keyboard_suppression_failed();
    void terminal_tap_action(bool keyboard_action);
    void control_armed_changed();
    // The occlusion properties need a notify signal, although the inline getters above return
    // fixed values.
    void keyboard_occlusion_changed();
    void terminal_background_changed();
    void local_cell_height_changed();
    void presentation_alignment_changed();
    void touch_menu_preparation_requested();
    void phone_clipboard_paste_requested();
    // The text travels only in the signal; no property keeps it, so a handler that is connected
    // later misses it.
    void terminal_edit_notice(QString message);

protected:
    // Qt pulls these values when the input method asks. After a change, updateInputMethod has to
    // be called, or the platform keyboard goes on working with the old answers.
    [[nodiscard]] QVariant inputMethodQuery(Qt::InputMethodQuery query) const override;
    // Qt passes an ignored key event on to the parent item, so accepting or ignoring it here
    // decides whether the surrounding interface sees the key.
    void keyPressEvent(QKeyEvent* event) override;
    void inputMethodEvent(QInputMethodEvent* event) override;
    [[nodiscard]] bool touch_paste_available() const override;

    // What an editing menu, a paste or a selection refers to: the frame identity it was captured
    // on, and the selection source for a selection.
    struct Touch_menu_target {
        // A default-built target cannot match a canvas the model has accepted, as the model
        // refuses a follow or runtime generation of 0. It does equal the identity of a model reset
        // to an empty session, so equality alone does not prove that a frame exists.
        QString session_id;
        quint64 follow_generation = 0;
        quint64 runtime_generation = 0;
        quint64 surface_id = 0;
        std::optional<kzr_terminal::terminal_selection_source_t> source;
    };

    // The text of the last finished selection gesture, as the desktop copies it.
    struct Selected_text_snapshot {
        kzr_terminal::Terminal_touch_selection_request copy_request;
        Touch_menu_target target;
        // Weak, so an owner destroyed while an answer is pending reads as null instead of
        // dangling.
        QPointer<QObject> input_owner;
        // A copy made for this selection; comparing it with m_authorization_scope shows whether
        // the scope has changed since.
        QString authorization_scope;
        bool selection_confirmed = false;
        bool copy_requested = false;
        // No value means that no text is held, which differs from an empty string held as the
        // text.
        std::optional<QString> text;
    };

private:
    // m_input_owner is stored as a plain QObject, so this gives the typed view of it. Callers have
    // to expect null, at least while no owner is set or after it was destroyed.
    [[nodiscard]] Corvantic_mobile_terminal_input_owner* owner() const;
    void clear_control_armed();
    void reset_composition();
    void log_font_selection();
    void abandon_mouse_clicks();
    [[nodiscard]] std::optional<Touch_menu_target> model_target(
        std::optional<kzr_terminal::terminal_selection_source_t> source) const;
    [[nodiscard]] bool capture_touch_menu_target(kzr_terminal::Terminal_touch_menu menu);
    [[nodiscard]] bool touch_target_identity_is_current(Touch_menu_target const& target) const;
    [[nodiscard]] bool touch_menu_target_is_current() const;
    [[nodiscard]] bool selected_text_target_is_current(
        Selected_text_snapshot const& snapshot) const;
    void cancel_touch_context_menu(kzr_terminal::Terminal_touch_menu menu);
    [[nodiscard]] bool settle_terminal_composition(bool composition_accepted);
    // The owner, snapshot, clear target and request generation are passed in rather than read from
    // members, because the members may have changed between the request and its answer.
    void complete_touch_selection(kzr_terminal::Terminal_touch_selection_result const& result,
        std::optional<Touch_menu_target> const& clear_target, QPointer<QObject> const& owner_then,
        std::shared_ptr<Selected_text_snapshot> const& snapshot_then,
        std::uint64_t request_generation);
    void complete_copy(kzr_terminal::Terminal_touch_selection_result const& result,
        std::shared_ptr<Selected_text_snapshot> const& snapshot);
    // False when the item was destroyed meanwhile.
    bool refresh_selected_text();
    bool retire_selected_text();
    [[nodiscard]] bool application_active() const;

    QPointer<Corvantic_mobile_terminal_canvas_model> m_model;
    // These handles allow exactly the two links to the bound model to be cut. If they stayed
    // connected after a switch, the former model's frames would still reach the item.
    QMetaObject::Connection m_model_frame_connection;
    QMetaObject::Connection m_model_destroyed_connection;
    std::optional<Terminal_viewport_scroll_target> m_applied_scroll_target;
    // Atomic, because Qt's scene graph may render on its own thread while the GUI thread changes
    // the item. The applied values can run ahead of the presented ones, as handing over a frame
    // and showing it are separate moments.
    std::atomic<std::uint64_t> m_applied_revision { 0 };
    std::atomic<std::uint64_t> m_applied_frame_generation { 0 };
    std::atomic<std::uint64_t> m_presented_revision { 0 };
    std::atomic<bool> m_presentation_ready { false };
    // This and the three identity fields below are not atomic, unlike the revision and flag above,
    // so they must be read and written on one thread or under other synchronisation.
    QString m_presented_session_id;
    quint64 m_presented_follow_generation = 0;
    quint64 m_presented_runtime_generation = 0;
    quint64 m_presented_surface_id = 0;
    bool m_applying_frame = false;
    QString m_color_scheme;
    bool m_color_scheme_available = false;
    bool m_disconnected = false;
    bool m_session_ended = false;
    QColor m_terminal_background = Qt::black;
    // Stays 0 until a cell height is known, so code that divides by it has to test it first.
    double m_local_cell_height = 0;
    bool m_presentation_top_aligned = false;
    QString m_last_presentation_key;
    QString m_last_geometry_key;

    QPointer<QObject> m_input_owner;
    QMetaObject::Connection m_input_owner_connection;
    // Input and paste start disabled while the system input method starts enabled, so QML has to
    // switch on the first two explicitly.
    bool m_input_enabled = false;
    bool m_retain_custom_input_focus = false;
    bool m_paste_enabled = false;
    bool m_system_input_method_enabled = true;
    bool m_keep_keyboard_hidden = false;
    bool m_host_keyboard_visible = false;
    QString m_native_editing_target;
    QString m_authorization_scope;
    bool m_control_armed = false;
    quint64 m_editing_generation = 0;
    // Order matters: a later event replaces the preedit of an earlier one, so delivering them out
    // of turn would leave wrong text.
    std::deque<Native_input_event> m_native_input_queue;
    bool m_composition_active = false;
    bool m_sending_native_input = false;
    // Qt's input method can send an event back into the item before a reset or commit call
    // returns, so state describing such a call has to be set before it and restored after it.
    bool m_resetting_input_method = false;
    bool m_committing_composition = false;
    bool m_commit_accepted = true;

    // Shared, because a pending completion holds its own reference. Replacing this pointer
    // therefore leaves the older snapshot alive for its answer, and comparing pointers tells
    // whether that snapshot is still the current one.
    std::shared_ptr<Selected_text_snapshot> m_selected_text;
    std::optional<Touch_menu_target> m_touch_menu_target;
    // The start value is only a placeholder and does not say that a selection menu is open.
    kzr_terminal::Terminal_touch_menu m_touch_menu_kind =
        kzr_terminal::Terminal_touch_menu::selection;
    QRectF m_touch_menu_anchor;
    quint64 m_touch_menu_selection_generation = 0;
    // Not to be confused with the selection generation above, which prepare_touch_context_menu
    // receives from its caller; this one numbers the menus themselves.
    quint64 m_touch_menu_generation = 0;
    bool m_touch_menu_preparation_pending = false;
    // A plain pointer, which does not turn null when its object dies, so whatever deletes the
    // object has to clear this as well.
    QObject* m_mouse_click_context = nullptr;
    quint64 m_mouse_click_sequence = 0;
};

} // namespace corvantic_mobile
