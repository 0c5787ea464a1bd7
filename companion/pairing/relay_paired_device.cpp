/*
 * Builds the transport's relay view of a stored credential by decoding its relay capability,
 * without a device key to compare, and moving the decoded secrets into a move-only record.
 */
#include "companion/pairing/relay_paired_device.h"

#include "companion/base/secure_bytes.h"

namespace corvantic::companion {

std::optional<Relay_paired_device> relay_device_for_client_credential(
    Stored_client_credential const& credential)
{
    std::optional<Relay_pairing_capability> capability =
        decode_optional_relay_capability(credential, {});
    if (!capability)
        return std::nullopt;
    // The Latin-1 copy sits in a Secure_bytes because the buffer below makes its own copy.
    Secure_bytes const secret(credential.credential.toLatin1());
    Relay_paired_device device;
    device.binding = capability->binding;
    device.credential_id = credential.credential_id;
    device.credential = Pairing_secret_buffer(secret.bytes());
    device.capability_scope = credential.capability_scope;
    device.pre_shared_key = std::move(capability->pre_shared_key);
    device.relay_access = std::move(capability->relay_access);
    return device;
}

} // namespace corvantic::companion
