// A snapshot of 2,000 sessions in parts, from the desktop's bytes on the channel to the session
// list the transport publishes, against the same bytes over the same channel pair into a reader
// that only decodes each message and gathers the parts.
#include "companion/protocol/message_decoding.h"
#include "companion/protocol/message_encoding.h"
#include "companion/protocol/snapshot_accumulator.h"
#include "companion/tests/desktop_peer/desktop_peer.h"
#include "mobile/src/benchmarks/benchmark_desktop.h"
#include "mobile/src/tests/support/peer_seed_options.h"
#include "mobile/src/tests/transport_test_fixture.h"
#include "test_support/ratio_reporter.h"

#include <QCoreApplication>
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

constexpr int k_sessions = 2'000;
// 2,000 sessions at 250 each make 8 session parts.
constexpr qsizetype k_sessions_per_part = 250;

// One phone connected to one desktop for the whole run.
struct Link {
    // Destroyed last, after the transport and the peer, because members go in reverse order.
    QTemporaryDir folder;
    std::unique_ptr<test::Desktop_peer> peer;
    std::unique_ptr<Corvantic_mobile_transport_source> transport;
    test::Desktop_peer_connection* connection = nullptr;
    // The welcome and the parts are encoded once during setup and replayed unchanged, so the timed
    // loops contain no encoding.
    QByteArray welcome;
    QList<QByteArray> parts;
    // Size of the parts alone. The welcome is sent with every snapshot but not counted.
    std::int64_t part_bytes = 0;
    int session_lists = 0;
};

// Set by main before any run, since a benchmark function is handed nothing but its State.
Link* g_link = nullptr;

bool wait_until(std::function<bool()> const& done)
{
    return corvantic_mobile::testing::run_until(done);
}

// Builds the whole snapshot in two passes: first the records of each part, then the fields that
// need the finished list. Here that gives 8 session parts and 3 empty ones, 11 messages. If one of
// them cannot be encoded the result is an empty list, which connect_link treats as failure.
QList<QByteArray> snapshot_parts(Welcome_message const& welcome)
{
    QList<Snapshot_part_message> parts;
    for (int first = 0; first < k_sessions; first += k_sessions_per_part) {
        Snapshot_part_message part;
        part.collection = Snapshot_collection::sessions;
        part.offset = first;
        // Offsets count from 0 and record numbers from 1: the second part has offset 250 and holds
        // records 251 to 500. The second bound would cut the last part short if the sizes did not
        // divide evenly.
        for (int n = first; n < first + k_sessions_per_part && n < k_sessions; ++n)
            part.records.append(test::desktop_session_record(n + 1));
        parts.append(std::move(part));
    }
    // The other collections have no records but still get one part each, so the snapshot names
    // them too.
    for (Snapshot_collection const collection : { Snapshot_collection::repositories,
             Snapshot_collection::accounts, Snapshot_collection::launchers }) {
        Snapshot_part_message part;
        part.collection = collection;
        parts.append(std::move(part));
    }
    QList<QByteArray> bytes;
    // part_count is known only now that all parts exist. Indexes run from 0 to 10 with a count of
    // 11, and the epoch and stream are copied from the welcome so that the parts belong to it.
    for (qsizetype i = 0; i < parts.size(); ++i) {
        parts[i].instance_epoch = welcome.instance_epoch;
        parts[i].stream_id = welcome.stream_id;
        parts[i].server_time_ms = welcome.server_time_ms;
        parts[i].part_index = i;
        parts[i].part_count = parts.size();
        Protocol_error error;
        bytes.append(encode_message(Companion_message(parts[i]), &error));
        if (!error.ok() || bytes.last().isEmpty())
            return {};
    }
    return bytes;
}

