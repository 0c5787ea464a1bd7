// The pairing controller with fake hooks, under a real event loop: frames go through a real
// video sink to decodes on the global thread pool.
#include "companion/diagnostics/companion_diagnostics.h"
#include "companion/tests/pairing/pairing_samples.h"
#include "companion/tests/pairing/relay_pairing_samples.h"
#include "mobile/src/corvantic_mobile_pairing_controller.h"
#include "mobile/src/mobile_camera_permission.h"
#include "mobile/src/tests/pairing_controller_fakes.h"
#include "platform/host/host_camera_permission.h"

#include <QDateTime>
#include <QHostAddress>
#include <QJsonDocument>
#include <QJsonObject>
#include <QMutex>
#include <QQmlComponent>
#include <QQmlContext>
#include <QQmlEngine>
#include <QTest>
#include <QVideoSink>

#include <gtest/gtest.h>
#include <memory>
#include <ostream>

// Runs the pairing controller through its states with a Fake_world in place of the permission, the
// network, the attempt and the transport. A test fills in the world, calls make(), gets to pairing
// with open_scanning() and scan(), and then plays the attempt through the world's report
// functions. What the controller hands on shows in the world's records, and what it logs in
// `milestones`. The frames are real and are decoded on other threads, so tests wait in the event
// loop for effects and do not expect them at once.
QT_BEGIN_NAMESPACE
inline void PrintTo(QString const& text, std::ostream* out)
{
    *out << '"' << text.toStdString() << '"';
}
// GoogleTest finds PrintTo by argument-dependent lookup, so an overload has to live in the
// namespace of the type it prints. The macros around these two cover a Qt that was built inside a
// namespace of its own.
inline void PrintTo(QStringList const& lines, std::ostream* out)
{
    *out << '[';
    // One entry to a line, so that two long activity logs can be compared in a failure message.
    for (QString const& line : lines)
        *out << "\n  \"" << line.toStdString() << '"';
    *out << " ]";
}
QT_END_NAMESPACE

namespace corvantic_mobile {

// Has to stand in the enum's namespace and outside the unnamed one below, as the lookup by
// argument would not search the unnamed one.
inline void PrintTo(Mobile_pairing_state state, std::ostream* out)
{
    *out << mobile_pairing_state_name(state).toStdString();
}

namespace {

using namespace Qt::Literals::StringLiterals;
using State = Mobile_pairing_state;
using Result = Pending_credential_reconciliation_result;
using Outcome = Pairing_terminal_outcome;
using corvantic::testing::Map_counts;
using testing::Code;
using testing::code_frame;
using testing::Fake_world;
using testing::Stage;

// Upper bound for waits on other threads and timers. A wait returns once its condition holds, so
// the full length is spent only when a test fails.
constexpr int wait_ms = 30'000;

// Tests compare the payload an attempt was started with against a fresh call of this function, so
// the encoding has to come out the same each time.
QByteArray bundle_payload()
{
    return corvantic::companion::encode_pairing_bundle(
        corvantic::companion::pairing_samples::bundle());
}

// The installation id expected wherever the bundle's desktop is named, both in the target check
// and in the hand-over to the transport.
QString const bundle_desktop = corvantic::companion::pairing_samples::identity(1);

// A relay invitation that is valid for ten more minutes; its relay URL names no port.
QByteArray relay_payload(qint64 now = QDateTime::currentMSecsSinceEpoch())
{
    corvantic::companion::Relay_invitation invitation =
        corvantic::companion::relay_samples::invitation();
    // The sample's own expiry lies in the past, as the classification test asserts, so the times
    // are set anew: 600,000 ms is ten minutes for the invitation and 300,000 ms is five for its
    // rendezvous.
    invitation.expires_at_ms = now + 600'000;
    invitation.rendezvous.expires_at_ms = now + 300'000;
    // The view refers to the encoder's temporary result, which lives until the end of this
    // statement. toByteArray() copies the bytes out before that.
    return corvantic::companion::encode_relay_invitation(invitation).view().toByteArray();
}

// What an attempt reports once it has left a credential in storage, which obliges the controller
// to have it confirmed or keep it for a retry. The id is fixed, so tests can check a request
// against staged().credential_id.
Pairing_terminal_disposition staged(Pairing_carrier carrier = Pairing_carrier::local)
{
    Pairing_terminal_disposition disposition;
    disposition.outcome = Outcome::staged;
    disposition.credential_id = u"2d4f6a8c-1b3e-4d5f-9a7c-0e1f2a3b4c5d"_s;
    disposition.capability_store_disposition =
        Client_capability_store_disposition::locator_persisted;
    disposition.carrier = carrier;
    return disposition;
}

// Milestones the controller logs, as JSON objects.
QMutex milestone_mutex;
QList<QJsonObject> milestones;
// Installed as a plain function pointer, hence the list at file scope and not in the fixture. Text
// without the marker is ignored; what follows the marker is parsed, so CORVANTIC_PAIRING
// {"stage":"x"} adds an object with the key stage. The lock allows for messages from other
// threads.
void collect_milestone(corvantic::companion::Companion_diagnostic_severity, QStringView text)
{
    QStringView const marker = u"CORVANTIC_PAIRING ";
    if (!text.startsWith(marker))
        return;
    QMutexLocker const lock(&milestone_mutex);
    // Text that does not parse becomes an empty object, which matches no named stage in logged().
    milestones.append(QJsonDocument::fromJson(text.mid(marker.size()).toUtf8()).object());
}

class Pairing_controller : public ::testing::Test {
protected:
    void SetUp() override
    {
        {
            // The list outlives the fixture, so entries of the test before are removed ahead of
            // installing the function that adds to it.
            QMutexLocker const lock(&milestone_mutex);
            milestones.clear();
        }
        corvantic::companion::set_companion_diagnostic_sink(&collect_milestone);
    }
    void TearDown() override
    {
        // The controller goes first, while the world and the video sink still exist. Pending
        // deletions and queued calls run next, and the diagnostic function is removed after them,
        // so that a message they log still finds it.
        controller.reset();
        // processEvents() does not carry out deletions asked for with deleteLater(), so these
        // events are sent explicitly.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        QCoreApplication::processEvents();
        corvantic::companion::set_companion_diagnostic_sink(nullptr);
        corvantic::host::set_host_camera_permission({});
    }

    // Builds a controller on the present world and attaches the shared video sink, without which
    // scan() would reach nobody. World fields that matter at construction have to be set before.
    // When there is a controller already, the new one is complete before the assignment destroys
    // the old one.
    Corvantic_mobile_pairing_controller& make()
    {
        controller = std::make_unique<Corvantic_mobile_pairing_controller>(
            testing::fake_dependencies(world));
        controller->attach_video_sink(&sink);
        return *controller;
    }

    // Opens the scanner with the permission granted and a camera reported.
    void open_scanning()
    {
        // With the camera reported beforehand, opening passes over waiting_for_camera and reaches
        // scanning within the call, which the assertion relies on.
        controller->set_camera_available(true);
        controller->open_scanner();
        // A failed ASSERT leaves just this helper and not the calling test, which goes on with its
        // next line. The same holds for scan() and start_pairing().
        ASSERT_EQ(controller->state(), State::scanning);
    }

    // Shows the code to the camera and waits until the controller has taken it.
    void scan(QByteArray const& payload)
    {
        // Handing over the frame merely starts a decode on the thread pool. Its result comes back
        // through the event loop, which qWaitFor keeps running. Any state other than scanning ends
        // the wait, so a refused code that leads to failed does too.
        sink.setVideoFrame(code_frame(payload));
        ASSERT_TRUE(
            QTest::qWaitFor([&] { return controller->state() != State::scanning; }, wait_ms));
    }

    // From idle to `pairing` with a bundle, with an attempt running.
    void start_pairing(QByteArray const& payload = bundle_payload())
    {
        open_scanning();
        scan(payload);
        ASSERT_EQ(controller->state(), State::pairing);
        // Later steps report through this attempt, so its absence is made visible here, at the
        // point where it should have been created.
        ASSERT_NE(world.attempt, nullptr);
    }

    // Copies the matching entries under the lock, in the order they were logged, so that callers
    // can look at them without holding it.
    static QList<QJsonObject> logged(QString const& stage)
    {
        QMutexLocker const lock(&milestone_mutex);
        QList<QJsonObject> matching;
        for (QJsonObject const& milestone : std::as_const(milestones)) {
            if (milestone.value(u"stage"_s).toString() == stage)
                matching.append(milestone);
        }
        return matching;
    }

