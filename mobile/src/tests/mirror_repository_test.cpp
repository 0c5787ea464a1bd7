// The mirror's selected repository: its map, workflows, commits and commit messages, and the
// commands that act in it.
#include "mobile/src/tests/mirror_fixture.h"
#include "mobile/src/tests/session_samples.h"

#include <QLocale>

#include <functional>
#include <gtest/gtest.h>

namespace corvantic_mobile::testing {
namespace {

using namespace Qt::StringLiterals;
namespace samples = mirrored_samples;

// Built during static initialisation, before any test body runs, and shared by both suites below
// and by the workflow helper.
QString const first_id = samples::repository(1).repository_id;

// The helpers are public because the table cases further down are plain lambdas that receive the
// fixture by reference and can't reach protected members.
class Mirror_repository : public Mirror_fixture {
public:
    // Online, repositories 1 and 2 listed and repository 1 selected.
    void select_first()
    {
        go_online();
        publish_repositories({ samples::repository(1), samples::repository(2) });
        mirror().select_repository(first_id);
        // Going online, publishing and selecting may all leave recorded calls. Clearing them lets
        // a case compare the whole call list, or take call 0, as its own.
        source().clear_calls();
    }
    Corvantic_mobile_loc_plot_controller& loc_plot()
    {
        // The cast has no runtime check, so the mirror's plot object must really be this
        // controller; a change of its type there has to be matched here.
        return *static_cast<Corvantic_mobile_loc_plot_controller*>(m_mirror->loc_plot());
    }
    // Returns a snapshot by value. Cases call it again after each emitted signal, because a map
    // kept from earlier would not change.
    QVariantMap selected() { return mirror().selected_repository(); }
};

TEST_F(Mirror_repository, a_selection_waits_for_the_desktop_then_shows_its_detail)
{
    // Bound before anything is selected, so every value read from the probe later has to have
    // followed the mirror's changes.
    auto const probe = bind({ u"selected_repository"_s, u"selected_repository_commits_loading"_s,
        u"selected_repository_commits"_s, u"selected_repository_commits_generation"_s,
        u"selected_repository_commits_truncated"_s, u"selected_repository_commits_error"_s });
    // The steps of select_first are spelled out here because it clears the calls after selecting,
    // and the select_repository call itself is checked below.
    go_online();
    publish_repositories({ samples::repository(1), samples::repository(2) });
    source().clear_calls();
    mirror().select_repository(first_id);
    // The whole list is compared, so selecting must send exactly one command; detail and commits
    // are awaited without separate requests.
    EXPECT_EQ(source().call_names(), QStringList({ u"select_repository"_s }));
    QVariantMap waiting = probe->property("selected_repository").toMap();
    // Pins the full shape of the map while no detail has arrived, so adding or removing a key
    // means updating this number. The assertion is fatal because the state checks below read from
    // the same map.
    ASSERT_EQ(waiting.size(), 35);
    // Each state is a nested map with its own loading flag. A missing key converts to an empty map
    // and then to false, so a renamed state fails here too.
    for (char const* state : { "detail_state", "branches_state", "line_count_history_state",
             "workflows_state", "workflow_runs_state" })
        EXPECT_TRUE(waiting.value(QLatin1StringView(state)).toMap().value(u"loading"_s).toBool())
            << state;
    // Commits have a loading flag outside the map because they arrive through a signal of their
    // own, separate from the detail.
    EXPECT_TRUE(probe->property("selected_repository_commits_loading").toBool());

    Mirrored_repository_detail const detail = samples::repository_detail(first_id);
    Q_EMIT source().repository_detail_changed(detail);
    Q_EMIT source().repository_commits_changed(samples::repository_commits(first_id));
    QVariantMap const shown = probe->property("selected_repository").toMap();
    // The name is checked against the published list entry, while detail_branch comes from the
    // detail, so the map has to merge both sources.
    EXPECT_EQ(shown.value(u"name"_s).toString(), samples::repository(1).name);
    EXPECT_EQ(shown.value(u"detail_branch"_s).toString(), u"feature/mirror"_s);
    // Type ids are checked on the mirror's own map, since the toLongLong conversions used on the
    // probe would hide a value stored as a narrower type.
    QVariantMap const typed = mirror().selected_repository();
    for (char const* name : { "ahead", "behind", "repository_path_utf8_bytes", "changed_count",
             "detail_changed_count", "loc_history_count" })
        EXPECT_EQ(typed.value(QLatin1StringView(name)).typeId(), QMetaType::LongLong) << name;
    // Unlike the counts above, this one is a plain int, so the two groups can't be merged into one
    // loop.
    EXPECT_EQ(typed.value(u"remote_only_branch_count"_s).typeId(), QMetaType::Int);
    // The count has to equal the number of line history entries in the detail just emitted.
    EXPECT_EQ(shown.value(u"loc_history_count"_s).toLongLong(), detail.line_count_history.size());
    EXPECT_EQ(shown.value(u"line_count_history_control"_s).toMap(),
        QVariantMap({ { u"supported"_s, true }, { u"indexed_commits"_s, 40 },
            { u"total_commits"_s, 50 }, { u"cancelled"_s, false } }));
    // As with the 35 keys above, this fixes the number of fields in one workflow's map.
    EXPECT_EQ(shown.value(u"workflows"_s).toList().at(0).toMap().size(), 19);
    // The same detail must also feed the plot controller, entry for entry, not just the map.
    EXPECT_EQ(loc_plot().history().size(), detail.line_count_history.size());
    EXPECT_FALSE(probe->property("selected_repository_commits_loading").toBool());
    EXPECT_TRUE(probe->property("selected_repository_commits_truncated").toBool());
    // Generation 12 belongs to the sample commits. The commit message cases below depend on it,
    // since requests carry it and messages are matched against it.
    EXPECT_EQ(probe->property("selected_repository_commits_generation").toULongLong(), 12u);
    QVariantList const commits = probe->property("selected_repository_commits").toList();
    ASSERT_EQ(commits.size(), 3);
    // QVariantMap returns its keys sorted, so the expected names are in alphabetical order, and
    // any extra field in a commit breaks the match.
    EXPECT_EQ(commits[0].toMap().keys(),
        QStringList(
            { u"author"_s, u"date_display"_s, u"oid"_s, u"refs"_s, u"short_oid"_s, u"subject"_s }));

    // The same selection again starts over.
    mirror().select_repository(first_id);
    // The identifier is unchanged, so a shortcut that ignores selecting the current repository
    // again would leave the old commits in place and fail here.
    EXPECT_TRUE(probe->property("selected_repository_commits").toList().isEmpty());
    EXPECT_TRUE(probe->property("selected_repository_commits_loading").toBool());
}

// One row of the table. The name becomes the last part of the test's name, so it must be unique
// and made only of letters, digits and underscores.
struct Repository_case {
    char const* name;
    // Returns void, as the fatal ASSERT macros require. A failed ASSERT leaves only the lambda,
    // which is enough because hold does nothing after it.
    std::function<void(Mirror_repository&)> run;
};

// Adds only the parameter; the helpers stay in the base class, which is the type the lambdas take.
class Mirror_repository_edges : public Mirror_repository,
                                public ::testing::WithParamInterface<Repository_case> { };

// Googletest builds a new fixture for each row, so no selection, script or recorded call passes
// from one case to the next.
TEST_P(Mirror_repository_edges, hold)
{
    GetParam().run(*this);
}

// Copies the sample's first workflow, so that list must not be empty, and gives both timestamps
// the same value so one number drives both displayed times.
Mirrored_workflow workflow(bool manual_dispatch, qint64 updated_at_ms)
{
    Mirrored_workflow value = samples::repository_detail(first_id).workflows.at(0);
    value.manual_dispatch_supported = manual_dispatch;
    value.run_updated_at_ms = updated_at_ms;
    value.history_observed_at_ms = updated_at_ms;
    return value;
}

// The last argument names each test after its row, for example
// Repository/Mirror_repository_edges.hold/off_default_branch, so a single case can be picked with
// a filter.
INSTANTIATE_TEST_SUITE_P(Repository, Mirror_repository_edges,
    ::testing::Values(
        Repository_case { "nothing_selected",
            [](Mirror_repository& f) {
                f.publish_repositories({ samples::repository(1) });
                // This detail has an empty identifier, which a bare comparison would match with
                // the empty selection. The map must stay empty all the same.
                Q_EMIT f.source().repository_detail_changed(samples::repository_detail(QString()));
                EXPECT_TRUE(f.selected().isEmpty());
                EXPECT_FALSE(f.mirror().selected_repository_commits_loading());
                EXPECT_FALSE(f.mirror().request_repository_commit_message(u"cafe"_s));
                // The false result above must come from the mirror itself, without the request
                // reaching the source.
                EXPECT_TRUE(f.source().calls_of(u"request_repository_commit_message"_s).isEmpty());
            } },
        Repository_case { "a_selection_missing_from_the_list_shows_nothing",
            [](Mirror_repository& f) {
                // No list is published here. The detail matches the selected identifier, yet
                // nothing may show, because the map needs an entry in the repository list.
                f.mirror().select_repository(u"repository-9"_s);
                Q_EMIT f.source().repository_detail_changed(
                    samples::repository_detail(u"repository-9"_s));
                EXPECT_TRUE(f.selected().isEmpty());
                EXPECT_TRUE(f.mirror().selected_repository_launchers().isEmpty());
            } },
        Repository_case { "selecting_no_repository_resets_without_loading",
            [](Mirror_repository& f) {
                f.select_first();
                // Fills in commits and a message first, so that the empty results checked below
                // prove a reset and not just a fresh start.
                Q_EMIT f.source().repository_commits_changed(samples::repository_commits(first_id));
                Q_EMIT f.source().repository_commit_message_changed(
                    samples::commit_message(first_id));
                // Created after the setup, so it counts only the signals caused by deselecting,
                // which must come to exactly one.
                QSignalSpy changed(
                    &f.mirror(), &Corvantic_mobile_mirror::selected_repository_changed);
                f.mirror().select_repository(QString());
                EXPECT_EQ(changed.count(), 1);
                // An empty selection is still sent to the source. It is call 0 because
                // select_first cleared its own.
                EXPECT_EQ(f.source().calls_of(u"select_repository"_s).at(0).arguments,
                    QVariantList({ QString() }));
                // Selecting a real repository turns loading on; with none selected there is
                // nothing to wait for, so it must be off.
                EXPECT_FALSE(f.mirror().selected_repository_commits_loading());
                EXPECT_TRUE(f.mirror().selected_repository_commits().isEmpty());
                EXPECT_TRUE(f.mirror().selected_repository_commit_messages().isEmpty());
                // Back to 0 from the sample's 12.
                EXPECT_EQ(f.mirror().selected_repository_commits_generation(), 0u);
            } },
        Repository_case { "off_default_branch",
            [](Mirror_repository& f) {
                // The current branch, the default branch and the expected flag.
                struct Row {
                    QString current, fallback;
                    bool off;
                };
                // The flag is true only if both names are known and differ: feature against main
                // gives true, main against main false, and an empty name on either side false.
                for (Row const& row :
                    { Row { u"feature"_s, u"main"_s, true }, Row { u"main"_s, u"main"_s, false },
                        Row { u"feature"_s, QString(), false },
                        Row { QString(), u"main"_s, false } }) {
                    Mirrored_repository repository = samples::repository(1);
                    repository.current_branch = row.current;
                    repository.default_branch = row.fallback;
                    // Each row replaces the list and selects again. No detail is emitted, so the
                    // flag has to come from the list entry alone.
                    f.publish_repositories({ repository });
                    f.mirror().select_repository(first_id);
                    EXPECT_EQ(f.selected().value(u"off_default_branch"_s).toBool(), row.off)
                        << row.current.toStdString() << " " << row.fallback.toStdString();
                }
            } },
        Repository_case { "branch_locations",
            [](Mirror_repository& f) {
                f.select_first();
                Mirrored_repository_detail detail = samples::repository_detail(first_id);
                // The four values act as two bits. 1 means local, 2 means remote, 3 means both,
                // and 0 means the location is not known.
                detail.branches = { { u"a"_s, 0 }, { u"b"_s, 1 }, { u"c"_s, 2 }, { u"d"_s, 3 } };
                Q_EMIT f.source().repository_detail_changed(detail);
                QVariantList const branches = f.selected().value(u"branches"_s).toList();
                ASSERT_EQ(branches.size(), 4);
                // Columns are local, remote and location_known, in the order in which the loop
                // below reads them.
                QList<QList<bool>> const expected { { false, false, false }, { true, false, true },
                    { false, true, true }, { true, true, true } };
                for (int i = 0; i < 4; ++i) {
                    QVariantMap const branch = branches[i].toMap();
                    // The outer parentheses are needed: the preprocessor doesn't treat braces as
                    // grouping, so the commas inside would split this into several macro
                    // arguments.
                    EXPECT_EQ((QList<bool> { branch.value(u"local"_s).toBool(),
                                  branch.value(u"remote"_s).toBool(),
                                  branch.value(u"location_known"_s).toBool() }),
                        expected[i])
                        << i;
                }
                // Only a and b, both 2, are remote only; c is 3 and so also local, which makes the
                // count 2 and not 3.
                detail.branches = { { u"a"_s, 2 }, { u"b"_s, 2 }, { u"c"_s, 3 } };
                Q_EMIT f.source().repository_detail_changed(detail);
                EXPECT_EQ(f.selected().value(u"remote_only_branch_count"_s).toInt(), 2);
                EXPECT_TRUE(f.selected().value(u"branch_locations_known"_s).toBool());
                // With a single branch at 0 no location is known, so the flag for the whole
                // repository turns false.
                detail.branches = { { u"a"_s, 0 } };
                Q_EMIT f.source().repository_detail_changed(detail);
                EXPECT_FALSE(f.selected().value(u"branch_locations_known"_s).toBool());
            } },
        Repository_case { "times_at_zero",
            [](Mirror_repository& f) {
                // The expected texts are day first, as this locale writes them, so any other
                // locale stops the case here with a hint. The 00:00 in them also needs times shown
                // at UTC.
                ASSERT_EQ(QLocale::system().name(), u"en_GB"_s) << "run with LC_ALL=en_GB.UTF-8";
                f.select_first();
                Mirrored_repository_detail detail = samples::repository_detail(first_id);
                // 86'400'000 ms is 24 × 60 × 60 × 1000, exactly one day after the epoch, hence
                // 02/01/1970. Zero in a workflow means no time and must give an empty text.
                detail.workflows = { workflow(true, 0), workflow(true, 86'400'000) };
                Q_EMIT f.source().repository_detail_changed(detail);
                QVariantList const workflows = f.selected().value(u"workflows"_s).toList();
                EXPECT_EQ(workflows[0].toMap().value(u"run_updated_at"_s).toString(), QString());
                EXPECT_EQ(
                    workflows[0].toMap().value(u"history_observed_at"_s).toString(), QString());
                EXPECT_EQ(workflows[1].toMap().value(u"run_updated_at"_s).toString(),
                    u"02/01/1970 00:00"_s);
                Mirrored_repository_commits commits = samples::repository_commits(first_id);
                // For a commit, zero is a real time, unlike in a workflow, and shows as the epoch
                // itself.
                commits.commits[0].committed_at_ms = 0;
                Q_EMIT f.source().repository_commits_changed(commits);
                EXPECT_EQ(
                    f.mirror().selected_repository_commits()[0].toMap().value(u"date_display"_s),
                    u"01/01/1970 00:00"_s);
            } },
        Repository_case { "dispatch_needs_the_workflow_the_connection_and_the_capability",
            [](Mirror_repository& f) {
                f.select_first();
                Mirrored_operation_capabilities capabilities = samples::online_capabilities(1);
                // The reason is set while dispatch stays available. Having a reason must not
                // disable anything, as the first workflow shows below.
                capabilities.workflow_dispatch.reason = u"Dispatch asks the desktop."_s;
                Q_EMIT f.source().operation_capabilities_changed(capabilities);
                Mirrored_repository_detail detail = samples::repository_detail(first_id);
                detail.workflows = { workflow(true, 1), workflow(false, 1) };
                Q_EMIT f.source().repository_detail_changed(detail);
                // Reads the list anew on each call, so the checks after the connection drops see
                // the new state.
                auto const workflows = [&f] { return f.selected().value(u"workflows"_s).toList(); };
                EXPECT_TRUE(workflows()[0].toMap().value(u"dispatchable"_s).toBool());
                EXPECT_EQ(
                    workflows()[0].toMap().value(u"undispatchable_reason"_s).toString(), QString());
                EXPECT_FALSE(workflows()[1].toMap().value(u"dispatchable"_s).toBool());
                // A workflow that can't be dispatched by hand gives its own reason, even though
                // the capability also has one.
                EXPECT_EQ(workflows()[1].toMap().value(u"undispatchable_reason"_s).toString(),
                    u"This workflow does not support manual dispatch."_s);
                // The mirror's general reason is the capability's text, returned even while
                // dispatch is available.
                EXPECT_EQ(f.mirror().workflow_dispatch_disabled_reason(),
                    u"Dispatch asks the desktop."_s);
                f.source().script_result(u"submit_workflow_dispatch"_s, true);
                EXPECT_TRUE(f.mirror().dispatch_workflow(first_id, u"ci.yml"_s, u"main"_s));

                // Only the connection changes; the capabilities are not sent again. Being offline
                // must block dispatch by itself.
                Q_EMIT f.source().connection_changed(
                    Connection_state::offline, QString(), Connection_link {});
                EXPECT_FALSE(workflows()[0].toMap().value(u"dispatchable"_s).toBool());
                // This workflow does support manual dispatch, so the text shown is the
                // capability's reason.
                EXPECT_EQ(workflows()[0].toMap().value(u"undispatchable_reason"_s).toString(),
                    u"Dispatch asks the desktop."_s);
                EXPECT_FALSE(f.mirror().dispatch_workflow(first_id, u"ci.yml"_s, u"main"_s));
                // Only the online attempt reached the source; the offline one was stopped in the
                // mirror.
                EXPECT_EQ(f.source().calls_of(u"submit_workflow_dispatch"_s).size(), 1);
            } },
        Repository_case { "launch_and_restart_are_gated",
            [](Mirror_repository& f) {
                f.select_first();
                // Sets what the source answers, so the true results below need both an open gate
                // and an accepted request.
                f.source().script_result(u"submit_launch_request"_s, true);
                f.source().script_result(u"submit_session_restart"_s, true);
                EXPECT_TRUE(f.mirror().launch_in_repository(u"launcher-1"_s, first_id));
                EXPECT_TRUE(f.mirror().restart_selected_session());
                Mirrored_operation_capabilities capabilities = samples::online_capabilities(1);
                // Launch is withdrawn with a reason and restart without one, and each must be
                // refused.
                capabilities.session_launch = Operation_availability { false, u"Busy."_s };
                capabilities.session_restart = false;
                Q_EMIT f.source().operation_capabilities_changed(capabilities);
                EXPECT_FALSE(f.mirror().launch_in_repository(u"launcher-1"_s, first_id));
                EXPECT_FALSE(f.mirror().restart_selected_session());
                EXPECT_EQ(f.mirror().session_launch_disabled_reason(), u"Busy."_s);
                // One entry for each accepted request. The two refused attempts add nothing, which
                // shows that the gate comes before the source.
                EXPECT_EQ(f.source().call_names(),
                    QStringList({ u"submit_launch_request"_s, u"submit_session_restart"_s }));
            } },
        Repository_case { "commit_messages_load_once_and_retry_after_a_refusal",
            [](Mirror_repository& f) {
                f.select_first();
                QString const oid = samples::commit(2).oid;
                // The commits have not arrived yet, so there is no list to which this commit could
                // belong, and the request is refused.
                EXPECT_FALSE(f.mirror().request_repository_commit_message(oid));
                Q_EMIT f.source().repository_commits_changed(samples::repository_commits(first_id));
                f.source().script_result(u"request_repository_commit_message"_s, true);
                EXPECT_TRUE(f.mirror().request_repository_commit_message(oid));
                // A message already loading counts as success, but is not requested twice: two
                // true results, one recorded call.
                EXPECT_TRUE(f.mirror().request_repository_commit_message(oid));
                EXPECT_EQ(f.source().calls_of(u"request_repository_commit_message"_s).size(), 1);
                // The generation of the commit list, 12, goes out with the request, along with the
                // repository and the commit.
                EXPECT_EQ(f.source().calls_of(u"request_repository_commit_message"_s)[0].arguments,
                    QVariantList({ first_id, quint64 { 12 }, oid }));
                EXPECT_TRUE(f.mirror()
                        .selected_repository_commit_messages()
                        .value(oid)
                        .toMap()
                        .value(u"loading"_s)
                        .toBool());

                QString const other = samples::commit(3).oid;
                // From here the source refuses, which is a different path from the mirror refusing
                // before any call is made.
                f.source().script_result(u"request_repository_commit_message"_s, false);
                EXPECT_FALSE(f.mirror().request_repository_commit_message(other));
                QVariantMap const refused =
                    f.mirror().selected_repository_commit_messages().value(other).toMap();
                // A refusal by the source leaves an entry with an error and loading off, so a view
                // can show the failure instead of waiting.
                EXPECT_EQ(refused,
                    QVariantMap({ { u"loading"_s, false },
                        { u"error"_s, u"This commit message is unavailable."_s },
                        { u"full_message"_s, QString() } }));
                // The failed entry must not count as loaded or loading, so asking again reaches
                // the source: one call for the first commit plus two for this one makes 3.
                EXPECT_FALSE(f.mirror().request_repository_commit_message(other));
                EXPECT_EQ(f.source().calls_of(u"request_repository_commit_message"_s).size(), 3);
            } },
        Repository_case { "commits_and_messages_follow_the_selection_and_its_generation",
            [](Mirror_repository& f) {
                f.select_first();
                // Commits of repository 2 arrive while repository 1 is selected, and must be
                // dropped.
                Q_EMIT f.source().repository_commits_changed(
                    samples::repository_commits(samples::repository(2).repository_id));
                EXPECT_TRUE(f.mirror().selected_repository_commits().isEmpty());
                Q_EMIT f.source().repository_commits_changed(samples::repository_commits(first_id));
                Mirrored_repository_commit_message message = samples::commit_message(first_id);
                Q_EMIT f.source().repository_commit_message_changed(message);
                EXPECT_EQ(f.mirror().selected_repository_commit_messages().size(), 1);
                Mirrored_repository_commit_message older = message;
                // One generation behind the list's 12, so the message must be dropped. Its
                // different oid matters: had it been accepted, the count would be 2 instead of
                // replacing the existing entry.
                older.generation = 11;
                older.oid = samples::commit(2).oid;
                Q_EMIT f.source().repository_commit_message_changed(older);
                EXPECT_EQ(f.mirror().selected_repository_commit_messages().size(), 1);
                // Republished commits of the same generation keep the messages.
                Q_EMIT f.source().repository_commits_changed(samples::repository_commits(first_id));
                EXPECT_EQ(f.mirror().selected_repository_commit_messages().size(), 1);
                Mirrored_repository_commits newer = samples::repository_commits(first_id);
                // Moving from 12 to 13 makes the stored messages stale, so they are all cleared
                // along with the old list.
                newer.generation = 13;
                Q_EMIT f.source().repository_commits_changed(newer);
                EXPECT_TRUE(f.mirror().selected_repository_commit_messages().isEmpty());
                // The same message is accepted again once its generation matches the new list.
                message.generation = 13;
                Q_EMIT f.source().repository_commit_message_changed(message);
                EXPECT_EQ(f.mirror().selected_repository_commit_messages().size(), 1);
                // A default-constructed message works as a reset: it empties the map instead of
                // adding an entry.
                Q_EMIT f.source().repository_commit_message_changed(
                    Mirrored_repository_commit_message {});
                EXPECT_TRUE(f.mirror().selected_repository_commit_messages().isEmpty());
            } },
        Repository_case { "line_history_stops_only_while_it_runs",
            [](Mirror_repository& f) {
                f.select_first();
                Mirrored_repository_detail detail = samples::repository_detail(first_id);
                // Loading stays on throughout, so each refusal below comes from the generation or
                // the control, not from an idle history.
                detail.line_count_history_state.loading = true;
                // Generation 0 names no run that could be stopped, so the request is refused
                // without a call.
                detail.generation = 0;
                Q_EMIT f.source().repository_detail_changed(detail);
                EXPECT_FALSE(f.mirror().stop_repository_line_history());
                detail.generation = 12;
                Q_EMIT f.source().repository_detail_changed(detail);
                f.source().script_result(u"stop_repository_line_history"_s, true);
                EXPECT_TRUE(f.mirror().stop_repository_line_history());
                // Carries the detail's generation. Index 0 also shows that the attempt at
                // generation 0 was never sent.
                EXPECT_EQ(f.source().calls_of(u"stop_repository_line_history"_s)[0].arguments,
                    QVariantList({ first_id, quint64 { 12 } }));
                // Withdrawing support is enough to refuse, although the history is still loading
                // and the generation is valid; the call count stays at 1.
                detail.line_count_history_control.supported = false;
                Q_EMIT f.source().repository_detail_changed(detail);
                EXPECT_FALSE(f.mirror().stop_repository_line_history());
                EXPECT_EQ(f.source().calls_of(u"stop_repository_line_history"_s).size(), 1);
            } },
        Repository_case { "a_detail_of_another_repository_is_ignored",
            [](Mirror_repository& f) {
                f.select_first();
                Q_EMIT f.source().repository_detail_changed(
                    samples::repository_detail(samples::repository(2).repository_id));
                // Neither the plot nor the map may take the other repository's data, and the
                // selected one must go on waiting for its own detail.
                EXPECT_TRUE(f.loc_plot().history().isEmpty());
                EXPECT_TRUE(
                    f.selected().value(u"detail_state"_s).toMap().value(u"loading"_s).toBool());
            } },
        Repository_case { "the_selected_sessions_repository",
            [](Mirror_repository& f) {
                f.select_first();
                auto const probe = f.bind({ u"selected_session_repository"_s,
                    u"selected_session_repository_id"_s, u"selected_repository_sessions"_s });
                Mirrored_session session = session_samples::live(u"session-a"_s);
                // This identifier is what links the session to repository 1, both for the
                // session's repository and for the repository's session list.
                session.repository_id = first_id;
                Q_EMIT f.source().sessions_changed({ session });
                // No explicit session selection is made. Once the list and then this log reset
                // have been emitted, the mirror must report the session's repository.
                Q_EMIT f.source().session_log_reset(u"session-a"_s, {});
                EXPECT_EQ(probe->property("selected_session_repository_id").toString(), first_id);
                EXPECT_EQ(probe->property("selected_repository_sessions").toList().size(), 1);
                // Before any presentation arrives, the name falls back to the list entry and the
                // badge colour is empty.
                EXPECT_EQ(probe->property("selected_session_repository").toMap(),
                    QVariantMap({ { u"repository_id"_s, first_id },
                        { u"name"_s, samples::repository(1).name },
                        { u"badge_color"_s, QString() } }));
                // A presentation with a matching identifier replaces the name and the colour
                // without the list being published again.
                Q_EMIT f.source().repository_presentations_changed(
                    { QVariantMap { { u"repository_id"_s, first_id }, { u"name"_s, u"Renamed"_s },
                        { u"badge_color"_s, u"#336699"_s } } });
                EXPECT_EQ(probe->property("selected_session_repository").toMap(),
                    QVariantMap({ { u"repository_id"_s, first_id }, { u"name"_s, u"Renamed"_s },
                        { u"badge_color"_s, u"#336699"_s } }));
                // The session still carries repository 1's identifier, but the list no longer
                // holds that repository, so both the identifier and the map must read as empty.
                f.publish_repositories({ samples::repository(2) });
                EXPECT_EQ(probe->property("selected_session_repository_id").toString(), QString());
                EXPECT_TRUE(probe->property("selected_session_repository").toMap().isEmpty());
            } }),
    [](auto const& row) { return std::string(row.param.name); });

} // namespace
} // namespace corvantic_mobile::testing
