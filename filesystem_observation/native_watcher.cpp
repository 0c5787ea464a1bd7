/*
 * Keeps one consumer's directories, filter and epoch, and hands them to a direct registry as a
 * client attached there. A change to any of these follows one pattern: update the fields under the
 * mutex, copy what the registry needs, unlock, then pass the full set to replace(). Until
 * directories are set there is no client, so a new filter or epoch is only stored, and
 * set_directories_with_depths() attaches and sends everything together. Batches come back through
 * the sink given to attach(), while coverage queries go to the registry under the client number.
 */
#include "filesystem_observation/native_watcher.h"

#include "filesystem_observation/detail/direct_registry.h"

#include <QFileInfo>

#include <mutex>
#include <stdexcept>
#include <utility>

namespace kzr::filesystem_observation {

using kzr::path_name::Policy_epoch;

// The mutex guards the fields that change after construction. The sink and mode are set once in
// the constructor, which is why mode may be read after unlocking. A client of 0 means not
// attached.
struct Native_watcher::Impl {
    std::function<void(Native_batch const&)> sink;
    Directory_filter directory_filter;
    Watch_mode mode = Watch_mode::expanded;
    QString name;
    std::shared_ptr<Policy_epoch> epoch;
    std::shared_ptr<detail::Direct_registry> registry;
    unsigned long long client = 0;
    unsigned long long filter_revision = 0;
    QList<Watch_spec> specs;
    // Tells a registry handed in from one made here: it decides whether setting directories waits
    // for coverage, and what coverage_status() answers before attachment.
    bool registry_given = false;
    mutable std::mutex mutex;
};

Native_watcher::Native_watcher(std::function<void(Native_batch const&)> on_batch, Watch_mode mode,
    QString name, std::shared_ptr<Policy_epoch> epoch,
    std::function<void(QString const&)> on_coverage_failure, Directory_filter directory_filter)
    : m_impl(std::make_unique<Impl>())
{
    if (!on_batch)
        throw std::invalid_argument("Native watcher requires a batch callback");
    m_impl->sink = [on_batch = std::move(on_batch),
                       on_coverage_failure = std::move(on_coverage_failure)](
                       Native_batch const& batch) {
        // The batch goes first, so the consumer has already seen it when the failure callback
        // names its root.
        on_batch(batch);
        if (on_coverage_failure && batch.reason == Native_reason::coverage_failed)
            on_coverage_failure(batch.root);
    };
    m_impl->directory_filter = std::move(directory_filter);
    m_impl->mode = mode;
    m_impl->name = std::move(name);
    m_impl->epoch = epoch ? std::move(epoch) : std::make_shared<Policy_epoch>();
}

Native_watcher::~Native_watcher()
{
    clear();
}

// Takes the registry and client out together under the mutex and detaches after releasing it. A
// second call finds client 0 and does nothing, so the destructor may follow an explicit clear().
// Filter, epoch and mode stay for a later attachment.
void Native_watcher::clear()
{
    std::shared_ptr<detail::Direct_registry> registry;
    unsigned long long client = 0;
    {
        std::lock_guard const lock(m_impl->mutex);
        registry = std::move(m_impl->registry);
        m_impl->registry.reset();
        client = std::exchange(m_impl->client, 0);
        m_impl->specs.clear();
    }
    if (registry && client != 0)
        registry->detach(client);
}

void Native_watcher::set_direct_registry(std::shared_ptr<detail::Direct_registry> registry)
{
    std::lock_guard const lock(m_impl->mutex);
    m_impl->registry_given = true;
    m_impl->registry = std::move(registry);
}

void Native_watcher::set_policy_epoch(std::shared_ptr<Policy_epoch> epoch)
{
    std::unique_lock lock(m_impl->mutex);
    // An empty epoch or the one already in use changes nothing and costs no replace().
    if (!epoch || epoch == m_impl->epoch)
        return;
    m_impl->epoch = epoch;
    if (m_impl->client == 0)
        return;
    std::shared_ptr<detail::Direct_registry> const registry = m_impl->registry;
    unsigned long long const client = m_impl->client;
    QList<Watch_spec> const specs = m_impl->specs;
    Directory_filter filter = m_impl->directory_filter;
    unsigned long long const revision = m_impl->filter_revision;
    lock.unlock();
    registry->replace(
        client, specs, m_impl->mode, std::move(epoch), std::move(filter), false, revision);
}

// The revision travels with the filter to the registry. On a new watcher both are just stored, so
// calling this before the first directories makes the first replace() carry the right filter.
void Native_watcher::replace_directory_filter(Directory_filter filter, unsigned long long revision)
{
    std::unique_lock lock(m_impl->mutex);
    // The previous filter is destroyed after the lock is released.
    Directory_filter previous = std::exchange(m_impl->directory_filter, filter);
    m_impl->filter_revision = revision;
    if (m_impl->client == 0)
        return;
    std::shared_ptr<detail::Direct_registry> const registry = m_impl->registry;
    unsigned long long const client = m_impl->client;
    QList<Watch_spec> const specs = m_impl->specs;
    std::shared_ptr<Policy_epoch> epoch = m_impl->epoch;
    lock.unlock();
    previous = nullptr;
    registry->replace(
        client, specs, m_impl->mode, std::move(epoch), std::move(filter), false, revision);
}

void Native_watcher::set_directories(QList<QString> const& directories)
{
    qint32 const depth = m_impl->mode == Watch_mode::depth_limited ? 3 : 0;
    QList<Watch_spec> specs;
    specs.reserve(directories.size());
    for (QString const& directory : directories)
        specs.append({ directory, depth });
    set_directories_with_depths(specs);
}

void Native_watcher::set_directories_with_depths(QList<Watch_spec> const& given)
{
    QList<Watch_spec> specs = given;
    // Paths are made absolute and normalized before being stored, so later filter or epoch changes
    // resend the same spellings.
    for (Watch_spec& spec : specs)
        spec.path = kzr::path_name::normalized(QFileInfo(spec.path).absoluteFilePath());
    // An empty list ends the attachment and also drops a given registry; directories set
    // afterwards get a registry made here unless another is given first.
    if (specs.isEmpty()) {
        clear();
        return;
    }

    std::unique_lock lock(m_impl->mutex);
    if (!m_impl->registry) {
        // In the order the service fills these limits: 4096 registrations, 64 MiB of native
        // memory, one scanner worker, 8 MiB of plan memory, and true for bounded.
        m_impl->registry = std::make_shared<detail::Direct_registry>(
            detail::direct_limits_t { 4096, 67108864, 1, 8388608, true });
        m_impl->registry_given = false;
    }
    // Attaches once; later calls keep the client number and replace its directories.
    if (m_impl->client == 0)
        m_impl->client = m_impl->registry->attach(m_impl->sink);
    m_impl->specs = specs;
    std::shared_ptr<detail::Direct_registry> const registry = m_impl->registry;
    unsigned long long const client = m_impl->client;
    std::shared_ptr<Policy_epoch> epoch = m_impl->epoch;
    Directory_filter filter = m_impl->directory_filter;
    unsigned long long const revision = m_impl->filter_revision;
    // Only a registry of its own settles for this watcher alone.
    bool const wait_settled = !m_impl->registry_given;
    lock.unlock();
    registry->replace(
        client, specs, m_impl->mode, std::move(epoch), std::move(filter), wait_settled, revision);
}

bool Native_watcher::covers_directory(QString const& directory) const
{
    std::lock_guard const lock(m_impl->mutex);
    // A query holds the mutex throughout, so clear() cannot take the client away halfway through
    // it.
    return m_impl->client != 0 && m_impl->registry->covers(m_impl->client, directory);
}

coverage_status_t Native_watcher::coverage_status(QString const& directory) const
{
    std::lock_guard const lock(m_impl->mutex);
    if (m_impl->client != 0)
        return m_impl->registry->coverage_status(m_impl->client, directory);
    // A given registry without a client means directories have not been set yet, which is answered
    // with a default status, not a failure. After clear() the registry is gone, so the answer is
    // failed.
    if (m_impl->registry_given && m_impl->registry)
        return {};
    return { Coverage_state::failed, QStringLiteral("Directory watcher is inactive") };
}

unsigned long long Native_watcher::coverage_revision(QString const& directory) const
{
    std::lock_guard const lock(m_impl->mutex);
    // Revision 0 is the answer while nothing is attached.
    return m_impl->client != 0 ? m_impl->registry->revision(m_impl->client, directory) : 0;
}

resource_counts_t Native_watcher::resource_counts() const
{
    std::lock_guard const lock(m_impl->mutex);
    // These are the whole registry's counts; on a shared registry they are not limited to this
    // watcher.
    return m_impl->registry ? m_impl->registry->resource_counts() : resource_counts_t {};
}

} // namespace kzr::filesystem_observation
