/*
 * Converts a terminal canvas frame to and from a CBOR array whose members are known by position
 * alone, and its color references to and from JSON. The encoder groups cells by row and writes
 * each column as a gap from the previous cell's end. The decoder first requires canonical bytes,
 * then reads header, styles, cells and cursor in that order, because cells are checked against the
 * grid and style count read before them, and finally runs the frame validator. Decoders report
 * through a Protocol_error pointer that must not be null and is reset on success.
 */
#include "companion/canvas/terminal_canvas_compact_frame.h"

#include "companion/canvas/detail/terminal_canvas_frame_rules.h"

#include <QCborArray>
#include <QCborStreamWriter>
#include <QJsonArray>
#include <QtEndian>

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>

namespace corvantic::companion {

using namespace Qt::StringLiterals;

namespace {

constexpr qsizetype k_member_count = 17;
constexpr std::int64_t k_grid_cells = 32768;
// Counted in UTF-16 units, for one cell.
constexpr qsizetype k_cell_text_units = 4096;
// Counted in UTF-8 bytes, summed over all cells of the frame.
constexpr std::int64_t k_frame_text_utf8_bytes = 98304;
constexpr qsizetype k_styles = 256;
// Used when color references accompany the frame. The highest index is then 32,768, which still
// fits the 16-bit style field of a cell.
constexpr qsizetype k_wide_styles = 32769;
constexpr std::int64_t k_color_max = 0xffffffffLL;

// Positions in the outer array. The encoder writes its values in this order without naming these
// constants, so a change here needs the same change there, and k_member_count must stay one above
// the last position, 16.
enum Member : qsizetype {
    rows_member = 0,
    columns_member,
    frame_sequence_member,
    publication_generation_member,
    content_generation_member,
    default_foreground_member,
    default_background_member,
    cursor_color_member,
    frame_flag_member,
    styles_member,
    cells_member,
    cursor_member,
    font_size_member,
    cell_width_member,
    cell_height_member,
    logical_width_member,
    logical_height_member,
};

// Writes the value as a byte string of exactly 8 bytes, so 1 becomes seven zero bytes and 01. This
// carries the full unsigned range, whereas QCborValue holds integers as signed 64-bit.
// `read_big_endian_u64` is the inverse.
void append_u64(QCborStreamWriter& writer, std::uint64_t value)
{
    std::array<char, 8> bytes {};
    qToBigEndian(value, bytes.data());
    writer.appendByteString(bytes.data(), qsizetype(bytes.size()));
}

// Shortest-head integers within [low, high].
std::optional<std::int64_t> integer_in(QCborValue const& value, std::int64_t low, std::int64_t high)
{
    // A double such as 3.0 is not an integer here, even though its value is whole.
    if (!value.isInteger())
        return std::nullopt;
    std::int64_t const integer = value.toInteger();
    if (integer < low || integer > high)
        return std::nullopt;
    return integer;
}

std::optional<bool> boolean(QCborValue const& value)
{
    if (!value.isBool())
        return std::nullopt;
    return value.isTrue();
}

// Accepts only CBOR doubles; an integer 14 is refused.
std::optional<double> finite_double(QCborValue const& value)
{
    if (!value.isDouble())
        return std::nullopt;
    double const number = value.toDouble();
    // NaN has to be stopped here: it compares false with everything, so it would slip through the
    // range checks in `read_header`.
    if (!std::isfinite(number))
        return std::nullopt;
    return number;
}

// Copies parsed CBOR members into a frame, one method for each part, and stops at the first
// defect. It keeps a pointer to the caller's error and a reference to the path, so both must
// outlive it. The methods are const yet write the error through that pointer.
class Compact_reader {
public:
    Compact_reader(Protocol_error* error, QString const& path)
        : m_error(error)
        , m_path(path)
    {
    }

    // Records the error and returns nullopt, so a function returning an optional can report and
    // leave in one statement. `refuse` does the same for those returning bool.
    std::nullopt_t fail(QString message) const
    {
        refuse(std::move(message));
        return std::nullopt;
    }

