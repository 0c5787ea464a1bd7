// Which attention requests become notifications, the per-desktop session choices, and the session
// a tapped notification asks for.
#include "companion/protocol/protocol_basics.h"
#include "mobile/src/corvantic_mobile_application_controller.h"
#include "mobile/src/platform/application_services_bridge.h"

#include <QSettings>

#include <algorithm>

namespace corvantic_mobile {

namespace {

using namespace Qt::Literals::StringLiterals;
using platform::Application_services;

// These entries have different shapes: the first maps a session straight to on or off, the second
// maps a desktop to such a map, and the third maps a scope to a desktop. Changing a string here
// loses the choices already stored under it.
QString const legacy_overrides_key = u"notifications/session_attention_overrides"_s;
QString const desktop_overrides_key = u"notifications/desktop_session_attention_overrides"_s;
QString const authorization_desktops_key = u"notifications/authorization_desktops"_s;

// 64 lower-case hexadecimal digits, as the desktop writes a scope.
bool valid_authorization_scope(QString const& scope)
{
    // Tested before the scan because all_of is true for an empty range, so an empty scope would
    // otherwise pass.
    if (scope.size() != 64)
        return false;
    return std::all_of(scope.cbegin(), scope.cend(), [](QChar character) {
        return (character >= u'0' && character <= u'9') || (character >= u'a' && character <= u'f');
    });
}

bool valid_identity(QString const& identity)
{
    return corvantic::companion::is_canonical_identity(identity);
}

} // namespace

void Corvantic_mobile_application_controller::set_selected_desktop(QString const& desktop)
{
    if (desktop == m_selected_desktop || (!desktop.isEmpty() && !valid_identity(desktop)))
        return;
    if (!desktop.isEmpty()) {
        QSettings settings;
        if (settings.contains(legacy_overrides_key)) {
            // The choices made before desktops were told apart belong to the first one selected.
            if (!m_desktop_session_overrides.contains(desktop)) {
                m_desktop_session_overrides.insert(
                    desktop, settings.value(legacy_overrides_key).toMap());
                settings.setValue(desktop_overrides_key, m_desktop_session_overrides);
            }
            // Runs even when the desktop already has choices of its own; those win and the old
            // ones are dropped.
            settings.remove(legacy_overrides_key);
        }
    }
    m_selected_desktop = desktop;
    // A working copy of the selected desktop's entry: set_session_notification_preferences edits
    // it and write_session_preferences puts it back into the outer map. It must change together
    // with m_selected_desktop, or one desktop's choices would be stored under another.
    m_session_preferences =
        desktop.isEmpty() ? QVariantMap() : m_desktop_session_overrides.value(desktop).toMap();
    Q_EMIT session_notification_preferences_changed();
}

void Corvantic_mobile_application_controller::set_notification_authorization_scope(
    QString const& scope)
{
    if (m_selected_desktop.isEmpty() || !valid_authorization_scope(scope)
        || m_authorization_desktops.value(scope).toString() == m_selected_desktop)
        return;
    m_authorization_desktops.insert(scope, m_selected_desktop);
    QSettings settings;
    settings.setValue(authorization_desktops_key, m_authorization_desktops);
}

void Corvantic_mobile_application_controller::notify_session_attention(QString const& session_id,
    QString const& title, QString const& kind, QString const& episode_id, qint64 working_ms,
    QString const& authorization_scope, QString const& event_id)
{
    Q_UNUSED(event_id)
    bool const idle = kind == u"idle"_s;
    bool const question = kind == u"question"_s;
    if (!valid_authorization_scope(authorization_scope) || !(idle || question))
        return;
    // The choices shown are those of the selected desktop, so they decide.
    auto const preference = m_session_preferences.constFind(session_id);
    // A choice made for the session wins over the general switch in both directions: a session set
    // to off stays silent while the switch is on, and one set to on notifies while the switch is
    // off.
    bool const enabled = preference != m_session_preferences.cend() ? preference->toBool()
                                                                    : m_notify_on_agent_attention;
    if (!enabled)
        return;
    if (idle) {
        // With a minimum of 5 minutes the bound is 300,000 ms: 299,999 is dropped and 300,000 goes
        // on. Questions skip both this test and the episode check below.
        if (working_ms < static_cast<qint64>(m_completion_minimum_minutes) * 60'000)
            return;
        // The scope is part of the key so that equal session ids under different scopes do not
        // silence each other. One episode is remembered per key, and a new one replaces it.
        QString const key = authorization_scope + u'/' + session_id;
        if (m_notified_idle_episodes.value(key) == episode_id)
            return;
        m_notified_idle_episodes.insert(key, episode_id);
    }
    notify_session(session_id, title, question, authorization_scope);
}

void Corvantic_mobile_application_controller::notify_session(QString const& session_id,
    QString const& title, bool question, QString const& authorization_scope)
{
    // Zero means that hook_up_android got no registration, so a tap could not be led back to this
    // controller; an error is reported instead of posting the notification.
    if (m_android_handle == 0) {
        Q_EMIT background_connection_error(
            u"Session notification links are unavailable on this device."_s);
        return;
    }
    Application_services::notify_session(session_id, title, question, authorization_scope);
    Q_EMIT session_notification_requested();
}

bool Corvantic_mobile_application_controller::session_notification_enabled(
    QString const& scope, QString const& session_id) const
{
    if (!valid_authorization_scope(scope) || !valid_identity(session_id))
        return false;
    QString const desktop = m_authorization_desktops.value(scope).toString();
    // Goes from the scope to its desktop and not through the selected one, so it also answers for
    // desktops that are not selected. An unknown scope yields an empty map and falls back to the
    // general switch.
    QVariantMap const overrides = m_desktop_session_overrides.value(desktop).toMap();
    auto const found = overrides.constFind(session_id);
    return found != overrides.cend() ? found->toBool() : m_notify_on_agent_attention;
}

void Corvantic_mobile_application_controller::set_session_notification_preferences(
    QString const& session_id, int override_state)
{
    // The accepted states are -1 to remove the session's choice, 0 for off and 1 for on; other
    // numbers change nothing.
    if (!valid_identity(session_id) || override_state < -1 || override_state > 1)
        return;
    auto const found = m_session_preferences.constFind(session_id);
    if (override_state == -1) {
        if (found == m_session_preferences.cend())
            return;
        m_session_preferences.remove(session_id);
    } else {
        bool const enabled = override_state == 1;
        if (found != m_session_preferences.cend() && found->toBool() == enabled)
            return;
        // The choice is stored even when it equals the general switch, so the session keeps it
        // when the switch changes later.
        m_session_preferences.insert(session_id, enabled);
    }
    write_session_preferences();
    if (override_state == 1)
        Application_services::request_notifications();
    Q_EMIT session_notification_preferences_changed();
}

void Corvantic_mobile_application_controller::write_session_preferences()
{
    QSettings settings;
    if (m_selected_desktop.isEmpty()) {
        // With no desktop selected the choices go under the old key, from where
        // set_selected_desktop moves them to the next desktop selected, if that one has none yet.
        settings.setValue(legacy_overrides_key, m_session_preferences);
        return;
    }
    m_desktop_session_overrides.insert(m_selected_desktop, m_session_preferences);
    settings.setValue(desktop_overrides_key, m_desktop_session_overrides);
}

void Corvantic_mobile_application_controller::set_notify_on_agent_attention(bool notify)
{
    if (notify == m_notify_on_agent_attention)
        return;
    m_notify_on_agent_attention = notify;
    QSettings settings;
    settings.setValue(u"notifications/agent_attention"_s, notify);
    if (notify)
        Application_services::request_notifications();
    Q_EMIT notify_on_agent_attention_changed();
}

void Corvantic_mobile_application_controller::set_completion_alert_minimum_minutes(int minutes)
{
    // A minimum of 0 lets an idle session through however short its work was, and 1440 is a full
    // day. A value out of range is ignored, not clamped.
    if (minutes < 0 || minutes > 1440 || minutes == m_completion_minimum_minutes)
        return;
    m_completion_minimum_minutes = minutes;
    QSettings settings;
    settings.setValue(u"notifications/completion_minimum_minutes"_s, minutes);
    Q_EMIT completion_alert_minimum_minutes_changed();
}

void Corvantic_mobile_application_controller::activate_session_notification(
    QString const& scope, QString const& session_id, QString const& title)
{
    if (!valid_authorization_scope(scope) || !valid_identity(session_id))
        return;
    QVariantMap const target {
        { u"authorization_scope"_s, scope },
        { u"session_id"_s, session_id },
        { u"title"_s, title },
    };
    if (target == m_notification_target)
        return;
    m_notification_target = target;
    Q_EMIT notification_target_changed();
}

void Corvantic_mobile_application_controller::complete_notification_target()
{
    if (m_notification_target.isEmpty())
        return;
    (void)Application_services::complete_notification_intent(
        m_notification_target.value(u"authorization_scope"_s).toString(),
        m_notification_target.value(u"session_id"_s).toString());
    // Cleared only after the call above has read the scope and session from the map. Once it is
    // empty, activate_session_notification accepts the same target again.
    m_notification_target.clear();
    Q_EMIT notification_target_changed();
}

void Corvantic_mobile_application_controller::set_push_notification_status(QString const& status)
{
    if (status == m_push_notification_status)
        return;
    m_push_notification_status = status;
    Q_EMIT push_notification_status_changed();
}

} // namespace corvantic_mobile
