#pragma once

#include <QString>

namespace corvantic_mobile {

// Stands in for a device that names itself in no usable way.
inline constexpr char16_t k_default_pairing_device_label[] = u"Corvantic Mobile";

// The name the desktop shows for this phone, from the device's manufacturer and model as its
// build reports them (either may be empty): "Acme Phone 8", or the system's product name when
// neither names the device, or "Corvantic Mobile". A label is not empty, holds no U+0000 and
// has at most 256 bytes in UTF-8.
[[nodiscard]] QString mobile_pairing_device_label(
    QString const& manufacturer, QString const& model);

} // namespace corvantic_mobile
