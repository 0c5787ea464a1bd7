#pragma once

#include <QString>
#include <QStringView>

#include <cstdint>
#include <optional>

namespace corvantic::companion {

// An unsigned 64-bit counter as it travels in JSON: plain base-10 digits that print back
// unchanged, so no sign, space, leading zero or value past 2^64 - 1. "0" itself is canonical;
// fields that must not be zero check that on the value.
[[nodiscard]] inline std::optional<std::uint64_t> parse_canonical_decimal(QStringView text)
{
    // QString::toULongLong on its own would take " 5", "+5" and "05".
    for (QChar const c : text) {
        if (c < u'0' || c > u'9')
            return std::nullopt;
    }
    bool ok = false;
    std::uint64_t const value = text.toULongLong(&ok, 10);
    if (!ok || QString::number(value) != text)
        return std::nullopt;
    return value;
}

[[nodiscard]] inline bool is_canonical_decimal(QStringView text)
{
    return parse_canonical_decimal(text).has_value();
}

} // namespace corvantic::companion
