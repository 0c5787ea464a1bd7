/*
 * Turns one shaped glyph into a slot in the glyph atlas, drawing it when no earlier call has
 * stored it. Control runs through qsg_atlas_rasterize_glyph: it probes the atlas, consults the
 * keys the node remembers as hopeless, draws the glyph from its outline or through the raw font,
 * converts the image to a four-byte tile and inserts that. Classification decides whether an image
 * is grey coverage, an LCD mask or colour, and that kind becomes part of the atlas key, so lookups
 * and inserts must derive it the same way. Misses, sizes and timings go into counters and
 * first-seen diagnostics shared through the node and the prepare result. The functions at the end
 * give enum values fixed names.
 */
#include "kzr_terminal/internal/glyph_rasterization.h"

#include <QColor>
#include <QElapsedTimer>
#include <QHash>
#include <QPainter>
#include <QThread>
#include <QTransform>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <private/qfontengine_p.h>
#include <private/qrawfont_p.h>

namespace kzr_terminal::internal {

namespace {

// The image format fixes this order; the pixels can show that a mask is tinted, but not which way
// round its stripes run.
enum class Lcd_channel_order { rgb, bgr };

// Scans until the first tinted pixel settles the answer. An image with no such pixel is a grey
// mask, so grey images cost a full scan while LCD masks usually stop early. Callers pass a
// non-empty image.
Glyph_coverage_kind classify_by_pixels(
    const QImage& image, Glyph_image_presentation presentation, Lcd_channel_order order)
{
    if (presentation == Glyph_image_presentation::color)
        return Glyph_coverage_kind::color_image;
    for (int y = 0; y < image.height(); ++y) {
        for (int x = 0; x < image.width(); ++x) {
            const QColor color = image.pixelColor(x, y);
            if (color.alpha() == 0)
                continue;
            const int high = std::max({ color.red(), color.green(), color.blue() });
            const int low = std::min({ color.red(), color.green(), color.blue() });
            // A spread of up to 3 between channels still counts as grey, which absorbs rounding:
            // (200, 198, 197) is skipped, while (200, 198, 196) has a spread of 4 and is tinted.
            if (high - low <= 3)
                continue;
            // Tint in something not known to be text could be either an LCD mask or real colour,
            // so no guess is made and the image ends up without a tile.
            if (presentation != Glyph_image_presentation::text)
                return Glyph_coverage_kind::ambiguous;
            return order == Lcd_channel_order::rgb ? Glyph_coverage_kind::lcd_rgb_mask
                                                   : Glyph_coverage_kind::lcd_bgr_mask;
        }
    }
    return Glyph_coverage_kind::grayscale_mask;
}

// These formats hold one byte per pixel, so callers read scan lines directly and take the byte as
// coverage. For Indexed8 that is the index itself; the colour table is not consulted.
bool eight_bit_format(QImage::Format format)
{
    return format == QImage::Format_Indexed8 || format == QImage::Format_Alpha8
        || format == QImage::Format_Grayscale8;
}

// Limits the value before narrowing, so 256 would become 255 instead of wrapping to 0.
std::uint8_t clamped_byte(int value)
{
    return static_cast<std::uint8_t>(std::clamp(value, 0, 255));
}

// The handle is a pointer type, so it goes through uintptr_t before being widened to a fixed
// 64-bit number.
std::uint64_t current_thread_id()
{
    return static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(QThread::currentThreadId()));
}

// Keeps the first miss and ignores later ones until has_glyph_diagnostic is cleared. The atlas
// figures are read at that moment, so they describe the atlas as it was when the recorded glyph
// missed.
void record_diagnostic(Qsg_atlas_frame_build_summary& summary, Qsg_atlas_glyph_miss_cause cause,
    Qsg_atlas_glyph_image_diagnostic diagnostic, QSize tile_size, std::int32_t tile_stride,
    const Glyph_atlas_cache& atlas)
{
    if (summary.has_glyph_diagnostic)
        return;
    const Glyph_atlas_cache_stats stats = atlas.stats();
    summary.has_glyph_diagnostic = true;
    summary.glyph_miss_cause = cause;
    summary.glyph_diagnostic = std::move(diagnostic);
    summary.diagnostic_tile_size = tile_size;
    summary.diagnostic_tile_stride = tile_stride;
    summary.diagnostic_page_count = stats.page_count;
    summary.diagnostic_max_pages = stats.max_pages;
    summary.diagnostic_page_size = stats.page_size;
}

// Counts each oversized instance but keeps details of the first alone. Oversized glyphs are not
// added to failed_glyph_instances, so the two counters must be read separately.
void note_oversized(Qsg_atlas_frame_build_summary& summary,
    const Qsg_atlas_shaped_glyph_record& record, const QImage& image,
    Glyph_image_presentation presentation, QSize tile_size)
{
    ++summary.oversized_glyph_instances;
    if (summary.has_oversized_glyph_diagnostic)
        return;
    summary.has_oversized_glyph_diagnostic = true;
    summary.oversized_glyph_diagnostic =
        qsg_atlas_glyph_image_diagnostic_from_record(record, image, presentation);
    summary.oversized_tile_size = tile_size;
}

// A page the atlas sized for glyphs of this pixel size (side max(256, ceil(2 px + 4))) that still
// cannot take the tile even when empty: no amount of room would help. An atlas smaller than that
// (the fallback geometry) keeps refusing glyphs as insert failures.
bool tile_exceeds_sized_page(
    const Glyph_rgba_tile& tile, const Glyph_atlas_cache& atlas, double pixel_size)
{
    // The tile needs padding on both sides. With a padding of 1, a tile 255 wide needs 257 and
    // does not fit a 256 page.
    const QSize page = atlas.page_size();
    const std::int64_t padding = 2 * std::int64_t { atlas.padding() };
    if (tile.size.width() + padding <= page.width()
        && tile.size.height() + padding <= page.height())
        return false;
    // Example: at 100 px the wanted side is max(256, 204) = 256, at 200 px it is 404. A tile that
    // does not fit a 256 page is therefore oversized at 100 px, but at 200 px it goes on to the
    // insert and may fail there.
    const double want = std::max(256.0, std::ceil(2 * pixel_size + 4));
    return page.width() >= want && page.height() >= want;
}

} // namespace

