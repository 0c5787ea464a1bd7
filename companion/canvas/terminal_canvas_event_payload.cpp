/*
 * Turns a terminal canvas event into a JSON object plus a separate binary frame, and back again.
 * Both directions check the negotiated versions, the identity group and the wire size, and both
 * report the first failure through an optional error pointer. Decoding fixes the member set first,
 * then reads identity, then either the unavailable detail or the compact frame, and attaches the
 * optional members to that frame before a final coherence check. Encoding validates the payload
 * before it writes, because the compact frame writer checks nothing. The name tables and limits at
 * the top serve both directions, so a change there alters what is written and what is accepted.
 */
#include "companion/canvas/terminal_canvas_event_payload.h"

#include "companion/canvas/terminal_canvas_compact_frame.h"
#include "companion/canvas/terminal_presentation.h"
#include "companion/protocol/channel_control.h"
#include "companion/protocol/json/canonical_decimal.h"
#include "companion/protocol/json/detail/json_members.h"
#include "kzr_terminal/terminal_canvas_frame.h"

#include <QJsonDocument>

#include <array>
#include <cmath>
#include <limits>

namespace corvantic::companion {

namespace {

using namespace Qt::StringLiterals;
using Code = Protocol_error_code;

constexpr QLatin1StringView canvas_capability_name = "session_log.terminal_canvas"_L1;
constexpr QLatin1StringView frame_encoding = "cbor-row-groups"_L1;
// Index = Terminal_sizing_authority. The encoder indexes with the enum value and from_names casts
// the index back, so reordering entries changes the meaning on the wire. identity_is_valid keeps
// the index at 2 or below.
constexpr std::array<QLatin1StringView, 3> sizing_authority_names { "desktop"_L1,
    "this_companion"_L1, "other_companion"_L1 };
// Index = Terminal_canvas_unavailable_reason; none has no wire name.
constexpr std::array<QLatin1StringView, 4> unavailable_reason_names { QLatin1StringView(),
    "grid_cell_budget_exceeded"_L1, "resource_limit"_L1, "frame_failed"_L1 };
// Index = active_buffer: 0 is written as "primary", 1 as "alternate".
constexpr std::array<QLatin1StringView, 2> buffer_names { "primary"_L1, "alternate"_L1 };
// Members a frame payload may leave out. has_exact_members strips them before it compares the
// rest, so a new optional member must be added here or its payloads are refused. In an unavailable
// payload they are not stripped and therefore not accepted.
constexpr std::array<QLatin1StringView, 5> optional_members { "content_extent"_L1,
    "color_references"_L1, "viewport_geometry"_L1, "wide_styles"_L1, "presentation"_L1 };

constexpr qsizetype font_text_limit = 256; // UTF-8 bytes
// Compared as rows times columns. An unavailable payload that gives this reason must repeat
// exactly this number as its cell_limit.
constexpr int grid_cell_budget = 32768;
// Bounds the palette references that stand beside an ordinary frame; references inside wide_styles
// get wide_style_limit instead.
constexpr qsizetype narrow_style_limit = 256;
constexpr qsizetype wide_style_limit = 32769;
// Largest value of the std::uint16_t that holds a record version, so the casts in the two record
// decoders lose nothing.
constexpr int capability_version_limit = 65535;
// Inclusive, and fractions are allowed: 12.5 and 4096 pass, 4096.5 does not.
constexpr double reserved_width_limit = 4096;

QString child(QString const& path, QLatin1StringView key)
{
    return child_field_path(path, QString(key));
}

// Stores an error where the caller asked for one.
struct Reporter {
    // May be null, in which case failures are still returned but their reason is dropped.
    Protocol_error* error;

    // Callers name T, as in fail<Result>, so that a refusal is a single return statement: it
    // records the reason and yields the empty optional of the function's own type.
    template <typename T = std::nullopt_t>
    std::optional<T> fail(Code code, QString field, QLatin1StringView message) const
    {
        if (error)
            *error = Protocol_error { code, std::move(field), QString(message) };
        return std::nullopt;
    }

