#pragma once

// The files of a transport benchmark's phone and desktop, all in one temporary folder: the
// phone's storage and keystore, and the scripted desktop peer's own folder.
#include "companion/tests/desktop_peer/desktop_peer.h"
#include "platform/host/host_keystore.h"

#include <QDir>
#include <QFile>
#include <QString>
#include <QTemporaryDir>

#include <memory>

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

} // namespace corvantic_mobile::benchmark_samples
