/*
 * Row_shadow listens to a model's row signals, rebuilds the rows from them and compares the result
 * with what the model reports. Presentation_driver owns a model, its shadow and a map of the
 * records the model should hold. For each step it draws an operation, applies it to the model,
 * brings the map along when records change, and runs its checks. These ask the shadow first; when
 * the rows are live and no transition runs, they also compare the model with a new one filled from
 * the map. A shadow starts with no rows, so it must be attached while the model is still empty.
 */
#pragma once

// What the repository list's tests and fuzzers share: a shadow of the rows built only from the
// model's signals, the structural checks every step must pass, and a driver of random operations
// that compares the model with a fresh one fed the same records and state.

#include "mobile/src/corvantic_repository_presentation_model.h"

#include <QAbstractItemModelTester>
#include <QHash>
#include <QList>
#include <QSet>
#include <QString>
#include <QVariantMap>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>

namespace corvantic_mobile::testing {

using namespace Qt::StringLiterals;

// The key goes in twice, as the record's own key and as its repository_id value. With the default
// arguments the family is empty, and the record forms a group of its own.
inline corvantic::Repository_record repository_entry(QString const& key, QString const& name,
    QString const& path, QString const& family = QString(), bool canonical = false)
{
    corvantic::Repository_record record;
    record.key = key;
    record.refresh_state = 2;
    record.values = {
        { u"repository_id"_s, key },
        { u"name"_s, name },
        { u"path"_s, path },
        { u"branch"_s, u"main"_s },
        { u"changed_count"_s, qint64 { 0 } },
        { u"worktree_family_id"_s, family },
        { u"is_canonical_worktree"_s, canonical },
    };
    return record;
}

// Follows inserts, removes, moves and data changes (read back through the whole-row role) and
// checks the model with QAbstractItemModelTester, which aborts on a breach.
class Row_shadow {
public:
    // Making the tester in the initialiser list connects it ahead of the slots below, so it checks
    // a signal before the shadow acts on it. The shadow keeps a reference to the model and must be
    // destroyed first.
    explicit Row_shadow(Corvantic_repository_presentation_model& model)
        : m_model(model)
        , m_tester(std::make_unique<QAbstractItemModelTester>(
              &model, QAbstractItemModelTester::FailureReportingMode::Fatal))
    {
        // Reads through the role and not through get, so the comparison in mismatch also proves
        // that both ways of reading a row agree.
        auto const whole = [this](int row) {
            return m_model
                .data(m_model.index(row), Corvantic_repository_presentation_model::repository_role)
                .toMap();
        };
        QObject::connect(&model, &QAbstractItemModel::rowsInserted, &m_context,
            [this, whole](QModelIndex const&, int first, int last) {
                // Going upwards puts a row straight at its final index. The values are those at
                // the time of the signal, so a later change that the model does not announce shows
                // up as a mismatch.
                for (int row = first; row <= last; ++row)
                    m_rows.insert(row, whole(row));
                ++inserts;
            });
        QObject::connect(&model, &QAbstractItemModel::rowsRemoved, &m_context,
            [this](QModelIndex const&, int first, int last) {
                m_rows.remove(first, last - first + 1);
                ++removes;
            });
        QObject::connect(&model, &QAbstractItemModel::rowsMoved, &m_context,
            [this](QModelIndex const&, int first, int last, QModelIndex const&, int destination) {
                QList<QVariantMap> const block = m_rows.mid(first, last - first + 1);
                m_rows.remove(first, block.size());
                // Qt gives the destination as it was before the move. When rows 1 to 3 of five
                // move to 5, two rows remain after the removal and the block goes in at 5 - 3 = 2.
                // A move upwards needs no shift.
                int const at = destination > first ? destination - static_cast<int>(block.size())
                                                   : destination;
                for (qsizetype i = 0; i < block.size(); ++i)
                    m_rows.insert(at + i, block.at(i));
                ++moves;
            });
        QObject::connect(&model, &QAbstractItemModel::dataChanged, &m_context,
            [this, whole](
                QModelIndex const& top, QModelIndex const& bottom, QList<int> const& roles) {
                // The whole row is read again whatever roles are named; the role list is only kept
                // for tests to inspect.
                for (int row = top.row(); row <= bottom.row(); ++row)
                    m_rows[row] = whole(row);
                last_roles = roles;
                ++changes;
            });
        // m_rows is not rebuilt after a reset or layout change. The count alone makes mismatch
        // fail.
        QObject::connect(&model, &QAbstractItemModel::modelReset, &m_context, [this] { ++resets; });
        QObject::connect(
            &model, &QAbstractItemModel::layoutChanged, &m_context, [this] { ++resets; });
    }

