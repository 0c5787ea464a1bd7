#pragma once

#include "companion/channels/companion_application_channel.h"
#include "companion/pairing/companion_pairing_authority.h"
#include "companion/pairing/pairing_wire_records.h"

#include <QByteArray>
#include <QMap>
#include <QObject>
#include <QString>
#include <QVariant>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

namespace corvantic::companion {

namespace detail {
class Pairing_peer_state;
} // namespace detail

// What the owner knows of an arriving channel.
struct Pairing_channel_metadata {
    QString source_address; // the peer as text: not empty, no U+0000, at most 256 UTF-8 bytes
    QString correlation; // written with every milestone of this peer
};

// What an owner may take over of one exchange. Valid: neither an encoder nor a hand-over (a
// preparer or not); a hand-over with a preparer and no encoder; or an encoder with a hand-over.
// A decoder goes with any of them.
struct Pairing_channel_continuation {
    // The bytes to send for a response, instead of its canonical encoding.
    std::function<QByteArray(Pairing_wire_response const&)> response_encoder;
    // Takes the channel and the response bytes of an accepted pairing; true when it delivers
    // them itself.
    std::function<bool(std::unique_ptr<Companion_application_channel>, QByteArray)> hand_over;
    // Turns an acceptance into its final bytes, now or later, on the ceremony's thread.
    std::function<void(Pairing_wire_response const&, std::function<void(QByteArray)>)>
        response_preparer;
    // Reads the request instead of the plain JSON reading.
    Pairing_request_decoder request_decoder;
};

// The desktop's side of pairing: it takes the channels phones arrive on to pair, waits until
// each is bound to this desktop, reads its one request, asks the authority to prepare a device
// credential, answers, and then waits for the phone to acknowledge delivery (a progress barrier)
// or hands the channel to its owner. At most four peers at a time; each ends through the
// `finished` callback given at admission, at most once. Everything runs on the ceremony's
// thread, which also owns every admitted channel.
class Companion_pairing_ceremony : public QObject {
    Q_OBJECT

public:
    // Loads the authority and makes a ceremony over it; null, with the authority's error, when
    // loading fails.
    [[nodiscard]] static std::shared_ptr<Companion_pairing_ceremony> load(
        QString const& installation_id, QString const& storage_root,
        std::function<std::int64_t()> clock, Pairing_error* error);

    explicit Companion_pairing_ceremony(std::shared_ptr<Companion_pairing_authority> authority);
    ~Companion_pairing_ceremony() override;

    [[nodiscard]] std::shared_ptr<Companion_pairing_authority> pairing_authority() const;

    // A channel not yet started; the ceremony starts it. A refused channel gets finished(true)
    // and is destroyed when the call returns.
    bool admit(std::unique_ptr<Companion_application_channel> channel,
        Pairing_channel_metadata metadata, std::function<void(bool)> finished,
        Pairing_channel_continuation continuation);
    // A channel already open and bound to this desktop.
    bool admit_ready(std::unique_ptr<Companion_application_channel> channel,
        Pairing_channel_metadata metadata, std::function<void(bool)> finished,
        Pairing_channel_continuation continuation);
    // Drops a peer without calling its `finished`.
    void retire_peer(Companion_application_channel* channel);
    [[nodiscard]] int peer_count() const;

private:
    using Peer_state = detail::Pairing_peer_state;
    struct Private;

    bool admit_channel(std::unique_ptr<Companion_application_channel> channel,
        Pairing_channel_metadata metadata, std::function<void(bool)> finished,
        Pairing_channel_continuation continuation, bool ready);
    void bind(Companion_application_channel* channel, QString const& installation_id);
    void receive(Companion_application_channel* channel, QByteArray const& bytes);
    void queue_response(
        Peer_state* peer, Pairing_wire_response const& response, QString const& cause);
    void deliver_response(Peer_state* peer, bool accepted, QByteArray bytes, QString const& cause);
    void acknowledge(Companion_application_channel* channel, QByteArray const& token);
    void finish(Companion_application_channel* channel, bool flag);
    void milestone(Peer_state const* peer, QString const& stage, QString const& cause,
        QMap<QString, QVariant> const& fields = {}) const;

    std::unique_ptr<Private> d;
};

} // namespace corvantic::companion
