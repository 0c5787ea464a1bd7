/*
 * Checks how the chunks of a terminal image record are put together and which images may be shown
 * meanwhile. A test names the transfer with expect, offers chunks to accept, and asks images for a
 * frame of a given height. accept returns true when a transfer ends, whether it completed or
 * failed, so the images tell which it was. Until then images of an earlier record can be shown,
 * carried over under an equal continuity key or projected by a placement from the pixel cache. The
 * last tests drive Pixel_cache directly.
 */
#include "companion/canvas/terminal_images_assembler.h"
#include "companion/canvas/terminal_images_record.h"
#include "companion/tests/canvas/canvas_event_samples.h"

#include <functional>
#include <gtest/gtest.h>
#include <vector>

namespace corvantic::companion {
namespace {

using namespace Qt::StringLiterals;
using namespace canvas_samples;
using terminal_images::Pixel_cache;
using terminal_images::Placement;

constexpr auto failed = Terminal_images_status::failed;

// A record of `rows` slices of 1,000 pixels each: 4 KB a row, so 100 rows take 13 chunks.
struct Sample_record {
    // The fields are initialised in this order, each from the one above, so moving a declaration
    // would read a field before it is built. At 4,000 bytes a row, 20 rows hold 80,000 bytes of
    // pixels and need three chunks of up to 32,768 bytes.
    Terminal_images images;
    QByteArray record;
    Terminal_images_transfer transfer;
    std::vector<Images_chunk> chunks;

