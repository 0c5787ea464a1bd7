#pragma once

#include "companion/locator/locator_candidate.h"
#include "companion/locator/locator_error.h"
#include "companion/locator/locator_interface.h"

#include <QByteArray>
#include <QHostAddress>
#include <QList>
#include <QString>

#include <cstdint>
#include <optional>

namespace corvantic::companion {

struct Locator_round_limits {
    std::int32_t max_queries = 0; // 1 to 64
    std::int32_t max_candidates = 0; // 1 to 64
    std::int64_t initial_retry_ms = 0;
    std::int64_t max_retry_ms = 0; // the doubling delay between queries stops here
    std::int64_t round_duration_ms = 0;

    friend bool operator==(Locator_round_limits const&, Locator_round_limits const&) = default;
};

// One bounded search for one desktop installation: when queries go out, which replies become
// candidates, and which candidate was tried or authenticated. It does no I/O and reads no clock:
// every call is given the current time of a monotonic millisecond clock.
class Locator_round {
public:
    // Takes the values as given; `is_valid` tells whether they make a round.
    Locator_round(QString installation_id, QString initial_nonce, std::int64_t started_ms,
                  Locator_round_limits limits);

    [[nodiscard]] bool is_valid() const;

    // The next query datagram when one is due; otherwise nothing, with the reason in `error`.
    [[nodiscard]] std::optional<QByteArray> query_due(std::int64_t now_ms, Locator_error* error);

    // Admits a reply received from `source` on `interface` as a new candidate.
    [[nodiscard]] Locator_result<Locator_candidate> admit_reply(QByteArray const& datagram,
                                                                QHostAddress const& source,
                                                                Locator_interface const& interface,
                                                                std::int64_t now_ms);

    // Records the outcome of trying an admitted candidate; `none` when it is now selected.
    [[nodiscard]] Locator_error_code record_authentication(Locator_candidate const& candidate,
                                                           bool authenticated,
                                                           QString const& installation_id,
                                                           std::int64_t now_ms);
    [[nodiscard]] Locator_error_code record_candidate_failure(Locator_candidate const& candidate,
                                                              std::int64_t now_ms);

    // When the next query may go out, while queries remain and nothing is selected.
    [[nodiscard]] std::optional<std::int64_t> next_query_due_ms() const;
    [[nodiscard]] std::optional<Locator_candidate> selected_candidate() const;

private:
    [[nodiscard]] bool within_round(std::int64_t now_ms) const;
    [[nodiscard]] Locator_error_code check_outcome(Locator_candidate const& candidate,
                                                   std::int64_t now_ms) const;
    void schedule_after_query(std::int64_t now_ms);

    QString m_installation_id;
    QString m_initial_nonce;
    std::int64_t m_started_ms = 0;
    Locator_round_limits m_limits;
    std::int32_t m_queries_sent = 0;
    std::int64_t m_next_query_due_ms = 0;
    std::int64_t m_retry_interval_ms = 0;
    QList<QString> m_sent_nonces;
    QList<Locator_candidate> m_admitted;
    QList<Locator_candidate> m_tried;
    std::optional<Locator_candidate> m_selected;
};

} // namespace corvantic::companion
