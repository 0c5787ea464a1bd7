/*
 * Drives the logger's file output against real folders and processes: how a log file is named,
 * when it opens, which bytes it holds, and how the `.lock` lease beside it keeps a second holder
 * out. The fixture points the logger singleton at a temporary folder. The file opens with the
 * first entry logged after file logging is switched on, so the tests log something before they ask
 * for the path. Crash cases use child processes ended by SIGKILL, because a lease has to come free
 * even when its holder gets no chance to clean up.
 */
#include "kzr_logger/detail/log_file_lease.h"
#include "kzr_logger/log_file_paths.h"
#include "logger_test_support.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QRegularExpression>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QThread>

#include <csignal>
#include <ctime>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <thread>

namespace {

// A missing file and an empty one both read as empty, so tests that care about the difference
// check for existence or the path separately.
QByteArray read_file(QString const& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// The start-time part of a log file's name for the local time `when`.
QString start_time_for(std::time_t when)
{
    // Formats first and then swaps the colons for underscores, so `2026-Dec-17 01:02:03` becomes
    // `2026-Dec-17 01_02_03`. The month name depends on the locale, hence the conversion from the
    // local encoding.
    std::tm local {};
    localtime_r(&when, &local);
    char buffer[80];
    std::size_t const length = std::strftime(buffer, sizeof buffer, "%Y-%b-%d %H:%M:%S", &local);
    return QString::fromLocal8Bit(buffer, static_cast<qsizetype>(length)).replace(u':', u'_');
}

// The logger is a singleton that outlives the fixture, so it is reset on both sides of a test.
// `TearDown` runs before the members are destroyed, which means that the reset happens while
// `m_folder` still exists.
class Log_file : public testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(m_folder.isValid());
        kzr_logger_testing::reset_logger();
        m_logger->set_static_timestamp("T");
    }
    void TearDown() override { kzr_logger_testing::reset_logger(); }

    // Sets the folder and prefix before switching file logging on, so the first entry opens its
    // file under this policy. No file exists yet when this returns.
    void use_policy_folder(QString const& prefix = QStringLiteral("test"))
    {
        m_logger->set_log_file_policy(m_folder.path(), prefix);
        m_logger->set_file_logging_enabled(true);
    }

    QTemporaryDir m_folder;
    KZR_logger* const m_logger = KZR_logger::instance();
};

TEST_F(Log_file, default_file_is_named_by_prefix_start_time_and_process)
{
    // Qt takes the configuration folder from this variable, so the default location falls inside
    // the temporary folder. It is put back before the checks, as the environment belongs to the
    // whole process.
    QByteArray const saved = qgetenv("XDG_CONFIG_HOME");
    qputenv("XDG_CONFIG_HOME", QFile::encodeName(m_folder.path()));
    m_logger->set_file_logging_enabled(true);
    m_logger->log(Log_entry::info, "first", 0);
    // Has to be read while the file is open, since switching file logging off leaves an empty
    // path.
    QString const path = m_logger->get_log_file_path();
    m_logger->set_file_logging_enabled(false);
    qputenv("XDG_CONFIG_HOME", saved);

    QFileInfo const info(path);
    EXPECT_EQ(info.absolutePath(),
        QDir(m_folder.path()).filePath(QStringLiteral("Sembranova/kzr_logger")));
    // Matches a whole name such as `kzr_log_2026-Dec-17 01_02_03_4242.kzr_log`, with this
    // process's id at the end. The month is any run of three or more non-space characters because
    // its name follows the locale.
    QRegularExpression const name(QRegularExpression::anchoredPattern(
        QStringLiteral(R"(kzr_log_\d{4}-\S{3,}-\d{2} \d{2}_\d{2}_\d{2}_%1\.kzr_log)")
            .arg(QCoreApplication::applicationPid())));
    EXPECT_TRUE(name.match(info.fileName()).hasMatch()) << info.fileName().toStdString();
    EXPECT_EQ(read_file(path), QByteArray("T: INFO:     first\n"));
    // The lease goes with the file.
    EXPECT_FALSE(QFileInfo::exists(path + QStringLiteral(".lock")));
}

