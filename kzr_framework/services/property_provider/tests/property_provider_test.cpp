// The property provider over real files in a temporary folder: path resolution, delayed and
// coalesced saves on its writer thread, bad files, failed saves, other threads and shutdown.
#include "kzr_framework/services/property_provider/kzr_property_provider.h"
#include "kzr_logger/kzr_logger.h"
#include "kzr_logger/log_entry.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QJSEngine>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QMutex>
#include <QMutexLocker>
#include <QProcess>
#include <QRandomGenerator>
#include <QTemporaryDir>
#include <QThread>
#include <QTimer>

#include <chrono>
#include <functional>
#include <gtest/gtest.h>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

namespace {

using namespace Qt::StringLiterals;

// Runs the event loop until the condition holds; false after a generous time.
bool wait_until(std::function<bool()> const& condition)
{
    // A condition that already holds returns at once, without running the loop. The limit of 30000
    // ms is checked between rounds, so a slow machine gets time while a save that never comes
    // still ends in false.
    QElapsedTimer elapsed;
    elapsed.start();
    while (!condition()) {
        if (elapsed.elapsed() > 30000)
            return false;
        // With no events waiting, processEvents returns immediately instead of using its 20 ms, so
        // the short sleep below keeps this loop from spinning.
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

// A file that is missing or cannot be opened gives the same empty array as an empty file. Tests
// that must tell these apart use read_object or QFile::exists.
QByteArray read_bytes(QString const& path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return {};
    return file.readAll();
}

// Gives nullopt when the file cannot be opened, when it does not parse and when its root is not an
// object. A failed parse yields a null document, for which isObject() is false, so one check
// covers the last two.
std::optional<QJsonObject> read_object(QString const& path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return std::nullopt;
    QJsonDocument const document = QJsonDocument::fromJson(file.readAll());
    if (!document.isObject())
        return std::nullopt;
    return document.object();
}

// Returns void because the fatal assertions need it; a failed one leaves only this helper, not the
// test that called it. The file is closed by its destructor, so the bytes are on disk for the
// provider when the call returns.
void write_bytes(QString const& path, QByteArray const& bytes)
{
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    ASSERT_EQ(file.write(bytes), bytes.size());
}

// The logger's file goes to a folder of this test program rather than the user's own.
class Log_folder : public ::testing::Environment {
public:
    // The environment is set up before the first test runs, so the log path is in place before a
    // provider logs its first line.
    void SetUp() override
    {
        ASSERT_TRUE(m_folder.isValid());
        KZR_logger::instance()->set_log_file_policy(m_folder.path(), u"provider_test"_s);
    }
    void TearDown() override { KZR_logger::instance()->release_for_exit(); }

private:
    QTemporaryDir m_folder;
};

// Registered during static initialization, ahead of the test run. GoogleTest takes ownership and
// deletes the object, so nothing else may free it; the pointer itself is never read.
[[maybe_unused]] ::testing::Environment* const log_folder =
    ::testing::AddGlobalTestEnvironment(new Log_folder);

struct Logged_line {
    Log_entry::Level level;
    QString text; // the message, without timestamp and level marker
};

// The logger's entries while it lives, taken on whichever thread logs them.
class Log_recorder {
public:
    // The connection names no receiver object, so the lambda runs directly on the thread that
    // logs; that is why the list needs its mutex. It also captures this, so the destructor has to
    // disconnect before the list goes away.
    Log_recorder()
    {
        m_connection = QObject::connect(
            KZR_logger::instance(), &KZR_logger::entry_recorded, [this](Log_entry const& entry) {
                QMutexLocker const lock(&m_mutex);
                // The first meta_length characters hold the timestamp and level marker. Cutting
                // them off leaves text that tests can compare exactly.
                m_lines.append({ entry.level, entry.text.mid(entry.meta_length) });
            });
    }
    // A copy would share the connection while the lambda went on filling the original, and the
    // first of the two to be destroyed would cut the recording off.
    Log_recorder(Log_recorder const&) = delete;
    Log_recorder& operator=(Log_recorder const&) = delete;
    ~Log_recorder() { QObject::disconnect(m_connection); }

    // Returns a snapshot taken under the lock, so a test can index into it while other threads
    // keep logging.
    [[nodiscard]] QList<Logged_line> lines() const
    {
        QMutexLocker const lock(&m_mutex);
        return m_lines;
    }

private:
    QMetaObject::Connection m_connection;
    mutable QMutex m_mutex;
    QList<Logged_line> m_lines;
};

// Nothing is filtered out. The exact counts in the tests therefore hold only while no other code
// logs during the recorder's life.
QList<Logged_line> framework_records(Log_recorder const& recorder)
{
    return recorder.lines();
}

// What the logger's file holds so far; empty before its first line.
QByteArray log_file_bytes()
{
    QString const log_path = KZR_logger::instance()->get_log_file_path();
    return log_path.isEmpty() ? QByteArray() : read_bytes(log_path);
}

// Finds the provider's delay timer as a child object, without a public accessor. The result is
// null while the provider has no timer, so tests check it before use where that is in doubt.
QTimer* save_timer(KZR_property_provider& provider)
{
    return provider.findChild<QTimer*>();
}

// Each test gets a fresh fixture and so an empty folder. Providers local to a test body are
// destroyed before the fixture, which lets their last save still find the folder.
class Property_provider : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(m_folder.isValid()); }

    QString path(QString const& name) const { return m_folder.filePath(name); }

    QTemporaryDir m_folder;
};

TEST_F(Property_provider, resolves_folders_to_ui_state_json)
{
    // Only this one of the plain names exists as a folder, and that is what sets it apart from the
    // missing one below.
    ASSERT_TRUE(QDir(m_folder.path()).mkpath(u"existing"_s));
    struct Case {
        QString given;
        QString resolved;
    };
    // A trailing slash or backslash marks a folder even if it does not exist, and so does a name
    // that is an existing folder. Any other name is taken as the file itself, with or without an
    // extension: "missing/deeper" stays as it is.
    std::vector<Case> const cases = {
        { path(u"with_slash/"_s), path(u"with_slash/ui_state.json"_s) },
        { path(u"with_backslash\\"_s), path(u"with_backslash\\ui_state.json"_s) },
        { path(u"existing"_s), path(u"existing/ui_state.json"_s) },
        { path(u"state.json"_s), path(u"state.json"_s) },
        { path(u"missing/deeper"_s), path(u"missing/deeper"_s) },
    };
    for (Case const& item : cases) {
        SCOPED_TRACE(item.given.toStdString());
        KZR_property_provider provider;
        EXPECT_EQ(provider.persistence_state(), KZR_property_provider::inactive);
        EXPECT_FALSE(provider.has_persistence_path());
        provider.set_persistence_path(item.given);
        EXPECT_EQ(provider.persistence_path(), item.resolved);
        EXPECT_TRUE(provider.has_persistence_path());
        EXPECT_EQ(provider.persistence_state(), KZR_property_provider::active);
    }
}

TEST_F(Property_provider, saves_two_seconds_after_the_last_change_in_one_write)
{
    // Neither a nor b exists yet, so the save has to create both folders before it can write.
    QString const file = path(u"a/b/ui_state.json"_s);
    KZR_property_provider provider;
    provider.set_persistence_path(path(u"a/b/"_s));
    EXPECT_FALSE(provider.conf_exists(u"k0"_s));

    // Without the event loop the timer cannot fire: every change lands in the one pending save.
    for (int i = 0; i < 10; ++i)
        provider.conf_set_int(u"k%1"_s.arg(i), i * 10);
    QTimer* const timer = save_timer(provider);
    ASSERT_NE(timer, nullptr);
    EXPECT_TRUE(timer->isActive());
    EXPECT_TRUE(timer->isSingleShot());
    EXPECT_EQ(timer->interval(), 2000);
    EXPECT_FALSE(QFile::exists(file));

    // A later change starts the delay again.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    provider.conf_set_string(u"last"_s, u"value"_s);
    EXPECT_GE(timer->remainingTime(), 1500);
    // Measured from the last change. Had that change not restarted the delay, the save would come
    // about 2000 - 300 = 1700 ms from here, which the lower bound of 1800 rejects.
    QElapsedTimer since_last;
    since_last.start();

    ASSERT_TRUE(wait_until([&] { return QFile::exists(file); }));
    // Coarse timers may fire up to 5 % early.
    EXPECT_GE(since_last.elapsed(), 1800);
    std::optional<QJsonObject> const saved = read_object(file);
    ASSERT_TRUE(saved.has_value());
    // The ten numbered keys and "last" make eleven, which shows that a single write carried all
    // the changes.
    EXPECT_EQ(saved->size(), 11);
    for (int i = 0; i < 10; ++i)
        EXPECT_EQ(saved->value(u"k%1"_s.arg(i)), QJsonValue(i * 10));
    EXPECT_EQ(saved->value(u"last"_s), QJsonValue(u"value"_s));
    // Qt's indented form, without any wrapper.
    EXPECT_TRUE(read_bytes(file).startsWith("{\n    \""));
}

// The getters never convert between kinds: a wrong kind gives the caller's default, or an empty
// list from the list getters. Inside a list, an element of the wrong kind is replaced instead of
// dropped, so positions stay the same.
TEST_F(Property_provider, typed_getters_fall_back_on_other_kinds)
{
    KZR_property_provider provider;
    provider.conf_set(u"half"_s, 2.5);
    provider.conf_set_int(u"seven"_s, 7);
    provider.conf_set_string(u"text"_s, u"7"_s);
    provider.conf_set_float(u"tenth"_s, 0.1F);
    provider.conf_set_float_vector(u"floats"_s, { 1.5F, -2.0F });
    provider.conf_set_string_vector(u"strings"_s, { u"a"_s, u"b"_s });
    provider.conf_set(u"mixed"_s, QVariantList { 1, u"x"_s, true });

    // An integer is returned only for a whole number, so 2.5 is not cut down to 2, and the text
    // "7" further down is not parsed.
    EXPECT_EQ(provider.conf_get_int(u"half"_s, -1), -1);
    EXPECT_EQ(provider.conf_get_int(u"seven"_s, -1), 7);
    EXPECT_EQ(provider.conf_get_int(u"text"_s, -1), -1);
    EXPECT_EQ(provider.conf_get_int(u"absent"_s, -1), -1);
    EXPECT_EQ(provider.conf_get_float(u"half"_s, 0), 2.5F);
    EXPECT_EQ(provider.conf_get_float(u"text"_s, 9), 9.0F);
    EXPECT_EQ(provider.conf_get_float(u"tenth"_s, 0), 0.1F);
    // Widened, not rounded to the float's shortest text.
    EXPECT_EQ(provider.conf_get(u"tenth"_s, {}).toDouble(), static_cast<double>(0.1F));
    EXPECT_EQ(provider.conf_get_string(u"text"_s, u"d"_s), u"7"_s);
    EXPECT_EQ(provider.conf_get_string(u"seven"_s, u"d"_s), u"d"_s);
    EXPECT_EQ(provider.conf_get_float_vector(u"floats"_s), (QList<float> { 1.5F, -2.0F }));
    EXPECT_TRUE(provider.conf_get_float_vector(u"text"_s).isEmpty());
    // The text and the boolean both become 0, so true does not count as 1.
    EXPECT_EQ(provider.conf_get_float_vector(u"mixed"_s), (QList<float> { 1.0F, 0.0F, 0.0F }));
    EXPECT_EQ(provider.conf_get_string_vector(u"strings"_s), (QStringList { u"a"_s, u"b"_s }));
    // The number 1 becomes an empty string rather than "1"; only the element that already is text
    // survives.
    EXPECT_EQ(provider.conf_get_string_vector(u"mixed"_s), (QStringList { {}, u"x"_s, {} }));
    EXPECT_TRUE(provider.conf_get_string_vector(u"absent"_s).isEmpty());
    EXPECT_EQ(provider.conf_get(u"absent"_s, u"fallback"_s), QVariant(u"fallback"_s));
    EXPECT_EQ(provider.conf_get(u"seven"_s, {}).toInt(), 7);
    EXPECT_TRUE(provider.conf_exists(u"mixed"_s));
    EXPECT_FALSE(provider.conf_exists(u"absent"_s));
}

TEST_F(Property_provider, javascript_arrays_and_objects_are_stored_as_json)
{
    KZR_property_provider provider;
    provider.set_persistence_path(path(u"js/"_s));
    QJSEngine engine;
    // Without this, the engine would take ownership of a parentless object passed to newQObject
    // and might delete the provider, which lives on the stack. It has to be set before the object
    // is wrapped.
    QJSEngine::setObjectOwnership(&provider, QJSEngine::CppOwnership);
    engine.globalObject().setProperty(u"provider"_s, engine.newQObject(&provider));
    // The script's result is the value of its last expression, here an integer read of a key that
    // holds an array, so the default of -1 comes back.
    QJSValue const result = engine.evaluate(uR"(
        provider.conf_set("list", [1, "two", [3]]);
        provider.conf_set("object", { width: 640, name: "main" });
        provider.conf_get_int("list", -1);
    )"_s);
    ASSERT_FALSE(result.isError()) << result.toString().toStdString();
    EXPECT_EQ(result.toInt(), -1);

    // Saves now instead of after the delay, so the second provider finds a finished file while the
    // first is still alive.
    provider.flush_pending_save();
    // Loaded back from the file, as JSON.
    KZR_property_provider reloaded;
    reloaded.set_persistence_path(path(u"js/"_s));
    EXPECT_EQ(reloaded.conf_get(u"list"_s, {}).toList(),
        (QVariantList { 1, u"two"_s, QVariantList { 3 } }));
    QVariantMap const object = reloaded.conf_get(u"object"_s, {}).toMap();
    EXPECT_EQ(object.value(u"width"_s).toInt(), 640);
    EXPECT_EQ(object.value(u"name"_s).toString(), u"main"_s);
}

TEST_F(Property_provider, an_unreadable_file_keeps_values_in_memory_only)
{
    struct Case {
        char const* name;
        QByteArray bytes;
        QString detail_start;
    };
    QString const file = path(u"ui_state.json"_s);
    // Only the array root parses as JSON, so its message is known in full; for the others the
    // parser's own text follows the common start. The last case passes its length because it
    // contains a zero byte, at which a plain C string would end.
    std::vector<Case> const cases = {
        { "torn", "{\n    \"a\": 1,\n    \"b\"",
            u"Error reading JSON from file: %1 - "_s.arg(file) },
        { "empty", "", u"Error reading JSON from file: %1 - "_s.arg(file) },
        { "array root", "[1, 2]",
            u"Error reading JSON from file: %1 - root element is not a JSON object."_s.arg(file) },
        { "not text", QByteArray("\xff\xfe\x00\x01", 4),
            u"Error reading JSON from file: %1 - "_s.arg(file) },
    };
    for (Case const& item : cases) {
        SCOPED_TRACE(item.name);
        write_bytes(file, item.bytes);
        {
            // Created before the provider so that it sees the load being reported. The inner block
            // then destroys the provider before the file is compared one last time.
            Log_recorder const recorder;
            // All tests share one log file, so the old size marks where this case's lines begin.
            // The comparison below also needs the logger to have written them by the time
            // set_persistence_path returns.
            qsizetype const log_start = log_file_bytes().size();
            KZR_property_provider provider;
            provider.set_persistence_path(file);
            EXPECT_EQ(provider.persistence_state(), KZR_property_provider::load_failed);
            EXPECT_EQ(provider.persistence_path(), file);
            QList<Logged_line> const records = framework_records(recorder);
            ASSERT_EQ(records.size(), 2);
            EXPECT_EQ(records[0].level, Log_entry::error);
            EXPECT_EQ(records[0].text, u"UI settings could not be loaded."_s);
            EXPECT_EQ(records[1].level, Log_entry::debug_warning);
            EXPECT_TRUE(records[1].text.startsWith(item.detail_start))
                << records[1].text.toStdString();
            // The same two lines in the logger's file, each after its timestamp and marker.
            QList<QByteArray> const file_lines =
                log_file_bytes().mid(log_start).trimmed().split('\n');
            // Trimming removed the final line break, which split would otherwise turn into a
            // third, empty entry.
            ASSERT_EQ(file_lines.size(), 2);
            EXPECT_TRUE(file_lines[0].endsWith(": ERROR:    UI settings could not be loaded."))
                << file_lines[0].toStdString();
            EXPECT_TRUE(file_lines[1].contains(": DBG_WARN: " + item.detail_start.toUtf8()))
                << file_lines[1].toStdString();

            provider.conf_set_int(u"kept"_s, 5);
            EXPECT_EQ(provider.conf_get_int(u"kept"_s, 0), 5);
            // After a failed load even an explicit flush must not write, or the user's damaged
            // file would be replaced by the few values set since.
            provider.flush_pending_save();
            EXPECT_EQ(read_bytes(file), item.bytes);
            // Already failed: another bad file says nothing more.
            provider.set_persistence_path(file);
            EXPECT_EQ(framework_records(recorder).size(), 2);
        }
        // Not even at destruction.
        EXPECT_EQ(read_bytes(file), item.bytes);
    }
}

TEST_F(Property_provider, a_bad_new_file_leaves_an_active_provider_on_its_old_file)
{
    QString const good = path(u"good.json"_s);
    QString const bad = path(u"bad.json"_s);
    write_bytes(good, R"({"width": 800})");
    write_bytes(bad, "[]");
    KZR_property_provider provider;
    provider.set_persistence_path(good);
    ASSERT_EQ(provider.conf_get_int(u"width"_s, 0), 800);
    // Leaves a change pending, so the switch below has something to save before it tries the new
    // file.
    provider.conf_set_int(u"height"_s, 600);

    Log_recorder const recorder;
    provider.set_persistence_path(bad);
    EXPECT_EQ(provider.persistence_state(), KZR_property_provider::active);
    EXPECT_EQ(provider.persistence_path(), good);
    EXPECT_EQ(provider.conf_get_int(u"height"_s, 0), 600);
    QList<Logged_line> const records = framework_records(recorder);
    // One line here against two for a failed first load: the provider keeps working on its old
    // file, and the detail itself is logged as the error.
    ASSERT_EQ(records.size(), 1);
    EXPECT_EQ(records[0].level, Log_entry::error);
    EXPECT_EQ(records[0].text,
        u"Error reading JSON from file: %1 - root element is not a JSON object."_s.arg(bad));
    // The pending change reached the old file first.
    std::optional<QJsonObject> const saved = read_object(good);
    ASSERT_TRUE(saved.has_value());
    EXPECT_EQ(saved->value(u"height"_s), QJsonValue(600));
    EXPECT_EQ(read_bytes(bad), "[]");
}

TEST_F(Property_provider, switching_files_saves_the_old_one_and_loads_the_new)
{
    QString const first = path(u"first.json"_s);
    QString const second = path(u"second/"_s);
    KZR_property_provider provider;
    write_bytes(path(u"broken.json"_s), "{");
    provider.set_persistence_path(path(u"broken.json"_s));
    ASSERT_EQ(provider.persistence_state(), KZR_property_provider::load_failed);
    // Held in memory only, because the load failed. The next path that loads replaces the values,
    // so this one is never written anywhere.
    provider.conf_set_int(u"dropped"_s, 1);

    // From a failed load to a missing file: active, and the new file's (empty) contents win.
    provider.set_persistence_path(first);
    EXPECT_EQ(provider.persistence_state(), KZR_property_provider::active);
    EXPECT_FALSE(provider.conf_exists(u"dropped"_s));
    provider.conf_set_string(u"theme"_s, u"dark"_s);
    // The pending theme goes to first.json before the values are replaced. The new file does not
    // exist, so the provider ends up empty and not with a copy of the old values.
    provider.set_persistence_path(second);
    // If the file were missing, the empty object would give an undefined value, so the comparison
    // would fail cleanly instead of reading an empty optional.
    EXPECT_EQ(read_object(first).value_or(QJsonObject {}).value(u"theme"_s), QJsonValue(u"dark"_s));
    EXPECT_FALSE(provider.conf_exists(u"theme"_s));

    // An empty path saves what is pending and stops persisting.
    provider.conf_set_int(u"columns"_s, 3);
    // Clearing the path also clears the values in memory, after they have been saved to the file
    // being left.
    provider.set_persistence_path(QString());
    EXPECT_EQ(provider.persistence_state(), KZR_property_provider::inactive);
    EXPECT_FALSE(provider.has_persistence_path());
    EXPECT_FALSE(provider.conf_exists(u"columns"_s));
    EXPECT_EQ(
        read_object(path(u"second/ui_state.json"_s)).value_or(QJsonObject {}).value(u"columns"_s),
        QJsonValue(3));
    // An inactive provider accepts the change but has no file for it; the flush must not fall back
    // to the path used before.
    provider.conf_set_int(u"nowhere"_s, 4);
    provider.flush_pending_save();
    EXPECT_FALSE(read_object(path(u"second/ui_state.json"_s))
            .value_or(QJsonObject {})
            .contains(u"nowhere"_s));
}

TEST_F(Property_provider, a_failed_save_is_logged_and_blocks_a_path_change)
{
    // A regular file where the folder should be.
    write_bytes(path(u"occupied"_s), "x");
    QString const file = path(u"occupied/inner/ui_state.json"_s);
    KZR_property_provider provider;
    // The missing file counts as an empty one, so the provider becomes active although its folder
    // cannot be created. The trouble shows only at the first save.
    provider.set_persistence_path(file);
    ASSERT_EQ(provider.persistence_state(), KZR_property_provider::active);
    provider.conf_set_int(u"value"_s, 1);

    Log_recorder const recorder;
    bool saved = true;
    // Invoked by name through the meta-object. The direct connection runs it on this thread, so
    // its result is in saved when the call returns.
    ASSERT_TRUE(QMetaObject::invokeMethod(
        &provider, "save_properties", Qt::DirectConnection, qReturnArg(saved)));
    EXPECT_FALSE(saved);
    QList<Logged_line> records = framework_records(recorder);
    // A failed attempt logs two lines, first the cause and then the general message; the count
    // further down builds on this pair.
    ASSERT_EQ(records.size(), 2);
    EXPECT_EQ(records[0].text,
        u"Failed to create property persistence directory: %1"_s.arg(path(u"occupied/inner"_s)));
    EXPECT_EQ(records[1].text, u"Failed to save persisted UI properties."_s);
    EXPECT_EQ(records[1].level, Log_entry::error);

    // The old file cannot take the pending change, so nothing moves.
    provider.set_persistence_path(path(u"elsewhere.json"_s));
    EXPECT_EQ(provider.persistence_path(), file);
    EXPECT_EQ(provider.conf_get_int(u"value"_s, 0), 1);
    EXPECT_FALSE(QFile::exists(path(u"elsewhere.json"_s)));
    // The delay that was running goes on.
    provider.conf_set_int(u"value"_s, 2);
    provider.set_persistence_path(path(u"elsewhere.json"_s));
    ASSERT_NE(save_timer(provider), nullptr);
    EXPECT_TRUE(save_timer(provider)->isActive());
    // Three attempts have failed by now, the direct call and the two path changes, with two lines
    // each: 3 * 2 = 6.
    EXPECT_EQ(framework_records(recorder).size(), 6);

    // Once the folder can be made, the same provider saves again.
    ASSERT_TRUE(QFile::remove(path(u"occupied"_s)));
    // The failures left the change pending, so the flush writes the latest value, 2, without
    // another change being made.
    provider.flush_pending_save();
    EXPECT_EQ(read_object(file).value_or(QJsonObject {}).value(u"value"_s), QJsonValue(2));
}

TEST_F(Property_provider, changes_from_other_threads_are_saved_by_the_providers_thread)
{
    QString const file = path(u"threads/ui_state.json"_s);
    KZR_property_provider provider;
    provider.set_persistence_path(file);
    constexpr int threads = 4;
    constexpr int changes = 50;
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t) {
        workers.emplace_back([&provider, t] {
            for (int i = 0; i < changes; ++i) {
                // Each worker has its own keys, t0_0 to t3_49, and reads back one it has already
                // written, since i / 2 is never above i. Reads and writes from four threads thus
                // overlap inside the provider.
                provider.conf_set_int(u"t%1_%2"_s.arg(t).arg(i), i);
                (void)provider.conf_get_int(u"t%1_%2"_s.arg(t).arg(i / 2), 0);
                (void)provider.conf_exists(u"t0_0"_s);
            }
        });
    }
    for (std::thread& worker : workers)
        worker.join();
    // Nothing was saved from the workers' threads: the requests wait for this thread's loop.
    EXPECT_FALSE(QFile::exists(file));
    ASSERT_TRUE(wait_until([&] { return QFile::exists(file); }));
    std::optional<QJsonObject> const saved = read_object(file);
    ASSERT_TRUE(saved.has_value());
    // 4 * 50 = 200 separate keys; a change lost between threads would make the object smaller.
    EXPECT_EQ(saved->size(), threads * changes);
    EXPECT_EQ(saved->value(u"t3_49"_s), QJsonValue(49));
}

