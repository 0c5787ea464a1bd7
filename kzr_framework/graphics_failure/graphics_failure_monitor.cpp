/*
 * Turns a scene-graph error of a QQuickWindow into one stored message, a hidden window and one
 * signal. An engine's objectCreated leads to watch_window for root objects that are windows, and a
 * watched window's sceneGraphError leads to capture_failure. The message doubles as the failed
 * flag, and the stored connections let stop_watching undo both kinds of subscription.
 */
#include "kzr_framework/graphics_failure/graphics_failure_monitor.h"

#include <QPointer>
#include <QQmlApplicationEngine>
#include <QQuickWindow>
#include <QUrl>

KZR_Graphics_failure_monitor::KZR_Graphics_failure_monitor(QObject* parent)
    : QObject(parent)
{
}

void KZR_Graphics_failure_monitor::watch_engine(QQmlApplicationEngine& engine)
{
    // One engine at a time: without this, new windows of the previous engine would still be
    // watched.
    QObject::disconnect(m_engine_connection);
    m_engine_connection = connect(
        &engine, &QQmlApplicationEngine::objectCreated, this, [this](QObject* object, QUrl const&) {
            if (auto* const window = qobject_cast<QQuickWindow*>(object))
                watch_window(*window);
        });
}

void KZR_Graphics_failure_monitor::watch_window(QQuickWindow& window)
{
    // The error may come from the render thread; the queued call can outlive the window.
    QPointer<QQuickWindow> const guarded(&window);
    m_window_connections.push_back(connect(&window, &QQuickWindow::sceneGraphError, this,
        [this, guarded](QQuickWindow::SceneGraphError, QString const& message) {
            if (guarded)
                capture_failure(*guarded, message);
        }));
}

void KZR_Graphics_failure_monitor::stop_watching()
{
    QObject::disconnect(m_engine_connection);
    m_engine_connection = {};
    for (QMetaObject::Connection const& connection : m_window_connections)
        QObject::disconnect(connection);
    m_window_connections.clear();
}

bool KZR_Graphics_failure_monitor::failed() const
{
    return !m_failure_detail.isEmpty();
}

QString KZR_Graphics_failure_monitor::failure_detail() const
{
    return m_failure_detail;
}

void KZR_Graphics_failure_monitor::capture_failure(QQuickWindow& window, QString const& message)
{
    if (failed())
        return;
    m_failure_detail = message.trimmed();
    // A blank message trims to nothing, which failed() would read as no failure.
    if (m_failure_detail.isEmpty())
        m_failure_detail =
            QStringLiteral("Qt Quick reported a scene-graph initialization failure.");
    window.hide();
    // Emitted last, so handlers find the detail set and the window hidden.
    Q_EMIT failure_detected();
}
