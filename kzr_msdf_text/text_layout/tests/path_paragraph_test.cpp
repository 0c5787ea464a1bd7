// Paragraphs laid out so that paths wrap only after their separators, in a monospace face so
// that widths are counted in columns.
#include "kzr_fonts/shipped_fonts.h"
#include "kzr_msdf_text/text_layout/path_text_layout.h"

#include <QFont>
#include <QFontMetricsF>
#include <QTextLayout>

#include <gtest/gtest.h>

namespace {

using namespace Qt::StringLiterals;
using kzr::text_layout::find_path_spans;
using kzr::text_layout::layout_path_paragraph;
using kzr::text_layout::path_paragraph_metrics_t;
using kzr::text_layout::path_span_t;
using kzr::text_layout::Path_syntax;

// googletest builds a new fixture object for each test and calls SetUp first, so the font and the
// column width are measured afresh and no layout carries over from one test to the next.
class Path_paragraph : public testing::Test {
protected:
    void SetUp() override
    {
        const kzr_fonts::Registered_font registered =
            kzr_fonts::register_shipped_font(kzr_fonts::Shipped_font::UBUNTU_SANS_MONO_DERIVATIVE);
        // A fatal failure inside SetUp keeps googletest from running the test body, so no test
        // lays out text in a fallback font whose columns would not match.
        ASSERT_EQ(registered.error, QString());
        m_font = QFont(registered.family);
        m_font.setPixelSize(16);
        // The advance of one "x" stands for one column because the glyphs of a monospace font
        // share one advance. In a proportional font the column counts in the tables below would
        // mean nothing.
        m_column = QFontMetricsF(m_font).horizontalAdvance(u'x');
        // With a column of zero, columns() would return zero for any count and the width checks
        // would tell nothing.
        ASSERT_GT(m_column, 0.0);
    }

    // A width holding exactly this many columns, with room to spare below one more.
    double columns(int count) const { return count * m_column + m_column / 2; }

    // Rebuilds the lines from the start and length that the layout reports, so text must be the
    // very string that was laid out.
    static std::vector<QString> lines_of(const QTextLayout& layout, const QString& text)
    {
        std::vector<QString> lines;
        for (int i = 0; i < layout.lineCount(); ++i) {
            const QTextLine line = layout.lineAt(i);
            QString shown = text.mid(line.textStart(), line.textLength());
            // A space that ends a line still belongs to that line's range, so it is cut here and
            // the expected lines are written without it. Other characters stay: a line ended by
            // U+2028 shows that character at its end.
            while (shown.endsWith(u' '))
                shown.chop(1);
            lines.push_back(shown);
        }
        return lines;
    }

