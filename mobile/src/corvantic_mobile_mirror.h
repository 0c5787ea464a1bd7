/*
 * Data for the pages takes one path: a state source signal runs a private on_ handler, the handler
 * updates fields or an owned model, and a notify signal makes the bound properties be read again.
 * Many properties share a notify signal, so the fields behind such a group have to be complete
 * before it goes out, or a page reads old and new values mixed. Commands enter through the
 * invokable methods. Removals can wait in a queue kept per desktop and saved to a file. Because a
 * slot may delete this object, some steps report whether it is still alive.
 */
#pragma once

// The one object through which the interface sees the selected desktop and acts on it. It owns
// the list models and plot controllers the pages bind to, keeps a copy of what it shows from the
// state source's signals and re-announces each change through its own argument-less signals, and
// forwards the person's commands to the state source after the checks that belong to the
// interface.
#include "mobile/src/corvantic_mobile_account_model.h"
#include "mobile/src/corvantic_mobile_loc_plot_controller.h"
#include "mobile/src/corvantic_mobile_removal_store.h"
#include "mobile/src/corvantic_mobile_repository_model.h"
#include "mobile/src/corvantic_mobile_session_log_model.h"
#include "mobile/src/corvantic_mobile_session_model.h"
#include "mobile/src/corvantic_mobile_state_source.h"
#include "mobile/src/corvantic_mobile_terminal_canvas_model.h"
#include "mobile/src/corvantic_mobile_terminal_input_owner.h"
#include "mobile/src/corvantic_mobile_terminal_scroll_source.h"
#include "mobile/src/corvantic_mobile_usage_plot_controller.h"
#include "mobile/src/mirrored_values.h"

#include <QColor>
#include <QFuture>
#include <QHash>
#include <QList>
#include <QObject>
#include <QSet>
#include <QString>
#include <QStringList>
#include <QVariantList>
#include <QVariantMap>

#include <optional>

