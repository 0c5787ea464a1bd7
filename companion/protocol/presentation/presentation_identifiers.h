#pragma once

#include <QStringView>

namespace corvantic {

// A package ID: 3 to 128 characters in at least two "."-separated labels, each 1 to 63 of
// "a"-"z", "0"-"9" and "-", starting and ending with a letter or digit.
[[nodiscard]] bool is_valid_cli_package_id(QStringView text);

} // namespace corvantic

namespace corvantic::companion {

// 64 lowercase hex characters.
[[nodiscard]] bool is_presentation_resource_id(QStringView text);

[[nodiscard]] bool is_presentation_package_id(QStringView text);

} // namespace corvantic::companion
