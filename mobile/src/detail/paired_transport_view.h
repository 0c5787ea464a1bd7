#pragma once

#include "mobile/src/paired_transport_identities.h"

#include <QString>

namespace corvantic_mobile::detail {

// The identities of a root with what the desktop store needs beyond them from the same read:
// whether a credential has no endpoint, so that only the relay can reach its desktop.
struct Paired_transport_view {
    Paired_transport_identities identities;
    bool active_relay_only = false;
    bool pending_relay_only = false;
};

[[nodiscard]] Paired_transport_view read_paired_transport_view(
    QString const& client_identity, QString const& root);

} // namespace corvantic_mobile::detail
