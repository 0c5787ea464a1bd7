#pragma once

// The inputs of the frame fuzzer: an 8-byte header that chooses the frame's pixel format, size,
// first-plane stride and scan-line direction, followed by the bytes of its first plane. The
// plane's mapping reports exactly those bytes, however many the geometry asks for; behind them
// every plane has room for whatever Qt's own conversion reads, so only the code under test can
// read past what a mapping reports.
#include "mobile/src/tests/test_video_frames.h"

#include <QByteArray>
#include <QVideoFrame>
#include <QVideoFrameFormat>

#include <algorithm>
#include <array>
#include <cstdint>
#include <optional>

namespace corvantic_mobile::fuzz {

inline constexpr std::array<QVideoFrameFormat::PixelFormat, 20> k_frame_formats = {
    QVideoFrameFormat::Format_NV12,
    QVideoFrameFormat::Format_NV21,
    QVideoFrameFormat::Format_YUV420P,
    QVideoFrameFormat::Format_YUV422P,
    QVideoFrameFormat::Format_YV12,
    QVideoFrameFormat::Format_IMC1,
    QVideoFrameFormat::Format_IMC2,
    QVideoFrameFormat::Format_IMC3,
    QVideoFrameFormat::Format_IMC4,
    QVideoFrameFormat::Format_Y8,
    QVideoFrameFormat::Format_UYVY,
    QVideoFrameFormat::Format_YUYV,
    QVideoFrameFormat::Format_Y16,
    QVideoFrameFormat::Format_P010,
    QVideoFrameFormat::Format_RGBX8888,
    QVideoFrameFormat::Format_BGRA8888,
    QVideoFrameFormat::Format_ARGB8888,
    QVideoFrameFormat::Format_XBGR8888,
    QVideoFrameFormat::Format_AYUV,
    QVideoFrameFormat::Format_YUV420P10,
};

inline constexpr qsizetype k_header_bytes = 8;
// Frames up to 4,097 pixels a side, but of at most this many pixels, so that a run stays fast.
inline constexpr int k_pixel_limit = 1 << 20;

struct Frame_input {
    QVideoFrameFormat::PixelFormat format = QVideoFrameFormat::Format_Invalid;
    int width = 0;
    int height = 0;
    int stride = 0;
    QVideoFrameFormat::Direction direction = QVideoFrameFormat::TopToBottom;
    QByteArray plane;
};

inline std::uint16_t read_u16(QByteArray const& bytes, qsizetype at)
{
    return static_cast<std::uint16_t>(
        static_cast<std::uint8_t>(bytes[at]) | static_cast<std::uint8_t>(bytes[at + 1]) << 8);
}

[[nodiscard]] inline std::optional<Frame_input> read_frame_input(QByteArray const& bytes)
{
    if (bytes.size() < k_header_bytes)
        return std::nullopt;
    Frame_input input;
    input.format = k_frame_formats[static_cast<std::uint8_t>(bytes[0]) % k_frame_formats.size()];
    input.width = 1 + read_u16(bytes, 1) % 4097;
    input.height =
        std::max(1, std::min(1 + read_u16(bytes, 3) % 4097, k_pixel_limit / input.width));
    // Strides from none to well past a row of the widest pixels.
    input.stride = read_u16(bytes, 5) % (4 * input.width + 65);
    input.direction = (static_cast<std::uint8_t>(bytes[7]) & 1) != 0
        ? QVideoFrameFormat::BottomToTop
        : QVideoFrameFormat::TopToBottom;
    input.plane = bytes.mid(k_header_bytes);
    return input;
}

[[nodiscard]] inline QByteArray write_frame_input(int format_index, int width, int height,
    int stride, bool bottom_to_top, QByteArray const& plane)
{
    QByteArray bytes(k_header_bytes, '\0');
    auto const put = [&](qsizetype at, int value) {
        bytes[at] = static_cast<char>(value & 0xff);
        bytes[at + 1] = static_cast<char>((value >> 8) & 0xff);
    };
    bytes[0] = static_cast<char>(format_index);
    put(1, width - 1);
    put(3, height - 1);
    put(5, stride);
    bytes[7] = bottom_to_top ? '\1' : '\0';
    return bytes + plane;
}

// The frame of an input: three planes with the input's stride (the others with the same), the
// first holding the input's bytes and reporting only them.
[[nodiscard]] inline QVideoFrame frame_of_input(Frame_input const& input)
{
    qsizetype const row = std::max<qsizetype>(input.stride, qsizetype { 8 } * input.width);
    qsizetype const room = row * input.height + 4096;
    QList<corvantic::testing::Video_plane> planes;
    for (int i = 0; i < 3; ++i)
        planes.append({ QByteArray(room, '\x80'), input.stride, -1 });
    qsizetype const given = std::min(room, input.plane.size());
    std::copy_n(input.plane.constData(), given, planes[0].bytes.data());
    planes[0].reported_bytes = static_cast<int>(given);
    return corvantic::testing::video_frame(
        QSize(input.width, input.height), input.format, std::move(planes), {}, input.direction);
}

} // namespace corvantic_mobile::fuzz
