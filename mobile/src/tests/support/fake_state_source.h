#pragma once

// A state source for the tests of what reads one (the models, the mirror). Every operation is
// logged with its arguments and answers what the test scripted for it, else what the interface's
// default answers (false for the pure ones). Tests emit the signals directly.
#include "mobile/src/corvantic_mobile_state_source.h"

#include <QHash>
#include <QList>
#include <QPointer>
#include <QString>
#include <QStringList>
#include <QVariant>
#include <QVariantList>

#include <functional>
#include <optional>

namespace corvantic_mobile::testing {

// Called where the link would send a session action to the desktop.
using Session_action_send = std::function<void(
    QString const& action, QStringList const& target_keys, QString const& request_id)>;

struct Fake_state_source_call {
    QString operation;
    // Each argument as a QVariant; an admission or a completion callback as a bool telling
    // whether one was given, a receiver as its QObject*.
    QVariantList arguments;
};

class Fake_state_source : public Corvantic_mobile_state_source {
    Q_OBJECT

public:
    enum class Presentation_answer {
        now, // before prepare_session_presentation returns
        later, // from the event loop
        never,
    };

    explicit Fake_state_source(QObject* parent = nullptr);
    ~Fake_state_source() override;

    // Every later call of `operation` returns `result` (a bool, QString, QVariantList or
    // QVariantMap, as the operation returns).
    void script_result(QString const& operation, QVariant const& result);
    void forget_script(QString const& operation);
    // How prepare_session_presentation answers from now on, for any id.
    void script_presentation(Presentation_answer answer, bool available);

    [[nodiscard]] QList<Fake_state_source_call> const& calls() const { return m_calls; }
    [[nodiscard]] QStringList call_names() const;
    [[nodiscard]] QList<Fake_state_source_call> calls_of(QString const& operation) const;
    void clear_calls() { m_calls.clear(); }

    // Calls the admission kept by the last submit_session_action, as the link does before it
    // sends; empty when that call passed none (or there was no call).
    [[nodiscard]] std::optional<Session_action_preparation> admit(
        Session_action_identity const& identity) const;
    [[nodiscard]] bool has_admission() const { return static_cast<bool>(m_admission); }

    // From now on submit_session_action goes as the link's does: it gives the action a fresh
    // request id and reports "preparing"; with an admission it calls it once and waits for
    // `ready`, then sends only when that yields true and `still_current` holds both before and
    // after it reports "submitting"; otherwise it reports "not_offered" with the link's texts.
    // `send` stands for the sending; the desktop's answer is the test's to emit.
    void run_session_actions(Session_action_send send);

    // Answers the last mouse click or selection submitted, in its receiver's context as the link
    // does, and forgets it; false when there is none to answer (or its receiver is gone).
    bool answer_mouse_click(kzr_terminal::Terminal_mouse_click_result const& result);
    bool answer_selection(kzr_terminal::Terminal_touch_selection_result const& result);

    void start() override;
    void stop() override;
    bool search_again() override;
    bool reconnect() override;
    QVariantList paired_desktops() const override;
    QString installation_profile_name() const override;
    QString selected_desktop_id() const override;
    bool select_paired_desktop(QString const& installation_id) override;
    QString authorization_scope() const override;
    QString session_actions_epoch() const override;
    QVariantList session_action_observations() const override;
    bool check_session_action_status(QString const& request_id) override;
    bool acknowledge_session_action(QString const& request_id) override;
    bool select_connection_carrier(QString const& carrier) override;
    bool resume_pending_pairing(QString const& observation) override;
    QVariantList pending_pairings() const override;
    bool abandon_pending_pairing(QString const& observation) override;
    QString submit_session_action(QString const& action, QStringList const& target_keys,
        Session_action_admission admission) override;
    void select_session(QString const& session_id) override;
    QVariantMap capture_terminal_result(QString const& session_id) const override;
    bool attend_terminal_result(QVariantMap const& observation) override;
    void prepare_session_presentation(QString const& session_id) override;
    bool submit_session_restart() override;
    bool begin_terminal_viewport_scroll(Terminal_viewport_scroll_target const& target) override;
    bool submit_terminal_viewport_scroll(
        Terminal_viewport_scroll_target const& target, int wheel_steps) override;
    void end_terminal_viewport_scroll() override;
    void request_terminal_canvas_presentation(int rows) override;
    bool submit_terminal_viewport_return_to_tail() override;
    bool submit_terminal_viewport_sizing(
        QString const& intent, int logical_width, int logical_height) override;
    bool submit_terminal_input(Terminal_input_operation const& operation) override;
    bool submit_terminal_mouse_click(Terminal_viewport_scroll_target const& target,
        kzr_terminal::terminal_mouse_click_request_t const& request, QObject* receiver,
        std::function<void(kzr_terminal::Terminal_mouse_click_result const&)> done) override;
    bool submit_terminal_selection(kzr_terminal::Terminal_touch_selection_request const& request,
        QObject* receiver,
        std::function<void(kzr_terminal::Terminal_touch_selection_result const&)> done) override;
    bool submit_terminal_input_backspace() override;
    bool resume_terminal_input() override;
    void discard_terminal_input() override;
    void select_repository(QString const& repository_id) override;
    bool stop_repository_line_history(QString const& repository_id, quint64 generation) override;
    bool request_repository_commit_message(
        QString const& repository_id, quint64 generation, QString const& oid) override;
    bool submit_launch_request(QString const& launcher_id, QString const& repository_id) override;
    bool submit_workflow_dispatch(QString const& repository_id, QString const& workflow_id,
        QString const& reference) override;
    void select_usage_history_sources(QStringList const& account_ids) override;

private:
    // The const operations log too: the log is what the test watches, not the source's state.
    void log(QString const& operation, QVariantList arguments = {}) const;
    template <typename T> T scripted(QString const& operation, T fallback) const;

    mutable QList<Fake_state_source_call> m_calls;
    QHash<QString, QVariant> m_results;
    std::optional<Presentation_answer> m_presentation_answer;
    bool m_presentation_available = false;
    Session_action_admission m_admission;
    Session_action_send m_send_session_action;
    quint64 m_session_action_sequence = 0;
    QPointer<QObject> m_click_receiver;
    std::function<void(kzr_terminal::Terminal_mouse_click_result const&)> m_click_done;
    QPointer<QObject> m_selection_receiver;
    std::function<void(kzr_terminal::Terminal_touch_selection_result const&)> m_selection_done;
};

} // namespace corvantic_mobile::testing
