/*
 * Checks how the process-wide logger hands entries to the GUI: what it keeps before
 * initialisation, how it groups entries into batches, how other threads wake the owner thread and
 * what it drops when a queue is full. The fixture records the batches from log_entries and counts
 * entry_recorded, so a test can compare what was logged with what was delivered. Delivery may need
 * the owner thread's event loop, which the tests run by hand. Since all tests share one logger, it
 * is reset before and after each of them. The remaining tests cover failure reporting, timestamps
 * and the stderr output.
 */
#include "kzr_logger/log_stream.h"
#include "logger_test_support.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QEvent>
#include <QList>
#include <QObject>
#include <QRegularExpression>
#include <QSet>
#include <QThread>

#include <atomic>
#include <gtest/gtest.h>
#include <string>
#include <thread>

namespace {

// Counts the queued calls that reach the logger on its thread.
class Queued_call_counter : public QObject {
public:
    // Calls queued for an object arrive as MetaCall events. Returning false lets them through, so
    // counting does not disturb the delivery.
    bool eventFilter(QObject*, QEvent* event) override
    {
        if (event->type() == QEvent::MetaCall)
            ++m_calls;
        return false;
    }
    int m_calls = 0;
};

class Logger_core : public testing::Test {
protected:
    void SetUp() override
    {
        kzr_logger_testing::reset_logger();
        m_logger->set_static_timestamp("T");
        // Neither connection has a context object, so each function runs on the thread that emits
        // the signal. The batch list has no lock and relies on batches being emitted on the owner
        // thread, while the counter of recorded entries is atomic.
        m_batches_connection = QObject::connect(m_logger, &KZR_logger::log_entries,
            [this](QList<Log_entry> const& batch) { m_batches.append(batch); });
        m_recorded_connection = QObject::connect(
            m_logger, &KZR_logger::entry_recorded, [this](Log_entry const&) { ++m_recorded; });
    }
    void TearDown() override
    {
        // The functions capture this and the logger outlives the fixture, so a connection left in
        // place would later write to a destroyed object.
        QObject::disconnect(m_batches_connection);
        QObject::disconnect(m_recorded_connection);
        kzr_logger_testing::reset_logger();
    }

    int delivered() const
    {
        int total = 0;
        for (QList<Log_entry> const& batch : m_batches)
            total += static_cast<int>(batch.size());
        return total;
    }

    // Runs the owner thread's loop until `count` entries have been delivered.
    bool wait_for_delivered(int count)
    {
        QDeadlineTimer const deadline(30000);
        while (delivered() < count && !deadline.hasExpired())
            QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        // A timeout shows up as false. More entries than asked for also satisfy the wait, so tests
        // that need an exact number check it afterwards.
        return delivered() >= count;
    }

    // Cuts off the meta part, whose length the entry carries, so that tests can compare the
    // message alone.
    QString message_of(Log_entry const& entry) const { return entry.text.mid(entry.meta_length); }

