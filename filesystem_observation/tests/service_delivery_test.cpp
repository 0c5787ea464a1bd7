// The observation service's deliveries over real trees, received through a Qt_delivery on the
// test's event loop: their timing, one in flight per subscription, receipts and what
// acknowledging them clears, and batches that outgrow their budgets or cannot be classified.

#include "filesystem_observation/service.h"
#include "filesystem_observation/tests/service_observer.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <atomic>
#include <gtest/gtest.h>
#include <mutex>
#include <set>
#include <stdexcept>

namespace kzr::filesystem_observation {
namespace {

using namespace service_testing;

// Drives a Service with real file changes and checks the batches that come back. The usual path is
// to subscribe, call settle until the directories are covered and no rescan is owed, note how many
// batches have arrived, change files, and wait for a matching batch from that position on. An
// Observer's batches grow only while the test's thread runs its event loop, so a count read
// between two waits stays put. Holding a delivery keeps its subscription's slot busy, which lets a
// test pile up changes behind it. The last test takes its deliveries from a blocking channel
// instead.
QString const armed_text =
    QStringLiteral("Native directory coverage armed; reconciliation required");

// googletest builds a new fixture for each test, so each gets a fresh folder. The folder is a
// member and so outlives the test body's services and subscriptions; it is removed only after they
// have ended.
class Service_delivery : public ::testing::Test {
protected:
    // A fatal failure here keeps the test body from running, so no test works on an unusable path.
    void SetUp() override { ASSERT_TRUE(m_folder.isValid()); }

