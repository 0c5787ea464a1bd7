/*
 * Checks the contract of the state source interface and of the fake that stands in for it in
 * tests. Three parts lean on one list, `k_signals`: the declaration order read from the meta
 * object, the order in which `emit_every_signal` emits, and the order in which `Arrivals` records.
 * `Signal_values` is the shared payload, sent from a second thread and compared on the test's own.
 * `Bare_state_source` then shows what the interface answers by itself, and the last tests pin how
 * the fake logs calls, returns scripted results and delivers answers.
 */
#include "mobile/src/corvantic_mobile_state_source.h"
#include "mobile/src/tests/support/fake_state_source.h"
#include "mobile/src/tests/support/mirrored_value_builders.h"
#include "mobile/src/tests/support/mirrored_value_comparison.h"
#include "mobile/src/tests/support/run_until.h"

#include <QMetaMethod>
#include <QPromise>
#include <QThread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace corvantic_mobile {
namespace {

using namespace Qt::StringLiterals;
using testing::differences;
using ::testing::ElementsAre;
using testing::Fake_state_source;
using ::testing::IsEmpty;
using testing::run_until;
namespace samples = mirrored_samples;

// Only the pure operations, so everything else answers with the interface's defaults.
class Bare_state_source : public Corvantic_mobile_state_source {
public:
    Bare_state_source()
        : Corvantic_mobile_state_source(nullptr)
    {
    }
    void start() override { }
    void stop() override { }
    bool search_again() override { return false; }
    void select_session(QString const&) override { }
    void select_repository(QString const&) override { }
    bool submit_launch_request(QString const&, QString const&) override { return false; }
    bool submit_workflow_dispatch(QString const&, QString const&, QString const&) override
    {
        return false;
    }
};

// Walks the meta object by index, which follows declaration order with base classes first.
// Starting at QObject's method count skips QObject's own signals but keeps those inherited from
// any class in between, so a derived class yields its base's signals followed by its own.
std::vector<std::string> signal_names(QMetaObject const& meta)
{
    std::vector<std::string> names;
    for (int i = QObject::staticMetaObject.methodCount(); i < meta.methodCount(); ++i) {
        if (meta.method(i).methodType() == QMetaMethod::Signal)
            names.push_back(meta.method(i).name().toStdString());
    }
    return names;
}

// The order is that of declaration and also of emission. A new signal needs its name here, an
// emission in `emit_every_signal` and a connection in `connect_every_signal`, at the same position
// in the first two; otherwise the index or the arrival test fails.
std::vector<std::string> const k_signals {
    "paired_desktops_changed",
    "desktop_selection_changed",
    "authorization_scope_changed",
    "session_presentations_changed",
    "repository_presentations_changed",
    "session_attention_changed",
    "session_action_targets_changed",
    "session_actions_state_changed",
    "session_action_result_changed",
    "session_action_observations_changed",
    "connection_monitoring_changed",
    "manual_reconnect_available_changed",
    "forget_desktop_available_changed",
    "search_again_available_changed",
    "connection_choices_changed",
    "connection_changed",
    "sessions_changed",
    "operation_capabilities_changed",
    "repositories_changed",
    "session_log_reset",
    "session_log_entry_appended",
    "session_log_entry_updated",
    "terminal_canvas_reset",
    "terminal_canvas_changed",
    "terminal_viewport_return_to_tail_changed",
    "terminal_input_pending_changed",
    "accounts_launchers_changed",
    "usage_history_changed",
    "usage_combined_changed",
    "usage_activity_changed",
    "provider_presentations_changed",
    "repository_detail_changed",
    "repository_commits_changed",
    "repository_commit_message_changed",
    "repository_notice",
    "session_started",
    "session_presentation_prepared",
};

TEST(State_source, declares_its_signals_in_index_order)
{
    EXPECT_EQ(signal_names(Corvantic_mobile_state_source::staticMetaObject), k_signals);
    // The fake inherits the interface's signals, so a signal declared in the fake would appear as
    // an extra name at the end.
    EXPECT_EQ(signal_names(Fake_state_source::staticMetaObject), k_signals) << "the fake adds none";
}

TEST(State_source, construction_registers_the_signal_value_types)
{
    // Built for the side effect of its constructor, which registers the types; no member is called
    // afterwards.
    Bare_state_source const source;
    // The lookup is by name at run time, so the names are spelled with their full namespaces. A
    // name that was not registered gives an invalid QMetaType. The list types are looked up apart
    // from their element types, because each is a metatype of its own.
    for (char const* name : {
             "corvantic_mobile::Mirrored_session",
             "corvantic_mobile::Mirrored_operation_capabilities",
             "corvantic_mobile::Mirrored_account",
             "QList<corvantic_mobile::Mirrored_account>",
             "corvantic_mobile::Mirrored_repository",
             "corvantic_mobile::Mirrored_launcher",
             "QList<corvantic_mobile::Mirrored_launcher>",
             "corvantic_mobile::Mirrored_accounts_launchers",
             "corvantic_mobile::Mirrored_provider_presentation",
             "QList<corvantic_mobile::Mirrored_provider_presentation>",
             "corvantic_mobile::Mirrored_branch",
             "QList<corvantic_mobile::Mirrored_branch>",
             "corvantic_mobile::Mirrored_commit",
             "QList<corvantic_mobile::Mirrored_commit>",
             "corvantic_mobile::Mirrored_repository_commit_message",
             "corvantic_mobile::Mirrored_session_log_entry",
             "corvantic_mobile::Mirrored_terminal_canvas",
             "corvantic_mobile::Mirrored_terminal_viewport_return_to_tail",
             "corvantic::Terminal_input_item",
             "QList<corvantic::Terminal_input_item>",
             "corvantic_mobile::Terminal_input_operation",
             "corvantic_mobile::Mirrored_terminal_input_pending",
             "QList<corvantic_mobile::Mirrored_session>",
             "QList<corvantic_mobile::Mirrored_repository>",
             "QList<corvantic_mobile::Mirrored_session_log_entry>",
             "corvantic_mobile::Connection_state",
             "corvantic_mobile::Connection_link",
         })
        EXPECT_TRUE(QMetaType::fromName(name).isValid()) << name;
}

// What one emission of every signal carries, and what arrived of it on the other side.
struct Signal_values {
    // The connected lambdas keep references to these values, so the object must outlive the last
    // queued delivery.
    QVariantList session_presentations { QVariantMap {
        { u"session_id"_s, samples::identity(1) } } };
    QVariantList repository_presentations { QVariantMap {
        { u"repository_id"_s, u"repository-1"_s }, { u"badge_color"_s, u"#336699"_s } } };
    QVariantMap attention_feed { { u"epoch"_s, samples::identity(9) },
        { u"last_sequence"_s, u"12"_s }, { u"events"_s, QVariantList {} } };
    QVariantList action_targets { QVariantMap { { u"target_key"_s, samples::identity(101) } } };
    QVariantMap action_result { { u"phase"_s, u"preparing"_s }, { u"action"_s, u"remove"_s } };
    // The two carrier lists differ, so a swap of the authorized and pending arguments would be
    // noticed.
    QStringList authorized_carriers { u"local"_s, u"relay"_s };
    QStringList pending_carriers { u"relay"_s };
    // One running and one closed session, so both shapes of the value make the crossing.
    QList<Mirrored_session> sessions { samples::running_session(1), samples::closed_session(2) };
    Mirrored_operation_capabilities capabilities = samples::online_capabilities(3);
    QList<Mirrored_repository> repositories { samples::repository(1), samples::repository(2) };
    // Used three times: the whole list for the log reset, the first entry as the appended one and
    // the second as the updated one.
    QList<Mirrored_session_log_entry> log { samples::log_entry(1, samples::identity(1)),
        samples::log_entry(2, samples::identity(1)) };
    Mirrored_terminal_canvas canvas = samples::terminal_canvas(samples::identity(1));
    Mirrored_terminal_viewport_return_to_tail return_to_tail = samples::return_to_tail_rejected();
    Mirrored_terminal_input_pending pending = samples::retained_input(samples::identity(1));
    Mirrored_accounts_launchers accounts_launchers = samples::accounts_launchers();
    // The second source holds no value in its last field, so an empty optional has to arrive empty
    // as well.
    QList<Mirrored_usage_history_source> history { samples::usage_history_source(1),
        Mirrored_usage_history_source { u"account-2"_s, u"account"_s, std::nullopt } };
    Mirrored_combined_usage combined = samples::combined_usage();
    QVariantMap activity { { u"state"_s, u"ready"_s }, { u"sessions"_s, 3 } };
    QList<Mirrored_provider_presentation> presentations { samples::provider_presentation(1),
        samples::provider_presentation(2) };
    Mirrored_repository_detail detail = samples::repository_detail(u"repository-1"_s);
    Mirrored_repository_commits commits = samples::repository_commits(u"repository-1"_s);
    Mirrored_repository_commit_message message = samples::commit_message(u"repository-1"_s);
};

// Emits in the order of `k_signals`, since the arrivals are compared with that list element by
// element. The literals written here are repeated in `connect_every_signal`, and both places have
// to change together.
void emit_every_signal(Corvantic_mobile_state_source& source, Signal_values const& v)
{
    QString const session = samples::identity(1);
    Q_EMIT source.paired_desktops_changed();
    Q_EMIT source.desktop_selection_changed();
    Q_EMIT source.authorization_scope_changed();
    Q_EMIT source.session_presentations_changed(v.session_presentations);
    Q_EMIT source.repository_presentations_changed(v.repository_presentations);
    Q_EMIT source.session_attention_changed(v.attention_feed);
    Q_EMIT source.session_action_targets_changed(v.action_targets);
    // The two flags differ, so arguments passed in the wrong order do not compare as equal. The
    // same holds for the flags of `connection_choices_changed` below.
    Q_EMIT source.session_actions_state_changed(true, false, u"Refresh first."_s);
    Q_EMIT source.session_action_result_changed(samples::identity(50), v.action_result);
    Q_EMIT source.session_action_observations_changed();
    // The single flags are sent as true, because a default-constructed bool would be false and a
    // lost value could not be told from a sent one.
    Q_EMIT source.connection_monitoring_changed(true);
    Q_EMIT source.manual_reconnect_available_changed(true);
    Q_EMIT source.forget_desktop_available_changed(true);
    Q_EMIT source.search_again_available_changed(true);
    Q_EMIT source.connection_choices_changed(
        v.authorized_carriers, v.pending_carriers, u"relay"_s, true, false);
    Q_EMIT source.connection_changed(
        Connection_state::online, u"Workstation"_s, samples::local_link());
    Q_EMIT source.sessions_changed(v.sessions);
    Q_EMIT source.operation_capabilities_changed(v.capabilities);
    Q_EMIT source.repositories_changed(v.repositories, true, u"Scan failed."_s);
    Q_EMIT source.session_log_reset(session, v.log);
    Q_EMIT source.session_log_entry_appended(v.log.at(0));
    Q_EMIT source.session_log_entry_updated(v.log.at(1));
    Q_EMIT source.terminal_canvas_reset(session);
    Q_EMIT source.terminal_canvas_changed(v.canvas);
    Q_EMIT source.terminal_viewport_return_to_tail_changed(v.return_to_tail);
    Q_EMIT source.terminal_input_pending_changed(v.pending);
    Q_EMIT source.accounts_launchers_changed(v.accounts_launchers);
    Q_EMIT source.usage_history_changed(v.history);
    Q_EMIT source.usage_combined_changed(v.combined);
    Q_EMIT source.usage_activity_changed(v.activity);
    Q_EMIT source.provider_presentations_changed(v.presentations);
    Q_EMIT source.repository_detail_changed(v.detail);
    Q_EMIT source.repository_commits_changed(v.commits);
    Q_EMIT source.repository_commit_message_changed(v.message);
    Q_EMIT source.repository_notice(u"The desktop rejected session restart."_s);
    Q_EMIT source.session_started(session);
    Q_EMIT source.session_presentation_prepared(session, true);
}

// Records, per signal in the order of arrival, what differed from what was sent.
class Arrivals {
public:
    // Notes one arrival. An empty `differing` means the value matched and leaves no entry in the
    // map, so an empty map at the end means that no recorded signal differed.
    void note(std::string name, std::vector<std::string> differing = {})
    {
        // Runs inside the slot, so it proves that the delivery happened on the receiver's thread
        // and not directly on the emitting one.
        EXPECT_EQ(QThread::currentThread(), m_receiving_thread) << name;
        // The name is copied here, not moved, because it is still needed as the map key below.
        m_names.push_back(name);
        if (!differing.empty())
            m_differences[name] = std::move(differing);
    }
    template <typename T> void compare(std::string const& name, T const& sent, T const& got)
    {
        note(name, differences(sent, got));
    }
    [[nodiscard]] std::vector<std::string> const& names() const { return m_names; }
    [[nodiscard]] std::map<std::string, std::vector<std::string>> const& differing() const
    {
        return m_differences;
    }

private:
    // Taken when the object is constructed, so `Arrivals` must be created on the thread that is to
    // receive the signals.
    QThread* m_receiving_thread = QThread::currentThread();
    std::vector<std::string> m_names;
    std::map<std::string, std::vector<std::string>> m_differences;
};

// Connects one recorder per signal. `receiver` is the context of each connection: it decides the
// thread the lambdas run on, and its destruction cuts the connections. `a` and `v` are captured by
// reference and must outlive the deliveries.
void connect_every_signal(
    Corvantic_mobile_state_source& source, QObject& receiver, Arrivals& a, Signal_values const& v)
{
    using S = Corvantic_mobile_state_source;
    QString const session = samples::identity(1);
    // Queued explicitly, so the arguments are copied through their metatypes into an event
    // whichever thread the source belongs to at the time.
    auto const queued = Qt::QueuedConnection;
    // For signals checked by their arrival alone. `name` is captured as a pointer, which is fine
    // for the string literals passed in.
    auto const plain = [&](auto signal, char const* name) {
        QObject::connect(&source, signal, &receiver, [&a, name] { a.note(name); }, queued);
    };
    // For signals with a single value. `sent` is captured by reference and so refers to the field
    // of `v` itself, not to a copy. The decay strips the const reference from its type, so the
    // lambda takes the same value type that was sent.
    auto const one = [&](auto signal, char const* name, auto const& sent) {
        QObject::connect(
            &source, signal, &receiver,
            [&a, name, &sent](
                std::decay_t<decltype(sent)> const& got) { a.compare(name, sent, got); },
            queued);
    };
    plain(&S::paired_desktops_changed, "paired_desktops_changed");
    plain(&S::desktop_selection_changed, "desktop_selection_changed");
    plain(&S::authorization_scope_changed, "authorization_scope_changed");
    one(&S::session_presentations_changed, "session_presentations_changed",
        v.session_presentations);
    one(&S::repository_presentations_changed, "repository_presentations_changed",
        v.repository_presentations);
    one(&S::session_attention_changed, "session_attention_changed", v.attention_feed);
    one(&S::session_action_targets_changed, "session_action_targets_changed", v.action_targets);
    // Three arguments are checked as one, so a mismatch in any of them is recorded just as
    // "arguments".
    QObject::connect(
        &source, &S::session_actions_state_changed, &receiver,
        [&a](bool ready, bool pending, QString const& reason) {
            a.note("session_actions_state_changed",
                ready && !pending && reason == u"Refresh first."_s
                    ? std::vector<std::string> {}
                    : std::vector<std::string> { "arguments" });
        },
        queued);
    QObject::connect(
        &source, &S::session_action_result_changed, &receiver,
        [&a, &v](QString const& request_id, QVariantMap const& result) {
            // The differences of both arguments are joined before the one call of `note`. Two
            // calls would record the name twice and upset the comparison with `k_signals`.
            auto differing = differences(samples::identity(50), request_id);
            auto const more = differences(v.action_result, result);
            differing.insert(differing.end(), more.begin(), more.end());
            a.note("session_action_result_changed", differing);
        },
        queued);
    plain(&S::session_action_observations_changed, "session_action_observations_changed");
    // Expects true, the value `emit_every_signal` sends for these signals.
    auto const flag = [&](auto signal, char const* name) {
        QObject::connect(
            &source, signal, &receiver,
            [&a, name](bool value) { a.note(name, differences(true, value)); }, queued);
    };
    flag(&S::connection_monitoring_changed, "connection_monitoring_changed");
    flag(&S::manual_reconnect_available_changed, "manual_reconnect_available_changed");
    flag(&S::forget_desktop_available_changed, "forget_desktop_available_changed");
    flag(&S::search_again_available_changed, "search_again_available_changed");
    QObject::connect(
        &source, &S::connection_choices_changed, &receiver,
        [&a, &v](QStringList const& authorized, QStringList const& pending, QString const& selected,
            bool switch_available, bool automatic) {
            bool const same = authorized == v.authorized_carriers && pending == v.pending_carriers
                && selected == u"relay"_s && switch_available && !automatic;
            a.note("connection_choices_changed",
                same ? std::vector<std::string> {} : std::vector<std::string> { "arguments" });
        },
        queued);
    QObject::connect(
        &source, &S::connection_changed, &receiver,
        [&a](Connection_state state, QString const& name, Connection_link const& link) {
            // The link is compared by `differences`, which lists what differs, while state and
            // name share one marker. For example, a right link with a wrong name gives the single
            // entry "state or name".
            auto differing = differences(samples::local_link(), link);
            if (state != Connection_state::online || name != u"Workstation"_s)
                differing.push_back("state or name");
            a.note("connection_changed", differing);
        },
        queued);
    one(&S::sessions_changed, "sessions_changed", v.sessions);
    one(&S::operation_capabilities_changed, "operation_capabilities_changed", v.capabilities);
    QObject::connect(
        &source, &S::repositories_changed, &receiver,
        [&a, &v](
            QList<Mirrored_repository> const& repositories, bool loading, QString const& error) {
            auto differing = differences(v.repositories, repositories);
            if (!loading || error != u"Scan failed."_s)
                differing.push_back("loading or error");
            a.note("repositories_changed", differing);
        },
        queued);
    // `session` is a local of this function and is captured by value here and in the lambdas
    // below; a reference would dangle by the time the queued call runs.
    QObject::connect(
        &source, &S::session_log_reset, &receiver,
        [&a, &v, session](QString const& id, QList<Mirrored_session_log_entry> const& entries) {
            auto differing = differences(v.log, entries);
            if (id != session)
                differing.push_back("session id");
            a.note("session_log_reset", differing);
        },
        queued);
    one(&S::session_log_entry_appended, "session_log_entry_appended", v.log.at(0));
    one(&S::session_log_entry_updated, "session_log_entry_updated", v.log.at(1));
    QObject::connect(
        &source, &S::terminal_canvas_reset, &receiver,
        [&a, session](
            QString const& id) { a.note("terminal_canvas_reset", differences(session, id)); },
        queued);
    one(&S::terminal_canvas_changed, "terminal_canvas_changed", v.canvas);
    one(&S::terminal_viewport_return_to_tail_changed, "terminal_viewport_return_to_tail_changed",
        v.return_to_tail);
    one(&S::terminal_input_pending_changed, "terminal_input_pending_changed", v.pending);
    one(&S::accounts_launchers_changed, "accounts_launchers_changed", v.accounts_launchers);
    one(&S::usage_history_changed, "usage_history_changed", v.history);
    one(&S::usage_combined_changed, "usage_combined_changed", v.combined);
    one(&S::usage_activity_changed, "usage_activity_changed", v.activity);
    one(&S::provider_presentations_changed, "provider_presentations_changed", v.presentations);
    one(&S::repository_detail_changed, "repository_detail_changed", v.detail);
    one(&S::repository_commits_changed, "repository_commits_changed", v.commits);
    one(&S::repository_commit_message_changed, "repository_commit_message_changed", v.message);
    QObject::connect(
        &source, &S::repository_notice, &receiver,
        [&a](QString const& text) {
            a.note(
                "repository_notice", differences(u"The desktop rejected session restart."_s, text));
        },
        queued);
    QObject::connect(
        &source, &S::session_started, &receiver,
        [&a, session](QString const& id) { a.note("session_started", differences(session, id)); },
        queued);
    QObject::connect(
        &source, &S::session_presentation_prepared, &receiver,
        [&a, session](QString const& id, bool available) {
            auto differing = differences(session, id);
            if (!available)
                differing.push_back("available");
            a.note("session_presentation_prepared", differing);
        },
        queued);
}

// Values cross to the GUI thread as queued copies; a value type without a metatype would never
// arrive.
TEST(State_source, every_signal_arrives_whole_from_another_thread)
{
    // Declared before the source, the receiver and the arrivals, so it is destroyed after them and
    // the references held by the lambdas stay valid.
    Signal_values const values;
    Fake_state_source source;
    QObject receiver;
    Arrivals arrivals;
    // Connected before the source changes threads and before anything is emitted, so no signal can
    // pass unrecorded.
    connect_every_signal(source, receiver, arrivals, values);

    QThread emitter;
    emitter.start();
    // An object can be pushed to another thread but not pulled from one, so this runs on the
    // test's thread, which still owns the source.
    source.moveToThread(&emitter);
    QThread* const home = QThread::currentThread();
    // The source now lives on the emitter thread, so the call is posted to that thread's event
    // loop and the lambda runs there. The signals are therefore emitted from the source's own
    // thread.
    QMetaObject::invokeMethod(&source, [&] {
        emit_every_signal(source, values);
        // Handing the source back has to happen here, on the thread that owns it. Afterwards it
        // can be destroyed on the test's thread, once the emitter has stopped.
        source.moveToThread(home);
    });

    // Waits for at least the expected number, so a surplus arrival ends the wait too and is then
    // caught by the exact comparison below. The lambdas run while `run_until` lets this thread
    // process events.
    EXPECT_TRUE(run_until([&] { return arrivals.names().size() >= k_signals.size(); }))
        << arrivals.names().size() << " of " << k_signals.size() << " arrived";
    // The wait also covers the rest of the posted lambda, including the move back, which may still
    // be running when the last signal arrives. A QThread must not be destroyed while it runs.
    emitter.quit();
    emitter.wait();
    EXPECT_EQ(arrivals.names(), k_signals) << "each once, in the order emitted";
    EXPECT_THAT(arrivals.differing(), IsEmpty());
}

// Every operation with a result reports failure by default; the rest do nothing.
TEST(State_source, default_operations_report_failure)
{
    // With a source that overrides just the pure operations, the calls below reach the interface's
    // own implementations.
    Bare_state_source source;
    auto const target = samples::scroll_target(samples::identity(1));
    bool admitted = false;
    // Would set `admitted` if it were called; an operation that fails by default must not ask for
    // an admission.
    Session_action_admission const admission = [&admitted](Session_action_identity const&) {
        admitted = true;
        return Session_action_preparation {};
    };
    // Counts the one signal that a default operation can answer with.
    // `prepare_session_presentation` is not called in this test, so the count has to stay 0.
    int emitted = 0;
    QObject::connect(&source, &Corvantic_mobile_state_source::session_presentation_prepared,
        &source, [&emitted] { ++emitted; });

    EXPECT_FALSE(source.reconnect());
    EXPECT_THAT(source.paired_desktops(), IsEmpty());
    EXPECT_TRUE(source.installation_profile_name().isEmpty());
    EXPECT_TRUE(source.selected_desktop_id().isEmpty());
    EXPECT_FALSE(source.select_paired_desktop(samples::identity(1)));
    EXPECT_TRUE(source.authorization_scope().isEmpty());
    EXPECT_TRUE(source.session_actions_epoch().isEmpty());
    EXPECT_THAT(source.session_action_observations(), IsEmpty());
    EXPECT_FALSE(source.check_session_action_status(samples::identity(2)));
    EXPECT_FALSE(source.acknowledge_session_action(samples::identity(2)));
    EXPECT_FALSE(source.select_connection_carrier(u"relay"_s));
    EXPECT_FALSE(source.resume_pending_pairing(u"observation"_s));
    EXPECT_THAT(source.pending_pairings(), IsEmpty());
    EXPECT_FALSE(source.abandon_pending_pairing(u"observation"_s));
    EXPECT_TRUE(
        source.submit_session_action(u"remove"_s, { samples::identity(101) }, admission).isEmpty());
    EXPECT_FALSE(admitted) << "nothing was submitted, so nothing was admitted";
    EXPECT_TRUE(source.capture_terminal_result(samples::identity(1)).isEmpty());
    EXPECT_FALSE(source.attend_terminal_result(QVariantMap { { u"session_id"_s, u"x"_s } }));
    EXPECT_FALSE(source.submit_session_restart());
    EXPECT_FALSE(source.begin_terminal_viewport_scroll(target));
    EXPECT_FALSE(source.submit_terminal_viewport_scroll(target, 3));
    // This call and the other calls without an expectation return nothing; the test shows that
    // they can be made on an idle source and leave no answer behind.
    source.end_terminal_viewport_scroll();
    source.request_terminal_canvas_presentation(24);
    EXPECT_FALSE(source.submit_terminal_viewport_return_to_tail());
    EXPECT_FALSE(source.submit_terminal_viewport_sizing(u"claim"_s, 80, 24));
    EXPECT_FALSE(source.submit_terminal_input(samples::input_operation()));
    // Shared by the click and the selection callbacks, so one check after the event loop has run
    // covers both.
    bool answered = false;
    EXPECT_FALSE(
        source.submit_terminal_mouse_click(target, samples::mouse_click_request(1), &source,
            [&answered](kzr_terminal::Terminal_mouse_click_result const&) { answered = true; }));
    EXPECT_FALSE(source.submit_terminal_selection(samples::word_selection_request(2), &source,
        [&answered](kzr_terminal::Terminal_touch_selection_result const&) { answered = true; }));
    EXPECT_FALSE(source.submit_terminal_input_backspace());
    EXPECT_FALSE(source.resume_terminal_input());
    source.discard_terminal_input();
    EXPECT_FALSE(source.stop_repository_line_history(u"repository-1"_s, 12));
    EXPECT_FALSE(source.request_repository_commit_message(u"repository-1"_s, 12, u"abc"_s));
    source.select_usage_history_sources({ u"account-1"_s });
    // Lets anything posted to the event loop run before the checks, so an answer that comes late
    // is caught as well as an immediate one.
    QCoreApplication::processEvents();
    EXPECT_EQ(emitted, 0);
    EXPECT_FALSE(answered) << "nothing was sent, so nothing is answered";
}

TEST(State_source, default_presentation_answers_unavailable_before_returning)
{
    Bare_state_source source;
    std::vector<std::pair<QString, bool>> answers;
    // Source and context share this thread, so the slot runs directly inside the emission, without
    // the event loop.
    QObject::connect(&source, &Corvantic_mobile_state_source::session_presentation_prepared,
        &source,
        [&answers](QString const& id, bool available) { answers.emplace_back(id, available); });

    source.prepare_session_presentation(QString());
    EXPECT_THAT(answers, IsEmpty()) << "nothing for an empty id";
    source.prepare_session_presentation(u"x"_s);
    // No events are processed since the call, so the answer must have been emitted during it. The
    // list holds this one pair, which also shows that the empty id left nothing.
    EXPECT_THAT(answers, ElementsAre(std::pair { u"x"_s, false }));
}

// The fake: what later tests rely on of it.
TEST(Fake_state_source, logs_calls_and_answers_scripts_or_defaults)
{
    Fake_state_source source;
    // Made before anything is scripted; the call is logged all the same and is the first of the
    // three reconnects expected below.
    EXPECT_FALSE(source.reconnect()) << "the interface's default";
    source.script_result(u"reconnect"_s, true);
    // A script holds a value of the type its operation returns: an id here, a bool for the
    // operations that report success.
    source.script_result(u"selected_desktop_id"_s, samples::identity(7));
    source.script_result(u"submit_launch_request"_s, true);
    EXPECT_TRUE(source.reconnect());
    EXPECT_EQ(source.selected_desktop_id(), samples::identity(7));
    EXPECT_TRUE(source.submit_launch_request(u"launcher-1"_s, u"repository-1"_s));
    EXPECT_FALSE(source.submit_workflow_dispatch(u"repository-1"_s, u"ci.yml"_s, u"main"_s))
        << "a pure operation answers false unscripted";
    // Takes the script away, so the next call answers with the default again.
    source.forget_script(u"reconnect"_s);
    EXPECT_FALSE(source.reconnect());
    EXPECT_FALSE(source.submit_terminal_viewport_scroll(samples::scroll_target(u"s"_s), -2));

    // Lists operations in call order, refused ones included: reconnect appears for the unscripted,
    // the scripted and the forgotten call. Scripting and forgetting are not logged themselves.
    EXPECT_EQ(source.call_names(),
        (QStringList { u"reconnect"_s, u"reconnect"_s, u"selected_desktop_id"_s,
            u"submit_launch_request"_s, u"submit_workflow_dispatch"_s, u"reconnect"_s,
            u"submit_terminal_viewport_scroll"_s }));
    auto const launch = source.calls_of(u"submit_launch_request"_s);
    ASSERT_EQ(launch.size(), 1);
    EXPECT_EQ(launch[0].arguments, (QVariantList { u"launcher-1"_s, u"repository-1"_s }));
    auto const scroll = source.calls_of(u"submit_terminal_viewport_scroll"_s).at(0).arguments;
    ASSERT_EQ(scroll.size(), 2);
    // The target is a struct stored in a QVariant, so it is taken out by type and compared field
    // by field through `differences`.
    EXPECT_THAT(differences(samples::scroll_target(u"s"_s),
                    scroll[0].value<Terminal_viewport_scroll_target>()),
        IsEmpty());
    EXPECT_EQ(scroll[1].toInt(), -2);
    source.clear_calls();
    EXPECT_THAT(source.calls(), IsEmpty());
}

TEST(Fake_state_source, keeps_the_admission_of_a_session_action)
{
    Fake_state_source source;
    source.script_result(u"submit_session_action"_s, samples::identity(60));
    std::vector<Session_action_identity> seen;
    // Stands for work that finishes at a moment the test picks. It is started but holds no result,
    // so its future stays unfinished until `finish` is called.
    QPromise<bool> saved;
    saved.start();
    // Records the identity it is given, so that the test can see both that the fake called it and
    // with what.
    Session_action_admission const admission = [&](Session_action_identity const& identity) {
        seen.push_back(identity);
        return Session_action_preparation { saved.future(), [] { return true; } };
    };
    EXPECT_EQ(source.submit_session_action(u"remove"_s, { samples::identity(101) }, admission),
        samples::identity(60));
    // The callback cannot be compared as a value; the log has true in its place.
    EXPECT_EQ(source.calls_of(u"submit_session_action"_s).at(0).arguments,
        (QVariantList { u"remove"_s, QStringList { samples::identity(101) }, true }));
    ASSERT_TRUE(source.has_admission());

    Session_action_identity const identity { samples::identity(60), samples::identity(9), 41 };
    // Runs the kept callback with this identity and passes on what it returned, wrapped in an
    // optional because there may be no callback to run.
    std::optional<Session_action_preparation> const preparation = source.admit(identity);
    ASSERT_TRUE(preparation);
    // One entry shows that submitting did not call the callback and that admitting called it once.
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_THAT(differences(identity, seen[0]), IsEmpty());
    EXPECT_FALSE(preparation->ready.isFinished());
    // The result goes in before `finish`, because a QPromise takes no results once it is finished.
    // The preparation shares the state of this promise, so its future changes with it.
    saved.addResult(true);
    saved.finish();
    EXPECT_TRUE(preparation->ready.isFinished());
    EXPECT_TRUE(preparation->ready.result());
    EXPECT_TRUE(preparation->still_current());

    // A submission without a callback replaces the one kept before, so `admit` has nothing to run
    // and gives an empty optional.
    source.submit_session_action(u"end"_s, { samples::identity(101) }, {});
    EXPECT_FALSE(source.has_admission());
    EXPECT_FALSE(source.admit(identity));
}

// Answers arrive later, in the receiver's context, and not once the receiver is gone.
TEST(Fake_state_source, answers_clicks_and_selections_through_their_receiver)
{
    Fake_state_source source;
    source.script_result(u"submit_terminal_mouse_click"_s, true);
    // Held by pointer so that the test can destroy the receiver halfway through.
    auto receiver = std::make_unique<QObject>();
    std::vector<kzr_terminal::Terminal_mouse_click_result> clicks;
    std::vector<kzr_terminal::Terminal_touch_selection_result> selections;
    auto const target = samples::scroll_target(samples::identity(1));

    // With no click submitted there is no callback to answer, and the fake says so by returning
    // false.
    EXPECT_FALSE(source.answer_mouse_click({})) << "nothing submitted";
    EXPECT_TRUE(source.submit_terminal_mouse_click(target, samples::mouse_click_request(7),
        receiver.get(),
        [&clicks](kzr_terminal::Terminal_mouse_click_result const& r) { clicks.push_back(r); }));
    auto const logged = source.calls_of(u"submit_terminal_mouse_click"_s).at(0).arguments;
    // The callback is counted among the four logged arguments; the request and the receiver are
    // read back from positions 1 and 2.
    ASSERT_EQ(logged.size(), 4);
    EXPECT_EQ(logged[1].value<kzr_terminal::terminal_mouse_click_request_t>(),
        samples::mouse_click_request(7));
    EXPECT_EQ(logged[2].value<QObject*>(), receiver.get());

    // Carries 7, the number the request was built with.
    kzr_terminal::Terminal_mouse_click_result const clicked { 7, 0, QString() };
    // True means that the answer was accepted for delivery. The callback itself runs from the
    // event loop, as the next two checks show.
    EXPECT_TRUE(source.answer_mouse_click(clicked));
    EXPECT_TRUE(clicks.empty()) << "not before the event loop runs";
    EXPECT_TRUE(run_until([&] { return !clicks.empty(); }));
    EXPECT_EQ(clicks, (std::vector { clicked }));
    // The first answer used up the submitted click, so a second one finds nothing to answer.
    EXPECT_FALSE(source.answer_mouse_click(clicked)) << "answered once";

    EXPECT_FALSE(
        source.submit_terminal_selection(samples::word_selection_request(8), receiver.get(),
            [&selections](kzr_terminal::Terminal_touch_selection_result const& r) {
                selections.push_back(r);
            }))
        << "the default, unscripted";
    receiver.reset();
    EXPECT_FALSE(source.answer_selection({})) << "the receiver is gone";
    // Gives a posted callback the chance to run, so the empty list is not just a matter of
    // checking too early.
    QCoreApplication::processEvents();
    EXPECT_TRUE(selections.empty());
}

TEST(Fake_state_source, answers_presentations_now_later_or_never)
{
    Fake_state_source source;
    std::vector<std::pair<QString, bool>> answers;
    QObject::connect(&source, &Corvantic_mobile_state_source::session_presentation_prepared,
        &source,
        [&answers](QString const& id, bool available) { answers.emplace_back(id, available); });

    // Without a script the fake behaves like the interface: it answers false before returning.
    source.prepare_session_presentation(u"a"_s);
    EXPECT_THAT(answers, ElementsAre(std::pair { u"a"_s, false })) << "unscripted: the default";

    // Cleared between the cases because ElementsAre matches the whole list, not just its last
    // entry.
    answers.clear();
    source.script_presentation(Fake_state_source::Presentation_answer::now, true);
    source.prepare_session_presentation(u"b"_s);
    EXPECT_THAT(answers, ElementsAre(std::pair { u"b"_s, true }));

    answers.clear();
    // Delivered through the event loop, so the list is checked once right after the call and again
    // after events have run.
    source.script_presentation(Fake_state_source::Presentation_answer::later, true);
    source.prepare_session_presentation(u"c"_s);
    EXPECT_THAT(answers, IsEmpty()) << "not before returning";
    EXPECT_TRUE(run_until([&] { return !answers.empty(); }));
    EXPECT_THAT(answers, ElementsAre(std::pair { u"c"_s, true }));

    answers.clear();
    // The scripted availability has no effect here, since no signal is emitted to carry it.
    source.script_presentation(Fake_state_source::Presentation_answer::never, true);
    source.prepare_session_presentation(u"d"_s);
    QCoreApplication::processEvents();
    EXPECT_THAT(answers, IsEmpty());
    // Each of the four requests is logged, whether it was answered at once, later or not at all.
    EXPECT_EQ(source.calls_of(u"prepare_session_presentation"_s).size(), 4);
}

} // namespace
} // namespace corvantic_mobile
