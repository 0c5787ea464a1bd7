/*
 * Encodes and decodes the two locator messages, the query and the reply, as compact JSON objects
 * of bounded size. Encoding checks the values, builds a QJsonObject from the members both kinds
 * share and refuses a result that is too long. Decoding lets the strict reader produce a member
 * map, runs a fixed series of checks on it and takes the values out only after they have passed.
 * Either way the first failure ends the work and is the one reported. No state is kept between
 * calls.
 */
#include "companion/locator/locator_datagrams.h"

#include "companion/locator/detail/locator_member_reader.h"
#include "companion/protocol/protocol_basics.h"

#include <QJsonDocument>
#include <QJsonObject>

#include <algorithm>
#include <array>
#include <optional>
#include <span>
#include <utility>

namespace corvantic::companion {

namespace {

using namespace Qt::Literals::StringLiterals;
using detail::Locator_member_map;

// Written by the encoders and required by the decoders, so changing it makes this side refuse
// datagrams of the former version.
constexpr std::int64_t locator_version = 1;
constexpr std::array<QStringView, 4> query_members{u"installation_id", u"locator_version", u"nonce",
                                                   u"type"};
// These lists are exact: a member added to the encoder but not here makes the decoder refuse the
// datagram as having an unknown member.
constexpr std::array<QStringView, 5> reply_members{u"installation_id", u"locator_version", u"nonce",
                                                   u"type", u"wss_port"};

// Callers may pass null when they only need the result. Success is reported too, with a default
// error, so an error object that is used again does not keep an old failure.
void report(Locator_error* error, Locator_error outcome)
{
    if (error)
        *error = std::move(outcome);
}

// The object is built by Qt, whose compact form writes members in ascending name order.
QByteArray encode_object(QJsonObject const& object, Locator_error* error)
{
    QByteArray datagram = QJsonDocument(object).toJson(QJsonDocument::Compact);
    // The length is known only after encoding, as escapes and digits affect it. Exactly 512 bytes
    // pass, the same bound the reader applies.
    if (datagram.size() > maximum_locator_datagram_bytes) {
        report(error,
               {Locator_error_code::datagram_too_large, u"datagram"_s,
                u"encoded locator datagram exceeds its bound"_s});
        // Empty bytes can stand for failure because even an object without members encodes to two
        // bytes.
        return {};
    }
    report(error, {});
    return datagram;
}

QJsonObject datagram_object(QString const& type, QString const& installation_id,
                            QString const& nonce)
{
    // On some platforms std::int64_t and qint64 are different types of equal size; the cast picks
    // one QJsonValue constructor without ambiguity.
    return {{u"locator_version"_s, static_cast<qint64>(locator_version)},
            {u"type"_s, type},
            {u"installation_id"_s, installation_id},
            {u"nonce"_s, nonce}};
}

// Decoding state: the members read, and the first failure of the checks run on them.
class Member_checks {
public:
    explicit Member_checks(Locator_member_map members)
        : m_members(std::move(members))
    {
    }

    [[nodiscard]] std::optional<Locator_error>
    member_set(std::span<QStringView const> allowed) const
    {
        // Unknown names are looked for before missing ones, so a datagram with both faults reports
        // the unknown one. The map is sorted, so among several unknown names the smallest is
        // reported.
        for (auto const& member : m_members) {
            if (std::find(allowed.begin(), allowed.end(), member.first) == allowed.end())
                return Locator_error{Locator_error_code::unknown_member, member.first,
                                     u"locator datagram contains an unknown member"_s};
        }
        // With several members missing, the first in the list's order is named.
        for (QStringView const name : allowed) {
            if (!m_members.contains(name.toString()))
                return Locator_error{Locator_error_code::missing_member, name.toString(),
                                     u"locator datagram is missing a required member"_s};
        }
        return std::nullopt;
    }

    [[nodiscard]] std::optional<Locator_error> version() const
    {
        std::int64_t const* value = integer(u"locator_version"_s);
        // Null means absent or of another type. Since common runs member_set first, only the wrong
        // type is left at this point, and the message can say so.
        if (!value)
            return Locator_error{Locator_error_code::invalid_member_type, u"locator_version"_s,
                                 u"locator_version must be an integer"_s};
        if (*value != locator_version)
            return Locator_error{Locator_error_code::unsupported_version, u"locator_version"_s,
                                 u"unsupported locator version"_s};
        return std::nullopt;
    }

    [[nodiscard]] std::optional<Locator_error> type(QStringView expected) const
    {
        QString const* value = text(u"type"_s);
        if (!value)
            return Locator_error{Locator_error_code::invalid_member_type, u"type"_s,
                                 u"type must be a string"_s};
        if (*value != expected)
            return Locator_error{Locator_error_code::unexpected_message_type, u"type"_s,
                                 u"unexpected locator message type"_s};
        return std::nullopt;
    }

    [[nodiscard]] std::optional<Locator_error> identity(QString const& name) const
    {
        QString const* value = text(name);
        if (!value)
            return Locator_error{Locator_error_code::invalid_member_type, name,
                                 u"locator identity member must be a string"_s};
        if (!is_canonical_identity(*value))
            return Locator_error{Locator_error_code::invalid_member_value, name,
                                 u"locator identity member is not canonical"_s};
        return std::nullopt;
    }

