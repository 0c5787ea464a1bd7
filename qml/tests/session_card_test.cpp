/*
 * Checks what a MobileSessionCard shows and which calls its taps and holds make, by loading small
 * QML scenes and reading the items back by object name. Two routes lead to a card: Model_cards
 * passes sample sessions through the real model into a Repeater, while plain_card_scene writes the
 * roles as literals so that a test can set states directly on a single card. Handlers in the
 * scenes append to a calls list, which the tests poll while the event loop runs. Several tests
 * change the model or a property and read the same card again, so their later checks build on the
 * state left by earlier ones.
 */
#include "mobile/src/corvantic_mobile_session_model.h"
#include "mobile/src/tests/session_samples.h"
#include "qml/tests/mobile_qml_test.h"

#include <QPointingDevice>
#include <QQmlContext>
#include <QQmlEngine>
#include <QQuickItem>
#include <QTest>

#include <gtest/gtest.h>
#include <vector>

// GoogleTest finds this printer by argument-dependent lookup on QString, so it has to stay in the
// global namespace; inside the unnamed namespace below it would not be picked up.
inline void PrintTo(QString const& value, std::ostream* out)
{
    *out << '"' << value.toStdString() << '"';
}

// QtTest's QTRY macros report to QtTest, which no test here reads: wait on the condition with a
// generous bound and fail through the test framework instead.
#define EXPECT_EVENTUALLY(condition)                                                               \
    EXPECT_TRUE(QTest::qWaitFor([&] { return static_cast<bool>(condition); }, 20000)) << #condition

namespace {

using namespace Qt::StringLiterals;
using namespace corvantic_mobile;
using namespace corvantic_mobile::session_samples;

// ---- cards over the real session model: every required property is the row's role ----

QByteArray const model_scene = mobile_scene(R"(
Item {
    width: 480; height: 900
    property var calls: []
    function card_of(session_id) {
        for (let i = 0; i < cards.count; ++i) {
            const card = cards.itemAt(i)
            if (card && card.session_id === session_id)
                return card
        }
        return null
    }
    Column {
        x: 10; y: 10; spacing: 6
        Repeater {
            id: cards
            model: session_model
            delegate: MobileSessionCard {
                required property var model
                width: 440
                session_title_sources: model.session_title_sources
                repository_badge_color: model.repository_badge_color
                launcher_presentation_light_source: model.launcher_presentation_light_source
                launcher_presentation_dark_source: model.launcher_presentation_dark_source
                onOpen_requested: session_id => calls = calls.concat(["open:" + session_id])
                onSelection_requested: (key, group, start) =>
                    calls = calls.concat(["select:" + key + ":" + group + ":" + start])
            }
        }
    }
}
)");

// The id is the one that working() and historical() put in their sessions; that match is what lets
// a card show the name "Shell" and the bash icon.
Mirrored_launcher bash_launcher()
{
    Mirrored_launcher value;
    value.launcher_id = u"launcher-1"_s;
    value.name_display = u"Shell"_s;
    value.icon_key = u"bash"_s;
    value.account_accent = QColor(u"#336699"_s);
    return value;
}

// Builds a version 2 map. The card takes its lines from the sources only for such a map: the
// titles test passes a version 1 map and gets the plain session title instead.
QVariantMap titles(QString const& manual, QString const& agent, QString const& native)
{
    return { { u"version"_s, 2 }, { u"fallback_title"_s, u"Fallback"_s },
        { u"manual_title"_s, manual }, { u"agent_title"_s, agent }, { u"native_title"_s, native } };
}

// A live session with the values the first test reads back: the manual title is only blanks, so
// the agent title has to win, and a task count of 5 is expected to read as 4 delegated tasks.
Mirrored_session working(QString const& id)
{
    return changed(live(id), [](Mirrored_session& s) {
        s.launcher_id = u"launcher-1"_s;
        s.title_sources = titles(u"  "_s, u"Agent title"_s, u"vim main.cpp"_s);
        s.task_count = 5;
        s.read_only = true;
    });
}

// Starts from the closed sample and clears exit code, attention and task count, so that group,
// lifecycle and diagnostic are what set the history cases apart.
Mirrored_session historical(
    QString const& id, QString const& group, Session_lifecycle lifecycle, QString const& diagnostic)
{
    return changed(closed(id, group), [&](Mirrored_session& s) {
        s.launcher_id = u"launcher-1"_s;
        s.lifecycle = lifecycle;
        s.diagnostic_preview = diagnostic;
        s.exit_code.reset();
        s.attention = false;
        s.task_count.reset();
    });
}

// Only the activity age differs from working(). An age of 200'000 ms is already enough for the
// card to report liveness 3.
Mirrored_session stalled(QString const& id, qint64 age_ms)
{
    return changed(working(id), [age_ms](Mirrored_session& s) { s.activity_age_ms = age_ms; });
}

// Holds the model and the view that shows it. The context property is set before the scene loads,
// because the Repeater's binding looks up session_model while it is being created. Callers check
// root() for null before they use the other methods.
class Model_cards {
public:
    explicit Model_cards(QList<Mirrored_session> sessions)
    {
        m_model.set_launchers({ bash_launcher() });
        m_model.set_sessions(std::move(sessions));
        m_view.set_dark_mode(true);
        m_view.engine().rootContext()->setContextProperty(u"session_model"_s, &m_model);
        m_root = m_view.load(model_scene);
    }

