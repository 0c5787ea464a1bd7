#pragma once

// A scripted desktop for the phone's tests, made of the desktop's own halves: the pairing test
// desktop (authority and ceremony in a temporary root, websocket listener on 127.0.0.1) answers
// "/pair"; every "/companion" channel becomes a Desktop_peer_connection, which authenticates the
// hello with the authority, records it and answers by the peer's welcome script: a welcome
// (capabilities chosen with select_capability_versions) and a snapshot of `state` in parts, or a
// fault. The test then sends events, responses, notices, raw bytes and closes on a connection,
// and sets answers per operation for the requests that arrive.
//
// Usage:
//     Desktop_peer peer({ temporary.path() });
//     std::optional<Stored_client_credential> credential = peer.issue_credential(scope);
//     ... the phone connects to credential->endpoint ...
//     Desktop_peer_connection* connection = peer.wait_for_connection(1);
//     connection->send_event(u"sessions.upserted"_s, payload);
//
// A phone paired for real scans peer.desktop().open_pairing_window(scope) with its pairing
// client, which leaves it a pending credential; seed_paired_desktop (mobile test support) with
// Seeded_desktop_options::credential stores an issued one as the phone's active credential. A
// testing::Tcp_link_pipe to peer.desktop().port(), with the credential issued for
// peer.endpoint(pipe.port()), stalls, cuts and takes the phone's next connection.

#include "companion/canvas/terminal_canvas_event_payload.h"
#include "companion/canvas/terminal_images.h"
#include "companion/channels/loopback_endpoint_descriptor.h"
#include "companion/pairing/stored_client_credential.h"
#include "companion/protocol/channel_control.h"
#include "companion/protocol/messages.h"
#include "companion/protocol/push_configuration.h"
#include "companion/protocol/repository/repository_collection.h"
#include "companion/tests/canvas/canvas_event_samples.h"
#include "companion/tests/desktop_peer/desktop_peer_records.h"
#include "companion/tests/locator/locator_udp_responder.h"
#include "companion/tests/pairing/pairing_test_desktop.h"

#include <QByteArray>
#include <QHash>
#include <QHostAddress>
#include <QJsonObject>
#include <QList>
#include <QMap>
#include <QObject>
#include <QPointer>
#include <QSet>
#include <QSslCertificate>
#include <QString>
#include <QStringList>
#include <QUrl>

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

namespace corvantic::companion {
class Companion_application_channel;
class Local_server_application_channel;
namespace testing {
class Relay_service_stand_in;
}
} // namespace corvantic::companion

