/*
 * Plays the desktop end of the companion protocol for tests, with real channels and pairing but
 * scripted answers. The peer turns each channel, from the local listener or from a relay route,
 * into a connection object, and that object takes a hello, sends a welcome and a snapshot, and
 * then answers requests. What has to outlive a single connection stays in the peer: the scripts,
 * the mutation ledgers and the owning stream, the last two kept per instance epoch. A connection
 * asks the peer what to answer, and reports back when it has applied a mutation or taken over
 * ownership. A hello must come first on a connection, except that a handover request may precede
 * it and mark the connection as a candidate.
 */
#include "companion/tests/desktop_peer/desktop_peer.h"

#include "companion/base/secure_bytes.h"
#include "companion/canvas/terminal_canvas_binary_payload.h"
#include "companion/canvas/terminal_images_record.h"
#include "companion/canvas/terminal_mouse.h"
#include "companion/channels/local_server_application_channel.h"
#include "companion/channels/relay/relay_application_channel.h"
#include "companion/channels/relay/relay_websocket.h"
#include "companion/pairing/pairing_document.h"
#include "companion/pairing/relay_pairing_records.h"
#include "companion/protocol/installation_name.h"
#include "companion/protocol/message_decoding.h"
#include "companion/protocol/message_encoding.h"
#include "companion/protocol/repository/repository_collection.h"
#include "companion/protocol/usage/usage_capability.h"
#include "companion/protocol/vocabularies.h"
#include "companion/tests/channels/channel_test_support.h"
#include "companion/tests/channels/relay_channel_test_support.h"
#include "companion/tests/channels/relay_service_stand_in.h"
#include "companion/tests/locator/locator_probe_desktop.h"
#include "kzr_terminal/touch_selection_codec.h"

#include <QCryptographicHash>
#include <QDateTime>
#include <QRandomGenerator>
#include <QUuid>

#include <algorithm>
#include <limits>
#include <utility>