    QFont m_font;
    double m_column = 0.0;
};

// Each row is laid out once and checked three ways: the text of its lines, the place of each line,
// and the metrics recomputed from those lines. In 12 columns "see /usr/" takes 9 and "local/"
// would make 15, so the line ends after "/usr/". "local/lib/" takes 10, "libfoo.so" takes 9, and "
// now" would make 13.
TEST_F(Path_paragraph, paths_wrap_only_after_their_separators)
{
    const struct {
        const char16_t* text;
        // Paths given by the caller. "src/app/main.cpp" needs this, since its row has detection
        // switched off.
        QList<QString> listed;
        bool detect;
        int width;
        // Counted in columns and applied to the first line alone. With 4 of 12 columns gone, "see
        // " reaches column 8 and "/usr/" would end at 13, so "see" stands by itself and the path
        // starts on the next line with the full width.
        int indent;
        std::vector<QString> expected;
    } cases[] = {
        { u"see /usr/local/lib/libfoo.so now", {}, true, 12, 0,
            { u"see /usr/"_s, u"local/lib/"_s, u"libfoo.so"_s, u"now"_s } },
        { u"see /usr/local/lib/libfoo.so now", {}, true, 12, 4,
            { u"see"_s, u"/usr/local/"_s, u"lib/"_s, u"libfoo.so"_s, u"now"_s } },
        // The space in a directory name is no break; without spans the text breaks there.
        { u"at D:\\Program Files\\App\\x.exe", {}, true, 18, 0,
            { u"at"_s, u"D:\\Program Files\\"_s, u"App\\x.exe"_s } },
        { u"at D:\\Program Files\\App\\x.exe", {}, false, 18, 0,
            { u"at D:\\Program"_s, u"Files\\App\\x.exe"_s } },
        { u"edit src/app/main.cpp", { u"src/app/main.cpp"_s }, false, 10, 0,
            { u"edit src/"_s, u"app/"_s, u"main.cpp"_s } },
        // A root never ends a line on its own.
        { u"see /usr/lib", {}, true, 6, 0, { u"see"_s, u"/usr/"_s, u"lib"_s } },
        { u"go D:\\ab\\cd", {}, true, 6, 0, { u"go"_s, u"D:\\ab\\"_s, u"cd"_s } },
        { u"x \\\\?\\UNC\\srv\\share\\d", {}, true, 12, 0,
            { u"x"_s, u"\\\\?\\UNC\\srv\\"_s, u"share\\d"_s } },
        { u"open file:///tmp/x now", {}, true, 12, 0,
            { u"open"_s, u"file:///tmp/"_s, u"x now"_s } },
        // A component wider than the line breaks at an ordinary opportunity inside it...
        { u"/aaaa-bbbb-cccc/d", {}, true, 8, 0, { u"/aaaa-"_s, u"bbbb-"_s, u"cccc/d"_s } },
        // ...or else at any grapheme.
        { u"/aaaaaaaaaaaaaaaaaaaa/b", {}, true, 8, 0,
            { u"/aaaaaaa"_s, u"aaaaaaaa"_s, u"aaaaa/b"_s } },
        { u"short /a/b", {}, true, 40, 0, { u"short /a/b"_s } },
    };
    for (const auto& c : cases) {
        const QString text = QString::fromUtf16(c.text);
        SCOPED_TRACE(text.toStdString() + " in " + std::to_string(c.width) + " columns");
        const QList<path_span_t> spans =
            find_path_spans(text, c.listed, Path_syntax::AUTOMATIC, c.detect);
        QTextLayout layout(text, m_font);
        // An exact multiple of the column, while columns() adds half a column to the limit. That
        // half absorbs rounding, so indent plus text that fills the width exactly still fits.
        const double indent = c.indent * m_column;
        const path_paragraph_metrics_t metrics =
            layout_path_paragraph(layout, text, columns(c.width), spans, indent);
        const std::vector<QString> lines = lines_of(layout, text);
        EXPECT_EQ(lines, c.expected);

        // Width and height are summed up again from the lines themselves, so the returned metrics
        // are compared with what the layout really holds.
        double width = 0.0;
        double y = 0.0;
        for (int i = 0; i < layout.lineCount(); ++i) {
            const QTextLine line = layout.lineAt(i);
            const double x = i == 0 ? indent : 0.0;
            EXPECT_DOUBLE_EQ(line.position().x(), x) << "line " << i;
            EXPECT_DOUBLE_EQ(line.position().y(), y) << "line " << i;
            // The indent counts against the width, so on the first line indent and text together
            // must stay within it.
            EXPECT_LE(x + line.naturalTextWidth(), columns(c.width)) << "line " << i;
            y += line.height();
            width = std::max(width, x + line.naturalTextWidth());
        }
        EXPECT_DOUBLE_EQ(metrics.height, y);
        EXPECT_DOUBLE_EQ(metrics.width, width);
        // The natural width is that of the unwrapped text, however many lines it was broken into.
        // These texts take one column per UTF-16 unit: "see /usr/local/lib/libfoo.so now" has 32,
        // so with an indent of 4 the result is 36 columns.
        EXPECT_NEAR(metrics.natural_width, indent + text.size() * m_column, 0.5);
    }
}

// A negative width turns wrapping off, which leaves U+2028 as the one place where this text
// breaks. The same layout object is then laid out again with a real width, so the second call has
// to replace the lines of the first.
TEST_F(Path_paragraph, negative_width_keeps_one_line_per_hard_break)
{
    const QString text = u"one /usr/local/lib\u2028two words here"_s;
    const QList<path_span_t> spans = find_path_spans(text, {}, Path_syntax::AUTOMATIC, true);
    QTextLayout layout(text, m_font);
    const path_paragraph_metrics_t metrics = layout_path_paragraph(layout, text, -1.0, spans, 0.0);
    ASSERT_EQ(layout.lineCount(), 2);
    // "one /usr/local/lib" fills positions 0 to 17 and the separator is 18, so the second line
    // starts at 19.
    EXPECT_EQ(layout.lineAt(1).textStart(), 19);
    EXPECT_DOUBLE_EQ(metrics.width, metrics.natural_width);
    // The natural width is that of the widest line, not of the whole text: 18 columns for the
    // first line against 14 for "two words here". The separator adds nothing.
    EXPECT_NEAR(metrics.natural_width, 18 * m_column, 0.5);
    EXPECT_DOUBLE_EQ(metrics.height, layout.lineAt(0).height() + layout.lineAt(1).height());
    EXPECT_DOUBLE_EQ(layout.lineAt(1).position().y(), layout.lineAt(0).height());

    // Wrapped, a hard break still ends its line and the lines after it are not indented.
    const path_paragraph_metrics_t wrapped =
        layout_path_paragraph(layout, text, columns(14), spans, 2 * m_column);
    // With the indent of 2, "one /usr/" reaches column 11 and "local/" would end at 17, past 14.
    // "two words here" is exactly 14 columns wide and fits. The separator remains visible because
    // lines_of() trims nothing but spaces.
    EXPECT_EQ(lines_of(layout, text),
        (std::vector<QString> { u"one /usr/"_s, u"local/lib\u2028"_s, u"two words here"_s }));
    // The indent belongs to the first line, which is also the widest one, so the natural width
    // grows from 18 to 20 columns.
    EXPECT_DOUBLE_EQ(wrapped.natural_width, 2 * m_column + metrics.natural_width);
    EXPECT_DOUBLE_EQ(layout.lineAt(1).position().x(), 0.0);
}

TEST_F(Path_paragraph, an_overlong_component_breaks_only_between_graphemes)
{
    // Twelve times "e" with a combining accent, between "/" and "/x": 27 UTF-16 units but 15
    // graphemes. The middle component is far wider than 4 columns and has to be cut somewhere
    // inside.
    QString text = u"/"_s;
    for (int i = 0; i < 12; ++i)
        text += u"e\u0301"_s;
    text += u"/x"_s;
    QTextLayout layout(text, m_font);
    const path_paragraph_metrics_t metrics = layout_path_paragraph(
        layout, text, columns(4), find_path_spans(text, {}, Path_syntax::AUTOMATIC, true), 0.0);
    ASSERT_GT(layout.lineCount(), 1);
    // Each line must start where the one before it ended, so no character is lost or shown twice
    // at a forced break.
    int covered = 0;
    for (int i = 0; i < layout.lineCount(); ++i) {
        const QTextLine line = layout.lineAt(i);
        EXPECT_EQ(line.textStart(), covered);
        // A line that started with the accent would have been cut between a letter and its mark.
        EXPECT_NE(text[line.textStart()], u'\u0301') << "line " << i;
        covered += line.textLength();
    }
    EXPECT_EQ(covered, text.size());
    // The root stays with what follows it.
    EXPECT_GT(layout.lineAt(0).textLength(), 1);
    EXPECT_LE(metrics.width, columns(4));
}

TEST_F(Path_paragraph, empty_text_and_zero_width_still_lay_out)
{
    // Empty text has no width even though 100 pixels are on offer.
    QTextLayout empty(QString(), m_font);
    const path_paragraph_metrics_t none = layout_path_paragraph(empty, QString(), 100.0, {}, 0.0);
    EXPECT_EQ(none.width, 0.0);
    EXPECT_EQ(none.natural_width, 0.0);

    // Nothing fits into a width of zero, yet each line must take at least one character. Otherwise
    // the layout would make no progress, or would drop part of the text.
    const QString text = u"/ab/cd"_s;
    QTextLayout layout(text, m_font);
    const path_paragraph_metrics_t metrics = layout_path_paragraph(
        layout, text, 0.0, find_path_spans(text, {}, Path_syntax::AUTOMATIC, true), 0.0);
    int covered = 0;
    for (int i = 0; i < layout.lineCount(); ++i) {
        EXPECT_EQ(layout.lineAt(i).textStart(), covered);
        EXPECT_GT(layout.lineAt(i).textLength(), 0);
        covered += layout.lineAt(i).textLength();
    }
    EXPECT_EQ(covered, text.size());
    EXPECT_GT(metrics.height, 0.0);
}

} // namespace

