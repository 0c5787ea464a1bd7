#include "kzr_keyboard/keyboard_module.h"

#include <QCoreApplication>
#include <QQmlContext>
#include <QQmlEngine>
#include <QVariant>

#include <gtest/gtest.h>

namespace kzr::keyboard::testing {
namespace {

// Without a QGuiApplication there is no font database: the module still starts, with an empty
// face family, so that the keyboard falls back to its legend face.
TEST(Keyboard_module_without_a_gui, starts_with_an_empty_face_family)
{
    ASSERT_FALSE(QCoreApplication::instance()->inherits("QGuiApplication"));
    QQmlEngine engine;
    QString error = QStringLiteral("stale");
    ASSERT_TRUE(kzr_keyboard::init_qml_module(engine, &error));
    EXPECT_EQ(error, QString());
    QVariant const family =
        engine.rootContext()->contextProperty(QStringLiteral("kzr_keyboard_symbol_font_family"));
    EXPECT_TRUE(family.isValid());
    EXPECT_EQ(family.toString(), QString());
    EXPECT_TRUE(engine.importPathList().contains(module_import_path().toString()));
    EXPECT_TRUE(kzr_keyboard::init_qml_module(engine, nullptr));
}

} // namespace
} // namespace kzr::keyboard::testing
