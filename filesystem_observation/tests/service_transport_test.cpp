// The observation service as the transport uses it: one subscription to the desktop's loopback
// endpoint descriptor, reconciled on each delivery by reading the descriptor and checking the
// coverage of its directory before and after, then acknowledged or answered with a rescan.

#include "companion/channels/loopback_endpoint_descriptor.h"
#include "companion/storage/companion_endpoint_paths.h"
#include "filesystem_observation/service.h"
#include "filesystem_observation/tests/service_observer.h"

#include <QTemporaryDir>
#include <QUrl>

#include <algorithm>
#include <cstdint>
#include <gtest/gtest.h>
#include <optional>

namespace kzr::filesystem_observation {
namespace {

using namespace service_testing;
using corvantic::companion::Loopback_endpoint_descriptor;

Loopback_endpoint_descriptor descriptor_on(int port, QString const& epoch)
{
    return { QUrl(QStringLiteral("ws://127.0.0.1:%1/companion").arg(port)),
        QStringLiteral("0f8fad5b-d9cb-469f-a165-70867728950e"), QStringLiteral("Work laptop"),
        epoch, QStringLiteral("16fd2706-8baf-433b-82eb-8c7fada847da"),
        QStringLiteral("AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8") };
}

class Endpoint_observation : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(m_root.isValid()); }

    QString root() const { return m_root.path(); }

    // What the transport does with one delivery: the descriptor it read, when the read was
    // conclusive and coverage stayed complete and unchanged around it and the receipt was
    // acknowledged.
    std::optional<Loopback_endpoint_descriptor> reconcile(
        Subscription& subscription, capture_t const& capture)
    {
        QString const directory = corvantic::companion::companion_endpoint_directory_path(root());
        std::uint64_t const revision = subscription.coverage_revision(directory);
        std::optional<Loopback_endpoint_descriptor> const read =
            corvantic::companion::read_loopback_endpoint_descriptor(root());
        if (read && subscription.covers_directory(directory)
            && subscription.coverage_revision(directory) == revision
            && subscription.acknowledge(capture))
            return read;
        subscription.request_rescan(
            QStringLiteral("Desktop endpoint acquisition or observation coverage is incomplete."));
        return std::nullopt;
    }

    // Reconciles each delivery from position `from` on until one is acknowledged.
    std::optional<Loopback_endpoint_descriptor> reconcile_from(
        Subscription& subscription, Observer& observer, qsizetype from)
    {
        for (qsizetype next = from;; ++next) {
            if (!spin_until([&] { return observer.batches().size() > next; }))
                return std::nullopt;
            if (std::optional<Loopback_endpoint_descriptor> const read =
                    reconcile(subscription, observer.batches()[next].capture))
                return read;
        }
    }

private:
    QTemporaryDir m_root;
};

TEST_F(Endpoint_observation, a_replaced_descriptor_arrives_as_a_move_onto_its_path)
{
    QString error;
    Loopback_endpoint_descriptor const first =
        descriptor_on(48123, QStringLiteral("7c9e6679-7425-40de-944b-e07fc1f90ae7"));
    ASSERT_TRUE(corvantic::companion::write_loopback_endpoint_descriptor(first, root(), &error))
        << error.toStdString();
    QString const path = corvantic::companion::companion_endpoint_descriptor_path(root());
    QString const directory = corvantic::companion::companion_endpoint_directory_path(root());

    Service service({});
    Observer observer;
    Subscription_options options;
    options.files = { path };
    options.interval = test_interval;
    Subscription subscription = service.subscribe(std::move(options), observer.channel());
    EXPECT_EQ(reconcile_from(subscription, observer, 0), first);
    EXPECT_FALSE(subscription.rescan_required());

    // Written whole beside the file, then renamed over it.
    qsizetype const before = observer.batches().size();
    Loopback_endpoint_descriptor const second =
        descriptor_on(48124, QStringLiteral("9a1f3b2c-5d6e-4f70-8a9b-0c1d2e3f4a5b"));
    ASSERT_TRUE(corvantic::companion::write_loopback_endpoint_descriptor(second, root(), &error))
        << error.toStdString();
    qsizetype at = 0;
    std::optional<Batch> const moved = observer.wait_for(
        [&](Batch const& batch) {
            return std::any_of(batch.events.cbegin(), batch.events.cend(), [&](Event const& event) {
                return event.kind == Event::moved && event.path == path;
            });
        },
        before, &at);
    ASSERT_TRUE(moved);
    for (Event const& event : moved->events) {
        EXPECT_EQ(event.type, Event::file);
        if (event.kind != Event::moved)
            continue;
        EXPECT_EQ(event.path, path);
        EXPECT_TRUE(event.other_path.startsWith(path + u'.')) << event.other_path.toStdString();
    }
    // Nothing about other entries of the directory reaches the subscriber.
    for (qsizetype i = before; i < observer.batches().size(); ++i) {
        for (Event const& event : observer.batches()[i].events)
            EXPECT_TRUE(event.path == path || event.other_path == path) << event.path.toStdString();
    }
    EXPECT_TRUE(subscription.covers_directory(directory));
    EXPECT_EQ(reconcile_from(subscription, observer, at), second);
    EXPECT_FALSE(subscription.rescan_required());
}

} // namespace
} // namespace kzr::filesystem_observation