namespace corvantic::companion::test {

using namespace Qt::StringLiterals;

namespace {

QString fresh_identity()
{
    return QUuid::createUuid().toString(QUuid::WithoutBraces);
}

// The bytes a desktop writes: the content measured once, then written in its certified form.
QByteArray desktop_bytes(Companion_message const& message)
{
    Protocol_error error;
    // This first encoding serves to measure. Its size and the number of JSON values its decoding
    // admits go into the validated wrappers below, which are then encoded again for sending.
    // Messages other than snapshot parts and events go out as encoded here.
    QByteArray const measured = encode_message(message, &error);
    // An empty array means failure here and below. send_raw refuses it, so a message that does not
    // encode reaches the caller as a false result.
    if (measured.isEmpty())
        return {};
    if (auto const* part = std::get_if<Snapshot_part_message>(&message)) {
        Decode_result const decoded = decode_message(measured, Message_size_class::standard);
        if (!decoded.message)
            return {};
        return encode_message(Validated_companion_snapshot_part(*part, measured.size(),
                                  std::uint64_t(decoded.admitted_json_values)),
            &error);
    }
    if (auto const* event = std::get_if<Event_message>(&message)) {
        // The event's name decides its size class, and the same class has to be used for the
        // decoding and for the certified form.
        Message_size_class const size_class = event_message_size_class(event->name);
        Decode_result const decoded = decode_message(measured, size_class);
        if (!decoded.message)
            return {};
        return encode_message(Validated_companion_event(*event, measured.size(),
                                  std::uint64_t(decoded.admitted_json_values), size_class),
            &error);
    }
    return measured;
}

// Cuts one collection into parts of at most split records; zero or less puts them all in one part.
// Five records with a split of 2 give offsets 0, 2 and 4 with 2, 2 and 1 records. The epoch,
// stream and part numbers are left for send_snapshot, which knows the total.
QList<Snapshot_part_message> collection_parts(Snapshot_collection collection,
    QJsonArray const& records, qsizetype split, std::optional<QJsonValue> const& capability)
{
    QList<Snapshot_part_message> parts;
    qsizetype const size = split > 0 ? split : std::max<qsizetype>(records.size(), 1);
    qsizetype offset = 0;
    // The body runs before the test, so an empty collection still yields one part, at offset 0 and
    // without records. The receiver is thus told that the collection is empty.
    do {
        Snapshot_part_message part;
        part.collection = collection;
        part.offset = offset;
        for (qsizetype i = offset; i < std::min(records.size(), offset + size); ++i)
            part.records.append(records.at(i));
        // Only the first part of a collection carries the capability.
        if (offset == 0)
            part.capability = capability;
        offset += size;
        parts.append(std::move(part));
    } while (offset < records.size());
    return parts;
}

// A terminal command's accepted answer, naming the request it answers.
QJsonObject command_answer(Request_message const& request, Desktop_operation_answer const& answer)
{
    QJsonObject result = answer.result;
    // These members are written over the scripted result, so a script cannot change the state, the
    // session or the command id of the answer.
    result.insert("state"_L1, u"accepted"_s);
    result.insert("session_id"_L1, request.arguments.value("session_id"_L1));
    if (request.arguments.contains("command_id"_L1))
        result.insert("command_id"_L1, request.arguments.value("command_id"_L1));
    QJsonObject const command = request.arguments.value("command"_L1).toObject();
    // The id travels as decimal text. A command with request_id "41" and an offset of 1 is
    // answered with "42", which names another request than the one asked; a missing or unreadable
    // id counts as 0.
    QString const request_id = QString::number(
        command.value("request_id"_L1).toString().toULongLong() + answer.request_id_offset);
    // Only a member the scripted result already holds is completed. A result without a click or a
    // selection gets neither.
    for (QLatin1StringView const name : { "click"_L1, "selection"_L1 }) {
        if (!result.contains(name))
            continue;
        QJsonObject member = result.value(name).toObject();
        member.insert("request_id"_L1, request_id);
        if (name == "selection"_L1)
            member.insert("action"_L1, command.value("action"_L1));
        result.insert(name, member);
    }
    return result;
}

} // namespace

// m_relay is read from the channel after it has been moved in, so m_channel has to be declared
// before m_relay in the class: members are initialised in the order of their declaration.
Desktop_peer_connection::Desktop_peer_connection(
    Desktop_peer& peer, std::unique_ptr<Companion_application_channel> channel)
    : m_peer(peer)
    , m_channel(std::move(channel))
    , m_relay(m_channel->is_relay())
{
    connect(m_channel.get(), &Companion_application_channel::application_message, this,
        &Desktop_peer_connection::receive);
    connect(m_channel.get(), &Companion_application_channel::closed, this,
        [this](QString const& reason) {
            // Closing only sets the flag and the reason. The object stays with the peer, so its
            // requests and its welcome can still be read afterwards.
            m_closed = true;
            m_close_reason = reason;
        });
    // The channel starts last, when both signals are connected, so that nothing it reports on
    // starting is lost.
    m_channel->start();
}

// The notice key is derived from the phone's credential, so it is wiped like a secret.
Desktop_peer_connection::~Desktop_peer_connection()
{
    secure_wipe(m_notice_key);
}

// A refused hello is kept in m_hello too, so the presence of a hello alone does not mean that the
// device was accepted.
bool Desktop_peer_connection::authenticated() const
{
    return m_hello && m_hello->authentication.device.has_value();
}

namespace {

// A handover request may come before the hello; the hello's secret is not kept in the decoding.
std::optional<Request_message> handover_request(QByteArray const& message)
{
    Decode_result decoded = decode_message(message, Message_size_class::standard);
    if (!decoded.message)
        return std::nullopt;
    if (auto* const hello = std::get_if<Hello_message>(&*decoded.message)) {
        // The credential in this decoding is no longer needed: receive_hello authenticates the
        // hello from the raw bytes again.
        secure_wipe(hello->credential);
        return std::nullopt;
    }
    auto const* const request = std::get_if<Request_message>(&*decoded.message);
    if (!request || request->operation != "connection.handover"_L1)
        return std::nullopt;
    return *request;
}

} // namespace

// Before the hello, a message is either a handover request or is taken for the hello, and bytes
// that do not decode also go to receive_hello to be refused there. After the hello only requests
// are allowed; anything else, a second hello included, closes the connection.
void Desktop_peer_connection::receive(QByteArray const& message)
{
    if (!m_hello) {
        if (std::optional<Request_message> const request = handover_request(message))
            receive_request(*request);
        else
            receive_hello(message);
        return;
    }
    Decode_result const decoded = decode_message(message, Message_size_class::standard);
    if (!decoded.message || message_kind(*decoded.message) != Message_kind::request) {
        close(u"invalid_protocol_message"_s);
        return;
    }
    receive_request(std::get<Request_message>(*decoded.message));
}

// Authenticates the hello and picks the reply: a probe gets only a notice, a candidate a welcome
// without a snapshot, any other accepted device the scripted welcome, and a refused one a close
// with the reason.
void Desktop_peer_connection::receive_hello(QByteArray const& message)
{
    std::optional<Pairing_test_hello> entry = m_peer.desktop().authenticate_hello(message);
    if (!entry) {
        close(u"invalid_protocol_message"_s);
        return;
    }
    bool const accepted = entry->authentication.device.has_value();
    std::optional<Response_message> probed;
    if (accepted) {
        // The notice key and the probe notice both need the credential, so they are made before it
        // is wiped below, although the notice is sent later.
        m_notice_key = connection_notice_key(entry->hello.credential);
        m_probe = entry->hello.connection_attempt
            && entry->hello.connection_attempt->intent == Connection_intent::probe;
        if (m_probe)
            probed = probed_notice_for(entry->hello, m_peer.installation_id());
    }
    // m_hello lives as long as the connection, so the credential is wiped before the entry moves
    // into it. The move in turn comes before the sends, because send_welcome reads the phone's
    // capability offers from m_hello.
    secure_wipe(entry->hello.credential);
    m_hello = std::move(entry);
    // A probe ends here without a welcome: m_welcomed stays false and the owning stream does not
    // change.
    if (probed) {
        send_response(*probed);
    } else if (accepted && m_candidate) {
        // The candidate joins the stream the owner's connection left off; its state comes after
        // the promote.
        Desktop_welcome_script script;
        // Only the fault and the ownership version are carried over. A scripted stream id or next
        // mutation sequence stays in the peer's script and does not touch the ledger the candidate
        // is to continue.
        script.fault = m_peer.welcome_script.fault;
        script.ownership_version = m_peer.welcome_script.ownership_version;
        script.snapshot = false;
        send_welcome(script);
    } else if (accepted) {
        send_welcome(m_peer.welcome_script);
    } else {
        bool const revoked =
            m_hello->authentication.error.code == Pairing_error_code::credential_revoked;
        close(revoked ? u"revoked"_s : u"authentication_failed"_s);
    }
    // The hook also runs after a refused hello and after a probe, so it has to check
    // authenticated() if that matters to it. Candidates skip it.
    if (m_peer.after_hello && !m_candidate)
        m_peer.after_hello(*this);
}

// Offers the request to the answerers in a fixed order: handover, session actions, session
// restarts, push registration, the mutation ledger, and last the plain answer set for the
// operation. The first that takes it ends the search.
void Desktop_peer_connection::receive_request(Request_message const& request)
{
    // Recorded before anything is answered, so requests that are left without an answer on purpose
    // still count in wait_for_requests and requests_of.
    m_requests.append(request);
    if (request.operation == "connection.handover"_L1) {
        receive_handover(request);
        return;
    }
    // The mutation stays open from here until send_response removes it. owner_settled reads this
    // set, so a mutation that never gets its answer holds back a promote while the connection is
    // open.
    if (request.mutation_sequence)
        m_unanswered_mutations.insert(request.request_id);
    // These helpers return true when they have dealt with the request, which may mean deliberate
    // silence, and false to pass it on.
    if (m_peer.session_actions.enabled && answer_session_actions(request))
        return;
    if (m_peer.session_restarts.enabled && answer_session_restart_status(request))
        return;
    if (m_peer.push_registrations.enabled && answer_push_configuration(request))
        return;
    if (request.mutation_sequence) {
        bool cut = false;
        bool held = false;
        std::optional<Response_message> const response =
            m_peer.take_mutation(request, &cut, &held, this);
        // The cut comes before the response is looked at: with apply_then_cut there is a response,
        // but the phone must see only the close.
        if (cut)
            close(u"server_shutdown"_s);
        else if (response && held)
            m_held_answers.append(*response);
        else if (response)
            send_response(*response);
        return;
    }
    answer_as(request, m_peer.answer_for(request.operation));
}

// Turns a scripted answer into a response. The kind none sends nothing, which leaves the request
// open on the phone's side.
void Desktop_peer_connection::answer_as(
    Request_message const& request, Desktop_operation_answer const& answer)
{
    if (answer.kind == Desktop_operation_answer::Kind::none)
        return;
    Response_message response;
    response.request_id = request.request_id;
    switch (answer.kind) {
    case Desktop_operation_answer::Kind::result:
        response.ok = true;
        response.result = answer.result;
        break;
    case Desktop_operation_answer::Kind::error:
        response.error = answer.error;
        break;
    // A follow answer repeats the request's arguments and adds a generation taken from the peer,
    // written as decimal text.
    case Desktop_operation_answer::Kind::follow:
        response.ok = true;
        response.result = request.arguments;
        response.result.insert("generation"_L1, QString::number(m_peer.next_follow_generation()));
        break;
    case Desktop_operation_answer::Kind::command:
        response.ok = true;
        response.result = command_answer(request, answer);
        break;
    case Desktop_operation_answer::Kind::none:
        break;
    }
    send_response(response);
}

void Desktop_peer_connection::receive_handover(Request_message const& request)
{
    std::optional<Handover_control> const control = decode_handover_control(request.arguments);
    // Only a prepare that comes before the hello makes the connection a candidate. The mark holds
    // even if the script answers the prepare with an error, and it changes what receive_hello
    // sends and whether the welcome takes ownership.
    if (control && control->action == Handover_action::prepare && !m_hello)
        m_candidate = true;
    Desktop_handover_script const& script = m_peer.handover_script;
    std::optional<Desktop_operation_answer> scripted;
    if (control) {
        switch (control->action) {
        case Handover_action::prepare:
            scripted = script.prepare;
            break;
        case Handover_action::status:
            scripted = script.status;
            break;
        case Handover_action::promote:
            scripted = script.promote;
            break;
        }
    }
    // A scripted answer stands in place of answer_handover, with all its effects. A scripted
    // promote therefore reports success without moving the ownership or sending a snapshot.
    if (scripted)
        answer_as(request, *scripted);
    else
        answer_handover(request);
}

// Carries out the handover by the peer's state: prepare acknowledges, status reports the
// authority, and promote tries to move ownership to this connection's stream. Returns false if a
// message could not be sent, not if the request was refused.
bool Desktop_peer_connection::answer_handover(Request_message const& request)
{
    std::optional<Handover_control> const control = decode_handover_control(request.arguments);
    Response_message response;
    response.request_id = request.request_id;
    // The response starts as a refusal, and the branches that accept the request clear the error.
    // A prepare after the hello, or a status or promote on a connection that is no welcomed
    // candidate, keeps it.
    response.error = Response_error { u"invalid_message"_s,
        u"The handover request does not fit this connection."_s };
    bool const welcomed_candidate = m_candidate && m_welcomed && m_hello;
    bool promoted = false;
    if (!control) {
        response.error->message = u"The handover request does not decode."_s;
    } else if (control->action == Handover_action::prepare) {
        if (!m_hello) {
            response.error.reset();
            response.ok = true;
            response.result = encode_handover_control({ Handover_action::prepare, std::nullopt });
        }
    } else if (welcomed_candidate && control->action == Handover_action::status) {
        response.error.reset();
        response.ok = true;
        response.result = encode_handover_authority(handover_authority());
    } else if (welcomed_candidate && control->action == Handover_action::promote) {
        Handover_authority const& named = *control->authority;
        response.error.reset();
        // A promote has to name the stream that owns the connection now; otherwise the candidate
        // decided on old knowledge and is told so.
        if (named.owner_stream_id != m_peer.owner_stream_id()) {
            response.error = Response_error { u"handover_stale_owner"_s,
                u"Another stream owns the connection."_s };
        } else {
            // A promote of the stream that already owns the connection only repeats the answer.
            promoted = named.owner_stream_id != m_welcome.stream_id && m_peer.owner_settled()
                && named.next_mutation_sequence == m_peer.next_mutation_sequence();
            // Ownership moves only if the old owner is settled and the sequences agree. With the
            // ledger at 8, a promote naming 7 leaves the owner as it is; the answer is still ok,
            // but its authority names the old owner and is not committed.
            if (promoted)
                m_peer.set_owner_stream_id(m_welcome.stream_id);
            response.ok = true;
            // Read after the owner was set, so that a successful promote reports itself as
            // committed.
            response.result = encode_handover_authority(handover_authority());
        }
    }
    // The answer goes out before the snapshot, so the candidate learns that it owns the connection
    // before the state arrives.
    if (!send_response(response))
        return false;
    if (!promoted || !m_peer.handover_script.snapshot_after_promote)
        return true;
    return send_snapshot(m_peer.state, m_peer.welcome_script.snapshot_script);
}

// Describes the ownership as seen from this connection: the same peer state gives committed on the
// owning stream and not committed on another.
Handover_authority Desktop_peer_connection::handover_authority() const
{
    Handover_authority authority;
    authority.credential_id = m_hello ? m_hello->hello.credential_id : QString();
    authority.instance_epoch = m_peer.instance_epoch();
    authority.owner_stream_id = m_peer.owner_stream_id();
    // The scripted offset changes only the reported number and leaves the ledger alone. The sum is
    // unsigned, so a negative offset wraps round and subtracts: 5 with an offset of -1 reports 4.
    authority.next_mutation_sequence =
        m_peer.next_mutation_sequence() + std::uint64_t(m_peer.handover_script.sequence_offset);
    authority.settled = m_peer.owner_settled();
    // The owner is empty until a welcome has set one in this epoch, and m_welcome is empty before
    // a welcome was prepared. Without the first test two empty ids would count as a match.
    authority.committed =
        !authority.owner_stream_id.isEmpty() && authority.owner_stream_id == m_welcome.stream_id;
    return authority;
}

// Answers the reading and the submitting of session actions from the script, past take_mutation
// but on the same sequence numbers. Returns false for other operations and for a submit without a
// mutation sequence.
bool Desktop_peer_connection::answer_session_actions(Request_message const& request)
{
    Desktop_session_actions const& actions = m_peer.session_actions;
    std::uint64_t const next = m_peer.next_mutation_sequence();
    Response_message response;
    response.request_id = request.request_id;
    if (request.operation == "sessions.actions.read"_L1) {
        response.ok = true;
        response.result = { { "next_mutation_sequence"_L1, QString::number(next) },
            { "targets"_L1, actions.targets } };
        // A read may ask about one earlier mutation; its outcome is then looked up under the
        // parsed number. Without that argument the answer has no operation member.
        QString const checked = request.arguments.value("mutation_sequence"_L1).toString();
        if (!checked.isEmpty())
            response.result.insert("operation"_L1, actions.operations.value(checked.toULongLong()));
    } else if (request.operation == "sessions.actions.submit"_L1 && request.mutation_sequence) {
        // With neither a result nor an error set, the submit is taken but left open: nothing is
        // logged, the sequence stays, and the mutation remains unanswered.
        if (!actions.submit_result && !actions.submit_error)
            return true;
        response.mutation_sequence = request.mutation_sequence;
        // A sequence below the next one is a repeat, and a repeat is not logged as applied again.
        if (*request.mutation_sequence >= next)
            m_peer.log_applied(*request.mutation_sequence, request.operation, this);
        // The maximum keeps the sequence from going back. With 5 expected, a submit of 5 leads to
        // 6, a repeat of 3 leaves 5, and a submit of 7 is accepted and leads to 8.
        m_peer.set_next_mutation_sequence(std::max(next, *request.mutation_sequence + 1));
        response.next_mutation_sequence = m_peer.next_mutation_sequence();
        response.ok = actions.submit_result.has_value();
        if (actions.submit_result)
            response.result = *actions.submit_result;
        else
            response.error = actions.submit_error;
        // The override changes only what the phone is told. Without a scripted pair both numbers
        // are left out of the answer, while the ledger has already moved on.
        if (actions.override_submit_sequences) {
            response.mutation_sequence.reset();
            response.next_mutation_sequence.reset();
            if (actions.submit_sequences) {
                response.mutation_sequence = actions.submit_sequences->first;
                response.next_mutation_sequence = actions.submit_sequences->second;
            }
        }
    } else {
        return false;
    }
    send_response(response);
    return true;
}

bool Desktop_peer_connection::answer_session_restart_status(Request_message const& request)
{
    Desktop_session_restarts& restarts = m_peer.session_restarts;
    if (request.operation == "sessions.restart"_L1) {
        // The restart is remembered by its request id before it is answered, so a status query can
        // find it even if the answer never reaches the phone.
        restarts.taken.append(request.request_id);
        return false; // answered as set for the operation
    }
    if (request.operation != "sessions.restart.status"_L1)
        return false;
    // Taken without an answer, so the phone keeps waiting for the status.
    if (restarts.hold_status)
        return true;
    Response_message response;
    response.request_id = request.request_id;
    response.ok = true;
    // Queued statuses come first and are used up one at a time. After that a restart this peer has
    // seen gets the common outcome, and an id it has not seen is unknown.
    if (!restarts.statuses.isEmpty())
        response.result = restarts.statuses.takeFirst();
    else if (restarts.taken.contains(request.arguments.value("request_id"_L1).toString()))
        response.result = restarts.outcome;
    else
        response.result = { { "state"_L1, u"unknown"_s } };
    send_response(response);
    return true;
}

// Takes push registration requests: a queued answer first, else a small registration service of
// its own. Its state belongs to the peer, so an id reserved on one connection can be configured on
// another.
bool Desktop_peer_connection::answer_push_configuration(Request_message const& request)
{
    if (request.operation != "notifications.push.configure"_L1)
        return false;
    Desktop_push_registrations& push = m_peer.push_registrations;
    std::optional<Push_configuration> const configuration =
        decode_push_configuration(request.arguments);
    // A configuration that does not decode is recorded as a default one, so the list keeps one
    // entry for each request.
    push.received.append(configuration.value_or(Push_configuration {}));
    // Each request uses up one queued entry, and an entry without an answer means the ordinary
    // handling. A queue of an empty entry and then an error lets the first request through and
    // fails the second.
    if (!push.scripted.isEmpty()) {
        std::optional<Desktop_operation_answer> const scripted = push.scripted.takeFirst();
        if (scripted) {
            answer_as(request, *scripted);
            return true;
        }
    }
    Response_message response;
    response.request_id = request.request_id;
    if (!configuration) {
        response.error = Response_error { u"invalid_arguments"_s, u"Invalid configuration."_s };
        send_response(response);
        return true;
    }
    response.ok = true;
    qint64 const expires_at = QDateTime::currentSecsSinceEpoch() + push.lifetime_seconds;
    switch (configuration->action) {
    case Push_action::reserve: {
        // The registration id is the SHA-256 of 32 random bytes written as 64 hex digits, so ids
        // differ between reservations.
        QByteArray random(32, '\0');
        QRandomGenerator::system()->generate(random.begin(), random.end());
        QString const id = QString::fromLatin1(
            QCryptographicHash::hash(random, QCryptographicHash::Sha256).toHex());
        push.reserved.append(id);
        push.secret_hashes.insert(id, configuration->revoke_secret_hash);
        response.result = { { "version"_L1, 1 }, { "status"_L1, u"reserved"_s },
            { "registration_id"_L1, id }, { "revoke_endpoint"_L1, push.revoke_endpoint.toString() },
            { "expires_at"_L1, expires_at } };
        break;
    }
    case Push_action::configure:
        // Only an id handed out by an earlier reserve can be configured. Any other is refused as
        // revoked, with ok set back to false because it was set before the switch.
        if (!push.reserved.contains(configuration->registration_id)) {
            response.ok = false;
            response.error = Response_error { u"revoked"_s, u"Unknown registration."_s };
            break;
        }
        response.result = { { "version"_L1, 1 }, { "status"_L1, u"registered"_s },
            { "registration_id"_L1, configuration->registration_id },
            { "revoke_endpoint"_L1, push.revoke_endpoint.toString() },
            { "expires_at"_L1, expires_at } };
        break;
    case Push_action::disable:
        // Disabling only answers. The id stays in the reserved list, so a later configure with it
        // succeeds.
        response.result = { { "version"_L1, 1 }, { "status"_L1, u"disabled"_s } };
        break;
    }
    send_response(response);
    return true;
}

bool Desktop_peer_connection::send_message(Companion_message const& message)
{
    return send_raw(desktop_bytes(message));
}

// Sends bytes as they are, without looking at their content, so malformed messages can be sent
// through it too. Empty input is refused, since it stands for a failed encoding.
bool Desktop_peer_connection::send_raw(QByteArray const& bytes)
{
    return !bytes.isEmpty() && m_channel->send_application_message(bytes);
}

// Sends JSON text of exactly the given length. The frame takes 27 bytes before the padding and 2
// after it, so 100 bytes need 71 of padding, and a length below 29 is refused. It goes past
// desktop_bytes, whose encoding and decoding steps could reject the size.
bool Desktop_peer_connection::send_oversized(qsizetype bytes)
{
    QByteArray text(R"({"kind":"event","padding":")");
    QByteArray const end(R"("})");
    if (bytes < text.size() + end.size())
        return false;
    text.append(QByteArray(bytes - text.size() - end.size(), 'x'));
    return send_raw(text + end);
}

