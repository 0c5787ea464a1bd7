// A real relay channel judging what a hand-built peer sends it through the relay stand-in:
// segments, frames and control records encrypted with the real ciphers but wrong in one
// respect each, replays, bad credit grants, and writes that make no progress.
#include "companion/channels/relay/relay_application_channel.h"
#include "companion/channels/relay/relay_frames.h"
#include "companion/channels/relay/relay_records.h"
#include "relay_channel_test_support.h"

#include <QSignalSpy>
#include <QTest>
#include <QtEndian>

#include <algorithm>
#include <functional>
#include <gtest/gtest.h>
#include <span>

namespace corvantic::companion {
namespace {

using testing::first_reason;
using testing::Relay_close_log_capture;
using testing::Relay_grant_policy;
using testing::Relay_test_peer;
using testing::run_until;

constexpr auto application_class = Relay_record_class::application;
constexpr auto control_class = Relay_record_class::control;
// 41 bytes, which fit one chunk, so a record of this message has a single segment.
QByteArray const message = R"({"type":"event","name":"session.updated"})";
// The shortest record of two segments: a full chunk and one byte.
constexpr qsizetype two_segment_length = relay_maximum_chunk_bytes + 1;

using Send = std::function<void(Relay_test_peer& peer, Relay_application_channel& channel)>;

// One sending of the peer and how the real channel at the other end must end.
struct Crafted_case {
    // Goes into the trace of a failed assertion, so it should say how the sending differs from a
    // correct one.
    char const* what;
    Send send;
    // Checked twice: as the first argument of the closed signal and as the cause in the log line.
    char const* reason;
    int delivered = 0; // application messages passed on before the end
    // The origin expected in the log line. The default fits ends the channel decides on itself; a
    // close notice from the desktop peer gives "authenticated_peer_close" instead.
    char const* origin = "channel";
};

void drop_route(testing::Relay_route& route)
{
    route.phone.reset();
    route.desktop.reset();
    route.peer.reset();
    testing::delete_deferred_objects();
}

// Each case on a route of its own: the channel of `channel_role` facing the peer.
void run_crafted_cases(Relay_role channel_role, bool promoted, std::span<Crafted_case const> cases)
{
    // A failed ASSERT returns from this function, so the cases after it do not run; a failed
    // EXPECT lets them go on.
    for (Crafted_case const& c : cases) {
        SCOPED_TRACE(c.what);
        // Declared before the route and therefore destroyed after it: a line written while the
        // ends are torn down still finds this sink installed.
        Relay_close_log_capture const log;
        testing::Relay_route route;
        ASSERT_TRUE(route.connect_peer(channel_role, promoted));
        Relay_application_channel& channel = route.channel_facing_peer();
        // The spies are made once the route is up, so they count what the case causes and nothing
        // from the handshake.
        QSignalSpy closed(&channel, &Relay_application_channel::closed);
        QSignalSpy delivered(&channel, &Relay_application_channel::application_message);

        // An ASSERT inside a sending leaves just that lambda. The case then goes on to the wait
        // below, which fails unless the channel closed anyway.
        c.send(*route.peer, channel);
        ASSERT_TRUE(run_until([&] { return closed.size() == 1; }));
        EXPECT_EQ(first_reason(closed), QLatin1String(c.reason));
        EXPECT_EQ(delivered.size(), c.delivered);
        EXPECT_FALSE(channel.can_send());
        QStringList const lines = log.lines();
        // One end is a hand-built peer, so a single real channel is there to write a close line,
        // and it must write it once.
        ASSERT_EQ(lines.size(), 1);
        EXPECT_TRUE(lines[0].contains(QStringLiteral("origin=%1 cause=%2")
                .arg(QLatin1String(c.origin), QLatin1String(c.reason))))
            << lines[0].toStdString();
        // The peer notes violations of its own; a channel that ends for the right reason must
        // still not have caused one.
        EXPECT_TRUE(route.peer->violations().isEmpty())
            << route.peer->violations().join(u'\n').toStdString();
        drop_route(route);
    }
}

// One segment carrying `message` under a correct header that `change` spoils.
Send spoiled_header(std::function<void(Relay_segment_header&)> change)
{
    // The change is made before encryption, so the segment decrypts correctly and the header check
    // is what has to refuse it. Both lambdas capture by value because they run after this function
    // has returned.
    return [change](Relay_test_peer& peer, Relay_application_channel&) {
        Relay_segment_header header =
            peer.segment_header(application_class, 0, static_cast<std::uint32_t>(message.size()));
        change(header);
        peer.send_frame(peer.carrier_frame({ peer.encrypted_segment(header, message) }));
    };
}

// The part of a record that segment `index` carries. For two_segment_record, index 0 gives the
// first relay_maximum_chunk_bytes bytes, and index 1 gives min(1, relay_maximum_chunk_bytes) = 1
// byte. The index must not start beyond the record's end, since sliced() requires a position
// inside it.
QByteArray chunk_of(QByteArray const& record, std::uint16_t index)
{
    return record.sliced(qsizetype { index } * relay_maximum_chunk_bytes)
        .first(std::min<qsizetype>(record.size() - qsizetype { index } * relay_maximum_chunk_bytes,
            relay_maximum_chunk_bytes));
}

// Segment `index` of `record` under its correct header (the next sequence) that `change` may
// spoil.
QByteArray segment_of(Relay_test_peer& peer, QByteArray const& record, std::uint16_t index,
    std::function<void(Relay_segment_header&)> change = {})
{
    // The header gets the length of the whole record, not of the chunk. The record sequence stays
    // where it is, so two calls make segments of the same record; a test that wants the next
    // record has to move the sequence itself.
    Relay_segment_header header =
        peer.segment_header(application_class, index, static_cast<std::uint32_t>(record.size()));
    // Calling an empty std::function throws, and most callers pass no change.
    if (change)
        change(header);
    // Encrypting uses up the next nonce, so segments have to be made in the order in which they
    // are meant to be decrypted.
    return peer.encrypted_segment(header, chunk_of(record, index));
}

QByteArray const two_segment_record(two_segment_length, 'r');

TEST(Relay_crafted_segments, a_correctly_encrypted_segment_with_a_wrong_header_ends_the_channel)
{
    // The reason tells how far a segment got: relay_invalid_record means that it was decrypted and
    // its contents were refused, relay_decryption_failed that it was turned down at the decryption
    // step. Each header case changes one field, so no other check can explain the end.
    Crafted_case const cases[] = {
        { "segment index 1 of a one-segment record",
            spoiled_header([](auto& h) { h.segment_index = 1; }), "relay_invalid_record" },
        { "segment count 2 for a one-segment record",
            spoiled_header([](auto& h) { h.segment_count = 2; }), "relay_invalid_record" },
        { "segment count 0", spoiled_header([](auto& h) { h.segment_count = 0; }),
            "relay_invalid_record" },
        { "record sequence 1 where 0 is due",
            spoiled_header([](auto& h) { h.record_sequence = 1; }), "relay_invalid_record" },
        { "the all-ones record sequence",
            spoiled_header([](auto& h) { h.record_sequence = relay_reserved_record_sequence; }),
            "relay_invalid_record" },
        { "chunk length one short", spoiled_header([](auto& h) { --h.chunk_length; }),
            "relay_invalid_record" },
        { "chunk length one long", spoiled_header([](auto& h) { ++h.chunk_length; }),
            "relay_invalid_record" },
        { "chunk length 0", spoiled_header([](auto& h) { h.chunk_length = 0; }),
            "relay_invalid_record" },
        { "record length beyond the largest record",
            spoiled_header([](auto& h) { h.record_length = relay_maximum_record_bytes + 1; }),
            "relay_invalid_record" },
        { "version 2", spoiled_header([](auto& h) { h.version = 2; }), "relay_invalid_record" },
        { "record class 3", spoiled_header([](auto& h) { h.record_class = 3; }),
            "relay_invalid_record" },
        { "first reserved field set", spoiled_header([](auto& h) { h.reserved_1 = 1; }),
            "relay_invalid_record" },
        { "second reserved field set", spoiled_header([](auto& h) { h.reserved_2 = 0x100; }),
            "relay_invalid_record" },
        { "a chunk one byte shorter than its header says",
            [](Relay_test_peer& peer, Relay_application_channel&) {
                // The header is right for the whole message and agrees with itself: 41 bytes of
                // record and of chunk. The chunk behind it has 40, so the fault shows when the
                // declared length is compared with the bytes present.
                Relay_segment_header const header = peer.segment_header(
                    application_class, 0, static_cast<std::uint32_t>(message.size()));
                peer.send_frame(
                    peer.carrier_frame({ peer.encrypted_segment(header, message.chopped(1)) }));
            },
            "relay_invalid_record" },
        { "a plaintext shorter than a segment header",
            [](Relay_test_peer& peer, Relay_application_channel&) {
                // 23 bytes cannot hold a segment header. The encryption is correct, yet the
                // channel reports this as a failed decryption and not as an invalid record.
                peer.send_frame(peer.carrier_frame({ peer.encrypted(QByteArray(23, '\0')) }));
            },
            "relay_decryption_failed" },
        { "a record's second segment first",
            [](Relay_test_peer& peer, Relay_application_channel&) {
                // Its header is right for index 1, and it is encrypted under the first nonce due.
                // What is wrong is that no record is open for it to continue.
                peer.send_frame(peer.carrier_frame({ segment_of(peer, two_segment_record, 1) }));
            },
            "relay_invalid_record" },
        { "a record's first segment twice",
            [](Relay_test_peer& peer, Relay_application_channel&) {
                // The segment is encrypted twice, not copied, so each has its own nonce and both
                // decrypt. The second is refused because index 1 is due, not because it is a
                // replay.
                QByteArray const first = segment_of(peer, two_segment_record, 0);
                QByteArray const again = segment_of(peer, two_segment_record, 0);
                peer.send_frame(peer.carrier_frame({ first, again }));
            },
            "relay_invalid_record" },
        { "a second segment of another record length",
            [](Relay_test_peer& peer, Relay_application_channel&) {
                QByteArray const first = segment_of(peer, two_segment_record, 0);
                // One byte more still makes two segments, so the second header is valid by itself:
                // its chunk is 2 bytes long where the first segment's record leaves 1. It
                // conflicts just with the record length the first segment declared.
                QByteArray const longer = two_segment_record + 'x';
                peer.send_frame(peer.carrier_frame({ first, segment_of(peer, longer, 1) }));
            },
            "relay_invalid_record" },
        { "a second segment of another record sequence",
            [](Relay_test_peer& peer, Relay_application_channel&) {
                QByteArray const first = segment_of(peer, two_segment_record, 0);
                // Length, index and count all continue the open record; the sequence alone says
                // that the segment belongs to another one.
                QByteArray const second =
                    segment_of(peer, two_segment_record, 1, [](auto& h) { h.record_sequence = 1; });
                peer.send_frame(peer.carrier_frame({ first, second }));
            },
            "relay_invalid_record" },
        { "a new record before the last one is whole",
            [](Relay_test_peer& peer, Relay_application_channel&) {
                // The record waits for its second segment when the next one begins.
                peer.send_frame(peer.carrier_frame({ segment_of(peer, two_segment_record, 0) }));
                // segment_of left the sequence at 0. Without this step the new record would repeat
                // 0 and could be refused for that, instead of for interrupting an unfinished
                // record.
                peer.set_next_record_sequence(1);
                peer.send_record(application_class, message);
            },
            "relay_invalid_record" },
    };
    // The phone is the channel under test because its peer, as desktop, has sent no record during
    // promotion. Its first record is therefore sequence 0, which several cases above count on.
    run_crafted_cases(Relay_role::phone, true, cases);
}

// A frame may hold several segments, but none may follow the one that completes a record. In these
// cases the record in front is whole and correct, and still nothing is delivered: the frame is
// refused before its record is passed on.
TEST(Relay_crafted_segments, a_record_must_end_its_frame)
{
    Crafted_case const cases[] = {
        { "a one-segment record with the next record's segment behind it",
            [](Relay_test_peer& peer, Relay_application_channel&) {
                // Both records are built in order, so nonces and sequences are right throughout;
                // the same two records in a frame each would be accepted.
                QList<QByteArray> segments = peer.record_segments(application_class, message);
                segments += peer.record_segments(application_class, message);
                peer.send_frame(peer.carrier_frame(segments));
            },
            "relay_invalid_record" },
        { "a two-segment record with the next record's segment behind it",
            [](Relay_test_peer& peer, Relay_application_channel&) {
                QList<QByteArray> segments =
                    peer.record_segments(application_class, two_segment_record);
                segments += peer.record_segments(application_class, message);
                peer.send_frame(peer.carrier_frame(segments));
            },
            "relay_invalid_record" },
        { "a whole record and the first segment of the next",
            [](Relay_test_peer& peer, Relay_application_channel&) {
                QList<QByteArray> segments = peer.record_segments(application_class, message);
                // The trailing segment is a correct start of the next record, which shows that
                // even an unfinished successor may not share the frame.
                segments << segment_of(peer, two_segment_record, 0);
                peer.send_frame(peer.carrier_frame(segments));
            },
            "relay_invalid_record" },
        { "bytes after the last declared segment",
            [](Relay_test_peer& peer, Relay_application_channel&) {
                QByteArray frame =
                    peer.carrier_frame(peer.record_segments(application_class, message));
                // The explicit length is needed because the literal starts with a null byte, where
                // a plain append would stop.
                frame.append("\0\1", 2);
                // The header is written again over the longer frame and still declares one
                // segment, leaving the two extra bytes unaccounted for. The fault lies in the
                // frame and not in a record, hence the different reason.
                ASSERT_TRUE(write_relay_carrier_header(
                    frame, Relay_frame_kind::established_carrier, Relay_lane::lane_2, 1));
                peer.send_frame(frame);
            },
            "relay_invalid_frame" },
    };
    run_crafted_cases(Relay_role::phone, true, cases);
}

TEST(Relay_crafted_segments, replayed_skipped_and_reordered_segments_end_the_channel)
{
    // Two counters guard the order. The cipher's nonce moves with each segment, and a mismatch
    // fails decryption; the record sequence is inside the encrypted header, and a mismatch there
    // is an invalid record. A case that delivers 1 has sent a correct record before the bad one.
    Crafted_case const cases[] = {
        { "the same frame twice",
            [](Relay_test_peer& peer, Relay_application_channel&) {
                QByteArray const frame =
                    peer.carrier_frame(peer.record_segments(application_class, message));
                // The first copy is delivered. By the second the receiver's nonce has moved on, so
                // the identical bytes no longer decrypt.
                peer.send_frame(frame);
                peer.send_frame(frame);
            },
            "relay_decryption_failed", 1 },
        { "a nonce used again for the next record",
            [](Relay_test_peer& peer, Relay_application_channel&) {
                peer.send_record(application_class, message);
                // If the first record used nonce n, the sender now stands at n + 1; going back one
                // encrypts the second record under n while the receiver expects n + 1. The record
                // sequence is the right one, so the nonce is the sole fault.
                peer.send_cipher().set_nonce(peer.send_cipher().nonce() - 1);
                peer.send_record(application_class, message);
            },
            "relay_decryption_failed", 1 },
        { "a record sequence used again under a fresh nonce",
            [](Relay_test_peer& peer, Relay_application_channel&) {
                peer.send_record(application_class, message);
                // The counterpart of the case above: the nonce is fresh, so the record decrypts,
                // but it says sequence 0 again where 1 is due.
                peer.set_next_record_sequence(peer.next_record_sequence() - 1);
                peer.send_record(application_class, message);
            },
            "relay_invalid_record", 1 },
        { "a skipped nonce",
            [](Relay_test_peer& peer, Relay_application_channel&) {
                // The receiver does not search ahead: a gap of a single nonce is enough to end the
                // channel, and nothing is delivered.
                peer.send_cipher().set_nonce(peer.send_cipher().nonce() + 1);
                peer.send_record(application_class, message);
            },
            "relay_decryption_failed" },
        { "two frames in the wrong order",
            [](Relay_test_peer& peer, Relay_application_channel&) {
                // Both frames are encrypted in the right order and swapped on sending, so the
                // first to arrive carries the later nonce. The channel ends there and does not
                // hold it back until the other comes.
                QByteArray const first =
                    peer.carrier_frame(peer.record_segments(application_class, message));
                QByteArray const second =
                    peer.carrier_frame(peer.record_segments(application_class, message));
                peer.send_frame(second);
                peer.send_frame(first);
            },
            "relay_decryption_failed" },
        { "a record's two segments in the wrong order",
            [](Relay_test_peer& peer, Relay_application_channel&) {
                QList<QByteArray> const segments =
                    peer.record_segments(application_class, two_segment_record);
                // The same swap inside one frame. The nonces are out of order as well as the
                // indexes, and decryption comes first, so it gives the reason.
                peer.send_frame(peer.carrier_frame({ segments[1], segments[0] }));
            },
            "relay_decryption_failed" },
        // Segments after the first are decrypted where their chunk goes: a spoiled one there
        // fails as any other, in its frame or in a frame of its own.
        { "a record's second segment spoiled",
            [](Relay_test_peer& peer, Relay_application_channel&) {
                QList<QByteArray> segments =
                    peer.record_segments(application_class, two_segment_record);
                segments[1][segments[1].size() / 2] ^= 1;
                peer.send_frame(peer.carrier_frame(segments));
            },
            "relay_decryption_failed" },
        { "a record's second segment with its tag spoiled, in a frame of its own",
            [](Relay_test_peer& peer, Relay_application_channel&) {
                QList<QByteArray> segments =
                    peer.record_segments(application_class, two_segment_record);
                // The last byte of an encrypted segment belongs to its tag, so here the contents
                // are intact and the authentication alone fails.
                segments[1][segments[1].size() - 1] ^= 1;
                // Sending the first segment alone is allowed, so the channel has an open record
                // waiting when the spoiled one arrives in the next frame.
                peer.send_frame(peer.carrier_frame({ segments[0] }));
                peer.send_frame(peer.carrier_frame({ segments[1] }));
            },
            "relay_decryption_failed" },
        { "a record's third segment spoiled",
            [](Relay_test_peer& peer, Relay_application_channel&) {
                // Two full chunks and 7 bytes, so the record has a third segment, at index 2, and
                // two good ones have been taken in before the spoiled one.
                QByteArray const record(2 * relay_maximum_chunk_bytes + 7, 't');
                QList<QByteArray> segments = peer.record_segments(application_class, record);
                segments[2][3] ^= 1;
                peer.send_frame(peer.carrier_frame(segments));
            },
            "relay_decryption_failed" },
    };
    run_crafted_cases(Relay_role::phone, true, cases);
}

// A "KPC1" record of `kind` around `body`, as a correct sender writes it.
QByteArray control_record(std::uint8_t kind, QByteArray const& body = QByteArray(32, '\0'))
{
    // The layout the offsets below refer to: magic at 0 to 3, version at 4, kind at 5, two
    // reserved bytes at 6 and 7, big-endian body length at 8 to 11, body from 12. With a 32-byte
    // body the record has 44 bytes.
    QByteArray record("KPC1");
    record.append(char { 1 }).append(static_cast<char>(kind)).append(2, '\0');
    char length[4];
    // The length comes from the body itself, so a case that wants them to disagree has to patch
    // the finished record.
    qToBigEndian<std::uint32_t>(static_cast<std::uint32_t>(body.size()), length);
    return record.append(length, 4).append(body);
}

constexpr std::uint8_t promotion_request = 1;
constexpr std::uint8_t barrier_request = 2;
constexpr std::uint8_t barrier_ack = 3;
constexpr std::uint8_t peer_close = 4;

// A control record with one byte changed.
QByteArray patched(QByteArray record, qsizetype offset, char value)
{
    // The record came in by value, so the caller's copy stays correct and can be patched again for
    // the next case. The offset must lie inside the record.
    record[offset] = value;
    return record;
}

// Sends the record under correct encryption, class and sequence, so that its contents or its
// timing are all the channel can object to. The record is captured by value because the sending
// runs later.
Send control(QByteArray record)
{
    return [record](Relay_test_peer& peer, Relay_application_channel&) {
        peer.send_record(control_class, record);
    };
}

// The body of a close notice: a first byte, the code, and 30 zero bytes. The phone takes over the
// reason when the first byte is 1, the code is 1, 2 or 3 and the rest is zero.
QByteArray close_body(char first, char code)
{
    QByteArray body(32, '\0');
    body[0] = first;
    body[1] = code;
    return body;
}

TEST(Relay_crafted_controls, bad_control_records_end_the_phone)
{
    QByteArray const ack = control_record(barrier_ack);
    // A correct notice that by itself ends the phone as "superseded". The patched cases start from
    // it, so a check that let the changed byte through would show up as that reason.
    QByteArray const close = control_record(peer_close, close_body(1, 3));
    // Records that are not 44 bytes long are refused as records, before their contents are judged,
    // hence the other reason for 43, 45 and 0 bytes. The length patches work on big-endian bytes:
    // 31 at offset 11 makes 31, and 1 at offset 8 makes 01 00 00 20, which is 2^24 + 32; its low
    // byte is still the right 32.
    Crafted_case const cases[] = {
        { "another magic", control(patched(close, 3, '2')), "relay_invalid_peer_control" },
        { "version 0", control(patched(close, 4, 0)), "relay_invalid_peer_control" },
        { "version 2", control(patched(close, 4, 2)), "relay_invalid_peer_control" },
        { "kind 0", control(patched(close, 5, 0)), "relay_invalid_peer_control" },
        { "kind 5", control(patched(close, 5, 5)), "relay_invalid_peer_control" },
        { "kind 255", control(patched(close, 5, '\xff')), "relay_invalid_peer_control" },
        { "reserved field set", control(patched(close, 7, 1)), "relay_invalid_peer_control" },
        { "body length 31", control(patched(close, 11, 31)), "relay_invalid_peer_control" },
        { "body length 33", control(patched(close, 11, 33)), "relay_invalid_peer_control" },
        { "body length 2^24 + 32", control(patched(close, 8, 1)), "relay_invalid_peer_control" },
        { "a control record of 43 bytes", control(close.chopped(1)), "relay_invalid_record" },
        { "a control record of 45 bytes", control(close + '\0'), "relay_invalid_record" },
        { "an empty control record", control(QByteArray()), "relay_invalid_record" },
        { "a promotion request to the phone", control(control_record(promotion_request)),
            "relay_invalid_peer_control" },
        { "a barrier acknowledgement to the phone", control(ack), "relay_invalid_peer_control" },
        // A desktop's close notice: its reason when well formed, otherwise the plain one.
        { "close notice revoked", control(control_record(peer_close, close_body(1, 1))), "revoked",
            0, "authenticated_peer_close" },
        { "close notice authentication failed",
            control(control_record(peer_close, close_body(1, 2))), "authentication_failed", 0,
            "authenticated_peer_close" },
        { "close notice superseded", control(close), "superseded", 0, "authenticated_peer_close" },
        { "close notice without a code", control(control_record(peer_close, close_body(1, 0))),
            "relay_peer_closed", 0, "authenticated_peer_close" },
        { "close notice of an unknown code", control(control_record(peer_close, close_body(1, 4))),
            "relay_peer_closed", 0, "authenticated_peer_close" },
        { "close notice whose first byte is 0",
            control(control_record(peer_close, close_body(0, 3))), "relay_peer_closed", 0,
            "authenticated_peer_close" },
        { "close notice with a stray byte", control(patched(close, 12 + 20, 1)),
            "relay_peer_closed", 0, "authenticated_peer_close" },
    };
    run_crafted_cases(Relay_role::phone, true, cases);
}

// Waits until the peer has read the desktop's barrier request; its token.
QByteArray requested_barrier(Relay_test_peer& peer, Relay_application_channel& desktop)
{
    // Counted beforehand because the peer, as phone, may have read records already. The desktop
    // must have nothing else to send, or the count would pass the awaited value.
    qsizetype const before = peer.records().size();
    desktop.request_progress_barrier("barrier");
    if (!run_until([&] { return peer.records().size() == before + 1; }))
        return {};
    // Drops the 12 header bytes and leaves the 32-byte token. On a timeout the result above is
    // empty, so callers check the size before they index into it.
    return peer.records().last().bytes.sliced(12);
}

TEST(Relay_crafted_controls, bad_control_records_end_the_desktop)
{
    // The peer is the phone here and may send a promotion request, once, and an acknowledgement
    // for the barrier outstanding. The kinds that belong to the desktop are refused although they
    // are well formed.
    Crafted_case const cases[] = {
        { "a barrier request to the desktop", control(control_record(barrier_request)),
            "relay_invalid_peer_control" },
        { "a close notice to the desktop", control(control_record(peer_close, close_body(1, 3))),
            "relay_invalid_peer_control" },
        { "a second promotion request",
            [](Relay_test_peer& peer, Relay_application_channel&) {
                // Carries the right phone nonce and would have been accepted as the first;
                // promotion has already happened, so it is refused as a repetition.
                peer.send_record(
                    control_class, control_record(promotion_request, peer.phone_nonce()));
            },
            "relay_invalid_peer_control" },
        { "a barrier acknowledgement with no barrier outstanding",
            control(control_record(barrier_ack)), "relay_invalid_peer_control" },
        { "a barrier acknowledgement with another token",
            [](Relay_test_peer& peer, Relay_application_channel& desktop) {
                QByteArray token = requested_barrier(peer, desktop);
                ASSERT_EQ(token.size(), 32);
                // One bit of the last byte differs, so a comparison that stopped before the end of
                // the token would accept it.
                token[31] = static_cast<char>(token[31] ^ 1);
                peer.send_record(control_class, control_record(barrier_ack, token));
            },
            "relay_invalid_peer_control" },
        { "a barrier acknowledged twice",
            [](Relay_test_peer& peer, Relay_application_channel& desktop) {
                QSignalSpy acknowledged(&desktop, &Relay_application_channel::progress_barrier_ack);
                QByteArray const token = requested_barrier(peer, desktop);
                ASSERT_EQ(token.size(), 32);
                peer.send_record(control_class, control_record(barrier_ack, token));
                // Waits until the first acknowledgement has been accepted, so that the end can be
                // put down to the second one. By then no barrier is outstanding, although the
                // token was right.
                ASSERT_TRUE(run_until([&] { return acknowledged.size() == 1; }));
                peer.send_record(control_class, control_record(barrier_ack, token));
            },
            "relay_invalid_peer_control" },
    };
    run_crafted_cases(Relay_role::desktop, true, cases);
}

TEST(Relay_crafted_controls, before_promotion_the_desktop_takes_only_the_promotion_request)
{
    // Running unpromoted also keeps the peer from sending its own promotion request, so what a
    // case sends is the first record the desktop sees. Before promotion that must be a promotion
    // request of sequence 0 with the nonce this phone used in the handshake.
    Crafted_case const cases[] = {
        { "an application record first",
            [](Relay_test_peer& peer, Relay_application_channel&) {
                peer.send_record(application_class, message);
            },
            "relay_invalid_record" },
        { "a promotion request for another phone nonce",
            control(control_record(promotion_request, QByteArray(32, '\x5c'))),
            "relay_invalid_peer_control" },
        { "a promotion request of record sequence 1",
            [](Relay_test_peer& peer, Relay_application_channel&) {
                // The request is correct in itself, but 0 is due, since the peer has sent nothing
                // yet. It is refused as a record before its contents matter.
                peer.set_next_record_sequence(1);
                peer.send_record(
                    control_class, control_record(promotion_request, peer.phone_nonce()));
            },
            "relay_invalid_record" },
        { "a spoiled promotion request",
            [](Relay_test_peer& peer, Relay_application_channel&) {
                // Changes the first letter of the magic from K to k, so the magic must match in
                // case too.
                peer.send_record(control_class,
                    patched(control_record(promotion_request, peer.phone_nonce()), 0, 'k'));
            },
            "relay_invalid_peer_control" },
        { "a barrier acknowledgement first", control(control_record(barrier_ack)),
            "relay_invalid_peer_control" },
        { "a second record after the promotion request",
            [](Relay_test_peer& peer, Relay_application_channel& desktop) {
                QSignalSpy requested(&desktop, &Relay_application_channel::promotion_requested);
                peer.send_record(
                    control_class, control_record(promotion_request, peer.phone_nonce()));
                // Waits until the desktop has accepted the request. Nothing is connected to
                // promote the route, so it stays between request and promotion.
                ASSERT_TRUE(run_until([&] { return requested.size() == 1; }));
                // The same acknowledgement after promotion ends with relay_invalid_peer_control;
                // here no record at all is due, hence relay_invalid_record.
                peer.send_record(control_class, control_record(barrier_ack));
            },
            "relay_invalid_record" },
    };
    run_crafted_cases(Relay_role::desktop, false, cases);
}

TEST(Relay_crafted_controls, before_promotion_the_phone_takes_no_record)
{
    // The route is held unpromoted although the phone has asked: connect_peer returns once the
    // peer has read that request. Class and contents make no difference here, so both cases have
    // the same reason.
    Crafted_case const cases[] = {
        { "an application record",
            [](Relay_test_peer& peer, Relay_application_channel&) {
                peer.send_record(application_class, message);
            },
            "relay_invalid_record" },
        { "a barrier request", control(control_record(barrier_request)), "relay_invalid_record" },
    };
    run_crafted_cases(Relay_role::phone, false, cases);
}

// The peer's own records, built right, are what both channels take: the tables above differ
// from these in one respect each.
TEST(Relay_test_peer_route, records_the_peer_builds_right_are_delivered)
{
    testing::Relay_route route;
    ASSERT_TRUE(route.connect_peer(Relay_role::phone));
    Relay_test_peer& peer = *route.peer;
    Relay_application_channel& phone = *route.phone;
    QSignalSpy delivered(&phone, &Relay_application_channel::application_message);
    QSignalSpy activity(&phone, &Relay_application_channel::authenticated_peer_activity);
    QSignalSpy closed(&phone, &Relay_application_channel::closed);
    // Chunks of full, full and 1 byte. The 'u' is the first byte of the second chunk, so swapping
    // the first two chunks would change the message; with one repeated letter it would go
    // unnoticed.
    QByteArray three_segments(2 * relay_maximum_chunk_bytes + 1, 't');
    three_segments[relay_maximum_chunk_bytes] = 'u';

    peer.send_record(application_class, message);
    peer.send_record(application_class, three_segments);
    // An empty message is valid: it travels as one segment with an empty chunk and is delivered
    // like the others.
    peer.send_record(application_class, QByteArray());
    // A record's first segment may end its frame; its last must.
    QList<QByteArray> const halves = peer.record_segments(application_class, two_segment_record);
    peer.send_frame(peer.carrier_frame({ halves[0] }));
    peer.send_frame(peer.carrier_frame({ halves[1] }));
    // Also stops on a close, so that a refused record fails at once with its reason and not by a
    // timeout.
    ASSERT_TRUE(run_until([&] { return delivered.size() == 4 || !closed.isEmpty(); }));
    ASSERT_TRUE(closed.isEmpty()) << first_reason(closed).toStdString();
    EXPECT_EQ(delivered[0][0].toByteArray(), message);
    EXPECT_EQ(delivered[1][0].toByteArray(), three_segments);
    EXPECT_TRUE(delivered[2][0].toByteArray().isEmpty());
    EXPECT_EQ(delivered[3][0].toByteArray(), two_segment_record);
    // Activity is counted per segment and not per message: one for the short message, three for
    // the long one, one for the empty one and two for the split one, 7 in all for 4 messages.
    EXPECT_EQ(activity.size(), 1 + 3 + 1 + 2);

    ASSERT_TRUE(phone.send_application_message(three_segments));
    // The first record the peer read is the phone's promotion request, so the message is the
    // second, at index 1.
    ASSERT_TRUE(run_until([&] { return peer.records().size() == 2; }));
    EXPECT_EQ(peer.records()[1].bytes, three_segments);
    EXPECT_TRUE(peer.violations().isEmpty()) << peer.violations().join(u'\n').toStdString();
    drop_route(route);
}

TEST(Relay_test_peer_route, a_peer_phone_is_promoted_and_answers_a_barrier)
{
    testing::Relay_route route;
    ASSERT_TRUE(route.connect_peer(Relay_role::desktop));
    Relay_test_peer& peer = *route.peer;
    Relay_application_channel& desktop = *route.desktop;
    QSignalSpy delivered(&desktop, &Relay_application_channel::application_message);
    QSignalSpy acknowledged(&desktop, &Relay_application_channel::progress_barrier_ack);

    // Sent ahead of the acknowledgement on the same route. Records are taken in order, so once the
    // barrier is acknowledged this message must have been delivered, and no separate wait is
    // needed.
    peer.send_record(application_class, message);
    QByteArray const token = requested_barrier(peer, desktop);
    ASSERT_EQ(token.size(), 32);
    peer.send_record(control_class, control_record(barrier_ack, token));
    ASSERT_TRUE(run_until([&] { return acknowledged.size() == 1; }));
    // The signal gives back the name passed to request_progress_barrier, not the token that went
    // to the peer; the channel itself links the two.
    EXPECT_EQ(acknowledged[0][0].toByteArray(), QByteArray("barrier"));
    ASSERT_EQ(delivered.size(), 1);
    EXPECT_EQ(delivered[0][0].toByteArray(), message);
    EXPECT_TRUE(desktop.can_send());
    EXPECT_TRUE(peer.violations().isEmpty()) << peer.violations().join(u'\n').toStdString();
    drop_route(route);
}

// A grant the stand-in sends for the phone's outstanding request, changed as a case says.
struct Credit_case {
    char const* what;
    qsizetype message_size; // up to 65,482 bytes lane 2, above lane 1
    // Starts from a copy of the phone's own request, so leaving it unchanged makes the exact
    // grant, with the right lane and sequence.
    std::function<void(Relay_credit_frame&)> change;
    bool accepted = false; // else the channel ends with "relay_service_sequence"
};

constexpr qsizetype lane_2_message = 100;
// One byte above what lane 2 takes, so it is the smallest message to use lane 1.
constexpr qsizetype lane_1_message = 65'483;

TEST(Relay_crafted_credit, grants_beyond_the_request_or_the_lane_end_the_channel)
{
    // A grant may exceed what was asked for, up to the lane's maximum: 65,536 bytes and 16 frames
    // for lane 2, 50,364,570 bytes and 128 frames for lane 1. The cases stand on both sides of
    // these limits, for instance 16 frames accepted and 17 refused. The values with the top bit
    // set would be negative in a signed 32-bit comparison and pass below a maximum.
    Credit_case const cases[] = {
        { "the exact grant", lane_2_message, [](auto&) {}, true },
        { "lane 2's maximum", lane_2_message,
            [](auto& g) {
                g.bytes = 65'536;
                g.frames = 16;
            },
            true },
        { "lane 1's maximum", lane_1_message,
            [](auto& g) {
                g.bytes = 50'364'570;
                g.frames = 128;
            },
            true },
        { "lane 0", lane_2_message, [](auto& g) { g.lane = 0; } },
        { "lane 3", lane_2_message, [](auto& g) { g.lane = 3; } },
        { "for the other lane", lane_2_message, [](auto& g) { g.lane = 1; } },
        { "lane 2 for lane 1's request", lane_1_message, [](auto& g) { g.lane = 2; } },
        { "version 0", lane_2_message, [](auto& g) { g.version = 0; } },
        { "version 2", lane_2_message, [](auto& g) { g.version = 2; } },
        { "first reserved field set", lane_2_message, [](auto& g) { g.reserved_1 = 1; } },
        { "second reserved field set", lane_2_message, [](auto& g) { g.reserved_2 = 0x8000; } },
        { "request sequence 0", lane_2_message, [](auto& g) { g.request_sequence = 0; } },
        { "the next request sequence", lane_2_message, [](auto& g) { ++g.request_sequence; } },
        { "no bytes", lane_2_message, [](auto& g) { g.bytes = 0; } },
        { "no frames", lane_2_message, [](auto& g) { g.frames = 0; } },
        { "one byte beyond lane 2", lane_2_message, [](auto& g) { g.bytes = 65'537; } },
        { "one frame beyond lane 2", lane_2_message, [](auto& g) { g.frames = 17; } },
        { "bytes with the top bit set", lane_2_message, [](auto& g) { g.bytes = 0x8000'0000u; } },
        { "every bit of the bytes set", lane_2_message, [](auto& g) { g.bytes = 0xffff'ffffu; } },
        { "every bit of the frames set", lane_2_message, [](auto& g) { g.frames = 0xffff; } },
        { "one byte beyond lane 1", lane_1_message, [](auto& g) { g.bytes = 50'364'571; } },
        { "one frame beyond lane 1", lane_1_message, [](auto& g) { g.frames = 129; } },
        { "every bit of lane 1's bytes set", lane_1_message,
            [](auto& g) { g.bytes = 0xffff'ffffu; } },
        { "every bit of lane 1's frames set", lane_1_message, [](auto& g) { g.frames = 0xffff; } },
    };
    for (Credit_case const& c : cases) {
        SCOPED_TRACE(c.what);
        Relay_close_log_capture const log;
        testing::Relay_route route;
        // Exact grants through the handshake, then none: the request waits for the case's.
        route.relay.set_grant_policy(Relay_grant_policy::exact);
        ASSERT_TRUE(route.connect_peer(Relay_role::phone));
        route.relay.set_grant_policy(Relay_grant_policy::held);
        Relay_application_channel& phone = *route.phone;
        QSignalSpy closed(&phone, &Relay_application_channel::closed);
        QList<Relay_credit_frame> const& requests = route.relay.credit_requests(Relay_role::phone);
        // The handshake and the promotion request may have asked for credit already, so the new
        // request is recognised by the count rising by one.
        qsizetype const before = requests.size();
        qsizetype const records_before = route.peer->records().size(); // the promotion request
        QByteArray const sent(c.message_size, 'c');

        // True means that the message was taken, not that it was sent: with grants held it waits
        // in the channel for credit.
        ASSERT_TRUE(phone.send_application_message(sent));
        ASSERT_TRUE(run_until([&] { return requests.size() == before + 1; }));
        Relay_credit_frame grant = requests.last();
        c.change(grant);
        route.relay.send_frame(
            Relay_role::phone, encode_relay_credit_frame(Relay_frame_kind::credit_grant, grant));
        if (c.accepted) {
            // The message reaching the peer shows that the grant was really used, not merely
            // tolerated.
            ASSERT_TRUE(
                run_until([&] { return route.peer->records().size() == records_before + 1; }));
            EXPECT_EQ(route.peer->records().last().bytes, sent);
            EXPECT_TRUE(closed.isEmpty());
            EXPECT_TRUE(phone.can_send());
        } else {
            ASSERT_TRUE(run_until([&] { return closed.size() == 1; }));
            EXPECT_EQ(first_reason(closed), QStringLiteral("relay_service_sequence"));
            ASSERT_EQ(log.lines().size(), 1);
            EXPECT_TRUE(log.lines()[0].contains(u"origin=channel cause=relay_service_sequence"));
            // The waiting message must not have gone out on the strength of a refused grant.
            EXPECT_EQ(route.peer->records().size(), records_before);
        }
        drop_route(route);
    }
}

// Disabled: over TLS the websocket counts as still to write only what it has not encrypted
// yet, and it encrypts whatever it is given at once, so the channel never sees this backlog and
// its write timer stops at the first progress. Enable once the channel measures what has yet to
// leave on the wire.
TEST(Relay_write_timeout, writes_that_make_no_progress_end_the_channel)
{
    Relay_close_log_capture const log;
    testing::Relay_route route;
    // Has to come before connect_both, which picks the desktop's URL; a pipe made later would not
    // be in its path.
    testing::Tcp_link_pipe& pipe = route.pipe_link_of(Relay_role::desktop);
    ASSERT_TRUE(pipe.listening());
    // Long enough that a loaded machine never trips it while the link still moves.
    route.desktop_settings.inactivity_timeout_ms = 5'000;
    ASSERT_TRUE(route.connect_both());
    QSignalSpy closed(route.desktop.get(), &Relay_application_channel::closed);
    QSignalSpy at_phone(route.phone.get(), &Relay_application_channel::application_message);
    // The first lane-1 message leaves lane-1 credit for the large one, whose own request could
    // not get past the stalled pipe.
    ASSERT_TRUE(route.desktop->send_application_message(QByteArray(lane_1_message, 'a')));
    ASSERT_TRUE(run_until([&] { return at_phone.size() == 1; }));

    pipe.stall();
    // With the first message this makes 32,065,483 bytes, below lane 1's maximum of 50,364,570, so
    // one full grant can cover both.
    ASSERT_TRUE(route.desktop->send_application_message(QByteArray(32'000'000, 'b')));
    ASSERT_TRUE(run_until([&] { return closed.size() == 1; }));
    EXPECT_EQ(first_reason(closed), QStringLiteral("relay_write_timeout"));
    EXPECT_EQ(at_phone.size(), 1);
    QStringList const lines = log.lines();
    ASSERT_FALSE(lines.isEmpty());
    EXPECT_TRUE(lines[0].contains(u"origin=write_inactivity_timer cause=relay_write_timeout"))
        << lines[0].toStdString();
    route.phone.reset();
    route.desktop.reset();
    testing::delete_deferred_objects();
}

TEST(Relay_write_timeout, a_barrier_is_sent_once_its_bytes_left_not_when_they_were_encrypted)
{
    testing::Relay_route route;
    testing::Tcp_link_pipe& pipe = route.pipe_link_of(Relay_role::desktop);
    ASSERT_TRUE(pipe.listening());
    ASSERT_TRUE(route.connect_both());
    // Follows the barrier leaving the desktop, not its acknowledgement, so the phone's answer
    // plays no part in the timing.
    QSignalSpy sent(route.desktop.get(), &Relay_application_channel::progress_barrier_sent);
    QSignalSpy at_phone(route.phone.get(), &Relay_application_channel::application_message);
    ASSERT_TRUE(route.desktop->send_application_message(QByteArray(lane_1_message, 'a')));
    // The link must still move here: the first message obtains lane-1 credit that the large one
    // can then use without a new grant through the stalled pipe.
    ASSERT_TRUE(run_until([&] { return at_phone.size() == 1; }));

    pipe.stall();
    ASSERT_TRUE(route.desktop->send_application_message(QByteArray(8'000'000, 'b')));
    // Requested while the large message is still queued, so the barrier has to wait its turn
    // behind those 8,000,000 bytes.
    route.desktop->request_progress_barrier("after the large one");
    // Encrypting takes no time at all; the stalled link must keep the barrier unsent meanwhile.
    QTest::qWait(500);
    EXPECT_TRUE(sent.isEmpty());

    pipe.resume();
    // Nothing but the pipe has changed since the check above, so the signal coming now ties it to
    // the bytes having left.
    ASSERT_TRUE(run_until([&] { return sent.size() == 1; }));
    EXPECT_EQ(sent[0][0].toByteArray(), QByteArray("after the large one"));
    ASSERT_TRUE(run_until([&] { return at_phone.size() == 2; }));
    route.phone.reset();
    route.desktop.reset();
    testing::delete_deferred_objects();
}

} // namespace
} // namespace corvantic::companion
