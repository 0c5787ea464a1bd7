#pragma once

// The JSON payload of a "session_log.terminal_canvas" event: the canvas identity, who sizes the
// terminal, the desktop viewport and font, and either a frame (its body in the compact frame of
// the binary payload, its optional records here as the negotiated capabilities allow) or the
// reason the canvas is unavailable. The phone decodes it; the desktop's encoder mirrors the
// decoder's rules.

#include "companion/canvas/terminal_canvas_frame.h"
#include "companion/protocol/protocol_basics.h"

#include <QByteArray>
#include <QJsonObject>
#include <QJsonValue>
#include <QLatin1StringView>
#include <QString>
#include <QStringView>

#include <cstdint>
#include <optional>

namespace corvantic::companion {

inline constexpr int k_terminal_canvas_capability_version = 7;
inline constexpr qsizetype k_terminal_canvas_payload_max_bytes = 131072;

enum class Terminal_sizing_authority : std::int32_t {
    desktop = 0,
    this_companion = 1,
    other_companion = 2,
};

enum class Terminal_canvas_unavailable_reason : std::int32_t {
    none = 0,
    grid_cell_budget_exceeded = 1,
    resource_limit = 2,
    frame_failed = 3,
};

struct Terminal_canvas_event_payload {
    QString session_id;
    // Generation of the session follow this canvas belongs to.
    std::uint64_t generation = 0;
    std::uint64_t runtime_generation = 0;
    // 0 only while unavailable.
    std::uint64_t surface_id = 0;
    std::uint64_t revision = 0;
    Terminal_sizing_authority sizing_authority = Terminal_sizing_authority::desktop;
    std::uint64_t sizing_epoch = 0;
    // The desktop viewport, in logical pixels.
    std::int32_t logical_width = 0;
    std::int32_t logical_height = 0;
    QString font_family;
    QString font_style;
    std::int32_t font_weight = 0;
    bool font_italic = false;
    bool restart_available = false;
    // A default frame while unavailable.
    Terminal_canvas_frame frame;
    bool available = false;
    Terminal_canvas_unavailable_reason unavailable_reason =
        Terminal_canvas_unavailable_reason::none;
    // The grid that exceeded the cell budget (grid_cell_budget_exceeded only).
    std::int32_t limit_rows = 0;
    std::int32_t limit_columns = 0;
    std::int32_t cell_limit = 0;

    friend bool operator==(
        Terminal_canvas_event_payload const&, Terminal_canvas_event_payload const&) = default;
};

// `frame_bytes` is the frame part of the binary payload, empty when there is none; `path` the
// payload's field path. Versions are the negotiated ones, 0 when not negotiated. `error` may be
// null; on success it is reset.
[[nodiscard]] std::optional<Terminal_canvas_event_payload> decode_terminal_canvas_event_payload(
    QJsonObject const& payload, QByteArray const& frame_bytes, int canvas_version,
    int content_extent_version, int color_references_version, int viewport_geometry_version,
    Protocol_error* error, QString const& path, int wide_styles_version, int presentation_version);

// The desktop's encoder: the payload object, with the compact frame in `frame_bytes`. On an
// error the object is empty and `frame_bytes` cleared. Field paths start with "payload".
[[nodiscard]] QJsonObject encode_terminal_canvas_event_payload(
    Terminal_canvas_event_payload const& payload, QByteArray& frame_bytes, int canvas_version,
    int content_extent_version, int color_references_version, int viewport_geometry_version,
    Protocol_error* error, int wide_styles_version, int presentation_version);

[[nodiscard]] QJsonObject terminal_canvas_capability_envelope(int version);

// Readers of one payload member; their errors name path.key.
[[nodiscard]] std::optional<std::uint64_t> read_canonical_decimal_counter(
    QJsonObject const& payload, QLatin1StringView key, QString const& path, bool zero_allowed,
    Protocol_error* error);
[[nodiscard]] std::optional<std::int64_t> read_json_integer(QJsonObject const& payload,
    QLatin1StringView key, QString const& path, std::int64_t minimum, std::int64_t maximum,
    Protocol_error* error);

[[nodiscard]] std::optional<Terminal_sizing_authority> terminal_sizing_authority_from_wire(
    QStringView name);
[[nodiscard]] std::optional<Terminal_canvas_unavailable_reason>
terminal_canvas_unavailable_reason_from_wire(QStringView name);

// The "content_extent" and "viewport_geometry" members; the decoders' errors name
// path.content_extent and path.viewport_geometry or a member below them.
[[nodiscard]] QJsonObject encode_terminal_canvas_content_extent(
    Terminal_canvas_content_extent const& extent);
[[nodiscard]] std::optional<Terminal_canvas_content_extent> decode_terminal_canvas_content_extent(
    QJsonValue const& value, QString const& path, Protocol_error* error);
[[nodiscard]] QJsonObject encode_terminal_canvas_viewport_geometry(
    Terminal_canvas_viewport_geometry const& geometry);
[[nodiscard]] std::optional<Terminal_canvas_viewport_geometry>
decode_terminal_canvas_viewport_geometry(
    QJsonValue const& value, QString const& path, Protocol_error* error);

} // namespace corvantic::companion
