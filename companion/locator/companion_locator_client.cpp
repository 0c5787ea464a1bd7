/*
 * Searches the local network for one paired desktop by sending UDP queries from a socket per
 * usable interface, and turns admitted replies into candidates that are reported or handed on to
 * be tried. A start checks the settings, opens a session, binds sockets, arms the round timer and
 * sends the first query; after that the timers and socket notifications drive it. Signal handlers
 * may stop, restart or delete the client in mid-call, so callbacks carry the generation they were
 * made for and stop when it is no longer current. Generation and session change together: the
 * number advances first, then the old session is torn down.
 */
#include "companion/locator/companion_locator_client.h"

#include "companion/locator/detail/companion_locator_client_private.h"
#include "companion/locator/locator_datagrams.h"
#include "companion/protocol/protocol_basics.h"

#include <QNetworkDatagram>
#include <QUdpSocket>

#include <algorithm>
#include <chrono>
#include <limits>
#include <utility>

namespace corvantic::companion {

namespace {

using namespace Qt::Literals::StringLiterals;

QString const settings_invalid = u"locator client settings are invalid or unbounded"_s;
QString const bind_failed = u"locator client could not bind an eligible interface"_s;
QString const initial_query_failed = u"locator client could not send its initial query"_s;

constexpr qsizetype certificate_pin_bytes = 32;
// QTimer takes its interval in milliseconds as a 32-bit int, so 2147483647 ms, a little under 25
// days, is the longest delay used here.
constexpr std::int64_t largest_timer_ms = std::numeric_limits<std::int32_t>::max();
// Datagrams read per socket in one pass of the event loop; the rest waits for the next pass.
constexpr int datagrams_per_pass = 16;
// One byte more than a locator datagram may have, so that a longer one is seen as too long.
constexpr qint64 receive_buffer_bytes = maximum_locator_datagram_bytes + 1;

void set_error(QString* error, QString const& text)
{
    if (error)
        *error = text;
}

// Fits a computed delay into what a QTimer accepts: 0 or a negative delay becomes 1 ms, and
// 3000000000 becomes 2147483647. A query timer that fires early because of the upper bound does no
// harm, since dispatch_query then finds the retry not due and arms it again.
std::chrono::milliseconds timer_delay(std::int64_t ms)
{
    return std::chrono::milliseconds(std::clamp<std::int64_t>(ms, 1, largest_timer_ms));
}

} // namespace

Companion_locator_client::Private::Private(
    Companion_locator_client* owner, Companion_locator_client_settings client_settings)
    : q(owner)
    , settings(std::move(client_settings))
{
    // Single shot, so a later query happens only after rearm_query_timer has asked the round for
    // the next due time.
    for (QTimer* timer : { &query_timer, &round_timer, &attempt_timer })
        timer->setSingleShot(true);
}

void Companion_locator_client::Private::advance_generation()
{
    constexpr std::uint64_t last = std::numeric_limits<std::uint64_t>::max();
    // Steps through 1 up to the largest value and then back to 1, so 0 is never the number of a
    // running search: 0 gives 1, 5 gives 6, and the maximum gives 1.
    generation = generation >= 1 && generation <= last - 1 ? generation + 1 : 1;
}

std::int64_t Companion_locator_client::Private::now() const
{
    return settings.clock();
}

// Needs both tests: the session is null once a search has ended, and the counter moves before the
// session is cleared, so a callback of an older search fails here even when a new one is running.
bool Companion_locator_client::Private::is_current(std::uint64_t session_generation) const
{
    return session && session->generation == session_generation && generation == session_generation;
}

bool Companion_locator_client::Private::report(
    std::uint64_t session_generation, QString const& event, QVariantMap const& fields)
{
    // The guard lives on the stack and so outlasts a handler that deletes the client. It is tested
    // first on return, because is_current reads members that would then be gone.
    QPointer<Companion_locator_client> const guard(q);
    Q_EMIT q->diagnostic_event(event, fields);
    return guard && is_current(session_generation);
}

bool Companion_locator_client::Private::settings_are_valid(
    QString const& initial_nonce, qsizetype usable_interfaces, std::int64_t now_ms) const
{
    Companion_locator_client_settings const& s = settings;
    Locator_round_limits const& limits = s.round_limits;
    bool const credential = is_canonical_identity(s.installation_id)
        && s.leaf_certificate_sha256.size() == certificate_pin_bytes
        && is_canonical_identity(s.client_id) && is_canonical_identity(s.credential_id)
        && !s.credential.isEmpty();
    // Every delay of the round must fit a QTimer interval.
    bool const bounded = limits.initial_retry_ms <= largest_timer_ms
        && limits.max_retry_ms <= largest_timer_ms && limits.round_duration_ms <= largest_timer_ms
        && s.attempt_timeout_ms >= 1;
    // The order matters: the clock and time are checked before a trial Locator_round is built from
    // the same arguments start uses for the real one, so the round's own limits are tested before
    // any session exists.
    bool const search = usable_interfaces >= 1 && s.udp_port != 0 && s.clock && now_ms >= 0
        && is_canonical_identity(initial_nonce)
        && Locator_round(s.installation_id, initial_nonce, now_ms, limits).is_valid();
    return credential && bounded && search;
}

bool Companion_locator_client::Private::start(QString const& initial_nonce, QString* error)
{
    // Ends an earlier search before anything can fail, so a start with invalid settings also
    // leaves no search running.
    advance_generation();
    clear_session();
    std::uint64_t const started = generation;
    QList<Locator_interface> usable = eligible_locator_interfaces(settings.interfaces);
    // A missing clock yields -1, which the settings check refuses, so the empty function is never
    // called.
    std::int64_t const now_ms = settings.clock ? settings.clock() : -1;
    if (!settings_are_valid(initial_nonce, usable.size(), now_ms)) {
        (void)report(started, u"locator_client_start"_s,
            { { u"eligible_interface_count"_s, qint64(usable.size()) },
                { u"outcome"_s, u"invalid_settings"_s } });
        set_error(error, settings_invalid);
        return false;
    }

    // Filled by position: no sockets, pending candidates, active trial or websocket yet, and both
    // trial counters at 0, which marks that no trial runs. The interfaces are moved in last, after
    // their count was used above.
    session = std::make_unique<Round_session>(Round_session { started,
        Locator_round(settings.installation_id, initial_nonce, now_ms, settings.round_limits),
        std::move(usable), {}, {}, {}, {}, 0, 0,
        { initial_nonce, 1, Connection_intent::probe, {} } });
    QPointer<Companion_locator_client> const guard(q);
    bind_sockets(started);
    // A diagnostic handler may have ended or replaced this search.
    if (!guard || !is_current(started)) {
        // Only the caller's error text is written here. The client may be gone, or the session may
        // belong to a newer search that must not be cleared.
        set_error(error, initial_query_failed);
        return false;
    }
    // One bound socket is enough to go on; the start fails only when no interface could be bound.
    if (session->sockets.empty()) {
        set_error(error, bind_failed);
        advance_generation();
        clear_session();
        return false;
    }

    // Dropping old connections first keeps one handler per timeout, and the lambda carries this
    // search's generation so a late timeout cannot act on another search.
    QObject::disconnect(&query_timer, nullptr, q, nullptr);
    QObject::connect(&query_timer, &QTimer::timeout, q,
        [this, started] { (void)dispatch_query(started, false); });
    QObject::disconnect(&round_timer, nullptr, q, nullptr);
    QObject::connect(&round_timer, &QTimer::timeout, q, [this, started] { expire_round(started); });
    round_timer.start(std::chrono::milliseconds(settings.round_limits.round_duration_ms));

    bool const sent = dispatch_query(started, true);
    if (!guard || !is_current(started)) {
        set_error(error, initial_query_failed);
        return false;
    }
    if (sent) {
        // The error is cleared before the report, after which no member is read. The result stays
        // true even if a handler of this event stops the search.
        set_error(error, QString());
        (void)report(started, u"locator_client_start"_s,
            { { u"eligible_interface_count"_s, qint64(session->interfaces.size()) },
                { u"outcome"_s, u"started"_s } });
        return true;
    }
    bool const unchanged =
        report(started, u"locator_client_start"_s, { { u"outcome"_s, u"initial_query_failed"_s } });
    set_error(error, initial_query_failed);
    // Clears only the search this call began; if the handler replaced it, the new one is left
    // running.
    if (unchanged) {
        advance_generation();
        clear_session();
    }
    return false;
}

void Companion_locator_client::Private::bind_sockets(std::uint64_t session_generation)
{
    // Iterates over its own copy, because a handler of the bind report may end the session that
    // holds the list.
    QList<Locator_interface> const interfaces = session->interfaces;
    for (Locator_interface const& interface : interfaces) {
        // Each socket is a child of the client and its timer a child of the socket, so deleting
        // the socket also removes the timer.
        auto* const socket = new QUdpSocket(q);
        // Port 0 lets the system choose a free local port; replies come back to that one.
        bool const bound = socket->bind(interface.local_address, 0);
        QVariantMap const fields { { u"interface"_s, interface.name },
            { u"local_address"_s, interface.local_address.toString() },
            { u"outcome"_s, bound ? u"bound"_s : u"failed"_s },
            { u"socket_error"_s, static_cast<int>(socket->error()) } };
        if (bound) {
            auto* const timer = new QTimer(socket);
            timer->setSingleShot(true);
            // Both the socket's notification and its timer run the same intake, and the interface
            // is captured by value so it does not depend on the session's vector.
            auto const take = [this, socket, timer, interface, session_generation] {
                take_datagrams(socket, timer, interface, session_generation);
            };
            QObject::connect(socket, &QUdpSocket::readyRead, q, take);
            QObject::connect(timer, &QTimer::timeout, q, take);
            // Stored before the report below, so that a handler which stops the search finds the
            // socket in the session and closes it.
            session->sockets.push_back({ interface, socket, timer });
        } else {
            socket->deleteLater();
        }
        if (!report(session_generation, u"locator_client_bind"_s, fields))
            return;
    }
}

// Asks the round whether a query is due and, if so, sends it through each bound socket. Only the
// initial query is reported; later ones run silently from the timer, which ignores the result.
bool Companion_locator_client::Private::dispatch_query(
    std::uint64_t session_generation, bool initial)
{
    if (!is_current(session_generation))
        return false;
    std::int64_t const now_ms = now();
    Locator_error unavailable;
    std::optional<QByteArray> const datagram = session->round.query_due(now_ms, &unavailable);
    if (!datagram) {
        if (initial
            && !report(session_generation, u"locator_initial_query"_s,
                { { u"locator_error"_s, static_cast<int>(unavailable.code) },
                    { u"outcome"_s, u"query_unavailable"_s } }))
            return false;
        // The timer came too early or the query was asked for too soon: wait for the due time and
        // count it as success.
        if (unavailable.code == Locator_error_code::retry_not_due) {
            rearm_query_timer(now_ms);
            return true;
        }
        // A spent query budget also counts as success. No further query is armed, but the sockets
        // keep listening until the round timer expires.
        return unavailable.code == Locator_error_code::query_budget_exhausted;
    }

    bool sent = false;
    for (std::size_t i = 0; i < session->sockets.size(); ++i) {
        Socket_entry const entry = session->sockets[i];
        qint64 const written = settings.send_datagram
            ? settings.send_datagram(*entry.socket, *datagram, entry.interface, settings.udp_port)
            : entry.socket->writeDatagram(
                  *datagram, entry.interface.destination_address, settings.udp_port);
        // A short write or -1 counts as unsent, yet one whole send is enough: results of -1, full
        // and -1 over three sockets make the query sent.
        bool const whole = written == datagram->size();
        sent = sent || whole;
        if (initial
            && !report(session_generation, u"locator_initial_query"_s,
                { { u"destination_address"_s, entry.interface.destination_address.toString() },
                    { u"destination_port"_s, static_cast<int>(settings.udp_port) },
                    { u"expected_bytes"_s, qint64(datagram->size()) },
                    { u"interface"_s, entry.interface.name },
                    { u"outcome"_s, whole ? u"sent"_s : u"failed"_s },
                    { u"socket_error"_s, static_cast<int>(entry.socket->error()) },
                    { u"written_bytes"_s, qint64(written) } }))
            return false;
    }
    // Armed even when no socket took the datagram, so a later query can still get through.
    rearm_query_timer(now_ms);
    return sent;
}

void Companion_locator_client::Private::rearm_query_timer(std::int64_t now_ms)
{
    std::optional<std::int64_t> const due = session->round.next_query_due_ms();
    if (!due) {
        query_timer.stop();
        return;
    }
    // The due time is at least the current one while queries remain, so this cannot overflow.
    query_timer.start(timer_delay(*due > now_ms ? *due - now_ms : 1));
}

void Companion_locator_client::Private::take_datagrams(QUdpSocket* socket, QTimer* timer,
    Locator_interface const& interface, std::uint64_t session_generation)
{
    // A running timer means a later pass is already scheduled; a socket in `reading_sockets` is
    // being read further up the stack.
    if (!is_current(session_generation) || timer->isActive() || reading_sockets.contains(socket))
        return;
    // A handler that runs a nested event loop could bring readyRead back here for the same socket;
    // the mark makes that inner call return.
    reading_sockets.insert(socket);

    // Replies are gathered first and announced after the loop, so no candidate handler runs while
    // the session is being read.
    QList<Locator_candidate> admitted;
    // Refused datagrams count towards the limit too: with 40 waiting, the passes read 16, 16 and
    // 8.
    for (int read = 0; read < datagrams_per_pass && socket->hasPendingDatagrams(); ++read) {
        QNetworkDatagram const datagram = socket->receiveDatagram(receive_buffer_bytes);
        Locator_result<Locator_candidate> candidate =
            session->round.admit_reply(datagram.data(), datagram.senderAddress(), interface, now());
        if (!candidate.ok())
            continue;
        // The copy for the trial queue must come before the move into the local list below.
        if (!settings.discover_only)
            session->pending.append(*candidate.value);
        admitted.append(std::move(*candidate.value));
    }

    QPointer<Companion_locator_client> const guard(q);
    bool const discover_only = settings.discover_only;
    // Every handler may stop, restart or delete the client.
    auto const survived = [&] {
        // When the client is gone its set of sockets is gone too, so the mark is removed only if
        // the client still exists.
        if (!guard)
            return false;
        if (is_current(session_generation))
            return true;
        reading_sockets.remove(socket);
        return false;
    };
    for (Locator_candidate const& candidate : std::as_const(admitted)) {
        Q_EMIT q->candidate_discovered(candidate.endpoint);
        if (!survived())
            return;
        if (discover_only) {
            Q_EMIT q->candidate_available(candidate.endpoint, candidate.local_address);
            if (!survived())
                return;
        }
    }
    if (!discover_only) {
        try_next_candidate(session_generation);
        if (!guard)
            return;
    }

    reading_sockets.remove(socket);
    // A search that ended meanwhile has closed this socket, so its timer must not be started
    // again. Otherwise a zero delay lets other events run before the next pass.
    if (is_current(session_generation) && socket->hasPendingDatagrams())
        timer->start(0);
}

// Does not change the generation itself, so callers advance it first. With no session it just
// stops the timers, which makes repeated calls harmless.
void Companion_locator_client::Private::clear_session()
{
    for (QTimer* timer : { &query_timer, &round_timer, &attempt_timer }) {
        timer->stop();
        QObject::disconnect(timer, nullptr, q, nullptr);
    }
    // Taking the session out first means is_current and is_reacquiring already see no search while
    // sockets and websocket are closed; the session itself is freed on return.
    std::unique_ptr<Round_session> const ended = std::move(session);
    if (!ended)
        return;
    ended->active.reset();
    for (Socket_entry const& entry : ended->sockets) {
        // Disconnected before closing, so nothing emitted by the close reaches the client.
        QObject::disconnect(entry.socket, nullptr, q, nullptr);
        QObject::disconnect(entry.timer, nullptr, q, nullptr);
        entry.timer->stop();
        entry.socket->close();
        // A socket inside its own notification must not go with the client, should a handler
        // delete it: it is detached and left to the event loop.
        if (reading_sockets.contains(entry.socket))
            entry.socket->setParent(nullptr);
        entry.socket->deleteLater();
    }
    close_websocket(ended->websocket.data());
}

Companion_locator_client::Companion_locator_client(
    Companion_locator_client_settings settings, QObject* parent)
    : QObject(parent)
    , d(std::make_unique<Private>(this, std::move(settings)))
{
}

Companion_locator_client::~Companion_locator_client()
{
    // Done while the private state still exists; the base class deletes the remaining child
    // sockets only afterwards.
    d->advance_generation();
    d->clear_session();
}

bool Companion_locator_client::start(QString const& initial_nonce, QString* error)
{
    return d->start(initial_nonce, error);
}

void Companion_locator_client::stop()
{
    d->advance_generation();
    d->clear_session();
}

bool Companion_locator_client::is_reacquiring() const
{
    // Already true inside handlers of the bind and first query reports, since the session is
    // created before either.
    return d->session != nullptr;
}

} // namespace corvantic::companion
