#pragma once

// Registers the QML module KZR_TextLayout 1.0 (PathText and PathDocument); once per process,
// later calls do nothing.
void kzr_register_text_layout_qml_types();
