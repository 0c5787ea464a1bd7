// What events and the person's requests do to the mirrored state of an established connection:
// accounts and launchers, log resets, repository detail, session upserts, the live canvas and the
// admission of launches and dispatches. Canvas frames and images come from the desktop's encoders.
#include "companion/canvas/terminal_canvas_binary_payload.h"
#include "companion/tests/canvas/canvas_event_samples.h"
#include "companion/tests/protocol/repository/repository_test_support.h"
#include "companion/tests/protocol/session_record_sample.h"
#include "companion/tests/protocol/usage/usage_publication_sample.h"
#include "mobile/src/tests/transport_test_fixture.h"
#include "test_support/message_recorder.h"

#include <QJsonArray>
#include <QJsonDocument>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace corvantic_mobile {
namespace {

using namespace Qt::StringLiterals;
using Access = Transport_test_access;
using corvantic::companion::Terminal_canvas_event_payload;
using corvantic::companion::Terminal_canvas_frame;
using corvantic::companion::Terminal_images;
namespace canvas = corvantic::companion::canvas_samples;
namespace usage = corvantic::companion::usage_sample;

// Capability names with the versions follow_canvas() grants to the connection. The images
// announcements in the tests below carry version 2, the same as the images entry here.
QMap<QString, int> const canvas_capabilities {
    { u"session_log.terminal_canvas"_s, 7 },
    { u"session_log.terminal_canvas.binary"_s, 1 },
    { u"session_log.terminal_canvas.content_extent"_s, 1 },
    { u"session_log.terminal_canvas.color_references"_s, 1 },
    { u"session_log.terminal_canvas.viewport_geometry"_s, 1 },
    { u"session_log.terminal_canvas.wide_styles"_s, 1 },
    { u"session_log.terminal_canvas.presentation"_s, 1 },
    { u"session_log.terminal_canvas.images"_s, 2 },
    { u"session_log.terminal_canvas.row_coverage"_s, 2 },
};

// One canvas event as the desktop sends it.
struct Canvas_event {
    QJsonObject payload;
    QByteArray binary;
};

// Members of `extra` are inserted last and replace encoded ones of the same name, so a test can
// add or spoil a single member. The binary payload holds the encoded frame and leaves its second
// part empty; the test of a coverage member without coverage bytes depends on that.
Canvas_event canvas_event(Terminal_canvas_event_payload const& payload, QJsonObject extra = {})
{
    canvas::Encoded_payload encoded = canvas::encode_payload(payload);
    EXPECT_TRUE(encoded.error.ok()) << encoded.error.message.toStdString();
    for (auto it = extra.begin(); it != extra.end(); ++it)
        encoded.object.insert(it.key(), it.value());
    return { encoded.object,
        corvantic::companion::encode_terminal_canvas_binary_payload({ encoded.frame, {} }) };
}

// Sets the three numbers by which canvas frames are ordered. The payload's `generation` is a
// different number: it belongs to the follow, keeps the sample's value here, and must match the
// generation follow_canvas() holds.
Terminal_canvas_event_payload frame_payload(quint64 runtime_generation, quint64 surface_id,
    quint64 revision, int rows = 24, int columns = 80)
{
    Terminal_canvas_event_payload payload =
        canvas::sample_payload(canvas::full_sample_frame(rows, columns));
    payload.runtime_generation = runtime_generation;
    payload.surface_id = surface_id;
    payload.revision = revision;
    return payload;
}

// Signals of the transport are collected in the lists and counters below, and the tests compare
// those after applying events directly. The connections belong to one transport object: a test
// that replaces `transport` has to connect again the signals it wants to see.
class Transport_mirrored_state_test : public testing::Transport_test {
protected:
    void SetUp() override
    {
        Transport_test::SetUp();
        transport = make_transport();
        QObject::connect(transport.get(), &Corvantic_mobile_state_source::terminal_canvas_changed,
            &context, [this](Mirrored_terminal_canvas const& value) { canvases.append(value); });
        QObject::connect(transport.get(), &Corvantic_mobile_state_source::terminal_canvas_reset,
            &context, [this](QString const&) { ++resets; });
        QObject::connect(transport.get(),
            &Corvantic_mobile_state_source::accounts_launchers_changed, &context,
            [this](Mirrored_accounts_launchers const& value) { accounts.append(value); });
        QObject::connect(transport.get(), &Corvantic_mobile_state_source::session_log_reset,
            &context, [this](QString const&, QList<Mirrored_session_log_entry> const& entries) {
                log_resets.append(entries);
            });
        QObject::connect(transport.get(), &Corvantic_mobile_state_source::repository_notice,
            &context, [this](QString const& text) { notices.append(text); });
    }

