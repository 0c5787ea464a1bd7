#pragma once

// Paths in a text, and a paragraph layout in which a path breaks only after its separators while
// the rest of the text breaks at ordinary line-break opportunities.

#include <QList>
#include <QString>
#include <QStringView>

#include <cstdint>

class QTextLayout;

namespace kzr::text_layout {

enum class Path_syntax : std::int32_t {
    NATIVE = 0,
    WINDOWS = 1,
    POSIX = 2,
    // Decided per path from its shape.
    AUTOMATIC = 3,
};

// One path in a text, in UTF-16 units.
struct path_span_t {
    std::int32_t start = 0;
    std::int32_t length = 0;
    Path_syntax syntax = Path_syntax::POSIX;

    friend bool operator==(const path_span_t&, const path_span_t&) = default;
};

struct path_paragraph_metrics_t {
    // The widest laid-out line: its x position plus its natural text width.
    double width = 0.0;
    // The sum of the heights of all lines.
    double height = 0.0;
    // The widest line when the paragraph is not wrapped at all.
    double natural_width = 0.0;
};

// NATIVE gives POSIX here; AUTOMATIC looks at a drive letter or a leading double backslash.
[[nodiscard]] Path_syntax resolve_path_syntax(Path_syntax syntax, QStringView text);

// The spans of the listed paths and, when detect is true, of the paths found by their shape;
// sorted by start, overlapping spans merged.
[[nodiscard]] QList<path_span_t> find_path_spans(
    const QString& text, const QList<QString>& listed, Path_syntax syntax, bool detect);

// Lays out the one paragraph the layout holds (its text is text) and leaves its lines positioned.
// A negative available width means no wrapping; spans are relative to text.
[[nodiscard]] path_paragraph_metrics_t layout_path_paragraph(QTextLayout& layout,
    const QString& text, double available_width, const QList<path_span_t>& spans,
    double first_line_indent);

} // namespace kzr::text_layout