namespace corvantic::companion::test {

// What goes out in place of a good welcome.
enum class Desktop_welcome_fault : std::uint8_t {
    none,
    other_installation, // the welcome names another installation
    outside_offer, // a capability other than the ownership one at a version not offered
    silence, // nothing is sent
    other_kind, // an event of the connection's stream goes out instead
};

struct Desktop_snapshot_script {
    // Records per part for sessions, repositories, accounts and launchers; 0 sends a whole
    // collection in one part. An empty collection is always one part without records.
    std::array<qsizetype, 4> split {};
    // The parts from this index on are held until Desktop_peer_connection::send_held_parts().
    std::optional<qsizetype> pause_at_part;
    std::optional<qsizetype> wrong_epoch_part; // this part carries another instance epoch
    // Repository and usage collections go out as they are, even when the welcome did not select
    // their capability (a desktop otherwise sends them empty, without envelopes).
    bool ignore_selection = false;
};

struct Desktop_welcome_script {
    Desktop_welcome_fault fault = Desktop_welcome_fault::none;
    // The version selected for "connection.ownership": nothing keeps the negotiated one, 0 leaves
    // it out.
    std::optional<int> ownership_version;
    // Set as the ledger's next sequence at the next welcome, then reset; nothing: the ledger's.
    std::optional<std::uint64_t> next_mutation_sequence;
    QString stream_id; // empty: a fresh stream for each connection
    bool snapshot = true; // the snapshot of Desktop_peer::state follows a good welcome
    Desktop_snapshot_script snapshot_script;
};

struct Desktop_event_overrides {
    std::optional<std::uint64_t> sequence; // automatic numbering goes on after it
    std::optional<QString> stream_id;
    std::optional<QString> instance_epoch;
};

// How the peer answers requests of one operation.
struct Desktop_operation_answer {
    enum class Kind : std::uint8_t {
        result, // ok with `result`
        error, // not ok with `error`
        none, // recorded, never answered
        follow, // ok with the request's arguments and a "generation" above every earlier one
        // ok with `result` as a terminal command's answer: "state" "accepted" and the request's
        // "session_id" and "command_id"; a "click" or "selection" member of `result` takes the
        // request id of the request's "command" plus `request_id_offset`, a "selection" also
        // its action
        command,
    };
    Kind kind = Kind::result;
    QJsonObject result;
    Response_error error;
    std::uint64_t request_id_offset = 0;
};

// One "terminal.input" item the ledger applied, with the mutation sequence it came in.
struct Desktop_applied_input {
    std::uint64_t sequence = 0;
    QJsonObject item;
    QString stream_id; // of the connection it came on
    bool relay = false; // it came over the relay
};

// One mutating request the ledger applied.
struct Desktop_applied_mutation {
    std::uint64_t sequence = 0;
    QString operation;
    QString stream_id; // of the connection it came on
    bool relay = false; // it came over the relay
};

// How the desktop answers "connection.handover" requests. Each action's answer: nothing for the
// desktop's own; Desktop_operation_answer{Kind::none} records it and leaves it for the test to
// answer with Desktop_peer_connection::send_response. The desktop's own: "prepare" before a
// connection's hello makes it a candidate, whose hello is welcomed with the ledger's true next
// sequence and a fresh stream, never a snapshot (a fault or ownership version of the welcome
// script still applies); "status" on a welcomed candidate reports the authority; "promote"
// moves the ownership to the candidate when the named owner is current, the owner's stream is
// settled and the named sequence is the ledger's next.
struct Desktop_handover_script {
    std::optional<Desktop_operation_answer> prepare;
    std::optional<Desktop_operation_answer> status;
    std::optional<Desktop_operation_answer> promote;
    std::int64_t sequence_offset = 0; // added to the next mutation sequence status/promote report
    bool always_settled = false; // status says settled even while a mutation is unanswered
    // A committed promote is followed by the snapshot of Desktop_peer::state.
    bool snapshot_after_promote = true;
};

// How the peer's mutation ledger takes one mutating request of an operation. A request is applied
// only at the sequence the ledger expects next; its answer (by Desktop_peer::set_answer) is kept,
// and a request with an earlier sequence is answered with it again (R = S, N = next). A request
// ahead of the ledger is refused with "mutation_sequence_mismatch" (R = S, N = next).
struct Desktop_mutation_script {
    enum class Kind : std::uint8_t {
        apply, // as the ledger does
        answer, // `response` in place of the ledger's answer; nothing is applied
        none, // recorded, never answered, not applied
        apply_then_cut, // applied and kept, then the connection is closed unanswered
        cut_first, // the connection is closed before anything is applied
        // applied and kept; the answer waits for Desktop_peer_connection::release_held_answers()
        hold,
    };
    Kind kind = Kind::apply;
    // For `answer`: ok with `result`, or not ok with `error` when its code is not empty; R and N
    // as the ledger would answer unless given here.
    QJsonObject result;
    Response_error error;
    std::optional<std::uint64_t> mutation_sequence;
    std::optional<std::uint64_t> next_mutation_sequence;
    bool applied = false; // for `answer`: the ledger applies the request first
};

// The desktop's session-action state. While `enabled`, "sessions.actions.read" publishes
// `targets` with the desktop's next mutation sequence (the mutation ledger's, which every
// accepted submit advances, so that later welcomes carry it), and a read that names a
// mutation sequence reports `operations` of that sequence as its "operation"; a
// "sessions.actions.submit" is answered with `submit_result` (ok) or `submit_error`, or recorded
// and left unanswered when neither is set.
struct Desktop_session_actions {
    bool enabled = false;
    QJsonArray targets;
    std::optional<QJsonObject> submit_result;
    std::optional<Response_error> submit_error;
    QHash<std::uint64_t, QJsonObject> operations;
    // The sequences a submit's answer carries in place of R = S and the advanced next; nothing
    // in `submit_sequences` leaves both out.
    bool override_submit_sequences = false;
    std::optional<std::pair<std::uint64_t, std::uint64_t>> submit_sequences;
};

// The desktop's session restarts. While `enabled`, each "sessions.restart" is recorded in
// `taken` and answered as Desktop_peer::set_answer says for it (Kind::none: taken, never
// answered). A "sessions.restart.status" is answered with the next of `statuses` while any are
// left, else with `outcome` for a restart it took and {"state": "unknown"} for any other; or,
// while `hold_status`, recorded and left for the test to answer.
struct Desktop_session_restarts {
    bool enabled = false;
    bool hold_status = false;
    QJsonObject outcome;
    QList<QJsonObject> statuses;
    QStringList taken; // request ids, in order of arrival
};

// How the desktop answers "notifications.push.configure" while `enabled`. Each request's
// configuration is kept in `received` (a default one with `action` disable for one that does not
// decode). The desktop's own answers: a reserve gets a fresh registration id ("reserved"), a
// configure of an id it reserved "registered" with an expiry `lifetime_seconds` ahead, both
// with `revoke_endpoint`; a disable is answered ok. A non-empty `scripted` answers the next
// requests in its place, in order: nothing takes the desktop's own answer, Kind::none records
// the request and leaves it unanswered.
struct Desktop_push_registrations {
    bool enabled = false;
    QUrl revoke_endpoint;
    std::int64_t lifetime_seconds = 3'600;
    QList<std::optional<Desktop_operation_answer>> scripted;
    QList<Push_configuration> received;
    QStringList reserved; // registration ids issued, in order
    QMap<QString, QString> secret_hashes; // by registration id
};

// A notice that differs from the one proving the connection's own attempt.
struct Desktop_notice_overrides {
    std::int64_t generation_offset = 0; // added to the attempt's generation
    std::optional<QString> attempt_id;
    std::optional<QString> credential_id;
    std::optional<QString> installation_id;
    bool foreign_key = false; // proved under a key of another credential
};

class Desktop_peer;

// One "/companion" channel of the peer.
class Desktop_peer_connection : public QObject {
public:
    Desktop_peer_connection(
        Desktop_peer& peer, std::unique_ptr<Companion_application_channel> channel);
    ~Desktop_peer_connection() override;

