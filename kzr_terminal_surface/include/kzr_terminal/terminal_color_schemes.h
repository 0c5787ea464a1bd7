#pragma once

// The built-in terminal colour schemes and the recolouring of a canvas frame whose styles carry
// colour references. Pure functions over a table built once; callable from any thread.

#include "kzr_terminal/terminal_canvas_frame.h"

#include <QStringList>
#include <QStringView>
#include <QVariantMap>

namespace kzr_terminal {

// The 17 scheme names in table order.
[[nodiscard]] QStringList terminal_canvas_color_scheme_names();
// "Classic".
[[nodiscard]] QString terminal_canvas_default_color_scheme_name();

// "name", "background", "foreground", "cursor", "selection", "selection_foreground" (QColor
// each, but the name) and "ansi" (the 16 QColors); empty for an unknown name.
[[nodiscard]] QVariantMap terminal_color_scheme_preview(QStringView name);

// Whether a scheme can be applied: scheme colour references, one pair per style.
[[nodiscard]] bool terminal_canvas_color_scheme_available(const Terminal_canvas_frame& frame);

// Recolours the frame in place; false, with the frame unchanged, when the scheme is unknown or
// the frame (or its row coverage) cannot take a scheme.
bool apply_terminal_canvas_color_scheme(Terminal_canvas_frame& frame, QStringView name);

} // namespace kzr_terminal
