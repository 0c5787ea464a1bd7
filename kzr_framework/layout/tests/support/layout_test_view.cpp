/*
 * Runs QML scenes in a test window and lets a test script them, drag in them and read what they
 * logged. load() must come first, since eval(), item() and what is built on them work on the root
 * it stores. Log lines are gathered from construction to destruction through a connection to the
 * shared logger.
 */
#include "kzr_framework/layout/tests/support/layout_test_view.h"

#include "kzr_logger/kzr_logger.h"

#include <QQmlContext>
#include <QQmlEngine>
#include <QQmlExpression>
#include <QTest>
#include <QtQuickTest/quicktest.h>

#include <algorithm>
#include <gtest/gtest.h>

Layout_test_view::Layout_test_view()
{
    KZR_logger* const logger = KZR_logger::instance();
    logger->set_file_logging_enabled(false);
    // The direct connection appends the line within the logging call itself, so a test can check
    // logged() right after the statement that logs.
    m_log_connection = QObject::connect(
        logger, &KZR_logger::entry_recorded, logger,
        [this](Log_entry const& entry) { m_log_lines.append(entry.text.mid(entry.meta_length)); },
        Qt::DirectConnection);
    m_view.view().resize(640, 480);
}

Layout_test_view::~Layout_test_view()
{
    // The lambda holds this view's address while the connection's context is the logger, so
    // without this a later entry would write into a destroyed view.
    QObject::disconnect(m_log_connection);
}

QQuickItem* Layout_test_view::load(QByteArray const& body, QByteArray const& imports)
{
    m_root = m_view.load("import QtQuick\nimport KZR_Framework\n" + imports
        + "Item { id: scene_root; width: 640; height: 480\n" + body + "\n}\n");
    return m_root;
}

QVariant Layout_test_view::eval(QString const& expression)
{
    QQmlExpression script(qmlContext(m_root), m_root, expression);
    bool undefined = false;
    QVariant const value = script.evaluate(&undefined);
    if (script.hasError()) {
        ADD_FAILURE() << "script error in '" << expression.toStdString()
                      << "': " << script.error().toString().toStdString();
        return {};
    }
    return value;
}

QString Layout_test_view::error_of(QString const& statement)
{
    // Catching inside the script turns a throw into a returned string, so eval() sees no script
    // error and does not fail the test.
    return eval(QStringLiteral("(function () { try { ") + statement
        + QStringLiteral("; return '' } catch (error) { return String(error.message) } })()"))
        .toString();
}

bool Layout_test_view::logged(QString const& text) const
{
    // QML messages carry the tag of their source ("[qml_app] ") before the text.
    return std::any_of(m_log_lines.cbegin(), m_log_lines.cend(), [&](QString const& line) {
        return line == text || line.endsWith(QStringLiteral("] ") + text);
    });
}

QQuickItem* Layout_test_view::item(QString const& object_name) const
{
    return find_item(m_root, object_name);
}

void Layout_test_view::settle()
{
    EXPECT_TRUE(QQuickTest::qWaitForPolish(&view()));
}

void Layout_test_view::press(QPointF scene)
{
    QTest::mouseMove(&view(), scene.toPoint());
    QTest::mousePress(&view(), Qt::LeftButton, Qt::NoModifier, scene.toPoint());
}

void Layout_test_view::move(QPointF scene)
{
    QTest::mouseMove(&view(), scene.toPoint());
}

void Layout_test_view::release(QPointF scene)
{
    QTest::mouseRelease(&view(), Qt::LeftButton, Qt::NoModifier, scene.toPoint());
}

void Layout_test_view::click(QPointF scene)
{
    press(scene);
    release(scene);
}

QPointF scene_centre(QQuickItem* item)
{
    return item->mapToScene(QPointF(item->width() / 2, item->height() / 2));
}
