#pragma once

#include "companion/protocol/channel_control.h"
#include "companion/protocol/protocol_basics.h"

#include <QByteArray>
#include <QJsonArray>
#include <QJsonObject>
#include <QJsonValue>
#include <QList>
#include <QMap>
#include <QString>

#include <cstdint>
#include <optional>
#include <utility>
#include <variant>

namespace corvantic::companion {

using Capability_version_offers = QMap<QString, QList<int>>;
using Capability_version_selection = QMap<QString, int>;

// The phone's first message.
struct Hello_message {
    std::int32_t protocol_major = companion_protocol_major;
    std::int32_t protocol_minor = companion_protocol_minor;
    QString installation_id;
    QString client_id;
    QString credential_id;
    QString credential;
    Capability_version_offers capability_versions;
    std::optional<Connection_attempt> connection_attempt;

    friend bool operator==(Hello_message const&, Hello_message const&) = default;
};

// The desktop's answer to a hello.
struct Welcome_message {
    std::int32_t protocol_major = companion_protocol_major;
    std::int32_t protocol_minor = companion_protocol_minor;
    QString installation_id;
    QString instance_epoch;
    QString stream_id;
    std::uint64_t next_mutation_sequence = 0;
    std::int64_t server_time_ms = 0;
    Capability_version_selection capability_versions;

    friend bool operator==(Welcome_message const&, Welcome_message const&) = default;
};

// One fragment of a logical snapshot.
struct Snapshot_part_message {
    QString instance_epoch;
    QString stream_id;
    std::uint64_t sequence = 0;
    std::int64_t server_time_ms = 0;
    std::int64_t part_index = 0;
    std::int64_t part_count = 0;
    Snapshot_collection collection = Snapshot_collection::sessions;
    std::int64_t offset = 0;
    QJsonArray records;
    std::optional<QJsonValue> capability;

    friend bool operator==(Snapshot_part_message const&, Snapshot_part_message const&) = default;
};

struct Event_message {
    QString instance_epoch;
    QString stream_id;
    std::uint64_t sequence = 1;
    QString name;
    QJsonObject payload;
    QByteArray binary_payload; // empty unless the event came in a binary application record

    friend bool operator==(Event_message const&, Event_message const&) = default;
};

// Phone to desktop.
struct Request_message {
    QString request_id;
    std::optional<std::uint64_t> mutation_sequence; // present exactly for mutating operations
    QString operation;
    QJsonObject arguments;

    friend bool operator==(Request_message const&, Request_message const&) = default;
};

struct Response_error {
    QString code;
    QString message;

    friend bool operator==(Response_error const&, Response_error const&) = default;
};

// Desktop to phone.
struct Response_message {
    QString request_id;
    std::optional<std::uint64_t> mutation_sequence;
    std::optional<std::uint64_t> next_mutation_sequence;
    bool ok = false;
    QJsonObject result;
    std::optional<Response_error> error;

    friend bool operator==(Response_message const&, Response_message const&) = default;
};

// The alternative index is the message's Message_kind.
using Companion_message = std::variant<Hello_message, Welcome_message, Snapshot_part_message,
                                       Event_message, Request_message, Response_message>;

[[nodiscard]] inline Message_kind message_kind(Companion_message const& message) noexcept
{
    return static_cast<Message_kind>(message.index());
}

[[nodiscard]] Message_size_class message_size_class(Companion_message const& message);

// A snapshot part with what was admitted for it on the wire: the snapshot accumulator's input.
class Decoded_snapshot_part {
public:
    Decoded_snapshot_part(Snapshot_part_message message, std::int64_t admitted_wire_bytes,
                          std::int64_t admitted_json_values)
        : m_message(std::move(message))
        , m_admitted_wire_bytes(admitted_wire_bytes)
        , m_admitted_json_values(admitted_json_values)
    {
    }

    [[nodiscard]] Snapshot_part_message const& message() const noexcept { return m_message; }
    [[nodiscard]] std::int64_t admitted_wire_bytes() const noexcept { return m_admitted_wire_bytes; }
    [[nodiscard]] std::int64_t admitted_json_values() const noexcept { return m_admitted_json_values; }

private:
    Snapshot_part_message m_message;
    std::int64_t m_admitted_wire_bytes;
    std::int64_t m_admitted_json_values;
};

// What decoding one received message yields: the message or its first error.
struct Decode_result {
    std::optional<Companion_message> message;
    Protocol_error error;
    std::int64_t admitted_wire_bytes = 0;
    std::int64_t admitted_json_values = 0;
    std::optional<Decoded_snapshot_part> snapshot_part;
};

} // namespace corvantic::companion
