// Plugin parameter files in temporary plugin folders: the scan, includes, value text, runtime
// control validation and restart metadata.
#include "kzr_framework/services/plugin_parameters/plugin_parameters.h"
#include "kzr_logger/kzr_logger.h"

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QTemporaryDir>

#include <gtest/gtest.h>
#include <limits>
#include <ostream>
#include <utility>

// Readable failures: texts instead of their code units.
QT_BEGIN_NAMESPACE
inline void PrintTo(QString const& text, std::ostream* out)
{
    *out << '"' << text.toStdString() << '"';
}
QT_END_NAMESPACE

namespace {

using namespace Qt::StringLiterals;

// One log entry reduced to what the tests compare: its level and its text without the logger's own
// prefix.
struct Logged {
    Log_entry::Level level;
    QString message;
};

// Collects what the functions log while it lives.
class Log_capture {
public:
    // The lambda holds `this`, and the connection names no receiver object, so Qt calls it
    // directly in the thread that logs and will not end it by itself. The capture must therefore
    // stay at one address and disconnect before it dies.
    Log_capture()
    {
        m_connection = QObject::connect(
            KZR_logger::instance(), &KZR_logger::entry_recorded, [this](Log_entry const& entry) {
                // The first `meta_length` characters are the logger's prefix. Cutting them off
                // lets a test compare whole messages with plain literals.
                m_entries.append({ entry.level, entry.text.mid(entry.meta_length) });
            });
    }
    // Runs before the members are destroyed, so no late entry can be appended to a list that is
    // already gone.
    ~Log_capture() { QObject::disconnect(m_connection); }
    // A copy would share the connection handle while new entries still went to the first object,
    // and destroying either one would end the capture.
    Log_capture(Log_capture const&) = delete;
    Log_capture& operator=(Log_capture const&) = delete;

    // Entries of one level in the order they were logged. Other levels are skipped, so extra debug
    // output does not disturb a test that asks for warnings.
    [[nodiscard]] QStringList messages(Log_entry::Level level) const
    {
        QStringList texts;
        for (Logged const& entry : m_entries) {
            if (entry.level == level)
                texts.append(entry.message);
        }
        return texts;
    }
    // Warnings come first and errors after them, whatever their order in time. A test that expects
    // both levels must list them that way. An empty result means that neither was logged.
    [[nodiscard]] QStringList problems() const
    {
        return messages(Log_entry::warning) + messages(Log_entry::error);
    }

private:
    QMetaObject::Connection m_connection;
    QList<Logged> m_entries;
};

// A temporary root with the plugins directory one level below it, deleted together with the
// object. The extra level leaves room for files beside the plugins directory. Nothing creates that
// directory until the first `write`, so a fresh object also stands for a missing one.
class Plugin_folder {
public:
    // EXPECT and not ASSERT, because ASSERT returns from the function and googletest does not
    // allow that in a constructor.
    Plugin_folder() { EXPECT_TRUE(m_root.isValid()); }

    [[nodiscard]] QString dir() const { return m_root.filePath(u"plugins"_s); }

