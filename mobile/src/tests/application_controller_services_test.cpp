// The application controller's calls of Android's activity, connection service, package manager
// and input method service, as the host's stand-in records and answers them.
#include "mobile/src/corvantic_mobile_application_controller.h"
#include "mobile/src/tests/application_controller_test_scope.h"
#include "platform/host/host_application_services.h"
#include "test_support/message_recorder.h"

#include <QLoggingCategory>
#include <QSignalSpy>

#include <gtest/gtest.h>
#include <memory>

namespace corvantic_mobile {
namespace {

using namespace Qt::Literals::StringLiterals;
using corvantic::host::host_application_services_record;
using corvantic::host::set_host_application_services;
using platform::Input_method_subtype;
using Controller = Corvantic_mobile_application_controller;

using Android_services = testing::Application_controller_test;

TEST_F(Android_services, each_controller_subscribes_to_taps_with_a_handle_of_its_own)
{
    // Lives outside the inner scope so that the handles can still be compared after both
    // controllers are gone.
    quint64 first_handle = 0;
    {
        Controller first;
        first_handle = first.android_handle();
        // Earlier tests may have used up handles, so no fixed number is expected: the first just
        // has to differ from 0, and the second has to follow the first.
        ASSERT_NE(first_handle, 0u);
        Controller second;
        EXPECT_EQ(second.android_handle(), first_handle + 1);
        EXPECT_EQ(host_application_services_record().observing_handles,
            (QList<quint64> { first_handle, first_handle + 1 }));
    }
    // Read after both destructors have run. Locals are destroyed in reverse order, so the second
    // controller's handle was stopped first.
    auto const record = host_application_services_record();
    EXPECT_TRUE(record.observing_handles.isEmpty());
    EXPECT_EQ(record.stopped_handles, (QList<quint64> { first_handle + 1, first_handle }));
    // Registered once for the process.
    EXPECT_EQ(record.native_registrations, 1);
}

TEST_F(Android_services, the_background_connection_reaches_the_connection_service)
{
    Controller controller;
    QSignalSpy settings_changed(&controller, &Controller::background_settings_changed);
    QSignalSpy errors(&controller, &Controller::background_connection_error);

    // With the default answers there is no problem to report and none to clear, so neither signal
    // is raised.
    controller.set_background_connection_enabled(true);
    EXPECT_TRUE(host_application_services_record().monitoring);
    EXPECT_EQ(settings_changed.count(), 0);
    EXPECT_EQ(errors.count(), 0);

    // The same problem twice: one change of the problem, an error each time.
    set_host_application_services({ .monitoring_problem = u"Battery optimisation is on."_s });
    controller.set_background_connection_enabled(true);
    controller.set_background_connection_enabled(true);
    EXPECT_EQ(settings_changed.count(), 1);
    ASSERT_EQ(errors.count(), 2);
    EXPECT_EQ(errors[1][0].toString(), u"Battery optimisation is on."_s);
    EXPECT_EQ(controller.background_connection_problem(), u"Battery optimisation is on."_s);

    // Takes the problem away, so the next call succeeds and empties the kept text. That is the
    // second change, after the problem's appearance, and it is no error.
    set_host_application_services({});
    controller.set_background_connection_enabled(false);
    EXPECT_EQ(settings_changed.count(), 2);
    EXPECT_EQ(errors.count(), 2);
    EXPECT_TRUE(controller.background_connection_problem().isEmpty());

    controller.set_background_connection_status(u"Connected to desktop"_s);
    controller.set_background_connection_status(u"Reconnecting to desktop"_s);
    auto const record = host_application_services_record();
    // The record spans the whole test: each of the four calls reached the service, including those
    // that repeated the value before.
    EXPECT_EQ(record.monitoring_requests, (QList<bool> { true, true, true, false }));
    EXPECT_FALSE(record.monitoring);
    EXPECT_EQ(
        record.statuses, (QStringList { u"Connected to desktop"_s, u"Reconnecting to desktop"_s }));
}

TEST_F(Android_services, settings_pages_permissions_and_the_package_are_read_from_android)
{
    // The version code is larger than 32 bits can hold, so narrowing it on the way to the text
    // would change the digits.
    set_host_application_services({ .notifications_allowed = false,
        .battery_unrestricted = true,
        .version_name = u"2.4.0"_s,
        .version_code = 5'000'000'123 });
    Controller controller;
    EXPECT_FALSE(controller.system_notifications_allowed());
    EXPECT_TRUE(controller.background_battery_unrestricted());
    EXPECT_EQ(controller.package_version_name(), u"2.4.0"_s);
    EXPECT_EQ(controller.package_version_code(), u"5000000123"_s);

    // Read again at each call, once the interface is told to look.
    QSignalSpy settings_changed(&controller, &Controller::background_settings_changed);
    // battery_unrestricted is not named here and falls back to false, which is why the last check
    // below expects the opposite of the first reading.
    set_host_application_services({ .notifications_allowed = true });
    controller.refresh_background_settings();
    EXPECT_EQ(settings_changed.count(), 1);
    EXPECT_TRUE(controller.system_notifications_allowed());
    EXPECT_FALSE(controller.background_battery_unrestricted());

    controller.open_notification_settings();
    controller.open_background_battery_settings();
    controller.open_background_battery_settings();
    auto const record = host_application_services_record();
    EXPECT_EQ(record.notification_settings_opened, 1);
    EXPECT_EQ(record.battery_settings_opened, 2);
}

TEST_F(Android_services, input_languages_come_from_the_enabled_keyboard_subtypes)
{
    struct Case {
        char const* name;
        // An absent list stands for a missing input method service, an empty one for a service
        // without subtypes. Both have to end in an empty language list.
        std::optional<QList<Input_method_subtype>> subtypes;
        QStringList languages;
    };
    // The mode has to read exactly "keyboard", so "voice" and "Keyboard" are skipped. The language
    // tag is preferred, the locale is used as written when there is no tag, and a subtype with
    // neither adds nothing. Duplicates are dropped by exact text: pt_BR from a locale and from a
    // tag count once, while PT_br stays as a second entry.
    Case const cases[] = {
        { "no service", std::nullopt, {} },
        { "no subtypes", QList<Input_method_subtype> {}, {} },
        { "tags in order, one of each",
            QList<Input_method_subtype> { { u"keyboard"_s, u"de-DE"_s, u"de_DE"_s },
                { u"keyboard"_s, u"en-US"_s, QString() },
                { u"keyboard"_s, u"de-DE"_s, QString() } },
            { u"de-DE"_s, u"en-US"_s } },
        { "only keyboards",
            QList<Input_method_subtype> { { u"voice"_s, u"fr-FR"_s, QString() },
                { u"Keyboard"_s, u"it-IT"_s, QString() }, { u"keyboard"_s, u"es"_s, QString() } },
            { u"es"_s } },
        { "the locale without a tag, nothing without either",
            QList<Input_method_subtype> { { u"keyboard"_s, QString(), u"pt_BR"_s },
                { u"keyboard"_s, QString(), QString() }, { u"keyboard"_s, u"pt_BR"_s, QString() },
                { u"keyboard"_s, u"PT_br"_s, QString() } },
            { u"pt_BR"_s, u"PT_br"_s } },
    };
    // One controller serves all rows, so a list remembered from the first call would fail the
    // later ones.
    Controller const controller;
    for (Case const& c : cases) {
        SCOPED_TRACE(c.name);
        set_host_application_services({ .input_method_subtypes = c.subtypes });
        EXPECT_EQ(controller.enabled_input_languages(), c.languages);
    }
}

TEST_F(Android_services, moving_the_task_back_needs_the_activity)
{
    // Lets debug messages of this category through to the recorder. The rule holds for the whole
    // process, so it is taken back at the end.
    QLoggingCategory::setFilterRules(u"corvantic.mobile.debug=true"_s);
    struct Case {
        char const* name;
        bool activity;
        bool activity_agrees;
        bool returned;
        int moved;
        QString record;
    };
    // The call answers true as soon as there is an activity to ask, even one that declines. Just
    // the record and the debug message tell those two apart.
    Case const cases[] = {
        { "the activity moves it", true, true, true, 1, QString() },
        { "the activity declines", true, false, true, 0,
            u"The Android activity declined backgrounding."_s },
        { "no activity", false, true, false, 0,
            u"The Android activity is unavailable for backgrounding."_s },
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.name);
        Controller controller;
        // Comes after the construction, so nothing the controller did while starting is left in
        // the record.
        corvantic::host::reset_host_application_services();
        set_host_application_services(
            { .activity = c.activity, .task_moved_to_back = c.activity_agrees });
        corvantic::testing::Message_recorder messages;
        EXPECT_EQ(controller.move_task_to_background(), c.returned);
        EXPECT_EQ(host_application_services_record().tasks_moved_to_back, c.moved);
        QStringList records;
        for (auto const& message : messages.messages()) {
            if (message.category == u"corvantic.mobile"_s && message.type == QtDebugMsg)
                records.append(message.text);
        }
        EXPECT_EQ(records, c.record.isEmpty() ? QStringList() : QStringList { c.record });
    }
    QLoggingCategory::setFilterRules(QString());
}

TEST_F(Android_services, completing_a_target_without_an_activity_still_clears_it)
{
    Controller controller;
    QString const scope(64, u'a');
    QString const session = u"6f1d2c3b-4a59-4e68-8f7a-0b1c2d3e4f50"_s;
    controller.activate_session_notification(scope, session, u"Title"_s);
    // The activity goes away between activation and completion. The target is cleared all the
    // same, while no intent can be marked as completed.
    set_host_application_services({ .activity = false });
    controller.complete_notification_target();
    EXPECT_TRUE(controller.notification_target().isEmpty());
    EXPECT_TRUE(host_application_services_record().completed_intents.isEmpty());
}

} // namespace
} // namespace corvantic_mobile
