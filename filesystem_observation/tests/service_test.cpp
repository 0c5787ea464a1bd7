// The observation service's subscriptions over real trees: native groups shared by equal
// interests, what subscribe refuses, the handle's reset and move, shutdown, and a registration
// that cannot start a thread.

#include "filesystem_observation/service.h"
#include "filesystem_observation/tests/mount_namespace.h"
#include "filesystem_observation/tests/service_observer.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <gtest/gtest.h>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <sys/resource.h>
#include <thread>
#include <typeindex>
#include <unistd.h>
#include <vector>

namespace kzr::filesystem_observation {
namespace {

using namespace service_testing;
using kzr::path_name::Policy_epoch;

// Runs a real service against directories made in a temporary folder and judges it by the batches,
// receipts and counters it yields. A test usually subscribes through an observer's channel and
// settles it before touching a file, so that batches from starting coverage are not taken for
// changes. Where a later change matters, the number of batches received so far is noted first and
// only later positions are looked at. Refusals are driven by tables that compare the exception and
// its exact text. The constant below is also compared whole, so it must match the service's
// wording to the letter.
QString const joined_text = QStringLiteral("Observation coverage armed; reconciliation required");

class Service_subscriptions : public ::testing::Test {
protected:
    // A fatal failure here keeps the test body from running, so no test builds paths on a folder
    // that was never created.
    void SetUp() override { ASSERT_TRUE(m_folder.isValid()); }

    QString folder() const { return m_folder.path(); }