    // Members are destroyed in reverse order, so the world and the sink outlive the controller
    // even where TearDown has not reset it.
    Fake_world world;
    QVideoSink sink;
    std::unique_ptr<Corvantic_mobile_pairing_controller> controller;
};

TEST_F(Pairing_controller, walks_from_the_permission_prompt_to_a_confirmed_pairing)
{
    world.permission = Mobile_camera_permission::request_required;
    make();
    QList<State> states;
    // The signal can come without a new state, as the leading idle in the expected list shows, so
    // equal neighbours are recorded once.
    QObject::connect(controller.get(), &Corvantic_mobile_pairing_controller::state_changed, [&] {
        if (states.isEmpty() || states.last() != controller->state())
            states.append(controller->state());
    });
    EXPECT_EQ(controller->state(), State::idle);
    EXPECT_EQ(controller->status_text(), QString());

    controller->open_scanner();
    EXPECT_EQ(controller->state(), State::requesting_permission);
    EXPECT_EQ(controller->status_text(), u"Waiting for camera permission\u2026"_s);
    EXPECT_TRUE(controller->scanner_visible());
    EXPECT_FALSE(controller->camera_running());
    // The fake keeps the callback of the request and does not call it. The test gives Android's
    // answer by calling it, which makes the state in between observable.
    ASSERT_TRUE(world.permission_done);
    world.permission_done(Mobile_camera_permission::granted);
    EXPECT_EQ(controller->state(), State::waiting_for_camera);
    EXPECT_EQ(controller->status_text(), u"Finding the back camera\u2026"_s);

    controller->set_camera_available(true);
    EXPECT_EQ(controller->state(), State::scanning);
    EXPECT_TRUE(controller->camera_running());
    EXPECT_EQ(controller->status_text(), u"Point the camera at the pairing QR code"_s);

    scan(bundle_payload());
    EXPECT_EQ(controller->state(), State::pairing);
    EXPECT_TRUE(controller->activity_visible());
    EXPECT_FALSE(controller->scanner_visible());
    EXPECT_EQ(controller->status_text(), u"Pairing with the desktop\u2026"_s);
    // The attempt has to receive the scanned bytes unchanged, and the desktop named in them is
    // checked once.
    EXPECT_EQ(world.started_payloads, QList<QByteArray> { bundle_payload() });
    EXPECT_EQ(world.target_checks, QStringList { bundle_desktop });
    EXPECT_EQ(controller->failure_target(), u"192.168.1.5:7000"_s);

    // Plays an attempt's complete run in order. The sixteen reports give fifteen activity lines,
    // as the deadline has none; the sixteenth line expected below, "Connecting paired desktop",
    // comes from the hand-over that follows the success.
    for (auto const& [stage, cause] :
        { std::pair { u"qr_decoded"_s, u"valid"_s }, { u"deadline"_s, u"started"_s },
            { u"connect_start"_s, u"pairing"_s }, { u"tls_handshake"_s, u"verified"_s },
            { u"websocket_upgrade"_s, u"complete"_s }, { u"pairing_request"_s, u"sent"_s },
            { u"pairing_response"_s, u"received"_s }, { u"credential_staging"_s, u"started"_s },
            { u"credential_store"_s, u"pending_stored"_s },
            { u"confirmation_connect"_s, u"started"_s }, { u"confirmation_tls"_s, u"verified"_s },
            { u"confirmation_websocket_upgrade"_s, u"complete"_s },
            { u"confirmation_request"_s, u"sent"_s }, { u"confirmation_response"_s, u"received"_s },
            { u"confirmation"_s, u"complete"_s }, { u"final_status"_s, u"succeeded"_s } })
        world.report_progress(stage, cause);
    // Has to be set before the report, since the disposition tells the controller whether there is
    // a credential to hand over.
    world.disposition = staged();
    world.report_success();
    EXPECT_EQ(controller->state(), State::connecting);
    EXPECT_EQ(controller->status_text(), u"Connecting to the desktop\u2026"_s);
    EXPECT_FALSE(controller->can_retry());
    // The attempt is still running its own callback when the controller has finished with it, so
    // destroying it there would free an object in use. The fake counts such cases; the release has
    // to come later through the event loop, hence the wait.
    EXPECT_EQ(world.destroyed_inside_own_call, 0);
    EXPECT_TRUE(QTest::qWaitFor([&] { return world.attempts_alive == 0; }, wait_ms))
        << "released once its callback returned";
    ASSERT_EQ(world.reconciled.size(), 1);
    Pending_credential_reconciliation_request const& request = world.reconciled.first();
    // A controller counts its requests from 1, and a result is applied only when it quotes the id
    // of the pending one.
    EXPECT_EQ(request.request_id, 1u);
    EXPECT_FALSE(request.without_credential_id);
    EXPECT_EQ(request.credential_id, staged().credential_id);
    EXPECT_EQ(request.capability_store_disposition,
        Client_capability_store_disposition::locator_persisted);
    EXPECT_EQ(request.carrier, Pairing_carrier::local);
    EXPECT_EQ(request.installation_id, bundle_desktop);
    EXPECT_EQ(request.pairing_data_root, *world.data_root);
    EXPECT_TRUE(request.interactive);

    controller->apply_reconciliation_result(1, Result::confirmed);
    EXPECT_EQ(controller->state(), State::idle);
    EXPECT_EQ(controller->error_text(), QString());
    EXPECT_EQ(controller->activity_lines(),
        (QStringList { u"Pairing code recognized"_s, u"Connecting to desktop"_s,
            u"Secure connection verified"_s, u"Pairing channel ready"_s, u"Pairing request sent"_s,
            u"Pairing response received"_s, u"Securing credential"_s,
            u"Credential stored securely"_s, u"Confirming credential"_s,
            u"Confirmation connection verified"_s, u"Confirmation channel ready"_s,
            u"Confirmation request sent"_s, u"Confirmation response received"_s,
            u"Credential confirmed"_s, u"Pairing complete"_s, u"Connecting paired desktop"_s }));
    EXPECT_EQ(states,
        (QList<State> { State::idle, State::requesting_permission, State::waiting_for_camera,
            State::scanning, State::pairing, State::connecting, State::idle }));

    // Each change of state is a milestone naming the state before it; the confirmation is logged
    // with the desktop the code named.
    QList<QJsonObject> const ui_states = logged(u"pairing_ui_state"_s);
    // Six changes for seven recorded states, because the idle at the start is not a change.
    ASSERT_EQ(ui_states.size(), 6);
    EXPECT_EQ(ui_states.last().value(u"cause"_s).toString(), u"idle"_s);
    EXPECT_EQ(ui_states.last().value(u"prior_state"_s).toString(), u"connecting"_s);
    // The tag is computed from the scanned payload, and the last change still carries it although
    // the pairing is over by then.
    EXPECT_EQ(ui_states.last().value(u"correlation"_s).toString(),
        corvantic::companion::pairing_correlation_tag(bundle_payload()));
    QList<QJsonObject> const confirmations = logged(u"confirmation"_s);
    // The attempt's own "confirmation" and "final_status" reports went to the activity lines and
    // not to this log. The single entry of either stage is the one made for the transport's
    // result.
    ASSERT_EQ(confirmations.size(), 1);
    EXPECT_EQ(confirmations.first().value(u"cause"_s).toString(), u"reconciliation_complete"_s);
    EXPECT_EQ(confirmations.first().value(u"target_address"_s).toString(), u"192.168.1.5"_s);
    EXPECT_EQ(confirmations.first().value(u"target_port"_s).toInt(), 7000);
    QList<QJsonObject> const final_status = logged(u"final_status"_s);
    ASSERT_EQ(final_status.size(), 1);
    EXPECT_EQ(final_status.first().value(u"cause"_s).toString(), u"confirmed"_s);
}

TEST_F(Pairing_controller, turns_each_permission_answer_into_its_state)
{
    struct Case {
        char const* name;
        std::optional<Mobile_camera_permission> check; // none: no check hook
        bool request_hook;
        std::optional<Mobile_camera_permission> answer; // to the request, when one was made
        State state;
        QString error;
    };
    QString const cannot_ask = u"Camera permission could not be requested."_s;
    QString const denied = u"Camera permission was denied."_s;
    QString const disabled = u"Camera permission is disabled. Enable it in system settings."_s;
    // The same value can mean different things as a check and as an answer. request_required makes
    // the controller ask when the check returns it, but counts as a denial when it comes back from
    // the request. A missing hook ends like a permission that is unavailable.
    Case const cases[] = {
        { "granted, no camera yet", Mobile_camera_permission::granted, true, std::nullopt,
            State::waiting_for_camera, {} },
        { "denied", Mobile_camera_permission::denied, true, std::nullopt, State::failed, denied },
        { "disabled", Mobile_camera_permission::disabled, true, std::nullopt, State::failed,
            disabled },
        { "unavailable", Mobile_camera_permission::unavailable, true, std::nullopt, State::failed,
            cannot_ask },
        { "no check hook", std::nullopt, true, std::nullopt, State::failed, cannot_ask },
        { "no request hook", Mobile_camera_permission::request_required, false, std::nullopt,
            State::failed, cannot_ask },
        { "asked and granted", Mobile_camera_permission::request_required, true,
            Mobile_camera_permission::granted, State::waiting_for_camera, {} },
        { "asked and denied", Mobile_camera_permission::request_required, true,
            Mobile_camera_permission::denied, State::failed, denied },
        { "asked and disabled", Mobile_camera_permission::request_required, true,
            Mobile_camera_permission::disabled, State::failed, disabled },
        { "asked, not askable", Mobile_camera_permission::request_required, true,
            Mobile_camera_permission::unavailable, State::failed, cannot_ask },
        { "asked, not granted", Mobile_camera_permission::request_required, true,
            Mobile_camera_permission::not_granted, State::failed,
            u"Camera permission was not granted. If Android does not ask again, allow the camera "
            "in the app's system settings."_s },
        { "asked, answered with a check value", Mobile_camera_permission::request_required, true,
            Mobile_camera_permission::request_required, State::failed, denied },
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.name);
        // Puts hooks, answers and records back to their defaults, so a row names just what
        // differs.
        world = {};
        world.permission = c.check;
        world.can_request_permission = c.request_hook;
        make();
        controller->open_scanner();
        // Rows without an answer have to settle inside open_scanner(). The others must stop at
        // requesting_permission first, which shows that the result came from the answer.
        if (c.answer) {
            ASSERT_EQ(controller->state(), State::requesting_permission);
            world.permission_done(*c.answer);
        }
        EXPECT_EQ(controller->state(), c.state);
        EXPECT_EQ(controller->error_text(), c.error);
        if (c.state == State::failed) {
            EXPECT_EQ(
                controller->activity_lines(), (QStringList { u"Pairing stopped"_s, c.error }));
            EXPECT_EQ(controller->status_text(), u"Pairing stopped"_s);
            EXPECT_TRUE(controller->can_retry());
        }
        // Destroyed before the next row resets the world it was built on.
        controller.reset();
    }
}

TEST_F(Pairing_controller, takes_the_activity_answer_from_another_thread)
{
    // The production request hook, with the host's activity answering on a thread of its own.
    struct Case {
        std::int32_t status;
        State state;
        QString error;
    };
    // Status 0 grants and 1 denies. 7 ends like an unavailable permission: the request counts as
    // one that could not be made, and not as a denial by the user.
    Case const cases[] = {
        { 0, State::waiting_for_camera, {} },
        { 1, State::failed, u"Camera permission was denied."_s },
        { 7, State::failed, u"Camera permission could not be requested."_s },
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.status);
        // Set before the scanner is opened, because the host may answer as soon as the request is
        // made.
        corvantic::host::set_host_camera_permission({ .answer = c.status });
        world = {};
        world.permission = Mobile_camera_permission::request_required;
        // Put together by hand and not with make(), since one hook is exchanged for the production
        // function. No video sink is attached; none is needed, as the test gets no further than
        // waiting for the camera.
        Mobile_pairing_dependencies dependencies = testing::fake_dependencies(world);
        dependencies.request_camera_permission = &request_mobile_camera_permission;
        controller = std::make_unique<Corvantic_mobile_pairing_controller>(std::move(dependencies));
        controller->open_scanner();
        // Holds even if the other thread has already answered: the answer may take effect only
        // through this thread's event loop, which has not run since the call.
        EXPECT_EQ(controller->state(), State::requesting_permission);
        ASSERT_TRUE(QTest::qWaitFor(
            [&] { return controller->state() != State::requesting_permission; }, wait_ms));
        EXPECT_EQ(controller->state(), c.state);
        EXPECT_EQ(controller->error_text(), c.error);
        controller.reset();
    }
}

