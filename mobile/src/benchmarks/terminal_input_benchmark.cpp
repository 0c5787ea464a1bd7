// Typed keys from the outbox to the desktop peer's ledger, against the same request bytes over a
// bare pair of local channels to a reader that decodes each request's items and gives the same
// answer: keys typed one by one (each waits until the desktop applied it), and a burst of 1,000
// keys typed at once (coalesced into few requests while one is in flight). Items are keys; the
// counter requests_per_key tells how far a burst was coalesced.
#include "companion/canvas/terminal_canvas_event_payload.h"
#include "companion/channels/local_client_application_channel.h"
#include "companion/channels/local_server_application_channel.h"
#include "companion/protocol/message_decoding.h"
#include "companion/protocol/message_encoding.h"
#include "companion/tests/canvas/canvas_event_samples.h"
#include "companion/tests/channels/channel_test_support.h"
#include "companion/tests/channels/tls_test_material.h"
#include "companion/tests/desktop_peer/desktop_peer.h"
#include "mobile/src/benchmarks/benchmark_desktop.h"
#include "mobile/src/tests/support/peer_seed_options.h"
#include "mobile/src/tests/transport_test_fixture.h"
#include "test_support/ratio_reporter.h"

#include <QCoreApplication>
#include <QJsonArray>
#include <QTemporaryDir>

#include <benchmark/benchmark.h>
#include <cstdio>
#include <memory>
#include <vector>

