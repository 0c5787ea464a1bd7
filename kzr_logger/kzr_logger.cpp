/*
 * Turns each logged text into a timestamped line and passes it to a GUI queue, a log file and,
 * when enabled, stderr. log() may run on any thread; GUI entries are gathered under m_gui_mutex
 * and emitted in batches on the thread that owns the logger, by a timer or a posted wake. Entries
 * logged before the GUI is ready wait in a replay list that set_gui_initialized(true) delivers.
 * Generation counters let posted calls notice that they are out of date, and the logger's own
 * mutexes are released before its signals are emitted, so slots may log again.
 */
#include "kzr_logger/kzr_logger.h"

#include "kzr_framework/post.h"
#include "kzr_logger/detail/log_file_lease.h"
#include "kzr_logger/log_file_paths.h"

#include <QCoreApplication>
#include <QDir>
#include <QMutexLocker>
#include <QThread>
#include <QTimer>

#include <cstdio>
#include <ctime>
#include <exception>

namespace {

// A full batch is handed on without waiting; a partial one waits for the flush timer. The two
// limits bound memory before and after the GUI is ready.
constexpr qsizetype batch_size = 256;
constexpr qsizetype replay_limit = 10000;
constexpr int queue_limit = 10000;
constexpr int flush_interval_ms = 16;

// Goes straight to stderr, because logging a refused post could lead to another post and another
// refusal.
void report_refused_post(char const* operation, kzr::qt::Post_result result)
{
    std::fprintf(stderr, "kzr_logger: Qt dispatch admission failed for %s (result %d).\n",
        operation, static_cast<int>(result));
}

void print_thread(QThread* thread)
{
    if (thread)
        std::fprintf(stderr, "%p", static_cast<void*>(thread));
    else
        std::fputs("<none>", stderr);
}

// The text becomes part of a file name, so colons are replaced: 13:07:09 turns into 13_07_09.
std::string file_start_time()
{
    std::time_t const now = std::time(nullptr);
    std::tm local {};
    localtime_r(&now, &local);
    char buffer[80];
    std::size_t const length = std::strftime(buffer, sizeof buffer, "%Y-%b-%d %H:%M:%S", &local);
    std::string text(buffer, length);
    for (char& character : text) {
        if (character == ':')
            character = '_';
    }
    return text;
}

} // namespace

KZR_logger* KZR_logger::instance()
{
    // Never destroyed: handlers that run during static destruction still log through it.
    static KZR_logger* const logger = new KZR_logger();
    return logger;
}

// The first caller may be on any thread. After the move to the application's thread this
// constructor is no longer on the owner thread, so ensure_log_flush_timer() posts the timer's
// creation instead of doing it here.
KZR_logger::KZR_logger()
    : QObject(nullptr)
{
    kzr_log_detail::register_log_meta_types();
    if (QCoreApplication* const application = QCoreApplication::instance();
        application && QThread::currentThread() != application->thread())
        moveToThread(application->thread());
    ensure_log_flush_timer();
}

KZR_logger::~KZR_logger() = default;

bool KZR_logger::on_owner_thread() const
{
    return QThread::currentThread() == thread();
}

bool KZR_logger::application_closing() const
{
    return QCoreApplication::closingDown();
}

void KZR_logger::log(Log_entry::Level level, std::string const& text, unsigned long stream_id)
{
    std::string timestamp;
    {
        QMutexLocker const lock(&m_configuration_mutex);
        if (m_timestamp_override_active.load())
            timestamp = m_static_timestamp;
    }
    // An override set to an empty string counts as none, and the line gets the current time.
    if (timestamp.empty())
        timestamp = kzr_log_detail::current_log_timestamp();
    kzr_log_detail::Built_log_line const built =
        kzr_log_detail::build_log_line(timestamp, level, text);

    Log_entry entry;
    entry.text = QString::fromStdString(built.line);
    entry.level = level;
    entry.stream_id = stream_id;
    entry.meta_length = built.meta_length;

    enqueue_gui_log_entry(entry);
    write_to_text_outputs(level, built.line);
    // Emitted on the logging thread, so a directly connected slot runs there and not on the owner
    // thread.
    Q_EMIT entry_recorded(entry);
}

