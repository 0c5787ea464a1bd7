/*
 * Acts as one end of a relay connection, phone or desktop, with its own Noise handshake,
 * segmenting and reassembly, so tests can also send frames built by hand. Incoming frames pass
 * through receive(), which feeds segments to the handshake while m_handshake exists and to the
 * receive cipher afterwards; complete records end up in m_records. Outgoing records are cut into
 * segments, encrypted and packed into a carrier frame whose kind follows m_promoted. Protocol
 * errors are added to m_violations and do not close the socket.
 */
#include "relay_test_peer.h"

#include "companion/channels/relay/relay_prologue.h"
#include "companion/channels/relay/relay_websocket.h"
#include "relay_channel_test_support.h"
#include "relay_service_stand_in.h"

#include <QWebSocket>

#include <algorithm>
#include <variant>

namespace corvantic::companion::testing {

namespace {

QString role_name(Relay_role role)
{
    return role == Relay_role::phone ? QStringLiteral("phone") : QStringLiteral("desktop");
}

} // namespace

Relay_test_peer::Relay_test_peer(Relay_role role, QObject* parent)
    : QObject(parent)
    , m_role(role)
    , m_settings(relay_test_settings(role))
{
}

Relay_test_peer::~Relay_test_peer()
{
    if (m_socket) {
        // Keeps abort() from calling back into a peer that is being destroyed.
        m_socket->disconnect(this);
        m_socket->abort();
    }
}

// Prepares the handshake before the socket exists, so it is ready for the first frame. The key and
// the prologue must be set before start(), and both ends need the same values or the handshake
// messages fail to authenticate. If any step fails, no socket is made and joined() stays false.
void Relay_test_peer::open(QUrl const& relay_url, QSslCertificate const& authority)
{
    m_handshake = Noise_handshake_state::create(u"Noise_NNpsk0_25519_ChaChaPoly_SHA256",
        m_role == Relay_role::phone ? Noise_role::initiator : Noise_role::responder);
    QByteArray const prologue = relay_handshake_prologue(
        m_settings.binding_label, m_settings.environment, m_settings.route_id);
    if (!m_handshake || !m_handshake->set_pre_shared_key(relay_test_pre_shared_key())
        || !m_handshake->set_prologue(prologue) || !m_handshake->start()) {
        m_violations << QStringLiteral("the peer's handshake could not start");
        return;
    }
    m_socket = new QWebSocket(QString(), QWebSocketProtocol::Version13, this);
    connect(m_socket, &QWebSocket::binaryMessageReceived, this, &Relay_test_peer::receive);
    Relay_websocket_request request;
    request.url = relay_url;
    request.route_token = Relay_service_stand_in::route_token();
    request.role = m_role;
    request.additional_ca_certificates = { authority };
    QString error;
    if (!open_relay_websocket(*m_socket, request, &error))
        m_violations << QStringLiteral("the peer's websocket was refused: ") + error;
}

bool Relay_test_peer::joined() const
{
    return m_socket && m_socket->state() == QAbstractSocket::ConnectedState;
}

// Describes one segment of the next record without advancing m_next_sequence. The count rounds up
// and is at least 1, so an empty record still travels as one segment. If the chunk limit were
// 1000, a record of 2500 would have 3 segments and index 2 a chunk of 500. The 64-bit signed
// arithmetic lets an index past the end go negative, which is then clamped to 0, instead of
// wrapping.
Relay_segment_header Relay_test_peer::segment_header(
    Relay_record_class record_class, std::uint16_t index, std::uint32_t record_length) const
{
    std::int64_t const length = record_length;
    std::int64_t const count = std::max<std::int64_t>(
        1, (length + relay_maximum_chunk_bytes - 1) / relay_maximum_chunk_bytes);
    std::int64_t const chunk = std::clamp<std::int64_t>(
        length - std::int64_t { index } * relay_maximum_chunk_bytes, 0, relay_maximum_chunk_bytes);
    return Relay_segment_header {
        .version = 1,
        .record_class = static_cast<std::uint8_t>(record_class),
        .record_sequence = m_next_sequence,
        .segment_index = index,
        .segment_count = static_cast<std::uint16_t>(count),
        .record_length = record_length,
        .chunk_length = static_cast<std::uint16_t>(chunk),
    };
}

// The header is part of the plaintext, so it is encrypted and authenticated along with its chunk.
// It is taken as given, which lets a test send a header that does not fit the chunk.
QByteArray Relay_test_peer::encrypted_segment(
    Relay_segment_header const& header, QByteArrayView chunk)
{
    QByteArray plaintext(relay_segment_header_bytes, '\0');
    write_relay_segment_header(
        std::span<char, relay_segment_header_bytes>(plaintext.data(), relay_segment_header_bytes),
        header);
    plaintext.append(chunk);
    return encrypted(plaintext);
}

// Each call uses up one nonce of the send cipher, so segments must be sent in the order they were
// encrypted and none left out, or the receiver can no longer decrypt. A failure is noted in
// m_violations, but the buffer is returned all the same.
QByteArray Relay_test_peer::encrypted(QByteArrayView plaintext)
{
    QByteArray buffer = plaintext.toByteArray();
    // The cipher works in place and needs room for its tag behind the plaintext.
    buffer.append(QByteArray(Noise_cipher_state::tag_bytes, '\0'));
    if (!m_send_cipher || !m_send_cipher->encrypt_in_place(buffer))
        m_violations << QStringLiteral("the peer could not encrypt a segment");
    return buffer;
}

QList<QByteArray> Relay_test_peer::record_segments(
    Relay_record_class record_class, QByteArrayView record)
{
    auto const length = static_cast<std::uint32_t>(record.size());
    std::uint16_t const count = segment_header(record_class, 0, length).segment_count;
    QList<QByteArray> segments;
    for (std::uint16_t index = 0; index < count; ++index) {
        Relay_segment_header const header = segment_header(record_class, index, length);
        segments << encrypted_segment(header,
            record.sliced(qsizetype { index } * relay_maximum_chunk_bytes, header.chunk_length));
    }
    // Advanced once per record and only after the loop, because all segments of a record share one
    // sequence number.
    ++m_next_sequence;
    return segments;
}

// The space for the header is reserved first and filled in last, when the payload is complete.
// Passing `kind` overrides the choice by m_promoted, so a test can send a frame of the wrong kind.
QByteArray Relay_test_peer::carrier_frame(
    QList<QByteArray> const& segments, std::optional<Relay_frame_kind> kind) const
{
    QByteArray frame(relay_frame_header_bytes, '\0');
    for (QByteArray const& segment : segments) {
        append_relay_segment_length(frame, static_cast<std::uint16_t>(segment.size()));
        frame.append(segment);
    }
    Relay_frame_kind const chosen = kind.value_or(
        m_promoted ? Relay_frame_kind::established_carrier : Relay_frame_kind::provisional_carrier);
    if (!write_relay_carrier_header(
            frame, chosen, Relay_lane::lane_2, static_cast<std::uint16_t>(segments.size())))
        qWarning("the test peer built a frame that cannot be a carrier frame");
    return frame;
}

void Relay_test_peer::send_frame(QByteArray const& frame)
{
    // A short count is treated as failure as well, since a partly sent frame is of no use to the
    // other end.
    if (!m_socket || m_socket->sendBinaryMessage(frame) != frame.size())
        m_violations << QStringLiteral("the peer could not send a frame");
}

// Puts all segments of the record into a single frame. To spread a record over several frames,
// call record_segments() and pass parts of its result to carrier_frame().
void Relay_test_peer::send_record(Relay_record_class record_class, QByteArrayView record)
{
    send_frame(carrier_frame(record_segments(record_class, record)));
}

void Relay_test_peer::receive(QByteArray const& frame)
{
    // The segment limit depends on the phase: handshake frames have a limit of their own, which
    // applies until the split removes m_handshake.
    auto const read = read_relay_frame(
        frame, m_handshake ? relay_handshake_segments_per_frame : relay_maximum_segments_per_frame);
    if (!read.ok()) {
        m_violations << QStringLiteral("a frame the %1 may not receive").arg(role_name(m_role));
        return;
    }
    if (auto const* service = std::get_if<Relay_service_frame>(&*read)) {
        receive_service(*service);
        return;
    }
    if (std::holds_alternative<Relay_credit_frame>(*read)) {
        m_violations << QStringLiteral("a credit grant the peer never asked for");
        return;
    }
    auto const& carrier = std::get<Relay_carrier_frame>(*read);
    Relay_frame_kind const expected =
        m_promoted ? Relay_frame_kind::established_carrier : Relay_frame_kind::provisional_carrier;
    // Noted but not fatal: the segments are still processed, so the cipher's nonce and the
    // sequence numbers stay in step with the sender.
    if (carrier.kind != expected)
        m_violations << QStringLiteral("a carrier frame of the wrong kind");
    for (std::uint16_t i = 0; i < carrier.segment_count; ++i) {
        // Checked anew for each segment, because a handshake message can complete the handshake in
        // the middle of the loop.
        if (m_handshake)
            receive_handshake(carrier.segments[i]);
        else
            receive_segment(carrier.segments[i]);
    }
}

void Relay_test_peer::receive_service(Relay_service_frame const& service)
{
    switch (service.kind) {
    case Relay_frame_kind::handshake_start:
        // Both roles keep the nonce: the phone puts it into its promotion request and the desktop
        // compares that request with it. Only the phone goes on from here, since the initiator
        // writes first.
        m_phone_nonce = QByteArray(service.identifier.data(), relay_nonce_bytes);
        if (m_role == Relay_role::phone)
            advance_handshake();
        return;
    case Relay_frame_kind::promotion:
        // From here on carrier frames are sent as established, and expected to be so.
        m_promoted = true;
        return;
    default:
        return; // admission and lease renewals change nothing the peer keeps
    }
}

// Must be called only while m_handshake is set. The messages carry no payload in this protocol, so
// one that does is refused like an unreadable one, and the handshake does not advance.
void Relay_test_peer::receive_handshake(QByteArrayView message)
{
    QByteArray payload;
    if (m_handshake->action() != Noise_handshake_action::read_message
        || !m_handshake->read_message(message, payload) || !payload.isEmpty()) {
        m_violations << QStringLiteral("a handshake message the peer could not read");
        return;
    }
    advance_handshake();
}

// Writes if it is this end's turn, then splits if nothing is left to exchange. The phone writes on
// handshake_start and waits; the desktop reads that, answers and splits within one call; the phone
// reads the answer and splits without writing.
void Relay_test_peer::advance_handshake()
{
    if (m_handshake && m_handshake->action() == Noise_handshake_action::write_message) {
        QByteArray message;
        if (!m_handshake->write_message({}, message)) {
            m_violations << QStringLiteral("the peer could not write its handshake message");
            return;
        }
        send_frame(carrier_frame({ message }));
    }
    if (!m_handshake || m_handshake->action() != Noise_handshake_action::split)
        return;
    std::optional<Noise_transport_ciphers> ciphers = m_handshake->split();
    // Its absence tells receive() that segments are now encrypted records, so it goes as soon as
    // the split has been tried.
    m_handshake.reset();
    if (!ciphers) {
        m_violations << QStringLiteral("the peer's handshake did not split");
        return;
    }
    m_send_cipher = std::move(ciphers->send);
    m_receive_cipher = std::move(ciphers->receive);
    // Needs the send cipher stored just above. The request still travels in a provisional carrier
    // frame, as m_promoted is set only when the promotion arrives.
    if (m_role == Relay_role::phone && m_sends_promotion_request) {
        auto const request =
            encode_relay_control_record(Relay_control_kind::promotion_request, m_phone_nonce);
        if (request)
            send_record(Relay_record_class::control,
                QByteArrayView(request->data(), relay_control_record_bytes));
    }
}

void Relay_test_peer::receive_segment(QByteArrayView segment)
{
    QByteArray plaintext = segment.toByteArray();
    if (!m_receive_cipher || !m_receive_cipher->decrypt_in_place(plaintext)
        || plaintext.size() < relay_segment_header_bytes) {
        m_violations << QStringLiteral("a segment the peer could not decrypt");
        return;
    }
    Relay_segment_header const header =
        read_relay_segment_header(std::span<char const, relay_segment_header_bytes>(
            plaintext.constData(), relay_segment_header_bytes));
    // Segments must arrive strictly in order, without gaps or repeats. A rejected one leaves the
    // expected sequence and index unchanged, so the peer goes on waiting for the same segment.
    if (!is_consistent_relay_segment(header, plaintext.size())
        || header.record_sequence != m_receive_sequence
        || header.segment_index != m_expected_index) {
        m_violations << QStringLiteral("a segment out of order or inconsistent");
        return;
    }
    if (header.segment_index == 0)
        m_assembly.clear();
    m_assembly.append(plaintext.sliced(relay_segment_header_bytes));
    // With three segments the index goes to 1 and 2 and returns each time; at 3 the record is
    // complete.
    if (++m_expected_index < header.segment_count)
        return;
    // The state is set for the next record before receive_record() emits signals, so a slot that
    // lets more frames in finds it consistent.
    m_expected_index = 0;
    ++m_receive_sequence;
    receive_record(static_cast<Relay_record_class>(header.record_class),
        std::exchange(m_assembly, QByteArray()));
}

void Relay_test_peer::receive_record(Relay_record_class record_class, QByteArray record)
{
    bool promotion = false;
    if (record_class == Relay_record_class::control) {
        std::optional<Relay_control_record> const control = read_relay_control_record(record);
        if (!control)
            m_violations << QStringLiteral("a control record the peer could not read");
        else if (control->kind == Relay_control_kind::promotion_request) {
            // Only the desktop may take a promotion request, and only with the nonce of the
            // current handshake; a stale or foreign nonce counts as a violation.
            promotion = m_role == Relay_role::desktop
                && QByteArray(control->body.data(), relay_control_body_bytes) == m_phone_nonce;
            if (!promotion)
                m_violations << QStringLiteral("a promotion request the peer may not take");
        }
    }
    // Stored before either signal is emitted, so slots already find the record in the list.
    // Control records that were unreadable or refused are kept too.
    m_records << Relay_test_peer_record { record_class, std::move(record) };
    if (promotion)
        Q_EMIT promotion_requested();
    Q_EMIT record_received();
}

} // namespace corvantic::companion::testing
