#pragma once

#include "companion/channels/companion_websocket.h"
#include "companion/locator/companion_locator_client.h"
#include "companion/locator/locator_candidate.h"
#include "companion/protocol/channel_control.h"

#include <QPointer>
#include <QSet>
#include <QTimer>

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

class QUdpSocket;

namespace corvantic::companion {

// The state of the locator client. The search half (sockets, queries, intake) lives in
// companion_locator_client.cpp, the candidate trials in locator_candidate_authentication.cpp.
//
// Any signal may run a handler that stops, restarts or deletes the client, so every emission is
// followed by a check of a guard on the client and of the generation before state is touched.
class Companion_locator_client::Private {
public:
    struct Socket_entry {
        Locator_interface interface;
        // A child of the client; deleted only by deferred deletion, or with the client.
        QUdpSocket* socket = nullptr;
        QTimer* timer = nullptr; // the socket's child: schedules a later intake pass
    };

    // One search.
    struct Round_session {
        std::uint64_t generation = 0;
        Locator_round round;
        QList<Locator_interface> interfaces;
        std::vector<Socket_entry> sockets;
        QList<Locator_candidate> pending; // waiting to be tried, in order of admission
        std::optional<Locator_candidate> active;
        QPointer<Companion_websocket> websocket; // the active trial's connection
        std::uint64_t attempt_counter = 0;
        std::uint64_t active_attempt = 0; // 0 when no trial runs
        Connection_attempt connection_attempt;
    };

    Private(Companion_locator_client* owner, Companion_locator_client_settings client_settings);

    Companion_locator_client* const q;
    Companion_locator_client_settings settings;
    std::unique_ptr<Round_session> session;
    QTimer query_timer;
    QTimer round_timer;
    QTimer attempt_timer;
    QSet<QUdpSocket*> reading_sockets;
    std::uint64_t generation = 0;

    void advance_generation();
    [[nodiscard]] std::int64_t now() const;
    [[nodiscard]] bool is_current(std::uint64_t session_generation) const;
    // Emits a diagnostic; true when the client survived it and the search is unchanged.
    [[nodiscard]] bool report(
        std::uint64_t session_generation, QString const& event, QVariantMap const& fields);

    // The search (companion_locator_client.cpp).
    bool start(QString const& initial_nonce, QString* error);
    [[nodiscard]] bool settings_are_valid(
        QString const& initial_nonce, qsizetype usable_interfaces, std::int64_t now_ms) const;
    void bind_sockets(std::uint64_t session_generation);
    // True when the query went out whole through at least one socket, or none was due yet.
    bool dispatch_query(std::uint64_t session_generation, bool initial);
    void rearm_query_timer(std::int64_t now_ms);
    void take_datagrams(QUdpSocket* socket, QTimer* timer, Locator_interface const& interface,
        std::uint64_t session_generation);
    // Stops timers, closes sockets and any websocket; emits nothing.
    void clear_session();

    // The candidate trials (locator_candidate_authentication.cpp).
    void try_next_candidate(std::uint64_t session_generation);
    [[nodiscard]] bool is_current_trial(
        std::uint64_t session_generation, std::uint64_t trial) const;
    void send_probe_hello(std::uint64_t session_generation, std::uint64_t trial);
    [[nodiscard]] bool answers_probe(Connection_notice const& notice) const;
    void check_notice(std::uint64_t session_generation, std::uint64_t trial, QString const& text);
    void fail_authentication(std::uint64_t session_generation, std::uint64_t trial,
        bool authenticated, QString const& installation_id);
    void reject(std::uint64_t session_generation, std::uint64_t trial, Locator_error_code code);
    void complete_rejection(
        std::uint64_t session_generation, std::uint64_t trial, Locator_error_code reason);
    void expire_round(std::uint64_t session_generation);
    void close_websocket(Companion_websocket* websocket);
};

} // namespace corvantic::companion
