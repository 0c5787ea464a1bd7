// Baking real font bytes: refusals, the request's normalisation, glyph and kerning tables of a
// known face, the distance field of known glyphs in the atlas, packing and determinism.
#include "font_test_support.h"
#include "kzr/msdf_text/detail/font_face.h"
#include "kzr/msdf_text/font_atlas.h"

#include <algorithm>
#include <cmath>
#include <gtest/gtest.h>
#include <limits>
#include <thread>

namespace {

using namespace kzr::msdf_text;
using kzr::msdf_text::test::dejavu_sans;
using kzr::msdf_text::test::k_dejavu_unit;
using kzr::msdf_text::test::kerning_key;
using kzr::msdf_text::test::terminal_face;

// Runs the builder with the defaults most tests share. The draw height of 12 lies below the
// default minimum bake size, so these bakes happen at 48 pixels.
build_result_t bake(const std::vector<std::uint8_t>& font, std::u32string_view codepoints,
    const options_t& options = {}, int pixel_height = 12, const build_progress_t& progress = {})
{
    return build_font_atlas(font.data(), font.size(), pixel_height,
        std::span<const char32_t>(codepoints.data(), codepoints.size()), options, progress);
}

// A failed build must hand back an untouched atlas, whose scale is 1 and not 0. Only the atlas is
// checked: the lists of refused code points may still be filled.
void expect_default_atlas(const build_result_t& result)
{
    EXPECT_EQ(result.status, build_status_t::FAILED);
    EXPECT_EQ(result.atlas.atlas_size, 0);
    EXPECT_TRUE(result.atlas.pixels.empty());
    EXPECT_TRUE(result.atlas.glyphs.empty());
    EXPECT_EQ(result.atlas.bake_scale, 1.0);
}

// Each case spoils one argument of a request that would otherwise build, so the exact message
// shows which check refused it.
TEST(Font_atlas, refuses_bad_requests_with_their_reason)
{
    const std::vector<std::uint8_t>& font = dejavu_sans();
    ASSERT_FALSE(font.empty());
    const std::u32string_view text = U"A";
    const auto with = [](auto change) {
        options_t options;
        change(options);
        return options;
    };
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    const struct {
        const char* name;
        const std::uint8_t* data;
        // The size is given apart from the data so that a case can claim 2147483648 bytes, one
        // more than a signed 32-bit integer holds. The buffer is far smaller, so the refusal has
        // to come before the bytes are read.
        std::uint64_t size;
        int pixel_height;
        options_t options;
        const char* message;
    } cases[] = {
        { "no data", nullptr, 10, 12, {}, "No font data supplied" },
        { "size zero", font.data(), 0, 12, {}, "No font data supplied" },
        { "too large", font.data(), 2147483648ull, 12, {}, "Font data is too large to load" },
        { "pixel height zero", font.data(), font.size(), 0, {},
            "Font pixel height must be positive" },
        { "atlas size zero", font.data(), font.size(), 12,
            with([](options_t& o) { o.atlas_size = 0; }), "MSDF atlas size must be positive" },
        { "minimum font size NaN", font.data(), font.size(), 12,
            with([=](options_t& o) { o.min_atlas_font_size = nan; }),
            "Minimum atlas font size must be finite and positive" },
        { "minimum font size zero", font.data(), font.size(), 12,
            with([](options_t& o) { o.min_atlas_font_size = 0.0; }),
            "Minimum atlas font size must be finite and positive" },
        { "pixel range infinite", font.data(), font.size(), 12,
            with([=](options_t& o) { o.px_range = inf; }),
            "MSDF atlas pixel range must be finite and positive" },
        { "sharpness negative", font.data(), font.size(), 12,
            with([](options_t& o) { o.sharpness_bias = -1.0f; }),
            "MSDF sharpness bias must be finite and positive" },
        { "gutter below zero", font.data(), font.size(), 12,
            with([](options_t& o) { o.gutter = -1; }),
            "MSDF atlas gutter must be between zero and atlas size" },
        { "gutter above the atlas", font.data(), font.size(), 12, with([](options_t& o) {
             o.atlas_size = 64;
             o.gutter = 65;
         }),
            "MSDF atlas gutter must be between zero and atlas size" },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const build_result_t result = build_font_atlas(c.data, c.size, c.pixel_height,
            std::span<const char32_t>(text.data(), text.size()), c.options);
        EXPECT_EQ(result.message, c.message);
        expect_default_atlas(result);
    }

    // The upper bound is inclusive. A gutter as wide as the atlas still leaves room for a single
    // glyph, because the gutter separates boxes from each other and not from the atlas edge.
    options_t edge_gutter;
    edge_gutter.atlas_size = 64;
    edge_gutter.gutter = 64;
    EXPECT_EQ(bake(font, U"A", edge_gutter).status, build_status_t::BUILT);
}

TEST(Font_atlas, refuses_bytes_that_are_no_font)
{
    const std::vector<std::uint8_t>& font = dejavu_sans();
    std::vector<std::uint8_t> garbage(4096);
    // A fixed pattern, starting with 7 and 138, keeps the input the same on every run.
    for (std::size_t i = 0; i < garbage.size(); ++i)
        garbage[i] = static_cast<std::uint8_t>(i * 131 + 7);
    // 64 bytes hold the 12-byte header and three whole table records, but none of the tables they
    // point to.
    std::vector<std::uint8_t> truncated(font.begin(), font.begin() + 64);
    std::vector<std::uint8_t> broken_tables = font;
    // The table directory's offsets point past the end.
    std::fill(broken_tables.begin() + 12, broken_tables.begin() + 12 + 16 * 20, 0xFF);
    for (const auto* bytes : { &garbage, &truncated, &broken_tables }) {
        const build_result_t result = bake(*bytes, U"AV");
        EXPECT_EQ(result.message, "Failed to load font data");
        expect_default_atlas(result);
    }
}

TEST(Font_atlas, refuses_a_face_of_bitmaps_only)
{
    // The colour emoji face holds no outlines, so it has no scalable metrics either.
    const std::vector<std::uint8_t> emoji = kzr::msdf_text::test::read_font(KZR_MSDF_COLOR_EMOJI);
    // Without this check an unreadable file would fail below with the message for missing data,
    // which says nothing about bitmap faces.
    ASSERT_FALSE(emoji.empty());
    const build_result_t result = bake(emoji, U"\U0001F600\U0001F518");
    EXPECT_EQ(result.message, "Font metrics are not finite and usable");
    expect_default_atlas(result);
}

// Each step shifts the earlier bytes up and adds the next one, so the bytes 01 02 give 258. The
// result has room for a size of up to four, and the caller must keep the range inside the vector.
std::uint32_t read_big_endian(const std::vector<std::uint8_t>& bytes, std::size_t at, int size)
{
    std::uint32_t value = 0;
    for (int i = 0; i < size; ++i)
        value = value << 8 | bytes[at + i];
    return value;
}

// Where a glyph's outline starts in a TrueType font: through the table directory and "loca".
std::size_t glyph_data_offset(const std::vector<std::uint8_t>& font, std::uint32_t glyph)
{
    std::size_t glyf = 0, loca = 0, head = 0;
    // The sfnt header stores the number of tables as two bytes at offset 4.
    const std::uint32_t tables = read_big_endian(font, 4, 2);
    for (std::uint32_t t = 0; t < tables; ++t) {
        // Records of 16 bytes follow the 12-byte header, so record 2 starts at byte 44. The tag
        // comes first and the table's offset sits 8 bytes into the record.
        const std::size_t record = 12 + 16 * t;
        const std::string tag(reinterpret_cast<const char*>(&font[record]), 4);
        const std::size_t offset = read_big_endian(font, record + 8, 4);
        if (tag == "glyf")
            glyf = offset;
        else if (tag == "loca")
            loca = offset;
        else if (tag == "head")
            head = offset;
    }
    // The two bytes at offset 50 of "head" select the form of "loca": 1 means four-byte offsets, 0
    // means two-byte entries holding half the offset. A short entry of 300 therefore stands for
    // byte 600 of "glyf".
    const bool long_offsets = read_big_endian(font, head + 50, 2) == 1;
    const std::size_t local = long_offsets ? read_big_endian(font, loca + 4 * glyph, 4)
                                           : 2 * read_big_endian(font, loca + 2 * glyph, 2);
    return glyf + local;
}

TEST(Font_atlas, lists_glyphs_whose_outline_cannot_be_loaded)
{
    // A copy, because the bytes are changed below while dejavu_sans() hands the same data to the
    // other tests.
    std::vector<std::uint8_t> font = dejavu_sans();
    kzr::msdf_text::detail::Font_face face;
    ASSERT_EQ(
        face.open(font.data(), font.size()), kzr::msdf_text::detail::Font_open_status::OPENED);
    // The index is looked up before the damage is done. The character map is left intact, so the
    // bake still finds the glyph and fails only on its outline.
    const std::optional<std::uint32_t> index = face.glyph_index(U'I');
    ASSERT_TRUE(index);
    // An outline that claims far more contours than its data holds.
    const std::size_t at = glyph_data_offset(font, *index);
    // A glyph starts with its contour count as a signed 16-bit number. 0x7FFF is 32767, the
    // largest positive count; a negative one would mark a composite glyph instead.
    font[at] = 0x7F;
    font[at + 1] = 0xFF;
    const build_result_t result = bake(font, U"IA");
    EXPECT_EQ(result.status, build_status_t::BUILT_WITH_SKIPS);
    EXPECT_EQ(result.unloadable_codepoints, (std::vector<char32_t> { U'I' }));
    EXPECT_FALSE(result.atlas.glyphs.contains(U'I'));
    EXPECT_TRUE(result.atlas.glyphs.at(U'A').has_bitmap);
}

// Requests may come unsorted, repeated or with values that are no code points. The lists and
// tables that result must be sorted or free of duplicates, and bad values are reported rather than
// dropped in silence.
TEST(Font_atlas, normalises_the_requested_codepoints)
{
    const std::vector<std::uint8_t>& font = dejavu_sans();
    const build_result_t empty = bake(font, U"");
    EXPECT_EQ(empty.message, "No valid codepoints supplied");
    expect_default_atlas(empty);

    // Given in falling order and with a repeat, so the expected list proves both the sorting and
    // the removal of duplicates. The array has no terminator, hence the explicit length in the
    // call.
    const char32_t surrogates[] = { 0xDFFF, 0xD800, 0xD800 };
    const build_result_t only_surrogates = bake(font, { surrogates, 3 });
    EXPECT_EQ(only_surrogates.message, "No valid codepoints supplied");
    EXPECT_EQ(only_surrogates.invalid_codepoints, (std::vector<char32_t> { 0xD800, 0xDFFF }));

    // Five entries shrink to two glyphs and one invalid value: 0x110000 is the first number past
    // the end of Unicode.
    const char32_t mixed[] = { U'B', 0x110000, U'A', U'B', U'A' };
    const build_result_t result = bake(font, { mixed, 5 });
    EXPECT_EQ(result.status, build_status_t::BUILT_WITH_SKIPS);
    EXPECT_EQ(result.message, "MSDF atlas built with skipped codepoints");
    EXPECT_EQ(result.invalid_codepoints, (std::vector<char32_t> { 0x110000 }));
    EXPECT_EQ(result.atlas.glyphs.size(), 2u);

    const build_result_t clean = bake(font, U"AB");
    EXPECT_EQ(clean.status, build_status_t::BUILT);
    EXPECT_EQ(clean.message, "MSDF atlas built");
}

TEST(Font_atlas, records_the_metrics_and_glyphs_of_a_known_face)
{
    const build_result_t result = bake(dejavu_sans(), U" I0");
    ASSERT_EQ(result.status, build_status_t::BUILT) << result.message;
    const atlas_t& atlas = result.atlas;
    // Expected values are the face's design units times k_dejavu_unit. The ascender and the depth
    // of the descender add up to the line height, 1901 + 483 = 2384, so this face has no extra
    // line gap.
    EXPECT_FLOAT_EQ(atlas.ascender, 1901 * k_dejavu_unit);
    EXPECT_FLOAT_EQ(atlas.descender, -483 * k_dejavu_unit);
    EXPECT_FLOAT_EQ(atlas.line_height, 2384 * k_dejavu_unit);
    EXPECT_FLOAT_EQ(atlas.em_size, 2048 * k_dejavu_unit);
    EXPECT_EQ(atlas.bake_pixel_height, 48);
    // The scale maps the ascender, not the em size, to the bake height: 48 pixels for 1901 design
    // units.
    EXPECT_DOUBLE_EQ(atlas.bake_scale, 48.0 / (1901 * k_dejavu_unit));
    EXPECT_EQ(atlas.px_range, 10.0);
    EXPECT_EQ(atlas.sharpness_bias, 1.0f);

    const glyph_t& space = atlas.glyphs.at(U' ');
    EXPECT_FLOAT_EQ(space.advance, 651 * k_dejavu_unit);
    EXPECT_FALSE(space.has_bitmap);
    EXPECT_EQ(space.plane_left, 0.0f);
    EXPECT_EQ(space.plane_top, 0.0f);
    EXPECT_EQ(space.uv_left, 0.0f);
    EXPECT_EQ(space.uv_top, 0.0f);

    const glyph_t& i = atlas.glyphs.at(U'I');
    EXPECT_TRUE(i.has_bitmap);
    EXPECT_FLOAT_EQ(i.advance, 604 * k_dejavu_unit);
    EXPECT_FLOAT_EQ(i.plane_left, 201 * k_dejavu_unit);
    EXPECT_FLOAT_EQ(i.plane_right, 403 * k_dejavu_unit);
    EXPECT_FLOAT_EQ(i.plane_bottom, 0.0f);
    EXPECT_FLOAT_EQ(i.plane_top, 1493 * k_dejavu_unit);
    // The box is the outline at the bake scale plus the range on every side.
    const double s = atlas.atlas_size;
    // The outline is 403 - 201 = 202 design units wide, about 5.1 pixels at this scale. The range
    // of 10 pixels on both sides adds 20, which gives about 25.1.
    EXPECT_NEAR((i.uv_right - i.uv_left) * s, 202 * k_dejavu_unit * atlas.bake_scale + 20, 1e-3);
    EXPECT_NEAR((i.uv_top - i.uv_bottom) * s, 1493 * k_dejavu_unit * atlas.bake_scale + 20, 1e-3);
    EXPECT_GT(i.uv_top, i.uv_bottom);

    EXPECT_TRUE(atlas.has_digit_zero_advance);
    EXPECT_FLOAT_EQ(atlas.digit_zero_advance, atlas.glyphs.at(U'0').advance);
    // The digit's advance is recorded only if the digit itself was requested; it is not looked up
    // in the face on its own account.
    EXPECT_FALSE(bake(dejavu_sans(), U"I").atlas.has_digit_zero_advance);
}

// A glyph's box in whole atlas pixels, recovered from its texture coordinates. The corner is the
// one with the smallest coordinates, and y grows towards the top of the glyph.
struct Decoded_box {
    int x;
    int y;
    int width;
    int height;
};

Decoded_box box_of(const atlas_t& atlas, const glyph_t& glyph)
{
    const double s = atlas.atlas_size;
    const int x = static_cast<int>(std::lround(glyph.uv_left * s));
    const int y = static_cast<int>(std::lround(glyph.uv_bottom * s));
    // The outline's size is fractional, so a partly covered last pixel counts as a whole one:
    // about 25.1 becomes 26 for "I". The small allowance keeps float noise from pushing a whole
    // number up by one.
    return { x, y, static_cast<int>(std::ceil(glyph.uv_right * s - x - 1e-3)),
        static_cast<int>(std::ceil(glyph.uv_top * s - y - 1e-3)) };
}

// Distance in font units, positive inside: the channel byte back through the range.
double byte_distance(std::uint8_t value, const atlas_t& atlas)
{
    // With a range of 10 pixels, byte 255 means 5 pixels inside and byte 0 means 5 pixels outside.
    // The outline lies at 127.5, which is why the tests take bytes above 127 as inside.
    return (value / 255.0 - 0.5) * atlas.px_range / atlas.bake_scale;
}

int median_byte(const std::uint8_t* pixel)
{
    // Picks the middle of three without sorting: 200, 100 and 50 give max(100, min(200, 50)) =
    // 100.
    return std::max(std::min(pixel[0], pixel[1]), std::min(std::max(pixel[0], pixel[1]), pixel[2]));
}

TEST(Font_atlas, bakes_the_distance_field_of_a_rectangular_glyph)
{
    // DejaVu Sans "I" is the rectangle 201..403 by 0..1493 in design units.
    const build_result_t result = bake(dejavu_sans(), U"I");
    ASSERT_EQ(result.status, build_status_t::BUILT);
    const atlas_t& atlas = result.atlas;
    const glyph_t& glyph = atlas.glyphs.at(U'I');
    const Decoded_box box = box_of(atlas, glyph);
    const double scale = atlas.bake_scale;
    // The box reaches a full range beyond the outline on each side, but the bytes saturate at half
    // of it. The outer part of the border therefore holds clamped values.
    const double margin = atlas.px_range / scale;
    const double half_range = margin / 2;
    // One byte step is 10 / 255, or about 0.04 pixels, converted to font units. It serves as the
    // tolerance for the rounding to bytes.
    const double step = 1.0 / 255.0 * atlas.px_range / scale;
    int inside = 0;
    for (int i = 0; i < box.height; ++i) {
        for (int j = 0; j < box.width; ++j) {
            // Turns a pixel centre into font units, undoing the scale and the border: column 10
            // lies 10.5 - 10 = 0.5 pixels to the right of the glyph's left edge.
            const double x = (j + 0.5) / scale - margin + glyph.plane_left;
            const double y = (i + 0.5) / scale - margin + glyph.plane_bottom;
            const double dx = std::max(glyph.plane_left - x, x - glyph.plane_right);
            const double dy = std::max(glyph.plane_bottom - y, y - glyph.plane_top);
            const double expected = dx <= 0 && dy <= 0
                ? -std::max(dx, dy)
                : -std::hypot(std::max(dx, 0.0), std::max(dy, 0.0));
            const double clamped = std::clamp(expected, -half_range, half_range);
            const std::uint8_t* pixel =
                &atlas.pixels[((box.y + i) * std::size_t(atlas.atlas_size) + box.x + j) * 4];
            ASSERT_NEAR(byte_distance(pixel[3], atlas), clamped, step) << i << ", " << j;
            // Closer to the outline than one step, rounding alone can move a byte across 127, so
            // the side is checked only farther away.
            if (std::fabs(expected) > step) {
                ASSERT_EQ(median_byte(pixel) > 127, expected > 0) << i << ", " << j;
            }
            inside += expected > 0;
        }
    }
    // Shows that the loop has really covered the glyph; a misplaced box could otherwise pass with
    // outside samples alone.
    EXPECT_GT(inside, 0);

    // Diagonally outside the top right corner the median keeps the corner sharp: it measures to
    // the farther of the two edge lines, where the true distance measures to the corner.
    const double d = half_range / 2;
    // The inverse of the mapping used for x above, rounded to the nearest pixel centre. That
    // centre is not exactly d away, so the offsets are computed again from the chosen pixel.
    const int j = static_cast<int>(
        std::lround((glyph.plane_right + d - glyph.plane_left + margin) * scale - 0.5));
    const int i = static_cast<int>(
        std::lround((glyph.plane_top + d - glyph.plane_bottom + margin) * scale - 0.5));
    const double dx = (j + 0.5) / scale - margin + glyph.plane_left - glyph.plane_right;
    const double dy = (i + 0.5) / scale - margin + glyph.plane_bottom - glyph.plane_top;
    ASSERT_GT(dx, 0.0);
    ASSERT_GT(dy, 0.0);
    const std::uint8_t* corner =
        &atlas.pixels[((box.y + i) * std::size_t(atlas.atlas_size) + box.x + j) * 4];
    EXPECT_NEAR(byte_distance(std::uint8_t(median_byte(corner)), atlas), -std::max(dx, dy), step);
    EXPECT_NEAR(byte_distance(corner[3], atlas), -std::hypot(dx, dy), step);
}

TEST(Font_atlas, keeps_the_hole_of_a_glyph_outside)
{
    const build_result_t result = bake(dejavu_sans(), U"O");
    ASSERT_EQ(result.status, build_status_t::BUILT);
    const atlas_t& atlas = result.atlas;
    const glyph_t& glyph = atlas.glyphs.at(U'O');
    const Decoded_box box = box_of(atlas, glyph);
    const auto pixel = [&](int j, int i) {
        return &atlas.pixels[((box.y + i) * std::size_t(atlas.atlas_size) + box.x + j) * 4];
    };
    // Along the middle row: outside, the left stroke, the hole, the right stroke, outside.
    const int row = box.height / 2;
    // Holds one entry for each change of side along the row, so stroke widths do not matter but a
    // stray notch or spur would add entries.
    std::vector<bool> runs;
    for (int j = 0; j < box.width; ++j) {
        const bool in = median_byte(pixel(j, row)) > 127;
        EXPECT_EQ(in, pixel(j, row)[3] > 127) << j;
        if (runs.empty() || runs.back() != in)
            runs.push_back(in);
    }
    EXPECT_EQ(runs, (std::vector<bool> { false, true, false, true, false }));
    // Byte 8 stands for about 4.7 pixels outside, so anything lower is next to the limit of 5.
    EXPECT_LT(pixel(box.width / 2, row)[3], 8) << "the hole's middle lies beyond the range";
}

TEST(Font_atlas, bakes_the_kerning_of_known_pairs)
{
    const build_result_t result = bake(dejavu_sans(), U"AVTo ");
    ASSERT_EQ(result.status, build_status_t::BUILT);
    const auto& kerning = result.atlas.kerning;
    EXPECT_FLOAT_EQ(kerning.at(kerning_key(U'A', U'V')), -131 * k_dejavu_unit);
    EXPECT_FLOAT_EQ(kerning.at(kerning_key(U'A', U'T')), -159 * k_dejavu_unit);
    // Kerning may also push a pair apart: this value is positive.
    EXPECT_FLOAT_EQ(kerning.at(kerning_key(U'A', U'A')), 57 * k_dejavu_unit);
    // Pairs the face does not adjust are left out of the table, so a missing key means no kerning.
    for (const auto& [key, value] : kerning)
        EXPECT_NE(value, 0.0f);

    options_t no_kerning;
    no_kerning.bake_kerning = false;
    EXPECT_TRUE(bake(dejavu_sans(), U"AV", no_kerning).atlas.kerning.empty());
    // The terminal face is monospaced and has no kerning table.
    const build_result_t mono = bake(terminal_face(), U"AV");
    ASSERT_EQ(mono.status, build_status_t::BUILT) << mono.message;
    EXPECT_TRUE(mono.atlas.kerning.empty());
}

TEST(Font_atlas, treats_missing_glyphs_by_the_policy)
{
    // DejaVu Sans has no CJK ideographs, but a replacement character.
    const std::u32string_view request = U"A\u4E00";
    options_t options;
    options.missing_glyph_policy = missing_glyph_policy_t::SKIP;
    const build_result_t skipped = bake(dejavu_sans(), request, options);
    EXPECT_EQ(skipped.status, build_status_t::BUILT_WITH_SKIPS);
    EXPECT_EQ(skipped.missing_codepoints, (std::vector<char32_t> { 0x4E00 }));
    EXPECT_FALSE(skipped.atlas.glyphs.contains(0x4E00));

    options.missing_glyph_policy = missing_glyph_policy_t::USE_REPLACEMENT;
    // The replacement character is requested as well, so that it has an entry of its own to
    // compare with. The substituted code point still counts as missing, and the status still
    // reports a skip.
    const build_result_t replaced = bake(dejavu_sans(), U"A\u4E00\uFFFD", options);
    EXPECT_EQ(replaced.status, build_status_t::BUILT_WITH_SKIPS);
    EXPECT_EQ(replaced.missing_codepoints, (std::vector<char32_t> { 0x4E00 }));
    const glyph_t& drawn = replaced.atlas.glyphs.at(0x4E00);
    const glyph_t& replacement = replaced.atlas.glyphs.at(0xFFFD);
    // Equal texture coordinates mean that both entries point at one box in the atlas and not at
    // two copies of it.
    EXPECT_EQ(drawn.uv_left, replacement.uv_left);
    EXPECT_EQ(drawn.uv_top, replacement.uv_top);
    EXPECT_EQ(drawn.advance, replacement.advance);

    options.missing_glyph_policy = missing_glyph_policy_t::REQUIRE;
    // The missing ones come out of order and repeated. Both must be listed once and sorted, so the
    // search may not stop at the first one it finds.
    const char32_t several[] = { 0x4E01, U'A', 0x4E00, 0x4E00 };
    const build_result_t required = bake(dejavu_sans(), { several, 4 }, options);
    EXPECT_EQ(required.message, "Font is missing required glyphs");
    EXPECT_EQ(required.missing_codepoints, (std::vector<char32_t> { 0x4E00, 0x4E01 }));
    expect_default_atlas(required);

    // The default policy draws no replacement either, although the face has one. With nothing left
    // to draw, the build fails but still names what was missing.
    const build_result_t none = bake(dejavu_sans(), U"\u4E00");
    EXPECT_EQ(none.message, "No requested glyphs could be added to the MSDF atlas");
    EXPECT_EQ(none.missing_codepoints, (std::vector<char32_t> { 0x4E00 }));
}

// Checks the layout from the outside: boxes stay within the atlas, keep the gutter between them,
// and leave only zero bytes elsewhere.
void expect_packed_without_overlap(const atlas_t& atlas, int gutter)
{
    const int s = atlas.atlas_size;
    std::vector<Decoded_box> boxes;
    for (const auto& [codepoint, glyph] : atlas.glyphs) {
        if (!glyph.has_bitmap)
            continue;
        const Decoded_box box = box_of(atlas, glyph);
        ASSERT_GE(box.x, 0);
        ASSERT_GE(box.y, 0);
        ASSERT_LE(box.x + box.width, s);
        ASSERT_LE(box.y + box.height, s);
        boxes.push_back(box);
    }
    // Code points drawn with the same glyph may share a box, which must not count as an overlap.
    // Sorting by position puts equal corners next to each other, as std::unique needs.
    std::sort(boxes.begin(), boxes.end(), [](const Decoded_box& a, const Decoded_box& b) {
        return a.y != b.y ? a.y < b.y : a.x < b.x;
    });
    boxes.erase(
        std::unique(boxes.begin(), boxes.end(),
            [](const Decoded_box& a, const Decoded_box& b) { return a.x == b.x && a.y == b.y; }),
        boxes.end());
    std::vector<bool> covered(std::size_t(s) * s, false);
    for (std::size_t a = 0; a < boxes.size(); ++a) {
        for (std::size_t b = a + 1; b < boxes.size(); ++b) {
            const Decoded_box& p = boxes[a];
            const Decoded_box& q = boxes[b];
            // A gap on one axis is enough. With a gutter of 1, a box 26 pixels wide at x = 0
            // allows its neighbour to start at 27, but not at 26.
            const bool apart = p.x + p.width + gutter <= q.x || q.x + q.width + gutter <= p.x
                || p.y + p.height + gutter <= q.y || q.y + q.height + gutter <= p.y;
            ASSERT_TRUE(apart) << "boxes at " << p.x << "," << p.y << " and " << q.x << "," << q.y;
        }
        for (int y = boxes[a].y; y < boxes[a].y + boxes[a].height; ++y) {
            for (int x = boxes[a].x; x < boxes[a].x + boxes[a].width; ++x)
                covered[std::size_t(y) * s + x] = true;
        }
    }
    for (std::size_t i = 0; i < covered.size(); ++i) {
        if (!covered[i]) {
            // Joining the four channels with a bitwise or gives zero only if each of them is zero.
            ASSERT_EQ(atlas.pixels[i * 4] | atlas.pixels[i * 4 + 1] | atlas.pixels[i * 4 + 2]
                    | atlas.pixels[i * 4 + 3],
                0)
                << "pixel " << i << " outside every glyph box";
        }
    }
}

TEST(Font_atlas, packs_glyph_boxes_inside_the_atlas_apart_by_the_gutter)
{
    const std::vector<char32_t> codepoints = default_codepoints();
    for (const int gutter : { 0, 1, 3 }) {
        SCOPED_TRACE(gutter);
        options_t options;
        options.gutter = gutter;
        options.bake_kerning = false;
        const build_result_t result =
            build_font_atlas(dejavu_sans().data(), dejavu_sans().size(), 12, codepoints, options);
        // A build with skips is acceptable here, since the face may lack some of the default code
        // points. Running out of room is ruled out separately.
        ASSERT_NE(result.status, build_status_t::FAILED) << result.message;
        EXPECT_FALSE(result.atlas_full);
        const atlas_t& atlas = result.atlas;
        EXPECT_EQ(atlas.pixels.size(), std::size_t(atlas.atlas_size) * atlas.atlas_size * 4);
        // Shrunk to a power of two.
        EXPECT_EQ(atlas.atlas_size & (atlas.atlas_size - 1), 0);
        expect_packed_without_overlap(atlas, gutter);
    }
}

TEST(Font_atlas, shrinks_to_the_smallest_power_of_two_that_holds_the_glyphs)
{
    options_t options;
    const build_result_t small = bake(dejavu_sans(), U"I.-", options);
    ASSERT_EQ(small.status, build_status_t::BUILT);
    const int s = small.atlas.atlas_size;
    EXPECT_EQ(s, 128);
    const glyph_t& i = small.atlas.glyphs.at(U'I');
    options.shrink_to_fit = false;
    const build_result_t full = bake(dejavu_sans(), U"I.-", options);
    EXPECT_EQ(full.atlas.atlas_size, 2048);
    // The same places, divided by the smaller size.
    EXPECT_FLOAT_EQ(i.uv_right * s, full.atlas.glyphs.at(U'I').uv_right * 2048);

    // A size that is no power of two stays when the glyphs need more than the power below it.
    options.shrink_to_fit = true;
    options.atlas_size = 1500;
    // At this size "I" needs 1493 / 1901 * 1300 + 20, about 1041 pixels in height. That is more
    // than 1024, the next power of two below 1500, so the atlas cannot shrink.
    options.min_atlas_font_size = 1300;
    const build_result_t large = bake(dejavu_sans(), U"IO", options);
    ASSERT_EQ(large.status, build_status_t::BUILT) << large.message;
    EXPECT_EQ(large.atlas.atlas_size, 1500);
}

TEST(Font_atlas, lists_glyphs_that_are_too_large_or_find_no_room)
{
    options_t options;
    options.atlas_size = 64;
    // The box of "I" would be about 75 + 20 = 95 pixels tall and cannot fit into 64 even when the
    // atlas is empty. The full stop is small enough, so one oversized glyph does not stop the
    // rest.
    options.min_atlas_font_size = 96;
    const build_result_t oversized = bake(dejavu_sans(), U"I.", options);
    EXPECT_EQ(oversized.status, build_status_t::BUILT_WITH_SKIPS);
    EXPECT_EQ(oversized.oversized_codepoints, (std::vector<char32_t> { U'I' }));
    EXPECT_TRUE(oversized.atlas.glyphs.at(U'.').has_bitmap);

    options.atlas_size = 96;
    // Each letter fits by itself here, at about 39 pixels in height, but the atlas has room for
    // only two such rows. The failure is therefore lack of room and not size.
    options.min_atlas_font_size = 24;
    options.shrink_to_fit = false;
    int calls = 0;
    std::string warning;
    const build_result_t full = bake(
        dejavu_sans(), U"ABCDEFGHIJKLMNOPQRSTUVWXYZ", options, 12, [&](const std::string& text) {
            ++calls;
            warning = text;
        });
    EXPECT_EQ(full.status, build_status_t::BUILT_WITH_SKIPS);
    EXPECT_TRUE(full.atlas_full);
    // The warning comes once for the build, however many letters are left out.
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(warning, "MSDF atlas out of space, skipping remaining glyphs");
    EXPECT_FALSE(full.unpacked_codepoints.empty());
    // Each of the 26 letters ends up either in the atlas or in the list, so none is lost without a
    // report.
    EXPECT_EQ(full.atlas.glyphs.size() + full.unpacked_codepoints.size(), 26u);
    for (const char32_t c : full.unpacked_codepoints)
        EXPECT_FALSE(full.atlas.glyphs.contains(c));
    expect_packed_without_overlap(full.atlas, options.gutter);
}

TEST(Font_atlas, bakes_at_the_minimum_font_size_unrounded)
{
    options_t options;
    options.min_atlas_font_size = 47.5;
    const build_result_t result = bake(dejavu_sans(), U"A", options);
    // The recorded height is a whole number, rounded up from 47.5, while the scale keeps the
    // fraction. Deriving one from the other would be off by the rounding.
    EXPECT_EQ(result.atlas.bake_pixel_height, 48);
    EXPECT_DOUBLE_EQ(result.atlas.bake_scale, 47.5 / (1901 * k_dejavu_unit));
    const build_result_t tall = bake(dejavu_sans(), U"A", options, 60);
    // The draw height exceeds the minimum here, so it sets the bake size.
    EXPECT_EQ(tall.atlas.bake_pixel_height, 60);
    EXPECT_DOUBLE_EQ(tall.atlas.bake_scale, 60 / (1901 * k_dejavu_unit));

    const struct {
        int pixel_height;
        double minimum;
        // The expected value is the larger of the two sizes, rounded up: 12 and 47.5 give 48, and
        // 1 and 0.25 give 1.
        int expected;
    } heights[] = { { 12, 48.0, 48 }, { 12, 47.5, 48 }, { 60, 48.0, 60 }, { 48, 48.0, 48 },
        { 1, 0.25, 1 } };
    for (const auto& h : heights) {
        options_t o;
        o.min_atlas_font_size = h.minimum;
        EXPECT_EQ(msdf_bake_pixel_height(h.pixel_height, o), h.expected);
    }
}

TEST(Font_atlas, same_input_bakes_the_same_bytes_on_any_thread)
{
    const std::u32string_view text = U"Hello, World! 0123 AV";
    const build_result_t first = bake(terminal_face(), text);
    ASSERT_EQ(first.status, build_status_t::BUILT) << first.message;
    build_result_t second;
    build_result_t third;
    // Each thread writes a result of its own, and both are joined before the results are read, so
    // the test needs no lock.
    std::thread a([&] { second = bake(terminal_face(), text); });
    std::thread b([&] { third = bake(terminal_face(), text); });
    a.join();
    b.join();
    for (const build_result_t* other : { &second, &third }) {
        EXPECT_EQ(other->atlas.atlas_size, first.atlas.atlas_size);
        // Compared inside EXPECT_TRUE so that a mismatch does not print the contents of the pixel
        // arrays.
        EXPECT_TRUE(other->atlas.pixels == first.atlas.pixels);
        ASSERT_EQ(other->atlas.glyphs.size(), first.atlas.glyphs.size());
        for (const auto& [codepoint, glyph] : first.atlas.glyphs) {
            const glyph_t& g = other->atlas.glyphs.at(codepoint);
            EXPECT_EQ(g.uv_left, glyph.uv_left);
            EXPECT_EQ(g.uv_top, glyph.uv_top);
            EXPECT_EQ(g.plane_right, glyph.plane_right);
        }
        EXPECT_EQ(other->atlas.kerning, first.atlas.kerning);
    }
}

TEST(Font_atlas, default_codepoints_are_the_documented_set)
{
    const std::vector<char32_t> set = default_codepoints();
    EXPECT_EQ(set.size(), 291u);
    EXPECT_TRUE(std::is_sorted(set.begin(), set.end()));
    // Finding no equal neighbours proves there are no duplicates only because the set is sorted.
    // The binary searches below rely on that order too.
    EXPECT_EQ(std::adjacent_find(set.begin(), set.end()), set.end());
    for (const char32_t c :
        { U' ', U'~', U'\u00C0', U'\u03A3', U'\u20BE', U'\uFFFD', U'\U0001F5D7' })
        EXPECT_TRUE(std::binary_search(set.begin(), set.end(), c)) << std::uint32_t(c);
    // These lie beside or between included ranges: U+007F directly follows the tilde, U+00D7 is a
    // sign among the accented Latin letters, and U+03A2 is an unassigned gap in the Greek
    // capitals.
    for (const char32_t c : { U'\u007F', U'\u00D7', U'\u03A2', U'\u20B6', U'\u20BB' })
        EXPECT_FALSE(std::binary_search(set.begin(), set.end(), c)) << std::uint32_t(c);
}

} // namespace
