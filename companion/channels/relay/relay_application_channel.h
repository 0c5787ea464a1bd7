#pragma once

#include "companion/channels/companion_application_channel.h"
#include "companion/channels/relay/relay_application_channel_settings.h"
#include "companion/channels/relay/relay_wall_clock.h"

#include <QByteArray>
#include <QByteArrayView>
#include <QString>

#include <cstdint>
#include <memory>
#include <optional>

class QTimer;
class QWebSocket;

namespace corvantic::companion {

struct Relay_carrier_frame;
struct Relay_credit_frame;
struct Relay_service_frame;
struct Relay_segment_header;
struct Relay_control_record;
struct Relay_close_notice_state;
enum class Relay_lane : std::uint8_t;
enum class Relay_record_class : std::uint8_t;
enum class Relay_control_kind : std::uint8_t;

// The application channel through the relay service. Both ends connect a websocket for the same
// route; the service admits them and starts a Noise NNpsk0 handshake between them (the phone
// initiates), and promotes the route once the phone has proved the handshake to the desktop.
// From then on every record is encrypted with the transport ciphers, cut into segments, packed
// into carrier frames and sent against per-lane credit the service grants. The service sees
// ciphertext only.
//
// The channel owns the socket it is given. Slots may destroy the channel from any of its
// signals; it checks that it survived every emission before it goes on.
class Relay_application_channel final : public Companion_application_channel {
    Q_OBJECT

public:
    Relay_application_channel(QWebSocket* socket, Relay_application_channel_settings settings,
        QByteArrayView pre_shared_key, QObject* parent = nullptr);
    ~Relay_application_channel() override;

    // The clock the relay service's deadlines are compared with; the system's by default.
    void set_wall_clock(Relay_wall_clock clock);

    void start() override;
    [[nodiscard]] bool can_send() const override;
    [[nodiscard]] bool is_relay() const override;
    bool send_application_message(QByteArray const& message) override;
    [[nodiscard]] bool can_send_publication(qint64 bytes) override;
    bool send_publication_message(QByteArray const& message) override;
    void request_progress_barrier(QByteArray const& nonce) override;
    void close(QString const& reason) override;
    void abort() override;

Q_SIGNALS:
    void admission_unconsumed();
    void desktop_admitted(QByteArray desktop_nonce, qint64 lease_expires_at_ms);
    void peer_handshake_started();
    void lease_renewed(qint64 lease_expires_at_ms);
    void promotion_requested(QByteArray phone_nonce, QByteArray desktop_nonce);

private:
    struct Private;

    // Lifecycle, service frames and frame reception.
    void start_checked();
    [[nodiscard]] bool start_handshake();
    void connect_socket();
    void connect_timers();
    [[nodiscard]] bool is_desktop() const;
    [[nodiscard]] bool is_usable() const;
    [[nodiscard]] bool service_timer_overdue() const;
    void receive_frame(QByteArray const& frame);
    void dispatch_frame(QByteArray const& frame);
    void receive_carrier(Relay_carrier_frame const& carrier);
    void receive_service(Relay_service_frame const& service);
    [[nodiscard]] bool arm_service_timer(QTimer* timer, std::uint64_t deadline_ms, qint64 limit_ms);
    void receive_admission(Relay_service_frame const& service);
    void receive_handshake_start(Relay_service_frame const& service);
    void receive_promotion(Relay_service_frame const& service);
    void receive_lease_renewal(Relay_service_frame const& service);
    void advance_handshake();
    [[nodiscard]] bool receive_handshake_message(QByteArrayView message);
    void socket_closed(QString const& origin);
    void finish(QString const& reason, QString const& origin = QStringLiteral("channel"),
        bool admission_unconsumed = false, bool grace = false);
    void write_close_log(QString const& reason, QString const& origin) const;
    void retire(bool grace);
    [[nodiscard]] bool hold_waiting_close_notice();
    [[nodiscard]] std::optional<Relay_close_notice_state> take_close_notice();
    void release_socket(bool grace, std::optional<Relay_close_notice_state> notice);
    void finish_on_resource_limit();

    // The record path: credit, queues, segmenting, reassembly and control records.
    [[nodiscard]] bool obtain_credit(Relay_lane lane, std::int64_t bytes, std::int64_t frames);
    void receive_credit_grant(Relay_credit_frame const& grant);
    [[nodiscard]] bool send_carrier_frame(
        Relay_lane lane, QByteArray& frame, std::uint16_t segments);
    [[nodiscard]] bool send_record(
        Relay_record_class record_class, Relay_lane lane, QByteArray const& record);
    [[nodiscard]] bool queue_record(Relay_record_class record_class, Relay_lane lane,
        QByteArray const& record, bool priority, bool barrier);
    [[nodiscard]] bool send_control_record(Relay_control_kind kind, QByteArrayView body);
    void drain_queues();
    void drain_queues_once();
    void write_progress();
    void emit_barrier_sent_if_drained();
    void emit_publication_writable();
    [[nodiscard]] bool publication_has_room(qint64 bytes);
    [[nodiscard]] bool receive_record_segment(
        QByteArrayView segment, bool ends_frame, qsizetype frame_length);
    [[nodiscard]] bool accept_record_header(Relay_segment_header const& header, bool ends_frame);
    void deliver_record(Relay_record_class record_class);
    void receive_control(QByteArray const& record);
    void receive_promotion_request(Relay_control_record const& control);
    void receive_barrier_request(Relay_control_record const& control);
    void receive_barrier_ack(Relay_control_record const& control);
    void receive_peer_close(Relay_control_record const& control);

    std::unique_ptr<Private> d;
};

} // namespace corvantic::companion