TEST_F(Log_file, lease_lies_beside_the_open_file)
{
    // An empty prefix falls back to the default, so the name starts with `kzr_log_`.
    use_policy_folder(QString());
    m_logger->log(Log_entry::info, "x", 0);
    QString const path = m_logger->get_log_file_path();
    EXPECT_TRUE(QFileInfo(path).fileName().startsWith(QStringLiteral("kzr_log_")));
    EXPECT_TRUE(QFileInfo::exists(path + QStringLiteral(".lock")));
    // This second lease lives in the same process and is still refused, so the lock keeps apart
    // lease objects and not just processes.
    kzr_log_detail::Log_file_lease second(path + QStringLiteral(".lock"));
    EXPECT_FALSE(second.try_lock());
    m_logger->release_for_exit();
    EXPECT_TRUE(m_logger->get_log_file_path().isEmpty());
    EXPECT_FALSE(QFileInfo::exists(path + QStringLiteral(".lock")));
    // The object that was refused above can be tried again and succeeds once the logger has let
    // go.
    EXPECT_TRUE(second.try_lock());
}

TEST_F(Log_file, continuation_lines_carry_a_bar)
{
    use_policy_folder();
    kzr_logger_testing::Stderr_capture capture;
    m_logger->set_stderr_logging_enabled(true);
    m_logger->log(Log_entry::warning, "one\ntwo\nthree", 0);
    m_logger->log(Log_entry::info, "next", 0);
    m_logger->set_stderr_logging_enabled(false);
    // Stderr gets the message lines as they are, while the file puts `| ` before those after the
    // first. In the file, a message line that looks like an entry can therefore not be taken for
    // the start of a record.
    EXPECT_EQ(capture.finish(), QByteArray("T: WARNING:  one\ntwo\nthree\nT: INFO:     next\n"));
    EXPECT_EQ(read_file(m_logger->get_log_file_path()),
        QByteArray("T: WARNING:  one\n| two\n| three\nT: INFO:     next\n"));
}

TEST_F(Log_file, switching_file_logging_announces_the_path)
{
    // The spy has to be in place before the first entry, because opening the file is itself an
    // announced change.
    QSignalSpy changes(m_logger, &KZR_logger::log_file_path_changed);
    use_policy_folder();
    m_logger->log(Log_entry::info, "a", 0);
    QString const first = m_logger->get_log_file_path();
    m_logger->set_file_logging_enabled(false);
    m_logger->log(Log_entry::info, "not in any file", 0);
    m_logger->set_file_logging_enabled(true);
    m_logger->log(Log_entry::info, "b", 0);
    // The three changes are opening for `a`, closing, and opening for `b`. Closing is announced as
    // an empty path, and the entry logged in between adds no change.
    ASSERT_EQ(changes.size(), 3);
    EXPECT_EQ(changes[0][0].toString(), first);
    EXPECT_EQ(changes[1][0].toString(), QString());
    EXPECT_EQ(changes[2][0].toString(), m_logger->get_log_file_path());
    EXPECT_FALSE(read_file(m_logger->get_log_file_path()).contains("not in any file"));
}

TEST_F(Log_file, quick_changes_off_the_owner_thread_announce_only_the_last)
{
    QTemporaryDir second_folder;
    QSignalSpy changes(m_logger, &KZR_logger::log_file_path_changed);
    // The worker does not own the logger object, so its announcements are posted to this thread's
    // event queue instead of being emitted on the spot.
    std::thread worker([&] {
        use_policy_folder();
        m_logger->log(Log_entry::info, "a", 0);
        m_logger->set_file_logging_enabled(false);
        m_logger->set_log_file_policy(second_folder.path(), QStringLiteral("second"));
        m_logger->set_file_logging_enabled(true);
        m_logger->log(Log_entry::info, "b", 0);
    });
    worker.join();
    // Nothing arrives until this thread handles its events, although the path itself can be read
    // at once and is already the last one.
    EXPECT_TRUE(changes.isEmpty());
    QString const last = m_logger->get_log_file_path();
    EXPECT_TRUE(last.startsWith(second_folder.path()));
    QDeadlineTimer const deadline(30000);
    while (changes.isEmpty() && !deadline.hasExpired())
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    // The three posted announcements have all been handled once the queue is empty.
    QCoreApplication::processEvents();
    // The worker opened, closed and opened again. The announcements of the first path and of the
    // empty one are out of date when they are handled, and are dropped.
    ASSERT_EQ(changes.size(), 1);
    EXPECT_EQ(changes[0][0].toString(), last);
}

