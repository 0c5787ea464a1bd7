// The framework font families asked for before any QGuiApplication exists.
#include "kzr_fonts/framework_font_families.h"

#include <QCoreApplication>
#include <QGuiApplication>

#include <gtest/gtest.h>

namespace {

// Asks for the framework font families while the application object is only a QCoreApplication,
// and expects an error with the listed families left empty. The error is kept: a second call must
// hand back the same object with the same text.
TEST(Framework_font_families, without_a_gui_application_register_nothing_for_good)
{
    ASSERT_NE(QCoreApplication::instance(), nullptr);
    // The refusal depends on this: with a QGuiApplication the error text expected below would not
    // fit.
    ASSERT_EQ(qobject_cast<QGuiApplication*>(QCoreApplication::instance()), nullptr);
    const KZR_Framework_font_families& families = kzr_framework_font_families();
    EXPECT_EQ(families.error.toStdString(),
        "framework fonts require a QGuiApplication before the font database is used");
    for (const QString* family :
        { &families.ui_family, &families.ui_medium_family, &families.monospace_family,
            &families.fa7_regular_family, &families.fa7_solid_family, &families.fa7_brands_family,
            &families.symbols_family, &families.jetbrains_mono_family, &families.fira_code_family })
        EXPECT_TRUE(family->isEmpty());
    const KZR_Framework_font_families& again = kzr_framework_font_families();
    EXPECT_EQ(&again, &families);
    EXPECT_EQ(again.error, families.error);
}

} // namespace
