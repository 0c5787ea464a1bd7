/*
 * Builds the maps that stand for the link's session-action data: targets to publish, and results
 * made of a phase and one outcome per target. A target and its outcome refer to each other through
 * the same key, derived from the small number n, so tests can name sessions by number.
 */
#pragma once

// Session-action targets as the link publishes them, for the mirror's session-action tests.
#include "mobile/src/tests/support/mirrored_value_builders.h"

#include <QString>
#include <QVariantMap>

namespace corvantic_mobile::action_samples {

using namespace Qt::StringLiterals;
using mirrored_samples::identity;

// Target n in `group`: every action enabled that the group allows, each with a reason of its own.
inline QVariantMap target(int n, QString const& group)
{
    // Any group other than live counts as recorded, so resumable and non-resumable targets differ
    // only in whether they allow a resume.
    bool const live = group == u"live"_s;
    bool const recorded = !live;
    QVariantMap target {
        { u"target_key"_s, identity(100 + n) },
        { u"session_id"_s, identity(200 + n) },
        { u"attention_priority"_s, 1 },
        { u"repository_id"_s, u"repository-1"_s },
        { u"title"_s, u"Session %1"_s.arg(n) },
        { u"session_group"_s, group },
        { u"target_kind"_s, live ? u"terminal"_s : u"remembered"_s },
    };
    // The reason is filled in for enabled actions too. Its text names action and session, so a
    // notice shows which target it came from.
    auto const allow = [&](QString const& action, bool enabled) {
        target.insert(action + u"_enabled"_s, enabled);
        target.insert(action + u"_reason"_s, u"No %1 for session %2."_s.arg(action).arg(n));
    };
    allow(u"end"_s, live);
    allow(u"close_remember"_s, live);
    allow(u"close_forget"_s, live);
    allow(u"resume"_s, group == u"resumable"_s);
    allow(u"remove"_s, recorded);
    return target;
}

// Must stay the same formula as the target key above, or outcomes would match no target.
inline QString key(int n)
{
    return identity(100 + n);
}

inline QVariantMap outcome(int n, QString const& status, QString const& message = QString())
{
    QVariantMap outcome { { u"target_key"_s, key(n) }, { u"status"_s, status } };
    // An empty message leaves the field out altogether, so the mirror also meets outcomes that
    // carry none.
    if (!message.isEmpty())
        outcome.insert(u"message"_s, message);
    return outcome;
}

inline QVariantMap result(QString const& phase, QVariantList const& outcomes = {})
{
    return { { u"phase"_s, phase }, { u"outcomes"_s, outcomes } };
}

} // namespace corvantic_mobile::action_samples
