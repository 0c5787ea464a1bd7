/*
 * Shows the rows of a flat log model that pass a level, stream and text filter. m_mapping lists
 * the accepted rows in ascending order as positions, each being the source row plus
 * m_removed_offset. When the source drops rows from its front only the offset grows, so the
 * remaining entries need no rewriting. Filter setters go through refresh_filter, which changes the
 * mapping in place by row removals and insertions, while source signals update it through the
 * on_... slots. Selection is not stored here: those calls are translated to source rows and passed
 * to the log model.
 */
#include "kzr_logger/log_filter_proxy.h"

#include "kzr_logger/log_list_model.h"

#include <algorithm>

namespace {

using Role = KZR_log_list_model::Role;

} // namespace

// Relays the proxy's own row signals, so count_changed follows each change of the mapping, whether
// a filter setter or the source caused it. One filter change can emit it several times, once per
// run of rows.
KZR_log_filter_proxy::KZR_log_filter_proxy(QObject* parent)
    : QAbstractProxyModel(parent)
{
    connect(this, &QAbstractItemModel::rowsInserted, this, &KZR_log_filter_proxy::count_changed);
    connect(this, &QAbstractItemModel::rowsRemoved, this, &KZR_log_filter_proxy::count_changed);
    connect(this, &QAbstractItemModel::modelReset, this, &KZR_log_filter_proxy::count_changed);
}

QModelIndex KZR_log_filter_proxy::index(int row, int column, QModelIndex const& parent) const
{
    return hasIndex(row, column, parent) ? createIndex(row, column) : QModelIndex();
}

QModelIndex KZR_log_filter_proxy::parent(QModelIndex const&) const
{
    return {};
}

// Answers directly from row and column, which is enough for a flat model; an index of another
// model gives an invalid one.
QModelIndex KZR_log_filter_proxy::sibling(int row, int column, QModelIndex const& idx) const
{
    if (idx.model() != this)
        return {};
    return index(row, column);
}

int KZR_log_filter_proxy::rowCount(QModelIndex const& parent) const
{
    return parent.isValid() ? 0 : static_cast<int>(m_mapping.size());
}

int KZR_log_filter_proxy::columnCount(QModelIndex const& parent) const
{
    if (parent.isValid() || !sourceModel())
        return 0;
    return sourceModel()->columnCount();
}

bool KZR_log_filter_proxy::hasChildren(QModelIndex const& parent) const
{
    return rowCount(parent) >= 1 && columnCount(parent) > 0;
}

// The whole switch happens inside one model reset: old connections are cut, the base class takes
// the new model, and the mapping is rebuilt before views are told to read again. Passing null
// leaves an empty mapping and no connections.
void KZR_log_filter_proxy::setSourceModel(QAbstractItemModel* model)
{
    if (model == sourceModel())
        return;
    beginResetModel();
    // Only the stored handles are disconnected, so connections the base class makes for itself
    // stay under its control.
    for (QMetaObject::Connection const& connection : std::as_const(m_connections))
        disconnect(connection);
    m_connections.clear();
    QAbstractProxyModel::setSourceModel(model);
    rebuild_mapping();
    if (model) {
        m_connections = {
            connect(model, &QAbstractItemModel::rowsInserted, this,
                &KZR_log_filter_proxy::on_rows_inserted),
            connect(model, &QAbstractItemModel::rowsAboutToBeRemoved, this,
                &KZR_log_filter_proxy::on_rows_about_to_be_removed),
            connect(model, &QAbstractItemModel::rowsRemoved, this,
                &KZR_log_filter_proxy::on_rows_removed),
            connect(model, &QAbstractItemModel::dataChanged, this,
                &KZR_log_filter_proxy::on_data_changed),
            connect(model, &QAbstractItemModel::headerDataChanged, this,
                &KZR_log_filter_proxy::on_header_data_changed),
            connect(model, &QAbstractItemModel::modelAboutToBeReset, this,
                [this] { beginResetModel(); }),
            connect(model, &QAbstractItemModel::modelReset, this,
                [this] {
                    // The rebuild waits for modelReset because the source's new rows can be read
                    // only then. It has to come before endResetModel, after which views query the
                    // proxy.
                    rebuild_mapping();
                    endResetModel();
                }),
            connect(model, &QObject::destroyed, this, &KZR_log_filter_proxy::on_source_destroyed),
        };
    }
    endResetModel();
}

