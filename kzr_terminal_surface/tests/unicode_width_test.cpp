// The generated Unicode width tables, the strict UTF-8 decoder and the column width of UTF-8
// text with presentation selectors.
#include "kzr_terminal/internal/unicode_width.h"
#include "kzr_terminal/internal/unicode_width_tables.h"

#include <QByteArray>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QString>

#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace {

using namespace kzr_terminal::internal;
using Class = Unicode_width_class;
using Presentation = Unicode_presentation;

// Written by hand: Qt's conversions drop a leading U+FEFF.
QByteArray utf8(std::u32string_view scalars)
{
    // Each branch splits the scalar into six-bit groups, top group first, behind a lead byte that
    // tells the length. U+4E2D takes the third branch: 0x4E2D >> 12 is 4, giving E4, then 0x38
    // gives B8 and 0x2D gives AD. Surrogates are not refused here, so a caller that loops over
    // values has to leave them out.
    QByteArray bytes;
    for (const char32_t s : scalars) {
        if (s < 0x80) {
            bytes.append(static_cast<char>(s));
        } else if (s < 0x800) {
            bytes.append(static_cast<char>(0xC0 | s >> 6));
            bytes.append(static_cast<char>(0x80 | (s & 0x3F)));
        } else if (s < 0x10000) {
            bytes.append(static_cast<char>(0xE0 | s >> 12));
            bytes.append(static_cast<char>(0x80 | (s >> 6 & 0x3F)));
            bytes.append(static_cast<char>(0x80 | (s & 0x3F)));
        } else {
            bytes.append(static_cast<char>(0xF0 | s >> 18));
            bytes.append(static_cast<char>(0x80 | (s >> 12 & 0x3F)));
            bytes.append(static_cast<char>(0x80 | (s >> 6 & 0x3F)));
            bytes.append(static_cast<char>(0x80 | (s & 0x3F)));
        }
    }
    return bytes;
}

// Pairs a generated table with the lookup that has to agree with its ranges and the number of code
// points they should cover together.
struct Table {
    const char* name;
    const unicode_width_range_t* ranges;
    std::size_t count;
    std::uint64_t code_points;
    bool (*member)(char32_t);
};

const std::vector<Table>& tables()
{
    // The order matters, because range_counts, heads and tails in the tests below are matched to
    // these entries by position. A table added or moved here needs the same change in all three.
    static const std::vector<Table> all {
        { "zero width", k_unicode_zero_width_ranges, k_unicode_zero_width_range_count, 2671,
            unicode_width_is_zero_width },
        { "wide", k_unicode_wide_ranges, k_unicode_wide_range_count, 182719,
            unicode_width_is_wide },
        { "ambiguous", k_unicode_ambiguous_ranges, k_unicode_ambiguous_range_count, 138739,
            unicode_width_is_ambiguous },
        { "default emoji", k_unicode_default_emoji_ranges, k_unicode_default_emoji_range_count,
            1212, unicode_width_is_default_emoji },
        { "emoji variation base", k_unicode_emoji_variation_base_ranges,
            k_unicode_emoji_variation_base_range_count, 371,
            unicode_width_is_emoji_variation_base },
    };
    return all;
}

TEST(Unicode_width_tables, maximal_sorted_ranges_with_the_expected_counts)
{
    const std::size_t range_counts[] { 334, 122, 179, 80, 183 };
    for (std::size_t t = 0; t < tables().size(); ++t) {
        const Table& table = tables()[t];
        EXPECT_EQ(table.count, range_counts[t]) << table.name;
        std::uint64_t points = 0;
        for (std::size_t i = 0; i < table.count; ++i) {
            const unicode_width_range_t range = table.ranges[i];
            // A reversed range would make the unsigned subtraction below wrap, so this stops the
            // test before the sum is spoiled.
            ASSERT_LE(range.first, range.last) << table.name;
            // Maximal runs never touch their neighbours.
            if (i > 0) {
                // The strict comparison with last + 1 rejects overlapping and out-of-order ranges
                // as well as adjacent ones: after 0x231A-0x231B the next range may start at 0x231D
                // at the earliest.
                ASSERT_GT(range.first, table.ranges[i - 1].last + 1) << table.name;
            }
            // Both ends belong to the range, hence the 1: 0x300-0x36F adds 112.
            points += range.last - range.first + 1;
            // The lookup finds both ends and neither neighbour.
            EXPECT_TRUE(table.member(range.first)) << table.name;
            EXPECT_TRUE(table.member(range.last)) << table.name;
            // The gap checked above is what makes both neighbours non-members. Taking 1 off does
            // not wrap, since the lowest start expected in these tables is 0x23.
            EXPECT_FALSE(table.member(range.first - 1)) << table.name;
            EXPECT_FALSE(table.member(range.last + 1)) << table.name;
        }
        EXPECT_EQ(points, table.code_points) << table.name;
    }
}

