#pragma once

#include <QString>
#include <QUrl>

#include <optional>

// "endpoint.json": where and how a desktop on the same device and account accepts companion
// connections on the loopback interface. The desktop instance writes it; a companion reads it and
// connects without pairing. Both sides produce the same bytes: the compact JSON of Qt's writer,
// members in name order, and a file is accepted only in exactly that form.
namespace corvantic::companion {

struct Loopback_endpoint_descriptor {
    QUrl endpoint; // ws://127.0.0.1:<port>/companion
    QString installation_id;
    QString installation_name;
    QString instance_epoch; // the running desktop instance
    QString credential_id;
    QString credential; // 43 base64url characters of 32 bytes: the loopback bearer credential

    friend bool operator==(
        Loopback_endpoint_descriptor const&, Loopback_endpoint_descriptor const&) = default;
};

// Desktop side: replaces the descriptor whole, owner-only.
[[nodiscard]] bool write_loopback_endpoint_descriptor(
    Loopback_endpoint_descriptor const& descriptor, QString const& root, QString* error = nullptr);

// The descriptor, when its file is valid and canonical, and the file and every folder up to the
// data location belong to the current user and are writable by no one else. A symbolic link in
// place of the file is refused.
[[nodiscard]] std::optional<Loopback_endpoint_descriptor> read_loopback_endpoint_descriptor(
    QString const& root, QString* error = nullptr);

// Desktop side: deletes the descriptor only while it still names this instance's epoch and
// credential; another instance's descriptor is left alone and counts as success.
[[nodiscard]] bool remove_owned_loopback_endpoint_descriptor(QString const& instance_epoch,
    QString const& credential_id, QString const& root, QString* error = nullptr);

// False, with a message, when group or others have any access to `path`.
[[nodiscard]] bool companion_path_is_owner_only(QString const& path, QString* error = nullptr);

} // namespace corvantic::companion
