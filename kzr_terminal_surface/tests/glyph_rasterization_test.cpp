// Glyph rasterisation: image classification, tile conversion, the outline route, face identity,
// the rejected-raster set, and the names of the small enumerations.
#include "glyph_test_support.h"
#include "kzr_terminal/internal/glyph_rasterization.h"

#include <QColor>
#include <QImage>
#include <QPainterPath>
#include <QRawFont>

#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace {

using namespace kzr_terminal::internal;
using namespace kzr_terminal::test;
using Kind = Glyph_coverage_kind;
using Presentation = Glyph_image_presentation;

// A grey RGB32 image with one pixel whose red exceeds its blue by `spread`.
QImage grey_rgb32(int spread, QImage::Format format = QImage::Format_RGB32)
{
    // The caller keeps `spread` at 155 or below, since QColor rejects components above 255. The
    // largest value used here is 40.
    QImage image(4, 3, format);
    image.fill(QColor(90, 90, 90));
    // setPixelColor takes logical channels, so red is the larger one in BGR888 too. Only the byte
    // order in memory differs, and the BGR answer therefore has to come from the format.
    image.setPixelColor(2, 1, QColor(100 + spread, 100, 100));
    return image;
}

// One tinted pixel among twelve decides the result, so the classifier has to look at the whole
// image and not at a sample such as the first pixel.
TEST(Glyph_image_classification, pixels_decide_opaque_rgb_candidates)
{
    struct Case {
        const char* name;
        QImage image;
        Presentation presentation;
        Kind expected;
    };
    // Spreads 3 and 4 sit on either side of the grey limit. At 4 the presentation decides: text
    // gives an LCD mask, unknown gives ambiguous. A colour presentation wins even when the pixels
    // are plain grey.
    const std::vector<Case> cases {
        { "grey text", grey_rgb32(0), Presentation::text, Kind::grayscale_mask },
        { "spread 3 is still grey", grey_rgb32(3), Presentation::text, Kind::grayscale_mask },
        { "spread 4 under text", grey_rgb32(4), Presentation::text, Kind::lcd_rgb_mask },
        { "spread 4 unknown", grey_rgb32(4), Presentation::unknown, Kind::ambiguous },
        { "colour presentation", grey_rgb32(0), Presentation::color, Kind::color_image },
        { "bgr order", grey_rgb32(4, QImage::Format_BGR888), Presentation::text,
            Kind::lcd_bgr_mask },
        { "rgb888", grey_rgb32(9, QImage::Format_RGB888), Presentation::text, Kind::lcd_rgb_mask },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(qsg_atlas_classify_glyph_image_candidate(c.image, c.presentation), c.expected);
    }
}

TEST(Glyph_image_classification, formats_without_a_pixel_scan)
{
    struct Case {
        QImage::Format format;
        Kind expected;
    };
    // These run under the text presentation, so the alpha formats show that a format can make an
    // image a colour image even when text was asked for.
    const std::vector<Case> cases {
        { QImage::Format_Alpha8, Kind::grayscale_mask },
        { QImage::Format_Grayscale8, Kind::grayscale_mask },
        { QImage::Format_Indexed8, Kind::grayscale_mask },
        { QImage::Format_ARGB32, Kind::color_image },
        { QImage::Format_ARGB32_Premultiplied, Kind::color_image },
        { QImage::Format_RGBA64_Premultiplied, Kind::color_image },
        { QImage::Format_ARGB4444_Premultiplied, Kind::color_image },
        { QImage::Format_RGB16, Kind::ambiguous },
        { QImage::Format_RGB555, Kind::ambiguous },
        { QImage::Format_Mono, Kind::unsupported },
        { QImage::Format_Grayscale16, Kind::unsupported },
        { QImage::Format_CMYK8888, Kind::unsupported },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.format));
        // QImage leaves new pixels uninitialised. The expected kind must follow from the format
        // alone, or the result would vary from run to run.
        QImage image(3, 2, c.format);
        // A format Qt could not allocate would give a null image, which classifies as unknown and
        // would look like a classifier error.
        ASSERT_FALSE(image.isNull());
        EXPECT_EQ(qsg_atlas_classify_glyph_image_candidate(image, Presentation::text), c.expected);
    }
    // A null image has its own answer, unknown, which is distinct from unsupported for a real
    // image in a format that is not handled.
    EXPECT_EQ(
        qsg_atlas_classify_glyph_image_candidate(QImage(), Presentation::text), Kind::unknown);
}

