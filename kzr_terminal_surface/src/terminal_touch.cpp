/*
 * Registers the touch value types with Qt's meta-type system, so queued signals and QVariant can
 * carry them.
 */
#include "kzr_terminal/terminal_touch.h"

namespace kzr_terminal {

void register_terminal_touch_meta_types()
{
    qRegisterMetaType<terminal_tap_t>();
    qRegisterMetaType<Terminal_touch_menu>();
    qRegisterMetaType<Terminal_touch_selection_request>();
    qRegisterMetaType<Terminal_touch_selection_result>();
}

} // namespace kzr_terminal
