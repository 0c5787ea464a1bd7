// The plot font renderer over the process-wide atlas cache and cache files in a temporary
// folder: which heights share an atlas, refusals that keep the font in use, measurements, and
// frames of text on the Null backend with their failures logged once.
#include "kzr/plot/font_disk_cache.h"
#include "kzr/plot/font_renderer.h"

#include <QTemporaryDir>

#include <filesystem>
#include <gtest/gtest.h>
#include <rhi/qrhi.h>

namespace {

using namespace kzr::plot;
namespace fs = std::filesystem;

// Cutting names to 20 characters keeps "msdf_cache_v5_px48_f" and drops whatever follows, so tests
// compare the version and height part alone. A shorter name is returned whole.
std::vector<std::string> cache_files(const fs::path& directory)
{
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(directory))
        names.push_back(entry.path().filename().string().substr(0, 20));
    // directory_iterator gives no fixed order, so the names are sorted before they are compared
    // with literal lists.
    std::sort(names.begin(), names.end());
    return names;
}

class Font_renderer_test : public ::testing::Test {
protected:
    // Runs once for the suite. The static QTemporaryDir lives until the process ends, so cache
    // files written by one test are still there for the next. A test that bakes a further atlas
    // height would change the listings expected in the first test.
    static void SetUpTestSuite()
    {
        static QTemporaryDir directory;
        ASSERT_TRUE(directory.isValid());
        cache_directory() = directory.path().toStdString();
        set_font_disk_cache_options({ cache_directory().string(), 1ULL << 30 });
    }

    static fs::path& cache_directory()
    {
        static fs::path path;
        return path;
    }

    // Each test gets a new loader and renderer, but the atlas cache behind them outlives both.
    // Errors are collected in m_errors, and the second callback is left empty.
    void SetUp() override
    {
        init_embedded_assets(m_assets);
        m_renderer = std::make_unique<Font_renderer>(m_assets);
        m_renderer->set_log_callbacks(
            [this](const std::string& message) { m_errors.push_back(message); }, {});
    }

    // Declared ahead of m_renderer, so it is destroyed after the renderer that was built on it.
    Asset_loader m_assets;
    std::unique_ptr<Font_renderer> m_renderer;
    std::vector<std::string> m_errors;
};

TEST_F(Font_renderer_test, heights_up_to_48_share_one_atlas_and_refusals_keep_the_font)
{
    m_renderer->initialize_metrics(12);
    const std::size_t key_12 = m_renderer->text_measure_cache_key();
    ASSERT_NE(key_12, 0U);
    m_renderer->initialize_metrics(40);
    // The height is mixed into the key by XOR, so XORing it in again leaves the part that stands
    // for the atlas. Since 12 ^ 40 is 36, the two keys must differ by exactly those bits.
    const std::size_t key_40 = m_renderer->text_measure_cache_key();
    // Same generation, other height.
    EXPECT_EQ(key_12 ^ 12U, key_40 ^ 40U);
    EXPECT_EQ(cache_files(cache_directory()), std::vector<std::string> { "msdf_cache_v5_px48_f" });

    m_renderer->initialize_metrics(60);
    // 60 is above the shared size, so the part left after removing the height must differ too, and
    // a second cache file appears beside the first.
    EXPECT_NE(m_renderer->text_measure_cache_key() ^ 60U, key_40 ^ 40U);
    EXPECT_EQ(cache_files(cache_directory()),
        (std::vector<std::string> { "msdf_cache_v5_px48_f", "msdf_cache_v5_px60_f" }));

    const std::size_t key_60 = m_renderer->text_measure_cache_key();
    // A refused height logs one error and leaves the key of the 60 pixel font in place, so text
    // can still be measured with it.
    m_renderer->initialize_metrics(0);
    EXPECT_EQ(m_errors, std::vector<std::string> { "Font pixel height must be positive" });
    EXPECT_EQ(m_renderer->text_measure_cache_key(), key_60);

    // Forced: baked again, a new generation.
    m_renderer->initialize_metrics(60, true);
    EXPECT_NE(m_renderer->text_measure_cache_key(), key_60);
    // Still the one error from the refused height: the forced bake succeeded silently.
    EXPECT_EQ(m_errors.size(), 1U);

    // A second renderer on the same height shares the cached font and so the key.
    Font_renderer other(m_assets);
    // This call does not force a bake, so equal keys mean it picked up the generation that the
    // forced call left in the cache.
    other.initialize_metrics(60);
    EXPECT_EQ(other.text_measure_cache_key(), m_renderer->text_measure_cache_key());
}

