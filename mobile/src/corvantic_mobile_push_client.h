#pragma once

#include "companion/protocol/messages.h"
#include "companion/protocol/push_configuration.h"

#include <QByteArray>
#include <QObject>
#include <QString>
#include <QVariantMap>

class QNetworkAccessManager;

namespace corvantic_mobile {

// The push registration client of the transport: what it tells the desktop about this phone's
// push registration, and what it learns from the connection. Today it keeps no registration, so
// it never asks for a configuration and has nothing to forget.
class Corvantic_mobile_push_client : public QObject {
    Q_OBJECT

public:
    Corvantic_mobile_push_client(
        QString storage_root, QNetworkAccessManager* manager, QObject* parent = nullptr);
    ~Corvantic_mobile_push_client() override;

    // Once per established connection: whether the desktop selected push notifications.
    void authenticated(QString const& authorization_scope, bool push_negotiated);
    void complete_configuration(corvantic::companion::Response_message const& response);
    void configuration_send_failed();
    // The desktop link dropped; a pending configuration waits for the next one.
    void disconnected();
    void prepare_authorization_scope(QString const& scope);
    void retire_registration();
    // False when the removal of a forgotten desktop's registration could not be confirmed.
    [[nodiscard]] bool forget_registration();
    void retry_pending();
    void set_preferences(QByteArray const& device_token, QString const& environment, bool enabled,
        bool default_enabled, int minimum_minutes, QVariantMap const& session_overrides);

Q_SIGNALS:
    void configuration_requested(corvantic::companion::Push_configuration const& configuration);
    void status_changed(QString const& status);

private:
    QString m_storage_root;
    QNetworkAccessManager* m_manager;
};

} // namespace corvantic_mobile
