// Decodes the pairing authority's documents; the first byte picks one: 0 the state, 1 the device
// replacement, 2 a device identity, 3 the device names. What decodes must be what its encoder
// writes, and a state must keep the authority's rules.
#include "companion/fuzz/fuzz_checks.h"
#include "companion/pairing/pairing_authority_documents.h"
#include "companion/protocol/protocol_basics.h"

#include <QSet>

using namespace corvantic::companion;

namespace {

QString const installation_id = QStringLiteral("6f1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d");

// Rules that hold across the fields of a decoded state, which comparing its encoding with the
// input would not show.
void check_state(Pairing_authority_state const& state)
{
    // At most one of the two may be present.
    fuzz::require(!(state.window && state.pending));
    // A pending device already takes one of the 64 places, so 63 stored ones are the most beside
    // it.
    fuzz::require(state.devices.size() <= (state.pending ? 63 : 64));
    QSet<QString> ids;
    for (Stored_device_credential const& device : state.devices) {
        fuzz::require(is_canonical_identity(device.record.credential_id));
        fuzz::require(device.salt.size() == 16 && device.verifier.size() == 32);
        ids.insert(device.record.credential_id);
    }
    // The set drops repeated ids, so two devices sharing one would leave it smaller than the list.
    fuzz::require(ids.size() == state.devices.size());
    // The pending device must be new to the list and not yet revoked.
    if (state.pending)
        fuzz::require(
            !ids.contains(state.pending->record.credential_id) && !state.pending->record.revoked);
    if (state.window) {
        // The count stays below 20, so 19 is the highest a stored window may hold, whereas the
        // list of sources may reach 20 entries.
        fuzz::require(state.window->global_failures >= 0 && state.window->global_failures < 20);
        fuzz::require(state.window->source_failures.size() <= 20);
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size)
{
    // Without a first byte there is nothing to pick by, and size - 1 below would wrap around.
    if (size < 1)
        return 0;
    QByteArray const plaintext = fuzz::fuzz_input(data + 1, size - 1);
    // Every byte picks a document, by its remainder: 6 picks the device identity, as 2 does.
    switch (data[0] % 4) {
    case 0:
        if (std::optional<Pairing_authority_state> const state =
                decode_pairing_authority_state(plaintext, installation_id)) {
            // Byte equality comes first, so the rules are checked on a state known to encode back
            // to its input.
            fuzz::require(encode_pairing_authority_state(installation_id, *state) == plaintext);
            check_state(*state);
        }
        break;
    case 1:
        if (std::optional<Device_replacement> const replacement =
                decode_device_replacement(plaintext, installation_id)) {
            fuzz::require(encode_device_replacement(installation_id, *replacement) == plaintext);
            // A device cannot be named as its own predecessor.
            fuzz::require(replacement->predecessor != replacement->record.credential_id);
        }
        break;
    case 2:
        if (std::optional<Paired_device_identity> const identity =
                decode_paired_device_identity(plaintext)) {
            fuzz::require(encode_paired_device_identity(*identity) == plaintext);
            fuzz::require(identity->public_key.size() == 32);
        }
        break;
    default:
        // Valid by shape, not spelling: what it decodes to must survive a rewrite unchanged.
        if (std::optional<QJsonObject> const names = decode_paired_device_names(plaintext)) {
            // The first rewrite may differ from the input, so it is the second one that must match
            // the first byte for byte.
            QByteArray const written = encode_paired_device_names(*names);
            std::optional<QJsonObject> const again = decode_paired_device_names(written);
            fuzz::require(again && *again == *names);
            fuzz::require(encode_paired_device_names(*again) == written);
        }
        break;
    }
    return 0;
}
