// The repository list's two hot paths, each against what it replaces:
// - the filter's `matches` over 5,000 names and paths, against QRegularExpression's unanchored,
//   case-insensitive wildcard matching of the same text;
// - `set_repositories` with one of 2,000 repositories changed (one in-place row change), against
//   building every row again and resetting a plain list model to them.
#include "mobile/src/benchmarks/repository_list_inputs.h"
#include "mobile/src/corvantic_mobile_repository_model.h"
#include "mobile/src/corvantic_repository_filter_query.h"
#include "test_support/ratio_reporter.h"

#include <QCoreApplication>
#include <QRegularExpression>

#include <benchmark/benchmark.h>

namespace {

using namespace corvantic_mobile;
using corvantic_mobile::benchmarks::Reset_list_model;

// Selects the "corvantic" stem alone: of 1,000 families over eight stems, 125 carry it, so 625 of
// the 5,000 repositories match.
QString const filter_text = QStringLiteral("corva");

// Built on the first call and then kept, so the filter and the regular expression go over the same
// strings.
QList<Mirrored_repository> const& matched_inputs()
{
    static QList<Mirrored_repository> const made =
        corvantic_mobile::benchmarks::repositories(5000, 5);
    return made;
}

// Called after the timed loop, since it walks the whole input again to add up its size.
void finish_matching(benchmark::State& state)
{
    // The text of one pass. QString holds UTF-16, hence two bytes for each code unit of a name and
    // its path.
    std::int64_t bytes = 0;
    for (Mirrored_repository const& repository : matched_inputs())
        bytes += 2 * (repository.name.size() + repository.repository_path_display.size());
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * bytes);
    state.SetItemsProcessed(
        static_cast<std::int64_t>(state.iterations()) * matched_inputs().size());
    state.SetLabel("matches, 5000");
}

void repository_list_matches(benchmark::State& state)
{
    Corvantic_repository_filter_query query;
    // Set once before the loop, so that an iteration costs only the 5,000 `matches` calls.
    query.set_text(filter_text);
    for (auto _ : state) {
        int found = 0;
        for (Mirrored_repository const& repository : matched_inputs())
            found += query.matches(repository.name, repository.repository_path_display) ? 1 : 0;
        // Keeps the count observable; without it the compiler could drop matching whose result
        // nobody reads.
        benchmark::DoNotOptimize(found);
    }
    finish_matching(state);
}

void regular_expression(benchmark::State& state)
{
    // The unanchored conversion lets the pattern match inside a longer text. Anchored, "corva"
    // would have to be the whole name, and "corvantic-0" would not count.
    QRegularExpression const expression(QRegularExpression::wildcardToRegularExpression(filter_text,
                                            QRegularExpression::UnanchoredWildcardConversion
                                                | QRegularExpression::NonPathWildcardConversion),
        QRegularExpression::CaseInsensitiveOption);
    for (auto _ : state) {
        int found = 0;
        // The path is tried only when the name misses. Here 625 names hit at once and the other
        // 4,375 repositories need both attempts, 9,375 matches in a pass.
        for (Mirrored_repository const& repository : matched_inputs())
            found += expression.match(repository.name).hasMatch()
                    || expression.match(repository.repository_path_display).hasMatch()
                ? 1
                : 0;
        benchmark::DoNotOptimize(found);
    }
    finish_matching(state);
}

constexpr int published_count = 2000;

// Bytes are set to the row count as well, so the reported byte rate is a rate of rows and no
// measure of memory.
void finish_publication(benchmark::State& state)
{
    std::int64_t const rows = static_cast<std::int64_t>(state.iterations()) * published_count;
    state.SetBytesProcessed(rows);
    state.SetItemsProcessed(rows);
    state.SetLabel("one of 2000 changed");
}

void repository_list_publish(benchmark::State& state)
{
    QList<Mirrored_repository> list =
        corvantic_mobile::benchmarks::repositories(published_count, 4);
    Corvantic_mobile_repository_model model;
    // The first fill happens outside the loop; an iteration then publishes a list that differs
    // from the model's in one repository.
    model.set_repositories(list, false, QString());
    qint64 changes = 0;
    for (auto _ : state) {
        // The count rises on each pass, so the list never equals the one published before. Index
        // 1000 is a canonical worktree, as 1000 % 4 is 0.
        list[published_count / 2].changed_count = ++changes;
        model.set_repositories(list, false, QString());
        benchmark::DoNotOptimize(model.source_revision());
    }
    finish_publication(state);
}

// Makes the same single change as `repository_list_publish`, but pays for all 2,000 rows each
// time.
void plain_reset(benchmark::State& state)
{
    QList<Mirrored_repository> list =
        corvantic_mobile::benchmarks::repositories(published_count, 4);
    Reset_list_model reference;
    qint64 changes = 0;
    for (auto _ : state) {
        list[published_count / 2].changed_count = ++changes;
        QList<QVariantMap> rows;
        rows.reserve(list.size());
        // `std::as_const` keeps the range loop from detaching the list.
        for (Mirrored_repository const& repository : std::as_const(list))
            rows.append(repository_record(repository, 1).values);
        reference.show(std::move(rows));
        benchmark::DoNotOptimize(reference.rowCount());
    }
    finish_publication(state);
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication application(argc, argv);
    // Both subjects are one family, so that each label compares it with its own reference.
    benchmark::RegisterBenchmark("repository_list/matches", repository_list_matches);
    benchmark::RegisterBenchmark("regular_expression", regular_expression);
    benchmark::RegisterBenchmark("repository_list/publish", repository_list_publish);
    benchmark::RegisterBenchmark("plain_reset", plain_reset);
    // The family name covers both subjects. Their labels, "matches, 5000" and "one of 2000
    // changed", are set in the two finish functions and have to stay equal between a subject and
    // its reference.
    return corvantic::benchmarks::run_with_ratios(argc, argv, "repository_list",
        corvantic::benchmarks::Ratio_style::speed_up, "repositories");
}
