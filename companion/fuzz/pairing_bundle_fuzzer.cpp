// An accepted bundle is its own encoding, but for a locator this version cannot read: then the
// input is canonical and is the encoding with that one member added.
#include "companion/fuzz/pairing_document_fuzzers.h"
#include "companion/pairing/pairing_bundle.h"
#include "companion/pairing/pairing_document.h"

using namespace corvantic::companion;
using fuzz::require;

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size)
{
    QByteArray const input = fuzz::fuzz_input(data, size);
    std::optional<Pairing_bundle> const bundle = decode_pairing_bundle(input);
    if (!bundle)
        return 0;
    QByteArray const encoded = encode_pairing_bundle(*bundle);
    require(!encoded.isEmpty() && decode_pairing_bundle(encoded) == bundle);
    if (encoded != input) {
        require(!bundle->locator);
        std::optional<QJsonObject> object = read_pairing_document(input, pairing_document_bytes);
        require(object && object->contains(QStringLiteral("locator")));
        require(write_pairing_document(*object, pairing_document_bytes) == input);
        object->remove(QStringLiteral("locator"));
        require(write_pairing_document(*object, pairing_document_bytes) == encoded);
    }
    require(pairing_bundle_qr_payload(*bundle) == encoded);
    std::optional<QUrl> const endpoint = pairing_endpoint_for_bundle(*bundle);
    require(endpoint && endpoint->path() == QStringLiteral("/pair"));
    require(pairing_correlation_tag(input).size() == 16);
    return 0;
}
