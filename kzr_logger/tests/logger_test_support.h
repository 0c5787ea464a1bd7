#pragma once

// What the logger's tests share: a clean logger state per test, stderr captured into a file, and
// the tests' second process.

#include "kzr_logger/kzr_logger.h"

#include <QCoreApplication>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>

#include <cstdio>
#include <fcntl.h>
#include <unistd.h>

namespace kzr_logger_testing {

// Puts the process-wide logger back to its first state, without a file.
inline void reset_logger()
{
    KZR_logger* const logger = KZR_logger::instance();
    logger->set_gui_replay_enabled(false);
    logger->set_gui_replay_enabled(true);
    logger->set_file_logging_enabled(false);
    logger->clear_log_file_policy();
    logger->clear_timestamp_overrides();
    logger->set_stderr_logging_enabled(false);
    // Wakes and timers of earlier states see a stale generation and do nothing.
    QCoreApplication::processEvents();
}

// Redirects the process's standard error into a file while it lives.
class Stderr_capture {
public:
    Stderr_capture()
        : m_path(m_folder.filePath(QStringLiteral("stderr.txt")))
    {
        std::fflush(stderr);
        m_saved = ::dup(STDERR_FILENO);
        int const descriptor = ::open(
            QFile::encodeName(m_path).constData(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        ::dup2(descriptor, STDERR_FILENO);
        ::close(descriptor);
    }
    Stderr_capture(Stderr_capture const&) = delete;
    Stderr_capture& operator=(Stderr_capture const&) = delete;
    ~Stderr_capture() { restore(); }

    QByteArray finish()
    {
        restore();
        QFile file(m_path);
        if (!file.open(QIODevice::ReadOnly))
            return {};
        return file.readAll();
    }

private:
    void restore()
    {
        if (m_saved < 0)
            return;
        std::fflush(stderr);
        ::dup2(m_saved, STDERR_FILENO);
        ::close(m_saved);
        m_saved = -1;
    }

    QTemporaryDir m_folder;
    QString m_path;
    int m_saved = -1;
};

#ifdef KZR_LOGGER_TEST_CHILD
// Starts the tests' second process (logger_test_child.cpp) with these arguments; `program` may
// name a copy of it.
inline void start_test_child(
    QProcess& process, QStringList const& arguments, QString const& program = QString())
{
    process.start(program.isEmpty() ? QStringLiteral(KZR_LOGGER_TEST_CHILD) : program, arguments);
}
#endif

} // namespace kzr_logger_testing
