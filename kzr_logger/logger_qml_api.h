#pragma once

// What QML logs through: `LoggerBackend` of module KZR_Logger, which the `Logger` singleton wraps.

#include "kzr_logger/log_entry.h"

#include <QObject>
#include <QString>

class QQmlEngine;

class KZR_logger_qml_api : public QObject {
    Q_OBJECT
    Q_PROPERTY(int error_level READ error_level CONSTANT)
    Q_PROPERTY(int warning_level READ warning_level CONSTANT)
    Q_PROPERTY(int info_level READ info_level CONSTANT)
    Q_PROPERTY(int external_level READ external_level CONSTANT)
    Q_PROPERTY(int debug_info_level READ debug_info_level CONSTANT)
    Q_PROPERTY(int debug_warning_level READ debug_warning_level CONSTANT)

public:
    explicit KZR_logger_qml_api(QObject* parent = nullptr);

    void log(Log_entry::Level level, QString const& text);

    Q_INVOKABLE void debug_info(QString const& message);
    Q_INVOKABLE void info(QString const& message);
    Q_INVOKABLE void warning(QString const& message);
    Q_INVOKABLE void error(QString const& message);

    static int error_level() { return Log_entry::error; }
    static int warning_level() { return Log_entry::warning; }
    static int info_level() { return Log_entry::info; }
    static int external_level() { return Log_entry::external; }
    static int debug_info_level() { return Log_entry::debug_info; }
    static int debug_warning_level() { return Log_entry::debug_warning; }
};

// Registers module KZR_Logger and the path text types its view draws with, and adds the
// module's import path to `engine`; false (and an error entry) when the module's resources are
// missing.
bool kzr_init_logger_qml_runtime(QQmlEngine& engine);
