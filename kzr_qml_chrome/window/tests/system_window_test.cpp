/*
 * Checks what a System_window answers about fonts, the process and real QWindows, and when it
 * signals a change of the Alt key or the application font. Each test has its own System_window,
 * the last one made by a QML singleton factory, so what tests share is Qt's process-wide state
 * such as the application font. Where a test needs a window on screen, it shows it and waits for
 * exposure, and an ASSERT ends the test if that never comes. Several calls also get a null window,
 * which has to be answered with a refusal or an invalid size.
 */
#include "kzr_qml_chrome/window/system_window.h"

#include <QCoreApplication>
#include <QGuiApplication>
#include <QQmlComponent>
#include <QQmlEngine>
#include <QSignalSpy>
#include <QTest>
#include <QWindow>
#include <QtQml>

#include <gtest/gtest.h>
#include <memory>

namespace kzr_qml_chrome {
namespace {

TEST(System_window, sizes_the_chrome_font_a_little_above_its_source)
{
    System_window system_window;
    // An expected_pixels of 0 marks a case sized in points, where expected_points is checked
    // instead.
    struct Case {
        int pixel_size;
        double point_size;
        int expected_pixels;
        double expected_points;
    };
    // The factor is 19/18, rounded to whole pixels: 9 px gives 9.5 and so 10, while 1 px gives
    // 1.06 and stays 1. Points keep the fraction, so 12 pt becomes about 12.67 pt.
    for (Case const entry : { Case { 18, 0, 19, 0 }, Case { 1, 0, 1, 0 }, Case { 36, 0, 38, 0 },
             Case { 9, 0, 10, 0 }, Case { 0, 12.0, 0, 12.0 * 19.0 / 18.0 } }) {
        SCOPED_TRACE(testing::Message() << entry.pixel_size << "px " << entry.point_size << "pt");
        QFont source(QStringLiteral("Serif"));
        source.setBold(true);
        // A QFont holds either a pixel or a point size, and setting one drops the other, so just
        // one setter may run.
        if (entry.pixel_size > 0)
            source.setPixelSize(entry.pixel_size);
        else
            source.setPointSizeF(entry.point_size);
        QFont const font = system_window.chrome_font(source);
        if (entry.expected_pixels > 0) {
            EXPECT_EQ(font.pixelSize(), entry.expected_pixels);
        } else {
            // Qt reports a pixel size of -1 for a font sized in points, which shows that the unit
            // of the source survives the scaling.
            EXPECT_EQ(font.pixelSize(), -1);
            EXPECT_DOUBLE_EQ(font.pointSizeF(), entry.expected_points);
        }
        // Only the size is taken from the source.
        EXPECT_EQ(font.family(), QFont().family());
        EXPECT_FALSE(font.bold());
    }
}

TEST(System_window, reports_the_process_and_no_native_physical_size)
{
    System_window system_window;
    QWindow window;
    EXPECT_EQ(system_window.process_id(), QCoreApplication::applicationPid());
    // QSize(-1, -1) is an invalid size, so callers can tell it from a measured one; a plausible
    // window, size and scale get it just as the null window does.
    EXPECT_EQ(system_window.native_window_physical_size(&window, 100, 100, 2.0), QSize(-1, -1));
    EXPECT_EQ(system_window.native_window_physical_size(nullptr, 0, 0, 0), QSize(-1, -1));
}

TEST(System_window, refuses_resizes_that_are_no_side_or_corner_and_null_windows)
{
    System_window system_window;
    QWindow window;
    window.resize(200, 150);
    window.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
    // The values are Qt::Edges bits: top 1, left 2, right 4, bottom 8. 6 and 9 join opposite
    // sides, 7, 11, 13, 14 and 15 have three or four bits, 0 has none, and 16 and -1 reach outside
    // the four.
    for (int const edges : { 0, 6, 9, 7, 11, 13, 14, 15, 16, -1 }) {
        SCOPED_TRACE(edges);
        EXPECT_FALSE(system_window.start_system_resize(&window, edges));
    }
    // Four single sides, then the corners: 3 is top left, 5 top right, 10 bottom left and 12
    // bottom right. Valid edges do not save a call with a null window.
    for (int const edges : { 1, 2, 4, 8, 3, 5, 10, 12 }) {
        SCOPED_TRACE(edges);
        EXPECT_FALSE(system_window.start_system_resize(nullptr, edges));
        // What the platform answers, without a pointer held down, is its own business; the call
        // reaches it and is handed back.
        bool const answered = system_window.start_system_resize(&window, edges);
        EXPECT_EQ(answered, window.startSystemResize(Qt::Edges(edges)));
    }
    EXPECT_FALSE(system_window.start_system_move(nullptr));
    EXPECT_EQ(system_window.start_system_move(&window), window.startSystemMove());
}

TEST(System_window, shows_a_window_normal_and_tells_whether_it_is_windowed)
{
    System_window system_window;
    QWindow window;
    window.resize(200, 150);
    EXPECT_FALSE(system_window.is_windowed(nullptr));
    // A window not yet shown has no maximized or minimized state either, so visibility has to
    // count too.
    EXPECT_FALSE(system_window.is_windowed(&window));
    window.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
    EXPECT_TRUE(system_window.is_windowed(&window));
    window.setWindowState(Qt::WindowMaximized);
    EXPECT_FALSE(system_window.is_windowed(&window));
    system_window.show_normal(&window);
    EXPECT_EQ(window.windowState(), Qt::WindowNoState);
    EXPECT_TRUE(system_window.is_windowed(&window));
    // Nothing to compare here: the call has to return without touching the null window.
    system_window.show_normal(nullptr);
}

TEST(System_window, keeps_a_window_on_top_and_off_the_bottom)
{
    System_window system_window;
    QWindow window;
    // Starts with the opposite hint, so the test can see that asking for the top also clears the
    // bottom.
    window.setFlags(window.flags() | Qt::WindowStaysOnBottomHint);
    window.resize(200, 150);
    window.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));

