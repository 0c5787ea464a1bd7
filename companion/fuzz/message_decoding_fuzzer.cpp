// Decodes arbitrary bytes as a received message, text or binary record, under both size classes.
#include "companion/fuzz/decode_oracle.h"

#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size)
{
    QByteArray const input = corvantic::companion::fuzz::fuzz_input(data, size);
    (void)corvantic::companion::fuzz::decode_and_check(input);
    return 0;
}
