// The touch selection JSON: strict decoding, canonical counters and integers, member counts,
// byte bounds and the rewrites of the result encoder.
#include "kzr_terminal/touch_selection_codec.h"

#include <QJsonArray>
#include <QJsonDocument>

#include <functional>
#include <gtest/gtest.h>
#include <limits>
#include <vector>

namespace {

using namespace kzr_terminal;
namespace codec = kzr_terminal::touch_selection_codec;
using Action = Terminal_touch_selection_action;
using Status = Terminal_touch_selection_status;

// Measures the UTF-8 bytes of the compact form, the unit in which the tests compare an encoded
// object with k_max_encoded_bytes.
qsizetype compact_size(const QJsonObject& object)
{
    return QJsonDocument(object).toJson(QJsonDocument::Compact).size();
}

// Builds a selection with one reference per row, their first counters running up from 1000, and
// two spans on rows 1 and 2. The source always says 24 rows, whatever the first argument is, so a
// test that passes another row count must set source.rows itself.
Terminal_canvas_selection overlay(int rows, int columns)
{
    Terminal_canvas_selection selection;
    selection.source = { 12, 1, 4, 24, columns };
    for (int row = 0; row < rows; ++row)
        selection.rows.push_back({ static_cast<std::uint64_t>(1000 + row), 2, 0 });
    selection.selection_generation = 9;
    selection.has_selection = true;
    selection.touch_handles_visible = true;
    selection.start = { 1, 3, true };
    selection.end = { 2, columns, true };
    // The first span starts at column 3 and runs to the right edge: with 80 columns it covers 77
    // cells, and 3 + 77 = 80. Fewer than 3 columns would make that length negative, so such a
    // caller has to replace the spans.
    selection.spans = { { 1, 3, columns - 3 }, { 2, 0, columns } };
    selection.background_rgba = 0xFF102030;
    return selection;
}

// A request that decodes for each action used here, with some fields placed on their limits:
// column 80 equals the source's 80 columns, and scroll_lines is -64. The word_query marker has no
// field here; the encoder adds it for inspect_word.
Terminal_touch_selection_request request(Action action)
{
    Terminal_touch_selection_request r;
    r.request_id = 77;
    r.gesture_id = QStringLiteral("g-1");
    r.action = action;
    r.source = { 12, 0, 4, 24, 80 };
    r.row = { 1003, 2, 0 };
    r.column = 80;
    r.handle = 0;
    r.selection_generation = 9;
    r.scroll_lines = -64;
    return r;
}

// Fills only what the encoder will send unchanged, so that a round trip can compare whole objects:
// text for an ok copy alone, and word_available for inspect_word alone.
Terminal_touch_selection_result result(Action action, Status status)
{
    Terminal_touch_selection_result r;
    r.request_id = 77;
    r.action = action;
    r.status = status;
    r.selection_generation = 9;
    r.reason = QStringLiteral("why");
    if (action == Action::copy && status == Status::ok)
        r.text = QStringLiteral("copied");
    // An ok inspect_word must carry a value, while the other statuses leave it empty and it
    // travels as null.
    if (action == Action::inspect_word)
        r.word_available = status == Status::ok ? std::optional<bool>(true) : std::nullopt;
    return r;
}

// Each value has exactly one accepted spelling, so leading zeros, signs, spaces and hexadecimal
// are refused. The largest 64-bit value passes and the next one, ending in 616, must fail instead
// of wrapping to 0. A JSON number is refused even when it is whole.
TEST(Touch_selection_counter, canonical_decimal_strings_only)
{
    const struct {
        QJsonValue value;
        std::optional<std::uint64_t> counter;
    } cases[] {
        { QStringLiteral("0"), 0 },
        { QStringLiteral("7"), 7 },
        { QStringLiteral("18446744073709551615"), std::numeric_limits<std::uint64_t>::max() },
        { QStringLiteral("18446744073709551616"), std::nullopt },
        { QStringLiteral("007"), std::nullopt },
        { QStringLiteral("+7"), std::nullopt },
        { QStringLiteral(" 7"), std::nullopt },
        { QStringLiteral("7 "), std::nullopt },
        { QStringLiteral("-1"), std::nullopt },
        { QStringLiteral(""), std::nullopt },
        { QStringLiteral("0x10"), std::nullopt },
        { QJsonValue(7), std::nullopt },
        { QJsonValue(), std::nullopt },
    };
    for (const auto& c : cases)
        EXPECT_EQ(codec::counter(c.value), c.counter)
            << c.value.toVariant().toString().toStdString();
}

// What counts is the value and not how it was written: 1.0 is as good as 1, but 1.5, infinity, a
// string and a boolean are not converted.
TEST(Touch_selection_integers, numbers_that_are_whole_and_in_range)
{
    // Read through the row's offset (0..1048576).
    const struct {
        QJsonValue offset;
        bool decodes;
    } cases[] {
        { 1.0, true },
        { 0, true },
        { 1048576, true },
        { 1048577, false },
        { -1, false },
        { 1.5, false },
        { QStringLiteral("1"), false },
        { std::numeric_limits<double>::infinity(), false },
        { true, false },
    };
    for (const auto& c : cases) {
        // The two counters before the offset are valid in each case, so the offset alone decides
        // the outcome.
        const QJsonArray row { QStringLiteral("1"), QStringLiteral("2"), c.offset };
        EXPECT_EQ(codec::decode_row(row).has_value(), c.decodes)
            << c.offset.toVariant().toString().toStdString();
    }
}

// One change at a time is made to a good object: a zero epoch, a buffer of 2, no rows, one column
// more than 32768, a member too many and a member too few. Each has to refuse the whole source.
TEST(Touch_selection_source, round_trip_and_strictness)
{
    const terminal_selection_source_t source { 5, 1, 0, 24, 80 };
    const QJsonObject encoded = codec::encode_source(source);
    EXPECT_EQ(codec::decode_source(encoded), source);
    const std::vector<std::function<void(QJsonObject&)>> breaks {
        [](QJsonObject& o) { o.insert(QStringLiteral("session_epoch"), QStringLiteral("0")); },
        [](QJsonObject& o) { o.insert(QStringLiteral("buffer"), 2); },
        [](QJsonObject& o) { o.insert(QStringLiteral("rows"), 0); },
        [](QJsonObject& o) { o.insert(QStringLiteral("columns"), 32769); },
        [](QJsonObject& o) { o.insert(QStringLiteral("extra"), 1); },
        [](QJsonObject& o) { o.remove(QStringLiteral("reflow_generation")); },
    };
    for (const auto& change : breaks) {
        // Each change gets a fresh copy; otherwise the first break would make all later ones fail
        // for the wrong reason.
        QJsonObject broken = encoded;
        change(broken);
        EXPECT_FALSE(codec::decode_source(broken));
    }
}

// Both markers are told apart by their presence string and carry a version. The word query decoder
// returns that version, from 1 to 65535, and takes no further members.
TEST(Touch_selection_markers, word_query_and_presentation)
{
    EXPECT_EQ(codec::decode_word_query_marker(codec::word_query_marker(1)), 1);
    EXPECT_EQ(codec::decode_word_query_marker(codec::word_query_marker(65535)), 65535);
    // The encoder writes a version of 0 without complaint, so it is the decoder that has to refuse
    // it.
    EXPECT_FALSE(codec::decode_word_query_marker(codec::word_query_marker(0)));
    QJsonObject extra = codec::word_query_marker(1);
    extra.insert(QStringLiteral("x"), 1);
    EXPECT_FALSE(codec::decode_word_query_marker(extra));
    QJsonObject wrong = codec::word_query_marker(1);
    // A marker with the presence string of the other kind must not pass, although its members and
    // version are otherwise right.
    wrong.insert(QStringLiteral("presence"), QStringLiteral("terminal.selection.presentation"));
    EXPECT_FALSE(codec::decode_word_query_marker(wrong));

    const terminal_touch_selection_presentation_t presentation { 2, 30, 4 };
    EXPECT_EQ(codec::decode_presentation(codec::encode_presentation(presentation)), presentation);
    // Another version is taken without reading further.
    const QJsonObject version_3 { { QStringLiteral("presence"),
                                      QStringLiteral("terminal.selection.presentation") },
        { QStringLiteral("version"), 3 } };
    // This object has no members beyond presence and version, so the 1 and the 0 are values that
    // the decoder fills in itself.
    EXPECT_EQ(codec::decode_presentation(version_3),
        (terminal_touch_selection_presentation_t { 3, 1, 0 }));
    // The same two members under version 2 are incomplete, as that version is read in full.
    QJsonObject short_version_2 = version_3;
    short_version_2.insert(QStringLiteral("version"), 2);
    EXPECT_FALSE(codec::decode_presentation(short_version_2));
    // In version 2 the second field may not be 0 and the third may not be negative; the 30 and 4
    // above pass.
    EXPECT_FALSE(codec::decode_presentation(
        codec::encode_presentation(terminal_touch_selection_presentation_t { 2, 0, 0 })));
    EXPECT_FALSE(codec::decode_presentation(
        codec::encode_presentation(terminal_touch_selection_presentation_t { 2, 1, -1 })));
}

// The result is the position in the name table, which has to agree with the enum's numeric values
// because results are cast from such numbers. Lookup is case-sensitive, and a value that isn't a
// string finds nothing.
TEST(Touch_selection_names, table_lookups)
{
    EXPECT_EQ(codec::enum_index(QJsonValue(QStringLiteral("indeterminate")), codec::k_statuses), 6);
    EXPECT_EQ(codec::enum_index(QJsonValue(QStringLiteral("inspect_word")), codec::k_actions), 8);
    EXPECT_FALSE(codec::enum_index(QJsonValue(QStringLiteral("Copy")), codec::k_actions));
    EXPECT_FALSE(codec::enum_index(QJsonValue(7), codec::k_actions));
}

TEST(Touch_selection_overlay, round_trip_leaves_out_word_query_and_presentation)
{
    Terminal_canvas_selection selection = overlay(24, 80);
    const QJsonObject encoded = codec::encode_frame(selection);
    EXPECT_EQ(encoded.size(), 11);
    selection.word_query = 1;
    selection.presentation = terminal_touch_selection_presentation_t { 2, 10, 0 };
    // Setting both optional fields changes nothing in the encoded object, so they can't be carried
    // by a frame.
    EXPECT_EQ(codec::encode_frame(selection), encoded);
    const std::optional<Terminal_canvas_selection> decoded = codec::decode_frame(encoded);
    ASSERT_TRUE(decoded);
    // The decoded selection has neither field, so they must be cleared before whole objects are
    // compared.
    selection.word_query.reset();
    selection.presentation.reset();
    EXPECT_EQ(*decoded, selection);
}

// Starts from a frame of 24 rows and 80 columns that decodes, and changes one member per case, so
// a refusal can be traced to that member.
TEST(Touch_selection_overlay, decoding_edges)
{
    struct Case {
        const char* name;
        std::function<void(QJsonObject&)> change;
        bool decodes;
    };
    // Makes a change that overwrites the member, or adds it if the key is new, as with extra. Key
    // and value are captured by copy because the returned function outlives this call; the key is
    // only a pointer and must be a string literal.
    const auto replace = [](const char* key, QJsonValue value) {
        return [key, value](QJsonObject& o) { o.insert(QLatin1StringView(key), value); };
    };
    // Columns are boundaries, so a start at 80 is valid and 81 is not, while rows end at 23. A
    // span must end within the columns: 70 + 11 = 81 is refused. Two spans may not share row 3,
    // even though their cells don't overlap. An absent start is freed from the grid but still held
    // to a range, where 32768 passes and 32769 does not.
    const std::vector<Case> cases {
        { "as_encoded", [](QJsonObject&) {}, true },
        { "extra_member", replace("extra", 1), false },
        { "version_2", replace("version", 2), false },
        { "version_as_string", replace("version", QStringLiteral("1")), false },
        { "version_1_0", replace("version", 1.0), true },
        { "rows_not_an_array", replace("rows", QJsonObject {}), false },
        { "has_selection_as_number", replace("has_selection", 1), false },
        { "spans_on_rows_3_and_3",
            replace("spans", QJsonArray { QJsonArray { 3, 0, 1 }, QJsonArray { 3, 4, 1 } }),
            false },
        { "spans_on_rows_3_and_4",
            replace("spans", QJsonArray { QJsonArray { 3, 0, 1 }, QJsonArray { 4, 4, 1 } }), true },
        { "span_past_the_columns", replace("spans", QJsonArray { QJsonArray { 3, 70, 11 } }),
            false },
        { "span_of_two_elements", replace("spans", QJsonArray { QJsonArray { 3, 70 } }), false },
        { "start_at_the_boundary", replace("start", QJsonArray { 0, 80, true }), true },
        { "start_past_the_boundary", replace("start", QJsonArray { 0, 81, true }), false },
        { "start_row_outside", replace("start", QJsonArray { 24, 0, true }), false },
        { "absent_start_anywhere", replace("start", QJsonArray { -32768, 32768, false }), true },
        { "absent_start_too_far", replace("start", QJsonArray { 0, 32769, false }), false },
        { "start_present_as_number", replace("start", QJsonArray { 0, 0, 1 }), false },
        { "colour_4294967295", replace("background_rgba", 4294967295.0), true },
        { "colour_4294967296", replace("background_rgba", 4294967296.0), false },
        { "generation_0", replace("selection_generation", QStringLiteral("0")), false },
        { "generation_not_canonical", replace("selection_generation", QStringLiteral("09")),
            false },
        { "no_rows", replace("rows", QJsonArray {}), false },
        { "row_without_identity",
            [](QJsonObject& o) {
                // toArray returns a separate array, so the edited rows have to be inserted again
                // to reach the object.
                QJsonArray rows = o.value(u"rows").toArray();
                rows.replace(1, QJsonArray { QStringLiteral("0"), QStringLiteral("2"), 0 });
                o.insert(QStringLiteral("rows"), rows);
            },
            false },
    };
    const QJsonObject encoded = codec::encode_frame(overlay(24, 80));
    for (const Case& c : cases) {
        QJsonObject changed = encoded;
        c.change(changed);
        EXPECT_EQ(codec::decode_frame(changed).has_value(), c.decodes) << c.name;
    }
}

// The bound is on references times columns: 409 * 80 = 32720 fits, and one more row gives 410 * 80
// = 32800, which is over 32768.
TEST(Touch_selection_overlay, row_references_at_most_32768_by_columns)
{
    Terminal_canvas_selection selection = overlay(409, 80);
    selection.source.rows = 409;
    EXPECT_TRUE(codec::decode_frame(codec::encode_frame(selection)));
    selection.rows.push_back({ 5000, 1, 0 });
    // The source's row count follows the number of references, so that only the product can cause
    // the refusal.
    selection.source.rows = 410;
    EXPECT_FALSE(codec::decode_frame(codec::encode_frame(selection)));
}

TEST(Touch_selection_overlay, oversized_overlay_is_encoded_empty_and_refused)
{
    // Row references with the largest counters: about 47 bytes each.
    Terminal_canvas_selection selection = overlay(1, 1);
    // 1024 * 32 is exactly 32768, so the bound on references isn't exceeded and the encoded size
    // alone is tested.
    selection.source = { 1, 0, 0, 1024, 32 };
    selection.rows.assign(1024,
        { std::numeric_limits<std::uint64_t>::max(), std::numeric_limits<std::uint64_t>::max(),
            0 });
    // The helper was called with one column, which gives spans of negative length and an end
    // outside the new grid. Both are replaced here; its start at row 1, column 3 still fits.
    selection.spans.clear();
    selection.end = { 0, 0, true };
    // An overlay that is too large becomes an empty object, never a shortened one. At 49
    // characters and a comma per reference, 1024 of them take 51200 bytes, whereas the 700 below
    // take 35000.
    EXPECT_TRUE(codec::encode_frame(selection).isEmpty());
    selection.rows.resize(700);
    selection.source.rows = 700;
    const QJsonObject fits = codec::encode_frame(selection);
    // Stops here if nothing was encoded, since an empty object would also meet the size check that
    // follows.
    ASSERT_FALSE(fits.isEmpty());
    EXPECT_LE(compact_size(fits), codec::k_max_encoded_bytes);
    EXPECT_TRUE(codec::decode_frame(fits));
}

// A plain request has nine members. inspect_word adds its marker and a presentation adds one more,
// for any action tried here, so the full set is 11.
TEST(Touch_selection_request, member_counts_by_action)
{
    const struct {
        Action action;
        bool presentation;
        qsizetype members;
    } cases[] {
        { Action::copy, false, 9 },
        { Action::inspect_word, false, 10 },
        { Action::inspect_word, true, 11 },
        { Action::select_word, true, 10 },
    };
    for (const auto& c : cases) {
        Terminal_touch_selection_request r = request(c.action);
        if (c.presentation)
            r.presentation = terminal_touch_selection_presentation_t { 2, 20, 3 };
        const QJsonObject encoded = codec::encode_request(r);
        EXPECT_EQ(encoded.size(), c.members);
        EXPECT_EQ(codec::decode_request(encoded), r);
    }
    Terminal_touch_selection_request out_of_range = request(Action::copy);
    // The last action is 8, so 9 has no name to send and the encoder returns an empty object.
    out_of_range.action = Action { 9 };
    EXPECT_TRUE(codec::encode_request(out_of_range).isEmpty());
}

// The word_query marker is required for inspect_word and forbidden for copy. Only version 1 of it
// is taken here, although the marker decoder by itself reads higher ones.
TEST(Touch_selection_request, decoding_edges)
{
    struct Case {
        const char* name;
        Action action;
        std::function<void(QJsonObject&)> change;
        bool decodes;
    };
    const auto replace = [](const char* key, QJsonValue value) {
        return [key, value](QJsonObject& o) { o.insert(QLatin1StringView(key), value); };
    };
    // The gesture id is limited in UTF-8 bytes, not characters: U+00E9 takes two, so 128 of them
    // make 256 and pass, and an added x makes 257. A presentation may be left out, but one that is
    // present and malformed refuses the whole request; an unfamiliar version such as 5 is
    // accepted.
    const std::vector<Case> cases {
        { "request_id_0", Action::copy, replace("request_id", QStringLiteral("0")), false },
        { "inspect_word_without_marker", Action::inspect_word,
            [](QJsonObject& o) { o.remove(QStringLiteral("word_query")); }, false },
        { "copy_with_marker", Action::copy, replace("word_query", codec::word_query_marker(1)),
            false },
        { "inspect_word_marker_version_2", Action::inspect_word,
            replace("word_query", codec::word_query_marker(2)), false },
        { "column_past_source_columns", Action::copy, replace("column", 81), false },
        { "handle_2", Action::copy, replace("handle", 2), false },
        { "scroll_lines_65", Action::copy, replace("scroll_lines", 65), false },
        { "scroll_lines_minus_64", Action::copy, replace("scroll_lines", -64), true },
        { "gesture_id_empty", Action::copy, replace("gesture_id", QString()), false },
        { "gesture_id_256_bytes", Action::copy, replace("gesture_id", QString(128, QChar(0xE9))),
            true },
        { "gesture_id_257_bytes", Action::copy,
            replace("gesture_id", QString(128, QChar(0xE9)) + u'x'), false },
        { "unknown_action", Action::copy, replace("action", QStringLiteral("paste")), false },
        { "broken_presentation", Action::copy, replace("presentation", QJsonObject {}), false },
        { "presentation_of_version_5", Action::copy,
            replace("presentation",
                QJsonObject { { QStringLiteral("presence"),
                                  QStringLiteral("terminal.selection.presentation") },
                    { QStringLiteral("version"), 5 } }),
            true },
    };
    for (const Case& c : cases) {
        QJsonObject encoded = codec::encode_request(request(c.action));
        c.change(encoded);
        EXPECT_EQ(codec::decode_request(encoded).has_value(), c.decodes) << c.name;
    }
}

// Goes through all 63 pairs of action and status. Action 8 is inspect_word, whose results have two
// members more than the six of the others.
TEST(Touch_selection_result, round_trips)
{
    for (int action = 0; action < 9; ++action) {
        for (int status = 0; status < 7; ++status) {
            const Terminal_touch_selection_result r = result(Action { action }, Status { status });
            const QJsonObject encoded = codec::encode_result(r);
            EXPECT_EQ(encoded.size(), action == 8 ? 8 : 6);
            EXPECT_EQ(codec::decode_result(encoded), r) << action << " " << status;
        }
    }
    // Values just outside either enum, below the first action and past the last status, give an
    // empty object.
    EXPECT_TRUE(codec::encode_result(result(Action { -1 }, Status::ok)).isEmpty());
    EXPECT_TRUE(codec::encode_result(result(Action::copy, Status { 7 })).isEmpty());
}

// The encoder repairs a result instead of failing: text is dropped where the status doesn't allow
// it, and a copy that can't be sent turns into over_limit with empty text and a fixed reason.
TEST(Touch_selection_result, encoder_rewrites)
{
    Terminal_touch_selection_result stale = result(Action::copy, Status::stale_source);
    stale.text = QStringLiteral("not sent");
    EXPECT_EQ(codec::encode_result(stale).value(u"text").toString(), QString());

    Terminal_touch_selection_result long_copy = result(Action::copy, Status::ok);
    // 30000 characters would still fit in 40960 bytes, so it is the separate text bound of 24576
    // that applies here.
    long_copy.text = QString(30000, u'a');
    const QJsonObject over = codec::encode_result(long_copy);
    EXPECT_EQ(over.value(u"status").toString(), QStringLiteral("over_limit"));
    EXPECT_EQ(over.value(u"text").toString(), QString());
    EXPECT_EQ(over.value(u"reason").toString(), codec::k_copy_limit_reason);

    Terminal_touch_selection_result at_limit = result(Action::copy, Status::ok);
    at_limit.text = QString(24576, u'a');
    EXPECT_EQ(codec::encode_result(at_limit).value(u"status").toString(), QStringLiteral("ok"));

    Terminal_touch_selection_result lone = result(Action::copy, Status::ok);
    // A high surrogate without its partner has no UTF-8 form, so this two-unit text is treated
    // like one that is too long.
    lone.text = QStringLiteral("a") + QChar(0xD800);
    EXPECT_EQ(codec::encode_result(lone).value(u"status").toString(), QStringLiteral("over_limit"));

    // Within the text bound but past 40960 bytes once escaped.
    Terminal_touch_selection_result escaped = result(Action::copy, Status::ok);
    escaped.text = QString(8000, QChar(1));
    const QJsonObject cut = codec::encode_result(escaped);
    EXPECT_EQ(cut.value(u"status").toString(), QStringLiteral("over_limit"));
    EXPECT_EQ(cut.value(u"text").toString(), QString());
    EXPECT_EQ(cut.value(u"reason").toString(), codec::k_copy_limit_reason);
    EXPECT_LE(compact_size(cut), codec::k_max_encoded_bytes);
}

TEST(Touch_selection_result, reason_cut_to_512_units_without_splitting_a_pair)
{
    Terminal_touch_selection_result r = result(Action::clear, Status::unavailable);
    r.reason = QString(600, u'r');
    EXPECT_EQ(codec::encode_result(r).value(u"reason").toString(), QString(512, u'r'));

    // This character takes two UTF-16 units, which is how the reason's length is counted.
    const QString pair = QString::fromUcs4(U"\U0001F600");
    // The pair occupies units 512 and 513. Cutting at 512 would leave half of it, so the encoder
    // drops the pair and keeps 511 units.
    r.reason = QString(511, u'r') + pair + QString(10, u'r');
    const QString kept = codec::encode_result(r).value(u"reason").toString();
    EXPECT_EQ(kept, QString(511, u'r'));
    EXPECT_TRUE(codec::decode_result(codec::encode_result(r)));

    // Here the pair ends exactly at unit 512 and is kept whole.
    r.reason = QString(510, u'r') + pair + QString(10, u'r');
    EXPECT_EQ(codec::encode_result(r).value(u"reason").toString(), QString(510, u'r') + pair);
}

TEST(Touch_selection_result, decoding_edges)
{
    struct Case {
        const char* name;
        Terminal_touch_selection_result result;
        std::function<void(QJsonObject&)> change;
        bool decodes;
    };
    const auto replace = [](const char* key, QJsonValue value) {
        return [key, value](QJsonObject& o) { o.insert(QLatin1StringView(key), value); };
    };
    // Text is legal only for an ok copy, and word_available only for inspect_word, where ok
    // demands a boolean and unavailable is sent as null. The long reason and text are each one
    // past their bound, 513 units and 24577 bytes.
    const std::vector<Case> cases {
        { "stale_copy_with_text", result(Action::copy, Status::stale_source),
            replace("text", QStringLiteral("x")), false },
        { "ok_select_word_with_text", result(Action::select_word, Status::ok),
            replace("text", QStringLiteral("x")), false },
        { "inspect_word_unavailable_null", result(Action::inspect_word, Status::unavailable),
            [](QJsonObject&) { }, true },
        { "inspect_word_ok_null", result(Action::inspect_word, Status::ok),
            replace("word_available", QJsonValue::Null), false },
        { "inspect_word_available_as_number", result(Action::inspect_word, Status::unavailable),
            replace("word_available", 1), false },
        { "copy_with_word_available", result(Action::copy, Status::ok),
            replace("word_available", true), false },
        { "reason_513_units", result(Action::clear, Status::ok),
            replace("reason", QString(513, u'r')), false },
        { "text_24577_bytes", result(Action::copy, Status::ok),
            replace("text", QString(24577, u'a')), false },
        { "text_with_a_leading_byte_order_mark", result(Action::copy, Status::ok),
            replace("text", QString(QChar(0xFEFF)) + u'a'), false },
        { "request_id_0", result(Action::clear, Status::ok),
            replace("request_id", QStringLiteral("0")), false },
        { "unknown_status", result(Action::clear, Status::ok),
            replace("status", QStringLiteral("fine")), false },
        { "reason_as_null", result(Action::clear, Status::ok), replace("reason", QJsonValue::Null),
            false },
    };
    for (const Case& c : cases) {
        // The change is made after encoding because the encoder would itself drop the text or cut
        // the reason, and the decoder would never see the bad form.
        QJsonObject encoded = codec::encode_result(c.result);
        c.change(encoded);
        const std::optional<Terminal_touch_selection_result> decoded =
            codec::decode_result(encoded);
        EXPECT_EQ(decoded.has_value(), c.decodes) << c.name;
        if (decoded && c.result.action == Action::inspect_word) {
            // Checks that the optional is empty: null must decode to no answer, not to a false
            // one.
            EXPECT_FALSE(decoded->word_available) << c.name;
        }
    }
}

} // namespace