// Builds the welcome from the phone's offers, the peer's state and the script, stores it as the
// basis of later messages, and sends it with the snapshot unless the script or a fault says
// otherwise. Calling it again starts a new stream on the same connection.
bool Desktop_peer_connection::send_welcome(Desktop_welcome_script const& script)
{
    Capability_version_offers const offers =
        m_hello ? m_hello->hello.capability_versions : Capability_version_offers {};
    // Unless the peer has offers of its own, the desktop offers just what the phone offered, so
    // the two sides agree on whatever the phone knows.
    Capability_version_offers const desktop_offers = m_peer.capability_offers.value_or(offers);
    QSet<QString> supported;
    for (auto it = desktop_offers.cbegin(); it != desktop_offers.cend(); ++it)
        supported.insert(it.key());

    Welcome_message welcome;
    welcome.installation_id = m_peer.installation_id();
    welcome.instance_epoch = m_peer.instance_epoch();
    welcome.stream_id = script.stream_id.isEmpty() ? fresh_identity() : script.stream_id;
    // A scripted sequence is used once and then cleared in the peer's script. Otherwise each
    // reconnect would set the ledger back. The script may be that very object, so the value is
    // read before the reset.
    if (script.next_mutation_sequence) {
        m_peer.set_next_mutation_sequence(*script.next_mutation_sequence);
        m_peer.welcome_script.next_mutation_sequence.reset();
    }
    welcome.next_mutation_sequence = m_peer.next_mutation_sequence();
    welcome.server_time_ms = QDateTime::currentMSecsSinceEpoch();
    welcome.capability_versions = select_capability_versions(
        offers, desktop_offers, supported, m_peer.granted_capabilities.value_or(supported));
    // Applied after the selection, so it overrides what was negotiated: 0 removes the capability,
    // and any other number is sent whether or not the phone offered it.
    if (script.ownership_version) {
        if (*script.ownership_version == 0)
            welcome.capability_versions.remove(u"connection.ownership"_s);
        else
            welcome.capability_versions.insert(
                u"connection.ownership"_s, *script.ownership_version);
    }
    switch (script.fault) {
    case Desktop_welcome_fault::other_installation:
        welcome.installation_id = desktop_peer_identity(1, 99);
        break;
    case Desktop_welcome_fault::outside_offer: {
        // Another capability than the ownership one, whose version a phone checks on its own.
        auto offer = offers.cbegin();
        while (offer != offers.cend()
            && (offer.key() == u"connection.ownership"_s || offer.value().isEmpty()))
            ++offer;
        // If the phone offered nothing usable here, a capability is added that is missing from
        // those offers. Otherwise the first usable one gets a version one above the highest
        // offered: an offer of 1 and 2 is answered with 3.
        if (offer == offers.cend()) {
            welcome.capability_versions.insert(u"sessions.read"_s, 1);
        } else {
            QList<int> const& versions = offer.value();
            welcome.capability_versions.insert(
                offer.key(), *std::max_element(versions.cbegin(), versions.cend()) + 1);
        }
        break;
    }
    case Desktop_welcome_fault::none:
    case Desktop_welcome_fault::silence:
    case Desktop_welcome_fault::other_kind:
        break;
    }
    // Stored before it is sent, because events, parts and handover answers take their epoch and
    // stream id from it. With the silence fault they still have a stream to name, although the
    // phone never saw it.
    m_welcome = welcome;
    // A welcome opens a new stream, so events count from 1 again, and parts held back for the
    // earlier stream are dropped.
    m_next_event_sequence = 1;
    m_held_parts.clear();
    switch (script.fault) {
    // Sending nothing is what was asked for, so it counts as success. Both this fault and the next
    // return before m_welcomed is set, so the owner does not change.
    case Desktop_welcome_fault::silence:
        return true;
    case Desktop_welcome_fault::other_kind:
        return send_event(u"sessions.upserted"_s, QJsonObject { { "sessions"_L1, QJsonArray {} } });
    default:
        break;
    }
    if (!send_message(Companion_message(welcome)))
        return false;
    m_welcomed = true;
    // An ordinary connection owns the stream as soon as its welcome is sent. A candidate gets
    // there only by a promote in answer_handover.
    if (!m_candidate)
        m_peer.set_owner_stream_id(welcome.stream_id);
    if (script.fault != Desktop_welcome_fault::none || !script.snapshot)
        return true;
    return send_snapshot(m_peer.state, script.snapshot_script);
}

