// Checks local pairing texts as the desktop of the sample offer does.
#include "companion/fuzz/pairing_record_oracle.h"

using namespace corvantic::companion;

// A text that decodes must be exactly what the encoder writes for the same request, so no second
// spelling of a request is accepted.
extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size)
{
    QByteArray const text = fuzz::fuzz_input(data, size);
    Pairing_offer const offer = relay_samples::offer(relay_samples::request());
    std::optional<Pairing_identity_request> const decoded =
        decode_local_pairing_request(text, relay_samples::identity(1), offer.expires_at_ms);
    if (!decoded)
        return 0;
    fuzz::require(decoded->proof.has_value());
    // Secret and scope come from the decoded request, the expiry from the sample offer, so that
    // the encoder is given an offer matching whatever the text carried.
    Pairing_offer const answered = { decoded->request.pairing_secret, offer.expires_at_ms,
        decoded->request.capability_scope };
    Stored_client_credential const credential =
        fuzz::proven_credential(*decoded, decoded->proof->credential.view());
    // An empty credential id stands for a request without a credential, which the encoder is told
    // by a null pointer.
    bool const with_credential = !decoded->proof->credential_id.isEmpty();
    fuzz::require(
        encode_local_pairing_request(decoded->request, answered,
            relay_samples::installation_identity(), with_credential ? &credential : nullptr)
        == text);
    return 0;
}
