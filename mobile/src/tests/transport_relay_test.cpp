// The transport through the relay: the relay stand-in on 127.0.0.1:443 and the relay-authority
// stand-in on 127.0.0.2:443 (the only port a binding and reconnect material name), with the
// scripted desktop peer on the route, all inside a private network namespace of the test. Making
// one needs root; without it these tests skip.
#include "companion/channels/relay/relay_application_channel.h"
#include "companion/channels/relay/relay_websocket.h"
#include "companion/pairing/client_credential_store.h"
#include "companion/pairing/relay_paired_device.h"
#include "companion/pairing/relay_pairing_records.h"
#include "companion/tests/channels/channel_test_support.h"
#include "companion/tests/channels/network_namespace_scope.h"
#include "companion/tests/channels/relay_authority_stand_in.h"
#include "companion/tests/channels/relay_channel_test_support.h"
#include "companion/tests/channels/relay_service_stand_in.h"
#include "companion/tests/channels/tls_test_material.h"
#include "companion/tests/desktop_peer/desktop_peer.h"
#include "mobile/src/tests/transport_relay_fixture.h"
#include "mobile/src/tests/transport_test_fixture.h"

#include <QDateTime>
#include <QElapsedTimer>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>
#include <QWebSocket>

#include <functional>
#include <gtest/gtest.h>
#include <unistd.h>
#include <vector>