TEST_F(Property_provider, shutdown_writes_what_is_still_pending)
{
    // The callback gets the owning pointer by reference, so a case can either destroy the provider
    // or leave it alive.
    struct Case {
        char const* name;
        std::function<void(std::unique_ptr<KZR_property_provider>&)> shut_down;
    };
    std::vector<Case> const cases = {
        { "application quits",
            [](std::unique_ptr<KZR_property_provider>&) {
                // Emits the signal directly without quitting: the connected slots have run when
                // the call returns, and the test program goes on.
                ASSERT_TRUE(QMetaObject::invokeMethod(
                    QCoreApplication::instance(), "aboutToQuit", Qt::DirectConnection));
            } },
        { "destroyed with its delay running",
            [](std::unique_ptr<KZR_property_provider>& provider) { provider.reset(); } },
        { "destroyed while other threads' requests are queued",
            [](std::unique_ptr<KZR_property_provider>& provider) {
                // Each change made here leaves its request for a save with the provider's thread,
                // whose loop does not run in between. Joining before the reset makes sure that no
                // thread still uses the provider when it is destroyed.
                std::thread worker([&] {
                    for (int i = 0; i < 100; ++i)
                        provider->conf_set_int(u"late"_s, i);
                });
                worker.join();
                provider.reset();
            } },
    };
    for (Case const& item : cases) {
        SCOPED_TRACE(item.name);
        // The case name with its spaces replaced gives each case its own file, such as
        // application_quits.json, so no case can pass on another's save.
        QString const file =
            path(u"%1.json"_s.arg(QString::fromLatin1(item.name).replace(u' ', u'_')));
        auto provider = std::make_unique<KZR_property_provider>();
        provider->set_persistence_path(file);
        provider->conf_set_int(u"late"_s, -1);
        provider->conf_set_string(u"name"_s, QString::fromLatin1(item.name));
        ASSERT_FALSE(QFile::exists(file));
        item.shut_down(provider);
        // Written before the call returned.
        std::optional<QJsonObject> const saved = read_object(file);
        ASSERT_TRUE(saved.has_value());
        EXPECT_EQ(saved->value(u"name"_s), QJsonValue(QString::fromLatin1(item.name)));
        // The worker counts up to 99, and that last value must win over the -1 set before it; the
        // other two cases keep -1.
        int const expected_late =
            QString::fromLatin1(item.name).contains(u"other threads"_s) ? 99 : -1;
        EXPECT_EQ(saved->value(u"late"_s), QJsonValue(expected_late));
        // Only the quit case leaves the provider alive. Its timer must have stopped, because the
        // save it was waiting for is done.
        if (provider) {
            EXPECT_FALSE(save_timer(*provider)->isActive());
        }
        // Queued requests of a destroyed provider are dropped, not run.
        QCoreApplication::processEvents();
    }
}

