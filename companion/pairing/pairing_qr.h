#pragma once

#include <QByteArray>
#include <QImage>
#include <QString>

#include <cstdint>
#include <optional>

// The pairing code as a QR image: what a camera image carries, and the phone's encoder, which
// only checks a payload because the phone never draws a code.
namespace corvantic::companion {

// Payloads of 1 to this many bytes fit a pairing QR code; the first refused size is one more.
inline constexpr qsizetype k_pairing_qr_capacity_bytes = 2329;

struct Pairing_qr_error {
    enum : std::int32_t {
        none = 0,
        empty_payload = 1,
        payload_too_large = 2,
        creation_unavailable = 3,
        invalid_image = 4,
        not_decoded = 5,
    };

    std::int32_t code = none;
    QString message; // empty with `none`
};

// The raw bytes of the one QR Code in the image. `error`, when given, is always overwritten.
[[nodiscard]] std::optional<QByteArray> decode_pairing_qr(
    QImage const& image, Pairing_qr_error* error);

// Always a null image; `error` says whether the payload would have fitted.
[[nodiscard]] QImage encode_pairing_qr(QByteArray const& payload, Pairing_qr_error* error);

} // namespace corvantic::companion
