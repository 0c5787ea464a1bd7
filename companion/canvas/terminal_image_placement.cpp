/*
 * Reads two optional JSON objects into a list of placed image slices and a continuity key. Each
 * reader first checks the object's presence name, version and member count, then its payload. A
 * placement goes from base64 text to bytes to fixed-size rows, with lengths checked before
 * anything is allocated for the rows, and one bad row discards the whole placement.
 */
#include "companion/canvas/terminal_image_placement.h"

#include <QDataStream>
#include <QString>

#include <algorithm>

namespace corvantic::terminal_images {

namespace {

using namespace Qt::StringLiterals;

// A missing or non-integer version reads as -1, which matches no supported version.
std::int64_t version_of(QJsonObject const& object)
{
    return object.value("version"_L1).toInteger(-1);
}

bool is_lower_hex(char c)
{
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
}

} // namespace

bool placement_supported(QJsonObject const& object)
{
    return object.value("presence"_L1) == "corvantic.terminal.images.placement"_L1
        && version_of(object) == 2;
}

std::optional<Placement> read_placement(QJsonValue const& value, int row_limit)
{
    QJsonObject const object = value.toObject();
    if (object.size() != 3 || !placement_supported(object))
        return std::nullopt;
    // A negative limit turns into a huge unsigned number, so one comparison refuses both ends of
    // the range.
    if (static_cast<unsigned>(row_limit) > static_cast<unsigned>(placement_row_limit))
        return std::nullopt;
    QJsonValue const data_value = object.value("data_base64"_L1);
    if (!data_value.isString())
        return std::nullopt;
    QString const text = data_value.toString();
    if (text.size() > placement_text_limit)
        return std::nullopt;

    QByteArray const encoded = text.toLatin1();
    auto const decoding = QByteArray::fromBase64Encoding(
        encoded, QByteArray::Base64UrlEncoding | QByteArray::AbortOnBase64DecodingErrors);
    if (!decoding)
        return std::nullopt;
    QByteArray const& data = decoding.decoded;
    if (data.size() < 4 || data.size() > placement_data_limit)
        return std::nullopt;
    // Only the one canonical spelling is taken: no padding, no spare bits set.
    if (data.toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals) != encoded)
        return std::nullopt;

    // The stream reads big-endian by default. A row is four 32-bit numbers, a 64-bit key and 16
    // hash bytes: 16 + 8 + 16 = 40.
    QDataStream stream(data);
    qint32 count = 0;
    stream >> count;
    auto const rows = static_cast<quint32>(count);
    // A negative count becomes a large unsigned one and fails the limit. The size must match
    // exactly: 2 rows need 4 + 80 = 84 bytes.
    if (rows > static_cast<quint32>(row_limit)
        || data.size() != 4 + placement_row_bytes * static_cast<qsizetype>(rows))
        return std::nullopt;

    Placement placement;
    placement.rows.reserve(rows);
    // Starting at -1 admits row 0, and the strict increase allows at most one slice per row.
    std::int64_t previous_row = -1;
    for (quint32 i = 0; i < rows; ++i) {
        placement_row_t row;
        qint64 image_key = 0;
        stream >> row.row >> row.column >> row.cell_width >> row.cell_height >> image_key;
        row.image_key = image_key;
        row.content_hash.resize(pixel_content_hash_bytes);
        // The hash has no length prefix, so it is read raw rather than with the stream operator.
        if (stream.readRawData(row.content_hash.data(), pixel_content_hash_bytes)
            != pixel_content_hash_bytes)
            return std::nullopt;
        if (stream.status() != QDataStream::Ok || row.row <= previous_row || row.row >= row_limit
            || row.column < 0 || row.column >= placement_column_limit || row.cell_width < 1
            || row.cell_height < 1 || row.image_key == 0)
            return std::nullopt;
        previous_row = row.row;
        placement.rows.push_back(std::move(row));
    }
    return placement;
}

bool continuity_supported(QJsonObject const& object)
{
    return object.value("presence"_L1) == "corvantic.terminal.images.continuity"_L1
        && version_of(object) == 1;
}

QByteArray read_continuity_key(QJsonValue const& value)
{
    QJsonObject const object = value.toObject();
    // A key that is missing or not a string becomes empty here and then fails the length test.
    QByteArray const key = object.value("key"_L1).toString().toLatin1();
    if (object.size() != 3 || !continuity_supported(object)
        || key.size() != continuity_key_characters
        || !std::all_of(key.cbegin(), key.cend(), is_lower_hex))
        return {};
    return key;
}

} // namespace corvantic::terminal_images
