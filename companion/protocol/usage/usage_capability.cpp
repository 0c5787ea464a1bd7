/*
 * Builds and checks "usage.read" publications, in which an accounts and a launchers collection are
 * each headed by an envelope. Decoding measures the cost first, then checks version and limits,
 * reads both envelopes and demands that they are equal, and only then looks at records. Accounts
 * are checked before launchers because they fill the index against which launcher references are
 * resolved. The producer-side check runs the same decoder with the largest possible limits, so
 * both sides apply the same rules to the content.
 */
#include "companion/protocol/usage/usage_capability.h"

#include "companion/protocol/channel_control.h"
#include "companion/protocol/json/field_path.h"
#include "companion/protocol/json/json_value_bounds.h"
#include "companion/protocol/usage/detail/usage_summary_triplet.h"
#include "companion/protocol/usage/detail/usage_text_forms.h"
#include "companion/protocol/usage/usage_capability_records.h"

#include <QHash>
#include <QSet>

#include <limits>

namespace corvantic::companion {

namespace {

using namespace Qt::StringLiterals;

// This number is both the widest limit and the cost given to a publication that could not be
// measured. Since the two coincide, validate_usage_capability_pair looks for the marker itself
// instead of relying on the limits.
constexpr std::uint64_t uncountable = std::numeric_limits<std::uint64_t>::max();
constexpr Usage_resource_limits unbounded_limits { uncountable, uncountable, uncountable,
    uncountable, uncountable };

Protocol_error failure(Protocol_error_code code, QString const& path, QString message)
{
    return { code, path, std::move(message) };
}

Protocol_error invalid(QString const& path, QString message)
{
    return failure(Protocol_error_code::invalid_message, path, std::move(message));
}

Protocol_error unsupported_version(QString const& path)
{
    return failure(Protocol_error_code::unknown_capability, path,
        QStringLiteral("usage capability version is unsupported"));
}

// `head` has a meaning only when `error` is none; a failed reading carries a default one.
struct Envelope_reading {
    Protocol_error error;
    Usage_capability_value head; // state, revision and error summary only
};

Envelope_reading envelope_failure(Protocol_error error)
{
    return { std::move(error), {} };
}

// Reads one envelope without looking at its records. The name and version are settled first, so an
// envelope of another version is reported as unsupported and not as malformed.
Envelope_reading read_envelope(QJsonValue const& envelope, int version, QString const& path)
{
    Capability_envelope_header_result const header =
        decode_capability_envelope_header(envelope, path);
    if (!header.header)
        return envelope_failure(header.error);
    if (header.header->name != "usage.read"_L1 || header.header->version != version)
        return envelope_failure(unsupported_version(path));
    QJsonObject const object = envelope.toObject();
    std::optional<std::uint64_t> const revision =
        detail::canonical_decimal_value(object.value("projection_revision"_L1));
    // Revisions travel as decimal strings and start at 1, so "0" is refused along with text that
    // is not a canonical number.
    if (!revision || *revision < 1)
        return envelope_failure(failure(Protocol_error_code::field_out_of_range, path,
            QStringLiteral("usage revision is invalid")));
    Envelope_reading reading;
    reading.head.projection_revision = *revision;
    QJsonValue const state = object.value("state"_L1);
    // The four members are name, version, state and projection_revision. Counting them refuses a
    // ready envelope that carries an error summary or anything else.
    if (state == "ready"_L1 && object.size() == 4) {
        reading.head.state = Usage_capability_state::ready;
        return reading;
    }
    // The four common members plus error_display, error_complete and error_utf8_bytes make seven.
    if (state == "unavailable"_L1 && object.size() == 7
        && detail::check_summary_triplet(object, u"error", path).ok()) {
        reading.head.state = Usage_capability_state::unavailable;
        reading.head.error_display = object.value("error_display"_L1).toString();
        reading.head.error_complete = object.value("error_complete"_L1).toBool();
        reading.head.error_utf8_bytes =
            detail::exact_json_integer(object.value("error_utf8_bytes"_L1)).value_or(0);
        return reading;
    }
    return envelope_failure(invalid(path, QStringLiteral("usage capability state is invalid")));
}

// Identifiers the launchers are checked against once the accounts have passed.
struct Account_index {
    QSet<QString> account_ids;
    // Maps a representative launcher id to the id of the account that names it.
    QHash<QString, QString> account_by_representative;
};

// Answers an empty string when the quota or its source is missing, since Qt reads an absent member
// as an empty object or string.
QString quota_source(QJsonObject const& record)
{
    return record.value("quota"_L1).toObject().value("source_launcher_id"_L1).toString();
}

// Checks each account on its own, then against the ones before it, and fills `index` along the
// way. The index is complete only when no error is returned.
Protocol_error check_accounts(QJsonArray const& records, QString const& path, Account_index& index)
{
    QString const collection_path = join_field_path(path, QStringLiteral("accounts"));
    for (qsizetype i = 0; i < records.size(); ++i) {
        QString const record_path = index_field_path(collection_path, i);
        if (!records.at(i).isObject())
            return invalid(record_path, QStringLiteral("usage account is not an object"));
        QJsonObject const record = records.at(i).toObject();
        if (Protocol_error error = validate_usage_account_record(record, record_path); !error.ok())
            return error;
        QString const account_id = record.value("account_id"_L1).toString();
        QString const representative = record.value("representative_launcher_id"_L1).toString();
        if (quota_source(record) != representative)
            return invalid(path, QStringLiteral("account quota source is not its representative"));
        // Representatives must be unique as well as account ids: a second insert under the same
        // launcher would silently replace the first account in the hash, and the launcher could
        // not refer back to both.
        if (index.account_ids.contains(account_id)
            || index.account_by_representative.contains(representative))
            return invalid(path, QStringLiteral("usage account identity is duplicated"));
        index.account_ids.insert(account_id);
        index.account_by_representative.insert(representative, account_id);
    }
    return {};
}

// Checks each launcher on its own and then both directions of the account link: a launcher may
// name only a known account, and each account's representative must be present and point back to
// it. Needs the index of a successful check_accounts.
Protocol_error check_launchers(
    QJsonArray const& records, int version, QString const& path, Account_index const& index)
{
    QString const collection_path = join_field_path(path, QStringLiteral("launchers"));
    QSet<QString> launcher_ids;
    for (qsizetype i = 0; i < records.size(); ++i) {
        QString const record_path = index_field_path(collection_path, i);
        if (!records.at(i).isObject())
            return invalid(record_path, QStringLiteral("usage launcher is not an object"));
        QJsonObject const record = records.at(i).toObject();
        if (Protocol_error error = validate_usage_launcher_record(record, version, record_path);
            !error.ok())
            return error;
        QString const launcher_id = record.value("launcher_id"_L1).toString();
        QString const account_id = record.value("account_id"_L1).toString();
        // A launcher without an account reads as an empty id here, which is allowed.
        bool const unknown_account =
            !account_id.isEmpty() && !index.account_ids.contains(account_id);
        // A quota carried by a launcher must name that launcher as its source. The record check
        // has already refused a record with both an account and a quota.
        bool const foreign_quota =
            record.contains("quota"_L1) && quota_source(record) != launcher_id;
        if (launcher_ids.contains(launcher_id) || unknown_account || foreign_quota)
            return invalid(path, QStringLiteral("usage launcher reference is invalid"));
        launcher_ids.insert(launcher_id);
        auto const represented = index.account_by_representative.constFind(launcher_id);
        // If account A names launcher L as its representative, L must carry account_id A. An L
        // without account_id yields an empty string, which differs from A and is refused too.
        if (represented != index.account_by_representative.constEnd() && account_id != *represented)
            return invalid(path, QStringLiteral("representative launcher does not refer back"));
    }
    // Launchers may come in any order, so a missing representative shows only after the whole list
    // has been read.
    for (auto it = index.account_by_representative.constBegin();
        it != index.account_by_representative.constEnd(); ++it) {
        if (!launcher_ids.contains(it.key()))
            return invalid(path, QStringLiteral("representative launcher is missing"));
    }
    return {};
}

// Keeps the measured cost in the result, so the caller still learns it when the publication is
// refused.
Usage_capability_decode_result refused(Protocol_error error, Usage_resource_accounting resources)
{
    return { std::nullopt, std::move(error), resources };
}

} // namespace

bool is_usage_read_version_supported(int version) noexcept
{
    return version == 2 || version == 3;
}

QJsonObject usage_capability_envelope(Usage_capability_state state,
    std::uint64_t projection_revision, QString const& error_text, int version)
{
    // The error summary is written only when not ready, because read_envelope accepts a ready
    // envelope with exactly four members. The revision goes out as a string: a JSON number held as
    // a double is exact only up to 2^53.
    bool const ready = state == Usage_capability_state::ready;
    QJsonObject envelope {
        { "name"_L1, "usage.read"_L1 },
        { "version"_L1, version },
        { "state"_L1, ready ? "ready"_L1 : "unavailable"_L1 },
        { "projection_revision"_L1, QString::number(projection_revision) },
    };
    if (!ready)
        detail::write_summary_triplet(envelope, u"error", error_text);
    return envelope;
}

Usage_resource_accounting account_usage_publication_resources(QJsonValue const& accounts_envelope,
    QJsonArray const& account_records, QJsonValue const& launchers_envelope,
    QJsonArray const& launcher_records)
{
    // Measuring both envelopes and both collections as one object makes the member names and
    // punctuation count as well, and gives a single size to compare with the limits.
    QJsonObject const publication {
        { "accounts_capability"_L1, accounts_envelope },
        { "accounts"_L1, account_records },
        { "launchers_capability"_L1, launchers_envelope },
        { "launchers"_L1, launcher_records },
    };
    Json_value_validation_result const measured =
        validate_json_value_bounds(publication, 1, QStringLiteral("usage"));
    Usage_resource_accounting resources;
    // A failed measurement has no usable size, so the largest value stands in for it; a zero would
    // make the refused publication look free.
    resources.json_bytes =
        measured.error.ok() ? static_cast<std::uint64_t>(measured.encoded_bytes) : uncountable;
    resources.json_values =
        measured.error.ok() ? static_cast<std::uint64_t>(measured.json_values) : uncountable;
    // Counted from the arrays directly, so the number is right even when the measurement failed.
    resources.records = static_cast<std::uint64_t>(account_records.size())
        + static_cast<std::uint64_t>(launcher_records.size());
    resources.wire_bytes = resources.json_bytes;
    resources.buffered_bytes = resources.json_bytes;
    return resources;
}

// Returns a value only when every step passes; the first failing step decides the error. The cost
// is computed before anything else so that each result can carry it, whatever the outcome.
Usage_capability_decode_result decode_usage_capability_pair(QJsonValue const& accounts_envelope,
    QJsonArray const& account_records, QJsonValue const& launchers_envelope,
    QJsonArray const& launcher_records, int capability_version, Usage_resource_limits const& limits,
    QString const& field_path)
{
    Usage_resource_accounting const resources = account_usage_publication_resources(
        accounts_envelope, account_records, launchers_envelope, launcher_records);
    if (!is_usage_read_version_supported(capability_version))
        return refused(unsupported_version(field_path), resources);
    // Stands before the envelopes and records are read, so an oversized publication is turned away
    // without validating its records one by one.
    if (!resources.within(limits))
        return refused(failure(Protocol_error_code::collection_limit_exceeded, field_path,
                           QStringLiteral("usage capability resource limit exceeded")),
            resources);

    Envelope_reading const accounts_head = read_envelope(
        accounts_envelope, capability_version, join_field_path(field_path, u"accounts"_s));
    if (!accounts_head.error.ok())
        return refused(accounts_head.error, resources);
    Envelope_reading const launchers_head = read_envelope(
        launchers_envelope, capability_version, join_field_path(field_path, u"launchers"_s));
    if (!launchers_head.error.ok())
        return refused(launchers_head.error, resources);
    // Comparing the whole envelopes also covers the error summary: two unavailable envelopes with
    // the same revision but different error texts are refused.
    if (accounts_head.head.state != launchers_head.head.state
        || accounts_head.head.projection_revision != launchers_head.head.projection_revision
        || accounts_envelope != launchers_envelope)
        return refused(
            invalid(field_path, QStringLiteral("usage collection metadata does not match")),
            resources);

    Usage_capability_value value = accounts_head.head;
    if (value.state == Usage_capability_state::unavailable) {
        // An unavailable publication must be empty, so a consumer never has to decide whether
        // records beside an error still count.
        if (!account_records.isEmpty() || !launcher_records.isEmpty())
            return refused(invalid(field_path, QStringLiteral("unavailable usage carries records")),
                resources);
        return { std::move(value), {}, resources };
    }
    Account_index index;
    // Must run before check_launchers, which would otherwise find no known accounts and refuse
    // each launcher that names one.
    if (Protocol_error error = check_accounts(account_records, field_path, index); !error.ok())
        return refused(std::move(error), resources);
    if (Protocol_error error =
            check_launchers(launcher_records, capability_version, field_path, index);
        !error.ok())
        return refused(std::move(error), resources);
    // The arrays are stored unchanged, and only after both checks have passed.
    value.accounts = account_records;
    value.launchers = launcher_records;
    return { std::move(value), {}, resources };
}

Usage_capability_decode_result validate_usage_capability_pair(QJsonValue const& accounts_envelope,
    QJsonArray const& account_records, QJsonValue const& launchers_envelope,
    QJsonArray const& launcher_records, int capability_version, QString const& field_path)
{
    Usage_capability_decode_result result =
        decode_usage_capability_pair(accounts_envelope, account_records, launchers_envelope,
            launcher_records, capability_version, unbounded_limits, field_path);
    // Limits at the maximum cannot be counted on to stop a cost that is itself the maximum, so the
    // marker is tested here. It takes precedence: a value or another error from the decoder is
    // replaced by this refusal.
    if (result.resources.json_bytes == uncountable || result.resources.json_values == uncountable)
        return refused(failure(Protocol_error_code::collection_limit_exceeded, field_path,
                           QStringLiteral("usage producer value cannot be accounted")),
            result.resources);
    return result;
}

} // namespace corvantic::companion
