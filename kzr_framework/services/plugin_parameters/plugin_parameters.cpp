/*
 * Turns the parameters.json files below a plugins directory into variant records holding a
 * plugin's name, init parameters and runtime controls. The full scan and the single lookup share
 * one path: check the name, the file and the library, read the file with its includes, then
 * validate the controls against the init names gathered on the way. A control that fails stays in
 * the list, marked with a reason, while a broken file or include drops the whole plugin. Restart
 * metadata takes a separate route that looks at the plugin's own file only and ignores includes.
 * Nothing read is kept between calls.
 */
#include "kzr_framework/services/plugin_parameters/plugin_parameters.h"

#include "kzr_logger/log_stream.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QHash>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonParseError>
#include <QJsonValue>
#include <QRegularExpression>
#include <QStringList>

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <utility>

using namespace Qt::StringLiterals;

namespace {

// This is 2^53 − 1. Up to here a double holds each integer exactly; beyond it neighbours merge,
// for example 2^53 + 1 becomes 2^53.
constexpr qint64 exact_json_integer_limit = 9007199254740991LL;
constexpr int max_control_name_length = 64;

Log_stream ls_debug_info()
{
    return Log_stream(Log_entry::debug_info, true, std::string(), 0);
}

// Callers must have checked `name` with is_plain_directory_name first: QDir::filePath returns an
// absolute name unchanged and does not resolve "..". For "/p" and "foo" the result is
// "/p/foo/parameters.json".
QString parameters_file_path(QString const& plugins_dir, QString const& name)
{
    return QDir(plugins_dir).filePath(name + u"/parameters.json"_s);
}

// A name from a file or a caller becomes a path below the plugins directory: only a single plain
// directory name may, so that no include or lookup can reach outside it.
bool is_plain_directory_name(QString const& name)
{
    // Only the exact names "." and ".." are refused, so a directory such as "..foo" or "my plugin"
    // still passes.
    return !name.isEmpty() && name != u"."_s && name != u".."_s && !name.contains(u'/')
        && !name.contains(u'\\') && !name.contains(QChar(0));
}

// Order and duplicates are kept. Elements that are not objects pass through unchanged, so users of
// the list must check the type of an entry before treating it as a map.
QVariantList normalized_entries(QJsonArray const& array)
{
    QVariantList entries;
    entries.reserve(array.size());
    for (QJsonValue const& element : array)
        entries.append(kzr::normalize_plugin_parameter(element.toVariant()));
    return entries;
}

// Keeps a name in the set for as long as its file is being read and removes it on every return
// path. The set therefore holds just the current include chain: if a includes b and c, and both
// include d, d is read twice and is not taken for a cycle. Copying is disabled because the copy's
// destructor would remove the name too early.
class Reading_guard {
public:
    Reading_guard(QSet<QString>& reading, QString name)
        : m_reading(reading)
        , m_name(std::move(name))
    {
        m_reading.insert(m_name);
    }
    ~Reading_guard() { m_reading.remove(m_name); }
    Reading_guard(Reading_guard const&) = delete;
    Reading_guard& operator=(Reading_guard const&) = delete;

private:
    // The set is borrowed and must outlive the guard.
    QSet<QString>& m_reading;
    QString m_name;
};

// Returns the file's own parameters followed by those of its includes, depth first and in listed
// order. One failing include fails the whole read, up through each including file. `ok_out` must
// not be null; it stays false until the last step, so every early return reports failure.
// `controls_out` may be null, and then runtime controls are skipped.
QVariantList read_parameter_file(QString const& plugins_dir, QString const& name,
    QSet<QString>& reading, QVariantList* controls_out, bool* ok_out)
{
    *ok_out = false;
    // This must come before the guard is built, or each name would find itself. It also keeps the
    // outer guard's entry intact when a includes b and b includes a: the third call returns
    // without removing "a".
    if (reading.contains(name)) {
        ls_warning() << "Circular include detected for plugin: " << name;
        return {};
    }
    Reading_guard const guard(reading, name);

    QString const path = parameters_file_path(plugins_dir, name);
    if (!QFileInfo::exists(path)) {
        ls_warning() << "Plugin parameters file not found: " << path;
        return {};
    }
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly | QIODevice::Text)) {
        ls_error() << "Failed to open plugin parameters file: " << path;
        return {};
    }
    QJsonParseError parse_error;
    QJsonDocument const document = QJsonDocument::fromJson(file.readAll(), &parse_error);
    if (parse_error.error != QJsonParseError::NoError) {
        ls_error() << "JSON parse error in " << path << ": " << parse_error.errorString();
        return {};
    }

    QVariantList result;
    QStringList includes;
    if (document.isArray()) {
        result = normalized_entries(document.array());
    } else if (document.isObject()) {
        QJsonObject const object = document.object();
        if (object.contains(u"includes"_s)) {
            // A value that is not an array yields an empty one and so no includes. A null or
            // object element becomes an empty string, which the name check below refuses together
            // with the file.
            for (QJsonValue const& include : object.value(u"includes"_s).toArray())
                includes.append(include.toVariant().toString());
        }
        if (object.contains(u"parameters"_s))
            result = normalized_entries(object.value(u"parameters"_s).toArray());
        // Controls are appended before the includes are followed, so the list may already be
        // filled when the read fails; the caller has to discard it then.
        if (controls_out != nullptr && object.contains(u"runtime_controls"_s)) {
            QJsonValue const controls = object.value(u"runtime_controls"_s);
            if (controls.isArray()) {
                for (QJsonValue const& control : controls.toArray())
                    controls_out->append(control.toVariant());
            } else {
                ls_warning() << "Plugin '" << name
                             << "': 'runtime_controls' must be an array; ignoring.";
            }
        }
    } else {
        ls_error() << "Invalid JSON format in " << path << " (expected array or object)";
        return {};
    }

    for (QString const& include : includes) {
        if (!is_plain_directory_name(include)) {
            ls_warning() << "Plugin '" << name << "': include '" << include
                         << "' is not a plugin directory name; refusing the file.";
            return {};
        }
        bool include_ok = false;
        // Passing null for the controls means that includes contribute parameters only; runtime
        // controls come from the plugin's own file.
        QVariantList const included =
            read_parameter_file(plugins_dir, include, reading, nullptr, &include_ok);
        if (!include_ok)
            return {};
        result.append(included);
    }
    *ok_out = true;
    return result;
}

