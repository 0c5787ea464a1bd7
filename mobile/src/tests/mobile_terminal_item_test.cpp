// The companion's terminal canvas item in a real window on the virtual display: the canvas
// model's frames adapted, recoloured and drawn, the presentation reported only for a drawn frame
// of the model's current session, the geometry explained, and keys, input-method events and
// pastes sent to the window routed to an input owner that records them (and refuses them on
// demand, which the real owner cannot be made to do at a chosen moment).
#include "companion/tests/canvas/canvas_event_samples.h"
#include "kzr_terminal/terminal_color_schemes.h"
#include "mobile/src/corvantic_mobile_terminal_canvas_model.h"
#include "mobile/src/corvantic_mobile_terminal_input_owner.h"
#include "mobile/src/tests/support/mirrored_value_builders.h"
#include "mobile/src/tests/terminal_item_test_view.h"

#include <QInputMethodEvent>
#include <QInputMethodQueryEvent>
#include <QLoggingCategory>
#include <QSignalSpy>
#include <QTest>

#include <cmath>
#include <functional>
#include <gtest/gtest.h>
#include <limits>
#include <memory>

namespace corvantic_mobile::testing {
namespace {

using namespace Qt::StringLiterals;
using Item = Corvantic_mobile_terminal_canvas_item;
using Model = Corvantic_mobile_terminal_canvas_model;
using Companion_frame = corvantic::companion::Terminal_canvas_frame;
namespace canvas_samples = corvantic::companion::canvas_samples;

// Initialised before main runs. Qt settles its platform plugin when the application object is
// created, so the choice has to be made ahead of that.
bool const k_platform_chosen = kzr_terminal::test::choose_terminal_canvas_test_platform();

// Fixtures reset their models to this session and canvas_of uses it by default, so the two agree
// unless a test names another.
QString const session_a = u"session-a"_s;

Companion_frame sample_frame()
{
    // 24 rows of 80 columns. The tests also count on the sample's own identities, such as follow
    // generation 3 and surface 5.
    return canvas_samples::full_sample_frame(24, 80);
}

// A canvas of `session` carrying `frame`, as the transport publishes it.
Mirrored_terminal_canvas canvas_of(
    Companion_frame frame, quint64 revision, QString const& session = session_a)
{
    Mirrored_terminal_canvas canvas = mirrored_samples::terminal_canvas(session);
    // Makes the model treat the canvas as available, which the show helpers assert.
    canvas.unavailable_reason = 0;
    canvas.revision = revision;
    // The frame becomes constant once it is shared, so a test has to make its changes before this
    // call.
    canvas.frame = std::make_shared<Companion_frame const>(std::move(frame));
    return canvas;
}

// Frames, presentation and geometry

class Terminal_item_frames : public ::testing::Test {
protected:
    // Leaves the model with a session but no frame, the state in which several tests begin.
    void SetUp() override { model.reset(session_a); }

    // Asserting availability here makes a frame that the model refuses fail at once, before later
    // checks run on an old one. Tests that show a second frame pass 7, a newer revision than the
    // default.
    void show(Companion_frame frame, quint64 revision = 6)
    {
        model.set_canvas(canvas_of(std::move(frame), revision));
        ASSERT_TRUE(model.available());
    }

