#pragma once

#include "companion/tests/desktop_peer/desktop_peer.h"
#include "mobile/src/tests/support/phone_storage_seed.h"

#include <QSet>
#include <QString>
#include <QUrl>

#include <optional>

namespace corvantic_mobile::testing {

// What seeds a phone paired with `peer`: an active credential its authority issued for `scope`
// (reached at `endpoint`, empty: the peer's own). Nothing, with the reason in `error`, when the
// authority refuses.
inline std::optional<Seeded_desktop_options> peer_seed_options(
    corvantic::companion::test::Desktop_peer& peer, QSet<QString> const& scope, QString* error,
    QUrl const& endpoint = {})
{
    std::optional<corvantic::companion::Stored_client_credential> credential =
        peer.issue_credential(scope, endpoint, error);
    if (!credential)
        return std::nullopt;
    Seeded_desktop_options options;
    options.installation_id = peer.installation_id();
    options.capability_scope = scope;
    options.credential = std::move(credential);
    return options;
}

} // namespace corvantic_mobile::testing
