#pragma once

// Process set-up for applications and tools built on the framework.

#include <QString>

// Names the process for the logger: the prefix of its log files and the subdirectory of the
// generic configuration location that holds them.
void kzr_apply_runtime_identity(QString const& log_file_prefix, QString const& persistent_subdir);
// For a process without GUI: the identity, no replay of early entries into a GUI, and the
// logger's terminate and Qt message handlers. `log_file_prefix` is UTF-8.
void kzr_headless_init(char const* log_file_prefix, QString const& persistent_subdir);
// Must run before the first engine compiles QML. Refuses an empty, relative or NUL-holding path
// and then changes nothing.
bool kzr_set_qml_disk_cache_path(QString const& path);