    Model model;
    // Declared after the model and therefore destroyed before it, so the model outlives the item
    // that is bound to it.
    Item item;
};

TEST_F(Terminal_item_frames, binding_takes_only_canvas_models_and_ignores_the_bound_one)
{
    show(sample_frame());
    QSignalSpy changed(&item, &Item::model_changed);
    item.set_model(&model);
    EXPECT_EQ(item.model(), &model);
    EXPECT_EQ(changed.size(), 1);
    // The frame was published before the binding, so the item has to fetch it when it is bound and
    // not wait for the next change.
    ASSERT_NE(item.canvas_frame(), nullptr);
    item.set_model(&model);
    EXPECT_EQ(changed.size(), 1);

    QObject stranger;
    // Set through the property, as QML does. An object that is no canvas model clears the binding
    // and does not leave the old one in place.
    item.setProperty("model", QVariant::fromValue<QObject*>(&stranger));
    EXPECT_EQ(item.model(), nullptr);
    EXPECT_EQ(changed.size(), 2);
    EXPECT_EQ(item.canvas_frame(), nullptr);
    EXPECT_FALSE(item.viewport_scroll_target());
    // The item already has no model, so clearing it again must not signal.
    item.set_model(nullptr);
    EXPECT_EQ(changed.size(), 2);
}

TEST_F(Terminal_item_frames, the_scroll_target_is_the_handed_frames_identity)
{
    EXPECT_FALSE(item.viewport_scroll_target());
    item.set_model(&model);
    // A bound model without a frame gives no target either: there is nothing shown that a scroll
    // could refer to.
    EXPECT_FALSE(item.viewport_scroll_target());
    show(sample_frame());
    std::optional<Terminal_viewport_scroll_target> const target = item.viewport_scroll_target();
    ASSERT_TRUE(target);
    EXPECT_EQ(target->session_id, session_a);
    // The connection generation comes from the model, while the numbers below are the sample
    // frame's own and pass through unchanged.
    EXPECT_EQ(target->connection_generation, model.frame_connection_generation());
    EXPECT_EQ(target->follow_generation, 3u);
    EXPECT_EQ(target->runtime_generation, 4u);
    EXPECT_EQ(target->surface_id, 5u);
    EXPECT_EQ(target->ownership_epoch, 7u);
    EXPECT_EQ(target->logical_width, 80);
    EXPECT_EQ(target->logical_height, 24);
    // A content-tail presentation: the rows it shows.
    ASSERT_TRUE(model.frame()->presentation);
    ASSERT_EQ(model.frame()->presentation->policy, 1);
    EXPECT_EQ(target->presentation_rows, model.frame()->presentation->visible_rows);
    EXPECT_GT(target->presentation_rows, 0);

    Companion_frame native = sample_frame();
    // A frame without a presentation has no limited set of shown rows, which the target expresses
    // as 0.
    native.presentation.reset();
    show(std::move(native), 7);
    ASSERT_TRUE(item.viewport_scroll_target());
    EXPECT_EQ(item.viewport_scroll_target()->presentation_rows, 0);

    // A new session drops the frame, so a scroll cannot be sent to the session that was left.
    model.reset(u"session-b"_s);
    EXPECT_FALSE(item.viewport_scroll_target());
}

struct Adaptation_case {
    char const* name;
    bool session_ended;
    bool disconnected;
    bool blinking;
    int last_cell_row; // -1: no cells
    bool expect_visible;
    bool expect_blinking;
    int expect_bottom_row; // -1: the model's own
};

class Terminal_item_adaptation : public Terminal_item_frames,
                                 public ::testing::WithParamInterface<Adaptation_case> { };

TEST_P(Terminal_item_adaptation, ended_and_disconnected_sessions_change_only_the_cursor_and_extent)
{
    Adaptation_case const& row = GetParam();
    Companion_frame frame = sample_frame();
    // With the cursor on row 20, the frame's own extent reaches past row 10 even when its cells
    // end at row 9. That is asserted below, and it makes the shrinking of an ended session's
    // extent visible.
    frame.cursor.row = 20;
    frame.cursor.blink = row.blinking;
    // Removes the cells below the chosen row. With -1 all of them go, as rows count from 0.
    frame.cells.removeIf([&](auto const& cell) { return cell.row > row.last_cell_row; });
    // Worked out again because the cursor and the cells have changed since the sample was built.
    frame.content_extent = canvas_samples::content_extent_for(frame);
    show(std::move(frame));
    ASSERT_TRUE(model.frame()->content_extent);
    int const own_bottom_row = model.frame()->content_extent->content_bottom_row_exclusive;
    ASSERT_GT(own_bottom_row, 10);

    item.set_session_ended(row.session_ended);
    item.set_disconnected(row.disconnected);
    item.set_model(&model);
    std::shared_ptr<kzr_terminal::Terminal_canvas_frame const> const drawn = item.canvas_frame();
    ASSERT_NE(drawn, nullptr);
    EXPECT_EQ(drawn->cursor.visible, row.expect_visible);
    EXPECT_EQ(drawn->cursor.blink, row.expect_blinking);
    ASSERT_TRUE(drawn->content_extent);
    // The bottom row is exclusive: cells down to row 9 give 10. An ended session without cells
    // gives 1, not 0.
    EXPECT_EQ(drawn->content_extent->content_bottom_row_exclusive,
        row.expect_bottom_row < 0 ? own_bottom_row : row.expect_bottom_row);
    // Cells and styles have to come through unchanged, whatever happens to the cursor and the
    // extent.
    EXPECT_EQ(drawn->cells, model.frame()->cells);
    EXPECT_EQ(drawn->styles, model.frame()->styles);

    // Back to a live, connected session: the model's frame as it is.
    item.set_session_ended(false);
    item.set_disconnected(false);
    // Fetches the frame anew, because the pointer taken above still holds the adapted one.
    EXPECT_EQ(item.canvas_frame()->cursor, model.frame()->cursor);
    EXPECT_EQ(item.canvas_frame()->content_extent, model.frame()->content_extent);
}

// A disconnected session keeps its cursor but stops the blinking. An ended one hides the cursor
// and cuts the extent to the cells, and it wins when both hold. GoogleTest puts the names into the
// test names, so they have to be unique and made of letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Cases, Terminal_item_adaptation,
    ::testing::Values(Adaptation_case { "live", false, false, true, 23, true, true, -1 },
        Adaptation_case { "disconnected_blinking", false, true, true, 23, true, false, -1 },
        Adaptation_case { "disconnected_steady", false, true, false, 23, true, false, -1 },
        Adaptation_case { "ended_cells_to_row_9", true, false, true, 9, false, false, 10 },
        Adaptation_case { "ended_and_disconnected", true, true, false, 9, false, false, 10 },
        Adaptation_case { "ended_without_cells", true, false, false, -1, false, false, 1 }),
    [](auto const& row) { return std::string(row.param.name); });

// A scheme whose background differs from the sample frame's own.
QString other_scheme(std::uint32_t own_background)
{
    // Chooses by colour at run time, so the test does not depend on one scheme's name. When no
    // scheme differs the result is empty, and the caller asserts against that.
    for (QString const& name : kzr_terminal::terminal_canvas_color_scheme_names()) {
        QColor const background = kzr_terminal::terminal_color_scheme_preview(name)
                                      .value(u"background"_s)
                                      .value<QColor>();
        if (background.rgba() != own_background)
            return name;
    }
    return {};
}

TEST_F(Terminal_item_frames, a_named_scheme_recolours_only_frames_with_colour_references)
{
    show(sample_frame());
    item.set_model(&model);
    std::uint32_t const own = model.frame()->default_background;
    EXPECT_TRUE(item.color_scheme_available());
    EXPECT_EQ(item.canvas_frame()->default_background, own);
    EXPECT_EQ(item.terminal_background(), QColor::fromRgba(own));

    QString const scheme = other_scheme(own);
    ASSERT_FALSE(scheme.isEmpty());
    QColor const scheme_background =
        kzr_terminal::terminal_color_scheme_preview(scheme).value(u"background"_s).value<QColor>();
    // The spies start after the binding, so they count only what the scheme change causes.
    QSignalSpy scheme_changed(&item, &Item::color_scheme_changed);
    QSignalSpy background_changed(&item, &Item::terminal_background_changed);
    item.setProperty("colorScheme", scheme);
    EXPECT_EQ(scheme_changed.size(), 1);
    EXPECT_EQ(item.canvas_frame()->default_background, scheme_background.rgba());
    EXPECT_EQ(item.terminal_background(), scheme_background);
    EXPECT_EQ(background_changed.size(), 1);

    // An unknown name brings back the frame's own colours and does not keep those of the scheme
    // before it.
    item.set_color_scheme(u"no such scheme"_s);
    EXPECT_EQ(item.canvas_frame()->default_background, own);
    EXPECT_EQ(item.terminal_background(), QColor::fromRgba(own));

    // Without colour references the frame keeps its colours whatever the scheme.
    item.set_color_scheme(scheme);
    Companion_frame plain = sample_frame();
    plain.color_references.reset();
    show(std::move(plain), 7);
    // The scheme is still set at this point. It is the missing references that keep it from being
    // applied.
    EXPECT_FALSE(item.color_scheme_available());
    EXPECT_EQ(item.canvas_frame()->default_background, own);

    model.reset(u"session-b"_s);
    EXPECT_EQ(item.canvas_frame(), nullptr);
    // Without a frame there is no colour to take over, so the background is plain black.
    EXPECT_EQ(item.terminal_background(), QColor(Qt::black));
}

TEST_F(Terminal_item_frames, the_local_cell_height_follows_the_implicit_height_and_rows)
{
    // No frame means no rows to divide by, so the height is 0.
    EXPECT_EQ(item.local_cell_height(), 0.0);
    item.set_model(&model);
    show(sample_frame());
    ASSERT_GT(item.implicitHeight(), 0.0);
    // The sample has 24 rows, so a cell is a 24th of the height that the item asks for.
    EXPECT_EQ(item.local_cell_height(), item.implicitHeight() / 24);
    model.reset(u"session-b"_s);
    EXPECT_EQ(item.local_cell_height(), 0.0);
}

struct Geometry_case {
    char const* name;
    double viewport_width;
    double viewport_height;
    bool owns_sizing;
    int desired_columns;
    int desired_rows;
    // The frame's, with 80 columns of 10; the canvas model refuses frames whose grid does not
    // fit their content, so the grid-fit rules cannot be reached through it.
    double content_width;
    // Empty when the geometry agrees or does not concern this item.
    char const* reason;
};

class Terminal_item_geometry : public Terminal_item_frames,
                               public ::testing::WithParamInterface<Geometry_case> { };

TEST_P(Terminal_item_geometry, the_first_failing_rule_gives_the_reason)
{
    Geometry_case const& row = GetParam();
    Companion_frame frame = sample_frame();
    // A cell width of 10 keeps the sums plain: 80 columns take 800, and one more would take 810.
    frame.cell_width = 10;
    frame.logical_width = row.content_width;
    show(std::move(frame));
    item.set_model(&model);
    EXPECT_EQ(item.geometry_mismatch_reason(row.viewport_width, row.viewport_height,
                  row.owns_sizing, 6, row.desired_columns, row.desired_rows),
        QString::fromLatin1(row.reason));
}

// NaN compares false with every number, so a test such as "not above zero" has to be written with
// it in mind.
double const nan = std::numeric_limits<double>::quiet_NaN();
double const infinity = std::numeric_limits<double>::infinity();

// The viewport is measured in cells, and parts of a cell do not count: 80.9 still matches 80
// columns, and so does a content width of 809.99 at 10 each. The rules run in order: viewport
// valid, accepted width, accepted height, desired grid valid, desired columns, desired rows. At 81
// by 25 both sides are wrong, and the width is named.
INSTANTIATE_TEST_SUITE_P(Cases, Terminal_item_geometry,
    ::testing::Values(Geometry_case { "matching", 80.9, 24, true, 80, 24, 800, "" },
        Geometry_case { "content_just_under_a_column_more", 80, 24, true, 80, 24, 809.99, "" },
        Geometry_case { "not_owned", 0, 0, false, 0, 0, 800, "" },
        Geometry_case { "zero_width", 0, 24, true, 80, 24, 800, "viewport_invalid" },
        Geometry_case { "negative_width", -80, 24, true, 80, 24, 800, "viewport_invalid" },
        Geometry_case { "nan_height", 80, nan, true, 80, 24, 800, "viewport_invalid" },
        Geometry_case { "infinite_width", infinity, 24, true, 80, 24, 800, "viewport_invalid" },
        Geometry_case { "both_sides_differ", 81, 25, true, 80, 24, 800, "accepted_width" },
        Geometry_case { "height_differs", 80, 25, true, 80, 24, 800, "accepted_height" },
        Geometry_case { "no_desired_rows", 80, 24, true, 80, 0, 800, "desired_grid_invalid" },
        Geometry_case { "other_columns", 80, 24, true, 81, 24, 800, "desired_columns" },
        Geometry_case { "other_rows", 80, 24, true, 80, 23, 800, "desired_rows" }),
    [](auto const& row) { return std::string(row.param.name); });

TEST(Terminal_item_geometry_without_model, is_unavailable_only_while_owning_the_sizing)
{
    Item item;
    // An item that does not own the sizing has nothing to compare, so a missing frame is no
    // mismatch for it.
    EXPECT_EQ(item.geometry_mismatch_reason(80, 24, false, 1, 80, 24), QString());
    EXPECT_EQ(item.geometry_mismatch_reason(80, 24, true, 1, 80, 24), u"frame_unavailable"_s);
}

// Debug records of "corvantic.mobile" written while it lives.
class Diagnostic_capture {
public:
    Diagnostic_capture()
    {
        // Set before the handler is installed, because the handler writes through this pointer
        // from its first message on.
        s_lines = &lines;
        QLoggingCategory::setFilterRules(u"corvantic.mobile.debug=true"_s);
        // Qt takes a plain function here, so the lambda cannot capture the object and goes through
        // the static pointer. Messages that do not match are not passed on while the capture
        // lives.
        m_previous = qInstallMessageHandler(
            [](QtMsgType type, QMessageLogContext const& context, QString const& message) {
                if (type == QtDebugMsg && qstrcmp(context.category, "corvantic.mobile") == 0)
                    s_lines->append(message);
            });
    }
    ~Diagnostic_capture()
    {
        // The handler is removed before the pointer is cleared, so no message can meet a null
        // pointer.
        qInstallMessageHandler(m_previous);
        QLoggingCategory::setFilterRules(QString());
        s_lines = nullptr;
    }

