// The desktop's pairing ceremony on the listener's real channels, with phones that speak through
// pinned websockets and the records' own encoders.
#include "companion/diagnostics/companion_diagnostics.h"
#include "companion/pairing/companion_pairing_ceremony.h"
#include "companion/tests/pairing/pairing_phone_side.h"
#include "companion/tests/pairing/pairing_test_desktop.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>

#include <gtest/gtest.h>
#include <utility>

namespace corvantic::companion::test {
namespace {

using namespace Qt::StringLiterals;

// The fixture's clock starts here and the tests never advance it, so times derived from it can be
// checked as exact sums.
constexpr std::int64_t start_ms = 1'766'340'000'000;

// The scope without the relay. The first test compares the response's scope with this whole set,
// so a missing or an extra capability fails it.
QSet<QString> local_scope()
{
    return { u"pairing.device_identity"_s, u"sessions.read"_s };
}

// The desktop's pairing milestones, as (stage, cause), while a test runs.
QList<std::pair<QString, QString>> milestones;

// The sink gets this as a plain function with no captured state, which is why the list it fills
// lives at namespace scope.
void record_milestone(Companion_diagnostic_severity, QStringView text)
{
    QStringView constexpr marker = u"CORVANTIC_PAIRING ";
    if (!text.startsWith(marker))
        return;
    // Text that is not a JSON object yields an empty object here. Its side is then an empty
    // string, so it is dropped like the lines of another side.
    QJsonObject const fields =
        QJsonDocument::fromJson(text.sliced(marker.size()).toUtf8()).object();
    if (fields[u"side"_s].toString() == u"desktop"_s)
        milestones.append({ fields[u"stage"_s].toString(), fields[u"cause"_s].toString() });
}

// Tells only whether the pair was recorded at some point, not how often or in what order. A test
// that runs several rounds must clear the list between them to tie a milestone to one round.
bool has_milestone(QString const& stage, QString const& cause)
{
    return milestones.contains(std::pair { stage, cause });
}

// Every test gets its own desktop, storage directory and empty milestone list. No pairing window
// is open after SetUp; a test that needs one calls open_window before its phones connect.
class Pairing_ceremony : public ::testing::Test {
protected:
    void SetUp() override
    {
        milestones.clear();
        // Installed before the desktop is built, so milestones reported during its construction
        // are caught as well.
        set_companion_diagnostic_sink(&record_milestone);
        ASSERT_TRUE(m_temporary.isValid());
        desktop = make_desktop();
        ASSERT_TRUE(desktop->ready()) << desktop->error().toStdString();
    }

    // Each call uses the same storage directory, so a test that wants a second desktop destroys
    // the first before calling this. An empty listener_installation_id is the ordinary case.
    [[nodiscard]] std::unique_ptr<Pairing_test_desktop> make_desktop(
        QString const& listener_installation_id = {})
    {
        Pairing_test_desktop_settings settings;
        settings.storage_root = m_temporary.filePath(u"desktop"_s);
        // The desktop reads the fixture's member through this at every call, so it must not
        // outlive the fixture.
        settings.clock = [this] { return now; };
        settings.listener_installation_id = listener_installation_id;
        return std::make_unique<Pairing_test_desktop>(std::move(settings));
    }

    // On failure this records a test failure and returns a default bundle, so the calling test
    // goes on. Tests that open another window after an unconfirmed pairing pass replace_pending.
    [[nodiscard]] Pairing_bundle open_window(QSet<QString> const& scope = local_scope(),
        Pending_pairing_policy policy = Pending_pairing_policy::keep_pending)
    {
        Pairing_error error;
        std::optional<Pairing_bundle> bundle =
            desktop->open_pairing_window(scope, {}, policy, &error);
        EXPECT_TRUE(bundle) << error.message.toStdString();
        return bundle.value_or(Pairing_bundle());
    }

    void TearDown() override
    {
        // The desktop goes first, so anything it reports while shutting down still reaches the
        // recorder. Resetting is harmless when a test has already destroyed it.
        desktop.reset();
        set_companion_diagnostic_sink(nullptr);
    }

