/*
 * Measures how many terminal columns a UTF-8 byte string takes, keeping one record per scalar.
 * Printable ASCII is recorded directly; other bytes are decoded and looked up in a paged class
 * table, which is built from the range tables on first use. A byte that does not decode becomes a
 * one-column U+FFFD. The total is a running sum of record widths, so a change to a record already
 * pushed must also correct the sum. Precedence between the range tables is written twice, in the
 * branches of classify and in the paint order of Scalar_class_table, and both must agree.
 */
#include "kzr_terminal/internal/unicode_width.h"

#include "kzr_framework/utf8_sequence.h"
#include "kzr_terminal/internal/unicode_width_tables.h"

#include <algorithm>
#include <array>
#include <cstddef>
#include <map>
#include <memory>
#include <string_view>

namespace kzr_terminal::internal {

namespace {

// Binary search over the half-open index span [low, high). The ranges must be sorted and must not
// overlap, and both first and last belong to a range. A count of 0 skips the loop and gives false.
bool contains(const unicode_width_range_t* ranges, std::size_t count, char32_t code_point)
{
    std::size_t low = 0;
    std::size_t high = count;
    while (low < high) {
        const std::size_t middle = low + (high - low) / 2;
        if (code_point < ranges[middle].first)
            high = middle;
        else if (code_point > ranges[middle].last)
            low = middle + 1;
        else
            return true;
    }
    return false;
}

bool is_variation_selector(char32_t s)
{
    return (s >= 0xFE00 && s <= 0xFE0F) || (s >= 0xE0100 && s <= 0xE01EF);
}

// The order of the tests is the precedence: a scalar listed in several range tables takes the
// class of the first branch that matches, so one that is both default emoji and wide becomes
// emoji. The record starts with width 0, which the control and zero-width branches leave alone.
utf8_scalar_width_t classify(char32_t s)
{
    using Class = Unicode_width_class;
    utf8_scalar_width_t record { static_cast<std::uint32_t>(s), 0, Class::narrow,
        Unicode_presentation::none };
    if (s < 0x20 || (s >= 0x7F && s < 0xA0)) {
        record.width_class = Class::control;
    } else if (s < 0x7F) {
        record.width = 1;
    } else if (is_variation_selector(s)) {
        // Every selector has zero width, but only U+FE0F and U+FE0E carry a presentation. That
        // field is what later makes measure_utf8_width look back at the base.
        record.width_class = Class::zero_width;
        if (s == 0xFE0F)
            record.presentation = Unicode_presentation::emoji;
        else if (s == 0xFE0E)
            record.presentation = Unicode_presentation::text;
    } else if (unicode_width_is_zero_width(s)) {
        record.width_class = Class::zero_width;
    } else if (unicode_width_is_default_emoji(s)) {
        record.width = 2;
        record.width_class = Class::emoji;
    } else if (unicode_width_is_wide(s)) {
        record.width = 2;
        record.width_class = Class::wide;
    } else if (unicode_width_is_ambiguous(s)) {
        record.width = 1;
        record.width_class = Class::ambiguous;
    } else {
        record.width = 1;
    }
    return record;
}

// A base re-measured for the presentation the selector after it asks for.
void apply_presentation(utf8_scalar_width_t& base, Unicode_presentation presentation)
{
    using Class = Unicode_width_class;
    const char32_t s = base.scalar;
    // Tested before the requested presentation, so a selector can never give columns to a
    // zero-width base.
    const bool silent = is_variation_selector(s) || unicode_width_is_zero_width(s);
    // An ASCII base such as a digit keeps one column even when an emoji presentation is asked for.
    if (s < 0x7F) {
        base.width = 1;
        base.width_class = Class::narrow;
    } else if (silent) {
        base.width = 0;
        base.width_class = Class::zero_width;
    } else if (presentation == Unicode_presentation::emoji) {
        base.width = 2;
        base.width_class = Class::emoji;
    } else {
        base.width = 1;
        base.width_class = Class::narrow;
    }
    // Recorded even where the width did not change. The caller keeps the total and must take the
    // old width out before this call and add the new one after it.
    base.presentation = presentation;
}

// The class of every scalar as the rules above give it (selectors aside), in pages of 256 code
// points, made once from the tables: measuring then costs one lookup a scalar instead of up to
// four binary searches. Pages whose scalars share one class are stored once.
class Scalar_class_table {
public:
    Scalar_class_table()
    {
        using Class = Unicode_width_class;
        // One byte per code point, 0x110000 in all, needed only while the table is built. Whatever
        // no range paints stays narrow.
        std::vector<std::uint8_t> classes(k_scalars, static_cast<std::uint8_t>(Class::narrow));
        const auto paint = [&](const unicode_width_range_t* ranges, std::size_t count, Class c) {
            for (std::size_t i = 0; i < count; ++i) {
                // The second bound keeps a range that runs past the last code point from writing
                // outside the vector.
                for (std::uint32_t s = ranges[i].first; s <= ranges[i].last && s < k_scalars; ++s)
                    classes[s] = static_cast<std::uint8_t>(c);
            }
        };
        // Lowest precedence first, so that later rules overwrite earlier ones.
        paint(k_unicode_ambiguous_ranges, k_unicode_ambiguous_range_count, Class::ambiguous);
        paint(k_unicode_wide_ranges, k_unicode_wide_range_count, Class::wide);
        paint(k_unicode_default_emoji_ranges, k_unicode_default_emoji_range_count, Class::emoji);
        paint(k_unicode_zero_width_ranges, k_unicode_zero_width_range_count, Class::zero_width);
        // Painted last because classify tests controls and ASCII before any range table. DEL and
        // 0x80 to 0x9F become control here too.
        for (std::uint32_t s = 0; s < 0xA0; ++s)
            classes[s] =
                static_cast<std::uint8_t>(s < 0x20 || s >= 0x7F ? Class::control : Class::narrow);

        // Maps the content of a page to its index in m_pages. There are 0x110000 / 256 = 4352
        // pages, so every index fits 16 bits.
        std::map<std::array<std::uint8_t, k_page>, std::uint16_t> pages;
        for (std::uint32_t page = 0; page < k_scalars / k_page; ++page) {
            std::array<std::uint8_t, k_page> content;
            std::copy_n(classes.begin() + page * k_page, k_page, content.begin());
            // The size is read before the push below, so a new page gets exactly the index it is
            // about to occupy; a page seen before keeps its earlier index.
            const auto [found, added] =
                pages.try_emplace(content, static_cast<std::uint16_t>(m_pages.size()));
            if (added)
                m_pages.push_back(content);
            m_page_of[page] = found->second;
        }
    }