TEST_F(Property_provider, destruction_on_another_thread_is_reported_and_still_saves)
{
    QString const file = path(u"foreign.json"_s);
    // A plain pointer, because the worker thread below deletes the provider.
    auto* provider = new KZR_property_provider;
    provider->set_persistence_path(file);
    // Set from a worker, so no timer exists on this thread to be torn down elsewhere.
    std::thread([provider] { provider->conf_set_string(u"from"_s, u"worker"_s); }).join();

    Log_recorder const recorder;
    std::thread([provider] { delete provider; }).join();
    QList<Logged_line> const records = framework_records(recorder);
    ASSERT_EQ(records.size(), 1);
    EXPECT_EQ(records[0].level, Log_entry::error);
    EXPECT_EQ(
        records[0].text, u"KZR_property_provider must be destroyed on its affinity thread."_s);
    EXPECT_EQ(read_object(file).value_or(QJsonObject {}).value(u"from"_s), QJsonValue(u"worker"_s));
    // Gives the loop a chance to deliver anything still queued for the deleted provider, so that a
    // leftover request would show up in this test.
    QCoreApplication::processEvents();
}

TEST_F(Property_provider, moving_to_another_thread_saves_first)
{
    QString const file = path(u"moved.json"_s);
    // On the heap and without a parent: an object with a parent cannot be moved, and this one is
    // deleted on the other thread.
    auto* const provider = new KZR_property_provider;
    provider->set_persistence_path(file);
    provider->conf_set_int(u"before_move"_s, 1);
    ASSERT_TRUE(save_timer(*provider)->isActive());
    QThread thread;
    thread.start();
    // Must be called on the thread the object belongs to now. Neither a flush nor the event loop
    // comes before the check below, so the move itself has to trigger the save.
    provider->moveToThread(&thread);
    // Saved before the timer left with the object.
    EXPECT_EQ(read_object(file).value_or(QJsonObject {}).value(u"before_move"_s), QJsonValue(1));
    // Qt still carries out deferred deletions when a thread finishes, so the provider is destroyed
    // on the thread it now belongs to, as its destructor demands.
    QObject::connect(&thread, &QThread::finished, provider, &QObject::deleteLater);
    thread.quit();
    // Waits until the provider is gone and the thread has ended; destroying a QThread that still
    // runs aborts the program.
    ASSERT_TRUE(thread.wait(30000));
}

