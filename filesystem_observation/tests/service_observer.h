#pragma once

// A subscriber of the observation service for tests: deliveries arrive through a Qt_delivery on
// the test's main thread, whose event loop the waits below run. It keeps every batch it was given
// and, while told to, holds on to the deliveries themselves, which keeps them in flight.

#include "filesystem_observation/delivery_channel.h"
#include "filesystem_observation/service.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QList>
#include <QMetaObject>
#include <QObject>
#include <QString>
#include <QStringList>
#include <QThread>

#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

namespace kzr::filesystem_observation::service_testing {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

inline constexpr auto patience = 60s;
inline constexpr std::chrono::milliseconds test_interval { 200 };

// Runs the main thread's event loop until `condition` holds.
inline bool spin_until(
    std::function<bool()> const& condition, std::chrono::milliseconds limit = patience)
{
    QDeadlineTimer const deadline(limit);
    for (;;) {
        QCoreApplication::processEvents(QEventLoop::AllEvents);
        if (condition())
            return true;
        if (deadline.hasExpired())
            return false;
        QThread::msleep(2);
    }
}

// Waits without running the event loop, so that queued calls stay queued.
inline bool poll_until(std::function<bool()> const& condition)
{
    QDeadlineTimer const deadline(patience);
    while (!condition()) {
        if (deadline.hasExpired())
            return false;
        QThread::msleep(2);
    }
    return true;
}

inline bool write_file(QString const& path, QByteArray const& content = {})
{
    QFile file(path);
    return file.open(QIODevice::WriteOnly | QIODevice::Append)
        && file.write(content) == content.size();
}

inline Event created_file(QString const& path)
{
    return { path, QString(), Event::created, Event::file };
}

inline Event modified_file(QString const& path)
{
    return { path, QString(), Event::modified, Event::file };
}

inline bool concerns(Batch const& batch, QString const& path)
{
    return std::any_of(batch.events.cbegin(), batch.events.cend(),
        [&](Event const& event) { return event.path == path || event.other_path == path; });
}

inline Subscription_options watching(QStringList const& directories,
    Watch_mode mode = Watch_mode::expanded, std::chrono::milliseconds interval = test_interval)
{
    Subscription_options options;
    for (QString const& directory : directories)
        options.directories.append({ directory, 0 });
    options.mode = mode;
    options.interval = interval;
    return options;
}

class Observer {
public:
    Observer()
        : m_channel(std::make_shared<Qt_delivery>(
              &m_receiver, [this](Delivery delivery) { receive(std::move(delivery)); }))
    {
    }
    Observer(Observer const&) = delete;
    Observer& operator=(Observer const&) = delete;
    // The receiver goes with the observer, so the channel must not post to it any more.
    ~Observer() { m_channel->cancel(); }

    std::shared_ptr<Delivery_channel> channel() const { return m_channel; }
    QObject* receiver() { return &m_receiver; }

    QList<Batch> const& batches() const { return m_batches; }
    Clock::time_point arrival(qsizetype index) const { return m_arrivals[index]; }

    // While holding, deliveries stay alive here and so stay in flight.
    void hold(bool holding) { m_holding = holding; }
    std::vector<Delivery>& held() { return m_held; }
    void release() { m_held.clear(); }

    // The first batch from position `from` on that passes `test`; its position in `at`.
    std::optional<Batch> wait_for(
        std::function<bool(Batch const&)> const& test, qsizetype from = 0, qsizetype* at = nullptr)
    {
        std::optional<Batch> found;
        spin_until([&] {
            for (qsizetype i = from; i < m_batches.size(); ++i) {
                if (test(m_batches[i])) {
                    found = m_batches[i];
                    if (at)
                        *at = i;
                    return true;
                }
            }
            return false;
        });
        return found;
    }

    // Runs the event loop until everything queued for the receiver before this call has run.
    bool flush()
    {
        bool reached = false;
        QMetaObject::invokeMethod(
            &m_receiver, [&reached] { reached = true; }, Qt::QueuedConnection);
        return spin_until([&] { return reached; });
    }

private:
    void receive(Delivery delivery)
    {
        m_batches.append(delivery.batch);
        m_arrivals.push_back(Clock::now());
        if (m_holding)
            m_held.push_back(std::move(delivery));
    }

    QObject m_receiver;
    std::shared_ptr<Qt_delivery> m_channel;
    QList<Batch> m_batches;
    std::vector<Clock::time_point> m_arrivals;
    std::vector<Delivery> m_held;
    bool m_holding = false;
};

// Takes deliveries until one is acknowledged with every directory covered and nothing owed.
inline bool settle(Subscription& subscription, Observer& observer, QStringList const& directories)
{
    qsizetype examined = 0;
    for (;;) {
        if (!spin_until([&] { return observer.batches().size() > examined; }))
            return false;
        examined = observer.batches().size();
        if (!subscription.acknowledge(observer.batches().last().capture))
            continue;
        bool const covered = std::all_of(directories.cbegin(), directories.cend(),
            [&](QString const& directory) { return subscription.covers_directory(directory); });
        if (covered && !subscription.rescan_required())
            return true;
    }
}

} // namespace kzr::filesystem_observation::service_testing
