/*
 * Draws queued text batches with QRhi. queue copies a batch's geometry and draw state into arrays,
 * prepare readies the atlas, buffers, bindings and pipelines and fills the frame's resource-update
 * batch, and record or record_draws writes the draws to the command buffer. Plain draws and styled
 * draws (LCD, glow or mask) have separate arrays, buffers and pipelines, while one list keeps
 * their common order. The first queued draw fixes the font until the queue is cleared. Queuing
 * after prepare calls for another prepare before recording.
 */
#include "kzr/msdf_text/rhi/text_renderer.h"

#include "kzr/msdf_text/detail/reserve_for_append.h"
#include "kzr/msdf_text/text_metrics.h"

#include <QFile>
#include <QImage>
#include <QMatrix4x4>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <new>
#include <rhi/qrhi.h>
#include <stdexcept>
#include <vector>

namespace kzr::msdf_text::rhi {

namespace {

// 64 + 16 + 4 bytes of data and 12 of padding make 96, a multiple of the 16-byte alignment a mat4
// or vec4 has in std140.
struct base_uniforms_t {
    float transform[16];
    float color[4];
    float px_range;
    float padding[3];
};
static_assert(sizeof(base_uniforms_t) == 96);

// The matrix and the colours fill 112 bytes, followed by six 4-byte scalars and 8 bytes of
// padding: 112 + 24 + 8 = 144.
struct styled_uniforms_t {
    float transform[16];
    float color[4];
    float glow_color[4];
    float background_color[4];
    float px_range;
    // target_height and framebuffer_y_up are left at zero by queue and filled in by prepare_kind,
    // where the render target and device are known.
    float target_height;
    float glow_radius;
    float lcd_subpixel_order;
    std::int32_t framebuffer_y_up;
    std::int32_t sdf_mask_enabled;
    float padding[2];
};
static_assert(sizeof(styled_uniforms_t) == 144);

// Takes position and UV bounds from text_vertex_t, drops its per-corner UV and adds the glyph's
// frame rectangle. The offsets 0, 8 and 24 are repeated in ensure_pipeline and have to change
// along with this layout.
struct styled_vertex_t {
    float position[2];
    float uv_bounds[4];
    float frame_rect[4];
};
static_assert(sizeof(styled_vertex_t) == 40);

// styled selects which arrays the entry refers to: draw_index is a position in styled_draws or
// base_draws, and first_index one in the matching index array. uniform_offset has no meaning until
// prepare has set it.
struct queued_draw_t {
    bool styled = false;
    std::uint32_t first_index = 0;
    std::uint32_t index_count = 0;
    std::size_t draw_index = 0;
    std::uint32_t uniform_offset = 0;
    clip_rect_t clip;
    bool glow_pass = false;
};

constexpr std::uint64_t k_u32_max = 4'294'967'295ULL;

bool unit_interval(float value)
{
    return std::isfinite(value) && value >= 0.0f && value <= 1.0f;
}

bool unit_color(const color4_t& color)
{
    return std::all_of(color.begin(), color.end(), unit_interval);
}

QShader load_shader(const char* name)
{
    QFile file(QStringLiteral(":/kzr_msdf_text/shaders/rhi/") + QLatin1StringView(name));
    // A resource that cannot be opened gives a default QShader, whose isValid() is false;
    // ensure_pipeline turns that into an error.
    if (!file.open(QIODevice::ReadOnly))
        return {};
    return QShader::fromSerialized(file.readAll());
}

text_result_t fail(text_error_t code, std::string_view message)
{
    return make_text_result(code, message);
}

// The messages of one kind of draw.
struct kind_messages_t {
    const char* geometry;
    const char* uniforms;
    const char* vertex_buffer;
    const char* index_buffer;
    const char* uniform_buffer;
    const char* shaders;
    const char* pipeline;
};

constexpr kind_messages_t k_base_messages { "prepared text geometry exceeds one QRhi buffer",
    "prepared text draw states exceed one QRhi uniform buffer",
    "text vertex buffer could not be created", "text index buffer could not be created",
    "text uniform buffer could not be created",
    "the compiled MSDF text shaders could not be loaded",
    "text graphics pipeline could not be created" };
constexpr kind_messages_t k_styled_messages {
    "prepared styled text geometry exceeds one QRhi buffer",
    "prepared styled draw states exceed one QRhi uniform buffer",
    "styled text vertex buffer could not be created",
    "styled text index buffer could not be created",
    "styled text uniform buffer could not be created",
    "the compiled styled MSDF text shaders could not be loaded",
    "styled text graphics pipeline could not be created"
};

} // namespace

// Holds two lifetimes side by side: the queue, which clear_frame empties, and the QRhi objects
// with their caches, which carry over from frame to frame until release drops them.
struct Text_renderer::Impl {
    // Owned QRhi resources and their caches of one kind of draw.
    struct Kind {
        std::unique_ptr<QRhiBuffer> vertex_buffer;
        std::unique_ptr<QRhiBuffer> index_buffer;
        std::unique_ptr<QRhiBuffer> uniform_buffer;
        std::unique_ptr<QRhiShaderResourceBindings> bindings;
        std::unique_ptr<QRhiGraphicsPipeline> pipeline;
        // What the pipeline was built for: the pass's serialised format and sample count.
        QVector<quint32> pass_format;
        int sample_count = 0;
        // Allocated bytes, which may exceed the bytes in use; ensure_buffer compares new needs
        // with these.
        std::uint64_t vertex_capacity = 0;
        std::uint64_t index_capacity = 0;
        std::uint64_t uniform_capacity = 0;
        QShader vertex_shader;
        QShader fragment_shader;
        // release leaves the shaders loaded, because a QShader is plain data that belongs to no
        // QRhi.
        bool shaders_loaded = false;