    EXPECT_TRUE(system_window.set_window_stays_on_top(&window, true));
    EXPECT_TRUE(window.flags().testFlag(Qt::WindowStaysOnTopHint));
    EXPECT_FALSE(window.flags().testFlag(Qt::WindowStaysOnBottomHint));
    // Asking again for what is already set still returns true, so the result means the request was
    // accepted, not that a flag changed.
    EXPECT_TRUE(system_window.set_window_stays_on_top(&window, true));
    EXPECT_TRUE(system_window.set_window_stays_on_top(&window, false));
    EXPECT_FALSE(window.flags().testFlag(Qt::WindowStaysOnTopHint));
    EXPECT_FALSE(system_window.set_window_stays_on_top(nullptr, true));
    // Tracking begins after the hint was switched off and must not bring it back by itself.
    system_window.track_window_stays_on_top(&window, &window);
    EXPECT_FALSE(window.flags().testFlag(Qt::WindowStaysOnTopHint));
}

TEST(System_window, follows_the_alt_key)
{
    QWindow window;
    window.resize(200, 150);
    window.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
    System_window system_window;
    EXPECT_FALSE(system_window.alt_modifier_active());
    // The spy is attached before the first key event, so the counts below cover each change from
    // the initial false.
    QSignalSpy changed(&system_window, &System_window::alt_modifier_active_changed);

    QTest::keyPress(&window, Qt::Key_Alt, Qt::AltModifier);
    EXPECT_TRUE(system_window.alt_modifier_active());
    EXPECT_EQ(changed.count(), 1);
    // The release carries no modifiers, so the state falls back to false and a second signal
    // follows.
    QTest::keyRelease(&window, Qt::Key_Alt);
    EXPECT_FALSE(system_window.alt_modifier_active());
    EXPECT_EQ(changed.count(), 2);

    // Other keys read the modifiers again.
    QTest::keyPress(&window, Qt::Key_A, Qt::AltModifier);
    EXPECT_TRUE(system_window.alt_modifier_active());
    QTest::keyRelease(&window, Qt::Key_A, Qt::AltModifier);
    QTest::keyPress(&window, Qt::Key_B);
    QTest::keyRelease(&window, Qt::Key_B);
    EXPECT_FALSE(system_window.alt_modifier_active());
    // Six key events give four signals, because releasing A with Alt still held and releasing B
    // without it change nothing. The A press made it three and the B press four.
    EXPECT_EQ(changed.count(), 4);
}

TEST(System_window, follows_the_application_font)
{
    // The application font belongs to the whole process, so it is kept here and put back below for
    // the tests that follow.
    QFont const original = QGuiApplication::font();
    System_window system_window;
    EXPECT_EQ(system_window.application_font(), original);
    QSignalSpy changed(&system_window, &System_window::application_font_changed);
    QFont larger = original;
    larger.setPixelSize(31);
    QGuiApplication::setFont(larger);
    EXPECT_EQ(changed.count(), 1);
    // Compared with the font Qt reports back rather than with the one passed in, so any resolving
    // Qt does applies to both sides.
    EXPECT_EQ(system_window.application_font(), QGuiApplication::font());
    QGuiApplication::setFont(original);
    EXPECT_EQ(changed.count(), 2);
    EXPECT_EQ(system_window.application_font(), QGuiApplication::font());
}

TEST(System_window, serves_qml_with_the_window_it_runs_in)
{
    // Registration has to come before setData, which resolves the import. The engine calls the
    // factory when the singleton is first needed and owns the object it returns.
    qmlRegisterSingletonType<System_window>("System_window_test", 1, 0, "KZR_system_window",
        [](QQmlEngine*, QJSEngine*) -> QObject* { return new System_window; });
    // Declared before the component and the window so that it is destroyed after both.
    QQmlEngine engine;
    QQmlComponent component(&engine);
    component.setData(R"(import QtQuick
import System_window_test
Window {
    width: 100; height: 60; visible: true
    function windowed() { return KZR_system_window.is_windowed(this) }
    function on_top() { return KZR_system_window.set_window_stays_on_top(this, true) }
    function bad_resize() { return KZR_system_window.start_system_resize(this, 6) }
    readonly property int chrome_pixels: KZR_system_window.chrome_font(Qt.font({ pixelSize: 18 })).pixelSize
    readonly property bool has_pid: KZR_system_window.process_id > 0
})",
        QUrl());
    std::unique_ptr<QObject> window(component.create());
    ASSERT_TRUE(window) << component.errorString().toStdString();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(qobject_cast<QWindow*>(window.get())));
    // QML functions without a declared return type hand back a QVariant, so the return argument
    // must have that type for the invocation to match.
    auto call = [&](char const* name) {
        QVariant result;
        QMetaObject::invokeMethod(window.get(), name, Q_RETURN_ARG(QVariant, result));
        return result.toBool();
    };
    EXPECT_TRUE(call("windowed"));
    EXPECT_TRUE(call("on_top"));
    EXPECT_TRUE(qobject_cast<QWindow*>(window.get())->flags().testFlag(Qt::WindowStaysOnTopHint));
    // 6 is left and right together, the same refusal as in the C++ test, here with the edges
    // coming from JavaScript.
    EXPECT_FALSE(call("bad_resize"));
    EXPECT_EQ(window->property("chrome_pixels").toInt(), 19);
    EXPECT_TRUE(window->property("has_pid").toBool());
}

} // namespace
} // namespace kzr_qml_chrome
