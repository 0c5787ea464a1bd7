// Reads arbitrary bytes as a locator query and as a locator reply. Whatever decodes must encode
// again, decode to the same record and encode to the same bytes; an input already in the written
// form (compact, unescaped, members in name order) must come back byte for byte.
#include "companion/fuzz/fuzz_checks.h"
#include "companion/locator/locator_datagrams.h"

#include <QByteArrayView>

#include <array>
#include <cstdint>
#include <cstdlib>
#include <span>

namespace {

using namespace corvantic::companion;
using fuzz::fuzz_input;
using fuzz::require;

template <typename T> void require_consistent(Locator_result<T> const& result, qsizetype size)
{
    require(result.value.has_value() == (result.error.code == Locator_error_code::none));
    // A failure always says why; its field may be empty, for a member named "".
    if (result.ok())
        require(result.error == Locator_error{});
    else
        require(!result.error.message.isEmpty());
    if (size > maximum_locator_datagram_bytes)
        require(result.error.code == Locator_error_code::datagram_too_large);
}

// Compact and unescaped, with every member once and in ascending name order.
bool is_written_form(QByteArray const& input, std::span<char const* const> names)
{
    for (char const c : input) {
        if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\\')
            return false;
    }
    qsizetype previous = -1;
    for (char const* name : names) {
        qsizetype const at = input.indexOf(QByteArray("\"") + name + "\":");
        if (at <= previous)
            return false;
        previous = at;
    }
    return true;
}

template <typename Record, typename Encode, typename Decode>
void require_round_trip(QByteArray const& input, Record const& record, Encode encode, Decode decode,
                        std::span<char const* const> names)
{
    Locator_error error;
    QByteArray const encoded = encode(record, &error);
    require(error.ok() && !encoded.isEmpty());
    auto const again = decode(encoded);
    require(again.ok() && *again.value == record);
    require(encode(*again.value, nullptr) == encoded);
    if (is_written_form(input, names))
        require(encoded == input);
}

constexpr std::array<char const*, 4> query_names{"installation_id", "locator_version", "nonce",
                                                 "type"};
constexpr std::array<char const*, 5> reply_names{"installation_id", "locator_version", "nonce",
                                                 "type", "wss_port"};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size)
{
    QByteArray const input = fuzz_input(data, size);
    auto const query = decode_locator_query(input);
    auto const reply = decode_locator_reply(input);
    require_consistent(query, input.size());
    require_consistent(reply, input.size());
    require(!(query.ok() && reply.ok())); // the type tells them apart
    if (query.ok())
        require_round_trip(input, *query.value, encode_locator_query, decode_locator_query,
                           query_names);
    if (reply.ok())
        require_round_trip(input, *reply.value, encode_locator_reply, decode_locator_reply,
                           reply_names);
    return 0;
}