// The caller holds m_gui_mutex and sets both flags to false beforehand, as they are written on
// some paths only. With a batch size of 256, the first entry of a partial batch sets first_entry,
// the next 254 set nothing, and the last sets batch_ready.
void KZR_logger::queue_entry_locked(Log_entry const& entry, bool* batch_ready, bool* first_entry)
{
    m_pending.append(entry);
    if (m_pending.size() >= batch_size) {
        m_ready_batches.append(std::move(m_pending));
        m_pending = QList<Log_entry>();
        *batch_ready = true;
    } else {
        *first_entry = m_pending.size() == 1;
    }
    // With 10000 entries already queued, the new one makes 10001, so the oldest is dropped and the
    // count returns to 10000.
    if (m_queued_count++ >= queue_limit) {
        // Oldest first: the head of the first ready batch, else of the partial batch.
        if (!m_ready_batches.isEmpty()) {
            m_ready_batches.first().removeFirst();
            // An emptied batch must go, or the next overflow would call removeFirst() on an empty
            // list.
            if (m_ready_batches.first().isEmpty())
                m_ready_batches.removeFirst();
        } else if (!m_pending.isEmpty()) {
            m_pending.removeFirst();
        }
        --m_queued_count;
    }
}

// Sorts an entry by the state of the GUI: dropped when delivery is disabled, kept for replay
// before start-up, queued afterwards. The owner thread then flushes or starts the timer itself,
// while other threads post a wake.
void KZR_logger::enqueue_gui_log_entry(Log_entry const& entry)
{
    if (application_closing())
        return;
    bool const owner = on_owner_thread();
    bool batch_ready = false;
    bool first_entry = false;
    bool post_wake = false;
    std::uint64_t generation = 0;
    {
        QMutexLocker const lock(&m_gui_mutex);
        if (!m_gui_delivery_enabled)
            return;
        if (!m_gui_initialized.load()) {
            // A full replay list keeps its oldest entries and refuses new ones, the reverse of the
            // live queue.
            if (m_replay.size() < replay_limit)
                m_replay.append(entry);
            return;
        }
        if (!QCoreApplication::instance())
            return;
        queue_entry_locked(entry, &batch_ready, &first_entry);
        // One wake at a time is enough, since it looks at the whole queue when it runs. Without
        // the flag, each new partial batch could post another.
        if (!owner && (batch_ready || first_entry) && !m_wake_posted) {
            m_wake_posted = true;
            generation = m_gui_generation.load();
            post_wake = true;
        }
    }
    // Done after the lock is released, because flush_pending() takes the same mutex.
    if (owner) {
        if (batch_ready)
            flush_pending();
        else if (first_entry)
            start_flush_timer_if_inactive();
        return;
    }
    if (!post_wake)
        return;
    kzr::qt::Post_result const result = kzr::qt::post(this, kzr::qt::ignore_exceptions,
        &KZR_logger::deliver_gui_log_wake, static_cast<unsigned long>(generation));
    if (result != kzr::qt::Post_result::posted) {
        report_refused_post("GUI log batch delivery", result);
        QMutexLocker const lock(&m_gui_mutex);
        // The flag is cleared so that a later entry can post again, unless the generation has
        // moved on and the flag belongs to a newer session.
        if (m_gui_generation.load() == generation)
            m_wake_posted = false;
    }
}

void KZR_logger::write_to_text_outputs(Log_entry::Level level, std::string const& line)
{
    if (!should_write_to_text_log(level))
        return;
    QString changed_path;
    unsigned long changed_generation = 0;
    bool changed = false;
    {
        QMutexLocker const lock(&m_file_mutex);
        changed = write_to_log_file(line, &changed_path, &changed_generation);
    }
    // Outside m_file_mutex, because on the owner thread the slots run right here and may log,
    // which takes that mutex again.
    if (changed)
        emit_log_file_path_changed(changed_generation, changed_path);
    if (m_stderr_enabled.load()) {
        // Keeps a line and its line end together when several threads log.
        QMutexLocker const lock(&m_stderr_mutex);
        std::fwrite(line.data(), 1, line.size(), stderr);
        std::fputc('\n', stderr);
        std::fflush(stderr);
    }
}

