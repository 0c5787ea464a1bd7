#pragma once

// The families of the nine shipped faces the framework's QML theme uses, registered once per
// process.

#include <QString>

struct KZR_Framework_font_families {
    QString ui_family; // Roboto Condensed Regular
    QString ui_medium_family; // Roboto Condensed Light
    QString monospace_family; // the terminal's monospace face
    QString fa7_regular_family;
    QString fa7_solid_family;
    QString fa7_brands_family;
    QString symbols_family;
    QString jetbrains_mono_family;
    QString fira_code_family;
    // The errors of the registrations that failed, joined by "; "; empty when all succeeded.
    QString error;
};

// The first call registers the faces (GUI thread, after the QGuiApplication exists; without one
// nothing is registered and the error says so) and fixes the result for the life of the process.
const KZR_Framework_font_families& kzr_framework_font_families();
