#pragma once

#include <QJsonObject>
#include <QString>
#include <QStringView>

namespace corvantic::companion {

// The arguments of "usage.history.read" and "usage.activity.read": exactly
// {"selected_account_ids": [...]}, a strictly ascending list of history source identifiers.
// Returns the first problem as a sentence, empty when the selection is valid.
[[nodiscard]] QString usage_history_request_error(QJsonObject const& arguments);

namespace detail {

inline constexpr qsizetype maximum_history_sources = 32'768;

// A prefix, a colon and 64 lowercase ASCII hex digits, at most 256 UTF-8 bytes, well-formed.
[[nodiscard]] bool is_history_source_identifier(QStringView text);

} // namespace detail

} // namespace corvantic::companion
