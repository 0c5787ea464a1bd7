/*
 * Builds the single line of text that reports how a relay channel ended. The formatter takes a
 * filled set of fields and passes the two free-text reasons through fixed lists, so wording that
 * isn't listed is logged as "other" instead of being copied out. Nothing is stored or written
 * here; the caller gets the finished string.
 */
#include "companion/channels/relay/relay_close_log.h"

#include <algorithm>
#include <array>

namespace corvantic::companion {

namespace {

// A new close cause has to be added here to be logged by name. Keep the array size in step: a size
// larger than the list leaves empty entries at the end, and an empty reason would then match one
// of them.
constexpr std::array<std::u16string_view, 49> known_causes {
    u"relay_invalid_configuration",
    u"relay_crypto_initialization_failed",
    u"relay_resource_limit",
    u"relay_binary_required",
    u"relay_socket_closed",
    u"relay_peer_closed",
    u"relay_socket_error",
    u"relay_admission_timeout",
    u"relay_provisional_timeout",
    u"relay_lease_expired",
    u"relay_record_timeout",
    u"relay_write_timeout",
    u"relay_record_limit",
    u"relay_invalid_progress_barrier",
    u"relay_service_deadline",
    u"relay_service_sequence",
    u"relay_reentrant_receive",
    u"relay_invalid_frame",
    u"relay_provisional_limit",
    u"relay_send_limit",
    u"relay_handshake_failed",
    u"relay_record_sequence",
    u"relay_encryption_failed",
    u"relay_decryption_failed",
    u"relay_invalid_record",
    u"relay_invalid_peer_control",
    u"relay_cancelled",
    u"relay_owner_destroyed",
    u"heartbeat_timeout",
    u"server_shutdown",
    u"revoked",
    u"superseded",
    u"slow_peer",
    u"socket_write_failed",
    u"sequence_exhausted",
    u"socket_error",
    u"authentication_timeout",
    u"application_identity_mismatch",
    u"invalid_protocol_message",
    u"hello_required",
    u"request_required",
    u"snapshot_pending",
    u"authentication_pending",
    u"authentication_failed",
    u"relay_activation_unavailable",
    u"server_busy",
    u"publication_invalid",
    u"publication_unavailable",
    u"snapshot_unavailable",
};

// Close reasons the relay service itself gives.
constexpr std::array<std::u16string_view, 15> provider_reasons {
    u"binary_required",
    u"frame_too_large",
    u"normal",
    u"service_restart",
    u"admission_disabled",
    u"relay_protocol",
    u"peer_absent",
    u"provisional_timeout",
    u"role_occupied",
    u"promotion_required",
    u"promotion_rejected",
    u"rate_limited",
    u"peer_gone",
    u"control_version",
    u"admission_unconsumed",
};

// The match is exact and case-sensitive, so a listed cause with any text added to it does not
// count.
template <std::size_t N>
bool is_listed(std::array<std::u16string_view, N> const& list, QStringView text)
{
    return std::any_of(list.begin(), list.end(),
        [text](std::u16string_view entry) { return QStringView(entry) == text; });
}

QString flag(bool value)
{
    return value ? QStringLiteral("1") : QStringLiteral("0");
}

} // namespace

QString relay_close_log_cause(QStringView reason)
{
    // An empty reason is not listed, so it also comes out as "other".
    return is_listed(known_causes, reason) ? reason.toString() : QStringLiteral("other");
}

QString relay_close_log_provider_reason(QStringView reason)
{
    // Tested before the lookup so that a missing reason reads "none"; the list would turn it into
    // "other".
    if (reason.isEmpty())
        return QStringLiteral("none");
    return is_listed(provider_reasons, reason) ? reason.toString() : QStringLiteral("other");
}

QString relay_close_log_line(Relay_close_log_fields const& fields)
{
    // The arguments must stay in marker order, since each call fills the lowest numbers left: the
    // first takes %1 to %9, the second %10 to %14. The tags and the origin go in as given; only
    // the two reasons are reduced.
    return QStringLiteral("CORVANTIC_RELAY_CHANNEL milestone=closed ts_ms=%1 role=%2 route=%3 "
                          "link=%4 origin=%5 cause=%6 ws_code=%7 socket_error=%8 "
                          "provider_reason=%9 lease_remaining_ms=%10 admission_pending=%11 "
                          "provisional=%12 ready=%13 ws_close_metadata_available=%14")
        .arg(QString::number(fields.timestamp_ms),
            fields.desktop ? QStringLiteral("desktop") : QStringLiteral("phone"), fields.route_tag,
            fields.link_tag, fields.origin, relay_close_log_cause(fields.reason),
            QString::number(fields.websocket_close_code), QString::number(fields.socket_error),
            relay_close_log_provider_reason(fields.provider_reason))
        .arg(QString::number(fields.lease_remaining_ms), flag(fields.admission_pending),
            flag(fields.provisional), flag(fields.ready), flag(fields.close_metadata_available));
}

} // namespace corvantic::companion