TEST_F(Log_file, unusable_folder_leaves_only_the_other_outputs)
{
    // Not even the parent of this folder exists, so the lease file cannot be created there.
    QString const missing = m_folder.filePath(QStringLiteral("missing/deeper"));
    // `message` is just the beginning of the expected text, since the lease failure goes on with a
    // path that varies.
    struct Folder_case {
        QString folder;
        char const* message;
    };
    QList<Folder_case> const cases = {
        { QString(),
            "Failed to initialize log file because the persistent storage directory is "
            "unavailable.\n" },
        { missing, "Failed to acquire log file lease: " },
    };
    for (Folder_case const& test : cases) {
        // Switching off and on makes the logger try to open a file again, this time under the new
        // policy. Otherwise the failure of the previous case would stand.
        m_logger->set_file_logging_enabled(false);
        m_logger->set_log_file_policy(test.folder, QStringLiteral("p"));
        m_logger->set_file_logging_enabled(true);
        int recorded = 0;
        QMetaObject::Connection const connection = QObject::connect(
            m_logger, &KZR_logger::entry_recorded, [&](Log_entry const&) { ++recorded; });
        // The opening is attempted at the first entry and not when logging is switched on, so
        // capturing from here catches its message.
        kzr_logger_testing::Stderr_capture capture;
        m_logger->log(Log_entry::info, "one", 0);
        m_logger->log(Log_entry::info, "two", 0);
        QByteArray const written = capture.finish();
        QObject::disconnect(connection);
        // Both entries still reach the listeners: a file that cannot be opened does not stop
        // recording.
        EXPECT_EQ(recorded, 2);
        EXPECT_TRUE(written.startsWith(test.message)) << written.constData();
        // Reported at the one opening attempt, not at every entry.
        EXPECT_EQ(written.count('\n'), 1) << written.constData();
        EXPECT_TRUE(m_logger->get_log_file_path().isEmpty());
        // A folder the policy names is used as it is, never created.
        EXPECT_FALSE(QFileInfo::exists(missing));
    }
}

TEST_F(Log_file, a_short_write_is_repaired_before_the_next_entry)
{
    use_policy_folder();
    m_logger->log(Log_entry::info, "first", 0);
    QString const path = m_logger->get_log_file_path();
    qint64 const size = QFileInfo(path).size();

    // The file may grow by ten bytes only: the next record is cut in the middle.
    struct sigaction ignore {};
    // Writing past the size limit raises SIGXFSZ, which by default ends the process. With the
    // signal ignored, the write comes back short or fails, and the logger has to cope with that.
    ignore.sa_handler = SIG_IGN;
    struct sigaction previous {};
    ::sigaction(SIGXFSZ, &ignore, &previous);
    struct rlimit saved {};
    ::getrlimit(RLIMIT_FSIZE, &saved);
    struct rlimit limited = saved;
    // Lowers the soft limit alone, so it can be raised again without privileges. The first record
    // takes 19 bytes, which puts the limit at 29.
    limited.rlim_cur = static_cast<rlim_t>(size + 10);
    ::setrlimit(RLIMIT_FSIZE, &limited);
    m_logger->log(Log_entry::info, "a record too long for the limit", 0);
    ::setrlimit(RLIMIT_FSIZE, &saved);
    ::sigaction(SIGXFSZ, &previous, nullptr);

    m_logger->log(Log_entry::info, "after", 0);
    // The ten bytes that fitted are `T: INFO:  `. The logger closes this fragment with a line end
    // before it writes the next record, so `after` starts on a line of its own.
    EXPECT_EQ(read_file(path), QByteArray("T: INFO:     first\nT: INFO:  \nT: INFO:     after\n"));
}

