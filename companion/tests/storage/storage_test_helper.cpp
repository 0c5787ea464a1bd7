// A second process for the storage tests: holds a lock file, creates identifiers, begins and
// claims connection attempts, loads the pairing identity, writes a record under a file-size limit
// or stops inside a write, and reports on standard output.
#include "companion/channels/connection_attempt_file.h"
#include "companion/pairing/pairing_installation_identity.h"
#include "companion/storage/profile_identifier.h"
#include "companion/storage/profile_lock_file.h"
#include "companion/storage/protected_profile_record.h"
#include "platform/host/host_keystore.h"

#include <QCoreApplication>
#include <QFile>
#include <QStringList>

#include <chrono>
#include <csignal>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <initializer_list>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <string>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>
#include <vector>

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

// pairing-identity ROOT KEYSTORE: prints the public key of the profile's pairing identity in
// hex, with the host keystore in the folder KEYSTORE.
int pairing_identity(QString const& root, QString const& keystore)
{
    corvantic::host::set_host_keystore_directory(keystore);
    QString error;
    std::optional<corvantic::companion::Pairing_installation_identity> const identity =
        corvantic::companion::load_or_create_pairing_installation_identity(root, &error);
    print_line(identity ? QString::fromLatin1(identity->public_key.toHex())
                        : QStringLiteral("error: ") + error);
    return identity ? 0 : 1;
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

// The process stops for good inside the system call it was caught at, and says so; the test
// then kills it there.
void stop_at_trapped_call(int)
{
    static char const line[] = "stopped\n";
    (void)::write(STDOUT_FILENO, line, sizeof line - 1);
    for (;;)
        ::pause();
}

#if defined(__x86_64__)
#define CORVANTIC_HELPER_AUDIT_ARCH AUDIT_ARCH_X86_64
#elif defined(__aarch64__)
#define CORVANTIC_HELPER_AUDIT_ARCH AUDIT_ARCH_AARCH64
#endif

// Makes the first of `calls` that this thread enters raise SIGSYS instead of running.
bool trap_system_calls(std::initializer_list<long> calls)
{
#ifndef CORVANTIC_HELPER_AUDIT_ARCH
    (void)calls;
    return false;
#else
    std::vector<sock_filter> program {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, CORVANTIC_HELPER_AUDIT_ARCH, 1, 0),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
    };
    for (long const call : calls) {
        program.push_back(
            BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, static_cast<std::uint32_t>(call), 0, 1));
        program.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_TRAP));
    }
    program.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW));
    sock_fprog const filter { static_cast<unsigned short>(program.size()), program.data() };
    struct sigaction action {};
    action.sa_handler = stop_at_trapped_call;
    return ::sigaction(SIGSYS, &action, nullptr) == 0
        && ::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0
        && ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &filter) == 0;
#endif
}

// write-stopped ROOT STAGE SIZE: writes SIZE bytes of 'n' to the record "record.bin" and stops
// inside the write, holding it: at STAGE "syncing" once every byte is handed over but before
// the data is synced, at "committing" in the final rename, after the temporary got its name.
int write_stopped(QString const& root, QString const& stage, qint64 size)
{
    bool trapped = false;
    if (stage == u"syncing")
        trapped = trap_system_calls({ SYS_fsync, SYS_fdatasync });
    else if (stage == u"committing")
        trapped = trap_system_calls({
#ifdef SYS_rename
            SYS_rename,
#endif
            SYS_renameat, SYS_renameat2 });
    if (!trapped) {
        print_line(QStringLiteral("error: could not stop the write"));
        return 1;
    }
    corvantic::Protected_profile_record_spec spec;
    spec.file_name = "record.bin";
    spec.maximum_file_bytes = 64 << 20;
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
    if (command == u"pairing-identity" && arguments.size() == 3)
        return pairing_identity(arguments[1], arguments[2]);
    if (command == u"write-limited" && arguments.size() == 4)
        return write_limited(arguments[1], arguments[2].toLongLong(), arguments[3].toLongLong());
    if (command == u"write-stopped" && arguments.size() == 4)
        return write_stopped(arguments[1], arguments[2], arguments[3].toLongLong());
    print_line(QStringLiteral("error: unknown command"));
    return 2;
}