// Decides by format where the format is enough and looks at pixels just for the opaque RGB and BGR
// layouts. Null or empty images give unknown, so callers may pass a default QImage.
Glyph_coverage_kind qsg_atlas_classify_glyph_image_candidate(
    const QImage& image, Glyph_image_presentation presentation)
{
    if (image.isNull() || image.width() < 1 || image.height() < 1)
        return Glyph_coverage_kind::unknown;
    switch (image.format()) {
    case QImage::Format_Indexed8:
    case QImage::Format_Alpha8:
    case QImage::Format_Grayscale8:
        return Glyph_coverage_kind::grayscale_mask;
    case QImage::Format_RGB32:
    case QImage::Format_RGB888:
    case QImage::Format_RGBX8888:
    case QImage::Format_RGB30:
    case QImage::Format_RGBX64:
    case QImage::Format_RGBX16FPx4:
    case QImage::Format_RGBX32FPx4:
        return classify_by_pixels(image, presentation, Lcd_channel_order::rgb);
    case QImage::Format_BGR30:
    case QImage::Format_BGR888:
        return classify_by_pixels(image, presentation, Lcd_channel_order::bgr);
    case QImage::Format_Invalid:
        return Glyph_coverage_kind::unknown;
    // A format with an alpha channel counts as colour whatever the presentation says. This is why
    // a text glyph can be stored as a colour image, and why the text lookup also probes that kind.
    case QImage::Format_ARGB32:
    case QImage::Format_ARGB32_Premultiplied:
    case QImage::Format_RGBA8888:
    case QImage::Format_RGBA8888_Premultiplied:
    case QImage::Format_ARGB8565_Premultiplied:
    case QImage::Format_ARGB6666_Premultiplied:
    case QImage::Format_ARGB8555_Premultiplied:
    case QImage::Format_ARGB4444_Premultiplied:
    case QImage::Format_A2BGR30_Premultiplied:
    case QImage::Format_A2RGB30_Premultiplied:
    case QImage::Format_RGBA64:
    case QImage::Format_RGBA64_Premultiplied:
    case QImage::Format_RGBA16FPx4:
    case QImage::Format_RGBA16FPx4_Premultiplied:
    case QImage::Format_RGBA32FPx4:
    case QImage::Format_RGBA32FPx4_Premultiplied:
        return Glyph_coverage_kind::color_image;
    // These packed formats have at most 6 bits per channel and are refused without looking at the
    // pixels.
    case QImage::Format_RGB16:
    case QImage::Format_RGB666:
    case QImage::Format_RGB555:
    case QImage::Format_RGB444:
        return Glyph_coverage_kind::ambiguous;
    // Formats not listed above, such as the one-bit Mono layouts, end here.
    default:
        return Glyph_coverage_kind::unsupported;
    }
}

