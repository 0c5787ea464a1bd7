#pragma once

// A text document layout that lays every block out so that the paths in it wrap only after their
// separators. It handles plain blocks: tables, lists and inline objects are laid out as plain text
// (supports_path_document tells whether a document has none).

#include "kzr_msdf_text/text_layout/path_text_layout.h"

#include <QAbstractTextDocumentLayout>
#include <QHash>
#include <QList>
#include <QRectF>
#include <QSizeF>
#include <QString>
#include <QTextBlock>

class QTextDocument;

namespace kzr::text_layout {

class Path_document_layout : public QAbstractTextDocumentLayout {
    Q_OBJECT

public:
    struct Block_geometry {
        QTextBlock block;
        // In document coordinates.
        QRectF rect;
    };

    // The document is also the parent.
    Path_document_layout(QTextDocument* document, const QList<QString>& paths, Path_syntax syntax,
        bool detect_paths);
    ~Path_document_layout() override;

    [[nodiscard]] const QList<QString>& paths() const { return m_paths; }
    [[nodiscard]] Path_syntax path_syntax() const { return m_path_syntax; }
    [[nodiscard]] bool detect_paths() const { return m_detect_paths; }

    // Lays the whole document out again when any of them differs from the stored ones.
    void set_path_options(const QList<QString>& paths, Path_syntax syntax, bool detect_paths);

    void draw(QPainter* painter, const PaintContext& context) override;
    int hitTest(const QPointF& point, Qt::HitTestAccuracy accuracy) const override;
    int pageCount() const override;
    QSizeF documentSize() const override;
    QRectF frameBoundingRect(QTextFrame* frame) const override;
    QRectF blockBoundingRect(const QTextBlock& block) const override;

protected:
    // Every call lays out the whole document; the changed range is not used.
    void documentChanged(int from, int chars_removed, int chars_added) override;

private:
    QList<QString> m_paths;
    Path_syntax m_path_syntax = Path_syntax::NATIVE;
    bool m_detect_paths = false;
    bool m_laying_out = false;
    QList<Block_geometry> m_blocks;
    // Block fragment index to its entry in m_blocks, so that painting a long document does not
    // search the list once per block.
    QHash<int, qsizetype> m_block_index;
    QSizeF m_size { -1.0, -1.0 };
};

// True when the path layout shows the document faithfully: no tables or nested frames, no lists
// and no inline objects.
[[nodiscard]] bool supports_path_document(const QTextDocument& document);

} // namespace kzr::text_layout
