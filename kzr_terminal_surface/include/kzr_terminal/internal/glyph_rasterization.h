#pragma once

// One shaped glyph to an atlas slot: looked up under every coverage kind it could be stored as,
// else drawn through Qt's raw-font machinery (text from its outline, colour glyphs from the font
// engine's alpha maps), classified, converted to an RGBA tile and inserted. Also the face
// identity that keys the atlas, the glyph image diagnostic and the names of the renderer's small
// enumerations. Render thread.

#include "kzr/msdf_text/lcd_subpixel_order.h"
#include "kzr_terminal/internal/glyph_atlas_cache.h"
#include "kzr_terminal/internal/qsg_atlas_frame_state.h"
#include "kzr_terminal/internal/text_run_shaping.h"

#include <QImage>
#include <QPainterPath>
#include <QPoint>
#include <QRawFont>
#include <QString>

#include <cstdint>

namespace kzr_terminal::internal {

[[nodiscard]] Glyph_coverage_kind qsg_atlas_classify_glyph_image_candidate(
    const QImage& image, Glyph_image_presentation presentation);
[[nodiscard]] Glyph_coverage_tile qsg_atlas_coverage_tile_from_image(const QImage& image);
[[nodiscard]] Glyph_rgba_tile qsg_atlas_rgba_tile_from_image(
    const QImage& image, Glyph_image_presentation presentation, Glyph_coverage_kind requested);

// Family, style and a hash of the "name" table, on three lines: faces that share names but not
// their name tables stay apart.
[[nodiscard]] QString qsg_atlas_face_id_for_raw_font(const QRawFont& font);

[[nodiscard]] Glyph_atlas_cache_key qsg_atlas_cache_key(std::uint32_t glyph_index, QString face_id,
    double pixel_size, std::int32_t discriminator, Glyph_coverage_kind kind,
    Glyph_image_presentation presentation);

// Where the font engine's alpha map of the glyph starts from the pen, physical pixels.
[[nodiscard]] QPoint qsg_atlas_glyph_physical_offset_for_raster_font(const QRawFont& font,
    std::uint32_t glyph_index, Glyph_image_presentation presentation, bool subpixel);

struct qsg_atlas_path_glyph_image_t {
    // Alpha8; null when the path has no area.
    QImage image;
    QPoint offset;
};

// The outline route: the path filled white with one pixel of margin around it.
[[nodiscard]] qsg_atlas_path_glyph_image_t qsg_atlas_render_glyph_path(const QPainterPath& path);

[[nodiscard]] Qsg_atlas_glyph_image_diagnostic qsg_atlas_glyph_image_diagnostic_from_record(
    const Qsg_atlas_shaped_glyph_record& record, const QImage& image,
    Glyph_image_presentation presentation);

// `font` is the record's face at the glyph's physical pixel size. The invalid slot when the
// glyph cannot be drawn; what went wrong is counted in the result's build summary.
[[nodiscard]] Glyph_atlas_slot qsg_atlas_rasterize_glyph(Glyph_atlas_cache& atlas,
    Qsg_atlas_node_state& node, const Qsg_atlas_shaped_glyph_record& record, const QRawFont& font,
    Glyph_image_presentation presentation, Qsg_atlas_prepare_result& statistics);

[[nodiscard]] const char* qsg_atlas_glyph_coverage_kind_name(Glyph_coverage_kind kind);
[[nodiscard]] const char* qsg_atlas_glyph_image_presentation_name(
    Glyph_image_presentation presentation);
[[nodiscard]] const char* qsg_atlas_glyph_miss_cause_name(Qsg_atlas_glyph_miss_cause cause);
[[nodiscard]] const char* qsg_atlas_sampler_mode_name(Qsg_atlas_sampler_mode mode);
[[nodiscard]] const char* qsg_atlas_text_renderer_policy_name(Terminal_text_renderer_policy policy);
[[nodiscard]] const char* qsg_atlas_text_renderer_kind_name(Terminal_text_renderer_kind kind);
[[nodiscard]] const char* qsg_atlas_lcd_subpixel_order_name(
    kzr::msdf_text::lcd::Resolved_lcd_subpixel_order order);

} // namespace kzr_terminal::internal