    // The hello as the authority saw it (credential wiped); empty until one arrived.
    [[nodiscard]] std::optional<Pairing_test_hello> const& hello() const { return m_hello; }
    [[nodiscard]] bool authenticated() const;
    // The welcome sent, or the one a good welcome would have been.
    [[nodiscard]] Welcome_message const& welcome() const { return m_welcome; }
    [[nodiscard]] bool welcomed() const { return m_welcomed; }
    // The hello asked only to prove the desktop (a candidate trial of a search); it was answered
    // with a `probed` notice instead of a welcome.
    [[nodiscard]] bool probe() const { return m_probe; }
    [[nodiscard]] QList<Request_message> const& requests() const { return m_requests; }
    [[nodiscard]] bool closed() const { return m_closed; }
    [[nodiscard]] QString const& close_reason() const { return m_close_reason; }
    [[nodiscard]] std::uint64_t next_event_sequence() const { return m_next_event_sequence; }
    [[nodiscard]] qsizetype held_parts() const { return qsizetype(m_held_parts.size()); }
    // Served through Desktop_peer::serve_relay.
    [[nodiscard]] bool relay() const { return m_relay; }
    // A handover "prepare" arrived before its hello.
    [[nodiscard]] bool candidate() const { return m_candidate; }
    // Mutating requests recorded and not answered yet (held answers among them).
    [[nodiscard]] qsizetype unanswered_mutations() const { return m_unanswered_mutations.size(); }

