#pragma once

// Runs a test body in a forked child with a mount namespace of its own and private propagation,
// so that its mounts never reach the host and vanish with the child. Making mounts needs root;
// without it, or where the kernel refuses, the test skips. A plain forked child serves bodies that
// change what only a process of their own may change, such as its credentials or limits.

#include <QByteArray>
#include <QDeadlineTimer>
#include <QFile>
#include <QList>
#include <QString>

#include <cerrno>
#include <csignal>
#include <cstdio>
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

namespace kzr::filesystem_observation::detail::native_testing {

inline constexpr int child_skipped = 77;
inline constexpr int child_limit_ms = 120'000;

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
inline QString holding_mount(QString const& folder)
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
inline bool make_propagation_private(QString const& folder)
{
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0)
        return true;
    QString const holder = holding_mount(folder);
    return !holder.isEmpty()
        && ::mount(nullptr, holder.toLocal8Bit().constData(), nullptr, MS_REC | MS_PRIVATE, nullptr)
        == 0;
}

inline Child_result in_child(std::function<void(Child const&)> const& body)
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

inline Child_result in_mount_namespace(
    QString const& folder, std::function<void(Child const&)> const& body)
{
    return in_child([&](Child const& child) {
        if (::unshare(CLONE_NEWNS) != 0)
            child.skip("a mount namespace cannot be made here (unshare)");
        if (!make_propagation_private(folder))
            child.skip("mount propagation cannot be made private here");
        body(child);
    });
}

#define RUN_IN_CHILD(...)                                                                          \
    do {                                                                                           \
        ::kzr::filesystem_observation::detail::native_testing::Child_result const result =         \
            ::kzr::filesystem_observation::detail::native_testing::in_child(__VA_ARGS__);          \
        if (result.skipped)                                                                        \
            GTEST_SKIP() << *result.skipped << "; skipped";                                        \
        EXPECT_TRUE(result.passed) << result.failure;                                              \
    } while (false)

#define RUN_IN_MOUNT_NAMESPACE(folder, ...)                                                        \
    do {                                                                                           \
        if (::geteuid() != 0)                                                                      \
            GTEST_SKIP() << "mount namespace tests need root to make mounts; skipped";             \
        ::kzr::filesystem_observation::detail::native_testing::Child_result const result =         \
            ::kzr::filesystem_observation::detail::native_testing::in_mount_namespace(             \
                folder, __VA_ARGS__);                                                              \
        if (result.skipped)                                                                        \
            GTEST_SKIP() << *result.skipped << "; skipped";                                        \
        EXPECT_TRUE(result.passed) << result.failure;                                              \
    } while (false)

} // namespace kzr::filesystem_observation::detail::native_testing
