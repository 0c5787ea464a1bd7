#pragma once

#include <QByteArray>
#include <QByteArrayView>
#include <QSet>
#include <QString>
#include <QStringList>
#include <QStringView>

#include <cstdint>
#include <optional>

// The field layout of the binary pairing records: big-endian u64 integers, byte fields of a
// 16-bit length and that many bytes, text fields of UTF-8 in a byte field, and scopes as a u64
// count of sorted names.
namespace corvantic::companion {

// Writes fields into a zeroed buffer of fixed capacity. A field that does not fit marks the
// record failed, and the writer goes on counting what the whole record would need. The buffer is
// wiped when the writer goes away.
class Relay_record_writer {
public:
    explicit Relay_record_writer(qsizetype capacity);
    Relay_record_writer(Relay_record_writer const&) = delete;
    Relay_record_writer& operator=(Relay_record_writer const&) = delete;
    ~Relay_record_writer();

    void write_raw(QByteArrayView bytes);
    void write_u64(std::uint64_t value);
    // Fails the record for more than 65535 bytes.
    void write_bytes(QByteArrayView bytes);
    void write_text(QStringView text);
    // The names in ascending order of UTF-16 code units.
    void write_scope(QSet<QString> const& scope);
    void fail() noexcept { m_failed = true; }

    [[nodiscard]] bool failed() const noexcept { return m_failed; }
    // Bytes the whole record needs, whether it fitted or not.
    [[nodiscard]] qsizetype needed() const noexcept { return m_needed; }
    // The record; empty when it failed.
    [[nodiscard]] QByteArrayView record() const noexcept;

private:
    void put(char const* data, qsizetype size);

    QByteArray m_buffer;
    qsizetype m_size = 0;
    qsizetype m_needed = 0;
    bool m_failed = false;
};

// Reads fields with a cursor that never passes the end of the record: a read that would marks
// the record failed and gives an empty value.
class Relay_record_reader {
public:
    explicit Relay_record_reader(QByteArrayView record) noexcept
        : m_record(record)
    {
    }

    [[nodiscard]] QByteArrayView read_raw(qsizetype size);
    [[nodiscard]] std::uint64_t read_u64();
    [[nodiscard]] QByteArrayView read_bytes();
    // Fails for bytes that are not UTF-8 in their one spelling, and for a text holding U+0000.
    [[nodiscard]] QString read_text();
    // At least one name, each a valid capability name greater than the one before.
    [[nodiscard]] QSet<QString> read_scope();
    void fail() noexcept { m_failed = true; }

    [[nodiscard]] bool failed() const noexcept { return m_failed; }
    [[nodiscard]] bool at_end() const noexcept { return m_position == m_record.size(); }
    // True when nothing failed and the record ends exactly here.
    [[nodiscard]] bool finished() const noexcept { return !m_failed && at_end(); }

private:
    QByteArrayView m_record;
    qsizetype m_position = 0;
    bool m_failed = false;
};

// The names of a scope in ascending order of UTF-16 code units.
[[nodiscard]] QStringList sorted_scope_names(QSet<QString> const& scope);

// `text` as the one unpadded base64url spelling of exactly `byte_count` bytes; nothing
// otherwise. The decoded bytes are secret to most callers, so they wipe them.
[[nodiscard]] std::optional<QByteArray> decode_canonical_base64url_bytes(
    QByteArrayView text, qsizetype byte_count);
[[nodiscard]] bool is_canonical_base64url_of(QByteArrayView text, qsizetype byte_count);

} // namespace corvantic::companion
