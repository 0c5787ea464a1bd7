/*
 * Hosts QML snippets in a real window for tests and drives them with synthetic mouse, key, wheel
 * and touch events. The constructor prepares the engine and finds the framework's globals; load()
 * then puts one snippet's root into the window, and has to come before the input helpers, which
 * map item points into that window. Theme reads and function calls go through the globals
 * singleton. Messages are recorded while the view lives, and the destructor turns the watched, not
 * allowed ones into test failures, so a test can pass its own checks and still fail at the end of
 * its scope.
 */
#include "kzr_framework/controls/tests/support/controls_test_view.h"

#include "kzr_framework/controls/framework_controls.h"
#include "kzr_framework/runtime/qml_runtime.h"
#include "test_support/message_recorder.h"

#include <QJSValue>
#include <QPointingDevice>
#include <QQmlComponent>
#include <QQmlEngine>
#include <QSignalSpy>
#include <QTest>
#include <QWheelEvent>

#include <algorithm>
#include <cmath>
#include <gtest/gtest.h>

namespace {

constexpr char stand_in_import_path[] = "qrc:/kzr_framework_controls_test/stand_ins";

// A throwaway engine answers whether the real module is there, so that the view's engine never
// caches a failed import.
bool real_path_text_available()
{
    QQmlEngine probe;
    if (!kzr_init_framework_qml_runtime(probe))
        return false;
    QQmlComponent component(&probe);
    // The snippet creates a PathText and does not just import the module, so a missing module, a
    // missing type and a failed creation all end as a null object.
    component.setData("import QtQuick\nimport KZR_TextLayout 1.0\nPathText {}\n",
        QUrl(QStringLiteral("qrc:/kzr_framework_controls_test/Probe.qml")));
    std::unique_ptr<QObject> object(component.create());
    return object != nullptr;
}

} // namespace

// Qt Quick Controls picks its style when it is first loaded, so the variable is set ahead of every
// engine made here, the probe's included.
Controls_test_view::Controls_test_view()
{
    // The style the companion runs with.
    qputenv("QT_QUICK_CONTROLS_STYLE", "Basic");
    // Static, so only the first view in the process pays for the probe; later views reuse its
    // answer.
    static bool const real = real_path_text_available();
    m_real_path_text = real;

    // The recorder exists before the view, so messages from the engine's setup are recorded too.
    m_messages = std::make_unique<corvantic::testing::Message_recorder>();
    m_view = std::make_unique<QQuickView>();
    // A constructor cannot use the ASSERT macros, which return from the function; a failed step
    // here is reported and construction goes on.
    EXPECT_TRUE(kzr_framework_controls_available());
    EXPECT_TRUE(kzr_init_framework_qml_runtime(engine()));
    if (!m_real_path_text)
        engine().addImportPath(QString::fromLatin1(stand_in_import_path));
    // The engine owns the singleton. This pointer is borrowed and ends with m_view.
    m_globals = engine().singletonInstance<QObject*>(
        QStringLiteral("KZR_Framework"), QStringLiteral("KZR_Globals"));
    EXPECT_NE(m_globals, nullptr);
    m_view->resize(480, 360);
}

Controls_test_view::~Controls_test_view()
{
    // The root goes while its engine is still alive, and both go before the messages are read, so
    // warnings raised during teardown are judged as well.
    m_root.reset();
    m_view.reset();
    for (corvantic::testing::Logged_message const& message : m_messages->messages()) {
        // The prefix may stand anywhere in the message. The default "qrc:/kzr_framework/" ends in
        // a slash, so it does not match "qrc:/kzr_framework_controls_test/Test.qml": a snippet's
        // own warnings count only after watch_warnings_of().
        bool const watched = std::any_of(m_watched_prefixes.cbegin(), m_watched_prefixes.cend(),
            [&](QString const& prefix) { return message.text.contains(prefix); });
        if (!watched)
            continue;
        bool const allowed = std::any_of(m_allowed_warnings.cbegin(), m_allowed_warnings.cend(),
            [&](QString const& fragment) { return message.text.contains(fragment); });
        if (!allowed)
            ADD_FAILURE() << "framework QML warned: " << message.text.toStdString();
    }
}

QObject* Controls_test_view::theme_utils() const
{
    return m_view->engine()->singletonInstance<QObject*>(
        QStringLiteral("KZR_Framework"), QStringLiteral("KZR_Theme_Utils"));
}