// A child object must be created in its parent's thread, so a call from elsewhere posts this same
// method to the owner thread. Repeated calls are harmless: an existing timer is kept.
void KZR_logger::ensure_log_flush_timer()
{
    if (!QCoreApplication::instance() || application_closing())
        return;
    if (on_owner_thread()) {
        if (!m_releasing.load() && !m_flush_timer) {
            m_flush_timer = new QTimer(this);
            m_flush_timer->setTimerType(Qt::CoarseTimer);
            m_flush_timer->setSingleShot(true);
            connect(m_flush_timer, &QTimer::timeout, this, &KZR_logger::flush_pending);
        }
        return;
    }
    if (m_releasing.load())
        return;
    kzr::qt::Post_result const result =
        kzr::qt::post(this, kzr::qt::ignore_exceptions, &KZR_logger::ensure_log_flush_timer);
    if (result != kzr::qt::Post_result::posted)
        report_refused_post("flush timer creation", result);
}

void KZR_logger::start_flush_timer_if_inactive()
{
    if (m_releasing.load() || !m_gui_initialized.load() || application_closing())
        return;
    ensure_log_flush_timer();
    // A running timer is left alone. Restarting it for each entry would push delivery back for as
    // long as entries kept coming.
    if (m_flush_timer && !m_flush_timer->isActive())
        m_flush_timer->start(flush_interval_ms);
}

// Takes everything queued in one step under the lock and emits it without the lock. Runs on the
// owner thread, where m_flushing and the timer are used without a mutex.
void KZR_logger::flush_pending()
{
    // A slot of log_entries may log and fill a batch, which leads back here. The inner call
    // returns, and the check after the loop picks up what it left.
    if (m_flushing || application_closing())
        return;
    m_flushing = true;
    QList<QList<Log_entry>> batches;
    std::uint64_t generation = 0;
    {
        QMutexLocker const lock(&m_gui_mutex);
        if (m_gui_initialized.load()) {
            // The pieces are put together oldest first: the replay list, then the full batches,
            // then the partial one.
            batches = std::exchange(m_ready_batches, {});
            if (!m_replay.isEmpty())
                batches.prepend(std::exchange(m_replay, {}));
            if (!m_pending.isEmpty())
                batches.append(std::exchange(m_pending, {}));
            m_queued_count = 0;
            generation = m_gui_generation.load();
        }
    }
    for (QList<Log_entry> const& batch : std::as_const(batches)) {
        // A slot may switch delivery off between two batches; the remaining ones are then
        // discarded.
        if (!is_gui_delivery_current(static_cast<unsigned long>(generation)))
            break;
        Q_EMIT log_entries(batch);
    }
    bool queued = false;
    {
        QMutexLocker const lock(&m_gui_mutex);
        // Finds entries that arrived during the emission. Their own flush may have been turned
        // away by m_flushing, so the timer is started for them.
        queued = !m_replay.isEmpty() || !m_pending.isEmpty() || !m_ready_batches.isEmpty();
    }
    if (queued && !m_releasing.load() && m_gui_initialized.load() && !application_closing()) {
        ensure_log_flush_timer();
        if (m_flush_timer && !m_flush_timer->isActive())
            m_flush_timer->start(flush_interval_ms);
    }
    m_flushing = false;
}

// Runs on the owner thread for a wake posted by another one. With 300 entries queued it flushes at
// once; with 20 it starts the timer so that more can gather.
void KZR_logger::deliver_gui_log_wake(unsigned long generation)
{
    int queued = 0;
    {
        QMutexLocker const lock(&m_gui_mutex);
        if (m_gui_generation.load() != generation)
            return;
        queued = m_queued_count;
        // Cleared under the lock together with reading the count, so an entry queued from here on
        // can post its own wake.
        m_wake_posted = false;
    }
    if (queued >= batch_size)
        flush_pending();
    else if (queued >= 1)
        start_flush_timer_if_inactive();
}

bool KZR_logger::is_gui_delivery_current(unsigned long generation) const
{
    return m_gui_generation.load() == generation && m_gui_initialized.load() && !m_releasing.load();
}

