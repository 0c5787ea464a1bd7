#pragma once

#include "companion/locator/locator_datagrams.h"
#include "companion/locator/locator_error.h"

#include <QByteArrayView>
#include <QString>

#include <cstdint>
#include <map>
#include <variant>

namespace corvantic::companion::detail {

// A locator datagram member holds either a text or a canonical integer.
using Locator_member_value = std::variant<QString, std::int64_t>;

// Decoded member names in ascending order, each with its value.
using Locator_member_map = std::map<QString, Locator_member_value>;

// One strict pass over a datagram of at most 512 bytes that yields its flat object's members.
// Reports the size bound, the root, syntax (with the byte offset), duplicate names and values that
// are neither strings nor canonical integers; which members belong is for the caller to check.
[[nodiscard]] Locator_result<Locator_member_map> read_locator_members(QByteArrayView datagram);

} // namespace corvantic::companion::detail