namespace {

using namespace Qt::StringLiterals;
using namespace corvantic::companion;
using corvantic_mobile::Corvantic_mobile_transport_source;
using corvantic_mobile::Terminal_input_operation;

// Each of these keys waits for the desktop, so an iteration holds 50 full exchanges.
constexpr int k_single_keys = 50;
// More than the 256 keys that may wait at once, so a burst also passes through the point where
// submitting is refused.
constexpr int k_burst_keys = 1'000;

bool wait_until(std::function<bool()> const& done)
{
    return corvantic_mobile::testing::run_until(done);
}

// One operation with a single text item. Each key is therefore one item, which is what lets
// `bare_keys` compare decoded items with keys.
Terminal_input_operation key_stroke()
{
    corvantic::Terminal_input_item item;
    item.text = u"k"_s;
    return { { item } };
}

// One phone typing into the one followed session of one desktop for the whole run.
struct Link {
    // Declared first and so destroyed last, after the transport and the peer that keep files in
    // it.
    QTemporaryDir folder;
    std::unique_ptr<test::Desktop_peer> peer;
    std::unique_ptr<Corvantic_mobile_transport_source> transport;
    test::Desktop_peer_connection* connection = nullptr;
    // Follows the transport's terminal input capability; set by the slot in `connect_link`.
    bool typing = false;
};

Link* g_link = nullptr;

// The length of the peer's whole ledger, which keeps growing over the run. Callers compare it with
// an earlier reading.
qsizetype applied(Link const& link)
{
    return link.peer->applied_input().size();
}

// Goes through all requests the connection has received, so it is called outside the timed loop,
// and callers subtract an earlier count.
qsizetype input_requests(Link const& link)
{
    qsizetype count = 0;
    for (Request_message const& request : link.connection->requests())
        count += request.operation == u"terminal.input"_s ? 1 : 0;
    return count;
}

// Connects a phone, lets it follow one session and returns once it may type there. Returns null
// with the reason in `error` otherwise.
std::unique_ptr<Link> connect_link(QString* error)
{
    auto link = std::make_unique<Link>();
    QString const phone_root = corvantic_mobile::benchmark_samples::start_benchmark_desktop(
        link->folder, link->peer, error);
    if (phone_root.isEmpty())
        return nullptr;
    link->peer->state = test::desktop_peer_sample_state(1);
    // `toObject` gives a copy, so the changed session has to be written back into the array.
    QJsonObject first = link->peer->state.sessions.at(0).toObject();
    first.insert("capabilities"_L1, QJsonArray { u"session_log.read"_s });
    link->peer->state.sessions[0] = first;
    QString const followed = first.value("session_id"_L1).toString();
    // Both answers are in place before the transport starts, so that the peer can reply to the
    // follow and to the first key.
    link->peer->set_answer(
        u"session.follow"_s, { test::Desktop_operation_answer::Kind::follow, {}, {} });
    link->peer->set_answer(
        u"terminal.input"_s, { test::Desktop_operation_answer::Kind::command, {}, {} });

    std::optional<corvantic_mobile::Corvantic_mobile_transport_settings> const settings =
        corvantic_mobile::benchmark_samples::seed_benchmark_phone(
            *link->peer, { u"terminal.input"_s }, phone_root, error);
    if (!settings)
        return nullptr;
    link->transport = std::make_unique<Corvantic_mobile_transport_source>(*settings, nullptr);
    Link* const raw = link.get();
    QObject::connect(link->transport.get(),
        &Corvantic_mobile_transport_source::operation_capabilities_changed, link->transport.get(),
        [raw](corvantic_mobile::Mirrored_operation_capabilities const& capabilities) {
            raw->typing = capabilities.terminal_input.available;
        });
    // Selected before the start, so that the phone knows which session to follow as soon as it is
    // connected.
    link->transport->select_session(followed);
    link->transport->start();
    link->connection = link->peer->wait_for_connection(1);
    // A first request shows that the phone is talking to the peer; only then is a frame sent to
    // it.
    if (!link->connection || !wait_until([&] { return !link->connection->requests().isEmpty(); })) {
        *error = u"the phone did not connect"_s;
        return nullptr;
    }
    Terminal_canvas_event_payload payload =
        canvas_samples::sample_payload(canvas_samples::full_sample_frame(24, 80));
    payload.session_id = followed;
    payload.generation = 1; // the peer's first follow generation
    // Input becomes available after the followed terminal has shown a frame, so typing is awaited
    // here and not earlier.
    if (!link->connection->send_canvas_frame(payload) || !wait_until([&] { return raw->typing; })) {
        *error = u"the phone cannot type into the followed terminal"_s;
        return nullptr;
    }
    return link;
}

// What the transport sent for one pass, and what the desktop answered, as bytes.
struct Exchange {
    // Parallel to `answers`: the answer at an index belongs to the request at the same index.
    std::vector<QByteArray> requests;
    std::vector<QByteArray> answers;
    // The keys of the pass, however few requests carry them.
    int keys = 0;
};

// Filled in `main` before any benchmark runs and only read afterwards.
Exchange g_single;
Exchange g_burst;

// Types `keys` keys, one by one or all at once, until the desktop applied them all; false when
// it did not.
bool type_keys(Link& link, int keys, bool burst)
{
    // The ledger length to reach. With 50 keys already applied, a burst of 1,000 ends at 1,050.
    qsizetype const target = applied(link) + keys;
    for (int typed = 0; typed < keys;) {
        // Read before submitting, so that progress made from here on ends the wait below.
        qsizetype const before = applied(link);
        // False means the key was not taken. `typed` then stays as it is, and the same key is
        // offered again after the wait.
        if (link.transport->submit_terminal_input(key_stroke())) {
            ++typed;
            // A burst submits the next key without waiting, which is what lets keys pile up behind
            // the request in flight and be coalesced.
            if (burst)
                continue;
        }
        // One by one, or held back while 256 keys wait: on once the desktop applied more.
        if (!wait_until([&] { return applied(link) > before; }))
            return false;
    }
    // Asks for the exact length, so a pass cannot succeed with keys missing. For a burst this is
    // where the last keys are awaited.
    return wait_until([&] { return applied(link) == target; });
}

// The requests of one pass, re-encoded as sent, with the peer's answers to them.
Exchange record(Link& link, int keys, bool burst, QString* error)
{
    // A failure is told only through `error`; the exchange returned then is incomplete.
    Exchange exchange;
    exchange.keys = keys;
    // Requests before this index belong to the connection or to an earlier pass and are left out.
    qsizetype const first = link.connection->requests().size();
    if (!type_keys(link, keys, burst)) {
        *error = u"the keys were not applied"_s;
        return exchange;
    }
    QList<Request_message> const requests = link.connection->requests();
    for (qsizetype index = first; index < requests.size(); ++index) {
        Request_message const& request = requests[index];
        if (request.operation != u"terminal.input"_s)
            continue;
        Response_message answer;
        answer.request_id = request.request_id;
        answer.mutation_sequence = request.mutation_sequence;
        // The answer acknowledges the request's number and names the following one: request 7 gets
        // 8. Reading it relies on each terminal.input request carrying a mutation sequence.
        answer.next_mutation_sequence = *request.mutation_sequence + 1;
        answer.ok = true;
        answer.result = { { "state"_L1, u"accepted"_s },
            { "session_id"_L1, request.arguments.value("session_id"_L1) } };
        Protocol_error encoding;
        // Request and answer are appended together, which keeps the two vectors aligned.
        exchange.requests.push_back(encode_message(Companion_message(request), &encoding));
        exchange.answers.push_back(encode_message(Companion_message(answer), &encoding));
        if (!encoding.ok())
            *error = u"a request could not be encoded again"_s;
    }
    return exchange;
}

void finish(benchmark::State& state, int keys, qsizetype requests, char const* label)
{
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * keys);
    // One request for each key gives 1; a burst of 1,000 keys in 4 requests would give 0.004.
    state.counters["requests_per_key"] = double(requests) / double(keys);
    state.SetLabel(label);
}

