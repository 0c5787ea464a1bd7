/*
 * Checks how the mobile repository model turns whole lists of repositories into row changes,
 * notifications and values for QML. Each fixture test feeds a fresh model through
 * set_repositories, while a shadow built on that model counts the row signals and reports
 * disagreement as a non-empty mismatch text. Signal spies cover the notifications that are not row
 * changes. Counts and spies accumulate, so a test that measures one call first sets its starting
 * list, then clears the counts and creates the spies. The record mapping is tested directly,
 * without a model.
 */
#include "mobile/src/corvantic_mobile_repository_model.h"
#include "mobile/src/tests/repository_presentation_checks.h"
#include "mobile/src/tests/support/mirrored_value_builders.h"

#include <QMetaProperty>
#include <QSignalSpy>

#include <gtest/gtest.h>

namespace corvantic_mobile {
namespace {

using namespace Qt::StringLiterals;
using testing::Row_shadow;
namespace samples = mirrored_samples;

class Repository_model : public ::testing::Test {
protected:
    Corvantic_mobile_repository_model model;
    // Must stay below the model: members are built in declaration order and destroyed in reverse,
    // so the model outlives the shadow that refers to it.
    Row_shadow shadow { model };
};

TEST_F(Repository_model, ignores_a_list_equal_to_the_last_one)
{
    QList<Mirrored_repository> const list = { samples::repository(1), samples::repository(2) };
    model.set_repositories(list, false, QString());
    ASSERT_EQ(shadow.mismatch(), QString());
    // One insert for two repositories: the shadow does not count repositories here.
    EXPECT_EQ(shadow.inserts, 1);
    EXPECT_EQ(model.count(), 2);
    EXPECT_EQ(model.source_revision(), 1U);

    shadow.clear_counts();
    // Created after the first call, so the spies see only what the repeated call emits.
    QSignalSpy count(&model, &Corvantic_mobile_repository_model::count_changed);
    QSignalSpy revision(&model, &Corvantic_repository_presentation_model::source_revision_changed);
    QSignalSpy state(&model, &Corvantic_mobile_repository_model::state_changed);
    model.set_repositories(list, false, QString());
    EXPECT_EQ(shadow.inserts + shadow.removes + shadow.moves + shadow.changes, 0);
    EXPECT_EQ(count.count() + revision.count() + state.count(), 0);

    // The counter still rose: the next change set carries revision 3.
    QList<Mirrored_repository> changed = list;
    // Only the second repository differs, so this third call cannot be taken as a repeat. The
    // first call published revision 1 and the second used up 2 without a signal. A counter that
    // rose only on real changes would give 2 here.
    changed[1].changed_count = 9;
    model.set_repositories(changed, false, QString());
    EXPECT_EQ(model.source_revision(), 3U);
}

TEST_F(Repository_model, updates_a_changed_branch_in_place)
{
    QList<Mirrored_repository> list = { samples::repository(1), samples::repository(2) };
    model.set_repositories(list, false, QString());
    QSignalSpy changed(&model, &Corvantic_repository_presentation_model::record_changed);
    shadow.clear_counts();
    // The row key is built from the repository id, which stays the same, so the row must be
    // changed rather than removed and inserted again.
    list[1].current_branch = u"topic"_s;
    model.set_repositories(list, false, QString());
    ASSERT_EQ(shadow.mismatch(), QString());
    EXPECT_EQ(shadow.changes, 1);
    EXPECT_EQ(shadow.inserts + shadow.removes + shadow.moves, 0);
    EXPECT_TRUE(shadow.last_roles.contains(Corvantic_repository_presentation_model::branch_role));
    // The signal's first argument is the key of the record, not a row number.
    ASSERT_EQ(changed.count(), 1);
    EXPECT_EQ(changed.at(0).at(0).toString(), u"repository:"_s + list[1].repository_id);
    QVariantMap const row = model.get(model.row_for_key(u"repository:"_s + list[1].repository_id));
    // The branch is readable under two names, and both must follow the update.
    EXPECT_EQ(row.value(u"branch"_s), u"topic"_s);
    EXPECT_EQ(row.value(u"current_branch"_s), u"topic"_s);
}

TEST(Repository_record_mapping, carries_every_value)
{
    Mirrored_repository repository = samples::repository(2);
    corvantic::Repository_record const record = repository_record(repository, 7);
    EXPECT_EQ(record.key, u"repository:"_s + repository.repository_id);
    EXPECT_EQ(record.revision, 7U);
    EXPECT_EQ(record.refresh_state, 2);
    // The exact size makes an added or dropped value fail, so a new value in the record needs a
    // new number here.
    EXPECT_EQ(record.values.size(), 17);
    EXPECT_EQ(record.values.value(u"path"_s), repository.repository_path_display);
    EXPECT_EQ(record.values.value(u"changed_count"_s), repository.changed_count);
    // A QVariant keeps the type it was built with, so this catches a byte count stored in a
    // narrower integer even when its value would fit.
    EXPECT_EQ(record.values.value(u"repository_path_utf8_bytes"_s).metaType(),
        QMetaType::fromType<qint64>());

    // The sample's own status gave refresh state 2 above; an unknown status has to give 0.
    repository.vcs_status = u"unknown"_s;
    EXPECT_EQ(repository_record(repository, 1).refresh_state, 0);

    struct Branches {
        QString current;
        QString default_branch;
        bool off;
    };
    // The flag is set only when both names are present and differ: topic against main is off,
    // while an empty name on either side is not.
    for (Branches const& b :
        { Branches { u"main"_s, u"main"_s, false }, Branches { u"topic"_s, u"main"_s, true },
            Branches { QString(), u"main"_s, false }, Branches { u"topic"_s, QString(), false } }) {
        repository.current_branch = b.current;
        repository.default_branch = b.default_branch;
        EXPECT_EQ(
            repository_record(repository, 1).values.value(u"off_default_branch"_s).toBool(), b.off)
            << b.current.toStdString() << " / " << b.default_branch.toStdString();
    }
}

TEST_F(Repository_model, sorts_its_list_by_name_then_id)
{
    // Copies one sample so that the repositories differ only in id and name, which leaves these
    // two alone to decide the order.
    auto const named = [](QString const& id, QString const& name) {
        Mirrored_repository repository = samples::repository(3);
        repository.repository_id = id;
        repository.name = name;
        repository.worktree_family_id.clear();
        return repository;
    };
    model.set_repositories({ named(u"g"_s, u"gamma"_s), named(u"z"_s, u"Beta"_s),
                               named(u"a2"_s, u"alpha"_s), named(u"a1"_s, u"alpha"_s) },
        false, QString());
    QStringList ids;
    for (Mirrored_repository const& repository : model.repositories())
        ids.append(repository.repository_id);
    // Beta lands between alpha and gamma, so case is ignored; by code units the capital B would
    // come first. The two equal names fall back to the id, which puts a1 before a2 although a2 was
    // passed first.
    EXPECT_EQ(ids, (QStringList { u"a1"_s, u"a2"_s, u"z"_s, u"g"_s }));
    ASSERT_EQ(shadow.mismatch(), QString());

    // The same ids again: a renamed one sorts anew, a changed status keeps the order but
    // carries the new value.
    auto const sorted_ids = [&] {
        QStringList found;
        for (Mirrored_repository const& repository : model.repositories())
            found.append(repository.repository_id);
        return found;
    };
    // Repository g moves from last to first, because aardvark sorts before alpha.
    Mirrored_repository renamed = named(u"g"_s, u"aardvark"_s);
    renamed.vcs_status = u"dirty"_s;
    model.set_repositories({ renamed, named(u"z"_s, u"Beta"_s), named(u"a2"_s, u"alpha"_s),
                               named(u"a1"_s, u"alpha"_s) },
        false, QString());
    EXPECT_EQ(sorted_ids(), (QStringList { u"g"_s, u"a1"_s, u"a2"_s, u"z"_s }));
    Mirrored_repository changed = named(u"z"_s, u"Beta"_s);
    changed.changed_count = 42;
    model.set_repositories(
        { renamed, changed, named(u"a2"_s, u"alpha"_s), named(u"a1"_s, u"alpha"_s) }, false,
        QString());
    EXPECT_EQ(sorted_ids(), (QStringList { u"g"_s, u"a1"_s, u"a2"_s, u"z"_s }));
    // Comparing ids alone would miss a stale entry, so the new value is read at the sorted
    // position of z, index 3.
    EXPECT_EQ(model.repositories().at(3).changed_count, 42);
    ASSERT_EQ(shadow.mismatch(), QString());

    // An empty list removes every repository.
    model.set_repositories({}, false, QString());
    ASSERT_EQ(shadow.mismatch(), QString());
    EXPECT_EQ(model.rowCount(), 0);
    EXPECT_EQ(model.count(), 0);
}

TEST_F(Repository_model, reports_loading_and_error_alone)
{
    model.set_repositories({ samples::repository(1) }, false, QString());
    QSignalSpy state(&model, &Corvantic_mobile_repository_model::state_changed);
    QSignalSpy revision(&model, &Corvantic_repository_presentation_model::source_revision_changed);
    shadow.clear_counts();
    // The list is built anew but equal, so loading is the only difference: one state signal, and
    // neither a revision nor a row change.
    model.set_repositories({ samples::repository(1) }, true, QString());
    EXPECT_EQ(state.count(), 1);
    EXPECT_EQ(revision.count(), 0);
    EXPECT_EQ(shadow.inserts + shadow.removes + shadow.moves + shadow.changes, 0);
    EXPECT_TRUE(model.loading());
    model.set_repositories({ samples::repository(1) }, true, u"The desktop did not answer."_s);
    EXPECT_EQ(state.count(), 2);
    EXPECT_EQ(model.error(), u"The desktop did not answer."_s);
    EXPECT_EQ(model.count(), 1); // the error does not clear the list
}

TEST_F(Repository_model, shows_the_repository_count_to_qml)
{
    model.set_repositories({ samples::repository(1), samples::repository(2) }, false, QString());
    // The filter hides both rows but leaves the list alone, so count stays 2 while row_count falls
    // to 0.
    model.set_filter_text(u"no match"_s);
    EXPECT_EQ(model.rowCount(), 0);
    EXPECT_EQ(model.property("count").toInt(), 2);
    EXPECT_EQ(model.property("row_count").toInt(), 0);
    QMetaObject const* meta = model.metaObject();
    // Property indexes run on from base class to derived class. A property added to the base class
    // shifts the three indexes below and fails these checks.
    int const offset = Corvantic_repository_presentation_model::staticMetaObject.propertyOffset();
    // Comparing with a std::string compares the text; two char pointers would be compared by
    // address.
    EXPECT_EQ(meta->property(offset + 14).name(), std::string("count"));
    EXPECT_EQ(meta->property(offset + 15).name(), std::string("loading"));
    EXPECT_EQ(meta->property(offset + 16).name(), std::string("error"));
}

} // namespace
} // namespace corvantic_mobile
