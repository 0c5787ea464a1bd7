// The guarded subscriber callbacks and the lookup of a group's registered paths.

#include "filesystem_observation/detail/service_state.h"

#include <QFileInfo>

#include <algorithm>

namespace kzr::filesystem_observation::detail {

Subscriber_callbacks::Subscriber_callbacks(
    std::function<bool(Event const&)> classify, Directory_filter admit_directory)
    : m_classify(std::move(classify))
    , m_admit_directory(std::move(admit_directory))
{
}

// The caller's thread id is listed under the mutex, but the callback runs without it, so a
// callback can call close() or enter again without locking against itself. The id comes off the
// list on return and on throw alike, otherwise a later close() from another thread would wait
// forever.
template <typename Call> std::optional<bool> Subscriber_callbacks::enter(Call const& call)
{
    std::thread::id const self = std::this_thread::get_id();
    {
        std::lock_guard const lock(m_mutex);
        if (!m_open)
            return std::nullopt;
        m_callers.push_back(self);
    }
    auto const leave = [&] {
        std::lock_guard const lock(m_mutex);
        // Removes one entry only: a thread that entered twice through a nested call stays listed
        // until its outer call returns.
        m_callers.erase(std::find(m_callers.begin(), m_callers.end(), self));
        m_idle.notify_all();
    };
    bool answer = false;
    try {
        answer = call();
    } catch (...) {
        leave();
        throw;
    }
    leave();
    return answer;
}

std::optional<bool> Subscriber_callbacks::classify(Event const& event)
{
    return enter([&] { return !m_classify || m_classify(event); });
}

std::optional<bool> Subscriber_callbacks::admit_directory(
    QString const& root, QString const& directory)
{
    return enter([&] { return m_admit_directory(root, directory); });
}

void Subscriber_callbacks::close()
{
    std::function<bool(Event const&)> classify;
    Directory_filter admit_directory;
    std::thread::id const self = std::this_thread::get_id();
    std::unique_lock lock(m_mutex);
    m_open = false;
    // With m_open already false no new call can enter, so the list only shrinks. Entries of the
    // closing thread are ignored, since they cannot leave before this returns.
    m_idle.wait(lock, [&] {
        return std::all_of(m_callers.cbegin(), m_callers.cend(),
            [&](std::thread::id const caller) { return caller == self; });
    });
    // An entry left here means a callback is closing its own record, and the function object still
    // executing must not be moved away or destroyed.
    if (!m_callers.empty())
        return;
    // Destroyed after the mutex is released: they may hold what takes other locks.
    classify = std::move(m_classify);
    admit_directory = std::move(m_admit_directory);
    m_classify = nullptr;
    m_admit_directory = nullptr;
    lock.unlock();
}

QString registered_path(Native_group const& group, QString const& path)
{
    // The bucket only narrows the candidates; matches_key() decides. Its indexes apply to keys and
    // specs alike, which run in parallel.
    auto const bucket = group.buckets.constFind(kzr::path_name::matching_bucket(path));
    if (bucket == group.buckets.cend())
        return QString();
    for (qint64 const index : *bucket) {
        if (index >= 0 && index < group.keys.size()
            && kzr::path_name::matches_key(path, group.keys[index]))
            return group.specs[index].path;
    }
    return QString();
}

QString absolute_normalized(QString const& path)
{
    return kzr::path_name::normalized(QFileInfo(path).absoluteFilePath());
}

Directory_filter calling(std::shared_ptr<Subscriber_callbacks> callbacks)
{
    // The filter shares ownership of the record, so a copy held elsewhere can still be called
    // after close() and then rejects the directory.
    return [callbacks = std::move(callbacks)](QString const& root, QString const& directory) {
        return callbacks->admit_directory(root, directory).value_or(false);
    };
}

} // namespace kzr::filesystem_observation::detail