namespace {

// Alignment shifts the text within its line but must not alter where the lines break, so the three
// rows share one list of expected lines.
TEST_F(Path_paragraph, every_wrapped_line_keeps_the_alignment)
{
    const QString text = u"see /usr/local/lib/libfoo.so now"_s;
    const std::vector<QString> expected { u"see /usr/"_s, u"local/lib/"_s, u"libfoo.so"_s,
        u"now"_s };
    const double width = columns(12);
    const struct {
        Qt::Alignment alignment;
        const char* name;
    } cases[] = {
        { Qt::AlignLeft, "left" },
        { Qt::AlignRight, "right" },
        { Qt::AlignHCenter, "centre" },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        QTextLayout layout(text, m_font);
        // The option has to be on the layout before the paragraph is laid out, since the lines
        // take their alignment from it.
        layout.setTextOption(QTextOption(c.alignment));
        (void)layout_path_paragraph(
            layout, text, width, find_path_spans(text, {}, Path_syntax::AUTOMATIC, true), 0.0);
        EXPECT_EQ(lines_of(layout, text), expected);
        for (int i = 0; i < layout.lineCount(); ++i) {
            const QTextLine line = layout.lineAt(i);
            const QRectF ink = line.naturalTextRect();
            // The slack is the full width minus the text. "see /usr/" takes 9 of 12.5 columns and
            // leaves 3.5, so right alignment starts it at 3.5 columns and centring at 1.75.
            double start = line.x();
            if (c.alignment == Qt::AlignRight)
                start += width - line.naturalTextWidth();
            else if (c.alignment == Qt::AlignHCenter)
                start += (width - line.naturalTextWidth()) / 2;
            EXPECT_NEAR(ink.left(), start, 0.5) << "line " << i;
        }
    }
}

} // namespace
