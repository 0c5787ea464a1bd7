// Typing a six-letter query, letter by letter, over 5,000 sessions, and clearing it again. The
// reference is Qt's QSortFilterProxyModel on the same source, filtering the search text role
// with a case-insensitive fixed string. The session search does more for each keystroke: it
// reads three roles of every row, counts the groups and pages the resumable matches.
#include "mobile/benchmarks/benchmark_sessions.h"
#include "mobile/src/corvantic_mobile_session_model.h"
#include "mobile/src/corvantic_mobile_session_search.h"
#include "test_support/ratio_reporter.h"

#include <QCoreApplication>
#include <QSortFilterProxyModel>

#include <benchmark/benchmark.h>

namespace {

using corvantic_mobile::Corvantic_mobile_session_model;
using corvantic_mobile::Corvantic_mobile_session_search;

constexpr int k_sessions = 5'000;
QString const k_query = QStringLiteral("parser");

// The six prefixes typed and the cleared field: seven refreshes of every row.
constexpr int k_refreshes = 7;

void finish(benchmark::State& state)
{
    state.SetItemsProcessed(
        static_cast<std::int64_t>(state.iterations()) * k_refreshes * k_sessions);
    state.SetLabel("5,000 sessions");
}

void session_search(benchmark::State& state)
{
    Corvantic_mobile_session_model model;
    model.set_sessions(corvantic_mobile::benchmark_samples::sessions(k_sessions));
    auto* const search = qobject_cast<Corvantic_mobile_session_search*>(model.overview_model());
    for (auto _ : state) {
        for (qsizetype letters = 1; letters <= k_query.size(); ++letters)
            search->set_query(k_query.left(letters));
        search->set_query(QString());
        benchmark::DoNotOptimize(search->visible_count());
    }
    finish(state);
}

void sort_filter_proxy(benchmark::State& state)
{
    Corvantic_mobile_session_model model;
    model.set_sessions(corvantic_mobile::benchmark_samples::sessions(k_sessions));
    QSortFilterProxyModel proxy;
    proxy.setSourceModel(&model);
    proxy.setFilterRole(Corvantic_mobile_session_model::Roles::search_text);
    proxy.setFilterCaseSensitivity(Qt::CaseInsensitive);
    for (auto _ : state) {
        for (qsizetype letters = 1; letters <= k_query.size(); ++letters)
            proxy.setFilterFixedString(k_query.left(letters));
        proxy.setFilterFixedString(QString());
        benchmark::DoNotOptimize(proxy.rowCount());
    }
    finish(state);
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication application(argc, argv);
    benchmark::RegisterBenchmark("session_search", session_search);
    benchmark::RegisterBenchmark("QSortFilterProxyModel", sort_filter_proxy);
    return corvantic::benchmarks::run_with_ratios(
        argc, argv, "session_search", corvantic::benchmarks::Ratio_style::overhead, "rows");
}
