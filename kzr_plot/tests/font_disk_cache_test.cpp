// The atlas cache files over real files in a temporary folder: the format read back field by
// field with its refusals, the atomic publication (a torn or killed write never read, never in
// the way), the load-or-bake steps with the switch and options, and pruning to the budget.
#include "kzr/plot/font_disk_cache.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

#include <csignal>
#include <cstring>
#include <fstream>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

using namespace kzr::plot;
using namespace kzr::plot::detail;
namespace fs = std::filesystem;

// A file that cannot be opened gives an empty vector, not an error.
std::vector<std::uint8_t> read_bytes(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::vector<std::uint8_t>(std::istreambuf_iterator<char>(in), {});
}

// Replaces the whole content. The stream is closed on return, so the bytes can be read back or
// given a new time straight away.
void write_bytes(const fs::path& path, const std::vector<std::uint8_t>& bytes)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
}

// Copies with memcpy because many fields lie at unaligned offsets, such as a double at 52. A
// failed bounds check leaves only this helper, not the calling test, but marks the test as failed.
template <typename T> void poke(std::vector<std::uint8_t>& bytes, std::size_t at, T value)
{
    ASSERT_LE(at + sizeof(T), bytes.size());
    std::memcpy(bytes.data() + at, &value, sizeof(T));
}

// Does no bounds check: the caller must know that the whole value lies inside the bytes.
template <typename T> T peek(const std::vector<std::uint8_t>& bytes, std::size_t at)
{
    T value {};
    std::memcpy(&value, bytes.data() + at, sizeof(T));
    return value;
}

// Moves the modification time into the past, which is what pruning goes by, so no test has to
// wait.
void set_age_hours(const fs::path& path, int hours)
{
    fs::last_write_time(path, fs::file_time_type::clock::now() - std::chrono::hours(hours));
}

// Sorted, since a directory is listed in no fixed order. Leftover temporaries appear too, so
// comparing with a single name also proves that none remained.
std::vector<std::string> names_in(const fs::path& directory)
{
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(directory))
        names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

// Bakes the test font once for the whole suite and gives each test its own empty folder. Tests
// either plant a file under the name the loader looks for or let the loader make it, then compare
// with the shared bake.
class Font_disk_cache_test : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        std::ifstream in(KZR_PLOT_TEST_SHIPPED_MONOSPACE_FONT, std::ios::binary);
        font_bytes() = std::vector<std::uint8_t>(std::istreambuf_iterator<char>(in), {});
        font_digest() = font_atlas_key_digest(font_bytes());
        font_load_request_t request;
        request.bake_pixel_height = 48;
        request.digest = font_digest();
        request.font_bytes = font_bytes();
        baked() = load_or_bake_font(request);
    }

    // The shared values sit in function-local statics returned by reference, so that
    // SetUpTestSuite can fill them and each test can read them.
    static std::vector<std::uint8_t>& font_bytes()
    {
        static std::vector<std::uint8_t> bytes;
        return bytes;
    }
    static font_digest_t& font_digest()
    {
        static font_digest_t digest;
        return digest;
    }
    static std::shared_ptr<const cached_font_data_t>& baked()
    {
        static std::shared_ptr<const cached_font_data_t> data;
        return data;
    }

    // A fatal failure here keeps the test body from running, so tests may use the shared bake and
    // the folder without checking them again.
    void SetUp() override
    {
        ASSERT_FALSE(font_bytes().empty());
        ASSERT_NE(baked(), nullptr);
        ASSERT_TRUE(m_dir.isValid());
        m_path = fs::path(m_dir.path().toStdString());
        // The very name the loader derives from height and digest; a file written here is the one
        // load_or_bake_font finds.
        m_file = m_path / font_cache_file_name(48, font_digest());
    }

    // A complete request with the disk on and this test's folder as the cache. Logged messages are
    // gathered in m_errors through a captured this, so the request must not outlive the test.
    font_load_request_t request(bool force = false)
    {
        font_load_request_t out;
        out.use_disk = true;
        out.options.directory = m_path.string();
        out.bake_pixel_height = 48;
        out.digest = font_digest();
        out.log_error = [this](const std::string& message) { m_errors.push_back(message); };
        out.force = force;
        out.font_bytes = font_bytes();
        return out;
    }

    // Deletes the folder with everything in it when the test object goes.
    QTemporaryDir m_dir;
    fs::path m_path;
    fs::path m_file;
    std::vector<std::string> m_errors;
};