        void release()
        {
            // The pipeline and bindings go before the buffers they refer to.
            pipeline.reset();
            bindings.reset();
            vertex_buffer.reset();
            index_buffer.reset();
            uniform_buffer.reset();
            pass_format.clear();
            sample_count = 0;
            vertex_capacity = 0;
            index_capacity = 0;
            uniform_capacity = 0;
        }
    };

    // font is what set_font stored last. frame_font is what the queued draws were laid out with,
    // so a set_font in mid-frame does not disturb them.
    std::shared_ptr<const Font_snapshot> font;
    std::shared_ptr<const Font_snapshot> frame_font;
    // uploaded_font is what the atlas texture is known to hold, and pending_font is what an
    // enqueued upload will put there. record_draws moves the second into the first.
    std::shared_ptr<const Baked_font> uploaded_font;
    std::shared_ptr<const Baked_font> pending_font;
    bool upload_pending = false;

    std::vector<text_vertex_t> base_vertices;
    std::vector<std::uint32_t> base_indices;
    std::vector<base_uniforms_t> base_draws;
    // The staging bytes stay allocated between frames, so their capacity is reused.
    std::vector<std::uint8_t> base_uniform_staging;
    std::vector<styled_vertex_t> styled_vertices;
    std::vector<std::uint32_t> styled_indices;
    std::vector<styled_uniforms_t> styled_draws;
    std::vector<std::uint8_t> styled_uniform_staging;
    std::vector<queued_draw_t> draws;
    // Number of leading entries of draws that are already recorded; record_draws resumes from
    // here.
    std::size_t recorded_draw_count = 0;

    // Not owned. When prepare is given a different device, everything made from the old one is
    // released.
    QRhi* rhi = nullptr;
    std::unique_ptr<QRhiTexture> atlas_texture;
    std::unique_ptr<QRhiSampler> atlas_sampler;
    Kind base;
    Kind styled;
    std::int32_t atlas_size = 0;
    // Set once prepare has matched the buffers to the queue; another queued draw clears it.
    bool prepared = false;

    // The first five are running totals over the renderer's life, while begin_frame sets
    // draws_recorded and pipeline_binds back to zero.
    std::uint64_t resource_releases = 0;
    std::uint64_t base_pipeline_builds = 0;
    std::uint64_t styled_pipeline_builds = 0;
    std::uint64_t atlas_uploads = 0;
    std::uint64_t buffer_updates = 0;
    std::uint64_t draws_recorded = 0;
    std::uint64_t pipeline_binds = 0;

    // Before the first draw is queued there is no frame_font, so prepare works with the font from
    // set_font.
    std::shared_ptr<const Font_snapshot> current_font() const
    {
        return frame_font ? frame_font : font;
    }

    void clear_frame()
    {
        // The vectors are cleared rather than freed, so the next frame can fill them without
        // allocating again.
        base_vertices.clear();
        base_indices.clear();
        base_draws.clear();
        styled_vertices.clear();
        styled_indices.clear();
        styled_draws.clear();
        draws.clear();
        recorded_draw_count = 0;
        frame_font.reset();
        // pending_font is kept on purpose. If the frame was dropped before recording, nobody knows
        // whether its upload was submitted, and a pending font without this flag makes
        // ensure_atlas upload again.
        upload_pending = false;
        prepared = false;
    }

    // The bindings name the atlas texture and the sampler, and the pipelines are built with the
    // bindings. Replacing the texture or the sampler therefore invalidates both.
    void discard_bindings()
    {
        base.pipeline.reset();
        base.bindings.reset();
        styled.pipeline.reset();
        styled.bindings.reset();
    }

    // Leaves the queue, font and frame_font in place, so that prepare can call this on a device
    // change and rebuild from what is queued. The counter goes up even if no resource was held.
    void release()
    {
        base.release();
        styled.release();
        atlas_sampler.reset();
        atlas_texture.reset();
        atlas_size = 0;
        uploaded_font.reset();
        pending_font.reset();
        upload_pending = false;
        prepared = false;
        rhi = nullptr;
        ++resource_releases;
    }

    text_result_t ensure_atlas(const frame_t& frame, const std::shared_ptr<const Baked_font>& baked)
    {
        // A pending font rules out this shortcut, because its upload may replace the pixels that
        // uploaded_font describes.
        if (atlas_texture && uploaded_font == baked && !pending_font)
            return {};
        // The upload has been enqueued since the last clear_frame, so a repeated prepare does not
        // add it again.
        if (upload_pending && pending_font == baked)
            return {};
        const std::int32_t size = baked->build.atlas.atlas_size;
        // A texture of the same size is reused for another font and just gets new pixels. A new
        // size needs a new texture object, and with it new bindings and pipelines.
        if (!atlas_texture || atlas_size != size) {
            atlas_texture.reset(frame.rhi->newTexture(QRhiTexture::RGBA8, QSize(size, size), 1));
            if (!atlas_texture->create()) {
                atlas_texture.reset();
                uploaded_font.reset();
                atlas_size = 0;
                return fail(text_error_t::RESOURCE_CREATION_FAILED,
                    "MSDF atlas texture could not be created");
            }
            uploaded_font.reset();
            atlas_size = size;
            discard_bindings();
        }
        // The image keeps the font alive for as long as the update batch holds it.
        auto* keeper = new std::shared_ptr<const Baked_font>(baked);
        // This QImage constructor wraps the atlas pixels without copying them. Its cleanup
        // function runs when the last copy of the image is gone, which may be well after this
        // function returns.
        const QImage image(
            baked->build.atlas.pixels.data(), size, size, qsizetype(size) * 4,
            QImage::Format_RGBA8888,
            [](void* info) { delete static_cast<std::shared_ptr<const Baked_font>*>(info); },
            keeper);
        frame.updates->uploadTexture(atlas_texture.get(),
            QRhiTextureUploadDescription({ 0, 0, QRhiTextureSubresourceUploadDescription(image) }));
        // uploaded_font is not set yet, since the upload has been enqueued but not submitted.
        pending_font = baked;
        upload_pending = true;
        ++atlas_uploads;
        return {};
    }