namespace corvantic_mobile {

// QObject has to be the first base, as Qt's meta-object compiler requires, and Q_INTERFACES is
// what lets qobject_cast find the terminal input owner behind a plain QObject pointer. Apart from
// usage_measurement the properties have no WRITE, so pages change things through the invokable
// methods. A binding follows the NOTIFY signal named with its property, so code that changes a
// value has to emit that very signal.
class Corvantic_mobile_mirror : public QObject, public Corvantic_mobile_terminal_input_owner {
    Q_OBJECT
    Q_INTERFACES(corvantic_mobile::Corvantic_mobile_terminal_input_owner)
    Q_PROPERTY(QString installation_name READ installation_name NOTIFY connection_changed)
    Q_PROPERTY(
        QString installation_profile_name READ installation_profile_name NOTIFY connection_changed)
    Q_PROPERTY(QVariantList paired_desktops READ paired_desktops NOTIFY paired_desktops_changed)
    Q_PROPERTY(QString selected_desktop_id READ selected_desktop_id NOTIFY paired_desktops_changed)
    Q_PROPERTY(QString connection_state READ connection_state NOTIFY connection_changed)
    Q_PROPERTY(
        QString authorization_scope READ authorization_scope NOTIFY authorization_scope_changed)
    Q_PROPERTY(QString connection_carrier READ connection_carrier NOTIFY connection_changed)
    Q_PROPERTY(QStringList authorized_connection_carriers READ authorized_connection_carriers NOTIFY
            connection_choices_changed)
    Q_PROPERTY(QStringList pending_connection_carriers READ pending_connection_carriers NOTIFY
            connection_choices_changed)
    Q_PROPERTY(
        QVariantList pending_pairings READ pending_pairings NOTIFY connection_choices_changed)
    Q_PROPERTY(QString selected_connection_carrier READ selected_connection_carrier NOTIFY
            connection_choices_changed)
    Q_PROPERTY(bool connection_switch_available READ connection_switch_available NOTIFY
            connection_choices_changed)
    Q_PROPERTY(bool automatic_connection_routing READ automatic_connection_routing NOTIFY
            connection_choices_changed)
    Q_PROPERTY(QString connection_desktop_address READ connection_desktop_address NOTIFY
            connection_changed)
    Q_PROPERTY(bool online READ online NOTIFY connection_changed)
    Q_PROPERTY(
        bool connection_monitoring READ connection_monitoring NOTIFY connection_monitoring_changed)
    Q_PROPERTY(bool manual_reconnect_available READ manual_reconnect_available NOTIFY
            manual_reconnect_available_changed)
    Q_PROPERTY(bool forget_desktop_available READ forget_desktop_available NOTIFY
            forget_desktop_available_changed)
    Q_PROPERTY(bool search_again_available READ search_again_available NOTIFY
            search_again_available_changed)
    Q_PROPERTY(
        bool session_actions_ready READ session_actions_ready NOTIFY session_actions_state_changed)
    Q_PROPERTY(bool session_actions_pending READ session_actions_pending NOTIFY
            session_actions_state_changed)
    Q_PROPERTY(QString session_actions_disabled_reason READ session_actions_disabled_reason NOTIFY
            session_actions_state_changed)
    Q_PROPERTY(QVariantList session_action_targets READ session_action_targets NOTIFY
            session_action_targets_replaced)
    Q_PROPERTY(QVariantMap session_action_results READ session_action_results NOTIFY
            session_action_results_changed)
    Q_PROPERTY(QVariantMap session_action_states READ session_action_states NOTIFY
            session_action_states_changed)
    Q_PROPERTY(QVariantList session_action_observations READ session_action_observations NOTIFY
            session_action_observations_changed)
    Q_PROPERTY(
        QVariantList pending_removals READ pending_removals NOTIFY session_action_states_changed)
    Q_PROPERTY(bool removal_requests_available READ removal_requests_available NOTIFY
            session_action_states_changed)
    Q_PROPERTY(QString removal_requests_disabled_reason READ removal_requests_disabled_reason NOTIFY
            session_action_states_changed)
    Q_PROPERTY(QVariantMap selected_session_repository READ selected_session_repository NOTIFY
            selected_session_changed)
    Q_PROPERTY(QObject* session_model READ session_model CONSTANT)
    Q_PROPERTY(QObject* repository_model READ repository_model CONSTANT)
    Q_PROPERTY(QObject* session_log_model READ session_log_model CONSTANT)
    Q_PROPERTY(QObject* terminal_canvas_model READ terminal_canvas_model CONSTANT)
    Q_PROPERTY(QObject* account_model READ account_model CONSTANT)
    Q_PROPERTY(QObject* usage_plot READ usage_plot CONSTANT)
    Q_PROPERTY(QString usage_state READ usage_state NOTIFY accounts_launchers_changed)
    Q_PROPERTY(QString usage_error READ usage_error NOTIFY accounts_launchers_changed)
    Q_PROPERTY(QString usage_measurement READ usage_measurement WRITE set_usage_measurement NOTIFY
            usage_activity_changed)
    Q_PROPERTY(QObject* loc_plot READ loc_plot CONSTANT)
    Q_PROPERTY(QVariantList selected_repository_launchers READ selected_repository_launchers NOTIFY
            selected_repository_launchers_changed)
    Q_PROPERTY(
        QVariantMap selected_repository READ selected_repository NOTIFY selected_repository_changed)
    Q_PROPERTY(QVariantList selected_repository_sessions READ selected_repository_sessions NOTIFY
            selected_repository_sessions_changed)
    Q_PROPERTY(QVariantList selected_repository_commits READ selected_repository_commits NOTIFY
            selected_repository_changed)
    Q_PROPERTY(qulonglong selected_repository_commits_generation READ
            selected_repository_commits_generation NOTIFY selected_repository_changed)
    Q_PROPERTY(QVariantMap selected_repository_commit_messages READ
            selected_repository_commit_messages NOTIFY selected_repository_changed)
    Q_PROPERTY(bool selected_repository_commits_loading READ selected_repository_commits_loading
            NOTIFY selected_repository_changed)
    Q_PROPERTY(QString selected_repository_commits_error READ selected_repository_commits_error
            NOTIFY selected_repository_changed)
    Q_PROPERTY(bool selected_repository_commits_truncated READ selected_repository_commits_truncated
            NOTIFY selected_repository_changed)
    Q_PROPERTY(QString last_notice READ last_notice NOTIFY last_notice_changed)
    Q_PROPERTY(QString selected_session_id READ selected_session_id NOTIFY selected_session_changed)
    Q_PROPERTY(QString selected_session_repository_id READ selected_session_repository_id NOTIFY
            selected_session_changed)
    Q_PROPERTY(
        QString selected_session_title READ selected_session_title NOTIFY selected_session_changed)
    Q_PROPERTY(
        QString selected_session_type READ selected_session_type NOTIFY selected_session_changed)
    Q_PROPERTY(QColor selected_session_account_accent READ selected_session_account_accent NOTIFY
            selected_session_changed)
    Q_PROPERTY(QString selected_session_launcher_icon_key READ selected_session_launcher_icon_key
            NOTIFY selected_session_changed)
    Q_PROPERTY(QString selected_session_lifecycle READ selected_session_lifecycle NOTIFY
            selected_session_changed)
    Q_PROPERTY(
        bool selected_session_failed READ selected_session_failed NOTIFY selected_session_changed)
    Q_PROPERTY(QString selected_session_failure_reason READ selected_session_failure_reason NOTIFY
            selected_session_changed)
    Q_PROPERTY(bool session_launch_enabled READ session_launch_enabled NOTIFY
            operation_capabilities_changed)
    Q_PROPERTY(QString session_launch_disabled_reason READ session_launch_disabled_reason NOTIFY
            operation_capabilities_changed)
    Q_PROPERTY(bool workflow_dispatch_enabled READ workflow_dispatch_enabled NOTIFY
            operation_capabilities_changed)
    Q_PROPERTY(bool session_restart_enabled READ session_restart_enabled NOTIFY
            operation_capabilities_changed)
    Q_PROPERTY(bool terminal_input_enabled READ terminal_input_enabled NOTIFY
            operation_capabilities_changed)
    Q_PROPERTY(QString terminal_editing_target READ terminal_editing_target NOTIFY
            operation_capabilities_changed)
    Q_PROPERTY(bool terminal_paste_enabled READ terminal_paste_enabled NOTIFY
            operation_capabilities_changed)
    Q_PROPERTY(bool terminal_mouse_click_enabled READ terminal_mouse_click_enabled NOTIFY
            operation_capabilities_changed)
    Q_PROPERTY(bool terminal_selection_enabled READ terminal_selection_enabled NOTIFY
            operation_capabilities_changed)
    Q_PROPERTY(bool terminal_delete_enabled READ terminal_delete_enabled NOTIFY
            operation_capabilities_changed)
    Q_PROPERTY(bool terminal_extended_keys_enabled READ terminal_extended_keys_enabled NOTIFY
            operation_capabilities_changed)
    Q_PROPERTY(
        bool terminal_canvas_live READ terminal_canvas_live NOTIFY operation_capabilities_changed)
    Q_PROPERTY(bool terminal_viewport_return_to_tail_enabled READ
            terminal_viewport_return_to_tail_enabled NOTIFY operation_capabilities_changed)
    Q_PROPERTY(
        bool terminal_viewport_return_to_tail_pending READ terminal_viewport_return_to_tail_pending
            NOTIFY terminal_viewport_return_to_tail_changed)
    Q_PROPERTY(QString terminal_viewport_return_to_tail_state READ
            terminal_viewport_return_to_tail_state NOTIFY terminal_viewport_return_to_tail_changed)
    Q_PROPERTY(QString terminal_viewport_return_to_tail_error READ
            terminal_viewport_return_to_tail_error NOTIFY terminal_viewport_return_to_tail_changed)
    Q_PROPERTY(bool terminal_input_pending_visible READ terminal_input_pending_visible NOTIFY
            terminal_input_pending_changed)
    Q_PROPERTY(QString terminal_input_pending_preview READ terminal_input_pending_preview NOTIFY
            terminal_input_pending_changed)
    Q_PROPERTY(QString terminal_input_pending_owner_label READ terminal_input_pending_owner_label
            NOTIFY terminal_input_pending_changed)
    Q_PROPERTY(bool terminal_input_pending_preserved READ terminal_input_pending_preserved NOTIFY
            terminal_input_pending_changed)
    Q_PROPERTY(bool terminal_input_pending_owned_by_selected_session READ
            terminal_input_pending_owned_by_selected_session NOTIFY terminal_input_pending_changed)
    Q_PROPERTY(bool terminal_input_pending_resumable READ terminal_input_pending_resumable NOTIFY
            terminal_input_pending_changed)
    Q_PROPERTY(bool terminal_input_pending_discardable READ terminal_input_pending_discardable
            NOTIFY terminal_input_pending_changed)
    Q_PROPERTY(bool terminal_input_pending_owner_removed READ terminal_input_pending_owner_removed
            NOTIFY terminal_input_pending_changed)
    Q_PROPERTY(bool terminal_input_pending_offline READ terminal_input_pending_offline NOTIFY
            terminal_input_pending_changed)
    Q_PROPERTY(QString workflow_dispatch_disabled_reason READ workflow_dispatch_disabled_reason
            NOTIFY operation_capabilities_changed)

public:
    // Removal requests are kept in a file under `storage_root`; an empty root disables them.
    Corvantic_mobile_mirror(
        Corvantic_mobile_state_source& source, QObject* parent, QString const& storage_root);
    // The fields and owned models are destroyed before the QObject base, and that base is what
    // drops the remaining connections and deletes children such as m_removal_store. During that
    // interval a child still exists while the maps declared below are already gone, so nothing may
    // call back into the mirror then.
    ~Corvantic_mobile_mirror() override;

