// Events from the desktop's bytes on the channel to what the transport publishes, against the
// same events over the same channel pair into a reader that only decodes them: one-record session
// upserts into a list of 500 sessions until the session list is published, and canvas frames of
// 24 x 80 and 60 x 200 cells until the canvas is published (the reader also decodes the two
// canvas payloads). Items are events, so the canvas rows read as frames per second.
#include "companion/canvas/terminal_canvas_binary_payload.h"
#include "companion/canvas/terminal_canvas_event_payload.h"
#include "companion/protocol/message_decoding.h"
#include "companion/tests/canvas/canvas_event_samples.h"
#include "companion/tests/desktop_peer/desktop_peer.h"
#include "mobile/src/benchmarks/benchmark_desktop.h"
#include "mobile/src/tests/support/peer_seed_options.h"
#include "mobile/src/tests/transport_test_fixture.h"
#include "test_support/ratio_reporter.h"

#include <QCoreApplication>
#include <QJsonArray>
#include <QJsonDocument>
#include <QTemporaryDir>

#include <benchmark/benchmark.h>
#include <cstdio>
#include <memory>

namespace {

using namespace Qt::StringLiterals;
using namespace corvantic::companion;
using corvantic_mobile::Corvantic_mobile_transport_source;
using corvantic_mobile::Transport_phase;
using Access = corvantic_mobile::Transport_test_access;

// Also the modulus for upsert record numbers. With 50 events to an iteration, 1 + i % 500 runs
// from 1 to 50, so each iteration sends the same 50 records.
constexpr int k_sessions = 500;
// Events sent inside one timed iteration. finish() multiplies by it, so the rates are per event
// and not per iteration.
constexpr int k_events_per_iteration = 50;

// One phone following one session of one desktop for the whole run.
struct Link {
    // Members are destroyed in reverse order: the transport ends before the peer it talks to, and
    // the folder is removed last, when nothing uses it.
    QTemporaryDir folder;
    std::unique_ptr<test::Desktop_peer> peer;
    std::unique_ptr<Corvantic_mobile_transport_source> transport;
    // Not owned. It comes from the peer, so it must not be used after the peer is gone.
    test::Desktop_peer_connection* connection = nullptr;
    QString followed;
    // This and the canvas count are raised by the transport's signals. A run notes the value
    // before it sends and waits for it to grow.
    int session_lists = 0;
    int canvases = 0;
    // Last canvas revision sent, shared by every canvas run. It has to keep rising from one run to
    // the next, so it lives here and not in a benchmark function, which the library may call
    // several times. The first frame sent carries 2.
    quint64 revision = 1;
};

// Benchmark functions receive only their State, so the link reaches them through this pointer.
// main owns the object and sets the pointer before any run.
Link* g_link = nullptr;

bool wait_until(std::function<bool()> const& done)
{
    return corvantic_mobile::testing::run_until(done);
}

// Sets up the desktop completely, then the phone, then waits until both have talked. Returns null
// on failure, with the reason written to error for main to print.
std::unique_ptr<Link> connect_link(QString* error)
{
    auto link = std::make_unique<Link>();
    QString const phone_root = corvantic_mobile::benchmark_samples::start_benchmark_desktop(
        link->folder, link->peer, error);
    if (phone_root.isEmpty())
        return nullptr;
    link->peer->state = test::desktop_peer_sample_state(k_sessions);
    link->peer->welcome_script.snapshot_script.split = { 250, 0, 0, 0 };
    // at(0).toObject() gives a copy, so the changed record has to be written back into the array.
    // The insert replaces any capabilities the sample record already had.
    QJsonObject first = link->peer->state.sessions.at(0).toObject();
    first.insert("capabilities"_L1, QJsonArray { u"session_log.read"_s });
    link->peer->state.sessions[0] = first;
    link->followed = first.value("session_id"_L1).toString();
    // Like the state above, the answer is in place before the transport starts, so the first
    // connection already meets it.
    link->peer->set_answer(
        u"session.follow"_s, { test::Desktop_operation_answer::Kind::follow, {}, {} });

    std::optional<corvantic_mobile::Corvantic_mobile_transport_settings> const settings =
        corvantic_mobile::benchmark_samples::seed_benchmark_phone(
            *link->peer, { u"sessions.launch"_s, u"terminal.input"_s }, phone_root, error);
    if (!settings)
        return nullptr;
    link->transport = std::make_unique<Corvantic_mobile_transport_source>(*settings, nullptr);
    // The lambdas hold the plain pointer because the unique_ptr is moved out to the caller on
    // return. The Link itself stays at the same address.
    Link* const raw = link.get();
    QObject::connect(link->transport.get(), &Corvantic_mobile_transport_source::sessions_changed,
        link->transport.get(), [raw] { ++raw->session_lists; });
    QObject::connect(link->transport.get(),
        &Corvantic_mobile_transport_source::terminal_canvas_changed, link->transport.get(),
        [raw] { ++raw->canvases; });
    link->transport->select_session(link->followed);
    link->transport->start();
    link->connection = link->peer->wait_for_connection(1);
    // An established phase is not enough. The desktop must also have received a request from the
    // phone, which has a session selected by now, before any event is sent.
    if (!link->connection || !wait_until([&] {
            return Access::phase(*link->transport) == Transport_phase::established
                && !link->connection->requests().isEmpty();
        })) {
        *error = u"the phone did not connect"_s;
        return nullptr;
    }
    return link;
}

// One event, numbered as the phone expects the next one.
bool send(Link& link, QString const& name, QJsonObject const& payload, QByteArray const& binary)
{
    test::Desktop_event_overrides overrides;
    // Read from the transport for each send and not counted here, so the number stays right after
    // a run in which the parked transport did not advance. Callers wait for one event before
    // sending the next, since two sends in a row could read the same number.
    overrides.sequence = Access::next_event_sequence(*link.transport);
    return link.connection->send_event(name, payload, binary, overrides);
}

// One frame encoded once and sent many times. Between sends only the revision in the JSON changes;
// the binary part is reused as it is.
struct Canvas_input {
    QJsonObject payload;
    QByteArray binary;
    qint64 bytes = 0;
};

Canvas_input canvas_input(Link const& link, int rows, int columns)
{
    Terminal_canvas_event_payload payload =
        canvas_samples::sample_payload(canvas_samples::full_sample_frame(rows, columns));
    // The id has to be that of the session the phone selected in connect_link.
    payload.session_id = link.followed;
    payload.generation = 1; // the peer's first follow generation
    canvas_samples::Encoded_payload const encoded = canvas_samples::encode_payload(payload);
    Canvas_input input { encoded.object,
        encode_terminal_canvas_binary_payload({ encoded.frame, {} }), 0 };
    // Counts the compact JSON and the binary part, without the event's name or envelope. It is
    // measured once, so the extra digits of later revisions are not included.
    input.bytes =
        QJsonDocument(input.payload).toJson(QJsonDocument::Compact).size() + input.binary.size();
    return input;
}

QJsonObject upsert_payload(int n)
{
    return { { "sessions"_L1, QJsonArray { test::desktop_session_record(n) } } };
}

// Call it after the timing loop, when iterations() is final. Ten iterations give 10 * 50 = 500
// items, and at 2,000 bytes an event 1,000,000 bytes.
void finish(benchmark::State& state, std::int64_t bytes_per_event, char const* label)
{
    state.SetBytesProcessed(
        static_cast<std::int64_t>(state.iterations()) * k_events_per_iteration * bytes_per_event);
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * k_events_per_iteration);
    state.SetLabel(label);
}

