/*
 * Converts a push configuration to and from its JSON object, and checks digests and service
 * endpoints. Decoding tests the version, picks a decoder by action, and accepts the object only
 * when its member count and values fit that action. Encoding writes the members of the action
 * without checking their values, so validity is settled on the decoding side. The two directions
 * must agree on the members of each action, which the member counts below fix.
 */
#include "companion/protocol/push_configuration.h"

#include "companion/protocol/protocol_basics.h"

#include <QJsonArray>
#include <QJsonValue>
#include <QLatin1StringView>

#include <algorithm>
#include <cmath>

namespace corvantic::companion {

namespace {

using namespace Qt::StringLiterals;

constexpr qsizetype push_digest_length = 64;
constexpr qsizetype minimum_device_token_length = 2;
constexpr qsizetype maximum_device_token_length = 512;
constexpr double maximum_minimum_minutes = 1'440;
constexpr qsizetype maximum_session_overrides = 32'768;
// The counts include version and action. Reserve adds revoke_secret_hash, authorization_scope and
// environment to those two, which makes 5; a member added to the encoder needs its count raised
// here, or decoding refuses the object.
constexpr qsizetype reserve_members = 5;
constexpr qsizetype configure_members = 9;
constexpr qsizetype disable_members = 3;

bool is_lowercase_hex(QStringView text) noexcept
{
    // Empty text passes this test, so callers check the length as well.
    return std::ranges::all_of(
        text, [](QChar c) { return (c >= u'0' && c <= u'9') || (c >= u'a' && c <= u'f'); });
}

bool valid_device_token(QStringView text) noexcept
{
    // Two hex digits make one byte, hence the even length: "abc" is within the range but refused.
    return text.size() >= minimum_device_token_length && text.size() <= maximum_device_token_length
        && text.size() % 2 == 0 && is_lowercase_hex(text);
}

bool valid_environment(QStringView text) noexcept
{
    return text == u"production" || text == u"development";
}

QString text_member(QJsonObject const& object, QLatin1StringView key)
{
    // A missing member or one that isn't a string reads as empty text. The digest, environment,
    // token and identity checks all refuse empty text, so the decoders need no separate type test
    // for these members.
    return object.value(key).toString();
}

QString action_name(Push_action action)
{
    switch (action) {
    case Push_action::reserve:
        return u"reserve"_s;
    case Push_action::configure:
        return u"configure"_s;
    // Disable shares the return after the switch, so a value outside the enum is written as
    // disable too.
    case Push_action::disable:
        break;
    }
    return u"disable"_s;
}

QJsonArray encode_session_overrides(QMap<QString, bool> const& overrides)
{
    QJsonArray items;
    // QMap iterates in ascending key order, so equal maps encode to the same array.
    for (auto entry = overrides.cbegin(); entry != overrides.cend(); ++entry)
        items.append(
            QJsonObject { { u"session_id"_s, entry.key() }, { u"enabled"_s, entry.value() } });
    return items;
}

std::optional<QMap<QString, bool>> decode_session_overrides(QJsonValue const& value)
{
    if (!value.isArray())
        return std::nullopt;
    QJsonArray const items = value.toArray();
    // The size is tested before the first entry is read, so an oversized array costs no map
    // inserts.
    if (items.size() > maximum_session_overrides)
        return std::nullopt;
    QMap<QString, bool> overrides;
    for (QJsonValue const& item : items) {
        // A non-object item becomes an empty object here; the isObject test below refuses it.
        QJsonObject const entry = item.toObject();
        QString session_id = text_member(entry, "session_id"_L1);
        QJsonValue const enabled = entry.value("enabled"_L1);
        // Two members, with both expected names holding valid values, leave no room for a third
        // name. A repeated session refuses the whole list instead of letting the later entry win.
        if (!item.isObject() || entry.size() != 2 || !is_canonical_identity(session_id)
            || overrides.contains(session_id) || !enabled.isBool())
            return std::nullopt;
        overrides.insert(std::move(session_id), enabled.toBool());
    }
    return overrides;
}

std::optional<std::int32_t> decode_minimum_minutes(QJsonValue const& value)
{
    if (!value.isDouble())
        return std::nullopt;
    double const minutes = value.toDouble();
    // JSON numbers arrive as doubles: 10.5 fails the truncation test, 1,440 passes and 1,441
    // doesn't. The range is settled before the cast, so the value fits the integer.
    if (!std::isfinite(minutes) || std::trunc(minutes) != minutes || minutes < 0
        || minutes > maximum_minimum_minutes)
        return std::nullopt;
    return static_cast<std::int32_t>(minutes);
}

std::optional<Push_configuration> decode_reserve(QJsonObject const& object)
{
    Push_configuration configuration;
    configuration.action = Push_action::reserve;
    configuration.revoke_secret_hash = text_member(object, "revoke_secret_hash"_L1);
    configuration.authorization_scope = text_member(object, "authorization_scope"_L1);
    configuration.environment = text_member(object, "environment"_L1);
    // The exact count and the valid named members together rule out unknown members. The caller
    // has already checked version and action.
    if (object.size() != reserve_members || !valid_push_digest(configuration.revoke_secret_hash)
        || !valid_push_digest(configuration.authorization_scope)
        || !valid_environment(configuration.environment))
        return std::nullopt;
    return configuration;
}

std::optional<Push_configuration> decode_configure(QJsonObject const& object)
{
    Push_configuration configuration;
    configuration.action = Push_action::configure;
    configuration.registration_id = text_member(object, "registration_id"_L1);
    configuration.authorization_scope = text_member(object, "authorization_scope"_L1);
    configuration.environment = text_member(object, "environment"_L1);
    configuration.device_token = text_member(object, "device_token"_L1);
    QJsonValue const default_enabled = object.value("default_enabled"_L1);
    // The type of default_enabled is tested because toBool would quietly turn a string or a
    // missing member into false.
    if (object.size() != configure_members || !valid_push_digest(configuration.registration_id)
        || !valid_push_digest(configuration.authorization_scope)
        || !valid_environment(configuration.environment)
        || !valid_device_token(configuration.device_token) || !default_enabled.isBool())
        return std::nullopt;
    configuration.default_enabled = default_enabled.toBool();
    auto const minutes = decode_minimum_minutes(object.value("minimum_minutes"_L1));
    auto overrides = decode_session_overrides(object.value("session_overrides"_L1));
    // A missing minimum_minutes or session_overrides also ends here, since an undefined value is
    // neither a number nor an array. An empty overrides array is valid.
    if (!minutes || !overrides)
        return std::nullopt;
    configuration.minimum_minutes = *minutes;
    configuration.session_overrides = std::move(*overrides);
    return configuration;
}

std::optional<Push_configuration> decode_disable(QJsonObject const& object)
{
    Push_configuration configuration;
    configuration.action = Push_action::disable;
    configuration.registration_id = text_member(object, "registration_id"_L1);
    if (object.size() != disable_members || !valid_push_digest(configuration.registration_id))
        return std::nullopt;
    return configuration;
}

} // namespace

QList<QUrl> push_service_endpoints()
{
    return {
        QUrl(u"https://push-primary.corvantic.example/functions/v1/companion-push"_s),
        QUrl(u"https://push-secondary.corvantic.example/functions/v1/companion-push"_s),
    };
}

bool valid_push_digest(QStringView text) noexcept
{
    return text.size() == push_digest_length && is_lowercase_hex(text);
}

bool valid_push_service_endpoint(QUrl const& url, Push_service_settings const& settings)
{
    // Registration secrets travel to this endpoint, so it must be HTTPS whatever is configured.
    if (!url.isValid() || url.scheme() != u"https")
        return false;
    // The whole URL must be equal, so the right host with another path or query is refused. An
    // empty endpoint list accepts nothing.
    return std::ranges::any_of(
        settings.endpoints, [&url](QUrl const& endpoint) { return endpoint == url; });
}

QJsonObject encode_push_configuration(Push_configuration const& configuration)
{
    Push_action const action = configuration.action;
    QJsonObject object { { u"version"_s, 1 }, { u"action"_s, action_name(action) } };
    // A reservation is the one request that carries no registration_id.
    if (action != Push_action::reserve)
        object.insert(u"registration_id"_s, configuration.registration_id);
    // Disable ends here with three members, as does a value outside the enum, in step with the
    // name action_name gives it.
    if (action != Push_action::reserve && action != Push_action::configure)
        return object;
    if (action == Push_action::reserve)
        object.insert(u"revoke_secret_hash"_s, configuration.revoke_secret_hash);
    object.insert(u"authorization_scope"_s, configuration.authorization_scope);
    object.insert(u"environment"_s, configuration.environment);
    // Reserve ends here with five members; the rest belongs to configure, which ends with nine.
    if (action == Push_action::reserve)
        return object;
    object.insert(u"device_token"_s, configuration.device_token);
    object.insert(u"default_enabled"_s, configuration.default_enabled);
    object.insert(u"minimum_minutes"_s, configuration.minimum_minutes);
    object.insert(
        u"session_overrides"_s, encode_session_overrides(configuration.session_overrides));
    return object;
}

std::optional<Push_configuration> decode_push_configuration(QJsonObject const& object)
{
    QJsonValue const version = object.value("version"_L1);
    // The type test refuses the string "1", while 1.0 is the same number as 1 and passes.
    if (!version.isDouble() || version.toDouble() != 1)
        return std::nullopt;
    QString const action = text_member(object, "action"_L1);
    if (action == u"reserve")
        return decode_reserve(object);
    if (action == u"configure")
        return decode_configure(object);
    if (action == u"disable")
        return decode_disable(object);
    // An action that is missing, unknown or spelled in another case is refused.
    return std::nullopt;
}

} // namespace corvantic::companion
