#pragma once

#include "companion/channels/companion_application_channel.h"
#include "companion/pairing/pairing_terminal_disposition.h"
#include "companion/pairing/pairing_wire_records.h"
#include "companion/pairing/stored_client_credential.h"

#include <QAbstractSocket>
#include <QByteArray>
#include <QByteArrayView>
#include <QObject>
#include <QString>
#include <QVariantMap>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

namespace corvantic::companion {

// The phone's side of one pairing ceremony. The local path decodes a scanned bundle, pairs over
// the desktop's pinned "/pair" websocket, stages the issued credential as pending and confirms it
// with a hello on "/companion" once the desktop has closed the pairing connection. The channel
// path sends a request over a channel the caller built (the relay) and hands the response to the
// caller's handler. Started once; it ends with exactly one of succeeded() or failed() unless it is
// destroyed first, and every secret it held is wiped at the end. Lives on the GUI thread; slots
// of its signals may destroy it.
class Companion_pairing_client : public QObject {
    Q_OBJECT

public:
    enum class Error_code : std::int32_t {
        INVALID_INPUT = 0,
        EXPIRED_BUNDLE = 1,
        TRUST_REJECTED = 2,
        TRANSPORT_FAILED = 3,
        PAIRING_REJECTED = 4,
        INVALID_RESPONSE = 5,
        DEADLINE_EXPIRED = 6,
        CANCELLED = 7,
        CREDENTIAL_CONFLICT = 8,
        STORAGE_UNAVAILABLE = 9,
    };
    Q_ENUM(Error_code)

    enum class Failure_stage : std::int32_t {
        VALIDATION = 0,
        CONNECT_REFUSED = 1,
        CONNECT_UNREACHABLE = 2,
        CONNECT_TIMEOUT = 3,
        TLS_HANDSHAKE = 4,
        CONNECTION_SETUP = 5,
        REQUEST_SEND = 6,
        RESPONSE_WAIT = 7,
        CREDENTIAL_STORE = 8,
        CONFIRMATION_CONNECT = 9,
        CONFIRMATION_TLS = 10,
        CONFIRMATION_SEND = 11,
        CONFIRMATION_WAIT = 12,
        CANCELLED = 13,
    };
    Q_ENUM(Failure_stage)

    // What a channel path's response handler made of the response.
    struct Channel_response {
        Pairing_terminal_disposition disposition;
        std::optional<Error_code> error; // set when the handler refuses the response
    };

    // Turns an accepting response with joint material into the credential to stage, given the
    // response and the phone's public key.
    using Relay_stage = std::function<std::optional<Stored_client_credential>(
        Pairing_wire_response const&, QByteArrayView)>;
    using Response_handler = std::function<Channel_response(QByteArray const&)>;
    using Request_encoder = std::function<QByteArray(Pairing_wire_request const&)>;

    explicit Companion_pairing_client(QObject* parent = nullptr);
    // Releases everything without a signal.
    ~Companion_pairing_client() override;

    // The local path. True when the pairing connection was started; false when the client was
    // started before (nothing happens), when the start failed (failed() was emitted) or when the
    // client was destroyed meanwhile. `relay_stage` is needed for a scope with the optional relay.
    bool start(QByteArray const& payload, QString const& device_label,
        QString const& client_identity, QString const& storage_root, Relay_stage relay_stage);

    // The channel path; `deadline_ms` (ms since the Unix epoch) ends the whole pairing. An empty
    // encoder means encode_pairing_request. True when the channel was started.
    bool start_channel(std::unique_ptr<Companion_application_channel> channel,
        Pairing_wire_request const& request, qint64 deadline_ms, Response_handler response_handler,
        Request_encoder request_encoder);

    // The channel of a successful channel path, once; null otherwise.
    [[nodiscard]] std::unique_ptr<Companion_application_channel> take_prepared_channel();

    // Ends an active ceremony with CANCELLED; nothing otherwise.
    void cancel();
    [[nodiscard]] bool is_active() const;
    [[nodiscard]] Pairing_terminal_disposition terminal_disposition() const;

Q_SIGNALS:
    void milestone_reached(QString const& stage, QString const& cause);
    void succeeded();
    void failed(Companion_pairing_client::Error_code code,
        Companion_pairing_client::Failure_stage stage, QString const& detail,
        QString const& target_address, quint16 target_port);

private:
    struct Private;

    [[nodiscard]] bool report(QString const& stage, QString const& cause,
        QVariantMap const& fields = {}, bool with_target = true);
    bool fail(Error_code code, Failure_stage stage, QString const& detail);
    void clear_secrets();

    [[nodiscard]] bool fail_oversized_message();
    void connection_trusted();
    void trust_rejected();
    void text_received(QString const& text);
    void binary_received();
    void socket_error(QAbstractSocket::SocketError error);
    void connection_closed();
    void fail_unless_an_error_follows(Error_code code, Failure_stage stage, QString const& detail);
    void deadline_expired();

    void send();
    void receive_response(QString const& text);
    void stage_response(Pairing_wire_response& response);
    void open_confirmation();
    void receive_welcome(QString const& text);

    void channel_ready(QString const& installation_id);
    void channel_message(QByteArray const& bytes);
    void disconnect_channel();

    std::unique_ptr<Private> d;
};

// The failure stage's name as milestones and the interface write it; "unknown" for other values.
[[nodiscard]] QString companion_pairing_failure_stage_name(
    Companion_pairing_client::Failure_stage stage);

} // namespace corvantic::companion
