#pragma once

// How the canvas event fuzzers split one input into the values they decode; the seed writer
// builds its seeds the same way.
#include <QByteArray>
#include <QtEndian>

#include <cstdint>
#include <optional>

namespace corvantic::companion::fuzz {

// Canvas payload input: a byte of negotiated versions (bit 0 content extent, 1 colour
// references, 2 viewport geometry, 3 wide styles, 4 presentation; bits 5 to 7 push one of
// them to 2), a big-endian 32-bit length of the payload JSON, the JSON and the frame bytes.
struct Payload_input {
    std::uint8_t versions = 0;
    QByteArray json;
    QByteArray frame;
};

[[nodiscard]] inline std::optional<Payload_input> split_payload_input(QByteArray const& input)
{
    if (input.size() < 5)
        return std::nullopt;
    auto const length = qFromBigEndian<quint32>(input.constData() + 1);
    if (length > static_cast<quint32>(input.size() - 5))
        return std::nullopt;
    return Payload_input { static_cast<std::uint8_t>(input[0]), input.mid(5, length),
        input.mid(5 + length) };
}

[[nodiscard]] inline QByteArray join_payload_input(Payload_input const& parts)
{
    QByteArray input(5, '\0');
    input[0] = static_cast<char>(parts.versions);
    qToBigEndian<quint32>(static_cast<quint32>(parts.json.size()), input.data() + 1);
    return input + parts.json + parts.frame;
}

// Small records input: a byte naming the record, two bytes of a big-endian row limit plus 16
// (for a placement: -16 to 65,519), then the JSON text of the value.
enum class Small_record : std::uint8_t {
    placement = 0,
    continuity = 1,
    mouse_source = 2,
    mouse_frame = 3,
    mouse_request = 4,
    mouse_result = 5,
    presentation = 6,
};
inline constexpr int small_record_kinds = 7;

[[nodiscard]] inline QByteArray small_record_input(
    Small_record kind, int row_limit, QByteArray const& json)
{
    QByteArray input(3, '\0');
    input[0] = static_cast<char>(kind);
    qToBigEndian<quint16>(static_cast<quint16>(row_limit + 16), input.data() + 1);
    return input + json;
}

[[nodiscard]] inline int small_record_row_limit(QByteArray const& input)
{
    return int(qFromBigEndian<quint16>(input.constData() + 1)) - 16;
}

} // namespace corvantic::companion::fuzz
