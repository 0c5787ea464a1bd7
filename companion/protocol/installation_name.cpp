/*
 * Writes and reads the payload that carries an installation name and an optional profile name. The
 * reader accepts just the one- or two-member shape and hands out the profile name only after every
 * check has passed.
 */
#include "companion/protocol/installation_name.h"

#include "companion/protocol/json/detail/utf8_length.h"

#include <QJsonValue>
#include <QLatin1StringView>

namespace corvantic::companion {

namespace {

using namespace Qt::StringLiterals;

constexpr qsizetype maximum_name_bytes = 256;
constexpr qsizetype maximum_profile_name_bytes = 1'024;

// The limit counts UTF-8 bytes, not QString units: 100 characters of three bytes each make 300,
// over the 256 allowed for a name.
bool is_bounded_text(QJsonValue const& value, qsizetype maximum_bytes)
{
    return value.isString() && !value.toString().isEmpty()
        && detail::utf8_length(value.toString()) <= maximum_bytes;
}

} // namespace

QJsonObject encode_installation_name_payload(QString const& name, QString const& profile_name)
{
    QJsonObject payload { { u"name"_s, name } };
    if (!profile_name.isEmpty())
        payload.insert(u"profile_name"_s, profile_name);
    return payload;
}

std::optional<QString> decode_installation_name_payload(
    QJsonObject const& payload, QString* profile_name)
{
    if (profile_name)
        profile_name->clear();
    bool const has_profile = payload.contains("profile_name"_L1);
    // Rejects unknown members: "name" plus a stray one gives size 2 where 1 is expected.
    if (payload.size() != (has_profile ? 2 : 1))
        return std::nullopt;
    QJsonValue const name = payload.value("name"_L1);
    if (!is_bounded_text(name, maximum_name_bytes))
        return std::nullopt;
    if (!has_profile)
        return name.toString();
    QJsonValue const profile = payload.value("profile_name"_L1);
    if (!is_bounded_text(profile, maximum_profile_name_bytes)
        || profile.toString().contains(QChar(u'\0')))
        return std::nullopt;
    if (profile_name)
        *profile_name = profile.toString();
    return name.toString();
}

} // namespace corvantic::companion