    [[nodiscard]] std::optional<Locator_error> port() const
    {
        std::int64_t const* value = integer(u"wss_port"_s);
        if (!value)
            return Locator_error{Locator_error_code::invalid_member_type, u"wss_port"_s,
                                 u"wss_port must be an integer"_s};
        // The bounds also protect the later narrowing to 16 bits, where 65536 would turn into 0
        // and 70000 into 4464.
        if (*value < 1 || *value > 65'535)
            return Locator_error{Locator_error_code::invalid_member_value, u"wss_port"_s,
                                 u"wss_port is outside the valid range"_s};
        return std::nullopt;
    }

    // The common checks of both kinds, in their fixed order.
    [[nodiscard]] std::optional<Locator_error> common(std::span<QStringView const> allowed,
                                                      QStringView expected_type) const
    {
        // The member set comes first, so the later checks can count on each name being present. As
        // a result, a reply given to the query decoder fails on its unknown wss_port, and a query
        // given to the reply decoder on the missing one, before the type is compared.
        if (auto failure = member_set(allowed))
            return failure;
        // Checked before type and identities, so a datagram of another version is reported as such
        // and not by what its other values look like.
        if (auto failure = version())
            return failure;
        if (auto failure = type(expected_type))
            return failure;
        if (auto failure = identity(u"installation_id"_s))
            return failure;
        return identity(u"nonce"_s);
    }

    // Returns a pointer into the map, valid while this object lives, or null when the member is
    // absent or holds an integer.
    [[nodiscard]] QString const* text(QString const& name) const
    {
        auto const found = m_members.find(name);
        return found == m_members.end() ? nullptr : std::get_if<QString>(&found->second);
    }

    [[nodiscard]] std::int64_t const* integer(QString const& name) const
    {
        auto const found = m_members.find(name);
        return found == m_members.end() ? nullptr : std::get_if<std::int64_t>(&found->second);
    }

private:
    Locator_member_map m_members;
};

} // namespace

QByteArray encode_locator_query(Locator_query const& query, Locator_error* error)
{
    // One error covers both identities and does not tell which of them was refused. Nothing is
    // encoded in that case.
    if (!is_canonical_identity(query.installation_id) || !is_canonical_identity(query.nonce)) {
        report(error,
               {Locator_error_code::invalid_member_value, u"installation_id/nonce"_s,
                u"locator identities must be canonical"_s});
        return {};
    }
    return encode_object(datagram_object(u"query"_s, query.installation_id, query.nonce), error);
}

QByteArray encode_locator_reply(Locator_reply const& reply, Locator_error* error)
{
    // Port 0 is the default of an unfilled reply, so it is refused; the upper bound follows from
    // the 16-bit field.
    if (!is_canonical_identity(reply.installation_id) || !is_canonical_identity(reply.nonce)
        || reply.wss_port == 0) {
        report(error,
               {Locator_error_code::invalid_member_value, u"reply"_s,
                u"locator reply values are invalid"_s});
        return {};
    }
    QJsonObject object = datagram_object(u"reply"_s, reply.installation_id, reply.nonce);
    // Adding the port last does not affect the output, because QJsonObject keeps its members
    // sorted by name.
    object.insert(u"wss_port"_s, static_cast<qint64>(reply.wss_port));
    return encode_object(object, error);
}

Locator_result<Locator_query> decode_locator_query(QByteArray const& datagram)
{
    using Result = Locator_result<Locator_query>;
    auto read = detail::read_locator_members(datagram);
    if (!read.ok())
        return Result::failure(std::move(read.error));
    // The map is moved out of the result, which is allowed only because ok was tested above.
    Member_checks const members(std::move(*read.value));
    if (auto failure = members.common(query_members, u"query"))
        return Result::failure(std::move(*failure));
    // The pointers are not tested for null, since common has shown both members to be strings. The
    // texts are copied into the result before the checks object goes away.
    return Result::success({*members.text(u"installation_id"_s), *members.text(u"nonce"_s)});
}

Locator_result<Locator_reply> decode_locator_reply(QByteArray const& datagram)
{
    using Result = Locator_result<Locator_reply>;
    auto read = detail::read_locator_members(datagram);
    if (!read.ok())
        return Result::failure(std::move(read.error));
    Member_checks const members(std::move(*read.value));
    if (auto failure = members.common(reply_members, u"reply"))
        return Result::failure(std::move(*failure));
    // Run only for replies and after the common checks, so a wrong version, type or identity is
    // reported ahead of a bad port.
    if (auto failure = members.port())
        return Result::failure(std::move(*failure));
    // port has limited the value to 1 to 65535, so the cast keeps it unchanged.
    return Result::success({*members.text(u"installation_id"_s), *members.text(u"nonce"_s),
                            static_cast<std::uint16_t>(*members.integer(u"wss_port"_s))});
}

} // namespace corvantic::companion
