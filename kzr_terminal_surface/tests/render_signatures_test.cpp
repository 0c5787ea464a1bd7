// Layer and row signatures: equal for equal inputs, and a change of metrics, blink phase or
// hyperlink changes exactly the signatures that hold what it changes.
#include "kzr_terminal/internal/terminal_render_frame.h"
#include "kzr_terminal/internal/terminal_render_signatures.h"
#include "render_test_frames.h"

#include <cstring>
#include <gtest/gtest.h>
#include <set>
#include <string>
#include <vector>

namespace {

using namespace kzr_terminal;
using namespace kzr_terminal::internal;
using namespace kzr_terminal::test;

// Flattens the layer and row descriptors of a built frame into a map from name to bytes and
// compares two such maps to find the names whose bytes differ. The tests that vary one input of
// build() state that set in full, so a signature that changes without cause fails them just as one
// that stays the same does. Another test hands a frame made by hand straight to the signature
// builder, to pin down which rows an element counts for. These metrics make the fixture's 4 rows
// of 10 columns 80 by 64, the viewport size build() passes.
constexpr terminal_cell_metrics_t k_metrics { 8, 16, 12, 4 };

// Every signature of a frame by name: the thirteen layers, then the nine of each row.
std::map<std::string, QByteArray> signatures(const Terminal_render_frame& frame)
{
    const Terminal_render_layer_descriptors& l = frame.layer_descriptors;
    std::map<std::string, QByteArray> all {
        { "text_runs", l.text_runs },
        { "backgrounds", l.backgrounds },
        { "graphics", l.graphics },
        { "decorations", l.decorations },
        { "cursor_text", l.cursor_text },
        { "overlays", l.overlays },
        { "preedit", l.preedit },
        { "viewport_overlay", l.viewport_overlay },
        { "hyperlinks", l.hyperlinks },
        { "color_table", l.color_table },
        { "reverse_video", l.reverse_video },
        { "options", l.options },
        { "metrics", l.metrics },
    };
    for (const Terminal_render_row_descriptor& row : frame.row_descriptors) {
        // Row names hold a dot, as in "row2.content", and layer names do not;
        // equal_inputs_give_byte_identical_signatures tells the two apart by that dot.
        const std::string prefix = "row" + std::to_string(row.row) + ".";
        all[prefix + "content"] = row.content;
        all[prefix + "text_runs"] = row.text_runs;
        all[prefix + "backgrounds"] = row.backgrounds;
        all[prefix + "graphics"] = row.graphics;
        all[prefix + "decorations"] = row.decorations;
        all[prefix + "cursors"] = row.cursors;
        all[prefix + "overlays"] = row.overlays;
        all[prefix + "preedit"] = row.preedit;
        all[prefix + "hyperlinks"] = row.hyperlinks;
    }
    return all;
}

std::set<std::string> changed(const Terminal_render_frame& a, const Terminal_render_frame& b)
{
    const std::map<std::string, QByteArray> first = signatures(a);
    const std::map<std::string, QByteArray> second = signatures(b);
    // The loop below walks only the names of the first frame. Equal sizes rule out a name that
    // only the second one has, because a name the second lacks is already reported as changed.
    EXPECT_EQ(first.size(), second.size());
    std::set<std::string> names;
    for (const auto& [name, bytes] : first) {
        const auto other = second.find(name);
        if (other == second.end() || other->second != bytes)
            names.insert(name);
    }
    return names;
}

// Row 0: a hyperlinked-to-be letter and a full block; row 1: a two-row-high nothing; row 2:
// the cursor on "cur"; a selection overlay with handles over rows 1 and 3.
Terminal_render_snapshot fixture_snapshot()
{
    Terminal_canvas_frame frame = screen_frame(4, 10);
    // This becomes style 1, after the default style the frame starts with; the full block in
    // column 1 of row 0 uses it.
    frame.styles.push_back({ 0xFF00FF00, 0xFF202020, 0x08 });
    frame.cells = { { 0, 0, 1, 0, QStringLiteral("h") }, { 0, 1, 1, 1, QStringLiteral("\u2588") },
        { 2, 0, 3, 0, QStringLiteral("cur") } };
    // Column 1 lies inside "cur", which covers columns 0 to 2, so there is text under the cursor
    // and cursor_text_runs is not empty while the cursor shows.
    frame.cursor = { 2, 1, 0, true, true };
    frame.selection = overlay(4, 10, 0, 20, true);
    set_extent(frame, 12, 0);
    std::shared_ptr<const Terminal_render_snapshot> snapshot = accepted_snapshot(frame);
    EXPECT_TRUE(snapshot);
    Terminal_render_snapshot result = *snapshot;
    // No cell refers to id 7 yet. The metadata is here so that a test can link a cell to it and
    // still pass validation, and so that both frames of that comparison carry the same metadata.
    result.hyperlinks = { { 7, "https://example.invalid", {} } };
    return result;
}

Terminal_render_frame build(const Terminal_render_snapshot& snapshot,
    terminal_cell_metrics_t metrics = k_metrics, bool blink_visible = true,
    const Terminal_render_options& options = {},
    Terminal_render_frame_build_options build_options = { true, true })
{
    // Every build gets the same preedit, so it never accounts for a difference between two frames.
    const Ime_preedit_state preedit { QStringLiteral("ime"), 1, true };
    // The viewport size is fixed and does not follow the metrics argument; a test that passes
    // larger cells still gets 80 by 64.
    return build_terminal_render_frame(
        &snapshot, QSizeF(80, 64), metrics, options, blink_visible, &preedit, build_options);
}

TEST(Render_signatures, equal_inputs_give_byte_identical_signatures)
{
    const Terminal_render_snapshot snapshot = fixture_snapshot();
    const Terminal_render_frame first = build(snapshot);
    // The second frame comes from a copy, whose longer cell texts such as "cur" live in strings of
    // their own. Signatures that took in addresses instead of contents would differ here.
    const Terminal_render_frame second = build(Terminal_render_snapshot(snapshot));
    EXPECT_EQ(first.layer_descriptor_count, 13U);
    EXPECT_EQ(first.row_descriptor_count, 4);
    EXPECT_TRUE(changed(first, second).empty());
    EXPECT_EQ(first.color_table_signature, first.layer_descriptors.color_table);
    for (const auto& [name, bytes] : signatures(first)) {
        // Only the layers must be non-empty; a row signature may well be empty, as for the text
        // runs of a row without cells.
        if (name.find('.') == std::string::npos) {
            EXPECT_FALSE(bytes.isEmpty()) << name;
        }
    }
}

TEST(Render_signatures, cell_metrics_change_the_metrics_and_every_layer_with_geometry)
{
    const Terminal_render_snapshot snapshot = fixture_snapshot();
    const std::set<std::string> names = changed(build(snapshot), build(snapshot, { 9, 18, 13, 5 }));
    // Rows 1 and 3 hold no cells, so only their overlays follow the cell size. The preedit and
    // hyperlinks layers are absent from the set: their bytes do not depend on the metrics.
    const std::set<std::string> expected { "metrics", "text_runs", "backgrounds", "graphics",
        "decorations", "cursor_text", "overlays", "row0.text_runs", "row0.backgrounds",
        "row0.graphics", "row0.decorations", "row1.overlays", "row2.text_runs", "row2.decorations",
        "row2.cursors", "row2.overlays", "row3.overlays" };
    // The clear rect spans the viewport whatever the cells: rows holding nothing else keep
    // their background signatures.
    EXPECT_EQ(names, expected);
}

TEST(Render_signatures, the_blink_phase_changes_only_the_cursor)
{
    const Terminal_render_snapshot snapshot = fixture_snapshot();
    const Terminal_render_frame shown = build(snapshot, k_metrics, true);
    const Terminal_render_frame hidden = build(snapshot, k_metrics, false);
    // The ordinary text runs of row 2 keep their signature: the phase only adds or drops the text
    // drawn for the cursor.
    EXPECT_EQ(changed(shown, hidden), (std::set<std::string> { "cursor_text", "row2.cursors" }));
    EXPECT_FALSE(shown.cursor_text_runs.empty());
    EXPECT_TRUE(hidden.cursor_text_runs.empty());
}

TEST(Render_signatures, a_hyperlink_changes_its_cell_run_and_row)
{
    const Terminal_render_snapshot plain = fixture_snapshot();
    Terminal_render_snapshot linked = plain;
    // The first cell is the "h" at row 0, column 0; id 7 matches the fixture's metadata, without
    // which the check below would report invalid_hyperlinks.
    linked.cells.front().hyperlink_id = 7;
    ASSERT_EQ(validate_render_snapshot(linked), Terminal_render_snapshot_defect::none);
    const Terminal_render_frame before = build(plain);
    const Terminal_render_frame after = build(linked);
    EXPECT_EQ(changed(before, after),
        (std::set<std::string> {
            "text_runs", "hyperlinks", "row0.content", "row0.text_runs", "row0.hyperlinks" }));

    // Without underline_hyperlinks the row signature starts with a 0 byte, then the run's
    // column and id.
    QByteArray expected(1, '\0');
    const std::int32_t column = 0;
    const std::uint32_t id = 7;
    // Both numbers go in as four raw bytes in the machine's own order, which makes the expected
    // signature 1 + 4 + 4 = 9 bytes long.
    expected.append(reinterpret_cast<const char*>(&column), 4);
    expected.append(reinterpret_cast<const char*>(&id), 4);
    EXPECT_EQ(after.row_descriptors[0].hyperlinks, expected);
    EXPECT_EQ(before.row_descriptors[0].hyperlinks, QByteArray(1, '\0'));

    Terminal_render_options underlined;
    underlined.underline_hyperlinks = true;
    // Both sides hold the link, so only the option differs. Its byte leads the hyperlink signature
    // of every row, hence all four rows change, while the underline itself touches the decorations
    // of row 0 alone.
    EXPECT_EQ(changed(after, build(linked, k_metrics, true, underlined)),
        (std::set<std::string> { "options", "hyperlinks", "decorations", "row0.decorations",
            "row0.hyperlinks", "row1.hyperlinks", "row2.hyperlinks", "row3.hyperlinks" }));
}

TEST(Render_signatures, switches_decide_what_is_described)
{
    const Terminal_render_snapshot snapshot = fixture_snapshot();
    const Terminal_render_frame frame = build(snapshot, k_metrics, true, {}, { false, false });
    EXPECT_EQ(frame.layer_descriptor_count, 5U);
    EXPECT_TRUE(frame.row_descriptors.empty());
    EXPECT_EQ(frame.row_descriptor_count, 0);
    const Terminal_render_layer_descriptors& l = frame.layer_descriptors;
    for (const QByteArray* empty : { &l.text_runs, &l.backgrounds, &l.graphics, &l.decorations,
             &l.cursor_text, &l.overlays, &l.preedit, &l.hyperlinks })
        EXPECT_TRUE(empty->isEmpty());
    // Binding a reference to a member of the temporary frame keeps the whole frame alive until the
    // end of the test.
    const Terminal_render_layer_descriptors& full = build(snapshot).layer_descriptors;
    EXPECT_EQ(l.viewport_overlay, full.viewport_overlay);
    EXPECT_EQ(l.color_table, full.color_table);
    EXPECT_EQ(l.reverse_video, full.reverse_video);
    EXPECT_EQ(l.options, full.options);
    EXPECT_EQ(l.metrics, full.metrics);
    double metrics[4];
    // Four doubles of 8 bytes each. The assertion stops the test before the copy below could read
    // past a shorter array.
    ASSERT_EQ(l.metrics.size(), 32);
    std::memcpy(metrics, l.metrics.constData(), sizeof metrics);
    EXPECT_EQ(metrics[0], 8);
    EXPECT_EQ(metrics[3], 4);
    EXPECT_EQ(l.reverse_video, QByteArray(1, '\0'));
    // Rows only, without all layers.
    EXPECT_EQ(build(snapshot, k_metrics, true, {}, { true, false }).row_descriptor_count, 4);
}

TEST(Render_signatures, an_element_is_described_in_every_row_it_covers)
{
    const Terminal_render_snapshot snapshot = fixture_snapshot();
    Terminal_render_frame frame;
    frame.grid_size = { 4, 10 };
    frame.cell_metrics = k_metrics;
    frame.dirty_row_ranges = snapshot.dirty_row_ranges;
    // With cells 16 high, the rects span y 8 to 40, nothing at y 48, and y -40 to -32. The second
    // would fall in row 3 if its empty height counted.
    frame.background_rects = { { QRectF(0, 8, 8, 32), Qt::red, false },
        { QRectF(0, 48, 8, 0), Qt::blue, false }, { QRectF(0, -40, 8, 8), Qt::blue, false } };
    // The row list is out of order, names row 1 twice and holds -2 and 9, which lie outside the
    // grid. Four descriptors must still come out, one per row from 0 to 3.
    build_terminal_render_signatures(
        frame, snapshot, {}, {}, { 3, 1, 1, -2, 9, 0, 2 }, true, false);
    ASSERT_EQ(frame.row_descriptors.size(), 4U);
    QByteArray rect;
    Terminal_signature_writer writer(rect);
    for (const double value : { 0.0, 8.0, 8.0, 32.0 })
        writer.f64(value);
    // Each covered row repeats the whole rect, not the part inside that row, so one expected byte
    // string serves all three.
    writer.color(Qt::red);
    writer.u8(0);
    // From y 8 to 40: rows 0, 1 and 2 (floor 0.5, ceil 2.5); the empty rect and the one above
    // the grid nowhere.
    EXPECT_EQ(frame.row_descriptors[0].backgrounds, rect);
    EXPECT_EQ(frame.row_descriptors[1].backgrounds, rect);
    EXPECT_EQ(frame.row_descriptors[2].backgrounds, rect);
    EXPECT_TRUE(frame.row_descriptors[3].backgrounds.isEmpty());
    for (int row = 0; row < 4; ++row)
        EXPECT_EQ(frame.row_descriptors[static_cast<std::size_t>(row)].row, row);
}

TEST(Render_signatures, row_content_follows_cells_provenance_and_dirtiness)
{
    const Terminal_render_snapshot snapshot = fixture_snapshot();
    Terminal_render_snapshot other = snapshot;
    // Row 3 has no cells, so its content signature must take in the provenance of the line it
    // shows, not just the cells.
    other.visible_line_provenance[3].generation += 1;
    EXPECT_EQ(changed(build(snapshot), build(other)), (std::set<std::string> { "row3.content" }));
    Terminal_render_snapshot partly_dirty = snapshot;
    // A range is a first row and a count, so only row 1 stays dirty. Rows 0, 2 and 3 turn clean
    // and change; row 1 is dirty in both frames and keeps its bytes.
    partly_dirty.dirty_row_ranges = { { 1, 1 } };
    EXPECT_EQ(changed(build(snapshot), build(partly_dirty)),
        (std::set<std::string> { "row0.content", "row2.content", "row3.content" }));
}

} // namespace
