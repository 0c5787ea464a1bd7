#pragma once

// The QRhi pieces every plot pipeline shares: shaders from the plot's resources, a binding set of
// one uniform buffer and the alpha-blended pipeline state.

#include <cstdint>
#include <memory>
#include <rhi/qrhi.h>
#include <rhi/qshader.h>

namespace kzr::plot::detail {

struct alpha_blended_pipeline_desc_t {
    QShader vertex_shader;
    QShader fragment_shader;
    QRhiVertexInputLayout input_layout;
    std::uint32_t uniform_size = 0;
    // QRhiShaderResourceBinding::StageFlags.
    std::uint32_t uniform_stages = 0;
    // QRhiGraphicsPipeline::Flags; 0 for none.
    std::uint32_t pipeline_flags = 0;
};

// ":/kzr_plot/shaders/qsb/" + name; an invalid shader when it cannot be read.
QShader load_qsb(char const* name);

// One uniform buffer at binding 0 for the given stages; false when create() fails.
bool rebuild_single_ubo_srb(QRhi* rhi, std::unique_ptr<QRhiShaderResourceBindings>& srb,
    QRhiBuffer* ubo, std::uint32_t size, std::uint32_t stages);

// Triangle strips blended over what is drawn (premultiplied-alpha friendly alpha channel); null
// when an input is missing or create() fails.
std::unique_ptr<QRhiGraphicsPipeline> build_alpha_blended_pipeline(
    QRhi* rhi, QRhiRenderTarget* render_target, alpha_blended_pipeline_desc_t const& desc);

} // namespace kzr::plot::detail