    // An empty endpoint means the desktop's own pairing endpoint; one test passes a URL with
    // another port to put a pipe in between. The caller keeps the returned socket alive for as
    // long as the phone should stay connected.
    [[nodiscard]] std::unique_ptr<Phone_socket> pairing_phone(QUrl const& endpoint = {}) const
    {
        return std::make_unique<Phone_socket>(
            desktop->target(endpoint.isEmpty() ? desktop->pairing_endpoint() : endpoint), true);
    }
    // A phone whose pairing channel the ceremony holds, before it sent anything.
    [[nodiscard]] std::unique_ptr<Phone_socket> admitted_phone()
    {
        // Taken before the phone connects, so the wait below looks for one peer more than were
        // already held. Waiting for the phone's trusted flag alone would not show that the desktop
        // side has taken the channel.
        int const before = desktop->ceremony()->peer_count();
        auto phone = pairing_phone();
        EXPECT_TRUE(testing::run_until(
            [&] { return phone->trusted && desktop->ceremony()->peer_count() == before + 1; }));
        return phone;
    }

    // Declared before the desktop, so the directory is removed only after the desktop that stores
    // into it is gone.
    QTemporaryDir m_temporary;
    std::int64_t now = start_ms;
    std::unique_ptr<Pairing_test_desktop> desktop;
};

// Pairing takes two connections. The first delivers the credential and closes the window but lists
// no device; only a hello with that credential on the companion endpoint commits it and makes the
// device appear.
TEST_F(Pairing_ceremony, pairs_a_phone_that_then_confirms_its_credential)
{
    Pairing_bundle const bundle = open_window();
    auto const phone = pairing_phone();
    ASSERT_TRUE(phone->connect_and_send(local_request_text(bundle)));
    ASSERT_TRUE(phone->wait_for_text());
    std::optional<Pairing_wire_response> const response =
        decode_pairing_response(phone->texts.front().toUtf8());
    ASSERT_TRUE(response);
    EXPECT_TRUE(response->ok);
    EXPECT_EQ(response->installation_id, desktop->installation_id());
    EXPECT_EQ(response->capability_scope, local_scope());
    // The clock stands still, so the expiry is exactly 1'766'340'000'000 + 300'000 =
    // 1'766'340'300'000, five minutes after the start.
    EXPECT_EQ(response->expires_at_ms, start_ms + 300'000);
    // The barrier's pong comes back unseen by the phone, and the desktop then closes.
    ASSERT_TRUE(phone->wait_for_disconnection());
    // The phone seeing its socket close does not prove that the desktop has already recorded the
    // finish, so this is waited for separately.
    ASSERT_TRUE(testing::run_until([&] { return desktop->pairing_finishes().size() == 1; }));
    EXPECT_EQ(desktop->pairing_finishes(), QList<bool> { true });
    EXPECT_EQ(phone->texts.size(), 1);
    EXPECT_FALSE(desktop->authority().pairing_window_is_active());
    EXPECT_TRUE(desktop->authority().devices().isEmpty());

    Phone_socket confirmation(desktop->target(desktop->companion_endpoint()), false);
    ASSERT_TRUE(confirmation.connect_and_send(
        hello_bytes(desktop->installation_id(), response->credential_id, response->credential)));
    ASSERT_TRUE(confirmation.wait_for_text());
    Decode_result const welcome =
        decode_message(confirmation.texts.front().toUtf8(), Message_size_class::standard);
    ASSERT_TRUE(welcome.message);
    ASSERT_EQ(message_kind(*welcome.message), Message_kind::welcome);
    ASSERT_EQ(desktop->hellos().size(), 1);
    EXPECT_TRUE(desktop->hellos().front().authentication.committed);
    QList<Paired_device_record> const devices = desktop->authority().devices();
    ASSERT_EQ(devices.size(), 1);
    EXPECT_EQ(devices.front().credential_id, response->credential_id);
    EXPECT_EQ(devices.front().device_label, u"Pixel of Ada"_s);
    ASSERT_TRUE(devices.front().identity);
    EXPECT_EQ(
        devices.front().identity->public_key, relay_samples::installation_identity().public_key);
}

// The same two connections with a relay scope. The response now carries joint material, which is
// decoded as the phone would do it and matched against the desktop's own certificate, binding and
// relay authority.
TEST_F(Pairing_ceremony, grants_the_optional_relay_with_joint_material_and_activation)
{
    QSet<QString> const scope = relay_samples::relay_scope();
    Pairing_bundle const bundle = open_window(scope);
    auto const phone = pairing_phone();
    ASSERT_TRUE(phone->connect_and_send(local_request_text(bundle)));
    ASSERT_TRUE(phone->wait_for_text());
    std::optional<Pairing_wire_response> const response =
        decode_pairing_response(phone->texts.front().toUtf8());
    ASSERT_TRUE(response);
    ASSERT_TRUE(response->optional_relay);
    Joint_pairing_material const& material = *response->optional_relay;
    QByteArray const phone_key = relay_samples::installation_identity().public_key;
    EXPECT_EQ(material.device_public_key, phone_key);
    EXPECT_EQ(material.leaf_certificate_sha256, desktop->leaf_certificate_sha256());
    // The decoder reads the relay part from the held credential, so it is copied in from the
    // response first.
    Stored_client_credential held = held_credential(bundle, *response);
    held.optional_relay = material.relay;
    std::optional<Relay_pairing_capability> const capability =
        decode_optional_relay_capability(held, phone_key);
    ASSERT_TRUE(capability);
    EXPECT_EQ(capability->binding, desktop->relay.binding);
    EXPECT_TRUE(
        decode_relay_reconnect_material(capability->relay_access.view(), desktop->relay.authority));
    // Checked before the hello: the local permission is confirmed with the response, while the
    // credential is committed only by the connection below.
    EXPECT_EQ(desktop->authority().credential_activation_state(response->credential_id),
        Credential_activation_state::local_permission_confirmed);

    Phone_socket confirmation(desktop->target(desktop->companion_endpoint()), false);
    ASSERT_TRUE(confirmation.connect_and_send(
        hello_bytes(desktop->installation_id(), response->credential_id, response->credential)));
    ASSERT_TRUE(confirmation.wait_for_text());
    ASSERT_EQ(desktop->hellos().size(), 1);
    EXPECT_TRUE(desktop->hellos().front().authentication.committed);
    EXPECT_TRUE(desktop->authority().confirmed_joint_local_permission(response->credential_id));
}

TEST_F(Pairing_ceremony, answers_a_refused_request_with_a_bare_rejection)
{
    Pairing_bundle bundle = open_window();
    // Only the phone's copy of the bundle changes; the window keeps the secret it was opened with,
    // so the request is well formed but fails authentication.
    bundle.pairing_secret = u"AAAAAAAAAAAAAAAAAAAAAA"_s;
    auto const phone = pairing_phone();
    ASSERT_TRUE(phone->connect_and_send(local_request_text(bundle)));
    ASSERT_TRUE(phone->wait_for_text());
    // The rejection is encoded without arguments, so the phone learns no cause. The cause shows up
    // only in the desktop's milestones.
    EXPECT_EQ(phone->texts.front().toUtf8(), encode_pairing_rejection());
    ASSERT_TRUE(phone->wait_for_disconnection());
    ASSERT_TRUE(testing::run_until([&] { return !desktop->pairing_finishes().isEmpty(); }));
    // True does not mean that a phone was paired. A delivered rejection, a refused admission and
    // an undecodable request also finish with true, while a timeout, a phone that drops out and a
    // declined handover finish with false.
    EXPECT_EQ(desktop->pairing_finishes(), QList<bool> { true });
    EXPECT_TRUE(has_milestone(u"pairing_request"_s, u"received"_s));
    EXPECT_TRUE(has_milestone(u"pairing_response"_s, u"authentication_failed"_s));
    // A single wrong secret does not use up the window, unlike a successful pairing.
    EXPECT_TRUE(desktop->authority().pairing_window_is_active());
}

TEST_F(Pairing_ceremony, admits_four_peers_at_a_time)
{
    (void)open_window();
    std::vector<std::unique_ptr<Phone_socket>> phones;
    // Each call waits until its phone is counted, so the count goes 1, 2, 3, 4 and the next phone
    // surely meets a full ceremony.
    for (int n = 0; n < 4; ++n)
        phones.push_back(admitted_phone());
    ASSERT_EQ(desktop->ceremony()->peer_count(), 4);
    EXPECT_TRUE(has_milestone(u"pairing_admission"_s, u"accepted"_s));

    auto const fifth = pairing_phone();
    ASSERT_TRUE(fifth->wait_for_disconnection());
    // The refused phone is reported as a finish although it never became a peer; the four admitted
    // ones have none yet.
    EXPECT_EQ(desktop->pairing_finishes(), QList<bool> { true });
    EXPECT_TRUE(has_milestone(u"pairing_admission"_s, u"rejected"_s));
    EXPECT_TRUE(fifth->texts.isEmpty());

    // One ends (a request that is not one), and there is room again.
    ASSERT_EQ(phones[0]->socket.send_text_message(u"{}"_s), 2);
    // An empty JSON object parses but is no pairing request, so that peer ends and the count falls
    // from 4 to 3.
    ASSERT_TRUE(testing::run_until([&] { return desktop->ceremony()->peer_count() == 3; }));
    // One entry comes from the refused fifth phone and one from the peer that just ended.
    EXPECT_EQ(desktop->pairing_finishes(), (QList<bool> { true, true }));
    EXPECT_TRUE(has_milestone(u"pairing_request"_s, u"decode_failed"_s));
    phones.push_back(admitted_phone());
    EXPECT_EQ(desktop->ceremony()->peer_count(), 4);
    // Null matches no peer, so retiring it must leave the count alone.
    desktop->ceremony()->retire_peer(nullptr);
    EXPECT_EQ(desktop->ceremony()->peer_count(), 4);
}

// SetUp opens no window, so the channel is turned away with the same milestone that a full
// ceremony gives.
TEST_F(Pairing_ceremony, refuses_a_channel_while_no_window_is_active)
{
    auto const phone = pairing_phone();
    ASSERT_TRUE(phone->wait_for_disconnection());
    EXPECT_EQ(desktop->pairing_finishes(), QList<bool> { true });
    EXPECT_TRUE(has_milestone(u"pairing_admission"_s, u"rejected"_s));
    EXPECT_EQ(desktop->ceremony()->peer_count(), 0);
}

TEST_F(Pairing_ceremony, ends_a_channel_bound_to_another_installation_without_asking_the_authority)
{
    // The first desktop must be gone before the next one opens the same storage directory.
    desktop.reset();
    // The listener gets an installation id that differs from the desktop's own, so its channels do
    // not belong to the installation the ceremony serves.
    desktop = make_desktop(u"00000000-0000-4000-8000-00000000abcd"_s);
    ASSERT_TRUE(desktop->ready());
    Pairing_bundle const bundle = open_window();
    auto const phone = pairing_phone();
    ASSERT_TRUE(testing::run_until([&] { return !desktop->pairing_finishes().isEmpty(); }));
    EXPECT_EQ(desktop->pairing_finishes(), QList<bool> { true });
    // A channel that gets past admission records this milestone, so its absence shows that the
    // channel ended earlier even though a window was open.
    EXPECT_FALSE(has_milestone(u"pairing_admission"_s, u"accepted"_s));
    ASSERT_TRUE(phone->wait_for_disconnection());
    EXPECT_TRUE(phone->texts.isEmpty());
    // Nothing was counted against the window.
    EXPECT_TRUE(desktop->authority().pairing_window_is_active());
    EXPECT_FALSE(bundle.pairing_secret.isEmpty());
}

// Neither body is a valid request, so the cause tells which check stopped it: 4'097 bytes fail on
// size, while 4'096 pass the size check and fail in the decoder. The one window serves both rounds
// because undecodable requests leave it open.
TEST_F(Pairing_ceremony, reads_requests_of_up_to_4096_bytes)
{
    (void)open_window();
    struct Case {
        qsizetype bytes;
        char const* cause;
    };
    for (Case const c : { Case { 4'097, "message_too_large" }, Case { 4'096, "decode_failed" } }) {
        // Without this, a milestone of the first round could satisfy the check of the second.
        milestones.clear();
        // The finishes pile up over the rounds, so each round waits for one more than it found: 0
        // to 1, then 1 to 2.
        qsizetype const finishes = desktop->pairing_finishes().size();
        auto const phone = pairing_phone();
        ASSERT_TRUE(phone->connect_and_send(QByteArray(c.bytes, 'x')));
        ASSERT_TRUE(phone->wait_for_disconnection());
        ASSERT_TRUE(
            testing::run_until([&] { return desktop->pairing_finishes().size() == finishes + 1; }));
        EXPECT_TRUE(desktop->pairing_finishes().back());
        EXPECT_TRUE(has_milestone(u"pairing_request"_s, QString::fromLatin1(c.cause))) << c.bytes;
        EXPECT_TRUE(phone->texts.isEmpty());
    }
}

TEST_F(Pairing_ceremony, ends_a_peer_that_sends_no_request_within_five_seconds)
{
    (void)open_window();
    QElapsedTimer waited;
    // Started before the phone connects, so the measured time includes the connection. It is real
    // time, since the fixture's clock does not move.
    waited.start();
    auto const phone = admitted_phone();
    ASSERT_TRUE(testing::run_until([&] { return !desktop->pairing_finishes().isEmpty(); }));
    // The bound sits 100 ms below the five seconds, so a timer that fires slightly early does not
    // fail the test.
    EXPECT_GE(waited.elapsed(), 4'900);
    EXPECT_EQ(desktop->pairing_finishes(), QList<bool> { false });
    ASSERT_TRUE(phone->wait_for_disconnection());
}

TEST_F(Pairing_ceremony, an_acknowledgement_of_another_token_leaves_the_peer_to_its_timer)
{
    Pairing_bundle const bundle = open_window();
    // The phone connects to this pipe instead of to the desktop, which lets the test cut off one
    // direction while the connection stays up.
    testing::Tcp_link_pipe pipe(desktop->port());
    ASSERT_TRUE(pipe.listening());
    // The phone's pong of the real barrier never arrives: what the phone sends stalls once the
    // request is in.
    desktop->set_response_preparer(
        [&](Pairing_wire_response const& response, std::function<void(QByteArray)> complete) {
            // Must come before complete, which sends the response and its barrier. Otherwise the
            // genuine pong could get through and finish the peer with true.
            pipe.stall();
            complete(desktop->joint_response_bytes(response));
        });
    QUrl endpoint = desktop->pairing_endpoint();
    // Only the port changes; the rest of the desktop's pairing URL stays as it is.
    endpoint.setPort(pipe.port());
    auto const phone = pairing_phone(endpoint);
    ASSERT_TRUE(phone->connect_and_send(local_request_text(bundle)));
    ASSERT_TRUE(phone->wait_for_text());
    ASSERT_TRUE(decode_pairing_response(phone->texts.front().toUtf8()));
    ASSERT_EQ(desktop->pairing_channels().size(), 1);
    Companion_application_channel* const channel = desktop->pairing_channels().front();
    ASSERT_TRUE(channel);
    // Raises the channel's own signal with a random 16-byte token, as if a pong for some other
    // barrier had arrived. Were it taken for the real one, the finish below would be true instead
    // of false.
    Q_EMIT channel->progress_barrier_ack(QUuid::createUuid().toRfc4122());
    ASSERT_TRUE(testing::run_until([&] { return !desktop->pairing_finishes().isEmpty(); }));
    EXPECT_EQ(desktop->pairing_finishes(), QList<bool> { false });
    EXPECT_TRUE(has_milestone(u"pairing_response"_s, u"credential_prepared"_s));
}

// A preparer may keep its completion callback and call it at any later time, so the callback must
// do nothing once the peer, or the whole ceremony, no longer exists.
TEST_F(Pairing_ceremony, a_preparer_that_completes_after_its_peer_ended_sends_nothing)
{
    Pairing_bundle const bundle = open_window();
    std::function<void(QByteArray)> late;
    QByteArray prepared;
    desktop->set_response_preparer(
        [&](Pairing_wire_response const& response, std::function<void(QByteArray)> complete) {
            prepared = desktop->joint_response_bytes(response);
            // Keeping the callback without calling it leaves the peer waiting for its response
            // bytes.
            late = std::move(complete);
        });
    auto const phone = pairing_phone();
    ASSERT_TRUE(phone->connect_and_send(local_request_text(bundle)));
    ASSERT_TRUE(testing::run_until([&] { return bool(late); }));
    // The phone gives up; the peer ends with its channel.
    phone->socket.abort();
    ASSERT_TRUE(testing::run_until([&] { return !desktop->pairing_finishes().isEmpty(); }));
    EXPECT_EQ(desktop->pairing_finishes(), QList<bool> { false });
    // Runs the pending deferred deletions, so the late call meets a peer that is really destroyed
    // and not one merely marked for deletion.
    testing::delete_deferred_objects();
    ASSERT_FALSE(prepared.isEmpty());
    // The bytes are a genuine response, so only the missing peer can be the reason that nothing is
    // sent.
    late(std::move(prepared));
    EXPECT_FALSE(has_milestone(u"pairing_response"_s, u"credential_prepared"_s));
    EXPECT_EQ(desktop->pairing_finishes(), QList<bool> { false });

    // Nor after the ceremony itself is gone.
    std::function<void(QByteArray)> orphan;
    desktop->set_response_preparer(
        [&](Pairing_wire_response const&, std::function<void(QByteArray)> complete) {
            orphan = std::move(complete);
        });
    Pairing_bundle const again =
        open_window(local_scope(), Pending_pairing_policy::replace_pending);
    auto const second = pairing_phone();
    ASSERT_TRUE(second->connect_and_send(local_request_text(again, 8)));
    ASSERT_TRUE(testing::run_until([&] { return bool(orphan); }));
    // Destroys the ceremony while its second peer still waits for the preparer. The callback is
    // then called with nothing left behind it, and the 64 filler bytes must not reach the phone.
    desktop.reset();
    orphan(QByteArray(64, 'x'));
    EXPECT_TRUE(second->texts.isEmpty());
}

TEST_F(Pairing_ceremony, hands_an_accepted_channel_over_to_its_owner)
{
    // Lives outside the loop, so a channel handed over in the first round stays alive until the
    // test body ends.
    std::vector<std::unique_ptr<Companion_application_channel>> owned;
    for (bool const kept : { true, false }) {
        desktop->set_continuation_adjuster(
            [kept, &owned](Pairing_channel_continuation& continuation) {
                // The return value decides who is responsible for the channel: true means the
                // owner took it and answers the phone, false means it declined.
                continuation.hand_over = [kept, &owned](
                                             std::unique_ptr<Companion_application_channel> channel,
                                             QByteArray bytes) {
                    // The channel was passed by value, so declining destroys it on return. The
                    // phone is disconnected without having received a response.
                    if (!kept)
                        return false;
                    // The owner delivers the response itself and then closes.
                    channel->send_application_message(bytes);
                    channel->close(u"paired"_s);
                    // Without this move the channel would be destroyed on return, right after its
                    // message and close were requested.
                    owned.push_back(std::move(channel));
                    return true;
                };
            });
        // The first round's credential is never confirmed by a hello, so the second window has to
        // replace a pending pairing.
        Pairing_bundle const bundle =
            open_window(local_scope(), Pending_pairing_policy::replace_pending);
        qsizetype const finishes = desktop->pairing_finishes().size();
        auto const phone = pairing_phone();
        ASSERT_TRUE(phone->connect_and_send(local_request_text(bundle)));
        ASSERT_TRUE(phone->wait_for_disconnection());
        EXPECT_EQ(phone->texts.size(), kept ? 1 : 0);
        if (kept) {
            // A channel that was handed over is no longer the ceremony's to finish, so no finish
            // is reported for it; the declined one is reported as false.
            EXPECT_EQ(desktop->pairing_finishes().size(), finishes);
            EXPECT_EQ(owned.size(), 1U);
        } else {
            ASSERT_TRUE(testing::run_until(
                [&] { return desktop->pairing_finishes().size() == finishes + 1; }));
            EXPECT_FALSE(desktop->pairing_finishes().back());
        }
        // The peer is gone in both cases, so neither a handover nor a declined one keeps a place
        // among the four occupied.
        EXPECT_EQ(desktop->ceremony()->peer_count(), 0);
        EXPECT_TRUE(has_milestone(u"pairing_response"_s, u"credential_prepared"_s));
    }
}

} // namespace
} // namespace corvantic::companion::test