TEST_F(Pairing_controller, ignores_answers_and_decodes_of_an_earlier_opening)
{
    world.permission = Mobile_camera_permission::request_required;
    make();
    controller->open_scanner();
    // The second opening stores its callback in the same field, so the first is copied out to be
    // called late.
    auto const first_answer = world.permission_done;
    controller->cancel();
    EXPECT_EQ(controller->state(), State::idle);
    controller->open_scanner();
    ASSERT_EQ(world.permission_requests, 2);
    // Both requests are answered in the wrong order. The stale denial must not fail the second
    // opening, and the current answer has to work after it.
    first_answer(Mobile_camera_permission::denied);
    EXPECT_EQ(controller->state(), State::requesting_permission);
    world.permission_done(Mobile_camera_permission::granted);
    EXPECT_EQ(controller->state(), State::waiting_for_camera);

    // A decode that finishes after a cancel finds nothing to hand its payload to.
    world.permission = Mobile_camera_permission::granted;
    controller->set_camera_available(true);
    ASSERT_EQ(controller->state(), State::scanning);
    // The gate holds the decode while it maps its frame, so the cancel is certain to fall in the
    // middle of it. `maps` above 0 tells that the decode has begun, `unmaps` above 0 that it has
    // let go of the frame.
    auto const counts = std::make_shared<Map_counts>();
    counts->close_gate();
    sink.setVideoFrame(code_frame(bundle_payload(), counts));
    ASSERT_TRUE(QTest::qWaitFor([&] { return counts->maps > 0; }, wait_ms));
    controller->cancel();
    counts->open_gate();
    ASSERT_TRUE(QTest::qWaitFor([&] { return counts->unmaps > 0; }, wait_ms));
    // A result would arrive through the event loop shortly after the unmap. Nothing is expected to
    // happen, so there is no condition to wait for and a fixed time has to pass.
    QTest::qWait(50);
    EXPECT_EQ(world.attempts_made, 0);
    EXPECT_EQ(controller->state(), State::idle);

    // An attempt's report after a cancel and a new opening is dropped as well.
    open_scanning();
    scan(bundle_payload());
    ASSERT_NE(world.attempt, nullptr);
    // The copy outlives the attempt that the cancel releases, so its reports can still be sent
    // afterwards.
    Mobile_pairing_callbacks const old_callbacks = world.attempt->callbacks();
    world.cancel_reports = false;
    controller->cancel();
    open_scanning();
    world.disposition = staged();
    old_callbacks.succeeded(world.disposition);
    old_callbacks.failed(
        Code::TRANSPORT_FAILED, Stage::CONNECT_REFUSED, {}, {}, 0, world.disposition);
    old_callbacks.progressed(u"qr_decoded"_s, u"valid"_s);
    // The new opening stays as it was: the late success hands nothing over, the late failure shows
    // no error, and the late progress adds no line.
    EXPECT_EQ(controller->state(), State::scanning);
    EXPECT_TRUE(controller->activity_lines().isEmpty());
    EXPECT_TRUE(world.reconciled.isEmpty());
}

TEST_F(Pairing_controller, decodes_one_frame_at_a_time_and_drops_the_others)
{
    make();
    open_scanning();
    auto const blocked = std::make_shared<Map_counts>();
    blocked->close_gate();
    // A blank picture holds no code, so its decode ends without leaving the scanning state and the
    // controller goes on to take a later frame.
    QImage blank(320, 240, QImage::Format_Grayscale8);
    blank.fill(255);
    sink.setVideoFrame(
        corvantic::testing::frame_of(blank, QVideoFrameFormat::Format_NV12, {}, blocked));
    ASSERT_TRUE(QTest::qWaitFor([&] { return blocked->maps > 0; }, wait_ms));

    // Both frames arrive while the first decode is held. Neither may be mapped, then or once the
    // decode has ended: frames that come in between are dropped and not queued, although both hold
    // a valid code.
    auto const second = std::make_shared<Map_counts>();
    auto const third = std::make_shared<Map_counts>();
    sink.setVideoFrame(code_frame(bundle_payload(), second));
    sink.setVideoFrame(code_frame(bundle_payload(), third));
    blocked->open_gate();
    ASSERT_TRUE(QTest::qWaitFor([&] { return blocked->unmaps > 0; }, wait_ms));
    QTest::qWait(50);
    EXPECT_EQ(second->maps, 0);
    EXPECT_EQ(third->maps, 0);
    EXPECT_EQ(controller->state(), State::scanning);

    // Once the decode is done the next frame is read; frames after the accepted code are not.
    scan(bundle_payload());
    EXPECT_EQ(controller->state(), State::pairing);
    // The state is pairing by now, so this frame must not be read. A second decode of the same
    // code could otherwise start a second attempt.
    auto const late = std::make_shared<Map_counts>();
    sink.setVideoFrame(code_frame(bundle_payload(), late));
    QTest::qWait(50);
    EXPECT_EQ(late->maps, 0);
    EXPECT_EQ(world.attempts_made, 1);
}

