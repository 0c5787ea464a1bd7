#pragma once

#include <QByteArray>
#include <QByteArrayView>
#include <QString>

#include <cstdint>
#include <optional>

// File primitives under the profile records: what every record, identifier and descriptor file
// is read and written with.
namespace corvantic::detail {

// Creates `path` and its missing parents, each new directory owner-only (0700); existing
// directories keep their modes.
[[nodiscard]] bool create_owner_only_directories(QString const& path);

// At most `limit` + 1 bytes of the file, so a caller can tell an oversized file without reading
// it all. Failures give the platform's I/O text.
[[nodiscard]] std::optional<QByteArray> read_file_at_most(
    QString const& path, std::int64_t limit, QString* error);

// Replaces the file whole through a temporary file in its directory; the result is owner-only
// (0600) whatever mode an earlier file had. A failure leaves the earlier file as it was.
[[nodiscard]] bool write_owner_only_file_atomically(
    QString const& path, QByteArrayView bytes, QString* error);

} // namespace corvantic::detail