    bool refuse(QString message) const
    {
        *m_error =
            Protocol_error { Protocol_error_code::invalid_message, m_path, std::move(message) };
        return false;
    }

    // Unlike the other read methods this sets no error when it returns false; the caller supplies
    // one message for the whole header. The frame is written only after every value has passed.
    bool read_header(QCborArray const& members, Terminal_canvas_frame& frame) const
    {
        auto const rows = integer_in(members.at(rows_member), 1, k_grid_cells);
        auto const columns = integer_in(members.at(columns_member), 1, k_grid_cells);
        auto const frame_sequence = read_big_endian_u64(members.at(frame_sequence_member));
        auto const publication = read_big_endian_u64(members.at(publication_generation_member));
        auto const content = read_big_endian_u64(members.at(content_generation_member));
        auto const foreground = integer_in(members.at(default_foreground_member), 0, k_color_max);
        auto const background = integer_in(members.at(default_background_member), 0, k_color_max);
        auto const cursor_color = integer_in(members.at(cursor_color_member), 0, k_color_max);
        auto const frame_flag = boolean(members.at(frame_flag_member));
        auto const font_size = finite_double(members.at(font_size_member));
        auto const cell_width = finite_double(members.at(cell_width_member));
        auto const cell_height = finite_double(members.at(cell_height_member));
        auto const logical_width = finite_double(members.at(logical_width_member));
        auto const logical_height = finite_double(members.at(logical_height_member));
        if (!rows || !columns || !frame_sequence || !publication || !content || !foreground
            || !background || !cursor_color || !frame_flag || !font_size || !cell_width
            || !cell_height || !logical_width || !logical_height)
            return false;
        // The grid limit is tested by division, which can't divide by zero because columns is at
        // least 1. With 200 columns, 32768 / 200 is 163, so 163 rows pass and 164, which would
        // make 32,800 cells, fail.
        if (*font_size < 1 || *font_size > 1024 || *cell_width <= 0 || *cell_height <= 0
            || *logical_width <= 0 || *logical_height <= 0 || *rows > k_grid_cells / *columns)
            return false;
        frame.rows = std::int32_t(*rows);
        frame.columns = std::int32_t(*columns);
        frame.frame_sequence = *frame_sequence;
        frame.publication_generation = *publication;
        frame.content_generation = *content;
        frame.default_foreground = std::uint32_t(*foreground);
        frame.default_background = std::uint32_t(*background);
        frame.cursor_color = std::uint32_t(*cursor_color);
        frame.frame_flag = *frame_flag;
        frame.font_size = *font_size;
        frame.cell_width = *cell_width;
        frame.cell_height = *cell_height;
        frame.logical_width = *logical_width;
        frame.logical_height = *logical_height;
        return true;
    }

    // `most` is the style limit for the kind of colors in use. At least one style is required, and
    // the resulting count bounds the style index of every cell, so this must run before
    // `read_cells`.
    bool read_styles(QCborValue const& value, qsizetype most, Terminal_canvas_frame& frame) const
    {
        if (!value.isArray())
            return refuse(u"compact frame styles are invalid"_s);
        QCborArray const styles = value.toArray();
        if (styles.isEmpty() || styles.size() > most)
            return refuse(u"compact frame style count is invalid"_s);
        frame.styles.reserve(styles.size());
        for (QCborValue const& entry : styles) {
            if (!entry.isArray())
                return refuse(u"compact frame style is invalid"_s);
            QCborArray const style = entry.toArray();
            if (style.size() != 3)
                return refuse(u"compact frame style member count is invalid"_s);
            auto const foreground = integer_in(style.at(0), 0, k_color_max);
            auto const background = integer_in(style.at(1), 0, k_color_max);
            auto const attributes = integer_in(style.at(2), 0, 255);
            if (!foreground || !background || !attributes)
                return refuse(u"compact frame style value is invalid"_s);
            frame.styles.append({ std::uint32_t(*foreground), std::uint32_t(*background),
                std::uint16_t(*attributes) });
        }
        return true;
    }