// Builds a tightly packed one-byte-per-pixel tile. Null, empty or other-format images return the
// default tile, with no pixels copied.
Glyph_coverage_tile qsg_atlas_coverage_tile_from_image(const QImage& image)
{
    Glyph_coverage_tile tile;
    if (image.isNull() || image.width() < 1 || image.height() < 1
        || !eight_bit_format(image.format()))
        return tile;
    tile.size = image.size();
    tile.stride = image.width();
    tile.pixels.resize(qsizetype { image.width() } * image.height());
    for (int y = 0; y < image.height(); ++y) {
        // QImage pads scan lines to 4 bytes, so rows are copied one at a time: an image 5 wide has
        // 8-byte lines, but the tile keeps 5 bytes per row. One bulk copy would shear the glyph.
        std::copy_n(reinterpret_cast<const char*>(image.constScanLine(y)), image.width(),
            tile.pixels.data() + qsizetype { y } * image.width());
    }
    return tile;
}

// Converts an image to four bytes per pixel, the layout shared by grey, LCD and colour tiles. When
// the kind cannot be stored, the tile still carries the source format, size and kind for
// diagnostics, but gets no pixels, which the caller detects through is_valid().
Glyph_rgba_tile qsg_atlas_rgba_tile_from_image(
    const QImage& image, Glyph_image_presentation presentation, Glyph_coverage_kind requested)
{
    Glyph_rgba_tile tile;
    tile.source_format = image.format();
    tile.size = image.size();
    Glyph_coverage_kind kind = qsg_atlas_classify_glyph_image_candidate(image, presentation);
    // A renderer that asked for grey coverage never stores LCD masks.
    if ((kind == Glyph_coverage_kind::lcd_rgb_mask || kind == Glyph_coverage_kind::lcd_bgr_mask)
        && requested == Glyph_coverage_kind::grayscale_mask)
        kind = Glyph_coverage_kind::grayscale_mask;
    // Set after the narrowing above, so that the kind, the LCD order and the pixel conversion
    // below agree.
    tile.coverage_kind = kind;
    tile.lcd_order = glyph_coverage_lcd_order(kind);
    if (image.isNull() || image.width() < 1 || image.height() < 1
        || kind == Glyph_coverage_kind::unknown || kind == Glyph_coverage_kind::ambiguous
        || kind == Glyph_coverage_kind::unsupported)
        return tile;

    const int width = image.width();
    const int height = image.height();
    tile.stride = 4 * width;
    tile.pixels.resize(qsizetype { tile.stride } * height);
    auto* out = reinterpret_cast<std::uint8_t*>(tile.pixels.data());
    const bool eight_bit = eight_bit_format(image.format());
    for (int y = 0; y < height; ++y) {
        const std::uint8_t* line = image.constScanLine(y);
        std::uint8_t* row = out + qsizetype { y } * tile.stride;
        for (int x = 0; x < width; ++x) {
            std::uint8_t* pixel = row + 4 * x;
            // The raw byte must be used here: for Alpha8, pixelColor() reports black with the
            // coverage in alpha, so the grey conversion below would turn every pixel into 0.
            if (kind == Glyph_coverage_kind::grayscale_mask && eight_bit) {
                std::fill_n(pixel, 4, line[x]);
                continue;
            }
            const QColor color = image.pixelColor(x, y);
            switch (kind) {
            case Glyph_coverage_kind::grayscale_mask:
                // Also flattens LCD masks that were narrowed to grey. qGray weighs the channels
                // 11, 16 and 5 out of 32, so a pure red 255 becomes 2805 / 32 = 87 in all four
                // bytes.
                std::fill_n(
                    pixel, 4, clamped_byte(qGray(color.red(), color.green(), color.blue())));
                break;
            case Glyph_coverage_kind::color_image:
                // pixelColor() undoes premultiplication, so colour tiles hold straight alpha even
                // when the source image was premultiplied.
                pixel[0] = clamped_byte(color.red());
                pixel[1] = clamped_byte(color.green());
                pixel[2] = clamped_byte(color.blue());
                pixel[3] = clamped_byte(color.alpha());
                break;
            default:
                pixel[0] = clamped_byte(color.red());
                pixel[1] = clamped_byte(color.green());
                pixel[2] = clamped_byte(color.blue());
                // An LCD mask has separate coverage per channel; alpha takes the largest, so (10,
                // 200, 90) gets 200 and no channel exceeds it.
                pixel[3] = clamped_byte(std::max({ color.red(), color.green(), color.blue() }));
                break;
            }
        }
    }
    return tile;
}

