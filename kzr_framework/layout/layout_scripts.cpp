/*
 * Prefixes a fixed resource folder, without checking that the script exists.
 */
#include "kzr_framework/layout/layout_scripts.h"

namespace kzr::layout {

QUrl layout_script_url(QString const& file_name)
{
    return QUrl(QStringLiteral("qrc:/kzr_framework/qml/KZR_Framework/layout/") + file_name);
}

} // namespace kzr::layout