    // U+4E2D, for example, reads entry 0x4E of m_page_of and then byte 0x2D of that page. There is
    // no bounds check, so s must be below 0x110000.
    Unicode_width_class of(char32_t s) const
    {
        return static_cast<Unicode_width_class>(m_pages[m_page_of[s / k_page]][s % k_page]);
    }

private:
    static constexpr std::uint32_t k_scalars = 0x110000;
    static constexpr std::uint32_t k_page = 256;
    std::array<std::uint16_t, k_scalars / k_page> m_page_of {};
    std::vector<std::array<std::uint8_t, k_page>> m_pages;
};

// The static is built by the first call, which C++ guards against concurrent callers, and is only
// read afterwards.
const Scalar_class_table& scalar_classes()
{
    static const std::unique_ptr<const Scalar_class_table> table =
        std::make_unique<const Scalar_class_table>();
    return *table;
}

// Gives the same record as classify. Selectors still go through classify because the table stores
// a class but no presentation.
utf8_scalar_width_t classify_fast(const Scalar_class_table& table, char32_t s)
{
    using Class = Unicode_width_class;
    if (is_variation_selector(s))
        return classify(s);
    const Class c = table.of(s);
    std::uint32_t width = 1;
    if (c == Class::control || c == Class::zero_width)
        width = 0;
    else if (c == Class::wide || c == Class::emoji)
        width = 2;
    return { static_cast<std::uint32_t>(s), width, c, Unicode_presentation::none };
}

// Records a measurement makes: one per scalar, plus one per stray continuation byte.
std::size_t expected_records(const char* data, std::int64_t size)
{
    // Counts the bytes that are not of the form 10xxxxxx, so the three bytes E4 B8 AD count once.
    // The result only sizes a reservation; the vector can still grow past it.
    std::size_t count = 0;
    for (std::int64_t i = 0; i < size; ++i)
        count += (static_cast<unsigned char>(data[i]) & 0xC0) != 0x80;
    return count;
}

} // namespace

// This query and the ones below report plain membership in one table, without precedence, so a
// code point may satisfy several of them.
bool unicode_width_is_zero_width(char32_t code_point)
{
    return contains(k_unicode_zero_width_ranges, k_unicode_zero_width_range_count, code_point);
}

bool unicode_width_is_wide(char32_t code_point)
{
    return contains(k_unicode_wide_ranges, k_unicode_wide_range_count, code_point);
}

bool unicode_width_is_ambiguous(char32_t code_point)
{
    return contains(k_unicode_ambiguous_ranges, k_unicode_ambiguous_range_count, code_point);
}

bool unicode_width_is_default_emoji(char32_t code_point)
{
    return contains(
        k_unicode_default_emoji_ranges, k_unicode_default_emoji_range_count, code_point);
}

bool unicode_width_is_emoji_variation_base(char32_t code_point)
{
    return contains(k_unicode_emoji_variation_base_ranges,
        k_unicode_emoji_variation_base_range_count, code_point);
}

utf8_scalar_t decode_utf8_scalar(QByteArrayView bytes, std::int64_t position)
{
    if (position < 0 || position >= bytes.size())
        return {};
    kzr::Utf8_sequence const sequence = kzr::decode_utf8_sequence(std::string_view(
        bytes.data() + position, static_cast<std::size_t>(bytes.size() - position)));
    // A zero length is the decoder's sign of failure. Callers must test valid before using the
    // length, or a scan would stop advancing.
    if (sequence.length == 0)
        return {};
    return { true, sequence.code_point, sequence.length };
}

utf8_width_t measure_utf8_width(QByteArrayView bytes)
{
    utf8_width_t result;
    const std::int64_t size = bytes.size();
    if (size == 0)
        return result;
    const char* const data = bytes.data();
    result.scalars.reserve(expected_records(data, size));
    const Scalar_class_table& table = scalar_classes();
    std::int64_t position = 0;
    while (position < size) {
        const auto lead = static_cast<unsigned char>(data[position]);
        // Printable ASCII, the bulk of a terminal screen.
        if (lead >= 0x20 && lead < 0x7F) {
            result.scalars.push_back(
                { lead, 1, Unicode_width_class::narrow, Unicode_presentation::none });
            ++result.width;
            ++position;
            continue;
        }
        const utf8_scalar_t decoded = decode_utf8_scalar(bytes, position);
        if (!decoded.valid) {
            // Only the first bad byte sets the status and the offset; later ones just raise the
            // count.
            if (result.status == 0) {
                result.status = 1;
                result.first_invalid_offset = position;
            }
            ++result.invalid_byte_count;
            result.scalars.push_back(
                { 0xFFFD, 1, Unicode_width_class::ambiguous, Unicode_presentation::none });
            ++result.width;
            // Skips a single byte, so decoding resumes at the very next one and a run of three bad
            // bytes yields three replacement records and three columns.
            ++position;
            continue;
        }
        const utf8_scalar_width_t record = classify_fast(table, decoded.scalar);
        result.scalars.push_back(record);
        result.width += static_cast<std::int32_t>(record.width);
        position += decoded.length;
        // A selector re-measures the base just before it, and only an emoji variation base.
        if (record.presentation != Unicode_presentation::none && result.scalars.size() >= 2) {
            // The last record is the selector itself, so the base is the one before it. Two
            // selectors in a row do not both reach the base: the second looks at the first.
            utf8_scalar_width_t& base = result.scalars[result.scalars.size() - 2];
            if (unicode_width_is_emoji_variation_base(base.scalar)) {
                // The old width leaves the total before the base is rewritten. A one-column base
                // turned emoji goes 1 - 1 + 2, so the pair counts two columns, the selector itself
                // adding none.
                result.width -= static_cast<std::int32_t>(base.width);
                apply_presentation(base, record.presentation);
                result.width += static_cast<std::int32_t>(base.width);
            }
        }
    }
    return result;
}

} // namespace kzr_terminal::internal