// Builds the record of one plugin; an empty map means there is nothing to list. The directory
// "common" is never a plugin itself, but its file can still be named in an include.
QVariantMap read_plugin_entry(QString const& plugins_dir, QString const& name)
{
    if (name.isEmpty() || name == u"common"_s)
        return {};
    if (!is_plain_directory_name(name)) {
        ls_warning() << "Skipping plugin with a name that is not a directory name: " << name;
        return {};
    }
    // A directory without a parameter file is passed over silently. Testing this before the
    // library keeps such a directory from causing the warning below.
    if (!QFileInfo::exists(parameters_file_path(plugins_dir, name)))
        return {};
    QString const library = kzr::make_plugin_library_path(plugins_dir, name);
    if (!QFileInfo::exists(library)) {
        ls_warning() << "Skipping plugin without runtime library: " << name << " expected at "
                     << library;
        return {};
    }

    QVariantList controls;
    QSet<QString> reading;
    bool ok = false;
    QVariantList const parameters = read_parameter_file(plugins_dir, name, reading, &controls, &ok);
    if (!ok)
        return {};

    // Names from included files count as well, since `parameters` already contains their entries.
    QSet<QString> init_names;
    for (QVariant const& entry : parameters) {
        if (entry.metaType().id() != QMetaType::QVariantMap)
            continue;
        QString const parameter_name = entry.toMap().value(u"name"_s).toString();
        if (!parameter_name.isEmpty())
            init_names.insert(parameter_name);
    }
    // Changes `controls` in place, so it has to run before the record copies the list.
    kzr::validate_runtime_controls(controls, init_names, name);
    return QVariantMap {
        { u"plugin_name"_s, name },
        { u"parameters"_s, parameters },
        { u"runtime_controls"_s, controls },
    };
}

