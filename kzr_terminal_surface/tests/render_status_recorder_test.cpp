// The render status recorder: when it signals (one outstanding signal, only on a changed status,
// across threads), the status it derives, and what captures and renders leave in the report.
#include "kzr_terminal/internal/qsg_atlas_recorder.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QObject>
#include <QThread>

#include <functional>
#include <gtest/gtest.h>
#include <memory>
#include <vector>

namespace {

using namespace kzr_terminal;
using namespace kzr_terminal::internal;

// The publication generation is the frame sequence plus 100, so the two identities never share a
// value and a report that mixed them up would fail a comparison: sequence 5 must come back with
// generation 105.
std::shared_ptr<Terminal_render_snapshot> make_snapshot(std::uint64_t frame_sequence)
{
    auto snapshot = std::make_shared<Terminal_render_snapshot>();
    snapshot->rows = 4;
    snapshot->columns = 10;
    snapshot->frame_sequence = frame_sequence;
    snapshot->publication_generation = frame_sequence + 100;
    // Row 2, column 3, shape 0, visible and not blinking. It lies inside the 4 by 10 grid, so a
    // test must change something to make the cursor disappear.
    snapshot->cursor = { 2, 3, 0, true, false };
    return snapshot;
}

// The snapshot may be null, which stands for a capture without content. Callers that need to alter
// the snapshot do so before or through their own non-const pointer, since the frame holds it as
// const.
Captured_atlas_frame make_frame(std::uint64_t capture_sequence,
    std::shared_ptr<const Terminal_render_snapshot> snapshot, std::uint64_t frame_generation = 1)
{
    Captured_atlas_frame frame;
    frame.snapshot = std::move(snapshot);
    frame.capture_sequence = capture_sequence;
    frame.frame_generation = frame_generation;
    frame.atlas_epoch = 7;
    // Cells 8 wide and 16 high make the 10 by 4 grid 80 by 64, the target rectangle the tests pass
    // to record_render. The cursor at row 2, column 3 then covers x 3 * 8 = 24, y 2 * 16 = 32.
    frame.cell_metrics = { 8, 16, 12, 4 };
    return frame;
}

// The defaults describe a preparation that worked, so a test sets just the members its case is
// about.
struct Outcome {
    bool succeeded = true;
    bool devices = true;
    Qsg_atlas_frame_build_summary build;
    Qsg_atlas_render_summary render;
    Glyph_atlas_cache_stats stats;
};

// The 1000 is the duration in nanoseconds, which lets a test read the summed time as a multiple of
// the number of preparations. The single devices flag fills three arguments, so they are present
// or absent together.
void prepare(
    Qsg_atlas_recorder& recorder, const Captured_atlas_frame& frame, const Outcome& outcome = {})
{
    recorder.record_prepare(frame, 1000, outcome.devices, outcome.devices, outcome.devices, true,
        false, false, false, 0, 1, 0, outcome.stats, outcome.build, outcome.render, {}, {},
        outcome.succeeded);
}

// The lambda captures this, so the object has to stay at its address for as long as the recorder
// can emit. Declaring it after the recorder in the test is what the callers do.
struct Signal_count {
    int count = 0;
    explicit Signal_count(Qsg_atlas_recorder& recorder)
    {
        // A direct connection runs the lambda inside the emitting record call, so the count can be
        // checked right after it without running an event loop.
        QObject::connect(
            &recorder, &Qsg_atlas_recorder::render_status_changed, &recorder, [this] { ++count; },
            Qt::DirectConnection);
    }
};

TEST(Render_status_recorder, signals_once_per_changed_status_until_taken)
{
    Qsg_atlas_recorder recorder;
    const Signal_count signals(recorder);
    const auto snapshot = make_snapshot(5);
    prepare(recorder, make_frame(1, snapshot));
    EXPECT_EQ(signals.count, 1);
    // This render turns the status ready, which is a change in itself, but the signal from the
    // preparation is still outstanding. Taking the status below returns the ready state and lets
    // the next change signal again.
    recorder.record_render(make_frame(1, snapshot), 10, QRect(0, 0, 80, 64), true);
    EXPECT_EQ(signals.count, 1) << "the first change was not taken yet";
    EXPECT_TRUE(qsg_atlas_render_status(recorder.take_render_status()).ready);

    // Only counters change: same identities, same outcome.
    prepare(recorder, make_frame(1, snapshot));
    recorder.record_render(make_frame(1, snapshot), 10, QRect(0, 0, 80, 64), true);
    EXPECT_EQ(signals.count, 1);

    // A failure and a success before the GUI thread takes the status: one signal, the success.
    Outcome failure;
    failure.succeeded = false;
    // The generation and capture sequence differ from the earlier frame and the outcome is a
    // failure, so this call raises the second signal. The success that follows finds it pending
    // and just replaces what will be taken.
    prepare(recorder, make_frame(2, snapshot, 2), failure);
    prepare(recorder, make_frame(3, snapshot, 3));
    EXPECT_EQ(signals.count, 2);
    const Qsg_atlas_frame_report report = recorder.take_render_status();
    EXPECT_TRUE(report.prepare_flags.succeeded);
    EXPECT_EQ(report.last_prepare.capture_sequence, 3u);
    // Taking the status does not clear the counters: the two preparations before this step and the
    // two in it make 4, at 1000 nanoseconds each.
    EXPECT_EQ(report.prepares, 4u);
    EXPECT_EQ(report.prepare_nanoseconds, 4000u);
    EXPECT_FALSE(qsg_atlas_render_status(report).failed);
}

// A reset clears the counters and the first identities but not the outstanding signal. If it
// dropped that too, a later change would signal a second time before the first was taken.
TEST(Render_status_recorder, a_reset_refills_first_members_and_keeps_a_pending_change)
{
    Qsg_atlas_recorder recorder;
    const Signal_count signals(recorder);
    recorder.record_capture(make_frame(1, make_snapshot(5)));
    prepare(recorder, make_frame(1, make_snapshot(5)));
    ASSERT_EQ(signals.count, 1);
    recorder.reset();
    EXPECT_EQ(recorder.snapshot().captures, 0u);
    recorder.record_capture(make_frame(9, make_snapshot(6)));
    const Qsg_atlas_frame_report report = recorder.snapshot();
    // The values are frame sequence 6, publication generation 6 + 100 and atlas epoch 7. Sequence
    // 5 here would mean the first identity survived the reset.
    EXPECT_EQ(report.first_capture, (Qsg_atlas_first_identity { 6, 106, 7 }));
    EXPECT_EQ(report.last_capture, (Qsg_atlas_frame_identity { 9, 6, 106, 7, 1, 1 }));

    // The prepared frame is new, so the status does change here; the count stays at 1 because
    // nobody has taken the status yet. After the take, the failure below signals again.
    prepare(recorder, make_frame(9, make_snapshot(6)));
    EXPECT_EQ(signals.count, 1) << "the change before the reset is still pending";
    (void)recorder.take_render_status();
    Outcome failure;
    failure.succeeded = false;
    prepare(recorder, make_frame(10, make_snapshot(6)), failure);
    EXPECT_EQ(signals.count, 2);
}

TEST(Render_status_recorder, status_from_the_preparation)
{
    struct Case {
        const char* name;
        Outcome outcome;
        bool failed;
        std::int32_t failed_glyph_instances;
        Qsg_atlas_glyph_miss_cause cause;
        bool overflow;
    };
    Outcome glyphs_failed;
    glyphs_failed.succeeded = false;
    glyphs_failed.build.failed_glyph_instances = 3;
    glyphs_failed.build.glyph_miss_cause = Qsg_atlas_glyph_miss_cause::unsupported_image;
    // Starts from the glyph failure case, so 3 failed instances remain. The cause becomes a failed
    // insert and the page count equals the maximum, which together make the status report an
    // overflow of 4 * 256 * 256 * 4 = 1048576 bytes.
    Outcome overflow = glyphs_failed;
    overflow.build.glyph_miss_cause = Qsg_atlas_glyph_miss_cause::atlas_insert_failed;
    overflow.stats.page_size = QSize(256, 256);
    overflow.stats.page_count = 4;
    overflow.stats.max_pages = 4;
    overflow.stats.capacity_bytes = 4 * 256 * 256 * 4;
    // The preparation itself reports success here, yet the status must be failed because an insert
    // failed. With no failed instances the miss cause stays none, even though the build summary
    // names one.
    Outcome insert_failures_only;
    insert_failures_only.build.atlas_insert_failures = 1;
    insert_failures_only.build.glyph_miss_cause = Qsg_atlas_glyph_miss_cause::atlas_insert_failed;
    Outcome gpu_failed;
    gpu_failed.succeeded = false;
    // Differs from the GPU failure just in the missing devices. An unsuccessful preparation that
    // had nothing to work with does not count as failed.
    Outcome no_devices = gpu_failed;
    no_devices.devices = false;
    const std::vector<Case> cases {
        { "success", {}, false, 0, Qsg_atlas_glyph_miss_cause::none, false },
        { "glyph failures", glyphs_failed, true, 3, Qsg_atlas_glyph_miss_cause::unsupported_image,
            false },
        { "atlas full", overflow, true, 3, Qsg_atlas_glyph_miss_cause::atlas_insert_failed, true },
        { "insert failures without failed instances", insert_failures_only, true, 0,
            Qsg_atlas_glyph_miss_cause::none, false },
        { "GPU step failed", gpu_failed, true, 0, Qsg_atlas_glyph_miss_cause::none, false },
        { "no QRhi, command buffer or target", no_devices, false, 0,
            Qsg_atlas_glyph_miss_cause::none, false },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh recorder for each case keeps an earlier outcome from leaking into the next, and
        // shows that a recorder with nothing recorded is not failed.
        Qsg_atlas_recorder recorder;
        EXPECT_FALSE(qsg_atlas_render_status(recorder.snapshot()).failed);
        prepare(recorder, make_frame(1, make_snapshot(5)), c.outcome);
        const Qsg_atlas_render_status status = qsg_atlas_render_status(recorder.snapshot());
        EXPECT_EQ(status.failed, c.failed);
        EXPECT_EQ(status.failed_glyph_instances, c.failed_glyph_instances);
        EXPECT_EQ(status.miss_cause, c.cause);
        // QSize(-1, -1) is what a default constructed QSize holds, so without an overflow the size
        // is invalid rather than zero.
        EXPECT_EQ(status.overflow_page_size, c.overflow ? QSize(256, 256) : QSize(-1, -1));
        EXPECT_EQ(status.overflow_pages, c.overflow ? 4 : 0);
        EXPECT_EQ(status.overflow_capacity_bytes, c.overflow ? 4u * 256 * 256 * 4 : 0u);
        // The prepared identities are expected in the failing cases too, so they follow the last
        // preparation whatever its outcome.
        EXPECT_EQ(status.prepared_frame_sequence, 5u);
        EXPECT_EQ(status.prepared_publication_generation, 105u);
        EXPECT_FALSE(status.ready) << "nothing rendered yet";
    }
}

TEST(Render_status_recorder, ready_needs_a_render_of_the_prepared_frame)
{
    Qsg_atlas_recorder recorder;
    const auto snapshot = make_snapshot(5);
    prepare(recorder, make_frame(2, snapshot));
    // Both frames share one snapshot, so their frame sequences agree and the capture sequence
    // alone tells them apart: a render of capture 1 must not make prepared capture 2 ready.
    recorder.record_render(make_frame(1, snapshot), 10, QRect(0, 0, 80, 64), true);
    EXPECT_FALSE(qsg_atlas_render_status(recorder.snapshot()).ready);
    recorder.record_render(make_frame(2, snapshot), 10, QRect(0, 0, 80, 64), true);
    EXPECT_TRUE(qsg_atlas_render_status(recorder.snapshot()).ready);
}

TEST(Render_status_recorder, drawn_members_follow_renders_that_drew)
{
    Qsg_atlas_recorder recorder;
    auto first = make_snapshot(5);
    Terminal_canvas_selection selection;
    selection.background_rgba = 0xff000001;
    selection.foreground_rgba = 0xff000002;
    first->selection = selection;
    Captured_atlas_frame frame = make_frame(1, first);
    // The option takes precedence over the snapshot's selection colours: the drawn background
    // becomes opaque 0x102030 instead of 0xff000001, and the foreground is no longer the
    // snapshot's 0xff000002 either.
    frame.options.selection_background = QColor(0x10, 0x20, 0x30);
    recorder.record_render(frame, 10, QRect(0, 0, 80, 64), true);
    Qsg_atlas_frame_report report = recorder.snapshot();
    // Compares pointers, so the report must hold the very snapshot that was drawn and not an equal
    // copy.
    EXPECT_EQ(report.drawn_snapshot, first);
    ASSERT_TRUE(report.drawn_selection.has_value());
    EXPECT_EQ(report.drawn_selection->background_rgba, 0xff102030u);
    EXPECT_EQ(report.drawn_selection->foreground_rgba, 0xffffffffu);
    EXPECT_EQ(report.drawn_cursor_rect, (Qsg_atlas_rect { 24, 32, 8, 16 }));
    EXPECT_EQ(report.first_render_capture_sequence, 1u);

    // Nothing prepared to draw with: a null rectangle, and the drawn members stay.
    recorder.record_render(make_frame(2, make_snapshot(6)), 10, QRect(), false);
    report = recorder.snapshot();
    EXPECT_TRUE(report.render_target_rect.isNull());
    EXPECT_FALSE(report.drew);
    EXPECT_EQ(report.drawn_snapshot, first);
    // The last identity and the render counter move on even for a render that drew nothing, unlike
    // the drawn members.
    EXPECT_EQ(report.last_render.frame_sequence, 6u);
    EXPECT_EQ(report.first_render.frame_sequence, 5u);
    EXPECT_EQ(report.renders, 2u);
}

TEST(Render_status_recorder, drawn_cursor_rect_only_for_a_visible_block_cursor)
{
    struct Case {
        const char* name;
        // Receives the snapshot while it is still mutable, plus the frame for its options, so a
        // case can alter either side.
        std::function<void(Terminal_render_snapshot&, Captured_atlas_frame&)> change;
        bool rect;
    };
    // Columns run from 0 to 9, so column 10 is the first one outside the grid. In the override
    // case the options' own shape, left at its default, replaces the snapshot's shape 1 and counts
    // as a block.
    const std::vector<Case> cases {
        { "block", [](auto&, auto&) {}, true },
        { "bar", [](auto& s, auto&) { s.cursor.shape = 1; }, false },
        { "underline", [](auto& s, auto&) { s.cursor.shape = 2; }, false },
        { "bar made a block by the options",
            [](auto& s, auto& f) {
                s.cursor.shape = 1;
                f.options.cursor_shape_override = true;
            },
            true },
        { "hidden by the options", [](auto&, auto& f) { f.options.hide_cursor = true; }, false },
        { "invisible", [](auto& s, auto&) { s.cursor.visible = false; }, false },
        { "outside the grid", [](auto& s, auto&) { s.cursor.column = 10; }, false },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto snapshot = make_snapshot(5);
        // The frame starts without a snapshot because it is attached after the case has made its
        // change.
        Captured_atlas_frame frame = make_frame(1, nullptr);
        c.change(*snapshot, frame);
        frame.snapshot = snapshot;
        Qsg_atlas_recorder recorder;
        recorder.record_render(frame, 10, QRect(0, 0, 80, 64), true);
        const Qsg_atlas_rect rect = recorder.snapshot().drawn_cursor_rect;
        EXPECT_EQ(rect, (c.rect ? Qsg_atlas_rect { 24, 32, 8, 16 } : Qsg_atlas_rect {}));
    }
}

TEST(Render_status_recorder, capture_cursor_and_effective_cursor)
{
    Qsg_atlas_recorder recorder;
    // A capture without a snapshot is still recorded: the row is -1 instead of a valid 0. It also
    // becomes the first capture, which matters for the background check further down.
    recorder.record_capture(make_frame(1, nullptr));
    Qsg_atlas_frame_report report = recorder.snapshot();
    EXPECT_FALSE(report.capture_cursor.snapshot_present);
    EXPECT_EQ(report.capture_cursor.row, -1);
    EXPECT_FALSE(report.capture_effective_cursor.geometry_usable);

    auto snapshot = make_snapshot(5);
    snapshot->cursor.blink = true;
    Captured_atlas_frame frame = make_frame(2, snapshot);
    // The capture cursor describes the snapshot and stays visible in the grid, while the effective
    // cursor also takes in the blink phase and the options. Its geometry remains usable although
    // it is not drawn.
    frame.cursor_blink_visible = false;
    frame.options.fallback_background = QColor(0xf0, 0xf0, 0xf0);
    recorder.record_capture(frame);
    report = recorder.snapshot();
    EXPECT_TRUE(report.capture_cursor.visible_inside_grid);
    EXPECT_EQ(report.capture_cursor.row, 2);
    EXPECT_EQ(report.capture_cursor.column, 3);
    EXPECT_TRUE(report.capture_effective_cursor.geometry_usable);
    EXPECT_FALSE(report.capture_effective_cursor.drawn) << "in the blink's off phase";
    EXPECT_TRUE(report.capture_light_background);
    // The first capture, taken with the default background, fixed this value; the light 0xf0f0f0
    // of the second one must not overwrite it.
    EXPECT_FALSE(report.first_capture_light_background);
    // With the override on, the options' blink setting, left at its default, replaces the
    // snapshot's, so the off phase no longer hides the cursor.
    frame.options.cursor_blink_override = true;
    recorder.record_capture(frame);
    EXPECT_TRUE(recorder.snapshot().capture_effective_cursor.drawn) << "blinking turned off";
}

// The render thread records; the GUI thread hears of it once, through the event loop.
TEST(Render_status_recorder, one_queued_signal_for_many_preparations_on_another_thread)
{
    auto recorder = std::make_shared<Qsg_atlas_recorder>();
    QObject receiver;
    int signals = 0;
    // The queued connection delivers on the receiver's thread, which is this one, so the plain int
    // is never touched by the recording thread.
    QObject::connect(
        recorder.get(), &Qsg_atlas_recorder::render_status_changed, &receiver,
        [&signals] { ++signals; }, Qt::QueuedConnection);
    std::unique_ptr<QThread> thread(QThread::create([recorder] {
        Outcome failure;
        failure.succeeded = false;
        // Odd steps fail and even ones succeed, and each has new identities, so all 50 change the
        // status. The last, 50, is a success.
        for (std::uint64_t i = 1; i <= 50; ++i)
            prepare(*recorder, make_frame(i, make_snapshot(i), i), i % 2 ? failure : Outcome {});
    }));
    thread->start();
    // This thread blocks here without taking the status or running events, so all 50 preparations
    // fall within one outstanding signal.
    ASSERT_TRUE(thread->wait(20000));
    QElapsedTimer timer;
    timer.start();
    while (signals == 0 && timer.elapsed() < 20000)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    // The loop stops at the first signal. One more pass delivers a second one if it had been
    // queued, so the count below can catch it.
    QCoreApplication::processEvents();
    EXPECT_EQ(signals, 1);
    // The take returns the state at the time of the call, not the one that raised the signal,
    // which came from an earlier preparation.
    EXPECT_EQ(recorder->take_render_status().last_prepare.capture_sequence, 50u);
}

} // namespace
