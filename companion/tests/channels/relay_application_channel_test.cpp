/*
 * Runs a phone channel and a desktop channel against a relay service inside the test process and
 * checks what each end signals. A test opens the ends through `route`, puts signal spies on them,
 * acts, and turns the event loop with run_until() until the expected signals have come; it then
 * compares messages, close reasons and the relay's own records. The later fixtures build on the
 * first and steer when the relay grants credit, so that a close can be caught while its notice
 * still waits. Other tests tamper with the key, the settings or the frames and expect one exact
 * close reason.
 */
#include "companion/channels/relay/relay_application_channel.h"
#include "companion/channels/relay/relay_frames.h"
#include "companion/channels/relay/relay_websocket.h"
#include "relay_channel_test_support.h"

#include <QPointer>
#include <QSignalSpy>
#include <QWebSocket>

#include <gtest/gtest.h>

#include <ostream>

namespace corvantic::companion {
namespace {

using testing::Relay_close_log_capture;
using testing::Relay_grant_policy;
using testing::relay_test_pre_shared_key;
using testing::relay_test_settings;
using testing::run_until;

QByteArray const small_message = R"({"type":"request","request_id":"1"})";

// Gives the reason carried by the first closed signal, or a null string when there was none, so a
// comparison fails instead of reading past an empty list.
QString closed_reason(QSignalSpy const& closed)
{
    return closed.isEmpty() ? QString() : closed.first().first().toString();
}

// The product alone repeats every 256 bytes; the quotient shifts the pattern by one after each
// 65,495 bytes, so blocks that were swapped or sent twice do not compare equal by chance. Byte 1
// is 131 and byte 2 is 262 & 0xff = 6; byte 65,495 is 5 + 1 = 6.
QByteArray patterned_bytes(qsizetype size)
{
    QByteArray bytes(size, '\0');
    for (qsizetype i = 0; i < size; ++i)
        bytes[i] = static_cast<char>((i * 131 + i / 65'495) & 0xff);
    return bytes;
}

// Holds the relay and both channels for one test. A relay that could not listen fails the test in
// SetUp(), before a channel is opened.
class Relay_channels : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(route.relay.listening()); }
    void TearDown() override
    {
        // The channels go first and the objects left for deferred deletion after them, all while
        // the relay in `route` still exists.
        route.phone.reset();
        route.desktop.reset();
        testing::delete_deferred_objects();
    }

    testing::Relay_route route;
};

TEST_F(Relay_channels, both_ends_reach_application_ready_through_the_service)
{
    auto& relay = route.relay;
    route.desktop = route.open(Relay_role::desktop);
    QSignalSpy admitted(route.desktop.get(), &Relay_application_channel::desktop_admitted);
    QSignalSpy desktop_started(
        route.desktop.get(), &Relay_application_channel::peer_handshake_started);
    QSignalSpy promotion(route.desktop.get(), &Relay_application_channel::promotion_requested);
    QSignalSpy desktop_ready(route.desktop.get(), &Relay_application_channel::application_ready);
    // The relay promotes the route as soon as the desktop asks for it; without this connection
    // neither end would become ready in this test.
    QObject::connect(route.desktop.get(), &Relay_application_channel::promotion_requested, &relay,
        &testing::Relay_service_stand_in::promote);
    // The desktop is admitted before the phone is opened, so the phone finds its peer at the
    // relay.
    ASSERT_TRUE(run_until([&] { return admitted.size() == 1; }));
    EXPECT_EQ(admitted[0][0].toByteArray(), relay.desktop_nonce());

    route.phone = route.open(Relay_role::phone);
    QSignalSpy phone_started(route.phone.get(), &Relay_application_channel::peer_handshake_started);
    QSignalSpy phone_ready(route.phone.get(), &Relay_application_channel::application_ready);
    ASSERT_TRUE(run_until([&] { return desktop_ready.size() == 1 && phone_ready.size() == 1; }));

    EXPECT_TRUE(relay.violations().isEmpty()) << relay.violations().join(u'\n').toStdString();
    EXPECT_EQ(desktop_started.size(), 1);
    EXPECT_EQ(phone_started.size(), 1);
    ASSERT_EQ(promotion.size(), 1);
    // The request names the phone's nonce first and the desktop's second, both as the relay gave
    // them out.
    EXPECT_EQ(promotion[0][0].toByteArray(), relay.phone_nonce());
    EXPECT_EQ(promotion[0][1].toByteArray(), relay.desktop_nonce());
    EXPECT_EQ(phone_ready[0][0].toString(), testing::desktop_installation_id);
    EXPECT_TRUE(route.phone->can_send());
    EXPECT_TRUE(route.desktop->can_send());
    EXPECT_TRUE(route.phone->is_relay());
    // Handshake message, answer and promotion request: three frames, all before promotion.
    EXPECT_EQ(relay.carrier_frames_forwarded(Relay_role::desktop), 2);
    EXPECT_EQ(relay.carrier_frames_forwarded(Relay_role::phone), 1);
}

TEST_F(Relay_channels, messages_flow_both_ways_and_a_48_mib_message_arrives_intact)
{
    ASSERT_TRUE(route.connect_both());
    QSignalSpy at_desktop(route.desktop.get(), &Relay_application_channel::application_message);
    QSignalSpy at_phone(route.phone.get(), &Relay_application_channel::application_message);
    QByteArray const largest = patterned_bytes(48 * 1024 * 1024);

    EXPECT_TRUE(route.phone->send_application_message(small_message));
    // The largest message and a small one are queued back to back without waiting, so the check
    // below also covers their order.
    EXPECT_TRUE(route.desktop->send_application_message(largest));
    EXPECT_TRUE(route.desktop->send_application_message(small_message));
    ASSERT_TRUE(run_until([&] { return at_desktop.size() == 1 && at_phone.size() == 2; }));
    EXPECT_EQ(at_desktop[0][0].toByteArray(), small_message);
    // A plain comparison keeps a failure short: EXPECT_EQ would print both 48 MiB operands.
    EXPECT_TRUE(at_phone[0][0].toByteArray() == largest);
    EXPECT_EQ(at_phone[1][0].toByteArray(), small_message);
}

// The nonce ties the signals together: the one given to request_progress_barrier() has to come
// back both when the barrier is sent and when the phone has acknowledged it.
TEST_F(Relay_channels, a_desktop_barrier_is_sent_and_acknowledged)
{
    ASSERT_TRUE(route.connect_both());
    QSignalSpy sent(route.desktop.get(), &Relay_application_channel::progress_barrier_sent);
    QSignalSpy acknowledged(route.desktop.get(), &Relay_application_channel::progress_barrier_ack);
    QSignalSpy phone_activity(
        route.phone.get(), &Relay_application_channel::authenticated_peer_activity);
    QByteArray const nonce("barrier-1");

    route.desktop->request_progress_barrier(nonce);
    ASSERT_TRUE(run_until([&] { return acknowledged.size() == 1; }));
    ASSERT_EQ(sent.size(), 1);
    EXPECT_EQ(sent[0][0].toByteArray(), nonce);
    EXPECT_EQ(acknowledged[0][0].toByteArray(), nonce);
    // The barrier reaches the phone as authenticated traffic. Other traffic may count as well,
    // hence a lower bound and not an exact number.
    EXPECT_GE(phone_activity.size(), 1);

    // The barrier is over, so the next one may be asked for.
    route.desktop->request_progress_barrier("barrier-2");
    ASSERT_TRUE(run_until([&] { return acknowledged.size() == 2; }));
    EXPECT_EQ(acknowledged[1][0].toByteArray(), QByteArray("barrier-2"));
}

TEST_F(Relay_channels, a_desktop_closing_as_superseded_tells_the_phone_why)
{
    // The capture starts before the channels exist, and the two lines expected below are one for
    // each end's close.
    Relay_close_log_capture const log;
    ASSERT_TRUE(route.connect_both());
    QSignalSpy phone_closed(route.phone.get(), &Relay_application_channel::closed);
    QSignalSpy desktop_closed(route.desktop.get(), &Relay_application_channel::closed);

    route.desktop->close(QStringLiteral("superseded"));
    // There is no run_until() here: the desktop emits closed before close() returns, while the
    // phone learns of it only through the event loop.
    ASSERT_EQ(desktop_closed.size(), 1);
    EXPECT_EQ(closed_reason(desktop_closed), QStringLiteral("superseded"));
    ASSERT_TRUE(run_until([&] { return phone_closed.size() == 1; }));
    EXPECT_EQ(closed_reason(phone_closed), QStringLiteral("superseded"));

    // The lines stand in the order of closing, desktop first. Both have the same cause, but the
    // origin tells the end that was asked to close from the end that was told by its peer.
    QStringList const lines = log.lines();
    ASSERT_EQ(lines.size(), 2);
    EXPECT_TRUE(lines[0].contains(u"role=desktop")) << lines[0].toStdString();
    EXPECT_TRUE(lines[0].contains(u"origin=caller_close cause=superseded"));
    EXPECT_TRUE(lines[0].contains(u"ready=1"));
    EXPECT_TRUE(lines[1].contains(u"role=phone")) << lines[1].toStdString();
    EXPECT_TRUE(lines[1].contains(u"origin=authenticated_peer_close cause=superseded"));
    EXPECT_TRUE(lines[1].contains(u"provisional=1 ready=1"));
}

// A desktop closing while lane 2 has no credit left: the peer_close waits for the grant, which
// the service holds back until the desktop's channel has already retired.
class Relay_close_without_credit : public Relay_channels {
protected:
    void SetUp() override
    {
        Relay_channels::SetUp();
        // Exact grants leave the desktop no lane-2 credit once its handshake answer is out.
        route.relay.set_grant_policy(Relay_grant_policy::exact);
        // The handshake answer needs lane-2 credit itself, so the ends connect while grants are
        // still given; only then does the relay start to hold them back.
        ASSERT_TRUE(route.connect_both());
        route.relay.set_grant_policy(Relay_grant_policy::held);
        // The pointer turns null when the socket is destroyed, which lets a test see the end of
        // the socket apart from the channel's closed signal.
        desktop_socket = route.desktop->findChild<QWebSocket*>();
        ASSERT_FALSE(desktop_socket.isNull());
    }

