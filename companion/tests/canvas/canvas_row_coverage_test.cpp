/*
 * Checks the CBOR record that carries the rows of a coverage, from encoding through decoding to
 * completion with images, and then the outer payload that joins a frame part and a coverage part.
 * Most bad records start from the encoded sample: it is parsed into an array, one element is
 * changed, and the bytes are written again and decoded against the visible frame. A record that
 * cannot be used comes back as a bare status, or as no coverage for a later version. The encoder
 * likewise answers with a short status record or no bytes. Tests share one constant sample frame
 * and alter copies of it.
 */
#include "companion/canvas/terminal_canvas_binary_payload.h"
#include "companion/canvas/terminal_canvas_compact_frame.h"
#include "companion/canvas/terminal_canvas_row_coverage.h"
#include "companion/tests/canvas/canvas_frame_samples.h"
#include "kzr_terminal/touch_selection_codec.h"

#include <QCborArray>
#include <QCborMap>
#include <QCborStreamWriter>
#include <QCborValue>
#include <QJsonObject>

#include <functional>
#include <gtest/gtest.h>
#include <limits>

namespace kzr_terminal {

// Lets failed expectations show which coverage came back.
inline void PrintTo(Terminal_canvas_row_coverage const& coverage, std::ostream* out)
{
    *out << "{version " << coverage.version << ", status " << int(coverage.status) << ", rows "
         << coverage.start_row << " + " << coverage.row_count << ", " << coverage.styles.size()
         << " styles, " << coverage.cells.size() << " cells}";
}

} // namespace kzr_terminal

