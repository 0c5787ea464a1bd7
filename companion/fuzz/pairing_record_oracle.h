#pragma once

// What must hold of the pairing record decoders, whatever the input: an accepted input is the
// encoder's own spelling of what it decoded to. Any breach aborts, which libFuzzer reports as a
// crash with its input. The values are those the seed writer encodes.
#include "companion/fuzz/fuzz_checks.h"
#include "companion/tests/pairing/relay_pairing_samples.h"

#include <QByteArray>

#include <cstddef>
#include <cstdint>
#include <cstdlib>

namespace corvantic::companion::fuzz {

// The binding the signed-record fuzzer and its seeds use.
inline QByteArray signed_record_binding()
{
    return relay_samples::bytes_of(32, 40);
}

// The credential a proof names, as the phone held it when it signed.
inline Stored_client_credential proven_credential(
    Pairing_identity_request const& decoded, QByteArrayView credential_bytes)
{
    Stored_client_credential credential = relay_samples::credential();
    credential.installation_id = decoded.request.installation_id;
    credential.credential_id = decoded.proof->credential_id;
    credential.credential = QString::fromLatin1(credential_bytes);
    return credential;
}

} // namespace corvantic::companion::fuzz