    // The rows stay, so the shadow goes on following the model from where it is.
    void clear_counts()
    {
        inserts = removes = moves = changes = resets = 0;
        last_roles.clear();
    }

    // Empty when the shadow, the rows and the row index agree and every group is one block.
    [[nodiscard]] QString mismatch() const
    {
        if (resets > 0)
            return u"the model was reset"_s;
        if (m_rows.size() != m_model.rowCount())
            return u"shadow holds %1 rows, the model %2"_s.arg(m_rows.size())
                .arg(m_model.rowCount());
        QSet<QString> keys;
        // Groups the scan has left. For rows of F1, F2 and F1 again, the third row finds
        // "family:F1" in here and the group is split.
        QSet<QString> finished_groups;
        QString group;
        for (int row = 0; row < m_rows.size(); ++row) {
            QVariantMap const shown = m_model.get(row);
            if (shown != m_rows.at(row))
                return u"row %1 differs from its shadow"_s.arg(row);
            QString const key = shown.value(u"row_key"_s).toString();
            if (keys.contains(key))
                return u"row key %1 appears twice"_s.arg(key);
            keys.insert(key);
            if (m_model.row_for_key(key) != row)
                return u"row_for_key(%1) is %2, not %3"_s.arg(key)
                    .arg(m_model.row_for_key(key))
                    .arg(row);
            QString const family = shown.value(u"worktree_family_id"_s).toString();
            // The prefixes keep a key and a family id with the same text apart: "checkout:F" is
            // not "family:F".
            QString const here = family.isEmpty() ? u"checkout:"_s + key : u"family:"_s + family;
            if (here != group) {
                if (finished_groups.contains(here))
                    return u"group %1 is split"_s.arg(here);
                if (!group.isEmpty())
                    finished_groups.insert(group);
                group = here;
            }
        }
        if (m_model.row_for_key(u"no such row"_s) != -1)
            return u"row_for_key finds an unknown key"_s;
        return QString();
    }

    int inserts = 0;
    int removes = 0;
    int moves = 0;
    int changes = 0;
    int resets = 0;
    // Holds the roles of the latest dataChanged only, so it says most when `changes` is 1.
    QList<int> last_roles;

private:
    Corvantic_repository_presentation_model& m_model;
    // Receiver of the connections, which end when it is destroyed; the model can then outlive the
    // shadow.
    QObject m_context;
    std::unique_ptr<QAbstractItemModelTester> m_tester;
    QList<QVariantMap> m_rows;
};

// Random operations on one model, checked after each. `choose(n)` gives a number below n and
// returns false once its source is spent.
class Presentation_driver {
public:
    using Chooser = std::function<bool(unsigned bound, unsigned& chosen)>;

    explicit Presentation_driver(Chooser choose)
        : m_choose(std::move(choose))
        , m_shadow(m_model)
    {
    }

    // Runs until `steps` operations are done or the source is spent; empty when every check held.
    QString run(int steps)
    {
        for (int step = 0; step < steps; ++step) {
            unsigned operation = 0;
            if (!m_choose(10, operation))
                return QString();
            // The source ran out inside the operation. The run ends as a success, without checking
            // that last operation.
            if (!apply(operation))
                return QString();
            QString const failure = check();
            if (!failure.isEmpty())
                return u"step %1 (operation %2): %3"_s.arg(step).arg(operation).arg(failure);
        }
        return QString();
    }

private:
    // Small pools make the draws hit the same keys and families again, so updates, removals and
    // joins come up in a run.
    static constexpr unsigned key_pool = 40;
    static constexpr unsigned family_pool = 5;