// Adds the two marker keys and leaves the other keys alone. Only the given map changes: a caller
// working on a copy must store it back into the list. `logged_name` is used for the log only.
void suppress(QVariantMap& control, QString const& logged_name, QString const& reason,
    QString const& plugin_name)
{
    control.insert(u"__suppressed"_s, true);
    control.insert(u"__suppressed_reason"_s, reason);
    ls_warning() << "Runtime control suppressed: plugin='" << plugin_name << "' name='"
                 << logged_name << "' reason: " << reason;
}

// Bool is left out on purpose of the type check: a default of true does not count as a number for
// a float control.
bool is_numeric(QVariant const& value)
{
    switch (value.metaType().id()) {
    case QMetaType::Int:
    case QMetaType::UInt:
    case QMetaType::LongLong:
    case QMetaType::ULongLong:
    case QMetaType::Double:
        return true;
    default:
        return false;
    }
}

bool is_string(QVariant const& value)
{
    return value.metaType().id() == QMetaType::QString;
}

// A JSON null counts as missing, but an empty string does not, so "" remains a valid default for a
// string control.
bool is_missing(QVariant const& value)
{
    return !value.isValid() || value.isNull();
}

// The default in the form the control keeps, or nothing when it does not fit the type.
std::optional<QVariant> compatible_default(QString const& type, QVariant const& value)
{
    if (is_missing(value))
        return std::nullopt;
    if (type == u"bool"_s) {
        if (value.metaType().id() == QMetaType::Bool)
            return value;
        // Text is accepted regardless of case and outer blanks, so " TRUE " gives true. The number
        // 1 is refused although the text "1" passes.
        if (is_string(value)) {
            QString const text = value.toString().trimmed().toLower();
            if (text == u"true"_s || text == u"1"_s)
                return QVariant(true);
            if (text == u"false"_s || text == u"0"_s)
                return QVariant(false);
        }
        return std::nullopt;
    }
    if (type == u"float"_s) {
        if (is_numeric(value))
            return value;
        // The text is only tested here: "1.5" is returned as the string it was, not as a number.
        if (is_string(value)) {
            bool ok = false;
            double const number = value.toString().trimmed().toDouble(&ok);
            // "nan" and "inf" parse, but no JSON number can carry them back.
            if (ok && std::isfinite(number))
                return value;
        }
        return std::nullopt;
    }
    if (type == u"string"_s) {
        if (is_string(value))
            return value;
        return std::nullopt;
    }
    // integer
    if (!kzr::runtime_control_integer_variant_is_exact_json_integer(value))
        return std::nullopt;
    if (value.metaType().id() == QMetaType::Double)
        return QVariant(static_cast<qlonglong>(value.toDouble()));
    if (is_string(value))
        return QVariant(value.toString().trimmed().toLongLong());
    if (value.metaType().id() == QMetaType::ULongLong || value.metaType().id() == QMetaType::UInt)
        return QVariant(static_cast<qlonglong>(value.toULongLong()));
    return QVariant(value.toLongLong());
}

// Accepts a list or a single string, which counts as one option. Empty texts are dropped before
// indices are counted: [1, "", "fast"] gives "1" and "fast", so index 1 means "fast".
QStringList enum_options(QVariant const& options)
{
    QStringList texts;
    switch (options.metaType().id()) {
    case QMetaType::QStringList:
        texts = options.toStringList();
        break;
    case QMetaType::QString:
        texts.append(options.toString());
        break;
    case QMetaType::QVariantList:
        for (QVariant const& element : options.toList())
            texts.append(element.toString());
        break;
    default:
        break;
    }
    texts.removeAll(QString());
    return texts;
}

bool enum_default_matches(QVariant const& value, QStringList const& options)
{
    if (is_missing(value))
        return false;
    // A string is compared as an option text, case included, and never read as an index: "0"
    // matches only an option written "0".
    if (is_string(value))
        return options.contains(value.toString());
    // An index must be a whole number: 1.5 or true would otherwise round or convert to one.
    if (!kzr::runtime_control_integer_variant_is_exact_json_integer(value))
        return false;
    // The check above has ruled out fractions, so the cast loses nothing. With three options the
    // indices 0 to 2 pass.
    qlonglong const index = value.metaType().id() == QMetaType::Double
        ? static_cast<qlonglong>(value.toDouble())
        : value.toLongLong();
    return index >= 0 && index < options.size();
}

