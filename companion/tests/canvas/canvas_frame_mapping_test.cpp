/*
 * Takes a fully populated screen through the wire format and through the mapping to the renderer's
 * frame, and back again. Equality with the original frame is the main check, so a member that is
 * lost or altered on the way makes a test fail. The other tests change one aspect of the same
 * screen to pin down the mapping's rules: which frames it refuses, which members it leaves out
 * while still succeeding, and how values are renamed or converted. They share the to_surface
 * helper, which supplies a fixed font, because the companion's frame does not carry the font
 * family, style, weight or slant.
 */
#include "companion/canvas/terminal_canvas_binary_payload.h"
#include "companion/canvas/terminal_canvas_compact_frame.h"
#include "companion/canvas/terminal_canvas_frame_mapping.h"
#include "companion/canvas/terminal_canvas_row_coverage.h"
#include "companion/tests/canvas/canvas_frame_samples.h"
#include "companion/tests/protocol/protocol_error_printing.h"
#include "kzr_terminal/internal/canvas_frame_rules.h"

#include <gtest/gtest.h>

namespace corvantic::companion {
namespace {

using namespace Qt::StringLiterals;
using Status = kzr_terminal::Terminal_canvas_row_coverage_status;

// Returns an empty optional when the mapping refuses the frame. The weight of 500 and the italic
// flag are values that the mapping tests look for afterwards.
std::optional<kzr_terminal::Terminal_canvas_frame> to_surface(Terminal_canvas_frame const& frame)
{
    return map_terminal_canvas_frame_to_surface(
        frame, u"Ubuntu Sans Mono"_s, u"Medium"_s, 500, true);
}

// The screen as the desktop sends it (compact frame and row coverage in the binary payload,
// colour references as JSON beside them) and as the phone puts it together again.
TEST(Canvas_frame_round_trip, the_screen_decodes_equal_reencodes_byte_for_byte_and_maps_back)
{
    Terminal_canvas_frame const sent = canvas_samples::screen();
    // Starts as failed, so an encoder that never sets the status cannot pass the check below.
    Status status = Status::failed;
    Terminal_canvas_binary_payload const wire { encode_compact_terminal_canvas_frame(sent),
        encode_terminal_canvas_row_coverage(sent, &status) };
    ASSERT_EQ(status, Status::ready);
    QByteArray const payload_bytes = encode_terminal_canvas_binary_payload(wire);
    QJsonObject const references_json =
        encode_terminal_canvas_color_references(*sent.color_references);

    std::optional<Terminal_canvas_binary_payload> const payload =
        decode_terminal_canvas_binary_payload(payload_bytes);
    // Compares the optional with the plain value, so a failed decode fails here too, before the
    // payload is dereferenced.
    ASSERT_EQ(payload, wire);
    Protocol_error error;
    std::optional<Terminal_canvas_frame> received =
        decode_compact_terminal_canvas_frame(payload->frame, &error, u"payload.frame"_s, {});
    ASSERT_TRUE(received) << ::testing::PrintToString(error);
    received->color_references = decode_terminal_canvas_color_references(
        references_json, u"payload.color_references"_s, &error, 256);
    // Both decoders above report into the same error, so this covers the colour references as well
    // as the frame.
    ASSERT_EQ(error, Protocol_error {});
    // What the event payload and the images record carry.
    received->content_extent = sent.content_extent;
    received->presentation = sent.presentation;
    received->selection = sent.selection;
    received->mouse_input = sent.mouse_input;
    received->images = sent.images;
    // The decoder takes the received frame as input, so the coverage comes last, after the frame's
    // other records are in place.
    received->row_coverage = decode_terminal_canvas_row_coverage(payload->row_coverage, *received);
    EXPECT_EQ(*received, sent);

    // Equal frames could still encode differently if the decoder normalised something that
    // equality ignores. Comparing the bytes rules that out.
    EXPECT_EQ(encode_compact_terminal_canvas_frame(*received), wire.frame);
    EXPECT_EQ(encode_terminal_canvas_row_coverage(*received, nullptr), wire.row_coverage);
    EXPECT_EQ(validate_terminal_canvas_frame(*received, u"frame"_s), Protocol_error {});

    std::optional<kzr_terminal::Terminal_canvas_frame> const surface = to_surface(*received);
    ASSERT_TRUE(surface);
    EXPECT_TRUE(kzr_terminal::internal::canvas_frame_is_acceptable(*surface));
    // The call below edits its argument, so it works on a copy; equality with the untouched
    // surface then shows that nothing was removed.
    kzr_terminal::Terminal_canvas_frame kept = *surface;
    kzr_terminal::internal::drop_unfit_canvas_frame_members(kept);
    EXPECT_EQ(kept, *surface) << "the renderer drops a member it was given";
    // Holds only because the sample has no viewport geometry, which the mapping does not carry.
    EXPECT_EQ(map_terminal_canvas_frame_to_companion(*surface), sent);
}

TEST(Canvas_frame_mapping, carries_each_member_under_the_renderers_name)
{
    Terminal_canvas_frame const frame = canvas_samples::screen();
    std::optional<kzr_terminal::Terminal_canvas_frame> const surface = to_surface(frame);
    ASSERT_TRUE(surface);
    EXPECT_EQ(surface->version, 4);
    EXPECT_EQ(surface->font_family, u"Ubuntu Sans Mono"_s);
    EXPECT_EQ(surface->font_style, u"Medium"_s);
    EXPECT_EQ(surface->font_weight, 500);
    EXPECT_TRUE(surface->font_italic);
    EXPECT_EQ(surface->font_size, frame.font_size);
    EXPECT_EQ(surface->row_origin_generation, frame.content_generation);
    EXPECT_EQ(surface->reverse_video, frame.frame_flag);
    EXPECT_EQ(surface->color_references,
        (kzr_terminal::Terminal_canvas_color_references {
            1, { { 256, 256 }, { 1, 256 }, { 257, 3 } } }));
    // The companion's active buffer 0 becomes false, meaning the alternate screen is not shown.
    // The row numbers pass through unchanged.
    EXPECT_EQ(surface->content_extent,
        (kzr_terminal::Terminal_canvas_content_extent { 2, 13, 100, 0, false }));
    ASSERT_TRUE(surface->images);
    ASSERT_EQ(surface->images->slices.size(), 1u);
    kzr_terminal::Terminal_canvas_image_slice const& slice = surface->images->slices[0];
    // The companion's key is signed and the renderer's unsigned. The conversion wraps modulo 2^64,
    // so -77 becomes 18446744073709551539 and converts back without loss.
    EXPECT_EQ(slice.key, std::uint64_t(-77));
    EXPECT_EQ(slice.cell_pixel_width, 9);
    EXPECT_EQ(slice.cell_pixel_height, 17);
    // Shared, not copied.
    EXPECT_EQ(slice.image.constBits(), frame.images->slices[0].image.constBits());
    EXPECT_EQ(surface->mouse_input,
        (kzr_terminal::Terminal_canvas_mouse_input { 1, frame.mouse_input->source }));
    // Cell 3 holds U+1F600, which takes two UTF-16 units, so the text must pass whole and not as a
    // single QChar.
    EXPECT_EQ(surface->cells[3].text, frame.cells[3].text);
}

TEST(Canvas_frame_mapping, the_alternate_buffer_is_the_alternate_screen_both_ways)
{
    Terminal_canvas_frame frame = canvas_samples::screen();
    // The sample's presentation and mouse mapping were made for a screen above 100 scrollback
    // rows. The extent set below has none, so they are removed to keep the frame consistent.
    frame.presentation.reset();
    frame.mouse_input.reset();
    frame.content_extent = Terminal_canvas_content_extent { 2, 13, 0, 0, 1 };
    std::optional<kzr_terminal::Terminal_canvas_frame> const surface = to_surface(frame);
    ASSERT_TRUE(surface);
    EXPECT_TRUE(surface->content_extent->alternate_screen);
    EXPECT_EQ(map_terminal_canvas_frame_to_companion(*surface), frame);
}

TEST(Canvas_frame_mapping, refuses_invalid_frames_whatever_the_font)
{
    Terminal_canvas_frame frame = canvas_samples::screen();
    // Every cell refers to a style by index, so without styles those indices point at nothing.
    frame.styles.clear();
    EXPECT_FALSE(to_surface(frame));
    EXPECT_FALSE(map_terminal_canvas_frame_to_surface(frame, {}, {}, 400, false));

    std::optional<kzr_terminal::Terminal_canvas_frame> surface =
        to_surface(canvas_samples::screen());
    ASSERT_TRUE(surface);
    // Only the row count changes; the rest of the frame still describes 24 rows. The mapping back
    // has to check the frame as well.
    surface->rows = 25;
    EXPECT_FALSE(map_terminal_canvas_frame_to_companion(*surface));
}

TEST(Canvas_frame_mapping, images_of_another_version_stay_behind)
{
    Terminal_canvas_frame frame = canvas_samples::screen();
    // An unknown images version costs the frame its images and nothing else: the mapping still
    // succeeds.
    frame.images->version = 2;
    std::optional<kzr_terminal::Terminal_canvas_frame> surface = to_surface(frame);
    ASSERT_TRUE(surface);
    EXPECT_FALSE(surface->images);

    // A known version is kept even without slices. The status limit_exceeded arrives as the number
    // 2.
    frame.images = Terminal_images { 1, Terminal_images_status::limit_exceeded, {} };
    surface = to_surface(frame);
    ASSERT_TRUE(surface);
    EXPECT_EQ(surface->images, (kzr_terminal::Terminal_canvas_images { 1, 2, {} }));

    // The same rule applies on the way back.
    surface->images->version = 2;
    std::optional<Terminal_canvas_frame> const back =
        map_terminal_canvas_frame_to_companion(*surface);
    ASSERT_TRUE(back);
    EXPECT_FALSE(back->images);
}

TEST(Canvas_frame_mapping, the_viewport_geometry_is_not_carried)
{
    Terminal_canvas_frame frame = canvas_samples::screen();
    frame.viewport_geometry = Terminal_canvas_viewport_geometry { 1, 24.5 };
    std::optional<kzr_terminal::Terminal_canvas_frame> const surface = to_surface(frame);
    ASSERT_TRUE(surface);
    std::optional<Terminal_canvas_frame> const back =
        map_terminal_canvas_frame_to_companion(*surface);
    ASSERT_TRUE(back);
    EXPECT_FALSE(back->viewport_geometry);
    // Removed before the comparison, because the mapped frame lacks it; all other members must
    // still match.
    frame.viewport_geometry.reset();
    EXPECT_EQ(*back, frame);
}

} // namespace
} // namespace corvantic::companion