    // mkpath also creates missing parents and succeeds on a directory that already exists. The
    // check is EXPECT because ASSERT cannot be used in a function that returns a value; after a
    // failure the path is still returned and the test goes on.
    QString directory(QString const& name)
    {
        QString const path = m_folder.path() + u'/' + name;
        EXPECT_TRUE(QDir().mkpath(path));
        return path;
    }

private:
    QTemporaryDir m_folder;
};

// The scopes of every reconciliation a subscription was given, and whether any came from a
// watcher of its own rather than from joining a running one.
struct Reconciliations {
    QStringList scopes;
    // Starts true and is only ever cleared, so with no batches at all it stays true. Callers
    // settle the observer before reading it.
    bool joined = true;
};

// Folds the batches received so far into one verdict. One batch with another reason, or one that
// is not first coverage, clears the flag for good: a joined batch followed by an ordinary one
// gives false.
Reconciliations reconciliations(Observer const& observer)
{
    Reconciliations seen;
    for (Batch const& batch : observer.batches()) {
        seen.scopes.append(batch.rescan_scopes);
        seen.joined = seen.joined && batch.reason_text == joined_text && batch.first_coverage;
    }
    // Several batches may name the same scope and in differing order. Without duplicates and
    // sorted, the list can be compared with a literal one, where "left" comes before "right".
    seen.scopes.removeDuplicates();
    seen.scopes.sort();
    return seen;
}

// Sharing is shown in two ways: the newcomer's batches carry the joining reason, and the entry
// count taken before it subscribed has not grown.
TEST_F(Service_subscriptions, equal_interests_share_a_group_and_the_newcomer_is_reconciled)
{
    QString const left = directory("left");
    QString const right = directory("right");
    Service service({});
    Observer first_observer;
    Subscription first = service.subscribe(watching({ left, right }), first_observer.channel());
    ASSERT_TRUE(settle(first, first_observer, { left, right }));
    // Taken once the first subscription has settled, so that entries still being added for it
    // cannot be blamed on the second.
    resource_counts_t const counts = service.resource_counts();

    // The same interests spelled otherwise.
    Observer second_observer;
    Subscription second =
        service.subscribe(watching({ left + "/.", right + "/" }), second_observer.channel());
    // The scopes are expected in their plain form although the request said "left/." and "right/".
    // Spelling is therefore normalized before interests are compared and before scopes are
    // reported.
    ASSERT_TRUE(settle(second, second_observer, { left, right }));
    Reconciliations const seen = reconciliations(second_observer);
    EXPECT_EQ(seen.scopes, QStringList({ left, right }));
    EXPECT_TRUE(seen.joined);
    EXPECT_EQ(service.resource_counts().entries, counts.entries);
    EXPECT_EQ(service.statistics().pending_registrations, 0u);
}

// Each case changes one property of otherwise equal options and expects a separate watcher. The
// service is new in each round, so a group left from an earlier case cannot be joined by accident.
TEST_F(Service_subscriptions, different_interests_make_groups_of_their_own)
{
    QString const root = directory("watched");
    // Accepts every directory, so it does not change what is observed. That a filter is present at
    // all must be enough to keep two subscriptions apart.
    auto const filter = [](QString const&, QString const&) { return true; };
    struct Case {
        char const* name;
        std::function<void(Subscription_options&)> first;
        std::function<void(Subscription_options&)> second;
    } const cases[] = {
        { "another depth", [](Subscription_options&) {},
            [](Subscription_options& options) { options.directories[0].depth = 2; } },
        { "another mode", [](Subscription_options&) {},
            [](Subscription_options& options) { options.mode = Watch_mode::roots_only; } },
        { "an epoch of its own", [](Subscription_options&) {},
            [](Subscription_options& options) {
                // The other subscription keeps the epoch it got from the default options, so the
                // two differ by this freshly made object alone.
                options.policy_epoch = std::make_shared<Policy_epoch>();
            } },
        { "a filter on the newcomer", [](Subscription_options&) {},
            [&](Subscription_options& options) { options.directory_filter = filter; } },
        { "a filter on the first",
            [&](Subscription_options& options) { options.directory_filter = filter; },
            [](Subscription_options&) {} },
    };
    for (Case const& test : cases) {
        SCOPED_TRACE(test.name);
        Service service({});
        Observer first_observer;
        Subscription_options first_options = watching({ root });
        test.first(first_options);
        Subscription first = service.subscribe(std::move(first_options), first_observer.channel());
        ASSERT_TRUE(settle(first, first_observer, { root }));

        Observer second_observer;
        Subscription_options second_options = watching({ root });
        test.second(second_options);
        Subscription second =
            service.subscribe(std::move(second_options), second_observer.channel());
        ASSERT_TRUE(settle(second, second_observer, { root }));
        // This cannot pass for want of batches, because an empty list would leave the flag true.
        // At least one batch must have come from a watcher the newcomer did not merely join.
        EXPECT_FALSE(reconciliations(second_observer).joined);
    }
}

// The only interest is a file, yet coverage is asked for and reported on the directory that holds
// it. The subdirectory exists merely to be shown as not observed.
TEST_F(Service_subscriptions, a_file_is_watched_through_its_directory_alone)
{
    QString const watched = directory("watched");
    ASSERT_TRUE(QDir().mkpath(watched + "/below"));
    QString const file = watched + "/file";
    QString const other = watched + "/other";
    Service service({});
    Observer observer;
    Subscription_options options;
    options.files = { file };
    options.interval = test_interval;
    Subscription subscription = service.subscribe(std::move(options), observer.channel());
    ASSERT_TRUE(settle(subscription, observer, { watched }));
    EXPECT_EQ(subscription.coverage_status(watched).state, Coverage_state::covered);
    EXPECT_EQ(subscription.coverage_status(watched + "/below").message,
        QStringLiteral("Directory is not an observed interest"));
    // Roots only: the directory and the folder holding it, not what is below it.
    EXPECT_EQ(service.resource_counts().entries, 2);

    // Batches before this position belong to starting coverage. The checks below begin here, so
    // they concern the two writes alone.
    qsizetype const before = observer.batches().size();
    // The unrelated file is written first. Once the creation of the watched file has arrived, an
    // event for this one would already have had its chance to come through.
    ASSERT_TRUE(write_file(other));
    ASSERT_TRUE(write_file(file));
    ASSERT_TRUE(observer.wait_for(
        [&](Batch const& batch) { return batch.events.contains(created_file(file)); }, before));
    for (qsizetype i = before; i < observer.batches().size(); ++i)
        EXPECT_FALSE(concerns(observer.batches()[i], other));
}

// Each case is run on a service of its own: prepare it, note its counters, subscribe, then
// compare. An accepted request must add one subscription; a refused one must throw the expected
// type and text and leave the counters as they were.
TEST_F(Service_subscriptions, subscribe_refuses_what_it_cannot_keep_and_changes_nothing)
{
    QString const watched = directory("watched");
    // Only names are made, such as watched/d0 and watched/d1, and nothing is created on disk. The
    // accepted cases show that an interest need not exist to be subscribed to.
    auto const paths = [&](int count) {
        QList<QString> made;
        for (int i = 0; i < count; ++i)
            made.append(watched + QStringLiteral("/d%1").arg(i));
        return made;
    };
    // `units` UTF-16 units long once normalized.
    auto const long_path = [&](qsizetype units) {
        // The slash and the existing prefix count towards the length. With a prefix of 30 units
        // and 32768 wanted, 32737 letters are added: 30 + 1 + 32737 = 32768.
        return watched + u'/' + QString(units - watched.size() - 1, u'x');
    };
    limits_t const defaults;
    limits_t unbounded;
    unbounded.unbounded = 1;
    limits_t tight_text;
    // The path ends in "/watched", which is 8 units by itself, so with the temporary folder in
    // front it exceeds this budget wherever that folder lies.
    tight_text.max_interest_text_units = 8;
    // The directory's own text fits; the texts of its parents do not.
    QString const deep = watched + "/a/b/c/d";
    limits_t tight_parents;
    // Exactly the length of the directory, so its own text passes with nothing to spare and the
    // refusal has to come from the parents, with their separate message.
    tight_parents.max_interest_text_units = static_cast<unsigned long long>(deep.size());
    limits_t one_subscription;
    one_subscription.max_subscriptions = 1;

    using Options = std::function<void(Subscription_options&)>;
    auto const directories = [](QList<QString> list) {
        // The list is captured by copy because the setter runs long after this helper's parameter
        // is gone.
        return [list](Subscription_options& options) {
            for (QString const& path : list)
                options.directories.append({ path, 0 });
        };
    };
    auto const files = [](QList<QString> list) {
        return [list](Subscription_options& options) { options.files = list; };
    };
    auto const interval = [&](std::chrono::milliseconds value) {
        // The value is copied since it is a parameter of the helper that has returned by the time
        // the setter runs. The directory is captured by reference, which holds because it belongs
        // to the test body.
        return [&, value](Subscription_options& options) {
            options.directories.append({ watched, 0 });
            options.interval = value;
        };
    };
    // Keeps alive the subscription that uses up the budget. A handle dropped at once would end its
    // subscription and free the place before the refusal could be seen. It is emptied at the end
    // of each round, while that round's service still exists.
    std::vector<Subscription> live;
    struct Case {
        char const* name;
        limits_t limits;
        Options options;
        // Empty means the request must be accepted; otherwise it names the exact type of the
        // exception.
        std::optional<std::type_index> type;
        char const* text = "";
        bool channel = true;
        // Runs after the service is built but before its counters are noted, so what it changes is
        // part of the state a refusal has to preserve.
        std::function<void(Service&)> before = [](Service&) { };
    } const cases[] = {
        { "no interval", defaults, interval(0ms), typeid(std::invalid_argument),
            "Observation interval must be between 1 ms and 24 hours" },
        { "a negative interval", defaults, interval(-1ms), typeid(std::invalid_argument),
            "Observation interval must be between 1 ms and 24 hours" },
        { "more than a day", defaults, interval(86'400'001ms), typeid(std::invalid_argument),
            "Observation interval must be between 1 ms and 24 hours" },
        { "the shortest interval", defaults, interval(1ms), std::nullopt },
        { "a day", defaults, interval(86'400'000ms), std::nullopt },
        { "no channel", defaults, directories({ watched }), typeid(std::invalid_argument),
            "Observation delivery channel is required", false },
        { "5000 directories", defaults, directories(paths(5000)), typeid(std::invalid_argument),
            "Observation subscription interest limit exceeded" },
        { "5000 files", defaults, files(paths(5000)), typeid(std::invalid_argument),
            "Observation subscription interest limit exceeded" },
        { "5000 directories, unbounded", unbounded, directories(paths(5000)), std::nullopt },
        { "a directory path of 32768 units", defaults, directories({ long_path(32768) }),
            std::nullopt },
        { "a directory path of 32769 units", defaults, directories({ long_path(32769) }),
            typeid(std::invalid_argument),
            "Observation directory path exceeds the supported length" },
        { "a file path of 32768 units", defaults, files({ long_path(32768) }), std::nullopt },
        { "a file path of 32769 units", defaults, files({ long_path(32769) }),
            typeid(std::invalid_argument), "Observation file path exceeds the supported length" },
        { "interest texts over budget", tight_text, directories({ watched }),
            typeid(std::invalid_argument),
            "Observation subscription interest text budget exhausted" },
        { "parent texts over budget", tight_parents, directories({ deep }),
            typeid(std::invalid_argument), "Observation policy parent text budget exhausted" },
        { "every subscription taken", one_subscription, directories({ watched }),
            typeid(std::runtime_error), "Observation subscription budget exhausted", true,
            [&](Service& service) {
                live.push_back(
                    service.subscribe(watching({ watched }), std::make_shared<Wait_channel>()));
                // Its registration finishes on another thread; let it, so the
                // counts compared below stand still.
                ASSERT_TRUE(poll_until(
                    [&] { return service.statistics().pending_registrations == 0; }));
            } },
        { "a stopped service", defaults, directories({ watched }), typeid(std::logic_error),
            "Observation service has stopped", true, [](Service& service) { service.shutdown(); } },
    };
    for (Case const& test : cases) {
        SCOPED_TRACE(test.name);
        Service service(test.limits);
        test.before(service);
        statistics_t const before = service.statistics();
        Subscription_options options;
        test.options(options);
        std::shared_ptr<Delivery_channel> const channel =
            test.channel ? std::make_shared<Wait_channel>() : nullptr;
        try {
            // The handle lives to the end of the try block, so the count below is read while the
            // subscription is still active.
            Subscription const subscription = service.subscribe(std::move(options), channel);
            EXPECT_FALSE(test.type) << "accepted";
            EXPECT_EQ(service.statistics().subscriptions, before.subscriptions + 1);
        } catch (std::exception const& error) {
            ASSERT_TRUE(test.type) << "refused: " << error.what();
            // Compares the dynamic type, not a base. This matters because std::invalid_argument
            // derives from std::logic_error, and a handler for the latter would accept both.
            EXPECT_EQ(std::type_index(typeid(error)), *test.type);
            EXPECT_EQ(std::string(error.what()), test.text);
            statistics_t const after = service.statistics();
            EXPECT_EQ(after.subscriptions, before.subscriptions);
            EXPECT_EQ(after.pending_registrations, before.pending_registrations);
        }
        live.clear();
    }

    // Room again once a subscription ends.
    Service service(one_subscription);
    Subscription first = service.subscribe(watching({ watched }), std::make_shared<Wait_channel>());
    // With a limit of one, the next subscribe can succeed only if the place is already free when
    // reset returns.
    first.reset();
    EXPECT_NO_THROW(service.subscribe(watching({ watched }), std::make_shared<Wait_channel>()));
}

// The limits are judged in the constructor, so a refused service never comes into being. An
// exception of another type is not caught here and fails the test.
TEST_F(Service_subscriptions, a_service_refuses_budgets_that_hold_nothing)
{
    struct Case {
        char const* name;
        std::function<void(limits_t&)> change;
        bool refused;
    } const cases[] = {
        { "no events per batch", [](limits_t& limits) { limits.max_batch_events = 0; }, true },
        { "no path units per batch", [](limits_t& limits) { limits.max_batch_path_units = 0; },
            true },
        { "no scopes per batch", [](limits_t& limits) { limits.max_batch_rescan_scopes = 0; },
            true },
        { "no subscriptions", [](limits_t& limits) { limits.max_subscriptions = 0; }, true },
        { "no interest text", [](limits_t& limits) { limits.max_interest_text_units = 0; }, true },
        { "no subscriptions, unbounded",
            [](limits_t& limits) {
                // The same zeros that are refused in the cases above are accepted here, because
                // the unbounded flag is set along with them.
                limits.max_subscriptions = 0;
                limits.max_interest_text_units = 0;
                limits.unbounded = 1;
            },
            false },
    };
    for (Case const& test : cases) {
        SCOPED_TRACE(test.name);
        limits_t limits;
        test.change(limits);
        try {
            Service const service(limits);
            EXPECT_FALSE(test.refused);
        } catch (std::invalid_argument const& error) {
            EXPECT_TRUE(test.refused);
            EXPECT_EQ(std::string(error.what()), "Observation memory limits must be positive");
        }
    }
}

// Two subscribers see the same write in different states: one has received its delivery and holds
// it, the other has a callback posted that has not run. Resetting must invalidate the first and
// silence the second.
TEST_F(Service_subscriptions, reset_drops_a_queued_callback_and_invalidates_held_deliveries)
{
    QString const root = directory("watched");
    Service service({});
    Observer holding;
    Observer queued;
    Subscription held = service.subscribe(watching({ root }), holding.channel());
    Subscription posted = service.subscribe(watching({ root }), queued.channel());
    ASSERT_TRUE(settle(held, holding, { root }));
    ASSERT_TRUE(settle(posted, queued, { root }));

    // From here on the observer keeps the deliveries it receives, so their validity can be asked
    // again after the reset.
    holding.hold(true);
    QString const first = root + "/first";
    ASSERT_TRUE(write_file(first));
    ASSERT_TRUE(holding.wait_for([&](Batch const& batch) { return concerns(batch, first); }));
    ASSERT_TRUE(queued.wait_for([&](Batch const& batch) { return concerns(batch, first); }));
    ASSERT_TRUE(queued.flush());
    ASSERT_FALSE(holding.held().empty());
    EXPECT_TRUE(holding.held().front().valid());

    // Handed over and posted, but not yet run: this thread's event loop does not run meanwhile.
    qsizetype const received = queued.batches().size();
    unsigned long long const deliveries = service.statistics().deliveries;
    QString const second = root + "/second";
    ASSERT_TRUE(write_file(second));
    ASSERT_TRUE(poll_until([&] { return service.statistics().deliveries > deliveries; }));
    posted.reset();
    held.reset();
    // The same delivery was valid above, before the reset, so ending the subscription is what
    // revokes it.
    EXPECT_FALSE(holding.held().front().valid());
    // Gives the posted callback its chance to run. Without this flush the unchanged count would
    // prove nothing.
    ASSERT_TRUE(queued.flush());
    EXPECT_EQ(queued.batches().size(), received);
    EXPECT_EQ(service.statistics().subscriptions, 0u);
}

// Calling reset from inside the subscription's own classifier must not wait for that classifier to
// finish, or the call would never return.
TEST_F(Service_subscriptions, a_classifier_may_end_its_own_subscription)
{
    QString const root = directory("watched");
    Service service({});
    Observer ending_observer;
    Observer staying_observer;
    // The classifier needs a handle that does not exist until subscribe returns, so it refers to
    // this holder, which is filled afterwards. The file that triggers it is written only once both
    // subscriptions have settled. The flag is atomic because the classifier may run on another
    // thread.
    struct Holder {
        Subscription subscription;
        std::atomic<bool> ended { false };
    } holder;
    Subscription_options options = watching({ root });
    options.classify = [&holder](Event const&) {
        holder.subscription.reset();
        holder.ended = true;
        // Accepts the event, yet the final check expects no further batch: an ended subscription
        // outweighs the classifier's answer.
        return true;
    };
    holder.subscription = service.subscribe(std::move(options), ending_observer.channel());
    Subscription staying = service.subscribe(watching({ root }), staying_observer.channel());
    ASSERT_TRUE(settle(holder.subscription, ending_observer, { root }));
    ASSERT_TRUE(settle(staying, staying_observer, { root }));
    qsizetype const received = ending_observer.batches().size();

    QString const file = root + "/file";
    ASSERT_TRUE(write_file(file));
    // The flag is set after reset has returned inside the classifier, so the count read next
    // already excludes the ended subscription.
    ASSERT_TRUE(spin_until([&] { return holder.ended.load(); }));
    EXPECT_EQ(service.statistics().subscriptions, 1u);
    // The service goes on for the others.
    ASSERT_TRUE(
        staying_observer.wait_for([&](Batch const& batch) { return concerns(batch, file); }));
    ASSERT_TRUE(ending_observer.flush());
    EXPECT_EQ(ending_observer.batches().size(), received);
}

// The two subscriptions differ in directory and interval, so the target's answers after the move
// show which one it holds. The target's earlier subscription must be gone and the source must
// answer as inactive.
TEST_F(Service_subscriptions, assigning_over_an_active_handle_ends_its_subscription)
{
    QString const left = directory("left");
    QString const right = directory("right");
    Service service({});
    Observer left_observer;
    Observer right_observer;
    Subscription target = service.subscribe(watching({ left }), left_observer.channel());
    Subscription source = service.subscribe(
        watching({ right }, Watch_mode::expanded, 300ms), right_observer.channel());
    ASSERT_TRUE(settle(target, left_observer, { left }));
    ASSERT_TRUE(settle(source, right_observer, { right }));
    left_observer.hold(true);
    QString const file = left + "/file";
    ASSERT_TRUE(write_file(file));
    ASSERT_TRUE(left_observer.wait_for([&](Batch const& batch) { return concerns(batch, file); }));

    target = std::move(source);
    EXPECT_FALSE(left_observer.held().front().valid());
    EXPECT_EQ(service.statistics().subscriptions, 1u);
    EXPECT_EQ(target.effective_interval(), 300ms);
    EXPECT_TRUE(target.covers_directory(right));
    EXPECT_EQ(source.effective_interval(), 0ms);
    // The capture is a real one belonging to the moved subscription. It is refused because this
    // handle no longer stands for that subscription.
    EXPECT_FALSE(source.acknowledge(right_observer.batches().last().capture));
    // The range is checked first, even on an inactive handle.
    struct Case {
        std::chrono::milliseconds interval;
        char const* text;
    } const cases[] = {
        { 0ms, "Observation interval must be between 1 ms and 24 hours" },
        { 500ms, "Observation subscription is inactive" },
    };
    for (Case const& test : cases) {
        SCOPED_TRACE(test.text);
        try {
            source.update_interval(test.interval);
            ADD_FAILURE() << "accepted";
        } catch (std::exception const& error) {
            EXPECT_EQ(std::string(error.what()), test.text);
        }
    }
}

// The classifier is parked on a condition while a second thread calls reset. A shared counter
// records who finished first: the classifier should take 1 and the reset 2.
TEST_F(Service_subscriptions, reset_waits_for_a_classifier_running_on_another_thread)
{
    QString const root = directory("watched");
    Service service({});
    Observer observer;
    std::mutex mutex;
    std::condition_variable changed;
    bool inside = false;
    bool open = false;
    std::atomic<int> order { 0 };
    std::atomic<int> returned_at { 0 };
    Subscription_options options = watching({ root });
    // Waiting on the condition releases the mutex, which lets the test see that the classifier is
    // inside and lets the gate be opened later. The number is taken only after the gate opens.
    options.classify = [&](Event const&) {
        std::unique_lock lock(mutex);
        inside = true;
        changed.notify_all();
        changed.wait(lock, [&] { return open; });
        returned_at = ++order;
        return true;
    };
    auto const open_gate = [&] {
        std::lock_guard const lock(mutex);
        open = true;
        changed.notify_all();
    };
    // A classifier left waiting would hold every reset, the test's own included.
    struct Open_on_exit {
        std::function<void()> open;
        ~Open_on_exit() { open(); }
    } const open_on_exit { open_gate };
    Subscription subscription = service.subscribe(std::move(options), observer.channel());
    ASSERT_TRUE(settle(subscription, observer, { root }));
    ASSERT_TRUE(write_file(root + "/file"));
    {
        // The block ends the lock before the gate is opened further down. Opening it takes the
        // same mutex on this same thread.
        std::unique_lock lock(mutex);
        ASSERT_TRUE(changed.wait_for(lock, patience, [&] { return inside; }));
    }

    std::atomic<int> reset_at { 0 };
    // Reset needs a thread of its own, because it is expected to block until this one opens the
    // gate.
    std::thread resetting([&] {
        subscription.reset();
        reset_at = ++order;
    });
    // Time enough for a reset that does not wait to have returned.
    EXPECT_FALSE(spin_until([&] { return reset_at.load() != 0; }, 300ms));
    open_gate();
    resetting.join();
    EXPECT_GT(reset_at.load(), returned_at.load());
    // Zero means the classifier never got past the gate, a case the comparison above would let
    // through.
    EXPECT_NE(returned_at.load(), 0);
}

// A replacement takes effect when the subscription expands directories, was given a filter at the
// start and receives a non-empty one. The other cases each break one of these conditions and must
// report false.
TEST_F(Service_subscriptions, a_directory_filter_is_replaced_only_where_there_is_one)
{
    QString const root = directory("watched");
    Service service({});
    auto const filter = [](QString const&, QString const&) { return true; };
    struct Case {
        char const* name;
        Watch_mode mode;
        bool filtered;
        bool replacement;
        bool replaced;
    } const cases[] = {
        { "a filtered subscription", Watch_mode::expanded, true, true, true },
        { "an empty replacement", Watch_mode::expanded, true, false, false },
        { "a subscription without a filter", Watch_mode::expanded, false, true, false },
        { "roots only", Watch_mode::roots_only, true, true, false },
    };
    for (Case const& test : cases) {
        SCOPED_TRACE(test.name);
        Subscription_options options = watching({ root }, test.mode);
        if (test.filtered)
            options.directory_filter = filter;
        Subscription subscription =
            service.subscribe(std::move(options), std::make_shared<Wait_channel>());
        // The null branch becomes an empty std::function, which is how the case without a
        // replacement is passed.
        EXPECT_EQ(subscription.replace_directory_filter(test.replacement
                          ? std::function<bool(QString const&, QString const&)>(filter)
                          : nullptr),
            test.replaced);
        // A replaced filter owes the subscriber a reconciliation.
        EXPECT_EQ(subscription.rescan_required(), test.replaced);
    }
    // A handle that never had a subscription answers false and does not throw.
    Subscription inactive;
    EXPECT_FALSE(inactive.replace_directory_filter(filter));
}

// Covers both sides of stopping: the service's counters drop to zero and held deliveries lapse,
// while the handle stays usable and gives harmless answers.
TEST_F(Service_subscriptions, shutdown_ends_everything_once)
{
    QString const root = directory("watched");
    Service service({});
    Observer observer;
    Subscription subscription = service.subscribe(watching({ root }), observer.channel());
    ASSERT_TRUE(settle(subscription, observer, { root }));
    EXPECT_EQ(service.statistics().running_threads, 2u);
    observer.hold(true);
    // Produces a delivery to hold without touching the tree. Its reason text comes back in the
    // batch, which tells it apart from others.
    subscription.request_rescan(QStringLiteral("held"));
    ASSERT_TRUE(observer.wait_for([](Batch const& batch) { return batch.reason_text == u"held"; }));

    service.shutdown();
    statistics_t const statistics = service.statistics();
    EXPECT_EQ(statistics.running_threads, 0u);
    EXPECT_EQ(statistics.subscriptions, 0u);
    EXPECT_EQ(statistics.pending_retirements, 0u);
    EXPECT_FALSE(observer.held().front().valid());
    try {
        service.subscribe(watching({ root }), std::make_shared<Wait_channel>());
        ADD_FAILURE() << "a stopped service subscribed";
    } catch (std::logic_error const& error) {
        EXPECT_EQ(std::string(error.what()), "Observation service has stopped");
    }
    // Stopping a second time is allowed and must do nothing.
    EXPECT_NO_THROW(service.shutdown());

    // The handle outlives its subscription and answers as for an ended one.
    EXPECT_FALSE(subscription.acknowledge(observer.batches().last().capture));
    EXPECT_FALSE(subscription.rescan_required());
    EXPECT_FALSE(subscription.covers_directory(root));
    EXPECT_EQ(subscription.coverage_revision(root), 0u);
    EXPECT_EQ(subscription.effective_interval(), 0ms);
    // The directory was covered before the shutdown, yet it now gets the answer given for one that
    // was never an interest.
    coverage_status_t const status = subscription.coverage_status(root);
    EXPECT_EQ(status.state, Coverage_state::failed);
    EXPECT_EQ(status.message, QStringLiteral("Directory is not an observed interest"));
    subscription.request_rescan(QStringLiteral("ignored"));
    // Unlike the moved-from handle in the earlier test, one whose service was shut down accepts a
    // valid interval silently.
    EXPECT_NO_THROW(subscription.update_interval(500ms));
    subscription.reset();
}

// Subscribe itself does not throw when no thread can start. The subscriber learns of it through a
// delivery that demands a full rescan, and the registration stays pending until a later attempt
// succeeds.
TEST_F(Service_subscriptions, a_registration_without_threads_is_owed_a_rescan_and_retried)
{
    QString const root = directory("watched");
    // Readable by the unprivileged user the child becomes.
    for (QString const& path : { folder(), root })
        ASSERT_TRUE(QFile::setPermissions(path,
            QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner | QFile::ReadGroup
                | QFile::ExeGroup | QFile::ReadOther | QFile::ExeOther));

    // Identity and resource limits belong to the whole process, so they are changed in a child and
    // cannot affect other tests. The group is given up before the user, because without the user's
    // privileges the group could no longer be changed.
    RUN_IN_CHILD([&](detail::native_testing::Child const& child) {
        Service service({});
        // Limits on threads bind only without privileges.
        if (::geteuid() == 0
            && (::setresgid(65534, 65534, 65534) != 0 || ::setresuid(65534, 65534, 65534) != 0))
            child.skip("the child cannot give up its privileges");
        rlimit limit {};
        if (::getrlimit(RLIMIT_NPROC, &limit) != 0)
            child.skip("the thread limit cannot be read");
        // Only the soft limit goes to zero. The hard limit is kept, since an unprivileged process
        // may raise its soft limit up to the hard one but cannot raise the hard one again, and the
        // limit has to be restored below.
        rlimit const none { 0, limit.rlim_max };
        if (::setrlimit(RLIMIT_NPROC, &none) != 0)
            child.skip("threads cannot be limited here");

        auto channel = std::make_shared<Wait_channel>();
        Subscription subscription = service.subscribe(watching({ root }), channel);
        // Waits for the delivery that reports the failure, so the coverage check that follows does
        // not run before the first attempt has ended.
        std::optional<Delivery> const failed = channel->wait(patience);
        ASSERT_TRUE(failed);
        if (subscription.covers_directory(root))
            child.skip("the thread limit does not bind here");
        EXPECT_TRUE(failed->batch.rescan);
        EXPECT_TRUE(failed->batch.rescan_all);
        // Only the beginning is compared; the text after it is left open.
        EXPECT_TRUE(failed->batch.reason_text.startsWith(u"thread constructor failed"))
            << failed->batch.reason_text.toStdString();
        // Still counted as pending although the attempt failed, which is what leaves it due for
        // another try.
        EXPECT_EQ(service.statistics().pending_registrations, 1u);
        EXPECT_EQ(service.resource_counts().entries, 1);

        // Tried again without being asked, once threads can start.
        ASSERT_EQ(::setrlimit(RLIMIT_NPROC, &limit), 0);
        // Nothing is called on the subscription to prompt the retry; the loop merely asks whether
        // coverage has arrived.
        EXPECT_TRUE(poll_until([&] { return subscription.covers_directory(root); }));
        EXPECT_EQ(service.statistics().pending_registrations, 0u);
    });
}

} // namespace
} // namespace kzr::filesystem_observation
