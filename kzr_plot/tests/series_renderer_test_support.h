/*
 * Turns short lists of samples into series builders and draws them into a texture that a test can
 * read back as an image. series_of joins source_of and sample_policy into one builder, while
 * Rhi_frames::create sets up a backend and its target. A caller takes a frame from context and
 * hands it to run, which goes through run_frame. Frames point at the layout inside the Rhi_frames
 * object, so that object must outlive them.
 */
#pragma once

// Frames of the series renderer on a real QRhi: one offscreen frame per call, with the renderer's
// preparation before the pass and its recording inside it, optionally read back.

#include "kzr/plot/series_renderer.h"

#include <QImage>
#include <QOffscreenSurface>
#include <QtGui/qtguiglobal.h>
#if QT_CONFIG(vulkan)
#include <QVulkanInstance>
#endif

#include <glm/gtc/matrix_transform.hpp>
#include <glm/mat4x4.hpp>
#include <memory>
#include <rhi/qrhi.h>
#include <vector>

namespace kzr::plot::test {

struct Sample {
    long long t = 0;
    float v = 0.0f;
};

// Built from member pointers and then erased, so the result no longer names Sample; the data it
// reads must still be laid out as Samples.
inline Data_access_policy sample_policy()
{
    return make_access_policy(&Sample::t, &Sample::v).erase();
}

inline std::shared_ptr<Vector_data_source<Sample>> source_of(std::vector<Sample> samples)
{
    auto source = std::make_shared<Vector_data_source<Sample>>();
    source->set_data(std::move(samples));
    return source;
}

inline Rhi_series_builder series_of(std::vector<Sample> samples, Display_style style)
{
    Rhi_series_builder builder;
    builder.style(style).data_source(source_of(std::move(samples))).access(sample_policy());
    return builder;
}

class Rhi_frames {
public:
    // Null when the backend cannot be created here.
    static std::unique_ptr<Rhi_frames> create(QRhi::Implementation backend, QSize size)
    {
        auto frames = std::unique_ptr<Rhi_frames>(new Rhi_frames(size));
        if (backend == QRhi::OpenGLES2) {
            // The series shaders come as GLSL 330 and 410: a core context.
            QSurfaceFormat format;
            format.setVersion(4, 1);
            format.setProfile(QSurfaceFormat::CoreProfile);
            // The object owns the surface because QRhi gets just a raw pointer and needs it for
            // its whole life.
            frames->m_surface.reset(QRhiGles2InitParams::newFallbackSurface(format));
            QRhiGles2InitParams params;
            params.format = format;
            params.fallbackSurface = frames->m_surface.get();
            frames->m_rhi.reset(QRhi::create(QRhi::OpenGLES2, &params));
#if QT_CONFIG(vulkan)
        } else if (backend == QRhi::Vulkan) {
            frames->m_vulkan = std::make_unique<QVulkanInstance>();
            frames->m_vulkan->setExtensions(QRhiVulkanInitParams::preferredInstanceExtensions());
            if (!frames->m_vulkan->create())
                return nullptr;
            QRhiVulkanInitParams params;
            params.inst = frames->m_vulkan.get();
            frames->m_rhi.reset(QRhi::create(QRhi::Vulkan, &params));
#endif
        } else if (backend == QRhi::Null) {
            QRhiNullInitParams params;
            frames->m_rhi.reset(QRhi::create(QRhi::Null, &params));
        }
        // Catches a failed QRhi::create as well as a backend without a branch above, such as
        // Vulkan in a build whose Qt lacks it.
        if (!frames->m_rhi)
            return nullptr;
        if (!frames->make_target())
            return nullptr;
        return frames;
    }

    // Resources must go before the QRhi that made them, and the QRhi before its Vulkan instance.
    // m_surface follows after this body, with the members. A failed create() also ends here, with
    // some pointers still null.
    ~Rhi_frames()
    {
        m_pass.reset();
        m_target.reset();
        m_texture.reset();
        m_rhi.reset();
#if QT_CONFIG(vulkan)
        m_vulkan.reset();
#endif
    }

    [[nodiscard]] QRhi* rhi() const { return m_rhi.get(); }
    [[nodiscard]] QRhiTextureRenderTarget* target() const { return m_target.get(); }
    [[nodiscard]] QSize size() const { return m_size; }

