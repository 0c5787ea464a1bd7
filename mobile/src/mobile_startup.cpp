/*
 * Brings the application up in a fixed order and then hands control to the event loop. Font, TLS
 * and saved settings are checked first, and a failure there is logged and ends the run with exit
 * code 1. The transport, the mirror and two controllers then live on the stack of the run
 * function, joined by signal connections and by callbacks that hold plain pointers to them. The
 * QML engine is created after them, so it is destroyed first, and the interface loads only once
 * the objects it refers to are in its context.
 */
#include "mobile/src/mobile_startup.h"

#include "companion/protocol/presentation/presentation_records.h"
#include "companion/protocol/usage/usage_resource_limits.h"
#include "filesystem_observation/service.h"
#include "kzr/plot/plot_widget.h"
#include "kzr_framework/runtime/qml_runtime.h"
#include "kzr_keyboard/keyboard_module.h"
#include "kzr_qml_chrome/runtime/chrome_runtime.h"
#include "kzr_terminal/kzr_terminal_canvas.h"
#include "kzr_terminal/terminal_fonts.h"
#include "mobile/src/about_information.h"
#include "mobile/src/corvantic_mobile_application_controller.h"
#include "mobile/src/corvantic_mobile_mirror.h"
#include "mobile/src/corvantic_mobile_pairing_controller.h"
#include "mobile/src/corvantic_mobile_scroll_chain.h"
#include "mobile/src/corvantic_mobile_terminal_canvas_item.h"
#include "mobile/src/corvantic_mobile_transport_settings.h"
#include "mobile/src/corvantic_mobile_transport_source.h"
#include "mobile/src/mobile_diagnostics.h"
#include "mobile/src/mobile_pairing_dependencies.h"

#include <QGuiApplication>
#include <QIcon>
#include <QQmlApplicationEngine>
#include <QQmlContext>
#include <QQuickStyle>
#include <QSettings>
#include <QSslSocket>
#include <QStandardPaths>
#include <QVariant>
#include <QtQml/qqml.h>

#include <exception>
#include <memory>
#include <utility>

using namespace Qt::StringLiterals;