    // Creates the missing parent directories and replaces a file that is already there. A failing
    // ASSERT leaves only this helper: the test is marked as failed but goes on. The data reaches
    // the disk when `file` closes at the end of the scope, so a reader called afterwards sees all
    // of it.
    void write(QString const& relative, QByteArray const& content) const
    {
        QString const path = QDir(dir()).filePath(relative);
        ASSERT_TRUE(QDir().mkpath(QFileInfo(path).absolutePath()));
        QFile file(path);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        ASSERT_EQ(file.write(content), content.size());
    }
    // A plugin with its library; `name` may be "common" or a plugin only included by others.
    void plugin(QString const& name, QByteArray const& parameters) const
    {
        write(name + u"/parameters.json"_s, parameters);
        // The library is three bytes of text and could not be loaded. It is enough here because
        // the functions under test only need the file to be present.
        write(name + u"/"_s + name + u".so"_s, "ELF");
    }
    // Outside the plugins directory, beside it.
    void write_outside(QString const& relative, QByteArray const& content) const
    {
        // Resolved against the root and not against `dir()`: "outside/x" lands where
        // "../outside/x" would lead from the plugins directory.
        QString const path = m_root.filePath(relative);
        ASSERT_TRUE(QDir().mkpath(QFileInfo(path).absolutePath()));
        QFile file(path);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        ASSERT_EQ(file.write(content), content.size());
    }

private:
    QTemporaryDir m_root;
};

// Names in record order with duplicates kept, so a test can check both the order of includes and
// repeated reads. An entry that is not an object, or has no name, shows up as an empty string.
QStringList parameter_names(QVariantMap const& record)
{
    QStringList names;
    for (QVariant const& entry : record.value(u"parameters"_s).toList())
        names.append(entry.toMap().value(u"name"_s).toString());
    return names;
}

// Going through the JSON parser gives the controls the same variant types a parameter file would:
// maps, numbers, strings and a null value. Broken test text is reported, and the result is then an
// empty list.
QVariantList json_list(QByteArray const& text)
{
    QJsonParseError error;
    QJsonDocument const document = QJsonDocument::fromJson(text, &error);
    EXPECT_EQ(error.error, QJsonParseError::NoError) << text.constData();
    return document.array().toVariantList();
}

class Plugin_parameters : public ::testing::Test {
protected:
    // Switches off the file and stderr output of the logger, which is one shared instance.
    // `Log_capture` listens to the signal instead and still gets the entries.
    void SetUp() override
    {
        KZR_logger* const logger = KZR_logger::instance();
        logger->set_file_logging_enabled(false);
        logger->set_stderr_logging_enabled(false);
    }
};

// Five neighbours, one record. "common" has both files but is there for other plugins to include;
// "no_library" and "no_file" each lack one half; the loose file is not a directory.
TEST_F(Plugin_parameters, scan_finds_plugins_with_library_and_file_and_never_common)
{
    Plugin_folder folder;
    folder.plugin(u"common"_s, R"([{"name": "shared"}])");
    folder.plugin(u"a"_s, R"({"includes": ["common"], "parameters": [{"name": "own"}]})");
    folder.write(u"no_library/parameters.json"_s, R"([{"name": "x"}])");
    folder.write(u"no_file/no_file.so"_s, "ELF");
    folder.write(u"loose_file.json"_s, "[]");

    Log_capture log;
    QVariantList const records = kzr::read_all_plugin_parameters(folder.dir());

    ASSERT_EQ(records.size(), 1);
    QVariantMap const record = records[0].toMap();
    EXPECT_EQ(record.value(u"plugin_name"_s).toString(), u"a"_s);
    // In the file of "a" the includes stand before the parameters, yet "own" comes first: the
    // order is set by the reader and not by the place of the keys.
    EXPECT_EQ(parameter_names(record), (QStringList { u"own"_s, u"shared"_s }));
    EXPECT_TRUE(record.value(u"runtime_controls"_s).toList().isEmpty());
    QString const library = kzr::make_plugin_library_path(folder.dir(), u"no_library"_s);
    EXPECT_EQ(library, folder.dir() + u"/no_library/no_library.so"_s);
    // Only the folder with parameters but no library is reported. "no_file" has a library and no
    // parameters, and it is passed over in silence, as are "common" and the loose file.
    EXPECT_EQ(log.problems(),
        (QStringList {
            u"Skipping plugin without runtime library: no_library expected at "_s + library }));
    // The closing message counts the records returned, not the directories looked at.
    EXPECT_EQ(log.messages(Log_entry::debug_info),
        (QStringList { u"Loading plugin parameters from: "_s + folder.dir(),
            u"Loaded 1 plugins from "_s + folder.dir() }));
}

// Nothing is written to the folder here, so its plugins directory does not exist.
TEST_F(Plugin_parameters, scan_of_a_missing_directory_warns_and_gives_nothing)
{
    Plugin_folder folder;
    Log_capture log;
    EXPECT_TRUE(kzr::read_all_plugin_parameters(folder.dir()).isEmpty());
    EXPECT_EQ(
        log.problems(), (QStringList { u"Plugins directory does not exist: "_s + folder.dir() }));
}

// Each case builds its own folder, reads "a" alone and compares the names in order and every
// warning or error. One failing include anywhere in the chain costs "a" its whole record, its own
// entries included.
TEST_F(Plugin_parameters, includes_append_in_order_and_any_failing_include_drops_the_plugin)
{
    struct Case {
        char const* what;
        // Plugins beside "a", each written with a library.
        QList<std::pair<QString, QByteArray>> others;
        QByteArray a;
        QStringList names; // empty: "a" is dropped
        QStringList problems;
    };
    // The temporary path is known only once a case has its folder, so the expected messages carry
    // this mark and the loop puts the real directory in its place.
    QString const root = u"%ROOT%"_s;
    // In the first case "a" gives a1, then its include "b" gives b1 and goes down into "c" for c1
    // and c2, and only then does "d" give d1. In the second, "common" is reached through both "b"
    // and "c" and yields "shared" twice. A repeat is thus a cycle only when a plugin is met again
    // on the chain that led to it, as in a, common, a.
    QList<Case> const cases {
        { "nested includes follow depth first, own entries first",
            { { u"b"_s, R"({"includes": ["c"], "parameters": [{"name": "b1"}]})" },
                { u"c"_s, R"([{"name": "c1"}, {"name": "c2"}])" },
                { u"d"_s, R"([{"name": "d1"}])" } },
            R"({"parameters": [{"name": "a1"}], "includes": ["b", "d"]})",
            { u"a1"_s, u"b1"_s, u"c1"_s, u"c2"_s, u"d1"_s }, {} },
        { "a plugin reached twice without a cycle is read twice",
            { { u"b"_s, R"({"includes": ["common"]})" }, { u"c"_s, R"({"includes": ["common"]})" },
                { u"common"_s, R"([{"name": "shared"}])" } },
            R"({"includes": ["b", "c"]})", { u"shared"_s, u"shared"_s }, {} },
        { "a cycle through common drops the plugin",
            { { u"common"_s, R"({"includes": ["a"], "parameters": [{"name": "shared"}]})" } },
            R"({"includes": ["common"], "parameters": [{"name": "a1"}]})", {},
            { u"Circular include detected for plugin: a"_s } },
        { "a plugin including itself", {}, R"({"includes": ["a"]})", {},
            { u"Circular include detected for plugin: a"_s } },
        { "a missing include", { { u"b"_s, R"({"includes": ["gone"]})" } },
            R"({"includes": ["b"]})", {},
            { u"Plugin parameters file not found: %ROOT%/gone/parameters.json"_s } },
        { "an include that is not JSON", { { u"b"_s, "[{\"name\": " } }, R"({"includes": ["b"]})",
            {}, { u"JSON parse error in %ROOT%/b/parameters.json: unterminated object"_s } },
        { "an include holding a bare number, which the JSON reader refuses as a document",
            { { u"b"_s, "42" } }, R"({"includes": ["b"]})", {},
            { u"JSON parse error in %ROOT%/b/parameters.json: illegal value"_s } },
        { "the parent directory as an include", {}, R"({"includes": [".."]})", {},
            { u"Plugin 'a': include '..' is not a plugin directory name; refusing the file."_s } },
        { "a path out of the plugins directory as an include", {},
            R"({"includes": ["../outside"]})", {},
            { u"Plugin 'a': include '../outside' is not a plugin directory name; refusing the file."_s } },
        { "a nested path as an include", { { u"b"_s, R"([{"name": "b1"}])" } },
            R"({"includes": ["b/../b"]})", {},
            { u"Plugin 'a': include 'b/../b' is not a plugin directory name; refusing the file."_s } },
        { "an empty include, which would name the plugins directory itself", {},
            R"({"includes": [""]})", {},
            { u"Plugin 'a': include '' is not a plugin directory name; refusing the file."_s } },
    };
    for (Case const& test : cases) {
        SCOPED_TRACE(test.what);
        Plugin_folder folder;
        // Reachable only by leaving the plugins directory.
        folder.write_outside(u"outside/parameters.json"_s, R"([{"name": "stolen"}])");
        // A parameter file directly in the plugins directory, which is where an empty include name
        // would lead. Its entry must never turn up in a record.
        folder.write(u"parameters.json"_s, R"([{"name": "stolen"}])");
        for (auto const& [name, parameters] : test.others)
            folder.plugin(name, parameters);
        folder.plugin(u"a"_s, test.a);

        Log_capture log;
        // The single lookup is used and not the scan, because the scan would also read the other
        // plugins on their own. With the missing include, "b" would then fail a second time and
        // add another message.
        QVariantMap const record = kzr::read_plugin_parameters(folder.dir(), u"a"_s);
        if (test.names.isEmpty()) {
            EXPECT_TRUE(record.isEmpty());
        } else {
            EXPECT_EQ(record.value(u"plugin_name"_s).toString(), u"a"_s);
            EXPECT_EQ(parameter_names(record), test.names);
        }
        QStringList expected = test.problems;
        expected.replaceInStrings(root, folder.dir());
        // Compared for the successful cases too, so a plugin that loads must do so without a
        // warning.
        EXPECT_EQ(log.problems(), expected);
    }
}

// The path exists, so the failure is told apart from a missing file: the message says that opening
// failed, not that the file was not found.
TEST_F(Plugin_parameters, own_file_that_cannot_be_read_drops_the_plugin_with_an_error)
{
    Plugin_folder folder;
    // A directory where the file should be: it exists but cannot be opened, even as root.
    ASSERT_TRUE(QDir().mkpath(folder.dir() + u"/a/parameters.json"_s));
    folder.write(u"a/a.so"_s, "ELF");
    Log_capture log;
    EXPECT_TRUE(kzr::read_plugin_parameters(folder.dir(), u"a"_s).isEmpty());
    EXPECT_EQ(log.problems(),
        (QStringList { u"Failed to open plugin parameters file: "_s + folder.dir()
            + u"/a/parameters.json"_s }));
}

// A refused name gives the same empty map as a plugin that does not exist. "a/." leads to a real
// plugin directory and is refused all the same, so the name itself is judged and not the place it
// resolves to. "common" is refused although both its files are there.
TEST_F(Plugin_parameters, single_lookup_refuses_names_that_are_not_plugin_directories)
{
    Plugin_folder folder;
    folder.plugin(u"common"_s, R"([{"name": "shared"}])");
    folder.write_outside(u"outside/parameters.json"_s, R"([{"name": "stolen"}])");
    folder.write_outside(u"outside/outside.so"_s, "ELF");
    folder.plugin(u"a"_s, R"([{"name": "a1"}])");

    for (QString const& name :
        { u""_s, u"  "_s, u"common"_s, u"../outside"_s, u".."_s, u"a/."_s, u"missing"_s }) {
        SCOPED_TRACE(name.toStdString());
        EXPECT_TRUE(kzr::read_plugin_parameters(folder.dir(), name).isEmpty());
    }
    // The other argument can be unusable as well: first an empty directory, then a path that names
    // a file.
    EXPECT_TRUE(kzr::read_plugin_parameters(QString(), u"a"_s).isEmpty());
    EXPECT_TRUE(kzr::read_plugin_parameters(folder.dir() + u"/a/a.so"_s, u"a"_s).isEmpty());
    // The counter-check: the same folder does yield "a" under its plain name, so the empty results
    // above come from the refusals and not from a broken setup.
    EXPECT_EQ(parameter_names(kzr::read_plugin_parameters(folder.dir(), u"a"_s)),
        (QStringList { u"a1"_s }));
    // Now the outside file does hold a metadata object. A metadata reader that followed the path
    // would return it, so an empty result shows that this entry point checks names too.
    folder.write_outside(u"outside/parameters.json"_s, R"({"metadata": {"max_auto_restarts": 3}})");
    EXPECT_TRUE(kzr::read_plugin_metadata_object(folder.dir(), u"../outside"_s).isEmpty());
}

// Parameters are merged from includes but runtime controls are not. "a" gives an object where an
// array belongs: it gets a warning and no controls but keeps its record. "b" gives a proper array
// and ends up with its own control alone, without "hidden" from "common".
TEST_F(Plugin_parameters, runtime_controls_come_only_from_the_plugins_own_array)
{
    Plugin_folder folder;
    folder.plugin(u"common"_s,
        R"({"runtime_controls": [{"name": "hidden", "label": "H", "type": "string", "default_value": ""}]})");
    folder.plugin(u"a"_s, R"({"includes": ["common"], "runtime_controls": {"name": "x"}})");
    folder.plugin(u"b"_s,
        R"({"includes": ["common"], "runtime_controls": [{"name": "level", "label": "Level", "type": "integer", "default_value": 3}]})");

    Log_capture log;
    QVariantMap const a = kzr::read_plugin_parameters(folder.dir(), u"a"_s);
    EXPECT_EQ(a.value(u"plugin_name"_s).toString(), u"a"_s);
    EXPECT_TRUE(a.value(u"runtime_controls"_s).toList().isEmpty());
    // Checked before "b" is read, because the same capture would pick up messages about "b" as
    // well.
    EXPECT_EQ(log.problems(),
        (QStringList { u"Plugin 'a': 'runtime_controls' must be an array; ignoring."_s }));

    QVariantList const b_controls =
        kzr::read_plugin_parameters(folder.dir(), u"b"_s).value(u"runtime_controls"_s).toList();
    ASSERT_EQ(b_controls.size(), 1);
    EXPECT_EQ(b_controls[0].toMap().value(u"name"_s).toString(), u"level"_s);
    EXPECT_FALSE(b_controls[0].toMap().contains(u"__suppressed"_s));
}

// "a" has no parameters of its own, so "rate" can only come from "common". The collision is found
// because the set of init names is taken from the merged list and not just from the plugin's own
// file.
TEST_F(Plugin_parameters, controls_colliding_with_init_parameters_of_includes_are_suppressed)
{
    Plugin_folder folder;
    // An entry with an empty name and one that is no object at all. Neither offers a name to
    // collide with, and neither may cost the plugin its record.
    folder.plugin(u"common"_s, R"([{"name": "rate"}, {"name": ""}, "loose"])");
    folder.plugin(u"a"_s,
        R"({"includes": ["common"], "runtime_controls": [{"name": "rate", "label": "Rate", "type": "float", "default_value": 1.5}]})");
    QVariantList const controls =
        kzr::read_plugin_parameters(folder.dir(), u"a"_s).value(u"runtime_controls"_s).toList();
    ASSERT_EQ(controls.size(), 1);
    EXPECT_EQ(controls[0].toMap().value(u"__suppressed_reason"_s).toString(),
        u"name 'rate' collides with an init parameter"_s);
}

// "options", "default" and "range" become text, while a list under another key stays a list.
// Nested lists are flattened into the same separator: [1, 2.5, [3, 4]] gives "1, 2.5, 3, 4".
// Entries that are not objects pass through unchanged.
TEST_F(Plugin_parameters, parameter_values_get_their_text_form)
{
    Plugin_folder folder;
    folder.plugin(u"a"_s,
        R"([{"name": "mode", "options": ["fast", "slow"], "default": true, "range": [1, 2.5, [3, 4]], "other": [1]}, 7, "plain"])");
    QVariantList const parameters =
        kzr::read_plugin_parameters(folder.dir(), u"a"_s).value(u"parameters"_s).toList();
    ASSERT_EQ(parameters.size(), 3);
    QVariantMap const mode = parameters[0].toMap();
    EXPECT_EQ(mode.value(u"options"_s), QVariant(u"fast, slow"_s));
    EXPECT_EQ(mode.value(u"default"_s), QVariant(u"true"_s));
    EXPECT_EQ(mode.value(u"range"_s), QVariant(u"1, 2.5, 3, 4"_s));
    EXPECT_EQ(mode.value(u"other"_s).toList().size(), 1);
    EXPECT_EQ(parameters[1].toLongLong(), 7);
    EXPECT_EQ(parameters[2].toString(), u"plain"_s);

    struct Case {
        QVariant value;
        QString text;
    };
    // A null has an empty text, but inside a list it still takes its place: true, "x" and null
    // give "true, x, " with the separator at the end.
    QList<Case> const cases {
        { QVariant(), QString() },
        { QVariant::fromValue(nullptr), QString() },
        { QVariant(false), u"false"_s },
        { QVariant(QStringList { u"a"_s, u"b"_s }), u"a, b"_s },
        { QVariant(QVariantList { true, u"x"_s, QVariant() }), u"true, x, "_s },
        { QVariant(42), u"42"_s },
        { QVariant(0.25), u"0.25"_s },
    };
    for (Case const& test : cases)
        EXPECT_EQ(kzr::plugin_parameter_value_to_string(test.value), test.text)
            << test.text.toStdString();
    // A bare number is handed back as a number, like the entry 7 above; it is the values inside an
    // object that get a text form.
    EXPECT_EQ(kzr::normalize_plugin_parameter(QVariant(3)), QVariant(3));
}

// For each broken control the test checks four things: it stays in the list, it carries both
// marks, the members it came with are unchanged, and exactly one warning names it. A control is
// reported with one reason even if more than one rule could apply.
TEST_F(Plugin_parameters, every_broken_runtime_control_is_kept_suppressed_with_its_reason)
{
    struct Case {
        QByteArray control;
        QString reason;
        // The name as the warning shows it. A missing or blank name, or an entry that is no
        // object, appears as "(unnamed)".
        QString logged_name;
    };
    // One character over the limit of 64, so the name fails by its length alone.
    QString const long_name(65, u'n');
    // An enum index counts only the options that are not empty. With ["", "low", "high"], "low" is
    // 0 and "high" is 1, so the default 2 matches nothing although the raw array has a third
    // element; ["", ""] counts as no options at all. Type names must match exactly, in case and
    // spacing. "nan" is refused for a float even though Qt can parse it. The integer
    // 9007199254740992 is 2^53, one past the limit.
    QList<Case> const cases {
        { R"("not an object")", u"entry is not a JSON object"_s, u"(unnamed)"_s },
        { R"({"name": "  ", "label": "L", "type": "string", "default_value": ""})",
            u"missing 'name'"_s, u"(unnamed)"_s },
        { R"({"label": "L", "type": "string", "default_value": ""})", u"missing 'name'"_s,
            u"(unnamed)"_s },
        { R"({"name": "x", "label": " ", "type": "string", "default_value": ""})",
            u"missing 'label'"_s, u"x"_s },
        { R"({"name": "x", "label": "L", "default_value": ""})", u"missing 'type'"_s, u"x"_s },
        { R"({"name": "x", "label": "L", "type": "string"})", u"missing 'default_value'"_s,
            u"x"_s },
        { R"({"name": "9x", "label": "L", "type": "string", "default_value": ""})",
            u"name '9x' is not a valid identifier (regex [A-Za-z_][A-Za-z0-9_]*, max 64 chars)"_s,
            u"9x"_s },
        { R"({"name": "a-b", "label": "L", "type": "string", "default_value": ""})",
            u"name 'a-b' is not a valid identifier (regex [A-Za-z_][A-Za-z0-9_]*, max 64 chars)"_s,
            u"a-b"_s },
        { R"({"name": "__x", "label": "L", "type": "string", "default_value": ""})",
            u"name '__x' uses reserved prefix '__'"_s, u"__x"_s },
        { R"({"name": "x", "label": "L", "type": "path", "default_value": ""})",
            u"type 'path' is not allowed as a runtime control (init-only)"_s, u"x"_s },
        { R"({"name": "x", "label": "L", "type": "file", "default_value": ""})",
            u"type 'file' is not allowed as a runtime control (init-only)"_s, u"x"_s },
        { R"({"name": "x", "label": "L", "type": "Bool", "default_value": true})",
            u"type 'Bool' is not one of {bool, integer, float, string, enum}"_s, u"x"_s },
        { R"({"name": "x", "label": "L", "type": " bool", "default_value": true})",
            u"type ' bool' is not one of {bool, integer, float, string, enum}"_s, u"x"_s },
        { R"({"name": "init_rate", "label": "L", "type": "float", "default_value": 1})",
            u"name 'init_rate' collides with an init parameter"_s, u"init_rate"_s },
        { R"({"name": "x", "label": "L", "type": "enum", "options": ["", ""], "default_value": 0})",
            u"enum entry has empty 'options' array"_s, u"x"_s },
        { R"({"name": "x", "label": "L", "type": "enum", "default_value": 0})",
            u"enum entry has empty 'options' array"_s, u"x"_s },
        { R"({"name": "x", "label": "L", "type": "enum", "options": ["", "low", "high"], "default_value": "medium"})",
            u"enum default_value 'medium' does not match any option"_s, u"x"_s },
        { R"({"name": "x", "label": "L", "type": "enum", "options": ["low", "high"], "default_value": "Low"})",
            u"enum default_value 'Low' does not match any option"_s, u"x"_s },
        { R"({"name": "x", "label": "L", "type": "enum", "options": ["", "low", "high"], "default_value": 2})",
            u"enum default_value '2' does not match any option"_s, u"x"_s },
        { R"({"name": "x", "label": "L", "type": "enum", "options": ["low"], "default_value": -1})",
            u"enum default_value '-1' does not match any option"_s, u"x"_s },
        { R"({"name": "x", "label": "L", "type": "enum", "options": ["low", "high"], "default_value": 0.5})",
            u"enum default_value '0.5' does not match any option"_s, u"x"_s },
        { R"({"name": "x", "label": "L", "type": "enum", "options": ["low", "high"], "default_value": true})",
            u"enum default_value 'true' does not match any option"_s, u"x"_s },
        { R"({"name": "x", "label": "L", "type": "enum", "options": ["low"], "default_value": null})",
            u"enum default_value '' does not match any option"_s, u"x"_s },
        { R"({"name": "x", "label": "L", "type": "bool", "default_value": "yes"})",
            u"default_value is not compatible with type 'bool'"_s, u"x"_s },
        { R"({"name": "x", "label": "L", "type": "bool", "default_value": 1})",
            u"default_value is not compatible with type 'bool'"_s, u"x"_s },
        { R"({"name": "x", "label": "L", "type": "bool", "default_value": null})",
            u"default_value is not compatible with type 'bool'"_s, u"x"_s },
        { R"({"name": "x", "label": "L", "type": "float", "default_value": "fast"})",
            u"default_value is not compatible with type 'float'"_s, u"x"_s },
        { R"({"name": "x", "label": "L", "type": "float", "default_value": "nan"})",
            u"default_value is not compatible with type 'float'"_s, u"x"_s },
        { R"({"name": "x", "label": "L", "type": "float", "default_value": true})",
            u"default_value is not compatible with type 'float'"_s, u"x"_s },
        { R"({"name": "x", "label": "L", "type": "string", "default_value": 5})",
            u"default_value is not compatible with type 'string'"_s, u"x"_s },
        { R"({"name": "x", "label": "L", "type": "string", "default_value": null})",
            u"default_value is not compatible with type 'string'"_s, u"x"_s },
        { R"({"name": "x", "label": "L", "type": "integer", "default_value": 9007199254740992})",
            u"default_value is not an integer in the exact JSON integer range"_s, u"x"_s },
        { R"({"name": "x", "label": "L", "type": "integer", "default_value": -9007199254740992})",
            u"default_value is not an integer in the exact JSON integer range"_s, u"x"_s },
        { R"({"name": "x", "label": "L", "type": "integer", "default_value": 2.5})",
            u"default_value is not an integer in the exact JSON integer range"_s, u"x"_s },
        { R"({"name": "x", "label": "L", "type": "integer", "default_value": "12a"})",
            u"default_value is not an integer in the exact JSON integer range"_s, u"x"_s },
        { R"({"name": "x", "label": "L", "type": "integer", "default_value": true})",
            u"default_value is not an integer in the exact JSON integer range"_s, u"x"_s },
    };
    QList<Case> all = cases;
    all.append({ "{\"name\": \"" + long_name.toUtf8()
            + R"(", "label": "L", "type": "string", "default_value": ""})",
        u"name '%1' is not a valid identifier (regex [A-Za-z_][A-Za-z0-9_]*, max 64 chars)"_s.arg(
            long_name),
        long_name });

    for (Case const& test : all) {
        SCOPED_TRACE(test.control.constData());
        QVariantList controls = json_list("[" + test.control + "]");
        // Taken before the call, because validation rewrites the list in place and the comparison
        // below needs the entry as it was given.
        QVariant const before = controls[0];
        Log_capture log;
        // The result is true although the only control is broken, so a caller must not read it as
        // a verdict on the controls. The marks in the list carry that.
        EXPECT_TRUE(kzr::validate_runtime_controls(controls, { u"init_rate"_s }, u"p"_s));
        ASSERT_EQ(controls.size(), 1);
        QVariantMap const checked = controls[0].toMap();
        EXPECT_EQ(checked.value(u"__suppressed"_s), QVariant(true));
        EXPECT_EQ(checked.value(u"__suppressed_reason"_s).toString(), test.reason);
        // Every member the file gave is kept as given.
        if (before.metaType().id() == QMetaType::QVariantMap) {
            QVariantMap const given = before.toMap();
            for (auto it = given.begin(); it != given.end(); ++it)
                EXPECT_EQ(checked.value(it.key()), it.value()) << it.key().toStdString();
            // The two marks are the only additions. A suppressed control gets no other new
            // members, and its default stays as it was, for example "yes" for a bool.
            EXPECT_EQ(checked.size(), given.size() + 2);
        } else {
            EXPECT_EQ(checked,
                (QVariantMap { { u"name"_s, u"(unnamed)"_s }, { u"label"_s, u"(invalid entry)"_s },
                    { u"type"_s, u"string"_s }, { u"__suppressed"_s, true },
                    { u"__suppressed_reason"_s, test.reason } }));
        }
        EXPECT_EQ(log.problems(),
            (QStringList { u"Runtime control suppressed: plugin='p' name='%1' reason: %2"_s.arg(
                test.logged_name, test.reason) }));
    }
}

