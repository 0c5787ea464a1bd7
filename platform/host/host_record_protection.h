#pragma once

#include "companion/storage/keyless_record_protection.h"

#include <QMutex>
#include <QString>

// The desktop's protection of its keyless protected records on this host: AES-256-GCM under one
// random key, an owner-only file in an owner-only folder of its own that is never a profile's
// folder. The key is created by the first seal and never by an open, so a lost key makes the
// records unreadable instead of silently replacing them. A sealed file, for a magic of m
// characters (1 to 32; the pairing records' have six, so m + 1 = 7):
//   0      m+1 the record's magic and a zero byte
//   m+1    1   version 1
//   m+2    4   plaintext length n, big-endian, 1 to the record's secret limit
//   m+6    12  random IV
//   m+18   n   ciphertext
//   m+18+n 16  GCM tag
// The caller's associated data is authenticated with it; the header is checked exactly.
namespace corvantic::host {

class Host_record_protection final : public Keyless_record_protection {
public:
    // `key_directory` holds the key file; empty takes "host_record_protection" in the
    // application's local data location.
    explicit Host_record_protection(QString key_directory = {});

    [[nodiscard]] std::optional<QByteArray> seal(Protected_profile_record_spec const& spec,
        QByteArrayView secret, QByteArrayView associated_data, QString* error) override;
    [[nodiscard]] std::optional<QByteArray> open(Protected_profile_record_spec const& spec,
        QByteArrayView sealed, QByteArrayView associated_data, QString* error) override;

    [[nodiscard]] QString key_path() const;

private:
    QString m_key_directory;
    QMutex m_key_mutex; // one creator of the key at a time within this process
};

} // namespace corvantic::host