TEST(Unicode_width_tables, end_rows)
{
    const auto first = [](const Table& t, std::size_t i) { return t.ranges[i]; };
    // Counts from the back, so index 0 is the last range and the rows in tails run from high to
    // low.
    const auto last = [](const Table& t, std::size_t i) { return t.ranges[t.count - 1 - i]; };
    struct Row {
        std::uint32_t first;
        std::uint32_t last;
    };
    const std::vector<std::vector<Row>> heads {
        { { 0xAD, 0xAD }, { 0x300, 0x36F }, { 0x483, 0x489 }, { 0x591, 0x5BD } },
        { { 0x1100, 0x115F }, { 0x231A, 0x231B }, { 0x2329, 0x232A }, { 0x23E9, 0x23EC } },
        { { 0xA1, 0xA1 }, { 0xA4, 0xA4 }, { 0xA7, 0xA8 }, { 0xAA, 0xAA } },
        { { 0x231A, 0x231B }, { 0x23E9, 0x23EC }, { 0x23F0, 0x23F0 }, { 0x23F3, 0x23F3 } },
        { { 0x23, 0x23 }, { 0x2A, 0x2A }, { 0x30, 0x39 }, { 0xA9, 0xA9 } },
    };
    const std::vector<std::vector<Row>> tails {
        { { 0xE0100, 0xE01EF }, { 0xE0020, 0xE007F }, { 0xE0001, 0xE0001 } },
        { { 0x30000, 0x3FFFD }, { 0x20000, 0x2FFFD }, { 0x1FAF0, 0x1FAF8 } },
        { { 0x100000, 0x10FFFD }, { 0xF0000, 0xFFFFD }, { 0xE0100, 0xE01EF } },
        { { 0x1FAF0, 0x1FAF8 }, { 0x1FADF, 0x1FAE9 }, { 0x1FACE, 0x1FADC } },
        { { 0x1F6F3, 0x1F6F3 }, { 0x1F6F0, 0x1F6F0 }, { 0x1F6E9, 0x1F6E9 } },
    };
    for (std::size_t t = 0; t < tables().size(); ++t) {
        for (std::size_t i = 0; i < heads[t].size(); ++i) {
            EXPECT_EQ(first(tables()[t], i).first, heads[t][i].first) << tables()[t].name;
            EXPECT_EQ(first(tables()[t], i).last, heads[t][i].last) << tables()[t].name;
        }
        for (std::size_t i = 0; i < tails[t].size(); ++i) {
            EXPECT_EQ(last(tables()[t], i).first, tails[t][i].first) << tables()[t].name;
            EXPECT_EQ(last(tables()[t], i).last, tails[t][i].last) << tables()[t].name;
        }
    }
}