TEST_F(Font_disk_cache_test, names_files_by_version_height_and_digest)
{
    const std::string name = font_cache_file_name(48, font_digest());
    EXPECT_EQ(name.rfind("msdf_cache_v5_px48_font", 0), 0U);
    // The prefix, then 64 hexadecimal digits for the 32-byte digest, then the four characters of
    // .bin.
    EXPECT_EQ(name.size(), std::string("msdf_cache_v5_px48_font").size() + 64 + 4);
    EXPECT_TRUE(name.ends_with(".bin"));
    // The digest covers the font bytes.
    std::vector<std::uint8_t> other = font_bytes();
    // One flipped bit in the last byte is enough to show that the digest reaches to the end of the
    // font.
    other.back() ^= 1;
    EXPECT_NE(font_atlas_key_digest(other), font_digest());
    EXPECT_EQ(font_atlas_key_digest(font_bytes()), font_digest());
}

TEST_F(Font_disk_cache_test, a_saved_font_reads_back_whole)
{
    ASSERT_TRUE(save_cached_font_to_disk(m_file, *baked()));
    const auto read = read_cached_font_file(m_file, 48, font_digest());
    ASSERT_NE(read, nullptr);
    // The identity survives the trip through the file, while the generation is drawn anew and so
    // is higher than that of the bake.
    EXPECT_EQ(read->font->identity, baked()->font->identity);
    EXPECT_EQ(read->digest, font_digest());
    EXPECT_GT(read->generation, baked()->generation);
    // Only the final name is left: the temporary used for writing is gone.
    EXPECT_EQ(names_in(m_path), std::vector<std::string> { m_file.filename().string() });
    // Asked for another height or another font: refused.
    EXPECT_EQ(read_cached_font_file(m_file, 60, font_digest()), nullptr);
    font_digest_t other = font_digest();
    // Changes the last of the 32 digest bytes, so a comparison of the head alone would not be
    // enough to refuse it.
    other[31] ^= 1;
    EXPECT_EQ(read_cached_font_file(m_file, 48, other), nullptr);
    EXPECT_EQ(read_cached_font_file(m_path / "absent.bin", 48, font_digest()), nullptr);
}

