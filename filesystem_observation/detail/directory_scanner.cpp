/*
 * Lists directories on a pool of worker threads and hands the subdirectories found to a callback
 * in batches. submit queues a job; a worker takes the front job, runs one bounded turn without the
 * mutex, reports the batch and puts an unfinished job at the back, so a huge directory can't keep
 * a worker to itself. The job holds its iterator and any path that did not fit, so the next turn
 * resumes there. Cancelling clears a flag shared with the request, which a turn checks at each
 * step. One mutex guards the queue, job map, worker list and stop flag.
 */
#include "filesystem_observation/detail/directory_scanner.h"

#include "filesystem_observation/types.h"

#include <QFileInfo>
#include <QHash>

#include <condition_variable>
#include <deque>
#include <exception>
#include <filesystem>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <system_error>
#include <thread>
#include <vector>

namespace kzr::filesystem_observation::detail {
namespace {

namespace fs = std::filesystem;
using kzr::path_name::Key;
using kzr::path_name::Policy_epoch;

constexpr int entries_per_turn = 128;
constexpr qsizetype result_path_units = 32768;
// A soft limit: the first candidate of a batch may exceed it, up to candidate_bytes when budgets
// are enforced.
constexpr std::size_t result_bytes = 65536;
constexpr std::size_t policy_snapshot_bytes = 2097152;
// Each result starts at 256 bytes, so the largest single candidate still makes a result of at most
// 4194304.
constexpr std::size_t candidate_bytes = 4194304 - 256;

std::size_t capacity_of(QString const& text)
{
    return static_cast<std::size_t>(text.capacity());
}

// One listing with what it needs to resume on whichever worker takes its next turn. worker is set
// only during a turn, under the State mutex; a missing active flag counts as cancelled.
struct Job {
    Directory_scan_request request;
    fs::directory_iterator iterator;
    bool open = false;
    std::optional<QString> pending;
    std::shared_ptr<Policy_epoch> epoch;
    std::optional<std::thread::id> worker;

