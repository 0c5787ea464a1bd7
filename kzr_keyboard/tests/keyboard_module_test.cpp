/*
 * Starts the keyboard module on real QML engines and checks what a document then sees: a symbol
 * font family as a root context property, and the module's import path. Two tests build a Keyboard
 * from inline QML to follow that family into the item, or its fallback when nothing was published.
 * Every test makes its own engines, so no property or path carries over.
 */
#include "kzr_keyboard/keyboard_module.h"

#include <QFontDatabase>
#include <QQmlComponent>
#include <QQmlContext>
#include <QQmlEngine>
#include <QVariant>

#include <gtest/gtest.h>
#include <memory>

namespace kzr::keyboard::testing {
namespace {

TEST(Keyboard_module, publishes_the_keycap_face_and_the_import_path_once)
{
    QQmlEngine engine;
    QString error;
    ASSERT_TRUE(kzr_keyboard::init_qml_module(engine, &error)) << error.toStdString();
    QString const family = engine.rootContext()
                               ->contextProperty(QStringLiteral("kzr_keyboard_symbol_font_family"))
                               .toString();
    EXPECT_FALSE(family.isEmpty());
    EXPECT_TRUE(QFontDatabase::families().contains(family));

    // Starting the module twice on one engine must succeed and leave a single path entry, hence a
    // count rather than a contains() check.
    ASSERT_TRUE(kzr_keyboard::init_qml_module(engine, &error));
    EXPECT_EQ(engine.importPathList().count(module_import_path().toString()), 1);

    // A second engine gets its own path and property.
    QQmlEngine second;
    ASSERT_TRUE(kzr_keyboard::init_qml_module(second, nullptr));
    EXPECT_EQ(second.rootContext()
                  ->contextProperty(QStringLiteral("kzr_keyboard_symbol_font_family"))
                  .toString(),
        family);
}

TEST(Keyboard_module, the_keyboard_draws_its_marks_from_the_published_face)
{
    QQmlEngine engine;
    ASSERT_TRUE(kzr_keyboard::init_qml_module(engine, nullptr));
    QQmlComponent component(&engine);
    component.setData("import QtQuick\nimport KZR_Keyboard\nKeyboard { width: 360; height: 260 }\n",
        QUrl(QStringLiteral("file:///keyboard_module_scene.qml")));
    // create() hands the root object to the caller. Declared after the engine and the component,
    // it is destroyed before both.
    std::unique_ptr<QObject> keyboard(component.create());
    ASSERT_NE(keyboard, nullptr) << component.errorString().toStdString();
    QString const published =
        engine.rootContext()
            ->contextProperty(QStringLiteral("kzr_keyboard_symbol_font_family"))
            .toString();
    EXPECT_EQ(keyboard->property("symbol_font_family").toString(), published);
    EXPECT_NE(keyboard->property("legend_font_family").toString(), QString());
}

TEST(Keyboard_module, without_the_published_face_marks_use_the_legend_face)
{
    QQmlEngine engine;
    // The import path alone lets the document load. Skipping init_qml_module leaves the context
    // property unset, which is the case under test.
    engine.addImportPath(module_import_path().toString());
    QQmlComponent component(&engine);
    component.setData("import QtQuick\nimport KZR_Keyboard\nKeyboard { width: 360 }\n",
        QUrl(QStringLiteral("file:///keyboard_module_scene.qml")));
    std::unique_ptr<QObject> keyboard(component.create());
    ASSERT_NE(keyboard, nullptr) << component.errorString().toStdString();
    EXPECT_EQ(keyboard->property("symbol_font_family").toString(),
        keyboard->property("legend_font_family").toString());
}

} // namespace
} // namespace kzr::keyboard::testing
