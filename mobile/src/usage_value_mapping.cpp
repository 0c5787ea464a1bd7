/*
 * Turns a decoded usage value into the mirrored structures the app works with. Reading never
 * fails: a missing or mistyped member falls back to a default, and each array element yields one
 * entry in its original order. The public entry point goes through accounts and launchers, and
 * both hand their quotas to map_companion_quota, the one place where the negotiated version
 * matters.
 */
#include "mobile/src/usage_value_mapping.h"

#include "companion/protocol/channel_control.h"
#include "companion/protocol/usage/usage_quota.h"

#include <QJsonValue>

namespace corvantic_mobile {

using namespace Qt::StringLiterals;
using corvantic::companion::Usage_capability_state;
using corvantic::companion::Usage_capability_value;

namespace {

// The reading rules. Counters travel as decimal strings; a JSON number is not one.
QString text(QJsonObject const& object, QLatin1StringView name)
{
    // Anything that is not a string, or is missing, reads as an empty string.
    return object.value(name).toString();
}

bool flag(QJsonObject const& object, QLatin1StringView name, bool fallback)
{
    return object.value(name).toBool(fallback);
}

quint64 counter(QJsonObject const& object, QLatin1StringView name)
{
    bool ok = false;
    // An empty, negative or otherwise unreadable text gives 0, so a caller that has to tell that
    // from a missing member must ask contains() first.
    quint64 const value = object.value(name).toString().toULongLong(&ok, 10);
    return ok ? value : 0;
}

QColor colour(QJsonObject const& object, QLatin1StringView name)
{
    // Accepts hex notation and colour names. Text it cannot read gives an invalid QColor, not
    // black.
    return QColor::fromString(object.value(name).toString());
}

Mirrored_quota_window map_window(QJsonObject const& window)
{
    Mirrored_quota_window mapped;
    mapped.used_percent = window.value("used_percent"_L1).toDouble(0.0);
    // Missing minutes stay unset, whereas minutes that are present but unreadable become 0. The
    // headline below follows the same pattern with false.
    if (window.contains("window_minutes"_L1))
        mapped.window_minutes = counter(window, "window_minutes"_L1);
    mapped.window_label_display = text(window, "window_label_display"_L1);
    mapped.reset_text_display = text(window, "reset_text_display"_L1);
    if (window.contains("headline"_L1))
        mapped.headline = flag(window, "headline"_L1, false);
    return mapped;
}

bool is_accepted_envelope(QJsonObject const& quota, int quota_windows_version)
{
    auto const decoded = corvantic::companion::decode_capability_envelope_header(quota, u"quota");
    // The header is tested first because the later terms dereference it. The version must be
    // supported and also equal the negotiated one: 2 is refused if 1 was agreed, and 3 is refused
    // even if 3 was.
    return decoded.header && decoded.header->name == "quota.windows"_L1
        && corvantic::companion::is_quota_windows_version_supported(decoded.header->version)
        && decoded.header->version == quota_windows_version;
}

Mirrored_usage map_usage(QJsonObject const& usage)
{
    Mirrored_usage mapped;
    mapped.state = text(usage, "state"_L1);
    mapped.reconciling = flag(usage, "reconciling"_L1, false);
    mapped.coverage_complete = flag(usage, "coverage_complete"_L1, false);
    if (usage.contains("period_tokens"_L1))
        mapped.period_tokens = counter(usage, "period_tokens"_L1);
    mapped.error_display = text(usage, "error_display"_L1);
    mapped.points = map_companion_usage_points(usage.value("points"_L1).toArray());
    return mapped;
}

Mirrored_account map_account(QJsonObject const& account, int quota_windows_version)
{
    Mirrored_account mapped;
    mapped.account_id = text(account, "account_id"_L1);
    // The account id doubles as the row id, so two accounts with an empty id would also share a
    // row id.
    mapped.usage_row_id = mapped.account_id;
    mapped.representative_launcher_id = text(account, "representative_launcher_id"_L1);
    mapped.name_display = text(account, "name_display"_L1);
    mapped.provider_id = text(account, "provider_id"_L1);
    mapped.provider_name_display = text(account, "provider_name_display"_L1);
    mapped.icon_key = text(account, "icon_key"_L1);
    mapped.account_accent = colour(account, "account_accent"_L1);
    mapped.plottable = true;
    // Without a "quota" member this maps an empty object, which leaves the state empty.
    mapped.quota = map_companion_quota(account.value("quota"_L1).toObject(), quota_windows_version);
    mapped.usage = map_usage(account.value("usage"_L1).toObject());
    return mapped;
}

Mirrored_launcher map_launcher(QJsonObject const& launcher, int quota_windows_version)
{
    Mirrored_launcher mapped;
    mapped.launcher_id = text(launcher, "launcher_id"_L1);
    mapped.account_id = text(launcher, "account_id"_L1);
    mapped.visible = flag(launcher, "visible"_L1, true);
    mapped.name_display = text(launcher, "name_display"_L1);
    mapped.icon_key = text(launcher, "icon_key"_L1);
    mapped.account_accent = colour(launcher, "account_accent"_L1);
    // Here a missing quota is left at its default instead, so a launcher without one differs from
    // a launcher with an empty one.
    if (launcher.contains("quota"_L1))
        mapped.quota =
            map_companion_quota(launcher.value("quota"_L1).toObject(), quota_windows_version);
    return mapped;
}

} // namespace

Mirrored_accounts_launchers map_companion_usage_value(
    Usage_capability_value const& value, int quota_windows_version)
{
    Mirrored_accounts_launchers mapped;
    mapped.projection_revision = value.projection_revision;
    mapped.error_display = value.error_display;
    // An unavailable value keeps only its revision and error text; any records it carries are
    // ignored.
    if (value.state == Usage_capability_state::unavailable) {
        mapped.state = 1;
        return mapped;
    }
    mapped.state = 2;
    mapped.accounts.reserve(value.accounts.size());
    for (QJsonValue const& account : value.accounts)
        mapped.accounts.append(map_account(account.toObject(), quota_windows_version));
    mapped.launchers.reserve(value.launchers.size());
    for (QJsonValue const& launcher : value.launchers)
        mapped.launchers.append(map_launcher(launcher.toObject(), quota_windows_version));
    return mapped;
}

Mirrored_quota map_companion_quota(QJsonObject const& quota, int quota_windows_version)
{
    Mirrored_quota mapped;
    // Read before the envelope is judged, so that a refused quota still tells which launcher it
    // came from.
    mapped.source_launcher_id = text(quota, "source_launcher_id"_L1);
    // The envelope's members sit beside "name" and "version"; an envelope this side does not
    // speak hides them all.
    bool const enveloped = quota.contains("name"_L1) || quota.contains("version"_L1);
    // One of the two members is enough to make it an envelope, so an incomplete header is refused
    // and not read as an unversioned quota.
    if (enveloped && !is_accepted_envelope(quota, quota_windows_version)) {
        mapped.state = u"unavailable"_s;
        mapped.error_display = u"Quota data is unavailable."_s;
        return mapped;
    }
    mapped.state = text(quota, "state"_L1);
    mapped.error_display = text(quota, "error_display"_L1);
    // The cost is passed on as a generic map without checking its members; a missing one gives an
    // empty map.
    mapped.cost = quota.value("cost"_L1).toObject().toVariantMap();
    QJsonArray const windows = quota.value("windows"_L1).toArray();
    mapped.windows.reserve(windows.size());
    for (QJsonValue const& window : windows)
        mapped.windows.append(map_window(window.toObject()));
    return mapped;
}

QList<Mirrored_usage_point> map_companion_usage_points(QJsonArray const& points)
{
    QList<Mirrored_usage_point> mapped;
    mapped.reserve(points.size());
    for (QJsonValue const& point : points) {
        QJsonObject const object = point.toObject();
        // An unreadable date does not drop the point: "2025-02-30" gives an invalid QDate with its
        // tokens kept, and users of the list must expect that.
        mapped.append(
            Mirrored_usage_point { QDate::fromString(text(object, "date"_L1), Qt::ISODate),
                counter(object, "tokens"_L1) });
    }
    return mapped;
}

} // namespace corvantic_mobile