// Builds the face part of the atlas key from family, style and a hash of the font's name table,
// one per line. The hash helps tell apart fonts that share family and style names.
QString qsg_atlas_face_id_for_raw_font(const QRawFont& font)
{
    // The engine Qt draws missing characters with has no family at all, and QRawFont reads the
    // first of an empty list for it.
    const QRawFontPrivate* raw = QRawFontPrivate::get(font);
    const bool named = font.isValid() && raw != nullptr && raw->fontEngine != nullptr
        && !raw->fontEngine->fontDef.families.isEmpty();
    const QByteArray names = font.fontTable("name");
    // The three-argument arg() substitutes in a single pass, so a family name that happens to
    // contain "%2" is not expanded again. The explicit seed 0 keeps the hash independent of Qt's
    // per-process seed.
    return QStringLiteral("%1\n%2\n%3")
        .arg(named ? font.familyName() : QString(), font.styleName(),
            QString::number(qHash(names, 0), 16));
}

// Derives the LCD order from the kind, so a key built here cannot pair a mask kind with the wrong
// order. The rasterizer passes 0 as the discriminator for lookups, rejections and inserts alike;
// changing one alone would make them miss each other.
Glyph_atlas_cache_key qsg_atlas_cache_key(std::uint32_t glyph_index, QString face_id,
    double pixel_size, std::int32_t discriminator, Glyph_coverage_kind kind,
    Glyph_image_presentation presentation)
{
    Glyph_atlas_cache_key key;
    key.glyph_index = glyph_index;
    key.face_id = std::move(face_id);
    key.pixel_size = pixel_size;
    key.presentation = presentation;
    key.coverage_kind = kind;
    key.lcd_order = glyph_coverage_lcd_order(kind);
    key.discriminator = discriminator;
    return key;
}