// Subtracts the offset to get back to a source row: with offset 100 and mapping {103, 105}, proxy
// row 1 is source row 5. The row check turns away an old index that now lies past the end of the
// mapping.
QModelIndex KZR_log_filter_proxy::mapToSource(QModelIndex const& proxy_index) const
{
    if (!proxy_index.isValid() || proxy_index.model() != this || !sourceModel()
        || proxy_index.row() >= m_mapping.size())
        return {};
    auto const row = static_cast<int>(m_mapping.at(proxy_index.row()) - m_removed_offset);
    return sourceModel()->index(row, proxy_index.column());
}

QModelIndex KZR_log_filter_proxy::mapFromSource(QModelIndex const& source_index) const
{
    if (!source_index.isValid() || source_index.model() != sourceModel()
        || source_index.parent().isValid())
        return {};
    std::uint64_t const position =
        static_cast<std::uint64_t>(source_index.row()) + m_removed_offset;
    // The binary search relies on the mapping being ascending. With offset 100 and mapping {103,
    // 105}, source row 4 becomes position 104; the search stops at 105, which differs, so the row
    // is filtered out and has no proxy index.
    auto const found = std::lower_bound(m_mapping.cbegin(), m_mapping.cend(), position);
    if (found == m_mapping.cend() || *found != position)
        return {};
    return index(static_cast<int>(found - m_mapping.cbegin()), source_index.column());
}

// The values are read through data() on the proxy index, which the base class maps to the source.
// A row outside the mapping gives an empty map.
QVariantMap KZR_log_filter_proxy::get(int proxy_row) const
{
    if (proxy_row < 0 || proxy_row >= m_mapping.size())
        return {};
    QModelIndex const row = index(proxy_row, 0);
    return {
        { QStringLiteral("log_text"), data(row, Role::log_text_role) },
        { QStringLiteral("log_level"), data(row, Role::log_level_role) },
        { QStringLiteral("stream_id"), data(row, Role::stream_id_role) },
        { QStringLiteral("is_selected"), data(row, Role::is_selected_role) },
        { QStringLiteral("meta_text"), data(row, Role::meta_text_role) },
        { QStringLiteral("message_text"), data(row, Role::message_text_role) },
    };
}

// Writes to the source and returns its verdict; nothing changes in the proxy itself. Views learn
// of the change when the source's dataChanged passes through on_data_changed.
bool KZR_log_filter_proxy::set_selected(int proxy_row, bool selected)
{
    if (proxy_row < 0 || proxy_row >= m_mapping.size() || !sourceModel())
        return false;
    return sourceModel()->setData(
        mapToSource(index(proxy_row, 0)), selected, Role::is_selected_role);
}

// The two ends may come in either order and may lie outside the shown rows, since
// source_rows_for_proxy_range orders and clamps them. Without a KZR_log_list_model as source the
// call does nothing.
void KZR_log_filter_proxy::set_selected_range(int start_proxy_row, int end_proxy_row, bool selected)
{
    if (KZR_log_list_model* const model = source_log_model())
        model->set_selected_rows(
            source_rows_for_proxy_range(start_proxy_row, end_proxy_row), selected);
}

void KZR_log_filter_proxy::replace_selection_range(int start_proxy_row, int end_proxy_row)
{
    if (KZR_log_list_model* const model = source_log_model())
        model->replace_selected_rows(source_rows_for_proxy_range(start_proxy_row, end_proxy_row));
}

// Passes no row list, so the filter plays no part in the request; selected_log_texts later narrows
// the result to the shown rows.
void KZR_log_filter_proxy::select_all()
{
    if (KZR_log_list_model* const model = source_log_model())
        model->select_all();
}

void KZR_log_filter_proxy::clear_selection()
{
    if (KZR_log_list_model* const model = source_log_model())
        model->clear_selection();
}

// Acts on the source model as a whole, not just on the rows that pass the filter.
void KZR_log_filter_proxy::clear()
{
    if (KZR_log_list_model* const model = source_log_model())
        model->clear_all();
}

QString KZR_log_filter_proxy::selected_log_text() const
{
    return selected_log_texts().join(QLatin1Char('\n'));
}