TEST_F(Pairing_controller, attaches_a_sink_once_and_detaches_it)
{
    // receivers() is protected in QObject, so a small subclass is needed to count the connections
    // to the frame signal.
    struct Counting_sink : QVideoSink {
        int frame_receivers() const { return receivers(SIGNAL(videoFrameChanged(QVideoFrame))); }
    };
    make();
    Counting_sink other;
    // Attaching the same sink twice has to leave one connection, or each of its frames would be
    // delivered twice.
    controller->attach_video_sink(&other);
    controller->attach_video_sink(&other);
    EXPECT_EQ(other.frame_receivers(), 1);
    controller->attach_video_sink(nullptr);
    EXPECT_EQ(other.frame_receivers(), 0);
    // The scanner is open but the sink has been detached, so a frame shown to it is not even
    // mapped.
    open_scanning();
    auto const counts = std::make_shared<Map_counts>();
    other.setVideoFrame(code_frame(bundle_payload(), counts));
    QTest::qWait(50);
    EXPECT_EQ(counts->maps, 0);
}

TEST_F(Pairing_controller, fails_when_no_camera_is_reported_in_time)
{
    world.camera_timeout_ms = 0; // counts as 1 ms
    make();
    controller->open_scanner();
    ASSERT_EQ(controller->state(), State::waiting_for_camera);
    ASSERT_TRUE(QTest::qWaitFor([&] { return controller->state() == State::failed; }, wait_ms));
    EXPECT_EQ(controller->error_text(), u"No camera is available on this device."_s);
    EXPECT_EQ(controller->activity_lines(),
        (QStringList { u"Pairing stopped"_s, u"No camera is available on this device."_s }));

    // A camera reported in time stops the timer; losing it while scanning fails.
    world = {};
    // The camera is reported at once and the wait below lasts five times the 20 ms, so a timer
    // left running would have failed the scan by then.
    world.camera_timeout_ms = 20;
    make();
    controller->open_scanner();
    controller->set_camera_available(true);
    EXPECT_EQ(controller->state(), State::scanning);
    QTest::qWait(100);
    EXPECT_EQ(controller->state(), State::scanning);
    controller->set_camera_available(false);
    EXPECT_EQ(controller->state(), State::failed);
    EXPECT_EQ(controller->error_text(), u"No camera is available on this device."_s);

    // A camera that cannot be started fails the scanner, and nothing else.
    controller->camera_failed(u"device busy"_s);
    // The scanner has already failed, so the report adds nothing and the two lines from the lost
    // camera stand.
    EXPECT_EQ(controller->activity_lines().size(), 2);
    controller->cancel();
    open_scanning();
    controller->camera_failed(u"device busy"_s);
    // The text passed in, "device busy", does not appear in the error or in the lines; both carry
    // a fixed sentence.
    EXPECT_EQ(controller->error_text(), u"The camera could not be started."_s);
    EXPECT_EQ(controller->activity_lines(),
        (QStringList { u"Pairing stopped"_s, u"The camera could not be started."_s }));
}

TEST_F(Pairing_controller, follows_the_application_state)
{
    struct Case {
        char const* name;
        std::optional<Mobile_camera_permission> check;
        Qt::ApplicationState application;
        State state;
    };
    // While scanning, an inactive or hidden application closes the scanner. During the permission
    // prompt inactive is let pass, because the system's dialog itself takes the focus and closing
    // then would discard the answer it is about to give. Suspended closes the scanner there too.
    Case const cases[] = {
        { "scanning, active", Mobile_camera_permission::granted, Qt::ApplicationActive,
            State::scanning },
        { "scanning, inactive", Mobile_camera_permission::granted, Qt::ApplicationInactive,
            State::idle },
        { "scanning, hidden", Mobile_camera_permission::granted, Qt::ApplicationHidden,
            State::idle },
        { "prompt, inactive", Mobile_camera_permission::request_required, Qt::ApplicationInactive,
            State::requesting_permission },
        { "prompt, suspended", Mobile_camera_permission::request_required, Qt::ApplicationSuspended,
            State::idle },
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.name);
        world = {};
        world.permission = c.check;
        make();
        controller->set_camera_available(true);
        controller->open_scanner();
        controller->apply_application_state(c.application);
        EXPECT_EQ(controller->state(), c.state);
    }
    // Outside the scanner nothing changes.
    world = {};
    make();
    start_pairing();
    controller->apply_application_state(Qt::ApplicationHidden);
    EXPECT_EQ(controller->state(), State::pairing);
    // Opening the scanner is ignored in the middle of a pairing, so the running attempt is not
    // replaced.
    controller->open_scanner();
    EXPECT_EQ(controller->state(), State::pairing);
}

TEST_F(Pairing_controller, keeps_the_network_advice_current_while_the_scanner_is_open)
{
    auto const on = [](QString const& address, int prefix) {
        Locator_interface interface;
        interface.name = u"wlan0"_s;
        interface.local_address = QHostAddress(address);
        interface.prefix_length = prefix;
        return interface;
    };
    world.interfaces = QList { on(u"192.168.1.23"_s, 24) };
    make();
    int advice_changes = 0;
    QObject::connect(controller.get(), &Corvantic_mobile_pairing_controller::network_advice_changed,
        [&] { ++advice_changes; });
    // The observer is there from construction on, but the texts are still empty, as they are made
    // when the scanner opens.
    ASSERT_NE(world.observer, nullptr);
    EXPECT_EQ(controller->network_summary_text(), QString());

    open_scanning();
    EXPECT_EQ(world.observer_starts, 1);
    EXPECT_EQ(advice_changes, 1);
    EXPECT_EQ(controller->network_summary_text(), u"This phone is on 192.168.1.23"_s);
    EXPECT_EQ(controller->network_advice_text(),
        u"On the desktop, choose the network whose address is in 192.168.1.0/24."_s);

    // Changes are coalesced; an unchanged advice is not announced again.
    world.interfaces = QList { on(u"10.0.0.5"_s, 8) };
    // Two changes in a row should lead to one announcement, taking the count from 1 to 2. The new
    // address is already in the world, so a refresh finds it whichever change it follows.
    world.observer->change();
    world.observer->change();
    ASSERT_TRUE(QTest::qWaitFor([&] { return advice_changes == 2; }, wait_ms));
    EXPECT_EQ(controller->network_summary_text(), u"This phone is on 10.0.0.5"_s);
    world.observer->change();
    // The interfaces are the same as before, so nothing should be announced. With no condition to
    // wait for, a fixed time passes before the count is compared.
    QTest::qWait(400);
    EXPECT_EQ(advice_changes, 2);

    // Leaving the scanner stops watching and keeps the texts.
    controller->cancel();
    // The observer is started on opening and stopped on leaving, once each, so it does not watch
    // the network while no scanner shows the advice.
    EXPECT_EQ(world.observer_stops, 1);
    EXPECT_FALSE(world.observer->active());
    EXPECT_EQ(controller->network_summary_text(), u"This phone is on 10.0.0.5"_s);

    // Without the interface hook the texts are empty.
    world = {};
    world.interfaces = std::nullopt;
    make();
    open_scanning();
    EXPECT_EQ(controller->network_summary_text(), QString());
    EXPECT_EQ(controller->network_advice_text(), QString());
}

