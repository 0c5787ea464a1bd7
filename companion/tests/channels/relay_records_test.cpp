/*
 * Pins down the byte layout of relay records: the 24-byte header in front of each segment and the
 * 44-byte control record. Expected bytes are written out by hand in hex and compared in both
 * directions, so a change that alters writer and reader alike still fails. The remaining tests
 * walk the bounds of segment counts and chunk lengths, then spoil valid headers and records a
 * little at a time to show that each rule is enforced. No channel or event loop is involved.
 */
#include "companion/channels/relay/relay_records.h"

#include <QByteArray>

#include <gtest/gtest.h>

namespace corvantic::companion {
namespace {

// QByteArray::fromHex skips characters that aren't hex digits, so the strings below can be spaced
// out field by field.
QByteArray hex(char const* text)
{
    return QByteArray::fromHex(QByteArray(text));
}

QByteArray bytes_of(Relay_control_record_bytes const& record)
{
    return QByteArray(record.data(), static_cast<qsizetype>(record.size()));
}

// The span has a fixed extent, so the buffer must hold exactly relay_segment_header_bytes before
// its pointer is wrapped.
QByteArray written(Relay_segment_header const& header)
{
    QByteArray bytes(relay_segment_header_bytes, '\0');
    write_relay_segment_header(
        std::span<char, relay_segment_header_bytes>(bytes.data(), relay_segment_header_bytes),
        header);
    return bytes;
}

TEST(Relay_records, segment_header_is_written_and_read_byte_for_byte)
{
    // Index 1 of a 65,496-byte record is its second and last segment, holding the one byte beyond
    // 65,495. The sequence uses eight different bytes so that a wrong byte order shows.
    auto const header =
        relay_segment_header_for(Relay_record_class::application, 0x0102030405060708, 1, 65'496);
    ASSERT_TRUE(header.has_value());
    // After version, class and a reserved field come the sequence, index 1, count 2, record length
    // 0xffd8 = 65,496, chunk length 1 and a second reserved field. Numbers are big-endian.
    QByteArray const expected = hex("01 01 0000 0102030405060708 0001 0002 0000ffd8 0001 0000");
    EXPECT_EQ(written(*header).toHex(), expected.toHex());
    EXPECT_EQ(read_relay_segment_header(std::span<char const, relay_segment_header_bytes>(
                  expected.constData(), relay_segment_header_bytes)),
        *header);
    // The second argument is the length of the whole decrypted segment, header included: 24 + 1 =
    // 25 here.
    EXPECT_TRUE(is_consistent_relay_segment(*header, relay_segment_header_bytes + 1));
}

TEST(Relay_records, segment_counts_and_chunks_at_the_bounds)
{
    struct Case {
        std::int64_t record_length;
        std::int64_t segments;
        std::int64_t first_chunk;
        std::int64_t last_chunk;
    };
    // A chunk holds at most 65,495 bytes, which with the 24-byte header and a 16-byte tag makes
    // 65,535, the largest Noise message. The longest record works out as 768 × 65,495 = 50,300,160
    // bytes plus a last chunk of 31,488, so 769 segments.
    Case const cases[] = {
        { 0, 1, 0, 0 },
        { 1, 1, 1, 1 },
        { 44, 1, 44, 44 },
        { 65'495, 1, 65'495, 65'495 },
        { 65'496, 2, 65'495, 1 },
        { 130'990, 2, 65'495, 65'495 },
        { 130'991, 3, 65'495, 1 },
        { 50'331'648, 769, 65'495, 31'488 },
    };
    for (Case const& c : cases) {
        EXPECT_EQ(relay_record_segment_count(c.record_length), c.segments) << c.record_length;
        EXPECT_EQ(relay_chunk_length(c.record_length, 0), c.first_chunk) << c.record_length;
        EXPECT_EQ(relay_chunk_length(c.record_length, c.segments - 1), c.last_chunk)
            << c.record_length;
        // Valid indexes end at count - 1; the count itself gives -1, which can't be mistaken for
        // the length 0 of an empty record's chunk.
        EXPECT_EQ(relay_chunk_length(c.record_length, c.segments), -1) << c.record_length;
    }
    // A count of 0 marks a length outside the range, since even an empty record has one segment.
    EXPECT_EQ(relay_record_segment_count(-1), 0);
    EXPECT_EQ(relay_record_segment_count(50'331'649), 0);
    EXPECT_EQ(relay_chunk_length(100, -1), -1);

    // A record of 65,496 bytes has segments 0 and 1, so index 2 gets no header.
    EXPECT_FALSE(
        relay_segment_header_for(Relay_record_class::application, 0, 2, 65'496).has_value());
    EXPECT_FALSE(
        relay_segment_header_for(Relay_record_class::application, 0, 0, 50'331'649).has_value());
    // The all-ones sequence is refused although index and length are valid; the consistency check
    // below refuses it as well.
    EXPECT_FALSE(
        relay_segment_header_for(Relay_record_class::application, ~std::uint64_t { 0 }, 0, 1)
            .has_value());
    // An empty record is still sent, as one segment made of the header alone.
    auto const empty = relay_segment_header_for(Relay_record_class::application, 0, 0, 0);
    ASSERT_TRUE(empty.has_value());
    EXPECT_EQ(empty->segment_count, 1);
    EXPECT_EQ(empty->chunk_length, 0);
    EXPECT_TRUE(is_consistent_relay_segment(*empty, relay_segment_header_bytes));
}

TEST(Relay_records, inconsistent_segment_headers)
{
    // Second segment of a 65,496-byte application record: chunk of one byte.
    Relay_segment_header const valid =
        *relay_segment_header_for(Relay_record_class::application, 5, 1, 65'496);
    qsizetype const valid_length = relay_segment_header_bytes + 1;
    // Without this baseline, the refusals below could all come from a header that was wrong to
    // begin with.
    ASSERT_TRUE(is_consistent_relay_segment(valid, valid_length));

    // A case changes the header through spoil, or leaves it alone and gives a plaintext length
    // that doesn't match. The lambdas capture nothing, which is what lets them convert to plain
    // function pointers.
    struct Case {
        char const* name;
        void (*spoil)(Relay_segment_header&);
        qsizetype plaintext_length;
    };
    Case const cases[] = {
        { "version 0", [](Relay_segment_header& h) { h.version = 0; }, valid_length },
        { "version 2", [](Relay_segment_header& h) { h.version = 2; }, valid_length },
        { "class 0", [](Relay_segment_header& h) { h.record_class = 0; }, valid_length },
        { "class 3", [](Relay_segment_header& h) { h.record_class = 3; }, valid_length },
        { "first reserved", [](Relay_segment_header& h) { h.reserved_1 = 1; }, valid_length },
        { "second reserved", [](Relay_segment_header& h) { h.reserved_2 = 0x8000; }, valid_length },
        { "all-ones sequence",
            [](Relay_segment_header& h) { h.record_sequence = ~std::uint64_t { 0 }; },
            valid_length },
        { "index at the count", [](Relay_segment_header& h) { h.segment_index = 2; },
            valid_length },
        { "wrong count", [](Relay_segment_header& h) { h.segment_count = 3; }, valid_length },
        { "wrong chunk", [](Relay_segment_header& h) { h.chunk_length = 2; }, valid_length },
        { "plaintext one byte long", [](Relay_segment_header&) {}, valid_length + 1 },
        { "plaintext one byte short", [](Relay_segment_header&) {}, valid_length - 1 },
        { "record past the limit",
            [](Relay_segment_header& h) {
                // Four fields change together so that they agree with each other: 50,331,649 - 768
                // × 65,495 = 31,489, in the last of 769 segments. Only the record limit is left to
                // refuse it.
                h.record_length = 50'331'649;
                h.segment_count = 769;
                h.segment_index = 768;
                h.chunk_length = 31'489;
            },
            relay_segment_header_bytes + 31'489 },
        { "control record of two segments", [](Relay_segment_header& h) { h.record_class = 2; },
            valid_length },
    };
    for (Case const& c : cases) {
        // Starts from a fresh copy, so one case's damage never reaches the next.
        Relay_segment_header header = valid;
        c.spoil(header);
        EXPECT_FALSE(is_consistent_relay_segment(header, c.plaintext_length)) << c.name;
    }

    auto const control =
        relay_segment_header_for(Relay_record_class::control, 0, 0, relay_control_record_bytes);
    EXPECT_TRUE(is_consistent_relay_segment(
        *control, relay_segment_header_bytes + relay_control_record_bytes));
    // The header function does build a header for a 45-byte control record, so it's the
    // consistency check that holds control records to exactly 44 bytes. Code that receives
    // segments can't skip that check.
    auto const long_control = relay_segment_header_for(Relay_record_class::control, 0, 0, 45);
    EXPECT_FALSE(is_consistent_relay_segment(*long_control, relay_segment_header_bytes + 45));
}

TEST(Relay_records, peer_close_superseded_is_written_byte_for_byte)
{
    // The reason text travels as a code inside a body of fixed size: byte 0 is 1, byte 1 is the
    // code, here 3, and the other 30 bytes are zero.
    Relay_control_body const body =
        relay_peer_close_body(relay_peer_close_code_for_reason(u"superseded"));
    auto const record = encode_relay_control_record(
        Relay_control_kind::peer_close, QByteArrayView(body.data(), relay_control_body_bytes));
    ASSERT_TRUE(record.has_value());
    // The 12 bytes in front of the body are the magic (4), version (1), kind (1), reserved (2) and
    // body length (4), where 0x20 is 32. With the body that makes 44.
    QByteArray const expected = hex("4b504331 01 04 0000 00000020 0103") + QByteArray(30, '\0');
    EXPECT_EQ(bytes_of(*record).toHex(), expected.toHex());

    auto const read = read_relay_control_record(expected);
    ASSERT_TRUE(read.has_value());
    EXPECT_EQ(read->kind, Relay_control_kind::peer_close);
    EXPECT_EQ(relay_peer_close_reason(read->body), u"superseded");
}

TEST(Relay_records, control_kinds_carry_their_body)
{
    // Exactly 32 bytes, the one body length a control record accepts, so it fills the body without
    // padding.
    QByteArray const nonce =
        hex("f0e1d2c3b4a5968778695a4b3c2d1e0f00112233445566778899aabbccddeeff");
    struct Case {
        Relay_control_kind kind;
        char const* kind_byte;
    };
    Case const cases[] = {
        { Relay_control_kind::promotion_request, "01" },
        { Relay_control_kind::barrier_request, "02" },
        { Relay_control_kind::barrier_ack, "03" },
    };
    for (Case const& c : cases) {
        auto const record = encode_relay_control_record(c.kind, nonce);
        ASSERT_TRUE(record.has_value());
        // Only the kind byte differs between these records; the nonce follows the fixed fields
        // unchanged.
        QByteArray const expected =
            hex("4b504331 01") + hex(c.kind_byte) + hex("0000 00000020") + nonce;
        EXPECT_EQ(bytes_of(*record).toHex(), expected.toHex());
        auto const read = read_relay_control_record(expected);
        ASSERT_TRUE(read.has_value());
        EXPECT_EQ(read->kind, c.kind);
        EXPECT_EQ(QByteArray(read->body.data(), relay_control_body_bytes), nonce);
    }
    // Bodies of 31 and 33 bytes are refused, not padded or cut to size.
    EXPECT_FALSE(
        encode_relay_control_record(Relay_control_kind::barrier_ack, nonce.chopped(1)).has_value());
    EXPECT_FALSE(
        encode_relay_control_record(Relay_control_kind::barrier_ack, nonce + '\0').has_value());
    // Kinds run from 1 to 4, and the cast makes one just past the end. The encoder checks the
    // value itself and doesn't rely on the enum type.
    EXPECT_FALSE(
        encode_relay_control_record(static_cast<Relay_control_kind>(5), nonce).has_value());
}

TEST(Relay_records, refused_control_records)
{
    QByteArray const valid = hex("4b504331 01 02 0000 00000020") + QByteArray(32, '\x5a');
    // Shows that the record is accepted before it is spoiled, so each refusal below is down to the
    // one changed byte.
    ASSERT_TRUE(read_relay_control_record(valid).has_value());
    struct Case {
        char const* name;
        // Offsets count from the start of the record: magic 0 to 3, version 4, kind 5, reserved 6
        // and 7, body length 8 to 11.
        qsizetype offset;
        char value;
    };
    // The body length is big-endian, so 31 or 33 at offset 11 is a near miss, while 1 at offset 8
    // gives 0x01000020. That last case fails only if all four bytes are read.
    Case const spoiled[] = {
        { "magic", 3, '2' },
        { "version 0", 4, 0 },
        { "version 2", 4, 2 },
        { "kind 0", 5, 0 },
        { "kind 5", 5, 5 },
        { "reserved", 7, 1 },
        { "body length 31", 11, 31 },
        { "body length 33", 11, 33 },
        { "body length high", 8, 1 },
    };
    for (Case const& c : spoiled) {
        QByteArray record = valid;
        record[c.offset] = c.value;
        EXPECT_FALSE(read_relay_control_record(record).has_value()) << c.name;
    }
    // Whole records of 43, 45 and 0 bytes: the length must be exact, and the empty input must be
    // turned down before any field is read.
    EXPECT_FALSE(read_relay_control_record(valid.chopped(1)).has_value());
    EXPECT_FALSE(read_relay_control_record(valid + '\0').has_value());
    EXPECT_FALSE(read_relay_control_record(QByteArray()).has_value());
}

TEST(Relay_records, peer_close_reasons)
{
    struct Case {
        char const* name;
        std::uint8_t first;
        std::uint8_t code;
        qsizetype spoiled_offset; // -1 for none
        char const* reason;
    };
    // A specific reason needs byte 0 to be 1, a known code in byte 1 and zeros from byte 2 to byte
    // 31. Anything else gives the general relay_peer_closed instead of an error, so an odd body
    // still reads as a close. Bytes 2, 20 and 31 probe the start, middle and end of the zero part.
    Case const cases[] = {
        { "revoked", 1, 1, -1, "revoked" },
        { "authentication failed", 1, 2, -1, "authentication_failed" },
        { "superseded", 1, 3, -1, "superseded" },
        { "no code", 1, 0, -1, "relay_peer_closed" },
        { "unknown code", 1, 4, -1, "relay_peer_closed" },
        { "first byte 0", 0, 3, -1, "relay_peer_closed" },
        { "first byte 2", 2, 3, -1, "relay_peer_closed" },
        { "byte 2 set", 1, 3, 2, "relay_peer_closed" },
        { "byte 20 set", 1, 3, 20, "relay_peer_closed" },
        { "byte 31 set", 1, 3, 31, "relay_peer_closed" },
    };
    for (Case const& c : cases) {
        // Zeroed first, so the bytes set below are the only ones that can differ from zero.
        Relay_control_body body {};
        body[0] = static_cast<char>(c.first);
        body[1] = static_cast<char>(c.code);
        if (c.spoiled_offset >= 0)
            body[static_cast<std::size_t>(c.spoiled_offset)] = 1;
        EXPECT_EQ(relay_peer_close_reason(body), QLatin1StringView(c.reason)) << c.name;
    }

    EXPECT_EQ(relay_peer_close_code_for_reason(u"revoked"), Relay_peer_close_code::revoked);
    EXPECT_EQ(relay_peer_close_code_for_reason(u"authentication_failed"),
        Relay_peer_close_code::authentication_failed);
    EXPECT_EQ(relay_peer_close_code_for_reason(u"superseded"), Relay_peer_close_code::superseded);
    // Reasons without a code of their own map to none, and matching is exact: a capital letter is
    // enough to miss.
    EXPECT_EQ(relay_peer_close_code_for_reason(u"heartbeat_timeout"), Relay_peer_close_code::none);
    EXPECT_EQ(relay_peer_close_code_for_reason(u"Superseded"), Relay_peer_close_code::none);
    EXPECT_EQ(relay_peer_close_code_for_reason(u""), Relay_peer_close_code::none);
}

} // namespace
} // namespace corvantic::companion
