/*
 * Checks the JSON forms of mouse input for a terminal: the source that a position refers to, the
 * frame member that carries it, the click request and the result that comes back. The tests mostly
 * start from a valid sample, let edited change or remove one member, and ask whether the decoder
 * still takes it. The objects are strict, so an additional member is refused just as a missing one
 * is. The last test leaves JSON behind and checks that a mapping agrees with the canvas frame that
 * holds it.
 */
#include "companion/canvas/terminal_mouse.h"

#include <QJsonDocument>

#include <functional>
#include <gtest/gtest.h>
#include <vector>

namespace corvantic {
namespace {

using namespace Qt::StringLiterals;
using kzr_terminal::terminal_mouse_click_request_t;
using kzr_terminal::Terminal_mouse_click_result;
using kzr_terminal::terminal_mouse_source_t;

// Some values sit on edges that must pass: the epoch is the largest 64-bit number, and the row
// origin is 0, which the epoch and the mapping generation may not be.
terminal_mouse_source_t sample_source()
{
    terminal_mouse_source_t source;
    source.session_epoch = 18446744073709551615u;
    source.mapping_generation = 4;
    source.row_origin_generation = 0;
    source.rows = 24;
    source.columns = 80;
    source.scrollback_rows = 1000;
    source.buffer = 1;
    return source;
}

terminal_mouse_click_request_t sample_request()
{
    terminal_mouse_click_request_t request;
    request.request_id = 12;
    request.source = sample_source();
    request.frame_sequence = 0;
    request.publication_generation = 9007199254740993u; // beyond a double's integers
    // The highest display row that is taken. Row 23 and column 79 below are the last ones of the
    // source's 24 by 80 grid, so a smaller grid leaves them outside.
    request.display_row = 32767;
    request.row = 23;
    request.column = 79;
    return request;
}

// One member of a JSON object set to a value, or removed when the value is undefined.
struct Member_edit {
    char const* label;
    // Two keys reach into a nested object, such as source and then rows.
    QStringList path; // keys from the top object down
    QJsonValue value;
    bool accepted;
};

void PrintTo(Member_edit const& c, std::ostream* out)
{
    *out << c.label;
}

// QJsonObject::value returns a copy, so a nested object is edited by recursion and then put back
// under its key. For the path source, rows the inner call gets the source object and the path
// rows. The path needs at least one key, since first() must have an element to return.
QJsonObject edited(QJsonObject object, QStringList const& path, QJsonValue const& value)
{
    if (path.size() > 1) {
        object.insert(
            path.first(), edited(object.value(path.first()).toObject(), path.mid(1), value));
    } else if (value.isUndefined()) {
        object.remove(path.first());
    } else {
        object.insert(path.first(), value);
    }
    return object;
}

// The undefined kind has to be named: a default QJsonValue is null, which edited would insert as a
// member and not remove.
QJsonValue const absent = QJsonValue(QJsonValue::Undefined);

class Terminal_mouse_source : public testing::TestWithParam<Member_edit> { };

TEST_P(Terminal_mouse_source, takes_exactly_the_valid_members)
{
    QJsonObject const object =
        edited(terminal_mouse::encode_source(sample_source()), GetParam().path, GetParam().value);
    // Only acceptance is compared here; the decoded values are checked by the frame and request
    // tests.
    EXPECT_EQ(terminal_mouse::decode_source(object).has_value(), GetParam().accepted);
    // The frame member carries the source as it is.
    QJsonObject const frame { { "version"_L1, 1 }, { "source"_L1, object } };
    // A refused source must make the whole frame refused, so both decoders have to give the same
    // verdict.
    EXPECT_EQ(terminal_mouse::decode_frame(frame).has_value(), GetParam().accepted);
}

// Rows go from 1 to 32768, scrollback from 0 to 2147483647, and the buffer is 0 or 1. A whole
// number passes however it is written, so 24.0 is taken and 24.5 is not. The 64-bit counters must
// be decimal text without leading zeros and must fit: 18446744073709551616 is one too many.
INSTANTIATE_TEST_SUITE_P(Members, Terminal_mouse_source,
    testing::Values(Member_edit { "as encoded", { u"rows"_s }, 24, true },
        Member_edit { "rows 32768", { u"rows"_s }, 32768, true },
        Member_edit { "rows 32769", { u"rows"_s }, 32769, false },
        Member_edit { "rows 24.0", { u"rows"_s }, 24.0, true },
        Member_edit { "rows 24.5", { u"rows"_s }, 24.5, false },
        Member_edit { "rows 0", { u"rows"_s }, 0, false },
        Member_edit { "rows as text", { u"rows"_s }, u"24"_s, false },
        Member_edit { "columns 0", { u"columns"_s }, 0, false },
        Member_edit { "columns 32769", { u"columns"_s }, 32769, false },
        Member_edit { "scrollback 2147483647", { u"scrollback_rows"_s }, 2147483647.0, true },
        Member_edit { "scrollback 2147483648", { u"scrollback_rows"_s }, 2147483648.0, false },
        Member_edit { "scrollback -1", { u"scrollback_rows"_s }, -1, false },
        Member_edit { "buffer 0", { u"buffer"_s }, 0, true },
        Member_edit { "buffer 2", { u"buffer"_s }, 2, false },
        Member_edit { "session epoch 0", { u"session_epoch"_s }, u"0"_s, false },
        Member_edit { "mapping generation 0", { u"mapping_generation"_s }, u"0"_s, false },
        Member_edit { "row origin 0", { u"row_origin_generation"_s }, u"0"_s, true },
        Member_edit {
            "a counter with a leading zero", { u"mapping_generation"_s }, u"04"_s, false },
        Member_edit { "a counter as a number", { u"mapping_generation"_s }, 4, false },
        Member_edit {
            "a counter past 64 bits", { u"session_epoch"_s }, u"18446744073709551616"_s, false },
        Member_edit { "a member missing", { u"buffer"_s }, absent, false },
        Member_edit { "an eighth member", { u"extra"_s }, 0, false }));

TEST(Terminal_mouse_frame, is_exactly_version_1_and_a_source)
{
    QJsonObject const frame { { "version"_L1, 1 },
        { "source"_L1, terminal_mouse::encode_source(sample_source()) } };
    std::optional<companion::Terminal_mouse_input> const input =
        terminal_mouse::decode_frame(frame);
    // Ends the test if decoding failed, as the lines below dereference the result.
    ASSERT_TRUE(input);
    EXPECT_EQ(input->version, 1);
    EXPECT_EQ(input->source, sample_source());

    // The objects differ from the accepted frame in one member each, so the label names the reason
    // for the refusal.
    for (auto const& [label, object] : std::vector<std::pair<char const*, QJsonObject>> {
             { "a third member", edited(frame, { u"extra"_s }, 0) },
             { "version 2", edited(frame, { u"version"_s }, 2) },
             { "version as text", edited(frame, { u"version"_s }, u"1"_s) },
             { "version missing", edited(frame, { u"version"_s }, absent) },
             { "source missing", edited(frame, { u"source"_s }, absent) } })
        EXPECT_FALSE(terminal_mouse::decode_frame(object)) << label;
    // The decoder takes a JSON value of another kind as well and has to refuse it, not just
    // objects with wrong members.
    EXPECT_FALSE(terminal_mouse::decode_frame(QJsonValue(1)));
}

TEST(Terminal_mouse_request, round_trips)
{
    terminal_mouse_click_request_t const request = sample_request();
    QJsonObject const object = terminal_mouse::encode_request(request);
    // The eight are version, request_id, source, frame_sequence, publication_generation,
    // display_row, row and column.
    EXPECT_EQ(object.size(), 8);
    // Written as text, because 9007199254740993 has no exact double and could come back from a
    // JSON number as 9007199254740992.
    EXPECT_EQ(object.value("publication_generation"_L1), u"9007199254740993"_s);
    EXPECT_EQ(terminal_mouse::decode_request(object), request);
    // Through its text, as it is queued.
    QJsonObject const reread =
        QJsonDocument::fromJson(QJsonDocument(object).toJson(QJsonDocument::Compact)).object();
    EXPECT_EQ(terminal_mouse::decode_request(reread), request);
}

class Terminal_mouse_request_members : public testing::TestWithParam<Member_edit> { };

TEST_P(Terminal_mouse_request_members, takes_exactly_the_valid_members)
{
    // The unedited object decodes, as round_trips shows, so a refusal comes from the edit.
    QJsonObject const object =
        edited(terminal_mouse::encode_request(sample_request()), GetParam().path, GetParam().value);
    EXPECT_EQ(terminal_mouse::decode_request(object).has_value(), GetParam().accepted);
}

// Row and column are checked against the request's own source: row 23 passes with 24 or 30 rows
// and fails with 23, where the last row is 22. The display row has a fixed range of 0 to 32767
// instead. The request id may not be 0, while the frame sequence may be 0, as in the sample, or
// the largest 64-bit number.
INSTANTIATE_TEST_SUITE_P(Members, Terminal_mouse_request_members,
    testing::Values(Member_edit { "request id 0", { u"request_id"_s }, u"0"_s, false },
        Member_edit { "request id 007", { u"request_id"_s }, u"007"_s, false },
        Member_edit { "request id as a number", { u"request_id"_s }, 7, false },
        Member_edit { "column at the source's columns", { u"column"_s }, 80, false },
        Member_edit { "column 0", { u"column"_s }, 0, true },
        Member_edit { "column -1", { u"column"_s }, -1, false },
        Member_edit { "row at the source's rows", { u"row"_s }, 24, false },
        Member_edit { "row 0", { u"row"_s }, 0, true },
        Member_edit { "a row inside a wider source", { u"source"_s, u"rows"_s }, 30, true },
        Member_edit { "a row outside a narrower source", { u"source"_s, u"rows"_s }, 23, false },
        Member_edit { "display row 32768", { u"display_row"_s }, 32768, false },
        Member_edit { "display row 0", { u"display_row"_s }, 0, true },
        Member_edit { "an invalid source", { u"source"_s, u"session_epoch"_s }, u"0"_s, false },
        Member_edit { "frame sequence 18446744073709551615", { u"frame_sequence"_s },
            u"18446744073709551615"_s, true },
        Member_edit { "frame sequence with a sign", { u"frame_sequence"_s }, u"+1"_s, false },
        Member_edit { "version 2", { u"version"_s }, 2, false },
        Member_edit { "version missing", { u"version"_s }, absent, false },
        Member_edit { "a ninth member", { u"extra"_s }, 0, false },
        Member_edit { "over 4,096 bytes", { u"padding"_s }, QString(4096, u'x'), false }));

TEST(Terminal_mouse_result, decodes_the_desktops_answer)
{
    QJsonObject const result { { "version"_L1, 1 }, { "request_id"_L1, u"12"_s },
        { "status"_L1, 6 }, { "reason"_L1, u"stale mapping"_s } };
    std::optional<Terminal_mouse_click_result> const decoded =
        terminal_mouse::decode_result(result);
    ASSERT_TRUE(decoded);
    EXPECT_EQ(*decoded, (Terminal_mouse_click_result { 12, 6, u"stale mapping"_s }));

    struct Case {
        char const* label;
        QJsonObject object;
        bool accepted;
    };
    // The status runs from 0 to 6 in whole numbers. The reason may be empty but not absent, and
    // its limit of 1024 counts UTF-16 units, as QString does, not bytes or characters.
    for (Case const& c :
        std::vector<Case> { { "an empty reason", edited(result, { u"reason"_s }, QString()), true },
            { "a reason of 1024 units", edited(result, { u"reason"_s }, QString(1024, u'r')),
                true },
            { "a reason of 1025 units", edited(result, { u"reason"_s }, QString(1025, u'r')),
                false },
            { "a reason that is no text", edited(result, { u"reason"_s }, 1), false },
            { "status 0", edited(result, { u"status"_s }, 0), true },
            { "status 7", edited(result, { u"status"_s }, 7), false },
            { "status -1", edited(result, { u"status"_s }, -1), false },
            { "status 2.5", edited(result, { u"status"_s }, 2.5), false },
            { "request id 0", edited(result, { u"request_id"_s }, u"0"_s), false },
            { "request id as a number", edited(result, { u"request_id"_s }, 12), false },
            { "version 2", edited(result, { u"version"_s }, 2), false },
            { "a fifth member", edited(result, { u"extra"_s }, 0), false },
            { "reason missing", edited(result, { u"reason"_s }, absent), false } })
        EXPECT_EQ(terminal_mouse::decode_result(c.object).has_value(), c.accepted) << c.label;
}

// Builds a frame and a mapping that agree: 24 by 80 cells, 1000 scrollback rows, buffer 0 on both
// sides, and a row origin equal to the frame's content generation of 77. A new condition in the
// validity check has to be met here too, or the cases below fail for the wrong reason.
companion::Terminal_canvas_frame frame_with_mapping()
{
    companion::Terminal_canvas_frame frame;
    frame.rows = 24;
    frame.columns = 80;
    frame.content_generation = 77;
    companion::Terminal_canvas_content_extent extent;
    extent.record_version = 2;
    extent.scrollback_rows = 1000;
    extent.active_buffer = 0;
    frame.content_extent = extent;
    companion::Terminal_mouse_input input;
    input.version = 1;
    input.source = sample_source();
    // The sample source stands on buffer 1 with row origin 0, so both are brought into line with
    // this frame after the copy.
    input.source.buffer = 0;
    input.source.row_origin_generation = 77;
    frame.mouse_input = input;
    return frame;
}

TEST(Terminal_canvas_mouse_input, belongs_to_its_frame)
{
    using Frame = companion::Terminal_canvas_frame;
    EXPECT_TRUE(companion::terminal_canvas_mouse_input_is_valid(frame_with_mapping()));

    struct Case {
        char const* label;
        // The edits dereference the optional mapping and extent without a check, which works
        // because frame_with_mapping fills both.
        std::function<void(Frame&)> edit;
        bool valid;
    };
    // A mapping needs a content extent beside it, and a change on either side breaks the match:
    // the source's 25 rows against the frame's 24, or its 1000 scrollback rows against the
    // extent's 999.
    for (Case const& c :
        std::vector<Case> { { "no mapping", [](Frame& f) { f.mouse_input.reset(); }, false },
            { "mapping version 2", [](Frame& f) { f.mouse_input->version = 2; }, false },
            { "no content extent", [](Frame& f) { f.content_extent.reset(); }, false },
            { "content extent version 3", [](Frame& f) { f.content_extent->record_version = 3; },
                false },
            { "session epoch 0", [](Frame& f) { f.mouse_input->source.session_epoch = 0; }, false },
            { "mapping generation 0",
                [](Frame& f) { f.mouse_input->source.mapping_generation = 0; }, false },
            { "other rows", [](Frame& f) { f.mouse_input->source.rows = 25; }, false },
            { "other columns", [](Frame& f) { f.mouse_input->source.columns = 79; }, false },
            { "another row origin",
                [](Frame& f) { f.mouse_input->source.row_origin_generation = 78; }, false },
            { "other scrollback", [](Frame& f) { f.content_extent->scrollback_rows = 999; },
                false },
            { "the alternate buffer against the primary",
                [](Frame& f) { f.mouse_input->source.buffer = 1; }, false },
            { "both on the alternate buffer",
                [](Frame& f) {
                    // Changing both sides together keeps them equal, which shows that the case
                    // before was refused for the mismatch and not for buffer 1 itself.
                    f.mouse_input->source.buffer = 1;
                    f.content_extent->active_buffer = 1;
                },
                true },
            { "both on buffer 2",
                [](Frame& f) {
                    // Equal again, yet refused: agreement is not enough, the buffer also has to be
                    // 0 or 1.
                    f.mouse_input->source.buffer = 2;
                    f.content_extent->active_buffer = 2;
                },
                false } }) {
        // A fresh frame for each case, since one edit may reset an optional that the next one
        // dereferences.
        Frame frame = frame_with_mapping();
        c.edit(frame);
        EXPECT_EQ(companion::terminal_canvas_mouse_input_is_valid(frame), c.valid) << c.label;
    }
}

} // namespace
} // namespace corvantic
