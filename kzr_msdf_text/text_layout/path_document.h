#pragma once

// Attaches to the text document of a TextEdit or TextArea and lays it out so that the paths in
// it wrap only after their separators. The layout it installs belongs to the document and stays
// when this object goes.

#include "kzr_msdf_text/text_layout/path_text_layout.h"

#include <QList>
#include <QObject>
#include <QPointer>
#include <QQmlParserStatus>
#include <QQuickTextDocument>
#include <QString>

namespace kzr::text_layout {

class Path_document : public QObject, public QQmlParserStatus {
    Q_OBJECT
    Q_INTERFACES(QQmlParserStatus)
    Q_PROPERTY(
        QQuickTextDocument* document READ document WRITE set_document NOTIFY document_changed)
    Q_PROPERTY(QList<QString> paths READ paths WRITE set_paths NOTIFY paths_changed)
    Q_PROPERTY(
        bool detect_paths READ detect_paths WRITE set_detect_paths NOTIFY detect_paths_changed)
    Q_PROPERTY(
        Path_syntax path_syntax READ path_syntax WRITE set_path_syntax NOTIFY path_syntax_changed)

public:
    // Numbered as kzr::text_layout::Path_syntax, to which it is passed on unchanged.
    enum Path_syntax {
        NATIVE = 0,
        WINDOWS = 1,
        POSIX = 2,
        AUTOMATIC = 3,
    };
    Q_ENUM(Path_syntax)

    explicit Path_document(QObject* parent = nullptr);
    ~Path_document() override;

    [[nodiscard]] QQuickTextDocument* document() const { return m_document.data(); }
    [[nodiscard]] QList<QString> paths() const { return m_paths; }
    [[nodiscard]] bool detect_paths() const { return m_detect_paths; }
    [[nodiscard]] Path_syntax path_syntax() const { return m_path_syntax; }

    void set_document(QQuickTextDocument* document);
    void set_paths(const QList<QString>& paths);
    void set_detect_paths(bool detect);
    void set_path_syntax(Path_syntax syntax);

    // Installs once in the next turn of the event loop, however many changes come before it.
    void schedule_install();
    // Gives the document a path layout with the current options, or the options to the one it has.
    void install_document();

    void classBegin() override;
    void componentComplete() override;

Q_SIGNALS:
    void document_changed();
    void paths_changed();
    void detect_paths_changed();
    void path_syntax_changed();

private:
    QPointer<QQuickTextDocument> m_document;
    QList<QString> m_paths;
    Path_syntax m_path_syntax = NATIVE;
    bool m_detect_paths = false;
    bool m_complete = true;
    bool m_installing = false;
    bool m_install_scheduled = false;
};

} // namespace kzr::text_layout

// Registers PathDocument in the module KZR_TextLayout 1.0; once per process.
void kzr_register_path_document_qml_types();
