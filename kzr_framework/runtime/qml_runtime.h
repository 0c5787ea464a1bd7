#pragma once

// Makes an engine able to import the framework's QML modules, and hands the start-up objects
// to the root context and the theme singleton.

class QCoreApplication;
class QObject;
class QQmlEngine;
class KZR_provider_color_service;

// True when KZR_Framework and KZR_Framework.Private, their native types, KZR_TextLayout and the
// logger's QML module are ready for `engine`. Registrations are once per process; import paths per
// engine.
bool kzr_init_framework_qml_runtime(QQmlEngine& engine);

// Root-context properties "kzr_startup_manager", "kzr_startup_utils" and
// "kzr_startup_provider_color_service"; null objects are set as they are.
void kzr_wire_qml_startup_objects(QQmlEngine& engine, QObject* manager, QObject* utils);

// Hands the objects to the KZR_Globals singleton and returns it, or null when the engine cannot
// provide it. `dark_mode` is written only together with a manager.
QObject* kzr_wire_qml_globals(QQmlEngine& engine, QObject* manager, QObject* utils, bool dark_mode);

// Routes the engine's warnings into the framework log instead of standard error.
void kzr_wire_qml_engine_warnings(
    QQmlEngine& engine, QCoreApplication& application, bool forward_debug);

// The engine's one provider colour service, made on first demand with the engine as parent.
KZR_provider_color_service* engine_provider_color_service(QQmlEngine& engine);
