/*
 * Drives the repository list's model through single scenarios and then through a long random run.
 * The fixture pairs a model with a shadow from the start; its apply numbers the deltas, sends them
 * and checks the shadow, and the tests then read rows back by key. The scenarios cover grouping,
 * filtering, expanding and collapsing, selection, lookup by path and the inactive state. Many of
 * them count signals as well as results, because a view acts on the signals. The reentry test
 * builds its own model, since a slot may delete it.
 */
#include "mobile/src/corvantic_repository_presentation_model.h"
#include "mobile/src/tests/repository_presentation_checks.h"

#include <QSignalSpy>

#include <gtest/gtest.h>
#include <random>

namespace corvantic_mobile::testing {
namespace {

using corvantic::Repository_delta;
using corvantic::Repository_record;
using Model = Corvantic_repository_presentation_model;

class Presentation_model : public ::testing::Test {
protected:
    // The assertion returns from this helper only, so after a mismatch the calling test goes on
    // with the failure recorded.
    void apply(QList<Repository_record> records, QStringList removed = {})
    {
        Repository_delta delta;
        delta.revision = ++revision;
        delta.records = std::move(records);
        delta.removed_keys = std::move(removed);
        model.apply_delta(delta);
        ASSERT_EQ(shadow.mismatch(), QString());
    }

    // Lists shown rows only; members hidden by a filter or a collapse are left out.
    QStringList row_keys() const
    {
        QStringList keys;
        for (int row = 0; row < model.rowCount(); ++row)
            keys.append(model.get(row).value(u"row_key"_s).toString());
        return keys;
    }

    // Meant for keys that have a row, as the result of row_for_key goes to get untested.
    QVariant at(QString const& key, QString const& value) const
    {
        return model.get(model.row_for_key(key)).value(value);
    }

    // A canonical checkout "main" with two linked worktrees, in family F.
    void add_family()
    {
        apply({ repository_entry(u"main"_s, u"corvantic"_s, u"/src/corvantic"_s, u"F"_s, true),
            repository_entry(u"wt1"_s, u"corvantic-a"_s, u"/src/wt/a"_s, u"F"_s),
            repository_entry(u"wt2"_s, u"corvantic-b"_s, u"/src/wt/b"_s, u"F"_s) });
    }