// The reason the control fails, or nothing; `control` gets its normalised default when it passes.
std::optional<QString> check_control(
    QVariantMap& control, QSet<QString> const& init_names, QHash<QString, QString> const& accepted)
{
    // The checks run in a fixed order and the first failure supplies the reason. The map is
    // written only after the last check, so a refused control keeps its default as it was read.
    QString const name = control.value(u"name"_s).toString();
    QString const label = control.value(u"label"_s).toString();
    QString const type = control.value(u"type"_s).toString();
    if (name.trimmed().isEmpty())
        return u"missing 'name'"_s;
    if (label.trimmed().isEmpty())
        return u"missing 'label'"_s;
    if (type.trimmed().isEmpty())
        return u"missing 'type'"_s;
    // Only the presence of the key is tested; a null default gets past this and is refused by the
    // type checks further down.
    if (!control.contains(u"default_value"_s))
        return u"missing 'default_value'"_s;

    static QRegularExpression const identifier(u"^[A-Za-z_][A-Za-z0-9_]*$"_s);
    if (name.size() > max_control_name_length || !identifier.match(name).hasMatch()) {
        return u"name '%1' is not a valid identifier (regex [A-Za-z_][A-Za-z0-9_]*, max %2 chars)"_s
            .arg(name)
            .arg(max_control_name_length);
    }
    if (name.startsWith(u"__"_s))
        return u"name '%1' uses reserved prefix '%2'"_s.arg(name, u"__"_s);
    // Tested ahead of the general list so that these two types get their own explanation.
    if (type == u"path"_s || type == u"file"_s)
        return u"type '%1' is not allowed as a runtime control (init-only)"_s.arg(type);
    static QStringList const types { u"bool"_s, u"integer"_s, u"float"_s, u"string"_s, u"enum"_s };
    if (!types.contains(type))
        return u"type '%1' is not one of {bool, integer, float, string, enum}"_s.arg(type);
    if (init_names.contains(name))
        return u"name '%1' collides with an init parameter"_s.arg(name);
    // The hash maps the case-folded name to its original spelling. After "Gain" is accepted,
    // "gain" is refused and the message can quote "Gain". Suppressed controls are not in the hash
    // and block no later name.
    auto const earlier = accepted.constFind(name.toCaseFolded());
    if (earlier != accepted.constEnd()) {
        return u"name '%1' duplicates runtime control '%2' (names are case-insensitive); rename this control"_s
            .arg(name, earlier.value());
    }

    QVariant const default_value = control.value(u"default_value"_s);
    // Enums must be settled here, because compatible_default would treat them as integers. Their
    // default stays as given, either an option text or an index.
    if (type == u"enum"_s) {
        QStringList const options = enum_options(control.value(u"options"_s));
        if (options.isEmpty())
            return u"enum entry has empty 'options' array"_s;
        if (!enum_default_matches(default_value, options)) {
            return u"enum default_value '%1' does not match any option"_s.arg(
                kzr::plugin_parameter_value_to_string(default_value));
        }
        return std::nullopt;
    }
    std::optional<QVariant> const normalized = compatible_default(type, default_value);
    if (!normalized) {
        if (type == u"integer"_s)
            return u"default_value is not an integer in the exact JSON integer range"_s;
        return u"default_value is not compatible with type '%1'"_s.arg(type);
    }
    control.insert(u"default_value"_s, *normalized);
    return std::nullopt;
}

} // namespace

