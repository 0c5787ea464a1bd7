/*
 * Translates mouse sources, click requests and click results between JSON and their structs, and
 * checks a frame's mouse source against the frame itself. The decoders first read the members into
 * optionals, then accept or refuse the value as a whole, so no half-filled struct gets out. They
 * also compare the number of members, which refuses objects with extra ones. decode_source()
 * serves both frames and requests, and in a request its grid size bounds the clicked cell. The
 * encoders check nothing and rely on valid values.
 */
#include "companion/canvas/terminal_mouse.h"

#include "kzr_terminal/touch_selection_codec.h"

#include <QJsonDocument>
#include <QString>

#include <cmath>
#include <cstdint>

namespace corvantic::terminal_mouse {

namespace {

using namespace Qt::StringLiterals;
using kzr_terminal::touch_selection_codec::counter;

// Largest row or column count accepted; as an index the last value is 32767.
constexpr int grid_limit = 32768;

// A JSON number that is finite, integral and within [minimum, maximum].
std::optional<std::int32_t> number(
    QJsonValue const& value, std::int64_t minimum, std::int64_t maximum)
{
    // Strings, booleans and missing members are refused, not converted.
    if (!value.isDouble())
        return std::nullopt;
    double const n = value.toDouble();
    // The bounds are tested before the narrowing cast, which is exact only as long as callers pass
    // limits within 32 bits. If maximum is below minimum, every value is refused.
    if (!std::isfinite(n) || std::trunc(n) != n || n < static_cast<double>(minimum)
        || n > static_cast<double>(maximum))
        return std::nullopt;
    return static_cast<std::int32_t>(n);
}

bool is_version_one(QJsonValue const& value)
{
    // Accepts the number 1 alone; a missing version or the string "1" fails.
    return number(value, 1, 1).has_value();
}

// Written as a decimal string because a JSON number read as a double loses precision above 2^53:
// 9007199254740993 would come back as 9007199254740992.
QJsonValue counter_value(std::uint64_t value)
{
    return QString::number(value);
}

} // namespace

std::optional<kzr_terminal::terminal_mouse_source_t> decode_source(QJsonValue const& value)
{
    // A value that is not an object becomes an empty one, so it fails below for its missing
    // members without a separate test.
    QJsonObject const object = value.toObject();
    auto const session_epoch = counter(object.value("session_epoch"_L1));
    auto const mapping_generation = counter(object.value("mapping_generation"_L1));
    auto const row_origin_generation = counter(object.value("row_origin_generation"_L1));
    auto const rows = number(object.value("rows"_L1), 1, grid_limit);
    auto const columns = number(object.value("columns"_L1), 1, grid_limit);
    auto const scrollback_rows = number(object.value("scrollback_rows"_L1), 0, INT32_MAX);
    auto const buffer = number(object.value("buffer"_L1), 0, 1);
    // Session epoch and mapping generation must not be 0, while a row origin generation of 0 is
    // allowed. With all seven members known to be present, a size other than 7 means an extra one.
    if (!session_epoch || !mapping_generation || !row_origin_generation || !rows || !columns
        || !scrollback_rows || !buffer || *session_epoch == 0 || *mapping_generation == 0
        || object.size() != 7)
        return std::nullopt;
    kzr_terminal::terminal_mouse_source_t source;
    source.session_epoch = *session_epoch;
    source.mapping_generation = *mapping_generation;
    source.row_origin_generation = *row_origin_generation;
    source.rows = *rows;
    source.columns = *columns;
    source.scrollback_rows = *scrollback_rows;
    source.buffer = *buffer;
    return source;
}

// Produces the seven members decode_source() requires; a member added on one side alone would make
// every source be refused.
QJsonObject encode_source(kzr_terminal::terminal_mouse_source_t const& source)
{
    return QJsonObject {
        { "session_epoch"_L1, counter_value(source.session_epoch) },
        { "mapping_generation"_L1, counter_value(source.mapping_generation) },
        { "row_origin_generation"_L1, counter_value(source.row_origin_generation) },
        { "rows"_L1, source.rows },
        { "columns"_L1, source.columns },
        { "scrollback_rows"_L1, source.scrollback_rows },
        { "buffer"_L1, source.buffer },
    };
}

std::optional<companion::Terminal_mouse_input> decode_frame(QJsonValue const& value)
{
    QJsonObject const object = value.toObject();
    auto const source = decode_source(object.value("source"_L1));
    // Exactly the source and the version, nothing else.
    if (!source || object.size() != 2 || !is_version_one(object.value("version"_L1)))
        return std::nullopt;
    companion::Terminal_mouse_input input;
    input.version = 1;
    input.source = *source;
    return input;
}

std::optional<kzr_terminal::terminal_mouse_click_request_t> decode_request(QJsonValue const& value)
{
    QJsonObject const object = value.toObject();
    // Measured on the object written out again in compact form, so whitespace in the text it came
    // from does not count towards the limit.
    if (QJsonDocument(object).toJson(QJsonDocument::Compact).size() > request_byte_limit)
        return std::nullopt;
    auto const source = decode_source(object.value("source"_L1));
    auto const request_id = counter(object.value("request_id"_L1));
    auto const frame_sequence = counter(object.value("frame_sequence"_L1));
    auto const publication_generation = counter(object.value("publication_generation"_L1));
    // Bounded only by the general grid limit, not by the rows of the source, unlike the row below.
    auto const display_row = number(object.value("display_row"_L1), 0, grid_limit - 1);
    // Without a valid source no row or column is in range.
    std::int64_t const last_row = source ? source->rows - 1 : -1;
    // For a source of 80 columns the valid columns are 0 to 79.
    std::int64_t const last_column = source ? source->columns - 1 : -1;
    auto const row = number(object.value("row"_L1), 0, last_row);
    auto const column = number(object.value("column"_L1), 0, last_column);
    // The optionals are tested before any is dereferenced, so the request id is compared with 0
    // last. Frame sequence and publication generation may be 0.
    if (!source || !request_id || !frame_sequence || !publication_generation || !display_row || !row
        || !column || object.size() != 8 || !is_version_one(object.value("version"_L1))
        || *request_id == 0)
        return std::nullopt;
    kzr_terminal::terminal_mouse_click_request_t request;
    request.request_id = *request_id;
    request.source = *source;
    request.frame_sequence = *frame_sequence;
    request.publication_generation = *publication_generation;
    request.display_row = *display_row;
    request.row = *row;
    request.column = *column;
    return request;
}

// Mirrors the eight members decode_request() counts. A request id of 0 would be written here but
// refused there.
QJsonObject encode_request(kzr_terminal::terminal_mouse_click_request_t const& request)
{
    return QJsonObject {
        { "version"_L1, 1 },
        { "request_id"_L1, counter_value(request.request_id) },
        { "source"_L1, encode_source(request.source) },
        { "frame_sequence"_L1, counter_value(request.frame_sequence) },
        { "publication_generation"_L1, counter_value(request.publication_generation) },
        { "display_row"_L1, request.display_row },
        { "row"_L1, request.row },
        { "column"_L1, request.column },
    };
}

std::optional<kzr_terminal::Terminal_mouse_click_result> decode_result(QJsonValue const& value)
{
    // The reason must be present and a string, though it may be empty; its length is counted in
    // UTF-16 code units, not bytes.
    QJsonObject const object = value.toObject();
    auto const request_id = counter(object.value("request_id"_L1));
    auto const status = number(object.value("status"_L1), 0, result_status_limit);
    QJsonValue const reason = object.value("reason"_L1);
    if (object.size() != 4 || !is_version_one(object.value("version"_L1)) || !request_id
        || *request_id == 0 || !status || !reason.isString()
        || reason.toString().size() > result_reason_limit)
        return std::nullopt;
    kzr_terminal::Terminal_mouse_click_result result;
    result.request_id = *request_id;
    result.status = *status;
    result.reason = reason.toString();
    return result;
}

} // namespace corvantic::terminal_mouse

namespace corvantic::companion {

bool terminal_canvas_mouse_input_is_valid(Terminal_canvas_frame const& frame)
{
    // A frame without mouse input is reported as invalid, so callers cannot take false to mean
    // that a source was present.
    if (!frame.mouse_input || frame.mouse_input->version != 1)
        return false;
    // The extent is required because scrollback rows and active buffer are compared with it below.
    if (!frame.content_extent || frame.content_extent->record_version != 2)
        return false;
    // Each field of the source must agree with the frame that carries it: a source of 24 rows on a
    // frame of 30 is refused, as is one whose row origin generation differs from the frame's
    // content generation. The buffer is checked for 0 or 1 separately, since equality with the
    // extent alone would let through another value that both share.
    kzr_terminal::terminal_mouse_source_t const& source = frame.mouse_input->source;
    return source.session_epoch != 0 && source.mapping_generation != 0 && source.rows == frame.rows
        && source.columns == frame.columns
        && source.row_origin_generation == frame.content_generation
        && source.scrollback_rows == frame.content_extent->scrollback_rows
        && (source.buffer == 0 || source.buffer == 1)
        && source.buffer == static_cast<int>(frame.content_extent->active_buffer);
}

} // namespace corvantic::companion