    [[nodiscard]] QStringList with(QString const& marker) const { return lines.filter(marker); }

    QStringList lines;

private:
    // There is one pointer for the whole class, so only one capture may live at a time.
    static inline QStringList* s_lines = nullptr;
    QtMessageHandler m_previous = nullptr;
};

TEST_F(Terminal_item_frames, geometry_mismatches_are_written_once_until_they_clear)
{
    show(sample_frame());
    item.set_model(&model);
    Diagnostic_capture capture;
    QString const marker = u"CORVANTIC_MOBILE_TERMINAL_GEOMETRY"_s;
    item.report_geometry_diagnostic(80, 24, true, 6, 81, 24);
    item.report_geometry_diagnostic(80, 24, true, 6, 81, 24);
    ASSERT_EQ(capture.with(marker).size(), 1);
    // The record carries a tag worked out from the session, not the session's name, so the test
    // works out the same tag.
    QString const tag = corvantic::companion::diagnostic_identity_tag(session_a);
    // The sizes follow from the cell: 80 columns of 9 give 720 and 24 rows of 18 give 432. The
    // only disagreement is the desired grid of 81 columns against the accepted 80, which is the
    // reason named.
    EXPECT_EQ(capture.with(marker).at(0),
        u"CORVANTIC_MOBILE_TERMINAL_GEOMETRY milestone=viewport session=%1 follow_generation=3 "
        u"runtime_generation=4 surface=5 revision=6 accepted=80x24 viewport=80.00x24.00 "
        u"content=720.00x432.00 grid=80x24 cell=9.0000x18.0000 reserved_right=12.50 "
        u"result=mismatch reason=desired_columns desired_grid=81x24"_s.arg(tag));
    item.report_geometry_diagnostic(80, 24, true, 6, 80, 24); // matches: forgets the last one
    // Without ownership there is no mismatch, so this call writes nothing, although its grid
    // differs.
    item.report_geometry_diagnostic(80, 24, false, 6, 81, 24);
    item.report_geometry_diagnostic(80, 24, true, 6, 81, 24);
    // One record from the first pair of calls and one after the match in between: the same
    // mismatch is news again once it has cleared.
    EXPECT_EQ(capture.with(marker).size(), 2);
}

class Terminal_item_presentation : public ::testing::Test {
protected:
    void SetUp() override
    {
        // GoogleTest skips the test body after a fatal failure in SetUp, so no test waits for a
        // drawing that cannot happen.
        ASSERT_TRUE(view.ready()) << "no QRhi or focus: this test needs a display with OpenGL";
        model.reset(session_a);
    }

    Item& item() { return view.item(); }

