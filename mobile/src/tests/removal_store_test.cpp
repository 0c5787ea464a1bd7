// The removal store over real files in a temporary folder: the file's rules, its jobs one at a
// time on the pool, the lock another companion holds and a file changed behind the store.
#include "companion/tests/storage/storage_test_support.h"
#include "mobile/src/corvantic_mobile_removal_store.h"
#include "mobile/src/tests/support/mirrored_value_builders.h"
#include "mobile/src/tests/support/run_until.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>

#include <functional>
#include <gtest/gtest.h>
#include <optional>

namespace corvantic_mobile {
namespace {

using namespace Qt::StringLiterals;
using mirrored_samples::identity;

QString const scope(64, u'a');

// Varying n changes the target, session and intent while desktop and epoch stay the same, so
// records with different n get different keys: n = 1 uses identity(101), identity(201) and
// identity(401). There is no request_id, which the queued state allows.
QVariantMap queued_record(int n, QString const& desktop_id = identity(900))
{
    return {
        { u"target_key"_s, identity(100 + n) },
        { u"desktop_id"_s, desktop_id },
        { u"session_id"_s, identity(200 + n) },
        { u"desktop_epoch"_s, identity(300) },
        { u"intent_id"_s, identity(400 + n) },
        { u"authorization_scope"_s, scope },
        { u"session_group"_s, u"resumable"_s },
        { u"target_kind"_s, u"remembered"_s },
        { u"title"_s, u"Fix the parser"_s },
        { u"state"_s, u"queued"_s },
    };
}

QByteArray file_of(QJsonArray const& records, QJsonValue const& version = 1)
{
    return QJsonDocument(QJsonObject { { u"records"_s, records }, { u"version"_s, version } })
        .toJson(QJsonDocument::Compact);
}

QJsonObject json(QVariantMap const& record)
{
    return QJsonObject::fromVariantMap(record);
}

// `bytes` is a function so that a row's file is built when its test runs, not when the suite is
// registered.
struct File_case {
    char const* name;
    std::function<QByteArray()> bytes;
    char const* error; // empty: the file reads
};

class Removal_file : public ::testing::TestWithParam<File_case> { };

TEST_P(Removal_file, follows_its_rules)
{
    File_case const& row = GetParam();
    Mobile_removal_store_result const result = read_removal_requests(row.bytes());
    EXPECT_EQ(result.error, QString::fromUtf8(row.error));
    // ok and error must agree: a row with an empty error has to read, and a row with a text must
    // not.
    EXPECT_EQ(result.ok, *row.error == '\0');
    // A file that was read gives a 32-byte digest. An absent file gives an empty one, as the store
    // tests show.
    if (result.ok) {
        EXPECT_EQ(result.digest.size(), 32);
    }
}

// Passing an undefined value removes the field, which is how the missing_title row is made;
// another value replaces it.
QJsonObject changed(QVariantMap record, QString const& field, QJsonValue const& value)
{
    QJsonObject object = json(record);
    if (value.isUndefined())
        object.remove(field);
    else
        object.insert(field, value);
    return object;
}

// One bad entry refuses the whole file with this text, whichever field is wrong.
char const* const invalid_entry = "Saved removal requests contain an invalid entry.";

// Rows pair a value at a limit with the one beyond it, such as titles of 120 and 121 units. The
// too_deep row nests five levels (object, array, object, array, array) where an ordinary file has
// three. The row names become part of the test names, so they must be unique and hold nothing but
// letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Rules, Removal_file,
    ::testing::Values(File_case { "queued_without_request_id",
                          [] { return file_of({ json(queued_record(1)) }); }, "" },
        File_case { "title_of_120_units",
            [] { return file_of({ changed(queued_record(1), u"title"_s, QString(120, u'x')) }); },
            "" },
        File_case { "title_of_121_units",
            [] { return file_of({ changed(queued_record(1), u"title"_s, QString(121, u'x')) }); },
            invalid_entry },
        File_case { "numeric_title",
            [] { return file_of({ changed(queued_record(1), u"title"_s, 7) }); }, invalid_entry },
        File_case { "missing_title",
            [] {
                return file_of({ changed(queued_record(1), u"title"_s, QJsonValue::Undefined) });
            },
            invalid_entry },
        File_case { "upper_case_scope",
            [] {
                return file_of(
                    { changed(queued_record(1), u"authorization_scope"_s, QString(64, u'A')) });
            },
            invalid_entry },
        File_case { "short_scope",
            [] {
                return file_of(
                    { changed(queued_record(1), u"authorization_scope"_s, QString(63, u'a')) });
            },
            invalid_entry },
        File_case { "numeric_desktop_id",
            [] { return file_of({ changed(queued_record(1), u"desktop_id"_s, 5) }); },
            invalid_entry },
        File_case { "empty_desktop_id",
            [] { return file_of({ changed(queued_record(1), u"desktop_id"_s, QString()) }); }, "" },
        File_case { "other_group",
            [] { return file_of({ changed(queued_record(1), u"session_group"_s, u"live"_s) }); },
            invalid_entry },
        File_case { "handed_off_without_request_id",
            [] { return file_of({ changed(queued_record(1), u"state"_s, u"handed_off"_s) }); },
            invalid_entry },
        File_case { "handed_off_with_request_id_and_sequence",
            [] {
                // A handed-off record needs a request_id, as the row above shows. Kept as text,
                // the sequence can hold 18446744073709551615, the largest unsigned 64-bit value,
                // exactly, which a JSON number read as a double could not.
                QVariantMap record = queued_record(1);
                record.insert(u"state"_s, u"handed_off"_s);
                record.insert(u"request_id"_s, identity(500));
                record.insert(u"sequence"_s, u"18446744073709551615"_s);
                return file_of({ json(record) });
            },
            "" },
        File_case { "sequence_beyond_64_bits",
            [] {
                // Adds one to the sequence accepted above, giving 2^64, which no longer fits in 64
                // bits.
                QVariantMap record = queued_record(1);
                record.insert(u"state"_s, u"completed"_s);
                record.insert(u"request_id"_s, identity(500));
                record.insert(u"sequence"_s, u"18446744073709551616"_s);
                return file_of({ json(record) });
            },
            invalid_entry },
        File_case { "two_records_with_one_key",
            [] {
                // The intent differs but desktop and target do not, so both records share the key
                // identity(900)/identity(101) and the file is refused.
                QVariantMap second = queued_record(1);
                second.insert(u"intent_id"_s, identity(499));
                return file_of({ json(queued_record(1)), json(second) });
            },
            invalid_entry },
        File_case { "version_as_text", [] { return file_of({}, u"1"_s); },
            "Saved removal requests use an unsupported format." },
        File_case { "version_2", [] { return file_of({}, 2); },
            "Saved removal requests use an unsupported format." },
        File_case { "records_not_an_array",
            [] { return QByteArray(R"({"records":{},"version":1})"); },
            "Saved removal requests use an unsupported format." },
        File_case { "too_deep",
            [] { return QByteArray(R"({"records":[{"a":[[1]]}],"version":1})"); },
            "Saved removal requests cannot be read safely." },
        File_case { "not_json", [] { return QByteArray("{\"records\":["); },
            "Saved removal requests cannot be read safely." }),
    [](auto const& row) { return std::string(row.param.name); });

TEST(Removal_record_key, joins_desktop_and_target)
{
    QVariantMap record = queued_record(1);
    EXPECT_EQ(removal_record_key(record), identity(900) + u'/' + identity(101));
    record.insert(u"desktop_id"_s, QString());
    EXPECT_EQ(removal_record_key(record), identity(101));
    // The key has to match the record's present contents: this one was made from the desktop that
    // has since been cleared.
    EXPECT_FALSE(is_valid_removal_record(identity(900) + u'/' + identity(101), record));
}

class Removal_store : public ::testing::Test {
public:
    QString root() const { return m_root.path(); }
    QString file_path() const
    {
        return root() + u"/companion/session-removal/removal-requests.json"_s;
    }
    // Lets a queued job finish and hands back its result. It does not suit a future cancelled with
    // its store, which may hold no result; the test for that checks isCanceled() instead.
    static Mobile_removal_store_result wait(QFuture<Mobile_removal_store_result> future)
    {
        EXPECT_TRUE(testing::run_until([&] { return future.isFinished(); }));
        return future.result();
    }
    // Builds the map save() takes, keyed by removal_record_key(). Of two records with one key the
    // later would replace the earlier.
    static QMap<QString, QVariant> records_of(QList<QVariantMap> const& records)
    {
        QMap<QString, QVariant> map;
        for (QVariantMap const& record : records)
            map.insert(removal_record_key(record), record);
        return map;
    }

