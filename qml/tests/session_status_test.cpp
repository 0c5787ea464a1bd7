/*
 * Tests how a session's reported facts become a status word, a detail line, a notice class, a
 * colour and a change fingerprint. Tables of facts go in at two levels: into a loaded
 * MobileSessionStatus badge, whose properties are read back, and through Scripts straight into the
 * JavaScript functions behind a small QML scene. The map builders supply a neutral baseline that
 * each case overrides, so a row shows only the facts that decide its outcome. Each test loads its
 * own Mobile_qml_view, so no state passes between tests, and the view has to be created before the
 * Scripts that uses it.
 */
#include "qml/tests/mobile_qml_test.h"

#include <QJSValue>
#include <QQmlEngine>
#include <QQuickItem>
#include <QVariantMap>

#include <gtest/gtest.h>
#include <ostream>
#include <vector>

// Google Test finds PrintTo by argument-dependent lookup, so this overload stands in the global
// namespace, where QString lives, and not in the unnamed namespace below. Without it a failed
// comparison would print a QString as a container of QChar values instead of as quoted text.
inline void PrintTo(QString const& value, std::ostream* out)
{
    *out << '"' << value.toStdString() << '"';
}

namespace {

using namespace Qt::StringLiterals;

// The scripts as their users import them, and a status context whose facts come from a map.
QByteArray const script_scene = mobile_scene(R"(
import "qrc:/qml/RepoTerminalActivity.js" as RepoTerminalActivity
import "qrc:/qml/SessionStatusPresentation.js" as SessionStatusPresentation
Item {
    function activity(name, args) { return RepoTerminalActivity[name].apply(null, args) }
    function presentation(name, args) { return SessionStatusPresentation[name].apply(null, args) }
    function compose(members, facts) {
        const context = Object.assign({}, members)
        context.semantic_value = (name, fallback) => facts[name] === undefined || facts[name] === null
            ? fallback : String(facts[name])
        context.session_metadata_available = () => !!facts.session_id
        return RepoTerminalActivity.compose_status(context)
    }
    function process_status(members, facts) {
        const context = Object.assign({}, members)
        context.semantic_value = (name, fallback) => facts[name] === undefined || facts[name] === null
            ? fallback : String(facts[name])
        context.session_metadata_available = () => !!facts.session_id
        return RepoTerminalActivity.compose_process_status(context)
    }
}
)");

// Bridges C++ test data to the JavaScript functions of script_scene. It keeps a reference to the
// view and a plain pointer to the loaded root item, so the view must outlive it. A failed load
// leaves the pointer null, and since a constructor cannot use ASSERT macros, each test asks
// loaded() before its first call.
class Scripts {
public:
    explicit Scripts(Mobile_qml_view& view)
        : m_view(view)
        , m_root(view.load(script_scene))
    {
    }

    bool loaded() const { return m_root != nullptr; }

    // Calls a QML function of the root item by name. Arguments are converted one by one into
    // values of the view's own engine, the engine that also runs the function. The result comes
    // back as a QVariant: a JavaScript undefined becomes an invalid QVariant, which the label
    // tests rely on to tell an unknown kind from an empty label.
    QVariant call(char const* function, QVariantList const& arguments)
    {
        // Wrapping the root as a script object makes the functions declared in the scene readable
        // as its properties.
        QJSValue const root = m_view.engine().toScriptValue(static_cast<QObject*>(m_root));
        QJSValueList values;
        for (QVariant const& argument : arguments)
            values.append(m_view.engine().toScriptValue(argument));
        // The root is passed as the instance, so it is "this" inside the called function, as in a
        // normal method call.
        QJSValue const result =
            root.property(QString::fromLatin1(function)).callWithInstance(root, values);
        // A thrown JavaScript exception arrives here as an error value and not as a C++ exception.
        // EXPECT records it with its message and lets the test go on, so later mismatches in the
        // same test may only be consequences of this one.
        EXPECT_FALSE(result.isError()) << result.toString().toStdString();
        return result.toVariant();
    }

    QVariantMap activity(QString const& name, QVariantList const& arguments)
    {
        // The arguments travel as one nested list, because the scene's function takes a name and
        // an array and spreads the array with apply. A result that is not an object turns into an
        // empty map, so every lookup in it then yields an empty string.
        return call("activity", { name, QVariant(arguments) }).toMap();
    }

