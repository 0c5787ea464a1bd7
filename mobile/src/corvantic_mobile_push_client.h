#pragma once

#include "companion/protocol/messages.h"
#include "companion/protocol/push_configuration.h"
#include "companion/storage/protected_profile_record.h"

#include <QByteArray>
#include <QElapsedTimer>
#include <QMap>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QTimer>
#include <QUrl>
#include <QVariantMap>

#include <cstdint>

class QNetworkAccessManager;
class QNetworkReply;

namespace corvantic_mobile {

// Where and how a push registration record is kept: the record description for `file_name`
// (which must outlive it) and the label every push record is bound to.
[[nodiscard]] corvantic::Protected_profile_record_spec push_registration_record_spec(
    QByteArray const& file_name);
[[nodiscard]] QByteArrayView push_registration_record_context() noexcept;

// Keeps this phone's background push alerts registered with the paired desktop, and makes sure
// every registration no longer wanted is revoked at the push service. It never talks to the
// desktop itself: configurations leave through `configuration_requested` and the desktop's
// answers come back through `complete_configuration`. Every registration it ever made is kept
// in a protected record until the push service confirmed its revocation. GUI thread only.
class Corvantic_mobile_push_client : public QObject {
    Q_OBJECT

public:
    struct Registration {
        QString id;
        QString scope;
        QByteArray secret; // the revocation secret, 32 bytes
        QUrl endpoint;
        bool retiring = false;
        std::int64_t expires_at = 0; // seconds since the epoch; 0 until confirmed
        // Not stored: reset whenever a registration is read back.
        std::int64_t next_attempt_ms = 0; // on the client's monotonic clock
        std::int32_t backoff_ms = 60'000;
        std::int32_t attempts_left = 3;
    };

    struct Store {
        QByteArray file_name; // Latin-1, inside the companion directory
        QMap<QString, Registration> registrations; // by id
        QString active_id;
        bool loaded = false; // read successfully, or found absent
        bool save_pending = false; // differs from its record, or its last write failed
    };

    static constexpr char main_store_file_name[] = "push-registrations.bin";
    static constexpr int maximum_registrations = 128;

    // `network` null: the client makes its own. `service` names the endpoints where
    // registrations may be revoked (a deployment setting).
    Corvantic_mobile_push_client(QString profile, QNetworkAccessManager* network,
        QObject* parent = nullptr, corvantic::companion::Push_service_settings service = {});
    ~Corvantic_mobile_push_client() override;

    // Once per established connection: whether the desktop selected push notifications.
    void authenticated(QString const& authorization_scope, bool push_negotiated);
    void complete_configuration(corvantic::companion::Response_message const& response);
    void configuration_send_failed();
    // The desktop link dropped; a pending configuration waits for the next one.
    void disconnected();
    bool prepare_authorization_scope(QString const& scope);
    bool retire_registration();
    // False when the removal of a forgotten desktop's registration could not be confirmed.
    [[nodiscard]] bool forget_registration();
    void retry_pending();
    void set_preferences(QByteArray const& device_token, QString const& environment, bool enabled,
        bool default_enabled, int minimum_minutes, QVariantMap const& session_overrides);

    // The records: `load` reads a store's record into it (an absent one is an empty store),
    // `save` writes it, or removes an empty retired one. Neither changes `loaded`.
    bool load(Store& store, bool retired);
    bool save(Store& store);
    // One unloaded store per retired record file found.
    void discover_retired_stores();
    // Moves an unreadable main record aside under a retired name and starts an empty store.
    bool preserve_unreadable_store();

    [[nodiscard]] Store const& store() const { return m_store; }
    [[nodiscard]] QMap<QByteArray, Store> const& retired_stores() const { return m_retired_stores; }
    [[nodiscard]] QString const& status() const { return m_status; }

Q_SIGNALS:
    void configuration_requested(corvantic::companion::Push_configuration const& configuration);
    void status_changed(QString const& status);

private:
    void pump();
    void pump_revocations();
    bool retire_current_registration();
    bool revoke_from_store(Store& store);
    void revoke_finished(QByteArray const& file_name, QString const& id, QNetworkReply* reply);
    void schedule_retry(int ms);
    void arm_retry_within_a_minute();
    void set_status(QString const& text);
    void clear_pending_secret();
    void send_configuration();
    [[nodiscard]] std::int64_t now_ms() const { return m_clock.elapsed(); }

    QString m_profile;
    corvantic::companion::Push_service_settings m_service;
    QNetworkAccessManager* m_network = nullptr;
    QPointer<QNetworkReply> m_revocation_reply;
    QTimer m_retry_timer;
    QTimer m_refresh_timer;
    QTimer m_response_timer;
    QElapsedTimer m_clock;
    Store m_store;
    QMap<QByteArray, Store> m_retired_stores;
    QString m_authorization_scope;
    QString m_status;
    QString m_base_status;
    corvantic::companion::Push_configuration m_preferences;
    QByteArray m_pending_secret;
    QString m_pending_registration_id;
    std::uint64_t m_preferences_generation = 0;
    std::uint64_t m_sent_generation = 0;
    bool m_retirement_pending = false;
    bool m_preferences_known = false;
    bool m_enabled = false;
    bool m_link_ready = false;
    bool m_push_offered = false;
    bool m_configuration_due = true;
    std::int64_t m_next_configuration_ms = 0;
};

} // namespace corvantic_mobile
