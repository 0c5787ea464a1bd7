/*
 * Decides whether pieces of terminal input are acceptable: key names, typed text, pastes,
 * input-method edits and Ctrl characters. The public checks depend on nothing but their arguments,
 * so they can be called in any order. Those for free text pair a bound on the UTF-8 length with a
 * round trip through UTF-8; typed text additionally refuses control characters, which a paste or
 * an edit may carry.
 */
#include "companion/protocol/terminal_input.h"

#include "companion/protocol/json/detail/utf8_length.h"

#include <QString>

#include <algorithm>
#include <cstdint>

namespace corvantic::companion {

namespace {

constexpr int supported_version = 5;
constexpr qsizetype maximum_text_bytes = 1'024;
constexpr qsizetype maximum_paste_bytes = 24'576;
constexpr qsizetype maximum_input_method_bytes = 32'768;
constexpr int maximum_replacement_offset = 1'048'576;

constexpr std::array<QStringView, 9> basic_key_names {
    u"up",
    u"down",
    u"left",
    u"right",
    u"enter",
    u"tab",
    u"backspace",
    u"delete",
    u"escape",
};

constexpr QStringView control_punctuation = u" ?@[\\]^_";

bool is_base_key_name(QStringView name)
{
    return std::ranges::find(basic_key_names, name) != basic_key_names.end()
        || std::ranges::find(k_terminal_input_extended_key_names, name)
        != k_terminal_input_extended_key_names.end();
}

// The protocol's test of valid Unicode. Stricter than isValidUtf16: decoding drops a leading
// byte order mark, so a text that begins with one is refused too.
bool round_trips_through_utf8(QStringView text)
{
    return QString::fromUtf8(text.toUtf8()) == text;
}

bool is_control_or_delete(QChar c)
{
    return c.unicode() < 0x20 || c.unicode() == 0x7F;
}

} // namespace

bool is_terminal_input_version_supported(int version)
{
    return version == supported_version;
}

bool is_terminal_input_key_name(QStringView name)
{
    constexpr QStringView shift_prefix = u"shift+";
    // The prefix comes off once: "shift+up" is looked up as "up", while "shift+shift+up" leaves
    // "shift+up", which is in neither table.
    if (name.startsWith(shift_prefix))
        name = name.sliced(shift_prefix.size());
    return is_base_key_name(name);
}

bool is_terminal_input_text(QStringView text)
{
    qsizetype const bytes = detail::utf8_length(text);
    return bytes >= 1 && bytes <= maximum_text_bytes
        && std::ranges::none_of(text, is_control_or_delete) && round_trips_through_utf8(text);
}

bool is_terminal_input_paste(QStringView text)
{
    return !text.isEmpty() && detail::utf8_length(text) <= maximum_paste_bytes
        && round_trips_through_utf8(text);
}

bool is_terminal_input_method_event(QStringView preedit, QStringView commit, int replacement_start,
    int replacement_length, int cursor_position)
{
    // Both texts share one budget: 20,000 bytes of preedit leave 12,768 for the commit.
    if (detail::utf8_length(preedit) + detail::utf8_length(commit) > maximum_input_method_bytes)
        return false;
    if (!round_trips_through_utf8(preedit) || !round_trips_through_utf8(commit))
        return false;
    // A cursor equal to the size stands after the last code unit; an empty preedit therefore
    // admits just 0.
    if (cursor_position < 0 || cursor_position > preedit.size())
        return false;
    // The cast turns a negative length into a huge one, -1 into 4,294,967,295, so this single
    // comparison refuses both ends.
    if (static_cast<std::uint32_t>(replacement_length) > maximum_replacement_offset)
        return false;
    return replacement_start >= -maximum_replacement_offset
        && replacement_start <= maximum_replacement_offset;
}

bool is_terminal_input_control_character(QStringView text)
{
    // Must precede front(), which needs a non-empty view. A character stored as a surrogate pair
    // has size 2 and is refused here.
    if (text.size() != 1)
        return false;
    QChar const c = text.front();
    return (c >= u'a' && c <= u'z') || control_punctuation.contains(c);
}

} // namespace corvantic::companion