    Terminal_item_test_view view;
    // Declared after the view and so destroyed before it, which means the item has to cope with a
    // model that goes away while bound.
    Model model;
};

TEST_F(Terminal_item_presentation, is_ready_only_for_a_drawn_frame_of_the_current_session)
{
    Diagnostic_capture capture;
    QString const marker = u"CORVANTIC_MOBILE_TERMINAL_PRESENTATION"_s;
    item().setProperty("model", QVariant::fromValue<QObject*>(&model));
    EXPECT_FALSE(item().presentation_ready());
    EXPECT_EQ(item().presented_revision(), 0u);

    model.set_canvas(canvas_of(sample_frame(), 6));
    // The wait lets the window draw. Setting the canvas alone does not make the frame count as
    // presented.
    ASSERT_TRUE(view.wait_presented(6));
    Companion_frame next = sample_frame();
    // Gives the second frame an identity of its own, so that it differs from the first in more
    // than the revision.
    next.frame_sequence = 50;
    model.set_canvas(canvas_of(next, 7));
    // The drawn frame of the same session stays ready until the next one is drawn.
    EXPECT_TRUE(item().presentation_ready());
    ASSERT_TRUE(view.wait_presented(7));

    // Another session's frame: its predecessor's drawing never counts for it.
    model.reset(u"session-b"_s);
    EXPECT_FALSE(item().presentation_ready());
    EXPECT_EQ(item().presented_revision(), 0u);
    model.set_canvas(canvas_of(sample_frame(), 2, u"session-b"_s));
    // The new frame has been handed over but no event has run, so it cannot have been drawn.
    EXPECT_FALSE(item().presentation_ready());
    ASSERT_TRUE(view.wait_presented(2));

    // One record per state and frame identity, however often the renderer reports.
    QString const tag_a = corvantic::companion::diagnostic_identity_tag(session_a);
    QString const tag_b = corvantic::companion::diagnostic_identity_tag(u"session-b"_s);
    QStringList states;
    for (QString const& line : capture.with(marker)) {
        if (!line.contains(tag_a) && !line.contains(tag_b))
            continue; // the renderer's reports before the model was bound
        // The record is split at spaces and counted from 0, so parts 2 and 3 are the state and the
        // session tag.
        QString const state = line.section(u' ', 2, 3);
        // Compares with the last entry only, because the same state may properly come back for the
        // other session.
        if (states.isEmpty() || states.back() != state)
            states.append(state);
        else
            ADD_FAILURE() << "repeated record: " << line.toStdString();
    }
    // The second frame of the first session adds nothing here, as the item stays ready from one
    // frame to the next.
    EXPECT_EQ(states,
        QStringList({ u"state=cleared session=%1"_s.arg(tag_a),
            u"state=preparing session=%1"_s.arg(tag_a), u"state=ready session=%1"_s.arg(tag_a),
            u"state=cleared session=%1"_s.arg(tag_b), u"state=preparing session=%1"_s.arg(tag_b),
            u"state=ready session=%1"_s.arg(tag_b) }));

    item().set_model(nullptr);
    EXPECT_FALSE(item().presentation_ready());
    EXPECT_EQ(item().presented_revision(), 0u);
}

TEST_F(Terminal_item_presentation, a_destroyed_model_reads_as_none)
{
    auto doomed = std::make_unique<Model>();
    doomed->reset(session_a);
    item().set_model(doomed.get());
    doomed->set_canvas(canvas_of(sample_frame(), 6));
    ASSERT_TRUE(view.wait_presented(6));
    QSignalSpy changed(&item(), &Item::presentation_changed);
    // The model dies while it is bound and its frame is on screen; nobody calls set_model for it.
    doomed.reset();
    EXPECT_EQ(item().model(), nullptr);
    EXPECT_EQ(item().canvas_frame(), nullptr);
    EXPECT_FALSE(item().presentation_ready());
    EXPECT_EQ(item().presented_revision(), 0u);
    // Losing the model, the frame and the readiness together is announced once, not once for each.
    EXPECT_EQ(changed.size(), 1);
    EXPECT_FALSE(item().viewport_scroll_target());
}

// Keyboard and input-method routing

// An input owner that records each call as one line and accepts while `accepting`; `on_call`
// runs inside each call, as QML code run by the real owner may.
class Recording_owner : public QObject, public Corvantic_mobile_terminal_input_owner {
    Q_OBJECT
    Q_INTERFACES(corvantic_mobile::Corvantic_mobile_terminal_input_owner)

public:
    // The fields are separated by bars in the order preedit, commit, replacement start,
    // replacement length, cursor, control. "ime |x|0|0|0|1" is thus a commit of x with control
    // armed.
    bool send_terminal_input_method_event(QString const& preedit, QString const& commit,
        int replacement_start, int replacement_length, int cursor_position,
        bool control_armed) override
    {
        return record(u"ime %1|%2|%3|%4|%5|%6"_s.arg(preedit, commit)
                .arg(replacement_start)
                .arg(replacement_length)
                .arg(cursor_position)
                .arg(control_armed ? 1 : 0));
    }
    bool send_terminal_text(QString const& text) override { return record(u"text "_s + text); }
    bool send_terminal_key(QString const& key) override { return record(u"key "_s + key); }
    bool backspace_terminal_input() override { return record(u"backspace"_s); }
    bool send_terminal_paste(QString const& text) override { return record(u"paste "_s + text); }
    // Keeps neither the context nor the callback, so a click is recorded but gets no result.
    bool submit_terminal_mouse_click(Terminal_viewport_scroll_target const& target,
        kzr_terminal::terminal_mouse_click_request_t const& request, QObject*,
        std::function<void(kzr_terminal::Terminal_mouse_click_result const&)>) override
    {
        // Gives the request number, the display row, then row and column: "click 1 2 3:10" is
        // request 1 on display row 2, at row 3, column 10.
        return record(u"click %1 %2 %3:%4 of %5"_s.arg(request.request_id)
                .arg(request.display_row)
                .arg(request.row)
                .arg(request.column)
                .arg(target.session_id));
    }
    bool submit_terminal_selection(kzr_terminal::Terminal_touch_selection_request const& request,
        QObject* context,
        std::function<void(kzr_terminal::Terminal_touch_selection_result const&)> done) override
    {
        bool const accepted = record(u"selection %1 %2 generation %3"_s.arg(request.request_id)
                .arg(int(request.action))
                .arg(request.selection_generation));
        // A refused request gets no answer, so only accepted ones wait. The guarded pointer turns
        // null when the context is destroyed, and answer() checks it before it calls back.
        if (accepted)
            selections.append({ request, QPointer<QObject>(context), std::move(done) });
        return accepted;
    }

    // Answers the oldest waiting selection request, as the desktop would.
    void answer(kzr_terminal::Terminal_touch_selection_status status,
        std::uint64_t selection_generation, QString const& text = QString())
    {
        ASSERT_FALSE(selections.isEmpty());
        // Taken off the list before the callback runs, because the item may submit another request
        // from inside it.
        Pending_selection const pending = selections.takeFirst();
        kzr_terminal::Terminal_touch_selection_result result;
        // The number and the action are copied from the request, so that the result fits it. The
        // rest is the test's choice, which lets a test send an answer of the wrong generation.
        result.request_id = pending.request.request_id;
        result.action = pending.request.action;
        result.status = status;
        result.selection_generation = selection_generation;
        result.text = text;
        if (pending.context)
            pending.done(result);
    }

    struct Pending_selection {
        kzr_terminal::Terminal_touch_selection_request request;
        QPointer<QObject> context;
        std::function<void(kzr_terminal::Terminal_touch_selection_result const&)> done;
    };
    QList<Pending_selection> selections;
    QStringList calls;
    bool accepting = true;
    std::function<void()> on_call;

private:
    bool record(QString const& call)
    {
        // Refused calls are recorded too, so a test can see that a delivery was tried. The line is
        // added before the hook runs, so a call that sets off a change is still on record.
        calls.append(accepting ? call : u"refused "_s + call);
        if (on_call)
            on_call();
        return accepting;
    }
};

class Terminal_item_input : public Terminal_item_presentation {
protected:
    void SetUp() override
    {
        Terminal_item_presentation::SetUp();
        // An assertion that fails in the base SetUp only returns from that function. Without this
        // check the lines below would run on an item that is not ready.
        if (HasFatalFailure())
            return;
        item().setProperty("inputOwner", QVariant::fromValue<QObject*>(&owner));
        item().setProperty("inputEnabled", true);
        item().setProperty("nativeEditingTarget", u"session-a:5"_s);
        // Tests send their events to the window, which hands them to the item with the focus.
        ASSERT_TRUE(item().hasActiveFocus());
    }

    // An input-method event through the window, as the platform's input context sends it.
    bool compose(QString const& preedit, QString const& commit = QString(),
        int replacement_start = 0, int replacement_length = 0,
        QList<QInputMethodEvent::Attribute> const& attributes = {})
    {
        QInputMethodEvent event(preedit, attributes);
        // Sets the commit part only when there is something to commit or replace. Otherwise the
        // event is a mere preedit update.
        if (!commit.isEmpty() || replacement_start != 0 || replacement_length != 0)
            event.setCommitString(commit, replacement_start, replacement_length);
        QCoreApplication::sendEvent(&view.view(), &event);
        // The event comes back marked as accepted or not, which tells the platform whether the
        // item took it.
        return event.isAccepted();
    }

    static Item::Native_input_event commit_event(QString const& commit)
    {
        Item::Native_input_event event;
        event.commit = commit;
        return event;
    }