    // Counts the requests since the relay started. Connecting may have made some already, so tests
    // take the count first and compare against it.
    [[nodiscard]] qsizetype desktop_requests() const
    {
        return route.relay.credit_requests(Relay_role::desktop).size();
    }

    QPointer<QWebSocket> desktop_socket;
};

// One way for the close notice to find lane 2 without credit: alone, or behind a message. `what`
// becomes part of the test's name, so it may hold only letters, digits and underscores and must
// differ between cases.
struct Waiting_notice_case {
    char const* what;
    bool message_waiting; // a message already waits for lane-2 credit of its own

    // GoogleTest prints the parameter through this; without it a failure would show the raw bytes
    // of the struct.
    friend void PrintTo(Waiting_notice_case const& c, std::ostream* out) { *out << c.what; }
};

class Relay_close_notice_granted : public Relay_close_without_credit,
                                   public ::testing::WithParamInterface<Waiting_notice_case> {
protected:
    void SetUp() override
    {
        // A window no loaded machine misses: the grant is what ends the wait here.
        route.desktop_settings.close_notice_window_ms = 60'000;
        // The channels are opened in here, so the window has to be set before this call.
        Relay_close_without_credit::SetUp();
    }
};

TEST_P(Relay_close_notice_granted, the_notice_arrives_when_credit_comes_within_the_window)
{
    QSignalSpy phone_closed(route.phone.get(), &Relay_application_channel::closed);
    QSignalSpy desktop_closed(route.desktop.get(), &Relay_application_channel::closed);
    QSignalSpy at_phone(route.phone.get(), &Relay_application_channel::application_message);
    qsizetype const before = desktop_requests();
    // Waiting for the message's own request makes sure that it is ahead of the notice before the
    // desktop closes.
    if (GetParam().message_waiting) {
        ASSERT_TRUE(route.desktop->send_application_message(small_message));
        ASSERT_TRUE(run_until([&] { return desktop_requests() == before + 1; }));
    }

    route.desktop->close(QStringLiteral("superseded"));
    ASSERT_EQ(desktop_closed.size(), 1);
    EXPECT_EQ(closed_reason(desktop_closed), QStringLiteral("superseded"));
    // With nothing else waiting, this is the notice's request. With a message waiting it already
    // holds, since the message's request is the only new one so far.
    ASSERT_TRUE(run_until([&] { return desktop_requests() == before + 1; }));
    if (GetParam().message_waiting) {
        // The message's grant is too small for the notice, which asks for its own.
        route.relay.grant_held_requests();
        ASSERT_TRUE(run_until([&] { return desktop_requests() == before + 2; }));
    }
    // In both cases the last request is now the notice's: the first new one when it is alone, the
    // second when it came behind the message.
    Relay_credit_frame const request = route.relay.credit_requests(Relay_role::desktop).last();
    EXPECT_EQ(request.lane, 2);
    EXPECT_EQ(request.bytes, 98u); // 12 + 2 + 24 + 44 + 16
    EXPECT_EQ(request.frames, 1);
    // The desktop has reported its close, but the phone must not know of it before the notice has
    // credit.
    EXPECT_TRUE(phone_closed.isEmpty());

    route.relay.grant_held_requests();
    ASSERT_TRUE(run_until([&] { return phone_closed.size() == 1; }));
    EXPECT_EQ(closed_reason(phone_closed), QStringLiteral("superseded"));
    EXPECT_TRUE(at_phone.isEmpty()); // what was still queued is dropped, as on every close
    // The socket outlives the closed signal so that the notice can still go out. Its end must not
    // produce a second closed signal, which the next check covers.
    ASSERT_TRUE(run_until([&] { return desktop_socket.isNull(); }));
    EXPECT_EQ(desktop_closed.size(), 1);
    EXPECT_TRUE(route.relay.violations().isEmpty())
        << route.relay.violations().join(u'\n').toStdString();
}

INSTANTIATE_TEST_SUITE_P(Relay_channels, Relay_close_notice_granted,
    ::testing::Values(Waiting_notice_case { "nothing_else_waiting", false },
        Waiting_notice_case { "behind_a_message_waiting_for_credit", true }),
    [](auto const& test_case) { return std::string(test_case.param.what); });

// The same start as the granted case, but no grant follows and the window keeps the length from
// the route's settings. The request goes out once and is not repeated while the channel waits.
TEST_F(Relay_close_without_credit, without_credit_the_socket_closes_after_the_window)
{
    QSignalSpy phone_closed(route.phone.get(), &Relay_application_channel::closed);
    QSignalSpy desktop_closed(route.desktop.get(), &Relay_application_channel::closed);
    qsizetype const before = desktop_requests();

    route.desktop->close(QStringLiteral("superseded"));
    ASSERT_EQ(desktop_closed.size(), 1);
    ASSERT_TRUE(run_until([&] { return desktop_requests() == before + 1; }));
    // Kept for the grant that never comes, then closed; the service ends the route.
    ASSERT_TRUE(run_until([&] { return phone_closed.size() == 1; }));
    // The notice never left the desktop, so the phone cannot name "superseded" and reports only
    // that its socket was closed.
    EXPECT_EQ(closed_reason(phone_closed), QStringLiteral("relay_socket_closed"));
    ASSERT_TRUE(run_until([&] { return desktop_socket.isNull(); }));
    EXPECT_EQ(desktop_requests(), before + 1);
    EXPECT_EQ(desktop_closed.size(), 1);
}

TEST_F(Relay_channels, a_wrong_pre_shared_key_fails_the_handshake_at_the_desktop)
{
    route.desktop = route.open(Relay_role::desktop);
    QSignalSpy desktop_closed(route.desktop.get(), &Relay_application_channel::closed);
    // The desktop has to be at the relay before the phone opens and the handshake starts.
    ASSERT_TRUE(run_until([&] { return route.relay.has_peer(Relay_role::desktop); }));
    QByteArray wrong_key = relay_test_pre_shared_key();
    // One flipped bit always gives another key and leaves the length as it was, so the key is
    // refused for its content and not for its size.
    wrong_key[7] = static_cast<char>(wrong_key[7] ^ 0x20);
    route.phone = route.open(Relay_role::phone, relay_test_settings(Relay_role::phone), wrong_key);
    QSignalSpy phone_closed(route.phone.get(), &Relay_application_channel::closed);

    ASSERT_TRUE(run_until([&] { return desktop_closed.size() == 1 && phone_closed.size() == 1; }));
    EXPECT_EQ(closed_reason(desktop_closed), QStringLiteral("relay_handshake_failed"));
    // The service ends the route when the desktop leaves.
    EXPECT_EQ(closed_reason(phone_closed), QStringLiteral("relay_socket_closed"));
}

// Key and route are right here and only the phone's label differs, which shows that the handshake
// covers the label too.
TEST_F(Relay_channels, a_different_binding_label_fails_the_handshake)
{
    route.desktop = route.open(Relay_role::desktop);
    QSignalSpy desktop_closed(route.desktop.get(), &Relay_application_channel::closed);
    ASSERT_TRUE(run_until([&] { return route.relay.has_peer(Relay_role::desktop); }));
    Relay_application_channel_settings other = relay_test_settings(Relay_role::phone);
    other.binding_label = QStringLiteral("another binding");
    route.phone = route.open(Relay_role::phone, other, relay_test_pre_shared_key());

    ASSERT_TRUE(run_until([&] { return desktop_closed.size() == 1; }));
    EXPECT_EQ(closed_reason(desktop_closed), QStringLiteral("relay_handshake_failed"));
}

TEST_F(Relay_channels, a_flipped_ciphertext_byte_fails_decryption)
{
    ASSERT_TRUE(route.connect_both());
    QSignalSpy phone_closed(route.phone.get(), &Relay_application_channel::closed);
    QSignalSpy at_phone(route.phone.get(), &Relay_application_channel::application_message);
    // Set after connect_both(), so the frame that gets damaged is the message below and not a part
    // of the handshake.
    route.relay.corrupt_next_carrier_frame(Relay_role::phone);

    EXPECT_TRUE(route.desktop->send_application_message(small_message));
    ASSERT_TRUE(run_until([&] { return phone_closed.size() == 1; }));
    EXPECT_EQ(closed_reason(phone_closed), QStringLiteral("relay_decryption_failed"));
    // Nothing of the damaged message may reach the application, not even in part.
    EXPECT_TRUE(at_phone.isEmpty());
}

TEST_F(Relay_channels, a_replayed_segment_fails_decryption)
{
    ASSERT_TRUE(route.connect_both());
    QSignalSpy desktop_closed(route.desktop.get(), &Relay_application_channel::closed);
    QSignalSpy at_desktop(route.desktop.get(), &Relay_application_channel::application_message);
    // While frames are held, the desktop does not get the original, so the two copies sent by hand
    // below are the only ones it sees.
    route.relay.hold_carrier_frames(Relay_role::desktop, true);
    EXPECT_TRUE(route.phone->send_application_message(small_message));
    ASSERT_TRUE(run_until(
        [&] { return route.relay.held_carrier_frames(Relay_role::desktop).size() == 1; }));
    QByteArray const frame = route.relay.held_carrier_frames(Relay_role::desktop).first();

    route.relay.send_frame(Relay_role::desktop, frame);
    route.relay.send_frame(Relay_role::desktop, frame);
    ASSERT_TRUE(run_until([&] { return desktop_closed.size() == 1; }));
    // The first copy decrypts and delivers the message. The second has the very same bytes and is
    // refused, because a segment is accepted only once.
    EXPECT_EQ(at_desktop.size(), 1);
    EXPECT_EQ(closed_reason(desktop_closed), QStringLiteral("relay_decryption_failed"));
}

TEST_F(Relay_channels, too_much_carrier_data_before_promotion_is_refused)
{
    // The phone has its handshake answer and waits for promotion; a large provisional frame
    // from the service goes beyond what may pass before it.
    route.desktop = route.open(Relay_role::desktop);
    ASSERT_TRUE(run_until([&] { return route.relay.has_peer(Relay_role::desktop); }));
    route.phone = route.open(Relay_role::phone);
    QSignalSpy phone_closed(route.phone.get(), &Relay_application_channel::closed);
    // Nothing in this test connects promotion_requested to the relay's promote(), so the route
    // stays short of promotion once these frames have passed.
    ASSERT_TRUE(run_until([&] { return route.relay.carrier_frames_forwarded(Relay_role::phone) == 1
                                    && route.relay.carrier_frames_forwarded(Relay_role::desktop)
                                        == 2; }));
    // The header's bytes are reserved first and filled in by write_relay_carrier_header() when the
    // segments are in place. Five segments of 60,000 bytes make 300,000 bytes, without counting
    // their length fields.
    QByteArray frame(relay_frame_header_bytes, '\0');
    for (int i = 0; i < 5; ++i) {
        append_relay_segment_length(frame, 60'000);
        frame.append(QByteArray(60'000, '\x11'));
    }
    // The 5 is the number of segments and has to match the loop above.
    ASSERT_TRUE(write_relay_carrier_header(
        frame, Relay_frame_kind::provisional_carrier, Relay_lane::lane_2, 5));

    route.relay.send_frame(Relay_role::phone, frame);
    ASSERT_TRUE(run_until([&] { return phone_closed.size() == 1; }));
    // The segments are filler and no real ciphertext, yet the reason names the limit and not
    // decryption: the amount is refused before the content matters.
    EXPECT_EQ(closed_reason(phone_closed), QStringLiteral("relay_provisional_limit"));
}

} // namespace
} // namespace corvantic::companion