// Walks the mapping instead of the source's selection, so the texts come in display order and
// selected rows hidden by the filter are left out.
QStringList KZR_log_filter_proxy::selected_log_texts() const
{
    KZR_log_list_model const* const model = source_log_model();
    if (!model)
        return {};
    QStringList texts;
    for (qsizetype row = 0; row < m_mapping.size(); ++row) {
        auto const source_row = static_cast<int>(m_mapping.at(row) - m_removed_offset);
        if (model->is_row_selected(source_row))
            texts.append(model->index(source_row).data(Role::log_text_role).toString());
    }
    return texts;
}

void KZR_log_filter_proxy::set_exact_stream_filter_id(unsigned long id)
{
    // Both fields are compared because 0 is also a valid exact id: showing stream 0 alone differs
    // from showing all streams, where m_stream_id is 0 too.
    if (!m_all_streams && m_stream_id == id)
        return;
    // Runs before the filter fields change, as in the other setters. A select-all state left
    // active would carry over to rows that the new filter brings into view.
    clear_select_all_selection_if_active();
    m_stream_id = id;
    m_all_streams = false;
    filter_changed_by_setter();
}

void KZR_log_filter_proxy::set_all_streams_filter()
{
    if (m_all_streams && m_stream_id == 0)
        return;
    clear_select_all_selection_if_active();
    m_stream_id = 0;
    m_all_streams = true;
    filter_changed_by_setter();
}

void KZR_log_filter_proxy::set_filter_text(QString const& text)
{
    if (text == m_filter_text)
        return;
    clear_select_all_selection_if_active();
    m_filter_text = text;
    filter_changed_by_setter();
}

// The mask is an OR of Log_entry::Level bits: 3 shows errors and warnings, 63 all six levels, and
// 0 hides every row.
void KZR_log_filter_proxy::set_filter_level_mask(int mask)
{
    if (mask == m_filter_level_mask)
        return;
    clear_select_all_selection_if_active();
    m_filter_level_mask = mask;
    filter_changed_by_setter();
}

// The rows are updated before the signal, so a receiver of filter_changed already sees the
// filtered result.
void KZR_log_filter_proxy::filter_changed_by_setter()
{
    refresh_filter();
    Q_EMIT filter_changed();
}

KZR_log_list_model* KZR_log_filter_proxy::source_log_model() const
{
    return qobject_cast<KZR_log_list_model*>(sourceModel());
}

void KZR_log_filter_proxy::clear_select_all_selection_if_active()
{
    KZR_log_list_model* const model = source_log_model();
    if (model && model->is_select_all())
        model->clear_selection();
}

// Turns the mapping into the wanted rows by the smallest runs of removals and insertions, not by a
// reset, so views can keep their state for rows that stay. Both lists are ascending and use the
// same offset. For example, mapping {2, 3, 5, 8} and wanted {1, 3, 8, 9}: removing 5 and then 2
// leaves {3, 8}; inserting 1 at row 0 and 9 at row 3 completes it.
void KZR_log_filter_proxy::refresh_filter()
{
    int const source_rows = sourceModel() ? sourceModel()->rowCount() : 0;
    QList<std::uint64_t> const wanted = accepted_source_rows(0, source_rows - 1);

    // Removals from the bottom, so that earlier rows keep their numbers.
    qsizetype cursor = wanted.size() - 1;
    qsizetype run_end = -1;
    qsizetype run_begin = -1;
    // Adjacent unwanted rows are removed together under one begin/end pair, with the mapping
    // changed between the two calls as Qt's model contract demands. A run_end of -1 means no run
    // is open.
    auto const remove_run = [this, &run_begin, &run_end] {
        beginRemoveRows(QModelIndex(), static_cast<int>(run_begin), static_cast<int>(run_end));
        m_mapping.remove(run_begin, run_end - run_begin + 1);
        endRemoveRows();
        run_end = -1;
    };
    for (qsizetype row = m_mapping.size() - 1; row >= 0; --row) {
        std::uint64_t const position = m_mapping.at(row);
        // The cursor only moves down, in step with the outer loop, so the comparison takes one
        // pass over both lists.
        while (cursor >= 0 && wanted.at(cursor) > position)
            --cursor;
        bool const kept = cursor >= 0 && wanted.at(cursor) == position;
        if (!kept) {
            if (run_end < 0)
                run_end = row;
            run_begin = row;
        } else if (run_end >= 0) {
            remove_run();
        }
    }
    // A run that reaches row 0 has no kept row above it to close it.
    if (run_end >= 0)
        remove_run();

    // Insertions from the top; what is left of the mapping is a subsequence of the wanted rows.
    qsizetype row = 0;
    while (row < wanted.size()) {
        if (row < m_mapping.size() && m_mapping.at(row) == wanted.at(row)) {
            ++row;
            continue;
        }
        // The run takes the wanted positions that lie before the next kept one. It is never empty:
        // the kept entry at this row occurs later in the wanted list, so the wanted position here
        // must be smaller.
        qsizetype end = row;
        while (
            end < wanted.size() && (row >= m_mapping.size() || wanted.at(end) < m_mapping.at(row)))
            ++end;
        beginInsertRows(QModelIndex(), static_cast<int>(row), static_cast<int>(end - 1));
        // Opens the gap in one step with placeholder zeros, which the copy overwrites before
        // endInsertRows lets views read the rows.
        m_mapping.insert(row, end - row, 0);
        std::copy(wanted.cbegin() + row, wanted.cbegin() + end, m_mapping.begin() + row);
        endInsertRows();
        row = end;
    }
}

