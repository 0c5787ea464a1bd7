/*
 * Checks the log identity and the QML cache path mostly through a child process, since both are
 * process-wide settings made before the application object exists. Each such test starts the child
 * through run_child, which points it at a temporary configuration folder, and then compares the
 * printed values with the files left behind. The last test calls the setter in this process and so
 * has to restore the environment itself.
 */
#include "kzr_framework/runtime_identity/runtime_identity.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QHash>
#include <QProcess>
#include <QTemporaryDir>
#include <QtEnvironmentVariables>

#include <gtest/gtest.h>

namespace {

// The child's "key=value" lines.
struct Child_result {
    bool finished = false;
    int exit_code = -1;
    QHash<QByteArray, QByteArray> values;
    QByteArray error_output;
};

// Runs the child to its end and splits its output into keys and values. The exit code means
// something only when `finished` is true, so the tests assert that first.
Child_result run_child(QStringList const& arguments, QString const& config_home)
{
    QProcess child;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("XDG_CONFIG_HOME"), config_home);
    // Inherited cache variables are dropped, so that the caching seen by the tests depends on the
    // child's own call and not on the shell that started them.
    environment.remove(QStringLiteral("QML_DISK_CACHE_PATH"));
    environment.remove(QStringLiteral("QML_DISABLE_DISK_CACHE"));
    environment.remove(QStringLiteral("QML_DISK_CACHE"));
    child.setProcessEnvironment(environment);
    child.start(QStringLiteral(KZR_RUNTIME_IDENTITY_TEST_CHILD), arguments);
    Child_result result;
    // False on a failed start, a crash or a run of more than two minutes.
    result.finished = child.waitForFinished(120000) && child.exitStatus() == QProcess::NormalExit;
    result.exit_code = child.exitCode();
    result.error_output = child.readAllStandardError();
    for (QByteArray const& line : child.readAllStandardOutput().split('\n')) {
        qsizetype const equals = line.indexOf('=');
        // Splits at the first '=', so a value may hold more of them: "log=/a=b" gives "log" and
        // "/a=b". Lines without a key are skipped, among them the empty piece after the last
        // newline.
        if (equals > 0)
            result.values.insert(line.left(equals), line.mid(equals + 1));
    }
    return result;
}

// A file that cannot be opened reads as empty, which makes the content checks of the callers fail.
QByteArray read_file(QString const& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

TEST(Runtime_identity, names_the_log_file_and_places_it_in_the_subdirectory)
{
    QTemporaryDir config;
    ASSERT_TRUE(config.isValid());
    Child_result const child = run_child(
        { QStringLiteral("identity"), QStringLiteral("tool"), QStringLiteral("Maker/tool_logs") },
        config.path());
    ASSERT_TRUE(child.finished);
    ASSERT_EQ(child.exit_code, 0) << child.error_output.constData();
    QFileInfo const log(QString::fromUtf8(child.values.value("log")));
    EXPECT_EQ(log.absolutePath(), QDir(config.path()).filePath(QStringLiteral("Maker/tool_logs")));
    EXPECT_TRUE(log.fileName().startsWith(QStringLiteral("tool_log_")))
        << log.fileName().toStdString();
    EXPECT_TRUE(read_file(log.filePath()).contains("identified"));
}

TEST(Runtime_identity, headless_start_decodes_the_prefix_and_routes_qt_messages_without_replay)
{
    QTemporaryDir config;
    ASSERT_TRUE(config.isValid());
    // The umlaut takes two bytes in UTF-8, so a prefix decoded byte by byte would yield a
    // different file name.
    QString const prefix = QStringLiteral("w\u00e4chter");
    Child_result const child = run_child(
        { QStringLiteral("headless"), prefix, QStringLiteral("headless") }, config.path());
    ASSERT_TRUE(child.finished);
    ASSERT_EQ(child.exit_code, 0) << child.error_output.constData();
    QFileInfo const log(QString::fromUtf8(child.values.value("log")));
    EXPECT_EQ(log.absolutePath(), QDir(config.path()).filePath(QStringLiteral("headless")));
    EXPECT_TRUE(log.fileName().startsWith(prefix + QStringLiteral("_log_")))
        << log.fileName().toStdString();
    QByteArray const written = read_file(log.filePath());
    EXPECT_TRUE(written.contains("early"));
    EXPECT_TRUE(written.contains("through the handler")) << written.constData();
    // A line that was never printed would give an empty value, so "0" also shows that the child
    // got as far as counting.
    EXPECT_EQ(child.values.value("replayed"), QByteArray("0"));
}

TEST(Qml_disk_cache_path, an_absolute_path_is_where_the_engine_caches_its_compiled_qml)
{
    QTemporaryDir folder;
    ASSERT_TRUE(folder.isValid());
    QString const cache = folder.filePath(QStringLiteral("cache"));
    QString const qml = folder.filePath(QStringLiteral("Probe.qml"));
    {
        // The inner block closes the file, so its text is written out before the child reads it.
        QFile file(qml);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write("import QtQml\nQtObject { property int answer: 6 * 7 }\n");
    }
    Child_result const child = run_child({ QStringLiteral("cache"), cache, qml }, folder.path());
    ASSERT_TRUE(child.finished);
    ASSERT_EQ(child.exit_code, 0) << child.error_output.constData();
    EXPECT_EQ(child.values.value("set"), QByteArray("1"));
    EXPECT_EQ(child.values.value("env"), cache.toUtf8());
    EXPECT_EQ(child.values.value("created"), QByteArray("1")) << child.error_output.constData();
    // The test itself never creates this folder, so files in it come from the child's engine.
    EXPECT_FALSE(QDir(cache).entryList(QDir::Files | QDir::NoDotAndDotDot).isEmpty());
}

TEST(Qml_disk_cache_path, refuses_empty_relative_and_nul_paths_and_keeps_the_setting)
{
    QByteArray const saved = qgetenv("QML_DISK_CACHE_PATH");
    // qgetenv returns an empty array both for an unset variable and for an empty one; the flag
    // keeps them apart for the restore at the end.
    bool const was_set = qEnvironmentVariableIsSet("QML_DISK_CACHE_PATH");
    ASSERT_TRUE(kzr_set_qml_disk_cache_path(QStringLiteral("/tmp/kept cache")));
    EXPECT_EQ(qgetenv("QML_DISK_CACHE_PATH"), QByteArray("/tmp/kept cache"));
    // The last path is absolute and not empty, so only the check for NUL can refuse it.
    for (QString const& refused :
        { QString(), QStringLiteral("relative/cache"), QStringLiteral("./cache"),
            QStringLiteral("/tmp/a") + QChar(u'\0') + QStringLiteral("b") }) {
        EXPECT_FALSE(kzr_set_qml_disk_cache_path(refused)) << refused.toStdString();
        EXPECT_EQ(qgetenv("QML_DISK_CACHE_PATH"), QByteArray("/tmp/kept cache"));
    }
    if (was_set)
        qputenv("QML_DISK_CACHE_PATH", saved);
    else
        qunsetenv("QML_DISK_CACHE_PATH");
}

} // namespace