    Model model;
    // Must follow `model`: it is built from it and has to be destroyed first.
    Row_shadow shadow { model };
    quint64 revision = 0;
};

TEST_F(Presentation_model, publishes_the_first_rows_with_one_insert)
{
    apply({ repository_entry(u"x"_s, u"xeno"_s, u"/x"_s),
        repository_entry(u"main"_s, u"corvantic"_s, u"/src/corvantic"_s, u"F"_s, true),
        repository_entry(u"wt1"_s, u"corvantic-a"_s, u"/src/wt/a"_s, u"F"_s),
        repository_entry(u"b"_s, u"Beta"_s, u"/b"_s) });
    // Four rows arrive in an empty list, and one signal covers them all.
    EXPECT_EQ(shadow.inserts, 1);
    // Groups are sorted by name, not by arrival: Beta, corvantic, xeno. The linked worktree
    // follows its canonical checkout and is not sorted among the groups.
    EXPECT_EQ(row_keys(), (QStringList { u"b"_s, u"main"_s, u"wt1"_s, u"x"_s }));
    EXPECT_EQ(model.repository_count(), 4);
    EXPECT_EQ(model.family_count(), 3); // a family counts once, a checkout alone
    // Only wt1 counts: main is the canonical checkout, and the other two belong to no family.
    EXPECT_EQ(model.linked_worktree_count(), 1);
    EXPECT_EQ(model.source_revision(), 1U);
}

TEST_F(Presentation_model, decorates_a_family_and_keeps_the_selected_child_on_collapse)
{
    add_family();
    ASSERT_EQ(row_keys(), (QStringList { u"main"_s, u"wt1"_s, u"wt2"_s }));
    EXPECT_EQ(at(u"main"_s, u"worktree_depth"_s), 0);
    EXPECT_EQ(at(u"wt1"_s, u"worktree_depth"_s), 1);
    EXPECT_EQ(at(u"wt2"_s, u"worktree_depth"_s), 1);
    EXPECT_TRUE(at(u"wt1"_s, u"worktree_has_following_sibling"_s).toBool());
    EXPECT_FALSE(at(u"wt2"_s, u"worktree_has_following_sibling"_s).toBool());
    EXPECT_TRUE(at(u"main"_s, u"worktree_has_children"_s).toBool());
    EXPECT_TRUE(at(u"main"_s, u"worktree_has_presented_children"_s).toBool());
    EXPECT_EQ(model.data(model.index(0), Model::worktree_depth_role), 0);
    // Neither an unknown role nor a row past the end gives data; index(7) is invalid in a list of
    // three rows.
    EXPECT_FALSE(model.data(model.index(0), Model::branch_role + 100).isValid());
    EXPECT_FALSE(model.data(model.index(7), Model::name_role).isValid());

    // Selected before the collapse, so that the collapse has a member it must keep.
    model.set_selected_key(u"wt2"_s);
    shadow.clear_counts();
    model.set_family_expanded(u"F"_s, false);
    ASSERT_EQ(shadow.mismatch(), QString());
    // Only wt1 goes. The selected wt2 stays under the collapsed head, and it is not marked as
    // retiring because it is not about to leave.
    EXPECT_EQ(row_keys(), (QStringList { u"main"_s, u"wt2"_s }));
    EXPECT_EQ(shadow.removes, 1);
    // wt2 was last before the collapse and still is, so no sibling line may continue below it.
    EXPECT_FALSE(at(u"wt2"_s, u"worktree_has_following_sibling"_s).toBool());
    EXPECT_FALSE(at(u"wt2"_s, u"worktree_retiring"_s).toBool());
    EXPECT_TRUE(at(u"wt2"_s, u"selected"_s).toBool());
    EXPECT_FALSE(model.family_expanded(u"F"_s));

    model.toggle_worktree_family(u"F"_s);
    ASSERT_EQ(shadow.mismatch(), QString());
    EXPECT_EQ(row_keys(), (QStringList { u"main"_s, u"wt1"_s, u"wt2"_s }));
}

// `extra` is added to the family's only member, and `name` is what the head row should then be
// called.
struct Synthetic_case {
    char const* what;
    QVariantMap extra;
    QString name;
};

// Adds a parameter to the fixture, as TEST_P needs a class that has both.
class Synthetic_head : public Presentation_model,
                       public ::testing::WithParamInterface<Synthetic_case> { };

// A family with no canonical checkout among its records still gets a head row, keyed "family:" and
// its id. Its name comes from the member's canonical_worktree_name, then from the last part of
// canonical_worktree_path, then from a fixed text.
TEST_P(Synthetic_head, is_named_from_the_first_member)
{
    Repository_record child = repository_entry(u"wt1"_s, u"a"_s, u"/wt/a"_s, u"G"_s);
    for (auto it = GetParam().extra.cbegin(); it != GetParam().extra.cend(); ++it)
        child.values.insert(it.key(), it.value());
    apply({ child });
    ASSERT_EQ(row_keys(), (QStringList { u"family:G"_s, u"wt1"_s }));
    QVariantMap const head = model.get(0);
    EXPECT_EQ(head.value(u"name"_s).toString(), GetParam().name);
    EXPECT_TRUE(head.value(u"synthetic_worktree_group"_s).toBool());
    // No checkout stands behind this row, and -1 keeps it apart from a checkout with 0 changes.
    EXPECT_EQ(head.value(u"changed_count"_s), -1);
    EXPECT_EQ(head.value(u"worktree_family_id"_s), u"G"_s);
    EXPECT_EQ(head.value(u"refresh_state"_s), u"ready"_s);
    // Pins the shape of the row at 30 values, so one added or dropped fails here.
    EXPECT_EQ(head.size(), 22 + 8);
}

// The first case gives both values, which shows that the name wins over the path. In the second,
// the trailing backslash is ignored and "corvantic" is the last part.
INSTANTIATE_TEST_SUITE_P(Names, Synthetic_head,
    ::testing::Values(Synthetic_case { "canonical_name",
                          { { u"canonical_worktree_name"_s, u"Main checkout"_s },
                              { u"canonical_worktree_path"_s, u"/src/ignored"_s } },
                          u"Main checkout"_s },
        Synthetic_case { "last_path_component",
            { { u"canonical_worktree_path"_s, u"C:\\src\\corvantic\\"_s } }, u"corvantic"_s },
        Synthetic_case { "fallback", {}, u"Canonical checkout"_s }),
    [](auto const& test_case) { return std::string(test_case.param.what); });

TEST_F(Presentation_model, filters_families_by_their_members)
{
    add_family();
    apply({ repository_entry(u"other"_s, u"zebra"_s, u"/z"_s) });
    QSignalSpy filter_changed(&model, &Model::filter_text_changed);

    // Matches "corvantic-b" alone, through case folding.
    model.set_filter_text(u"-B"_s);
    ASSERT_EQ(shadow.mismatch(), QString());
    EXPECT_EQ(row_keys(), (QStringList { u"main"_s, u"wt2"_s }));
    // Two rows are shown but only wt2 matches; main is there as the head of its family and is not
    // counted.
    EXPECT_EQ(model.filtered_count(), 1);
    // The inventory ignores the filter: family F and the lone zebra make two.
    EXPECT_EQ(model.family_count(), 2);

    model.set_filter_text(u"nothing"_s);
    ASSERT_EQ(shadow.mismatch(), QString());
    EXPECT_EQ(model.rowCount(), 0);
    EXPECT_EQ(model.family_count(), 2);

    // A text that truncates to the one held changes nothing.
    QString const long_text(1100, u'q');
    model.set_filter_text(long_text);
    // Taken after the first long text, which did change the filter; only the second must stay
    // silent.
    int const changes = static_cast<int>(filter_changed.count());
    model.set_filter_text(long_text.left(1024) + u"tail"_s);
    EXPECT_EQ(filter_changed.count(), changes);

    model.set_filter_text(QString());
    ASSERT_EQ(shadow.mismatch(), QString());
    EXPECT_EQ(model.rowCount(), 4);
}

TEST_F(Presentation_model, moves_a_renamed_group_as_one_block)
{
    add_family();
    apply({ repository_entry(u"solo"_s, u"aardvark"_s, u"/aa"_s) });
    // "aardvark" sorts before "corvantic", so the lone checkout starts on top.
    ASSERT_EQ(row_keys(), (QStringList { u"solo"_s, u"main"_s, u"wt1"_s, u"wt2"_s }));
    shadow.clear_counts();
    // "aaa" sorts before "aardvark" at the third letter, so the family must pass the lone checkout
    // although only its head was renamed.
    apply({ repository_entry(u"main"_s, u"aaa"_s, u"/src/corvantic"_s, u"F"_s, true) });
    EXPECT_EQ(row_keys(), (QStringList { u"main"_s, u"wt1"_s, u"wt2"_s, u"solo"_s }));
    // Three single moves would leave the family split between signals, with solo between main and
    // wt1.
    EXPECT_EQ(shadow.moves, 1);
    EXPECT_EQ(shadow.inserts + shadow.removes, 0);
}

TEST_F(Presentation_model, runs_an_expanding_transition_to_its_end)
{
    add_family();
    // Collapses at once, without a transition, so the expansion below has rows to bring in.
    model.set_family_expanded(u"F"_s, false);
    QSignalSpy ending(&model, &Model::family_transition_ending);
    shadow.clear_counts();

    quint64 const token = model.begin_family_transition(u"F"_s, true);
    ASSERT_EQ(shadow.mismatch(), QString());
    EXPECT_EQ(token, 1U);
    EXPECT_EQ(row_keys(), (QStringList { u"main"_s, u"wt1"_s, u"wt2"_s }));
    // The rows come in when the transition begins, both in one insert. Finishing it later has no
    // rows left to add.
    EXPECT_EQ(shadow.inserts, 1);
    EXPECT_EQ(model.transition_row_count(), 2);
    EXPECT_TRUE(model.transition_expanding());
    EXPECT_EQ(model.transition_family(), u"F"_s);
    // Asking for the transition already running returns its token and starts no second one.
    EXPECT_EQ(model.begin_family_transition(u"F"_s, true), token);

    shadow.clear_counts();
    model.finish_family_transition(token);
    ASSERT_EQ(ending.count(), 1);
    // The signal carries the token that has just ended and the direction, while the model itself
    // is back at token 0.
    EXPECT_EQ(ending.at(0).at(0).toULongLong(), 1U);
    EXPECT_TRUE(ending.at(0).at(1).toBool());
    // The rows already had their final state, so the end of an expansion sends no row signal.
    EXPECT_EQ(shadow.inserts + shadow.removes + shadow.moves + shadow.changes, 0);
    EXPECT_EQ(model.transition_token(), 0U);

    // The token is no longer current, so a late or repeated finish does nothing.
    model.finish_family_transition(token);
    EXPECT_EQ(ending.count(), 1);
}

TEST_F(Presentation_model, keeps_collapsing_rows_retiring_until_a_filter_finishes_them)
{
    add_family();
    QSignalSpy ending(&model, &Model::family_transition_ending);
    // A collapse keeps its rows until the end. They are marked as retiring, while the head already
    // reads as collapsed and still has children on show.
    quint64 const token = model.begin_family_transition(u"F"_s, false);
    ASSERT_NE(token, 0U);
    ASSERT_EQ(row_keys(), (QStringList { u"main"_s, u"wt1"_s, u"wt2"_s }));
    EXPECT_TRUE(at(u"wt1"_s, u"worktree_retiring"_s).toBool());
    EXPECT_FALSE(at(u"main"_s, u"worktree_expanded"_s).toBool());
    EXPECT_TRUE(at(u"main"_s, u"worktree_has_presented_children"_s).toBool());

    // Changing the filter ends the running transition by itself, with its signal. The text matches
    // all three names.
    model.set_filter_text(u"corv"_s);
    ASSERT_EQ(shadow.mismatch(), QString());
    EXPECT_EQ(ending.count(), 1);
    EXPECT_EQ(model.transition_token(), 0U);
    // The collapse was made without a filter; with one set, every family starts expanded.
    EXPECT_EQ(row_keys(), (QStringList { u"main"_s, u"wt1"_s, u"wt2"_s }));
    model.set_filter_text(QString());
    // Without the filter the earlier collapse holds again, so only the head is left.
    EXPECT_EQ(row_keys(), (QStringList { u"main"_s }));
}

TEST_F(Presentation_model, switches_at_once_when_only_the_selected_worktree_would_move)
{
    apply({ repository_entry(u"main"_s, u"corvantic"_s, u"/src/corvantic"_s, u"F"_s, true),
        repository_entry(u"wt1"_s, u"corvantic-a"_s, u"/src/wt/a"_s, u"F"_s) });
    model.set_selected_key(u"wt1"_s);
    // The only child is selected and stays visible, so no row would leave. The answer is 0 for no
    // transition, yet the family is collapsed all the same.
    EXPECT_EQ(model.begin_family_transition(u"F"_s, false), 0U);
    EXPECT_FALSE(model.family_expanded(u"F"_s));
    EXPECT_EQ(row_keys(), (QStringList { u"main"_s, u"wt1"_s }));
    // An unknown family has nothing to move and gives 0 too.
    EXPECT_EQ(model.begin_family_transition(u"unknown"_s, false), 0U);
}

TEST_F(Presentation_model, updates_in_place_only_the_roles_that_differ)
{
    add_family();
    QSignalSpy changed(&model, &Model::record_changed);
    shadow.clear_counts();
    Repository_record record = repository_entry(u"wt1"_s, u"corvantic-a"_s, u"/src/wt/a"_s, u"F"_s);
    record.values.insert(u"branch"_s, u"topic"_s);
    // A value without a role of its own reaches readers through the whole row only.
    record.values.insert(u"note"_s, u"not a role"_s);
    apply({ record });
    EXPECT_EQ(shadow.changes, 1);
    // The whole-row role goes along because the map as a whole differs; roles whose values stayed
    // the same are left out.
    EXPECT_EQ(shadow.last_roles, (QList<int> { Model::repository_role, Model::branch_role }));
    EXPECT_EQ(at(u"wt1"_s, u"note"_s), u"not a role"_s);
    // Replacing the record must not lose the decoration that comes from its place in the family.
    EXPECT_EQ(at(u"wt1"_s, u"worktree_depth"_s), 1);

    // The same values again: no row signal, yet the record is reported.
    shadow.clear_counts();
    apply({ record });
    EXPECT_EQ(shadow.changes, 0);
    // Two deltas named the record, so there are two reports, whether or not its values changed.
    EXPECT_EQ(changed.count(), 2);
}

TEST_F(Presentation_model, reports_only_the_revision_for_unknown_removals)
{
    add_family();
    QSignalSpy revision_changed(&model, &Model::source_revision_changed);
    QSignalSpy rows_changed(&model, &Model::row_count_changed);
    QSignalSpy records_changed(&model, &Model::repository_count_changed);
    QSignalSpy removed(&model, &Model::records_removed);
    QSignalSpy inventory(&model, &Model::inventory_counts_changed);
    apply({}, { u"ghost"_s });
    // The delta counts as received even though it removes nothing.
    EXPECT_EQ(revision_changed.count(), 1);
    EXPECT_EQ(
        rows_changed.count() + records_changed.count() + removed.count() + inventory.count(), 0);
    // The fixture's own counter gives the expected number: one delta from add_family and one here.
    EXPECT_EQ(model.source_revision(), revision);
}

TEST_F(Presentation_model, moves_a_record_that_joins_a_family)
{
    apply({ repository_entry(u"main"_s, u"corvantic"_s, u"/src/corvantic"_s, u"F"_s, true),
        repository_entry(u"loose"_s, u"zeta"_s, u"/src/zeta"_s) });
    QSignalSpy inventory(&model, &Model::inventory_counts_changed);
    // The loose checkout counts as a family of its own until it joins F.
    ASSERT_EQ(model.family_count(), 2);
    apply({ repository_entry(u"loose"_s, u"zeta"_s, u"/src/zeta"_s, u"F"_s) });
    // "zeta" now stands under main, where its own name no longer places it among the groups.
    EXPECT_EQ(row_keys(), (QStringList { u"main"_s, u"loose"_s }));
    EXPECT_EQ(at(u"loose"_s, u"worktree_depth"_s), 1);
    EXPECT_EQ(model.family_count(), 1);
    EXPECT_EQ(model.linked_worktree_count(), 1);
    // Both counts change, from 2 and 0 to 1 and 1, and one signal covers them.
    EXPECT_EQ(inventory.count(), 1);
}

TEST_F(Presentation_model, clears_the_selection_with_its_record)
{
    add_family();
    model.set_selected_key(u"wt1"_s);
    EXPECT_TRUE(at(u"wt1"_s, u"selected"_s).toBool());
    QSignalSpy selected(&model, &Model::selected_key_changed);
    QSignalSpy removed(&model, &Model::records_removed);
    apply({}, { u"wt1"_s });
    // The selection must not go on naming a record that is gone; its change is signalled once.
    EXPECT_EQ(model.selected_key(), QString());
    EXPECT_EQ(selected.count(), 1);
    ASSERT_EQ(removed.count(), 1);
    EXPECT_EQ(removed.at(0).at(0).toStringList(), QStringList { u"wt1"_s });
    EXPECT_TRUE(model.record_for_key(u"wt1"_s).isEmpty());
    EXPECT_EQ(model.record_for_key(u"wt2"_s).value(u"row_key"_s), u"wt2"_s);
    // record_for_key gives the record's own values, without decoration that only a row has.
    EXPECT_FALSE(model.record_for_key(u"wt2"_s).contains(u"worktree_depth"_s));
}

TEST_F(Presentation_model, finds_records_by_normalised_path)
{
    // Three kinds of path: an ordinary one, a drive root and a bare double slash.
    apply({ repository_entry(u"a"_s, u"a"_s, u"/src/corvantic"_s),
        repository_entry(u"root"_s, u"r"_s, u"C:/"_s),
        repository_entry(u"unc"_s, u"u"_s, u"//"_s) });
    struct Case {
        QString path;
        QString key;
    };
    // Backslashes count as slashes, and trailing slashes are dropped, even two of them. A root
    // keeps its slash, so "C:" does not find "C:/", and "//" stays apart from "/". The path must
    // match in full: "/src" finds nothing, though a record lies below it.
    for (Case const& c :
        { Case { u"\\src\\corvantic\\"_s, u"a"_s }, Case { u"/src/corvantic//"_s, u"a"_s },
            Case { u"C:\\"_s, u"root"_s }, Case { u"C:"_s, QString() }, Case { u"//"_s, u"unc"_s },
            Case { u"/"_s, QString() }, Case { u"/src"_s, QString() } })
        EXPECT_EQ(model.key_for_path(c.path), c.key) << c.path.toStdString();

    // Two records on one path: the last entered owns it; after it goes, the other is found as
    // the only one left.
    apply({ repository_entry(u"b"_s, u"b"_s, u"/src/corvantic/"_s) });
    // The trailing slash is dropped on entry too, so b lands on the path of a and takes it over.
    EXPECT_EQ(model.key_for_path(u"/src/corvantic"_s), u"b"_s);
    apply({ repository_entry(u"c"_s, u"c"_s, u"/src/corvantic"_s) });
    apply({}, { u"c"_s });
    // With the owner c gone, a and b still share the path, so it names neither.
    EXPECT_EQ(model.key_for_path(u"/src/corvantic"_s), QString());
    apply({}, { u"b"_s });
    EXPECT_EQ(model.key_for_path(u"/src/corvantic"_s), u"a"_s);
}

TEST_F(Presentation_model, holds_rows_while_inactive_and_publishes_them_in_one_pass)
{
    add_family();
    model.set_presentation_active(false);
    shadow.clear_counts();
    // Adds one record and removes another while the rows are on hold, so both an insert and a
    // removal are due later.
    apply({ repository_entry(u"solo"_s, u"aardvark"_s, u"/aa"_s) }, { u"wt2"_s });
    Repository_record changed =
        repository_entry(u"wt1"_s, u"corvantic-a"_s, u"/src/wt/a"_s, u"F"_s);
    changed.values.insert(u"branch"_s, u"topic"_s);
    apply({ changed });
    EXPECT_EQ(shadow.inserts + shadow.removes + shadow.moves + shadow.changes, 0);
    // Three records less wt2 plus solo make three again. The three rows are still the old ones,
    // wt2 among them.
    EXPECT_EQ(model.repository_count(), 3);
    EXPECT_EQ(model.rowCount(), 3);

    // Brings the rows up to date with both deltas: solo in, wt2 out and the new branch on wt1.
    model.set_presentation_active(true);
    ASSERT_EQ(shadow.mismatch(), QString());
    EXPECT_EQ(row_keys(), (QStringList { u"solo"_s, u"main"_s, u"wt1"_s }));
    EXPECT_EQ(at(u"wt1"_s, u"branch"_s), u"topic"_s);
}

// A slot on the transition's end that removes the family or deletes the model: the model stops
// at once and nothing of it is touched again (ASan sees any use after free).
TEST(Presentation_model_reentry, survives_slots_that_remove_the_family_or_delete_the_model)
{
    for (bool delete_model : { false, true }) {
        SCOPED_TRACE(delete_model);
        auto* model = new Model;
        // Held by pointer so that the slot can drop it before the model it refers to.
        std::unique_ptr<Row_shadow> shadow = std::make_unique<Row_shadow>(*model);
        Repository_delta delta;
        delta.revision = 1;
        delta.records = { repository_entry(u"main"_s, u"c"_s, u"/c"_s, u"F"_s, true),
            repository_entry(u"wt1"_s, u"c-a"_s, u"/c/a"_s, u"F"_s),
            repository_entry(u"solo"_s, u"s"_s, u"/s"_s) };
        model->apply_delta(delta);
        bool deleted = false;
        // `deleted` is declared in the loop body, which outlasts the model in both rounds, so the
        // reference stays valid.
        QObject::connect(model, &QObject::destroyed, [&] { deleted = true; });
        QObject::connect(model, &Model::family_transition_ending, model, [&, model] {
            if (delete_model) {
                // The shadow goes first, since it refers to the model. After the delete, the slot
                // returns without touching either.
                shadow.reset();
                delete model;
                return;
            }
            Repository_delta removal;
            removal.revision = 2;
            removal.removed_keys = { u"main"_s, u"wt1"_s };
            model->apply_delta(removal);
            // The family is gone by now, so a transition started from inside the ending signal
            // gets 0.
            EXPECT_EQ(model->begin_family_transition(u"F"_s, true), 0U);
        });
        // wt1 is not selected, so the collapse has a row to retire and a real transition starts.
        quint64 const token = model->begin_family_transition(u"F"_s, false);
        ASSERT_NE(token, 0U);
        model->finish_family_transition(token);
        // True only in the round whose slot deletes the model; in the other round the model must
        // still be alive here.
        EXPECT_EQ(deleted, delete_model);
        if (!delete_model) {
            EXPECT_EQ(shadow->mismatch(), QString());
            // Only solo is left, as the slot removed the whole family.
            EXPECT_EQ(model->rowCount(), 1);
            EXPECT_EQ(model->transition_token(), 0U);
            shadow.reset();
            delete model;
        }
    }
}

TEST(Presentation_model_run, holds_over_ten_thousand_random_operations)
{
    // A fixed seed repeats the same run with the same standard library, so a reported step can be
    // reached again.
    std::mt19937 random(20240536);
    Presentation_driver driver([&](unsigned bound, unsigned& chosen) {
        // `bound` must be at least 1, as 0 - 1 would wrap round to the largest unsigned number.
        chosen = std::uniform_int_distribution<unsigned>(0, bound - 1)(random);
        // This source does not run dry, so the run ends after its 10000 steps or at the first
        // failed check.
        return true;
    });
    EXPECT_EQ(driver.run(10000), QString());
}

} // namespace
} // namespace corvantic_mobile::testing