// The transport: each event applied and published.
void transport_upserts(benchmark::State& state)
{
    Link& link = *g_link;
    for (auto _ : state) {
        for (int i = 0; i < k_events_per_iteration; ++i) {
            // Taken before the send, so a list published at any moment from here on counts.
            int const before = link.session_lists;
            if (!send(link, u"sessions.upserted"_s, upsert_payload(1 + i % k_sessions), {})
                || !wait_until([&] { return link.session_lists > before; })) {
                // SkipWithError does not leave the function by itself, so the return has to follow
                // it.
                state.SkipWithError("the upsert was not published");
                return;
            }
        }
    }
    finish(state, QJsonDocument(upsert_payload(1)).toJson(QJsonDocument::Compact).size(),
        "upsert into 500");
}

void transport_canvas(benchmark::State& state, int rows, int columns, char const* label)
{
    Link& link = *g_link;
    // Built outside the loop, so encoding the sample frame is not part of the measured time.
    Canvas_input input = canvas_input(link, rows, columns);
    for (auto _ : state) {
        for (int i = 0; i < k_events_per_iteration; ++i) {
            // Every frame newer than the one before, or the phone would drop it.
            input.payload["revision"_L1] = QString::number(++link.revision);
            int const before = link.canvases;
            if (!send(link, u"session_log.terminal_canvas"_s, input.payload, input.binary)
                || !wait_until([&] { return link.canvases > before; })) {
                state.SkipWithError("the canvas was not published");
                return;
            }
        }
    }
    finish(state, input.bytes, label);
}

