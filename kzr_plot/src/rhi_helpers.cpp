/*
 * Loads serialized shaders from Qt resources and builds the QRhi objects for drawing alpha-blended
 * triangle strips with one uniform buffer. The pipeline builder takes shaders such as load_qsb
 * returns and shapes its binding set with rebuild_single_ubo_srb. Failure comes back as an invalid
 * shader, false or a null pipeline.
 */
#include "kzr/plot/detail/rhi_helpers.h"

#include <QFile>

namespace kzr::plot::detail {

QShader load_qsb(char const* name)
{
    QFile file(QStringLiteral(":/kzr_plot/shaders/qsb/") + QString::fromUtf8(name));
    if (!file.open(QIODevice::ReadOnly))
        return {};
    return QShader::fromSerialized(file.readAll());
}

// The old set is released first, so after a failed create() srb holds the new, uncreated object
// and not the previous one.
bool rebuild_single_ubo_srb(QRhi* rhi, std::unique_ptr<QRhiShaderResourceBindings>& srb,
    QRhiBuffer* ubo, std::uint32_t size, std::uint32_t stages)
{
    if (rhi == nullptr)
        return false;
    srb.reset(rhi->newShaderResourceBindings());
    srb->setBindings({ QRhiShaderResourceBinding::uniformBuffer(
        0, QRhiShaderResourceBinding::StageFlags(stages), ubo, 0, size) });
    return srb->create();
}

std::unique_ptr<QRhiGraphicsPipeline> build_alpha_blended_pipeline(
    QRhi* rhi, QRhiRenderTarget* render_target, alpha_blended_pipeline_desc_t const& desc)
{
    if (rhi == nullptr || render_target == nullptr || !desc.vertex_shader.isValid()
        || !desc.fragment_shader.isValid())
        return nullptr;
    // Pipelines only need a layout-compatible binding set; a stand-in buffer gives it.
    std::unique_ptr<QRhiBuffer> ubo(
        rhi->newBuffer(QRhiBuffer::Dynamic, QRhiBuffer::UniformBuffer, desc.uniform_size));
    if (!ubo->create())
        return nullptr;
    std::unique_ptr<QRhiShaderResourceBindings> srb;
    // Buffer and set die when this function returns, so a draw must name its own set with the same
    // layout: one uniform buffer at binding 0, visible to the same stages.
    if (!rebuild_single_ubo_srb(rhi, srb, ubo.get(), desc.uniform_size, desc.uniform_stages))
        return nullptr;

    std::unique_ptr<QRhiGraphicsPipeline> pipeline(rhi->newGraphicsPipeline());
    pipeline->setShaderStages({ { QRhiShaderStage::Vertex, desc.vertex_shader },
        { QRhiShaderStage::Fragment, desc.fragment_shader } });
    pipeline->setVertexInputLayout(desc.input_layout);
    pipeline->setTopology(QRhiGraphicsPipeline::TriangleStrip);
    QRhiGraphicsPipeline::TargetBlend blend;
    blend.colorWrite = QRhiGraphicsPipeline::ColorMask(0xF);
    blend.enable = true;
    blend.srcColor = QRhiGraphicsPipeline::SrcAlpha;
    blend.dstColor = QRhiGraphicsPipeline::OneMinusSrcAlpha;
    blend.opColor = QRhiGraphicsPipeline::Add;
    // One instead of SrcAlpha keeps an opaque target opaque: alpha 0.5 over 1 gives 0.5 + 1 * 0.5
    // = 1, where SrcAlpha would give 0.75.
    blend.srcAlpha = QRhiGraphicsPipeline::One;
    blend.dstAlpha = QRhiGraphicsPipeline::OneMinusSrcAlpha;
    blend.opAlpha = QRhiGraphicsPipeline::Add;
    pipeline->setTargetBlends({ blend });
    if (desc.pipeline_flags != 0)
        pipeline->setFlags(QRhiGraphicsPipeline::Flags(desc.pipeline_flags));
    pipeline->setShaderResourceBindings(srb.get());
    pipeline->setRenderPassDescriptor(render_target->renderPassDescriptor());
    pipeline->setSampleCount(render_target->sampleCount());
    if (!pipeline->create())
        return nullptr;
    return pipeline;
}

} // namespace kzr::plot::detail