    // Passes on an error another decoder has already built, keeping its code and field path. The
    // bare nullopt converts to whatever optional the caller returns.
    std::nullopt_t fail(Protocol_error const& failure) const
    {
        if (error)
            *error = failure;
        return std::nullopt;
    }
};

// Length of the CBOR head before a byte string: counts below 24 sit in the initial byte, larger
// ones follow it in 1, 2 or 4 bytes. A 300-byte frame needs 3 bytes of head, the largest compact
// frame of 98304 bytes needs 5.
qsizetype cbor_head_length(qsizetype count)
{
    if (count < 24)
        return 1;
    if (count < 256)
        return 2;
    if (count < 65536)
        return 3;
    return 5;
}

// The compact JSON of the payload with the binary payload it travels with.
qsizetype wire_size(QJsonObject const& payload, QByteArray const& frame_bytes)
{
    // The object is serialised again just to be measured, so the result depends on its compact
    // form and not on the spacing of the text it was parsed from. With 200 bytes of JSON and a
    // 300-byte frame the sum is 200 + 300 + 3 + 2 = 505; without a frame it is 200.
    qsizetype size = QJsonDocument(payload).toJson(QJsonDocument::Compact).size();
    if (!frame_bytes.isEmpty())
        size += frame_bytes.size() + cbor_head_length(frame_bytes.size()) + 2;
    return size;
}

// Finds the name by exact, case-sensitive comparison and casts its index to Enum, so the table
// order must follow the enum values. An unknown name gives nullopt.
template <typename Enum, std::size_t N>
std::optional<Enum> from_names(std::array<QLatin1StringView, N> const& names, QStringView name)
{
    for (std::size_t i = 0; i < N; ++i) {
        // Qt treats a null string and an empty one as equal, so without the isNull test an empty
        // name would match the unnamed entry for reason none.
        if (!names[i].isNull() && name == names[i])
            return static_cast<Enum>(i);
    }
    return std::nullopt;
}

// Accepts 0, not negotiated, and 1. The cast turns a negative version into a very large number, so
// -1 is refused by the same comparison.
bool unsupported(int version)
{
    return static_cast<unsigned>(version) >= 2;
}

// A font text that is valid UTF-16 and at most 256 UTF-8 bytes.
bool font_text_fits(QString const& text)
{
    // The limit counts encoded bytes, not characters: 85 characters of three bytes each make 255
    // and fit, 86 make 258 and do not. An empty text passes, which is how an empty font style is
    // allowed.
    kzr_terminal::terminal_canvas_utf8_size_t const size =
        kzr_terminal::terminal_canvas_text_utf8_size(text);
    return size.ok && size.size <= font_text_limit;
}

// Trimming only tests that something besides white space is there; the length is measured on the
// untrimmed text, which is also what gets stored and sent.
bool font_family_fits(QString const& family)
{
    return !family.trimmed().isEmpty() && font_text_fits(family);
}

// Refuses the string "1" and the value true. 1 and 1.0 are the same here, since the value is
// compared as a double.
bool is_json_number_one(QJsonValue const& value)
{
    return value.isDouble() && value.toDouble() == 1.0;
}

// The members a payload of `state` has besides its optional ones.
bool has_exact_members(QJsonObject const& payload, QString const& state, bool frame_state)
{
    using detail::has_exactly_members;
    // Works on a copy, so the payload keeps its optional members for the decoder to read later.
    // Whether those were negotiated has been settled before this call.
    if (frame_state) {
        QJsonObject required = payload;
        for (QLatin1StringView key : optional_members)
            required.remove(key);
        return has_exactly_members(required,
            { "capability"_L1, "session_id"_L1, "generation"_L1, "runtime_generation"_L1,
                "surface_id"_L1, "revision"_L1, "sizing_authority"_L1, "sizing_epoch"_L1,
                "logical_width"_L1, "logical_height"_L1, "font_family"_L1, "font_style"_L1,
                "font_weight"_L1, "font_italic"_L1, "restart_available"_L1, "state"_L1,
                "encoding"_L1 });
    }
    // A missing, non-string or unknown state ends here, so the decoder reports it as a wrong
    // member set and not as a separate state error.
    if (state != "unavailable"_L1)
        return false;
    QString const reason = payload.value("reason"_L1).toString();
    // An unavailable payload may omit its reason, which the decoder then reads as none. The check
    // uses contains because a reason that is not a string also gives empty text.
    if (!payload.contains("reason"_L1)) {
        return has_exactly_members(payload,
            { "capability"_L1, "session_id"_L1, "generation"_L1, "runtime_generation"_L1,
                "surface_id"_L1, "revision"_L1, "sizing_authority"_L1, "sizing_epoch"_L1,
                "logical_width"_L1, "logical_height"_L1, "font_family"_L1, "font_style"_L1,
                "font_weight"_L1, "font_italic"_L1, "restart_available"_L1, "state"_L1 });
    }
    // Only this reason carries the grid detail. All three numbers are then required, and with
    // another reason each of them is refused.
    if (reason == "grid_cell_budget_exceeded"_L1) {
        return has_exactly_members(payload,
            { "capability"_L1, "session_id"_L1, "generation"_L1, "runtime_generation"_L1,
                "surface_id"_L1, "revision"_L1, "sizing_authority"_L1, "sizing_epoch"_L1,
                "logical_width"_L1, "logical_height"_L1, "font_family"_L1, "font_style"_L1,
                "font_weight"_L1, "font_italic"_L1, "restart_available"_L1, "state"_L1, "reason"_L1,
                "rows"_L1, "columns"_L1, "cell_limit"_L1 });
    }
    return has_exactly_members(payload,
        { "capability"_L1, "session_id"_L1, "generation"_L1, "runtime_generation"_L1,
            "surface_id"_L1, "revision"_L1, "sizing_authority"_L1, "sizing_epoch"_L1,
            "logical_width"_L1, "logical_height"_L1, "font_family"_L1, "font_style"_L1,
            "font_weight"_L1, "font_italic"_L1, "restart_available"_L1, "state"_L1, "reason"_L1 });
}

// Identity, sizing and font, read as one group (see the decoder's precedence).
std::optional<Protocol_error> read_identity_group(QJsonObject const& payload, QString const& path,
    bool unavailable, Terminal_canvas_event_payload& result)
{
    // Reads the numeric members in nested steps that stop at the first failure, so this slot is
    // written at most once and holds the earliest one. It is returned last: a bad sizing authority
    // or font state is reported in preference to a bad counter. On failure `result` may be partly
    // filled and must be dropped, as the decoder does.
    Protocol_error first_failure;
    Protocol_error* const slot = &first_failure;
    bool counters = false;
    if (auto const v =
            read_canonical_decimal_counter(payload, "generation"_L1, path, false, slot)) {
        result.generation = *v;
        if (auto const r = read_canonical_decimal_counter(
                payload, "runtime_generation"_L1, path, false, slot)) {
            result.runtime_generation = *r;
            // Zero is a permitted surface only for an unavailable canvas; identity_is_valid
            // applies the same exception when encoding.
            if (auto const s = read_canonical_decimal_counter(
                    payload, "surface_id"_L1, path, unavailable, slot)) {
                result.surface_id = *s;
                if (auto const n =
                        read_canonical_decimal_counter(payload, "revision"_L1, path, false, slot)) {
                    result.revision = *n;
                    counters = true;
                }
            }
        }
    }

    QJsonValue const authority_value = payload.value("sizing_authority"_L1);
    // A value that is not a string becomes nullopt and is refused below as out of range; only an
    // absent member counts as missing.
    auto const authority = authority_value.isString()
        ? terminal_sizing_authority_from_wire(authority_value.toString())
        : std::nullopt;

    // Sizes are read only once all four counters are good, which keeps first_failure pointing at
    // the earliest problem.
    if (counters) {
        if (auto const epoch =
                read_canonical_decimal_counter(payload, "sizing_epoch"_L1, path, false, slot)) {
            result.sizing_epoch = *epoch;
            if (auto const width =
                    read_json_integer(payload, "logical_width"_L1, path, 13, 4096, slot)) {
                result.logical_width = static_cast<std::int32_t>(*width);
                if (auto const height =
                        read_json_integer(payload, "logical_height"_L1, path, 1, 4096, slot)) {
                    result.logical_height = static_cast<std::int32_t>(*height);
                    if (auto const weight =
                            read_json_integer(payload, "font_weight"_L1, path, 1, 1000, slot))
                        result.font_weight = static_cast<std::int32_t>(*weight);
                }
            }
        }
    }

    QJsonValue const family = payload.value("font_family"_L1);
    QJsonValue const style = payload.value("font_style"_L1);
    QJsonValue const italic = payload.value("font_italic"_L1);
    QJsonValue const restart = payload.value("restart_available"_L1);
    // Family, style, italic and restart_available are judged together, so a wrong type in one of
    // the four is reported under the font_family path.
    bool const font_state = family.isString() && font_family_fits(family.toString())
        && style.isString() && font_text_fits(style.toString()) && italic.isBool()
        && restart.isBool();

    if (!authority) {
        return Protocol_error { authority_value.isUndefined() ? Code::missing_field
                                                              : Code::field_out_of_range,
            child(path, "sizing_authority"_L1), u"terminal sizing authority is unsupported"_s };
    }
    if (!font_state) {
        return Protocol_error { Code::invalid_message, child(path, "font_family"_L1),
            u"terminal canvas font state is invalid"_s };
    }
    // Everything that could fail has been evaluated by now, so the fields below are assigned only
    // from values already checked.
    if (!first_failure.ok())
        return first_failure;
    result.sizing_authority = *authority;
    result.font_family = family.toString();
    result.font_style = style.toString();
    result.font_italic = italic.toBool();
    result.restart_available = restart.toBool();
    return std::nullopt;
}

// The encoder's counterpart of read_identity_group, with the same ranges on the struct fields. It
// also keeps the later writes in bounds: sizing_authority must not exceed 2 because it is used to
// index sizing_authority_names.
bool identity_is_valid(Terminal_canvas_event_payload const& payload)
{
    return is_canonical_identity(payload.session_id) && payload.generation != 0
        && payload.runtime_generation != 0 && payload.revision != 0 && payload.sizing_epoch != 0
        && (payload.surface_id != 0 || !payload.available)
        && static_cast<std::uint32_t>(payload.sizing_authority) <= 2 && payload.logical_width >= 13
        && payload.logical_width <= 4096 && payload.logical_height >= 1
        && payload.logical_height <= 4096 && font_family_fits(payload.font_family)
        && font_text_fits(payload.font_style) && payload.font_weight >= 1
        && payload.font_weight <= 1000;
}

// Requires a grid that really is over the budget, without forming a product that could overflow.
// For 200 rows by 164 columns, 32768 / 164 is 199 and 200 > 199, so it holds (32800 cells). For
// 128 by 256 the quotient is 128 and the test fails, as that grid fits exactly. The columns > 0
// test must come first, since it guards the division.
bool grid_detail_is_valid(std::int64_t rows, std::int64_t columns, std::int64_t cell_limit)
{
    return rows > 0 && columns > 0 && cell_limit == grid_cell_budget
        && rows > grid_cell_budget / columns;
}

} // namespace

// Has exactly the two members the decoder demands of a capability object.
QJsonObject terminal_canvas_capability_envelope(int version)
{
    return QJsonObject { { "name"_L1, canvas_capability_name }, { "version"_L1, version } };
}

// Counters travel as strings because a JSON number held as a double cannot represent each integer
// above 2^53. On success `error` is left as it was, so clearing it is up to the caller.
std::optional<std::uint64_t> read_canonical_decimal_counter(QJsonObject const& payload,
    QLatin1StringView key, QString const& path, bool zero_allowed, Protocol_error* error)
{
    Reporter const report { error };
    QString const field = child(path, key);
    QJsonValue const value = payload.value(key);
    if (!value.isString()) {
        return report.fail<std::uint64_t>(
            value.isUndefined() ? Code::missing_field : Code::invalid_field_type, field,
            "counter must be a canonical decimal string"_L1);
    }
    QString const text = value.toString();
    // A lone "0" passes this test and is then subject to zero_allowed; "007" is refused, so each
    // number has one spelling.
    if (text.isEmpty() || (text.size() > 1 && text.front() == u'0'))
        return report.fail<std::uint64_t>(
            Code::invalid_decimal_sequence, field, "counter must use canonical decimal digits"_L1);
    // Signs, spaces and digits of other scripts are refused here, which leaves the parse below to
    // fail only on size.
    for (QChar const c : text) {
        if (c < u'0' || c > u'9')
            return report.fail<std::uint64_t>(
                Code::invalid_decimal_sequence, field, "counter must use ASCII decimal digits"_L1);
    }
    // Text made of digits alone can still be too large: 18446744073709551616 is one more than 64
    // bits can hold and is reported as out of range, as is a zero where none is allowed.
    std::optional<std::uint64_t> const counter = parse_canonical_decimal(text);
    if (!counter || (*counter == 0 && !zero_allowed))
        return report.fail<std::uint64_t>(
            Code::field_out_of_range, field, "counter is outside its permitted range"_L1);
    return counter;
}

// Both bounds are inclusive. JSON does not tell 80 from 80.0, so either is accepted while 80.5 is
// refused. Like the counter reader it leaves `error` alone on success.
std::optional<std::int64_t> read_json_integer(QJsonObject const& payload, QLatin1StringView key,
    QString const& path, std::int64_t minimum, std::int64_t maximum, Protocol_error* error)
{
    Reporter const report { error };
    QString const field = child(path, key);
    QJsonValue const value = payload.value(key);
    if (!value.isDouble()) {
        return report.fail<std::int64_t>(
            value.isUndefined() ? Code::missing_field : Code::invalid_field_type, field,
            "field must be a JSON integer"_L1);
    }
    double const number = value.toDouble();
    // The range is checked on the double before the cast, because converting an out-of-range
    // double to an integer is undefined in C++. The bounds passed in here fit in 32 bits and
    // convert to double exactly; bounds beyond 2^53 could be rounded.
    if (!std::isfinite(number) || std::trunc(number) != number
        || number < static_cast<double>(minimum) || number > static_cast<double>(maximum))
        return report.fail<std::int64_t>(
            Code::field_out_of_range, field, "integer is outside its permitted range"_L1);
    return static_cast<std::int64_t>(number);
}

std::optional<Terminal_sizing_authority> terminal_sizing_authority_from_wire(QStringView name)
{
    return from_names<Terminal_sizing_authority>(sizing_authority_names, name);
}

// Reason none cannot come from here, since its table entry is skipped; a payload expresses it by
// having no reason member.
std::optional<Terminal_canvas_unavailable_reason> terminal_canvas_unavailable_reason_from_wire(
    QStringView name)
{
    return from_names<Terminal_canvas_unavailable_reason>(unavailable_reason_names, name);
}

QJsonObject encode_terminal_canvas_content_extent(Terminal_canvas_content_extent const& extent)
{
    // Any active_buffer other than 1 is written as "primary", which also keeps the table index in
    // range.
    return QJsonObject {
        { "version"_L1, extent.record_version },
        { "active_buffer"_L1, buffer_names[extent.active_buffer == 1 ? 1 : 0] },
        { "content_bottom_row_exclusive"_L1, extent.content_bottom_row_exclusive },
        { "scrollback_rows"_L1, extent.scrollback_rows },
        // Read back as a signed 32-bit integer.
        { "offset_from_tail"_L1, static_cast<std::int32_t>(extent.offset_from_tail) },
    };
}

// `path` is the payload's own path; the member name is appended here, so callers must not add it.
// The color reference decoder differs in that it is handed the finished path.
std::optional<Terminal_canvas_content_extent> decode_terminal_canvas_content_extent(
    QJsonValue const& value, QString const& path, Protocol_error* error)
{
    Reporter const report { error };
    QString const extent_path = child(path, "content_extent"_L1);
    if (!value.isObject())
        return report.fail<Terminal_canvas_content_extent>(Code::invalid_field_type, extent_path,
            "terminal canvas content extent must be an object"_L1);
    QJsonObject const object = value.toObject();
    auto const version =
        read_json_integer(object, "version"_L1, extent_path, 1, capability_version_limit, error);
    if (!version)
        return std::nullopt;
    Terminal_canvas_content_extent extent;
    extent.record_version = static_cast<std::uint16_t>(*version);
    // A record of another version is accepted without looking at its other members. It keeps its
    // version number and gets neutral values: one content row, no scrollback, no offset, primary
    // buffer. A record of version 7 with unfamiliar members therefore does not cost the whole
    // frame.
    if (*version != 2) {
        extent.content_bottom_row_exclusive = 1;
        extent.scrollback_rows = 0;
        extent.offset_from_tail = 0;
        extent.active_buffer = 0;
        if (error)
            *error = {};
        return extent;
    }
    if (!detail::has_exactly_members(object,
            { "version"_L1, "active_buffer"_L1, "content_bottom_row_exclusive"_L1,
                "scrollback_rows"_L1, "offset_from_tail"_L1 }))
        return report.fail<Terminal_canvas_content_extent>(Code::invalid_message, extent_path,
            "terminal canvas content extent members are not exact"_L1);
    QJsonValue const buffer = object.value("active_buffer"_L1);
    // The index found in buffer_names is the stored value, so this gives 0 or 1. A value that is
    // not a string is reported like an unknown buffer name.
    auto const active = buffer.isString()
        ? from_names<std::uint8_t>(buffer_names, buffer.toString())
        : std::nullopt;
    if (!active)
        return report.fail<Terminal_canvas_content_extent>(Code::field_out_of_range,
            child(extent_path, "active_buffer"_L1), "terminal canvas buffer is unsupported"_L1);
    extent.active_buffer = *active;
    // Only the 32-bit range is enforced here, so that the casts below are exact. Whether the
    // numbers make sense for the frame is decided later by the coherence check.
    constexpr std::int64_t low = std::numeric_limits<std::int32_t>::min();
    constexpr std::int64_t high = std::numeric_limits<std::int32_t>::max();
    auto const bottom =
        read_json_integer(object, "content_bottom_row_exclusive"_L1, extent_path, low, high, error);
    if (!bottom)
        return std::nullopt;
    auto const scrollback =
        read_json_integer(object, "scrollback_rows"_L1, extent_path, low, high, error);
    if (!scrollback)
        return std::nullopt;
    auto const offset =
        read_json_integer(object, "offset_from_tail"_L1, extent_path, low, high, error);
    if (!offset)
        return std::nullopt;
    extent.content_bottom_row_exclusive = static_cast<std::int32_t>(*bottom);
    extent.scrollback_rows = static_cast<std::int32_t>(*scrollback);
    // A negative offset wraps to a value the coherence rules refuse.
    extent.offset_from_tail = static_cast<std::uint32_t>(static_cast<std::int32_t>(*offset));
    // Clears whatever an earlier call left behind, so a caller may reuse one error object.
    if (error)
        *error = {};
    return extent;
}

QJsonObject encode_terminal_canvas_viewport_geometry(
    Terminal_canvas_viewport_geometry const& geometry)
{
    return QJsonObject { { "version"_L1, geometry.version },
        { "reserved_right_width"_L1, geometry.reserved_right_width } };
}

// Takes the payload's path and appends the member name, like the content extent decoder.
std::optional<Terminal_canvas_viewport_geometry> decode_terminal_canvas_viewport_geometry(
    QJsonValue const& value, QString const& path, Protocol_error* error)
{
    Reporter const report { error };
    QString const geometry_path = child(path, "viewport_geometry"_L1);
    if (!value.isObject())
        return report.fail<Terminal_canvas_viewport_geometry>(Code::invalid_field_type,
            geometry_path, "terminal canvas viewport geometry must be an object"_L1);
    QJsonObject const object = value.toObject();
    auto const version =
        read_json_integer(object, "version"_L1, geometry_path, 1, capability_version_limit, error);
    if (!version)
        return std::nullopt;
    Terminal_canvas_viewport_geometry geometry;
    geometry.version = static_cast<std::uint16_t>(*version);
    geometry.reserved_right_width = 0;
    // For a later version the width stays 0 and the remaining members are not examined, yet the
    // version number is kept in the result.
    if (*version == 1) {
        QString const width_path = child(geometry_path, "reserved_right_width"_L1);
        QJsonValue const width = object.value("reserved_right_width"_L1);
        if (!width.isDouble())
            return report.fail<Terminal_canvas_viewport_geometry>(
                width.isUndefined() ? Code::missing_field : Code::invalid_field_type, width_path,
                "field must be a JSON number"_L1);
        double const number = width.toDouble();
        if (!std::isfinite(number) || number < 0 || number > reserved_width_limit)
            return report.fail<Terminal_canvas_viewport_geometry>(
                Code::field_out_of_range, width_path, "number is outside its permitted range"_L1);
        // Both known members have been found at this point, so a size other than 2 means there is
        // an extra one.
        if (object.size() != 2)
            return report.fail<Terminal_canvas_viewport_geometry>(Code::invalid_message,
                geometry_path, "terminal canvas viewport geometry is invalid"_L1);
        geometry.reserved_right_width = number;
    }
    if (error)
        *error = {};
    return geometry;
}

// The order of the checks decides which error a payload with several problems gets: size,
// negotiated versions, capability, state and reason, members that were not negotiated, wide
// styles, exact member set, identity, and then the part that belongs to the state. The version
// arguments are the negotiated ones, 0 meaning that a feature is off. A result is returned only
// when all checks pass, and only then is `error` cleared.
std::optional<Terminal_canvas_event_payload> decode_terminal_canvas_event_payload(
    QJsonObject const& payload, QByteArray const& frame_bytes, int canvas_version,
    int content_extent_version, int color_references_version, int viewport_geometry_version,
    Protocol_error* error, QString const& path, int wide_styles_version, int presentation_version)
{
    Reporter const report { error };
    using Result = Terminal_canvas_event_payload;

    // Done first, so an oversized payload is refused before its members or its frame are decoded.
    if (wire_size(payload, frame_bytes) > k_terminal_canvas_payload_max_bytes)
        return report.fail<Result>(
            Code::message_too_large, path, "terminal canvas exceeds its wire byte bound"_L1);

    if (unsupported(color_references_version))
        return report.fail<Result>(Code::unknown_capability, child(path, "color_references"_L1),
            "terminal canvas color framing is unsupported"_L1);
    if (unsupported(viewport_geometry_version))
        return report.fail<Result>(Code::unknown_capability, child(path, "viewport_geometry"_L1),
            "terminal canvas viewport geometry framing is unsupported"_L1);
    if (unsupported(content_extent_version))
        return report.fail<Result>(Code::unknown_capability, child(path, "content_extent"_L1),
            "terminal canvas extent framing is unsupported"_L1);
    if (unsupported(wide_styles_version))
        return report.fail<Result>(Code::unknown_capability, child(path, "wide_styles"_L1),
            "terminal canvas wide styles are unsupported"_L1);

    QString const capability_path = child(path, "capability"_L1);
    QJsonValue const capability = payload.value("capability"_L1);
    Capability_envelope_header_result const header =
        decode_capability_envelope_header(capability, capability_path);
    if (!header.header)
        return report.fail(header.error);
    // The size test admits no third member in the capability object. The version in the payload
    // and the negotiated one must each equal the supported version.
    if (capability.toObject().size() != 2 || header.header->name != canvas_capability_name
        || header.header->version != k_terminal_canvas_capability_version
        || canvas_version != k_terminal_canvas_capability_version)
        return report.fail<Result>(Code::unknown_capability, capability_path,
            "terminal canvas capability is unsupported"_L1);

    QJsonValue const state_value = payload.value("state"_L1);
    // A state that is not a string turns into empty text; both flags are then false and
    // has_exact_members refuses the payload.
    QString const state = state_value.isString() ? state_value.toString() : QString();
    bool const frame_state = state == "frame"_L1;
    bool const unavailable = state == "unavailable"_L1;
    // Stays empty when the reason is absent, which is valid and becomes none further down. A
    // reason that is present but unknown is refused at once.
    std::optional<Terminal_canvas_unavailable_reason> reason;
    if (unavailable && payload.contains("reason"_L1)) {
        QJsonValue const reason_value = payload.value("reason"_L1);
        reason = reason_value.isString()
            ? terminal_canvas_unavailable_reason_from_wire(reason_value.toString())
            : std::nullopt;
        if (!reason)
            return report.fail<Result>(Code::field_out_of_range, child(path, "reason"_L1),
                "terminal canvas unavailable reason is unsupported"_L1);
    }

    // These four tests precede the member-set check so that the error names the feature that was
    // not negotiated. They apply to both states.
    if (payload.contains("content_extent"_L1) && content_extent_version == 0)
        return report.fail<Result>(Code::unknown_capability, child(path, "content_extent"_L1),
            "terminal canvas extent framing was not negotiated"_L1);
    if (payload.contains("color_references"_L1) && color_references_version == 0)
        return report.fail<Result>(Code::unknown_capability, child(path, "color_references"_L1),
            "terminal canvas color references were not negotiated"_L1);
    if (payload.contains("viewport_geometry"_L1) && viewport_geometry_version == 0)
        return report.fail<Result>(Code::unknown_capability, child(path, "viewport_geometry"_L1),
            "terminal canvas viewport geometry framing was not negotiated"_L1);
    if (payload.contains("wide_styles"_L1) && wide_styles_version == 0)
        return report.fail<Result>(Code::unknown_capability, child(path, "wide_styles"_L1),
            "terminal canvas wide styles were not negotiated"_L1);

    // Must be known before the frame is read: when set, it makes the frame decoder expect wide
    // styles and supplies the references for them.
    std::optional<Terminal_canvas_color_references> wide_references;
    if (payload.contains("wide_styles"_L1)) {
        QString const wide_path = child(path, "wide_styles"_L1);
        QJsonValue const wide = payload.value("wide_styles"_L1);
        QJsonObject const wide_object = wide.toObject();
        // With wide styles the references live inside this object, so a second set beside it is
        // refused. The isObject test comes first because toObject gives an empty object for other
        // types.
        if (!wide.isObject()
            || !detail::has_exactly_members(wide_object, { "version"_L1, "color_references"_L1 })
            || !is_json_number_one(wide_object.value("version"_L1))
            || payload.contains("color_references"_L1))
            return report.fail<Result>(
                Code::invalid_message, wide_path, "terminal canvas wide styles are invalid"_L1);
        QString const references_path = child(wide_path, "color_references"_L1);
        Protocol_error references_error;
        wide_references =
            decode_terminal_canvas_color_references(wide_object.value("color_references"_L1),
                references_path, &references_error, wide_style_limit);
        if (!wide_references)
            return report.fail(references_error);
        // Decoding without an error is not enough here: wide styles also need the references to be
        // of version 1.
        if (wide_references->version != 1)
            return report.fail<Result>(Code::invalid_message, references_path,
                "wide terminal canvas requires known color references"_L1);
    }

    // Runs after the more specific checks above, whose errors say more than this general one. The
    // reads below may then rely on the required members being present, though not on their types.
    if (!has_exact_members(payload, state, frame_state))
        return report.fail<Result>(
            Code::invalid_message, path, "terminal canvas payload members are not exact"_L1);

    Result result;
    QJsonValue const session_id = payload.value("session_id"_L1);
    if (!session_id.isString() || !is_canonical_identity(session_id.toString()))
        return report.fail<Result>(Code::field_out_of_range, child(path, "session_id"_L1),
            "session_id must be a canonical identity"_L1);
    result.session_id = session_id.toString();

    // A failure may leave `result` half filled, which is harmless because it is a local that is
    // never returned in that case.
    if (std::optional<Protocol_error> const failure =
            read_identity_group(payload, path, unavailable, result))
        return report.fail(*failure);

    if (unavailable) {
        if (!frame_bytes.isEmpty())
            return report.fail<Result>(Code::invalid_message, child(path, "frame"_L1),
                "an unavailable terminal canvas cannot carry a frame"_L1);
        result.available = false;
        // A payload without a reason is accepted and recorded as none.
        result.unavailable_reason = reason.value_or(Terminal_canvas_unavailable_reason::none);
        if (result.unavailable_reason
            == Terminal_canvas_unavailable_reason::grid_cell_budget_exceeded) {
            // Rows and columns may each reach 32768, but together they must exceed the budget: 1
            // by 32768 is refused because it fits, 2 by 32768 is accepted.
            auto const rows = read_json_integer(payload, "rows"_L1, path, 1, 32768, error);
            if (!rows)
                return std::nullopt;
            auto const columns = read_json_integer(payload, "columns"_L1, path, 1, 32768, error);
            if (!columns)
                return std::nullopt;
            auto const cell_limit =
                read_json_integer(payload, "cell_limit"_L1, path, 1, 32768, error);
            if (!cell_limit)
                return std::nullopt;
            if (!grid_detail_is_valid(*rows, *columns, *cell_limit))
                return report.fail<Result>(Code::field_out_of_range, child(path, "reason"_L1),
                    "terminal canvas resource-limit detail is invalid"_L1);
            result.limit_rows = static_cast<std::int32_t>(*rows);
            result.limit_columns = static_cast<std::int32_t>(*columns);
            result.cell_limit = static_cast<std::int32_t>(*cell_limit);
        }
        if (error)
            *error = {};
        return result;
    }

    QJsonValue const encoding = payload.value("encoding"_L1);
    if (!encoding.isString() || encoding.toString() != frame_encoding || frame_bytes.isEmpty()
        || frame_bytes.size() > k_compact_frame_max_bytes)
        return report.fail<Result>(Code::invalid_message, child(path, "frame"_L1),
            "compact frame encoding or binary size is invalid"_L1);
    // The frame decoder requires a non-null error, while ours may be null, so it gets a local one
    // that is passed on afterwards.
    Protocol_error frame_error;
    std::optional<Terminal_canvas_frame> frame = decode_compact_terminal_canvas_frame(
        frame_bytes, &frame_error, child(path, "frame"_L1), wide_references);
    if (!frame)
        return report.fail(frame_error);

    Protocol_error member_error;
    // Cannot occur together with wide styles, which were refused above in that combination, so
    // this never replaces references that belong to a wide frame.
    if (payload.contains("color_references"_L1)) {
        frame->color_references =
            decode_terminal_canvas_color_references(payload.value("color_references"_L1),
                child(path, "color_references"_L1), &member_error, narrow_style_limit);
        if (!frame->color_references)
            return report.fail(member_error);
    }
    // The extent and geometry decoders receive the bare payload path because they append their own
    // member names.
    if (payload.contains("content_extent"_L1)) {
        frame->content_extent = decode_terminal_canvas_content_extent(
            payload.value("content_extent"_L1), path, &member_error);
        if (!frame->content_extent)
            return report.fail(member_error);
    }
    if (payload.contains("viewport_geometry"_L1)) {
        frame->viewport_geometry = decode_terminal_canvas_viewport_geometry(
            payload.value("viewport_geometry"_L1), path, &member_error);
        if (!frame->viewport_geometry)
            return report.fail(member_error);
    }
    // With any other negotiated version a presentation member is ignored, not refused: the
    // member-set check lets it through as optional and it is not decoded.
    if (payload.contains("presentation"_L1) && presentation_version == 1) {
        terminal_presentation::Decoded_presentation decoded =
            terminal_presentation::decode(payload.value("presentation"_L1));
        if (!decoded.acceptable)
            return report.fail<Result>(Code::invalid_message, child(path, "presentation"_L1),
                "terminal canvas presentation is invalid"_L1);
        frame->presentation = decoded.presentation;
    }
    // Has to follow the assignments above, since it judges the frame together with its optional
    // members. It is also what catches a negative extent offset that was wrapped to a large
    // unsigned value.
    if (Protocol_error const coherence = validate_terminal_canvas_frame_coherence(*frame, path);
        !coherence.ok())
        return report.fail(coherence);

    result.frame = std::move(*frame);
    result.available = true;
    if (error)
        *error = {};
    return result;
}

// Failure is signalled by an empty object; a successful one has at least its identity members. The
// object and `frame_bytes` belong together and must be sent as a pair.
QJsonObject encode_terminal_canvas_event_payload(Terminal_canvas_event_payload const& payload,
    QByteArray& frame_bytes, int canvas_version, int content_extent_version,
    int color_references_version, int viewport_geometry_version, Protocol_error* error,
    int wide_styles_version, int presentation_version)
{
    // Cleared before any check, so a failed call cannot leave the bytes of an earlier frame in the
    // caller's buffer.
    frame_bytes.clear();
    auto const fail = [error](Code code, QLatin1StringView field, QLatin1StringView message) {
        if (error)
            *error = Protocol_error { code, QString(field), QString(message) };
        return QJsonObject();
    };
    using Reason = Terminal_canvas_unavailable_reason;

    if (canvas_version != k_terminal_canvas_capability_version)
        return fail(Code::unknown_capability, "payload.capability"_L1,
            "terminal canvas capability is unsupported"_L1);
    if (unsupported(color_references_version))
        return fail(Code::unknown_capability, "payload.color_references"_L1,
            "terminal canvas color framing is unsupported"_L1);
    if (unsupported(viewport_geometry_version))
        return fail(Code::unknown_capability, "payload.viewport_geometry"_L1,
            "terminal canvas viewport geometry framing is unsupported"_L1);
    if (unsupported(wide_styles_version))
        return fail(Code::unknown_capability, "payload.wide_styles"_L1,
            "terminal canvas wide styles are unsupported"_L1);
    // A wide frame is refused when the peer did not negotiate wide styles; there is no fallback to
    // a narrower form. An unavailable payload skips this, as it carries no frame.
    if (payload.available && payload.frame.wide_styles && wide_styles_version == 0)
        return fail(Code::collection_limit_exceeded, "payload.wide_styles"_L1,
            "terminal canvas wide styles were not negotiated"_L1);
    if (unsupported(content_extent_version))
        return fail(Code::unknown_capability, "payload.content_extent"_L1,
            "terminal canvas extent framing is unsupported"_L1);

    // Protects the code below, which indexes sizing_authority_names without a further test.
    if (!identity_is_valid(payload))
        return fail(Code::field_out_of_range, "payload"_L1,
            "terminal canvas authority identity is invalid"_L1);

    if (payload.available) {
        if (payload.unavailable_reason != Reason::none || payload.limit_rows != 0
            || payload.limit_columns != 0 || payload.cell_limit != 0)
            return fail(Code::invalid_message, "payload"_L1,
                "an available terminal canvas cannot carry unavailable detail"_L1);
        // encode_compact_terminal_canvas_frame relies on a validated frame and checks nothing
        // itself, so this call must stay ahead of it.
        Protocol_error invalid = validate_terminal_canvas_frame(payload.frame, u"payload.frame"_s);
        if (!invalid.ok()) {
            // The content extent travels as a payload member, not inside the frame.
            QString const frame_extent = u"payload.frame.content_extent"_s;
            // Rewrites only the prefix: payload.frame.content_extent.version becomes
            // payload.content_extent.version, the place where the receiver sees the member.
            if (invalid.field.startsWith(frame_extent))
                invalid.field.replace(0, frame_extent.size(), u"payload.content_extent"_s);
            if (error)
                *error = invalid;
            return {};
        }
    } else {
        // The frame would not be written in this state, so content in it is refused instead of
        // being silently lost.
        if (!(payload.frame == Terminal_canvas_frame {}))
            return fail(Code::invalid_message, "payload.frame"_L1,
                "an unavailable terminal canvas cannot carry a frame"_L1);
        // The budget reason needs a grid that exceeds the budget; the others need all three detail
        // fields at zero. The bound of 3 is the last index of unavailable_reason_names, which is
        // read further down.
        if (payload.unavailable_reason == Reason::grid_cell_budget_exceeded) {
            if (!grid_detail_is_valid(
                    payload.limit_rows, payload.limit_columns, payload.cell_limit))
                return fail(Code::field_out_of_range, "payload.unavailable_reason"_L1,
                    "terminal canvas resource-limit detail is invalid"_L1);
        } else if (static_cast<std::uint32_t>(payload.unavailable_reason) > 3
            || payload.limit_rows != 0 || payload.limit_columns != 0 || payload.cell_limit != 0) {
            return fail(Code::invalid_message, "payload"_L1,
                "terminal canvas unavailable detail is incomplete"_L1);
        }
    }

    // Members shared by both states. Counters are written as decimal strings, and QString::number
    // adds no leading zeros, which matches what read_canonical_decimal_counter accepts. Sizes and
    // font weight stay JSON numbers, as read_json_integer expects.
    QJsonObject object {
        { "capability"_L1,
            terminal_canvas_capability_envelope(k_terminal_canvas_capability_version) },
        { "session_id"_L1, payload.session_id },
        { "generation"_L1, QString::number(payload.generation) },
        { "runtime_generation"_L1, QString::number(payload.runtime_generation) },
        { "surface_id"_L1, QString::number(payload.surface_id) },
        { "revision"_L1, QString::number(payload.revision) },
        { "sizing_authority"_L1,
            sizing_authority_names[static_cast<std::size_t>(payload.sizing_authority)] },
        { "sizing_epoch"_L1, QString::number(payload.sizing_epoch) },
        { "logical_width"_L1, payload.logical_width },
        { "logical_height"_L1, payload.logical_height },
        { "font_family"_L1, payload.font_family },
        { "font_style"_L1, payload.font_style },
        { "font_weight"_L1, payload.font_weight },
        { "font_italic"_L1, payload.font_italic },
        { "restart_available"_L1, payload.restart_available },
    };

    // Stays empty for an unavailable canvas, so wire_size counts the JSON alone and the caller
    // gets no frame bytes.
    QByteArray compact;
    if (payload.available) {
        Terminal_canvas_frame const& frame = payload.frame;
        compact = encode_compact_terminal_canvas_frame(frame);
        if (compact.isEmpty() || compact.size() > k_compact_frame_max_bytes)
            return fail(Code::message_too_large, "payload.frame"_L1,
                "terminal canvas compact frame exceeds its binary bound"_L1);
        object.insert("state"_L1, "frame"_L1);
        object.insert("encoding"_L1, frame_encoding);
        // Wide references are written whatever color_references_version says, because the frame
        // cannot be decoded without them. The dereference needs color_references to be set
        // whenever wide_styles is.
        if (frame.wide_styles) {
            object.insert("wide_styles"_L1,
                QJsonObject { { "version"_L1, *frame.wide_styles },
                    { "color_references"_L1,
                        encode_terminal_canvas_color_references(*frame.color_references) } });
        } else if (color_references_version == 1 && frame.color_references) {
            object.insert("color_references"_L1,
                encode_terminal_canvas_color_references(*frame.color_references));
        }
        if (content_extent_version == 1) {
            if (frame.content_extent)
                object.insert("content_extent"_L1,
                    encode_terminal_canvas_content_extent(*frame.content_extent));
            // Nested under the extent version: a presentation is sent only if both versions are 1,
            // though the frame itself need not have an extent. An empty encoding is left out.
            if (presentation_version == 1 && frame.presentation) {
                QJsonObject const presentation = terminal_presentation::encode(*frame.presentation);
                if (!presentation.isEmpty())
                    object.insert("presentation"_L1, presentation);
            }
        }
        if (viewport_geometry_version == 1 && frame.viewport_geometry)
            object.insert("viewport_geometry"_L1,
                encode_terminal_canvas_viewport_geometry(*frame.viewport_geometry));
    } else {
        object.insert("state"_L1, "unavailable"_L1);
        // Reason none has no wire name, so the member is omitted and the decoder restores none
        // from its absence.
        if (payload.unavailable_reason != Reason::none)
            object.insert("reason"_L1,
                unavailable_reason_names[static_cast<std::size_t>(payload.unavailable_reason)]);
        // These three members go with this reason alone, matching the sets in has_exact_members.
        if (payload.unavailable_reason == Reason::grid_cell_budget_exceeded) {
            object.insert("rows"_L1, payload.limit_rows);
            object.insert("columns"_L1, payload.limit_columns);
            object.insert("cell_limit"_L1, payload.cell_limit);
        }
    }

    if (wire_size(object, compact) > k_terminal_canvas_payload_max_bytes) {
        // The palette references and the reserved width are what the phone can do without.
        object.remove("color_references"_L1);
        object.remove("viewport_geometry"_L1);
        if (wire_size(object, compact) > k_terminal_canvas_payload_max_bytes)
            return fail(Code::message_too_large, "payload"_L1,
                "terminal canvas exceeds its wire byte bound"_L1);
    }
    // Handed over only after the last check that can fail, so the caller sees frame bytes only
    // next to a complete object.
    frame_bytes = compact;
    if (error)
        *error = {};
    return object;
}

} // namespace corvantic::companion
