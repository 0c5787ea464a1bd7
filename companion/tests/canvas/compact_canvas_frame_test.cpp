/*
 * Checks the compact CBOR form of a terminal canvas frame in both directions, and with it the JSON
 * form of colour references and the reader of eight-byte counters. Refusal tests encode the sample
 * screen, damage either its raw bytes or its decoded members, and compare the whole error, so
 * code, path and message must all match. Byte damage tests the canonical encoding; member damage
 * is written back in canonical form and tests the layout checks. The frame rules come after the
 * layout and report with paths of their own. A last test has a Python process encode the same
 * frame and compares the bytes.
 */
#include "companion/canvas/terminal_canvas_binary_payload.h"
#include "companion/canvas/terminal_canvas_compact_frame.h"
#include "companion/tests/canvas/canvas_frame_samples.h"
#include "companion/tests/protocol/protocol_error_printing.h"
#include "test_support/byte_edits.h"

#include <QCborArray>
#include <QCborMap>
#include <QCborValue>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QStandardPaths>

#include <functional>
#include <gtest/gtest.h>
#include <limits>

namespace corvantic::companion {
namespace {

using namespace Qt::StringLiterals;
using Code = Protocol_error_code;

// Path handed to the decoder as the place of the frame. Layout refusals repeat it unchanged, while
// frame rules add a member to it, such as ".styles[0]".
QString const k_path = u"payload.frame"_s;

// What a compact frame carries of the sample screen.
Terminal_canvas_frame compact_part(Terminal_canvas_frame frame)
{
    // The parts cleared here are not carried by the compact bytes. Left set, they would make a
    // decoded frame differ from its source in the equality checks, though nothing was lost in the
    // encoding.
    frame.content_extent.reset();
    frame.color_references.reset();
    frame.viewport_geometry.reset();
    frame.images.reset();
    frame.selection.reset();
    frame.row_coverage.reset();
    frame.presentation.reset();
    frame.mouse_input.reset();
    return frame;
}

Terminal_canvas_frame screen_body()
{
    return compact_part(canvas_samples::screen());
}

// Keeps the error beside the frame, so a test that finds no frame can print the reason for it.
struct Decoded {
    std::optional<Terminal_canvas_frame> frame;
    Protocol_error error;
};

// `wide` holds colour references that reach the receiver apart from the frame bytes. Left out, the
// decoder gets none, and a table of 257 styles is then refused.
Decoded decode(QByteArray const& bytes,
    std::optional<Terminal_canvas_color_references> const& wide = std::nullopt)
{
    Decoded decoded;
    decoded.frame = decode_compact_terminal_canvas_frame(bytes, &decoded.error, k_path, wide);
    return decoded;
}

// The error for bytes or members of the wrong form. It names the frame as a whole, not the member
// at fault, so the message alone tells one layout refusal from another.
Protocol_error compact_refusal(char const* message)
{
    return { Code::invalid_message, k_path, QString::fromLatin1(message) };
}

// Opens an encoded frame as its top-level array, so that tests can change members by index: 0 is
// rows, 1 columns, 9 styles, 10 row groups, 11 cursor and 12 the font size. Bytes that hold no
// array would give an empty one.
QCborArray members_of(QByteArray const& bytes)
{
    return QCborValue::fromCbor(bytes).toArray();
}

// Writes doubles in full, as toCbor() does without options. A changed frame thus stays canonical,
// and its refusal comes from the changed value and not from the way it was written.
QByteArray bytes_of(QCborArray const& members)
{
    return QCborValue(members).toCbor();
}

// Applies `change` to the array at `index` of `members`.
void edit(QCborArray& members, qsizetype index, std::function<void(QCborArray&)> const& change)
{
    // toArray() yields a separate array, so the change has to be stored back below. Calls nest to
    // reach deeper: 10, then 0, then 1 leads to the cells of the first row group. The member must
    // be an array, since any other value would read as an empty array and be overwritten.
    QCborArray inner = members.at(index).toArray();
    change(inner);
    members[index] = inner;
}

// `count` styles, one cell of each past the default, and as many palette pairs.
Terminal_canvas_frame wide_frame(qsizetype count)
{
    // Style `i` gets its own foreground, 0xff000000 + i, and a cell at row (i - 1) / 80, column (i
    // - 1) % 80. With a count of 257 the last cell is i = 256, on row 3, column 15. The 24 by 80
    // grid has room for 1,920 such cells.
    Terminal_canvas_frame frame = canvas_samples::grid(24, 80);
    Terminal_canvas_color_references references { 1, { { 256, 256 } } };
    for (qsizetype i = 1; i < count; ++i) {
        frame.styles.append({ std::uint32_t(0xff000000 + i), canvas_samples::k_background, 0 });
        frame.cells.append({ std::int32_t((i - 1) / 80), std::int32_t((i - 1) % 80), 1,
            std::uint16_t(i), u"w"_s });
        // The remainder keeps the first selector between 0 and 255 when there are more styles than
        // that: style 256 gets 0 again. Pairs are appended in step with the styles, so both lists
        // grow alike.
        references.styles.append({ std::uint16_t(i % 256), 256 });
    }
    frame.color_references = references;
    frame.wide_styles = 1;
    return frame;
}

// Equality alone would miss a field that the encoder writes in two ways, so the decoded frame is
// also encoded again and must give the very same bytes.
TEST(Compact_frame, a_screen_reads_back_equal_and_writes_the_same_bytes)
{
    Terminal_canvas_frame const frame = screen_body();
    QByteArray const bytes = encode_compact_terminal_canvas_frame(frame);
    Decoded const decoded = decode(bytes);
    // A successful decode must leave the error at its default. This comes before the frame check
    // so that a refusal shows its error first.
    ASSERT_EQ(decoded.error, Protocol_error {});
    ASSERT_TRUE(decoded.frame);
    EXPECT_EQ(*decoded.frame, frame);
    EXPECT_EQ(encode_compact_terminal_canvas_frame(*decoded.frame), bytes);
    // Doubles are written whole, never narrowed: 13.0 would fit a half float.
    EXPECT_TRUE(bytes.contains(QByteArray::fromHex("fb402a000000000000")));
}

// With no cells there are no row groups to place. The cursor is hidden and on row -7, so this also
// covers a negative number and a position outside the grid.
TEST(Compact_frame, a_frame_without_cells_reads_back_equal)
{
    Terminal_canvas_frame frame = canvas_samples::grid(1, 1);
    frame.cursor = { -7, 3, 2, false, true };
    Decoded const decoded = decode(encode_compact_terminal_canvas_frame(frame));
    ASSERT_TRUE(decoded.frame) << ::testing::PrintToString(decoded.error);
    EXPECT_EQ(*decoded.frame, frame);
}

// The references are not part of the bytes. The same bytes decode when the caller supplies them
// and are refused for their style count when it does not.
TEST(Compact_frame, wide_styles_come_with_the_given_references)
{
    Terminal_canvas_frame const frame = wide_frame(257);
    QByteArray const bytes = encode_compact_terminal_canvas_frame(frame);
    Decoded const wide = decode(bytes, frame.color_references);
    ASSERT_TRUE(wide.frame) << ::testing::PrintToString(wide.error);
    EXPECT_EQ(*wide.frame, frame);
    EXPECT_EQ(decode(bytes).error, compact_refusal("compact frame style count is invalid"));
}

// Fills the frame to exactly the bound, then goes one byte over. The 48 texts of 2,000 letters
// take 96,000 of the 98,304 bytes, and the last text is stretched to use up what the rest of the
// encoding leaves.
TEST(Compact_frame, the_binary_bound_is_98304_bytes)
{
    Terminal_canvas_frame frame = canvas_samples::grid(24, 80);
    for (std::int32_t row = 0; row < 24; ++row) {
        frame.cells.append({ row, 0, 1, 0, QString(2000, u'a') });
        frame.cells.append({ row, 1, 1, 0, QString(2000, u'b') });
    }
    qsizetype const written = encode_compact_terminal_canvas_frame(frame).size();
    // One more ASCII letter adds exactly one byte here, because CBOR text lengths from 256 to
    // 65,535 share the same three-byte head. The first size measured therefore gives the missing
    // length directly. The text must also stay below 4,097 units, where a cell is refused for its
    // text.
    frame.cells.last().text = QString(2000 + k_compact_frame_max_bytes - written, u'b');
    QByteArray const at_bound = encode_compact_terminal_canvas_frame(frame);
    ASSERT_EQ(at_bound.size(), k_compact_frame_max_bytes);
    EXPECT_TRUE(decode(at_bound).frame) << ::testing::PrintToString(decode(at_bound).error);

    char const* bound = "compact frame exceeds its binary bound";
    // The extra zero byte would be trailing data as well, but the size is judged first, so the
    // bound message is expected.
    EXPECT_EQ(decode(at_bound + '\0').error, compact_refusal(bound));
    // Empty input falls under the same bound check and gets the same message, not the one for bad
    // CBOR.
    EXPECT_EQ(decode(QByteArray()).error, compact_refusal(bound));
}

TEST(Compact_frame, runs_are_placed_from_the_end_of_the_one_before)
{
    QCborArray members = members_of(encode_compact_terminal_canvas_frame(screen_body()));
    // A cell is written as gap, width, style and text, with the gap counted from the end of the
    // cell before. The first covers columns 0 to 3 and ends at 4; a gap of 2 then puts the second
    // at column 6.
    members[10] = QCborArray { QCborArray {
        1, QCborArray { QCborArray { 0, 4, 1, u"abcd"_s }, QCborArray { 2, 3, 1, u"abc"_s } } } };
    Decoded const decoded = decode(bytes_of(members));
    ASSERT_TRUE(decoded.frame) << ::testing::PrintToString(decoded.error);
    ASSERT_EQ(decoded.frame->cells.size(), 2);
    EXPECT_EQ(
        decoded.frame->cells[0], (kzr_terminal::Terminal_canvas_cell { 1, 0, 4, 1, u"abcd"_s }));
    EXPECT_EQ(
        decoded.frame->cells[1], (kzr_terminal::Terminal_canvas_cell { 1, 6, 3, 1, u"abc"_s }));
}

// `spoil` returns the damaged bytes, or nothing when the pattern it wants to replace is not there.
// The test then stops instead of decoding an undamaged frame.
struct Byte_case {
    char const* label;
    std::function<std::optional<QByteArray>(QByteArray const&)> spoil;
};

// GoogleTest finds this by argument type and uses it to name the case in its output; without it a
// struct holding a function would be shown as raw bytes.
void PrintTo(Byte_case const& c, std::ostream* out)
{
    *out << c.label;
}

class Compact_frame_form : public ::testing::TestWithParam<Byte_case> { };

TEST_P(Compact_frame_form, is_not_canonical)
{
    std::optional<QByteArray> const spoiled =
        GetParam().spoil(encode_compact_terminal_canvas_frame(screen_body()));
    // Guards against a change of the sample screen or the encoder that would leave a case with
    // nothing to damage.
    ASSERT_TRUE(spoiled) << "the edit did not apply";
    EXPECT_EQ(decode(*spoiled).error, compact_refusal("compact frame is not canonical CBOR"));
}

// Different kinds of damage share one refusal: numbers in a longer or narrower form than the
// encoder writes, extra bytes, a tag, a lone break byte and a top-level value that is no array.
// The empty map is well-formed CBOR and still gets this message.
INSTANTIATE_TEST_SUITE_P(Canonical, Compact_frame_form,
    ::testing::Values(Byte_case { "a font size as a half float",
                          [](QByteArray const& b) {
                              // Both patterns are 13.0, that is 1.625 times 8: nine bytes as a
                              // double, three as a half float. The value is unchanged, so the
                              // refusal is about its form alone.
                              return corvantic::testing::replace_once(b,
                                  QByteArray::fromHex("fb402a000000000000"),
                                  QByteArray::fromHex("f94a80"));
                          } },
        Byte_case { "a font size as a single float",
            [](QByteArray const& b) {
                // The same 13.0 again, in the five bytes of a single float.
                return corvantic::testing::replace_once(b,
                    QByteArray::fromHex("fb402a000000000000"), QByteArray::fromHex("fa41500000"));
            } },
        Byte_case { "rows with a two-byte head",
            [](QByteArray const& b) {
                // The array head, then rows 24 in its shortest form.
                if (!b.startsWith(QByteArray::fromHex("911818")))
                    return std::optional<QByteArray>();
                // Replaces the two bytes 18 18 after the array head by 19 00 18. Both mean 24, but
                // the second spends two bytes on a number that fits in one.
                return std::optional(QByteArray(b).replace(1, 2, QByteArray::fromHex("190018")));
            } },
        Byte_case { "an indefinite array",
            [](QByteArray const& b) {
                // 9f opens an array of unstated length and so needs the closing ff at the end. The
                // members between them are untouched.
                return std::optional(
                    QByteArray(b).replace(0, 1, QByteArray::fromHex("9f")) + '\xff');
            } },
        Byte_case { "one byte after the frame",
            [](QByteArray const& b) { return std::optional(b + '\0'); } },
        Byte_case { "a tagged frame",
            [](QByteArray const& b) { return std::optional(QByteArray::fromHex("d818") + b); } },
        Byte_case { "not CBOR at all",
            [](QByteArray const&) { return std::optional(QByteArray::fromHex("ff")); } },
        Byte_case {
            "a map", [](QByteArray const&) { return std::optional(QByteArray::fromHex("a0")); } }));

// `change` edits the decoded members in place, and `message` is the refusal expected after they
// are encoded again.
struct Member_case {
    char const* label;
    std::function<void(QCborArray&)> change;
    char const* message;
};

void PrintTo(Member_case const& c, std::ostream* out)
{
    *out << c.label;
}

// One fixture serves the five tables below, so a new layout case needs just an entry in the table
// that fits it.
class Compact_frame_members : public ::testing::TestWithParam<Member_case> { };

// The sample is encoded afresh for each case, so no change carries over into the next one.
TEST_P(Compact_frame_members, are_refused_with_their_message)
{
    QCborArray members = members_of(encode_compact_terminal_canvas_frame(screen_body()));
    GetParam().change(members);
    EXPECT_EQ(decode(bytes_of(members)).error, compact_refusal(GetParam().message));
}

// Shared by the plain values on both sides of the array: sizes, counters and colours before the
// styles, and the measurements after the cursor.
constexpr char const* header = "compact frame header is invalid";
// Covers several rules at once: rows must rise without repeats and lie inside the grid, and a
// group needs at least one cell and no more cells than there are columns.
constexpr char const* group_count = "compact frame row group count is invalid";
// Covers the gap, width, style index and text length of a cell, and also whether it still fits on
// its row.
constexpr char const* cell_value = "compact frame cell value is invalid";

// Type counts as much as range here: the font size must be a double, so the integer 13 is refused
// although 13.0 is the sample's own value. Infinity and NaN are doubles but are refused as well.
// Array length is checked apart, with one member too many and one too few around the 17 expected.
INSTANTIATE_TEST_SUITE_P(Header, Compact_frame_members,
    ::testing::Values(Member_case { "18 members", [](auto& m) { m.append(0); },
                          "compact frame member count is invalid" },
        Member_case { "16 members", [](auto& m) { m.removeLast(); },
            "compact frame member count is invalid" },
        Member_case {
            "font size 1,025, before the frame rules", [](auto& m) { m[12] = 1025.0; }, header },
        Member_case { "font size as an integer", [](auto& m) { m[12] = 13; }, header },
        Member_case { "200 rows of 200 columns",
            [](auto& m) {
                // Both sizes change together, which makes a grid of 40,000 cells. The case of
                // 32,769 columns further down changes one size and leaves the other.
                m[0] = 200;
                m[1] = 200;
            },
            header },
        Member_case { "0 rows", [](auto& m) { m[0] = 0; }, header },
        Member_case { "32,769 columns", [](auto& m) { m[1] = 32769; }, header },
        Member_case {
            "a frame sequence of 7 bytes", [](auto& m) { m[2] = QByteArray(7, '\0'); }, header },
        Member_case { "a content generation as an integer", [](auto& m) { m[4] = 5; }, header },
        Member_case { "a default foreground past 32 bits",
            [](auto& m) { m[5] = qint64(0x100000000); }, header },
        Member_case { "a negative cursor colour", [](auto& m) { m[7] = -1; }, header },
        Member_case { "a frame flag of 1", [](auto& m) { m[8] = 1; }, header },
        Member_case { "a cell width of 0", [](auto& m) { m[13] = 0.0; }, header },
        Member_case { "an infinite logical width",
            [](auto& m) { m[15] = std::numeric_limits<double>::infinity(); }, header },
        Member_case { "a logical height not a number",
            [](auto& m) { m[16] = std::numeric_limits<double>::quiet_NaN(); }, header }));

// The checks go from the outside in, with a message for each level: the table must be an array,
// then its count, then a style's type, its three members and finally their values.
INSTANTIATE_TEST_SUITE_P(Styles, Compact_frame_members,
    ::testing::Values(Member_case { "styles in a map", [](auto& m) { m[9] = QCborMap {}; },
                          "compact frame styles are invalid" },
        Member_case { "no styles", [](auto& m) { m[9] = QCborArray {}; },
            "compact frame style count is invalid" },
        Member_case { "257 styles without wide references",
            [](auto& m) {
                QCborArray styles;
                // The entries are well formed, so the number of them is what gets refused. 257 is
                // the same count that wide_styles_come_with_the_given_references reads with
                // references.
                for (int i = 0; i < 257; ++i)
                    styles.append(QCborArray {
                        canvas_samples::k_foreground, canvas_samples::k_background, 0 });
                m[9] = styles;
            },
            "compact frame style count is invalid" },
        Member_case { "a style that is a number",
            [](auto& m) { edit(m, 9, [](auto& s) { s[1] = 5; }); },
            "compact frame style is invalid" },
        Member_case { "a style of 2 members",
            [](auto& m) { edit(m, 9, [](auto& s) { s[1] = QCborArray { 1, 2 }; }); },
            "compact frame style member count is invalid" },
        Member_case { "attributes 256",
            [](auto& m) { edit(m, 9, [](auto& s) { s[1] = QCborArray { 1, 2, 256 }; }); },
            "compact frame style value is invalid" },
        Member_case { "a background as a double",
            [](auto& m) { edit(m, 9, [](auto& s) { s[1] = QCborArray { 1, 2.0, 0 }; }); },
            "compact frame style value is invalid" }));

// As with the styles, container, count, group type and group members have separate messages, while
// the rules on row numbers and cell counts share one.
INSTANTIATE_TEST_SUITE_P(Row_groups, Compact_frame_members,
    ::testing::Values(Member_case { "row groups as a text", [](auto& m) { m[10] = u"rows"_s; },
                          "compact frame row groups are invalid" },
        Member_case { "more groups than rows",
            [](auto& m) {
                QCborArray groups;
                // Makes 25 groups, on rows 0 to 24, for a grid of 24 rows. Row 24 would be refused
                // by itself with another message, so the expected one shows that the groups are
                // counted before that row is looked at.
                for (int row = 0; row < 25; ++row)
                    groups.append(QCborArray { row, QCborArray { QCborArray { 0, 1, 0, u""_s } } });
                m[10] = groups;
            },
            "compact frame row count is invalid" },
        Member_case { "a group that is a number",
            [](auto& m) { edit(m, 10, [](auto& g) { g[0] = 0; }); },
            "compact frame row group is invalid" },
        Member_case { "a group of 3 members",
            [](auto& m) { edit(m, 10, [](auto& g) { edit(g, 0, [](auto& e) { e.append(0); }); }); },
            "compact frame row group members are invalid" },
        Member_case { "a group whose cells are a map",
            [](auto& m) {
                edit(m, 10, [](auto& g) { edit(g, 0, [](auto& e) { e[1] = QCborMap {}; }); });
            },
            "compact frame row group members are invalid" },
        Member_case { "rows 3 then 3",
            [](auto& m) { edit(m, 10, [](auto& g) { edit(g, 2, [](auto& e) { e[0] = 3; }); }); },
            group_count },
        Member_case { "rows 5 then 4",
            [](auto& m) {
                // Replaces all groups by two that are sound apart from their order, since rows
                // have to rise from one group to the next.
                m[10] =
                    QCborArray { QCborArray { 5, QCborArray { QCborArray { 0, 1, 0, u"a"_s } } },
                        QCborArray { 4, QCborArray { QCborArray { 0, 1, 0, u"b"_s } } } };
            },
            group_count },
        Member_case { "an empty group",
            [](auto& m) {
                // A row without cells has to be left out of the list; a group with an empty cell
                // array is refused.
                edit(m, 10, [](auto& g) { edit(g, 1, [](auto& e) { e[1] = QCborArray {}; }); });
            },
            group_count },
        Member_case { "a group on row 24 of 24",
            [](auto& m) { edit(m, 10, [](auto& g) { edit(g, 2, [](auto& e) { e[0] = 24; }); }); },
            group_count },
        Member_case { "a group of 81 cells on 80 columns",
            [](auto& m) {
                QCborArray cells;
                // 81 cells of width 1 would run past column 80, which is a cell value error. The
                // group message is expected because the number of cells is checked before they are
                // placed.
                for (int i = 0; i < 81; ++i)
                    cells.append(QCborArray { 0, 1, 0, u""_s });
                m[10] = QCborArray { QCborArray { 0, cells } };
            },
            group_count }));

// The edits go through group 0 to its first cell and replace it whole. A wrong type or number of
// members is told apart from a wrong value by the message.
INSTANTIATE_TEST_SUITE_P(Cells, Compact_frame_members,
    ::testing::Values(Member_case { "a cell that is a text",
                          [](auto& m) {
                              edit(m, 10, [](auto& g) {
                                  edit(g, 0,
                                      [](auto& e) { edit(e, 1, [](auto& c) { c[0] = u"x"_s; }); });
                              });
                          },
                          "compact frame cell is invalid" },
        Member_case { "a cell of 3 members",
            [](auto& m) {
                edit(m, 10, [](auto& g) {
                    edit(g, 0, [](auto& e) {
                        edit(e, 1, [](auto& c) { c[0] = QCborArray { 0, 5, 1 }; });
                    });
                });
            },
            "compact frame cell members are invalid" },
        Member_case { "a cell text as bytes",
            [](auto& m) {
                edit(m, 10, [](auto& g) {
                    edit(g, 0, [](auto& e) {
                        edit(e, 1,
                            [](auto& c) { c[0] = QCborArray { 0, 5, 1, QByteArray("hello") }; });
                    });
                });
            },
            "compact frame cell members are invalid" },
        Member_case { "a delta past the columns",
            [](auto& m) {
                // A gap of 81 is more than the 80 columns of the sample, so the cell could not
                // start on the row at all.
                edit(m, 10, [](auto& g) {
                    edit(g, 0, [](auto& e) {
                        edit(e, 1, [](auto& c) { c[0] = QCborArray { 81, 1, 1, u"a"_s }; });
                    });
                });
            },
            cell_value },
        Member_case { "a width of 0",
            [](auto& m) {
                edit(m, 10, [](auto& g) {
                    edit(g, 0, [](auto& e) {
                        edit(e, 1, [](auto& c) { c[0] = QCborArray { 0, 0, 1, u"a"_s }; });
                    });
                });
            },
            cell_value },
        Member_case { "a style past the table",
            [](auto& m) {
                // Relies on the sample having no style 3. If its table grows to four entries, this
                // index becomes valid and must be raised.
                edit(m, 10, [](auto& g) {
                    edit(g, 0, [](auto& e) {
                        edit(e, 1, [](auto& c) { c[0] = QCborArray { 0, 5, 3, u"a"_s }; });
                    });
                });
            },
            cell_value },
        Member_case { "a run that starts past the last column",
            [](auto& m) {
                // The first cell ends at 70 + 10 = 80, just filling the row. A gap of 0 then
                // starts the next at column 80, one past the last column, 79.
                m[10] = QCborArray { QCborArray { 0,
                    QCborArray {
                        QCborArray { 70, 10, 0, u"a"_s }, QCborArray { 0, 1, 0, u"b"_s } } } };
            },
            cell_value },
        Member_case { "a run wider than the columns left",
            [](auto& m) {
                // Column 79 exists, but a width of 2 would end at 81 and the row ends at 80.
                m[10] =
                    QCborArray { QCborArray { 0, QCborArray { QCborArray { 79, 2, 0, u"a"_s } } } };
            },
            cell_value },
        Member_case { "a text of 4,097 units",
            [](auto& m) {
                // Units are the UTF-16 code units that QString counts; with plain letters they
                // equal the characters.
                edit(m, 10, [](auto& g) {
                    edit(g, 0, [](auto& e) {
                        edit(e, 1,
                            [](auto& c) { c[0] = QCborArray { 0, 5, 1, QString(4097, u'a') }; });
                    });
                });
            },
            cell_value }));

// The five members are row, column, shape, visible and blink. An integer 1 in place of a boolean
// is a fault of the members, while shape 3 or a row of 2,147,483,648, one past the largest int32,
// has the right type and fails as a value.
INSTANTIATE_TEST_SUITE_P(Cursor, Compact_frame_members,
    ::testing::Values(Member_case { "a cursor that is a number", [](auto& m) { m[11] = 0; },
                          "compact frame cursor is invalid" },
        Member_case { "a cursor of 4 members",
            [](auto& m) { m[11] = QCborArray { 2, 3, 1, true }; },
            "compact frame cursor members are invalid" },
        Member_case { "[2, 3, 1, 1, false]",
            [](auto& m) { m[11] = QCborArray { 2, 3, 1, 1, false }; },
            "compact frame cursor members are invalid" },
        Member_case { "[2, 3, 3, true, false]",
            [](auto& m) { m[11] = QCborArray { 2, 3, 3, true, false }; },
            "compact frame cursor value is invalid" },
        Member_case { "a cursor row past int32",
            [](auto& m) { m[11] = QCborArray { qint64(2147483648), 3, 1, false, false }; },
            "compact frame cursor value is invalid" }));

// Both bodies pass the layout checks and fail a rule about the frame's meaning. The error then
// carries the rule's own code and a path to the member, unlike the errors built by
// compact_refusal().
TEST(Compact_frame, a_body_that_breaks_a_frame_rule_gets_the_rule_error)
{
    QCborArray members = members_of(encode_compact_terminal_canvas_frame(screen_body()));
    // A well-formed style, but style 0 has to repeat the frame's default colours, which are not 1
    // and 2.
    edit(members, 9, [](auto& s) { s[0] = QCborArray { 1, 2, 0 }; });
    EXPECT_EQ(decode(bytes_of(members)).error,
        (Protocol_error { Code::invalid_message, k_path + u".styles[0]"_s,
            u"default style must match frame defaults"_s }));
    // A hidden cursor outside the grid is fine; a visible one is the rule's to refuse.
    members = members_of(encode_compact_terminal_canvas_frame(screen_body()));
    // Row 30 lies outside the 24 rows, and the fourth member makes the cursor visible. The members
    // were read anew above, as the altered style would otherwise still be there to be refused.
    members[11] = QCborArray { 30, 3, 1, true, false };
    EXPECT_EQ(decode(bytes_of(members)).error,
        (Protocol_error { Code::field_out_of_range, k_path + u".cursor"_s,
            u"a visible cursor must be inside the canvas"_s }));
}

// The first byte is the most significant. Eight ff bytes are a valid counter, the largest one, so
// no number is left over to mean failure and a refusal has to be told apart from a value. Seven or
// nine bytes, a text of eight characters and an integer are refused.
TEST(Big_endian_counter, is_exactly_eight_bytes)
{
    EXPECT_EQ(read_big_endian_u64(QCborValue(QByteArray::fromHex("0102030405060708"))),
        0x0102030405060708u);
    EXPECT_EQ(read_big_endian_u64(QCborValue(QByteArray(8, '\xff'))),
        std::numeric_limits<std::uint64_t>::max());
    EXPECT_FALSE(read_big_endian_u64(QCborValue(QByteArray(7, '\0'))));
    EXPECT_FALSE(read_big_endian_u64(QCborValue(QByteArray(9, '\0'))));
    EXPECT_FALSE(read_big_endian_u64(QCborValue(u"01234567"_s)));
    EXPECT_FALSE(read_big_endian_u64(QCborValue(8)));
}

// Colour references as JSON.

struct Reference_case {
    char const* label;
    // The value under test sits under "v" in an object, which lets a case use any JSON value, an
    // array included.
    char const* json;
    Code code;
    char const* field; // below "payload.color_references"
    char const* message;
};

void PrintTo(Reference_case const& c, std::ostream* out)
{
    *out << c.label;
}

QString const k_references_path = u"payload.color_references"_s;

class Color_references_json : public ::testing::TestWithParam<Reference_case> { };

// The limit of 2 passed to the decoder is the number of pairs it may accept. It is kept small so
// that three pairs are enough to exceed it.
TEST_P(Color_references_json, are_refused_with_their_error)
{
    Reference_case const& c = GetParam();
    QJsonValue const value = QJsonDocument::fromJson(QByteArray(c.json)).object().value(u"v"_s);
    Protocol_error error;
    EXPECT_FALSE(decode_terminal_canvas_color_references(value, k_references_path, &error, 2));
    EXPECT_EQ(error,
        (Protocol_error { c.code, k_references_path + QString::fromLatin1(c.field),
            QString::fromLatin1(c.message) }));
}

// Used for a missing version as well as for one of the wrong type; the error code is what
// separates the two.
constexpr char const* integer_field = "field must be a JSON integer";
constexpr char const* integer_range = "integer is outside its permitted range";
// Stands for the shape of a version 1 object: exactly the two known members, with an array of
// styles no longer than the limit.
constexpr char const* references_invalid = "terminal canvas color references are invalid";
// Selectors run from 0 to 257. A pair of the wrong length or type gets the same error as a number
// out of range, and the path stays at the references as a whole without an index.
constexpr char const* selector_invalid = "terminal canvas color selector is invalid";

// The version is judged before the rest: 65,536 is reported as out of range although the styles
// are missing too. The cases with a bad shape or a bad pair therefore use version 1.
INSTANTIATE_TEST_SUITE_P(Refusals, Color_references_json,
    ::testing::Values(Reference_case { "an array", R"({"v": []})", Code::invalid_field_type, "",
                          "terminal canvas color references must be an object" },
        Reference_case { "no version", R"({"v": {"styles": []}})", Code::missing_field, ".version",
            integer_field },
        Reference_case { "a version text", R"({"v": {"version": "1", "styles": []}})",
            Code::invalid_field_type, ".version", integer_field },
        Reference_case { "version 1.5", R"({"v": {"version": 1.5, "styles": []}})",
            Code::field_out_of_range, ".version", integer_range },
        Reference_case { "version 0", R"({"v": {"version": 0, "styles": []}})",
            Code::field_out_of_range, ".version", integer_range },
        Reference_case { "version 65,536", R"({"v": {"version": 65536}})", Code::field_out_of_range,
            ".version", integer_range },
        Reference_case { "version 1 without styles", R"({"v": {"version": 1}})",
            Code::invalid_message, "", references_invalid },
        Reference_case { "version 1 with a further member",
            R"({"v": {"version": 1, "styles": [], "extra": 0}})", Code::invalid_message, "",
            references_invalid },
        Reference_case { "styles in an object", R"({"v": {"version": 1, "styles": {}}})",
            Code::invalid_message, "", references_invalid },
        Reference_case { "more pairs than allowed",
            R"({"v": {"version": 1, "styles": [[256, 256], [0, 0], [0, 0]]}})",
            Code::invalid_message, "", references_invalid },
        Reference_case { "a reference of 258",
            R"({"v": {"version": 1, "styles": [[256, 256], [258, 0]]}})", Code::field_out_of_range,
            "", selector_invalid },
        Reference_case { "a negative reference", R"({"v": {"version": 1, "styles": [[-1, 0]]}})",
            Code::field_out_of_range, "", selector_invalid },
        Reference_case { "a fractional reference", R"({"v": {"version": 1, "styles": [[1.5, 0]]}})",
            Code::field_out_of_range, "", selector_invalid },
        Reference_case { "a pair of three", R"({"v": {"version": 1, "styles": [[1, 2, 3]]}})",
            Code::field_out_of_range, "", selector_invalid },
        Reference_case { "a pair that is a number", R"({"v": {"version": 1, "styles": [7]}})",
            Code::field_out_of_range, "", selector_invalid },
        Reference_case { "a reference as text", R"({"v": {"version": 1, "styles": [["1", 0]]}})",
            Code::field_out_of_range, "", selector_invalid }));

TEST(Color_references_json, round_trip_and_later_versions_carry_no_pairs)
{
    Terminal_canvas_color_references const references { 1, { { 256, 256 }, { 0, 257 } } };
    // QJsonObject keeps its keys sorted, so "styles" comes before "version" in the expected text.
    QJsonObject const object = encode_terminal_canvas_color_references(references);
    EXPECT_EQ(QJsonDocument(object).toJson(QJsonDocument::Compact),
        R"({"styles":[[256,256],[0,257]],"version":1})");
    Protocol_error error;
    EXPECT_EQ(decode_terminal_canvas_color_references(object, k_references_path, &error, 256),
        references);
    EXPECT_EQ(error, Protocol_error {});

    // Version 1 refuses unknown members, but a later version is accepted with whatever it holds.
    // Its number is kept and the pairs stay empty.
    QJsonObject const later = QJsonDocument::fromJson(R"({"version": 2, "anything": []})").object();
    EXPECT_EQ(decode_terminal_canvas_color_references(later, k_references_path, &error, 256),
        (Terminal_canvas_color_references { 2, {} }));
    // Empty pairs are the frame rules' to refuse.
    QJsonObject const empty = QJsonDocument::fromJson(R"({"version": 1, "styles": []})").object();
    EXPECT_EQ(decode_terminal_canvas_color_references(empty, k_references_path, &error, 256),
        (Terminal_canvas_color_references { 1, {} }));
}

// A desktop encoder no one here wrote: Python's cbor2.

QJsonObject frame_description(Terminal_canvas_frame const& frame)
{
    // Describes the frame for the Python peer in plain JSON. Cells keep their absolute rows and
    // columns, so the peer has to form the row groups and gaps by itself, and the comparison tests
    // the layout and not a copy of it. Colours are widened to 64 bits because values such as
    // 0xff000000 do not fit a signed 32-bit integer.
    QJsonArray styles;
    for (auto const& style : frame.styles)
        styles.append(
            QJsonArray { qint64(style.foreground), qint64(style.background), style.attributes });
    QJsonArray cells;
    for (auto const& cell : frame.cells)
        cells.append(QJsonArray { cell.row, cell.column, cell.width, cell.style, cell.text });
    // The three counters travel as decimal strings, since a JSON number read as a double is exact
    // just up to 2^53 and they may use all 64 bits.
    return {
        { u"rows"_s, frame.rows },
        { u"columns"_s, frame.columns },
        { u"frame_sequence"_s, QString::number(frame.frame_sequence) },
        { u"publication_generation"_s, QString::number(frame.publication_generation) },
        { u"content_generation"_s, QString::number(frame.content_generation) },
        { u"default_foreground"_s, qint64(frame.default_foreground) },
        { u"default_background"_s, qint64(frame.default_background) },
        { u"cursor_color"_s, qint64(frame.cursor_color) },
        { u"frame_flag"_s, frame.frame_flag },
        { u"styles"_s, styles },
        { u"cells"_s, cells },
        { u"cursor"_s,
            QJsonArray { frame.cursor.row, frame.cursor.column, qint64(frame.cursor.shape),
                frame.cursor.visible, frame.cursor.blink } },
        { u"font_size"_s, frame.font_size },
        { u"cell_width"_s, frame.cell_width },
        { u"cell_height"_s, frame.cell_height },
        { u"logical_width"_s, frame.logical_width },
        { u"logical_height"_s, frame.logical_height },
    };
}

// Agreement with an encoder that shares no code with ours shows more than a round trip, where
// encoder and decoder could have the same mistake. The test is skipped, not failed, when Python or
// its CBOR module is absent.
TEST(Compact_frame_from_cbor2, reads_its_default_encoding_and_refuses_its_canonical_one)
{
    QString const python = QStandardPaths::findExecutable(u"python3"_s);
    if (python.isEmpty())
        GTEST_SKIP() << "python3 is not installed";
    QProcess peer;
    // Sends the peer's error output to that of the test run, where a Python traceback can be read.
    // Standard output holds the answer that is parsed below.
    peer.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    // The macro must expand to a string literal, as QStringLiteral works at compile time. It is
    // passed to Python as the script to run.
    peer.start(python, { QStringLiteral(CORVANTIC_CBOR2_FRAME_PEER) });
    ASSERT_TRUE(peer.waitForStarted(60'000));
    Terminal_canvas_frame const frame = screen_body();
    peer.write(QJsonDocument(frame_description(frame)).toJson());
    // Gives the peer the end of its input. A script that reads until then would otherwise wait
    // until the timeout.
    peer.closeWriteChannel();
    ASSERT_TRUE(peer.waitForFinished(60'000));
    ASSERT_EQ(peer.exitCode(), 0);
    // Trimmed so that a final newline does not spoil the comparison with "unavailable". That
    // answer has to come with exit code 0, because any other code has already failed the test.
    QByteArray const output = peer.readAllStandardOutput().trimmed();
    if (output == "unavailable")
        GTEST_SKIP() << "no Python CBOR module (python3-cbor2) is installed";
    QJsonObject const written = QJsonDocument::fromJson(output).object();
    // Output that is not JSON parses to an empty object. Stopping here shows the raw text, where
    // the lookups below would quietly give empty bytes.
    ASSERT_FALSE(written.isEmpty()) << output.toStdString();
    // The answer maps an encoding name to parts written as hex text. A name that is not there
    // gives empty bytes, which decode() refuses with the bound message.
    auto const hex = [&](char const* encoding, char const* part) {
        return QByteArray::fromHex(written.value(QLatin1StringView(encoding))
                .toObject()
                .value(QLatin1StringView(part))
                .toString()
                .toLatin1());
    };

    QByteArray const body = hex("default", "frame");
    Decoded const decoded = decode(body);
    ASSERT_TRUE(decoded.frame) << ::testing::PrintToString(decoded.error);
    EXPECT_EQ(*decoded.frame, frame);
    // Byte equality is stricter than reading back equal: the peer's default output must match ours
    // in number widths and member order too.
    EXPECT_EQ(body, encode_compact_terminal_canvas_frame(frame));
    // The payload wraps the frame; unwrapping it must return the same frame bytes and leave its
    // second part empty.
    EXPECT_EQ(decode_terminal_canvas_binary_payload(hex("default", "payload")),
        (Terminal_canvas_binary_payload { body, {} }));

    // cbor2 writes 13.0 as a half float when asked for its canonical form.
    EXPECT_EQ(decode(hex("canonical", "frame")).error,
        compact_refusal("compact frame is not canonical CBOR"));
}

} // namespace
} // namespace corvantic::companion
