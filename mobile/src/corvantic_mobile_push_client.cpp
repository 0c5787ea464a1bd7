#include "mobile/src/corvantic_mobile_push_client.h"

namespace corvantic_mobile {

Corvantic_mobile_push_client::Corvantic_mobile_push_client(
    QString storage_root, QNetworkAccessManager* manager, QObject* parent)
    : QObject(parent)
    , m_storage_root(std::move(storage_root))
    , m_manager(manager)
{
}

Corvantic_mobile_push_client::~Corvantic_mobile_push_client() = default;

void Corvantic_mobile_push_client::authenticated(QString const&, bool)
{
}

void Corvantic_mobile_push_client::complete_configuration(
    corvantic::companion::Response_message const&)
{
}

void Corvantic_mobile_push_client::configuration_send_failed()
{
}

void Corvantic_mobile_push_client::disconnected()
{
}

void Corvantic_mobile_push_client::prepare_authorization_scope(QString const&)
{
}

void Corvantic_mobile_push_client::retire_registration()
{
}

bool Corvantic_mobile_push_client::forget_registration()
{
    return true;
}

void Corvantic_mobile_push_client::retry_pending()
{
}

void Corvantic_mobile_push_client::set_preferences(
    QByteArray const&, QString const&, bool, bool, int, QVariantMap const&)
{
}

} // namespace corvantic_mobile
