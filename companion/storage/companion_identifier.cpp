#include "companion/storage/companion_identifier.h"

#include "companion/protocol/protocol_basics.h"

namespace corvantic::companion {

bool is_canonical_companion_identifier(QStringView text)
{
    // The same form as a protocol identity.
    return is_canonical_identity(text);
}

} // namespace corvantic::companion
