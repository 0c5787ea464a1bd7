/*
 * Turns repository records into a flat list of rows in which a worktree family is a head row
 * followed by its linked worktrees. apply_delta() stores records and membership, publish_groups()
 * and refresh_group() project a touched group into the rows it should have, and reconcile_group()
 * edits the live rows to fit. Filter, selection and expansion state feed the same projection. The
 * rows of a group are contiguous and its offset is a sum of row counts, so rows and counts have to
 * change together. While the presentation is inactive, groups are only noted as pending.
 */
#include "mobile/src/corvantic_repository_presentation_model.h"

#include "mobile/src/corvantic_repository_filter_query.h"

#include <QHash>
#include <QPointer>
#include <QSet>

#include <algorithm>

using namespace Qt::StringLiterals;
using corvantic::Repository_delta;
using corvantic::Repository_record;
using Model = Corvantic_repository_presentation_model;

namespace {

QString text_value(QVariantMap const& values, QString const& key)
{
    return values.value(key).toString();
}

bool bool_value(QVariantMap const& values, QString const& key)
{
    return values.value(key).toBool();
}

QString group_key(Repository_record const& record)
{
    // The prefixes keep a family id from colliding with a record key: record "7" without a family
    // gives "checkout:7", family "7" gives "family:7". The family methods rebuild the second form
    // from a bare id, so both places have to agree.
    QString const family = text_value(record.values, u"worktree_family_id"_s);
    return family.isEmpty() ? u"checkout:"_s + record.key : u"family:"_s + family;
}

bool is_linked_worktree(Repository_record const& record)
{
    return !text_value(record.values, u"worktree_family_id"_s).isEmpty()
        && !bool_value(record.values, u"is_canonical_worktree"_s);
}

// The values that decide membership, order, matching and the path index.
bool structure_changed(Repository_record const& stored, Repository_record const& next)
{
    // A record that differs only in other values is updated within its row, without regrouping,
    // sorting or matching again. A further record value that the grouping, member_sort_key(), the
    // filter or a synthetic head comes to depend on has to be added here.
    static QString const keys[] = { u"name"_s, u"path"_s, u"worktree_family_id"_s,
        u"canonical_worktree_path"_s, u"canonical_worktree_name"_s, u"is_canonical_worktree"_s };
    for (QString const& key : keys) {
        if (stored.values.value(key) != next.values.value(key))
            return true;
    }
    return false;
}

QString refresh_state_text(std::int32_t state)
{
    switch (state) {
    case 0:
        return u"queued"_s;
    case 1:
        return u"reading"_s;
    case 2:
        return u"ready"_s;
    case 3:
        return u"error"_s;
    default:
        return QString();
    }
}

QString normalized_path(QString const& path)
{
    // Both separators become "/" and trailing ones go, so "C:\work\" and "C:/work" give the same
    // key, while the roots "/", "//" and "C:/" stay whole. Case is kept, so paths that differ only
    // in case are different keys.
    QString p = path;
    p.replace(u'\\', u'/');
    while (p.size() > 1 && p.endsWith(u'/')) {
        // Without its slash a drive root would become "C:", which means the current directory of
        // that drive.
        if (p.size() == 3 && p.at(1) == u':' && p.at(2) == u'/') {
            char16_t const letter = p.at(0).toLower().unicode();
            if (letter >= u'a' && letter <= u'z')
                break;
        }
        if (p == u"//"_s)
            break;
        p.chop(1);
    }
    return p;
}

QString member_sort_key(QVariantMap const& values, QString const& key)
{
    // A synthetic head has an empty path, so it sorts by the canonical path instead. The line feed
    // sorts before printable characters, which puts "core" ahead of "core-tools", and the key at
    // the end decides between equal names and paths.
    QString path = text_value(values, u"path"_s);
    if (path.isEmpty())
        path = text_value(values, u"canonical_worktree_path"_s);
    return text_value(values, u"name"_s).toCaseFolded() + u'\n' + path.toCaseFolded() + u'\n' + key;
}

QString row_key(QVariantMap const& row)
{
    return text_value(row, u"row_key"_s);
}

void decorate(QVariantMap& row, int depth, bool synthetic)
{
    // Sets the values of a row without children or following siblings. project() overwrites some
    // of them afterwards, so this has to run first.
    row.insert(u"worktree_depth"_s, depth);
    row.insert(u"synthetic_worktree_group"_s, synthetic);
    row.insert(u"worktree_has_children"_s, false);
    row.insert(u"worktree_expanded"_s, true);
    row.insert(u"worktree_has_presented_children"_s, false);
    row.insert(u"worktree_has_following_presented_child"_s, false);
    row.insert(u"worktree_has_following_sibling"_s, false);
    row.insert(u"worktree_retiring"_s, false);
}

QString last_path_component(QString path)
{
    // "/src/app/" gives "app"; "/" gives an empty text, on which synthetic_head() falls back to
    // its fixed name.
    path.replace(u'\\', u'/');
    while (path.size() > 1 && path.endsWith(u'/'))
        path.chop(1);
    return path.mid(path.lastIndexOf(u'/') + 1);
}

QHash<int, QByteArray> const& role_table()
{
    static QHash<int, QByteArray> const table = {
        { Model::repository_id_role, "repository_id" },
        { Model::name_role, "name" },
        { Model::branch_role, "branch" },
        { Model::off_default_branch_role, "off_default_branch" },
        { Model::vcs_status_role, "vcs_status" },
        { Model::changed_count_role, "changed_count" },
        { Model::untracked_count_role, "untracked_count" },
        { Model::active_session_count_role, "active_session_count" },
        { Model::worktree_family_id_role, "worktree_family_id" },
        { Model::worktree_depth_role, "worktree_depth" },
        { Model::worktree_has_children_role, "worktree_has_children" },
        { Model::worktree_expanded_role, "worktree_expanded" },
        { Model::worktree_has_following_sibling_role, "worktree_has_following_sibling" },
        { Model::synthetic_worktree_group_role, "synthetic_worktree_group" },
        { Model::repository_role, "repository" },
    };
    return table;
}

// The row keys of the role table, as texts, without the whole-row role.
QList<QPair<int, QString>> const& value_roles()
{
    // Built once, since update_row() walks it for each row that changed. The hash has no fixed
    // order, so the sort puts the roles in ascending order.
    static QList<QPair<int, QString>> const roles = [] {
        QList<QPair<int, QString>> made;
        for (auto it = role_table().cbegin(); it != role_table().cend(); ++it) {
            if (it.key() != Model::repository_role)
                made.append({ it.key(), QString::fromLatin1(it.value()) });
        }
        std::sort(made.begin(), made.end());
        return made;
    }();
    return roles;
}

} // namespace

