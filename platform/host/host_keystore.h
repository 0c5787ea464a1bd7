#pragma once

#include <QString>

// Settings of the host keystore stand-in (see companion/storage/platform_keystore.h). Its keys
// live as owner-only files, one per alias, in a folder of their own that is never the
// protected-files folder.
namespace corvantic::host {

// Where the key files live. Empty restores the default: "host_keystore" in the application's
// local data location. Tests point it into their temporary folder.
void set_host_keystore_directory(QString const& directory);

// The folder in use, or empty when no location is available.
[[nodiscard]] QString host_keystore_directory();

// While locked, every open fails as the Android Keystore does before the device is first
// unlocked: the keys stay, nothing is decrypted, and the failure says the keystore is locked.
// Sealing and key management go on. Tests lock it to see protected data become unavailable.
void set_host_keystore_locked(bool locked);

} // namespace corvantic::host