TEST_F(Font_disk_cache_test, every_field_outside_its_condition_refuses_the_file)
{
    ASSERT_TRUE(save_cached_font_to_disk(m_file, *baked()));
    const std::vector<std::uint8_t> good = read_bytes(m_file);
    // The fixed header ends with the glyph count at 96, and glyph records of 41 bytes start at
    // 100. With 95 glyphs the kerning count would be at 100 + 41 * 95 = 3995. Kerning records of
    // 12 bytes follow, then the pixel byte count, the pixels and the status. Each later offset
    // depends on the counts before it, so they are computed from the good file.
    const auto glyphs = peek<std::uint32_t>(good, 96);
    const std::size_t kerning_at = 100 + 41 * std::size_t(glyphs);
    const auto kernings = peek<std::uint32_t>(good, kerning_at);
    const std::size_t pixels_at = kerning_at + 4 + 12 * std::size_t(kernings);
    const std::size_t status_at = pixels_at + 4 + peek<std::uint32_t>(good, pixels_at);
    // The edits of the first glyph record need one to exist.
    ASSERT_GT(glyphs, 0U);

    struct edit_t {
        const char* name;
        std::function<void(std::vector<std::uint8_t>&)> edit;
        // True where the reader must still take the file: not every changed byte is a reason to
        // refuse it.
        bool accepted;
    };
    const std::size_t first_glyph = 100;
    // 0 stands for not found; no glyph record can begin there, as the first is at 100.
    std::size_t space_glyph = 0;
    for (std::size_t at = first_glyph; at < kerning_at; at += 41)
        if (peek<std::uint32_t>(good, at) == U' ')
            space_glyph = at;
    ASSERT_NE(space_glyph, 0U);
    // The last byte of the space's record has to be 0 for the uv case on the space below, which
    // counts on a glyph without a bitmap.
    ASSERT_EQ(good[space_glyph + 40], 0);
    // Each row changes one thing in a good file. The header holds the version at 4, the height at
    // 8, the digest from 12 to 43 and the atlas size at 44. Kerning may have at most one entry for
    // each ordered pair of glyphs: with 95 glyphs 9025 pass and 9026 are refused. The last byte of
    // the file is the atlas full flag, which is why one row edits it with back().
    const std::vector<edit_t> cases {
        { "unchanged", [](auto&) {}, true },
        { "bytes after the end", [](auto& b) { b.push_back(7); }, true },
        { "magic", [](auto& b) { b[0] = 'X'; }, false },
        { "version 4", [](auto& b) { poke<std::uint32_t>(b, 4, 4); }, false },
        { "height", [](auto& b) { poke<std::int32_t>(b, 8, 47); }, false },
        { "digest", [](auto& b) { b[20] ^= 1; }, false },
        { "atlas size 1536", [](auto& b) { poke<std::uint32_t>(b, 44, 1536); }, false },
        { "atlas size 4096", [](auto& b) { poke<std::uint32_t>(b, 44, 4096); }, false },
        { "atlas size 0", [](auto& b) { poke<std::uint32_t>(b, 44, 0); }, false },
        { "second height", [](auto& b) { poke<std::int32_t>(b, 48, 49); }, false },
        { "pixel range 0", [](auto& b) { poke<double>(b, 52, 0.0); }, false },
        { "bake scale negative", [](auto& b) { poke<double>(b, 60, -1.0); }, false },
        { "sharpness not finite",
            [](auto& b) { poke<float>(b, 68, std::numeric_limits<float>::infinity()); }, false },
        { "ascender 0", [](auto& b) { poke<float>(b, 72, 0.0f); }, false },
        { "descender NaN",
            [](auto& b) { poke<float>(b, 76, std::numeric_limits<float>::quiet_NaN()); }, false },
        { "any digit flag", [](auto& b) { b[92] = 9; }, true },
        { "padding", [](auto& b) { b[94] = 0xFF; }, true },
        { "glyph count above the limit", [](auto& b) { poke<std::uint32_t>(b, 96, 308); }, false },
        { "uv right below left",
            [first_glyph](auto& b) {
                // In a glyph record uv left is at 24, top at 28, right at 32 and bottom at 36.
                // Setting right just below left turns the box inside out.
                poke<float>(b, first_glyph + 32, peek<float>(b, first_glyph + 24) - 0.01f);
            },
            false },
        { "uv top below bottom",
            [first_glyph](auto& b) {
                poke<float>(b, first_glyph + 28, peek<float>(b, first_glyph + 36) - 0.01f);
            },
            false },
        // Reader's bounds; the space has no bitmap, so adoption does not look at it.
        { "uv at -0.0005 on the space",
            [space_glyph](auto& b) { poke<float>(b, space_glyph + 24, -0.0005f); }, true },
        { "uv at 1.002", [first_glyph](auto& b) { poke<float>(b, first_glyph + 32, 1.002f); },
            false },
        { "plane right below left",
            [first_glyph](auto& b) {
                // Plane left is at 8 and right at 16 in the record; right ends up one unit below
                // left.
                poke<float>(b, first_glyph + 16, peek<float>(b, first_glyph + 8) - 1.0f);
            },
            false },
        { "kerning count G squared plus one",
            [=](auto& b) { poke<std::uint32_t>(b, kerning_at, glyphs * glyphs + 1); }, false },
        { "pixel byte count", [=](auto& b) { poke<std::uint32_t>(b, pixels_at, 16); }, false },
        { "status 3", [=](auto& b) { poke<std::uint32_t>(b, status_at, 3); }, false },
        { "message length over 1 MiB",
            [=](auto& b) { poke<std::uint32_t>(b, status_at + 4, 1'048'577); }, false },
        { "code point list too long",
            [=](auto& b) {
                // The message before the list has no fixed length, so the list starts after the
                // 4-byte status, the 4-byte length and as many bytes as that length says.
                const std::size_t list_at = status_at + 8 + peek<std::uint32_t>(b, status_at + 4);
                poke<std::uint32_t>(b, list_at, 100'000);
            },
            false },
        { "atlas full 2", [](auto& b) { b.back() = 2; }, false },
        { "truncated", [](auto& b) { b.pop_back(); }, false },
        { "empty", [](auto& b) { b.clear(); }, false },
    };
    for (const edit_t& edit : cases) {
        SCOPED_TRACE(edit.name);
        // Starts again from the good bytes, so that edits do not add up from row to row.
        std::vector<std::uint8_t> bytes = good;
        edit.edit(bytes);
        write_bytes(m_file, bytes);
        EXPECT_EQ(read_cached_font_file(m_file, 48, font_digest()) != nullptr, edit.accepted);
    }
}

TEST_F(Font_disk_cache_test, message_lengths_up_to_one_mebibyte_are_read)
{
    // The limit is 2^20 bytes: exactly that many are read, one more is refused.
    for (const std::size_t length : { std::size_t(1'048'576), std::size_t(1'048'577) }) {
        SCOPED_TRACE(length);
        // A copy, because the bake is shared by the whole suite and must stay unchanged.
        kzr::msdf_text::build_result_t build = baked()->font->build;
        build.message.assign(length, 'm');
        auto adopted = kzr::msdf_text::rhi::adopt_baked_font(std::move(build));
        ASSERT_TRUE(adopted.result.ok()) << adopted.result.text();
        // Saving succeeds for both lengths, so the limit is kept by the reader alone. The second
        // round writes over the file of the first.
        ASSERT_TRUE(save_cached_font_to_disk(
            m_file, cached_font_data_t { adopted.font, 1, font_digest() }));
        const auto read = read_cached_font_file(m_file, 48, font_digest());
        EXPECT_EQ(read != nullptr, length == 1'048'576);
    }
}

TEST_F(Font_disk_cache_test, a_failed_or_throwing_writer_leaves_the_old_file_and_no_temporary)
{
    // Stands for an earlier good file that must survive both failed writes.
    write_bytes(m_file, { 1, 2, 3 });
    // A writer reports failure by returning false; what it had written so far must not reach the
    // final name.
    EXPECT_FALSE(write_file_atomically(m_file, [](std::ostream& out) {
        out << "half";
        return false;
    }));
    // An exception passes through to the caller, but the temporary has to be removed on the way
    // all the same.
    EXPECT_THROW(write_file_atomically(m_file,
                     [](std::ostream& out) -> bool {
                         out << "half";
                         throw std::runtime_error("writer gave up");
                     }),
        std::runtime_error);
    EXPECT_EQ(read_bytes(m_file), (std::vector<std::uint8_t> { 1, 2, 3 }));
    EXPECT_EQ(names_in(m_path), std::vector<std::string> { m_file.filename().string() });

    EXPECT_TRUE(
        write_file_atomically(m_file, [](std::ostream& out) { return bool(out << "new"); }));
    EXPECT_EQ(read_bytes(m_file), (std::vector<std::uint8_t> { 'n', 'e', 'w' }));
    EXPECT_EQ(names_in(m_path), std::vector<std::string> { m_file.filename().string() });
    // No folder to write into.
    EXPECT_FALSE(
        write_file_atomically(m_path / "absent" / "file", [](std::ostream&) { return true; }));
}

TEST_F(Font_disk_cache_test, a_killed_writer_leaves_nothing_that_blocks_the_next_start)
{
    // Only a separate process can be killed without ending the test. The child inherits the folder
    // path and writes into the same folder as the parent looks at.
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    // The child must never return into the test: it dies inside the writer or leaves through
    // _exit, which runs no destructors, so it cannot delete the parent's folder.
    if (child == 0) {
        // Killed in the middle of the write, as a crash or a power cut would.
        (void)write_file_atomically(m_file, [](std::ostream& out) {
            // Flushed so that a partly written temporary really is on disk at the kill. SIGKILL
            // cannot be caught, so no cleanup code runs in the child.
            out.write("FDSM", 4);
            out.flush();
            ::kill(::getpid(), SIGKILL);
            return true;
        });
        ::_exit(0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    // Confirms that the signal ended the child; a normal exit would mean that the write was never
    // cut short.
    ASSERT_TRUE(WIFSIGNALED(status));
    const std::vector<std::string> left = names_in(m_path);
    ASSERT_EQ(left.size(), 1U);
    const std::string torn = left.front();
    // The temporary carries the final name plus a .tmp- suffix, which keeps it from being taken
    // for a finished file.
    EXPECT_EQ(torn.rfind(m_file.filename().string() + ".tmp-", 0), 0U);
    EXPECT_FALSE(fs::exists(m_file));

    // The next start bakes and publishes beside the torn temporary, which is young and stays.
    const auto loaded = load_or_bake_font(request());
    ASSERT_NE(loaded, nullptr);
    EXPECT_TRUE(m_errors.empty());
    EXPECT_EQ(loaded->font->identity, baked()->font->identity);
    EXPECT_NE(read_cached_font_file(m_file, 48, font_digest()), nullptr);
    EXPECT_TRUE(fs::exists(m_path / torn));

    // Once a day old it goes.
    set_age_hours(m_path / torn, 25);
    // The budget of 2^40 bytes is far out of reach, so only the age of 25 hours can remove the
    // temporary.
    prune_font_cache_directory(m_path, 1ULL << 40);
    EXPECT_EQ(names_in(m_path), std::vector<std::string> { m_file.filename().string() });
}

TEST_F(Font_disk_cache_test, a_valid_file_is_read_instead_of_baked_and_force_bakes_again)
{
    ASSERT_TRUE(save_cached_font_to_disk(m_file, *baked()));
    // A harmless change tells the read font from a bake.
    std::vector<std::uint8_t> bytes = read_bytes(m_file);
    // Offset 80 holds the line height. The reader accepts the changed value, so a font with a line
    // height one larger can only have come from the file, never from a bake.
    poke<float>(bytes, 80, peek<float>(bytes, 80) + 1.0f);
    write_bytes(m_file, bytes);
    // Set back five hours so that the refresh shows: after the read the file must be less than one
    // hour old.
    set_age_hours(m_file, 5);

    const auto read = load_or_bake_font(request());
    ASSERT_NE(read, nullptr);
    EXPECT_FLOAT_EQ(
        read->font->build.atlas.line_height, baked()->font->build.atlas.line_height + 1.0f);
    // Read refreshes the time, for least-recently-used pruning across runs.
    EXPECT_LT(
        fs::file_time_type::clock::now() - fs::last_write_time(m_file), std::chrono::hours(1));

    // Force passes over a valid file, bakes and writes the result in its place. The size stays the
    // same, but the bytes differ because the true line height is back.
    const auto forced = load_or_bake_font(request(true));
    ASSERT_NE(forced, nullptr);
    EXPECT_EQ(forced->font->identity, baked()->font->identity);
    EXPECT_EQ(read_bytes(m_file).size(), bytes.size());
    EXPECT_NE(read_bytes(m_file), bytes);
    EXPECT_TRUE(m_errors.empty());
}

TEST_F(Font_disk_cache_test, a_stale_version_under_the_current_name_is_baked_over)
{
    ASSERT_TRUE(save_cached_font_to_disk(m_file, *baked()));
    std::vector<std::uint8_t> bytes = read_bytes(m_file);
    // The name says version 5 while the content says 4. The content decides: the file is refused,
    // baked again and replaced, so the field at offset 4 reads 5 afterwards.
    poke<std::uint32_t>(bytes, 4, 4);
    write_bytes(m_file, bytes);
    const auto loaded = load_or_bake_font(request());
    ASSERT_NE(loaded, nullptr);
    EXPECT_EQ(peek<std::uint32_t>(read_bytes(m_file), 4), 5U);
}

TEST_F(Font_disk_cache_test, without_the_disk_nothing_is_made_read_or_logged)
{
    font_load_request_t off = request();
    off.use_disk = false;
    // A folder that does not exist yet, so that any use of the disk would show by its being
    // created.
    off.options.directory = (m_path / "never").string();
    const auto loaded = load_or_bake_font(off);
    ASSERT_NE(loaded, nullptr);
    EXPECT_FALSE(fs::exists(m_path / "never"));
    EXPECT_TRUE(m_errors.empty());

    // Under a plain file no folder can be made: baked without the disk, and said so.
    write_bytes(m_path / "plain", { 1 });
    font_load_request_t blocked = request();
    // A folder cannot be made below a plain file. The caller still gets its font, and the failure
    // shows only as one logged message.
    blocked.options.directory = (m_path / "plain" / "cache").string();
    ASSERT_NE(load_or_bake_font(blocked), nullptr);
    EXPECT_EQ(m_errors, std::vector<std::string> { "Failed to create MSDF font cache directory" });
}

TEST_F(Font_disk_cache_test, a_budget_below_one_file_removes_even_the_new_one)
{
    font_load_request_t small = request();
    // Less than one font file takes, so nothing may stay in the folder. The font itself is
    // returned from memory and does not depend on the file.
    small.options.max_bytes = 1024;
    const auto loaded = load_or_bake_font(small);
    ASSERT_NE(loaded, nullptr);
    EXPECT_TRUE(names_in(m_path).empty());
    EXPECT_TRUE(m_errors.empty());
}

TEST_F(Font_disk_cache_test, a_failed_bake_logs_its_message_and_writes_nothing)
{
    // 64 equal bytes are no font, so the bake must fail. The request keeps the digest of the good
    // font, but the folder is empty and no cached file can step in.
    const std::vector<std::uint8_t> garbage(64, 0x5A);
    font_load_request_t bad = request();
    bad.font_bytes = garbage;
    EXPECT_EQ(load_or_bake_font(bad), nullptr);
    ASSERT_EQ(m_errors.size(), 1U);
    EXPECT_FALSE(m_errors.front().empty());
    EXPECT_TRUE(names_in(m_path).empty());
}

TEST_F(Font_disk_cache_test, pruning_removes_the_oldest_finished_files_down_to_the_budget)
{
    // The right length and digits for a digest, so these names pass as cache files. Their content
    // is no font at all: pruning goes by name, age and size and does not open them.
    const std::string digest_hex(64, 'a');
    const auto name = [&](int version, int height) {
        return "msdf_cache_v" + std::to_string(version) + "_px" + std::to_string(height) + "_font"
            + digest_hex + ".bin";
    };
    struct file_t {
        std::string name;
        int age_hours;
        bool kept;
    };
    // Four finished files of 1000 bytes make 4000 against a budget of 2000. The two oldest go, and
    // the remaining 2000 just fit. If the young temporary counted, the 30-hour file would have to
    // go as well. The last three names do not match the cache pattern, so they stay however old
    // they are.
    const std::vector<file_t> files {
        { name(4, 48), 50, false }, // oldest, an older version: leaves through the budget
        { name(5, 48), 40, false },
        { name(5, 60), 30, true },
        { name(5, 72), 1, true },
        { name(5, 80) + ".tmp-1f-0", 23, true }, // young temporary: not counted, kept
        { name(5, 81) + ".tmp-1f-1", 25, false }, // day-old temporary
        { "unrelated.bin", 100, true },
        { name(5, 90) + ".old", 100, true },
        { "msdf_cache_v5_px48_fontABC.bin", 100, true },
    };
    // All files exist with their ages before pruning starts, since the choice depends on comparing
    // them.
    for (const file_t& file : files) {
        write_bytes(m_path / file.name, std::vector<std::uint8_t>(1000, 1));
        set_age_hours(m_path / file.name, file.age_hours);
    }
    prune_font_cache_directory(m_path, 2000);
    for (const file_t& file : files) {
        SCOPED_TRACE(file.name);
        EXPECT_EQ(fs::exists(m_path / file.name), file.kept);
    }
    // Within budget: nothing more goes.
    prune_font_cache_directory(m_path, 2000);
    // The total now equals the budget exactly, which still counts as within it.
    EXPECT_TRUE(fs::exists(m_path / name(5, 60)));
}

TEST_F(Font_disk_cache_test, switch_and_options_are_process_wide_values)
{
    // Expects the defaults, so any test that changes these process-wide values has to put them
    // back, as this one does with both the switch and the options.
    EXPECT_TRUE(font_disk_cache_enabled());
    set_font_disk_cache_enabled(false);
    EXPECT_FALSE(font_disk_cache_enabled());
    set_font_disk_cache_enabled(true);
    // The default budget is 128 * 1024 * 1024 bytes, that is 128 MiB.
    EXPECT_EQ(font_disk_cache_options().max_bytes, 134'217'728U);
    EXPECT_TRUE(font_disk_cache_options().directory.empty());
    set_font_disk_cache_options({ "/somewhere", 5 });
    EXPECT_EQ(font_disk_cache_options().directory, "/somewhere");
    EXPECT_EQ(font_disk_cache_options().max_bytes, 5U);
    set_font_disk_cache_options({});
}

} // namespace
