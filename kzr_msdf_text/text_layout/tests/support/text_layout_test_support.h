#pragma once

// What the item and document tests share: the shipped monospace face, so that widths count in
// columns, the lines of a laid-out paragraph, and waiting on the event loop for a condition.

#include "kzr_fonts/shipped_fonts.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QFont>
#include <QFontMetricsF>
#include <QString>
#include <QTextLayout>
#include <QTimer>

#include <chrono>
#include <ostream>
#include <vector>

// Readable strings in failure messages; found through QString's namespace.
inline void PrintTo(const QString& text, std::ostream* out)
{
    *out << '"' << text.toStdString() << '"';
}

namespace kzr::text_layout::testing {

struct Monospace {
    QFont font;
    double column = 0.0;

    // A width holding exactly this many columns, with room to spare below one more.
    [[nodiscard]] double columns(int count) const { return count * column + column / 2; }

    // The height of one line as text items lay it out, in design metrics.
    [[nodiscard]] double line_height() const
    {
        QTextLayout layout(QStringLiteral("x"), font);
        QTextOption option;
        option.setUseDesignMetrics(true);
        layout.setTextOption(option);
        layout.beginLayout();
        QTextLine line = layout.createLine();
        line.setNumColumns(1);
        layout.endLayout();
        return line.height();
    }
};

// Empty family when the face could not be registered.
inline Monospace monospace_font()
{
    const kzr_fonts::Registered_font registered =
        kzr_fonts::register_shipped_font(kzr_fonts::Shipped_font::UBUNTU_SANS_MONO_DERIVATIVE);
    Monospace mono;
    if (!registered.error.isEmpty())
        return mono;
    mono.font = QFont(registered.family);
    mono.font.setPixelSize(16);
    mono.column = QFontMetricsF(mono.font).horizontalAdvance(u'x');
    return mono;
}

// Each line's text without the spaces it ends with.
inline std::vector<QString> lines_of(const QTextLayout& layout, const QString& text)
{
    std::vector<QString> lines;
    for (int i = 0; i < layout.lineCount(); ++i) {
        const QTextLine line = layout.lineAt(i);
        QString shown = text.mid(line.textStart(), line.textLength());
        while (shown.endsWith(u' ') || shown.endsWith(u'\u2029') || shown.endsWith(u'\u2028'))
            shown.chop(1);
        lines.push_back(shown);
    }
    return lines;
}

// Runs the event loop until done() holds; false once a generous bound passes.
template <typename Condition> [[nodiscard]] bool run_until(const Condition& done)
{
    const QDeadlineTimer bound(std::chrono::seconds(30));
    while (!done()) {
        if (bound.hasExpired())
            return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents, 20);
    }
    return true;
}

// Runs the event loop until everything posted so far with a zero delay has run: a zero-delay
// timer started now fires after those started before it.
[[nodiscard]] inline bool run_posted_work()
{
    bool reached = false;
    QTimer::singleShot(0, [&reached] { reached = true; });
    return run_until([&reached] { return reached; });
}

} // namespace kzr::text_layout::testing
