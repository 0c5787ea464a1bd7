#pragma once

// Frames for the canvas codec tests, seed writers and benchmarks: a screen with every optional
// record, and plain grids of a given size.

#include "companion/canvas/terminal_canvas_frame.h"

#include <QImage>
#include <QString>

#include <cstdint>

namespace corvantic::companion::canvas_samples {

inline constexpr std::uint32_t k_foreground = 0xffd0d0d0;
inline constexpr std::uint32_t k_background = 0xff101418;

// A frame of `rows` × `columns` cells of 9 × 17 logical pixels with only the default style and
// no cells.
[[nodiscard]] inline Terminal_canvas_frame grid(std::int32_t rows, std::int32_t columns)
{
    Terminal_canvas_frame frame;
    frame.rows = rows;
    frame.columns = columns;
    frame.font_size = 13.0;
    frame.cell_width = 9;
    frame.cell_height = 17;
    frame.logical_width = 9.0 * columns;
    frame.logical_height = 17.0 * rows;
    frame.frame_sequence = 0x0102030405060708;
    frame.publication_generation = 42;
    frame.content_generation = 0xfedcba9876543210;
    frame.default_foreground = k_foreground;
    frame.default_background = k_background;
    frame.cursor_color = 0xffffcc00;
    frame.styles = { { k_foreground, k_background, 0 } };
    return frame;
}

[[nodiscard]] inline kzr_terminal::terminal_selection_source_t selection_source()
{
    return { 7, 0, 3, 24, 80 };
}

// A selection overlay of `rows` row references under the screen's source.
[[nodiscard]] inline kzr_terminal::Terminal_canvas_selection selection(int rows, bool selected)
{
    kzr_terminal::Terminal_canvas_selection overlay;
    overlay.source = selection_source();
    for (int i = 0; i < rows; ++i)
        overlay.rows.push_back({ std::uint64_t(1000 + i), 2, 0 });
    overlay.selection_generation = 5;
    overlay.has_selection = selected;
    overlay.touch_handles_visible = selected;
    if (selected) {
        overlay.start = { 0, 0, true };
        overlay.end = { 0, 5, true };
        overlay.spans = { { 0, 0, 5 } };
    }
    overlay.word_query = 1;
    return overlay;
}

// 10 scrollback rows from row 90 with styles of their own, palette references, a selection and
// images to come.
[[nodiscard]] inline kzr_terminal::Terminal_canvas_row_coverage coverage()
{
    kzr_terminal::Terminal_canvas_row_coverage coverage;
    coverage.start_row = 90;
    coverage.row_count = 10;
    coverage.styles = { { k_foreground, k_background, 0 }, { 0xff3070ff, k_background, 2 } };
    coverage.color_references =
        kzr_terminal::Terminal_canvas_color_references { 1, { { 256, 256 }, { 4, 256 } } };
    coverage.cells = { { 0, 0, 3, 1, QStringLiteral("abc") },
        { 0, 6, 2, 0, QStringLiteral("\u4e2d") }, { 7, 2, 1, 0, QStringLiteral("z") } };
    coverage.images = kzr_terminal::Terminal_canvas_images {};
    coverage.selection = selection(10, false);
    return coverage;
}

[[nodiscard]] inline QImage slice_pixels(int width, int height)
{
    QImage image(width, height, QImage::Format_RGBA8888_Premultiplied);
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x)
            image.setPixel(x, y, qRgba(x * 13, y * 7, 200, 255));
    }
    return image;
}

// A 24 × 80 screen with wide cells, gaps between runs, three styles and palette references, a
// content extent over 100 scrollback rows, a content-tail presentation, a selection, images, a
// mouse mapping and row coverage.
[[nodiscard]] inline Terminal_canvas_frame screen()
{
    Terminal_canvas_frame frame = grid(24, 80);
    frame.frame_flag = true;
    frame.styles.append({ 0xffff5050, k_background, 1 });
    frame.styles.append({ 0xff50ff50, 0xff202020, 0x24 });
    frame.color_references =
        Terminal_canvas_color_references { 1, { { 256, 256 }, { 1, 256 }, { 257, 3 } } };
    frame.cells = {
        { 0, 0, 5, 1, QStringLiteral("hello") },
        { 0, 10, 2, 2, QStringLiteral("\u4e2d") },
        { 0, 12, 1, 0, QStringLiteral("x") },
        { 3, 4, 2, 1, QStringLiteral("\U0001f600") },
        { 3, 20, 60, 2, QString(60, u'=') },
        { 9, 0, 1, 0, QString() },
        { 9, 78, 2, 1, QStringLiteral("\u30a2") },
    };
    frame.cursor = { 12, 3, 1, true, true };
    frame.content_extent = Terminal_canvas_content_extent { 2, 13, 100, 0, 0 };
    frame.presentation =
        kzr_terminal::Terminal_canvas_presentation { 2, 1, 113, 90, 10, 30, 0, false, true };
    frame.selection = selection(24, true);
    frame.images = Terminal_images { 1, Terminal_images_status::ready,
        { { 3, 40, 9, 17, -77, slice_pixels(18, 17) } } };
    frame.mouse_input =
        Terminal_mouse_input { 1, { 7, 2, frame.content_generation, 24, 80, 100, 0 } };
    frame.row_coverage = coverage();
    return frame;
}

} // namespace corvantic::companion::canvas_samples
