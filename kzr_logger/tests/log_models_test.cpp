/*
 * Checks the log list model and the filter proxy placed on top of it, with no window involved.
 * Helpers build entries and read the state back: which rows are selected, which runs of rows were
 * announced as changed and which messages the proxy shows. The model tests cover pruning at the
 * row limit, the select-all mode and the grouping of change signals. The proxy tests feed the
 * source model and compare the proxy's rows, signals and index mapping with it. Selection made
 * through the proxy is stored in the source model, so those tests read it there.
 */
#include "kzr_logger/log_filter_proxy.h"
#include "kzr_logger/log_list_model.h"

#include <QAbstractItemModelTester>
#include <QSignalSpy>

#include <gtest/gtest.h>
#include <memory>

namespace {

using Role = KZR_log_list_model::Role;

// Puts the fixed meta part "T: " in front of the message, so meta_length is 3 and the model has to
// split every such entry at character 3.
Log_entry entry(
    QString const& message, Log_entry::Level level = Log_entry::info, std::uint64_t stream = 0)
{
    QString const meta = QStringLiteral("T: ");
    return { meta + message, level, stream, static_cast<std::int32_t>(meta.size()) };
}

// The messages count from "0" in every call, so after two appends the text of a row no longer
// tells its row number.
QList<Log_entry> entries(int count, Log_entry::Level level = Log_entry::info)
{
    QList<Log_entry> list;
    for (int i = 0; i < count; ++i)
        list.append(entry(QString::number(i), level));
    return list;
}

// Asks the model row by row, so the result is ascending and reads the same whether rows are
// selected one by one or through select-all.
QList<int> selected_rows(KZR_log_list_model const& model)
{
    QList<int> rows;
    for (int row = 0; row < model.rowCount(); ++row) {
        if (model.is_row_selected(row))
            rows.append(row);
    }
    return rows;
}

// The runs of rows announced as changed, each as {first, last}.
QList<QPair<int, int>> announced_runs(QSignalSpy const& spy)
{
    QList<QPair<int, int>> runs;
    for (QList<QVariant> const& arguments : spy) {
        runs.append({ arguments[0].toModelIndex().row(), arguments[1].toModelIndex().row() });
        // A selection change must name just the selection role. This is an EXPECT because the
        // fatal ASSERT macros cannot be used in a function that returns a value.
        EXPECT_EQ(arguments[2].value<QList<int>>(), QList<int> { Role::is_selected_role });
    }
    return runs;
}

using Runs = QList<QPair<int, int>>;

TEST(Log_list_model, rows_show_their_parts)
{
    KZR_log_list_model model;
    QAbstractItemModelTester tester(&model);
    // The second entry has a meta_length of 0, so its meta text must come out empty and its whole
    // text must count as the message.
    model.append_batch({ entry(QStringLiteral("message"), Log_entry::warning, 9),
        { QStringLiteral("no meta"), Log_entry::error, 0, 0 } });
    QModelIndex const first = model.index(0);
    EXPECT_EQ(first.data(Role::log_text_role).toString(), QStringLiteral("T: message"));
    EXPECT_EQ(first.data(Role::log_level_role).toInt(), 2);
    EXPECT_EQ(first.data(Role::stream_id_role).toULongLong(), 9u);
    EXPECT_EQ(first.data(Role::meta_text_role).toString(), QStringLiteral("T: "));
    EXPECT_EQ(first.data(Role::message_text_role).toString(), QStringLiteral("message"));
    EXPECT_FALSE(first.data(Role::is_selected_role).toBool());
    QModelIndex const second = model.index(1);
    EXPECT_EQ(second.data(Role::meta_text_role).toString(), QString());
    EXPECT_EQ(second.data(Role::message_text_role).toString(), QStringLiteral("no meta"));
    // Roles the model does not serve must give an invalid QVariant; 256 is Qt::UserRole itself.
    for (int role : { int(Qt::DisplayRole), 256, 263 })
        EXPECT_FALSE(first.data(role).isValid()) << role;
    EXPECT_EQ(model.roleNames().size(), 6);
    // The selection is the writable part of a row: setData accepts is_selected_role and refuses
    // the display role.
    EXPECT_TRUE(model.setData(first, true, Role::is_selected_role));
    EXPECT_FALSE(model.setData(first, true, Qt::DisplayRole));
    EXPECT_TRUE(first.data(Role::is_selected_role).toBool());
}

TEST(Log_list_model, pruning_keeps_the_newest_and_shifts_the_selection)
{
    KZR_log_list_model model;
    QAbstractItemModelTester tester(&model);
    model.append_batch(entries(9900));
    model.set_selected_rows({ 150, 250 }, true);
    QSignalSpy inserted(&model, &QAbstractItemModel::rowsInserted);
    QSignalSpy removed(&model, &QAbstractItemModel::rowsRemoved);
    // 9900 + 300 = 10200 rows, 200 over the limit of 10000. The new rows are inserted first as
    // 9900 to 10199, and then rows 0 to 199 are removed, so the inserted numbers are those before
    // pruning.
    model.append_batch(entries(300));
    ASSERT_EQ(inserted.size(), 1);
    EXPECT_EQ(inserted[0][1].toInt(), 9900);
    EXPECT_EQ(inserted[0][2].toInt(), 10199);
    ASSERT_EQ(removed.size(), 1);
    EXPECT_EQ(removed[0][1].toInt(), 0);
    EXPECT_EQ(removed[0][2].toInt(), 199);
    EXPECT_EQ(model.rowCount(), 10000);
    // Row 150 was among the 200 pruned rows and loses its selection; row 250 moves to 250 - 200 =
    // 50.
    EXPECT_EQ(selected_rows(model), QList<int> { 50 });

    // A limit of 0 means no limit, so 10000 + 5 rows stay.
    model.set_max_rows(0);
    model.append_batch(entries(5));
    EXPECT_EQ(model.rowCount(), 10005);
    // Lowering the limit prunes at once, without waiting for an append. The five rows left are the
    // last batch, whose messages start again at "0".
    model.set_max_rows(5);
    EXPECT_EQ(model.rowCount(), 5);
    EXPECT_EQ(model.index(0).data(Role::message_text_role).toString(), QStringLiteral("0"));
}

TEST(Log_list_model, select_all_covers_later_rows_and_excludes_single_ones)
{
    KZR_log_list_model model;
    QAbstractItemModelTester tester(&model);
    model.append_batch(entries(5));
    QSignalSpy changed(&model, &QAbstractItemModel::dataChanged);
    model.select_all();
    // Selecting all a second time changes nothing and must not announce anything, so a single run
    // is expected below.
    model.select_all();
    EXPECT_EQ(announced_runs(changed), (Runs { { 0, 4 } }));
    // Rows 5 and 6 arrive while select-all is on and count as selected without being named.
    model.append_batch(entries(2));
    model.set_selected_rows({ 3 }, false);
    EXPECT_EQ(selected_rows(model), (QList<int> { 0, 1, 2, 4, 5, 6 }));
    // Pruning in select-all mode shifts the excluded rows.
    model.set_max_rows(6);
    // Going from 7 to 6 rows removes row 0, so the excluded row 3 becomes row 2.
    EXPECT_EQ(selected_rows(model), (QList<int> { 0, 1, 3, 4, 5 }));
    changed.clear();
    model.clear_selection();
    // Leaving select-all announces the whole range, including row 2, which was not selected.
    EXPECT_EQ(announced_runs(changed), (Runs { { 0, 5 } }));
    EXPECT_TRUE(selected_rows(model).isEmpty());
    EXPECT_FALSE(model.is_select_all());
}

TEST(Log_list_model, selection_changes_are_announced_as_runs)
{
    KZR_log_list_model model;
    model.append_batch(entries(10));
    QSignalSpy changed(&model, &QAbstractItemModel::dataChanged);
    // The duplicate 5 counts once, and -1 and 100000 lie outside the ten rows and are ignored.
    // What remains, 5, 6 and 9, forms two runs.
    EXPECT_TRUE(model.set_selected_rows({ 5, 5, 6, 9, -1, 100000 }, true));
    EXPECT_EQ(announced_runs(changed), (Runs { { 5, 6 }, { 9, 9 } }));
    changed.clear();
    // The return value tells whether anything changed: the same rows again, or an empty list, give
    // false and no signal.
    EXPECT_FALSE(model.set_selected_rows({ 5, 5, 6, 9, -1, 100000 }, true));
    EXPECT_FALSE(model.set_selected_rows({}, true));
    EXPECT_TRUE(changed.isEmpty());

    model.replace_selected_rows({ 3, 4 });
    changed.clear();
    // From {3, 4} to {2, 3}, row 3 stays selected and is not announced; row 2 is gained and row 4
    // lost, which gives two separate runs.
    EXPECT_TRUE(model.replace_selected_rows({ 2, 3 }));
    EXPECT_EQ(announced_runs(changed), (Runs { { 2, 2 }, { 4, 4 } }));
    EXPECT_EQ(selected_rows(model), (QList<int> { 2, 3 }));
    // Order and out-of-range rows do not matter, so this is the same selection as before and
    // reports no change.
    EXPECT_FALSE(model.replace_selected_rows({ 3, 2, 42 }));

    // Leaving select-all through a replacement announces every row.
    model.select_all();
    changed.clear();
    EXPECT_TRUE(model.replace_selected_rows({ 1 }));
    EXPECT_EQ(announced_runs(changed), (Runs { { 0, 9 } }));
    EXPECT_EQ(selected_rows(model), QList<int> { 1 });
}

TEST(Log_list_model, clear_all_removes_rows_and_selection)
{
    KZR_log_list_model model;
    QAbstractItemModelTester tester(&model);
    QSignalSpy removed(&model, &QAbstractItemModel::rowsRemoved);
    // Clearing an empty model must not emit a removal.
    model.clear_all();
    EXPECT_TRUE(removed.isEmpty());
    model.append_batch(entries(4));
    model.select_all();
    model.clear_all();
    EXPECT_EQ(removed.size(), 1);
    EXPECT_EQ(model.rowCount(), 0);
    EXPECT_FALSE(model.is_select_all());
    // Had select-all survived the clearing, these new rows would show up as selected.
    model.append_batch(entries(2));
    EXPECT_TRUE(selected_rows(model).isEmpty());
}

class Log_filter_proxy_test : public testing::Test {
protected:
    void SetUp() override
    {
        m_proxy.setSourceModel(&m_model);
        m_tester = std::make_unique<QAbstractItemModelTester>(&m_proxy);
    }

