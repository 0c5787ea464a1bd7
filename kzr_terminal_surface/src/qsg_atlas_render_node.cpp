/*
 * Draws a terminal surface in the Qt Quick scene graph through QRhi: instanced quads, glyphs from
 * a texture array, and images, cut to the node's clips. update_qsg_atlas_node hands a captured
 * frame to the node, prepare turns it into buffers, textures and pipelines, and render records
 * draws from what prepare left. New atlas resources are staged beside the live ones and swapped in
 * once the frame has succeeded, so a failed prepare can go back to the last complete frame and
 * request a retry. A change of device, render pass format or sample count makes prepare drop the
 * GPU resources and rebuild them.
 */
#include "kzr_terminal/internal/qsg_atlas_render_node.h"

#include "kzr_terminal/internal/bounded_render_retry.h"
#include "kzr_terminal/internal/hierarchical_profiler.h"
#include "kzr_terminal/internal/qsg_atlas_buffer_upload_planner.h"
#include "kzr_terminal/internal/qsg_atlas_change_detection.h"
#include "kzr_terminal/internal/qsg_atlas_frame_preparation.h"
#include "kzr_terminal/internal/qsg_atlas_recorder.h"

#include <QFile>
#include <QMatrix4x4>
#include <QSGClipNode>
#include <QSGRenderNode>
#include <QThread>
#include <QVector3D>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <limits>
#include <rhi/qrhi.h>
#include <unordered_map>
#include <vector>

namespace kzr_terminal::internal {

// A file that cannot be opened gives a default QShader, which is not valid. Callers learn of a
// failure through isValid, so the result must be tested before it goes into a pipeline.
QShader load_qsg_atlas_shader(const QString& path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return {};
    return QShader::fromSerialized(file.readAll());
}

namespace {

// Two triangles over the unit square, (0,0) (1,0) (0,1) and (0,1) (1,0) (1,1), stored as six x, y
// pairs. The draw calls pass 6 as their vertex count and the input layouts step by two floats, so
// both have to follow if this table changes shape.
constexpr float k_unit_quad[12] = { 0, 0, 1, 0, 0, 1, 0, 1, 1, 0, 1, 1 };
// The strides serve both as the step of the per-instance vertex binding and as the factor that
// turns an instance index into a byte offset, so the instance structs must stay tightly packed
// arrays on the CPU side.
constexpr quint32 k_quad_stride = sizeof(Qsg_atlas_quad_instance);
constexpr quint32 k_glyph_stride = sizeof(Qsg_atlas_glyph_instance);
// 16 MiB, applied only to textures that the current frame does not draw. A 1024 by 1024 image at 4
// bytes a pixel takes 4 MiB, so four such images may stay cached off screen and a fifth goes over.
constexpr std::uint64_t k_image_texture_budget = 16 * 1024 * 1024;

// The platform's thread handle as an integer, so that prepare can compare it with the thread that
// rasterised the glyphs and hand both to the recorder.
std::uint64_t current_thread_id()
{
    return static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(QThread::currentThreadId()));
}

// Takes the pointer by reference and nulls it. Teardown can therefore run twice over the same
// member, and the null tests elsewhere tell correctly whether a resource has to be made again.
template <typename T> void destroy_now(T*& resource)
{
    delete resource;
    resource = nullptr;
}

// For what a frame in flight may still read.
template <typename T> void release_later(T*& resource)
{
    if (resource)
        resource->deleteLater();
    resource = nullptr;
}

// Binding 0 advances per vertex through the unit quad, binding 1 once per instance. The two
// instance attributes are four floats each at offsets 0 and 16, so they read the first 32 bytes of
// Qsg_atlas_quad_instance; moving its fields means changing these offsets and the shader inputs
// together.
QRhiVertexInputLayout quad_instance_input_layout()
{
    QRhiVertexInputLayout layout;
    layout.setBindings(
        { { 2 * sizeof(float) }, { k_quad_stride, QRhiVertexInputBinding::PerInstance, 1 } });
    layout.setAttributes({ { 0, 0, QRhiVertexInputAttribute::Float2, 0 },
        { 1, 1, QRhiVertexInputAttribute::Float4, 0 },
        { 1, 2, QRhiVertexInputAttribute::Float4, 16 } });
    return layout;
}

// The four instance attributes start at 0, 16, 32 and 48 and so cover 64 bytes. Image pipelines
// use this layout too, which ties the image record to the same field offsets and stride as a glyph
// instance.
QRhiVertexInputLayout glyph_instance_input_layout()
{
    QRhiVertexInputLayout layout;
    layout.setBindings(
        { { 2 * sizeof(float) }, { k_glyph_stride, QRhiVertexInputBinding::PerInstance, 1 } });
    layout.setAttributes({ { 0, 0, QRhiVertexInputAttribute::Float2, 0 },
        { 1, 1, QRhiVertexInputAttribute::Float4, 0 },
        { 1, 2, QRhiVertexInputAttribute::Float4, 16 },
        { 1, 3, QRhiVertexInputAttribute::Float4, 32 },
        { 1, 4, QRhiVertexInputAttribute::Float4, 48 } });
    return layout;
}

void append_int(QByteArray& bytes, std::int32_t value)
{
    bytes.append(reinterpret_cast<const char*>(&value), sizeof(value));
}

// The number of capacities goes in front of the list, so the bytes of one group cannot be mistaken
// for the start of the next and two different layouts cannot give the same signature.
void append_group(QByteArray& bytes, const Qsg_atlas_draw_range& range,
    const std::vector<std::int32_t>& capacities)
{
    append_int(bytes, range.first);
    append_int(bytes, range.count);
    append_int(bytes, static_cast<std::int32_t>(capacities.size()));
    for (const std::int32_t capacity : capacities)
        append_int(bytes, capacity);
}

QByteArray quad_layout_signature(const Qsg_atlas_node_state& state)
{
    const Qsg_atlas_draw_ranges& r = state.draw_ranges;
    // The position in this array is the index into row_capacities: background is 0, top overlay is
    // 5, and the two glyph groups follow at 6 and 7 in glyph_layout_signature. A new or moved
    // group has to keep both sides in step.
    const Qsg_atlas_draw_range* groups[] = { &r.background_range, &r.overlay_range,
        &r.graphic_range, &r.decoration_range, &r.cursor_range, &r.top_overlay_range };
    QByteArray bytes;
    for (std::size_t i = 0; i < std::size(groups); ++i)
        append_group(bytes, *groups[i], state.row_capacities[i]);
    // The row spans belong to the signature because instances can move from one row to another
    // while every group keeps its first index and count.
    append_int(bytes, static_cast<std::int32_t>(state.quad_row_spans.size()));
    for (const Qsg_atlas_row_instance_span& span : state.quad_row_spans) {
        append_int(bytes, span.row);
        append_int(bytes, span.first);
        append_int(bytes, span.count);
    }
    return bytes;
}

QByteArray glyph_layout_signature(const Qsg_atlas_node_state& state)
{
    QByteArray bytes;
    append_group(bytes, state.draw_ranges.text_glyph_range, state.row_capacities[6]);
    append_group(bytes, state.draw_ranges.cursor_text_glyph_range, state.row_capacities[7]);
    return bytes;
}

// The scalar fields of a plan, for the render summary.
Qsg_atlas_buffer_update_plan summary_of(const Qsg_atlas_buffer_update_plan& plan)
{
    Qsg_atlas_buffer_update_plan copy = plan;
    copy.ranges.clear();
    copy.commit = {};
    return copy;
}

// A single glyph that failed makes the whole frame unusable: prepare then skips the GPU work for
// it and restores the earlier state rather than showing text with holes.
bool glyph_failures(const Qsg_atlas_frame_build_summary& summary)
{
    return summary.unrasterisable_glyph_instances > 0 || summary.atlas_insert_failures > 0
        || summary.failed_glyph_instances > 0;
}

// The clips Qt's renderer turns into a stencil: those that are not rectangles kept axis-aligned
// (a quarter turn included) by the projection and their own matrix.
struct Clip_shapes {
    // Each clip rectangle with its full matrix, projection included, in the order of the clip
    // list. prepare_clip uploads the matrix unchanged as the quad's transform, and draw_clip lets
    // the first entry replace and the later ones increment.
    std::vector<std::pair<QRectF, QMatrix4x4>> stencil;
    // Set as soon as one clip in the list has a shape other than a rectangle. prepare_clip then
    // uploads nothing, even if turned rectangles were found as well.
    bool non_rectangular = false;
};

Clip_shapes clip_shapes(const QSGClipNode* list, const QMatrix4x4& projection)
{
    Clip_shapes shapes;
    for (const QSGClipNode* clip = list; clip; clip = clip->clipList()) {
        if (!clip->isRectangular()) {
            shapes.non_rectangular = true;
            continue;
        }
        // A clip without a matrix is placed by the projection alone. With an orthographic
        // projection, a clip turned by 45 degrees has both m(0,0) and m(0,1) non-zero, so neither
        // turn test holds and it needs the stencil. A turn of 90 degrees zeroes m(0,0) and m(1,1),
        // and the clip stays with the scissor.
        const QMatrix4x4 m = projection * (clip->matrix() ? *clip->matrix() : QMatrix4x4());
        // Non-zero terms here would make w vary over the rectangle, that is perspective, and its
        // edges would no longer be parallel to the target's even without a turn.
        const bool flat = qFuzzyIsNull(m(3, 0)) && qFuzzyIsNull(m(3, 1));
        const bool unturned = qFuzzyIsNull(m(0, 1)) && qFuzzyIsNull(m(1, 0));
        const bool quarter_turn = qFuzzyIsNull(m(0, 0)) && qFuzzyIsNull(m(1, 1));
        if (!flat || !(unturned || quarter_turn))
            shapes.stencil.emplace_back(clip->clipRect(), m);
    }
    return shapes;
}

// How a pipeline writes the node's own clip into the stencil buffer, colour untouched.
enum class Clip_write { none, replace, increment };

// A cached image on the GPU. The entry owns its texture and bindings through raw pointers and has
// no destructor, so whoever erases it from the map must either release both or carry them over
// into another entry.
struct Image_texture_entry {
    std::uint64_t key = 0;
    QRhiTexture* texture = nullptr;
    QRhiShaderResourceBindings* bindings = nullptr;
    std::uint64_t bytes = 0;
    // Taken from m_image_use_counter, which only counts up, so a smaller stamp means the texture
    // was used longer ago. Both recycling and eviction start with the smallest.
    std::uint64_t stamp = 0;
    // True when the last completed image step drew this texture. While prepare_images looks for a
    // texture to recycle, the flag still describes the frame before the one being prepared.
    bool used = false;
};

// The raw QRhi pointers below are owned by the node, apart from m_rhi and the entries of
// m_image_draw_bindings. They are created on demand during prepare and given up in
// release_gpu_resources or one of its helpers, so a new GPU member needs a matching release there.
class Qsg_atlas_render_node final : public QSGRenderNode {
public:
    Qsg_atlas_render_node(
        std::shared_ptr<Qsg_atlas_recorder> recorder, const Qsg_atlas_update_request& request);
    ~Qsg_atlas_render_node() override;