// Switching off works from any thread and discards what is queued. Switching on emits entries and
// uses the timer, so it is refused with a message on stderr unless called on the owner thread.
void KZR_logger::set_gui_initialized(bool initialized)
{
    if (!initialized) {
        QMutexLocker const lock(&m_gui_mutex);
        if (m_gui_initialized.load())
            stop_gui_delivery_locked();
        return;
    }
    if (!on_owner_thread()) {
        std::fputs("kzr_logger: set_gui_initialized(true) was called on thread ", stderr);
        print_thread(QThread::currentThread());
        std::fputs(" but the logger is owned by thread ", stderr);
        print_thread(thread());
        std::fputs(". GUI log delivery was not activated; call it on the owner thread.\n", stderr);
        std::fflush(stderr);
        return;
    }
    {
        QMutexLocker const lock(&m_gui_mutex);
        if (!m_gui_delivery_enabled)
            return;
        if (!m_gui_initialized.load()) {
            // Makes delivery possible again after release_for_exit(). The new generation voids
            // wakes still under way from before.
            m_releasing = false;
            ++m_gui_generation;
            m_wake_posted = false;
            m_gui_initialized = true;
        }
    }
    ensure_log_flush_timer();
    // Delivers the replay list now instead of waiting for the next entry. A repeated call just
    // flushes.
    flush_pending();
}

// While disabled, entries are not even kept for replay. Enabling does not start delivery by
// itself; that still takes set_gui_initialized(true).
void KZR_logger::set_gui_replay_enabled(bool enabled)
{
    QMutexLocker const lock(&m_gui_mutex);
    m_gui_delivery_enabled = enabled;
    if (!enabled)
        stop_gui_delivery_locked();
}

// The caller holds m_gui_mutex. Queued entries are lost, and the new generation stops both posted
// wakes and a flush that is between batches.
void KZR_logger::stop_gui_delivery_locked()
{
    m_gui_initialized = false;
    ++m_gui_generation;
    m_replay.clear();
    m_pending.clear();
    m_ready_batches.clear();
    m_queued_count = 0;
    m_wake_posted = false;
}

// Feeds the GUI queue alone, under its usual limits; nothing reaches the file or stderr.
void KZR_logger::import_gui_entries(QList<Log_entry> const& entries)
{
    for (Log_entry const& entry : entries)
        enqueue_gui_log_entry(entry);
}

void KZR_logger::set_stderr_logging_enabled(bool enabled)
{
    m_stderr_enabled = enabled;
}

void KZR_logger::set_static_timestamp(std::string const& timestamp)
{
    QMutexLocker const lock(&m_configuration_mutex);
    m_static_timestamp = timestamp;
    m_timestamp_override_active = true;
}

void KZR_logger::clear_timestamp_overrides()
{
    QMutexLocker const lock(&m_configuration_mutex);
    m_timestamp_override_active = false;
    m_static_timestamp.clear();
}

// Remembers the last text for each key and suppresses a direct repeat. For one key, the texts A,
// A, B, A give true, false, true, true. An empty key is not tracked.
bool KZR_logger::should_log_failure(QString const& key, QString const& text)
{
    if (key.isEmpty())
        return true;
    QMutexLocker const lock(&m_failure_mutex);
    auto const found = m_failures.constFind(key);
    if (found != m_failures.constEnd() && *found == text)
        return false;
    m_failures.insert(key, text);
    return true;
}

void KZR_logger::reset_failure(QString const& key)
{
    if (key.isEmpty())
        return;
    QMutexLocker const lock(&m_failure_mutex);
    m_failures.remove(key);
}

bool KZR_logger::should_write_to_text_log(Log_entry::Level) const
{
    return true;
}

// Stops GUI delivery, closes the file with its lease, and removes the timer on the owner thread,
// by a post if called from another one.
void KZR_logger::release_for_exit()
{
    {
        QMutexLocker const lock(&m_gui_mutex);
        m_releasing = true;
        m_gui_initialized = false;
        ++m_gui_generation;
        m_replay.clear();
        m_pending.clear();
        m_ready_batches.clear();
        m_queued_count = 0;
        m_wake_posted = false;
    }
    QString changed_path;
    unsigned long changed_generation = 0;
    bool changed = false;
    {
        QMutexLocker const lock(&m_file_mutex);
        changed = reset_log_file_state_locked(&changed_path, &changed_generation);
    }
    if (changed) {
        // An exception from a slot must not skip the timer cleanup below.
        try {
            emit_log_file_path_changed(changed_generation, changed_path);
        } catch (std::exception const& exception) {
            std::fprintf(stderr,
                "kzr_logger: a log_file_path_changed slot threw during release_for_exit (%s). "
                "The release continues.\n",
                exception.what());
        } catch (...) {
            std::fprintf(stderr,
                "kzr_logger: a log_file_path_changed slot threw during release_for_exit (%s). "
                "The release continues.\n",
                "unknown exception");
        }
    }
    if (on_owner_thread()) {
        stop_flush_timer_on_owner_thread();
        return;
    }
    kzr::qt::Post_result const result = kzr::qt::post(
        this, kzr::qt::ignore_exceptions, &KZR_logger::finish_release_on_owner_thread);
    if (result != kzr::qt::Post_result::posted)
        report_refused_post("release cleanup", result);
}

