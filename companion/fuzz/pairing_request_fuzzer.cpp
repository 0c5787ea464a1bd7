// An accepted pairing request is exactly its own encoding.
#include "companion/fuzz/pairing_document_fuzzers.h"
#include "companion/pairing/pairing_wire_records.h"

using namespace corvantic::companion;

// Runs the request decoder and encoder through the shared round-trip check, which returns quietly
// when the decoder refuses the input and aborts when an accepted request encodes differently.
extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size)
{
    fuzz::check_pairing_round_trip(
        fuzz::fuzz_input(data, size),
        [](QByteArray const& bytes) { return decode_pairing_request(bytes); },
        [](Pairing_wire_request const& request) { return encode_pairing_request(request); });
    return 0;
}
