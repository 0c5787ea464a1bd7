#include "mobile/src/corvantic_mobile_transport_source.h"

namespace corvantic_mobile {

namespace {

using namespace Qt::StringLiterals;

} // namespace

void Corvantic_mobile_transport_source::clear_pending_usage()
{
    m_accounts_launchers_timer.stop();
    m_pending_usage_pair.reset();
    m_usage_snapshot_bytes = 0;
    m_usage_snapshot_budget_exceeded = false;
}

void Corvantic_mobile_transport_source::clear_usage_requests()
{
    m_usage_activity_request_id.clear();
    m_usage_activity_refresh_wanted = false;
    m_usage_history_request_id.clear();
    m_usage_history_refresh_wanted = false;
    m_session_attention_request_id.clear();
    m_session_attention_refresh_wanted = false;
    m_session_presentations_request_id.clear();
    m_session_presentations_refresh_wanted = false;
    m_repository_presentations_request_id.clear();
    m_repository_presentations_refresh_wanted = false;
}

void Corvantic_mobile_transport_source::clear_provider_presentation()
{
    m_provider_presentation_retry_timer.stop();
    m_provider_presentation_cache.reset();
}

int Corvantic_mobile_transport_source::pump_provider_presentation_fetches()
{
    return 0;
}

void Corvantic_mobile_transport_source::retire_session_actions_query()
{
    m_session_action_observation_timer.stop();
}

bool Corvantic_mobile_transport_source::finish_session_action(QVariantMap const&)
{
    return true;
}

void Corvantic_mobile_transport_source::finish_unoffered_session_action(QString const&)
{
    m_session_action_preparation_timer.stop();
}

void Corvantic_mobile_transport_source::quarantine_session_action(QStringView, QString const&)
{
}

void Corvantic_mobile_transport_source::clear_session_action_submission()
{
}

void Corvantic_mobile_transport_source::update_session_action_guard()
{
}

void Corvantic_mobile_transport_source::publish_session_actions_state()
{
}

bool Corvantic_mobile_transport_source::session_action_in_flight() const
{
    return false;
}

bool Corvantic_mobile_transport_source::session_action_guard_up() const
{
    return false;
}

void Corvantic_mobile_transport_source::retire_terminal_viewport_return_to_tail_if_stale()
{
}

void Corvantic_mobile_transport_source::discard_retained_terminal_input(QString const&)
{
    m_retained_terminal_input.remove(m_selected_desktop_id);
    m_terminal_input_outbox.clear();
}

void Corvantic_mobile_transport_source::send_terminal_canvas_presentation()
{
}

} // namespace corvantic_mobile