TEST(Unicode_width_manifest, records_how_the_tables_were_made)
{
    const QByteArray text(unicode_width_tables_manifest_json());
    // The raw text is checked because parsing skips the leading newline and the indentation, so a
    // change of layout would go unnoticed in the object.
    ASSERT_TRUE(text.startsWith("\n{\n  \"artifact_kind\": \"unicode_source_generated\",\n"));
    QJsonParseError error {};
    const QJsonObject manifest = QJsonDocument::fromJson(text, &error).object();
    ASSERT_EQ(error.error, QJsonParseError::NoError);
    // QJsonObject returns its keys sorted, so the expected list is alphabetical, and comparing the
    // whole list also catches an extra key.
    EXPECT_EQ(manifest.keys(),
        (QStringList { "artifact_kind", "generator_command", "generator_version", "inputs",
            "policy", "unicode_version" }));
    EXPECT_EQ(manifest.value(u"generator_version").toString(), QStringLiteral("1.6.0"));
    EXPECT_EQ(manifest.value(u"unicode_version").toString(), QStringLiteral("16.0.0"));
    EXPECT_EQ(manifest.value(u"generator_command").toArray(),
        (QJsonArray { "tools/unicode_width/generate_unicode_width_tables", "--source-dir",
            "build/unicode-16.0.0", "--header",
            "include/kzr_terminal/internal/unicode_width_tables", "--source",
            "src/unicode_width_tables" }));
    const QJsonArray inputs = manifest.value(u"inputs").toArray();
    ASSERT_EQ(inputs.size(), 5);
    const QJsonObject variation = inputs.at(4).toObject();
    EXPECT_EQ(
        variation.value(u"path").toString(), QStringLiteral("emoji/emoji-variation-sequences.txt"));
    EXPECT_EQ(variation.value(u"sha256").toString(),
        QStringLiteral("71d93ec015011371a027ba2bc0a63155d381c6e0b94a586c1a88a49400cd6864"));
    EXPECT_TRUE(variation.value(u"present").toBool());
    EXPECT_TRUE(variation.value(u"url").toString().endsWith(
        u"/Public/16.0.0/ucd/emoji/emoji-variation-sequences.txt"));
    const QJsonObject policy = manifest.value(u"policy").toObject();
    EXPECT_EQ(policy.size(), 8);
    EXPECT_EQ(
        policy.value(u"invalid_utf8_replacement").toString(), QStringLiteral("U+FFFD width 1"));
    EXPECT_EQ(policy.value(u"east_asian_wide_and_fullwidth").toInt(), 2);
}

TEST(Utf8_scalar_decoder, strict_forms)
{
    // The refused sequences sit next to the limits: F4 90 80 80 would be 0x110000, one past the
    // last scalar; F0 8F BF BF and E0 9F BF spell 0xFFFF and 0x7FF with a byte too many; ED A0 80
    // is the surrogate 0xD800. E2 82 ends early, and E2 82 41 has a plain letter where a
    // continuation byte is due.
    const struct {
        QByteArray bytes;
        std::int64_t position;
        // Left as {} for a refusal, so scalar and length are compared with their default values
        // too.
        utf8_scalar_t expected;
    } cases[] {
        { "a", 0, { true, U'a', 1 } },
        { "\xF0\x9F\x98\x80", 0, { true, 0x1F600, 4 } },
        { "\xF4\x8F\xBF\xBF", 0, { true, 0x10FFFF, 4 } },
        { "\xF4\x90\x80\x80", 0, {} },
        { "\xF0\x8F\xBF\xBF", 0, {} },
        { "\xE0\x9F\xBF", 0, {} },
        { "\xE0\xA0\x80", 0, { true, 0x800, 3 } },
        { "\xED\x9F\xBF", 0, { true, 0xD7FF, 3 } },
        { "\xED\xA0\x80", 0, {} },
        { "\xC2\x80", 0, { true, 0x80, 2 } },
        { "\xC1\xBF", 0, {} },
        { "\xC0\x80", 0, {} },
        { "\x80", 0, {} },
        { "\xF5\x80\x80\x80", 0, {} },
        { "\xE2\x82", 0, {} },
        { "\xE2\x82\x41", 0, {} },
        { "ab", 2, {} },
        { "ab", -1, {} },
        { "a\xC3\xA9", 1, { true, 0xE9, 2 } },
    };
    for (const auto& c : cases) {
        const utf8_scalar_t got = decode_utf8_scalar(c.bytes, c.position);
        EXPECT_EQ(got.valid, c.expected.valid) << c.bytes.toHex().toStdString();
        EXPECT_EQ(got.scalar, c.expected.scalar) << c.bytes.toHex().toStdString();
        EXPECT_EQ(got.length, c.expected.length) << c.bytes.toHex().toStdString();
    }
}

