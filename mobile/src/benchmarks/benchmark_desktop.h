#pragma once

// The files of a transport benchmark's phone and desktop, all in one temporary folder: the
// phone's storage and keystore, and the scripted desktop peer's own folder.
#include "companion/tests/desktop_peer/desktop_peer.h"
#include "mobile/src/corvantic_mobile_transport_source.h"
#include "mobile/src/tests/support/peer_seed_options.h"
#include "mobile/src/tests/transport_test_fixture.h"
#include "platform/host/host_keystore.h"

#include <QDir>
#include <QFile>
#include <QSet>
#include <QString>
#include <QTemporaryDir>

#include <memory>
#include <optional>

namespace corvantic_mobile::benchmark_samples {

// Makes `folder` this process's phone storage and starts `peer` in it. Returns the phone's
// storage root; empty, with the reason in `error`, when the folder or the peer cannot be had.
inline QString start_benchmark_desktop(QTemporaryDir const& folder,
    std::unique_ptr<corvantic::companion::test::Desktop_peer>& peer, QString* error)
{
    using namespace Qt::StringLiterals;
    if (!folder.isValid()) {
        *error = u"no temporary folder"_s;
        return {};
    }
    qputenv("XDG_DATA_HOME", QFile::encodeName(folder.filePath(u"data-home"_s)));
    corvantic::host::set_host_keystore_directory(folder.filePath(u"keystore"_s));
    QString const phone_root = folder.filePath(u"phone"_s);
    QDir().mkpath(phone_root);
    peer = std::make_unique<corvantic::companion::test::Desktop_peer>(
        corvantic::companion::test::Desktop_peer_settings {
            folder.filePath(u"desktop"_s), {}, false });
    if (!peer->ready()) {
        *error = peer->error();
        return {};
    }
    return phone_root;
}

// Pairs the phone at `phone_root` with `peer` for `scope` and returns the settings of a transport
// that reaches it; nothing, with the reason in `error`, when the pairing cannot be written.
inline std::optional<Corvantic_mobile_transport_settings> seed_benchmark_phone(
    corvantic::companion::test::Desktop_peer& peer, QSet<QString> const& scope,
    QString const& phone_root, QString* error)
{
    std::optional<testing::Seeded_desktop_options> const options =
        testing::peer_seed_options(peer, scope, error);
    if (!options || !testing::seed_paired_desktop(phone_root, *options, error))
        return std::nullopt;
    Corvantic_mobile_transport_settings settings;
    settings.observation_service = std::make_shared<kzr::filesystem_observation::Service>(
        kzr::filesystem_observation::limits_t {});
    settings.desktop_storage_root = phone_root;
    settings.network_change_observer_factory =
        testing::test_network_observers(std::make_shared<testing::Network_observer_probe>());
    return settings;
}

} // namespace corvantic_mobile::benchmark_samples
