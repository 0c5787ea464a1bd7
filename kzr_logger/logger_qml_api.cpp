/*
 * Lets QML code write to the shared logger and prepares an engine to load the logger's QML module.
 * Setup registers the embedded resources first, then the types, then checks that the module is
 * present before adding its import path.
 */
#include "kzr_logger/logger_qml_api.h"

#include "kzr_logger/kzr_logger.h"
#include "kzr_msdf_text/text_layout/text_layout_qml.h"

#include <QLocale>
#include <QQmlEngine>
#include <QResource>

#include <mutex>

namespace {

constexpr char module_qmldir[] = ":/kzr_logger/qml/KZR_Logger/qmldir";

} // namespace

// Outside any namespace, as the resource initialiser requires.
static void init_logger_qml_resources()
{
    Q_INIT_RESOURCE(kzr_logger_qml);
}

KZR_logger_qml_api::KZR_logger_qml_api(QObject* parent)
    : QObject(parent)
{
}

void KZR_logger_qml_api::log(Log_entry::Level level, QString const& text)
{
    // Entries go out under stream 0, as those of ls_error() do; the prefix tells them apart.
    KZR_logger::instance()->log(level, "[qml_app] " + text.toStdString(), 0);
}

void KZR_logger_qml_api::debug_info(QString const& message)
{
    log(Log_entry::debug_info, message);
}

void KZR_logger_qml_api::info(QString const& message)
{
    log(Log_entry::info, message);
}

void KZR_logger_qml_api::warning(QString const& message)
{
    log(Log_entry::warning, message);
}

void KZR_logger_qml_api::error(QString const& message)
{
    log(Log_entry::error, message);
}

bool kzr_init_logger_qml_runtime(QQmlEngine& engine)
{
    // Resources and types are registered once per process, while the import path below belongs to
    // each engine. The function can therefore be called for several engines.
    static std::once_flag resources_once;
    std::call_once(resources_once, init_logger_qml_resources);
    static std::once_flag types_once;
    std::call_once(types_once,
        [] { qmlRegisterType<KZR_logger_qml_api>("KZR_Logger", 1, 0, "LoggerBackend"); });
    // The log view draws its messages with PathText.
    kzr_register_text_layout_qml_types();

    // Checked after registration, since the lookup would fail before it. On failure the engine
    // gets no import path, but the types stay registered.
    if (!QResource(QString::fromLatin1(module_qmldir), QLocale()).isValid()) {
        KZR_logger::instance()->log(Log_entry::error,
            std::string("kzr_logger resources are unavailable. Missing resource: ") + module_qmldir,
            0);
        return false;
    }
    // The engine looks for a module in a folder named after it below an import path, so this must
    // be the parent of the KZR_Logger folder in module_qmldir.
    QString const import_path = QStringLiteral("qrc:/kzr_logger/qml");
    if (!engine.importPathList().contains(import_path))
        engine.addImportPath(import_path);
    return true;
}
