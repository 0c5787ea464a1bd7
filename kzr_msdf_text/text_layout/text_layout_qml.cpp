/*
 * Gathers the module's QML type registrations behind one call.
 */
#include "kzr_msdf_text/text_layout/text_layout_qml.h"

#include "kzr_msdf_text/text_layout/kzr_path_text.h"
#include "kzr_msdf_text/text_layout/path_document.h"

#include <QQmlEngine>

#include <mutex>

void kzr_register_text_layout_qml_types()
{
    // Concurrent first callers block until the running registration finishes, so none returns
    // before the types exist.
    static std::once_flag once;
    std::call_once(once, [] {
        qmlRegisterType<KZR_Path_text>("KZR_TextLayout", 1, 0, "PathText");
        kzr_register_path_document_qml_types();
    });
}