    // Each send is false when the bytes could not be built or the channel refused them.
    bool send_welcome(Desktop_welcome_script const& script);
    bool send_snapshot(Desktop_peer_state const& state, Desktop_snapshot_script const& script = {});
    bool send_held_parts();
    // The answers of mutations scripted `hold`, in order; false when one could not be sent.
    bool release_held_answers();
    [[nodiscard]] qsizetype held_answers() const { return m_held_answers.size(); }
    // JSON, or a binary application record when `binary_payload` is not empty.
    bool send_event(QString const& name, QJsonObject const& payload,
        QByteArray const& binary_payload = {}, Desktop_event_overrides const& overrides = {});
    bool send_response(Response_message const& response);
    // "repositories.replaced" with `records`, headed by the envelope of `state` for the version
    // the welcome selected.
    bool send_repositories(
        QJsonArray const& records, Repository_collection_state const& state = {});
    // "installation.name" as the desktop writes it; `profile_name` only when not empty.
    bool send_installation_name(QString const& name, QString const& profile_name = {});
    // A "session_log.terminal_canvas" event: the payload as the desktop's encoder writes it for
    // `versions`, its compact frame and `row_coverage` (a record as
    // encode_terminal_canvas_row_coverage writes it, or nothing) as the attachment. The frame's
    // mouse mapping and selection overlay (with its word-query marker) go in as their members.
    bool send_canvas_frame(Terminal_canvas_event_payload const& payload,
        QByteArray const& row_coverage = {}, canvas_samples::Canvas_versions const& versions = {});
    // The images record of `images` for the canvas of `canvas` (its session, generations and
    // surface), one `event_name` event a chunk. Gives the record's token for the frame to name;
    // empty when a chunk could not be sent.
    QString send_images(Terminal_images const& images, int row_limit,
        Terminal_canvas_event_payload const& canvas,
        QString const& event_name = QStringLiteral("session_log.terminal_canvas.images"));
    // Answers a "connection.handover" request (one left unanswered by the handover script) as
    // the desktop itself does, now: a promote that takes moves the ownership and sends the
    // snapshot that follows it.
    bool answer_handover(Request_message const& request);
    // A "connection.ownership" notice for the attempt of the hello, proved under the key of the
    // hello's credential.
    bool send_notice(Connection_notice_kind kind, Desktop_notice_overrides const& overrides = {});
    bool send_raw(QByteArray const& bytes);
    // A JSON text of `bytes` bytes, by default one past the largest message a phone reads.
    bool send_oversized(qsizetype bytes = maximum_message_bytes(Message_size_class::large) + 1);
    void close(QString const& reason);
    // Drops the channel without a close, as a lost network does.
    void abort();

    // Runs the event loop until `count` requests arrived; false when they do not.
    [[nodiscard]] bool wait_for_requests(qsizetype count) const;
    [[nodiscard]] bool wait_for_close() const;

private:
    void receive(QByteArray const& message);
    void receive_hello(QByteArray const& message);
    void receive_request(Request_message const& request);
    bool answer_session_actions(Request_message const& request);
    bool answer_session_restart_status(Request_message const& request);
    bool answer_push_configuration(Request_message const& request);
    void receive_handover(Request_message const& request);
    [[nodiscard]] Handover_authority handover_authority() const;
    void answer_as(Request_message const& request, Desktop_operation_answer const& answer);
    [[nodiscard]] bool send_message(Companion_message const& message);

    Desktop_peer& m_peer;
    std::unique_ptr<Companion_application_channel> m_channel;
    std::optional<Pairing_test_hello> m_hello;
    QByteArray m_notice_key; // wiped with the connection
    Welcome_message m_welcome;
    std::vector<QByteArray> m_held_parts;
    QList<Response_message> m_held_answers;
    QList<Request_message> m_requests;
    QString m_close_reason;
    std::uint64_t m_next_event_sequence = 1;
    bool m_welcomed = false;
    bool m_closed = false;
    bool m_probe = false;
    bool m_relay = false;
    bool m_candidate = false;
    QSet<QString> m_unanswered_mutations; // request ids
};

struct Desktop_peer_settings {
    QString storage_root; // a temporary folder for the authority
    QString installation_id; // empty for testing::desktop_installation_id
    bool plain_websocket = false; // "ws" on loopback instead of pinned "wss"
    // Where "/companion" listens.
    QHostAddress listen_address = QHostAddress(QHostAddress::LocalHost);
};

class Desktop_peer {
public:
    explicit Desktop_peer(Desktop_peer_settings settings);
    ~Desktop_peer();
    Desktop_peer(Desktop_peer const&) = delete;
    Desktop_peer& operator=(Desktop_peer const&) = delete;