// Every operation that emits returns whether the model still exists afterwards: a slot may
// delete it, and then nothing of it may be touched again.
class Corvantic_repository_presentation_model::Implementation {
public:
    // The records that share a group_key(). ordered_members is a sorted copy of members made by
    // order_members() and lags behind until the group is published; row_count is the number of
    // rows the group holds in the list right now, not the number it should have.
    struct Group {
        QSet<QString> members;
        QStringList ordered_members;
        QString sort_key;
        int row_count = 0;
        int order_index = -1; // its place in group_order, -1 when not in it
    };

    explicit Implementation(Model* owner)
        : q(owner)
    {
    }

    Model* q;
    // Holds each known record, including those that the filter or a collapsed family keeps out of
    // the rows.
    QHash<QString, Repository_record> records;
    QHash<QString, Group> groups;
    // The record that most recently took a path. path_keys holds all records at that path, so that
    // the look-up can still answer after the owner has left.
    QHash<QString, QString> path_owner;
    QHash<QString, QSet<QString>> path_keys;
    // Rebuilt on the first look-up after rows were inserted, removed or moved, so that a burst of
    // group refreshes does not rebuild it once per signal; every look-up sees exact rows.
    mutable QHash<QString, int> row_index;
    mutable bool row_index_current = true;
    // Group keys sorted by sort_key. A group whose rows are all filtered out keeps its place here
    // with a count of 0.
    QStringList group_order;
    // The row counts of group_order's groups in its order, so that a group's offset is a sum of
    // integers rather than one hash look-up per group before it.
    QList<int> order_counts;
    QList<QVariantMap> rows;
    // Used without a filter. With one, filtered_expansion applies instead and families start out
    // expanded, so toggling during a search doesn't disturb the state that returns when the filter
    // is cleared.
    QSet<QString> collapsed_families;
    QHash<QString, bool> filtered_expansion;
    // Records that pass the filter, whether or not a collapsed family hides them; filtered_count()
    // is the size of this set.
    QSet<QString> matched_keys;
    Corvantic_repository_filter_query filter;
    QString selected_key;
    quint64 source_revision = 0;
    int linked_worktree_count = 0;
    bool presentation_active = true;
    // Groups whose rows are out of date because they changed while the presentation was inactive.
    // Activation publishes them in one go.
    QSet<QString> pending_groups;
    // The family whose rows are being animated in or out, empty when none is. It is set and
    // cleared together with the token, the direction and the row count.
    QString transition_family;
    bool transition_expanding = false;
    int transition_row_count = 0;
    quint64 transition_token = 0;
    // Counts up and isn't reset, so a token from an earlier transition can't end a later one.
    quint64 last_transition_token = 0;
    bool finishing_transition = false;
    int populated_group_count = 0; // groups with at least one member

    template <typename Emission> bool emit_guarded(Emission&& emission)
    {
        // The QPointer lives on the stack and can be read even after a slot has deleted the model
        // and this object with it. A caller that gets false has to return at once without reading
        // a member.
        QPointer<Model> const alive(q);
        emission();
        return !alive.isNull();
    }

    bool emit_row_count_if(int before)
    {
        // The caller passes the count from before its change, so several row operations give one
        // signal, and none when they cancel out.
        if (rows.size() == before)
            return true;
        return emit_guarded([this] { Q_EMIT q->row_count_changed(); });
    }

    // Groups and membership.

    void add_member(QString const& key, QString const& member)
    {
        Group& group = groups[key];
        // Only the step from empty to one member counts, just as remove_member() only counts the
        // step back to empty.
        if (group.members.isEmpty())
            ++populated_group_count;
        group.members.insert(member);
    }

    void remove_member(QString const& key, QString const& member)
    {
        // An emptied group stays in the hash, because its rows are still in the list.
        // refresh_group() takes them out and then drops the entry.
        auto const found = groups.find(key);
        if (found == groups.end() || !found->members.remove(member))
            return;
        if (found->members.isEmpty())
            --populated_group_count;
    }

    void add_path(Repository_record const& record)
    {
        QString const path = normalized_path(text_value(record.values, u"path"_s));
        if (path.isEmpty())
            return;
        // The newest record takes the path over from an earlier one, which stays listed in
        // path_keys.
        path_owner.insert(path, record.key);
        path_keys[path].insert(record.key);
    }

    void remove_path(Repository_record const& record)
    {
        // Needs the record as it was stored, since the path to clear comes from its old values.
        // When A and then B took "/r", removing B clears the owner and leaves A alone in
        // path_keys, while removing A leaves B as the owner.
        QString const path = normalized_path(text_value(record.values, u"path"_s));
        auto const owner = path_owner.constFind(path);
        if (owner != path_owner.cend() && *owner == record.key)
            path_owner.erase(owner);
        auto const keys = path_keys.find(path);
        if (keys != path_keys.end()) {
            keys->remove(record.key);
            if (keys->isEmpty())
                path_keys.erase(keys);
        }
    }