    // Rebuilds absolute positions from row groups of the form [row, cells], where a cell is [gap,
    // width, style, text]. Cells [2, 1, ...] and [2, 2, ...] land at columns 2 and 5: the first
    // ends at 3, and 3 + 2 is 5. Rows without cells have no group. Needs the header's rows and
    // columns and the styles already in `frame`.
    bool read_cells(QCborValue const& value, Terminal_canvas_frame& frame) const
    {
        if (!value.isArray())
            return refuse(u"compact frame row groups are invalid"_s);
        QCborArray const groups = value.toArray();
        if (groups.size() > frame.rows)
            return refuse(u"compact frame row count is invalid"_s);
        // Starts below row 0 so that row 0 is accepted first. Rows must strictly increase, which
        // rules out duplicate groups.
        std::int64_t previous_row = -1;
        std::int64_t utf8_bytes = 0;
        std::int64_t const columns = frame.columns;
        for (QCborValue const& entry : groups) {
            if (!entry.isArray())
                return refuse(u"compact frame row group is invalid"_s);
            QCborArray const group = entry.toArray();
            if (group.size() != 2 || !group.at(1).isArray())
                return refuse(u"compact frame row group members are invalid"_s);
            auto const row = integer_in(group.at(0), 0, frame.rows - 1);
            QCborArray const cells = group.at(1).toArray();
            // The last test compares with the room left in the frame, so the total over all rows
            // is bounded before any cell of this group is added.
            if (!row || *row <= previous_row || cells.isEmpty() || cells.size() > columns
                || cells.size() > k_grid_cells - frame.cells.size())
                return refuse(u"compact frame row group count is invalid"_s);
            previous_row = *row;
            // Gaps restart at column 0 in each row.
            std::int64_t previous_end = 0;
            for (QCborValue const& cell_entry : cells) {
                if (!cell_entry.isArray())
                    return refuse(u"compact frame cell is invalid"_s);
                QCborArray const cell = cell_entry.toArray();
                if (cell.size() != 4 || !cell.at(3).isString())
                    return refuse(u"compact frame cell members are invalid"_s);
                auto const delta = integer_in(cell.at(0), 0, columns);
                auto const width = integer_in(cell.at(1), 1, columns);
                auto const style = integer_in(cell.at(2), 0, frame.styles.size() - 1);
                QString text = cell.at(3).toString();
                // Text over the unit limit is not scanned for its UTF-8 size.
                kzr_terminal::terminal_canvas_utf8_size_t const text_size =
                    text.size() <= k_cell_text_units
                    ? kzr_terminal::terminal_canvas_text_utf8_size(text)
                    : kzr_terminal::terminal_canvas_utf8_size_t {};
                // The gap may be absent at this point; 0 stands in for it until the check below
                // refuses the cell. The sum stays small because both terms are at most `columns`.
                std::int64_t const column = previous_end + delta.value_or(0);
                utf8_bytes += text_size.size;
                // The column is tested before the width so that the subtraction leaves at least 1.
                // In an 80-column grid a cell at column 79 may have width 1 but not 2.
                if (!delta || !width || !style || !text_size.ok || column >= columns
                    || *width > columns - column || utf8_bytes > k_frame_text_utf8_bytes)
                    return refuse(u"compact frame cell value is invalid"_s);
                frame.cells.append({ std::int32_t(*row), std::int32_t(column), std::int32_t(*width),
                    std::uint16_t(*style), std::move(text) });
                // Gaps are never negative, so starting from this end keeps cells of a row from
                // overlapping.
                previous_end = column + *width;
            }
        }
        return true;
    }

