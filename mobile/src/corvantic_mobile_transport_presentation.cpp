// Provider images fetched one request per missing resource, retried as a group, published when
// the index is complete; and the session and repository presentation reads.
#include "companion/protocol/message_encoding.h"
#include "mobile/src/corvantic_mobile_transport_source.h"
#include "mobile/src/transport_answer_checks.h"

#include <QSet>
#include <QUuid>

namespace corvantic_mobile {

namespace {

using namespace Qt::StringLiterals;
using corvantic::companion::Response_message;

constexpr auto protocol_failure = Locator_recovery_failure_class::pre_established_protocol_failure;
// The waits double: 250, 500 and 1000 ms. After three attempts the next failure gives the index
// up.
constexpr int k_presentation_retries = 3;
constexpr int k_presentation_retry_base_ms = 250;

} // namespace

bool Corvantic_mobile_transport_source::apply_provider_presentation_event(
    corvantic::companion::Event_message const& event)
{
    // Without version 1 of the capability the event is passed over, not treated as an error.
    if (m_negotiated_capabilities.value(u"provider_presentation.read"_s, 0) != 1)
        return true;
    corvantic::companion::Protocol_error error;
    int const accepted = m_provider_presentation_cache.accept_index(event.payload, 1, &error);
    // As used here, 3 means that the index is complete and can be shown at once, and 2 that
    // resources still have to be fetched. Other results leave the fetches already running alone.
    if (accepted != 2 && accepted != 3)
        return true;
    // A newer index starts over: answers to the older fetches are no longer known.
    m_provider_presentation_retry_timer.stop();
    m_pending_presentation_fetches.clear();
    m_presentation_retry_attempts = 0;
    if (accepted == 3) {
        Q_EMIT provider_presentations_changed(m_provider_presentation_cache.presentations());
        return true;
    }
    if (pump_provider_presentation_fetches() == 2)
        close_and_reconnect(
            u"Could not request provider presentation resources."_s, protocol_failure);
    return true;
}

// Sends one request for each missing resource that has none on the way. Returns 0 when done or
// overtaken, 1 when a request could not be encoded and the index was dropped, and 2 when sending
// failed. The callers here close the connection on 2 alone.
int Corvantic_mobile_transport_source::pump_provider_presentation_fetches()
{
    // The pending map leads from request id to resource id, so its values are gathered to test by
    // resource.
    QSet<QString> in_flight;
    for (QString const& resource_id : std::as_const(m_pending_presentation_fetches))
        in_flight.insert(resource_id);
    Guard const guard(this);
    for (Provider_presentation_fetch_request const& fetch :
        m_provider_presentation_cache.pending_fetches()) {
        if (in_flight.contains(fetch.resource_id))
            continue;
        QString const request_id = QUuid::createUuid().toString(QUuid::WithoutBraces);
        corvantic::companion::Protocol_error error;
        QByteArray const bytes = corvantic::companion::encode_message(
            corvantic::companion::Request_message { request_id, std::nullopt,
                u"provider_presentation.fetch"_s, { { "resource_id"_L1, fetch.resource_id } } },
            &error);
        // A request that cannot be encoded would leave the index incomplete, so the whole pending
        // index is discarded.
        if (!error.ok() || bytes.isEmpty()) {
            m_pending_presentation_fetches.clear();
            m_provider_presentation_cache.discard_pending();
            return 1;
        }
        if (handover_commit_unresolved() || !m_active_channel->send_application_message(bytes))
            return 2;
        // A channel that closed while sending took this connection's fetches with it.
        if (!guard.holds())
            return 0;
        m_pending_presentation_fetches.insert(request_id, fetch.resource_id);
        in_flight.insert(fetch.resource_id);
    }
    return 0;
}

bool Corvantic_mobile_transport_source::handle_provider_presentation_response(
    Response_message const& response)
{
    // Removing the id also marks the resource as no longer on the way, so a later pump can ask for
    // it again. An id that is not in the map belongs to another kind of request or to an older
    // index.
    if (!m_pending_presentation_fetches.remove(response.request_id))
        return false;
    if (!response.ok) {
        schedule_provider_presentation_retry();
        return true;
    }
    corvantic::companion::Protocol_error error;
    int const accepted = m_provider_presentation_cache.accept_resource(response.result,
        m_negotiated_capabilities.value(u"provider_presentation.read"_s, 0), &error);
    // The last missing resource has arrived: the retry state is cleared before the signal, so that
    // a handler finds no leftovers. A rejected resource leads to a retry, and anything else to
    // asking for what is still missing.
    if (accepted == 3) {
        m_provider_presentation_retry_timer.stop();
        m_pending_presentation_fetches.clear();
        m_presentation_retry_attempts = 0;
        Q_EMIT provider_presentations_changed(m_provider_presentation_cache.presentations());
    } else if (accepted == 0) {
        schedule_provider_presentation_retry();
    } else if (pump_provider_presentation_fetches() == 2) {
        close_and_reconnect(
            u"Could not request provider presentation resources."_s, protocol_failure);
    }
    return true;
}

void Corvantic_mobile_transport_source::schedule_provider_presentation_retry()
{
    // One timer serves the whole group. If several fetches fail while it runs, they share that
    // wait and use up one attempt between them.
    if (!m_provider_presentation_cache.has_pending_index()
        || m_provider_presentation_retry_timer.isActive())
        return;
    if (m_presentation_retry_attempts < k_presentation_retries) {
        m_provider_presentation_retry_timer.start(
            k_presentation_retry_base_ms << m_presentation_retry_attempts);
        ++m_presentation_retry_attempts;
        return;
    }
    // Given up until the desktop sends another index; what was committed stays shown.
    m_pending_presentation_fetches.clear();
    m_provider_presentation_cache.discard_pending();
}

void Corvantic_mobile_transport_source::clear_provider_presentation()
{
    // Asked before the reset, so that an already empty cache does not announce a change.
    bool const held = m_provider_presentation_cache.revision() != 0
        || m_provider_presentation_cache.has_pending_index()
        || !m_pending_presentation_fetches.isEmpty();
    m_provider_presentation_retry_timer.stop();
    m_pending_presentation_fetches.clear();
    m_presentation_retry_attempts = 0;
    m_provider_presentation_cache.reset();
    if (held)
        Q_EMIT provider_presentations_changed({});
}

bool Corvantic_mobile_transport_source::handle_session_presentations_response(
    Response_message const& response)
{
    // The empty test comes first: with no request out, a response with an empty id would otherwise
    // match.
    if (m_session_presentations_request_id.isEmpty()
        || response.request_id != m_session_presentations_request_id)
        return false;
    m_session_presentations_request_id.clear();
    // A refused read clears what was shown, while a malformed answer closes the connection.
    if (!response.ok) {
        Q_EMIT session_presentations_changed({});
        return true;
    }
    Presentation_read_check const check = check_session_presentations(response.result);
    if (!check.error.isEmpty()) {
        close_and_reconnect(check.error, protocol_failure);
        return true;
    }
    publish_refresh(
        m_session_presentations_request_id, m_session_presentations_refresh_wanted,
        [this, &check] { Q_EMIT session_presentations_changed(check.records); },
        &Corvantic_mobile_transport_source::refresh_session_presentations);
    return true;
}

bool Corvantic_mobile_transport_source::handle_repository_presentations_response(
    Response_message const& response)
{
    // As for sessions, only the answer to the outstanding request is taken; an id cleared or
    // replaced since then makes the response someone else's.
    if (m_repository_presentations_request_id.isEmpty()
        || response.request_id != m_repository_presentations_request_id)
        return false;
    m_repository_presentations_request_id.clear();
    if (!response.ok) {
        Q_EMIT repository_presentations_changed({});
        return true;
    }
    Presentation_read_check const check = check_repository_presentations(response.result);
    if (!check.error.isEmpty()) {
        close_and_reconnect(check.error, protocol_failure);
        return true;
    }
    // The request id was emptied above, so it no longer counts as outstanding when the records are
    // published and a wanted refresh is considered.
    publish_refresh(
        m_repository_presentations_request_id, m_repository_presentations_refresh_wanted,
        [this, &check] { Q_EMIT repository_presentations_changed(check.records); },
        &Corvantic_mobile_transport_source::refresh_repository_presentations);
    return true;
}

} // namespace corvantic_mobile