    void update_match(Repository_record const& record)
    {
        if (filter.matches(
                text_value(record.values, u"name"_s), text_value(record.values, u"path"_s)))
            matched_keys.insert(record.key);
        else
            matched_keys.remove(record.key);
    }

    QVariantMap record_values(Repository_record const& record) const
    {
        // The added keys win over equal names in the record's own values. "selected" is worked out
        // here, so a row goes stale when selected_key changes until its group is refreshed.
        QVariantMap values = record.values;
        values.insert(u"row_key"_s, record.key);
        values.insert(u"selected"_s, record.key == selected_key);
        values.insert(u"refresh_state"_s, refresh_state_text(record.refresh_state));
        values.insert(u"refresh_error"_s, record.refresh_error);
        return values;
    }

    // Expansion.

    bool expanded(QString const& family) const
    {
        if (filter.text().isEmpty())
            return !collapsed_families.contains(family);
        return filtered_expansion.value(family, true);
    }

    void set_expanded(QString const& family, bool flag)
    {
        // Writes to the same store that expanded() reads under the current filter, otherwise the
        // new state would not show.
        if (!filter.text().isEmpty())
            filtered_expansion.insert(family, flag);
        else if (flag)
            collapsed_families.remove(family);
        else
            collapsed_families.insert(family);
    }

    bool has_members(QString const& family) const
    {
        auto const found = groups.constFind(u"family:"_s + family);
        return found != groups.cend() && !found->members.isEmpty();
    }

    // Rows.

    void change_row_count(QString const& key, int change)
    {
        Group& group = groups[key];
        group.row_count += change;
        // Keeps the copy in order_counts equal to the group's own count. A group without a place
        // has no entry there; it gets one from renumber_order().
        if (group.order_index >= 0)
            order_counts[group.order_index] = group.row_count;
    }

    void renumber_order()
    {
        // Has to follow each insertion into or removal from group_order, because both shift the
        // places of the groups behind.
        order_counts.resize(group_order.size());
        for (qsizetype i = 0; i < group_order.size(); ++i) {
            Group& group = groups[group_order.at(i)];
            group.order_index = static_cast<int>(i);
            order_counts[i] = group.row_count;
        }
    }

    void remove_from_order(QString const& key)
    {
        auto const group = groups.find(key);
        if (group == groups.end() || group->order_index < 0)
            return;
        group_order.removeAt(group->order_index);
        group->order_index = -1;
        renumber_order();
    }

    QString sort_key_of(QString const& key) const
    {
        auto const group = groups.constFind(key);
        return group == groups.cend() ? QString() : group->sort_key;
    }

    int find_row(QString const& key) const
    {
        // Clearing and refilling drops keys whose rows are gone. Changing a row's values needs no
        // rebuild, since the row keeps its key and its place.
        if (!row_index_current) {
            row_index.clear();
            row_index.reserve(rows.size());
            for (int row = 0; row < rows.size(); ++row)
                row_index.insert(row_key(rows.at(row)), row);
            row_index_current = true;
        }
        return row_index.value(key, -1);
    }

    int group_offset(QString const& key) const
    {
        auto const group = groups.constFind(key);
        // With counts 2, 0 and 3, the third group starts at row 2. A group without a place gets
        // the total, the end of the list.
        qsizetype const end = group == groups.cend() || group->order_index < 0 ? order_counts.size()
                                                                               : group->order_index;
        int offset = 0;
        for (qsizetype i = 0; i < end; ++i)
            offset += order_counts.at(i);
        return offset;
    }

    void order_members(QString const& key)
    {
        Group& group = groups[key];
        QList<QPair<QString, QString>> keyed;
        keyed.reserve(group.members.size());
        // The sort key is worked out once per member instead of in each comparison.
        for (QString const& member : std::as_const(group.members))
            keyed.append({ member_sort_key(records.value(member).values, member), member });
        std::sort(keyed.begin(), keyed.end());
        group.ordered_members.clear();
        for (auto const& [sort_key, member] : keyed)
            group.ordered_members.append(member);
    }

    QVariantMap synthetic_head(QString const& family, Repository_record const& first) const
    {
        // Stands in for a canonical checkout that has no record of its own, with its name taken
        // from what a linked member says about it: the given name, else the last part of the path,
        // else a fixed text.
        QString name = text_value(first.values, u"canonical_worktree_name"_s);
        if (name.isEmpty())
            name = last_path_component(text_value(first.values, u"canonical_worktree_path"_s));
        if (name.isEmpty())
            name = u"Canonical checkout"_s;
        QVariantMap head;
        // Once a canonical record arrives, the head takes that record's key, so reconcile_group()
        // replaces this row instead of updating it.
        head.insert(u"row_key"_s, QString(u"family:"_s + family));
        for (QString const& key : { u"repository_id"_s, u"repository_path_display"_s, u"path"_s,
                 u"current_branch"_s, u"branch"_s, u"default_branch"_s, u"refresh_error"_s })
            head.insert(key, QString());
        head.insert(u"repository_path_complete"_s, false);
        head.insert(u"repository_path_utf8_bytes"_s, qint64 { 0 });
        head.insert(u"name"_s, name);
        head.insert(u"vcs_status"_s, u"unknown"_s);
        head.insert(u"changed_count"_s, -1);
        head.insert(u"untracked_count"_s, -1);
        head.insert(u"off_default_branch"_s, false);
        head.insert(u"pending_removal"_s, false);
        head.insert(u"selected"_s, false);
        head.insert(u"active_session_count"_s, 0);
        head.insert(u"worktree_family_id"_s, family);
        head.insert(u"canonical_worktree_path"_s, first.values.value(u"canonical_worktree_path"_s));
        head.insert(u"is_canonical_worktree"_s, true);
        head.insert(u"refresh_state"_s, u"ready"_s);
        return head;
    }

