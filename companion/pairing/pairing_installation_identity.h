#pragma once

#include "companion/pairing/pairing_secret_buffer.h"

#include <QByteArray>
#include <QByteArrayView>
#include <QString>

#include <optional>

namespace corvantic::companion {

// The phone installation's long-lived Ed25519 key pair that signs its pairing requests.
struct Pairing_installation_identity {
    QByteArray public_key; // 32 bytes
    Pairing_secret_buffer secret_key; // 64 bytes, the seed first
};

// The identity of `storage_root`, created and stored on first use. Loaders of one root are
// serialised across threads and processes by the identity file's lock, tried for 5 s.
[[nodiscard]] std::optional<Pairing_installation_identity>
load_or_create_pairing_installation_identity(QString const& storage_root, QString* error);

namespace detail {

// libsodium set up once per process; false when it cannot be.
[[nodiscard]] bool pairing_sodium_ready();
// The associated data that seals the stored seed to this use.
[[nodiscard]] QByteArrayView pairing_identity_domain_label() noexcept;

} // namespace detail

} // namespace corvantic::companion