TEST_F(Font_renderer_test, without_the_font_asset_everything_is_neutral)
{
    // Nothing is registered here. The first test may already have cached an atlas for small
    // heights in this process, yet the load failure is still expected.
    Asset_loader empty;
    Font_renderer renderer(empty);
    std::vector<std::string> errors;
    renderer.set_log_callbacks([&](const std::string& message) { errors.push_back(message); }, {});
    renderer.initialize_metrics(20);
    EXPECT_EQ(
        errors, std::vector<std::string> { "Failed to load MSDF font asset fonts/monospace.ttf" });
    // The value 7 is a marker: a bounds call that returns false must not have written to its
    // output.
    glm::vec4 bounds(7.0f);
    EXPECT_EQ(renderer.measure_text_px("12"), 0.0f);
    EXPECT_FALSE(renderer.text_visual_bounds_px("12", 0, 0, bounds));
    EXPECT_FALSE(renderer.text_ink_bounds_px("12", 0, 0, bounds));
    EXPECT_EQ(bounds, glm::vec4(7.0f));
    // Zero is the key of a renderer without a font, which is why the first test insists that
    // key_12 is not zero.
    EXPECT_EQ(renderer.text_measure_cache_key(), 0U);
    EXPECT_EQ(renderer.monospace_advance_px(), 0.0f);
    EXPECT_FALSE(renderer.monospace_advance_is_reliable());
    EXPECT_EQ(renderer.compute_numeric_bottom(), 0.0f);
    EXPECT_EQ(renderer.baseline_offset_px(), 0.0f);
    // No expectation follows these three calls. They pass by returning normally with text batched
    // and no font to draw it.
    renderer.rhi_begin_frame();
    renderer.batch_text(0, 0, "12");
    renderer.rhi_reset_frame();
}

TEST_F(Font_renderer_test, measures_monospace_text_and_its_ink)
{
    m_renderer->initialize_metrics(20);
    ASSERT_TRUE(m_renderer->monospace_advance_is_reliable());
    const float cell = m_renderer->monospace_advance_px();
    EXPECT_GT(cell, 5.0f);
    // Four glyphs take four equal cells, with a small tolerance for float rounding.
    EXPECT_NEAR(m_renderer->measure_text_px("1234"), 4 * cell, 1e-3f);
    EXPECT_EQ(m_renderer->measure_text_px(nullptr), 0.0f);

    // Both boxes are left, top, right, bottom, with y growing downwards, so containment means
    // larger x and y and smaller z and w.
    glm::vec4 visual(0.0f), ink(0.0f);
    ASSERT_TRUE(m_renderer->text_visual_bounds_px("-12.5", 10, 30, visual));
    ASSERT_TRUE(m_renderer->text_ink_bounds_px("-12.5", 10, 30, ink));
    // The ink lies within the quads, above the baseline at 30 for these glyphs.
    EXPECT_GE(ink.x, visual.x);
    EXPECT_LE(ink.z, visual.z);
    EXPECT_GE(ink.y, visual.y);
    EXPECT_LE(ink.w, visual.w);
    // With the baseline at 30, the ink must begin above y = 20, so the digits rise more than 10
    // pixels. The next check leaves 2.5 pixels for ink below the baseline.
    EXPECT_LT(ink.y, 30.0f - 10.0f);
    EXPECT_LE(ink.w, 32.5f);
    EXPECT_GT(m_renderer->compute_numeric_bottom(), 14.0f);
    EXPECT_GT(m_renderer->baseline_offset_px(), 0.0f);

    glm::vec4 untouched(3.0f);
    // Spaces advance the pen but leave no ink, and an empty string has no quads. Both return false
    // and keep the marker value 3.
    EXPECT_FALSE(m_renderer->text_ink_bounds_px("   ", 0, 0, untouched));
    EXPECT_FALSE(m_renderer->text_visual_bounds_px("", 0, 0, untouched));
    EXPECT_EQ(untouched, glm::vec4(3.0f));
}

