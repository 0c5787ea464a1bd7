// The glyph pass over render frames: the ASCII table and its probe, shaped runs and their cache,
// colour emoji, fallback faces, clipping, oversized glyphs against a full atlas, and the
// dirty-row helpers.
#include "glyph_test_support.h"
#include "kzr_terminal/internal/glyph_pass.h"
#include "kzr_terminal/internal/terminal_cell_metrics.h"

#include <cstring>
#include <gtest/gtest.h>
#include <set>
#include <string>
#include <vector>

namespace {

using namespace kzr_terminal;
using namespace kzr_terminal::internal;
using namespace kzr_terminal::test;

// Counts UTF-16 units other than spaces, which equals the expected glyph instances when each unit
// gets one glyph of its own. "a->b => c != d" has 14 units and 4 spaces, so it gives 10. A
// surrogate pair would count as two, so this suits the ASCII lines it is used on.
int inked_units(const std::vector<QString>& lines)
{
    int count = 0;
    for (const QString& line : lines)
        count += static_cast<int>(line.size() - line.count(QLatin1Char(' ')));
    return count;
}

// Oversized glyphs are left out of this check on purpose: a frame that skips one still counts as
// built, which the mend tests depend on.
bool failed(const Qsg_atlas_frame_build_summary& summary)
{
    return summary.unrasterisable_glyph_instances > 0 || summary.atlas_insert_failures > 0
        || summary.failed_glyph_instances > 0;
}

// The instance stores x, y, width and height, not two corners, in item units rather than physical
// pixels.
QRectF rect_of(const Qsg_atlas_glyph_instance& instance)
{
    return QRectF(instance.rect[0], instance.rect[1], instance.rect[2], instance.rect[3]);
}

struct Named_font {
    const char* name;
    QFont font;
};

std::vector<Named_font> terminal_faces()
{
    return { { "DejaVu Sans Mono", dejavu_font(16) },
        { "shipped face", internal::kzr_terminal_font(QString(), 16, 96) } };
}

TEST(Glyph_pass_table, ascii_lines_come_from_the_table_and_a_second_pass_does_no_font_work)
{
    // The lines mix leading spaces, repeated letters, brackets and pairs such as "->", "=>" and
    // "!=" that a joining font could merge, so the one-glyph-per-unit counts below also show that
    // nothing was joined.
    const std::vector<QString> lines { QStringLiteral("hello, world!"),
        QStringLiteral("  x = y + 1;"), QStringLiteral("{[()]} ~`|\\ \"'?"),
        QStringLiteral("a->b => c != d") };
    for (const Named_font& face : terminal_faces()) {
        SCOPED_TRACE(face.name);
        // A new rig for each face starts with an empty atlas and no probe result, which the
        // first-pass counts below rely on.
        Glyph_rig rig(face.font);
        const Terminal_render_frame frame = rig.frame_of(text_frame(5, 30, lines));
        // One run per line is needed before the row check, where the index of a line doubles as
        // its row.
        ASSERT_EQ(frame.text_runs.size(), lines.size());

        const Qsg_atlas_prepare_result first = rig.pass(frame);
        ASSERT_FALSE(failed(first.build_summary));
        const Qsg_atlas_producer_summary& p1 = first.producer_summary;
        EXPECT_EQ(p1.runs, 4);
        EXPECT_EQ(p1.cell_stable_candidates, 4);
        EXPECT_EQ(p1.table_runs, 4);
        EXPECT_EQ(p1.completed_table_runs, 4);
        EXPECT_EQ(p1.table_fallbacks, 0);
        // The two probes are the only shaping.
        EXPECT_EQ(p1.shaping_calls, 2);
        EXPECT_EQ(p1.cache_lookups, 0);
        EXPECT_EQ(rig.text_range.count, inked_units(lines));
        // The atlas keeps one tile per glyph however often it is drawn: "hello" needs four tiles
        // for five instances. Rasterisations are therefore compared with the distinct characters
        // across the four lines, and instances with the full inked count.
        std::set<QChar> distinct;
        for (const QString& line : lines)
            for (const QChar c : line)
                if (c != QLatin1Char(' '))
                    distinct.insert(c);
        EXPECT_EQ(first.rasterised_glyphs, static_cast<int>(distinct.size()));
        // The counters by kind sit one above the value stored in atlas_info[0]: plain masks are 0
        // there and counted at [1], colour images are 3 and counted at [4].
        EXPECT_EQ(first.build_summary.glyph_instances_by_kind[1], inked_units(lines));
        EXPECT_EQ(first.build_summary.off_grid_pens, 0);
        EXPECT_EQ(first.used_face_ids.size(), 1U);
        EXPECT_TRUE(first.used_face_ids.contains(first.face_id));
        EXPECT_TRUE(first.fallback_face_ids.empty());
        // This has to be a copy, because the second pass rewrites the node's vector and a
        // reference would end up compared with itself.
        const std::vector<Qsg_atlas_glyph_instance> first_instances = rig.node.raw_glyph_instances;
        // The row list runs parallel to the instances, one entry for each. The first line has 13
        // units and one space, so the list opens with twelve zeros, followed by the ones of the
        // next line.
        std::vector<std::int32_t> expected_rows;
        for (std::size_t row = 0; row < lines.size(); ++row)
            expected_rows.insert(expected_rows.end(),
                static_cast<std::size_t>(inked_units({ lines[row] })),
                static_cast<std::int32_t>(row));
        EXPECT_EQ(rig.node.raw_glyph_instance_rows, expected_rows);

        const Qsg_atlas_prepare_result second = rig.pass(frame);
        EXPECT_EQ(second.producer_summary.shaping_calls, 0);
        EXPECT_EQ(second.render_summary.shaping_calls, 0);
        EXPECT_EQ(second.producer_summary.rasterisation_requests, 0);
        EXPECT_EQ(second.rasterised_glyphs, 0);
        // This counts instances, not distinct glyphs, so it matches the full inked count although
        // nothing was rasterised.
        EXPECT_EQ(second.producer_summary.glyphs_drawn_without_rasterising, inked_units(lines));
        EXPECT_EQ(rig.node.warm_lazy_block.rasterisations, 0);
        // The sizes must agree before the memcmp, which reads as many bytes from the second buffer
        // as the first one holds.
        ASSERT_EQ(rig.node.raw_glyph_instances.size(), first_instances.size());
        EXPECT_EQ(std::memcmp(rig.node.raw_glyph_instances.data(), first_instances.data(),
                      first_instances.size() * sizeof(Qsg_atlas_glyph_instance)),
            0);
    }
}

TEST(Glyph_pass_table, glyphs_sit_on_their_cells_with_the_run_colour_at_the_opacity)
{
    // The second argument is the device pixel ratio. At 2, each item unit spans two physical
    // pixels, which is where the factors of 2 below come from.
    Glyph_rig rig(dejavu_font(16), 2);
    rig.opacity = 0.5;
    const Terminal_render_frame frame = rig.frame_of(text_frame(2, 10, { QStringLiteral("a a") }));
    rig.pass(frame);
    ASSERT_EQ(rig.node.raw_glyph_instances.size(), 2U);
    const Qsg_atlas_glyph_instance& left = rig.node.raw_glyph_instances[0];
    const Qsg_atlas_glyph_instance& right = rig.node.raw_glyph_instances[1];
    // The space between the letters draws nothing but still takes its cell, so the second "a"
    // lands two cells to the right.
    EXPECT_FLOAT_EQ(right.rect[0] - left.rect[0], static_cast<float>(2 * rig.metrics().cell_width));
    EXPECT_EQ(std::memcmp(left.texture_rect, right.texture_rect, sizeof(left.texture_rect)), 0);
    // Physical pixels: whole numbers at twice the item units.
    EXPECT_FLOAT_EQ(left.rect[0] * 2, std::round(left.rect[0] * 2));
    const Glyph_atlas_cache_stats stats = rig.node.committed_atlas_cache.stats();
    // The texture rect is a fraction of the page, so multiplying by the page width gives the tile
    // width in physical pixels. It must equal the drawn width times the ratio, otherwise the tile
    // would be scaled on screen.
    EXPECT_FLOAT_EQ(
        left.texture_rect[2] * static_cast<float>(stats.page_size.width()), left.rect[2] * 2);
    // The opacity goes through an 8-bit alpha: 0.5 * 255 is 127.5, which rounds to 128, so the
    // result is slightly above one half.
    EXPECT_FLOAT_EQ(left.color[3], 128.0F / 255.0F);
    EXPECT_EQ(left.atlas_info[0], 0);
    EXPECT_EQ(left.atlas_info[1], 0);
}

TEST(Glyph_pass_shaping, underlined_and_accented_runs_are_shaped)
{
    Glyph_rig rig(dejavu_font(16));
    Terminal_canvas_frame canvas = text_frame(3, 20, {});
    canvas.styles.push_back({ 0xFFFFFFFF, 0xFF000000, k_style_underline });
    canvas.cells.push_back({ 0, 0, 3, 1, QStringLiteral("abc") });
    canvas.cells.push_back({ 1, 0, 4, 0, QStringLiteral("caf\u00e9") });
    const Terminal_render_frame frame = rig.frame_of(canvas);
    ASSERT_EQ(frame.text_runs.size(), 2U);
    const Qsg_atlas_prepare_result result = rig.pass(frame);
    ASSERT_FALSE(failed(result.build_summary));
    const Qsg_atlas_producer_summary& p = result.producer_summary;
    // With no candidate for the table the ASCII probe is not needed either, so the two shaping
    // calls below are the runs themselves. The probe would have added two more.
    EXPECT_EQ(p.cell_stable_candidates, 0);
    EXPECT_EQ(p.table_runs, 0);
    EXPECT_EQ(p.shaping_calls, 2);
    EXPECT_EQ(result.render_summary.shaping_calls, 2);
    EXPECT_EQ(p.non_ascii_runs, 1);
    // Three glyphs for the underlined word and four for the accented one, so the accented letter
    // arrives as a single glyph, not as a letter plus a mark.
    EXPECT_EQ(p.shaped_glyph_records, 7);
    EXPECT_EQ(result.render_summary.shaped_glyph_records, 7);
    EXPECT_EQ(p.rasterisation_requests, 7);
    EXPECT_EQ(result.build_summary.emoji_runs, 0);
    EXPECT_EQ(rig.text_range.count, 7);
    // Without a provenance identity nothing is cached.
    EXPECT_EQ(p.cache_lookups, 0);
    EXPECT_TRUE(rig.node.shaped_run_cache.empty());
}

TEST(Glyph_pass_shaping, an_emoji_asks_colour_for_its_own_cluster_only)
{
    Glyph_rig rig(dejavu_font(16), 2);
    Terminal_canvas_frame canvas = text_frame(2, 10, {});
    // The text is four UTF-16 units but three clusters, and it covers four cells because the emoji
    // is two cells wide.
    canvas.cells.push_back({ 0, 0, 4, 0, QStringLiteral("a\U0001F642b") });
    const Terminal_render_frame frame = rig.frame_of(canvas);
    ASSERT_EQ(frame.text_runs.size(), 1U);
    const Qsg_atlas_prepare_result result = rig.pass(frame);
    ASSERT_FALSE(failed(result.build_summary));
    EXPECT_EQ(result.build_summary.emoji_runs, 1);
    EXPECT_EQ(result.producer_summary.non_ascii_runs, 1);
    // One check per cluster, not per unit: the surrogate pair is tested once.
    EXPECT_EQ(result.producer_summary.emoji_checks, 3);
    EXPECT_EQ(result.build_summary.glyph_instances_by_kind[4], 1);
    EXPECT_EQ(result.build_summary.glyph_instances_by_kind[1], 2);
    ASSERT_EQ(rig.node.raw_glyph_instances.size(), 3U);
    // Instances follow the order of the text, so index 1 is the emoji between the two letters.
    EXPECT_EQ(rig.node.raw_glyph_instances[1].atlas_info[0], 3);

    // The colour glyph is stored as a colour image from the emoji face's alpha map, at 32
    // physical pixels.
    int color_entries = 0;
    // The committed atlas also holds the mask tiles of "a" and "b", so entries that are not colour
    // images are skipped before the key and size are checked.
    for (const auto& [key, entry] : rig.node.committed_atlas_cache.storage()->entries) {
        if (key.coverage_kind != Glyph_coverage_kind::color_image)
            continue;
        ++color_entries;
        EXPECT_EQ(key.presentation, Glyph_image_presentation::color);
        EXPECT_TRUE(key.face_id.startsWith(QStringLiteral("Noto Color Emoji\n")));
        EXPECT_EQ(entry.slot.rect.size(), QSize(34, 32));
    }
    EXPECT_EQ(color_entries, 1);
    bool emoji_face = false;
    // A face id starts with the family name and a line break. Including the break in the prefix
    // matches the whole family name and not a longer one that begins the same way.
    for (const QString& face : result.fallback_face_ids)
        emoji_face = emoji_face || face.startsWith(QStringLiteral("Noto Color Emoji\n"));
    EXPECT_TRUE(emoji_face);
}

TEST(Glyph_pass_shaping, cjk_comes_from_a_fallback_face)
{
    Glyph_rig rig(dejavu_font(16));
    Terminal_canvas_frame canvas = text_frame(2, 10, {});
    canvas.cells.push_back({ 0, 0, 4, 0, QStringLiteral("\u4e2d\u6587") });
    const Qsg_atlas_prepare_result result = rig.pass(rig.frame_of(canvas));
    ASSERT_FALSE(failed(result.build_summary));
    EXPECT_EQ(rig.text_range.count, 2);
    // Both characters come from the same face, and the ids form a set, so two glyphs leave one
    // entry.
    ASSERT_EQ(result.fallback_face_ids.size(), 1U);
    EXPECT_TRUE(
        result.fallback_face_ids.begin()->startsWith(QStringLiteral("WenQuanYi Micro Hei")));
    EXPECT_TRUE(result.used_face_ids.contains(*result.fallback_face_ids.begin()));
    // The frame's own face supplied no glyph here, so it must not be reported as used.
    EXPECT_FALSE(result.used_face_ids.contains(result.face_id));
}

TEST(Glyph_pass_cache, a_run_seen_before_is_redrawn_moved_by_its_baseline_step)
{
    Glyph_rig rig(dejavu_font(16));
    // Every row carries a provenance identity and a wide character at column 10.
    const Terminal_render_frame frame = rig.frame_of(content_tail_frame());
    // Indices are kept instead of the runs themselves, because the rows are looked up again later
    // to work out the expected vertical distances.
    std::vector<std::size_t> cjk_runs;
    for (std::size_t k = 0; k < frame.text_runs.size(); ++k) {
        if (frame.text_runs[k].text == QStringLiteral("\u4e2d")) {
            ASSERT_NE(frame.text_runs[k].identity, 0U);
            cjk_runs.push_back(k);
        }
    }
    // Three runs give at least two hits to compare with the one that was stored.
    ASSERT_GE(cjk_runs.size(), 3U);
    // The copy under the cursor is clipped, so it is cached as well, under its own mode.
    ASSERT_EQ(frame.cursor_text_runs.size(), 1U);
    ASSERT_NE(frame.cursor_text_runs[0].identity, 0U);

    const Qsg_atlas_prepare_result result = rig.pass(frame);
    ASSERT_FALSE(failed(result.build_summary));
    const Qsg_atlas_producer_summary& p = result.producer_summary;
    EXPECT_EQ(p.cache_stores, 2);
    // The first wide run misses and is stored, and each later one hits. The cursor copy has its
    // own key and misses too, which makes the two misses and two stores. With three rows that is
    // four lookups: two misses and two hits.
    EXPECT_EQ(p.cache_hits, static_cast<int>(cjk_runs.size()) - 1);
    EXPECT_EQ(p.cache_misses, 2);
    ASSERT_EQ(rig.node.shaped_run_cache.size(), 2U);
    // A hit has to refresh the entry's age as well as a store does, so both entries carry the
    // current frame number.
    for (const auto& [key, entry] : rig.node.shaped_run_cache)
        EXPECT_EQ(entry.last_used, rig.node.frame_counter);

    // The CJK glyph of each row: same x, y one cell height per row.
    std::vector<QRectF> rects;
    for (std::size_t i = 0; i < rig.node.raw_glyph_instances.size(); ++i) {
        const QRectF rect = rect_of(rig.node.raw_glyph_instances[i]);
        // Picks the glyph by position: anything whose left edge is within one cell of column 10.
        // The tolerance allows for the glyph's side bearing.
        if (std::abs(rect.x() - 10 * rig.metrics().cell_width) < rig.metrics().cell_width)
            rects.push_back(rect);
    }
    ASSERT_EQ(rects.size(), cjk_runs.size());
    for (std::size_t i = 1; i < rects.size(); ++i) {
        // The distance is taken from the run's row number and not from the loop index, so the
        // check also holds if the rows are not adjacent.
        const int rows = frame.text_runs[cjk_runs[i]].row - frame.text_runs[cjk_runs[0]].row;
        EXPECT_DOUBLE_EQ(rects[i].x(), rects[0].x());
        EXPECT_NEAR(rects[i].y() - rects[0].y(), rows * rig.metrics().cell_height, 1e-4);
        EXPECT_DOUBLE_EQ(rects[i].height(), rects[0].height());
    }

    // The next pass hits the cache for every one of them and shapes only what has no identity.
    const Qsg_atlas_prepare_result again = rig.pass(frame);
    // The extra hit is the cursor copy, which was stored by the first pass.
    EXPECT_EQ(again.producer_summary.cache_hits, static_cast<int>(cjk_runs.size()) + 1);
    EXPECT_EQ(again.producer_summary.cache_misses, 0);
    EXPECT_EQ(again.rasterised_glyphs, 0);
}

TEST(Glyph_pass_clip, the_cursor_copy_draws_only_its_cell)
{
    Glyph_rig rig(pixel_font(fixture_font_family(), 16));
    Terminal_canvas_frame canvas = text_frame(2, 10, { QStringLiteral("abcd") });
    // The cursor stands on column 1, over the "b", so the run is drawn once in full and once more
    // clipped to that cell.
    canvas.cursor = { 0, 1, 0, true, false };
    const Terminal_render_frame frame = rig.frame_of(canvas);
    ASSERT_EQ(frame.cursor_text_runs.size(), 1U);
    const terminal_render_clip_t clip = frame.cursor_text_runs[0].clip_rect;
    rig.pass(frame);
    EXPECT_EQ(rig.text_range.count, 4);
    ASSERT_EQ(rig.cursor_range.count, 1);
    // Text and cursor instances share one vector, and each range gives its first index and count
    // in it.
    const Qsg_atlas_glyph_instance& copy =
        rig.node.raw_glyph_instances[static_cast<std::size_t>(rig.cursor_range.first)];
    const QRectF drawn = rect_of(copy);
    EXPECT_GE(drawn.left(), clip.x);
    EXPECT_LE(drawn.right(), clip.x + clip.width);
    // The same glyph as the text run's second one.
    const Qsg_atlas_glyph_instance& text = rig.node.raw_glyph_instances[1];
    // The rects are equal because this glyph already fits in its cell, so the clip removes nothing
    // from it.
    EXPECT_EQ(rect_of(text), drawn);
    EXPECT_EQ(rig.node.raw_glyph_instance_rows.size(), 5U);

    // Over a space, the neighbours' glyphs do not reach into the clip: no instance, no row.
    Terminal_canvas_frame spaced = text_frame(2, 10, { QStringLiteral("a b") });
    spaced.cursor = { 0, 1, 0, true, false };
    const Terminal_render_frame spaced_frame = rig.frame_of(spaced);
    ASSERT_EQ(spaced_frame.cursor_text_runs.size(), 1U);
    rig.pass(spaced_frame);
    EXPECT_EQ(rig.text_range.count, 2);
    EXPECT_EQ(rig.cursor_range.count, 0);
    EXPECT_EQ(rig.node.raw_glyph_instance_rows.size(), 2U);
}

TEST(Glyph_pass_clip, a_clip_cuts_the_texture_rect_in_proportion)
{
    Glyph_rig rig(dejavu_font(16));
    Terminal_render_text_run run;
    run.row = 0;
    // The clip is half as wide as the 10-pixel tile and far taller than its 8 pixels, so just the
    // width is cut.
    run.clip_rect = { 0, 0, 5, 100 };
    Glyph_atlas_slot slot;
    slot.page = 2;
    slot.rect = QRect(20, 40, 10, 8);
    slot.coverage_kind = Glyph_coverage_kind::lcd_bgr_mask;
    rig.node.row_count = 1;
    Qsg_atlas_prepare_result result;
    const float color[4] = { 1, 1, 1, 1 };
    // The last two arguments are the inverse page size, here 100 by 80. The tile at (20, 40)
    // starts at 20/100 = 0.2 and 40/80 = 0.5. Its full width would be 0.1, the clip halves that to
    // 0.05, and the height stays 8/80 = 0.1.
    qsg_atlas_append_glyph_instance(
        rig.node, slot, run, color, result, false, false, 0, 0, 1, 1.0 / 100, 1.0 / 80);
    ASSERT_EQ(rig.node.raw_glyph_instances.size(), 1U);
    const Qsg_atlas_glyph_instance& instance = rig.node.raw_glyph_instances[0];
    EXPECT_EQ(rect_of(instance), QRectF(0, 0, 5, 8));
    EXPECT_FLOAT_EQ(instance.texture_rect[0], 0.2F);
    EXPECT_FLOAT_EQ(instance.texture_rect[1], 0.5F);
    EXPECT_FLOAT_EQ(instance.texture_rect[2], 0.05F);
    EXPECT_FLOAT_EQ(instance.texture_rect[3], 0.1F);
    EXPECT_EQ(instance.atlas_info[0], 2);
    EXPECT_EQ(instance.atlas_info[1], 2);
    EXPECT_EQ(result.build_summary.largest_glyph_page, 2);
    EXPECT_EQ(result.build_summary.glyph_instances_by_kind[3], 1);
    EXPECT_EQ(rig.node.raw_glyph_instance_rows, std::vector<std::int32_t> { 0 });

    // Off the grid pens are counted and snapped; rows outside the grid are -2.
    run.row = 4;
    // The second flag is now set and the pen is at 0.3, which is counted as off the grid and
    // snapped to 0. The node has one row, so row 4 lies outside it.
    qsg_atlas_append_glyph_instance(
        rig.node, slot, run, color, result, false, true, 0.3, 0, 1, 1.0 / 100, 1.0 / 80);
    EXPECT_EQ(result.build_summary.off_grid_pens, 1);
    EXPECT_EQ(rig.node.raw_glyph_instances[1].rect[0], 0);
    EXPECT_EQ(rig.node.raw_glyph_instance_rows.back(), -2);
}

TEST(Glyph_pass_probe, a_font_that_joins_characters_sends_every_candidate_to_shaping)
{
    Glyph_rig rig(pixel_font(fixture_font_family(), 16));
    const terminal_cell_metrics_t metrics = rig.metrics();
    const QFont layout = qsg_atlas_cell_stable_ascii_layout_font(rig.node.current_frame.font);
    Terminal_render_text_run probe;
    probe.text = qsg_atlas_ascii_probe_text();
    // The probe text is the 95 printable ASCII characters in order, one cell each, so the first
    // table slot is the space.
    probe.rect = QRectF(0, 0, 95 * metrics.cell_width, metrics.cell_height);
    probe.baseline_origin = QPointF(0, metrics.ascent);
    Qsg_atlas_ascii_table table;
    ASSERT_TRUE(qsg_atlas_ascii_probe_fill_table(
        qsg_atlas_shape_text_run(probe, layout, metrics, 1, -1, false), metrics, table));
    // Starts at 1 because slot 0 is the space, the one character expected to have no ink.
    for (std::size_t i = 1; i < table.size(); ++i)
        EXPECT_TRUE(table[i].has_ink) << i;
    EXPECT_FALSE(table[0].has_ink);

    // The ligature text shaped as the font would join it: "->" becomes one glyph.
    probe.text = qsg_atlas_ascii_ligature_probe_text();
    probe.rect.setWidth(115 * metrics.cell_width);
    const Qsg_atlas_shaped_text_run_result joined =
        qsg_atlas_shape_text_run(probe, rig.node.current_frame.font, metrics, 1, -1, false);
    // The text has 115 units, and a single joined pair leaves 114 glyph records. The check that
    // follows needs a glyph for each unit in its own cell, so it reports the font as not stable.
    EXPECT_EQ(joined.records.size(), 114U);
    const bool stable = qsg_atlas_ascii_probe_check_ligatures(joined, metrics, table);
    EXPECT_FALSE(stable);
    // Under the layout font every unit keeps its own glyph.
    EXPECT_TRUE(qsg_atlas_ascii_probe_check_ligatures(
        qsg_atlas_shape_text_run(probe, layout, metrics, 1, -1, false), metrics, table));

    // A node whose probe found the font joining characters.
    rig.node.ascii_table = table;
    // The seeded probe carries the current epoch, layout font key, ratio and metrics, so the pass
    // accepts it and does not probe again. The two shaping calls counted below are therefore the
    // two runs falling back from the table.
    rig.node.ascii_probe = { true, rig.node.current_frame.atlas_epoch, layout.key(), 1, metrics,
        stable };
    const std::vector<QString> lines { QStringLiteral("a->b"), QStringLiteral("x == y") };
    const Qsg_atlas_prepare_result result = rig.pass(rig.frame_of(text_frame(3, 10, lines)));
    ASSERT_FALSE(failed(result.build_summary));
    EXPECT_EQ(result.producer_summary.cell_stable_candidates, 2);
    EXPECT_EQ(result.producer_summary.table_fallbacks, 2);
    EXPECT_EQ(result.producer_summary.table_runs, 0);
    EXPECT_EQ(result.producer_summary.shaping_calls, 2);
    // Shaped with the frame font, the arrow is one glyph.
    EXPECT_EQ(rig.text_range.count, inked_units(lines) - 1);
}

TEST(Glyph_pass_probe, a_changed_font_probes_again_once_per_preparation)
{
    Glyph_rig rig(dejavu_font(16));
    const Terminal_render_frame frame =
        rig.frame_of(text_frame(3, 10, { QStringLiteral("ab"), QStringLiteral("cd") }));
    EXPECT_EQ(rig.pass(frame).producer_summary.shaping_calls, 2);
    EXPECT_TRUE(rig.node.ascii_probe.cell_stable);
    EXPECT_EQ(rig.pass(frame).producer_summary.shaping_calls, 0);
    // Just the epoch changes, not the font. That is enough to make both the probe and the tiles of
    // the earlier epoch stale, so the four letters are rasterised again.
    rig.node.current_frame.atlas_epoch = 2;
    const Qsg_atlas_prepare_result result = rig.pass(frame);
    // The frame has two runs but the probe's two shapings happen once; probing for each run would
    // give four.
    EXPECT_EQ(result.producer_summary.shaping_calls, 2);
    EXPECT_EQ(result.rasterised_glyphs, 4);
    EXPECT_EQ(rig.node.ascii_probe.epoch, 2U);
}

TEST(Glyph_pass_mend, an_oversized_glyph_is_left_out_without_failing_the_frame)
{
    Glyph_rig rig(pixel_font(fixture_font_family(), 32));
    ASSERT_EQ(rig.page_size(), QSize(256, 256));
    Terminal_canvas_frame canvas = text_frame(2, 10, {});
    // The private-use character is the glyph that is too large. It sits between ordinary letters
    // to show that its neighbours on both sides are still drawn.
    canvas.cells.push_back({ 0, 0, 4, 0, QStringLiteral("ab\ue000c") });
    const Terminal_render_frame frame = rig.frame_of(canvas);
    ASSERT_EQ(frame.text_runs.size(), 1U);

    const Qsg_atlas_prepare_result first = rig.pass(frame);
    EXPECT_FALSE(failed(first.build_summary));
    EXPECT_EQ(first.build_summary.oversized_glyph_instances, 1);
    EXPECT_EQ(first.build_summary.glyph_miss_cause, Qsg_atlas_glyph_miss_cause::none);
    ASSERT_TRUE(first.build_summary.has_oversized_glyph_diagnostic);
    // A tile of 254 pixels already fills a 256-pixel page, as the next test uses, so anything
    // wider cannot fit even on an empty page.
    EXPECT_GT(first.build_summary.oversized_tile_size.width(), 254);
    // The diagnostic points at the unit in the run's text: "a" is 0, "b" is 1, the oversized one
    // 2.
    EXPECT_EQ(first.build_summary.oversized_glyph_diagnostic.string_start, 2);
    EXPECT_EQ(rig.text_range.count, 3);
    // The key goes to the oversized set and not to the rejected one, which keeps a glyph that can
    // never fit apart from one that failed for another reason.
    EXPECT_EQ(rig.node.oversized_raster_keys.size(), 1U);
    EXPECT_TRUE(rig.node.rejected_raster_keys.empty());

    // Remembered: the next frame counts it again without drawing it.
    const Qsg_atlas_prepare_result second = rig.pass(frame);
    EXPECT_FALSE(failed(second.build_summary));
    EXPECT_EQ(second.build_summary.oversized_glyph_instances, 1);
    EXPECT_EQ(rig.node.warm_lazy_block.rasterisations, 0);
    EXPECT_EQ(rig.text_range.count, 3);
}

TEST(Glyph_pass_mend, a_full_atlas_still_fails_with_insert_failures)
{
    Glyph_rig rig(pixel_font(fixture_font_family(), 32));
    rig.max_pages = 1;
    const Terminal_render_frame frame = rig.frame_of(text_frame(2, 10, { QStringLiteral("abc") }));
    // Takes up the single allowed page with one tile before the letters are inserted. The glyph
    // index is far from those of the letters, so the key does not match one of them. Pixels are
    // four bytes each even for a grayscale mask, hence the stride of 4 * 254.
    const auto fill = [](Glyph_atlas_cache& atlas) {
        Glyph_rgba_tile tile;
        tile.coverage_kind = Glyph_coverage_kind::grayscale_mask;
        tile.size = QSize(254, 254);
        tile.stride = 4 * 254;
        tile.pixels = QByteArray(4 * 254 * 254, '\0');
        Glyph_atlas_cache_key key;
        key.glyph_index = 99999;
        ASSERT_TRUE(atlas.insert_or_get(key, tile, QPoint()).is_valid());
    };
    const Qsg_atlas_prepare_result result = rig.pass(frame, fill);
    const Qsg_atlas_frame_build_summary& summary = result.build_summary;
    EXPECT_EQ(summary.glyph_miss_cause, Qsg_atlas_glyph_miss_cause::atlas_insert_failed);
    // One failure for each of the three letters. They would fit on an empty page, so they count as
    // insert failures and not as oversized, and the frame fails.
    EXPECT_EQ(summary.atlas_insert_failures, 3);
    EXPECT_EQ(summary.failed_glyph_instances, 3);
    EXPECT_EQ(summary.oversized_glyph_instances, 0);
    EXPECT_EQ(summary.diagnostic_page_count, 1);
    EXPECT_EQ(summary.diagnostic_max_pages, 1);
    EXPECT_EQ(summary.diagnostic_page_size, QSize(256, 256));
    // All three letters fail, and the diagnostic keeps the first one, at index 0.
    EXPECT_EQ(summary.glyph_diagnostic.string_start, 0);
    EXPECT_EQ(rig.node.warm_lazy_block.atlas_insert_failures, 3);
    EXPECT_EQ(rig.text_range.count, 0);
}

TEST(Glyph_pass_helpers, dirty_rows_and_emoji_presentation)
{
    std::vector<std::int32_t> rows { 9 };
    // Rows are added after what the list already holds: { 2, 3 } is a start and a count and gives
    // 2, 3, 4. Ranges with a zero or negative count add nothing.
    append_dirty_range_rows(rows, { { 2, 3 }, { 3, 0 }, { 7, -1 } });
    EXPECT_EQ(rows, (std::vector<std::int32_t> { 9, 2, 3, 4 }));

    using Ranges = std::vector<Terminal_render_dirty_row_range>;
    const std::vector<std::int32_t> scattered { 5, 3, 4, 4, 9, -1, 12 };
    // The rows are sorted, duplicates merged and those outside 0 to 9 dropped, so -1 and 12
    // disappear. 3, 4 and 5 become one range of three, and 9 stands alone.
    EXPECT_EQ(compact_dirty_row_ranges(scattered, 10, false), (Ranges { { 3, 3 }, { 9, 1 } }));
    // The last argument asks for the full grid, which replaces the listed rows by one range. A
    // grid of zero rows still gives no range, even with the flag set.
    EXPECT_EQ(compact_dirty_row_ranges(scattered, 10, true), (Ranges { { 0, 10 } }));
    EXPECT_TRUE(compact_dirty_row_ranges(scattered, 0, true).empty());
    EXPECT_TRUE(compact_dirty_row_ranges({}, 10, false).empty());

    struct Case {
        QString text;
        bool emoji;
    };
    // The heart has a text form by default and counts as emoji only when the variation selector
    // U+FE0F follows it. An emoji at the end of other text is enough, and wide characters alone
    // are not.
    for (const Case& c : { Case { QStringLiteral("\U0001F642"), true },
             Case { QStringLiteral("ab\U0001F642"), true },
             Case { QStringLiteral("\u2764\ufe0f"), true },
             Case { QStringLiteral("\u2764"), false }, Case { QStringLiteral("\u4e2d"), false },
             Case { QStringLiteral("abc"), false }, Case { QString(), false } })
        EXPECT_EQ(qsg_atlas_text_has_emoji_presentation(c.text), c.emoji) << c.text.toStdString();
}

} // namespace