TEST_F(Pairing_controller, classifies_the_scanned_payload)
{
    // The sample as it stands, with its own expiry. The assertion on the expiry below keeps the
    // expired row from turning into a valid one unnoticed.
    QByteArray const expired_relay = corvantic::companion::encode_relay_invitation(
        corvantic::companion::relay_samples::invitation())
                                         .view()
                                         .toByteArray();
    ASSERT_FALSE(expired_relay.isEmpty());
    ASSERT_LT(corvantic::companion::relay_samples::invitation().expires_at_ms,
        QDateTime::currentMSecsSinceEpoch());
    QString const invalid = u"That is not a valid Corvantic pairing code."_s;
    struct Case {
        char const* name;
        QByteArray payload;
        QString target_error;
        State state;
        QStringList lines;
        QString failure_target;
        int attempts;
    };
    // An attempt is made only for a code that decodes, has not expired and names a desktop that
    // the target check accepts. The relay URL names no port, so the target shows 443. After a
    // refusal by the target check the target is still shown, as the code had been read; the
    // expired and the invalid codes leave it empty.
    Case const cases[] = {
        { "bundle", bundle_payload(), {}, State::pairing, {}, u"192.168.1.5:7000"_s, 1 },
        { "relay invitation", relay_payload(), {}, State::pairing, {}, u"relay.example.net:443"_s,
            1 },
        { "1601 bytes that are no relay invitation", QByteArray(1601, 'x'), {}, State::failed,
            { u"Pairing code is invalid"_s, invalid }, {}, 0 },
        { "text that is no bundle", "corvantic", {}, State::failed,
            { u"Pairing code is invalid"_s, invalid }, {}, 0 },
        { "broken relay invitation", "corvantic-relay:AAAA", {}, State::failed,
            { u"Pairing code is invalid"_s, invalid }, {}, 0 },
        { "expired relay invitation", expired_relay, {}, State::failed,
            { u"Pairing code expired"_s, u"That pairing code has expired. Scan a new one."_s }, {},
            0 },
        { "desktop refused by the target check", bundle_payload(),
            u"This pairing code belongs to a different desktop."_s, State::failed,
            { u"Pairing stopped"_s, u"This pairing code belongs to a different desktop."_s },
            u"192.168.1.5:7000"_s, 0 },
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.name);
        world = {};
        world.target_error = c.target_error;
        make();
        open_scanning();
        scan(c.payload);
        EXPECT_EQ(controller->state(), c.state);
        EXPECT_EQ(controller->activity_lines(), c.lines);
        EXPECT_EQ(controller->failure_target(), c.failure_target);
        EXPECT_EQ(world.attempts_made, c.attempts);
        // On a failure the error shown is the last activity line, after the heading. Successful
        // rows have no lines yet, since scanning alone adds none.
        if (c.state == State::failed) {
            EXPECT_EQ(controller->error_text(), c.lines.last());
        }
        if (c.attempts == 1) {
            EXPECT_EQ(world.started_payloads, QList<QByteArray> { c.payload });
        }
        controller.reset();
    }
}

TEST_F(Pairing_controller, fails_an_attempt_that_cannot_start)
{
    struct Case {
        char const* name;
        bool make_attempt;
        bool start_result;
        bool fail_inside;
        QStringList lines;
    };
    QString const not_started = u"Pairing could not be started."_s;
    // start_result stays true in the last row although the attempt fails while starting. The
    // failure has already ended it by then, so the good return value must not revive the pairing,
    // and the specific lines must not give way to "Pairing could not be started."
    Case const cases[] = {
        { "no attempt", false, true, false, { u"Pairing stopped"_s, not_started } },
        { "start refused", true, false, false, { u"Pairing stopped"_s, not_started } },
        { "failed from inside start", true, false, true,
            { u"Credential could not be secured"_s,
                u"Pairing could not access secure device storage. Check device security settings "
                "and retry."_s } },
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.name);
        world = {};
        world.can_make_attempt = c.make_attempt;
        world.start_result = c.start_result;
        // Makes the attempt report its failure from within its own start, that is, before the
        // controller's call has returned.
        if (c.fail_inside)
            world.during_start = [&] {
                world.report_failure(Code::STORAGE_UNAVAILABLE, Stage::CREDENTIAL_STORE,
                    u"paired credential storage could not be read securely"_s);
            };
        make();
        open_scanning();
        scan(bundle_payload());
        EXPECT_EQ(controller->state(), State::failed);
        EXPECT_EQ(controller->activity_lines(), c.lines);
        // No attempt may be left over, and none may have been destroyed while one of its calls was
        // running. The row that fails inside the start is the one where a direct release would do
        // that.
        EXPECT_EQ(world.attempts_alive, 0);
        EXPECT_EQ(world.destroyed_inside_own_call, 0);
        controller.reset();
    }
}

TEST_F(Pairing_controller, adds_log_lines_for_known_milestones_only)
{
    struct Case {
        QString stage;
        QString cause;
        QString line; // empty: none
    };
    // A connect error takes its cause as the name of a QAbstractSocket error and shows that enum's
    // number in brackets: HostNotFoundError is 2, ConnectionRefusedError 0 and
    // SslHandshakeFailedError 13. The name has to match exactly, so an unknown name, another
    // letter case, a scoped name or the bare number adds no line.
    Case const cases[] = {
        { u"qr_decoded"_s, u"valid"_s, u"Pairing code recognized"_s },
        { u"tls_handshake"_s, u"failed"_s, {} },
        { u"deadline"_s, u"reset"_s, {} },
        { u"connect_error"_s, u"HostNotFoundError"_s, u"Network error: HostNotFoundError (2)."_s },
        { u"connect_error"_s, u"ConnectionRefusedError"_s,
            u"Network error: ConnectionRefusedError (0)."_s },
        { u"confirmation_connect_error"_s, u"SslHandshakeFailedError"_s,
            u"Network error: SslHandshakeFailedError (13)."_s },
        { u"connect_error"_s, u"NoSuchError"_s, {} },
        { u"connect_error"_s, u"hostnotfounderror"_s, {} },
        { u"connect_error"_s, u"QAbstractSocket::HostNotFoundError"_s, {} },
        { u"connect_error"_s, u"2"_s, {} },
    };
    make();
    start_pairing();
    for (Case const& c : cases) {
        SCOPED_TRACE((c.stage + u" "_s + c.cause).toStdString());
        // Taken anew for each row, as the log keeps growing. A row then shows either exactly one
        // more line or no change at all.
        QStringList const before = controller->activity_lines();
        world.report_progress(c.stage, c.cause);
        EXPECT_EQ(controller->activity_lines(),
            c.line.isEmpty() ? before : before + QStringList { c.line });
    }
    // The same line twice in a row is kept once; again after another line it is added.
    QStringList const before = controller->activity_lines();
    // Four reports give three lines. The second is dropped because the last line already says the
    // same; the fourth is kept because "Connecting to desktop" stands in between.
    world.report_progress(u"qr_decoded"_s, u"valid"_s);
    world.report_progress(u"qr_decoded"_s, u"valid"_s);
    world.report_progress(u"connect_start"_s, u"pairing"_s);
    world.report_progress(u"qr_decoded"_s, u"valid"_s);
    QStringList const expected = before
        + QStringList { u"Pairing code recognized"_s, u"Connecting to desktop"_s,
              u"Pairing code recognized"_s };
    EXPECT_EQ(controller->activity_lines(), expected);
}

