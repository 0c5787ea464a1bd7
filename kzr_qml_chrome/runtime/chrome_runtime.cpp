/*
 * Makes the chrome's QML modules usable from an engine. The work splits into process-wide steps,
 * which run once however many engines there are, and an import path that belongs to each engine.
 * Resources come first, then types, then a check that the resources are really there, and only
 * after that is the engine changed.
 */
#include "kzr_qml_chrome/runtime/chrome_runtime.h"

#include "kzr_qml_chrome/device_pixel_item/device_pixel_geometry_item.h"
#include "kzr_qml_chrome/focus/text_input_focus_controller.h"
#include "kzr_qml_chrome/geometry/chrome_geometry.h"
#include "kzr_qml_chrome/window/native_window_frame.h"
#include "kzr_qml_chrome/window/system_window.h"

#include <QDebug>
#include <QLocale>
#include <QQmlEngine>
#include <QResource>

#include <mutex>

namespace {

constexpr char module_qmldir[] = ":/kzr_qml_chrome/qml/KZR_Chrome/qmldir";
constexpr char import_path[] = "qrc:/kzr_qml_chrome/qml";

// QML type registration is shared by the whole process. The once flag keeps later engines from
// registering again and makes concurrent callers wait until the first has finished.
void ensure_qml_types_registered()
{
    static std::once_flag types_once;
    std::call_once(types_once, [] {
        // Each engine gets its own singleton instances; the engine owns them.
        qmlRegisterSingletonType<kzr_qml_chrome::Chrome_geometry>(
            "KZR_Chrome", 1, 0, "KZR_chrome_geometry", [](QQmlEngine*, QJSEngine*) -> QObject* {
                return new kzr_qml_chrome::Chrome_geometry;
            });
        qmlRegisterSingletonType<kzr_qml_chrome::System_window>("KZR_Chrome", 1, 0,
            "KZR_system_window",
            [](QQmlEngine*, QJSEngine*) -> QObject* { return new kzr_qml_chrome::System_window; });
        qmlRegisterType<KZR_Text_input_focus_controller>(
            "KZR_Chrome", 1, 0, "KZR_TextInputFocusController");
        qmlRegisterType<KZR_Native_window_frame>("KZR_Chrome", 1, 0, "KZR_NativeWindowFrame");
        qmlRegisterType<KZR_Device_pixel_geometry_item>(
            "KZR_Chrome.Private", 1, 0, "KZR_DevicePixelGeometryItem");
    });
}

} // namespace

// Outside any namespace, as the resource initialiser requires.
static void init_chrome_qml_resources()
{
    // Resources in a static library can be dropped by the linker unless something refers to them;
    // this call is that reference.
    Q_INIT_RESOURCE(kzr_qml_chrome_qml);
}

bool kzr_init_qml_chrome_runtime(QQmlEngine& engine)
{
    static std::once_flag resources_once;
    std::call_once(resources_once, init_chrome_qml_resources);
    ensure_qml_types_registered();

    // Looks up the module's qmldir on each call, outside the once flags, so a later engine gets
    // the same failure. Returning here leaves the engine's import list untouched.
    if (!QResource(QString::fromLatin1(module_qmldir), QLocale()).isValid()) {
        QString const message = QStringLiteral("kzr_qml_chrome resources are unavailable. ")
            + QStringLiteral(
                "The QML module resource targets must be linked into the application. ")
            + QStringLiteral("Missing resource: ") + QString::fromLatin1(module_qmldir);
        qCritical().noquote() << QStringLiteral("FATAL: %1").arg(message);
        return false;
    }
    // The containment check lets the function be called again for the same engine without adding
    // the path twice.
    QString const path = QString::fromLatin1(import_path);
    if (!engine.importPathList().contains(path, Qt::CaseSensitive))
        engine.addImportPath(path);
    return true;
}