// Gives the top-left corner of the glyph image relative to the glyph origin, in whole pixels. It
// belongs to images from alphaMapForGlyph; glyphs drawn from their outline bring their own offset.
QPoint qsg_atlas_glyph_physical_offset_for_raster_font(const QRawFont& font,
    std::uint32_t glyph_index, Glyph_image_presentation presentation, bool subpixel)
{
    const QRawFontPrivate* raw = QRawFontPrivate::get(font);
    QFontEngine* engine = raw != nullptr ? raw->fontEngine : nullptr;
    if (engine != nullptr) {
        // The format has to correspond to the antialiasing the image is rendered with, because
        // both the box and the margin depend on it. Colour wins over subpixel, and an unknown
        // presentation stays at A8 unless the engine itself is ARGB.
        QFontEngine::GlyphFormat format = QFontEngine::Format_A8;
        if (engine->glyphFormat == QFontEngine::Format_ARGB
            || presentation == Glyph_image_presentation::color)
            format = QFontEngine::Format_ARGB;
        else if (presentation != Glyph_image_presentation::unknown && subpixel)
            format = QFontEngine::Format_A32;
        const glyph_metrics_t box =
            engine->alphaMapBoundingBox(glyph_index, QFixedPoint(), QTransform(), format);
        const int margin = engine->glyphMargin(format);
        // The box is in 26.6 fixed point, and the shift rounds towards minus infinity: a value of
        // -65, just left of -1 pixel, gives -2. Division would give -1. With a margin of 1 the
        // result is then -3.
        return QPoint((box.x.value() >> 6) - margin, (box.y.value() >> 6) - margin);
    }
    // Without an engine there is no margin to query, so the rounded bounding box has to do.
    const QRectF bounds = font.boundingRect(glyph_index);
    return QPoint(static_cast<int>(qsg_atlas_round(bounds.x())),
        static_cast<int>(qsg_atlas_round(bounds.y())));
}

// Draws an outline as an antialiased coverage image with one spare pixel on every side. Empty,
// flat or absurdly large outlines return a null image, which makes the rasterizer fall back to the
// font's own alpha map.
qsg_atlas_path_glyph_image_t qsg_atlas_render_glyph_path(const QPainterPath& path)
{
    qsg_atlas_path_glyph_image_t result;
    if (path.isEmpty())
        return result;
    const QRectF r = path.controlPointRect();
    // Written as a negated test so that NaN sizes are refused too; the range check below uses the
    // same form.
    if (!(r.width() > 0 && r.height() > 0))
        return result;
    const double origin_x = std::floor(r.x());
    const double origin_y = std::floor(r.y());
    // Snaps outwards to whole pixels, then adds the border. An outline from x = -1.25 to 4.75 has
    // origin -2 and width 5 + 2 + 2 = 9.
    const double width = std::max(std::ceil(r.x() + r.width()) - origin_x + 2, 0.0);
    const double height = std::max(std::ceil(r.y() + r.height()) - origin_y + 2, 0.0);
    // Outlines come from fonts at drawing sizes; anything beyond a texture's side is not a glyph.
    if (!(width >= 1 && height >= 1 && width <= 32768 && height <= 32768)
        || !(std::abs(origin_x) <= 1.0e9 && std::abs(origin_y) <= 1.0e9))
        return result;
    QImage image(
        static_cast<int>(width), static_cast<int>(height), QImage::Format_ARGB32_Premultiplied);
    if (image.isNull())
        return result;
    // A new QImage has uninitialised memory, so it must be cleared before coverage is painted onto
    // it.
    image.fill(Qt::transparent);
    {
        // The inner block destroys the painter, and so finishes painting, before the image is read
        // below.
        QPainter painter(&image);
        painter.setRenderHint(QPainter::Antialiasing);
        painter.setPen(Qt::NoPen);
        painter.setBrush(Qt::white);
        // Moves the outline inside the border. For origin -2 the shift is 3, so an edge at -1.25
        // lands at 1.75.
        painter.translate(1 - origin_x, 1 - origin_y);
        painter.drawPath(path);
    }
    // The brush is opaque white on a transparent ground, so alpha alone is the coverage and the
    // colour channels can be dropped.
    result.image = image.convertToFormat(QImage::Format_Alpha8);
    // Undoes the shift made while painting: origin -2 gives offset -3. Changing the border means
    // changing the size, the translation and this line together.
    result.offset = QPoint(static_cast<int>(origin_x) - 1, static_cast<int>(origin_y) - 1);
    return result;
}