// Connects the phone first, because the replayed messages are built from the welcome of this very
// connection. Returns null with error set if a step fails.
std::unique_ptr<Link> connect_link(QString* error)
{
    auto link = std::make_unique<Link>();
    QString const phone_root = corvantic_mobile::benchmark_samples::start_benchmark_desktop(
        link->folder, link->peer, error);
    if (phone_root.isEmpty())
        return nullptr;
    std::optional<corvantic_mobile::Corvantic_mobile_transport_settings> const settings =
        corvantic_mobile::benchmark_samples::seed_benchmark_phone(
            *link->peer, { u"sessions.launch"_s, u"terminal.input"_s }, phone_root, error);
    if (!settings)
        return nullptr;
    link->transport = std::make_unique<Corvantic_mobile_transport_source>(*settings, nullptr);
    // The lambda keeps the plain pointer, which stays valid when the unique_ptr is moved to the
    // caller.
    QObject::connect(link->transport.get(), &Corvantic_mobile_transport_source::sessions_changed,
        link->transport.get(), [raw = link.get()] { ++raw->session_lists; });
    link->transport->start();
    link->connection = link->peer->wait_for_connection(1);
    if (!link->connection || !wait_until([&] {
            return Access::phase(*link->transport) == Transport_phase::established;
        })) {
        *error = u"the phone did not connect"_s;
        return nullptr;
    }
    Protocol_error encoding;
    link->welcome = encode_message(Companion_message(link->connection->welcome()), &encoding);
    link->parts = snapshot_parts(link->connection->welcome());
    if (link->parts.isEmpty()) {
        *error = u"the snapshot could not be encoded"_s;
        return nullptr;
    }
    for (QByteArray const& part : std::as_const(link->parts))
        link->part_bytes += part.size();
    return link;
}

// Sends the welcome first and then the parts in index order. Send results are dropped here; a lost
// message shows up as a wait that does not succeed in the caller.
void send_snapshot(Link& link)
{
    (void)link.connection->send_raw(link.welcome);
    for (QByteArray const& part : std::as_const(link.parts))
        (void)link.connection->send_raw(part);
}

void finish(benchmark::State& state, Link const& link)
{
    // Ten iterations count as 20,000 items, since an item here is a session and not a message.
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * link.part_bytes);
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * k_sessions);
    state.SetLabel("2,000 sessions");
}

// The transport, from the welcome to its published session list.
void transport(benchmark::State& state)
{
    Link& link = *g_link;
    for (auto _ : state) {
        // Takes the transport back to the point where it awaits a welcome, so one connection can
        // replay the same handshake in every iteration.
        Access::set_phase(*link.transport, Transport_phase::hello_sent);
        int const before = link.session_lists;
        send_snapshot(link);
        // Both conditions are needed. If the loop went on at the first published list, the next
        // iteration could reset the phase while this handshake was still finishing.
        if (!wait_until([&] {
                return link.session_lists > before
                    && Access::phase(*link.transport) == Transport_phase::established;
            })) {
            state.SkipWithError("the snapshot was not published");
            return;
        }
    }
    finish(state, link);
}

// The same bytes into a slot that only decodes and gathers.
void decode_and_gather(benchmark::State& state)
{
    Link& link = *g_link;
    // Parked, the transport leaves the messages alone, so only the slot below does work on them.
    Access::set_phase(*link.transport, Transport_phase::parked);
    // One accumulator serves the whole run, so every replay has to complete one more snapshot from
    // the same parts.
    Snapshot_accumulator accumulator;
    int snapshots = 0;
    // Limits the slot to this call. It is declared after the accumulator and the counter, so the
    // connection ends before they do.
    QObject context;
    QObject::connect(&Access::local_channel(*link.transport),
        &Companion_application_channel::application_message, &context,
        [&](QByteArray const& bytes) {
            Decode_result const decoded = decode_message(bytes, Message_size_class::large);
            // The welcome is decoded too, so its cost is included, but it carries no part and
            // stops here.
            if (!decoded.snapshot_part)
                return;
            Snapshot_assembly_result const result = accumulator.append(*decoded.snapshot_part);
            if (result.snapshot)
                ++snapshots;
        });
    for (auto _ : state) {
        int const before = snapshots;
        send_snapshot(link);
        if (!wait_until([&] { return snapshots > before; })) {
            state.SkipWithError("the snapshot was not gathered");
            return;
        }
    }
    // The transport benchmark shares this object and may run afterwards.
    Access::set_phase(*link.transport, Transport_phase::established);
    finish(state, link);
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication application(argc, argv);
    QString error;
    // Declared after the application object and therefore destroyed before it.
    std::unique_ptr<Link> link = connect_link(&error);
    if (!link) {
        std::fprintf(stderr, "%s\n", qPrintable(error));
        return 1;
    }
    g_link = link.get();
    benchmark::RegisterBenchmark("transport", transport);
    benchmark::RegisterBenchmark("decode_and_gather", decode_and_gather);
    int const result = corvantic::benchmarks::run_with_ratios(
        argc, argv, "transport", corvantic::benchmarks::Ratio_style::overhead, "sessions");
    // Stops the transport while the peer is still there to be disconnected from.
    link->transport.reset();
    return result;
}
