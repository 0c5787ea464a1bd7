// Decodes signed pairing records for either carrier: the first byte picks the carrier, the rest is
// the record. Only the sample identity's signatures verify, so an accepted record must be what
// that identity signs for the same request, binding and carrier.
#include "companion/fuzz/pairing_record_oracle.h"

using namespace corvantic::companion;

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size)
{
    if (size < 1)
        return 0;
    auto const carrier =
        (data[0] & 1) ? Paired_device_carrier::relay : Paired_device_carrier::local;
    QByteArray const record = fuzz::fuzz_input(data + 1, size - 1);
    QByteArray const binding = fuzz::signed_record_binding();
    std::optional<Pairing_identity_request> const decoded =
        decode_signed_pairing_request(record, binding, carrier);
    if (!decoded)
        return 0;
    fuzz::require(decoded->proof.has_value());
    Pairing_installation_identity const identity = relay_samples::installation_identity();
    fuzz::require(decoded->proof->public_key == identity.public_key);
    fuzz::require(encode_signed_pairing_request(decoded->request, binding, carrier, identity,
                      decoded->proof->credential_id, decoded->proof->credential.view())
        == record);
    auto const other = carrier == Paired_device_carrier::local ? Paired_device_carrier::relay
                                                               : Paired_device_carrier::local;
    fuzz::require(!decode_signed_pairing_request(record, binding, other));
    return 0;
}
