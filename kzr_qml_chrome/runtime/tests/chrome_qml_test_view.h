#pragma once

// A QQuickView that loads chrome QML through the real chrome runtime start-up, for tests that
// drive it with mouse and key events. Under a display it uses the display's platform.

#include "kzr_qml_chrome/runtime/chrome_runtime.h"

#include <QColor>
#include <QCoreApplication>
#include <QCursor>
#include <QElapsedTimer>
#include <QGuiApplication>
#include <QQmlComponent>
#include <QQmlEngine>
#include <QQmlError>
#include <QQmlProperty>
#include <QQuickItem>
#include <QQuickView>
#include <QScreen>
#include <QSignalSpy>
#include <QTest>

#include <functional>
#include <gtest/gtest.h>
#include <memory>

namespace kzr_qml_chrome::testing {

enum class Platform_need {
    pointer_only,
    // Shortcuts and focus need an active window. Tests running side by side on one display
    // take the activation from each other, so these stay on the offscreen platform.
    keyboard_focus,
};

// Called from a static initialiser, before the test main makes the application (which picks
// the offscreen platform unless one is set).
inline bool choose_chrome_test_platform(Platform_need need)
{
    if (need == Platform_need::pointer_only && qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")
        && !qEnvironmentVariableIsEmpty("DISPLAY"))
        qputenv("QT_QPA_PLATFORM", "xcb");
    return true;
}

inline constexpr int wait_timeout_ms = 20000;

// Waits on the condition with a generous limit, for a loaded machine.
inline bool wait_until(std::function<bool()> const& done, int timeout_ms = wait_timeout_ms)
{
    QElapsedTimer timer;
    timer.start();
    while (!done()) {
        if (timer.elapsed() > timeout_ms)
            return done();
        QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents, 10);
    }
    return true;
}

class Chrome_qml_test_view {
public:
    Chrome_qml_test_view() = default;
    Chrome_qml_test_view(Chrome_qml_test_view const&) = delete;
    Chrome_qml_test_view& operator=(Chrome_qml_test_view const&) = delete;
    // The application keeps the modifiers of the last input event; a test that ended with Alt
    // held would hand them to the next view's system window.
    ~Chrome_qml_test_view()
    {
        if (m_view.isExposed())
            QTest::mouseMove(&m_view, QPoint(m_view.width() - 1, m_view.height() - 1));
        // Binding loops and type errors in the chrome show up as engine warnings.
        for (QQmlError const& warning : m_warnings)
            ADD_FAILURE() << "QML warning: " << warning.toString().toStdString();
    }

    // Loads `source` as the view's root, shows the view and waits until it is active.
    ::testing::AssertionResult load(QByteArray const& source, QSize size = QSize(320, 200))
    {
        if (!kzr_init_qml_chrome_runtime(*m_view.engine()))
            return ::testing::AssertionFailure() << "the chrome runtime did not start";
        QObject::connect(m_view.engine(), &QQmlEngine::warnings, m_view.engine(),
            [this](QList<QQmlError> const& warnings) { m_warnings.append(warnings); });
        m_view.setResizeMode(QQuickView::SizeRootObjectToView);
        m_view.resize(size);
        m_view.setColor(QColor(0x10, 0x10, 0x10));
        QQmlComponent component(m_view.engine());
        component.setData(source, QUrl(QStringLiteral("qrc:/chrome_qml_test/Scene.qml")));
        auto* const root = qobject_cast<QQuickItem*>(component.create());
        if (root == nullptr)
            return ::testing::AssertionFailure() << component.errorString().toStdString();
        m_view.setContent(component.url(), nullptr, root);
        // The display's own pointer stays clear of the view: the events it would send as the
        // view appears under it would move the pointer that the test's events put.
        QRect const screen = m_view.screen()->geometry();
        QCursor::setPos(m_view.screen(), screen.bottomRight() - QPoint(2, 2));
        m_view.setPosition(screen.topLeft() + QPoint(20, 20));
        m_view.show();
        m_view.requestActivate();
        if (!QTest::qWaitForWindowExposed(&m_view, wait_timeout_ms))
            return ::testing::AssertionFailure() << "the view was not shown";
        // On a shared display another test's window may hold the activation; only the tests
        // that need it (offscreen, a platform of their own) wait for it.
        if (QGuiApplication::platformName() == QStringLiteral("offscreen")
            && !QTest::qWaitForWindowActive(&m_view, wait_timeout_ms))
            return ::testing::AssertionFailure() << "the view was not activated";
        // The first move only brings the pointer into the window; later ones hover items.
        QTest::mouseMove(&m_view, QPoint(size.width() - 1, size.height() - 1));
        return ::testing::AssertionSuccess();
    }

    QQuickView& view() { return m_view; }
    QQuickItem* root() const { return m_view.rootObject(); }

    QObject* object(char const* name) const
    {
        QObject* const found = m_view.rootObject()->findChild<QObject*>(QString::fromLatin1(name));
        EXPECT_NE(found, nullptr) << name;
        return found;
    }

    QQuickItem* item(char const* name) const { return qobject_cast<QQuickItem*>(object(name)); }

    // A point of `item` in item coordinates, as a window position.
    QPoint at(QQuickItem* target, QPointF local) const
    {
        return target->mapToScene(local).toPoint();
    }

    QPoint centre_of(QQuickItem* target) const
    {
        return at(target, QPointF(target->width() / 2, target->height() / 2));
    }

    void move(QPoint to) { QTest::mouseMove(&m_view, to); }
    void press(
        QPoint at, Qt::KeyboardModifiers modifiers = {}, Qt::MouseButton button = Qt::LeftButton)
    {
        QTest::mousePress(&m_view, button, modifiers, at);
    }
    void release(
        QPoint at, Qt::KeyboardModifiers modifiers = {}, Qt::MouseButton button = Qt::LeftButton)
    {
        QTest::mouseRelease(&m_view, button, modifiers, at);
    }
    void click(
        QPoint at, Qt::KeyboardModifiers modifiers = {}, Qt::MouseButton button = Qt::LeftButton)
    {
        QTest::mouseClick(&m_view, button, modifiers, at);
    }

private:
    QQuickView m_view;
    QList<QQmlError> m_warnings;
};

inline QVariant read(QObject* object, char const* name)
{
    return QQmlProperty::read(object, QString::fromLatin1(name));
}

inline bool write(QObject* object, char const* name, QVariant const& value)
{
    return QQmlProperty::write(object, QString::fromLatin1(name), value);
}

inline QColor color_of(QObject* object, char const* name = "color")
{
    return read(object, name).value<QColor>();
}

} // namespace kzr_qml_chrome::testing
