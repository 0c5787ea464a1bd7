#pragma once

// The layout engine's QML documents in a real window: the controls' test view with script
// evaluation in the scene's scope, mouse drags and the framework log lines they write.

#include "kzr_framework/controls/tests/support/controls_test_view.h"

#include <QMetaObject>
#include <QPointF>
#include <QQuickItem>
#include <QString>
#include <QStringList>
#include <QVariant>

class Layout_test_view {
public:
    Layout_test_view();
    ~Layout_test_view();

    // Loads a scene whose root is an Item of the given body, 640 x 480, importing QtQuick,
    // KZR_Framework and whatever further imports are given.
    QQuickItem* load(QByteArray const& body, QByteArray const& imports = {});
    QQuickItem* root() const { return m_root; }
    Controls_test_view& controls() { return m_view; }
    QQuickView& view() { return m_view.view(); }

    // Evaluates JavaScript in the root's scope (its ids are visible); a script error fails the
    // test and gives an invalid value.
    QVariant eval(QString const& expression);
    // The message of the error that the statement raises, or "" when it raises none.
    QString error_of(QString const& statement);

    QQuickItem* item(QString const& object_name) const;
    double real(QString const& expression) { return eval(expression).toDouble(); }

    // Waits until the scene's pending polish (positioners such as rows) has run.
    void settle();

    // Left-button drag in scene coordinates: press, each move in turn, release.
    void press(QPointF scene);
    void move(QPointF scene);
    void release(QPointF scene);
    void click(QPointF scene);

    // The framework log messages (without their time and level) written since the view was
    // made.
    QStringList const& log_lines() const { return m_log_lines; }
    bool logged(QString const& text) const;

private:
    Controls_test_view m_view;
    QQuickItem* m_root = nullptr;
    QStringList m_log_lines;
    QMetaObject::Connection m_log_connection;
};

// Centre of an item in scene coordinates.
QPointF scene_centre(QQuickItem* item);
