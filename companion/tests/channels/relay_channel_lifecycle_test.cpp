/*
 * Exercises how a relay channel starts, is promoted, renews its lease and closes, with a scripted
 * relay service at the other end of its socket. A test typically joins one or both roles through a
 * Relay_route, makes the service send a frame, close a peer or hold traffic back, and runs the
 * event loop until the expected signals are in. Outcomes are read from the reason carried by the
 * closed signal and, in several tests, from the captured close log. Signal spies see only what is
 * emitted after they are made, so they must exist before the event under test.
 */
#include "companion/channels/relay/relay_application_channel.h"
#include "companion/channels/relay/relay_frames.h"
#include "companion/channels/relay/relay_websocket.h"
#include "relay_channel_test_support.h"

#include <QDateTime>
#include <QEventLoop>
#include <QSignalSpy>
#include <QWebSocket>

#include <gtest/gtest.h>

namespace corvantic::companion {
namespace {

using testing::first_reason;
using testing::Relay_close_log_capture;
using testing::relay_service_frame;
using testing::relay_test_pre_shared_key;
using testing::relay_test_settings;
using testing::run_until;

// Fixed nonce for injected service frames; the case of a renewal for another lease relies on it
// differing from the running route's lease.
QByteArray const some_nonce(32, '\x5c');
// The diagnostic tag of the test route: SHA-256 of its unpadded base64url text, 16 hex digits.
constexpr char16_t route_tag[] = u"87cdf5e77ac0b1c9";

// Far enough ahead that an injected frame is refused for its place in the sequence and not for a
// deadline that has passed.
qint64 in_a_minute()
{
    return QDateTime::currentMSecsSinceEpoch() + 60'000;
}

QByteArray one_segment_carrier(Relay_frame_kind kind, Relay_lane lane)
{
    // Zeros hold the place of the header, which is filled in last, once the segment behind it is
    // complete. The frame ends up as the header, a segment length of 48 and 48 filler bytes.
    QByteArray frame(relay_frame_header_bytes, '\0');
    append_relay_segment_length(frame, 48);
    frame.append(QByteArray(48, '\x33'));
    if (!write_relay_carrier_header(frame, kind, lane, 1))
        return {};
    return frame;
}

// Varies just the two fields under test. Lane, bytes and frames stay fixed, so version 1 with
// sequence 7 isolates a sequence nobody requested, and version 2 with sequence 0 a foreign
// version.
QByteArray credit_grant(std::uint8_t version, std::uint32_t sequence)
{
    return encode_relay_credit_frame(Relay_frame_kind::credit_grant,
        { .version = version, .lane = 2, .request_sequence = sequence, .bytes = 100, .frames = 1 });
}

// What the service sends to a lone end, and what the end makes of it.
struct Unexpected_frame {
    char const* what;
    Relay_role role;
    std::function<void(testing::Relay_service_stand_in&, Relay_role)> send;
    char const* reason;
};

void send_bytes(testing::Relay_service_stand_in& relay, Relay_role to, QByteArray const& frame)
{
    relay.send_frame(to, frame);
}

// Gives each case a fresh route, because a closed channel cannot serve the next one. Service
// frames that come at the wrong moment, or match no lease or request, are expected to give
// relay_service_sequence. Frames that the channel does not take in that state, or cannot
// recognise, give relay_invalid_frame, and a text message gives relay_binary_required.
TEST(Relay_channel_service_frames, out_of_turn_frames_end_the_channel)
{
    using Stand_in = testing::Relay_service_stand_in;
    Unexpected_frame const cases[] = {
        { "admission to the phone", Relay_role::phone,
            [](Stand_in& r, Relay_role to) {
                send_bytes(r, to,
                    relay_service_frame(Relay_frame_kind::admission, some_nonce, in_a_minute()));
            },
            "relay_service_sequence" },
        { "a second admission", Relay_role::desktop,
            [](Stand_in& r, Relay_role to) {
                send_bytes(r, to,
                    relay_service_frame(Relay_frame_kind::admission, some_nonce, in_a_minute()));
            },
            "relay_service_sequence" },
        { "promotion before the handshake", Relay_role::phone,
            [](Stand_in& r, Relay_role to) {
                send_bytes(r, to,
                    relay_service_frame(Relay_frame_kind::promotion, some_nonce, in_a_minute()));
            },
            "relay_service_sequence" },
        { "lease renewal before the handshake", Relay_role::phone,
            [](Stand_in& r, Relay_role to) {
                send_bytes(r, to,
                    relay_service_frame(Relay_frame_kind::lease_renewal, some_nonce, in_a_minute()));
            },
            "relay_service_sequence" },
        { "lease renewal for another lease", Relay_role::desktop,
            [](Stand_in& r, Relay_role to) {
                send_bytes(r, to,
                    relay_service_frame(Relay_frame_kind::lease_renewal, some_nonce, in_a_minute()));
            },
            "relay_service_sequence" },
        { "carrier frame before the handshake", Relay_role::phone,
            [](Stand_in& r, Relay_role to) {
                send_bytes(r, to,
                    one_segment_carrier(Relay_frame_kind::provisional_carrier, Relay_lane::lane_2));
            },
            "relay_invalid_frame" },
        { "grant answering no request", Relay_role::phone,
            [](Stand_in& r, Relay_role to) { send_bytes(r, to, credit_grant(1, 7)); },
            "relay_service_sequence" },
        { "grant of another version", Relay_role::phone,
            [](Stand_in& r, Relay_role to) { send_bytes(r, to, credit_grant(2, 0)); },
            "relay_service_sequence" },
        { "credit request sent to a channel", Relay_role::phone,
            [](Stand_in& r, Relay_role to) {
                send_bytes(r, to,
                    encode_relay_credit_frame(Relay_frame_kind::credit_request,
                        { .lane = 2, .request_sequence = 1, .bytes = 10, .frames = 1 }));
            },
            "relay_invalid_frame" },
        { "frame without the magic", Relay_role::desktop,
            [](Stand_in& r, Relay_role to) { send_bytes(r, to, QByteArray(52, 'K')); },
            "relay_invalid_frame" },
        { "text message", Relay_role::phone,
            [](Stand_in& r, Relay_role to) { r.send_text(to, QStringLiteral("{}")); },
            "relay_binary_required" },
    };
    for (Unexpected_frame const& c : cases) {
        testing::Relay_route route;
        auto channel = route.join(c.role);
        QSignalSpy closed(channel.get(), &Relay_application_channel::closed);
        // A joined desktop first gets an admission of its own. Waiting for it makes the injected
        // admission the second one; without the wait the injected frame could arrive in place of
        // the first.
        if (c.role == Relay_role::desktop) {
            QSignalSpy admitted(channel.get(), &Relay_application_channel::desktop_admitted);
            ASSERT_TRUE(run_until([&] { return admitted.size() == 1; })) << c.what;
        }
        c.send(route.relay, c.role);
        ASSERT_TRUE(run_until([&] { return closed.size() == 1; })) << c.what;
        EXPECT_EQ(first_reason(closed), QLatin1String(c.reason)) << c.what;
        channel.reset();
        testing::delete_deferred_objects();
    }
}

class Relay_lifecycle : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(route.relay.listening()); }
    // Destroys both channels while the route's relay still exists, then runs the deferred
    // deletions they leave behind. Resetting a channel that the test already released does
    // nothing.
    void TearDown() override
    {
        route.phone.reset();
        route.desktop.reset();
        testing::delete_deferred_objects();
    }