TEST_F(Plugin_parameters, accepted_controls_keep_a_normalised_default)
{
    struct Case {
        QByteArray control;
        QVariant default_value;
    };
    // Text for a bool is trimmed and read without regard to case, so " 1 " becomes true, and "-42"
    // for an integer becomes a number. A float keeps what it was given once it is known to parse:
    // "2.5e3" stays text. An enum default also stays as it is, whether index or option; the option
    // 2 is matched by the text "2".
    QList<Case> const cases {
        { R"({"name": "x", "label": "L", "type": "bool", "default_value": false})", false },
        { R"({"name": "x", "label": "L", "type": "bool", "default_value": " 1 "})", true },
        { R"({"name": "x", "label": "L", "type": "bool", "default_value": "TRUE"})", true },
        { R"({"name": "x", "label": "L", "type": "bool", "default_value": "0"})", false },
        { R"({"name": "x", "label": "L", "type": "bool", "default_value": "False"})", false },
        { R"({"name": "x", "label": "L", "type": "float", "default_value": 0.5})", 0.5 },
        { R"({"name": "x", "label": "L", "type": "float", "default_value": 3})", qlonglong(3) },
        { R"({"name": "x", "label": "L", "type": "float", "default_value": "2.5e3"})", u"2.5e3"_s },
        { R"({"name": "x", "label": "L", "type": "string", "default_value": ""})", u""_s },
        { R"({"name": "x", "label": "L", "type": "integer", "default_value": 2.0})", qlonglong(2) },
        { R"({"name": "x", "label": "L", "type": "integer", "default_value": 9007199254740991})",
            qlonglong(9007199254740991) },
        { R"({"name": "x", "label": "L", "type": "integer", "default_value": -9007199254740991})",
            qlonglong(-9007199254740991) },
        { R"({"name": "x", "label": "L", "type": "integer", "default_value": "-42"})",
            qlonglong(-42) },
        { R"({"name": "x", "label": "L", "type": "enum", "options": ["", "low", "high"], "default_value": 1})",
            qlonglong(1) },
        { R"({"name": "x", "label": "L", "type": "enum", "options": ["low", "high"], "default_value": 1.0})",
            1.0 },
        { R"({"name": "x", "label": "L", "type": "enum", "options": ["low", "high"], "default_value": "high"})",
            u"high"_s },
        { R"({"name": "x", "label": "L", "type": "enum", "options": [1, 2], "default_value": "2"})",
            u"2"_s },
        { R"({"name": "_X9", "label": "L", "type": "string", "default_value": "v"})", u"v"_s },
    };
    for (Case const& test : cases) {
        SCOPED_TRACE(test.control.constData());
        QVariantList controls = json_list("[" + test.control + "]");
        Log_capture log;
        EXPECT_TRUE(kzr::validate_runtime_controls(controls, { u"init_rate"_s }, u"p"_s));
        QVariantMap const checked = controls[0].toMap();
        EXPECT_FALSE(checked.contains(u"__suppressed"_s));
        // QVariant compares numbers of different types by value, so this tells text from a number
        // or a bool, but not 2.0 from 2.
        EXPECT_EQ(checked.value(u"default_value"_s), test.default_value);
        EXPECT_TRUE(log.problems().isEmpty());
    }
}