TEST(Utf8_width, measures)
{
    // Widths add up scalar by scalar, with no joining into clusters: a thumbs-up and its skin tone
    // make 2 + 2. A selector acts on the scalar right before it, and then only if that is a
    // variation base, so FE0F changes nothing after a letter or after a heart that already carries
    // a combining mark.
    const struct {
        const char* name;
        // Malformed input is given as raw bytes and counts one column for each bad byte, not one
        // for each broken sequence: ED A0 80 measures 3.
        QByteArray bytes;
        int width;
    } cases[] {
        { "empty", {}, 0 },
        { "a", "a", 1 },
        { "cjk", utf8(U"\u4E2D"), 2 },
        { "combining", utf8(U"e\u0301"), 1 },
        { "tab", "\t", 0 },
        { "soft_hyphen", utf8(U"\u00AD"), 0 },
        { "delete_and_c1", utf8(U"\u007F\u0085"), 0 },
        { "heart", utf8(U"\u2764"), 1 },
        { "heart_emoji", utf8(U"\u2764\uFE0F"), 2 },
        { "watch", utf8(U"\u231A"), 2 },
        { "watch_text", utf8(U"\u231A\uFE0E"), 1 },
        { "keycap", utf8(U"#\uFE0F\u20E3"), 1 },
        { "skin_tone", utf8(U"\U0001F44D\U0001F3FB"), 4 },
        { "joiner", utf8(U"\U0001F468\u200D\U0001F469"), 4 },
        { "hangul_medial_vowel", utf8(U"\u1160"), 1 },
        { "plane_2", utf8(U"\U00020000"), 2 },
        { "private_use", utf8(U"\U000F0000"), 1 },
        { "unassigned", utf8(U"\U000E0080"), 1 },
        { "selector_without_base", utf8(U"\uFE0F"), 0 },
        { "selector_after_a_non_base", utf8(U"a\uFE0F"), 1 },
        { "selector_looks_back_one", utf8(U"\u2764\u0301\uFE0F"), 1 },
        { "byte_ff", "\xFF", 1 },
        { "c0_80", "\xC0\x80", 2 },
        { "ed_a0_80", "\xED\xA0\x80", 3 },
        { "cut_e2_82", "\xE2\x82", 2 },
    };
    for (const auto& c : cases)
        EXPECT_EQ(measure_utf8_width(c.bytes).width, c.width) << c.name;
}

TEST(Utf8_width, presentation_records)
{
    // The selector reaches back and changes the record before it: the heart measures 1 alone, but
    // is stored here with width 2 and class emoji. Both records carry the presentation.
    const utf8_width_t heart = measure_utf8_width(utf8(U"\u2764\uFE0F"));
    ASSERT_EQ(heart.scalars.size(), 2u);
    EXPECT_EQ(
        heart.scalars[0], (utf8_scalar_width_t { 0x2764, 2, Class::emoji, Presentation::emoji }));
    EXPECT_EQ(heart.scalars[1],
        (utf8_scalar_width_t { 0xFE0F, 0, Class::zero_width, Presentation::emoji }));

    // The opposite way round: U+231A is 2 wide by default, and the text selector brings it down to
    // a narrow 1.
    const utf8_width_t watch = measure_utf8_width(utf8(U"\u231A\uFE0E"));
    EXPECT_EQ(
        watch.scalars[0], (utf8_scalar_width_t { 0x231A, 1, Class::narrow, Presentation::text }));

    // The number sign takes the emoji presentation but keeps width 1 and class narrow, so
    // presentation alone does not tell the width.
    const utf8_width_t keycap = measure_utf8_width(utf8(U"#\uFE0F\u20E3"));
    ASSERT_EQ(keycap.scalars.size(), 3u);
    EXPECT_EQ(
        keycap.scalars[0], (utf8_scalar_width_t { U'#', 1, Class::narrow, Presentation::emoji }));
    EXPECT_EQ(keycap.scalars[2].width_class, Class::zero_width);

    const utf8_width_t mixed = measure_utf8_width(utf8(U"a\u00A1\u4E2D\t"));
    ASSERT_EQ(mixed.scalars.size(), 4u);
    EXPECT_EQ(mixed.scalars[1].width_class, Class::ambiguous);
    EXPECT_EQ(mixed.scalars[2].width_class, Class::wide);
    EXPECT_EQ(mixed.scalars[3].width_class, Class::control);
    EXPECT_EQ(mixed.status, 0);
    EXPECT_EQ(mixed.first_invalid_offset, -1);
}

