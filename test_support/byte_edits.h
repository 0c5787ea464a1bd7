#pragma once

// Texts with one small edit, for tests and seed writers that spoil an encoder's output.
#include <QByteArray>
#include <QByteArrayView>

#include <optional>

namespace corvantic::testing {

// `bytes` with its one occurrence of `from` replaced by `to`; nothing when `from` is not there
// exactly once, so an edit never lands somewhere unmeant.
[[nodiscard]] inline std::optional<QByteArray> replace_once(
    QByteArray const& bytes, QByteArrayView from, QByteArrayView to)
{
    qsizetype const at = bytes.indexOf(from);
    if (at < 0 || bytes.indexOf(from, at + 1) >= 0)
        return std::nullopt;
    return QByteArray(bytes).replace(at, from.size(), to.toByteArray());
}

} // namespace corvantic::testing
