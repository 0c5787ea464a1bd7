/*
 * Builds a complete two-account publication from small JSON builders and runs it through the
 * decoder. The builders nest: day points go into usage, usage and a quota go into an account, and
 * accounts and launchers fill a Publication, whose decode() passes both collections with their
 * envelopes to decode_usage_capability_pair. A test can start from ready_publication(), alter one
 * member and decode again, so that the alteration accounts for a changed result. Ids, totals and
 * byte counts must agree across the pieces.
 */
#pragma once

// One "usage.read" publication that the decoder accepts, for the tests of the decoder and of
// what reads its value.
#include "companion/protocol/usage/usage_capability.h"
#include "companion/protocol/usage/usage_capability_records.h"
#include "companion/tests/protocol/usage/usage_json.h"

#include <QDate>
#include <QJsonArray>
#include <QJsonObject>
#include <QJsonValue>
#include <QString>

#include <cstdint>

namespace corvantic::companion::usage_sample {

using namespace Qt::StringLiterals;

inline QString const publication_path = u"snapshot.usage"_s;
inline QDate const first_day(2025, 2, 20); // the fourteen days run into March

// The digit completes a 64-character tail after "claude:", so ids built from different digits
// differ only in their last character.
[[nodiscard]] inline QString account_id(char digit)
{
    return u"claude:"_s + QString(63, u'e') + QChar::fromLatin1(digit);
}

// Counts travel as decimal strings, because a JSON number read as a double is exact only up to
// 2^53. The dates run without a gap from 2025-02-20 to 2025-03-05.
[[nodiscard]] inline QJsonArray fourteen_points(std::uint64_t tokens_each)
{
    QJsonArray points;
    for (int day = 0; day < 14; ++day)
        points.append(QJsonObject { { "date"_L1, first_day.addDays(day).toString(Qt::ISODate) },
            { "tokens"_L1, QString::number(tokens_each) } });
    return points;
}

// The period total is derived from the same argument as the points, so the two agree: 1'000 a day
// gives "14000". The product wraps once tokens_each exceeds 2^64 / 14.
[[nodiscard]] inline QJsonObject ready_usage(std::uint64_t tokens_each)
{
    return QJsonObject {
        { "state"_L1, u"ready"_s },
        { "reconciling"_L1, false },
        { "coverage_complete"_L1, true },
        { "period_tokens"_L1, QString::number(tokens_each * 14) },
        { "points"_L1, fourteen_points(tokens_each) },
    };
}

// The byte counts belong to the display texts beside them: "5 hours" is 7 and "Resets at 14:00" is
// 15. Change a text and its count together.
[[nodiscard]] inline QJsonObject version_2_quota(QString const& source)
{
    QJsonObject const quota = json_object(R"({"name":"quota.windows","version":2,
        "state":"ready","cost":{"amount":4.2,"currency":"USD","estimated":true,
        "label":"This week"},"windows":[{"headline":true,"used_percent":37.5,
        "window_minutes":"300","window_label_display":"5 hours","window_label_complete":true,
        "window_label_utf8_bytes":7,"reset_text_display":"Resets at 14:00",
        "reset_text_complete":true,"reset_text_utf8_bytes":15}]})");
    return with(quota, { { "source_launcher_id", source } });
}

[[nodiscard]] inline QJsonObject unversioned_quota(QString const& source)
{
    return QJsonObject { { "state"_L1, u"loading"_s }, { "source_launcher_id"_L1, source } };
}

// The provider name shows a cut text: "Anthr" is 5 bytes, while the count of 9 with complete set
// to false describes a longer one. The account name is whole, so its count equals its length.
[[nodiscard]] inline QJsonObject account(
    char digit, QString const& representative, QJsonObject const& quota, QJsonObject const& usage)
{
    return QJsonObject {
        { "account_id"_L1, account_id(digit) },
        { "representative_launcher_id"_L1, representative },
        { "name_display"_L1, u"Work"_s },
        { "name_complete"_L1, true },
        { "name_utf8_bytes"_L1, 4 },
        { "provider_id"_L1, u"anthropic"_s },
        { "provider_name_display"_L1, u"Anthr"_s },
        { "provider_name_complete"_L1, false },
        { "provider_name_utf8_bytes"_L1, 9 },
        { "icon_key"_L1, u"claude"_s },
        { "account_accent"_L1, u"#D97757"_s },
        { "quota"_L1, quota },
        { "usage"_L1, usage },
    };
}

[[nodiscard]] inline QJsonObject launcher(QString const& launcher_id)
{
    return QJsonObject {
        { "launcher_id"_L1, launcher_id },
        { "name_display"_L1, launcher_id },
        { "name_complete"_L1, true },
        { "name_utf8_bytes"_L1, launcher_id.toUtf8().size() },
        { "icon_key"_L1, u"terminal"_s },
        { "account_accent"_L1, u"#000000"_s },
    };
}

// Both collections of one publication, as the transport hands them to the decoder.
struct Publication {
    QJsonValue accounts_envelope;
    QJsonArray accounts;
    QJsonValue launchers_envelope;
    QJsonArray launchers;
    // Independent of the version given to ready_envelope(). Changing one leaves the other at its
    // own value, 3 by default.
    int version = 3;

    void set_envelopes(QJsonObject const& envelope)
    {
        accounts_envelope = envelope;
        launchers_envelope = envelope;
    }

    [[nodiscard]] Usage_capability_decode_result decode(
        Usage_resource_limits const& limits = k_usage_read_production_policy.limits) const
    {
        return decode_usage_capability_pair(accounts_envelope, accounts, launchers_envelope,
            launchers, version, limits, publication_path);
    }
};

[[nodiscard]] inline QJsonObject ready_envelope(int version = 3)
{
    return usage_capability_envelope(Usage_capability_state::ready, 7, QString(), version);
}

// Two accounts over fourteen consecutive days, one with a version-2 quota; their two
// representative launchers, a launcher with its own quota and one without.
[[nodiscard]] inline Publication ready_publication()
{
    Publication publication;
    publication.set_envelopes(ready_envelope());
    publication.accounts = {
        account('1', u"claude-work"_s, version_2_quota(u"claude-work"_s), ready_usage(1'000)),
        account('2', u"claude-home"_s, unversioned_quota(u"claude-home"_s),
            json_object(R"({"state":"absent","reconciling":true})")),
    };
    // Accounts and launchers refer to each other both ways: account '1' names "claude-work" as its
    // representative, and that launcher carries the id of account '1'. The launchers stand in a
    // different order from their accounts, so the pairs match by id and not by position.
    publication.launchers = {
        with(launcher(u"claude-home"_s), { { "account_id", account_id('2') } }),
        with(launcher(u"shell"_s), { { "visible", false } }),
        with(launcher(u"claude-work"_s), { { "account_id", account_id('1') } }),
        with(launcher(u"codex"_s), { { "quota", unversioned_quota(u"codex"_s) } }),
    };
    return publication;
}

} // namespace corvantic::companion::usage_sample