    // Works out the rows a group should have under the current filter, expansion, selection and
    // transition, without touching the live ones. It does store the new sort key, also when it
    // returns no rows, so that a hidden group still has its place in the order.
    QList<QVariantMap> project(QString const& key)
    {
        Group& group = groups[key];
        if (group.members.isEmpty())
            return {};
        // A group with members needs order_members() to have run, or there is no first member
        // here. Its members also have to be in records, since the subscript would insert a missing
        // one and could invalidate the pointers taken below.
        Repository_record const& first = records[group.ordered_members.first()];
        QString const family = text_value(first.values, u"worktree_family_id"_s);
        if (family.isEmpty()) {
            group.sort_key = member_sort_key(first.values, first.key);
            if (!matched_keys.contains(first.key))
                return {};
            QVariantMap row = record_values(first);
            decorate(row, 0, false);
            return { row };
        }

        Repository_record const* canonical = nullptr;
        QList<Repository_record const*> linked;
        for (QString const& member : std::as_const(group.ordered_members)) {
            Repository_record const& record = records[member];
            if (bool_value(record.values, u"is_canonical_worktree"_s))
                canonical = &record;
            else
                linked.append(&record);
        }
        QVariantMap head = canonical ? record_values(*canonical) : synthetic_head(family, first);
        decorate(head, 0, canonical == nullptr);
        group.sort_key = member_sort_key(head, key);

        QList<Repository_record const*> matched;
        for (Repository_record const* member : std::as_const(linked)) {
            if (matched_keys.contains(member->key))
                matched.append(member);
        }
        // One matching member is enough to show the head, even if the canonical checkout itself
        // doesn't match. If only the head matches, it stands without child rows.
        if (matched.isEmpty() && (!canonical || !matched_keys.contains(canonical->key)))
            return {};

        bool const open = expanded(family);
        // While a transition runs, the matching children of a collapsing family stay in the list
        // so that they can be animated out. finish_transition() sets finishing_transition before
        // it refreshes, which makes this false and lets them go.
        bool const transition = transition_family == family && !finishing_transition;
        QList<Repository_record const*> visible;
        for (Repository_record const* member : std::as_const(matched)) {
            // The selected worktree stays visible in a collapsed family, provided it matches the
            // filter.
            if (open || member->key == selected_key || transition)
                visible.append(member);
        }
        // Counts all linked members, also those that the filter hides;
        // worktree_has_presented_children only looks at the rows that follow.
        head.insert(u"worktree_has_children"_s, !linked.isEmpty());
        head.insert(u"worktree_expanded"_s, open);
        head.insert(u"worktree_has_presented_children"_s, !visible.isEmpty());

        QList<QVariantMap> result { head };
        for (qsizetype i = 0; i < visible.size(); ++i) {
            QVariantMap row = record_values(*visible.at(i));
            decorate(row, 1, false);
            bool const following = i + 1 < visible.size();
            row.insert(u"worktree_has_following_presented_child"_s, following);
            row.insert(u"worktree_has_following_sibling"_s, following);
            // Marks a row that is only here because of the transition. With a and b linked, b
            // selected and the family collapsing, a is retiring and b stays.
            row.insert(u"worktree_retiring"_s, !open && visible.at(i)->key != selected_key);
            result.append(row);
        }
        return result;
    }

    bool remove_rows(QString const& key, int first, int count)
    {
        q->beginRemoveRows(QModelIndex(), first, first + count - 1);
        rows.remove(first, count);
        // The stale mark and the count are set before endRemoveRows(), since a slot of that signal
        // may already look up rows or offsets.
        row_index_current = false;
        change_row_count(key, -count);
        return emit_guarded([this] { q->endRemoveRows(); });
    }

    bool move_row(int from, int to)
    {
        // Qt wants the row in front of which the moved one lands, counted before the move: going
        // from 2 to 5 needs 6, going from 5 to 2 needs 2.
        q->beginMoveRows(QModelIndex(), from, from, QModelIndex(), from < to ? to + 1 : to);
        rows.move(from, to);
        row_index_current = false;
        return emit_guarded([this] { q->endMoveRows(); });
    }

    bool update_row(int row, QVariantMap const& next)
    {
        QVariantMap const& old = rows.at(row);
        if (old == next)
            return true;
        // The whole-row role changes with any value. The comparison has to come before the
        // assignment below, because "old" refers to the element that it overwrites.
        QList<int> changed { repository_role };
        for (auto const& [role, name] : value_roles()) {
            if (old.value(name) != next.value(name))
                changed.append(role);
        }
        rows[row] = next;
        QModelIndex const at = q->index(row);
        return emit_guarded([&] { Q_EMIT q->dataChanged(at, at, changed); });
    }

