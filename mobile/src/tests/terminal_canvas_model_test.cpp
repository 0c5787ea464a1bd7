/*
 * Tests the model that holds the terminal canvas of one followed session. Canvases go in through
 * set_canvas(), and the frame_changed signal together with the apply count tells whether the model
 * took or ignored them; the getters then show what it holds. Most inputs are one valid sample with
 * a single thing altered, so that a refusal can be traced to that change. The model judges an
 * offer against the canvas it already holds, which is why loops over cases either empty it first
 * or raise the revision each time.
 */
#include "companion/tests/canvas/canvas_frame_samples.h"
#include "mobile/src/corvantic_mobile_terminal_canvas_model.h"

#include <QSignalSpy>

#include <functional>
#include <gtest/gtest.h>
#include <memory>

namespace corvantic_mobile {
namespace {

using namespace Qt::StringLiterals;
using Model = Corvantic_mobile_terminal_canvas_model;
using corvantic::companion::Terminal_canvas_frame;
using corvantic::companion::Terminal_images;
using corvantic::companion::Terminal_images_status;
namespace samples = corvantic::companion::canvas_samples;

QString const followed = u"session-a"_s;

// Takes the frame by value, so a test can go on altering its own frame after sharing it without
// touching what the model was given.
std::shared_ptr<Terminal_canvas_frame const> shared(Terminal_canvas_frame frame)
{
    return std::make_shared<Terminal_canvas_frame const>(std::move(frame));
}

// The 24 × 80 screen with every optional record, as the followed session's canvas.
Mirrored_terminal_canvas canvas_of(
    std::shared_ptr<Terminal_canvas_frame const> frame, quint64 revision = 6)
{
    // The generations, surface, revision and epoch are all different numbers, so a getter that
    // reads the wrong field is caught. The ordering test also counts on runtime generation 4,
    // surface 5 and revision 6 as its starting point.
    Mirrored_terminal_canvas canvas;
    canvas.session_id = followed;
    canvas.follow_generation = 3;
    canvas.runtime_generation = 4;
    canvas.surface_id = 5;
    canvas.revision = revision;
    canvas.sizing_authority = 1;
    canvas.sizing_epoch = 7;
    canvas.logical_width = 80;
    canvas.logical_height = 24;
    canvas.font_family = u"Ubuntu Sans Mono"_s;
    canvas.font_style = u"Medium"_s;
    canvas.font_weight = 500;
    canvas.font_italic = true;
    canvas.restart_available = true;
    canvas.frame = std::move(frame);
    return canvas;
}

// Builds a new frame on each call, so two of these canvases hold equal content behind different
// pointers.
Mirrored_terminal_canvas screen_canvas(quint64 revision = 6)
{
    return canvas_of(shared(samples::screen()), revision);
}

// With the defaults there is neither a reason nor a grid, which the model takes without showing a
// message. The revision stays at 6, so a second one is not newer than the first.
Mirrored_terminal_canvas frameless_canvas(
    std::int32_t reason = 0, int rows = 0, int columns = 0, qint64 cell_limit = 0)
{
    auto canvas = canvas_of(nullptr);
    canvas.unavailable_reason = reason;
    canvas.unavailable_rows = rows;
    canvas.unavailable_columns = columns;
    canvas.unavailable_cell_limit = cell_limit;
    return canvas;
}

// The screen without its images and row coverage, so that only they can refresh it.
Terminal_canvas_frame bare_screen()
{
    auto frame = samples::screen();
    frame.images.reset();
    frame.row_coverage.reset();
    return frame;
}

// Starts each test with a model that already follows `followed`. The signal of that first reset is
// cleared, so counts in the tests begin at zero.
class Terminal_canvas_model : public ::testing::Test {
protected:
    void SetUp() override
    {
        model.reset(followed);
        changed.clear();
    }

    // Offers the canvas and tells whether it was taken.
    bool offer(Mirrored_terminal_canvas const& canvas)
    {
        // Compares counts from before and after instead of clearing the spy, so a test can keep
        // its own count of signals across several offers. The apply count must agree with the
        // signal: one more when the canvas was taken, unchanged when it was ignored.
        auto const before = changed.count();
        auto const applied = model.diagnostic_apply_count();
        model.set_canvas(canvas);
        bool const taken = changed.count() != before;
        EXPECT_EQ(model.diagnostic_apply_count(), applied + (taken ? 1 : 0));
        return taken;
    }

