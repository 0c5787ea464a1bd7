/*
 * Drives one search for an installation: it hands out query datagrams at growing intervals, turns
 * matching replies into candidate endpoints and lets one authenticated candidate be selected. Each
 * nonce sent is remembered, and a reply must carry one of them to be admitted. An admitted
 * candidate can then have its outcome recorded once, as an authentication result or as a failure.
 * After a selection, further replies and outcomes are refused.
 */
#include "companion/locator/locator_round.h"

#include "companion/locator/locator_datagrams.h"
#include "companion/protocol/protocol_basics.h"

#include <QUuid>

#include <limits>
#include <utility>

namespace corvantic::companion {

namespace {

using namespace Qt::Literals::StringLiterals;

// These caps keep the nonce and candidate lists short, which matters because they are searched
// linearly.
constexpr std::int32_t maximum_round_queries = 64;
constexpr std::int32_t maximum_round_candidates = 64;
constexpr std::int64_t largest_time_ms = std::numeric_limits<std::int64_t>::max();

Locator_error round_error(Locator_error_code code, QString message)
{
    return {code, u"round"_s, std::move(message)};
}

Locator_error invalid_round()
{
    return round_error(Locator_error_code::invalid_settings,
                       u"locator round settings are invalid"_s);
}

// Callers that do not want the reason may pass null.
void report(Locator_error* error, Locator_error outcome)
{
    if (error)
        *error = std::move(outcome);
}

QString fresh_nonce()
{
    return QUuid::createUuid().toString(QUuid::WithoutBraces).toLower();
}

// The host is the address the datagram came from; the reply contributes only the port. It
// therefore cannot direct the connection to a third address.
Locator_candidate candidate_from(QHostAddress const& source, std::uint16_t wss_port,
                                 QHostAddress const& local_address)
{
    QUrl endpoint;
    endpoint.setScheme(u"wss"_s);
    // Decoded mode takes a percent sign literally, so one before an IPv6 scope id does not start
    // an escape.
    endpoint.setHost(source.toString(), QUrl::DecodedMode);
    endpoint.setPort(wss_port);
    endpoint.setPath(u"/companion"_s);
    return {endpoint, local_address};
}

} // namespace

// The first query is due at the start time itself; the initial retry interval counts only once
// that query has gone out.
Locator_round::Locator_round(QString installation_id, QString initial_nonce,
                             std::int64_t started_ms, Locator_round_limits limits)
    : m_installation_id(std::move(installation_id))
    , m_initial_nonce(std::move(initial_nonce))
    , m_started_ms(started_ms)
    , m_limits(limits)
    , m_next_query_due_ms(started_ms)
    , m_retry_interval_ms(limits.initial_retry_ms)
{
}

// Callers must pass this test before using `within_round`, which adds start and duration
// unchecked. A start at or below zero cannot overflow when a positive duration is added, so only
// positive starts need the headroom test.
bool Locator_round::is_valid() const
{
    Locator_round_limits const& limits = m_limits;
    bool const counts = limits.max_queries >= 1 && limits.max_queries <= maximum_round_queries
        && limits.max_candidates >= 1 && limits.max_candidates <= maximum_round_candidates;
    // A cap no smaller than the first interval is what `schedule_after_query` relies on for its
    // subtraction.
    bool const delays =
        limits.initial_retry_ms >= 1 && limits.max_retry_ms >= limits.initial_retry_ms;
    // The round's end, start plus duration, must be a representable time.
    bool const duration = limits.round_duration_ms >= 1
        && (m_started_ms <= 0 || limits.round_duration_ms <= largest_time_ms - m_started_ms);
    return counts && delays && duration && is_canonical_identity(m_installation_id)
        && is_canonical_identity(m_initial_nonce);
}

bool Locator_round::within_round(std::int64_t now_ms) const
{
    // The end is exclusive: a round started at 1000 with a duration of 5000 includes 5999 but not
    // 6000.
    return now_ms >= m_started_ms && now_ms < m_started_ms + m_limits.round_duration_ms;
}

std::optional<QByteArray> Locator_round::query_due(std::int64_t now_ms, Locator_error* error)
{
    if (!is_valid()) {
        report(error, invalid_round());
        return std::nullopt;
    }
    if (!within_round(now_ms)) {
        report(error,
               round_error(Locator_error_code::round_expired, u"locator round has expired"_s));
        return std::nullopt;
    }
    // "Not due" is reported only while queries remain, so that a caller with none left is told so
    // at once instead of waiting for a retry.
    if (m_queries_sent < m_limits.max_queries && now_ms < m_next_query_due_ms) {
        report(error,
               round_error(Locator_error_code::retry_not_due, u"locator retry is not due"_s));
        return std::nullopt;
    }
    if (m_queries_sent >= m_limits.max_queries) {
        report(error,
               round_error(Locator_error_code::query_budget_exhausted,
                           u"locator query budget is exhausted"_s));
        return std::nullopt;
    }
    // The caller's nonce serves the first query; each retry gets a new random one.
    QString nonce = m_queries_sent == 0 ? m_initial_nonce : fresh_nonce();
    Locator_error encoded;
    QByteArray datagram = encode_locator_query({m_installation_id, nonce}, &encoded);
    // Nothing has changed yet at this point, so a failed encoding costs no query and the due time
    // stays as it was.
    if (!encoded.ok()) {
        report(error, std::move(encoded));
        return std::nullopt;
    }
    // Earlier nonces stay in the list, so a slow reply to the first query is still accepted after
    // a retry.
    m_sent_nonces.append(std::move(nonce));
    ++m_queries_sent;
    schedule_after_query(now_ms);
    // Success overwrites any error left in the caller's object by an earlier call.
    report(error, {});
    return datagram;
}

// The delay counts from the time this query was handed out, not from when it was due, so a late
// call pushes later queries back instead of bunching them. An initial interval of 250 and a cap of
// 1500 give delays of 250, 500, 1000, 1500 and then 1500 again.
void Locator_round::schedule_after_query(std::int64_t now_ms)
{
    // A sum past the largest time is held at that time instead of overflowing.
    m_next_query_due_ms = now_ms > largest_time_ms - m_retry_interval_ms
        ? largest_time_ms
        : now_ms + m_retry_interval_ms;
    // The interval never exceeds the cap, so the subtraction cannot overflow.
    m_retry_interval_ms = m_retry_interval_ms < m_limits.max_retry_ms - m_retry_interval_ms
        ? 2 * m_retry_interval_ms
        : m_limits.max_retry_ms;
}

Locator_result<Locator_candidate> Locator_round::admit_reply(QByteArray const& datagram,
                                                             QHostAddress const& source,
                                                             Locator_interface const& interface,
                                                             std::int64_t now_ms)
{
    using Result = Locator_result<Locator_candidate>;
    if (!is_valid())
        return Result::failure(invalid_round());
    // Selection is tested before time, so a late reply after a selection reports the selection.
    // `check_outcome` tests in the other order and reports expiry.
    if (m_selected)
        return Result::failure(round_error(Locator_error_code::candidate_already_selected,
                                           u"locator round already selected a candidate"_s));
    if (!within_round(now_ms))
        return Result::failure(round_error(Locator_error_code::round_expired,
                                           u"locator reply arrived outside the round"_s));
    Locator_result<Locator_reply> decoded = decode_locator_reply(datagram);
    if (!decoded.ok())
        return Result::failure(std::move(decoded.error));
    Locator_reply const& reply = *decoded.value;
    if (reply.installation_id != m_installation_id)
        return Result::failure({Locator_error_code::installation_mismatch, u"installation_id"_s,
                                u"locator reply names another installation"_s});
    // A match does not use up the nonce, so one query can bring replies from several addresses.
    if (!m_sent_nonces.contains(reply.nonce))
        return Result::failure({Locator_error_code::nonce_mismatch, u"nonce"_s,
                                u"locator reply belongs to another round"_s});
    // Only the receiving interface is passed, so a source in the subnet of some other local
    // interface does not qualify.
    if (!locator_source_is_eligible(source, {interface}))
        return Result::failure({Locator_error_code::source_outside_private_lan, u"source"_s,
                                u"locator reply source is outside Private LAN scope"_s});
    Locator_candidate candidate = candidate_from(source, reply.wss_port, interface.local_address);
    // Duplicates are tested before the budget, so a repeated reply is named as such even when the
    // list is full.
    if (m_admitted.contains(candidate))
        return Result::failure({Locator_error_code::candidate_already_admitted, u"candidate"_s,
                                u"locator candidate was already admitted"_s});
    if (m_admitted.size() >= m_limits.max_candidates)
        return Result::failure(round_error(Locator_error_code::candidate_budget_exhausted,
                                           u"locator candidate budget is exhausted"_s));
    m_admitted.append(candidate);
    return Result::success(std::move(candidate));
}

// The common gate for both record methods. It changes nothing, so a refused call leaves the
// candidate open to a later attempt.
Locator_error_code Locator_round::check_outcome(Locator_candidate const& candidate,
                                                std::int64_t now_ms) const
{
    if (!is_valid())
        return Locator_error_code::invalid_settings;
    if (!within_round(now_ms))
        return Locator_error_code::round_expired;
    if (m_selected)
        return Locator_error_code::candidate_already_selected;
    if (!m_admitted.contains(candidate))
        return Locator_error_code::candidate_unknown;
    if (m_tried.contains(candidate))
        return Locator_error_code::candidate_already_tried;
    return Locator_error_code::none;
}

Locator_error_code Locator_round::record_authentication(Locator_candidate const& candidate,
                                                        bool authenticated,
                                                        QString const& installation_id,
                                                        std::int64_t now_ms)
{
    if (Locator_error_code const refused = check_outcome(candidate, now_ms);
        refused != Locator_error_code::none)
        return refused;
    // Marked as tried before the result is examined, so a rejected candidate cannot be tried again
    // in this round.
    m_tried.append(candidate);
    if (!authenticated)
        return Locator_error_code::authentication_rejected;
    // A peer that authenticates as another installation is not selected, but the round goes on and
    // other candidates may still win.
    if (installation_id != m_installation_id)
        return Locator_error_code::installation_mismatch;
    m_selected = candidate;
    return Locator_error_code::none;
}

// Here `none` means that the failure was recorded, whereas from `record_authentication` it means
// that the candidate was selected.
Locator_error_code Locator_round::record_candidate_failure(Locator_candidate const& candidate,
                                                           std::int64_t now_ms)
{
    if (Locator_error_code const refused = check_outcome(candidate, now_ms);
        refused != Locator_error_code::none)
        return refused;
    m_tried.append(candidate);
    return Locator_error_code::none;
}

// The time returned may lie beyond the round's end, since no clock is consulted here; `query_due`
// then answers with expiry.
std::optional<std::int64_t> Locator_round::next_query_due_ms() const
{
    if (!is_valid() || m_selected || m_queries_sent >= m_limits.max_queries)
        return std::nullopt;
    return m_next_query_due_ms;
}

std::optional<Locator_candidate> Locator_round::selected_candidate() const
{
    return m_selected;
}

} // namespace corvantic::companion
