// Watched directories whose mounts change under them: a tmpfs unmounted, a bind mount laid over
// a watched directory. Each case runs in a forked child with a mount namespace of its own and
// private propagation, so its mounts never reach the host and vanish with the child.
//
// Making mounts needs root; without it, or where the kernel refuses, the tests skip.

#include "filesystem_observation/detail/native_backend.h"
#include "filesystem_observation/tests/native_collection.h"
#include "filesystem_observation/detail/native_drain.h"

#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <gtest/gtest.h>
#include <optional>
#include <poll.h>
#include <sched.h>
#include <string>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

namespace kzr::filesystem_observation::detail {
namespace {

using namespace std::chrono_literals;

constexpr int child_skipped = 77;
constexpr int child_limit_ms = 120'000;

// The child's side: GoogleTest's checks work there as in a death test, and its exit status tells
// the parent whether any failed. A skip carries its reason through a pipe.
class Child {
public:
    explicit Child(int report)
        : m_report(report)
    {
    }

    [[noreturn]] void skip(std::string const& reason) const
    {
        std::string const text = reason + ": " + std::strerror(errno);
        [[maybe_unused]] ssize_t const written = ::write(m_report, text.data(), text.size());
        std::fflush(stdout);
        ::_exit(child_skipped);
    }

private:
    int m_report;
};

struct Child_result {
    bool passed = false;
    std::optional<std::string> skipped;
    std::string failure;
};

// The mount that holds `folder`: the longest mount point above it. In a chroot the root itself
// may be no mount point, so "/" cannot always be made private.
QString holding_mount(QString const& folder)
{
    QFile mounts(QStringLiteral("/proc/self/mountinfo"));
    if (!mounts.open(QIODevice::ReadOnly))
        return QString();
    QString best;
    for (QByteArray const& line : mounts.readAll().split('\n')) {
        QList<QByteArray> const fields = line.split(' ');
        if (fields.size() < 5)
            continue;
        QString const point = QString::fromLocal8Bit(fields[4]);
        bool const above = point == u'/' || folder == point || folder.startsWith(point + u'/');
        if (above && point.size() > best.size())
            best = point;
    }
    return best;
}

// Mounts made below `folder` in the child must not propagate to the parent's namespace.
bool make_propagation_private(QString const& folder)
{
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0)
        return true;
    QString const holder = holding_mount(folder);
    return !holder.isEmpty()
        && ::mount(nullptr, holder.toLocal8Bit().constData(), nullptr, MS_REC | MS_PRIVATE, nullptr)
        == 0;
}

Child_result in_mount_namespace(
    QString const& folder, std::function<void(Child const&)> const& body)
{
    int report[2];
    if (::pipe2(report, O_CLOEXEC) != 0)
        return { false, std::nullopt, std::string("pipe2 failed: ") + std::strerror(errno) };
    // What is still buffered would otherwise be written twice.
    std::fflush(stdout);
    std::fflush(stderr);
    pid_t const pid = ::fork();
    if (pid < 0) {
        ::close(report[0]);
        ::close(report[1]);
        return { false, std::nullopt, std::string("fork failed: ") + std::strerror(errno) };
    }
    if (pid == 0) {
        ::close(report[0]);
        Child const child(report[1]);
        if (::unshare(CLONE_NEWNS) != 0)
            child.skip("a mount namespace cannot be made here (unshare)");
        if (!make_propagation_private(folder))
            child.skip("mount propagation cannot be made private here");
        body(child);
        std::fflush(stdout);
        ::_exit(testing::Test::HasFailure() ? 1 : 0);
    }

    ::close(report[1]);
    std::string message;
    QDeadlineTimer const deadline(child_limit_ms);
    bool timed_out = false;
    for (;;) {
        pollfd readable { report[0], POLLIN, 0 };
        int const polled = ::poll(&readable, 1, static_cast<int>(deadline.remainingTime()));
        if (polled < 0 && errno == EINTR)
            continue;
        if (polled <= 0) {
            timed_out = true;
            break;
        }
        char buffer[512];
        ssize_t const got = ::read(report[0], buffer, sizeof buffer);
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            break;
        message.append(buffer, static_cast<std::size_t>(got));
    }
    ::close(report[0]);
    if (timed_out)
        ::kill(pid, SIGKILL);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) { }
    if (timed_out)
        return { false, std::nullopt, "the child did not finish within its time limit" };
    if (WIFEXITED(status) && WEXITSTATUS(status) == child_skipped)
        return { false, message, {} };
    if (WIFEXITED(status) && WEXITSTATUS(status) == 0)
        return { true, std::nullopt, {} };
    return { false, std::nullopt,
        WIFSIGNALED(status) ? "the child died of signal " + std::to_string(WTERMSIG(status))
                            : "checks failed in the child (its output is above)" };
}

#define RUN_IN_MOUNT_NAMESPACE(folder, ...)                                                        \
    do {                                                                                           \
        if (::geteuid() != 0)                                                                      \
            GTEST_SKIP() << "mount namespace tests need root to make mounts; skipped";             \
        Child_result const result = in_mount_namespace(folder, __VA_ARGS__);                       \
        if (result.skipped)                                                                        \
            GTEST_SKIP() << *result.skipped << "; skipped";                                        \
        EXPECT_TRUE(result.passed) << result.failure;                                              \
    } while (false)

using native_testing::collect;
using native_testing::change_with;
using native_testing::Collected;

QByteArray local(QString const& path)
{
    return path.toLocal8Bit();
}

