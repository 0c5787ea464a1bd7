#pragma once

#include <QString>
#include <QStringView>

#include <cstdint>

namespace corvantic::companion {

// What one relay channel's close line reports. Identities appear only as diagnostic tags.
struct Relay_close_log_fields {
    std::int64_t timestamp_ms = 0;
    bool desktop = false;
    QString route_tag;
    QString link_tag; // "none" when no desktop nonce is known
    QString origin;
    QString reason; // reduced to a known cause or "other"
    int websocket_close_code = -1; // -1 unless close metadata is available
    int socket_error = -1; // -1 without a socket
    QString provider_reason; // the relay service's close reason, or "none"
    std::int64_t lease_remaining_ms = -1;
    bool admission_pending = false;
    bool provisional = false;
    bool ready = false;
    bool close_metadata_available = false;
};

// The cause as logged: a known close cause, or "other".
[[nodiscard]] QString relay_close_log_cause(QStringView reason);
// A relay service close reason as logged: a known one, "other", or "none" when empty.
[[nodiscard]] QString relay_close_log_provider_reason(QStringView reason);

[[nodiscard]] QString relay_close_log_line(Relay_close_log_fields const& fields);

} // namespace corvantic::companion
