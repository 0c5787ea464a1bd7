#pragma once

// Plain text in one font and one colour, wrapped so that the paths in it break only after their
// separators. The paths change only where lines break, not how the text looks.

#include "kzr_msdf_text/text_layout/path_text_layout.h"

#include <QColor>
#include <QFont>
#include <QList>
#include <QPointF>
#include <QQuickItem>
#include <QString>

#include <memory>
#include <vector>

class QTextLayout;

class KZR_Path_text : public QQuickItem {
    Q_OBJECT
    Q_PROPERTY(QString text READ text WRITE set_text NOTIFY text_changed)
    Q_PROPERTY(QList<QString> paths READ paths WRITE set_paths NOTIFY paths_changed)
    Q_PROPERTY(
        Path_syntax path_syntax READ path_syntax WRITE set_path_syntax NOTIFY path_syntax_changed)
    Q_PROPERTY(
        bool detect_paths READ detect_paths WRITE set_detect_paths NOTIFY detect_paths_changed)
    Q_PROPERTY(bool wrap READ wrap WRITE set_wrap NOTIFY wrap_changed)
    Q_PROPERTY(QFont font READ font WRITE set_font NOTIFY font_changed)
    Q_PROPERTY(QColor color READ color WRITE set_color NOTIFY color_changed)
    Q_PROPERTY(Qt::Alignment horizontalAlignment READ horizontal_alignment WRITE
            set_horizontal_alignment NOTIFY horizontal_alignment_changed)
    Q_PROPERTY(double contentWidth READ content_width NOTIFY content_size_changed)
    Q_PROPERTY(double contentHeight READ content_height NOTIFY content_size_changed)

public:
    // Numbered as kzr::text_layout::Path_syntax, to which it is passed on unchanged.
    enum Path_syntax {
        NATIVE = 0,
        WINDOWS = 1,
        POSIX = 2,
        AUTOMATIC = 3,
    };
    Q_ENUM(Path_syntax)

    struct Paragraph {
        std::unique_ptr<QTextLayout> layout;
        // In item coordinates.
        QPointF position;
    };

    explicit KZR_Path_text(QQuickItem* parent = nullptr);
    ~KZR_Path_text() override;

    [[nodiscard]] QString text() const { return m_text; }
    [[nodiscard]] QList<QString> paths() const { return m_paths; }
    [[nodiscard]] Path_syntax path_syntax() const { return m_path_syntax; }
    [[nodiscard]] bool detect_paths() const { return m_detect_paths; }
    [[nodiscard]] bool wrap() const { return m_wrap; }
    [[nodiscard]] QFont font() const { return m_font; }
    [[nodiscard]] QColor color() const { return m_color; }
    [[nodiscard]] Qt::Alignment horizontal_alignment() const { return m_horizontal_alignment; }
    [[nodiscard]] double content_width() const { return m_content_width; }
    [[nodiscard]] double content_height() const { return m_content_height; }
    // The paragraphs of the last polish, one per hard line break.
    [[nodiscard]] const std::vector<Paragraph>& paragraphs() const { return m_paragraphs; }

    void set_text(const QString& text);
    void set_paths(const QList<QString>& paths);
    void set_path_syntax(Path_syntax syntax);
    void set_detect_paths(bool detect);
    void set_wrap(bool wrap);
    void set_font(const QFont& font);
    void set_color(const QColor& color);
    void set_horizontal_alignment(Qt::Alignment alignment);

    // A new layout and a repaint without any change.
    void invalidate_layout();

Q_SIGNALS:
    void text_changed();
    void paths_changed();
    void path_syntax_changed();
    void detect_paths_changed();
    void wrap_changed();
    void font_changed();
    void color_changed();
    void horizontal_alignment_changed();
    void content_size_changed();

protected:
    void geometryChange(const QRectF& new_geometry, const QRectF& old_geometry) override;
    QSGNode* updatePaintNode(QSGNode* old_node, UpdatePaintNodeData* data) override;
    void updatePolish() override;

private:
    [[nodiscard]] double available_width() const;

    QString m_text;
    QList<QString> m_paths;
    Path_syntax m_path_syntax = NATIVE;
    bool m_detect_paths = false;
    bool m_wrap = true;
    QFont m_font;
    QColor m_color { Qt::black };
    Qt::Alignment m_horizontal_alignment = Qt::AlignLeft;
    double m_content_width = 0.0;
    double m_content_height = 0.0;
    // The width the paragraphs were last laid out in; only a change of it needs a new layout.
    double m_laid_out_width = -1.0;
    std::vector<Paragraph> m_paragraphs;
};
