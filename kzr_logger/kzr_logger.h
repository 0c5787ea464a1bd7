#pragma once

// The framework's process-wide logger. Every entry becomes one sanitised line that goes to the
// process's own log file, to stderr when enabled, to `entry_recorded` on the logging thread, and
// in bounded batches to the owner (main) thread through `log_entries`.

#include "kzr_logger/log_entry.h"

#include <QFile>
#include <QHash>
#include <QList>
#include <QMutex>
#include <QObject>
#include <QString>

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

class QTimer;

namespace kzr_log_detail {
class Log_file_lease;
}

class KZR_logger : public QObject {
    Q_OBJECT

public:
    static KZR_logger* instance();

    void log(Log_entry::Level level, std::string const& text, unsigned long stream_id);

    void set_gui_initialized(bool initialized);
    void set_gui_replay_enabled(bool enabled);
    void import_gui_entries(QList<Log_entry> const& entries);
    void set_stderr_logging_enabled(bool enabled);

    void set_static_timestamp(std::string const& timestamp);
    void clear_timestamp_overrides();

    // Whether a failure under `key` with this text is new (reported once until its text changes).
    bool should_log_failure(QString const& key, QString const& text);
    void reset_failure(QString const& key);
    bool should_write_to_text_log(Log_entry::Level level) const;

    void release_for_exit();

    void set_file_logging_enabled(bool enabled);
    void set_log_file_policy(QString const& directory, QString const& prefix);
    void clear_log_file_policy();
    QString get_log_file_path() const;

Q_SIGNALS:
    void entry_recorded(Log_entry entry);
    void log_entries(QList<Log_entry> entries);
    void log_file_path_changed(QString path);

private:
    KZR_logger();
    ~KZR_logger() override;

    void enqueue_gui_log_entry(Log_entry const& entry);
    void write_to_text_outputs(Log_entry::Level level, std::string const& line);
    void ensure_log_flush_timer();
    // Under the GUI mutex: delivery stops, and what waited for it is dropped with its generation.
    void stop_gui_delivery_locked();
    void start_flush_timer_if_inactive();
    void flush_pending();
    void deliver_gui_log_wake(unsigned long generation);
    bool is_gui_delivery_current(unsigned long generation) const;
    void finish_release_on_owner_thread() noexcept;
    void stop_flush_timer_on_owner_thread();

    bool write_to_log_file(
        std::string const& line, QString* changed_path, unsigned long* changed_generation);
    bool initialize_log_file_locked(QString* changed_path, unsigned long* changed_generation);
    bool set_log_file_path(
        QString const& path, QString* changed_path, unsigned long* changed_generation);
    bool reset_log_file_state_locked(QString* changed_path, unsigned long* changed_generation);
    void emit_log_file_path_changed(unsigned long generation, QString path);
    void emit_log_file_path_changed_if_current(unsigned long generation, QString path);

    bool on_owner_thread() const;
    bool application_closing() const;
    void queue_entry_locked(Log_entry const& entry, bool* batch_ready, bool* first_entry);

    // GUI delivery, guarded by m_gui_mutex but for the atomics.
    std::atomic<bool> m_gui_initialized { false };
    std::atomic<bool> m_releasing { false };
    bool m_gui_delivery_enabled = true;
    QList<Log_entry> m_replay;
    QList<Log_entry> m_pending;
    QList<QList<Log_entry>> m_ready_batches;
    int m_queued_count = 0;
    bool m_wake_posted = false;
    bool m_flushing = false;
    std::atomic<std::uint64_t> m_gui_generation { 0 };
    QTimer* m_flush_timer = nullptr;
    mutable QMutex m_gui_mutex;

    // Timestamp override and log-file policy.
    mutable QMutex m_configuration_mutex;
    std::atomic<bool> m_timestamp_override_active { false };
    std::string m_static_timestamp;
    QString m_policy_directory;
    QString m_policy_prefix;
    bool m_policy_set = false;

    QMutex m_failure_mutex;
    QHash<QString, QString> m_failures;

    std::atomic<bool> m_stderr_enabled { false };
    QMutex m_stderr_mutex;

    // Log file, guarded by m_file_mutex.
    std::atomic<bool> m_file_logging_enabled { true };
    QMutex m_file_mutex;
    bool m_file_attempted = false;
    QFile m_file;
    std::unique_ptr<kzr_log_detail::Log_file_lease> m_lease;
    bool m_pending_line_end = false;

    mutable QMutex m_path_mutex;
    QString m_log_file_path;
    QString m_normalized_log_file_path;
    std::uint64_t m_path_generation = 0;
};
