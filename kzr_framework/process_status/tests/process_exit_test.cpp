/*
 * Checks the classification and the sentences at three levels. A table of made-up ends covers the
 * wordings, the field check and the cause names; children that really run cover the way from the
 * kernel's wait status to the sentence; a small QML document covers the singleton. The child
 * helpers chain: run_shell and run_crashing_child start a process, wait_for collects it, and
 * exit_from_wait_status converts the result. A helper that fails returns the unknown kind, whose
 * sentence matches none of the expected ones.
 */
#include "kzr_framework/process_status/process_exit.h"

#include <QQmlComponent>
#include <QQmlEngine>
#include <QString>
#include <QtQml>

#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <gtest/gtest.h>
#include <memory>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

// POSIX leaves this declaration to the program. It hands the spawned shell the environment of the
// test.
extern char** environ;

namespace kzr {
namespace {

// Gives a status the signed form in which it arrives as an exit code: 0xC0000005 becomes
// -1073741819.
int negative(std::uint32_t status)
{
    return static_cast<int>(status);
}

process_exit_t exit_of(int code)
{
    return { process_exit_t::exit_code, code };
}

process_exit_t signal_of(int number)
{
    return { process_exit_t::signal, number };
}

struct Report_case {
    // Used as the suffix of the test name, so it must be unique and made of letters, digits and
    // underscores.
    char const* name;
    process_exit_t exit;
    Process_end_cause cause;
    char const* report;
    // Differs from report only for the exited and unknown causes; it is spelled out for the others
    // to pin down that they stay the same.
    char const* unexpected_report;
};

class Process_exit_reports : public ::testing::TestWithParam<Report_case> { };

// Checks the cause apart from the sentences, so a wrong table row shows up as such and not only as
// a text difference.
TEST_P(Process_exit_reports, describe_the_end_in_both_wordings)
{
    Report_case const& given = GetParam();
    EXPECT_EQ(process_end_cause(given.exit), given.cause);
    EXPECT_EQ(
        process_exit_report(QStringLiteral("Worker"), given.exit), QString::fromUtf8(given.report));
    EXPECT_EQ(process_unexpected_exit_report(QStringLiteral("Worker"), given.exit),
        QString::fromUtf8(given.unexpected_report));
}

// The cases hold one end for each branch of report, plus the edges: a negative code and signals
// without a row, signal 0, and a kind outside the known three. 0x8000000A is 2147483658, which
// less 4294967296 gives the -2147483638 in the text; its inner zeros show that the hex form keeps
// all eight digits.
INSTANTIATE_TEST_SUITE_P(Ends, Process_exit_reports,
    ::testing::Values(
        Report_case { "exit_0", exit_of(0), Process_end_cause::exited, "Worker exited with code 0.",
            "Worker ended unexpectedly with exit code 0." },
        Report_case { "exit_3", exit_of(3), Process_end_cause::exited, "Worker exited with code 3.",
            "Worker ended unexpectedly with exit code 3." },
        Report_case { "access_violation", exit_of(negative(0xC0000005u)),
            Process_end_cause::crashed,
            "Worker crashed on an access violation (status 0xC0000005).",
            "Worker crashed on an access violation (status 0xC0000005)." },
        Report_case { "missing_dll", exit_of(negative(0xC0000135u)),
            Process_end_cause::could_not_start,
            "Worker could not start: a required DLL could not be found (status 0xC0000135).",
            "Worker could not start: a required DLL could not be found (status 0xC0000135)." },
        Report_case { "debug_break", exit_of(negative(0x80000003u)), Process_end_cause::interrupted,
            "Worker stopped on a debug break (status 0x80000003).",
            "Worker stopped on a debug break (status 0x80000003)." },
        Report_case { "minus_one", exit_of(-1), Process_end_cause::unattributed,
            "Worker ended with -1 (0xFFFFFFFF), which is either an exit code or a status Windows "
            "ended it on.",
            "Worker ended with -1 (0xFFFFFFFF), which is either an exit code or a status Windows "
            "ended it on." },
        Report_case { "unlisted_status_keeps_leading_zeros", exit_of(negative(0x8000000Au)),
            Process_end_cause::unattributed,
            "Worker ended with -2147483638 (0x8000000A), which is either an exit code or a status "
            "Windows ended it on.",
            "Worker ended with -2147483638 (0x8000000A), which is either an exit code or a status "
            "Windows ended it on." },
        Report_case { "sigkill", signal_of(9), Process_end_cause::terminated,
            "Worker was terminated by SIGKILL.", "Worker was terminated by SIGKILL." },
        Report_case { "sigsegv", signal_of(11), Process_end_cause::crashed,
            "Worker crashed on a segmentation fault (SIGSEGV).",
            "Worker crashed on a segmentation fault (SIGSEGV)." },
        Report_case { "sigint", signal_of(2), Process_end_cause::interrupted,
            "Worker stopped on an interrupt (SIGINT).",
            "Worker stopped on an interrupt (SIGINT)." },
        Report_case { "sighup_has_no_detail", signal_of(1), Process_end_cause::signaled,
            "Worker ended on SIGHUP.", "Worker ended on SIGHUP." },
        Report_case { "sigsys", signal_of(31), Process_end_cause::crashed,
            "Worker crashed on a bad system call (SIGSYS).",
            "Worker crashed on a bad system call (SIGSYS)." },
        Report_case { "unlisted_signal_20", signal_of(20), Process_end_cause::signaled,
            "Worker ended on signal 20.", "Worker ended on signal 20." },
        Report_case { "signal_0", signal_of(0), Process_end_cause::signaled,
            "Worker ended on signal 0.", "Worker ended on signal 0." },
        Report_case { "signal_64", signal_of(64), Process_end_cause::signaled,
            "Worker ended on signal 64.", "Worker ended on signal 64." },
        Report_case { "unknown", process_exit_t {}, Process_end_cause::unknown,
            "Worker ended, and its exit status could not be determined.",
            "Worker ended unexpectedly, and its exit status could not be determined." },
        Report_case { "foreign_kind", process_exit_t { 5, 1 }, Process_end_cause::unknown,
            "Worker ended, and its exit status could not be determined.",
            "Worker ended unexpectedly, and its exit status could not be determined." }),
    [](::testing::TestParamInfo<Report_case> const& entry) { return entry.param.name; });

TEST(Process_exit_fields, accept_only_known_kinds_and_a_codeless_unknown)
{
    struct Case {
        int kind;
        int code;
        bool valid;
    };
    // The pair 0/5 is refused because an unknown end must not carry a code, while 1/-7 passes
    // because exit codes may be negative. Kinds 3 and -1 lie just outside the valid range on
    // either side.
    for (Case const given : { Case { 0, 0, true }, Case { 0, 5, false }, Case { 1, -7, true },
             Case { 2, 9, true }, Case { 3, 0, false }, Case { -1, 0, false } }) {
        // Names the pair in a failure message, since all pairs share the same assertions.
        SCOPED_TRACE(testing::Message() << given.kind << "/" << given.code);
        std::optional<process_exit_t> const exit = process_exit_from_fields(given.kind, given.code);
        ASSERT_EQ(exit.has_value(), given.valid);
        // For a refused pair there is nothing to read; the assertion above has already checked
        // that this was expected.
        if (exit) {
            EXPECT_EQ(exit->kind, given.kind);
            EXPECT_EQ(exit->code, given.code);
        }
    }
}

TEST(Process_exit_cause_names, name_every_cause_and_nothing_beyond)
{
    // Indexed by the numeric value of the cause, so the order must follow the enumerators. The
    // second "unknown" belongs to 8, one past the last of them.
    char const* const names[] = { "exited", "crashed", "could_not_start", "interrupted",
        "terminated", "signaled", "unattributed", "unknown", "unknown" };
    for (int value = 0; value < 9; ++value)
        EXPECT_STREQ(process_end_cause_name(static_cast<Process_end_cause>(value)), names[value]);
    // The enum has a fixed underlying type of int, so casting -1 to it is well defined and reaches
    // the fallback.
    EXPECT_STREQ(process_end_cause_name(static_cast<Process_end_cause>(-1)), "unknown");
}

// How a real child ended, read from the kernel's wait status.
process_exit_t exit_from_wait_status(int status)
{
    // WEXITSTATUS and WTERMSIG have a meaning only after the matching test has succeeded, so each
    // is read behind its own check. WEXITSTATUS yields 0 to 255, so real children here cannot
    // produce the negative codes of the table.
    if (WIFEXITED(status))
        return exit_of(WEXITSTATUS(status));
    if (WIFSIGNALED(status))
        return signal_of(WTERMSIG(status));
    // A status that is neither an exit nor a signal stays unknown, the default of process_exit_t.
    return {};
}

// Blocks until the child ends and reaps it, so no zombie is left behind.
process_exit_t wait_for(pid_t child)
{
    int status = 0;
    pid_t waited = -1;
    // A signal delivered to the test process can interrupt the wait with EINTR. That says nothing
    // about the child, so the wait is repeated.
    do {
        waited = ::waitpid(child, &status, 0);
    } while (waited < 0 && errno == EINTR);
    // On failure status still holds 0, which would read as a clean exit with code 0, so it must
    // not be converted.
    if (waited != child)
        return {};
    return exit_from_wait_status(status);
}

// Runs the script through the shell and returns how the shell itself ended.
process_exit_t run_shell(char const* script)
{
    // posix_spawn takes pointers to non-const characters, so the arguments are writable copies.
    // They need to live only until the call returns, and the list must end with a null pointer.
    char shell[] = "/bin/sh";
    char flag[] = "-c";
    std::string text(script);
    char* arguments[] = { shell, flag, text.data(), nullptr };
    pid_t child = -1;
    // Reports failure through its return value, in which case there is no child to wait for.
    if (::posix_spawn(&child, shell, nullptr, nullptr, arguments, environ) != 0)
        return {};
    return wait_for(child);
}

// A child that really faults: the sanitizers' own handlers are put back to the default first so
// the kernel ends it with the signal.
process_exit_t run_crashing_child()
{
    pid_t const child = ::fork();
    // The child must not return into the test runner. Should the store not fault, _exit ends it at
    // once without running the parent's exit handlers, and the report then says "exited with code
    // 0" and fails the test.
    if (child == 0) {
        ::signal(SIGSEGV, SIG_DFL);
        // An unmapped page, read through volatile pointers so no compiler may drop the store.
        std::uintptr_t volatile address = 8;
        *reinterpret_cast<int volatile*>(address) = 1;
        ::_exit(0);
    }
    if (child < 0)
        return {};
    return wait_for(child);
}

// In the scripts $$ is the process id of the shell, so the signal hits the very process that
// run_shell waits for. The hang-up case uses the unexpected wording to show that a signal reads
// the same in both.
TEST(Process_exit_of_real_children, reports_a_normal_exit_a_signal_and_a_crash)
{
    EXPECT_EQ(process_exit_report(QStringLiteral("sh"), run_shell("exit 0")),
        QStringLiteral("sh exited with code 0."));
    EXPECT_EQ(process_exit_report(QStringLiteral("sh"), run_shell("exit 3")),
        QStringLiteral("sh exited with code 3."));
    EXPECT_EQ(process_exit_report(QStringLiteral("sh"), run_shell("kill -KILL $$")),
        QStringLiteral("sh was terminated by SIGKILL."));
    EXPECT_EQ(process_exit_report(QStringLiteral("sh"), run_shell("kill -TERM $$")),
        QStringLiteral("sh was terminated by SIGTERM."));
    EXPECT_EQ(process_unexpected_exit_report(QStringLiteral("sh"), run_shell("kill -HUP $$")),
        QStringLiteral("sh ended on SIGHUP."));
    EXPECT_EQ(process_exit_report(QStringLiteral("Child"), run_crashing_child()),
        QStringLiteral("Child crashed on a segmentation fault (SIGSEGV)."));
}

TEST(Process_status_object, reports_exit_codes_to_qml)
{
    // The type is registered under a module name of its own, so this test does not need the
    // framework's start-up code.
    qmlRegisterSingletonType<KZR_Process_status>("Process_status_test", 1, 0, "KZR_ProcessStatus",
        [](QQmlEngine*, QJSEngine*) -> QObject* { return new KZR_Process_status; });
    QQmlEngine engine;
    QQmlComponent component(&engine);
    // The second code is 0xC0000005 written as a signed number, the form in which QML passes it to
    // the int parameter.
    component.setData("import QtQml\nimport Process_status_test\nQtObject {\n"
                      "    property string exited: KZR_ProcessStatus.exit_report(\"Build\", 3)\n"
                      "    property string crashed: KZR_ProcessStatus.exit_report(\"Build\", "
                      "-1073741819)\n}\n",
        QUrl());
    // Declared after the engine and thus destroyed before it, as objects made by an engine should
    // be.
    std::unique_ptr<QObject> object(component.create());
    ASSERT_TRUE(object) << component.errorString().toStdString();
    EXPECT_EQ(object->property("exited").toString(), QStringLiteral("Build exited with code 3."));
    EXPECT_EQ(object->property("crashed").toString(),
        QStringLiteral("Build crashed on an access violation (status 0xC0000005)."));
}

} // namespace
} // namespace kzr
