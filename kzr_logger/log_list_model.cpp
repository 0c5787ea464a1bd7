/*
 * Keeps log rows in arrival order, adding at the end and dropping from the front once there are
 * more than m_max_rows. Selection is held as row numbers in one of two sets: the chosen rows
 * normally, or the exceptions while m_select_all is on. Because a prune shifts every remaining
 * row, it must renumber that set as well. Selection changes reach views as dataChanged for
 * is_selected_role, sent after the sets are updated so that handlers read the new state.
 */
#include "kzr_logger/log_list_model.h"

#include <algorithm>

KZR_log_list_model::KZR_log_list_model(QObject* parent)
    : QAbstractListModel(parent)
{
}

int KZR_log_list_model::rowCount(QModelIndex const& parent) const
{
    // A flat list has rows under the invalid root only; no row has children.
    return parent.isValid() ? 0 : static_cast<int>(m_rows.size());
}

QVariant KZR_log_list_model::data(QModelIndex const& index, int role) const
{
    if (!index.isValid() || index.row() < 0 || index.row() >= m_rows.size())
        return {};
    Item const& item = m_rows.at(index.row());
    switch (role) {
    case log_text_role:
        return item.text;
    case log_level_role:
        return static_cast<int>(item.level);
    case stream_id_role:
        return QVariant::fromValue<qulonglong>(item.stream_id);
    case is_selected_role:
        return is_row_selected(index.row());
    case meta_text_role:
        // The text is split at meta_length: with 23, this role gives the first 23 units and
        // message_text_role the rest, so the two joined give the text again. Without a prefix the
        // whole text counts as message.
        return item.meta_length < 1 ? QString() : item.text.left(item.meta_length);
    case message_text_role:
        return item.meta_length < 1 ? item.text : item.text.mid(item.meta_length);
    default:
        return {};
    }
}

bool KZR_log_list_model::setData(QModelIndex const& index, QVariant const& value, int role)
{
    if (role != is_selected_role || !index.isValid() || index.row() < 0
        || index.row() >= m_rows.size())
        return false;
    // Also returns false when the row was already in the requested state, not just on a bad index.
    return set_selected_rows({ index.row() }, value.toBool());
}

Qt::ItemFlags KZR_log_list_model::flags(QModelIndex const& index) const
{
    if (!index.isValid())
        return Qt::NoItemFlags;
    return Qt::ItemIsSelectable | Qt::ItemIsEditable | Qt::ItemIsEnabled;
}

QHash<int, QByteArray> KZR_log_list_model::roleNames() const
{
    return {
        { log_text_role, "log_text" },
        { log_level_role, "log_level" },
        { stream_id_role, "stream_id" },
        { is_selected_role, "is_selected" },
        { meta_text_role, "meta_text" },
        { message_text_role, "message_text" },
    };
}

// The selection needs no update, as the existing rows keep their numbers. While select-all is on,
// new rows are selected from the start because they are not among the exceptions.
void KZR_log_list_model::append_batch(QList<Log_entry> const& entries)
{
    if (entries.isEmpty())
        return;
    int const first = static_cast<int>(m_rows.size());
    // Qt wants an inclusive last row: 3 entries added to 100 rows are announced as 100 to 102. An
    // empty batch would give a last row before the first, hence the early return.
    beginInsertRows(QModelIndex(), first, first + static_cast<int>(entries.size()) - 1);
    m_rows.reserve(m_rows.size() + entries.size());
    for (Log_entry const& entry : entries)
        m_rows.append({ entry.text, static_cast<std::uint32_t>(entry.level), entry.stream_id,
            entry.meta_length });
    endInsertRows();
    // Runs after the insertion is closed, as Qt does not allow one row change inside another.
    // Views may thus briefly see more than m_max_rows rows.
    prune_if_needed();
}

void KZR_log_list_model::set_max_rows(int max_rows)
{
    m_max_rows = max_rows;
    prune_if_needed();
}

void KZR_log_list_model::prune_if_needed()
{
    // A limit of zero or less turns pruning off.
    if (m_max_rows <= 0 || m_rows.size() <= m_max_rows)
        return;
    int const excess = static_cast<int>(m_rows.size()) - m_max_rows;
    // Moves the active set down with its rows. With a limit of 100 and 103 rows, excess is 3, so a
    // set {1, 5} becomes {2}: row 1 is dropped and row 5 is now row 2.
    QSet<int> const& current = m_select_all ? m_excluded : m_selected;
    QSet<int> shifted;
    for (int const row : current) {
        if (row >= excess)
            shifted.insert(row - excess);
    }
    // Rows and selection are both replaced before endRemoveRows(), so a listener to rowsRemoved
    // gets answers that match the new numbers.
    beginRemoveRows(QModelIndex(), 0, excess - 1);
    m_rows.remove(0, excess);
    (m_select_all ? m_excluded : m_selected) = std::move(shifted);
    endRemoveRows();
}