TEST(Log_file_paths, directory_and_size_helpers)
{
    QTemporaryDir folder;
    QByteArray const saved = qgetenv("XDG_CONFIG_HOME");
    qputenv("XDG_CONFIG_HOME", QFile::encodeName(folder.path()));
    // Starts out non-empty to show that successful calls clear the error text.
    QString error = QStringLiteral("stale");
    // An empty subfolder means the current runtime one, here the default. The returned paths end
    // with a slash.
    QString const existing = kzr::persistent_directory_path_for_subdir(
        QString(), kzr::Persistent_directory_mode::existing, &error);
    QString const created = kzr::persistent_directory_path_for_subdir(
        QStringLiteral("a/b"), kzr::Persistent_directory_mode::create, &error);
    set_runtime_persistent_subdir(QStringLiteral("runtime"));
    QString const runtime = get_persistent_directory_path();
    // Setting an empty value brings the default subfolder back; the prefix below behaves in the
    // same way.
    set_runtime_persistent_subdir(QString());
    qputenv("XDG_CONFIG_HOME", saved);

    EXPECT_TRUE(error.isEmpty());
    EXPECT_EQ(existing, folder.path() + QStringLiteral("/Sembranova/kzr_logger/"));
    EXPECT_EQ(created, folder.path() + QStringLiteral("/a/b/"));
    EXPECT_TRUE(QFileInfo(created).isDir());
    EXPECT_EQ(runtime, folder.path() + QStringLiteral("/runtime/"));
    EXPECT_EQ(get_runtime_persistent_subdir(), QStringLiteral("Sembranova/kzr_logger"));
    set_runtime_log_file_prefix(QString());
    EXPECT_EQ(get_runtime_log_file_prefix(), QStringLiteral("kzr"));

    struct Size_case {
        QVariant value;
        qint64 bytes;
    };
    // Sizes count in units of 1048576 bytes, so 64 gives 67108864, with or without the `MB`. Zero,
    // an empty string and text without a number fall back to 16777216, which is 16 of these units.
    QList<Size_case> const sizes = {
        { 64, 67108864 },
        { QStringLiteral("64"), 67108864 },
        { QStringLiteral("64 MB"), 67108864 },
        { 0, 16777216 },
        { QString(), 16777216 },
        { QStringLiteral("none"), 16777216 },
    };
    for (Size_case const& test : sizes)
        EXPECT_EQ(parse_mb_to_bytes(test.value), test.bytes) << test.value.toString().toStdString();

    EXPECT_EQ(
        kzr::normalize_user_path(QStringLiteral("file:///tmp/a/../b")), QStringLiteral("/tmp/b"));
    EXPECT_EQ(kzr::normalize_user_path(QStringLiteral("x/./y")),
        QDir::currentPath() + QStringLiteral("/x/y"));
    // An empty path stays empty instead of turning into the current folder, as resolving a
    // relative path would make it.
    EXPECT_EQ(kzr::normalize_path_for_compare(QString()), QString());
}

// Owns a child process that takes the given leases and keeps them until it is killed. The
// destructor kills it too, so a failed assertion leaves no process behind.
class Lease_holder {
public:
    explicit Lease_holder(QStringList const& leases)
    {
        kzr_logger_testing::start_test_child(
            m_process, QStringList { QStringLiteral("hold-leases") } + leases);
    }
    ~Lease_holder() { kill(); }

    // Collects the child's output until it reports its locks. The word may arrive in pieces, so
    // the output is gathered in a member and searched as a whole. Returns false when the child is
    // found ended or a minute has passed.
    bool wait_until_locked()
    {
        QDeadlineTimer const deadline(60000);
        while (!m_output.contains("locked\n") && !deadline.hasExpired()) {
            if (m_process.state() == QProcess::NotRunning)
                return false;
            // Waits in short slices so that the child's state and the deadline are looked at again
            // between them.
            m_process.waitForReadyRead(100);
            m_output.append(m_process.readAllStandardOutput());
        }
        return m_output.contains("locked\n");
    }

    void kill()
    {
        // Makes a second call harmless, such as the destructor's after an explicit kill.
        if (m_process.state() == QProcess::NotRunning)
            return;
        ::kill(static_cast<pid_t>(m_process.processId()), SIGKILL);
        // Returns after the process has ended, when the system has dropped its locks; a test may
        // then try the lease at once.
        m_process.waitForFinished(60000);
    }

private:
    QProcess m_process;
    QByteArray m_output;
};

TEST_F(Log_file, a_killed_holder_leaves_no_lease_behind)
{
    QString const lock_path = m_folder.filePath(QStringLiteral("x.kzr_log.lock"));
    Lease_holder holder({ lock_path });
    ASSERT_TRUE(holder.wait_until_locked());
    kzr_log_detail::Log_file_lease lease(lock_path);
    EXPECT_FALSE(lease.try_lock());

    holder.kill();
    // The killed holder could not remove its file, and it does not keep anyone out.
    EXPECT_TRUE(QFileInfo::exists(lock_path));
    // What excludes others is a lock that the system drops with its process, not the presence of
    // the file.
    EXPECT_TRUE(lease.try_lock());
}