TEST_F(Property_provider, a_process_that_leaves_has_saved_its_changes)
{
    struct Case {
        QString mode;
        QString key;
        QJsonValue value;
    };
    // Quitting flushes the pending save; without an application object there is none pending.
    std::vector<Case> const cases = {
        { u"quit"_s, u"count"_s, QJsonValue(42) },
        { u"bare"_s, u"bare"_s, QJsonValue(1) },
    };
    for (Case const& item : cases) {
        SCOPED_TRACE(item.mode.toStdString());
        // A folder for each mode, so the file of one child cannot satisfy the check of the other.
        QTemporaryDir folder;
        ASSERT_TRUE(folder.isValid());
        QProcess child;
        // The child program's path is fixed at build time by the macro. It gets the mode and the
        // folder, and the result is judged by its exit code and the file it leaves.
        child.start(QStringLiteral(KZR_PROPERTY_PROVIDER_CHILD), { item.mode, folder.path() });
        ASSERT_TRUE(child.waitForFinished(60000));
        ASSERT_EQ(child.exitStatus(), QProcess::NormalExit);
        ASSERT_EQ(child.exitCode(), 0) << child.readAllStandardError().toStdString();
        std::optional<QJsonObject> const saved = read_object(folder.filePath(u"ui_state.json"_s));
        ASSERT_TRUE(saved.has_value());
        EXPECT_EQ(saved->value(item.key), item.value);
    }
}

