#pragma once

// The desktop's side of a locator exchange, as its responder runs it: decode the query, ask the
// guard, and encode the reply when the guard admits it.

#include "companion/locator/locator_datagrams.h"
#include "companion/locator/locator_request_guard.h"

#include <QByteArray>
#include <QHostAddress>
#include <QString>

#include <cstdint>

namespace corvantic::companion::test {

struct Responder_answer {
    Locator_error_code outcome = Locator_error_code::none;
    QByteArray reply; // empty unless the query is answered
};

inline Responder_answer answer_locator_query(Locator_request_guard& guard,
                                             QByteArray const& datagram, QHostAddress const& source,
                                             QString const& installation_id, std::uint16_t wss_port,
                                             std::int64_t now_ms)
{
    Locator_result<Locator_query> const query = decode_locator_query(datagram);
    if (!query.ok())
        return {query.error.code, {}};
    Locator_error_code const admitted = guard.admit(*query.value, source, installation_id, now_ms);
    if (admitted != Locator_error_code::none)
        return {admitted, {}};
    Locator_error encoded;
    QByteArray reply = encode_locator_reply(
        {query.value->installation_id, query.value->nonce, wss_port}, &encoded);
    return {encoded.code, reply};
}

// The responder limits used in tests.
inline constexpr Locator_responder_limits test_responder_limits{2, 4, 16, 10'000, 30'000};

} // namespace corvantic::companion::test
