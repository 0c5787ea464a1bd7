// The mirror's QML surface as its meta-object declares it: every property with its type and
// notifying signal, every signal and every invokable, in order.
#include "mobile/src/tests/mirror_fixture.h"

#include <QMetaMethod>
#include <QMetaProperty>
#include <QQmlExpression>

#include <gtest/gtest.h>

namespace corvantic_mobile::testing {
namespace {

using namespace Qt::StringLiterals;

// Checks the mirror's interface to QML in two ways: against tables of what its meta-object
// declares, and by calling it through QML expressions and directly. The tables list properties,
// signals and invokables in declaration order, and the first two tests walk them by index, so a
// row's place counts as much as its text. The same property walk reads each value and looks in the
// fake state source's call log to see whether the read went there. The later tests write
// properties, call forwarding methods and emit source signals, then compare answers and logged
// calls.
struct Property_row {
    char const* name;
    // Compared text for text with QMetaProperty::typeName(), so a type is spelled the way moc
    // stores it: "QObject*" without a space, "qulonglong" for the 64-bit generation.
    char const* type;
    // The bare signal name, "connection_changed" and not "connection_changed()", because it is
    // compared with QMetaMethod::name(), which leaves out the parameter list.
    char const* notify; // empty for a constant
    // When true, a read must log exactly one call named like the property; when false, it must log
    // none. A getter that starts or stops going to the source therefore needs its row changed as
    // well.
    bool asks_source; // each read asks the state source again
};

// clang-format off
Property_row const properties[] = {
    { "installation_name", "QString", "connection_changed", false },
    { "installation_profile_name", "QString", "connection_changed", true },
    { "paired_desktops", "QVariantList", "paired_desktops_changed", true },
    { "selected_desktop_id", "QString", "paired_desktops_changed", true },
    { "connection_state", "QString", "connection_changed", false },
    { "authorization_scope", "QString", "authorization_scope_changed", true },
    { "connection_carrier", "QString", "connection_changed", false },
    { "authorized_connection_carriers", "QStringList", "connection_choices_changed", false },
    { "pending_connection_carriers", "QStringList", "connection_choices_changed", false },
    { "pending_pairings", "QVariantList", "connection_choices_changed", true },
    { "selected_connection_carrier", "QString", "connection_choices_changed", false },
    { "connection_switch_available", "bool", "connection_choices_changed", false },
    { "automatic_connection_routing", "bool", "connection_choices_changed", false },
    { "connection_desktop_address", "QString", "connection_changed", false },
    { "online", "bool", "connection_changed", false },
    { "connection_monitoring", "bool", "connection_monitoring_changed", false },
    { "manual_reconnect_available", "bool", "manual_reconnect_available_changed", false },
    { "forget_desktop_available", "bool", "forget_desktop_available_changed", false },
    { "search_again_available", "bool", "search_again_available_changed", false },
    { "session_actions_ready", "bool", "session_actions_state_changed", false },
    { "session_actions_pending", "bool", "session_actions_state_changed", false },
    { "session_actions_disabled_reason", "QString", "session_actions_state_changed", false },
    { "session_action_targets", "QVariantList", "session_action_targets_replaced", false },
    { "session_action_results", "QVariantMap", "session_action_results_changed", false },
    { "session_action_states", "QVariantMap", "session_action_states_changed", false },
    { "session_action_observations", "QVariantList", "session_action_observations_changed", true },
    { "pending_removals", "QVariantList", "session_action_states_changed", false },
    { "removal_requests_available", "bool", "session_action_states_changed", false },
    { "removal_requests_disabled_reason", "QString", "session_action_states_changed", false },
    { "selected_session_repository", "QVariantMap", "selected_session_changed", false },
    { "session_model", "QObject*", "", false },
    { "repository_model", "QObject*", "", false },
    { "session_log_model", "QObject*", "", false },
    { "terminal_canvas_model", "QObject*", "", false },
    { "account_model", "QObject*", "", false },
    { "usage_plot", "QObject*", "", false },
    { "usage_state", "QString", "accounts_launchers_changed", false },
    { "usage_error", "QString", "accounts_launchers_changed", false },
    { "usage_measurement", "QString", "usage_activity_changed", false },
    { "loc_plot", "QObject*", "", false },
    { "selected_repository_launchers", "QVariantList", "selected_repository_launchers_changed", false },
    { "selected_repository", "QVariantMap", "selected_repository_changed", false },
    { "selected_repository_sessions", "QVariantList", "selected_repository_sessions_changed", false },
    { "selected_repository_commits", "QVariantList", "selected_repository_changed", false },
    { "selected_repository_commits_generation", "qulonglong", "selected_repository_changed", false },
    { "selected_repository_commit_messages", "QVariantMap", "selected_repository_changed", false },
    { "selected_repository_commits_loading", "bool", "selected_repository_changed", false },
    { "selected_repository_commits_error", "QString", "selected_repository_changed", false },
    { "selected_repository_commits_truncated", "bool", "selected_repository_changed", false },
    { "last_notice", "QString", "last_notice_changed", false },
    { "selected_session_id", "QString", "selected_session_changed", false },
    { "selected_session_repository_id", "QString", "selected_session_changed", false },
    { "selected_session_title", "QString", "selected_session_changed", false },
    { "selected_session_type", "QString", "selected_session_changed", false },
    { "selected_session_account_accent", "QColor", "selected_session_changed", false },
    { "selected_session_launcher_icon_key", "QString", "selected_session_changed", false },
    { "selected_session_lifecycle", "QString", "selected_session_changed", false },
    { "selected_session_failed", "bool", "selected_session_changed", false },
    { "selected_session_failure_reason", "QString", "selected_session_changed", false },
    { "session_launch_enabled", "bool", "operation_capabilities_changed", false },
    { "session_launch_disabled_reason", "QString", "operation_capabilities_changed", false },
    { "workflow_dispatch_enabled", "bool", "operation_capabilities_changed", false },
    { "session_restart_enabled", "bool", "operation_capabilities_changed", false },
    { "terminal_input_enabled", "bool", "operation_capabilities_changed", false },
    { "terminal_editing_target", "QString", "operation_capabilities_changed", false },
    { "terminal_paste_enabled", "bool", "operation_capabilities_changed", false },
    { "terminal_mouse_click_enabled", "bool", "operation_capabilities_changed", false },
    { "terminal_selection_enabled", "bool", "operation_capabilities_changed", false },
    { "terminal_delete_enabled", "bool", "operation_capabilities_changed", false },
    { "terminal_extended_keys_enabled", "bool", "operation_capabilities_changed", false },
    { "terminal_canvas_live", "bool", "operation_capabilities_changed", false },
    { "terminal_viewport_return_to_tail_enabled", "bool", "operation_capabilities_changed", false },
    { "terminal_viewport_return_to_tail_pending", "bool", "terminal_viewport_return_to_tail_changed", false },
    { "terminal_viewport_return_to_tail_state", "QString", "terminal_viewport_return_to_tail_changed", false },
    { "terminal_viewport_return_to_tail_error", "QString", "terminal_viewport_return_to_tail_changed", false },
    { "terminal_input_pending_visible", "bool", "terminal_input_pending_changed", false },
    { "terminal_input_pending_preview", "QString", "terminal_input_pending_changed", false },
    { "terminal_input_pending_owner_label", "QString", "terminal_input_pending_changed", false },
    { "terminal_input_pending_preserved", "bool", "terminal_input_pending_changed", false },
    { "terminal_input_pending_owned_by_selected_session", "bool", "terminal_input_pending_changed", false },
    { "terminal_input_pending_resumable", "bool", "terminal_input_pending_changed", false },
    { "terminal_input_pending_discardable", "bool", "terminal_input_pending_changed", false },
    { "terminal_input_pending_owner_removed", "bool", "terminal_input_pending_changed", false },
    { "terminal_input_pending_offline", "bool", "terminal_input_pending_changed", false },
    { "workflow_dispatch_disabled_reason", "QString", "operation_capabilities_changed", false },
};

// One signal or invokable. Both tables share this type because the same check runs over them, and
// only the expected method type differs between the two.
struct Method_row {
    // In Qt's normalized form, without spaces or const references: a parameter taken as QString
    // const& still reads "QString" here, and two parameters are written "QString,bool".
    char const* signature;
    char const* return_type;
    // Joined by a bare comma, since the test joins QMetaMethod::parameterNames() with ','. A space
    // after the comma would make the row fail. The names matter for signals, as QML handlers can
    // refer to signal arguments by them.
    char const* parameter_names; // comma-separated
};

// moc numbers a class's signals ahead of its other methods, so these rows take the first indexes
// after the inherited methods. A new signal belongs at the position where the class declares it;
// put elsewhere, it misaligns the rows between the two places.
Method_row const signals_in_order[] = {
    { "paired_desktops_changed()", "void", "" },
    { "desktop_selection_changed()", "void", "" },
    { "usage_activity_changed()", "void", "" },
    { "authorization_scope_changed()", "void", "" },
    { "session_action_targets_replaced()", "void", "" },
    { "session_actions_state_changed()", "void", "" },
    { "session_action_results_changed()", "void", "" },
    { "session_action_states_changed()", "void", "" },
    { "session_action_observations_changed()", "void", "" },
    { "connection_changed()", "void", "" },
    { "connection_monitoring_changed()", "void", "" },
    { "manual_reconnect_available_changed()", "void", "" },
    { "forget_desktop_available_changed()", "void", "" },
    { "search_again_available_changed()", "void", "" },
    { "connection_choices_changed()", "void", "" },
    { "accounts_launchers_changed()", "void", "" },
    { "selected_repository_launchers_changed()", "void", "" },
    { "selected_repository_changed()", "void", "" },
    { "selected_repository_sessions_changed()", "void", "" },
    { "last_notice_changed()", "void", "" },
    { "session_started(QString)", "void", "session_id" },
    { "session_presentation_prepared(QString,bool)", "void", "session_id,available" },
    { "selected_session_changed()", "void", "" },
    { "operation_capabilities_changed()", "void", "" },
    { "terminal_input_pending_changed()", "void", "" },
    { "terminal_viewport_return_to_tail_changed()", "void", "" },
    { "session_attention_requested(QString,QString,QString,QString,qlonglong,QString)", "void",
        "session_id,title,kind,episode_id,working_ms,event_id" },
};

// These follow the last signal in the method index. moc adds a further entry for each default
// argument a method has, so giving one of these a default would raise the method count and need a
// row of its own for the shorter signature.
Method_row const invokables[] = {
    { "prepare_session_presentation(QString)", "void", "session_id" },
    { "submit_session_action(QString,QStringList)", "QString", "action,target_keys" },
    { "select_session(QString)", "void", "session_id" },
    { "capture_terminal_result(QString)", "QVariantMap", "session_id" },
    { "attend_terminal_result(QVariantMap)", "bool", "observation" },
    { "search_again()", "bool", "" },
    { "reconnect()", "bool", "" },
    { "select_paired_desktop(QString)", "bool", "installation_id" },
    { "select_connection_carrier(QString)", "bool", "carrier" },
    { "resume_pending_pairing(QString)", "bool", "observation" },
    { "abandon_pending_pairing(QString)", "bool", "observation" },
    { "restart_selected_session()", "bool", "" },
    { "begin_terminal_viewport_scroll(QObject*)", "bool", "canvas" },
    { "scroll_terminal_viewport(QObject*,int)", "bool", "canvas,wheel_steps" },
    { "end_terminal_viewport_scroll()", "void", "" },
    { "request_terminal_canvas_presentation(int)", "void", "rows" },
    { "return_terminal_viewport_to_tail()", "bool", "" },
    { "send_terminal_input(QVariantList)", "bool", "items" },
    { "send_terminal_resolved_key(QVariantMap)", "bool", "result" },
    { "send_terminal_key(QString)", "bool", "key" },
    { "can_send_terminal_control(QString)", "bool", "control" },
    { "backspace_terminal_input()", "bool", "" },
    { "resume_terminal_input()", "bool", "" },
    { "discard_terminal_input()", "void", "" },
    { "resize_terminal_viewport(QString,int,int)", "bool", "intent,logical_width,logical_height" },
    { "select_repository(QString)", "void", "repository_id" },
    { "stop_repository_line_history()", "bool", "" },
    { "request_repository_commit_message(QString)", "bool", "oid" },
    { "launch_in_repository(QString,QString)", "bool", "launcher_id,repository_id" },
    { "dispatch_workflow(QString,QString,QString)", "bool", "repository_id,workflow_id,reference" },
};
// clang-format on

using Mirror_surface = Mirror_fixture;

// Pairs row i with the i-th property the class itself declares. One loop covers both the static
// declaration and the behaviour of the getter, so a new property needs just one new row, placed in
// declaration order.
TEST_F(Mirror_surface, properties_in_order_with_their_types_and_signals)
{
    // The static meta-object describes the class without an instance; the fixture's mirror is
    // needed only further down, where values are read.
    QMetaObject const& meta = Corvantic_mobile_mirror::staticMetaObject;
    // Stops the test when the counts differ, because the loop would then compare rows with the
    // wrong properties and report a string of misleading mismatches. Subtracting the offset leaves
    // out inherited properties such as QObject's objectName.
    ASSERT_EQ(meta.propertyCount() - meta.propertyOffset(), std::size(properties));
    for (int i = 0; i < static_cast<int>(std::size(properties)); ++i) {
        Property_row const& row = properties[i];
        // Property indexes run through the base classes first, so row 0 sits at propertyOffset()
        // and not at index 0.
        QMetaProperty const property = meta.property(meta.propertyOffset() + i);
        // Puts the property name into each failure message of this round; without it a failed bool
        // check would not tell which row it belongs to.
        SCOPED_TRACE(row.name);
        EXPECT_STREQ(property.name(), row.name);
        EXPECT_STREQ(property.typeName(), row.type);
        // The notify text doubles as the constant flag. "session_model" has an empty one, so it
        // must be CONSTANT and have no notify signal, while "online" must be the reverse on both
        // counts.
        bool const constant = *row.notify == '\0';
        EXPECT_EQ(property.isConstant(), constant);
        EXPECT_EQ(property.hasNotifySignal(), !constant);
        if (!constant) {
            EXPECT_EQ(property.notifySignal().name(), QByteArray(row.notify));
        }
        // The one writable property is named here and not in the table. The name is wrapped in a
        // string_view so that the characters are compared; == on two char pointers would compare
        // addresses.
        EXPECT_EQ(property.isWritable(), std::string_view(row.name) == "usage_measurement");

        // Empties the log before each read, so that calls made by the fixture's setup or by an
        // earlier row are not counted against this property.
        source().clear_calls();
        // Reads through the meta-object, as a QML binding does. A valid value is required even
        // where there is nothing to show: a QVariant holding a null QObject* still counts as valid
        // because it knows its type.
        QVariant const value = property.read(&mirror());
        EXPECT_TRUE(value.isValid());
        EXPECT_EQ(!source().calls().isEmpty(), row.asks_source);
        // One read makes one call under the property's own name: reading "paired_desktops" must
        // leave the log as exactly ["paired_desktops"]. A getter that asked twice, or asked for
        // something else besides, fails here.
        if (row.asks_source) {
            EXPECT_EQ(source().call_names(), QStringList({ QString::fromLatin1(row.name) }));
        }
    }
}

// Walks both method tables with one running index, which also proves that nothing else, such as a
// slot, stands between or after them.
TEST_F(Mirror_surface, signals_then_invokables_in_order)
{
    QMetaObject const& meta = Corvantic_mobile_mirror::staticMetaObject;
    // The tables hold 27 signals and 30 invokables, so the class must declare 57 methods of its
    // own. As with the properties, a different count ends the test before rows are compared with
    // the wrong methods.
    ASSERT_EQ(meta.methodCount() - meta.methodOffset(),
        std::size(signals_in_order) + std::size(invokables));
    // Shared by both loops below through the lambda's reference capture. It is never reset, so the
    // first invokable is expected directly after the last signal, and swapping the loops would
    // break the test.
    int index = meta.methodOffset();
    auto const check = [&](Method_row const& row, QMetaMethod::MethodType type) {
        // Moves the index on before anything is compared, so a failed expectation does not shift
        // the rows that follow.
        QMetaMethod const method = meta.method(index++);
        SCOPED_TRACE(row.signature);
        EXPECT_EQ(method.methodSignature(), QByteArray(row.signature));
        // Tells signals from invokables. A method declared as a slot would report
        // QMetaMethod::Slot and fail, even though QML could call it just the same.
        EXPECT_EQ(method.methodType(), type);
        EXPECT_STREQ(method.typeName(), row.return_type);
        EXPECT_EQ(method.parameterNames().join(','), QByteArray(row.parameter_names));
        EXPECT_EQ(method.access(), QMetaMethod::Public);
    };
    for (Method_row const& row : signals_in_order)
        check(row, QMetaMethod::Signal);
    for (Method_row const& row : invokables)
        check(row, QMetaMethod::Method);
}

// Complements the isWritable() check with real assignments made by the QML engine: one that must
// succeed and four that must raise an error.
TEST_F(Mirror_surface, qml_writes_only_the_usage_measurement)
{
    // The probe is made before the write and read after it, so the new value has to reach an
    // object that already existed and not merely one that looks the property up afresh.
    auto const probe = bind({ u"usage_measurement"_s });
    // Runs against the root context with no scope object, so corvantic_mirror is found there as a
    // context name, the way QML files find it.
    QQmlExpression write(
        m_engine.rootContext(), nullptr, u"corvantic_mirror.usage_measurement = \"instant\""_s);
    write.evaluate();
    EXPECT_FALSE(write.hasError());
    EXPECT_EQ(probe->property("usage_measurement").toString(), u"instant"_s);

    // A sample across kinds: a bool, a string, a constant object pointer and a map. Each property
    // is assigned its own current value, so the type fits and the error can only come from the
    // property being read-only.
    for (char const* name : { "online", "last_notice", "session_model", "selected_repository" }) {
        // arg() replaces both %1 markers with the same name, which gives "corvantic_mirror.online
        // = corvantic_mirror.online".
        QQmlExpression refused(m_engine.rootContext(), nullptr,
            u"corvantic_mirror.%1 = corvantic_mirror.%1"_s.arg(QLatin1StringView(name)));
        refused.evaluate();
        EXPECT_TRUE(refused.hasError()) << name;
    }
}

// Calls sixteen methods from QML and checks both directions: the answers that come back to
// JavaScript, and the operations and arguments that arrive at the source.
TEST_F(Mirror_surface, forwarders_hand_on_arguments_and_answers)
{
    // Scripts are keyed by the source's operation names, which can differ from the mirror's.
    // backspace_terminal_input() is answered by "submit_terminal_input_backspace" and
    // resize_terminal_viewport() by "submit_terminal_viewport_sizing".
    for (char const* operation : { "search_again", "reconnect", "select_paired_desktop",
             "select_connection_carrier", "resume_pending_pairing", "abandon_pending_pairing",
             "attend_terminal_result", "resume_terminal_input", "submit_terminal_input_backspace",
             "submit_terminal_viewport_sizing" })
        source().script_result(QString::fromLatin1(operation), true);
    // The expression below reads .generation from this map, so the answer "4" shows that the map
    // arrives in JavaScript with its keys usable.
    source().script_result(
        u"capture_terminal_result"_s, QVariantMap { { u"generation"_s, u"4"_s } });
    // JavaScript evaluates array elements from left to right, so the order here fixes the order of
    // the source's log. The methods with an answer come first and the five that return nothing
    // come last, which lets the answers be compared as one leading slice.
    QQmlExpression calls(m_engine.rootContext(), nullptr, uR"([
        corvantic_mirror.search_again(),
        corvantic_mirror.reconnect(),
        corvantic_mirror.select_paired_desktop("desktop-1"),
        corvantic_mirror.select_connection_carrier("relay"),
        corvantic_mirror.resume_pending_pairing("observation-1"),
        corvantic_mirror.abandon_pending_pairing("observation-2"),
        corvantic_mirror.attend_terminal_result({ session_id: "session-a" }),
        corvantic_mirror.capture_terminal_result("session-a").generation,
        corvantic_mirror.resume_terminal_input(),
        corvantic_mirror.backspace_terminal_input(),
        corvantic_mirror.resize_terminal_viewport("claim", 390, 620),
        corvantic_mirror.discard_terminal_input(),
        corvantic_mirror.end_terminal_viewport_scroll(),
        corvantic_mirror.request_terminal_canvas_presentation(24),
        corvantic_mirror.prepare_session_presentation("session-a"),
        corvantic_mirror.select_session(""),
    ])"_s);
    QVariantList const answers = calls.evaluate().toList();
    // Ends the test on a script error, since one throwing call would abandon the whole array and
    // leave neither answers nor a complete log to compare.
    ASSERT_FALSE(calls.hasError()) << calls.error().toString().toStdString();
    // Covers the first eleven elements: seven times true, the generation "4", then three times
    // true. The five after them come from void methods and carry no answer.
    EXPECT_EQ(answers.mid(0, 11),
        QVariantList({ true, true, true, true, true, true, true, u"4"_s, true, true, true }));
    // The log the calls must produce, one entry for each array element and in the same order.
    // Arguments are compared as QVariants, so 390, 620 and 24 have to arrive as numbers and the
    // observation as a map.
    QList<QPair<QString, QVariantList>> const expected {
        { u"search_again"_s, {} },
        { u"reconnect"_s, {} },
        { u"select_paired_desktop"_s, { u"desktop-1"_s } },
        { u"select_connection_carrier"_s, { u"relay"_s } },
        { u"resume_pending_pairing"_s, { u"observation-1"_s } },
        { u"abandon_pending_pairing"_s, { u"observation-2"_s } },
        { u"attend_terminal_result"_s, { QVariantMap { { u"session_id"_s, u"session-a"_s } } } },
        { u"capture_terminal_result"_s, { u"session-a"_s } },
        { u"resume_terminal_input"_s, {} },
        { u"submit_terminal_input_backspace"_s, {} },
        { u"submit_terminal_viewport_sizing"_s, { u"claim"_s, 390, 620 } },
        { u"discard_terminal_input"_s, {} },
        { u"end_terminal_viewport_scroll"_s, {} },
        { u"request_terminal_canvas_presentation"_s, { 24 } },
        { u"prepare_session_presentation"_s, { u"session-a"_s } },
        { u"select_session"_s, { QString() } },
    };
    // The log is not cleared in this test, so the count also requires that the fixture's setup
    // left no calls behind. It ends the test on a mismatch because the loop indexes the log by the
    // length of the expected list; the message prints the operation names that did arrive.
    ASSERT_EQ(source().calls().size(), expected.size())
        << source().call_names().join(u' ').toStdString();
    for (qsizetype i = 0; i < expected.size(); ++i) {
        EXPECT_EQ(source().calls()[i].operation, expected[i].first);
        EXPECT_EQ(source().calls()[i].arguments, expected[i].second)
            << expected[i].first.toStdString();
    }
}

// Return to tail has two conditions, a live connection and an offered capability. Each is withheld
// once while the other is given, then both are met.
TEST_F(Mirror_surface, return_to_tail_asks_only_while_online_and_available)
{
    // The source would accept the request, so a false below is the mirror's own decision and not
    // an answer passed on.
    source().script_result(u"submit_terminal_viewport_return_to_tail"_s, true);
    // First case: the connection is still being made although the capabilities already offer the
    // operation, so the mirror must decline.
    Q_EMIT source().connection_changed(Connection_state::connecting, QString(), Connection_link {});
    Q_EMIT source().operation_capabilities_changed(mirrored_samples::online_capabilities(1));
    EXPECT_FALSE(mirror().return_terminal_viewport_to_tail());
    go_online();
    Mirrored_operation_capabilities capabilities = mirrored_samples::online_capabilities(1);
    // Second case: online, with the sample capabilities changed in this one entry only. The
    // default-constructed availability must count as not available.
    capabilities.terminal_viewport_return_to_tail = Operation_availability {};
    Q_EMIT source().operation_capabilities_changed(capabilities);
    EXPECT_FALSE(mirror().return_terminal_viewport_to_tail());
    // Checks the log as well as the answers: neither refused attempt may have been passed to the
    // source.
    EXPECT_TRUE(source().calls_of(u"submit_terminal_viewport_return_to_tail"_s).isEmpty());
    // Has to bring back the capability taken away just above, as the next request is expected to
    // succeed and to log exactly one call.
    go_online();
    EXPECT_TRUE(mirror().return_terminal_viewport_to_tail());
    EXPECT_EQ(source().calls_of(u"submit_terminal_viewport_return_to_tail"_s).size(), 1);
}

} // namespace
} // namespace corvantic_mobile::testing