// Sends the state as one series of numbered parts over four collections. It relies on m_welcome
// for the epoch, the stream and the selected versions, so a welcome has to be prepared first.
bool Desktop_peer_connection::send_snapshot(
    Desktop_peer_state const& state, Desktop_snapshot_script const& script)
{
    int const repositories_version = m_welcome.capability_versions.value(u"repositories.read"_s, 0);
    int const usage_version = m_welcome.capability_versions.value(u"usage.read"_s, 0);
    // A collection whose capability was not selected is sent as one empty part without a
    // capability. ignore_selection sends its records all the same.
    bool const repositories = repositories_version > 0 || script.ignore_selection;
    bool const usage = usage_version > 0 || script.ignore_selection;

    std::optional<QJsonValue> repositories_capability;
    std::optional<QJsonValue> usage_capability;
    // When the selection is ignored the version may be 0, so the envelope is given at least
    // version 1.
    if (repositories)
        repositories_capability = state.repositories_capability.value_or(
            repository_capability_envelope({}, std::max(repositories_version, 1)));
    if (usage)
        usage_capability = state.usage_capability.value_or(usage_capability_envelope(
            Usage_capability_state::ready, 1, QString(), std::max(usage_version, 1)));

    // The split entries 0 to 3 follow this order of the collections. Each collection gives at
    // least one part, so a snapshot has four or more.
    QList<Snapshot_part_message> parts;
    parts << collection_parts(Snapshot_collection::sessions, state.sessions, script.split[0], {});
    parts << collection_parts(Snapshot_collection::repositories,
        repositories ? state.repositories : QJsonArray {}, script.split[1],
        repositories_capability);
    parts << collection_parts(Snapshot_collection::accounts, usage ? state.accounts : QJsonArray {},
        script.split[2], usage_capability);
    parts << collection_parts(Snapshot_collection::launchers,
        usage ? state.launchers : QJsonArray {}, script.split[3], usage_capability);

    m_held_parts.clear();
    std::int64_t const now = QDateTime::currentMSecsSinceEpoch();
    for (qsizetype i = 0; i < parts.size(); ++i) {
        // The index and count run over all the collections together, so they can be filled in only
        // now that the whole list exists.
        Snapshot_part_message& part = parts[i];
        part.instance_epoch =
            script.wrong_epoch_part == i ? desktop_peer_identity(2, 99) : m_welcome.instance_epoch;
        part.stream_id = m_welcome.stream_id;
        part.server_time_ms = now;
        part.part_index = i;
        part.part_count = parts.size();
        QByteArray bytes = desktop_bytes(Companion_message(part));
        // A failure here or in the send ends the series midway; parts already sent are not taken
        // back.
        if (bytes.isEmpty())
            return false;
        // From the given part on, the encoded bytes are kept for send_held_parts. With four parts
        // and a pause at 2, parts 0 and 1 go out now and 2 and 3 wait, with the count of 4 already
        // announced.
        if (script.pause_at_part && i >= *script.pause_at_part) {
            m_held_parts.push_back(std::move(bytes));
            continue;
        }
        if (!send_raw(bytes))
            return false;
    }
    return true;
}

