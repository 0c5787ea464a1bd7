/*
 * Turns the bytes a phone sends into the request the authority checks. The two channel functions
 * decode the bytes, one against the authority's installation and window expiry, the other against
 * an invitation, and both end in one shared builder that carries the fields over and adds the
 * proven identity. The factories wrap them as callables for a ceremony and lock the authority anew
 * on each call. Every refusal is an empty optional.
 */
#include "companion/pairing/pairing_request_decoders.h"

#include "companion/base/secure_bytes.h"
#include "companion/pairing/signed_pairing_request.h"

#include <utility>

namespace corvantic::companion {

namespace {

// The authority's request from a verified signed request.
Pairing_request authority_request(Pairing_identity_request& decoded, Paired_device_carrier carrier,
    Companion_pairing_authority const& authority)
{
    Pairing_request request;
    request.installation_id = decoded.request.installation_id;
    request.pairing_secret = std::move(decoded.request.pairing_secret);
    request.device_label = decoded.request.device_label;
    request.capability_scope = decoded.request.capability_scope;
    request.optional_relay_version = decoded.request.optional_relay_version;
    secure_wipe(decoded.request.pairing_secret);
    // Without a proof the request goes out with no device identity and no predecessor; that alone
    // is not a refusal here.
    if (!decoded.proof)
        return request;
    Pairing_device_identity_proof const& proof = *decoded.proof;
    request.device_identity = Paired_device_identity { proof.public_key, carrier };
    // A credential that fails to authenticate leaves the predecessor unset but the request is
    // still returned, so a wrong secret costs only the link to the old device.
    if (!proof.credential_id.isEmpty()) {
        QString credential = QString::fromLatin1(proof.credential.view());
        if (authority.authenticate(proof.credential_id, credential).device)
            request.predecessor_credential_id = proof.credential_id;
        secure_wipe(credential);
    }
    return request;
}

} // namespace

std::optional<Pairing_request> decode_local_channel_pairing_request(
    QByteArray const& bytes, Companion_pairing_authority const& authority)
{
    // The window is checked before the bytes are read, as its expiry is an input to the decoding.
    std::optional<std::int64_t> const expiry = authority.active_pairing_window_expires_at_ms();
    if (!expiry)
        return std::nullopt;
    std::optional<Pairing_identity_request> decoded =
        decode_local_pairing_request(bytes, authority.installation_id(), *expiry);
    if (!decoded)
        return std::nullopt;
    return authority_request(*decoded, Paired_device_carrier::local, authority);
}

std::optional<Pairing_request> decode_relay_channel_pairing_request(QByteArray const& bytes,
    Relay_invitation const& invitation, Companion_pairing_authority const& authority)
{
    std::optional<Pairing_identity_request> decoded =
        decode_relay_pairing_request(bytes, invitation);
    if (!decoded)
        return std::nullopt;
    return authority_request(*decoded, Paired_device_carrier::relay, authority);
}

Pairing_request_decoder local_pairing_request_decoder(
    std::weak_ptr<Companion_pairing_authority const> authority)
{
    return [authority = std::move(authority)](
               QByteArray const& bytes) -> std::optional<Pairing_request> {
        // The lock keeps the authority alive until the decoding returns, even if its owner lets go
        // meanwhile.
        std::shared_ptr<Companion_pairing_authority const> const held = authority.lock();
        if (!held)
            return std::nullopt;
        return decode_local_channel_pairing_request(bytes, *held);
    };
}

Pairing_request_decoder relay_pairing_request_decoder(
    std::shared_ptr<Relay_invitation const> invitation,
    std::weak_ptr<Companion_pairing_authority const> authority)
{
    return [invitation = std::move(invitation), authority = std::move(authority)](
               QByteArray const& bytes) -> std::optional<Pairing_request> {
        std::shared_ptr<Companion_pairing_authority const> const held = authority.lock();
        // A null invitation is refused here because the next call dereferences it.
        if (!held || !invitation)
            return std::nullopt;
        return decode_relay_channel_pairing_request(bytes, *invitation, *held);
    };
}

} // namespace corvantic::companion