TEST(Glyph_tiles_from_images, each_kind_fills_its_bytes)
{
    // Alpha8 coverage v becomes (v, v, v, v).
    QImage alpha(2, 1, QImage::Format_Alpha8);
    // The two values lie on either side of 127, so a sign error in handling bytes as char would
    // show in the second pixel.
    alpha.scanLine(0)[0] = 17;
    alpha.scanLine(0)[1] = 200;
    const Glyph_rgba_tile grey =
        qsg_atlas_rgba_tile_from_image(alpha, Presentation::text, Kind::grayscale_mask);
    ASSERT_TRUE(grey.is_valid());
    // 17 is 0x11 and 200 is 0xc8, each repeated four times. Two pixels of four bytes give the
    // stride of 8 checked next.
    EXPECT_EQ(grey.pixels, QByteArray("\x11\x11\x11\x11\xc8\xc8\xc8\xc8", 8));
    EXPECT_EQ(grey.stride, 8);
    EXPECT_EQ(grey.source_format, QImage::Format_Alpha8);

    const Glyph_coverage_tile coverage = qsg_atlas_coverage_tile_from_image(alpha);
    ASSERT_TRUE(coverage.is_valid());
    // QImage pads scan lines to four bytes, but the coverage tile holds just the two pixels, so
    // the padding must not be copied along.
    EXPECT_EQ(coverage.pixels, QByteArray("\x11\xc8", 2));
    // The coverage route refuses an RGB32 image even though its pixels are pure grey; it goes by
    // format and does not convert.
    EXPECT_FALSE(qsg_atlas_coverage_tile_from_image(grey_rgb32(0)).is_valid());

    // An LCD mask asked for as grey is stored as qGray bytes.
    const QImage lcd = grey_rgb32(40);
    // Confirms that the image counts as LCD by itself. Without this, the grey result below could
    // come from the classification and not from the requested kind.
    ASSERT_EQ(
        qsg_atlas_classify_glyph_image_candidate(lcd, Presentation::text), Kind::lcd_rgb_mask);
    const Glyph_rgba_tile as_grey =
        qsg_atlas_rgba_tile_from_image(lcd, Presentation::text, Kind::grayscale_mask);
    ASSERT_TRUE(as_grey.is_valid());
    EXPECT_EQ(as_grey.coverage_kind, Kind::grayscale_mask);
    EXPECT_EQ(as_grey.lcd_order, 0);
    // Finds a channel through the tile's own stride: with four pixels in a row and a stride of 16,
    // pixel (2, 1) starts at 16 + 8 = 24. The cast matters because QByteArray holds char, and 140
    // would read as negative where char is signed.
    const auto byte_at = [](const Glyph_rgba_tile& tile, int x, int y, int channel) {
        return static_cast<std::uint8_t>(tile.pixels[y * tile.stride + 4 * x + channel]);
    };
    for (int channel = 0; channel < 4; ++channel) {
        // qGray weighs the channels 11, 16 and 5 over 32: (1540 + 1600 + 500) / 32 gives 113 after
        // truncation. The four channels hold the same value, as for an Alpha8 source.
        EXPECT_EQ(byte_at(as_grey, 2, 1, channel), qGray(140, 100, 100));
        EXPECT_EQ(byte_at(as_grey, 0, 0, channel), qGray(90, 90, 90));
    }

    // Kept as LCD when asked for LCD: per-channel coverage with its maximum as alpha.
    const Glyph_rgba_tile as_lcd =
        qsg_atlas_rgba_tile_from_image(lcd, Presentation::text, Kind::lcd_rgb_mask);
    EXPECT_EQ(as_lcd.coverage_kind, Kind::lcd_rgb_mask);
    EXPECT_EQ(as_lcd.lcd_order, 1);
    EXPECT_EQ(byte_at(as_lcd, 2, 1, 0), 140);
    EXPECT_EQ(byte_at(as_lcd, 2, 1, 1), 100);
    // The largest of 140, 100 and 100 is 140. The opaque source would have supplied 255, so this
    // shows the alpha is computed from the channels.
    EXPECT_EQ(byte_at(as_lcd, 2, 1, 3), 140);

    // Colour images keep the colour as Qt reports it.
    QImage emoji(1, 1, QImage::Format_ARGB32_Premultiplied);
    emoji.setPixelColor(0, 0, QColor(200, 100, 0, 128));
    const Glyph_rgba_tile color =
        qsg_atlas_rgba_tile_from_image(emoji, Presentation::color, Kind::color_image);
    ASSERT_TRUE(color.is_valid());
    // Premultiplied storage loses precision: 200 at alpha 128 is stored as about 100 and comes
    // back as about 199. Comparing with the colour read back avoids a false mismatch; the alpha
    // itself is kept exactly.
    const QColor reported = emoji.pixelColor(0, 0);
    EXPECT_EQ(byte_at(color, 0, 0, 0), reported.red());
    EXPECT_EQ(byte_at(color, 0, 0, 2), reported.blue());
    EXPECT_EQ(byte_at(color, 0, 0, 3), 128);

    // Ambiguous and null images give no pixels.
    const Glyph_rgba_tile ambiguous = qsg_atlas_rgba_tile_from_image(
        QImage(2, 2, QImage::Format_RGB16), Presentation::text, Kind::grayscale_mask);
    // The requested kind overrides an LCD classification above, but not an ambiguous one. The tile
    // still carries the kind and size, so a caller can report what was refused.
    EXPECT_FALSE(ambiguous.is_valid());
    EXPECT_EQ(ambiguous.coverage_kind, Kind::ambiguous);
    EXPECT_EQ(ambiguous.size, QSize(2, 2));
    EXPECT_TRUE(ambiguous.pixels.isEmpty());
    EXPECT_FALSE(qsg_atlas_rgba_tile_from_image(QImage(), Presentation::text, Kind::grayscale_mask)
            .is_valid());
}

