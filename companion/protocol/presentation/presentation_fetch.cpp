/*
 * Encodes and decodes the result that carries one resource's descriptor together with its bytes in
 * base64. Both directions run a chain of checks in which each step starts only if the error is
 * still clear, so the first failure is the one reported. The descriptor is validated before the
 * bytes, because the bytes are then checked against it. Decoding also bounds the base64 text
 * before turning it into bytes.
 */
#include "companion/protocol/presentation/presentation_fetch.h"

#include "companion/protocol/json/detail/json_members.h"
#include "companion/protocol/json/field_path.h"
#include "companion/protocol/presentation/detail/presentation_wire.h"
#include "companion/protocol/presentation/presentation_capability.h"
#include "companion/protocol/presentation/presentation_resource.h"

#include <QByteArray>

#include <algorithm>
#include <cstdint>
#include <limits>

namespace corvantic::companion {

namespace {

using namespace Qt::StringLiterals;

// Shared by the encoder, the decoder and the re-encoding comparison; these must agree or valid
// text would fail its own round trip.
constexpr auto base64_options = QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals;

Protocol_error failure(Protocol_error_code code, QString const& path, QString message)
{
    return { code, path, std::move(message) };
}

// Length of `bytes` bytes in base64 without padding.
std::uint64_t unpadded_base64_length(std::uint64_t bytes)
{
    // Each full group of three bytes takes four characters, and a rest of one or two bytes takes
    // two or three. For 64 bytes that is 21 * 4 + 2 = 86; for 32,768 bytes it is 10,922 * 4 + 3 =
    // 43,691.
    std::uint64_t const remainder = bytes % 3;
    return bytes / 3 * 4 + (remainder == 0 ? 0 : remainder + 1);
}

bool is_url_safe_base64_character(QChar c)
{
    return (c >= u'A' && c <= u'Z') || (c >= u'a' && c <= u'z') || (c >= u'0' && c <= u'9')
        || c == u'-' || c == u'_';
}

// The one spelling of the bytes: the URL-safe alphabet, no padding, no stray low bits.
Protocol_error read_base64(
    QJsonValue const& value, QString const& place, std::uint64_t byte_bound, QByteArray& bytes)
{
    if (!value.isString())
        return failure(Protocol_error_code::invalid_field_type, place,
            QStringLiteral("bytes_base64 must be a string"));
    QString const text = value.toString();
    // The smaller of the caller's bound and the fixed icon limit applies, so a generous caller
    // bound cannot raise the limit. Comparing text lengths refuses oversized input before any
    // decoding.
    std::uint64_t const readable = std::min(byte_bound, detail::presentation_icon_byte_limit);
    if (static_cast<std::uint64_t>(text.size()) > unpadded_base64_length(readable))
        return failure(Protocol_error_code::string_limit_exceeded, place,
            QStringLiteral("bytes_base64 exceeds the resource byte bound"));
    Protocol_error const not_canonical = failure(Protocol_error_code::invalid_message, place,
        QStringLiteral("bytes_base64 must be canonical URL-safe base64 without padding"));
    // This must precede toLatin1, which cannot represent every QChar; once it passes, the text is
    // plain ASCII and the conversion loses nothing. Empty text passes too and is left to the later
    // check of the bytes against the descriptor.
    if (!std::all_of(text.begin(), text.end(), is_url_safe_base64_character))
        return not_canonical;
    QByteArray const encoded = text.toLatin1();
    auto decoded = QByteArray::fromBase64Encoding(
        encoded, base64_options | QByteArray::AbortOnBase64DecodingErrors);
    // Encoding the bytes again catches spellings with unused low bits set. "QQ" and "QR" both
    // stand for the single byte 0x41, but that byte encodes to "QQ", so "QR" is refused.
    if (!decoded || decoded.decoded.toBase64(base64_options) != encoded)
        return not_canonical;
    bytes = std::move(decoded.decoded);
    return {};
}

} // namespace

QJsonObject encode_presentation_fetch_result(
    Presentation_fetch_result const& result, int version, Protocol_error& error)
{
    QString const path = u"result"_s;
    error = check_provider_presentation_version(version, join_field_path(path, u"capability"_s));
    if (error.ok() && result.projection_revision == 0)
        error = failure(Protocol_error_code::field_out_of_range,
            join_field_path(path, u"projection_revision"_s),
            QStringLiteral("projection revision must be positive"));
    // The largest 64-bit value as byte bound means the encoder adds no limit of its own here.
    if (error.ok())
        error = validate_presentation_resource(result.resource,
            join_field_path(path, u"resource"_s), std::numeric_limits<std::uint64_t>::max());
    if (error.ok())
        error = check_presentation_resource_bytes(
            result.bytes, result.resource, join_field_path(path, u"bytes_base64"_s));
    if (!error.ok())
        return {};
    // The revision is written as a decimal string because a JSON number held as a double is not
    // exact for every 64-bit value.
    return {
        { "capability"_L1, provider_presentation_capability_envelope(version) },
        { "projection_revision"_L1, QString::number(result.projection_revision) },
        { "resource"_L1, detail::write_resource_descriptor(result.resource) },
        { "bytes_base64"_L1, QString::fromLatin1(result.bytes.toBase64(base64_options)) },
    };
}

std::optional<Presentation_fetch_result> decode_presentation_fetch_result(QJsonObject const& object,
    int negotiated_version, Presentation_resource_limits const& limits, Protocol_error& error,
    QString const& field_path)
{
    error = {};
    // The limits are checked before the object is looked at, so bad limits are reported at the
    // payload's own path and not blamed on a member.
    if (!limits.valid()) {
        error = failure(Protocol_error_code::collection_limit_exceeded, field_path,
            QStringLiteral("presentation resource limits are invalid"));
        return std::nullopt;
    }
    if (!detail::has_exactly_members(object,
            { "capability"_L1, "projection_revision"_L1, "resource"_L1, "bytes_base64"_L1 })) {
        error = failure(Protocol_error_code::invalid_message, field_path,
            QStringLiteral("presentation fetch result members are not exact"));
        return std::nullopt;
    }
    // Filled step by step by the readers below; a failure at any step drops it, so the caller does
    // not see a half-read result.
    Presentation_fetch_result result;
    QString const resource_path = join_field_path(field_path, u"resource"_s);
    QString const bytes_path = join_field_path(field_path, u"bytes_base64"_s);
    error = check_provider_presentation_capability(object.value("capability"_L1),
        negotiated_version, join_field_path(field_path, u"capability"_s));
    if (error.ok())
        error = detail::read_projection_revision(object,
            join_field_path(field_path, u"projection_revision"_s), result.projection_revision);
    if (error.ok())
        error = detail::read_resource_descriptor(
            object.value("resource"_L1), resource_path, result.resource);
    // The descriptor has to hold before the base64 is read; the same byte bound then limits the
    // text.
    if (error.ok())
        error = validate_presentation_resource(
            result.resource, resource_path, limits.resource_byte_bound);
    if (error.ok())
        error = read_base64(
            object.value("bytes_base64"_L1), bytes_path, limits.resource_byte_bound, result.bytes);
    if (error.ok())
        error = check_presentation_resource_bytes(result.bytes, result.resource, bytes_path);
    if (!error.ok())
        return std::nullopt;
    return result;
}

} // namespace corvantic::companion