    // Grows the buffer by doubling from 4096 bytes; never shrinks it.
    static text_result_t ensure_buffer(QRhi* device, std::unique_ptr<QRhiBuffer>& buffer,
        std::uint64_t& capacity, QRhiBuffer::UsageFlags usage, std::uint64_t needed,
        const char* message, bool& replaced)
    {
        // Reset on each call, so after several calls it speaks for the last buffer alone.
        // prepare_kind relies on this and passes the uniform buffer last, the one its bindings
        // refer to.
        replaced = false;
        if (buffer && capacity >= needed)
            return {};
        if (needed > k_u32_max)
            return fail(
                text_error_t::CAPACITY_EXCEEDED, "prepared text geometry exceeds one QRhi buffer");
        std::uint64_t grown = std::max<std::uint64_t>(capacity, 4096);
        while (grown < needed) {
            // A need of 5000 bytes grows 4096 to 8192. A doubling that reaches 2^31 jumps to
            // 4294967295, because the one after it would no longer fit in quint32.
            grown *= 2;
            if (grown >= (1ULL << 31)) {
                grown = k_u32_max;
                break;
            }
        }
        grown = std::max(grown, needed);
        // The old contents are not carried over; prepare_kind writes the full data again after the
        // buffers are in place.
        buffer.reset(device->newBuffer(QRhiBuffer::Dynamic, usage, quint32(grown)));
        replaced = true;
        if (!buffer->create()) {
            // No buffer and zero capacity make the next call try again.
            buffer.reset();
            capacity = 0;
            return fail(text_error_t::RESOURCE_CREATION_FAILED, message);
        }
        capacity = grown;
        return {};
    }

    text_result_t ensure_pipeline(
        Kind& kind, bool is_styled, QRhiRenderTarget* target, const kind_messages_t& messages)
    {
        QRhiRenderPassDescriptor* pass = target->renderPassDescriptor();
        // The serialized format compares render passes by value, so a different descriptor object
        // with an equal format keeps the existing pipeline.
        const QVector<quint32> format = pass ? pass->serializedFormat() : QVector<quint32> {};
        if (kind.pipeline && kind.pass_format == format
            && kind.sample_count == target->sampleCount())
            return {};
        // Loaded once per kind. A failed load leaves the flag false, so the next prepare tries
        // again.
        if (!kind.shaders_loaded) {
            kind.vertex_shader =
                load_shader(is_styled ? "msdf_text_styled.vert.qsb" : "msdf_text.vert.qsb");
            kind.fragment_shader =
                load_shader(is_styled ? "msdf_text_styled.frag.qsb" : "msdf_text.frag.qsb");
            if (!kind.vertex_shader.isValid() || !kind.fragment_shader.isValid())
                return fail(text_error_t::SHADERS_UNAVAILABLE, messages.shaders);
            kind.shaders_loaded = true;
        }
        kind.pipeline.reset(rhi->newGraphicsPipeline());
        kind.pipeline->setShaderStages({ { QRhiShaderStage::Vertex, kind.vertex_shader },
            { QRhiShaderStage::Fragment, kind.fragment_shader } });
        QRhiVertexInputLayout layout;
        if (is_styled) {
            layout.setBindings({ { sizeof(styled_vertex_t) } });
            layout.setAttributes({ { 0, 0, QRhiVertexInputAttribute::Float2, 0 },
                { 0, 1, QRhiVertexInputAttribute::Float4, 8 },
                { 0, 2, QRhiVertexInputAttribute::Float4, 24 } });
        } else {
            // Position, UV and UV bounds take 8 + 8 + 16 bytes, in the order append_text_quads
            // fills them.
            layout.setBindings({ { sizeof(text_vertex_t) } });
            layout.setAttributes({ { 0, 0, QRhiVertexInputAttribute::Float2, 0 },
                { 0, 1, QRhiVertexInputAttribute::Float2, 8 },
                { 0, 2, QRhiVertexInputAttribute::Float4, 16 } });
        }
        kind.pipeline->setVertexInputLayout(layout);
        kind.pipeline->setShaderResourceBindings(kind.bindings.get());
        kind.pipeline->setTopology(QRhiGraphicsPipeline::Triangles);
        // With this flag a scissor rectangle has to be set before drawing, which is why
        // record_draws sets one for unclipped draws too.
        kind.pipeline->setFlags(QRhiGraphicsPipeline::UsesScissor);
        kind.pipeline->setDepthTest(false);
        kind.pipeline->setDepthWrite(false);
        // Transforms may mirror the quads, so neither winding is culled.
        kind.pipeline->setCullMode(QRhiGraphicsPipeline::None);
        QRhiGraphicsPipeline::TargetBlend blend;
        blend.enable = true;
        // The base shader writes premultiplied colour, the styled one straight colour.
        blend.srcColor = is_styled ? QRhiGraphicsPipeline::SrcAlpha : QRhiGraphicsPipeline::One;
        blend.dstColor = QRhiGraphicsPipeline::OneMinusSrcAlpha;
        // Alpha is weighted the same way for both kinds, giving a + d * (1 - a): 0.5 drawn over
        // 0.5 leaves 0.75.
        blend.srcAlpha = QRhiGraphicsPipeline::One;
        blend.dstAlpha = QRhiGraphicsPipeline::OneMinusSrcAlpha;
        kind.pipeline->setTargetBlends({ blend });
        kind.pipeline->setRenderPassDescriptor(pass);
        kind.pipeline->setSampleCount(target->sampleCount());
        if (!kind.pipeline->create()) {
            kind.pipeline.reset();
            return fail(text_error_t::RESOURCE_CREATION_FAILED, messages.pipeline);
        }
        // Remembered after create succeeds, as the key for the reuse test at the top.
        kind.pass_format = format;
        kind.sample_count = target->sampleCount();
        ++(is_styled ? styled_pipeline_builds : base_pipeline_builds);
        return {};
    }

