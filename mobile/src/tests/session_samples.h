#pragma once

// Sessions for the session list tests, each a small change of the mirrored samples.
#include "mobile/src/mirrored_values.h"
#include "mobile/src/tests/support/mirrored_value_builders.h"

#include <QString>

#include <functional>

namespace corvantic_mobile::session_samples {

using namespace Qt::StringLiterals;

using Change = std::function<void(Mirrored_session&)>;

// A running session that needs no look: working in its terminal, no readiness, no attention.
inline Mirrored_session live(QString const& id, int priority = 1)
{
    Mirrored_session session = mirrored_samples::running_session(1);
    session.session_id = id;
    session.card_key = u"card-"_s + id;
    session.title = u"Title "_s + id;
    session.search_text = u"search "_s + id;
    session.readiness = {};
    session.attention = false;
    session.attention_evidence = Session_evidence::none;
    session.attention_priority = priority;
    session.provider_package_id.clear();
    return session;
}

// A closed session listed in `group`.
inline Mirrored_session closed(QString const& id, QString const& group, int priority = 1)
{
    Mirrored_session session = mirrored_samples::closed_session(1);
    session.session_id = id;
    session.card_key = u"card-"_s + id;
    session.title = u"Title "_s + id;
    session.search_text = u"search "_s + id;
    session.session_group = group;
    session.readiness = {};
    session.attention_priority = priority;
    session.provider_package_id.clear();
    return session;
}

inline QVariantMap readiness(bool attended)
{
    return { { u"version"_s, 1 }, { u"eligible"_s, true }, { u"result_token"_s, u"token"_s },
        { u"attended"_s, attended } };
}

// Eligible for readiness attendance; `attended` once the person has looked.
inline Mirrored_session ready(QString const& id, bool attended = false)
{
    Mirrored_session session = live(id);
    session.readiness = readiness(attended);
    return session;
}

inline Mirrored_session awaiting_input(QString const& id)
{
    Mirrored_session session = live(id);
    session.phase = Session_phase::awaiting_input;
    session.phase_evidence = Session_evidence::inferred;
    return session;
}

// A running session that carries no structured facts, so its presentation tells its output.
inline Mirrored_session observed(QString const& id)
{
    Mirrored_session session = live(id);
    session.phase = Session_phase::unknown;
    session.phase_evidence = Session_evidence::none;
    session.outcome = Session_outcome::none;
    session.outcome_evidence = Session_evidence::none;
    return session;
}

inline Mirrored_session changed(Mirrored_session session, Change const& change)
{
    change(session);
    return session;
}

} // namespace corvantic_mobile::session_samples
