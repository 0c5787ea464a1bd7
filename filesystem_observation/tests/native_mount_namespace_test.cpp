// Watched directories whose mounts change under them: a tmpfs unmounted, a bind mount laid over
// a watched directory. Each case runs in a forked child with a mount namespace of its own and
// private propagation, so its mounts never reach the host and vanish with the child.
//
// Making mounts needs root; without it, or where the kernel refuses, the tests skip.

#include "filesystem_observation/detail/native_backend.h"
#include "filesystem_observation/detail/native_drain.h"
#include "filesystem_observation/tests/mount_namespace.h"
#include "filesystem_observation/tests/native_collection.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <gtest/gtest.h>
#include <optional>
#include <sys/mount.h>
#include <unistd.h>

namespace kzr::filesystem_observation::detail {
namespace {

using namespace std::chrono_literals;

using native_testing::change_with;
using native_testing::Child;
using native_testing::collect;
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
