/*
 * Holds named JSON values in memory and mirrors them to one JSON file. A setter stores its value
 * under the data mutex, then restarts a timer on the provider's thread; the timeout hands a copy
 * of the whole object to a writer thread that replaces the file. Getters read the memory copy and
 * need no file access. Flushing, changing the path and destruction go past the timer and wait for
 * the writer. Where both mutexes are held, the save mutex is taken first.
 */
#include "kzr_framework/services/property_provider/kzr_property_provider.h"

#include "kzr_framework/post.h"
#include "kzr_logger/log_stream.h"

#include <QCoreApplication>
#include <QDir>
#include <QEvent>
#include <QFile>
#include <QFileInfo>
#include <QJSValue>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonParseError>
#include <QSaveFile>
#include <QThread>
#include <QTimer>

#include <climits>
#include <condition_variable>
#include <cstdint>
#include <optional>
#include <thread>
#include <utility>

using namespace Qt::StringLiterals;

namespace {

// Each change restarts this delay: changes at 0, 1500 and 3000 ms give one write at 5000 ms.
constexpr int save_delay_ms = 2000;

// A trailing separator decides without looking at the disk, so "conf/" gives "conf/ui_state.json"
// even before the directory exists; "conf" names the file itself unless it is a directory.
QString resolve_persistence_path(QString const& path)
{
    if (path.endsWith(u'/') || path.endsWith(u'\\'))
        return path + u"ui_state.json"_s;
    if (QFileInfo(path).isDir())
        return QDir(path).filePath(u"ui_state.json"_s);
    return path;
}

struct Load_result {
    bool loaded = false;
    QJsonObject properties;
    QString detail;
};

Load_result load_properties(QString const& path)
{
    QFile file(path);
    // A missing file is a successful load of no values, so a first run can become active.
    if (!file.exists())
        return { true, {}, {} };
    if (!file.open(QIODevice::ReadOnly | QIODevice::Text)) {
        return { false, {},
            u"Failed to open property persistence file: %1. Error: %2"_s.arg(
                path, file.errorString()) };
    }
    QJsonParseError parse_error;
    QJsonDocument const document = QJsonDocument::fromJson(file.readAll(), &parse_error);
    if (parse_error.error != QJsonParseError::NoError) {
        return { false, {},
            u"Error reading JSON from file: %1 - %2"_s.arg(path, parse_error.errorString()) };
    }
    if (!document.isObject()) {
        return { false, {},
            u"Error reading JSON from file: %1 - root element is not a JSON object."_s.arg(path) };
    }
    return { true, document.object(), {} };
}

// One snapshot to the file through a temporary file that replaces it; false, logged, on failure.
bool write_snapshot(QString const& path, QJsonObject const& properties)
{
    QString detail;
    bool written = false;
    if (!path.isEmpty()) {
        QString const directory = QFileInfo(path).absolutePath();
        if (!directory.isEmpty() && !QDir(directory).exists() && !QDir().mkpath(directory)) {
            detail = u"Failed to create property persistence directory: %1"_s.arg(directory);
        } else {
            QByteArray const bytes = QJsonDocument(properties).toJson(QJsonDocument::Indented);
            QSaveFile file(path);
            if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate)) {
                detail = u"Failed to open file for atomic write: %1. Error: %2"_s.arg(
                    path, file.errorString());
            } else {
                // Until commit succeeds the old file keeps its contents, so a short write is
                // cancelled instead of leaving truncated JSON in its place.
                qint64 const wrote = file.write(bytes);
                if (wrote < bytes.size()) {
                    QString const error = file.errorString();
                    file.cancelWriting();
                    detail = u"Failed to write complete atomic file: %1. Wrote %2 of %3 bytes. "
                             u"Error: %4"_s.arg(path, QString::number(wrote),
                                 QString::number(bytes.size()), error);
                } else if (!file.commit()) {
                    detail = u"Failed to commit atomic file write: %1. Error: %2"_s.arg(
                        path, file.errorString());
                } else {
                    written = true;
                }
            }
        }
    }
    if (!written) {
        if (!detail.isEmpty())
            ls_error() << detail;
        ls_error() << "Failed to save persisted UI properties.";
    }
    return written;
}

} // namespace

// Writes the newest submitted snapshot on a thread of its own; a newer submission replaces one
// not yet taken, so a burst of saves costs one write.
class KZR_property_provider::Persistence_writer {
public:
    // The thread may enter run before this constructor ends, which is why m_thread is declared
    // last: the mutex, condition and flags it uses are initialised by then.
    Persistence_writer()
        : m_thread([this] { run(); })
    {
    }