TEST(Native_mount_namespace, unmounting_a_watched_tmpfs_loses_its_registration)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    ASSERT_TRUE(QDir(dir.path()).mkdir(QStringLiteral("mounted")));
    QString const mounted = dir.path() + QStringLiteral("/mounted");

    RUN_IN_MOUNT_NAMESPACE(dir.path(), [&](Child const& child) {
        if (::mount("tmpfs", local(mounted).constData(), "tmpfs", 0, "size=1m,mode=0700") != 0)
            child.skip("a tmpfs cannot be mounted here");
        // Both layers see the one unmount: the backend as the kernel reports it, the drain as
        // the registry collects it.
        Direct_native_backend backend;
        Direct_native_drain drain(4 * 1024 * 1024);
        QString error;
        ASSERT_TRUE(backend.arm(1, mounted, error)) << error.toStdString();
        ASSERT_TRUE(drain.arm(2, mounted, error)) << error.toStdString();

        // The watch is live on the tmpfs itself.
        QString const file = mounted + QStringLiteral("/file");
        {
            QFile writer(file);
            ASSERT_TRUE(writer.open(QIODevice::WriteOnly));
        }
        Event const created { file, QString(), Event::created, Event::file };
        auto const has_created = [&](Direct_change const& change) {
            return change.batch.events.contains(created);
        };
        Collected before_backend;
        Collected before_drain;
        ASSERT_TRUE(collect(backend, before_backend,
            [&](Collected const& c) { return change_with(c, 1, has_created).has_value(); }));
        ASSERT_TRUE(collect(drain, before_drain,
            [&](Collected const& c) { return change_with(c, 2, has_created).has_value(); }));

        ASSERT_EQ(::umount2(local(mounted).constData(), 0), 0) << std::strerror(errno);
        auto const lost = [](Direct_change const& change) { return change.lost; };
        Collected from_backend;
        ASSERT_TRUE(collect(backend, from_backend, [&](Collected const& c) {
            return c.registrations_changed && backend.allocated_registrations() == 0
                && change_with(c, 1, lost).has_value();
        }));
        Collected from_drain;
        ASSERT_TRUE(collect(drain, from_drain, [&](Collected const& c) {
            return c.registrations_changed && drain.allocated_registrations() == 0
                && change_with(c, 2, lost).has_value();
        }));

        for (auto const& [id, collected] :
            { std::pair { 1ull, &from_backend }, std::pair { 2ull, &from_drain } }) {
            SCOPED_TRACE(id == 1 ? "backend" : "drain");
            auto const change = change_with(*collected, id, lost);
            ASSERT_TRUE(change);
            EXPECT_TRUE(change->batch.rescan);
            EXPECT_EQ(change->batch.reason, Native_reason::identity_lost);
            EXPECT_EQ(change->batch.reason_text,
                QStringLiteral("Directory registration lost its identity"));
            // An unmount is no change of an entry.
            EXPECT_TRUE(change->batch.events.isEmpty());
            EXPECT_EQ(change->batch.root, mounted);
        }
        EXPECT_FALSE(backend.identity_matches(1));
        EXPECT_FALSE(drain.identity_matches(2));
    });
}

TEST(Native_mount_namespace, a_bind_mount_over_a_watched_directory_retires_it)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    ASSERT_TRUE(QDir(dir.path()).mkdir(QStringLiteral("watched")));
    ASSERT_TRUE(QDir(dir.path()).mkdir(QStringLiteral("cover")));
    QString const watched = dir.path() + QStringLiteral("/watched");
    QString const cover = dir.path() + QStringLiteral("/cover");

    RUN_IN_MOUNT_NAMESPACE(dir.path(), [&](Child const& child) {
        Direct_native_drain drain(4 * 1024 * 1024);
        QString error;
        ASSERT_TRUE(drain.arm(7, watched, error)) << error.toStdString();
        EXPECT_TRUE(drain.identity_matches(7));
        // Opened before the mount, it still reaches the watched directory underneath.
        int const underneath =
            ::open(local(watched).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        ASSERT_GE(underneath, 0) << std::strerror(errno);
        if (::mount(local(cover).constData(), local(watched).constData(), nullptr, MS_BIND, nullptr)
            != 0)
            child.skip("a bind mount cannot be made here");
        EXPECT_FALSE(drain.identity_matches(7));

        int const made = ::openat(underneath, "made", O_CREAT | O_WRONLY | O_CLOEXEC, 0600);
        ASSERT_GE(made, 0) << std::strerror(errno);
        ::close(made);
        ::close(underneath);

        Collected collected;
        ASSERT_TRUE(collect(drain, collected, [](Collected const& c) {
            return change_with(c, 7, [](Direct_change const&) { return true; }).has_value();
        }));
        ASSERT_EQ(collected.changes.size(), 1);
        Direct_change const& change = collected.changes[0];
        EXPECT_TRUE(change.lost);
        EXPECT_TRUE(change.batch.rescan);
        EXPECT_EQ(change.batch.reason, Native_reason::identity_lost);
        EXPECT_EQ(change.batch.reason_text, QStringLiteral("Watched directory identity changed"));
        // The creation happened where nothing observes any more; only the rescan tells of it.
        EXPECT_TRUE(change.batch.events.isEmpty());
        EXPECT_FALSE(change.batch.rename_endpoints_only);
        EXPECT_EQ(change.batch.root, watched);

        // Retired by the collection itself, until the kernel confirms the watch is gone.
        Collected after;
        EXPECT_TRUE(collect(
            drain, after, [&](Collected const&) { return drain.allocated_registrations() == 0; }));
        EXPECT_FALSE(change_with(after, 7, [](Direct_change const&) { return true; }));
        EXPECT_FALSE(drain.identity_matches(7));
    });
    // The file went to the directory underneath, not to the one laid over it.
    EXPECT_TRUE(QFile::exists(watched + QStringLiteral("/made")));
    EXPECT_FALSE(QFile::exists(cover + QStringLiteral("/made")));
}

} // namespace
} // namespace kzr::filesystem_observation::detail
