#pragma once

// Watches the windows of an engine for a scene-graph error: the window is hidden and the first
// message is kept, so that the application can tell the person why nothing is drawn.

#include <QMetaObject>
#include <QObject>
#include <QString>

#include <vector>

class QQmlApplicationEngine;
class QQuickWindow;

class KZR_Graphics_failure_monitor : public QObject {
    Q_OBJECT

public:
    explicit KZR_Graphics_failure_monitor(QObject* parent = nullptr);

    // Every window the engine creates from now on is watched.
    void watch_engine(QQmlApplicationEngine& engine);
    void watch_window(QQuickWindow& window);
    // The recorded failure stays.
    void stop_watching();

    bool failed() const;
    QString failure_detail() const;

    // The first failure wins; later ones change nothing.
    void capture_failure(QQuickWindow& window, QString const& message);

Q_SIGNALS:
    void failure_detected();

private:
    QString m_failure_detail;
    QMetaObject::Connection m_engine_connection;
    std::vector<QMetaObject::Connection> m_window_connections;
};
