/*
 * Exercises the two delivery channels, one that a thread waits on and one that calls back through
 * a Qt receiver's event loop. Each delivery made here carries a completion that adds one to a
 * counter and a flag that says whether its subscription still lives. The tests submit deliveries,
 * then compare that counter with what reached the consumer, which shows when a replaced, cancelled
 * or invalid delivery is let go. Long waits are bounded at 30 seconds, so a lost wakeup fails a
 * test instead of hanging it.
 */
#include "filesystem_observation/delivery_channel.h"
#include "kzr_framework/post.h"

#include "test_support/message_recorder.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QMutex>
#include <QObject>
#include <QThread>

#include <atomic>
#include <chrono>
#include <future>
#include <gtest/gtest.h>
#include <memory>
#include <stdexcept>
#include <string_view>
#include <thread>

namespace kzr::filesystem_observation {
namespace {

using namespace std::chrono_literals;

// Counts how often the completion of each delivery it made has run.
class Deliveries {
public:
    // The completion captures `this`, so the Deliveries object must outlive the deliveries it
    // made. The tests therefore declare it before the channel that may still hold one.
    Delivery make(QString const& reason = QString())
    {
        Batch batch;
        batch.reason_text = reason;
        return Delivery(std::move(batch), Completion([this] { ++m_completed; }), m_live);
    }
    // A delivery of another subscription, which can end on its own.
    Delivery make_with(std::shared_ptr<std::atomic<bool>> live, QString const& reason)
    {
        Batch batch;
        batch.reason_text = reason;
        return Delivery(std::move(batch), Completion([this] { ++m_completed; }), std::move(live));
    }
    int completed() const { return m_completed.load(); }
    // Ends the deliveries from make(), which share one flag. Those from make_with() follow the
    // flag they were given.
    void end_subscription() { m_live->store(false); }

private:
    std::shared_ptr<std::atomic<bool>> m_live = std::make_shared<std::atomic<bool>>(true);
    // Atomic because a completion can run on the receiver's thread while the test thread polls the
    // count.
    std::atomic<int> m_completed { 0 };
};

// Drives the calling thread's event loop, so the receiver must live on that thread. The condition
// is tested before the deadline, so one that already holds succeeds without processing events.
bool run_until(std::function<bool()> const& done)
{
    QDeadlineTimer const bound(30s);
    while (!done()) {
        if (bound.hasExpired())
            return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents, 20);
    }
    return true;
}

using corvantic::testing::Logged_message;
using corvantic::testing::Message_recorder;

TEST(Wait_channel, hands_over_the_newest_delivery)
{
    Deliveries deliveries;
    Wait_channel channel;
    EXPECT_FALSE(channel.wait(0ms));

    channel.submit(deliveries.make(QStringLiteral("one")));
    std::optional<Delivery> first = channel.wait(0ms);
    ASSERT_TRUE(first);
    EXPECT_EQ(first->batch.reason_text, QStringLiteral("one"));
    // Taking a delivery does not complete it. The completion runs when the holder lets go of it,
    // here at reset().
    EXPECT_EQ(deliveries.completed(), 0);
    first.reset();
    EXPECT_EQ(deliveries.completed(), 1);

    channel.submit(deliveries.make(QStringLiteral("two")));
    // The channel keeps one pending delivery. "three" pushes out "two", whose completion brings
    // the count from 1 to 2 before anybody waits.
    channel.submit(deliveries.make(QStringLiteral("three")));
    // The replaced delivery is over already.
    EXPECT_EQ(deliveries.completed(), 2);
    // Added to the current time, a timeout this large would overflow. The wait must still return
    // the pending delivery.
    std::optional<Delivery> newest = channel.wait(std::chrono::milliseconds::max());
    ASSERT_TRUE(newest);
    EXPECT_EQ(newest->batch.reason_text, QStringLiteral("three"));
    EXPECT_FALSE(channel.wait(0ms));
}

TEST(Wait_channel, drops_deliveries_that_are_no_longer_valid)
{
    Deliveries deliveries;
    Wait_channel channel;
    channel.submit(Delivery());
    EXPECT_FALSE(channel.wait(0ms));

    // This flag is false from the start and separate from the shared one, so the delivery is
    // dropped at submission while make() still produces valid ones.
    auto const ending = std::make_shared<std::atomic<bool>>(false);
    channel.submit(deliveries.make_with(ending, QStringLiteral("ended before")));
    EXPECT_EQ(deliveries.completed(), 1);

    channel.submit(deliveries.make(QStringLiteral("ends while pending")));
    // The delivery was valid when submitted, so validity has to be checked again on the way out.
    // The waiter gets nothing and the count goes to 2.
    deliveries.end_subscription();
    EXPECT_FALSE(channel.wait(10s));
    EXPECT_EQ(deliveries.completed(), 2);
}

TEST(Wait_channel, a_waiter_gets_a_delivery_from_another_thread)
{
    Deliveries deliveries;
    Wait_channel channel;
    // The one-hour timeout is far above the 30-second bound, so returning in time shows that the
    // submission ended the wait. The outcome is the same whether the submitter runs before or
    // after the waiter blocks.
    auto waited = std::async(std::launch::async, [&channel] { return channel.wait(1h); });
    std::thread submitter([&] { channel.submit(deliveries.make(QStringLiteral("late"))); });
    submitter.join();
    ASSERT_EQ(waited.wait_for(30s), std::future_status::ready);
    std::optional<Delivery> delivery = waited.get();
    ASSERT_TRUE(delivery);
    EXPECT_EQ(delivery->batch.reason_text, QStringLiteral("late"));
}

TEST(Wait_channel, cancel_wakes_waiters_and_refuses_later_deliveries)
{
    Deliveries deliveries;
    Wait_channel channel;
    auto blocked = std::async(std::launch::async, [&channel] { return channel.wait(1h); });
    // May run before or after the other thread starts waiting. Both orders must return
    // empty-handed, so cancellation has to be remembered as well as signalled.
    channel.cancel();
    ASSERT_EQ(blocked.wait_for(30s), std::future_status::ready);
    EXPECT_FALSE(blocked.get());

    channel.submit(deliveries.make());
    EXPECT_EQ(deliveries.completed(), 1);
    auto after = std::async(std::launch::async, [&channel] { return channel.wait(1h); });
    ASSERT_EQ(after.wait_for(30s), std::future_status::ready);
    EXPECT_FALSE(after.get());

    // Cancelling takes a pending delivery out and ends it.
    Wait_channel holding;
    holding.submit(deliveries.make());
    EXPECT_EQ(deliveries.completed(), 1);
    holding.cancel();
    EXPECT_EQ(deliveries.completed(), 2);
    {
        // Destroying a channel ends its pending delivery too, which takes the count from 2 to 3.
        Wait_channel destroyed;
        destroyed.submit(deliveries.make());
    }
    EXPECT_EQ(deliveries.completed(), 3);
}

TEST(Qt_delivery, needs_a_live_receiver_on_the_calling_thread)
{
    // Compares the exact message, so an std::invalid_argument raised for another reason does not
    // count as this refusal.
    auto const refused = [](QObject* receiver, std::function<void(Delivery)> callback) {
        try {
            Qt_delivery const channel(receiver, std::move(callback));
        } catch (std::invalid_argument const& error) {
            return std::string_view(error.what())
                == "Qt observation delivery requires a live receiver on the calling thread";
        }
        return false;
    };
    auto const callback = [](Delivery) { };
    QObject here;
    EXPECT_TRUE(refused(nullptr, callback));
    EXPECT_TRUE(refused(&here, nullptr));
    // The accepted case shows that the refusals around it come from their arguments.
    EXPECT_FALSE(refused(&here, callback));

    QObject homeless;
    // Leaves the object without a thread, so no event loop could run its callbacks.
    homeless.moveToThread(nullptr);
    EXPECT_TRUE(refused(&homeless, callback));

    // Never started: what counts is which thread the receiver belongs to, not whether that thread
    // runs.
    QThread elsewhere;
    QObject away;
    away.moveToThread(&elsewhere);
    EXPECT_TRUE(refused(&away, callback));
}

TEST(Qt_delivery, calls_back_on_the_receiver_thread)
{
    Deliveries deliveries;
    QThread receiver_thread;
    receiver_thread.start();
    auto* receiver = new QObject;
    receiver->moveToThread(&receiver_thread);

    struct Seen {
        QMutex mutex;
        QStringList reasons;
        QList<QThread*> threads;
    };
    auto seen = std::make_shared<Seen>();
    std::promise<std::unique_ptr<Qt_delivery>> made;
    auto channel_made = made.get_future();
    // The channel can be constructed only on its receiver's thread, so construction is posted
    // there and the result comes back through the promise.
    ASSERT_EQ(kzr::qt::post(receiver,
                  [&made, receiver, seen] {
                      made.set_value(std::make_unique<Qt_delivery>(receiver, [seen](Delivery d) {
                          QMutexLocker const lock(&seen->mutex);
                          seen->reasons.append(d.batch.reason_text);
                          seen->threads.append(QThread::currentThread());
                      }));
                  }),
        kzr::qt::Post_result::posted);
    ASSERT_EQ(channel_made.wait_for(30s), std::future_status::ready);
    std::unique_ptr<Qt_delivery> channel = channel_made.get();

    // Submitted from a plain thread, as the service's delivery thread does.
    std::thread submitter([&] { channel->submit(deliveries.make(QStringLiteral("one"))); });
    submitter.join();
    QDeadlineTimer const bound(30s);
    // The receiver's own thread runs the callback, so there are no events to process here. The
    // delivery is a by-value parameter that outlives the callback's lock, so once the count is 1
    // the reason and thread have been recorded.
    while (deliveries.completed() < 1 && !bound.hasExpired())
        std::this_thread::yield();
    ASSERT_EQ(deliveries.completed(), 1);
    {
        QMutexLocker const lock(&seen->mutex);
        EXPECT_EQ(seen->reasons, QStringList({ QStringLiteral("one") }));
        EXPECT_EQ(seen->threads, QList<QThread*>({ &receiver_thread }));
    }

    channel.reset();
    // The receiver belongs to the other thread, so its deletion is left to that thread's finish.
    // The wait below is needed because destroying a running QThread aborts the program.
    QObject::connect(&receiver_thread, &QThread::finished, receiver, &QObject::deleteLater);
    receiver_thread.quit();
    ASSERT_TRUE(receiver_thread.wait(QDeadlineTimer(30s)));
}

TEST(Qt_delivery, cancel_before_the_queued_call_drops_the_delivery)
{
    Deliveries deliveries;
    QObject receiver;
    int calls = 0;
    Qt_delivery channel(&receiver, [&calls](Delivery) { ++calls; });
    channel.submit(deliveries.make());
    EXPECT_EQ(deliveries.completed(), 0);
    // Cancelling ends the delivery at once, without the event loop. The call already queued then
    // finds nothing to hand over, and the count stays at 1.
    channel.cancel();
    EXPECT_EQ(deliveries.completed(), 1);
    QCoreApplication::sendPostedEvents();
    EXPECT_EQ(calls, 0);
    EXPECT_EQ(deliveries.completed(), 1);

    channel.submit(deliveries.make());
    EXPECT_EQ(deliveries.completed(), 2);
    QCoreApplication::sendPostedEvents();
    EXPECT_EQ(calls, 0);
}

TEST(Qt_delivery, drops_deliveries_of_ended_subscriptions)
{
    Message_recorder const recorder;
    Deliveries deliveries;
    QObject receiver;
    int calls = 0;
    Qt_delivery channel(&receiver, [&calls](Delivery) { ++calls; });

    channel.submit(Delivery());
    channel.submit(deliveries.make());
    // The call is already queued when the subscription ends, so validity must be checked again as
    // it runs. The empty delivery submitted before it has no completion and adds nothing to the
    // count.
    deliveries.end_subscription();
    ASSERT_TRUE(run_until([&] { return deliveries.completed() == 1; }));
    QCoreApplication::sendPostedEvents();
    EXPECT_EQ(calls, 0);

    channel.submit(deliveries.make());
    // Already invalid at submission, so it ends there without the event loop having run.
    EXPECT_EQ(deliveries.completed(), 2);
    EXPECT_TRUE(recorder.messages().isEmpty());
}

TEST(Qt_delivery, a_throwing_callback_is_reported_once_and_delivery_goes_on)
{
    Message_recorder const recorder;
    Deliveries deliveries;
    QObject receiver;
    QStringList reasons;
    Qt_delivery channel(&receiver, [&reasons](Delivery d) {
        // The reason is recorded before the throw, so both deliveries show up in the list. The
        // first still completes, because unwinding destroys the by-value delivery.
        reasons.append(d.batch.reason_text);
        if (reasons.size() == 1)
            throw std::runtime_error("subscriber failed");
    });
    channel.submit(deliveries.make(QStringLiteral("first")));
    ASSERT_TRUE(run_until([&] { return deliveries.completed() == 1; }));
    channel.submit(deliveries.make(QStringLiteral("second")));
    ASSERT_TRUE(run_until([&] { return deliveries.completed() == 2; }));

    EXPECT_EQ(reasons, QStringList({ QStringLiteral("first"), QStringLiteral("second") }));
    QList<Logged_message> const messages = recorder.messages();
    ASSERT_EQ(messages.size(), 1);
    EXPECT_EQ(messages[0].text,
        QStringLiteral("kzr::qt::post: Queued target threw an exception: subscriber failed"));
    EXPECT_EQ(messages[0].category, QStringLiteral("default"));
}

TEST(Qt_delivery, a_refused_post_is_logged_and_ends_the_delivery)
{
    Message_recorder const recorder;
    Deliveries deliveries;
    QObject receiver;
    int calls = 0;
    Qt_delivery channel(&receiver, [&calls](Delivery) { ++calls; });
    // Done after construction, which would refuse such a receiver. The later post then has no
    // thread to go to, and submit() itself ends the delivery.
    receiver.moveToThread(nullptr);
    channel.submit(deliveries.make());
    EXPECT_EQ(deliveries.completed(), 1);
    EXPECT_EQ(calls, 0);
    QList<Logged_message> const messages = recorder.messages();
    ASSERT_EQ(messages.size(), 1);
    EXPECT_EQ(messages[0].text,
        QStringLiteral("Filesystem observation: Qt delivery submission failed (2)"));
    EXPECT_EQ(messages[0].category, QStringLiteral("default"));
}

TEST(Qt_delivery, a_destroyed_receiver_releases_its_queued_delivery)
{
    Deliveries deliveries;
    auto* receiver = new QObject;
    int calls = 0;
    Qt_delivery channel(receiver, [&calls](Delivery) { ++calls; });
    channel.submit(deliveries.make());
    // Qt discards the events posted to a destroyed object. The queued delivery goes with them, so
    // the count is 1 before cancel() is called.
    delete receiver;
    EXPECT_EQ(deliveries.completed(), 1);
    channel.cancel();
    EXPECT_EQ(calls, 0);
}

} // namespace
} // namespace kzr::filesystem_observation