    // Once the source is spent, m_spent stays set and later picks give 0 without asking again.
    // Zero is below any usable bound, so callers can finish their draws and test m_spent once.
    unsigned pick(unsigned bound)
    {
        unsigned chosen = 0;
        m_spent = m_spent || !m_choose(bound, chosen);
        return chosen;
    }

    static QString family_name(unsigned n) { return u"F%1"_s.arg(n); }

    corvantic::Repository_record random_record(QString const& key)
    {
        // The bound in pick(7) below is the length of this list and must change with it.
        static QString const names[] = { u"alpha"_s, u"Alpha"_s, u"beta"_s, u"Gamma"_s, u"delta"_s,
            u"r\u00e9po"_s, QString() };
        // Draws 0 to 7: 0 to 4 name a family, and 5 to 7 leave the record without one.
        unsigned const family = pick(family_pool + 3);
        QString const family_id = family < family_pool ? family_name(family) : QString();
        QString const name = names[pick(7)];
        // Lower-casing makes "alpha" and "Alpha" share paths such as "/src/alpha/2", and an empty
        // name gives "/src//2".
        QString path = u"/src/%1/%2"_s.arg(name.toLower()).arg(pick(4));
        if (pick(4) == 0)
            path.replace(u'/', u'\\');
        corvantic::Repository_record record =
            repository_entry(key, name, pick(8) == 0 ? QString() : path, family_id, pick(3) == 0);
        // This value and the next can name the head row of a family that has no canonical
        // checkout; leaving them out at times reaches the fallbacks.
        if (pick(3) == 0)
            record.values.insert(u"canonical_worktree_name"_s, u"main %1"_s.arg(pick(2)));
        if (pick(3) == 0)
            record.values.insert(u"canonical_worktree_path"_s, u"/src/canon%1/"_s.arg(pick(2)));
        record.values.insert(u"branch"_s, u"b%1"_s.arg(pick(3)));
        record.values.insert(u"changed_count"_s, qint64 { pick(3) });
        record.refresh_state = static_cast<std::int32_t>(pick(4));
        return record;
    }

    // Carries out one operation and returns false if the source ran out on the way. Four of the
    // ten numbers apply a delta.
    bool apply(unsigned operation)
    {
        switch (operation) {
        case 0:
        case 1:
        case 2:
        case 3: {
            corvantic::Repository_delta delta;
            delta.revision = ++m_revision;
            // The bound key_pool + 4 also draws r40 to r43, which no record uses, so unknown
            // removals are tried too.
            unsigned const removals = pick(3);
            for (unsigned i = 0; i < removals; ++i)
                delta.removed_keys.append(u"r%1"_s.arg(pick(key_pool + 4)));
            // Operation 3 sends up to 29 records at once, the others up to 3.
            unsigned const upserts = operation == 3 ? pick(30) : pick(4);
            for (unsigned i = 0; i < upserts; ++i) {
                QString const key = u"r%1"_s.arg(pick(key_pool));
                // The map is not changed until the delta is complete, so a key drawn twice starts
                // from the same stored record both times.
                auto const stored = m_records.find(key);
                if (stored != m_records.end() && pick(2) == 0) {
                    // A value that is not structural changes in place.
                    corvantic::Repository_record changed = stored->second;
                    changed.values.insert(u"branch"_s, u"b%1"_s.arg(pick(3)));
                    changed.values.insert(u"changed_count"_s, qint64 { pick(3) });
                    changed.refresh_state = static_cast<std::int32_t>(pick(4));
                    delta.records.append(changed);
                } else {
                    delta.records.append(random_record(key));
                }
            }
            // Nothing has been applied yet, so leaving here keeps the map and the model in step.
            if (m_spent)
                return false;
            // The expected result of a delta: removals first, then records in order. A key in both
            // lists ends up present, and the last of several records for one key wins.
            for (QString const& key : std::as_const(delta.removed_keys))
                m_records.erase(key);
            for (corvantic::Repository_record const& record : std::as_const(delta.records))
                m_records[record.key] = record;
            m_model.apply_delta(delta);
            break;
        }
        case 4: {
            static QString const filters[] = { QString(), u"a"_s, u"A*"_s, u"?e"_s, u"src/b"_s,
                u"*2"_s, u"\\src\\al"_s, u"zz"_s, u"\u00c9"_s, u"*"_s };
            m_model.set_filter_text(filters[pick(10)]);
            break;
        }
        case 5: {
            // 0 to 39 are pool keys, 40 and 41 give keys that no record has, and 42 and 43 clear
            // the selection.
            unsigned const chosen = pick(key_pool + 4);
            m_model.set_selected_key(chosen >= key_pool + 2 ? QString() : u"r%1"_s.arg(chosen));
            break;
        }
        case 6:
            if (pick(2) == 0)
                m_model.toggle_worktree_family(family_name(pick(family_pool)));
            else
                m_model.set_family_expanded(family_name(pick(family_pool)), pick(2) == 0);
            break;
        case 7:
            m_model.begin_family_transition(family_name(pick(family_pool)), pick(2) == 0);
            break;
        case 8: {
            quint64 const token = m_model.transition_token();
            // One outcome in four passes an outdated token. The test for 0 keeps the unsigned
            // subtraction from wrapping round.
            m_model.finish_family_transition(pick(4) == 0 && token > 0 ? token - 1 : token);
            break;
        }
        default:
            // In the other two outcomes nothing changes, and the checks run again on the same
            // state.
            if (pick(3) == 0)
                m_model.set_presentation_active(!m_model.presentation_active());
            break;
        }
        return !m_spent;
    }

