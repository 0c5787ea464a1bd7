/*
 * Builds the byte string both peers must reproduce exactly: a fixed header, three length-prefixed
 * labels, one environment byte, the route id and a fixed trailer. Changing the order, a prefix or
 * a constant makes the handshake fail against a peer that still uses the old bytes.
 */
#include "companion/channels/relay/relay_prologue.h"

#include <QtEndian>

#include <limits>

namespace corvantic::companion {

namespace {

// Constants of the relay protocol: every installation must use these very bytes.
constexpr char prologue_header[8] = { 'K', 'Z', 'P', '1', 0x00, 0x01, 0x00, 0x00 };
constexpr char carrier_label[] = "kzr.carrier.v001"; // 16 bytes
constexpr char promotion_label[] = "kzr.promotion.v001"; // 18 bytes
constexpr char prologue_trailer[2] = { 0x00, 0x01 };

static_assert(sizeof carrier_label - 1 == 16);
static_assert(sizeof promotion_label - 1 == 18);

// The size must fit in 16 bits, as the cast would cut a longer one. The constant labels have 16
// and 18 bytes, and the binding label is checked before it gets here.
void append_length_prefixed(QByteArray& prologue, QByteArrayView bytes)
{
    char length[2];
    qToBigEndian<std::uint16_t>(static_cast<std::uint16_t>(bytes.size()), length);
    prologue.append(length, 2);
    prologue.append(bytes);
}

} // namespace

QByteArray relay_handshake_prologue(
    QStringView binding_label, std::int32_t environment, QByteArrayView route_id)
{
    QByteArray const label = binding_label.toUtf8();
    if (label.size() > std::numeric_limits<std::uint16_t>::max())
        return {};
    QByteArray prologue;
    prologue.reserve(sizeof prologue_header + 2 + 16 + 2 + 18 + 2 + label.size() + 1
        + route_id.size() + sizeof prologue_trailer);
    prologue.append(prologue_header, sizeof prologue_header);
    append_length_prefixed(prologue, QByteArrayView(carrier_label, sizeof carrier_label - 1));
    append_length_prefixed(prologue, QByteArrayView(promotion_label, sizeof promotion_label - 1));
    append_length_prefixed(prologue, label);
    // Only the low byte is kept, which is enough for the valid values 1 and 2.
    prologue.append(static_cast<char>(environment));
    prologue.append(route_id);
    prologue.append(prologue_trailer, sizeof prologue_trailer);
    return prologue;
}

} // namespace corvantic::companion
