/*
 * Turns the raw way a child process ended into a cause, an optional detail and one English
 * sentence. Two constant tables drive the lookup: negative exit codes are matched as unsigned
 * 32-bit status values, signals by their number. describe_process_end does the classifying and
 * report builds the sentence from its result, so a cause and its sentence rest on the same lookup.
 * Nothing is kept between calls. KZR_Process_status feeds exit codes from QML into the same path.
 */
#include "kzr_framework/process_status/process_exit.h"

#include <array>

namespace kzr {
namespace {

struct Status_row {
    std::uint32_t status;
    Process_end_cause cause;
    // Placed in the middle of a sentence by report, hence the lower case and no full stop.
    char const* detail;
};

// The search runs only for negative exit codes, so a row needs a status of 0x80000000 or above to
// be found. The causes used here all have sentences that insert the detail, so each row must carry
// one.
constexpr std::array status_rows {
    Status_row { 0x80000003u, Process_end_cause::interrupted, "a debug break" },
    Status_row { 0xC0000005u, Process_end_cause::crashed, "an access violation" },
    Status_row { 0xC000001Du, Process_end_cause::crashed, "an illegal instruction" },
    Status_row { 0xC000007Bu, Process_end_cause::could_not_start,
        "the image is not a valid Windows image for this machine" },
    Status_row { 0xC000008Eu, Process_end_cause::crashed, "a floating-point division by zero" },
    Status_row { 0xC0000094u, Process_end_cause::crashed, "an integer division by zero" },
    Status_row { 0xC00000FDu, Process_end_cause::crashed, "a stack overflow" },
    Status_row {
        0xC0000135u, Process_end_cause::could_not_start, "a required DLL could not be found" },
    Status_row { 0xC0000139u, Process_end_cause::could_not_start,
        "a required entry point was missing from a DLL" },
    Status_row { 0xC000013Au, Process_end_cause::interrupted, "an interrupt" },
    Status_row { 0xC0000142u, Process_end_cause::could_not_start, "a DLL failed to initialize" },
    Status_row { 0xC0000374u, Process_end_cause::crashed, "heap corruption" },
    Status_row { 0xC0000409u, Process_end_cause::crashed, "a fast-fail check" },
    Status_row { 0xC0000602u, Process_end_cause::crashed, "a fail-fast exception" },
};

struct Signal_row {
    int number;
    // Becomes the code text, the part of the sentence that names the signal.
    char const* name;
    Process_end_cause cause;
    // May be null for terminated and signaled, whose sentences name the signal alone. The crashed
    // and interrupted sentences insert it and would have a gap without it.
    char const* detail;
};

// Linux numbering, whatever the host: the numbers may come from another machine.
constexpr std::array signal_rows {
    Signal_row { 1, "SIGHUP", Process_end_cause::signaled, nullptr },
    Signal_row { 2, "SIGINT", Process_end_cause::interrupted, "an interrupt" },
    Signal_row { 3, "SIGQUIT", Process_end_cause::signaled, nullptr },
    Signal_row { 4, "SIGILL", Process_end_cause::crashed, "an illegal instruction" },
    Signal_row { 5, "SIGTRAP", Process_end_cause::crashed, "a trap" },
    Signal_row { 6, "SIGABRT", Process_end_cause::crashed, "an abort" },
    Signal_row { 7, "SIGBUS", Process_end_cause::crashed, "a bus error" },
    Signal_row { 8, "SIGFPE", Process_end_cause::crashed, "an arithmetic error" },
    Signal_row { 9, "SIGKILL", Process_end_cause::terminated, nullptr },
    Signal_row { 10, "SIGUSR1", Process_end_cause::signaled, nullptr },
    Signal_row { 11, "SIGSEGV", Process_end_cause::crashed, "a segmentation fault" },
    Signal_row { 12, "SIGUSR2", Process_end_cause::signaled, nullptr },
    Signal_row { 13, "SIGPIPE", Process_end_cause::signaled, nullptr },
    Signal_row { 14, "SIGALRM", Process_end_cause::signaled, nullptr },
    Signal_row { 15, "SIGTERM", Process_end_cause::terminated, nullptr },
    Signal_row { 24, "SIGXCPU", Process_end_cause::signaled, nullptr },
    Signal_row { 25, "SIGXFSZ", Process_end_cause::signaled, nullptr },
    Signal_row { 26, "SIGVTALRM", Process_end_cause::signaled, nullptr },
    Signal_row { 27, "SIGPROF", Process_end_cause::signaled, nullptr },
    Signal_row { 31, "SIGSYS", Process_end_cause::crashed, "a bad system call" },
};

// A null detail becomes nullopt, which keeps "nothing to add" apart from an empty text.
std::optional<QString> detail_text(char const* detail)
{
    if (!detail)
        return std::nullopt;
    return QString::fromLatin1(detail);
}

// The cast to unsigned gives the bit pattern instead of a minus sign, and the width of 8 keeps
// leading zeros: -1 becomes 0xFFFFFFFF. Only the digits are put in upper case, because toUpper
// applies before the "0x" is joined on.
QString hex_text(std::int32_t code)
{
    return QStringLiteral("0x")
        + QStringLiteral("%1")
              .arg(static_cast<std::uint32_t>(code), 8, 16, QLatin1Char('0'))
              .toUpper();
}

// Builds the sentence for both public report functions. The unexpected flag changes the wording
// only for a plain exit and for an unknown end; the other causes already say what went wrong.
QString report(QString const& subject, process_exit_t exit, bool unexpected)
{
    Process_end_description const description = describe_process_end(exit);
    // The causes whose sentences use the detail get one from the tables, so the empty fallback
    // serves the others.
    QString const detail = description.detail.value_or(QString());
    switch (description.cause) {
    case Process_end_cause::exited:
        return unexpected
            ? QStringLiteral("%1 ended unexpectedly with exit code %2.").arg(subject).arg(exit.code)
            : QStringLiteral("%1 exited with code %2.").arg(subject).arg(exit.code);
    case Process_end_cause::crashed:
        return QStringLiteral("%1 crashed on %2 (%3).").arg(subject, detail, description.code_text);
    case Process_end_cause::could_not_start:
        return QStringLiteral("%1 could not start: %2 (%3).")
            .arg(subject, detail, description.code_text);
    case Process_end_cause::interrupted:
        return QStringLiteral("%1 stopped on %2 (%3).").arg(subject, detail, description.code_text);
    case Process_end_cause::terminated:
        return QStringLiteral("%1 was terminated by %2.").arg(subject, description.code_text);
    case Process_end_cause::signaled:
        return QStringLiteral("%1 ended on %2.").arg(subject, description.code_text);
    // A negative code without a row is ambiguous, so the sentence gives both readings: -1 appears
    // as "-1 (0xFFFFFFFF)".
    case Process_end_cause::unattributed:
        return QStringLiteral("%1 ended with %2 (%3), which is either an exit code or a status "
                              "Windows ended it on.")
            .arg(subject, QString::number(exit.code), hex_text(exit.code));
    // Leaves the switch for the closing sentence, which also catches a cause outside the
    // enumerators.
    case Process_end_cause::unknown:
        break;
    }
    return unexpected
        ? QStringLiteral("%1 ended unexpectedly, and its exit status could not be determined.")
              .arg(subject)
        : QStringLiteral("%1 ended, and its exit status could not be determined.").arg(subject);
}

} // namespace

// Checks a kind and code that arrive as plain integers before they become a process_exit_t.
std::optional<process_exit_t> process_exit_from_fields(int kind, int code)
{
    if (kind == process_exit_t::unknown) {
        if (code != 0)
            return std::nullopt;
        return process_exit_t {};
    }
    // The code is not limited here: an exit code may be negative, and a signal number may be one
    // the table does not list.
    if (kind == process_exit_t::exit_code || kind == process_exit_t::signal)
        return process_exit_t { kind, code };
    return std::nullopt;
}

// The one place where an end is classified. A signal is looked up by number, an exit code by its
// sign and then by status, and a kind that is neither ends as unknown.
Process_end_description describe_process_end(process_exit_t exit)
{
    if (exit.kind == process_exit_t::signal) {
        for (Signal_row const& row : signal_rows) {
            if (row.number == exit.code)
                return { row.cause, detail_text(row.detail), QString::fromLatin1(row.name) };
        }
        // Numbers without a row, such as 20 or 64, still name themselves: "signal 20".
        return { Process_end_cause::signaled, std::nullopt,
            QStringLiteral("signal %1").arg(exit.code) };
    }
    if (exit.kind == process_exit_t::exit_code) {
        // Status values with the top bit set arrive as negative numbers, so zero and above are
        // ordinary exit codes. The code text stays empty because report prints the number itself.
        if (exit.code >= 0)
            return { Process_end_cause::exited, std::nullopt, QString() };
        QString const hex = hex_text(exit.code);
        // Undoes the signed view for the comparison: -1073741819 becomes 0xC0000005, an access
        // violation.
        auto const status = static_cast<std::uint32_t>(exit.code);
        for (Status_row const& row : status_rows) {
            if (row.status == status)
                return { row.cause, detail_text(row.detail), QStringLiteral("status ") + hex };
        }
        return { Process_end_cause::unattributed, std::nullopt, hex };
    }
    return { Process_end_cause::unknown, std::nullopt, QString() };
}

Process_end_cause process_end_cause(process_exit_t exit)
{
    return describe_process_end(exit).cause;
}

// The switch has no default, so a compiler can warn when a new cause lacks a name. Values outside
// the enumerators get "unknown". The result points to a string literal and must not be freed.
char const* process_end_cause_name(Process_end_cause cause)
{
    switch (cause) {
    case Process_end_cause::exited:
        return "exited";
    case Process_end_cause::crashed:
        return "crashed";
    case Process_end_cause::could_not_start:
        return "could_not_start";
    case Process_end_cause::interrupted:
        return "interrupted";
    case Process_end_cause::terminated:
        return "terminated";
    case Process_end_cause::signaled:
        return "signaled";
    case Process_end_cause::unattributed:
        return "unattributed";
    case Process_end_cause::unknown:
        break;
    }
    return "unknown";
}

QString process_exit_report(QString const& subject, process_exit_t exit)
{
    return report(subject, exit, false);
}

QString process_unexpected_exit_report(QString const& subject, process_exit_t exit)
{
    return report(subject, exit, true);
}

} // namespace kzr

KZR_Process_status::KZR_Process_status(QObject* parent)
    : QObject(parent)
{
}

// The kind is fixed to exit_code, so QML cannot report a signal through this call: 9 reads as
// "exited with code 9", not as SIGKILL.
QString KZR_Process_status::exit_report(QString subject, int exit_code) const
{
    return kzr::process_exit_report(subject, { kzr::process_exit_t::exit_code, exit_code });
}
