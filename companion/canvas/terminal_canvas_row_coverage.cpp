/*
 * Packs a frame's row coverage into one bounded CBOR record, reads it back, and moves coverage
 * images between the renderer's types and the companion's. Encoding copies the covered rows into a
 * smaller frame, checks it and wraps its compact form together with colors and selection. Decoding
 * undoes this and compares the result with the visible frame, which therefore has to be decoded
 * first. Image pixels stay out of the record: a flag announces them, and a later completion step
 * puts the slices in.
 */
#include "companion/canvas/terminal_canvas_row_coverage.h"

#include "companion/canvas/detail/terminal_canvas_frame_rules.h"
#include "companion/canvas/terminal_canvas_compact_frame.h"
#include "kzr_terminal/touch_selection_codec.h"

#include <QCborArray>
#include <QCborMap>
#include <QCborValue>
#include <QSet>

#include <limits>

namespace corvantic::companion {

using namespace Qt::StringLiterals;
using Coverage = kzr_terminal::Terminal_canvas_row_coverage;
using Coverage_status = kzr_terminal::Terminal_canvas_row_coverage_status;

namespace {

// Members of a ready record, in order: version, status, first row, row count, compact frame,
// colors, wide flag, selection, images flag. A record with another status has only the first two.
constexpr qsizetype k_record_members = 9;
constexpr qsizetype k_wide_styles = 32769;

Coverage status_coverage(Coverage_status status)
{
    Coverage coverage;
    coverage.status = status;
    return coverage;
}

// The caller's status and the record's are set from the same value, so the two cannot disagree.
// Status 1 encodes as the three bytes 82 01 01.
QByteArray status_record(Coverage_status status, Coverage_status* out)
{
    if (out)
        *out = status;
    return QCborValue(QCborArray { 1, qint64(status) }).toCbor();
}

// A frame without a content extent counts as having no scrollback, for the encoder's and the
// decoder's validity check alike.
int scrollback_of(Terminal_canvas_frame const& frame)
{
    return frame.content_extent ? frame.content_extent->scrollback_rows : 0;
}

Terminal_canvas_color_references companion_references(
    kzr_terminal::Terminal_canvas_color_references const& references)
{
    return { references.mode, QList(references.styles.cbegin(), references.styles.cend()) };
}

kzr_terminal::Terminal_canvas_color_references surface_references(
    Terminal_canvas_color_references const& references)
{
    return { references.version, { references.styles.cbegin(), references.styles.cend() } };
}

// The key a map member gets in JSON: text as it is, anything else as Qt converts it.
QString json_key(QCborValue const& key)
{
    if (key.isString())
        return key.toString();
    // A one-entry map is converted just to read its key back, which gives the string the real
    // conversion would use. Integer key 1 and text key "1" both become "1" and so count as
    // repeated.
    return QCborMap { { key, QCborValue() } }.toJsonObject().constBegin().key();
}

// JSON keeps only the last of repeated keys, so a map that repeats one would be read as
// something other than what was sent; no other check sees it.
bool has_repeated_keys(QCborValue const& value)
{
    if (value.isArray()) {
        QCborArray const array = value.toArray();
        for (QCborValue const& element : array) {
            if (has_repeated_keys(element))
                return true;
        }
        return false;
    }
    // A tag can wrap a map, so the search has to go through it.
    if (value.isTag())
        return has_repeated_keys(value.taggedValue());
    if (!value.isMap())
        return false;
    QCborMap const map = value.toMap();
    QSet<QString> keys;
    keys.reserve(map.size());
    for (auto it = map.constBegin(); it != map.constEnd(); ++it) {
        // A set that does not grow on insert already held the key. Values are searched too, so a
        // repeat at any depth is found.
        qsizetype const before = keys.size();
        keys.insert(json_key(it.key()));
        if (keys.size() == before || has_repeated_keys(it.value()))
            return true;
    }
    return false;
}

// Both bounds are inclusive. A CBOR double such as 2.0 is not an integer here and gives no value.
std::optional<std::int64_t> integer_in(QCborValue const& value, std::int64_t low, std::int64_t high)
{
    if (!value.isInteger() || value.toInteger() < low || value.toInteger() > high)
        return std::nullopt;
    return value.toInteger();
}

} // namespace

QByteArray encode_terminal_canvas_row_coverage(
    Terminal_canvas_frame const& frame, Coverage_status* status)
{
    // Set first because the empty return below writes no status of its own; later returns
    // overwrite it.
    if (status)
        *status = Coverage_status::failed;
    if (!frame.row_coverage || frame.row_coverage->version != 1)
        return {};
    Coverage const& coverage = *frame.row_coverage;
    if (!kzr_terminal::terminal_canvas_row_coverage_is_valid(
            coverage, frame.rows, frame.columns, scrollback_of(frame)))
        return status_record(Coverage_status::failed, status);
    // A coverage that is valid but not ready passes its own status on, without rows.
    if (coverage.status != Coverage_status::ready)
        return status_record(coverage.status, status);

    // The covered rows become a frame of their own. Sequence, generations and cell size are copied
    // from the visible frame because the decoder compares them with its own visible frame and
    // fails on a difference.
    Terminal_canvas_frame partial;
    partial.rows = coverage.row_count;
    partial.columns = frame.columns;
    partial.frame_sequence = frame.frame_sequence;
    partial.publication_generation = frame.publication_generation;
    partial.content_generation = frame.content_generation;
    partial.font_size = frame.font_size;
    partial.cell_width = frame.cell_width;
    partial.cell_height = frame.cell_height;
    partial.logical_width = frame.logical_width;
    // Height of the covered rows alone: 3 rows of 20 give 60. The decoder recomputes this product
    // and demands equality, so both sides must keep the same formula.
    partial.logical_height = frame.cell_height * coverage.row_count;
    partial.default_foreground = frame.default_foreground;
    partial.default_background = frame.default_background;
    partial.cursor_color = frame.cursor_color;
    partial.frame_flag = frame.frame_flag;
    partial.viewport_geometry = frame.viewport_geometry;
    partial.styles = QList(coverage.styles.cbegin(), coverage.styles.cend());
    partial.cells = QList(coverage.cells.cbegin(), coverage.cells.cend());
    if (coverage.color_references)
        partial.color_references = companion_references(*coverage.color_references);
    partial.wide_styles = coverage.wide_styles;
    // The decoder passes the same frame kind, so a change to the rules for that kind affects both
    // ends.
    if (!detail::validate_terminal_canvas_frame(
            partial, u"frame"_s, detail::Canvas_frame_kind::row_coverage)
            .ok())
        return status_record(Coverage_status::failed, status);

    QByteArray const compact = encode_compact_terminal_canvas_frame(partial);
    if (compact.size() > k_row_coverage_max_bytes)
        return status_record(Coverage_status::limit_exceeded, status);

    QCborValue const undefined(QCborValue::Undefined);
    // Missing colors or selection are written as undefined, not left out, because the decoder
    // finds members by position. Wide styles and images are sent only as present or not.
    QCborArray record { 1, qint64(Coverage_status::ready), coverage.start_row, coverage.row_count,
        compact,
        partial.color_references
            ? QCborValue::fromJsonValue(
                  encode_terminal_canvas_color_references(*partial.color_references))
            : undefined,
        coverage.wide_styles.has_value(),
        coverage.selection
            ? QCborValue::fromJsonValue(
                  kzr_terminal::touch_selection_codec::encode_frame(*coverage.selection))
            : undefined,
        coverage.images.has_value() };
    QByteArray bytes = QCborValue(std::move(record)).toCbor();
    // Measured again because the other members add bytes: a compact frame of exactly 98304 bytes
    // passes the first test but not this one.
    if (bytes.size() > k_row_coverage_max_bytes)
        return status_record(Coverage_status::limit_exceeded, status);
    if (status)
        *status = Coverage_status::ready;
    return bytes;
}

// Malformed input gives a coverage with a status and no rows, never a partly filled one.
std::optional<Coverage> decode_terminal_canvas_row_coverage(
    QByteArray const& bytes, Terminal_canvas_frame const& frame)
{
    Coverage const failed = status_coverage(Coverage_status::failed);
    if (bytes.size() > k_row_coverage_max_bytes)
        return status_coverage(Coverage_status::limit_exceeded);
    QCborParserError parse_error;
    QCborValue const value = QCborValue::fromCbor(bytes, &parse_error);
    // Encoding the parsed value again must give the same bytes. This refuses trailing data and
    // longer spellings, such as 1 written as 18 01 instead of 01.
    if (parse_error.error != QCborError::NoError || !value.isArray() || value.toCbor() != bytes)
        return failed;
    QCborArray const record = value.toArray();
    if (record.isEmpty() || !record.at(0).isInteger())
        return failed;
    // A later record version is ignored, not failed.
    if (record.at(0).toInteger() != 1)
        return std::nullopt;
    auto const record_status = record.size() < 2 ? std::nullopt : integer_in(record.at(1), 0, 2);
    if (!record_status)
        return failed;
    // Without rows the record must end after its status; extra members make it failed.
    if (*record_status != 0)
        return record.size() == 2 ? status_coverage(Coverage_status(*record_status)) : failed;
    if (record.size() != k_record_members || !record.at(4).isByteArray() || !record.at(6).isBool()
        || !record.at(8).isBool())
        return failed;
    // A value out of range leaves these empty. They are tested further down, together with the
    // covered frame.
    auto const first_row = integer_in(record.at(2), 0, std::numeric_limits<std::int32_t>::max());
    auto const row_count = integer_in(record.at(3), 1, 32768);
    bool const wide = record.at(6).isTrue();

    std::optional<Terminal_canvas_color_references> references;
    QCborValue const colors = record.at(5);
    if (!colors.isUndefined()) {
        // This has to run before the conversion to JSON, which would silently drop the repeats.
        if (has_repeated_keys(colors))
            return failed;
        Protocol_error error;
        references = decode_terminal_canvas_color_references(
            colors.toJsonValue(), u"row_coverage.colors"_s, &error, k_wide_styles);
        if (!references)
            return failed;
    }
    // The compact decoder is given the references only for wide styles, so a wide record cannot do
    // without them.
    if (wide && (!references || references->version != 1))
        return failed;

    Protocol_error error;
    std::optional<Terminal_canvas_frame> const covered =
        detail::decode_compact_terminal_canvas_frame(record.at(4).toByteArray(), &error,
            u"row_coverage.frame"_s, wide ? references : std::nullopt,
            detail::Canvas_frame_kind::row_coverage);
    // The empty checks come first because the later comparisons dereference these values. The rest
    // ties the rows to this very frame: a coverage with sequence 7 beside a visible frame with
    // sequence 8 fails.
    if (!first_row || !row_count || !covered || covered->rows != *row_count
        || covered->columns != frame.columns || covered->frame_sequence != frame.frame_sequence
        || covered->publication_generation != frame.publication_generation
        || covered->content_generation != frame.content_generation
        || covered->cell_width != frame.cell_width || covered->cell_height != frame.cell_height
        || covered->logical_width != frame.logical_width
        || covered->logical_height != frame.cell_height * double(*row_count))
        return failed;

    Coverage coverage;
    coverage.status = Coverage_status::ready;
    // The ranges checked above fit in 32 bits, so neither cast loses anything.
    coverage.start_row = std::int32_t(*first_row);
    coverage.row_count = std::int32_t(*row_count);
    coverage.styles.assign(covered->styles.cbegin(), covered->styles.cend());
    coverage.cells.assign(covered->cells.cbegin(), covered->cells.cend());
    if (references)
        coverage.color_references = surface_references(*references);
    if (wide)
        coverage.wide_styles = 1;
    // An empty set only marks that images belong to this coverage;
    // complete_terminal_canvas_row_coverage replaces it.
    if (record.at(8).isTrue())
        coverage.images = kzr_terminal::Terminal_canvas_images {};

    QCborValue const selection = record.at(7);
    if (!selection.isUndefined()) {
        if (has_repeated_keys(selection))
            return failed;
        coverage.selection =
            kzr_terminal::touch_selection_codec::decode_frame(selection.toJsonValue());
        if (!coverage.selection)
            return failed;
        // When the visible frame has a selection too, both must name the same source, and the word
        // query is taken from the visible one. Otherwise the decoded selection stands as it is.
        if (frame.selection) {
            if (coverage.selection->source != frame.selection->source)
                return failed;
            coverage.selection->word_query = frame.selection->word_query;
        }
    }
    // The encoder's own check, run last because it needs the assembled coverage along with the
    // visible grid and scrollback.
    if (!kzr_terminal::terminal_canvas_row_coverage_is_valid(
            coverage, frame.rows, frame.columns, scrollback_of(frame)))
        return failed;
    return coverage;
}

Coverage complete_terminal_canvas_row_coverage(Coverage coverage, Terminal_images const& images)
{
    // Replaces whatever images were there, so completing twice does not add slices twice.
    kzr_terminal::Terminal_canvas_images& completed = coverage.images.emplace();
    if (images.version != 1 || images.status != Terminal_images_status::ready) {
        // Limit exceeded becomes 2 and any other problem 1, including a ready record of another
        // version. The slices stay empty.
        completed.status = images.status == Terminal_images_status::limit_exceeded ? 2 : 1;
        return coverage;
    }
    completed.slices.reserve(std::size_t(images.slices.size()));
    for (Terminal_image_slice const& slice : images.slices) {
        // The key changes only its signedness: -1 becomes the largest unsigned value here and
        // turns back into -1 in terminal_canvas_coverage_images.
        completed.slices.push_back({ slice.row, slice.column, slice.cell_width, slice.cell_height,
            std::uint64_t(slice.image_key), slice.image });
    }
    return coverage;
}

Terminal_images terminal_canvas_coverage_images(kzr_terminal::Terminal_canvas_images const& images)
{
    Terminal_images result;
    result.version = std::int16_t(images.version);
    // The status crosses by number, so the renderer's numbers and this enum's values have to stay
    // aligned.
    result.status = Terminal_images_status(images.status);
    result.slices.reserve(qsizetype(images.slices.size()));
    for (kzr_terminal::Terminal_canvas_image_slice const& slice : images.slices) {
        result.slices.append({ slice.row, slice.column, slice.cell_pixel_width,
            slice.cell_pixel_height, std::int64_t(slice.key), slice.image });
    }
    return result;
}

} // namespace corvantic::companion
