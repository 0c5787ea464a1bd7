/*
 * Renders one frame into an RGBA8 texture and hands its pixels back as a QImage, so that a test
 * can check what a renderer drew. A test builds the target, checks ready(), then calls run() with
 * two callbacks that share one frame_t. The frame is offscreen, so ending it waits for the GPU and
 * the pixels are there when run() returns.
 */
#pragma once

// One offscreen colour target on a QRhi and a whole frame on it: prepare into the pass's update
// batch, record inside the pass, and read the target back (top row first).

#include "kzr/msdf_text/rhi/text_renderer.h"

#include <QImage>

#include <functional>
#include <memory>
#include <rhi/qrhi.h>

namespace kzr::msdf_text::test {

class Offscreen_target {
public:
    // Either create() can fail and leave m_ready false; after a failed texture there is no render
    // target at all, so run() needs ready() to be true.
    Offscreen_target(QRhi* rhi, QSize size)
        : m_rhi(rhi)
    {
        m_texture.reset(rhi->newTexture(QRhiTexture::RGBA8, size, 1,
            QRhiTexture::RenderTarget | QRhiTexture::UsedAsTransferSource));
        if (!m_texture->create())
            return;
        m_target.reset(rhi->newTextureRenderTarget({ m_texture.get() }));
        m_pass.reset(m_target->newCompatibleRenderPassDescriptor());
        // The descriptor has to be set before the render target is created.
        m_target->setRenderPassDescriptor(m_pass.get());
        m_ready = m_target->create();
    }

    [[nodiscard]] bool ready() const { return m_ready; }
    [[nodiscard]] QRhiTextureRenderTarget* target() const { return m_target.get(); }

    struct frame_outcome_t {
        rhi::text_result_t prepared;
        rhi::text_result_t recorded;
        QImage image;
    };

    // prepare() returns what the renderer's prepare said; record() what its recording said.
    frame_outcome_t run(const std::function<rhi::text_result_t(const rhi::frame_t&)>& prepare,
        const std::function<rhi::text_result_t(const rhi::frame_t&)>& record,
        QColor clear = Qt::black)
    {
        frame_outcome_t outcome;
        QRhiCommandBuffer* cb = nullptr;
        // Without a frame neither callback runs, and the caller gets a default outcome with a null
        // image.
        if (m_rhi->beginOffscreenFrame(&cb) != QRhi::FrameOpSuccess)
            return outcome;
        rhi::frame_t frame { m_rhi, cb, m_target.get(), m_rhi->nextResourceUpdateBatch() };
        outcome.prepared = prepare(frame);
        cb->beginPass(m_target.get(), clear, { 1.0f, 0 }, frame.updates);
        const QSize size = m_texture->pixelSize();
        cb->setViewport({ 0, 0, float(size.width()), float(size.height()) });
        // beginPass() has taken the batch over, so record() must not see it any more.
        frame.updates = nullptr;
        outcome.recorded = record(frame);
        QRhiReadbackResult readback;
        QRhiResourceUpdateBatch* after = m_rhi->nextResourceUpdateBatch();
        after->readBackTexture({ m_texture.get() }, &readback);
        cb->endPass(after);
        m_rhi->endOffscreenFrame();
        // RGBA8 takes four bytes a pixel: 64 by 32 needs 8192. A shorter readback leaves the image
        // null.
        if (readback.data.size() >= size.width() * size.height() * 4) {
            QImage image(reinterpret_cast<const uchar*>(readback.data.constData()), size.width(),
                size.height(), QImage::Format_RGBA8888);
            // The QImage above only borrows the readback's bytes, which die with this call; both
            // branches return pixels of their own.
            outcome.image = m_rhi->isYUpInFramebuffer() ? image.mirrored() : image.copy();
        }
        return outcome;
    }

private:
    QRhi* m_rhi = nullptr;
    // Members are destroyed in reverse order, so the render target goes before the texture it
    // draws into.
    std::unique_ptr<QRhiTexture> m_texture;
    std::unique_ptr<QRhiTextureRenderTarget> m_target;
    std::unique_ptr<QRhiRenderPassDescriptor> m_pass;
    bool m_ready = false;
};

} // namespace kzr::msdf_text::test