void transport_keys(benchmark::State& state, bool burst)
{
    Link& link = *g_link;
    int const keys = burst ? k_burst_keys : k_single_keys;
    // Leaves out what the recording and earlier runs sent over the same connection.
    qsizetype const requests_before = input_requests(link);
    for (auto _ : state) {
        if (!type_keys(link, keys, burst)) {
            state.SkipWithError("the keys were not applied");
            return;
        }
    }
    // Requests of an average pass, rounded down: 35 requests in 10 iterations count as 3. The
    // lower bound of 1 keeps the division valid when no iteration ran.
    qsizetype const requests = (input_requests(link) - requests_before)
        / std::max<qsizetype>(qsizetype(state.iterations()), 1);
    finish(state, keys, requests, burst ? "burst of 1000" : "one by one");
}

// The bare pair: the recorded requests go one at a time (the queue has one in flight), the
// reader decodes each and its items and answers, the phone's end decodes the answer.
struct Bare_pair {
    // Has to stay above `desktop`, whose initializer reads it; members are initialized in the
    // order of their declaration.
    corvantic::companion::testing::Tls_test_material material =
        corvantic::companion::testing::make_tls_test_material();
    corvantic::companion::testing::Test_desktop desktop {
        corvantic::companion::testing::listener_tls(material)
    };
    Local_client_application_channel client;
    // Null until `open_pair` has accepted the client's connection.
    std::unique_ptr<Local_server_application_channel> server;
};

Bare_pair* g_pair = nullptr;

std::unique_ptr<Bare_pair> open_pair(QString* error)
{
    auto pair = std::make_unique<Bare_pair>();
    bool ready = false;
    QObject::connect(
        &pair->client, &Local_client_application_channel::application_ready, [&] { ready = true; });
    // The client pins the SHA-256 of the generated certificate, so it has to come from the same
    // material the listener uses.
    if (!pair->desktop.listening()
        || !pair->client.open(corvantic::companion::testing::pinned_target(
                                  pair->desktop.endpoint(), pair->material.certificate_sha256()),
            error))
        return nullptr;
    pair->server = pair->desktop.accept();
    // Both ends are needed: the accepted server channel and the client's report that it is ready.
    if (!pair->server || !wait_until([&] { return ready; })) {
        *error = u"the bare pair did not open"_s;
        return nullptr;
    }
    pair->client.start();
    return pair;
}

