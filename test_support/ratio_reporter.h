#pragma once

// Benchmarks compare one implementation (the subject) against references over the same inputs,
// in the same run. Each benchmark family is one implementation and sets the input's name as its
// label; at the end the subject's throughput is printed as a ratio to each reference. Throughput
// is bytes per second, or items per second for benchmarks that count no bytes (rows, say).
//
// On a shared machine the load changes from one second to the next, so every benchmark runs
// several times by default, all of them interleaved in random order: each round runs every
// implementation once, close together in time. The ratio printed is that of the best run of each
// (load only ever slows a run down), and beside it the spread of the ratios within single rounds.

#include <algorithm>
#include <benchmark/benchmark.h>
#include <cstdint>
#include <cstdio>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace corvantic::benchmarks {

// How the ratio reads: a subject that competes with its references prints its speed-up; one that
// does strictly more than its reference prints how many times longer it takes (its overhead).
enum class Ratio_style {
    speed_up,
    overhead,
};

class Ratio_reporter : public benchmark::ConsoleReporter {
public:
    // `items` names what items_per_second counts.
    explicit Ratio_reporter(std::string subject, Ratio_style style = Ratio_style::speed_up,
        std::string items = "messages")
        : m_subject(std::move(subject))
        , m_style(style)
        , m_items(std::move(items))
    {
    }

    void ReportRuns(std::vector<Run> const& runs) override
    {
        ConsoleReporter::ReportRuns(runs);
        for (Run const& run : runs) {
            if (run.skipped || run.run_type != Run::RT_Iteration)
                continue;
            auto const bytes = run.counters.find("bytes_per_second");
            auto const items = run.counters.find("items_per_second");
            bool const has_bytes = bytes != run.counters.end();
            bool const has_items = items != run.counters.end();
            if (!has_bytes && !has_items)
                continue;
            std::string const name = run.benchmark_name();
            Speeds& speeds = m_speeds[run.report_label][name.substr(0, name.find('/'))];
            Speed const speed { has_bytes ? bytes->second.value : 0,
                has_items ? items->second.value : 0,
                has_bytes ? bytes->second.value : items->second.value };
            if (speed.rate > speeds.best.rate)
                speeds.best = speed;
            speeds.by_round[run.repetition_index] = speed.rate;
        }
    }

    void print_ratios() const
    {
        bool const overhead = m_style == Ratio_style::overhead;
        std::printf("\n%s throughput and its %s each reference (best runs; in brackets the lowest "
                    "and highest ratio within one round):\n",
            m_subject.c_str(), overhead ? "overhead over" : "ratio to");
        for (auto const& [label, by_family] : m_speeds) {
            auto const own = by_family.find(m_subject);
            if (own == by_family.end())
                continue;
            Speed const& mine = own->second.best;
            std::printf("  %-18s %s", label.c_str(), m_subject.c_str());
            if (mine.bytes > 0)
                std::printf(" %8.1f MB/s", mine.bytes / 1e6);
            if (mine.items > 0)
                std::printf(" %10.0f %s/s", mine.items, m_items.c_str());
            for (auto const& [family, speeds] : by_family) {
                if (family == m_subject)
                    continue;
                std::printf("  | x%.2f %s %s", ratio(mine.rate, speeds.best.rate),
                    overhead ? "the time of" : "vs", family.c_str());
                if (speeds.best.bytes > 0)
                    std::printf(" (%.1f MB/s)", speeds.best.bytes / 1e6);
                else
                    std::printf(" (%.0f %s/s)", speeds.best.items, m_items.c_str());
                print_round_spread(own->second, speeds);
            }
            std::printf("\n");
        }
    }

private:
    struct Speed {
        double bytes = 0;
        double items = 0;
        double rate = 0; // bytes per second, else items per second
    };

    struct Speeds {
        Speed best;
        std::map<std::int64_t, double> by_round; // repetition index -> rate
    };

    [[nodiscard]] double ratio(double own_rate, double reference_rate) const
    {
        return m_style == Ratio_style::overhead ? reference_rate / own_rate
                                                : own_rate / reference_rate;
    }

    void print_round_spread(Speeds const& own, Speeds const& reference) const
    {
        std::vector<double> ratios;
        for (auto const& [round, rate] : own.by_round) {
            auto const other = reference.by_round.find(round);
            if (other != reference.by_round.end() && rate > 0 && other->second > 0)
                ratios.push_back(ratio(rate, other->second));
        }
        if (ratios.size() < 2)
            return;
        auto const [low, high] = std::minmax_element(ratios.begin(), ratios.end());
        std::printf(" [x%.2f-x%.2f, %zu rounds]", *low, *high, ratios.size());
    }

    std::string m_subject;
    Ratio_style m_style;
    std::string m_items;
    std::map<std::string, std::map<std::string, Speeds>> m_speeds; // label -> family -> speeds
};

// A benchmark's command line with interleaved repetitions put first, so that flags given later
// win (`--benchmark_repetitions=1` gives a single quick pass). `argv()` ends with a null pointer.
class Interleaved_arguments {
public:
    Interleaved_arguments(int argc, char** argv, int repetitions = 10)
        : m_repeated("--benchmark_repetitions=" + std::to_string(repetitions))
        , m_pointers(argv, argv + argc)
    {
        m_pointers.insert(
            m_pointers.begin() + (argc > 0 ? 1 : 0), { m_repeated.data(), m_interleaved.data() });
        m_count = static_cast<int>(m_pointers.size());
        m_pointers.push_back(nullptr);
    }
    Interleaved_arguments(Interleaved_arguments const&) = delete;
    Interleaved_arguments& operator=(Interleaved_arguments const&) = delete;

    [[nodiscard]] int* count() { return &m_count; }
    [[nodiscard]] char** argv() { return m_pointers.data(); }

private:
    std::string m_repeated;
    std::string m_interleaved = "--benchmark_enable_random_interleaving=true";
    std::vector<char*> m_pointers;
    int m_count = 0;
};

// The body of a benchmark main: runs what the command line selects, ten interleaved repetitions
// unless it says otherwise, then prints the ratios.
inline int run_with_ratios(int argc, char** argv, std::string subject,
    Ratio_style style = Ratio_style::speed_up, std::string items = "messages")
{
    Interleaved_arguments arguments(argc, argv);
    benchmark::Initialize(arguments.count(), arguments.argv());
    if (benchmark::ReportUnrecognizedArguments(*arguments.count(), arguments.argv()))
        return 1;
    Ratio_reporter reporter(std::move(subject), style, std::move(items));
    benchmark::RunSpecifiedBenchmarks(&reporter);
    reporter.print_ratios();
    benchmark::Shutdown();
    return 0;
}

} // namespace corvantic::benchmarks
