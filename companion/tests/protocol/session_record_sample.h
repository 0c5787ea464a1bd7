/*
 * Builds a valid session record that tests use as a starting point, changing or removing single
 * members to reach the state they need. Only the session id comes from the caller, so two records
 * in one message can be given different identities.
 */
#pragma once

#include <QJsonArray>
#include <QJsonObject>
#include <QString>

namespace corvantic::companion {

// The smallest complete session record: every required member, none of the optional ones.
[[nodiscard]] inline QJsonObject sample_session_record(QString const& session_id)
{
    // The members depend on each other: both summaries are marked complete, so their byte counts
    // must equal the UTF-8 length of the text shown, 9 for "~/src/app" and 0 for the empty
    // diagnostic. Changing either text means changing its count too, or each case built on this
    // record fails for the wrong reason.
    return QJsonObject {
        { QStringLiteral("session_id"), session_id },
        { QStringLiteral("run_id"), QString() },
        { QStringLiteral("launcher_id"), QStringLiteral("claude") },
        { QStringLiteral("account_id"), QString() },
        { QStringLiteral("role"), QStringLiteral("agent") },
        { QStringLiteral("title"), QStringLiteral("Fix the build") },
        { QStringLiteral("lifecycle"), QStringLiteral("running") },
        { QStringLiteral("lifecycle_evidence"), QStringLiteral("confirmed") },
        { QStringLiteral("phase"), QStringLiteral("working") },
        { QStringLiteral("phase_evidence"), QStringLiteral("inferred") },
        { QStringLiteral("outcome"), QStringLiteral("none") },
        { QStringLiteral("outcome_evidence"), QStringLiteral("none") },
        { QStringLiteral("attention_evidence"), QStringLiteral("none") },
        { QStringLiteral("capability_mode"), QStringLiteral("full") },
        { QStringLiteral("attention"), false },
        { QStringLiteral("repository_path_display"), QStringLiteral("~/src/app") },
        { QStringLiteral("repository_path_complete"), true },
        { QStringLiteral("repository_path_utf8_bytes"), 9 },
        { QStringLiteral("diagnostic_preview"), QString() },
        { QStringLiteral("diagnostic_complete"), true },
        { QStringLiteral("diagnostic_utf8_bytes"), 0 },
        { QStringLiteral("capabilities"), QJsonArray {} },
        { QStringLiteral("completed_task_count"), 0 },
    };
}

} // namespace corvantic::companion