    QQuickItem* root() const { return m_root; }
    Mobile_qml_view& view() { return m_view; }
    Corvantic_mobile_session_model& model() { return m_model; }

    // Runs the scene's card_of, which walks the Repeater's items and compares session ids. It
    // returns null when no card matches, so callers assert on the result before reading from it.
    QQuickItem* card(QString const& session_id) const
    {
        QVariant found;
        EXPECT_TRUE(QMetaObject::invokeMethod(
            m_root, "card_of", Q_RETURN_ARG(QVariant, found), Q_ARG(QVariant, session_id)));
        return found.value<QQuickItem*>();
    }

    // The scene replaces the list through concat instead of changing it in place, so each read
    // gives the calls made so far, oldest first.
    QStringList calls() const { return m_root->property("calls").toStringList(); }

private:
    // The view is declared after the model and is therefore destroyed first. The QML context holds
    // a plain pointer to the model, and the reverse order would leave live bindings with a
    // dangling one.
    Corvantic_mobile_session_model m_model;
    Mobile_qml_view m_view;
    QQuickItem* m_root = nullptr;
};

// A missing item fails the test and yields an empty string, so a wrong object name cannot pass as
// an empty text.
QString text_of(QQuickItem* card, QString const& name)
{
    QQuickItem* const item = find_item(card, name);
    EXPECT_NE(item, nullptr) << name.toStdString();
    return item ? item->property("text").toString() : QString();
}

// isVisible() is the effective state, so an item inside a hidden parent counts as hidden too. The
// item must exist in either case: EXPECT_FALSE(shown(...)) also fails when the name is not found.
bool shown(QQuickItem* card, QString const& name)
{
    QQuickItem* const item = find_item(card, name);
    EXPECT_NE(item, nullptr) << name.toStdString();
    return item && item->isVisible();
}

// Created once and reused, so that a press and its later release come from the same device and
// belong to one touch sequence.
QPointingDevice* touch_screen()
{
    static QPointingDevice* const device = QTest::createTouchDevice();
    return device;
}

TEST(Session_card_from_the_model, shows_who_where_what_and_its_status)
{
    Model_cards cards({ working(u"a"_s) });
    ASSERT_NE(cards.root(), nullptr);
    QQuickItem* const card = cards.card(u"a"_s);
    ASSERT_NE(card, nullptr);
    EXPECT_EQ(card->objectName(), u"mobile_session_card"_s);

    // A blank manual title gives way to the agent's; the terminal's own is the second line.
    EXPECT_EQ(text_of(card, u"mobile_session_title"_s), u"Agent title"_s);
    EXPECT_EQ(text_of(card, u"mobile_session_actual_terminal_title"_s), u"vim main.cpp"_s);
    EXPECT_TRUE(shown(card, u"mobile_session_actual_terminal_title"_s));
    EXPECT_FALSE(shown(card, u"mobile_session_history_icon"_s));
    EXPECT_EQ(text_of(card, u"mobile_session_repository"_s), u"corvantic"_s);
    EXPECT_EQ(text_of(card, u"mobile_session_launcher_name"_s), u"Shell"_s);
    QQuickItem* const icon = find_item(card, u"mobile_session_launcher_icon"_s);
    ASSERT_NE(icon, nullptr);
    EXPECT_TRUE(icon->isVisible());
    // The URL is derived from the launcher's icon key "bash", which reaches the card through the
    // model.
    EXPECT_EQ(
        icon->property("icon_source").toUrl().toString(), u"qrc:/icons/shell-icons/bash.svg"_s);
    // The icon sits in the badge's height.
    EXPECT_DOUBLE_EQ(icon->property("icon_size").toDouble(), 20.0);

    // The model's facts composed into the word the status badge shows on its own.
    QQuickItem* const activity = find_item(card, u"mobile_session_activity"_s);
    ASSERT_NE(activity, nullptr);
    EXPECT_TRUE(activity->isVisible());
    EXPECT_EQ(activity->property("text").toString(), u"Working"_s);
    EXPECT_EQ(activity->property("notice_class").toString(), u"working"_s);
    EXPECT_FALSE(shown(card, u"mobile_session_history_label"_s));
    QQuickItem* const mark = find_item(card, u"mobile_session_notice_mark"_s);
    ASSERT_NE(mark, nullptr);
    EXPECT_TRUE(mark->isVisible());
    EXPECT_DOUBLE_EQ(mark->width(), 3.0);
    // The edge mark takes the colour of the "working" notice class checked above.
    EXPECT_TRUE(same_colour(colour_of(card, "mark_color"), QColor(u"#2478ff"_s)));
    QQuickItem* const indicator = find_item(card, u"mobile_session_notice_indicator"_s);
    ASSERT_NE(indicator, nullptr);
    // The delegate is 440 wide, so the indicator has to be 438.
    EXPECT_DOUBLE_EQ(indicator->width(), card->width() - 2);
    EXPECT_DOUBLE_EQ(indicator->property("pill_radius").toDouble(), 5.0);

    // The text counts one fewer than task_count: working() sets 5 and the card says 4.
    EXPECT_EQ(text_of(card, u"mobile_session_task_count"_s), u"4 delegated tasks"_s);
    EXPECT_TRUE(shown(card, u"mobile_session_read_only"_s));
    EXPECT_FALSE(shown(card, u"mobile_session_needs_attention"_s));
    EXPECT_FALSE(shown(card, u"mobile_session_update_age"_s));
    // A live session's diagnostic shows; an end status only for historical ones.
    EXPECT_TRUE(shown(card, u"mobile_session_end_row"_s));
    // working() does not set this text; it comes from the sample session behind live().
    EXPECT_EQ(text_of(card, u"mobile_session_diagnostic"_s), u"compiling"_s);
    EXPECT_FALSE(shown(card, u"mobile_session_end_status"_s));
    EXPECT_FALSE(shown(card, u"mobile_session_action_status"_s));
    EXPECT_TRUE(same_colour(
        colour_of(card, "color"), cards.view().globals_colour("panel_primary_background")));
    EXPECT_GE(card->height(), 48.0);

    // A tap opens; a hold starts a selection of the live group and its release adds nothing.
    cards.view().tap(card);
    // The whole list is compared, so a tap that also started a selection would fail here.
    EXPECT_EVENTUALLY((cards.calls()) == (QStringList { u"open:"_s + live(u"a"_s).session_id }));
    // Touch points are given in window coordinates, so the card's centre is mapped out of its own
    // coordinate system first.
    QPoint const point = card->mapToScene(QPointF(card->width() / 2, card->height() / 2)).toPoint();
    // The temporary event sequence sends its events when it is destroyed at the end of the
    // statement. This delivers the press alone, and the finger stays down until the release below.
    QTest::touchEvent(&cards.view().view(), touch_screen()).press(0, point);
    QString const selection = u"select:"_s + live(u"a"_s).action_target_key + u":live:true"_s;
    // value(1) gives an empty string while the list has only the tap's entry, so polling is fine
    // before the hold has been recognised.
    EXPECT_EVENTUALLY((cards.calls().value(1)) == (selection));
    QTest::touchEvent(&cards.view().view(), touch_screen()).release(0, point);
    // That nothing more arrives can only be shown by waiting a fixed time. EXPECT_EVENTUALLY would
    // succeed at once, since the size is already 2, and would miss a late open call.
    QTest::qWait(100);
    EXPECT_EQ(cards.calls().size(), 2);
}

TEST(Session_card_from_the_model, advances_a_stalled_sessions_silence_until_the_model_speaks)
{
    // 200'000 ms is 3.33 minutes, which the card rounds to 3.
    Model_cards cards({ stalled(u"s"_s, 200'000) });
    ASSERT_NE(cards.root(), nullptr);
    QQuickItem* const card = cards.card(u"s"_s);
    ASSERT_NE(card, nullptr);
    EXPECT_EQ(card->property("liveness").toInt(), 3);
    QQuickItem* const age = find_item(card, u"mobile_session_update_age"_s);
    ASSERT_NE(age, nullptr);
    EXPECT_TRUE(age->isVisible());
    EXPECT_EQ(age->property("text").toString(), u"No session update \u00b7 3 minutes ago"_s);
    EXPECT_TRUE(
        same_colour(colour_of(age, "color"), cards.view().theme_colour("accent_red_light")));
    EXPECT_TRUE(age->property("font").value<QFont>().bold());

    QObject* const timer = find_object(card, u"mobile_session_elapsed_timer"_s);
    ASSERT_NE(timer, nullptr);
    EXPECT_TRUE(timer->property("running").toBool());
    EXPECT_EQ(timer->property("interval").toInt(), 30000);
    // Emits the timer's signal by hand instead of waiting 30 seconds. The card adds one interval
    // to its local advance: 200'000 + 30'000 = 230'000 ms, or 3.83 minutes, which rounds to 4.
    ASSERT_TRUE(QMetaObject::invokeMethod(timer, "triggered"));
    EXPECT_DOUBLE_EQ(card->property("status_age_advance_ms").toDouble(), 30000.0);
    EXPECT_EQ(age->property("text").toString(), u"No session update \u00b7 4 minutes ago"_s);

    // A new age from the model starts the local advance again.
    cards.model().set_sessions({ stalled(u"s"_s, 400'000) });
    // The update has to reach the existing delegate. If the Repeater built a new card, the age and
    // timer pointers taken above would no longer belong to the one on show.
    EXPECT_EQ(cards.card(u"s"_s), card);
    EXPECT_DOUBLE_EQ(card->property("status_age_advance_ms").toDouble(), 0.0);
    // 400'000 ms is 6.67 minutes and rounds to 7. Had the old 30'000 ms advance been kept, the sum
    // would be 7.17 minutes and read the same, which is why the advance is checked on its own.
    EXPECT_EQ(age->property("text").toString(), u"No session update \u00b7 7 minutes ago"_s);

    // Beyond the hour the reading steps every five minutes.
    cards.model().set_sessions({ stalled(u"s"_s, 4'000'000) });
    // 4'000'000 ms is 66.7 minutes, past the hour, so the interval grows from 30 seconds to 5
    // minutes. In hours it is 1.11, which rounds to one.
    EXPECT_EQ(timer->property("interval").toInt(), 300000);
    EXPECT_EQ(age->property("text").toString(), u"No session update \u00b7 an hour ago"_s);
}

// One session and what its card has to show. An empty word means that the item must exist but be
// hidden, and tap_call is the part of the expected call that follows the action target key.
struct History_case {
    char const* name;
    Mirrored_session session;
    QString history_label; // empty: hidden
    QString activity_word; // empty: the badge is hidden
    QString end_word; // empty: hidden
    // Whether the text is shown, not whether the session has one: the resumable_failed row carries
    // "worker lost" and still expects it hidden.
    bool diagnostic;
    QString tap_call;
};

// Lets GoogleTest print a row by its name when a test fails, instead of dumping the bytes of the
// struct.
std::ostream& operator<<(std::ostream& out, History_case const& value)
{
    return out << value.name;
}

class Session_card_history : public ::testing::TestWithParam<History_case> { };

TEST_P(Session_card_history, tells_how_the_session_ended)
{
    History_case const& value = GetParam();
    Model_cards cards({ value.session });
    ASSERT_NE(cards.root(), nullptr);
    QQuickItem* const card = cards.card(value.session.session_id);
    ASSERT_NE(card, nullptr);
    EXPECT_TRUE(shown(card, u"mobile_session_history_icon"_s));
    // Visibility is compared in both directions, so a label that shows up where the row expects
    // none fails as well. The text is read only when one is expected.
    EXPECT_EQ(shown(card, u"mobile_session_history_label"_s), !value.history_label.isEmpty());
    if (!value.history_label.isEmpty()) {
        EXPECT_EQ(text_of(card, u"mobile_session_history_label"_s), value.history_label);
    }
    EXPECT_EQ(shown(card, u"mobile_session_activity"_s), !value.activity_word.isEmpty());
    if (!value.activity_word.isEmpty()) {
        EXPECT_EQ(text_of(card, u"mobile_session_activity"_s), value.activity_word);
    }
    // Kept in a variable because its visibility is needed again below, for the width limit that
    // applies next to a diagnostic.
    QQuickItem* const end_status = find_item(card, u"mobile_session_end_status"_s);
    ASSERT_NE(end_status, nullptr);
    EXPECT_EQ(end_status->isVisible(), !value.end_word.isEmpty());
    if (!value.end_word.isEmpty()) {
        EXPECT_EQ(end_status->property("text").toString(), value.end_word);
    }
    EXPECT_EQ(shown(card, u"mobile_session_diagnostic"_s), value.diagnostic);
    if (value.diagnostic) {
        EXPECT_EQ(text_of(card, u"mobile_session_diagnostic"_s), value.session.diagnostic_preview);
        // The end status may take at most half the card, which leaves room for the diagnostic
        // beside it. Only the non_resumable_interrupted row shows both and gets here.
        if (end_status->isVisible()) {
            EXPECT_LE(end_status->width(), card->width() / 2);
        }
    }
    EXPECT_FALSE(shown(card, u"mobile_session_update_age"_s));
    EXPECT_TRUE(same_colour(colour_of(card, "color"), cards.view().theme_colour("surface_bright")));

    // Historical rows select on tap.
    cards.view().tap(card);
    // For the resumable rows this gives "select:", the session's key and ":resumable:true", in the
    // form the scene's selection handler writes.
    QString const call = u"select:"_s + value.session.action_target_key + value.tap_call;
    EXPECT_EVENTUALLY((cards.calls()) == (QStringList { call }));
}

// The same failed lifecycle is told in two ways: a resumable session has it as the end word beside
// its history label, an ended one has it in the activity badge with no label. The group "other"
// comes back from a tap as "ended". The row names become part of the test names, so they must be
// unique and use only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Groups, Session_card_history,
    ::testing::Values(
        History_case { "resumable_failed",
            historical(u"r"_s, u"resumable"_s, Session_lifecycle::failed, u"worker lost"_s),
            u"Resumable"_s, {}, u"Failed"_s, false, u":resumable:true"_s },
        History_case { "resumable_closed",
            historical(u"c"_s, u"resumable"_s, Session_lifecycle::closed, QString()),
            u"Resumable"_s, {}, {}, false, u":resumable:true"_s },
        History_case { "non_resumable_interrupted",
            historical(u"n"_s, u"non_resumable"_s, Session_lifecycle::interrupted,
                u"stopped by the desktop"_s),
            u"Non-resumable"_s, {}, u"Interrupted"_s, true, u":non_resumable:true"_s },
        History_case { "ended_failed",
            historical(u"e"_s, u"other"_s, Session_lifecycle::failed, u"out of memory"_s), {},
            u"Failed"_s, {}, true, u":ended:true"_s }),
    [](::testing::TestParamInfo<History_case> const& row) { return std::string(row.param.name); });

// ---- cards of plain values: the states the page lays over a row ----

QByteArray plain_card_scene(QByteArray const& members)
{
    // The row's roles as plain values; a member given by the test replaces its default.
    std::vector<std::pair<QByteArray, QByteArray>> const defaults { { "session_id", "'s'" },
        { "session_title", "'Plain'" }, { "repository_name", "'repo'" }, { "launcher_name", "''" },
        { "account_accent", "'transparent'" }, { "launcher_icon_key", "'terminal'" },
        { "launcher_presentation_available", "false" }, { "terminal_state_label", "'running'" },
        { "session_status_snapshot",
            "({ session_id: 's', lifecycle: 'running', phase: 'working', phase_evidence: "
            "'confirmed', observation_degraded: false })" },
        { "diagnostic", "''" }, { "activity_age_ms", "-1" }, { "liveness", "0" },
        { "needs_attention", "false" }, { "task_count_known", "false" }, { "task_count", "0" },
        { "read_only", "false" }, { "action_target_key", "'target'" },
        { "session_group", "'live'" } };
    QByteArray body;
    // QML rejects a property that is assigned twice in one object, so a default is left out when
    // the test's text already names it. The colon in the search keeps task_count apart from
    // task_count_known.
    for (auto const& [name, value] : defaults) {
        if (!members.contains(name + ":"))
            body += "    " + name + ": " + value + "\n";
    }
    // The alias on the root is how the tests get hold of the card, through root->property("card").
    // The test's members go inside the card itself, so they can declare new properties and
    // handlers there.
    return mobile_scene("Item { width: 480; height: 400\n  property alias card: card\n"
                        "  MobileSessionCard { id: card; x: 10; y: 10; width: 440\n"
        + body + "    " + members + "\n  }\n}\n");
}

TEST(Session_card_titles, pick_the_two_lines_from_the_title_sources)
{
    Mobile_qml_view view;
    QQuickItem* const root = view.load(plain_card_scene({}));
    ASSERT_NE(root, nullptr);
    auto* const card = root->property("card").value<QQuickItem*>();
    struct Row {
        QVariant sources;
        QString title;
        QString primary;
        QString secondary;
    };
    // Blank sources are skipped and the first two usable ones become the lines. " Mine " is
    // trimmed and pushes the agent title to the second line, so "N" is dropped. With no usable
    // source the fallback title stands alone. A version 1 map and an empty map both leave the
    // session title, which is passed on untrimmed, as the last row shows with its two blanks.
    for (Row const& row : std::vector<Row> {
             { titles(u" "_s, u"A"_s, u"N"_s), u"Plain"_s, u"A"_s, u"N"_s },
             { titles(u" Mine "_s, u"A"_s, u"N"_s), u"Plain"_s, u"Mine"_s, u"A"_s },
             { titles(QString(), u" "_s, QString()), u"Plain"_s, u"Fallback"_s, QString() },
             { QVariantMap { { u"version"_s, 1 }, { u"agent_title"_s, u"A"_s } }, u"Plain"_s,
                 u"Plain"_s, QString() },
             { QVariantMap(), u"  "_s, u"  "_s, QString() },
         }) {
        // One card serves all rows, so both inputs are set each time; otherwise a row would
        // inherit the title or the sources of the one before.
        card->setProperty("session_title", row.title);
        card->setProperty("session_title_sources", row.sources);
        EXPECT_EQ(text_of(card, u"mobile_session_title"_s), row.primary);
        EXPECT_EQ(text_of(card, u"mobile_session_actual_terminal_title"_s), row.secondary);
        EXPECT_EQ(shown(card, u"mobile_session_actual_terminal_title"_s), !row.secondary.isEmpty());
    }
}

TEST(Session_card_elapsed_text, says_how_long_ago)
{
    Mobile_qml_view view;
    QQuickItem* const root = view.load(plain_card_scene({}));
    ASSERT_NE(root, nullptr);
    auto* const card = root->property("card").value<QQuickItem*>();
    struct Row {
        double age_ms;
        QString text;
    };
    // The rows sit on both sides of the limits. -1 stands for an unknown age and gives no text.
    // Units are rounded, not cut off: 90'000 ms is 1.5 minutes and reads 2, 3'569'000 ms is 59.48
    // minutes and reads 59, while 3'570'000 ms is 59.5 and becomes an hour. In the same way 1.5
    // hours reads 2, and 23.5 hours is already yesterday.
    for (Row const& row :
        std::vector<Row> { { -1, QString() }, { 0, u"just now"_s }, { 44'999, u"just now"_s },
            { 45'000, u"a minute ago"_s }, { 89'000, u"a minute ago"_s },
            { 90'000, u"2 minutes ago"_s }, { 3'569'000, u"59 minutes ago"_s },
            { 3'570'000, u"an hour ago"_s }, { 5'400'000, u"2 hours ago"_s },
            { 84'600'000, u"yesterday"_s }, { 3.0 * 86'400'000, u"3 days ago"_s } }) {
        QVariant text;
        ASSERT_TRUE(QMetaObject::invokeMethod(
            card, "elapsed_text", Q_RETURN_ARG(QVariant, text), Q_ARG(QVariant, row.age_ms)));
        EXPECT_EQ(text.toString(), row.text) << row.age_ms;
    }
    // The local advance counts in.
    card->setProperty("status_age_advance_ms", 60'000);
    QVariant text;
    ASSERT_TRUE(QMetaObject::invokeMethod(
        card, "elapsed_text", Q_RETURN_ARG(QVariant, text), Q_ARG(QVariant, 30'000)));
    EXPECT_EQ(text.toString(), u"2 minutes ago"_s);
}

TEST(Session_card_silence, a_quiet_session_of_unknown_age_runs_no_timer)
{
    Mobile_qml_view view;
    // The age keeps its default of -1, so there is nothing to count forward: the text has no time
    // part and the timer stays off. Liveness 2 is shown in plain grey, unlike the bold red of
    // liveness 3 in the stalled test.
    QQuickItem* const root = view.load(plain_card_scene("liveness: 2"));
    ASSERT_NE(root, nullptr);
    auto* const card = root->property("card").value<QQuickItem*>();
    QQuickItem* const age = find_item(card, u"mobile_session_update_age"_s);
    ASSERT_NE(age, nullptr);
    EXPECT_TRUE(age->isVisible());
    EXPECT_EQ(age->property("text").toString(), u"No session update"_s);
    EXPECT_TRUE(same_colour(colour_of(age, "color"), view.globals_colour("disabled_text")));
    EXPECT_FALSE(age->property("font").value<QFont>().bold());
    QObject* const timer = find_object(card, u"mobile_session_elapsed_timer"_s);
    ASSERT_NE(timer, nullptr);
    EXPECT_FALSE(timer->property("running").toBool());
    // Historical cards never show it.
    card->setProperty("activity_age_ms", 100'000);
    EXPECT_TRUE(timer->property("running").toBool());
    card->setProperty("session_group", u"resumable"_s);
    EXPECT_FALSE(age->isVisible());
    EXPECT_FALSE(timer->property("running").toBool());
}

TEST(Session_card_marks, attention_shows_only_where_the_observation_holds)
{
    Mobile_qml_view view;
    // needs_attention stays true for the whole test; only the status snapshot changes, so each
    // difference below comes from the snapshot. The default one is in the working phase, which is
    // the status that holds the badge at first.
    QQuickItem* const root = view.load(plain_card_scene("needs_attention: true"));
    ASSERT_NE(root, nullptr);
    auto* const card = root->property("card").value<QQuickItem*>();
    auto* const border = card->property("border").value<QObject*>();
    QColor const orange = view.theme_colour("accent_orange");
    // Another status holds the badge: the separate mark keeps the attention in sight.
    EXPECT_TRUE(same_colour(colour_of(border, "color"), orange));
    EXPECT_TRUE(shown(card, u"mobile_session_needs_attention"_s));
    EXPECT_EQ(text_of(card, u"mobile_session_needs_attention"_s), u"Needs you"_s);

    // The badge already says it: no duplicate.
    card->setProperty("session_status_snapshot",
        QVariantMap { { u"session_id"_s, u"s"_s }, { u"lifecycle"_s, u"running"_s },
            { u"attention"_s, u"permission_required"_s } });
    EXPECT_EQ(text_of(card, u"mobile_session_activity"_s), u"Needs you"_s);
    EXPECT_FALSE(shown(card, u"mobile_session_needs_attention"_s));
    EXPECT_TRUE(same_colour(colour_of(border, "color"), orange));

    // A degraded observation claims nothing.
    card->setProperty("session_status_snapshot",
        QVariantMap { { u"session_id"_s, u"s"_s }, { u"lifecycle"_s, u"running"_s },
            { u"observation_degraded"_s, true } });
    EXPECT_FALSE(shown(card, u"mobile_session_needs_attention"_s));
    // The orange border is withdrawn together with the mark, although needs_attention is still
    // true.
    EXPECT_TRUE(same_colour(colour_of(border, "color"), view.globals_colour("separator_line")));
    EXPECT_TRUE(same_colour(colour_of(card, "mark_color"), QColor(u"#f5e1bc"_s)));

    // A status of class "none" has no edge mark.
    card->setProperty("session_status_snapshot",
        QVariantMap { { u"session_id"_s, u"s"_s }, { u"lifecycle"_s, u"running"_s } });
    EXPECT_FALSE(shown(card, u"mobile_session_notice_mark"_s));
}

TEST(Session_card_marks, a_pending_removal_dims_the_card_but_keeps_its_taps)
{
    Mobile_qml_view view;
    // calls is declared on the card, not on the root, so it is read from the card below. Naming
    // launcher_presentation_available here also removes its false default from the scene.
    QQuickItem* const root = view.load(plain_card_scene(
        "property var calls: []\n"
        "    launcher_presentation_available: true\n"
        "    onOpen_requested: session_id => calls = calls.concat(['open:' + session_id])"));
    ASSERT_NE(root, nullptr);
    auto* const card = root->property("card").value<QQuickItem*>();
    // Both flags are set on purpose: a pending removal takes precedence over blocked, which is why
    // interaction_blocked has to stay false and the tap still opens.
    card->setProperty(
        "action_state", QVariantMap { { u"removal_pending"_s, true }, { u"blocked"_s, true } });
    EXPECT_TRUE(card->property("action_removal_pending").toBool());
    EXPECT_FALSE(card->property("interaction_blocked").toBool());
    EXPECT_TRUE(same_colour(colour_of(card, "color"), view.theme_colour("panel_background")));
    auto* const border = card->property("border").value<QObject*>();
    EXPECT_TRUE(same_colour(colour_of(border, "color"), view.theme_colour("text_disabled")));
    QQuickItem* const title = find_item(card, u"mobile_session_title"_s);
    EXPECT_TRUE(same_colour(colour_of(title, "color"), view.globals_colour("disabled_text")));
    EXPECT_DOUBLE_EQ(find_item(card, u"mobile_session_launcher_icon"_s)->opacity(), 0.55);
    EXPECT_DOUBLE_EQ(find_item(card, u"mobile_session_notice_indicator"_s)->opacity(), 0.62);
    EXPECT_DOUBLE_EQ(find_item(card, u"mobile_session_activity"_s)->opacity(), 0.62);
    EXPECT_TRUE(shown(card, u"mobile_session_removal_pending_overlay"_s));
    EXPECT_FALSE(shown(card, u"mobile_session_action_status"_s));
    view.tap(card);
    EXPECT_EVENTUALLY((card->property("calls").toStringList()) == (QStringList { u"open:s"_s }));

    // Blocked without a pending removal: taps do nothing.
    card->setProperty("action_state", QVariantMap { { u"blocked"_s, true } });
    EXPECT_TRUE(card->property("interaction_blocked").toBool());
    view.tap(card);
    QTest::qWait(100);
    // The one entry is from the tap during the pending removal. The fixed wait before it gives a
    // wrongly accepted tap time to arrive.
    EXPECT_EQ(card->property("calls").toStringList().size(), 1);

    // An action in flight shows on the card.
    card->setProperty(
        "action_state", QVariantMap { { u"pending"_s, true }, { u"action"_s, u"end"_s } });
    EXPECT_TRUE(shown(card, u"mobile_session_action_status"_s));
}

// The parameter is the dark mode flag.
class Session_card_backgrounds : public ::testing::TestWithParam<bool> { };

TEST_P(Session_card_backgrounds, follow_the_mode)
{
    bool const dark = GetParam();
    Mobile_qml_view view;
    view.set_dark_mode(dark);
    QQuickItem* const root = view.load(plain_card_scene({}));
    ASSERT_NE(root, nullptr);
    auto* const card = root->property("card").value<QQuickItem*>();
    EXPECT_TRUE(same_colour(colour_of(card, "color"),
        dark ? view.globals_colour("panel_primary_background") : QColor(u"#ffffff"_s)));
    // The same card moves from the default live group to ended, so the change of background comes
    // from the group alone in either mode.
    card->setProperty("session_group", u"ended"_s);
    EXPECT_TRUE(same_colour(colour_of(card, "color"),
        dark ? view.theme_colour("surface_bright") : QColor(u"#e4e5e6"_s)));
}

// Bool() runs the test once with false and once with true, and mode_name supplies the suffix of
// each test's name.
INSTANTIATE_TEST_SUITE_P(Modes, Session_card_backgrounds, ::testing::Bool(), mode_name);

} // namespace
