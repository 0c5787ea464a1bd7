/*
 * Runs a phone and a desktop channel against each other through a test relay and checks how
 * records are paid for, cut up, delivered and refused. A sender needs a credit grant from the
 * relay before a record leaves, so many tests switch the relay to holding requests, inspect them,
 * then release the grants by hand. Effects that cross the relay are awaited with run_until, while
 * refusals made locally are checked straight after the call. The reentrance tests at the end
 * destroy or re-enter the receiving channel from inside its own signals.
 */
#include "companion/channels/relay/relay_application_channel.h"
#include "companion/channels/relay/relay_frames.h"
#include "companion/channels/relay/relay_wire_size.h"
#include "relay_channel_test_support.h"

#include <QSignalSpy>
#include <QWebSocket>

#include <gtest/gtest.h>

namespace corvantic::companion {
namespace {

using testing::first_reason;
using testing::Relay_grant_policy;
using testing::run_until;

// 41 bytes long, so it fits one segment and costs 12 + 2 + 41 + 40 = 95 bytes on the wire, which
// puts it on lane 2.
QByteArray const small_message = R"({"type":"event","name":"session.updated"})";

// Both ends ready, every grant exactly what was asked, so no allowance is left over.
class Relay_records : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The policy has to be set before connecting, because connecting already makes the phone
        // ask for credit and those first requests must be granted exactly too.
        ASSERT_TRUE(route.relay.listening());
        route.relay.set_grant_policy(Relay_grant_policy::exact);
        ASSERT_TRUE(route.connect_both());
    }
    void TearDown() override
    {
        // The channels go first, while the relay inside the route still exists, and objects queued
        // for deletion are then cleared so that nothing carries over into the next test. A test
        // may already have emptied the phone pointer, in which case the reset does nothing.
        route.phone.reset();
        route.desktop.reset();
        testing::delete_deferred_objects();
    }

    // Returns a reference to the relay's growing list, so repeated calls inside run_until see new
    // requests. Copy an element before the event loop runs again if it must be kept.
    [[nodiscard]] QList<Relay_credit_frame> const& phone_requests() const
    {
        return route.relay.credit_requests(Relay_role::phone);
    }

    testing::Relay_route route;
};

TEST_F(Relay_records, a_message_without_credit_asks_for_exactly_its_wire_size)
{
    route.relay.set_grant_policy(Relay_grant_policy::held);
    QSignalSpy at_desktop(route.desktop.get(), &Relay_application_channel::application_message);
    // Connecting has already used credit, so tests count from here instead of from zero. The check
    // for at least one entry also guards first() and the index before - 1 below.
    qsizetype const before = phone_requests().size();
    ASSERT_GE(before, 1);
    EXPECT_EQ(phone_requests().first().request_sequence, 1u);

    ASSERT_TRUE(route.phone->send_application_message(small_message));
    ASSERT_TRUE(route.phone->send_application_message(small_message + " second"));
    // Two messages were queued but one request appears: the second message asks for nothing until
    // the first has its grant.
    ASSERT_TRUE(run_until([&] { return phone_requests().size() == before + 1; }));
    Relay_credit_frame const request = phone_requests().last();
    EXPECT_EQ(request.lane, 2);
    // Request numbers carry on from those used while connecting; they don't restart for
    // application messages.
    EXPECT_EQ(request.request_sequence, phone_requests()[before - 1].request_sequence + 1);
    EXPECT_EQ(request.bytes, relay_record_wire_size(small_message.size())->bytes);
    EXPECT_EQ(request.frames, 1);

    // The grant sends the first; the second asks again, from nothing left over.
    route.relay.grant_held_requests();
    // A grant larger than the 95 bytes asked for could also have paid for part of the second
    // message. Seeing a further request proves that the first message used its grant up.
    ASSERT_TRUE(run_until([&] { return at_desktop.size() == 1; }));
    ASSERT_TRUE(run_until([&] { return phone_requests().size() == before + 2; }));
    route.relay.grant_held_requests();
    ASSERT_TRUE(run_until([&] { return at_desktop.size() == 2; }));
    EXPECT_EQ(at_desktop[0][0].toByteArray(), small_message);
    EXPECT_EQ(at_desktop[1][0].toByteArray(), small_message + " second");
}

