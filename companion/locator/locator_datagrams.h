#pragma once

#include "companion/locator/locator_error.h"

#include <QByteArray>
#include <QString>

#include <cstdint>

namespace corvantic::companion {

// Asks the desktop installation `installation_id` for its websocket port; `nonce` is fresh per
// query and echoed by the reply.
struct Locator_query {
    QString installation_id;
    QString nonce;

    friend bool operator==(Locator_query const&, Locator_query const&) = default;
};

// The desktop's answer: its TLS websocket listens on `wss_port` at the reply's source address.
struct Locator_reply {
    QString installation_id;
    QString nonce;
    std::uint16_t wss_port = 0;

    friend bool operator==(Locator_reply const&, Locator_reply const&) = default;
};

// The largest locator datagram, in bytes.
inline constexpr qsizetype maximum_locator_datagram_bytes = 512;

// Compact JSON with the members in ascending name order; empty on failure. `error`, when given,
// receives the outcome.
[[nodiscard]] QByteArray encode_locator_query(Locator_query const& query, Locator_error* error);
[[nodiscard]] QByteArray encode_locator_reply(Locator_reply const& reply, Locator_error* error);

[[nodiscard]] Locator_result<Locator_query> decode_locator_query(QByteArray const& datagram);
[[nodiscard]] Locator_result<Locator_reply> decode_locator_reply(QByteArray const& datagram);

} // namespace corvantic::companion