// Emits no row signals, so it has to run inside a model reset. The offset returns to 0 first
// because accepted_source_rows adds it to each position.
void KZR_log_filter_proxy::rebuild_mapping()
{
    m_removed_offset = 0;
    m_pending_removal = 0;
    int const source_rows = sourceModel() ? sourceModel()->rowCount() : 0;
    m_mapping = accepted_source_rows(0, source_rows - 1);
}

bool KZR_log_filter_proxy::accepts_source_row(int row) const
{
    QAbstractItemModel const* const model = sourceModel();
    if (!model)
        return false;
    // Level and stream are tested before the text, so the string search runs only for rows that
    // pass both.
    QModelIndex const source = model->index(row, 0);
    if ((source.data(Role::log_level_role).toInt() & m_filter_level_mask) == 0)
        return false;
    if (!m_all_streams && source.data(Role::stream_id_role).toULongLong() != m_stream_id)
        return false;
    if (m_filter_text.isEmpty())
        return true;
    return source.data(Role::log_text_role).toString().contains(m_filter_text, Qt::CaseInsensitive);
}

// Both ends are inclusive, and the result is ascending, as the binary searches over the mapping
// require. An empty source gives last = -1 and so an empty list.
QList<std::uint64_t> KZR_log_filter_proxy::accepted_source_rows(int first, int last) const
{
    QList<std::uint64_t> rows;
    for (int row = std::max(first, 0); row <= last; ++row) {
        if (accepts_source_row(row))
            rows.append(static_cast<std::uint64_t>(row) + m_removed_offset);
    }
    return rows;
}

// Gives the first proxy row showing this source row or a later one, or the mapping's size when
// there is none. The source row itself need not be shown.
qsizetype KZR_log_filter_proxy::lower_bound_source_row(int row) const
{
    std::uint64_t const position = static_cast<std::uint64_t>(row) + m_removed_offset;
    return std::lower_bound(m_mapping.cbegin(), m_mapping.cend(), position) - m_mapping.cbegin();
}

QList<int> KZR_log_filter_proxy::source_rows_for_proxy_range(int start, int end) const
{
    if (m_mapping.isEmpty())
        return {};
    // Orders and clamps the ends: a range from 7 to 2 over five shown rows becomes 2 to 4. A range
    // wholly outside leaves first above last and yields no rows.
    int const first = std::max(std::min(start, end), 0);
    int const last = std::min(std::max(start, end), static_cast<int>(m_mapping.size()) - 1);
    QList<int> rows;
    for (int row = first; row <= last; ++row) {
        QModelIndex const source = mapToSource(index(row, 0));
        if (source.isValid())
            rows.append(source.row());
    }
    return rows;
}

