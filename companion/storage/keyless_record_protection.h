#pragma once

#include "companion/storage/protected_profile_record.h"

#include <QByteArray>
#include <QByteArrayView>
#include <QString>

#include <memory>
#include <optional>

// What seals the protected secret records that have no keystore key: the desktop's own trust
// store (its pairing authority's files). None is installed by default, and without one such
// records are refused as on Android ("protected secret storage is unavailable on this
// platform"); a desktop installs its platform's protection once at start-up.
namespace corvantic {

class Keyless_record_protection {
public:
    Keyless_record_protection() = default;
    Keyless_record_protection(Keyless_record_protection const&) = delete;
    Keyless_record_protection& operator=(Keyless_record_protection const&) = delete;
    virtual ~Keyless_record_protection();

    // The file bytes of `secret` sealed for the record of `spec` (its magic and limits) and bound
    // to `associated_data`. Called from any thread.
    [[nodiscard]] virtual std::optional<QByteArray> seal(Protected_profile_record_spec const& spec,
        QByteArrayView secret, QByteArrayView associated_data, QString* error) = 0;
    // The secret of file bytes that `seal` wrote for the same record and associated data; a
    // wrong record kind, other associated data or altered bytes fail.
    [[nodiscard]] virtual std::optional<QByteArray> open(Protected_profile_record_spec const& spec,
        QByteArrayView sealed, QByteArrayView associated_data, QString* error) = 0;
};

// Replaces the protection in use; null removes it.
void install_keyless_record_protection(std::shared_ptr<Keyless_record_protection> protection);
[[nodiscard]] std::shared_ptr<Keyless_record_protection> installed_keyless_record_protection();

} // namespace corvantic
