#pragma once

#include <QStringView>

namespace corvantic::companion {

// The identifier form that names a per-installation directory: a UUID, not the null one, written
// lowercase without braces (36 characters in the 8-4-4-4-12 pattern).
[[nodiscard]] bool is_canonical_companion_identifier(QStringView text);

} // namespace corvantic::companion
