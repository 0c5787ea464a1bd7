// The bounded render retry on a real event loop: the doubling delays and the one warning, the
// budget a reset restores, requests that a reset, a success or the node's end make void while
// queued or timing, and one request in flight.
#include "kzr_terminal/internal/bounded_render_retry.h"
#include "test_support/message_recorder.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QMetaObject>
#include <QObject>
#include <QThread>
#include <QTimer>

#include <functional>
#include <gtest/gtest.h>
#include <memory>
#include <vector>

namespace {

using namespace kzr_terminal::internal;
using corvantic::testing::Message_recorder;

const QString k_exhausted = QStringLiteral(
    "kzr_terminal: atlas preparation retry budget exhausted; waiting for new content or "
    "resource invalidation");

bool wait_for(const std::function<bool()>& condition, int timeout_ms = 20000)
{
    QElapsedTimer timer;
    timer.start();
    while (!condition()) {
        if (timer.elapsed() > timeout_ms)
            return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents, 10);
    }
    return true;
}

int exhaustion_warnings(const Message_recorder& recorder)
{
    int count = 0;
    for (const auto& message : recorder.messages())
        count += message.type == QtWarningMsg && message.text == k_exhausted;
    return count;
}

// A canvas stand-in: the retry's context, counting repaints; `on_update` plays the next
// synchronisation and preparation.
struct Retry_rig {
    std::shared_ptr<Bounded_render_retry> retry = std::make_shared<Bounded_render_retry>();
    QObject context;
    int updates = 0;
    std::vector<int> delays;
    std::function<void()> on_update;
    std::shared_ptr<Atlas_retry_completion> completion;

    Retry_rig()
    {
        completion = make_atlas_retry_completion(retry, &context, [this] {
            ++updates;
            if (on_update)
                on_update();
        });
        QObject::connect(
            completion.get(), &Atlas_retry_completion::retry_requested, &context,
            [this](unsigned long long, unsigned long long, int delay) { delays.push_back(delay); },
            Qt::DirectConnection);
    }

    void fail() { retry->request(*completion); }

    // Returns once the queued request has reached the GUI side (its timer runs).
    void drain_queue()
    {
        bool reached = false;
        QMetaObject::invokeMethod(&context, [&reached] { reached = true; }, Qt::QueuedConnection);
        ASSERT_TRUE(wait_for([&reached] { return reached; }));
    }

    // Returns once every timer started before it with at most `delay_ms` has fired.
    void outlast(int delay_ms)
    {
        bool fired = false;
        QTimer::singleShot(delay_ms * 4, &context, [&fired] { fired = true; });
        ASSERT_TRUE(wait_for([&fired] { return fired; }));
    }
};

TEST(Bounded_render_retry, failing_preparations_wait_doubling_delays_then_warn_once)
{
    const Message_recorder messages;
    Retry_rig rig;
    rig.on_update = [&rig] { rig.fail(); };
    QElapsedTimer elapsed;
    elapsed.start();
    rig.fail();
    ASSERT_TRUE(wait_for([&] { return exhaustion_warnings(messages) > 0; }));
    // Coarse timers may fire up to 5% early.
    EXPECT_GE(elapsed.elapsed(), 1008 * 95 / 100);
    EXPECT_EQ(rig.delays, (std::vector<int> { 16, 32, 64, 128, 256, 512, -1 }));
    EXPECT_EQ(rig.updates, 6);

    // Exhausted: an eighth failure requests nothing, however long one waits.
    rig.fail();
    rig.outlast(16);
    EXPECT_EQ(rig.delays.size(), 7u);
    EXPECT_EQ(exhaustion_warnings(messages), 1);

    // New content restores the whole budget.
    rig.retry->reset();
    rig.on_update = nullptr;
    rig.fail();
    ASSERT_TRUE(wait_for([&rig] { return rig.updates == 7; }));
    EXPECT_EQ(rig.delays.back(), 16);
}

TEST(Bounded_render_retry, a_reset_between_failures_starts_again_at_16_ms)
{
    Retry_rig rig;
    rig.fail();
    ASSERT_TRUE(wait_for([&rig] { return rig.updates == 1; }));
    rig.fail();
    ASSERT_TRUE(wait_for([&rig] { return rig.updates == 2; }));
    rig.retry->reset();
    rig.fail();
    ASSERT_TRUE(wait_for([&rig] { return rig.updates == 3; }));
    EXPECT_EQ(rig.delays, (std::vector<int> { 16, 32, 16 }));
}

TEST(Bounded_render_retry, requests_made_void_while_queued_or_timing_do_nothing)
{
    struct Case {
        const char* name;
        bool while_timing;
        bool disable;
    };
    const std::vector<Case> cases {
        { "reset while queued", false, false },
        { "reset while timing (a success, a new frame)", true, false },
        { "node destroyed while queued", false, true },
        { "node destroyed while timing", true, true },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Retry_rig rig;
        rig.fail();
        if (c.while_timing)
            rig.drain_queue();
        if (c.disable)
            rig.retry->disable();
        else
            rig.retry->reset();
        rig.outlast(16);
        EXPECT_EQ(rig.updates, 0);
        // A destroyed node asks for nothing more; a reset one starts its budget again.
        rig.fail();
        rig.outlast(16);
        EXPECT_EQ(rig.updates, c.disable ? 0 : 1);
        EXPECT_EQ(rig.delays, (c.disable ? std::vector<int> { 16 } : std::vector<int> { 16, 16 }));
    }
}

TEST(Bounded_render_retry, one_request_in_flight)
{
    Retry_rig rig;
    rig.fail();
    rig.fail();
    rig.drain_queue();
    rig.fail();
    EXPECT_EQ(rig.delays, std::vector<int> { 16 });
    ASSERT_TRUE(wait_for([&rig] { return rig.updates == 1; }));
    rig.outlast(32);
    EXPECT_EQ(rig.updates, 1);
    // Once the repaint went out, the next failure is the next attempt.
    rig.fail();
    EXPECT_EQ(rig.delays, (std::vector<int> { 16, 32 }));
}

// The render thread emits; the context's thread runs the repaint.
TEST(Bounded_render_retry, requests_from_another_thread_repaint_on_the_context_thread)
{
    Retry_rig rig;
    Qt::HANDLE update_thread = nullptr;
    rig.on_update = [&update_thread] { update_thread = QThread::currentThreadId(); };
    std::unique_ptr<QThread> thread(QThread::create([&rig] { rig.fail(); }));
    thread->start();
    ASSERT_TRUE(thread->wait(20000));
    ASSERT_TRUE(wait_for([&rig] { return rig.updates == 1; }));
    EXPECT_EQ(update_thread, QThread::currentThreadId());
}

TEST(Bounded_render_retry, completion_identity)
{
    Retry_rig rig;
    EXPECT_STREQ(rig.completion->metaObject()->className(),
        "kzr_terminal::internal::Atlas_retry_completion");
    EXPECT_EQ(rig.completion->thread(), nullptr);
    EXPECT_EQ(rig.completion->parent(), nullptr);
}

} // namespace
