// A canvas payload the phone accepts must be one the desktop's encoder writes again, and what
// it writes must decode to an equal payload with the same compact frame.
#include "companion/canvas/terminal_canvas_event_payload.h"
#include "companion/fuzz/canvas_event_inputs.h"
#include "companion/fuzz/fuzz_checks.h"

#include <QJsonDocument>

#include <array>
#include <cstddef>
#include <cstdint>

namespace {

using namespace corvantic::companion;
using fuzz::fuzz_input;
using fuzz::require;

struct Versions {
    std::array<int, 5> v {}; // content extent, colour references, viewport, wide, presentation
};

Versions versions_of(std::uint8_t bits)
{
    Versions versions;
    for (int i = 0; i < 5; ++i)
        versions.v[i] = (bits >> i) & 1;
    int const pushed = (bits >> 5) - 1;
    if (pushed >= 0 && pushed < 5)
        versions.v[pushed] = 2;
    return versions;
}

std::optional<Terminal_canvas_event_payload> decode(
    QJsonObject const& object, QByteArray const& frame, Versions const& v, Protocol_error* error)
{
    return decode_terminal_canvas_event_payload(
        object, frame, 7, v.v[0], v.v[1], v.v[2], error, QStringLiteral("payload"), v.v[3], v.v[4]);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size)
{
    std::optional<fuzz::Payload_input> const input =
        fuzz::split_payload_input(fuzz_input(data, size));
    if (!input)
        return 0;
    QJsonDocument const document = QJsonDocument::fromJson(input->json);
    if (!document.isObject())
        return 0;
    Versions const versions = versions_of(input->versions);
    Protocol_error error;
    std::optional<Terminal_canvas_event_payload> const decoded =
        decode(document.object(), input->frame, versions, &error);
    require(decoded.has_value() == error.ok());
    require(decoded.has_value() || !error.message.isEmpty());
    if (!decoded)
        return 0;

    QByteArray frame;
    QJsonObject const written = encode_terminal_canvas_event_payload(*decoded, frame, 7,
        versions.v[0], versions.v[1], versions.v[2], &error, versions.v[3], versions.v[4]);
    if (!error.ok()) {
        // Members of a later version are written out in full, which may pass the wire bound.
        require(error.code == Protocol_error_code::message_too_large && error.field == u"payload");
        require(written.isEmpty() && frame.isEmpty());
        return 0;
    }
    // The canonical compact frame comes back byte for byte.
    require(frame == (decoded->available ? input->frame : QByteArray()));

    QByteArray const text = QJsonDocument(written).toJson(QJsonDocument::Compact);
    std::optional<Terminal_canvas_event_payload> const again =
        decode(QJsonDocument::fromJson(text).object(), frame, versions, &error);
    require(again.has_value() && error.ok());

    // Near the bound the encoder leaves out what the phone can do without.
    Terminal_canvas_event_payload expected = *decoded;
    if (!written.contains(QLatin1StringView("color_references")) && !expected.frame.wide_styles)
        expected.frame.color_references.reset();
    if (!written.contains(QLatin1StringView("viewport_geometry")))
        expected.frame.viewport_geometry.reset();
    require(*again == expected);
    return 0;
}
