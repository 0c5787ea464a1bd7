// The small JSON records around a canvas frame: image placement and continuity, the mouse
// source, mapping, click request and result, the presentation. Whatever decodes is written
// again as the desktop writes it and decodes equal; a placement is written back to its very
// text, as only its canonical form is read.
#include "companion/canvas/terminal_image_placement.h"
#include "companion/canvas/terminal_mouse.h"
#include "companion/canvas/terminal_presentation.h"
#include "companion/fuzz/canvas_event_inputs.h"
#include "companion/fuzz/fuzz_checks.h"
#include "companion/tests/canvas/canvas_event_samples.h"

#include <QJsonArray>
#include <QJsonDocument>

#include <cstddef>
#include <cstdint>

namespace {

using namespace corvantic;
using namespace corvantic::companion;
using fuzz::fuzz_input;
using fuzz::require;
using fuzz::Small_record;

// Only this check takes the row limit, and both reads must use the same one, since whether a
// placement is accepted may depend on it.
void placement(QJsonValue const& value, int row_limit)
{
    std::optional<terminal_images::Placement> const read =
        terminal_images::read_placement(value, row_limit);
    if (!read)
        return;
    QJsonObject const written = canvas_samples::placement_member(*read);
    // Comparing with the input object, not just the decoded value, is what makes a second accepted
    // spelling of the same placement a failure.
    require(written == value.toObject());
    require(terminal_images::read_placement(written, row_limit) == read);
}

// The reader reports refusal with an empty key, so an empty result ends the check. An accepted key
// must rebuild the very object it was read from and then read back the same.
void continuity(QJsonValue const& value)
{
    QByteArray const key = terminal_images::read_continuity_key(value);
    if (key.isEmpty())
        return;
    QJsonObject const written = canvas_samples::continuity_member(QString::fromLatin1(key));
    require(written == value.toObject());
    require(terminal_images::read_continuity_key(written) == key);
}

// The comparison is between optionals, so a second decode that refuses the rewritten source fails
// just as a different value does.
void mouse_source(QJsonValue const& value)
{
    auto const source = terminal_mouse::decode_source(value);
    if (source)
        require(terminal_mouse::decode_source(terminal_mouse::encode_source(*source)) == source);
}

// The decoded mapping is rebuilt from its source and a fixed version of 1. Values are compared,
// not JSON, so the input may be spelled differently from what is written here.
void mouse_frame(QJsonValue const& value)
{
    auto const input = terminal_mouse::decode_frame(value);
    if (!input)
        return;
    QJsonObject const written { { QStringLiteral("version"), 1 },
        { QStringLiteral("source"), terminal_mouse::encode_source(input->source) } };
    require(terminal_mouse::decode_frame(written) == input);
}

// A request is checked twice, first through the JSON object in memory and then through its text,
// where a number that doesn't survive printing and parsing would show.
void mouse_request(QJsonValue const& value)
{
    auto const request = terminal_mouse::decode_request(value);
    if (!request)
        return;
    QJsonObject const written = terminal_mouse::encode_request(*request);
    require(terminal_mouse::decode_request(written) == request);
    // Through its text, as the queued mutation keeps it.
    require(terminal_mouse::decode_request(
                QJsonDocument::fromJson(QJsonDocument(written).toJson()).object())
        == request);
}

// The result record is assembled here member by member, so a field added to the decoded result has
// to be added here too, or the comparison fails for inputs that set it.
void mouse_result(QJsonValue const& value)
{
    auto const result = terminal_mouse::decode_result(value);
    if (!result)
        return;
    QJsonObject const written { { QStringLiteral("version"), 1 },
        { QStringLiteral("request_id"), QString::number(result->request_id) },
        { QStringLiteral("status"), result->status },
        { QStringLiteral("reason"), result->reason } };
    require(terminal_mouse::decode_result(written) == result);
}

void presentation(QJsonValue const& value)
{
    terminal_presentation::Decoded_presentation const decoded =
        terminal_presentation::decode(value);
    // A presentation may come only with an acceptable outcome. The reverse is allowed: acceptable
    // with no presentation passes and ends the check below.
    require(decoded.acceptable || !decoded.presentation);
    if (!decoded.presentation)
        return;
    QJsonObject const written = terminal_presentation::encode(*decoded.presentation);
    terminal_presentation::Decoded_presentation const again =
        terminal_presentation::decode(written);
    require(again.acceptable && again.presentation == decoded.presentation);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size)
{
    QByteArray const input = fuzz_input(data, size);
    // small_record_row_limit reads bytes 1 and 2 without checking the size, so this test has to
    // come before it.
    if (input.size() < 3)
        return 0;
    // The remainder maps any byte to one of the seven kinds, so no input is wasted on an unknown
    // one: 9 selects kind 2, the mouse source. It also keeps the cast in the switch within the
    // enumerators.
    auto const kind = static_cast<std::uint8_t>(input[0]) % fuzz::small_record_kinds;
    // The bytes 0x00 0x1a give 26 - 16 = 10, and two zero bytes give -16, so negative limits are
    // tried as well.
    int const row_limit = fuzz::small_record_row_limit(input);
    QJsonDocument const document = QJsonDocument::fromJson(input.mid(3));
    // Text that doesn't parse becomes a null value and an array stays an array. Both still go to
    // the decoder, which has to cope with a value that isn't an object.
    QJsonValue const value = document.isObject() ? QJsonValue(document.object())
        : document.isArray()                     ? QJsonValue(document.array())
                                                 : QJsonValue();
    switch (static_cast<Small_record>(kind)) {
    case Small_record::placement:
        placement(value, row_limit);
        break;
    case Small_record::continuity:
        continuity(value);
        break;
    case Small_record::mouse_source:
        mouse_source(value);
        break;
    case Small_record::mouse_frame:
        mouse_frame(value);
        break;
    case Small_record::mouse_request:
        mouse_request(value);
        break;
    case Small_record::mouse_result:
        mouse_result(value);
        break;
    case Small_record::presentation:
        presentation(value);
        break;
    }
    return 0;
}