namespace kzr {

QVariantList read_all_plugin_parameters(QString const& plugins_dir)
{
    ls_debug_info() << "Loading plugin parameters from: " << plugins_dir;
    QDir const dir(plugins_dir);
    // The empty check is needed as well as exists(): a QDir built from an empty path refers to the
    // current directory.
    if (plugins_dir.isEmpty() || !dir.exists()) {
        ls_warning() << "Plugins directory does not exist: " << plugins_dir;
        return {};
    }
    QVariantList records;
    // Hidden directories are included and the order is whatever the file system delivers, so
    // callers must not rely on sorted records.
    QStringList const names =
        dir.entryList(QDir::Dirs | QDir::Hidden | QDir::NoDotAndDotDot, QDir::NoSort);
    for (QString const& name : names) {
        QVariantMap const record = read_plugin_entry(plugins_dir, name);
        if (!record.isEmpty())
            records.append(record);
    }
    ls_debug_info() << "Loaded " << records.size() << " plugins from " << plugins_dir;
    return records;
}

QVariantMap read_plugin_parameters(QString const& plugins_dir, QString const& plugin_name)
{
    // Trimming serves only the test for a blank name; the name goes on unchanged, and outer blanks
    // are part of the directory looked up.
    if (plugins_dir.isEmpty() || plugin_name.trimmed().isEmpty() || !QFileInfo(plugins_dir).isDir())
        return {};
    return read_plugin_entry(plugins_dir, plugin_name);
}

// Only composes the path, for "/p" and "foo" "/p/foo/foo.so"; whether the file exists is for the
// caller to test.
QString make_plugin_library_path(QString const& plugins_dir, QString const& plugin_name)
{
    return QDir(QDir(plugins_dir).filePath(plugin_name)).filePath(plugin_name + u".so"_s);
}

// Neither a runtime library nor readable includes are required here. A missing file, a parse
// error, a top-level array and an absent "metadata" key all give the same empty object.
QJsonObject read_plugin_metadata_object(QString const& plugins_dir, QString const& plugin_name)
{
    if (!is_plain_directory_name(plugin_name))
        return {};
    QString const path = parameters_file_path(plugins_dir, plugin_name);
    if (!QFileInfo::exists(path))
        return {};
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly | QIODevice::Text)) {
        ls_warning() << "Failed to open plugin parameters file: " << path;
        return {};
    }
    QJsonParseError parse_error;
    QJsonDocument const document = QJsonDocument::fromJson(file.readAll(), &parse_error);
    if (parse_error.error != QJsonParseError::NoError || !document.isObject())
        return {};
    return document.object().value(u"metadata"_s).toObject();
}

// `out` is reset before reading, so after a false return it holds defaults and no values from an
// earlier plugin. True means only that metadata was found; the has_ flags tell which keys were
// given.
bool read_plugin_runtime_metadata(
    QString const& plugins_dir, QString const& plugin_name, Plugin_runtime_metadata* out)
{
    if (out == nullptr)
        return false;
    *out = Plugin_runtime_metadata();
    QJsonObject const metadata = read_plugin_metadata_object(plugins_dir, plugin_name);
    if (metadata.isEmpty())
        return false;

    QString const policy = metadata.value(u"recovery_policy"_s).toString().trimmed().toLower();
    if (!policy.isEmpty()) {
        out->recovery_policy = policy;
        out->has_recovery_policy = true;
    }
    // Counts too large for an int are held at its limit rather than wrapped.
    auto const count = [&metadata](QString const& key, int* value, bool* given) {
        if (!metadata.contains(key))
            return;
        // For example, 3000000000 becomes 2147483647 and −5 becomes 0. The flag lets the caller
        // tell a given 0 from an absent key.
        qint64 const number = metadata.value(key).toInteger(0);
        *value = static_cast<int>(std::clamp<qint64>(number, 0, std::numeric_limits<int>::max()));
        *given = true;
    };
    count(u"max_auto_restarts"_s, &out->max_auto_restarts, &out->has_max_auto_restarts);
    count(u"restart_cooldown_ms"_s, &out->restart_cooldown_ms, &out->has_restart_cooldown_ms);
    return true;
}

// Lists are joined recursively and so flattened: [1, [2, 3]] gives "1, 2, 3". A null element
// leaves an empty place, as in "1, , 2".
QString plugin_parameter_value_to_string(QVariant const& value)
{
    if (is_missing(value))
        return {};
    switch (value.metaType().id()) {
    case QMetaType::Bool:
        return value.toBool() ? u"true"_s : u"false"_s;
    case QMetaType::QStringList:
        return value.toStringList().join(u", "_s);
    case QMetaType::QVariantList: {
        QStringList texts;
        for (QVariant const& element : value.toList())
            texts.append(plugin_parameter_value_to_string(element));
        return texts.join(u", "_s);
    }
    default:
        return value.toString();
    }
}

