#pragma once

#include <QString>

// The build fields that name the device: android.os.Build MANUFACTURER and MODEL on Android,
// empty on a development host.
namespace corvantic_mobile::platform {

struct Device_model {
    QString manufacturer; // empty when it cannot be read
    QString model;
};

[[nodiscard]] Device_model device_model();

} // namespace corvantic_mobile::platform