    // Connection.
    [[nodiscard]] QString installation_name() const;
    [[nodiscard]] QString installation_profile_name() const;
    // No field below holds the paired list. It is announced together with selected_desktop_id
    // through paired_desktops_changed, so a change of selection needs that signal even when the
    // list itself stays the same.
    [[nodiscard]] QVariantList paired_desktops() const;
    [[nodiscard]] QString selected_desktop_id() const;
    [[nodiscard]] QString connection_state() const;
    [[nodiscard]] QString authorization_scope() const;
    [[nodiscard]] QString connection_carrier() const;
    // The authorized, pending and selected carriers and the two routing flags reach the mirror in
    // one on_connection_choices_changed call and share one notify signal, so a page can compare
    // them without seeing half an update.
    [[nodiscard]] QStringList authorized_connection_carriers() const;
    [[nodiscard]] QStringList pending_connection_carriers() const;
    // Announced through connection_choices_changed although the pairings are not among that
    // handler's arguments. A change of the pairings alone therefore still needs the signal.
    [[nodiscard]] QVariantList pending_pairings() const;
    [[nodiscard]] QString selected_connection_carrier() const;
    [[nodiscard]] bool connection_switch_available() const;
    [[nodiscard]] bool automatic_connection_routing() const;
    [[nodiscard]] QString connection_desktop_address() const;
    [[nodiscard]] bool online() const;
    // This flag and the three availability flags after it each have a field and a signal of their
    // own, so flipping one does not make pages read the whole connection group again.
    [[nodiscard]] bool connection_monitoring() const;
    [[nodiscard]] bool manual_reconnect_available() const;
    [[nodiscard]] bool forget_desktop_available() const;
    [[nodiscard]] bool search_again_available() const;