    // Edits the group's live rows into "next" in three ways: drop what isn't wanted, move and
    // update what stays, insert what is new. From h, a, b, c to h, c, d, e, a it removes b, moves
    // c up behind h, inserts d and e together and finds a already in place. Row keys in "next"
    // have to be unique.
    bool reconcile_group(QString const& key, QList<QVariantMap> const& next)
    {
        int const offset = group_offset(key);
        QSet<QString> wanted;
        for (QVariantMap const& row : next)
            wanted.insert(row_key(row));

        int row = offset + groups[key].row_count - 1;
        // Goes from the back so that a removal doesn't shift the rows still to be checked, and
        // gathers neighbouring rows into one removal signal.
        while (row >= offset) {
            if (wanted.contains(row_key(rows.at(row)))) {
                --row;
                continue;
            }
            int const last = row;
            while (row - 1 >= offset && !wanted.contains(row_key(rows.at(row - 1))))
                --row;
            if (!remove_rows(key, row, last - row + 1))
                return false;
            --row;
        }

        // What is left of the group's block keeps its keys; a record's row is never in another
        // group's block (publish_groups cleared those first), so look-ups stay inside it.
        QSet<QString> present;
        for (int i = offset; i < offset + groups[key].row_count; ++i)
            present.insert(row_key(rows.at(i)));
        for (qsizetype j = 0; j < next.size();) {
            int const target = offset + static_cast<int>(j);
            QString const wanted_key = row_key(next.at(j));
            if (present.contains(wanted_key)) {
                int const end = offset + groups[key].row_count;
                int found = target;
                // The rows before target are final by now, so the wanted one is at target or
                // behind it and a move only goes upwards.
                while (found < end && row_key(rows.at(found)) != wanted_key)
                    ++found;
                if (found != target && !move_row(found, target))
                    return false;
                if (!update_row(target, next.at(j)))
                    return false;
                ++j;
                continue;
            }
            qsizetype run_end = j + 1;
            // Gathers neighbouring new rows up to the next one that is already present, so that a
            // freshly expanded family takes a single insertion signal.
            while (run_end < next.size() && !present.contains(row_key(next.at(run_end))))
                ++run_end;
            int const length = static_cast<int>(run_end - j);
            q->beginInsertRows(QModelIndex(), target, target + length - 1);
            for (qsizetype i = j; i < run_end; ++i)
                rows.insert(offset + i, next.at(i));
            change_row_count(key, length);
            row_index_current = false;
            if (!emit_guarded([this] { q->endInsertRows(); }))
                return false;
            j = run_end;
        }
        return true;
    }

    bool refresh_group(QString const& key)
    {
        if (!presentation_active) {
            pending_groups.insert(key);
            return true;
        }
        auto const found = groups.find(key);
        if (found == groups.end())
            return true;
        // A group without members gives up its rows first, since their offset depends on its place
        // in the order, and only then its place and its entry.
        if (found->members.isEmpty()) {
            if (found->row_count > 0 && !remove_rows(key, group_offset(key), found->row_count))
                return false;
            remove_from_order(key);
            groups.remove(key);
            return true;
        }
        int const offset = group_offset(key);
        // project() overwrites the stored sort key, so both the old key and the old offset have to
        // be read before it runs.
        QString const old_sort_key = found->sort_key;
        QList<QVariantMap> const next = project(key);
        int const count = groups[key].row_count;
        QString const sort_key = groups[key].sort_key;
        if (sort_key != old_sort_key || groups[key].order_index < 0) {
            remove_from_order(key);
            // Finds the first group that doesn't sort before this one. The group was taken out of
            // the order just above, so it isn't compared with itself.
            auto const place = std::find_if(group_order.cbegin(), group_order.cend(),
                [&](QString const& other) { return !(sort_key_of(other) < sort_key); });
            group_order.insert(place - group_order.cbegin(), key);
            renumber_order();
        }
        int const moved = group_offset(key);
        // The old rows move as one block to the new place before their contents are compared. With
        // groups A, B and C of 2, 3 and 1 rows and B now last, offset is 2 and moved is 3; Qt gets
        // 3 + 3 = 6 as the destination, and the rotation brings C to row 2 and B to rows 3 to 5.
        if (count > 0 && moved != offset) {
            bool const down = moved > offset;
            q->beginMoveRows(QModelIndex(), offset, offset + count - 1, QModelIndex(),
                down ? moved + count : moved);
            if (down)
                std::rotate(rows.begin() + offset, rows.begin() + offset + count,
                    rows.begin() + moved + count);
            else
                std::rotate(
                    rows.begin() + moved, rows.begin() + offset, rows.begin() + offset + count);
            row_index_current = false;
            if (!emit_guarded([this] { q->endMoveRows(); }))
                return false;
        }
        return reconcile_group(key, next);
    }

    // Brings the rows of the given groups up to date after their membership may have changed.
    // Unlike refresh_group() alone, it sorts the members again, so a changed member set has to
    // come through here.
    bool publish_groups(QSet<QString> const& keys)
    {
        if (keys.isEmpty())
            return true;
        if (!presentation_active) {
            pending_groups.unite(keys);
            return true;
        }
        for (QString const& key : keys) {
            order_members(key);
            // Rows of records that moved to another group go first, so that no row key is
            // ever found in two places.
            if (groups[key].row_count == 0)
                continue;
            int const offset = group_offset(key);
            // Goes backwards, and removals stay inside this group, so offset and the rows still to
            // be checked keep their numbers.
            for (int row = offset + groups[key].row_count - 1; row >= offset; --row) {
                auto const record = records.constFind(row_key(rows.at(row)));
                // Rows of deleted records and synthetic heads are not found in records;
                // reconcile_group() removes them later if the projection no longer wants them.
                if (record == records.cend() || group_key(*record) == key)
                    continue;
                if (!remove_rows(key, row, 1))
                    return false;
            }
        }
        if (!rows.isEmpty()) {
            for (QString const& key : keys) {
                if (!refresh_group(key))
                    return false;
            }
            return true;
        }

        // With no rows in the list, all groups are built anew and go in with a single insertion
        // signal, instead of one or more per group. This covers the first delta as well as a list
        // that the filter had emptied.
        for (auto it = groups.begin(); it != groups.end();) {
            if (it->members.isEmpty())
                it = groups.erase(it);
            else
                ++it;
        }
        QList<QVariantMap> all;
        QHash<QString, QList<QVariantMap>> projected;
        group_order.clear();
        for (auto it = groups.begin(); it != groups.end(); ++it) {
            order_members(it.key());
            // Projection stores the sort keys, so it has to be done for all groups before they can
            // be sorted below.
            projected.insert(it.key(), project(it.key()));
            group_order.append(it.key());
        }
        std::sort(group_order.begin(), group_order.end(),
            [this](QString const& a, QString const& b) { return sort_key_of(a) < sort_key_of(b); });
        for (QString const& key : std::as_const(group_order)) {
            QList<QVariantMap> const& group_rows = projected[key];
            // The counts have to be in the groups before renumber_order() copies them into
            // order_counts.
            groups[key].row_count = static_cast<int>(group_rows.size());
            all.append(group_rows);
        }
        renumber_order();
        if (all.isEmpty())
            return true;
        q->beginInsertRows(QModelIndex(), 0, static_cast<int>(all.size()) - 1);
        rows = std::move(all);
        row_index_current = false;
        return emit_guarded([this] { q->endInsertRows(); });
    }

