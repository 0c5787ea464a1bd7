#pragma once

#include "companion/locator/locator_datagrams.h"
#include "companion/locator/locator_error.h"

#include <QHostAddress>
#include <QList>
#include <QString>

#include <cstdint>

namespace corvantic::companion {

struct Locator_responder_limits {
    std::int32_t max_queries_per_source_window = 0;
    std::int32_t max_tracked_sources = 0;
    std::int32_t max_tracked_queries = 0;
    std::int64_t source_window_ms = 0; // also how long a silent source stays tracked
    std::int64_t query_replay_window_ms = 0; // how long an answered nonce is remembered

    friend bool operator==(Locator_responder_limits const&,
                           Locator_responder_limits const&) = default;
};

// The desktop's admission control for locator queries: whether to answer a query from a source,
// so that a flood of queries causes bounded work. Time is passed in by the caller.
class Locator_request_guard {
public:
    struct Source_record {
        QHostAddress source;
        std::int64_t window_started_ms = 0;
        std::int64_t last_seen_ms = 0;
        std::int32_t queries_in_window = 0;
    };

    struct Query_record {
        QHostAddress source;
        QString nonce;
        std::int64_t received_ms = 0;
    };

    explicit Locator_request_guard(Locator_responder_limits limits);

    [[nodiscard]] bool is_valid() const;

    // `none` when the desktop with installation `installation_id` should answer `query`.
    [[nodiscard]] Locator_error_code admit(Locator_query const& query, QHostAddress const& source,
                                           QString const& installation_id, std::int64_t now_ms);

    [[nodiscard]] std::int64_t tracked_source_count() const;
    [[nodiscard]] std::int64_t tracked_query_count() const;

private:
    void forget_stale(std::int64_t now_ms);
    [[nodiscard]] bool is_replay(QHostAddress const& source, QString const& nonce) const;

    Locator_responder_limits m_limits;
    QList<Source_record> m_sources;
    QList<Query_record> m_queries;
};

} // namespace corvantic::companion
