/*
 * Checks a presentation icon in two steps: first the values of its descriptor, then the icon's
 * bytes against that descriptor. Both steps stop at the first failure and return it with a field
 * path, or return a default error whose code is none. The byte check takes the descriptor as it
 * stands, so the size bound holds for the bytes only when the descriptor was validated first.
 */
#include "companion/protocol/presentation/presentation_resource.h"

#include "companion/protocol/json/field_path.h"
#include "companion/protocol/presentation/detail/presentation_wire.h"
#include "companion/protocol/presentation/presentation_identifiers.h"

#include <QCryptographicHash>

namespace corvantic::companion {

namespace {

using namespace Qt::StringLiterals;

// The length is given outright so that the view covers the eight signature bytes.
constexpr QByteArrayView png_signature { "\x89PNG\r\n\x1a\n", 8 };

Protocol_error failure(Protocol_error_code code, QString const& place, QString message)
{
    return { code, place, std::move(message) };
}

QString pixels_message()
{
    return QStringLiteral("presentation resources are %1 by %1 pixels")
        .arg(detail::presentation_icon_pixels);
}

} // namespace

Protocol_error validate_presentation_resource(Presentation_resource_descriptor const& descriptor,
    QString const& place, std::uint64_t byte_bound)
{
    if (!is_presentation_resource_id(descriptor.resource_id))
        return failure(Protocol_error_code::field_out_of_range,
            join_field_path(place, u"resource_id"_s),
            QStringLiteral("resource_id must be 64 lowercase hex characters"));
    if (descriptor.media_type != "image/png"_L1)
        return failure(Protocol_error_code::invalid_message,
            join_field_path(place, u"media_type"_s),
            QStringLiteral("presentation resources are canonical PNG"));
    // One test covers both sides, so a wrong height is reported under width too.
    if (descriptor.width != detail::presentation_icon_pixels
        || descriptor.height != detail::presentation_icon_pixels)
        return failure(Protocol_error_code::field_out_of_range, join_field_path(place, u"width"_s),
            pixels_message());
    // The cast turns a negative count into a huge one, so the signed test below comes first and
    // refuses it. With a byte_bound of 1,000, a count of 1,001 fails even where the fixed icon
    // limit would admit it.
    auto const byte_count = static_cast<std::uint64_t>(descriptor.byte_count);
    if (descriptor.byte_count < 1 || byte_count > detail::presentation_icon_byte_limit
        || byte_count > byte_bound)
        return failure(Protocol_error_code::field_out_of_range,
            join_field_path(place, u"byte_count"_s),
            QStringLiteral("byte_count is outside the resource byte bound"));
    // The digest follows the resource ID's own form.
    if (!is_presentation_resource_id(descriptor.sha256))
        return failure(Protocol_error_code::field_out_of_range, join_field_path(place, u"sha256"_s),
            QStringLiteral("sha256 must be 64 lowercase hex characters"));
    return {};
}

Protocol_error check_presentation_resource_bytes(
    QByteArrayView bytes, Presentation_resource_descriptor const& descriptor, QString const& place)
{
    // The cheap length and signature tests come before the hash, so bytes of the wrong length are
    // never digested.
    if (bytes.size() != descriptor.byte_count)
        return failure(Protocol_error_code::field_out_of_range, place,
            QStringLiteral("byte_count does not equal the resource bytes"));
    if (!bytes.startsWith(png_signature))
        return failure(Protocol_error_code::invalid_message, place,
            QStringLiteral("resource bytes do not start with the PNG signature"));
    QByteArray const digest = QCryptographicHash::hash(bytes, QCryptographicHash::Sha256).toHex();
    // toHex writes lowercase digits, so only a lowercase descriptor digest can match.
    if (QLatin1StringView(digest) != descriptor.sha256)
        return failure(Protocol_error_code::invalid_message, place,
            QStringLiteral("sha256 does not equal the digest of the resource bytes"));
    return {};
}

} // namespace corvantic::companion
