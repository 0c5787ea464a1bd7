/*
 * The destructors here pass the secret text each object holds to secure_wipe, so it is cleared
 * when the object dies.
 */
#include "companion/pairing/pairing_authority_records.h"

#include "companion/base/secure_bytes.h"

namespace corvantic::companion {

Pairing_window_grant::~Pairing_window_grant()
{
    secure_wipe(pairing_secret);
}

Pairing_request::~Pairing_request()
{
    secure_wipe(pairing_secret);
}

Prepared_device_credential::~Prepared_device_credential()
{
    secure_wipe(credential);
}

} // namespace corvantic::companion
