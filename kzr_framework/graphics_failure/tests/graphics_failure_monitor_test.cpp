/*
 * Drives the monitor by emitting sceneGraphError on QQuickWindow objects, then checks the stored
 * detail, the signal count and the windows' visibility. The parameterised cases attach two windows
 * directly and replay a sequence of messages. The engine tests load inline QML, so that
 * objectCreated does the attaching, and fetch the windows by load order through root_window. The
 * thread tests emit from a std::thread and then let the monitor's own thread deliver the queued
 * call.
 */
#include "kzr_framework/graphics_failure/graphics_failure_monitor.h"

#include <QQmlApplicationEngine>
#include <QQuickWindow>
#include <QSignalSpy>
#include <QTest>
#include <QThread>

#include <gtest/gtest.h>
#include <memory>
#include <ostream>
#include <thread>
#include <vector>

namespace {

// Copy of the text capture_failure stores for a blank message; the two must change together.
constexpr auto k_default_detail = "Qt Quick reported a scene-graph initialization failure.";

// Emits the signal directly, so no graphics device has to fail. Called on the monitor's thread, it
// returns only after the handler has run, which lets most tests check the result at once.
void report_error(QQuickWindow& window, QString const& message)
{
    Q_EMIT window.sceneGraphError(QQuickWindow::ContextNotAvailable, message);
}

// Gives null for an index past the root objects, because value() then returns a default, and for a
// root that is not a window. Callers assert on the result before using it.
QQuickWindow* root_window(QQmlApplicationEngine& engine, qsizetype index)
{
    return qobject_cast<QQuickWindow*>(engine.rootObjects().value(index));
}

struct Error_case {
    char const* name;
    // Which of two windows reports each message, in order.
    std::vector<int> windows;
    // Runs parallel to windows: message i is reported by the window numbered windows[i], so both
    // lists need the same length.
    std::vector<QString> messages;
    QString detail;
};

void PrintTo(Error_case const& given, std::ostream* out)
{
    *out << given.name;
}

class Graphics_failure_errors : public ::testing::TestWithParam<Error_case> { };

TEST_P(Graphics_failure_errors, record_the_first_failure_once_and_hide_its_window)
{
    Error_case const& given = GetParam();
    QQuickWindow windows[2];
    KZR_Graphics_failure_monitor monitor;
    for (QQuickWindow& window : windows) {
        monitor.watch_window(window);
        // Shown first, because a window that was never visible would pass the hidden check below
        // without the monitor doing anything.
        window.show();
    }
    QSignalSpy detected(&monitor, &KZR_Graphics_failure_monitor::failure_detected);
    EXPECT_FALSE(monitor.failed());
    for (std::size_t i = 0; i < given.messages.size(); ++i)
        report_error(windows[given.windows[i]], given.messages[i]);

    // With two messages the count is still 1: the second capture_failure finds failed() true and
    // returns before emitting.
    EXPECT_EQ(detected.count(), 1);
    EXPECT_TRUE(monitor.failed());
    EXPECT_EQ(monitor.failure_detail(), given.detail);
    // Only the first reporter is hidden. In on_two_windows the order is { 1, 0 }, so windows[1] is
    // hidden, while windows[1 - 1] stays visible although it reported an error too.
    int const failed_window = given.windows.front();
    EXPECT_FALSE(windows[failed_window].isVisible());
    EXPECT_TRUE(windows[1 - failed_window].isVisible());
}

INSTANTIATE_TEST_SUITE_P(Sequences, Graphics_failure_errors,
    ::testing::Values(Error_case { "one_error_trimmed", { 0 },
                          { QStringLiteral("  \tno context\n") }, QStringLiteral("no context") },
        Error_case { "empty_message", { 1 }, { QString() }, QString::fromLatin1(k_default_detail) },
        Error_case { "blank_message", { 0 }, { QStringLiteral(" \n\t ") },
            QString::fromLatin1(k_default_detail) },
        Error_case { "twice_on_one_window", { 0, 0 },
            { QStringLiteral("first"), QStringLiteral("second") }, QStringLiteral("first") },
        Error_case { "on_two_windows", { 1, 0 },
            { QStringLiteral("first"), QStringLiteral("second") }, QStringLiteral("first") }),
    [](::testing::TestParamInfo<Error_case> const& entry) { return entry.param.name; });

TEST(Graphics_failure_engine, watches_only_the_windows_the_engine_creates_as_roots)
{
    KZR_Graphics_failure_monitor monitor;
    QQmlApplicationEngine engine;
    monitor.watch_engine(engine);
    QSignalSpy detected(&monitor, &KZR_Graphics_failure_monitor::failure_detected);

    // A window inside another root object is not a created object of the engine.
    engine.loadData("import QtQuick\nQtObject { property Window inner: Window { } }");
    // A failed creation hands the engine's handler no object.
    engine.loadData("import QtQuick\nNo_such_type { }");
    // The QtObject is root 0 and the failed load adds no root, so the window loaded further down
    // is found at index 1.
    ASSERT_EQ(engine.rootObjects().size(), 1);
    auto* const inner = engine.rootObjects().first()->property("inner").value<QQuickWindow*>();
    ASSERT_NE(inner, nullptr);
    report_error(*inner, QStringLiteral("inner"));
    EXPECT_EQ(detected.count(), 0);

    engine.loadData("import QtQuick\nWindow { visible: true }");
    QQuickWindow* const window = root_window(engine, 1);
    ASSERT_NE(window, nullptr);
    report_error(*window, QStringLiteral("root"));
    EXPECT_EQ(detected.count(), 1);
    EXPECT_EQ(monitor.failure_detail(), QStringLiteral("root"));
    EXPECT_FALSE(window->isVisible());
}

TEST(Graphics_failure_engine, stopping_keeps_the_failure_and_watching_can_start_again)
{
    KZR_Graphics_failure_monitor monitor;
    QQmlApplicationEngine engine;
    monitor.watch_engine(engine);
    QSignalSpy detected(&monitor, &KZR_Graphics_failure_monitor::failure_detected);
    engine.loadData("import QtQuick\nWindow { }");
    QQuickWindow* const before = root_window(engine, 0);
    ASSERT_NE(before, nullptr);

    monitor.stop_watching();
    // This window was attached before the stop, so its silence shows that window connections are
    // cut as well as the engine's.
    report_error(*before, QStringLiteral("while stopped"));
    engine.loadData("import QtQuick\nWindow { }");
    QQuickWindow* const while_stopped = root_window(engine, 1);
    ASSERT_NE(while_stopped, nullptr);
    report_error(*while_stopped, QStringLiteral("while stopped"));
    EXPECT_EQ(detected.count(), 0);
    EXPECT_FALSE(monitor.failed());

    monitor.watch_engine(engine);
    engine.loadData("import QtQuick\nWindow { }");
    QQuickWindow* const after = root_window(engine, 2);
    ASSERT_NE(after, nullptr);
    // Watching again does not reach back: this window was created while no engine was connected,
    // so it has no handler. Only the window loaded after the restart has one.
    report_error(*while_stopped, QStringLiteral("unwatched"));
    EXPECT_EQ(detected.count(), 0);
    report_error(*after, QStringLiteral("after"));
    EXPECT_EQ(detected.count(), 1);
    EXPECT_EQ(monitor.failure_detail(), QStringLiteral("after"));

    monitor.stop_watching();
    EXPECT_TRUE(monitor.failed());
    EXPECT_EQ(monitor.failure_detail(), QStringLiteral("after"));
}

TEST(Graphics_failure_engine, watching_another_engine_lets_the_first_go)
{
    KZR_Graphics_failure_monitor monitor;
    QQmlApplicationEngine first;
    QQmlApplicationEngine second;
    monitor.watch_engine(first);
    monitor.watch_engine(second);
    // Loaded after the switch to the second engine, so its creation no longer reaches
    // watch_window.
    first.loadData("import QtQuick\nWindow { }");
    QQuickWindow* const unwatched = root_window(first, 0);
    ASSERT_NE(unwatched, nullptr);
    report_error(*unwatched, QStringLiteral("first engine"));
    EXPECT_FALSE(monitor.failed());

    // Stopping cuts the replaced connection too: no engine is watched afterwards.
    monitor.stop_watching();
    second.loadData("import QtQuick\nWindow { }");
    QQuickWindow* const window = root_window(second, 0);
    ASSERT_NE(window, nullptr);
    report_error(*window, QStringLiteral("second engine"));
    EXPECT_FALSE(monitor.failed());
}

TEST(Graphics_failure_threads, an_error_from_another_thread_is_handled_on_the_monitor_thread)
{
    QQuickWindow window;
    window.show();
    KZR_Graphics_failure_monitor monitor;
    monitor.watch_window(window);
    QThread* handled_on = nullptr;
    // Connected without a context object, so the lambda runs in whichever thread emits
    // failure_detected and records where capture_failure ran.
    QObject::connect(&monitor, &KZR_Graphics_failure_monitor::failure_detected,
        [&] { handled_on = QThread::currentThread(); });
    std::thread render([&] { report_error(window, QStringLiteral("from the render thread")); });
    render.join();
    // The other thread has finished, yet nothing is recorded: the call waits in this thread's
    // event queue until qWaitFor processes events.
    EXPECT_FALSE(monitor.failed());
    ASSERT_TRUE(QTest::qWaitFor([&] { return monitor.failed(); }, 30000));
    EXPECT_EQ(handled_on, QThread::currentThread());
    EXPECT_EQ(monitor.failure_detail(), QStringLiteral("from the render thread"));
    EXPECT_FALSE(window.isVisible());
}

TEST(Graphics_failure_threads, a_queued_error_of_a_window_gone_meanwhile_is_dropped)
{
    auto window = std::make_unique<QQuickWindow>();
    KZR_Graphics_failure_monitor monitor;
    monitor.watch_window(*window);
    std::thread render([&] { report_error(*window, QStringLiteral("late")); });
    render.join();
    // Destroys the window while its error is still queued. The QPointer held by the handler
    // becomes null, so the delivery below skips capture_failure.
    window.reset();
    // Forces the pending call to be delivered now; otherwise the check below could pass merely
    // because the call was still waiting.
    QCoreApplication::sendPostedEvents(&monitor);
    QCoreApplication::processEvents();
    EXPECT_FALSE(monitor.failed());
}

TEST(Graphics_failure_lifetime, a_destroyed_monitor_hears_nothing)
{
    QQuickWindow window;
    window.show();
    auto monitor = std::make_unique<KZR_Graphics_failure_monitor>();
    monitor->watch_window(window);
    // Destroying the receiver ends its connections, so the emission below finds no handler and the
    // window is not hidden.
    monitor.reset();
    report_error(window, QStringLiteral("nobody listens"));
    EXPECT_TRUE(window.isVisible());
}

} // namespace
