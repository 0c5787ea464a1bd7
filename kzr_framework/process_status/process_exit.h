#pragma once

// How a child process ended, as a cause and one sentence for the person. Exit codes and signals
// of POSIX systems and the NT status values that Windows hands back as exit codes are read the
// same way everywhere, so a report does not depend on where it is made.

#include <QObject>
#include <QString>

#include <cstdint>
#include <optional>

namespace kzr {

struct process_exit_t {
    enum : std::int32_t { unknown = 0, exit_code = 1, signal = 2 };
    std::int32_t kind = unknown;
    std::int32_t code = 0;
};

enum class Process_end_cause : int {
    exited = 0,
    crashed = 1,
    could_not_start = 2,
    interrupted = 3,
    terminated = 4,
    signaled = 5,
    unattributed = 6,
    // How it ended is not known.
    unknown = 7,
};

struct Process_end_description {
    Process_end_cause cause = Process_end_cause::unknown;
    std::optional<QString> detail;
    QString code_text;
};

// A value only for a kind that exists; the unknown kind carries no code.
[[nodiscard]] std::optional<process_exit_t> process_exit_from_fields(int kind, int code);
[[nodiscard]] Process_end_description describe_process_end(process_exit_t exit);
[[nodiscard]] Process_end_cause process_end_cause(process_exit_t exit);
[[nodiscard]] char const* process_end_cause_name(Process_end_cause cause);
[[nodiscard]] QString process_exit_report(QString const& subject, process_exit_t exit);
// The same for an end that nobody asked for.
[[nodiscard]] QString process_unexpected_exit_report(QString const& subject, process_exit_t exit);

} // namespace kzr

// Exit reports for QML.
class KZR_Process_status : public QObject {
    Q_OBJECT

public:
    explicit KZR_Process_status(QObject* parent = nullptr);

    Q_INVOKABLE QString exit_report(QString subject, int exit_code) const;
};
