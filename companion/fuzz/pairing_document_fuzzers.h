#pragma once

// What must hold of every pairing document a decoder accepts. Any breach aborts, which libFuzzer
// reports as a crash with its input.
#include "companion/fuzz/fuzz_checks.h"

#include <QByteArray>

#include <cstddef>
#include <cstdint>
#include <cstdlib>

namespace corvantic::companion::fuzz {

// An accepted document is the encoding of what was decoded, and that encoding decodes to the
// same value again.
template <typename Decode, typename Encode>
void check_pairing_round_trip(QByteArray const& input, Decode decode, Encode encode)
{
    auto const decoded = decode(input);
    if (!decoded)
        return;
    QByteArray const encoded = encode(*decoded);
    require(encoded == input);
    require(decode(encoded) == decoded);
}

} // namespace corvantic::companion::fuzz