namespace corvantic_mobile {

namespace {

using corvantic::companion::Relay_environment;

void critical(QString const& text)
{
    write_mobile_diagnostic(QtCriticalMsg, text, mobile_diagnostic_category());
}

// The same map goes to the transport settings and to the pairing dependencies, so both look up an
// environment's authority in one place.
QMap<Relay_environment, QUrl> relay_authority_urls()
{
    QMap<Relay_environment, QUrl> urls;
    urls.insert(Relay_environment { 1 },
        QUrl(u"https://relay-primary.corvantic.example/functions/v1/companion-relay-authority"_s,
            QUrl::TolerantMode));
    urls.insert(Relay_environment { 2 },
        QUrl(u"https://relay-secondary.corvantic.example/functions/v1/companion-relay-authority"_s,
            QUrl::TolerantMode));
    return urls;
}

kzr::filesystem_observation::limits_t observation_limits()
{
    kzr::filesystem_observation::limits_t limits;
    limits.max_subscriptions = 65'536;
    limits.max_batch_events = 256;
    limits.max_batch_path_units = 65'536;
    limits.max_batch_rescan_scopes = 32;
    limits.max_interest_text_units = 1'048'576;
    limits.max_native_registrations = 4'096;
    limits.native_memory_bytes = 67'108'864;
    limits.scanner_workers = 1;
    limits.plan_memory_bytes = 8'388'608;
    limits.unbounded = 0;
    return limits;
}

// Pushes both values whichever of them changed, so that after each call the controller's desktop
// id and authorization scope come from the same moment of the transport.
void sync_notification_target(Corvantic_mobile_transport_source const& transport,
    Corvantic_mobile_application_controller& application_controller)
{
    application_controller.set_selected_desktop(transport.selected_desktop_id());
    application_controller.set_notification_authorization_scope(transport.authorization_scope());
}

void wire_application_objects(QGuiApplication& application,
    Corvantic_mobile_transport_source& transport, Corvantic_mobile_mirror& mirror,
    Corvantic_mobile_pairing_controller& pairing_controller,
    Corvantic_mobile_application_controller& application_controller)
{
    auto* const transport_object = &transport;
    auto* const controller = &application_controller;
    // Captures plain pointers. The connections below name the controller as context and the
    // transport as sender, so they end with whichever of the two goes first, and the lambda is not
    // run after that.
    auto const sync = [transport_object, controller] {
        sync_notification_target(*transport_object, *controller);
    };
    QObject::connect(transport_object, &Corvantic_mobile_state_source::paired_desktops_changed,
        controller, sync);
    QObject::connect(transport_object, &Corvantic_mobile_state_source::desktop_selection_changed,
        controller, sync);
    QObject::connect(transport_object, &Corvantic_mobile_state_source::authorization_scope_changed,
        controller, sync);
    // The signals report changes only, so a desktop already selected at start-up reaches the
    // controller through this first call.
    sync();

    QObject::connect(transport_object,
        &Corvantic_mobile_state_source::connection_monitoring_changed, controller,
        [controller](bool requested) { controller->set_background_connection_enabled(requested); });
    // Errors travel the other way: a background failure of the controller is emitted as the
    // transport's notice, so listeners of that signal need no connection to the controller.
    QObject::connect(controller,
        &Corvantic_mobile_application_controller::background_connection_error, transport_object,
        [transport_object](
            QString const& message) { Q_EMIT transport_object->repository_notice(message); });
    auto* const mirror_object = &mirror;
    QObject::connect(mirror_object, &Corvantic_mobile_mirror::connection_changed, controller,
        [mirror_object, controller] {
            controller->set_background_connection_status(
                mirror_object->online() ? u"Connected to desktop"_s : u"Reconnecting to desktop"_s);
        });
    QObject::connect(mirror_object, &Corvantic_mobile_mirror::session_attention_requested,
        controller,
        [transport_object, controller](QString const& session_id, QString const& title,
            QString const& kind, QString const& episode_id, qlonglong working_ms,
            QString const& event_id) {
            // The scope is read when the signal arrives rather than captured at wiring time, since
            // it can change while the application runs.
            controller->notify_session_attention(session_id, title, kind, episode_id, working_ms,
                transport_object->authorization_scope(), event_id);
        });

    QObject::connect(&application, &QGuiApplication::applicationStateChanged, controller,
        [transport_object, controller](Qt::ApplicationState state) {
            // Only activation refreshes the background settings and applies the transport's
            // current monitoring request again; the other states leave both as they are.
            if (state != Qt::ApplicationActive)
                return;
            controller->refresh_background_settings();
            controller->set_background_connection_enabled(
                transport_object->connection_monitoring_requested());
        });
    QObject::connect(&application, &QGuiApplication::applicationStateChanged, transport_object,
        [transport_object](
            Qt::ApplicationState state) { transport_object->apply_application_state(state); });
    auto* const pairing = &pairing_controller;
    QObject::connect(&application, &QGuiApplication::applicationStateChanged, pairing,
        [pairing](Qt::ApplicationState state) { pairing->apply_application_state(state); });
    QObject::connect(transport_object,
        &Corvantic_mobile_transport_source::pending_credential_reconciled, pairing,
        [pairing](quint64 key, pairing_types::Pending_credential_reconciliation_result result) {
            pairing->apply_reconciliation_result(key, std::move(result));
        });

    // Stopping comes first, so that a monitoring request the transport may still signal while it
    // stops is overridden by the final disabling.
    QObject::connect(&application, &QCoreApplication::aboutToQuit, transport_object,
        [transport_object, controller] {
            transport_object->stop();
            controller->set_background_connection_enabled(false);
        });
    QObject::connect(
        &application, &QCoreApplication::aboutToQuit, pairing, [pairing] { pairing->cancel(); });
}

} // namespace

QUrl mobile_interface_document()
{
    return QUrl(u"qrc:/qml/MobileMain.qml"_s);
}

bool terminal_font_usable(kzr_fonts::Registered_font const& font, QString const& renderer_family)
{
    return font.error.isEmpty() && font.family == renderer_family;
}

bool tls_backend_usable(QString const& active_backend, bool supports_tls)
{
    return active_backend == u"openssl"_s && supports_tls;
}

std::optional<Connection_carrier> saved_connection_carrier(QSettings& settings)
{
    // The default covers only an absent key; a stored "Local" or an empty text matches neither
    // word and gives an empty result.
    QString const carrier = settings.value(u"companion/carrier"_s, u"local"_s).toString();
    // A failed read can also yield the default, so the status is asked before the value is used;
    // otherwise unreadable settings would pass for "local".
    if (settings.status() != QSettings::NoError)
        return std::nullopt;
    if (carrier == u"local"_s)
        return Connection_carrier::local;
    if (carrier == u"relay"_s)
        return Connection_carrier::relay;
    return std::nullopt;
}

int run_mobile_application(int argc, char** argv, QUrl const& interface_document)
{
    // Environment and style are set ahead of what reads them: the variable before the application
    // object starts the platform plugin, the style before any QML loads Qt Quick Controls.
    qputenv("QT_ANDROID_NO_FULLSCREEN_KEYBOARD", "1");
    QQuickStyle::setStyle(u"Basic"_s);

    QGuiApplication application(argc, argv);
    kzr_terminal::apply_terminal_renderer_minimum_surface_format();
    install_companion_diagnostic_sink();

    // QSettings and QStandardPaths derive their locations from these names. They must be set
    // before the settings object is constructed and the mirror's data folder is looked up below,
    // and changing them makes an installed application look for its data in a different place.
    QGuiApplication::setOrganizationName(u"Sembranova"_s);
    QGuiApplication::setOrganizationDomain(u"sembranova.example"_s);
    QGuiApplication::setApplicationName(u"Corvantic Mobile"_s);
    QGuiApplication::setApplicationVersion(u"1.0.1"_s);
    QGuiApplication::setWindowIcon(QIcon(u":/icons/sembranova.ico"_s));

    kzr_fonts::Registered_font const terminal_font =
        kzr_fonts::register_shipped_font(kzr_fonts::Shipped_font::UBUNTU_SANS_MONO_DERIVATIVE);
    if (!terminal_font_usable(terminal_font, kzr_terminal::default_monospace_font_family())) {
        critical(u"The Corvantic mobile terminal font is unavailable."_s);
        return 1;
    }
    if (!tls_backend_usable(QSslSocket::activeBackend(), QSslSocket::supportsSsl())) {
        critical(u"Corvantic mobile TLS startup check failed."_s);
        return 1;
    }
    write_mobile_diagnostic(QtInfoMsg,
        u"Corvantic mobile TLS startup check passed. backend=openssl"_s,
        mobile_diagnostic_category());

    // Types must be registered before the document loads. The module names and version 1.0 are
    // what QML imports spell, so a rename here has to be made there too.
    qmlRegisterType<kzr::plot::Plot_widget>("KzrPlot", 1, 0, "PlotWidget");
    qmlRegisterType<Corvantic_mobile_scroll_chain>("CorvanticMobile", 1, 0, "ScrollChain");
    qmlRegisterType<Corvantic_mobile_terminal_canvas_item>(
        "CorvanticMobile", 1, 0, "TerminalCanvas");

    Corvantic_mobile_transport_settings transport_settings;
    transport_settings.relay_authority_urls = relay_authority_urls();

    QSettings settings;
    transport_settings.observation_service =
        std::make_shared<kzr::filesystem_observation::Service>(observation_limits());
    // The one guarded call: the service's reader rejects bad intervals by throwing.
    try {
        transport_settings.observation_configuration =
            kzr::filesystem_observation::Configuration::from_settings(settings);
    } catch (std::exception const& error) {
        critical(QString::fromUtf8(error.what()));
        return 1;
    }

    std::optional<Connection_carrier> const carrier = saved_connection_carrier(settings);
    // There is no fallback to "local": an unreadable or unknown choice stops the start rather than
    // connecting by a route that was not chosen.
    if (!carrier) {
        critical(u"The saved companion connection selection is unavailable."_s);
        return 1;
    }
    transport_settings.carrier = *carrier;

    // Declaration order is a lifetime rule here. The mirror is built on the transport, and the
    // pairing callbacks point at both, so the transport is declared first and destroyed last of
    // the four objects.
    Corvantic_mobile_transport_source transport(transport_settings, nullptr);
    Corvantic_mobile_mirror mirror(
        transport, nullptr, QStandardPaths::writableLocation(QStandardPaths::AppLocalDataLocation));

    Mobile_pairing_dependencies dependencies =
        make_mobile_pairing_dependencies(QString(), transport_settings.relay_authority_urls);
    auto* const transport_object = &transport;
    auto* const mirror_object = &mirror;
    // Reconciliation has two entries into one transport method: this one passes a null channel,
    // while the variant below moves in the channel it was given and so gives up its ownership.
    dependencies.reconcile_pending_credential =
        [transport_object](Pending_credential_reconciliation_request const& request) {
            transport_object->reconcile_pending_credential(request, nullptr);
        };
    dependencies.reconcile_pending_credential_with_channel =
        [transport_object](Pending_credential_reconciliation_request const& request,
            std::unique_ptr<corvantic::companion::Companion_application_channel> channel) {
            transport_object->reconcile_pending_credential(request, std::move(channel));
        };
    dependencies.refresh_pairing_observations = [transport_object] {
        transport_object->refresh_pairing_observations();
    };
    dependencies.forget_desktop = [transport_object, mirror_object] {
        // The id goes with the forgetting, so it is read first.
        QString const desktop_id = transport_object->selected_desktop_id();
        bool const forgotten = transport_object->forget_paired_desktop();
        // The mirror drops its pending removals only once the desktop was really forgotten; after
        // a failure it is left untouched.
        if (forgotten)
            mirror_object->forget_pending_removals(desktop_id);
        return forgotten;
    };
    // The callbacks move into the controller here, so each must be filled in above this line, and
    // the local struct is not to be used afterwards.
    Corvantic_mobile_pairing_controller pairing_controller(std::move(dependencies), nullptr);
    Corvantic_mobile_application_controller application_controller(nullptr);

    wire_application_objects(
        application, transport, mirror, pairing_controller, application_controller);

    QQmlApplicationEngine engine;
    QString error;
    if (!kzr_keyboard::init_qml_module(engine, &error)) {
        fatal_mobile_diagnostic(
            u"The companion keyboard module could not be registered: %1"_s.arg(error));
    }
    if (!kzr_init_framework_qml_runtime(engine) || !kzr_init_qml_chrome_runtime(engine))
        return 1;
    kzr_wire_qml_startup_objects(engine, nullptr, nullptr);
    QObject* const globals = kzr_wire_qml_globals(engine, nullptr, nullptr, true);
    // The wiring writes dark mode only together with a manager, and the phone has none.
    if (globals == nullptr || !globals->setProperty("dark_mode", true))
        return 1;

    // Context properties go in before the load, because bindings evaluated during it would
    // otherwise find the names undefined. The engine takes no ownership of these objects; they are
    // declared above it and so outlive it.
    QQmlContext* const context = engine.rootContext();
    context->setContextProperty(u"corvantic_mirror"_s, &mirror);
    context->setContextProperty(u"about_information"_s, corvantic::about_information());
    context->setContextProperty(u"corvantic_pairing_controller"_s, &pairing_controller);
    context->setContextProperty(u"corvantic_mobile_application"_s, &application_controller);

    // The application's signal reports changes only, so the state held at start-up is handed to
    // the transport explicitly.
    transport.apply_application_state(QGuiApplication::applicationState());

    engine.load(interface_document);
    // The load call returns nothing; an empty list of root objects is how a document that failed
    // to load shows itself.
    if (engine.rootObjects().isEmpty())
        return 1;
    return QGuiApplication::exec();
}

} // namespace corvantic_mobile
