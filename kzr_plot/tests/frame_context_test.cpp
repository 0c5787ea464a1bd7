/*
 * Checks the asset store and the small RHI helpers that drawing code builds on. Asset_loader is
 * driven from registration through loading to its error callback, and its embedded font is
 * compared with the file on disk. The helper tests share a fixture that sets up a Null backend
 * QRhi and a texture target, so they need no graphics hardware. They then inspect the binding sets
 * and pipelines the helpers return and confirm that bad input comes back as a null or false
 * result.
 */
#include "kzr/plot/detail/rhi_helpers.h"
#include "kzr/plot/frame_context.h"

#include <QFile>

#include <gtest/gtest.h>
#include <iterator>
#include <memory>
#include <rhi/qrhi.h>
#include <string>
#include <vector>

namespace kzr::plot {
namespace {

TEST(Asset_loader, loads_copies_of_registered_views_and_reports_unknown_names)
{
    Asset_loader loader;
    // No sink yet: a miss is only a missing value.
    EXPECT_FALSE(loader.load("absent"));

    std::vector<std::string> messages;
    loader.set_log_callback([&messages](std::string const& text) { messages.push_back(text); });
    // Registration takes a string_view, so the arrays are static and their bytes outlast the
    // loader.
    static constexpr char first[] = "first bytes";
    static constexpr char second[] = "second\0bytes";
    loader.register_embedded("blob", std::string_view(first));
    EXPECT_EQ(loader.load("blob"), std::string("first bytes"));
    // Registering a known name again replaces its bytes. The explicit length matters: second has
    // 13 bytes with its terminator, so 12 are passed, and a view built from the pointer alone
    // would stop after "second".
    loader.register_embedded("blob", std::string_view(second, sizeof(second) - 1));
    EXPECT_EQ(loader.load("blob"), std::string(second, sizeof(second) - 1));
    EXPECT_TRUE(messages.empty());

    // With a sink set, a miss gives both an empty result and one message naming the asset. The
    // successful loads before it logged nothing.
    EXPECT_FALSE(loader.load("fonts/missing.ttf"));
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_EQ(messages[0], "Asset not found: fonts/missing.ttf");
    loader.log_error("direct");
    EXPECT_EQ(messages.back(), "direct");
}

TEST(Asset_loader, embedded_assets_hold_the_shipped_monospace_face)
{
    // The path macro must expand to a string literal, since QStringLiteral accepts nothing else.
    QFile shipped(QStringLiteral(KZR_PLOT_TEST_SHIPPED_MONOSPACE_FONT));
    ASSERT_TRUE(shipped.open(QIODevice::ReadOnly));
    QByteArray const expected = shipped.readAll();
    // Without this guard an empty file would match an empty embedded asset and the test would
    // prove nothing.
    ASSERT_FALSE(expected.isEmpty());

    Asset_loader first;
    Asset_loader second;
    // Filling two loaders shows that the embedded data can be registered more than once in a
    // process, with both giving the same bytes.
    init_embedded_assets(first);
    init_embedded_assets(second);
    auto const bytes = first.load("fonts/monospace.ttf");
    ASSERT_TRUE(bytes);
    EXPECT_EQ(QByteArray::fromStdString(*bytes), expected);
    EXPECT_EQ(second.load("fonts/monospace.ttf"), bytes);
}

class Rhi_helpers : public ::testing::Test {
protected:
    // Order matters: the texture exists before the target that refers to it, and the pass
    // descriptor is made from the target and set before the target is created.
    void SetUp() override
    {
        QRhiNullInitParams params;
        m_rhi.reset(QRhi::create(QRhi::Null, &params));
        ASSERT_TRUE(m_rhi);
        m_texture.reset(
            m_rhi->newTexture(QRhiTexture::RGBA8, QSize(64, 64), 1, QRhiTexture::RenderTarget));
        ASSERT_TRUE(m_texture->create());
        m_target.reset(m_rhi->newTextureRenderTarget({ m_texture.get() }));
        m_pass.reset(m_target->newCompatibleRenderPassDescriptor());
        m_target->setRenderPassDescriptor(m_pass.get());
        ASSERT_TRUE(m_target->create());
    }

