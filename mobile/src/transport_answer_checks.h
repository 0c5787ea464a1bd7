#pragma once

// Checks of desktop answers that need no connection: the per-target outcomes of a session action
// and the two presentation reads. Pure functions, so that a fuzzer can reach them.
#include "mobile/src/mirrored_values.h"

#include <QJsonArray>
#include <QJsonObject>
#include <QJsonValue>
#include <QString>
#include <QStringList>
#include <QVariantList>

#include <optional>

namespace corvantic_mobile {

// The desktop could not tell what happened, as a whole or for one of the targets.
[[nodiscard]] bool session_action_outcome_uncertain(QJsonObject const& outcome);

// "rejected" or "indeterminate" for every target: what was settled stays, every other target
// takes the phase and the outcome's message.
[[nodiscard]] QJsonArray fill_session_action_outcomes(QStringList const& target_keys,
    QJsonArray const& settled, QString const& phase, QString const& message);

struct Session_action_outcome_merge {
    QJsonArray outcomes; // what was settled before, then the targets settled now
    QString error; // why the outcome cannot be taken; empty when it can
};

// An "accepted" or "completed" outcome's per-target list (`outcomes`, undefined when absent)
// checked against the action's targets and merged into what the desktop settled earlier.
[[nodiscard]] Session_action_outcome_merge merge_session_action_outcomes(QString const& action,
    QString const& phase, QStringList const& target_keys, QJsonArray const& settled,
    QJsonValue const& outcomes);

struct Presentation_read_check {
    QVariantList records; // one map per record, in the answer's order
    QString error; // empty when every record was valid
};

// The result of "sessions.presentation.read" and of "repositories.presentation.read".
[[nodiscard]] Presentation_read_check check_session_presentations(QJsonObject const& result);
[[nodiscard]] Presentation_read_check check_repository_presentations(QJsonObject const& result);

// A "sessions.actions.read" result as the desktop's whole session-action publication: the header
// ("next_mutation_sequence" a canonical decimal string not below `floor`, "targets" an array of at
// most 1,024), then each target in order until the first that fails.
struct Session_action_read_check {
    std::optional<quint64> next;
    bool targets_array = false;
    qsizetype target_count = 0; // 0 unless "targets" is an array
    bool header_valid = false;
    qsizetype target_index = -1; // the first target that failed; -1 when none did
    QString field; // what it failed on
    // With a valid header and every target valid: one session and one published map per target.
    QList<Mirrored_session> sessions;
    QVariantList targets;
};

[[nodiscard]] Session_action_read_check check_session_action_read(
    QJsonObject const& result, quint64 floor, bool readiness);

} // namespace corvantic_mobile
