// The desktop's answer to a session-action read with 1,024 targets, from its bytes on the channel
// until the transport published the session list it makes, against the same answer over the same
// channel pair into a reader that only decodes it. Items are answers.
#include "companion/protocol/message_decoding.h"
#include "companion/protocol/message_encoding.h"
#include "companion/tests/desktop_peer/desktop_peer.h"
#include "mobile/src/benchmarks/benchmark_desktop.h"
#include "mobile/src/tests/support/peer_seed_options.h"
#include "mobile/src/tests/transport_test_fixture.h"
#include "test_support/ratio_reporter.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QTemporaryDir>
#include <QUuid>

#include <benchmark/benchmark.h>
#include <cstdio>
#include <memory>

namespace {

using namespace Qt::StringLiterals;
using namespace corvantic::companion;
using corvantic_mobile::Corvantic_mobile_transport_source;
using corvantic_mobile::Transport_phase;
using Access = corvantic_mobile::Transport_test_access;

constexpr int k_targets = 1'024;
// Each iteration handles this many answers one after the other, so both finish totals multiply by
// it.
constexpr int k_answers_per_iteration = 4;

// One phone holding the desktop's session-action list for the whole run.
struct Link {
    // Declared first and so destroyed last: the peer and the transport keep their files in it.
    QTemporaryDir folder;
    std::unique_ptr<test::Desktop_peer> peer;
    std::unique_ptr<Corvantic_mobile_transport_source> transport;
    // Not owned here; null until the phone has connected.
    test::Desktop_peer_connection* connection = nullptr;
    Response_message answer; // the read's answer; its request id is the read's
    std::int64_t answer_bytes = 0;
    // Counts only lists of at least `k_targets` sessions. The benchmark waits for it to rise to
    // know that an answer was published.
    int session_lists = 0;
};

// Set in `main` before the benchmarks run, because a benchmark function receives nothing but its
// state. `main` keeps the ownership.
Link* g_link = nullptr;

bool wait_until(std::function<bool()> const& done)
{
    return corvantic_mobile::testing::run_until(done);
}

// Numbers the targets from 1 and cycles through the three kinds by n % 3: 1 is resumable, 2
// non_resumable, 3 live. For 1,024 targets that gives 342 resumable and 341 of each other kind.
QJsonArray targets()
{
    QJsonArray targets;
    for (int n = 1; n <= k_targets; ++n)
        targets.append(test::desktop_session_action_target(n,
            n % 3 == 0       ? u"live"_s
                : n % 3 == 1 ? u"resumable"_s
                             : u"non_resumable"_s));
    return targets;
}

// Brings up the peer, the paired phone and a first complete session list, then takes over
// answering. Returns null with the reason in `error` when a step fails.
std::unique_ptr<Link> connect_link(QString* error)
{
    auto link = std::make_unique<Link>();
    QString const phone_root = corvantic_mobile::benchmark_samples::start_benchmark_desktop(
        link->folder, link->peer, error);
    if (phone_root.isEmpty())
        return nullptr;
    // The peer gets its state and targets before the transport starts, so that the phone's first
    // read already finds them.
    link->peer->state = test::desktop_peer_sample_state(2);
    link->peer->session_actions.enabled = true;
    link->peer->session_actions.targets = targets();

    std::optional<corvantic_mobile::Corvantic_mobile_transport_settings> const settings =
        corvantic_mobile::benchmark_samples::seed_benchmark_phone(
            *link->peer, { u"sessions.launch"_s, u"terminal.input"_s }, phone_root, error);
    if (!settings)
        return nullptr;
    link->transport = std::make_unique<Corvantic_mobile_transport_source>(*settings, nullptr);
    // The Link stays at this address when the unique_ptr is returned, so the slot may keep the
    // plain pointer.
    Link* const raw = link.get();
    QObject::connect(link->transport.get(), &Corvantic_mobile_transport_source::sessions_changed,
        link->transport.get(), [raw](QList<corvantic_mobile::Mirrored_session> const& sessions) {
            // A shorter list can be published before the targets have arrived; counting it would
            // end a wait too early.
            if (sessions.size() >= k_targets)
                ++raw->session_lists;
        });
    // Started only after the slot is connected, so that no list goes uncounted.
    link->transport->start();
    link->connection = link->peer->wait_for_connection(1);
    // The peer answers the read of the established connection itself: the targets are valid.
    if (!link->connection || !wait_until([&] {
            return Access::phase(*link->transport) == Transport_phase::established
                && raw->session_lists > 0;
        })) {
        *error = u"the phone did not take the desktop's session-action targets"_s;
        return nullptr;
    }
    // From here on the benchmark answers the reads.
    link->peer->session_actions.enabled = false;
    link->answer.ok = true;
    // The sequence number travels as a decimal string. The targets are the same array the peer
    // served during the connection, which the phone has already accepted.
    link->answer.result = { { "next_mutation_sequence"_L1,
                                QString::number(link->peer->next_mutation_sequence()) },
        { "targets"_L1, link->peer->session_actions.targets } };
    // A stand-by id for measuring the size; `transport_read` overwrites it with the id of each
    // read.
    link->answer.request_id = QUuid::createUuid().toString(QUuid::WithoutBraces);
    Protocol_error encoding;
    // Encoded once for its length. This size counts for every answer in the byte rate.
    link->answer_bytes = encode_message(Companion_message(link->answer), &encoding).size();
    if (!encoding.ok()) {
        *error = encoding.message;
        return nullptr;
    }
    return link;
}

void finish(benchmark::State& state)
{
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * k_answers_per_iteration
        * g_link->answer_bytes);
    state.SetItemsProcessed(
        static_cast<std::int64_t>(state.iterations()) * k_answers_per_iteration);
    state.SetLabel("1024 targets");
}

