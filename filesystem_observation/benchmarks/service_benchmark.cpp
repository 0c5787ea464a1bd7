// A burst of file creations over a tree of 100 watched directories, timed from the first creation
// until every file is accounted for, by an event naming it or by a delivered rescan that covers
// it. The subject is the observation service: one expanded subscription on the tree, delivering
// through a Wait_channel with an interval of 1 ms to a consumer that acknowledges each delivery.
// The reference is a plain inotify watch on every directory, read in a loop until every creation
// was read. The service does strictly more, so the ratio is printed as its overhead, beside the
// share of files it accounted for with rescans rather than events. Repetitions of both are
// interleaved and the fastest of each counts.
#include "filesystem_observation/benchmarks/benchmark_files.h"
#include "filesystem_observation/service.h"
#include "test_support/ratio_reporter.h"

#include <QByteArray>
#include <QDir>
#include <QSet>
#include <QTemporaryDir>

#include <algorithm>
#include <benchmark/benchmark.h>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <map>
#include <memory>
#include <optional>
#include <poll.h>
#include <string>
#include <sys/inotify.h>
#include <unistd.h>
#include <vector>

namespace {

using namespace kzr::filesystem_observation;
using kzr::filesystem_observation::benchmarks::make_files;
using kzr::filesystem_observation::benchmarks::remove_files;
using namespace std::chrono_literals;

constexpr int top_directories = 10;
constexpr int subdirectories_each = 9;
constexpr int files_per_directory = 20;

// The mask the backend watches with, so that both read the same notifications.
constexpr std::uint32_t watch_mask = IN_MODIFY | IN_ATTRIB | IN_CLOSE_WRITE | IN_MOVED_FROM
    | IN_MOVED_TO | IN_CREATE | IN_DELETE | IN_DELETE_SELF | IN_MOVE_SELF | IN_UNMOUNT | IN_ONLYDIR;

struct Tree {
    QTemporaryDir folder;
    QString root;
    QList<QString> directories;
    QList<QString> files;
    std::vector<QByteArray> native_files;
    long long path_bytes = 0;

    Tree()
    {
        if (!folder.isValid())
            qFatal("no temporary folder for the benchmark tree");
        root = folder.path() + QStringLiteral("/tree");
        for (int top = 0; top < top_directories; ++top) {
            QString const parent = root + QStringLiteral("/d%1").arg(top);
            directories.append(parent);
            for (int sub = 0; sub < subdirectories_each; ++sub)
                directories.append(parent + QStringLiteral("/s%1").arg(sub));
        }
        for (QString const& directory : std::as_const(directories)) {
            if (!QDir().mkpath(directory))
                qFatal("cannot make %s", qPrintable(directory));
            for (int file = 0; file < files_per_directory; ++file) {
                files.append(directory + QStringLiteral("/file%1").arg(file));
                native_files.push_back(files.last().toLocal8Bit());
                path_bytes += native_files.back().size();
            }
        }
    }
};

Tree const& tree()
{
    static Tree const made;
    return made;
}

void finish(benchmark::State& state, Tree const& made)
{
    state.SetLabel(std::to_string(made.files.size()) + " files");
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * made.files.size());
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * made.path_bytes);
}

struct Accounted {
    long long by_events = 0;
    long long by_rescans = 0;
};

// Takes deliveries until each file has an event of `kind` or lies in a delivered rescan.
bool account(Wait_channel& channel, Subscription& subscription, Tree const& made, quint32 kind,
    Accounted& accounted, std::string& failure)
{
    QSet<QString> remaining(made.files.cbegin(), made.files.cend());
    while (!remaining.isEmpty()) {
        std::optional<Delivery> const delivery = channel.wait(60s);
        if (!delivery) {
            failure = std::to_string(remaining.size()) + " files were never accounted for";
            return false;
        }
        Batch const& batch = delivery->batch;
        if (batch.rescan) {
            for (auto file = remaining.begin(); file != remaining.end();) {
                bool const covered = batch.rescan_all
                    || std::any_of(batch.rescan_scopes.cbegin(), batch.rescan_scopes.cend(),
                        [&](QString const& scope) { return file->startsWith(scope + u'/'); });
                if (!covered) {
                    ++file;
                    continue;
                }
                file = remaining.erase(file);
                ++accounted.by_rescans;
            }
        }
        for (Event const& event : batch.events) {
            if (event.kind == kind && remaining.remove(event.path))
                ++accounted.by_events;
        }
        // A consumer that has reconciled what it was given.
        subscription.acknowledge(batch.capture);
    }
    return true;
}

