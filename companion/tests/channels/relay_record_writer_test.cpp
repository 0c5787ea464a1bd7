#include "companion/channels/relay/relay_frames.h"
#include "companion/channels/relay/relay_record_writer.h"
#include "companion/channels/relay/relay_records.h"
#include "companion/noise/noise_cipher_state.h"

#include <QByteArray>
#include <QList>

#include <array>
#include <gtest/gtest.h>
#include <string>
#include <utility>

namespace corvantic::companion {
namespace {

constexpr qsizetype chunk = relay_maximum_chunk_bytes;

// What a frame sink does with the frame it is given.
enum class Sink {
    copies, // sends a copy of its own on and leaves the buffer to the writer
    shares, // keeps the frame itself, still sharing the writer's buffer
    moves, // takes the buffer away
};

std::array<unsigned char, Noise_cipher_state::key_bytes> test_key()
{
    std::array<unsigned char, Noise_cipher_state::key_bytes> key {};
    for (std::size_t i = 0; i < key.size(); ++i)
        key[i] = static_cast<unsigned char>(0xA0 + i);
    return key;
}

QByteArray patterned(qsizetype length, int seed)
{
    QByteArray bytes(length, '\0');
    for (qsizetype i = 0; i < length; ++i)
        bytes[i] = static_cast<char>((i * 31 + seed * 7 + i / chunk) & 0xFF);
    return bytes;
}

// Writes every record with `cipher`, in one kept buffer when `kept` is given, and returns the
// frames as the sink saw them (deep copies taken at once) and as it still holds them afterwards.
struct Written {
    QList<QByteArray> seen;
    QList<QByteArray> held;
};
Written write_all(
    Noise_cipher_state& cipher, QList<QByteArray> const& records, QByteArray* kept, Sink sink)
{
    Written out;
    for (qsizetype i = 0; i < records.size(); ++i) {
        auto const take = [&](QByteArray& frame, std::uint16_t segments) {
            if (!write_relay_carrier_header(
                    frame, Relay_frame_kind::established_carrier, Relay_lane::lane_1, segments))
                return false;
            out.seen.append(QByteArray(frame.constData(), frame.size()));
            if (sink == Sink::shares)
                out.held.append(frame);
            else if (sink == Sink::moves)
                out.held.append(std::move(frame));
            return true;
        };
        auto const sequence = static_cast<std::uint64_t>(i);
        bool const written = kept
            ? static_cast<bool>(write_relay_record(
                  cipher, Relay_record_class::application, sequence, records[i], *kept, take))
            : static_cast<bool>(write_relay_record(
                  cipher, Relay_record_class::application, sequence, records[i], take));
        if (!written)
            ADD_FAILURE() << "record " << i << " was not written";
    }
    return out;
}

// A buffer kept from one record to the next, whatever it held before and whatever the sink does
// with it, yields the very frames that fresh buffers do, and never changes a frame the sink
// still holds.
TEST(Relay_record_writer, a_kept_frame_buffer_writes_the_frames_fresh_buffers_do)
{
    struct Case {
        std::string name;
        QList<qsizetype> lengths;
    };
    QList<Case> const cases {
        { "shrinking records", { 20 * chunk + 321, 2 * chunk, 7, 1 } },
        { "growing records", { 1, 44, chunk, chunk + 1, 17 * chunk + 5 } },
        { "at frame boundaries", { 16 * chunk, 16 * chunk + 1, 32 * chunk, 3 } },
        { "one byte between two records of many frames", { 40 * chunk, 1, 40 * chunk - 9 } },
    };
    for (Case const& c : cases) {
        QList<QByteArray> records;
        for (qsizetype i = 0; i < c.lengths.size(); ++i)
            records.append(patterned(c.lengths[i], static_cast<int>(i)));
        Noise_cipher_state fresh_cipher;
        fresh_cipher.initialize_key(test_key());
        Written const expected = write_all(fresh_cipher, records, nullptr, Sink::copies);
        for (Sink const sink : { Sink::copies, Sink::shares, Sink::moves }) {
            SCOPED_TRACE(c.name + ", sink " + std::to_string(static_cast<int>(sink)));
            Noise_cipher_state cipher;
            cipher.initialize_key(test_key());
            QByteArray kept;
            Written const got = write_all(cipher, records, &kept, sink);
            ASSERT_EQ(got.seen.size(), expected.seen.size());
            for (qsizetype f = 0; f < got.seen.size(); ++f)
                EXPECT_EQ(got.seen[f], expected.seen[f]) << "frame " << f;
            if (sink != Sink::copies) {
                EXPECT_EQ(got.held, got.seen);
            }
        }
    }
}

} // namespace
} // namespace corvantic::companion
