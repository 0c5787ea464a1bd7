// Decodes the input as a compact terminal canvas frame, plainly and as a wide-style frame with
// references for its style table. What is accepted writes back to the same bytes, validates and
// maps; what is refused says why at the frame's path.
#include "companion/fuzz/canvas_frame_checks.h"

#include <cstddef>
#include <cstdint>

namespace {

using namespace corvantic::companion;
using corvantic::companion::fuzz::require;

void check(QByteArray const& bytes, std::optional<Terminal_canvas_color_references> const& wide)
{
    QString const path = QStringLiteral("payload.frame");
    Protocol_error error;
    std::optional<Terminal_canvas_frame> const frame =
        decode_compact_terminal_canvas_frame(bytes, &error, path, wide);
    if (!frame) {
        require(!error.ok() && !error.message.isEmpty() && error.field.startsWith(path));
        return;
    }
    require(error.ok());
    require(frame->wide_styles.has_value() == wide.has_value());
    require(!wide || frame->color_references == wide);
    corvantic::companion::fuzz::require_sound_frame(*frame, path, bytes);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size)
{
    QByteArray const bytes = corvantic::companion::fuzz::fuzz_input(data, size);
    check(bytes, std::nullopt);
    if (std::optional<Terminal_canvas_color_references> const wide =
            corvantic::companion::fuzz::wide_references_for(bytes))
        check(bytes, wide);
    return 0;
}
