/*
 * Supplies the neutral half of the link interface: type registration and defaults for the
 * operations that a source may leave out. A subclass overrides what its link can do, and a caller
 * learns from the returned false, empty string or empty container that nothing happened. The
 * defaults keep no state, so they may be called in any order. Only prepare_session_presentation
 * answers through a signal.
 */
#include "mobile/src/corvantic_mobile_state_source.h"

namespace corvantic_mobile {

// Registration happens in the base constructor, so it is done before the body of any subclass
// constructor runs and before that body can start emitting. A new value type in a signal needs a
// line here as well; without one, delivery across threads can fail at run time although the code
// compiles.
Corvantic_mobile_state_source::Corvantic_mobile_state_source(QObject* parent)
    : QObject(parent)
{
    // Registering a type again is harmless, so several sources may be created in one process.
    qRegisterMetaType<Mirrored_session>();
    qRegisterMetaType<Mirrored_operation_capabilities>();
    qRegisterMetaType<Mirrored_account>();
    qRegisterMetaType<QList<Mirrored_account>>();
    qRegisterMetaType<Mirrored_repository>();
    qRegisterMetaType<Mirrored_launcher>();
    qRegisterMetaType<QList<Mirrored_launcher>>();
    qRegisterMetaType<Mirrored_accounts_launchers>();
    qRegisterMetaType<Mirrored_provider_presentation>();
    qRegisterMetaType<QList<Mirrored_provider_presentation>>();
    qRegisterMetaType<Mirrored_branch>();
    qRegisterMetaType<QList<Mirrored_branch>>();
    qRegisterMetaType<Mirrored_commit>();
    qRegisterMetaType<QList<Mirrored_commit>>();
    qRegisterMetaType<Mirrored_repository_commit_message>();
    qRegisterMetaType<Mirrored_session_log_entry>();
    qRegisterMetaType<Mirrored_terminal_canvas>();
    qRegisterMetaType<Mirrored_terminal_viewport_return_to_tail>();
    qRegisterMetaType<corvantic::Terminal_input_item>();
    qRegisterMetaType<QList<corvantic::Terminal_input_item>>();
    qRegisterMetaType<Terminal_input_operation>();
    qRegisterMetaType<Mirrored_terminal_input_pending>();
    qRegisterMetaType<QList<Mirrored_session>>();
    qRegisterMetaType<QList<Mirrored_repository>>();
    qRegisterMetaType<QList<Mirrored_session_log_entry>>();
    // Under their qualified names, as the signal signatures spell them.
    qRegisterMetaType<Connection_state>("corvantic_mobile::Connection_state");
    // A queued connection looks argument types up by the text in the signal's signature. The name
    // given here therefore has to follow the enclosing namespace if that is ever renamed.
    qRegisterMetaType<Connection_link>("corvantic_mobile::Connection_link");
}

Corvantic_mobile_state_source::~Corvantic_mobile_state_source() = default;

bool Corvantic_mobile_state_source::reconnect()
{
    return false;
}

QVariantList Corvantic_mobile_state_source::paired_desktops() const
{
    return {};
}

QString Corvantic_mobile_state_source::installation_profile_name() const
{
    return {};
}

QString Corvantic_mobile_state_source::selected_desktop_id() const
{
    return {};
}

bool Corvantic_mobile_state_source::select_paired_desktop(QString const&)
{
    return false;
}

QString Corvantic_mobile_state_source::authorization_scope() const
{
    return {};
}

QString Corvantic_mobile_state_source::session_actions_epoch() const
{
    return {};
}

QVariantList Corvantic_mobile_state_source::session_action_observations() const
{
    return {};
}

bool Corvantic_mobile_state_source::check_session_action_status(QString const&)
{
    return false;
}

bool Corvantic_mobile_state_source::acknowledge_session_action(QString const&)
{
    return false;
}

bool Corvantic_mobile_state_source::select_connection_carrier(QString const&)
{
    return false;
}

bool Corvantic_mobile_state_source::resume_pending_pairing(QString const&)
{
    return false;
}

QVariantList Corvantic_mobile_state_source::pending_pairings() const
{
    return {};
}

bool Corvantic_mobile_state_source::abandon_pending_pairing(QString const&)
{
    return false;
}

// The admission callback is not called here, so a caller must not count on its preparation having
// run; the empty request id is what tells it that no action was sent.
QString Corvantic_mobile_state_source::submit_session_action(
    QString const&, QStringList const&, Session_action_admission)
{
    return {};
}

QVariantMap Corvantic_mobile_state_source::capture_terminal_result(QString const&) const
{
    return {};
}

bool Corvantic_mobile_state_source::attend_terminal_result(QVariantMap const&)
{
    return false;
}

// Answers with false before returning, so a caller has to be connected to the signal before it
// calls. An empty id names no session that an answer could be matched to.
void Corvantic_mobile_state_source::prepare_session_presentation(QString const& session_id)
{
    if (!session_id.isEmpty())
        Q_EMIT session_presentation_prepared(session_id, false);
}

bool Corvantic_mobile_state_source::submit_session_restart()
{
    return false;
}

bool Corvantic_mobile_state_source::begin_terminal_viewport_scroll(
    Terminal_viewport_scroll_target const&)
{
    return false;
}

bool Corvantic_mobile_state_source::submit_terminal_viewport_scroll(
    Terminal_viewport_scroll_target const&, int)
{
    return false;
}

void Corvantic_mobile_state_source::end_terminal_viewport_scroll()
{
}

void Corvantic_mobile_state_source::request_terminal_canvas_presentation(int)
{
}

bool Corvantic_mobile_state_source::submit_terminal_viewport_return_to_tail()
{
    return false;
}

bool Corvantic_mobile_state_source::submit_terminal_viewport_sizing(QString const&, int, int)
{
    return false;
}

bool Corvantic_mobile_state_source::submit_terminal_input(Terminal_input_operation const&)
{
    return false;
}

// The completion is dropped without being called: false is the whole answer, and a caller that
// waits for a result has to produce its own. The same holds for submit_terminal_selection below.
bool Corvantic_mobile_state_source::submit_terminal_mouse_click(
    Terminal_viewport_scroll_target const&, kzr_terminal::terminal_mouse_click_request_t const&,
    QObject*, std::function<void(kzr_terminal::Terminal_mouse_click_result const&)>)
{
    return false;
}

bool Corvantic_mobile_state_source::submit_terminal_selection(
    kzr_terminal::Terminal_touch_selection_request const&, QObject*,
    std::function<void(kzr_terminal::Terminal_touch_selection_result const&)>)
{
    return false;
}

bool Corvantic_mobile_state_source::submit_terminal_input_backspace()
{
    return false;
}

// False here also covers the case that there was no held input to resume; the default does not
// tell the two apart.
bool Corvantic_mobile_state_source::resume_terminal_input()
{
    return false;
}

void Corvantic_mobile_state_source::discard_terminal_input()
{
}

bool Corvantic_mobile_state_source::stop_repository_line_history(QString const&, quint64)
{
    return false;
}

bool Corvantic_mobile_state_source::request_repository_commit_message(
    QString const&, quint64, QString const&)
{
    return false;
}

void Corvantic_mobile_state_source::select_usage_history_sources(QStringList const&)
{
}

} // namespace corvantic_mobile
