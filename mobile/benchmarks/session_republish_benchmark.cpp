// Republishing 2,000 sessions whose card keys are unchanged, which updates the rows in place
// with one dataChanged each, against the reset path on the same rows (new card keys every
// time). Both run with the model's search proxy attached, which refreshes after every list.
#include "mobile/benchmarks/benchmark_sessions.h"
#include "mobile/src/corvantic_mobile_session_model.h"
#include "test_support/ratio_reporter.h"

#include <QCoreApplication>

#include <benchmark/benchmark.h>

namespace {

using corvantic_mobile::Corvantic_mobile_session_model;
using corvantic_mobile::Mirrored_session;
namespace samples = corvantic_mobile::benchmark_samples;

constexpr int k_sessions = 2'000;

// Sets `first` and `second` in turn; each set is one republished list.
void republish(benchmark::State& state, QList<Mirrored_session> const& first,
    QList<Mirrored_session> const& second)
{
    Corvantic_mobile_session_model model;
    model.set_sessions(first);
    for (auto _ : state) {
        model.set_sessions(second);
        model.set_sessions(first);
        benchmark::DoNotOptimize(model.count());
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * 2 * k_sessions);
    state.SetLabel("2,000 sessions");
}

void in_place(benchmark::State& state)
{
    republish(state, samples::sessions(k_sessions),
        samples::sessions(k_sessions, QStringLiteral("card"), QStringLiteral(" again")));
}

void reset(benchmark::State& state)
{
    republish(state, samples::sessions(k_sessions),
        samples::sessions(k_sessions, QStringLiteral("other"), QStringLiteral(" again")));
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication application(argc, argv);
    benchmark::RegisterBenchmark("in_place", in_place);
    benchmark::RegisterBenchmark("reset", reset);
    return corvantic::benchmarks::run_with_ratios(
        argc, argv, "in_place", corvantic::benchmarks::Ratio_style::overhead, "rows");
}