void bare_keys(benchmark::State& state, Exchange const& exchange, char const* label)
{
    Bare_pair& pair = *g_pair;
    // Shared between the loop and the server's slot: it names the request in flight, and so the
    // recorded answer to send back. This holds only while requests go one at a time.
    std::size_t next = 0;
    int decoded_items = 0;
    int answered = 0;
    // Ends both connections on return. It is declared after the counters the slots refer to and so
    // goes first, and a repeated run does not find old slots still answering.
    QObject context;
    QObject::connect(pair.server.get(), &Local_server_application_channel::application_message,
        &context, [&](QByteArray const& bytes) {
            Decode_result const decoded = decode_message(bytes, Message_size_class::large);
            auto const* request =
                decoded.message ? std::get_if<Request_message>(&*decoded.message) : nullptr;
            if (!request)
                return;
            // Reads the items out of the arguments as a receiver must, and counts them for the
            // check after the loop.
            decoded_items += int(request->arguments.value("actions"_L1).toArray().size());
            pair.server->send_application_message(exchange.answers[next]);
        });
    QObject::connect(&pair.client, &Local_client_application_channel::application_message, &context,
        [&](QByteArray const& bytes) {
            Decode_result const decoded = decode_message(bytes, Message_size_class::large);
            if (decoded.message && std::holds_alternative<Response_message>(*decoded.message))
                ++answered;
        });
    for (auto _ : state) {
        // Runs over the outer `next` and not a variable of its own, because the server's slot
        // reads it.
        for (next = 0; next < exchange.requests.size(); ++next) {
            // Taken before the send, so that the next request leaves only after the answer to this
            // one was decoded.
            int const before = answered;
            if (!pair.client.send_application_message(exchange.requests[next])
                || !wait_until([&] { return answered > before; })) {
                state.SkipWithError("the request was not answered");
                return;
            }
        }
    }
    // Three passes over the recorded burst must give 3,000 items. A smaller number would mean that
    // requests were answered without their keys being read.
    if (decoded_items != int(state.iterations()) * exchange.keys) {
        state.SkipWithError("the reader did not decode every key");
        return;
    }
    // The request count is that of the recorded pass, which each iteration replays in full.
    finish(state, exchange.keys, qsizetype(exchange.requests.size()), label);
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication application(argc, argv);
    QString error;
    std::unique_ptr<Link> link = connect_link(&error);
    // Opened only when the phone is connected, so that `error` keeps the first reason.
    std::unique_ptr<Bare_pair> pair = link ? open_pair(&error) : nullptr;
    if (link && pair) {
        // The transport has to type both passes before the bare pair has anything to replay. The
        // second recording starts behind the requests of the first.
        g_single = record(*link, k_single_keys, false, &error);
        g_burst = record(*link, k_burst_keys, true, &error);
    }
    // The recordings report failure through `error` alone, so it is checked along with the two
    // pointers.
    if (!link || !pair || !error.isEmpty()) {
        std::fprintf(stderr, "%s\n", qPrintable(error));
        return 1;
    }
    g_link = link.get();
    g_pair = pair.get();
    // The lambdas fix the kind of pass. Each transport benchmark shares its label with the bare
    // one of the same kind, "one by one" or "burst of 1000".
    benchmark::RegisterBenchmark(
        "transport/one_by_one", [](benchmark::State& state) { transport_keys(state, false); });
    benchmark::RegisterBenchmark("bare_channels/one_by_one",
        [](benchmark::State& state) { bare_keys(state, g_single, "one by one"); });
    benchmark::RegisterBenchmark(
        "transport/burst_1000", [](benchmark::State& state) { transport_keys(state, true); });
    benchmark::RegisterBenchmark("bare_channels/burst_1000",
        [](benchmark::State& state) { bare_keys(state, g_burst, "burst of 1000"); });
    int const result = corvantic::benchmarks::run_with_ratios(
        argc, argv, "transport", corvantic::benchmarks::Ratio_style::overhead, "keys");
    // Takes the phone down first, while its peer and the application are still there.
    link->transport.reset();
    return result;
}