TEST_F(Log_file, a_lease_held_elsewhere_keeps_the_file_closed_until_its_holder_dies)
{
    // The other process holds every name this process could take during the next minute.
    QStringList leases;
    std::time_t const now = std::time(nullptr);
    // Covers the 61 seconds from `now - 1` to `now + 59`. The names carry this process's id and
    // not the child's, because they must be the ones the logger here would choose.
    for (std::time_t second = now - 1; second < now + 60; ++second) {
        leases.append(m_folder.filePath(QStringLiteral("held_log_%1_%2.kzr_log.lock")
                .arg(start_time_for(second))
                .arg(QCoreApplication::applicationPid())));
    }
    Lease_holder holder(leases);
    ASSERT_TRUE(holder.wait_until_locked());

    use_policy_folder(QStringLiteral("held"));
    kzr_logger_testing::Stderr_capture capture;
    // Three entries but one message: a failed opening is not tried again at the next entry.
    for (int i = 0; i < 3; ++i)
        m_logger->log(Log_entry::info, "nowhere", 0);
    QByteArray const written = capture.finish();
    EXPECT_TRUE(written.startsWith(
        "Failed to acquire log file lease: " + QFile::encodeName(m_folder.path())))
        << written.constData();
    EXPECT_EQ(written.count('\n'), 1);
    EXPECT_TRUE(m_logger->get_log_file_path().isEmpty());
    // The lease is taken before the file is created, so a refusal leaves no empty log file.
    EXPECT_TRUE(
        QDir(m_folder.path()).entryList({ QStringLiteral("*.kzr_log") }, QDir::Files).isEmpty());

    holder.kill();
    // Asks for a new attempt at opening; the holder's death alone would not bring one about.
    m_logger->set_file_logging_enabled(false);
    m_logger->set_file_logging_enabled(true);
    m_logger->log(Log_entry::info, "written", 0);
    QString const path = m_logger->get_log_file_path();
    ASSERT_FALSE(path.isEmpty());
    // The logger took a name whose lease the dead process had held. This also proves that the
    // refusal above was about the right names.
    EXPECT_TRUE(leases.contains(path + QStringLiteral(".lock")));
    EXPECT_EQ(read_file(path), QByteArray("T: INFO:     written\n"));
}

TEST_F(Log_file, a_writer_killed_at_any_moment_leaves_whole_records_and_no_taken_lease)
{
    QProcess child;
    // The child logs numbered records: the number, a space and `i % 5000` letters, so record 3
    // reads `3 ppp`. The growing lengths let the kill strike at varying places within a record.
    kzr_logger_testing::start_test_child(
        child, { QStringLiteral("log-until-killed"), m_folder.path() });
    QByteArray output;
    QDeadlineTimer const deadline(60000);
    // Keeps reading until the child reports that it is writing, and gives up when it has ended or
    // the minute is over.
    while (!output.contains("started\n") && !deadline.hasExpired()
        && child.state() != QProcess::NotRunning) {
        child.waitForReadyRead(100);
        output.append(child.readAllStandardOutput());
    }
    ASSERT_TRUE(output.contains("started\n"));
    ::kill(static_cast<pid_t>(child.processId()), SIGKILL);
    ASSERT_TRUE(child.waitForFinished(60000));

    QStringList const files =
        QDir(m_folder.path()).entryList({ QStringLiteral("killed_log_*.kzr_log") }, QDir::Files);
    ASSERT_EQ(files.size(), 1);
    QString const path = m_folder.filePath(files.first());
    QByteArray const content = read_file(path);
    QList<QByteArray> lines = content.split('\n');
    // Whatever follows the last line end is the start of the record being written when the
    // process died, and nothing else.
    QByteArray const tail = lines.takeLast();
    // `split` leaves an empty last item when the file ends with a line end, so taking the tail off
    // is right in both cases. The count makes sure that the kill hit a writer well under way.
    ASSERT_GT(lines.size(), 200);
    for (qsizetype i = 0; i < lines.size(); ++i) {
        QByteArray const expected = "T: INFO:     " + QByteArray::number(i) + ' '
            + QByteArray(static_cast<qsizetype>(i % 5000), 'p');
        ASSERT_EQ(lines[i], expected) << "record " << i;
    }
    qsizetype const next = lines.size();
    QByteArray const next_record = "T: INFO:     " + QByteArray::number(next) + ' '
        + QByteArray(static_cast<qsizetype>(next % 5000), 'p');
    // An empty tail passes as well; it means that the kill fell between two records.
    EXPECT_TRUE(next_record.startsWith(tail));

    // The killed writer could not remove its lease file, and the lease is free all the same.
    QString const lock_path = path + QStringLiteral(".lock");
    EXPECT_TRUE(QFileInfo::exists(lock_path));
    kzr_log_detail::Log_file_lease lease(lock_path);
    EXPECT_TRUE(lease.try_lock());
}

} // namespace