    Persistence_writer(Persistence_writer const&) = delete;
    Persistence_writer& operator=(Persistence_writer const&) = delete;

    // A write in progress finishes before the join returns, but a snapshot still pending is
    // dropped, so a caller that needs it on disk must call wait_for first.
    ~Persistence_writer()
    {
        {
            std::lock_guard const lock(m_mutex);
            m_stopping = true;
        }
        m_condition.notify_all();
        m_thread.join();
    }

    std::uint64_t submit(QString path, QJsonObject properties)
    {
        std::uint64_t sequence = 0;
        {
            std::lock_guard const lock(m_mutex);
            sequence = ++m_submitted_sequence;
            m_pending = Snapshot { sequence, std::move(path), std::move(properties) };
        }
        m_condition.notify_all();
        return sequence;
    }

    // The outcome of the last write once `sequence` or a later one is done.
    bool wait_for(std::uint64_t sequence)
    {
        std::unique_lock lock(m_mutex);
        // The test is >= because a replaced snapshot never completes under its own number: if 5 is
        // replaced by 6 before being taken, completion jumps from 4 to 6 and releases a waiter for
        // 5 with the result of 6.
        m_condition.wait(lock, [&] { return m_completed_sequence >= sequence; });
        return m_last_result;
    }

private:
    struct Snapshot {
        std::uint64_t sequence = 0;
        QString path;
        QJsonObject properties;
    };

    void run()
    {
        std::unique_lock lock(m_mutex);
        while (!m_stopping) {
            if (!m_pending) {
                m_condition.wait(lock);
                continue;
            }
            Snapshot snapshot = std::move(*m_pending);
            m_pending.reset();
            // The file is written without the lock, so submit can leave a newer snapshot
            // meanwhile; the loop finds it in m_pending on its next pass, even though its
            // notification came while this thread was not waiting.
            lock.unlock();
            bool const result = write_snapshot(snapshot.path, snapshot.properties);
            lock.lock();
            m_completed_sequence = snapshot.sequence;
            m_last_result = result;
            m_condition.notify_all();
        }
    }

    std::mutex m_mutex;
    std::condition_variable m_condition;
    std::optional<Snapshot> m_pending;
    std::uint64_t m_submitted_sequence = 0;
    std::uint64_t m_completed_sequence = 0;
    bool m_last_result = true;
    bool m_stopping = false;
    std::thread m_thread;
};

KZR_property_provider::KZR_property_provider(QObject* parent)
    : QObject(parent)
{
    if (QCoreApplication* const application = QCoreApplication::instance()) {
        // A direct connection runs the flush inside the aboutToQuit emission; a queued one, for a
        // provider on another thread, could be left undelivered once the event loops end.
        connect(application, &QCoreApplication::aboutToQuit, this,
            &KZR_property_provider::flush_pending_save, Qt::DirectConnection);
    }
}

KZR_property_provider::~KZR_property_provider()
{
    if (QThread::currentThread() == thread()) {
        if (m_save_timer)
            m_save_timer->stop();
    } else {
        ls_error() << "KZR_property_provider must be destroyed on its affinity thread.";
    }
    {
        std::lock_guard const lock(m_save_mutex);
        write_current_properties(true);
    }
    // After the final save nothing is pending: the writer stops without losing a change.
    m_writer.reset();
}

bool KZR_property_provider::conf_exists(QString const& name) const
{
    std::lock_guard const lock(m_data_mutex);
    return m_properties.contains(name);
}

QJsonValue KZR_property_provider::json_value(QString const& name) const
{
    std::lock_guard const lock(m_data_mutex);
    return m_properties.value(name);
}

// Only a missing name gives the default: a stored null is not undefined and comes back as a null
// variant.
QVariant KZR_property_provider::conf_get(QString const& name, QVariant const& default_value) const
{
    QJsonValue const value = json_value(name);
    return value.isUndefined() ? default_value : value.toVariant();
}

void KZR_property_provider::conf_set(QString const& name, QVariant const& value)
{
    // A JavaScript value from QML becomes its plain variant, so arrays and objects are stored as
    // JSON arrays and objects.
    if (value.metaType() == QMetaType::fromType<QJSValue>()) {
        set_json_value(name, QJsonValue::fromVariant(value.value<QJSValue>().toVariant()));
        return;
    }
    set_json_value(name, QJsonValue::fromVariant(value));
}

