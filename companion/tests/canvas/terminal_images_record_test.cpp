/*
 * Checks the binary record that carries a terminal's image slices: its decoder and encoder, a
 * fingerprint, a token, and the cutting of a record into chunks. Bytes laid down by raw_record
 * feed the decoder and also serve as the encoder's expected output, so neither is judged only by
 * the other. Two parameterised suites go through refusals and accepted edges, while single tests
 * cover round trips, size limits, the token and a Python peer's output. The layout behind them is
 * a 7-byte header and, for each slice, a 32-byte head followed by its pixels.
 */
#include "companion/canvas/terminal_images_record.h"
#include "companion/tests/canvas/canvas_event_samples.h"
#include "companion/tests/canvas/canvas_peer.h"

#include <QDataStream>
#include <QIODevice>
#include <QJsonArray>

#include <gtest/gtest.h>
#include <optional>
#include <vector>

namespace corvantic::companion {
namespace {

using namespace Qt::StringLiterals;
using namespace canvas_samples;

// A slice head as it stands in a record, pixels filled to `pixel_bytes` (the head's own size
// when absent).
struct Raw_slice {
    // The seven members are written in this order and with these widths: six of 4 bytes and a key
    // of 8, which makes the 32-byte head. The defaults describe a 1 by 1 image on row 0 that the
    // decoder accepts, so a case sets only what it is about.
    qint32 row = 0;
    qint32 column = 0;
    qint32 cell_width = 1;
    qint32 cell_height = 1;
    qint64 key = 1;
    qint32 width = 1;
    qint32 height = 1;
    std::optional<qint64> pixel_bytes;
};

// Writes the numbers unchecked, so that a record can be malformed on purpose. The count is a
// parameter of its own and is not taken from slices: raw_record(1, 0, 5) announces five slices and
// holds none.
QByteArray raw_record(qint16 version, qint8 status, qint32 count,
    std::vector<Raw_slice> const& slices = {}, QByteArray const& trailing = {})
{
    QByteArray record;
    QDataStream stream(&record, QIODevice::WriteOnly);
    // The parameter types fix the header: 2 bytes of version, 1 of status and 4 of count. A wider
    // type would shift everything behind it.
    stream << version << status << count;
    for (Raw_slice const& s : slices) {
        stream << s.row << s.column << s.cell_width << s.cell_height << s.key << s.width
               << s.height;
        // Widening the width first makes the whole product 64-bit, so a large image cannot
        // overflow a qint32 on the way. At four bytes per pixel a 2 by 1 image gives 8 bytes.
        qint64 const bytes = s.pixel_bytes.value_or(qint64 { s.width } * s.height * 4);
        QByteArray const pixels(bytes, '\x7f');
        // Raw writing adds nothing to the bytes. Streaming the QByteArray with << would put a
        // 4-byte length in front, which the layout does not have.
        stream.writeRawData(pixels.constData(), int(pixels.size()));
    }
    stream.writeRawData(trailing.constData(), int(trailing.size()));
    return record;
}

// The edit must take the slice by reference, or its changes are lost with the copy.
Raw_slice raw(auto edit)
{
    Raw_slice slice;
    edit(slice);
    return slice;
}

// The last two members are what the decoder should report for the record when the grid has
// row_limit rows.
struct Decode_case {
    char const* label;
    QByteArray record;
    int row_limit;
    Terminal_images_status status;
    qsizetype slices;
};

// GoogleTest finds this by argument-dependent lookup and prints the label of a failing case, so it
// has to stay in the namespace of Decode_case.
void PrintTo(Decode_case const& c, std::ostream* out)
{
    *out << c.label;
}

class Terminal_images_decoding : public testing::TestWithParam<Decode_case> { };

TEST_P(Terminal_images_decoding, gives_the_status_of_the_record)
{
    Terminal_images const images = decode_terminal_images(GetParam().record, GetParam().row_limit);
    // The version is 1 in each case, even where the record says 2: a refused number is not handed
    // on to the caller.
    EXPECT_EQ(images.version, 1);
    EXPECT_EQ(images.status, GetParam().status);
    EXPECT_EQ(images.slices.size(), GetParam().slices);
}

constexpr auto ready = Terminal_images_status::ready;
constexpr auto failed = Terminal_images_status::failed;
constexpr auto over_limit = Terminal_images_status::limit_exceeded;

// One default slice per number in the order given, so a list can repeat a row or run backwards.
std::vector<Raw_slice> rows(std::initializer_list<qint32> row_numbers)
{
    std::vector<Raw_slice> slices;
    for (qint32 row : row_numbers)
        slices.push_back(raw([row](Raw_slice& s) { s.row = row; }));
    return slices;
}

// A row limit of 4 allows rows 0 to 3 and at most four slices, and the rows must rise from slice
// to slice. Status 1 reads as failed with or without a slice, and status 2 without slices reads as
// limit_exceeded. A refusal leaves no slices at all, even where the first was good, as with rows 3
// and 2.
INSTANTIATE_TEST_SUITE_P(Records, Terminal_images_decoding,
    testing::Values(Decode_case { "an empty record", QByteArray(), 4, failed, 0 },
        Decode_case { "a header cut short", raw_record(1, 0, 0).chopped(1), 4, failed, 0 },
        Decode_case { "version 2", raw_record(2, 0, 0), 4, failed, 0 },
        Decode_case { "status 3", raw_record(1, 3, 0), 4, failed, 0 },
        Decode_case { "status -1", raw_record(1, -1, 0), 4, failed, 0 },
        Decode_case { "status 1 with a slice", raw_record(1, 1, 1, rows({ 0 })), 4, failed, 0 },
        Decode_case { "status 1 without slices", raw_record(1, 1, 0), 4, failed, 0 },
        Decode_case { "status 2 without slices", raw_record(1, 2, 0), 4, over_limit, 0 },
        Decode_case { "status 0 without slices", raw_record(1, 0, 0), 4, ready, 0 },
        Decode_case { "a negative count", raw_record(1, 0, -1), 4, failed, 0 },
        Decode_case { "a count over the row limit", raw_record(1, 0, 5), 4, failed, 0 },
        Decode_case { "a negative row limit", raw_record(1, 0, 1, rows({ 0 })), -1, failed, 0 },
        Decode_case {
            "a count at the row limit", raw_record(1, 0, 4, rows({ 0, 1, 2, 3 })), 4, ready, 4 },
        Decode_case { "a row at the row limit", raw_record(1, 0, 1, rows({ 4 })), 4, failed, 0 },
        Decode_case { "two slices on one row", raw_record(1, 0, 2, rows({ 1, 1 })), 4, failed, 0 },
        Decode_case { "rows going back", raw_record(1, 0, 2, rows({ 3, 2 })), 4, failed, 0 },
        Decode_case { "a slice ending at the last column",
            raw_record(1, 0, 1, { raw([](Raw_slice& s) {
                // An image takes as many columns as its width needs, rounded up: 10 pixels in
                // cells of 8 take two, here 4094 and 4095, the last one.
                s.column = 4094;
                s.cell_width = 8;
                s.width = 10;
            }) }),
            4, ready, 1 },
        Decode_case { "a slice ending past the last column",
            raw_record(1, 0, 1, { raw([](Raw_slice& s) {
                // The same two columns are now 4095 and 4096, one past the end.
                s.column = 4095;
                s.cell_width = 8;
                s.width = 10;
            }) }),
            4, failed, 0 },
        Decode_case { "an image taller than its cell", raw_record(1, 0, 1, { raw([](Raw_slice& s) {
                         // Unlike the width, the height cannot spill into a neighbouring cell: 20
                         // pixels exceed the 18 of this one.
                         s.cell_height = 18;
                         s.height = 20;
                     }) }),
            4, failed, 0 },
        Decode_case { "an image as tall as its cell", raw_record(1, 0, 1, { raw([](Raw_slice& s) {
                         s.cell_height = 18;
                         s.height = 18;
                     }) }),
            4, ready, 1 },
        Decode_case { "a zero image key",
            raw_record(1, 0, 1, { raw([](Raw_slice& s) { s.key = 0; }) }), 4, failed, 0 },
        Decode_case { "a zero cell width",
            raw_record(1, 0, 1, { raw([](Raw_slice& s) { s.cell_width = 0; }) }), 4, failed, 0 },
        Decode_case { "a negative column",
            raw_record(1, 0, 1, { raw([](Raw_slice& s) { s.column = -1; }) }), 4, failed, 0 },
        Decode_case { "a zero image width",
            raw_record(1, 0, 1, { raw([](Raw_slice& s) { s.width = 0; }) }), 4, failed, 0 },
        Decode_case {
            "an image wider than 16,777,216 pixels", raw_record(1, 0, 1, { raw([](Raw_slice& s) {
                // One more than 4096 times 4096. Leaving the pixels out spares the case from
                // building 67,108,868 bytes.
                s.width = 16777217;
                s.pixel_bytes = 0;
            }) }),
            4, failed, 0 },
        Decode_case { "an image past the pixel budget, its pixels not sent",
            raw_record(1, 0, 1, { raw([](Raw_slice& s) {
                // At four bytes per pixel this is 67,125,248 bytes, 16,384 more than the
                // 67,108,864 that pixels_up_to_the_budget_round_trip fills.
                s.width = 4096;
                s.height = 4097;
                s.pixel_bytes = 0;
            }) }),
            4, failed, 0 },
        Decode_case { "pixels one byte short", raw_record(1, 0, 1, { raw([](Raw_slice& s) {
                         // Two pixels need 8 bytes and 7 follow, so the record ends inside the
                         // image.
                         s.width = 2;
                         s.pixel_bytes = 7;
                     }) }),
            4, failed, 0 },
        Decode_case {
            "a slice head cut short", raw_record(1, 0, 1).append(QByteArray(31, 0)), 4, failed, 0 },
        Decode_case {
            "one byte after the last slice", raw_record(1, 0, 1, rows({ 0 }), "x"), 4, failed, 0 },
        Decode_case {
            "one byte after an empty record", raw_record(1, 0, 0, {}, "x"), 4, failed, 0 }));

TEST(Terminal_images_record, three_slices_round_trip)
{
    Terminal_images const images = three_slices();
    // The limit is a count of rows: 10 allows rows 0 to 9, and the last slice stands on row 9.
    QByteArray const record = encode_terminal_images(images, 10);
    qsizetype pixels = 0;
    for (Terminal_image_slice const& slice : images.slices)
        pixels += slice.image.sizeInBytes();
    // Header, heads and pixels account for the whole size, so there is no padding and no length
    // field between them.
    EXPECT_EQ(record.size(), 7 + 3 * 32 + pixels);
    EXPECT_EQ(decode_terminal_images(record, 10), images);
    // The last slice's row must lie inside the grid that reads it.
    EXPECT_EQ(decode_terminal_images(record, 9).status, failed);
}

TEST(Terminal_images_record, a_record_at_its_limit_is_read_and_one_byte_more_is_not)
{
    // A ready header with nothing after it but padding: read, it fails on the trailing bytes;
    // one byte longer, it is not read at all.
    QByteArray record = raw_record(1, 0, 0);
    record.append(QByteArray(terminal_images_record_limit - record.size(), '\0'));
    // Pins the limit as a plain number, so that a changed constant is noticed here and not just
    // followed by the line above.
    ASSERT_EQ(record.size(), 68288519);
    EXPECT_EQ(decode_terminal_images(record, 4).status, failed);
    record.append('\0');
    Terminal_images const unread = decode_terminal_images(record, 4);
    // The status tells the two refusals apart: a record that is too long gives limit_exceeded, one
    // with broken contents gives failed.
    EXPECT_EQ(unread.status, over_limit);
    EXPECT_TRUE(unread.slices.isEmpty());
}

TEST(Terminal_images_record, pixels_up_to_the_budget_round_trip)
{
    Terminal_images images;
    // A single image of 4096 by 4096 at four bytes per pixel uses up the whole budget of
    // 67,108,864 bytes.
    images.slices = { sample_slice(0, 0, 1, 4096, 7, sample_image(5, 4096, 4096)) };
    QByteArray const record = encode_terminal_images(images, 1);
    ASSERT_EQ(record.size(), 7 + 32 + 67108864);
    EXPECT_EQ(decode_terminal_images(record, 1), images);

    // Four bytes more than the budget.
    images.slices.push_back(sample_slice(1, 0, 1, 1, 8, sample_image(6, 1, 1)));
    // The first slice would still fit, but it is not sent alone: the answer is a bare header with
    // status 2, which decodes as limit_exceeded.
    EXPECT_EQ(encode_terminal_images(images, 2), raw_record(1, 2, 0));
}

// The expected record is built by raw_record, not by the encoder under test.
struct Encode_case {
    char const* label;
    Terminal_images images;
    int row_limit;
    QByteArray record;
};

void PrintTo(Encode_case const& c, std::ostream* out)
{
    *out << c.label;
}

class Terminal_images_encoding : public testing::TestWithParam<Encode_case> { };

TEST_P(Terminal_images_encoding, writes_a_header_without_slices_for_what_it_cannot_carry)
{
    QByteArray const record = encode_terminal_images(GetParam().images, GetParam().row_limit);
    // Compared as hex text so that a mismatch can be read in the failure message.
    EXPECT_EQ(record.toHex().toStdString(), GetParam().record.toHex().toStdString());
}

// Takes the images by value, so an edit leaves the caller's copy as it was.
Terminal_images edited(Terminal_images images, auto edit)
{
    edit(images);
    return images;
}

// With a limit of 10 three_slices encodes as it stands, so the edit is what brings about the
// refusal. Status 2 is kept only while there are no slices; together with slices it contradicts
// itself and is written as status 1.
INSTANTIATE_TEST_SUITE_P(Values, Terminal_images_encoding,
    testing::Values(Encode_case { "no slices", Terminal_images {}, 4, raw_record(1, 0, 0) },
        Encode_case { "version 2",
            edited(three_slices(), [](Terminal_images& i) { i.version = 2; }), 10,
            raw_record(1, 1, 0) },
        Encode_case { "a second slice with key 0",
            edited(three_slices(), [](Terminal_images& i) { i.slices[1].image_key = 0; }), 10,
            raw_record(1, 1, 0) },
        Encode_case { "a slice on a row past the limit", three_slices(), 9, raw_record(1, 1, 0) },
        Encode_case { "an image of another format",
            edited(three_slices(),
                [](Terminal_images& i) {
                    // This format also has four bytes per pixel, so the sizes still add up and the
                    // format itself has to be checked.
                    i.slices[2].image =
                        i.slices[2].image.convertToFormat(QImage::Format_ARGB32_Premultiplied);
                }),
            10, raw_record(1, 1, 0) },
        Encode_case { "more slices than a record holds",
            edited(Terminal_images {}, [](Terminal_images& i) { i.slices.resize(32769); }), 32768,
            raw_record(1, 1, 0) },
        Encode_case { "status 2 without slices",
            edited(Terminal_images {}, [](Terminal_images& i) { i.status = over_limit; }), 4,
            raw_record(1, 2, 0) },
        Encode_case { "status 1 without slices",
            edited(Terminal_images {}, [](Terminal_images& i) { i.status = failed; }), 4,
            raw_record(1, 1, 0) },
        Encode_case { "status 2 with slices",
            edited(three_slices(), [](Terminal_images& i) { i.status = over_limit; }), 10,
            raw_record(1, 1, 0) },
        Encode_case { "an unknown status",
            edited(Terminal_images {},
                [](Terminal_images& i) { i.status = static_cast<Terminal_images_status>(3); }),
            4, raw_record(1, 1, 0) }));

// Different pixels under the same key leave the fingerprint unchanged, so new image content needs
// a new key to show up in it. It takes 36 bytes for each slice, four more than a head in the
// record.
TEST(Terminal_images_record, fingerprint_follows_the_arrangement_not_the_pixels)
{
    Terminal_images const images = three_slices();
    QByteArray const fingerprint = terminal_images_fingerprint(images);
    EXPECT_EQ(fingerprint.size(), 7 + 3 * 36);

    Terminal_images repainted = images;
    // QImage shares its pixel data between copies and detaches before filling, so the original
    // images keep theirs.
    repainted.slices[0].image.fill(Qt::red);
    EXPECT_EQ(terminal_images_fingerprint(repainted), fingerprint);

    // Key, image size, column, number of slices and pixel format each have to show. The edits are
    // applied to separate copies, so one cannot hide behind another.
    for (auto edit : std::vector<void (*)(Terminal_images&)> {
             [](Terminal_images& i) { i.slices[1].image_key = 6; },
             [](Terminal_images& i) { i.slices[1].image = sample_image(1, 47, 7); },
             [](Terminal_images& i) { i.slices[1].column = 4089; },
             [](Terminal_images& i) { i.slices.removeLast(); },
             [](Terminal_images& i) {
                 i.slices[2].image = i.slices[2].image.convertToFormat(QImage::Format_RGBA8888);
             } }) {
        EXPECT_NE(terminal_images_fingerprint(edited(images, edit)), fingerprint);
    }
}

TEST(Terminal_images_record, token_is_the_lowercase_hex_of_the_content_hash)
{
    QByteArray const record = encode_terminal_images(three_slices(), 10);
    QString const token = terminal_images_token(record);
    EXPECT_TRUE(terminal_images_token_is_valid(token));
    // Two hex digits per byte turn a 16-byte hash into the 32 characters that a valid token has.
    EXPECT_EQ(token.toLatin1(), terminal_images::record_content_hash(record).toHex());
    // Equal images must give equal tokens, which holds only while the encoder writes the same
    // bytes each time.
    EXPECT_EQ(terminal_images_token(encode_terminal_images(three_slices(), 10)), token);
    EXPECT_NE(terminal_images_token(record.chopped(1)), token);

    struct Case {
        QString token;
        bool valid;
    };
    // Only 32 characters from 0-9 and a-f pass. The refused ones are 31 and 33 long, hold a
    // capital A, hold a g, or are empty.
    for (Case const& c : { Case { u"0123456789abcdef0123456789abcdef"_s, true },
             Case { u"0123456789abcdef0123456789abcde"_s, false },
             Case { u"0123456789abcdef0123456789abcdef0"_s, false },
             Case { u"0123456789Abcdef0123456789abcdef"_s, false },
             Case { u"0123456789abcdeg0123456789abcdef"_s, false }, Case { QString(), false } })
        EXPECT_EQ(terminal_images_token_is_valid(c.token), c.valid) << c.token.toStdString();
}

TEST(Terminal_images_record, python_peer_writes_the_same_record_and_token)
{
    Peer_output const peer = run_canvas_peer();
    // The skip reason has to be looked at before the object, since an empty object without a
    // reason counts as a failure of the peer.
    if (!peer.skip_reason.isEmpty())
        GTEST_SKIP() << peer.skip_reason.toStdString();
    ASSERT_FALSE(peer.object.isEmpty()) << "canvas_peer.py failed";
    QByteArray const record =
        QByteArray::fromHex(peer.object.value("record"_L1).toString().toLatin1());

    Terminal_images const images = three_slices();
    EXPECT_EQ(decode_terminal_images(record, 10), images);
    // Decoding alone would accept a record that this side writes differently, so the bytes are
    // compared as well.
    EXPECT_EQ(encode_terminal_images(images, 10).toHex(), record.toHex());
    EXPECT_EQ(terminal_images_token(record), peer.object.value("token"_L1).toString());

    QJsonArray const hashes = peer.object.value("pixel_hashes"_L1).toArray();
    // Ends the test on different lengths, because the loop indexes the slices by the number of
    // hashes.
    ASSERT_EQ(hashes.size(), images.slices.size());
    for (qsizetype i = 0; i < hashes.size(); ++i) {
        EXPECT_EQ(terminal_images::pixel_content_hash(images.slices[i].image).toHex(),
            hashes[i].toString().toLatin1())
            << "slice " << i;
    }
}

TEST(Terminal_images_transfer, cuts_the_record_into_chunks_of_32768_bytes)
{
    struct Case {
        qsizetype record_bytes;
        std::vector<qsizetype> chunk_bytes;
    };
    // A full multiple must not add an empty chunk: 98304 is three times 32768 and gives exactly
    // three. One byte over a chunk gives a second chunk of 1 byte.
    for (Case const& c : { Case { 7, { 7 } }, Case { 32768, { 32768 } },
             Case { 32769, { 32768, 1 } }, Case { 98304, { 32768, 32768, 32768 } } }) {
        QByteArray record(c.record_bytes, '\0');
        // As 7 is odd, the bytes run through all 256 values before they repeat, so a chunk shifted
        // by a few bytes does not match.
        for (qsizetype i = 0; i < record.size(); ++i)
            record[i] = static_cast<char>(i * 7);
        Terminal_images_transfer transfer = transfer_of(record, 9);
        // Gathering the chunks leaves the transfer at its first one, which the loop that advances
        // it below relies on.
        std::vector<Images_chunk> const chunks = chunks_of(transfer);
        ASSERT_EQ(chunks.size(), c.chunk_bytes.size()) << c.record_bytes;
        QByteArray joined;
        for (std::size_t i = 0; i < chunks.size(); ++i) {
            EXPECT_EQ(chunks[i].bytes.size(), c.chunk_bytes[i]);
            joined += chunks[i].bytes;
            // The index counts from 0. Generations and the surface id are text, while version,
            // index and count are numbers. The token is that of the whole record, so its chunks
            // share it.
            EXPECT_EQ(chunks[i].header,
                (QJsonObject { { "version"_L1, 2 }, { "session_id"_L1, sample_session_id() },
                    { "generation"_L1, "1"_L1 }, { "runtime_generation"_L1, "2"_L1 },
                    { "surface_id"_L1, "9"_L1 }, { "token"_L1, terminal_images_token(record) },
                    { "chunk_index"_L1, int(i) }, { "chunk_count"_L1, int(chunks.size()) } }));
        }
        EXPECT_EQ(joined, record);

        // Sent chunk by chunk: the record is released after the last and stays complete.
        for (std::size_t i = 0; i < chunks.size(); ++i) {
            EXPECT_FALSE(transfer.complete());
            EXPECT_FALSE(transfer.record.isEmpty());
            transfer.advance();
        }
        EXPECT_TRUE(transfer.complete());
        EXPECT_TRUE(transfer.record.isEmpty());
        // A step past the end must change nothing.
        transfer.advance();
        EXPECT_TRUE(transfer.complete());
    }
}

} // namespace
} // namespace corvantic::companion
