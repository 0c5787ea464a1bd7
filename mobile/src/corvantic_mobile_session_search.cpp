/*
 * Filters and pages the session list for the interface. The setters store a new query, page or
 * page size and hand over to refresh, which reads the source's roles, records the accepted source
 * rows in a set and then invalidates the filter; filterAcceptsRow merely looks rows up in that
 * set. Rows of the group "resumable" are paged, while matching rows of other groups stay visible
 * on every page. The set is not rebuilt until the next refresh, so a change in the source needs
 * that call.
 */
#include "mobile/src/corvantic_mobile_session_search.h"

#include "mobile/src/corvantic_mobile_session_model.h"

#include <QHash>
#include <QList>

#include <algorithm>

namespace corvantic_mobile {

using namespace Qt::StringLiterals;

namespace {

using Roles = Corvantic_mobile_session_model::Roles;

} // namespace

Corvantic_mobile_session_search::Corvantic_mobile_session_search(QObject* parent)
    : QSortFilterProxyModel(parent)
{
    // The shown rows change only in refresh, never behind it.
    setDynamicSortFilter(false);
}

int Corvantic_mobile_session_search::page_count() const
{
    // No matches still count as one page, so page 0 stays a valid position.
    if (m_match_count <= 0)
        return 1;
    // Rounds up: with 50 rows a page, 50 matches give 49 / 50 + 1 = 1 page and 51 give 2.
    return (m_match_count - 1) / m_page_size + 1;
}

void Corvantic_mobile_session_search::set_query(QString const& query)
{
    if (query == m_query)
        return;
    m_query = query;
    m_page = 0;
    refresh();
}

void Corvantic_mobile_session_search::set_page(int page)
{
    int const clamped = std::clamp(page, 0, last_page());
    if (clamped == m_page)
        return;
    m_page = clamped;
    refresh();
}

void Corvantic_mobile_session_search::set_page_size(int page_size)
{
    if (page_size <= 0 || page_size == m_page_size)
        return;
    // Page 3 of 50 starts at match 150; with 20 a page, 150 / 20 = 7, whose rows 140 to 159 hold
    // that match. The product is 64-bit so that it cannot overflow.
    m_page = static_cast<int>(qint64 { m_page_size } * m_page / page_size);
    m_page_size = page_size;
    refresh();
}

void Corvantic_mobile_session_search::refresh()
{
    QAbstractItemModel const* const source = sourceModel();
    int const rows = source ? source->rowCount() : 0;
    QList<int> resumable;
    QHash<QString, int> counts;
    // Runs at most twice: the second pass has an empty query, which ends the loop.
    for (;;) {
        QString const needle = m_query.trimmed();
        counts.clear();
        resumable.clear();
        m_accepted_rows.clear();
        m_available = true;
        for (int row = 0; row < rows; ++row) {
            QModelIndex const index = source->index(row, 0);
            bool const searchable = index.data(Roles::search_available).toBool();
            m_available = m_available && searchable;
            if (searchable && !needle.isEmpty()
                && !index.data(Roles::search_text).toString().contains(needle, Qt::CaseInsensitive))
                continue;
            QString const group = index.data(Roles::session_group).toString();
            ++counts[group];
            if (group == "resumable"_L1)
                resumable.append(row);
            else
                m_accepted_rows.insert(row);
        }
        // A query applies only while every row supports search.
        if (m_available || m_query.isEmpty())
            break;
        m_query = QString();
        m_page = 0;
    }
    m_group_counts.clear();
    for (auto count = counts.cbegin(); count != counts.cend(); ++count)
        m_group_counts.insert(count.key(), count.value());
    m_match_count = static_cast<int>(resumable.size());
    // The source may have shrunk since the page was chosen, so it is clamped against the new
    // count.
    m_page = std::min(m_page, last_page());
    qint64 const first = qint64 { m_page } * m_page_size;
    qint64 const end = std::min<qint64>(first + m_page_size, m_match_count);
    for (qint64 position = first; position < end; ++position)
        m_accepted_rows.insert(resumable.at(position));
    invalidateFilter();
    Q_EMIT search_changed();
}

bool Corvantic_mobile_session_search::filterAcceptsRow(int source_row, QModelIndex const&) const
{
    return m_accepted_rows.contains(source_row);
}

int Corvantic_mobile_session_search::last_page() const
{
    return m_match_count >= 1 ? (m_match_count - 1) / m_page_size : 0;
}

} // namespace corvantic_mobile
