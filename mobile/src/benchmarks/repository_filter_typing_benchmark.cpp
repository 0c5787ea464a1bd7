// Typing a five-letter filter over 5,000 repositories in 1,000 families: the presentation model
// publishes each letter as fine-grained row removals (and the row updates they need), against a
// plain list model that filters, builds the resulting rows and resets to them. The ratio is the
// price of keeping delegates.
#include "mobile/src/benchmarks/repository_list_inputs.h"
#include "mobile/src/corvantic_mobile_repository_model.h"
#include "mobile/src/corvantic_repository_filter_query.h"
#include "test_support/ratio_reporter.h"

#include <QCoreApplication>

#include <algorithm>
#include <benchmark/benchmark.h>

namespace {

using namespace corvantic_mobile;
using corvantic_mobile::benchmarks::Reset_list_model;

constexpr int repository_count = 5000;
QString const typed = QStringLiteral("corva");

QList<Mirrored_repository> const& inputs()
{
    static QList<Mirrored_repository> const made =
        corvantic_mobile::benchmarks::repositories(repository_count, 5);
    return made;
}

void finish(benchmark::State& state)
{
    // Each letter considers every repository.
    std::int64_t const looked_at =
        static_cast<std::int64_t>(state.iterations()) * typed.size() * repository_count;
    state.SetItemsProcessed(looked_at);
    state.SetBytesProcessed(looked_at);
    state.SetLabel("5000 in 1000 families");
}

void fine_grained(benchmark::State& state)
{
    Corvantic_mobile_repository_model model;
    model.set_repositories(inputs(), false, QString());
    for (auto _ : state) {
        for (qsizetype letters = 1; letters <= typed.size(); ++letters)
            model.set_filter_text(typed.left(letters));
        state.PauseTiming();
        model.set_filter_text(QString());
        state.ResumeTiming();
        benchmark::DoNotOptimize(model.rowCount());
    }
    finish(state);
}

void plain_reset(benchmark::State& state)
{
    // A plain list: each letter filters the sorted repositories, builds their rows and resets.
    QList<Mirrored_repository> sorted = inputs();
    std::sort(sorted.begin(), sorted.end(), [](auto const& a, auto const& b) {
        return a.name.compare(b.name, Qt::CaseInsensitive) < 0;
    });
    Corvantic_repository_filter_query query;
    Reset_list_model reference;
    for (auto _ : state) {
        for (qsizetype letters = 1; letters <= typed.size(); ++letters) {
            query.set_text(typed.left(letters));
            QList<QVariantMap> rows;
            for (Mirrored_repository const& repository : std::as_const(sorted)) {
                if (query.matches(repository.name, repository.repository_path_display))
                    rows.append(repository_record(repository, 1).values);
            }
            reference.show(std::move(rows));
        }
        benchmark::DoNotOptimize(reference.rowCount());
    }
    finish(state);
}

BENCHMARK(fine_grained);
BENCHMARK(plain_reset);

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication application(argc, argv);
    return corvantic::benchmarks::run_with_ratios(
        argc, argv, "fine_grained", corvantic::benchmarks::Ratio_style::overhead, "repositories");
}
