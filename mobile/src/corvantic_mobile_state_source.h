#pragma once

// The one boundary between the link to a desktop and everything the interface sees: signals carry
// whole mirrored values (never deltas) towards the mirror, virtual operations carry what the
// person asks for back to the link.
#include "kzr_terminal/terminal_mouse_click.h"
#include "kzr_terminal/terminal_touch_selection.h"
#include "mobile/src/mirrored_values.h"

#include <QFuture>
#include <QList>
#include <QObject>
#include <QString>
#include <QStringList>
#include <QVariantList>
#include <QVariantMap>

#include <functional>

namespace corvantic_mobile {

// What the link hands to a session action's admission callback before it sends the action.
struct Session_action_identity {
    QString request_id;
    QString desktop_epoch;
    quint64 sequence = 0; // the mutation sequence the request will carry
};

// What an admission callback returns: `ready` completes with true when the preparation (saving
// a removal request, say) succeeded; `still_current` answers, whenever asked, whether what was
// prepared still holds.
struct Session_action_preparation {
    QFuture<bool> ready;
    std::function<bool()> still_current;
};

// An empty admission means the action needs no preparation.
using Session_action_admission =
    std::function<Session_action_preparation(Session_action_identity const&)>;

class Corvantic_mobile_state_source : public QObject {
    Q_OBJECT

public:
    // Registers every value type that travels in the signals, so queued delivery and QVariant
    // both work.
    explicit Corvantic_mobile_state_source(QObject* parent);
    ~Corvantic_mobile_state_source() override;

    // Unless said otherwise, an operation's default does nothing and reports failure.
    virtual void start() = 0;
    virtual void stop() = 0;
    virtual bool search_again() = 0;
    virtual bool reconnect();
    virtual QVariantList paired_desktops() const;
    virtual QString installation_profile_name() const;
    virtual QString selected_desktop_id() const;
    virtual bool select_paired_desktop(QString const& installation_id);
    virtual QString authorization_scope() const;
    virtual QString session_actions_epoch() const;
    virtual QVariantList session_action_observations() const;
    virtual bool check_session_action_status(QString const& request_id);
    virtual bool acknowledge_session_action(QString const& request_id);
    virtual bool select_connection_carrier(QString const& carrier);
    virtual bool resume_pending_pairing(QString const& observation);
    virtual QVariantList pending_pairings() const;
    virtual bool abandon_pending_pairing(QString const& observation);
    // The request id, empty when nothing was submitted. A non-empty admission is called once,
    // before sending, with the action's identity.
    virtual QString submit_session_action(
        QString const& action, QStringList const& target_keys, Session_action_admission admission);
    virtual void select_session(QString const& session_id) = 0;
    virtual QVariantMap capture_terminal_result(QString const& session_id) const;
    virtual bool attend_terminal_result(QVariantMap const& observation);
    // Answers with session_presentation_prepared, now or later. The default answers "not
    // available" at once, and not at all for an empty id.
    virtual void prepare_session_presentation(QString const& session_id);
    virtual bool submit_session_restart();
    virtual bool begin_terminal_viewport_scroll(Terminal_viewport_scroll_target const& target);
    virtual bool submit_terminal_viewport_scroll(
        Terminal_viewport_scroll_target const& target, int wheel_steps);
    virtual void end_terminal_viewport_scroll();
    virtual void request_terminal_canvas_presentation(int rows);
    virtual bool submit_terminal_viewport_return_to_tail();
    // `intent` is "claim", "resize" or "release".
    virtual bool submit_terminal_viewport_sizing(
        QString const& intent, int logical_width, int logical_height);
    virtual bool submit_terminal_input(Terminal_input_operation const& operation);
    // True when sent; `done` is called later in `receiver`'s context.
    virtual bool submit_terminal_mouse_click(Terminal_viewport_scroll_target const& target,
        kzr_terminal::terminal_mouse_click_request_t const& request, QObject* receiver,
        std::function<void(kzr_terminal::Terminal_mouse_click_result const&)> done);
    virtual bool submit_terminal_selection(
        kzr_terminal::Terminal_touch_selection_request const& request, QObject* receiver,
        std::function<void(kzr_terminal::Terminal_touch_selection_result const&)> done);
    virtual bool submit_terminal_input_backspace();
    virtual bool resume_terminal_input();
    virtual void discard_terminal_input();
    virtual void select_repository(QString const& repository_id) = 0;
    virtual bool stop_repository_line_history(QString const& repository_id, quint64 generation);
    virtual bool request_repository_commit_message(
        QString const& repository_id, quint64 generation, QString const& oid);
    virtual bool submit_launch_request(
        QString const& launcher_id, QString const& repository_id) = 0;
    virtual bool submit_workflow_dispatch(
        QString const& repository_id, QString const& workflow_id, QString const& reference) = 0;
    virtual void select_usage_history_sources(QStringList const& account_ids);

Q_SIGNALS:
    void paired_desktops_changed();
    void desktop_selection_changed();
    void authorization_scope_changed();
    void session_presentations_changed(QVariantList const& sessions);
    void repository_presentations_changed(QVariantList const& repositories);
    void session_attention_changed(QVariantMap const& feed);
    void session_action_targets_changed(QVariantList const& targets);
    void session_actions_state_changed(bool ready, bool pending, QString const& disabled_reason);
    void session_action_result_changed(QString const& request_id, QVariantMap const& result);
    void session_action_observations_changed();
    void connection_monitoring_changed(bool requested);
    void manual_reconnect_available_changed(bool available);
    void forget_desktop_available_changed(bool available);
    void search_again_available_changed(bool available);
    void connection_choices_changed(QStringList const& authorized_carriers,
        QStringList const& pending_carriers, QString const& selected_carrier, bool switch_available,
        bool automatic_routing);
    void connection_changed(
        Connection_state state, QString const& installation_name, Connection_link const& link);
    void sessions_changed(QList<Mirrored_session> const& sessions);
    void operation_capabilities_changed(Mirrored_operation_capabilities const& capabilities);
    void repositories_changed(
        QList<Mirrored_repository> const& repositories, bool loading, QString const& error);
    // An empty id means no session is followed.
    void session_log_reset(
        QString const& session_id, QList<Mirrored_session_log_entry> const& entries);
    void session_log_entry_appended(Mirrored_session_log_entry const& entry);
    void session_log_entry_updated(Mirrored_session_log_entry const& entry);
    void terminal_canvas_reset(QString const& session_id);
    void terminal_canvas_changed(Mirrored_terminal_canvas const& canvas);
    void terminal_viewport_return_to_tail_changed(
        Mirrored_terminal_viewport_return_to_tail const& state);
    void terminal_input_pending_changed(Mirrored_terminal_input_pending const& pending);
    void accounts_launchers_changed(Mirrored_accounts_launchers const& value);
    void usage_history_changed(QList<Mirrored_usage_history_source> const& sources);
    void usage_combined_changed(Mirrored_combined_usage const& combined);
    void usage_activity_changed(QVariantMap const& activity);
    void provider_presentations_changed(QList<Mirrored_provider_presentation> const& value);
    void repository_detail_changed(Mirrored_repository_detail const& detail);
    void repository_commits_changed(Mirrored_repository_commits const& commits);
    void repository_commit_message_changed(Mirrored_repository_commit_message const& message);
    // A sentence for the person: failures of connections, pairings, launches, dispatches.
    void repository_notice(QString const& text);
    void session_started(QString const& session_id);
    void session_presentation_prepared(QString const& session_id, bool available);
};

} // namespace corvantic_mobile