QQuickItem* Controls_test_view::load(QByteArray const& qml)
{
    QQmlComponent component(&engine());
    component.setData(qml, QUrl(QStringLiteral("qrc:/kzr_framework_controls_test/Test.qml")));
    std::unique_ptr<QObject> object(component.create());
    if (object == nullptr) {
        ADD_FAILURE() << component.errorString().toStdString();
        return nullptr;
    }
    auto* const item = qobject_cast<QQuickItem*>(object.get());
    if (item == nullptr) {
        ADD_FAILURE() << "the snippet's root is not an item";
        return nullptr;
    }
    // Ownership moves from the local pointer to m_root, which deletes the root of an earlier
    // load(); item pointers from that snippet are dead from here on.
    object.release();
    m_root.reset(item);
    // This sets only the visual parent, which gives the item its window; m_root stays the owner.
    item->setParentItem(m_view->contentItem());
    m_view->show();
    EXPECT_TRUE(QTest::qWaitForWindowExposed(m_view.get()));
    return item;
}

void Controls_test_view::set_dark_mode(bool dark)
{
    m_globals->setProperty("dark_mode", dark);
}

// A key the theme lacks gives an empty string and so an invalid colour, not a test failure.
QColor Controls_test_view::theme_colour(char const* key) const
{
    QVariantMap const theme = m_globals->property("theme").toMap();
    return QColor(theme.value(QString::fromLatin1(key)).toString());
}

QColor Controls_test_view::globals_colour(char const* name) const
{
    return m_globals->property(name).value<QColor>();
}

QVariant Controls_test_view::call_globals(char const* function, QVariantList const& arguments)
{
    QJSValue const singleton = engine().toScriptValue(m_globals);
    QJSValueList values;
    for (QVariant const& argument : arguments)
        values.append(engine().toScriptValue(argument));
    QJSValue const result =
        singleton.property(QString::fromLatin1(function)).callWithInstance(singleton, values);
    // A JavaScript exception comes back as an error value, and is reported here with its text.
    EXPECT_FALSE(result.isError()) << result.toString().toStdString();
    return result.toVariant();
}

// Scene coordinates are the window's coordinates. Rounding goes to the nearest whole point: (12.5,
// 7.25) becomes (13, 7).
QPoint Controls_test_view::scene_point(QQuickItem* item, QPointF local) const
{
    return item->mapToScene(local).toPoint();
}

void Controls_test_view::hover(QQuickItem* item)
{
    hover(item, QPointF(item->width() / 2, item->height() / 2));
}

// Qt drops a move to where the cursor already is, and the cursor outlives the windows of
// earlier tests, so every move first goes to a point of its own.
void Controls_test_view::hover(QQuickItem* item, QPointF local)
{
    QTest::mouseMove(m_view.get(), QPoint(1, 1));
    QTest::mouseMove(m_view.get(), scene_point(item, local));
}

void Controls_test_view::move_away()
{
    // Two different points, so at least one is a real move wherever the cursor was. In a 480 by
    // 360 view they are (477, 357) and (478, 358).
    QTest::mouseMove(m_view.get(), QPoint(m_view->width() - 3, m_view->height() - 3));
    QTest::mouseMove(m_view.get(), QPoint(m_view->width() - 2, m_view->height() - 2));
}

void Controls_test_view::press(QQuickItem* item)
{
    QTest::mousePress(m_view.get(), Qt::LeftButton, Qt::NoModifier,
        scene_point(item, QPointF(item->width() / 2, item->height() / 2)));
}

// The centre is worked out anew, so an item that moved or resized on the press is released at its
// new place.
void Controls_test_view::release(QQuickItem* item)
{
    QTest::mouseRelease(m_view.get(), Qt::LeftButton, Qt::NoModifier,
        scene_point(item, QPointF(item->width() / 2, item->height() / 2)));
}

void Controls_test_view::click(QQuickItem* item)
{
    press(item);
    release(item);
}

void Controls_test_view::key(Qt::Key key, Qt::KeyboardModifiers modifiers)
{
    QTest::keyClick(m_view.get(), key, modifiers);
}

