// Memory per watched directory and time to coverage over a tree of 10,000 directories
// (10 x 10 x 100). The subject is the direct registry: it lists the tree, arms one registration per
// directory and reports the root covered. The reference walks the same tree and fills a map from
// inotify descriptor to path with plain inotify_add_watch calls. Heap growth of both is measured
// with mallinfo2; the registry's own accounting (native and plan bytes) is printed beside its
// measurement, which must not exceed it. Each run builds from nothing; the fastest run counts.
#include "filesystem_observation/detail/direct_registry.h"
#include "test_support/ratio_reporter.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QHash>
#include <QTemporaryDir>

#include <benchmark/benchmark.h>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <malloc.h>
#include <map>
#include <memory>
#include <string>
#include <sys/inotify.h>
#include <unistd.h>
#include <vector>

namespace {

using namespace kzr::filesystem_observation;
using namespace kzr::filesystem_observation::detail;

// Children per directory at each level below the root, from the top down: 10, then 100, then
// 10,000 directories, which with the root makes 10,111.
constexpr int widths[] = { 10, 10, 100 };

// The mask the backend watches with.
constexpr std::uint32_t watch_mask = IN_MODIFY | IN_ATTRIB | IN_CLOSE_WRITE | IN_MOVED_FROM
    | IN_MOVED_TO | IN_CREATE | IN_DELETE | IN_DELETE_SELF | IN_MOVE_SELF | IN_UNMOUNT | IN_ONLYDIR;

struct Tree {
    QTemporaryDir folder;
    QString root;
    // The root and everything below it.
    long long directories = 1;
    // Sum of the path lengths in the local 8-bit encoding, root included, without terminators; it
    // feeds the bytes-per-second figure.
    long long path_bytes = 0;

    // Builds the tree level by level as path strings first, counting as it goes, and touches the
    // disk only for the deepest level.
    Tree()
    {
        if (!folder.isValid())
            qFatal("no temporary folder for the benchmark tree");
        root = folder.path() + QStringLiteral("/tree");
        path_bytes = root.toLocal8Bit().size();
        QList<QString> level { root };
        for (int const width : widths) {
            QList<QString> next;
            for (QString const& parent : std::as_const(level)) {
                for (int i = 0; i < width; ++i)
                    next.append(parent + QStringLiteral("/d%1").arg(i));
            }
            // The finished level becomes the parents of the next round, so after the last round
            // `level` holds just the 10,000 leaves.
            level = std::move(next);
            directories += level.size();
            for (QString const& directory : std::as_const(level))
                path_bytes += directory.toLocal8Bit().size();
        }
        // mkpath also creates missing parents, so making the leaves brings the root and both
        // middle levels into being.
        for (QString const& leaf : std::as_const(level)) {
            if (!QDir().mkpath(leaf))
                qFatal("cannot make %s", qPrintable(leaf));
        }
    }
};

Tree const& tree()
{
    // Built on the first call and shared by both benchmarks, which call this ahead of their timed
    // loops, so making the folders is never part of a measurement.
    static Tree const made;
    return made;
}

// Both hold a registration per directory at once; other users of inotify need room too.
bool enough_watches(benchmark::State& state, Tree const& made)
{
    QFile limit(QStringLiteral("/proc/sys/fs/inotify/max_user_watches"));
    long long allowed = 0;
    if (limit.open(QIODevice::ReadOnly))
        allowed = limit.readAll().trimmed().toLongLong();
    // For 10,111 directories this asks for 30,333 watches. An unreadable limit leaves `allowed` at
    // 0, so the benchmark is skipped rather than run into failing watches.
    if (allowed >= 3 * made.directories)
        return true;
    state.SkipWithError("fs.inotify.max_user_watches is " + std::to_string(allowed) + ", "
        + std::to_string(3 * made.directories) + " are needed");
    return false;
}

long long heap_in_use()
{
    // Signed, so that subtracting two readings gives a negative number instead of wrapping when
    // the heap has shrunk.
    return static_cast<long long>(mallinfo2().uordblks);
}

// Shared by both benchmarks so that their items, bytes and heap counter are computed alike;
// `heap_growth` is that of the last iteration, not a sum over iterations.
void finish(benchmark::State& state, Tree const& made, long long heap_growth)
{
    state.SetLabel(std::to_string(made.directories) + " directories");
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * made.directories);
    // The path text watched: the same for both, so the ratio is that of the times.
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * made.path_bytes);
    state.counters["heap_per_directory"] = static_cast<double>(heap_growth) / made.directories;
}

