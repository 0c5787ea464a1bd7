#include "kzr_framework/post.h"

#include "test_support/message_recorder.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QList>
#include <QMutex>
#include <QObject>
#include <QString>
#include <QThread>

#include <atomic>
#include <chrono>
#include <future>
#include <gtest/gtest.h>
#include <memory>
#include <stdexcept>
#include <thread>

namespace kzr::qt {
namespace {

void drain_posted_events()
{
    QCoreApplication::sendPostedEvents();
    QCoreApplication::processEvents();
}

using corvantic::testing::Logged_message;
using corvantic::testing::Message_recorder;

class Target : public QObject {
public:
    virtual ~Target() = default;

    void record(int value, std::shared_ptr<int> const& token)
    {
        calls.append(value);
        tokens.append(token.use_count());
    }
    void record_const(QString const& text) const { texts.append(text); }
    void record_noexcept(int value) noexcept { calls.append(value); }
    virtual void record_virtual(int value) { calls.append(value); }
    void append_twice(QString& text)
    {
        // The bound copy is an lvalue, so the task may change it without touching the caller's.
        text.append(u'!');
        texts.append(text);
    }

    QList<int> calls;
    QList<long> tokens;
    mutable QStringList texts;
};

class Derived_target : public Target {
public:
    void record_virtual(int value) override { calls.append(value * 10); }
};

struct Throwing_copy {
    Throwing_copy() = default;
    Throwing_copy(Throwing_copy const&) { throw std::bad_alloc(); }
    void operator()() const { }
};

TEST(Post, result_values_are_fixed)
{
    EXPECT_EQ(static_cast<int>(Post_result::posted), 0);
    EXPECT_EQ(static_cast<int>(Post_result::null_target), 1);
    EXPECT_EQ(static_cast<int>(Post_result::no_thread), 2);
    EXPECT_EQ(static_cast<int>(Post_result::invoke_failed), 3);
    EXPECT_EQ(static_cast<int>(Post_result::allocation_failed), 4);
}

TEST(Post, refused_posts_run_nothing_and_release_the_task_at_once)
{
    auto token = std::make_shared<int>(7);
    std::weak_ptr<int> const watched = token;
    bool ran = false;

    EXPECT_EQ(post(static_cast<QObject*>(nullptr), [&ran, token] { ran = true; }),
        Post_result::null_target);
    EXPECT_EQ(
        post(static_cast<Target*>(nullptr), &Target::record, 1, token), Post_result::null_target);

    QObject homeless;
    homeless.moveToThread(nullptr);
    EXPECT_EQ(post(&homeless, [&ran, token] { ran = true; }), Post_result::no_thread);
    Target homeless_target;
    homeless_target.moveToThread(nullptr);
    EXPECT_EQ(post(&homeless_target, &Target::record, 1, token), Post_result::no_thread);
    EXPECT_EQ(
        post(&homeless, ignore_exceptions, [&ran, token] { ran = true; }), Post_result::no_thread);

    token.reset();
    EXPECT_TRUE(watched.expired());
    drain_posted_events();
    EXPECT_FALSE(ran);
    EXPECT_TRUE(homeless_target.calls.isEmpty());
}

TEST(Post, a_task_that_cannot_be_built_gives_allocation_failed)
{
    QObject target;
    Throwing_copy const callable;
    EXPECT_EQ(post(&target, callable), Post_result::allocation_failed);
    EXPECT_EQ(post(&target, ignore_exceptions, callable), Post_result::allocation_failed);

    // A bound argument whose copy throws fails the member task the same way.
    class Receiver : public QObject {
    public:
        void take(Throwing_copy const&) { ++taken; }
        int taken = 0;
    };
    Receiver receiver;
    EXPECT_EQ(post(&receiver, &Receiver::take, callable), Post_result::allocation_failed);
    drain_posted_events();
    EXPECT_EQ(receiver.taken, 0);
}

TEST(Post, member_calls_run_in_order_with_their_bound_copies)
{
    Derived_target target;
    auto token = std::make_shared<int>(1);
    QString text = QStringLiteral("kept");

    EXPECT_EQ(post(&target, &Target::record, 1, token), Post_result::posted);
    EXPECT_EQ(post(&target, &Target::record_const, QStringLiteral("const")), Post_result::posted);
    EXPECT_EQ(post(&target, &Target::record_noexcept, 2), Post_result::posted);
    EXPECT_EQ(post(&target, &Target::record_virtual, 3), Post_result::posted);
    EXPECT_EQ(post(&target, ignore_exceptions, &Target::append_twice, text), Post_result::posted);
    Target* as_base = &target;
    EXPECT_EQ(post(as_base, &Target::record_virtual, 4), Post_result::posted);

    // Nothing runs before the target's thread gets to its events.
    EXPECT_TRUE(target.calls.isEmpty());
    drain_posted_events();

    EXPECT_EQ(target.calls, QList<int>({ 1, 2, 30, 40 }));
    // The task held its own copy of the pointer while it ran.
    EXPECT_EQ(target.tokens, QList<long>({ 2 }));
    EXPECT_EQ(token.use_count(), 1);
    EXPECT_EQ(target.texts, QStringList({ QStringLiteral("const"), QStringLiteral("kept!") }));
    EXPECT_EQ(text, QStringLiteral("kept"));
}

TEST(Post, a_move_only_callable_runs_once_and_is_freed)
{
    QObject target;
    auto owned = std::make_unique<int>(42);
    auto token = std::make_shared<int>(0);
    std::weak_ptr<int> const watched = token;
    int seen = 0;
    int runs = 0;
    EXPECT_EQ(post(&target,
                  [&seen, &runs, owned = std::move(owned), token = std::move(token)] {
                      seen = *owned;
                      ++runs;
                  }),
        Post_result::posted);
    drain_posted_events();
    drain_posted_events();
    EXPECT_EQ(seen, 42);
    EXPECT_EQ(runs, 1);
    EXPECT_TRUE(watched.expired());
}

TEST(Post, the_default_policy_writes_one_warning_per_escaped_exception)
{
    Message_recorder const recorder;
    QObject target;
    bool later_ran = false;

    EXPECT_EQ(post(&target, [] { throw std::runtime_error("disk full"); }), Post_result::posted);
    EXPECT_EQ(post(&target, [] { throw 5; }), Post_result::posted);
    EXPECT_EQ(post(&target, detail::qt_warning_reporter, [] { throw std::logic_error("order"); }),
        Post_result::posted);
    EXPECT_EQ(post(&target, [&later_ran] { later_ran = true; }), Post_result::posted);
    drain_posted_events();

    EXPECT_TRUE(later_ran);
    QList<Logged_message> const messages = recorder.messages();
    ASSERT_EQ(messages.size(), 3);
    EXPECT_EQ(messages[0].text,
        QStringLiteral("kzr::qt::post: Queued target threw an exception: disk full"));
    EXPECT_EQ(messages[1].text,
        QStringLiteral("kzr::qt::post: Queued target threw an unknown exception."));
    EXPECT_EQ(
        messages[2].text, QStringLiteral("kzr::qt::post: Queued target threw an exception: order"));
    for (Logged_message const& message : messages) {
        EXPECT_EQ(message.type, QtWarningMsg);
        EXPECT_EQ(message.category, QStringLiteral("default"));
    }

    // Given no exception, the reporter says nothing.
    detail::qt_warning_reporter(std::exception_ptr());
    EXPECT_EQ(recorder.messages().size(), 3);
}

TEST(Post, ignore_exceptions_leaves_no_trace)
{
    Message_recorder const recorder;
    Target target;
    int runs = 0;
    EXPECT_EQ(post(&target, ignore_exceptions,
                  [&runs] {
                      ++runs;
                      throw std::runtime_error("dropped");
                  }),
        Post_result::posted);
    EXPECT_EQ(post(&target, ignore_exceptions,
                  [&runs] {
                      ++runs;
                      throw 1;
                  }),
        Post_result::posted);
    drain_posted_events();
    EXPECT_EQ(runs, 2);
    EXPECT_TRUE(recorder.messages().isEmpty());
}

TEST(Post, a_deleted_target_releases_the_bound_arguments_unrun)
{
    auto token = std::make_shared<int>(3);
    std::weak_ptr<int> const watched = token;
    bool ran = false;

    auto* target = new Target;
    auto* other = new QObject;
    EXPECT_EQ(post(target, &Target::record, 1, token), Post_result::posted);
    EXPECT_EQ(post(other, [&ran, token] { ran = true; }), Post_result::posted);
    token.reset();
    EXPECT_FALSE(watched.expired());

    delete target;
    delete other;
    EXPECT_TRUE(watched.expired());
    drain_posted_events();
    EXPECT_FALSE(ran);
}

TEST(Post, a_post_from_a_plain_thread_runs_on_the_target_thread)
{
    QThread worker_thread;
    worker_thread.start();
    auto* target = new Target;
    target->moveToThread(&worker_thread);

    std::promise<QThread*> ran_on;
    std::future<QThread*> ran = ran_on.get_future();
    std::atomic<Post_result> result { Post_result::invoke_failed };
    std::thread poster(
        [&] { result = post(target, [&ran_on] { ran_on.set_value(QThread::currentThread()); }); });
    poster.join();
    EXPECT_EQ(result.load(), Post_result::posted);
    ASSERT_EQ(ran.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    EXPECT_EQ(ran.get(), &worker_thread);

    // A member call from the plain thread reaches the object on its own thread as well.
    std::promise<void> recorded;
    std::future<void> recorded_done = recorded.get_future();
    std::thread member_poster([&] {
        result = post(target, &Target::record_virtual, 9);
        result = post(target, [&recorded] { recorded.set_value(); });
    });
    member_poster.join();
    EXPECT_EQ(result.load(), Post_result::posted);
    ASSERT_EQ(recorded_done.wait_for(std::chrono::seconds(30)), std::future_status::ready);

    QObject::connect(&worker_thread, &QThread::finished, target, &QObject::deleteLater);
    QList<int> calls;
    std::promise<void> read;
    std::future<void> read_done = read.get_future();
    EXPECT_EQ(post(target,
                  [&] {
                      calls = target->calls;
                      read.set_value();
                  }),
        Post_result::posted);
    ASSERT_EQ(read_done.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    EXPECT_EQ(calls, QList<int>({ 9 }));
    worker_thread.quit();
    ASSERT_TRUE(worker_thread.wait(QDeadlineTimer(std::chrono::seconds(30))));
}

} // namespace
} // namespace kzr::qt
