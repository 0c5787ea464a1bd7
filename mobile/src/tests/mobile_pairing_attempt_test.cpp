// The production pairing attempt: against the test desktop's pairing ceremony, from a camera
// frame through the controller to the hand-over; and the storage failures it reports itself.
#include "companion/pairing/pairing_bundle.h"
#include "companion/tests/channels/channel_test_support.h"
#include "companion/tests/pairing/pairing_test_desktop.h"
#include "companion/tests/pairing/relay_pairing_samples.h"
#include "companion/tests/storage/storage_test_support.h"
#include "mobile/src/corvantic_mobile_pairing_controller.h"
#include "mobile/src/mobile_desktop_store.h"
#include "mobile/src/mobile_pairing_dependencies.h"
#include "mobile/src/paired_transport_identities.h"
#include "mobile/src/tests/mobile_credential_samples.h"
#include "mobile/src/tests/pairing_controller_fakes.h"

#include <QDateTime>
#include <QDir>
#include <QTest>
#include <QVideoSink>

#include <gtest/gtest.h>
#include <memory>
#include <optional>

namespace corvantic_mobile {
namespace {

using namespace Qt::Literals::StringLiterals;
using Code = Companion_pairing_client::Error_code;
using Stage = Companion_pairing_client::Failure_stage;
using corvantic::companion::Relay_environment;
using State = Mobile_pairing_state;

// Upper limit for a wait, not a fixed delay: qWaitFor runs the event loop and returns as soon as
// its condition holds.
constexpr int wait_ms = 60'000;

// One call of the failed callback, with its arguments copied so that a test can look at them after
// start() has returned.
struct Reported_failure {
    Code code {};
    Stage stage {};
    QString detail;
    QString target_address;
    quint16 target_port = 0;
    Pairing_terminal_disposition disposition;
};

// Gives each test its own storage root, a way to make production attempts in it, and a list of the
// failures they report. The end-to-end test uses the desktop and the controller; the failure tests
// leave both empty and call the attempt directly.
class Production_attempt : public corvantic::testing::Storage_test {
protected:
    void TearDown() override
    {
        // The controller goes before the desktop it is connected to. Deferred deletions are then
        // run while the storage is still in place, and the base class is torn down last.
        controller.reset();
        desktop.reset();
        corvantic::companion::testing::delete_deferred_objects();
        Storage_test::TearDown();
    }

    // An attempt made by the production bundle, reporting into `failures`.
    std::unique_ptr<Mobile_pairing_attempt> attempt(
        QMap<Relay_environment, QUrl> const& relay_endpoints = {})
    {
        Mobile_pairing_callbacks callbacks;
        // The callback writes into the fixture through the captured pointer, so an attempt must
        // not outlive the test that made it. The other callbacks stay unset, because the attempts
        // made here fail inside start().
        callbacks.failed = [this](Code code, Stage stage, QString const& detail,
                               QString const& address, quint16 port,
                               Pairing_terminal_disposition const& disposition) {
            failures.append({ code, stage, detail, address, port, disposition });
        };
        // The dependencies are a temporary that is gone when this returns; the attempt has to work
        // without them.
        return make_mobile_pairing_dependencies(root(), relay_endpoints)
            .make_attempt(std::move(callbacks));
    }