    StateFlags changedStates() const override { return ScissorState | ViewportState; }
    void prepare() override;
    void render(const RenderState* state) override;
    void releaseResources() override;
    // prepare and render talk to the GPU only through QRhi, so Qt need not bracket them as
    // external native rendering.
    RenderingFlags flags() const override { return NoExternalRendering; }
    QRectF rect() const override
    {
        // Read from current_frame, which after a failed prepare goes back to the last complete
        // frame, so the rectangle belongs to the content that is drawn.
        const QSizeF size = m_state.current_frame.item_size;
        return QRectF(0, 0, size.width(), size.height());
    }

    void take_frame(Captured_atlas_frame frame);
    [[nodiscard]] std::uint64_t pending_render_epoch() const
    {
        return m_pending_frame.render_epoch;
    }

private:
    void release_gpu_resources();
    void release_staged_atlas();
    void release_image_resources();
    bool load_shaders();
    bool ensure_base_resources(QRhi* rhi, QRhiRenderTarget* target);
    QRhiGraphicsPipeline* create_pipeline(QRhi* rhi, QRhiRenderPassDescriptor* descriptor,
        const QShader& vertex, const QShader& fragment, const QRhiVertexInputLayout& layout,
        QRhiShaderResourceBindings* bindings, QRhiGraphicsPipeline::TargetBlend blend, bool stencil,
        Clip_write clip_write = Clip_write::none) const;
    QRhiGraphicsPipeline* create_quad_pipeline(
        QRhi* rhi, QRhiRenderPassDescriptor* descriptor, bool stencil) const;
    QRhiGraphicsPipeline* create_glyph_pipeline(QRhi* rhi, QRhiRenderPassDescriptor* descriptor,
        QRhiShaderResourceBindings* bindings, bool stencil) const;
    QRhiGraphicsPipeline* create_image_pipeline(
        QRhi* rhi, QRhiRenderPassDescriptor* descriptor, bool stencil) const;
    bool prepare_glyph_resources(int rasterised_glyphs, bool base_ready, QRhi* rhi,
        QRhiCommandBuffer* cb, QRhiRenderTarget* target, std::uint64_t frame_sequence,
        bool& atlas_rgba8, bool& atlas_uploaded);
    Qsg_atlas_buffer_update_result update_buffers(
        QRhi* rhi, QRhiCommandBuffer* cb, Qsg_atlas_render_summary* summary);
    void prepare_images(QRhi* rhi, QRhiCommandBuffer* cb, QRhiRenderTarget* target,
        Qsg_atlas_render_summary& summary);
    void complete_render_summary(Qsg_atlas_render_summary& summary) const;
    QRect scissor_from_clips(QRhi* rhi, QSize size) const;
    void release_clip_resources();
    void prepare_clip(QRhi* rhi, QRhiCommandBuffer* cb, QRhiRenderTarget* target);
    [[nodiscard]] bool draw_clip(QRhiCommandBuffer* cb, const QRhiViewport& viewport,
        const QRhiScissor& scissor, const RenderState* state, quint32& stencil_ref) const;

    // The newest frame handed over, kept apart from m_state.current_frame because prepare may set
    // that one back to an older frame. A retry starts from this copy.
    Captured_atlas_frame m_pending_frame;
    Qsg_atlas_node_state m_state;
    std::shared_ptr<Qsg_atlas_recorder> m_recorder;
    std::shared_ptr<Bounded_render_retry> m_retry;
    std::shared_ptr<Atlas_retry_completion> m_retry_completion;

    // What the resources were made for.
    QRhi* m_rhi = nullptr;
    // Pipelines fit only a compatible render pass and an equal sample count. prepare compares the
    // format and the count with the target of each frame and rebuilds on any difference.
    QList<quint32> m_render_pass_format;
    int m_sample_count = 0;

    bool m_shaders_loaded = false;
    QShader m_quad_vertex;
    QShader m_quad_fragment;
    QShader m_glyph_vertex;
    QShader m_glyph_fragment;
    QShader m_glyph_alpha_fragment;
    QShader m_probe_fragment;
    bool m_image_shader_loaded = false;
    QShader m_image_fragment;

    QRhiBuffer* m_unit_quad = nullptr;
    // The immutable unit quad is filled by the first update_buffers that succeeds in getting its
    // buffers after the quad was created, because only there is an upload batch at hand.
    bool m_unit_quad_pending = true;
    QRhiBuffer* m_transform_buffer = nullptr;
    QRhiBuffer* m_invert_buffer = nullptr;
    QRhiShaderResourceBindings* m_quad_bindings = nullptr;
    QRhiGraphicsPipeline* m_quad_pipeline = nullptr;
    QRhiGraphicsPipeline* m_quad_stencil_pipeline = nullptr;
    bool m_dual_source_probed = false;

    QRhiSampler* m_glyph_sampler = nullptr;
    Qsg_atlas_sampler_mode m_sampler_mode = Qsg_atlas_sampler_mode::unknown;
    QRhiTexture* m_atlas_texture = nullptr;
    QRhiShaderResourceBindings* m_glyph_bindings = nullptr;
    QRhiGraphicsPipeline* m_glyph_pipeline = nullptr;
    QRhiGraphicsPipeline* m_glyph_stencil_pipeline = nullptr;
    // Atlas resources of the frame being prepared. They stay here until the instance buffers have
    // been written as well; prepare then moves all four over the live ones in one go, and a
    // failure leaves them for release_staged_atlas.
    QRhiTexture* m_staged_atlas_texture = nullptr;
    QRhiShaderResourceBindings* m_staged_glyph_bindings = nullptr;
    QRhiGraphicsPipeline* m_staged_glyph_pipeline = nullptr;
    QRhiGraphicsPipeline* m_staged_glyph_stencil_pipeline = nullptr;

    QRhiBuffer* m_quad_buffer = nullptr;
    std::int32_t m_quad_capacity = 0;
    QRhiBuffer* m_glyph_buffer = nullptr;
    std::int32_t m_glyph_capacity = 0;
    // Each planner works out which byte ranges of its buffer must be written. Its knowledge holds
    // for one buffer object only, so it is reset whenever that buffer is replaced or destroyed.
    Qsg_atlas_buffer_upload_planner m_quad_planner;
    Qsg_atlas_buffer_upload_planner m_glyph_planner;

    std::unordered_map<std::uint64_t, Image_texture_entry> m_image_textures;
    std::uint64_t m_image_use_counter = 0;
    std::uint64_t m_image_texture_budget = k_image_texture_budget;
    QRhiSampler* m_image_sampler = nullptr;
    QRhiShaderResourceBindings* m_image_layout_bindings = nullptr;
    QRhiGraphicsPipeline* m_image_pipeline = nullptr;
    QRhiGraphicsPipeline* m_image_stencil_pipeline = nullptr;
    QRhiBuffer* m_image_instance_buffer = nullptr;
    std::int32_t m_image_instance_capacity = 0;
    // The bytes last written into m_image_instance_buffer, compared before an upload to skip an
    // unchanged one. It must be emptied whenever the buffer is replaced, or the new buffer would
    // stay unwritten.
    QByteArray m_uploaded_image_instances;
    // Borrowed from the entries of m_image_textures, one for each image to draw, repeated if an
    // image appears twice. Element i belongs to instance i of the image buffer, and the list must
    // be emptied or replaced when those textures go.
    std::vector<QRhiShaderResourceBindings*> m_image_draw_bindings;
    // Of the frame the image step last ran for.
    std::int32_t m_images_drawn = 0;
    std::uint64_t m_drawn_image_texture_bytes = 0;

