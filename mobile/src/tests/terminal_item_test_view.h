#pragma once

// A QQuickView of QML holding the companion's terminal canvas item as "CorvanticMobile"
// "TerminalCanvas", as large as it asks to be, with active focus in an active window so that keys
// and input-method events sent to the window reach it. It draws through a QRhi, so it needs a real
// platform (xcb under a virtual display).
#include "mobile/src/corvantic_mobile_terminal_canvas_item.h"
#include "support/terminal_canvas_test_view.h"

#include <QQmlComponent>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickView>
#include <QTest>

#include <gtest/gtest.h>
#include <memory>

namespace corvantic_mobile::testing {

class Terminal_item_test_view {
public:
    explicit Terminal_item_test_view(QSize size = QSize(800, 480))
    {
        static int const registered = qmlRegisterType<Corvantic_mobile_terminal_canvas_item>(
            "CorvanticMobile", 1, 0, "TerminalCanvas");
        static_cast<void>(registered);
        m_view.setColor(QColor(0x11, 0x22, 0x33));
        m_view.resize(size);
        QQmlComponent component(m_view.engine());
        component.setData(R"(
            import QtQuick
            import CorvanticMobile
            Item {
                TerminalCanvas {
                    objectName: "terminal"
                    width: implicitWidth
                    height: implicitHeight
                    focus: true
                }
            }
        )",
            QUrl(QStringLiteral("qrc:/terminal_item_test_view.qml")));
        m_root.reset(qobject_cast<QQuickItem*>(component.create()));
        EXPECT_TRUE(m_root) << component.errorString().toStdString();
        if (m_root) {
            m_root->setParentItem(m_view.contentItem());
            m_item = m_root->findChild<Corvantic_mobile_terminal_canvas_item*>(
                QStringLiteral("terminal"));
        }
        m_view.show();
        m_view.requestActivate();
    }

    // Exposed, active, rendering through a QRhi, with the item holding active focus.
    [[nodiscard]] bool ready()
    {
        if (!m_item || !QTest::qWaitForWindowExposed(&m_view, 60000))
            return false;
        if (!QTest::qWaitForWindowActive(&m_view, 60000))
            return false;
        m_item->forceActiveFocus();
        return kzr_terminal::test::wait_until([this] {
            m_view.update();
            return m_view.rhi() != nullptr && m_item->hasActiveFocus()
                && QGuiApplication::applicationState() == Qt::ApplicationActive;
        });
    }

    [[nodiscard]] Corvantic_mobile_terminal_canvas_item& item() { return *m_item; }
    [[nodiscard]] QQuickView& view() { return m_view; }

    // Waits until the item reports the model's current frame on screen.
    [[nodiscard]] ::testing::AssertionResult wait_presented(qulonglong revision)
    {
        bool const presented = kzr_terminal::test::wait_until([&] {
            return m_item->presentation_ready() && m_item->presented_revision() == revision;
        });
        if (presented)
            return ::testing::AssertionSuccess();
        return ::testing::AssertionFailure()
            << "revision " << revision << " not presented; presented "
            << m_item->presented_revision() << ", ready " << m_item->presentation_ready()
            << ", render error " << m_item->render_error().toStdString();
    }

private:
    QQuickView m_view;
    std::unique_ptr<QQuickItem> m_root;
    Corvantic_mobile_terminal_canvas_item* m_item = nullptr;
};

} // namespace corvantic_mobile::testing
