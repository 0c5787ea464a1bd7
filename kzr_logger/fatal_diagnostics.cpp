/*
 * Reports fatal conditions and takes over the process's terminate and Qt message handlers. A fatal
 * text goes first to the logger, then to stderr and an appended file that do not depend on it, and
 * then the process aborts. Ordinary Qt messages go to the logger alone. The file's path can be set
 * at run time and is shared under a mutex.
 */
#include "kzr_logger/fatal_diagnostics.h"

#include "kzr_logger/log_stream.h"

#include <QByteArray>
#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QMutex>
#include <QMutexLocker>
#include <QtGlobal>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <fcntl.h>
#include <unistd.h>

namespace {

// Built on first use, so the path can be set or read during static initialization of other units.
QMutex& fatal_path_mutex()
{
    static QMutex mutex;
    return mutex;
}

QString& fatal_path()
{
    static QString path;
    return path;
}

// Set on first entry. If reporting a fatal condition raises another one, the handler finds its
// flag set and aborts at once instead of recursing.
std::atomic<bool> terminate_entered { false };
std::atomic<bool> qt_fatal_entered { false };

// Tries the configured path, then the application's directory, which needs an application object,
// and last the bare name in the working directory.
QByteArray fatal_file_name()
{
    QString const configured = kzr_fatal_diagnostic_path();
    if (!configured.isEmpty())
        return QFile::encodeName(configured);
    if (QCoreApplication::instance()) {
        QString const directory = QCoreApplication::applicationDirPath();
        if (!directory.isEmpty())
            return QFile::encodeName(QDir(directory).filePath(QStringLiteral("startup_fatal.log")));
    }
    return QByteArrayLiteral("startup_fatal.log");
}

// One write of the whole record on a file opened for appending, so that texts of several
// processes never interleave and a process killed meanwhile leaves whole records behind.
void append_record(QByteArray const& name, std::string const& record)
{
    int const descriptor =
        ::open(name.constData(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (descriptor < 0)
        return;
    std::size_t written = 0;
    // Usually one pass. A short write continues from where it stopped, an interrupted one is
    // repeated, and any other failure gives up silently, since nothing is left to report it to.
    while (written < record.size()) {
        ssize_t const result =
            ::write(descriptor, record.data() + written, record.size() - written);
        if (result < 0 && errno == EINTR)
            continue;
        if (result <= 0)
            break;
        written += static_cast<std::size_t>(result);
    }
    (void)::close(descriptor);
}

void log_error(std::string const& text)
{
    ls_error() << text;
}

void terminate_handler()
{
    if (terminate_entered.exchange(true))
        std::abort();
    std::string message = "std::terminate called without an active exception.";
    // Rethrowing is how the handler gets at the exception's type and text. With no active
    // exception the default message stands.
    if (std::exception_ptr const current = std::current_exception()) {
        try {
            std::rethrow_exception(current);
        } catch (std::exception const& exception) {
            message = std::string("std::terminate called due to exception: ") + exception.what();
        } catch (...) {
            message = "std::terminate called due to unknown exception.";
        }
    }
    log_error(message);
    kzr_emit_fatal_diagnostic("FATAL: " + message);
    std::abort();
}

void qt_message_handler(QtMsgType type, QMessageLogContext const&, QString const& text)
{
    std::string const message = text.toStdString();
    switch (type) {
    case QtDebugMsg:
    case QtInfoMsg:
        Log_stream(Log_entry::debug_info, true, std::string(), 0) << "[qt]" << message;
        return;
    case QtWarningMsg:
        // These two clipboard messages are dropped; other warnings are logged at the same level as
        // critical messages.
        if (message == "Retrying to obtain clipboard." || message == "Unable to obtain clipboard.")
            return;
        [[fallthrough]];
    case QtCriticalMsg:
        Log_stream(Log_entry::debug_warning, true, std::string(), 0) << "[qt]" << message;
        return;
    case QtFatalMsg:
        if (qt_fatal_entered.exchange(true))
            std::abort();
        ls_error() << "[qt_fatal]" << message;
        kzr_emit_fatal_diagnostic("FATAL [qt]: " + message);
        std::abort();
    }
}

void restore_default_message_handler()
{
    // Registered with atexit, so Qt messages sent later in the exit go to Qt's own handler.
    qInstallMessageHandler(nullptr);
}

} // namespace

void kzr_emit_fatal_diagnostic(std::string const& text)
{
    std::string const record = text + "\n";
    // Written and flushed before the file is tried, so the text is out even if the file cannot be
    // opened.
    std::fwrite(record.data(), 1, record.size(), stderr);
    std::fflush(stderr);
    append_record(fatal_file_name(), record);
}

bool kzr_set_fatal_diagnostic_path(QString const& path)
{
    // A relative path would depend on the working directory at the time of the failure, and a
    // U+0000 would cut the name short when it is passed to open().
    if (!path.isEmpty() && (QDir::isRelativePath(path) || path.contains(QChar(u'\0'))))
        return false;
    QMutexLocker const lock(&fatal_path_mutex());
    fatal_path() = path.isEmpty() ? QString() : QDir::cleanPath(path);
    return true;
}

QString kzr_fatal_diagnostic_path()
{
    QMutexLocker const lock(&fatal_path_mutex());
    return fatal_path();
}

void kzr_report_fatal_diagnostic(char const* where, std::string const& text)
{
    // A null `where` gives an empty tag: "FATAL []: text".
    std::string const composed = std::string("FATAL [") + (where ? where : "") + "]: " + text;
    log_error(composed);
    kzr_emit_fatal_diagnostic(composed);
}

void kzr_fatal(char const* where, std::string const& text)
{
    kzr_report_fatal_diagnostic(where, text);
    std::abort();
}

void kzr_install_terminate_handlers()
{
    std::set_terminate(&terminate_handler);
    qInstallMessageHandler(&qt_message_handler);
    std::atexit(&restore_default_message_handler);
}

void kzr_install_process_diagnostics()
{
}