    // Order of members: row, column, shape, visible, blink. Row and column may be any 32-bit
    // value, negative ones included; they are not compared with the grid here.
    bool read_cursor(QCborValue const& value, Terminal_canvas_frame& frame) const
    {
        if (!value.isArray())
            return refuse(u"compact frame cursor is invalid"_s);
        QCborArray const cursor = value.toArray();
        if (cursor.size() != 5 || !cursor.at(3).isBool() || !cursor.at(4).isBool())
            return refuse(u"compact frame cursor members are invalid"_s);
        constexpr std::int64_t low = std::numeric_limits<std::int32_t>::min();
        constexpr std::int64_t high = std::numeric_limits<std::int32_t>::max();
        auto const row = integer_in(cursor.at(0), low, high);
        auto const column = integer_in(cursor.at(1), low, high);
        auto const shape = integer_in(cursor.at(2), 0, 2);
        if (!row || !column || !shape)
            return refuse(u"compact frame cursor value is invalid"_s);
        frame.cursor = { std::int32_t(*row), std::int32_t(*column), std::uint32_t(*shape),
            cursor.at(3).isTrue(), cursor.at(4).isTrue() };
        return true;
    }

private:
    Protocol_error* m_error;
    QString const& m_path;
};

// A JSON number holding an integer within [low, high], read with the canvas codecs' messages.
std::optional<std::int64_t> read_integer_member(QJsonObject const& object, QString const& key,
    QString const& path, std::int64_t low, std::int64_t high, Protocol_error* error)
{
    QJsonValue const value = object.value(key);
    QString const field = child_field_path(path, key);
    // An absent key reads as undefined and gets its own error code; a JSON null is present and
    // counts as a wrong type.
    if (value.isUndefined()) {
        *error = { Protocol_error_code::missing_field, field, u"field must be a JSON integer"_s };
        return std::nullopt;
    }
    if (!value.isDouble()) {
        *error = { Protocol_error_code::invalid_field_type, field,
            u"field must be a JSON integer"_s };
        return std::nullopt;
    }
    double const number = value.toDouble();
    // JSON has one number type, so wholeness is tested by truncation: 1.0 passes as 1 and 1.5 is
    // refused.
    if (!std::isfinite(number) || std::trunc(number) != number || number < double(low)
        || number > double(high)) {
        *error = { Protocol_error_code::field_out_of_range, field,
            u"integer is outside its permitted range"_s };
        return std::nullopt;
    }
    return std::int64_t(number);
}

// Accepts whole numbers from 0 to 257, both included. It sets no error; the caller reports the
// failure.
std::optional<std::uint16_t> color_reference(QJsonValue const& value)
{
    if (!value.isDouble())
        return std::nullopt;
    double const number = value.toDouble();
    if (!std::isfinite(number) || std::trunc(number) != number || number < 0 || number > 257)
        return std::nullopt;
    return std::uint16_t(number);
}

} // namespace

std::optional<std::uint64_t> read_big_endian_u64(QCborValue const& value)
{
    if (!value.isByteArray())
        return std::nullopt;
    QByteArray const bytes = value.toByteArray();
    // The conversion below reads 8 bytes from a bare pointer, so the length must be exact.
    if (bytes.size() != 8)
        return std::nullopt;
    return qFromBigEndian<std::uint64_t>(bytes.constData());
}

// Writes the frame without validating it. Cells must already be sorted by row and then by column:
// a row that appears in two separate runs becomes two groups, and a column before the previous
// cell's end becomes a negative gap, both of which the decoder refuses. The color references are
// not part of these bytes and have to travel separately.
QByteArray encode_compact_terminal_canvas_frame(Terminal_canvas_frame const& frame)
{
    // An array's length is written ahead of its elements, so the row groups are counted first.
    // This must count runs of equal rows just as the writing loop below forms them.
    qsizetype groups = 0;
    for (qsizetype i = 0; i < frame.cells.size(); ++i) {
        if (i == 0 || frame.cells[i].row != frame.cells[i - 1].row)
            ++groups;
    }
    QByteArray bytes;
    // Only an estimate to limit reallocation; the buffer can still grow. 100 cells and 4 styles
    // reserve 900 + 64 + 128 = 1,092 bytes.
    bytes.reserve(std::min<qsizetype>(
        9 * frame.cells.size() + 16 * frame.styles.size() + 128, k_compact_frame_max_bytes));
    QCborStreamWriter writer(&bytes);
    writer.startArray(k_member_count);
    writer.append(qint64 { frame.rows });
    writer.append(qint64 { frame.columns });
    append_u64(writer, frame.frame_sequence);
    append_u64(writer, frame.publication_generation);
    append_u64(writer, frame.content_generation);
    writer.append(quint64 { frame.default_foreground });
    writer.append(quint64 { frame.default_background });
    writer.append(quint64 { frame.cursor_color });
    writer.append(frame.frame_flag);

    writer.startArray(quint64(frame.styles.size()));
    for (kzr_terminal::Terminal_canvas_style const& style : frame.styles) {
        writer.startArray(3);
        writer.append(quint64 { style.foreground });
        writer.append(quint64 { style.background });
        writer.append(quint64 { style.attributes });
        writer.endArray();
    }
    writer.endArray();

    writer.startArray(quint64(groups));
    for (qsizetype first = 0; first < frame.cells.size();) {
        std::int32_t const row = frame.cells[first].row;
        qsizetype last = first;
        // Passes at least the cell at `first`, so the outer loop moves forward every time.
        while (last < frame.cells.size() && frame.cells[last].row == row)
            ++last;
        writer.startArray(2);
        writer.append(qint64 { row });
        writer.startArray(quint64(last - first));
        std::int64_t previous_end = 0;
        for (qsizetype i = first; i < last; ++i) {
            kzr_terminal::Terminal_canvas_cell const& cell = frame.cells[i];
            writer.startArray(4);
            // Distance from the end of the previous cell in this row, or from column 0 for the
            // first. Cells at columns 2 and 5 with widths 1 and 2 give gaps 2 and 2.
            writer.append(qint64 { cell.column - previous_end });
            writer.append(qint64 { cell.width });
            writer.append(quint64 { cell.style });
            writer.append(QStringView(cell.text));
            writer.endArray();
            // Widened before adding so that the sum can't overflow 32 bits.
            previous_end = std::int64_t { cell.column } + cell.width;
        }
        writer.endArray();
        writer.endArray();
        first = last;
    }
    writer.endArray();

    kzr_terminal::Terminal_canvas_cursor const& cursor = frame.cursor;
    writer.startArray(5);
    writer.append(qint64 { cursor.row });
    writer.append(qint64 { cursor.column });
    writer.append(quint64 { cursor.shape });
    writer.append(cursor.visible);
    writer.append(cursor.blink);
    writer.endArray();

    writer.append(frame.font_size);
    writer.append(frame.cell_width);
    writer.append(frame.cell_height);
    writer.append(frame.logical_width);
    writer.append(frame.logical_height);
    writer.endArray();
    return bytes;
}

namespace detail {

std::optional<Terminal_canvas_frame> decode_compact_terminal_canvas_frame(QByteArray const& bytes,
    Protocol_error* error, QString const& path,
    std::optional<Terminal_canvas_color_references> const& wide_color_references,
    Canvas_frame_kind kind)
{
    Compact_reader const reader(error, path);
    // The size limit is applied before parsing, so oversized input is never handed to the CBOR
    // parser.
    if (bytes.isEmpty() || bytes.size() > k_compact_frame_max_bytes)
        return reader.fail(u"compact frame exceeds its binary bound"_s);
    QCborParserError parse_error;
    QCborValue const value = QCborValue::fromCbor(bytes, &parse_error);
    // One re-encoding instead of rule-by-rule checks: shortest heads, 8-byte doubles, definite
    // lengths and nothing after the array all follow from equal bytes.
    if (parse_error.error != QCborError::NoError || !value.isArray() || value.toCbor() != bytes)
        return reader.fail(u"compact frame is not canonical CBOR"_s);
    QCborArray const members = value.toArray();
    if (members.size() != k_member_count)
        return reader.fail(u"compact frame member count is invalid"_s);

    Terminal_canvas_frame frame;
    if (!reader.read_header(members, frame))
        return reader.fail(u"compact frame header is invalid"_s);
    // The references arrive beside the bytes, not in them. They are placed in the frame before the
    // validator sees it, and their presence also selects the larger style limit below.
    if (wide_color_references) {
        frame.color_references = wide_color_references;
        frame.wide_styles = 1;
    }
    // The order matters and the chain stops at the first failure. Each of these readers has
    // already set the error, so nothing is added here.
    if (!reader.read_styles(
            members.at(styles_member), wide_color_references ? k_wide_styles : k_styles, frame)
        || !reader.read_cells(members.at(cells_member), frame)
        || !reader.read_cursor(members.at(cursor_member), frame))
        return std::nullopt;

    // The readers check members mostly one by one; this last step judges the assembled frame, with
    // `kind` telling the validator which rules for height apply.
    Protocol_error validation = validate_terminal_canvas_frame(frame, path, kind);
    if (!validation.ok()) {
        *error = std::move(validation);
        return std::nullopt;
    }
    *error = {};
    return frame;
}

} // namespace detail

std::optional<Terminal_canvas_frame> decode_compact_terminal_canvas_frame(QByteArray const& bytes,
    Protocol_error* error, QString const& path,
    std::optional<Terminal_canvas_color_references> const& wide_color_references)
{
    // Fixes the kind to `screen`; the partial frame of a row coverage has to use the detail
    // overload.
    return detail::decode_compact_terminal_canvas_frame(
        bytes, error, path, wide_color_references, detail::Canvas_frame_kind::screen);
}

// Gives an object with exactly the two members the decoder demands for version 1, for example
// {"version": 1, "styles": [[7, 0]]}. Pairs keep their order.
QJsonObject encode_terminal_canvas_color_references(
    Terminal_canvas_color_references const& references)
{
    QJsonArray styles;
    for (kzr_terminal::terminal_canvas_style_color_refs_t const& pair : references.styles)
        styles.append(QJsonArray { pair.foreground, pair.background });
    return QJsonObject { { u"version"_s, references.version }, { u"styles"_s, styles } };
}

// On failure returns nullopt with the error set. A result can also carry a version other than 1
// and no styles, so callers must look at `version` before using them.
std::optional<Terminal_canvas_color_references> decode_terminal_canvas_color_references(
    QJsonValue const& value, QString const& path, Protocol_error* error, qsizetype maximum_styles)
{
    if (!value.isObject()) {
        *error = { Protocol_error_code::invalid_field_type, path,
            u"terminal canvas color references must be an object"_s };
        return std::nullopt;
    }
    QJsonObject const object = value.toObject();
    auto const version = read_integer_member(object, u"version"_s, path, 1, 65535, error);
    if (!version)
        return std::nullopt;
    Terminal_canvas_color_references references;
    references.version = std::uint16_t(*version);
    // Any other version up to 65535 counts as success: only the number is returned, the error is
    // cleared and the remaining members are not examined.
    if (references.version != 1) {
        *error = {};
        return references;
    }
    QJsonValue const styles = object.value(u"styles"_s);
    // The version has been read by now, so a size of 2 leaves room for `styles` and nothing else.
    if (object.size() != 2 || !styles.isArray() || styles.toArray().size() > maximum_styles) {
        *error = { Protocol_error_code::invalid_message, path,
            u"terminal canvas color references are invalid"_s };
        return std::nullopt;
    }
    QJsonArray const pairs = styles.toArray();
    references.styles.reserve(pairs.size());
    for (QJsonValue const& entry : pairs) {
        QJsonArray const pair = entry.toArray();
        auto const foreground =
            entry.isArray() && pair.size() == 2 ? color_reference(pair.at(0)) : std::nullopt;
        // Read only when the foreground was valid, so testing the background alone covers the
        // whole pair: [12, 257] passes, while [12, 258], [12] and a bare 12 are refused.
        auto const background = foreground ? color_reference(pair.at(1)) : std::nullopt;
        if (!background) {
            *error = { Protocol_error_code::field_out_of_range, path,
                u"terminal canvas color selector is invalid"_s };
            return std::nullopt;
        }
        references.styles.append({ *foreground, *background });
    }
    *error = {};
    return references;
}

} // namespace corvantic::companion
