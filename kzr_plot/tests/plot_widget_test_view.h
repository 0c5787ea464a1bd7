/*
 * Puts a QML scene with plot items into a 400 by 400 view and pumps Qt's event loop until a test's
 * condition holds. The constructor registers the item type before it compiles the text, since the
 * QML could not name it otherwise, and a failed compile leaves root() and widget() null.
 */
#pragma once

// A QQuickView holding QML with PlotWidget items, for the widget's tests.

#include "kzr/plot/plot_widget.h"

#include <QByteArray>
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QQmlComponent>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickView>

#include <functional>
#include <gtest/gtest.h>
#include <memory>

namespace kzr::plot::test {

inline constexpr int wait_timeout_ms = 60000;

// The answer comes from a last call of done() after the deadline, not from the clock, so a
// condition met late still counts.
inline bool wait_until(std::function<bool()> const& done, int timeout_ms = wait_timeout_ms)
{
    QElapsedTimer timer;
    timer.start();
    while (!done()) {
        if (timer.elapsed() > timeout_ms)
            return done();
        QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents, 20);
    }
    return true;
}

class Plot_widget_test_view {
public:
    // qml: a root item whose PlotWidget children carry object names.
    explicit Plot_widget_test_view(QByteArray const& qml)
    {
        register_plot_widget_qml_type();
        m_view.resize(400, 400);
        QQmlComponent component(m_view.engine());
        component.setData(qml, QUrl(QStringLiteral("qrc:/plot_widget_test_view.qml")));
        m_root.reset(qobject_cast<QQuickItem*>(component.create()));
        EXPECT_TRUE(m_root) << component.errorString().toStdString();
        if (m_root)
            m_root->setParentItem(m_view.contentItem());
    }

    [[nodiscard]] QQuickView& view() { return m_view; }
    [[nodiscard]] QQuickItem* root() const { return m_root.get(); }
    [[nodiscard]] Plot_widget* widget(QString const& name) const
    {
        return m_root ? m_root->findChild<Plot_widget*>(name) : nullptr;
    }

private:
    QQuickView m_view;
    // Declared after m_view so that it is destroyed first, while the engine and content item still
    // exist.
    std::unique_ptr<QQuickItem> m_root;
};

} // namespace kzr::plot::test