// The controls are taken in list order, and only an accepted one claims its name. "Speed" blocks
// "speed" and also "speed__TYPE", without regard to case. "other__type" passes because there is no
// control "other". The first "late" is broken and claims nothing, so the second is accepted and
// then blocks "late__type".
TEST_F(Plugin_parameters, names_are_unique_without_case_and_type_stamps_are_reserved)
{
    QVariantList controls = json_list(R"([
        {"name": "Speed", "label": "S", "type": "integer", "default_value": 1},
        {"name": "speed", "label": "s", "type": "integer", "default_value": 2},
        {"name": "speed__TYPE", "label": "t", "type": "string", "default_value": ""},
        {"name": "other__type", "label": "o", "type": "string", "default_value": ""},
        {"name": "__speed", "label": "b", "type": "string", "default_value": ""},
        {"name": "late", "label": "l", "type": "bool"},
        {"name": "late", "label": "l", "type": "bool", "default_value": true},
        {"name": "late__type", "label": "l", "type": "string", "default_value": ""}
    ])");
    EXPECT_TRUE(kzr::validate_runtime_controls(controls, {}, u"p"_s));
    QStringList reasons;
    for (QVariant const& control : controls)
        reasons.append(control.toMap().value(u"__suppressed_reason"_s).toString());
    // One reason per control, in list order. An empty string stands for an accepted control, which
    // has no reason member.
    EXPECT_EQ(reasons,
        (QStringList { QString(),
            u"name 'speed' duplicates runtime control 'Speed' (names are case-insensitive); rename this control"_s,
            u"name 'speed__TYPE' is reserved for the persisted type stamp of runtime control 'Speed'; rename this control"_s,
            QString(), u"name '__speed' uses reserved prefix '__'"_s, u"missing 'default_value'"_s,
            QString(),
            u"name 'late__type' is reserved for the persisted type stamp of runtime control 'late'; rename this control"_s }));
}