// Turns three keys of an object into text, for example the options ["a", "b"] into "a, b"; absent
// keys are not added. Text stays as it is, so a second pass changes nothing.
QVariant normalize_plugin_parameter(QVariant const& value)
{
    if (value.metaType().id() != QMetaType::QVariantMap)
        return value;
    QVariantMap map = value.toMap();
    for (QString const& key : { u"options"_s, u"default"_s, u"range"_s }) {
        auto const found = map.find(key);
        if (found != map.end())
            *found = plugin_parameter_value_to_string(*found);
    }
    return map;
}

// Keeps the length and order of the list, and marks failing entries instead of removing them. Two
// passes are needed because "x__type" may stand before "x", and the set of accepted names is
// complete only after the first.
bool validate_runtime_controls(
    QVariantList& controls, QSet<QString> const& init_names, QString const& plugin_name)
{
    QHash<QString, QString> accepted;
    for (QVariant& element : controls) {
        if (element.metaType().id() != QMetaType::QVariantMap) {
            QVariantMap replacement {
                { u"name"_s, u"(unnamed)"_s },
                { u"label"_s, u"(invalid entry)"_s },
                { u"type"_s, u"string"_s },
            };
            suppress(replacement, u"(unnamed)"_s, u"entry is not a JSON object"_s, plugin_name);
            element = replacement;
            continue;
        }
        QVariantMap control = element.toMap();
        std::optional<QString> const reason = check_control(control, init_names, accepted);
        QString const name = control.value(u"name"_s).toString();
        if (reason) {
            suppress(
                control, name.trimmed().isEmpty() ? u"(unnamed)"_s : name, *reason, plugin_name);
        } else {
            accepted.insert(name.toCaseFolded(), name);
        }
        // `control` is a copy, so the normalised default or the suppression marks reach the list
        // only through this assignment.
        element = control;
    }

    // "x__type" would overwrite the type stamp that is persisted beside the value of "x".
    static QString const type_suffix = u"__type"_s;
    for (QVariant& element : controls) {
        QVariantMap control = element.toMap();
        if (control.value(u"__suppressed"_s).toBool())
            continue;
        QString const name = control.value(u"name"_s).toString();
        if (!name.endsWith(type_suffix, Qt::CaseInsensitive))
            continue;
        // "Speed__TYPE" gives "speed", the form used as a key in `accepted`, and so finds a
        // control named "Speed". Without such an owner the control is kept.
        QString const base = name.chopped(type_suffix.size()).toCaseFolded();
        auto const owner = accepted.constFind(base);
        if (owner == accepted.constEnd())
            continue;
        suppress(control, name,
            u"name '%1' is reserved for the persisted type stamp of runtime control '%2'; rename this control"_s
                .arg(name, owner.value()),
            plugin_name);
        element = control;
    }
    return true;
}

bool runtime_control_integer_is_exact_json_integer(qint64 value)
{
    return value >= -exact_json_integer_limit && value <= exact_json_integer_limit;
}

// Unsigned values need their own overload: converted to qint64, 2^64 − 1 would become −1 and pass
// the signed check.
bool runtime_control_integer_is_exact_json_integer(quint64 value)
{
    return value <= static_cast<quint64>(exact_json_integer_limit);
}

bool runtime_control_integer_variant_is_exact_json_integer(QVariant const& value)
{
    switch (value.metaType().id()) {
    case QMetaType::Int:
    case QMetaType::UInt:
        return true;
    case QMetaType::LongLong:
        return runtime_control_integer_is_exact_json_integer(
            static_cast<qint64>(value.toLongLong()));
    case QMetaType::ULongLong:
        return runtime_control_integer_is_exact_json_integer(
            static_cast<quint64>(value.toULongLong()));
    // 3.0 passes and 2.5 fails. The limit is below 2^53, so its conversion to double is exact.
    case QMetaType::Double: {
        double const number = value.toDouble();
        return std::isfinite(number) && std::trunc(number) == number
            && std::fabs(number) <= static_cast<double>(exact_json_integer_limit);
    }
    case QMetaType::QString: {
        bool ok = false;
        // Base 10 is fixed, so "010" is 10 and "0x10" fails. "3.0" and "1e3" fail too, as does a
        // number too large for 64 bits, which clears `ok`.
        qlonglong const number = value.toString().toLongLong(&ok, 10);
        return ok && runtime_control_integer_is_exact_json_integer(static_cast<qint64>(number));
    }
    default:
        return false;
    }
}

} // namespace kzr