void direct_registry(benchmark::State& state)
{
    Tree const& made = tree();
    if (!enough_watches(state, made))
        return;
    // Limits well above the need, so that they do not decide the result: 40,444 registrations are
    // allowed where 10,112 are expected, and each memory budget is 1 GiB.
    direct_limits_t limits;
    limits.max_native_registrations = 4 * static_cast<unsigned long long>(made.directories);
    limits.native_memory_bytes = 1ull << 30;
    limits.plan_memory_bytes = 1ull << 30;
    long long growth = 0;
    unsigned long long accounted = 0;
    for (auto _ : state) {
        // Read before the registry exists, so the growth includes the registry object itself and
        // not just its entries.
        long long const before = heap_in_use();
        auto registry = std::make_unique<Direct_registry>(limits);
        unsigned long long const client = registry->attach([](Native_batch const&) { });
        // Coverage is checked right after this call with no wait in between, so the timed part is
        // construction, attach and this call.
        registry->replace(client, { Watch_spec { made.root, 0 } }, Watch_mode::expanded,
            std::make_shared<kzr::path_name::Policy_epoch>(), {}, true, 0);
        // From here to ResumeTiming nothing is timed: reading the figures and tearing the registry
        // down. Growth, counts and coverage must all be taken before the reset, while the registry
        // still holds its memory.
        state.PauseTiming();
        resource_counts_t const counts = registry->resource_counts();
        growth = heap_in_use() - before;
        accounted = counts.native_bytes + counts.plan_bytes;
        bool const covered = registry->covers(client, made.root);
        // The folder above the root is armed as well.
        bool const complete = counts.armed_entries == made.directories + 1;
        registry.reset();
        state.ResumeTiming();
        if (!covered || !complete) {
            // SkipWithError only marks the run as failed; the loop has to be left explicitly.
            state.SkipWithError("the tree was not covered: " + std::to_string(counts.armed_entries)
                + " directories armed" + (covered ? "" : ", the root not covered"));
            break;
        }
    }
    finish(state, made, growth);
    state.counters["accounted_per_directory"] = static_cast<double>(accounted) / made.directories;
    // Above 1 means the heap grew by more than the registry accounts for; the check for 0 avoids a
    // division by zero.
    state.counters["measured_over_accounted"] =
        accounted == 0 ? 0 : static_cast<double>(growth) / static_cast<double>(accounted);
}

void inotify_descriptor_map(benchmark::State& state)
{
    Tree const& made = tree();
    if (!enough_watches(state, made))
        return;
    long long growth = 0;
    for (auto _ : state) {
        long long const before = heap_in_use();
        int const descriptor = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
        if (descriptor < 0) {
            state.SkipWithError(std::string("inotify_init1 failed: ") + std::strerror(errno));
            break;
        }
        // Held by pointer so that the map can be freed inside the untimed section, as the registry
        // is.
        auto paths = std::make_unique<QHash<int, QString>>();
        bool failed = false;
        // A failed watch only sets the flag and the walk goes on; the result is judged once, after
        // the timed part.
        auto const watch = [&](QString const& directory) {
            int const watched =
                ::inotify_add_watch(descriptor, directory.toLocal8Bit().constData(), watch_mask);
            if (watched < 0)
                failed = true;
            else
                paths->insert(watched, directory);
        };
        // QDirIterator does not return the folder it starts from, so the root is watched
        // separately; without this the count would be 10,110 and the check below would fail.
        watch(made.root);
        QDirIterator walk(made.root, QDir::Dirs | QDir::NoDotAndDotDot | QDir::NoSymLinks,
            QDirIterator::Subdirectories);
        while (walk.hasNext())
            watch(walk.next());
        state.PauseTiming();
        growth = heap_in_use() - before;
        // Taken before the map is freed. inotify returns the same descriptor for a directory
        // already watched, so a repeated one would overwrite its entry and not raise this count.
        long long const held = paths->size();
        paths.reset();
        ::close(descriptor);
        state.ResumeTiming();
        if (failed || held != made.directories) {
            state.SkipWithError("inotify watched " + std::to_string(held) + " directories");
            break;
        }
    }
    finish(state, made, growth);
}