// The same events into a slot that only decodes them, the canvas payloads included.
template <typename Send>
void decode_only(benchmark::State& state, bool canvas, Send const& send_one)
{
    Link& link = *g_link;
    // Parked, the transport drops what arrives unread and expects the same next event after.
    Access::set_phase(*link.transport, Transport_phase::parked);
    int decoded_events = 0;
    // Ends the connection when the function returns. Being declared after the counter, it is
    // destroyed first, so the slot cannot run with a dangling reference, and repeated calls do not
    // pile up slots.
    QObject context;
    QObject::connect(&Access::local_channel(*link.transport),
        &Companion_application_channel::application_message, &context,
        [&](QByteArray const& bytes) {
            // A message that fails to decode, or is not an event, leaves the counter alone. The
            // wait below then ends without success and the run is reported as failed.
            Decode_result const decoded = decode_message(bytes, Message_size_class::large);
            if (!decoded.message)
                return;
            auto const* event = std::get_if<Event_message>(&*decoded.message);
            if (!event)
                return;
            // The binary payload is decoded first because its frame is an input to decoding the
            // JSON payload. Both must succeed for the event to count.
            if (canvas) {
                std::optional<Terminal_canvas_binary_payload> const binary =
                    decode_terminal_canvas_binary_payload(event->binary_payload);
                if (!binary
                    || !canvas_samples::decode_payload(event->payload, binary->frame).has_value())
                    return;
            }
            ++decoded_events;
        });
    for (auto _ : state) {
        for (int i = 0; i < k_events_per_iteration; ++i) {
            int const before = decoded_events;
            if (!send_one(link, i) || !wait_until([&] { return decoded_events > before; })) {
                state.SkipWithError("the event was not decoded");
                // The phase is restored on this exit as well as at the end, because later runs
                // share the transport and a parked one would publish nothing.
                Access::set_phase(*link.transport, Transport_phase::established);
                return;
            }
        }
    }
    Access::set_phase(*link.transport, Transport_phase::established);
}

void decode_upserts(benchmark::State& state)
{
    // Sends the same records in the same order as transport_upserts, so the two rows differ only
    // in what the receiver does.
    decode_only(state, false, [](Link& link, int i) {
        return send(link, u"sessions.upserted"_s, upsert_payload(1 + i % k_sessions), {});
    });
    finish(state, QJsonDocument(upsert_payload(1)).toJson(QJsonDocument::Compact).size(),
        "upsert into 500");
}

void decode_canvas(benchmark::State& state, int rows, int columns, char const* label)
{
    Canvas_input input = canvas_input(*g_link, rows, columns);
    // The input is captured by reference because each call writes a new revision into it. Drawing
    // on the shared counter keeps a later transport run ahead of these frames.
    decode_only(state, true, [&](Link& link, int) {
        input.payload["revision"_L1] = QString::number(++link.revision);
        return send(link, u"session_log.terminal_canvas"_s, input.payload, input.binary);
    });
    finish(state, input.bytes, label);
}

} // namespace

// The application object comes first because the channel and the waits need Qt's event handling.
// The link is then connected once and serves all the benchmarks.
int main(int argc, char** argv)
{
    QCoreApplication application(argc, argv);
    QString error;
    std::unique_ptr<Link> link = connect_link(&error);
    if (!link) {
        std::fprintf(stderr, "%s\n", qPrintable(error));
        return 1;
    }
    g_link = link.get();
    // Each case is registered as a pair, with the same name after the slash for the transport and
    // for the decoder.
    benchmark::RegisterBenchmark("transport/upsert", transport_upserts);
    benchmark::RegisterBenchmark("decode/upsert", decode_upserts);
    // A registered function takes only the State, so small lambdas supply the grid size and label.
    benchmark::RegisterBenchmark("transport/canvas_24x80",
        [](benchmark::State& state) { transport_canvas(state, 24, 80, "canvas 24x80"); });
    benchmark::RegisterBenchmark("decode/canvas_24x80",
        [](benchmark::State& state) { decode_canvas(state, 24, 80, "canvas 24x80"); });
    benchmark::RegisterBenchmark("transport/canvas_60x200",
        [](benchmark::State& state) { transport_canvas(state, 60, 200, "canvas 60x200"); });
    benchmark::RegisterBenchmark("decode/canvas_60x200",
        [](benchmark::State& state) { decode_canvas(state, 60, 200, "canvas 60x200"); });
    int const result = corvantic::benchmarks::run_with_ratios(
        argc, argv, "transport", corvantic::benchmarks::Ratio_style::overhead, "events");
    // Ends the transport and its connections while the peer and the application object still
    // exist.
    link->transport.reset();
    return result;
}
