// Decodes arbitrary bytes as a received message, text or binary record, under both size classes.
#include "companion/fuzz/decode_oracle.h"

#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size)
{
    QByteArray const input(reinterpret_cast<char const*>(data), static_cast<qsizetype>(size));
    (void)corvantic::companion::fuzz::decode_and_check(input);
    return 0;
}
