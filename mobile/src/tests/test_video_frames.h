#pragma once

// Camera frames built in memory: a video buffer whose planes, strides and reported plane sizes a
// test chooses, and frames of the common camera formats drawn from a grayscale picture.
#include <QAbstractVideoBuffer>
#include <QByteArray>
#include <QImage>
#include <QList>
#include <QVideoFrame>
#include <QVideoFrameFormat>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>

namespace corvantic::testing {

struct Video_plane {
    QByteArray bytes;
    int stride = 0;
    int reported_bytes = -1; // what the mapping reports as the plane's size; -1 is bytes.size()
};

// How often a frame's buffer was mapped and unmapped. A closed gate holds every mapping (on the
// thread that maps) until the test opens it, so a test can keep a decode running.
struct Map_counts {
    std::atomic<int> maps { 0 };
    std::atomic<int> unmaps { 0 };

    void close_gate()
    {
        std::lock_guard const lock(mutex);
        gate_open = false;
    }
    void open_gate()
    {
        {
            std::lock_guard const lock(mutex);
            gate_open = true;
        }
        opened.notify_all();
    }
    void pass_gate()
    {
        std::unique_lock lock(mutex);
        opened.wait(lock, [this] { return gate_open; });
    }

    std::mutex mutex;
    std::condition_variable opened;
    bool gate_open = true;
};

class Test_video_buffer : public QAbstractVideoBuffer {
public:
    Test_video_buffer(QVideoFrameFormat format, QList<Video_plane> planes,
        std::shared_ptr<Map_counts> counts = {})
        : m_format(std::move(format))
        , m_planes(std::move(planes))
        , m_counts(std::move(counts))
    {
    }

    MapData map(QVideoFrame::MapMode) override
    {
        if (m_counts) {
            ++m_counts->maps;
            m_counts->pass_gate();
        }
        MapData data;
        data.planeCount = static_cast<int>(std::min<qsizetype>(m_planes.size(), 4));
        for (int i = 0; i < data.planeCount; ++i) {
            Video_plane& plane = m_planes[i];
            data.bytesPerLine[i] = plane.stride;
            data.data[i] = reinterpret_cast<uchar*>(plane.bytes.data());
            data.dataSize[i] = plane.reported_bytes >= 0 ? plane.reported_bytes
                                                         : static_cast<int>(plane.bytes.size());
        }
        return data;
    }

    void unmap() override
    {
        if (m_counts)
            ++m_counts->unmaps;
    }

    QVideoFrameFormat format() const override { return m_format; }

private:
    QVideoFrameFormat m_format;
    QList<Video_plane> m_planes;
    std::shared_ptr<Map_counts> m_counts;
};

inline QVideoFrame video_frame(QSize size, QVideoFrameFormat::PixelFormat pixel_format,
    QList<Video_plane> planes, std::shared_ptr<Map_counts> counts = {},
    QVideoFrameFormat::Direction direction = QVideoFrameFormat::TopToBottom)
{
    QVideoFrameFormat format(size, pixel_format);
    format.setScanLineDirection(direction);
    return QVideoFrame(
        std::make_unique<Test_video_buffer>(format, std::move(planes), std::move(counts)));
}

// A frame's layout beyond its format: padding at the end of each luma (or packed) row, and how
// many bytes short of its real size the first plane claims to be.
struct Frame_layout {
    int row_padding = 0;
    int plane_shortfall = 0;
    QVideoFrameFormat::Direction direction = QVideoFrameFormat::TopToBottom;
};

// A frame of `format` whose luma is the picture (grayscale, even width and height) and whose
// chroma is neutral. With BottomToTop the rows are stored bottom row first, so that the frame
// still shows the picture upright. Supports the planar formats with a full-size luma plane,
// UYVY, YUYV, Y16 and the 32-bit RGB formats.
inline QVideoFrame frame_of(QImage const& picture, QVideoFrameFormat::PixelFormat format,
    Frame_layout layout = {}, std::shared_ptr<Map_counts> counts = {})
{
    QImage const gray = picture.convertToFormat(QImage::Format_Grayscale8);
    int const width = gray.width();
    int const height = gray.height();
    bool const flipped = layout.direction == QVideoFrameFormat::BottomToTop;
    auto const luma = [&](int x, int row) {
        return gray.constScanLine(flipped ? height - 1 - row : row)[x];
    };

    int bytes_per_pixel = 1;
    switch (format) {
    case QVideoFrameFormat::Format_UYVY:
    case QVideoFrameFormat::Format_YUYV:
    case QVideoFrameFormat::Format_Y16:
        bytes_per_pixel = 2;
        break;
    case QVideoFrameFormat::Format_RGBX8888:
    case QVideoFrameFormat::Format_BGRX8888:
    case QVideoFrameFormat::Format_XRGB8888:
    case QVideoFrameFormat::Format_RGBA8888:
    case QVideoFrameFormat::Format_BGRA8888:
        bytes_per_pixel = 4;
        break;
    default:
        break;
    }
    int const stride = width * bytes_per_pixel + layout.row_padding;
    Video_plane first { QByteArray(qsizetype(stride) * height, '\x5a'), stride, -1 };
    for (int row = 0; row < height; ++row) {
        uchar* const line = reinterpret_cast<uchar*>(first.bytes.data()) + qsizetype(row) * stride;
        for (int x = 0; x < width; ++x) {
            uchar const y = luma(x, row);
            switch (format) {
            case QVideoFrameFormat::Format_UYVY:
                line[2 * x] = 128;
                line[2 * x + 1] = y;
                break;
            case QVideoFrameFormat::Format_YUYV:
                line[2 * x] = y;
                line[2 * x + 1] = 128;
                break;
            case QVideoFrameFormat::Format_Y16:
                line[2 * x] = static_cast<uchar>(x * 7); // low byte: noise below the luma
                line[2 * x + 1] = y;
                break;
            default:
                if (bytes_per_pixel == 4)
                    std::fill_n(line + 4 * x, 4, y);
                else
                    line[x] = y;
                break;
            }
        }
    }
    first.reported_bytes = static_cast<int>(first.bytes.size()) - layout.plane_shortfall;

    QList<Video_plane> planes { first };
    int const chroma_height = height / 2;
    switch (format) {
    case QVideoFrameFormat::Format_NV12:
    case QVideoFrameFormat::Format_NV21:
        planes.append({ QByteArray(qsizetype(stride) * chroma_height, '\x80'), stride, -1 });
        break;
    case QVideoFrameFormat::Format_YUV420P:
    case QVideoFrameFormat::Format_YV12: {
        int const chroma_stride = stride / 2;
        planes.append(
            { QByteArray(qsizetype(chroma_stride) * chroma_height, '\x80'), chroma_stride, -1 });
        planes.append(
            { QByteArray(qsizetype(chroma_stride) * chroma_height, '\x80'), chroma_stride, -1 });
        break;
    }
    case QVideoFrameFormat::Format_YUV422P: {
        int const chroma_stride = stride / 2;
        planes.append({ QByteArray(qsizetype(chroma_stride) * height, '\x80'), chroma_stride, -1 });
        planes.append({ QByteArray(qsizetype(chroma_stride) * height, '\x80'), chroma_stride, -1 });
        break;
    }
    default:
        break;
    }
    return video_frame(gray.size(), format, std::move(planes), std::move(counts), layout.direction);
}

} // namespace corvantic::testing