bool Desktop_peer_connection::send_held_parts()
{
    // The list is emptied before sending, so a second call sends nothing and returns true. Sending
    // stops at the first failure, and the parts after it are lost.
    std::vector<QByteArray> const held = std::exchange(m_held_parts, {});
    return std::all_of(
        held.cbegin(), held.cend(), [this](QByteArray const& bytes) { return send_raw(bytes); });
}

// Stamps the event with the epoch, stream and next sequence of the current welcome unless an
// override names others, and passes it on for encoding.
bool Desktop_peer_connection::send_event(QString const& name, QJsonObject const& payload,
    QByteArray const& binary_payload, Desktop_event_overrides const& overrides)
{
    Event_message event;
    event.instance_epoch = overrides.instance_epoch.value_or(m_welcome.instance_epoch);
    event.stream_id = overrides.stream_id.value_or(m_welcome.stream_id);
    event.sequence = overrides.sequence.value_or(m_next_event_sequence);
    event.name = name;
    event.payload = payload;
    event.binary_payload = binary_payload;
    // Counting goes on from the number used, even an overridden one: after an event sent as 10 the
    // next is 11. The highest value is not counted past, as the addition would wrap to 0. The
    // count moves on even if the send then fails.
    if (event.sequence < std::numeric_limits<std::uint64_t>::max())
        m_next_event_sequence = event.sequence + 1;
    return send_message(Companion_message(event));
}

// The connection's answers pass through here, which keeps the set of open mutations right for
// owner_settled. The entry is removed even if the send fails.
bool Desktop_peer_connection::send_response(Response_message const& response)
{
    m_unanswered_mutations.remove(response.request_id);
    return send_message(Companion_message(response));
}

bool Desktop_peer_connection::send_repositories(
    QJsonArray const& records, Repository_collection_state const& state)
{
    int const version = m_welcome.capability_versions.value(u"repositories.read"_s, 0);
    return send_event(u"repositories.replaced"_s,
        QJsonObject { { "server_time_ms"_L1, QDateTime::currentMSecsSinceEpoch() },
            { "capability"_L1, repository_capability_envelope(state, std::max(version, 1)) },
            { "repositories"_L1, records } });
}

bool Desktop_peer_connection::send_installation_name(
    QString const& name, QString const& profile_name)
{
    return send_event(u"installation.name"_s, encode_installation_name_payload(name, profile_name));
}

// Sends the answers that a hold script kept back; their mutations were already applied when they
// arrived. Until this call they keep owner_settled false.
bool Desktop_peer_connection::release_held_answers()
{
    bool sent = true;
    for (Response_message const& response : std::exchange(m_held_answers, {}))
        sent = send_response(response) && sent;
    return sent;
}

// Sends one canvas frame as an event: the encoded object as payload, and the frame bytes with the
// row coverage as the binary part.
bool Desktop_peer_connection::send_canvas_frame(Terminal_canvas_event_payload const& payload,
    QByteArray const& row_coverage, canvas_samples::Canvas_versions const& versions)
{
    canvas_samples::Encoded_payload encoded = canvas_samples::encode_payload(payload, versions);
    if (!encoded.error.ok())
        return false;
    // Mouse input and selection are added to the encoded object here, and only if the frame has
    // them; the word query depends on the selection being there.
    if (payload.frame.mouse_input)
        encoded.object.insert("mouse_input"_L1,
            QJsonObject { { "version"_L1, payload.frame.mouse_input->version },
                { "source"_L1,
                    corvantic::terminal_mouse::encode_source(
                        payload.frame.mouse_input->source) } });
    if (payload.frame.selection) {
        encoded.object.insert("selection"_L1,
            kzr_terminal::touch_selection_codec::encode_frame(*payload.frame.selection));
        if (payload.frame.selection->word_query)
            encoded.object.insert("word_query"_L1,
                kzr_terminal::touch_selection_codec::word_query_marker(
                    *payload.frame.selection->word_query));
    }
    return send_event(u"session_log.terminal_canvas"_s, encoded.object,
        encode_terminal_canvas_binary_payload({ encoded.frame, row_coverage }));
}

// Sends an image record in as many events as the transfer needs and returns the token of the
// record. An empty string means that a send failed, possibly after some chunks had gone out.
QString Desktop_peer_connection::send_images(Terminal_images const& images, int row_limit,
    Terminal_canvas_event_payload const& canvas, QString const& event_name)
{
    Terminal_images_transfer transfer;
    // The identifiers come from the canvas, which ties the images to that session, surface and
    // generation.
    transfer.session_id = canvas.session_id;
    transfer.generation = canvas.generation;
    transfer.runtime_generation = canvas.runtime_generation;
    transfer.surface_id = canvas.surface_id;
    transfer.record = encode_terminal_images(images, row_limit);
    transfer.token = terminal_images_token(transfer.record);
    QString const token = transfer.token;
    while (!transfer.complete()) {
        if (!send_event(event_name, transfer.next_payload(), transfer.next_chunk_bytes()))
            return {};
        transfer.advance();
    }
    return token;
}

