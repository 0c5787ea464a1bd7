// The phone's canvas event codecs against what they cannot do without, measured in the same run
// and printed as the subject's speed over its reference's:
//   frame_event   a full 200 x 60 frame event (payload JSON and compact frame) decoded, against
//                 QJsonDocument::fromJson of the payload plus QCborValue::fromCbor of the frame;
//                 good: at most x3 their time, so at least x0.33 (a parse, a re-encode, a walk)
//   images_record a 4 MiB images record decoded, against a memcpy of it into a new buffer;
//                 good: at least x0.5 (the pixels are copied once)
//   reassembly    a 16 MiB record taken chunk by chunk and checked against its token, against a
//                 memcpy of the record and its XXH3-128; good: at least x0.8
#include "companion/canvas/terminal_canvas_event_payload.h"
#include "companion/canvas/terminal_images_assembler.h"
#include "companion/canvas/terminal_images_record.h"
#include "companion/tests/canvas/canvas_event_samples.h"
#include "test_support/ratio_reporter.h"

#include <QCborValue>
#include <QJsonDocument>

#include <benchmark/benchmark.h>
#include <cstring>
#include <malloc.h>
#include <memory>
#include <xxhash.h>

namespace {

using namespace corvantic::companion;
using namespace corvantic::companion::canvas_samples;

struct Frame_event {
    QByteArray payload;
    QByteArray frame;
};

Frame_event const& frame_event()
{
    static Frame_event const event = [] {
        // Every cell its own run, 16 styles.
        Encoded_payload const encoded =
            encode_payload(sample_payload(sample_frame(60, 200, 16, 1)));
        if (!encoded.error.ok())
            qFatal("benchmark frame does not encode: %s", qPrintable(encoded.error.message));
        return Frame_event { QJsonDocument(encoded.object).toJson(QJsonDocument::Compact),
            encoded.frame };
    }();
    return event;
}

void frame_event_bytes(benchmark::State& state)
{
    Frame_event const& event = frame_event();
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations())
        * (event.payload.size() + event.frame.size()));
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
    state.SetLabel("frame_event");
}

void decode_frame_event(benchmark::State& state)
{
    Frame_event const& event = frame_event();
    Canvas_versions const versions;
    for (auto _ : state) {
        QJsonObject const object = QJsonDocument::fromJson(event.payload).object();
        Protocol_error error;
        std::optional<Terminal_canvas_event_payload> decoded =
            decode_payload(object, event.frame, versions, &error);
        if (!decoded)
            state.SkipWithError(error.message.toStdString());
        benchmark::DoNotOptimize(decoded);
    }
    frame_event_bytes(state);
}

void qt_parse_frame_event(benchmark::State& state)
{
    Frame_event const& event = frame_event();
    for (auto _ : state) {
        QJsonDocument document = QJsonDocument::fromJson(event.payload);
        QCborValue frame = QCborValue::fromCbor(event.frame);
        benchmark::DoNotOptimize(document);
        benchmark::DoNotOptimize(frame);
    }
    frame_event_bytes(state);
}

// Slices of 512 x 128 pixels, 16 of them to 4 MiB, 64 to 16 MiB.
QByteArray record_of(int slices)
{
    Terminal_images images;
    for (int i = 0; i < slices; ++i)
        images.slices.push_back(sample_slice(i, 0, 1, 128, i + 1, sample_image(i, 512, 128)));
    return encode_terminal_images(images, 32768);
}

QByteArray const& images_record()
{
    static QByteArray const record = record_of(16);
    return record;
}

void images_bytes(benchmark::State& state, qsizetype size, char const* label)
{
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * size);
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
    state.SetLabel(label);
}

void decode_images_record(benchmark::State& state)
{
    QByteArray const& record = images_record();
    for (auto _ : state) {
        Terminal_images images = decode_terminal_images(record, 32768);
        if (images.status != Terminal_images_status::ready)
            state.SkipWithError("the record does not decode");
        benchmark::DoNotOptimize(images);
    }
    images_bytes(state, record.size(), "images_record");
}

void memcpy_images_record(benchmark::State& state)
{
    QByteArray const& record = images_record();
    for (auto _ : state) {
        std::unique_ptr<char[]> copy(new char[static_cast<std::size_t>(record.size())]);
        std::memcpy(copy.get(), record.constData(), static_cast<std::size_t>(record.size()));
        benchmark::DoNotOptimize(copy.get());
        benchmark::ClobberMemory();
    }
    images_bytes(state, record.size(), "images_record");
}

struct Transfer_sample {
    Terminal_images_transfer transfer;
    std::vector<Images_chunk> chunks;
};

Transfer_sample const& transfer_sample()
{
    static Transfer_sample const sample = [] {
        Terminal_images_transfer transfer = transfer_of(record_of(64));
        return Transfer_sample { transfer, chunks_of(transfer) };
    }();
    return sample;
}

void reassemble_record(benchmark::State& state)
{
    Transfer_sample const& sample = transfer_sample();
    Terminal_images_transfer const& t = sample.transfer;
    for (auto _ : state) {
        Terminal_images_assembler assembler;
        assembler.expect(t.session_id, t.generation, t.runtime_generation, t.surface_id, t.token,
            QByteArray(), std::nullopt);
        bool ended = false;
        for (Images_chunk const& chunk : sample.chunks)
            ended = assembler.accept(chunk.header, chunk.bytes);
        if (!ended || assembler.received_bytes() != t.record.size())
            state.SkipWithError("the record was not reassembled");
        benchmark::DoNotOptimize(assembler);
    }
    images_bytes(state, t.record.size(), "reassembly");
}

// The irreducible part of reassembly: each delivered chunk copied into place, then hashed.
void memcpy_and_hash_record(benchmark::State& state)
{
    Transfer_sample const& sample = transfer_sample();
    qsizetype const size = sample.transfer.record.size();
    for (auto _ : state) {
        QByteArray copy(size, Qt::Uninitialized);
        char* at = copy.data();
        for (Images_chunk const& chunk : sample.chunks) {
            std::memcpy(at, chunk.bytes.constData(), static_cast<std::size_t>(chunk.bytes.size()));
            at += chunk.bytes.size();
        }
        XXH128_hash_t hash = XXH3_128bits(copy.constData(), static_cast<size_t>(copy.size()));
        benchmark::DoNotOptimize(hash);
    }
    images_bytes(state, size, "reassembly");
}

// One family for the subjects and one for the references, the input picked by the argument.
void subject(benchmark::State& state)
{
    switch (state.range(0)) {
    case 0:
        return decode_frame_event(state);
    case 1:
        return decode_images_record(state);
    default:
        return reassemble_record(state);
    }
}

void reference(benchmark::State& state)
{
    switch (state.range(0)) {
    case 0:
        return qt_parse_frame_event(state);
    case 1:
        return memcpy_images_record(state);
    default:
        return memcpy_and_hash_record(state);
    }
}

BENCHMARK(subject)->DenseRange(0, 2);
BENCHMARK(reference)->DenseRange(0, 2);

} // namespace

int main(int argc, char** argv)
{
    // The comparisons are about copies. Left to itself glibc hands the freed pixels of each
    // iteration back to the kernel and maps them anew in the next, so the runs would time page
    // faults instead; fixed thresholds keep every side on warm heap memory.
    mallopt(M_MMAP_THRESHOLD, 64 << 20);
    mallopt(M_TRIM_THRESHOLD, 512 << 20);
    return corvantic::benchmarks::run_with_ratios(
        argc, argv, "subject", corvantic::benchmarks::Ratio_style::speed_up, "records");
}
