// Images records: a ready record is the one byte form of its images; the same bytes sent as a
// transfer reach the same images through the assembler; and chunks cut anyhow never make the
// assembler hold more than the record limit.
#include "companion/canvas/terminal_images_assembler.h"
#include "companion/canvas/terminal_images_record.h"
#include "companion/fuzz/fuzz_checks.h"

#include <QJsonObject>

#include <cstddef>
#include <cstdint>

namespace {

using namespace corvantic::companion;
using fuzz::fuzz_input;
using fuzz::require;

Terminal_images_transfer transfer_of(QByteArray const& record)
{
    Terminal_images_transfer transfer;
    transfer.session_id = QStringLiteral("6f1c2d3e-4a5b-4c6d-8e7f-0123456789ab");
    transfer.generation = 1;
    transfer.runtime_generation = 2;
    transfer.surface_id = 3;
    transfer.token = terminal_images_token(record);
    transfer.record = record;
    return transfer;
}

void expect(Terminal_images_assembler& assembler, Terminal_images_transfer const& transfer)
{
    assembler.expect(transfer.session_id, transfer.generation, transfer.runtime_generation,
        transfer.surface_id, transfer.token, QByteArray(), std::nullopt);
}

} // namespace

// Input: a byte choosing the row limit, then the record.
extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size)
{
    QByteArray const input = fuzz_input(data, size);
    if (input.isEmpty())
        return 0;
    auto const selector = static_cast<std::uint8_t>(input[0]);
    int const row_limit = selector == 0xff ? 32768 : selector - 8;
    QByteArray const record = input.mid(1);

    Terminal_images const images = decode_terminal_images(record, row_limit);
    require(images.version == 1);
    require(images.status == Terminal_images_status::ready || images.slices.isEmpty());
    if (images.status == Terminal_images_status::ready)
        require(encode_terminal_images(images, row_limit) == record);
    if (record.isEmpty())
        return 0;

    // Sent as the desktop sends it.
    Terminal_images_transfer transfer = transfer_of(record);
    Terminal_images_assembler assembler;
    expect(assembler, transfer);
    bool ended = false;
    while (!transfer.complete()) {
        require(!ended);
        ended = assembler.accept(transfer.next_payload(), transfer.next_chunk_bytes());
        require(assembler.received_bytes() <= terminal_images_record_limit);
        transfer.advance();
    }
    require(ended);
    require(assembler.images(row_limit) == images);

    // Cut at sizes the input picks, under headers that claim what they like.
    Terminal_images_transfer const claimed = transfer_of(record);
    QJsonObject const first_header = claimed.next_payload();
    Terminal_images_assembler cut;
    expect(cut, claimed);
    qsizetype offset = 0;
    for (int index = 0; offset < record.size(); ++index) {
        auto const pick = static_cast<std::uint8_t>(record[offset]);
        qsizetype const length = pick < 128 ? terminal_images_chunk_bytes : pick;
        QJsonObject header = first_header;
        header.insert(QStringLiteral("chunk_index"), pick % 7 == 0 ? index + 1 : index);
        header.insert(QStringLiteral("chunk_count"), pick % 5 == 0 ? 2085 : int(pick % 3) + 1);
        cut.accept(header, record.mid(offset, length));
        require(cut.received_bytes() <= terminal_images_record_limit);
        offset += length;
    }
    std::optional<Terminal_images> const shown = cut.images(row_limit);
    require(!shown || shown->version == 1);
    return 0;
}
