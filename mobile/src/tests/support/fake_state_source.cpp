/*
 * Stands in for the real state source by recording calls and returning prepared answers. An
 * operation first appends its name and arguments to one shared log, then, if it returns a value,
 * looks that name up among the scripted results and falls back to the base class's answer. Session
 * actions, presentations, clicks and selections go further: they keep callbacks or emit signals,
 * and part of that runs from the Qt event loop, so a test has to process events before it sees
 * those outcomes. Scripts and modes are read at call time, so set them before the call they should
 * affect.
 */
#include "mobile/src/tests/support/fake_state_source.h"

#include <QFutureWatcher>
#include <QMetaObject>
#include <QUuid>

#include <utility>

namespace corvantic_mobile::testing {

using namespace Qt::StringLiterals;

using Base = Corvantic_mobile_state_source;

Fake_state_source::Fake_state_source(QObject* parent)
    : Corvantic_mobile_state_source(parent)
{
}

Fake_state_source::~Fake_state_source() = default;

// The key has to equal the operation's method name exactly, since that is the string the override
// looks up; a misspelt key is stored but matches nothing. Scripting the same operation twice keeps
// the later result. Operations returning void do not read this table.
void Fake_state_source::script_result(QString const& operation, QVariant const& result)
{
    m_results.insert(operation, result);
}

// Puts the operation back on its fallback answer; removing a name that was not scripted does
// nothing. The presentation answer is held elsewhere and is not affected.
void Fake_state_source::forget_script(QString const& operation)
{
    m_results.remove(operation);
}

void Fake_state_source::script_presentation(Presentation_answer answer, bool available)
{
    m_presentation_answer = answer;
    m_presentation_available = available;
}

// Names come out in call order with repeats kept: start, reconnect, reconnect gives three entries,
// so a test can check both order and count.
QStringList Fake_state_source::call_names() const
{
    QStringList names;
    for (Fake_state_source_call const& call : m_calls)
        names.append(call.operation);
    return names;
}

QList<Fake_state_source_call> Fake_state_source::calls_of(QString const& operation) const
{
    QList<Fake_state_source_call> found;
    for (Fake_state_source_call const& call : m_calls) {
        if (call.operation == operation)
            found.append(call);
    }
    return found;
}

// Runs the kept admission without consuming it, so a test can call this repeatedly with different
// identities and get a new preparation each time.
std::optional<Session_action_preparation> Fake_state_source::admit(
    Session_action_identity const& identity) const
{
    if (!m_admission)
        return std::nullopt;
    return m_admission(identity);
}

namespace {

// Calls `done` with `result` from `receiver`'s event loop, unless the receiver is gone first.
template <typename Result>
bool answer(
    QPointer<QObject>& receiver, std::function<void(Result const&)>& done, Result const& result)
{
    // Both members are emptied before anything is checked or queued. A second answer therefore
    // finds nothing and returns false, and a callback that submits a new request while it runs
    // does not have that request wiped afterwards.
    QPointer<QObject> const target = std::exchange(receiver, nullptr);
    auto const callback = std::exchange(done, nullptr);
    if (!target || !callback)
        return false;
    // True means the call was queued, not that it has run. The callback and result are captured by
    // value because this function returns before the receiver's event loop gets to them.
    return QMetaObject::invokeMethod(
        target.get(), [callback, result] { callback(result); }, Qt::QueuedConnection);
}

} // namespace

bool Fake_state_source::answer_mouse_click(kzr_terminal::Terminal_mouse_click_result const& result)
{
    return answer(m_click_receiver, m_click_done, result);
}

bool Fake_state_source::answer_selection(
    kzr_terminal::Terminal_touch_selection_result const& result)
{
    return answer(m_selection_receiver, m_selection_done, result);
}

// Const because reading operations log as well, which is why m_calls is mutable. The overrides log
// before they do anything else, so a call they trigger in turn appears later in the list.
void Fake_state_source::log(QString const& operation, QVariantList arguments) const
{
    m_calls.append(Fake_state_source_call { operation, std::move(arguments) });
}

// The fallback is an ordinary argument, so it is evaluated before the lookup: a base class call
// passed here runs even when a script then replaces its answer. T is deduced from that fallback
// and decides what the stored QVariant is converted to.
template <typename T> T Fake_state_source::scripted(QString const& operation, T fallback) const
{
    auto const found = m_results.constFind(operation);
    if (found == m_results.cend())
        return fallback;
    // A stored value that cannot convert to T yields a default-constructed T, not the fallback. A
    // QVariantMap scripted for a bool operation, for example, reads as false.
    return found->template value<T>();
}

void Fake_state_source::start()
{
    log(u"start"_s);
}

void Fake_state_source::stop()
{
    log(u"stop"_s);
}

bool Fake_state_source::search_again()
{
    log(u"search_again"_s);
    return scripted(u"search_again"_s, false);
}

bool Fake_state_source::reconnect()
{
    log(u"reconnect"_s);
    // The Base:: qualification bypasses virtual dispatch; an unqualified call would re-enter this
    // override and recurse without end.
    return scripted(u"reconnect"_s, Base::reconnect());
}

QVariantList Fake_state_source::paired_desktops() const
{
    log(u"paired_desktops"_s);
    return scripted(u"paired_desktops"_s, Base::paired_desktops());
}

QString Fake_state_source::installation_profile_name() const
{
    log(u"installation_profile_name"_s);
    return scripted(u"installation_profile_name"_s, Base::installation_profile_name());
}

QString Fake_state_source::selected_desktop_id() const
{
    log(u"selected_desktop_id"_s);
    return scripted(u"selected_desktop_id"_s, Base::selected_desktop_id());
}

bool Fake_state_source::select_paired_desktop(QString const& installation_id)
{
    log(u"select_paired_desktop"_s, { installation_id });
    // Scripting true here changes the return value alone. What selected_desktop_id answers is a
    // separate script, so a test that needs both to agree sets both.
    return scripted(u"select_paired_desktop"_s, Base::select_paired_desktop(installation_id));
}

QString Fake_state_source::authorization_scope() const
{
    log(u"authorization_scope"_s);
    return scripted(u"authorization_scope"_s, Base::authorization_scope());
}

QString Fake_state_source::session_actions_epoch() const
{
    log(u"session_actions_epoch"_s);
    return scripted(u"session_actions_epoch"_s, Base::session_actions_epoch());
}

QVariantList Fake_state_source::session_action_observations() const
{
    log(u"session_action_observations"_s);
    return scripted(u"session_action_observations"_s, Base::session_action_observations());
}

bool Fake_state_source::check_session_action_status(QString const& request_id)
{
    log(u"check_session_action_status"_s, { request_id });
    return scripted(
        u"check_session_action_status"_s, Base::check_session_action_status(request_id));
}

bool Fake_state_source::acknowledge_session_action(QString const& request_id)
{
    log(u"acknowledge_session_action"_s, { request_id });
    return scripted(u"acknowledge_session_action"_s, Base::acknowledge_session_action(request_id));
}

bool Fake_state_source::select_connection_carrier(QString const& carrier)
{
    log(u"select_connection_carrier"_s, { carrier });
    return scripted(u"select_connection_carrier"_s, Base::select_connection_carrier(carrier));
}

bool Fake_state_source::resume_pending_pairing(QString const& observation)
{
    log(u"resume_pending_pairing"_s, { observation });
    return scripted(u"resume_pending_pairing"_s, Base::resume_pending_pairing(observation));
}

QVariantList Fake_state_source::pending_pairings() const
{
    log(u"pending_pairings"_s);
    return scripted(u"pending_pairings"_s, Base::pending_pairings());
}

bool Fake_state_source::abandon_pending_pairing(QString const& observation)
{
    log(u"abandon_pending_pairing"_s, { observation });
    return scripted(u"abandon_pending_pairing"_s, Base::abandon_pending_pairing(observation));
}

// The mode is chosen by whether a function is held, so passing an empty one returns
// submit_session_action to its scripted answers. Requests already under way hold their own copy of
// the earlier function and still use it.
void Fake_state_source::run_session_actions(Session_action_send send)
{
    m_send_session_action = std::move(send);
}

QString Fake_state_source::submit_session_action(
    QString const& action, QStringList const& target_keys, Session_action_admission admission)
{
    log(u"submit_session_action"_s, { action, target_keys, static_cast<bool>(admission) });
    // In this mode a result scripted for submit_session_action is not consulted; the caller gets
    // the fresh request id.
    if (m_send_session_action) {
        QString const request_id = QUuid::createUuid().toString(QUuid::WithoutBraces);
        auto const report = [this, request_id, action](
                                QString const& phase, QString const& message) {
            QVariantMap result { { u"phase"_s, phase }, { u"action"_s, action } };
            // Without a text the map has no "message" key at all, so a listener can test for its
            // presence.
            if (!message.isEmpty())
                result.insert(u"message"_s, message);
            Q_EMIT session_action_result_changed(request_id, result);
        };
        // Emitted synchronously, so directly connected listeners learn the request id before the
        // caller receives it as the return value.
        report(u"preparing"_s, QString());
        Session_action_send const send = m_send_session_action;
        if (!admission) {
            report(u"submitting"_s, QString());
            send(action, target_keys, request_id);
            return request_id;
        }
        m_admission = admission;
        // The epoch is read from the script table directly, which avoids adding a
        // session_actions_epoch entry to the log; unscripted, it is an empty string. The sequence
        // is incremented first, so the first admitted action gets 1, the next 2. Actions without
        // an admission do not advance it.
        Session_action_identity const identity { request_id,
            scripted(u"session_actions_epoch"_s, QString()), ++m_session_action_sequence };
        Session_action_preparation const preparation = admission(identity);
        // Parented to this source, so destroying the source also drops a request that is still
        // waiting.
        auto* const watcher = new QFutureWatcher<bool>(this);
        connect(watcher, &QFutureWatcher<bool>::finished, this,
            [watcher, report, send, action, target_keys, request_id,
                still_current = preparation.still_current] {
                // The watcher is the sender of the signal being handled, so its deletion is
                // deferred until control is back in the event loop.
                watcher->deleteLater();
                QFuture<bool> const ready = watcher->future();
                if (ready.isCanceled()) {
                    report(
                        u"not_offered"_s, u"The removal request was cancelled before sending."_s);
                    return;
                }
                // A future can finish without holding a result; the count is checked first so that
                // result() is not asked for a value that isn't there.
                bool const prepared = ready.resultCount() > 0 && ready.result();
                if (!prepared || !still_current || !still_current()) {
                    report(u"not_offered"_s,
                        u"This removal request was not sent. Its recorded session will be checked "
                        u"again after reconnecting."_s);
                    return;
                }
                report(u"submitting"_s, QString());
                // Reporting "submitting" runs connected slots, and one of them may make the
                // request stale. If so the phases read preparing, submitting, not_offered, and
                // send is not called.
                if (!still_current()) {
                    report(u"not_offered"_s,
                        u"The removal request changed before sending. It was not sent."_s);
                    return;
                }
                send(action, target_keys, request_id);
            });
        // Set after connecting, so a future that has already finished is still noticed. The
        // watcher delivers finished through the event loop, so the outcome arrives after the
        // request id has been returned.
        watcher->setFuture(preparation.ready);
        return request_id;
    }
    // The base class gets a copy of the admission, so this must come before the move below. The
    // move replaces the kept admission even with an empty one, which has_admission then reports as
    // false.
    QString const fallback = Base::submit_session_action(action, target_keys, admission);
    m_admission = std::move(admission);
    return scripted(u"submit_session_action"_s, fallback);
}

void Fake_state_source::select_session(QString const& session_id)
{
    log(u"select_session"_s, { session_id });
}

QVariantMap Fake_state_source::capture_terminal_result(QString const& session_id) const
{
    log(u"capture_terminal_result"_s, { session_id });
    return scripted(u"capture_terminal_result"_s, Base::capture_terminal_result(session_id));
}

bool Fake_state_source::attend_terminal_result(QVariantMap const& observation)
{
    log(u"attend_terminal_result"_s, { observation });
    return scripted(u"attend_terminal_result"_s, Base::attend_terminal_result(observation));
}

void Fake_state_source::prepare_session_presentation(QString const& session_id)
{
    log(u"prepare_session_presentation"_s, { session_id });
    if (!m_presentation_answer) {
        Base::prepare_session_presentation(session_id);
        return;
    }
    // Copied now so that a queued answer keeps the availability in force when it was requested,
    // even if the test scripts another before the event loop runs.
    bool const available = m_presentation_available;
    switch (*m_presentation_answer) {
    case Presentation_answer::now:
        Q_EMIT session_presentation_prepared(session_id, available);
        break;
    case Presentation_answer::later:
        QMetaObject::invokeMethod(
            this,
            [this, session_id, available] {
                Q_EMIT session_presentation_prepared(session_id, available);
            },
            Qt::QueuedConnection);
        break;
    case Presentation_answer::never:
        break;
    }
}

bool Fake_state_source::submit_session_restart()
{
    log(u"submit_session_restart"_s);
    return scripted(u"submit_session_restart"_s, Base::submit_session_restart());
}

bool Fake_state_source::begin_terminal_viewport_scroll(
    Terminal_viewport_scroll_target const& target)
{
    // Wrapped with fromValue because QVariant has no constructor for this type; a test reads it
    // back from the logged arguments with value<Terminal_viewport_scroll_target>().
    log(u"begin_terminal_viewport_scroll"_s, { QVariant::fromValue(target) });
    return scripted(
        u"begin_terminal_viewport_scroll"_s, Base::begin_terminal_viewport_scroll(target));
}

bool Fake_state_source::submit_terminal_viewport_scroll(
    Terminal_viewport_scroll_target const& target, int wheel_steps)
{
    log(u"submit_terminal_viewport_scroll"_s, { QVariant::fromValue(target), wheel_steps });
    return scripted(u"submit_terminal_viewport_scroll"_s,
        Base::submit_terminal_viewport_scroll(target, wheel_steps));
}

// No pairing with begin_terminal_viewport_scroll is enforced; an end without a begin is logged the
// same way, leaving the order for the test to check.
void Fake_state_source::end_terminal_viewport_scroll()
{
    log(u"end_terminal_viewport_scroll"_s);
}

void Fake_state_source::request_terminal_canvas_presentation(int rows)
{
    log(u"request_terminal_canvas_presentation"_s, { rows });
}

bool Fake_state_source::submit_terminal_viewport_return_to_tail()
{
    log(u"submit_terminal_viewport_return_to_tail"_s);
    return scripted(u"submit_terminal_viewport_return_to_tail"_s,
        Base::submit_terminal_viewport_return_to_tail());
}

bool Fake_state_source::submit_terminal_viewport_sizing(
    QString const& intent, int logical_width, int logical_height)
{
    log(u"submit_terminal_viewport_sizing"_s, { intent, logical_width, logical_height });
    return scripted(u"submit_terminal_viewport_sizing"_s,
        Base::submit_terminal_viewport_sizing(intent, logical_width, logical_height));
}

bool Fake_state_source::submit_terminal_input(Terminal_input_operation const& operation)
{
    log(u"submit_terminal_input"_s, { QVariant::fromValue(operation) });
    return scripted(u"submit_terminal_input"_s, Base::submit_terminal_input(operation));
}

bool Fake_state_source::submit_terminal_mouse_click(Terminal_viewport_scroll_target const& target,
    kzr_terminal::terminal_mouse_click_request_t const& request, QObject* receiver,
    std::function<void(kzr_terminal::Terminal_mouse_click_result const&)> done)
{
    log(u"submit_terminal_mouse_click"_s,
        { QVariant::fromValue(target), QVariant::fromValue(request), QVariant::fromValue(receiver),
            static_cast<bool>(done) });
    // Runs while done is still intact, since the callback is moved into the member afterwards. One
    // click is kept at a time: a second submission before answer_mouse_click replaces the first,
    // whose callback is then not called by it. The click is kept even if the returned value is
    // false.
    bool const fallback = Base::submit_terminal_mouse_click(target, request, receiver, done);
    m_click_receiver = receiver;
    m_click_done = std::move(done);
    return scripted(u"submit_terminal_mouse_click"_s, fallback);
}

bool Fake_state_source::submit_terminal_selection(
    kzr_terminal::Terminal_touch_selection_request const& request, QObject* receiver,
    std::function<void(kzr_terminal::Terminal_touch_selection_result const&)> done)
{
    log(u"submit_terminal_selection"_s,
        { QVariant::fromValue(request), QVariant::fromValue(receiver), static_cast<bool>(done) });
    // Follows the same order as the mouse click but has its own receiver and callback, so a click
    // and a selection can be pending together and be answered in either order.
    bool const fallback = Base::submit_terminal_selection(request, receiver, done);
    m_selection_receiver = receiver;
    m_selection_done = std::move(done);
    return scripted(u"submit_terminal_selection"_s, fallback);
}

bool Fake_state_source::submit_terminal_input_backspace()
{
    log(u"submit_terminal_input_backspace"_s);
    return scripted(u"submit_terminal_input_backspace"_s, Base::submit_terminal_input_backspace());
}

bool Fake_state_source::resume_terminal_input()
{
    log(u"resume_terminal_input"_s);
    return scripted(u"resume_terminal_input"_s, Base::resume_terminal_input());
}

void Fake_state_source::discard_terminal_input()
{
    log(u"discard_terminal_input"_s);
}

void Fake_state_source::select_repository(QString const& repository_id)
{
    log(u"select_repository"_s, { repository_id });
}

bool Fake_state_source::stop_repository_line_history(
    QString const& repository_id, quint64 generation)
{
    log(u"stop_repository_line_history"_s, { repository_id, generation });
    return scripted(u"stop_repository_line_history"_s,
        Base::stop_repository_line_history(repository_id, generation));
}

bool Fake_state_source::request_repository_commit_message(
    QString const& repository_id, quint64 generation, QString const& oid)
{
    log(u"request_repository_commit_message"_s, { repository_id, generation, oid });
    return scripted(u"request_repository_commit_message"_s,
        Base::request_repository_commit_message(repository_id, generation, oid));
}

// The fallback is a plain false, so a test of a successful launch has to script true.
bool Fake_state_source::submit_launch_request(
    QString const& launcher_id, QString const& repository_id)
{
    log(u"submit_launch_request"_s, { launcher_id, repository_id });
    return scripted(u"submit_launch_request"_s, false);
}

bool Fake_state_source::submit_workflow_dispatch(
    QString const& repository_id, QString const& workflow_id, QString const& reference)
{
    log(u"submit_workflow_dispatch"_s, { repository_id, workflow_id, reference });
    return scripted(u"submit_workflow_dispatch"_s, false);
}

void Fake_state_source::select_usage_history_sources(QStringList const& account_ids)
{
    // The braces make a list with one argument that holds the whole QStringList; the ids are not
    // spread over separate entries.
    log(u"select_usage_history_sources"_s, { account_ids });
}

} // namespace corvantic_mobile::testing
