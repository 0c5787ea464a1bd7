/*
 * Loads a baked font atlas from a cache directory or bakes it and stores the result there.
 * load_or_bake_font leads the way: the digest and pixel height name the file, read_build checks it
 * field by field, and any failure to read it simply leads to a new bake. Files are written under a
 * temporary name and then renamed, so readers never meet a half-written one under the final name.
 * After each use of the directory old files are pruned to a byte budget, oldest modification time
 * first. The global switches are guarded by atomics and a mutex.
 */
#include "kzr/plot/font_disk_cache.h"

#include "kzr/msdf_text/utf8.h"

#include <QCryptographicHash>
#include <QDateTime>
#include <QDir>
#include <QFileInfo>
#include <QRegularExpression>
#include <QStandardPaths>

#include <atomic>
#include <bit>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <mutex>
#include <random>
#include <unistd.h>

namespace kzr::plot {

namespace {

static_assert(std::endian::native == std::endian::little, "the cache format is little-endian");

std::atomic<bool> g_enabled { true };
std::mutex g_options_mutex;
Font_disk_cache_options g_options;
// Counts loaded and baked fonts alike, so two fonts from one process differ in generation even
// when their digests agree.
std::atomic<std::uint64_t> g_generation { 0 };
std::atomic<std::uint64_t> g_write_counter { 0 };

// First word of each cache file; a file that starts otherwise is refused before anything else is
// read.
constexpr std::uint32_t k_magic = 0x4D534446;
// Bounds the message length read from a file before memory is reserved for it.
constexpr std::uint32_t k_longest_message = 1'048'576;

// Drawn again in a forked child, which would otherwise share its parent's temporary names.
std::uint64_t process_token()
{
    static std::mutex mutex;
    static pid_t owner = 0;
    static std::uint64_t token = 0;
    const std::lock_guard lock(mutex);
    // owner starts at 0, which no calling process has as its own id, so the first call draws a
    // token too.
    if (owner != ::getpid()) {
        std::random_device device("/dev/urandom");
        const std::uint64_t high = device();
        const std::uint64_t low = device();
        token = (high << 32) | (low & 0xFFFF'FFFFULL);
        owner = ::getpid();
    }
    return token;
}

std::string hex(std::uint64_t value)
{
    // Sixteen digits for 64 bits plus the terminator. The digits are lower case, as the pattern in
    // prune_font_cache_directory expects.
    char text[17];
    std::snprintf(text, sizeof text, "%llx", static_cast<unsigned long long>(value));
    return text;
}

// Reads raw bytes into plain values and reports a short read as false, so that read_build can
// chain its reads in one condition. It only borrows the stream, which must outlive it.
class Reader {
public:
    explicit Reader(std::istream& in)
        : m_in(in)
    {
    }

    template <typename T> bool get(T& value)
    {
        return bool(m_in.read(reinterpret_cast<char*>(&value), sizeof(T)));
    }

    bool bytes(void* data, std::size_t size)
    {
        return bool(m_in.read(static_cast<char*>(data), std::streamsize(size)));
    }

private:
    std::istream& m_in;
};

// Counterpart of Reader::get. The argument's type decides how many bytes are written, which is why
// callers cast sizes and enums to fixed-width types first.
template <typename T> void put(std::ostream& out, T value)
{
    out.write(reinterpret_cast<const char*>(&value), sizeof(T));
}

bool finite_all(std::initializer_list<float> values)
{
    for (const float value : values)
        if (!std::isfinite(value))
            return false;
    return true;
}

// The small tolerance lets coordinates through that rounding has pushed just past the edge of the
// atlas. NaN fails both comparisons.
bool within_uv(float value)
{
    return value >= -0.001f && value <= 1.001f;
}

bool read_codepoints(Reader& in, std::vector<char32_t>& list, std::uint32_t limit)
{
    std::uint32_t count = 0;
    // The limit is checked before resize, so a damaged count cannot ask for a huge allocation.
    if (!in.get(count) || count > limit)
        return false;
    list.resize(count);
    for (char32_t& codepoint : list) {
        std::uint32_t value = 0;
        if (!in.get(value))
            return false;
        codepoint = char32_t(value);
    }
    return true;
}

void write_codepoints(std::ostream& out, const std::vector<char32_t>& list)
{
    put(out, std::uint32_t(list.size()));
    for (const char32_t codepoint : list)
        put(out, std::uint32_t(codepoint));
}

// Must read the same fields in the same order and widths as write_build; a change in one needs the
// same change in the other and a new format version. On false, build may be partly filled and has
// to be thrown away.
bool read_build(std::istream& stream, int bake_pixel_height, const detail::font_digest_t& digest,
    msdf_text::build_result_t& build)
{
    Reader in(stream);
    std::uint32_t magic = 0, version = 0;
    std::int32_t height = 0;
    detail::font_digest_t stored {};
    // Version, pixel height and digest are compared with the expected ones, so a renamed or
    // outdated file counts as a miss even if its name fits.
    if (!in.get(magic) || magic != k_magic || !in.get(version)
        || version != detail::k_font_cache_format_version || !in.get(height)
        || height != bake_pixel_height || !in.bytes(stored.data(), stored.size())
        || stored != digest)
        return false;
    msdf_text::atlas_t& atlas = build.atlas;
    std::uint32_t size = 0;
    // Accepts powers of two from 1 to 2048. This bound also keeps the pixel block checked further
    // down at 16 MiB or less.
    if (!in.get(size) || size < 1 || size > 2048 || !std::has_single_bit(size))
        return false;
    atlas.atlas_size = std::int32_t(size);
    if (!in.get(atlas.bake_pixel_height) || atlas.bake_pixel_height != bake_pixel_height)
        return false;
    // The negated comparison refuses NaN as well as zero and negative numbers.
    if (!in.get(atlas.px_range) || !(atlas.px_range > 0.0) || !in.get(atlas.bake_scale)
        || !(atlas.bake_scale > 0.0))
        return false;
    std::uint8_t has_zero = 0;
    std::uint8_t padding[3];
    if (!in.get(atlas.sharpness_bias) || !in.get(atlas.ascender) || !in.get(atlas.descender)
        || !in.get(atlas.line_height) || !in.get(atlas.em_size) || !in.get(atlas.digit_zero_advance)
        || !in.get(has_zero) || !in.bytes(padding, sizeof padding))
        return false;
    if (!finite_all({ atlas.sharpness_bias, atlas.ascender, atlas.descender, atlas.line_height,
            atlas.em_size, atlas.digit_zero_advance })
        || !(atlas.ascender > 0.0f))
        return false;
    atlas.has_digit_zero_advance = has_zero != 0;

    const auto defaults = std::uint32_t(msdf_text::default_codepoints().size());
    // Leaves some room above the default character set, and at least 256, while still bounding the
    // reserve call below.
    const std::uint32_t glyph_limit = std::max<std::uint32_t>(defaults + 16, 256);
    std::uint32_t glyph_count = 0;
    if (!in.get(glyph_count) || glyph_count > glyph_limit)
        return false;
    atlas.glyphs.reserve(glyph_count);
    for (std::uint32_t i = 0; i < glyph_count; ++i) {
        std::uint32_t codepoint = 0;
        msdf_text::glyph_t glyph;
        std::uint8_t has_bitmap = 0;
        if (!in.get(codepoint) || !in.get(glyph.advance) || !in.get(glyph.plane_left)
            || !in.get(glyph.plane_bottom) || !in.get(glyph.plane_right) || !in.get(glyph.plane_top)
            || !in.get(glyph.uv_left) || !in.get(glyph.uv_top) || !in.get(glyph.uv_right)
            || !in.get(glyph.uv_bottom) || !in.get(has_bitmap))
            return false;
        // Boxes may be empty but not inverted. uv_top must not be smaller than uv_bottom, so the
        // vertical texture coordinate grows towards the top of the glyph.
        if (!finite_all({ glyph.advance, glyph.plane_left, glyph.plane_bottom, glyph.plane_right,
                glyph.plane_top, glyph.uv_left, glyph.uv_top, glyph.uv_right, glyph.uv_bottom })
            || glyph.plane_right < glyph.plane_left || glyph.plane_top < glyph.plane_bottom
            || !within_uv(glyph.uv_left) || !within_uv(glyph.uv_top) || !within_uv(glyph.uv_right)
            || !within_uv(glyph.uv_bottom) || glyph.uv_right < glyph.uv_left
            || glyph.uv_top < glyph.uv_bottom)
            return false;
        glyph.has_bitmap = has_bitmap != 0;
        atlas.glyphs.emplace(char32_t(codepoint), glyph);
    }
    std::uint32_t kerning_count = 0;
    // At most one entry for each ordered pair of glyphs: 3 glyphs allow 9. The product is formed
    // in 64 bits so that it cannot wrap.
    if (!in.get(kerning_count)
        || std::uint64_t(kerning_count) > std::uint64_t(glyph_count) * glyph_count)
        return false;
    atlas.kerning.reserve(kerning_count);
    for (std::uint32_t i = 0; i < kerning_count; ++i) {
        std::uint64_t key = 0;
        float value = 0.0f;
        if (!in.get(key) || !in.get(value) || !std::isfinite(value))
            return false;
        atlas.kerning.emplace(key, value);
    }
    std::uint32_t pixel_bytes = 0;
    // Four bytes per pixel with no slack: a size of 1024 demands exactly 4,194,304 bytes.
    if (!in.get(pixel_bytes) || std::uint64_t(pixel_bytes) != std::uint64_t(size) * size * 4)
        return false;
    atlas.pixels.resize(pixel_bytes);
    if (!in.bytes(atlas.pixels.data(), pixel_bytes))
        return false;
    std::uint32_t status = 0, message_length = 0;
    // Values above 2 are refused here, so the cast to the enum below gets a number from 0 to 2.
    if (!in.get(status) || status > 2 || !in.get(message_length)
        || message_length > k_longest_message)
        return false;
    build.status = msdf_text::build_status_t(status);
    build.message.resize(message_length);
    if (!in.bytes(build.message.data(), message_length))
        return false;
    // The order of the five lists is part of the format and repeated in write_build. None can be
    // longer than the default character set.
    for (std::vector<char32_t>* list :
        { &build.invalid_codepoints, &build.missing_codepoints, &build.unloadable_codepoints,
            &build.oversized_codepoints, &build.unpacked_codepoints })
        if (!read_codepoints(in, *list, defaults))
            return false;
    std::uint8_t full = 0;
    if (!in.get(full) || full > 1)
        return false;
    build.atlas_full = full != 0;
    return true;
}

// Writes the fields in the order read_build expects. It does not check the stream; the callers
// look at its state once everything is out.
void write_build(
    std::ostream& out, const msdf_text::build_result_t& build, const detail::font_digest_t& digest)
{
    const msdf_text::atlas_t& atlas = build.atlas;
    put(out, k_magic);
    put(out, detail::k_font_cache_format_version);
    put(out, atlas.bake_pixel_height);
    out.write(reinterpret_cast<const char*>(digest.data()), std::streamsize(digest.size()));
    put(out, std::uint32_t(atlas.atlas_size));
    // The height goes out twice, once in the header for the early comparison and once as a field
    // of the atlas; read_build checks both.
    put(out, atlas.bake_pixel_height);
    put(out, atlas.px_range);
    put(out, atlas.bake_scale);
    put(out, atlas.sharpness_bias);
    put(out, atlas.ascender);
    put(out, atlas.descender);
    put(out, atlas.line_height);
    put(out, atlas.em_size);
    put(out, atlas.digit_zero_advance);
    put(out, std::uint8_t(atlas.has_digit_zero_advance ? 1 : 0));
    // Three zero bytes bring the flag up to four bytes; the reader consumes them without looking
    // at their content.
    const char padding[3] = {};
    out.write(padding, sizeof padding);
    put(out, std::uint32_t(atlas.glyphs.size()));
    // The order follows the container's iteration. This does no harm, since the reader puts each
    // entry back by its key.
    for (const auto& [codepoint, glyph] : atlas.glyphs) {
        put(out, std::uint32_t(codepoint));
        for (const float value :
            { glyph.advance, glyph.plane_left, glyph.plane_bottom, glyph.plane_right,
                glyph.plane_top, glyph.uv_left, glyph.uv_top, glyph.uv_right, glyph.uv_bottom })
            put(out, value);
        put(out, std::uint8_t(glyph.has_bitmap ? 1 : 0));
    }
    put(out, std::uint32_t(atlas.kerning.size()));
    for (const auto& [key, value] : atlas.kerning) {
        put(out, key);
        put(out, value);
    }
    put(out, std::uint32_t(atlas.pixels.size()));
    out.write(
        reinterpret_cast<const char*>(atlas.pixels.data()), std::streamsize(atlas.pixels.size()));
    put(out, std::uint32_t(build.status));
    put(out, std::uint32_t(build.message.size()));
    out.write(build.message.data(), std::streamsize(build.message.size()));
    for (const std::vector<char32_t>* list :
        { &build.invalid_codepoints, &build.missing_codepoints, &build.unloadable_codepoints,
            &build.oversized_codepoints, &build.unpacked_codepoints })
        write_codepoints(out, *list);
    put(out, std::uint8_t(build.atlas_full ? 1 : 0));
}

void log_to(const detail::font_log_t& log, const std::string& message)
{
    if (log)
        log(message);
}

} // namespace

namespace detail {

std::uint64_t next_font_generation()
{
    // fetch_add returns the old count, so the first generation is 1 and the initial 0 is not
    // handed out first.
    return g_generation.fetch_add(1) + 1;
}

const msdf_text::options_t& plot_font_bake_options()
{
    static const msdf_text::options_t options {};
    return options;
}

// Hashes the format version, fixed bake parameters, the bake compatibility version, the character
// set and the font bytes, so a change in one of them leads to another file name. The pixel height
// is left out because the file name and the header carry it separately.
font_digest_t font_atlas_key_digest(std::span<const std::uint8_t> font_bytes)
{
    QCryptographicHash hash(QCryptographicHash::Sha256);
    // Feeds the raw bytes of the value, so its type matters as much as its number: 48.0 enters as
    // eight bytes and 10.0f as four. Changing a literal's type changes the digest.
    const auto add = [&hash](const auto value) {
        hash.addData(QByteArrayView(reinterpret_cast<const char*>(&value), sizeof value));
    };
    add(std::uint32_t(k_font_cache_format_version));
    add(48.0);
    add(10.0f);
    add(1.0f);
    add(std::int32_t(2048));
    add(std::uint8_t(1));
    add(std::uint32_t(msdf_text::k_font_bake_compatibility_version));
    const std::vector<char32_t> codepoints = msdf_text::default_codepoints();
    const std::string utf8 = msdf_text::codepoints_to_utf8(codepoints);
    hash.addData(QByteArrayView(utf8.data(), qsizetype(utf8.size())));
    hash.addData(QByteArrayView(
        reinterpret_cast<const char*>(font_bytes.data()), qsizetype(font_bytes.size())));
    const QByteArray result = hash.result();
    font_digest_t digest {};
    std::memcpy(digest.data(), result.constData(), digest.size());
    return digest;
}

// The writer fills a temporary file that replaces target in one step. If it reports failure or the
// stream goes bad, target stays as it was and false is returned.
bool write_file_atomically(
    const std::filesystem::path& target, const std::function<bool(std::ostream&)>& writer)
{
    std::filesystem::path temporary = target;
    // The suffix is appended to the target path, so both names lie in one directory and the rename
    // does not cross file systems. The token separates processes and the counter separates writes
    // within one.
    temporary += ".tmp-" + hex(process_token()) + "-" + hex(g_write_counter.fetch_add(1));
    // Deletes the temporary file on each way out, including an exception from writer, unless keep
    // is set. It holds a reference, so the path must outlive it.
    struct Remover {
        const std::filesystem::path& path;
        bool keep = false;
        ~Remover()
        {
            if (!keep) {
                std::error_code ignored;
                std::filesystem::remove(path, ignored);
            }
        }
    };
    std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
    if (!out.is_open())
        return false;
    // Created only after the open succeeded, so nothing is removed when no file was made.
    Remover remover { temporary };
    bool written = writer(out);
    // Buffered data may fail only now, for instance on a full disk, so the state is checked after
    // the flush and again after the close.
    out.flush();
    written = written && out.good();
    out.close();
    if (!written || !out.good())
        return false;
    std::error_code error;
    std::filesystem::rename(temporary, target, error);
    if (error)
        return false;
    // The temporary name no longer exists after the rename, so there is nothing left to clean up.
    remover.keep = true;
    return true;
}

// The name has to match the pattern in prune_font_cache_directory, or the file would never be
// counted or removed.
std::string font_cache_file_name(int bake_pixel_height, const font_digest_t& digest)
{
    std::string name = "msdf_cache_v" + std::to_string(k_font_cache_format_version) + "_px"
        + std::to_string(bake_pixel_height) + "_font";
    static constexpr char digits[] = "0123456789abcdef";
    for (const std::uint8_t byte : digest) {
        // High half first: the byte 0xa7 becomes "a7".
        name += digits[byte >> 4];
        name += digits[byte & 15];
    }
    return name + ".bin";
}

// A directory given in the options is used as it stands; otherwise a subdirectory of the
// platform's cache location is. An empty path means that there is no usable directory.
std::filesystem::path font_cache_directory(const Font_disk_cache_options& options)
{
    QString directory = QString::fromStdString(options.directory);
    if (directory.isEmpty()) {
        const QString location = QStandardPaths::writableLocation(QStandardPaths::CacheLocation);
        if (location.isEmpty())
            return {};
        directory = location + QStringLiteral("/kzr_plot");
    }
    // mkpath also succeeds when the directory already exists.
    if (!QDir().mkpath(directory))
        return {};
    return std::filesystem::path(directory.toStdString());
}

// Null stands for a miss of any kind: no file, a file that fails the checks, or an atlas that
// cannot be adopted. The caller then bakes anew, so nothing is logged here.
std::shared_ptr<const cached_font_data_t> read_cached_font_file(
    const std::filesystem::path& path, int bake_pixel_height, const font_digest_t& digest)
{
    std::ifstream in(path, std::ios::binary);
    if (!in.is_open())
        return {};
    msdf_text::build_result_t build;
    if (!read_build(in, bake_pixel_height, digest, build))
        return {};
    msdf_text::rhi::baked_font_result_t adopted =
        msdf_text::rhi::adopt_baked_font(std::move(build));
    if (!adopted.result.ok() || !adopted.font)
        return {};
    // The generation is drawn on each load and not stored, so reading one file twice gives two
    // generations.
    return std::make_shared<const cached_font_data_t>(
        cached_font_data_t { std::move(adopted.font), next_font_generation(), digest });
}

// Removes the oldest finished files until the rest fit the budget. Files whose names do not match
// the pattern are neither counted nor touched, so the directory may hold other things.
void prune_font_cache_directory(const std::filesystem::path& directory, std::uint64_t budget)
{
    static const QRegularExpression pattern(QStringLiteral(
        "^msdf_cache_v[0-9]+_px[0-9]+_font[0-9a-f]{64}\\.bin(\\.tmp-[0-9a-f]+-[0-9a-f]+)?$"));
    const QDir dir(QString::fromStdString(directory.string()));
    // QDir::Time alone lists the newest first; Reversed puts the oldest at the front, where the
    // removal loop starts.
    const QFileInfoList entries = dir.entryInfoList(
        QDir::Files | QDir::NoSymLinks | QDir::Hidden, QDir::Time | QDir::Reversed);
    const QDateTime day_ago = QDateTime::currentDateTimeUtc().addSecs(-24 * 60 * 60);
    std::vector<QFileInfo> finished;
    std::uint64_t total = 0;
    for (const QFileInfo& entry : entries) {
        const QRegularExpressionMatch match = pattern.match(entry.fileName());
        if (!match.hasMatch())
            continue;
        // The group captures the temporary suffix. Such a file may belong to a writer still at
        // work, so it goes only after a day and never counts towards the total.
        if (match.capturedLength(1) > 0) {
            if (entry.lastModified().toUTC() < day_ago)
                QFile::remove(entry.absoluteFilePath());
            continue;
        }
        finished.push_back(entry);
        total += std::uint64_t(entry.size());
    }
    for (const QFileInfo& entry : finished) {
        // With files of 5, 4 and 3 MB, oldest first, and a budget of 8 MB, the total of 12 drops
        // to 7 after the first removal and the loop ends.
        if (total <= budget)
            break;
        // A file that cannot be deleted still counts, so the loop moves on to the next one.
        if (QFile::remove(entry.absoluteFilePath()))
            total -= std::uint64_t(entry.size());
    }
}

// Returns null only when baking or adopting fails. Trouble with the directory or with saving is
// logged and the font is still returned.
std::shared_ptr<const cached_font_data_t> load_or_bake_font(const font_load_request_t& request)
{
    std::filesystem::path directory;
    if (request.use_disk)
        directory = font_cache_directory(request.options);
    std::filesystem::path path;
    if (!directory.empty())
        path = directory / font_cache_file_name(request.bake_pixel_height, request.digest);
    if (request.use_disk && path.empty())
        log_to(request.log_error, "Failed to create MSDF font cache directory");

    // force skips reading alone; the fresh bake still replaces the stored file below.
    if (!path.empty() && !request.force) {
        if (auto data = read_cached_font_file(path, request.bake_pixel_height, request.digest)) {
            std::error_code ignored;
            // Pruning goes by modification time, so touching the file marks it as recently used.
            // This has to come before the prune, which might otherwise take the very file just
            // read.
            std::filesystem::last_write_time(
                path, std::filesystem::file_time_type::clock::now(), ignored);
            prune_font_cache_directory(directory, request.options.max_bytes);
            return data;
        }
    }

    const std::vector<char32_t> codepoints = msdf_text::default_codepoints();
    msdf_text::build_result_t build =
        msdf_text::build_font_atlas(request.font_bytes.data(), request.font_bytes.size(),
            request.bake_pixel_height, codepoints, plot_font_bake_options(), request.log_debug);
    // Other statuses go on, so an atlas with some characters missing can still be used and stored.
    if (build.status == msdf_text::build_status_t::FAILED) {
        log_to(request.log_error, build.message);
        return {};
    }
    msdf_text::rhi::baked_font_result_t adopted =
        msdf_text::rhi::adopt_baked_font(std::move(build));
    if (!adopted.result.ok() || !adopted.font) {
        log_to(request.log_error, std::string(adopted.result.text()));
        return {};
    }
    auto data = std::make_shared<const cached_font_data_t>(
        cached_font_data_t { std::move(adopted.font), next_font_generation(), request.digest });
    if (!path.empty()) {
        // Saved from the adopted font, since build has been moved from by now.
        if (!save_cached_font_to_disk(path, *data))
            log_to(request.log_error, "Failed to publish MSDF font cache " + path.string());
        prune_font_cache_directory(directory, request.options.max_bytes);
    }
    return data;
}

} // namespace detail

// Sets just the flag; load_or_bake_font itself goes by use_disk in its request.
void set_font_disk_cache_enabled(bool enabled)
{
    g_enabled.store(enabled);
}

bool font_disk_cache_enabled()
{
    return g_enabled.load();
}

void set_font_disk_cache_options(const Font_disk_cache_options& options)
{
    const std::lock_guard lock(g_options_mutex);
    g_options = options;
}

Font_disk_cache_options font_disk_cache_options()
{
    // Returns a copy made under the lock, so a caller never sees options that are being replaced.
    const std::lock_guard lock(g_options_mutex);
    return g_options;
}

bool save_cached_font_to_disk(
    const std::filesystem::path& path, const detail::cached_font_data_t& data)
{
    if (!data.font)
        return false;
    // The stream state is reported back, so a failed write drops the temporary file instead of
    // publishing it.
    return detail::write_file_atomically(path, [&data](std::ostream& out) {
        write_build(out, data.font->build, data.digest);
        return !out.fail() && !out.bad();
    });
}

} // namespace kzr::plot