// Sends a connection notice for the attempt named in the phone's hello. Without a hello there is
// neither an attempt nor a credential id to name, so nothing is sent.
bool Desktop_peer_connection::send_notice(
    Connection_notice_kind kind, Desktop_notice_overrides const& overrides)
{
    if (!m_hello)
        return false;
    Connection_notice notice;
    notice.installation_id = overrides.installation_id.value_or(m_peer.installation_id());
    notice.credential_id = overrides.credential_id.value_or(m_hello->hello.credential_id);
    // The epoch the phone was welcomed with is preferred, so a notice sent after the peer changed
    // its epoch still fits the connection. A probe has no welcome and gets the peer's current
    // epoch.
    notice.instance_epoch =
        m_welcome.instance_epoch.isEmpty() ? m_peer.instance_epoch() : m_welcome.instance_epoch;
    notice.attempt = m_hello->hello.connection_attempt.value_or(Connection_attempt {});
    if (overrides.attempt_id)
        notice.attempt.attempt_id = *overrides.attempt_id;
    notice.attempt.generation += std::uint64_t(overrides.generation_offset);
    notice.kind = kind;
    // With foreign_key the notice is made under a key derived from another credential, so it does
    // not match the key that belongs to this phone.
    QByteArray key =
        overrides.foreign_key ? connection_notice_key(u"another credential"_s) : m_notice_key;
    Response_message const response = make_connection_notice(notice, key);
    if (overrides.foreign_key)
        secure_wipe(key);
    return send_response(response);
}

void Desktop_peer_connection::close(QString const& reason)
{
    m_channel->close(reason);
}

void Desktop_peer_connection::abort()
{
    m_channel->abort();
}

// Counts the requests since the connection began, answered or not, so waiting for one more needs a
// number one higher than the last.
bool Desktop_peer_connection::wait_for_requests(qsizetype count) const
{
    return testing::run_until([this, count] { return m_requests.size() >= count; });
}

bool Desktop_peer_connection::wait_for_close() const
{
    return testing::run_until([this] { return m_closed; });
}

namespace {

Pairing_test_desktop_settings desktop_settings(Desktop_peer_settings const& settings)
{
    Pairing_test_desktop_settings desktop;
    desktop.storage_root = settings.storage_root;
    desktop.installation_id = settings.installation_id;
    desktop.plain_websocket = settings.plain_websocket;
    desktop.listen_address = settings.listen_address;
    return desktop;
}

} // namespace

Desktop_peer::Desktop_peer(Desktop_peer_settings settings)
    : m_desktop(desktop_settings(settings))
    , m_instance_epoch(fresh_identity())
{
    m_desktop.set_companion_handler(
        [this](std::unique_ptr<Local_server_application_channel> channel) {
            // Connections are added in order of arrival, relay ones included, and stay after they
            // close. The numbers that wait_for_connection takes therefore keep their meaning.
            m_connections.push_back(
                std::make_unique<Desktop_peer_connection>(*this, std::move(channel)));
        });
}

// The relay callbacks and the companion handler all capture this object, so both are taken away
// before the members they use are destroyed.
Desktop_peer::~Desktop_peer()
{
    stop_relay();
    m_desktop.set_companion_handler({});
}

// Issues an ordinary credential first and then adds what a phone needs for the relay: the binding,
// the keys, the reconnect secret and the locator port. A failure in the second half returns
// nothing, although the pairing authority has already committed the device.
std::optional<Stored_client_credential> Desktop_peer::issue_relay_credential(
    QSet<QString> const& scope, QUrl const& relay_url, QUrl const& authority, QString* error)
{
    std::optional<Stored_client_credential> credential = issue_credential(scope, {}, error);
    if (!credential)
        return std::nullopt;
    Pairing_test_relay_settings const& relay = m_desktop.relay;
    Relay_pairing_capability capability;
    capability.binding = relay.binding;
    capability.binding.relay_url = relay_url;
    capability.credential_id = credential->credential_id;
    capability.capability_scope = credential->capability_scope;
    // The same 32 bytes that issue_credential gives as the device identity, so both parts of the
    // credential name one device.
    capability.device_public_key = QByteArray(32, '\x3c');
    capability.pre_shared_key = Pairing_secret_buffer(relay.pre_shared_key);
    Relay_reconnect_material material;
    // The path is appended as text, so the authority has to come without a trailing slash; with
    // one, the address would hold two in a row.
    material.reconnect_url = QUrl(authority.toString(QUrl::FullyEncoded) + u"/reconnect"_s);
    material.reconnect_secret = Pairing_secret_buffer(relay.reconnect_secret);
    capability.relay_access = encode_relay_reconnect_material(material);
    credential->optional_relay = encode_optional_relay_capability(capability);
    // A joint credential always carries the desktop's discovery port.
    credential->locator = Locator_capability { 1, relay.locator_port };
    if (capability.relay_access.empty() || credential->optional_relay->material.isEmpty()) {
        if (error)
            *error = u"the relay capability does not encode"_s;
        return std::nullopt;
    }
    return credential;
}

// Keeps a desktop waiting on the relay route. The addresses and a new context object are stored
// before join_relay, which depends on them, as does each later rejoin. A second call replaces the
// first.
bool Desktop_peer::serve_relay(testing::Relay_service_stand_in& stand_in, QUrl const& relay_url,
    QSslCertificate const& relay_authority)
{
    stop_relay();
    m_relay_stand_in = &stand_in;
    m_relay_url = relay_url;
    m_relay_authority = relay_authority;
    m_relay_context = std::make_unique<QObject>();
    return join_relay();
}

void Desktop_peer::stop_relay()
{
    // The context object is the receiver of the close handler and of any rejoin already queued, so
    // deleting it cancels both. Connections that are already open stay open.
    m_relay_context.reset();
    m_relay_stand_in = nullptr;
}

// Puts a desktop on the route, either directly or through the in_desktop_network hook. It returns
// false once stop_relay was called.
bool Desktop_peer::join_relay()
{
    if (!m_relay_stand_in || !m_relay_context)
        return false;
    if (!in_desktop_network)
        return open_relay_route();
    bool joined = false;
    // The result is written through a reference to a local variable, so the hook has to run the
    // function before it returns; if it does not call it at all, the join counts as failed.
    in_desktop_network([&] { joined = open_relay_route(); });
    return joined;
}

bool Desktop_peer::open_relay_route()
{
    Pairing_test_relay_settings const& relay = m_desktop.relay;
    Relay_application_channel_settings settings = testing::relay_test_settings(Relay_role::desktop);
    settings.environment = static_cast<std::int32_t>(relay.binding.environment);
    settings.route_id = relay.binding.route;
    settings.binding_label = relay.binding.label;
    settings.peer_installation_id = installation_id();
    auto* const socket = new QWebSocket(QString(), QWebSocketProtocol::VersionLatest);
    auto channel = std::make_unique<Relay_application_channel>(
        socket, std::move(settings), relay.pre_shared_key);
    QObject::connect(channel.get(), &Relay_application_channel::promotion_requested,
        m_relay_stand_in.data(), &testing::Relay_service_stand_in::promote);
    // The next phone needs a desktop on the route again.
    QObject::connect(
        channel.get(), &Companion_application_channel::closed, m_relay_context.get(), [this] {
            // The rejoin is queued rather than done within the signal. restart closes connections
            // while it walks m_connections, and a join in the middle of that walk would add to the
            // vector and could invalidate the iterator.
            QMetaObject::invokeMethod(
                m_relay_context.get(), [this] { join_relay(); }, Qt::QueuedConnection);
        });
    Relay_websocket_request request;
    request.url = m_relay_url;
    request.route_token = testing::Relay_service_stand_in::route_token();
    request.role = Relay_role::desktop;
    request.additional_ca_certificates = { m_relay_authority };
    if (!open_relay_websocket(*socket, request, nullptr))
        return false;
    // Reached only when the open call succeeded, so failed attempts are not counted. The
    // connection made next starts the channel in its constructor, which is why it comes after the
    // open.
    ++m_relay_joins;
    m_connections.push_back(std::make_unique<Desktop_peer_connection>(*this, std::move(channel)));
    return true;
}