    // Session actions and removals.
    [[nodiscard]] bool session_actions_ready() const;
    [[nodiscard]] bool session_actions_pending() const;
    [[nodiscard]] QString session_actions_disabled_reason() const;
    // The targets are replaced as a whole list, as their signal's name says. An index or a copied
    // entry is therefore good only until the next replacement; the target key is what identifies a
    // target across lists.
    [[nodiscard]] QVariantList session_action_targets() const;
    [[nodiscard]] QVariantMap session_action_results() const;
    [[nodiscard]] QVariantMap session_action_states() const;
    // No field keeps the observations, and on_session_action_observations_changed brings none with
    // it. The signal only says that they should be read again.
    [[nodiscard]] QVariantList session_action_observations() const;
    // Shares session_action_states_changed with the action states and with
    // removal_requests_available and its reason. Anything that alters the queue or its
    // availability, such as the end of loading the file, has to emit that signal.
    [[nodiscard]] QVariantList pending_removals() const;
    [[nodiscard]] bool removal_requests_available() const;
    [[nodiscard]] QString removal_requests_disabled_reason() const;

    // The owned models and plot controllers.
    [[nodiscard]] QObject* session_model();
    // The model getters hand out addresses of members, which stay the same for the mirror's life;
    // that is what makes CONSTANT correct for their properties. They should remain property
    // getters: an object without a parent that is returned from a Q_INVOKABLE method becomes the
    // QML engine's to delete, which would be fatal for a member.
    [[nodiscard]] QObject* repository_model();
    [[nodiscard]] QObject* session_log_model();
    [[nodiscard]] QObject* terminal_canvas_model();
    [[nodiscard]] QObject* account_model();
    [[nodiscard]] QObject* usage_plot();
    [[nodiscard]] QObject* loc_plot();

    // Usage and launchers.
    [[nodiscard]] QString usage_state() const;
    [[nodiscard]] QString usage_error() const;
    // Its notify signal is usage_activity_changed, so a new choice of measurement and new activity
    // data are announced in the same way.
    [[nodiscard]] QString usage_measurement() const;
    // "accounting", "instant" or "calendar:" and a calendar identity; anything else is ignored.
    void set_usage_measurement(QString const& measurement);
    [[nodiscard]] QVariantList selected_repository_launchers() const;
    // The sentence shown under the usage plot.
    [[nodiscard]] QString usage_activity_explanation() const;

    // The selected repository.
    [[nodiscard]] QVariantMap selected_repository() const;
    // Has a signal apart from selected_repository_changed, so sessions coming and going under a
    // repository do not make pages read its commits and messages again.
    [[nodiscard]] QVariantList selected_repository_sessions() const;
    [[nodiscard]] QVariantList selected_repository_commits() const;
    // JavaScript holds numbers as doubles, so QML sees this value exactly only up to
    // 9007199254740992, which is 2 to the power of 53.
    [[nodiscard]] qulonglong selected_repository_commits_generation() const;
    // The messages are stored as typed records in a hash, so this getter has to convert them into
    // a map, and being const with no cache field it does so on each read. A page should read the
    // property once and look into the result rather than read it again for each row.
    [[nodiscard]] QVariantMap selected_repository_commit_messages() const;
    [[nodiscard]] bool selected_repository_commits_loading() const;
    [[nodiscard]] QString selected_repository_commits_error() const;
    [[nodiscard]] bool selected_repository_commits_truncated() const;
    [[nodiscard]] QString last_notice() const;

    // The selected session: the one of the last session log reset.
    [[nodiscard]] QString selected_session_id() const;
    // m_selected_session_id is the one field kept for the selected session. The details from here
    // on depend on other data looked up for that id, so selected_session_changed is due when that
    // data changes and not just when another session is selected.
    [[nodiscard]] QString selected_session_repository_id() const;
    [[nodiscard]] QVariantMap selected_session_repository() const;
    [[nodiscard]] QString selected_session_title() const;
    [[nodiscard]] QString selected_session_type() const;
    [[nodiscard]] QColor selected_session_account_accent() const;
    [[nodiscard]] QString selected_session_launcher_icon_key() const;
    [[nodiscard]] QString selected_session_lifecycle() const;
    [[nodiscard]] bool selected_session_failed() const;
    [[nodiscard]] QString selected_session_failure_reason() const;

    // What the present connection allows.
    [[nodiscard]] bool session_launch_enabled() const;
    // The capability values come from one record that on_operation_capabilities_changed receives,
    // and they share one signal. A disabled reason therefore changes in the same step as the flag
    // it explains.
    [[nodiscard]] QString session_launch_disabled_reason() const;
    [[nodiscard]] bool workflow_dispatch_enabled() const;
    [[nodiscard]] QString workflow_dispatch_disabled_reason() const;
    [[nodiscard]] bool session_restart_enabled() const;
    [[nodiscard]] bool terminal_input_enabled() const;
    [[nodiscard]] QString terminal_editing_target() const;
    [[nodiscard]] bool terminal_paste_enabled() const;
    [[nodiscard]] bool terminal_mouse_click_enabled() const;
    [[nodiscard]] bool terminal_selection_enabled() const;
    [[nodiscard]] bool terminal_delete_enabled() const;
    [[nodiscard]] bool terminal_extended_keys_enabled() const;
    [[nodiscard]] bool terminal_canvas_live() const;
    // Whether the return is possible belongs to the capabilities and follows
    // operation_capabilities_changed, while the progress of a return, in the three getters that
    // follow, has a signal of its own. A button that shows both depends on both signals.
    [[nodiscard]] bool terminal_viewport_return_to_tail_enabled() const;