// Returns a half-open span, with begin equal to end when none of the source rows is shown. With
// offset 100 and mapping {103, 105, 108}, source rows 4 to 8 give {1, 3}, which is proxy rows 1
// and 2.
std::pair<int, int> KZR_log_filter_proxy::proxy_span_for_source_rows(int first, int last) const
{
    auto const begin = static_cast<int>(lower_bound_source_row(first));
    auto const end = static_cast<int>(lower_bound_source_row(last + 1));
    return { begin, end };
}

void KZR_log_filter_proxy::on_rows_inserted(QModelIndex const& parent, int first, int last)
{
    if (parent.isValid())
        return;
    QList<std::uint64_t> const added = accepted_source_rows(first, last);
    if (added.isEmpty())
        return;
    // Accepted rows go to the end of the mapping, which keeps it ascending as long as the source
    // inserts only at its own end.
    int const at = static_cast<int>(m_mapping.size());
    beginInsertRows(QModelIndex(), at, at + static_cast<int>(added.size()) - 1);
    m_mapping.append(added);
    endInsertRows();
}

// Counts the shown rows that will go while the source still has them, and announces them before
// the source changes. With offset 100 and mapping {101, 103, 107}, removing source rows 0 to 4
// looks up position 105 and finds two proxy rows.
void KZR_log_filter_proxy::on_rows_about_to_be_removed(QModelIndex const& parent, int, int last)
{
    if (parent.isValid())
        return;
    // The source removes only from its front.
    m_pending_removal =
        m_mapping.isEmpty() ? 0 : static_cast<int>(lower_bound_source_row(last + 1));
    // Qt does not accept an empty removal range, so nothing is announced when no shown row goes;
    // on_rows_removed applies the same test to keep begin and end paired.
    if (m_pending_removal >= 1)
        beginRemoveRows(QModelIndex(), 0, m_pending_removal - 1);
}

void KZR_log_filter_proxy::on_rows_removed(QModelIndex const& parent, int, int last)
{
    if (parent.isValid())
        return;
    m_mapping.remove(0, m_pending_removal);
    // The offset grows even when no shown row was removed, because the later source rows have
    // moved down either way. With offset 100, mapping {107} and rows 0 to 4 gone, the offset
    // becomes 105 and the entry now means source row 2.
    m_removed_offset += static_cast<std::uint64_t>(last) + 1;
    // With the source empty no mapping entry is left that depends on the offset, so numbering can
    // start again.
    if (sourceModel() && sourceModel()->rowCount() == 0)
        m_removed_offset = 0;
    if (m_pending_removal >= 1) {
        m_pending_removal = 0;
        endRemoveRows();
    }
}

void KZR_log_filter_proxy::on_data_changed(
    QModelIndex const& top_left, QModelIndex const& bottom_right, QList<int> const& roles)
{
    // Refilters only if the change can alter a row's acceptance; an empty role list means that any
    // role may have changed. A selection change alone skips this step.
    if (roles.isEmpty() || roles.contains(Role::log_level_role)
        || (roles.contains(Role::stream_id_role) && !m_all_streams)
        || (roles.contains(Role::log_text_role) && !m_filter_text.isEmpty()))
        refresh_filter();
    // Computed after the refilter, so the forwarded range matches the current mapping and covers
    // only rows that are still shown.
    auto const [begin, end] = proxy_span_for_source_rows(top_left.row(), bottom_right.row());
    if (begin < end)
        Q_EMIT dataChanged(
            index(begin, top_left.column()), index(end - 1, bottom_right.column()), roles);
}

void KZR_log_filter_proxy::on_header_data_changed(Qt::Orientation orientation, int first, int last)
{
    // Columns are the same in both models and pass through unchanged; vertical sections are rows
    // and need translating.
    if (orientation == Qt::Horizontal) {
        Q_EMIT headerDataChanged(orientation, first, last);
        return;
    }
    auto const [begin, end] = proxy_span_for_source_rows(first, last);
    if (begin < end)
        Q_EMIT headerDataChanged(orientation, begin, end - 1);
}

void KZR_log_filter_proxy::on_source_destroyed()
{
    // The dying source is not asked for its rows: nothing of it is left to show.
    beginResetModel();
    // The connections end with their sender, so the stored handles are merely dropped.
    m_connections.clear();
    m_mapping.clear();
    m_removed_offset = 0;
    m_pending_removal = 0;
    endResetModel();
}
