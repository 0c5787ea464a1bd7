#pragma once

#include <QJsonObject>
#include <QList>
#include <QMap>
#include <QString>
#include <QStringView>
#include <QUrl>

#include <cstdint>
#include <optional>

namespace corvantic::companion {

enum class Push_action : std::int32_t {
    reserve = 0,
    configure = 1,
    disable = 2,
};

// What the push client asks the desktop to do with its push registration. Which fields travel
// depends on the action; digests are 64 lowercase hexadecimal characters.
struct Push_configuration {
    Push_action action = Push_action::disable;
    QString registration_id;
    QString revoke_secret_hash;
    QString authorization_scope;
    QString device_token; // lowercase hexadecimal, an even number of 2 to 512 characters
    QString environment; // "production" or "development"
    bool default_enabled = false;
    std::int32_t minimum_minutes = 10;
    QMap<QString, bool> session_overrides; // by session identity, in ascending order

    friend bool operator==(Push_configuration const&, Push_configuration const&) = default;
};

// The built-in push service endpoints, the default of Push_service_settings.
[[nodiscard]] QList<QUrl> push_service_endpoints();

// Where push registrations may be revoked: a deployment setting whose default is the built-in
// list.
struct Push_service_settings {
    QList<QUrl> endpoints = push_service_endpoints();
};

// Exactly 64 characters "0" to "9" or "a" to "f".
[[nodiscard]] bool valid_push_digest(QStringView text) noexcept;

// True when `url` is an HTTPS URL equal, component by component, to a configured endpoint.
[[nodiscard]] bool valid_push_service_endpoint(
    QUrl const& url, Push_service_settings const& settings = {});

// The arguments of "notifications.push.configure"; fields are copied as they are.
[[nodiscard]] QJsonObject encode_push_configuration(Push_configuration const& configuration);

// All or nothing: the configuration only when every member of its action is valid.
[[nodiscard]] std::optional<Push_configuration> decode_push_configuration(
    QJsonObject const& object);

} // namespace corvantic::companion
