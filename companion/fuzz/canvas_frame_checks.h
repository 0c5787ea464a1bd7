#pragma once

// What the canvas frame fuzzers check of every frame they decode: it validates, writes back to
// the bytes it came from, and maps to a renderer frame the renderer takes whole and back.

#include "companion/canvas/terminal_canvas_compact_frame.h"
#include "companion/canvas/terminal_canvas_frame_mapping.h"
#include "companion/fuzz/fuzz_checks.h"
#include "kzr_terminal/internal/canvas_frame_rules.h"

#include <QCborArray>
#include <QCborValue>

namespace corvantic::companion::fuzz {

inline void require_sound_frame(
    Terminal_canvas_frame const& frame, QString const& path, QByteArray const& bytes)
{
    require(validate_terminal_canvas_frame(frame, path).ok());
    require(encode_compact_terminal_canvas_frame(frame) == bytes);
    std::optional<kzr_terminal::Terminal_canvas_frame> const surface =
        map_terminal_canvas_frame_to_surface(frame, QStringLiteral("mono"), {}, 400, false);
    require(surface.has_value());
    require(kzr_terminal::internal::canvas_frame_is_acceptable(*surface));
    // A frame whose content extent names a buffer past 1 cannot come back: the renderer keeps a
    // flag.
    if (!frame.viewport_geometry
        && (!frame.content_extent || frame.content_extent->active_buffer <= 1))
        require(map_terminal_canvas_frame_to_companion(*surface) == frame);
}

// Scheme references for as many styles as the bytes' style table holds, so that wide frames are
// read too; none when the bytes hold no such table.
inline std::optional<Terminal_canvas_color_references> wide_references_for(QByteArray const& bytes)
{
    QCborValue const value = QCborValue::fromCbor(bytes);
    QCborValue const styles = value.isArray() ? value.toArray().at(9) : QCborValue();
    if (!styles.isArray() || styles.toArray().isEmpty() || styles.toArray().size() > 32769)
        return std::nullopt;
    Terminal_canvas_color_references references { 1, { { 256, 256 } } };
    for (qsizetype i = 1; i < styles.toArray().size(); ++i)
        references.styles.append({ std::uint16_t(i % 258), 257 });
    return references;
}

} // namespace corvantic::companion::fuzz