TEST_F(Plugin_parameters, exact_json_integers_stop_at_two_to_the_53_minus_one)
{
    // This is 2^53 − 1. From 2^53 on, a double can no longer hold every integer: 2^53 + 1 rounds
    // to 2^53, so two integers would become the same JSON number.
    qint64 const limit = 9007199254740991LL;
    EXPECT_TRUE(kzr::runtime_control_integer_is_exact_json_integer(limit));
    EXPECT_TRUE(kzr::runtime_control_integer_is_exact_json_integer(-limit));
    EXPECT_FALSE(kzr::runtime_control_integer_is_exact_json_integer(limit + 1));
    EXPECT_FALSE(kzr::runtime_control_integer_is_exact_json_integer(-limit - 1));
    EXPECT_TRUE(kzr::runtime_control_integer_is_exact_json_integer(quint64(limit)));
    EXPECT_FALSE(kzr::runtime_control_integer_is_exact_json_integer(quint64(limit) + 1));
    // Read as a signed number this value would be -1 and pass. The unsigned overload has to
    // compare it without such a conversion.
    EXPECT_FALSE(
        kzr::runtime_control_integer_is_exact_json_integer(std::numeric_limits<quint64>::max()));

    struct Case {
        QVariant value;
        bool exact;
    };
    // A double counts if it is finite, whole and in range, so -3.0 passes and 9007199254740992.0
    // does not. Text must be a plain decimal integer: "1.0" and "0x10" fail. A bool is refused,
    // although QVariant would convert it to 1.
    QList<Case> const cases {
        { QVariant(std::numeric_limits<int>::min()), true },
        { QVariant(std::numeric_limits<uint>::max()), true },
        { QVariant(qlonglong(limit)), true },
        { QVariant(qlonglong(-limit - 1)), false },
        { QVariant(qulonglong(limit)), true },
        { QVariant(qulonglong(limit + 1)), false },
        { QVariant(-3.0), true },
        { QVariant(9007199254740990.0), true },
        { QVariant(9007199254740992.0), false },
        { QVariant(0.5), false },
        { QVariant(std::numeric_limits<double>::infinity()), false },
        { QVariant(std::numeric_limits<double>::quiet_NaN()), false },
        { QVariant(u"9007199254740991"_s), true },
        { QVariant(u"9007199254740992"_s), false },
        { QVariant(u"0x10"_s), false },
        { QVariant(u"1.0"_s), false },
        { QVariant(true), false },
        { QVariant(), false },
    };
    for (Case const& test : cases) {
        // The type name is printed as well, because several rows show the same digits:
        // 9007199254740991 appears as a signed number, an unsigned number and text.
        EXPECT_EQ(
            kzr::runtime_control_integer_variant_is_exact_json_integer(test.value), test.exact)
            << test.value.toString().toStdString() << " " << test.value.typeName();
    }
}

