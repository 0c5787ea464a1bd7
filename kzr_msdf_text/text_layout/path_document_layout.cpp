/*
 * Lays out, paints and hit-tests a text document block by block. documentChanged rebuilds
 * everything: it finds the paths of each visible block, has layout_path_paragraph break the lines,
 * stacks the blocks downwards and records their rectangles in m_blocks, with m_block_index to look
 * them up. Painting, hit tests and bounding rectangles read those records and the line layouts
 * kept in the blocks, so they are as current as the last pass. The document size is announced at
 * the end of a pass when it has changed.
 */
#include "kzr_msdf_text/text_layout/path_document_layout.h"

#include <QFontMetricsF>
#include <QPainter>
#include <QPointF>
#include <QTextDocument>
#include <QTextFrame>
#include <QTextLayout>
#include <QTextList>
#include <QTextOption>

#include <algorithm>
#include <cmath>

namespace kzr::text_layout {

namespace {

// Relative comparison, so rounding noise does not count as a new size: 400 and 400.0000000001 are
// the same extent. Against zero a relative tolerance would accept nothing but zero, hence the
// fixed one.
bool same_extent(double a, double b)
{
    if (a == 0.0 || b == 0.0)
        return std::abs(a - b) <= 1e-12;
    return std::abs(a - b) * 1e12 <= std::min(std::abs(a), std::abs(b));
}

// Zero anywhere between top and bottom, so a block or line that contains the point wins over its
// neighbours.
double vertical_distance(double y, double top, double bottom)
{
    if (y < top)
        return top - y;
    if (y > bottom)
        return y - bottom;
    return 0.0;
}

Qt::Alignment block_alignment(
    const QTextBlockFormat& format, const QTextOption& option, Qt::LayoutDirection direction)
{
    Qt::Alignment alignment =
        format.hasProperty(QTextFormat::BlockAlignment) ? format.alignment() : option.alignment();
    // A value with vertical flags alone still needs a horizontal side. The left chosen here is
    // swapped to right below when the block runs right to left.
    if ((alignment & Qt::AlignHorizontal_Mask) == 0)
        alignment |= Qt::AlignLeft;
    // Left and right are leading and trailing unless asked to be absolute, as in Qt's own layout.
    if (direction == Qt::RightToLeft && !(alignment & Qt::AlignAbsolute)) {
        if (alignment & Qt::AlignLeft)
            alignment = (alignment & ~Qt::AlignLeft) | Qt::AlignRight;
        else if (alignment & Qt::AlignRight)
            alignment = (alignment & ~Qt::AlignRight) | Qt::AlignLeft;
    }
    return alignment;
}

} // namespace

Path_document_layout::Path_document_layout(
    QTextDocument* document, const QList<QString>& paths, Path_syntax syntax, bool detect_paths)
    : QAbstractTextDocumentLayout(document)
    , m_paths(paths)
    , m_path_syntax(syntax)
    , m_detect_paths(detect_paths)
{
}

Path_document_layout::~Path_document_layout() = default;

void Path_document_layout::set_path_options(
    const QList<QString>& paths, Path_syntax syntax, bool detect_paths)
{
    if (paths == m_paths && syntax == m_path_syntax && detect_paths == m_detect_paths)
        return;
    m_paths = paths;
    m_path_syntax = syntax;
    m_detect_paths = detect_paths;
    QTextDocument* const text_document = document();
    // The document reacts by calling documentChanged, which lays everything out with the options
    // just stored.
    text_document->markContentsDirty(0, text_document->characterCount());
}

void Path_document_layout::documentChanged(int, int, int)
{
    // setTextWidth further down makes the document ask for a layout again. The flag turns that
    // nested call into a no-op and stays set until the signals at the end have been sent.
    if (m_laying_out)
        return;
    m_laying_out = true;

    QTextDocument* const text_document = document();
    const double text_width = text_document->textWidth();
    const QTextOption default_option = text_document->defaultTextOption();
    const QTextFrameFormat root = text_document->rootFrame()->frameFormat();
    const double root_left = root.leftMargin();
    const double root_right = root.rightMargin();
    const QSizeF old_size = m_size;
    m_blocks.clear();
    m_block_index.clear();

    const QTextOption::WrapMode wrap_mode = default_option.wrapMode();
    // A negative text width means that the document sets no limit, so there is nothing to wrap to.
    const bool wraps = text_width >= 0.0 && wrap_mode != QTextOption::NoWrap
        && wrap_mode != QTextOption::ManualWrap;

    double y = root.topMargin();
    double previous_bottom = 0.0;
    double widest = 0.0;
    for (QTextBlock block = text_document->begin(); block.isValid(); block = block.next()) {
        QTextLayout* const layout = block.layout();
        if (!block.isVisible()) {
            // A hidden block loses its lines and gets no entry in m_blocks, so it takes no height
            // and is neither painted nor hit.
            layout->clearLayout();
            continue;
        }
        const QTextBlockFormat format = block.blockFormat();
        const Qt::LayoutDirection direction = block.textDirection();
        QTextOption option = default_option;
        option.setTextDirection(direction);
        const QList<QTextOption::Tab> tabs = format.tabPositions();
        if (!tabs.isEmpty())
            option.setTabs(tabs);
        option.setAlignment(block_alignment(format, option, direction));
        layout->setTextOption(option);
        layout->setCacheEnabled(true);

        const double indent = format.indent() * text_document->indentWidth();
        double x = root_left + format.leftMargin();
        double right_extra = root_right + format.rightMargin();
        // The indent goes on the side where the text begins, which is the right one for
        // right-to-left blocks.
        if (direction == Qt::RightToLeft)
            right_extra += indent;
        else
            x += indent;
        // A negative width tells layout_path_paragraph not to wrap. The lower bound of 0 keeps
        // margins wider than the document from producing that value by accident. With a text width
        // of 300, root margins of 4 and an indent of 40, a left-to-right block gets 300 - 44 - 4 =
        // 252.
        const double available = !wraps || format.nonBreakableLines()
            ? -1.0
            : std::max(text_width - x - right_extra, 0.0);

        const QString text = block.text();
        const path_paragraph_metrics_t metrics = layout_path_paragraph(*layout, text, available,
            find_path_spans(text, m_paths, m_path_syntax, m_detect_paths), format.textIndent());
        // A block whose lines add up to no height still takes one line of its font.
        const double height = metrics.height > 0.0
            ? metrics.height
            : QFontMetricsF(block.charFormat().font()).height();

        // Adjoining margins collapse to the larger one: a bottom margin of 12 followed by a top
        // margin of 8 leaves a gap of 12.
        y += std::max(previous_bottom, format.topMargin());
        // The layout carries its place in the document, which is why draw passes a zero offset and
        // hitTest subtracts this position.
        layout->setPosition(QPointF(x, y));
        // A wrapped block spans the whole available width, so its background reaches past short
        // lines. Without wrapping, available is -1 and the text's own width decides.
        const QRectF rect(x, y, std::max(available, metrics.width), height);
        // Taken before the append, the size is the index the new entry is about to get.
        m_block_index.insert(block.fragmentIndex(), m_blocks.size());
        m_blocks.append({ block, rect });
        widest = std::max(widest, x + rect.width() + right_extra);
        y += height;
        previous_bottom = format.bottomMargin();
    }

    const double height = y + previous_bottom + root.bottomMargin();
    if (wraps) {
        m_size = QSizeF(std::max(widest, text_width), height);
    } else {
        m_size = QSizeF(widest, height);
        // The document's ideal width is its text width under a layout of its own, and editors
        // read their natural width from it.
        if (text_document->textWidth() != widest)
            text_document->setTextWidth(widest);
    }
    if (!same_extent(m_size.width(), old_size.width())
        || !same_extent(m_size.height(), old_size.height()))
        Q_EMIT documentSizeChanged(m_size);
    Q_EMIT update();
    m_laying_out = false;
}

void Path_document_layout::draw(QPainter* painter, const PaintContext& context)
{
    painter->save();
    painter->setPen(context.palette.color(QPalette::Text));
    const QRectF clip = context.clip;
    // An empty clip stands for no clip, and then every block is painted.
    const bool clipped = clip.width() > 0.0 && clip.height() > 0.0;
    if (clipped)
        painter->setClipRect(clip, Qt::IntersectClip);
    for (const Block_geometry& geometry : std::as_const(m_blocks)) {
        if (clipped && !geometry.rect.intersects(clip))
            continue;
        const QTextBlock& block = geometry.block;
        const int block_start = block.position();
        const int block_end = block_start + block.length();
        QList<QTextLayout::FormatRange> ranges;
        for (const Selection& selection : context.selections) {
            const int start = std::max(selection.cursor.selectionStart(), block_start);
            // Cuts a document-wide selection down to this block. For a block at 10 with length 6,
            // a selection from 12 to 30 becomes the range 2 with length 4; the length includes the
            // paragraph separator.
            const int end = std::min(selection.cursor.selectionEnd(), block_end);
            if (start < end)
                ranges.append({ start - block_start, end - start, selection.format });
        }
        const QTextBlockFormat format = block.blockFormat();
        if (format.hasProperty(QTextFormat::BackgroundBrush))
            painter->fillRect(geometry.rect, format.background());
        QTextLayout* const layout = block.layout();
        layout->draw(painter, QPointF(0.0, 0.0), ranges, clip);
        // The end is excluded, so a cursor on a block boundary is drawn in the later block only.
        if (context.cursorPosition >= block_start && context.cursorPosition < block_end)
            layout->drawCursor(painter, QPointF(0.0, 0.0), context.cursorPosition - block_start);
    }
    painter->restore();
}

// Picks the block nearest in height, then its nearest line, then the cursor position nearest in x.
// A fuzzy hit thus gives a position even outside the text, while an exact one gives -1 unless the
// point lies on the line's text.
int Path_document_layout::hitTest(const QPointF& point, Qt::HitTestAccuracy accuracy) const
{
    const bool exact = accuracy == Qt::ExactHit;
    if (m_blocks.isEmpty())
        return exact ? -1 : 0;

    const Block_geometry* nearest = nullptr;
    double nearest_distance = 0.0;
    for (const Block_geometry& geometry : m_blocks) {
        const double distance =
            vertical_distance(point.y(), geometry.rect.top(), geometry.rect.bottom());
        // The strict comparison leaves a tie with the earlier block.
        if (nearest == nullptr || distance < nearest_distance) {
            nearest = &geometry;
            nearest_distance = distance;
        }
    }
    const QTextBlock& block = nearest->block;
    const QTextLayout* const layout = block.layout();
    const QPointF local = point - layout->position();
    int nearest_line = -1;
    double line_distance = 0.0;
    for (int i = 0; i < layout->lineCount(); ++i) {
        const QTextLine line = layout->lineAt(i);
        const double distance = vertical_distance(local.y(), line.y(), line.y() + line.height());
        if (nearest_line < 0 || distance < line_distance) {
            nearest_line = i;
            line_distance = distance;
        }
    }
    if (nearest_line < 0)
        return exact ? -1 : block.position();
    const QTextLine line = layout->lineAt(nearest_line);
    if (exact && !line.naturalTextRect().contains(local))
        return -1;
    const int cursor = line.xToCursor(local.x(), QTextLine::CursorBetweenCharacters);
    // The length counts the paragraph separator, so the cursor stops before it: at most 5 in a
    // block of five characters.
    return block.position() + std::min(cursor, block.length() - 1);
}

int Path_document_layout::pageCount() const
{
    return 1;
}

QSizeF Path_document_layout::documentSize() const
{
    return m_size;
}

QRectF Path_document_layout::frameBoundingRect(QTextFrame* frame) const
{
    if (frame != nullptr && frame == document()->rootFrame())
        return QRectF(QPointF(0.0, 0.0), m_size);
    return QRectF();
}

QRectF Path_document_layout::blockBoundingRect(const QTextBlock& block) const
{
    const auto found = m_block_index.constFind(block.fragmentIndex());
    if (found == m_block_index.cend())
        return QRectF();
    const Block_geometry& geometry = m_blocks.at(*found);
    // A fragment index is unique only within one document, so the stored block has to match as
    // well.
    return geometry.block == block ? geometry.rect : QRectF();
}

bool supports_path_document(const QTextDocument& document)
{
    // Tables are frames in Qt, so this test rejects them too.
    if (!document.rootFrame()->childFrames().isEmpty())
        return false;
    for (QTextBlock block = document.begin(); block.isValid(); block = block.next()) {
        if (block.textList() != nullptr)
            return false;
        for (QTextBlock::iterator it = block.begin(); !it.atEnd(); ++it) {
            if (it.fragment().charFormat().objectType() != QTextFormat::NoObject)
                return false;
        }
    }
    return true;
}

} // namespace kzr::text_layout
