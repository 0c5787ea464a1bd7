/*
 * Exercises the directory scanner through its public calls, using real temporary directories. Most
 * tests build a request with `request_for`, submit it, then block in `Results` while the scanner's
 * callback collects deliveries made off the test thread. The cancellation test supplies its own
 * callback so it can hold a delivery open. Objects the callback refers to are declared before the
 * scanner, so reverse destruction order removes the scanner first.
 */
#include "filesystem_observation/detail/directory_scanner.h"
#include "filesystem_observation/types.h"

#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QThread>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <gtest/gtest.h>
#include <mutex>
#include <stdexcept>

namespace kzr::filesystem_observation::detail {
namespace {

using namespace std::chrono_literals;
using kzr::path_name::Policy_epoch;

// Keeps every result, in order, for the test thread to wait on.
class Results {
public:
    // The returned function captures `this`, so the `Results` object must stay in place and
    // outlive the scanner that holds the callback.
    std::function<void(Directory_scan_result)> callback()
    {
        return [this](Directory_scan_result result) {
            std::lock_guard lock(m_mutex);
            m_results.append(std::move(result));
            m_changed.notify_all();
        };
    }
    // Waits until a result is `complete`.
    QList<Directory_scan_result> until_complete()
    {
        // The predicate looks at the last result under the mutex, so a completion that arrived
        // before this call is not missed. After 30 seconds the wait gives up and whatever has
        // arrived is returned, possibly an empty or unfinished list, which is why callers check
        // the size before using an element.
        std::unique_lock lock(m_mutex);
        m_changed.wait_for(
            lock, 30s, [&] { return !m_results.isEmpty() && m_results.last().complete; });
        return m_results;
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_changed;
    QList<Directory_scan_result> m_results;
};

// Each request gets its own `active` flag, already true, and its own epoch. No filter is set here;
// a test that needs one adds it before submitting.
Directory_scan_request request_for(QString const& root, QString const& directory,
    unsigned long long id = 1, unsigned long long owner = 1)
{
    Directory_scan_request request;
    request.id = id;
    request.owner = owner;
    request.root = root;
    request.directory = directory;
    request.active = std::make_shared<std::atomic<bool>>(true);
    request.epoch = std::make_shared<Policy_epoch>();
    return request;
}

// Creates empty files f0, f1 and so on, and stops at the first one that cannot be opened, leaving
// the earlier ones in place.
bool make_files(QString const& directory, int count)
{
    for (int i = 0; i < count; ++i) {
        QFile file(QStringLiteral("%1/f%2").arg(directory).arg(i));
        if (!file.open(QIODevice::WriteOnly))
            return false;
    }
    return true;
}

// Pools the candidates of all turns and sorts them, because a directory listing has no guaranteed
// order and the expected lists are written alphabetically.
QStringList candidate_paths(QList<Directory_scan_result> const& results)
{
    QStringList paths;
    for (Directory_scan_result const& result : results) {
        for (Directory_candidate const& candidate : result.candidates)
            paths.append(candidate.path);
    }
    paths.sort();
    return paths;
}

TEST(Directory_scanner, takes_at_most_128_entries_a_turn)
{
    // The turn that meets the end of the listing is the last; one that only fills its 128
    // entries is not.
    struct Case {
        int files;
        // Expected number of deliveries. With 300 files the turns take 128, 128 and 44, giving 3;
        // with 256 they take 128 and 128, and a third, empty turn is needed to meet the end.
        int results;
    } const cases[] = { { 0, 1 }, { 127, 1 }, { 128, 2 }, { 256, 3 }, { 300, 3 } };
    for (Case const& test : cases) {
        SCOPED_TRACE(test.files);
        QTemporaryDir dir;
        ASSERT_TRUE(make_files(dir.path(), test.files));
        Results results;
        Directory_scanner scanner(1, results.callback());
        QString error;
        ASSERT_TRUE(scanner.submit(request_for(dir.path(), dir.path()), error));
        QList<Directory_scan_result> const got = results.until_complete();
        ASSERT_EQ(got.size(), test.results);
        for (qsizetype i = 0; i < got.size(); ++i) {
            EXPECT_EQ(got[i].complete, i + 1 == got.size());
            // The directory holds regular files only, so they use up turns without ever becoming
            // candidates.
            EXPECT_TRUE(got[i].candidates.isEmpty());
            EXPECT_TRUE(got[i].error.isEmpty());
            EXPECT_EQ(got[i].bytes, 256u);
            EXPECT_EQ(got[i].id, 1u);
            EXPECT_TRUE(got[i].epoch);
        }
    }
}

TEST(Directory_scanner, lists_real_subdirectories_and_never_links)
{
    QTemporaryDir dir;
    QTemporaryDir outside;
    QString const root = dir.path();
    ASSERT_TRUE(QDir(root).mkdir("a"));
    ASSERT_TRUE(QDir(root).mkdir("b"));
    ASSERT_TRUE(make_files(root, 3));
    ASSERT_TRUE(QFile::link(root + "/a", root + "/link_inside"));
    ASSERT_TRUE(QFile::link(outside.path(), root + "/link_outside"));
    // This link lives in the other temporary directory, so it gives a second path to the root
    // without adding an entry to the listing.
    QString const linked_root = outside.path() + "/root_link";
    ASSERT_TRUE(QFile::link(root, linked_root));

    struct Case {
        char const* name;
        QString root;
        QString directory;
        QStringList candidates;
        // A refused directory is still accepted by `submit`; the refusal arrives later as the
        // error of the last result. A root reached through a link is listed, and its candidates
        // keep the linked spelling.
        QString error;
    } const cases[] = {
        { "plain", root, root, { root + "/a", root + "/b" }, QString() },
        { "root through a link", linked_root, linked_root,
            { linked_root + "/a", linked_root + "/b" }, QString() },
        { "link below the root", root, root + "/link_inside", {},
            "Directory expansion is unavailable: " + root + "/link_inside" },
        { "missing", root, root + "/missing", {},
            "Directory expansion is unavailable: " + root + "/missing" },
    };
    for (Case const& test : cases) {
        SCOPED_TRACE(test.name);
        Results results;
        Directory_scanner scanner(1, results.callback());
        QString error;
        ASSERT_TRUE(scanner.submit(request_for(test.root, test.directory), error));
        QList<Directory_scan_result> const got = results.until_complete();
        ASSERT_FALSE(got.isEmpty());
        EXPECT_EQ(candidate_paths(got), test.candidates);
        EXPECT_EQ(got.last().error, test.error);
        for (Directory_scan_result const& result : got) {
            for (Directory_candidate const& candidate : result.candidates) {
                EXPECT_TRUE(candidate.epoch);
                // The key must be reproducible from the epoch that travels with the candidate.
                EXPECT_EQ(candidate.key, candidate.epoch->key(candidate.path));
            }
        }
    }
}

TEST(Directory_scanner, a_filter_drops_defers_or_fails)
{
    QTemporaryDir dir;
    ASSERT_TRUE(QDir(dir.path()).mkdir("keep"));
    ASSERT_TRUE(QDir(dir.path()).mkdir("drop"));
    struct Case {
        char const* name;
        // The lambdas that only throw spell out `-> bool`, since they would otherwise deduce void
        // and not convert to this type.
        std::function<bool(QString const&, QString const&)> filter;
        QStringList candidates;
        QString error;
        // Separates a deferred answer from a failure: the pending case sets this flag and leaves
        // the error empty, while other exceptions fill in the error and leave the flag false.
        bool pending;
    } const cases[] = {
        { "admits", [](QString const&, QString const& p) { return !p.endsWith("drop"); },
            { dir.path() + "/keep" }, QString(), false },
        { "pending",
            [](QString const&, QString const&) -> bool { throw Directory_filter_pending(); }, {},
            QString(), true },
        { "throws", [](QString const&, QString const&) -> bool { throw std::runtime_error("no"); },
            {}, "no", false },
        { "throws something else", [](QString const&, QString const&) -> bool { throw 3; }, {},
            "Directory eligibility evaluation failed", false },
    };
    for (Case const& test : cases) {
        SCOPED_TRACE(test.name);
        Results results;
        Directory_scanner scanner(1, results.callback());
        Directory_scan_request request = request_for(dir.path(), dir.path());
        request.filter = test.filter;
        QString error;
        ASSERT_TRUE(scanner.submit(std::move(request), error));
        QList<Directory_scan_result> const got = results.until_complete();
        ASSERT_EQ(got.size(), 1);
        EXPECT_EQ(candidate_paths(got), test.candidates);
        EXPECT_EQ(got[0].error, test.error);
        EXPECT_EQ(got[0].filter_pending, test.pending);
    }
}

TEST(Directory_scanner, refuses_what_it_cannot_run)
{
    EXPECT_THROW(Directory_scanner(1, {}), std::invalid_argument);

    QTemporaryDir dir;
    Results results;
    // With zero workers construction succeeds and it is `submit` that refuses.
    Directory_scanner none(0, results.callback());
    QString error;
    EXPECT_FALSE(none.submit(request_for(dir.path(), dir.path()), error));
    EXPECT_EQ(error, QStringLiteral("Directory expansion worker budget exhausted"));
    // A refusal must not overwrite a message the caller already holds, so `error` has to be
    // cleared before the next message is checked.
    error = QStringLiteral("earlier message");
    EXPECT_FALSE(none.submit(request_for(dir.path(), dir.path()), error));
    EXPECT_EQ(error, QStringLiteral("earlier message"));

    Directory_scanner stopped(1, results.callback());
    stopped.stop();
    error.clear();
    EXPECT_FALSE(stopped.submit(request_for(dir.path(), dir.path()), error));
    EXPECT_EQ(error, QStringLiteral("Directory expansion owner has stopped"));
    EXPECT_EQ(stopped.resource_counts(), (std::pair<std::size_t, std::size_t>(0, 0)));
}

TEST(Directory_scanner, cancel_waits_for_a_delivery_in_progress)
{
    QTemporaryDir dir;
    // 300 files need three turns, so work remains when the first delivery is held open.
    ASSERT_TRUE(make_files(dir.path(), 300));
    std::promise<void> delivering;
    std::promise<void> release;
    std::shared_future<void> const released = release.get_future().share();
    std::atomic<int> deliveries { 0 };
    std::atomic<bool> delivery_finished { false };
    Directory_scanner scanner(1, [&](Directory_scan_result) {
        // Only the first delivery signals and blocks; a second `set_value` on the same promise
        // would throw.
        if (deliveries.fetch_add(1) == 0) {
            delivering.set_value();
            released.wait();
            delivery_finished = true;
        }
    });
    QString error;
    ASSERT_TRUE(scanner.submit(request_for(dir.path(), dir.path(), 1, 7), error));
    delivering.get_future().wait();

    // Cancelling runs on another thread because it is expected to block until this thread releases
    // the delivery. Owner 7 matches the submitted request.
    auto cancelled = std::async(std::launch::async, [&] { scanner.cancel(7); });
    EXPECT_EQ(cancelled.wait_for(100ms), std::future_status::timeout);
    release.set_value();
    cancelled.get();
    // Set after the callback's wait, so seeing it true once `cancel` has returned shows that the
    // call outlasted the delivery.
    EXPECT_TRUE(delivery_finished);
    QDeadlineTimer const deadline(30s);
    // The job may be released slightly after `cancel` returns, so the count is polled for up to 30
    // seconds.
    while (scanner.resource_counts().first != 0 && !deadline.hasExpired())
        QThread::msleep(5);
    EXPECT_EQ(scanner.resource_counts().first, 0u);
    // Still one delivery: the remaining turns of the cancelled scan never reached the callback.
    EXPECT_EQ(deliveries.load(), 1);
}

// Pins exact figures, so a change to the cost formulas must be matched here. The job figure for
// two empty strings is 66264 plus the 756 that an empty path costs as a plan policy.
TEST(Directory_scanner, cost_figures)
{
    EXPECT_EQ(directory_plan_policy_bytes(QStringLiteral("/a/b")), 1032u);
    EXPECT_EQ(directory_plan_policy_bytes(QString()), 756u);
    EXPECT_EQ(directory_scan_job_bytes(QString(), QString()), 66264u + 756u);
    // Nothing allocated: only the fixed part.
    EXPECT_EQ(directory_plan_key_bytes(kzr::path_name::Key {}), 186u);
}

} // namespace
} // namespace kzr::filesystem_observation::detail
