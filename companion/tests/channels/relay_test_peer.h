#pragma once

#include "companion/channels/relay/relay_application_channel_settings.h"
#include "companion/channels/relay/relay_frames.h"
#include "companion/channels/relay/relay_records.h"
#include "companion/noise/noise_cipher_state.h"
#include "companion/noise/noise_handshake_state.h"

#include <QByteArray>
#include <QByteArrayView>
#include <QList>
#include <QObject>
#include <QSslCertificate>
#include <QStringList>
#include <QUrl>

#include <cstdint>
#include <memory>
#include <optional>

class QWebSocket;

namespace corvantic::companion::testing {

// A record the other end sent, decrypted and put together again.
struct Relay_test_peer_record {
    Relay_record_class record_class = Relay_record_class::application;
    QByteArray bytes;
};

// A hand-built end of a relay route. It joins the relay stand-in as the phone or the desktop
// with the real headers, runs the real Noise handshake with the cipher states of the Noise
// layer, and from then on lets a test put whatever it likes into segments and carrier frames,
// encrypted with its real send cipher, so that the real channel at the other end has to judge
// them. What the channel sends it decrypts and keeps. The stand-in forwards carrier frames
// without counting credit, so the peer asks for none.
class Relay_test_peer : public QObject {
    Q_OBJECT

public:
    // Settings and key of the route: relay_test_settings and relay_test_pre_shared_key.
    explicit Relay_test_peer(Relay_role role, QObject* parent = nullptr);
    ~Relay_test_peer() override;

    void open(QUrl const& relay_url, QSslCertificate const& authority);

    // On the phone: whether the promotion request goes out as soon as the handshake is done
    // (otherwise the test sends the first record itself).
    void set_sends_promotion_request(bool sends) { m_sends_promotion_request = sends; }

    [[nodiscard]] Relay_role role() const { return m_role; }
    [[nodiscard]] bool joined() const;
    [[nodiscard]] bool has_ciphers() const { return m_send_cipher != nullptr; }
    [[nodiscard]] bool promoted() const { return m_promoted; }
    [[nodiscard]] QByteArray const& phone_nonce() const { return m_phone_nonce; }
    // Anything the channel sent that a correct channel would not have.
    [[nodiscard]] QStringList const& violations() const { return m_violations; }
    [[nodiscard]] QList<Relay_test_peer_record> const& records() const { return m_records; }

    // The real send cipher: a test may move its nonce to replay or skip one.
    [[nodiscard]] Noise_cipher_state& send_cipher() { return *m_send_cipher; }
    // The record sequence that record_segments and segment_header give the next record.
    [[nodiscard]] std::uint64_t next_record_sequence() const { return m_next_sequence; }
    void set_next_record_sequence(std::uint64_t sequence) { m_next_sequence = sequence; }

    // The header a correct sender writes for segment `index` of the next record.
    [[nodiscard]] Relay_segment_header segment_header(
        Relay_record_class record_class, std::uint16_t index, std::uint32_t record_length) const;
    // `header` and `chunk` as one encrypted segment, whatever they say.
    [[nodiscard]] QByteArray encrypted_segment(
        Relay_segment_header const& header, QByteArrayView chunk);
    // Any plaintext as one encrypted segment.
    [[nodiscard]] QByteArray encrypted(QByteArrayView plaintext);
    // The next record as a correct sender cuts it; the sequence moves on.
    [[nodiscard]] QList<QByteArray> record_segments(
        Relay_record_class record_class, QByteArrayView record);
    // A carrier frame of these segments: provisional on lane 2 before promotion, established on
    // lane 2 after it, unless `kind` says otherwise.
    [[nodiscard]] QByteArray carrier_frame(QList<QByteArray> const& segments,
        std::optional<Relay_frame_kind> kind = std::nullopt) const;

    void send_frame(QByteArray const& frame);
    // The next record, whole, in one carrier frame.
    void send_record(Relay_record_class record_class, QByteArrayView record);

Q_SIGNALS:
    // The desktop read the phone's promotion request: the service may promote the route.
    void promotion_requested();
    void record_received();

private:
    void receive(QByteArray const& frame);
    void receive_service(Relay_service_frame const& service);
    void receive_handshake(QByteArrayView message);
    void advance_handshake();
    void receive_segment(QByteArrayView segment);
    void receive_record(Relay_record_class record_class, QByteArray record);

    Relay_role m_role;
    Relay_application_channel_settings m_settings;
    QWebSocket* m_socket = nullptr;
    std::unique_ptr<Noise_handshake_state> m_handshake;
    std::unique_ptr<Noise_cipher_state> m_send_cipher;
    std::unique_ptr<Noise_cipher_state> m_receive_cipher;
    bool m_sends_promotion_request = true;
    bool m_promoted = false;
    QByteArray m_phone_nonce;
    std::uint64_t m_next_sequence = 0;
    std::uint64_t m_receive_sequence = 0;
    // The record being received.
    QByteArray m_assembly;
    std::uint16_t m_expected_index = 0;
    QList<Relay_test_peer_record> m_records;
    QStringList m_violations;
};

} // namespace corvantic::companion::testing
