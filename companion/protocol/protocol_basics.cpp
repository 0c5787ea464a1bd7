/*
 * Maps protocol enums to their wire names, finds a snapshot collection by name, gives the size
 * limit of a message class, and checks the text forms of identities and capability names. The name
 * functions use the enum value as an index into a constant table, so the order of each table is
 * tied to its enum. Nothing here keeps state between calls.
 */
#include "companion/protocol/protocol_basics.h"

#include <QCryptographicHash>
#include <QUuid>

#include <array>

namespace corvantic::companion {

namespace {

constexpr std::int64_t standard_message_bytes = 2'097'152;
constexpr std::int64_t large_message_bytes = 50'331'648;

// Entry 7 is "field_out_of_range" because that enumerator is 7. A code inserted in the enum needs
// its name at the same position, or the names after it shift.
constexpr std::array protocol_error_code_names{
    u"none",
    u"invalid_utf8",
    u"message_too_large",
    u"malformed_json",
    u"root_not_object",
    u"missing_field",
    u"invalid_field_type",
    u"field_out_of_range",
    u"invalid_decimal_sequence",
    u"json_depth_exceeded",
    u"object_member_limit_exceeded",
    u"collection_limit_exceeded",
    u"json_value_limit_exceeded",
    u"string_limit_exceeded",
    u"unknown_message_type",
    u"unknown_capability",
    u"unknown_event",
    u"unknown_operation",
    u"protocol_major_mismatch",
    u"protocol_minor_mismatch",
    u"invalid_message",
    u"invalid_state_transition",
};

constexpr std::array message_kind_names{
    u"hello", u"welcome", u"snapshot_part", u"event", u"request", u"response",
};

constexpr std::array snapshot_collection_names{
    u"sessions", u"repositories", u"accounts", u"launchers",
};

// Names come from static tables: QString::fromRawData keeps them allocation-free.
template <std::size_t N>
QString static_name(std::array<char16_t const*, N> const& names, std::int32_t value,
                    char16_t const* fallback)
{
    // The sign is tested before the cast to an unsigned index; negative values and values past the
    // end get the fallback.
    char16_t const* name = value >= 0 && static_cast<std::size_t>(value) < N ? names[value] : fallback;
    // The string refers to the characters without owning them, so names and fallbacks must be
    // literals that live as long as the program.
    return QString::fromRawData(reinterpret_cast<QChar const*>(name),
                                static_cast<qsizetype>(std::char_traits<char16_t>::length(name)));
}

bool is_lowercase_ascii_letter(QChar c) noexcept { return c >= u'a' && c <= u'z'; }

} // namespace

std::int64_t maximum_message_bytes(Message_size_class size_class) noexcept
{
    return size_class == Message_size_class::large ? large_message_bytes : standard_message_bytes;
}

QString protocol_error_code_name(Protocol_error_code code)
{
    return static_name(protocol_error_code_names, static_cast<std::int32_t>(code),
                       u"invalid_protocol_error");
}

QString message_kind_name(Message_kind kind)
{
    return static_name(message_kind_names, static_cast<std::int32_t>(kind), u"invalid");
}

QString snapshot_collection_name(Snapshot_collection collection)
{
    return static_name(snapshot_collection_names, static_cast<std::int32_t>(collection), u"invalid");
}

std::optional<Snapshot_collection> snapshot_collection_from_name(QStringView name)
{
    for (std::size_t i = 0; i < snapshot_collection_names.size(); ++i) {
        // The match is exact and case-sensitive, and the index found is the enum value.
        if (name == QStringView(snapshot_collection_names[i]))
            return static_cast<Snapshot_collection>(i);
    }
    return std::nullopt;
}

bool is_canonical_identity(QStringView text)
{
    if (text.size() != 36)
        return false;
    if (text.toString().toLower() != text)
        return false;
    QUuid const uuid = QUuid::fromString(text);
    // fromString also returns the null UUID for text it can't parse, so this refuses both cases.
    if (uuid.isNull())
        return false;
    // Writing the parsed value out again refuses text that the parser accepts in a different form.
    return uuid.toString(QUuid::WithoutBraces).toLower() == text;
}

QString diagnostic_identity_tag(QStringView text)
{
    // "none" can't be confused with a real tag, which is 16 hex digits long.
    if (text.isEmpty())
        return QStringLiteral("none");
    QByteArray const digest =
        QCryptographicHash::hash(text.toUtf8(), QCryptographicHash::Sha256).toHex();
    return QString::fromLatin1(digest.left(16));
}

bool is_valid_capability_name(QStringView text)
{
    // The empty test must come before front() below, and the limit counts UTF-8 bytes.
    if (text.isEmpty() || text.toUtf8().size() > 64)
        return false;
    if (!is_lowercase_ascii_letter(text.front()))
        return false;
    for (QChar const c : text.mid(1)) {
        bool const allowed = is_lowercase_ascii_letter(c) || (c >= u'0' && c <= u'9') || c == u'-'
                             || c == u'.' || c == u'_';
        if (!allowed)
            return false;
    }
    return true;
}

} // namespace corvantic::companion
