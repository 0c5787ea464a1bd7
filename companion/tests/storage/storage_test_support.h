#pragma once

#include "platform/host/host_keystore.h"

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QStringList>
#include <QTemporaryDir>

#include <chrono>
#include <gtest/gtest.h>
#include <optional>
#include <random>
#include <sys/stat.h>
#include <thread>

namespace corvantic::testing {

// A temporary folder that holds everything a test writes: the profile root, the host keystore
// and the platform's default data locations.
class Storage_test : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(m_temporary.isValid());
        m_saved_data_home = qgetenv("XDG_DATA_HOME");
        qputenv(
            "XDG_DATA_HOME", QFile::encodeName(m_temporary.filePath(QStringLiteral("data-home"))));
        host::set_host_keystore_directory(keystore_directory());
    }

    void TearDown() override
    {
        host::set_host_keystore_locked(false);
        host::set_host_keystore_directory(QString());
        if (m_saved_data_home.isEmpty())
            qunsetenv("XDG_DATA_HOME");
        else
            qputenv("XDG_DATA_HOME", m_saved_data_home);
    }

    [[nodiscard]] QString root() const { return m_temporary.filePath(QStringLiteral("profile")); }
    [[nodiscard]] QString keystore_directory() const
    {
        return m_temporary.filePath(QStringLiteral("keystore"));
    }
    [[nodiscard]] QString data_home() const
    {
        return m_temporary.filePath(QStringLiteral("data-home"));
    }
    [[nodiscard]] QString temporary_path(QString const& name) const
    {
        return m_temporary.filePath(name);
    }

private:
    QTemporaryDir m_temporary;
    QByteArray m_saved_data_home;
};

// The permission bits of a path as stat reports them, or nothing when it does not exist.
inline std::optional<unsigned> file_mode(QString const& path)
{
    struct stat status {};
    if (::stat(QFile::encodeName(path).constData(), &status) != 0)
        return std::nullopt;
    return static_cast<unsigned>(status.st_mode) & 07777U;
}

inline QByteArray file_bytes(QString const& path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return {};
    return file.readAll();
}

inline void put_file(QString const& path, QByteArray const& bytes)
{
    ASSERT_TRUE(QDir().mkpath(QFileInfo(path).path()));
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    ASSERT_EQ(file.write(bytes), bytes.size());
}

inline QStringList file_names(QString const& directory)
{
    return QDir(directory).entryList(QDir::Files | QDir::Hidden | QDir::System);
}

// The platform's text for opening a file that does not exist.
inline QString missing_file_text()
{
    QFile file(QStringLiteral("/nonexistent-corvantic-test-path/file"));
    (void)file.open(QIODevice::ReadOnly);
    return file.errorString();
}

#ifdef CORVANTIC_STORAGE_TEST_HELPER
// A second process: the storage test helper, started with one command.
class Helper_process {
public:
    explicit Helper_process(QStringList const& arguments)
    {
        m_process.setProgram(QStringLiteral(CORVANTIC_STORAGE_TEST_HELPER));
        m_process.setArguments(arguments);
        m_process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        m_process.start();
    }
    Helper_process(Helper_process const&) = delete;
    Helper_process& operator=(Helper_process const&) = delete;
    ~Helper_process()
    {
        if (m_process.state() != QProcess::NotRunning) {
            m_process.closeWriteChannel();
            if (!m_process.waitForFinished(30'000)) {
                m_process.kill();
                m_process.waitForFinished();
            }
        }
    }

    // The next line the helper prints, without its line end; empty when it ended without one.
    QString read_line()
    {
        while (!m_process.canReadLine()) {
            if (!m_process.waitForReadyRead(60'000))
                break;
        }
        return QString::fromUtf8(m_process.readLine()).trimmed();
    }

    // Tells a helper that holds something to let go, and waits until it has ended.
    void release()
    {
        m_process.write("\n");
        m_process.closeWriteChannel();
        m_process.waitForFinished(60'000);
    }

    // Everything the helper prints until it ends.
    QString finish()
    {
        m_process.closeWriteChannel();
        m_process.waitForFinished(60'000);
        return QString::fromUtf8(m_process.readAll()).trimmed();
    }

    // Ends the helper with SIGKILL, as the system ends an app, and waits until it is gone; true
    // when the kill is what ended it.
    bool kill()
    {
        m_process.kill();
        m_process.waitForFinished(60'000);
        return m_process.state() == QProcess::NotRunning
            && m_process.exitStatus() == QProcess::CrashExit;
    }

    [[nodiscard]] int exit_code() const { return m_process.exitCode(); }

private:
    QProcess m_process;
};

// Starts a helper that changes records in a loop and kills it at a random moment after it said
// "ready", so that most kills land in the middle of a change, many with the lock held.
inline void kill_helper_at_random_moment(QStringList const& arguments, std::mt19937& random)
{
    Helper_process helper(arguments);
    ASSERT_EQ(helper.read_line(), u"ready");
    std::uniform_int_distribution<int> delay_microseconds(0, 20'000);
    std::this_thread::sleep_for(std::chrono::microseconds(delay_microseconds(random)));
    ASSERT_TRUE(helper.kill()) << "the helper ended before it was killed: "
                               << helper.finish().toStdString();
}
#endif

} // namespace corvantic::testing
