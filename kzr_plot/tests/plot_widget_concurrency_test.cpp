/*
 * Checks that copies of a plot widget's state taken on other threads are never a mix of two GUI
 * steps. The GUI thread writes the step number into the series names and the font size, so each
 * revision number predicts the content that belongs to it. Three reader threads compare the two
 * until an atomic flag stops them, and note mismatches in a shared, locked list. The list and the
 * final revisions are judged after the readers have been joined.
 */
#include "kzr/plot/plot_widget.h"
#include "plot_widget_test_view.h"

#include <atomic>
#include <gtest/gtest.h>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace kzr::plot {
namespace {

// Links content to revision: the series written in step 7 are named "step 7" and must be seen
// together with series revision 7.
std::string tag(std::uint64_t step)
{
    return "step " + std::to_string(step);
}

// What a reader saw that a whole step under one lock would never show.
struct Reader_findings {
    // Guards the fault list and the snapshot count, which several readers write.
    std::mutex mutex;
    std::vector<std::string> faults;
    std::uint64_t snapshots = 0;

    void fault(std::string text)
    {
        std::lock_guard lock(mutex);
        // Ten entries are enough to diagnose a failure; a persistent one would otherwise add a
        // string on every pass.
        if (faults.size() < 10)
            faults.push_back(std::move(text));
    }
};

// Readers copy the widget's state as a renderer would, on threads of their own, while the GUI
// thread replaces series, configuration and window. Each GUI step is one locked assignment with
// one revision step, so every copy must pair the revision with the content of that step.
TEST(Plot_widget_concurrency, readers_see_whole_steps_while_the_gui_thread_writes)
{
    test::Plot_widget_test_view view(R"(
        import QtQuick
        import KzrPlot 1.0
        Item { PlotWidget { objectName: "plot"; width: 300; height: 200 } }
    )");
    Plot_widget* plot = view.widget(QStringLiteral("plot"));
    ASSERT_NE(plot, nullptr);

    std::atomic<bool> stop { false };
    Reader_findings findings;
    auto const read_whole_state = [&] {
        std::uint64_t last_series = 0;
        std::uint64_t last_config = 0;
        std::uint64_t count = 0;
        // The body runs before the flag is tested, so each reader takes at least one snapshot even
        // if the writer has already finished.
        do {
            plot_widget_shared_state_t const state = plot->read_shared_state();
            ++count;
            std::uint64_t const rev = state.series_revision;
            if (rev < last_series)
                findings.fault("series revision went back");
            last_series = rev;
            // Revision 0 is the state before the first step, when the tagged series do not exist
            // yet.
            if (rev > 0) {
                auto const first = state.series.find(0);
                auto const second = state.series.find(1);
                if (first == state.series.end() || second == state.series.end() || !first->second
                    || !second->second)
                    findings.fault("a step's series are missing at revision " + tag(rev));
                else if (first->second->name != tag(rev) || second->second->name != tag(rev))
                    findings.fault("series of another step at " + tag(rev));
            }
            if (state.config_revision < last_config)
                findings.fault("configuration revision went back");
            last_config = state.config_revision;
            // Compared with the configuration's own revision, because a copy may fall between the
            // two calls of a step, when the series are already one revision ahead. Before the
            // first set_config the size is 10.
            double const expected_font =
                state.config_revision == 0 ? 10.0 : static_cast<double>(state.config_revision);
            if (state.config.base_font_px != expected_font)
                findings.fault("configuration of another step");
            // Each written window is 1000 wide, and the other accepted state is the initial one,
            // known by its t_max. A new end paired with an old start would be 1010 wide or more.
            if (state.data_cfg.t_max - state.data_cfg.t_min != 1000
                && state.data_cfg.t_max != 10'000'000'000)
                findings.fault("a window half written");
        } while (!stop.load());
        std::lock_guard lock(findings.mutex);
        findings.snapshots += count;
    };
    auto const read_groups = [&] {
        do {
            // Separate reads of the groups, each through its own lock.
            Series_map const series = plot->get_series_snapshot();
            for (auto const& [id, entry] : series) {
                // Groups read one after another may come from different steps, so only what holds
                // for each group alone is checked. The prefix test would also catch the name
                // "changed" that the writer sets on its own object.
                if (entry && entry->name.rfind("step ", 0) != 0)
                    findings.fault("a series without its tag");
            }
            Plot_config const config = plot->config();
            if (config.base_font_px < 0.0)
                findings.fault("a negative font size");
            static_cast<void>(plot->data_cfg_snapshot());
            static_cast<void>(plot->series_revision());
            static_cast<void>(plot->v_auto());
        } while (!stop.load());
    };

    std::vector<std::thread> readers;
    readers.emplace_back(read_whole_state);
    readers.emplace_back(read_whole_state);
    readers.emplace_back(read_groups);

    constexpr std::uint64_t steps = 3000;
    for (std::uint64_t step = 1; step <= steps; ++step) {
        auto first = std::make_shared<series_data_t>();
        first->name = tag(step);
        auto second = std::make_shared<series_data_t>();
        second->name = tag(step);
        // Both series go in with one call, so they share one revision step; two calls would let a
        // reader see them apart.
        plot->apply_series_updates({ { 0, first }, { 1, second } });
        // The caller's objects change after the call; the readers must never see it.
        first->name = "changed";

        Plot_config config = plot->config();
        config.base_font_px = static_cast<double>(step);
        plot->set_config(config);

        auto const t = static_cast<std::int64_t>(step) * 10;
        plot->set_t_range(t, t + 1000);
        plot->set_v_auto(step % 2 == 0);
        // Lets the GUI thread handle its pending events now and then while the readers keep
        // running.
        if (step % 100 == 0)
            QCoreApplication::processEvents();
    }
    stop.store(true);
    for (auto& reader : readers)
        reader.join();

    // The readers have been joined, so the list can be read without its lock.
    EXPECT_TRUE(findings.faults.empty()) << findings.faults.front();
    EXPECT_GE(findings.snapshots, 2u);
    // Exactly one revision per step: the time range and v_auto calls must not count towards either
    // number.
    EXPECT_EQ(plot->series_revision(), steps);
    EXPECT_EQ(plot->config_revision(), steps);
}

} // namespace
} // namespace kzr::plot
