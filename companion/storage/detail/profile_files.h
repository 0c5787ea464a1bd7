#pragma once

#include <QByteArray>
#include <QByteArrayView>
#include <QString>

#include <cstdint>
#include <optional>

class QFile;

// File primitives under the profile records: what every record, identifier and descriptor file
// is read and written with.
namespace corvantic::detail {

// Owns one POSIX file descriptor and closes it when the scope ends; -1 holds none.
class File_descriptor {
public:
    explicit File_descriptor(int descriptor = -1) noexcept
        : m_descriptor(descriptor)
    {
    }
    File_descriptor(File_descriptor const&) = delete;
    File_descriptor& operator=(File_descriptor const&) = delete;
    ~File_descriptor();

    [[nodiscard]] int get() const noexcept { return m_descriptor; }
    [[nodiscard]] bool is_open() const noexcept { return m_descriptor >= 0; }
    // Gives the descriptor up without closing it.
    [[nodiscard]] int release() noexcept;
    // Closes the one held and takes `descriptor` instead.
    void reset(int descriptor = -1) noexcept;

private:
    int m_descriptor;
};

// Creates `path` and its missing parents, each new directory owner-only (0700); existing
// directories keep their modes.
[[nodiscard]] bool create_owner_only_directories(QString const& path);

// At most `limit` + 1 bytes of the file, so a caller can tell an oversized file without reading
// it all. Failures give the platform's I/O text.
[[nodiscard]] std::optional<QByteArray> read_file_at_most(
    QString const& path, std::int64_t limit, QString* error);

// The same from a file the caller has already opened for reading.
[[nodiscard]] std::optional<QByteArray> read_file_at_most(
    QFile& file, std::int64_t limit, QString* error);

// Replaces the file whole through a temporary file in its directory; the result is owner-only
// (0600) whatever mode an earlier file had. A failure leaves the earlier file as it was.
//
// The writer holds an advisory lock (flock) on its temporary file until the replacement is done.
// Before writing it removes the temporaries of earlier writers of the same file that were killed
// before their commit: files named "<file name>." plus Qt's six random letters that no writer
// holds locked and that nobody modified within the last few seconds.
[[nodiscard]] bool write_owner_only_file_atomically(
    QString const& path, QByteArrayView bytes, QString* error);

} // namespace corvantic::detail
