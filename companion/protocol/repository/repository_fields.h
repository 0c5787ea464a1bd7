#pragma once

#include "companion/protocol/protocol_basics.h"

#include <QJsonObject>
#include <QString>
#include <QStringView>

#include <cstdint>
#include <span>

namespace corvantic::companion {

// How a member reader words a member that is absent or of another JSON type; codes and field
// paths are the same in both styles.
enum class Repository_field_message_style : std::int32_t {
    distinguish_missing = 0,
    name_expected_type = 1,
};

// "path.key", or the key alone at the root.
[[nodiscard]] QString member_path(QString const& path, char const* key);

// "path[index]".
[[nodiscard]] QString item_path(QString const& path, std::int64_t index);

// Digits "0" to "9" and "a" to "f" only.
[[nodiscard]] bool is_lowercase_hex(QStringView text) noexcept;

// True when the object holds the listed keys and nothing else.
[[nodiscard]] bool has_exactly_members(
    QJsonObject const& object, std::span<char const* const> keys);

namespace repository_fields {

// Reads one member of a repository payload object and reports any failure at path.key. Keys are
// null-terminated Latin-1 texts.
class Reader {
public:
    constexpr explicit Reader(Repository_field_message_style style) noexcept
        : message_style(style)
    {
    }

    // On success *out (when given) receives the value.
    [[nodiscard]] Protocol_error boolean(
        QJsonObject const& object, char const* key, QString const& path, bool* out) const;

    // Bounds count UTF-16 code units and UTF-8 bytes; both apply. On success *out (when given)
    // receives the text.
    [[nodiscard]] Protocol_error string(QJsonObject const& object, char const* key,
        QString const& path, bool allow_empty, std::int64_t max_units, std::int64_t max_bytes,
        QString* out = nullptr) const;

    // A JSON number without fraction within [min, max]. On success *out (when given) receives it.
    [[nodiscard]] Protocol_error integer(QJsonObject const& object, char const* key,
        QString const& path, std::int64_t min, std::int64_t max, std::int64_t* out) const;

    Repository_field_message_style message_style;
};

// The reader of the repository list; it tells an absent member from one of another type.
inline constexpr Reader collection_reader { Repository_field_message_style::distinguish_missing };

// The reader of the detail payloads; it names the expected type in either case.
inline constexpr Reader detail_reader { Repository_field_message_style::name_expected_type };

// Largest integer a JSON number carries exactly: 2^53 - 1.
inline constexpr std::int64_t maximum_json_safe_integer = 9'007'199'254'740'991;

} // namespace repository_fields

} // namespace corvantic::companion