    std::unique_ptr<corvantic::companion::test::Pairing_test_desktop> desktop;
    std::unique_ptr<Corvantic_mobile_pairing_controller> controller;
    QList<Reported_failure> failures;
};

// Runs the whole ceremony once: the desktop opens a window and issues a bundle, the bundle is
// shown to the controller as a picture, and the controller pairs, stores and confirms the
// credential and passes it to the transport. The checks then look at it from three sides: the
// activity lines, the hand-over request, and what is left on disk.
TEST_F(Production_attempt, pairs_a_scanned_bundle_with_the_desktop_and_hands_it_over)
{
    desktop = std::make_unique<corvantic::companion::test::Pairing_test_desktop>(
        corvantic::companion::test::Pairing_test_desktop_settings {
            temporary_path(u"desktop"_s), {}, {}, {} });
    ASSERT_TRUE(desktop->ready()) << desktop->error().toStdString();
    corvantic::companion::Pairing_error window_error;
    std::optional<corvantic::companion::Pairing_bundle> const bundle =
        desktop->open_pairing_window({ u"pairing.device_identity"_s, u"sessions.read"_s },
            corvantic::companion::Locator_capability { 1, 47'001 }, {}, &window_error);
    ASSERT_TRUE(bundle) << window_error.message.toStdString();
    // The encoded bundle is what the QR code carries, so the phone learns of the desktop through
    // the camera frame alone.
    QByteArray const payload = corvantic::companion::encode_pairing_bundle(*bundle);

    // The production bundle with the camera and the transport end faked.
    testing::Fake_world world;
    Mobile_pairing_dependencies dependencies =
        make_mobile_pairing_dependencies(root(), QMap<Relay_environment, QUrl> {});
    // Permission is answered at once, so the scanner opens without a system prompt.
    dependencies.camera_permission = [] { return Mobile_camera_permission::granted; };
    dependencies.make_network_change_observer = nullptr;
    dependencies.discoverable_interfaces = nullptr;
    // The hand-over is recorded and nothing is connected. The controller therefore stays in the
    // connecting state, which is the end state this test expects.
    dependencies.reconcile_pending_credential =
        [&](Pending_credential_reconciliation_request const& request) {
            world.reconciled.append(request);
        };
    controller = std::make_unique<Corvantic_mobile_pairing_controller>(std::move(dependencies));
    QVideoSink sink;
    // The sink is attached and the camera reported as available before the scanner opens. The
    // assertion below makes sure the controller is scanning before the frame is sent.
    controller->attach_video_sink(&sink);
    controller->set_camera_available(true);
    controller->open_scanner();
    ASSERT_EQ(controller->state(), State::scanning);

    // A single frame has to be enough; no second one is sent if the first is missed.
    sink.setVideoFrame(testing::code_frame(payload));
    ASSERT_TRUE(QTest::qWaitFor(
        [&] {
            // Waits for any state other than scanning and pairing, so a failed pairing ends the
            // wait too and the assertion below prints its error text instead of running into the
            // time limit.
            return controller->state() != State::scanning && controller->state() != State::pairing;
        },
        wait_ms));
    ASSERT_EQ(controller->state(), State::connecting) << controller->error_text().toStdString();
    // The full list pins the order of the steps. The credential is stored before it is confirmed,
    // and confirming uses a second connection with its own channel, request and response.
    EXPECT_EQ(controller->activity_lines(),
        (QStringList { u"Pairing code recognized"_s, u"Connecting to desktop"_s,
            u"Secure connection verified"_s, u"Pairing channel ready"_s, u"Pairing request sent"_s,
            u"Pairing response received"_s, u"Securing credential"_s,
            u"Credential stored securely"_s, u"Confirming credential"_s,
            u"Confirmation connection verified"_s, u"Confirmation channel ready"_s,
            u"Confirmation request sent"_s, u"Confirmation response received"_s,
            u"Credential confirmed"_s, u"Pairing complete"_s, u"Connecting paired desktop"_s }));

    // The transport gets the credential the desktop issued and confirmed, in the root the store
    // gave the desktop: the profile root itself for the first desktop.
    ASSERT_EQ(world.reconciled.size(), 1);
    Pending_credential_reconciliation_request const& request = world.reconciled.first();
    ASSERT_FALSE(desktop->hellos().isEmpty());
    EXPECT_FALSE(request.without_credential_id);
    // The id is compared with the one in the last hello the desktop received, so both ends must
    // mean the same credential.
    EXPECT_EQ(request.credential_id, desktop->hellos().last().hello.credential_id);
    EXPECT_EQ(request.installation_id, desktop->installation_id());
    EXPECT_EQ(request.pairing_data_root, QDir::cleanPath(root()));
    EXPECT_EQ(request.carrier, Pairing_carrier::local);
    EXPECT_EQ(request.capability_store_disposition,
        Client_capability_store_disposition::locator_persisted);
    EXPECT_TRUE(request.interactive);

    // What the phone keeps: the pending credential in that root, the desktop reserved in the
    // list.
    Paired_transport_identities const identities =
        read_paired_transport_identities(samples::client_of(root()), root());
    EXPECT_EQ(identities.local.pending_credential_id, request.credential_id);
    EXPECT_EQ(identities.local.pending_installation_id, desktop->installation_id());
    // A store created here has to load its list from the root, so this checks what was written and
    // not what the controller remembers.
    Mobile_desktop_store store(root(), Pairing_carrier::local);
    ASSERT_TRUE(store.load(nullptr));
    ASSERT_TRUE(store.desktop(desktop->installation_id()).has_value());
}

// Covers failures found inside start(): it returns false and has already reported exactly one
// failure, since no event loop runs between the call and the checks.
TEST_F(Production_attempt, reports_a_root_it_cannot_use_as_a_storage_failure)
{
    struct Case {
        char const* name;
        // Prepares the root for a case; empty when the case needs no preparation.
        std::function<void()> arrange;
        QByteArray payload;
        QString detail;
    };
    QString const desktop_id = corvantic::companion::relay_samples::identity(1);
    // A well-formed bundle for the desktop with identity 1. It expires 600,000 ms, or ten minutes,
    // from now, so neither its form nor its age can be the cause of the refusal.
    QByteArray const bundle_for_desktop = [&] {
        corvantic::companion::Pairing_bundle bundle;
        bundle.installation_id = desktop_id;
        bundle.companion_endpoint = QUrl(u"wss://127.0.0.1:47000/companion"_s);
        bundle.leaf_certificate_sha256 = QByteArray(32, '\x11');
        bundle.pairing_secret = u"-_8-AQIDBAUGBwgJCgsM_g"_s;
        bundle.expires_at_ms = QDateTime::currentMSecsSinceEpoch() + 600'000;
        bundle.capability_scope = { u"pairing.device_identity"_s, u"sessions.read"_s };
        return corvantic::companion::encode_pairing_bundle(bundle);
    }();
    ASSERT_FALSE(bundle_for_desktop.isEmpty());
    // The cases share one root and their order counts. The second leaves a credential of identity
    // 7 behind, and the checks after the loop depend on it.
    Case const cases[] = {
        { "a payload that names no desktop", {}, "not a pairing code",
            u"The desktop pairing identity is invalid."_s },
        { "a root that holds another desktop's credential",
            [&] {
                // The list gives the desktop the profile root, where another desktop's credential
                // lies.
                samples::activate(samples::plain_credential(samples::identity(7), 1), root());
                Mobile_desktop_store store(root(), Pairing_carrier::local);
                QString error;
                ASSERT_TRUE(
                    store.save({ Mobile_paired_desktop { desktop_id, {}, QDir::cleanPath(root()),
                                   Pairing_carrier::local, false, {} } },
                        {}, &error))
                    << error.toStdString();
            },
            bundle_for_desktop,
            u"This pairing code belongs to a different desktop. Forget this desktop before pairing "
            "another installation."_s },
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.name);
        // Failures from the previous case would otherwise break the count of one below.
        failures.clear();
        if (c.arrange)
            c.arrange();
        std::unique_ptr<Mobile_pairing_attempt> const running = attempt();
        EXPECT_FALSE(running->start(c.payload));
        ASSERT_EQ(failures.size(), 1);
        EXPECT_EQ(failures.first().code, Code::STORAGE_UNAVAILABLE);
        EXPECT_EQ(failures.first().stage, Stage::CREDENTIAL_STORE);
        EXPECT_EQ(failures.first().detail, c.detail);
        // The empty address and port 0 show that the failure came before there was a target to
        // connect to.
        EXPECT_EQ(failures.first().target_address, QString());
        EXPECT_EQ(failures.first().target_port, 0);
        EXPECT_EQ(failures.first().disposition, Pairing_terminal_disposition {});
    }
    // The production target check says the same before an attempt is made.
    EXPECT_EQ(mobile_pairing_target_error(root(), desktop_id),
        u"This pairing code belongs to a different desktop. Forget this desktop before "
        "pairing another installation."_s);
    // An empty text means no objection: the desktop whose credential already lies in the root may
    // be paired again.
    EXPECT_EQ(mobile_pairing_target_error(root(), samples::identity(7)), QString());
}

// Starts the same invitation twice, first without and then with an authority for its environment.
// The first start fails silently, the second with a reason, which must carry the relay as its
// carrier.
TEST_F(Production_attempt, reports_a_relay_start_that_fails_with_a_reason_on_the_relay_carrier)
{
    qint64 const now = QDateTime::currentMSecsSinceEpoch();
    corvantic::companion::Relay_invitation invitation =
        corvantic::companion::relay_samples::invitation();
    // Both times are counted from the present so that neither has passed. The rendezvous ends
    // after five minutes, inside the ten minutes of the invitation.
    invitation.expires_at_ms = now + 600'000;
    invitation.rendezvous.expires_at_ms = now + 300'000;
    // toByteArray copies the bytes, so the payload does not depend on the temporary encoded
    // invitation.
    QByteArray const payload =
        corvantic::companion::encode_relay_invitation(invitation).view().toByteArray();
    ASSERT_FALSE(payload.isEmpty());
    // Maps environment 1 to the sample authority; the second attempt gets this map, the first an
    // empty one.
    QMap<Relay_environment, QUrl> const endpoints { { Relay_environment { 1 },
        corvantic::companion::relay_samples::authority() } };

    // Without an authority for its environment the invitation cannot start, and there is no
    // reason to report.
    EXPECT_FALSE(attempt({})->start(payload));
    // A false return alone does not promise a reported failure; a caller must handle a start that
    // fails without one.
    EXPECT_TRUE(failures.isEmpty());

    // A pairing of the same desktop waits for its confirmation in the root.
    samples::stage(
        samples::plain_credential(invitation.binding.desktop_installation_id, 2), root());
    // Kept in a variable because its data root is read after the failed start.
    std::unique_ptr<Mobile_pairing_attempt> const running = attempt(endpoints);
    EXPECT_FALSE(running->start(payload));
    ASSERT_EQ(failures.size(), 1);
    EXPECT_EQ(failures.first().code, Code::STORAGE_UNAVAILABLE);
    EXPECT_EQ(failures.first().stage, Stage::CREDENTIAL_STORE);
    EXPECT_EQ(failures.first().detail, u"A common pairing is awaiting confirmation"_s);
    EXPECT_EQ(failures.first().disposition.outcome, Pairing_terminal_outcome::not_accepted);
    // The carrier must be right even though the relay was never reached, as the failure comes from
    // local storage.
    EXPECT_EQ(failures.first().disposition.carrier, Pairing_carrier::relay);
    // The attempt still names the root it chose after start() has failed.
    EXPECT_EQ(running->pairing_data_root(), QDir::cleanPath(root()));
}

} // namespace
} // namespace corvantic_mobile
