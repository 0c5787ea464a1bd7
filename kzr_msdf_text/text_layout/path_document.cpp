/*
 * Keeps a path-wrapping layout installed in the text document behind a Qt Quick editor. Each
 * setter stores a changed value, asks for an install and emits its signal. The request waits for
 * the event loop in a single zero-delay timer, so a run of property changes costs one install.
 * While QML is still setting properties nothing is installed; componentComplete then does the
 * first install directly.
 */
#include "kzr_msdf_text/text_layout/path_document.h"

#include "kzr_msdf_text/text_layout/path_document_layout.h"

#include <QQmlEngine>
#include <QTextDocument>
#include <QTimer>

#include <mutex>

namespace kzr::text_layout {

Path_document::Path_document(QObject* parent)
    : QObject(parent)
{
}

Path_document::~Path_document() = default;

void Path_document::set_document(QQuickTextDocument* document)
{
    if (document == m_document.data())
        return;
    // The old document is disconnected first, or a change of its text document would still cause
    // installs here.
    if (m_document)
        disconnect(m_document.data(), nullptr, this, nullptr);
    m_document = document;
    if (m_document)
        connect(m_document.data(), &QQuickTextDocument::textDocumentChanged, this,
            &Path_document::schedule_install);
    schedule_install();
    Q_EMIT document_changed();
}

void Path_document::set_paths(const QList<QString>& paths)
{
    if (paths == m_paths)
        return;
    m_paths = paths;
    schedule_install();
    Q_EMIT paths_changed();
}

void Path_document::set_detect_paths(bool detect)
{
    if (detect == m_detect_paths)
        return;
    m_detect_paths = detect;
    schedule_install();
    Q_EMIT detect_paths_changed();
}

void Path_document::set_path_syntax(Path_syntax syntax)
{
    if (syntax == m_path_syntax)
        return;
    m_path_syntax = syntax;
    schedule_install();
    Q_EMIT path_syntax_changed();
}

void Path_document::schedule_install()
{
    // A pending timer reads the options when it fires, so further requests add nothing to it.
    if (!m_complete || !m_document || m_install_scheduled || m_installing)
        return;
    m_install_scheduled = true;
    QTimer::singleShot(0, this, [this] {
        m_install_scheduled = false;
        install_document();
    });
}

void Path_document::install_document()
{
    if (!m_complete || !m_document || m_installing)
        return;
    QTextDocument* const text_document = m_document->textDocument();
    if (text_document == nullptr)
        return;
    m_installing = true;
    const auto syntax = kzr::text_layout::Path_syntax(m_path_syntax);
    QAbstractTextDocumentLayout* const current = text_document->documentLayout();
    // Compares the exact class, so a layout of another class, even a derived one, is replaced and
    // not cast.
    if (current->metaObject() == &Path_document_layout::staticMetaObject) {
        static_cast<Path_document_layout*>(current)->set_path_options(
            m_paths, syntax, m_detect_paths);
    } else {
        // The document deletes the layout it had.
        text_document->setDocumentLayout(
            new Path_document_layout(text_document, m_paths, syntax, m_detect_paths));
    }
    // The text item behind the document measures and paints again on this signal.
    Q_EMIT text_document->contentsChanged();
    m_installing = false;
}

void Path_document::classBegin()
{
    // m_complete starts out true, so an object made in C++ without the QML parser installs without
    // waiting for componentComplete.
    m_complete = false;
}

void Path_document::componentComplete()
{
    m_complete = true;
    install_document();
}

} // namespace kzr::text_layout

void kzr_register_path_document_qml_types()
{
    static std::once_flag once;
    std::call_once(once, [] {
        qmlRegisterType<kzr::text_layout::Path_document>("KZR_TextLayout", 1, 0, "PathDocument");
    });
}
