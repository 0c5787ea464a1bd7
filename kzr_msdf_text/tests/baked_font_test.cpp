// Baked fonts and snapshots: refusals with their codes, the checks a build must pass to be
// adopted, and identities: equal for equal atlases, in the documented byte layout, and distinct
// serials for every snapshot.
#include "font_test_support.h"
#include "kzr/msdf_text/rhi/baked_font.h"

#include <QCryptographicHash>
#include <QtEndian>

#include <bit>
#include <cmath>
#include <functional>
#include <gtest/gtest.h>
#include <limits>

namespace {

using namespace kzr::msdf_text;
using namespace kzr::msdf_text::rhi;
using kzr::msdf_text::test::dejavu_sans;
using kzr::msdf_text::test::kerning_key;

// The span borrows the characters of the view and leaves out a literal's terminating null, so U"AV
// 0" gives four code points. The text must outlive the call that reads the span.
std::span<const char32_t> span_of(std::u32string_view text)
{
    return { text.data(), text.size() };
}

// The smallest usable build: one glyph in a 2 by 2 atlas, one kerning pair.
build_result_t small_build()
{
    build_result_t build;
    build.status = build_status_t::BUILT;
    build.message = "MSDF atlas built";
    atlas_t& a = build.atlas;
    a.bake_pixel_height = 48;
    a.atlas_size = 2;
    // Two by two pixels of four bytes each make 16 bytes. Keep the count in step with atlas_size,
    // since adoption refuses an atlas that is one byte short.
    a.pixels = { 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16 };
    a.glyphs[U'A'] = { 5.0f, 0.5f, 0.0f, 4.5f, 8.0f, true, 0.0f, 1.0f, 0.5f, 0.0f };
    // A glyph without a bitmap keeps its advance while its boxes stay zero, so the baseline also
    // shows that empty boxes are accepted when there is nothing to draw.
    a.glyphs[U' '] = { 3.0f, 0, 0, 0, 0, false, 0, 0, 0, 0 };
    a.kerning[kerning_key(U'A', U' ')] = -0.25f;
    a.ascender = 10.0f;
    a.descender = -2.0f;
    a.line_height = 12.5f;
    a.em_size = 10.75f;
    a.px_range = 10.0;
    a.bake_scale = 4.8;
    a.sharpness_bias = 1.0f;
    return build;
}

// Each case goes through both entry points, which must report the same code and hand out no
// object. The last two checks call make_font_snapshot directly, each with one bad argument.
TEST(Baked_font, refuses_missing_inputs_and_failed_bakes)
{
    const std::vector<std::uint8_t>& font = dejavu_sans();
    const std::vector<std::uint8_t> garbage(512, 0x5A);
    const struct {
        const char* name;
        std::span<const std::uint8_t> bytes;
        int pixel_height;
        std::u32string_view codepoints;
        text_error_t code;
        const char* message;
    } cases[] = {
        { "no bytes", {}, 12, U"A", text_error_t::INVALID_ARGUMENT,
            "a baked font needs font bytes and a positive draw height" },
        { "no height", font, 0, U"A", text_error_t::INVALID_ARGUMENT,
            "a baked font needs font bytes and a positive draw height" },
        { "not a font", garbage, 12, U"A", text_error_t::BUILD_FAILED, "Failed to load font data" },
        { "no glyph of the request", font, 12, U"\u4E00", text_error_t::BUILD_FAILED,
            "No requested glyphs could be added to the MSDF atlas" },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const baked_font_result_t baked =
            build_baked_font(c.bytes, c.pixel_height, span_of(c.codepoints), options_t {});
        EXPECT_EQ(baked.result.code, c.code);
        EXPECT_EQ(baked.result.text(), c.message);
        EXPECT_EQ(baked.font, nullptr);
        const font_snapshot_result_t snapshot =
            build_font_snapshot(c.bytes, c.pixel_height, span_of(c.codepoints), options_t {});
        EXPECT_EQ(snapshot.result.code, c.code);
        EXPECT_EQ(snapshot.snapshot, nullptr);
    }
    const font_snapshot_result_t none = make_font_snapshot(nullptr, 12);
    EXPECT_EQ(none.result.code, text_error_t::INVALID_ARGUMENT);
    EXPECT_EQ(none.result.text(), "a font snapshot needs a baked font and a positive draw height");
    const baked_font_result_t baked = adopt_baked_font(small_build());
    ASSERT_TRUE(baked.result.ok());
    // The font is a valid one here, so the zero height alone must cause the refusal.
    EXPECT_EQ(make_font_snapshot(baked.font, 0).result.code, text_error_t::INVALID_ARGUMENT);
}

// Each entry changes one thing in an otherwise accepted build, so a refusal can only come from
// that change. Some entries make the status contradict the lists: missing code points under BUILT,
// or BUILT_WITH_SKIPS with nothing skipped.
TEST(Baked_font, adopts_only_complete_usable_builds)
{
    // Static storage lets the lambdas below use the value without a capture.
    static constexpr float nan = std::numeric_limits<float>::quiet_NaN();
    const std::function<void(build_result_t&)> breaks[] = {
        [](build_result_t& b) { b.status = build_status_t::FAILED; },
        [](build_result_t& b) { b.missing_codepoints = { 0x4E00 }; },
        [](build_result_t& b) { b.status = build_status_t::BUILT_WITH_SKIPS; },
        [](build_result_t& b) { b.atlas_full = true; },
        [](build_result_t& b) { b.atlas.atlas_size = 0; },
        [](build_result_t& b) { b.atlas.bake_pixel_height = 0; },
        [](build_result_t& b) { b.atlas.glyphs.clear(); },
        [](build_result_t& b) { b.atlas.pixels.pop_back(); },
        [](build_result_t& b) { b.atlas.px_range = 0.0; },
        [](build_result_t& b) { b.atlas.bake_scale = -1.0; },
        [](build_result_t& b) { b.atlas.sharpness_bias = nan; },
        [](build_result_t& b) { b.atlas.ascender = 0.0f; },
        [](build_result_t& b) { b.atlas.descender = nan; },
        [](build_result_t& b) { b.atlas.digit_zero_advance = nan; },
        [](build_result_t& b) { b.atlas.glyphs[0xD800] = b.atlas.glyphs.at(U'A'); },
        [](build_result_t& b) { b.atlas.glyphs.at(U' ').advance = nan; },
        [](build_result_t& b) { b.atlas.glyphs.at(U'A').uv_right = 0.0f; },
        [](build_result_t& b) { b.atlas.glyphs.at(U'A').uv_top = 1.5f; },
        [](build_result_t& b) { b.atlas.glyphs.at(U'A').plane_left = 9.0f; },
        [](build_result_t& b) { b.atlas.kerning[kerning_key(0x110000, U'A')] = 1.0f; },
        [](build_result_t& b) { b.atlas.kerning[kerning_key(U' ', U'A')] = nan; },
    };
    int index = 0;
    for (const auto& brk : breaks) {
        // The trace number is the position in the array counted from zero: 7, for example, is the
        // entry that drops the last pixel byte.
        SCOPED_TRACE(index++);
        // Adoption consumes the build by move, so every pass starts from a fresh one.
        build_result_t build = small_build();
        brk(build);
        const baked_font_result_t baked = adopt_baked_font(std::move(build));
        EXPECT_EQ(baked.result.code, text_error_t::INVALID_ARGUMENT);
        EXPECT_EQ(baked.result.text(), "a baked font needs a complete usable build result");
        EXPECT_EQ(baked.font, nullptr);
    }
    // Counterpart of the BUILT_WITH_SKIPS entry above: with a skipped code point listed, the same
    // status is consistent and the build is adopted.
    build_result_t skipped = small_build();
    skipped.status = build_status_t::BUILT_WITH_SKIPS;
    skipped.invalid_codepoints = { 0xD800 };
    EXPECT_TRUE(adopt_baked_font(std::move(skipped)).result.ok());
}

// The identity's byte layout, written out independently.
QByteArray expected_identity_input(const atlas_t& a)
{
    QByteArray out;
    // Integers go in with the most significant byte first whatever the host's order: 48 becomes 00
    // 00 00 30.
    const auto u32 = [&out](std::uint32_t v) {
        const std::uint32_t big = qToBigEndian(v);
        out.append(reinterpret_cast<const char*>(&big), 4);
    };
    const auto u64 = [&out](std::uint64_t v) {
        const std::uint64_t big = qToBigEndian(v);
        out.append(reinterpret_cast<const char*>(&big), 8);
    };
    // Floats enter by bit pattern, not by value: 1.0f becomes 3F 80 00 00. Any change of bits
    // therefore changes the digest.
    const auto f32 = [&](float v) { u32(std::bit_cast<std::uint32_t>(v)); };
    u32(1);
    u32(48);
    u32(2);
    u64(std::bit_cast<std::uint64_t>(a.px_range));
    u64(std::bit_cast<std::uint64_t>(a.bake_scale));
    // These repeat the literals of small_build, so a changed value there must be changed here too.
    // Each of them has an exact binary form.
    for (const float v : { 1.0f, 10.0f, -2.0f, 12.5f, 10.75f, 0.0f })
        f32(v);
    u32(0);
    // The pixels carry no length of their own, because atlas_size, written earlier, already fixes
    // it at 2 * 2 * 4 = 16 bytes. Glyphs and kerning pairs do get a count in front.
    out.append(reinterpret_cast<const char*>(a.pixels.data()), qsizetype(a.pixels.size()));
    u32(2);
    // U+0020 comes before U+0041.
    u32(0x20);
    for (const float v : { 3.0f, 0.0f, 0.0f, 0.0f, 0.0f })
        f32(v);
    // The bitmap flag takes a full four-byte word between the plane box and the texture box, so
    // one glyph fills 4 + 20 + 4 + 16 = 44 bytes.
    u32(0);
    for (int i = 0; i < 4; ++i)
        f32(0.0f);
    u32(0x41);
    for (const float v : { 5.0f, 0.5f, 0.0f, 4.5f, 8.0f })
        f32(v);
    u32(1);
    for (const float v : { 0.0f, 1.0f, 0.5f, 0.0f })
        f32(v);
    u32(1);
    u64(kerning_key(U'A', U' '));
    f32(-0.25f);
    // For small_build the whole input is 180 bytes: 72 up to the end of the pixels, 4 + 88 for the
    // glyphs and 4 + 12 for the kerning.
    return out;
}

TEST(Baked_font, identity_digests_the_atlas_in_its_byte_layout)
{
    const baked_font_result_t baked = adopt_baked_font(small_build());
    ASSERT_TRUE(baked.result.ok());
    const QByteArray expected = QCryptographicHash::hash(
        expected_identity_input(baked.font->build.atlas), QCryptographicHash::Sha256);
    EXPECT_EQ(QByteArray(reinterpret_cast<const char*>(baked.font->identity.data()), 32), expected);

    const font_snapshot_result_t snapshot = make_font_snapshot(baked.font, 13);
    ASSERT_TRUE(snapshot.result.ok());
    QByteArray snapshot_input(reinterpret_cast<const char*>(baked.font->identity.data()), 32);
    // A snapshot's identity hashes the font's 32 bytes followed by the draw height, 13, as a
    // big-endian word. The explicit length is needed because the literal starts with null bytes.
    snapshot_input.append("\x00\x00\x00\x0D", 4);
    EXPECT_EQ(QByteArray(reinterpret_cast<const char*>(snapshot.snapshot->identity.data()), 32),
        QCryptographicHash::hash(snapshot_input, QCryptographicHash::Sha256));

    build_result_t changed = small_build();
    // Flipping the lowest bit turns this byte from 6 into 7, the smallest change a pixel can have.
    changed.atlas.pixels[5] ^= 1;
    EXPECT_NE(adopt_baked_font(std::move(changed)).font->identity, baked.font->identity);
}

TEST(Baked_font, equal_bakes_share_identities_and_snapshots_count_their_serials)
{
    const std::vector<std::uint8_t>& font = dejavu_sans();
    const baked_font_result_t first = build_baked_font(font, 12, span_of(U"AV 0"), options_t {});
    const baked_font_result_t second = build_baked_font(font, 12, span_of(U"AV 0"), options_t {});
    ASSERT_TRUE(first.result.ok()) << first.result.text();
    ASSERT_TRUE(second.result.ok());
    // Two bakes give two separate objects, so the equal identities below come from equal content
    // and not from a shared pointer.
    EXPECT_NE(first.font, second.font);
    EXPECT_EQ(first.font->identity, second.font->identity);

    const font_snapshot_result_t a = make_font_snapshot(first.font, 12);
    const font_snapshot_result_t b = make_font_snapshot(second.font, 12);
    const font_snapshot_result_t c = make_font_snapshot(first.font, 13);
    ASSERT_TRUE(a.result.ok() && b.result.ok() && c.result.ok());
    EXPECT_EQ(a.snapshot->identity, b.snapshot->identity);
    EXPECT_NE(a.snapshot->identity, c.snapshot->identity);
    EXPECT_GE(a.snapshot->serial, 1u);
    // Serials rise in the order of creation even between snapshots with equal identities, so they
    // tell apart what the identity cannot.
    EXPECT_GT(b.snapshot->serial, a.snapshot->serial);
    EXPECT_GT(c.snapshot->serial, b.snapshot->serial);
    EXPECT_EQ(c.snapshot->pixel_height, 13);
    // The snapshot refers to the very font object it was given, not to a copy.
    EXPECT_EQ(c.snapshot->font, first.font);

    // A bake with skipped code points is accepted.
    const font_snapshot_result_t skipping =
        build_font_snapshot(font, 12, span_of(U"A\u4E00"), options_t {});
    ASSERT_TRUE(skipping.result.ok());
    EXPECT_EQ(skipping.snapshot->font->build.status, build_status_t::BUILT_WITH_SKIPS);
    EXPECT_EQ(skipping.snapshot->pixel_height, 12);
}

TEST(Baked_font, results_cut_long_messages)
{
    const std::string long_text(300, 'x');
    const text_result_t result = make_text_result(text_error_t::BUILD_FAILED, long_text);
    // Of 300 characters 159 remain, and index 159 holds the terminator.
    EXPECT_EQ(result.text().size(), 159u);
    EXPECT_EQ(result.message[159], '\0');
    EXPECT_TRUE(text_result_t {}.ok());
    EXPECT_TRUE(text_result_t {}.text().empty());
}

} // namespace
