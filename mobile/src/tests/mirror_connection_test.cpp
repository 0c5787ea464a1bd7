// The mirror's connection state, attention reports and resets, read from QML.
#include "mobile/src/tests/mirror_fixture.h"
#include "mobile/src/tests/session_samples.h"

#include <QSignalSpy>

#include <functional>
#include <gtest/gtest.h>
#include <limits>
#include <utility>

namespace corvantic_mobile::testing {
namespace {

using namespace Qt::StringLiterals;
namespace samples = mirrored_samples;

// Two sessions, two repositories with the first selected, and session actions ready.
void show_a_desktop(Mirror_fixture& f)
{
    // The connection goes first because readiness depends on it:
    // session_actions_stay_unready_until_the_connection_is_online expects a ready report made
    // while offline to leave the actions unready even after going online.
    f.go_online();
    Q_EMIT f.source().session_actions_state_changed(true, false, QString());
    Q_EMIT f.source().sessions_changed(
        { session_samples::live(u"session-a"_s), session_samples::live(u"session-b"_s) });
    // Both repositories are published before one is chosen, so the selection names an entry of the
    // current list. Later cases rely on repository 1 being the selected one and repository 2 being
    // the spare.
    f.publish_repositories({ samples::repository(1), samples::repository(2) });
    f.mirror().select_repository(samples::repository(1).repository_id);
}

// One reported state with the string QML reads for it and whether the sessions, repositories and
// selection survive it. Readiness of the session actions is not part of the row, since the test
// derives it from the state being online.
struct Connection_case {
    Connection_state state;
    char const* label;
    bool keeps_presentation;
};

class Mirror_connection_state : public Mirror_fixture,
                                public ::testing::WithParamInterface<Connection_case> { };

// Each row starts from the same online desktop and sends a single connection report, so whatever
// the probe and the spies show afterwards comes from that report alone.
TEST_P(Mirror_connection_state, keeps_or_clears_what_belongs_to_the_desktop)
{
    Connection_case const& row = GetParam();
    show_a_desktop(*this);
    // A bare name reads the mirror property of that name, while an entry with a colon gives the
    // probe a property of its own fed by the expression. The model counts need the second form
    // because they sit one level below the mirror.
    auto const probe = bind(
        { u"connection_state"_s, u"online"_s, u"session_actions_ready"_s, u"selected_repository"_s,
            u"installation_name"_s, u"session_count: corvantic_mirror.session_model.count"_s,
            u"repository_count: corvantic_mirror.repository_model.count"_s });
    // The actions must be ready beforehand, or the later check that they became unready would pass
    // without any change having happened.
    ASSERT_TRUE(probe->property("session_actions_ready").toBool());
    // The spies are attached after show_a_desktop, so the signals raised during set-up stay out of
    // the counts below.
    QSignalSpy actions(&mirror(), &Corvantic_mobile_mirror::session_actions_state_changed);
    QSignalSpy connection(&mirror(), &Corvantic_mobile_mirror::connection_changed);

    Q_EMIT source().connection_changed(row.state, u"Workshop"_s, Connection_link {});

    // Going offline and clearing are separate effects: connecting, searching and offline make the
    // actions unready but keep the presentation, while unpaired, revoked and superseded do both.
    bool const online = row.state == Connection_state::online;
    EXPECT_EQ(probe->property("connection_state").toString(), QString::fromLatin1(row.label));
    EXPECT_EQ(probe->property("online").toBool(), online);
    EXPECT_EQ(probe->property("installation_name").toString(), u"Workshop"_s);
    EXPECT_EQ(probe->property("session_actions_ready").toBool(), online);
    // Once for going offline, once more for the reset.
    EXPECT_EQ(actions.count(), online ? 0 : (row.keeps_presentation ? 1 : 2));
    // The rows that also clear the presentation must still announce the connection once, so the
    // reset may not add a second connection_changed of its own.
    EXPECT_EQ(connection.count(), 1);
    // The 2 is the number of sessions show_a_desktop sends; a state that drops the presentation
    // must empty the model itself, not just hide it.
    EXPECT_EQ(probe->property("session_count").toInt(), row.keeps_presentation ? 2 : 0);
    EXPECT_EQ(probe->property("repository_count").toInt(), row.keeps_presentation ? 2 : 0);
    EXPECT_EQ(probe->property("selected_repository").toMap().isEmpty(), !row.keeps_presentation);
}

// The split follows whether the phone still belongs to a desktop: a lost or pending connection
// keeps what was last shown, while unpaired, revoked and superseded remove it. A new
// Connection_state value needs its own row here, as nothing in the test enumerates the type.
INSTANTIATE_TEST_SUITE_P(States, Mirror_connection_state,
    ::testing::Values(Connection_case { Connection_state::unpaired, "unpaired", false },
        Connection_case { Connection_state::connecting, "connecting", true },
        Connection_case { Connection_state::searching, "searching", true },
        Connection_case { Connection_state::online, "online", true },
        Connection_case { Connection_state::offline, "offline", true },
        Connection_case { Connection_state::revoked, "revoked", false },
        Connection_case { Connection_state::superseded, "superseded", false }));

using Mirror_connection = Mirror_fixture;

// Readiness takes both an online connection and a ready report that arrives while online; the test
// offers them in the wrong order first and then in the right one.
TEST_F(Mirror_connection, session_actions_stay_unready_until_the_connection_is_online)
{
    auto const probe = bind({ u"session_actions_ready"_s, u"session_actions_pending"_s,
        u"session_actions_disabled_reason"_s });
    Q_EMIT source().connection_changed(Connection_state::offline, QString(), Connection_link {});
    // Only the ready flag is held back while offline. The pending flag and the reason from the
    // same report pass through, so QML can still explain why the actions are disabled.
    Q_EMIT source().session_actions_state_changed(true, true, u"Waiting."_s);
    EXPECT_FALSE(probe->property("session_actions_ready").toBool());
    EXPECT_TRUE(probe->property("session_actions_pending").toBool());
    EXPECT_EQ(probe->property("session_actions_disabled_reason").toString(), u"Waiting."_s);

    go_online();
    // Going online does not revive the report made while offline; the source has to report again
    // before the actions become ready.
    EXPECT_FALSE(probe->property("session_actions_ready").toBool());
    Q_EMIT source().session_actions_state_changed(true, false, QString());
    EXPECT_TRUE(probe->property("session_actions_ready").toBool());
}

// The probe is bound once and read after each report, so the checks also show that the QML
// bindings are notified of the changes, not just that the getters return new values.
TEST_F(Mirror_connection, link_and_choices_reach_qml)
{
    auto const probe = bind({ u"connection_carrier"_s, u"connection_desktop_address"_s,
        u"authorized_connection_carriers"_s, u"pending_connection_carriers"_s,
        u"selected_connection_carrier"_s, u"connection_switch_available"_s,
        u"automatic_connection_routing"_s });
    // Before the first connection report the carrier is an empty string, not the name of some
    // default carrier.
    EXPECT_EQ(probe->property("connection_carrier").toString(), QString());
    Q_EMIT source().connection_changed(Connection_state::online, u"Studio"_s,
        Connection_link { Connection_carrier::relay, QString() });
    EXPECT_EQ(probe->property("connection_carrier").toString(), u"relay"_s);
    // State and desktop name equal those of the previous report and only the link differs. A
    // mirror that compared just state and name would leave the carrier at relay here.
    Q_EMIT source().connection_changed(
        Connection_state::online, u"Studio"_s, samples::local_link());
    EXPECT_EQ(probe->property("connection_carrier").toString(), u"local"_s);
    EXPECT_EQ(
        probe->property("connection_desktop_address").toString(), samples::local_link().address);

    // The authorized list comes before the pending one. The two differ, as do the selected carrier
    // and the pending one, so swapped arguments would show in the checks below.
    Q_EMIT source().connection_choices_changed(
        { u"local"_s, u"relay"_s }, { u"relay"_s }, u"local"_s, true, true);
    EXPECT_EQ(probe->property("authorized_connection_carriers").toStringList(),
        QStringList({ u"local"_s, u"relay"_s }));
    EXPECT_EQ(
        probe->property("pending_connection_carriers").toStringList(), QStringList({ u"relay"_s }));
    EXPECT_EQ(probe->property("selected_connection_carrier").toString(), u"local"_s);
    EXPECT_TRUE(probe->property("connection_switch_available").toBool());
    EXPECT_TRUE(probe->property("automatic_connection_routing").toBool());
}

// Attention feeds: each event is (sequence, event id).
using Attention_event = std::pair<quint64, char const*>;

// Builds the map that session_attention_changed carries. The events need not be sorted or lie
// within last_sequence, which lets the rows below send old, future and out-of-order ones.
QVariantMap attention_feed(
    QString const& epoch, quint64 last_sequence, QList<Attention_event> const& events = {})
{
    QVariantList list;
    for (auto const& [sequence, id] : events) {
        // Only the sequence and the event id vary; the other fields are fixed so that
        // attention_requests_carry_the_event can check them by value. Sequences are stored as
        // quint64 and working_ms as qint64, so neither is narrowed on its way into the variant.
        list.append(QVariantMap { { u"sequence"_s, QVariant::fromValue(sequence) },
            { u"event_id"_s, QString::fromLatin1(id) }, { u"session_id"_s, u"session-a"_s },
            { u"title"_s, u"Fix the parser"_s }, { u"kind"_s, u"awaiting_input"_s },
            { u"episode_id"_s, u"episode-1"_s }, { u"working_ms"_s, qint64 { 90'000 } } });
    }
    return { { u"epoch"_s, epoch }, { u"last_sequence"_s, QVariant::fromValue(last_sequence) },
        { u"events"_s, list } };
}

// The feeds are sent in order to one mirror, and reported lists the event ids expected over the
// whole run, in the order they are requested.
struct Attention_case {
    // Becomes the suffix of the generated test name, so it must be unique within the table and
    // hold only letters, digits and underscores, as googletest requires.
    char const* name;
    QList<QVariantMap> feeds;
    QStringList reported;
    // Resets the presentation between the first and second feed; rows that leave it out run
    // without a reset.
    bool reset_after_first = false;
};

class Mirror_attention : public Mirror_fixture,
                         public ::testing::WithParamInterface<Attention_case> { };

// This is 2 to the power of 63, the first value a signed 64-bit integer cannot hold. In its row,
// high + 1 lies between the stored high and the new high + 2 and is reported, while 1 lies below
// high and is not.
quint64 constexpr high = quint64 { 1 } << 63;

// The first feed of an epoch only sets the baseline. After that an event is reported when its
// sequence is above the stored one and not above the feed's last_sequence: going from 2 to 5,
// events 4, 3 and 5 are reported in list order, while 2 is old and 6 lies ahead.
TEST_P(Mirror_attention, reports_exactly_the_new_events_of_the_epoch)
{
    Attention_case const& row = GetParam();
    QSignalSpy requested(&mirror(), &Corvantic_mobile_mirror::session_attention_requested);
    for (qsizetype i = 0; i < row.feeds.size(); ++i) {
        Q_EMIT source().session_attention_changed(row.feeds[i]);
        // The reset comes after the first baseline is stored, so it has something to discard. Feed
        // 4 then sets a new baseline and stays silent about event 3, and feed 5 reports event 5.
        if (i == 0 && row.reset_after_first)
            mirror().reset_session_presentation();
    }
    QStringList reported;
    // Argument 5 is the event id, which is enough to tell the events apart; the other arguments
    // are checked in attention_requests_carry_the_event.
    for (QList<QVariant> const& arguments : requested)
        reported.append(arguments.at(5).toString());
    EXPECT_EQ(reported, row.reported);
}

// Several rows need a third feed, because a wrongly stored baseline shows only in the next one.
// After 5, a feed ending at 3 must not be stored, or event 4 would be reported by the feed ending
// at 6. Likewise the feed with an empty epoch and sequence 9 must leave epoch-a at 2, or event 3
// would be lost. A new epoch does replace the baseline: epoch-b starts at 5, so only event 6 is
// reported.
INSTANTIATE_TEST_SUITE_P(Feeds, Mirror_attention,
    ::testing::Values(Attention_case { "new_epoch_is_a_baseline",
                          { attention_feed(u"epoch-a"_s, 5, { { 3, "a" }, { 5, "b" } }) }, {} },
        Attention_case { "same_epoch_reports_in_list_order",
            { attention_feed(u"epoch-a"_s, 2),
                attention_feed(u"epoch-a"_s, 5,
                    { { 4, "d" }, { 3, "c" }, { 2, "old" }, { 6, "future" }, { 5, "e" } }) },
            { u"d"_s, u"c"_s, u"e"_s } },
        Attention_case { "equal_sequence_changes_nothing",
            { attention_feed(u"epoch-a"_s, 5), attention_feed(u"epoch-a"_s, 5, { { 5, "x" } }),
                attention_feed(u"epoch-a"_s, 6, { { 5, "x" }, { 6, "y" } }) },
            { u"y"_s } },
        Attention_case { "lower_sequence_is_not_stored",
            { attention_feed(u"epoch-a"_s, 5), attention_feed(u"epoch-a"_s, 3, { { 3, "x" } }),
                attention_feed(u"epoch-a"_s, 6, { { 4, "p" }, { 6, "q" } }) },
            { u"q"_s } },
        Attention_case { "another_epoch_is_a_new_baseline",
            { attention_feed(u"epoch-a"_s, 2), attention_feed(u"epoch-b"_s, 5, { { 4, "x" } }),
                attention_feed(u"epoch-b"_s, 6, { { 5, "x" }, { 6, "y" } }) },
            { u"y"_s } },
        Attention_case { "empty_epoch_is_ignored",
            { attention_feed(u"epoch-a"_s, 2), attention_feed(QString(), 9, { { 5, "x" } }),
                attention_feed(u"epoch-a"_s, 4, { { 3, "y" } }) },
            { u"y"_s } },
        Attention_case { "sequences_compare_unsigned",
            { attention_feed(u"epoch-a"_s, high),
                attention_feed(u"epoch-a"_s, high + 2, { { high + 1, "a" }, { 1, "low" } }) },
            { u"a"_s } },
        Attention_case { "a_reset_makes_the_next_feed_a_baseline",
            { attention_feed(u"epoch-a"_s, 2), attention_feed(u"epoch-a"_s, 4, { { 3, "x" } }),
                attention_feed(u"epoch-a"_s, 5, { { 5, "y" } }) },
            { u"y"_s }, true }),
    [](auto const& row) { return std::string(row.param.name); });

TEST_F(Mirror_connection, attention_requests_carry_the_event)
{
    QSignalSpy requested(&mirror(), &Corvantic_mobile_mirror::session_attention_requested);
    // An empty feed sets the baseline at 1; without it the next feed would itself be the baseline
    // and its event would not be requested.
    Q_EMIT source().session_attention_changed(attention_feed(u"epoch-a"_s, 1));
    Q_EMIT source().session_attention_changed(
        attention_feed(u"epoch-a"_s, 2, { { 2, "event-2" } }));
    // The assertion stops the test here on a wrong count, since reading the first entry of an
    // empty spy would be out of range.
    ASSERT_EQ(requested.count(), 1);
    QList<QVariant> const arguments = requested.at(0);
    EXPECT_EQ(arguments.at(0).toString(), u"session-a"_s);
    EXPECT_EQ(arguments.at(1).toString(), u"Fix the parser"_s);
    EXPECT_EQ(arguments.at(2).toString(), u"awaiting_input"_s);
    EXPECT_EQ(arguments.at(3).toString(), u"episode-1"_s);
    // The type is checked as well as the value, because toLongLong would also convert a narrower
    // number and hide a lost 64-bit type.
    EXPECT_EQ(arguments.at(4).typeId(), QMetaType::LongLong);
    EXPECT_EQ(arguments.at(4).toLongLong(), 90'000);
    EXPECT_EQ(arguments.at(5).toString(), u"event-2"_s);
}

// The other reactions whose edges matter, each acting on a mirror that shows a desktop.
struct Edge_case {
    // Used as the generated test name, with the same limits as the name in Attention_case.
    char const* name;
    // Holds the whole body of the case. It takes the fixture as a parameter because the table is
    // built outside the test class and has no fixture of its own to refer to.
    std::function<void(Mirror_fixture&)> run;
};

class Mirror_edges : public Mirror_fixture, public ::testing::WithParamInterface<Edge_case> { };

TEST_P(Mirror_edges, hold)
{
    show_a_desktop(*this);
    // Set-up goes through the mirror too, so the recorded calls are dropped here and the cases
    // that count calls see just their own.
    source().clear_calls();
    GetParam().run(*this);
}

Mirrored_terminal_viewport_return_to_tail return_to_tail(
    Terminal_viewport_return_to_tail_state state, QString const& message)
{
    return { state, message };
}

INSTANTIATE_TEST_SUITE_P(Reactions, Mirror_edges,
    ::testing::Values(
        Edge_case { "equal_return_to_tail_twice_emits_once",
            [](Mirror_fixture& f) {
                auto const probe = f.bind({ u"terminal_viewport_return_to_tail_state"_s,
                    u"terminal_viewport_return_to_tail_pending"_s });
                QSignalSpy changed(&f.mirror(),
                    &Corvantic_mobile_mirror::terminal_viewport_return_to_tail_changed);
                auto const awaiting = return_to_tail(
                    Terminal_viewport_return_to_tail_state::awaiting_frame, QString());
                Q_EMIT f.source().terminal_viewport_return_to_tail_changed(awaiting);
                // The second report equals the first in state and message and must not raise the
                // signal again, so the count stays at 1.
                Q_EMIT f.source().terminal_viewport_return_to_tail_changed(awaiting);
                EXPECT_EQ(changed.count(), 1);
                EXPECT_EQ(probe->property("terminal_viewport_return_to_tail_state").toString(),
                    u"awaiting_frame"_s);
                EXPECT_TRUE(probe->property("terminal_viewport_return_to_tail_pending").toBool());
                // The state is unchanged but the message is not, and that alone counts as a
                // change: equality covers both fields.
                Q_EMIT f.source().terminal_viewport_return_to_tail_changed(return_to_tail(
                    Terminal_viewport_return_to_tail_state::awaiting_frame, u"late"_s));
                EXPECT_EQ(changed.count(), 2);
            } },
        Edge_case { "rejected_return_to_tail_with_a_message_becomes_the_notice",
            [](Mirror_fixture& f) {
                auto const probe =
                    f.bind({ u"last_notice"_s, u"terminal_viewport_return_to_tail_error"_s,
                        u"terminal_viewport_return_to_tail_pending"_s });
                // Without a message there is nothing to show, so the notice stays empty. This also
                // fixes the starting point for the rejection that follows.
                Q_EMIT f.source().terminal_viewport_return_to_tail_changed(return_to_tail(
                    Terminal_viewport_return_to_tail_state::indeterminate, QString()));
                EXPECT_EQ(probe->property("last_notice").toString(), QString());
                // A rejection ends the pending state and puts its message in two places, the error
                // of the return itself and the general notice.
                Q_EMIT f.source().terminal_viewport_return_to_tail_changed(return_to_tail(
                    Terminal_viewport_return_to_tail_state::rejected, u"The terminal moved on."_s));
                EXPECT_EQ(probe->property("last_notice").toString(), u"The terminal moved on."_s);
                EXPECT_EQ(probe->property("terminal_viewport_return_to_tail_error").toString(),
                    u"The terminal moved on."_s);
                EXPECT_FALSE(probe->property("terminal_viewport_return_to_tail_pending").toBool());
                // A confirmation carrying a message must leave the notice alone; otherwise the
                // text of the earlier rejection would be overwritten.
                Q_EMIT f.source().terminal_viewport_return_to_tail_changed(return_to_tail(
                    Terminal_viewport_return_to_tail_state::confirmed, u"Back at the tail."_s));
                EXPECT_EQ(probe->property("last_notice").toString(), u"The terminal moved on."_s);
            } },
        Edge_case { "a_vanished_repository_clears_the_selection",
            [](Mirror_fixture& f) {
                auto const probe =
                    f.bind({ u"selected_repository"_s, u"selected_repository_commits_loading"_s });
                ASSERT_FALSE(probe->property("selected_repository").toMap().isEmpty());
                // The list is reordered but still holds repository 1. The selection follows the
                // repository's identity and not its row, so nothing is asked of the source again
                // and the commits keep loading.
                f.publish_repositories({ samples::repository(2), samples::repository(1) });
                EXPECT_TRUE(f.source().calls_of(u"select_repository"_s).isEmpty());
                EXPECT_TRUE(probe->property("selected_repository_commits_loading").toBool());
                // Now the selected repository is missing. The mirror drops the selection, stops
                // showing the commits as loading and tells the source once, with an empty id.
                f.publish_repositories({ samples::repository(2) });
                EXPECT_TRUE(probe->property("selected_repository").toMap().isEmpty());
                EXPECT_FALSE(probe->property("selected_repository_commits_loading").toBool());
                auto const calls = f.source().calls_of(u"select_repository"_s);
                ASSERT_EQ(calls.size(), 1);
                EXPECT_EQ(calls.at(0).arguments, QVariantList({ QString() }));
                // Repository 1 comes back, but the mirror does not remember the earlier choice;
                // the user has to select it again.
                f.publish_repositories({ samples::repository(2), samples::repository(1) });
                EXPECT_TRUE(probe->property("selected_repository").toMap().isEmpty());
            } },
        Edge_case { "a_session_log_reset_for_the_same_session_changes_no_selection",
            [](Mirror_fixture& f) {
                auto const probe = f.bind({ u"selected_session_id"_s, u"selected_session_title"_s,
                    u"log_count: corvantic_mirror.session_log_model.count"_s });
                QSignalSpy selected(
                    &f.mirror(), &Corvantic_mobile_mirror::selected_session_changed);
                // No session is selected yet, so this first log selects session-a and raises the
                // signal once. The title does not come with the log entries but matches the
                // session published by show_a_desktop.
                Q_EMIT f.source().session_log_reset(u"session-a"_s,
                    { samples::log_entry(1, u"session-a"_s),
                        samples::log_entry(2, u"session-a"_s) });
                EXPECT_EQ(selected.count(), 1);
                EXPECT_EQ(probe->property("selected_session_id").toString(), u"session-a"_s);
                EXPECT_EQ(
                    probe->property("selected_session_title").toString(), u"Title session-a"_s);
                EXPECT_EQ(probe->property("log_count").toInt(), 2);
                // An empty log for the selected session empties the model and keeps the selection.
                // The count is still 1, so QML is not told of a change of session when just the
                // log was replaced.
                Q_EMIT f.source().session_log_reset(u"session-a"_s, {});
                EXPECT_EQ(selected.count(), 1);
                EXPECT_EQ(probe->property("log_count").toInt(), 0);
                // Selecting asks the desktop; only its answer, the log reset, selects.
                f.mirror().select_session(u"session-b"_s);
                EXPECT_EQ(f.source().calls_of(u"select_session"_s).size(), 1);
                EXPECT_EQ(probe->property("selected_session_id").toString(), u"session-a"_s);
            } },
        Edge_case { "flags_emit_on_change_and_choices_always",
            [](Mirror_fixture& f) {
                auto const probe =
                    f.bind({ u"connection_monitoring"_s, u"manual_reconnect_available"_s,
                        u"forget_desktop_available"_s, u"search_again_available"_s });
                QSignalSpy monitoring(
                    &f.mirror(), &Corvantic_mobile_mirror::connection_monitoring_changed);
                QSignalSpy choices(
                    &f.mirror(), &Corvantic_mobile_mirror::connection_choices_changed);
                Q_EMIT f.source().connection_monitoring_changed(true);
                // A repeated value is swallowed, which the count of 1 below confirms.
                Q_EMIT f.source().connection_monitoring_changed(true);
                Q_EMIT f.source().manual_reconnect_available_changed(true);
                Q_EMIT f.source().forget_desktop_available_changed(true);
                Q_EMIT f.source().search_again_available_changed(true);
                EXPECT_EQ(monitoring.count(), 1);
                // One probe property is read per flag, and the name is streamed into the failure
                // message, since the loop would otherwise not tell which flag failed.
                for (char const* name : { "connection_monitoring", "manual_reconnect_available",
                         "forget_desktop_available", "search_again_available" })
                    EXPECT_TRUE(probe->property(name).toBool()) << name;
                Q_EMIT f.source().connection_choices_changed({}, {}, QString(), false, false);
                // Unlike the flags, the choices are not compared with the previous ones: two
                // identical reports give two signals.
                Q_EMIT f.source().connection_choices_changed({}, {}, QString(), false, false);
                EXPECT_EQ(choices.count(), 2);
            } },
        Edge_case { "notices_and_repeated_signals_reach_qml",
            [](Mirror_fixture& f) {
                auto const probe = f.bind({ u"last_notice"_s });
                QSignalSpy started(&f.mirror(), &Corvantic_mobile_mirror::session_started);
                QSignalSpy prepared(
                    &f.mirror(), &Corvantic_mobile_mirror::session_presentation_prepared);
                // A notice from the repository side lands in the same last_notice that a rejected
                // return to tail writes, so the latest of them is the one shown.
                Q_EMIT f.source().repository_notice(u"The launch was refused."_s);
                Q_EMIT f.source().session_started(u"session-c"_s);
                Q_EMIT f.source().session_presentation_prepared(u"session-c"_s, true);
                EXPECT_EQ(probe->property("last_notice").toString(), u"The launch was refused."_s);
                ASSERT_EQ(started.count(), 1);
                // Comparing the whole argument list checks the number of arguments along with
                // their values.
                EXPECT_EQ(started.at(0), QVariantList({ u"session-c"_s }));
                ASSERT_EQ(prepared.count(), 1);
                EXPECT_EQ(prepared.at(0), QVariantList({ u"session-c"_s, true }));
            } },
        Edge_case { "selecting_another_desktop_clears_its_presentation",
            [](Mirror_fixture& f) {
                auto const probe = f.bind({ u"terminal_canvas_live"_s, u"usage_state"_s,
                    u"last_notice"_s, u"selected_session_id"_s,
                    u"session_count: corvantic_mirror.session_model.count"_s,
                    u"account_count: corvantic_mirror.account_model.count"_s });
                Q_EMIT f.source().accounts_launchers_changed(samples::accounts_launchers());
                Q_EMIT f.source().repository_notice(u"Something happened."_s);
                // An empty log is enough to select session-a. Without it the selected session id
                // would already be empty and its check below would prove nothing.
                Q_EMIT f.source().session_log_reset(u"session-a"_s, {});
                // These two assertions confirm that there is something to clear before the desktop
                // changes.
                ASSERT_TRUE(probe->property("terminal_canvas_live").toBool());
                ASSERT_EQ(probe->property("account_count").toInt(), 2);
                QSignalSpy selection(
                    &f.mirror(), &Corvantic_mobile_mirror::desktop_selection_changed);
                // The signal carries no data, so the mirror has to clear everything on its own and
                // fall back to its defaults, such as an unsupported usage state and an empty
                // notice.
                Q_EMIT f.source().desktop_selection_changed();
                EXPECT_EQ(selection.count(), 1);
                EXPECT_FALSE(probe->property("terminal_canvas_live").toBool());
                EXPECT_EQ(probe->property("usage_state").toString(), u"unsupported"_s);
                EXPECT_EQ(probe->property("last_notice").toString(), QString());
                EXPECT_EQ(probe->property("selected_session_id").toString(), QString());
                EXPECT_EQ(probe->property("session_count").toInt(), 0);
                EXPECT_EQ(probe->property("account_count").toInt(), 0);
                EXPECT_EQ(
                    f.mirror().session_launch_disabled_reason(), u"Not connected to desktop."_s);
                // Still online: the connection is the state source's to report.
                EXPECT_TRUE(f.mirror().online());
            } }),
    [](auto const& row) { return std::string(row.param.name); });

// A receiver may delete the mirror from any of its signals; what the reaction had left to do
// must then not touch it.
struct Teardown_case {
    char const* name;
    // The pointer type admits signals without arguments, which lets one table and one connect call
    // serve all the rows.
    void (Corvantic_mobile_mirror::*signal)();
    // Receives the source and not the fixture or the mirror, because it runs a second time when
    // the mirror no longer exists.
    std::function<void(Fake_state_source&)> trigger;
};

class Mirror_teardown : public Mirror_fixture,
                        public ::testing::WithParamInterface<Teardown_case> { };

// Each row deletes the mirror in the middle of its own reaction to a source signal. The code after
// that emission must notice this before it uses a member or emits again.
TEST_P(Mirror_teardown, deleting_the_mirror_from_a_signal_is_safe)
{
    Teardown_case const& row = GetParam();
    show_a_desktop(*this);
    // The lambda runs directly inside the emission, as sender and context are the same object on
    // one thread. It captures the fixture, which outlives the mirror, and the connection
    // disappears together with the mirror.
    QObject::connect(m_mirror.get(), row.signal, m_mirror.get(), [this] {
        // The QML context lets go of the mirror before it is destroyed, so bindings in the engine
        // are not left pointing at it.
        m_engine.rootContext()->setContextProperty(u"corvantic_mirror"_s, nullptr);
        m_mirror.reset();
    });
    row.trigger(source());
    // A null pointer proves that the trigger really raised the chosen signal; had it not, the
    // mirror would still be alive and the row would have tested nothing.
    EXPECT_EQ(m_mirror, nullptr);
    // The source goes on emitting to a mirror that is gone.
    row.trigger(source());
}

// The rows pick reactions that do more than emit one signal. The last one expects
// selected_session_changed from a change of desktop even though show_a_desktop selects no session,
// so that signal must not depend on one having been selected.
INSTANTIATE_TEST_SUITE_P(Signals, Mirror_teardown,
    ::testing::Values(
        Teardown_case { "connection_changed", &Corvantic_mobile_mirror::connection_changed,
            [](Fake_state_source& s) {
                // Revoked is used because it also clears the presentation, which gives the
                // reaction more to do than a plain change of state.
                Q_EMIT s.connection_changed(
                    Connection_state::revoked, QString(), Connection_link {});
            } },
        Teardown_case { "session_actions_state_changed_while_going_offline",
            &Corvantic_mobile_mirror::session_actions_state_changed,
            [](Fake_state_source& s) {
                // The same report as in the row before, but the mirror is deleted from another
                // signal and so at a different point of the same reaction.
                Q_EMIT s.connection_changed(
                    Connection_state::revoked, QString(), Connection_link {});
            } },
        Teardown_case { "return_to_tail_changed",
            &Corvantic_mobile_mirror::terminal_viewport_return_to_tail_changed,
            [](Fake_state_source& s) {
                // A rejection with a message is the case that also sets the notice, so this
                // reaction reaches beyond the return-to-tail state itself.
                Q_EMIT s.terminal_viewport_return_to_tail_changed(
                    return_to_tail(Terminal_viewport_return_to_tail_state::rejected, u"No."_s));
            } },
        Teardown_case { "selected_repository_changed_while_the_selection_vanishes",
            &Corvantic_mobile_mirror::selected_repository_changed,
            [](Fake_state_source& s) { Q_EMIT s.repositories_changed({}, false, QString()); } },
        Teardown_case { "selected_session_changed_while_the_desktop_changes",
            &Corvantic_mobile_mirror::selected_session_changed,
            [](Fake_state_source& s) { Q_EMIT s.desktop_selection_changed(); } }),
    [](auto const& row) { return std::string(row.param.name); });

} // namespace
} // namespace corvantic_mobile::testing