TEST_F(Relay_records, messages_up_to_65482_bytes_take_lane_2_and_larger_ones_lane_1)
{
    route.relay.set_grant_policy(Relay_grant_policy::held);
    qsizetype const before = phone_requests().size();
    // The lane changes where the wire size passes 65,536: 12 + 2 + 65,482 + 40 is exactly that,
    // and one more byte of message tips it over. Both messages still fit a single segment, so the
    // segment count is not what decides the lane.
    ASSERT_TRUE(route.phone->send_application_message(QByteArray(65'482, 'a')));
    ASSERT_TRUE(route.phone->send_application_message(QByteArray(65'483, 'b')));
    ASSERT_TRUE(run_until([&] { return phone_requests().size() == before + 1; }));
    // The second waits behind the first in its queue.
    route.relay.grant_held_requests();
    ASSERT_TRUE(run_until([&] { return phone_requests().size() == before + 2; }));
    EXPECT_EQ(phone_requests()[before].lane, 2);
    EXPECT_EQ(phone_requests()[before].bytes, 65'536u);
    EXPECT_EQ(phone_requests()[before + 1].lane, 1);
    EXPECT_EQ(phone_requests()[before + 1].bytes, 65'537u); // 12 + 2 + 65,483 + 40
}

TEST_F(Relay_records, a_message_beyond_the_record_limit_ends_the_channel)
{
    QSignalSpy closed(route.phone.get(), &Relay_application_channel::closed);
    // One byte above the 50,331,648-byte limit. The refusal and the closed signal both come within
    // the call, so no event loop is needed before reading the reason.
    EXPECT_FALSE(route.phone->send_application_message(QByteArray(50'331'649, 'x')));
    EXPECT_EQ(first_reason(closed), QStringLiteral("relay_record_limit"));
}

TEST_F(Relay_records, the_257th_queued_record_ends_the_channel)
{
    // Held grants keep every message in the queue, and the loop never runs events, so the queue
    // can't drain while it is being filled.
    route.relay.set_grant_policy(Relay_grant_policy::held);
    QSignalSpy closed(route.phone.get(), &Relay_application_channel::closed);
    for (int i = 0; i < 256; ++i)
        ASSERT_TRUE(route.phone->send_application_message(small_message)) << i;
    // Checked before the next send to show that a queue of exactly 256 is still allowed; only the
    // one after it closes the channel.
    EXPECT_TRUE(closed.isEmpty());
    EXPECT_FALSE(route.phone->send_application_message(small_message));
    EXPECT_EQ(first_reason(closed), QStringLiteral("relay_send_limit"));
}

TEST_F(Relay_records, a_short_grant_ends_the_channel_and_a_repeated_one_is_ignored)
{
    route.relay.set_grant_policy(Relay_grant_policy::held);
    QSignalSpy closed(route.phone.get(), &Relay_application_channel::closed);
    QSignalSpy at_desktop(route.desktop.get(), &Relay_application_channel::application_message);
    qsizetype const before = phone_requests().size();
    ASSERT_TRUE(route.phone->send_application_message(small_message));
    ASSERT_TRUE(run_until([&] { return phone_requests().size() == before + 1; }));
    // The grant echoes the phone's own request, with the same lane, sequence, bytes and frames,
    // and only the frame kind differs. Building it here lets the test send it twice and later
    // alter it.
    QByteArray const grant =
        encode_relay_credit_frame(Relay_frame_kind::credit_grant, phone_requests().last());
    route.relay.send_frame(Relay_role::phone, grant);
    route.relay.send_frame(Relay_role::phone, grant);
    ASSERT_TRUE(run_until([&] { return at_desktop.size() == 1; }));
    EXPECT_TRUE(closed.isEmpty());

    // A new request is needed because the earlier one is already settled: a grant repeating it
    // would be ignored, not judged for its size.
    ASSERT_TRUE(route.phone->send_application_message(small_message));
    ASSERT_TRUE(run_until([&] { return phone_requests().size() == before + 2; }));
    Relay_credit_frame short_grant = phone_requests().last();
    // One byte less than was asked, 94 instead of 95. The sequence still matches the open request,
    // so the amount alone makes the grant wrong.
    --short_grant.bytes;
    route.relay.send_frame(
        Relay_role::phone, encode_relay_credit_frame(Relay_frame_kind::credit_grant, short_grant));
    ASSERT_TRUE(run_until([&] { return closed.size() == 1; }));
    EXPECT_EQ(first_reason(closed), QStringLiteral("relay_service_sequence"));
}

TEST_F(Relay_records, a_record_of_three_segments_shows_activity_three_times)
{
    QSignalSpy activity(route.phone.get(), &Relay_application_channel::authenticated_peer_activity);
    QSignalSpy at_phone(route.phone.get(), &Relay_application_channel::application_message);
    // 130,991 bytes split into chunks of 65,495, 65,495 and 1. The 'n' is the first byte of the
    // second chunk, so a chunk put in the wrong place changes the result.
    QByteArray message(2 * 65'495 + 1, 'm');
    message[65'495] = 'n';
    ASSERT_TRUE(route.desktop->send_application_message(message));
    ASSERT_TRUE(run_until([&] { return at_phone.size() == 1; }));
    // Activity is reported for each segment that arrives, not for each message, so a long record
    // shows the peer is alive before it is complete.
    EXPECT_EQ(activity.size(), 3);
    EXPECT_EQ(at_phone[0][0].toByteArray(), message);
}

// Every segment after a record's first is decrypted where its chunk goes, its header lying over
// the end of the chunk before for the while; over many segments and frames every byte arrives.
TEST_F(Relay_records, a_record_over_several_frames_arrives_byte_for_byte)
{
    QSignalSpy at_phone(route.phone.get(), &Relay_application_channel::application_message);
    // 1,310,221 bytes make 21 segments, the last with 321 bytes. The i / 65,495 term shifts the
    // pattern at each chunk: chunk 0 starts with 0, chunk 1 with 6, chunk 2 with 12, so swapped or
    // misplaced chunks can't compare equal.
    QByteArray message(20 * 65'495 + 321, '\0');
    for (qsizetype i = 0; i < message.size(); ++i)
        message[i] = static_cast<char>((i * 131 + i / 65'495) & 0xFF);
    // Exactly two full chunks with no remainder, sent right behind the long record to show that
    // nothing of the first leaks into the second.
    QByteArray const short_one(2 * 65'495, 's');
    ASSERT_TRUE(route.desktop->send_application_message(message));
    ASSERT_TRUE(route.desktop->send_application_message(short_one));
    ASSERT_TRUE(run_until([&] { return at_phone.size() == 2; }));
    EXPECT_EQ(at_phone[0][0].toByteArray(), message);
    EXPECT_EQ(at_phone[1][0].toByteArray(), short_one);
}

TEST_F(Relay_records, a_publication_waits_for_lane_1_credit)
{
    QSignalSpy writable(route.desktop.get(), &Relay_application_channel::publication_writable);
    QSignalSpy at_phone(route.phone.get(), &Relay_application_channel::application_message);
    QByteArray const publication(100'000, 'p');
    // A publication is not queued like an ordinary message: the caller asks first, gets false
    // while credit is lacking, and waits for publication_writable before asking again. At 100,000
    // bytes it needs two segments and so lane 1.
    EXPECT_FALSE(route.desktop->can_send_publication(publication.size()));
    ASSERT_TRUE(run_until([&] { return writable.size() >= 1; }));
    ASSERT_TRUE(route.desktop->can_send_publication(publication.size()));
    ASSERT_TRUE(route.desktop->send_publication_message(publication));
    ASSERT_TRUE(run_until([&] { return at_phone.size() == 1; }));
    EXPECT_EQ(at_phone[0][0].toByteArray(), publication);
    // Over the record limit by one byte, so the answer is false whatever credit there is.
    EXPECT_FALSE(route.desktop->can_send_publication(50'331'649));
}

// Each case builds its own route, since a misuse ends the channel and leaves it useless for the
// next case. That is why this is a plain test that repeats the fixture's cleanup itself.
TEST(Relay_barriers, misused_barriers_end_the_channel)
{
    struct Case {
        char const* what;
        bool desktop;
        // Requested one after another on the same channel; only the case for an outstanding
        // barrier needs two.
        QList<QByteArray> nonces;
    };
    Case const cases[] = {
        { "a nonce of 126 bytes", true, { QByteArray(126, 'n') } },
        { "an empty nonce", true, { QByteArray() } },
        { "a barrier already outstanding", true, { "first", "second" } },
        { "a barrier asked of the phone", false, { "phone" } },
    };
    for (Case const& c : cases) {
        testing::Relay_route route;
        ASSERT_TRUE(route.connect_both()) << c.what;
        Relay_application_channel& channel = c.desktop ? *route.desktop : *route.phone;
        QSignalSpy closed(&channel, &Relay_application_channel::closed);
        // No events run between the requests, so the first barrier can't be acknowledged before
        // the second is asked for.
        for (QByteArray const& nonce : c.nonces)
            channel.request_progress_barrier(nonce);
        EXPECT_EQ(first_reason(closed), QStringLiteral("relay_invalid_progress_barrier"))
            << c.what;
        route.phone.reset();
        route.desktop.reset();
        testing::delete_deferred_objects();
    }
}

// Adds nothing to the fixture; deriving from it gives these tests a suite name of their own with
// the same setup and cleanup.
class Relay_reentrance : public Relay_records { };

TEST_F(Relay_reentrance, a_slot_may_destroy_the_channel_that_delivered_a_message)
{
    QSignalSpy desktop_closed(route.desktop.get(), &Relay_application_channel::closed);
    // The channel is deleted while it is still emitting, so after emitting a message it must not
    // touch its own members again. Two messages are sent so that more input may be on its way when
    // the phone disappears.
    QObject::connect(route.phone.get(), &Relay_application_channel::application_message,
        route.phone.get(), [this] { route.phone.reset(); });
    ASSERT_TRUE(route.desktop->send_application_message(small_message));
    ASSERT_TRUE(route.desktop->send_application_message(small_message));
    ASSERT_TRUE(run_until([&] { return route.phone == nullptr; }));
    ASSERT_TRUE(run_until([&] { return desktop_closed.size() == 1; }));
}

TEST_F(Relay_reentrance, a_slot_may_destroy_the_channel_on_closed)
{
    // The same rule applies to closed: it may be the last thing the channel does, because the slot
    // can delete it before the emit returns.
    QObject::connect(route.phone.get(), &Relay_application_channel::closed, route.phone.get(),
        [this] { route.phone.reset(); });
    route.desktop->close(QStringLiteral("revoked"));
    ASSERT_TRUE(run_until([&] { return route.phone == nullptr; }));
}

TEST_F(Relay_reentrance, a_frame_delivered_inside_a_slot_ends_the_channel)
{
    QSignalSpy closed(route.phone.get(), &Relay_application_channel::closed);
    // Relies on the channel owning its socket as a QObject child; the assertion stops the test if
    // that changes.
    auto* const socket = route.phone->findChild<QWebSocket*>();
    ASSERT_NE(socket, nullptr);
    QObject::connect(route.phone.get(), &Relay_application_channel::application_message,
        route.phone.get(), [socket](QByteArray const& message) {
            // As if the socket handed over its next message from inside this slot.
            Q_EMIT socket->binaryMessageReceived(message);
        });
    ASSERT_TRUE(route.desktop->send_application_message(small_message));
    ASSERT_TRUE(run_until([&] { return closed.size() == 1; }));
    // The payload is plain message text and not a relay frame, yet the reason names the
    // reentrance, so the nested call is refused before its content is judged.
    EXPECT_EQ(first_reason(closed), QStringLiteral("relay_reentrant_receive"));
}

} // namespace
} // namespace corvantic::companion
