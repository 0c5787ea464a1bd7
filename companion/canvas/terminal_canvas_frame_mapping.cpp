/*
 * Converts canvas frames between the companion's form and the terminal surface's form, member by
 * member. Both directions apply the same validator to the companion form, one before copying and
 * the other after it, and return no frame when it fails. The two functions mirror each other, so a
 * member added to one needs its counterpart in the other or it is lost on a round trip. The font
 * family, style, weight and slant and the frame version exist only on the surface side, so they
 * are filled in one way and dropped the other way.
 */
#include "companion/canvas/terminal_canvas_frame_mapping.h"

namespace corvantic {

using namespace Qt::StringLiterals;

// The font arguments are copied unchecked; the companion frame itself supplies only the font size.
std::optional<kzr_terminal::Terminal_canvas_frame> map_terminal_canvas_frame_to_surface(
    companion::Terminal_canvas_frame const& frame, QString const& font_family,
    QString const& font_style, int font_weight, bool font_italic)
{
    // Only the pass or fail result is used, and the error with its field path is discarded.
    // Checking first means the copies below start from a grid, styles and cells that agree.
    if (!companion::validate_terminal_canvas_frame(frame, u"frame"_s).ok())
        return std::nullopt;
    kzr_terminal::Terminal_canvas_frame surface;
    surface.version = 4;
    surface.rows = frame.rows;
    surface.columns = frame.columns;
    surface.font_size = frame.font_size;
    surface.font_family = font_family;
    surface.font_style = font_style;
    surface.font_weight = font_weight;
    surface.font_italic = font_italic;
    surface.cell_width = frame.cell_width;
    surface.cell_height = frame.cell_height;
    surface.logical_width = frame.logical_width;
    surface.logical_height = frame.logical_height;
    surface.frame_sequence = frame.frame_sequence;
    surface.publication_generation = frame.publication_generation;
    // This counter and frame_flag below have different names on the surface; the reverse mapping
    // must keep the same pairs.
    surface.row_origin_generation = frame.content_generation;
    surface.default_foreground = frame.default_foreground;
    surface.default_background = frame.default_background;
    surface.cursor_color = frame.cursor_color;
    surface.reverse_video = frame.frame_flag;
    if (frame.content_extent) {
        companion::Terminal_canvas_content_extent const& extent = *frame.content_extent;
        // In a version 2 extent the validated offset is at most scrollback_rows, so it fits an
        // int. The buffer number becomes a flag: 1 gives true, any other value false.
        surface.content_extent =
            kzr_terminal::Terminal_canvas_content_extent { extent.record_version,
                extent.content_bottom_row_exclusive, extent.scrollback_rows,
                static_cast<int>(extent.offset_from_tail), extent.active_buffer == 1 };
    }
    // Copied whatever the version, unlike the images below.
    if (frame.color_references) {
        surface.color_references = kzr_terminal::Terminal_canvas_color_references {
            frame.color_references->version,
            { frame.color_references->styles.cbegin(), frame.color_references->styles.cend() }
        };
    }
    // Images of another version are left out, so the surface frame then has none. The validator
    // does not examine images, so the slices are passed on as they stand.
    if (frame.images && frame.images->version == 1) {
        kzr_terminal::Terminal_canvas_images& images = surface.images.emplace();
        images.version = 1;
        images.status = static_cast<int>(frame.images->status);
        images.slices.reserve(static_cast<std::size_t>(frame.images->slices.size()));
        for (companion::Terminal_image_slice const& slice : frame.images->slices) {
            // The key changes signedness but keeps its bits: -1 becomes
            // 18,446,744,073,709,551,615, and the reverse mapping turns that back into -1.
            images.slices.push_back({ slice.row, slice.column, slice.cell_width, slice.cell_height,
                static_cast<std::uint64_t>(slice.image_key), slice.image });
        }
    }
    // The selection, the mouse input and the row coverage are not covered by the validation above
    // and are copied as they are.
    surface.selection = frame.selection;
    if (frame.mouse_input) {
        surface.mouse_input =
            kzr_terminal::Terminal_canvas_mouse_input { frame.mouse_input->version,
                frame.mouse_input->source };
    }
    surface.styles.reserve(static_cast<std::size_t>(frame.styles.size()));
    // The order must be kept, since cells refer to styles by index.
    surface.styles.assign(frame.styles.cbegin(), frame.styles.cend());
    surface.cells.reserve(static_cast<std::size_t>(frame.cells.size()));
    surface.cells.assign(frame.cells.cbegin(), frame.cells.cend());
    surface.cursor = frame.cursor;
    surface.wide_styles = frame.wide_styles;
    surface.row_coverage = frame.row_coverage;
    surface.presentation = frame.presentation;
    return surface;
}

// Copies first and validates last, because the rules are written for the companion form. Until
// that check the local frame may hold values that break them.
std::optional<companion::Terminal_canvas_frame> map_terminal_canvas_frame_to_companion(
    kzr_terminal::Terminal_canvas_frame const& surface)
{
    companion::Terminal_canvas_frame frame;
    frame.rows = surface.rows;
    frame.columns = surface.columns;
    frame.font_size = surface.font_size;
    frame.cell_width = surface.cell_width;
    frame.cell_height = surface.cell_height;
    frame.logical_width = surface.logical_width;
    frame.logical_height = surface.logical_height;
    frame.frame_sequence = surface.frame_sequence;
    frame.publication_generation = surface.publication_generation;
    frame.content_generation = surface.row_origin_generation;
    frame.default_foreground = surface.default_foreground;
    frame.default_background = surface.default_background;
    frame.cursor_color = surface.cursor_color;
    frame.frame_flag = surface.reverse_video;
    if (surface.content_extent) {
        kzr_terminal::Terminal_canvas_content_extent const& extent = *surface.content_extent;
        // A negative offset wraps to a large unsigned value: -1 becomes 4,294,967,295, more than
        // any int32 scrollback count, so the final check refuses it in a version 2 extent.
        frame.content_extent = companion::Terminal_canvas_content_extent { extent.version,
            extent.content_bottom_row_exclusive, extent.scrollback_rows,
            static_cast<std::uint32_t>(extent.offset_from_tail),
            std::uint8_t(extent.alternate_screen ? 1 : 0) };
    }
    if (surface.color_references) {
        // What the surface calls mode is the version on the companion side.
        frame.color_references =
            companion::Terminal_canvas_color_references { surface.color_references->mode,
                QList(surface.color_references->styles.cbegin(),
                    surface.color_references->styles.cend()) };
    }
    if (surface.images && surface.images->version == 1) {
        companion::Terminal_images& images = frame.images.emplace();
        images.version = 1;
        images.status = static_cast<companion::Terminal_images_status>(surface.images->status);
        images.slices.reserve(static_cast<qsizetype>(surface.images->slices.size()));
        for (kzr_terminal::Terminal_canvas_image_slice const& slice : surface.images->slices) {
            images.slices.append({ slice.row, slice.column, slice.cell_pixel_width,
                slice.cell_pixel_height, static_cast<std::int64_t>(slice.key), slice.image });
        }
    }
    frame.selection = surface.selection;
    if (surface.mouse_input) {
        frame.mouse_input = companion::Terminal_mouse_input { surface.mouse_input->version,
            surface.mouse_input->source };
    }
    // Both forms use the same style and cell types, so only the container changes and the elements
    // keep their order.
    frame.styles = QList(surface.styles.cbegin(), surface.styles.cend());
    frame.cells = QList(surface.cells.cbegin(), surface.cells.cend());
    frame.cursor = surface.cursor;
    frame.wide_styles = surface.wide_styles;
    frame.row_coverage = surface.row_coverage;
    frame.presentation = surface.presentation;
    // The screen rules apply here, so the height must fit the rows: 24 rows of cells 20 high need
    // a logical height of at least 480 and below 500.
    if (!companion::validate_terminal_canvas_frame(frame, u"frame"_s).ok())
        return std::nullopt;
    return frame;
}

} // namespace corvantic
