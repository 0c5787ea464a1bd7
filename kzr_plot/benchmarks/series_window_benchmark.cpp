// Planning one series' window over a million samples, every frame anew (a pan): two binary
// searches, then one read of each sample of the window to split it into drawable spans (the
// monotonicity scan is cached by data sequence and so runs once). The reference copies the same
// window's samples into a buffer, the least any drawing of them costs.
#include "kzr/plot/frame_range_planner.h"
#include "test_support/ratio_reporter.h"

#include <benchmark/benchmark.h>
#include <cstdint>
#include <memory>
#include <vector>

namespace {

struct Sample {
    long long t = 0;
    float v = 0.0f;
};

constexpr std::size_t sample_count = 1'000'000;

std::shared_ptr<kzr::plot::Vector_data_source<Sample>> const& source()
{
    static auto const made = [] {
        auto s = std::make_shared<kzr::plot::Vector_data_source<Sample>>();
        std::vector<Sample> samples(sample_count);
        for (std::size_t i = 0; i < sample_count; ++i)
            samples[i] = { static_cast<long long>(i) * 1000, float(i % 977) };
        s->set_data(std::move(samples));
        return s;
    }();
    return made;
}

// Window sizes in samples: a tenth of the data, and all of it.
std::size_t window_of(std::int64_t which)
{
    return which == 0 ? sample_count / 10 : sample_count;
}

void finish(benchmark::State& state, std::size_t window)
{
    state.SetLabel(state.range(0) == 0 ? "100k of 1M samples" : "1M of 1M samples");
    state.SetBytesProcessed(
        static_cast<std::int64_t>(state.iterations() * window * sizeof(Sample)));
}

void plan_series_window(benchmark::State& state)
{
    std::size_t const window = window_of(state.range(0));
    auto const policy = kzr::plot::make_access_policy(&Sample::t, &Sample::v).erase();
    auto const scales = source()->lod_scales();
    kzr::plot::detail::series_window_state_t window_state;
    kzr::plot::detail::frame_snapshot_cache_t cache;
    kzr::plot::detail::series_window_plan_request_t request;
    request.window_state = &window_state;
    request.snapshot_cache = &cache;
    request.data_source = source().get();
    request.access_policy = &policy;
    request.lod_scales = &scales;
    request.width = 1000;
    request.cache_allowed = false;
    std::int64_t const start = (sample_count - window) / 2 * 1000;
    request.t_min = start;
    request.t_max = start + static_cast<std::int64_t>(window - 1) * 1000;
    std::uint64_t generation = 0;
    for (auto _ : state) {
        request.frame_generation = ++generation;
        auto plan = kzr::plot::detail::plan_series_window(request);
        benchmark::DoNotOptimize(plan.vertex_count);
    }
    finish(state, window);
}

void copy_window(benchmark::State& state)
{
    std::size_t const window = window_of(state.range(0));
    auto const snapshot = source()->try_snapshot(0).snapshot;
    auto const* samples = reinterpret_cast<Sample const*>(snapshot.data);
    std::size_t const first = (sample_count - window) / 2;
    std::vector<Sample> buffer(window);
    for (auto _ : state) {
        std::copy(samples + first, samples + first + window, buffer.begin());
        benchmark::DoNotOptimize(buffer.data());
        benchmark::ClobberMemory();
    }
    finish(state, window);
}

BENCHMARK(plan_series_window)->Arg(0)->Arg(1);
BENCHMARK(copy_window)->Arg(0)->Arg(1);

} // namespace

int main(int argc, char** argv)
{
    return corvantic::benchmarks::run_with_ratios(
        argc, argv, "plan_series_window", corvantic::benchmarks::Ratio_style::overhead, "windows");
}
