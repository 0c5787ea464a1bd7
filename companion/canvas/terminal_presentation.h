#pragma once

// The JSON form of the viewport presentation record that a canvas payload may carry under the
// capability below.

#include "kzr_terminal/terminal_canvas_frame.h"

#include <QJsonObject>
#include <QJsonValue>
#include <QStringView>

#include <optional>

namespace corvantic::terminal_presentation {

// Offered with version 1.
inline constexpr QStringView k_capability = u"session_log.terminal_canvas.presentation";

struct Decoded_presentation {
    bool acceptable = false;
    // Set for an acceptable record of record version 2; a later version is acceptable and
    // carries nothing.
    std::optional<kzr_terminal::Terminal_canvas_presentation> presentation;
};

// The ten members for a record of version 2 with policy native or content_tail; an empty
// object for anything else.
[[nodiscard]] QJsonObject encode(kzr_terminal::Terminal_canvas_presentation const& presentation);
[[nodiscard]] Decoded_presentation decode(QJsonValue const& value);

} // namespace corvantic::terminal_presentation