    bool active() const { return request.active && request.active->load(); }
};

QString system_message(std::error_code const& error)
{
    return QString::fromLocal8Bit(error.message());
}

QString unavailable(QString const& directory)
{
    return QStringLiteral("Directory expansion is unavailable: %1").arg(directory);
}

// Opens the directory on the first turn and forks its epoch; false ends the job with `error`.
bool prepare(Job& job, Directory_scan_result& result)
{
    Directory_scan_request const& request = job.request;
    if (!job.open) {
        QFileInfo const info(request.directory);
        bool usable = request.epoch && info.isDir() && info.isReadable();
        // A link is followed only when it is the watched root itself.
        if (usable && (info.isSymLink() || info.isJunction()))
            usable = request.epoch->same(request.directory, request.root);
        if (!usable) {
            result.error = unavailable(request.directory);
            return false;
        }
        std::error_code failure;
        job.iterator = fs::directory_iterator(
            fs::path(request.directory.toLocal8Bit().toStdString()), failure);
        if (failure) {
            result.error = system_message(failure);
            return false;
        }
        job.open = true;
    }
    // Forked once per job and reused by later turns. The placeholder child name makes the fork
    // refer to a path inside the directory, such as /a/b/_ for /a/b.
    if (!job.epoch) {
        try {
            job.epoch = request.epoch->fork_for_paths({ request.directory + QStringLiteral("/_") },
                directory_plan_policy_bytes(request.directory), nullptr, request.enforce_budgets);
        } catch (std::exception const& failure) {
            result.error = QString::fromLocal8Bit(failure.what());
            return false;
        }
        if (!job.epoch) {
            result.error = unavailable(request.directory);
            return false;
        }
    }
    result.epoch = job.epoch;
    return true;
}

qsizetype candidate_units(Directory_scan_result const& result)
{
    qsizetype units = 0;
    for (Directory_candidate const& candidate : result.candidates)
        units += candidate.path.size();
    return units;
}

// next means the pending path was placed or filtered out; end_turn keeps it pending for a later
// batch; complete ends the job.
enum class Step { next, end_turn, complete };

// Places the pending path into the result, or says why the turn or the job ends.
Step place_pending(Job& job, Directory_scan_result& result)
{
    Directory_scan_request const& request = job.request;
    QString const path = *job.pending;
    try {
        // With 32,000 units in the batch, a path of 1,000 would make 33,000, over 32,768, so it
        // waits for an empty batch. A path too long even for that ends the job, since waiting
        // would repeat forever.
        if (candidate_units(result) + path.size() > result_path_units) {
            if (!result.candidates.isEmpty())
                return Step::end_turn;
            result.error = QStringLiteral("Directory expansion path text budget exhausted");
            return Step::complete;
        }
        if (request.filter && !request.filter(request.root, path)) {
            job.pending.reset();
            return Step::next;
        }
        std::size_t const policy_bytes = directory_plan_policy_bytes(path);
        if (request.enforce_budgets && policy_bytes > policy_snapshot_bytes) {
            result.error = QStringLiteral("Directory policy snapshot memory budget exhausted");
            return Step::complete;
        }
        std::shared_ptr<Policy_epoch> epoch = job.epoch->fork_for_paths(
            { path + QStringLiteral("/_") }, policy_bytes, nullptr, request.enforce_budgets);
        if (!epoch) {
            result.error = QStringLiteral("Directory eligibility evaluation failed");
            return Step::complete;
        }
        Key key = epoch->key(path);
        std::size_t const cost =
            directory_plan_key_bytes(key) + 2 * capacity_of(path) + policy_bytes + 162;
        if (request.enforce_budgets && cost > candidate_bytes) {
            result.error = QStringLiteral("Directory expansion result memory budget exhausted");
            return Step::complete;
        }
        // A batch at 60,000 bytes with a candidate of 6,000 would pass 65,536, which ends the
        // turn. The path stays pending, so the filter and the fork run again for it next turn.
        // Skipping the test for an empty batch guarantees progress.
        if (!result.candidates.isEmpty() && result.bytes + cost > result_bytes)
            return Step::end_turn;
        result.candidates.append(Directory_candidate { path, std::move(key), std::move(epoch) });
        result.bytes += cost;
        job.pending.reset();
        return Step::next;
    } catch (Directory_filter_pending const&) {
        // Kept apart from errors: the job ends here, and apply_scans has the node listed again
        // after its delay.
        result.filter_pending = true;
    } catch (std::exception const& failure) {
        result.error = QString::fromLocal8Bit(failure.what());
    } catch (...) {
        result.error = QStringLiteral("Directory eligibility evaluation failed");
    }
    return Step::complete;
}

// Returns with complete unset when the batch is full or the steps run out, which sends the job
// back to the queue. A job found cancelled counts as complete without an error.
void run_turn(Job& job, Directory_scan_result& result)
{
    if (!job.active() || !prepare(job, result)) {
        result.complete = true;
        return;
    }
    fs::directory_iterator const end;
    for (int step = 0; step < entries_per_turn; ++step) {
        if (!job.active() || job.iterator == end) {
            result.complete = true;
            return;
        }
        if (!job.pending) {
            std::error_code failure;
            // Does not follow links, so a link to a directory has another type and the scan can't
            // loop through it.
            fs::file_status const status = job.iterator->symlink_status(failure);
            if (failure) {
                result.error = system_message(failure);
                result.complete = true;
                return;
            }
            if (status.type() == fs::file_type::directory) {
                QString const path = kzr::path_name::normalized(
                    QString::fromLocal8Bit(job.iterator->path().native()));
                if (!QFileInfo(path).isSymLink())
                    job.pending = path;
            }
            // Advanced before the path is placed, so a turn that ends early can't meet the same
            // entry twice. If the advance fails, the pending path is not reported and the listing
            // ends with an error.
            job.iterator.increment(failure);
            if (failure) {
                result.error = system_message(failure);
                result.complete = true;
                return;
            }
        }
        if (!job.pending)
            continue;
        Step const placed = place_pending(job, result);
        if (placed == Step::end_turn)
            return;
        if (placed == Step::complete) {
            result.complete = true;
            return;
        }
    }
}

} // namespace

// Shared by the scanner and its worker threads. Each worker holds it by shared pointer, so one
// detached by stop can still finish after the scanner is gone.
struct Directory_scanner::State {
    std::mutex mutex;
    std::condition_variable changed;
    std::deque<std::shared_ptr<Job>> queue;
    QHash<unsigned long long, std::shared_ptr<Job>> jobs_by_id;
    std::vector<std::thread> workers;
    std::size_t worker_limit = 0;
    std::size_t jobs = 0;
    std::function<void(Directory_scan_result)> on_result;
    bool stopping = false;

