#pragma once

#include <QString>

// What the phone's system says about its networks beyond the interface list: the Android-side
// network observer's isLocalInterface and defaultNetworkPath on Android, the kernel's view on a
// development host.
namespace corvantic_mobile::platform {

// Whether the named interface is a local network a search may use: it exists, is up, is not the
// loopback and, as the caller's interface list says, can broadcast.
[[nodiscard]] bool is_local_interface(QString const& interface_name, bool can_broadcast);

// A text naming the current default network; it changes when the default network does. Empty
// when there is none.
[[nodiscard]] QString default_network_path();

} // namespace corvantic_mobile::platform