    // Describes a valid pipeline with one vertex buffer of two floats, 8 bytes per vertex, read as
    // a Float2 at location 0. It is returned by value, so a test can spoil one field without
    // touching the others.
    detail::alpha_blended_pipeline_desc_t fill_desc() const
    {
        detail::alpha_blended_pipeline_desc_t desc;
        desc.vertex_shader = detail::load_qsb("test_fill.vert.qsb");
        desc.fragment_shader = detail::load_qsb("test_fill.frag.qsb");
        desc.input_layout.setBindings({ { 2 * sizeof(float) } });
        desc.input_layout.setAttributes({ { 0, 0, QRhiVertexInputAttribute::Float2, 0 } });
        desc.uniform_size = 80;
        desc.uniform_stages =
            QRhiShaderResourceBinding::VertexStage | QRhiShaderResourceBinding::FragmentStage;
        return desc;
    }

    // Declared first and so destroyed last, because QRhi resources must be gone before the QRhi
    // that made them.
    std::unique_ptr<QRhi> m_rhi;
    std::unique_ptr<QRhiTexture> m_texture;
    std::unique_ptr<QRhiTextureRenderTarget> m_target;
    std::unique_ptr<QRhiRenderPassDescriptor> m_pass;
};

TEST_F(Rhi_helpers, shaders_come_from_the_plot_resources)
{
    EXPECT_TRUE(detail::load_qsb("test_fill.vert.qsb").isValid());
    EXPECT_EQ(detail::load_qsb("test_fill.vert.qsb").stage(), QShader::VertexStage);
    // A missing resource gives an invalid QShader and not a failure of its own, so callers have to
    // check isValid().
    EXPECT_FALSE(detail::load_qsb("missing.vert.qsb").isValid());
}

TEST_F(Rhi_helpers, one_uniform_buffer_binding_set)
{
    std::unique_ptr<QRhiBuffer> ubo(
        m_rhi->newBuffer(QRhiBuffer::Dynamic, QRhiBuffer::UniformBuffer, 80));
    ASSERT_TRUE(ubo->create());
    std::unique_ptr<QRhiShaderResourceBindings> srb;
    ASSERT_TRUE(detail::rebuild_single_ubo_srb(
        m_rhi.get(), srb, ubo.get(), 80, QRhiShaderResourceBinding::VertexStage));
    ASSERT_TRUE(srb);
    // Builds a reference set with one uniform buffer at binding 0 for the given stages.
    // isLayoutCompatible compares binding points, types and stages and ignores which buffer is
    // bound, so this is a check of layout.
    auto const layout_of = [&](QRhiShaderResourceBinding::StageFlags stages) {
        std::unique_ptr<QRhiShaderResourceBindings> expected(m_rhi->newShaderResourceBindings());
        expected->setBindings(
            { QRhiShaderResourceBinding::uniformBuffer(0, stages, ubo.get(), 0, 80) });
        EXPECT_TRUE(expected->create());
        return expected;
    };
    EXPECT_EQ(std::distance(srb->cbeginBindings(), srb->cendBindings()), 1);
    EXPECT_TRUE(srb->isLayoutCompatible(layout_of(QRhiShaderResourceBinding::VertexStage).get()));
    // Rebuilding replaces the set.
    ASSERT_TRUE(detail::rebuild_single_ubo_srb(
        m_rhi.get(), srb, ubo.get(), 80, QRhiShaderResourceBinding::FragmentStage));
    EXPECT_TRUE(srb->isLayoutCompatible(layout_of(QRhiShaderResourceBinding::FragmentStage).get()));
    // Had the second call added to the old set, or kept it, the vertex layout or the count of
    // bindings would still show. Only the fragment layout may match now.
    EXPECT_FALSE(srb->isLayoutCompatible(layout_of(QRhiShaderResourceBinding::VertexStage).get()));
    // A null QRhi is reported through the return value.
    EXPECT_FALSE(detail::rebuild_single_ubo_srb(nullptr, srb, ubo.get(), 80, 1));
}

TEST_F(Rhi_helpers, alpha_blended_pipelines_blend_over_what_is_drawn)
{
    auto const pipeline =
        detail::build_alpha_blended_pipeline(m_rhi.get(), m_target.get(), fill_desc());
    ASSERT_TRUE(pipeline);
    EXPECT_EQ(pipeline->topology(), QRhiGraphicsPipeline::TriangleStrip);
    EXPECT_EQ(pipeline->sampleCount(), m_target->sampleCount());
    // The pipeline uses the descriptor already set on the target, so the two are compatible and no
    // second descriptor is made.
    EXPECT_EQ(pipeline->renderPassDescriptor(), m_pass.get());
    EXPECT_EQ(pipeline->flags(), QRhiGraphicsPipeline::Flags());
    // One blend entry for the one colour attachment of the target.
    ASSERT_EQ(std::distance(pipeline->cbeginTargetBlends(), pipeline->cendTargetBlends()), 1);
    QRhiGraphicsPipeline::TargetBlend const blend = *pipeline->cbeginTargetBlends();
    EXPECT_TRUE(blend.enable);
    EXPECT_EQ(blend.colorWrite, QRhiGraphicsPipeline::ColorMask(0xF));
    // Colour is source times alpha plus target times one minus alpha: 0.8 at alpha 0.25 over 0.4
    // gives 0.2 + 0.3 = 0.5.
    EXPECT_EQ(blend.srcColor, QRhiGraphicsPipeline::SrcAlpha);
    EXPECT_EQ(blend.dstColor, QRhiGraphicsPipeline::OneMinusSrcAlpha);
    // Alpha uses the factor One so that an opaque target stays opaque: 0.25 + 1 * 0.75 = 1. With
    // SrcAlpha here it would drop to 0.8125.
    EXPECT_EQ(blend.srcAlpha, QRhiGraphicsPipeline::One);
    EXPECT_EQ(blend.dstAlpha, QRhiGraphicsPipeline::OneMinusSrcAlpha);
    EXPECT_EQ(blend.opColor, QRhiGraphicsPipeline::Add);
    EXPECT_EQ(blend.opAlpha, QRhiGraphicsPipeline::Add);

    // Flags from the description reach the pipeline, while the default description above leaves
    // them empty.
    auto with_flags = fill_desc();
    with_flags.pipeline_flags = QRhiGraphicsPipeline::UsesScissor;
    auto const scissored =
        detail::build_alpha_blended_pipeline(m_rhi.get(), m_target.get(), with_flags);
    ASSERT_TRUE(scissored);
    EXPECT_TRUE(scissored->flags().testFlag(QRhiGraphicsPipeline::UsesScissor));

    // Each of the four calls below breaks exactly one input, so a null result can be put down to
    // that input.
    auto no_vertex = fill_desc();
    no_vertex.vertex_shader = {};
    auto no_fragment = fill_desc();
    no_fragment.fragment_shader = {};
    EXPECT_FALSE(detail::build_alpha_blended_pipeline(nullptr, m_target.get(), fill_desc()));
    EXPECT_FALSE(detail::build_alpha_blended_pipeline(m_rhi.get(), nullptr, fill_desc()));
    EXPECT_FALSE(detail::build_alpha_blended_pipeline(m_rhi.get(), m_target.get(), no_vertex));
    EXPECT_FALSE(detail::build_alpha_blended_pipeline(m_rhi.get(), m_target.get(), no_fragment));
}

} // namespace
} // namespace kzr::plot