void KZR_logger::finish_release_on_owner_thread() noexcept
{
    stop_flush_timer_on_owner_thread();
}

void KZR_logger::stop_flush_timer_on_owner_thread()
{
    // The release may have been posted. If set_gui_initialized(true) ran in the meantime,
    // m_releasing is false again and the timer stays.
    if (!m_releasing.load() || !m_flush_timer)
        return;
    m_flush_timer->stop();
    delete std::exchange(m_flush_timer, nullptr);
}

// Enabling opens nothing by itself; the next logged line does. Disabling closes the file and
// announces an empty path.
void KZR_logger::set_file_logging_enabled(bool enabled)
{
    QString changed_path;
    unsigned long changed_generation = 0;
    bool changed = false;
    {
        QMutexLocker const lock(&m_file_mutex);
        m_file_logging_enabled = enabled;
        if (!enabled)
            changed = reset_log_file_state_locked(&changed_path, &changed_generation);
    }
    if (changed)
        emit_log_file_path_changed(changed_generation, changed_path);
}

// Read when a file is opened, so a file already in use keeps its place until logging is reset.
void KZR_logger::set_log_file_policy(QString const& directory, QString const& prefix)
{
    QMutexLocker const lock(&m_configuration_mutex);
    m_policy_directory = directory;
    m_policy_prefix = prefix.isEmpty() ? QStringLiteral("kzr") : prefix;
    m_policy_set = true;
}

void KZR_logger::clear_log_file_policy()
{
    QMutexLocker const lock(&m_configuration_mutex);
    m_policy_directory.clear();
    m_policy_prefix.clear();
    m_policy_set = false;
}

QString KZR_logger::get_log_file_path() const
{
    // The path has its own mutex, so a reader need not wait for a file write to finish.
    QMutexLocker const lock(&m_path_mutex);
    return m_log_file_path;
}

// The caller holds m_file_mutex. The result says whether the path changed, so that the caller can
// announce it after unlocking, and not whether the line was written.
bool KZR_logger::write_to_log_file(
    std::string const& line, QString* changed_path, unsigned long* changed_generation)
{
    if (!m_file_logging_enabled.load())
        return false;
    bool changed = false;
    if (!m_file_attempted)
        changed = initialize_log_file_locked(changed_path, changed_generation);
    if (!m_file.isOpen())
        return changed;
    // An earlier failed write may have left part of a line behind. It is ended first, and if even
    // that fails, the new line is skipped.
    if (m_pending_line_end) {
        if (m_file.write("\n", 1) != 1 || !m_file.flush())
            return changed;
        m_pending_line_end = false;
    }
    // Continuation lines carry "| " so that every physical line starting otherwise begins a
    // record with its timestamp.
    QByteArray record;
    record.reserve(static_cast<qsizetype>(line.size()) + 1);
    std::size_t start = 0;
    // Copies the text line by line: "a\nb" is written as "a\n| b\n".
    for (;;) {
        std::size_t const end = line.find('\n', start);
        if (start > 0)
            record.append("| ", 2);
        record.append(line.data() + start,
            static_cast<qsizetype>((end == std::string::npos ? line.size() : end) - start));
        record.append('\n');
        if (end == std::string::npos)
            break;
        start = end + 1;
    }
    if (m_file.write(record) != record.size() || !m_file.flush())
        m_pending_line_end = true;
    return changed;
}

