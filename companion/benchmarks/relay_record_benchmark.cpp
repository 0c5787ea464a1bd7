// Throughput of the relay record path in memory: a record is segmented, encrypted and packed
// into carrier frames, and each frame, as the channel sends it, is read, its segments decrypted
// and the record reassembled. Sender and receiver keep their buffers from one record to the next
// as the channel does. The reference is libsodium's raw ChaCha20-Poly1305 encrypting and
// decrypting the same bytes in segment-sized pieces, which is the floor of that work.
#include "companion/base/secure_bytes.h"
#include "companion/channels/relay/relay_frames.h"
#include "companion/channels/relay/relay_record_reassembly.h"
#include "companion/channels/relay/relay_record_writer.h"
#include "companion/channels/relay/relay_records.h"
#include "companion/noise/noise_cipher_state.h"
#include "test_support/ratio_reporter.h"

#include <QByteArray>

#include <algorithm>
#include <array>
#include <benchmark/benchmark.h>
#include <cstring>
#include <sodium.h>
#include <string>
#include <variant>

namespace {

using namespace corvantic::companion;

// One row of the input table: `name` becomes the benchmark's label and `record` holds the bytes
// that both families process.
struct Input {
    std::string name;
    QByteArray record;
};

// Returns table entry `index`, which must be 0 to 3. The table is a function-local static, so the
// random fill, 48 MiB of it for the last entry, happens once on the first call. Both benchmarks
// make that call ahead of their timed loop, so the fill is never measured, and both work on
// identical bytes.
Input const& input(int index)
{
    static std::array<Input, 4> const inputs = [] {
        std::array<Input, 4> made { { { "1 KiB", {} }, { "64 KiB", {} }, { "1 MiB", {} },
            { "48 MiB", {} } } };
        // In the same order as the names above; entry i takes its size from position i.
        qsizetype const sizes[] = { 1024, 64 * 1024, 1024 * 1024, 48 * 1024 * 1024 };
        for (std::size_t i = 0; i < made.size(); ++i) {
            made[i].record = QByteArray(sizes[i], '\0');
            randombytes_buf(made[i].record.data(), static_cast<std::size_t>(sizes[i]));
        }
        return made;
    }();
    return inputs[static_cast<std::size_t>(index)];
}

// A fixed key shared by sender, receiver and reference. Byte i is i * 7 + 1, so it starts 1, 8,
// 15.
std::array<unsigned char, Noise_cipher_state::key_bytes> const key = [] {
    std::array<unsigned char, Noise_cipher_state::key_bytes> bytes {};
    for (std::size_t i = 0; i < bytes.size(); ++i)
        bytes[i] = static_cast<unsigned char>(i * 7 + 1);
    return bytes;
}();

// Call this after the timed loop, when the iteration count is final. The byte count becomes the
// bytes_per_second counter that Ratio_reporter reads, and the label is what it groups by, so two
// families are only compared when they set the same label.
void finish(benchmark::State& state, Input const& in)
{
    // Counts the record once per iteration although each iteration both encrypts and decrypts it.
    // Both families count this way, which keeps the ratio meaningful.
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * in.record.size());
    state.SetLabel(in.name);
}

// Receives every segment of `frame` into `reassembly` the way the relay channel does: a segment
// that continues the record is decrypted in its place, any other in a copy; false at the first
// failure.
bool receive_frame(
    QByteArray const& frame, Noise_cipher_state& cipher, Relay_record_reassembly& reassembly)
{
    Relay_reassembly_timing const timing { 120'000, 30'000 };
    {
        auto const read = read_relay_frame(frame);
        auto const* carrier = read ? std::get_if<Relay_carrier_frame>(&*read) : nullptr;
        if (!carrier)
            return false;
        for (std::uint16_t i = 0; i < carrier->segment_count; ++i) {
            // A view into the frame's bytes, not a copy, so `frame` has to stay unchanged while
            // its segments are read.
            QByteArrayView const segment = carrier->segments[i];
            bool const ends_frame = i + 1 == carrier->segment_count;
            Relay_segment_header header;
            Relay_placed_decryption const placed =
                reassembly.decrypt_in_place(cipher, segment, header);
            if (placed == Relay_placed_decryption::failed)
                return false;
            if (placed == Relay_placed_decryption::decrypted) {
                // The segment still includes its tag here, so the tag is subtracted to get the
                // size of header plus chunk. The copy path below passes the size left after
                // decryption instead.
                if (!is_consistent_relay_segment(
                        header, segment.size() - Noise_cipher_state::tag_bytes)
                    || !reassembly.add_in_place(
                        header, segment.size(), ends_frame, frame.size(), timing))
                    return false;
                continue;
            }
            // Decryption overwrites its buffer and `frame` is const, so the segment is copied
            // first.
            corvantic::Secure_bytes plaintext(segment.toByteArray());
            if (!cipher.decrypt_in_place(plaintext.bytes()))
                return false;
            header = read_relay_segment_header(std::span<char const, relay_segment_header_bytes>(
                plaintext.bytes().constData(), relay_segment_header_bytes));
            if (!is_consistent_relay_segment(header, plaintext.bytes().size()))
                return false;
            // Segment 0 opens a new record, and `begin` has to run before `add` stores that
            // segment's chunk.
            if (header.segment_index == 0)
                reassembly.begin(header);
            if (!reassembly.add(header,
                    QByteArrayView(plaintext.bytes()).sliced(relay_segment_header_bytes),
                    segment.size(), ends_frame, frame.size(), timing))
                return false;
        }
    }
    return true;
}

