#pragma once

#include <QJsonObject>
#include <QLatin1StringView>

#include <algorithm>
#include <initializer_list>

namespace corvantic::companion::detail {

// Every member of `object` is one of `names`.
[[nodiscard]] inline bool has_only_members(
    QJsonObject const& object, std::initializer_list<QLatin1StringView> names)
{
    for (auto it = object.constBegin(); it != object.constEnd(); ++it) {
        QString const key = it.key();
        if (std::none_of(names.begin(), names.end(), [&](QLatin1StringView n) { return key == n; }))
            return false;
    }
    return true;
}

// `object` holds exactly the distinct `names`, in any order.
[[nodiscard]] inline bool has_exactly_members(
    QJsonObject const& object, std::initializer_list<QLatin1StringView> names)
{
    return object.size() == static_cast<qsizetype>(names.size()) && has_only_members(object, names);
}

} // namespace corvantic::companion::detail