    KZR_logger* const m_logger = KZR_logger::instance();
    QList<QList<Log_entry>> m_batches;
    std::atomic<int> m_recorded { 0 };
    QMetaObject::Connection m_batches_connection;
    QMetaObject::Connection m_recorded_connection;
};

TEST_F(Logger_core, replays_at_most_10000_entries_on_initialisation)
{
    for (int i = 0; i < 10001; ++i)
        m_logger->log(Log_entry::info, std::to_string(i), 0);
    // Running the loop shows that entries logged before initialisation are held back and not
    // merely late.
    QCoreApplication::processEvents();
    EXPECT_TRUE(m_batches.isEmpty());

    m_logger->set_gui_initialized(true);
    // The replay happens inside set_gui_initialized() and as a single batch, without the event
    // loop.
    ASSERT_EQ(m_batches.size(), 1);
    EXPECT_EQ(m_batches[0].size(), 10000);
    EXPECT_EQ(message_of(m_batches[0].first()), QStringLiteral("0"));
    // Before initialisation the queue keeps the oldest entries: "0" to "9999" stay and the 10001st
    // entry, "10000", is refused. It still counts as recorded.
    EXPECT_EQ(message_of(m_batches[0].last()), QStringLiteral("9999"));
    EXPECT_EQ(m_recorded.load(), 10001);
}

TEST_F(Logger_core, owner_thread_gets_full_batches_at_once_and_the_rest_on_the_timer)
{
    m_logger->set_gui_initialized(true);
    QList<qsizetype> sizes_while_logging;
    for (int i = 0; i < 600; ++i) {
        m_logger->log(Log_entry::info, std::to_string(i), 3);
        // These are the 256th and the 512th entry. Each fills a batch, which must already have
        // been delivered when log() returns on the owner thread.
        if (i == 255 || i == 511)
            sizes_while_logging.append(m_batches.size());
    }
    EXPECT_EQ(sizes_while_logging, (QList<qsizetype> { 1, 2 }));
    ASSERT_TRUE(wait_for_delivered(600));
    ASSERT_EQ(m_batches.size(), 3);
    EXPECT_EQ(m_batches[0].size(), 256);
    EXPECT_EQ(m_batches[1].size(), 256);
    // 600 - 2 * 256 = 88 entries do not fill a batch and reach the GUI only once the event loop
    // runs.
    EXPECT_EQ(m_batches[2].size(), 88);
    EXPECT_EQ(message_of(m_batches[2].last()), QStringLiteral("599"));
    EXPECT_EQ(m_batches[2].last().stream_id, 3u);
}

TEST_F(Logger_core, a_worker_burst_posts_one_wake)
{
    m_logger->set_gui_initialized(true);
    Queued_call_counter counter;
    m_logger->installEventFilter(&counter);
    std::thread worker([this] {
        for (int i = 0; i < 1000; ++i)
            m_logger->log(Log_entry::warning, std::to_string(i), 0);
    });
    // The owner is blocked here until all 1000 entries are queued, so no wake can be handled in
    // between and a second one would be counted.
    worker.join();
    ASSERT_TRUE(wait_for_delivered(1000));
    m_logger->removeEventFilter(&counter);
    EXPECT_EQ(counter.m_calls, 1);
    EXPECT_EQ(delivered(), 1000);
    EXPECT_EQ(message_of(m_batches.first().first()), QStringLiteral("0"));
}

TEST_F(Logger_core, a_blocked_owner_loses_the_oldest_entries_beyond_10000)
{
    m_logger->set_gui_initialized(true);
    std::thread worker([this] {
        // With the owner blocked, the queue overflows by 50. Once initialised, the logger drops
        // the oldest entries, "0" to "49", so delivery starts at "50".
        for (int i = 0; i < 10050; ++i)
            m_logger->log(Log_entry::info, std::to_string(i), 0);
    });
    worker.join();
    ASSERT_TRUE(wait_for_delivered(10000));
    // One more pass gives surplus entries a chance to arrive before the exact number is checked.
    QCoreApplication::processEvents();
    EXPECT_EQ(delivered(), 10000);
    EXPECT_EQ(message_of(m_batches.first().first()), QStringLiteral("50"));
    EXPECT_EQ(message_of(m_batches.last().last()), QStringLiteral("10049"));
}

TEST_F(Logger_core, a_slot_that_logs_does_not_reenter_the_flush)
{
    m_logger->set_gui_initialized(true);
    bool logged_from_slot = false;
    int depth = 0;
    int deepest = 0;
    QMetaObject::Connection const connection =
        QObject::connect(m_logger, &KZR_logger::log_entries, [&](QList<Log_entry> const&) {
            ++depth;
            deepest = std::max(deepest, depth);
            if (!logged_from_slot) {
                logged_from_slot = true;
                // 256 entries are a full batch, which log() would normally deliver at once on this
                // thread. Inside a running delivery that would call this slot again and raise the
                // depth to 2.
                for (int i = 0; i < 256; ++i)
                    m_logger->log(Log_entry::info, "from slot", 0);
            }
            --depth;
        });
    for (int i = 0; i < 256; ++i)
        m_logger->log(Log_entry::info, "first", 0);
    // The batch logged from the slot is still waiting at this point; the event loop delivers it
    // afterwards as the second one.
    EXPECT_EQ(m_batches.size(), 1);
    ASSERT_TRUE(wait_for_delivered(512));
    QObject::disconnect(connection);
    EXPECT_EQ(deepest, 1);
    EXPECT_EQ(m_batches.size(), 2);
    EXPECT_EQ(message_of(m_batches[1].first()), QStringLiteral("from slot"));
}

TEST_F(Logger_core, initialising_off_the_owner_thread_is_refused)
{
    kzr_logger_testing::Stderr_capture capture;
    QThread* worker_thread = nullptr;
    std::thread worker([&] {
        worker_thread = QThread::currentThread();
        m_logger->set_gui_initialized(true);
    });
    worker.join();
    QByteArray const written = capture.finish();
    // The thread addresses differ from run to run, so only the fixed parts of the message around
    // them are compared.
    EXPECT_TRUE(written.startsWith("kzr_logger: set_gui_initialized(true) was called on thread 0x"))
        << written.constData();
    EXPECT_TRUE(written.contains(" but the logger is owned by thread 0x"));
    EXPECT_TRUE(
        written.endsWith(". GUI log delivery was not activated; call it on the owner thread.\n"));

    // After the refusal the logger still counts as not initialised, so this entry must not reach
    // the GUI.
    m_logger->log(Log_entry::info, "x", 0);
    QCoreApplication::processEvents();
    EXPECT_TRUE(m_batches.isEmpty());
}

TEST_F(Logger_core, disabled_delivery_queues_nothing)
{
    m_logger->log(Log_entry::info, "before", 0);
    m_logger->set_gui_replay_enabled(false);
    m_logger->set_gui_initialized(true);
    m_logger->log(Log_entry::info, "after", 0);
    m_logger->import_gui_entries({ Log_entry {} });
    QCoreApplication::processEvents();
    // "before" was queued while delivery was enabled, yet it does not appear either. Disabling
    // discards it for good, as the single "replayed" entry further down confirms.
    EXPECT_TRUE(m_batches.isEmpty());
    // Both log() calls are recorded although nothing is queued for the GUI; the import is not
    // recorded.
    EXPECT_EQ(m_recorded.load(), 2);

    // Enabling again stores the flag only; delivery starts with the next initialisation.
    m_logger->set_gui_replay_enabled(true);
    m_logger->log(Log_entry::info, "replayed", 0);
    m_logger->set_gui_initialized(true);
    ASSERT_EQ(delivered(), 1);
    EXPECT_EQ(message_of(m_batches[0][0]), QStringLiteral("replayed"));
}

TEST_F(Logger_core, deinitialising_drops_queues_and_imports_skip_the_text_outputs)
{
    m_logger->log(Log_entry::info, "dropped", 0);
    m_logger->set_gui_initialized(true);
    m_logger->set_gui_initialized(false);
    m_logger->log(Log_entry::info, "kept", 0);
    Log_entry imported;
    imported.text = QStringLiteral("imported");
    m_logger->import_gui_entries({ imported });
    // Forgets what the first initialisation delivered, so that only the second one is examined.
    m_batches.clear();
    m_logger->set_gui_initialized(true);
    ASSERT_EQ(m_batches.size(), 1);
    ASSERT_EQ(m_batches[0].size(), 2);
    // Logged and imported entries share one queue and come out in the order they went in.
    EXPECT_EQ(message_of(m_batches[0][0]), QStringLiteral("kept"));
    EXPECT_EQ(m_batches[0][1].text, QStringLiteral("imported"));
    // Only the two log() calls count: imported entries do not pass through entry_recorded.
    EXPECT_EQ(m_recorded.load(), 2);
}

TEST_F(Logger_core, release_for_exit_stops_delivery_until_initialised_again)
{
    m_logger->set_gui_initialized(true);
    m_logger->log(Log_entry::info, "queued", 0);
    // "queued" is still waiting for the event loop at this point, and releasing drops it. Entries
    // logged after the release are kept for the next initialisation.
    m_logger->release_for_exit();
    QCoreApplication::processEvents();
    m_logger->log(Log_entry::info, "replayed", 0);
    EXPECT_TRUE(m_batches.isEmpty());
    m_logger->set_gui_initialized(true);
    ASSERT_EQ(delivered(), 1);
    EXPECT_EQ(message_of(m_batches[0][0]), QStringLiteral("replayed"));
    m_logger->log(Log_entry::info, "live", 0);
    ASSERT_TRUE(wait_for_delivered(2));
}

TEST_F(Logger_core, repeated_failures_are_reported_once)
{
    QString const key = QStringLiteral("K");
    // Failure memory outlives a test in this process.
    m_logger->reset_failure(key);
    m_logger->reset_failure(QStringLiteral("other"));
    // The logger compares a failure with the last one reported under the same key: "A" is new, its
    // repetition is not, and "B" differs from "A". Each key has its own memory.
    EXPECT_TRUE(m_logger->should_log_failure(key, QStringLiteral("A")));
    EXPECT_FALSE(m_logger->should_log_failure(key, QStringLiteral("A")));
    EXPECT_TRUE(m_logger->should_log_failure(key, QStringLiteral("B")));
    EXPECT_FALSE(m_logger->should_log_failure(key, QStringLiteral("B")));
    EXPECT_TRUE(m_logger->should_log_failure(QStringLiteral("other"), QStringLiteral("B")));
    // Resetting a key makes its last message reportable again.
    m_logger->reset_failure(key);
    EXPECT_TRUE(m_logger->should_log_failure(key, QStringLiteral("B")));
    // An empty key is never remembered, so the same failure is reported each time.
    m_logger->reset_failure(QString());
    for (int i = 0; i < 2; ++i)
        EXPECT_TRUE(m_logger->should_log_failure(QString(), QStringLiteral("A")));
}

TEST_F(Logger_core, timestamp_override_and_clock)
{
    // The pattern must cover the whole line. It accepts any month of at least three characters
    // without spaces, so it does not depend on how the month is written.
    QRegularExpression const line_pattern(QRegularExpression::anchoredPattern(
        QStringLiteral(R"(\d{4}-\S{3,}-\d{2} \d{2}:\d{2}:\d{2}: INFO:     m)")));
    QList<Log_entry> recorded;
    QMetaObject::Connection const connection = QObject::connect(m_logger,
        &KZR_logger::entry_recorded, [&](Log_entry const& entry) { recorded.append(entry); });
    m_logger->log(Log_entry::info, "m", 0);
    // An empty static timestamp switches back to the clock, just as clearing the overrides does.
    m_logger->set_static_timestamp("");
    m_logger->log(Log_entry::info, "m", 0);
    m_logger->clear_timestamp_overrides();
    m_logger->log(Log_entry::info, "m", 0);
    QObject::disconnect(connection);
    ASSERT_EQ(recorded.size(), 3);
    EXPECT_EQ(recorded[0].text, QStringLiteral("T: INFO:     m"));
    for (int i : { 1, 2 })
        EXPECT_TRUE(line_pattern.match(recorded[i].text).hasMatch())
            << recorded[i].text.toStdString();
}

TEST_F(Logger_core, stderr_gets_the_line_as_built)
{
    kzr_logger_testing::Stderr_capture capture;
    m_logger->log(Log_entry::info, "off", 0);
    m_logger->set_stderr_logging_enabled(true);
    m_logger->log(Log_entry::error, "a\nb\nc", 0);
    m_logger->set_stderr_logging_enabled(false);
    m_logger->log(Log_entry::info, "off again", 0);
    // Inner line breaks are written as they are, without indentation, and one line break ends the
    // entry. The two lines logged while the output was off must be missing.
    EXPECT_EQ(capture.finish(), QByteArray("T: ERROR:    a\nb\nc\n"));
}

TEST_F(Logger_core, many_threads_log_every_entry_once)
{
    m_logger->set_gui_initialized(true);
    constexpr int threads = 8;
    constexpr int per_thread = 500;
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t) {
        // t is captured by value because the loop changes it. t * 500 + i gives every entry a text
        // of its own, from 0 to 3999, which stays below the queue limit of 10000.
        workers.emplace_back([this, t] {
            for (int i = 0; i < per_thread; ++i)
                m_logger->log(Log_entry::info, std::to_string(t * per_thread + i), 0);
        });
    }
    // The owner keeps running its loop while the workers log.
    QDeadlineTimer const deadline(60000);
    while (m_recorded.load() < threads * per_thread && !deadline.hasExpired())
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    // All workers must be joined before the vector goes out of scope, since destroying a joinable
    // std::thread ends the program.
    for (std::thread& worker : workers)
        worker.join();
    ASSERT_TRUE(wait_for_delivered(threads * per_thread));
    QSet<QString> seen;
    for (QList<Log_entry> const& batch : m_batches) {
        for (Log_entry const& entry : batch)
            seen.insert(message_of(entry));
    }
    // A lost entry would leave its text missing and the set smaller than 4000.
    EXPECT_EQ(seen.size(), threads * per_thread);
}

} // namespace