bool KZR_log_list_model::is_row_selected(int row) const
{
    if (row < 0 || row >= m_rows.size())
        return false;
    return m_select_all ? !m_excluded.contains(row) : m_selected.contains(row);
}

// Rows out of range, repeated or already in the wanted state are skipped. The result tells whether
// anything changed, and only changed rows are announced.
bool KZR_log_list_model::set_selected_rows(QList<int> const& rows, bool selected)
{
    if (rows.isEmpty())
        return false;
    QSet<int> seen;
    QList<int> changed;
    for (int const row : rows) {
        if (row < 0 || row >= m_rows.size() || seen.contains(row))
            continue;
        seen.insert(row);
        if (is_row_selected(row) == selected)
            continue;
        // Under select-all the logic is inverted: deselecting row 4 adds it to m_excluded, and
        // selecting it again takes it out.
        if (m_select_all) {
            if (selected)
                m_excluded.remove(row);
            else
                m_excluded.insert(row);
        } else if (selected) {
            m_selected.insert(row);
        } else {
            m_selected.remove(row);
        }
        changed.append(row);
    }
    if (changed.isEmpty())
        return false;
    announce_rows(std::move(changed));
    return true;
}

bool KZR_log_list_model::replace_selected_rows(QList<int> const& rows)
{
    QSet<int> wanted;
    for (int const row : rows) {
        if (row >= 0 && row < m_rows.size())
            wanted.insert(row);
    }
    // Leaving select-all can flip almost any row, so everything is announced instead of working
    // out the difference.
    if (m_select_all) {
        m_select_all = false;
        m_selected = std::move(wanted);
        m_excluded.clear();
        announce_all_rows();
        return true;
    }
    // Collects the rows found in just one of the two sets: going from {1, 2, 3} to {2, 3, 4}
    // announces 1 and 4. This must happen before m_selected is overwritten.
    QList<int> changed;
    for (int const row : std::as_const(m_selected)) {
        if (!wanted.contains(row))
            changed.append(row);
    }
    for (int const row : std::as_const(wanted)) {
        if (!m_selected.contains(row))
            changed.append(row);
    }
    if (changed.isEmpty())
        return false;
    m_selected = std::move(wanted);
    announce_rows(std::move(changed));
    return true;
}

void KZR_log_list_model::select_all()
{
    // With exceptions present this does not return early, so a second select-all brings the
    // excluded rows back.
    if (m_select_all && m_selected.isEmpty() && m_excluded.isEmpty())
        return;
    m_select_all = true;
    m_selected.clear();
    m_excluded.clear();
    announce_all_rows();
}

void KZR_log_list_model::clear_selection()
{
    if (!m_select_all) {
        replace_selected_rows({});
        return;
    }
    m_select_all = false;
    m_selected.clear();
    m_excluded.clear();
    announce_all_rows();
}

void KZR_log_list_model::clear_all()
{
    // There is no row range to announce here, but the flag must still be reset, or rows appended
    // later would arrive selected.
    if (m_rows.isEmpty()) {
        m_selected.clear();
        m_excluded.clear();
        m_select_all = false;
        return;
    }
    beginRemoveRows(QModelIndex(), 0, static_cast<int>(m_rows.size()) - 1);
    m_rows.clear();
    m_selected.clear();
    m_excluded.clear();
    m_select_all = false;
    endRemoveRows();
}

// Sorts its own copy and sends one signal per run of neighbours: {7, 3, 4, 5} becomes 3 to 5, then
// 7. Callers pass each row once; a repeat would break a run in two.
void KZR_log_list_model::announce_rows(QList<int> rows)
{
    std::sort(rows.begin(), rows.end());
    qsizetype start = 0;
    while (start < rows.size()) {
        qsizetype end = start;
        while (end + 1 < rows.size() && rows.at(end + 1) == rows.at(end) + 1)
            ++end;
        Q_EMIT dataChanged(index(rows.at(start)), index(rows.at(end)), { is_selected_role });
        start = end + 1;
    }
}

void KZR_log_list_model::announce_all_rows()
{
    if (m_rows.isEmpty())
        return;
    Q_EMIT dataChanged(index(0), index(static_cast<int>(m_rows.size()) - 1), { is_selected_role });
}