// One iteration per run, so each run's time and heap figures describe exactly one build from
// nothing.
BENCHMARK(direct_registry)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(inotify_descriptor_map)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(1);

// Keeps the memory figures of each family's last run beside the throughput ratios.
class Memory_reporter : public corvantic::benchmarks::Ratio_reporter {
public:
    // The name must match the registered benchmark function, as must the family names looked up in
    // print_memory.
    Memory_reporter()
        : Ratio_reporter(
              "direct_registry", corvantic::benchmarks::Ratio_style::overhead, "directories")
    {
    }

    // The base class gets every run first, for the ratios; skipped runs and aggregates such as
    // means are then left out of the memory figures.
    void ReportRuns(std::vector<Run> const& runs) override
    {
        Ratio_reporter::ReportRuns(runs);
        for (Run const& run : runs) {
            if (run.skipped || run.run_type != Run::RT_Iteration)
                continue;
            std::string const name = run.benchmark_name();
            // Cuts the name at the first slash, so "direct_registry/iterations:1/real_time" is
            // kept as "direct_registry"; a name without a slash stays whole.
            auto& kept = m_counters[name.substr(0, name.find('/'))];
            for (auto const& [counter, value] : run.counters)
                kept[counter] = value.value;
        }
    }

    void print_memory() const
    {
        // Gives 0 for a family or counter that was not recorded, which happens when a benchmark
        // was filtered out or skipped; the check below then prints nothing.
        auto const figure = [&](std::string const& family, std::string const& counter) {
            auto const found = m_counters.find(family);
            if (found == m_counters.end())
                return 0.0;
            auto const value = found->second.find(counter);
            return value == found->second.end() ? 0.0 : value->second;
        };
        double const registry = figure("direct_registry", "heap_per_directory");
        double const reference = figure("inotify_descriptor_map", "heap_per_directory");
        double const accounted = figure("direct_registry", "accounted_per_directory");
        double const measured_over_accounted = figure("direct_registry", "measured_over_accounted");
        if (registry == 0 || reference == 0)
            return;
        // The factor is subject over reference: 300 against 200 bytes would print x1.50.
        std::printf("\nheap per watched directory: direct_registry %.0f bytes, "
                    "inotify_descriptor_map %.0f bytes | x%.2f the memory of "
                    "inotify_descriptor_map\n",
            registry, reference, registry / reference);
        std::printf("direct_registry accounted %.0f bytes per directory; measured over accounted "
                    "x%.2f%s\n",
            accounted, measured_over_accounted,
            measured_over_accounted > 1 ? " (the accounting undercounts)" : "");
    }

private:
    // Benchmark family to counter name to value; a later run overwrites the values of an earlier
    // one.
    std::map<std::string, std::map<std::string, double>> m_counters;
};

} // namespace

int main(int argc, char** argv)
{
    // Repeated, the two alternating in random order, unless the command line says otherwise.
    corvantic::benchmarks::Interleaved_arguments arguments(argc, argv, 3);
    // Initialize takes the flags it knows out of the arguments, so whatever is left for the next
    // check is a mistyped or unknown one.
    benchmark::Initialize(arguments.count(), arguments.argv());
    if (benchmark::ReportUnrecognizedArguments(*arguments.count(), arguments.argv()))
        return 1;
    Memory_reporter reporter;
    // The reporter gathers its figures during this call, so both summaries can be printed only
    // afterwards.
    benchmark::RunSpecifiedBenchmarks(&reporter);
    reporter.print_ratios();
    reporter.print_memory();
    benchmark::Shutdown();
    return 0;
}