    // Runs compose_status on a context built in the scene. The members become plain properties of
    // that context, while the facts are reachable only through semantic_value, which answers a
    // missing or null fact with the caller's fallback and turns any other into a string. Those two
    // accessors are added in JavaScript because a QVariantMap cannot carry functions.
    QVariantMap compose(QVariantMap const& members, QVariantMap const& facts)
    {
        return call("compose", { members, facts }).toMap();
    }

private:
    // Declared before m_root and bound first, in the order of the constructor's initialiser list.
    Mobile_qml_view& m_view;
    QQuickItem* m_root;
};

// ---- the words and the status badge: the desktop's facts as the session model gives them ----

QVariantMap attended_readiness()
{
    // Readiness that marks an eligible and attended session. It changes the outcome of otherwise
    // equal facts: awaiting input reads "Ready" without it and "Idle" with it, and a
    // conversational hint that would read "Needs you" also becomes "Idle".
    return { { u"version"_s, 1 }, { u"eligible"_s, true }, { u"attended"_s, true },
        { u"result_token"_s, u"token"_s } };
}

// One badge case: the facts given to the badge and the three strings expected back. An expected {}
// is a null QString, which compares equal to an empty one, so such a row accepts an empty text as
// well as a missing entry.
struct Word_case {
    char const* name;
    QVariantMap facts;
    QString notice_class;
    QString word;
    QString detail;
};

// Lets Google Test describe a parameter by its case name. Without an operator<< it would fall back
// to dumping the bytes of the struct.
std::ostream& operator<<(std::ostream& out, Word_case const& value)
{
    return out << value.name;
}

// Builds a complete set of facts in which nothing beyond the session id and the lifecycle is
// known, then lays the extra entries over it. The exit code starts as an invalid QVariant and not
// as 0, because 0 is itself a report: a closed session with code 0 reads "Exited", one without a
// code reads "Closed".
QVariantMap facts(QString const& lifecycle, QVariantMap const& extra = {})
{
    QVariantMap map { { u"session_id"_s, u"s-1"_s }, { u"lifecycle"_s, lifecycle },
        { u"phase"_s, u"unknown"_s }, { u"phase_evidence"_s, u"none"_s },
        { u"last_turn_outcome"_s, u"none"_s }, { u"outcome_evidence"_s, u"none"_s },
        { u"ordinary_exit_code"_s, QVariant() }, { u"attention"_s, u"none"_s },
        { u"attention_evidence"_s, u"none"_s }, { u"capability_mode"_s, u"terminal_only"_s },
        { u"diagnostic"_s, QString() }, { u"readiness"_s, QVariantMap() },
        { u"output_liveness"_s, u"unknown"_s }, { u"observation_degraded"_s, false } };
    // insert replaces the value of an existing key, so an extra entry wins over the default. The
    // no-session-id row uses this to blank the id.
    for (auto it = extra.cbegin(); it != extra.cend(); ++it)
        map.insert(it.key(), it.value());
    return map;
}

// Facts for a session in structured mode, where the lifecycle and the phase together decide the
// word. Evidence, attention and output keep the neutral values from facts().
QVariantMap structured(QString const& lifecycle, QString const& phase)
{
    return facts(lifecycle, { { u"capability_mode"_s, u"structured"_s }, { u"phase"_s, phase } });
}

// Cases for the badge, each starting from neutral facts and changing just what its name says. The
// names become test names, so they must stay unique and use only letters, digits and underscores.
std::vector<Word_case> word_cases()
{
    // Used by the one structured row that also needs a diagnostic. structured() takes only a
    // lifecycle and a phase, so that row goes through facts() directly.
    QString const structured_mode = u"structured"_s;
    // Several rows pin down which fact wins. In structured mode a failed lifecycle beats a
    // completed task, and a failed task beats a closed lifecycle; both read "Failed". In terminal
    // mode a failed lifecycle with exit code 2 reads "Exited" in class finished, while without a
    // code it reads "Failed" in class terminal_error. With output still starting, an agent-capable
    // session reads "Unknown", but "Running" once its session id is empty. The diagnostic
    // "worker\tlost" comes out with a space in place of the tab.
    return {
        { "structured_pending", structured(u"pending"_s, u"unknown"_s), u"working"_s, u"Starting"_s,
            u"Pending"_s },
        { "structured_reserved_task_running", structured(u"reserved"_s, u"task_running"_s),
            u"working"_s, u"Starting"_s, u"Reserved"_s },
        { "structured_running", structured(u"running"_s, u"working"_s), u"working"_s, u"Working"_s,
            u"Running"_s },
        { "structured_running_task_completed", structured(u"running"_s, u"task_completed"_s),
            u"finished"_s, u"Finished"_s, {} },
        { "structured_closed", structured(u"closed"_s, u"unknown"_s), u"finished"_s, u"Closed"_s,
            {} },
        { "structured_failed_task_completed", structured(u"failed"_s, u"task_completed"_s),
            u"failed"_s, u"Failed"_s, {} },
        { "structured_failed_with_diagnostic",
            facts(u"failed"_s,
                { { u"capability_mode"_s, structured_mode }, { u"diagnostic"_s, u"boom"_s } }),
            u"failed"_s, u"Failed"_s, u"Failed: boom"_s },
        { "structured_interrupted", structured(u"interrupted"_s, u"unknown"_s), u"interrupted"_s,
            u"Interrupted"_s, {} },
        { "structured_cancelled", structured(u"cancelled"_s, u"unknown"_s), u"interrupted"_s,
            u"Cancelled"_s, {} },
        { "structured_closed_task_failed", structured(u"closed"_s, u"task_failed"_s), u"failed"_s,
            u"Failed"_s, {} },
        { "structured_other_state", structured(u"queued_for_review"_s, u"unknown"_s), u"none"_s,
            u"Unavailable"_s, u"Queued for review"_s },
        { "live_degraded",
            facts(u"running"_s,
                { { u"observation_degraded"_s, true }, { u"phase"_s, u"working"_s },
                    { u"phase_evidence"_s, u"confirmed"_s } }),
            u"status_unavailable"_s, u"Unavailable"_s,
            u"Agent status is unavailable (observation lost). Last reported: Working."_s },
        { "live_permission",
            facts(u"running"_s,
                { { u"attention"_s, u"permission_required"_s },
                    { u"attention_evidence"_s, u"confirmed"_s } }),
            u"permission_required"_s, u"Needs you"_s, u"The agent needs your attention"_s },
        { "live_turn_failed",
            facts(u"running"_s,
                { { u"last_turn_outcome"_s, u"failed"_s }, { u"outcome_evidence"_s, u"inferred"_s },
                    { u"phase"_s, u"awaiting_input"_s }, { u"phase_evidence"_s, u"confirmed"_s } }),
            u"failed"_s, u"Failed"_s,
            u"The last turn failed (inferred); the agent is ready for input"_s },
        { "live_turn_interrupted",
            facts(u"pending"_s,
                { { u"last_turn_outcome"_s, u"interrupted"_s },
                    { u"outcome_evidence"_s, u"confirmed"_s } }),
            u"interrupted"_s, u"Interrupted"_s, u"The last turn was interrupted"_s },
        { "live_awaiting_attended",
            facts(u"running"_s,
                { { u"phase"_s, u"awaiting_input"_s }, { u"readiness"_s, attended_readiness() } }),
            u"idle"_s, u"Idle"_s, {} },
        { "live_awaiting",
            facts(u"running"_s,
                { { u"phase"_s, u"awaiting_input"_s }, { u"phase_evidence"_s, u"inferred"_s } }),
            u"ready_for_input"_s, u"Ready"_s, u"Ready for input (inferred)"_s },
        { "live_quiet", facts(u"running"_s, { { u"output_liveness"_s, u"quiet"_s } }),
            u"unknown_quiet"_s, u"Quiet"_s, u"No recent terminal output."_s },
        { "live_working",
            facts(u"reserved"_s,
                { { u"phase"_s, u"working"_s }, { u"phase_evidence"_s, u"inferred"_s } }),
            u"working"_s, u"Working"_s, u"Working (inferred)"_s },
        { "live_output_active", facts(u"running"_s, { { u"output_liveness"_s, u"active"_s } }),
            u"live_output"_s, {}, {} },
        { "live_output_starting_running",
            facts(u"running"_s, { { u"output_liveness"_s, u"starting"_s } }), u"live_output"_s,
            u"Running"_s, {} },
        { "live_output_starting_pending",
            facts(u"pending"_s, { { u"output_liveness"_s, u"starting"_s } }), u"live_output"_s,
            u"Starting"_s, {} },
        { "live_output_starting_structured_capable",
            facts(u"running"_s,
                { { u"output_liveness"_s, u"starting"_s },
                    { u"capability_mode"_s, u"terminal_with_agent"_s } }),
            u"live_output"_s, u"Unknown"_s, u"The provider can report status but has not yet."_s },
        { "live_output_starting_without_session_id",
            facts(u"running"_s,
                { { u"output_liveness"_s, u"starting"_s },
                    { u"capability_mode"_s, u"terminal_with_agent"_s },
                    { u"session_id"_s, QString() } }),
            u"live_output"_s, u"Running"_s, {} },
        { "cancelled", facts(u"cancelled"_s), u"interrupted"_s, u"Cancelled"_s, {} },
        { "interrupted", facts(u"interrupted"_s), u"interrupted"_s, u"Interrupted"_s, {} },
        { "failed_without_exit", facts(u"failed"_s, { { u"diagnostic"_s, u"worker\tlost"_s } }),
            u"terminal_error"_s, u"Failed"_s, u"The Session failed.\nworker lost"_s },
        { "failed_with_exit_code", facts(u"failed"_s, { { u"ordinary_exit_code"_s, 2 } }),
            u"finished"_s, u"Exited"_s, u"Terminal process exited with code 2."_s },
        { "closed_with_exit_zero", facts(u"closed"_s, { { u"ordinary_exit_code"_s, 0 } }),
            u"finished"_s, u"Exited"_s, {} },
        { "closed", facts(u"closed"_s), u"finished"_s, u"Closed"_s, {} },
        { "live_unknown_output", facts(u"running"_s), u"none"_s, u"Running"_s, {} },
        { "live_unknown_output_capable",
            facts(u"reserved"_s, { { u"capability_mode"_s, u"terminal_with_agent"_s } }), u"none"_s,
            u"Unknown"_s, u"The provider can report status but has not yet."_s },
        { "live_unknown_output_pending", facts(u"pending"_s), u"none"_s, u"Starting"_s, {} },
        { "no_facts", {}, u"none"_s, u"Unavailable"_s,
            u"Corvantic has no process report for this Session right now."_s },
    };
}

// Adds no state of its own; it exists to give the badge cases their parameter type and suite name.
class Session_status_words : public ::testing::TestWithParam<Word_case> { };

// Sets the facts on a live badge after loading, so the bindings have to recompute from the empty
// snapshot the scene starts with. Class and word are checked twice, once in the composed status
// object and once in the badge's own properties, so a badge that stopped following its status
// would show up here.
TEST_P(Session_status_words, compose_one_word_and_a_detail_from_the_facts)
{
    Word_case const& value = GetParam();
    Mobile_qml_view view;
    // The alias on the outer item exposes the badge as a property, which lets C++ fetch it without
    // searching the item tree.
    QQuickItem* const root = view.load(mobile_scene(
        "Item { width: 300; height: 100\n  property alias badge: badge\n"
        "  MobileSessionStatus { id: badge; width: 200; session_status_snapshot: ({}) }\n}\n"));
    ASSERT_NE(root, nullptr);
    auto* const badge = root->property("badge").value<QQuickItem*>();
    badge->setProperty("session_status_snapshot", value.facts);
    // The status is a JavaScript object, so the property holds a QJSValue that has to be unwrapped
    // before it can be read as a map.
    QVariantMap const status = badge->property("status").value<QJSValue>().toVariant().toMap();
    EXPECT_EQ(status.value(u"class"_s).toString(), value.notice_class);
    EXPECT_EQ(badge->property("notice_class").toString(), value.notice_class);
    EXPECT_EQ(status.value(u"label"_s).toString(), value.word);
    EXPECT_EQ(badge->property("text").toString(), value.word);
    EXPECT_EQ(status.value(u"detail"_s).toString(), value.detail);
}

// Each case is named after its row, so a failure or a test filter shows the situation and not an
// index.
INSTANTIATE_TEST_SUITE_P(Facts, Session_status_words, ::testing::ValuesIn(word_cases()),
    [](::testing::TestParamInfo<Word_case> const& row) { return std::string(row.param.name); });

// Follows one badge through four states by changing its properties in place: live output without a
// word, a word while not current, the same word while current, and muted. The order matters,
// because each step starts from what the one before left behind.
TEST(Session_status_badge, collapses_without_a_word_and_marks_the_last_known_status)
{
    Mobile_qml_view view;
    // Active output composes to an empty label, as in the live_output_active row, so this scene
    // starts with current off and yet nothing to label as last known.
    QQuickItem* const root = view.load(mobile_scene(
        "Item { width: 300; height: 100\n  property alias badge: badge\n"
        "  MobileSessionStatus { id: badge; width: 200; current: false; session_status_snapshot: "
        "({ session_id: 's', lifecycle: 'running', output_liveness: 'active' }) }\n}\n"));
    ASSERT_NE(root, nullptr);
    auto* const badge = root->property("badge").value<QQuickItem*>();
    // Looked up once and kept. The item exists even while hidden, so its visibility can be checked
    // in each state.
    QQuickItem* const last_known = find_item(badge, u"mobile_session_last_known"_s);
    ASSERT_NE(last_known, nullptr);
    EXPECT_EQ(badge->property("text").toString(), QString());
    // With no word the badge must take no room in a layout, even though it is not current.
    EXPECT_DOUBLE_EQ(badge->implicitHeight(), 0.0);
    EXPECT_FALSE(last_known->isVisible());

    // Offline and quiet: "Last known" above the word, the word unchanged.
    QVariantMap snapshot = badge->property("session_status_snapshot").toMap();
    // The map read from the property is a copy, so changing it has no effect on the badge until
    // the whole map is written back.
    snapshot.insert(u"output_liveness"_s, u"quiet"_s);
    badge->setProperty("session_status_snapshot", snapshot);
    EXPECT_EQ(badge->property("text").toString(), u"Quiet"_s);
    EXPECT_TRUE(last_known->isVisible());
    EXPECT_EQ(last_known->property("text").toString(), u"Last known"_s);
    // Measured while the extra line is still showing, to be compared once current is switched on.
    double const offline_height = badge->implicitHeight();
    badge->setProperty("current", true);
    EXPECT_FALSE(last_known->isVisible());
    EXPECT_EQ(badge->property("text").toString(), u"Quiet"_s);
    // The height lost equals the height of the "Last known" line exactly, so the badge may add no
    // spacing of its own between that line and the word. A hidden item keeps its implicit height,
    // which is why it can still be read here.
    EXPECT_DOUBLE_EQ(offline_height - badge->implicitHeight(), last_known->implicitHeight());
    // Guards against the difference above being met by a badge that has collapsed: the word must
    // still take up height.
    EXPECT_GT(badge->implicitHeight(), 6.0);

    // Muting is checked from a known full opacity, so the dimmed value can only come from the
    // muted property.
    EXPECT_DOUBLE_EQ(badge->opacity(), 1.0);
    badge->setProperty("muted", true);
    EXPECT_DOUBLE_EQ(badge->opacity(), 0.62);
}

// The parameter is true for dark mode and false for light mode.
class Session_status_colour : public ::testing::TestWithParam<bool> { };

// Keeps the lifecycle at "failed" and changes only whether an exit code is known. Without one the
// word is a failure and takes the error colour; with code 2 the process merely exited and the word
// takes the secondary text colour.
TEST_P(Session_status_colour, failures_read_in_the_error_colour_and_exits_do_not)
{
    bool const dark = GetParam();
    Mobile_qml_view view;
    // Set before the scene is loaded, so the badge is created in the mode under test.
    view.set_dark_mode(dark);
    QQuickItem* const root = view.load(
        mobile_scene("Item { width: 300; height: 100\n  property alias badge: badge\n"
                     "  MobileSessionStatus { id: badge; width: 200; session_status_snapshot: "
                     "({ session_id: 's', lifecycle: 'failed' }) }\n}\n"));
    ASSERT_NE(root, nullptr);
    auto* const badge = root->property("badge").value<QQuickItem*>();
    QQuickItem* label = nullptr;
    // The word's item carries no object name, so it is found as the direct child without one. If
    // several children are unnamed the last one is taken; naming the label or adding another
    // unnamed child to the badge would make this pick the wrong item, which the text check below
    // would most likely reveal.
    for (QQuickItem* const child : badge->childItems()) {
        if (child->objectName().isEmpty())
            label = child;
    }
    ASSERT_NE(label, nullptr);
    EXPECT_EQ(label->property("text").toString(), u"Failed"_s);
    // The error colour is a different theme entry in each mode, so the expected name is chosen by
    // the parameter.
    EXPECT_TRUE(same_colour(colour_of(label, "color"),
        view.theme_colour(dark ? "accent_red_light" : "highlight_error")));
    // Replaces the whole snapshot. The label pointer stays valid because only the item's bindings
    // change, not the item.
    badge->setProperty("session_status_snapshot",
        QVariantMap { { u"session_id"_s, u"s"_s }, { u"lifecycle"_s, u"failed"_s },
            { u"ordinary_exit_code"_s, 2 } });
    EXPECT_EQ(label->property("text").toString(), u"Exited"_s);
    EXPECT_TRUE(same_colour(colour_of(label, "color"), view.globals_colour("secondary_text")));
}

// Bool() supplies false and true, so the test runs once in light and once in dark mode.
INSTANTIATE_TEST_SUITE_P(Modes, Session_status_colour, ::testing::Bool(), mode_name);

// ---- the composition itself, from a terminal's context ----

QVariantMap live_members(QVariantMap const& extra = {})
{
    // Context members of a healthy running terminal: process alive, output active, no error and no
    // exit. Cases that describe an ended or failed process must override several of them together,
    // since nothing here derives one from another; for instance an exited process also needs
    // lifecycle_process_is_live set to false.
    QVariantMap members { { u"terminal_process_fact"_s, u"alive"_s },
        { u"lifecycle_process_is_live"_s, true }, { u"manager_process_is_authoritative"_s, true },
        { u"terminal_activity_state"_s, u"active"_s }, { u"root_lifecycle_degraded"_s, false },
        { u"status_is_error"_s, false }, { u"ordinary_child_exit"_s, false },
        { u"readiness"_s, QVariantMap() }, { u"process_status_unavailable"_s, false },
        { u"terminal_process_event_received"_s, false }, { u"session_last_error"_s, QString() },
        { u"process_status"_s,
            QVariantMap { { u"kind"_s, u"running"_s }, { u"detail"_s, QString() } } } };
    // As in facts(), an entry in extra replaces the default of the same name. The replacement is
    // whole: a new process_status map is not merged with the old one.
    for (auto it = extra.cbegin(); it != extra.cend(); ++it)
        members.insert(it.key(), it.value());
    return members;
}

// One case for compose_status. Members are the terminal's own state, facts are what semantic_value
// answers, and the evidence says how firmly the chosen notice is known: none, inferred or
// confirmed.
struct Composition_case {
    char const* name;
    QVariantMap members;
    QVariantMap facts;
    QString notice_class;
    QString label;
    QString detail;
    QString evidence;
};

// Serves the same purpose as the operator for Word_case: a failure names the case.
std::ostream& operator<<(std::ostream& out, Composition_case const& value)
{
    return out << value.name;
}

// Each row combines a terminal's members with session facts so that more than one notice could
// apply, or so that one expected input is absent, and states which notice results.
std::vector<Composition_case> composition_cases()
{
    // Every row includes a session id, because the scene reports session metadata as available
    // only when the id is not empty.
    QVariantMap const session { { u"session_id"_s, u"s"_s } };
    // Takes the first map by value, so the shared session map stays unchanged from row to row.
    auto with = [](QVariantMap map, QVariantMap const& extra) {
        for (auto it = extra.cbegin(); it != extra.cend(); ++it)
            map.insert(it.key(), it.value());
        return map;
    };
    // An attention kind beats the active output of the baseline, but untyped pending attention
    // sets the kind aside: "interactive_question" then yields permission_required. A kind is also
    // ignored once the process has exited. For errors, a missing process report gives
    // "Unavailable"; otherwise the detail is the worker's own message, then the session's last
    // error, and with neither the general "Terminal process failed." The last two rows keep the
    // baseline's "running" process status, which must not leak into the notice.
    return {
        { "permission_inferred", live_members(),
            with(session,
                { { u"attention_kind"_s, u"permission"_s },
                    { u"attention_kind_evidence"_s, u"inferred"_s } }),
            u"permission"_s, u"Needs you"_s, u"Permission required (inferred)"_s, u"inferred"_s },
        { "question", live_members(),
            with(session,
                { { u"attention_kind"_s, u"interactive_question"_s },
                    { u"attention_kind_evidence"_s, u"confirmed"_s } }),
            u"interactive_question"_s, u"Needs you"_s, u"A question is awaiting your answer"_s,
            u"confirmed"_s },
        { "conversational_hint", live_members(),
            with(session, { { u"attention_kind"_s, u"conversational_hint"_s } }),
            u"conversational_hint"_s, u"Needs you"_s,
            u"May be waiting for your reply (inferred from the conversation)"_s, u"inferred"_s },
        { "conversational_hint_attended",
            live_members({ { u"readiness"_s, attended_readiness() } }),
            with(session, { { u"attention_kind"_s, u"conversational_hint"_s } }), u"idle"_s,
            u"Idle"_s, {}, u"none"_s },
        { "untyped_attention_passes_the_kind_over", live_members(),
            with(session,
                { { u"attention_kind"_s, u"interactive_question"_s },
                    { u"untyped_attention_pending"_s, u"true"_s },
                    { u"attention"_s, u"permission_required"_s },
                    { u"attention_evidence"_s, u"inferred"_s } }),
            u"permission_required"_s, u"Needs you"_s,
            u"The agent needs your attention (inferred)"_s, u"inferred"_s },
        { "kind_outside_a_live_session_is_ignored",
            live_members({ { u"lifecycle_process_is_live"_s, false },
                { u"terminal_process_fact"_s, u"exited_success"_s },
                { u"ordinary_child_exit"_s, true },
                { u"process_status"_s,
                    QVariantMap {
                        { u"kind"_s, u"process_exited"_s }, { u"detail"_s, QString() } } } }),
            with(session, { { u"attention_kind"_s, u"permission"_s } }), u"finished"_s, u"Exited"_s,
            {}, u"confirmed"_s },
        { "quiet", live_members({ { u"terminal_activity_state"_s, u"quiet"_s } }), session,
            u"unknown_quiet"_s, u"Quiet"_s, u"No recent terminal output."_s, u"none"_s },
        { "working_inferred", live_members(),
            with(session, { { u"phase"_s, u"working"_s }, { u"phase_evidence"_s, u"inferred"_s } }),
            u"working"_s, u"Working"_s, u"Working (inferred)"_s, u"inferred"_s },
        { "degraded_with_last_report", live_members({ { u"root_lifecycle_degraded"_s, true } }),
            with(session, { { u"phase"_s, u"awaiting_input"_s } }), u"status_unavailable"_s,
            u"Unavailable"_s,
            u"Agent status is unavailable (observation lost). Last reported: Ready for input."_s,
            u"none"_s },
        { "degraded_failed_turn_told_once",
            live_members({ { u"root_lifecycle_degraded"_s, true } }),
            with(session,
                { { u"phase"_s, u"awaiting_input"_s }, { u"last_turn_outcome"_s, u"failed"_s } }),
            u"status_unavailable"_s, u"Unavailable"_s,
            u"Agent status is unavailable (observation lost). Last reported: The last turn "
            u"failed; the agent is ready for input."_s,
            u"none"_s },
        { "not_authoritative_finished",
            live_members({ { u"lifecycle_process_is_live"_s, false },
                { u"manager_process_is_authoritative"_s, false },
                { u"terminal_process_fact"_s, QString() },
                { u"terminal_activity_state"_s, u"finished"_s },
                { u"process_status"_s,
                    QVariantMap { { u"kind"_s, u"process_exited"_s },
                        { u"detail"_s, u"Terminal process exited with code 1."_s } } } }),
            session, u"finished"_s, u"Exited"_s, u"Terminal process exited with code 1."_s,
            u"confirmed"_s },
        { "error_without_process_report",
            live_members({ { u"lifecycle_process_is_live"_s, false },
                { u"terminal_process_fact"_s, u"exited_failed"_s }, { u"status_is_error"_s, true },
                { u"process_status_unavailable"_s, true } }),
            session, u"status_unavailable"_s, u"Unavailable"_s,
            u"Corvantic has no process report for this Session right now."_s, u"none"_s },
        { "error_worker_kind_kept",
            live_members({ { u"lifecycle_process_is_live"_s, false },
                { u"terminal_process_fact"_s, u"exited_failed"_s }, { u"status_is_error"_s, true },
                { u"terminal_process_event_received"_s, true },
                { u"process_status"_s,
                    QVariantMap { { u"kind"_s, u"worker_crashed"_s },
                        { u"detail"_s, u"The worker crashed."_s } } } }),
            session, u"terminal_error"_s, u"Error"_s, u"The worker crashed."_s, u"confirmed"_s },
        { "error_with_worker_error",
            live_members({ { u"lifecycle_process_is_live"_s, false },
                { u"terminal_process_fact"_s, u"exited_failed"_s }, { u"status_is_error"_s, true },
                { u"terminal_process_event_received"_s, true },
                { u"session_last_error"_s, u"pty <closed>"_s } }),
            session, u"terminal_error"_s, u"Error"_s, u"pty <closed>"_s, u"confirmed"_s },
        { "error_without_any_report",
            live_members({ { u"lifecycle_process_is_live"_s, false },
                { u"terminal_process_fact"_s, u"exited_failed"_s },
                { u"status_is_error"_s, true } }),
            session, u"terminal_error"_s, u"Error"_s, u"Terminal process failed."_s,
            u"confirmed"_s },
    };
}

// Gives the composition cases their own suite, apart from the badge cases, although both end in
// the same four kinds of text.
class Status_composition : public ::testing::TestWithParam<Composition_case> { };

// Composes once per case and compares class, label, detail and evidence. No badge is involved, so
// a failure here points to the script and not to the QML item.
TEST_P(Status_composition, takes_the_first_row_that_applies)
{
    Composition_case const& value = GetParam();
    Mobile_qml_view view;
    Scripts scripts(view);
    ASSERT_TRUE(scripts.loaded());
    QVariantMap const status = scripts.compose(value.members, value.facts);
    EXPECT_EQ(status.value(u"class"_s).toString(), value.notice_class);
    EXPECT_EQ(status.value(u"label"_s).toString(), value.label);
    EXPECT_EQ(status.value(u"detail"_s).toString(), value.detail);
    EXPECT_EQ(status.value(u"evidence"_s).toString(), value.evidence);
}

// Shares the naming rule of the badge cases: unique row names made of letters, digits and
// underscores.
INSTANTIATE_TEST_SUITE_P(Contexts, Status_composition, ::testing::ValuesIn(composition_cases()),
    [](::testing::TestParamInfo<Composition_case> const& row) {
        return std::string(row.param.name);
    });

// The fingerprint identifies a notice, so it has to change when there is something new to tell and
// stay the same when only the accompanying turn outcome changes. The expected strings are exact
// JSON, so reordering or adding a part breaks this test by design of the comparison.
TEST(Status_composition_fingerprint, moves_with_the_notice_and_not_with_the_outcome_line)
{
    Mobile_qml_view view;
    Scripts scripts(view);
    ASSERT_TRUE(scripts.loaded());
    // A pending permission request with a revision number, while the agent is working. The phase
    // matters later: it supplies "the agent is working again" in the outcome line.
    QVariantMap const facts { { u"session_id"_s, u"s"_s }, { u"attention_kind"_s, u"permission"_s },
        { u"attention_kind_evidence"_s, u"inferred"_s }, { u"attention_revision"_s, u"4"_s },
        { u"phase"_s, u"working"_s } };
    QVariantMap const plain = scripts.compose(live_members(), facts);
    QVariantMap failed_facts = facts;
    // Only the turn outcome differs from the plain facts. It adds a second line to the detail but
    // must leave class, label and fingerprint as they were.
    failed_facts.insert(u"last_turn_outcome"_s, u"failed"_s);
    QVariantMap const failed = scripts.compose(live_members(), failed_facts);
    EXPECT_EQ(failed.value(u"detail"_s).toString(),
        u"Permission required (inferred)\nThe last turn failed; the agent is working again"_s);
    EXPECT_EQ(failed.value(u"fingerprint"_s), plain.value(u"fingerprint"_s));
    // The outer array holds class, label, detail and evidence in that order. The inner one holds
    // what sets this notice apart from an equally worded one, here with the process fact "alive"
    // first and the attention kind and its revision "4" at the end.
    EXPECT_EQ(plain.value(u"fingerprint"_s).toString(),
        QStringLiteral("[\"permission\",\"Needs you\",\"Permission required "
                       "(inferred)\",\"inferred\",[\"alive\",\"\",\"permission\",\"4\"]]"));

    // A new attention revision is a new notice.
    QVariantMap next = facts;
    // Class, label, detail and evidence are all equal to the plain case, so the difference can
    // only come from the revision inside the inner array.
    next.insert(u"attention_revision"_s, u"5"_s);
    EXPECT_NE(scripts.compose(live_members(), next).value(u"fingerprint"_s),
        plain.value(u"fingerprint"_s));

    // A turn outcome alone: the since clause joins the detail after the fingerprint.
    QVariantMap outcome { { u"session_id"_s, u"s"_s }, { u"last_turn_outcome"_s, u"interrupted"_s },
        { u"outcome_evidence"_s, u"confirmed"_s }, { u"phase"_s, u"awaiting_input"_s },
        { u"phase_evidence"_s, u"inferred"_s }, { u"outcome_revision"_s, u"9"_s } };
    // Here the outcome is itself the notice, so its class and its confirmed evidence lead. The
    // phase has separate, inferred evidence, which is why "(inferred)" stands after the ready
    // clause and not after the interruption.
    QVariantMap const turn = scripts.compose(live_members(), outcome);
    EXPECT_EQ(turn.value(u"class"_s).toString(), u"interrupted"_s);
    EXPECT_EQ(turn.value(u"detail"_s).toString(),
        u"The last turn was interrupted; the agent is ready for input (inferred)"_s);
    // The detail in the fingerprint stops at "The last turn was interrupted", without the clause
    // about being ready for input. A change of phase after the turn therefore does not make it a
    // new notice, while a new outcome revision, "9" here, does.
    EXPECT_EQ(turn.value(u"fingerprint"_s).toString(),
        QStringLiteral("[\"interrupted\",\"Interrupted\",\"The last turn was "
                       "interrupted\",\"confirmed\",[\"alive\",\"\",\"9\"]]"));
}

// ---- the owner's terminal notice, process reports and backend text ----

TEST(Process_status, words_what_the_worker_reported)
{
    Mobile_qml_view view;
    Scripts scripts(view);
    ASSERT_TRUE(scripts.loaded());
    // The arguments follow the script function's order: event kind, event data, activity state. A
    // local struct suffices because the rows are looped over inside one test.
    struct Row {
        QVariantList arguments;
        QString kind;
        QString detail;
    };
    // Two spaces and angle brackets show that the report is passed on untouched at this stage;
    // collapsing and escaping belong to terminal_status_presentation.
    QString const report = u"Worker  stopped <it>"_s;
    // The same reason can give different results: "terminated" with state "error" is
    // process_terminated with a sentence, with state "finished" it is process_stopped without one.
    // An exit is worded only when a code is present, so 130 appears in the detail and an exit
    // without a code leaves it empty. A backend message is appended after a colon when the start
    // failed.
    for (Row const& row : std::vector<Row> {
             { { u"terminal_process_start_failed"_s, QVariantMap(), u"error"_s }, u"start_failed"_s,
                 u"Terminal process failed to start."_s },
             { { u"x"_s,
                   QVariantMap { { u"reason_text"_s, u"failed_to_start"_s },
                       { u"backend_error_message"_s, u"no pty"_s } },
                   u"error"_s },
                 u"start_failed"_s, u"Terminal process failed to start: no pty"_s },
             { { u"x"_s,
                   QVariantMap { { u"reason_text"_s, u"worker_stop"_s }, { u"report"_s, report } },
                   u"finished"_s },
                 u"process_stopped"_s, report },
             { { u"x"_s, QVariantMap { { u"reason_text"_s, u"worker_stop"_s } }, u"finished"_s },
                 u"process_stopped"_s, {} },
             { { u"x"_s, QVariantMap { { u"reason_text"_s, u"exited"_s } }, u"finished"_s },
                 u"process_exited"_s, {} },
             { { u"x"_s, QVariantMap { { u"reason_text"_s, u"exited"_s }, { u"exit_code"_s, 130 } },
                   u"finished"_s },
                 u"process_exited"_s, u"Terminal process exited with code 130."_s },
             { { u"x"_s, QVariantMap { { u"reason_text"_s, u"interrupted"_s } }, u"error"_s },
                 u"process_interrupted"_s, {} },
             { { u"x"_s, QVariantMap { { u"reason_text"_s, u"terminated"_s } }, u"error"_s },
                 u"process_terminated"_s, u"Terminal process terminated."_s },
             { { u"x"_s, QVariantMap { { u"reason_text"_s, u"terminated"_s } }, u"finished"_s },
                 u"process_stopped"_s, {} },
         }) {
        QVariantMap const status = scripts.activity(u"terminal_process_status"_s, row.arguments);
        // Rows have no names, so the expected detail is printed to help find the failing one. It
        // is empty for several rows.
        EXPECT_EQ(status.value(u"kind"_s).toString(), row.kind) << row.detail.toStdString();
        EXPECT_EQ(status.value(u"detail"_s).toString(), row.detail);
    }

    // With only a process state to go on, "starting" and "alive" are meaningful, but
    // "exited_success" gives "unavailable": without an event there is no report of how the process
    // ended.
    QVariantMap const starting = scripts.activity(u"owner_process_status"_s, { u"starting"_s });
    EXPECT_EQ(starting.value(u"kind"_s).toString(), u"starting"_s);
    EXPECT_EQ(
        scripts.activity(u"owner_process_status"_s, { u"alive"_s }).value(u"kind"_s), u"running"_s);
    EXPECT_EQ(scripts.activity(u"owner_process_status"_s, { u"exited_success"_s }).value(u"kind"_s),
        u"unavailable"_s);
}

// Calls structured_status with a provider state and a diagnostic. An unlisted state is turned into
// readable words and shown as the detail, with the diagnostic after a colon: "queued_for_review"
// and "x" give "Queued for review: x".
TEST(Structured_status, states_the_providers_own_state)
{
    Mobile_qml_view view;
    Scripts scripts(view);
    ASSERT_TRUE(scripts.loaded());
    QVariantMap const running =
        scripts.activity(u"structured_status"_s, { u"running"_s, QString() });
    EXPECT_EQ(running.value(u"class"_s).toString(), u"working"_s);
    EXPECT_EQ(running.value(u"label"_s).toString(), u"Working"_s);
    QVariantMap const queued =
        scripts.activity(u"structured_status"_s, { u"queued_for_review"_s, u"x"_s });
    EXPECT_EQ(queued.value(u"class"_s).toString(), u"none"_s);
    EXPECT_EQ(queued.value(u"label"_s).toString(), u"Unavailable"_s);
    EXPECT_EQ(queued.value(u"detail"_s).toString(), u"Queued for review: x"_s);
    // Only the table's own keys: an inherited member name is any other state.
    QVariantMap const inherited =
        scripts.activity(u"structured_status"_s, { u"constructor"_s, QString() });
    // A plain JavaScript object answers a lookup of "constructor" with a function inherited from
    // Object.prototype, so a bare index into the table would seem to find an entry.
    EXPECT_EQ(inherited.value(u"class"_s).toString(), u"none"_s);
    QVariantMap const completed =
        scripts.activity(u"structured_status"_s, { u"completed"_s, u"ignored"_s });
    // A completed state has its own word and drops the diagnostic it was given.
    EXPECT_EQ(completed.value(u"label"_s).toString(), u"Finished"_s);
    EXPECT_EQ(completed.value(u"detail"_s).toString(), QString());
    // An empty state has nothing to turn into words, so the detail stays empty and must not become
    // a stray colon.
    QVariantMap const empty = scripts.activity(u"structured_status"_s, { QString(), QString() });
    EXPECT_EQ(empty.value(u"detail"_s).toString(), QString());
    // The result is not yet a full notice; the fingerprint is checked on the result of
    // compose_status instead.
    EXPECT_FALSE(completed.contains(u"fingerprint"_s));
}

// Feeds owner_terminal_notice a single snapshot map with no surrounding context. Missing entries
// are part of the test: each snapshot holds just the few keys its outcome depends on.
TEST(Owner_terminal_notice, composes_from_the_owners_snapshot_alone)
{
    Mobile_qml_view view;
    Scripts scripts(view);
    ASSERT_TRUE(scripts.loaded());
    // Wraps the snapshot in a one-element argument list, so the map reaches the function as its
    // single parameter.
    auto notice = [&](QVariantMap const& snapshot) {
        return scripts.activity(u"owner_terminal_notice"_s, { snapshot });
    };
    // A living process with no lifecycle or activity given is reported as live output with the
    // word "Running".
    QVariantMap const starting =
        notice({ { u"session_id"_s, u"s"_s }, { u"process"_s, u"alive"_s } });
    EXPECT_EQ(starting.value(u"class"_s).toString(), u"live_output"_s);
    EXPECT_EQ(starting.value(u"label"_s).toString(), u"Running"_s);
    QVariantMap const closed =
        notice({ { u"session_id"_s, u"s"_s }, { u"lifecycle"_s, u"closed"_s } });
    EXPECT_EQ(closed.value(u"class"_s).toString(), u"finished"_s);
    EXPECT_EQ(closed.value(u"label"_s).toString(), u"Closed"_s);
    // The lifecycle is "failed", yet the exit event with code 3 makes this an ordinary exit in
    // class finished, matching the failed_with_exit_code row of the badge.
    QVariantMap const exited =
        notice({ { u"session_id"_s, u"s"_s }, { u"lifecycle"_s, u"failed"_s },
            { u"terminal_process_event"_s,
                QVariantMap { { u"kind"_s, u"terminal_process_exited"_s },
                    { u"reason_text"_s, u"exited"_s }, { u"exit_code"_s, 3 } } } });
    EXPECT_EQ(exited.value(u"class"_s).toString(), u"finished"_s);
    EXPECT_EQ(exited.value(u"detail"_s).toString(), u"Terminal process exited with code 3."_s);
    // The same lifecycle without an exit event stays an error, and the session's last error
    // follows on a second line.
    QVariantMap const failed = notice({ { u"session_id"_s, u"s"_s },
        { u"lifecycle"_s, u"failed"_s }, { u"session_last_error"_s, u"gone"_s } });
    EXPECT_EQ(failed.value(u"class"_s).toString(), u"terminal_error"_s);
    EXPECT_EQ(failed.value(u"detail"_s).toString(), u"The Session failed.\ngone"_s);
    // A degraded attention capability overrides the living process of the first snapshot, since
    // what the agent last reported can no longer be relied on.
    QVariantMap const degraded = notice({ { u"session_id"_s, u"s"_s }, { u"process"_s, u"alive"_s },
        { u"capability_profile"_s, QVariantMap { { u"paired_attention"_s, u"degraded"_s } } } });
    EXPECT_EQ(degraded.value(u"class"_s).toString(), u"status_unavailable"_s);
}

// Backend text may contain anything, so it is returned in two forms: plain, with whitespace and
// broken characters cleaned up, and display, the same text escaped inside a span for rich-text
// rendering.
TEST(Terminal_status_presentation, bounds_and_sanitises_backend_text)
{
    Mobile_qml_view view;
    Scripts scripts(view);
    ASSERT_TRUE(scripts.loaded());
    auto present = [&](QVariant const& value) {
        return scripts.activity(u"terminal_status_presentation"_s, { value });
    };
    // Each run of whitespace becomes one space, so the tab and the double line break each leave a
    // single gap. Angle brackets stay as they are in plain and are escaped only in display.
    QVariantMap const mixed = present(u"a\tb\n\nc<d>"_s);
    EXPECT_EQ(mixed.value(u"plain"_s).toString(), u"a b c<d>"_s);
    EXPECT_EQ(mixed.value(u"display"_s).toString(), u"<span>a b c&lt;d&gt;</span>"_s);
    // The no-break space at the end is trimmed like an ordinary one. Quotes and ampersands are
    // escaped as well as brackets.
    QVariantMap const quoted = present(u"  \"x\" & y\u00a0 "_s);
    EXPECT_EQ(quoted.value(u"plain"_s).toString(), u"\"x\" & y"_s);
    EXPECT_EQ(quoted.value(u"display"_s).toString(), u"<span>&quot;x&quot; &amp; y</span>"_s);

    // Built unit by unit because a C++ string literal may not name a lone surrogate. 0xdc00 is a
    // low half with no high half before it, and 0xd83d a high half with nothing after it; each is
    // replaced by U+FFFD while the x between them survives.
    QString lone;
    lone.append(QChar(0xdc00));
    lone.append(u'x');
    lone.append(QChar(0xd83d));
    EXPECT_EQ(present(lone).value(u"plain"_s).toString(), u"\ufffdx\ufffd"_s);
    EXPECT_EQ(present(lone).value(u"display"_s).toString(), u"<span>\ufffdx\ufffd</span>"_s);
    // A complete surrogate pair is one valid character and must pass through unchanged.
    QString const emoji = u"\U0001F600"_s;
    EXPECT_EQ(present(emoji).value(u"plain"_s).toString(), emoji);

    // No value, a number and pure whitespace all count as no text. The number is not converted to
    // "42", and display is empty and not an empty span, so a caller can test it for emptiness.
    for (QVariant const& nothing : { QVariant(), QVariant(42), QVariant(u" \t "_s) }) {
        QVariantMap const empty = present(nothing);
        EXPECT_EQ(empty.value(u"plain"_s).toString(), QString());
        EXPECT_EQ(empty.value(u"display"_s).toString(), QString());
    }

    QVariantMap const long_text = present(QString(5000, u'a'));
    QString const plain = long_text.value(u"plain"_s).toString();
    QString const display = long_text.value(u"display"_s).toString();
    EXPECT_TRUE(plain.endsWith(u'\u2026'));
    EXPECT_LE(display.size(), 1024);
    // The bound covers the markup too. The span tags take 6 + 7 = 13 units, which leaves 1024 - 13
    // = 1011 for the text: 1010 letters and the ellipsis, the plain size checked next.
    EXPECT_EQ(display.size(), 1024);
    EXPECT_EQ(plain.size(), 1011);

    // Escapes count in the bound: a character whose escape would overflow is left out whole.
    QVariantMap const escaped = present(QString(400, u'<'));
    QString const escaped_display = escaped.value(u"display"_s).toString();
    EXPECT_LE(escaped_display.size(), 1024);
    EXPECT_TRUE(escaped_display.endsWith(u"&lt;\u2026</span>"_s));
    // Each "<" costs four units as "&lt;". Of the 1011 units left for text the ellipsis takes one,
    // and 1010 / 4 gives 252 whole escapes with two units unused, so display ends at 1022 and not
    // at 1024.
    EXPECT_EQ(escaped.value(u"plain"_s).toString(), QString(252, u'<') + u'\u2026');

    // A cut between the halves of a pair leaves the pair out.
    QString paired = QString(4095, u'a') + emoji;
    // With 4095 letters in front, the high half of the emoji is unit 4096 and the low half unit
    // 4097, so a cut after 4096 units would separate them. The stranded half would then show up as
    // U+FFFD.
    EXPECT_FALSE(present(paired).value(u"plain"_s).toString().contains(QChar(0xfffd)));
}

// ---- notice classes and colours ----

TEST(Session_notice_presentation, classifies_every_status_class)
{
    Mobile_qml_view view;
    Scripts scripts(view);
    ASSERT_TRUE(scripts.loaded());
    // The palette is fetched from the script and handed back to it, so the expected hex strings
    // below also fix the palette's values.
    QVariantMap const colours =
        scripts.call("presentation", { u"palette"_s, QVariantList() }).toMap();
    struct Row {
        char const* notice_class;
        char const* colour;
        bool visible;
        double opacity;
    };
    // Three rows stand out: finished is dimmed to 0.48, none is the only hidden one, and an
    // unknown class is still shown, in the same grey as those two, so a new class does not
    // silently vanish.
    for (Row const& row :
        std::vector<Row> { { "working", "#2478ff", true, 1 }, { "live_output", "#2478ff", true, 1 },
            { "ready_for_input", "#c026d3", true, 1 }, { "idle", "#f5e1bc", true, 1 },
            { "unknown_quiet", "#f5e1bc", true, 1 }, { "status_unavailable", "#f5e1bc", true, 1 },
            { "permission", "#ff974d", true, 1 }, { "permission_required", "#ff974d", true, 1 },
            { "interactive_question", "#ff974d", true, 1 },
            { "conversational_hint", "#ff974d", true, 1 }, { "failed", "#af545c", true, 1 },
            { "terminal_error", "#af545c", true, 1 }, { "interrupted", "#7c5f44", true, 1 },
            { "finished", "#858585", true, 0.48 }, { "none", "#858585", false, 1 },
            { "something_new", "#858585", true, 1 } }) {
        QVariantMap const indicator =
            scripts
                .call("presentation",
                    { u"notice_indicator"_s,
                        QVariantList { QString::fromLatin1(row.notice_class), colours } })
                .toMap();
        EXPECT_EQ(indicator.value(u"color"_s).toString(), QString::fromLatin1(row.colour))
            << row.notice_class;
        EXPECT_EQ(indicator.value(u"visible"_s).toBool(), row.visible) << row.notice_class;
        EXPECT_DOUBLE_EQ(indicator.value(u"opacity"_s).toDouble(), row.opacity) << row.notice_class;
        EXPECT_EQ(scripts
                      .call("presentation",
                          { u"notice_color"_s,
                              QVariantList { QString::fromLatin1(row.notice_class), colours } })
                      .toString(),
            QString::fromLatin1(row.colour));
    }
    // Equals the number of distinct colours in the table above, so a palette entry added without a
    // row here is noticed.
    EXPECT_EQ(colours.size(), 7);
}

// Tells a kind that deliberately has no word from one that does not exist. Both read as an empty
// string, so validity has to be checked as well.
TEST(Session_status_labels, name_each_kind_and_nothing_else)
{
    Mobile_qml_view view;
    Scripts scripts(view);
    ASSERT_TRUE(scripts.loaded());
    // Returns the raw QVariant and not a string, because converting it would erase the difference
    // between undefined and an empty label.
    auto label = [&](QString const& kind) {
        return scripts.call("presentation", { u"status_label"_s, QVariantList { kind } });
    };
    EXPECT_EQ(label(u"output"_s).toString(), QString());
    // "output" is a listed kind with an empty label, so the result is a valid, empty string.
    EXPECT_TRUE(label(u"output"_s).isValid());
    EXPECT_FALSE(label(u"no_such_kind"_s).isValid());
    // "toString" exists on every ordinary JavaScript object through its prototype, so this fails
    // if the table is indexed without an own-key check.
    EXPECT_FALSE(label(u"toString"_s).isValid());
    EXPECT_EQ(label(u"process_terminated"_s).toString(), u"Error"_s);
    EXPECT_EQ(label(u"worker_stopped"_s).toString(), u"Stopped"_s);
    EXPECT_EQ(label(u"structured_completed"_s).toString(), u"Finished"_s);
    EXPECT_EQ(label(u"preparing"_s).toString(), u"Preparing"_s);
    // The check works on the word itself and not on the kind. "Error" counts as a failure while
    // "Exited" does not, in line with the colours tested on the badge.
    EXPECT_TRUE(
        scripts.call("activity", { u"status_label_is_failure"_s, QVariantList { u"Error"_s } })
            .toBool());
    EXPECT_FALSE(
        scripts.call("activity", { u"status_label_is_failure"_s, QVariantList { u"Exited"_s } })
            .toBool());
}

} // namespace