// The flags tell whether a member was given, apart from its value. "  Restart  " becomes "restart"
// and -3 becomes 0 with its flag set, while the absent cooldown is 0 with its flag clear.
TEST_F(Plugin_parameters, restart_metadata_is_read_trimmed_and_clamped)
{
    Plugin_folder folder;
    folder.plugin(
        u"a"_s, R"({"metadata": {"recovery_policy": "  Restart  ", "max_auto_restarts": -3}})");
    // A blank policy counts as not given. The text "5" is not converted and reads as 0, yet its
    // flag is set because the member is there. 99999999999 does not fit into an int and is cut to
    // the largest one.
    folder.plugin(u"b"_s,
        R"({"metadata": {"recovery_policy": " ", "max_auto_restarts": "5", "restart_cooldown_ms": 99999999999}})");
    folder.plugin(u"c"_s, R"({"metadata": []})");
    folder.plugin(u"d"_s, R"([{"metadata": {"max_auto_restarts": 1}}])");
    folder.plugin(u"e"_s, "{");

    kzr::Plugin_runtime_metadata metadata;
    metadata.max_auto_restarts = 7;
    ASSERT_TRUE(kzr::read_plugin_runtime_metadata(folder.dir(), u"a"_s, &metadata));
    EXPECT_EQ(metadata.recovery_policy, u"restart"_s);
    EXPECT_TRUE(metadata.has_recovery_policy);
    EXPECT_EQ(metadata.max_auto_restarts, 0);
    EXPECT_TRUE(metadata.has_max_auto_restarts);
    EXPECT_EQ(metadata.restart_cooldown_ms, 0);
    EXPECT_FALSE(metadata.has_restart_cooldown_ms);

    // The same object is used again without clearing it, so whatever "a" left behind, such as the
    // policy and its flag, has to be reset by the call.
    ASSERT_TRUE(kzr::read_plugin_runtime_metadata(folder.dir(), u"b"_s, &metadata));
    EXPECT_TRUE(metadata.recovery_policy.isEmpty());
    EXPECT_FALSE(metadata.has_recovery_policy);
    EXPECT_EQ(metadata.max_auto_restarts, 0);
    EXPECT_TRUE(metadata.has_max_auto_restarts);
    EXPECT_EQ(metadata.restart_cooldown_ms, std::numeric_limits<int>::max());
    EXPECT_TRUE(metadata.has_restart_cooldown_ms);

    for (QString const& name : { u"c"_s, u"d"_s, u"e"_s, u"missing"_s }) {
        SCOPED_TRACE(name.toStdString());
        // Set on purpose, so the check after the failed call shows that the struct is reset even
        // when there is no metadata to read.
        metadata.has_recovery_policy = true;
        Log_capture log;
        EXPECT_FALSE(kzr::read_plugin_runtime_metadata(folder.dir(), name, &metadata));
        EXPECT_FALSE(metadata.has_recovery_policy);
        // Metadata of the wrong shape, a file that is not valid JSON and a missing plugin are all
        // passed over in silence here, unlike in the parameter reader, which logs a JSON error.
        EXPECT_TRUE(log.problems().isEmpty());
    }
    EXPECT_FALSE(kzr::read_plugin_runtime_metadata(folder.dir(), u"a"_s, nullptr));
    // The raw object still holds -3: raising it to 0 is the work of
    // `read_plugin_runtime_metadata`, not of this function.
    EXPECT_EQ(kzr::read_plugin_metadata_object(folder.dir(), u"a"_s)
                  .value(u"max_auto_restarts"_s)
                  .toInteger(),
        -3);

    // A directory in place of the file, so it exists but cannot be opened. That is the one failure
    // in this test that the metadata reader does log.
    ASSERT_TRUE(QDir().mkpath(folder.dir() + u"/f/parameters.json"_s));
    Log_capture log;
    EXPECT_TRUE(kzr::read_plugin_metadata_object(folder.dir(), u"f"_s).isEmpty());
    EXPECT_EQ(log.problems(),
        (QStringList { u"Failed to open plugin parameters file: "_s + folder.dir()
            + u"/f/parameters.json"_s }));
}

} // namespace