// Classifies the image anew, without the narrowing to grey done for tiles, so a diagnostic may
// report an LCD mask for a glyph whose tile is grey. A null image gets size (-1, -1) to set it
// apart from a real size.
Qsg_atlas_glyph_image_diagnostic qsg_atlas_glyph_image_diagnostic_from_record(
    const Qsg_atlas_shaped_glyph_record& record, const QImage& image,
    Glyph_image_presentation presentation)
{
    Qsg_atlas_glyph_image_diagnostic diagnostic;
    diagnostic.coverage_kind = qsg_atlas_classify_glyph_image_candidate(image, presentation);
    diagnostic.presentation = presentation;
    diagnostic.image_format = static_cast<std::int32_t>(image.format());
    diagnostic.image_size = image.isNull() ? QSize(-1, -1) : image.size();
    diagnostic.glyph_index = record.glyph_index;
    diagnostic.face_id = record.face_id;
    diagnostic.run_index = record.run_index;
    diagnostic.glyph_run_index = record.glyph_run_index;
    diagnostic.glyph_in_run = record.glyph_in_run;
    diagnostic.string_start = record.string_start;
    diagnostic.string_end = record.string_end;
    return diagnostic;
}

// Returns the atlas slot for a glyph, going from cheap to costly: stored kinds, remembered
// rejections, then drawing and inserting. Rejected and oversized glyphs return an empty slot and
// are remembered in the node, while a failed insert is not, so a later call draws that glyph
// again.
Glyph_atlas_slot qsg_atlas_rasterize_glyph(Glyph_atlas_cache& atlas, Qsg_atlas_node_state& node,
    const Qsg_atlas_shaped_glyph_record& record, const QRawFont& font,
    Glyph_image_presentation presentation, Qsg_atlas_prepare_result& statistics)
{
    using Kind = Glyph_coverage_kind;
    Qsg_atlas_frame_build_summary& summary = statistics.build_summary;
    const bool color = presentation == Glyph_image_presentation::color;
    static constexpr Kind color_candidates[] = { Kind::color_image, Kind::grayscale_mask };
    // The kind under which a glyph was stored is known only after drawing it, so a lookup tries
    // the possible kinds in turn and the first hit wins.
    static constexpr Kind text_candidates[] = { Kind::lcd_rgb_mask, Kind::lcd_bgr_mask,
        Kind::grayscale_mask, Kind::color_image };
    Glyph_atlas_cache_key key = qsg_atlas_cache_key(
        record.glyph_index, record.face_id, record.pixel_size, 0, Kind::unknown, presentation);
    const auto try_kind = [&](Kind kind) {
        // Kind and order must change together, since insert keys are built with the same pairing.
        key.coverage_kind = kind;
        key.lcd_order = glyph_coverage_lcd_order(kind);
        return atlas.find(key);
    };
    if (color) {
        for (const Kind kind : color_candidates) {
            if (const Glyph_atlas_cache::Entry* entry = try_kind(kind))
                return entry->slot;
        }
    } else {
        for (const Kind kind : text_candidates) {
            if (const Glyph_atlas_cache::Entry* entry = try_kind(kind))
                return entry->slot;
        }
    }

    // This is what the renderer hopes for, not what the image will turn out to be. The rejection
    // sets use it in their keys because no tile kind exists yet when they are checked; switching
    // subpixel text therefore gives a rejected text glyph a fresh attempt.
    const Kind requested = color     ? Kind::color_image
        : node.subpixel_text_enabled ? Kind::lcd_rgb_mask
                                     : Kind::grayscale_mask;
    const Glyph_atlas_cache_key rejected_key = qsg_atlas_cache_key(
        record.glyph_index, record.face_id, record.pixel_size, 0, requested, presentation);
    if (node.rejected_raster_keys.contains(rejected_key)) {
        // Counted on each call, so a bad glyph that occurs five times adds five, although it was
        // drawn once.
        ++summary.glyph_instances_by_kind[0];
        ++summary.unrasterisable_glyph_instances;
        ++summary.failed_glyph_instances;
        record_diagnostic(summary, Qsg_atlas_glyph_miss_cause::rejected_raster_cache,
            qsg_atlas_glyph_image_diagnostic_from_record(record, QImage(), presentation),
            QSize(-1, -1), 0, atlas);
        return {};
    }
    if (node.oversized_raster_keys.contains(rejected_key)) {
        // Nothing is drawn on this path, hence the null image and the size of (-1, -1). The call
        // that first found the glyph oversized reports the real size.
        note_oversized(summary, record, QImage(), presentation, QSize(-1, -1));
        return {};
    }

    QElapsedTimer timer;
    timer.start();
    QImage image;
    QPoint offset;
    // Grey text is drawn from the outline. Glyphs without a usable outline leave the image null
    // and go on to the raw font below, as do colour glyphs, unknown presentations and subpixel
    // text.
    if (presentation == Glyph_image_presentation::text && !node.subpixel_text_enabled) {
        qsg_atlas_path_glyph_image_t drawn =
            qsg_atlas_render_glyph_path(font.pathForGlyph(record.glyph_index));
        image = std::move(drawn.image);
        offset = drawn.offset;
    }
    if (image.isNull()) {
        // Needs both the node setting and the current frame's request; with the first alone, the
        // glyph is drawn with ordinary antialiasing.
        const bool subpixel =
            node.subpixel_text_enabled && node.current_frame.options.subpixel_text_requested != 0;
        // The same subpixel flag must reach the offset and the alpha map, or the image would be
        // placed by the metrics of another format.
        offset = qsg_atlas_glyph_physical_offset_for_raster_font(
            font, record.glyph_index, presentation, subpixel);
        image = font.alphaMapForGlyph(record.glyph_index,
            presentation == Glyph_image_presentation::text && subpixel
                ? QRawFont::SubPixelAntialiasing
                : QRawFont::PixelAntialiasing,
            QTransform());
    }
    statistics.rasterise_thread_id = current_thread_id();
    const Glyph_rgba_tile tile = qsg_atlas_rgba_tile_from_image(image, presentation, requested);

    if (!tile.is_valid()) {
        // Remembering the key spares later calls the drawing; they stop at the rejection check
        // above.
        node.rejected_raster_keys.insert(rejected_key);
        // Invalid tiles of the grey kind are left out of the per-kind count but still enter the
        // two totals below. The clamp keeps the index within 0 to 6.
        if (tile.coverage_kind != Kind::grayscale_mask)
            ++summary.glyph_instances_by_kind[static_cast<std::size_t>(
                std::clamp(static_cast<int>(tile.coverage_kind), 0, 6))];
        ++summary.unrasterisable_glyph_instances;
        ++summary.failed_glyph_instances;
        record_diagnostic(summary, Qsg_atlas_glyph_miss_cause::unsupported_image,
            qsg_atlas_glyph_image_diagnostic_from_record(record, image, presentation), tile.size,
            tile.stride, atlas);
        return {};
    }
    // Tested before the insert, so a glyph that can never fit such a page does not count as an
    // insert failure or get drawn again.
    if (tile_exceeds_sized_page(tile, atlas, record.pixel_size)) {
        node.oversized_raster_keys.insert(rejected_key);
        note_oversized(summary, record, image, presentation, tile.size);
        return {};
    }

    // The atlas counters are running totals, so the difference around the insert is this glyph's
    // share. Other atlas work must not be placed between the two snapshots.
    const Glyph_atlas_cache_stats before = atlas.stats();
    const Glyph_atlas_slot slot =
        atlas.insert_or_get(qsg_atlas_cache_key(record.glyph_index, record.face_id,
                                record.pixel_size, 0, tile.coverage_kind, presentation),
            tile, offset);
    const Glyph_atlas_cache_stats after = atlas.stats();
    Qsg_atlas_warm_lazy_summary& warm = node.warm_lazy_block;
    ++warm.rasterisations;
    warm.atlas_inserts += static_cast<std::int32_t>(after.inserts - before.inserts);
    warm.atlas_insert_failures +=
        static_cast<std::int32_t>(after.insert_failures - before.insert_failures);
    // Ten glyphs drawn in one pass add ten to rasterisations but one to rasterising_passes, as
    // long as the flag is cleared between passes.
    if (!warm.rasterised_this_pass) {
        warm.rasterised_this_pass = true;
        ++warm.rasterising_passes;
    }
    // Covers drawing, conversion and insertion. Rejected and oversized glyphs returned earlier, so
    // their drawing time is not included.
    const std::int64_t nanoseconds = timer.nsecsElapsed();
    warm.max_rasterise_microseconds =
        std::max(warm.max_rasterise_microseconds, (nanoseconds + 999) / 1000);
    warm.rasterise_milliseconds += static_cast<double>(nanoseconds) / 1.0e6;

    if (!slot.is_valid()) {
        record_diagnostic(summary, Qsg_atlas_glyph_miss_cause::atlas_insert_failed,
            qsg_atlas_glyph_image_diagnostic_from_record(record, image, presentation), tile.size,
            tile.stride, atlas);
        ++summary.atlas_insert_failures;
        ++summary.failed_glyph_instances;
        return slot;
    }
    // Counts glyphs drawn and stored by this call; atlas hits returned long before.
    ++statistics.rasterised_glyphs;
    return slot;
}