TEST_F(Pairing_controller, explains_each_failure_of_the_attempt)
{
    QString const a = u"192.168.1.20"_s;
    QString const at = u"192.168.1.20:47000"_s;
    // Appended to a heading to make it the start of a full text, hence the leading full stop.
    QString const keep_open =
        u". Keep Pair companion open on the desktop and check the connection."_s;
    QString const storage =
        u"Pairing could not access secure device storage. Check device security settings and "
        "retry."_s;
    struct Case {
        Code code;
        Stage stage;
        Pairing_carrier carrier;
        QString address;
        quint16 port;
        bool request_sent; // the attempt reported its pairing request as sent first
        QString error; // empty: cancelled, back to idle
        QStringList lines; // after the request line when one was sent
    };
    auto const two = [](QString const& line, QString const& sentence) {
        return QStringList { line, sentence };
    };
    // Code and stage decide the text together. The target is named only when address and port are
    // both there; with port 0 or no address the text does without it. At RESPONSE_WAIT the heading
    // is left out and the sentence alone follows the request line. CANCELLED as code or stage
    // returns to idle without an error, except that INVALID_INPUT still fails at that stage. Stage
    // 99 is outside the known values and gets the general sentence.
    Case const cases[] = {
        { Code::INVALID_INPUT, Stage::VALIDATION, Pairing_carrier::local, a, 47000, false,
            u"That is not a valid Corvantic pairing code."_s,
            two(u"Pairing code was not accepted"_s,
                u"That is not a valid Corvantic pairing code."_s) },
        { Code::EXPIRED_BUNDLE, Stage::VALIDATION, Pairing_carrier::local, a, 47000, false,
            u"That pairing code has expired. Scan a new one."_s,
            two(u"Pairing code expired"_s, u"That pairing code has expired. Scan a new one."_s) },
        { Code::PAIRING_REJECTED, Stage::RESPONSE_WAIT, Pairing_carrier::local, a, 47000, true,
            u"The desktop at 192.168.1.20:47000 rejected this pairing request. Keep Pair companion "
            "open and scan its current code."_s,
            { u"The desktop at 192.168.1.20:47000 rejected this pairing request. Keep Pair "
              "companion open and scan its current code."_s } },
        { Code::CREDENTIAL_CONFLICT, Stage::CREDENTIAL_STORE, Pairing_carrier::local, a, 47000,
            false,
            u"A pairing is saved securely on this phone. Retry to recover it. If the desktop "
            "rejects it, Retry will let you scan a new code."_s,
            two(u"A different credential is already retained"_s,
                u"A pairing is saved securely on this phone. Retry to recover it. If the desktop "
                "rejects it, Retry will let you scan a new code."_s) },
        { Code::TRUST_REJECTED, Stage::TLS_HANDSHAKE, Pairing_carrier::local, a, 47000, false,
            u"The secure connection to 192.168.1.20:47000 could not be verified. Keep Pair "
            "companion open and scan a new code."_s,
            two(u"Secure connection could not be verified"_s,
                u"The secure connection to 192.168.1.20:47000 could not be verified. Keep Pair "
                "companion open and scan a new code."_s) },
        { Code::TRANSPORT_FAILED, Stage::CONNECT_REFUSED, Pairing_carrier::local, a, 47000, false,
            u"Connection to 192.168.1.20:47000 was refused. Keep Pair companion open on the "
            "desktop, then try again."_s,
            two(u"Desktop refused the connection"_s,
                u"Connection to 192.168.1.20:47000 was refused. Keep Pair companion open on the "
                "desktop, then try again."_s) },
        { Code::TRANSPORT_FAILED, Stage::CONNECT_REFUSED, Pairing_carrier::local, a, 0, false,
            u"Connection to the desktop was refused. Keep Pair companion open on the desktop, then "
            "try again."_s,
            two(u"Desktop refused the connection"_s,
                u"Connection to the desktop was refused. Keep Pair companion open on the desktop, "
                "then try again."_s) },
        { Code::TRANSPORT_FAILED, Stage::CONNECT_UNREACHABLE, Pairing_carrier::local, a, 47000,
            false,
            u"Could not reach 192.168.1.20:47000. Check that phone and desktop are on the same "
            "network, then try again."_s,
            two(u"Desktop is unreachable"_s,
                u"Could not reach 192.168.1.20:47000. Check that phone and desktop are on the same "
                "network, then try again."_s) },
        { Code::DEADLINE_EXPIRED, Stage::CONNECT_TIMEOUT, Pairing_carrier::local, {}, 47000, false,
            u"Connection to the desktop timed out. Keep both devices on the same network and "
            "retry."_s,
            two(u"Desktop did not respond before the connection deadline"_s,
                u"Connection to the desktop timed out. Keep both devices on the same network and "
                "retry."_s) },
        { Code::TRANSPORT_FAILED, Stage::CONNECTION_SETUP, Pairing_carrier::local, a, 47000, false,
            u"A secure connection to 192.168.1.20:47000 could not be established. No pairing "
            "request was sent."_s,
            two(u"Pairing connection could not be established"_s,
                u"A secure connection to 192.168.1.20:47000 could not be established. No pairing "
                "request was sent."_s) },
        { Code::TRANSPORT_FAILED, Stage::REQUEST_SEND, Pairing_carrier::local, a, 47000, false,
            u"The pairing request could not be sent to 192.168.1.20:47000. Keep Pair companion "
            "open and retry."_s,
            two(u"Pairing request could not be sent"_s,
                u"The pairing request could not be sent to 192.168.1.20:47000. Keep Pair companion "
                "open and retry."_s) },
        { Code::TRANSPORT_FAILED, Stage::RESPONSE_WAIT, Pairing_carrier::relay, {}, 0, true,
            u"Connection to the desktop closed before pairing completed. Check Relay status in "
            "Pair companion on the desktop."_s,
            { u"Connection to the desktop closed before pairing completed. Check Relay status in "
              "Pair companion on the desktop."_s } },
        { Code::INVALID_RESPONSE, Stage::RESPONSE_WAIT, Pairing_carrier::local, a, 47000, true,
            u"Desktop returned an invalid pairing response"_s + keep_open,
            { u"Desktop returned an invalid pairing response"_s + keep_open } },
        { Code::DEADLINE_EXPIRED, Stage::RESPONSE_WAIT, Pairing_carrier::local, a, 47000, true,
            u"Timed out waiting for the desktop to complete pairing"_s + keep_open,
            { u"Timed out waiting for the desktop to complete pairing"_s + keep_open } },
        { Code::STORAGE_UNAVAILABLE, Stage::RESPONSE_WAIT, Pairing_carrier::local, a, 47000, true,
            u"Credential could not be secured"_s + keep_open,
            { u"Credential could not be secured"_s + keep_open } },
        { Code::TRUST_REJECTED, Stage::RESPONSE_WAIT, Pairing_carrier::local, a, 47000, true,
            u"Desktop did not complete pairing"_s + keep_open,
            { u"Desktop did not complete pairing"_s + keep_open } },
        { Code::STORAGE_UNAVAILABLE, Stage::CREDENTIAL_STORE, Pairing_carrier::local, a, 47000,
            true,
            u"Pairing reached 192.168.1.20:47000, but the credential could not be stored securely. "
            "Check device secure storage and retry."_s,
            two(u"Credential could not be secured"_s,
                u"Pairing reached 192.168.1.20:47000, but the credential could not be stored "
                "securely. Check device secure storage and retry."_s) },
        { Code::STORAGE_UNAVAILABLE, Stage::CREDENTIAL_STORE, Pairing_carrier::local, {}, 0, false,
            storage, two(u"Credential could not be secured"_s, storage) },
        { Code::INVALID_RESPONSE, Stage::CREDENTIAL_STORE, Pairing_carrier::local, a, 47000, false,
            u"Pairing reached 192.168.1.20:47000, but the credential could not be stored securely. "
            "Check device secure storage and retry."_s,
            two(u"Credential could not be secured"_s,
                u"Pairing reached 192.168.1.20:47000, but the credential could not be stored "
                "securely. Check device secure storage and retry."_s) },
        { Code::STORAGE_UNAVAILABLE, Stage::VALIDATION, Pairing_carrier::local, {}, 0, false,
            storage, two(u"Credential could not be secured"_s, storage) },
        { Code::TRANSPORT_FAILED, Stage::CONFIRMATION_CONNECT, Pairing_carrier::local, a, 47000,
            true,
            u"The credential was stored, but confirmation could not reach 192.168.1.20:47000. Keep "
            "both apps open while recovery finishes."_s,
            two(u"Credential confirmation could not connect"_s,
                u"The credential was stored, but confirmation could not reach 192.168.1.20:47000. "
                "Keep both apps open while recovery finishes."_s) },
        { Code::TRUST_REJECTED, Stage::CONFIRMATION_TLS, Pairing_carrier::local, a, 47000, true,
            u"The secure connection to 192.168.1.20:47000 could not be verified. Keep Pair "
            "companion open and scan a new code."_s,
            two(u"Confirmation could not be verified"_s,
                u"The secure connection to 192.168.1.20:47000 could not be verified. Keep Pair "
                "companion open and scan a new code."_s) },
        { Code::STORAGE_UNAVAILABLE, Stage::CONFIRMATION_SEND, Pairing_carrier::local, a, 47000,
            true,
            u"The credential was stored, but confirmation could not be sent to 192.168.1.20:47000. "
            "Keep both apps open while recovery finishes."_s,
            two(u"Credential could not be secured"_s,
                u"The credential was stored, but confirmation could not be sent to "
                "192.168.1.20:47000. Keep both apps open while recovery finishes."_s) },
        { Code::TRANSPORT_FAILED, Stage::CONFIRMATION_WAIT, Pairing_carrier::local, a, 47000, true,
            u"The credential was stored, but 192.168.1.20:47000 did not complete confirmation. "
            "Keep both apps open while recovery finishes."_s,
            two(u"Desktop did not confirm the credential"_s,
                u"The credential was stored, but 192.168.1.20:47000 did not complete confirmation. "
                "Keep both apps open while recovery finishes."_s) },
        { Code::TRANSPORT_FAILED, static_cast<Stage>(99), Pairing_carrier::local, a, 47000, false,
            u"Pairing failed. Try again."_s,
            two(u"Pairing stopped"_s, u"Pairing failed. Try again."_s) },
        { Code::INVALID_INPUT, Stage::CANCELLED, Pairing_carrier::local, a, 47000, false,
            u"That is not a valid Corvantic pairing code."_s,
            two(u"Pairing stopped"_s, u"That is not a valid Corvantic pairing code."_s) },
        { Code::CANCELLED, Stage::CONNECT_REFUSED, Pairing_carrier::local, a, 47000, false, {},
            {} },
        { Code::TRANSPORT_FAILED, Stage::CANCELLED, Pairing_carrier::local, a, 47000, false, {},
            {} },
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(
            corvantic::companion::companion_pairing_failure_stage_name(c.stage).toStdString()
            + " code " + std::to_string(static_cast<int>(c.code)) + " port "
            + std::to_string(c.port));
        world = {};
        // Just the carrier is set, so the disposition speaks of nothing staged. That is why no row
        // ends with a hand-over, a refresh or a retained pairing, and why a retry would mean a new
        // scan.
        world.disposition.carrier = c.carrier;
        make();
        start_pairing();
        QStringList expected_lines = c.lines;
        // The request is reported before the failure, so its line comes first in the log. It is
        // expected only where the row ends in failed; after a cancellation the lines are not
        // compared.
        if (c.request_sent) {
            world.report_progress(u"pairing_request"_s, u"sent"_s);
            if (!c.error.isEmpty())
                expected_lines.prepend(u"Pairing request sent"_s);
        }
        world.report_failure(c.code, c.stage, u"the detail"_s, c.address, c.port);
        EXPECT_EQ(controller->state(), c.error.isEmpty() ? State::idle : State::failed);
        EXPECT_EQ(controller->error_text(), c.error);
        if (!c.error.isEmpty()) {
            EXPECT_EQ(controller->activity_lines(), expected_lines);
            EXPECT_EQ(controller->failure_stage(),
                corvantic::companion::companion_pairing_failure_stage_name(c.stage));
            EXPECT_EQ(controller->failure_detail(), u"the detail"_s);
            EXPECT_TRUE(controller->can_retry());
            EXPECT_FALSE(controller->retry_retained_pairing());
        }
        EXPECT_EQ(world.destroyed_inside_own_call, 0);
        // The failure too is reported from inside the attempt, so its release is put off until the
        // event loop runs.
        EXPECT_TRUE(QTest::qWaitFor([&] { return world.attempts_alive == 0; }, wait_ms));
        EXPECT_TRUE(world.reconciled.isEmpty());
        EXPECT_EQ(world.refreshes, 0);
        controller.reset();
    }
}