    testing::Relay_route route;
};

// The phone must judge the deadline by its own clock, which is replaced before the event loop runs
// so that no frame is measured against real time. The empty started spy shows that the deadline is
// checked before the handshake is announced.
TEST_F(Relay_lifecycle, a_handshake_start_past_its_deadline_starts_nothing)
{
    route.desktop = route.join(Relay_role::desktop);
    route.phone = route.open(Relay_role::phone);
    // The phone's clock is two minutes ahead of the service's deadlines.
    route.phone->set_wall_clock([] { return QDateTime::currentMSecsSinceEpoch() + 120'000; });
    QSignalSpy started(route.phone.get(), &Relay_application_channel::peer_handshake_started);
    QSignalSpy closed(route.phone.get(), &Relay_application_channel::closed);
    ASSERT_TRUE(run_until([&] { return closed.size() == 1; }));
    EXPECT_EQ(first_reason(closed), QStringLiteral("relay_service_deadline"));
    EXPECT_TRUE(started.isEmpty());
}

// Holding is switched on before either end joins, so the desktop's answer cannot slip through. One
// held frame means that the desktop has replied and the phone is still waiting, which is when
// promote() is called. Both ends report relay_service_sequence and not relay_socket_closed, so
// each has refused the frame itself.
TEST_F(Relay_lifecycle, promotion_before_the_promotion_request_is_out_of_sequence)
{
    route.relay.hold_carrier_frames(Relay_role::phone, true);
    route.desktop = route.join(Relay_role::desktop);
    route.phone = route.open(Relay_role::phone);
    QSignalSpy phone_closed(route.phone.get(), &Relay_application_channel::closed);
    QSignalSpy desktop_closed(route.desktop.get(), &Relay_application_channel::closed);
    // The desktop's answer is held back, so the phone has no ciphers yet.
    ASSERT_TRUE(run_until(
        [&] { return route.relay.held_carrier_frames(Relay_role::phone).size() == 1; }));
    route.relay.promote();
    ASSERT_TRUE(run_until([&] { return phone_closed.size() == 1 && desktop_closed.size() == 1; }));
    EXPECT_EQ(first_reason(phone_closed), QStringLiteral("relay_service_sequence"));
    EXPECT_EQ(first_reason(desktop_closed), QStringLiteral("relay_service_sequence"));
}

// Sends an established carrier while the route is still provisional. The held answer keeps the
// phone in its handshake, so a real promotion cannot get ahead of the injected frame. The next
// test covers the opposite mismatch.
TEST_F(Relay_lifecycle, carrier_kinds_must_match_the_promotion_state)
{
    route.relay.hold_carrier_frames(Relay_role::phone, true);
    route.desktop = route.join(Relay_role::desktop);
    route.phone = route.open(Relay_role::phone);
    QSignalSpy phone_closed(route.phone.get(), &Relay_application_channel::closed);
    ASSERT_TRUE(run_until(
        [&] { return route.relay.held_carrier_frames(Relay_role::phone).size() == 1; }));
    route.relay.send_frame(Relay_role::phone,
        one_segment_carrier(Relay_frame_kind::established_carrier, Relay_lane::lane_2));
    ASSERT_TRUE(run_until([&] { return phone_closed.size() == 1; }));
    EXPECT_EQ(first_reason(phone_closed), QStringLiteral("relay_invalid_frame"));
}

// connect_both() leaves the route promoted, so the carrier kind that belongs to the time before
// promotion is now out of place.
TEST_F(Relay_lifecycle, a_provisional_carrier_after_promotion_is_refused)
{
    ASSERT_TRUE(route.connect_both());
    QSignalSpy phone_closed(route.phone.get(), &Relay_application_channel::closed);
    route.relay.send_frame(Relay_role::phone,
        one_segment_carrier(Relay_frame_kind::provisional_carrier, Relay_lane::lane_2));
    ASSERT_TRUE(run_until([&] { return phone_closed.size() == 1; }));
    EXPECT_EQ(first_reason(phone_closed), QStringLiteral("relay_invalid_frame"));
}

// Only the phone joins, so no handshake can start and the close finds it still waiting. The
// admission_unconsumed signal comes on top: the channel still ends with the general
// relay_socket_closed.
TEST_F(Relay_lifecycle, an_unconsumed_admission_is_reported_only_while_waiting_for_the_service)
{
    route.phone = route.join(Relay_role::phone);
    QSignalSpy unconsumed(route.phone.get(), &Relay_application_channel::admission_unconsumed);
    QSignalSpy closed(route.phone.get(), &Relay_application_channel::closed);
    bool unconsumed_came_first = false;
    // Samples the other spy at the moment closed is emitted; the counts compared afterwards could
    // not show which signal came first.
    QObject::connect(route.phone.get(), &Relay_application_channel::closed,
        [&] { unconsumed_came_first = unconsumed.size() == 1; });
    route.relay.close_peer(Relay_role::phone, 4416, QStringLiteral("admission_unconsumed"));
    ASSERT_TRUE(run_until([&] { return closed.size() == 1; }));
    EXPECT_EQ(unconsumed.size(), 1);
    EXPECT_TRUE(unconsumed_came_first);
    EXPECT_EQ(first_reason(closed), QStringLiteral("relay_socket_closed"));
}

// Uses the same close code and text as the test above, but after peer_handshake_started. The held
// desktop answer keeps the handshake unfinished, so having begun it is enough to suppress
// admission_unconsumed.
TEST_F(Relay_lifecycle, the_same_close_after_handshake_start_is_only_a_closed_socket)
{
    route.relay.hold_carrier_frames(Relay_role::phone, true);
    route.desktop = route.join(Relay_role::desktop);
    route.phone = route.open(Relay_role::phone);
    QSignalSpy started(route.phone.get(), &Relay_application_channel::peer_handshake_started);
    QSignalSpy unconsumed(route.phone.get(), &Relay_application_channel::admission_unconsumed);
    QSignalSpy closed(route.phone.get(), &Relay_application_channel::closed);
    ASSERT_TRUE(run_until([&] { return started.size() == 1; }));
    route.relay.close_peer(Relay_role::phone, 4416, QStringLiteral("admission_unconsumed"));
    ASSERT_TRUE(run_until([&] { return closed.size() == 1; }));
    EXPECT_TRUE(unconsumed.isEmpty());
    EXPECT_EQ(first_reason(closed), QStringLiteral("relay_socket_closed"));
}

// The count is checked without running the event loop, so close() must emit closed before it
// returns. The first reason wins: the second close() and the abort() add neither a signal nor a
// new reason.
TEST_F(Relay_lifecycle, a_channel_closes_once_and_the_phone_aborts_its_socket)
{
    ASSERT_TRUE(route.connect_both());
    QSignalSpy phone_closed(route.phone.get(), &Relay_application_channel::closed);
    QSignalSpy desktop_closed(route.desktop.get(), &Relay_application_channel::closed);
    route.phone->close(QStringLiteral("superseded"));
    route.phone->close(QStringLiteral("again"));
    route.phone->abort();
    ASSERT_EQ(phone_closed.size(), 1);
    EXPECT_EQ(first_reason(phone_closed), QStringLiteral("superseded"));
    EXPECT_FALSE(route.phone->can_send());
    EXPECT_FALSE(route.phone->send_application_message("{}"));
    // The service notices the phone is gone and ends the desktop's side of the route.
    ASSERT_TRUE(run_until([&] { return desktop_closed.size() == 1; }));
    EXPECT_EQ(first_reason(desktop_closed), QStringLiteral("relay_socket_closed"));
    // Checked again because the event loop has run since, and the end of the phone's socket must
    // not produce a second signal.
    EXPECT_EQ(phone_closed.size(), 1);
}

// Renews twice: the first renewal tells the phone its lease, and the second must be accepted by a
// phone that already knows it. The log lines written when the channels are destroyed then confirm
// it, since both ends must name the same link.
TEST_F(Relay_lifecycle, renewals_extend_the_lease_and_teach_the_phone_the_lease)
{
    Relay_close_log_capture const log;
    ASSERT_TRUE(route.connect_both());
    QSignalSpy phone_renewed(route.phone.get(), &Relay_application_channel::lease_renewed);
    QSignalSpy desktop_renewed(route.desktop.get(), &Relay_application_channel::lease_renewed);
    route.relay.renew_lease();
    ASSERT_TRUE(run_until([&] { return phone_renewed.size() == 1 && desktop_renewed.size() == 1; }));
    EXPECT_GT(phone_renewed[0][0].toLongLong(), QDateTime::currentMSecsSinceEpoch());
    route.relay.renew_lease();
    ASSERT_TRUE(run_until([&] { return phone_renewed.size() == 2 && desktop_renewed.size() == 2; }));

    route.phone.reset();
    route.desktop.reset();
    QStringList const lines = log.lines();
    ASSERT_EQ(lines.size(), 2);
    // Takes the text between " link=" and the next space: "route=ab link=12cd origin=x" gives
    // "12cd".
    auto const link_of = [](QString const& line) {
        return line.section(QStringLiteral(" link="), 1).section(u' ', 0, 0);
    };
    EXPECT_NE(link_of(lines[0]), QStringLiteral("none"));
    EXPECT_EQ(link_of(lines[0]), link_of(lines[1]));
}

TEST_F(Relay_lifecycle, the_lease_ends_the_channel_when_it_runs_out)
{
    // Connecting comes before the 30 ms offset is set, so the short lease cannot run out during
    // the handshake.
    ASSERT_TRUE(route.connect_both());
    QSignalSpy phone_closed(route.phone.get(), &Relay_application_channel::closed);
    // Only the phone's lease runs short: were the desktop's to end first, the service would tell
    // the phone its peer is gone before the phone's own lease ran out.
    route.relay.set_lease_offset_ms(30);
    route.relay.renew_lease(Relay_role::phone);
    ASSERT_TRUE(run_until([&] { return phone_closed.size() == 1; }));
    EXPECT_EQ(first_reason(phone_closed), QStringLiteral("relay_lease_expired"));
}

// No desktop joins, so the phone's wait is ended by its own timeout. Setting that to 20 ms keeps
// the test short.
TEST_F(Relay_lifecycle, a_phone_the_service_never_admits_times_out)
{
    Relay_application_channel_settings settings = relay_test_settings(Relay_role::phone);
    settings.admission_timeout_ms = 20;
    route.phone = route.open(Relay_role::phone, settings, relay_test_pre_shared_key());
    QSignalSpy closed(route.phone.get(), &Relay_application_channel::closed);
    ASSERT_TRUE(run_until([&] { return closed.size() == 1; }));
    EXPECT_EQ(first_reason(closed), QStringLiteral("relay_admission_timeout"));
}

// An owner that drops a channel gets no closed signal, but the close log still records the end. No
// events are processed between the reset and the count, so the desktop has not yet noticed and the
// one line is the phone's.
TEST_F(Relay_lifecycle, destroying_an_unfinished_channel_logs_but_emits_nothing)
{
    Relay_close_log_capture const log;
    ASSERT_TRUE(route.connect_both());
    QSignalSpy closed(route.phone.get(), &Relay_application_channel::closed);
    route.phone.reset();
    EXPECT_TRUE(closed.isEmpty());
    ASSERT_EQ(log.lines().size(), 1);
    EXPECT_TRUE(log.lines()[0].contains(
        QStringLiteral("role=phone route=") + QString::fromUtf16(route_tag)))
        << log.lines()[0].toStdString();
    EXPECT_TRUE(log.lines()[0].contains(u"origin=owner_destruction cause=relay_owner_destroyed"));
}

// Each case spoils one value of otherwise valid settings, so a refusal can be put down to that
// value. The sockets were never opened, yet the reason is not relay_socket_closed, which shows
// that the settings are checked before the socket. The reason is read straight after start(), so
// closed has to be emitted within that call.
TEST(Relay_channel_configuration, invalid_settings_are_refused_at_start)
{
    struct Case {
        char const* what;
        std::function<void(Relay_application_channel_settings&, QByteArray&)> spoil;
    };
    // The cases show which values are refused, such as 60,001 ms, not that the value one below is
    // accepted.
    Case const cases[] = {
        { "short key", [](auto&, QByteArray& key) { key.chop(1); } },
        { "long key", [](auto&, QByteArray& key) { key.append('x'); } },
        { "route of 31 bytes", [](auto& s, QByteArray&) { s.route_id.chop(1); } },
        { "role 2", [](auto& s, QByteArray&) { s.role = 2; } },
        { "environment 0", [](auto& s, QByteArray&) { s.environment = 0; } },
        { "environment 3", [](auto& s, QByteArray&) { s.environment = 3; } },
        { "empty label", [](auto& s, QByteArray&) { s.binding_label.clear(); } },
        { "label of 65,536 bytes",
            [](auto& s, QByteArray&) { s.binding_label = QString(65'536, u'a'); } },
        { "admission timeout 0", [](auto& s, QByteArray&) { s.admission_timeout_ms = 0; } },
        { "provisional timeout 60,001",
            [](auto& s, QByteArray&) { s.provisional_timeout_ms = 60'001; } },
        { "record timeout 120,001", [](auto& s, QByteArray&) { s.record_timeout_ms = 120'001; } },
        { "inactivity timeout 30,001",
            [](auto& s, QByteArray&) { s.inactivity_timeout_ms = 30'001; } },
    };
    for (Case const& c : cases) {
        Relay_application_channel_settings settings = relay_test_settings(Relay_role::phone);
        QByteArray key = relay_test_pre_shared_key();
        c.spoil(settings, key);
        Relay_application_channel channel(new QWebSocket, settings, key);
        QSignalSpy closed(&channel, &Relay_application_channel::closed);
        channel.start();
        EXPECT_EQ(first_reason(closed), QStringLiteral("relay_invalid_configuration")) << c.what;
    }
    testing::delete_deferred_objects();
}

// A missing socket counts as a configuration error, not as a closed connection. The second start()
// must do nothing, which leaves one signal and one log line. In that line -1 and none mark details
// that are not available, while role and route are still given.
TEST(Relay_channel_configuration, a_channel_without_socket_logs_no_socket_details)
{
    Relay_close_log_capture const log;
    Relay_application_channel channel(
        nullptr, relay_test_settings(Relay_role::desktop), relay_test_pre_shared_key());
    QSignalSpy closed(&channel, &Relay_application_channel::closed);
    channel.start();
    channel.start();
    ASSERT_EQ(closed.size(), 1);
    EXPECT_EQ(first_reason(closed), QStringLiteral("relay_invalid_configuration"));
    ASSERT_EQ(log.lines().size(), 1);
    EXPECT_TRUE(log.lines()[0].contains(
        u"role=desktop route=87cdf5e77ac0b1c9 link=none origin=channel "
        u"cause=relay_invalid_configuration ws_code=-1 socket_error=-1 provider_reason=none "
        u"lease_remaining_ms=-1 admission_pending=0 provisional=0 ready=0 "
        u"ws_close_metadata_available=0"))
        << log.lines()[0].toStdString();
}

// The counterpart of the refused settings: these are valid, so start() gets as far as looking at
// the socket. The later close() brings a different reason and must change neither the signal count
// nor the log, because the channel has already ended.
TEST(Relay_channel_configuration, an_unopened_socket_is_a_closed_socket)
{
    Relay_close_log_capture const log;
    Relay_application_channel channel(
        new QWebSocket, relay_test_settings(Relay_role::phone), relay_test_pre_shared_key());
    QSignalSpy closed(&channel, &Relay_application_channel::closed);
    channel.start();
    EXPECT_EQ(first_reason(closed), QStringLiteral("relay_socket_closed"));
    channel.close(QStringLiteral("not a known cause"));
    EXPECT_EQ(closed.size(), 1);
    ASSERT_EQ(log.lines().size(), 1);
    EXPECT_TRUE(log.lines()[0].contains(u"admission_pending=1")) << log.lines()[0].toStdString();
    testing::delete_deferred_objects();
}

// Free text from a caller is logged as other, while the origin still tells that the caller closed
// the channel. The line must be there right after close(), without running the event loop.
TEST_F(Relay_lifecycle, a_reason_that_is_no_known_cause_is_logged_as_other)
{
    Relay_close_log_capture const log;
    route.phone = route.join(Relay_role::phone);
    route.phone->close(QStringLiteral("user_went_away"));
    ASSERT_EQ(log.lines().size(), 1);
    EXPECT_TRUE(log.lines()[0].contains(u"origin=caller_close cause=other"))
        << log.lines()[0].toStdString();
}

} // namespace
} // namespace corvantic::companion
