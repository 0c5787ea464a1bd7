#pragma once

// Benchmarks compare one implementation (the subject) against references over the same inputs,
// in the same run. Each benchmark family is one implementation and sets the input's name as its
// label; at the end the subject's throughput is printed as a ratio to each reference. Throughput
// is bytes per second, or items per second for benchmarks that count no bytes (rows, say).

#include <benchmark/benchmark.h>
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
            if (!has_bytes && items == run.counters.end())
                continue;
            std::string const name = run.benchmark_name();
            Speed& speed = m_speed[run.report_label][name.substr(0, name.find('/'))];
            // Of repeated runs the fastest counts: a loaded machine only ever slows one down.
            double const rate = has_bytes ? bytes->second.value : items->second.value;
            if (rate <= speed.rate)
                continue;
            speed.rate = rate;
            speed.bytes = has_bytes ? bytes->second.value : 0;
            speed.items = items != run.counters.end() ? items->second.value : 0;
        }
    }

    void print_ratios() const
    {
        bool const overhead = m_style == Ratio_style::overhead;
        std::printf("\n%s throughput and its %s each reference:\n", m_subject.c_str(),
            overhead ? "overhead over" : "ratio to");
        for (auto const& [label, by_family] : m_speed) {
            auto const own = by_family.find(m_subject);
            if (own == by_family.end())
                continue;
            std::printf("  %-18s %s", label.c_str(), m_subject.c_str());
            if (own->second.bytes > 0)
                std::printf(" %8.1f MB/s", own->second.bytes / 1e6);
            if (own->second.items > 0)
                std::printf(" %10.0f %s/s", own->second.items, m_items.c_str());
            for (auto const& [family, speed] : by_family) {
                if (family == m_subject)
                    continue;
                double const ratio =
                    overhead ? speed.rate / own->second.rate : own->second.rate / speed.rate;
                std::printf(
                    "  | x%.2f %s %s", ratio, overhead ? "the time of" : "vs", family.c_str());
                if (speed.bytes > 0)
                    std::printf(" (%.1f MB/s)", speed.bytes / 1e6);
                else
                    std::printf(" (%.0f %s/s)", speed.items, m_items.c_str());
            }
            std::printf("\n");
        }
    }

private:
    struct Speed {
        double rate = 0; // what the ratios compare: bytes per second when counted, else items
        double bytes = 0;
        double items = 0;
    };

    std::string m_subject;
    Ratio_style m_style;
    std::string m_items;
    std::map<std::string, std::map<std::string, Speed>> m_speed; // label -> family -> speed
};

// The body of a benchmark main: runs what the command line selects, then prints the ratios.
inline int run_with_ratios(int argc, char** argv, std::string subject,
    Ratio_style style = Ratio_style::speed_up, std::string items = "messages")
{
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    Ratio_reporter reporter(std::move(subject), style, std::move(items));
    benchmark::RunSpecifiedBenchmarks(&reporter);
    reporter.print_ratios();
    benchmark::Shutdown();
    return 0;
}

} // namespace corvantic::benchmarks
