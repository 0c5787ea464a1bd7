/*
 * Locates the keyboard's QML module in the Qt resources and makes it usable on an engine.
 * init_qml_module checks both resource bundles, then registers the keycap font if there is a GUI
 * application, and only then publishes the font family and adds the import path. Each failure
 * returns before the engine is touched, so a false result leaves it as it was.
 */
#include "kzr_keyboard/keyboard_module.h"

#include "kzr_fonts/shipped_fonts.h"

#include <QCoreApplication>
#include <QGuiApplication>
#include <QLocale>
#include <QQmlContext>
#include <QQmlEngine>
#include <QResource>
#include <QVariant>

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

namespace kzr_keyboard {
namespace {

QString const layout_data_resource = QStringLiteral(":/kzr_keyboard/data/layout_data.js");
QString const qmldir_resource = QStringLiteral(":/kzr_keyboard/qml/KZR_Keyboard/qmldir");

// Returns false so that a caller can store the message and leave in one statement.
bool fail(QString* error, QString const& message)
{
    if (error)
        *error = message;
    return false;
}

} // namespace

bool init_qml_module(QQmlEngine& engine, QString* error)
{
    // Cleared first, so that success leaves no message from an earlier call.
    if (error)
        error->clear();
    // The bundles are linked in as object libraries, which register themselves before main; the
    // checks catch a build that lost them.
    if (!QResource(layout_data_resource, QLocale()).isValid())
        return fail(error,
            QStringLiteral("kzr_keyboard: the layout data resource is unavailable. Missing: %1")
                .arg(layout_data_resource));
    if (!QResource(qmldir_resource, QLocale()).isValid())
        return fail(error,
            QStringLiteral("kzr_keyboard: the QML module resource is unavailable. The automatic "
                           "resource registration failed. Missing: %1")
                .arg(qmldir_resource));

    // Stays empty without a GUI application, and is published all the same so that the documents
    // find the name defined.
    QString family;
    if (qobject_cast<QGuiApplication*>(QCoreApplication::instance()) != nullptr) {
        kzr_fonts::Registered_font const face =
            kzr_fonts::register_shipped_font(kzr_fonts::Shipped_font::UBUNTU_SANS_MONO_DERIVATIVE);
        if (!face.error.isEmpty())
            return fail(error,
                QStringLiteral("kzr_keyboard: the keycap mark face could not be registered: %1")
                    .arg(face.error));
        family = face.family;
    }
    engine.rootContext()->setContextProperty(
        QStringLiteral("kzr_keyboard_symbol_font_family"), QVariant(family));

    QString const import_path = kzr::keyboard::module_import_path().toString();
    // A second call on the same engine leaves the path list as it is.
    if (!engine.importPathList().contains(import_path))
        engine.addImportPath(import_path);
    return true;
}

} // namespace kzr_keyboard