// The name functions return string literals, which stay valid for the whole run and must not be
// freed. Values without a case get the fallback, so a newly added kind reads "unknown" until it is
// listed.
const char* qsg_atlas_glyph_coverage_kind_name(Glyph_coverage_kind kind)
{
    switch (kind) {
    case Glyph_coverage_kind::grayscale_mask:
        return "grayscale_mask";
    case Glyph_coverage_kind::lcd_rgb_mask:
        return "lcd_rgb_mask";
    case Glyph_coverage_kind::lcd_bgr_mask:
        return "lcd_bgr_mask";
    case Glyph_coverage_kind::color_image:
        return "color_image";
    case Glyph_coverage_kind::ambiguous:
        return "ambiguous";
    case Glyph_coverage_kind::unsupported:
        return "unsupported";
    default:
        return "unknown";
    }
}

const char* qsg_atlas_glyph_image_presentation_name(Glyph_image_presentation presentation)
{
    switch (presentation) {
    case Glyph_image_presentation::text:
        return "text";
    case Glyph_image_presentation::color:
        return "color";
    default:
        return "unknown";
    }
}

// The fallback is "none", so a cause without its own case looks like no miss at all.
const char* qsg_atlas_glyph_miss_cause_name(Qsg_atlas_glyph_miss_cause cause)
{
    switch (cause) {
    case Qsg_atlas_glyph_miss_cause::unsupported_image:
        return "unsupported_image";
    case Qsg_atlas_glyph_miss_cause::atlas_insert_failed:
        return "atlas_insert_failed";
    case Qsg_atlas_glyph_miss_cause::rejected_raster_cache:
        return "rejected_raster_cache";
    default:
        return "none";
    }
}

