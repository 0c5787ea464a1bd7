#pragma once

// What the mirror asks of the companion's terminal canvas item before it forwards a scroll: the
// canvas model the item shows and the scroll target of the canvas it presents. An interface, so
// that the mirror needs no Qt Quick.
#include "mobile/src/mirrored_values.h"

#include <QObject>

#include <optional>

namespace corvantic_mobile {

class Corvantic_mobile_terminal_scroll_source {
public:
    virtual ~Corvantic_mobile_terminal_scroll_source() = default;

    // The terminal canvas model shown; null when none.
    [[nodiscard]] virtual QObject* model() const = 0;
    // Empty while no canvas is presented.
    [[nodiscard]] virtual std::optional<Terminal_viewport_scroll_target>
    viewport_scroll_target() const = 0;
};

} // namespace corvantic_mobile

#define Corvantic_mobile_terminal_scroll_source_iid                                                \
    "com.corvantic.companion.Corvantic_mobile_terminal_scroll_source/1.0"
Q_DECLARE_INTERFACE(corvantic_mobile::Corvantic_mobile_terminal_scroll_source,
    Corvantic_mobile_terminal_scroll_source_iid)
