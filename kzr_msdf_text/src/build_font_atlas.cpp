/*
 * Bakes a set of code points from a font into one square, four-channel distance-field atlas with
 * metrics, texture rectangles and kerning. The request is cleaned and grouped by glyph, each glyph
 * is loaded and measured, the boxes are sorted and packed, and each packed glyph is rendered
 * straight into the atlas pixels. A build result travels through these steps and gathers the code
 * points that had to be left out, by reason. Glyphs that enter the atlas also become kerning
 * candidates, so kerning can only run after packing. Failures are returned as a status and
 * message, with memory exhaustion caught at the public entry point.
 */
#include "kzr/msdf_text/detail/distance_field.h"
#include "kzr/msdf_text/detail/font_face.h"
#include "kzr/msdf_text/detail/outline_preparation.h"
#include "kzr/msdf_text/detail/shelf_packer.h"
#include "kzr/msdf_text/detail/utf8_decoder.h"
#include "kzr/msdf_text/font_atlas.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <new>
#include <unordered_map>
#include <utility>

namespace kzr::msdf_text {

namespace {

using detail::Box_size;
using detail::Font_face;
using detail::Shape;

// Crossings of overlapping contours are found to within a small part of an atlas pixel.
constexpr double k_outline_piece_pixels = 2.0;
// The largest 32-bit int: sizes above it must be refused before they are cast to int.
constexpr double k_largest_box = 2147483647.0;
constexpr char32_t k_replacement = 0xFFFD;
constexpr char32_t k_digit_zero = 0x30;

// One glyph of the font with the requested code points that map to it, so that a shared glyph is
// rendered and stored once.
struct Glyph_group {
    std::uint32_t index = 0;
    std::vector<char32_t> codepoints;
};

// A glyph with a visible outline, waiting for a place in the atlas. The code points are ascending
// and never empty, which the packing order relies on. Bounds and advance are in outline units.
struct Pack_record {
    std::uint32_t index = 0;
    std::vector<char32_t> codepoints;
    Shape shape;
    detail::Bounds bounds;
    double advance = 0.0;
    // Unrounded, for texture coordinates, and whole pixels, for packing.
    double width = 0.0;
    double height = 0.0;
    // Width and height rounded up, so the box holds the whole field.
    Box_size box;
};

// A code point whose glyph did enter the atlas; skipped ones never become candidates.
struct Kerning_candidate {
    char32_t codepoint;
    std::uint32_t index;
};

void sort_unique(std::vector<char32_t>& list)
{
    std::sort(list.begin(), list.end());
    list.erase(std::unique(list.begin(), list.end()), list.end());
}

// The lists fill in group or packing order, so they are put in ascending order before the result
// is returned.
void sort_lists(build_result_t& result)
{
    sort_unique(result.invalid_codepoints);
    sort_unique(result.missing_codepoints);
    sort_unique(result.unloadable_codepoints);
    sort_unique(result.oversized_codepoints);
    sort_unique(result.unpacked_codepoints);
}

bool finite_positive(double value)
{
    return std::isfinite(value) && value > 0.0;
}

// A failure keeps the lists it was given and the default atlas.
build_result_t failed(build_result_t result, const char* message)
{
    result.status = build_status_t::FAILED;
    result.message = message;
    result.atlas = atlas_t {};
    return result;
}

// Starts from an empty result, so a failure reported this way carries no code point lists.
build_result_t failed(const char* message)
{
    return failed(build_result_t {}, message);
}

// Returns null for usable input, otherwise the message of the first rule broken.
const char* check_input(
    const std::uint8_t* data, std::uint64_t size, int pixel_height, const options_t& options)
{
    if (data == nullptr || size == 0)
        return "No font data supplied";
    // Keeps the length within a signed 32-bit integer.
    if (size > 2147483647u)
        return "Font data is too large to load";
    if (pixel_height < 1)
        return "Font pixel height must be positive";
    if (options.atlas_size <= 0)
        return "MSDF atlas size must be positive";
    if (!finite_positive(options.min_atlas_font_size))
        return "Minimum atlas font size must be finite and positive";
    if (!finite_positive(options.px_range))
        return "MSDF atlas pixel range must be finite and positive";
    if (!finite_positive(options.sharpness_bias))
        return "MSDF sharpness bias must be finite and positive";
    if (options.gutter < 0 || options.gutter > options.atlas_size)
        return "MSDF atlas gutter must be between zero and atlas size";
    return nullptr;
}

// Valid code points ascending and once each; the others into invalid.
std::vector<char32_t> normalise_request(
    std::span<const char32_t> codepoints, std::vector<char32_t>& invalid)
{
    std::vector<char32_t> valid;
    valid.reserve(codepoints.size());
    for (const char32_t c : codepoints) {
        if (detail::is_unicode_scalar(c))
            valid.push_back(c);
        else
            invalid.push_back(c);
    }
    sort_unique(valid);
    sort_unique(invalid);
    return valid;
}

// Groups in order of their first code point; code points of one glyph share its group.
std::vector<Glyph_group> group_by_glyph(const Font_face& face, const std::vector<char32_t>& valid,
    const options_t& options, build_result_t& result)
{
    // Looked up once for all missing code points; empty when the font has no U+FFFD itself.
    const std::optional<std::uint32_t> replacement = face.glyph_index(k_replacement);
    std::vector<Glyph_group> groups;
    groups.reserve(valid.size());
    std::unordered_map<std::uint32_t, std::size_t> group_of_index;
    const auto add = [&](std::uint32_t index, char32_t c) {
        // The map stores the position the new group is about to take, groups.size(), so the push
        // must follow directly on a successful insertion. For a known glyph the stored position is
        // left alone and the code point joins that group.
        const auto [it, inserted] = group_of_index.try_emplace(index, groups.size());
        if (inserted)
            groups.push_back({ index, {} });
        groups[it->second].codepoints.push_back(c);
    };
    for (const char32_t c : valid) {
        if (const std::optional<std::uint32_t> index = face.glyph_index(c)) {
            add(*index, c);
            continue;
        }
        // Listed as missing even when the replacement glyph stands in for it, so the build still
        // ends as BUILT_WITH_SKIPS. If the font lacks a replacement glyph, the code point is only
        // listed.
        result.missing_codepoints.push_back(c);
        if (options.missing_glyph_policy == missing_glyph_policy_t::USE_REPLACEMENT && replacement)
            add(*replacement, c);
    }
    return groups;
}

// Called for each code point that enters the atlas, but acts on U+0030 alone. An advance of zero
// or less is stored yet flagged as absent.
void note_digit_zero(atlas_t& atlas, char32_t c, float advance)
{
    if (c != k_digit_zero)
        return;
    atlas.digit_zero_advance = advance;
    atlas.has_digit_zero_advance = advance > 0.0f;
}

// Loads, colours and measures each group's glyph; empty outlines enter the atlas at once, the
// others come back as pack records.
std::vector<Pack_record> prepare_glyphs(const Font_face& face, std::vector<Glyph_group>& groups,
    const options_t& options, build_result_t& result,
    std::vector<Kerning_candidate>& kerning_candidates)
{
    atlas_t& atlas = result.atlas;
    std::vector<Pack_record> records;
    records.reserve(groups.size());
    for (Glyph_group& group : groups) {
        Pack_record record;
        record.index = group.index;
        // A glyph that fails takes all its code points with it into the given list.
        const auto list_as = [&group](std::vector<char32_t>& list) {
            list.insert(list.end(), group.codepoints.begin(), group.codepoints.end());
        };
        if (!face.load_glyph(group.index, record.shape, record.advance)
            || !std::isfinite(record.advance)) {
            list_as(result.unloadable_codepoints);
            continue;
        }
        // Dividing by the scale turns atlas pixels into outline units: at 0.05 pixels per unit, 2
        // pixels are 40 units. The bounds are measured afterwards, on the prepared outline.
        detail::prepare_outline(record.shape, k_outline_piece_pixels / atlas.bake_scale);
        record.bounds = record.shape.bounds();
        const double extent_x = record.bounds.right - record.bounds.left;
        const double extent_y = record.bounds.top - record.bounds.bottom;
        if (!std::isfinite(extent_x) || !std::isfinite(extent_y)) {
            list_as(result.unloadable_codepoints);
            continue;
        }
        // An outline without area, such as a space, needs no box. With a positive advance it
        // enters the atlas as a glyph without a bitmap; otherwise it is passed over and put in no
        // list.
        if (extent_x <= 0.0 || extent_y <= 0.0) {
            if (!(record.advance > 0.0))
                continue;
            glyph_t glyph;
            glyph.advance = static_cast<float>(record.advance);
            for (const char32_t c : group.codepoints) {
                atlas.glyphs[c] = glyph;
                kerning_candidates.push_back({ c, group.index });
                note_digit_zero(atlas, c, glyph.advance);
            }
            continue;
        }
        // The field needs a margin of px_range pixels on both sides. An extent of 510 units at
        // scale 0.05 with a range of 4 gives 25.5 + 8 = 33.5 pixels, hence a box 34 wide.
        record.width = extent_x * atlas.bake_scale + 2.0 * options.px_range;
        record.height = extent_y * atlas.bake_scale + 2.0 * options.px_range;
        const double box_width = std::ceil(record.width);
        const double box_height = std::ceil(record.height);
        // Must precede the casts to int, which are undefined for values out of range. A box larger
        // than the requested atlas edge could never be placed, so it is reported as oversized
        // instead of filling the atlas.
        if (!std::isfinite(record.width) || !std::isfinite(record.height)
            || record.width > k_largest_box || record.height > k_largest_box || box_width < 1.0
            || box_height < 1.0 || box_width > options.atlas_size
            || box_height > options.atlas_size) {
            list_as(result.oversized_codepoints);
            continue;
        }
        record.box = { static_cast<int>(box_width), static_cast<int>(box_height) };
        // Moved only now, because the skip paths above still read the group's code points.
        record.codepoints = std::move(group.codepoints);
        records.push_back(std::move(record));
    }
    return records;
}

// Tallest first, then widest, so boxes of like height follow one another on the shelves. The first
// code point settles ties; as no code point belongs to two groups, the order is total and the same
// request packs the same way each time.
void sort_for_packing(std::vector<Pack_record>& records)
{
    std::sort(records.begin(), records.end(), [](const Pack_record& a, const Pack_record& b) {
        if (a.box.height != b.box.height)
            return a.box.height > b.box.height;
        if (a.box.width != b.box.width)
            return a.box.width > b.box.width;
        return a.codepoints.front() < b.codepoints.front();
    });
}

// NaN would survive the clamp and make the cast undefined, so it becomes 0. Rounding goes to the
// nearest step: 0.5 gives 127.5 and is stored as 128.
std::uint8_t to_byte(float value)
{
    if (std::isnan(value))
        return 0;
    const float clamped = std::clamp(value, 0.0f, 1.0f);
    return static_cast<std::uint8_t>(std::round(clamped * 255.0f));
}

void render_record(atlas_t& atlas, const Pack_record& record, detail::Box_position at,
    double px_range, std::vector<Kerning_candidate>& kerning_candidates)
{
    const double scale = atlas.bake_scale;
    // The pixel range in outline units: 4 pixels at scale 0.05 are 80 units.
    const double range = px_range / scale;
    detail::Float_bitmap bitmap;
    bitmap.width = record.box.width;
    bitmap.height = record.box.height;
    bitmap.pixels.assign(static_cast<std::size_t>(bitmap.width) * bitmap.height * 4, 0.0f);
    // The offset moves the left and bottom edges of the outline one range inside the box. With a
    // range of 80 and a left bound of -20 it is 100, so the edge lands at 80 units, which is 4
    // pixels.
    const detail::Projection projection { scale,
        { range - record.bounds.left, range - record.bounds.bottom } };
    detail::generate_mtsdf(bitmap, record.shape, projection, range);

    const auto size = static_cast<std::size_t>(atlas.atlas_size);
    for (int i = 0; i < bitmap.height; ++i) {
        // Bitmap rows are copied without flipping, so the glyph's bottom row sits at at.y, the
        // smallest v. The factor 4 is the channel count.
        std::uint8_t* row = &atlas.pixels[((at.y + i) * size + at.x) * 4];
        const float* source = bitmap.at(0, i);
        for (int j = 0; j < bitmap.width * 4; ++j)
            row[j] = to_byte(source[j]);
    }

    const double s = atlas.atlas_size;
    glyph_t glyph;
    glyph.advance = static_cast<float>(record.advance);
    // The plane box is the bare outline in outline units, while the texture rectangle below
    // includes the margin. Whoever builds a quad has to widen the plane box by px_range /
    // bake_scale on each side to match.
    glyph.plane_left = static_cast<float>(record.bounds.left);
    glyph.plane_bottom = static_cast<float>(record.bounds.bottom);
    glyph.plane_right = static_cast<float>(record.bounds.right);
    glyph.plane_top = static_cast<float>(record.bounds.top);
    glyph.has_bitmap = true;
    glyph.uv_left = static_cast<float>(at.x / s);
    glyph.uv_top = static_cast<float>((at.y + record.height) / s);
    // Uses the unrounded width, so the rectangle ends where the margin does and not at the edge of
    // the rounded box. At x = 10, with a width of 33.5 and an edge of 512, this is 43.5 / 512.
    glyph.uv_right = static_cast<float>((at.x + record.width) / s);
    glyph.uv_bottom = static_cast<float>(at.y / s);
    for (const char32_t c : record.codepoints) {
        atlas.glyphs[c] = glyph;
        kerning_candidates.push_back({ c, record.index });
        note_digit_zero(atlas, c, glyph.advance);
    }
}

// Asks the font about every ordered pair, a glyph with itself included, so the work grows with the
// square of the candidate count.
void bake_kerning(
    atlas_t& atlas, const Font_face& face, const std::vector<Kerning_candidate>& candidates)
{
    for (const Kerning_candidate& left : candidates) {
        for (const Kerning_candidate& right : candidates) {
            const std::optional<double> value = face.kerning(left.index, right.index);
            // Tested after narrowing, so a value too small for a float is not stored as a zero
            // entry.
            if (!value || static_cast<float>(*value) == 0.0f)
                continue;
            // Left in the high half, right in the low: U+0041 before U+0056 gives
            // 0x0000004100000056. usable_build takes keys apart the same way.
            const std::uint64_t key =
                (static_cast<std::uint64_t>(left.codepoint) << 32) | right.codepoint;
            atlas.kerning.emplace(key, static_cast<float>(*value));
        }
    }
}

build_result_t build(const std::uint8_t* data, std::uint64_t size, int pixel_height,
    std::span<const char32_t> codepoints, const options_t& options,
    const build_progress_t& progress)
{
    if (const char* problem = check_input(data, size, pixel_height, options))
        return failed(problem);

    build_result_t result;
    const std::vector<char32_t> valid = normalise_request(codepoints, result.invalid_codepoints);
    if (valid.empty()) {
        build_result_t out = failed(std::move(result), "No valid codepoints supplied");
        return out;
    }
    std::uint64_t pixel_count = 0;
    std::uint64_t byte_count = 0;
    const auto edge = static_cast<std::uint64_t>(options.atlas_size);
    if (__builtin_mul_overflow(edge, edge, &pixel_count))
        return failed("MSDF atlas pixel count overflows size_t");
    if (__builtin_mul_overflow(pixel_count, std::uint64_t { 4 }, &byte_count))
        return failed("MSDF atlas byte size overflows size_t");

    Font_face face;
    switch (face.open(data, static_cast<std::size_t>(size))) {
    case detail::Font_open_status::NO_LIBRARY:
        return failed("Failed to initialize FreeType");
    case detail::Font_open_status::NOT_A_FONT:
        return failed("Failed to load font data");
    case detail::Font_open_status::OPENED:
        break;
    }
    const std::optional<detail::Font_metrics> metrics = face.metrics();
    if (!metrics)
        return failed("Failed to query font metrics");
    // The ascender is the divisor of the scale below and so must be positive; the other metrics
    // may have either sign.
    if (!finite_positive(metrics->ascender) || !std::isfinite(metrics->descender)
        || !std::isfinite(metrics->line_height) || !std::isfinite(metrics->em_size)) {
        return failed("Font metrics are not finite and usable");
    }
    // Pixels per outline unit, chosen so that the ascender spans the bake height: a height of 16,
    // a minimum of 48 and an ascender of 1600 give 0.03. The minimum enters unrounded here,
    // whereas bake_pixel_height holds it rounded up.
    const double bake_scale =
        std::max(options.min_atlas_font_size, static_cast<double>(pixel_height))
        / metrics->ascender;
    if (!finite_positive(bake_scale))
        return failed("Font scaling values are not finite and usable");

    std::vector<Glyph_group> groups = group_by_glyph(face, valid, options, result);
    // Checked before any glyph is loaded, and the sorted lists go back with the failure to show
    // what is missing.
    if (options.missing_glyph_policy == missing_glyph_policy_t::REQUIRE
        && !result.missing_codepoints.empty()) {
        sort_lists(result);
        return failed(std::move(result), "Font is missing required glyphs");
    }

    // An alias into the result, not to be used once the result is moved away. The scale must be
    // set before prepare_glyphs, which reads it to size the boxes.
    atlas_t& atlas = result.atlas;
    atlas.bake_pixel_height = msdf_bake_pixel_height(pixel_height, options);
    atlas.atlas_size = options.atlas_size;
    atlas.ascender = static_cast<float>(metrics->ascender);
    atlas.descender = static_cast<float>(metrics->descender);
    atlas.line_height = static_cast<float>(metrics->line_height);
    atlas.em_size = static_cast<float>(metrics->em_size);
    atlas.px_range = options.px_range;
    atlas.bake_scale = bake_scale;
    atlas.sharpness_bias = options.sharpness_bias;

    std::vector<Kerning_candidate> kerning_candidates;
    kerning_candidates.reserve(valid.size());
    std::vector<Pack_record> records =
        prepare_glyphs(face, groups, options, result, kerning_candidates);
    sort_for_packing(records);

    // The edge must be final before the pixels are allocated and the first glyph rendered, since
    // row offsets and texture coordinates both depend on it. The boxes are passed in packing
    // order.
    if (options.shrink_to_fit) {
        std::vector<Box_size> boxes;
        boxes.reserve(records.size());
        for (const Pack_record& record : records)
            boxes.push_back(record.box);
        atlas.atlas_size = detail::choose_atlas_size(options.atlas_size, options.gutter, boxes);
    }
    const auto final_edge = static_cast<std::uint64_t>(atlas.atlas_size);
    const std::uint64_t final_bytes = final_edge * final_edge * 4;
    if (final_bytes > atlas.pixels.max_size())
        return failed(std::move(result), "MSDF atlas storage exceeds vector capacity");
    // Caught here rather than at the public entry point so that the lists gathered so far survive
    // in the failure.
    try {
        // Zero fill leaves the gutters and unused space at 0.
        atlas.pixels.assign(static_cast<std::size_t>(final_bytes), 0);
    } catch (const std::bad_alloc&) {
        return failed(std::move(result), "Failed to allocate MSDF atlas storage");
    }

    detail::Shelf_packer packer(atlas.atlas_size, options.gutter);
    for (std::size_t i = 0; i < records.size(); ++i) {
        const std::optional<detail::Box_position> at = packer.place(records[i].box);
        // The first box that does not fit ends the packing, even if a later, smaller one might. If
        // record 60 of 100 (counting from 0) fails, the code points of records 60 to 99 are listed
        // as unpacked and progress is called once.
        if (!at) {
            result.atlas_full = true;
            for (std::size_t rest = i; rest < records.size(); ++rest) {
                result.unpacked_codepoints.insert(result.unpacked_codepoints.end(),
                    records[rest].codepoints.begin(), records[rest].codepoints.end());
            }
            if (progress)
                progress("MSDF atlas out of space, skipping remaining glyphs");
            break;
        }
        render_record(atlas, records[i], *at, options.px_range, kerning_candidates);
        // The coloured outline is done with once its field is in the atlas.
        records[i].shape = Shape {};
    }

    // Runs after the loop because render_record adds the candidates with bitmaps; glyphs that were
    // not packed therefore get no pairs.
    if (options.bake_kerning && !kerning_candidates.empty())
        bake_kerning(atlas, face, kerning_candidates);

    // Done before the empty check, so that a failure also returns ordered lists.
    sort_lists(result);
    if (atlas.glyphs.empty())
        return failed(std::move(result), "No requested glyphs could be added to the MSDF atlas");
    // usable_build repeats this test and refuses a result whose status disagrees with it, so a new
    // reason to skip must be added in both places.
    const bool skipped = !result.invalid_codepoints.empty() || !result.missing_codepoints.empty()
        || !result.unloadable_codepoints.empty() || !result.oversized_codepoints.empty()
        || !result.unpacked_codepoints.empty() || result.atlas_full;
    result.status = skipped ? build_status_t::BUILT_WITH_SKIPS : build_status_t::BUILT;
    result.message = skipped ? "MSDF atlas built with skipped codepoints" : "MSDF atlas built";
    return result;
}

} // namespace

// The larger of the draw height and the minimum rounded up: a minimum of 47.2 turns 16 into 48 and
// leaves 64 as it is.
int msdf_bake_pixel_height(int pixel_height, const options_t& options)
{
    const double minimum = std::ceil(options.min_atlas_font_size);
    // Written as a negation so that a NaN minimum also yields the draw height.
    if (!(minimum > pixel_height))
        return pixel_height;
    // A minimum beyond the range of int is capped, as casting it would be undefined.
    return minimum >= static_cast<double>(std::numeric_limits<int>::max())
        ? std::numeric_limits<int>::max()
        : static_cast<int>(minimum);
}

build_result_t build_font_atlas(const std::uint8_t* data, std::uint64_t size, int pixel_height,
    std::span<const char32_t> codepoints, const options_t& options,
    const build_progress_t& progress)
{
    // Working storage other than the pixels can run out too; that is a failure, not a throw.
    try {
        return build(data, size, pixel_height, codepoints, options, progress);
    } catch (const std::bad_alloc&) {
        return failed("Failed to allocate MSDF atlas storage");
    }
}

} // namespace kzr::msdf_text