    // Return to the newest output, and terminal input that waits for the desktop.
    [[nodiscard]] bool terminal_viewport_return_to_tail_pending() const;
    [[nodiscard]] QString terminal_viewport_return_to_tail_state() const;
    [[nodiscard]] QString terminal_viewport_return_to_tail_error() const;
    [[nodiscard]] bool terminal_input_pending_visible() const;
    [[nodiscard]] QString terminal_input_pending_preview() const;
    // Served from a cached field that refresh_terminal_input_pending_owner_label renews, since the
    // label can change while the pending input itself stays the same.
    [[nodiscard]] QString terminal_input_pending_owner_label() const;
    [[nodiscard]] bool terminal_input_pending_preserved() const;
    // Depends on two things, the owner of the pending input and the selected session, but has only
    // terminal_input_pending_changed to announce it. Selecting another session therefore has to
    // emit that signal too.
    [[nodiscard]] bool terminal_input_pending_owned_by_selected_session() const;
    [[nodiscard]] bool terminal_input_pending_resumable() const;
    [[nodiscard]] bool terminal_input_pending_discardable() const;
    [[nodiscard]] bool terminal_input_pending_owner_removed() const;
    [[nodiscard]] bool terminal_input_pending_offline() const;

    // Returns nothing; the answer is the session_presentation_prepared signal, which repeats the
    // session id and says whether the presentation is available. Callers should compare the id,
    // since an answer to an earlier request may come first.
    Q_INVOKABLE void prepare_session_presentation(QString const& session_id);
    // The request id, or empty when refused (the reason goes to last_notice).
    Q_INVOKABLE QString submit_session_action(
        QString const& action, QStringList const& target_keys);
    // The selection as pages see it moves in on_session_log_reset, when the log of the session
    // arrives. Until then selected_session_id may still name the previous session, so code after
    // this call must not assume the new one.
    Q_INVOKABLE void select_session(QString const& session_id);
    Q_INVOKABLE QVariantMap capture_terminal_result(QString const& session_id) const;
    Q_INVOKABLE bool attend_terminal_result(QVariantMap const& observation);
    Q_INVOKABLE bool search_again();
    Q_INVOKABLE bool reconnect();
    Q_INVOKABLE bool select_paired_desktop(QString const& installation_id);
    Q_INVOKABLE bool select_connection_carrier(QString const& carrier);
    Q_INVOKABLE bool resume_pending_pairing(QString const& observation);
    Q_INVOKABLE bool abandon_pending_pairing(QString const& observation);
    Q_INVOKABLE bool restart_selected_session();
    // QML passes the canvas as a plain QObject, and scroll_target_of finds out whether it is a
    // terminal canvas showing this mirror's model. A scroll runs as begin, then any number of
    // steps, then end.
    Q_INVOKABLE bool begin_terminal_viewport_scroll(QObject* canvas);
    Q_INVOKABLE bool scroll_terminal_viewport(QObject* canvas, int wheel_steps);
    // Takes no canvas, unlike the two calls before it, so it cannot tell two scrolls apart: one
    // has to be ended before the next begins.
    Q_INVOKABLE void end_terminal_viewport_scroll();
    Q_INVOKABLE void request_terminal_canvas_presentation(int rows);
    // The result tells about the request only. How the return goes on arrives through
    // on_terminal_viewport_return_to_tail_changed and is read from the pending, state and error
    // properties.
    Q_INVOKABLE bool return_terminal_viewport_to_tail();
    Q_INVOKABLE bool send_terminal_input(QVariantList const& items);
    Q_INVOKABLE bool send_terminal_resolved_key(QVariantMap const& result);
    // Both an override and invokable, as backspace_terminal_input is: C++ code reaches it through
    // the input owner interface and QML by name, so both callers share one implementation.
    Q_INVOKABLE bool send_terminal_key(QString const& key) override;
    // A QML binding that calls this is not evaluated again when the capabilities change, because
    // bindings track properties and not method calls. Such a binding also has to read a property
    // that is notified by operation_capabilities_changed.
    Q_INVOKABLE bool can_send_terminal_control(QString const& control) const;
    Q_INVOKABLE bool backspace_terminal_input() override;
    Q_INVOKABLE bool resume_terminal_input();
    // The opposite of resume_terminal_input for input that still waits. Pages can tell beforehand
    // which of the two applies from the resumable and discardable properties.
    Q_INVOKABLE void discard_terminal_input();
    Q_INVOKABLE bool resize_terminal_viewport(
        QString const& intent, int logical_width, int logical_height);
    // Selecting the same repository again resets it and asks the desktop again; an empty id
    // follows none.
    Q_INVOKABLE void select_repository(QString const& repository_id);
    Q_INVOKABLE bool stop_repository_line_history();
    // The text comes later, through on_repository_commit_message_changed, and is then found in
    // selected_repository_commit_messages once selected_repository_changed has been emitted.
    Q_INVOKABLE bool request_repository_commit_message(QString const& oid);
    // The launcher comes first and the repository second, while dispatch_workflow begins with the
    // repository. All of these are strings, so swapped arguments would still compile.
    Q_INVOKABLE bool launch_in_repository(QString const& launcher_id, QString const& repository_id);
    Q_INVOKABLE bool dispatch_workflow(
        QString const& repository_id, QString const& workflow_id, QString const& reference);

