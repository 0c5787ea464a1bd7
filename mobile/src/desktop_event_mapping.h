#pragma once

// What the transport reads out of desktop events and answers, with nothing of the transport
// itself: the session log reset, the repository detail and commits, follow results, attention
// results, usage history answers, and the admission of launches and workflow dispatches. Every
// function is total: whatever JSON it is given, it answers with a value or a refusal.
#include "mobile/src/mirrored_values.h"

#include <QJsonArray>
#include <QJsonObject>
#include <QList>
#include <QString>
#include <QStringList>

#include <optional>

namespace corvantic_mobile {

// The payload's "generation" as a canonical decimal string.
[[nodiscard]] std::optional<quint64> payload_generation(QJsonObject const& payload);

// The entries of a "session_log.reset" for `session_id` at `generation_text`; nothing when one
// entry breaks the rules, so that a reset is applied whole or not at all.
[[nodiscard]] std::optional<QList<Mirrored_session_log_entry>> map_session_log_entries(
    QString const& session_id, QString const& generation_text, QJsonArray const& entries);

// A validated "repository_detail.replaced" payload. `line_history_control` says whether the
// line-history control capability was negotiated.
[[nodiscard]] Mirrored_repository_detail map_repository_detail(
    QJsonObject const& payload, bool line_history_control);

// A validated "repository_commits.replaced" payload.
[[nodiscard]] Mirrored_repository_commits map_repository_commits(QJsonObject const& payload);

// The answer to "session.follow" for `follow_session_id` (empty for a stop).
struct Follow_result_check {
    enum class Fault { none, result, generation };
    Fault fault = Fault::none;
    std::optional<quint64> generation; // held for an accepted follow, never for a stop
};
[[nodiscard]] Follow_result_check check_follow_result(
    QJsonObject const& result, QString const& follow_session_id);

// Whether a "sessions.attention.read" result is a complete, consecutive run of events.
[[nodiscard]] bool session_attention_result_is_valid(QJsonObject const& result);

// A launch names a trimmed launcher of at most 256 UTF-16 code units and a canonical repository.
[[nodiscard]] bool launch_request_is_admissible(
    QString const& launcher_id, QString const& repository_id);
// A dispatch names a canonical repository, a workflow id in canonical decimal ("0" included) and
// a trimmed reference of at most 256 UTF-16 code units and 256 UTF-8 bytes.
[[nodiscard]] bool workflow_dispatch_is_admissible(
    QString const& repository_id, QString const& workflow_id, QString const& reference);

// Without duplicates, ascending by UTF-16 code units.
[[nodiscard]] QStringList normalized_usage_sources(QStringList const& account_ids);

// A good "usage.history.read" result as the mirror shows it. `selected` is the selection the
// answer was made for.
[[nodiscard]] QList<Mirrored_usage_history_source> map_usage_history_sources(
    QJsonObject const& result);
[[nodiscard]] Mirrored_combined_usage map_combined_usage(
    QJsonObject const& combined, QStringList const& selected);

} // namespace corvantic_mobile
