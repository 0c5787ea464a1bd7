/*
 * Feeds a list model of log entries through reset, append and update, and checks the rows, the
 * roles and the signals that follow. A reset binds the model to a session id and takes its entries
 * as given. Append and update then act only on entries of that session, and update finds its row
 * by the entry id. The spies listen from the fixture's construction on, so their counts add up
 * over a test unless it clears them.
 */
#include "mobile/src/corvantic_mobile_session_log_model.h"
#include "mobile/src/tests/support/mirrored_value_builders.h"

#include <QAbstractItemModelTester>
#include <QSignalSpy>

#include <algorithm>
#include <functional>
#include <gtest/gtest.h>

namespace corvantic_mobile {
namespace {

using namespace Qt::StringLiterals;
using Model = Corvantic_mobile_session_log_model;
using Roles = Model::Roles;
using mirrored_samples::log_entry;

QString const followed = u"session-a"_s;
QString const other = u"session-b"_s;

// Every test runs under Qt's model tester, which fails the test at the first broken rule.
class Session_log_model : public ::testing::Test {
protected:
    [[nodiscard]] QVariant role(int row, int role) const { return model.index(row).data(role); }
    // Reads the rows in order, so that one comparison covers content, order and number of rows.
    [[nodiscard]] QList<QString> texts() const
    {
        QList<QString> texts;
        for (int row = 0; row < model.rowCount(); ++row)
            texts.append(role(row, Roles::text).toString());
        return texts;
    }

