/*
 * Pins the checks that decide which terminal input is acceptable: protocol version, key names,
 * typed text, pastes, input method events and control characters. Each check is a plain yes or no
 * with no state between calls, so the tests mostly place values on both sides of a boundary. Size
 * limits count UTF-8 bytes, while the input method cursor counts UTF-16 units, and the samples use
 * multi-byte characters to keep the two apart.
 */
#include "companion/protocol/terminal_input.h"

#include <QString>

#include <gtest/gtest.h>

namespace corvantic::companion {
namespace {

// Builds a string from one raw UTF-16 unit, which also allows control characters and lone
// surrogates that a text literal could not portably hold.
QString unit(char16_t code)
{
    return QString(QChar(code));
}

TEST(Terminal_input, only_version_five_is_supported)
{
    EXPECT_TRUE(is_terminal_input_version_supported(5));
    for (int version : { 0, 4, 6, -5, 65'535 })
        EXPECT_FALSE(is_terminal_input_version_supported(version)) << version;
}

TEST(Terminal_input, key_names)
{
    for (QStringView name : { u"up", u"escape", u"shift+tab", u"f12", u"shift+page_down", u"home",
             u"shift+f1", u"insert", u"backspace" })
        EXPECT_TRUE(is_terminal_input_key_name(name)) << name.toString().toStdString();
    for (QStringView extended : k_terminal_input_extended_key_names) {
        EXPECT_TRUE(is_terminal_input_key_name(extended));
        // Each extended name must also work with one "shift+" in front; a doubled prefix, or a
        // prefix with no key after it, is refused below.
        EXPECT_TRUE(is_terminal_input_key_name(QStringLiteral("shift+") + extended.toString()));
    }
    for (QStringView name : { u"Shift+tab", u"shift+shift+tab", u"shift+", u"F1", u"f13", u"space",
             u"", u"tab ", u"ctrl+tab", u"shift-tab", u"Enter" })
        EXPECT_FALSE(is_terminal_input_key_name(name)) << name.toString().toStdString();
    EXPECT_EQ(k_terminal_input_extended_key_names.front(), u"home");
    EXPECT_EQ(k_terminal_input_extended_key_names.back(), u"f12");
}

// The limit is 1,024 bytes. The euro sign takes 3, so 341 of them and one letter make exactly
// 1,024, while 342 make 1,026. The emoji takes 4, so 256 fit and 257 do not.
TEST(Terminal_input, text)
{
    for (QString const& text : { QString(1'024, u'a'), QStringLiteral("x"), unit(0x85),
             QString(341, QChar(0x20ac)) + QStringLiteral("a"),
             QStringLiteral("\U0001F600").repeated(256) })
        EXPECT_TRUE(is_terminal_input_text(text)) << text.size();
    for (QString const& text : { QString(1'025, u'a'), QString(342, QChar(0x20ac)), QString(),
             QStringLiteral("\U0001F600").repeated(257), QStringLiteral("a\tb"),
             QStringLiteral("a\nb"), unit(0x7F), unit(0x1F), unit(0xD800),
             QStringLiteral("a") + unit(0xDC00), unit(0xFEFF) + QStringLiteral("a") })
        EXPECT_FALSE(is_terminal_input_text(text)) << text.size();
}

// Unlike typed text, a paste may hold tabs, line breaks and other control characters. Its limit is
// 24,576 bytes, or 8,192 euro signs; empty text and lone surrogates are still refused.
TEST(Terminal_input, paste)
{
    EXPECT_TRUE(is_terminal_input_paste(QString(24'576, u'a')));
    EXPECT_TRUE(is_terminal_input_paste(QStringLiteral("line one\nline two\r\n\tindented\x01")));
    EXPECT_TRUE(is_terminal_input_paste(QString(8'192, QChar(0x20ac))));
    EXPECT_FALSE(is_terminal_input_paste(QString(24'577, u'a')));
    EXPECT_FALSE(is_terminal_input_paste(QString(8'192, QChar(0x20ac)) + QStringLiteral("a")));
    EXPECT_FALSE(is_terminal_input_paste(QString()));
    EXPECT_FALSE(is_terminal_input_paste(QStringLiteral("ok") + unit(0xD800)));
}

TEST(Terminal_input, input_method_edit)
{
    QString const abc = QStringLiteral("abc");
    // The cursor may stand at any position from 0 to the preedit's length, so 3 is valid for three
    // letters and 4 is not.
    EXPECT_TRUE(is_terminal_input_method_event(abc, {}, 0, 0, 3));
    EXPECT_TRUE(is_terminal_input_method_event(abc, {}, 0, 0, 0));
    EXPECT_TRUE(is_terminal_input_method_event({}, {}, 0, 0, 0));
    EXPECT_FALSE(is_terminal_input_method_event(abc, {}, 0, 0, 4));
    EXPECT_FALSE(is_terminal_input_method_event(abc, {}, 0, 0, -1));
    // The cursor counts UTF-16 code units of the preedit.
    EXPECT_TRUE(is_terminal_input_method_event(QStringLiteral("\U0001F600"), {}, 0, 0, 2));

    // The third argument may be negative, down to the same magnitude as its upper bound; the
    // fourth starts at 0.
    EXPECT_TRUE(is_terminal_input_method_event(abc, {}, -1'048'576, 0, 0));
    EXPECT_TRUE(is_terminal_input_method_event(abc, {}, 1'048'576, 0, 0));
    EXPECT_FALSE(is_terminal_input_method_event(abc, {}, -1'048'577, 0, 0));
    EXPECT_FALSE(is_terminal_input_method_event(abc, {}, 1'048'577, 0, 0));
    EXPECT_TRUE(is_terminal_input_method_event(abc, {}, 0, 1'048'576, 0));
    EXPECT_FALSE(is_terminal_input_method_event(abc, {}, 0, 1'048'577, 0));
    EXPECT_FALSE(is_terminal_input_method_event(abc, {}, 0, -1, 0));

    // Preedit and commit share one byte bound.
    QString const half(16'384, u'a');
    // 16,384 bytes on each side make 32,768, the most allowed; one more byte on either side is
    // refused.
    EXPECT_TRUE(is_terminal_input_method_event(half, half, 0, 0, 0));
    EXPECT_FALSE(is_terminal_input_method_event(half, half + u'a', 0, 0, 0));
    EXPECT_FALSE(is_terminal_input_method_event(half + u'a', half, 0, 0, 0));

    EXPECT_FALSE(is_terminal_input_method_event(unit(0xD800), {}, 0, 0, 0));
    EXPECT_FALSE(is_terminal_input_method_event(abc, unit(0xDC00), 0, 0, 0));
}

// Compares all 256 codes with the list, so a character wrongly accepted fails just like one
// wrongly refused.
TEST(Terminal_input, control_characters_are_the_full_list)
{
    QString accepted;
    for (char16_t letter = u'a'; letter <= u'z'; ++letter)
        accepted.append(QChar(letter));
    accepted.append(QStringLiteral(" ?@[\\]^_"));
    // 26 letters and 8 other characters; this guards the expected list itself.
    ASSERT_EQ(accepted.size(), 34);
    for (char16_t code = 0; code < 0x100; ++code) {
        bool const expected = accepted.contains(QChar(code));
        EXPECT_EQ(is_terminal_input_control_character(unit(code)), expected) << int(code);
    }
    EXPECT_FALSE(is_terminal_input_control_character(u""));
    EXPECT_FALSE(is_terminal_input_control_character(u"cc"));
    EXPECT_FALSE(is_terminal_input_control_character(u"C"));
    EXPECT_FALSE(is_terminal_input_control_character(u"`"));
}

} // namespace
} // namespace corvantic::companion
