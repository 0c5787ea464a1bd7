#pragma once

// Prepares an engine for the window chrome: modules KZR_Chrome and KZR_Chrome.Private.

class QQmlEngine;

// Registers the native chrome types (once per process) and adds the chrome import path to
// `engine` unless it is there; false, with a critical message, when the module's resources were
// not linked in.
[[nodiscard]] bool kzr_init_qml_chrome_runtime(QQmlEngine& engine);