    // The pending items as the pending-input panel previews them: texts as they are, keys as
    // their symbols, controls as "^" and the letter.
    [[nodiscard]] static QString terminal_input_preview(
        QList<corvantic::Terminal_input_item> const& items);

    // The terminal input owner's operations besides the two invokable ones.
    bool send_terminal_input_method_event(QString const& preedit, QString const& commit,
        int replacement_start, int replacement_length, int cursor_position,
        bool control_armed) override;
    bool send_terminal_text(QString const& text) override;
    // Kept apart from send_terminal_text because pasting has its own capability,
    // terminal_paste_enabled, which can differ from terminal_input_enabled.
    bool send_terminal_paste(QString const& text) override;
    // The outcome is delivered through `done`, not through the return value. It is passed by
    // reference, so a callback that needs the result after it returns has to copy it.
    bool submit_terminal_mouse_click(Terminal_viewport_scroll_target const& target,
        kzr_terminal::terminal_mouse_click_request_t const& request, QObject* context,
        std::function<void(kzr_terminal::Terminal_mouse_click_result const&)> done) override;
    bool submit_terminal_selection(kzr_terminal::Terminal_touch_selection_request const& request,
        QObject* context,
        std::function<void(kzr_terminal::Terminal_touch_selection_result const&)> done) override;

    // Receives the state source's attention feed: reports each event new within the epoch held; a
    // new epoch is only a baseline.
    void observe_session_attention(QVariantMap const& feed);
    // After another desktop was selected: clears everything shown of the previous one.
    void reset_desktop_presentation();
    // After the desktop was unpaired, revoked or superseded: clears its sessions and
    // repositories, keeping pending removals.
    void reset_session_presentation();
    // Drops the saved removal requests of a desktop the person forgot.
    void forget_pending_removals(QString const& desktop_id);

Q_SIGNALS:
    void paired_desktops_changed();
    // No property names this as its NOTIFY signal; bindings to the selected desktop follow
    // paired_desktops_changed. It serves receivers that connect to it directly.
    void desktop_selection_changed();
    void usage_activity_changed();
    void authorization_scope_changed();
    void session_action_targets_replaced();
    void session_actions_state_changed();
    void session_action_results_changed();
    // Shared by the action states, the pending removals, the availability of removals and its
    // reason. These should agree with each other before it is emitted.
    void session_action_states_changed();
    void session_action_observations_changed();
    // Covers the names, the state, the carrier, the address and `online` together, so the fields
    // behind all of them have to be stored first.
    void connection_changed();
    void connection_monitoring_changed();
    void manual_reconnect_available_changed();
    void forget_desktop_available_changed();
    void search_again_available_changed();
    void connection_choices_changed();
    void accounts_launchers_changed();
    void selected_repository_launchers_changed();
    void selected_repository_changed();
    void selected_repository_sessions_changed();
    void last_notice_changed();
    // This signal, session_presentation_prepared and session_attention_requested carry arguments.
    // They do not fit `emitted`, which takes a signal without parameters, so code that runs on
    // after one of them needs its own way to notice that the mirror was deleted.
    void session_started(QString session_id);
    void session_presentation_prepared(QString session_id, bool available);
    void selected_session_changed();
    void operation_capabilities_changed();
    void terminal_input_pending_changed();
    void terminal_viewport_return_to_tail_changed();
    void session_attention_requested(QString session_id, QString title, QString kind,
        QString episode_id, qlonglong working_ms, QString event_id);

private:
    // Qt runs the slots of one signal in the order they were connected, and a signal can arrive as
    // soon as its connection exists. The fields and models that the handlers use therefore have to
    // be ready before this runs.
    void connect_state_source();

