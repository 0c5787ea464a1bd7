// The relay authority's grant check over arbitrary reply bodies: the first byte says whether a
// pending pairing's deadline applies. Whatever it accepts must be what a reader of the JSON text
// would accept, and the rendezvous it gives must be usable now and never past the deadline.
#include "companion/fuzz/fuzz_checks.h"
#include "companion/pairing/relay_pairing_records.h"
#include "mobile/src/relay_authority_grant.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonValue>
#include <QUrl>

#include <cstdint>

using corvantic::companion::fuzz::fuzz_input;
using corvantic::companion::fuzz::require;

namespace {

constexpr std::int64_t now_ms = 1'800'000'000'500;

QByteArray const& route()
{
    static QByteArray const value(32, '\x2a');
    return value;
}

QUrl const& endpoint()
{
    static QUrl const value(QStringLiteral("wss://127.0.0.1/relay/v1/routes/")
        + QString::fromLatin1(
            route().toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals)));
    return value;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size)
{
    if (size < 1)
        return 0;
    std::int64_t const deadline_ms = (data[0] & 1) ? now_ms + 3'000 : 0;
    QByteArray const body = fuzz_input(data + 1, size - 1);
    std::optional<corvantic::companion::Relay_rendezvous> const granted =
        corvantic_mobile::read_relay_authority_grant(
            body, { route(), endpoint(), now_ms, deadline_ms });
    if (!granted)
        return 0;

    QJsonParseError error {};
    QJsonDocument const document = QJsonDocument::fromJson(body, &error);
    require(error.error == QJsonParseError::NoError && document.isObject());
    QJsonObject const object = document.object();
    require(object.size() == 4);
    auto constexpr base64url = QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals;
    require(object.value(u"route").toString() == QString::fromLatin1(route().toBase64(base64url)));
    require(object.value(u"endpoint").toString() == endpoint().toString(QUrl::FullyEncoded));
    require(object.value(u"assertion").toString().toLatin1() == granted->assertion.view());
    require(object.value(u"expires_at").isDouble());
    require(granted->expires_at_ms % 1'000 == 0 && granted->expires_at_ms > now_ms);
    require(
        static_cast<double>(granted->expires_at_ms / 1'000) == object.value(u"expires_at").toDouble());
    require(corvantic::companion::has_valid_relay_assertion_form(granted->assertion.view()));
    require(granted->usable_until_ms > now_ms && granted->usable_until_ms <= granted->expires_at_ms);
    require(deadline_ms == 0 || granted->usable_until_ms <= deadline_ms);
    return 0;
}
