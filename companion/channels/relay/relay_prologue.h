#pragma once

#include <QByteArray>
#include <QByteArrayView>
#include <QStringView>

#include <cstdint>

namespace corvantic::companion {

// The bytes both ends give their Noise handshake as prologue. They bind the handshake to the
// carrier and promotion formats, the pairing binding, the relay environment and the route, so
// a peer on another route or binding fails the handshake. Empty when the label is longer than
// 65,535 bytes of UTF-8.
[[nodiscard]] QByteArray relay_handshake_prologue(
    QStringView binding_label, std::int32_t environment, QByteArrayView route_id);

} // namespace corvantic::companion
