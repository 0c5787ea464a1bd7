// A burst of file creations over a tree of 100 watched directories, timed from the first creation
// until the consumer holds every notification. The subject collects through the native drain (its
// thread empties the queue while the files are made, merges per registration and hands over); the
// reference is a plain inotify watch on every directory, read in a loop once the burst is made.
// The drain does strictly more, so the ratio is printed as its overhead. Repetitions of both are
// interleaved and the fastest of each counts.
#include "filesystem_observation/benchmarks/benchmark_files.h"
#include "filesystem_observation/detail/native_drain.h"
#include "test_support/ratio_reporter.h"

#include <QByteArray>
#include <QDeadlineTimer>
#include <QDir>
#include <QTemporaryDir>

#include <benchmark/benchmark.h>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <string>
#include <sys/inotify.h>
#include <unistd.h>
#include <vector>

namespace {

using namespace kzr::filesystem_observation;
using kzr::filesystem_observation::benchmarks::make_files;
using kzr::filesystem_observation::benchmarks::remove_files;
using namespace kzr::filesystem_observation::detail;
using namespace std::chrono_literals;

constexpr int top_directories = 10;
constexpr int subdirectories_each = 9;
constexpr int files_per_directory = 20;
// Each file gives a creation and a close after writing.
constexpr long long events_per_file = 2;

// The mask the backend watches with, so that both read the same notifications.
constexpr std::uint32_t watch_mask = IN_MODIFY | IN_ATTRIB | IN_CLOSE_WRITE | IN_MOVED_FROM
    | IN_MOVED_TO | IN_CREATE | IN_DELETE | IN_DELETE_SELF | IN_MOVE_SELF | IN_UNMOUNT | IN_ONLYDIR;

struct Tree {
    QTemporaryDir root;
    QList<QString> directories;
    std::vector<QByteArray> files;
    // What the kernel hands over for one burst: a header and the NUL-padded name per record.
    long long record_bytes = 0;

    Tree()
    {
        if (!root.isValid())
            qFatal("no temporary folder for the benchmark tree");
        for (int top = 0; top < top_directories; ++top) {
            QString const parent = root.path() + QStringLiteral("/d%1").arg(top);
            directories.append(parent);
            for (int sub = 0; sub < subdirectories_each; ++sub)
                directories.append(parent + QStringLiteral("/s%1").arg(sub));
        }
        for (QString const& directory : std::as_const(directories)) {
            if (!QDir().mkpath(directory))
                qFatal("cannot make %s", qPrintable(directory));
            for (int file = 0; file < files_per_directory; ++file) {
                QByteArray const name = "file" + QByteArray::number(file);
                files.push_back((directory + u'/').toLocal8Bit() + name);
                long long const padded = (name.size() + 1 + 15) / 16 * 16;
                record_bytes += events_per_file * (16 + padded);
            }
        }
    }

    long long events() const { return static_cast<long long>(files.size()) * events_per_file; }
};

Tree const& tree()
{
    static Tree const made;
    return made;
}

void finish(benchmark::State& state, Tree const& tree)
{
    state.SetLabel(std::to_string(tree.files.size()) + " files");
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * tree.events());
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * tree.record_bytes);
}

// Counts events from the drain until `wanted` arrived; a rescan would mean some were not counted.
bool collect(Direct_native_drain& drain, long long wanted, std::string& failure)
{
    QDeadlineTimer const deadline(60s);
    long long seen = 0;
    while (seen < wanted) {
        if (deadline.hasExpired()) {
            failure = "the drain delivered " + std::to_string(seen) + " of "
                + std::to_string(wanted) + " events";
            return false;
        }
        Native_wait_result const result = drain.wait(1000ms);
        for (Direct_change const& change : result.changes) {
            if (change.batch.rescan) {
                failure = "the drain asked for a rescan: " + change.batch.reason_text.toStdString();
                return false;
            }
            seen += change.batch.events.size();
        }
    }
    return true;
}

void native_drain(benchmark::State& state)
{
    Tree const& made = tree();
    Direct_native_drain drain(4 * 1024 * 1024);
    unsigned long long id = 0;
    for (QString const& directory : made.directories) {
        QString error;
        if (!drain.arm(++id, directory, error)) {
            state.SkipWithError(error.toStdString());
            return;
        }
    }
    std::string failure;
    for (auto _ : state) {
        if (!make_files(made.files) || !collect(drain, made.events(), failure)) {
            state.SkipWithError(failure.empty() ? "cannot make the files" : failure);
            break;
        }
        state.PauseTiming();
        bool const removed = remove_files(made.files)
            && collect(drain, static_cast<long long>(made.files.size()), failure);
        state.ResumeTiming();
        if (!removed) {
            state.SkipWithError(failure.empty() ? "cannot remove the files" : failure);
            break;
        }
    }
    finish(state, made);
}

// Reads records until `wanted` arrived.
bool read_records(int descriptor, std::vector<char>& buffer, long long wanted, std::string& failure)
{
    long long seen = 0;
    while (seen < wanted) {
        pollfd readable { descriptor, POLLIN, 0 };
        int const polled = ::poll(&readable, 1, 60'000);
        if (polled < 0 && errno == EINTR)
            continue;
        if (polled <= 0) {
            failure = "inotify delivered " + std::to_string(seen) + " of " + std::to_string(wanted)
                + " events";
            return false;
        }
        ssize_t const got = ::read(descriptor, buffer.data(), buffer.size());
        if (got < 0) {
            if (errno == EINTR || errno == EAGAIN)
                continue;
            failure = std::string("inotify read failed: ") + std::strerror(errno);
            return false;
        }
        for (ssize_t offset = 0; offset + ssize_t(sizeof(inotify_event)) <= got;) {
            inotify_event header {};
            std::memcpy(&header, buffer.data() + offset, sizeof header);
            if (header.mask & IN_Q_OVERFLOW) {
                failure = "the inotify queue overflowed";
                return false;
            }
            ++seen;
            offset += static_cast<ssize_t>(sizeof header + header.len);
        }
    }
    return true;
}

void plain_inotify(benchmark::State& state)
{
    Tree const& made = tree();
    int const descriptor = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (descriptor < 0) {
        state.SkipWithError(std::string("inotify_init1 failed: ") + std::strerror(errno));
        return;
    }
    for (QString const& directory : made.directories) {
        if (::inotify_add_watch(descriptor, directory.toLocal8Bit().constData(), watch_mask) < 0) {
            state.SkipWithError(std::string("inotify_add_watch failed: ") + std::strerror(errno));
            ::close(descriptor);
            return;
        }
    }
    std::vector<char> buffer(65536);
    std::string failure;
    for (auto _ : state) {
        if (!make_files(made.files) || !read_records(descriptor, buffer, made.events(), failure)) {
            state.SkipWithError(failure.empty() ? "cannot make the files" : failure);
            break;
        }
        state.PauseTiming();
        bool const removed = remove_files(made.files)
            && read_records(descriptor, buffer, static_cast<long long>(made.files.size()), failure);
        state.ResumeTiming();
        if (!removed) {
            state.SkipWithError(failure.empty() ? "cannot remove the files" : failure);
            break;
        }
    }
    ::close(descriptor);
    finish(state, made);
}

// The drain works on a thread of its own, so only wall-clock time is fair to both.
BENCHMARK(native_drain)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(plain_inotify)->UseRealTime()->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char** argv)
{
    return corvantic::benchmarks::run_with_ratios(
        argc, argv, "native_drain", corvantic::benchmarks::Ratio_style::overhead, "events");
}