// The transport: each answer checked, mapped and published as the session list.
void transport_read(benchmark::State& state)
{
    Link& link = *g_link;
    for (auto _ : state) {
        for (int i = 0; i < k_answers_per_iteration; ++i) {
            // Sending the read is left out of the time, which starts with the answer on its way.
            state.PauseTiming();
            QString const request_id = Access::refresh_session_actions(*link.transport);
            state.ResumeTiming();
            if (request_id.isEmpty()) {
                state.SkipWithError("no read went out");
                return;
            }
            // The answer has to carry the id of the read just sent, as the id ties a response to
            // its request.
            link.answer.request_id = request_id;
            // Taken before the answer is sent, so that a rise can only follow from it. A failed
            // send skips the wait.
            int const before = link.session_lists;
            if (!link.connection->send_response(link.answer)
                || !wait_until([&] { return link.session_lists > before; })) {
                state.SkipWithError("the answer was not published");
                return;
            }
        }
    }
    finish(state);
}

// The same answer into a slot that only decodes it.
void decode_read(benchmark::State& state)
{
    // Uses the transport's own channel, so that both benchmarks differ in what happens after the
    // bytes arrive and not in how they travel.
    Link& link = *g_link;
    // Parked, the transport drops what arrives unread.
    Access::set_phase(*link.transport, Transport_phase::parked);
    int decoded = 0;
    // Ends the connection when the function returns. The channel lives on in the Link, and the
    // slot refers to `decoded`, which is declared earlier and therefore outlives this object.
    QObject context;
    QObject::connect(&Access::local_channel(*link.transport),
        &Companion_application_channel::application_message, &context,
        [&](QByteArray const& bytes) {
            Decode_result const result = decode_message(bytes, Message_size_class::large);
            // Only a message that decodes as a response counts; anything else leaves the wait
            // below unfulfilled.
            if (result.message && std::holds_alternative<Response_message>(*result.message))
                ++decoded;
        });
    for (auto _ : state) {
        for (int i = 0; i < k_answers_per_iteration; ++i) {
            int const before = decoded;
            // No read precedes these answers, as the slot does not look at the request id.
            if (!link.connection->send_response(link.answer)
                || !wait_until([&] { return decoded > before; })) {
                state.SkipWithError("the answer was not decoded");
                // The phase is put back on the failing way out too, because the next benchmark run
                // uses the same Link and `transport_read` needs it established.
                Access::set_phase(*link.transport, Transport_phase::established);
                return;
            }
        }
    }
    Access::set_phase(*link.transport, Transport_phase::established);
    finish(state);
}

} // namespace

int main(int argc, char** argv)
{
    // Comes before the Link, whose channels need a Qt application, and is destroyed after it.
    QCoreApplication application(argc, argv);
    QString error;
    std::unique_ptr<Link> link = connect_link(&error);
    if (!link) {
        std::fprintf(stderr, "%s\n", qPrintable(error));
        return 1;
    }
    g_link = link.get();
    benchmark::RegisterBenchmark("transport/actions_read", transport_read);
    benchmark::RegisterBenchmark("decode/actions_read", decode_read);
    int const result = corvantic::benchmarks::run_with_ratios(
        argc, argv, "transport", corvantic::benchmarks::Ratio_style::overhead, "answers");
    // Closes the phone's end while the peer, the folder and the application still exist.
    link->transport.reset();
    return result;
}