    // The stencil of the node's turned rectangular clips, written by the node itself: Qt's
    // renderer works out a render node's clip state from a projection it has not set when the
    // node is the first of its clip list to draw, and then hands it a scissor of no size and no
    // stencil for a turned clip, or sometimes a stencil of no shape.
    QRhiGraphicsPipeline* m_clip_replace_pipeline = nullptr;
    QRhiGraphicsPipeline* m_clip_increment_pipeline = nullptr;
    QRhiBuffer* m_clip_instance_buffer = nullptr;
    QRhiBuffer* m_clip_transform_buffer = nullptr;
    std::vector<QRhiShaderResourceBindings*> m_clip_bindings;
    // Stencil shapes uploaded for the clip list of the last preparation.
    int m_clip_shape_count = 0;
    // A clip of any other shape: only Qt's stencil can follow it.
    bool m_clip_non_rectangular = false;
};

Qsg_atlas_render_node::Qsg_atlas_render_node(
    std::shared_ptr<Qsg_atlas_recorder> recorder, const Qsg_atlas_update_request& request)
    : m_recorder(std::move(recorder))
    , m_retry(std::make_shared<Bounded_render_retry>())
{
    m_state.current_frame = {};
    m_image_textures.max_load_factor(1.0f);
    // The completion is built from m_retry, which the initialiser list has already created. Both
    // stay the same objects for the node's whole life; later calls only reset, request or disable
    // them.
    m_retry_completion =
        make_atlas_retry_completion(m_retry, request.context, request.request_update);
}

Qsg_atlas_render_node::~Qsg_atlas_render_node()
{
    // m_retry was also handed to the retry completion, so it is turned off before the resources go
    // and no further redraw is asked for on behalf of this node.
    m_retry->disable();
    release_gpu_resources();
}

void Qsg_atlas_render_node::take_frame(Captured_atlas_frame frame)
{
    // The reference points into m_pending_frame, so the comparison has to come before the move
    // below. A difference in any of these fields can change the outcome of a prepare, and the
    // retry state starts afresh; the same frame handed over again leaves it as it is.
    const Captured_atlas_frame& old = m_pending_frame;
    if (frame.snapshot != old.snapshot || frame.publication_generation != old.publication_generation
        || frame.render_epoch != old.render_epoch || frame.frame_generation != old.frame_generation
        || frame.atlas_epoch != old.atlas_epoch || frame.font != old.font
        || frame.item_size != old.item_size || frame.device_pixel_ratio != old.device_pixel_ratio
        || frame.logical_dpi != old.logical_dpi)
        m_retry->reset();
    m_pending_frame = std::move(frame);
    // Copied from the member because the parameter has been moved from. Setting it already here
    // gives rect the new size before prepare runs.
    m_state.current_frame = m_pending_frame;
    if (m_recorder)
        m_recorder->record_capture(m_pending_frame);
}

void Qsg_atlas_render_node::release_staged_atlas()
{
    // Pipelines and bindings go before the texture they refer to. prepare calls this at its start,
    // so a staged texture seen later in the same prepare was made by that prepare.
    destroy_now(m_staged_glyph_pipeline);
    destroy_now(m_staged_glyph_stencil_pipeline);
    destroy_now(m_staged_glyph_bindings);
    release_later(m_staged_atlas_texture);
}

void Qsg_atlas_render_node::release_image_resources()
{
    // Bindings refer to the texture, so they go first. Clearing the map alone would leak both.
    for (auto& [key, entry] : m_image_textures) {
        destroy_now(entry.bindings);
        destroy_now(entry.texture);
    }
    m_image_textures.clear();
    // These pointers were borrowed from the entries just destroyed; left in place, render would
    // bind freed objects.
    m_image_draw_bindings.clear();
    m_uploaded_image_instances.clear();
    destroy_now(m_image_pipeline);
    destroy_now(m_image_stencil_pipeline);
    destroy_now(m_image_layout_bindings);
    destroy_now(m_image_sampler);
    destroy_now(m_image_instance_buffer);
    m_image_instance_capacity = 0;
}

// Nothing the node drew with is left: nothing may be drawn until a frame succeeds again.
void Qsg_atlas_render_node::release_gpu_resources()
{
    // render tests this flag before it touches any resource, so it is lowered before the first one
    // is destroyed.
    m_state.ready = false;
    release_staged_atlas();
    destroy_now(m_glyph_pipeline);
    destroy_now(m_glyph_stencil_pipeline);
    destroy_now(m_glyph_bindings);
    destroy_now(m_atlas_texture);
    destroy_now(m_glyph_sampler);
    destroy_now(m_quad_pipeline);
    destroy_now(m_quad_stencil_pipeline);
    destroy_now(m_quad_bindings);
    destroy_now(m_unit_quad);
    destroy_now(m_transform_buffer);
    destroy_now(m_invert_buffer);
    destroy_now(m_quad_buffer);
    destroy_now(m_glyph_buffer);
    // The capacities, the planners and the pending flag describe the contents of the buffers just
    // destroyed. Resetting them with the buffers makes the next update_buffers create new ones and
    // plan for empty memory.
    m_quad_capacity = 0;
    m_glyph_capacity = 0;
    m_quad_planner.reset();
    m_glyph_planner.reset();
    release_image_resources();
    release_clip_resources();
    m_unit_quad_pending = true;
}

void Qsg_atlas_render_node::release_clip_resources()
{
    destroy_now(m_clip_replace_pipeline);
    destroy_now(m_clip_increment_pipeline);
    for (QRhiShaderResourceBindings*& bindings : m_clip_bindings)
        destroy_now(bindings);
    m_clip_bindings.clear();
    destroy_now(m_clip_instance_buffer);
    destroy_now(m_clip_transform_buffer);
    m_clip_shape_count = 0;
    m_clip_non_rectangular = false;
}

// Called by Qt and also by prepare when the device, format or sample count has changed. It forgets
// what the resources were made for, so the next prepare finds a mismatch with m_rhi and rebuilds,
// and it requests an update because nothing is left to draw until then.
void Qsg_atlas_render_node::releaseResources()
{
    m_retry->reset();
    release_gpu_resources();
    // The row capacities described the layout of instance buffers that no longer exist.
    for (std::vector<std::int32_t>& capacities : m_state.row_capacities)
        capacities.clear();
    m_state.last_prepare_failed = true;
    m_state.msdf_text_enabled = false;
    m_rhi = nullptr;
    m_render_pass_format.clear();
    m_sample_count = 0;
    m_retry->request(*m_retry_completion);
}

bool Qsg_atlas_render_node::load_shaders()
{
    if (!m_shaders_loaded) {
        // Set before loading, so the files are read once per node. A shader that failed to load
        // stays invalid across releaseResources, and later calls report the same failure without
        // touching the files again.
        m_shaders_loaded = true;
        const QString prefix = QStringLiteral(":/kzr_terminal_surface/shaders/");
        m_quad_vertex = load_qsg_atlas_shader(prefix + QStringLiteral("atlas_quad.vert.qsb"));
        m_quad_fragment = load_qsg_atlas_shader(prefix + QStringLiteral("atlas_quad.frag.qsb"));
        m_glyph_vertex = load_qsg_atlas_shader(prefix + QStringLiteral("atlas_glyph.vert.qsb"));
        m_glyph_fragment = load_qsg_atlas_shader(prefix + QStringLiteral("atlas_glyph.frag.qsb"));
        m_glyph_alpha_fragment =
            load_qsg_atlas_shader(prefix + QStringLiteral("atlas_glyph_alpha.frag.qsb"));
        m_probe_fragment =
            load_qsg_atlas_shader(prefix + QStringLiteral("atlas_dual_source_probe.frag.qsb"));
    }
    // The probe shader is left out of the test: drawing does not depend on it, and its validity is
    // only reported in the render summary.
    return m_quad_vertex.isValid() && m_quad_fragment.isValid() && m_glyph_vertex.isValid()
        && m_glyph_fragment.isValid() && m_glyph_alpha_fragment.isValid();
}

QRhiGraphicsPipeline* Qsg_atlas_render_node::create_pipeline(QRhi* rhi,
    QRhiRenderPassDescriptor* descriptor, const QShader& vertex, const QShader& fragment,
    const QRhiVertexInputLayout& layout, QRhiShaderResourceBindings* bindings,
    QRhiGraphicsPipeline::TargetBlend blend, bool stencil, Clip_write clip_write) const
{
    // The shared part of all pipelines. Callers choose only the blend factors; colour mask, blend
    // switch and operations are set here, and clip_write overrides them. A failed create returns
    // null with nothing leaked, and on success the caller owns the result.
    QRhiGraphicsPipeline* pipeline = rhi->newGraphicsPipeline();
    if (!pipeline)
        return nullptr;
    pipeline->setTopology(QRhiGraphicsPipeline::Triangles);
    pipeline->setCullMode(QRhiGraphicsPipeline::None);
    // With these flags QRhi expects a scissor, and for the stencil variants a reference value, to
    // be set after each switch to the pipeline. draw_clip and the draw lambda in render do so.
    QRhiGraphicsPipeline::Flags flags = QRhiGraphicsPipeline::UsesScissor;
    if (stencil)
        flags |= QRhiGraphicsPipeline::UsesStencilRef;
    pipeline->setFlags(flags);
    blend.colorWrite = QRhiGraphicsPipeline::R | QRhiGraphicsPipeline::G | QRhiGraphicsPipeline::B
        | QRhiGraphicsPipeline::A;
    blend.enable = true;
    blend.opColor = QRhiGraphicsPipeline::Add;
    blend.opAlpha = QRhiGraphicsPipeline::Add;
    if (clip_write != Clip_write::none) {
        // A clip shape may only leave its mark in the stencil buffer, so neither colour nor alpha
        // is written and blending has nothing to do.
        blend.colorWrite = {};
        blend.enable = false;
    }
    pipeline->setTargetBlends({ blend });
    pipeline->setDepthTest(false);
    pipeline->setDepthWrite(false);
    if (stencil) {
        // The default is the test for ordinary content: a pixel passes where the stencil equals
        // the reference, and no outcome changes the stored value, so any number of draws can use
        // the same clip.
        QRhiGraphicsPipeline::StencilOpState op;
        op.failOp = QRhiGraphicsPipeline::Keep;
        op.depthFailOp = QRhiGraphicsPipeline::Keep;
        op.passOp = QRhiGraphicsPipeline::Keep;
        op.compareOp = QRhiGraphicsPipeline::Equal;
        // As Qt's renderer writes a clip list: the first shape replaces, each further one
        // increments where the ones before it passed.
        if (clip_write == Clip_write::replace) {
            op.passOp = QRhiGraphicsPipeline::Replace;
            op.compareOp = QRhiGraphicsPipeline::Always;
        } else if (clip_write == Clip_write::increment) {
            op.passOp = QRhiGraphicsPipeline::IncrementAndClamp;
        }
        pipeline->setStencilTest(true);
        // Culling is off and a matrix may mirror a quad, so front and back faces get the same
        // operations.
        pipeline->setStencilFront(op);
        pipeline->setStencilBack(op);
        pipeline->setStencilReadMask(0xff);
        pipeline->setStencilWriteMask(0xff);
    }
    // Taken from the member, not from the target, which is why prepare stores the target's sample
    // count before it lets any pipeline be created.
    pipeline->setSampleCount(m_sample_count);
    pipeline->setShaderStages(
        { { QRhiShaderStage::Vertex, vertex }, { QRhiShaderStage::Fragment, fragment } });
    pipeline->setVertexInputLayout(layout);
    pipeline->setShaderResourceBindings(bindings);
    pipeline->setRenderPassDescriptor(descriptor);
    if (!pipeline->create()) {
        delete pipeline;
        return nullptr;
    }
    return pipeline;
}

QRhiGraphicsPipeline* Qsg_atlas_render_node::create_quad_pipeline(
    QRhi* rhi, QRhiRenderPassDescriptor* descriptor, bool stencil) const
{
    // Source factor One means the colours are taken as premultiplied by alpha. Opaque white at
    // half coverage has to arrive as 0.5, 0.5, 0.5, 0.5; over black it then gives 0.5.
    QRhiGraphicsPipeline::TargetBlend blend;
    blend.srcColor = QRhiGraphicsPipeline::One;
    blend.dstColor = QRhiGraphicsPipeline::OneMinusSrcAlpha;
    blend.srcAlpha = QRhiGraphicsPipeline::One;
    blend.dstAlpha = QRhiGraphicsPipeline::OneMinusSrcAlpha;
    return create_pipeline(rhi, descriptor, m_quad_vertex, m_quad_fragment,
        quad_instance_input_layout(), m_quad_bindings, blend, stencil);
}

QRhiGraphicsPipeline* Qsg_atlas_render_node::create_glyph_pipeline(QRhi* rhi,
    QRhiRenderPassDescriptor* descriptor, QRhiShaderResourceBindings* bindings, bool stencil) const
{
    QRhiGraphicsPipeline::TargetBlend blend;
    // With subpixel text the second fragment output supplies a separate blend factor for each
    // colour channel. Blend factors and fragment shader hang on the same flag and must be switched
    // together, since only m_glyph_fragment is paired with the Src1 factors.
    if (m_state.subpixel_text_enabled) {
        blend.srcColor = QRhiGraphicsPipeline::Src1Color;
        blend.dstColor = QRhiGraphicsPipeline::OneMinusSrc1Color;
        blend.srcAlpha = QRhiGraphicsPipeline::Src1Alpha;
        blend.dstAlpha = QRhiGraphicsPipeline::OneMinusSrc1Alpha;
    } else {
        // Colour is multiplied by alpha in the blend, but alpha itself uses factor One. At source
        // alpha 0.5 over an opaque target this gives 0.5 + 1 * 0.5 = 1, so the target stays
        // opaque; with SrcAlpha it would sink to 0.25 + 0.5 = 0.75.
        blend.srcColor = QRhiGraphicsPipeline::SrcAlpha;
        blend.dstColor = QRhiGraphicsPipeline::OneMinusSrcAlpha;
        blend.srcAlpha = QRhiGraphicsPipeline::One;
        blend.dstAlpha = QRhiGraphicsPipeline::OneMinusSrcAlpha;
    }
    return create_pipeline(rhi, descriptor, m_glyph_vertex,
        m_state.subpixel_text_enabled ? m_glyph_fragment : m_glyph_alpha_fragment,
        glyph_instance_input_layout(), bindings, blend, stencil);
}

QRhiGraphicsPipeline* Qsg_atlas_render_node::create_image_pipeline(
    QRhi* rhi, QRhiRenderPassDescriptor* descriptor, bool stencil) const
{
    // Images are premultiplied like quads but take the glyph vertex shader and layout. The
    // pipeline is built against m_image_layout_bindings, which hold no texture; the draws then use
    // each image's own bindings of the same layout.
    QRhiGraphicsPipeline::TargetBlend blend;
    blend.srcColor = QRhiGraphicsPipeline::One;
    blend.dstColor = QRhiGraphicsPipeline::OneMinusSrcAlpha;
    blend.srcAlpha = QRhiGraphicsPipeline::One;
    blend.dstAlpha = QRhiGraphicsPipeline::OneMinusSrcAlpha;
    return create_pipeline(rhi, descriptor, m_glyph_vertex, m_image_fragment,
        glyph_instance_input_layout(), m_image_layout_bindings, blend, stencil);
}

bool Qsg_atlas_render_node::ensure_base_resources(QRhi* rhi, QRhiRenderTarget* target)
{
    // One pointer stands for the whole set: any failure below runs release_gpu_resources, which
    // nulls the unit quad again, so a non-null value means that buffers, bindings and both quad
    // pipelines exist.
    if (m_unit_quad)
        return true;
    if (!load_shaders())
        return false;
    QRhiRenderPassDescriptor* descriptor = target->renderPassDescriptor();
    m_unit_quad =
        rhi->newBuffer(QRhiBuffer::Immutable, QRhiBuffer::VertexBuffer, sizeof(k_unit_quad));
    bool created = m_unit_quad && m_unit_quad->create();
    if (created) {
        // 64 bytes hold one 4 by 4 float matrix, and the 16 bytes of the invert buffer hold one
        // vector of four floats. ubufAligned rounds both up to what the device wants for uniform
        // data.
        m_transform_buffer =
            rhi->newBuffer(QRhiBuffer::Dynamic, QRhiBuffer::UniformBuffer, rhi->ubufAligned(64));
        created = m_transform_buffer && m_transform_buffer->create();
    }
    if (created) {
        m_invert_buffer =
            rhi->newBuffer(QRhiBuffer::Dynamic, QRhiBuffer::UniformBuffer, rhi->ubufAligned(16));
        created = m_invert_buffer && m_invert_buffer->create();
    }
    if (created) {
        m_quad_bindings = rhi->newShaderResourceBindings();
        m_quad_bindings->setBindings(
            { QRhiShaderResourceBinding::uniformBuffer(
                  0, QRhiShaderResourceBinding::VertexStage, m_transform_buffer),
                QRhiShaderResourceBinding::uniformBuffer(
                    1, QRhiShaderResourceBinding::FragmentStage, m_invert_buffer) });
        created = m_quad_bindings->create();
    }
    if (created) {
        // Every content pipeline comes in two variants, because the stencil test is part of the
        // pipeline in QRhi and whether it is needed is known only in render, from the clips of
        // that moment.
        m_quad_pipeline = create_quad_pipeline(rhi, descriptor, false);
        m_quad_stencil_pipeline = create_quad_pipeline(rhi, descriptor, true);
        created = m_quad_pipeline && m_quad_stencil_pipeline;
    }
    if (!created) {
        release_gpu_resources();
        return false;
    }
    m_unit_quad_pending = true;
    if (!m_dual_source_probed) {
        m_dual_source_probed = true;
        m_state.subpixel_text_enabled = false;
    }
    return true;
}

bool Qsg_atlas_render_node::prepare_glyph_resources(int rasterised_glyphs, bool base_ready,
    QRhi* rhi, QRhiCommandBuffer* cb, QRhiRenderTarget* target, std::uint64_t frame_sequence,
    bool& atlas_rgba8, bool& atlas_uploaded)
{
    // The result has two independent halves: the atlas texture with its contents, and the bindings
    // and pipelines that sample it. Work goes into the staged members when a new texture was
    // needed, and straight into the live ones when only pipelines were missing.
    bool atlas_ready = false;
    bool pipelines_ready = false;
    const Glyph_atlas_cache& atlas = m_state.working_atlas_cache;
    if (base_ready) {
        const std::int32_t pages = atlas.stats().page_count;
        const QSize page_size = atlas.page_size();
        if (pages == 0) {
            // An atlas without pages needs no texture, and an array of zero layers could not be
            // made. A frame of quads alone takes this path.
            atlas_uploaded = false;
            atlas_ready = true;
        } else {
            // The live texture is kept only if no glyph was rasterised for this frame and format,
            // page size and page count still agree. One newly rasterised glyph is enough to build
            // a fresh texture array with all its pages, which leaves the texture of the last
            // complete frame untouched.
            const bool reused = rasterised_glyphs <= 0 && m_atlas_texture
                && m_atlas_texture->format() == QRhiTexture::RGBA8
                && m_atlas_texture->pixelSize() == page_size
                && m_atlas_texture->arraySize() == pages;
            bool have_texture = reused;
            if (!reused && rhi->isFeatureSupported(QRhi::TextureArrays)) {
                // A texture that cannot be created, or a device without texture arrays, leaves
                // have_texture false. atlas_ready then stays false as well and the frame fails.
                QRhiTexture* texture = rhi->newTextureArray(QRhiTexture::RGBA8, pages, page_size);
                if (texture && texture->create()) {
                    m_staged_atlas_texture = texture;
                    have_texture = true;
                } else {
                    delete texture;
                }
            }
            if (!have_texture) {
                atlas_rgba8 = false;
            } else {
                QRhiTexture* texture =
                    m_staged_atlas_texture ? m_staged_atlas_texture : m_atlas_texture;
                atlas_rgba8 = texture->format() == QRhiTexture::RGBA8;
                if (!reused) {
                    QList<QRhiTextureUploadEntry> entries;
                    // Page i goes to layer i at mip level 0. Rows are packed at 4 bytes a pixel,
                    // so a page 1024 pixels wide has a stride of 4096 bytes.
                    for (std::int32_t i = 0; i < pages; ++i) {
                        QRhiTextureSubresourceUploadDescription description(atlas.page_bytes(i));
                        description.setDataStride(quint32(page_size.width()) * 4);
                        description.setSourceSize(page_size);
                        entries.append(QRhiTextureUploadEntry(i, 0, description));
                    }
                    QRhiTextureUploadDescription upload;
                    upload.setEntries(entries.cbegin(), entries.cend());
                    QRhiResourceUpdateBatch* batch = rhi->nextResourceUpdateBatch();
                    batch->uploadTexture(texture, upload);
                    cb->resourceUpdate(batch);
                    atlas_uploaded = true;
                } else {
                    atlas_uploaded = false;
                }
                atlas_ready = true;
            }
        }

        const Qsg_atlas_draw_ranges& ranges = m_state.draw_ranges;
        if (ranges.text_glyph_range.count == 0 && ranges.cursor_text_glyph_range.count == 0) {
            // Without glyphs to draw no pipeline is needed, even beside a newly staged texture.
            // The swap in prepare then installs null glyph pipelines, and the first later frame
            // that has glyphs builds them over the live texture in the last branch below.
            pipelines_ready = true;
        } else if (!m_staged_atlas_texture && m_glyph_pipeline && m_glyph_stencil_pipeline) {
            // The live pipelines can stay only while the live texture does: their bindings name
            // that texture, so a staged one needs a set of its own.
            pipelines_ready = true;
        } else {
            QRhiTexture* texture =
                m_staged_atlas_texture ? m_staged_atlas_texture : m_atlas_texture;
            pipelines_ready = texture && load_shaders();
            if (pipelines_ready && !m_glyph_sampler) {
                // Nearest filtering takes atlas texels as they are, without mixing in neighbours.
                // The sampler does not depend on the texture, so it is created once and shared by
                // live and staged bindings.
                m_glyph_sampler =
                    rhi->newSampler(QRhiSampler::Nearest, QRhiSampler::Nearest, QRhiSampler::None,
                        QRhiSampler::ClampToEdge, QRhiSampler::ClampToEdge, QRhiSampler::Repeat);
                if (!m_glyph_sampler->create()) {
                    destroy_now(m_glyph_sampler);
                    pipelines_ready = false;
                }
            }
            QRhiShaderResourceBindings* bindings = nullptr;
            if (pipelines_ready) {
                m_sampler_mode = Qsg_atlas_sampler_mode::nearest;
                bindings = rhi->newShaderResourceBindings();
                bindings->setBindings(
                    { QRhiShaderResourceBinding::uniformBuffer(
                          0, QRhiShaderResourceBinding::VertexStage, m_transform_buffer),
                        QRhiShaderResourceBinding::sampledTexture(
                            1, QRhiShaderResourceBinding::FragmentStage, texture, m_glyph_sampler),
                        QRhiShaderResourceBinding::uniformBuffer(
                            2, QRhiShaderResourceBinding::FragmentStage, m_invert_buffer) });
                if (!bindings->create()) {
                    destroy_now(bindings);
                    pipelines_ready = false;
                }
            }
            if (pipelines_ready) {
                QRhiRenderPassDescriptor* descriptor = target->renderPassDescriptor();
                QRhiGraphicsPipeline* pipeline =
                    create_glyph_pipeline(rhi, descriptor, bindings, false);
                QRhiGraphicsPipeline* stencil =
                    create_glyph_pipeline(rhi, descriptor, bindings, true);
                // The pair counts only as a whole. destroy_now accepts null, so whichever of the
                // two was created is removed together with the bindings.
                if (!pipeline || !stencil) {
                    destroy_now(pipeline);
                    destroy_now(stencil);
                    destroy_now(bindings);
                    pipelines_ready = false;
                } else if (m_staged_atlas_texture) {
                    m_staged_glyph_bindings = bindings;
                    m_staged_glyph_pipeline = pipeline;
                    m_staged_glyph_stencil_pipeline = stencil;
                } else {
                    // The replacements exist by now, so the live set is given up only after every
                    // step that could fail. No texture was staged here, and the new bindings
                    // already sample m_atlas_texture.
                    destroy_now(m_glyph_pipeline);
                    destroy_now(m_glyph_stencil_pipeline);
                    destroy_now(m_glyph_bindings);
                    m_glyph_bindings = bindings;
                    m_glyph_pipeline = pipeline;
                    m_glyph_stencil_pipeline = stencil;
                }
            }
        }
    }
    // No distance-field text is drawn here: its ranges stay empty.
    m_state.msdf_text_enabled = false;
    // Sequence 0 stands for a frame without a snapshot and is kept out, so an injection value of 0
    // fails no frame. The test comes last, which lets a test see a failure after the resources
    // have been made.
    const bool injected = frame_sequence != 0
        && frame_sequence == qsg_atlas_failure_injection_for_testing().resource_prepare_sequence;
    return atlas_ready && pipelines_ready && !injected;
}

Qsg_atlas_buffer_update_result Qsg_atlas_render_node::update_buffers(
    QRhi* rhi, QRhiCommandBuffer* cb, Qsg_atlas_render_summary* summary)
{
    const bool fail_create = qsg_atlas_failure_injection_for_testing().rect_buffer_create;
    // Sized for at least one instance, because a frame without quads or glyphs still needs a
    // buffer and a size of zero would not be accepted.
    const std::int32_t quad_bytes =
        std::max<std::int32_t>(std::int32_t(m_state.quad_instances.size()), 1) * k_quad_stride;
    QRhiBuffer* new_quad = nullptr;
    // Buffers only grow. A frame with fewer instances keeps the larger buffer, and the draw ranges
    // decide how much of it is read.
    if (!m_quad_buffer || m_quad_capacity < quad_bytes) {
        new_quad = fail_create
            ? nullptr
            : rhi->newBuffer(QRhiBuffer::Dynamic, QRhiBuffer::VertexBuffer, quad_bytes);
        if (!new_quad || !new_quad->create()) {
            delete new_quad;
            return Qsg_atlas_buffer_update_result::quad_buffer_failed;
        }
    }
    const std::int32_t glyph_bytes =
        std::max<std::int32_t>(std::int32_t(m_state.glyph_instances.size()), 1) * k_glyph_stride;
    QRhiBuffer* new_glyph = nullptr;
    if (!m_glyph_buffer || m_glyph_capacity < glyph_bytes) {
        // Both new buffers are created before either member is touched. If the glyph buffer fails,
        // the new quad buffer is deleted again and the node keeps the pair it had, with planners
        // that still describe it.
        new_glyph = rhi->newBuffer(QRhiBuffer::Dynamic, QRhiBuffer::VertexBuffer, glyph_bytes);
        if (!new_glyph || !new_glyph->create()) {
            delete new_glyph;
            delete new_quad;
            return Qsg_atlas_buffer_update_result::glyph_buffer_failed;
        }
    }
    if (new_quad) {
        destroy_now(m_quad_buffer);
        m_quad_buffer = new_quad;
        m_quad_capacity = quad_bytes;
        // A new buffer has no contents yet, so what the planner remembered of the old one would
        // make it skip bytes that were not written.
        m_quad_planner.reset();
    }
    if (new_glyph) {
        destroy_now(m_glyph_buffer);
        m_glyph_buffer = new_glyph;
        m_glyph_capacity = glyph_bytes;
        m_glyph_planner.reset();
    }

    int frames_in_flight = rhi->resourceLimit(QRhi::FramesInFlight);
    // Zero or one frame in flight both count as 1, and the slot is then clamped to 0. With 2
    // frames the slot is 0 or 1, so it stays a valid index below frames_in_flight.
    if (frames_in_flight < 2)
        frames_in_flight = 1;
    const int frame_slot = std::clamp(rhi->currentFrameSlot(), 0, frames_in_flight - 1);

    Qsg_atlas_buffer_update_input quad_input;
    quad_input.frames_in_flight = frames_in_flight;
    quad_input.frame_slot = frame_slot;
    quad_input.row_count = m_state.row_count;
    quad_input.stride = k_quad_stride;
    quad_input.data = m_state.quad_instances.empty() ? nullptr : m_state.quad_instances.data();
    quad_input.byte_size = std::int32_t(m_state.quad_instances.size() * k_quad_stride);
    quad_input.instance_rows = &m_state.quad_instance_rows;
    quad_input.layout_signature = quad_layout_signature(m_state);
    quad_input.dirty_row_ranges = m_state.planner_dirty_row_ranges;
    quad_input.buffer_recreated = new_quad != nullptr;
    quad_input.full_upload_requested = m_state.full_upload_requested;
    // A forced cursor upload concerns the quads only; the glyph input below sets this field again
    // without it.
    quad_input.full_upload_forced = m_state.full_upload_forced || m_state.cursor_upload_forced;
    quad_input.reported_instance_count = m_state.raw_quad_count;
    quad_input.has_instances = !m_state.quad_instances.empty();
    quad_input.row_spans = &m_state.quad_row_spans;
    const Qsg_atlas_buffer_update_plan quad_plan = m_quad_planner.plan(quad_input);

    // The glyph input starts as a copy and so shares frame slot, row count, dirty rows and the
    // full upload request. Every field that describes quads has to be overwritten below; one added
    // above for quads alone needs a counterpart here.
    Qsg_atlas_buffer_update_input glyph_input = quad_input;
    glyph_input.stride = k_glyph_stride;
    glyph_input.data = m_state.glyph_instances.empty() ? nullptr : m_state.glyph_instances.data();
    glyph_input.byte_size = std::int32_t(m_state.glyph_instances.size() * k_glyph_stride);
    glyph_input.instance_rows = &m_state.glyph_instance_rows;
    glyph_input.layout_signature = glyph_layout_signature(m_state);
    glyph_input.buffer_recreated = new_glyph != nullptr;
    glyph_input.full_upload_forced = m_state.full_upload_forced;
    glyph_input.reported_instance_count = std::int32_t(m_state.raw_glyph_instances.size());
    glyph_input.has_instances = !m_state.glyph_instances.empty();
    glyph_input.row_spans = &m_state.glyph_row_spans;
    const Qsg_atlas_buffer_update_plan glyph_plan = m_glyph_planner.plan(glyph_input);

    if (summary) {
        summary->quad_upload = summary_of(quad_plan);
        summary->glyph_upload = summary_of(glyph_plan);
        summary->msdf_upload = {};
    }

    QRhiResourceUpdateBatch* batch = rhi->nextResourceUpdateBatch();
    if (m_unit_quad_pending) {
        batch->uploadStaticBuffer(m_unit_quad, k_unit_quad);
        m_unit_quad_pending = false;
    }
    // Node coordinates go through the model matrix first and the projection second. Both pointers
    // may be null, and the identity then stands in.
    const QMatrix4x4 projection = projectionMatrix() ? *projectionMatrix() : QMatrix4x4();
    const QMatrix4x4 model = matrix() ? *matrix() : QMatrix4x4();
    const QMatrix4x4 mvp = projection * model;
    batch->updateDynamicBuffer(m_transform_buffer, 0, 64, mvp.constData());
    // A flag widened to four floats to fill the 16 bytes of the uniform block. It is read by quads
    // and glyphs, but the image bindings leave it out, so images are not inverted through it.
    const float invert[4] = { m_state.current_frame.options.invert_brightness ? 1.0f : 0.0f, 0, 0,
        0 };
    batch->updateDynamicBuffer(m_invert_buffer, 0, sizeof(invert), invert);
    const char* quad_bytes_data = reinterpret_cast<const char*>(m_state.quad_instances.data());
    // An offset means the same position in the instance vector and in the buffer, so one value
    // serves as source and destination. Without ranges nothing is written and the earlier contents
    // stand.
    for (const Qsg_atlas_buffer_update_range& range : quad_plan.ranges)
        batch->updateDynamicBuffer(
            m_quad_buffer, range.offset, range.size, quad_bytes_data + range.offset);
    const char* glyph_bytes_data = reinterpret_cast<const char*>(m_state.glyph_instances.data());
    for (const Qsg_atlas_buffer_update_range& range : glyph_plan.ranges)
        batch->updateDynamicBuffer(
            m_glyph_buffer, range.offset, range.size, glyph_bytes_data + range.offset);
    cb->resourceUpdate(batch);
    // The planner may count the ranges as written only now that the batch is on the command
    // buffer. Committing before a return with failure would make it skip those ranges next time.
    if (quad_plan.commit.apply)
        m_quad_planner.commit(quad_plan);
    if (glyph_plan.commit.apply)
        m_glyph_planner.commit(glyph_plan);
    return Qsg_atlas_buffer_update_result::success;
}

void Qsg_atlas_render_node::prepare_images(
    QRhi* rhi, QRhiCommandBuffer* cb, QRhiRenderTarget* target, Qsg_atlas_render_summary& summary)
{
    const std::vector<Qsg_atlas_image_instance>& instances = m_state.image_instances;
    // With no images in the frame and none cached there is nothing to draw or evict. With an empty
    // frame but cached textures the function goes on, so that they lose their used flag and the
    // budget is applied.
    if (instances.empty() && m_image_textures.empty()) {
        m_image_draw_bindings.clear();
        m_images_drawn = 0;
        m_drawn_image_texture_bytes = 0;
        return;
    }
    QRhiResourceUpdateBatch* batch = nullptr;
    // The batch is fetched at the first upload, so a frame whose images are all cached and unmoved
    // records no resource update.
    const auto update_batch = [&batch, rhi] {
        if (!batch)
            batch = rhi->nextResourceUpdateBatch();
        return batch;
    };
    std::vector<QRhiShaderResourceBindings*> draw_bindings;
    QByteArray instance_bytes;
    std::vector<std::uint64_t> used_keys;
    const bool fail_textures = qsg_atlas_failure_injection_for_testing().image_texture_create;

    if (!instances.empty()) {
        // Images are not part of what makes a frame succeed: failures in this function are counted
        // in the summary and the affected images left out, while the rest of the frame is drawn.
        bool pipelines = m_image_pipeline && m_image_stencil_pipeline;
        if (!pipelines) {
            if (!m_image_shader_loaded) {
                m_image_shader_loaded = true;
                m_image_fragment = load_qsg_atlas_shader(
                    QStringLiteral(":/kzr_terminal_surface/shaders/atlas_image.frag.qsb"));
            }
            pipelines = m_image_fragment.isValid() && m_glyph_vertex.isValid();
            if (pipelines && !m_image_sampler) {
                m_image_sampler =
                    rhi->newSampler(QRhiSampler::Linear, QRhiSampler::Linear, QRhiSampler::None,
                        QRhiSampler::ClampToEdge, QRhiSampler::ClampToEdge, QRhiSampler::Repeat);
                if (!m_image_sampler->create()) {
                    destroy_now(m_image_sampler);
                    pipelines = false;
                }
            }
            if (pipelines && !m_image_layout_bindings) {
                m_image_layout_bindings = rhi->newShaderResourceBindings();
                // Only the layout matters here, so texture and sampler are null. Kinds, binding
                // numbers and stages must match the bindings made per image below, or these could
                // not be used with the pipeline.
                m_image_layout_bindings->setBindings(
                    { QRhiShaderResourceBinding::uniformBuffer(
                          0, QRhiShaderResourceBinding::VertexStage, m_transform_buffer),
                        QRhiShaderResourceBinding::sampledTexture(
                            1, QRhiShaderResourceBinding::FragmentStage, nullptr, nullptr) });
                if (!m_image_layout_bindings->create()) {
                    destroy_now(m_image_layout_bindings);
                    pipelines = false;
                }
            }
            if (pipelines) {
                QRhiRenderPassDescriptor* descriptor = target->renderPassDescriptor();
                m_image_pipeline = create_image_pipeline(rhi, descriptor, false);
                m_image_stencil_pipeline = create_image_pipeline(rhi, descriptor, true);
                if (!m_image_pipeline || !m_image_stencil_pipeline) {
                    destroy_now(m_image_pipeline);
                    destroy_now(m_image_stencil_pipeline);
                    pipelines = false;
                }
            }
        }
        if (!pipelines) {
            summary.images_failed += std::int32_t(instances.size());
        } else {
            const int max_side = rhi->resourceLimit(QRhi::TextureSizeMax);
            std::vector<std::uint64_t> protected_keys;
            // The keys of the whole frame are gathered before the loop, so that an image handled
            // early cannot take the texture of one that comes later. They are sorted for
            // binary_search.
            for (const Qsg_atlas_image_instance& instance : instances)
                if (instance.slice)
                    protected_keys.push_back(std::uint64_t(instance.slice->cache_key));
            std::sort(protected_keys.begin(), protected_keys.end());
            for (const Qsg_atlas_image_instance& instance : instances) {
                // A skipped instance adds neither bindings nor bytes, which keeps the two lists
                // the same length and index i valid for both.
                if (!instance.slice) {
                    ++summary.images_failed;
                    continue;
                }
                const QImage& image = instance.slice->image;
                if (image.width() > max_side || image.height() > max_side) {
                    ++summary.images_too_large;
                    continue;
                }
                const std::uint64_t key = std::uint64_t(instance.slice->cache_key);
                // An image that appears twice in a frame is uploaded at its first instance only;
                // the second finds the entry and merely adds another draw with the same bindings.
                auto found = m_image_textures.find(key);
                if (found == m_image_textures.end()) {
                    // Over budget, a same-size texture off screen takes the new image.
                    std::uint64_t off_screen_bytes = 0;
                    auto recycled = m_image_textures.end();
                    for (auto it = m_image_textures.begin(); it != m_image_textures.end(); ++it) {
                        if (std::binary_search(
                                protected_keys.begin(), protected_keys.end(), it->first))
                            continue;
                        // Every texture outside this frame counts towards the budget, but only one
                        // that was unused in the previous frame too and has exactly the new
                        // image's size may be taken over. Among several the one with the smallest
                        // stamp wins.
                        off_screen_bytes += it->second.bytes;
                        if (!it->second.used && it->second.texture->pixelSize() == image.size()
                            && (recycled == m_image_textures.end()
                                || it->second.stamp < recycled->second.stamp))
                            recycled = it;
                    }
                    // With 1024 by 1024 images, four off screen make exactly 16 MiB and a new
                    // texture is still created; with five, 20 MiB, the oldest unused one is
                    // recycled.
                    if (off_screen_bytes > m_image_texture_budget
                        && recycled != m_image_textures.end()) {
                        // Copying the entry carries over the pointers to texture and bindings, and
                        // erasing the old one does not free them. The byte count stays right
                        // because the sizes are equal, and the bindings already sample this
                        // texture.
                        Image_texture_entry entry = recycled->second;
                        m_image_textures.erase(recycled);
                        entry.key = key;
                        entry.stamp = ++m_image_use_counter;
                        found = m_image_textures.emplace(key, entry).first;
                    } else {
                        QRhiTexture* texture = fail_textures
                            ? nullptr
                            : rhi->newTexture(QRhiTexture::RGBA8, image.size(), 1);
                        QRhiShaderResourceBindings* bindings = nullptr;
                        bool created = texture && texture->create();
                        if (created) {
                            bindings = rhi->newShaderResourceBindings();
                            bindings->setBindings(
                                { QRhiShaderResourceBinding::uniformBuffer(0,
                                      QRhiShaderResourceBinding::VertexStage, m_transform_buffer),
                                    QRhiShaderResourceBinding::sampledTexture(1,
                                        QRhiShaderResourceBinding::FragmentStage, texture,
                                        m_image_sampler) });
                            created = bindings->create();
                        }
                        if (!created) {
                            delete bindings;
                            delete texture;
                            ++summary.images_failed;
                            continue;
                        }
                        Image_texture_entry entry;
                        entry.key = key;
                        entry.texture = texture;
                        entry.bindings = bindings;
                        entry.bytes =
                            std::uint64_t(image.width()) * std::uint64_t(image.height()) * 4;
                        entry.stamp = ++m_image_use_counter;
                        found = m_image_textures.emplace(key, entry).first;
                        ++summary.image_textures_created;
                    }
                    // Reached for new and recycled textures alike, as neither holds this image
                    // yet. A key that was found in the cache is taken to have unchanged pixels.
                    update_batch()->uploadTexture(found->second.texture, image);
                    summary.image_bytes_uploaded += found->second.bytes;
                }
                draw_bindings.push_back(found->second.bindings);
                // render steps through this buffer by the glyph stride, so a record has to be
                // exactly as large as a glyph instance.
                instance_bytes.append(
                    reinterpret_cast<const char*>(&instance.record), sizeof(instance.record));
                used_keys.push_back(key);
            }
        }
        if (!draw_bindings.empty()) {
            const std::int32_t size = std::int32_t(instance_bytes.size());
            bool buffer_ready = true;
            if (!m_image_instance_buffer || m_image_instance_capacity < size) {
                // The old buffer is given up only once the new one exists. If that fails, no image
                // can be placed, so all of them are dropped; with used_keys cleared, their
                // textures count as unused below.
                QRhiBuffer* buffer =
                    rhi->newBuffer(QRhiBuffer::Dynamic, QRhiBuffer::VertexBuffer, size);
                if (buffer && buffer->create()) {
                    destroy_now(m_image_instance_buffer);
                    m_image_instance_buffer = buffer;
                    m_image_instance_capacity = size;
                    m_uploaded_image_instances.clear();
                } else {
                    delete buffer;
                    summary.images_failed += std::int32_t(draw_bindings.size());
                    draw_bindings.clear();
                    used_keys.clear();
                    buffer_ready = false;
                }
            }
            // Images that stay where they were give the same bytes, and the upload is skipped.
            if (buffer_ready && instance_bytes != m_uploaded_image_instances) {
                update_batch()->updateDynamicBuffer(
                    m_image_instance_buffer, 0, size, instance_bytes.constData());
                m_uploaded_image_instances = instance_bytes;
            }
        }
    }

    // The flags are cleared for all entries and set again from this frame's keys, so they describe
    // exactly the textures that are drawn. This has to come before the eviction, which trusts
    // them.
    for (auto& [key, entry] : m_image_textures)
        entry.used = false;
    for (const std::uint64_t key : used_keys) {
        Image_texture_entry& entry = m_image_textures[key];
        entry.used = true;
        entry.stamp = ++m_image_use_counter;
    }
    std::vector<std::pair<std::uint64_t, std::uint64_t>> unused;
    std::uint64_t unused_bytes = 0;
    for (const auto& [key, entry] : m_image_textures) {
        if (!entry.used) {
            unused.emplace_back(entry.stamp, key);
            unused_bytes += entry.bytes;
        }
    }
    // The stamp is the first of each pair, so sorting puts the longest unused texture in front.
    // Five unused textures of 4 MiB make 20 MiB; one is evicted, 16 MiB are left, and the loop
    // stops.
    std::sort(unused.begin(), unused.end());
    for (const auto& [stamp, key] : unused) {
        if (unused_bytes <= m_image_texture_budget)
            break;
        auto it = m_image_textures.find(key);
        unused_bytes -= it->second.bytes;
        // Only textures this frame does not draw get here, so none of the new draw bindings is
        // lost. An earlier frame may still sample them, hence the deferred release.
        release_later(it->second.bindings);
        release_later(it->second.texture);
        m_image_textures.erase(it);
        ++summary.image_textures_evicted;
    }
    if (batch)
        cb->resourceUpdate(batch);
    m_image_draw_bindings = std::move(draw_bindings);
    m_images_drawn = std::int32_t(m_image_draw_bindings.size());
    m_drawn_image_texture_bytes = 0;
    for (const std::uint64_t key : used_keys)
        m_drawn_image_texture_bytes += m_image_textures[key].bytes;
}

void Qsg_atlas_render_node::complete_render_summary(Qsg_atlas_render_summary& summary) const
{
    summary.sampler_mode = m_sampler_mode;
    summary.glyph_shaders_valid =
        m_glyph_vertex.isValid() && m_glyph_fragment.isValid() && m_glyph_alpha_fragment.isValid();
    summary.dual_source_probe_valid = m_probe_fragment.isValid();
    summary.dual_source_probed = m_dual_source_probed;
    summary.subpixel_text_enabled = m_state.subpixel_text_enabled;
    summary.images_drawn = m_images_drawn;
    summary.cached_image_textures = std::int32_t(m_image_textures.size());
    summary.cached_image_texture_bytes = 0;
    for (const auto& [key, entry] : m_image_textures)
        summary.cached_image_texture_bytes += entry.bytes;
    summary.drawn_image_texture_bytes = m_drawn_image_texture_bytes;
    summary.image_pipelines_ready = m_image_pipeline && m_image_stencil_pipeline;
    summary.msdf_text_active = false;
    summary.msdf_text_ready = false;
}

void Qsg_atlas_render_node::prepare()
{
    // A failed prepare may have put the last complete frame into current_frame, so each attempt
    // starts again from the newest one.
    m_state.current_frame = m_pending_frame;
    const auto start = std::chrono::steady_clock::now();
    // The previous profiler is put back at the end of the function. An early return added in
    // between would leave this frame's profiler active for whatever runs next on the thread.
    Hierarchical_profiler* const previous_profiler =
        Hierarchical_profiler::set_active(m_state.current_frame.profiler.get());
    QRhiCommandBuffer* const cb = commandBuffer();
    QRhiRenderTarget* const target = renderTarget();
    QRhi* const rhi = target ? target->rhi() : nullptr;
    const std::uint64_t thread_id = current_thread_id();
    const bool devices = rhi && cb && target;

    release_staged_atlas();
    bool base_ready = false;
    if (devices) {
        QRhiRenderPassDescriptor* descriptor = target->renderPassDescriptor();
        const QList<quint32> format =
            descriptor ? descriptor->serializedFormat() : QList<quint32>();
        const int samples = target->sampleCount();
        // m_rhi starts as null, so the first prepare also comes through here. The new values are
        // stored after releaseResources, which clears them, and before ensure_base_resources,
        // whose pipelines read m_sample_count.
        if (rhi != m_rhi || format != m_render_pass_format || samples != m_sample_count) {
            releaseResources();
            m_rhi = rhi;
            m_render_pass_format = format;
            m_sample_count = samples;
        }
        base_ready = ensure_base_resources(rhi, target);
    }

    // Taken after a possible releaseResources, so that a restore cannot bring back state from
    // before the release, and before prepare_qsg_atlas_frame begins to change m_state.
    const Qsg_atlas_saved_prepare_state saved = qsg_atlas_save_prepare_state(m_state);
    m_state.inherited_opacity = inheritedOpacity();
    Qsg_atlas_prepare_result result;
    prepare_qsg_atlas_frame(result, m_state, rhi);
    const bool usable = !glyph_failures(result.build_summary);
    // The upload flags of a frame with failed glyphs are not taken over, as that frame is never
    // uploaded.
    if (usable) {
        m_state.full_upload_requested = result.full_upload_requested;
        m_state.full_upload_forced = result.full_upload_forced;
        m_state.cursor_upload_forced = result.cursor_upload_forced;
    }
    const std::uint64_t frame_sequence =
        m_state.current_frame.snapshot ? m_state.current_frame.snapshot->frame_sequence : 0;
    bool atlas_rgba8 = false;
    bool atlas_uploaded = false;
    if (usable && devices) {
        const bool glyphs_ready = prepare_glyph_resources(result.rasterised_glyphs, base_ready, rhi,
            cb, target, frame_sequence, atlas_rgba8, atlas_uploaded);
        // The order of the conditions matters: instance buffers are overwritten only when the
        // glyph resources are ready, so a frame that fails earlier leaves the data of the last
        // complete one in place.
        const bool uploaded = glyphs_ready && base_ready
            && update_buffers(rhi, cb, &result.render_summary)
                == Qsg_atlas_buffer_update_result::success;
        m_state.ready = base_ready && glyphs_ready && uploaded;
    } else if (usable) {
        // Without a device nothing can be drawn. A frame rejected for its glyphs does not come
        // through here, since the resources of the earlier frame are still good.
        m_state.ready = false;
    }
    const Glyph_atlas_cache_stats stats = m_state.working_atlas_cache.stats();
    const bool succeeded = usable && m_state.ready;
    if (succeeded) {
        prepare_images(rhi, cb, target, result.render_summary);
        // The staged set replaces the live one as a whole, because the new instance data refers to
        // positions in the new atlas. The old texture is released later, as a frame in flight may
        // still sample it.
        if (m_staged_atlas_texture) {
            destroy_now(m_glyph_pipeline);
            destroy_now(m_glyph_stencil_pipeline);
            destroy_now(m_glyph_bindings);
            release_later(m_atlas_texture);
            m_atlas_texture = std::exchange(m_staged_atlas_texture, nullptr);
            m_glyph_bindings = std::exchange(m_staged_glyph_bindings, nullptr);
            m_glyph_pipeline = std::exchange(m_staged_glyph_pipeline, nullptr);
            m_glyph_stencil_pipeline = std::exchange(m_staged_glyph_stencil_pipeline, nullptr);
        }
        qsg_atlas_commit_prepare(m_state, result);
    } else {
        qsg_atlas_restore_failed_prepare(m_state, saved);
    }
    m_state.last_prepare_failed = !succeeded;
    // The unit quad shows that shaders, quad bindings and invert buffer exist, which the clip
    // pipelines build on. This runs after a failed prepare too, since the last complete frame is
    // then drawn under the present clips.
    if (devices && m_unit_quad)
        prepare_clip(rhi, cb, target);
    complete_render_summary(result.render_summary);

    if (m_recorder) {
        const auto elapsed = std::chrono::duration_cast<std::chrono::nanoseconds>(
            std::chrono::steady_clock::now() - start);
        // Recorded before current_frame may fall back below, so the record names the frame that
        // was attempted and not the one that will be shown.
        m_recorder->record_prepare(m_state.current_frame, (unsigned long)(elapsed.count()),
            cb != nullptr, target != nullptr, rhi != nullptr, atlas_rgba8, atlas_uploaded,
            result.rasterised_glyphs_flag, result.rasterise_thread_id == thread_id,
            result.rasterised_glyphs, (unsigned long)(thread_id),
            (unsigned long)(result.rasterise_thread_id), stats, result.build_summary,
            result.render_summary, result.producer_summary, result.warm_lazy_summary, succeeded);
    }
    if (succeeded) {
        // Success ends the run of retries. A failure requests another attempt and lets render go
        // on with the last complete frame, if there has been one.
        m_retry->reset();
    } else {
        m_retry->request(*m_retry_completion);
        if (m_state.has_last_complete_frame)
            m_state.current_frame = m_state.last_complete_frame;
    }
    Hierarchical_profiler::set_active(previous_profiler);
}

// The rectangular clips mapped to the target, bottom-left origin as QRhiScissor wants.
QRect Qsg_atlas_render_node::scissor_from_clips(QRhi* rhi, QSize size) const
{
    // Starts with the whole target and only shrinks. Once two clips have no overlap the rectangle
    // is empty and stays so through the rest of the list.
    QRectF bounds(0, 0, size.width(), size.height());
    const QMatrix4x4 projection = projectionMatrix() ? *projectionMatrix() : QMatrix4x4();
    const bool y_up = !rhi || rhi->isYUpInNDC();
    for (const QSGClipNode* clip = clipList(); clip; clip = clip->clipList()) {
        // Such a clip is left to Qt's stencil, and the scissor keeps to the other clips.
        if (!clip->isRectangular())
            continue;
        const QMatrix4x4 to_ndc = projection * (clip->matrix() ? *clip->matrix() : QMatrix4x4());
        const QRectF rect = clip->clipRect();
        // The extremes start inverted so that the first corner sets all four. Taking all four
        // corners gives the bounding box of a turned clip, within which the stencil then cuts the
        // exact shape.
        double left = std::numeric_limits<double>::max();
        double right = std::numeric_limits<double>::lowest();
        double bottom = left;
        double top = right;
        for (const QPointF corner :
            { rect.topLeft(), rect.topRight(), rect.bottomLeft(), rect.bottomRight() }) {
            const QVector3D ndc = to_ndc.map(QVector3D(float(corner.x()), float(corner.y()), 0));
            // From the range -1 to 1 to pixels: in a target 800 wide, x = 0 becomes 400. For y the
            // result must count from the bottom, so where NDC points down it is mirrored: y = -1
            // in a target 600 high, the upper edge, becomes 600.
            const double x = (ndc.x() + 1) / 2 * size.width();
            const double y = (y_up ? ndc.y() + 1 : 1 - ndc.y()) / 2 * size.height();
            left = std::min(left, x);
            right = std::max(right, x);
            bottom = std::min(bottom, y);
            top = std::max(top, y);
        }
        bounds &= QRectF(QPointF(left, bottom), QPointF(right, top));
    }
    // Edges rounded as Qt's renderer rounds them: the pixels whose centres are inside.
    const int left = int(std::lround(bounds.left()));
    // QRectF calls the smaller y its top, and with the origin at the bottom that is the lower
    // edge. As an example of the rounding, edges at 10.4 and 20.6 give 10 and 21, a width of 11
    // for pixels 10 to 20.
    const int bottom = int(std::lround(bounds.top()));
    const int width = int(std::lround(bounds.right())) - left;
    const int height = int(std::lround(bounds.bottom())) - bottom;
    return width > 0 && height > 0 ? QRect(left, bottom, width, height) : QRect(0, 0, 0, 0);
}

// The turned clips of the node's clip list, one quad each with its own matrix, for render to
// write into the stencil buffer. Without these resources the node keeps only to the clips'
// bounds.
void Qsg_atlas_render_node::prepare_clip(QRhi* rhi, QRhiCommandBuffer* cb, QRhiRenderTarget* target)
{
    const QMatrix4x4 projection = projectionMatrix() ? *projectionMatrix() : QMatrix4x4();
    const Clip_shapes shapes = clip_shapes(clipList(), projection);
    m_clip_non_rectangular = shapes.non_rectangular;
    // Zero until everything below has worked, so an early return leaves draw_clip with no shapes
    // and no use of half-made resources.
    m_clip_shape_count = 0;
    const int count = int(shapes.stencil.size());
    // Axis-aligned clips are fully covered by the scissor, and with a non-rectangular one in the
    // list only Qt's stencil is used, so neither case needs shapes.
    if (count == 0 || shapes.non_rectangular)
        return;
    QRhiRenderPassDescriptor* descriptor = target->renderPassDescriptor();
    if (!m_clip_replace_pipeline || !m_clip_increment_pipeline) {
        QRhiGraphicsPipeline::TargetBlend blend;
        // Built against m_quad_bindings but drawn with m_clip_bindings. That works because both
        // have the same layout: a matrix for the vertex stage at 0 and the invert block for the
        // fragment stage at 1.
        m_clip_replace_pipeline = create_pipeline(rhi, descriptor, m_quad_vertex, m_quad_fragment,
            quad_instance_input_layout(), m_quad_bindings, blend, true, Clip_write::replace);
        m_clip_increment_pipeline = create_pipeline(rhi, descriptor, m_quad_vertex, m_quad_fragment,
            quad_instance_input_layout(), m_quad_bindings, blend, true, Clip_write::increment);
        if (!m_clip_replace_pipeline || !m_clip_increment_pipeline) {
            destroy_now(m_clip_replace_pipeline);
            destroy_now(m_clip_increment_pipeline);
            return;
        }
    }
    // Uniform offsets must be multiples of the device's alignment. If that is 256, the 64-byte
    // matrices lie at 0, 256, 512 and so on.
    const quint32 matrix_stride = quint32(rhi->ubufAligned(64));
    // The number of bindings is also the capacity of both buffers. Fewer shapes than last time
    // reuse them; more replace all three together, as the bindings name the transform buffer.
    if (int(m_clip_bindings.size()) < count) {
        for (QRhiShaderResourceBindings*& bindings : m_clip_bindings)
            destroy_now(bindings);
        m_clip_bindings.clear();
        destroy_now(m_clip_instance_buffer);
        destroy_now(m_clip_transform_buffer);
        m_clip_instance_buffer =
            rhi->newBuffer(QRhiBuffer::Dynamic, QRhiBuffer::VertexBuffer, count * k_quad_stride);
        bool created = m_clip_instance_buffer && m_clip_instance_buffer->create();
        if (created) {
            m_clip_transform_buffer = rhi->newBuffer(
                QRhiBuffer::Dynamic, QRhiBuffer::UniformBuffer, count * matrix_stride);
            created = m_clip_transform_buffer && m_clip_transform_buffer->create();
        }
        for (int i = 0; created && i < count; ++i) {
            QRhiShaderResourceBindings* bindings = rhi->newShaderResourceBindings();
            bindings->setBindings({ QRhiShaderResourceBinding::uniformBuffer(0,
                                        QRhiShaderResourceBinding::VertexStage,
                                        m_clip_transform_buffer, quint32(i) * matrix_stride, 64),
                QRhiShaderResourceBinding::uniformBuffer(
                    1, QRhiShaderResourceBinding::FragmentStage, m_invert_buffer) });
            created = bindings->create();
            // Stored even if its create failed, so that the cleanup below finds it with the
            // others.
            m_clip_bindings.push_back(bindings);
        }
        if (!created) {
            for (QRhiShaderResourceBindings*& bindings : m_clip_bindings)
                destroy_now(bindings);
            m_clip_bindings.clear();
            destroy_now(m_clip_instance_buffer);
            destroy_now(m_clip_transform_buffer);
            return;
        }
    }
    QRhiResourceUpdateBatch* batch = rhi->nextResourceUpdateBatch();
    for (int i = 0; i < count; ++i) {
        const QRectF& rect = shapes.stencil[std::size_t(i)].first;
        Qsg_atlas_quad_instance instance;
        // Only the rectangle is filled in, since the clip pipelines write no colour.
        instance.rect[0] = float(rect.x());
        instance.rect[1] = float(rect.y());
        instance.rect[2] = float(rect.width());
        instance.rect[3] = float(rect.height());
        batch->updateDynamicBuffer(
            m_clip_instance_buffer, quint32(i) * k_quad_stride, k_quad_stride, &instance);
        batch->updateDynamicBuffer(m_clip_transform_buffer, quint32(i) * matrix_stride, 64,
            shapes.stencil[std::size_t(i)].second.constData());
    }
    cb->resourceUpdate(batch);
    m_clip_shape_count = count;
}

// Writes the node's turned clips into the stencil buffer; false when the node draws without a
// stencil test. The values are the ones Qt's renderer gives this clip list when it has them, so
// that its own batches of the same clip list after the node find the stencil they expect.
bool Qsg_atlas_render_node::draw_clip(QRhiCommandBuffer* cb, const QRhiViewport& viewport,
    const QRhiScissor& scissor, const RenderState* state, quint32& stencil_ref) const
{
    const bool qt_stencil = state && state->stencilEnabled();
    // The node cannot draw such a shape itself, so it follows the stencil Qt wrote and its value.
    // Without one, drawing is limited by the scissor alone.
    if (m_clip_non_rectangular) {
        stencil_ref = qt_stencil ? quint32(state->stencilValue()) : 0;
        return qt_stencil;
    }
    if (m_clip_shape_count == 0)
        return false;
    // Chosen so that the last shape ends on Qt's own value: with 3 shapes and a Qt value of 5 the
    // base is 3. If that would fall below 1, or Qt has no stencil, counting starts at 1.
    int base = 1;
    if (qt_stencil && state->stencilValue() - m_clip_shape_count + 1 >= 1)
        base = state->stencilValue() - m_clip_shape_count + 1;
    for (int i = 0; i < m_clip_shape_count; ++i) {
        cb->setGraphicsPipeline(i == 0 ? m_clip_replace_pipeline : m_clip_increment_pipeline);
        cb->setViewport(viewport);
        cb->setScissor(scissor);
        // The first shape writes the base; each later one tests for the value its predecessor left
        // and raises it by one. With base 1 and three shapes the references are 1, 1 and 2, and
        // the overlap of all three ends at 3.
        cb->setStencilRef(quint32(base + std::max(0, i - 1)));
        cb->setShaderResources(m_clip_bindings[std::size_t(i)]);
        const QRhiCommandBuffer::VertexInput inputs[] = { { m_unit_quad, 0 },
            { m_clip_instance_buffer, quint32(i) * k_quad_stride } };
        cb->setVertexInput(0, 2, inputs);
        cb->draw(6, 1);
    }
    // Only pixels inside every shape hold this value: base 1 and three shapes give 1 + 3 - 1 = 3,
    // which the content pipelines then test for equality.
    stencil_ref = quint32(base + m_clip_shape_count - 1);
    return true;
}

void Qsg_atlas_render_node::render(const RenderState* state)
{
    const auto start = std::chrono::steady_clock::now();
    Hierarchical_profiler* const previous_profiler =
        Hierarchical_profiler::set_active(m_state.current_frame.profiler.get());
    QRhiCommandBuffer* const cb = commandBuffer();
    QRhiRenderTarget* const target = renderTarget();
    QRect target_rect;
    bool drew = false;
    // ready is false until a prepare has succeeded and after each release, so the ranges and
    // buffers used below belong together.
    if (cb && target && m_state.ready) {
        const QSize size = target->pixelSize();
        target_rect = QRect(0, 0, size.width(), size.height());
        const QRhiViewport viewport(0, 0, float(size.width()), float(size.height()));
        // The render state's clip cannot be trusted (see m_clip_replace_pipeline): the scissor
        // is the bounds of the rectangular clips, the stencil the node's own.
        const QRect bounds = scissor_from_clips(target->rhi(), size);
        const QRhiScissor scissor(bounds.x(), bounds.y(), bounds.width(), bounds.height());
        quint32 stencil_ref = 0;
        // Has to run before the first content draw, as it writes the stencil those draws test and
        // decides which variant of each pipeline is used.
        const bool stencil = draw_clip(cb, viewport, scissor, state, stencil_ref);
        const auto draw = [&](QRhiGraphicsPipeline* plain, QRhiGraphicsPipeline* stenciled,
                              QRhiShaderResourceBindings* bindings, QRhiBuffer* buffer,
                              const Qsg_atlas_draw_range& range, quint32 stride) {
            if (range.count <= 0)
                return;
            drew = true;
            QRhiGraphicsPipeline* pipeline = stencil ? stenciled : plain;
            if (!pipeline || !bindings || !buffer)
                return;
            cb->setGraphicsPipeline(pipeline);
            // Viewport, scissor and stencil reference are set again after every pipeline switch,
            // since QRhi ties them to the pipeline that is current.
            cb->setViewport(viewport);
            cb->setScissor(scissor);
            if (stencil)
                cb->setStencilRef(stencil_ref);
            cb->setShaderResources(bindings);
            const QRhiCommandBuffer::VertexInput inputs[] = { { m_unit_quad, 0 },
                { buffer, quint32(range.first) * stride } };
            cb->setVertexInput(0, 2, inputs);
            cb->draw(6, quint32(range.count));
        };
        const Qsg_atlas_draw_ranges& r = m_state.draw_ranges;
        const auto quads = [&](const Qsg_atlas_draw_range& range) {
            draw(m_quad_pipeline, m_quad_stencil_pipeline, m_quad_bindings, m_quad_buffer, range,
                k_quad_stride);
        };
        const auto glyphs = [&](const Qsg_atlas_draw_range& range) {
            draw(m_glyph_pipeline, m_glyph_stencil_pipeline, m_glyph_bindings, m_glyph_buffer,
                range, k_glyph_stride);
        };
        // No pipeline tests depth, so the order of these calls alone decides what covers what:
        // background, images, overlays and graphics, then text, decorations and cursor, with the
        // text under the cursor drawn again on top of it and the top overlay last.
        quads(r.background_range);
        if (!m_image_draw_bindings.empty() && m_image_instance_buffer) {
            for (std::size_t i = 0; i < m_image_draw_bindings.size(); ++i)
                draw(m_image_pipeline, m_image_stencil_pipeline, m_image_draw_bindings[i],
                    m_image_instance_buffer, { std::int32_t(i), 1 }, k_glyph_stride);
        }
        quads(r.overlay_range);
        quads(r.graphic_range);
        glyphs(r.text_glyph_range);
        quads(r.decoration_range);
        quads(r.cursor_range);
        glyphs(r.cursor_text_glyph_range);
        quads(r.top_overlay_range);
    }
    if (m_recorder) {
        const auto elapsed = std::chrono::duration_cast<std::chrono::nanoseconds>(
            std::chrono::steady_clock::now() - start);
        m_recorder->record_render(
            m_state.current_frame, (unsigned long)(elapsed.count()), target_rect, drew);
    }
    Hierarchical_profiler::set_active(previous_profiler);
}

} // namespace

// Called with the node from the last update, or null, and returns the one the scene graph should
// hold from now on. recorder and request are used only when a node is created; a node that is kept
// goes on with those it was built with.
QSGNode* update_qsg_atlas_node(QSGNode* old_node, Captured_atlas_frame frame,
    const std::shared_ptr<Qsg_atlas_recorder>& recorder, const Qsg_atlas_update_request& request)
{
    auto* node = dynamic_cast<Qsg_atlas_render_node*>(old_node);
    // A new render epoch starts with a new node, so no GPU resource or state of the old one is
    // carried over. The frame's epoch is compared with the last one taken, not with the last one
    // drawn.
    if (node && node->pending_render_epoch() != frame.render_epoch) {
        delete node;
        node = nullptr;
    } else if (!node) {
        // A node of another type cannot be reused and is deleted here; for null the delete does
        // nothing. In the branch above, node and old_node are the same object, so it is deleted
        // only once.
        delete old_node;
    }
    if (!node)
        node = new Qsg_atlas_render_node(recorder, request);
    node->take_frame(std::move(frame));
    return node;
}

} // namespace kzr_terminal::internal
