/*
 * Runs up to four pairing exchanges at once, each over its own channel, from admission to a
 * confirmed answer or a hand-over. An admitted channel enters a map keyed by its address, and its
 * signals then drive the exchange: readiness binds it, one message becomes a request to the
 * authority, and the outcome becomes response bytes. Each handler looks the peer up again, so an
 * event for a peer already dropped finds nothing. One timer per peer is restarted as the exchange
 * moves on, and its expiry ends the peer. The map entry goes before `finished` is called, which
 * keeps that to one call.
 */
#include "companion/pairing/companion_pairing_ceremony.h"

#include "companion/base/secure_bytes.h"
#include "companion/diagnostics/pairing_milestone.h"
#include "companion/pairing/pairing_authority_rules.h"

#include <QHash>
#include <QPointer>
#include <QThread>
#include <QTimer>
#include <QUuid>

#include <algorithm>
#include <utility>

namespace corvantic::companion {

namespace {

using namespace Qt::StringLiterals;

// Covers the whole stretch from admission to the answer: neither binding nor the arrival of the
// request restarts the timer.
constexpr int admission_timeout_ms = 5'000;
constexpr int delivery_timeout_ms = 2'000;
constexpr std::int64_t longest_preparation_ms = 300'000;
constexpr qsizetype maximum_request_bytes = 4'096;
constexpr int maximum_peers = 4;

// Of the eight combinations four pass. An encoder alone fails all three terms, and so does a
// hand-over with neither encoder nor preparer, so admission refuses both.
bool is_valid_combination(Pairing_channel_continuation const& continuation)
{
    bool const encoder = bool(continuation.response_encoder);
    bool const hand_over = bool(continuation.hand_over);
    bool const preparer = bool(continuation.response_preparer);
    return (!encoder && !hand_over) || (!encoder && hand_over && preparer)
        || (encoder && hand_over && !preparer);
}

// The plain JSON request, which carries neither a predecessor nor a device identity.
std::optional<Pairing_request> decode_plain_request(QByteArray const& bytes)
{
    std::optional<Pairing_wire_request> wire = decode_pairing_request(bytes);
    if (!wire)
        return std::nullopt;
    // The source address stays unset here, because the request bytes are not where it comes from;
    // `receive` fills it in.
    Pairing_request request;
    request.installation_id = wire->installation_id;
    request.pairing_secret = wire->pairing_secret;
    request.device_label = wire->device_label;
    request.capability_scope = wire->capability_scope;
    request.optional_relay_version = wire->optional_relay_version;
    secure_wipe(wire->pairing_secret);
    return request;
}

} // namespace

namespace detail {

// One admitted channel; a child of the ceremony, and the receiver of every connection to its
// channel, so those end with it.
class Pairing_peer_state : public QObject {
public:
    explicit Pairing_peer_state(QObject* parent)
        : QObject(parent)
        , timer(new QTimer(this))
    {
        timer->setSingleShot(true);
        // A coarse timer may fire a twentieth early; the limits are the peer's to rely on.
        timer->setTimerType(Qt::PreciseTimer);
    }
    Pairing_peer_state(Pairing_peer_state const&) = delete;
    Pairing_peer_state& operator=(Pairing_peer_state const&) = delete;
    ~Pairing_peer_state() override
    {
        // The channel may signal while it goes; nothing of this peer may answer then.
        if (channel)
            QObject::disconnect(channel.get(), nullptr, this, nullptr);
        channel.reset();
    }