    // Reactions to the state source, in the order they are connected.
    void on_authorization_scope_changed();
    void on_paired_desktops_changed();
    void on_desktop_selection_changed();
    // State, name and link come in one call so that they can be stored together. A signal sent
    // between two of the assignments would show, for example, the new state beside the old
    // desktop's name.
    void on_connection_changed(
        Connection_state state, QString const& installation_name, Connection_link const& link);
    // The order of the arguments matters here: two string lists and two flags stand side by side,
    // and exchanging either pair would compile without complaint.
    void on_connection_choices_changed(QStringList const& authorized, QStringList const& pending,
        QString const& selected, bool switch_available, bool automatic_routing);
    void on_session_action_targets_changed(QVariantList const& targets);
    void on_session_actions_state_changed(bool ready, bool pending, QString const& reason);
    // Results are matched by request id, because several requests may be open and the answers need
    // not come in the order of the requests.
    void on_session_action_result_changed(QString const& request_id, QVariantMap const& result);
    void on_session_action_observations_changed();
    void on_session_presentations_changed(QVariantList const& sessions);
    void on_repository_presentations_changed(QVariantList const& repositories);
    void on_sessions_changed(QList<Mirrored_session> const& sessions);
    void on_operation_capabilities_changed(Mirrored_operation_capabilities const& capabilities);
    void on_repositories_changed(
        QList<Mirrored_repository> const& repositories, bool loading, QString const& error);
    void on_repository_detail_changed(Mirrored_repository_detail const& detail);
    // Commits are fetched separately from the detail, so an answer can arrive after the person has
    // moved to another repository; commits_belong_to_selection exists for that case.
    void on_repository_commits_changed(Mirrored_repository_commits const& commits);
    void on_repository_commit_message_changed(Mirrored_repository_commit_message const& message);
    void on_repository_notice(QString const& text);
    // Sets which session counts as selected, along with its log entries. Values that depend on the
    // selection, including whether the pending input belongs to the selected session, have to be
    // announced from here as well.
    void on_session_log_reset(
        QString const& session_id, QList<Mirrored_session_log_entry> const& entries);
    void on_terminal_viewport_return_to_tail_changed(
        Mirrored_terminal_viewport_return_to_tail const& state);
    void on_terminal_input_pending_changed(Mirrored_terminal_input_pending const& pending);
    void on_accounts_launchers_changed(Mirrored_accounts_launchers const& value);
    void on_usage_history_changed(QList<Mirrored_usage_history_source> const& sources);
    void on_usage_activity_changed(QVariantMap const& activity);
    void on_usage_combined_changed(Mirrored_combined_usage const& combined);
    // The presentations are kept in a field and applied by a separate step without arguments, so
    // that step can be repeated when accounts or launchers arrive later. Neither order of arrival
    // loses them.
    void on_provider_presentations_changed(QList<Mirrored_provider_presentation> const& value);
    void on_plotted_changed();

    // Usage, accounts and launchers.
    void apply_provider_presentations();
    // Each false when the mirror did not outlive the signals it emits.
    [[nodiscard]] bool publish_accounts_launchers();
    // Returns nothing, unlike publish_accounts_launchers, whose false result means that the object
    // is gone. After such a false the caller has to return at once without touching a member.
    void publish_usage_plot();
    // `plotted` is a non-const reference: this helper and publish_dated_usage work on the caller's
    // list. `plotted_ids` is only read.
    void publish_accounting_usage(QList<Mirrored_account>& plotted, QStringList const& plotted_ids);
    void publish_dated_usage(QList<Mirrored_account>& plotted, QStringList const& plotted_ids);

    // The selected repository.
    [[nodiscard]] bool publish_selected_repository();
    // Returns a pointer to a record that the caller does not own. Check it for null, as no
    // repository may be selected or its record may be absent, and do not keep it, because a new
    // repository list can invalidate it.
    [[nodiscard]] Mirrored_repository const* selected_repository_record() const;
    // Answers are asynchronous, so the commits held may be for another repository. If A is
    // selected, then B, and A's commits arrive last, they must not be shown under B.
    [[nodiscard]] bool commits_belong_to_selection() const;

    // The scroll target of `canvas` when it is a terminal canvas item showing this mirror's
    // canvas model.
    [[nodiscard]] std::optional<Terminal_viewport_scroll_target> scroll_target_of(
        QObject* canvas) const;
    // True when the owner label of the pending terminal input changed.
    bool refresh_terminal_input_pending_owner_label();

    // Session actions and the removal queue.
    QString submit_desktop_action(QString const& action, QStringList const& target_keys);
    // One intent id covers all the targets of a request. It stays with each recorded removal, so a
    // later check can tell this request from a newer one for the same target.
    QString record_removals(QString const& intent_id, QStringList const& target_keys,
        QList<QVariantMap> const& records);
    // Takes the desktop id explicitly because a result can arrive after another desktop was
    // selected. It then has to update the states of the desktop it came from, not those on show.
    void update_session_action_states(
        QString const& desktop_id, QString const& request_id, QVariantMap const& result);
    // Gives a reference that can be written to, either the map on show or an entry for another
    // desktop. Inserting into the hash may move its entries, so do not hold the reference across a
    // call that could add a desktop.
    [[nodiscard]] QVariantMap& session_action_states_for(QString const& desktop_id);
    // The target with `target_key` as the state source published it, empty when there is none.
    [[nodiscard]] QVariantMap published_target(QString const& target_key) const;
    // Compares the target as recorded with the target as published now. A removal may wait for a
    // long time, and the same key alone does not prove that it still means what the person chose
    // to remove.
    [[nodiscard]] bool removal_target_matches(
        QVariantMap const& state, QVariantMap const& target) const;
    // Whether the removal of `target_key` may still leave for the desktop: recorded as `intent_id`
    // for `desktop_id`, not being cancelled, and still eligible.
    [[nodiscard]] bool removal_still_sendable(
        QString const& desktop_id, QString const& target_key, QString const& intent_id) const;
    [[nodiscard]] QVariantMap removal_records() const;
    // Has no arguments, so what it saves is what the fields hold at the call: change the states
    // first, then persist. The result comes through a future, and a continuation that touches
    // members should use the mirror as its context, so that it runs on the mirror's thread and not
    // after its destruction.
    QFuture<bool> persist_removals();
    QFuture<bool> cancel_removals(QString const& desktop_id, QStringList const& target_keys);
    // m_dispatching_removal marks that a dispatch is under way. Signals emitted on the way can
    // lead back here, and without the mark the same removal could be started twice.
    void dispatch_queued_removal();
    // Expects desktop, target and intent in the same order as removal_still_sendable, whose
    // conditions may have changed between queueing and sending: the person may have cancelled, or
    // the target may no longer be eligible.
    [[nodiscard]] Session_action_preparation admit_removal(QString const& desktop_id,
        QString const& target_key, QString const& intent_id,
        Session_action_identity const& identity);
    void synchronize_removal_desktop();
    void on_removal_store_loaded(Mobile_removal_store_result const& result);

