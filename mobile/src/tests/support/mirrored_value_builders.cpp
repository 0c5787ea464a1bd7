/*
 * Builds fixed sample records for tests from literals and the caller's arguments, with no clock
 * and no randomness, so equal arguments give equal values. Small builders feed larger ones:
 * accounts_launchers assembles account and launcher, account takes its quota and daily points from
 * ready_quota and usage_points, and closed_session edits the result of running_session. Records
 * refer to one another by id text, so references match between builders that got the same number.
 * Results are returned by value, so a test can change its copy freely.
 */
#include "mobile/src/tests/support/mirrored_value_builders.h"

namespace corvantic_mobile::mirrored_samples {

using namespace Qt::StringLiterals;
using corvantic::Terminal_input_item;

namespace {

// numbered(u"launcher"_s, 2) gives "launcher-2". Both ends of a reference go through here, so
// account(2) names the launcher that launcher(2) builds.
QString numbered(QString const& prefix, int n)
{
    return prefix + u'-' + QString::number(n);
}

// Fourteen daily points from here end on 14 March 2025. combined_usage derives that last day from
// this constant, but the cache dates in account and usage_history_source are literals and must be
// moved by hand.
QDate const first_usage_day(2025, 3, 1);

} // namespace

QString identity(int n)
{
    // The last group is n in lower-case hexadecimal, padded with zeros to twelve digits: n = 101
    // ends in 000000000065. A non-negative int needs at most eight digits, so the text keeps its
    // UUID length.
    return u"6f1b2c3d-4e5f-4a6b-8c7d-%1"_s.arg(n, 12, 16, QChar(u'0'));
}

Mirrored_session running_session(int n)
{
    Mirrored_session session;
    session.card_key = numbered(u"card"_s, n);
    // Three ranges keep the ids in one session apart: n for the session, 100 + n for the action
    // target, 200 + n for the run. Keep n below 100, since running_session(101) would get the
    // session id that is the action target of running_session(1).
    session.action_target_key = identity(100 + n);
    session.target_kind = u"terminal"_s;
    session.session_group = u"live"_s;
    session.search_text = u"Fix the parser %1"_s.arg(n);
    session.search_available = true;
    session.attention_priority = 2;
    session.readiness = QVariantMap { { u"version"_s, 1 }, { u"eligible"_s, true },
        { u"attended"_s, false }, { u"result_token"_s, u"token"_s } };
    session.session_id = identity(n);
    session.run_id = identity(200 + n);
    session.title = u"Fix the parser %1"_s.arg(n);
    session.title_sources = QVariantMap { { u"version"_s, 2 } };
    session.repository_name = u"corvantic"_s;
    // The trailing 1 is fixed, so sessions with different n share the repository, launcher and
    // account that repository(1), launcher(1) and account(1) describe.
    session.repository_id = numbered(u"repository"_s, 1);
    session.launcher_id = numbered(u"launcher"_s, 1);
    session.account_id = numbered(u"account"_s, 1);
    session.role = u"agent"_s;
    session.lifecycle = Session_lifecycle::running;
    session.phase = Session_phase::working;
    session.phase_evidence = Session_evidence::confirmed;
    session.phase_age_ms = 9'000;
    session.outcome = Session_outcome::none;
    session.outcome_evidence = Session_evidence::inferred;
    session.capability_mode = u"terminal_only"_s;
    session.diagnostic_preview = u"compiling"_s;
    session.attention = true;
    session.attention_evidence = Session_evidence::confirmed;
    session.activity_age_ms = 1'200;
    session.session_age_ms = 600'000;
    session.completed_task_count = 3;
    session.task_count = 5;
    session.read_only = false;
    session.has_generation = true;
    session.provider_package_id = u"com.example.provider"_s;
    return session;
}

Mirrored_session closed_session(int n)
{
    // Starting from the running session keeps its ids, title and task counts, so the same n
    // describes one session before and after it closed. A field added to running_session also
    // reaches this one unless it is overwritten below.
    Mirrored_session session = running_session(n);
    session.target_kind = u"remembered"_s;
    session.session_group = u"resumable"_s;
    session.lifecycle = Session_lifecycle::closed;
    session.phase = Session_phase::closed;
    session.outcome = Session_outcome::succeeded;
    session.outcome_evidence = Session_evidence::confirmed;
    session.exit_code = 0;
    session.attention = false;
    session.activity_age_ms = 3'600'000;
    return session;
}

Mirrored_repository repository(int n)
{
    Mirrored_repository repository;
    repository.repository_id = numbered(u"repository"_s, n);
    repository.worktree_family_id = u"family-1"_s;
    repository.canonical_worktree_name = u"corvantic"_s;
    // True for n = 1 alone, while the family id above is shared, so the family has a single
    // canonical worktree.
    repository.is_canonical_worktree = n == 1;
    repository.repository_path_display = u"/home/dev/src/corvantic-%1"_s.arg(n);
    repository.repository_path_complete = true;
    // Measured from the path just set, so it must come after it; "/home/dev/src/corvantic-1" gives
    // 25.
    repository.repository_path_utf8_bytes = repository.repository_path_display.toUtf8().size();
    repository.name = numbered(u"corvantic"_s, n);
    repository.current_branch = u"feature/mirror"_s;
    repository.default_branch = u"main"_s;
    repository.vcs_status = u"dirty"_s;
    repository.changed_count = 4;
    repository.untracked_count = 1;
    repository.active_session_count = 2;
    return repository;
}

Mirrored_operation_capabilities online_capabilities(quint64 connection_generation)
{
    Operation_availability const available { true, QString() };
    Mirrored_operation_capabilities capabilities;
    capabilities.connection_generation = connection_generation;
    capabilities.session_launch = available;
    capabilities.workflow_dispatch = available;
    capabilities.session_restart = true;
    capabilities.terminal_canvas = available;
    capabilities.terminal_input = available;
    capabilities.terminal_editing_target = u"prompt"_s;
    capabilities.terminal_delete = true;
    capabilities.terminal_extended_keys = true;
    capabilities.terminal_paste = true;
    capabilities.terminal_selection = true;
    capabilities.terminal_mouse_click = true;
    capabilities.terminal_viewport_return_to_tail = available;
    return capabilities;
}

Connection_link local_link()
{
    return Connection_link { Connection_carrier::local, u"192.168.1.20"_s };
}

Mirrored_session_log_entry log_entry(int n, QString const& session_id)
{
    Mirrored_session_log_entry entry;
    entry.entry_id = numbered(u"entry"_s, n);
    entry.session_id = session_id;
    entry.kind = 2;
    entry.author = u"agent"_s;
    entry.text = u"cargo build"_s;
    entry.tool_name = u"shell"_s;
    entry.streaming = true;
    // One millisecond per n, so entries sort by time in the order of their numbers.
    entry.timestamp_ms = 1'740'000'000'000 + n;
    return entry;
}

Mirrored_terminal_canvas terminal_canvas(QString const& session_id)
{
    Mirrored_terminal_canvas canvas;
    canvas.session_id = session_id;
    // The numbers 3 to 7 below differ from one another, so a swapped pair is noticed. Apart from
    // revision they reappear in scroll_target, which makes that target fit this canvas when both
    // get the same session id.
    canvas.follow_generation = 3;
    canvas.runtime_generation = 4;
    canvas.surface_id = 5;
    canvas.revision = 6;
    canvas.sizing_authority = 1;
    canvas.sizing_epoch = 7;
    canvas.logical_width = 80;
    canvas.logical_height = 24;
    canvas.font_family = u"JetBrains Mono"_s;
    canvas.font_style = u"Regular"_s;
    canvas.font_weight = 400;
    canvas.font_italic = false;
    canvas.restart_available = true;
    canvas.unavailable_reason = 1;
    // 500 rows by 600 columns is 300'000 cells, above the limit of 250'000 set below, so the
    // refusal agrees with its numbers.
    canvas.unavailable_rows = 500;
    canvas.unavailable_columns = 600;
    canvas.unavailable_cell_limit = 250'000;
    return canvas;
}

Terminal_viewport_scroll_target scroll_target(QString const& session_id)
{
    // Positional, in the order that Fields<Terminal_viewport_scroll_target> lists: connection 2,
    // follow 3, runtime 4, surface 5, ownership epoch 7, width 80, height 24 and 20 presentation
    // rows. Reordered members could shift these numbers without a build error.
    return Terminal_viewport_scroll_target { session_id, 2, 3, 4, 5, 7, 80, 24, 20 };
}

kzr_terminal::terminal_mouse_click_request_t mouse_click_request(std::uint64_t request_id)
{
    kzr_terminal::terminal_mouse_click_request_t request;
    request.request_id = request_id;
    // Rows come before columns here, 24 then 80, the reverse of scroll_target.
    request.source = kzr_terminal::terminal_mouse_source_t { 9, 2, 1, 24, 80, 1'000, 0 };
    request.frame_sequence = 40;
    request.publication_generation = 6;
    request.display_row = 3;
    request.row = 3;
    request.column = 10;
    return request;
}

kzr_terminal::Terminal_touch_selection_request word_selection_request(std::uint64_t request_id)
{
    kzr_terminal::Terminal_touch_selection_request request;
    request.request_id = request_id;
    // Fixed, so requests with different request_id values belong to one gesture. 300 lies clear of
    // the ids that running_session makes for n from 0 to 99.
    request.gesture_id = identity(300);
    request.action = kzr_terminal::Terminal_touch_selection_action::select_word;
    request.source = kzr_terminal::terminal_selection_source_t { 9, 0, 2, 24, 80 };
    request.row = kzr_terminal::terminal_selection_row_t { 77, 1, 3 };
    request.column = 10;
    request.selection_generation = 5;
    return request;
}

Terminal_input_item text_item(QString const& text)
{
    // Sets the text alone and leaves key at its default; key_item does the opposite, so an item
    // carries one kind of input.
    Terminal_input_item item;
    item.text = text;
    return item;
}

Terminal_input_item key_item(QString const& key)
{
    Terminal_input_item item;
    item.key = key;
    return item;
}

Terminal_input_operation input_operation()
{
    return Terminal_input_operation { { text_item(u"ls -la"_s), key_item(u"enter"_s) } };
}

Mirrored_terminal_input_pending retained_input(QString const& owner_session_id)
{
    Mirrored_terminal_input_pending pending;
    pending.owner_session_id = owner_session_id;
    // Reuses the items of input_operation, so the two stay equal if the sample input changes.
    pending.items = input_operation().items;
    pending.visible = true;
    pending.preserved = true;
    pending.offline = true;
    pending.owned_by_selected_session = true;
    pending.resumable = false;
    pending.discardable = true;
    pending.owner_removed = false;
    pending.owner_title = u"Fix the parser"_s;
    return pending;
}

Mirrored_terminal_viewport_return_to_tail return_to_tail_rejected()
{
    return Mirrored_terminal_viewport_return_to_tail {
        Terminal_viewport_return_to_tail_state::rejected, u"Newest output could not be confirmed."_s
    };
}

QList<Mirrored_usage_point> usage_points(QDate const& first_day, int days, quint64 tokens_each)
{
    QList<Mirrored_usage_point> points;
    // The count grows by one a day, so points differ in value as well as date: a start of 1'000
    // over three days gives 1'000, 1'001 and 1'002. With days zero or negative the loop does not
    // run and the list is empty.
    for (int day = 0; day < days; ++day)
        points.append(Mirrored_usage_point { first_day.addDays(day), tokens_each + quint64(day) });
    return points;
}

Mirrored_quota ready_quota(QString const& source_launcher_id)
{
    Mirrored_quota quota;
    quota.state = u"ready"_s;
    quota.source_launcher_id = source_launcher_id;
    // Minutes and label must agree: 300 minutes are 5 hours, and 10'080 are 7 times 24 times 60,
    // or 7 days. The closing flag makes the first window the headline.
    quota.windows = { Mirrored_quota_window { 37.5, 300, u"5 hours"_s, u"Resets at 14:00"_s, true },
        Mirrored_quota_window { 12.0, 10'080, u"7 days"_s, u"Resets Monday"_s, false } };
    quota.cost = QVariantMap { { u"amount"_s, 4.2 }, { u"currency"_s, u"USD"_s } };
    return quota;
}

Mirrored_account account(int n)
{
    Mirrored_account account;
    account.usage_row_id = numbered(u"account"_s, n);
    account.account_id = account.usage_row_id;
    account.representative_launcher_id = numbered(u"launcher"_s, n);
    account.name_display = u"Work %1"_s.arg(n);
    account.provider_id = u"provider"_s;
    account.provider_name_display = u"Provider"_s;
    account.presentation_label = u"Provider"_s;
    account.icon_key = u"provider"_s;
    account.presentation_light_source = u"data:image/png;base64,AAAA"_s;
    account.presentation_dark_source = u"data:image/png;base64,BBBB"_s;
    account.account_accent = QColor(0xd9, 0x77, 0x57);
    account.plottable = true;
    // The quota names the representative launcher as its source, so representative_launcher_id
    // must be set before this line.
    account.quota = ready_quota(account.representative_launcher_id);
    account.usage.state = u"ready"_s;
    account.usage.coverage_complete = true;
    account.usage.points = usage_points(first_usage_day, 14, 1'000);
    // Totals the points instead of repeating a literal: 14 times 1'000, plus 91 for the sum of 0
    // to 13, adds 14'091.
    for (Mirrored_usage_point const& point : account.usage.points)
        account.usage.period_tokens += point.tokens;
    account.history_label = u"Last 14 days"_s;
    account.saved_lifetime_state = u"ready"_s;
    account.saved_lifetime_tokens = u"123456789"_s;
    account.saved_lifetime_cache_date = u"2025-03-14"_s;
    return account;
}

Mirrored_launcher launcher(int n)
{
    Mirrored_launcher launcher;
    launcher.launcher_id = numbered(u"launcher"_s, n);
    launcher.account_id = numbered(u"account"_s, n);
    launcher.name_display = u"Agent %1"_s.arg(n);
    launcher.icon_key = u"provider"_s;
    launcher.presentation_label = u"Provider"_s;
    launcher.presentation_light_source = u"data:image/png;base64,AAAA"_s;
    launcher.presentation_dark_source = u"data:image/png;base64,BBBB"_s;
    launcher.account_accent = QColor(0xd9, 0x77, 0x57);
    launcher.visible = true;
    return launcher;
}

Mirrored_accounts_launchers accounts_launchers()
{
    Mirrored_accounts_launchers value;
    value.state = 2;
    value.projection_revision = 7;
    // The same numbers go into both lists, so the representative launcher of each account is
    // present in launchers.
    value.accounts = { account(1), account(2) };
    value.launchers = { launcher(1), launcher(2) };
    return value;
}

Mirrored_usage_history_source usage_history_source(int n)
{
    // n picks the account and nothing else. The lifetime total differs from the one in account, so
    // a test can tell which record a value was read from.
    return Mirrored_usage_history_source { numbered(u"account"_s, n), u"launcher"_s,
        Mirrored_saved_lifetime { u"ready"_s, u"987654321"_s, u"2025-03-14"_s } };
}

Mirrored_combined_usage combined_usage()
{
    Mirrored_combined_usage combined;
    combined.status = u"ready"_s;
    combined.selected_account_ids = { numbered(u"account"_s, 1), numbered(u"account"_s, 2) };
    // The range counts both ends: the first day plus 13 is the fourteenth day, the date of the
    // last point.
    combined.projection_end_date = first_usage_day.addDays(13);
    combined.estimated = true;
    combined.estimate_reason = u"One source is still reconciling."_s;
    combined.date_attribution_explanation = u"Usage counts on the day it was recorded."_s;
    combined.points = usage_points(first_usage_day, 14, 2'000);
    // Keyed by the ids in selected_account_ids, with the same series that account(1) and
    // account(2) hold.
    combined.source_points = { { numbered(u"account"_s, 1),
                                   usage_points(first_usage_day, 14, 1'000) },
        { numbered(u"account"_s, 2), usage_points(first_usage_day, 14, 1'000) } };
    return combined;
}

Mirrored_provider_presentation provider_presentation(int n)
{
    return Mirrored_provider_presentation { numbered(u"launcher"_s, n), u"com.example.provider"_s,
        u"Provider"_s, u"data:image/png;base64,AAAA"_s, u"data:image/png;base64,BBBB"_s };
}

Mirrored_repository_detail repository_detail(QString const& repository_id)
{
    Mirrored_repository_detail detail;
    detail.repository_id = repository_id;
    detail.generation = 12;
    // The load states pair a loading flag with an error text and cover three cases: settled
    // without error, still loading, and settled with an error.
    detail.detail_state = Mirrored_load_state { false, QString() };
    detail.branches_state = Mirrored_load_state { true, QString() };
    detail.line_count_history_state = Mirrored_load_state { false, u"Index failed."_s };
    detail.line_count_history_control = Mirrored_line_count_history_control { true, 40, 50, false };
    detail.workflows_state = Mirrored_load_state { false, QString() };
    detail.workflow_runs_state = Mirrored_load_state { true, QString() };
    detail.detached = false;
    detail.branch = u"feature/mirror"_s;
    detail.default_branch = u"main"_s;
    detail.dirty = true;
    detail.changed_count = 4;
    detail.has_upstream = true;
    detail.ahead = 2;
    detail.behind = 1;
    detail.visibility = u"private"_s;
    detail.branches = { Mirrored_branch { u"main"_s, 3 },
        Mirrored_branch { u"feature/mirror"_s, 1 } };
    Mirrored_workflow workflow;
    workflow.workflow_id = u"ci.yml"_s;
    workflow.name = u"CI"_s;
    workflow.status_text = u"Succeeded"_s;
    workflow.status_kind = u"success"_s;
    workflow.run_title = u"Mirror values"_s;
    workflow.run_branch = u"feature/mirror"_s;
    workflow.run_event = u"push"_s;
    workflow.run_updated_at_ms = 1'740'000'000'000;
    workflow.manual_dispatch_supported = true;
    workflow.advertised_references = { u"main"_s, u"feature/mirror"_s };
    workflow.has_latest_run = true;
    workflow.history_available = true;
    workflow.history_loading = false;
    workflow.history_error = QString();
    workflow.history_observed_at_ms = 1'740'000'000'500;
    workflow.run_commit_sha = QString(40, u'a');
    detail.workflows = { workflow };
    detail.line_count_history = { Mirrored_loc_point { 1'739'000'000'000, 12'000 },
        Mirrored_loc_point { 1'740'000'000'000, 12'400 } };
    return detail;
}

Mirrored_commit commit(int n)
{
    // 39 letters and one digit make the 40 characters of a full id. The last digit of n alone
    // counts, so commit(1) and commit(11) share an id, and the seven-character short form is the
    // same for both. Give a non-negative n, since a minus sign would lengthen the text.
    QString const oid = QString(39, u'c') + QString::number(n % 10);
    // Each step of n moves the commit one minute back, so a list in order of n runs newest first,
    // as in repository_commits. The product is computed in int, which holds it up to n = 35'791.
    return Mirrored_commit { oid, oid.left(7), u"Dev Eloper"_s, 1'740'000'000'000 - n * 60'000,
        u"Commit %1"_s.arg(n), n == 1 ? u"HEAD -> main"_s : QString() };
}

Mirrored_repository_commits repository_commits(QString const& repository_id)
{
    // Generation 12 matches repository_detail and commit_message, so the three can stand for one
    // snapshot.
    return Mirrored_repository_commits { repository_id, 12,
        Mirrored_load_state { false, QString() }, 200, true, { commit(1), commit(2), commit(3) } };
}

Mirrored_repository_commit_message commit_message(QString const& repository_id)
{
    // The id comes from commit(1), and the first line of the text repeats that commit's subject.
    return Mirrored_repository_commit_message { repository_id, 12, commit(1).oid, false, QString(),
        u"Commit 1\n\nThe whole message."_s };
}

} // namespace corvantic_mobile::mirrored_samples
