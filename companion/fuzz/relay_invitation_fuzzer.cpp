// Decodes relay invitation texts at the sample time.
#include "companion/fuzz/pairing_record_oracle.h"

using namespace corvantic::companion;

// Holds accepted invitation texts to the recogniser, to fixed bounds and to an exact round trip;
// refused texts end the run early.
extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size)
{
    QByteArray const text = fuzz::fuzz_input(data, size);
    std::optional<Relay_invitation> const decoded =
        decode_relay_invitation(text, relay_samples::now_ms);
    // One direction only: a text may be recognised and still fail to decode.
    fuzz::require(!decoded || is_relay_invitation(text));
    if (!decoded)
        return 0;
    fuzz::require(text.size() <= 2329 && decoded->rendezvous.usable_until_ms == 0);
    fuzz::require(encode_relay_invitation(*decoded).view() == text);
    return 0;
}