    QStringList proxy_messages() const
    {
        QStringList messages;
        for (int row = 0; row < m_proxy.rowCount(); ++row)
            messages.append(m_proxy.get(row).value(QStringLiteral("message_text")).toString());
        return messages;
    }

    // Members are destroyed in reverse order: the tester goes before the proxy it watches, and the
    // proxy before its source model.
    KZR_log_list_model m_model;
    KZR_log_filter_proxy m_proxy;
    std::unique_ptr<QAbstractItemModelTester> m_tester;
};

TEST_F(Log_filter_proxy_test, follows_appends_and_front_pruning)
{
    m_proxy.set_filter_level_mask(Log_entry::error);
    QSignalSpy inserted(&m_proxy, &QAbstractItemModel::rowsInserted);
    QSignalSpy counts(&m_proxy, &KZR_log_filter_proxy::count_changed);
    // Rows 1 and 3 pass the error mask. They are apart in the source but adjacent in the proxy, so
    // one insertion of rows 0 to 1 is expected.
    m_model.append_batch({ entry(QStringLiteral("a"), Log_entry::info),
        entry(QStringLiteral("b"), Log_entry::error), entry(QStringLiteral("c"), Log_entry::info),
        entry(QStringLiteral("d"), Log_entry::error) });
    ASSERT_EQ(inserted.size(), 1);
    EXPECT_EQ(inserted[0][1].toInt(), 0);
    EXPECT_EQ(inserted[0][2].toInt(), 1);
    EXPECT_EQ(m_proxy.count(), 2);

    QSignalSpy removed(&m_proxy, &QAbstractItemModel::rowsRemoved);
    // Keeping two rows prunes "a" and "b". Only "b" was visible, so the proxy loses just its row
    // 0, and "d" moves from source row 3 to 1.
    m_model.set_max_rows(2);
    ASSERT_EQ(removed.size(), 1);
    EXPECT_EQ(removed[0][1].toInt(), 0);
    EXPECT_EQ(removed[0][2].toInt(), 0);
    EXPECT_EQ(proxy_messages(), QStringList { QStringLiteral("d") });
    EXPECT_EQ(m_proxy.mapToSource(m_proxy.index(0, 0)).row(), 1);
    EXPECT_EQ(m_proxy.mapFromSource(m_model.index(1)).row(), 0);
    EXPECT_FALSE(m_proxy.mapFromSource(m_model.index(0)).isValid());

    // Appends after pruning map to the right source rows too.
    m_model.append_batch({ entry(QStringLiteral("e"), Log_entry::error) });
    // This append also pushes the source over its limit of two and prunes the hidden "c", which
    // leaves "d" and "e" at source rows 0 and 1.
    EXPECT_EQ(proxy_messages(), (QStringList { "d", "e" }));
    EXPECT_EQ(m_proxy.mapToSource(m_proxy.index(1, 0)).row(), 1);
    // The three count changes are the first insertion, the removal of "b" and the insertion of
    // "e"; pruning the hidden "c" adds none.
    EXPECT_EQ(counts.size(), 3);

    m_proxy.clear();
    EXPECT_EQ(m_proxy.count(), 0);
    m_model.append_batch({ entry(QStringLiteral("f"), Log_entry::error) });
    // Source row 0 shows that clear() emptied the source as well: with "d" and "e" still there,
    // "f" would have landed on row 1.
    EXPECT_EQ(m_proxy.mapToSource(m_proxy.index(0, 0)).row(), 0);
}

TEST_F(Log_filter_proxy_test, text_filter_changes_are_row_removals_and_insertions)
{
    QStringList const messages = { QStringLiteral("a"), QStringLiteral("ab"), QStringLiteral("x"),
        QStringLiteral("abc"), QStringLiteral("b"), QStringLiteral("AB") };
    for (QString const& message : messages)
        m_model.append_batch({ entry(message) });
    QSignalSpy resets(&m_proxy, &QAbstractItemModel::modelReset);
    QSignalSpy inserted(&m_proxy, &QAbstractItemModel::rowsInserted);
    QSignalSpy removed(&m_proxy, &QAbstractItemModel::rowsRemoved);
    QSignalSpy filters(&m_proxy, &KZR_log_filter_proxy::filter_changed);

    // Matching ignores case, so "AB" stays, while "x" and "b" go.
    m_proxy.set_filter_text(QStringLiteral("a"));
    EXPECT_EQ(proxy_messages(), (QStringList { "a", "ab", "abc", "AB" }));
    m_proxy.set_filter_text(QStringLiteral("ab"));
    EXPECT_EQ(proxy_messages(), (QStringList { "ab", "abc", "AB" }));
    EXPECT_TRUE(inserted.isEmpty());
    // Setting the same text again must not count as a filter change; the total of three below
    // depends on it.
    m_proxy.set_filter_text(QStringLiteral("ab"));
    removed.clear();
    m_proxy.set_filter_text(QString());
    EXPECT_EQ(proxy_messages(), messages);
    EXPECT_TRUE(removed.isEmpty());
    // Minimal runs: "a" before "ab"; "x" between; "b" between "abc" and "AB".
    EXPECT_EQ(inserted.size(), 3);
    EXPECT_TRUE(resets.isEmpty());
    EXPECT_EQ(filters.size(), 3);
}

TEST_F(Log_filter_proxy_test, text_filter_sees_the_whole_line)
{
    // The meta part "T: ERROR:    " is 13 characters long. "boom" therefore matches "error"
    // through its meta part alone, while the second entry matches through its message.
    m_model.append_batch({ { QStringLiteral("T: ERROR:    boom"), Log_entry::error, 0, 13 },
        entry(QStringLiteral("an Error here")), entry(QStringLiteral("fine")) });
    m_proxy.set_filter_text(QStringLiteral("error"));
    EXPECT_EQ(proxy_messages(), (QStringList { "boom", "an Error here" }));
}

TEST_F(Log_filter_proxy_test, stream_filter_and_its_notifications)
{
    QSignalSpy filters(&m_proxy, &KZR_log_filter_proxy::filter_changed);
    // All streams is the initial state, so asking for it again emits nothing.
    m_proxy.set_all_streams_filter();
    EXPECT_TRUE(filters.isEmpty());
    m_model.append_batch({ entry(QStringLiteral("zero"), Log_entry::info, 0),
        entry(QStringLiteral("seven"), Log_entry::info, 7) });
    m_proxy.set_exact_stream_filter_id(7);
    m_proxy.set_exact_stream_filter_id(7);
    EXPECT_EQ(filters.size(), 1);
    EXPECT_EQ(proxy_messages(), QStringList { QStringLiteral("seven") });
    // Stream 0 is an ordinary id to filter by and does not stand for all streams.
    m_proxy.set_exact_stream_filter_id(0);
    EXPECT_EQ(proxy_messages(), QStringList { QStringLiteral("zero") });
    m_proxy.set_all_streams_filter();
    EXPECT_EQ(m_proxy.count(), 2);
    EXPECT_TRUE(m_proxy.is_all_streams_filter());
    EXPECT_EQ(filters.size(), 3);
}

TEST_F(Log_filter_proxy_test, a_filter_change_first_leaves_select_all)
{
    m_model.append_batch(entries(4));
    m_proxy.select_all();
    EXPECT_TRUE(m_model.is_select_all());
    // The new mask still lets all four info rows through, so the selection is lost because the
    // filter changed and not because rows disappeared.
    m_proxy.set_filter_level_mask(Log_entry::info | Log_entry::error);
    EXPECT_FALSE(m_model.is_select_all());
    EXPECT_TRUE(selected_rows(m_model).isEmpty());
}

TEST_F(Log_filter_proxy_test, selection_goes_through_to_the_source)
{
    for (int i = 0; i < 10; ++i)
        m_model.append_batch(
            { entry(QString::number(i), i % 2 ? Log_entry::warning : Log_entry::info) });
    // The odd source rows 1, 3, 5, 7 and 9 become proxy rows 0 to 4, so proxy row p is source row
    // 2p + 1.
    m_proxy.set_filter_level_mask(Log_entry::warning);
    EXPECT_TRUE(m_proxy.get(-1).isEmpty());
    EXPECT_TRUE(m_proxy.get(5).isEmpty());
    EXPECT_EQ(m_proxy.get(0).value(QStringLiteral("log_level")).toInt(), 2);

    // The ends may come in either order: 3 to 1 covers proxy rows 1 to 3, which are source rows 3,
    // 5 and 7.
    m_proxy.set_selected_range(3, 1, true);
    EXPECT_EQ(selected_rows(m_model), (QList<int> { 3, 5, 7 }));
    // The end 99 is cut to the last proxy row, 4, which leaves source rows 7 and 9.
    m_proxy.replace_selection_range(3, 99);
    EXPECT_EQ(selected_rows(m_model), (QList<int> { 7, 9 }));
    EXPECT_TRUE(m_proxy.set_selected(0, true));
    EXPECT_FALSE(m_proxy.set_selected(5, true));
    // A hidden selected row is not copied.
    m_model.set_selected_rows({ 0 }, true);
    EXPECT_EQ(m_proxy.selected_log_text(), QStringLiteral("T: 1\nT: 7\nT: 9"));
    EXPECT_EQ(m_proxy.get(0).value(QStringLiteral("is_selected")).toBool(), true);

    QSignalSpy changed(&m_proxy, &QAbstractItemModel::dataChanged);
    QSignalSpy removed(&m_proxy, &QAbstractItemModel::rowsRemoved);
    // The source changes rows 2 to 5, of which only 3 and 5 are visible. They are neighbours in
    // the proxy, so one change of rows 1 to 2 is expected.
    m_model.set_selected_rows({ 2, 3, 4, 5 }, true);
    ASSERT_EQ(changed.size(), 1);
    EXPECT_EQ(changed[0][0].toModelIndex().row(), 1);
    EXPECT_EQ(changed[0][1].toModelIndex().row(), 2);
    EXPECT_TRUE(removed.isEmpty());

    m_proxy.clear_selection();
    // Clearing through the proxy also drops the selection of rows the filter hides, such as source
    // row 0.
    EXPECT_TRUE(selected_rows(m_model).isEmpty());
    EXPECT_EQ(m_proxy.selected_log_texts(), QStringList());
}

TEST(Log_filter_proxy, foreign_and_missing_sources)
{
    KZR_log_filter_proxy proxy;
    EXPECT_EQ(proxy.count(), 0);
    EXPECT_EQ(proxy.columnCount(), 0);
    // Without a source this has nothing to select and must simply return.
    proxy.select_all();
    EXPECT_TRUE(proxy.selected_log_texts().isEmpty());
    {
        // The model is destroyed at the end of this block while still attached, and the proxy must
        // then report no rows.
        KZR_log_list_model model;
        model.append_batch(entries(3));
        proxy.setSourceModel(&model);
        EXPECT_EQ(proxy.count(), 3);
    }
    EXPECT_EQ(proxy.count(), 0);
}

} // namespace
