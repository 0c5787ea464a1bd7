// Decodes relay capability records as the material of the sample credential; the first byte says
// whether the device key is checked.
#include "companion/fuzz/pairing_record_oracle.h"

using namespace corvantic::companion;

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size)
{
    if (size < 1)
        return 0;
    QByteArray const material = fuzz::fuzz_input(data + 1, size - 1);
    static QByteArray const device_key = relay_samples::installation_identity().public_key;
    Stored_client_credential const credential =
        relay_samples::credential_with(Optional_relay_capability { 1, material });
    std::optional<Relay_pairing_capability> const decoded =
        decode_optional_relay_capability(credential, (data[0] & 1) ? device_key : QByteArray());
    if (!decoded)
        return 0;
    Optional_relay_capability const encoded = encode_optional_relay_capability(*decoded);
    fuzz::require(encoded.version == 1 && encoded.material == material);
    return 0;
}