    // Owned here until the peer is deleted or the channel is handed over.
    std::unique_ptr<Companion_application_channel> channel;
    QTimer* timer; // child
    std::function<void(bool)> finished;
    Pairing_channel_metadata metadata;
    Pairing_channel_continuation continuation;
    // Empty while no acknowledgement is awaited.
    QByteArray barrier_token;
    bool ready = false;
    // Set before the request is examined, so even one that cannot be decoded uses up the peer's
    // single request.
    bool request_received = false;
};

} // namespace detail

struct Companion_pairing_ceremony::Private {
    std::shared_ptr<Companion_pairing_authority> authority;
    // Holds only peers still in progress. Peers are children of the ceremony, so removing an entry
    // does not delete one; that follows through `deleteLater`.
    QHash<Companion_application_channel*, Peer_state*> peers;
};

std::shared_ptr<Companion_pairing_ceremony> Companion_pairing_ceremony::load(
    QString const& installation_id, QString const& storage_root,
    std::function<std::int64_t()> clock, Pairing_error* error)
{
    std::optional<Companion_pairing_authority> authority =
        Companion_pairing_authority::load(installation_id, storage_root, std::move(clock), error);
    if (!authority)
        return nullptr;
    // The authority comes back by value and is moved into shared ownership, so that
    // `pairing_authority` can give out the same store the ceremony uses.
    return std::make_shared<Companion_pairing_ceremony>(
        std::make_shared<Companion_pairing_authority>(std::move(*authority)));
}

Companion_pairing_ceremony::Companion_pairing_ceremony(
    std::shared_ptr<Companion_pairing_authority> authority)
    : d(std::make_unique<Private>())
{
    d->authority = std::move(authority);
}

Companion_pairing_ceremony::~Companion_pairing_ceremony()
{
    // Peers and their channels go now, while the record they reach is still here; no
    // `finished` is called.
    QList<Peer_state*> const peers = d->peers.values();
    // Emptied before the deletes, so that a signal raised while one channel goes finds no peer to
    // act on.
    d->peers.clear();
    qDeleteAll(peers);
}

std::shared_ptr<Companion_pairing_authority> Companion_pairing_ceremony::pairing_authority() const
{
    return d->authority;
}

int Companion_pairing_ceremony::peer_count() const
{
    return static_cast<int>(d->peers.size());
}

bool Companion_pairing_ceremony::admit(std::unique_ptr<Companion_application_channel> channel,
    Pairing_channel_metadata metadata, std::function<void(bool)> finished,
    Pairing_channel_continuation continuation)
{
    return admit_channel(std::move(channel), std::move(metadata), std::move(finished),
        std::move(continuation), false);
}

bool Companion_pairing_ceremony::admit_ready(std::unique_ptr<Companion_application_channel> channel,
    Pairing_channel_metadata metadata, std::function<void(bool)> finished,
    Pairing_channel_continuation continuation)
{
    return admit_channel(std::move(channel), std::move(metadata), std::move(finished),
        std::move(continuation), true);
}

bool Companion_pairing_ceremony::admit_channel(
    std::unique_ptr<Companion_application_channel> channel, Pairing_channel_metadata metadata,
    std::function<void(bool)> finished, Pairing_channel_continuation continuation, bool ready)
{
    // The order matters: `channel` is tested before it is dereferenced, and the authority before
    // it is asked about its window. With four peers in the map the last test reads 4 < 4, and a
    // fifth is refused.
    bool const admissible = finished && channel && d->authority && channel->thread() == thread()
        && QThread::currentThread() == thread() && (!ready || channel->can_send())
        && is_valid_combination(continuation)
        && is_valid_pairing_authority_text(metadata.source_address)
        && d->authority->pairing_window_is_active() && d->peers.size() < maximum_peers;
    if (!admissible) {
        log_pairing_milestone(
            u"desktop", u"pairing_admission", u"rejected", metadata.correlation, {});
        // The callback runs inside the call, so the caller sees `finished` first and the false
        // result second.
        if (finished)
            finished(true);
        return false;
    }

    auto* const peer = new Peer_state(this);
    // Read before the move empties `channel`; it stays the peer's key until the end.
    Companion_application_channel* const raw = channel.get();
    peer->channel = std::move(channel);
    peer->metadata = std::move(metadata);
    peer->finished = std::move(finished);
    peer->continuation = std::move(continuation);
    peer->ready = ready;
    // Entered before the channel is connected and started, since a signal raised from within
    // `start` is looked up here at once.
    d->peers.insert(raw, peer);

    connect(peer->timer, &QTimer::timeout, peer, [this, raw] { finish(raw, false); });
    connect(raw, &Companion_application_channel::application_ready, peer,
        [this, raw](QString const& id) { bind(raw, id); });
    connect(
        raw, &Companion_application_channel::application_message, peer,
        [this, raw](QByteArray const& bytes) { receive(raw, bytes); }, Qt::DirectConnection);
    connect(raw, &Companion_application_channel::progress_barrier_ack, peer,
        [this, raw](QByteArray const& token) { acknowledge(raw, token); });
    connect(raw, &Companion_application_channel::closed, peer,
        [this, raw](QString const&) { finish(raw, false); });
    // Armed before `start`, which may already lead to the peer's end; nothing of the peer is
    // touched afterwards. True therefore means admitted, not still in progress.
    peer->timer->start(admission_timeout_ms);
    if (!ready)
        raw->start();
    return true;
}

void Companion_pairing_ceremony::bind(
    Companion_application_channel* channel, QString const& installation_id)
{
    Peer_state* const peer = d->peers.value(channel);
    if (!peer)
        return;
    // A second readiness signal ends the peer just as a wrong installation does, and so does any
    // such signal from a channel admitted as ready.
    if (peer->ready || installation_id != d->authority->installation_id()) {
        finish(channel, true);
        return;
    }
    peer->ready = true;
    milestone(peer, u"pairing_admission"_s, u"accepted"_s,
        { { u"source_address"_s, peer->metadata.source_address } });
}

void Companion_pairing_ceremony::receive(
    Companion_application_channel* channel, QByteArray const& bytes)
{
    Peer_state* const peer = d->peers.value(channel);
    if (!peer)
        return;
    // A message before binding or after the first one ends the exchange, even while a preparer is
    // still working on the answer to the first.
    if (!peer->ready || peer->request_received || !peer->barrier_token.isEmpty()) {
        finish(channel, true);
        return;
    }
    peer->request_received = true;
    // Tested before any decoder runs: 4'096 bytes pass, 4'097 do not.
    if (bytes.size() > maximum_request_bytes) {
        milestone(peer, u"pairing_request"_s, u"message_too_large"_s);
        finish(channel, true);
        return;
    }
    // A custom decoder replaces the plain one entirely; when it returns nothing, the plain reading
    // is not tried.
    std::optional<Pairing_request> request = peer->continuation.request_decoder
        ? peer->continuation.request_decoder(bytes)
        : decode_plain_request(bytes);
    if (!request) {
        milestone(peer, u"pairing_request"_s, u"decode_failed"_s);
        finish(channel, true);
        return;
    }
    milestone(peer, u"pairing_request"_s, u"received"_s);
    // Set after decoding, so it overrides whatever a decoder put there. The authority counts
    // failed secrets by this address.
    request->source_address = peer->metadata.source_address;

    Pairing_error error;
    std::optional<Prepared_device_credential> const prepared =
        d->authority->prepare_device_credential(*request, &error);
    Pairing_wire_response response;
    if (prepared) {
        response.ok = true;
        response.installation_id = d->authority->installation_id();
        response.credential_id = prepared->device.credential_id;
        response.credential = prepared->credential;
        response.expires_at_ms = prepared->expires_at_ms;
        response.capability_scope = prepared->device.capability_scope;
        queue_response(peer, response, u"credential_prepared"_s);
        // A preparer is given a reference to this very record, so one that finishes later must
        // have copied what it needs before `queue_response` returns.
        secure_wipe(response.credential);
    } else {
        // The phone gets one general code; the authority's actual reason goes into the milestone
        // only.
        response.code = u"pairing_rejected"_s;
        queue_response(peer, response, pairing_error_code_name(error.code));
    }
}

void Companion_pairing_ceremony::queue_response(
    Peer_state* peer, Pairing_wire_response const& response, QString const& cause)
{
    // A refusal is encoded at once even when a preparer is set; only acceptances are prepared.
    if (!response.ok || !peer->continuation.response_preparer) {
        QByteArray bytes = peer->continuation.response_encoder
            ? peer->continuation.response_encoder(response)
            : encode_pairing_response(response);
        deliver_response(peer, response.ok, std::move(bytes), cause);
        return;
    }
    Companion_application_channel* const channel = peer->channel.get();
    // The preparer gets what is left of the credential's lifetime, up to the cap: 600'000 ms left
    // gives 300'000, 42'000 left gives 42'000. With nothing left the peer ends without an answer.
    std::int64_t const left = response.expires_at_ms - d->authority->now_ms();
    if (left <= 0) {
        finish(channel, false);
        return;
    }
    peer->timer->start(static_cast<int>(std::min(left, longest_preparation_ms)));
    // Called from a local, so the function object outlives a peer that ends during the call. A
    // moved-from std::function has an unspecified state, hence the explicit reset after it.
    auto const preparer = std::move(peer->continuation.response_preparer);
    peer->continuation.response_preparer = nullptr;
    QPointer<Companion_pairing_ceremony> const ceremony(this);
    QPointer<Peer_state> const weak_peer(peer);
    preparer(response, [ceremony, weak_peer, channel](QByteArray bytes) {
        // The answer may come after the peer was dropped but before its deferred deletion; the map
        // lookup catches that case, using `channel` only as a key.
        if (!ceremony || !weak_peer || ceremony->d->peers.value(channel) != weak_peer.data()) {
            secure_wipe(bytes);
            return;
        }
        ceremony->deliver_response(
            weak_peer.data(), true, std::move(bytes), u"credential_prepared"_s);
    });
}

void Companion_pairing_ceremony::deliver_response(
    Peer_state* peer, bool accepted, QByteArray bytes, QString const& cause)
{
    Secure_bytes const wiped_at_end(std::move(bytes));
    QByteArray const& response = wiped_at_end.bytes();
    if (!peer)
        return;
    Companion_application_channel* const channel = peer->channel.get();
    if (!channel || response.isEmpty()) {
        finish(channel, true);
        return;
    }
    milestone(peer, u"pairing_response"_s, cause);

    // Only an acceptance is handed over. The peer is emptied, unmapped and disconnected first,
    // because the owner's function may destroy the channel or call back into the ceremony.
    if (accepted && peer->continuation.hand_over) {
        auto const hand_over = std::move(peer->continuation.hand_over);
        auto const finished = std::move(peer->finished);
        peer->continuation.hand_over = nullptr;
        peer->finished = nullptr;
        std::unique_ptr<Companion_application_channel> taken = std::move(peer->channel);
        d->peers.remove(channel);
        QObject::disconnect(channel, nullptr, peer, nullptr);
        peer->timer->stop();
        peer->deleteLater();
        // `finished` is called only when the owner declines; a successful hand-over ends the peer
        // without it.
        if (!hand_over(std::move(taken), response) && finished)
            finished(false);
        return;
    }

    peer->timer->start(delivery_timeout_ms);
    // Sending may end the peer or destroy the channel, so both are checked again before either is
    // used.
    QPointer<Companion_application_channel> const alive(channel);
    if (!channel->send_application_message(response)) {
        if (alive)
            finish(channel, true);
        return;
    }
    // A channel that can no longer send is left to its `closed` signal or the delivery timer.
    if (!alive || d->peers.value(channel) != peer || !channel->can_send())
        return;
    // Stored before the barrier is requested, so an acknowledgement arriving within that call
    // still matches.
    peer->barrier_token = QUuid::createUuid().toRfc4122();
    channel->request_progress_barrier(peer->barrier_token);
}

void Companion_pairing_ceremony::acknowledge(
    Companion_application_channel* channel, QByteArray const& token)
{
    Peer_state* const peer = d->peers.value(channel);
    // A token that does not match is ignored, whereas an unexpected message ends the peer.
    if (!peer || peer->barrier_token.isEmpty() || peer->barrier_token != token)
        return;
    peer->barrier_token.clear();
    finish(channel, true);
}

void Companion_pairing_ceremony::retire_peer(Companion_application_channel* channel)
{
    Peer_state* const peer = d->peers.take(channel);
    if (!peer)
        return;
    peer->timer->stop();
    QObject::disconnect(channel, nullptr, peer, nullptr);
    // Deletion is deferred, and the channel goes with the peer, so this can be called from one of
    // the channel's own signals.
    peer->deleteLater();
}

// `flag` does not mean success. It is true for an acknowledged delivery, but also for a wrong
// binding, a bad request or a failed send; it is false for a timeout, a closed channel or a
// credential that ran out.
void Companion_pairing_ceremony::finish(Companion_application_channel* channel, bool flag)
{
    Peer_state* const peer = d->peers.take(channel);
    if (!peer)
        return;
    std::function<void(bool)> const finished = std::move(peer->finished);
    peer->finished = nullptr;
    peer->timer->stop();
    if (channel)
        QObject::disconnect(channel, nullptr, peer, nullptr);
    peer->deleteLater();
    // Called last, when the peer's slot is already free for another admission.
    if (finished)
        finished(flag);
}

void Companion_pairing_ceremony::milestone(Peer_state const* peer, QString const& stage,
    QString const& cause, QMap<QString, QVariant> const& fields) const
{
    log_pairing_milestone(u"desktop", stage, cause, peer->metadata.correlation, fields);
}

} // namespace corvantic::companion
