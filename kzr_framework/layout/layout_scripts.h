#pragma once

// Where the layout engine's script libraries live in the resources. Each is a shared library
// script (one instance for every importer) of the framework's QML module.

#include <QString>
#include <QUrl>

namespace kzr::layout {

// "qrc:/kzr_framework/qml/KZR_Framework/layout/" + file_name, e.g. "layout_allocation.js".
QUrl layout_script_url(QString const& file_name);

} // namespace kzr::layout
