/*
 * Lays out text that may contain paths, one QTextLayout per paragraph, and paints it as a scene
 * graph text node. Setters store a value and schedule work; updatePolish() then finds the path
 * spans, lays out each paragraph and publishes the sizes and baseline. updatePaintNode() later
 * draws the layouts kept in m_paragraphs, so a change that affects them has to go through
 * invalidate_layout(), while a new colour needs only a repaint.
 */
#include "kzr_msdf_text/text_layout/kzr_path_text.h"

#include <QQuickWindow>
#include <QSGTextNode>
#include <QTextLayout>
#include <QTextOption>

#include <algorithm>
#include <cmath>

namespace {

using kzr::text_layout::path_span_t;

bool ends_paragraph(QChar c)
{
    const char16_t u = c.unicode();
    return u == u'\n' || u == u'\r' || u == 0x2028 || u == 0x2029;
}

// The range leaves out the character that ends the paragraph.
struct Paragraph_range {
    qsizetype start = 0;
    qsizetype length = 0;
};

// "\r\n" counts as one break, and a break at the end opens an empty last paragraph: "a\r\nb\n"
// gives {0, 1}, {3, 1} and {5, 0}. Empty text has no paragraphs.
std::vector<Paragraph_range> paragraph_ranges(const QString& text)
{
    std::vector<Paragraph_range> ranges;
    if (text.isEmpty())
        return ranges;
    qsizetype start = 0;
    for (qsizetype i = 0; i < text.size(); ++i) {
        if (!ends_paragraph(text[i]))
            continue;
        ranges.push_back({ start, i - start });
        if (text[i] == u'\r' && i + 1 < text.size() && text[i + 1] == u'\n')
            ++i;
        start = i + 1;
    }
    ranges.push_back({ start, text.size() - start });
    return ranges;
}

// The spans that meet the paragraph, cut to it and made relative to its start.
QList<path_span_t> spans_in(const QList<path_span_t>& spans, const Paragraph_range& paragraph)
{
    QList<path_span_t> inside;
    const qsizetype end = paragraph.start + paragraph.length;
    for (const path_span_t& span : spans) {
        const qsizetype span_start = std::max<qsizetype>(span.start, paragraph.start);
        // A span from 1 to 5 and a paragraph from 3 to 7 meet in 3 to 5, which becomes start 0,
        // length 2. The start is widened before the addition so that the sum is made in qsizetype.
        const qsizetype span_end = std::min<qsizetype>(qsizetype(span.start) + span.length, end);
        if (span_start < span_end)
            inside.append({ std::int32_t(span_start - paragraph.start),
                std::int32_t(span_end - span_start), span.syntax });
    }
    return inside;
}

} // namespace

KZR_Path_text::KZR_Path_text(QQuickItem* parent)
    : QQuickItem(parent)
{
    // Without this flag the scene graph never calls updatePaintNode().
    setFlag(ItemHasContents);
}

KZR_Path_text::~KZR_Path_text() = default;

void KZR_Path_text::set_text(const QString& text)
{
    if (text == m_text)
        return;
    m_text = text;
    invalidate_layout();
    Q_EMIT text_changed();
}

void KZR_Path_text::set_paths(const QList<QString>& paths)
{
    if (paths == m_paths)
        return;
    m_paths = paths;
    invalidate_layout();
    Q_EMIT paths_changed();
}

void KZR_Path_text::set_path_syntax(Path_syntax syntax)
{
    if (syntax == m_path_syntax)
        return;
    m_path_syntax = syntax;
    invalidate_layout();
    Q_EMIT path_syntax_changed();
}

void KZR_Path_text::set_detect_paths(bool detect)
{
    if (detect == m_detect_paths)
        return;
    m_detect_paths = detect;
    invalidate_layout();
    Q_EMIT detect_paths_changed();
}

void KZR_Path_text::set_wrap(bool wrap)
{
    if (wrap == m_wrap)
        return;
    m_wrap = wrap;
    invalidate_layout();
    Q_EMIT wrap_changed();
}

void KZR_Path_text::set_font(const QFont& font)
{
    if (font == m_font)
        return;
    m_font = font;
    invalidate_layout();
    Q_EMIT font_changed();
}

void KZR_Path_text::set_color(const QColor& color)
{
    if (color == m_color)
        return;
    m_color = color;
    // Colour is not layout.
    update();
    Q_EMIT color_changed();
}