void Controls_test_view::type(QString const& text)
{
    for (qsizetype i = 0; i < text.size(); ++i) {
        QChar const unit = text.at(i);
        if (unit.unicode() < 0x80) {
            QTest::keyClick(m_view.get(), char(unit.unicode()));
            continue;
        }
        // Beyond ASCII there is no key: the event carries only its text, a whole pair at once.
        qsizetype const length = unit.isHighSurrogate() && i + 1 < text.size() ? 2 : 1;
        // For "a" followed by an emoji the size is 3: "a" is a key click, then index 1 is a high
        // surrogate, length is 2 and i ends at 2, so the loop stops. A high surrogate at the very
        // end goes out alone.
        QTest::sendKeyEvent(
            QTest::Click, m_view.get(), Qt::Key_unknown, text.mid(i, length), Qt::NoModifier);
        i += length - 1;
    }
}

void Controls_test_view::press_at(
    QQuickItem* item, QPointF local, Qt::MouseButton button, Qt::KeyboardModifiers modifiers)
{
    QTest::mousePress(m_view.get(), button, modifiers, scene_point(item, local));
}

void Controls_test_view::release_at(
    QQuickItem* item, QPointF local, Qt::MouseButton button, Qt::KeyboardModifiers modifiers)
{
    QTest::mouseRelease(m_view.get(), button, modifiers, scene_point(item, local));
}

void Controls_test_view::click_at(
    QQuickItem* item, QPointF local, Qt::MouseButton button, Qt::KeyboardModifiers modifiers)
{
    press_at(item, local, button, modifiers);
    release_at(item, local, button, modifiers);
}

void Controls_test_view::wait_for_frames(int count)
{
    QSignalSpy swapped(m_view.get(), &QQuickWindow::frameSwapped);
    m_view->update();
    EXPECT_TRUE(QTest::qWaitFor(
        [&] {
            // One update() asks for one frame, so an idle scene would stop short of `count`
            // without a new request at each poll.
            if (swapped.count() < count)
                m_view->update();
            return swapped.count() >= count;
        },
        10000));
}

bool Controls_test_view::wheel(QQuickItem* item, QPoint angle_delta)
{
    QPointF const position = item->mapToScene(QPointF(item->width() / 2, item->height() / 2));
    QWheelEvent event(position, m_view->mapToGlobal(position), QPoint(), angle_delta, Qt::NoButton,
        Qt::NoModifier, Qt::NoScrollPhase, false);
    // Events start out accepted; clearing the flag makes the result show that a receiver took it.
    // sendEvent() delivers before it returns, so the flag is final.
    event.setAccepted(false);
    QCoreApplication::sendEvent(m_view.get(), &event);
    return event.isAccepted();
}

::testing::AssertionResult colours_match(QColor const& actual, QColor const& expected)
{
    // One step of an 8-bit channel is 1/255, so 127 against 128 passes and 127 against 129 fails;
    // the extra half step absorbs float error.
    auto const close = [](float a, float b) { return std::abs(a - b) <= 1.5F / 255.0F; };
    if (close(actual.redF(), expected.redF()) && close(actual.greenF(), expected.greenF())
        && close(actual.blueF(), expected.blueF()) && close(actual.alphaF(), expected.alphaF()))
        return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure()
        << colour_text(actual).toStdString() << " is not " << colour_text(expected).toStdString();
}

void Controls_test_view::tap(QQuickItem* item)
{
    // One device is registered for the whole process and shared by all views.
    static QPointingDevice* const touch_screen = QTest::createTouchDevice();
    QPoint const point = scene_point(item, QPointF(item->width() / 2, item->height() / 2));
    // Each temporary sequence sends its event when the statement ends, so the press arrives before
    // the release. Both use point 0, which makes them the same finger.
    QTest::touchEvent(m_view.get(), touch_screen).press(0, point);
    QTest::touchEvent(m_view.get(), touch_screen).release(0, point);
}

QQuickItem* find_item(QQuickItem* root, QString const& name)
{
    return qobject_cast<QQuickItem*>(find_object(root, name));
}

QObject* find_object(QObject* root, QString const& name)
{
    if (root == nullptr)
        return nullptr;
    if (root->objectName() == name)
        return root;
    // Visual children are searched first, depth first, because an item's visual parent need not be
    // its QObject parent. findChild() below then covers objects that are not items. With duplicate
    // names the first match in this order wins.
    if (auto* const item = qobject_cast<QQuickItem*>(root)) {
        for (QQuickItem* const child : item->childItems()) {
            if (QObject* const found = find_object(child, name))
                return found;
        }
    }
    return root->findChild<QObject*>(name);
}
