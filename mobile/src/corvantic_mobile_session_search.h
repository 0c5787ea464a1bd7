#pragma once

// What the sessions page lists: the session model's rows in its order, filtered by a free-text
// query, the resumable ones paged. The shown rows change only when `refresh` runs.
#include <QSet>
#include <QSortFilterProxyModel>
#include <QString>
#include <QVariantMap>

namespace corvantic_mobile {

class Corvantic_mobile_session_search : public QSortFilterProxyModel {
    Q_OBJECT
    Q_PROPERTY(QString query READ query WRITE set_query NOTIFY search_changed)
    Q_PROPERTY(int page READ page WRITE set_page NOTIFY search_changed)
    Q_PROPERTY(int page_count READ page_count NOTIFY search_changed)
    Q_PROPERTY(int page_size READ page_size WRITE set_page_size NOTIFY search_changed)
    Q_PROPERTY(int match_count READ match_count NOTIFY search_changed)
    Q_PROPERTY(QVariantMap group_counts READ group_counts NOTIFY search_changed)
    Q_PROPERTY(int visible_count READ visible_count NOTIFY search_changed)
    Q_PROPERTY(bool available READ available NOTIFY search_changed)

public:
    explicit Corvantic_mobile_session_search(QObject* parent = nullptr);

    [[nodiscard]] QString query() const { return m_query; }
    [[nodiscard]] int page() const { return m_page; }
    [[nodiscard]] int page_count() const;
    [[nodiscard]] int page_size() const { return m_page_size; }
    [[nodiscard]] int match_count() const { return m_match_count; }
    [[nodiscard]] QVariantMap group_counts() const { return m_group_counts; }
    [[nodiscard]] int visible_count() const { return rowCount(); }
    [[nodiscard]] bool available() const { return m_available; }

    // A changed query returns to the first page.
    void set_query(QString const& query);
    // Clamped to the pages there are.
    void set_page(int page);
    // Scales the page so that the first shown match stays roughly in view.
    void set_page_size(int page_size);

    // Recomputes the matches, counts and shown rows from the source's roles.
    void refresh();

Q_SIGNALS:
    void search_changed();

protected:
    bool filterAcceptsRow(int source_row, QModelIndex const& source_parent) const override;

private:
    [[nodiscard]] int last_page() const;

    QString m_query;
    int m_page = 0;
    int m_page_size = 50;
    int m_match_count = 0;
    QVariantMap m_group_counts;
    bool m_available = true;
    QSet<int> m_accepted_rows;
};

} // namespace corvantic_mobile
