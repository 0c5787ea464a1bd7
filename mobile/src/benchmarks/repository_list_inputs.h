#pragma once

// What the repository list's benchmarks share: plausible repositories in worktree families, and
// a plain list model that shows given rows by a full reset, the reference for fine-grained rows.

#include "mobile/src/mirrored_values.h"

#include <QAbstractListModel>
#include <QList>
#include <QVariantMap>

namespace corvantic_mobile::benchmarks {

// `count` repositories in families of `family_size`: a canonical checkout and its worktrees,
// named from a few stems so that each typed letter narrows the list.
inline QList<Mirrored_repository> repositories(int count, int family_size)
{
    static QString const stems[] = { QStringLiteral("corvantic"), QStringLiteral("cobalt"),
        QStringLiteral("core-utils"), QStringLiteral("cortex"), QStringLiteral("canvas"),
        QStringLiteral("bridge"), QStringLiteral("orchard"), QStringLiteral("vault") };
    QList<Mirrored_repository> made;
    made.reserve(count);
    for (int n = 0; n < count; ++n) {
        int const family = n / family_size;
        QString const stem = stems[family % std::size(stems)];
        Mirrored_repository repository;
        repository.repository_id = QStringLiteral("repository-%1").arg(n);
        repository.worktree_family_id = QStringLiteral("family-%1").arg(family);
        repository.is_canonical_worktree = n % family_size == 0;
        repository.canonical_worktree_name = QStringLiteral("%1-%2").arg(stem).arg(family);
        repository.name = repository.is_canonical_worktree
            ? repository.canonical_worktree_name
            : QStringLiteral("%1-%2-wt%3").arg(stem).arg(family).arg(n % family_size);
        repository.repository_path_display =
            QStringLiteral("/home/dev/src/%1").arg(repository.name);
        repository.repository_path_complete = true;
        repository.current_branch = QStringLiteral("main");
        repository.default_branch = QStringLiteral("main");
        repository.vcs_status = QStringLiteral("clean");
        repository.changed_count = 0;
        repository.untracked_count = 0;
        made.append(repository);
    }
    return made;
}

class Reset_list_model : public QAbstractListModel {
public:
    void show(QList<QVariantMap> rows)
    {
        beginResetModel();
        m_rows = std::move(rows);
        endResetModel();
    }
    [[nodiscard]] int rowCount(QModelIndex const& parent = QModelIndex()) const override
    {
        return parent.isValid() ? 0 : static_cast<int>(m_rows.size());
    }
    [[nodiscard]] QVariant data(QModelIndex const& index, int) const override
    {
        return index.isValid() ? QVariant(m_rows.at(index.row())) : QVariant();
    }

private:
    QList<QVariantMap> m_rows;
};

} // namespace corvantic_mobile::benchmarks
