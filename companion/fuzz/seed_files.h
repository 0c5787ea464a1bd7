#pragma once

// How the seed writers put one seed into a fuzz target's corpus folder.
#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QString>

namespace corvantic::companion::fuzz {

// Writes `bytes` as `file` in the folder `target` below `root`; false for empty bytes (an
// encoder that refused its sample) or a failed write.
[[nodiscard]] inline bool write_seed_file(
    QDir const& root, char const* target, char const* file, QByteArray const& bytes)
{
    QDir const folder(root.filePath(QString::fromLatin1(target)));
    if (bytes.isEmpty() || !folder.mkpath(QStringLiteral(".")))
        return false;
    QFile out(folder.filePath(QString::fromLatin1(file)));
    return out.open(QIODevice::WriteOnly | QIODevice::Truncate) && out.write(bytes) == bytes.size();
}

} // namespace corvantic::companion::fuzz
