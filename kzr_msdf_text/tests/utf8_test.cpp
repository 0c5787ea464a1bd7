// UTF-8 around the atlas: malformed input decodes to one U+FFFD per bad sequence and resumes at
// the offending byte; encoding drops what is no Unicode scalar value.
#include "kzr/msdf_text/utf8.h"

#include <gtest/gtest.h>

namespace {

using kzr::msdf_text::codepoints_to_utf8;
using kzr::msdf_text::utf8_to_codepoints;

// A sequence that breaks off gives one U+FFFD for the bytes read so far: in E2 82 41 the lead
// wants two continuations, 82 fits and 41 does not, so 41 is read afresh as A. Overlong forms and
// surrogates have the right shape but a forbidden value, and the whole sequence gives a single
// U+FFFD.
TEST(Utf8, decodes_well_formed_and_malformed_sequences)
{
    const struct {
        const char* name;
        // A std::string carries its length, so the embedded zero case can hold all three bytes.
        std::string bytes;
        std::u32string expected;
    } cases[] = {
        { "empty", "", U"" },
        { "ASCII", "Az~", U"Az~" },
        { "two, three and four bytes", "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x94\x98", U"é€\U0001F518" },
        { "bad continuation resumes at it", "\xE2\x82\x41", U"\uFFFDA" },
        { "overlong two bytes", "\xC0\x80", U"\uFFFD" },
        { "overlong three bytes", "\xE0\x80\xAF", U"\uFFFD" },
        { "overlong four bytes", "\xF0\x8F\xBF\xBF", U"\uFFFD" },
        { "surrogate", "\xED\xA0\x80", U"\uFFFD" },
        { "above U+10FFFF", "\xF4\x90\x80\x80", U"\uFFFD" },
        { "lone lead at the end", "A\xF0", U"A\uFFFD" },
        { "cut inside a sequence", "\xE2\x82", U"\uFFFD" },
        { "stray continuation bytes", "\x80\xBF", U"\uFFFD\uFFFD" },
        { "bytes that lead nothing",
            "\xF8\xFF"
            "a",
            U"\uFFFD\uFFFDa" },
        { "a lead ends the sequence before it", "\xC3\xC3\xA9", U"\uFFFDé" },
        { "embedded zero", std::string("a\0b", 3), std::u32string(U"a\0b", 3) },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::vector<char32_t> decoded = utf8_to_codepoints(c.bytes);
        EXPECT_EQ(std::u32string(decoded.begin(), decoded.end()), c.expected);
    }
}

// Unlike the decoder, the encoder puts nothing in place of a bad value: D800, A, 110000 becomes
// just "A".
TEST(Utf8, encodes_scalar_values_and_drops_the_rest)
{
    const struct {
        const char* name;
        // The last case lists numbers because a string literal cannot name a surrogate or a value
        // above U+10FFFF.
        std::u32string codepoints;
        std::string expected;
    } cases[] = {
        { "every length", U"A\u00E9\u20AC\U0001F518", "A\xC3\xA9\xE2\x82\xAC\xF0\x9F\x94\x98" },
        { "largest of each length", U"\u007F\u07FF\uFFFF\U0010FFFF",
            "\x7F\xDF\xBF\xEF\xBF\xBF\xF4\x8F\xBF\xBF" },
        { "surrogate and too large", std::u32string { 0xD800, U'A', 0x110000 }, "A" },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(
            codepoints_to_utf8(std::vector<char32_t>(c.codepoints.begin(), c.codepoints.end())),
            c.expected);
    }
    // What encodes, decodes back.
    const std::u32string round = U"x\u00FF\u0800\uFFFD\U00010000";
    // U+0800 and U+10000 are the smallest values of three and four bytes. U+FFFD is a valid
    // scalar, so it must survive as itself.
    const std::string bytes = codepoints_to_utf8(std::vector<char32_t>(round.begin(), round.end()));
    const std::vector<char32_t> back = utf8_to_codepoints(bytes);
    EXPECT_EQ(std::u32string(back.begin(), back.end()), round);
}

} // namespace
