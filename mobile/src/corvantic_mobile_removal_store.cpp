/*
 * Keeps the set of session removal requests in one protected JSON record and checks each entry on
 * the way in and out. Loads and saves join a queue that runs one job at a time on a pool thread,
 * and callers get futures. A load must succeed before a save may run, because the digest of the
 * bytes last read or written goes into the next save, which is refused if the record has changed
 * since. The first failed job is remembered, and everything after it is refused with the same
 * error.
 */
#include "mobile/src/corvantic_mobile_removal_store.h"

#include "companion/protocol/json/json_preflight.h"
#include "companion/protocol/protocol_basics.h"
#include "companion/storage/profile_lock_file.h"
#include "companion/storage/protected_profile_record.h"

#include <QCryptographicHash>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QPointer>
#include <QThreadPool>
#include <QtConcurrent/QtConcurrentRun>

#include <utility>

using namespace Qt::StringLiterals;

namespace corvantic_mobile {

namespace {

constexpr qsizetype maximum_records = 8192;
// Counts jobs behind the running one, which has already left the queue, so one running and four
// waiting jobs can exist together.
constexpr qsizetype maximum_waiting_jobs = 4;
// UTF-16 units as QString counts them, so a character outside the basic plane uses two.
constexpr qsizetype maximum_title_units = 120;
constexpr qint64 maximum_file_bytes = 8 * 1024 * 1024;

corvantic::Protected_profile_record_spec const& removal_requests_spec()
{
    static corvantic::Protected_profile_record_spec const spec {
        "removal-requests.json",
        maximum_file_bytes,
        QStandardPaths::AppLocalDataLocation,
        u"session-removal"_s,
        nullptr,
        0,
        nullptr,
        -1,
        false,
        false,
    };
    return spec;
}

corvantic::Json_preflight_limits const& removal_requests_limits()
{
    // Two limits follow maximum_records, and the second argument comes to 8192 * 20 + 4 = 163,844.
    // Raising the record count raises both.
    static corvantic::Json_preflight_limits const limits { 4, maximum_records * 20 + 4, 16,
        maximum_records, 480, 20, false, true };
    return limits;
}

bool is_identity(QVariantMap const& record, QString const& field)
{
    return corvantic::companion::is_canonical_identity(record.value(field).toString());
}

bool is_scope(QString const& text)
{
    // Exactly 64 lowercase hexadecimal digits. Uppercase is refused, so one scope has a single
    // spelling.
    if (text.size() != 64)
        return false;
    for (QChar const c : text) {
        if (!((c >= u'0' && c <= u'9') || (c >= u'a' && c <= u'f')))
            return false;
    }
    return true;
}

Mobile_removal_store_result failed(QString error)
{
    Mobile_removal_store_result result;
    result.error = std::move(error);
    return result;
}

QByteArray sha256(QByteArray const& bytes)
{
    return QCryptographicHash::hash(bytes, QCryptographicHash::Sha256);
}

// Runs on a pool thread on copies only.
Mobile_removal_store_result run_job(QString const& root, bool save,
    QByteArray const& expected_digest, QMap<QString, QVariant> const& records)
{
    auto const& spec = removal_requests_spec();
    QString error;
    if (!corvantic::ensure_protected_profile_record_directory(spec, root, &error))
        return failed(error);
    QString const path = corvantic::protected_profile_record_path(spec, root);
    // The lock object lives until the function returns, so the read, the digest comparison and the
    // write all happen under it. Releasing it earlier would let another companion write between
    // the comparison and the write.
    corvantic::Profile_lock_file lock(path + u".lock"_s);
    if (!lock.try_lock())
        return failed(u"Another companion is using the saved removal requests."_s);

    // An absent record counts as a successful, empty read with an empty digest, which is also what
    // a first save then expects.
    Mobile_removal_store_result read { true, QString(), QByteArray(), {} };
    if (QFileInfo::exists(path)) {
        std::optional<QByteArray> const bytes =
            corvantic::read_protected_profile_record(spec, root, &error);
        if (!bytes)
            return failed(error);
        read = read_removal_requests(*bytes);
    }
    // A save reads first as well, so a record that cannot be read or validated stops it here and
    // is not overwritten.
    if (!save || !read.ok)
        return read;

    // If two companions both loaded digest A and one then saved B, the other still expects A,
    // finds B and is refused instead of erasing the newer set.
    if (read.digest != expected_digest)
        return failed(u"Saved removal requests changed in another companion."_s);
    QByteArray const bytes = write_removal_requests(records, &error);
    // Empty bytes can only mean failure, since even a set without records serializes to a JSON
    // object.
    if (bytes.isEmpty())
        return failed(error);
    if (!corvantic::write_protected_profile_record_atomically(spec, bytes, root, &error))
        return failed(error);
    return Mobile_removal_store_result { true, QString(), sha256(bytes), records };
}

} // namespace

QString removal_record_key(QVariantMap const& record)
{
    QString const desktop_id = record.value(u"desktop_id"_s).toString();
    QString const target_key = record.value(u"target_key"_s).toString();
    // With desktop_id "d" and target_key "t" the key is "d/t"; without a desktop it is just "t".
    return desktop_id.isEmpty() ? target_key : desktop_id + u'/' + target_key;
}

bool is_valid_removal_record(QString const& key, QVariantMap const& record)
{
    if (removal_record_key(record) != key)
        return false;
    // The desktop may be missing or an empty string, but a value of another type, such as a number
    // or null, is refused.
    auto const desktop = record.constFind(u"desktop_id"_s);
    if (desktop != record.cend()
        && (desktop->typeId() != QMetaType::QString
            || (!desktop->toString().isEmpty()
                && !corvantic::companion::is_canonical_identity(desktop->toString()))))
        return false;
    for (QString const& field :
        { u"target_key"_s, u"session_id"_s, u"desktop_epoch"_s, u"intent_id"_s }) {
        if (!is_identity(record, field))
            return false;
    }
    if (!is_scope(record.value(u"authorization_scope"_s).toString()))
        return false;
    QString const group = record.value(u"session_group"_s).toString();
    if (group != u"resumable"_s && group != u"non_resumable"_s)
        return false;
    QString const kind = record.value(u"target_kind"_s).toString();
    if (kind != u"remembered"_s && kind != u"terminal"_s)
        return false;
    // A missing title yields an invalid variant and fails the type check, while an empty string
    // passes.
    QVariant const title = record.value(u"title"_s);
    if (title.typeId() != QMetaType::QString || title.toString().size() > maximum_title_units)
        return false;
    QString const state = record.value(u"state"_s).toString();
    // A queued request needs neither a sequence nor a request_id; the four later states need both.
    if (state == u"queued"_s)
        return true;
    if (state != u"handed_off"_s && state != u"completed"_s && state != u"rejected"_s
        && state != u"indeterminate"_s)
        return false;
    bool sequence = false;
    // Must parse as an unsigned 64-bit decimal: 18446744073709551615 passes, one more overflows
    // and fails, and so does a missing value.
    record.value(u"sequence"_s).toString().toULongLong(&sequence, 10);
    return sequence && is_identity(record, u"request_id"_s);
}

Mobile_removal_store_result read_removal_requests(QByteArray const& bytes)
{
    // The limits are applied to the raw bytes before QJsonDocument builds anything from them.
    if (!corvantic::preflight_json(bytes, removal_requests_limits(), nullptr).ok())
        return failed(u"Saved removal requests cannot be read safely."_s);
    QJsonObject const root = QJsonDocument::fromJson(bytes).object();
    if (root.value(u"version"_s).toInteger(-1) != 1 || !root.value(u"records"_s).isArray())
        return failed(u"Saved removal requests use an unsupported format."_s);
    // The digest covers the raw bytes, so a record with the same entries but different formatting
    // still counts as changed.
    Mobile_removal_store_result result { true, QString(), sha256(bytes), {} };
    for (QJsonValue const& element : root.value(u"records"_s).toArray()) {
        QVariantMap const record = element.toObject().toVariantMap();
        QString const key = removal_record_key(record);
        // One bad or repeated entry rejects the whole record. An element that is not an object
        // becomes an empty map and fails here too, as it has no scope.
        if (result.records.contains(key) || !is_valid_removal_record(key, record))
            return failed(u"Saved removal requests contain an invalid entry."_s);
        result.records.insert(key, record);
    }
    return result;
}

QByteArray write_removal_requests(QMap<QString, QVariant> const& records, QString* error)
{
    auto const fail = [error](QString text) {
        if (error != nullptr)
            *error = std::move(text);
        return QByteArray();
    };
    if (records.size() > maximum_records)
        return fail(u"Too many saved removal requests are retained."_s);
    QJsonArray array;
    for (auto it = records.cbegin(); it != records.cend(); ++it) {
        QVariantMap const record = it.value().toMap();
        if (!is_valid_removal_record(it.key(), record))
            return fail(u"The removal request does not identify an authorized recorded session."_s);
        array.append(QJsonObject::fromVariantMap(record));
    }
    QJsonObject root;
    root.insert(u"version"_s, 1);
    root.insert(u"records"_s, array);
    QByteArray bytes = QJsonDocument(root).toJson(QJsonDocument::Compact);
    // Both limits matter: 8192 records fit into 8 MiB only if they average no more than about 1024
    // bytes each.
    if (bytes.size() > maximum_file_bytes)
        return fail(u"Saved removal requests exceed the companion storage budget."_s);
    return bytes;
}

Corvantic_mobile_removal_store::Corvantic_mobile_removal_store(
    QString const& storage_root, QObject* parent)
    : QObject(parent)
    , m_storage_root(storage_root)
{
    // The watcher delivers this signal on the store's own thread, so the members need no locking.
    connect(&m_watcher, &QFutureWatcher<Mobile_removal_store_result>::finished, this,
        &Corvantic_mobile_removal_store::on_job_finished);
}

Corvantic_mobile_removal_store::~Corvantic_mobile_removal_store()
{
    auto const drop = [](Job& job) {
        for (auto const& promise : job.promises) {
            promise->future().cancel();
            promise->finish();
        }
    };
    // Order matters: the running job must end and leave its digest behind before the last waiting
    // save is compared with the record. The waiting futures are cancelled last, even the one whose
    // records were just written.
    if (m_current_job) {
        drop(*m_current_job);
        finish_running_job();
    }
    write_last_waiting_save();
    for (Job& job : m_jobs)
        drop(job);
}

// The job on the pool holds the file's lock: a store made next in this process must not meet it.
void Corvantic_mobile_removal_store::finish_running_job()
{
    m_watcher.waitForFinished();
    // Recorded by hand because on_job_finished will no longer run. If the job was the first load,
    // this is what allows the waiting save to be written.
    note_result(m_watcher.future().result());
}

void Corvantic_mobile_removal_store::note_result(Mobile_removal_store_result const& result)
{
    if (result.ok) {
        m_loaded = true;
        m_file_digest = result.digest;
    } else {
        // A later success does not clear this, so a failed store stays failed for its lifetime.
        m_failure = result.error;
    }
}

// A removal state the person reached before the store went is not lost: the newest waiting save
// (it carries the whole set) is written before the store is gone.
void Corvantic_mobile_removal_store::write_last_waiting_save()
{
    if (!m_loaded || !m_failure.isEmpty())
        return;
    // Searched from the back because an older save may still wait in front of a load, and the
    // newest set replaces it.
    for (auto it = m_jobs.crbegin(); it != m_jobs.crend(); ++it) {
        if (it->save) {
            // Runs directly on the destroying thread, which blocks until the write ends. The
            // result is dropped, as the futures are being cancelled.
            static_cast<void>(run_job(m_storage_root, true, m_file_digest, it->records));
            return;
        }
    }
}

QFuture<Mobile_removal_store_result> Corvantic_mobile_removal_store::load()
{
    return enqueue(false, {});
}

QFuture<Mobile_removal_store_result> Corvantic_mobile_removal_store::save(
    QMap<QString, QVariant> records)
{
    return enqueue(true, std::move(records));
}

QFuture<Mobile_removal_store_result> Corvantic_mobile_removal_store::enqueue(
    bool save, QMap<QString, QVariant> records)
{
    auto promise = std::make_shared<Promise>();
    promise->start();
    QFuture<Mobile_removal_store_result> future = promise->future();
    // Refusals come back as an already finished future holding an error, so callers handle them
    // like any other result.
    auto const refuse = [&](QString error) {
        promise->addResult(failed(std::move(error)));
        promise->finish();
        return future;
    };
    if (m_storage_root.isEmpty() && m_failure.isEmpty())
        return refuse(u"Removal request storage is unavailable."_s);
    if (!m_failure.isEmpty())
        return refuse(m_failure);
    // Every save carries the whole set, so a waiting one can simply be brought up to date.
    if (save && !m_jobs.empty() && m_jobs.back().save) {
        // If saves A, B and C arrive while another job runs, C is written once and all three
        // futures get its result. Only the last queued job is merged, so a load in between keeps
        // its place.
        m_jobs.back().records = std::move(records);
        m_jobs.back().promises.push_back(std::move(promise));
        return future;
    }
    if (static_cast<qsizetype>(m_jobs.size()) >= maximum_waiting_jobs)
        return refuse(u"Wait for the pending removal requests to finish saving."_s);
    m_jobs.push_back(Job { save, std::move(records), { std::move(promise) } });
    start_next();
    return future;
}

void Corvantic_mobile_removal_store::start_next()
{
    if (m_current_job || m_jobs.empty())
        return;
    m_current_job = std::move(m_jobs.front());
    m_jobs.pop_front();
    // Decided when the job starts, not when it is queued, so a save called right after load()
    // works once that load succeeds.
    if (m_failure.isEmpty() && (!m_current_job->save || m_loaded)) {
        // The arguments are copied for the pool thread, so the job never touches the store's
        // members.
        m_watcher.setFuture(QtConcurrent::run(QThreadPool::globalInstance(), run_job,
            m_storage_root, m_current_job->save, m_file_digest, m_current_job->records));
        return;
    }
    Job job = std::move(*m_current_job);
    m_current_job.reset();
    // Saving before a load refuses this job only and leaves m_failure alone, so a later load can
    // still succeed.
    Mobile_removal_store_result const refusal =
        failed(m_failure.isEmpty() ? u"Saved removal requests have not been loaded."_s : m_failure);
    QPointer<Corvantic_mobile_removal_store> const alive(this);
    for (auto const& promise : job.promises) {
        promise->addResult(refusal);
        promise->finish();
    }
    if (alive)
        start_next();
}

void Corvantic_mobile_removal_store::on_job_finished()
{
    Mobile_removal_store_result const result = m_watcher.future().result();
    // Noted before the promises finish, so a continuation that saves at once already sees the new
    // digest.
    note_result(result);
    Job job = std::move(*m_current_job);
    // Cleared first because finishing a promise can run a continuation that queues more work or
    // deletes the store. The local job keeps the promises alive, and the guard prevents touching a
    // deleted store afterwards.
    m_current_job.reset();
    QPointer<Corvantic_mobile_removal_store> const alive(this);
    for (auto const& promise : job.promises) {
        promise->addResult(result);
        promise->finish();
    }
    if (alive)
        start_next();
}

} // namespace corvantic_mobile
