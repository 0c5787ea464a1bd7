// The second process of the logger's tests. Its first argument names what it does:
//   hold-leases PATH...   takes the leases, prints "locked" and waits to be killed;
//   log-until-killed DIR  logs numbered entries into DIR, prints "started" after 200;
//   qfatal | uncaught | terminate | reentrant | kzr_fatal | emit DIR [FATAL_FILE]
//                         installs the process handlers, logs into DIR and dies that way.
#include "kzr_logger/detail/log_file_lease.h"
#include "kzr_logger/fatal_diagnostics.h"
#include "kzr_logger/kzr_logger.h"

#include <QCoreApplication>
#include <QObject>

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <memory>
#include <stdexcept>
#include <string>
#include <sys/resource.h>
#include <unistd.h>
#include <vector>

namespace {

[[noreturn]] void wait_to_be_killed()
{
    for (;;)
        ::pause();
}

int hold_leases(QStringList const& paths)
{
    std::vector<std::unique_ptr<kzr_log_detail::Log_file_lease>> held;
    for (QString const& path : paths) {
        held.push_back(std::make_unique<kzr_log_detail::Log_file_lease>(path));
        if (!held.back()->try_lock()) {
            std::fprintf(stderr, "could not take %s\n", path.toUtf8().constData());
            return 1;
        }
    }
    std::fputs("locked\n", stdout);
    std::fflush(stdout);
    wait_to_be_killed();
}

[[noreturn]] void log_until_killed(QString const& folder)
{
    KZR_logger* const logger = KZR_logger::instance();
    logger->set_static_timestamp("T");
    logger->set_log_file_policy(folder, QStringLiteral("killed"));
    for (long i = 0;; ++i) {
        // Records of many sizes, so that some cross page boundaries.
        logger->log(Log_entry::info,
            std::to_string(i) + " " + std::string(static_cast<std::size_t>(i % 5000), 'p'), 0);
        if (i == 200) {
            std::fputs("started\n", stdout);
            std::fflush(stdout);
        }
    }
}

int die(QByteArray const& action, QString const& folder, QString const& fatal_file)
{
    // The aborts are expected; no core files.
    struct rlimit const no_core {};
    ::setrlimit(RLIMIT_CORE, &no_core);
    KZR_logger::instance()->set_static_timestamp("T");
    KZR_logger::instance()->set_log_file_policy(folder, QStringLiteral("child"));
    if (!fatal_file.isEmpty() && !kzr_set_fatal_diagnostic_path(fatal_file))
        return 1;
    kzr_install_terminate_handlers();
    if (action == "qfatal") {
        qFatal("the end");
    } else if (action == "uncaught") {
        // Thrown through a noexcept frame: terminate runs with the exception current.
        void (*volatile thrower)() = [] { throw std::runtime_error("boom"); };
        [thrower]() noexcept { thrower(); }();
    } else if (action == "terminate") {
        std::terminate();
    } else if (action == "reentrant") {
        // Terminating again while the handler logs: the second entry aborts at once.
        QObject::connect(KZR_logger::instance(), &KZR_logger::entry_recorded,
            [](Log_entry const&) { std::terminate(); });
        std::terminate();
    } else if (action == "kzr_fatal") {
        kzr_fatal("where", "what");
    } else if (action == "emit") {
        kzr_emit_fatal_diagnostic("beside the program");
        return 0;
    }
    return 2;
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication application(argc, argv);
    QStringList arguments = QCoreApplication::arguments().mid(1);
    if (arguments.isEmpty())
        return 2;
    QByteArray const action = arguments.takeFirst().toUtf8();
    if (action == "hold-leases")
        return hold_leases(arguments);
    if (action == "log-until-killed" && arguments.size() == 1)
        log_until_killed(arguments.first());
    if (arguments.isEmpty())
        return 2;
    return die(action, arguments.value(0), arguments.value(1));
}
