// Which attention requests the application controller turns into notifications, the per-desktop
// session choices in a real settings file, and a tapped notification coming back from the
// activity (the host's stand-in, which taps from a thread of its own) as the session to open.
#include "mobile/src/corvantic_mobile_application_controller.h"
#include "mobile/src/tests/application_controller_test_scope.h"
#include "platform/host/host_application_services.h"

#include <QSignalSpy>
#include <QTest>

#include <gtest/gtest.h>
#include <memory>
#include <optional>

namespace corvantic_mobile {
namespace {

using namespace Qt::Literals::StringLiterals;
using corvantic::host::host_application_services_record;
using corvantic::host::Host_notification_intent;
using corvantic::host::Host_session_notification;
using Controller = Corvantic_mobile_application_controller;

// An upper bound, not a delay: QTest::qWaitFor returns as soon as its condition holds, so the full
// 30 seconds pass only when a test is failing.
constexpr int wait_ms = 30'000;

// A scope is accepted as 64 lower-case hexadecimal digits. The cases below refuse the same value
// when it is one digit short or holds an upper-case digit.
QString const scope_a = u"0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef"_s;
QString const scope_b = u"fedcba9876543210fedcba9876543210fedcba9876543210fedcba9876543210"_s;
QString const session_1 = u"6f1d2c3b-4a59-4e68-8f7a-0b1c2d3e4f50"_s;
QString const session_2 = u"a1b2c3d4-e5f6-4a7b-8c9d-0e1f2a3b4c5d"_s;
// Two desktops, so that choices made under one can be seen not to show under the other. Text that
// is not in this form does not change the selection.
QString const desktop_x = u"11111111-2222-4333-8444-555555555555"_s;
QString const desktop_y = u"99999999-8888-4777-8666-555555555555"_s;

using Notifications = testing::Application_controller_test;

// Each row is an independent run of the decision: set the choices, optionally notify once
// beforehand, send one request, then compare how many notifications it added.
TEST_F(Notifications, attention_requests_are_notified_by_the_global_and_session_choices)
{
    // One controller per case, with the minimum at 10 minutes (600000 ms) unless the case says.
    struct Case {
        char const* name;
        // The defaults describe an idle request with a valid scope and just enough working time,
        // so a row names only what it varies. With global left false and no session choice,
        // nothing would be notified.
        bool global = false;
        // Without a value the session follows the global choice. True or false overrides it in
        // either direction, as the two rows with opposite settings show.
        std::optional<bool> session_choice = std::nullopt;
        QString kind = u"idle"_s;
        qint64 working_ms = 600'000;
        QString episode = u"episode-1"_s;
        std::optional<QString> notified_before =
            std::nullopt; // an idle episode this session was notified of
        std::optional<int> minimum_minutes = std::nullopt;
        QString scope = scope_a;
        bool notified = false;
    };
    // scope_a ends in a lower-case f, so this value differs from a valid scope only in the case of
    // its last digit.
    QString const upper_scope = scope_a.left(63) + u'F';
    Case const cases[] = {
        { .name = "global on, no choice", .global = true, .notified = true },
        { .name = "global off, no choice", .global = false, .notified = false },
        { .name = "global off, session on", .session_choice = true, .notified = true },
        { .name = "global on, session off", .global = true, .session_choice = false },
        { .name = "idle exactly at the minimum",
            .global = true,
            .working_ms = 600'000,
            .notified = true },
        { .name = "idle one millisecond short", .global = true, .working_ms = 599'999 },
        { .name = "minimum zero, no working time",
            .global = true,
            .working_ms = 0,
            .minimum_minutes = 0,
            .notified = true },
        { .name = "idle episode already notified",
            .global = true,
            .notified_before = u"episode-1"_s },
        { .name = "a new idle episode",
            .global = true,
            .notified_before = u"episode-0"_s,
            .notified = true },
        { .name = "empty episode, none stored", .global = true, .episode = QString() },
        { .name = "question",
            .global = true,
            .kind = u"question"_s,
            .working_ms = 0,
            .notified = true },
        { .name = "question after a question",
            .global = true,
            .kind = u"question"_s,
            .notified_before = u"episode-1"_s,
            .notified = true },
        { .name = "question, session off",
            .global = true,
            .session_choice = false,
            .kind = u"question"_s },
        { .name = "another kind", .global = true, .kind = u"error"_s },
        { .name = "scope with an upper-case digit", .global = true, .scope = upper_scope },
        { .name = "scope of 63 characters", .global = true, .scope = scope_a.left(63) },
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.name);
        // The settings outlive a controller, so they are cleared before the next one is built.
        // Otherwise the global choice, the session choices or the notified episode of one row
        // would decide the next.
        QSettings().clear();
        corvantic::host::reset_host_application_services();
        Controller controller;
        controller.set_notify_on_agent_attention(c.global);
        if (c.minimum_minutes)
            controller.set_completion_alert_minimum_minutes(*c.minimum_minutes);
        if (c.session_choice)
            controller.set_session_notification_preferences(session_1, *c.session_choice ? 1 : 0);
        // The earlier episode is recorded by sending a real request instead of writing the
        // settings. Notifying is forced on for that request, and the row's own choices are put
        // back afterwards.
        if (c.notified_before) {
            bool const was = controller.notify_on_agent_attention();
            controller.set_notify_on_agent_attention(true);
            // A state of -1 removes the session's choice, so that the global one, just turned on,
            // lets the earlier request through.
            controller.set_session_notification_preferences(session_1, -1);
            // Any kind but a question is sent as idle here, with 600000 ms, which meets the 10
            // minute minimum. In "a new idle episode" this records episode-0, and episode-1 is
            // then still notified; in "idle episode already notified" it records episode-1, and
            // the repeat adds nothing.
            controller.notify_session_attention(session_1, u"Earlier"_s,
                c.kind == u"question"_s ? u"question"_s : u"idle"_s, *c.notified_before, 600'000,
                c.scope, u"event-0"_s);
            controller.set_notify_on_agent_attention(was);
            if (c.session_choice)
                controller.set_session_notification_preferences(
                    session_1, *c.session_choice ? 1 : 0);
        }
        // Counted after the earlier request, so its notification is left out: with one posted
        // before and one after, the difference is 0. The spy below is created at this point for
        // the same reason.
        int const before =
            static_cast<int>(host_application_services_record().posted_notifications.size());
        QSignalSpy requested(&controller, &Controller::session_notification_requested);

        controller.notify_session_attention(
            session_1, u"Fix the build"_s, c.kind, c.episode, c.working_ms, c.scope, u"event"_s);

        auto const posted = host_application_services_record().posted_notifications;
        // A fatal check, because back() below needs a list that is not empty. It also ends the
        // whole test at the first row that fails.
        ASSERT_EQ(posted.size() - before, c.notified ? 1 : 0);
        EXPECT_EQ(requested.count(), c.notified ? 1 : 0);
        if (c.notified) {
            EXPECT_EQ(posted.back(),
                (Host_session_notification {
                    session_1, u"Fix the build"_s, c.kind == u"question"_s, c.scope }));
        }
    }
}

// Repeats are suppressed by the combination of scope, session and episode, so changing any one of
// the three lets a request through again.
TEST_F(Notifications, the_same_idle_episode_is_notified_once_per_scope_and_session)
{
    Controller controller;
    controller.set_notify_on_agent_attention(true);
    // 3600000 ms is 60 minutes, well over the default minimum, so only the episode rule can hold a
    // request back here.
    auto const idle = [&](QString const& session, QString const& scope, QString const& episode) {
        controller.notify_session_attention(
            session, u"Title"_s, u"idle"_s, episode, 3'600'000, scope, QString());
    };
    idle(session_1, scope_a, u"e1"_s);
    idle(session_1, scope_a, u"e1"_s);
    idle(session_2, scope_a, u"e1"_s); // another session
    idle(session_1, scope_b, u"e1"_s); // another scope
    idle(session_1, scope_a, u"e2"_s);
    idle(session_1, scope_a, u"e2"_s);
    auto const posted = host_application_services_record().posted_notifications;
    // Six requests give four posts: the second and the sixth repeat an episode. The fourth post
    // has the scope and session of the first and takes its place, which is why only three are
    // shown below.
    ASSERT_EQ(posted.size(), 4);
    EXPECT_EQ(posted[1].session_id, session_2);
    EXPECT_EQ(posted[2].authorization_scope, scope_b);
    // The host shows one notification per scope and session.
    EXPECT_EQ(host_application_services_record().shown_notifications.size(), 3);
}

// The first controller lives in an inner block, so it is gone before the second is built and the
// second can know the choices only from the settings.
TEST_F(Notifications, session_choices_are_kept_per_desktop)
{
    {
        Controller controller;
        QSignalSpy changed(&controller, &Controller::session_notification_preferences_changed);
        // No desktop selected: the choices go to the legacy key.
        controller.set_session_notification_preferences(session_1, 1);
        EXPECT_EQ(changed.count(), 1);
        EXPECT_EQ(stored(u"notifications/session_attention_overrides"_s).toMap(),
            (QVariantMap { { session_1, true } }));

        // The first desktop selected takes them over and the legacy key goes.
        controller.set_selected_desktop(desktop_x);
        // Selecting a desktop emits the signal here even though the visible choices are the same
        // before and after.
        EXPECT_EQ(changed.count(), 2);
        EXPECT_FALSE(stored_contains(u"notifications/session_attention_overrides"_s));
        EXPECT_EQ(
            controller.session_notification_preferences(), (QVariantMap { { session_1, true } }));

        // The legacy choices were moved to the first desktop, not copied, so the second one starts
        // with none.
        controller.set_selected_desktop(desktop_y);
        EXPECT_TRUE(controller.session_notification_preferences().isEmpty());
        controller.set_session_notification_preferences(session_1, 0);
        controller.set_session_notification_preferences(session_2, 1);
        // A malformed identity is ignored and desktop_y stays selected, so its choices are still
        // the ones returned.
        controller.set_selected_desktop(u"not-an-identity"_s);
        EXPECT_EQ(controller.session_notification_preferences(),
            (QVariantMap { { session_1, false }, { session_2, true } }));
    }
    // The stored value is a map of maps, from desktop to session to a boolean. The same session
    // can therefore be true under desktop_x and false under desktop_y.
    QVariantMap const overrides =
        stored(u"notifications/desktop_session_attention_overrides"_s).toMap();
    EXPECT_EQ(overrides.value(desktop_x).toMap(), (QVariantMap { { session_1, true } }));
    EXPECT_EQ(overrides.value(desktop_y).toMap(),
        (QVariantMap { { session_1, false }, { session_2, true } }));

    // A new controller reads them back, and the choices follow the selected desktop.
    Controller again;
    again.set_selected_desktop(desktop_y);
    EXPECT_EQ(again.session_notification_preferences().value(session_2), QVariant(true));
    // Unlike malformed text, an empty string does clear the selection. The legacy choices would
    // show then, but they were removed when desktop_x took them over.
    again.set_selected_desktop(QString());
    EXPECT_TRUE(again.session_notification_preferences().isEmpty());
}

TEST_F(Notifications, a_desktop_with_its_own_choices_keeps_them_over_the_legacy_ones)
{
    // Both keys are written before the controller is built, to start from a desktop that has
    // choices of its own while legacy ones still exist.
    store(u"notifications/desktop_session_attention_overrides"_s,
        QVariantMap { { desktop_x, QVariantMap { { session_2, false } } } });
    store(u"notifications/session_attention_overrides"_s, QVariantMap { { session_1, true } });
    Controller controller;
    // Until a desktop is selected, the legacy choices are the ones shown.
    EXPECT_EQ(controller.session_notification_preferences(), (QVariantMap { { session_1, true } }));
    controller.set_selected_desktop(desktop_x);
    // The two sets are not merged: session_1 from the legacy key does not appear. That key is
    // removed all the same, so it cannot pass to a desktop selected later.
    EXPECT_EQ(
        controller.session_notification_preferences(), (QVariantMap { { session_2, false } }));
    EXPECT_FALSE(stored_contains(u"notifications/session_attention_overrides"_s));
}

// The rows run in order on one controller and each starts from the state the previous one left, so
// reordering them changes the expected results.
TEST_F(Notifications, choice_changes_are_checked_and_only_a_choice_to_notify_asks_permission)
{
    Controller controller;
    controller.set_selected_desktop(desktop_x);
    QSignalSpy changed(&controller, &Controller::session_notification_preferences_changed);
    struct Case {
        QString session;
        int state;
        bool changes;
        // A running total since the start of the test, not a count for the row. It goes to 1 when
        // session_1 changes from 0 to 1 and stays there for repeats, removal and refused input.
        int permission_requests_after;
    };
    Case const cases[] = {
        { session_1, 0, true, 0 },
        { session_1, 0, false, 0 },
        { session_1, 1, true, 1 }, // was false
        { session_1, 1, false, 1 },
        { session_1, -1, true, 1 },
        { session_1, -1, false, 1 },
        { session_1, 2, false, 1 },
        { u"Session-1"_s, 1, false, 1 },
        { QString(), 1, false, 1 },
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.state);
        int const before = static_cast<int>(changed.count());
        controller.set_session_notification_preferences(c.session, c.state);
        EXPECT_EQ(changed.count() - before, c.changes ? 1 : 0);
        EXPECT_EQ(host_application_services_record().notification_permission_requests,
            c.permission_requests_after);
    }

