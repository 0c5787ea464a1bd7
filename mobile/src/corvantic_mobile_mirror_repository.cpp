// The mirror's selected repository: its record and detail, workflows, commits and commit messages,
// and the commands that act in it.
#include "mobile/src/corvantic_mobile_mirror.h"

#include <QDateTime>
#include <QLocale>
#include <QPointer>

using namespace Qt::StringLiterals;

namespace corvantic_mobile {

namespace {

// Turns milliseconds since the Unix epoch into short date and time text in the device's own time
// zone and system locale, so the same value can read differently on two devices. The text is for
// display and should not be parsed or compared.
QString time_text(qint64 milliseconds)
{
    return QLocale::system().toString(
        QDateTime::fromMSecsSinceEpoch(milliseconds).toLocalTime(), QLocale::ShortFormat);
}

// Below 1 means the desktop has no time to show.
QString optional_time_text(qint64 milliseconds)
{
    return milliseconds < 1 ? QString() : time_text(milliseconds);
}

QVariantMap load_state_map(Mirrored_load_state const& state)
{
    return { { u"loading"_s, state.loading }, { u"error"_s, state.error } };
}

// The location code reads like two flags: 1 is local, 2 is remote, 3 is both and 0 is unknown. A
// branch with code 3 therefore has local and remote both true. With code 0 both are false, and
// location_known tells the view not to read that as "nowhere".
QVariantMap branch_map(Mirrored_branch const& branch)
{
    return {
        { u"name"_s, branch.name },
        { u"local"_s, branch.location == 1 || branch.location == 3 },
        { u"remote"_s, branch.location == 2 || branch.location == 3 },
        { u"location_known"_s, branch.location != 0 },
    };
}

QVariantMap commit_map(Mirrored_commit const& commit)
{
    return {
        { u"oid"_s, commit.oid },
        { u"short_oid"_s, commit.short_oid },
        { u"author"_s, commit.author },
        { u"date_display"_s, time_text(commit.committed_at_ms) },
        { u"subject"_s, commit.subject },
        { u"refs"_s, commit.refs },
    };
}

} // namespace

// Looks the id up again on each call, so a repository that has left the model yields null even
// while its id is still selected. The pointer refers to an element of the model's list, so do not
// keep it past a change to that list.
Mirrored_repository const* Corvantic_mobile_mirror::selected_repository_record() const
{
    if (m_selected_repository_id.isEmpty())
        return nullptr;
    for (Mirrored_repository const& repository : m_repository_model.repositories()) {
        if (repository.repository_id == m_selected_repository_id)
            return &repository;
    }
    return nullptr;
}

bool Corvantic_mobile_mirror::commits_belong_to_selection() const
{
    // With nothing selected, both ids can be empty and would compare equal, so the empty case has
    // to be ruled out first.
    return !m_selected_repository_id.isEmpty()
        && m_repository_commits.repository_id == m_selected_repository_id;
}

// Joins two sources: the list record, which must exist or the map is empty, and the separately
// delivered detail. Every property is rebuilt on each call, so a view sees new values only after
// selected_repository_changed is emitted.
QVariantMap Corvantic_mobile_mirror::selected_repository() const
{
    Mirrored_repository const* const repository = selected_repository_record();
    if (repository == nullptr)
        return {};
    // A detail held for another repository is replaced by a default one, so its branches and
    // workflows cannot appear under this repository's name.
    Mirrored_repository_detail const detail =
        m_repository_detail.repository_id == m_selected_repository_id
        ? m_repository_detail
        : Mirrored_repository_detail();

    QVariantList branches;
    int remote_only = 0;
    bool locations_known = false;
    // Example: locations 0, 2 and 3 give remote_only 1 and locations_known true. If all are 0, the
    // count is 0 and locations_known stays false, which lets a view tell "no remote-only branches"
    // from "not known".
    for (Mirrored_branch const& branch : detail.branches) {
        branches.append(branch_map(branch));
        remote_only += branch.location == 2 ? 1 : 0;
        locations_known = locations_known || branch.location != 0;
    }
    // The same test as workflow_dispatch_enabled(), taken once for the whole list. Keep the two in
    // step, or a workflow could be shown as dispatchable while dispatch_workflow refuses it.
    bool const dispatch_available = online() && m_capabilities.workflow_dispatch.available;
    QVariantList workflows;
    for (Mirrored_workflow const& workflow : detail.workflows) {
        bool const dispatchable = workflow.manual_dispatch_supported && dispatch_available;
        QString undispatchable_reason;
        // The workflow's own limit is reported before the general one, because it would still
        // apply if dispatch became available. A dispatchable workflow keeps an empty reason.
        if (!workflow.manual_dispatch_supported)
            undispatchable_reason = u"This workflow does not support manual dispatch."_s;
        else if (!dispatchable)
            undispatchable_reason = m_capabilities.workflow_dispatch.reason;
        workflows.append(QVariantMap {
            { u"workflow_id"_s, workflow.workflow_id },
            { u"name"_s, workflow.name },
            { u"status_text"_s, workflow.status_text },
            { u"status_kind"_s, workflow.status_kind },
            { u"run_title"_s, workflow.run_title },
            { u"run_branch"_s, workflow.run_branch },
            { u"run_event"_s, workflow.run_event },
            { u"run_commit_sha"_s, workflow.run_commit_sha },
            { u"run_updated_at"_s, optional_time_text(workflow.run_updated_at_ms) },
            { u"has_latest_run"_s, workflow.has_latest_run },
            { u"history_available"_s, workflow.history_available },
            { u"history_loading"_s, workflow.history_loading },
            { u"history_error"_s, workflow.history_error },
            { u"history_observed_at_ms"_s, workflow.history_observed_at_ms },
            { u"history_observed_at"_s, optional_time_text(workflow.history_observed_at_ms) },
            { u"manual_dispatch_supported"_s, workflow.manual_dispatch_supported },
            { u"dispatchable"_s, dispatchable },
            { u"advertised_references"_s, QStringList(workflow.advertised_references) },
            { u"undispatchable_reason"_s, undispatchable_reason },
        });
    }
    Mirrored_line_count_history_control const& control = detail.line_count_history_control;
    // Plain keys such as branch and changed_count come from the list record, while their detail_
    // counterparts come from the detail, so the two may differ until both are updated.
    // off_default_branch needs both names: "topic" against "main" is true, but an empty name on
    // either side gives false.
    return {
        { u"repository_id"_s, repository->repository_id },
        { u"repository_path_display"_s, repository->repository_path_display },
        { u"repository_path_complete"_s, repository->repository_path_complete },
        { u"repository_path_utf8_bytes"_s, repository->repository_path_utf8_bytes },
        { u"name"_s, repository->name },
        { u"branch"_s, repository->current_branch },
        { u"default_branch"_s, repository->default_branch },
        { u"off_default_branch"_s,
            !repository->current_branch.isEmpty() && !repository->default_branch.isEmpty()
                && repository->current_branch != repository->default_branch },
        { u"vcs_status"_s, repository->vcs_status },
        { u"changed_count"_s, repository->changed_count },
        { u"untracked_count"_s, repository->untracked_count },
        { u"active_session_count"_s, repository->active_session_count },
        { u"worktree_family_id"_s, repository->worktree_family_id },
        { u"canonical_worktree_name"_s, repository->canonical_worktree_name },
        { u"is_canonical_worktree"_s, repository->is_canonical_worktree },
        { u"detail_state"_s, load_state_map(detail.detail_state) },
        { u"branches_state"_s, load_state_map(detail.branches_state) },
        { u"line_count_history_state"_s, load_state_map(detail.line_count_history_state) },
        { u"line_count_history_control"_s,
            QVariantMap {
                { u"supported"_s, control.supported },
                { u"indexed_commits"_s, control.indexed_commits },
                { u"total_commits"_s, control.total_commits },
                { u"cancelled"_s, control.cancelled },
            } },
        { u"workflows_state"_s, load_state_map(detail.workflows_state) },
        { u"workflow_runs_state"_s, load_state_map(detail.workflow_runs_state) },
        { u"detached"_s, detail.detached },
        { u"detail_branch"_s, detail.branch },
        { u"detail_default_branch"_s, detail.default_branch },
        { u"dirty"_s, detail.dirty },
        { u"detail_changed_count"_s, detail.changed_count },
        { u"has_upstream"_s, detail.has_upstream },
        { u"ahead"_s, detail.ahead },
        { u"behind"_s, detail.behind },
        { u"visibility"_s, detail.visibility },
        { u"branches"_s, branches },
        { u"remote_only_branch_count"_s, remote_only },
        { u"branch_locations_known"_s, locations_known },
        { u"loc_history_count"_s, static_cast<qint64>(detail.line_count_history.size()) },
        { u"workflows"_s, workflows },
    };
}

QVariantList Corvantic_mobile_mirror::selected_repository_sessions() const
{
    return m_session_model.repository_sessions(m_selected_repository_id);
}

QVariantList Corvantic_mobile_mirror::selected_repository_commits() const
{
    QVariantList commits;
    commits.reserve(m_selected_repository_commits.size());
    for (Mirrored_commit const& commit : m_selected_repository_commits)
        commits.append(commit_map(commit));
    return commits;
}

// The number that commit messages are matched against. request_repository_commit_message treats 0
// as having no commit list to ask about.
qulonglong Corvantic_mobile_mirror::selected_repository_commits_generation() const
{
    return m_repository_commits.generation;
}

// The result is keyed by commit oid. An oid that is absent has no entry for the current commit
// list, which differs from an entry with loading set or an error.
QVariantMap Corvantic_mobile_mirror::selected_repository_commit_messages() const
{
    QVariantMap messages;
    for (Mirrored_repository_commit_message const& message : m_commit_messages) {
        // An entry can outlive the selection or commit list it was made for, for example when a
        // refused request stores its error after a signal handler has changed the selection.
        // Checking both fields hides such entries.
        if (message.repository_id != m_selected_repository_id
            || message.generation != m_repository_commits.generation)
            continue;
        messages.insert(message.oid,
            QVariantMap {
                { u"loading"_s, message.loading },
                { u"error"_s, message.error },
                { u"full_message"_s, message.full_message },
            });
    }
    return messages;
}

bool Corvantic_mobile_mirror::selected_repository_commits_loading() const
{
    return commits_belong_to_selection() && m_repository_commits.commits_state.loading;
}

QString Corvantic_mobile_mirror::selected_repository_commits_error() const
{
    return commits_belong_to_selection() ? m_repository_commits.commits_state.error : QString();
}

bool Corvantic_mobile_mirror::selected_repository_commits_truncated() const
{
    return commits_belong_to_selection() && m_repository_commits.truncated;
}

// Returns the session's repository id only if that repository is in the model. A session may name
// one that is not listed, and callers then get an empty id instead of one they cannot look up.
QString Corvantic_mobile_mirror::selected_session_repository_id() const
{
    QString const id = m_session_model.session_repository_id_for(m_selected_session_id);
    if (id.isEmpty())
        return {};
    for (Mirrored_repository const& repository : m_repository_model.repositories()) {
        if (repository.repository_id == id)
            return id;
    }
    return {};
}

QVariantMap Corvantic_mobile_mirror::selected_session_repository() const
{
    QString const id = selected_session_repository_id();
    if (id.isEmpty())
        return {};
    QString name;
    for (Mirrored_repository const& repository : m_repository_model.repositories()) {
        if (repository.repository_id == id) {
            name = repository.name;
            break;
        }
    }
    // Kept in a local because the iterators below point into it. An id without a presentation
    // gives an empty map, so the listed name stays and the badge colour is empty.
    QVariantMap const presentation = m_repository_presentations.value(id).toMap();
    auto const name_member = presentation.constFind(u"name"_s);
    // Presence decides here, not content: a presentation name that is present but empty still
    // replaces the repository's own name.
    if (name_member != presentation.cend())
        name = name_member->toString();
    auto const badge_member = presentation.constFind(u"badge_color"_s);
    return {
        { u"repository_id"_s, id },
        { u"name"_s, name },
        { u"badge_color"_s,
            badge_member != presentation.cend() ? badge_member->toString() : QString() },
    };
}

bool Corvantic_mobile_mirror::session_launch_enabled() const
{
    return online() && m_capabilities.session_launch.available;
}

bool Corvantic_mobile_mirror::workflow_dispatch_enabled() const
{
    return online() && m_capabilities.workflow_dispatch.available;
}

// Returns the stored reason whether or not dispatch is enabled, so check
// workflow_dispatch_enabled() before showing it.
QString Corvantic_mobile_mirror::workflow_dispatch_disabled_reason() const
{
    return m_capabilities.workflow_dispatch.reason;
}

bool Corvantic_mobile_mirror::session_restart_enabled() const
{
    return online() && m_capabilities.session_restart;
}

// Resets all state tied to the old selection, publishes it, then asks the source for data. An
// empty id deselects: the same steps run with the loading flags off. Choosing the current id again
// also discards its data and starts over.
void Corvantic_mobile_mirror::select_repository(QString const& repository_id)
{
    bool const loading = !repository_id.isEmpty();
    m_selected_repository_id = repository_id;
    m_repository_detail = Mirrored_repository_detail();
    // The id is set on the blank detail so that selected_repository() accepts it and shows its
    // loading flags at once, before any reply arrives.
    m_repository_detail.repository_id = repository_id;
    for (Mirrored_load_state* const state : { &m_repository_detail.detail_state,
             &m_repository_detail.branches_state, &m_repository_detail.line_count_history_state,
             &m_repository_detail.workflows_state, &m_repository_detail.workflow_runs_state })
        state->loading = loading;
    m_repository_commits = Mirrored_repository_commits();
    m_repository_commits.repository_id = repository_id;
    m_repository_commits.commits_state.loading = loading;
    m_selected_repository_commits.clear();
    m_commit_messages.clear();
    // Publishing comes before the request, so views drop the old data first. The reset must also
    // precede the request, since a reply delivered during that call would otherwise be
    // overwritten. A false result ends the method without touching the mirror again.
    if (!publish_selected_repository())
        return;
    m_source.select_repository(repository_id);
}

bool Corvantic_mobile_mirror::publish_selected_repository()
{
    if (m_repository_detail.repository_id != m_selected_repository_id)
        m_loc_plot.set_history({});
    // Stops at the first signal for which emitted() returns false and passes that on, so a caller
    // with more work to do knows to return at once.
    for (auto const signal : { &Corvantic_mobile_mirror::selected_repository_changed,
             &Corvantic_mobile_mirror::selected_repository_sessions_changed,
             &Corvantic_mobile_mirror::selected_repository_launchers_changed }) {
        if (!emitted(signal))
            return false;
    }
    return true;
}

// Allowed only while the history is loading, for a detail that matches the selection and has a
// nonzero generation. Nothing is changed here: the loading flag stays as it is until a new detail
// arrives through on_repository_detail_changed.
bool Corvantic_mobile_mirror::stop_repository_line_history()
{
    Mirrored_repository_detail const& detail = m_repository_detail;
    bool const stoppable = online() && !m_selected_repository_id.isEmpty()
        && detail.repository_id == m_selected_repository_id && detail.generation != 0
        && detail.line_count_history_state.loading && detail.line_count_history_control.supported;
    if (!stoppable)
        return false;
    return m_source.stop_repository_line_history(m_selected_repository_id, detail.generation);
}

// True means the message is already held, is on its way, or was accepted for request by the
// source. The outcome is read through selected_repository_commit_messages().
bool Corvantic_mobile_mirror::request_repository_commit_message(QString const& oid)
{
    quint64 const generation = m_repository_commits.generation;
    if (m_selected_repository_id.isEmpty() || generation == 0 || oid.isEmpty())
        return false;
    auto const cached = m_commit_messages.constFind(oid);
    // Only a pending or filled entry counts as cached. One that holds just an error falls through,
    // so asking again retries it.
    if (cached != m_commit_messages.cend() && (cached->loading || !cached->full_message.isEmpty()))
        return true;
    Mirrored_repository_commit_message entry;
    entry.repository_id = m_selected_repository_id;
    entry.generation = generation;
    entry.oid = oid;
    entry.loading = true;
    // The loading entry goes in before the source is called, so an answer arriving during that
    // call replaces it rather than being overwritten by it.
    m_commit_messages.insert(oid, entry);
    if (!emitted(&Corvantic_mobile_mirror::selected_repository_changed))
        return false;
    // The source call may lead to this object being destroyed. The guard is checked before any
    // member is used again, and the result is held in a local so it can still be returned.
    QPointer<Corvantic_mobile_mirror> const alive(this);
    bool const requested =
        m_source.request_repository_commit_message(m_selected_repository_id, generation, oid);
    if (!alive)
        return requested;
    // No reply will follow a refused request, so the entry is turned from loading into an error
    // here. Otherwise it would look pending and block every retry.
    if (!requested) {
        entry.loading = false;
        entry.error = u"This commit message is unavailable."_s;
        m_commit_messages.insert(oid, entry);
        Q_EMIT selected_repository_changed();
    }
    return requested;
}

// The repository need not be the selected one. Only the launch capability and connection are
// checked here; both ids go to the source as given.
bool Corvantic_mobile_mirror::launch_in_repository(
    QString const& launcher_id, QString const& repository_id)
{
    if (!session_launch_enabled())
        return false;
    return m_source.submit_launch_request(launcher_id, repository_id);
}

bool Corvantic_mobile_mirror::dispatch_workflow(
    QString const& repository_id, QString const& workflow_id, QString const& reference)
{
    if (!workflow_dispatch_enabled())
        return false;
    return m_source.submit_workflow_dispatch(repository_id, workflow_id, reference);
}

// No session id is passed on, so which session restarts is settled by the source, not by this
// call.
bool Corvantic_mobile_mirror::restart_selected_session()
{
    if (!session_restart_enabled())
        return false;
    return m_source.submit_session_restart();
}

void Corvantic_mobile_mirror::on_repositories_changed(
    QList<Mirrored_repository> const& repositories, bool loading, QString const& error)
{
    m_repository_model.set_repositories(repositories, loading, error);
    // Emitted for every new list, since selected_session_repository() takes the session's
    // repository name from it.
    if (!emitted(&Corvantic_mobile_mirror::selected_session_changed))
        return;
    if (m_selected_repository_id.isEmpty())
        return;
    // The selected repository is still listed, so its detail, commits and messages are kept. It is
    // published again because counts, branch and status come from the list record, which may have
    // changed.
    if (selected_repository_record() != nullptr) {
        static_cast<void>(publish_selected_repository());
        return;
    }
    // The selected repository has left the list. All its state is cleared before the source is
    // told, so anything that reads the mirror during that call finds no selection.
    m_selected_repository_id.clear();
    m_repository_detail = Mirrored_repository_detail();
    m_repository_commits = Mirrored_repository_commits();
    m_selected_repository_commits.clear();
    m_commit_messages.clear();
    QPointer<Corvantic_mobile_mirror> const alive(this);
    m_source.select_repository(QString());
    if (!alive)
        return;
    static_cast<void>(publish_selected_repository());
}

void Corvantic_mobile_mirror::on_repository_detail_changed(Mirrored_repository_detail const& detail)
{
    // Drops replies for a repository that was selected earlier, which can arrive after the user
    // has moved on.
    if (detail.repository_id != m_selected_repository_id)
        return;
    m_repository_detail = detail;
    m_loc_plot.set_history(detail.line_count_history);
    Q_EMIT selected_repository_changed();
}

void Corvantic_mobile_mirror::on_repository_commits_changed(
    Mirrored_repository_commits const& commits)
{
    if (commits.repository_id != m_selected_repository_id)
        return;
    // Read before the record is replaced, because the comparison below needs the old generation.
    quint64 const previous = m_repository_commits.generation;
    m_repository_commits = commits;
    m_selected_repository_commits = commits.commits;
    // Messages belong to one generation of the commit list. Going from 4 to 5 clears them, while
    // another update for 4 keeps them. From 0 there is nothing to discard, as no request is made
    // at that generation.
    if (previous != 0 && previous != commits.generation)
        m_commit_messages.clear();
    Q_EMIT selected_repository_changed();
}

void Corvantic_mobile_mirror::on_repository_commit_message_changed(
    Mirrored_repository_commit_message const& message)
{
    // An empty repository id is a signal to forget all messages, not a message itself, so it must
    // be handled before the selection check below.
    if (message.repository_id.isEmpty()) {
        m_commit_messages.clear();
        Q_EMIT selected_repository_changed();
        return;
    }
    if (message.repository_id != m_selected_repository_id
        || message.generation != m_repository_commits.generation)
        return;
    // Replaces the loading entry stored under the same oid by request_repository_commit_message,
    // carrying either the text or an error.
    m_commit_messages.insert(message.oid, message);
    Q_EMIT selected_repository_changed();
}

} // namespace corvantic_mobile