TEST(Glyph_path_route, the_image_has_one_pixel_of_margin_around_the_outline)
{
    QPainterPath path;
    // The outline spans x 0.4 to 5.6 and y -8.1 to -0.2. Rounded outwards that is 0 to 6 and -9 to
    // 0, or 6 by 9 pixels; one pixel of margin on each side makes 8 by 11, starting at (-1, -10).
    path.addRect(QRectF(0.4, -8.1, 5.2, 7.9));
    const qsg_atlas_path_glyph_image_t drawn = qsg_atlas_render_glyph_path(path);
    ASSERT_FALSE(drawn.image.isNull());
    EXPECT_EQ(drawn.image.format(), QImage::Format_Alpha8);
    EXPECT_EQ(drawn.image.size(), QSize(8, 11));
    EXPECT_EQ(drawn.offset, QPoint(-1, -10));
    // The margin is empty; the middle is covered.
    for (int x = 0; x < 8; ++x) {
        EXPECT_EQ(drawn.image.pixelColor(x, 0).alpha(), 0);
        EXPECT_EQ(drawn.image.pixelColor(x, 10).alpha(), 0);
    }
    // Adding the offset (-1, -10) to image pixel (4, 5) gives the path pixel (3, -5), which lies
    // wholly inside the rectangle and so has full coverage.
    EXPECT_EQ(drawn.image.pixelColor(4, 5).alpha(), 255);

    EXPECT_TRUE(qsg_atlas_render_glyph_path(QPainterPath()).image.isNull());
    // This path has elements but its bounds have no height, so testing for an empty path is not
    // enough to refuse it.
    QPainterPath flat;
    flat.moveTo(0, 0);
    flat.lineTo(5, 0);
    EXPECT_TRUE(qsg_atlas_render_glyph_path(flat).image.isNull());
}

TEST(Glyph_face_identity, faces_that_differ_only_in_their_name_tables_differ)
{
    const QRawFont regular(fixture_font_path("CorvanticGlyphFixture-Regular.ttf"), 16);
    const QRawFont renamed(fixture_font_path("CorvanticGlyphFixture-Renamed.ttf"), 16);
    ASSERT_TRUE(regular.isValid() && renamed.isValid());
    // Family and style have to match here. If they differed, the identities would differ for that
    // reason and the test would say nothing about the name table.
    ASSERT_EQ(regular.familyName(), renamed.familyName());
    ASSERT_EQ(regular.styleName(), renamed.styleName());
    const QString a = qsg_atlas_face_id_for_raw_font(regular);
    const QString b = qsg_atlas_face_id_for_raw_font(renamed);
    EXPECT_NE(a, b);
    // The identity is three parts joined by line breaks: family, style, and the hash of the raw
    // name table in hexadecimal.
    const QStringList parts = a.split(QLatin1Char('\n'));
    ASSERT_EQ(parts.size(), 3);
    EXPECT_EQ(parts[0], QStringLiteral("Corvantic Glyph Fixture"));
    EXPECT_EQ(parts[1], QStringLiteral("Regular"));
    // The explicit seed 0 makes the hash repeatable, so the value computed here can be compared
    // with the one inside the identity.
    EXPECT_EQ(parts[2], QString::number(qHash(regular.fontTable("name"), 0), 16));
    // The same face at another size is the same face.
    EXPECT_EQ(qsg_atlas_face_id_for_raw_font(
                  QRawFont(fixture_font_path("CorvanticGlyphFixture-Regular.ttf"), 40)),
        a);
}

