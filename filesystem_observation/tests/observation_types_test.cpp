/*
 * Checks the observation value types on their own, without a running watcher. Completions are
 * copied, moved and dropped to show that their copies share a single run of the callback, whether
 * complete() or the last holder's destruction triggers it. A delivery carries such a completion
 * together with a shared flag that decides its validity. The remaining tests pin event equality
 * and the default budgets, then take configuration intervals through a settings file and through
 * direct validation, where a refusal is an exception with a fixed text.
 */
#include "filesystem_observation/types.h"

#include <QFile>
#include <QSettings>
#include <QTemporaryDir>

#include <gtest/gtest.h>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace kzr::filesystem_observation {
namespace {

// The flag is shared so that a test can keep one holder and clear it while a delivery holds the
// other.
std::shared_ptr<std::atomic<bool>> live_flag(bool value = true)
{
    return std::make_shared<std::atomic<bool>>(value);
}

TEST(Completion, runs_its_callback_exactly_once)
{
    int runs = 0;
    {
        Completion completion([&runs] { ++runs; });
        // A copy shares the run state with its source, so three complete() calls over two handles
        // still add up to one run.
        Completion copy = completion;
        completion.complete();
        completion.complete();
        copy.complete();
    }
    EXPECT_EQ(runs, 1);

    runs = 0;
    {
        Delivery delivery(Batch {}, Completion([&runs] { ++runs; }), live_flag());
        // The completion travels with the move. Both deliveries are destroyed at the end of the
        // scope, and the moved-from one must not add a second run.
        Delivery moved = std::move(delivery);
        EXPECT_EQ(runs, 0);
    }
    // Dropping the last holder without complete() runs it.
    EXPECT_EQ(runs, 1);

    runs = 0;
    {
        Completion completion([&runs] { ++runs; });
        // This copy outlives the complete() call. Its destruction is the last drop, which would
        // run the callback had it not already run.
        Completion const kept = completion;
        completion.complete();
        EXPECT_EQ(runs, 1);
    }
    EXPECT_EQ(runs, 1);

    // A default completion has no callback and completing it does nothing, unlike construction
    // from an empty function, which is refused.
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
        // Nobody calls complete() here, so the destructor runs the callback. It has to swallow the
        // exception, because one escaping a destructor that is noexcept by default would end the
        // process.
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
    // Keeps a second holder alive past the throwing call, so that dropping it meets a completion
    // that already counts as run.
    Completion const copy = completion;
    EXPECT_THROW(completion.complete(), std::runtime_error);
    EXPECT_EQ(runs, 2);
    // It counts as run: no second call when the copy goes.
}

TEST(Delivery, is_valid_only_while_its_subscription_is_live)
{
    // A default delivery has no subscription flag and is therefore invalid from the start.
    EXPECT_FALSE(Delivery().valid());
    auto const live = live_flag();
    Delivery const delivery(Batch {}, Completion(), live);
    EXPECT_TRUE(delivery.valid());
    // Validity is read from the shared flag at the time of the question, so an existing delivery
    // turns invalid without being touched.
    live->store(false);
    EXPECT_FALSE(delivery.valid());
}

TEST(Event, differs_by_letter_case_and_every_field)
{
    // The comparisons below each change one field against this event, so a field left out of
    // equality would make one of them fail.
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
    // These values are spelled out rather than computed, so changing a default in the header means
    // changing it here too.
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

TEST(Configuration, reads_both_intervals_from_the_settings)
{
    using std::chrono::milliseconds;
    // Shared by the out-of-range cases of both keys. A day is 24 * 60 * 60 * 1000 = 86400000 ms,
    // so that value is accepted and 86400001 is refused.
    std::string const range = "Observation interval must be between 1 ms and 24 hours";
    struct Case {
        char const* name;
        QByteArray ini;
        // The expected result, or nothing when reading must throw; the error text is then compared
        // as well. A key that is absent falls back to its own default, so a file with only the
        // general interval at 250 gives 250 and 2000.
        std::optional<Configuration> read;
        std::string error = {};
    } const cases[] = {
        { "absent keys", "", Configuration { milliseconds(4000), milliseconds(2000) } },
        { "both set", "[observation]\ngeneral_interval_ms=1\ndocument_interval_ms=86400000\n",
            Configuration { milliseconds(1), milliseconds(86'400'000) } },
        { "only the general interval", "[observation]\ngeneral_interval_ms=250\n",
            Configuration { milliseconds(250), milliseconds(2000) } },
        // The document key is not read once the general one failed.
        { "no number", "[observation]\ngeneral_interval_ms=soon\ndocument_interval_ms=later\n",
            std::nullopt, "Invalid observation setting: observation/general_interval_ms" },
        { "no number for documents", "[observation]\ndocument_interval_ms=later\n", std::nullopt,
            "Invalid observation setting: observation/document_interval_ms" },
        { "zero", "[observation]\ngeneral_interval_ms=0\n", std::nullopt, range },
        { "negative", "[observation]\ngeneral_interval_ms=-1\n", std::nullopt, range },
        { "over a day", "[observation]\ngeneral_interval_ms=86400001\n", std::nullopt, range },
        { "zero for documents", "[observation]\ndocument_interval_ms=0\n", std::nullopt, range },
    };
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    for (Case const& test : cases) {
        SCOPED_TRACE(test.name);
        QString const path = dir.filePath(QStringLiteral("settings.ini"));
        QFile file(path);
        // The cases reuse one path, so the previous content has to be cut off; a shorter text
        // would otherwise leave the old tail behind it.
        ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        ASSERT_EQ(file.write(test.ini), test.ini.size());
        // Closing flushes the buffered text, so the settings object below reads the complete file.
        file.close();
        QSettings const settings(path, QSettings::IniFormat);
        try {
            Configuration const configuration = Configuration::from_settings(settings);
            // This has to stop the test, because the next lines dereference the expected value,
            // which a refusal case does not have.
            ASSERT_TRUE(test.read) << "accepted";
            EXPECT_EQ(configuration.general_interval, test.read->general_interval);
            EXPECT_EQ(configuration.document_interval, test.read->document_interval);
            // Reading already applies the range check, so whatever it returns must pass validation
            // again.
            EXPECT_NO_THROW(configuration.validate());
        } catch (std::invalid_argument const& error) {
            // Reached when reading threw, which is right only for a case without an expected
            // value.
            EXPECT_FALSE(test.read) << "refused: " << error.what();
            EXPECT_EQ(error.what(), test.error);
        }
    }
}

TEST(Configuration, validates_both_intervals)
{
    using std::chrono::milliseconds;
    struct Case {
        char const* name;
        Configuration configuration;
        bool valid;
    } const cases[] = {
        { "the defaults", Configuration {}, true },
        { "the bounds", { milliseconds(1), milliseconds(86'400'000) }, true },
        { "no general interval", { milliseconds(0), milliseconds(2000) }, false },
        { "a document interval over a day", { milliseconds(4000), milliseconds(86'400'001) },
            false },
        { "a negative document interval", { milliseconds(4000), milliseconds(-5) }, false },
    };
    for (Case const& test : cases) {
        SCOPED_TRACE(test.name);
        try {
            test.configuration.validate();
            // Reached only when validation did not throw, so an invalid case that is let through
            // fails here.
            EXPECT_TRUE(test.valid);
        } catch (std::invalid_argument const& error) {
            EXPECT_FALSE(test.valid);
            EXPECT_EQ(std::string_view(error.what()),
                "Observation interval must be between 1 ms and 24 hours");
        }
    }
}

} // namespace
} // namespace kzr::filesystem_observation