    Recording_owner owner;
};

TEST_F(Terminal_item_input, compositions_go_whole_with_the_cursor_inside_the_preedit)
{
    using Attribute = QInputMethodEvent::Attribute;
    // Cursor 5 lies outside a preedit of two characters, so it is reported as 2. The next event
    // names no cursor and gets the end as well, while 1 in the third lies inside and stays.
    EXPECT_TRUE(compose(u"ab"_s, {}, 0, 0, { Attribute(QInputMethodEvent::Cursor, 5, 1) }));
    EXPECT_TRUE(compose(u"ab"_s));
    EXPECT_TRUE(compose(u"ab"_s, {}, 0, 0, { Attribute(QInputMethodEvent::Cursor, 1, 1) }));
    // The replacement range counts from the cursor and goes to the owner untouched, negative start
    // included.
    EXPECT_TRUE(compose(QString(), u"abc"_s, -2, 2));
    EXPECT_EQ(owner.calls,
        QStringList({ u"ime ab||0|0|2|0"_s, u"ime ab||0|0|2|0"_s, u"ime ab||0|0|1|0"_s,
            u"ime |abc|-2|2|0|0"_s }));

    item().set_input_enabled(false);
    // Disabled input gives up the focus. It is taken back here so that the event still reaches the
    // item and is turned down there.
    item().forceActiveFocus();
    EXPECT_FALSE(compose(u"x"_s));
    EXPECT_EQ(owner.calls.size(), 4);
}

TEST_F(Terminal_item_input, queued_events_go_first_and_preedit_updates_merge_behind_them)
{
    owner.accepting = false;
    // Puts an event into the queue as if the owner had refused it earlier.
    item().retain_native_input(commit_event(u"a"_s));
    EXPECT_FALSE(compose(u"x"_s));
    EXPECT_FALSE(compose(u"xy"_s));
    // The three refused updates describe the same composition, so each replaces the one before it
    // and only xyz stays behind the queued commit.
    EXPECT_FALSE(compose(u"xyz"_s));
    owner.accepting = true;
    // Drops the record of the refused attempts, which leaves only the delivery to compare.
    owner.calls.clear();
    QTest::keyClick(&view.view(), Qt::Key_Return);
    // The order matters: the key must not overtake text that was typed before it. Hence the
    // commit, then the merged preedit with its cursor at 3, then the key.
    EXPECT_EQ(
        owner.calls, QStringList({ u"ime |a|0|0|0|0"_s, u"ime xyz||0|0|3|0"_s, u"key enter"_s }));
}

TEST_F(Terminal_item_input, an_empty_preedit_is_queued_only_to_clear_a_queued_one)
{
    owner.accepting = false;
    item().retain_native_input({}); // nothing to clear
    Item::Native_input_event composing = commit_event(u"a"_s);
    // This event commits a and leaves b in composition, so there is now a preedit to clear.
    composing.preedit = u"b"_s;
    composing.cursor_position = 1;
    item().retain_native_input(composing);
    item().retain_native_input({});
    item().retain_native_input({}); // merges with the one before
    owner.accepting = true;
    EXPECT_TRUE(item().retry_native_composition());
    // Four retained events come out as two: the first was pointless, and the last two became one.
    EXPECT_EQ(owner.calls, QStringList({ u"ime b|a|0|0|1|0"_s, u"ime ||0|0|0|0"_s }));
}

struct Invalidation_case {
    char const* name;
    std::function<void(Item&, Model&)> change;
};

class Terminal_item_invalidation : public Terminal_item_input,
                                   public ::testing::WithParamInterface<Invalidation_case> { };

TEST_P(Terminal_item_invalidation, drops_queued_input)
{
    owner.accepting = false;
    item().retain_native_input(commit_event(u"a"_s));
    item().retain_native_input(commit_event(u"b"_s));
    // A refused retry reports false and keeps the queue, so both events are still waiting when the
    // change comes.
    EXPECT_FALSE(item().retry_native_composition());
    GetParam().change(item(), model);
    owner.accepting = true;
    owner.calls.clear();
    // Puts back what the change took away. Otherwise the empty record below could be due to a
    // missing owner or target and not to the dropped queue.
    if (item().input_owner() == nullptr)
        item().set_input_owner(&owner);
    if (item().native_editing_target().isEmpty())
        item().set_native_editing_target(u"session-a:6"_s);
    // True because nothing is left to deliver.
    EXPECT_TRUE(item().retry_native_composition());
    EXPECT_TRUE(owner.calls.isEmpty()) << owner.calls.join(u',').toStdString();
}

// Each row changes one thing that the queued text was meant for. The fixture binds no model, so
// the last row goes from none to one.
INSTANTIATE_TEST_SUITE_P(Changes, Terminal_item_invalidation,
    ::testing::Values(
        Invalidation_case { "editing_target",
            [](Item& item, Model&) { item.set_native_editing_target(u"session-b:1"_s); } },
        Invalidation_case { "authorization_scope",
            [](Item& item, Model&) { item.set_authorization_scope(u"scope-2"_s); } },
        Invalidation_case {
            "input_owner", [](Item& item, Model&) { item.set_input_owner(nullptr); } },
        Invalidation_case { "model", [](Item& item, Model& model) { item.set_model(&model); } }),
    [](auto const& row) { return std::string(row.param.name); });

TEST_F(Terminal_item_input, a_delivery_stops_at_the_next_event_once_the_target_changes)
{
    owner.accepting = false;
    item().retain_native_input(commit_event(u"a"_s));
    item().retain_native_input(commit_event(u"b"_s));
    owner.accepting = true;
    // Switches the target while the first event is being delivered, as QML code that reacts to the
    // call might do.
    owner.on_call = [this] { item().set_native_editing_target(u"session-b:1"_s); };
    EXPECT_FALSE(item().retry_native_composition());
    // Event b was typed for the old target, so it must not reach the new one.
    EXPECT_EQ(owner.calls, QStringList({ u"ime |a|0|0|0|0"_s }));
}

TEST_F(Terminal_item_input, undelivered_composition_holds_back_keys_with_a_notice)
{
    QSignalSpy notices(&item(), &Item::terminal_edit_notice);
    owner.accepting = false;
    item().retain_native_input(commit_event(u"a"_s));
    owner.calls.clear();
    QTest::keyClick(&view.view(), Qt::Key_Tab);
    // The Tab key makes the item try the queued commit first. That is refused, so there is no line
    // for the key itself.
    EXPECT_EQ(owner.calls, QStringList({ u"refused ime |a|0|0|0|0"_s }));
    ASSERT_EQ(notices.size(), 1);
    EXPECT_EQ(notices.at(0).at(0), u"The terminal could not accept the keyboard composition."_s);
    // Settling tries the queue again, fails again and gives a notice of its own.
    EXPECT_FALSE(item().settle_keyboard_composition());
    EXPECT_EQ(notices.size(), 2);
}

struct Key_case {
    char const* name;
    Qt::Key key;
    Qt::KeyboardModifiers modifiers;
    char const* text; // null: QTest's own text for the key
    bool control_armed;
    char const* call;
};

class Terminal_item_keys : public Terminal_item_input,
                           public ::testing::WithParamInterface<Key_case> { };

TEST_P(Terminal_item_keys, go_by_name_or_as_text)
{
    Key_case const& row = GetParam();
    item().set_control_armed(row.control_armed);
    if (row.text) {
        // Built by hand so that the text is exactly the one in the table, also for a letter
        // pressed with Control.
        QKeyEvent press(QEvent::KeyPress, row.key, row.modifiers, QString::fromLatin1(row.text));
        QCoreApplication::sendEvent(&view.view(), &press);
    } else {
        QTest::keyClick(&view.view(), row.key, row.modifiers);
    }
    // Compares the whole list, so a key that was sent twice or by two routes fails as well.
    EXPECT_EQ(owner.calls, QStringList({ QString::fromLatin1(row.call) }));
    // An accepted key uses up an armed control, which therefore applies to one key.
    EXPECT_FALSE(item().control_armed());
}

// Keys with a name go by it, with "shift+" in front when Shift is held; a bare Backspace has a
// call of its own. A plain letter goes as text. Control, held or armed, turns a letter into a
// commit with the control flag set. Pasting is not enabled here, so Ctrl+V is a control letter
// like the others.
INSTANTIATE_TEST_SUITE_P(Keys, Terminal_item_keys,
    ::testing::Values(
        Key_case { "enter", Qt::Key_Return, Qt::NoModifier, nullptr, false, "key enter" },
        Key_case { "keypad_enter", Qt::Key_Enter, Qt::KeypadModifier, nullptr, false, "key enter" },
        Key_case { "backtab", Qt::Key_Backtab, Qt::ShiftModifier, nullptr, false, "key shift+tab" },
        Key_case {
            "shift_left", Qt::Key_Left, Qt::ShiftModifier, nullptr, false, "key shift+left" },
        Key_case { "f12", Qt::Key_F12, Qt::NoModifier, nullptr, false, "key f12" },
        Key_case { "page_down", Qt::Key_PageDown, Qt::NoModifier, nullptr, false, "key page_down" },
        Key_case { "escape", Qt::Key_Escape, Qt::NoModifier, nullptr, false, "key escape" },
        Key_case { "backspace", Qt::Key_Backspace, Qt::NoModifier, nullptr, false, "backspace" },
        Key_case { "shift_backspace", Qt::Key_Backspace, Qt::ShiftModifier, nullptr, false,
            "key shift+backspace" },
        Key_case { "control_ignored_on_names", Qt::Key_Delete, Qt::ControlModifier, nullptr, false,
            "key delete" },
        Key_case { "letter", Qt::Key_Q, Qt::NoModifier, "q", false, "text q" },
        Key_case { "armed_letter", Qt::Key_X, Qt::NoModifier, "x", true, "ime |x|0|0|0|1" },
        Key_case { "ctrl_letter", Qt::Key_X, Qt::ControlModifier, "x", false, "ime |x|0|0|0|1" },
        Key_case { "paste_shortcut_without_paste", Qt::Key_V, Qt::ControlModifier, "v", false,
            "ime |v|0|0|0|1" }),
    [](auto const& row) { return std::string(row.param.name); });

TEST_F(Terminal_item_input, a_refused_key_keeps_control_armed_and_is_not_accepted)
{
    owner.accepting = false;
    item().set_control_armed(true);
    QKeyEvent press(QEvent::KeyPress, Qt::Key_X, Qt::NoModifier, u"x"_s);
    QCoreApplication::sendEvent(&view.view(), &press);
    EXPECT_FALSE(press.isAccepted());
    // The armed control has not been used, so it stays for the next attempt.
    EXPECT_TRUE(item().control_armed());
    EXPECT_EQ(owner.calls, QStringList({ u"refused ime |x|0|0|0|1"_s }));

    owner.accepting = true;
    owner.calls.clear();
    EXPECT_TRUE(compose(u"p"_s)); // no commit: stays armed
    EXPECT_TRUE(item().control_armed());
    EXPECT_TRUE(compose(QString(), u"c"_s));
    EXPECT_FALSE(item().control_armed());
    // No x appears here: a refused key is not queued, unlike a refused composition. The preedit
    // reports the armed control without using it up, and the commit uses it.
    EXPECT_EQ(owner.calls, QStringList({ u"ime p||0|0|1|1"_s, u"ime |c|0|0|0|1"_s }));
}

TEST_F(Terminal_item_input, settling_without_composition_succeeds_at_once)
{
    QSignalSpy notices(&item(), &Item::terminal_edit_notice);
    EXPECT_TRUE(item().settle_keyboard_composition());
    EXPECT_TRUE(compose(u"ab"_s));
    EXPECT_TRUE(compose(QString(), u"ab"_s));
    // The commit closed the composition, so there is nothing left to settle and no notice is due.
    EXPECT_TRUE(item().settle_keyboard_composition());
    EXPECT_TRUE(notices.isEmpty());

    // A composition left open while typing is disabled cannot be settled.
    EXPECT_TRUE(compose(u"cd"_s));
    // These settings let the item keep its focus when input is disabled. The failure below
    // therefore comes from the disabled typing and not from a lost focus.
    item().set_retain_custom_input_focus(true);
    item().set_system_input_method_enabled(false);
    item().set_input_enabled(false);
    EXPECT_TRUE(item().hasActiveFocus());
    EXPECT_FALSE(item().settle_keyboard_composition());
    ASSERT_EQ(notices.size(), 1);
    EXPECT_EQ(notices.at(0).at(0), u"The terminal could not accept the keyboard composition."_s);
}

TEST_F(Terminal_item_input, disabled_input_gives_up_focus_unless_the_terminal_keyboard_keeps_it)
{
    item().set_retain_custom_input_focus(true);
    // Keeping the focus was asked for, but that wish counts only while the system input method is
    // off.
    item().set_input_enabled(false);
    EXPECT_FALSE(item().hasActiveFocus()); // the system input method is in use
    item().forceActiveFocus();
    item().set_system_input_method_enabled(false);
    // Input is enabled again first, so that the next line is a real change.
    item().set_input_enabled(true);
    item().set_input_enabled(false);
    EXPECT_TRUE(item().hasActiveFocus());
    // Withdrawing the wish takes the focus away at once, although the input was already disabled
    // before.
    item().set_retain_custom_input_focus(false);
    EXPECT_FALSE(item().hasActiveFocus());
}

TEST_F(Terminal_item_input, answers_the_input_method_without_surrounding_text)
{
    // Asks one question at a time through the window, the way an input context does.
    auto query = [this](Qt::InputMethodQuery asked) {
        QInputMethodQueryEvent event(asked);
        QCoreApplication::sendEvent(&view.view(), &event);
        return event.value(asked);
    };
    EXPECT_EQ(query(Qt::ImEnabled), QVariant(true));
    EXPECT_EQ(query(Qt::ImHints).toInt(), 1094);
    EXPECT_EQ(query(Qt::ImCursorRectangle), QVariant(QRectF(0, 0, 1, 1)));
    // The text is empty and the position 0, yet both are real answers. The maximum length below
    // gets no valid answer at all.
    EXPECT_EQ(query(Qt::ImSurroundingText), QVariant(QString()));
    EXPECT_EQ(query(Qt::ImCursorPosition), QVariant(0));
    EXPECT_FALSE(query(Qt::ImMaximumTextLength).isValid());
    EXPECT_EQ(item().property("inputMethodHints").toInt(), 1094);

    item().set_system_input_method_enabled(false);
    EXPECT_EQ(query(Qt::ImEnabled), QVariant(false));
}

TEST_F(Terminal_item_input, the_paste_shortcut_pastes_the_phone_clipboard_once_asked)
{
    QSignalSpy notices(&item(), &Item::terminal_edit_notice);
    QSignalSpy asked(&item(), &Item::phone_clipboard_paste_requested);
    item().set_paste_enabled(true);
    QTest::keyClick(&view.view(), Qt::Key_V, Qt::ControlModifier);
    ASSERT_EQ(notices.size(), 1);
    // Pasting is enabled, but there is no frame to paste into, so the item explains itself and
    // does not ask for the clipboard.
    EXPECT_EQ(notices.at(0).at(0), u"Terminal paste is unavailable."_s); // no frame yet
    EXPECT_TRUE(asked.isEmpty());

    item().set_model(&model);
    model.set_canvas(canvas_of(sample_frame(), 6));
    // The item only asks for the paste, and whoever listens has to go ahead with it. The test
    // agrees at once from inside the signal.
    QObject::connect(&item(), &Item::phone_clipboard_paste_requested, &item(),
        [this] { item().paste_phone_clipboard(true); });
    struct Paste_case {
        QString clipboard;
        bool accepting;
        QStringList calls;
        QString notice;
    };
    for (Paste_case const& row :
        { Paste_case { u"ls -l\n"_s, true, { u"paste ls -l\n"_s }, QString() },
            Paste_case { QString(), true, {}, {} },
            Paste_case { u"pwd"_s, false, { u"refused paste pwd"_s },
                u"The terminal could not accept this paste."_s } }) {
        SCOPED_TRACE(row.clipboard.toStdString());
        item().set_phone_clipboard_text(row.clipboard);
        // A clipboard may take up the new text only after some events, so the test waits until it
        // can be read back.
        ASSERT_TRUE(kzr_terminal::test::wait_until(
            [&] { return item().phone_clipboard_text() == row.clipboard; }));
        owner.accepting = row.accepting;
        owner.calls.clear();
        notices.clear();
        QTest::keyClick(&view.view(), Qt::Key_V, Qt::ControlModifier);
        EXPECT_EQ(owner.calls, row.calls);
        // An empty clipboard leads to no call and no notice. A successful paste gives one notice
        // with empty text, and a refused one gives the message from the table.
        if (row.notice.isNull() && row.calls.isEmpty()) {
            EXPECT_TRUE(notices.isEmpty());
        } else {
            ASSERT_EQ(notices.size(), 1);
            EXPECT_EQ(notices.at(0).at(0).toString(), row.notice);
        }
    }
}

// Touch selection, taps and the editing menu

using Action = kzr_terminal::Terminal_touch_selection_action;
using Status = kzr_terminal::Terminal_touch_selection_status;

// Requests and overlays share this value, so they speak of the same source. Its 24 and 80 agree
// with the size of the sample frame.
kzr_terminal::terminal_selection_source_t const selection_source { 7, 0, 1, 24, 80 };

// The sample frame with a selection overlay of `generation`.
Companion_frame selected_frame(std::uint64_t generation, bool has_selection = true)
{
    Companion_frame frame = sample_frame();
    kzr_terminal::Terminal_canvas_selection overlay;
    overlay.source = selection_source;
    // One entry for each of the 24 rows, with numbers that start at 1: row 2, counted from 0, gets
    // number 3.
    for (int row = 0; row < 24; ++row)
        overlay.rows.push_back({ std::uint64_t(row + 1), 1, 0 });
    overlay.selection_generation = generation;
    overlay.has_selection = has_selection;
    frame.selection = overlay;
    return frame;
}

class Terminal_item_selection : public Terminal_item_input {
protected:
    void SetUp() override
    {
        Terminal_item_input::SetUp();
        if (HasFatalFailure())
            return;
        // Set before the first frame, because a later change of scope retires selected text and
        // drops queued input.
        item().set_authorization_scope(u"scope-1"_s);
        item().set_model(&model);
        show(selected_frame(1));
    }