    // Transitions.

    bool finish_transition(quint64 token)
    {
        // Ignores a token that has been replaced, a call without a running transition (token 0)
        // and a call from a slot while this one is still at work.
        if (token == 0 || token != transition_token || finishing_transition)
            return true;
        finishing_transition = true;
        // The ending is announced while the retiring rows are still in the list; the refresh below
        // then takes them out.
        if (!emit_guarded([&] { Q_EMIT q->family_transition_ending(token, transition_expanding); }))
            return false;
        int const before = static_cast<int>(rows.size());
        if (!refresh_group(u"family:"_s + transition_family))
            return false;
        transition_family.clear();
        transition_expanding = false;
        transition_row_count = 0;
        transition_token = 0;
        finishing_transition = false;
        if (!emit_guarded([this] { Q_EMIT q->transition_changed(); }))
            return false;
        return emit_row_count_if(before);
    }

    bool finish_running() { return finish_transition(transition_token); }

    bool set_family_expanded(QString const& family, bool flag)
    {
        // An unknown family is ignored, so no expansion state is stored for it.
        if (!has_members(family))
            return true;
        if (!finish_running())
            return false;
        if (expanded(family) == flag)
            return true;
        // Taken after finish_running(), which signals its own change of the row count; measured
        // earlier, the same change would be signalled twice.
        int const before = static_cast<int>(rows.size());
        set_expanded(family, flag);
        if (!refresh_group(u"family:"_s + family))
            return false;
        return emit_row_count_if(before);
    }
};

Corvantic_repository_presentation_model::Corvantic_repository_presentation_model(QObject* parent)
    : QAbstractListModel(parent)
    , d(std::make_unique<Implementation>(this))
{
}

Corvantic_repository_presentation_model::~Corvantic_repository_presentation_model() = default;

int Corvantic_repository_presentation_model::count() const
{
    return static_cast<int>(d->rows.size());
}

int Corvantic_repository_presentation_model::row_count() const
{
    return static_cast<int>(d->rows.size());
}

int Corvantic_repository_presentation_model::repository_count() const
{
    return static_cast<int>(d->records.size());
}

int Corvantic_repository_presentation_model::family_count() const
{
    return d->populated_group_count;
}

int Corvantic_repository_presentation_model::linked_worktree_count() const
{
    return d->linked_worktree_count;
}

int Corvantic_repository_presentation_model::filtered_count() const
{
    return static_cast<int>(d->matched_keys.size());
}

QString Corvantic_repository_presentation_model::filter_text() const
{
    return d->filter.text();
}

void Corvantic_repository_presentation_model::set_filter_text(QString const& text)
{
    // Compares the text after truncation, so two long inputs that are cut to the same text count
    // as no change.
    Corvantic_repository_filter_query fresh;
    fresh.set_text(text);
    if (fresh.text() == d->filter.text())
        return;
    if (!d->finish_running())
        return;
    d->filter.set_text(text);
    auto const matched_before = d->matched_keys.size();
    int const rows_before = static_cast<int>(d->rows.size());
    // Choices made under one filter don't carry over to the next; families start out expanded
    // again.
    d->filtered_expansion.clear();
    // All records are matched before the first group is refreshed, because project() reads
    // matched_keys.
    for (Repository_record const& record : std::as_const(d->records))
        d->update_match(record);
    // Works on a copy, since refresh_group() may reorder group_order on the way. Groups without a
    // place in the order yet are added at the end.
    QStringList keys = d->group_order;
    QSet<QString> const ordered(keys.cbegin(), keys.cend());
    for (auto it = d->groups.cbegin(); it != d->groups.cend(); ++it) {
        if (!ordered.contains(it.key()))
            keys.append(it.key());
    }
    for (QString const& key : std::as_const(keys)) {
        if (!d->refresh_group(key))
            return;
    }
    Implementation* const state = d.get();
    if (!state->emit_guarded([this] { Q_EMIT filter_text_changed(); })
        || !state->emit_row_count_if(rows_before))
        return;
    if (state->matched_keys.size() != matched_before)
        Q_EMIT filtered_count_changed();
}

QString Corvantic_repository_presentation_model::selected_key() const
{
    return d->selected_key;
}

void Corvantic_repository_presentation_model::set_selected_key(QString const& key)
{
    if (key == d->selected_key)
        return;
    if (!d->finish_running())
        return;
    int const before = static_cast<int>(d->rows.size());
    // The old group loses a selected row, which may vanish if its family is collapsed, and the new
    // group may gain one. Both are refreshed after selected_key has changed, and only once if they
    // are the same group.
    QStringList touched;
    auto const old_record = d->records.constFind(d->selected_key);
    if (old_record != d->records.cend())
        touched.append(group_key(*old_record));
    // A key without a record is accepted too, but the next delta clears it if the record is still
    // missing then.
    d->selected_key = key;
    auto const new_record = d->records.constFind(key);
    if (new_record != d->records.cend() && !touched.contains(group_key(*new_record)))
        touched.append(group_key(*new_record));
    for (QString const& group : std::as_const(touched)) {
        if (!d->refresh_group(group))
            return;
    }
    Implementation* const state = d.get();
    if (!state->emit_guarded([this] { Q_EMIT selected_key_changed(); }))
        return;
    state->emit_row_count_if(before);
}

