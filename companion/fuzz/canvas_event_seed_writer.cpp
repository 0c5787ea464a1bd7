// Writes the seed corpora of the canvas event fuzzers from the desktop's encoders:
//   canvas_event_seed_writer companion/fuzz/seeds
#include "companion/canvas/terminal_mouse.h"
#include "companion/canvas/terminal_presentation.h"
#include "companion/fuzz/canvas_event_inputs.h"
#include "companion/fuzz/seed_files.h"
#include "companion/tests/canvas/canvas_event_samples.h"

#include <QCoreApplication>
#include <QJsonDocument>

#include <cstdio>

namespace {

using namespace corvantic;
using namespace corvantic::companion;
using namespace corvantic::companion::canvas_samples;
using fuzz::Small_record;

// Gives the JSON text without indentation or line breaks. The payload seeds measure their length
// field on exactly these bytes, and the small record seeds append them straight after the three
// header bytes.
QByteArray compact(QJsonObject const& object)
{
    return QJsonDocument(object).toJson(QJsonDocument::Compact);
}

// Every version at 1, as the decoder's byte reads it.
constexpr std::uint8_t all_negotiated = 0x1f;

// Runs a payload through the desktop's encoder and packs the outcome the way split_payload_input
// takes it apart. An encoder error gives an empty array, which can't be mistaken for a seed,
// because a joined input has at least its five header bytes.
QByteArray payload_seed(Terminal_canvas_event_payload const& payload)
{
    Encoded_payload const encoded = encode_payload(payload);
    if (!encoded.error.ok())
        return {};
    // The version byte 0x1f has bits 0 to 4 set and bits 5 to 7 clear, so versions_of computes a
    // pushed index of (0x1f >> 5) - 1 = -1 and leaves all five versions at 1.
    return fuzz::join_payload_input({ all_negotiated, compact(encoded.object), encoded.frame });
}

// An images input is one selector byte that stands for the row limit, followed by the encoded
// record. Callers pass the same limit here and to the encoder, so that the record is read back
// under the limit it was written for.
QByteArray images_seed(int row_limit, QByteArray const& record)
{
    // A limit of 10 becomes the byte 18 and a limit of 4 becomes 12. 32768 doesn't fit in a byte,
    // so 0xff is set aside for it.
    char const selector = row_limit == 32768 ? char(0xff) : char(row_limit + 8);
    return QByteArray(1, selector) + record;
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication application(argc, argv);
    if (argc != 2) {
        std::fprintf(stderr, "usage: canvas_event_seed_writer SEEDS_FOLDER\n");
        return 2;
    }
    QDir const root(QString::fromLocal8Bit(argv[1]));
    bool ok = true;
    // A failed write only clears ok, so the remaining seeds are still attempted and the exit code
    // reports the failure at the end.
    auto const write = [&](char const* target, char const* file, QByteArray const& bytes) {
        if (!fuzz::write_seed_file(root, target, file, bytes)) {
            std::fprintf(stderr, "could not write %s/%s\n", target, file);
            ok = false;
        }
    };

    write("canvas_event_payload", "full_frame", payload_seed(sample_payload(full_sample_frame())));
    write("canvas_event_payload", "plain_frame", payload_seed(sample_payload(sample_frame())));
    {
        Terminal_canvas_frame wide = sample_frame(24, 80, 300, 3);
        wide.wide_styles = 1;
        // The references are computed from the frame itself, so they have to follow its styles.
        // The payload fuzzer forgives missing colour references only in frames without wide
        // styles, so here they must survive the round trip.
        wide.color_references = color_references_for(wide);
        write("canvas_event_payload", "wide_styles", payload_seed(sample_payload(wide)));
    }
    write("canvas_event_payload", "unavailable", payload_seed(unavailable_payload()));
    write("canvas_event_payload", "grid_cell_budget",
        payload_seed(
            unavailable_payload(Terminal_canvas_unavailable_reason::grid_cell_budget_exceeded)));

    write("terminal_images", "three_slices",
        images_seed(10, encode_terminal_images(three_slices(), 10)));
    write("terminal_images", "two_chunks",
        images_seed(32768, encode_terminal_images(rows_of_images(40, 300), 32768)));
    write(
        "terminal_images", "empty", images_seed(4, encode_terminal_images(Terminal_images {}, 4)));
    {
        Terminal_images over;
        over.status = Terminal_images_status::limit_exceeded;
        write("terminal_images", "limit_exceeded", images_seed(4, encode_terminal_images(over, 4)));
    }

    // The limit of 10 is stored as 26 and read back as 26 - 16 = 10. The other kinds pass 0, since
    // the fuzzer hands the row limit to the placement check alone.
    write("canvas_small_records", "placement",
        fuzz::small_record_input(
            Small_record::placement, 10, compact(placement_member(placement_of(three_slices())))));
    // Sixteen hexadecimal digits repeated four times make a key of 64 characters.
    write("canvas_small_records", "continuity",
        fuzz::small_record_input(Small_record::continuity, 0,
            compact(continuity_member(QStringLiteral("0123456789abcdef").repeated(4)))));
    // One source serves three seeds: on its own, wrapped in a mouse frame and inside a click
    // request. Its generations and epoch all differ, so fields swapped in coding would change the
    // value.
    kzr_terminal::terminal_mouse_source_t source;
    source.session_epoch = 7;
    source.mapping_generation = 8;
    source.row_origin_generation = 9;
    source.rows = 24;
    source.columns = 80;
    source.scrollback_rows = 1000;
    write("canvas_small_records", "mouse_source",
        fuzz::small_record_input(
            Small_record::mouse_source, 0, compact(terminal_mouse::encode_source(source))));
    // The wrapper is put together by hand with the same two members that the fuzzer's mouse_frame
    // writes around a decoded source.
    write("canvas_small_records", "mouse_frame",
        fuzz::small_record_input(Small_record::mouse_frame, 0,
            compact(QJsonObject { { QStringLiteral("version"), 1 },
                { QStringLiteral("source"), terminal_mouse::encode_source(source) } })));
    kzr_terminal::terminal_mouse_click_request_t request;
    request.request_id = 12;
    request.source = source;
    request.frame_sequence = 41;
    request.publication_generation = 42;
    request.display_row = 3;
    // Row 23 and column 79 are the last ones of the 24 by 80 source when counted from zero.
    request.row = 23;
    request.column = 79;
    write("canvas_small_records", "mouse_request",
        fuzz::small_record_input(
            Small_record::mouse_request, 0, compact(terminal_mouse::encode_request(request))));
    // The request id is a decimal string, not a JSON number, matching what the fuzzer's
    // mouse_result writes with QString::number.
    write("canvas_small_records", "mouse_result",
        fuzz::small_record_input(Small_record::mouse_result, 0,
            compact(QJsonObject { { QStringLiteral("version"), 1 },
                { QStringLiteral("request_id"), QStringLiteral("12") },
                { QStringLiteral("status"), 1 },
                { QStringLiteral("reason"), QStringLiteral("stale mapping") } })));
    // The dereference relies on the full sample frame having its presentation set.
    write("canvas_small_records", "presentation",
        fuzz::small_record_input(Small_record::presentation, 0,
            compact(terminal_presentation::encode(*full_sample_frame().presentation))));
    return ok ? 0 : 1;
}
