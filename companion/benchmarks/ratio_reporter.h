#pragma once

// Benchmarks compare one implementation (the subject) against references over the same inputs,
// in the same run. Each benchmark family is one implementation and sets the input's name as its
// label; at the end the subject's throughput is printed as a ratio to each reference.

#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace corvantic::benchmarks {

class Ratio_reporter : public benchmark::ConsoleReporter {
public:
    explicit Ratio_reporter(std::string subject) : m_subject(std::move(subject)) {}

    void ReportRuns(std::vector<Run> const& runs) override
    {
        ConsoleReporter::ReportRuns(runs);
        for (Run const& run : runs) {
            if (run.skipped || run.run_type != Run::RT_Iteration)
                continue;
            auto const found = run.counters.find("bytes_per_second");
            if (found == run.counters.end())
                continue;
            std::string const name = run.benchmark_name();
            m_speed[run.report_label][name.substr(0, name.find('/'))] = found->second.value;
        }
    }

    void print_ratios() const
    {
        std::printf("\n%s throughput (MB/s) and its ratio to each reference:\n", m_subject.c_str());
        for (auto const& [label, by_family] : m_speed) {
            auto const own = by_family.find(m_subject);
            if (own == by_family.end())
                continue;
            std::printf("  %-18s %s %8.1f MB/s", label.c_str(), m_subject.c_str(), own->second / 1e6);
            for (auto const& [family, speed] : by_family) {
                if (family != m_subject)
                    std::printf("  | x%.2f vs %s (%.1f MB/s)", own->second / speed, family.c_str(),
                                speed / 1e6);
            }
            std::printf("\n");
        }
    }

private:
    std::string m_subject;
    std::map<std::string, std::map<std::string, double>> m_speed; // label -> family -> bytes/s
};

// The body of a benchmark main: runs what the command line selects, then prints the ratios.
inline int run_with_ratios(int argc, char** argv, std::string subject)
{
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    Ratio_reporter reporter(std::move(subject));
    benchmark::RunSpecifiedBenchmarks(&reporter);
    reporter.print_ratios();
    benchmark::Shutdown();
    return 0;
}

} // namespace corvantic::benchmarks
