#include "mobile/src/corvantic_mobile_transport_source.h"

#include <QUuid>

// Stand-ins for the message dispatch and the session list until they land here.
namespace corvantic_mobile {

bool Corvantic_mobile_transport_source::request_refresh(QString& pending_request_id,
    bool& refresh_wanted, QString const& operation, QJsonObject const& arguments)
{
    if (!pending_request_id.isEmpty()) {
        refresh_wanted = true;
        return true;
    }
    pending_request_id = QUuid::createUuid().toString(QUuid::WithoutBraces).toLower();
    refresh_wanted = false;
    return send_request(pending_request_id, operation, arguments);
}

void Corvantic_mobile_transport_source::publish_refresh(QString& pending_request_id,
    bool& refresh_wanted, std::function<void()> const& publish,
    void (Corvantic_mobile_transport_source::*refresh)())
{
    bool const wanted = std::exchange(refresh_wanted, false);
    Guard const guard(this);
    publish();
    if (guard.holds() && wanted && !m_transport_stopped && pending_request_id.isEmpty())
        (this->*refresh)();
}

bool Corvantic_mobile_transport_source::rebuild_sessions()
{
    return true;
}

bool Corvantic_mobile_transport_source::map_repository_records(
    QJsonArray const&, QList<Mirrored_repository>* out) const
{
    out->clear();
    return true;
}

bool Corvantic_mobile_transport_source::apply_provider_presentation_event(
    corvantic::companion::Event_message const&)
{
    return true;
}

} // namespace corvantic_mobile
