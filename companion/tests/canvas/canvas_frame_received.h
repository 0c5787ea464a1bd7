#pragma once

// A desktop frame as the phone's canvas model hands it to the renderer: the compact frame and
// the row coverage through the binary payload, the colour references through their JSON, the
// records the event payload carries as they were sent, then mapped to the renderer's frame.

#include "companion/canvas/terminal_canvas_binary_payload.h"
#include "companion/canvas/terminal_canvas_compact_frame.h"
#include "companion/canvas/terminal_canvas_frame_mapping.h"
#include "companion/canvas/terminal_canvas_row_coverage.h"
#include "companion/tests/protocol/protocol_error_printing.h"

#include <gtest/gtest.h>
#include <optional>

namespace corvantic::companion::canvas_samples {

[[nodiscard]] inline std::optional<kzr_terminal::Terminal_canvas_frame> received(
    Terminal_canvas_frame const& sent)
{
    using namespace Qt::StringLiterals;
    auto status = kzr_terminal::Terminal_canvas_row_coverage_status::failed;
    Terminal_canvas_binary_payload const wire { encode_compact_terminal_canvas_frame(sent),
        encode_terminal_canvas_row_coverage(sent, &status) };
    std::optional<Terminal_canvas_binary_payload> const payload =
        decode_terminal_canvas_binary_payload(encode_terminal_canvas_binary_payload(wire));
    if (!payload)
        return std::nullopt;
    Protocol_error error;
    std::optional<Terminal_canvas_frame> frame =
        decode_compact_terminal_canvas_frame(payload->frame, &error, u"payload.frame"_s, {});
    EXPECT_TRUE(frame) << ::testing::PrintToString(error);
    if (!frame)
        return std::nullopt;
    if (sent.color_references) {
        frame->color_references = decode_terminal_canvas_color_references(
            encode_terminal_canvas_color_references(*sent.color_references),
            u"payload.color_references"_s, &error, 256);
    }
    frame->content_extent = sent.content_extent;
    frame->presentation = sent.presentation;
    frame->selection = sent.selection;
    frame->mouse_input = sent.mouse_input;
    frame->images = sent.images;
    if (!payload->row_coverage.isEmpty())
        frame->row_coverage = decode_terminal_canvas_row_coverage(payload->row_coverage, *frame);
    EXPECT_EQ(*frame, sent);
    return map_terminal_canvas_frame_to_surface(
        *frame, u"Ubuntu Sans Mono"_s, u"Regular"_s, 400, false);
}

} // namespace corvantic::companion::canvas_samples