qulonglong Corvantic_repository_presentation_model::source_revision() const
{
    return d->source_revision;
}

bool Corvantic_repository_presentation_model::presentation_active() const
{
    return d->presentation_active;
}

void Corvantic_repository_presentation_model::set_presentation_active(bool active)
{
    if (active == d->presentation_active)
        return;
    // Has to come before the flag changes: once inactive, refresh_group() would only note the
    // family as pending and the retiring rows would stay.
    if (!d->finish_running())
        return;
    d->presentation_active = active;
    if (active) {
        // The set is emptied before publishing, so groups that slots add meanwhile are kept for a
        // later activation instead of being lost.
        QSet<QString> const pending = std::exchange(d->pending_groups, {});
        int const before = static_cast<int>(d->rows.size());
        if (!d->publish_groups(pending) || !d->emit_row_count_if(before))
            return;
    }
    Q_EMIT presentation_active_changed();
}

QString Corvantic_repository_presentation_model::transition_family() const
{
    return d->transition_family;
}

bool Corvantic_repository_presentation_model::transition_expanding() const
{
    return d->transition_expanding;
}

int Corvantic_repository_presentation_model::transition_row_count() const
{
    return d->transition_row_count;
}

qulonglong Corvantic_repository_presentation_model::transition_token() const
{
    return d->transition_token;
}

QVariantMap Corvantic_repository_presentation_model::get(int row) const
{
    if (row < 0 || row >= d->rows.size())
        return {};
    return d->rows.at(row);
}

QVariantMap Corvantic_repository_presentation_model::record_for_key(QString const& key) const
{
    auto const found = d->records.constFind(key);
    if (found == d->records.cend())
        return {};
    // Comes from the record and not from a row, so it also answers for hidden records, but without
    // the worktree values that decorate() adds.
    return d->record_values(*found);
}

int Corvantic_repository_presentation_model::row_for_key(QString const& key) const
{
    return d->find_row(key);
}

QString Corvantic_repository_presentation_model::key_for_path(QString const& path) const
{
    QString const normalized = normalized_path(path);
    auto const owner = d->path_owner.constFind(normalized);
    if (owner != d->path_owner.cend())
        return *owner;
    // Without an owner the path is only answered when exactly one record is left there; with two
    // or more it stays ambiguous and the result is empty.
    auto const keys = d->path_keys.constFind(normalized);
    if (keys != d->path_keys.cend() && keys->size() == 1)
        return *keys->cbegin();
    return QString();
}

bool Corvantic_repository_presentation_model::family_expanded(QString const& family_id) const
{
    return d->expanded(family_id);
}

void Corvantic_repository_presentation_model::toggle_worktree_family(QString const& family_id)
{
    d->set_family_expanded(family_id, !d->expanded(family_id));
}

void Corvantic_repository_presentation_model::set_family_expanded(
    QString const& family_id, bool expanded)
{
    d->set_family_expanded(family_id, expanded);
}

qulonglong Corvantic_repository_presentation_model::begin_family_transition(
    QString const& family_id, bool expanded)
{
    // finish_transition() clears the transition fields after its signals, so a transition started
    // from one of its slots would be wiped out.
    if (d->finishing_transition)
        return 0;
    if (!d->presentation_active) {
        d->set_family_expanded(family_id, expanded);
        return 0;
    }
    if (!d->has_members(family_id))
        return 0;
    // A transition of the same family isn't finished first, so reversing halfway keeps the rows
    // and only gives them a new direction and token.
    if (!d->transition_family.isEmpty() && d->transition_family != family_id
        && !d->finish_running())
        return 0;
    // The expansion state already changes when a transition begins, so a repeated request in the
    // same direction gets the running token back.
    if (d->expanded(family_id) == expanded)
        return d->transition_family == family_id ? d->transition_token : 0;
    int count = 0;
    // Counts the rows that really appear or vanish. With a, b and c linked, b filtered out and c
    // selected, that is only a, so the count is 1.
    for (QString const& member : std::as_const(d->groups[u"family:"_s + family_id].members)) {
        if (d->matched_keys.contains(member) && member != d->selected_key
            && is_linked_worktree(d->records[member]))
            ++count;
    }
    // There is nothing to animate, so the state changes at once and no token is handed out.
    if (count == 0) {
        d->set_family_expanded(family_id, expanded);
        return 0;
    }
    int const before = static_cast<int>(d->rows.size());
    // The state and the transition fields are set before the refresh, because project() reads
    // them. Expanding inserts the rows now; collapsing keeps them, marked as retiring, until
    // finish_family_transition() is called with the token.
    d->set_expanded(family_id, expanded);
    d->transition_family = family_id;
    d->transition_row_count = count;
    d->transition_expanding = expanded;
    quint64 const token = ++d->last_transition_token;
    d->transition_token = token;
    Implementation* const state = d.get();
    if (!state->refresh_group(u"family:"_s + family_id)
        || !state->emit_guarded([this] { Q_EMIT transition_changed(); })
        || !state->emit_row_count_if(before))
        return 0;
    return token;
}

void Corvantic_repository_presentation_model::finish_family_transition(qulonglong token)
{
    d->finish_transition(token);
}

