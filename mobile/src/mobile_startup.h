#pragma once

#include "kzr_fonts/shipped_fonts.h"
#include "mobile/src/mirrored_values.h"

#include <QString>
#include <QUrl>

#include <optional>

class QSettings;

// The companion's start-up: the platform checks it cannot run without, the long-lived objects
// and their wiring, the QML engine with the framework modules, and the interface document.
namespace corvantic_mobile {

// The interface the application loads.
[[nodiscard]] QUrl mobile_interface_document();

// The shipped terminal face is usable when it registered and the renderer draws with exactly
// that family.
[[nodiscard]] bool terminal_font_usable(
    kzr_fonts::Registered_font const& font, QString const& renderer_family);

// Only the OpenSSL backend, and only with TLS support, carries the pinned channels.
[[nodiscard]] bool tls_backend_usable(QString const& active_backend, bool supports_tls);

// The carrier saved under "companion/carrier" ("local" when absent); empty when the settings
// cannot be read or hold anything but exactly "local" or "relay".
[[nodiscard]] std::optional<Connection_carrier> saved_connection_carrier(QSettings& settings);

// Runs the application on `interface_document` until it quits; the exit code. 1 after a failed
// check, before any event loop runs.
int run_mobile_application(int argc, char** argv, QUrl const& interface_document);

} // namespace corvantic_mobile