TEST_F(Pairing_controller, retains_what_a_failed_attempt_left_behind_until_retry)
{
    make();
    start_pairing();
    world.report_progress(u"pairing_request"_s, u"sent"_s);
    // The staged credential is what sets this failure apart from those in the table above: it
    // makes the controller ask for one refresh and keep the credential for the retry.
    world.disposition = staged();
    world.report_failure(Code::DEADLINE_EXPIRED, Stage::RESPONSE_WAIT, {}, u"192.168.1.5"_s, 7000);
    EXPECT_EQ(controller->state(), State::failed);
    EXPECT_EQ(world.refreshes, 1);
    EXPECT_TRUE(controller->can_retry());
    EXPECT_TRUE(controller->retry_retained_pairing());
    EXPECT_EQ(controller->status_text(), u"Desktop not connected"_s);
    // The failure alone hands nothing over. The retained credential waits until the user asks for
    // a retry.
    EXPECT_TRUE(world.reconciled.isEmpty());

    // Retry hands the retained credential over without a new scan.
    controller->retry();
    EXPECT_EQ(controller->state(), State::connecting);
    EXPECT_EQ(controller->activity_lines(),
        (QStringList { u"Confirming retained credential"_s, u"Connecting paired desktop"_s }));
    ASSERT_EQ(world.reconciled.size(), 1);
    EXPECT_EQ(world.reconciled.first().credential_id, staged().credential_id);
    EXPECT_EQ(world.reconciled.first().pairing_data_root, *world.data_root);
    EXPECT_EQ(world.reconciled.first().installation_id, bundle_desktop);
    // Still the first attempt, since the retry went to the transport with the stored credential
    // and did not pair again.
    EXPECT_EQ(world.attempts_made, 1);

    // The transport could not reach the desktop: the screen offers no retry but says why.
    controller->apply_reconciliation_result(1, Result::connection_failed);
    EXPECT_EQ(controller->state(), State::failed);
    // can_retry() is off while the pairing is still retained, and a call of retry() in that
    // condition is ignored: the state stays failed and no second request goes out.
    EXPECT_FALSE(controller->can_retry());
    EXPECT_TRUE(controller->retry_retained_pairing());
    controller->retry();
    EXPECT_EQ(controller->state(), State::failed);
    EXPECT_EQ(world.reconciled.size(), 1);

    // Retry without a retained disposition opens the scanner again.
    world = {};
    make();
    controller->set_camera_available(true);
    start_pairing();
    world.report_failure(Code::TRANSPORT_FAILED, Stage::CONNECT_REFUSED);
    ASSERT_EQ(controller->state(), State::failed);
    controller->retry();
    // With nothing retained the retry is a new scan. The camera is still reported as available, so
    // it reaches scanning directly, and the lines and the error of the failed attempt are gone.
    EXPECT_EQ(controller->state(), State::scanning);
    EXPECT_TRUE(controller->activity_lines().isEmpty());
    EXPECT_EQ(controller->error_text(), QString());
}

TEST_F(Pairing_controller, applies_each_reconciliation_result)
{
    QString const not_connected = u"Could not connect to the desktop."_s;
    QString const after_repeated = u"Could not connect to the desktop after repeated attempts."_s;
    QString const not_recovered =
        u"The saved pairing could not be recovered. Retry to scan the desktop's current pairing "
        "code."_s;
    QString const handed = u"Connecting paired desktop"_s;
    // `retained` tells whether the stored pairing is still kept for recovery, and `can_retry`
    // whether the screen offers a retry. The two are separate: a kept pairing does not by itself
    // bring the offer.
    struct Case {
        char const* name;
        Result result;
        State state;
        QString error;
        QStringList lines;
        bool can_retry;
        bool retained;
        bool stays_pending; // a second result still applies
        QStringList milestones; // "stage/cause" of the confirmation milestones
    };
    // Confirmed, rejected and abandoned end the pairing, so nothing stays retained. The others
    // keep it, whether the screen shows an error or goes back to idle. Rejected alone offers a
    // retry, which then means scanning a new code. The number 9 is outside the known results and
    // is treated like deferred, so an unknown result does not lose the credential.
    Case const cases[] = {
        { "confirmed", Result::confirmed, State::idle, {}, { handed }, false, false, false,
            { u"confirmation/reconciliation_complete"_s, u"final_status/confirmed"_s } },
        { "rejected", Result::rejected, State::failed, not_recovered,
            { handed, u"Credential was not accepted"_s, not_recovered }, true, false, false,
            { u"confirmation/reconciliation_rejected"_s } },
        { "retrying", Result::retrying, State::idle, {}, { handed }, false, true, true, {} },
        { "connection failed", Result::connection_failed, State::failed, not_connected,
            { handed, not_connected }, false, true, true, { u"confirmation/deferred"_s } },
        { "deferred", Result::deferred, State::failed, not_connected, { handed, not_connected },
            false, true, false, { u"confirmation/deferred"_s } },
        { "retry required", Result::retry_required, State::failed, after_repeated,
            { handed, after_repeated }, false, true, false,
            { u"confirmation/retry_required"_s, u"final_status/retry_required"_s } },
        { "abandoned", Result::abandoned, State::idle, {},
            { handed, u"Pending pairing was abandoned on this phone"_s }, false, false, false, {} },
        { "a value the transport may add later", static_cast<Result>(9), State::failed,
            not_connected, { handed, not_connected }, false, true, false,
            { u"confirmation/deferred"_s } },
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.name);
        world = {};
        make();
        start_pairing();
        world.disposition = staged();
        world.report_success();
        ASSERT_EQ(controller->state(), State::connecting);
        {
            // Drops what the pairing itself has logged, so the list compared below holds just the
            // entries made for the result.
            QMutexLocker const lock(&milestone_mutex);
            milestones.clear();
        }
        controller->apply_reconciliation_result(2, Result::confirmed); // not the pending one
        EXPECT_EQ(controller->state(), State::connecting);

        controller->apply_reconciliation_result(1, c.result);
        EXPECT_EQ(controller->state(), c.state);
        EXPECT_EQ(controller->error_text(), c.error);
        EXPECT_EQ(controller->activity_lines(), c.lines);
        EXPECT_EQ(controller->can_retry(), c.can_retry);
        EXPECT_EQ(controller->retry_retained_pairing(), c.retained);
        QStringList logged_milestones;
        // Confirmation entries are gathered before the final status, whichever was logged first,
        // so the expected lists say nothing about the order between the two stages.
        for (QString const& stage : { u"confirmation"_s, u"final_status"_s }) {
            for (QJsonObject const& milestone : logged(stage)) {
                logged_milestones.append(stage + u'/' + milestone.value(u"cause"_s).toString());
                // A deferred confirmation is logged without the target. The other entries carry
                // the port 7000 that the scanned code named.
                bool const with_target = milestone.value(u"cause"_s).toString() != u"deferred"_s;
                EXPECT_EQ(milestone.contains(u"target_port"_s), with_target);
                if (with_target) {
                    EXPECT_EQ(milestone.value(u"target_port"_s).toInt(), 7000);
                }
            }
        }
        EXPECT_EQ(logged_milestones, c.milestones);

        // Only a pending request takes a second result.
        controller->apply_reconciliation_result(1, Result::confirmed);
        // After connection_failed the request is still pending, so the second result moves the
        // state from failed to idle. After deferred it stays failed, because the first result
        // closed the request.
        EXPECT_EQ(controller->state(), c.stays_pending ? State::idle : c.state);
        controller.reset();
    }
}

