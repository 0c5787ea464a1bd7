/*
 * Prepares a QML engine for the framework and hands it the objects of the application.
 * kzr_init_framework_qml_runtime comes first: it registers the native types, checks resources and
 * fonts, and adds the import path through which the KZR_Globals singleton is found. The wiring
 * functions then fill the root context and that singleton, both using the one colour service kept
 * on the engine. Type registration is shared by the whole process, while import path, singletons
 * and colour service belong to each engine.
 */
#include "kzr_framework/runtime/qml_runtime.h"

#include "kzr_fonts/framework_font_families.h"
#include "kzr_framework/process_status/process_exit.h"
#include "kzr_framework/screen/pixel_aligned_flickable.h"
#include "kzr_framework/screen/screen_geometry.h"
#include "kzr_framework/services/provider_color/kzr_provider_color_service.h"
#include "kzr_framework/services/side_column/side_column_layout_policy.h"
#include "kzr_framework/theme/font_families.h"
#include "kzr_logger/fatal_diagnostics.h"
#include "kzr_logger/kzr_logger.h"
#include "kzr_logger/logger_qml_api.h"
#include "kzr_msdf_text/text_layout/text_layout_qml.h"

#include <QCoreApplication>
#include <QJSValue>
#include <QLocale>
#include <QQmlContext>
#include <QQmlEngine>
#include <QQmlError>
#include <QResource>
#include <QVariant>

#include <mutex>

namespace {

// The file form of the resource path, used to probe that the resources are present.
constexpr char framework_qmldir[] = ":/kzr_framework/qml/KZR_Framework/qmldir";
// The directory above KZR_Framework, because the engine appends the module name to an import path.
// It must stay in step with the qmldir path.
constexpr char framework_import_path[] = "qrc:/kzr_framework/qml";
// Name of the dynamic property that holds the colour service on the engine.
constexpr char color_service_property[] = "kzr_provider_color_service_cache";

void log_framework(Log_entry::Level level, std::string const& text)
{
    KZR_logger::instance()->log(level, text, 0);
}

// Has the signature of a singleton callback; the arguments are not needed. T must derive from
// QObject and have a default constructor.
template <typename T> QObject* make_for_engine(QQmlEngine*, QJSEngine*)
{
    // No parent: the engine that asked owns it, so each engine has its own.
    return new T();
}

// QML type registration is process-wide, so later engines find the types already there. A
// concurrent caller waits in call_once until the first has finished and never goes on with half of
// the types.
void ensure_framework_qml_types_registered()
{
    static std::once_flag once;
    std::call_once(once, [] {
        qmlRegisterSingletonType<KZR_Font_families>(
            "KZR_Framework.Private", 1, 0, "KZR_FontFamilies", make_for_engine<KZR_Font_families>);
        qmlRegisterSingletonType<KZR_Screen_geometry>("KZR_Framework.Private", 1, 0,
            "KZR_ScreenGeometry", make_for_engine<KZR_Screen_geometry>);
        qmlRegisterType<KZR_Pixel_aligned_flickable>(
            "KZR_Framework.Private", 1, 0, "KZR_PixelAlignedFlickable");
        qmlRegisterSingletonType<KZR_Process_status>(
            "KZR_Framework", 1, 0, "KZR_ProcessStatus", make_for_engine<KZR_Process_status>);
        // QML can name this type, for example as a property type, but creating one fails with the
        // text given here.
        qmlRegisterUncreatableType<KZR_Side_column_layout_policy>("KZR_Framework", 1, 0,
            "KZR_SideColumnLayoutPolicy",
            QStringLiteral("A product-owned side-column layout policy must be injected."));
        qmlRegisterType<KZR_Default_side_column_layout_policy>(
            "KZR_Framework", 1, 0, "KZR_DefaultSideColumnLayoutPolicy");
    });
}

} // namespace

