/*
 * Rewrites the quotas inside usage records for a peer that may read an older shape. Each versioned
 * quota takes the first route that works: keep its form with the peer's version number, drop to
 * the unversioned form, or give way to a fixed unavailable quota. Unversioned quotas and records
 * without a quota object stay as they are.
 */
#include "companion/protocol/usage/usage_quota_projection.h"

#include "companion/protocol/channel_control.h"
#include "companion/protocol/usage/usage_quota.h"

#include <QJsonObject>

#include <cmath>

namespace corvantic::companion {

namespace {

using namespace Qt::StringLiterals;

constexpr qsizetype unversioned_window_limit = 2;

bool is_versioned(QJsonObject const& quota)
{
    return quota.contains("name"_L1) || quota.contains("version"_L1);
}

bool is_windows_quota(QJsonObject const& quota)
{
    Capability_envelope_header_result const header =
        decode_capability_envelope_header(quota, u"quota");
    return header.header && header.header->name == "quota.windows"_L1
        && is_quota_windows_version_supported(header.header->version);
}

// The validator refuses a stale quota with neither windows nor a cost, so such a quota must not be
// sent on.
bool is_stale_without_figures(QJsonObject const& quota)
{
    QJsonValue const windows = quota.value("windows"_L1);
    return quota.value("state"_L1) == "stale"_L1 && windows.isArray() && windows.toArray().isEmpty()
        && !quota.contains("cost"_L1);
}

// Mirrors the limits the validator sets for unversioned windows: at most two, each from 0 to 100
// percent. A window at 130 makes the whole quota unfit. States without windows fit as they are.
bool fits_unversioned_windows(QJsonObject const& quota)
{
    if (!quota.contains("windows"_L1))
        return true;
    QJsonValue const windows = quota.value("windows"_L1);
    if (!windows.isArray() || windows.toArray().size() > unversioned_window_limit)
        return false;
    for (QJsonValue const window : windows.toArray()) {
        QJsonValue const used = window.toObject().value("used_percent"_L1);
        double const percent = used.toDouble();
        if (!used.isDouble() || !std::isfinite(percent) || percent < 0 || percent > 100)
            return false;
    }
    return true;
}

QJsonArray slotted_windows(QJsonArray const& windows)
{
    QJsonArray slotted;
    // Position alone decides the slot. The caller has limited the list to two windows, so
    // "secondary" cannot occur twice.
    for (qsizetype i = 0; i < windows.size(); ++i) {
        QJsonObject window = windows.at(i).toObject();
        window.remove("headline"_L1);
        window.insert("slot"_L1, i == 0 ? "primary"_L1 : "secondary"_L1);
        slotted.append(window);
    }
    return slotted;
}

QJsonObject unavailable_quota(QJsonValue const& source_launcher_id)
{
    return {
        { "source_launcher_id"_L1, source_launcher_id },
        { "state"_L1, "unavailable"_L1 },
        { "error_display"_L1, "Quota data is unavailable."_L1 },
        { "error_complete"_L1, true },
        { "error_utf8_bytes"_L1, 26 },
    };
}

QJsonObject projected_quota(QJsonObject const& quota, int peer_version)
{
    if (!is_versioned(quota))
        return quota;
    bool const windows_quota = is_windows_quota(quota);
    QJsonObject copy = quota;
    if (peer_version <= 1)
        copy.remove("cost"_L1);
    // Evaluated after the cost is removed: a stale quota with a cost and no windows is fine for
    // version 2 but has no figures left for version 1, and so becomes unavailable.
    bool const stale_without_figures = is_stale_without_figures(copy);
    if (windows_quota && is_quota_windows_version_supported(peer_version)
        && !stale_without_figures) {
        copy.insert("version"_L1, peer_version);
        return copy;
    }
    if (windows_quota && !stale_without_figures && fits_unversioned_windows(copy)) {
        copy.remove("name"_L1);
        copy.remove("version"_L1);
        if (copy.contains("windows"_L1))
            copy.insert("windows"_L1, slotted_windows(copy.value("windows"_L1).toArray()));
        return copy;
    }
    return unavailable_quota(quota.value("source_launcher_id"_L1));
}

void project_records(QJsonArray& records, int peer_version)
{
    for (qsizetype i = 0; i < records.size(); ++i) {
        // toObject() gives a copy, so the changed record has to be put back with replace() below.
        QJsonObject record = records.at(i).toObject();
        QJsonValue const quota = record.value("quota"_L1);
        if (!quota.isObject())
            continue;
        record.insert("quota"_L1, projected_quota(quota.toObject(), peer_version));
        records.replace(i, record);
    }
}

} // namespace

void project_usage_quota_windows(
    QJsonArray& account_records, QJsonArray& launcher_records, int peer_quota_windows_version)
{
    project_records(account_records, peer_quota_windows_version);
    project_records(launcher_records, peer_quota_windows_version);
}

} // namespace corvantic::companion
