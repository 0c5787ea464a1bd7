#pragma once

#include <QString>

namespace corvantic::companion {

// "prefix.name", or the name alone at the root.
[[nodiscard]] inline QString join_field_path(QString const& prefix, QString const& name)
{
    if (prefix.isEmpty())
        return name;
    return prefix + u'.' + name;
}

// "prefix[index]".
[[nodiscard]] inline QString index_field_path(QString const& prefix, qsizetype index)
{
    return QStringLiteral("%1[%2]").arg(prefix).arg(index);
}

} // namespace corvantic::companion
