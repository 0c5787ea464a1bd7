// Decodes rendezvous records at the sample time.
#include "companion/fuzz/pairing_record_oracle.h"

using namespace corvantic::companion;

// Checks accepted rendezvous records for sound times and an exact round trip, with a fixed clock
// so that a saved input replays alike.
extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size)
{
    QByteArray const record = fuzz::fuzz_input(data, size);
    std::int64_t const now = relay_samples::now_ms;
    std::optional<Relay_rendezvous> const decoded = decode_relay_rendezvous(record, now);
    if (!decoded)
        return 0;
    fuzz::require(decoded->expires_at_ms > now && decoded->usable_until_ms > now);
    // Usable for at most 300,000 ms, five minutes, from now, and not beyond the expiry if that
    // comes sooner.
    fuzz::require(decoded->usable_until_ms <= now + 300'000
        && decoded->usable_until_ms <= decoded->expires_at_ms);
    fuzz::require(encode_relay_rendezvous(*decoded).view() == record);
    return 0;
}
