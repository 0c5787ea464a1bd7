// What the renderer samples: the field between pixels, bilinearly. For real glyphs of two faces,
// the median of the interpolated channels must keep the fill wherever the outline is more than
// half a pixel away; where it errs there, it may miss by a tenth of a pixel at most (no visible
// notch or spur by a corner).
#include "font_test_support.h"
#include "kzr/msdf_text/detail/distance_field.h"
#include "kzr/msdf_text/detail/font_face.h"
#include "kzr/msdf_text/detail/outline_preparation.h"
#include "kzr/msdf_text/detail/scanline_winding.h"

#include <algorithm>
#include <cmath>
#include <gtest/gtest.h>

namespace {

using namespace kzr::msdf_text::detail;

constexpr double k_bake_height = 48.0;
constexpr double k_px_range = 10.0;
// Eight samples a pixel each way: clashes by corners are narrower than a pixel.
constexpr int k_subsamples = 8;

float median(float a, float b, float c)
{
    return std::max(std::min(a, b), std::min(std::max(a, b), c));
}

struct Worst {
    double miss_px = 0.0;
    char32_t codepoint = 0;
};

// The deepest wrong-side median, in pixels, among samples over half a pixel from the outline.
double worst_miss(const Shape& prepared, double scale)
{
    const double range = k_px_range / scale;
    const Bounds b = prepared.bounds();
    Float_bitmap field;
    field.width = static_cast<int>(std::ceil((b.right - b.left) * scale + 2 * k_px_range));
    field.height = static_cast<int>(std::ceil((b.top - b.bottom) * scale + 2 * k_px_range));
    field.pixels.assign(std::size_t(field.width) * field.height * 4, 0.0f);
    const Projection projection { scale, { range - b.left, range - b.bottom } };
    generate_mtsdf(field, prepared, projection, range);

    Scanline_winding winding(prepared, 0.05 / scale);
    double worst = 0.0;
    for (int sy = 0; sy < (field.height - 1) * k_subsamples; ++sy) {
        const double fy = 0.5 + (sy + 0.5) / k_subsamples;
        winding.set_row(fy / scale - projection.translate.y);
        for (int sx = 0; sx < (field.width - 1) * k_subsamples; ++sx) {
            const double fx = 0.5 + (sx + 0.5) / k_subsamples;
            const int x0 = static_cast<int>(fx - 0.5);
            const int y0 = static_cast<int>(fy - 0.5);
            const double tx = fx - 0.5 - x0;
            const double ty = fy - 0.5 - y0;
            float v[4];
            for (int c = 0; c < 4; ++c) {
                v[c] = static_cast<float>(
                    (field.at(x0, y0)[c] * (1 - tx) + field.at(x0 + 1, y0)[c] * tx) * (1 - ty)
                    + (field.at(x0, y0 + 1)[c] * (1 - tx) + field.at(x0 + 1, y0 + 1)[c] * tx) * ty);
            }
            const bool inside = winding.inside(fx / scale - projection.translate.x);
            const double true_px = (v[3] - 0.5) * k_px_range;
            if (std::fabs(true_px) <= 0.5)
                continue;
            const double median_px = (median(v[0], v[1], v[2]) - 0.5) * k_px_range;
            worst = std::max(worst, inside ? -median_px : median_px);
        }
    }
    return worst;
}

TEST(Field_interpolation, median_between_pixels_keeps_the_fill_of_real_glyphs)
{
    const struct {
        const char* name;
        const std::vector<std::uint8_t>& bytes;
    } faces[] = {
        { "DejaVu Sans", kzr::msdf_text::test::dejavu_sans() },
        { "terminal face", kzr::msdf_text::test::terminal_face() },
    };
    std::vector<char32_t> codepoints;
    for (char32_t c = 0x21; c < 0x7F; ++c)
        codepoints.push_back(c);
    for (char32_t c = 0xC0; c <= 0xFF; ++c)
        codepoints.push_back(c);
    for (char32_t c = 0x391; c < 0x3CA; ++c)
        codepoints.push_back(c);
    for (const auto& face_case : faces) {
        SCOPED_TRACE(face_case.name);
        Font_face face;
        ASSERT_EQ(
            face.open(face_case.bytes.data(), face_case.bytes.size()), Font_open_status::OPENED);
        const double scale = k_bake_height / face.metrics()->ascender;
        Worst worst;
        int glyphs = 0;
        for (const char32_t c : codepoints) {
            const std::optional<std::uint32_t> index = face.glyph_index(c);
            Shape shape;
            double advance = 0.0;
            if (!index || !face.load_glyph(*index, shape, advance))
                continue;
            prepare_outline(shape, 2.0 / scale);
            if (shape.edge_count() == 0)
                continue;
            ++glyphs;
            const double miss = worst_miss(shape, scale);
            if (miss > worst.miss_px)
                worst = { miss, c };
        }
        EXPECT_GT(glyphs, 200);
        EXPECT_LE(worst.miss_px, 0.1) << "U+" << std::hex << std::uint32_t(worst.codepoint);
    }
}

} // namespace