    // A directory of the test's folder, made.
    QString directory(QString const& name)
    {
        QString const path = m_folder.path() + u'/' + name;
        // EXPECT rather than ASSERT, because ASSERT returns without a value and cannot be used in
        // a function that returns one.
        EXPECT_TRUE(QDir().mkpath(path));
        return path;
    }

private:
    QTemporaryDir m_folder;
};

TEST_F(Service_delivery, a_write_after_a_quiet_interval_goes_out_at_once)
{
    QString const root = directory("watched");
    Service service({});
    // From the next hand-over on, ten minutes must pass before another delivery may go out. Once
    // the last hand-over made under the short interval has aged past it, the slot is idle and a
    // write must not wait for any interval. A stray hand-over under the long one starts over, with
    // a channel of its own: ending a subscription cancels its channel.
    std::unique_ptr<Observer> watched;
    Subscription subscription;
    bool idle = false;
    for (int attempt = 0; attempt < 5 && !idle; ++attempt) {
        // Must end before the next line destroys the previous observer, whose channel this
        // subscription still uses. On the first pass both are empty.
        subscription.reset();
        watched = std::make_unique<Observer>();
        subscription = service.subscribe(watching({ root }), watched->channel());
        ASSERT_TRUE(settle(subscription, *watched, { root }));
        // Read before the interval grows, so a hand-over that slips in between the two calls also
        // counts as stray and costs another attempt.
        unsigned long long const deliveries = service.statistics().deliveries;
        subscription.update_interval(10min);
        // The condition never holds, so this runs the event loop for the full 300 ms: the 200 ms
        // interval plus a margin. A plain sleep would leave arriving deliveries unreceived and
        // their slot occupied.
        spin_until([] { return false; }, test_interval + 100ms);
        idle = service.statistics().deliveries == deliveries;
    }
    ASSERT_TRUE(idle) << "the subscription never went quiet";
    EXPECT_EQ(subscription.effective_interval(), 10min);
    Observer& observer = *watched;

    qsizetype const before = observer.batches().size();
    QString const file = root + "/prompt";
    ASSERT_TRUE(write_file(file));
    // The wait gives up after 60 seconds, far short of the ten-minute interval, so a write held
    // back for that interval fails here instead of arriving late.
    std::optional<Batch> const batch = observer.wait_for(
        [&](Batch const& candidate) { return candidate.events.contains(created_file(file)); },
        before);
    ASSERT_TRUE(batch) << "the write was held back";
    EXPECT_FALSE(batch->rescan);
    // The scope is named although no rescan is asked for, so a filled scope list alone does not
    // mean that one is due; rescan decides.
    EXPECT_EQ(batch->rescan_scopes, QStringList { root });
    EXPECT_FALSE(batch->continuity_kept);
    EXPECT_FALSE(batch->first_coverage);
}

TEST_F(Service_delivery, changes_wait_for_the_interval_and_the_completion_and_go_out_together)
{
    QString const root = directory("watched");
    Service service({});
    Observer held_observer;
    Observer other_observer;
    // The delivery thread reports what it classified, so the test knows the changes were taken.
    std::mutex classified_mutex;
    std::set<QString> classified;
    Subscription_options options = watching({ root });
    // Runs on the delivery thread and refers to locals of the test. The mutex and the set are
    // declared before the subscription and are therefore destroyed after it.
    options.classify = [&](Event const& event) {
        std::lock_guard const lock(classified_mutex);
        classified.insert(event.path);
        return true;
    };
    Subscription held = service.subscribe(std::move(options), held_observer.channel());
    Subscription other = service.subscribe(watching({ root }), other_observer.channel());
    ASSERT_TRUE(settle(held, held_observer, { root }));
    ASSERT_TRUE(settle(other, other_observer, { root }));

    // Set before the write, so that the delivery it causes is kept and occupies the subscription's
    // slot.
    held_observer.hold(true);
    Clock::time_point const started = Clock::now();
    QString const first = root + "/first";
    ASSERT_TRUE(write_file(first));
    qsizetype at = 0;
    // The starting position is read after the write but cannot include its batch, because the
    // event loop has not run in between.
    ASSERT_TRUE(held_observer.wait_for(
        [&](Batch const& batch) { return batch.events.contains(created_file(first)); },
        held_observer.batches().size(), &at));
    ASSERT_FALSE(held_observer.held().empty());
    // Stops only the keeping of later deliveries. The one already held stays in flight until
    // release(), and the next one will be let go as soon as it is received.
    held_observer.hold(false);
    qsizetype const after_first = held_observer.batches().size();

    QStringList const quick = { root + "/a", root + "/b", root + "/c" };
    // Each written twice: the second write's notifications repeat events already gathered.
    for (QString const& file : quick)
        ASSERT_TRUE(write_file(file, "one"));
    for (QString const& file : quick)
        ASSERT_TRUE(write_file(file, "two"));
    auto const all_classified = [&] {
        std::lock_guard const lock(classified_mutex);
        return std::all_of(quick.cbegin(), quick.cend(),
            [&](QString const& file) { return classified.count(file) != 0; });
    };
    ASSERT_TRUE(spin_until(all_classified));
    // Another subscription of the same directories is not held back.
    EXPECT_TRUE(other_observer.wait_for(
        [&](Batch const& batch) { return batch.events.contains(created_file(root + "/c")); }));
    // Taken, and still nothing delivered while the first delivery is held.
    EXPECT_TRUE(held_observer.flush());
    EXPECT_EQ(held_observer.batches().size(), after_first);
    // At least one, since the other subscription may have a delivery of its own in flight at this
    // moment.
    EXPECT_GE(service.statistics().deliveries_in_flight, 1u);

    held_observer.release();
    // Accepts whatever batch comes first after the release. The checks below then show that this
    // single batch holds all three files, where a search for one file could miss a split.
    std::optional<Batch> const gathered =
        held_observer.wait_for([&](Batch const&) { return true; }, after_first, &at);
    ASSERT_TRUE(gathered);
    for (QString const& file : quick)
        EXPECT_TRUE(gathered->events.contains(created_file(file))) << file.toStdString();
    EXPECT_FALSE(gathered->rescan);
    // indexOf finds the first equal event, so a repeat gives a smaller index than its own: with
    // equal events at 1 and 4, the check at 4 sees 1 and fails.
    for (qsizetype i = 0; i < gathered->events.size(); ++i)
        EXPECT_EQ(gathered->events.indexOf(gathered->events[i]), i) << "a repeated event";
    // The first hand-over came after `started`; the next one waited out the interval from it.
    EXPECT_GE(held_observer.arrival(at) - started, test_interval);
}

TEST_F(Service_delivery, acknowledging_a_receipt_clears_the_rescan_requirement)
{
    QString const root = directory("watched");
    Service service({});
    Observer observer;
    Subscription subscription = service.subscribe(watching({ root }), observer.channel());
    std::optional<Batch> const first = observer.wait_for([](Batch const&) { return true; });
    ASSERT_TRUE(first);
    EXPECT_TRUE(first->rescan);
    EXPECT_EQ(first->rescan_scopes, QStringList { root });
    // Receiving the batch is not enough; the requirement stands until its receipt is acknowledged.
    EXPECT_TRUE(subscription.rescan_required());

    ASSERT_TRUE(settle(subscription, observer, { root }));
    // settle returns right after acknowledging the newest batch, without running the event loop
    // again, so the last batch is still the one whose receipt was accepted.
    capture_t const receipt = observer.batches().last().capture;
    EXPECT_EQ(receipt.subscription, receipt.slot);
    EXPECT_FALSE(subscription.rescan_required());
    EXPECT_TRUE(subscription.acknowledge(receipt)) << "again";

    // An unacknowledged rescan rides along with later deliveries.
    subscription.request_rescan(QStringLiteral("checking"));
    std::optional<Batch> const rescan =
        observer.wait_for([](Batch const& batch) { return batch.reason_text == u"checking"; });
    ASSERT_TRUE(rescan);
    qsizetype const before = observer.batches().size();
    QString const file = root + "/file";
    ASSERT_TRUE(write_file(file));
    // A whole rescan may come without events, so the batch need not name the file; either sign
    // shows that it followed the write. The rescan before it is deliberately left unacknowledged.
    std::optional<Batch> const carried = observer.wait_for(
        [&](Batch const& batch) { return concerns(batch, file) || batch.rescan_all; }, before);
    ASSERT_TRUE(carried);
    EXPECT_TRUE(carried->rescan);
    EXPECT_TRUE(carried->rescan_all);
    EXPECT_EQ(carried->reason_text, QStringLiteral("checking"));
}

TEST_F(Service_delivery, made_up_and_foreign_receipts_are_refused)
{
    QString const root = directory("watched");
    Service service({});
    Observer observer;
    Observer other_observer;
    Subscription subscription = service.subscribe(watching({ root }), observer.channel());
    Subscription other = service.subscribe(watching({ root }), other_observer.channel());
    ASSERT_TRUE(settle(subscription, observer, { root }));
    ASSERT_TRUE(settle(other, other_observer, { root }));
    capture_t const own = observer.batches().last().capture;
    capture_t const foreign = other_observer.batches().last().capture;
    // If both subscriptions shared an id, the foreign receipt below could pass as this one's own.
    ASSERT_NE(own.subscription, foreign.subscription);

    // Works on a copy, so each case differs from the good receipt in one field and the good one
    // stays intact for the final check.
    auto changed = [&](auto change) {
        capture_t receipt = own;
        change(receipt);
        return receipt;
    };
    struct Case {
        char const* name;
        capture_t receipt;
    } const cases[] = {
        { "a later change than was delivered",
            changed([](capture_t& receipt) { receipt.change_sequence += 1000; }) },
        { "a later coverage than was delivered",
            changed([](capture_t& receipt) { receipt.coverage_sequence += 1000; }) },
        { "ids that differ", changed([](capture_t& receipt) { ++receipt.slot; }) },
        { "another subscription's receipt", foreign },
        { "nothing at all", capture_t {} },
    };
    for (Case const& test : cases) {
        SCOPED_TRACE(test.name);
        EXPECT_FALSE(subscription.acknowledge(test.receipt));
    }
    // Accepted last, which shows that the refusals came from the altered fields and that none of
    // them spoiled the genuine receipt.
    EXPECT_TRUE(subscription.acknowledge(own));
}

TEST_F(Service_delivery, a_coverage_change_after_a_delivery_refuses_its_receipt)
{
    QString const root = directory("watched");
    ASSERT_TRUE(QDir().mkpath(root + "/below"));
    Service service({});
    Observer observer;
    Subscription_options options = watching({ root });
    options.directory_filter = [](QString const&, QString const&) { return true; };
    Subscription subscription = service.subscribe(std::move(options), observer.channel());
    ASSERT_TRUE(settle(subscription, observer, { root }));

    qsizetype const before = observer.batches().size();
    QString const file = root + "/file";
    ASSERT_TRUE(write_file(file));
    std::optional<Batch> const delivered =
        observer.wait_for([&](Batch const& batch) { return concerns(batch, file); }, before);
    ASSERT_TRUE(delivered);

    // A new filter makes the registry establish the root's coverage anew.
    std::uint64_t const revision = subscription.coverage_revision(root);
    ASSERT_NE(revision, 0u);
    ASSERT_TRUE(
        subscription.replace_directory_filter([](QString const&, QString const&) { return true; }));
    // The receipt goes stale only once the coverage has changed. Acknowledging before that could
    // still succeed, so the test waits for the new revision.
    ASSERT_TRUE(spin_until([&] { return subscription.coverage_revision(root) != revision; }));
    EXPECT_FALSE(subscription.acknowledge(delivered->capture));
    EXPECT_TRUE(subscription.rescan_required());
    EXPECT_TRUE(settle(subscription, observer, { root }));
}

TEST_F(Service_delivery, more_events_than_a_batch_holds_become_one_whole_rescan)
{
    // Three directories, so that no native read of one directory outgrows its own budget of 256
    // notifications: each write gives two, which only the layers above merge.
    QStringList const directories = { directory("d0"), directory("d1"), directory("d2") };
    QStringList files;
    // Spread by i % 3, the directories get 86, 86 and 85 files. At two notifications a write that
    // is at most 172 for one directory, under its 256, whereas a single directory would see 514.
    // The files exist before the service starts, so the later writes are modifications and not
    // creations.
    for (int i = 0; i < 257; ++i) {
        files.append(directories[i % 3] + QStringLiteral("/f%1").arg(i));
        ASSERT_TRUE(write_file(files.last()));
    }
    Service service({});
    Observer observer;
    Subscription subscription =
        service.subscribe(watching(directories, Watch_mode::roots_only), observer.channel());
    ASSERT_TRUE(settle(subscription, observer, directories));

    observer.hold(true);
    // One write whose delivery is held, so that the changes after it must gather behind it.
    QString const trigger = directories[0] + "/trigger";
    ASSERT_TRUE(write_file(trigger));
    ASSERT_TRUE(observer.wait_for([&](Batch const& batch) { return concerns(batch, trigger); }));
    observer.hold(false);
    // Acknowledging does not free the slot: the delivery stays in flight while held. It only makes
    // sure nothing is owed, so the rescan below can be put down to the overflow.
    ASSERT_TRUE(subscription.acknowledge(observer.batches().last().capture));
    unsigned long long const promotions = service.statistics().promotions;
    qsizetype const before = observer.batches().size();

    // 257 distinct modifications while the delivery is held.
    for (QString const& file : std::as_const(files))
        ASSERT_TRUE(write_file(file, "more"));
    // Releasing earlier could let a batch go out while it still fits its limit, splitting the
    // changes so that neither part overflows.
    ASSERT_TRUE(spin_until([&] { return service.statistics().promotions > promotions; }));
    observer.release();
    std::optional<Batch> const batch =
        observer.wait_for([](Batch const& candidate) { return candidate.rescan_all; }, before);
    ASSERT_TRUE(batch);
    EXPECT_TRUE(batch->rescan);
    EXPECT_TRUE(batch->events.isEmpty());
    EXPECT_TRUE(batch->rescan_scopes.isEmpty());
    EXPECT_EQ(batch->reason_text, QStringLiteral("Observation path detail limit exceeded"));
    // Exactly one: changes that arrive once the batch has become a whole rescan do not count
    // again.
    EXPECT_EQ(service.statistics().promotions, promotions + 1);
}

TEST_F(Service_delivery, more_scopes_than_a_batch_holds_become_one_whole_rescan)
{
    QStringList directories;
    // One new file in each of 33 directories makes few events but 33 scopes, so it is the scope
    // limit that gives way and not the path limit, as the reason text at the end confirms.
    for (int i = 0; i < 33; ++i)
        directories.append(directory(QStringLiteral("d%1").arg(i)));
    Service service({});
    Observer observer;
    Subscription subscription =
        service.subscribe(watching(directories, Watch_mode::roots_only), observer.channel());
    ASSERT_TRUE(settle(subscription, observer, directories));

    observer.hold(true);
    QString const trigger = directories.first() + "/trigger";
    ASSERT_TRUE(write_file(trigger));
    ASSERT_TRUE(observer.wait_for([&](Batch const& batch) { return concerns(batch, trigger); }));
    observer.hold(false);
    ASSERT_TRUE(subscription.acknowledge(observer.batches().last().capture));
    unsigned long long const promotions = service.statistics().promotions;
    qsizetype const before = observer.batches().size();

    // A change in each directory: each native batch names its directory as its scope.
    for (QString const& directory : std::as_const(directories))
        ASSERT_TRUE(write_file(directory + "/file"));
    // As with the events, the slot must stay busy until the limit has been passed, or the scopes
    // could be shared out over two batches that both fit.
    ASSERT_TRUE(spin_until([&] { return service.statistics().promotions > promotions; }));
    observer.release();
    std::optional<Batch> const batch =
        observer.wait_for([](Batch const& candidate) { return candidate.rescan_all; }, before);
    ASSERT_TRUE(batch);
    EXPECT_TRUE(batch->rescan);
    EXPECT_TRUE(batch->rescan_scopes.isEmpty());
    EXPECT_EQ(batch->reason_text, QStringLiteral("Observation scope detail limit exceeded"));
}

TEST_F(Service_delivery, a_requested_rescan_carries_the_first_1024_units_of_its_reason)
{
    QString const root = directory("watched");
    Service service({});
    Observer observer;
    Subscription subscription = service.subscribe(watching({ root }), observer.channel());
    ASSERT_TRUE(settle(subscription, observer, { root }));

    QString reason;
    // The letters repeat every 26 units, so a cut at the wrong end shows: the last 1024 of the
    // 2000 units would start at index 976, and 976 % 26 is 14, an 'o' where the expected text has
    // 'a'.
    for (int i = 0; i < 2000; ++i)
        reason.append(QChar(u'a' + i % 26));
    qsizetype const before = observer.batches().size();
    subscription.request_rescan(reason);
    // Required from the moment of the request; the event loop has not run yet, so no delivery can
    // have been received.
    EXPECT_TRUE(subscription.rescan_required());
    std::optional<Batch> const batch =
        observer.wait_for([](Batch const& candidate) { return candidate.rescan; }, before);
    ASSERT_TRUE(batch);
    EXPECT_TRUE(batch->rescan_all);
    EXPECT_TRUE(batch->events.isEmpty());
    EXPECT_EQ(batch->reason_text, reason.left(1024));
}

TEST_F(Service_delivery, a_throwing_classifier_turns_one_batch_into_a_whole_rescan)
{
    QString const root = directory("watched");
    Service service({});
    Observer observer;
    // Atomic because the classifier counts on the delivery thread while the test reads the value
    // on its own.
    std::atomic<int> calls { 0 };
    Subscription_options options = watching({ root });
    options.classify = [&](Event const&) {
        // Only the first call sees 0 and throws; later events are kept, which lets the second half
        // show a normal batch from the same subscription.
        if (calls++ == 0)
            throw std::runtime_error("cannot tell");
        return true;
    };
    Subscription subscription = service.subscribe(std::move(options), observer.channel());
    ASSERT_TRUE(settle(subscription, observer, { root }));
    // Rescans are not classified.
    EXPECT_EQ(calls.load(), 0);
    unsigned long long const promotions = service.statistics().promotions;

    qsizetype before = observer.batches().size();
    ASSERT_TRUE(write_file(root + "/first"));
    std::optional<Batch> const failed =
        observer.wait_for([](Batch const& batch) { return batch.rescan; }, before);
    ASSERT_TRUE(failed);
    EXPECT_TRUE(failed->rescan_all);
    EXPECT_TRUE(failed->events.isEmpty());
    EXPECT_EQ(failed->reason_text, QStringLiteral("Observation classification failed"));
    // A failed classification also ends in a whole rescan but is not counted as a promotion,
    // unlike a batch that outgrows its limits.
    EXPECT_EQ(service.statistics().promotions, promotions);
    // Acknowledges the failure's rescan. Left owed, it would ride along with the next delivery,
    // and the checks for no rescan and an empty reason would fail.
    ASSERT_TRUE(settle(subscription, observer, { root }));

    before = observer.batches().size();
    QString const second = root + "/second";
    ASSERT_TRUE(write_file(second));
    std::optional<Batch> const normal = observer.wait_for(
        [&](Batch const& batch) { return batch.events.contains(created_file(second)); }, before);
    ASSERT_TRUE(normal);
    EXPECT_FALSE(normal->rescan);
    EXPECT_TRUE(normal->reason_text.isEmpty());
}

TEST_F(Service_delivery, unwanted_kinds_are_dropped_and_a_move_from_outside_is_rescanned)
{
    QString const root = directory("watched");
    QString const outside = directory("outside");
    Service service({});
    Observer observer;
    Subscription_options options = watching({ root });
    options.event_kinds = Event::removed | Event::moved;
    Subscription subscription = service.subscribe(std::move(options), observer.channel());
    ASSERT_TRUE(settle(subscription, observer, { root }));

    // Made and removed: only the removal is wanted, and nothing is delivered before it.
    qsizetype before = observer.batches().size();
    QString const made = root + "/made";
    ASSERT_TRUE(write_file(made, "content"));
    ASSERT_TRUE(QFile::remove(made));
    Event const removed { made, QString(), Event::removed, Event::file };
    qsizetype at = 0;
    ASSERT_TRUE(observer.wait_for(
        [&](Batch const& batch) { return batch.events.contains(removed); }, before, &at));
    // The removal is in the very first batch after the subscription settled. A batch sent for the
    // creation or the write would have taken this position.
    EXPECT_EQ(at, before);
    for (Event const& event : observer.batches()[at].events)
        EXPECT_EQ(event.kind, quint32(Event::removed)) << event.path.toStdString();

    // Moved in from a directory nobody watches: only one end of the rename is known, so the
    // subscriber is told to look at the directory rather than trust the events.
    ASSERT_TRUE(settle(subscription, observer, { root }));
    before = observer.batches().size();
    ASSERT_TRUE(write_file(outside + "/arriving"));
    ASSERT_TRUE(QFile::rename(outside + "/arriving", root + "/arrived"));
    EXPECT_TRUE(observer.wait_for(
        [&](Batch const& batch) {
            // Either form will do, a rescan of everything or one that names the directory, since
            // both send the subscriber to look there.
            return batch.rescan && (batch.rescan_all || batch.rescan_scopes.contains(root));
        },
        before));
}

// Hands deliveries to a waiting thread, except that its first submit throws.
class Failing_once_channel final : public Delivery_channel {
public:
    void submit(Delivery delivery) override
    {
        // exchange returns the old value, so exactly one call finds false and throws, whichever
        // thread makes it. The delivery was taken by value and is destroyed as the exception
        // leaves.
        if (!m_failed.exchange(true))
            throw std::runtime_error("the channel is not ready");
        m_channel.submit(std::move(delivery));
    }
    // Passed on so that ending the subscription also cancels the channel that wait() blocks on.
    void cancel() override { m_channel.cancel(); }
    std::optional<Delivery> wait() { return m_channel.wait(patience); }

private:
    std::atomic<bool> m_failed { false };
    Wait_channel m_channel;
};

TEST_F(Service_delivery, a_delivery_lost_to_a_throwing_channel_comes_again_as_a_whole_rescan)
{
    QString const root = directory("watched");
    Service service({});
    auto const channel = std::make_shared<Failing_once_channel>();
    Subscription subscription = service.subscribe(watching({ root }), channel);
    // The first submit threw, so the first delivery to get through is already the replacement.
    std::optional<Delivery> again = channel->wait();
    ASSERT_TRUE(again);
    // Copied because the batch is part of the delivery, which is destroyed before the checks run.
    Batch const batch = again->batch;
    // Done with: the next delivery may go.
    again.reset();
    EXPECT_TRUE(batch.rescan);
    EXPECT_TRUE(batch.rescan_all);
    EXPECT_EQ(
        batch.reason_text, QStringLiteral("Observation delivery failed; reconciliation required"));
    // The exception from submit ended neither of the service's two threads.
    EXPECT_EQ(service.statistics().running_threads, 2u);

    // And the subscription goes on as before.
    bool settled = subscription.acknowledge(batch.capture) && subscription.covers_directory(root);
    while (!settled) {
        // Destroyed at the end of each pass, which frees the slot for the next delivery; keeping
        // it would make the following wait run out.
        std::optional<Delivery> const delivery = channel->wait();
        ASSERT_TRUE(delivery);
        settled = subscription.acknowledge(delivery->batch.capture)
            && subscription.covers_directory(root);
    }
    QString const file = root + "/file";
    ASSERT_TRUE(write_file(file));
    // Batches without the new file are passed over. Each wait is bounded by patience, so if
    // deliveries stop, the assertion ends the loop.
    for (;;) {
        std::optional<Delivery> const delivery = channel->wait();
        ASSERT_TRUE(delivery);
        if (delivery->batch.events.contains(created_file(file))) {
            EXPECT_FALSE(delivery->batch.rescan);
            break;
        }
    }
}

} // namespace
} // namespace kzr::filesystem_observation
