/*
 * Finds file paths in a text and breaks its lines so that a path splits after a separator where it
 * can. find_path_spans collects the paths the caller lists and, on request, those recognised by
 * their form, as sorted spans that do not overlap. layout_path_paragraph turns the spans into two
 * lists of allowed breaks, a strict one that respects paths and a plain one to fall back on. It
 * goes through the text up to three times: unwrapped to measure it, then to choose a column count
 * for each line, then to place the lines.
 */
#include "kzr_msdf_text/text_layout/path_text_layout.h"

#include <QDir>
#include <QPointF>
#include <QTextBoundaryFinder>
#include <QTextLayout>
#include <QTextOption>

#include <algorithm>
#include <limits>
#include <optional>
#include <vector>

namespace kzr::text_layout {

namespace {

// With NoWrap, a line of this many columns runs to the next hard line break.
constexpr int max_columns = std::numeric_limits<int>::max();

bool is_ascii_letter(QChar c)
{
    const char16_t u = c.unicode();
    return (u >= u'a' && u <= u'z') || (u >= u'A' && u <= u'Z');
}

// Includes the no-break space, unlike may_end_line_as_space: it separates words when looking for
// paths, but a line must not end with it.
bool is_whitespace(QChar c)
{
    const char16_t u = c.unicode();
    return (u >= 0x09 && u <= 0x0D) || u == 0x20 || u == 0x85 || u == 0xA0 || c.isSpace();
}

// Characters that a path may follow directly. In "PATH=/usr/bin:/bin" the equals sign admits the
// first path and the colon the second.
bool is_opening_neighbour(QChar c)
{
    switch (c.unicode()) {
    case u'"':
    case u'\'':
    case u'`':
    case u'(':
    case u'[':
    case u'{':
    case u'=':
    case u':':
        return true;
    default:
        return false;
    }
}

bool is_quote(QChar c)
{
    return c == u'"' || c == u'\'' || c == u'`';
}

bool is_stopper(QChar c)
{
    return is_quote(c) || c == u'<' || c == u'>' || c == u'|';
}

bool is_trailing_punctuation(QChar c)
{
    switch (c.unicode()) {
    case u'.':
    case u',':
    case u';':
    case u':':
    case u'!':
    case u'?':
    case u')':
    case u']':
    case u'}':
    case u' ':
    case u'\t':
        return true;
    default:
        return false;
    }
}

// A backslash separates only under WINDOWS; under POSIX it is an ordinary character of a name. The
// syntax has to be resolved before, since AUTOMATIC would count as not Windows.
bool is_separator(QChar c, Path_syntax syntax)
{
    return c == u'/' || (syntax == Path_syntax::WINDOWS && c == u'\\');
}

bool starts_with_file_scheme(QStringView rest)
{
    return rest.startsWith(u"file://", Qt::CaseInsensitive);
}

bool starts_with_drive(QStringView rest)
{
    return rest.size() >= 2 && is_ascii_letter(rest[0]) && rest[1] == u':';
}

// A drive needs a slash or backslash after its colon to count, so "C:" or "a:b" alone does not
// start a path.
bool looks_like_path_start(QStringView text, qsizetype i)
{
    const QStringView rest = text.sliced(i);
    if (rest.size() >= 3 && starts_with_drive(rest) && (rest[2] == u'/' || rest[2] == u'\\'))
        return true;
    return rest.startsWith(u"\\\\") || rest.startsWith(u'/') || rest.startsWith(u"./")
        || rest.startsWith(u"../") || starts_with_file_scheme(rest);
}

// Spans exclude their end, so two that only touch, such as 0 to 5 and 5 to 9, do not overlap.
bool overlaps(const QList<path_span_t>& spans, qsizetype start, qsizetype end)
{
    return std::any_of(spans.begin(), spans.end(), [&](const path_span_t& span) {
        return span.start < end && start < qsizetype(span.start) + span.length;
    });
}

void add_listed_spans(const QString& text, const QList<QString>& listed, Path_syntax syntax,
    QList<path_span_t>& spans)
{
    for (const QString& path : listed) {
        if (path.isEmpty())
            continue;
        const Path_syntax path_syntax = resolve_path_syntax(syntax, path);
        QString normal = path;
        if (path_syntax == Path_syntax::WINDOWS)
            normal.replace(u'\\', u'/');
        normal = QDir::cleanPath(normal);
        // The text may spell a listed path differently from the list. Under WINDOWS, "C:\a\..\b"
        // is searched for as given, as "C:/b" and as "C:\b". Duplicates are dropped, or the same
        // hits would be added twice.
        QList<QString> forms { path, normal };
        if (path_syntax == Path_syntax::WINDOWS)
            forms.append(QString(normal).replace(u'/', u'\\'));
        forms.removeDuplicates();
        for (const QString& form : std::as_const(forms)) {
            if (form.isEmpty())
                continue;
            qsizetype from = 0;
            for (;;) {
                const qsizetype hit = text.indexOf(form, from, Qt::CaseSensitive);
                if (hit < 0)
                    break;
                spans.append({ std::int32_t(hit), std::int32_t(form.size()), path_syntax });
                // The search goes on behind the hit, so hits of one spelling never overlap. Those
                // of different spellings or paths can, which merged sorts out later.
                from = hit + form.size();
            }
        }
    }
}

// The end of an unquoted candidate starting at i, before trimming.
qsizetype unquoted_end(QStringView text, qsizetype i, Path_syntax syntax)
{
    const qsizetype n = text.size();
    const QStringView rest = text.sliced(i);
    const bool file_scheme = starts_with_file_scheme(rest);

    // Only a drive's colon belongs to a path; anything else ends it (as in PATH lists).
    std::optional<qsizetype> drive_at;
    if (rest.startsWith(u"\\\\?\\") || rest.startsWith(u"\\\\.\\")) {
        // In "\\?\C:\a" the drive follows the four characters of the prefix, so the colon allowed
        // is the one at i + 5.
        drive_at = i + 4;
    } else if (file_scheme) {
        const qsizetype slash = text.indexOf(u'/', i + 7);
        if (slash >= 0) {
            qsizetype k = slash;
            while (k < n && text[k] == u'/')
                ++k;
            drive_at = k;
        }
    } else {
        drive_at = i;
    }
    qsizetype allowed_colon = -1;
    if (drive_at && *drive_at < n && starts_with_drive(text.sliced(*drive_at)))
        allowed_colon = *drive_at + 1;
    const qsizetype scheme_colon = file_scheme ? i + 4 : -1;

    qsizetype first_space = -1;
    qsizetype last_separator = i;
    qsizetype j = i + 1;
    for (; j < n; ++j) {
        const QChar c = text[j];
        // A new path start after whitespace ends this one, so "/a /b" gives two paths and not one
        // with a space in it.
        if (is_whitespace(text[j - 1]) && looks_like_path_start(text, j))
            break;
        if (c.unicode() < 0x20 || is_stopper(c))
            break;
        if (c == u':' && j != allowed_colon && j != scheme_colon)
            break;
        if (first_space < 0 && is_whitespace(c))
            first_space = j;
        if (is_separator(c, syntax))
            last_separator = j;
    }
    qsizetype end = j;

    // Spaces may sit in directory names; the last component ends at its first space.
    if (first_space >= 0) {
        // Spaces before the last separator are kept, and the search for the end starts behind both
        // the first space and that separator's component start. In "/my docs/a b" the first space
        // is at 3 and the last separator at 8, so the scan starts at 9 and ends the path at 10:
        // "/my docs/a".
        const qsizetype tail = std::max(first_space, last_separator + 1);
        for (qsizetype k = tail; k < end; ++k) {
            if (is_whitespace(text[k])) {
                end = k;
                break;
            }
        }
    }

    // Trailing punctuation belongs to the sentence, unless it closes a bracket the path opened.
    while (end > i && is_trailing_punctuation(text[end - 1])) {
        const QChar last = text[end - 1];
        QChar opening;
        if (last == u')')
            opening = u'(';
        else if (last == u']')
            opening = u'[';
        else if (last == u'}')
            opening = u'{';
        if (!opening.isNull()) {
            const QStringView candidate = text.sliced(i, end - i);
            // In "/a/b(1))." the full stop goes first. The outer bracket goes too, as one opening
            // bracket faces two closing ones; the next is balanced and stays, leaving "/a/b(1)".
            if (candidate.count(opening) >= candidate.count(last))
                break;
        }
        --end;
    }
    return end;
}

// Scans from left to right and takes a candidate only at the start of the text, after whitespace
// or after an opening neighbour, so the slash in "and/or" starts nothing. The spans already
// present take precedence: a candidate that overlaps one is dropped.
void add_detected_spans(const QString& text, QList<path_span_t>& spans)
{
    const qsizetype n = text.size();
    qsizetype i = 0;
    while (i < n) {
        if (i > 0 && !is_whitespace(text[i - 1]) && !is_opening_neighbour(text[i - 1])) {
            ++i;
            continue;
        }
        if (!looks_like_path_start(text, i)) {
            ++i;
            continue;
        }
        const QStringView rest = QStringView(text).sliced(i);
        // Each detected path gets its syntax from its own first characters, whatever syntax the
        // caller chose for the listed ones.
        const Path_syntax syntax = starts_with_drive(rest) || rest.startsWith(u"\\\\")
            ? Path_syntax::WINDOWS
            : Path_syntax::POSIX;
        qsizetype end = i;
        // Inside quotes the path runs to the matching quote, with its spaces and punctuation.
        // Without a closing quote it ends at a control character or at the end of the text.
        if (i > 0 && is_quote(text[i - 1])) {
            const QChar quote = text[i - 1];
            while (end < n && text[end] != quote && text[end].unicode() >= 0x20)
                ++end;
        } else {
            end = unquoted_end(text, i, syntax);
        }
        // A lone "/" is too short to count as a path.
        if (end - i < 2 || overlaps(spans, i, end)) {
            ++i;
            continue;
        }
        spans.append({ std::int32_t(i), std::int32_t(end - i), syntax });
        i = end;
    }
}

// Returns the spans in order and without overlaps, each overlapping group joined into one. Spans
// of 0 to 5 and 3 to 9 become 0 to 9 with the syntax of the first. At equal starts the longer one
// sorts first, so its syntax is the one kept.
QList<path_span_t> merged(QList<path_span_t> spans)
{
    std::sort(spans.begin(), spans.end(), [](const path_span_t& a, const path_span_t& b) {
        return a.start != b.start ? a.start < b.start : a.length > b.length;
    });
    QList<path_span_t> out;
    for (const path_span_t& span : std::as_const(spans)) {
        if (!out.isEmpty()) {
            path_span_t& kept = out.last();
            const std::int32_t kept_end = kept.start + kept.length;
            if (span.start < kept_end) {
                kept.length = std::max(kept_end, span.start + span.length) - kept.start;
                continue;
            }
        }
        out.append(span);
    }
    return out;
}

// Length of the root a path keeps on one line with its first component.
qsizetype root_prefix_length(QStringView s, Path_syntax syntax)
{
    const qsizetype n = s.size();
    const auto sep = [&](qsizetype k) { return k < n && is_separator(s[k], syntax); };
    qsizetype r = 0;
    if (starts_with_file_scheme(s)) {
        const qsizetype slash = s.indexOf(u'/', 7);
        r = slash < 0 ? n : slash + 1;
    } else if (syntax == Path_syntax::WINDOWS && n >= 4 && sep(0) && sep(1)
        && (s[2] == u'?' || s[2] == u'.') && sep(3)) {
        // The root of a device path reaches through "UNC\" or the drive when one follows the
        // prefix: 8 characters for "\\?\UNC\", 7 for "\\?\C:\" and otherwise 4.
        if (n >= 8 && s.sliced(4, 3).compare(u"UNC", Qt::CaseInsensitive) == 0 && sep(7))
            r = 8;
        else if (n >= 7 && is_ascii_letter(s[4]) && s[5] == u':' && sep(6))
            r = 7;
        else
            r = 4;
    } else if (syntax == Path_syntax::WINDOWS && n >= 3 && starts_with_drive(s) && sep(2)) {
        r = 3;
    } else if (sep(0)) {
        r = 1;
    } else {
        // A relative path has no root, so a line may end right after its first separator.
        return 0;
    }
    // Repeated separators join the root, which gives "\\server" a root of 2.
    while (r < n && sep(r))
        ++r;
    return r;
}

using Break_set = std::vector<bool>;

// One flag for each position from 0 to the text's size, where flag p stands for a boundary before
// character p. The extra entry is the end of the text.
Break_set boundary_set(QTextBoundaryFinder::BoundaryType type, const QString& text)
{
    Break_set set(std::size_t(text.size()) + 1, false);
    set[0] = true;
    QTextBoundaryFinder finder(type, text);
    for (qsizetype p = finder.toNextBoundary(); p >= 0; p = finder.toNextBoundary()) {
        if (p <= text.size())
            set[std::size_t(p)] = true;
    }
    return set;
}

// Hard line breaks are left out so that no opportunity moves past the end of its own line, and
// no-break spaces because they hold their neighbours together.
bool may_end_line_as_space(QChar c)
{
    const char16_t u = c.unicode();
    if (u == u'\n' || u == u'\r' || u == 0x2028 || u == 0x2029)
        return false;
    if (c.decompositionTag() == QChar::NoBreak)
        return false;
    return u == 0x09 || u == 0x0B || u == 0x0C || u == 0x20 || u == 0x85 || c.isSpace();
}

// Each opportunity moved to a grapheme boundary and past the spaces a line may end with, which
// is where a laid-out line really ends.
std::vector<int> break_list(const Break_set& set, const Break_set& graphemes, const QString& text)
{
    const int n = int(text.size());
    const auto next_grapheme = [&](int p) {
        while (p < n && !graphemes[std::size_t(p)])
            ++p;
        return p;
    };
    std::vector<int> list;
    for (int p = 0; p <= n; ++p) {
        if (!set[std::size_t(p)])
            continue;
        // In "/a/ b" the opportunity after the second slash, at 3, moves to 4, past the space.
        int q = next_grapheme(p);
        while (q < n && may_end_line_as_space(text[q]))
            q = next_grapheme(q + 1);
        list.push_back(q);
    }
    // Several opportunities can move to the same place, and the searches in the list need it
    // sorted and free of duplicates.
    std::sort(list.begin(), list.end());
    list.erase(std::unique(list.begin(), list.end()), list.end());
    return list;
}

int line_end(const QTextLine& line)
{
    return line.textStart() + line.textLength();
}

// The fewest columns whose line reaches h; the largest tried when none does.
int columns_reaching(QTextLine& line, int h)
{
    const int start = line.textStart();
    // A column can cover several characters, such as a letter with a combining mark, so the count
    // has to be searched for. The distance in characters is the first guess; it doubles until the
    // line reaches h, then bisection finds the smallest count that does.
    int high = std::max(h - start, 1);
    for (;;) {
        line.setNumColumns(high);
        if (line_end(line) >= h || high == max_columns)
            break;
        // Tests against half the maximum first, as doubling a larger value would overflow.
        high = high > max_columns / 2 ? max_columns : high * 2;
    }
    if (line_end(line) < h)
        return high;
    int low = 1;
    while (low < high) {
        const int mid = low + (high - low) / 2;
        line.setNumColumns(mid);
        if (line_end(line) >= h)
            high = mid;
        else
            low = mid + 1;
    }
    return high;
}

// The columns are those of the longest line that fits and ends on a listed break. first_position
// is the first break tried, set even when that one is too wide, and limits the fallback to the
// stretch before it.
struct fit_t {
    std::optional<int> columns;
    std::optional<int> first_position;
};

// Tries the breaks after the line's start in order, up to the limit, and remembers the last that
// fits. With breaks at 5, 9 and 14 where only 14 is too wide, the result is the column count for
// 9.
fit_t fit_line(QTextLine& line, const std::vector<int>& list, int limit, double line_width)
{
    fit_t fit;
    auto it = std::upper_bound(list.begin(), list.end(), line.textStart());
    while (it != list.end() && *it <= limit) {
        const int h = *it;
        if (!fit.first_position)
            fit.first_position = h;
        const int g = columns_reaching(line, h);
        // The search leaves the line at the last count it tried, which need not be the one it
        // returned.
        line.setNumColumns(g);
        const int end = line_end(line);
        if (end == h) {
            if (line.naturalTextWidth() > line_width)
                break;
            fit.columns = g;
            ++it;
        } else if (end > h) {
            // The line cannot end exactly at h, so the search resumes at the first break it can
            // still reach.
            it = std::lower_bound(it, list.end(), end);
        } else {
            // The line ends before h however many columns it gets, as at a hard break, so later
            // breaks are out of reach as well.
            break;
        }
    }
    return fit;
}

std::optional<int> first_after(const std::vector<int>& list, int position)
{
    const auto it = std::upper_bound(list.begin(), list.end(), position);
    if (it == list.end())
        return std::nullopt;
    return *it;
}

} // namespace

// Returns WINDOWS or POSIX only, which is what is_separator needs. AUTOMATIC goes by the text: a
// drive letter with a colon or two leading backslashes mean WINDOWS.
Path_syntax resolve_path_syntax(Path_syntax syntax, QStringView text)
{
    switch (syntax) {
    case Path_syntax::NATIVE:
        return Path_syntax::POSIX;
    case Path_syntax::WINDOWS:
    case Path_syntax::POSIX:
        return syntax;
    case Path_syntax::AUTOMATIC:
        break;
    }
    return starts_with_drive(text) || text.startsWith(u"\\\\") ? Path_syntax::WINDOWS
                                                               : Path_syntax::POSIX;
}

QList<path_span_t> find_path_spans(
    const QString& text, const QList<QString>& listed, Path_syntax syntax, bool detect)
{
    QList<path_span_t> spans;
    // Listed paths go in before the detection, which leaves out whatever overlaps them.
    add_listed_spans(text, listed, syntax, spans);
    if (detect)
        add_detected_spans(text, spans);
    return merged(std::move(spans));
}

// The text must be the one the layout holds, since the spans, the breaks and the line positions
// all index it. A negative width returns after the first pass, with the unwrapped lines left in
// the layout.
path_paragraph_metrics_t layout_path_paragraph(QTextLayout& layout, const QString& text,
    double available_width, const QList<path_span_t>& spans, double first_line_indent)
{
    const int n = int(text.size());
    const auto line_x = [&](const QTextLine& line) {
        // The indent applies only to the line at the start of the text, not to one that follows a
        // hard break.
        return line.textStart() == 0 ? first_line_indent : 0.0;
    };

    QTextOption option = layout.textOption();
    option.setWrapMode(QTextOption::NoWrap);
    layout.setTextOption(option);
    layout.clearLayout();
    layout.beginLayout();
    double natural_width = 0.0;
    double height = 0.0;
    for (QTextLine line = layout.createLine(); line.isValid(); line = layout.createLine()) {
        line.setNumColumns(max_columns);
        const double x = line_x(line);
        line.setPosition(QPointF(x, height));
        height += line.height();
        natural_width = std::max(natural_width, x + line.naturalTextWidth());
    }
    layout.endLayout();
    if (available_width < 0.0)
        return { natural_width, height, natural_width };

    const Break_set line_breaks = boundary_set(QTextBoundaryFinder::Line, text);
    const Break_set graphemes = boundary_set(QTextBoundaryFinder::Grapheme, text);
    // Both sets start from the Unicode line breaks. path_breaks loses those inside a path and
    // gains the ones after its separators, while plain_breaks loses only those within and right
    // after the root.
    Break_set path_breaks = line_breaks;
    Break_set plain_breaks = line_breaks;
    for (const path_span_t& span : spans) {
        const int start = std::clamp(int(span.start), 0, n);
        // Adds in 64 bits, so a long span cannot overflow before it is clamped to the text.
        const int end = int(std::clamp(qint64(span.start) + span.length, qint64(start), qint64(n)));
        for (int p = start + 1; p < end; ++p)
            path_breaks[std::size_t(p)] = false;
        const QStringView s = QStringView(text).sliced(start, end - start);
        const Path_syntax syntax = resolve_path_syntax(span.syntax, s);
        const int root = int(root_prefix_length(s, syntax));
        // A line may end after a separator, but never with the root: a lone "/" or "D:\" at a
        // line's end reads as no path at all. The Unicode rules keep a slash with the word
        // before it even across a space, so a path after a space may start a line of its own.
        for (int p = start + 1; p <= std::min(start + root, n); ++p)
            plain_breaks[std::size_t(p)] = false;
        if (start > 0 && may_end_line_as_space(text[start - 1]))
            path_breaks[std::size_t(start)] = true;
        // Leaves out the position right after the root. In "see /usr/share/doc" the path starts at
        // 4 with a root of 1, so the loop begins at 6 and allows breaks at 9 and 15, after "/usr/"
        // and "share/".
        const int first = root > 0 ? start + root + 1 : start + 1;
        for (int p = first; p < end; ++p) {
            // In a run of separators only the position after the last one is a break.
            if (is_separator(text[p - 1], syntax) && !is_separator(text[p], syntax))
                path_breaks[std::size_t(p)] = true;
        }
    }
    const std::vector<int> path_list = break_list(path_breaks, graphemes, text);
    const std::vector<int> plain_list = break_list(plain_breaks, graphemes, text);

    // Lets a line end at any character, so that a column count can put its end on a chosen break
    // instead of where Qt's word rules would.
    option.setWrapMode(QTextOption::WrapAnywhere);
    layout.setTextOption(option);
    layout.clearLayout();
    layout.beginLayout();
    std::vector<int> chosen_columns;
    for (QTextLine line = layout.createLine(); line.isValid(); line = layout.createLine()) {
        const double line_width = std::max(available_width - line_x(line), 0.0);
        // Filling the width first shows how far the line can reach. If not even the first break of
        // either list lies within that, the search is skipped and the line is cut where the width
        // ends.
        line.setLineWidth(line_width);
        int columns = 0;
        const int start = line.textStart();
        const std::optional<int> first_path = first_after(path_list, start);
        const std::optional<int> first_plain = first_after(plain_list, start);
        const int end = line_end(line);
        if (n > 0 && ((first_path && end >= *first_path) || (first_plain && end >= *first_plain))) {
            const fit_t on_path = fit_line(line, path_list, n, line_width);
            if (on_path.columns) {
                columns = *on_path.columns;
            } else {
                // Reached when not even the first path break fits. The plain breaks up to that
                // position may then split a path component, for instance at a hyphen.
                const fit_t plain =
                    fit_line(line, plain_list, on_path.first_position.value_or(n), line_width);
                if (plain.columns)
                    columns = *plain.columns;
            }
            // The trials have left the line at some other length, and the next line starts where
            // this one ends, so its final extent must be set again.
            if (columns > 0)
                line.setNumColumns(columns);
            else
                line.setLineWidth(line_width);
        }
        // A count of 0 records that the line is broken by its width alone.
        chosen_columns.push_back(columns);
    }
    layout.endLayout();

    layout.clearLayout();
    layout.beginLayout();
    double width = 0.0;
    height = 0.0;
    std::size_t index = 0;
    for (QTextLine line = layout.createLine(); line.isValid();
        line = layout.createLine(), ++index) {
        const double x = line_x(line);
        // Lines come in the same order as in the pass before, so the index pairs each with its
        // count. A line beyond the recorded ones would be broken by width.
        const int columns = index < chosen_columns.size() ? chosen_columns[index] : 0;
        const double line_width = std::max(available_width - x, 0.0);
        if (columns > 0) {
            // A line set by its columns alone is as wide as Qt allows and so ignores the
            // alignment; given the line's width it aligns, unless that would break it elsewhere.
            line.setNumColumns(columns);
            const int end = line_end(line);
            line.setNumColumns(columns, line_width);
            if (line_end(line) != end)
                line.setNumColumns(columns);
        } else {
            line.setLineWidth(line_width);
        }
        line.setPosition(QPointF(x, height));
        height += line.height();
        width = std::max(width, x + line.naturalTextWidth());
    }
    layout.endLayout();
    // The first width is that of the widest wrapped line, the last that of the widest line without
    // wrapping; both include the indent of the first line.
    return { width, height, natural_width };
}

} // namespace kzr::text_layout