void KZR_Path_text::set_horizontal_alignment(Qt::Alignment alignment)
{
    if (alignment == m_horizontal_alignment)
        return;
    m_horizontal_alignment = alignment;
    invalidate_layout();
    Q_EMIT horizontal_alignment_changed();
}

void KZR_Path_text::invalidate_layout()
{
    // polish() leads to updatePolish() before the next frame, and update() to updatePaintNode().
    // Both are needed, or the new layouts would not reach the node.
    polish();
    update();
}

double KZR_Path_text::available_width() const
{
    // -1 stands for no limit. An item without an explicit width must not wrap at its implicit
    // width, which itself comes from the layout.
    return m_wrap && widthValid() ? width() : -1.0;
}

void KZR_Path_text::geometryChange(const QRectF& new_geometry, const QRectF& old_geometry)
{
    QQuickItem::geometryChange(new_geometry, old_geometry);
    // A width that follows the implicit width leaves the layout unwrapped, so it needs no new one.
    if (m_wrap && new_geometry.width() != old_geometry.width()
        && available_width() != m_laid_out_width)
        invalidate_layout();
}

void KZR_Path_text::updatePolish()
{
    // The search covers the whole text, so its spans count from the start of the text and
    // spans_in() has to shift them for each paragraph.
    const QList<path_span_t> spans = kzr::text_layout::find_path_spans(
        m_text, m_paths, kzr::text_layout::Path_syntax(m_path_syntax), m_detect_paths);
    const double available = available_width();
    // Stored before setImplicitSize() below, which can change the width and so call
    // geometryChange(), where this value is compared.
    m_laid_out_width = available;
    const double old_width = m_content_width;
    const double old_height = m_content_height;
    m_content_width = 0.0;
    m_content_height = 0.0;
    m_paragraphs.clear();

    const bool design_metrics = QQuickWindow::textRenderType() != QQuickWindow::NativeTextRendering;
    double natural_width = 0.0;
    for (const Paragraph_range& range : paragraph_ranges(m_text)) {
        const QString paragraph = m_text.sliced(range.start, range.length);
        auto layout = std::make_unique<QTextLayout>(paragraph, m_font, nullptr);
        QTextOption option(m_horizontal_alignment);
        option.setUseDesignMetrics(design_metrics);
        layout->setTextOption(option);
        // Keeps the shaped glyphs after the layout ends, ready for updatePaintNode().
        layout->setCacheEnabled(true);
        const kzr::text_layout::path_paragraph_metrics_t metrics =
            kzr::text_layout::layout_path_paragraph(
                *layout, paragraph, available, spans_in(spans, range), 0.0);
        // Each paragraph starts where the heights so far end: after heights 20 and 18 the third
        // lies at 38. The height is therefore added only afterwards.
        m_paragraphs.push_back({ std::move(layout), QPointF(0.0, m_content_height) });
        m_content_width = std::max(m_content_width, metrics.width);
        m_content_height += metrics.height;
        natural_width = std::max(natural_width, metrics.natural_width);
    }

    // Rounded up so that the item is never smaller than its text: 41.2 becomes 42.
    setImplicitSize(std::ceil(natural_width), std::ceil(m_content_height));
    double baseline = 0.0;
    if (!m_paragraphs.empty() && m_paragraphs.front().layout->lineCount() > 0) {
        const QTextLine first = m_paragraphs.front().layout->lineAt(0);
        // The first paragraph sits at y 0, so its line coordinates are also the item's.
        baseline = first.y() + first.ascent();
    }
    setBaselineOffset(baseline);
    // Emitted last, when sizes, layouts and baseline already agree.
    if (m_content_width != old_width || m_content_height != old_height)
        Q_EMIT content_size_changed();
}

QSGNode* KZR_Path_text::updatePaintNode(QSGNode* old_node, UpdatePaintNodeData*)
{
    if (m_text.isEmpty()) {
        // The item has to delete the old node itself when it returns none.
        delete old_node;
        return nullptr;
    }
    // The cast holds because the only nodes returned from here come from createTextNode().
    auto* node = static_cast<QSGTextNode*>(old_node);
    if (node == nullptr)
        node = window()->createTextNode();
    // A reused node still holds the previous glyphs, and addTextLayout() would add to them.
    node->clear();
    // Colour and render type apply to layouts added afterwards, so they are set before the loop.
    node->setColor(m_color);
    node->setRenderType(static_cast<QSGTextNode::RenderType>(QQuickWindow::textRenderType()));
    for (const Paragraph& paragraph : m_paragraphs)
        node->addTextLayout(paragraph.position, paragraph.layout.get());
    return node;
}
