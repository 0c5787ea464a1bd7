#include "filesystem_observation/types.h"

#include <gtest/gtest.h>
#include <memory>
#include <stdexcept>
#include <string_view>

namespace kzr::filesystem_observation {
namespace {

std::shared_ptr<std::atomic<bool>> live_flag(bool value = true)
{
    return std::make_shared<std::atomic<bool>>(value);
}

TEST(Completion, runs_its_callback_exactly_once)
{
    int runs = 0;
    {
        Completion completion([&runs] { ++runs; });
        Completion copy = completion;
        completion.complete();
        completion.complete();
        copy.complete();
    }
    EXPECT_EQ(runs, 1);

    runs = 0;
    {
        Delivery delivery(Batch {}, Completion([&runs] { ++runs; }), live_flag());
        Delivery moved = std::move(delivery);
        EXPECT_EQ(runs, 0);
    }
    // Dropping the last holder without complete() runs it.
    EXPECT_EQ(runs, 1);

    runs = 0;
    {
        Completion completion([&runs] { ++runs; });
        Completion const kept = completion;
        completion.complete();
        EXPECT_EQ(runs, 1);
    }
    EXPECT_EQ(runs, 1);

    Completion empty;
    empty.complete();
}

TEST(Completion, refuses_an_empty_callback_at_construction)
{
    try {
        Completion const completion { std::function<void()>() };
        FAIL() << "an empty callback was accepted";
    } catch (std::invalid_argument const& error) {
        EXPECT_EQ(std::string_view(error.what()), "Observation completion requires a callback");
    }
}

TEST(Completion, a_throwing_callback_reaches_complete_but_not_a_destructor)
{
    int runs = 0;
    {
        Completion const completion([&runs] {
            ++runs;
            throw std::runtime_error("late");
        });
    }
    EXPECT_EQ(runs, 1);

    Completion completion([&runs] {
        ++runs;
        throw std::runtime_error("now");
    });
    Completion const copy = completion;
    EXPECT_THROW(completion.complete(), std::runtime_error);
    EXPECT_EQ(runs, 2);
    // It counts as run: no second call when the copy goes.
}

TEST(Delivery, is_valid_only_while_its_subscription_is_live)
{
    EXPECT_FALSE(Delivery().valid());
    auto const live = live_flag();
    Delivery const delivery(Batch {}, Completion(), live);
    EXPECT_TRUE(delivery.valid());
    live->store(false);
    EXPECT_FALSE(delivery.valid());
}

TEST(Event, differs_by_letter_case_and_every_field)
{
    Event const event { QStringLiteral("/a/File"), QString(), Event::created, Event::file };
    EXPECT_EQ(event, (Event { QStringLiteral("/a/File"), QString(), Event::created, Event::file }));
    EXPECT_NE(event, (Event { QStringLiteral("/a/file"), QString(), Event::created, Event::file }));
    EXPECT_NE(event,
        (Event { QStringLiteral("/a/File"), QStringLiteral("/b"), Event::created, Event::file }));
    EXPECT_NE(event, (Event { QStringLiteral("/a/File"), QString(), Event::removed, Event::file }));
    EXPECT_NE(
        event, (Event { QStringLiteral("/a/File"), QString(), Event::created, Event::directory }));
}

TEST(Observation_types, defaults_are_the_service_budgets)
{
    limits_t const limits;
    EXPECT_EQ(limits.max_subscriptions, 65536u);
    EXPECT_EQ(limits.max_batch_events, 256u);
    EXPECT_EQ(limits.max_batch_path_units, 65536u);
    EXPECT_EQ(limits.max_batch_rescan_scopes, 32u);
    EXPECT_EQ(limits.max_interest_text_units, 1048576u);
    EXPECT_EQ(limits.max_native_registrations, 4096u);
    EXPECT_EQ(limits.native_memory_bytes, 67108864u);
    EXPECT_EQ(limits.scanner_workers, 1u);
    EXPECT_EQ(limits.plan_memory_bytes, 8388608u);
    EXPECT_EQ(limits.unbounded, 0u);

    Subscription_options const options;
    EXPECT_EQ(options.mode, Watch_mode::expanded);
    EXPECT_EQ(options.interval, std::chrono::milliseconds(4000));
    EXPECT_EQ(options.event_kinds, 15u);
    EXPECT_FALSE(options.policy_epoch);
    EXPECT_FALSE(options.classify);
    EXPECT_FALSE(options.directory_filter);
}

} // namespace
} // namespace kzr::filesystem_observation
