#pragma once

#include "companion/protocol/protocol_basics.h"

#include <QByteArray>
#include <QByteArrayView>
#include <QJsonObject>
#include <QJsonValue>
#include <QString>
#include <QStringView>

#include <cstdint>
#include <optional>

namespace corvantic::companion {

struct Response_message;

// The {name, version} head that every capability-governed payload carries.
struct Capability_envelope_header {
    QString name;
    std::int32_t version = 0;

    friend bool operator==(Capability_envelope_header const&,
                           Capability_envelope_header const&) = default;
};

struct Capability_envelope_header_result {
    std::optional<Capability_envelope_header> header;
    Protocol_error error;
};

// Checks the envelope's name grammar and version range only; each caller checks the name and
// version it expects. Errors carry `field_path` as their field.
[[nodiscard]] Capability_envelope_header_result
decode_capability_envelope_header(QJsonValue const& envelope, QStringView field_path);

// The desktop's view of a connection while it is handed over from the relay to a local channel.
struct Handover_authority {
    QString credential_id;
    QString instance_epoch;
    QString owner_stream_id;
    std::uint64_t next_mutation_sequence = 0;
    bool settled = false;
    bool committed = false;

    friend bool operator==(Handover_authority const&, Handover_authority const&) = default;
};

enum class Handover_action : std::int32_t {
    prepare = 0,
    status = 1,
    promote = 2,
};

// The arguments of a "connection.handover" request, and the desktop's answer to `prepare`.
struct Handover_control {
    Handover_action action = Handover_action::prepare;
    std::optional<Handover_authority> authority; // with `promote` only

    friend bool operator==(Handover_control const&, Handover_control const&) = default;
};

[[nodiscard]] QJsonObject encode_handover_authority(Handover_authority const& authority);
[[nodiscard]] std::optional<Handover_authority>
decode_handover_authority(QJsonObject const& object);

// Empty when the action is out of range or a `promote` lacks its authority.
[[nodiscard]] QJsonObject encode_handover_control(Handover_control const& control);
[[nodiscard]] std::optional<Handover_control> decode_handover_control(QJsonObject const& object);

enum class Connection_intent : std::int32_t {
    connect = 0,
    recover = 1,
    probe = 2,
};

// Identifies one connection attempt of the companion; carried by a hello and quoted by notices.
struct Connection_attempt {
    QString attempt_id;
    std::uint64_t generation = 0;
    Connection_intent intent = Connection_intent::connect;
    QString recovery_authority_id; // empty when absent

    friend bool operator==(Connection_attempt const&, Connection_attempt const&) = default;
};

// Empty when the intent is out of range; the fields are not checked.
[[nodiscard]] QJsonObject encode_connection_attempt(Connection_attempt const& attempt);
[[nodiscard]] std::optional<Connection_attempt>
decode_connection_attempt(QJsonObject const& object);

enum class Connection_notice_kind : std::int32_t {
    probed = 0,
    displaced = 1,
    superseded = 2,
};

// The desktop's answer when it probes, displaces or supersedes a companion's connection.
struct Connection_notice {
    QString installation_id;
    QString credential_id;
    QString instance_epoch;
    Connection_attempt attempt;
    Connection_notice_kind kind = Connection_notice_kind::probed;

    friend bool operator==(Connection_notice const&, Connection_notice const&) = default;
};

inline constexpr qsizetype connection_notice_key_bytes = 32;

// The message under which a credential is turned into its notice key; every sender and receiver
// of notices uses the same 43 ASCII bytes.
inline constexpr char connection_notice_key_label[] = "corvantic.companion.connection-ownership.v1";
static_assert(sizeof(connection_notice_key_label) - 1 == 43);

// The 32-byte key that proves notices, derived from the connection's credential. It is as secret
// as the credential: callers wipe their copy once the notice is checked.
[[nodiscard]] QByteArray connection_notice_key(QStringView credential);

// The notice as the desktop sends it, proved under `key`. A default response when the kind or the
// attempt's intent is out of range.
[[nodiscard]] Response_message make_connection_notice(Connection_notice const& notice,
                                                      QByteArrayView key);

// The notice when the response carries exactly the one that `key` proves.
[[nodiscard]] std::optional<Connection_notice>
decode_connection_notice(Response_message const& response, QByteArrayView key);

} // namespace corvantic::companion