    void show(Companion_frame frame)
    {
        // Each frame gets a higher revision than the last, so showing the same selection twice
        // still reaches the item as an update.
        model.set_canvas(canvas_of(std::move(frame), ++m_revision));
        ASSERT_TRUE(model.available());
    }

    kzr_terminal::Terminal_touch_selection_request request(Action action, std::uint64_t id = 20)
    {
        kzr_terminal::Terminal_touch_selection_request value;
        value.request_id = id;
        // Made from the number, so two requests with the same number belong to the same gesture.
        value.gesture_id = u"gesture-%1"_s.arg(id);
        value.action = action;
        value.source = selection_source;
        // The same entry that selected_frame gives to row 2, counted from 0.
        value.row = { 3, 1, 0 };
        value.selection_generation = 1;
        return value;
    }

    // A finished gesture that the desktop confirms at generation 2, with the copy asked for.
    void finish_gesture()
    {
        item().submit_touch_selection(request(Action::end_gesture));
        owner.answer(Status::ok, 2);
        // The copy is asked for only after the shown overlay has reached generation 2. The answer
        // alone is not enough.
        show(selected_frame(2));
        // The request is left open here, and each test chooses its own answer to it.
        ASSERT_EQ(owner.selections.size(), 1);
        ASSERT_EQ(owner.selections.at(0).request.action, Action::copy);
        ASSERT_EQ(owner.selections.at(0).request.selection_generation, 2u);
    }

private:
    quint64 m_revision = 10;
};

TEST_F(Terminal_item_selection, a_finished_gesture_offers_the_desktops_text_once_copied)
{
    QSignalSpy changed(&item(), &Item::selected_text_changed);
    item().submit_touch_selection(request(Action::end_gesture));
    item().submit_touch_selection(request(Action::end_gesture)); // the same gesture: one snapshot
    // Both submissions went to the owner, so both need an answer, although they count as one
    // gesture.
    owner.answer(Status::ok, 2);
    owner.answer(Status::ok, 2);
    EXPECT_TRUE(owner.selections.isEmpty()); // the overlay still shows generation 1
    show(selected_frame(2));
    ASSERT_EQ(owner.selections.size(), 1);
    EXPECT_EQ(owner.selections.at(0).request.action, Action::copy);
    // The copy carries the number of the gesture that it belongs to.
    EXPECT_EQ(owner.selections.at(0).request.request_id, 20u);
    show(selected_frame(2)); // asked once only
    EXPECT_EQ(owner.selections.size(), 1);
    // The copy has been requested but not answered, so there is no text to offer yet.
    EXPECT_FALSE(item().selected_text_available());

    owner.answer(Status::ok, 2, u"selected words"_s);
    EXPECT_TRUE(item().selected_text_available());
    EXPECT_EQ(changed.size(), 1);
    // Emptied first, so that the wait below cannot be satisfied by text left from before.
    item().set_phone_clipboard_text(QString());
    EXPECT_TRUE(item().copy_selected_text());
    EXPECT_TRUE(kzr_terminal::test::wait_until(
        [&] { return item().phone_clipboard_text() == u"selected words"_s; }));

    item().submit_touch_selection(request(Action::select_word, 21));
    // Starting another selection withdraws the text at once, before the owner has answered.
    EXPECT_FALSE(item().selected_text_available());
    EXPECT_EQ(changed.size(), 2);
    EXPECT_FALSE(item().copy_selected_text());
}

struct Copy_case {
    char const* name;
    Status status;
    std::uint64_t generation;
    qsizetype utf8_bytes;
};

class Terminal_item_copies : public Terminal_item_selection,
                             public ::testing::WithParamInterface<Copy_case> { };

TEST_P(Terminal_item_copies, only_the_copy_of_the_confirmed_selection_within_the_limit_is_kept)
{
    finish_gesture();
    QSignalSpy changed(&item(), &Item::selected_text_changed);
    // The letter w takes one byte in UTF-8, so the count of letters is also the count of bytes.
    owner.answer(GetParam().status, GetParam().generation, QString(GetParam().utf8_bytes, u'w'));
    EXPECT_FALSE(item().selected_text_available());
    // The text was not available before and is not now, so there is no change to announce.
    EXPECT_TRUE(changed.isEmpty());
}

// The confirmed generation is 2, so an answer for 1 comes too late. The limit is 24 × 1024 =
// 24,576 bytes, and the last row is one byte over it.
INSTANTIATE_TEST_SUITE_P(Refused, Terminal_item_copies,
    ::testing::Values(Copy_case { "older_generation", Status::ok, 1, 5 },
        Copy_case { "not_ok", Status::stale_selection, 2, 5 },
        Copy_case { "over_the_copy_limit", Status::ok, 2, 24'577 }),
    [](auto const& row) { return std::string(row.param.name); });

TEST_F(Terminal_item_selection, the_largest_copy_within_the_limit_is_offered)
{
    finish_gesture();
    // Exactly at the limit, one byte less than the refused row above.
    owner.answer(Status::ok, 2, QString(24'576, u'w'));
    EXPECT_TRUE(item().selected_text_available());
}

TEST_F(Terminal_item_selection, text_is_retired_when_the_desktop_or_the_scope_moves_on)
{
    struct Retire_case {
        char const* name;
        std::function<void()> move_on;
    };
    for (Retire_case const& row : {
             Retire_case { "newer_overlay", [this] { show(selected_frame(3)); } },
             Retire_case { "overlay_cleared", [this] { show(selected_frame(2, false)); } },
             Retire_case { "scope", [this] { item().set_authorization_scope(u"scope-2"_s); } },
             Retire_case { "owner_destroyed",
                 [this] {
                     auto other = std::make_unique<Recording_owner>();
                     item().set_input_owner(other.get());
                     other.reset();
                 } },
         }) {
        SCOPED_TRACE(row.name);
        // Undoes what the row before has changed, so each row starts with the same scope and owner
        // and with no open request.
        item().set_authorization_scope(u"scope-1"_s);
        item().set_input_owner(&owner);
        owner.selections.clear();
        // Goes back to generation 1, from which finish_gesture moves on to 2.
        show(selected_frame(1));
        finish_gesture();
        // A fatal failure in the helper only returns from the helper, so the loop has to stop here
        // by itself.
        if (HasFatalFailure())
            return;
        owner.answer(Status::ok, 2, u"text"_s);
        ASSERT_TRUE(item().selected_text_available());
        QSignalSpy changed(&item(), &Item::selected_text_changed);
        row.move_on();
        EXPECT_FALSE(item().selected_text_available());
        // At least one signal, since a row may touch more than one thing that the signal covers.
        EXPECT_GE(changed.size(), 1);
    }
}

TEST_F(Terminal_item_selection, a_selection_without_owner_is_answered_unavailable)
{
    QSignalSpy completed(&item(), &KZR_TerminalCanvas::touch_selection_completed);
    item().set_input_owner(nullptr);
    item().submit_touch_selection(request(Action::select_word));
    // Answered without an event loop pass: the item completes the request itself, as there is
    // nobody to pass it on to.
    ASSERT_EQ(completed.size(), 1);
    auto const result =
        completed.at(0).at(0).value<kzr_terminal::Terminal_touch_selection_result>();
    EXPECT_EQ(result.status, Status::unavailable);
    // The number comes back unchanged, so the canvas can tell which request has ended.
    EXPECT_EQ(result.request_id, 20u);
    EXPECT_EQ(result.reason, u"Terminal text selection is unavailable."_s);
}

TEST_F(Terminal_item_selection, a_failed_clear_of_the_shown_selection_explains_itself)
{
    QSignalSpy notices(&item(), &Item::terminal_edit_notice);
    item().submit_touch_selection(request(Action::clear));
    // The answer names generation 1, the one on screen, so the user still sees the selection that
    // should have gone.
    owner.answer(Status::stale_source, 1);
    ASSERT_EQ(notices.size(), 1);
    EXPECT_EQ(notices.at(0).at(0), u"The terminal selection could not be cleared."_s);
}

TEST_F(Terminal_item_selection, taps_click_only_while_the_keyboard_is_kept_hidden)
{
    QSignalSpy actions(&item(), &Item::terminal_tap_action);
    kzr_terminal::terminal_tap_t tap;
    tap.target = kzr_terminal::terminal_mouse_target_t { {}, 41, 42, 2, 3, 10 };
    // With policy 0 the tap is only announced, with true, and nothing is sent to the owner.
    tap.policy = 0;
    item().handle_terminal_tap(tap);
    ASSERT_EQ(actions.size(), 1);
    EXPECT_EQ(actions.at(0).at(0), QVariant(true));
    // With policy 2 the tap does nothing: no signal and no click.
    tap.policy = 2;
    item().handle_terminal_tap(tap);
    EXPECT_EQ(actions.size(), 1);
    EXPECT_TRUE(owner.calls.isEmpty());

    tap.policy = 1;
    item().set_keep_keyboard_hidden(true);
    // Three taps in a row each send a click with the next number, although none of them has been
    // answered.
    for (int n = 0; n < 3; ++n)
        item().handle_terminal_tap(tap);
    // One signal from the first tap and three from these. The value is now false, as the tap went
    // out as a click.
    EXPECT_EQ(actions.size(), 4);
    EXPECT_EQ(actions.at(3).at(0), QVariant(false));
    EXPECT_EQ(owner.calls,
        QStringList({ u"click 1 2 3:10 of session-a"_s, u"click 2 2 3:10 of session-a"_s,
            u"click 3 2 3:10 of session-a"_s }));
    // With the keyboard showing, the tap sends no click even though it was asked to stay hidden.
    item().set_host_keyboard_visible(true);
    item().handle_terminal_tap(tap);
    EXPECT_EQ(owner.calls.size(), 3);
}

TEST_F(Terminal_item_selection, the_editing_menu_answers_only_its_own_generation_and_kind)
{
    QSignalSpy preparing(&item(), &Item::touch_menu_preparation_requested);
    QSignalSpy notices(&item(), &Item::terminal_edit_notice);
    finish_gesture();
    owner.answer(Status::ok, 2, u"menu text"_s);
    item().prepare_touch_context_menu(kzr_terminal::Terminal_touch_menu::selection, {}, 2);
    ASSERT_EQ(preparing.size(), 1);
    qulonglong const generation = item().native_touch_menu_generation();
    item().native_touch_menu_action(generation + 1, 1); // another menu's answer
    item().native_touch_menu_action(generation, 2); // paste on the selection menu
    // Neither wrong answer has used up the menu, so it still waits for its own.
    EXPECT_EQ(item().native_touch_menu_generation(), generation);
    item().set_phone_clipboard_text(QString());
    item().native_touch_menu_action(generation, 1);
    // The generation moves on with the accepted action, so a repeated answer to this menu would no
    // longer fit.
    EXPECT_GT(item().native_touch_menu_generation(), generation);
    EXPECT_TRUE(kzr_terminal::test::wait_until(
        [&] { return item().phone_clipboard_text() == u"menu text"_s; }));
    EXPECT_TRUE(notices.isEmpty());

    // The page settles its keyboard and presents; this platform has no menu to show it in.
    item().set_paste_enabled(true);
    item().prepare_touch_context_menu(kzr_terminal::Terminal_touch_menu::paste, {}, 0);
    ASSERT_EQ(preparing.size(), 2);
    // True says that the keyboard was settled, so the attempt gets as far as the menu, and the
    // notice speaks of the menu.
    item().present_touch_context_menu(true);
    ASSERT_EQ(notices.size(), 1);
    EXPECT_EQ(notices.at(0).at(0), u"The terminal editing menu is unavailable."_s);
    item().prepare_touch_context_menu(kzr_terminal::Terminal_touch_menu::paste, {}, 0);
    // False says that the keyboard could not be settled, so the notice blames the composition and
    // not the menu.
    item().present_touch_context_menu(false);
    ASSERT_EQ(notices.size(), 2);
    EXPECT_EQ(notices.at(1).at(0), u"The terminal could not accept the keyboard composition."_s);
}

} // namespace
} // namespace corvantic_mobile::testing

#include "mobile_terminal_item_test.moc"
