#pragma once

// The phone's saved session-removal requests, one plain JSON file ("removal-requests.json") under
// the application's data directory, so that a removal the person asked for survives a restart
// and is never sent twice. Every file access is a job on the global thread pool, one at a time;
// results come back to the owner's thread as futures. A lock file keeps out a second companion
// for the length of a job, and a file that changed behind the store's back is never overwritten.
#include <QByteArray>
#include <QFuture>
#include <QFutureWatcher>
#include <QMap>
#include <QObject>
#include <QPromise>
#include <QString>
#include <QVariant>
#include <QVariantMap>

#include <deque>
#include <memory>
#include <optional>
#include <vector>

namespace corvantic_mobile {

struct Mobile_removal_store_result {
    bool ok = false;
    QString error; // empty when ok
    QByteArray digest; // SHA-256 of the file bytes read or written; empty when there was no file
    QMap<QString, QVariant> records; // removal key to record; for a save the records written
};

// The key a record is filed under: its "desktop_id", "/" and its "target_key"; the target key
// alone when the desktop id is empty.
[[nodiscard]] QString removal_record_key(QVariantMap const& record);
// Whether `record` may be read or written under `key`.
[[nodiscard]] bool is_valid_removal_record(QString const& key, QVariantMap const& record);
// The records a file's bytes hold, or why they cannot be used. Reads nothing else, so that any
// bytes can be tried against it.
[[nodiscard]] Mobile_removal_store_result read_removal_requests(QByteArray const& bytes);
// The file's bytes for `records`, or empty (with `error`) when one of them is not valid or the
// set outgrows the file's limits.
[[nodiscard]] QByteArray write_removal_requests(
    QMap<QString, QVariant> const& records, QString* error);

class Corvantic_mobile_removal_store : public QObject {
    Q_OBJECT

public:
    // An empty root makes every job fail with "Removal request storage is unavailable.".
    Corvantic_mobile_removal_store(QString const& storage_root, QObject* parent);
    // Pending futures are cancelled. The job already on the pool is waited for, and the newest
    // waiting save is still written, so that nothing asked before is lost.
    ~Corvantic_mobile_removal_store() override;

    [[nodiscard]] QFuture<Mobile_removal_store_result> load();
    // `records` is the whole set the file is to hold. A save asked while another waits takes
    // its place (it carries everything the earlier one did), and both futures get its result.
    [[nodiscard]] QFuture<Mobile_removal_store_result> save(QMap<QString, QVariant> records);

private:
    using Promise = QPromise<Mobile_removal_store_result>;
    struct Job {
        bool save = false;
        QMap<QString, QVariant> records;
        std::vector<std::shared_ptr<Promise>> promises;
    };

    QFuture<Mobile_removal_store_result> enqueue(bool save, QMap<QString, QVariant> records);
    void start_next();
    void on_job_finished();
    void note_result(Mobile_removal_store_result const& result);
    void finish_running_job();
    void write_last_waiting_save();

    QString m_storage_root;
    QByteArray m_file_digest;
    QString m_failure;
    bool m_loaded = false;
    std::deque<Job> m_jobs;
    std::optional<Job> m_current_job;
    QFutureWatcher<Mobile_removal_store_result> m_watcher;
};

} // namespace corvantic_mobile