    [[nodiscard]] bool ready() const { return m_desktop.ready(); }
    [[nodiscard]] QString const& error() const { return m_desktop.error(); }
    // The authority, ceremony, listener and pairing windows.
    [[nodiscard]] Pairing_test_desktop& desktop() { return m_desktop; }
    [[nodiscard]] QString installation_id() const { return m_desktop.installation_id(); }
    [[nodiscard]] QString const& instance_epoch() const { return m_instance_epoch; }
    // Its "/companion"; on `port` when given, that of a forwarder in front of it.
    [[nodiscard]] QUrl endpoint(quint16 port = 0) const;
    // A pinned target of this desktop; `endpoint` empty for its own "/companion".
    [[nodiscard]] Companion_websocket_target target(QUrl const& endpoint = {}) const;

    // A credential the authority issued for `scope` and committed by its first use, as the phone
    // keeps it: active, with `endpoint` (empty: the peer's own) and this desktop's pin. Nothing,
    // with the reason in `error`, when the authority refuses.
    [[nodiscard]] std::optional<Stored_client_credential> issue_credential(
        QSet<QString> const& scope, QUrl const& endpoint = {}, QString* error = nullptr);

    // The relay role. A credential as issue_credential gives it for `scope` (which must request
    // the optional relay), with a relay capability for this desktop's route at `relay_url` (a
    // binding needs port 443) and reconnect material for `authority` (an https URL on 443).
    [[nodiscard]] std::optional<Stored_client_credential> issue_relay_credential(
        QSet<QString> const& scope, QUrl const& relay_url, QUrl const& authority,
        QString* error = nullptr);
    // Joins the stand-in's route as the desktop at `relay_url`, trusting `relay_authority`, and
    // serves the phone that meets it there as one more connection; joins again whenever that
    // connection's channel closed, until stop_relay(). The stand-in promotes the route when the
    // channel asks and should serve again (set_serves_again).
    bool serve_relay(testing::Relay_service_stand_in& stand_in, QUrl const& relay_url,
        QSslCertificate const& relay_authority);
    void stop_relay();
    // How many times the peer joined the route.
    [[nodiscard]] int relay_joins() const { return m_relay_joins; }
    // What this desktop, running on the phone's own device, leaves in "endpoint.json": its
    // "/companion" on 127.0.0.1 (on `port` when given), its installation and instance epoch, and
    // a credential its authority issued for `scope`. Nothing, with the reason in `error`, when
    // the authority refuses. The peer is to serve plain "ws" for a companion to connect.
    [[nodiscard]] std::optional<Loopback_endpoint_descriptor> loopback_descriptor(
        QSet<QString> const& scope, quint16 port = 0, QString* error = nullptr);
    // Later welcomes carry `instance_epoch`; the open connections stay.
    void set_instance_epoch(QString const& instance_epoch);

    // The desktop goes down and comes back as a new instance: every connection is closed with
    // "server_shutdown" and later welcomes carry `instance_epoch` (empty: a fresh one).
    void restart(QString const& instance_epoch = {});
    // Later connections are served with this certificate (nothing: plain "ws") on the same port.
    bool serve_certificate(std::optional<testing::Tls_test_material> tls);
    // The listener closes (the open connections stay) until serve_certificate opens it again.
    void stop_listening();

    [[nodiscard]] QList<Desktop_peer_connection*> connections() const;
    // The `number`-th connection (from 1) once its hello has arrived; null when it does not.
    [[nodiscard]] Desktop_peer_connection* wait_for_connection(qsizetype number) const;

    // Answers locator queries on `address` from a UDP port of its own, with the port of its
    // "/companion"; false when the socket cannot be bound.
    bool answer_locator_queries(QHostAddress const& address);
    // The UDP port of the locator responder; 0 without one.
    [[nodiscard]] std::uint16_t locator_port() const;
    // The queries the responder received, in order.
    [[nodiscard]] QList<Received_query> locator_queries() const;

    void set_answer(QString const& operation, Desktop_operation_answer answer);
    [[nodiscard]] Desktop_operation_answer answer_for(QString const& operation) const;
    [[nodiscard]] std::uint64_t next_follow_generation() { return ++m_follow_generation; }
    // The generation of the last follow answered with Kind::follow.
    [[nodiscard]] std::uint64_t follow_generation() const { return m_follow_generation; }

