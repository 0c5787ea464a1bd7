#pragma once

// Plugin discovery for framework host applications: each subdirectory of a plugins directory
// holds "parameters.json" and the runtime library. These functions read the parameter files with
// their includes, give parameter values their text form, validate runtime controls and read the
// restart metadata. They load nothing and keep no state between calls.

#include <QJsonObject>
#include <QSet>
#include <QString>
#include <QVariant>
#include <QVariantList>
#include <QVariantMap>
#include <QtGlobal>

namespace kzr {

struct Plugin_runtime_metadata {
    QString recovery_policy;
    int max_auto_restarts = 0;
    int restart_cooldown_ms = 0;
    bool has_recovery_policy = false;
    bool has_max_auto_restarts = false;
    bool has_restart_cooldown_ms = false;
};

// Records {"plugin_name", "parameters", "runtime_controls"} of every plugin found.
[[nodiscard]] QVariantList read_all_plugin_parameters(QString const& plugins_dir);
// The record of one plugin, or an empty map.
[[nodiscard]] QVariantMap read_plugin_parameters(
    QString const& plugins_dir, QString const& plugin_name);
[[nodiscard]] QString make_plugin_library_path(
    QString const& plugins_dir, QString const& plugin_name);

[[nodiscard]] QJsonObject read_plugin_metadata_object(
    QString const& plugins_dir, QString const& plugin_name);
// False when `out` is null or the plugin has no metadata; `out` is reset in every other case.
bool read_plugin_runtime_metadata(
    QString const& plugins_dir, QString const& plugin_name, Plugin_runtime_metadata* out);

[[nodiscard]] QVariant normalize_plugin_parameter(QVariant const& value);
[[nodiscard]] QString plugin_parameter_value_to_string(QVariant const& value);

// Broken controls stay in the list, marked "__suppressed" with a "__suppressed_reason".
bool validate_runtime_controls(
    QVariantList& controls, QSet<QString> const& init_names, QString const& plugin_name);

// Within ±(2^53 − 1), where every integer survives a trip through a JSON number.
[[nodiscard]] bool runtime_control_integer_is_exact_json_integer(qint64 value);
[[nodiscard]] bool runtime_control_integer_is_exact_json_integer(quint64 value);
[[nodiscard]] bool runtime_control_integer_variant_is_exact_json_integer(QVariant const& value);

} // namespace kzr
