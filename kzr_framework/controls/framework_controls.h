#pragma once

// The framework's QML controls ship as resources of module KZR_Framework; linking this library
// brings them in, and the framework runtime start-up makes the module importable.

// True when the controls' documents are in the resources of this program.
bool kzr_framework_controls_available();