void Corvantic_repository_presentation_model::apply_delta(corvantic::Repository_delta const& delta)
{
    Implementation* const state = d.get();
    // A delta that only changes values within existing rows lets a running transition go on. A
    // removed, new or regrouped record ends it first, as rows may then come, go or move. Removed
    // keys that aren't known don't count.
    bool alters_structure = false;
    for (QString const& key : delta.removed_keys)
        alters_structure = alters_structure || state->records.contains(key);
    for (qsizetype i = 0; !alters_structure && i < delta.records.size(); ++i) {
        auto const stored = state->records.constFind(delta.records.at(i).key);
        alters_structure =
            stored == state->records.cend() || structure_changed(*stored, delta.records.at(i));
    }
    if (alters_structure && !state->finish_running())
        return;

    // Taken before any change but after finish_running(), so that the signals at the end report
    // only what this delta did.
    int const rows_before = static_cast<int>(state->rows.size());
    auto const records_before = state->records.size();
    auto const matched_before = state->matched_keys.size();
    int const families_before = state->populated_group_count;
    int const linked_before = state->linked_worktree_count;

    QSet<QString> changed_groups;
    QStringList removed;
    for (QString const& key : delta.removed_keys) {
        auto const found = state->records.find(key);
        if (found == state->records.end())
            continue;
        QString const group = group_key(*found);
        // The group, the path and the linked count are derived from the stored values, so they are
        // undone before the record is erased.
        state->remove_member(group, key);
        changed_groups.insert(group);
        state->remove_path(*found);
        if (is_linked_worktree(*found))
            --state->linked_worktree_count;
        state->records.erase(found);
        state->matched_keys.remove(key);
        removed.append(key);
    }

    struct In_place {
        QString key;
        // The record is overwritten in this loop, yet the row update further down needs the old
        // keys to tell which values have gone.
        QVariantMap old_values;
    };
    QList<In_place> in_place;
    for (Repository_record const& record : delta.records) {
        auto const stored = state->records.constFind(record.key);
        // Removals ran first, so a key that was removed and delivered in the same delta counts as
        // new here.
        if (stored != state->records.cend() && !structure_changed(*stored, record)) {
            in_place.append({ record.key, stored->values });
        } else {
            if (stored != state->records.cend()) {
                QString const old_group = group_key(*stored);
                // Taken out and put back even when the group stays the same, since the name, the
                // path or the canonical flag may have changed.
                state->remove_member(old_group, record.key);
                changed_groups.insert(old_group);
                state->remove_path(*stored);
                if (is_linked_worktree(*stored))
                    --state->linked_worktree_count;
            }
            QString const group = group_key(record);
            state->add_member(group, record.key);
            if (is_linked_worktree(record))
                ++state->linked_worktree_count;
            changed_groups.insert(group);
            state->add_path(record);
            state->update_match(record);
        }
        state->records.insert(record.key, record);
    }

    // Rows are only touched once all records are stored, because a projection reads the other
    // members of its family as well.
    if (!state->publish_groups(changed_groups))
        return;

    for (In_place const& update : std::as_const(in_place)) {
        // Looked up again, because a slot of an earlier signal may have changed the records.
        auto const record = state->records.constFind(update.key);
        if (record == state->records.cend())
            continue;
        QString const group = group_key(*record);
        if (!state->presentation_active) {
            state->pending_groups.insert(group);
            continue;
        }
        int const row = state->find_row(update.key);
        // A hidden record has no row to update, and the rows of a changed group were already built
        // from the new record by publish_groups().
        if (row < 0 || changed_groups.contains(group))
            continue;
        QVariantMap next = state->rows.at(row);
        // Removing the old keys first makes a value that the record no longer has vanish from the
        // row. The values that project() added stay, unless the record uses the same names.
        for (auto it = update.old_values.cbegin(); it != update.old_values.cend(); ++it)
            next.remove(it.key());
        QVariantMap const values = state->record_values(*record);
        for (auto it = values.cbegin(); it != values.cend(); ++it)
            next.insert(it.key(), it.value());
        if (!state->update_row(row, next))
            return;
    }

    // Follows the row changes, so that a slot that reacts to the lost selection already finds the
    // record and its row gone.
    if (!state->selected_key.isEmpty() && !state->records.contains(state->selected_key)) {
        state->selected_key.clear();
        if (!state->emit_guarded([this] { Q_EMIT selected_key_changed(); }))
            return;
    }
    if (!state->emit_row_count_if(rows_before))
        return;
    if (state->records.size() != records_before
        && !state->emit_guarded([this] { Q_EMIT repository_count_changed(); }))
        return;
    if (state->matched_keys.size() != matched_before
        && !state->emit_guarded([this] { Q_EMIT filtered_count_changed(); }))
        return;
    if ((state->populated_group_count != families_before
            || state->linked_worktree_count != linked_before)
        && !state->emit_guarded([this] { Q_EMIT inventory_counts_changed(); }))
        return;
    for (Repository_record const& record : delta.records) {
        if (!state->emit_guarded([&] { Q_EMIT record_changed(record.key); }))
            return;
    }
    if (!removed.isEmpty() && !state->emit_guarded([&] { Q_EMIT records_removed(removed); }))
        return;
    // Set and signalled last, also for an empty delta, so whoever waits for a revision finds it
    // fully applied.
    state->source_revision = delta.revision;
    Q_EMIT source_revision_changed();
}

int Corvantic_repository_presentation_model::rowCount(QModelIndex const& parent) const
{
    // The list is flat: families show through worktree_depth and not through child indexes.
    return parent.isValid() ? 0 : static_cast<int>(d->rows.size());
}

QVariant Corvantic_repository_presentation_model::data(QModelIndex const& index, int role) const
{
    if (!index.isValid() || index.row() < 0 || index.row() >= d->rows.size())
        return {};
    QVariantMap const& row = d->rows.at(index.row());
    if (role == repository_role)
        return row;
    auto const name = role_table().constFind(role);
    if (name == role_table().cend())
        return {};
    auto const value = row.constFind(QString::fromLatin1(*name));
    // A role whose value the record doesn't have gives an invalid QVariant instead of a default of
    // some type.
    return value == row.cend() ? QVariant() : *value;
}

QHash<int, QByteArray> Corvantic_repository_presentation_model::roleNames() const
{
    return role_table();
}