TEST(Glyph_face_identity, a_character_no_face_has_gets_an_identity_too)
{
    // Qt draws it with an engine of its own that has no family.
    Terminal_render_text_run run;
    run.text = QStringLiteral("a\u0d6f");
    // The measures agree with each other: 20 is two characters at 10 each, and 16 is 12 above the
    // baseline plus 4 below it.
    run.rect = QRectF(0, 0, 20, 16);
    run.baseline_origin = QPointF(0, 12);
    const Qsg_atlas_shaped_text_run_result shaped =
        qsg_atlas_shape_text_run(run, dejavu_font(), { 10, 16, 12, 4 }, 1, 0, false);
    // An empty record list would let the loop below pass without checking anything.
    ASSERT_FALSE(shaped.records.empty());
    // Two line breaks mean three parts. The separators stay even when the family is empty, so code
    // that splits an identity finds the same shape.
    for (const Qsg_atlas_shaped_glyph_record& record : shaped.records)
        EXPECT_EQ(record.face_id.count(QLatin1Char('\n')), 2);
}

TEST(Glyph_rasterisation, an_unusable_image_is_rejected_once_and_remembered)
{
    Glyph_rig rig(pixel_font(fixture_font_family(), 16));
    const QRawFont font = QRawFont::fromFont(rig.node.current_frame.font);
    ASSERT_TRUE(font.isValid());
    Qsg_atlas_shaped_glyph_record record;
    // `value(0)` falls back to glyph index 0 when the lookup returns nothing, where `front()`
    // would be undefined on an empty list.
    record.glyph_index = font.glyphIndexesForString(QStringLiteral(" ")).value(0);
    record.face_id = qsg_atlas_face_id_for_raw_font(font);
    record.pixel_size = 16;
    record.raw_font = font;

    // A space has no outline and no alpha map: unsupported, its key remembered.
    Qsg_atlas_prepare_result first;
    EXPECT_FALSE(qsg_atlas_rasterize_glyph(
        rig.node.working_atlas_cache, rig.node, record, font, Presentation::text, first)
            .is_valid());
    EXPECT_EQ(first.build_summary.glyph_miss_cause, Qsg_atlas_glyph_miss_cause::unsupported_image);
    EXPECT_EQ(first.build_summary.unrasterisable_glyph_instances, 1);
    // One bad glyph raises both counters. In the rig's `pass`, either of them being above zero
    // drops the ASCII table, the run cache and the working atlas.
    EXPECT_EQ(first.build_summary.failed_glyph_instances, 1);
    EXPECT_EQ(rig.node.rejected_raster_keys.size(), 1U);

    // The next frame hits the rejected set instead of rendering again.
    Qsg_atlas_prepare_result second;
    // The result object is new but the node is the same, so the memory of the rejection must live
    // in the node. A rejection kept in the result would be lost between frames.
    EXPECT_FALSE(qsg_atlas_rasterize_glyph(
        rig.node.working_atlas_cache, rig.node, record, font, Presentation::text, second)
            .is_valid());
    EXPECT_EQ(
        second.build_summary.glyph_miss_cause, Qsg_atlas_glyph_miss_cause::rejected_raster_cache);
    EXPECT_EQ(second.build_summary.glyph_instances_by_kind[0], 1);
    // A remembered rejection still counts as a failed instance, so a later frame does not look
    // complete merely because nothing was drawn.
    EXPECT_EQ(second.build_summary.failed_glyph_instances, 1);
    EXPECT_EQ(second.build_summary.diagnostic_page_size, rig.node.working_atlas_cache.page_size());
    // QSize(-1, -1) is what a default-constructed QSize holds: no image was made in this call, so
    // there is no size to report.
    EXPECT_EQ(second.build_summary.glyph_diagnostic.image_size, QSize(-1, -1));
    // Neither the first failure nor the remembered one counts as a rasterisation; the counter
    // moves only with the inked glyph below.
    EXPECT_EQ(rig.node.warm_lazy_block.rasterisations, 0);

    // An inked glyph goes in as a grey mask from its outline, and is found on the next call
    // under every candidate kind without drawing.
    record.glyph_index = font.glyphIndexesForString(QStringLiteral("A")).value(0);
    Qsg_atlas_prepare_result third;
    const Glyph_atlas_slot slot = qsg_atlas_rasterize_glyph(
        rig.node.working_atlas_cache, rig.node, record, font, Presentation::text, third);
    ASSERT_TRUE(slot.is_valid());
    EXPECT_EQ(slot.coverage_kind, Kind::grayscale_mask);
    EXPECT_EQ(third.rasterised_glyphs, 1);
    EXPECT_EQ(rig.node.warm_lazy_block.rasterisations, 1);
    EXPECT_EQ(rig.node.warm_lazy_block.rasterising_passes, 1);
    EXPECT_TRUE(rig.node.warm_lazy_block.rasterised_this_pass);
    // Read after the first insertion, so that the difference checked at the end belongs to the
    // second call alone.
    const std::uint64_t lookups = rig.node.working_atlas_cache.stats().lookups;
    const Glyph_atlas_slot again = qsg_atlas_rasterize_glyph(
        rig.node.working_atlas_cache, rig.node, record, font, Presentation::text, third);
    EXPECT_EQ(again.rect, slot.rect);
    // The same result object went into both calls, so a second drawing would have raised this to
    // 2.
    EXPECT_EQ(third.rasterised_glyphs, 1);
    // LCD RGB, LCD BGR, then grey hit.
    EXPECT_EQ(rig.node.working_atlas_cache.stats().lookups, lookups + 3);
}

