#pragma once

#include <QByteArray>
#include <QImage>
#include <QVideoFrame>

#include <optional>

// Camera frames to pairing payloads, run on a pool thread one frame at a time.
namespace corvantic_mobile {

// Frames are read only up to this many pixels a side.
inline constexpr int k_pairing_frame_side_limit = 4096;

// The frame's 8-bit luminance as a grayscale image of its size; null when the frame gives none.
// Planar and packed YUV formats are read straight from their luma samples; anything else, and
// any frame whose mapped planes are smaller than its geometry, goes through QVideoFrame's own
// conversion.
[[nodiscard]] QImage mobile_pairing_frame_luminance(QVideoFrame frame);

// The payload of the QR code in the frame. The frame is a copy that shares the camera's buffer
// and keeps it alive until the job ends; nothing of the GUI thread is touched.
[[nodiscard]] std::optional<QByteArray> decode_pairing_frame(QVideoFrame frame);

} // namespace corvantic_mobile
