// The checks of a session action's per-target outcomes and of the presentation reads, at their
// edges: lengths, repeated and foreign targets, statuses, resumed sessions, settled targets, and
// the record rules of both presentation answers.
#include "mobile/src/transport_answer_checks.h"

#include <QJsonDocument>

#include <gtest/gtest.h>

namespace corvantic_mobile {
namespace {

using namespace Qt::StringLiterals;

// Pads n with zeros to twelve digits, so key(9) ends in 000000000009 and the whole has the shape
// of a version 4 UUID. With decimal digits only, these keys have no letter case; the upper-case
// test has to spell out its own identity.
QString key(int n)
{
    return u"00000000-0000-4000-8000-%1"_s.arg(n, 12, 10, QChar(u'0'));
}

// The smallest well-formed outcome: the message is present as an empty string, which the checks
// accept, and there is no resumed session.
QJsonObject element(int n, QString const& status = u"completed"_s)
{
    return { { "target_key"_L1, key(n) }, { "status"_L1, status }, { "message"_L1, QString() } };
}

// Works on its own copy, so the shared base records stay valid for the other cases. An undefined
// value takes the member out instead of storing it.
QJsonObject with(QJsonObject object, QLatin1StringView name, QJsonValue const& value)
{
    if (value.isUndefined())
        object.remove(name);
    else
        object.insert(name, value);
    return object;
}

TEST(Session_action_outcome_merge, checks_each_target_and_keeps_what_was_settled)
{
    QString const incomplete = u"The desktop session action outcome was incomplete."_s;
    QString const mismatch =
        u"The desktop session action outcome did not match the selected targets."_s;
    QString const resumed = u"The desktop returned an invalid resumed session identity."_s;
    QString const changed = u"The desktop changed an already settled session action outcome."_s;
    // The resumed session has its own identity, key(9), which is outside the selected targets 1 to
    // n.
    QJsonObject const resumed_one = with(element(1), "resumed_session_id"_L1, key(9));
    struct Case {
        char const* name;
        QString action;
        QString phase;
        int targets; // keys 1 to n
        QJsonArray settled;
        // A QJsonValue rather than an array, so that a case can leave the outcomes out altogether
        // or pass something that is not a list.
        QJsonValue outcomes;
        QString error;
        // The size of the merged list, which is 0 for every error: a bad answer yields no partial
        // result.
        qsizetype merged;
    };
    // An accepted action may report some targets or none, a completed one has to cover them all.
    // The order of the list is free, and indeterminate counts as an outcome. A list longer than
    // the targets is reported as incomplete, even though its second key is also foreign. A settled
    // target may be repeated unchanged or left out, and is kept either way, but a different status
    // for it fails the whole merge. Only a completed resume may name a session, and that identity
    // must be in lower case.
    Case const cases[] {
        { "accepted without outcomes", u"end"_s, u"accepted"_s, 2, {}, QJsonValue::Undefined, {},
            0 },
        { "completed without outcomes", u"end"_s, u"completed"_s, 1, {}, QJsonValue::Undefined,
            incomplete, 0 },
        { "accepted with a list too long", u"end"_s, u"accepted"_s, 1, {},
            QJsonArray { element(1), element(2) }, incomplete, 0 },
        { "outcomes that are no list", u"end"_s, u"accepted"_s, 1, {}, QJsonObject {}, incomplete,
            0 },
        { "completed for every target", u"end"_s, u"completed"_s, 2, {},
            QJsonArray { element(2), element(1, u"indeterminate"_s) }, {}, 2 },
        { "a repeated target", u"end"_s, u"accepted"_s, 2, {},
            QJsonArray { element(1), element(1) }, mismatch, 0 },
        { "an unknown status", u"end"_s, u"accepted"_s, 1, {}, QJsonArray { element(1, u"done"_s) },
            mismatch, 0 },
        { "a message that is no text", u"end"_s, u"accepted"_s, 1, {},
            QJsonArray { with(element(1), "message"_L1, 3) }, mismatch, 0 },
        { "an element that is no object", u"end"_s, u"accepted"_s, 1, {}, QJsonArray { 1 },
            mismatch, 0 },
        { "a completed resume with its session", u"resume"_s, u"completed"_s, 1, {},
            QJsonArray { resumed_one }, {}, 1 },
        { "a rejected resume naming a session", u"resume"_s, u"accepted"_s, 1, {},
            QJsonArray { with(resumed_one, "status"_L1, u"rejected"_s) }, resumed, 0 },
        { "a resumed session in upper case", u"resume"_s, u"completed"_s, 1, {},
            QJsonArray { with(
                element(1), "resumed_session_id"_L1, u"ABCDEF00-0000-4000-8000-000000000009"_s) },
            resumed, 0 },
        { "a settled target repeated", u"end"_s, u"completed"_s, 2, QJsonArray { element(1) },
            QJsonArray { element(1), element(2) }, {}, 2 },
        { "a settled target changed", u"end"_s, u"completed"_s, 2, QJsonArray { element(1) },
            QJsonArray { element(1, u"rejected"_s), element(2) }, changed, 0 },
        { "settled targets left out", u"end"_s, u"accepted"_s, 2, QJsonArray { element(1) },
            QJsonArray {}, {}, 1 },
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.name);
        QStringList keys;
        for (int n = 1; n <= c.targets; ++n)
            keys.append(key(n));
        Session_action_outcome_merge const merge =
            merge_session_action_outcomes(c.action, c.phase, keys, c.settled, c.outcomes);
        // Compared as std::string so that a failure prints the two messages as readable text.
        EXPECT_EQ(merge.error.toStdString(), c.error.toStdString());
        EXPECT_EQ(merge.outcomes.size(), c.merged);
        // Settled outcomes must come back unchanged at the same index. The settled target in these
        // cases is key 1, the first one selected. If the merged list were too short, at() would
        // give an undefined value and the comparison would fail.
        for (qsizetype i = 0; i < c.settled.size() && c.error.isEmpty(); ++i)
            EXPECT_EQ(merge.outcomes.at(i), c.settled.at(i));
    }
}

TEST(Session_action_outcome_merge, an_ending_fills_every_unsettled_target)
{
    // Only key 2 is settled, so key 1 gets the given status and message while key 2 stays
    // completed. The result follows the order of the keys, with the filled target ahead of the
    // settled one.
    QJsonArray const filled = fill_session_action_outcomes(
        { key(1), key(2) }, QJsonArray { element(2) }, u"rejected"_s, u"Busy."_s);
    EXPECT_EQ(filled,
        (QJsonArray { QJsonObject { { "target_key"_L1, key(1) }, { "status"_L1, u"rejected"_s },
                          { "message"_L1, u"Busy."_s } },
            element(2) }));
    // One indeterminate target is enough to make the action uncertain, even when its phase is
    // completed and the other target succeeded.
    EXPECT_TRUE(session_action_outcome_uncertain(QJsonObject { { "phase"_L1, u"completed"_s },
        { "outcomes"_L1, QJsonArray { element(1), element(2, u"indeterminate"_s) } } }));
    EXPECT_FALSE(session_action_outcome_uncertain(QJsonObject {
        { "phase"_L1, u"completed"_s }, { "outcomes"_L1, QJsonArray { element(1) } } }));
}

TEST(Presentation_read_checks, session_and_repository_records)
{
    // These two records are the valid bases; most failing cases change one member of a copy, so
    // the error can come only from that member.
    QJsonObject const session { { "session_id"_L1, key(1) }, { "output_liveness"_L1, u"quiet"_s },
        { "observation_degraded"_L1, false } };
    QJsonObject const repository { { "repository_id"_L1, key(2) }, { "name"_L1, u"repository"_s },
        { "badge_color"_L1, u"#0a1b2c"_s } };
    // The limit message is for the answer as a whole, such as a wrong or additional top-level
    // member or too many records. The invalid message is for a fault inside the list, including a
    // repeated identity.
    QString const session_limit = u"Session presentation exceeded its schema or resource limit."_s;
    QString const session_invalid = u"Session presentation contained an invalid record."_s;
    QString const repository_limit =
        u"Repository presentation exceeded its schema or resource limit."_s;
    QString const repository_invalid = u"Repository presentation contained an invalid record."_s;
    // One entry more than 32,768. The entries are numbers, not records, so getting the limit error
    // shows that the length is checked before any record is.
    QJsonArray many;
    for (int i = 0; i < 32'769; ++i)
        many.append(0);
    struct Case {
        char const* name;
        bool sessions;
        QJsonObject result;
        QString error;
    };
    // Name length is counted in UTF-8 bytes, not characters: 128 two-byte letters make 256 and
    // pass, 257 plain letters fail. A colour is a hash sign and six lower-case hex digits. A
    // record with a member beyond the known three is refused, not trimmed.
    Case const cases[] {
        { "a session", true, { { "sessions"_L1, QJsonArray { session } } }, {} },
        { "a repeated session", true, { { "sessions"_L1, QJsonArray { session, session } } },
            session_invalid },
        { "another member", true, { { "sessions"_L1, QJsonArray { session } }, { "more"_L1, 1 } },
            session_limit },
        { "too many sessions", true, { { "sessions"_L1, many } }, session_limit },
        { "an unknown liveness", true,
            { { "sessions"_L1, QJsonArray { with(session, "output_liveness"_L1, u"busy"_s) } } },
            session_invalid },
        { "a fourth member", true,
            { { "sessions"_L1, QJsonArray { with(session, "extra"_L1, 1) } } }, session_invalid },
        { "a repository", false, { { "repositories"_L1, QJsonArray { repository } } }, {} },
        { "an upper-case colour", false,
            { { "repositories"_L1,
                QJsonArray { with(repository, "badge_color"_L1, u"#0A1B2C"_s) } } },
            repository_invalid },
        { "a five-digit colour", false,
            { { "repositories"_L1,
                QJsonArray { with(repository, "badge_color"_L1, u"#0a1b2"_s) } } },
            repository_invalid },
        { "an empty name", false,
            { { "repositories"_L1, QJsonArray { with(repository, "name"_L1, QString()) } } },
            repository_invalid },
        { "a name of 257 bytes", false,
            { { "repositories"_L1,
                QJsonArray { with(repository, "name"_L1, QString(257, u'n')) } } },
            repository_invalid },
        { "a name of 256 bytes in two-byte letters", false,
            { { "repositories"_L1,
                QJsonArray { with(repository, "name"_L1, QString(128, u'\u00e9')) } } },
            {} },
        { "sessions where repositories belong", false,
            { { "sessions"_L1, QJsonArray { session } } }, repository_limit },
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.name);
        Presentation_read_check const check = c.sessions ? check_session_presentations(c.result)
                                                         : check_repository_presentations(c.result);
        EXPECT_EQ(check.error.toStdString(), c.error.toStdString());
        // An accepted result has a single member, so begin() is its list and each entry must come
        // back as a record. Failed cases expect none and never reach begin(), which matters where
        // the result has two members.
        EXPECT_EQ(check.records.size(),
            c.error.isEmpty() ? c.result.begin().value().toArray().size() : 0);
    }
}

} // namespace
} // namespace corvantic_mobile
