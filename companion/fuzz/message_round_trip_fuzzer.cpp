// Every message the decoder admits must encode again, and that encoding must decode to an equal
// message; the certified fast path must write the same bytes as the full encoder.
#include "companion/fuzz/decode_oracle.h"
#include "companion/protocol/message_encoding.h"
#include "companion/protocol/vocabularies.h"

#include <cstddef>
#include <cstdint>

namespace {

using namespace corvantic::companion;
using fuzz::fuzz_input;
using fuzz::require;

// The only refusals a received message may meet when it is sent back: its text can grow (an
// exponent read as 1e22 is written 1e+22), and a sender may not write an integral number beyond
// the signed 64-bit range (1e300), which a receiver still reads as a finite JSON number.
bool is_tolerated_refusal(Protocol_error const& error)
{
    if (error.code == Protocol_error_code::message_too_large && error.field == u"message")
        return true;
    return error.code == Protocol_error_code::field_out_of_range && error.field == u"message"
        && error.message == u"JSON integer is outside the signed 64-bit range";
}

void check_certified(
    Companion_message const& message, QByteArray const& bytes, std::int64_t json_values)
{
    Protocol_error error;
    auto const values = static_cast<std::uint64_t>(json_values);
    if (auto const* part = std::get_if<Snapshot_part_message>(&message)) {
        QByteArray const certified =
            encode_message(Validated_companion_snapshot_part(*part, bytes.size(), values), &error);
        require(error.ok() && certified == bytes);
    } else if (auto const* event = std::get_if<Event_message>(&message)) {
        Message_size_class const size_class = event_message_size_class(QStringView(event->name));
        QByteArray const certified = encode_message(
            Validated_companion_event(*event, bytes.size(), values, size_class), &error);
        require(error.ok() && certified == bytes);
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size)
{
    QByteArray const input = fuzz_input(data, size);
    std::optional<Companion_message> const decoded = fuzz::decode_and_check(input);
    if (!decoded)
        return 0;

    Protocol_error error;
    QByteArray const bytes = encode_message(*decoded, &error);
    require(validate_message(*decoded) == error);
    if (!error.ok()) {
        require(bytes.isEmpty() && is_tolerated_refusal(error));
        return 0;
    }
    Decode_result const again = decode_message(bytes, Message_size_class::large);
    require(again.error.ok() && *again.message == *decoded);
    require(encode_message(*again.message, nullptr) == bytes);
    check_certified(*decoded, bytes, again.admitted_json_values);
    return 0;
}
