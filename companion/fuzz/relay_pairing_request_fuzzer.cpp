// Checks relay pairing requests against the sample invitation, as its desktop does.
#include "companion/fuzz/pairing_record_oracle.h"

using namespace corvantic::companion;

// Decodes a request, rebuilds the credential its proof names and encodes the request again with
// the sample identity, expecting the same bytes.
extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size)
{
    QByteArray const request = fuzz::fuzz_input(data, size);
    static Relay_invitation const invitation = relay_samples::invitation();
    std::optional<Pairing_identity_request> const decoded =
        decode_relay_pairing_request(request, invitation);
    if (!decoded)
        return 0;
    // Must come before proven_credential(), which reads the proof without checking it.
    fuzz::require(decoded->proof.has_value());
    Stored_client_credential const credential =
        fuzz::proven_credential(*decoded, decoded->proof->credential.view());
    // An empty credential id stands for a request made without one, so the encoder gets null and
    // not the rebuilt credential.
    bool const with_credential = !decoded->proof->credential_id.isEmpty();
    fuzz::require(
        encode_relay_pairing_request(decoded->request, invitation,
            relay_samples::installation_identity(), with_credential ? &credential : nullptr)
        == request);
    return 0;
}
