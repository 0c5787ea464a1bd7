// Decodes the plaintexts of the stored client credential records; the first byte picks the
// record: 0 the credential record, 1 the capability record, 2 the confirmation record.
#include "companion/fuzz/pairing_record_oracle.h"
#include "companion/pairing/detail/stored_client_credential_records.h"

using namespace corvantic::companion;

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size)
{
    // The selector byte must exist before data[0] is read and size - 1 is computed; with a size of
    // 0 the subtraction would wrap round.
    if (size < 1)
        return 0;
    QByteArray const plaintext = fuzz::fuzz_input(data + 1, size - 1);
    // The remainder lets every byte pick a record, so 4 selects the capability record just as 1
    // does.
    switch (data[0] % 3) {
    case 0:
        if (std::optional<Stored_client_credentials> const set =
                detail::decode_client_credential_record(plaintext)) {
            // The credential record has a single accepted spelling: whatever decodes must encode
            // to the same bytes.
            fuzz::require(detail::encode_client_credential_record(*set) == plaintext);
            // Either credential may be absent and then stands in the list as a null pointer, which
            // the check passes over.
            for (auto const* credential : { set->active ? &*set->active : nullptr,
                     set->pending ? &set->pending->credential : nullptr }) {
                // A locator or relay has no place in this record. The seed writer shows both going
                // into the capability record instead.
                fuzz::require(!credential
                    || (detail::is_well_formed_client_credential(*credential)
                        && !credential->locator && !credential->optional_relay));
            }
        }
        break;
    case 1:
        // Valid by shape, not spelling: what it decodes to must survive a rewrite unchanged.
        if (std::optional<QJsonObject> const document =
                detail::decode_client_capability_record(plaintext)) {
            QByteArray const written = detail::encode_client_capability_record(*document);
            std::optional<QJsonObject> const again =
                detail::decode_client_capability_record(written);
            fuzz::require(again && *again == *document);
            // The first rewrite may change the spelling, but a second must change nothing.
            fuzz::require(detail::encode_client_capability_record(*again) == written);
            if (plaintext == written)
                fuzz::require(detail::decode_client_capability_record(written).has_value());
        }
        break;
    default:
        // The confirmation record is held to its exact bytes, like the credential record.
        if (std::optional<detail::Client_confirmation> const record =
                detail::decode_client_confirmation_record(plaintext))
            fuzz::require(detail::encode_client_confirmation_record(*record) == plaintext);
        break;
    }
    return 0;
}
