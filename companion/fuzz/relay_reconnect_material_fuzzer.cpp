// Decodes reconnect material for the sample relay authority.
#include "companion/fuzz/pairing_record_oracle.h"

using namespace corvantic::companion;

// Decodes reconnect material against a fixed authority and, when it is accepted, requires that
// encoding the result gives back the input byte for byte.
extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size)
{
    QByteArray const record = fuzz::fuzz_input(data, size);
    std::optional<Relay_reconnect_material> const decoded =
        decode_relay_reconnect_material(record, relay_samples::authority());
    if (!decoded)
        return 0;
    fuzz::require(encode_relay_reconnect_material(*decoded).view() == record);
    return 0;
}
