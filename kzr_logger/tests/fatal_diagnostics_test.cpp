/*
 * Checks the way from a fatal event to its traces: the process-wide fatal file path, the text
 * appended to that file and to stderr, and the logger entry that goes with it. Events that end the
 * process run in a child program through `run_child`, and the parent then judges the exit status,
 * stderr and the files left in a temporary folder. The tests that stay in this process share the
 * logger singleton, the fatal path and the installed handlers, so they clear the path and take the
 * handlers out again before they end.
 */
#include "kzr_logger/fatal_diagnostics.h"
#include "kzr_logger/log_stream.h"
#include "logger_test_support.h"

#include <QDir>
#include <QFile>
#include <QList>
#include <QProcess>
#include <QTemporaryDir>

#include <cstdlib>
#include <exception>
#include <gtest/gtest.h>
#include <stdexcept>

namespace {

// A file that cannot be opened reads as empty, so comparing the result with non-empty text also
// proves that the file exists.
QByteArray read_file(QString const& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// Joins all log files of the folder, whatever time and process their names carry. The pattern
// leaves out `fatal.log` and the `.lock` files, so the result holds log records alone.
QByteArray read_log_files(QString const& folder)
{
    QByteArray content;
    for (QString const& name : QDir(folder).entryList({ QStringLiteral("*.kzr_log") }, QDir::Files))
        content.append(read_file(QDir(folder).filePath(name)));
    return content;
}

TEST(Fatal_diagnostic_path, refuses_relative_paths_and_nul)
{
    // The path is stored cleaned, with `a/..` folded away. This value also serves as the known
    // state that the refused paths below must leave untouched.
    ASSERT_TRUE(kzr_set_fatal_diagnostic_path(QStringLiteral("/tmp/a/../fatal.log")));
    EXPECT_EQ(kzr_fatal_diagnostic_path(), QStringLiteral("/tmp/fatal.log"));
    QList<QString> const refused = {
        QStringLiteral("relative/fatal.log"),
        QStringLiteral("fatal.log"),
        QStringLiteral("/tmp/fa") + QChar(u'\0') + QStringLiteral("tal.log"),
    };
    for (QString const& path : refused) {
        EXPECT_FALSE(kzr_set_fatal_diagnostic_path(path)) << path.toStdString();
        EXPECT_EQ(kzr_fatal_diagnostic_path(), QStringLiteral("/tmp/fatal.log"));
    }
    // An empty path is accepted, unlike a relative one, and clears the setting.
    EXPECT_TRUE(kzr_set_fatal_diagnostic_path(QString()));
    EXPECT_TRUE(kzr_fatal_diagnostic_path().isEmpty());
}

TEST(Fatal_diagnostic, appends_to_the_set_file_and_writes_stderr)
{
    QTemporaryDir folder;
    QString const path = folder.filePath(QStringLiteral("fatal.log"));
    ASSERT_TRUE(kzr_set_fatal_diagnostic_path(path));
    kzr_logger_testing::Stderr_capture capture;
    // The text goes out byte for byte with just a line end added. A log line would turn the stray
    // `\xFF` into a replacement character and the tab into `<U+0009>`.
    kzr_emit_fatal_diagnostic("first \xFF verbatim\tstays");
    kzr_emit_fatal_diagnostic("second");
    QByteArray const written = capture.finish();
    // The path is process-wide and points into `folder`, which disappears with this test, so it is
    // cleared before the assertions.
    ASSERT_TRUE(kzr_set_fatal_diagnostic_path(QString()));
    QByteArray const expected("first \xFF verbatim\tstays\nsecond\n");
    EXPECT_EQ(written, expected);
    EXPECT_EQ(read_file(path), expected);
}

TEST(Fatal_diagnostic, report_logs_and_emits_the_composed_text)
{
    kzr_logger_testing::reset_logger();
    KZR_logger::instance()->set_static_timestamp("T");
    QTemporaryDir folder;
    QString const path = folder.filePath(QStringLiteral("fatal.log"));
    ASSERT_TRUE(kzr_set_fatal_diagnostic_path(path));
    QList<Log_entry> recorded;
    // The lambda has no context object, so it runs directly in the emitting thread and `recorded`
    // is filled by the time the report returns. It refers to a local list, which is why the
    // connection is cut below.
    QMetaObject::Connection const connection = QObject::connect(KZR_logger::instance(),
        &KZR_logger::entry_recorded, [&](Log_entry const& entry) { recorded.append(entry); });
    kzr_logger_testing::Stderr_capture capture;
    kzr_report_fatal_diagnostic("startup", "resources missing");
    capture.finish();
    QObject::disconnect(connection);
    ASSERT_TRUE(kzr_set_fatal_diagnostic_path(QString()));
    ASSERT_EQ(recorded.size(), 1);
    // The log entry gets the timestamp and the level marker in front, while the fatal file
    // receives the composed text alone.
    EXPECT_EQ(recorded[0].text, QStringLiteral("T: ERROR:    FATAL [startup]: resources missing"));
    EXPECT_EQ(read_file(path), QByteArray("FATAL [startup]: resources missing\n"));
}

TEST(Qt_message_handler, routes_messages_into_the_logger)
{
    kzr_logger_testing::reset_logger();
    KZR_logger::instance()->set_static_timestamp("T");
    QList<Log_entry> recorded;
    QMetaObject::Connection const connection = QObject::connect(KZR_logger::instance(),
        &KZR_logger::entry_recorded, [&](Log_entry const& entry) { recorded.append(entry); });
    // Installs the Qt message handler along with the terminate handler; both replace process-wide
    // state, so both are reset below, before another test runs.
    kzr_install_terminate_handlers();
    qDebug("debug text");
    qInfo("info text");
    // The two clipboard messages are dropped: six messages go in and four entries are expected.
    // The match is on the message, since the ordinary warning after them gets through.
    qWarning("Unable to obtain clipboard.");
    qWarning("Retrying to obtain clipboard.");
    qWarning("warning text");
    qCritical("critical text");
    qInstallMessageHandler(nullptr);
    std::set_terminate(nullptr);
    QObject::disconnect(connection);

    QStringList texts;
    for (Log_entry const& entry : recorded)
        texts.append(entry.text);
    // Debug and info messages share one level, and so do warning and critical ones: a critical Qt
    // message is recorded as `DBG_WARN`, not as `ERROR`.
    EXPECT_EQ(texts,
        (QStringList { QStringLiteral("T: DBG_INFO: [qt]debug text"),
            QStringLiteral("T: DBG_INFO: [qt]info text"),
            QStringLiteral("T: DBG_WARN: [qt]warning text"),
            QStringLiteral("T: DBG_WARN: [qt]critical text") }));
}

// How the child ended and all it wrote to stderr, read after it has finished.
struct Child_result {
    QProcess::ExitStatus status;
    QByteArray standard_error;
};

// Runs one fatal action in the tests' second process, with its log file and fatal file in
// `folder`.
Child_result run_child(QByteArray const& action, QString const& folder, QString const& fatal_file,
    QString const& program = QString())
{
    QProcess process;
    QStringList arguments { QString::fromLatin1(action), folder };
    // Without a third argument the child sets no fatal file of its own, which is how the test of
    // the default file gets there.
    if (!fatal_file.isEmpty())
        arguments.append(fatal_file);
    kzr_logger_testing::start_test_child(process, arguments, program);
    process.waitForFinished(120000);
    return { process.exitStatus(), process.readAllStandardError() };
}

TEST(Fatal_handlers, log_emit_and_abort)
{
    // `fatal_text` is expected both on stderr and in the fatal file, `log_line` in the log file.
    // They are kept apart because the prefixes can differ: `qfatal` gives `FATAL [qt]: ` in one
    // and `[qt_fatal]` in the other.
    struct Fatal_case {
        QByteArray action;
        QByteArray fatal_text;
        QByteArray log_line;
    };
    QList<Fatal_case> const cases = {
        { "qfatal", "FATAL [qt]: the end\n", "T: ERROR:    [qt_fatal]the end\n" },
        { "uncaught", "FATAL: std::terminate called due to exception: boom\n",
            "T: ERROR:    std::terminate called due to exception: boom\n" },
        { "terminate", "FATAL: std::terminate called without an active exception.\n",
            "T: ERROR:    std::terminate called without an active exception.\n" },
        { "kzr_fatal", "FATAL [where]: what\n", "T: ERROR:    FATAL [where]: what\n" },
    };
    for (Fatal_case const& test : cases) {
        // A fresh folder for each case keeps the files of one child out of the exact comparisons
        // for the next.
        QTemporaryDir folder;
        QString const fatal_file = folder.filePath(QStringLiteral("fatal.log"));
        Child_result const result = run_child(test.action, folder.path(), fatal_file);
        // `CrashExit` means that a signal ended the child, as `abort` does; a handler that
        // returned and let the program exit would show as `NormalExit`.
        EXPECT_EQ(result.status, QProcess::CrashExit) << test.action.constData();
        // Stderr may carry other output around the text, so it is searched, while the two files
        // must match exactly.
        EXPECT_TRUE(result.standard_error.contains(test.fatal_text))
            << test.action.constData() << ": " << result.standard_error.constData();
        EXPECT_EQ(read_file(fatal_file), test.fatal_text) << test.action.constData();
        EXPECT_EQ(read_log_files(folder.path()), test.log_line) << test.action.constData();
    }
}

TEST(Fatal_handlers, a_second_terminate_aborts_without_handling)
{
    QTemporaryDir folder;
    QString const fatal_file = folder.filePath(QStringLiteral("fatal.log"));
    Child_result const result = run_child("reentrant", folder.path(), fatal_file);
    EXPECT_EQ(result.status, QProcess::CrashExit);
    // The handling logs first and emits afterwards. The log line is there but the fatal text is in
    // neither place, so the second terminate struck between the two steps and ended the process at
    // once.
    EXPECT_FALSE(result.standard_error.contains("FATAL")) << result.standard_error.constData();
    EXPECT_FALSE(QFile::exists(fatal_file));
    // The first handling had logged its line before the second terminate.
    EXPECT_EQ(read_log_files(folder.path()),
        QByteArray("T: ERROR:    std::terminate called without an active exception.\n"));
}

TEST(Fatal_handlers, default_file_lies_beside_the_program)
{
    // A copy of this program in a folder of its own, so the default file lands there.
    QTemporaryDir folder;
    QString const program = folder.filePath(QStringLiteral("fatal_child"));
    ASSERT_TRUE(QFile::copy(QStringLiteral(KZR_LOGGER_TEST_CHILD), program));
    ASSERT_TRUE(
        QFile::setPermissions(program, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner));
    // The second run must append to the file of the first, hence two equal lines. Emitting alone
    // does not end the process, so both runs exit normally.
    for (int run = 0; run < 2; ++run) {
        Child_result const result = run_child("emit", folder.path(), QString(), program);
        EXPECT_EQ(result.status, QProcess::NormalExit);
    }
    EXPECT_EQ(read_file(folder.filePath(QStringLiteral("startup_fatal.log"))),
        QByteArray("beside the program\nbeside the program\n"));
}

} // namespace