    // The tester and the spies are attached to the model, so it is declared first and destroyed
    // last.
    Model model;
    QAbstractItemModelTester tester { &model,
        QAbstractItemModelTester::FailureReportingMode::Fatal };
    QSignalSpy count_changed { &model, &Model::count_changed };
    QSignalSpy session_changed { &model, &Model::session_id_changed };
    QSignalSpy data_changed { &model, &Model::dataChanged };
    QSignalSpy inserted { &model, &Model::rowsInserted };
};

// The entry id follows from n: the same n and session give the same id, which the update and
// shared-id tests rely on.
Mirrored_session_log_entry entry_with_text(int n, QString const& session_id, QString const& text)
{
    auto entry = log_entry(n, session_id);
    entry.text = text;
    return entry;
}

// The numbers start at 0 instead of Qt::UserRole, so they coincide with Qt's own roles; 0 is also
// Qt::DisplayRole. Comparing the whole hash makes an added role fail as well.
TEST_F(Session_log_model, names_the_roles_zero_to_five)
{
    QHash<int, QByteArray> const expected { { 0, "kind" }, { 1, "kind_name" }, { 2, "author" },
        { 3, "text" }, { 4, "tool_name" }, { 5, "streaming" } };
    EXPECT_EQ(model.roleNames(), expected);
}

TEST_F(Session_log_model, reads_every_role_and_nothing_outside)
{
    auto entry = log_entry(1, followed);
    model.reset_history(followed, { entry });
    // The values are those log_entry() fills in. Plain role numbers make a reordered enum fail
    // here.
    EXPECT_EQ(role(0, 0).toInt(), 2);
    EXPECT_EQ(role(0, 1).toString(), u"tool_call"_s);
    EXPECT_EQ(role(0, 2).toString(), u"agent"_s);
    EXPECT_EQ(role(0, 3).toString(), u"cargo build"_s);
    EXPECT_EQ(role(0, 4).toString(), u"shell"_s);
    EXPECT_EQ(role(0, 5).toBool(), true);
    // 6 is the first number past the last role, and Qt::UserRole + 1 is 257; both must give an
    // invalid QVariant.
    EXPECT_FALSE(role(0, 6).isValid());
    EXPECT_FALSE(role(0, Qt::UserRole + 1).isValid());
    // With one entry held, row 1 is one past the end. An entry has no rows below it, as the list
    // is flat.
    EXPECT_FALSE(model.data(model.index(0).sibling(1, 0), 3).isValid());
    EXPECT_EQ(model.rowCount(model.index(0)), 0);
}

// Only 0 to 3 have names of their own; 4 and numbers outside the range, such as 7 or -1, read as a
// notice. The kind role still returns the raw number.
TEST_F(Session_log_model, names_kinds_and_shows_any_other_kind_as_a_notice)
{
    struct Case {
        std::int32_t kind;
        QString name;
    };
    QList<Case> const cases { { 0, u"user"_s }, { 1, u"assistant"_s }, { 2, u"tool_call"_s },
        { 3, u"tool_result"_s }, { 4, u"notice"_s }, { 5, u"notice"_s }, { 7, u"notice"_s },
        { -1, u"notice"_s } };
    QList<Mirrored_session_log_entry> entries;
    for (auto const& c : cases) {
        // The running size serves as n, which gives each entry its own id.
        auto entry = log_entry(static_cast<int>(entries.size()), followed);
        entry.kind = c.kind;
        entries.append(entry);
    }
    model.reset_history(followed, entries);
    for (int row = 0; row < cases.size(); ++row) {
        SCOPED_TRACE(cases[row].kind);
        EXPECT_EQ(role(row, Roles::kind).toInt(), cases[row].kind);
        EXPECT_EQ(role(row, Roles::kind_name).toString(), cases[row].name);
    }
}

// Entries of another session stay in on a reset, whereas append_entry() would drop them.
TEST_F(Session_log_model, reset_rebinds_and_takes_entries_unfiltered)
{
    model.reset_history(followed, { log_entry(1, followed), log_entry(2, other) });
    EXPECT_EQ(model.count(), 2);
    EXPECT_EQ(model.session_id(), followed);
    EXPECT_EQ(count_changed.count(), 1);
    EXPECT_EQ(session_changed.count(), 1);

    // The same session again: the count is announced, the session is not.
    model.reset_history(followed, {});
    EXPECT_EQ(model.count(), 0);
    EXPECT_EQ(count_changed.count(), 2);
    EXPECT_EQ(session_changed.count(), 1);

    // The count goes from 0 to 0 here and is still announced, so count_changed follows each reset,
    // not each difference. The session signal comes only when the id differs.
    model.reset_history(QString(), {});
    EXPECT_EQ(model.session_id(), QString());
    EXPECT_EQ(session_changed.count(), 2);
    EXPECT_EQ(count_changed.count(), 3);
}

TEST_F(Session_log_model, appends_only_entries_of_the_held_session)
{
    model.reset_history(followed, { entry_with_text(1, followed, u"first"_s) });
    // The reset has already announced its count. The insertion spy needs no clearing, because a
    // reset does not report inserted rows.
    count_changed.clear();

    model.append_entry(entry_with_text(2, other, u"elsewhere"_s));
    EXPECT_EQ(model.count(), 1);
    EXPECT_EQ(count_changed.count(), 0);
    EXPECT_EQ(inserted.count(), 0);

    model.append_entry(entry_with_text(3, followed, u"second"_s));
    EXPECT_EQ(texts(), (QList<QString> { u"first"_s, u"second"_s }));
    ASSERT_EQ(inserted.count(), 1);
    // Arguments 1 and 2 of rowsInserted are the first and last new row: both 1, directly after the
    // held row 0.
    EXPECT_EQ(inserted.at(0).at(1).toInt(), 1);
    EXPECT_EQ(inserted.at(0).at(2).toInt(), 1);
    EXPECT_EQ(count_changed.count(), 1);
}

// An update must match both the entry id and the session; otherwise it neither adds a row nor
// signals.
TEST_F(Session_log_model, update_of_an_unknown_or_foreign_entry_changes_nothing)
{
    model.reset_history(followed, { entry_with_text(1, followed, u"held"_s) });

    model.update_entry(entry_with_text(9, followed, u"unknown"_s));
    // Another session's entry with the same id belongs to another log.
    model.update_entry(entry_with_text(1, other, u"foreign"_s));

    EXPECT_EQ(texts(), (QList<QString> { u"held"_s }));
    EXPECT_EQ(data_changed.count(), 0);
}

// Text and streaming are always announced; kind, its name, author and tool name when they
// change, so a delegate bound to them does not stay stale.
TEST_F(Session_log_model, update_announces_text_streaming_and_what_else_changed)
{
    // The change is applied to a copy of the held entry, and roles lists what must be announced,
    // in ascending order.
    struct Case {
        char const* label;
        std::int32_t start_kind;
        std::function<void(Mirrored_session_log_entry&)> change;
        QList<int> roles;
    };
    // A kind that goes from 2 to 3 changes its name too, so 0 and 1 are announced. From 4 to 9 the
    // name stays "notice", so role 1 is left out. The timestamp has no role and adds nothing.
    QList<Case> const cases {
        { "final text", 2,
            [](auto& e) {
                e.text = u"done"_s;
                e.streaming = false;
            },
            { 3, 5 } },
        { "nothing", 2, [](auto&) {}, { 3, 5 } },
        { "kind to another name", 2, [](auto& e) { e.kind = 3; }, { 0, 1, 3, 5 } },
        { "kind to the same name", 4, [](auto& e) { e.kind = 9; }, { 0, 3, 5 } },
        { "author", 2, [](auto& e) { e.author = u"person"_s; }, { 2, 3, 5 } },
        { "tool name", 2, [](auto& e) { e.tool_name = u"edit"_s; }, { 3, 4, 5 } },
        { "every field", 2,
            [](auto& e) {
                e.kind = 1;
                e.author = u"assistant"_s;
                e.text = u"Built."_s;
                e.tool_name.clear();
                e.streaming = false;
            },
            { 0, 1, 2, 3, 4, 5 } },
        { "timestamp only", 2, [](auto& e) { e.timestamp_ms += 5; }, { 3, 5 } },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.label);
        auto start = log_entry(1, followed);
        start.kind = c.start_kind;
        // The entry under test sits in row 1 behind an untouched one, so a signal for the wrong
        // row or for too many rows shows up.
        model.reset_history(followed, { log_entry(0, followed), start });
        data_changed.clear();
        count_changed.clear();

        // The copy keeps the id and the session, without which the update would find no row.
        auto updated = start;
        c.change(updated);
        model.update_entry(updated);

        ASSERT_EQ(data_changed.count(), 1);
        auto const top_left = data_changed.at(0).at(0).value<QModelIndex>();
        auto const bottom_right = data_changed.at(0).at(1).value<QModelIndex>();
        EXPECT_EQ(top_left.row(), 1);
        EXPECT_EQ(bottom_right.row(), 1);
        auto roles = data_changed.at(0).at(2).value<QList<int>>();
        // Sorting leaves the model free to announce the roles in its own order.
        std::sort(roles.begin(), roles.end());
        EXPECT_EQ(roles, c.roles);
        EXPECT_EQ(count_changed.count(), 0);
        // Every field is replaced, announced or not.
        EXPECT_EQ(role(1, Roles::kind).toInt(), updated.kind);
        EXPECT_EQ(role(1, Roles::author).toString(), updated.author);
        EXPECT_EQ(role(1, Roles::text).toString(), updated.text);
        EXPECT_EQ(role(1, Roles::tool_name).toString(), updated.tool_name);
        EXPECT_EQ(role(1, Roles::streaming).toBool(), updated.streaming);
    }
}

// Rows 0 and 2 share an id: the lookup gives 2, and the update changes "c" while "a" stays. An id
// that is not held gives -1.
TEST_F(Session_log_model, a_shared_entry_id_means_the_later_row)
{
    model.reset_history(followed,
        { entry_with_text(1, followed, u"a"_s), entry_with_text(2, followed, u"b"_s),
            entry_with_text(1, followed, u"c"_s) });
    EXPECT_EQ(model.row_for_entry(mirrored_samples::log_entry(1, followed).entry_id), 2);
    EXPECT_EQ(model.row_for_entry(mirrored_samples::log_entry(2, followed).entry_id), 1);
    EXPECT_EQ(model.row_for_entry(u"missing"_s), -1);

    model.update_entry(entry_with_text(1, followed, u"updated"_s));
    EXPECT_EQ(texts(), (QList<QString> { u"a"_s, u"b"_s, u"updated"_s }));
}

} // namespace
} // namespace corvantic_mobile