void observation_service(benchmark::State& state)
{
    Tree const& made = tree();
    Service service({});
    auto const channel = std::make_shared<Wait_channel>();
    Subscription_options options;
    options.directories = { Watch_spec { made.root, 0 } };
    options.interval = 1ms;
    Subscription subscription = service.subscribe(std::move(options), channel);
    // Coverage first: the first deliveries announce it.
    for (;;) {
        std::optional<Delivery> const delivery = channel->wait(60s);
        if (!delivery) {
            state.SkipWithError("the tree was never covered");
            return;
        }
        if (subscription.acknowledge(delivery->batch.capture)
            && subscription.covers_directory(made.root) && !subscription.rescan_required())
            break;
    }

    Accounted created;
    std::string failure;
    for (auto _ : state) {
        if (!make_files(made.native_files)
            || !account(*channel, subscription, made, Event::created, created, failure)) {
            state.SkipWithError(failure.empty() ? "cannot make the files" : failure);
            break;
        }
        state.PauseTiming();
        Accounted removed;
        bool const cleared = remove_files(made.native_files)
            && account(*channel, subscription, made, Event::removed, removed, failure);
        state.ResumeTiming();
        if (!cleared) {
            state.SkipWithError(failure.empty() ? "cannot remove the files" : failure);
            break;
        }
    }
    finish(state, made);
    long long const total = created.by_events + created.by_rescans;
    state.counters["rescan_share"] =
        total == 0 ? 0 : static_cast<double>(created.by_rescans) / static_cast<double>(total);
}

// Reads records until `wanted` of those matching `mask` arrived.
bool read_records(int descriptor, std::vector<char>& buffer, std::uint32_t mask, long long wanted,
    std::string& failure)
{
    long long seen = 0;
    while (seen < wanted) {
        pollfd readable { descriptor, POLLIN, 0 };
        int const polled = ::poll(&readable, 1, 60'000);
        if (polled < 0 && errno == EINTR)
            continue;
        if (polled <= 0) {
            failure = "inotify delivered " + std::to_string(seen) + " of " + std::to_string(wanted)
                + " changes";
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
            if ((header.mask & mask) && !(header.mask & IN_ISDIR))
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
    QList<QString> watched = made.directories;
    watched.prepend(made.root);
    for (QString const& directory : std::as_const(watched)) {
        if (::inotify_add_watch(descriptor, directory.toLocal8Bit().constData(), watch_mask) < 0) {
            state.SkipWithError(std::string("inotify_add_watch failed: ") + std::strerror(errno));
            ::close(descriptor);
            return;
        }
    }
    auto const files = static_cast<long long>(made.files.size());
    std::vector<char> buffer(65536);
    std::string failure;
    for (auto _ : state) {
        if (!make_files(made.native_files)
            || !read_records(descriptor, buffer, IN_CREATE, files, failure)) {
            state.SkipWithError(failure.empty() ? "cannot make the files" : failure);
            break;
        }
        state.PauseTiming();
        // What is left of the burst is read with the removals.
        bool const removed = remove_files(made.native_files)
            && read_records(descriptor, buffer, IN_DELETE, files, failure);
        state.ResumeTiming();
        if (!removed) {
            state.SkipWithError(failure.empty() ? "cannot remove the files" : failure);
            break;
        }
    }
    ::close(descriptor);
    finish(state, made);
}

// The service works on threads of its own, so only wall-clock time is fair to both.
BENCHMARK(observation_service)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(plain_inotify)->UseRealTime()->Unit(benchmark::kMillisecond);

// Keeps the rescan share of the subject's fastest run beside the throughput ratios.
class Share_reporter : public corvantic::benchmarks::Ratio_reporter {
public:
    Share_reporter()
        : Ratio_reporter(
              "observation_service", corvantic::benchmarks::Ratio_style::overhead, "changes")
    {
    }

    void ReportRuns(std::vector<Run> const& runs) override
    {
        Ratio_reporter::ReportRuns(runs);
        for (Run const& run : runs) {
            if (run.skipped || run.run_type != Run::RT_Iteration
                || run.benchmark_name().rfind("observation_service", 0) != 0)
                continue;
            auto const share = run.counters.find("rescan_share");
            auto const bytes = run.counters.find("bytes_per_second");
            if (share == run.counters.end() || bytes == run.counters.end()
                || bytes->second.value <= m_fastest)
                continue;
            m_fastest = bytes->second.value;
            m_share = share->second.value;
        }
    }

    void print_share() const
    {
        if (m_fastest > 0)
            std::printf("observation_service accounted for %.1f%% of the files with rescans\n",
                100 * m_share);
    }

private:
    double m_fastest = 0;
    double m_share = 0;
};

} // namespace

int main(int argc, char** argv)
{
    // Repeated, the two alternating in random order, unless the command line says otherwise.
    corvantic::benchmarks::Interleaved_arguments arguments(argc, argv, 7);
    benchmark::Initialize(arguments.count(), arguments.argv());
    if (benchmark::ReportUnrecognizedArguments(*arguments.count(), arguments.argv()))
        return 1;
    Share_reporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    reporter.print_ratios();
    reporter.print_share();
    benchmark::Shutdown();
    return 0;
}
