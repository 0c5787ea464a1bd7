#pragma once

// The keyboard module's place in the resources and its start-up on an engine: the QML module
// folder (documents, scripts and qmldir) and, two levels up from it, the generated layout data.

#include <QString>
#include <QUrl>

class QQmlEngine;

namespace kzr::keyboard {

// "qrc:/kzr_keyboard/qml" : the import path under which "KZR_Keyboard" is found.
QUrl module_import_path();

// "qrc:/kzr_keyboard/qml/KZR_Keyboard/" + file_name, e.g. "KeyResolver.qml".
QUrl module_file_url(QString const& file_name);

} // namespace kzr::keyboard

namespace kzr_keyboard {

// Makes "KZR_Keyboard" importable on the engine and publishes the keycap mark face's family as
// the root-context property "kzr_keyboard_symbol_font_family" (empty without a
// QGuiApplication, when no font can be registered). False, with the reason in `error` when
// given, when the module's resources are missing or the face cannot be registered. GUI thread.
bool init_qml_module(QQmlEngine& engine, QString* error);

} // namespace kzr_keyboard