bool kzr_init_framework_qml_runtime(QQmlEngine& engine)
{
    // The framework's resource bundles are linked in as object libraries, which register
    // themselves before main; the qmldir check below catches a build that lost them.
    ensure_framework_qml_types_registered();
    kzr_register_text_layout_qml_types();

    // Checked before the import path is added, so a failed start leaves the engine's import paths
    // as they were.
    if (!QResource(QString::fromLatin1(framework_qmldir), QLocale()).isValid()) {
        std::string const message = std::string("kzr_framework resources are unavailable. ")
            + "The automatic Q_INIT_RESOURCE failed -- this should not happen. "
            + "Missing resource: " + framework_qmldir;
        log_framework(Log_entry::error, message);
        kzr_emit_fatal_diagnostic("FATAL: " + message);
        return false;
    }

    // The theme picks its fonts by family: without them no framework QML is loaded.
    KZR_Framework_font_families const& fonts = kzr_framework_font_families();
    if (!fonts.error.isEmpty()) {
        log_framework(Log_entry::error,
            "Failed to register the framework application fonts:" + fonts.error.toStdString());
        return false;
    }

    QString const path = QString::fromLatin1(framework_import_path);
    // A repeated start of the same engine finds the path and does not add it twice.
    if (!engine.importPathList().contains(path, Qt::CaseSensitive))
        engine.addImportPath(path);
    return kzr_init_logger_qml_runtime(engine);
}

KZR_provider_color_service* engine_provider_color_service(QQmlEngine& engine)
{
    // On first use the property does not exist: the variant is invalid, the pointer null and the
    // cast fails, so a service is made. Later calls get the stored one back.
    QVariant const stored = engine.property(color_service_property);
    auto* const object = stored.value<QObject*>();
    if (auto* const service = qobject_cast<KZR_provider_color_service*>(object))
        return service;
    // The parent ties the service's lifetime to the engine, so callers must neither delete it nor
    // use it after the engine is gone.
    auto* const service = new KZR_provider_color_service(&engine);
    engine.setProperty(color_service_property, QVariant::fromValue<QObject*>(service));
    return service;
}

// The context does not take ownership, so manager and utils must outlive their use in QML. Set
// these before loading QML that reads the names.
void kzr_wire_qml_startup_objects(QQmlEngine& engine, QObject* manager, QObject* utils)
{
    QQmlContext* const context = engine.rootContext();
    context->setContextProperty(QStringLiteral("kzr_startup_manager"), manager);
    context->setContextProperty(QStringLiteral("kzr_startup_utils"), utils);
    context->setContextProperty(QStringLiteral("kzr_startup_provider_color_service"),
        static_cast<QObject*>(engine_provider_color_service(engine)));
}

QObject* kzr_wire_qml_globals(QQmlEngine& engine, QObject* manager, QObject* utils, bool dark_mode)
{
    // Asking for the singleton creates it if need be, which requires the import path from the
    // start-up call. If it cannot be made, toQObject returns null.
    QJSValue const singleton = engine.singletonInstance<QJSValue>(
        QStringLiteral("KZR_Framework"), QStringLiteral("KZR_Globals"));
    QObject* const globals = singleton.toQObject();
    if (globals == nullptr)
        return nullptr;
    globals->setProperty("provider_color_service",
        QVariant::fromValue<QObject*>(engine_provider_color_service(engine)));
    // Unlike the context properties, a null argument here leaves the singleton's current value
    // alone.
    if (manager != nullptr) {
        globals->setProperty("manager", QVariant::fromValue<QObject*>(manager));
        globals->setProperty("dark_mode", dark_mode);
    }
    if (utils != nullptr)
        globals->setProperty("utils", QVariant::fromValue<QObject*>(utils));
    return globals;
}

// Each call adds another connection, so a second call for the same engine would log each warning
// twice.
void kzr_wire_qml_engine_warnings(
    QQmlEngine& engine, QCoreApplication& application, bool forward_debug)
{
    engine.setOutputWarningsToStandardError(false);
    // The application serves as context object: the connection ends when it or the engine is
    // destroyed. The flag is captured by value because the handler runs long after this function
    // has returned.
    QObject::connect(&engine, &QQmlEngine::warnings, &application,
        [forward_debug](QList<QQmlError> const& errors) {
            for (QQmlError const& error : errors) {
                std::string const text = error.toString().toStdString();
                std::string const line = "[qml]" + text;
                switch (error.messageType()) {
                case QtWarningMsg:
                    log_framework(Log_entry::debug_warning, line);
                    break;
                case QtCriticalMsg:
                    log_framework(Log_entry::error, line);
                    break;
                // Logged like a critical message, and also sent to the fatal diagnostics.
                case QtFatalMsg:
                    log_framework(Log_entry::error, line);
                    kzr_emit_fatal_diagnostic("FATAL [qml]: " + text);
                    break;
                // Dropped unless the caller asked for them.
                case QtDebugMsg:
                case QtInfoMsg:
                    if (forward_debug)
                        log_framework(Log_entry::debug_info, line);
                    break;
                }
            }
        });
}
