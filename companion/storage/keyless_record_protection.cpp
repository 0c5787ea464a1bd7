/*
 * Keeps one process-wide protection behind a mutex. Callers receive their own shared pointer, so a
 * protection replaced or removed while one of them uses it lives until that caller lets go.
 */
#include "companion/storage/keyless_record_protection.h"

#include <QMutex>
#include <QMutexLocker>

#include <utility>

namespace corvantic {

namespace {

QMutex protection_mutex;
std::shared_ptr<Keyless_record_protection> installed_protection; // guarded by protection_mutex

} // namespace

Keyless_record_protection::~Keyless_record_protection() = default;

void install_keyless_record_protection(std::shared_ptr<Keyless_record_protection> protection)
{
    QMutexLocker const lock(&protection_mutex);
    installed_protection = std::move(protection);
}

std::shared_ptr<Keyless_record_protection> installed_keyless_record_protection()
{
    QMutexLocker const lock(&protection_mutex);
    return installed_protection;
}

} // namespace corvantic
