/*
 * Decides whether a locator query deserves an answer, using two bounded lists: a counter for each
 * recent source and the nonces accepted lately. Admission checks the input, drops stale records,
 * then tests for replay, rate and capacity in that order. Only a query that passes them all is
 * counted and has its nonce remembered.
 */
#include "companion/locator/locator_request_guard.h"

#include "companion/locator/locator_interface.h"
#include "companion/protocol/protocol_basics.h"

#include <algorithm>
#include <utility>

namespace corvantic::companion {

namespace {

// A record from the future (the clock went back) counts as stale too.
bool is_stale(std::int64_t recorded_ms, std::int64_t now_ms, std::int64_t window_ms)
{
    // With a window of 1000 ms, a record from 5000 is kept at 5999 and stale at 6000.
    return recorded_ms > now_ms || now_ms - recorded_ms >= window_ms;
}

} // namespace

Locator_request_guard::Locator_request_guard(Locator_responder_limits limits)
    : m_limits(limits)
{
}

bool Locator_request_guard::is_valid() const
{
    return m_limits.max_queries_per_source_window >= 1 && m_limits.max_tracked_sources >= 1
        && m_limits.max_tracked_queries >= 1 && m_limits.source_window_ms >= 1
        && m_limits.query_replay_window_ms >= 1;
}

Locator_error_code Locator_request_guard::admit(Locator_query const& query,
                                                QHostAddress const& source,
                                                QString const& installation_id, std::int64_t now_ms)
{
    // Refusing negative times keeps stored times at zero or above, so the later subtractions
    // cannot overflow.
    if (!is_valid() || now_ms < 0 || source.isNull()
        || !is_canonical_identity(query.installation_id) || !is_canonical_identity(query.nonce)
        || !is_canonical_identity(installation_id))
        return Locator_error_code::invalid_settings;
    if (query.installation_id != installation_id)
        return Locator_error_code::installation_mismatch;
    // Stale records go first, which frees slots for the capacity tests and lets an expired nonce
    // be accepted again.
    forget_stale(now_ms);
    if (is_replay(source, query.nonce))
        return Locator_error_code::duplicate_query;

    auto record = std::find_if(m_sources.begin(), m_sources.end(), [&](Source_record const& r) {
        return same_locator_address(r.source, source);
    });
    if (record == m_sources.end()) {
        // A full list turns away new sources and evicts nobody, so sources already tracked keep
        // their counters.
        if (m_sources.size() >= m_limits.max_tracked_sources)
            return Locator_error_code::responder_capacity_exhausted;
        m_sources.append({source, now_ms, now_ms, 0});
        // Appending can move the list's storage, so the iterator is taken again.
        record = std::prev(m_sources.end());
    } else if (now_ms - record->window_started_ms >= m_limits.source_window_ms) {
        // The window restarts at this query. If it began at 0 and lasts 1000 ms, a query at 1000
        // opens a new one even if the source was last seen at 900.
        record->window_started_ms = now_ms;
        record->queries_in_window = 0;
    }
    if (record->queries_in_window >= m_limits.max_queries_per_source_window) {
        // A refused query still keeps the source tracked, but leaves the window's start alone, so
        // the limit lifts on time.
        record->last_seen_ms = now_ms;
        return Locator_error_code::source_rate_limited;
    }
    // A refusal here uses up none of the source's allowance.
    if (m_queries.size() >= m_limits.max_tracked_queries)
        return Locator_error_code::responder_capacity_exhausted;
    ++record->queries_in_window;
    record->last_seen_ms = now_ms;
    m_queries.append({source, query.nonce, now_ms});
    return Locator_error_code::none;
}

void Locator_request_guard::forget_stale(std::int64_t now_ms)
{
    m_queries.removeIf([&](Query_record const& r) {
        return is_stale(r.received_ms, now_ms, m_limits.query_replay_window_ms);
    });
    m_sources.removeIf([&](Source_record const& r) {
        return is_stale(r.last_seen_ms, now_ms, m_limits.source_window_ms);
    });
}

bool Locator_request_guard::is_replay(QHostAddress const& source, QString const& nonce) const
{
    // The same nonce from another address is no replay.
    return std::any_of(m_queries.cbegin(), m_queries.cend(), [&](Query_record const& r) {
        return r.nonce == nonce && same_locator_address(r.source, source);
    });
}

std::int64_t Locator_request_guard::tracked_source_count() const
{
    return m_sources.size();
}

std::int64_t Locator_request_guard::tracked_query_count() const
{
    return m_queries.size();
}

} // namespace corvantic::companion
