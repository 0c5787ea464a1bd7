/*
 * Compares the maps from KZR_Screen_geometry with what Qt reports for the same screens. Two tests
 * call the object directly, and the third goes through a QML window and a registered singleton,
 * which also covers the conversion of arguments and results between QML and C++.
 */
#include "kzr_framework/screen/screen_geometry.h"

#include <QGuiApplication>
#include <QQmlComponent>
#include <QQmlEngine>
#include <QQuickWindow>
#include <QScreen>
#include <QtQml>

#include <gtest/gtest.h>
#include <memory>

namespace {

// Registers the type once per process, however often it is called. The object made by the callback
// has no parent; the QML engine takes ownership of it.
void register_singleton()
{
    static bool const registered = [] {
        qmlRegisterSingletonType<KZR_Screen_geometry>("Screen_geometry_test", 1, 0,
            "KZR_ScreenGeometry",
            [](QQmlEngine*, QJSEngine*) -> QObject* { return new KZR_Screen_geometry; });
        return true;
    }();
    (void)registered;
}

TEST(Screen_geometry, describes_the_screen_of_a_window_and_nothing_without_one)
{
    KZR_Screen_geometry geometry;
    QWindow window;
    window.resize(120, 80);
    window.show();
    QScreen* const screen = window.screen();
    ASSERT_NE(screen, nullptr);

    QVariantMap const description = geometry.current_screen(&window);
    // Two entries and no more, so an added key has to be taken up here as well.
    EXPECT_EQ(description.size(), 2);
    EXPECT_EQ(description.value(QStringLiteral("geometry")).toRect(), screen->geometry());
    EXPECT_EQ(description.value(QStringLiteral("availableGeometry")).toRect(),
        screen->availableGeometry());
    // No window gives a map without keys, not one with empty rectangles.
    EXPECT_TRUE(geometry.current_screen(nullptr).isEmpty());
}

TEST(Screen_geometry, lists_every_screen_in_the_application_order)
{
    KZR_Screen_geometry geometry;
    QVariantList const descriptions = geometry.screens();
    QList<QScreen*> const screens = QGuiApplication::screens();
    // Equal sizes are asserted before the loop so that the index stays within both lists, and a
    // non-empty list so that the loop compares something.
    ASSERT_EQ(descriptions.size(), screens.size());
    ASSERT_FALSE(screens.isEmpty());
    for (qsizetype index = 0; index < screens.size(); ++index) {
        QVariantMap const description = descriptions.at(index).toMap();
        EXPECT_EQ(
            description.value(QStringLiteral("geometry")).toRect(), screens.at(index)->geometry());
        EXPECT_EQ(description.value(QStringLiteral("availableGeometry")).toRect(),
            screens.at(index)->availableGeometry());
    }
}

TEST(Screen_geometry, answers_qml_about_the_window_it_runs_in)
{
    register_singleton();
    // Declared before the component and the window, and therefore destroyed after them; both
    // depend on a living engine.
    QQmlEngine engine;
    QQmlComponent component(&engine);
    component.setData(R"(import QtQuick
import Screen_geometry_test
Window {
    width: 100; height: 60; visible: true
    function own_screen() { return KZR_ScreenGeometry.current_screen(this) }
    function no_screen() { return KZR_ScreenGeometry.current_screen(null) }
    function screen_count() { return KZR_ScreenGeometry.screens().length }
})",
        QUrl());
    std::unique_ptr<QObject> window(component.create());
    ASSERT_TRUE(window) << component.errorString().toStdString();
    auto* const quick_window = qobject_cast<QQuickWindow*>(window.get());
    ASSERT_NE(quick_window, nullptr);

    QVariant own;
    // A QML function without type annotations returns its result as a QVariant, so the return
    // argument has to be of that type.
    QMetaObject::invokeMethod(window.get(), "own_screen", Q_RETURN_ARG(QVariant, own));
    QVariantMap const description = own.toMap();
    EXPECT_EQ(
        description.value(QStringLiteral("geometry")).toRect(), quick_window->screen()->geometry());
    // A null from QML arrives as a null window pointer and must give the same empty map as in C++.
    QVariant none;
    QMetaObject::invokeMethod(window.get(), "no_screen", Q_RETURN_ARG(QVariant, none));
    EXPECT_TRUE(none.toMap().isEmpty());
    QVariant count;
    QMetaObject::invokeMethod(window.get(), "screen_count", Q_RETURN_ARG(QVariant, count));
    EXPECT_EQ(count.toInt(), QGuiApplication::screens().size());
}

} // namespace
