/*
 * Keeps a single JSON record of the last connection attempt and derives the next attempt from it.
 * Begin and claim both run through advance_attempt, which takes the lock, loads the record, checks
 * the owner for a claim, raises the generation and writes the new record before handing the
 * attempt out. Reading takes no lock and changes nothing. The record saved is not quite the
 * attempt returned: it is already in the form that a later claim continues from.
 */
#include "companion/channels/connection_attempt_file.h"

#include "companion/base/result.h"
#include "companion/protocol/protocol_basics.h"
#include "companion/storage/detail/error_slot.h"
#include "companion/storage/profile_lock_file.h"
#include "companion/storage/protected_profile_record.h"

#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonParseError>
#include <QUuid>

#include <limits>

namespace corvantic::companion {

namespace {

using corvantic::detail::report_error;

// `begin` starts a new chain whatever is saved; `claim` extends the saved chain and so needs a
// record to extend.
enum class Attempt_step : bool { begin, claim };

// The two identifiers name the owner of the attempt. Both have to match, so a new credential of
// the same client cannot continue the old credential's chain.
struct Saved_record {
    QString client_id;
    QString credential_id;
    Connection_attempt attempt;

    [[nodiscard]] bool belongs_to(QString const& client, QString const& credential) const
    {
        return client_id == client && credential_id == credential;
    }
};

// What the file holds, if anything; a failure carries its message.
using Loaded_record = Result<std::optional<Saved_record>, QString>;

Protected_profile_record_spec attempt_record_spec()
{
    Protected_profile_record_spec spec;
    spec.file_name = "connection_attempt.json";
    spec.maximum_file_bytes = 2'048;
    spec.location = QStandardPaths::AppLocalDataLocation;
    spec.subdirectory = QStringLiteral("companion");
    return spec;
}

// JSON numbers are read as doubles here, so the version is compared as one; the string "1" and the
// value `true` are refused.
bool is_json_number_one(QJsonValue const& value)
{
    return value.isDouble() && value.toDouble() == 1.0;
}

// Accepts exactly the four known members. One member too many is enough to refuse the record, even
// when the known ones are correct.
std::optional<Saved_record> parse_record(QByteArray const& bytes)
{
    QJsonParseError parse_error {};
    QJsonDocument const document = QJsonDocument::fromJson(bytes, &parse_error);
    if (parse_error.error != QJsonParseError::NoError || !document.isObject())
        return std::nullopt;
    QJsonObject const object = document.object();
    QJsonValue const client_id = object.value(u"client_id");
    QJsonValue const credential_id = object.value(u"credential_id");
    QJsonValue const attempt = object.value(u"attempt");
    if (object.size() != 4 || !is_json_number_one(object.value(u"version"))
        || !is_canonical_identity(client_id.toString())
        || !is_canonical_identity(credential_id.toString()) || !attempt.isObject())
        return std::nullopt;
    std::optional<Connection_attempt> decoded = decode_connection_attempt(attempt.toObject());
    if (!decoded)
        return std::nullopt;
    return Saved_record { client_id.toString(), credential_id.toString(), std::move(*decoded) };
}

// Has three outcomes: an empty optional when there is no file, the record when it parses, and a
// message when a file exists but cannot be read or is invalid. A first run is therefore no error,
// while a damaged file stops begin as well as claim instead of letting the generation restart at
// 1.
Loaded_record load_record(QString const& root)
{
    Protected_profile_record_spec const spec = attempt_record_spec();
    if (!QFileInfo::exists(protected_profile_record_path(spec, root)))
        return std::optional<Saved_record> {};
    QString message;
    std::optional<QByteArray> const bytes = read_protected_profile_record(spec, root, &message);
    if (!bytes)
        return message;
    std::optional<Saved_record> saved = parse_record(*bytes);
    if (!saved)
        return QStringLiteral("The saved connection attempt is invalid.");
    return saved;
}

// Must stay in step with parse_record, including its count of four: a member added only here would
// make the next load fail.
QByteArray serialize_record(Saved_record const& record)
{
    QJsonObject const object {
        { QStringLiteral("version"), 1 },
        { QStringLiteral("client_id"), record.client_id },
        { QStringLiteral("credential_id"), record.credential_id },
        { QStringLiteral("attempt"), encode_connection_attempt(record.attempt) },
    };
    return QJsonDocument(object).toJson(QJsonDocument::Compact);
}

// Builds the attempt that is handed out. `saved` may be empty only for `begin`; a claim
// dereferences it unchecked and relies on the owner test in advance_attempt.
Connection_attempt next_attempt(
    Attempt_step step, std::optional<Saved_record> const& saved, std::uint64_t generation)
{
    Connection_attempt attempt;
    attempt.attempt_id = QUuid::createUuid().toString(QUuid::WithoutBraces).toLower();
    attempt.generation = generation;
    if (step == Attempt_step::begin) {
        attempt.intent = Connection_intent::connect;
        return attempt;
    }
    attempt.intent = Connection_intent::recover;
    Connection_attempt const& recovered = saved->attempt;
    // The authority stays the same however often the chain is claimed. If attempt A began it,
    // claim B carries A, and claim C, made after B was saved, carries A too.
    attempt.recovery_authority_id = recovered.recovery_authority_id.isEmpty()
        ? recovered.attempt_id
        : recovered.recovery_authority_id;
    return attempt;
}

// What a later claim recovers: the new attempt as the head of its recovery chain.
Connection_attempt saved_copy(Connection_attempt const& attempt)
{
    Connection_attempt copy = attempt;
    copy.intent = Connection_intent::recover;
    // An attempt without an authority becomes its own: a begun attempt A is saved as `recover`
    // under authority A, although the caller received it as `connect`.
    if (copy.recovery_authority_id.isEmpty())
        copy.recovery_authority_id = copy.attempt_id;
    return copy;
}

std::optional<Connection_attempt> advance_attempt(Attempt_step step, QString const& client_id,
    QString const& credential_id, QString const& root, QString* error)
{
    Protected_profile_record_spec const spec = attempt_record_spec();
    // The lock file lies beside the record, so the directory has to exist before the lock is
    // tried.
    if (!ensure_protected_profile_record_directory(spec, root, error))
        return std::nullopt;
    // Lives until the function returns, so load, check, increment and write form one step. Without
    // it two processes could both load generation 7 and both hand out 8.
    Profile_lock_file lock(protected_profile_record_path(spec, root) + QStringLiteral(".lock"));
    if (!lock.try_lock()) {
        report_error(error, QStringLiteral("The connection attempt could not be saved."));
        return std::nullopt;
    }
    Loaded_record const loaded = load_record(root);
    if (!loaded) {
        report_error(error, loaded.error());
        return std::nullopt;
    }
    std::optional<Saved_record> const& saved = *loaded;
    // Tested under the lock: if another process replaced the record after the caller last read it,
    // the claim fails here and the newer record stays as it is.
    if (step == Attempt_step::claim
        && !(saved && saved->belongs_to(client_id, credential_id))) {
        report_error(
            error, QStringLiteral("The saved connection changed before it could be recovered."));
        return std::nullopt;
    }

    // The first attempt gets 1, and a saved 7 gives 8. At the largest 64-bit value the step is
    // refused, because the increment would wrap to 0 and generations would repeat.
    std::uint64_t generation = 1;
    if (saved) {
        generation = saved->attempt.generation;
        if (generation == std::numeric_limits<std::uint64_t>::max()) {
            report_error(error, QStringLiteral("The connection attempt sequence is exhausted."));
            return std::nullopt;
        }
        ++generation;
    }
    Connection_attempt const attempt = next_attempt(step, saved, generation);
    QByteArray const record = serialize_record({ client_id, credential_id, saved_copy(attempt) });
    // The record is written before the attempt is returned, so a failed write hands out nothing
    // whose generation a later call might use again.
    if (!write_protected_profile_record_atomically(spec, record, root, error))
        return std::nullopt;
    return attempt;
}

} // namespace

// Returns the saved form, which advance_attempt writes with the intent `recover` even after a
// begin. `error` is set only when a record exists but cannot be loaded.
std::optional<Connection_attempt> read_companion_connection_attempt(
    QString const& client_id, QString const& credential_id, QString const& root, QString* error)
{
    Loaded_record const loaded = load_record(root);
    if (!loaded) {
        report_error(error, loaded.error());
        return std::nullopt;
    }
    if (!*loaded || !(*loaded)->belongs_to(client_id, credential_id))
        return std::nullopt;
    return (*loaded)->attempt;
}

std::optional<Connection_attempt> begin_companion_connection_attempt(
    QString const& client_id, QString const& credential_id, QString const& root, QString* error)
{
    // A record saved for identifiers that are not canonical would fail every later load.
    if (!is_canonical_identity(client_id) || !is_canonical_identity(credential_id)) {
        report_error(error, QStringLiteral("The connection attempt could not be saved."));
        return std::nullopt;
    }
    return advance_attempt(Attempt_step::begin, client_id, credential_id, root, error);
}

// Needs no identity check of its own: a claim passes only if both identifiers equal those of a
// loaded record, and parse_record has required those to be canonical.
std::optional<Connection_attempt> claim_companion_connection_attempt(
    QString const& client_id, QString const& credential_id, QString const& root, QString* error)
{
    return advance_attempt(Attempt_step::claim, client_id, credential_id, root, error);
}

} // namespace corvantic::companion
