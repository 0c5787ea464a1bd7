/*
 * Checks how push configurations travel as JSON, which digests are well formed and which service
 * endpoints are accepted. Three builders give a valid configuration for each action; the tests
 * encode one, edit the JSON and see whether the decoder takes it. The decoder returns an optional
 * without a reason, so a refusal row proves something just when its edit is the single fault in an
 * otherwise accepted object. The endpoint tests work alike, changing one part of a built-in URL at
 * a time.
 */
#include "companion/protocol/push_configuration.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <functional>
#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace corvantic::companion {

// Stands outside the unnamed namespace because GoogleTest finds it by argument-dependent lookup in
// the namespace of Push_configuration, which does not look into unnamed namespaces nested there.
// Two configurations that differ just in a field their action does not send print alike.
inline void PrintTo(Push_configuration const& configuration, std::ostream* out)
{
    // The wire form shows every field that travels.
    *out << QJsonDocument(encode_push_configuration(configuration))
                .toJson(QJsonDocument::Compact)
                .toStdString();
}

namespace {

using namespace Qt::StringLiterals;

QString const registration_id = QString(64, u'a');
// Sixteen digits repeated four times make the 64 lowercase hex characters of a digest. This one
// and the next contain letters, so upper-casing them really changes them.
QString const revoke_secret_hash = u"0123456789abcdef"_s.repeated(4);
QString const authorization_scope = u"fedcba9876543210"_s.repeated(4);
// This session sorts before the second one, "0f" before "7c", which the ordering test depends on.
QString const first_session = u"0f8fad5b-d9cb-469f-a165-70867728950e"_s;
QString const second_session = u"7c9e6679-7425-40de-944b-e07fc1f90ae7"_s;

// Sets just the fields that travel with the action, as do the two builders below. The rest must
// stay at their defaults, because the decoder returns defaults for them and the round trip
// compares whole configurations.
Push_configuration reserve()
{
    Push_configuration configuration;
    configuration.action = Push_action::reserve;
    configuration.revoke_secret_hash = revoke_secret_hash;
    configuration.authorization_scope = authorization_scope;
    configuration.environment = u"production"_s;
    return configuration;
}

Push_configuration configure()
{
    Push_configuration configuration;
    configuration.action = Push_action::configure;
    configuration.registration_id = registration_id;
    configuration.authorization_scope = authorization_scope;
    configuration.environment = u"development"_s;
    configuration.device_token = u"00ff"_s.repeated(8);
    configuration.default_enabled = true;
    // Differs from the default of 10, so a minimum lost on the way would be noticed.
    configuration.minimum_minutes = 30;
    // The second session is written first, so the ascending order expected on the wire cannot
    // simply come from the order here.
    configuration.session_overrides = { { second_session, false }, { first_session, true } };
    return configuration;
}

Push_configuration disable()
{
    Push_configuration configuration;
    configuration.action = Push_action::disable;
    configuration.registration_id = registration_id;
    return configuration;
}

QStringList member_names(QJsonObject const& object)
{
    // QJsonObject returns its keys sorted, which is why the expected member lists are written in
    // alphabetical order.
    return object.keys();
}

struct Round_trip {
    std::string action;
    Push_configuration configuration;
    QStringList members;
};

TEST(Push_configuration, each_action_round_trips_with_exactly_its_members)
{
    // The actions carry 5, 9 and 3 members, counting action and version. The refusal rows about a
    // fourth and a tenth member build on these numbers.
    std::vector<Round_trip> const cases {
        { "reserve", reserve(),
            { u"action"_s, u"authorization_scope"_s, u"environment"_s, u"revoke_secret_hash"_s,
                u"version"_s } },
        { "configure", configure(),
            { u"action"_s, u"authorization_scope"_s, u"default_enabled"_s, u"device_token"_s,
                u"environment"_s, u"minimum_minutes"_s, u"registration_id"_s,
                u"session_overrides"_s, u"version"_s } },
        { "disable", disable(), { u"action"_s, u"registration_id"_s, u"version"_s } },
    };
    for (Round_trip const& test : cases) {
        SCOPED_TRACE(test.action);
        QJsonObject const encoded = encode_push_configuration(test.configuration);
        EXPECT_EQ(member_names(encoded), test.members);
        EXPECT_EQ(encoded.value(u"version"), QJsonValue(1));
        EXPECT_EQ(encoded.value(u"action").toString().toStdString(), test.action);
        EXPECT_EQ(decode_push_configuration(encoded), test.configuration);
        // What travels is what was encoded: the decoded value encodes to the same object.
        EXPECT_EQ(encode_push_configuration(*decode_push_configuration(encoded)), encoded);
    }
}

TEST(Push_configuration, decoding_keeps_only_the_fields_of_the_action)
{
    // A disable that also carries fields belonging to configure. They do not make it invalid; they
    // are left behind on the way.
    Push_configuration noisy = disable();
    noisy.device_token = u"00"_s;
    noisy.minimum_minutes = 99;
    noisy.session_overrides = { { first_session, true } };
    std::optional<Push_configuration> const decoded =
        decode_push_configuration(encode_push_configuration(noisy));
    ASSERT_TRUE(decoded);
    EXPECT_EQ(*decoded, disable());
    // 10 is the default minimum, so the 99 set above did not travel.
    EXPECT_EQ(decoded->minimum_minutes, 10);
}

TEST(Push_configuration, overrides_travel_in_ascending_session_order)
{
    QJsonArray const overrides =
        encode_push_configuration(configure()).value(u"session_overrides").toArray();
    ASSERT_EQ(overrides.size(), 2);
    // The extra parentheses keep the preprocessor from splitting the braced list at its commas
    // into further macro arguments.
    EXPECT_EQ(overrides.at(0).toObject(),
        (QJsonObject { { u"session_id"_s, first_session }, { u"enabled"_s, true } }));
    EXPECT_EQ(overrides.at(1).toObject(),
        (QJsonObject { { u"session_id"_s, second_session }, { u"enabled"_s, false } }));
}

TEST(Push_configuration, an_unknown_action_value_encodes_as_disable)
{
    Push_configuration configuration = disable();
    // 7 names no action. Falling back to disable means that a bad value cannot switch
    // notifications on.
    configuration.action = static_cast<Push_action>(7);
    EXPECT_EQ(encode_push_configuration(configuration), encode_push_configuration(disable()));
}

using Edit = std::function<void(QJsonObject&)>;

// One refusal row: a valid configuration and the edit that spoils its JSON form. The description
// appears in the trace of a failing test, since the decoder gives no reason.
struct Refusal {
    std::string description;
    Push_configuration base;
    Edit edit;
};

Edit set(QString name, QJsonValue value)
{
    // Replaces the member if it exists and adds it otherwise. The rows with one member too many
    // use the second effect.
    return [name, value](QJsonObject& object) { object.insert(name, value); };
}

Edit drop(QString name)
{
    return [name](QJsonObject& object) { object.remove(name); };
}

QJsonArray overrides(int count)
{
    QJsonArray items;
    // Session ids must not repeat, so each ends in its number, padded to 12 decimal digits: the
    // first ends in 000000000001 and number 32,769 in 000000032769. Decimal digits are also valid
    // hex digits, so the ids keep their form.
    for (int i = 0; i < count; ++i)
        items.append(QJsonObject {
            { u"session_id"_s, u"00000000-0000-4000-8000-%1"_s.arg(i + 1, 12, 10, QChar(u'0')) },
            { u"enabled"_s, i % 2 == 0 } });
    return items;
}

TEST(Push_configuration, malformed_objects_are_refused_whole)
{
    // Both entries agree on the enabled flag, so the refusal is about the repetition and not about
    // a contradiction.
    QJsonObject const same_session_twice { { u"session_id"_s, first_session },
        { u"enabled"_s, true } };
    // Members must match the action exactly, with none missing or added, and values are compared
    // with their case. Each wrong device token breaks one rule: "abc" has an odd length, "ABCD" an
    // even length but the wrong case, and 514 zeros are even and lowercase but too long. Booleans
    // are not converted from the number 1 or from the text "true".
    std::vector<Refusal> const refusals {
        { "version 2", disable(), set(u"version"_s, 2) },
        { "version as text", disable(), set(u"version"_s, u"1"_s) },
        { "no version", disable(), drop(u"version"_s) },
        { "unknown action", disable(), set(u"action"_s, u"pause"_s) },
        { "action in capitals", disable(), set(u"action"_s, u"DISABLE"_s) },
        { "disable with a fourth member", disable(), set(u"environment"_s, u"production"_s) },
        { "disable with a short registration", disable(),
            set(u"registration_id"_s, QString(63, u'a')) },
        { "disable with an upper-case registration", disable(),
            set(u"registration_id"_s, QString(64, u'A')) },
        { "reserve with a registration", reserve(), set(u"registration_id"_s, registration_id) },
        { "reserve without environment", reserve(), drop(u"environment"_s) },
        { "reserve with a bad hash", reserve(), set(u"revoke_secret_hash"_s, QString(64, u'g')) },
        { "reserve with a bad scope", reserve(), set(u"authorization_scope"_s, u""_s) },
        { "reserve in Production", reserve(), set(u"environment"_s, u"Production"_s) },
        { "configure in DEVELOPMENT", configure(), set(u"environment"_s, u"DEVELOPMENT"_s) },
        { "configure with a tenth member", configure(),
            set(u"revoke_secret_hash"_s, revoke_secret_hash) },
        { "configure without overrides", configure(), drop(u"session_overrides"_s) },
        { "configure without registration", configure(), drop(u"registration_id"_s) },
        { "minimum of 1,441", configure(), set(u"minimum_minutes"_s, 1'441) },
        { "minimum of -1", configure(), set(u"minimum_minutes"_s, -1) },
        { "minimum of 10.5", configure(), set(u"minimum_minutes"_s, 10.5) },
        { "minimum as text", configure(), set(u"minimum_minutes"_s, u"10"_s) },
        { "default as number", configure(), set(u"default_enabled"_s, 1) },
        { "odd device token", configure(), set(u"device_token"_s, u"abc"_s) },
        { "device token of 514", configure(), set(u"device_token"_s, QString(514, u'0')) },
        { "upper-case device token", configure(), set(u"device_token"_s, u"ABCD"_s) },
        { "empty device token", configure(), set(u"device_token"_s, u""_s) },
        { "overrides as object", configure(), set(u"session_overrides"_s, QJsonObject {}) },
        { "32,769 overrides", configure(), set(u"session_overrides"_s, overrides(32'769)) },
        { "a session twice", configure(),
            set(u"session_overrides"_s, QJsonArray { same_session_twice, same_session_twice }) },
        { "override with a third member", configure(),
            set(u"session_overrides"_s,
                QJsonArray { QJsonObject { { u"session_id"_s, first_session },
                    { u"enabled"_s, true }, { u"x"_s, 1 } } }) },
        { "override with an upper-case session", configure(),
            set(u"session_overrides"_s,
                QJsonArray { QJsonObject {
                    { u"session_id"_s, first_session.toUpper() }, { u"enabled"_s, true } } }) },
        { "override enabled as text", configure(),
            set(u"session_overrides"_s,
                QJsonArray { QJsonObject {
                    { u"session_id"_s, first_session }, { u"enabled"_s, u"true"_s } } }) },
        { "override as array", configure(),
            set(u"session_overrides"_s, QJsonArray { QJsonArray {} }) },
    };
    for (Refusal const& test : refusals) {
        SCOPED_TRACE(test.description);
        // Encoded anew for each row, because the edit changes the object in place.
        QJsonObject object = encode_push_configuration(test.base);
        test.edit(object);
        EXPECT_FALSE(decode_push_configuration(object));
    }
}

TEST(Push_configuration, wire_bounds_that_are_accepted)
{
    // The accepted side of the bounds refused above. A minimum may be 0 to 1,440 minutes, which is
    // one day, and 10.0 passes because JSON has a single number type. A token may have 512 digits,
    // and as its length must be even, 514 is the next one to refuse. With 32,768 overrides the
    // list is full.
    std::vector<std::pair<std::string, Edit>> const accepted {
        { "minimum of 0", set(u"minimum_minutes"_s, 0) },
        { "minimum of 1,440", set(u"minimum_minutes"_s, 1'440) },
        { "minimum of 10.0", set(u"minimum_minutes"_s, 10.0) },
        { "device token of two zero digits", set(u"device_token"_s, u"00"_s) },
        { "device token of 512", set(u"device_token"_s, QString(512, u'f')) },
        { "no overrides", set(u"session_overrides"_s, QJsonArray {}) },
        { "32,768 overrides", set(u"session_overrides"_s, overrides(32'768)) },
    };
    for (auto const& [description, edit] : accepted) {
        SCOPED_TRACE(description);
        QJsonObject object = encode_push_configuration(configure());
        edit(object);
        EXPECT_TRUE(decode_push_configuration(object));
    }
}

TEST(Push_digest, exactly_64_lowercase_hexadecimal_characters)
{
    // The refusals come from a length one off on either side, from upper case, and from the letter
    // g, which has the right length but is not a hex digit.
    EXPECT_TRUE(valid_push_digest(revoke_secret_hash));
    EXPECT_FALSE(valid_push_digest(QString(63, u'a')));
    EXPECT_FALSE(valid_push_digest(QString(65, u'a')));
    EXPECT_FALSE(valid_push_digest(revoke_secret_hash.toUpper()));
    EXPECT_FALSE(valid_push_digest(QString(64, u'g')));
    EXPECT_FALSE(valid_push_digest(u""));
}

TEST(Push_service_endpoint, the_built_in_endpoints_are_the_default)
{
    QList<QUrl> const endpoints = push_service_endpoints();
    // Has to be fatal, as the list is indexed right below.
    ASSERT_EQ(endpoints.size(), 2);
    EXPECT_NE(endpoints.at(0).host(), endpoints.at(1).host());
    for (QUrl const& endpoint : endpoints) {
        SCOPED_TRACE(endpoint.toString().toStdString());
        EXPECT_EQ(endpoint.scheme(), u"https"_s);
        EXPECT_EQ(endpoint.path(), u"/functions/v1/companion-push"_s);
        EXPECT_TRUE(valid_push_service_endpoint(endpoint));
        // Building the URL again from its text must give the same verdict, so an endpoint that was
        // stored or sent as a string is still recognised.
        EXPECT_TRUE(valid_push_service_endpoint(QUrl(endpoint.toString())));
    }
    EXPECT_EQ(Push_service_settings {}.endpoints, endpoints);
}

TEST(Push_service_endpoint, near_misses_are_refused)
{
    QUrl const endpoint = push_service_endpoints().at(0);
    // Works on a copy of the first built-in endpoint, so every variation starts from a URL that is
    // accepted.
    auto const changed = [&endpoint](std::function<void(QUrl&)> const& change) {
        QUrl url = endpoint;
        change(url);
        return url;
    };
    // The match covers the whole URL, so a difference in path, query, fragment, scheme, port, user
    // information or host is enough for refusal.
    std::vector<std::pair<std::string, QUrl>> const refused {
        { "trailing slash", changed([](QUrl& url) { url.setPath(url.path() + u'/'); }) },
        { "query", changed([](QUrl& url) { url.setQuery(u"a=1"_s); }) },
        { "empty query", changed([](QUrl& url) { url.setQuery(u""_s); }) },
        { "fragment", changed([](QUrl& url) { url.setFragment(u"x"_s); }) },
        { "plain HTTP", changed([](QUrl& url) { url.setScheme(u"http"_s); }) },
        { "explicit port", changed([](QUrl& url) { url.setPort(8443); }) },
        { "user information", changed([](QUrl& url) { url.setUserInfo(u"user"_s); }) },
        { "another host", changed([](QUrl& url) { url.setHost(u"push.attacker.example"_s); }) },
        { "empty", QUrl() },
    };
    for (auto const& [description, url] : refused) {
        SCOPED_TRACE(description);
        EXPECT_FALSE(valid_push_service_endpoint(url));
    }
}

TEST(Push_service_endpoint, the_check_follows_the_configured_endpoints)
{
    QUrl const configured(u"https://push.example.test/functions/v1/companion-push"_s);
    // Configured endpoints replace the built-in ones instead of adding to them, so a built-in
    // endpoint is refused under these settings.
    Push_service_settings const settings { { configured } };
    EXPECT_TRUE(valid_push_service_endpoint(configured, settings));
    EXPECT_FALSE(valid_push_service_endpoint(push_service_endpoints().at(0), settings));
    // Registration secrets go there: a configured plain-HTTP endpoint is still refused.
    QUrl const plain(u"http://push.example.test/functions/v1/companion-push"_s);
    // The URL is listed in the very settings it is checked against, so it passes as configured and
    // its scheme is what refuses it.
    EXPECT_FALSE(valid_push_service_endpoint(plain, Push_service_settings { { plain } }));
}

} // namespace
} // namespace corvantic::companion