TEST_F(Font_renderer_test, frames_queue_prepare_and_record_and_log_a_repeated_failure_once)
{
    m_renderer->initialize_metrics(20);
    QRhiNullInitParams params;
    std::unique_ptr<QRhi> rhi(QRhi::create(QRhi::Null, &params));
    ASSERT_TRUE(rhi);
    std::unique_ptr<QRhiTexture> texture(
        rhi->newTexture(QRhiTexture::RGBA8, QSize(64, 32), 1, QRhiTexture::RenderTarget));
    ASSERT_TRUE(texture->create());
    std::unique_ptr<QRhiTextureRenderTarget> target(rhi->newTextureRenderTarget({ texture.get() }));
    // The pass descriptor is derived from the target and set on it before create(), the order QRhi
    // requires.
    std::unique_ptr<QRhiRenderPassDescriptor> pass(target->newCompatibleRenderPassDescriptor());
    target->setRenderPassDescriptor(pass.get());
    ASSERT_TRUE(target->create());

    // Runs one whole offscreen frame and returns the queued draw count and the result of preparing
    // it. Leaving out the target while queuing and finalizing is how the tests provoke a failure.
    const auto frame = [&](bool with_target) {
        QRhiCommandBuffer* cb = nullptr;
        EXPECT_EQ(rhi->beginOffscreenFrame(&cb), QRhi::FrameOpSuccess);
        frame_context_t context;
        context.rhi = rhi.get();
        context.command_buffer = cb;
        context.render_target = with_target ? target.get() : nullptr;
        context.resource_updates = rhi->nextResourceUpdateBatch();
        m_renderer->rhi_begin_frame();
        m_renderer->batch_text(2, 20, "12");
        m_renderer->batch_text(30, 20, "34");
        m_renderer->rhi_queue_draw(context, glm::vec4(1.0f), {}, { glm::vec4(0, 0, 0, 1), 2.0f });
        m_renderer->batch_text(2, 30, "5");
        m_renderer->rhi_queue_draw(context, glm::vec4(1.0f), {}, {});
        // Read before recording, because the queue is expected to be empty afterwards.
        const std::size_t queued = m_renderer->queued_draw_count();
        const bool prepared = m_renderer->rhi_finalize_frame(context);
        // The pass takes over the update batch here, so finalizing has to come first. The target
        // is put back so that recording runs normally even after a failed preparation.
        cb->beginPass(target.get(), Qt::black, { 1.0f, 0 }, context.resource_updates);
        context.render_target = target.get();
        m_renderer->rhi_record_frame(context);
        cb->endPass();
        rhi->endOffscreenFrame();
        EXPECT_EQ(m_renderer->queued_draw_count(), 0U);
        return std::make_pair(queued, prepared);
    };
    // A glowing draw and a plain one: three queued draws.
    EXPECT_EQ(frame(true), std::make_pair(std::size_t(3), true));
    EXPECT_TRUE(m_errors.empty());
    // Two failures in a row add one message. The successful frame after them ends the run of
    // failures, so the next failure is logged again and the total becomes 2.
    EXPECT_EQ(frame(false).second, false);
    EXPECT_EQ(frame(false).second, false);
    EXPECT_EQ(m_errors.size(), 1U);
    EXPECT_EQ(frame(true).second, true);
    EXPECT_EQ(frame(false).second, false);
    EXPECT_EQ(m_errors.size(), 2U);
    // The renderer is a fixture member and would outlive the local QRhi, so it is released here
    // while the QRhi that its resources may belong to still exists.
    m_renderer.reset();
}

} // namespace
