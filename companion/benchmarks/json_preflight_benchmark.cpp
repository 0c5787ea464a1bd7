// Throughput of the JSON preflight scan against full parsers over the same bytes, measured in
// the same run: Qt's QJsonDocument, RapidJSON's validating reader and simdjson. Prints MB/s and,
// at the end, the preflight's speed as a ratio to each reference.
#include "companion/protocol/json_preflight.h"

#include <QJsonDocument>

#include <benchmark/benchmark.h>
#include <rapidjson/error/en.h>
#include <rapidjson/reader.h>
#include <rapidjson/stream.h>
#include <simdjson.h>

#include <cstdio>
#include <map>
#include <string>

namespace {

QByteArray identity(int n)
{
    return QByteArray::number(0x10000000 + n * 7919, 16) + "-d9cb-469f-a165-"
           + QByteArray::number(0x100000000000LL + n * 104729LL, 16);
}

// A snapshot part of session records, about 64 KiB.
QByteArray snapshot_like_object()
{
    QByteArray records;
    for (int i = 0; records.size() < 62 * 1024; ++i) {
        if (i)
            records += ',';
        records += "{\"session_id\":\"" + identity(i) + "\",\"repository_id\":\"" + identity(i + 1000)
                   + "\",\"title\":\"Refactor the \\\"parser\\\" module " + QByteArray::number(i)
                   + "\",\"lifecycle\":\"running\",\"phase\":\"working\",\"created_at_ms\":"
                   + QByteArray::number(1766340000000LL + i * 1000)
                   + ",\"attention\":false,\"capabilities\":[\"session_log.read\","
                     "\"terminal.input\",\"terminal.selection\"],\"display\":{\"label\":\"caf\xC3\xA9 "
                     "build\",\"detail\":\"3 files changed\",\"tone\":\"neutral\"},\"progress\":0.75}";
    }
    return "{\"type\":\"snapshot_part\",\"instance_epoch\":\"" + identity(1) + "\",\"stream_id\":\""
           + identity(2)
           + "\",\"sequence\":\"0\",\"server_time_ms\":1766340000000,\"part_index\":0,"
             "\"part_count\":1,\"collection\":\"sessions\",\"offset\":0,\"records\":["
           + records + "]}";
}

// About 1 MiB of small objects in one array.
QByteArray array_of_small_objects()
{
    QByteArray text = "[";
    for (int i = 0; text.size() < 1024 * 1024; ++i) {
        if (i)
            text += ',';
        text += "{\"id\":" + QByteArray::number(i) + ",\"name\":\"item" + QByteArray::number(i)
                + "\",\"ok\":true,\"ratio\":" + QByteArray::number(i * 0.125) + ",\"tag\":null}";
    }
    return text + "]";
}

// Long strings: log lines with escapes and non-ASCII text, about 1 MiB.
QByteArray string_heavy_document()
{
    QByteArray const line = "2026-12-21 20:05:11 compiling module \\\"terminal\\\" \xE2\x80\x94 "
                            "warnings: none; path=/home/user/projects/companion/src/terminal/"
                            "canvas_renderer.cpp \\u00e9t\\u00e9 \xF0\x9F\x9A\x80\\n";
    QByteArray text = "{\"entries\":[";
    for (int i = 0; text.size() < 1024 * 1024; ++i) {
        if (i)
            text += ',';
        text += "\"" + line.repeated(1 + i % 8) + "\"";
    }
    return text + "]}";
}

struct Input {
    char const* name;
    QByteArray bytes;
};

Input const& input(int index)
{
    static Input const inputs[] = {
        {"snapshot_64k", snapshot_like_object()},
        {"small_objects_1m", array_of_small_objects()},
        {"strings_1m", string_heavy_document()},
    };
    return inputs[index];
}

corvantic::Json_preflight_limits const limits{32, 1'000'000, 256, 32'768, 262'144, 128, false, true};

void finish(benchmark::State& state, QByteArray const& bytes, char const* input_name)
{
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * bytes.size());
    state.SetLabel(input_name);
}

void preflight(benchmark::State& state)
{
    Input const& in = input(static_cast<int>(state.range(0)));
    for (auto _ : state) {
        corvantic::Json_preflight_result result = corvantic::preflight_json(in.bytes, limits, nullptr);
        if (!result.ok())
            state.SkipWithError(result.message.toStdString());
        benchmark::DoNotOptimize(result);
    }
    finish(state, in.bytes, in.name);
}

void qt_json_document(benchmark::State& state)
{
    Input const& in = input(static_cast<int>(state.range(0)));
    for (auto _ : state) {
        QJsonParseError error{};
        QJsonDocument document = QJsonDocument::fromJson(in.bytes, &error);
        if (error.error != QJsonParseError::NoError)
            state.SkipWithError(error.errorString().toStdString());
        benchmark::DoNotOptimize(document);
    }
    finish(state, in.bytes, in.name);
}

void rapidjson_validating_reader(benchmark::State& state)
{
    Input const& in = input(static_cast<int>(state.range(0)));
    for (auto _ : state) {
        rapidjson::Reader reader;
        rapidjson::BaseReaderHandler<> handler;
        rapidjson::MemoryStream stream(in.bytes.constData(), static_cast<std::size_t>(in.bytes.size()));
        rapidjson::ParseResult const result =
            reader.Parse<rapidjson::kParseValidateEncodingFlag>(stream, handler);
        if (result.IsError())
            state.SkipWithError(rapidjson::GetParseError_En(result.Code()));
        benchmark::DoNotOptimize(handler);
    }
    finish(state, in.bytes, in.name);
}

void simdjson_dom(benchmark::State& state)
{
    Input const& in = input(static_cast<int>(state.range(0)));
    simdjson::padded_string const padded(in.bytes.constData(), static_cast<std::size_t>(in.bytes.size()));
    simdjson::dom::parser parser;
    for (auto _ : state) {
        auto document = parser.parse(padded);
        if (document.error())
            state.SkipWithError(simdjson::error_message(document.error()));
        benchmark::DoNotOptimize(document);
    }
    finish(state, in.bytes, in.name);
}

BENCHMARK(preflight)->DenseRange(0, 2);
BENCHMARK(qt_json_document)->DenseRange(0, 2);
BENCHMARK(rapidjson_validating_reader)->DenseRange(0, 2);
BENCHMARK(simdjson_dom)->DenseRange(0, 2);

// Keeps each run's throughput so the ratios can be printed after the console report.
class Ratio_reporter : public benchmark::ConsoleReporter {
public:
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
            std::string const family = name.substr(0, name.find('/'));
            m_speed[run.report_label][family] = found->second.value;
        }
    }

    void print_ratios() const
    {
        std::printf("\nPreflight throughput (MB/s) and its ratio to each reference:\n");
        for (auto const& [label, by_family] : m_speed) {
            auto const own = by_family.find("preflight");
            if (own == by_family.end())
                continue;
            std::printf("  %-18s preflight %8.1f MB/s", label.c_str(), own->second / 1e6);
            for (auto const& [family, speed] : by_family) {
                if (family != "preflight")
                    std::printf("  | x%.2f vs %s (%.1f MB/s)", own->second / speed, family.c_str(),
                                speed / 1e6);
            }
            std::printf("\n");
        }
    }

private:
    std::map<std::string, std::map<std::string, double>> m_speed;
};

} // namespace

int main(int argc, char** argv)
{
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    Ratio_reporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    reporter.print_ratios();
    benchmark::Shutdown();
    return 0;
}