void relay_record(benchmark::State& state)
{
    Input const& in = input(static_cast<int>(state.range(0)));
    Noise_cipher_state sender;
    Noise_cipher_state receiver;
    // Both ends start from the same key and advance together: a Noise cipher state counts its
    // messages to form the nonce, so each segment must be decrypted exactly once and in the order
    // it was encrypted.
    sender.initialize_key(key);
    receiver.initialize_key(key);
    std::uint64_t sequence = 0;
    QByteArray frame;
    Relay_record_reassembly reassembly;
    for (auto _ : state) {
        auto const written = write_relay_record(sender, Relay_record_class::application, sequence++,
            in.record, frame, [&](QByteArray& built, std::uint16_t segments) {
                // The header goes in first because `receive_frame` starts by parsing it. A false
                // from either step makes the callback report failure to the writer.
                return write_relay_carrier_header(built, Relay_frame_kind::established_carrier,
                           Relay_lane::lane_1, segments)
                    && receive_frame(built, receiver, reassembly);
            });
        if (!written) {
            state.SkipWithError("the record did not survive the round trip");
            break;
        }
        QByteArray record = reassembly.take_record();
        char* data = record.data();
        benchmark::DoNotOptimize(data);
    }
    finish(state, in);
}

void chacha20poly1305(benchmark::State& state)
{
    Input const& in = input(static_cast<int>(state.range(0)));
    // Each piece has the size of a full segment's plaintext, header included, and the buffer adds
    // room for the tag because encryption works in place.
    qsizetype const piece = relay_segment_header_bytes + relay_maximum_chunk_bytes;
    QByteArray buffer(piece + crypto_aead_chacha20poly1305_ietf_ABYTES, '\0');
    auto* const bytes = reinterpret_cast<unsigned char*>(buffer.data());
    std::array<unsigned char, crypto_aead_chacha20poly1305_ietf_NPUBBYTES> nonce {};
    std::uint64_t counter = 0;
    for (auto _ : state) {
        for (qsizetype offset = 0; offset < in.record.size(); offset += relay_maximum_chunk_bytes) {
            // The last piece takes whatever remains of the record. The header bytes are added so
            // that the reference encrypts as much per piece as the relay path; their content
            // doesn't matter.
            qsizetype const length =
                std::min<qsizetype>(relay_maximum_chunk_bytes, in.record.size() - offset)
                + relay_segment_header_bytes;
            std::memcpy(bytes + relay_segment_header_bytes, in.record.constData() + offset,
                static_cast<std::size_t>(length - relay_segment_header_bytes));
            // The nonce is 12 bytes: the first 4 stay zero and the counter fills the other 8. It
            // grows with every piece, so no nonce repeats under the key within a run of this
            // function.
            std::memcpy(nonce.data() + 4, &counter, sizeof counter);
            ++counter;
            unsigned long long sealed = 0;
            crypto_aead_chacha20poly1305_ietf_encrypt(bytes, &sealed, bytes,
                static_cast<unsigned long long>(length), nullptr, 0, nullptr, nonce.data(),
                key.data());
            if (crypto_aead_chacha20poly1305_ietf_decrypt(
                    bytes, nullptr, nullptr, bytes, sealed, nullptr, 0, nonce.data(), key.data())
                != 0) {
                state.SkipWithError("decryption failed");
                break;
            }
        }
        // Makes the compiler treat the buffer as read, so the work can't be dropped as unused.
        benchmark::ClobberMemory();
    }
    finish(state, in);
}

// DenseRange includes both ends, giving indexes 0 to 3, one for each entry of `input`. Both
// families need the same range for every label to have a ratio.
BENCHMARK(relay_record)->DenseRange(0, 3);
BENCHMARK(chacha20poly1305)->DenseRange(0, 3);

} // namespace

int main(int argc, char** argv)
{
    // Must succeed before any benchmark runs, since they use libsodium. It returns 1 when the
    // library is already initialised, so only a negative result is a failure.
    if (sodium_init() < 0)
        return 1;
    // The subject must equal the registered function's name: Ratio_reporter cuts "relay_record/0"
    // at the slash and compares the rest with it.
    return corvantic::benchmarks::run_with_ratios(argc, argv, "relay_record");
}