    // Readies one kind of draw: checks the sizes, lays out the uniform blocks, grows the buffers,
    // rebuilds bindings and pipeline where needed, and then enqueues three buffer updates. The
    // updates come last, so an error on the way adds none of them to the batch. The atlas texture
    // and sampler must exist already, because new bindings refer to both.
    template <typename Vertex, typename Block>
    text_result_t prepare_kind(const frame_t& frame, Kind& kind, bool is_styled,
        const std::vector<Vertex>& vertices, const std::vector<std::uint32_t>& indices,
        const std::vector<Block>& blocks, std::vector<std::uint8_t>& staging)
    {
        const kind_messages_t& messages = is_styled ? k_styled_messages : k_base_messages;
        const std::uint64_t vertex_bytes = std::uint64_t(vertices.size()) * sizeof(Vertex);
        const std::uint64_t index_bytes = std::uint64_t(indices.size()) * sizeof(std::uint32_t);
        // 107374182 styled vertices of 40 bytes take 4294967280 bytes, the most whole vertices
        // that fit below 2^32. The base limit is 2^32 - 32. Index bytes are a multiple of 4, so
        // the largest size that passes is 4294967292.
        const bool geometry_fits = is_styled
            ? vertex_bytes < (1ULL << 32) && vertices.size() <= 107'374'182ULL
            : vertex_bytes <= 4'294'967'264ULL;
        if (!geometry_fits || index_bytes >= 4'294'967'293ULL)
            return fail(text_error_t::CAPACITY_EXCEEDED, messages.geometry);

        const std::uint64_t alignment = std::uint64_t(std::max(1, rhi->ubufAlignment()));
        // Dynamic offsets must be multiples of the device's alignment, so each block gets a padded
        // slot: 144 bytes at alignment 256 take 256, and 96 bytes at alignment 64 take 128.
        const std::uint64_t stride = (sizeof(Block) + alignment - 1) / alignment * alignment;
        const std::uint64_t uniform_bytes = std::uint64_t(blocks.size()) * stride;
        if (uniform_bytes > k_u32_max)
            return fail(text_error_t::CAPACITY_EXCEEDED, messages.uniforms);
        try {
            // Growing to at least twice the old capacity avoids a new allocation for each small
            // increase.
            if (staging.capacity() < uniform_bytes)
                staging.reserve(std::max<std::size_t>(uniform_bytes, staging.capacity() * 2));
            // Also zeroes the gaps between blocks, so no bytes from an earlier frame reach the
            // buffer.
            staging.assign(uniform_bytes, 0);
        } catch (const std::bad_alloc&) {
            return fail(text_error_t::ALLOCATION_FAILED, "text uniform blocks could not be staged");
        } catch (const std::length_error&) {
            return fail(text_error_t::ALLOCATION_FAILED, "text uniform blocks could not be staged");
        }
        const float target_height = float(std::max(1, frame.render_target->pixelSize().height()));
        for (std::size_t i = 0; i < blocks.size(); ++i) {
            // The target-dependent fields go into a copy, so the queued block stays as it was and
            // another prepare can fill in a different target.
            Block block = blocks[i];
            if constexpr (std::is_same_v<Block, styled_uniforms_t>) {
                block.target_height = target_height;
                block.framebuffer_y_up = rhi->isYUpInFramebuffer() ? 1 : 0;
            }
            std::memcpy(staging.data() + i * stride, &block, sizeof(Block));
        }

        bool replaced = false;
        text_result_t result = ensure_buffer(rhi, kind.vertex_buffer, kind.vertex_capacity,
            QRhiBuffer::VertexBuffer, vertex_bytes, messages.vertex_buffer, replaced);
        if (!result.ok())
            return result;
        result = ensure_buffer(rhi, kind.index_buffer, kind.index_capacity, QRhiBuffer::IndexBuffer,
            index_bytes, messages.index_buffer, replaced);
        if (!result.ok())
            return result;
        result = ensure_buffer(rhi, kind.uniform_buffer, kind.uniform_capacity,
            QRhiBuffer::UniformBuffer, uniform_bytes, messages.uniform_buffer, replaced);
        // Checked before the result, because a failed create has already destroyed the old buffer
        // that the bindings still name.
        if (replaced) {
            kind.pipeline.reset();
            kind.bindings.reset();
        }
        if (!result.ok())
            return result;

        if (!kind.bindings) {
            kind.bindings.reset(rhi->newShaderResourceBindings());
            // The uniform binding spans a single block; the dynamic offset given at record time
            // chooses which one.
            kind.bindings->setBindings(
                { QRhiShaderResourceBinding::uniformBufferWithDynamicOffset(0,
                      QRhiShaderResourceBinding::VertexStage
                          | QRhiShaderResourceBinding::FragmentStage,
                      kind.uniform_buffer.get(), quint32(sizeof(Block))),
                    QRhiShaderResourceBinding::sampledTexture(1,
                        QRhiShaderResourceBinding::FragmentStage, atlas_texture.get(),
                        atlas_sampler.get()) });
            // The old pipeline was built with bindings that no longer exist.
            kind.pipeline.reset();
            if (!kind.bindings->create()) {
                kind.bindings.reset();
                return fail(text_error_t::RESOURCE_CREATION_FAILED,
                    "text shader resource bindings could not be created");
            }
        }
        result = ensure_pipeline(kind, is_styled, frame.render_target, messages);
        if (!result.ok())
            return result;

        // The sizes are the bytes in use, not the buffers' capacities.
        frame.updates->updateDynamicBuffer(
            kind.vertex_buffer.get(), 0, quint32(vertex_bytes), vertices.data());
        frame.updates->updateDynamicBuffer(
            kind.index_buffer.get(), 0, quint32(index_bytes), indices.data());
        frame.updates->updateDynamicBuffer(
            kind.uniform_buffer.get(), 0, quint32(uniform_bytes), staging.data());
        buffer_updates += 3;
        return {};
    }

    // Has to give the same stride as prepare_kind, since prepare uses it to compute the offsets at
    // which the staged blocks are found.
    std::uint32_t block_stride(bool is_styled) const
    {
        const std::uint32_t alignment = std::uint32_t(std::max(1, rhi->ubufAlignment()));
        const std::uint32_t size = is_styled ? sizeof(styled_uniforms_t) : sizeof(base_uniforms_t);
        return (size + alignment - 1) / alignment * alignment;
    }

    // The uniform buffer needs no test of its own, because prepare_kind drops the bindings when
    // that buffer is replaced.
    bool kind_ready(const Kind& kind) const
    {
        return kind.pipeline && kind.bindings && kind.vertex_buffer && kind.index_buffer;
    }
};

// Maps pixels, with the origin at the top left and y down, to clip space; clipSpaceCorrMatrix
// adapts the result to the graphics API in use. Without a QRhi or a render target the result is
// the identity, which prepare will not normally accept for styled draws.
matrix4_t pixel_ortho_transform(const frame_t& frame)
{
    if (!frame.rhi || !frame.render_target)
        return k_identity_transform;
    const QSize size = frame.render_target->pixelSize();
    QMatrix4x4 projection;
    // A side of zero would make the projection degenerate, so it counts as 1.
    projection.ortho(0.0f, float(std::max(1, size.width())), float(std::max(1, size.height())),
        0.0f, -1.0f, 1.0f);
    const QMatrix4x4 matrix = frame.rhi->clipSpaceCorrMatrix() * projection;
    matrix4_t out;
    // QMatrix4x4 stores its values by column, and they are copied in that order.
    std::memcpy(out.data(), matrix.constData(), sizeof(out));
    return out;
}

Text_renderer::Text_renderer()
    : m_impl(std::make_unique<Impl>())
{
}

// Going through release fixes the order of destruction whatever the member order in Impl. QRhi
// resources must go before their QRhi, so the device last given to prepare has to be alive here.
Text_renderer::~Text_renderer()
{
    release_resources();
}

// While draws are queued, the change waits until the queue is cleared, because current_font
// prefers frame_font.
void Text_renderer::set_font(std::shared_ptr<const Font_snapshot> snapshot)
{
    m_impl->font = std::move(snapshot);
}

std::shared_ptr<const Font_snapshot> Text_renderer::font() const
{
    return m_impl->font;
}

// Unlike reset_frame, this also zeroes the per-frame counters. record ends with reset_frame, so
// diagnostics can still report the frame's draws and binds afterwards.
void Text_renderer::begin_frame()
{
    m_impl->clear_frame();
    m_impl->draws_recorded = 0;
    m_impl->pipeline_binds = 0;
}

void Text_renderer::reset_frame()
{
    m_impl->clear_frame();
}

// Checks the state and the batch and makes room before changing the queue, so an error leaves the
// queued draws as they were. A batch without indices succeeds and adds nothing, even when no font
// is set.
text_result_t Text_renderer::queue(const Text_batch& batch, const draw_state_t& state)
{
    Impl& d = *m_impl;
    if (state.lcd && state.lcd->version != 1)
        return fail(text_error_t::UNSUPPORTED_VERSION,
            "this build does not implement the requested LCD style version");
    if (state.glow && state.glow->version != 1)
        return fail(text_error_t::UNSUPPORTED_VERSION,
            "this build does not implement the requested glow style version");
    if (state.sdf_mask && state.sdf_mask->version != 1)
        return fail(text_error_t::UNSUPPORTED_VERSION,
            "this build does not implement the requested SDF mask version");
    if (batch.indices().empty())
        return {};
    if (state.clip.enabled && (state.clip.width < 0 || state.clip.height < 0))
        return fail(text_error_t::INVALID_ARGUMENT,
            "an enabled clip rectangle cannot have a negative width or height");

    const bool is_styled = state.lcd || state.glow || state.sdf_mask;
    const auto order = state.lcd ? std::uint32_t(state.lcd->subpixel_order) : 0U;
    // Order 0 is accepted and drawn without subpixels. Orders 1 to 4 need opaque text and
    // background colours and no glow, and higher values are refused.
    const bool subpixel = state.lcd && order >= 1 && order <= 4;
    if (is_styled) {
        if (!unit_color(state.color))
            return fail(text_error_t::INVALID_ARGUMENT,
                "a styled draw colour must be finite and within [0, 1]");
        if (state.lcd && order >= 5)
            return fail(
                text_error_t::INVALID_ARGUMENT, "an LCD style must name a known subpixel order");
        if (state.glow
            && (!unit_color(state.glow->color) || !(state.glow->color[3] > 0.0f)
                || !std::isfinite(state.glow->radius) || !(state.glow->radius > 0.0f)))
            return fail(text_error_t::INVALID_ARGUMENT,
                "a glow style needs a finite [0, 1] colour and a positive radius");
        if (state.lcd) {
            if (!unit_color(state.lcd->background))
                return fail(text_error_t::INVALID_ARGUMENT,
                    "an LCD background colour must be finite and within [0, 1]");
            if (subpixel) {
                if (state.glow)
                    return fail(text_error_t::INVALID_ARGUMENT,
                        "a subpixel order and a glow cannot be drawn in one draw state");
                if (state.color[3] < 0.999f)
                    return fail(text_error_t::INVALID_ARGUMENT,
                        "a subpixel order needs an opaque draw colour");
                if (state.lcd->background[3] < 0.999f)
                    return fail(text_error_t::INVALID_ARGUMENT,
                        "a subpixel order needs an opaque background colour");
            }
        }
        // The copy loop below reads one frame per vertex, so the batch must carry them.
        if (!batch.glyph_frames_enabled())
            return fail(text_error_t::INVALID_ARGUMENT,
                "a styled draw needs a batch that carries per-glyph frame rectangles");
    }
    // Once a draw is queued this is the frame's font, so batches from two fonts cannot share a
    // frame.
    const std::shared_ptr<const Font_snapshot> frame_font = d.current_font();
    if (!frame_font)
        return fail(text_error_t::NO_FONT, "text was queued before a font snapshot was set");
    if (!batch.has_font() || batch.font_identity() != frame_font->identity)
        return fail(text_error_t::INVALID_ARGUMENT,
            "the batch was laid out against a different font than this frame's");
    const float px_range =
        px_range_for_pixel_height(frame_font->font->build.atlas, frame_font->pixel_height);

    const std::uint64_t queued_vertices =
        is_styled ? d.styled_vertices.size() : d.base_vertices.size();
    const std::uint64_t queued_indices =
        is_styled ? d.styled_indices.size() : d.base_indices.size();
    const std::uint64_t new_vertices = batch.vertices().size();
    const std::uint64_t new_indices = batch.indices().size();
    const std::uint64_t stride = is_styled ? sizeof(styled_vertex_t) : sizeof(text_vertex_t);
    // Indices are shifted by queued_vertices, so the combined count has to stay within 32 bits.
    if (new_vertices > k_u32_max - queued_vertices)
        return fail(text_error_t::CAPACITY_EXCEEDED,
            "the frame's text geometry exceeds the addressable index range");
    // 2^30 indices of 4 bytes would take 2^32 bytes, one more than a quint32 size can express.
    if ((queued_vertices + new_vertices) * stride > k_u32_max
        || queued_indices + new_indices >= (1ULL << 30))
        return fail(
            text_error_t::CAPACITY_EXCEEDED, "the frame's text geometry exceeds one QRhi buffer");

    // A glow draws the same indices a second time, so it adds a uniform block and a queue entry
    // but no geometry.
    const std::size_t blocks = state.glow ? 2 : 1;
    try {
        if (is_styled) {
            detail::reserve_for_append(d.styled_vertices, batch.vertices().size());
            detail::reserve_for_append(d.styled_indices, batch.indices().size());
            detail::reserve_for_append(d.styled_draws, blocks);
        } else {
            detail::reserve_for_append(d.base_vertices, batch.vertices().size());
            detail::reserve_for_append(d.base_indices, batch.indices().size());
            detail::reserve_for_append(d.base_draws, blocks);
        }
        // Room in the arrays is made up front, so that the inserts below do not run out of memory
        // half-way through a draw.
        detail::reserve_for_append(d.draws, blocks);
    } catch (const std::length_error&) {
        return fail(text_error_t::CAPACITY_EXCEEDED,
            "the frame's text geometry exceeds its container capacity");
    } catch (const std::bad_alloc&) {
        return fail(
            text_error_t::ALLOCATION_FAILED, "the frame's text geometry could not be allocated");
    }
    // Fixed at this late point so that a refused draw does not choose the frame's font.
    if (!d.frame_font)
        d.frame_font = d.font;

    const auto first_index = std::uint32_t(queued_indices);
    const auto base_vertex = std::uint32_t(queued_vertices);
    std::vector<std::uint32_t>& indices = is_styled ? d.styled_indices : d.base_indices;
    if (is_styled) {
        const auto& frames = batch.frames();
        for (std::size_t i = 0; i < batch.vertices().size(); ++i) {
            const text_vertex_t& in = batch.vertices()[i];
            const glyph_frame_t& frame = frames[i];
            d.styled_vertices.push_back({ { in.position[0], in.position[1] },
                { in.uv_bounds[0], in.uv_bounds[1], in.uv_bounds[2], in.uv_bounds[3] },
                { frame.x, frame.y, frame.width, frame.height } });
        }
    } else {
        d.base_vertices.insert(
            d.base_vertices.end(), batch.vertices().begin(), batch.vertices().end());
    }
    // With 40 vertices queued, batch index 3 becomes 43. The draw call can then use a vertex
    // offset of 0.
    for (const std::uint32_t index : batch.indices())
        indices.push_back(index + base_vertex);

    queued_draw_t entry;
    entry.styled = is_styled;
    entry.first_index = first_index;
    entry.index_count = std::uint32_t(new_indices);
    entry.clip = state.clip;
    if (is_styled) {
        styled_uniforms_t block {};
        std::memcpy(block.transform, state.transform.data(), sizeof(block.transform));
        std::memcpy(block.color, state.color.data(), sizeof(block.color));
        if (state.lcd)
            std::memcpy(block.background_color, state.lcd->background.data(),
                sizeof(block.background_color));
        block.px_range = px_range;
        block.lcd_subpixel_order = subpixel ? float(order) : 0.0f;
        block.sdf_mask_enabled = state.sdf_mask ? 1 : 0;
        // The glow entry is pushed ahead of the text entry, so the text is drawn on top. The glow
        // block has a text alpha of 0 and carries the glow colour and radius, which stay zero in
        // the text block.
        if (state.glow) {
            styled_uniforms_t glow = block;
            glow.color[3] = 0.0f;
            std::memcpy(glow.glow_color, state.glow->color.data(), sizeof(glow.glow_color));
            glow.glow_radius = state.glow->radius;
            queued_draw_t glow_entry = entry;
            glow_entry.draw_index = d.styled_draws.size();
            glow_entry.glow_pass = true;
            d.styled_draws.push_back(glow);
            d.draws.push_back(glow_entry);
        }
        entry.draw_index = d.styled_draws.size();
        d.styled_draws.push_back(block);
    } else {
        base_uniforms_t block {};
        std::memcpy(block.transform, state.transform.data(), sizeof(block.transform));
        std::memcpy(block.color, state.color.data(), sizeof(block.color));
        block.px_range = px_range;
        entry.draw_index = d.base_draws.size();
        d.base_draws.push_back(block);
    }
    d.draws.push_back(entry);
    d.prepared = false;
    return {};
}

// The order of steps matters. A device change drops the old resources first; then come the atlas
// and the sampler, whose replacement drops the bindings, and last the buffers and pipelines that
// build on them. With nothing queued the font's atlas is still uploaded, so a font can be readied
// before its first text.
text_result_t Text_renderer::prepare(const frame_t& frame)
{
    Impl& d = *m_impl;
    if (!frame.rhi || !frame.render_target || !frame.updates)
        return fail(text_error_t::MISSING_FRAME_RESOURCES,
            "text preparation needs a QRhi, a render target, and a resource-update batch");
    // Base draws may use other transforms, but styled ones must equal this frame's matrix exactly.
    // The check sits here because queue does not see the render target.
    if (!d.styled_draws.empty()) {
        const matrix4_t expected = pixel_ortho_transform(frame);
        for (const styled_uniforms_t& block : d.styled_draws) {
            if (!std::equal(expected.begin(), expected.end(), block.transform))
                return fail(text_error_t::INVALID_ARGUMENT,
                    "styled text must use pixel_ortho_transform() for this frame");
        }
    }
    if (frame.rhi != d.rhi) {
        // On first use there is no old device, so nothing is released or counted.
        if (d.rhi)
            d.release();
        d.rhi = frame.rhi;
    }
    const std::shared_ptr<const Font_snapshot> frame_font = d.current_font();
    // queue refuses draws without a font, so the queue is empty here and there is nothing to
    // upload.
    if (!frame_font) {
        d.prepared = true;
        return {};
    }
    text_result_t result = d.ensure_atlas(frame, frame_font->font);
    if (!result.ok())
        return result;
    if (d.draws.empty()) {
        d.prepared = true;
        return {};
    }
    if (!d.atlas_sampler) {
        // Clamping in u and v keeps filtering at the atlas border from picking up texels of the
        // opposite side.
        d.atlas_sampler.reset(
            d.rhi->newSampler(QRhiSampler::Linear, QRhiSampler::Linear, QRhiSampler::None,
                QRhiSampler::ClampToEdge, QRhiSampler::ClampToEdge, QRhiSampler::Repeat));
        if (!d.atlas_sampler->create()) {
            d.atlas_sampler.reset();
            return fail(
                text_error_t::RESOURCE_CREATION_FAILED, "MSDF atlas sampler could not be created");
        }
        d.discard_bindings();
    }
    if (!d.base_draws.empty()) {
        result = d.prepare_kind(frame, d.base, false, d.base_vertices, d.base_indices, d.base_draws,
            d.base_uniform_staging);
        if (!result.ok())
            return result;
    }
    if (!d.styled_draws.empty()) {
        result = d.prepare_kind(frame, d.styled, true, d.styled_vertices, d.styled_indices,
            d.styled_draws, d.styled_uniform_staging);
        if (!result.ok())
            return result;
    }
    const std::uint32_t base_stride = d.block_stride(false);
    const std::uint32_t styled_stride = d.block_stride(true);
    // Offsets are computed here because the stride depends on the device: the third styled draw at
    // a stride of 256 gets 512.
    for (queued_draw_t& entry : d.draws)
        entry.uniform_offset =
            std::uint32_t(entry.draw_index) * (entry.styled ? styled_stride : base_stride);
    d.prepared = true;
    return {};
}

// Records the entries from the first unrecorded one up to count, so a caller can record in steps
// and draw its own content in between. count is a position in the queue, not a number of new
// draws: after a call with 2, a call with 5 records entries 2, 3 and 4.
text_result_t Text_renderer::record_draws(
    const frame_t& frame, std::size_t count, const std::optional<grouped_shadows_t>& shadows)
{
    Impl& d = *m_impl;
    if (shadows && shadows->version != 1)
        return fail(text_error_t::UNSUPPORTED_VERSION,
            "this build does not implement the requested grouped shadows version");
    if (!frame.command_buffer || !frame.render_target)
        return fail(text_error_t::MISSING_FRAME_RESOURCES,
            "text recording needs a command buffer and a render target");
    // Recording is taken as the sign that the update batch was submitted, so the pending font now
    // counts as uploaded. This comes before the early return so that a frame without draws settles
    // its upload too.
    if (d.upload_pending && d.pending_font) {
        d.uploaded_font = std::move(d.pending_font);
        d.pending_font.reset();
        d.upload_pending = false;
    }
    if (d.draws.empty())
        return {};
    // A kind has to be ready if it has draws queued; the other may have no resources at all.
    if ((!d.base_draws.empty() && !d.kind_ready(d.base))
        || (!d.styled_draws.empty() && !d.kind_ready(d.styled)) || !d.prepared)
        return fail(
            text_error_t::NOT_UPLOADED, "queued text was never uploaded, so it cannot be recorded");

    const std::size_t begin = d.recorded_draw_count;
    const std::size_t end = std::min(count, d.draws.size());
    // A count at or below what is already recorded is not an error and draws nothing.
    if (begin >= end)
        return {};
    QRhiCommandBuffer* cb = frame.command_buffer;
    const QSize target = frame.render_target->pixelSize();
    // The caller may have bound its own pipeline between calls.
    int bound = -1;
    const auto record_one = [&](const queued_draw_t& entry) {
        Impl::Kind& kind = entry.styled ? d.styled : d.base;
        const int wanted = entry.styled ? 1 : 0;
        const bool rebind = bound != wanted;
        if (rebind) {
            cb->setGraphicsPipeline(kind.pipeline.get());
            ++d.pipeline_binds;
            bound = wanted;
        }
        // Between draws of one kind the dynamic offset and the scissor change, while the pipeline
        // and the vertex and index buffers stay bound.
        const QRhiCommandBuffer::DynamicOffset offset { 0, entry.uniform_offset };
        cb->setShaderResources(kind.bindings.get(), 1, &offset);
        if (rebind) {
            const QRhiCommandBuffer::VertexInput input { kind.vertex_buffer.get(), 0 };
            cb->setVertexInput(
                0, 1, &input, kind.index_buffer.get(), 0, QRhiCommandBuffer::IndexUInt32);
        }
        // The clip is passed on unchanged, so it follows QRhi's scissor convention with the origin
        // at the bottom left. An unclipped draw sets the whole target, which replaces the scissor
        // of an earlier draw.
        if (entry.clip.enabled)
            cb->setScissor({ entry.clip.x, entry.clip.y, entry.clip.width, entry.clip.height });
        else
            cb->setScissor({ 0, 0, target.width(), target.height() });
        cb->drawIndexed(entry.index_count, 1, entry.first_index, 0, 0);
        ++d.draws_recorded;
    };
    // Two passes put the glows first, so the glow of a later draw does not cover the text of an
    // earlier one: glow A, text A, glow B, text B becomes glow A, glow B, text A, text B. The
    // grouping reaches no further than the range of this call.
    if (shadows) {
        for (std::size_t i = begin; i < end; ++i)
            if (d.draws[i].glow_pass)
                record_one(d.draws[i]);
        for (std::size_t i = begin; i < end; ++i)
            if (!d.draws[i].glow_pass)
                record_one(d.draws[i]);
    } else {
        for (std::size_t i = begin; i < end; ++i)
            record_one(d.draws[i]);
    }
    d.recorded_draw_count = std::max(d.recorded_draw_count, end);
    return {};
}

// The queue is emptied even if recording failed, so its draws do not carry over into the next
// frame.
text_result_t Text_renderer::record(const frame_t& frame)
{
    const text_result_t result = record_draws(frame, queued_draw_count(), std::nullopt);
    reset_frame();
    return result;
}

std::size_t Text_renderer::queued_draw_count() const
{
    return m_impl->draws.size();
}

// The queue and the font survive, but queued draws cannot be recorded until another prepare has
// rebuilt the resources.
void Text_renderer::release_resources()
{
    m_impl->release();
}

text_renderer_diagnostics_t Text_renderer::diagnostics() const
{
    const Impl& d = *m_impl;
    text_renderer_diagnostics_t out;
    out.resource_releases = d.resource_releases;
    out.base_pipeline_builds = d.base_pipeline_builds;
    out.styled_pipeline_builds = d.styled_pipeline_builds;
    out.atlas_uploads = d.atlas_uploads;
    out.buffer_updates = d.buffer_updates;
    out.base_vertex_capacity = d.base.vertex_capacity;
    out.base_index_capacity = d.base.index_capacity;
    out.base_uniform_capacity = d.base.uniform_capacity;
    out.styled_vertex_capacity = d.styled.vertex_capacity;
    out.styled_index_capacity = d.styled.index_capacity;
    out.styled_uniform_capacity = d.styled.uniform_capacity;
    // After record these queue figures are zero, because the queue has been emptied, while the
    // recorded counts below keep their values.
    out.queued_draws = d.draws.size();
    // A draw with a glow has two entries, so its indices count twice.
    for (const queued_draw_t& entry : d.draws)
        out.queued_indices += entry.index_count;
    out.draws_recorded = d.draws_recorded;
    out.pipeline_binds = d.pipeline_binds;
    return out;
}

} // namespace kzr::msdf_text::rhi
