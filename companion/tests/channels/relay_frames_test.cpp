/*
 * Pins the relay wire format from both sides: what the encoders write is compared with literal
 * bytes, and what the readers accept or refuse is checked through the variant or the error they
 * return. A frame is a 12-byte header (magic, kind, lane flag, segment count, body length)
 * followed by length-prefixed segments for carriers or a fixed body for credit and service frames.
 * Small builders make well-formed and deliberately malformed input, so a refusal can be tied to
 * one wrong field. The boundary cases depend on the same limits the reader and writers use.
 */
#include "companion/channels/relay/relay_frames.h"
#include "companion/channels/relay/relay_limits.h"

#include <QByteArray>

#include <gtest/gtest.h>
#include <numeric>

namespace corvantic::companion {
namespace {

// fromHex skips characters that are not hex digits, so the spaces in the literals only mark field
// boundaries.
QByteArray hex(char const* text)
{
    return QByteArray::fromHex(QByteArray(text));
}

// Byte i holds the value i, so a reordered or shifted identifier would show up in the comparison
// with the literal body.
std::array<char, relay_nonce_bytes> counting_nonce()
{
    std::array<char, relay_nonce_bytes> nonce {};
    std::iota(nonce.begin(), nonce.end(), char { 0 });
    return nonce;
}

// A carrier frame with the given header fields around `body`, whatever they say.
QByteArray raw_frame(
    std::uint8_t kind, std::uint8_t lane_flag, std::uint16_t segment_count, QByteArray const& body)
{
    // The header space must exist before the fixed-size span is taken over it. body_length follows
    // the real body, so a mismatch has to be made afterwards by altering the finished frame.
    QByteArray frame(relay_frame_header_bytes, '\0');
    write_relay_frame_header(
        std::span<char, relay_frame_header_bytes>(frame.data(), relay_frame_header_bytes),
        { .kind = kind,
            .lane_flag = lane_flag,
            .segment_count = segment_count,
            .body_length = static_cast<std::uint32_t>(body.size()) });
    return frame + body;
}

// The length prefix is two bytes, high byte first: segment(5) yields 00 05 and then five fill
// bytes. Lengths above 65,535 would not fit the prefix.
QByteArray segment(qsizetype length, char fill = 'x')
{
    QByteArray bytes;
    bytes.append(static_cast<char>(length >> 8)).append(static_cast<char>(length & 0xff));
    return bytes + QByteArray(length, fill);
}

TEST(Relay_frames, provisional_carrier_with_one_segment_is_written_byte_for_byte)
{
    // The header is reserved as zeros and filled in last, once the segments are in place and the
    // body length is known: 17 - 12 = 5.
    QByteArray frame(relay_frame_header_bytes, '\0');
    append_relay_segment_length(frame, 3);
    frame += "abc";
    ASSERT_TRUE(write_relay_carrier_header(
        frame, Relay_frame_kind::provisional_carrier, Relay_lane::lane_2, 1));
    EXPECT_EQ(frame.toHex(), hex("4b5a5231 01 01 0001 00000005 0003 616263").toHex());

    auto const read = read_relay_frame(frame, relay_handshake_segments_per_frame);
    ASSERT_TRUE(read.ok());
    auto const& carrier = std::get<Relay_carrier_frame>(*read);
    EXPECT_EQ(carrier.kind, Relay_frame_kind::provisional_carrier);
    EXPECT_EQ(carrier.lane, Relay_lane::lane_2);
    // The length counts the whole frame: 12 header bytes, 2 for the prefix and 3 of payload.
    EXPECT_EQ(carrier.length, 17);
    ASSERT_EQ(carrier.segment_count, 1);
    EXPECT_EQ(carrier.segments[0], QByteArrayView("abc"));
}

TEST(Relay_frames, established_carrier_segments_are_read_in_order)
{
    // The body length of 7 includes both prefixes: 2 + 1 + 2 + 2.
    QByteArray const frame = hex("4b5a5231 02 00 0002 00000007 0001 01 0002 0203");
    QByteArray built(relay_frame_header_bytes, '\0');
    append_relay_segment_length(built, 1);
    built += '\x01';
    append_relay_segment_length(built, 2);
    built += hex("0203");
    ASSERT_TRUE(write_relay_carrier_header(
        built, Relay_frame_kind::established_carrier, Relay_lane::lane_1, 2));
    EXPECT_EQ(built.toHex(), frame.toHex());

    auto const read = read_relay_frame(frame);
    ASSERT_TRUE(read.ok());
    auto const& carrier = std::get<Relay_carrier_frame>(*read);
    EXPECT_EQ(carrier.kind, Relay_frame_kind::established_carrier);
    EXPECT_EQ(carrier.lane, Relay_lane::lane_1);
    ASSERT_EQ(carrier.segment_count, 2);
    EXPECT_EQ(carrier.segments[0], QByteArrayView("\x01", 1));
    EXPECT_EQ(carrier.segments[1], QByteArrayView("\x02\x03", 2));
}

TEST(Relay_frames, established_carrier_may_use_either_lane)
{
    for (std::uint8_t const flag : { std::uint8_t { 0 }, std::uint8_t { 1 } }) {
        auto const read = read_relay_frame(raw_frame(2, flag, 1, segment(5)));
        ASSERT_TRUE(read.ok()) << int(flag);
        EXPECT_EQ(std::get<Relay_carrier_frame>(*read).lane,
            flag ? Relay_lane::lane_2 : Relay_lane::lane_1);
    }
}

TEST(Relay_frames, largest_carrier_frame_is_accepted)
{
    // Fifteen full segments take 15 * (2 + 65,535) = 983,055 bytes. With the 12-byte header and a
    // last segment of 2 + 65,507 that makes exactly 1,048,576, reaching the size limit and the
    // limit of 16 segments at once.
    QByteArray body;
    for (int i = 0; i < 15; ++i)
        body += segment(relay_maximum_segment_bytes);
    body += segment(65'507);
    QByteArray const frame = raw_frame(2, 0, 16, body);
    ASSERT_EQ(frame.size(), relay_maximum_frame_bytes);
    auto const read = read_relay_frame(frame);
    ASSERT_TRUE(read.ok());
    auto const& carrier = std::get<Relay_carrier_frame>(*read);
    EXPECT_EQ(carrier.segment_count, 16);
    EXPECT_EQ(carrier.segments[15].size(), 65'507);
    // Comparing addresses shows that segments are views into the frame's own storage, so the frame
    // has to outlive the carrier read from it.
    EXPECT_EQ(carrier.segments[15].data() + 65'507, frame.constData() + frame.size());
}

TEST(Relay_frames, credit_request_is_written_byte_for_byte_and_read_by_the_service)
{
    Relay_credit_frame const request {
        .version = 1, .lane = 2, .request_sequence = 1, .bytes = 65'536, .frames = 16
    };
    // The lane travels in the body as 02 while the header's lane flag stays 00. The body is 16
    // bytes, giving a frame of 28.
    QByteArray const frame = encode_relay_credit_frame(Relay_frame_kind::credit_request, request);
    EXPECT_EQ(frame.toHex(),
        hex("4b5a5231 03 00 0000 00000010 01 02 0000 00000001 00010000 0010 0000").toHex());
    EXPECT_EQ(read_relay_credit_request(frame), request);
    // A channel never receives requests.
    EXPECT_EQ(read_relay_frame(frame).error(), Relay_frame_error::unknown_kind);
}

TEST(Relay_frames, credit_grant_is_read_as_it_stands)
{
    // 0300809a is 50,364,570 and 0080 is 128, which are lane 1's maxima.
    QByteArray const frame =
        hex("4b5a5231 84 00 0000 00000010 01 01 0000 00000007 0300809a 0080 0000");
    auto const read = read_relay_frame(frame);
    ASSERT_TRUE(read.ok());
    Relay_credit_frame const expected {
        .version = 1, .lane = 1, .request_sequence = 7, .bytes = 50'364'570, .frames = 128
    };
    EXPECT_EQ(std::get<Relay_credit_frame>(*read), expected);
    EXPECT_EQ(encode_relay_credit_frame(Relay_frame_kind::credit_grant, expected), frame);
    // A kind that is not a credit kind yields an empty array instead of a frame.
    EXPECT_TRUE(encode_relay_credit_frame(Relay_frame_kind::admission, expected).isEmpty());

    // Body fields are the grant check's business, not the frame reader's.
    auto const odd = read_relay_frame(
        hex("4b5a5231 84 00 0000 00000010 02 03 0001 00000000 00000000 0000 0001"));
    // Version 2, lane 3 and two nonzero reserved fields still parse, so a caller must run the
    // field check separately before relying on a grant.
    ASSERT_TRUE(odd.ok());
    EXPECT_FALSE(has_valid_relay_credit_fields(std::get<Relay_credit_frame>(*odd)));
}

TEST(Relay_frames, credit_field_validity)
{
    Relay_credit_frame const valid {
        .version = 1, .lane = 1, .request_sequence = 3, .bytes = 10, .frames = 1
    };
    EXPECT_TRUE(has_valid_relay_credit_fields(valid));
    Relay_credit_frame lane_2 = valid;
    lane_2.lane = 2;
    EXPECT_TRUE(has_valid_relay_credit_fields(lane_2));

    struct Case {
        char const* name;
        void (*spoil)(Relay_credit_frame&);
    };
    Case const refused[] = {
        { "version 0", [](Relay_credit_frame& c) { c.version = 0; } },
        { "version 2", [](Relay_credit_frame& c) { c.version = 2; } },
        { "lane 0", [](Relay_credit_frame& c) { c.lane = 0; } },
        { "lane 3", [](Relay_credit_frame& c) { c.lane = 3; } },
        { "first reserved", [](Relay_credit_frame& c) { c.reserved_1 = 0x0100; } },
        { "second reserved", [](Relay_credit_frame& c) { c.reserved_2 = 1; } },
    };
    for (Case const& c : refused) {
        // Starting from a copy of the valid frame means exactly one field is wrong in each case.
        Relay_credit_frame credit = valid;
        c.spoil(credit);
        EXPECT_FALSE(has_valid_relay_credit_fields(credit)) << c.name;
    }
}

TEST(Relay_frames, service_frames_are_written_and_read_byte_for_byte)
{
    // 32 identifier bytes counting up from 00, then the deadline as eight bytes, high byte first:
    // 18bcfe5687b is 1,700,000,000,123.
    char const* const body =
        "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f 0000018bcfe5687b";
    struct Case {
        Relay_frame_kind kind;
        char const* kind_byte;
    };
    Case const cases[] = {
        { Relay_frame_kind::admission, "80" },
        { Relay_frame_kind::handshake_start, "81" },
        { Relay_frame_kind::promotion, "82" },
        { Relay_frame_kind::lease_renewal, "83" },
    };
    for (Case const& c : cases) {
        Relay_service_frame const service {
            .kind = c.kind, .identifier = counting_nonce(), .deadline_ms = 1'700'000'000'123
        };
        // The four kinds share one layout and differ only in the kind byte; 28 hex is the 40-byte
        // body.
        QByteArray const expected =
            hex("4b5a5231") + hex(c.kind_byte) + hex("00 0000 00000028") + hex(body);
        EXPECT_EQ(encode_relay_service_frame(service).toHex(), expected.toHex()) << c.kind_byte;
        auto const read = read_relay_frame(expected);
        ASSERT_TRUE(read.ok()) << c.kind_byte;
        EXPECT_EQ(std::get<Relay_service_frame>(*read), service) << c.kind_byte;
    }
    EXPECT_TRUE(encode_relay_service_frame({ .kind = Relay_frame_kind::credit_grant }).isEmpty());

    // A deadline with all 64 bits set must come back unchanged, so no step may narrow it or treat
    // it as signed.
    Relay_service_frame const far { .kind = Relay_frame_kind::promotion,
        .deadline_ms = ~std::uint64_t { 0 } };
    auto const read = read_relay_frame(encode_relay_service_frame(far));
    ASSERT_TRUE(read.ok());
    EXPECT_EQ(std::get<Relay_service_frame>(*read).deadline_ms, ~std::uint64_t { 0 });
}

struct Refused_frame {
    char const* name;
    QByteArray frame;
    Relay_frame_error error;
    // Only the handshake case lowers this; its two segments would be within the ordinary limit.
    std::uint16_t maximum_segments = relay_maximum_segments_per_frame;
};

// 40 bytes is the exact body size of a service frame, 52 with the header. The content does not
// matter to the cases that use it.
QByteArray service_frame_body()
{
    return QByteArray(40, '\x07');
}
// 16 bytes, the exact body of a credit frame, so adding or dropping one byte isolates the
// fixed-length check.
QByteArray credit_grant_body()
{
    return hex("01 01 0000 00000001 00000010 0001 0000");
}

std::vector<Refused_frame> refused_frames()
{
    // 12 header bytes plus 2 + 4 of body make 18, with a declared body length of 6.
    QByteArray const valid_carrier = raw_frame(2, 1, 1, segment(4));
    QByteArray wrong_magic = valid_carrier;
    wrong_magic[3] = '2';
    // The header is left alone here and below, so it still declares 6 while 7 and then 5 bytes
    // follow.
    QByteArray longer_than_declared = valid_carrier + 'x';
    QByteArray shorter_than_declared = valid_carrier.chopped(1);

    QByteArray oversized_body;
    // The last segment is one byte longer than in the largest accepted frame, giving 1,048,577.
    // The count and every prefix are still right, so only the total size is wrong.
    for (int i = 0; i < 16; ++i)
        oversized_body += segment(i < 15 ? relay_maximum_segment_bytes : 65'508);

    // The expected errors also fix which check speaks first. The 29-byte credit grant declares its
    // real 17-byte body, so it passes the body-length check and fails on the fixed size. Seventeen
    // one-byte segments are well formed and fail on the count alone. A prefix of 0005 with four
    // bytes left is a segment_length error, whereas a complete second segment beyond a declared
    // count of 1 is trailing_bytes.
    return {
        { "empty", QByteArray(), Relay_frame_error::frame_length },
        { "11 bytes", valid_carrier.left(11), Relay_frame_error::frame_length },
        { "1,048,577 bytes", raw_frame(2, 0, 16, oversized_body), Relay_frame_error::frame_length },
        { "wrong magic", wrong_magic, Relay_frame_error::magic },
        { "lane flag 2", raw_frame(2, 2, 1, segment(4)), Relay_frame_error::lane_flag },
        { "one byte more than declared", longer_than_declared, Relay_frame_error::body_length },
        { "one byte less than declared", shorter_than_declared, Relay_frame_error::body_length },
        { "credit grant with a segment count", raw_frame(0x84, 0, 1, credit_grant_body()),
            Relay_frame_error::segment_count },
        { "credit grant on lane flag 1", raw_frame(0x84, 1, 0, credit_grant_body()),
            Relay_frame_error::lane_flag },
        { "credit grant of 29 bytes", raw_frame(0x84, 0, 0, credit_grant_body() + '\0'),
            Relay_frame_error::fixed_frame_length },
        { "credit grant of 27 bytes", raw_frame(0x84, 0, 0, credit_grant_body().chopped(1)),
            Relay_frame_error::fixed_frame_length },
        { "service frame on lane flag 1", raw_frame(0x81, 1, 0, service_frame_body()),
            Relay_frame_error::lane_flag },
        { "service frame with a segment count", raw_frame(0x82, 0, 1, service_frame_body()),
            Relay_frame_error::segment_count },
        { "service frame of 53 bytes", raw_frame(0x80, 0, 0, service_frame_body() + '\0'),
            Relay_frame_error::fixed_frame_length },
        { "service frame of 51 bytes", raw_frame(0x83, 0, 0, service_frame_body().chopped(1)),
            Relay_frame_error::fixed_frame_length },
        { "provisional carrier on lane 1", raw_frame(1, 0, 1, segment(4)),
            Relay_frame_error::carrier_lane },
        { "carrier without segments", raw_frame(2, 0, 0, segment(4)),
            Relay_frame_error::segment_count },
        { "carrier with 17 segments", raw_frame(2, 0, 17, segment(1).repeated(17)),
            Relay_frame_error::segment_count },
        { "two segments while handshaking", raw_frame(1, 1, 2, segment(1) + segment(1)),
            Relay_frame_error::segment_count, 1 },
        { "zero-length segment", raw_frame(2, 0, 2, segment(3) + hex("0000")),
            Relay_frame_error::segment_length },
        { "segment past the frame", raw_frame(2, 0, 1, hex("0005") + "abcd"),
            Relay_frame_error::segment_length },
        { "half a segment length", raw_frame(2, 0, 2, segment(3) + hex("00")),
            Relay_frame_error::segment_length },
        { "fewer segments than declared", raw_frame(2, 0, 3, segment(3) + segment(3)),
            Relay_frame_error::segment_length },
        { "bytes after the declared segments", raw_frame(2, 0, 1, segment(3) + segment(3)),
            Relay_frame_error::trailing_bytes },
        { "kind 0", raw_frame(0, 0, 0, QByteArray()), Relay_frame_error::unknown_kind },
        { "credit request", raw_frame(3, 0, 0, credit_grant_body()),
            Relay_frame_error::unknown_kind },
        { "kind 4", raw_frame(4, 0, 1, segment(4)), Relay_frame_error::unknown_kind },
        { "kind 0x7f", raw_frame(0x7f, 0, 0, service_frame_body()),
            Relay_frame_error::unknown_kind },
        { "kind 0x85", raw_frame(0x85, 0, 0, service_frame_body()),
            Relay_frame_error::unknown_kind },
    };
}

TEST(Relay_frames, refused_frames)
{
    for (Refused_frame const& c : refused_frames()) {
        auto const read = read_relay_frame(c.frame, c.maximum_segments);
        EXPECT_EQ(read.error(), c.error) << c.name;
    }
}

TEST(Relay_frames, credit_requests_the_service_refuses)
{
    QByteArray const valid = encode_relay_credit_frame(Relay_frame_kind::credit_request,
        { .version = 1, .lane = 1, .request_sequence = 2, .bytes = 54, .frames = 1 });
    ASSERT_TRUE(read_relay_credit_request(valid).has_value());
    QByteArray grant = valid;
    // Offset 4 is the kind, 5 the lane flag and 7 the low byte of the segment count. Each copy
    // changes one of them and leaves the body valid.
    grant[4] = '\x84';
    QByteArray flagged = valid;
    flagged[5] = 1;
    QByteArray counted = valid;
    counted[7] = 1;
    // The last two entries are both one byte too long: valid + '\0' contradicts its declared
    // length, while the raw frame declares 17 and is refused although header and body agree.
    for (QByteArray const& refused : { grant, flagged, counted, valid.chopped(1), valid + '\0',
             raw_frame(3, 0, 0, credit_grant_body() + '\0') })
        EXPECT_FALSE(read_relay_credit_request(refused).has_value())
            << refused.toHex().toStdString();
}

TEST(Relay_frames, carrier_header_writing_refuses_what_cannot_be_a_carrier)
{
    // The frame itself is a proper 15-byte carrier, so the next three refusals come from the
    // arguments: a non-carrier kind, then counts just outside 1 to 16.
    QByteArray frame(relay_frame_header_bytes, '\0');
    append_relay_segment_length(frame, 1);
    frame += 'x';
    EXPECT_FALSE(
        write_relay_carrier_header(frame, Relay_frame_kind::credit_request, Relay_lane::lane_1, 1));
    EXPECT_FALSE(write_relay_carrier_header(
        frame, Relay_frame_kind::established_carrier, Relay_lane::lane_1, 0));
    EXPECT_FALSE(write_relay_carrier_header(
        frame, Relay_frame_kind::established_carrier, Relay_lane::lane_1, 17));
    // One byte short of a header, so there is no room to write one.
    QByteArray short_frame(11, '\0');
    EXPECT_FALSE(write_relay_carrier_header(
        short_frame, Relay_frame_kind::established_carrier, Relay_lane::lane_1, 1));
    // One byte over the maximum frame size, with an otherwise acceptable kind, lane and count.
    QByteArray huge(relay_maximum_frame_bytes + 1, '\0');
    EXPECT_FALSE(write_relay_carrier_header(
        huge, Relay_frame_kind::established_carrier, Relay_lane::lane_1, 1));
}

// The segment's two-byte prefix counts towards the room needed: 983,067 + 2 + 65,507 = 1,048,576
// still fits. The number of segments is a separate limit, so a 100-byte frame that already holds
// sixteen has no room even for one byte.
TEST(Relay_frames, frame_room_for_one_more_segment)
{
    struct Case {
        qsizetype frame_length;
        std::uint16_t segments;
        qsizetype segment_length;
        bool room;
    };
    Case const cases[] = {
        { 12, 0, 65'535, true },
        { 983'067, 15, 65'507, true }, // ends exactly at 1,048,576
        { 983'067, 15, 65'508, false }, // one byte past
        { 983'067, 15, 65'535, false },
        { 100, 16, 1, false }, // sixteen segments already
        { 100, 15, 1, true },
    };
    for (Case const& c : cases)
        EXPECT_EQ(relay_frame_has_room(c.frame_length, c.segments, c.segment_length), c.room)
            << c.frame_length << " " << c.segments << " " << c.segment_length;
}

// Literal values are used so that a changed limit fails here. The credit lane tests rely on lane
// 2's pair, accepting 65,536 bytes with 16 frames and refusing one more of either.
TEST(Relay_frames, lane_maxima)
{
    EXPECT_EQ(relay_lane_maximum_bytes(Relay_lane::lane_1), 50'364'570);
    EXPECT_EQ(relay_lane_maximum_frames(Relay_lane::lane_1), 128);
    EXPECT_EQ(relay_lane_maximum_bytes(Relay_lane::lane_2), 65'536);
    EXPECT_EQ(relay_lane_maximum_frames(Relay_lane::lane_2), 16);
}

} // namespace
} // namespace corvantic::companion