// JSON has a single number type, so a stored 3.0 reads as 3, while 2.5 fails the round trip
// through qint64 and 2147483648 exceeds INT_MAX, both giving the default.
int KZR_property_provider::conf_get_int(QString const& name, int default_value) const
{
    QJsonValue const value = json_value(name);
    if (!value.isDouble())
        return default_value;
    double const number = value.toDouble();
    // Only an integral number in range is an integer.
    if (number != static_cast<double>(static_cast<qint64>(number)) || number < INT_MIN
        || number > INT_MAX)
        return default_value;
    return static_cast<int>(number);
}

float KZR_property_provider::conf_get_float(QString const& name, float default_value) const
{
    QJsonValue const value = json_value(name);
    return value.isDouble() ? static_cast<float>(value.toDouble()) : default_value;
}

QString KZR_property_provider::conf_get_string(
    QString const& name, QString const& default_value) const
{
    QJsonValue const value = json_value(name);
    return value.isString() ? value.toString() : default_value;
}

void KZR_property_provider::conf_set_int(QString const& name, int value)
{
    set_json_value(name, QJsonValue(value));
}

void KZR_property_provider::conf_set_float(QString const& name, float value)
{
    set_json_value(name, QJsonValue(static_cast<double>(value)));
}

void KZR_property_provider::conf_set_string(QString const& name, QString const& value)
{
    set_json_value(name, QJsonValue(value));
}

// Elements keep their positions: [1.5, "x", 2] gives 1.5, 0 and 2. A missing name and a value that
// is not an array both give an empty list.
QList<float> KZR_property_provider::conf_get_float_vector(QString const& name) const
{
    QJsonValue const value = json_value(name);
    QList<float> result;
    if (!value.isArray())
        return result;
    QJsonArray const array = value.toArray();
    result.reserve(array.size());
    for (QJsonValue const element : array)
        result.append(element.isDouble() ? static_cast<float>(element.toDouble()) : 0.0F);
    return result;
}

QStringList KZR_property_provider::conf_get_string_vector(QString const& name) const
{
    QJsonValue const value = json_value(name);
    QStringList result;
    if (!value.isArray())
        return result;
    QJsonArray const array = value.toArray();
    result.reserve(array.size());
    for (QJsonValue const element : array)
        result.append(element.isString() ? element.toString() : QString());
    return result;
}

void KZR_property_provider::conf_set_float_vector(QString const& name, QList<float> const& value)
{
    QJsonArray array;
    for (float const element : value)
        array.append(static_cast<double>(element));
    set_json_value(name, array);
}

void KZR_property_provider::conf_set_string_vector(QString const& name, QStringList const& value)
{
    set_json_value(name, QJsonArray::fromStringList(value));
}

QString KZR_property_provider::persistence_path() const
{
    std::lock_guard const lock(m_data_mutex);
    return m_persistence_path;
}

bool KZR_property_provider::has_persistence_path() const
{
    return !persistence_path().isEmpty();
}

KZR_property_provider::Persistence_state KZR_property_provider::persistence_state() const
{
    std::lock_guard const lock(m_data_mutex);
    return m_persistence_state;
}

void KZR_property_provider::set_json_value(QString const& name, QJsonValue const& value)
{
    {
        // The save mutex keeps a set out of a path change: the value goes in either before the old
        // file's last save or after the new values are loaded, so the load cannot silently discard
        // it.
        std::lock_guard const save_lock(m_save_mutex);
        std::lock_guard const data_lock(m_data_mutex);
        m_properties.insert(name, value);
    }
    // Without an application no event loop would fire the timer, so the write happens at once. The
    // block above has released both mutexes, which are not recursive.
    if (!QCoreApplication::instance()) {
        std::lock_guard const lock(m_save_mutex);
        write_current_properties(true);
        return;
    }
    QThread* const own_thread = thread();
    if (!own_thread || QThread::currentThread() != own_thread) {
        // The timer lives on the provider's thread; the value is stored already, so a lost post
        // only delays the save until the next one.
        if (kzr::qt::post(this, &KZR_property_provider::schedule_save_request)
            != kzr::qt::Post_result::posted) {
            ls_error() << "Failed to schedule property persistence save on the affinity thread.";
        }
        return;
    }
    schedule_save_request();
}