    QString check()
    {
        QString const shadow = m_shadow.mismatch();
        if (!shadow.isEmpty())
            return shadow;
        // Compared even while the rows are on hold, because records are taken in at once.
        if (m_model.repository_count() != static_cast<int>(m_records.size()))
            return u"repository_count is %1, not %2"_s.arg(m_model.repository_count())
                .arg(m_records.size());
        // An inactive model's rows lag behind its records, and a transition can still show rows
        // that are on their way out. A fresh model would rightly differ in both states.
        if (!m_model.presentation_active() || m_model.transition_token() != 0)
            return QString();

        Corvantic_repository_presentation_model fresh;
        // The filter comes before the expansion, because the model keeps the families' state under
        // a filter apart from the state without one.
        fresh.set_filter_text(m_model.filter_text());
        corvantic::Repository_delta all;
        all.revision = m_revision;
        for (auto const& [key, record] : m_records)
            all.records.append(record);
        fresh.apply_delta(all);
        // The selection affects the rows too: a collapsed family still shows its selected member.
        fresh.set_selected_key(m_model.selected_key());
        for (unsigned family = 0; family < family_pool; ++family) {
            QString const id = family_name(family);
            fresh.set_family_expanded(id, m_model.family_expanded(id));
        }
        if (fresh.rowCount() != m_model.rowCount())
            return u"%1 rows, a fresh model has %2"_s.arg(m_model.rowCount()).arg(fresh.rowCount());
        // Equal rows mean that order and decoration depend on the present records and state, not
        // on the path that led there.
        for (int row = 0; row < fresh.rowCount(); ++row) {
            if (fresh.get(row) != m_model.get(row))
                return u"row %1 differs from a fresh model's"_s.arg(row);
        }
        if (fresh.family_count() != m_model.family_count()
            || fresh.linked_worktree_count() != m_model.linked_worktree_count()
            || fresh.filtered_count() != m_model.filtered_count())
            return u"the counts differ from a fresh model's"_s;
        return QString();
    }

    Chooser m_choose;
    Corvantic_repository_presentation_model m_model;
    // Declared after m_model, so it is built from a finished model and destroyed before it.
    Row_shadow m_shadow;
    // The records the model should hold by now, in the form from which a fresh model is filled.
    std::map<QString, corvantic::Repository_record> m_records;
    quint64 m_revision = 0;
    bool m_spent = false;
};

} // namespace corvantic_mobile::testing