// Port 0 means the listener's own port. Another port leads the phone to the same host by a
// different door, such as a forwarder in between.
QUrl Desktop_peer::endpoint(quint16 port) const
{
    QUrl url = m_desktop.companion_endpoint();
    if (port != 0)
        url.setPort(port);
    return url;
}

Companion_websocket_target Desktop_peer::target(QUrl const& endpoint) const
{
    return m_desktop.target(endpoint.isEmpty() ? this->endpoint() : endpoint);
}

// Runs the whole pairing in one go: open a window, prepare the credential with its secret, and
// commit it. The first step that fails ends the run with that step's message.
std::optional<Stored_client_credential> Desktop_peer::issue_credential(
    QSet<QString> const& scope, QUrl const& endpoint, QString* error)
{
    Companion_pairing_authority& authority = m_desktop.authority();
    Pairing_error refusal;
    // The lambda reads refusal by reference, so it reports whatever the latest step put there. The
    // error pointer may be null.
    auto const fail = [&] {
        if (error)
            *error = refusal.message;
        return std::nullopt;
    };
    std::optional<Pairing_window_grant> const grant =
        authority.begin_pairing_window(scope, &refusal, Pending_pairing_policy::replace_pending);
    if (!grant)
        return fail();
    Pairing_request request;
    request.installation_id = installation_id();
    request.source_address = u"127.0.0.1"_s;
    request.pairing_secret = grant->pairing_secret;
    request.device_label = u"Pixel of Ada"_s;
    request.capability_scope = scope;
    request.optional_relay_version = requests_optional_relay(scope) ? 1 : 0;
    request.device_identity =
        Paired_device_identity { QByteArray(32, '\x3c'), Paired_device_carrier::local };
    std::optional<Prepared_device_credential> const prepared =
        authority.prepare_device_credential(request, &refusal);
    if (!prepared)
        return fail();
    // For a scope that asks for the relay, the activation is completed before the commit below.
    if (requests_optional_relay(scope))
        authority.complete_relay_credential_activation(prepared->device.credential_id);
    // Authenticating for the first time is what turns the pending device into a committed one, so
    // that the phone's hello later finds it paired.
    Credential_authentication const committed = authority.authenticate_or_commit_pending(
        prepared->device.credential_id, prepared->credential);
    if (!committed.device) {
        refusal = committed.error;
        return fail();
    }
    Stored_client_credential credential;
    credential.credential_id = prepared->device.credential_id;
    credential.credential = prepared->credential;
    // The scope is taken from the committed device, not from the request, so the credential states
    // what was granted.
    credential.capability_scope = committed.device->capability_scope;
    credential.endpoint = endpoint.isEmpty() ? this->endpoint() : endpoint;
    credential.installation_id = installation_id();
    credential.leaf_certificate_sha256 = m_desktop.leaf_certificate_sha256();
    return credential;
}

// Issues a new credential for the endpoint and packs it with the current epoch. A descriptor
// fetched before a restart therefore names the old epoch.
std::optional<Loopback_endpoint_descriptor> Desktop_peer::loopback_descriptor(
    QSet<QString> const& scope, quint16 port, QString* error)
{
    std::optional<Stored_client_credential> credential =
        issue_credential(scope, endpoint(port), error);
    if (!credential)
        return std::nullopt;
    Loopback_endpoint_descriptor descriptor { credential->endpoint, installation_id(),
        u"Desktop of Ada"_s, m_instance_epoch, credential->credential_id, credential->credential };
    secure_wipe(credential->credential);
    return descriptor;
}

// Changes the epoch under open connections. The ledger and the owner are looked up by epoch, so
// both switch at once, while connections keep the epoch of their welcome.
void Desktop_peer::set_instance_epoch(QString const& instance_epoch)
{
    m_instance_epoch = instance_epoch;
}

// Imitates a desktop that was started again: open connections are closed and the epoch changes. A
// new epoch begins with a fresh ledger and no owner; passing an earlier one brings its ledger and
// owner back.
void Desktop_peer::restart(QString const& instance_epoch)
{
    for (std::unique_ptr<Desktop_peer_connection> const& connection : m_connections) {
        if (!connection->closed())
            connection->close(u"server_shutdown"_s);
    }
    m_instance_epoch = instance_epoch.isEmpty() ? fresh_identity() : instance_epoch;
}

bool Desktop_peer::serve_certificate(std::optional<testing::Tls_test_material> tls)
{
    return m_desktop.listen_again(std::move(tls));
}

// The pointers belong to the peer and are valid as long as it lives.
QList<Desktop_peer_connection*> Desktop_peer::connections() const
{
    QList<Desktop_peer_connection*> connections;
    for (std::unique_ptr<Desktop_peer_connection> const& connection : m_connections)
        connections.append(connection.get());
    return connections;
}

void Desktop_peer::stop_listening()
{
    m_desktop.stop_listening();
}

// Only a responder that could bind is kept. After a failure locator_port gives 0 and
// locator_queries an empty list.
bool Desktop_peer::answer_locator_queries(QHostAddress const& address)
{
    m_locator_responder = std::make_unique<Udp_locator_responder>(
        address, installation_id(), QList<std::uint16_t> { m_desktop.port() });
    if (m_locator_responder->bound())
        return true;
    m_locator_responder.reset();
    return false;
}

std::uint16_t Desktop_peer::locator_port() const
{
    return m_locator_responder ? m_locator_responder->port() : 0;
}

QList<Received_query> Desktop_peer::locator_queries() const
{
    return m_locator_responder ? m_locator_responder->queries() : QList<Received_query> {};
}

// Numbers start at 1, and 0 or less never matches. The wait is for the hello, not just for the
// channel, and a refused hello counts too, so the caller has to check authenticated() where it
// matters.
Desktop_peer_connection* Desktop_peer::wait_for_connection(qsizetype number) const
{
    auto const arrived = [this, number] {
        return qsizetype(m_connections.size()) >= number && number > 0
            && m_connections[std::size_t(number - 1)]->hello();
    };
    return testing::run_until(arrived) ? m_connections[std::size_t(number - 1)].get() : nullptr;
}

std::uint64_t Desktop_peer::next_mutation_sequence() const
{
    // An epoch without a ledger gives the default one, and the lookup does not create an entry.
    return m_ledgers.value(m_instance_epoch).next;
}

void Desktop_peer::set_next_mutation_sequence(std::uint64_t next)
{
    // Moves only the expected number and leaves the retained results alone. Sequences skipped by
    // raising it have no result, so take_mutation refuses them instead of replaying.
    m_ledgers[m_instance_epoch].next = next;
}

// Scripts queue up per operation and are used once each, in the order they were added.
void Desktop_peer::script_mutation(QString const& operation, Desktop_mutation_script script)
{
    m_mutation_scripts[operation].append(std::move(script));
}