    QTemporaryDir m_root;
};

TEST_F(Removal_store, saves_what_a_later_store_loads)
{
    Corvantic_mobile_removal_store store(root(), nullptr);
    Mobile_removal_store_result const loaded = wait(store.load());
    ASSERT_TRUE(loaded.ok) << loaded.error.toStdString();
    // An absent file is a valid empty store, and its empty digest tells it apart from a file that
    // was read.
    EXPECT_TRUE(loaded.digest.isEmpty());
    EXPECT_TRUE(loaded.records.isEmpty());
    QMap<QString, QVariant> const records = records_of({ queued_record(2), queued_record(1) });
    Mobile_removal_store_result const saved = wait(store.save(records));
    ASSERT_TRUE(saved.ok) << saved.error.toStdString();
    EXPECT_EQ(saved.records, records);

    QFile file(file_path());
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    QByteArray const bytes = file.readAll();
    // QJsonObject sorts its keys, so "records" precedes "version" and a record opens with
    // authorization_scope.
    EXPECT_TRUE(bytes.startsWith(R"({"records":[{"authorization_scope":)")) << bytes.constData();
    EXPECT_TRUE(bytes.endsWith(R"(],"version":1})"));
    EXPECT_EQ(QFileInfo(file_path()).permissions() & (QFile::ReadGroup | QFile::ReadOther), 0);

    // The first store still exists here, so it cannot be holding the file's lock between jobs, or
    // this load would fail.
    Corvantic_mobile_removal_store later(root(), nullptr);
    Mobile_removal_store_result const reloaded = wait(later.load());
    ASSERT_TRUE(reloaded.ok);
    EXPECT_EQ(reloaded.records, records);
    EXPECT_EQ(reloaded.digest, saved.digest);
    EXPECT_FALSE(QFileInfo::exists(file_path() + u".tmp"_s));
}

TEST_F(Removal_store, refusals_before_a_load_and_without_a_root)
{
    Corvantic_mobile_removal_store without_root(QString(), nullptr);
    EXPECT_EQ(wait(without_root.load()).error, u"Removal request storage is unavailable."_s);

    Corvantic_mobile_removal_store store(root(), nullptr);
    // A save needs an earlier load, which tells the store what the file held; without one it could
    // overwrite records it had not seen.
    EXPECT_EQ(wait(store.save(records_of({ queued_record(1) }))).error,
        u"Saved removal requests have not been loaded."_s);
    // Not a failure of the file: a load still runs.
    EXPECT_TRUE(wait(store.load()).ok);
}

TEST_F(Removal_store, a_busy_queue_merges_saves_and_refuses_only_other_jobs)
{
    Corvantic_mobile_removal_store store(root(), nullptr);
    ASSERT_TRUE(wait(store.load()).ok);
    QList<QFuture<Mobile_removal_store_result>> saves;
    // Six saves exceed the queue of one running and four waiting jobs, yet none is refused because
    // waiting saves are merged. Save n carries records 1 to n.
    for (int n = 1; n <= 6; ++n) {
        QList<QVariantMap> records;
        for (int i = 1; i <= n; ++i)
            records.append(queued_record(i));
        saves.append(store.save(records_of(records)));
    }
    for (auto const& save : saves) {
        Mobile_removal_store_result const result = wait(save);
        EXPECT_TRUE(result.ok) << result.error.toStdString();
    }
    // Six records show that the newest map was the last one written.
    EXPECT_EQ(wait(store.load()).records.size(), 6);

    // One running and four waiting loads fill the queue.
    QList<QFuture<Mobile_removal_store_result>> loads;
    for (int i = 0; i < 5; ++i)
        loads.append(store.load());
    // Loads are not merged, so the sixth finds the queue full and is refused. The refusal does not
    // stop the store: the five earlier loads and a later save succeed.
    Mobile_removal_store_result const refused = wait(store.load());
    EXPECT_EQ(refused.error, u"Wait for the pending removal requests to finish saving."_s);
    for (auto const& load : loads)
        EXPECT_TRUE(wait(load).ok);
    EXPECT_TRUE(wait(store.save(records_of({ queued_record(1) }))).ok);
}

TEST_F(Removal_store, a_file_changed_behind_the_store_is_never_overwritten)
{
    Corvantic_mobile_removal_store store(root(), nullptr);
    ASSERT_TRUE(wait(store.load()).ok);
    Corvantic_mobile_removal_store other(root(), nullptr);
    ASSERT_TRUE(wait(other.load()).ok);
    // The first store last saw no file; this write happens behind it, so what it remembers no
    // longer matches the disk.
    ASSERT_TRUE(wait(other.save(records_of({ queued_record(2) }))).ok);

    QString const changed = u"Saved removal requests changed in another companion."_s;
    EXPECT_EQ(wait(store.save(records_of({ queued_record(1) }))).error, changed);
    // The error sticks: once a save has found the change, the load and the empty save that follow
    // on this store get the same answer.
    EXPECT_EQ(wait(store.load()).error, changed);
    EXPECT_EQ(wait(store.save({})).error, changed);
    EXPECT_EQ(wait(other.load()).records, records_of({ queued_record(2) }));
}

TEST_F(Removal_store, an_invalid_record_to_save_fails_the_store)
{
    Corvantic_mobile_removal_store store(root(), nullptr);
    ASSERT_TRUE(wait(store.load()).ok);
    QVariantMap record = queued_record(1);
    // 121 units is one above the limit in the file rules. The save is refused before the file is
    // created, and the error sticks to the store, so the load that follows fails too.
    record.insert(u"title"_s, QString(121, u'x'));
    QString const refused =
        u"The removal request does not identify an authorized recorded session."_s;
    EXPECT_EQ(wait(store.save(records_of({ record }))).error, refused);
    EXPECT_EQ(wait(store.load()).error, refused);
    EXPECT_FALSE(QFileInfo::exists(file_path()));
}

TEST_F(Removal_store, another_companion_holding_the_lock_fails_the_store)
{
    Corvantic_mobile_removal_store store(root(), nullptr);
    ASSERT_TRUE(wait(store.load()).ok);
    corvantic::testing::Helper_process holder({ u"hold-lock"_s, file_path() + u".lock"_s });
    // Waiting for this line ensures that the helper holds the lock before the save starts.
    ASSERT_EQ(holder.read_line(), u"locked");
    EXPECT_EQ(
        wait(store.save({})).error, u"Another companion is using the saved removal requests."_s);
    // Releasing the lock does not revive the store that met it; a new store on the same root
    // works.
    holder.release();
    EXPECT_EQ(
        wait(store.load()).error, u"Another companion is using the saved removal requests."_s);
    Corvantic_mobile_removal_store next(root(), nullptr);
    EXPECT_TRUE(wait(next.load()).ok);
}

TEST_F(Removal_store, a_destroyed_store_cancels_its_futures_and_loses_no_save)
{
    auto store = std::make_unique<Corvantic_mobile_removal_store>(root(), nullptr);
    // No result is awaited here, so the destructor can meet a load still running and saves still
    // queued. The second save supersedes the first.
    QFuture<Mobile_removal_store_result> running = store->load();
    QFuture<Mobile_removal_store_result> waiting = store->save(records_of({ queued_record(1) }));
    QFuture<Mobile_removal_store_result> newest =
        store->save(records_of({ queued_record(1), queued_record(2) }));
    store.reset();
    // A cancelled future does not mean the save was lost: `newest` is cancelled, and its records
    // are still read back below.
    EXPECT_TRUE(running.isCanceled());
    EXPECT_TRUE(waiting.isCanceled());
    EXPECT_TRUE(newest.isCanceled());
    // The store waited for its job and wrote the newest save: the next store takes the lock at
    // once and reads it.
    Corvantic_mobile_removal_store next(root(), nullptr);
    Mobile_removal_store_result const result = wait(next.load());
    ASSERT_TRUE(result.ok) << result.error.toStdString();
    EXPECT_EQ(result.records, records_of({ queued_record(1), queued_record(2) }));
}

TEST_F(Removal_store, a_store_destroyed_while_saving_leaves_its_newest_save)
{
    auto store = std::make_unique<Corvantic_mobile_removal_store>(root(), nullptr);
    ASSERT_TRUE(wait(store->load()).ok);
    // The first save goes to the pool at once; the second waits behind it.
    static_cast<void>(store->save(records_of({ queued_record(1) })));
    static_cast<void>(store->save(records_of({ queued_record(2) })));
    store.reset();
    Corvantic_mobile_removal_store next(root(), nullptr);
    Mobile_removal_store_result const result = wait(next.load());
    ASSERT_TRUE(result.ok) << result.error.toStdString();
    // The file holds record 2 alone, because a save carries the whole map and replaces the earlier
    // one instead of adding to it.
    EXPECT_EQ(result.records, records_of({ queued_record(2) }));
}

} // namespace
} // namespace corvantic_mobile