TEST(Glyph_names, values_and_the_names_of_values_outside_the_tables)
{
    EXPECT_STREQ(qsg_atlas_glyph_coverage_kind_name(Kind::lcd_bgr_mask), "lcd_bgr_mask");
    // Values outside the enumeration must still give a printable name. The fallback differs by
    // function: unknown for kinds, presentations and sampler modes, none for miss causes, renderer
    // kinds and subpixel orders, auto for the policy.
    EXPECT_STREQ(qsg_atlas_glyph_coverage_kind_name(static_cast<Kind>(9)), "unknown");
    EXPECT_STREQ(qsg_atlas_glyph_image_presentation_name(Presentation::color), "color");
    EXPECT_STREQ(qsg_atlas_glyph_image_presentation_name(static_cast<Presentation>(3)), "unknown");
    EXPECT_STREQ(qsg_atlas_glyph_miss_cause_name(Qsg_atlas_glyph_miss_cause::rejected_raster_cache),
        "rejected_raster_cache");
    EXPECT_STREQ(
        qsg_atlas_glyph_miss_cause_name(static_cast<Qsg_atlas_glyph_miss_cause>(4)), "none");
    EXPECT_STREQ(qsg_atlas_sampler_mode_name(Qsg_atlas_sampler_mode::linear), "linear");
    EXPECT_STREQ(qsg_atlas_sampler_mode_name(static_cast<Qsg_atlas_sampler_mode>(0)), "unknown");
    EXPECT_STREQ(
        qsg_atlas_text_renderer_policy_name(Terminal_text_renderer_policy::glyph), "glyph");
    EXPECT_STREQ(
        qsg_atlas_text_renderer_policy_name(static_cast<Terminal_text_renderer_policy>(7)), "auto");
    EXPECT_STREQ(qsg_atlas_text_renderer_kind_name(Terminal_text_renderer_kind::mixed), "mixed");
    EXPECT_STREQ(
        qsg_atlas_text_renderer_kind_name(static_cast<Terminal_text_renderer_kind>(0)), "none");
    using Order = kzr::msdf_text::lcd::Resolved_lcd_subpixel_order;
    EXPECT_STREQ(qsg_atlas_lcd_subpixel_order_name(Order::VBGR), "vbgr");
    EXPECT_STREQ(qsg_atlas_lcd_subpixel_order_name(static_cast<Order>(5)), "none");
    // Tiles and cache keys hold the order as a plain integer, 0 for grey, 1 for RGB and 2 for BGR,
    // so the enumerator's number matters and not just its name.
    EXPECT_EQ(static_cast<int>(Order::BGR), 2);

    const Glyph_atlas_cache_key key = qsg_atlas_cache_key(
        7, QStringLiteral("f"), 12.5, 3, Kind::lcd_bgr_mask, Presentation::text);
    // The order is not passed in; it is derived from the BGR coverage kind. The discriminator is
    // the fourth argument, 3, unchanged.
    EXPECT_EQ(key.lcd_order, 2);
    EXPECT_EQ(key.discriminator, 3);
    EXPECT_EQ(key.coverage_kind, Kind::lcd_bgr_mask);
}

} // namespace
