#pragma once

// The 200 × 60 screens the renderer's benchmarks (and the companion's intake benchmark) time, in
// two shapes: rows of styled runs, as a shell or an editor paints them (each run one frame cell
// of 25 columns), and every cell its own run (neighbours never share a style). Each in ASCII
// and in CJK, whose characters fill two columns.

#include "kzr_terminal/terminal_canvas_frame.h"

#include <QString>

#include <cstdint>
#include <string>

namespace kzr_terminal::benchmarks {

enum class Screen_shape {
    styled_runs,
    cell_runs,
};

enum class Screen_script {
    ascii,
    cjk,
};

inline constexpr int k_screen_rows = 60;
inline constexpr int k_screen_columns = 200;

[[nodiscard]] inline std::string screen_label(Screen_shape shape, Screen_script script)
{
    return std::string(script == Screen_script::ascii ? "ascii" : "cjk")
        + (shape == Screen_shape::styled_runs ? " styled runs" : " cell runs");
}

[[nodiscard]] inline Terminal_canvas_frame benchmark_screen(
    Screen_shape shape, Screen_script script)
{
    Terminal_canvas_frame frame;
    frame.rows = k_screen_rows;
    frame.columns = k_screen_columns;
    frame.font_size = 13;
    frame.cell_width = 9;
    frame.cell_height = 17;
    frame.logical_width = 9.0 * k_screen_columns;
    frame.logical_height = 17.0 * k_screen_rows;
    frame.frame_sequence = 1;
    frame.publication_generation = 1;
    frame.default_foreground = 0xffd0d0d0;
    frame.default_background = 0xff101418;
    frame.styles = { { frame.default_foreground, frame.default_background, 0 } };
    // Eight styles: four on the default background, four on their own, one of them underlined.
    for (std::uint32_t i = 0; i < 8; ++i) {
        const std::uint32_t foreground =
            0xff000000 | (0x30 + 0x18 * i) << 16 | (0xf0 - 0x10 * i) << 8 | 0x80;
        const std::uint32_t background = i < 4 ? frame.default_background : 0xff202830 + i;
        frame.styles.push_back(
            { foreground, background, static_cast<std::uint16_t>(i == 5 ? 0x08 : 0) });
    }
    const QString ideographs = QStringLiteral("中文字符终端画布渲染快照");
    for (int row = 0; row < k_screen_rows; ++row) {
        if (shape == Screen_shape::styled_runs) {
            for (int run = 0; run < 8; ++run) {
                const auto style = static_cast<std::uint16_t>(1 + (row + run) % 8);
                QString text;
                if (script == Screen_script::ascii) {
                    for (int k = 0; k < 25; ++k)
                        text.append(QChar(u'!' + (row * 7 + run * 25 + k) % 94));
                } else {
                    for (int k = 0; k < 12; ++k)
                        text.append(ideographs[(row + run + k) % ideographs.size()]);
                    text.append(u' ');
                }
                frame.cells.push_back({ row, run * 25, 25, style, text });
            }
            continue;
        }
        const int width = script == Screen_script::ascii ? 1 : 2;
        for (int column = 0; column < k_screen_columns; column += width) {
            const auto style = static_cast<std::uint16_t>(1 + (column / width) % 8);
            const QChar c = script == Screen_script::ascii
                ? QChar(u'!' + (row * 7 + column) % 94)
                : ideographs[(row + column / 2) % ideographs.size()];
            frame.cells.push_back({ row, column, width, style, QString(c) });
        }
    }
    frame.cursor = { k_screen_rows - 1, 0, 0, true, true };
    frame.content_extent = Terminal_canvas_content_extent { 2, k_screen_rows, 1000, 0, false };
    return frame;
}

} // namespace kzr_terminal::benchmarks