    explicit Sample_record(int rows, int seed = 0, int width = 1000)
        : images(rows_of_images(rows, width, 0, seed))
        , record(encode_terminal_images(images, 32768))
        , transfer(transfer_of(record))
        , chunks(chunks_of(transfer))
    {
    }
};

// An empty key asks for no continuity and a missing placement for no projection, so by default
// nothing is shown until the record is complete.
void expect_record(Terminal_images_assembler& assembler, Terminal_images_transfer const& t,
    QByteArray const& continuity_key = {}, std::optional<Placement> const& placement = {})
{
    assembler.expect(t.session_id, t.generation, t.runtime_generation, t.surface_id, t.token,
        continuity_key, placement);
}

// Offers every chunk; true when only the last one ended the transfer.
bool deliver(Terminal_images_assembler& assembler, std::vector<Images_chunk> const& chunks)
{
    // The caller must pass at least one chunk, because back() is read after the loop. A true
    // inside the loop means that the transfer ended early.
    for (std::size_t i = 0; i + 1 < chunks.size(); ++i) {
        if (assembler.accept(chunks[i].header, chunks[i].bytes))
            return false;
    }
    // True here can still mean a failure, such as a record that does not decode, so callers check
    // the images as well.
    return assembler.accept(chunks.back().header, chunks.back().bytes);
}

TEST(Terminal_images_assembler, in_order_chunks_give_the_decoded_images)
{
    Sample_record const sample(100);
    ASSERT_EQ(sample.chunks.size(), 13u);
    Terminal_images_assembler assembler;
    EXPECT_FALSE(assembler.images(100));
    expect_record(assembler, sample.transfer);
    EXPECT_FALSE(assembler.images(100)) << "nothing is shown before the record completes";
    EXPECT_TRUE(deliver(assembler, sample.chunks));
    EXPECT_EQ(assembler.images(100), sample.images);
    // The last row must lie inside the frame.
    EXPECT_EQ(assembler.images(99)->status, failed);
    // A completed transfer takes nothing more.
    EXPECT_FALSE(assembler.accept(sample.chunks.back().header, sample.chunks.back().bytes));
    // The failure above belonged to the 99-row frame, which has no room for row 99. It is not
    // kept, and a frame of 100 rows still gives the images.
    EXPECT_EQ(assembler.images(100), sample.images);
}

TEST(Terminal_images_assembler, takes_nothing_while_idle_and_again_after_reset)
{
    Sample_record const sample(3);
    Terminal_images_assembler assembler;
    // False is also the answer for a chunk that is taken without ending the transfer, so false
    // alone does not show that a chunk was ignored.
    EXPECT_FALSE(assembler.accept(sample.chunks[0].header, sample.chunks[0].bytes));
    expect_record(assembler, sample.transfer);
    assembler.reset();
    EXPECT_FALSE(assembler.accept(sample.chunks[0].header, sample.chunks[0].bytes));
    EXPECT_FALSE(assembler.images(3));
}

TEST(Terminal_images_assembler, chunks_of_another_transfer_leave_it_untouched)
{
    Sample_record const sample(40);
    ASSERT_EQ(sample.chunks.size(), 5u);
    Terminal_images_assembler assembler;
    expect_record(assembler, sample.transfer);
    EXPECT_FALSE(assembler.accept(sample.chunks[0].header, sample.chunks[0].bytes));

    std::vector<std::pair<char const*, QJsonValue>> const others {
        { "token", QString(32, u'0') }, { "session_id", u"00000000-0000-4000-8000-000000000001"_s },
        { "generation", u"7"_s }, { "runtime_generation", u"02"_s },
        { "surface_id", 3 }, // a number, not its decimal text
    };
    for (auto const& [key, value] : others) {
        // The header is copied afresh each time, so one identity member differs. A foreign chunk
        // gives false and the transfer goes on, whereas a broken chunk of the expected transfer
        // gives true and ends it.
        QJsonObject header = sample.chunks[1].header;
        header.insert(QLatin1StringView(key), value);
        EXPECT_FALSE(assembler.accept(header, sample.chunks[1].bytes)) << key;
    }
    // Asking again for the same record keeps what was received.
    expect_record(assembler, sample.transfer);
    // Completing from chunk 1 shows that neither the foreign chunks nor the repeated expect call
    // discarded chunk 0.
    std::vector<Images_chunk> const rest(sample.chunks.begin() + 1, sample.chunks.end());
    EXPECT_TRUE(deliver(assembler, rest));
    EXPECT_EQ(assembler.images(40), sample.images);
}

struct Failure_case {
    char const* label;
    // Edits the chunks before they are offered in order.
    std::function<void(std::vector<Images_chunk>&)> edit;
    // Index of the chunk whose offer fails the transfer.
    std::size_t failing_chunk;
};

void PrintTo(Failure_case const& c, std::ostream* out)
{
    *out << c.label;
}

class Terminal_images_assembler_failure : public testing::TestWithParam<Failure_case> { };

TEST_P(Terminal_images_assembler_failure, fails_the_whole_transfer)
{
    Sample_record const sample(20); // three chunks
    ASSERT_EQ(sample.chunks.size(), 3u);
    std::vector<Images_chunk> chunks = sample.chunks;
    GetParam().edit(chunks);

    Terminal_images_assembler assembler;
    // The unedited transfer is expected, so edited bytes no longer hash to its token.
    expect_record(assembler, sample.transfer);
    for (std::size_t i = 0; i < GetParam().failing_chunk; ++i)
        ASSERT_FALSE(assembler.accept(chunks[i].header, chunks[i].bytes)) << "chunk " << i;
    EXPECT_TRUE(assembler.accept(
        chunks[GetParam().failing_chunk].header, chunks[GetParam().failing_chunk].bytes));
    // Later chunks, even the right ones, are refused.
    for (Images_chunk const& chunk : sample.chunks)
        EXPECT_FALSE(assembler.accept(chunk.header, chunk.bytes));
    // A failed transfer gives a value, with status failed and no slices, where a pending one
    // without older images gives none; value() would throw in that case.
    Terminal_images const images = assembler.images(20).value();
    EXPECT_EQ(images.status, failed);
    EXPECT_TRUE(images.slices.isEmpty());
}

auto header_edit(std::size_t chunk, char const* key, QJsonValue value)
{
    // The closure runs after header_edit has returned, so it captures by copy. For key that copies
    // the pointer alone, which is why key should be a string literal.
    return [=](std::vector<Images_chunk>& chunks) {
        chunks[chunk].header.insert(QLatin1StringView(key), value);
    };
}

// Chunks must arrive in index order, so swapped chunks and a repeated chunk 0 both fail on the
// second offer. Later headers must repeat the chunk_count of the first. Chunks before the last
// hold exactly 32,768 bytes, and the last may be shorter but not empty. A flipped byte is noticed
// when the last chunk arrives, as the token belongs to the whole record.
INSTANTIATE_TEST_SUITE_P(Chunks, Terminal_images_assembler_failure,
    testing::Values(Failure_case { "chunk 2 before chunk 1",
                        [](std::vector<Images_chunk>& c) { std::swap(c[1], c[2]); }, 1 },
        Failure_case { "chunk 0 twice", [](std::vector<Images_chunk>& c) { c[1] = c[0]; }, 1 },
        Failure_case { "a ninth header member", header_edit(0, "extra", 0), 0 },
        Failure_case { "header version 1", header_edit(1, "version", 1), 1 },
        Failure_case { "chunk_index 1.5", header_edit(1, "chunk_index", 1.5), 1 },
        Failure_case { "chunk_index -1", header_edit(0, "chunk_index", -1), 0 },
        Failure_case { "chunk_index missing",
            [](std::vector<Images_chunk>& c) { c[0].header.remove("chunk_index"_L1); }, 0 },
        Failure_case { "chunk_index as text", header_edit(0, "chunk_index", u"0"_s), 0 },
        Failure_case { "chunk_count 2086", header_edit(0, "chunk_count", 2086), 0 },
        Failure_case { "chunk_count 0", header_edit(0, "chunk_count", 0), 0 },
        Failure_case { "the count changing from 3 to 4", header_edit(1, "chunk_count", 4), 1 },
        Failure_case { "an index at the count", header_edit(2, "chunk_index", 3), 2 },
        Failure_case { "a non-final chunk of 32,767 bytes",
            [](std::vector<Images_chunk>& c) { c[1].bytes.chop(1); }, 1 },
        Failure_case { "a chunk of 32,769 bytes",
            [](std::vector<Images_chunk>& c) { c[2].bytes = QByteArray(32769, 'x'); }, 2 },
        Failure_case {
            "an empty final chunk", [](std::vector<Images_chunk>& c) { c[2].bytes.clear(); }, 2 },
        Failure_case { "bytes that hash to another token",
            [](std::vector<Images_chunk>& c) { c[2].bytes[0] = static_cast<char>(~c[2].bytes[0]); },
            2 }));

TEST(Terminal_images_assembler, a_record_that_fails_to_decode_gives_its_status)
{
    // A record whose token matches but whose bytes are no record.
    Terminal_images_transfer const transfer = transfer_of(QByteArray("not a record"));
    Terminal_images_assembler assembler;
    expect_record(assembler, transfer);
    // The bytes match the token, so the transfer runs to its end and it is the decoding that
    // fails. deliver returns true for this just as for a good record.
    EXPECT_TRUE(deliver(assembler, chunks_of(transfer)));
    EXPECT_EQ(assembler.images(4)->status, failed);
}

TEST(Terminal_images_assembler, continuity_keeps_the_old_images_until_the_new_record_completes)
{
    QByteArray const key(64, 'a');
    QByteArray const other_key(64, 'b');
    Sample_record const first(20, 0);
    Sample_record const second(20, 50);

    struct Case {
        char const* label;
        QByteArray next_key;
        bool keeps_old_images;
    };
    for (Case const& c : { Case { "the same key", key, true },
             Case { "another key", other_key, false }, Case { "no key", QByteArray(), false } }) {
        SCOPED_TRACE(c.label);
        Terminal_images_assembler assembler;
        expect_record(assembler, first.transfer, key);
        ASSERT_TRUE(deliver(assembler, first.chunks));
        ASSERT_EQ(assembler.images(20), first.images);

        expect_record(assembler, second.transfer, c.next_key);
        // One chunk leaves the new record incomplete, so images shown now must come from the first
        // record.
        EXPECT_FALSE(assembler.accept(second.chunks[0].header, second.chunks[0].bytes));
        if (c.keeps_old_images)
            EXPECT_EQ(assembler.images(20), first.images);
        else
            EXPECT_FALSE(assembler.images(20));
        // The key dropped while the same record is still expected drops the old images too.
        if (c.keeps_old_images) {
            // Another key for the same record changes what may be shown but keeps chunk 0;
            // otherwise the rest, offered from chunk 1, could not complete the record.
            expect_record(assembler, second.transfer, other_key);
            EXPECT_FALSE(assembler.images(20));
            expect_record(assembler, second.transfer, c.next_key);
        }
        std::vector<Images_chunk> const rest(second.chunks.begin() + 1, second.chunks.end());
        EXPECT_TRUE(deliver(assembler, rest));
        EXPECT_EQ(assembler.images(20), second.images);
    }
}

TEST(Terminal_images_assembler, a_failed_transfer_carries_nothing_over)
{
    QByteArray const key(64, 'c');
    Sample_record const first(20, 0);
    Sample_record const second(20, 50);
    Terminal_images_assembler assembler;
    expect_record(assembler, first.transfer, key);
    std::vector<Images_chunk> spoiled = first.chunks;
    spoiled[1].bytes.chop(1);
    EXPECT_FALSE(assembler.accept(spoiled[0].header, spoiled[0].bytes));
    EXPECT_TRUE(assembler.accept(spoiled[1].header, spoiled[1].bytes));

    expect_record(assembler, second.transfer, key);
    // The key is equal, but the first record did not complete and leaves nothing to carry over.
    // The new transfer is pending, so the answer is no value rather than a failed status.
    EXPECT_FALSE(assembler.images(20));
}

TEST(Terminal_images_assembler, a_placement_shows_cached_images_before_the_transfer_ends)
{
    Sample_record const first(20, 0);
    Placement const first_placement = placement_of(first.images);
    Terminal_images_assembler assembler;
    expect_record(assembler, first.transfer, {}, first_placement);
    EXPECT_FALSE(assembler.images(20)) << "nothing is cached yet";
    ASSERT_TRUE(deliver(assembler, first.chunks));
    EXPECT_EQ(assembler.images(20), first.images);
    EXPECT_EQ(assembler.pixel_cache().size(), 20);

    // The next record moves two known images and adds an unknown one.
    Terminal_images next;
    // The slices end up on rows 1, 2 and 9, in rising order. The first two keep their pixels, so
    // the cache can find them by content hash on their new rows.
    next.slices = { first.images.slices[4], first.images.slices[7],
        sample_slice(9, 0, 1, 1, 99, sample_image(77, 1000, 1)) };
    next.slices[0].row = 1;
    next.slices[1].row = 2;
    QByteArray const record = encode_terminal_images(next, 32768);
    Terminal_images_transfer const transfer = transfer_of(record);
    std::vector<Images_chunk> const chunks = chunks_of(transfer);
    ASSERT_GT(chunks.size(), 0u);
    expect_record(assembler, transfer, {}, placement_of(next));

    // Row 9 is left out because its image is not cached yet, and its absence does not spoil the
    // other two rows.
    Terminal_images shown;
    shown.slices = { next.slices[0], next.slices[1] };
    EXPECT_EQ(assembler.images(20), shown) << "cached rows show while the record is due";
    EXPECT_TRUE(deliver(assembler, chunks));
    EXPECT_EQ(assembler.images(20), next);
}

TEST(Terminal_images_assembler, a_placement_projects_over_continuous_images)
{
    QByteArray const key(64, 'd');
    Sample_record const first(6, 0, 10);
    Terminal_images_assembler assembler;
    expect_record(assembler, first.transfer, key, placement_of(first.images));
    ASSERT_TRUE(deliver(assembler, first.chunks));
    ASSERT_EQ(assembler.images(10), first.images);

    // Row 2 gets the image of row 5, and row 8 the image of row 0.
    Terminal_images next = first.images;
    // A slice is copied whole and then given its new row, so pixels, cell size and key stay
    // together. Replacing row 2 in place and appending row 8 keeps the rows rising.
    next.slices[2] = first.images.slices[5];
    next.slices[2].row = 2;
    next.slices.push_back(first.images.slices[0]);
    next.slices.back().row = 8;
    QByteArray const record = encode_terminal_images(next, 32768);
    Terminal_images_transfer const transfer = transfer_of(record);
    // The placement names just rows 2 and 8. The others are carried over through the equal key,
    // giving rows 0 to 5 and 8 although no chunk of the second record is offered.
    Placement partial;
    partial.rows = { placement_row_of(next.slices[2]), placement_row_of(next.slices.back()) };
    expect_record(assembler, transfer, key, partial);
    EXPECT_EQ(assembler.images(10), next) << "the projection merged over the carried images";
}

TEST(Terminal_images_assembler, a_placement_of_uncached_images_projects_once_the_record_is_cached)
{
    Sample_record const sample(5, 30, 10);
    Terminal_images_assembler assembler;
    expect_record(assembler, sample.transfer, {}, placement_of(sample.images));
    // The cache is still empty, so the placement has nothing to project.
    EXPECT_FALSE(assembler.images(5));
    EXPECT_TRUE(deliver(assembler, sample.chunks));
    EXPECT_EQ(assembler.images(5), sample.images);
    // Under a placement the record is read for the largest grid, the projection for the frame.
    EXPECT_FALSE(assembler.images(3)) << "a placement row beyond the frame spoils the projection";
}

TEST(Terminal_images_assembler, a_new_identity_or_a_failure_empties_the_pixel_cache)
{
    Sample_record const sample(5, 0, 10);
    Terminal_images_assembler assembler;
    expect_record(assembler, sample.transfer, {}, placement_of(sample.images));
    ASSERT_TRUE(deliver(assembler, sample.chunks));
    ASSERT_TRUE(assembler.images(5));
    ASSERT_EQ(assembler.pixel_cache().size(), 5);

    // Another record of the same surface keeps the cache.
    Sample_record const next(5, 40, 10);
    // The new record is expected, but the placement names the sample's images, so what is shown
    // next comes from the cache and not from the record.
    expect_record(assembler, next.transfer, {}, placement_of(sample.images));
    EXPECT_EQ(assembler.pixel_cache().size(), 5);
    EXPECT_EQ(assembler.images(5), sample.images);

    // A failure drops it once its images are asked for.
    std::vector<Images_chunk> spoiled = next.chunks;
    // An extra header member fails the transfer on its first chunk. The images are then asked for
    // before the entries are counted, because asking is what drops them.
    spoiled[0].header.insert("extra"_L1, 1);
    EXPECT_TRUE(assembler.accept(spoiled[0].header, spoiled[0].bytes));
    EXPECT_EQ(assembler.images(5)->status, failed);
    EXPECT_EQ(assembler.pixel_cache().size(), 0);

    // Another surface starts with an empty cache.
    expect_record(assembler, sample.transfer, {}, placement_of(sample.images));
    ASSERT_TRUE(deliver(assembler, sample.chunks));
    ASSERT_TRUE(assembler.images(5));
    ASSERT_EQ(assembler.pixel_cache().size(), 5);
    Terminal_images_transfer elsewhere = next.transfer;
    // A different surface_id makes this another identity, so expect itself empties the cache,
    // while a new record on the same surface kept it. The placement is unchanged, so the missing
    // images are due to the emptied cache.
    elsewhere.surface_id = 4;
    expect_record(assembler, elsewhere, {}, placement_of(sample.images));
    EXPECT_EQ(assembler.pixel_cache().size(), 0);
    EXPECT_FALSE(assembler.images(5));
}

TEST(Pixel_cache, evicts_the_least_recently_used_entry_at_32768_entries)
{
    // One pixel takes 4 bytes, so these images hold 131,072 bytes and the entry limit is reached
    // long before the byte limit.
    Terminal_images const full = rows_of_images(32768, 1);
    Pixel_cache cache;
    cache.add(full);
    ASSERT_EQ(cache.size(), 32768);

    // Using the first entry makes the second the oldest.
    Placement first;
    first.rows = { placement_row_of(full.slices[0]) };
    // A projection counts as use and makes entry 0 the newest. The extra image then pushes out
    // entry 1, and entry 2 is checked to show that eviction stopped there.
    ASSERT_TRUE(cache.project<Terminal_images>(first, 32768));

    Terminal_images const more = rows_of_images(1, 1, 0, 40000);
    cache.add(more);
    EXPECT_EQ(cache.size(), 32768);
    EXPECT_TRUE(cache.contains(placement_row_of(more.slices[0]).content_hash));
    EXPECT_TRUE(cache.contains(placement_row_of(full.slices[0]).content_hash));
    EXPECT_FALSE(cache.contains(placement_row_of(full.slices[1]).content_hash));
    EXPECT_TRUE(cache.contains(placement_row_of(full.slices[2]).content_hash));
}

TEST(Pixel_cache, evicts_until_a_new_image_fits_in_64_mib)
{
    // Four images of 16 MiB fill the budget exactly.
    Terminal_images images;
    for (int i = 0; i < 4; ++i) {
        QImage image(2048, 2048, QImage::Format_RGBA8888_Premultiplied);
        // The red level differs from image to image, as equal pixels would share one content hash
        // and one entry. Each image takes 2048 * 2048 * 4 = 16,777,216 bytes, and four make
        // 67,108,864.
        image.fill(QColor::fromRgb(i, 0, 0));
        images.slices.push_back(sample_slice(i, 0, 1, 2048, i + 1, image));
    }
    Pixel_cache cache;
    cache.add(images);
    ASSERT_EQ(cache.bytes(), 67108864);
    ASSERT_EQ(cache.size(), 4);

    // Adding what is already there only refreshes it: slice 0 becomes the newest.
    Terminal_images again;
    again.slices = { images.slices[0] };
    cache.add(again);
    EXPECT_EQ(cache.size(), 4);

    Terminal_images const small = rows_of_images(1, 1, 0, 500);
    cache.add(small);
    EXPECT_EQ(cache.size(), 4);
    // One 16 MiB image goes out and a 4-byte one comes in, so the count stays at 4 and the bytes
    // become 50,331,652. Slice 1 is the one to go, since slice 0 was refreshed.
    EXPECT_EQ(cache.bytes(), 3 * 16777216 + 4);
    EXPECT_TRUE(cache.contains(placement_row_of(images.slices[0]).content_hash));
    EXPECT_FALSE(cache.contains(placement_row_of(images.slices[1]).content_hash));
}

TEST(Pixel_cache, refuses_images_that_could_not_be_placed)
{
    // The cache is new on each call, so a size of zero means that one bad member turned away the
    // whole set of three images, not just its own slice.
    auto const refused = [](auto edit) {
        Terminal_images images = rows_of_images(3, 4);
        edit(images);
        Pixel_cache cache;
        cache.add(images);
        return cache.size() == 0;
    };
    // The unedited set must be accepted, or the refusals below would prove nothing.
    EXPECT_FALSE(refused([](Terminal_images&) { }));
    EXPECT_TRUE(refused([](Terminal_images& i) { i.status = failed; }));
    EXPECT_TRUE(refused([](Terminal_images& i) { i.version = 2; }));
    EXPECT_TRUE(refused([](Terminal_images& i) { i.slices[2].row = 1; }));
    EXPECT_TRUE(refused([](Terminal_images& i) { i.slices[2].row = 32768; }));
    EXPECT_TRUE(refused([](Terminal_images& i) { i.slices[1].image_key = 0; }));
    EXPECT_TRUE(refused([](Terminal_images& i) {
        i.slices[1].image = i.slices[1].image.convertToFormat(QImage::Format_RGBA8888);
    }));
    // Counting one pixel a column, four pixels from column 4093 reach 4097, one past the 4,096
    // columns.
    EXPECT_TRUE(refused([](Terminal_images& i) { i.slices[1].column = 4093; }));
}

TEST(Pixel_cache, projects_cached_rows_and_refuses_malformed_ones)
{
    Terminal_images const images = rows_of_images(3, 8);
    Pixel_cache cache;
    cache.add(images);
    Placement const placement = placement_of(images);

    EXPECT_EQ(cache.project<Terminal_images>(placement, 3), images);
    // An empty placement is well formed and gives an empty set of images. Rows that are asked for
    // while none is cached give no value instead, as the last case below shows.
    EXPECT_EQ(cache.project<Terminal_images>(Placement {}, 3), Terminal_images {});

    // An uncached row is left out.
    Placement partly = placement;
    partly.rows[1].content_hash = QByteArray(16, 'x');
    Terminal_images expected = images;
    expected.slices.removeAt(1);
    EXPECT_EQ(cache.project<Terminal_images>(partly, 3), expected);

    struct Case {
        char const* label;
        std::function<void(Placement&)> edit;
        int row_limit;
    };
    // A malformed row spoils the whole projection, whereas an uncached one is merely dropped. Rows
    // 0 to 2 do not fit a limit of 2, and 8 pixels from column 4089 reach 4097, past the 4,096
    // columns. A hash of 15 bytes is malformed, not uncached.
    for (Case const& c : std::vector<Case> { { "a row at the limit", [](Placement&) {}, 2 },
             { "a repeated row", [](Placement& p) { p.rows[1].row = 0; }, 3 },
             { "a column of 4096", [](Placement& p) { p.rows[0].column = 4096; }, 3 },
             { "an image past the last column", [](Placement& p) { p.rows[0].column = 4089; }, 3 },
             { "a zero cell height", [](Placement& p) { p.rows[0].cell_height = 0; }, 3 },
             { "a zero key", [](Placement& p) { p.rows[2].image_key = 0; }, 3 },
             { "a short hash", [](Placement& p) { p.rows[2].content_hash.chop(1); }, 3 },
             { "nothing cached",
                 [](Placement& p) {
                     for (auto& row : p.rows)
                         row.content_hash = QByteArray(16, 'y');
                 },
                 3 } }) {
        Placement edited = placement;
        c.edit(edited);
        EXPECT_FALSE(cache.project<Terminal_images>(edited, c.row_limit)) << c.label;
    }

    // A cached image taller than the cell the placement gives it.
    Terminal_images tall;
    tall.slices = { sample_slice(0, 0, 1, 2, 1, sample_image(9, 1, 2)) };
    cache.add(tall);
    Placement squeezed = placement_of(tall);
    ASSERT_TRUE(cache.project<Terminal_images>(squeezed, 3));
    // The hash is unchanged, so the image is still found, but its height of 2 exceeds the cell
    // height of 1. The check needs the cached image, because the placement row gives the cell size
    // and not the image's.
    squeezed.rows[0].cell_height = 1;
    EXPECT_FALSE(cache.project<Terminal_images>(squeezed, 3));
}

} // namespace
} // namespace corvantic::companion