    // A context over the whole target as the plot area, values 0..1 over [t_min, t_max].
    frame_context_t context(std::int64_t t_min, std::int64_t t_max) const
    {
        frame_context_t frame;
        // A pointer, not a copy: a later set_plot_area also shows in contexts handed out earlier.
        frame.layout = &m_layout;
        frame.t_min = t_min;
        frame.t_max = t_max;
        frame.t_available_min = t_min;
        frame.t_available_max = t_max;
        frame.v_min = 0.0f;
        frame.v_max = 1.0f;
        frame.preview_v_min = 0.0f;
        frame.preview_v_max = 1.0f;
        frame.width = m_size.width();
        frame.height = m_size.height();
        glm::mat4 correction;
        QMatrix4x4 const corr = m_rhi->clipSpaceCorrMatrix();
        // glm indexes by column first and QMatrix4x4 by row first, hence the swapped indices.
        for (int column = 0; column < 4; ++column) {
            for (int row = 0; row < 4; ++row)
                correction[column][row] = corr(row, column);
        }
        // Bottom and top are swapped so y grows downwards in pixels: on a 200x100 target, (0, 0)
        // maps to (-1, 1) and (200, 100) to (1, -1), before the backend's correction.
        frame.pmv = correction
            * glm::ortho(0.0f, float(m_size.width()), float(m_size.height()), 0.0f, -1.0f, 1.0f);
        return frame;
    }

    // Changes the layout only; the target, the viewport and the projection keep the full size.
    void set_plot_area(double width, double height)
    {
        m_layout.usable_width = width;
        m_layout.usable_height = height;
    }

    // One frame; with image set, the target as drawn, top row first.
    void run(Series_renderer& renderer, frame_context_t frame, detail::series_map_t const& series,
        QImage* image = nullptr)
    {
        run_frame(
            frame, [&](frame_context_t const& f) { renderer.prepare(f, series); },
            [&](frame_context_t const& f) { renderer.render(f, series); }, image);
    }

    // One frame of any render-thread part: prepare before the pass, record inside it.
    template <typename Prepare, typename Record>
    void run_frame(frame_context_t frame, Prepare prepare, Record record, QImage* image = nullptr)
    {
        QRhiCommandBuffer* cb = nullptr;
        // On failure neither callback runs and the image stays as the caller passed it.
        if (m_rhi->beginOffscreenFrame(&cb) != QRhi::FrameOpSuccess)
            return;
        QRhiResourceUpdateBatch* updates = m_rhi->nextResourceUpdateBatch();
        frame.rhi = m_rhi.get();
        frame.command_buffer = cb;
        frame.render_target = m_target.get();
        frame.resource_updates = updates;
        prepare(frame);
        // beginPass takes over the batch and carries out its uploads before drawing, so prepare
        // has to fill it first.
        cb->beginPass(m_target.get(), QColor(0, 0, 0, 255), { 1.0f, 0 }, updates);
        // The frame renderer's part: the pass covers the whole target.
        cb->setViewport(QRhiViewport(0, 0, float(m_size.width()), float(m_size.height())));
        record(frame);
        QRhiReadbackResult readback;
        QRhiResourceUpdateBatch* after = nullptr;
        if (image) {
            after = m_rhi->nextResourceUpdateBatch();
            after->readBackTexture({ m_texture.get() }, &readback);
        }
        cb->endPass(after);
        // Submits the frame and waits for it, so the local readback is filled once this returns.
        m_rhi->endOffscreenFrame();
        if (image) {
            // This image merely wraps the readback bytes, which die with this call, so the caller
            // is given a separate one. Backends with y up in the framebuffer deliver the bottom
            // row first and need the flip.
            QImage const read(reinterpret_cast<uchar const*>(readback.data.constData()),
                readback.pixelSize.width(), readback.pixelSize.height(), QImage::Format_RGBA8888);
            *image = m_rhi->isYUpInFramebuffer() ? read.mirrored() : read.copy();
        }
    }

private:
    explicit Rhi_frames(QSize size)
        : m_size(size)
    {
        m_layout.usable_width = size.width();
        m_layout.usable_height = size.height();
    }

    bool make_target()
    {
        // UsedAsTransferSource is what permits readBackTexture in run_frame.
        m_texture.reset(m_rhi->newTexture(QRhiTexture::RGBA8, m_size, 1,
            QRhiTexture::RenderTarget | QRhiTexture::UsedAsTransferSource));
        if (!m_texture->create())
            return false;
        m_target.reset(m_rhi->newTextureRenderTarget({ m_texture.get() }));
        // The descriptor is derived from the target and must be set on it before create().
        m_pass.reset(m_target->newCompatibleRenderPassDescriptor());
        m_target->setRenderPassDescriptor(m_pass.get());
        return m_target->create();
    }

    QSize m_size;
    frame_layout_result_t m_layout;
    std::unique_ptr<QOffscreenSurface> m_surface;
#if QT_CONFIG(vulkan)
    std::unique_ptr<QVulkanInstance> m_vulkan;
#endif
    std::unique_ptr<QRhi> m_rhi;
    std::unique_ptr<QRhiTexture> m_texture;
    std::unique_ptr<QRhiTextureRenderTarget> m_target;
    std::unique_ptr<QRhiRenderPassDescriptor> m_pass;
};

} // namespace kzr::plot::test
