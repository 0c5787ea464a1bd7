/*
 * Fills session records from the row number alone, with no random part, so repeated calls with the
 * same count give the same sessions and differ only by the key prefix and the title suffix. Each
 * remainder sets its own cycle, which spreads words, repositories, launchers and groups over the
 * list at different rates.
 */
#pragma once

// Plausible session lists for the session list benchmarks: mostly resumable sessions, some live,
// non-resumable and ended ones, with titles drawn from a small vocabulary.
#include "mobile/src/mirrored_values.h"

#include <QList>
#include <QString>

#include <array>

namespace corvantic_mobile::benchmark_samples {

// `prefix` tells apart the card keys of two lists of the same sessions.
inline QList<Mirrored_session> sessions(int count, QString const& prefix = QStringLiteral("card"),
    QString const& title_suffix = QString())
{
    static std::array<char const*, 8> const words { "parser", "render", "deploy", "review",
        "schema", "socket", "tokens", "layout" };
    QList<Mirrored_session> list;
    list.reserve(count);
    for (int n = 0; n < count; ++n) {
        Mirrored_session session;
        QString const number = QString::number(n);
        session.session_id = QStringLiteral("session-") + number;
        session.card_key = prefix + u'-' + number;
        session.action_target_key = QStringLiteral("target-") + number;
        session.has_generation = true;
        // Row 10 gets the title "Fix the deploy in module 10", and its search text is
        // "conversation 10 about render", as that word moves on once every eight rows, not on each
        // one.
        session.title = QStringLiteral("Fix the %1 in module %2")
                            .arg(QLatin1StringView(words[static_cast<std::size_t>(n % 8)]))
                            .arg(n % 97)
            + title_suffix;
        session.search_text =
            QStringLiteral("conversation %1 about %2")
                .arg(number, QLatin1StringView(words[static_cast<std::size_t>((n / 8) % 8)]));
        session.search_available = true;
        session.repository_name = QStringLiteral("repository-%1").arg(n % 13);
        session.repository_id = session.repository_name;
        session.launcher_id = QStringLiteral("launcher-%1").arg(n % 3);
        session.account_id = QStringLiteral("claude:account-%1").arg(n % 3);
        // Runs from 1 to 3 in step with the launcher and the account.
        session.attention_priority = 1 + n % 3;
        // Of every twenty rows one is live, fourteen are resumable, three are non-resumable and
        // two have ended, so 2,000 sessions hold 100 live ones. Row 0 is live.
        int const kind = n % 20;
        if (kind == 0) {
            session.lifecycle = Session_lifecycle::running;
            session.phase = Session_phase::working;
            session.phase_evidence = Session_evidence::confirmed;
            session.activity_age_ms = 1'000 + n;
            session.session_group = QStringLiteral("live");
        } else {
            session.lifecycle = Session_lifecycle::closed;
            session.phase = Session_phase::closed;
            session.outcome = Session_outcome::succeeded;
            session.session_group = kind < 15 ? QStringLiteral("resumable")
                : kind < 18                   ? QStringLiteral("non_resumable")
                                              : QStringLiteral("ended");
        }
        list.append(session);
    }
    return list;
}

} // namespace corvantic_mobile::benchmark_samples
