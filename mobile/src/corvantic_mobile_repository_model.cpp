/*
 * Turns each full list of repositories into a delta for the presentation model beneath it, and
 * keeps a sorted copy for look-ups. set_repositories compares the incoming list with the entries
 * stored by id, has repository_record build records for new or changed ones only, and names the
 * ids that vanished as removed keys. The sort order is held as positions in the last input list,
 * so it can be reused while ids, their order and names stay the same. The stored lists are
 * complete before the delta is applied, because applying it may run code that reads or destroys
 * the model.
 */
#include "mobile/src/corvantic_mobile_repository_model.h"

#include <QPointer>
#include <QSet>

#include <algorithm>
#include <numeric>

using namespace Qt::StringLiterals;

namespace corvantic_mobile {

corvantic::Repository_record repository_record(
    Mirrored_repository const& repository, quint64 revision)
{
    corvantic::Repository_record record;
    // The prefix must match the one set_repositories puts before removed keys, or a removal would
    // not find its record.
    record.key = u"repository:"_s + repository.repository_id;
    record.refresh_state = repository.vcs_status == u"unknown"_s ? 0 : 2;
    record.revision = revision;
    QVariantMap& values = record.values;
    values.insert(u"repository_id"_s, repository.repository_id);
    values.insert(u"repository_path_display"_s, repository.repository_path_display);
    values.insert(u"repository_path_complete"_s, repository.repository_path_complete);
    values.insert(u"repository_path_utf8_bytes"_s, repository.repository_path_utf8_bytes);
    values.insert(u"path"_s, repository.repository_path_display);
    values.insert(u"name"_s, repository.name);
    values.insert(u"branch"_s, repository.current_branch);
    values.insert(u"current_branch"_s, repository.current_branch);
    values.insert(u"default_branch"_s, repository.default_branch);
    // True only when both branches are known: "dev" against "main" gives true, "dev" against an
    // empty default gives false.
    values.insert(u"off_default_branch"_s,
        !repository.current_branch.isEmpty() && !repository.default_branch.isEmpty()
            && repository.current_branch != repository.default_branch);
    values.insert(u"vcs_status"_s, repository.vcs_status);
    values.insert(u"changed_count"_s, repository.changed_count);
    values.insert(u"untracked_count"_s, repository.untracked_count);
    values.insert(u"active_session_count"_s, repository.active_session_count);
    values.insert(u"worktree_family_id"_s, repository.worktree_family_id);
    values.insert(u"canonical_worktree_name"_s, repository.canonical_worktree_name);
    values.insert(u"is_canonical_worktree"_s, repository.is_canonical_worktree);
    return record;
}

Corvantic_mobile_repository_model::Corvantic_mobile_repository_model(QObject* parent)
    : Corvantic_repository_presentation_model(parent)
{
    connect(this, &Corvantic_repository_presentation_model::repository_count_changed, this,
        &Corvantic_mobile_repository_model::count_changed);
}

Corvantic_mobile_repository_model::~Corvantic_mobile_repository_model() = default;

void Corvantic_mobile_repository_model::set_repositories(
    QList<Mirrored_repository> repositories, bool loading, QString error)
{
    corvantic::Repository_delta delta;
    // Goes up on each call, even when nothing changed, so a later delta has a higher revision than
    // an earlier one.
    delta.revision = ++m_revision_counter;
    QSet<QString> seen;
    seen.reserve(repositories.size());
    QStringList ids;
    ids.reserve(repositories.size());
    bool names_kept = true;
    for (Mirrored_repository const& repository : std::as_const(repositories)) {
        seen.insert(repository.repository_id);
        ids.append(repository.repository_id);
        auto const stored = m_repositories_by_id.constFind(repository.repository_id);
        if (stored != m_repositories_by_id.cend() && *stored == repository)
            continue;
        // A new id or a changed name makes this false for the rest of the loop; a change of status
        // alone leaves it true and spares the sort.
        names_kept =
            names_kept && stored != m_repositories_by_id.cend() && stored->name == repository.name;
        delta.records.append(repository_record(repository, delta.revision));
        m_repositories_by_id.insert(repository.repository_id, repository);
    }
    for (auto it = m_repositories_by_id.begin(); it != m_repositories_by_id.end();) {
        if (seen.contains(it.key())) {
            ++it;
            continue;
        }
        delta.removed_keys.append(u"repository:"_s + it.key());
        // erase returns the next entry, so the iterator is advanced by hand only for entries that
        // stay.
        it = m_repositories_by_id.erase(it);
    }
    // The same ids in the same order with the same names sort as last time: the desktop
    // republishes the whole list for every change, mostly of one repository's status.
    if (!names_kept || ids != m_input_ids) {
        // Positions are sorted instead of the entries: names "b", "A", "c" give 1, 0, 2.
        m_sorted_order.resize(repositories.size());
        std::iota(m_sorted_order.begin(), m_sorted_order.end(), qsizetype { 0 });
        std::sort(m_sorted_order.begin(), m_sorted_order.end(), [&](qsizetype a, qsizetype b) {
            Mirrored_repository const& left = repositories.at(a);
            Mirrored_repository const& right = repositories.at(b);
            int const by_name = left.name.compare(right.name, Qt::CaseInsensitive);
            if (by_name != 0)
                return by_name < 0;
            // Ids break ties between equal names, since std::sort does not keep the order of equal
            // elements.
            return left.repository_id < right.repository_id;
        });
        m_input_ids = std::move(ids);
    }
    // Refilled even when the order is reused, because a status or count may have changed. Equal id
    // lists have equal lengths, so the old positions still fit.
    m_repositories.resize(repositories.size());
    for (qsizetype i = 0; i < m_sorted_order.size(); ++i)
        m_repositories[i] = repositories.at(m_sorted_order.at(i));

    if (!delta.records.isEmpty() || !delta.removed_keys.isEmpty()) {
        // If applying the delta destroys this model the guard turns null, and no member may be
        // touched after that.
        QPointer<Corvantic_mobile_repository_model> const alive(this);
        apply_delta(delta);
        if (alive.isNull())
            return;
    }
    if (loading != m_loading || error != m_error) {
        m_loading = loading;
        m_error = std::move(error);
        Q_EMIT state_changed();
    }
}

QList<Mirrored_repository> const& Corvantic_mobile_repository_model::repositories() const
{
    return m_repositories;
}

int Corvantic_mobile_repository_model::count() const
{
    return repository_count();
}

bool Corvantic_mobile_repository_model::loading() const
{
    return m_loading;
}

QString Corvantic_mobile_repository_model::error() const
{
    return m_error;
}

} // namespace corvantic_mobile
