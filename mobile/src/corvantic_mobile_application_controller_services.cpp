// The controller's side of Android: the handle that routes the activity's taps back to it, the
// background connection, the system settings pages, the package version and input languages.
#include "kzr_framework/post.h"
#include "mobile/src/corvantic_mobile_application_controller.h"
#include "mobile/src/mobile_diagnostics.h"
#include "mobile/src/platform/application_services_bridge.h"

#include <QCoreApplication>
#include <QHash>
#include <QPointer>

namespace corvantic_mobile {

namespace {

using namespace Qt::Literals::StringLiterals;
using platform::Application_services;

// Touched on the main thread only, so it needs no lock; it lives until the process ends.
QHash<quint64, QPointer<Corvantic_mobile_application_controller>>& controller_handles()
{
    static QHash<quint64, QPointer<Corvantic_mobile_application_controller>> table;
    return table;
}

quint64 next_handle()
{
    // Counting starts at 1 because zero in m_android_handle stands for a controller that is not
    // hooked up. Numbers are not reused, so a late tap for a destroyed controller cannot reach a
    // newer one.
    static quint64 next = 1;
    return next++;
}

void deliver_notification_intent(quint64 handle, QString const& authorization_scope,
    QString const& session_id, QString const& title)
{
    // An unknown handle yields a null pointer, and so does a controller that has been destroyed,
    // so the one test below drops the tap in both cases.
    QPointer<Corvantic_mobile_application_controller> const controller =
        controller_handles().value(handle);
    if (controller)
        controller->activate_session_notification(authorization_scope, session_id, title);
}

} // namespace

// The entry that hook_up_android hands to the bridge. It leaves the table alone and posts the
// lookup to the application object, because the table belongs to the main thread. The strings are
// captured by value, since the references may be gone when the posted call runs.
void notify_notification_intent(quint64 handle, QString const& authorization_scope,
    QString const& session_id, QString const& title)
{
    QCoreApplication* const application = QCoreApplication::instance();
    if (!application)
        return;
    (void)kzr::qt::post(application,
        [=] { deliver_notification_intent(handle, authorization_scope, session_id, title); });
}

void Corvantic_mobile_application_controller::hook_up_android()
{
    // Being static, the registration is tried once per process, and a failure then holds for later
    // controllers as well.
    static bool const registered =
        Application_services::register_notification_intent_entry(&notify_notification_intent);
    if (!registered)
        return;
    m_android_handle = next_handle();
    // Entered before observing starts, so that an intent reported at once already finds its
    // controller.
    controller_handles().insert(m_android_handle, this);
    (void)Application_services::observe_notification_intents(m_android_handle);
}

Corvantic_mobile_application_controller::~Corvantic_mobile_application_controller()
{
    if (m_android_handle == 0)
        return;
    controller_handles().remove(m_android_handle);
    (void)Application_services::stop_notification_intents(m_android_handle);
}

QString Corvantic_mobile_application_controller::package_version_name() const
{
    return Application_services::package_version_name();
}

QString Corvantic_mobile_application_controller::package_version_code() const
{
    return QString::number(Application_services::package_version_code());
}

QStringList Corvantic_mobile_application_controller::enabled_input_languages() const
{
    QStringList languages;
    auto const subtypes = Application_services::enabled_input_method_subtypes();
    if (!subtypes)
        return languages;
    for (platform::Input_method_subtype const& subtype : *subtypes) {
        if (subtype.mode != u"keyboard"_s)
            continue;
        // The language tag is preferred and the locale fills in for it. Duplicates are matched
        // character by character, so "en-US" from a tag and "en_US" from a locale would both be
        // listed.
        QString const language =
            subtype.language_tag.isEmpty() ? subtype.locale : subtype.language_tag;
        if (!language.isEmpty() && !languages.contains(language))
            languages.append(language);
    }
    return languages;
}

void Corvantic_mobile_application_controller::set_background_connection_enabled(bool enabled)
{
    // An empty text means success. The settings signal goes out when the text differs from the
    // last one, while the error signal goes out on each failing call, so a repeated attempt is
    // answered even if the problem is the same.
    QString const problem = Application_services::set_monitoring(enabled);
    if (problem != m_background_connection_problem) {
        m_background_connection_problem = problem;
        Q_EMIT background_settings_changed();
    }
    if (!problem.isEmpty())
        Q_EMIT background_connection_error(problem);
}

void Corvantic_mobile_application_controller::set_background_connection_status(QString const& text)
{
    Application_services::set_status(text);
}

void Corvantic_mobile_application_controller::refresh_background_settings()
{
    // The two getters below ask the platform on each call and keep no copy, so a bare signal is
    // enough to have them read again.
    Q_EMIT background_settings_changed();
}

bool Corvantic_mobile_application_controller::system_notifications_allowed() const
{
    return Application_services::notifications_allowed();
}

bool Corvantic_mobile_application_controller::background_battery_unrestricted() const
{
    return Application_services::battery_unrestricted();
}

void Corvantic_mobile_application_controller::open_notification_settings()
{
    Application_services::open_notification_settings();
}

void Corvantic_mobile_application_controller::open_background_battery_settings()
{
    Application_services::open_battery_settings();
}

bool Corvantic_mobile_application_controller::move_task_to_background()
{
    // The answer comes on Android's main thread; it only writes a record, which any thread may.
    bool const posted = Application_services::move_task_to_back([](bool moved) {
        if (!moved)
            write_mobile_diagnostic(QtDebugMsg, u"The Android activity declined backgrounding."_s,
                mobile_diagnostic_category());
    });
    if (!posted)
        write_mobile_diagnostic(QtDebugMsg,
            u"The Android activity is unavailable for backgrounding."_s,
            mobile_diagnostic_category());
    // True says only that the request was posted; a refusal comes later, in the callback, and goes
    // to the diagnostics.
    return posted;
}

} // namespace corvantic_mobile
