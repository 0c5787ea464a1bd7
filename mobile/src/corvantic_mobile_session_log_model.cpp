/*
 * Holds the log of one session as a flat list for views. reset_history sets the session and
 * replaces all rows; after that append_entry and update_entry accept only entries of that session
 * and drop the others. An update finds its row by entry id and announces the roles that views have
 * to read again.
 */
#include "mobile/src/corvantic_mobile_session_log_model.h"

namespace corvantic_mobile {

namespace {

// Any value outside 0 to 3 becomes "notice", so an unknown kind still has a name to show.
QString kind_name(std::int32_t kind)
{
    switch (kind) {
    case 0:
        return QStringLiteral("user");
    case 1:
        return QStringLiteral("assistant");
    case 2:
        return QStringLiteral("tool_call");
    case 3:
        return QStringLiteral("tool_result");
    default:
        return QStringLiteral("notice");
    }
}

} // namespace

Corvantic_mobile_session_log_model::Corvantic_mobile_session_log_model(QObject* parent)
    : QAbstractListModel(parent)
{
}

Corvantic_mobile_session_log_model::~Corvantic_mobile_session_log_model() = default;

int Corvantic_mobile_session_log_model::rowCount(QModelIndex const& parent) const
{
    // A valid parent is a row, and rows of a flat list have no children.
    return parent.isValid() ? 0 : count();
}

QVariant Corvantic_mobile_session_log_model::data(QModelIndex const& index, int role) const
{
    if (!index.isValid() || index.row() < 0 || index.row() >= m_entries.size())
        return {};
    auto const& entry = m_entries.at(index.row());
    switch (role) {
    case Roles::kind:
        return entry.kind;
    case Roles::kind_name:
        return kind_name(entry.kind);
    case Roles::author:
        return entry.author;
    case Roles::text:
        return entry.text;
    case Roles::tool_name:
        return entry.tool_name;
    case Roles::streaming:
        return entry.streaming;
    default:
        return {};
    }
}

QHash<int, QByteArray> Corvantic_mobile_session_log_model::roleNames() const
{
    return {
        { Roles::kind, QByteArrayLiteral("kind") },
        { Roles::kind_name, QByteArrayLiteral("kind_name") },
        { Roles::author, QByteArrayLiteral("author") },
        { Roles::text, QByteArrayLiteral("text") },
        { Roles::tool_name, QByteArrayLiteral("tool_name") },
        { Roles::streaming, QByteArrayLiteral("streaming") },
    };
}

void Corvantic_mobile_session_log_model::reset_history(
    QString const& session_id, QList<Mirrored_session_log_entry> entries)
{
    beginResetModel();
    m_entries = std::move(entries);
    // Compared before the id is overwritten. Both id and entries change inside the reset, so a
    // view that reads again at its end sees them together.
    bool const session_changed = session_id != m_session_id;
    m_session_id = session_id;
    endResetModel();
    if (session_changed)
        Q_EMIT session_id_changed();
    // Emitted on each reset, even when the new history has as many entries as the old one.
    Q_EMIT count_changed();
}

void Corvantic_mobile_session_log_model::append_entry(Mirrored_session_log_entry const& entry)
{
    if (entry.session_id != m_session_id)
        return;
    // The new row's position is the count before the append: 0 for an empty log, 3 for one of
    // three entries. The model must announce it before m_entries grows.
    int const row = count();
    beginInsertRows({}, row, row);
    m_entries.append(entry);
    endInsertRows();
    Q_EMIT count_changed();
}

void Corvantic_mobile_session_log_model::update_entry(Mirrored_session_log_entry const& entry)
{
    // Another session's entry may share the id; it is no part of this log.
    if (entry.session_id != m_session_id)
        return;
    int const row = row_for_entry(entry.entry_id);
    // An update for an entry that is not held is dropped, not appended.
    if (row < 0)
        return;
    auto& held = m_entries[row];
    // Text and streaming are always announced; the other shown fields when they changed.
    QList<int> roles;
    if (held.kind != entry.kind)
        roles << Roles::kind;
    // Kinds can differ and share a name: 4 and 5 are both "notice", so only the kind role is
    // announced.
    if (kind_name(held.kind) != kind_name(entry.kind))
        roles << Roles::kind_name;
    if (held.author != entry.author)
        roles << Roles::author;
    roles << Roles::text;
    if (held.tool_name != entry.tool_name)
        roles << Roles::tool_name;
    roles << Roles::streaming;
    // Overwritten only after the comparisons above, which need the old values, and before
    // dataChanged, when views read the new ones.
    held = entry;
    auto const changed = index(row);
    Q_EMIT dataChanged(changed, changed, roles);
}

int Corvantic_mobile_session_log_model::row_for_entry(QString const& entry_id) const
{
    // Searches from the end, so recently appended entries are found first and, if an id occurs
    // twice, the later row is the one updated. An empty log starts at -1 and skips the loop.
    for (auto row = m_entries.size() - 1; row >= 0; --row) {
        if (m_entries.at(row).entry_id == entry_id)
            return static_cast<int>(row);
    }
    return -1;
}

} // namespace corvantic_mobile
