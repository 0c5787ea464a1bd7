#include "mobile/src/platform/device_model.h"

namespace corvantic_mobile::platform {

// A development host has no build fields; the device label falls back to the system's name.
Device_model device_model()
{
    return {};
}

} // namespace corvantic_mobile::platform
