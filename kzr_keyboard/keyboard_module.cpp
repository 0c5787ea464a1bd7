#include "kzr_keyboard/keyboard_module.h"

namespace kzr::keyboard {

QUrl module_import_path()
{
    return QUrl(QStringLiteral("qrc:/kzr_keyboard/qml"));
}

QUrl module_file_url(QString const& file_name)
{
    return QUrl(QStringLiteral("qrc:/kzr_keyboard/qml/KZR_Keyboard/") + file_name);
}

} // namespace kzr::keyboard
