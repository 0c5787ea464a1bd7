/*
 * Packs fields into a fixed-size buffer and parses them back, so that one set of values has one
 * byte form. Writer and reader each hold a failure flag that stays set, so a caller can run a
 * whole sequence of calls and check once at the end. Reads must follow the order of the writes,
 * because nothing in the bytes names a field. The base64url helpers apply the same one-form rule
 * to text.
 */
#include "companion/pairing/relay_record_codec.h"

#include "companion/base/secure_bytes.h"
#include "companion/protocol/protocol_basics.h"

#include <QStringList>
#include <QtEndian>

#include <algorithm>
#include <cstring>
#include <limits>

namespace corvantic::companion {

namespace {

constexpr qsizetype maximum_field_bytes = std::numeric_limits<std::uint16_t>::max();

} // namespace

Relay_record_writer::Relay_record_writer(qsizetype capacity)
    : m_buffer(capacity, '\0')
{
}

Relay_record_writer::~Relay_record_writer()
{
    secure_wipe(m_buffer);
}

void Relay_record_writer::put(char const* data, qsizetype size)
{
    // Counted before the fit check, so needed() grows even for dropped fields. After a failure
    // nothing more is copied, even a field that would fit: with capacity 10, writing 8, 4 and 1
    // bytes leaves m_size at 8 and m_needed at 13.
    m_needed += size;
    if (m_failed || size > m_buffer.size() - m_size) {
        m_failed = true;
        return;
    }
    if (size > 0)
        std::memcpy(m_buffer.data() + m_size, data, static_cast<std::size_t>(size));
    m_size += size;
}

void Relay_record_writer::write_raw(QByteArrayView bytes)
{
    put(bytes.data(), bytes.size());
}

void Relay_record_writer::write_u64(std::uint64_t value)
{
    char field[8];
    qToBigEndian(value, field);
    put(field, sizeof field);
}

void Relay_record_writer::write_bytes(QByteArrayView bytes)
{
    // A size of 65536 would become 0 in the 16-bit prefix. put() is skipped here, so prefix and
    // bytes are counted by hand.
    if (bytes.size() > maximum_field_bytes) {
        m_failed = true;
        m_needed += 2 + bytes.size();
        return;
    }
    char length[2];
    qToBigEndian(static_cast<std::uint16_t>(bytes.size()), length);
    put(length, sizeof length);
    put(bytes.data(), bytes.size());
}

void Relay_record_writer::write_text(QStringView text)
{
    QByteArray utf8 = text.toUtf8();
    write_bytes(utf8);
    secure_wipe(utf8);
}

void Relay_record_writer::write_scope(QSet<QString> const& scope)
{
    write_u64(static_cast<std::uint64_t>(scope.size()));
    // QSet has no fixed iteration order; sorting gives equal scopes equal bytes.
    for (QString const& name : sorted_scope_names(scope))
        write_text(name);
}

QByteArrayView Relay_record_writer::record() const noexcept
{
    if (m_failed)
        return {};
    return QByteArrayView(m_buffer).first(m_size);
}

QByteArrayView Relay_record_reader::read_raw(qsizetype size)
{
    if (m_failed || size < 0 || size > m_record.size() - m_position) {
        m_failed = true;
        return {};
    }
    QByteArrayView const bytes = m_record.sliced(m_position, size);
    m_position += size;
    return bytes;
}

std::uint64_t Relay_record_reader::read_u64()
{
    QByteArrayView const field = read_raw(8);
    if (field.size() != 8)
        return 0;
    return qFromBigEndian<std::uint64_t>(field.data());
}

QByteArrayView Relay_record_reader::read_bytes()
{
    QByteArrayView const length = read_raw(2);
    if (length.size() != 2)
        return {};
    return read_raw(qFromBigEndian<std::uint16_t>(length.data()));
}

QString Relay_record_reader::read_text()
{
    QByteArrayView const bytes = read_bytes();
    if (m_failed)
        return {};
    QString text = QString::fromUtf8(bytes);
    // fromUtf8 replaces malformed bytes instead of failing, so they show only as a difference
    // after encoding again.
    if (text.toUtf8() != bytes || text.contains(QChar(u'\0'))) {
        m_failed = true;
        return {};
    }
    return text;
}

QSet<QString> Relay_record_reader::read_scope()
{
    std::uint64_t const count = read_u64();
    if (m_failed || count == 0) {
        m_failed = true;
        return {};
    }
    // Every name takes at least three bytes, so a count past the record's end fails on the way
    // instead of being allocated for.
    QSet<QString> scope;
    QString previous;
    for (std::uint64_t i = 0; i < count; ++i) {
        QString name = read_text();
        // The strict comparison also rejects duplicates, since a name is not less than itself.
        if (m_failed || !is_valid_capability_name(name) || (i > 0 && !(previous < name))) {
            m_failed = true;
            return {};
        }
        scope.insert(name);
        previous = std::move(name);
    }
    return scope;
}

QStringList sorted_scope_names(QSet<QString> const& scope)
{
    QStringList names(scope.begin(), scope.end());
    std::sort(names.begin(), names.end());
    return names;
}

std::optional<QByteArray> decode_canonical_base64url_bytes(
    QByteArrayView text, qsizetype byte_count)
{
    QByteArray input = text.toByteArray();
    auto decoded = QByteArray::fromBase64Encoding(
        input, QByteArray::Base64UrlEncoding | QByteArray::AbortOnBase64DecodingErrors);
    secure_wipe(input);
    if (!decoded || decoded.decoded.size() != byte_count) {
        secure_wipe(decoded.decoded);
        return std::nullopt;
    }
    // 32 bytes take 43 characters, which carry 258 bits for 256. Encoding again and comparing
    // rejects a last character whose two spare bits are set, and padding as well.
    QByteArray again =
        decoded.decoded.toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals);
    bool const same = again == text;
    secure_wipe(again);
    if (!same) {
        secure_wipe(decoded.decoded);
        return std::nullopt;
    }
    return std::move(decoded.decoded);
}

bool is_canonical_base64url_of(QByteArrayView text, qsizetype byte_count)
{
    std::optional<QByteArray> bytes = decode_canonical_base64url_bytes(text, byte_count);
    if (!bytes)
        return false;
    secure_wipe(*bytes);
    return true;
}

} // namespace corvantic::companion