bool KZR_logger::initialize_log_file_locked(
    QString* changed_path, unsigned long* changed_generation)
{
    if (!m_file_logging_enabled.load() || m_file_attempted)
        return false;
    // Set before the attempt, so a failure is not repeated and reported for every line.
    // reset_log_file_state_locked() allows another try.
    m_file_attempted = true;
    std::string const start_time = file_start_time();

    QString directory;
    QString prefix;
    bool policy_set = false;
    {
        QMutexLocker const lock(&m_configuration_mutex);
        directory = m_policy_directory;
        prefix = m_policy_prefix;
        policy_set = m_policy_set;
    }
    static char const unavailable[] =
        "Failed to initialize log file because the persistent storage directory is unavailable.";
    if (!policy_set) {
        QString error;
        directory = kzr::persistent_directory_path_for_subdir(
            QString::fromLatin1(kzr::k_default_persistent_subdir),
            kzr::Persistent_directory_mode::create, &error);
        prefix = QStringLiteral("kzr");
        if (directory.isEmpty()) {
            std::fprintf(
                stderr, "%s\n", error.isEmpty() ? unavailable : error.toUtf8().constData());
        }
    } else if (prefix.isEmpty()) {
        prefix = QStringLiteral("kzr");
    }
    if (directory.isEmpty()) {
        std::fprintf(stderr, "%s\n", unavailable);
        return false;
    }

    // The process id keeps apart the files of processes that start in the same second.
    QString const name = prefix + QStringLiteral("_log_") + QString::fromStdString(start_time)
        + QLatin1Char('_') + QString::number(QCoreApplication::applicationPid())
        + QStringLiteral(".kzr_log");
    QString const path = QDir(directory).filePath(name);
    // Taken before the file is opened and held locally until that succeeds. On a failed open the
    // local pointer releases the lease and removes its lock file.
    auto lease = std::make_unique<kzr_log_detail::Log_file_lease>(path + QStringLiteral(".lock"));
    if (!lease->try_lock()) {
        std::fprintf(stderr, "Failed to acquire log file lease: %s\n", path.toUtf8().constData());
        return false;
    }
    // The owed line end belongs to the previous file. It is kept if the same path is opened again,
    // as can happen within one second.
    if (m_pending_line_end
        && kzr::normalize_path_for_compare(m_file.fileName())
            != kzr::normalize_path_for_compare(path))
        m_pending_line_end = false;
    m_file.setFileName(path);
    if (!m_file.open(QIODevice::WriteOnly | QIODevice::Append | QIODevice::Unbuffered)) {
        std::fprintf(stderr, "Failed to open log file: %s\n", path.toUtf8().constData());
        return false;
    }
    m_lease = std::move(lease);
    return set_log_file_path(path, changed_path, changed_generation);
}

// Returns false and leaves the outputs alone when the normalized path is the same, so no change is
// announced. Otherwise the new generation marks earlier announcements as outdated.
bool KZR_logger::set_log_file_path(
    QString const& path, QString* changed_path, unsigned long* changed_generation)
{
    QString const normalized = kzr::normalize_path_for_compare(path);
    QMutexLocker const lock(&m_path_mutex);
    if (normalized == m_normalized_log_file_path)
        return false;
    m_log_file_path = path;
    m_normalized_log_file_path = normalized;
    ++m_path_generation;
    if (changed_path)
        *changed_path = path;
    if (changed_generation)
        *changed_generation = static_cast<unsigned long>(m_path_generation);
    return true;
}

bool KZR_logger::reset_log_file_state_locked(
    QString* changed_path, unsigned long* changed_generation)
{
    // The file is closed before its lease is given up, so it is not open without one.
    if (m_file.isOpen())
        m_file.close();
    m_lease.reset();
    m_file_attempted = false;
    return set_log_file_path(QString(), changed_path, changed_generation);
}

// The generation travels with the path, because the post may run after further changes.
void KZR_logger::emit_log_file_path_changed(unsigned long generation, QString path)
{
    if (!QCoreApplication::instance() || application_closing())
        return;
    if (on_owner_thread()) {
        emit_log_file_path_changed_if_current(generation, std::move(path));
        return;
    }
    kzr::qt::Post_result const result = kzr::qt::post(this, kzr::qt::ignore_exceptions,
        &KZR_logger::emit_log_file_path_changed_if_current, generation, std::move(path));
    if (result != kzr::qt::Post_result::posted)
        report_refused_post("log-file path notification", result);
}

void KZR_logger::emit_log_file_path_changed_if_current(unsigned long generation, QString path)
{
    if (!QCoreApplication::instance() || application_closing())
        return;
    {
        QMutexLocker const lock(&m_path_mutex);
        // A newer path has its own announcement, so this one is dropped. The lock ends before the
        // signal, so a slot can call get_log_file_path().
        if (m_path_generation != generation)
            return;
    }
    Q_EMIT log_file_path_changed(path);
}
