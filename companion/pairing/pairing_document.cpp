/*
 * Reads and writes size-bounded JSON objects for pairing and checks the field forms they carry.
 * The reader and the writer share one pre-flight scan, so a text the writer returns also passes
 * the reader's limits. The base64url, endpoint and scope helpers insist on a single spelling of
 * each value, which is what lets callers compare whole documents byte by byte. Refusals carry no
 * reason: they come back as an empty value, false or the caller's fallback.
 */
#include "companion/pairing/pairing_document.h"

#include "companion/base/secure_bytes.h"
#include "companion/protocol/json/json_preflight.h"
#include "companion/protocol/protocol_basics.h"

#include <QHostAddress>
#include <QJsonDocument>
#include <QJsonParseError>
#include <QStringList>

#include <algorithm>
#include <limits>

namespace corvantic::companion {

namespace {

constexpr auto base64url_options = QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals;

QString const optional_relay_name = QStringLiteral("pairing.optional_relay");

bool is_ascii(QStringView text) noexcept
{
    return std::all_of(text.begin(), text.end(), [](QChar c) { return c.unicode() < 0x80; });
}

bool passes_preflight(QByteArray const& bytes, qsizetype bound)
{
    // The length is tested first, so the scan never runs over a text larger than the bound.
    if (bytes.isEmpty() || bytes.size() > bound)
        return false;
    // Strings are limited only by the document bound. Twenty bytes for a number is just enough for
    // the smallest signed 64-bit integer, a minus sign and 19 digits.
    Json_preflight_limits const limits { 4, 96, 12, 96, bound, 20, false, true };
    Json_preflight_result const scan = preflight_json(bytes, limits, nullptr);
    return scan.ok() && scan.root_kind == Json_root_kind::object;
}

} // namespace

std::optional<QJsonObject> read_pairing_document(QByteArray const& bytes, qsizetype bound)
{
    if (!passes_preflight(bytes, bound))
        return std::nullopt;
    QJsonParseError error {};
    QJsonDocument const document = QJsonDocument::fromJson(bytes, &error);
    // The scan and Qt's parser are separate, so a text has to satisfy both before its object is
    // used.
    if (error.error != QJsonParseError::NoError || !document.isObject())
        return std::nullopt;
    return document.object();
}

QByteArray write_pairing_document(QJsonObject const& object, qsizetype bound)
{
    QByteArray text = QJsonDocument(object).toJson(QJsonDocument::Compact);
    // A text no reader would take (too long, or past a pre-flight limit such as 96 values) is
    // never sent: the peer could only refuse it.
    if (!passes_preflight(text, bound)) {
        // Documents carry pairing secrets and credentials.
        secure_wipe(text);
        return {};
    }
    return text;
}

// Without padding the length follows from the bits: 32 bytes are 256 bits and give 43 characters,
// 16 bytes give 22.
QString pairing_base64url(QByteArrayView bytes)
{
    // Read in place: the bytes may be secret, and a copy would be one more buffer to wipe.
    Secure_bytes const encoded(
        QByteArray::fromRawData(bytes.data(), bytes.size()).toBase64(base64url_options));
    return QString::fromLatin1(encoded.bytes());
}

QByteArray decode_canonical_base64url(QStringView text, qsizetype byte_count)
{
    // Must come before toLatin1, which replaces characters it cannot represent and so would check
    // a different text from the one given.
    if (!is_ascii(text))
        return {};
    Secure_bytes const encoded(text.toLatin1());
    // Without the abort option Qt skips characters outside the alphabet, and a text with spaces
    // could still decode.
    QByteArray::FromBase64Result decoded = QByteArray::fromBase64Encoding(
        encoded.bytes(), base64url_options | QByteArray::AbortOnBase64DecodingErrors);
    if (!decoded || decoded.decoded.size() != byte_count) {
        secure_wipe(decoded.decoded);
        return {};
    }
    // Catches stray trailing bits. For 16 bytes, 22 characters hold 132 bits, so 4 are spare and
    // several last characters could decode to the same bytes; only the one with zero spare bits
    // survives encoding again.
    Secure_bytes const again(decoded.decoded.toBase64(base64url_options));
    if (again.bytes() != encoded.bytes()) {
        secure_wipe(decoded.decoded);
        return {};
    }
    // A member is not moved implicitly on return; the explicit move hands over the buffer instead
    // of sharing it.
    return std::move(decoded.decoded);
}

bool is_canonical_base64url(QStringView text, qsizetype byte_count)
{
    // An empty result doubles as the failure signal, so a byte_count of 0 gives false for any
    // text.
    Secure_bytes const decoded(decode_canonical_base64url(text, byte_count));
    return !decoded.bytes().isEmpty();
}

bool is_valid_companion_endpoint(QUrl const& endpoint)
{
    if (!endpoint.isValid() || endpoint.scheme() != u"wss")
        return false;
    // A host name fails to parse as an address, and converting the address back refuses IPv4
    // spellings other than the plain dotted one. Loopback and private ranges are not excluded
    // below.
    QString const host = endpoint.host(QUrl::FullyDecoded);
    QHostAddress address;
    if (!address.setAddress(host) || address.protocol() != QAbstractSocket::IPv4Protocol
        || address.toString() != host)
        return false;
    if (address == QHostAddress(QHostAddress::AnyIPv4)
        || address == QHostAddress(QHostAddress::Broadcast) || address.isMulticast())
        return false;
    // QUrl returns -1 when no port is written, so an endpoint relying on a default port fails.
    int const port = endpoint.port();
    // An empty query or fragment ("…/companion?") is still one: the text would carry it.
    return port >= 1 && port <= 65'535 && endpoint.path(QUrl::FullyDecoded) == u"/companion"
        && endpoint.userInfo().isEmpty() && !endpoint.hasQuery() && !endpoint.hasFragment();
}

bool requests_optional_relay(QSet<QString> const& scope)
{
    return scope.contains(optional_relay_name);
}

bool is_valid_pairing_capability_scope(QSet<QString> const& scope)
{
    return !scope.isEmpty() && std::all_of(scope.begin(), scope.end(), [](QString const& name) {
        return is_valid_capability_name(name);
    });
}

QJsonArray pairing_capability_scope_array(QSet<QString> const& scope)
{
    QStringList names(scope.begin(), scope.end());
    // A QSet has no stable order; without sorting, equal scopes could produce different texts. The
    // reader compares names with the same operator.
    std::sort(names.begin(), names.end());
    return QJsonArray::fromStringList(names);
}

std::optional<QSet<QString>> read_pairing_capability_scope(QJsonValue const& value)
{
    if (!value.isArray())
        return std::nullopt;
    QJsonArray const names = value.toArray();
    if (names.isEmpty())
        return std::nullopt;
    QSet<QString> scope;
    QString previous;
    for (QJsonValue const& item : names) {
        if (!item.isString())
            return std::nullopt;
        QString name = item.toString();
        // The strict comparison refuses duplicates as well as disorder. The first name is exempt
        // because there is nothing before it to compare with.
        if (!is_valid_capability_name(name) || (!scope.isEmpty() && !(previous < name)))
            return std::nullopt;
        scope.insert(name);
        previous = std::move(name);
    }
    return scope;
}

int pairing_int32_member(QJsonValue const& value, int fallback)
{
    if (!value.isDouble())
        return fallback;
    // The fallback lies below the 32-bit range, so a value such as 2.5 is caught by the range
    // check along with 2147483648.
    qint64 const integer = value.toInteger(std::numeric_limits<qint64>::min());
    if (integer < std::numeric_limits<int>::min() || integer > std::numeric_limits<int>::max())
        return fallback;
    return static_cast<int>(integer);
}

} // namespace corvantic::companion