// Every scalar alone, against the rule applied through the table lookups.
TEST(Utf8_width, every_scalar_as_the_lookups_classify_it)
{
    for (char32_t s = 0; s <= 0x10FFFF; ++s) {
        // Surrogates are not scalars. utf8() would encode 0xD800 as ED A0 80, which is measured as
        // three bad bytes and would fail the size check below.
        if (s >= 0xD800 && s <= 0xDFFF)
            continue;
        // The order of the tests decides where tables overlap. U+E0100 lies in both the zero width
        // and the ambiguous table and must come out as 0, and U+231A lies in both the wide and the
        // default emoji table and must get class emoji. Whatever no test claims stays narrow.
        Class expected = Class::narrow;
        if (s < 0x20 || (s >= 0x7F && s < 0xA0))
            expected = Class::control;
        else if (s < 0x7F)
            expected = Class::narrow;
        else if (unicode_width_is_zero_width(s) || (s >= 0xFE00 && s <= 0xFE0F)
            || (s >= 0xE0100 && s <= 0xE01EF))
            expected = Class::zero_width;
        else if (unicode_width_is_default_emoji(s))
            expected = Class::emoji;
        else if (unicode_width_is_wide(s))
            expected = Class::wide;
        else if (unicode_width_is_ambiguous(s))
            expected = Class::ambiguous;
        const std::uint32_t width = expected == Class::control || expected == Class::zero_width
            ? 0
            : (expected == Class::wide || expected == Class::emoji ? 2 : 1);
        const utf8_width_t measured = measure_utf8_width(utf8(std::u32string_view(&s, 1)));
        // ASSERT ends the test at the first mismatch; EXPECT could print a message for each of
        // more than a million scalars. The cast makes the stream print the code point as a hex
        // number.
        ASSERT_EQ(measured.scalars.size(), 1u) << std::hex << static_cast<std::uint32_t>(s);
        ASSERT_EQ(measured.scalars[0].width_class, expected)
            << std::hex << static_cast<std::uint32_t>(s);
        ASSERT_EQ(measured.scalars[0].width, width) << std::hex << static_cast<std::uint32_t>(s);
        ASSERT_EQ(measured.width, static_cast<std::int32_t>(width))
            << std::hex << static_cast<std::uint32_t>(s);
    }
}

TEST(Utf8_width, invalid_bytes)
{
    const utf8_width_t ff = measure_utf8_width("\xFF");
    EXPECT_EQ(ff.status, 1);
    EXPECT_EQ(ff.first_invalid_offset, 0);
    EXPECT_EQ(ff.invalid_byte_count, 1);
    ASSERT_EQ(ff.scalars.size(), 1u);
    EXPECT_EQ(
        ff.scalars[0], (utf8_scalar_width_t { 0xFFFD, 1, Class::ambiguous, Presentation::none }));

    // The literal is split because a hex escape takes in every hex digit that follows, and c is
    // one. The text measures a, b, two replacements, c and one more replacement: six records of
    // width 1.
    const utf8_width_t later = measure_utf8_width(QByteArray("ab\xE2\x82") + "c\x80");
    EXPECT_EQ(later.status, 1);
    // Offsets count bytes from 0, so E2 after a and b is at 2. Later bad bytes add to the count
    // but leave this offset alone.
    EXPECT_EQ(later.first_invalid_offset, 2);
    EXPECT_EQ(later.invalid_byte_count, 3);
    EXPECT_EQ(later.width, 6);
    ASSERT_EQ(later.scalars.size(), 6u);
    EXPECT_EQ(later.scalars[4].scalar, U'c');
}

} // namespace