    // Emits `signal` and tells whether the mirror outlived it: a receiver may delete it.
    [[nodiscard]] bool emitted(void (Corvantic_mobile_mirror::*signal)());

    // Removal queue.
    bool m_dispatching_removal = false;
    // Null without a storage root, so test it before use.
    Corvantic_mobile_removal_store* m_removal_store = nullptr; // a child; none without a root
    // Loading is asynchronous. With both flags false no load is running or done, with only the
    // loading flag set the saved requests are not known yet, and with this one set they are. An
    // empty queue means that nothing is pending only in the last case.
    bool m_removal_store_loaded = false;
    bool m_removal_store_loading = false;
    QSet<QString> m_clearing_removal_desktops;
    // Names the desktop that m_action_states belongs to. The two have to change together, or a
    // removal recorded for one desktop would be taken for a request to another.
    QString m_action_desktop_id;
    QString m_first_desktop_id;
    // The action states of desktops that are not on show, by desktop id. Their waiting removals
    // stay here while another desktop is selected and have to be included when the queue is saved.
    QHash<QString, QVariantMap> m_other_desktop_action_states;
    QString m_removal_unavailable_reason;
    // A default QFuture counts as finished and cancelled and holds no result, so being finished
    // does not show that a preparation succeeded. Check that there is a result before reading it.
    QFuture<bool> m_removal_preparation;

    // Session actions.
    bool m_actions_ready = false;
    bool m_actions_pending = false;
    QString m_actions_disabled_reason;
    QVariantList m_action_targets;
    QVariantMap m_repository_presentations;
    QVariantMap m_action_results;
    QVariantMap m_action_states;
    // Keeps the order in which results came, which m_action_results cannot give because a
    // QVariantMap sorts by key. If "b" arrives before "a", the map lists a, b and this list b, a.
    // An id has to be added to and removed from both together.
    QStringList m_action_result_order;

    // Not owned, and it has to outlive the mirror's use of it. A reference cannot be pointed
    // elsewhere, so selecting another desktop keeps the same source and shows up as signals from
    // it. Standing before the models, it is also initialised before them.
    Corvantic_mobile_state_source& m_source;

    Corvantic_mobile_session_model m_session_model;
    Corvantic_mobile_repository_model m_repository_model;
    Corvantic_mobile_session_log_model m_session_log_model;
    Corvantic_mobile_terminal_canvas_model m_terminal_canvas_model;
    Corvantic_mobile_account_model m_account_model;
    Corvantic_mobile_usage_plot_controller m_usage_plot;
    Corvantic_mobile_loc_plot_controller m_loc_plot;

    // Usage.
    QList<Mirrored_account> m_accounts;
    // The source signal brings a list, while this is a hash by string key, so two entries with the
    // same key would leave only the last one inserted.
    QHash<QString, Mirrored_usage_history_source> m_usage_history_sources;
    Mirrored_combined_usage m_combined_usage;
    QVariantMap m_usage_activity;
    QString m_usage_measurement;
    QList<Mirrored_launcher> m_launchers;
    QList<Mirrored_provider_presentation> m_provider_presentations;

    // The selected repository.
    QList<Mirrored_commit> m_selected_repository_commits;
    QHash<QString, Mirrored_repository_commit_message> m_commit_messages;
    Mirrored_repository_detail m_repository_detail;
    Mirrored_repository_commits m_repository_commits;
    // Kept apart from the detail and commit records, which can lag behind it: the id says what the
    // person chose, the records what has arrived so far.
    QString m_selected_repository_id;

    QString m_last_notice;
    QString m_installation_name;
    QString m_selected_session_id;
    Mirrored_operation_capabilities m_capabilities;
    Mirrored_terminal_input_pending m_terminal_input_pending;
    Mirrored_terminal_viewport_return_to_tail m_return_to_tail;
    QString m_terminal_input_pending_owner_label;

    // Attention: the epoch held and the last sequence reported in it.
    QString m_attention_epoch;
    // With epoch "e1" and 4 held here, a feed with the sequences 3, 4 and 5 reports just 5 and
    // leaves 5 here. A feed of epoch "e2" with 1 and 2 reports nothing and leaves 2. Without the
    // epoch, numbering that starts again would look like old events.
    quint64 m_attention_last_sequence = 0;

    std::int32_t m_accounts_launchers_state = 0;
    QString m_usage_error;

    // Connection.
    Connection_state m_connection_state = Connection_state::unpaired;
    Connection_link m_connection_link;
    QStringList m_authorized_carriers;
    QStringList m_pending_carriers;
    QString m_selected_carrier;
    bool m_connection_switch_available = false;
    bool m_automatic_connection_routing = false;
    bool m_connection_monitoring = false;
    bool m_manual_reconnect_available = false;
    bool m_forget_desktop_available = false;
    bool m_search_again_available = false;
};

} // namespace corvantic_mobile