// Each round starts a child that keeps saving, kills it at a random point and checks that the file
// is complete. The rounds share one folder, so the later ones interrupt the replacement of a file
// that already exists.
TEST_F(Property_provider, a_killed_writer_never_leaves_a_torn_file)
{
    QString const file = path(u"ui_state.json"_s);
    int last_reported = -1;
    for (int round = 0; round < 6; ++round) {
        SCOPED_TRACE(round);
        QProcess child;
        child.start(QStringLiteral(KZR_PROPERTY_PROVIDER_CHILD), { u"saves"_s, m_folder.path() });
        ASSERT_TRUE(child.waitForStarted(30000));
        // Killed somewhere in its stream of saves, mid-write as often as not.
        int const wanted = 2 + static_cast<int>(QRandomGenerator::global()->bounded(40));
        QByteArray output;
        // Also ends if the child stops by itself, so an early crash does not hang the test.
        while (output.count('\n') < wanted && child.state() == QProcess::Running) {
            child.waitForReadyRead(1000);
            output += child.readAllStandardOutput();
        }
        child.kill();
        ASSERT_TRUE(child.waitForFinished(30000));
        // Picks up lines the child printed before it died that had not been read yet; without them
        // the reported number could be too low.
        output += child.readAllStandardOutput();
        QList<QByteArray> const lines = output.trimmed().split('\n');
        ASSERT_FALSE(lines.isEmpty());
        // The number starts after the first six characters of the line.
        int const reported = lines.last().mid(6).toInt();

        // Whole, and at least as new as the last save the child reported done.
        std::optional<QJsonObject> const saved = read_object(file);
        ASSERT_TRUE(saved.has_value()) << read_bytes(file).left(200).toStdString();
        // A missing or non-numeric entry gives -1, which fails against any reported number from 0
        // up.
        int const sequence = saved->value(u"sequence"_s).toInt(-1);
        // Not an equality: the child may have finished a further save and been killed before it
        // could report it.
        EXPECT_GE(sequence, reported);
        // The length follows from the sequence number, so a file mixing two saves would not fit.
        // For sequence 65 it is 1000 + 1 * 997 = 1997, and the longest is 1000 + 63 * 997 = 63811.
        EXPECT_EQ(saved->value(u"blob"_s).toString().size(), 1000 + (sequence % 64) * 997);
        EXPECT_GE(reported, 0);
        last_reported = reported;

        // The next start reads it.
        KZR_property_provider provider;
        // Given the folder, the provider resolves to the same ui_state.json. It changes nothing,
        // so it has nothing to save when the round ends.
        provider.set_persistence_path(m_folder.path());
        EXPECT_EQ(provider.persistence_state(), KZR_property_provider::active);
    }
    EXPECT_GE(last_reported, 0);
}

} // namespace