TEST_F(Pairing_controller, hands_over_silently_when_cancelled_mid_pairing)
{
    make();
    start_pairing();
    // The attempt has already staged a credential when the user cancels. It is handed over so that
    // the stored pairing can still be settled, but as not interactive, so no screen follows it.
    world.disposition = staged(Pairing_carrier::relay);
    controller->cancel();
    EXPECT_EQ(controller->state(), State::idle);
    EXPECT_EQ(world.cancels, 1);
    // The attempt is released by the time cancel() returns; no turn of the event loop lies in
    // between, unlike after a success.
    EXPECT_EQ(world.attempts_alive, 0);
    EXPECT_EQ(world.destroyed_inside_own_call, 0);
    ASSERT_EQ(world.reconciled.size(), 1);
    EXPECT_FALSE(world.reconciled.first().interactive);
    EXPECT_EQ(world.reconciled.first().carrier, Pairing_carrier::relay);
    EXPECT_EQ(world.reconciled.first().installation_id, bundle_desktop);
    EXPECT_TRUE(controller->activity_lines().isEmpty());
    // Cancel clears the pending request: its result is not applied.
    controller->apply_reconciliation_result(1, Result::connection_failed);
    EXPECT_EQ(controller->state(), State::idle);

    // Without a known root the request is still marked interactive, with empty texts.
    world = {};
    world.data_root = std::nullopt;
    make();
    start_pairing();
    world.disposition = staged();
    // A failed staging without an id still calls for a hand-over. The request then carries
    // without_credential_id in place of an id, so the transport knows that it has none to look
    // for.
    world.disposition.outcome = Outcome::staging_failed;
    world.disposition.credential_id.clear();
    controller->cancel();
    ASSERT_EQ(world.reconciled.size(), 1);
    EXPECT_TRUE(world.reconciled.first().interactive);
    EXPECT_TRUE(world.reconciled.first().without_credential_id);
    EXPECT_EQ(world.reconciled.first().installation_id, QString());
    EXPECT_EQ(world.reconciled.first().pairing_data_root, QString());

    // Nothing staged, nothing handed over.
    world = {};
    // The default disposition speaks of nothing staged, so the cancel has nothing to settle.
    make();
    start_pairing();
    controller->cancel();
    EXPECT_TRUE(world.reconciled.isEmpty());
}

TEST_F(Pairing_controller, hands_a_prepared_channel_to_the_transport)
{
    // Does nothing and refuses to send. The test follows only whether a channel gets from the
    // attempt to the transport, not what is done with it.
    class Idle_channel final : public Companion_application_channel {
    public:
        void start() override { }
        bool can_send() const override { return false; }
        bool send_application_message(QByteArray const&) override { return false; }
        void request_progress_barrier(QByteArray const&) override { }
        void close(QString const&) override { }
        void abort() override { }
    };
    make();
    start_pairing(relay_payload());
    // The world holds the channel until the success is reported, so it has to be put there first,
    // like the disposition.
    world.channel = std::make_unique<Idle_channel>();
    world.disposition = staged(Pairing_carrier::relay);
    world.report_success();
    // One hand-over took place, and it came with a channel, so the transport can go on with the
    // connection already prepared.
    ASSERT_EQ(world.reconciled_with_channel, QList<bool> { true });
    EXPECT_EQ(world.reconciled.first().carrier, Pairing_carrier::relay);

    // A success that stored nothing is a failure.
    world = {};
    make();
    // The world was reset, so its disposition names no stored credential. The controller goes by
    // that and not by the report of success: it fails and hands nothing over, as there is nothing
    // to confirm.
    start_pairing();
    world.report_success();
    EXPECT_EQ(controller->state(), State::failed);
    EXPECT_EQ(controller->error_text(), u"The paired credential was not stored securely."_s);
    EXPECT_TRUE(world.reconciled.isEmpty());
}

TEST_F(Pairing_controller, forgets_the_desktop_or_hands_over_what_was_staged)
{
    struct Case {
        char const* name;
        std::optional<bool> forget_answer; // none: no hook
        bool staged_before;
        bool result;
        State state;
        int handed_over;
    };
    // A successful forget wins over the hand-over, so the staged credential is not sent on. A
    // refusal or a missing hook hands it over and shows connecting. With nothing staged, a refusal
    // just ends the pairing in idle.
    Case const cases[] = {
        { "forgotten", true, true, true, State::idle, 0 },
        { "refused, staged credential handed over", false, true, false, State::connecting, 1 },
        { "no hook, staged credential handed over", std::nullopt, true, false, State::connecting,
            1 },
        { "refused, nothing staged", false, false, false, State::idle, 0 },
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.name);
        world = {};
        world.forget_answer = c.forget_answer;
        make();
        start_pairing();
        if (c.staged_before)
            world.disposition = staged();
        EXPECT_EQ(controller->forget_desktop(), c.result);
        EXPECT_EQ(controller->state(), c.state);
        // The hook is asked once where there is one; without it there is nobody to count.
        EXPECT_EQ(world.forgets, c.forget_answer ? 1 : 0);
        EXPECT_EQ(world.reconciled.size(), c.handed_over);
        if (c.handed_over) {
            EXPECT_EQ(world.reconciled.first().credential_id, staged().credential_id);
            // Interactive, unlike the hand-over after a cancel, since the controller goes on to
            // show the connecting state.
            EXPECT_TRUE(world.reconciled.first().interactive);
        }
        EXPECT_EQ(world.attempts_alive, 0);
        EXPECT_EQ(world.destroyed_inside_own_call, 0);
        controller.reset();
    }
}

TEST_F(Pairing_controller, serves_its_properties_to_qml)
{
    make();
    // Reported before the component exists, because the component opens the scanner while it is
    // being created.
    controller->set_camera_available(true);
    QQmlEngine engine;
    engine.rootContext()->setContextProperty(u"corvantic_pairing_controller"_s, controller.get());
    QQmlComponent component(&engine);
    // Component.onCompleted runs inside create(), so the scanner is open by the time create()
    // returns. The three properties are bindings and have to follow the controller's signals to
    // the new state, and back again after the cancel.
    component.setData(R"(
        import QtQml
        QtObject {
            property string status: corvantic_pairing_controller.status_text
            property int state: corvantic_pairing_controller.state
            property bool scanner: corvantic_pairing_controller.scanner_visible
            Component.onCompleted: corvantic_pairing_controller.open_scanner()
        }
    )",
        QUrl(u"qrc:/pairing_screen_test.qml"_s));
    std::unique_ptr<QObject> const screen(component.create());
    ASSERT_TRUE(screen) << component.errorString().toStdString();
    EXPECT_EQ(controller->state(), State::scanning);
    EXPECT_EQ(screen->property("status").toString(), u"Point the camera at the pairing QR code"_s);
    // QML receives the state as a number: 3 is scanning and 0, checked after the cancel, is idle.
    // Reordering the enum would change what a screen compares against, and these two checks would
    // show it.
    EXPECT_EQ(screen->property("state").toInt(), 3);
    EXPECT_TRUE(screen->property("scanner").toBool());
    controller->cancel();
    EXPECT_EQ(screen->property("status").toString(), QString());
    EXPECT_EQ(screen->property("state").toInt(), 0);
}

} // namespace
} // namespace corvantic_mobile
