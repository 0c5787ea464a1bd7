#pragma once

// The repository page's rows: a keyed set of repository records, grouped into worktree families
// (a head row for the main checkout, its linked worktrees one level deeper, collapsible) and
// single checkouts, filtered, ordered and published with the smallest row signals (inserts,
// removes, moves and in-place changes of only the differing roles), so that views keep their
// delegates and can animate. Fed only by change sets through apply_delta. GUI thread only; every
// signal is synchronous and a slot may call back into the model or delete it.

#include <QAbstractListModel>
#include <QList>
#include <QString>
#include <QStringList>
#include <QVariantMap>

#include <cstdint>
#include <memory>

namespace corvantic {

struct Repository_record {
    QString key; // unique in the model
    QVariantMap values;
    std::int32_t refresh_state = 0; // 0 queued, 1 reading, 2 ready, 3 error
    QString refresh_error;
    quint64 revision = 0; // of the change set that carried it; not read by the model
};

struct Repository_delta {
    quint64 revision = 0;
    QList<Repository_record> records; // added or replaced by key
    QStringList removed_keys;
};

} // namespace corvantic

class Corvantic_repository_presentation_model : public QAbstractListModel {
    Q_OBJECT
    Q_PROPERTY(int count READ count NOTIFY row_count_changed)
    Q_PROPERTY(int row_count READ row_count NOTIFY row_count_changed)
    Q_PROPERTY(int repository_count READ repository_count NOTIFY repository_count_changed)
    Q_PROPERTY(int family_count READ family_count NOTIFY inventory_counts_changed)
    Q_PROPERTY(int linked_worktree_count READ linked_worktree_count NOTIFY inventory_counts_changed)
    Q_PROPERTY(int filtered_count READ filtered_count NOTIFY filtered_count_changed)
    Q_PROPERTY(
        QString filter_text READ filter_text WRITE set_filter_text NOTIFY filter_text_changed)
    Q_PROPERTY(
        QString selected_key READ selected_key WRITE set_selected_key NOTIFY selected_key_changed)
    Q_PROPERTY(qulonglong source_revision READ source_revision NOTIFY source_revision_changed)
    Q_PROPERTY(bool presentation_active READ presentation_active WRITE set_presentation_active
            NOTIFY presentation_active_changed)
    Q_PROPERTY(QString transition_family READ transition_family NOTIFY transition_changed)
    Q_PROPERTY(bool transition_expanding READ transition_expanding NOTIFY transition_changed)
    Q_PROPERTY(int transition_row_count READ transition_row_count NOTIFY transition_changed)
    Q_PROPERTY(qulonglong transition_token READ transition_token NOTIFY transition_changed)

public:
    enum Role {
        repository_id_role = Qt::UserRole + 1,
        name_role,
        branch_role,
        off_default_branch_role,
        vcs_status_role,
        changed_count_role,
        untracked_count_role,
        active_session_count_role,
        worktree_family_id_role,
        worktree_depth_role,
        worktree_has_children_role,
        worktree_expanded_role,
        worktree_has_following_sibling_role,
        synthetic_worktree_group_role,
        repository_role, // the whole row map
    };

    explicit Corvantic_repository_presentation_model(QObject* parent = nullptr);
    ~Corvantic_repository_presentation_model() override;

    [[nodiscard]] int count() const;
    [[nodiscard]] int row_count() const;
    [[nodiscard]] int repository_count() const;
    [[nodiscard]] int family_count() const;
    [[nodiscard]] int linked_worktree_count() const;
    [[nodiscard]] int filtered_count() const;
    [[nodiscard]] QString filter_text() const;
    void set_filter_text(QString const& text);
    [[nodiscard]] QString selected_key() const;
    void set_selected_key(QString const& key);
    [[nodiscard]] qulonglong source_revision() const;
    [[nodiscard]] bool presentation_active() const;
    void set_presentation_active(bool active);
    [[nodiscard]] QString transition_family() const;
    [[nodiscard]] bool transition_expanding() const;
    [[nodiscard]] int transition_row_count() const;
    [[nodiscard]] qulonglong transition_token() const;

    Q_INVOKABLE QVariantMap get(int row) const;
    Q_INVOKABLE QVariantMap record_for_key(QString const& key) const;
    Q_INVOKABLE int row_for_key(QString const& key) const;
    Q_INVOKABLE QString key_for_path(QString const& path) const;
    Q_INVOKABLE bool family_expanded(QString const& family_id) const;
    Q_INVOKABLE void toggle_worktree_family(QString const& family_id);
    Q_INVOKABLE void set_family_expanded(QString const& family_id, bool expanded);
    Q_INVOKABLE qulonglong begin_family_transition(QString const& family_id, bool expanded);
    Q_INVOKABLE void finish_family_transition(qulonglong token);

    void apply_delta(corvantic::Repository_delta const& delta);

    [[nodiscard]] int rowCount(QModelIndex const& parent = QModelIndex()) const override;
    [[nodiscard]] QVariant data(QModelIndex const& index, int role) const override;
    [[nodiscard]] QHash<int, QByteArray> roleNames() const override;

Q_SIGNALS:
    void row_count_changed();
    void repository_count_changed();
    void inventory_counts_changed();
    void filtered_count_changed();
    void filter_text_changed();
    void selected_key_changed();
    void source_revision_changed();
    void record_changed(QString key);
    void records_removed(QStringList keys);
    void presentation_active_changed();
    void transition_changed();
    void family_transition_ending(qulonglong token, bool expanded);

private:
    class Implementation;
    friend class Implementation;
    std::unique_ptr<Implementation> d;
};
