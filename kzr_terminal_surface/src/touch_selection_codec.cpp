/*
 * Converts touch selection requests, results and selection frames to JSON objects and back.
 * Decoders return nothing on a wrong type, an out-of-range value or an unexpected member count,
 * except that a presentation of another version is accepted unread. The top-level encoders return
 * an empty object when the action or status has no name or a frame is too large, so callers must
 * check for that. Request and frame decoding reads the source first, because its column count
 * bounds later fields. Encoders and decoders share key names, array positions and member counts,
 * which have to change together.
 */
#include "kzr_terminal/touch_selection_codec.h"

#include <QJsonArray>
#include <QJsonDocument>

#include <cmath>
#include <limits>

namespace kzr_terminal::touch_selection_codec {

namespace {

using Action = Terminal_touch_selection_action;
using Status = Terminal_touch_selection_status;

// Decoders compare these strings exactly, so changing one makes markers written with the old text
// unreadable.
constexpr QStringView k_word_query_presence = u"terminal.selection.word_query";
constexpr QStringView k_presentation_presence = u"terminal.selection.presentation";

// A JSON number (never a string) that is finite, integral and inside [low, high].
std::optional<std::int64_t> integer(const QJsonValue& value, std::int64_t low, std::int64_t high)
{
    // A missing member arrives as an undefined value and is turned away here too, so callers need
    // no separate presence test.
    if (!value.isDouble())
        return std::nullopt;
    const double number = value.toDouble();
    // 3.0 passes and 2.5 does not.
    if (!std::isfinite(number) || std::trunc(number) != number)
        return std::nullopt;
    // The largest bound passed in this code is 4294967295, far below 2^53, so converting the
    // limits to double loses nothing. If low is above high, no number passes, which decode_spans
    // relies on once its rows are used up.
    if (number < static_cast<double>(low) || number > static_cast<double>(high))
        return std::nullopt;
    return static_cast<std::int64_t>(number);
}

std::optional<int> int_member(const QJsonObject& object, QStringView key, int low, int high)
{
    const std::optional<std::int64_t> value = integer(object.value(key), low, high);
    if (!value)
        return std::nullopt;
    // Cannot overflow, because both bounds were given as int.
    return static_cast<int>(*value);
}

QString counter_text(std::uint64_t value)
{
    // Written as text because a double holds whole numbers exactly only up to 2^53:
    // 9007199254740993 would come back as 9007199254740992. The counter function reads this form.
    return QString::number(value);
}

qsizetype compact_size(const QJsonObject& object)
{
    // Counts the bytes of the compact form by serializing the whole object, so each call costs a
    // full encoding.
    return QJsonDocument(object).toJson(QJsonDocument::Compact).size();
}

// The UTF-8 size of a text that is valid Unicode, else nothing.
std::optional<std::int64_t> valid_utf8_size(QStringView text)
{
    const terminal_canvas_utf8_size_t size = terminal_canvas_text_utf8_size(text);
    if (!size.ok)
        return std::nullopt;
    return size.size;
}

// Whether a result text survives UTF-8 conversion unchanged and within its bound.
bool result_text_fits(const QString& text)
{
    // A lone surrogate has no UTF-8 form and is replaced during conversion, so the text read back
    // differs and the check fails. The limit is in bytes, and text of exactly that size still
    // fits.
    const QByteArray utf8 = text.toUtf8();
    return utf8.size() <= k_max_result_text_utf8_bytes && QString::fromUtf8(utf8) == text;
}

QJsonArray encode_triple(int a, int b, int c)
{
    return QJsonArray { a, b, c };
}

std::optional<terminal_canvas_selection_endpoint_t> decode_endpoint(
    const QJsonValue& value, int rows, int columns)
{
    if (!value.isArray())
        return std::nullopt;
    const QJsonArray array = value.toArray();
    // The third element decides which limits apply to the other two, so its type is checked first.
    if (array.size() != 3 || !array.at(2).isBool())
        return std::nullopt;
    terminal_canvas_selection_endpoint_t endpoint;
    endpoint.present = array.at(2).toBool();
    // A present endpoint must lie inside the frame: with 24 rows, 0 to 23. An absent one may lie
    // outside it, before or after, within a fixed range.
    const std::optional<std::int64_t> row = endpoint.present
        ? integer(array.at(0), 0, std::int64_t { rows } - 1)
        : integer(array.at(0), -32768, 32768);
    // The column may equal the column count, which is the position just after the last cell; in an
    // 80-column grid, 80 is accepted.
    const std::optional<std::int64_t> column =
        endpoint.present ? integer(array.at(1), 0, columns) : integer(array.at(1), -32768, 32768);
    if (!row || !column)
        return std::nullopt;
    endpoint.row = static_cast<int>(*row);
    endpoint.column = static_cast<int>(*column);
    return endpoint;
}

std::optional<std::vector<terminal_canvas_selection_span_t>> decode_spans(
    const QJsonArray& array, int rows, int columns)
{
    // Each span needs a row of its own, so more spans than rows can never be valid. The check also
    // bounds the reservation below.
    if (array.size() > rows)
        return std::nullopt;
    std::vector<terminal_canvas_selection_span_t> spans;
    spans.reserve(static_cast<std::size_t>(array.size()));
    // The lowest row the next span may use. It forces strictly rising rows with one span each:
    // rows 0 and 2 pass, while 2 and 2 or 2 and 1 fail.
    std::int64_t next_row = 0;
    for (const QJsonValue& item : array) {
        if (!item.isArray())
            return std::nullopt;
        const QJsonArray span = item.toArray();
        if (span.size() != 3)
            return std::nullopt;
        const std::optional<std::int64_t> row = integer(span.at(0), next_row, rows - 1);
        const std::optional<std::int64_t> column = integer(span.at(1), 0, columns - 1);
        if (!row || !column)
            return std::nullopt;
        // Keeps the span inside the row: in 80 columns, a span starting at 75 can be at most 5
        // wide. It needs the decoded column, so it comes after that check.
        const std::optional<std::int64_t> width = integer(span.at(2), 1, columns - *column);
        if (!width)
            return std::nullopt;
        spans.push_back(
            { static_cast<int>(*row), static_cast<int>(*column), static_cast<int>(*width) });
        next_row = *row + 1;
    }
    return spans;
}

bool action_in_range(Action action)
{
    // An enum can hold a value with no enumerator, so this has to pass before action_name indexes
    // the table.
    const int value = static_cast<int>(action);
    return value >= 0 && value < static_cast<int>(k_actions.size());
}

bool status_in_range(Status status)
{
    // The same guard for status_name.
    const int value = static_cast<int>(status);
    return value >= 0 && value < static_cast<int>(k_statuses.size());
}

QString action_name(Action action)
{
    // Does no bounds check of its own; callers test action_in_range or use a named enumerator. The
    // enumerator's value is the index, so the order of k_actions must follow the enum.
    return k_actions[static_cast<std::size_t>(action)].toString();
}

QString status_name(Status status)
{
    // Needs a status already known to be in range, and k_statuses in the order of the enum.
    return k_statuses[static_cast<std::size_t>(status)].toString();
}

} // namespace

std::optional<std::uint64_t> counter(const QJsonValue& value)
{
    if (!value.isString())
        return std::nullopt;
    const QString text = value.toString();
    bool ok = false;
    // Empty text, letters and anything above 18446744073709551615 clear the ok flag.
    const qulonglong parsed = text.toULongLong(&ok, 10);
    // The canonical form only: no sign, no leading zeros, no spaces.
    if (!ok || QString::number(parsed) != text)
        return std::nullopt;
    return std::uint64_t { parsed };
}

QJsonObject encode_source(const terminal_selection_source_t& source)
{
    // The buffer is widened to int so that it is stored as a JSON number. Nothing is validated
    // here: a zero epoch is written, but decode_source refuses it.
    return QJsonObject {
        { QStringLiteral("session_epoch"), counter_text(source.session_epoch) },
        { QStringLiteral("buffer"), int { source.buffer } },
        { QStringLiteral("reflow_generation"), counter_text(source.reflow_generation) },
        { QStringLiteral("rows"), source.rows },
        { QStringLiteral("columns"), source.columns },
    };
}

std::optional<terminal_selection_source_t> decode_source(const QJsonValue& value)
{
    if (!value.isObject())
        return std::nullopt;
    const QJsonObject object = value.toObject();
    // With five members looked up by name below, an exact count also shuts out unknown ones.
    // Adding a field means raising this number.
    if (object.size() != 5)
        return std::nullopt;
    const std::optional<std::uint64_t> epoch = counter(object.value(u"session_epoch"));
    const std::optional<int> buffer = int_member(object, u"buffer", 0, 1);
    const std::optional<std::uint64_t> reflow = counter(object.value(u"reflow_generation"));
    const std::optional<int> rows = int_member(object, u"rows", 1, 32768);
    const std::optional<int> columns = int_member(object, u"columns", 1, 32768);
    // The epoch must not be zero, whereas a reflow generation of zero is accepted.
    if (!epoch || *epoch == 0 || !buffer || !reflow || !rows || !columns)
        return std::nullopt;
    return terminal_selection_source_t { *epoch, static_cast<std::uint8_t>(*buffer), *reflow, *rows,
        *columns };
}

QJsonArray encode_row(const terminal_selection_row_t& row)
{
    // The meaning lies in the position alone: identity, generation, offset. decode_row reads the
    // same order.
    return QJsonArray { counter_text(row.identity), counter_text(row.generation), row.offset };
}

std::optional<terminal_selection_row_t> decode_row(const QJsonValue& value)
{
    if (!value.isArray())
        return std::nullopt;
    const QJsonArray array = value.toArray();
    if (array.size() != 3)
        return std::nullopt;
    const std::optional<std::uint64_t> identity = counter(array.at(0));
    const std::optional<std::uint64_t> generation = counter(array.at(1));
    // The offset is a plain number while the two counters before it are strings; mixing the forms
    // up fails the type checks.
    const std::optional<std::int64_t> offset = integer(array.at(2), 0, 1048576);
    if (!identity || !generation || !offset)
        return std::nullopt;
    return terminal_selection_row_t { *identity, *generation, static_cast<int>(*offset) };
}

QJsonObject word_query_marker(std::uint16_t version)
{
    return QJsonObject {
        { QStringLiteral("presence"), k_word_query_presence.toString() },
        { QStringLiteral("version"), int { version } },
    };
}

std::optional<std::uint16_t> decode_word_query_marker(const QJsonValue& value)
{
    if (!value.isObject())
        return std::nullopt;
    const QJsonObject object = value.toObject();
    // Any version that fits 16 bits is returned, so the cast below cannot wrap. Deciding which
    // version is acceptable is left to the caller.
    const std::optional<int> version = int_member(object, u"version", 1, 65535);
    const QJsonValue presence = object.value(u"presence");
    if (object.size() != 2 || !version || !presence.isString()
        || presence.toString() != k_word_query_presence)
        return std::nullopt;
    return static_cast<std::uint16_t>(*version);
}

QJsonObject encode_presentation(const terminal_touch_selection_presentation_t& presentation)
{
    // Both fields are written whatever the version, although decode_presentation reads them only
    // for version 2.
    return QJsonObject {
        { QStringLiteral("presence"), k_presentation_presence.toString() },
        { QStringLiteral("version"), int { presentation.version } },
        { QStringLiteral("visible_rows"), presentation.visible_rows },
        { QStringLiteral("offset_from_tail"), presentation.offset_from_tail },
    };
}

std::optional<terminal_touch_selection_presentation_t> decode_presentation(const QJsonValue& value)
{
    if (!value.isObject())
        return std::nullopt;
    const QJsonObject object = value.toObject();
    const std::optional<int> version = int_member(object, u"version", 1, 65535);
    const QJsonValue presence = object.value(u"presence");
    // Version and presence must be right in every case, even when the rest is not read.
    if (!version || !presence.isString() || presence.toString() != k_presentation_presence)
        return std::nullopt;
    // Another version is taken as it is, without reading further.
    if (*version != 2)
        return terminal_touch_selection_presentation_t { static_cast<std::uint16_t>(*version), 1,
            0 };
    // The member count is checked only from here on, so other versions may carry more or fewer
    // members. Version 2 needs exactly four.
    const std::optional<int> visible_rows = int_member(object, u"visible_rows", 1, 32768);
    const std::optional<int> offset = int_member(object, u"offset_from_tail", 0, 2147483647);
    if (object.size() != 4 || !visible_rows || !offset)
        return std::nullopt;
    return terminal_touch_selection_presentation_t { 2, *visible_rows, *offset };
}

QJsonObject encode_frame(const Terminal_canvas_selection& overlay)
{
    QJsonArray rows;
    for (const terminal_selection_row_t& row : overlay.rows)
        rows.append(encode_row(row));
    QJsonArray spans;
    for (const terminal_canvas_selection_span_t& span : overlay.spans)
        spans.append(encode_triple(span.row, span.column, span.width));
    // The flag goes last, where decode_endpoint looks for it to choose the limits.
    const auto endpoint = [](const terminal_canvas_selection_endpoint_t& point) {
        return QJsonArray { point.row, point.column, point.present };
    };
    // Eleven members, the number decode_frame insists on. The colours are widened to 64 bits
    // because as a 32-bit signed number 4294967295 would become -1 and be refused on reading.
    const QJsonObject object {
        { QStringLiteral("version"), int { overlay.version } },
        { QStringLiteral("source"), encode_source(overlay.source) },
        { QStringLiteral("rows"), rows },
        { QStringLiteral("selection_generation"), counter_text(overlay.selection_generation) },
        { QStringLiteral("has_selection"), overlay.has_selection },
        { QStringLiteral("touch_handles_visible"), overlay.touch_handles_visible },
        { QStringLiteral("start"), endpoint(overlay.start) },
        { QStringLiteral("end"), endpoint(overlay.end) },
        { QStringLiteral("spans"), spans },
        { QStringLiteral("background_rgba"), static_cast<qint64>(overlay.background_rgba) },
        { QStringLiteral("foreground_rgba"), static_cast<qint64>(overlay.foreground_rgba) },
    };
    // An oversized frame is dropped whole instead of being shortened.
    if (compact_size(object) > k_max_encoded_bytes)
        return {};
    return object;
}

std::optional<Terminal_canvas_selection> decode_frame(const QJsonValue& value)
{
    if (!value.isObject())
        return std::nullopt;
    const QJsonObject object = value.toObject();
    const std::optional<terminal_selection_source_t> source =
        decode_source(object.value(u"source"));
    const std::optional<std::uint64_t> generation = counter(object.value(u"selection_generation"));
    // The source is settled before anything else, since its columns are used as a divisor and as a
    // limit further down.
    if (!source || !generation || object.size() != 11)
        return std::nullopt;
    const QJsonValue version = object.value(u"version");
    // A missing or non-numeric version turns into -1 and fails like any other version than 1.
    if ((version.isDouble() ? version.toDouble() : -1.0) != 1.0)
        return std::nullopt;

    const QJsonValue rows_value = object.value(u"rows");
    const QJsonValue spans_value = object.value(u"spans");
    const QJsonValue has_selection = object.value(u"has_selection");
    const QJsonValue handles_visible = object.value(u"touch_handles_visible");
    // The size is taken from the object written out again in compact form, so spaces in the
    // received text do not count. This is the same measure encode_frame uses.
    if (!rows_value.isArray() || !spans_value.isArray() || !has_selection.isBool()
        || !handles_visible.isBool() || compact_size(object) > k_max_encoded_bytes)
        return std::nullopt;

    Terminal_canvas_selection overlay;
    overlay.version = 1;
    overlay.source = *source;
    overlay.selection_generation = *generation;
    overlay.has_selection = has_selection.toBool();
    overlay.touch_handles_visible = handles_visible.toBool();

    const QJsonArray rows = rows_value.toArray();
    // Limits rows times columns to 32768: 80 columns allow 409 rows. decode_source has ensured at
    // least one column, so the division cannot fail.
    if (rows.isEmpty() || rows.size() > 32768 / source->columns)
        return std::nullopt;
    overlay.rows.reserve(static_cast<std::size_t>(rows.size()));
    for (const QJsonValue& item : rows) {
        const std::optional<terminal_selection_row_t> row = decode_row(item);
        if (!row)
            return std::nullopt;
        overlay.rows.push_back(*row);
    }
    // The number of rows carried by this frame, not source->rows. Endpoints and spans are measured
    // against it, which is why the rows are decoded first.
    const int row_count = static_cast<int>(rows.size());

    const std::optional<terminal_canvas_selection_endpoint_t> start =
        decode_endpoint(object.value(u"start"), row_count, source->columns);
    const std::optional<terminal_canvas_selection_endpoint_t> end =
        decode_endpoint(object.value(u"end"), row_count, source->columns);
    if (!start || !end)
        return std::nullopt;
    overlay.start = *start;
    overlay.end = *end;

    std::optional<std::vector<terminal_canvas_selection_span_t>> spans =
        decode_spans(spans_value.toArray(), row_count, source->columns);
    if (!spans)
        return std::nullopt;
    overlay.spans = std::move(*spans);

    // The upper bound is the largest 32-bit value, so the casts below keep each colour intact.
    const std::optional<std::int64_t> background =
        integer(object.value(u"background_rgba"), 0, 4294967295);
    const std::optional<std::int64_t> foreground =
        integer(object.value(u"foreground_rgba"), 0, 4294967295);
    if (!background || !foreground)
        return std::nullopt;
    overlay.background_rgba = static_cast<std::uint32_t>(*background);
    overlay.foreground_rgba = static_cast<std::uint32_t>(*foreground);

    // The steps above check fields mostly one by one; this last check sees the filled overlay as a
    // whole, along with the frame's rows and the source's size.
    if (!terminal_canvas_selection_is_valid(overlay, row_count, source->columns, source->rows))
        return std::nullopt;
    return overlay;
}

QJsonObject encode_request(const Terminal_touch_selection_request& request)
{
    // Must come before action_name, which would index past the table.
    if (!action_in_range(request.action))
        return {};
    // These nine members are present in every request, and decode_request counts on that. Their
    // values are not checked, so a request_id of 0 is written here but refused on decoding.
    QJsonObject object {
        { QStringLiteral("request_id"), counter_text(request.request_id) },
        { QStringLiteral("gesture_id"), request.gesture_id },
        { QStringLiteral("action"), action_name(request.action) },
        { QStringLiteral("source"), encode_source(request.source) },
        { QStringLiteral("row"), encode_row(request.row) },
        { QStringLiteral("column"), request.column },
        { QStringLiteral("handle"), request.handle },
        { QStringLiteral("selection_generation"), counter_text(request.selection_generation) },
        { QStringLiteral("scroll_lines"), request.scroll_lines },
    };
    // Only this action carries the marker; on another one the extra member would break the count
    // in decode_request.
    if (request.action == Action::inspect_word)
        object.insert(QStringLiteral("word_query"), word_query_marker(1));
    // An unset presentation is left out entirely, not written as null.
    if (request.presentation)
        object.insert(QStringLiteral("presentation"), encode_presentation(*request.presentation));
    return object;
}

std::optional<Terminal_touch_selection_request> decode_request(const QJsonValue& value)
{
    if (!value.isObject())
        return std::nullopt;
    const QJsonObject object = value.toObject();
    // The fields that do not depend on others are read first; the column has to wait for the
    // source.
    const std::optional<std::uint64_t> request_id = counter(object.value(u"request_id"));
    const std::optional<std::uint64_t> generation = counter(object.value(u"selection_generation"));
    const std::optional<terminal_selection_source_t> source =
        decode_source(object.value(u"source"));
    const std::optional<terminal_selection_row_t> row = decode_row(object.value(u"row"));
    const std::optional<int> action = enum_index(object.value(u"action"), k_actions);
    // A request_id of zero is refused, while a selection generation of zero is allowed.
    if (!request_id || *request_id == 0 || !generation || !source || !row || !action)
        return std::nullopt;
    // The upper limit is inclusive, so the position after the last cell can be requested.
    const std::optional<int> column = int_member(object, u"column", 0, source->columns);
    const std::optional<int> handle = int_member(object, u"handle", 0, 1);
    const std::optional<int> scroll_lines = int_member(object, u"scroll_lines", -64, 64);
    if (!column || !handle || !scroll_lines)
        return std::nullopt;

    Terminal_touch_selection_request request;
    // Tests for the key itself, because leaving the presentation out is fine but sending a
    // malformed or null one is not.
    const bool has_presentation = object.contains(u"presentation");
    if (has_presentation) {
        request.presentation = decode_presentation(object.value(u"presentation"));
        if (!request.presentation)
            return std::nullopt;
    }
    // enum_index only yields a position found in k_actions, so the cast depends on the table
    // following the enum's order.
    request.action = static_cast<Action>(*action);
    const bool inspect_word = request.action == Action::inspect_word;
    // Inspecting a word with a presentation makes 11 members; any other action without one makes
    // 9. A stray word_query on another action gives one too many and is refused.
    if (object.size() != 9 + (inspect_word ? 1 : 0) + (has_presentation ? 1 : 0))
        return std::nullopt;
    // An empty optional also compares unequal to 1, so this covers a missing or malformed marker
    // as well as another version.
    if (inspect_word && decode_word_query_marker(object.value(u"word_query")) != 1)
        return std::nullopt;
    const QJsonValue gesture = object.value(u"gesture_id");
    if (!gesture.isString())
        return std::nullopt;
    request.gesture_id = gesture.toString();
    const std::optional<std::int64_t> gesture_size = valid_utf8_size(request.gesture_id);
    // The limit counts UTF-8 bytes, not QString units, so an id of accented letters reaches it
    // sooner than a plain one. Empty ids and invalid Unicode are refused.
    if (!gesture_size || *gesture_size == 0 || *gesture_size > k_max_gesture_id_utf8_bytes)
        return std::nullopt;

    request.request_id = *request_id;
    request.source = *source;
    request.row = *row;
    request.column = *column;
    request.handle = *handle;
    request.selection_generation = *generation;
    request.scroll_lines = *scroll_lines;
    return request;
}

// Takes the result by value because it is adjusted on the way, leaving the caller's copy as it
// was. Text that is too large is reported as over_limit instead of being cut short.
QJsonObject encode_result(Terminal_touch_selection_result result)
{
    if (!action_in_range(result.action) || !status_in_range(result.status))
        return {};
    // Text travels only with a successful copy; for anything else it is dropped without an error,
    // as decode_result would refuse it.
    if (result.action != Action::copy || result.status != Status::ok)
        result.text.clear();
    // Text that does not fit or is not valid Unicode changes the status and replaces the reason.
    // This runs before the reason is shortened, so the new reason passes through that step too.
    if (!result_text_fits(result.text)) {
        result.status = Status::over_limit;
        result.text.clear();
        result.reason = k_copy_limit_reason.toString();
    }
    if (result.reason.size() > k_max_reason_units) {
        // Never end on the first half of a surrogate pair.
        qsizetype kept = k_max_reason_units;
        // Reading the unit at kept is in bounds because the reason is longer than the limit. If
        // the limit were 4 and the fourth and fifth units formed a pair, 3 units would remain.
        if (result.reason.at(kept - 1).isHighSurrogate() && result.reason.at(kept).isLowSurrogate())
            --kept;
        result.reason.truncate(kept);
    }
    QJsonObject object {
        { QStringLiteral("request_id"), counter_text(result.request_id) },
        { QStringLiteral("action"), action_name(result.action) },
        { QStringLiteral("status"), status_name(result.status) },
        { QStringLiteral("selection_generation"), counter_text(result.selection_generation) },
        { QStringLiteral("text"), result.text },
        { QStringLiteral("reason"), result.reason },
    };
    // Adds two members to the six above, the eight decode_result expects. An unknown answer is
    // written as null so that the member is still there.
    if (result.action == Action::inspect_word) {
        object.insert(QStringLiteral("word_query"), word_query_marker(1));
        object.insert(QStringLiteral("word_available"),
            result.word_available ? QJsonValue(*result.word_available)
                                  : QJsonValue(QJsonValue::Null));
    }
    // JSON escaping can push text within its own limit over this one: a newline takes two bytes
    // and some control characters six. Inserting under existing keys replaces their values, so the
    // member count stays the same.
    if (compact_size(object) > k_max_encoded_bytes) {
        object.insert(QStringLiteral("status"), status_name(Status::over_limit));
        object.insert(QStringLiteral("text"), QString());
        object.insert(QStringLiteral("reason"), k_copy_limit_reason.toString());
    }
    return object;
}

std::optional<Terminal_touch_selection_result> decode_result(const QJsonValue& value)
{
    if (!value.isObject())
        return std::nullopt;
    const QJsonObject object = value.toObject();
    const std::optional<int> action = enum_index(object.value(u"action"), k_actions);
    const std::optional<int> status = enum_index(object.value(u"status"), k_statuses);
    if (!action || !status)
        return std::nullopt;
    Terminal_touch_selection_result result;
    result.action = static_cast<Action>(*action);
    result.status = static_cast<Status>(*status);
    const bool inspect_word = result.action == Action::inspect_word;
    // The count depends on the action, so the action has to be decoded first.
    if (object.size() != (inspect_word ? 8 : 6))
        return std::nullopt;
    if (inspect_word) {
        if (decode_word_query_marker(object.value(u"word_query")) != 1)
            return std::nullopt;
        const QJsonValue available = object.value(u"word_available");
        // Null means the answer is not known, and that is accepted only when the status is not ok.
        if (available.isBool())
            result.word_available = available.toBool();
        else if (!available.isNull() || result.status == Status::ok)
            return std::nullopt;
    }
    const std::optional<std::uint64_t> request_id = counter(object.value(u"request_id"));
    const std::optional<std::uint64_t> generation = counter(object.value(u"selection_generation"));
    const QJsonValue text = object.value(u"text");
    const QJsonValue reason = object.value(u"reason");
    // The same rule as for requests: request_id must not be zero, the generation may be.
    if (!request_id || *request_id == 0 || !generation || !text.isString() || !reason.isString())
        return std::nullopt;
    result.request_id = *request_id;
    result.selection_generation = *generation;
    result.text = text.toString();
    result.reason = reason.toString();
    // Only what the encoder would write unchanged is taken: valid Unicode within the bounds.
    if (!result_text_fits(result.text) || !valid_utf8_size(result.reason)
        || result.reason.size() > k_max_reason_units || compact_size(object) > k_max_encoded_bytes)
        return std::nullopt;
    // Mirrors the clearing done in encode_result. Empty text is fine with any action and status,
    // including a successful copy.
    if (!result.text.isEmpty() && (result.action != Action::copy || result.status != Status::ok))
        return std::nullopt;
    return result;
}

} // namespace kzr_terminal::touch_selection_codec