    // The mutation ledger of the current instance epoch (a new instance starts at 1).
    [[nodiscard]] std::uint64_t next_mutation_sequence() const;
    void set_next_mutation_sequence(std::uint64_t next);
    // The next request of `operation` is taken by `script`; scripts of one operation queue up.
    void script_mutation(QString const& operation, Desktop_mutation_script script);
    // How many requests of `operation` arrived, over every connection.
    [[nodiscard]] qsizetype requests_of(QString const& operation) const;
    // How many requests of `operation` the ledger applied, over every epoch.
    [[nodiscard]] int applied_mutations(QString const& operation) const;
    // The answer the ledger gives a mutating request, and what it then does to the connection.
    // `connection`, when given, is the one it came on, for the logs.
    [[nodiscard]] std::optional<Response_message> take_mutation(Request_message const& request,
        bool* cut, bool* held = nullptr, Desktop_peer_connection const* connection = nullptr);
    // Every typed item the ledger applied, in the order applied, over every epoch.
    [[nodiscard]] QList<Desktop_applied_input> const& applied_input() const
    {
        return m_applied_input;
    }
    // Every mutating request the ledger applied, in the order applied, over every epoch.
    [[nodiscard]] QList<Desktop_applied_mutation> const& applied_mutation_log() const
    {
        return m_applied_mutation_log;
    }

    // The stream that owns the phone's connection in the current instance epoch: that of the
    // last connection welcomed as an owner, or the candidate a committed promote moved it to.
    [[nodiscard]] QString owner_stream_id() const;
    // Whether no open connection of the owner's stream has a mutation left unanswered (or the
    // handover script says it is always settled).
    [[nodiscard]] bool owner_settled() const;
    // How many "connection.handover" requests of `action` ("prepare", "status", "promote")
    // arrived, over every connection.
    [[nodiscard]] qsizetype handover_requests(QString const& action) const;

    // What the next snapshots carry and how the next hellos are answered.
    Desktop_peer_state state;
    Desktop_welcome_script welcome_script;
    Desktop_handover_script handover_script;
    // The desktop's versions of each capability; nothing: every version the hello offers.
    std::optional<Capability_version_offers> capability_offers;
    Desktop_session_actions session_actions;
    Desktop_session_restarts session_restarts;
    Desktop_push_registrations push_registrations;
    // The capabilities the desktop grants; nothing: every one it offers.
    std::optional<QSet<QString>> granted_capabilities;
    // Runs once a connection's hello was answered by welcome_script (also when it was refused),
    // so that a script goes on by itself on every reconnection.
    std::function<void(Desktop_peer_connection&)> after_hello;
    // Runs each join of the relay route, so that a desktop in a network of its own joins from
    // there however late it joins again; empty: joins where the calling thread is.
    std::function<void(std::function<void()> const&)> in_desktop_network;

private:
    Pairing_test_desktop m_desktop;
    std::vector<std::unique_ptr<Desktop_peer_connection>> m_connections;
    QHash<QString, Desktop_operation_answer> m_answers;
    struct Mutation_ledger {
        std::uint64_t next = 1;
        QHash<std::uint64_t, Response_message> results; // by sequence, request id empty
    };
    Response_message apply_mutation(Request_message const& request, Mutation_ledger& ledger,
        Desktop_peer_connection const* connection);
    void set_owner_stream_id(QString const& stream_id);
    void log_applied(std::uint64_t sequence, QString const& operation,
        Desktop_peer_connection const* connection);
    friend class Desktop_peer_connection;
    QHash<QString, Mutation_ledger> m_ledgers; // by instance epoch
    QHash<QString, QList<Desktop_mutation_script>> m_mutation_scripts;
    QHash<QString, int> m_applied_mutations;
    QList<Desktop_applied_input> m_applied_input;
    QList<Desktop_applied_mutation> m_applied_mutation_log;
    QHash<QString, QString> m_owner_streams; // by instance epoch
    QString m_instance_epoch;
    std::uint64_t m_follow_generation = 0;
    std::unique_ptr<Udp_locator_responder> m_locator_responder;
    bool join_relay();
    bool open_relay_route();
    QPointer<testing::Relay_service_stand_in> m_relay_stand_in;
    QUrl m_relay_url;
    QSslCertificate m_relay_authority;
    int m_relay_joins = 0;
    // Set while the peer serves the relay; disconnects the rejoining with it.
    std::unique_ptr<QObject> m_relay_context;
};

} // namespace corvantic::companion::test
