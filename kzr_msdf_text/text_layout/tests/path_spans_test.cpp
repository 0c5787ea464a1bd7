// Paths found in texts: listed ones in all their spellings, and those that look like paths.
#include "kzr_msdf_text/text_layout/path_text_layout.h"

#include <gtest/gtest.h>

namespace {

using namespace Qt::StringLiterals;
using kzr::text_layout::find_path_spans;
using kzr::text_layout::path_span_t;
using kzr::text_layout::Path_syntax;
using kzr::text_layout::resolve_path_syntax;

constexpr Path_syntax W = Path_syntax::WINDOWS;
constexpr Path_syntax P = Path_syntax::POSIX;

// A span turned into the text it covers, so that the tables can list paths instead of offsets.
// Offsets are therefore not compared here; the last test of the file does that.
struct found_t {
    QString text;
    Path_syntax syntax;

    friend bool operator==(const found_t&, const found_t&) = default;
};

// googletest finds this by argument-dependent lookup, so it must stay in the namespace of found_t.
// Without it a failed comparison would print the raw bytes of the struct. The syntax appears as
// its enumerator's number.
void PrintTo(const found_t& found, std::ostream* out)
{
    *out << "\"" << found.text.toStdString() << "\"/" << int(found.syntax);
}

// Keeps the order of the spans, so the comparisons also fail if spans come out in another order.
std::vector<found_t> texts_of(const QString& text, const QList<path_span_t>& spans)
{
    std::vector<found_t> out;
    for (const path_span_t& span : spans)
        out.push_back({ text.mid(span.start, span.length), span.syntax });
    return out;
}

// WINDOWS and POSIX are returned as requested whatever the text says, and NATIVE gives POSIX even
// for "C:\x". AUTOMATIC looks at the start of the text: a letter with a colon, or two backslashes,
// means WINDOWS. A lone letter, a digit before the colon, a single backslash and empty text all
// fall to POSIX.
TEST(Path_spans, syntax_resolves_from_the_request_or_the_shape)
{
    const struct {
        Path_syntax requested;
        const char16_t* text;
        Path_syntax expected;
    } cases[] = {
        { Path_syntax::NATIVE, u"C:\\x", P },
        { W, u"/usr", W },
        { P, u"C:\\x", P },
        { Path_syntax::AUTOMATIC, u"C:", W },
        { Path_syntax::AUTOMATIC, u"z:/a", W },
        { Path_syntax::AUTOMATIC, u"\\\\server\\share", W },
        { Path_syntax::AUTOMATIC, u"C", P },
        { Path_syntax::AUTOMATIC, u"1:/a", P },
        { Path_syntax::AUTOMATIC, u"\\x", P },
        { Path_syntax::AUTOMATIC, u"/usr/lib", P },
        { Path_syntax::AUTOMATIC, u"", P },
    };
    for (const auto& c : cases) {
        EXPECT_EQ(resolve_path_syntax(c.requested, QStringView(c.text)), c.expected)
            << QString::fromUtf16(c.text).toStdString();
    }
}

// The rows fix where a path starts and ends. A slash inside a word starts none, so "src/main.cpp"
// and "a/usr/lib" give nothing. Trailing punctuation is dropped, but the bracket in "/tmp/f(1)"
// stays because it closes one inside the path. A space is kept if a separator follows later: "/my
// dir/my file.txt was saved" ends after the second "my". A quote right before the path lets it run
// on to the closing quote, spaces included.
TEST(Path_spans, detected_by_shape)
{
    const struct {
        const char16_t* text;
        // Empty where nothing qualifies. "/." belongs here too: without its trailing dot just the
        // root is left, and a bare root is no path.
        std::vector<found_t> expected;
    } cases[] = {
        { u"see /usr/lib/x.so, then", { { u"/usr/lib/x.so"_s, P } } },
        { u"(/tmp/a)", { { u"/tmp/a"_s, P } } },
        { u"/tmp/f(1)", { { u"/tmp/f(1)"_s, P } } },
        { u"[/tmp/b]).", { { u"/tmp/b"_s, P } } },
        { u"PATH=/usr/bin:/bin", { { u"/usr/bin"_s, P }, { u"/bin"_s, P } } },
        { u"D:\\Program Files\\App\\x.exe is here", { { u"D:\\Program Files\\App\\x.exe"_s, W } } },
        { u"open /tmp/x and /tmp/y", { { u"/tmp/x"_s, P }, { u"/tmp/y"_s, P } } },
        { u"/my dir/my file.txt was saved", { { u"/my dir/my"_s, P } } },
        { u"echo '/a b/c d' done", { { u"/a b/c d"_s, P } } },
        { u"run `./build.sh --x` now", { { u"./build.sh --x"_s, P } } },
        { u"\"../up/one.", { { u"../up/one."_s, P } } },
        { u"src/main.cpp", {} },
        { u"a/usr/lib b:x", {} },
        { u"file:///D:/x", { { u"file:///D:/x"_s, P } } },
        { u"FILE://host/share/y.txt.", { { u"FILE://host/share/y.txt"_s, P } } },
        { u"x:/y", { { u"x:/y"_s, W } } },
        { u"\\\\server\\share\\f.txt;", { { u"\\\\server\\share\\f.txt"_s, W } } },
        { u"\\\\?\\C:\\long\\p", { { u"\\\\?\\C:\\long\\p"_s, W } } },
        { u"/a:/b", { { u"/a"_s, P }, { u"/b"_s, P } } },
        { u"cat /etc/hosts|grep x > /tmp/o<in", { { u"/etc/hosts"_s, P }, { u"/tmp/o"_s, P } } },
        { u"/tmp/a\tb", { { u"/tmp/a"_s, P } } },
        { u"/.", {} },
        { u"/", {} },
        { u"", {} },
        { u"no paths here.", {} },
    };
    for (const auto& c : cases) {
        const QString text = QString::fromUtf16(c.text);
        EXPECT_EQ(
            texts_of(text, find_path_spans(text, {}, Path_syntax::AUTOMATIC, true)), c.expected)
            << text.toStdString();
        // With detection off and nothing listed there is no source of spans, whatever the text
        // looks like.
        EXPECT_TRUE(find_path_spans(text, {}, Path_syntax::AUTOMATIC, false).isEmpty());
    }
}

// A listed path is searched as written and in its cleaned form, and under Windows syntax with
// either separator: "D:\a\..\b" also finds "D:/b" and "D:\b". The search goes on after the end of
// a match, so "aa" is found twice in "aaaa", and spans that merely touch stay apart.
TEST(Path_spans, listed_paths_are_found_in_every_spelling)
{
    const struct {
        const char16_t* text;
        // An empty entry matches nothing. In "xx/ab/cd", "/ab/" covers 2 to 5 and "ab/cd" covers 3
        // to 7, which merge into one span from 2 to 7.
        QList<QString> listed;
        Path_syntax syntax;
        // Listed spans win over detected ones. In the last row the detected candidate is all of
        // "/tmp/a and b/c", so dropping it also loses "/tmp/a" and leaves just the listed "b/c".
        bool detect;
        std::vector<found_t> expected;
    } cases[] = {
        { u"edit src/main.cpp now", { u"src/main.cpp"_s }, Path_syntax::AUTOMATIC, false,
            { { u"src/main.cpp"_s, P } } },
        { u"D:/b or D:\\b or D:\\a\\..\\b", { u"D:\\a\\..\\b"_s }, Path_syntax::AUTOMATIC, false,
            { { u"D:/b"_s, W }, { u"D:\\b"_s, W }, { u"D:\\a\\..\\b"_s, W } } },
        // Under POSIX a backslash is an ordinary character, so no slash spelling is searched.
        { u"D:/b or D:\\a\\..\\b", { u"D:\\a\\..\\b"_s }, P, false, { { u"D:\\a\\..\\b"_s, P } } },
        { u"/x//y/./z and /x/y/z", { u"/x//y/./z"_s }, Path_syntax::NATIVE, false,
            { { u"/x//y/./z"_s, P }, { u"/x/y/z"_s, P } } },
        { u"aaaa", { u"aa"_s }, P, false, { { u"aa"_s, P }, { u"aa"_s, P } } },
        { u"abc", { u""_s, u"zz"_s }, P, false, {} },
        // Two listed forms that overlap merge; the first kept span's syntax stays.
        { u"xx/ab/cd", { u"/ab/"_s, u"ab/cd"_s }, P, false, { { u"/ab/cd"_s, P } } },
        { u"abcd", { u"ab"_s, u"cd"_s }, P, false, { { u"ab"_s, P }, { u"cd"_s, P } } },
        // A detected candidate overlapping a listed span is dropped, not merged.
        { u"see /home/me/my file.txt", { u"me/my file.txt"_s }, P, true,
            { { u"me/my file.txt"_s, P } } },
        { u"see /tmp/a and b.c", { u"b.c"_s }, P, true, { { u"/tmp/a"_s, P }, { u"b.c"_s, P } } },
        // A later separator keeps the spaces before it inside the path.
        { u"see /tmp/a and b/c", { u"b/c"_s }, P, true, { { u"b/c"_s, P } } },
    };
    for (const auto& c : cases) {
        const QString text = QString::fromUtf16(c.text);
        EXPECT_EQ(texts_of(text, find_path_spans(text, c.listed, c.syntax, c.detect)), c.expected)
            << text.toStdString();
    }
}

TEST(Path_spans, spans_are_sorted_and_hold_utf16_positions)
{
    // The emoji is a surrogate pair and fills positions 0 and 1, so "/b/c" starts at 3 rather than
    // 2. The listed path comes after the detected one in the text, so the result must be ordered
    // by position and not by where a span came from.
    const QString text = u"\U0001F600 /b/c then /a"_s;
    const QList<path_span_t> spans = find_path_spans(text, { u"/a"_s }, P, true);
    ASSERT_EQ(spans.size(), 2);
    EXPECT_EQ(spans[0], (path_span_t { 3, 4, P }));
    // "/b/c" ends at 6 and " then " fills 7 to 12, which puts "/a" at 13.
    EXPECT_EQ(spans[1], (path_span_t { 13, 2, P }));
}

} // namespace