namespace corvantic_mobile::testing {
namespace {

using namespace Qt::StringLiterals;
using corvantic::companion::Relay_role;
using corvantic::companion::Stored_client_credential;
using corvantic::companion::test::Desktop_peer;
using corvantic::companion::test::Desktop_peer_connection;
using corvantic::companion::testing::Relay_authority_answer;
using corvantic::companion::testing::Relay_authority_stand_in;
using corvantic::companion::testing::Relay_service_stand_in;
using Access = Transport_test_access;

// The unpadded form, as the authority expects it in header and body: 32 bytes give 43 characters
// here, where padded base64 would give 44.
QByteArray base64url(QByteArray const& bytes)
{
    return bytes.toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals);
}

// The plain path from start to an online desktop, which also pins down the exact request the
// authority gets: method, target, authorization, content type and body.
TEST_F(Transport_relay, a_refreshed_rendezvous_brings_the_desktop_online_through_the_relay)
{
    serve();
    Seeded_desktop const desktop = pair();
    // Queued before the start, because a request that finds no queued answer falls back to the
    // silent default and would hang.
    authority->queue_answer(grant());
    auto const transport = make_transport(relay_settings());
    Transport_log log(*transport);
    transport->start();

    ASSERT_TRUE(wait_for_phase(*transport, Transport_phase::established))
        << log.lines.join(u'\n').toStdString();
    EXPECT_EQ(log.last_link.carrier, Connection_carrier::relay);
    EXPECT_TRUE(log.last_link.address.isEmpty());
    EXPECT_EQ(log.matching(u"connection"_s).last(), u"connection online"_s);
    EXPECT_TRUE(log.notices.isEmpty()) << log.notices.join(u'\n').toStdString();

    // Asserted, not just expected, because first() below needs a non-empty list.
    ASSERT_EQ(authority->requests().size(), 1);
    corvantic::companion::testing::Relay_authority_request const& request =
        authority->requests().first();
    EXPECT_EQ(request.method, "POST");
    EXPECT_EQ(request.target, "/relay-authority/reconnect");
    EXPECT_EQ(request.header("authorization"),
        "KZR-Relay-Reconnect " + base64url(peer->desktop().relay.reconnect_secret));
    EXPECT_EQ(request.header("content-type"), "application/json");
    // Comparing parsed objects leaves the member order open but still fails on a missing or
    // additional member.
    EXPECT_EQ(QJsonDocument::fromJson(request.body).object(),
        (QJsonObject { { u"action"_s, u"refresh_rendezvous"_s },
            { u"route"_s, QString::fromLatin1(base64url(peer->desktop().relay.binding.route)) } }));
    EXPECT_EQ(request.body.indexOf(' '), -1); // compact

    {
        auto* const connection = peer->wait_for_connection(1);
        ASSERT_NE(connection, nullptr);
        EXPECT_TRUE(connection->authenticated());
        EXPECT_EQ(connection->hello()->hello.credential_id, desktop.credential.credential_id);
    }
}

// How the transport takes one reply of the relay authority to a refresh.
struct Refresh_reply_case {
    char const* name;
    // A function rather than a finished answer, so that expiry times are taken when the row runs.
    // Built with the table, the row that expires this second would depend on how long the rows
    // before it took.
    std::function<Relay_authority_answer()> answer;
    QString notice; // empty: the desktop comes online
    // Chooses the expected end state: true means searching with a reconnect armed, false means
    // waiting with none armed. It has no effect on a row whose notice is empty.
    bool temporary = false;
    qint64 wait_ms = 0; // how long the authority is not asked again, about
};

// The seconds are passed as text and go into the header unchanged, so a row can also send values
// the transport does not honour, such as 0 or 901.
Relay_authority_answer retry_after(char const* seconds)
{
    Relay_authority_answer answer;
    answer.status = 503;
    answer.headers.append(QPair<QByteArray, QByteArray>("Retry-After", seconds));
    return answer;
}

// Both texts are compared word for word with what the transport publishes, so a change of wording
// there has to be made here too.
QString const invalid = u"Account returned invalid Relay connection data."_s;
QString const temporary = u"Relay is temporarily unavailable. Reconnecting."_s;

class Transport_relay_replies : public Transport_relay {
public:
    // Starts from a good grant and swaps only the body, so status and headers stay right and a
    // refusal can be put down to the body alone.
    [[nodiscard]] Relay_authority_answer body_answer(QByteArray body) const
    {
        Relay_authority_answer answer = grant();
        answer.body = std::move(body);
        return answer;
    }
    [[nodiscard]] QByteArray grant_body() const { return grant().body; }
    [[nodiscard]] QByteArray const& route() const { return peer->desktop().relay.binding.route; }
    [[nodiscard]] QUrl relay_url() const { return relay->url(); }
};

// The rows share one stored credential, relay, authority and desktop peer, while each gets a
// transport of its own. A reply that cost the phone its credential would therefore break the rows
// after it.
TEST_F(Transport_relay_replies, each_reply_of_the_authority_gives_its_outcome)
{
    serve();
    pair();
    // Cuts out the number between the member name and the next comma and puts the given text
    // there. The 13 is the length of the searched text, quotes and colon included. This relies on
    // a compact body in which another member follows the expiry. Passing text lets a row send 1.5
    // as well as a whole number; an expiry equal to the present second already counts as too late.
    auto const with_expiry = [this](QByteArray const& expiry) {
        QByteArray body = grant_body();
        qsizetype const from = body.indexOf("\"expires_at\":") + 13;
        qsizetype const to = body.indexOf(',', from);
        return body_answer(body.replace(from, to - from, expiry));
    };
    std::vector<Refresh_reply_case> const cases {
        { "a grant", [&] { return grant(); }, {} },
        { "a fifth member",
            [&] {
                // Dropping the closing brace and adding it again after the new member keeps the
                // body valid JSON, so it is the additional member that gets refused and not a
                // parse error.
                QByteArray body = grant_body();
                body.chop(1);
                return body_answer(body + ",\"extra\":1}");
            },
            invalid },
        { "expiring this second", [&] { return with_expiry(QByteArray::number(now_s())); },
            invalid },
        { "a fractional expiry", [&] { return with_expiry("1.5"); }, invalid },
        { "another route",
            [&] {
                // A well-formed grant with a good expiry and the right relay, but for a route of
                // 32 one-bytes in place of the one the phone is bound to.
                return Relay_authority_stand_in::grant(
                    QByteArray(32, '\x01'), relay_url(), now_s() + 600);
            },
            invalid },
        { "another relay endpoint",
            [&] {
                // Only the host differs from the endpoint the credential was issued for; port,
                // path, route and expiry stay right.
                QUrl other = relay_url();
                other.setHost(u"127.0.0.3"_s);
                return Relay_authority_stand_in::grant(route(), other, now_s() + 600);
            },
            invalid },
        { "a body of 8192 bytes",
            [&] {
                // This row and the next bracket the size limit with grants that are otherwise
                // alike: 8192 bytes are still read and bring the desktop online, one byte more is
                // refused as invalid data.
                return Relay_authority_stand_in::padded_grant(
                    route(), relay_url(), now_s() + 600, 8'192);
            },
            {} },
        { "a body of 8193 bytes",
            [&] {
                return Relay_authority_stand_in::padded_grant(
                    route(), relay_url(), now_s() + 600, 8'193);
            },
            invalid },
        { "403",
            [] {
                // A refusal has a notice of its own and is permanent: the transport ends up
                // waiting, with no reconnect armed.
                Relay_authority_answer answer;
                answer.status = 403;
                return answer;
            },
            u"Account rejected this Relay connection."_s },
        { "404",
            [] {
                // A missing endpoint is handled like invalid data and not like an outage, so it is
                // not retried either.
                Relay_authority_answer answer;
                answer.status = 404;
                return answer;
            },
            invalid },
        { "503 after 900 s", [] { return retry_after("900"); }, temporary, true, 900'000 },
        { "503 after 901 s", [] { return retry_after("901"); }, temporary, true, 0 },
        { "503 after 0 s", [] { return retry_after("0"); }, temporary, true, 0 },
        { "429",
            [] {
                // Without a Retry-After header the failure is still temporary, but the authority
                // sets no wait and the transport's own reconnect delay is what remains.
                Relay_authority_answer answer;
                answer.status = 429;
                return answer;
            },
            temporary, true, 0 },
    };
    for (Refresh_reply_case const& row : cases) {
        SCOPED_TRACE(row.name);
        // The request list grows over the whole table, so a row is judged by the difference:
        // exactly one more than before it.
        qsizetype const asked = authority->requests().size();
        authority->queue_answer(row.answer());
        auto transport = make_transport(relay_settings());
        Transport_log log(*transport);
        transport->start();
        if (row.notice.isEmpty()) {
            EXPECT_TRUE(wait_for_phase(*transport, Transport_phase::established))
                << log.lines.join(u'\n').toStdString();
            EXPECT_TRUE(log.notices.isEmpty()) << log.notices.join(u'\n').toStdString();
        } else {
            // Asserted because the checks below read the state that belongs to the notice; without
            // one they would only add misleading failures.
            ASSERT_TRUE(run_until([&] { return !log.notices.isEmpty(); }))
                << log.lines.join(u'\n').toStdString();
            EXPECT_EQ(log.notices, QStringList { row.notice });
            EXPECT_EQ(Access::phase(*transport),
                row.temporary ? Transport_phase::searching : Transport_phase::waiting);
            // A temporary failure only schedules a reconnect; a permanent one waits for the person.
            EXPECT_EQ(Access::reconnect_delay(*transport) >= 0, row.temporary);
            // A Retry-After outside the accepted range is dropped, not clamped: 901 s leaves a
            // wait of 0, not of 900 s. An accepted one is already running down when it is read, so
            // for 900 s anything above 840'000 ms and up to 900'000 ms passes.
            qint64 const wait = Access::relay_wait_ms(*transport);
            if (row.wait_ms == 0)
                EXPECT_EQ(wait, 0);
            else
                EXPECT_TRUE(wait > row.wait_ms - 60'000 && wait <= row.wait_ms) << wait;
        }
        EXPECT_EQ(authority->requests().size(), asked + 1);
        // The transport has to go before the next row queues its answer, since a reconnect still
        // armed here could otherwise take that answer. The deferred deletions then clear what it
        // left to the event loop.
        transport.reset();
        corvantic::companion::testing::delete_deferred_objects();
    }
}

// The transport keeps retrying on its own, but a notice already given is not repeated while the
// same trouble lasts.
TEST_F(Transport_relay, two_temporary_failures_in_a_row_publish_one_notice)
{
    serve();
    pair();
    // Two answers for two tries; the third try finds the queue empty and hangs on the silent
    // default, which gives the test a still point to check at.
    authority->queue_answer(retry_after("1"));
    authority->queue_answer(retry_after("1"));
    auto const transport = make_transport(relay_settings());
    Transport_log log(*transport);
    transport->start();

    // The second failure is handled once its reply finished and the next reconnect is armed.
    ASSERT_TRUE(authority->wait_for_requests(2));
    // The second request is counted when it arrives, which is before its reply has been handled.
    // Waiting for both conditions keeps the notice check from passing merely because it ran too
    // early.
    ASSERT_TRUE(run_until([&] {
        return !Access::relay_request_in_flight(*transport)
            && Access::reconnect_delay(*transport) >= 0;
    }));
    EXPECT_EQ(log.notices, QStringList { temporary });
    // The third try waits unanswered; the desktop was never reached.
    ASSERT_TRUE(authority->wait_for_requests(3));
    EXPECT_EQ(log.notices, QStringList { temporary });
    // The desktop has had a connection to the route since serve(), so the list is not empty; the
    // missing hello shows that no phone spoke to it.
    EXPECT_FALSE(peer->connections().first()->hello());
}

// An assertion may be used again as long as no handshake has started with it. The test first loses
// the route before that point and then after it, and tells the two cases apart by the number of
// requests to the authority.
TEST_F(Transport_relay, an_unconsumed_admission_is_reused_and_a_started_handshake_is_not)
{
    // The desktop is on the route but the service holds its admission back, so the phone's
    // first channel waits until the service turns it away unconsumed.
    relay->set_admit_on_join(false);
    // Connected before serve() so that the desktop's first join counts as well; the 2 awaited
    // further down is that join plus the one after the route was dropped.
    int desktop_joins = 0;
    QObject::connect(relay.get(), &Relay_service_stand_in::peer_joined, relay.get(),
        [&](Relay_role role) { desktop_joins += role == Relay_role::desktop ? 1 : 0; });
    serve();
    pair();
    authority->queue_answer(grant());
    auto const transport = make_transport(relay_settings());
    Transport_log log(*transport);
    transport->start();
    ASSERT_TRUE(run_until([&] { return relay->has_peer(Relay_role::phone); }));
    // Checked while the admission is still held back: the assertion has been used to join the
    // route but has not been given up.
    ASSERT_TRUE(Access::relay_assertion_held(*transport));
    // Close codes from 4000 to 4999 are left to applications by the WebSocket protocol, so the
    // meaning lies with the relay's own code and reason. Here they tell the phone that its
    // assertion was not used up.
    relay->close_peer(Relay_role::phone, 4'416, u"admission_unconsumed"_s);

    // The next attempt goes back to the route with the same assertion, without the authority.
    ASSERT_TRUE(run_until([&] {
        return Access::phase(*transport) == Transport_phase::opening
            && relay->has_peer(Relay_role::phone);
    })) << log.lines.join(u'\n').toStdString();
    // Still the one request from the start, so the second attempt cannot have got a new assertion.
    EXPECT_EQ(authority->requests().size(), 1);
    // The desktop joined the route again after the service dropped it with the phone.
    ASSERT_TRUE(run_until([&] { return desktop_joins == 2; }));
    // Admitting on join is switched off, so nothing would move on without this call. It waits for
    // the desktop's second join because both ends have to be on the route by then.
    relay->send_admission();
    ASSERT_TRUE(wait_for_phase(*transport, Transport_phase::established))
        << log.lines.join(u'\n').toStdString();
    EXPECT_EQ(authority->requests().size(), 1);
    // The contrast to the check before the first close: with the desktop online the assertion is
    // no longer held.
    EXPECT_FALSE(Access::relay_assertion_held(*transport));

    // Once the desktop's handshake started the assertion is spent: a lost route asks again.
    authority->queue_answer(grant());
    // Switched back on before the route is closed, because nobody calls send_admission() for the
    // next attempt.
    relay->set_admit_on_join(true);
    relay->close_peer(Relay_role::phone, 4'000, u"route_closed"_s);
    // The second request is the proof that the old assertion was not tried again; the grant queued
    // above answers it.
    ASSERT_TRUE(authority->wait_for_requests(2));
    ASSERT_TRUE(wait_for_phase(*transport, Transport_phase::established))
        << log.lines.join(u'\n').toStdString();
}

// A close that says revoked must not reach the stored credential. Deleting it here would force the
// person to pair again after a mere loss of the route.
TEST_F(Transport_relay, a_route_closed_as_revoked_keeps_the_credential_and_reconnects)
{
    serve();
    Seeded_desktop const desktop = pair();
    authority->queue_answer(grant());
    auto const transport = make_transport(relay_settings());
    Transport_log log(*transport);
    transport->start();
    ASSERT_TRUE(wait_for_phase(*transport, Transport_phase::established));

    // The relay service's "revoked" is about the route, not the desktop's credential.
    relay->close_peer(Relay_role::phone, 4'403, u"revoked"_s);
    ASSERT_TRUE(authority->wait_for_requests(2)) << log.lines.join(u'\n').toStdString();
    // The transport files the close under its general reason for a lost socket, so the service's
    // word does not appear as a revocation of the desktop.
    EXPECT_EQ(Access::relay_close_reason(*transport), u"relay_socket_closed"_s);
    // Read back from storage and not from the transport, so the check covers what a later run of
    // the application would find.
    std::optional<corvantic::companion::Stored_client_credentials> const stored =
        corvantic::companion::read_stored_client_credentials(
            desktop.client_id, desktop.storage_root);
    ASSERT_TRUE(stored);
    ASSERT_TRUE(stored->active);
    EXPECT_EQ(stored->active->credential_id, desktop.credential.credential_id);
    EXPECT_TRUE(log.matching(u"connection revoked"_s).isEmpty());
}

// The desktop is never served in this test: revoking is a matter between phone and authority, and
// needs nobody on the route.
TEST_F(Transport_relay, forgetting_a_desktop_revokes_its_two_relay_devices_one_after_the_other)
{
    Seeded_desktop const desktop = pair();
    // A second pairing of the same desktop waits as pending, with a reconnect right of its own.
    QString error;
    std::optional<Stored_client_credential> const second =
        peer->issue_relay_credential(relay_scope, relay->url(), authority->url(), &error);
    ASSERT_TRUE(second) << error.toStdString();
    // The pending entry is given five minutes, 300'000 ms from now, so it cannot expire while the
    // test runs and both credentials are there to be revoked.
    ASSERT_TRUE(corvantic::companion::stage_pending_client_credential(
        { *second, QDateTime::currentMSecsSinceEpoch() + 300'000, false }, desktop.client_id,
        desktop.storage_root, &error))
        << error.toStdString();
    Relay_authority_answer held;
    held.silent = true;
    // Answers are handed out in the order they are queued: the first revocation is left hanging
    // and the second gets the empty confirmation.
    authority->queue_answer(held);
    authority->queue_answer({}); // 204, empty
    auto const transport = make_transport(relay_settings());
    Transport_log log(*transport);
    // Returns success while the first revocation is still unanswered, so forgetting on the phone
    // does not depend on the authority's consent.
    ASSERT_TRUE(transport->forget_paired_desktop()) << log.lines.join(u'\n').toStdString();

    // The second waits for the first reply, whatever it says.
    ASSERT_TRUE(authority->wait_for_requests(1));
    // The held connection shows that the first request is fully under way. Only then does a count
    // of one mean that the second is being kept back, and not that nothing has been sent yet.
    ASSERT_TRUE(run_until([&] { return authority->open_silent_connections() == 1; }));
    EXPECT_EQ(authority->requests().size(), 1);
    Relay_authority_answer refused;
    // A failure on purpose: the second revocation has to go out even though the first was refused.
    refused.status = 500;
    ASSERT_TRUE(authority->release_silent(refused));
    ASSERT_TRUE(authority->wait_for_requests(2));
    // The second request has arrived but its reply may still be on the way; notices and storage
    // are looked at once that has been handled.
    ASSERT_TRUE(run_until([&] { return !Access::relay_request_in_flight(*transport); }));

    // Both requests have to look alike apart from their order, which is not checked: the same
    // action, authorized with the peer's reconnect secret.
    for (corvantic::companion::testing::Relay_authority_request const& request :
        authority->requests()) {
        EXPECT_EQ(QJsonDocument::fromJson(request.body).object().value(u"action"_s).toString(),
            u"revoke_reconnect"_s);
        EXPECT_EQ(request.header("authorization"),
            "KZR-Relay-Reconnect " + base64url(peer->desktop().relay.reconnect_secret));
    }
    // Only the refused revocation is reported.
    EXPECT_EQ(log.notices.count(u"Account Relay revocation could not be confirmed."_s), 1)
        << log.notices.join(u'\n').toStdString();
    // Passes when the record is gone altogether as well as when it remains without an active
    // credential; value_or turns the first case into an empty record.
    EXPECT_FALSE(corvantic::companion::read_stored_client_credentials(
        desktop.client_id, desktop.storage_root)
            .value_or(corvantic::companion::Stored_client_credentials {})
            .active);
}

// A stop has to cut the tie to a request that is already out. Otherwise a late grant would put a
// stopped transport back on the route.
TEST_F(Transport_relay, a_stop_during_a_refresh_makes_its_reply_a_no_op)
{
    serve();
    pair();
    Relay_authority_answer held;
    held.silent = true;
    authority->queue_answer(held);
    auto const transport = make_transport(relay_settings());
    Transport_log log(*transport);
    transport->start();
    // Stopping before the request has reached the authority would leave no reply to come late, and
    // the test would prove nothing.
    ASSERT_TRUE(run_until([&] { return authority->open_silent_connections() == 1; }));
    transport->stop();
    // Read straight after the stop, with no event loop run in between, so the request must be
    // given up within the call itself.
    EXPECT_FALSE(Access::relay_request_in_flight(*transport));
    // Drops the lines of the start and the stop, so that whatever is logged from here on comes
    // from the late reply.
    log.clear();

    // A grant that still finds its way back connects nothing.
    authority->release_silent(grant());
    // Reached whether the reply was sent or the stop had already dropped the connection. The wait
    // also runs the event loop, which gives a late reply its chance to do harm before the checks
    // below.
    ASSERT_TRUE(run_until([&] { return authority->open_silent_connections() == 0; }));
    corvantic::companion::testing::delete_deferred_objects();
    EXPECT_TRUE(log.lines.isEmpty()) << log.lines.join(u'\n').toStdString();
    EXPECT_FALSE(relay->has_peer(Relay_role::phone));
    // A value of -1 means that no reconnect is armed; 0 or more is the delay of one that is.
    EXPECT_EQ(Access::reconnect_delay(*transport), -1);
}

// The transport has one place for a request to the authority, and a revocation can hold it when
// the person starts a connection. The start must then be remembered and carried out when the
// revocation ends, not lost.
TEST_F(Transport_relay, a_start_while_a_revocation_is_in_flight_still_connects)
{
    serve();
    Seeded_desktop const desktop = pair();
    // Device and reconnect material are taken from the stored credential itself, so the revocation
    // below goes to the same authority and route that the refresh will use.
    std::optional<corvantic::companion::Relay_paired_device> const device =
        corvantic::companion::relay_device_for_client_credential(desktop.credential);
    ASSERT_TRUE(device);
    std::optional<corvantic::companion::Relay_reconnect_material> const material =
        corvantic::companion::decode_relay_reconnect_material(
            device->relay_access.view(), authority->url());
    ASSERT_TRUE(material);
    Relay_authority_answer held;
    held.silent = true;
    // The order matters: the silent answer is for the revocation, the grant for the refresh that
    // follows it.
    authority->queue_answer(held);
    authority->queue_answer(grant());
    auto const transport = make_transport(relay_settings());
    Transport_log log(*transport);
    // Called directly instead of through forget_paired_desktop(), which would remove the
    // credential that the start below still needs.
    Access::revoke_reconnect(*transport, *material, device->binding.route);
    ASSERT_TRUE(run_until([&] { return authority->open_silent_connections() == 1; }));

    // The start meets the revocation and arms nothing; the revocation's end brings the relay.
    transport->start();
    EXPECT_EQ(Access::phase(*transport), Transport_phase::searching);
    EXPECT_EQ(Access::reconnect_delay(*transport), -1);
    ASSERT_TRUE(authority->release_silent({}));
    ASSERT_TRUE(run_until([&] { return !Access::relay_request_in_flight(*transport); }));
    // The end of the revocation arms the reconnect; nothing else in the test asks for one after
    // the start.
    EXPECT_GE(Access::reconnect_delay(*transport), 0);
    ASSERT_TRUE(wait_for_phase(*transport, Transport_phase::established))
        << log.lines.join(u'\n').toStdString() << " requests " << authority->requests().size()
        << " phase " << int(Access::phase(*transport));
    // One revocation and one refresh. A third request would mean that the start had also sent a
    // refresh of its own.
    ASSERT_EQ(authority->requests().size(), 2);
    EXPECT_EQ(QJsonDocument::fromJson(authority->requests().at(1).body).object().value(u"action"_s),
        u"refresh_rendezvous"_s);
}

// A pending pairing has a deadline, and a request to the authority must not outlast it. The test
// moves the transport's clock close to that deadline and leaves the refresh unanswered.
TEST_F(Transport_relay, a_refresh_ends_at_the_pending_pairing_deadline_and_the_pairing_expires)
{
    serve();
    QString error;
    std::optional<Stored_client_credential> const credential =
        peer->issue_relay_credential(relay_scope, relay->url(), authority->url(), &error);
    ASSERT_TRUE(credential) << error.toStdString();
    Seeded_desktop_options options;
    options.installation_id = peer->installation_id();
    options.capability_scope = relay_scope;
    options.credential = credential;
    options.pending = true;
    Seeded_desktop const desktop = seed(options);
    // Read back because the deadline is set when the credential is staged, and the clock offset
    // below is worked out from the stored value.
    std::optional<corvantic::companion::Stored_client_credentials> const staged =
        corvantic::companion::read_stored_client_credentials(
            desktop.client_id, desktop.storage_root);
    ASSERT_TRUE(staged && staged->pending);
    // The transport's clock stands 3 s before the pending credential expires.
    qint64 const offset =
        staged->pending->expires_at_ms - 3'000 - QDateTime::currentMSecsSinceEpoch();

    // The refresh gets no answer; the second queued answer is kept for the revocation that follows
    // the deadline.
    Relay_authority_answer held;
    held.silent = true;
    authority->queue_answer(held);
    authority->queue_answer({}); // the revocation is confirmed
    Corvantic_mobile_transport_settings values = relay_settings();
    // The clock runs at normal speed, only shifted. With a deadline 300'000 ms away the offset is
    // about 297'000 ms, so the transport sees the deadline pass after some 3 s of real time.
    values.wall_clock = [offset] { return QDateTime::currentMSecsSinceEpoch() + offset; };
    auto const transport = make_transport(std::move(values));
    Transport_log log(*transport);
    // Describes the pairing to be brought to an end. Credential and installation are the ones
    // staged above, so the request and the stored record speak of the same pairing.
    Pending_credential_reconciliation_request reconciliation;
    reconciliation.request_id = 1;
    reconciliation.without_credential_id = false;
    reconciliation.credential_id = credential->credential_id;
    reconciliation.carrier = corvantic::companion::Pairing_carrier::relay;
    reconciliation.installation_id = peer->installation_id();
    reconciliation.pairing_data_root = desktop.storage_root;
    transport->apply_application_state(Qt::ApplicationActive);
    transport->reconcile_pending_credential(reconciliation);

    // The unanswered refresh gives up at the deadline, long before its own 10 s, and the
    // pending pairing ends with its reconnect right revoked.
    ASSERT_TRUE(authority->wait_for_requests(2)) << log.lines.join(u'\n').toStdString();
    // The position in the list gives the order: the refresh was tried first, and the revocation
    // came after it.
    EXPECT_EQ(QJsonDocument::fromJson(authority->requests().at(0).body).object().value(u"action"_s),
        u"refresh_rendezvous"_s);
    EXPECT_EQ(QJsonDocument::fromJson(authority->requests().at(1).body).object().value(u"action"_s),
        u"revoke_reconnect"_s);
    // Waited for separately, because the revocation can reach the authority before the notice is
    // out.
    ASSERT_TRUE(run_until([&] {
        return log.notices.contains(
            u"The pending Relay pairing expired. Pair this desktop again."_s);
    })) << log.lines.join(u'\n').toStdString();
    // Either no record at all or one without a pending part will do; what must not remain is a
    // pairing that could still be confirmed after its deadline.
    std::optional<corvantic::companion::Stored_client_credentials> const after =
        corvantic::companion::read_stored_client_credentials(
            desktop.client_id, desktop.storage_root);
    EXPECT_FALSE(after && after->pending);
}

// Repeated failures end some connection attempts for good, but a pending pairing that can still
// get a new rendezvous must go on trying until its own deadline.
TEST_F(Transport_relay, a_pending_relay_pairing_that_can_reconnect_survives_three_failures)
{
    serve();
    // The desktop takes the route but never welcomes the phone.
    peer->welcome_script.fault = corvantic::companion::test::Desktop_welcome_fault::silence;
    QString error;
    std::optional<Stored_client_credential> const credential =
        peer->issue_relay_credential(relay_scope, relay->url(), authority->url(), &error);
    ASSERT_TRUE(credential) << error.toStdString();
    Seeded_desktop_options options;
    options.installation_id = peer->installation_id();
    options.capability_scope = relay_scope;
    options.credential = credential;
    options.pending = true;
    Seeded_desktop const desktop = seed(options);
    // Replaces the silent default, so any number of attempts is answered without a queue. The
    // grant is built once, but its 600 s outlast the 60 s this test waits at most for the fourth
    // request.
    authority->default_answer = grant();
    Corvantic_mobile_transport_settings values = relay_settings();
    // Takes the place of the 15 s from relay_settings(), which would make three timeouts last 45
    // s; now they take about 1.5 s plus the reconnect delays.
    values.handshake_timeout_ms = 500;
    auto const transport = make_transport(std::move(values));
    Transport_log log(*transport);
    QList<pairing_types::Pending_credential_reconciliation_result> results;
    // Connected before the reconciliation starts, so that an early result is recorded too.
    QObject::connect(transport.get(),
        &Corvantic_mobile_transport_source::pending_credential_reconciled, transport.get(),
        [&](quint64, pairing_types::Pending_credential_reconciliation_result result) {
            results.append(result);
        });
    Pending_credential_reconciliation_request reconciliation;
    reconciliation.request_id = 1;
    reconciliation.without_credential_id = false;
    reconciliation.credential_id = credential->credential_id;
    reconciliation.carrier = corvantic::companion::Pairing_carrier::relay;
    reconciliation.installation_id = peer->installation_id();
    reconciliation.pairing_data_root = desktop.storage_root;
    transport->apply_application_state(Qt::ApplicationActive);
    transport->reconcile_pending_credential(reconciliation);

    // Three handshakes time out; the fourth attempt still goes to the authority.
    ASSERT_TRUE(authority->wait_for_requests(4, 60'000)) << log.lines.join(u'\n').toStdString();
    // A hello shows that an attempt got as far as the desktop and failed in the handshake, not on
    // the way there. The fourth attempt may have sent its own by now, hence at least three.
    qsizetype hellos = 0;
    for (Desktop_peer_connection const* connection : peer->connections())
        hellos += connection->hello() ? 1 : 0;
    EXPECT_GE(hellos, 3);
    EXPECT_FALSE(log.notices.contains(u"Desktop connection stopped after repeated failures."_s));
    // Asking the person to try again would end the reconciliation, although the transport is still
    // able to go on by itself.
    EXPECT_FALSE(
        results.contains(pairing_types::Pending_credential_reconciliation_result::retry_required));
    std::optional<corvantic::companion::Stored_client_credentials> const stored =
        corvantic::companion::read_stored_client_credentials(
            desktop.client_id, desktop.storage_root);
    ASSERT_TRUE(stored && stored->pending);
    // The same credential, not just some pending one: the failures have not replaced it.
    EXPECT_EQ(stored->pending->credential.credential_id, credential->credential_id);
}

// A relay channel a pairing already made ready is taken as it is: no relay authority, no port
// 443, so this runs everywhere.
using Transport_relay_prepared = Transport_test;

// Hands the transport a finished channel together with the pending credential, and expects it to
// go online over that channel and confirm the pairing.
TEST_F(Transport_relay_prepared, brings_the_pending_pairing_online)
{
    corvantic::companion::testing::Tls_test_chain const chain =
        corvantic::companion::testing::make_tls_test_chain();
    // Built without a port argument, unlike the fixture's relay, which asks for 443; that is why
    // this test needs no namespace.
    Relay_service_stand_in relay(chain);
    ASSERT_TRUE(relay.listening());
    QTemporaryDir peer_root;
    ASSERT_TRUE(peer_root.isValid());
    Desktop_peer peer({ peer_root.path(), {}, false });
    ASSERT_TRUE(peer.ready()) << peer.error().toStdString();
    ASSERT_TRUE(peer.serve_relay(relay, relay.url(), chain.authority));
    // Nothing is started at this address. It is there because the credential and the settings have
    // to name an authority.
    QUrl const authority(u"https://127.0.0.2/relay-authority"_s);
    QString error;
    // The credential names port 443, while the channel below connects to the port the relay really
    // listens on. The two can differ because the phone is not meant to dial the stored address
    // here.
    std::optional<Stored_client_credential> const credential =
        peer.issue_relay_credential(relay_scope, relay.url_on_port(443), authority, &error);
    ASSERT_TRUE(credential) << error.toStdString();
    Seeded_desktop_options options;
    options.installation_id = peer.installation_id();
    options.capability_scope = relay_scope;
    options.credential = credential;
    options.pending = true;
    Seeded_desktop const desktop = seed(options);

    // What the pairing leaves: the phone's end of the route, application-ready.
    corvantic::companion::Relay_pairing_binding const& binding = peer.desktop().relay.binding;
    corvantic::companion::Relay_application_channel_settings channel_settings =
        corvantic::companion::testing::relay_test_settings(Relay_role::phone);
    // Environment, route, label and installation come from the peer's own binding; both ends have
    // to hold the same values, as with the pre-shared key below.
    channel_settings.environment = static_cast<std::int32_t>(binding.environment);
    channel_settings.route_id = binding.route;
    channel_settings.binding_label = binding.label;
    channel_settings.peer_installation_id = peer.installation_id();
    // The channel is built around the socket before the socket is opened, so it is in place when
    // the first events arrive.
    auto* const socket = new QWebSocket(QString(), QWebSocketProtocol::VersionLatest);
    auto channel = std::make_unique<corvantic::companion::Relay_application_channel>(
        socket, std::move(channel_settings), peer.desktop().relay.pre_shared_key);
    bool ready = false;
    // Connected before the channel starts, or the signal could be missed and the wait below would
    // run out.
    QObject::connect(channel.get(),
        &corvantic::companion::Relay_application_channel::application_ready, channel.get(),
        [&ready] { ready = true; });
    corvantic::companion::Relay_websocket_request request;
    request.url = relay.url();
    request.route_token = Relay_service_stand_in::route_token();
    request.role = Relay_role::phone;
    request.additional_ca_certificates = { chain.authority };
    ASSERT_TRUE(corvantic::companion::open_relay_websocket(*socket, request, &error))
        << error.toStdString();
    channel->start();
    ASSERT_TRUE(run_until([&] { return ready; }));

    // No network access manager and no additional certificates are set, unlike in
    // relay_settings(): the channel has its TLS connection already and the authority is not asked.
    Corvantic_mobile_transport_settings values = settings();
    values.carrier = Connection_carrier::relay;
    values.relay_authority_urls.clear();
    values.relay_authority_urls.insert(binding.environment, authority);
    auto const transport = make_transport(std::move(values));
    Transport_log log(*transport);
    QList<pairing_types::Pending_credential_reconciliation_result> results;
    QObject::connect(transport.get(),
        &Corvantic_mobile_transport_source::pending_credential_reconciled, transport.get(),
        [&](quint64, pairing_types::Pending_credential_reconciliation_result result) {
            results.append(result);
        });
    Pending_credential_reconciliation_request reconciliation;
    reconciliation.request_id = 1;
    reconciliation.without_credential_id = false;
    reconciliation.credential_id = credential->credential_id;
    reconciliation.carrier = corvantic::companion::Pairing_carrier::relay;
    reconciliation.installation_id = peer.installation_id();
    reconciliation.pairing_data_root = desktop.storage_root;
    transport->apply_application_state(Qt::ApplicationActive);
    // Ownership of the channel moves to the transport, so it must not be touched here afterwards.
    transport->reconcile_pending_credential(reconciliation, std::move(channel));

    ASSERT_TRUE(run_until([&] {
        return Access::phase(*transport) == Transport_phase::established;
    })) << log.lines.join(u'\n').toStdString();
    EXPECT_EQ(log.last_link.carrier, Connection_carrier::relay);
    Desktop_peer_connection* const connection = peer.wait_for_connection(1);
    ASSERT_NE(connection, nullptr);
    EXPECT_EQ(connection->hello()->hello.credential_id, credential->credential_id);
    // The desktop can be online before the reconciliation reports its result, so the result is
    // awaited on its own.
    ASSERT_TRUE(run_until([&] { return !results.isEmpty(); }));
    EXPECT_EQ(results.last(), pairing_types::Pending_credential_reconciliation_result::confirmed);
}

// A credential that asks for the optional relay is recovered over both carriers at once. Inside
// the namespace no local recovery interface exists, so the local side is exhausted from the start
// and only the relay side's failures decide when the recovery turns sparse.
class Transport_joint : public Transport_relay {
protected:
    // The relay credential also names a local endpoint, where nothing listens.
    Seeded_desktop pair_joint()
    {
        QString error;
        std::optional<Stored_client_credential> credential =
            peer->issue_relay_credential(relay_scope, relay->url(), authority->url(), &error);
        EXPECT_TRUE(credential) << error.toStdString();
        // The EXPECT above does not stop the function, so an empty credential has to be kept from
        // being written to.
        if (credential)
            credential->endpoint = QUrl(u"wss://127.0.0.1:9/companion"_s);
        Seeded_desktop_options options;
        options.installation_id = peer->installation_id();
        options.capability_scope = relay_scope;
        options.credential = credential;
        // The record says local while the credential carries relay data as well; together with the
        // local carrier in joint_settings() this sets up the recovery over both.
        options.carrier = corvantic::companion::Pairing_carrier::local;
        return seed(options);
    }

    // Keeps the authority, certificates and network manager of the relay settings and changes the
    // carrier and the retry rules. The short first delay of 250 ms makes ordinary retries quick,
    // and 40 s makes a sparse one impossible to mistake for them.
    [[nodiscard]] Corvantic_mobile_transport_settings joint_settings() const
    {
        Corvantic_mobile_transport_settings value = relay_settings();
        value.carrier = Connection_carrier::local;
        value.reconnect_initial_delay_ms = 250;
        value.sparse_retry_after_failures = 3;
        value.sparse_retry_interval_ms = 40'000;
        return value;
    }

    // One retry as the transport announced it, with the carrier it concerns and the failures
    // counted so far, starting at 1.
    struct Retry {
        QString carrier;
        bool sparse = false;
        int delay_ms = 0;
        int failures = 0;
    };

    // The lists must stay alive while the context does, as the lambdas write through the pointers.
    // In the tests the context is declared after the transport and so dies first, which cuts the
    // connections before the transport is destroyed.
    static void record_retries(Corvantic_mobile_transport_source& transport, QObject* context,
        QList<Retry>* retries, QList<bool>* offers)
    {
        // Other recovery events pass by unrecorded. A field missing from the event would show up
        // as an empty text, false or 0 and fail the tests' checks.
        QObject::connect(&transport, &Corvantic_mobile_transport_source::recovery_diagnostic,
            context, [retries](QString const& event, QVariantMap const& fields) {
                if (event != u"joint_recovery_retry"_s)
                    return;
                retries->append(Retry { fields.value(u"carrier"_s).toString(),
                    fields.value(u"sparse"_s).toBool(), fields.value(u"delay_ms"_s).toInt(),
                    fields.value(u"failures"_s).toInt() });
            });
        QObject::connect(&transport,
            &Corvantic_mobile_transport_source::manual_reconnect_available_changed, context,
            [offers](bool available) { offers->append(available); });
    }
};

TEST_F(Transport_joint, the_relay_side_turns_sparse_only_at_its_limit_and_then_offers_a_reconnect)
{
    serve();
    pair_joint();
    Relay_authority_answer busy;
    busy.status = 429;
    // As many refusals as sparse_retry_after_failures, so the third one reaches the limit exactly.
    for (int i = 0; i < 3; ++i)
        authority->queue_answer(busy);
    auto const transport = make_transport(joint_settings());
    QObject context;
    QList<Retry> retries;
    QList<bool> offers;
    record_retries(*transport, &context, &retries, &offers);
    transport->start();

    ASSERT_TRUE(run_until([&] { return retries.size() >= 3; })) << "retries: " << retries.size();
    for (int i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        Retry const& retry = retries.at(i);
        EXPECT_EQ(retry.carrier, u"relay"_s);
        EXPECT_EQ(retry.failures, i + 1);
        bool const last = i == 2;
        // Failures one and two stay below the limit of 3 and keep the quick retry; an early switch
        // to sparse fails here just as a late one does.
        EXPECT_EQ(retry.sparse, last);
        // The base delay plus a jitter below a quarter of it.
        int const base = last ? 40'000 : 250;
        // The upper bound is exclusive and uses whole numbers: 250 gives 250 to 311 ms, 40'000
        // gives 40'000 to 49'999 ms.
        EXPECT_GE(retry.delay_ms, base);
        EXPECT_LT(retry.delay_ms, base + base / 4);
    }
    // Only the sparse recovery offers the manual reconnect.
    ASSERT_TRUE(run_until([&] { return !offers.isEmpty(); }));
    // Compares the whole list, so the offer has to come once and must not have been withdrawn
    // since.
    EXPECT_EQ(offers, QList<bool> { true });
    // The fourth try is at least 40 s away, so the count stays at three while the test looks.
    EXPECT_EQ(authority->requests().size(), 3);
    // Sparse recovery slows the search down but does not end it; the transport is not left waiting
    // for the person.
    EXPECT_EQ(Access::phase(*transport), Transport_phase::searching);
}

// Two delays compete after this failure, the recovery's own short one and the authority's 30 s.
// The longer one has to win.
TEST_F(Transport_joint, a_retry_after_holds_the_relay_side_back_past_its_own_next_attempt)
{
    serve();
    pair_joint();
    authority->queue_answer(retry_after("30"));
    auto const transport = make_transport(joint_settings());
    QObject context;
    QList<Retry> retries;
    QList<bool> offers;
    record_retries(*transport, &context, &retries, &offers);
    transport->start();

    ASSERT_TRUE(run_until([&] { return retries.size() == 1; }));
    EXPECT_EQ(retries.first().carrier, u"relay"_s);
    EXPECT_LT(retries.first().delay_ms, 250 + 250 / 4);
    // Its own retry was due within a third of a second; the authority's wait holds it back.
    qint64 const wait = Access::relay_wait_ms(*transport);
    // The wait is already running down when it is read. The lower bound leaves up to 10 s for a
    // slow machine and still lies far above the retry's own delay.
    EXPECT_GT(wait, 20'000);
    EXPECT_LE(wait, 30'000);
    // Two seconds are more than six times the longest quick delay of 311 ms, so a retry that
    // ignored the authority would have shown up. run_until() keeps the event loop turning
    // meanwhile; in a plain sleep no timer could fire.
    QElapsedTimer waited;
    waited.start();
    (void)run_until([&] { return waited.elapsed() >= 2'000; });
    EXPECT_EQ(authority->requests().size(), 1);
    EXPECT_EQ(retries.size(), 1);
    // One failure is below the limit of three, so being held back by the authority does not count
    // as sparse recovery.
    EXPECT_TRUE(offers.isEmpty());
}

// The relay side may win although the settings and the stored record both name the local carrier,
// and its success has to end the recovery as a whole.
TEST_F(Transport_joint, a_grant_brings_the_desktop_online_over_the_relay_and_ends_the_recovery)
{
    serve();
    pair_joint();
    authority->queue_answer(grant());
    auto const transport = make_transport(joint_settings());
    Transport_log log(*transport);
    QObject context;
    QList<Retry> retries;
    QList<bool> offers;
    record_retries(*transport, &context, &retries, &offers);
    transport->start();

    ASSERT_TRUE(wait_for_phase(*transport, Transport_phase::established))
        << log.lines.join(u'\n').toStdString();
    EXPECT_EQ(log.last_link.carrier, Connection_carrier::relay);
    // The first attempt succeeded, so no retry was announced and no manual reconnect offered.
    EXPECT_TRUE(retries.isEmpty());
    EXPECT_TRUE(offers.isEmpty());
    // Left active, the recovery would go on trying carriers for a desktop that is already online.
    EXPECT_FALSE(Access::joint_recovery_active(*transport));
}

} // namespace
} // namespace corvantic_mobile::testing