void KZR_property_provider::schedule_save_request()
{
    ensure_save_timer();
    if (m_save_timer) {
        m_save_timer->start();
        return;
    }
    std::lock_guard const lock(m_save_mutex);
    write_current_properties(true);
}

void KZR_property_provider::ensure_save_timer()
{
    if (m_save_timer || !QCoreApplication::instance())
        return;
    // Creating the timer on first use also serves a provider built before the application object.
    // As a child it follows the provider to another thread.
    m_save_timer = new QTimer(this);
    m_save_timer->setSingleShot(true);
    m_save_timer->setInterval(save_delay_ms);
    connect(m_save_timer, &QTimer::timeout, this, &KZR_property_provider::submit_pending_save);
}

void KZR_property_provider::submit_pending_save()
{
    std::lock_guard const lock(m_save_mutex);
    write_current_properties(false);
}

// Submits the whole current object without checking whether it changed. The result is the write's
// outcome only when wait is set; otherwise true means submitted. With no active file it is also
// true, which lets set_persistence_path go on from inactive or load_failed.
bool KZR_property_provider::write_current_properties(bool wait)
{
    QString path;
    QJsonObject properties;
    {
        std::lock_guard const lock(m_data_mutex);
        if (m_persistence_state != active)
            return true;
        path = m_persistence_path;
        properties = m_properties;
    }
    if (!m_writer)
        m_writer = std::make_unique<Persistence_writer>();
    std::uint64_t const sequence = m_writer->submit(std::move(path), std::move(properties));
    if (!wait)
        return true;
    return m_writer->wait_for(sequence);
}

bool KZR_property_provider::save_properties()
{
    std::lock_guard const lock(m_save_mutex);
    return write_current_properties(true);
}

// Off the provider's thread the timer is left running, since a QTimer can be stopped only on its
// own thread; if it fires later it saves the current state again.
void KZR_property_provider::flush_pending_save()
{
    if (m_save_timer && QThread::currentThread() == thread())
        m_save_timer->stop();
    std::lock_guard const lock(m_save_mutex);
    write_current_properties(true);
}

// Works in a fixed order: save to the old file, load the new one, then swap state, path and values
// together. An empty path makes the provider inactive with no values.
void KZR_property_provider::set_persistence_path(QString const& path)
{
    QString const resolved = resolve_persistence_path(path);
    bool const on_own_thread = QThread::currentThread() == thread();
    bool timer_was_running = false;
    // The waiting save below covers what the timer was due to write; the timer is started again
    // only if that save fails, so the change gets another attempt.
    if (on_own_thread && m_save_timer) {
        timer_was_running = m_save_timer->isActive();
        m_save_timer->stop();
    }

    enum class Report { none, detail_error, load_failed_first };
    Report report = Report::none;
    Load_result load;
    {
        std::lock_guard const save_lock(m_save_mutex);
        // Pending changes belong to the old file.
        if (!write_current_properties(true)) {
            if (timer_was_running)
                m_save_timer->start();
            return;
        }
        // The file is read before the data mutex is taken, so getters see the old values until the
        // swap. The save above needs that mutex free too, as it locks it itself.
        load = load_properties(resolved);
        std::lock_guard const data_lock(m_data_mutex);
        if (load.loaded) {
            m_persistence_state = resolved.isEmpty() ? inactive : active;
            m_persistence_path = resolved;
            m_properties = load.properties;
        } else if (m_persistence_state == active) {
            // A failed load while active leaves the old path, values and state in force, so saving
            // goes on to the old file.
            report = Report::detail_error;
        } else {
            // The values in memory stay, and load_failed stops saves from overwriting the
            // unreadable file. Only the step from inactive is reported: a second failing path in a
            // row is silent.
            if (m_persistence_state == inactive)
                report = Report::load_failed_first;
            m_persistence_path = resolved;
            m_persistence_state = load_failed;
        }
    }
    switch (report) {
    case Report::none:
        return;
    case Report::detail_error:
        ls_error() << load.detail;
        return;
    case Report::load_failed_first:
        ls_error() << "UI settings could not be loaded.";
        Log_stream(Log_entry::debug_warning, true, {}, 0) << load.detail;
        return;
    }
}

// The flush stops the timer here; the next change starts it on the new thread.
bool KZR_property_provider::event(QEvent* event)
{
    // Before the object moves away, while the timer still belongs to this thread.
    if (event->type() == QEvent::ThreadChange)
        flush_pending_save();
    return QObject::event(event);
}