    // False means that the event failed. True does not mean that something was published: stale
    // events and those for another follow return true as well, so tests also look at the recorded
    // signals. `wire_bytes` is merely stated, not measured, which lets a small payload stand for
    // one of two megabytes.
    bool apply(QString const& name, QJsonObject const& payload, QByteArray const& binary = {},
        quint64 wire_bytes = 1'000)
    {
        return Access::apply_event(*transport, name, payload, binary, wire_bytes);
    }

    bool apply_canvas(Canvas_event const& event)
    {
        return apply(u"session_log.terminal_canvas"_s, event.payload, event.binary);
    }

    // Established with the canvas capabilities and following the sample session.
    void follow_canvas()
    {
        Access::establish(*transport, canvas_capabilities);
        Access::hold_follow(*transport, canvas::sample_session_id(), 1);
        // Starts the count afresh, so resets from an earlier case, or from establishing and
        // following, are not counted. The list of canvases is left alone; a test that reuses the
        // transport clears it itself.
        resets = 0;
    }

    std::unique_ptr<Corvantic_mobile_transport_source> transport;
    // Receiver of the fixture's connections. It is declared after `transport` and so destroyed
    // before it, which cuts the connections before the transport's destructor runs; a signal
    // emitted there cannot reach lists that no longer exist.
    QObject context;
    QList<Mirrored_terminal_canvas> canvases;
    int resets = 0;
    QList<Mirrored_accounts_launchers> accounts;
    // One element for each reset, so a reset without entries would still be seen.
    QList<QList<Mirrored_session_log_entry>> log_resets;
    QStringList notices;
};

// One half of the pair. Both halves carry the same time and capability envelope and differ in the
// records member, so two halves made here belong together.
QJsonObject usage_half(char const* records_key, QJsonArray const& records, double server_time = 5)
{
    return { { "server_time_ms"_L1, server_time }, { "capability"_L1, usage::ready_envelope() },
        { QLatin1StringView(records_key), records } };
}

TEST_F(Transport_mirrored_state_test, accounts_and_launchers_arrive_as_one_pair)
{
    usage::Publication const publication = usage::ready_publication();
    QJsonObject const accounts_half = usage_half("accounts", publication.accounts);
    QJsonObject const launchers_half = usage_half("launchers", publication.launchers);
    // The launchers records stay the same and the envelope alone differs, so a refusal can come
    // from nothing but the mismatch.
    QJsonObject other_envelope = launchers_half;
    other_envelope["capability"_L1] = corvantic::companion::usage_capability_envelope(
        corvantic::companion::Usage_capability_state::ready, 8, QString(), 3);
    struct Step {
        QString name;
        QJsonObject payload;
        quint64 wire_bytes;
        bool applied;
    };
    struct Case {
        char const* name;
        std::vector<Step> steps;
        // State 2 is the complete pair and state 1 the unavailable data with its error text.
        // Without a value nothing may be published.
        std::optional<std::int32_t> published_state;
    };
    QJsonObject const empty;
    // Sizes are summed over the pair. In the last case 1'048'577 + 1'048'576 = 2'097'153 bytes,
    // one more than 2 MiB, the same total that the accounts half states alone in the case before.
    // Exceeding the budget does not fail the events: both are taken and the pair ends as
    // unavailable. A half that is missing, repeated or mismatched does fail the event.
    Case const cases[] {
        { "accounts then launchers",
            { { u"accounts.replaced"_s, accounts_half, 1'000, true },
                { u"launchers.replaced"_s, launchers_half, 1'000, true } },
            2 },
        { "launchers alone", { { u"launchers.replaced"_s, launchers_half, 1'000, false } }, {} },
        { "a log reset between the halves",
            { { u"accounts.replaced"_s, accounts_half, 1'000, true },
                { u"session_log.reset"_s, empty, 1'000, false } },
            {} },
        { "a second accounts half",
            { { u"accounts.replaced"_s, accounts_half, 1'000, true },
                { u"accounts.replaced"_s, accounts_half, 1'000, false } },
            {} },
        { "halves of different envelopes",
            { { u"accounts.replaced"_s, accounts_half, 1'000, true },
                { u"launchers.replaced"_s, other_envelope, 1'000, false } },
            {} },
        { "an accounts half over the wire budget",
            { { u"accounts.replaced"_s, accounts_half, 2'097'153, true },
                { u"launchers.replaced"_s, launchers_half, 1'000, true } },
            1 },
        { "halves over the wire budget together",
            { { u"accounts.replaced"_s, accounts_half, 1'048'577, true },
                { u"launchers.replaced"_s, launchers_half, 1'048'576, true } },
            1 },
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.name);
        // A half left waiting by one case must not meet the events of the next, so each case gets
        // its own transport. The fixture's connection went with the old one and is made again.
        transport = make_transport();
        accounts.clear();
        QObject::connect(transport.get(),
            &Corvantic_mobile_state_source::accounts_launchers_changed, &context,
            [this](Mirrored_accounts_launchers const& value) { accounts.append(value); });
        Access::establish(*transport, { { u"usage.read"_s, 3 } });
        // What establishing itself may publish is dropped, so that the list holds the outcome of
        // the steps.
        accounts.clear();
        for (Step const& step : c.steps)
            EXPECT_EQ(apply(step.name, step.payload, {}, step.wire_bytes), step.applied)
                << step.name.toStdString();
        if (!c.published_state) {
            EXPECT_TRUE(accounts.isEmpty());
            continue;
        }
        // One publication for the pair, not one for each half.
        ASSERT_EQ(accounts.size(), 1);
        EXPECT_EQ(accounts[0].state, *c.published_state);
        EXPECT_FALSE(Access::usage_pair_pending(*transport));
        if (*c.published_state == 2) {
            EXPECT_EQ(accounts[0].accounts.size(), 2);
            EXPECT_EQ(accounts[0].launchers.size(), 4);
        } else {
            EXPECT_EQ(
                accounts[0].error_display, u"Desktop account and launcher data is unavailable."_s);
        }
    }
}

TEST_F(Transport_mirrored_state_test, an_accounts_half_waits_for_its_launchers_on_a_deadline)
{
    Access::establish(*transport, { { u"usage.read"_s, 3 } });
    // An accounts half with no records still opens a pair and waits for its launchers.
    ASSERT_TRUE(apply(u"accounts.replaced"_s, usage_half("accounts", {})));
    EXPECT_TRUE(Access::usage_pair_pending(*transport));
    // Announcements go on while the pair waits.
    EXPECT_TRUE(apply(u"usage.activity.changed"_s, {}));
    EXPECT_TRUE(Access::usage_pair_pending(*transport));
}

TEST_F(Transport_mirrored_state_test, log_resets_reach_the_followed_session_only)
{
    QString const session = u"6f1b3c2a-8d4e-4f5a-9b7c-1d2e3f4a5b6c"_s;
    Access::establish(*transport, {});
    Access::hold_follow(*transport, session, 7);
    log_resets.clear();
    // The generation travels as a decimal string, which is why the cases below can vary its
    // spelling as well as its value.
    auto const reset = [&](QString const& id, char const* generation, char const* entries) {
        return QJsonObject { { "session_id"_L1, id }, { "generation"_L1, generation },
            { "entries"_L1, QJsonDocument::fromJson(entries).array() } };
    };
    // An older generation, and the right generation for another session, are both ignored: the
    // event succeeds and nothing is published. The follow is held at generation 7.
    EXPECT_TRUE(apply(u"session_log.reset"_s, reset(session, "6", R"([{"kind": "turn"}])")));
    EXPECT_TRUE(apply(u"session_log.reset"_s,
        reset(u"0f8fad5b-d9cb-469f-a165-70867728950e"_s, "7", R"([{"kind": "turn"}])")));
    EXPECT_TRUE(log_resets.isEmpty());

    EXPECT_FALSE(apply(u"session_log.reset"_s,
        reset(session, "7",
            R"([{"kind": "user", "entry_id": "e1", "author": "Ada", "text": "ls"}])")));
    // "07" has the value 7 but is not how that number is written, so the event fails instead of
    // matching the followed generation.
    EXPECT_FALSE(apply(u"session_log.reset"_s, reset(session, "07", "[]")));
    EXPECT_TRUE(log_resets.isEmpty());

    // The values look like QString::arg placeholders and must come through unchanged. Chained
    // calls on "%1 - outcome: %2" would go wrong: the first puts "%1" in place of %1, the second
    // then replaces that same %1 and gives "%2 - outcome: %2".
    ASSERT_TRUE(
        apply(u"session_log.reset"_s, reset(session, "7", R"([{"kind": "%1", "outcome": "%2"}])")));
    ASSERT_EQ(log_resets.size(), 1);
    ASSERT_EQ(log_resets[0].size(), 1);
    EXPECT_EQ(log_resets[0][0].text, u"%1 - outcome: %2"_s);
    // The entry came without an id, so one is formed from the session, the generation 7 and the
    // position 0 in the list.
    EXPECT_EQ(log_resets[0][0].entry_id, session + u":7:0"_s);
}

TEST_F(Transport_mirrored_state_test, repository_detail_of_the_followed_generation_only)
{
    QJsonObject const detail =
        corvantic::companion::repository_test::load_fixture(u"repository_detail.json"_s);
    QJsonObject const commits =
        corvantic::companion::repository_test::load_fixture(u"repository_commits_truncated.json"_s);
    QString const repository = detail.value("repository_id"_L1).toString();
    QList<Mirrored_repository_detail> details;
    QList<Mirrored_repository_commits> commit_lists;
    QObject::connect(transport.get(), &Corvantic_mobile_state_source::repository_detail_changed,
        &context, [&](Mirrored_repository_detail const& value) { details.append(value); });
    QObject::connect(transport.get(), &Corvantic_mobile_state_source::repository_commits_changed,
        &context, [&](Mirrored_repository_commits const& value) { commit_lists.append(value); });
    Access::establish(*transport, { { u"repository_detail.read"_s, 4 } });

    // The repository is the right one, but the fixtures belong to generation 42. Under 41 both
    // events are accepted and dropped.
    Access::hold_repository_follow(*transport, repository, 41);
    EXPECT_TRUE(apply(u"repository_detail.replaced"_s, detail));
    EXPECT_TRUE(apply(u"repository_commits.replaced"_s, commits));
    EXPECT_TRUE(details.isEmpty());
    EXPECT_TRUE(commit_lists.isEmpty());

    Access::hold_repository_follow(*transport, repository, 42);
    EXPECT_TRUE(apply(u"repository_detail.replaced"_s, detail));
    EXPECT_TRUE(apply(u"repository_commits.replaced"_s, commits));
    ASSERT_EQ(details.size(), 1);
    EXPECT_EQ(details[0].branch, u"main"_s);
    // Without the line-history capability the control is not offered.
    EXPECT_FALSE(details[0].line_count_history_control.supported);
    ASSERT_EQ(commit_lists.size(), 1);
    EXPECT_TRUE(commit_lists[0].truncated);

    QJsonObject broken = detail;
    broken.remove("detail_state"_L1);
    // A detail that cannot be read does not fail the event. It publishes an unavailable detail
    // and, although no commits event was sent, an unavailable commit list too, so the history
    // shown before does not stay beside a failed detail.
    EXPECT_TRUE(apply(u"repository_detail.replaced"_s, broken));
    ASSERT_EQ(details.size(), 2);
    EXPECT_EQ(details[1].detail_state.error, u"Repository detail is unavailable."_s);
    ASSERT_EQ(commit_lists.size(), 2);
    EXPECT_EQ(commit_lists[1].commits_state.error, u"Repository commit history is unavailable."_s);
}

TEST_F(Transport_mirrored_state_test, upserts_past_the_collection_bound_fail_the_event)
{
    Access::establish(*transport, {});
    constexpr qsizetype bound =
        corvantic::companion::Snapshot_accumulator::maximum_collection_records;
    QJsonArray sessions;
    // The index is padded to twelve decimal digits, so 7 gives an id ending in 000000000007. The
    // ids are distinct, and each record therefore takes a place of its own up to the bound.
    for (qsizetype i = 0; i < bound; ++i)
        sessions.append(corvantic::companion::sample_session_record(
            u"00000000-0000-4000-8000-%1"_s.arg(i, 12, 10, QChar(u'0'))));
    ASSERT_TRUE(apply(u"sessions.upserted"_s, { { "sessions"_L1, sessions } }));
    EXPECT_EQ(Access::observed_session_count(*transport), bound);
    // Replacing a record is always taken; one more session is not.
    EXPECT_TRUE(
        apply(u"sessions.upserted"_s, { { "sessions"_L1, QJsonArray { sessions.at(7) } } }));
    EXPECT_FALSE(apply(u"sessions.upserted"_s,
        { { "sessions"_L1,
            QJsonArray { corvantic::companion::sample_session_record(
                u"00000000-0000-4000-8000-999999999999"_s) } } }));
    // The failed upsert leaves the collection as it was; nothing is pushed out to make room.
    EXPECT_EQ(Access::observed_session_count(*transport), bound);
}

TEST_F(Transport_mirrored_state_test, unknown_and_unhandled_events_fail)
{
    Access::establish(*transport, {});
    // "Sessions.upserted" differs from the name used in the test above by its capital letter
    // alone, and it has to fail here.
    for (QString const& name :
        { u"session_log.append"_s, u"session_log.update"_s, u"Sessions.upserted"_s, u"nothing"_s })
        EXPECT_FALSE(apply(name, {})) << name.toStdString();
}

TEST_F(Transport_mirrored_state_test, canvas_frame_then_its_images_in_two_chunks)
{
    follow_canvas();
    Terminal_canvas_event_payload const payload = frame_payload(2, 3, 4);
    // Sixteen rows of 640 x 1 pixels, eight pixels to a column: two chunks of the record.
    Terminal_images images;
    // At eight pixels to a column, 640 pixels cover 80 columns, the full width of the frame from
    // frame_payload().
    for (int row = 0; row < 16; ++row)
        images.slices.append(
            canvas::sample_slice(row, 0, 8, 1, 1 + row, canvas::sample_image(row, 640, 1)));
    QByteArray const record =
        corvantic::companion::encode_terminal_images(images, payload.frame.rows);
    corvantic::companion::Terminal_images_transfer transfer = canvas::transfer_of(record);
    std::vector<canvas::Images_chunk> const chunks = canvas::chunks_of(transfer);
    // With a single chunk the half-finished transfer checked below would not occur, so the test
    // stops if the encoding ever becomes that small.
    ASSERT_EQ(chunks.size(), 2u) << "the record should need two chunks";

    // The announcement carries the token of the transfer, which ties the chunks sent later to this
    // frame.
    QJsonObject const announcement { { "version"_L1, 2 }, { "token"_L1, transfer.token } };
    ASSERT_TRUE(apply_canvas(canvas_event(payload, { { "images"_L1, announcement } })));
    // The frame is published at once and does not wait for its images. Its `images` member is
    // still empty, which is why the expected frame has it reset before the comparison.
    ASSERT_EQ(canvases.size(), 1);
    Mirrored_terminal_canvas const first = canvases[0];
    ASSERT_TRUE(first.frame);
    EXPECT_EQ(first.session_id, payload.session_id);
    EXPECT_EQ(first.revision, 4u);
    EXPECT_EQ(first.font_family, payload.font_family);
    Terminal_canvas_frame expected = payload.frame;
    expected.images.reset();
    Terminal_canvas_frame shown = *first.frame;
    EXPECT_FALSE(shown.images.has_value());
    EXPECT_EQ(shown, expected);

    EXPECT_TRUE(apply(u"session_log.terminal_canvas.images"_s, chunks[0].header, chunks[0].bytes));
    // The first chunk is accepted but publishes nothing; the images appear together once the
    // second completes the record.
    EXPECT_EQ(canvases.size(), 1);
    EXPECT_TRUE(apply(u"session_log.terminal_canvas.images"_s, chunks[1].header, chunks[1].bytes));
    ASSERT_EQ(canvases.size(), 2);
    ASSERT_TRUE(canvases[1].frame);
    ASSERT_TRUE(canvases[1].frame->images.has_value());
    EXPECT_EQ(
        canvases[1].frame->images->status, corvantic::companion::Terminal_images_status::ready);
    EXPECT_EQ(canvases[1].frame->images->slices.size(), 16);
    // The frame first published is a frame of its own, still without images.
    EXPECT_NE(canvases[1].frame, first.frame);
    EXPECT_FALSE(first.frame->images.has_value());
    EXPECT_EQ(resets, 0);
}

// The frame 2, 3, 4 is the one to beat, compared by runtime generation, then surface, then
// revision; a later number counts only when those before it are equal. So 2, 4, 1 is newer because
// surface 4 is above 3, whereas 1, 9, 9 is older because its runtime generation is 1.
TEST_F(Transport_mirrored_state_test, canvas_frames_are_ordered_by_runtime_surface_and_revision)
{
    struct Case {
        char const* name;
        quint64 runtime_generation;
        quint64 surface_id;
        quint64 revision;
        // Whether a second canvas is published. The event itself succeeds either way, because a
        // stale frame is dropped and is not an error.
        bool applied;
    };
    Case const cases[] {
        { "lower revision", 2, 3, 3, false },
        { "same revision", 2, 3, 4, false },
        { "higher revision", 2, 3, 5, true },
        { "higher surface, lower revision", 2, 4, 1, true },
        { "lower surface, higher revision", 2, 2, 9, false },
        { "lower runtime generation, higher revision", 1, 9, 9, false },
        { "higher runtime generation, lower everything", 3, 1, 1, true },
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.name);
        canvases.clear();
        // The transport remembers its last applied frame, so each case needs a new one for the
        // frame 2, 3, 4 to be accepted again.
        transport = make_transport();
        QObject::connect(transport.get(), &Corvantic_mobile_state_source::terminal_canvas_changed,
            &context, [this](Mirrored_terminal_canvas const& value) { canvases.append(value); });
        follow_canvas();
        ASSERT_TRUE(apply_canvas(canvas_event(frame_payload(2, 3, 4))));
        ASSERT_EQ(canvases.size(), 1);
        EXPECT_TRUE(apply_canvas(
            canvas_event(frame_payload(c.runtime_generation, c.surface_id, c.revision))));
        EXPECT_EQ(canvases.size(), c.applied ? 2 : 1);
    }
}

TEST_F(Transport_mirrored_state_test, canvas_frames_that_cannot_be_shown_clear_the_canvas)
{
    Canvas_event const good = canvas_event(frame_payload(2, 3, 4));
    // The JSON part promises row coverage that the binary payload does not contain.
    Canvas_event coverage_without_bytes = good;
    coverage_without_bytes.payload["row_coverage"_L1] = QJsonObject { { "version"_L1, 1 } };
    Canvas_event undecodable = good;
    // One missing byte at the end is enough to make the payload undecodable.
    undecodable.binary = undecodable.binary.left(undecodable.binary.size() - 1);
    struct Case {
        char const* name;
        Canvas_event event;
    };
    Case const cases[] {
        { "a coverage member without coverage bytes", coverage_without_bytes },
        { "an undecodable binary payload", undecodable },
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.name);
        follow_canvas();
        canvases.clear();
        // The event still succeeds, so a bad frame costs the canvas and not the connection:
        // nothing is published and one reset is reported.
        EXPECT_TRUE(apply_canvas(c.event));
        EXPECT_TRUE(canvases.isEmpty());
        EXPECT_EQ(resets, 1);
    }
}

// The payload padded until JSON and binary payload have `total` bytes together. The padding
// lies in an images announcement, which it spoils: the frame is still shown, with failed images.
Canvas_event padded_to(Canvas_event event, qsizetype total)
{
    // The padding member is present but empty while the size is measured, so its name and quotes
    // are already counted. Each "p" then adds exactly one byte to the compact JSON: a measured
    // size of 50'000 needs 81'072 of them to reach 131'072. `total` must not be below the measured
    // size.
    QJsonObject images { { "version"_L1, 2 }, { "token"_L1, QString() },
        { "padding"_L1, QString() } };
    event.payload["images"_L1] = images;
    qsizetype const size =
        QJsonDocument(event.payload).toJson(QJsonDocument::Compact).size() + event.binary.size();
    images["padding"_L1] = QString(total - size, u'p');
    event.payload["images"_L1] = images;
    return event;
}

// The limit applies to JSON and binary payload together: 131'072 bytes, which is 128 KiB, are
// still accepted, and 131'073 clear the canvas.
TEST_F(Transport_mirrored_state_test, canvas_events_are_bounded_before_decoding)
{
    Canvas_event const sample = canvas_event(frame_payload(2, 3, 4));
    Canvas_event const over = padded_to(sample, 131'073);
    ASSERT_EQ(
        QJsonDocument(over.payload).toJson(QJsonDocument::Compact).size() + over.binary.size(),
        131'073);
    follow_canvas();
    EXPECT_TRUE(apply_canvas(over));
    EXPECT_TRUE(canvases.isEmpty());
    EXPECT_EQ(resets, 1);
    // This frame has the same ordering numbers as the one refused before. It is shown because the
    // refused one was not applied and so did not move the order forward.
    EXPECT_TRUE(apply_canvas(padded_to(sample, 131'072)));
    ASSERT_EQ(canvases.size(), 1);
    EXPECT_EQ(resets, 1);
    ASSERT_TRUE(canvases[0].frame && canvases[0].frame->images);
    EXPECT_EQ(
        canvases[0].frame->images->status, corvantic::companion::Terminal_images_status::failed);
}

TEST_F(Transport_mirrored_state_test, an_images_only_update_replaces_only_the_images)
{
    follow_canvas();
    Terminal_canvas_event_payload const payload = frame_payload(2, 3, 4);
    // Another seed gives another record and so another token. The record itself is not sent: the
    // changed announcement is enough for the canvas to be published again.
    auto const images_member = [&](int seed) {
        QByteArray const record = corvantic::companion::encode_terminal_images(
            canvas::rows_of_images(2, 20, 0, seed), payload.frame.rows);
        return QJsonObject { { "version"_L1, 2 },
            { "token"_L1, corvantic::companion::terminal_images_token(record) } };
    };
    ASSERT_TRUE(apply_canvas(canvas_event(payload, { { "images"_L1, images_member(1) } })));
    ASSERT_EQ(canvases.size(), 1);
    // Runtime generation, surface and revision are equal, which would normally make the frame
    // stale. It is taken because the frame is identical and its images token is new.
    ASSERT_TRUE(apply_canvas(canvas_event(payload, { { "images"_L1, images_member(2) } })));
    ASSERT_EQ(canvases.size(), 2);
    EXPECT_NE(canvases[1].frame, canvases[0].frame);
    // The same frame without images, or another frame at the same revision, is stale.
    EXPECT_TRUE(apply_canvas(canvas_event(payload)));
    Terminal_canvas_event_payload other = payload;
    // A new token does not help here, since the rest of the payload no longer matches what was
    // applied at this revision.
    other.restart_available = !payload.restart_available;
    EXPECT_TRUE(apply_canvas(canvas_event(other, { { "images"_L1, images_member(3) } })));
    EXPECT_EQ(canvases.size(), 2);
}

TEST_F(Transport_mirrored_state_test, canvas_frames_of_another_follow_are_ignored)
{
    follow_canvas();
    Terminal_canvas_event_payload payload = frame_payload(2, 3, 4);
    payload.generation = 2;
    EXPECT_TRUE(apply_canvas(canvas_event(payload)));
    EXPECT_TRUE(canvases.isEmpty());
    // A frame of generation 2 while generation 1 is followed is dropped without a reset; it says
    // nothing about the canvas now shown.
    EXPECT_EQ(resets, 0);
}

TEST_F(Transport_mirrored_state_test, two_bad_presentations_in_a_row_clear_the_canvas)
{
    follow_canvas();
    // The frame itself is good; only its presentation member is replaced by a string that the
    // transport refuses.
    auto const bad = [&](quint64 revision) {
        Canvas_event event = canvas_event(frame_payload(2, 3, revision));
        event.payload["presentation"_L1] = u"none"_s;
        return event;
    };
    ASSERT_TRUE(apply_canvas(canvas_event(frame_payload(2, 3, 4))));
    ASSERT_EQ(canvases.size(), 1);
    EXPECT_TRUE(apply_canvas(bad(5)));
    EXPECT_EQ(resets, 0) << "one bad presentation keeps the canvas";
    EXPECT_TRUE(apply_canvas(canvas_event(frame_payload(2, 3, 6))));
    EXPECT_TRUE(apply_canvas(bad(7)));
    EXPECT_EQ(resets, 0) << "a good frame in between starts the count again";
    // Recording starts after revision 7, so it covers the two clearing events, 8 and 9. One
    // diagnostic for two resets shows that a run of refusals is logged once, at its first
    // clearing.
    corvantic::testing::Message_recorder const recorder;
    EXPECT_TRUE(apply_canvas(bad(8)));
    EXPECT_EQ(resets, 1);
    EXPECT_TRUE(apply_canvas(bad(9)));
    EXPECT_EQ(resets, 2) << "the run goes on clearing";
    QStringList diagnostics;
    for (corvantic::testing::Logged_message const& message : recorder.messages()) {
        if (message.category == u"corvantic.mobile"_s)
            diagnostics.append(message.text);
    }
    ASSERT_EQ(diagnostics.size(), 1) << diagnostics.join(u'\n').toStdString();
    EXPECT_TRUE(diagnostics[0].startsWith(
        u"CORVANTIC_COMPANION_CANVAS side=companion milestone=cleared cause=presentation_refused"_s));
    // The canvas is cleared but still ordered against the last frame applied.
    EXPECT_TRUE(apply_canvas(canvas_event(frame_payload(2, 3, 6))));
    // The two are revisions 4 and 6. Another 6 is not newer than the last applied frame, so it
    // stays out even though the canvas is empty; revision 10 is then accepted.
    EXPECT_EQ(canvases.size(), 2);
    EXPECT_TRUE(apply_canvas(canvas_event(frame_payload(2, 3, 10))));
    EXPECT_EQ(canvases.size(), 3);
}

TEST_F(Transport_mirrored_state_test, launches_and_dispatches_are_admitted_and_queued)
{
    QString const repository = u"0f8fad5b-d9cb-469f-a165-70867728950e"_s;
    EXPECT_FALSE(transport->submit_launch_request(u"claude"_s, repository));
    // QStringList::value() gives an empty string for a missing entry, so a notice that did not
    // come fails the comparison instead of reading past the list.
    EXPECT_EQ(notices.value(0), u"Not connected to desktop."_s);

    Access::establish(*transport, { { u"sessions.launch"_s, 1 }, { u"workflows.dispatch"_s, 1 } });
    // One awaiting its answer keeps the others queued.
    Access::hold_mutation_in_flight(*transport);
    notices.clear();
    // A trailing space, a launcher name of 257 characters and a workflow id with leading zeros are
    // refused with a notice and take no place in the queue, as the count of one below shows.
    EXPECT_FALSE(transport->submit_launch_request(u"claude "_s, repository));
    EXPECT_FALSE(transport->submit_launch_request(QString(257, u'c'), repository));
    EXPECT_FALSE(transport->submit_workflow_dispatch(repository, u"007"_s, u"main"_s));
    EXPECT_EQ(notices,
        QStringList({ u"The selected launcher or repository is invalid."_s,
            u"The selected launcher or repository is invalid."_s,
            u"The selected workflow or reference is invalid."_s }));
    EXPECT_TRUE(transport->submit_workflow_dispatch(repository, u"0"_s, u"main"_s));
    EXPECT_EQ(Access::queued_mutations(*transport), 1);

    // Fifteen waiting and one in flight fill the queue of sixteen.
    for (int i = 1; i < 15; ++i)
        ASSERT_TRUE(transport->submit_launch_request(u"claude"_s, repository));
    notices.clear();
    EXPECT_FALSE(transport->submit_launch_request(u"claude"_s, repository));
    EXPECT_FALSE(transport->submit_workflow_dispatch(repository, u"7"_s, u"main"_s));
    EXPECT_EQ(notices,
        QStringList({ u"Too many session launches are waiting for desktop confirmation."_s,
            u"Too many mutations are waiting for desktop confirmation."_s }));
    EXPECT_EQ(Access::queued_mutations(*transport), 15);
}

TEST_F(Transport_mirrored_state_test, usage_sources_are_kept_sorted_without_duplicates)
{
    int combined = 0;
    QObject::connect(transport.get(), &Corvantic_mobile_state_source::usage_combined_changed,
        &context, [&](Mirrored_combined_usage const&) { ++combined; });
    transport->select_usage_history_sources({ u"b"_s, u"a"_s, u"b"_s });
    EXPECT_EQ(Access::usage_history_sources(*transport), QStringList({ u"a"_s, u"b"_s }));
    EXPECT_EQ(combined, 1);
    // The selection is compared after sorting and removing duplicates, so this list equals the one
    // kept and no second change is signalled.
    transport->select_usage_history_sources({ u"a"_s, u"b"_s });
    EXPECT_EQ(combined, 1);
}

} // namespace
} // namespace corvantic_mobile