namespace corvantic::companion {
namespace {

using namespace Qt::StringLiterals;
using Coverage = kzr_terminal::Terminal_canvas_row_coverage;
using Status = kzr_terminal::Terminal_canvas_row_coverage_status;

Coverage status_only(Status status)
{
    // Everything but the status keeps its default, so comparing with this shows that no rows,
    // styles or cells of a refused record get through.
    Coverage coverage;
    coverage.status = status;
    return coverage;
}

QByteArray cbor(QCborArray const& array)
{
    // Qt writes lengths and integers in their shortest form, so records with longer heads have to
    // be spelled out in hex.
    return QCborValue(array).toCbor();
}

QCborArray members_of(QByteArray const& bytes)
{
    // Bytes that hold no array give an empty array here, so this is for records known to be well
    // formed.
    return QCborValue::fromCbor(bytes).toArray();
}

// The visible frame the sample coverage belongs to.
Terminal_canvas_frame const& screen()
{
    // Built once and shared as a constant; a test that needs another frame must change a copy.
    static Terminal_canvas_frame const frame = canvas_samples::screen();
    return frame;
}

QByteArray sample_record()
{
    // Starting from failed shows that the encoder really sets the status. The check is an EXPECT
    // because ASSERT returns without a value and does not compile in a function that returns one.
    Status status = Status::failed;
    QByteArray record = encode_terminal_canvas_row_coverage(screen(), &status);
    EXPECT_EQ(status, Status::ready);
    return record;
}

// The sample record with its compact frame (element 4) changed.
QByteArray with_compact(std::function<void(QCborArray&)> const& change)
{
    QCborArray record = members_of(sample_record());
    // Element 4 is a byte string that holds a CBOR array of its own, so it is parsed separately
    // and must be packed into bytes again before the outer record is written.
    QCborArray compact = members_of(record.at(4).toByteArray());
    change(compact);
    record[4] = cbor(compact);
    return cbor(record);
}

QByteArray with_compact_member(qsizetype index, QCborValue value)
{
    return with_compact([&](QCborArray& compact) { compact[index] = value; });
}

// The sample record written out by hand, with element `element` (5 or 7) a map that names its
// first key twice: first with `first`, then with the value it had.
QByteArray with_repeated_key(qsizetype element, QCborValue first)
{
    QCborArray const record = members_of(sample_record());
    QByteArray bytes;
    QCborStreamWriter writer(&bytes);
    writer.startArray(record.size());
    for (qsizetype i = 0; i < record.size(); ++i) {
        if (i != element) {
            record.at(i).toCbor(writer);
            continue;
        }
        QCborMap const map = record.at(i).toMap();
        // The stream writer is needed because assigning to a key that a QCborMap already has
        // replaces its value. The declared size must count the extra pair, or the map would end
        // too early.
        writer.startMap(map.size() + 1);
        map.constBegin().key().toCbor(writer);
        first.toCbor(writer);
        for (auto it = map.constBegin(); it != map.constEnd(); ++it) {
            it.key().toCbor(writer);
            it.value().toCbor(writer);
        }
        writer.endMap();
    }
    writer.endArray();
    return bytes;
}

TEST(Row_coverage, the_sample_reads_back_equal_with_its_images_to_come)
{
    Status status = Status::failed;
    QByteArray const record = encode_terminal_canvas_row_coverage(screen(), &status);
    ASSERT_EQ(status, Status::ready);
    std::optional<Coverage> const decoded = decode_terminal_canvas_row_coverage(record, screen());
    ASSERT_TRUE(decoded);
    EXPECT_EQ(*decoded, *screen().row_coverage);
    EXPECT_EQ(decoded->images, kzr_terminal::Terminal_canvas_images {});
    // The word-query marker comes from the visible frame's selection, not from the wire.
    EXPECT_EQ(decoded->selection->word_query, screen().selection->word_query);

    // Putting the decoded coverage back into the frame must give the same bytes, so nothing that
    // the record holds is lost in decoding. A null status pointer is allowed here.
    Terminal_canvas_frame again = screen();
    again.row_coverage = decoded;
    EXPECT_EQ(encode_terminal_canvas_row_coverage(again, nullptr), record);
}

struct Decode_case {
    char const* label;
    // A function and not ready bytes, so that sample_record and the EXPECT inside it run within
    // the test instead of while the tables are being built.
    std::function<QByteArray()> record;
    // No value: no coverage at all.
    std::optional<Status> status;
};

void PrintTo(Decode_case const& c, std::ostream* out)
{
    *out << c.label;
}

class Row_coverage_decoding : public testing::TestWithParam<Decode_case> { };

TEST_P(Row_coverage_decoding, gives_a_status_and_nothing_else)
{
    std::optional<Coverage> const decoded =
        decode_terminal_canvas_row_coverage(GetParam().record(), screen());
    if (!GetParam().status) {
        EXPECT_FALSE(decoded);
        return;
    }
    ASSERT_TRUE(decoded);
    EXPECT_EQ(*decoded, status_only(*GetParam().status));
}

// A status record is exactly [1, status], with 1 for failed and 2 for limit exceeded; a third
// element, an unknown status or 2.0 in place of 2 makes it failed. Version 2 is the one case
// without a coverage. The bytes must also be the shortest form: 18 02 spells 2 in two bytes where
// 02 would do. The last record is refused by its length alone, since its 0xff bytes would
// otherwise count as failed and not as limit exceeded.
INSTANTIATE_TEST_SUITE_P(Status_records, Row_coverage_decoding,
    testing::Values(Decode_case { "[1, 2]", [] { return cbor({ 1, 2 }); }, Status::limit_exceeded },
        Decode_case { "[1, 1]", [] { return cbor({ 1, 1 }); }, Status::failed },
        Decode_case { "[1, 2, 7]", [] { return cbor({ 1, 2, 7 }); }, Status::failed },
        Decode_case {
            "[2, 0], a later record version", [] { return cbor({ 2, 0 }); }, std::nullopt },
        Decode_case { "[1, 3]", [] { return cbor({ 1, 3 }); }, Status::failed },
        Decode_case { "[1]", [] { return cbor({ 1 }); }, Status::failed },
        Decode_case { "[]", [] { return cbor({}); }, Status::failed },
        Decode_case { "[\"1\", 0]", [] { return cbor({ u"1"_s, 0 }); }, Status::failed },
        Decode_case { "[1, 2.0]", [] { return cbor({ 1, 2.0 }); }, Status::failed },
        Decode_case { "a map", [] { return QByteArray::fromHex("a0"); }, Status::failed },
        Decode_case { "empty bytes", [] { return QByteArray(); }, Status::failed },
        Decode_case {
            "[1, 2] and a byte after it", [] { return cbor({ 1, 2 }) + '\0'; }, Status::failed },
        Decode_case { "[1, 2] with a two-byte head for 2",
            [] { return QByteArray::fromHex("82011802"); }, Status::failed },
        Decode_case { "98,305 bytes, not parsed",
            [] { return QByteArray(k_row_coverage_max_bytes + 1, '\xff'); },
            Status::limit_exceeded }));

// A full record has nine elements, among them the first row at 2, the row count at 3, the compact
// frame at 4, colour references at 5, the wide flag at 6 and the selection at 7. The cases spoil
// one relation at a time: between elements, or between the record and the visible frame, whose
// sequence, generation and cell size must match. Each ends in failed, with no part of the record
// kept.
INSTANTIATE_TEST_SUITE_P(Full_records, Row_coverage_decoding,
    testing::Values(Decode_case { "8 elements",
                        [] {
                            QCborArray record = members_of(sample_record());
                            record.removeLast();
                            return cbor(record);
                        },
                        Status::failed },
        Decode_case { "status 0 and images expected as null",
            [] {
                QCborArray record = members_of(sample_record());
                record[8] = QCborValue(nullptr);
                return cbor(record);
            },
            Status::failed },
        Decode_case { "the compact frame as text",
            [] {
                QCborArray record = members_of(sample_record());
                record[4] = u"frame"_s;
                return cbor(record);
            },
            Status::failed },
        Decode_case { "a negative first row",
            [] {
                QCborArray record = members_of(sample_record());
                record[2] = -1;
                return cbor(record);
            },
            Status::failed },
        Decode_case { "a first row past the scrollback",
            [] {
                QCborArray record = members_of(sample_record());
                record[2] = 101;
                return cbor(record);
            },
            Status::failed },
        Decode_case { "0 rows",
            [] {
                QCborArray record = members_of(sample_record());
                record[3] = 0;
                return cbor(record);
            },
            Status::failed },
        Decode_case { "a row count other than the compact frame's",
            [] {
                QCborArray record = members_of(sample_record());
                record[3] = 11;
                return cbor(record);
            },
            Status::failed },
        Decode_case { "a different cell width",
            [] {
                return with_compact([](QCborArray& compact) {
                    // Width and cell width change together: 760 / 9.5 is still 80 columns. The
                    // compact frame agrees with itself, and what is wrong is that the visible
                    // frame has other cells.
                    compact[13] = 9.5;
                    compact[15] = 760.0;
                });
            },
            Status::failed },
        Decode_case { "a logical height other than cell height × rows",
            [] { return with_compact_member(16, 171.0); }, Status::failed },
        Decode_case { "another frame sequence",
            [] { return with_compact_member(2, QByteArray(8, '\0')); }, Status::failed },
        Decode_case { "another content generation",
            [] { return with_compact_member(4, QByteArray(8, '\0')); }, Status::failed },
        Decode_case { "a compact frame that does not read",
            [] { return with_compact_member(0, 0); }, Status::failed },
        Decode_case { "wide styles without colour references",
            [] {
                QCborArray record = members_of(sample_record());
                // Undefined is how a record says that it has no colour references; null is
                // refused, as a case below shows. Without them the wide flag cannot be true.
                record[5] = QCborValue(QCborValue::Undefined);
                record[6] = true;
                return cbor(record);
            },
            Status::failed },
        Decode_case { "colour references that do not read",
            [] {
                QCborArray record = members_of(sample_record());
                record[5] = QCborMap { { u"version"_s, 0 } };
                return cbor(record);
            },
            Status::failed },
        Decode_case { "colour references as null",
            [] {
                QCborArray record = members_of(sample_record());
                record[5] = QCborValue(nullptr);
                return cbor(record);
            },
            Status::failed },
        Decode_case { "colour references naming \"styles\" twice",
            [] {
                // The first pairs would fail; JSON would keep only the valid last ones.
                return with_repeated_key(
                    5, QCborArray { QCborArray { 0, 0 }, QCborArray { 0, 0 } });
            },
            Status::failed },
        Decode_case { "a selection naming one member twice",
            [] { return with_repeated_key(7, QCborValue(u"nothing"_s)); }, Status::failed },
        Decode_case { "a selection of another reflow generation",
            [] {
                kzr_terminal::Terminal_canvas_selection selection =
                    *screen().row_coverage->selection;
                // The selection itself stays well formed and goes through the real codec. It is
                // refused because its source no longer matches the selection on the visible frame.
                selection.source.reflow_generation += 1;
                QCborArray record = members_of(sample_record());
                record[7] = QCborValue::fromJsonValue(
                    kzr_terminal::touch_selection_codec::encode_frame(selection));
                return cbor(record);
            },
            Status::failed },
        Decode_case { "a selection that does not read",
            [] {
                QCborArray record = members_of(sample_record());
                record[7] = QCborMap {};
                return cbor(record);
            },
            Status::failed }));

TEST(Row_coverage, repeated_keys_pass_the_canonical_check_and_vanish_in_json)
{
    // Why those two records need a check of their own.
    QCborArray const sample = members_of(sample_record());
    for (qsizetype element : { 5, 7 }) {
        QByteArray const bytes = with_repeated_key(element, 0);
        QCborValue const parsed = QCborValue::fromCbor(bytes);
        // Qt keeps both pairs when it parses the map, so writing the value again gives the same
        // bytes and a check by re-encoding finds nothing. Turned into JSON, the object keeps the
        // last value of a key and equals the sample's. The number of pairs, one too many, is what
        // still tells the two apart.
        EXPECT_EQ(parsed.toCbor(), bytes);
        EXPECT_EQ(
            parsed.toArray().at(element).toMap().size(), sample.at(element).toMap().size() + 1);
        EXPECT_EQ(parsed.toArray().at(element).toJsonValue(), sample.at(element).toJsonValue());
    }
}

TEST(Row_coverage, without_a_selection_on_the_visible_frame_any_source_is_kept)
{
    Terminal_canvas_frame visible = screen();
    // With no selection to compare against, the source in the record is accepted as it stands. The
    // word query is then missing, because the visible selection is where it would come from.
    visible.selection.reset();
    std::optional<Coverage> const decoded =
        decode_terminal_canvas_row_coverage(sample_record(), visible);
    ASSERT_TRUE(decoded);
    EXPECT_EQ(decoded->status, Status::ready);
    EXPECT_FALSE(decoded->selection->word_query);
}

// Encoding.

struct Encode_case {
    char const* label;
    std::function<void(Terminal_canvas_frame&)> change;
    QByteArray record; // empty: no bytes at all
    Status status;
};

void PrintTo(Encode_case const& c, std::ostream* out)
{
    *out << c.label;
}

class Row_coverage_encoding : public testing::TestWithParam<Encode_case> { };

TEST_P(Row_coverage_encoding, writes_a_status_record)
{
    Terminal_canvas_frame frame = screen();
    GetParam().change(frame);
    // The cases below all expect a failure, so starting from ready shows that the encoder sets the
    // status itself.
    Status status = Status::ready;
    EXPECT_EQ(encode_terminal_canvas_row_coverage(frame, &status), GetParam().record);
    EXPECT_EQ(status, GetParam().status);
}

// Cells of 4,096 letters on every covered row, as much text as a coverage may hold.
void fill_coverage_text(Terminal_canvas_frame& frame, qsizetype letters)
{
    Coverage& coverage = *frame.row_coverage;
    coverage.cells.clear();
    // The counter numbers cells and not rows: eight one-column cells go on a row, each with at
    // most 4,096 letters. For 90,000 letters that is 21 full cells and one of 3,984, on rows 0 to
    // 2. Zero letters leave the coverage without cells.
    for (std::int32_t row = 0; letters > 0; ++row) {
        qsizetype const here = std::min<qsizetype>(letters, 4096);
        coverage.cells.push_back({ row / 8, row % 8, 1, 0, QString(here, u'a') });
        letters -= here;
    }
}

// Coverage text such that the compact frame of the coverage is `bytes` long.
void fill_compact_frame_to(Terminal_canvas_frame& frame, qsizetype bytes)
{
    fill_coverage_text(frame, 90000);
    // The compact frame is measured with a first filling, and the text is then lengthened by what
    // is missing, as one ASCII letter takes one byte. The selection can be left out of the probe
    // because it travels in element 7, outside the compact frame.
    Terminal_canvas_frame probe = frame;
    probe.row_coverage->selection.reset();
    QByteArray const record = encode_terminal_canvas_row_coverage(probe, nullptr);
    fill_coverage_text(frame, 90000 + bytes - members_of(record).at(4).toByteArray().size());
}

// Without a coverage, or with one of version 2, the encoder writes no bytes at all. Otherwise a
// failure becomes a record that the decoder above understands: 82 01 01 is [1, 1], failed, and 82
// 01 02 is [1, 2], limit exceeded.
INSTANTIATE_TEST_SUITE_P(Status_records, Row_coverage_encoding,
    testing::Values(Encode_case { "a frame without coverage",
                        [](auto& f) { f.row_coverage.reset(); }, {}, Status::failed },
        Encode_case { "a coverage of version 2", [](auto& f) { f.row_coverage->version = 2; }, {},
            Status::failed },
        Encode_case { "a coverage past the scrollback",
            [](auto& f) { f.row_coverage->start_row = 101; }, QByteArray::fromHex("820101"),
            Status::failed },
        Encode_case { "a coverage of status 2",
            [](auto& f) {
                Coverage coverage;
                coverage.status = Status::limit_exceeded;
                f.row_coverage = coverage;
            },
            QByteArray::fromHex("820102"), Status::limit_exceeded },
        Encode_case { "a coverage whose default style is not the frame's",
            [](auto& f) { f.row_coverage->styles[0].foreground = 0xff000001; },
            QByteArray::fromHex("820101"), Status::failed },
        Encode_case { "a compact frame past 98,304 bytes",
            [](auto& f) {
                f.row_coverage->selection.reset();
                f.row_coverage->row_count = 20;
                // The letters alone take up the 98,304 bytes, so whatever else the compact frame
                // holds puts it past the bound.
                fill_coverage_text(f, 98304);
            },
            QByteArray::fromHex("820102"), Status::limit_exceeded },
        Encode_case { "a record past 98,304 bytes around a compact frame that fits",
            [](auto& f) {
                f.row_coverage->row_count = 20;
                // The selection is made for the 20 covered rows. It adds its bytes to the record
                // but not to the compact frame, and more than 50 of them are enough to pass the
                // bound.
                f.row_coverage->selection = canvas_samples::selection(20, false);
                fill_compact_frame_to(f, k_row_coverage_max_bytes - 50);
            },
            QByteArray::fromHex("820102"), Status::limit_exceeded }));

TEST(Row_coverage, the_record_bound_is_checked_on_what_was_written)
{
    // The last case above only means something if its compact frame alone fits.
    Terminal_canvas_frame frame = screen();
    frame.row_coverage->row_count = 20;
    frame.row_coverage->selection.reset();
    // 97,500 letters leave 804 bytes for the rest. The size check alone would also hold for a
    // three-byte status record; the status of ready is what shows that the full record was
    // written.
    fill_coverage_text(frame, 97500);
    Status status = Status::failed;
    EXPECT_LT(
        encode_terminal_canvas_row_coverage(frame, &status).size(), k_row_coverage_max_bytes + 1);
    EXPECT_EQ(status, Status::ready);
}

// Heights whose product with the rows passes 4,096 pixels, or does not divide back exactly.

Terminal_canvas_frame tall_screen(
    double cell_height, std::int32_t rows, double logical_height, std::int32_t covered)
{
    Terminal_canvas_frame frame = canvas_samples::grid(rows, 80);
    frame.cell_height = cell_height;
    frame.logical_height = logical_height;
    // The scrollback is as long as the coverage, so the covered rows from 0 on all exist.
    frame.content_extent = Terminal_canvas_content_extent { 2, 1, covered, 0, 0 };
    Coverage coverage;
    coverage.start_row = 0;
    coverage.row_count = covered;
    coverage.styles = { frame.styles.constFirst() };
    // The cell sits on the last covered row. If the rows were worked out from the height and came
    // out one short, this cell would lie outside them.
    coverage.cells = { { covered - 1, 3, 2, 0, u"\u4e2d"_s } };
    frame.row_coverage = coverage;
    return frame;
}

void expect_round_trip(Terminal_canvas_frame const& frame)
{
    Status status = Status::failed;
    QByteArray const record = encode_terminal_canvas_row_coverage(frame, &status);
    ASSERT_EQ(status, Status::ready);
    std::optional<Coverage> const decoded = decode_terminal_canvas_row_coverage(record, frame);
    ASSERT_TRUE(decoded);
    EXPECT_EQ(*decoded, *frame.row_coverage);
}

TEST(Row_coverage, rows_taller_than_a_viewport_travel)
{
    // The coverage may be taller than the 4,096 px that bound a viewport; the visible 24 rows are
    // 408 px.
    SCOPED_TRACE("300 rows of 17 px are 5,100 px");
    expect_round_trip(tall_screen(17, 24, 408, 300));
}

TEST(Row_coverage, rows_whose_height_does_not_divide_back_exactly_travel)
{
    // Dividing and rounding down would give 28 rows, not 29, so the height has to be compared in a
    // way that allows for rounding.
    SCOPED_TRACE("5.1 × 29 = 147.89999999999998, which divides back to 28.99…");
    expect_round_trip(tall_screen(5.1, 24, 123, 29));
}

TEST(Row_coverage, every_tenth_of_a_pixel_from_5_to_40_travels)
{
    // Counting in whole tenths keeps rounding errors from piling up. Heights run from 5.0 to 39.9
    // px with 1 to 64 rows each, 22,400 round trips, and ASSERT stops at the first that fails.
    for (int tenths = 50; tenths < 400; ++tenths) {
        double const height = tenths / 10.0;
        for (std::int32_t covered = 1; covered <= 64; ++covered) {
            SCOPED_TRACE(::testing::Message() << covered << " rows of " << height << " px");
            Terminal_canvas_frame const frame = tall_screen(height, 1, height, covered);
            Status status = Status::failed;
            QByteArray const record = encode_terminal_canvas_row_coverage(frame, &status);
            ASSERT_EQ(status, Status::ready);
            std::optional<Coverage> const decoded =
                decode_terminal_canvas_row_coverage(record, frame);
            ASSERT_TRUE(decoded);
            // Having a value is not enough, since a refused record also comes back as a coverage,
            // with the status failed.
            ASSERT_EQ(decoded->status, Status::ready);
        }
    }
}

// Completing with images.

Terminal_images images_of(std::int16_t version, Terminal_images_status status)
{
    return { version, status, {} };
}

TEST(Row_coverage_completion, takes_the_images_or_their_failure)
{
    struct Case {
        char const* label;
        Terminal_images images;
        int status;
    };
    // Limit exceeded stays 2 in either version. Everything else here becomes 1, including ready
    // images of a version 2 and a status outside the enum.
    Case const cases[] = {
        { "limit exceeded", images_of(1, Terminal_images_status::limit_exceeded), 2 },
        { "failed", images_of(1, Terminal_images_status::failed), 1 },
        { "version 2, ready", images_of(2, Terminal_images_status::ready), 1 },
        { "version 2, limit exceeded", images_of(2, Terminal_images_status::limit_exceeded), 2 },
        { "an unknown status", images_of(1, Terminal_images_status(9)), 1 },
    };
    Coverage const coverage = *screen().row_coverage;
    for (Case const& c : cases) {
        SCOPED_TRACE(c.label);
        Terminal_images images = c.images;
        // A slice is added on purpose: the completed coverage must hold none of it, and its images
        // have version 1 whatever version came in.
        images.slices = { { 0, 0, 9, 17, 5, canvas_samples::slice_pixels(9, 17) } };
        Coverage const completed = complete_terminal_canvas_row_coverage(coverage, images);
        EXPECT_EQ(completed.images, (kzr_terminal::Terminal_canvas_images { 1, c.status, {} }));
        // Putting the old images back shows that completing changed nothing else.
        Coverage rest = completed;
        rest.images = coverage.images;
        EXPECT_EQ(rest, coverage);
    }
}

TEST(Row_coverage_completion, copies_every_slice_in_order)
{
    QImage const first = canvas_samples::slice_pixels(18, 17);
    QImage const second = canvas_samples::slice_pixels(5, 3);
    // The signed key -2 must come out as the unsigned number with the same bits,
    // 0xfffffffffffffffe, while the largest signed key keeps its value.
    Terminal_images const images { 1, Terminal_images_status::ready,
        { { 1, 0, 9, 17, -2, first }, { 4, 10, 4, 3, 0x7fffffffffffffff, second } } };
    Coverage const completed =
        complete_terminal_canvas_row_coverage(*screen().row_coverage, images);
    ASSERT_TRUE(completed.images);
    EXPECT_EQ(*completed.images,
        (kzr_terminal::Terminal_canvas_images { 1, 0,
            { { 1, 0, 9, 17, 0xfffffffffffffffe, first },
                { 4, 10, 4, 3, 0x7fffffffffffffff, second } } }));
    // The desktop's copy of those images back is the same record.
    EXPECT_EQ(terminal_canvas_coverage_images(*completed.images), images);
}

// The binary payload.

TEST(Binary_payload, its_size_is_what_the_encoder_writes)
{
    // CBOR length heads grow at these values: one byte up to 23, two up to 255, three up to
    // 65,535, then five. A frame of 24 bytes with no coverage makes 1 + 2 + 24 + 1 = 28 bytes.
    qsizetype const lengths[] = { 0, 1, 23, 24, 255, 256, 65535, 65536, 98304 };
    for (qsizetype frame : lengths) {
        for (qsizetype coverage : lengths) {
            SCOPED_TRACE(::testing::Message() << frame << " and " << coverage << " bytes");
            Terminal_canvas_binary_payload const payload { QByteArray(frame, 'f'),
                QByteArray(coverage, 'c') };
            QByteArray const bytes = encode_terminal_canvas_binary_payload(payload);
            EXPECT_EQ(terminal_canvas_binary_payload_size(payload), bytes.size());
            // Without a frame part nothing is written, even if there is a coverage, and the
            // computed size must be 0 as well.
            if (frame == 0) {
                EXPECT_TRUE(bytes.isEmpty());
                continue;
            }
            // Two parts of 98,304 bytes are each allowed but exceed the bound together. The
            // encoder still writes them, so reading back is checked just for what fits.
            if (bytes.size() <= k_canvas_binary_payload_max_bytes) {
                EXPECT_EQ(decode_terminal_canvas_binary_payload(bytes), payload);
            }
        }
    }
}

// [frame, coverage] with the given lengths, written by hand.
QByteArray payload_of(qsizetype frame, qsizetype coverage)
{
    // Writes any lengths without checks, which is how the tests get payloads the encoder would not
    // produce.
    return cbor({ QByteArray(frame, 'f'), QByteArray(coverage, 'c') });
}

TEST(Binary_payload, refuses_what_the_encoder_would_not_write)
{
    // Empty bytes are not an error: they read as a payload with both parts empty.
    EXPECT_EQ(decode_terminal_canvas_binary_payload({}), Terminal_canvas_binary_payload {});
    // 98,304 + 5 + 32,759 + 3 + 1: exactly the bound, then one past it.
    ASSERT_EQ(payload_of(98304, 32759).size(), k_canvas_binary_payload_max_bytes);
    EXPECT_TRUE(decode_terminal_canvas_binary_payload(payload_of(98304, 32759)));
    EXPECT_FALSE(decode_terminal_canvas_binary_payload(payload_of(98304, 32760)));

    struct Case {
        char const* label;
        QByteArray bytes;
    };
    // The payload must be a definite array of exactly two byte strings in shortest form, with
    // nothing after it. 58 05 spells the length 5 in two bytes where 45 would do, 9f opens an
    // array that ff closes, and 1c is a head that CBOR reserves. A part may not pass 98,304 bytes,
    // even if the payload as a whole would fit.
    Case const cases[] = {
        { "an empty frame part", payload_of(0, 4) },
        { "a frame part of 98,305 bytes", payload_of(98305, 0) },
        { "a coverage part of 98,305 bytes", payload_of(1, 98305) },
        { "a two-byte length head for 5 bytes",
            QByteArray::fromHex("825805") + QByteArray(5, 'f') + QByteArray::fromHex("40") },
        { "an indefinite array", QByteArray::fromHex("9f416640ff") },
        { "one byte after the array", payload_of(1, 0) + '\0' },
        { "three parts", cbor({ QByteArray("f"), QByteArray(), QByteArray() }) },
        { "one part", cbor({ QByteArray("f") }) },
        { "a text part", cbor({ QByteArray("f"), u"c"_s }) },
        { "a map", QByteArray::fromHex("a0") },
        { "a byte string", QByteArray::fromHex("4166") },
        { "not CBOR", QByteArray::fromHex("1c") },
    };
    for (Case const& c : cases)
        EXPECT_FALSE(decode_terminal_canvas_binary_payload(c.bytes)) << c.label;
}

} // namespace
} // namespace corvantic::companion
