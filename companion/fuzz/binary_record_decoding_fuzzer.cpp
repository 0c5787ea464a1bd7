// Decodes binary application records framed around the input, so that the fuzzer spends its time
// on the JSON and attachment rules inside well-formed headers, with a few framing faults mixed in.
//
// Input: one byte of flags, three bytes of attachment length (big-endian, taken modulo the record
// bound, so that even a short JSON text can make a record of the bound and past it), then the
// JSON text.
#include "companion/fuzz/decode_oracle.h"
#include "companion/protocol/binary_application_record.h"

#include <QtEndian>

#include <cstddef>
#include <cstdint>

namespace {

enum Flag : std::uint8_t {
    wrong_version = 1,
    json_length_one_more = 2,
    trailing_byte = 4,
};

constexpr auto attachment_length_modulus =
    static_cast<std::uint32_t>(corvantic::companion::maximum_binary_application_record_bytes);

// Attachments are opaque to the decoder; one fixed pattern serves every length.
QByteArrayView attachment(std::uint32_t length)
{
    static QByteArray const pattern = [] {
        QByteArray bytes(attachment_length_modulus, '\0');
        for (qsizetype i = 0; i < bytes.size(); ++i)
            bytes[i] = static_cast<char>(i * 131 + 7);
        return bytes;
    }();
    return QByteArrayView(pattern).first(length);
}

QByteArray framed(std::uint8_t const* data, std::size_t size)
{
    std::uint8_t const flags = data[0];
    std::uint32_t const attachment_length =
        ((std::uint32_t { data[1] } << 16) | (std::uint32_t { data[2] } << 8) | data[3])
        % attachment_length_modulus;
    QByteArray const json(
        reinterpret_cast<char const*>(data + 4), static_cast<qsizetype>(size - 4));

    QByteArray bytes("CCBE", 4);
    char field[4];
    std::uint32_t const header[] = {
        (flags & wrong_version) ? 2u : 1u,
        static_cast<std::uint32_t>(json.size()) + ((flags & json_length_one_more) ? 1u : 0u),
        attachment_length,
    };
    for (std::uint32_t value : header) {
        qToBigEndian(value, field);
        bytes.append(field, 4);
    }
    bytes += json;
    bytes += attachment(attachment_length);
    if (flags & trailing_byte)
        bytes += 'x';
    return bytes;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size)
{
    if (size < 4)
        return 0;
    QByteArray const input = framed(data, size);
    (void)corvantic::companion::fuzz::decode_and_check(input);
    return 0;
}