qsizetype Desktop_peer::requests_of(QString const& operation) const
{
    qsizetype count = 0;
    for (std::unique_ptr<Desktop_peer_connection> const& connection : m_connections) {
        for (Request_message const& request : connection->requests())
            count += request.operation == operation ? 1 : 0;
    }
    return count;
}

int Desktop_peer::applied_mutations(QString const& operation) const
{
    // Counts what apply_mutation carried out, replays excluded. Submitted session actions go past
    // that function and appear only in the log.
    return m_applied_mutations.value(operation);
}

// Decides what happens to a mutation by the next script for its operation and the ledger of the
// current epoch. An empty result means that nothing is to be answered. The request must carry a
// mutation sequence, which receive_request checks before calling.
std::optional<Response_message> Desktop_peer::take_mutation(Request_message const& request,
    bool* cut, bool* held, Desktop_peer_connection const* connection)
{
    using Kind = Desktop_mutation_script::Kind;
    QList<Desktop_mutation_script>& scripts = m_mutation_scripts[request.operation];
    Desktop_mutation_script const script =
        scripts.isEmpty() ? Desktop_mutation_script {} : scripts.takeFirst();
    *cut = script.kind == Kind::cut_first || script.kind == Kind::apply_then_cut;
    if (held)
        *held = script.kind == Kind::hold;
    // Both kinds return before the ledger is touched, so a retry with the same sequence is applied
    // as if it were the first. With apply_then_cut the mutation is applied and only the answer is
    // lost, so a retry gets the retained result.
    if (script.kind == Kind::cut_first || script.kind == Kind::none)
        return std::nullopt;

    Mutation_ledger& ledger = m_ledgers[m_instance_epoch];
    std::uint64_t const sequence = *request.mutation_sequence;
    Response_message response;
    response.request_id = request.request_id;
    response.mutation_sequence = sequence;
    if (script.kind == Kind::answer) {
        // The script may apply the mutation and still answer something else. The ledger then
        // retains the real result while the phone receives the scripted one. Out of turn, nothing
        // is applied.
        if (script.applied && sequence == ledger.next)
            apply_mutation(request, ledger, connection);
        response.next_mutation_sequence = ledger.next;
        if (script.error.code.isEmpty()) {
            response.ok = true;
            response.result = script.result;
        } else {
            response.error = script.error;
        }
        // The scripted numbers come last, so they replace the true ones in the answer without
        // changing the ledger.
        if (script.mutation_sequence)
            response.mutation_sequence = script.mutation_sequence;
        if (script.next_mutation_sequence)
            response.next_mutation_sequence = script.next_mutation_sequence;
        return response;
    }
    // With 5 expected, 5 is applied, 6 is refused because it would leave a gap, and 3 is replayed
    // if its result was retained or refused if not. The refusal names 5, so the phone can find its
    // place.
    if (sequence > ledger.next || (sequence < ledger.next && !ledger.results.contains(sequence))) {
        response.next_mutation_sequence = ledger.next;
        response.error = Response_error { u"mutation_sequence_mismatch"_s,
            u"The desktop expected another mutation sequence."_s };
        return response;
    }
    if (sequence < ledger.next) {
        // A replay: the retained result, with the ledger's next sequence.
        response = ledger.results.value(sequence);
        // The retained result has no request id, so the id of the retry is put in, and the phone
        // can match the answer to the request it sent last.
        response.request_id = request.request_id;
        response.next_mutation_sequence = ledger.next;
        return response;
    }
    Response_message applied = apply_mutation(request, ledger, connection);
    applied.request_id = request.request_id;
    return applied;
}

// Carries out one mutation in the given ledger: makes the answer, logs it, moves the sequence on
// and retains the result. The caller has already checked that the sequence is the expected one.
Response_message Desktop_peer::apply_mutation(Request_message const& request,
    Mutation_ledger& ledger, Desktop_peer_connection const* connection)
{
    Response_message response;
    response.mutation_sequence = request.mutation_sequence;
    Desktop_operation_answer const answer = answer_for(request.operation);
    // An error set for the operation still uses up the sequence and is retained like a result, so
    // a retry gets the same error again.
    if (answer.kind == Desktop_operation_answer::Kind::error) {
        response.error = answer.error;
    } else {
        // Any other kind counts as success, also for an operation without an answer set. answer_as
        // would leave a plain request of that kind unanswered.
        response.ok = true;
        response.result = answer.result;
    }
    if (answer.kind == Desktop_operation_answer::Kind::command)
        response.result = command_answer(request, answer);
    // One accepted input request may hold several actions. Each is logged under the same sequence,
    // with the stream and the kind of channel that carried it.
    if (response.ok && request.operation == "terminal.input"_L1) {
        for (QJsonValue const& item : request.arguments.value("actions"_L1).toArray())
            m_applied_input.append({ *request.mutation_sequence, item.toObject(),
                connection ? connection->welcome().stream_id : QString(),
                connection && connection->relay() });
    }
    log_applied(*request.mutation_sequence, request.operation, connection);
    ledger.next = *request.mutation_sequence + 1;
    response.next_mutation_sequence = ledger.next;
    // Stored only after the next sequence is filled in, and before the caller adds the request id.
    ledger.results.insert(*request.mutation_sequence, response);
    ++m_applied_mutations[request.operation];
    return response;
}

// Notes which stream carried a mutation and whether it came over the relay, so the order can be
// followed across a handover. Without a connection the stream is empty.
void Desktop_peer::log_applied(
    std::uint64_t sequence, QString const& operation, Desktop_peer_connection const* connection)
{
    m_applied_mutation_log.append(
        { sequence, operation, connection ? connection->welcome().stream_id : QString(),
            connection && connection->relay() });
}

QString Desktop_peer::owner_stream_id() const
{
    return m_owner_streams.value(m_instance_epoch);
}

void Desktop_peer::set_owner_stream_id(QString const& stream_id)
{
    m_owner_streams.insert(m_instance_epoch, stream_id);
}

// Tells whether a promote may move ownership: no open connection holds back an answer, and the
// owner's connections have no mutation still open.
bool Desktop_peer::owner_settled() const
{
    if (handover_script.always_settled)
        return true;
    QString const owner = owner_stream_id();
    return std::none_of(m_connections.cbegin(), m_connections.cend(),
        [&owner](std::unique_ptr<Desktop_peer_connection> const& connection) {
            // A closed connection can no longer deliver its answers, so waiting for it would block
            // the handover forever.
            if (connection->closed())
                return false;
            bool const owners = connection->welcomed() && connection->welcome().stream_id == owner;
            // Held answers count on whichever connection they lie, but unanswered mutations only
            // on the owner's. The welcomed test matters because m_welcome is also filled when the
            // welcome was never sent.
            return connection->held_answers() > 0
                || (owners && connection->unanswered_mutations() > 0);
        });
}

// Compares the action as text, so requests that did not decode as a handover are counted too if
// the action matches.
qsizetype Desktop_peer::handover_requests(QString const& action) const
{
    qsizetype count = 0;
    for (std::unique_ptr<Desktop_peer_connection> const& connection : m_connections) {
        for (Request_message const& request : connection->requests())
            count += request.operation == "connection.handover"_L1
                    && request.arguments.value("action"_L1).toString() == action
                ? 1
                : 0;
    }
    return count;
}

void Desktop_peer::set_answer(QString const& operation, Desktop_operation_answer answer)
{
    m_answers.insert(operation, std::move(answer));
}

Desktop_operation_answer Desktop_peer::answer_for(QString const& operation) const
{
    // The kind none is the default: a plain request for an operation without a set answer gets no
    // response.
    return m_answers.value(
        operation, Desktop_operation_answer { Desktop_operation_answer::Kind::none, {}, {} });
}

} // namespace corvantic::companion::test
