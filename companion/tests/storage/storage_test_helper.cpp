// A second process for the storage tests: holds a lock file, creates identifiers or writes a
// record under a file-size limit, and reports on standard output.
#include "companion/channels/connection_attempt_file.h"
#include "companion/storage/profile_identifier.h"
#include "companion/storage/profile_lock_file.h"
#include "companion/storage/protected_profile_record.h"

#include <QCoreApplication>
#include <QFile>
#include <QStringList>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <string>
#include <sys/resource.h>

namespace {

void print_line(QString const& text)
{
    std::fputs(text.toUtf8().constData(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

void wait_for_release()
{
    std::string line;
    int c = 0;
    while ((c = std::fgetc(stdin)) != EOF && c != '\n')
        line.push_back(static_cast<char>(c));
}

// hold-lock PATH: takes the lock file, says "locked", keeps it until told to let go.
int hold_lock(QString const& path)
{
    corvantic::Profile_lock_file lock(path);
    QString error;
    if (!lock.lock_within(std::chrono::seconds(60), &error)) {
        print_line(QStringLiteral("error: ") + error);
        return 1;
    }
    print_line(QStringLiteral("locked"));
    wait_for_release();
    return 0;
}

// attempt-loop begin|claim ROOT CLIENT CREDENTIAL: says "ready", then begins or claims
// connection attempts until it is killed, or prints the first error.
int attempt_loop(
    QString const& step, QString const& root, QString const& client, QString const& credential)
{
    auto const advance = step == u"claim"
        ? &corvantic::companion::claim_companion_connection_attempt
        : &corvantic::companion::begin_companion_connection_attempt;
    print_line(QStringLiteral("ready"));
    for (;;) {
        QString error;
        if (!advance(client, credential, root, &error)) {
            print_line(QStringLiteral("error: ") + error);
            return 1;
        }
    }
}

// identity-loop ROOT: says "ready", then creates the client identifier of the profile and
// removes it again until it is killed, or prints the first error.
int identity_loop(QString const& root)
{
    QString const path = root + QStringLiteral("/companion/client_id");
    print_line(QStringLiteral("ready"));
    for (;;) {
        QString error;
        if (!corvantic::companion::load_or_create_companion_client_id(root, &error)) {
            print_line(QStringLiteral("error: ") + error);
            return 1;
        }
        if (!QFile::remove(path)) {
            print_line(QStringLiteral("error: could not remove the client identifier"));
            return 1;
        }
    }
}

// client-id ROOT: prints the client identifier of the profile.
int client_id(QString const& root)
{
    QString error;
    std::optional<QString> const id =
        corvantic::companion::load_or_create_companion_client_id(root, &error);
    print_line(id ? *id : QStringLiteral("error: ") + error);
    return id ? 0 : 1;
}

// write-limited ROOT LIMIT SIZE: writes SIZE bytes to the record "record.bin" while files may
// not grow beyond LIMIT bytes, and prints "written" or the error.
int write_limited(QString const& root, qint64 limit, qint64 size)
{
    std::signal(SIGXFSZ, SIG_IGN);
    rlimit const file_size { static_cast<rlim_t>(limit), static_cast<rlim_t>(limit) };
    if (::setrlimit(RLIMIT_FSIZE, &file_size) != 0) {
        print_line(QStringLiteral("error: could not limit file sizes"));
        return 1;
    }
    corvantic::Protected_profile_record_spec spec;
    spec.file_name = "record.bin";
    spec.maximum_file_bytes = 1 << 20;
    QString error;
    bool const written = corvantic::write_protected_profile_record_atomically(
        spec, QByteArray(size, 'n'), root, &error);
    print_line(written ? QStringLiteral("written") : QStringLiteral("error: ") + error);
    return 0;
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication application(argc, argv);
    QStringList const arguments = QCoreApplication::arguments().mid(1);
    QString const command = arguments.value(0);
    if (command == u"hold-lock" && arguments.size() == 2)
        return hold_lock(arguments[1]);
    if (command == u"attempt-loop" && arguments.size() == 5)
        return attempt_loop(arguments[1], arguments[2], arguments[3], arguments[4]);
    if (command == u"identity-loop" && arguments.size() == 2)
        return identity_loop(arguments[1]);
    if (command == u"client-id" && arguments.size() == 2)
        return client_id(arguments[1]);
    if (command == u"write-limited" && arguments.size() == 4)
        return write_limited(arguments[1], arguments[2].toLongLong(), arguments[3].toLongLong());
    print_line(QStringLiteral("error: unknown command"));
    return 2;
}
