// Throughput of decode_message on a realistic snapshot part and on a stream of small events, with
// Qt's QJsonDocument::fromJson of the same bytes as the reference in the same run. The decoder
// parses with Qt too and does strictly more (preflight scan, size class, every member rule), so
// the ratio is printed as its overhead.
#include "companion/protocol/message_decoding.h"
#include "companion/protocol/message_encoding.h"
#include "companion/tests/protocol/sample_messages.h"
#include "test_support/ratio_reporter.h"

#include <QJsonDocument>

#include <benchmark/benchmark.h>
#include <vector>

namespace {

using namespace corvantic::companion;
using namespace Qt::StringLiterals;

// A session as the desktop lists it: every optional member that a busy session carries.
QJsonObject busy_session(int n)
{
    // The bases 1000, 5000 and 9000 keep the numbers for session, run and repository identities
    // apart for the 160 sessions built at most. Each insert below replaces the member if the
    // sample record already has it.
    QJsonObject record = sample_session_record(samples::identity(1000 + n));
    QString const title = u"Refactor the terminal canvas renderer, part %1"_s.arg(n);
    record.insert(u"title"_s, title);
    record.insert(u"run_id"_s, samples::identity(5000 + n));
    record.insert(u"account_id"_s, u"account-%1"_s.arg(n % 3));
    record.insert(u"repository_id"_s, samples::identity(9000 + n % 12));
    record.insert(u"runtime_session_id"_s, QString::number(700'000 + n));
    record.insert(u"generation"_s, u"g%1"_s.arg(n % 5));
    record.insert(u"title_sources"_s,
        QJsonObject { { u"version"_s, 2 }, { u"fallback_title"_s, u"Session %1"_s.arg(n) },
            { u"agent_title"_s, title }, { u"native_title"_s, u"zsh"_s },
            { u"manual_title"_s, u""_s } });
    record.insert(u"capabilities"_s,
        QJsonArray { u"session_log.read"_s, u"sessions.actions"_s, u"sessions.restart"_s,
            u"terminal.input"_s, u"terminal.selection"_s, u"terminal.viewport.scroll"_s,
            u"session_log.terminal_canvas"_s });
    // The same n % 12 picks the repository identity above, so sessions of one repository show one
    // path: n = 1 and n = 13 both give module-1.
    QString const path = u"~/src/companion/module-%1"_s.arg(n % 12);
    record.insert(u"repository_path_display"_s, path);
    // Counted in UTF-8 bytes, not in QString's UTF-16 units. The path is ASCII, so the two agree
    // here; in the preview below each curly quote is one unit but three bytes.
    record.insert(u"repository_path_utf8_bytes"_s, path.toUtf8().size());
    QString const preview = u"warning: unused variable \u2018frame\u2019 in canvas_renderer.cpp"_s;
    record.insert(u"diagnostic_preview"_s, preview);
    record.insert(u"diagnostic_complete"_s, false);
    // The stated total is 480 bytes more than the preview, in keeping with diagnostic_complete
    // being false.
    record.insert(u"diagnostic_utf8_bytes"_s, preview.toUtf8().size() + 480);
    record.insert(u"completed_task_count"_s, n % 9);
    // Three above the completed count, so a session never has more tasks done than it has: n = 10
    // gives 1 of 4.
    record.insert(u"task_count"_s, n % 9 + 3);
    record.insert(u"read_only"_s, n % 7 == 0);
    // With n at most 159 the phase age reaches 1,908,000 ms, which stays below the session age of
    // at least 3,600,000 ms.
    record.insert(u"phase_age_ms"_s, qint64 { 12'000 } * n);
    record.insert(u"activity_age_ms"_s, qint64 { 800 } * n);
    record.insert(u"session_age_ms"_s, qint64 { 3'600'000 } + n);
    return record;
}

// Ends the process when a message does not encode, so the benchmarks run only on input that the
// protocol's own encoder has accepted.
QByteArray encoded(Companion_message const& message)
{
    Protocol_error error;
    QByteArray bytes = encode_message(message, &error);
    if (!error.ok())
        qFatal("benchmark input does not encode: %s", qPrintable(error.message));
    return bytes;
}

QByteArray snapshot_part_of_sessions(int count)
{
    QJsonArray records;
    for (int i = 0; i < count; ++i)
        records.append(busy_session(i));
    return encoded(samples::snapshot_part(Snapshot_collection::sessions, 0, 4, records));
}

// What a desktop streams while sessions run: log lines, attention and usage changes, upserts.
std::vector<QByteArray> small_events(int count)
{
    std::vector<QByteArray> events;
    events.reserve(static_cast<std::size_t>(count));
    for (int i = 0; i < count; ++i) {
        QString const session = samples::identity(1000 + i % 40);
        Event_message event;
        // Of every five events two are log lines and one each is an attention change, a usage
        // change and an upsert, so 2000 events hold 800 log lines and 400 of each other kind. An
        // upsert carries a whole session record and is much larger than the rest.
        switch (i % 5) {
        case 0:
        case 1:
            event = samples::event(u"session_log.append"_s,
                { { u"session_id"_s, session },
                    { u"entries"_s,
                        QJsonArray { QJsonObject {
                            { u"text"_s,
                                u"[build] compiling canvas_renderer.cpp (%1/212)"_s.arg(i) },
                            { u"at_ms"_s, qint64 { 1'766'340'000'000 } + i } } } } });
            break;
        case 2:
            event = samples::event(u"sessions.attention.changed"_s,
                { { u"session_id"_s, session }, { u"attention"_s, i % 3 == 0 } });
            break;
        case 3:
            event = samples::event(u"usage.activity.changed"_s,
                { { u"account_id"_s, u"account-1"_s }, { u"tokens"_s, 1200 + i },
                    { u"ratio"_s, 0.125 * (i % 8) } });
            break;
        default:
            event = samples::event(
                u"sessions.upserted"_s, { { u"sessions"_s, QJsonArray { busy_session(i % 40) } } });
            break;
        }
        // Set after the switch, because each case assigns a whole new event and would overwrite
        // it. Numbering starts at 1.
        event.sequence = static_cast<std::uint64_t>(i + 1);
        events.push_back(encoded(event));
    }
    return events;
}

struct Input {
    char const* name;
    std::vector<QByteArray> messages;
    std::int64_t bytes = 0;
};

// Adds up the message sizes once, so that finish can report bytes without walking the messages
// again.
Input make_input(char const* name, std::vector<QByteArray> messages)
{
    Input input { name, std::move(messages) };
    for (QByteArray const& message : input.messages)
        input.bytes += message.size();
    return input;
}

// Index 0 is a single message with 160 sessions and index 1 is 2000 short messages, so the second
// shows the fixed cost per message far more strongly. Both are built on the first call, ahead of
// the timed loops.
Input const& input(int index)
{
    static Input const inputs[] = {
        make_input("snapshot_part", { snapshot_part_of_sessions(160) }),
        make_input("small_events", small_events(2000)),
    };
    return inputs[index];
}

void finish(benchmark::State& state, Input const& in)
{
    auto const messages = static_cast<std::int64_t>(in.messages.size());
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * in.bytes);
    // An item is a message, not an iteration: one pass over small_events counts 2000, one over
    // snapshot_part counts 1.
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * messages);
    // What one iteration reads, for tools/instructions-per-byte.
    state.counters["input_bytes"] = static_cast<double>(in.bytes);
    state.SetLabel(in.name);
}

void decode(benchmark::State& state)
{
    Input const& in = input(static_cast<int>(state.range(0)));
    for (auto _ : state) {
        for (QByteArray const& message : in.messages) {
            // Both inputs are decoded with the same size class, the short events too. The result
            // is destroyed before the next message, so freeing it is timed as well.
            Decode_result result = decode_message(message, Message_size_class::large);
            if (!result.error.ok())
                state.SkipWithError(result.error.message.toStdString());
            benchmark::DoNotOptimize(result);
        }
    }
    finish(state, in);
}

// Walks the messages exactly as decode does, so the loop itself costs both sides the same and the
// ratio reflects the work done per message.
void qt_json_document(benchmark::State& state)
{
    Input const& in = input(static_cast<int>(state.range(0)));
    for (auto _ : state) {
        for (QByteArray const& message : in.messages) {
            QJsonParseError error {};
            QJsonDocument document = QJsonDocument::fromJson(message, &error);
            if (error.error != QJsonParseError::NoError)
                state.SkipWithError(error.errorString().toStdString());
            benchmark::DoNotOptimize(document);
        }
    }
    finish(state, in);
}

// The range covers the two entries of the input table and has to grow with it; an argument means
// the same input in both families.
BENCHMARK(decode)->DenseRange(0, 1);
BENCHMARK(qt_json_document)->DenseRange(0, 1);

} // namespace

int main(int argc, char** argv)
{
    // The name given here has to match the function registered with BENCHMARK, since that is what
    // the benchmark is called in the results.
    return corvantic::benchmarks::run_with_ratios(
        argc, argv, "decode", corvantic::benchmarks::Ratio_style::overhead);
}
