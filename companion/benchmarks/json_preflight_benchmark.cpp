// Throughput of the JSON preflight scan against full parsers over the same bytes, measured in
// the same run: Qt's QJsonDocument, RapidJSON's validating reader and simdjson.
#include "companion/protocol/json/json_preflight.h"
#include "companion/protocol/message_format.h"
#include "test_support/ratio_reporter.h"

#include <QJsonDocument>

#include <benchmark/benchmark.h>
#include <rapidjson/error/en.h>
#include <rapidjson/reader.h>
#include <rapidjson/stream.h>
#include <simdjson.h>

namespace {

// Builds a 36-character identifier that differs for each n. The large bases keep the first group
// at 8 hex digits and the last at 12 for the small n used here: n = 1 gives
// 10001eef-d9cb-469f-a165-100000019919.
QByteArray identity(int n)
{
    return QByteArray::number(0x10000000 + n * 7919, 16) + "-d9cb-469f-a165-"
        + QByteArray::number(0x100000000000LL + n * 104729LL, 16);
}

// A snapshot part of session records, about 64 KiB.
QByteArray snapshot_like_object()
{
    QByteArray records;
    // The size is tested before a record is added, so the last record may pass 62 KiB; the wrapper
    // object comes on top.
    for (int i = 0; records.size() < 62 * 1024; ++i) {
        if (i)
            records += ',';
        // The record mixes escaped quotes, raw two-byte UTF-8, a nested array and object,
        // integers, a fraction and booleans. The offset of 1000 keeps repository numbers clear of
        // session numbers, as 62 KiB holds far fewer records than that.
        records += "{\"session_id\":\"" + identity(i) + "\",\"repository_id\":\""
            + identity(i + 1000) + "\",\"title\":\"Refactor the \\\"parser\\\" module "
            + QByteArray::number(i)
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
        // Multiples of one eighth give both whole numbers and fractions: i = 8 prints 1, i = 3
        // prints 0.375.
        text += "{\"id\":" + QByteArray::number(i) + ",\"name\":\"item" + QByteArray::number(i)
            + "\",\"ok\":true,\"ratio\":" + QByteArray::number(i * 0.125) + ",\"tag\":null}";
    }
    return text + "]";
}

// Long strings: log lines with escapes and non-ASCII text, about 1 MiB.
QByteArray string_heavy_document()
{
    // Once C++ has read the literal, the line still holds JSON escapes for quotes, é and the
    // newline next to raw three-byte and four-byte UTF-8, so a scan meets both forms in one
    // string.
    QByteArray const line = "2026-12-21 20:05:11 compiling module \\\"terminal\\\" \xE2\x80\x94 "
                            "warnings: none; path=/home/user/projects/companion/src/terminal/"
                            "canvas_renderer.cpp \\u00e9t\\u00e9 \xF0\x9F\x9A\x80\\n";
    QByteArray text = "{\"entries\":[";
    for (int i = 0; text.size() < 1024 * 1024; ++i) {
        if (i)
            text += ',';
        // Strings hold one to eight copies of the line in turn, so their lengths vary.
        text += "\"" + line.repeated(1 + i % 8) + "\"";
    }
    return text + "]}";
}

struct Input {
    char const* name;
    QByteArray bytes;
};

// Makes all three documents on the first call, which the benchmarks do before their loops, so
// building them is not timed. The index is not checked and must be 0 to 2.
Input const& input(int index)
{
    static Input const inputs[] = {
        { "snapshot_64k", snapshot_like_object() },
        { "small_objects_1m", array_of_small_objects() },
        { "strings_1m", string_heavy_document() },
    };
    return inputs[index];
}

// The inputs are scanned under the limits for companion messages, so each has to fit within them
// or its run reports an error.
corvantic::Json_preflight_limits const& limits =
    corvantic::companion::companion_message_json_limits;

void finish(benchmark::State& state, QByteArray const& bytes, char const* input_name)
{
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * bytes.size());
    // What one iteration reads, for tools/instructions-per-byte.
    state.counters["input_bytes"] = static_cast<double>(bytes.size());
    state.SetLabel(input_name);
}

void preflight(benchmark::State& state)
{
    Input const& in = input(static_cast<int>(state.range(0)));
    for (auto _ : state) {
        corvantic::Json_preflight_result result =
            corvantic::preflight_json(in.bytes, limits, nullptr);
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
        QJsonParseError error {};
        // The document is built and freed again within the iteration, so both count.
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
        // This handler accepts each event and stores nothing, so the time is that of reading and
        // checking, with no document built.
        rapidjson::BaseReaderHandler<> handler;
        rapidjson::MemoryStream stream(
            in.bytes.constData(), static_cast<std::size_t>(in.bytes.size()));
        // RapidJSON does not validate encoding by default; the flag makes it reject malformed
        // UTF-8 in strings.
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
    // simdjson may read a little past the end of its input, so it needs a copy with spare bytes
    // behind it. The copy is made before the loop and is not timed.
    simdjson::padded_string const padded(
        in.bytes.constData(), static_cast<std::size_t>(in.bytes.size()));
    // Reused across iterations, so its buffers need not be allocated each time. The parsed
    // document lives in the parser and is valid only until the next parse.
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

} // namespace

int main(int argc, char** argv)
{
    return corvantic::benchmarks::run_with_ratios(argc, argv, "preflight");
}
