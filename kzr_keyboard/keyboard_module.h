#pragma once

// Where the keyboard module lives in the resources: the QML module folder (documents, scripts
// and qmldir) and, two levels up from it, the generated layout data.

#include <QString>
#include <QUrl>

namespace kzr::keyboard {

// "qrc:/kzr_keyboard/qml" : the import path under which "KZR_Keyboard" is found.
QUrl module_import_path();

// "qrc:/kzr_keyboard/qml/KZR_Keyboard/" + file_name, e.g. "KeyResolver.qml".
QUrl module_file_url(QString const& file_name);

} // namespace kzr::keyboard
