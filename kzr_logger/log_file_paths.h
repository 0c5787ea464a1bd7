#pragma once

// Where log files live, and the process-wide runtime identity that names them.

#include <QString>
#include <QVariant>

#include <cstdint>
#include <string>

void set_runtime_log_file_prefix(QString const& prefix);
QString get_runtime_log_file_prefix();
void set_runtime_persistent_subdir(QString const& subdir);
QString get_runtime_persistent_subdir();

// The runtime persistent subdirectory, created when missing; on failure the reason is logged and
// the result is empty.
QString get_persistent_directory_path();
std::string get_timestamp_for_filename();
// A size setting in mebibytes, in bytes; 16 MiB when it holds no usable count.
std::int64_t parse_mb_to_bytes(QVariant const& value);

namespace kzr {

enum class Persistent_directory_mode : int {
    existing = 0,
    create = 1,
};

inline constexpr char k_default_persistent_subdir[] = "Sembranova/kzr_logger";

// Absolute path, ending with "/", of a subdirectory of the generic configuration location; empty
// with the reason in `error` on failure.
QString persistent_directory_path_for_subdir(
    QString subdir, Persistent_directory_mode mode, QString* error);

QString normalize_user_path(QString path);
QString normalize_path_for_compare(QString path);

} // namespace kzr
