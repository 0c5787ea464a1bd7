/*
 * Validates a quota in two passes: first which members may appear at all for its version, then
 * which of them its state requires. The version is settled before either pass, with 0 standing for
 * the unversioned shape, and a supported header selects the versioned rules. Version 2 differs
 * from version 1 only in allowing a cost. The state check counts members and hands the error
 * summary and the windows to their own checks, and the first failure ends the validation.
 */
#include "companion/protocol/usage/usage_quota.h"

#include "companion/protocol/channel_control.h"
#include "companion/protocol/json/detail/json_members.h"
#include "companion/protocol/json/detail/utf8_length.h"
#include "companion/protocol/usage/detail/usage_summary_triplet.h"
#include "companion/protocol/usage/detail/usage_text_forms.h"

#include <QJsonArray>
#include <QSet>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>

namespace corvantic::companion {

namespace {

using namespace Qt::StringLiterals;

constexpr qsizetype unversioned_window_limit = 2;
constexpr qsizetype cost_label_utf8_bytes = 128;
constexpr std::uint64_t largest_safe_integer = 9'007'199'254'740'991; // 2^53 - 1

Protocol_error invalid(QString const& path, QString message)
{
    return { Protocol_error_code::invalid_message, path, std::move(message) };
}

bool is_finite_number(QJsonValue const& value)
{
    return value.isDouble() && std::isfinite(value.toDouble());
}

bool is_non_negative_number(QJsonValue const& value)
{
    return is_finite_number(value) && value.toDouble() >= 0;
}

bool is_currency(QJsonValue const& value)
{
    QString const text = value.toString();
    return value.isString() && text.size() == 3
        && std::all_of(text.begin(), text.end(), [](QChar c) { return c >= u'A' && c <= u'Z'; });
}

bool is_cost_label(QJsonValue const& value)
{
    QString const text = value.toString();
    // all_of is true for an empty text, so emptiness is tested separately below.
    bool const printable =
        std::all_of(text.begin(), text.end(), [](QChar c) { return c >= u'\x20' && c != u'\x7f'; });
    return value.isString() && !text.isEmpty() && detail::is_well_formed_text(text)
        && detail::utf8_length(text) <= cost_label_utf8_bytes && printable;
}

// The amount, currency, estimate flag and label are required, because a missing member reads as
// undefined and fails its type test. Only the available figure may be left out; when present it
// follows the same rule as the amount.
bool is_cost(QJsonValue const& value)
{
    QJsonObject const cost = value.toObject();
    bool const available_ok =
        !cost.contains("available"_L1) || is_non_negative_number(cost.value("available"_L1));
    return value.isObject()
        && detail::has_only_members(
            cost, { "amount"_L1, "currency"_L1, "estimated"_L1, "label"_L1, "available"_L1 })
        && is_non_negative_number(cost.value("amount"_L1)) && is_currency(cost.value("currency"_L1))
        && cost.value("estimated"_L1).isBool() && is_cost_label(cost.value("label"_L1))
        && available_ok;
}

// `version` 0 for the unversioned shape.
bool has_allowed_quota_members(QJsonObject const& quota, int version)
{
    // This only rules out members that do not belong to the version; whether the needed ones are
    // there is left to the state check. A cost in version 1 fails here, and so does a header
    // member in the unversioned shape.
    for (auto it = quota.constBegin(); it != quota.constEnd(); ++it) {
        QString const key = it.key();
        bool const common = key == "state"_L1 || key == "source_launcher_id"_L1
            || key == "windows"_L1 || key == "error_display"_L1 || key == "error_complete"_L1
            || key == "error_utf8_bytes"_L1;
        bool const envelope = version > 0 && (key == "name"_L1 || key == "version"_L1);
        bool const cost = version == 2 && key == "cost"_L1;
        if (!common && !envelope && !cost)
            return false;
    }
    return true;
}

// The member is optional in both shapes, but the ranges differ: versioned windows take 1 to 2^53 -
// 1, unversioned ones 0 up to the largest signed 64-bit value. So "0" is valid only in an
// unversioned window.
bool has_window_minutes(QJsonObject const& window, bool versioned)
{
    if (!window.contains("window_minutes"_L1))
        return true;
    auto const minutes = detail::canonical_decimal_value(window.value("window_minutes"_L1));
    if (!minutes)
        return false;
    if (versioned)
        return *minutes >= 1 && *minutes <= largest_safe_integer;
    return *minutes <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
}

// Versioned windows may report any finite number, so 130 passes there but fails in an unversioned
// window, which stays within 0 to 100.
bool has_used_percent(QJsonObject const& window, bool versioned)
{
    QJsonValue const used = window.value("used_percent"_L1);
    if (!is_finite_number(used))
        return false;
    return versioned || (used.toDouble() >= 0 && used.toDouble() <= 100);
}

// Unversioned windows name their slot, each slot at most once per quota.
bool has_slot(QJsonObject const& window, bool versioned, QSet<QString>& slots_seen)
{
    // Versioned windows have no slot and may carry an optional boolean headline instead, so the
    // set of seen slots stays untouched for them.
    if (versioned)
        return !window.contains("headline"_L1) || window.value("headline"_L1).isBool();
    QString const slot = window.value("slot"_L1).toString();
    if (slot != "primary"_L1 && slot != "secondary"_L1)
        return false;
    if (slots_seen.contains(slot))
        return false;
    slots_seen.insert(slot);
    return true;
}

bool is_quota_window(QJsonObject const& window, bool versioned, QSet<QString>& slots_seen)
{
    // The allowed names depend on the shape: a slot in a versioned window or a headline in an
    // unversioned one fails here, before the individual values are looked at.
    bool const members_ok = detail::has_only_members(window,
        { versioned ? "headline"_L1 : "slot"_L1, "used_percent"_L1, "window_minutes"_L1,
            "window_label_display"_L1, "window_label_complete"_L1, "window_label_utf8_bytes"_L1,
            "reset_text_display"_L1, "reset_text_complete"_L1, "reset_text_utf8_bytes"_L1 });
    return members_ok && has_slot(window, versioned, slots_seen)
        && has_used_percent(window, versioned) && has_window_minutes(window, versioned)
        && detail::check_summary_triplet(window, u"window_label", {}).ok()
        && detail::check_summary_triplet(window, u"reset_text", {}).ok();
}

Protocol_error check_windows(QJsonObject const& quota, bool versioned, QString const& path)
{
    QJsonValue const windows = quota.value("windows"_L1);
    if (!windows.isArray())
        return invalid(path, QStringLiteral("quota state is invalid"));
    QJsonArray const items = windows.toArray();
    if (!versioned && items.size() > unversioned_window_limit)
        return { Protocol_error_code::collection_limit_exceeded, path,
            QStringLiteral("quota has more than two windows") };
    // Shared by all windows of this quota, so that two "primary" windows are caught although each
    // is fine on its own.
    QSet<QString> slots_seen;
    for (QJsonValue const item : items) {
        if (!item.isObject())
            return invalid(path, QStringLiteral("quota window is not an object"));
        if (!is_quota_window(item.toObject(), versioned, slots_seen))
            return invalid(path, QStringLiteral("quota window is invalid"));
    }
    return {};
}

bool has_empty_windows(QJsonObject const& quota)
{
    QJsonValue const windows = quota.value("windows"_L1);
    return windows.isArray() && windows.toArray().isEmpty();
}

// The rules of each state, once the members are known to be allowed ones.
Protocol_error check_quota_state(QJsonObject const& quota, int version, QString const& path)
{
    bool const versioned = version > 0;
    bool const has_cost = quota.contains("cost"_L1);
    // Header and cost are taken out of the count, so one set of numbers serves all versions. A
    // ready version 2 quota with a cost has 6 members: 6 - 2 - 1 = 3, the same as a plain
    // unversioned one with state, source and windows.
    qsizetype const counted = quota.size() - (versioned ? 2 : 0) - (has_cost ? 1 : 0);
    QString const state = quota.value("state"_L1).toString();
    if (state == "absent"_L1 || state == "loading"_L1) {
        // Only the state and the source remain, so neither windows nor an error summary can be
        // present. The cost needs its own test because the count leaves it out.
        if (counted != 2 || has_cost)
            return invalid(path, QStringLiteral("empty quota state carries data"));
        return {};
    }
    if (state == "error"_L1 || state == "unavailable"_L1) {
        // State and source plus the three members of the error summary.
        if (counted != 5)
            return invalid(path, QStringLiteral("quota failure lacks its summary"));
        return detail::check_summary_triplet(quota, u"error", path);
    }
    if (state == "stale"_L1) {
        // The five members of a failure plus the windows. A stale quota must still show something
        // old: an empty window list is accepted only when a cost is there. A value that is not an
        // array gets past this test and fails in check_windows.
        if (counted != 6 || (has_empty_windows(quota) && !has_cost))
            return invalid(path, QStringLiteral("stale quota lacks its figures or its summary"));
        if (Protocol_error error = detail::check_summary_triplet(quota, u"error", path);
            !error.ok())
            return error;
        return check_windows(quota, versioned, path);
    }
    // Unlike a stale quota, a ready one may have an empty window list without a cost.
    if (state == "ready"_L1 && counted == 3)
        return check_windows(quota, versioned, path);
    return invalid(path, QStringLiteral("quota state is invalid"));
}

} // namespace

bool is_quota_windows_version_supported(int version) noexcept
{
    return version == 1 || version == 2;
}

Protocol_error validate_usage_quota(QJsonObject const& quota, QString const& field_path)
{
    // Tested ahead of the header, so quotas of unknown versions must name a valid source too
    // before they pass through.
    if (!detail::is_bounded_identifier(quota.value("source_launcher_id"_L1)))
        return invalid(field_path, QStringLiteral("quota source is invalid"));
    int version = 0;
    // Either member alone is enough to take the header path, so a quota with half a header is
    // never judged as an unversioned one.
    if (quota.contains("name"_L1) || quota.contains("version"_L1)) {
        Capability_envelope_header_result const header =
            decode_capability_envelope_header(quota, field_path);
        if (!header.header)
            return header.error;
        // Shapes of other versions pass through; the mirror decides whether it can show them.
        if (header.header->name != "quota.windows"_L1
            || !is_quota_windows_version_supported(header.header->version))
            return {};
        version = header.header->version;
    }
    if (!has_allowed_quota_members(quota, version) || !quota.value("state"_L1).isString())
        return invalid(field_path, QStringLiteral("quota shape is invalid"));
    // has_allowed_quota_members has let a cost through only for version 2, so its contents are
    // checked for that version alone.
    if (quota.contains("cost"_L1) && !is_cost(quota.value("cost"_L1)))
        return invalid(field_path, QStringLiteral("quota shape is invalid"));
    return check_quota_state(quota, version, field_path);
}

} // namespace corvantic::companion
