/*
 * Stores the prefix and subdirectory as process-wide settings and passes what results to the
 * logger as its file policy. The headless start wraps that step, and the QML cache path travels
 * through the process environment.
 */
#include "kzr_framework/runtime_identity/runtime_identity.h"

#include "kzr_logger/fatal_diagnostics.h"
#include "kzr_logger/kzr_logger.h"
#include "kzr_logger/log_file_paths.h"

#include <QDir>
#include <QtEnvironmentVariables>

void kzr_apply_runtime_identity(QString const& log_file_prefix, QString const& persistent_subdir)
{
    set_runtime_log_file_prefix(log_file_prefix);
    set_runtime_persistent_subdir(persistent_subdir);
    // Runs after both setters, because its arguments are read back from what they stored.
    KZR_logger::instance()->set_log_file_policy(
        get_persistent_directory_path(), get_runtime_log_file_prefix());
}

void kzr_headless_init(char const* log_file_prefix, QString const& persistent_subdir)
{
    KZR_logger::instance()->set_gui_replay_enabled(false);
    kzr_apply_runtime_identity(QString::fromUtf8(log_file_prefix), persistent_subdir);
    kzr_install_terminate_handlers();
}

bool kzr_set_qml_disk_cache_path(QString const& path)
{
    if (path.isEmpty() || path.contains(QChar(u'\0')) || QDir::isRelativePath(path))
        return false;
    return qputenv("QML_DISK_CACHE_PATH", path.toUtf8());
}