    // The spy is built from the model's address, and members are initialised in the order they are
    // declared, so `model` has to stay above `changed`.
    Model model;
    QSignalSpy changed { &model, &Model::frame_changed };
};

// Has a suite name of its own, because GoogleTest does not let TEST and TEST_F share one and the
// fixture would already have reset the model.
TEST(Terminal_canvas_model_empty, shows_nothing_and_takes_nothing_before_a_reset)
{
    Model model;
    QSignalSpy changed(&model, &Model::frame_changed);
    // An empty model does not read as all zeros: the authority is the desktop, an unknown offset
    // is -1 and a missing epoch is an empty string instead of "0".
    EXPECT_EQ(model.sizing_authority(), u"desktop"_s);
    EXPECT_EQ(model.viewport_offset_from_tail(), -1);
    EXPECT_EQ(model.sizing_epoch(), QString());

    auto canvas = screen_canvas();
    model.set_canvas(canvas);
    // An empty session id would equal that of a model that follows nothing, so comparing the ids
    // is not enough; the model must refuse this canvas as well.
    canvas.session_id.clear();
    model.set_canvas(canvas);
    EXPECT_EQ(changed.count(), 0);
    EXPECT_FALSE(model.available());
    EXPECT_EQ(model.frame(), nullptr);
    // An empty model reset to no session reports no change.
    model.reset(QString());
    EXPECT_EQ(changed.count(), 0);
}

TEST_F(Terminal_canvas_model, maps_an_accepted_frame_once_and_shows_it)
{
    EXPECT_TRUE(offer(screen_canvas()));
    auto const frame = model.frame();
    ASSERT_NE(frame, nullptr);
    // canvas_of() puts the font on the canvas, not on the sample frame, so these lines show that
    // mapping brings both together in the frame the model hands out.
    EXPECT_EQ(frame->font_family, u"Ubuntu Sans Mono"_s);
    EXPECT_EQ(frame->font_style, u"Medium"_s);
    EXPECT_EQ(frame->font_weight, 500);
    EXPECT_TRUE(frame->font_italic);
    EXPECT_EQ(frame->cells.size(), samples::screen().cells.size());

    EXPECT_TRUE(model.available());
    EXPECT_EQ(model.session_id(), followed);
    EXPECT_EQ(model.rows(), 24);
    EXPECT_EQ(model.columns(), 80);
    EXPECT_EQ(model.font_size(), 13.0);
    EXPECT_EQ(model.cell_width(), 9.0);
    EXPECT_EQ(model.cell_height(), 17.0);
    // The content size is the grid times the cell size: 80 × 9 = 720 wide and 24 × 17 = 408 high.
    EXPECT_EQ(model.content_width(), 720.0);
    EXPECT_EQ(model.content_height(), 408.0);
    EXPECT_EQ(model.revision(), 6u);
    EXPECT_EQ(model.follow_generation(), 3u);
    EXPECT_EQ(model.runtime_generation(), 4u);
    EXPECT_EQ(model.surface_id(), 5u);
    EXPECT_EQ(model.sizing_authority(), u"this_companion"_s);
    EXPECT_EQ(model.sizing_epoch(), u"7"_s);
    EXPECT_EQ(model.logical_width(), 80);
    EXPECT_EQ(model.logical_height(), 24);
    EXPECT_TRUE(model.restart_available());
    EXPECT_TRUE(model.presentation_available());
    EXPECT_FALSE(model.frame_failed());
    EXPECT_EQ(model.unavailable_message(), QString());
    EXPECT_EQ(model.images_unavailable_message(), QString());
    // The screen has no viewport geometry.
    EXPECT_FALSE(model.viewport_geometry_available());
    // QML reads the same through the properties.
    EXPECT_EQ(model.property("columns").toInt(), 80);
    EXPECT_EQ(model.property("revision").toULongLong(), 6u);
    EXPECT_EQ(model.property("sizing_epoch").toString(), u"7"_s);
}

TEST_F(Terminal_canvas_model, ignores_another_sessions_canvas)
{
    auto canvas = screen_canvas();
    canvas.session_id = u"session-b"_s;
    EXPECT_FALSE(offer(canvas));
    // Zero is what an empty model reads; the canvas had revision 6, so nothing of it was stored.
    EXPECT_EQ(model.revision(), 0u);
}

TEST_F(Terminal_canvas_model, takes_a_canvas_without_a_frame_and_its_detail)
{
    EXPECT_TRUE(offer(frameless_canvas()));
    EXPECT_FALSE(model.available());
    EXPECT_EQ(model.unavailable_message(), QString());
    EXPECT_EQ(model.images_unavailable_message(), QString());
    // What belongs to the canvas is kept even without a frame, such as its revision and the
    // logical size of 80 × 24. Rows and content width come from the frame and therefore stay zero.
    EXPECT_EQ(model.revision(), 6u);
    EXPECT_EQ(model.sizing_authority(), u"this_companion"_s);
    EXPECT_EQ(model.logical_width(), 80);
    EXPECT_EQ(model.logical_height(), 24);
    EXPECT_EQ(model.rows(), 0);
    EXPECT_EQ(model.content_width(), 0.0);
}

TEST_F(Terminal_canvas_model, checks_the_detail_of_a_canvas_without_a_frame)
{
    struct Case {
        char const* label;
        Mirrored_terminal_canvas canvas;
        bool taken;
        QString message;
        bool failed;
    };
    QString const budget = u"Terminal grid 200 \u00d7 200 exceeds the companion canvas budget of "
                           u"32768 cells."_s;
    // Reason 1 needs a grid that really exceeds the limit, and the limit must be 32768: 200 × 200
    // is 40000 cells and is taken, 128 × 256 is exactly 32768 and 100 × 300 is 30000, so both are
    // refused. Reasons 2 and 3 must come without a grid or limit, and an unknown reason is
    // refused. Only reason 3 counts as a failed frame.
    QList<Case> const cases {
        { "over the budget", frameless_canvas(1, 200, 200, 32'768), true, budget, false },
        { "one row over", frameless_canvas(1, 1, 32'769, 32'768), true,
            u"Terminal grid 1 \u00d7 32769 exceeds the companion canvas budget of 32768 cells."_s,
            false },
        { "exactly the budget", frameless_canvas(1, 128, 256, 32'768), false, {}, false },
        { "within the budget", frameless_canvas(1, 100, 300, 32'768), false, {}, false },
        { "another limit", frameless_canvas(1, 200, 200, 65'536), false, {}, false },
        { "no rows", frameless_canvas(1, 0, 200, 32'768), false, {}, false },
        { "no columns", frameless_canvas(1, 200, 0, 32'768), false, {}, false },
        { "resource limit", frameless_canvas(2), true,
            u"Terminal frame exceeds the display limit."_s, false },
        { "resource limit with a grid", frameless_canvas(2, 200, 200, 0), false, {}, false },
        { "frame failed", frameless_canvas(3), true, u"Terminal view unavailable."_s, true },
        { "frame failed with a limit", frameless_canvas(3, 0, 0, 32'768), false, {}, false },
        { "no reason with a grid", frameless_canvas(0, 1, 0, 0), false, {}, false },
        { "unknown reason", frameless_canvas(4), false, {}, false },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.label);
        // Every case offers revision 6. Without emptying the model, a case that follows a taken
        // one would be refused for its revision, whatever its detail.
        model.reset(u"other"_s);
        model.reset(followed);
        EXPECT_EQ(offer(c.canvas), c.taken);
        // For a refused case this reads the emptied model, which shows that a bad detail leaves no
        // message behind.
        EXPECT_EQ(model.unavailable_message(), c.message);
        EXPECT_EQ(model.frame_failed(), c.failed);
    }
}

TEST_F(Terminal_canvas_model, ignores_ill_formed_canvases)
{
    using Change = std::function<void(Mirrored_terminal_canvas&)>;
    struct Case {
        char const* label;
        Change change;
        bool taken;
    };
    // The first case shows that the unaltered canvas is valid, so the later refusals come from the
    // change alone. Neighbouring values mark the bounds: width 13 to 4096 is taken and weight 1 to
    // 1000, while height starts at 1 and is refused at 4097. A family made of blanks counts as
    // none.
    QList<Case> const cases {
        { "as sent", [](auto&) {}, true },
        { "width 12", [](auto& c) { c.logical_width = 12; }, false },
        { "width 13", [](auto& c) { c.logical_width = 13; }, true },
        { "width 4096", [](auto& c) { c.logical_width = 4096; }, true },
        { "width 4097", [](auto& c) { c.logical_width = 4097; }, false },
        { "height 0", [](auto& c) { c.logical_height = 0; }, false },
        { "height 1", [](auto& c) { c.logical_height = 1; }, true },
        { "height 4097", [](auto& c) { c.logical_height = 4097; }, false },
        { "weight 0", [](auto& c) { c.font_weight = 0; }, false },
        { "weight 1", [](auto& c) { c.font_weight = 1; }, true },
        { "weight 1000", [](auto& c) { c.font_weight = 1000; }, true },
        { "weight 1001", [](auto& c) { c.font_weight = 1001; }, false },
        { "blank family", [](auto& c) { c.font_family = u" \t "_s; }, false },
        { "no family", [](auto& c) { c.font_family.clear(); }, false },
        { "epoch 0", [](auto& c) { c.sizing_epoch = 0; }, false },
        { "follow generation 0", [](auto& c) { c.follow_generation = 0; }, false },
        { "runtime generation 0", [](auto& c) { c.runtime_generation = 0; }, false },
        { "revision 0", [](auto& c) { c.revision = 0; }, false },
        { "surface 0", [](auto& c) { c.surface_id = 0; }, false },
        { "surface 0 without a frame",
            [](auto& c) {
                // The case above refuses surface 0 with a frame; without one the same surface is
                // taken, so the surface id is required only when there is something to draw.
                c.surface_id = 0;
                c.frame = nullptr;
            },
            true },
        // A frame that does not validate does not map.
        { "frame without styles",
            [](auto& c) {
                // All canvas fields are valid here, so the refusal has to come from checking the
                // frame itself.
                auto frame = samples::screen();
                frame.styles.clear();
                c.frame = shared(frame);
            },
            false },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.label);
        model.reset(u"other"_s);
        model.reset(followed);
        // A fresh canvas for each case keeps the changes from adding up.
        auto canvas = screen_canvas();
        c.change(canvas);
        EXPECT_EQ(offer(canvas), c.taken);
    }
}

TEST_F(Terminal_canvas_model, takes_newer_canvases_and_image_refreshes_of_the_held_one)
{
    auto const bare = shared(bare_screen());
    ASSERT_TRUE(offer(canvas_of(bare)));
    auto const held = model.frame();

    // The same frame again, or an equal copy: nothing new.
    EXPECT_FALSE(offer(canvas_of(bare)));
    // This copy has another address but the same content, so the model must compare frames by
    // value; comparing pointers would report a change.
    EXPECT_FALSE(offer(canvas_of(shared(bare_screen()))));

    // The same frame with its images arrived: a refresh.
    auto with_images = bare_screen();
    with_images.images = samples::screen().images;
    EXPECT_TRUE(offer(canvas_of(shared(with_images))));
    // A refresh puts a new frame object in place and does not alter the held one, so whoever still
    // holds the earlier pointer keeps reading the old content.
    EXPECT_NE(model.frame(), held);
    ASSERT_TRUE(model.frame()->images.has_value());
    EXPECT_EQ(model.frame()->images->slices.size(), 1u);

    // Failed images are a refresh too, and say so.
    auto failed = bare_screen();
    // The held frame has images by now, so this also shows that images may change again at the
    // same revision, not only arrive once. The status alone changes in the next offer, and that is
    // enough for another refresh.
    failed.images = Terminal_images { 1, Terminal_images_status::failed, {} };
    EXPECT_TRUE(offer(canvas_of(shared(failed))));
    EXPECT_EQ(model.images_unavailable_message(),
        u"Terminal images could not be transferred. Terminal text remains available."_s);
    failed.images->status = Terminal_images_status::limit_exceeded;
    EXPECT_TRUE(offer(canvas_of(shared(failed))));
    EXPECT_EQ(model.images_unavailable_message(),
        u"Terminal images exceed the companion image transfer limit (64 MiB maximum)."_s);

    // The row coverage arriving is a refresh.
    auto covered = bare_screen();
    // This frame has coverage but no images. It replaces the held one as a whole, which is why the
    // message about the images is gone afterwards.
    covered.row_coverage = samples::coverage();
    EXPECT_TRUE(offer(canvas_of(shared(covered))));
    EXPECT_EQ(model.images_unavailable_message(), QString());

    // Anything else that differs at the same revision is not.
    using Change = std::function<void(Terminal_canvas_frame&, Mirrored_terminal_canvas&)>;
    struct Case {
        char const* label;
        Change change;
    };
    // None of these counts as newer: follow generation 9 against 3 or epoch 8 against 7 does not
    // move a canvas ahead when runtime generation, surface and revision are the same. Such a
    // difference also rules out a refresh.
    QList<Case> const cases {
        { "a cell", [](auto& f, auto&) { f.cells[0].text = u"howdy"_s; } },
        { "the cursor", [](auto& f, auto&) { f.cursor.column = 4; } },
        { "the font", [](auto&, auto& c) { c.font_weight = 400; } },
        { "the family", [](auto&, auto& c) { c.font_family = u"Other Mono"_s; } },
        { "the follow generation", [](auto&, auto& c) { c.follow_generation = 9; } },
        { "the sizing epoch", [](auto&, auto& c) { c.sizing_epoch = 8; } },
        { "the sizing authority", [](auto&, auto& c) { c.sizing_authority = 0; } },
        { "the logical width", [](auto&, auto& c) { c.logical_width = 81; } },
        { "restart", [](auto&, auto& c) { c.restart_available = false; } },
        { "a lower revision", [](auto&, auto& c) { c.revision = 5; } },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.label);
        auto frame = bare_screen();
        // The held frame has no images at this point, so each offer brings new ones as well. A
        // model that looked only at the images would take it; the altered field beside them has to
        // prevent that.
        frame.images = samples::screen().images;
        auto canvas = canvas_of(nullptr);
        c.change(frame, canvas);
        // Set after the change has run, because a shared frame is const and could no longer be
        // edited.
        canvas.frame = shared(frame);
        EXPECT_FALSE(offer(canvas));
    }
    // None of the refused frames had row coverage, so finding it here proves that the held frame
    // outlasted all of them.
    EXPECT_EQ(model.frame()->row_coverage, samples::coverage());
}

// Canvases are ordered by runtime generation first, then surface, then revision; a later number
// counts only when the earlier ones are equal. The steps build on each other without a reset, so
// what is held moves from 4/5/6 to 4/5/7, then 4/6/1, then 5/1/1. That makes their order part of
// the test: 3/9/9 is refused against 4/6/1 although its surface and revision are higher.
TEST_F(Terminal_canvas_model, orders_canvases_within_one_connection)
{
    struct Step {
        char const* label;
        quint64 runtime_generation;
        quint64 surface_id;
        quint64 revision;
        bool taken;
    };
    // Held: runtime generation 4, surface 5, revision 6.
    QList<Step> const steps {
        { "lower revision", 4, 5, 5, false },
        { "same revision", 4, 5, 6, false },
        { "higher revision", 4, 5, 7, true },
        { "lower surface, higher revision", 4, 4, 8, false },
        { "higher surface, lower revision", 4, 6, 1, true },
        { "lower runtime generation", 3, 9, 9, false },
        { "higher runtime generation, lower everything", 5, 1, 1, true },
    };
    // Without images or row coverage, so that no step is a refresh.
    auto const bare = shared(bare_screen());
    ASSERT_TRUE(offer(canvas_of(bare)));
    for (auto const& step : steps) {
        SCOPED_TRACE(step.label);
        auto canvas = canvas_of(bare, step.revision);
        canvas.runtime_generation = step.runtime_generation;
        canvas.surface_id = step.surface_id;
        EXPECT_EQ(offer(canvas), step.taken);
    }
    EXPECT_EQ(model.revision(), 1u);
}

TEST_F(Terminal_canvas_model, a_new_connection_takes_any_canvas_again)
{
    model.set_connection_generation(1);
    ASSERT_TRUE(offer(screen_canvas(6)));
    EXPECT_EQ(model.frame_connection_generation(), 1u);
    EXPECT_FALSE(offer(screen_canvas(5)));

    model.set_connection_generation(2);
    // Revision 5 was refused a moment ago on connection 1. The held canvas came over that
    // connection, so after the switch its revision no longer stands in the way.
    EXPECT_TRUE(offer(screen_canvas(5)));
    EXPECT_EQ(model.revision(), 5u);
    EXPECT_EQ(model.frame_connection_generation(), 2u);
    // Once a canvas of the new connection is held, the usual order applies again and 4 is below 5.
    EXPECT_FALSE(offer(screen_canvas(4)));
}

TEST_F(Terminal_canvas_model, the_viewport_geometry_counts_only_for_its_connection)
{
    model.set_connection_generation(1);
    auto frame = samples::screen();
    frame.viewport_geometry = corvantic::companion::Terminal_canvas_viewport_geometry { 1, 14.5 };
    ASSERT_TRUE(offer(canvas_of(shared(frame))));
    EXPECT_TRUE(model.viewport_geometry_available());
    EXPECT_EQ(model.reserved_right_width(), 14.5);

    changed.clear();
    // Setting the generation it already has must not signal.
    model.set_connection_generation(1);
    EXPECT_EQ(changed.count(), 0);
    // The held frame came over connection 1, so its geometry stops counting the moment the
    // generation becomes 2. The item reads a different width from then on, 0 instead of 14.5,
    // hence the one signal.
    model.set_connection_generation(2);
    EXPECT_EQ(changed.count(), 1);
    EXPECT_FALSE(model.viewport_geometry_available());
    EXPECT_EQ(model.reserved_right_width(), 0.0);
    // The frame itself stays.
    EXPECT_TRUE(model.available());

    // A geometry of another version is held but not shown.
    frame.viewport_geometry->version = 2;
    // Revision 1 is taken although 6 is held, because the held frame still belongs to the previous
    // connection.
    ASSERT_TRUE(offer(canvas_of(shared(frame), 1)));
    EXPECT_FALSE(model.viewport_geometry_available());
    EXPECT_EQ(model.reserved_right_width(), 0.0);

    // Without a geometry a new generation changes nothing the item reads.
    ASSERT_TRUE(offer(screen_canvas(2)));
    changed.clear();
    model.set_connection_generation(3);
    EXPECT_EQ(changed.count(), 0);
}

TEST_F(Terminal_canvas_model, tells_the_offset_from_the_newest_rows)
{
    using Change = std::function<void(Terminal_canvas_frame&)>;
    struct Case {
        char const* label;
        Change change;
        int offset;
        bool presentation;
    };
    // The offset comes from the presentation if it is usable, otherwise from the content extent,
    // and is -1 if neither gives one. Extent and presentation carry different offsets, 40 and 12,
    // so the result tells which of them was read. A record of a version the model does not know is
    // passed over as if it were absent, but the frame is still taken.
    QList<Case> const cases {
        { "from the presentation",
            [](auto& f) {
                f.content_extent->offset_from_tail = 40;
                f.presentation->offset_from_tail = 12;
            },
            12, true },
        { "from the content extent",
            [](auto& f) {
                f.content_extent->offset_from_tail = 40;
                f.presentation.reset();
                f.row_coverage.reset();
            },
            40, false },
        { "presentation of another version",
            [](auto& f) {
                f.content_extent->offset_from_tail = 40;
                f.presentation->record_version = 3;
            },
            40, false },
        { "content extent of another version",
            [](auto& f) {
                f.content_extent->record_version = 3;
                f.presentation.reset();
                f.row_coverage.reset();
                f.mouse_input.reset();
            },
            -1, false },
        { "no content extent",
            [](auto& f) {
                f.content_extent.reset();
                f.presentation.reset();
                f.row_coverage.reset();
                f.mouse_input.reset();
            },
            -1, false },
        { "the alternate screen",
            [](auto& f) {
                // A content extent is present here and the offset is still -1, so having the
                // record does not by itself give an offset.
                f.content_extent =
                    corvantic::companion::Terminal_canvas_content_extent { 2, 13, 0, 0, 1 };
                f.presentation.reset();
                f.row_coverage.reset();
                f.mouse_input.reset();
            },
            -1, false },
    };
    quint64 revision = 6;
    for (auto const& c : cases) {
        SCOPED_TRACE(c.label);
        auto frame = samples::screen();
        c.change(frame);
        // The rising revision makes each offer newer than the last, so no reset is needed. If one
        // were refused, the getters would still read the previous case, which is why the test
        // stops there.
        ASSERT_TRUE(offer(canvas_of(shared(frame), revision++)));
        EXPECT_EQ(model.viewport_offset_from_tail(), c.offset);
        EXPECT_EQ(model.presentation_available(), c.presentation);
    }
}

TEST_F(Terminal_canvas_model, names_the_sizing_authority)
{
    struct Case {
        std::int32_t authority;
        QString name;
    };
    // Unlike an unknown reason, an unknown authority does not make the canvas invalid: 3 and -1
    // are taken and read as an empty name.
    QList<Case> const cases { { 0, u"desktop"_s }, { 1, u"this_companion"_s },
        { 2, u"other_companion"_s }, { 3, QString() }, { -1, QString() } };
    quint64 revision = 6;
    for (auto const& c : cases) {
        auto canvas = screen_canvas(revision++);
        canvas.sizing_authority = c.authority;
        ASSERT_TRUE(offer(canvas));
        EXPECT_EQ(model.sizing_authority(), c.name) << c.authority;
    }
}

TEST_F(Terminal_canvas_model, reset_empties_and_reports_only_a_change)
{
    // Nothing held for the same session: nothing to report.
    model.reset(followed);
    EXPECT_EQ(changed.count(), 0);

    model.set_connection_generation(4);
    ASSERT_TRUE(offer(screen_canvas()));
    changed.clear();
    model.reset(followed);
    EXPECT_EQ(changed.count(), 1);
    EXPECT_FALSE(model.available());
    EXPECT_EQ(model.frame(), nullptr);
    EXPECT_EQ(model.revision(), 0u);
    EXPECT_EQ(model.follow_generation(), 0u);
    EXPECT_EQ(model.runtime_generation(), 0u);
    EXPECT_EQ(model.surface_id(), 0u);
    // Only the generation stamped on the held canvas goes back to 0. The model's own connection
    // generation stays 4, as the end of this test shows.
    EXPECT_EQ(model.frame_connection_generation(), 0u);
    EXPECT_EQ(model.sizing_authority(), u"desktop"_s);
    EXPECT_EQ(model.sizing_epoch(), QString());
    EXPECT_EQ(model.logical_width(), 0);
    EXPECT_FALSE(model.restart_available());
    // The apply count covers the whole life of the model, so a reset leaves it alone.
    EXPECT_EQ(model.diagnostic_apply_count(), 1u);
    model.reset(followed);
    EXPECT_EQ(changed.count(), 1);

    // A frameless canvas with only a reason is something held.
    ASSERT_TRUE(offer(frameless_canvas(3)));
    changed.clear();
    model.reset(followed);
    EXPECT_EQ(changed.count(), 1);
    EXPECT_FALSE(model.frame_failed());

    // Another session is always a change, and the generation is kept: a lower revision of a
    // canvas of the present connection is taken, since nothing is held.
    model.reset(u"session-b"_s);
    // One signal more although nothing was held, since the followed session itself is different.
    EXPECT_EQ(changed.count(), 2);
    model.reset(followed);
    EXPECT_TRUE(offer(screen_canvas(1)));
    EXPECT_EQ(model.frame_connection_generation(), 4u);
}

// Run under AddressSanitizer, this also shows that the frame lives as long as its holders.
TEST_F(Terminal_canvas_model, a_frame_taken_stays_valid_and_unchanged)
{
    ASSERT_TRUE(offer(screen_canvas()));
    auto const taken = model.frame();
    // A copy by value, so that later changes to the frame behind `taken` would show up as a
    // difference.
    kzr_terminal::Terminal_canvas_frame const copy = *taken;

    // The model lets go of its frame here, and from now on `taken` has to keep it alive by itself.
    model.reset(followed);
    EXPECT_EQ(*taken, copy);

    auto other = samples::grid(10, 20);
    ASSERT_TRUE(offer(canvas_of(shared(other), 9)));
    // The new canvas must arrive in another frame object; writing it into the old one would change
    // what `taken` reads.
    ASSERT_NE(model.frame(), taken);
    EXPECT_EQ(model.rows(), 10);
    EXPECT_EQ(*taken, copy);
    EXPECT_EQ(taken->cells.size(), copy.cells.size());
    EXPECT_EQ(taken->cells.front().text, u"hello"_s);
}

} // namespace
} // namespace corvantic_mobile