    // The global choice asks only when it turns on.
    controller.set_notify_on_agent_attention(false);
    controller.set_notify_on_agent_attention(true);
    controller.set_notify_on_agent_attention(true);
    // One request came from the session choice and one from turning the global choice on. Setting
    // it to true a second time is no change and asks nothing.
    EXPECT_EQ(host_application_services_record().notification_permission_requests, 2);
    EXPECT_TRUE(stored(u"notifications/agent_attention"_s).toBool());

    QSignalSpy minutes(&controller, &Controller::completion_alert_minimum_minutes_changed);
    // The accepted range is 0 to 1440 and the value starts at 10. So -1 and 1441 are refused, 10
    // and the second 1440 change nothing, and only the first 1440 and the 0 emit the signal.
    for (int const value : { -1, 1441, 10, 1440, 1440, 0 })
        controller.set_completion_alert_minimum_minutes(value);
    EXPECT_EQ(minutes.count(), 2);
    EXPECT_EQ(controller.completion_alert_minimum_minutes(), 0);
    EXPECT_EQ(stored(u"notifications/completion_minimum_minutes"_s).toInt(), 0);
}

// Setting a scope ties it to the desktop selected at that moment, and later questions about the
// scope use that desktop's choices, whichever one is selected by then.
TEST_F(Notifications, a_scope_answers_with_the_choices_of_its_own_desktop)
{
    Controller controller;
    controller.set_notify_on_agent_attention(true);
    // Without a selected desktop a scope is not recorded.
    controller.set_notification_authorization_scope(scope_a);
    EXPECT_FALSE(stored_contains(u"notifications/authorization_desktops"_s));

    controller.set_selected_desktop(desktop_x);
    controller.set_session_notification_preferences(session_1, 0);
    controller.set_notification_authorization_scope(scope_a);
    // The upper-case form is refused, so the stored map below has two entries and not three.
    controller.set_notification_authorization_scope(scope_a.toUpper());
    controller.set_selected_desktop(desktop_y);
    controller.set_notification_authorization_scope(scope_b);
    EXPECT_EQ(stored(u"notifications/authorization_desktops"_s).toMap(),
        (QVariantMap { { scope_a, desktop_x }, { scope_b, desktop_y } }));

    // Asked while desktop_y is selected, yet the answer is the 0 set under desktop_x. The same
    // session under scope_b has no choice and follows the global one.
    EXPECT_FALSE(controller.session_notification_enabled(scope_a, session_1));
    EXPECT_TRUE(controller.session_notification_enabled(scope_b, session_1));
    EXPECT_TRUE(controller.session_notification_enabled(scope_a, session_2));
    // A malformed scope or session answers false even with the global choice on, instead of
    // falling back to it.
    EXPECT_FALSE(controller.session_notification_enabled(scope_a.toUpper(), session_2));
    EXPECT_FALSE(controller.session_notification_enabled(scope_a, u"session"_s));

    // Kept for a new controller.
    Controller again;
    again.set_notify_on_agent_attention(true);
    // No desktop is selected in this controller and the global choice is on, so a false answer can
    // come only from the stored scope and the stored choice.
    EXPECT_FALSE(again.session_notification_enabled(scope_a, session_1));
}

TEST_F(Notifications, a_tapped_notification_opens_its_session)
{
    Controller controller;
    ASSERT_NE(controller.android_handle(), 0u);
    controller.set_notify_on_agent_attention(true);
    // A question needs neither working time nor an episode, so 0 and an empty string are enough to
    // post one.
    controller.notify_session_attention(
        session_1, u"Needs a look"_s, u"question"_s, QString(), 0, scope_a, QString());
    ASSERT_EQ(host_application_services_record().shown_notifications.size(), 1);
    QSignalSpy target_changed(&controller, &Controller::notification_target_changed);

    ASSERT_TRUE(corvantic::host::tap_host_notification(
        controller.android_handle(), scope_a, session_1, u"Needs a look"_s));
    // The tap arrives on this thread through its event loop, not during the activity's call.
    EXPECT_TRUE(controller.notification_target().isEmpty());
    QVariantMap const expected {
        { u"authorization_scope"_s, scope_a },
        { u"session_id"_s, session_1 },
        { u"title"_s, u"Needs a look"_s },
    };
    // Waiting runs this thread's event loop, which is what lets the tap posted from the other
    // thread reach the controller.
    ASSERT_TRUE(
        QTest::qWaitFor([&] { return controller.notification_target() == expected; }, wait_ms));
    EXPECT_EQ(target_changed.count(), 1);
    EXPECT_TRUE(host_application_services_record().shown_notifications.isEmpty());

    // The same tap again changes nothing and an invalid one is ignored; a tap of another session,
    // delivered after both, marks when they went through.
    ASSERT_TRUE(corvantic::host::tap_host_notification(
        controller.android_handle(), scope_a, session_1, u"Needs a look"_s));
    // This refused tap carries the same session and title as the valid one after it. The two
    // differ in scope, which the completed intent checked further down makes visible.
    ASSERT_TRUE(corvantic::host::tap_host_notification(
        controller.android_handle(), scope_a.toUpper(), session_2, u"Other"_s));
    ASSERT_TRUE(corvantic::host::tap_host_notification(
        controller.android_handle(), scope_b, session_2, u"Other"_s));
    ASSERT_TRUE(QTest::qWaitFor(
        [&] { return controller.notification_target().value(u"session_id"_s) == session_2; },
        wait_ms));
    // One change for the first tap and one for the last; the repeated and the refused tap added
    // none.
    EXPECT_EQ(target_changed.count(), 2);

    // The interface opened it: the activity is told, and the target is cleared.
    controller.complete_notification_target();
    EXPECT_TRUE(controller.notification_target().isEmpty());
    EXPECT_EQ(target_changed.count(), 3);
    // The activity is told the scope and session of the target that was open, here the last tap's,
    // without its title.
    EXPECT_EQ(host_application_services_record().completed_intents,
        (QList<Host_notification_intent> { { scope_b, session_2 } }));
    // With no target left, completing again emits no signal and reports nothing to the activity.
    controller.complete_notification_target();
    EXPECT_EQ(target_changed.count(), 3);
    EXPECT_EQ(host_application_services_record().completed_intents.size(), 1);
}

TEST_F(Notifications, a_tap_for_a_destroyed_controller_has_no_effect)
{
    // Held by pointer so that it can be destroyed while its handle is kept for the late tap.
    auto first = std::make_unique<Controller>();
    quint64 const gone = first->android_handle();
    ASSERT_NE(gone, 0u);
    first.reset();
    Controller controller;
    // The new controller must not get the old handle, or a tap meant for the destroyed one would
    // reach it.
    EXPECT_NE(controller.android_handle(), gone);
    QSignalSpy target_changed(&controller, &Controller::notification_target_changed);

    // The result tells only that the tap was sent: it is true for this handle too, although no
    // controller answers to it any more.
    ASSERT_TRUE(corvantic::host::tap_host_notification(gone, scope_a, session_1, u"Gone"_s));
    // A tap for the live controller, posted after, marks when the first was handled.
    ASSERT_TRUE(corvantic::host::tap_host_notification(
        controller.android_handle(), scope_b, session_2, u"Live"_s));
    ASSERT_TRUE(QTest::qWaitFor([&] { return target_changed.count() > 0; }, wait_ms));
    // Had the first tap been delivered to this controller, there would be a second change or the
    // target would name session_1.
    EXPECT_EQ(target_changed.count(), 1);
    EXPECT_EQ(controller.notification_target().value(u"session_id"_s).toString(), session_2);
}

TEST_F(Notifications, without_the_activitys_native_notifications_are_refused)
{
    // The native is registered once per process; each test runs in a process of its own under
    // CTest, and run together an earlier one registered it.
    if (host_application_services_record().native_registrations != 0)
        GTEST_SKIP() << "the native was registered earlier in this process";
    // Set before the controller is built, because its handle is already 0 right after construction
    // when the registration fails.
    corvantic::host::set_host_application_services({ .native_registration = false });
    Controller controller;
    EXPECT_EQ(controller.android_handle(), 0u);
    EXPECT_TRUE(host_application_services_record().observing_handles.isEmpty());
    controller.set_notify_on_agent_attention(true);
    QSignalSpy error(&controller, &Controller::background_connection_error);
    QSignalSpy requested(&controller, &Controller::session_notification_requested);
    // With the global choice on, a valid scope and a question, this request passes the other
    // checks, so the missing native is what stops it.
    controller.notify_session_attention(
        session_1, u"Title"_s, u"question"_s, QString(), 0, scope_a, QString());
    // A fatal check, because the next line reads the first argument of the first recorded signal.
    ASSERT_EQ(error.count(), 1);
    EXPECT_EQ(
        error[0][0].toString(), u"Session notification links are unavailable on this device."_s);
    EXPECT_EQ(requested.count(), 0);
    EXPECT_TRUE(host_application_services_record().posted_notifications.isEmpty());
}

} // namespace
} // namespace corvantic_mobile