const char* qsg_atlas_sampler_mode_name(Qsg_atlas_sampler_mode mode)
{
    switch (mode) {
    case Qsg_atlas_sampler_mode::nearest:
        return "nearest";
    case Qsg_atlas_sampler_mode::linear:
        return "linear";
    default:
        return "unknown";
    }
}

// A policy other than the two listed reads "auto".
const char* qsg_atlas_text_renderer_policy_name(Terminal_text_renderer_policy policy)
{
    switch (policy) {
    case Terminal_text_renderer_policy::msdf:
        return "msdf";
    case Terminal_text_renderer_policy::glyph:
        return "glyph";
    default:
        return "auto";
    }
}

const char* qsg_atlas_text_renderer_kind_name(Terminal_text_renderer_kind kind)
{
    switch (kind) {
    case Terminal_text_renderer_kind::msdf:
        return "msdf";
    case Terminal_text_renderer_kind::glyph:
        return "glyph";
    case Terminal_text_renderer_kind::mixed:
        return "mixed";
    default:
        return "none";
    }
}

// Tells horizontal from vertical stripe orders; a value without a case reads "none".
const char* qsg_atlas_lcd_subpixel_order_name(
    kzr::msdf_text::lcd::Resolved_lcd_subpixel_order order)
{
    using Order = kzr::msdf_text::lcd::Resolved_lcd_subpixel_order;
    switch (order) {
    case Order::RGB:
        return "rgb";
    case Order::BGR:
        return "bgr";
    case Order::VRGB:
        return "vrgb";
    case Order::VBGR:
        return "vbgr";
    default:
        return "none";
    }
}

} // namespace kzr_terminal::internal