    static void work(std::shared_ptr<State> const& state)
    {
        for (;;) {
            std::shared_ptr<Job> job;
            {
                std::unique_lock lock(state->mutex);
                state->changed.wait(lock, [&] { return state->stopping || !state->queue.empty(); });
                // Jobs still queued are abandoned.
                if (state->stopping)
                    return;
                job = std::move(state->queue.front());
                state->queue.pop_front();
                job->worker = std::this_thread::get_id();
            }
            bool complete = true;
            try {
                Directory_scan_result result;
                result.id = job->request.id;
                result.root_handle = job->request.root_handle;
                result.node_handle = job->request.node_handle;
                result.bytes = 256;
                try {
                    run_turn(*job, result);
                } catch (std::exception const& failure) {
                    result.error = QString::fromLocal8Bit(failure.what());
                    result.complete = true;
                } catch (...) {
                    result.error = QStringLiteral("Directory expansion failed");
                    result.complete = true;
                }
                // Read before the result is moved into the callback.
                complete = result.complete;
                if (job->active())
                    state->on_result(std::move(result));
            } catch (...) {
                // The callback failed: the job ends here rather than fail again.
                complete = true;
            }
            std::lock_guard lock(state->mutex);
            job->worker.reset();
            if (!complete && job->active() && !state->stopping) {
                state->queue.push_back(job);
                state->changed.notify_one();
            } else {
                --state->jobs;
                // A later submit under the same id may have replaced the entry, which then belongs
                // to the other job.
                auto const entry = state->jobs_by_id.constFind(job->request.id);
                if (entry != state->jobs_by_id.cend() && *entry == job)
                    state->jobs_by_id.erase(entry);
            }
            // cancel waits on this condition for worker to be reset.
            state->changed.notify_all();
        }
    }
};

// Estimates a key's memory from capacities. A root text of capacity 1, room for two components and
// two component texts of capacity 3 give 186 + 2 + 64 + 2 * 72 = 396.
std::size_t directory_plan_key_bytes(Key const& key)
{
    std::size_t bytes = 186 + 2 * capacity_of(key.root.text)
        + 32 * static_cast<std::size_t>(key.components.capacity());
    for (auto const& component : key.components)
        bytes += 66 + 2 * capacity_of(component.text);
    return bytes;
}

// Adds a term for each slash, sized by its position, and one for the full path. For /a/b the
// slashes at 0 and 2 give 624 + 132 + 136, and the whole path 140, together 1032.
std::size_t directory_plan_policy_bytes(QString const& path)
{
    std::size_t bytes = 624;
    for (qsizetype i = 0; i < path.size(); ++i) {
        if (path[i] == u'/')
            bytes += 132 + 2 * static_cast<std::size_t>(i);
    }
    return bytes + 132 + 2 * static_cast<std::size_t>(path.size());
}

std::size_t directory_scan_job_bytes(QString const& root, QString const& directory)
{
    return 66264 + 2 * capacity_of(root) + 6 * capacity_of(directory)
        + directory_plan_policy_bytes(directory);
}

// Starts no thread; that is left to submit.
Directory_scanner::Directory_scanner(
    std::size_t worker_limit, std::function<void(Directory_scan_result)> on_result)
{
    if (!on_result)
        throw std::invalid_argument("Directory scanner requires a result callback");
    m_state = std::make_shared<State>();
    m_state->worker_limit = worker_limit;
    m_state->on_result = std::move(on_result);
}

Directory_scanner::~Directory_scanner()
{
    stop();
}

// Clears the jobs' flags, then waits for the workers. A second call finds the worker list empty.
void Directory_scanner::stop()
{
    std::vector<std::thread> workers;
    {
        std::lock_guard lock(m_state->mutex);
        m_state->stopping = true;
        for (auto const& job : std::as_const(m_state->jobs_by_id)) {
            if (job->request.active)
                job->request.active->store(false);
        }
        m_state->changed.notify_all();
        // Moved out so that the joins run without the mutex, which the workers need to finish.
        workers = std::move(m_state->workers);
        m_state->workers.clear();
    }
    for (std::thread& worker : workers) {
        // stop may be called from inside the callback, and a thread can't join itself.
        if (worker.get_id() == std::this_thread::get_id())
            worker.detach();
        else
            worker.join();
    }
}

// Starts the missing workers before the job is created, so a thread that fails to start throws
// std::system_error with this job not queued.
bool Directory_scanner::submit(Directory_scan_request request, QString& error)
{
    std::lock_guard lock(m_state->mutex);
    if (m_state->stopping) {
        error = QStringLiteral("Directory expansion owner has stopped");
        return false;
    }
    while (m_state->workers.size() < m_state->worker_limit)
        m_state->workers.emplace_back([state = m_state] { State::work(state); });
    if (m_state->workers.empty()) {
        if (error.isEmpty())
            error = QStringLiteral("Directory expansion worker budget exhausted");
        return false;
    }
    auto job = std::make_shared<Job>();
    job->request = std::move(request);
    m_state->jobs_by_id.insert(job->request.id, job);
    m_state->queue.push_back(std::move(job));
    ++m_state->jobs;
    m_state->changed.notify_one();
    return true;
}

// Clears the flags of one owner's jobs and waits until no other thread is in a turn for it. Queued
// jobs stay and are dropped when a worker takes them. The caller must not hold a lock that the
// callback needs, or the wait can't end.
void Directory_scanner::cancel(unsigned long long owner)
{
    std::unique_lock lock(m_state->mutex);
    auto const owned = [&](Job const& job) { return job.request.owner == owner; };
    for (auto const& job : std::as_const(m_state->jobs_by_id)) {
        if (owned(*job) && job->request.active)
            job->request.active->store(false);
    }
    m_state->changed.notify_all();
    auto const running_elsewhere = [&] {
        for (auto const& job : std::as_const(m_state->jobs_by_id)) {
            // A job running on the calling thread is left out, or a cancel from inside the
            // callback would wait for itself.
            if (owned(*job) && job->worker && *job->worker != std::this_thread::get_id())
                return true;
        }
        return false;
    };
    m_state->changed.wait(lock, [&] { return !running_elsewhere(); });
}

std::pair<std::size_t, std::size_t> Directory_scanner::resource_counts() const
{
    std::lock_guard lock(m_state->mutex);
    // The first number includes cancelled jobs that no worker has dropped yet.
    return { m_state->jobs, m_state->workers.size() };
}

} // namespace kzr::filesystem_observation::detail
