/*
 * Starts the companion's main window on a scripted mirror and checks how it navigates between
 * sections, sessions, repositories and About. The fixture prepares the engine and the theme
 * globals, publishes the mirror and then creates the window; a test acts through window functions,
 * touches or mirror signals and reads the window's properties back. The mirror records the calls
 * it receives, which shows what the window asked for and in what order. On the way out, a logged
 * message that names the companion's own QML fails the test, even if its checks passed.
 */
#include "kzr_framework/controls/tests/support/controls_test_view.h"
#include "kzr_framework/runtime/qml_runtime.h"
#include "kzr_qml_chrome/runtime/chrome_runtime.h"
#include "qml/mobile_qml.h"
#include "test_support/message_recorder.h"

#include <QGuiApplication>
#include <QPointingDevice>
#include <QQmlComponent>
#include <QQmlContext>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickWindow>
#include <QStyleHints>
#include <QTest>
#include <QVariantMap>

#include <gtest/gtest.h>
#include <memory>

namespace {

// The mirror as the window sees it: the selections, the calls the window makes and the signals
// it answers. Selecting a session announces the change as the mirror does.
constexpr char mirror_document[] = R"(
import QtQuick
QtObject {
    property string selected_session_id: ""
    property var selected_repository: ({})
    property var calls: []
    signal desktop_selection_changed()
    signal session_started(string session_id)
    signal selected_session_changed()
    function _record(call) { calls = calls.concat([call]) }
    function select_session(session_id) {
        _record("select_session:" + session_id)
        if (selected_session_id === session_id)
            return
        selected_session_id = session_id
        selected_session_changed()
    }
    function select_repository(repository_id) {
        _record("select_repository:" + repository_id)
        selected_repository = repository_id === "" ? ({})
            : ({ repository_id: repository_id, name: "Repository " + repository_id })
    }
    function prepare_session_presentation(session_id) {
        _record("prepare_session_presentation:" + session_id)
    }
    // The desktop moves its selection by itself, after a restart.
    function desktop_selects(session_id) {
        selected_session_id = session_id
        selected_session_changed()
    }
}
)";

class Window_test : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The controls style is picked when Qt Quick Controls is first loaded, so the variable has
        // to be set before the engine touches any QML.
        qputenv("QT_QUICK_CONTROLS_STYLE", "Basic");
        ASSERT_TRUE(corvantic_mobile_qml_available());
        ASSERT_TRUE(kzr_init_framework_qml_runtime(m_engine));
        ASSERT_TRUE(kzr_init_qml_chrome_runtime(m_engine));
        // main starts the theme dark; the window then follows the platform.
        QObject* const globals = kzr_wire_qml_globals(m_engine, nullptr, nullptr, true);
        ASSERT_NE(globals, nullptr);
        globals->setProperty("dark_mode", true);

        // The mirror's document gets a URL outside qrc:/qml/, so warnings that name it do not
        // match the filter in TearDown.
        QQmlComponent mirror_component(&m_engine);
        mirror_component.setData(
            mirror_document, QUrl(QStringLiteral("qrc:/window_test/Mirror.qml")));
        m_mirror.reset(mirror_component.create());
        ASSERT_NE(m_mirror, nullptr) << mirror_component.errorString().toStdString();
        // The window looks the mirror up by this name while it is created, so the context property
        // has to be in place before the window component is instantiated.
        m_engine.rootContext()->setContextProperty(
            QStringLiteral("corvantic_mirror"), m_mirror.get());

        QQmlComponent window_component(&m_engine, QUrl(QStringLiteral("qrc:/qml/MobileMain.qml")));
        // A root object that is not a QQuickWindow turns into null here and stops at the assertion
        // below, just like a component that fails to load.
        m_window.reset(qobject_cast<QQuickWindow*>(window_component.create()));
        ASSERT_NE(m_window, nullptr) << window_component.errorString().toStdString();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(m_window.get()));
    }

    void TearDown() override
    {
        // The window goes first because its bindings and handlers refer to the mirror; the reverse
        // order could raise warnings about a missing object. The messages are read last, so
        // warnings raised while the window is destroyed count too.
        m_window.reset();
        m_mirror.reset();
        for (corvantic::testing::Logged_message const& message : m_messages.messages()) {
            if (message.text.contains(QStringLiteral("qrc:/qml/")))
                ADD_FAILURE() << "companion QML warned: " << message.text.toStdString();
        }
    }

    QVariant window_value(char const* name) const { return m_window->property(name); }

    QQuickItem* item(QString const& name) const { return find_item(m_window->contentItem(), name); }

    QQuickItem* section_button(int index) const
    {
        return item(QStringLiteral("mobile_section_button_%1").arg(index));
    }

    // Sends a touch to the centre of the item, mapped from item to window coordinates: a button
    // 140 wide is hit 70 from its left edge. Press and release are separate statements, so each
    // sequence is sent when its temporary ends and the window gets two events. The touch device is
    // static, so one device serves the whole run.
    void tap(QQuickItem* target)
    {
        static QPointingDevice* const touch_screen = QTest::createTouchDevice();
        QPoint const point =
            target->mapToScene(QPointF(target->width() / 2, target->height() / 2)).toPoint();
        QTest::touchEvent(m_window.get(), touch_screen).press(0, point);
        QTest::touchEvent(m_window.get(), touch_screen).release(0, point);
    }

    // Untyped parameters of a QML function are QVariants to the meta-object system, so the string
    // is wrapped as one; another argument type would not match. A failed assertion leaves this
    // helper but not the calling test.
    void call(char const* function, QString const& argument)
    {
        ASSERT_TRUE(QMetaObject::invokeMethod(m_window.get(), function, Q_ARG(QVariant, argument)));
    }

    void call(char const* function)
    {
        ASSERT_TRUE(QMetaObject::invokeMethod(m_window.get(), function));
    }

    // Returns the calls recorded since the last time and empties the list. Tests use it once to
    // drop what their set-up caused, then again to see the effect of a single step; the comparison
    // also covers the order of the calls.
    QStringList take_calls()
    {
        QStringList const calls = m_mirror->property("calls").toStringList();
        m_mirror->setProperty("calls", QVariantList {});
        return calls;
    }

    int history_size() const { return window_value("navigation_history").toList().size(); }

    int shown_index(char const* stack) const
    {
        return item(QString::fromLatin1(stack))->property("currentIndex").toInt();
    }

    // Declaration order matters: members are destroyed in reverse, so window and mirror go before
    // the engine that created them, and the recorder is there before the engine exists and
    // outlives it.
    corvantic::testing::Message_recorder m_messages;
    QQmlEngine m_engine;
    std::unique_ptr<QObject> m_mirror;
    std::unique_ptr<QQuickWindow> m_window;
};

TEST_F(Window_test, opens_on_the_sessions_list_with_the_pointer_metrics)
{
    EXPECT_EQ(m_window->title(), QStringLiteral("Corvantic"));
    EXPECT_EQ(m_window->width(), 420);
    EXPECT_EQ(m_window->height(), 860);
    EXPECT_FALSE(window_value("touch_layout").toBool());
    EXPECT_EQ(window_value("touch_target_height").toInt(), 32);
    EXPECT_EQ(window_value("header_height").toInt(), 40);
    EXPECT_EQ(window_value("header_action_size").toInt(), 32);
    EXPECT_EQ(window_value("header_action_inset").toInt(), 0);
    EXPECT_EQ(window_value("bar_vertical_margin").toInt(), 8);
    EXPECT_EQ(window_value("section_target_height").toInt(), 32);
    EXPECT_EQ(window_value("body_font_size").toInt(), 13);
    EXPECT_EQ(window_value("caption_font_size").toInt(), 11);
    EXPECT_EQ(window_value("content_margin").toInt(), 8);
    EXPECT_EQ(window_value("section_labels").toStringList(),
        (QStringList { QStringLiteral("Sessions"), QStringLiteral("Repositories"),
            QStringLiteral("Usage and Quota") }));

    QQuickItem* const bar = item(QStringLiteral("mobile_section_bar"));
    ASSERT_NE(bar, nullptr);
    EXPECT_DOUBLE_EQ(bar->height(), 32.0 + 8.0);
    EXPECT_EQ(bar->property("caption_font_size").toInt(), 11);
    EXPECT_NE(section_button(2), nullptr);
    // Three labels give buttons 0 to 2, so index 3 must be absent.
    EXPECT_EQ(section_button(3), nullptr);
    EXPECT_TRUE(section_button(0)->property("selected").toBool());
    EXPECT_EQ(shown_index("mobile_section_stack"), 0);
    EXPECT_EQ(shown_index("mobile_sessions_stack"), 0);
    EXPECT_FALSE(window_value("drilled_in").toBool());
}

TEST_F(Window_test, hosts_the_sessions_page_in_its_slot_and_opens_what_it_asks_for)
{
    QQuickItem* const slot = item(QStringLiteral("mobile_sessions_page_slot"));
    QQuickItem* const page = item(QStringLiteral("mobile_sessions_page"));
    ASSERT_NE(slot, nullptr);
    ASSERT_NE(page, nullptr);
    EXPECT_EQ(page->parentItem(), slot);
    EXPECT_TRUE(page->isVisible());
    EXPECT_DOUBLE_EQ(page->width(), slot->width());
    EXPECT_EQ(page->property("mirror").value<QObject*>(), m_mirror.get());
    EXPECT_EQ(page->property("body_font_size").toInt(), 13);
    EXPECT_EQ(page->property("caption_font_size").toInt(), 11);
    EXPECT_EQ(page->property("content_margin").toInt(), 8);
    EXPECT_EQ(page->property("touch_target_height").toInt(), 32);
    // A mirror with no session model: the page shows its empty state.
    QQuickItem* const empty = find_item(page, QStringLiteral("mobile_sessions_empty_state"));
    ASSERT_NE(empty, nullptr);
    EXPECT_TRUE(empty->isVisible());

    // Invoking a signal emits it, which takes the place of choosing a session on the page. The
    // window's handler runs before the call returns, so the results are read without waiting.
    ASSERT_TRUE(
        QMetaObject::invokeMethod(page, "session_opened", Q_ARG(QString, QStringLiteral("s4"))));
    EXPECT_EQ(take_calls(), QStringList { QStringLiteral("select_session:s4") });
    EXPECT_EQ(window_value("open_session_id").toString(), QStringLiteral("s4"));
    EXPECT_EQ(shown_index("mobile_sessions_stack"), 1);
}

TEST_F(Window_test, the_theme_follows_the_platform_colour_scheme)
{
    QObject* const globals = m_engine.singletonInstance<QObject*>(
        QStringLiteral("KZR_Framework"), QStringLiteral("KZR_Globals"));
    ASSERT_NE(globals, nullptr);
    QStyleHints* const hints = QGuiApplication::styleHints();
    EXPECT_EQ(
        globals->property("dark_mode").toBool(), hints->colorScheme() == Qt::ColorScheme::Dark);
    EXPECT_EQ(m_window->color(),
        QColor(globals->property("theme")
                .toMap()
                .value(QStringLiteral("window_background"))
                .toString()));

    // Not all platform themes accept a requested scheme. Reading the value back tells; if it did
    // not take, the request is withdrawn and the test skipped rather than failed.
    hints->setColorScheme(Qt::ColorScheme::Dark);
    if (hints->colorScheme() != Qt::ColorScheme::Dark) {
        hints->unsetColorScheme();
        GTEST_SKIP() << "this platform theme does not take a requested colour scheme";
    }
    ASSERT_TRUE(QTest::qWaitFor([&] { return globals->property("dark_mode").toBool(); }, 5000));
    hints->setColorScheme(Qt::ColorScheme::Light);
    ASSERT_TRUE(QTest::qWaitFor([&] { return !globals->property("dark_mode").toBool(); }, 5000));
    // The style hints belong to the application, not to this window, so the request is taken back
    // for the tests that follow.
    hints->unsetColorScheme();
}

TEST_F(Window_test, section_taps_switch_sections_and_start_a_fresh_history)
{
    call("open_session", QStringLiteral("s1"));
    EXPECT_EQ(history_size(), 1);
    EXPECT_TRUE(window_value("showing_session").toBool());
    EXPECT_EQ(shown_index("mobile_sessions_stack"), 1);
    // Drops the calls made by opening s1, so the next check sees just those of the section tap.
    take_calls();

    tap(section_button(1));
    ASSERT_TRUE(
        QTest::qWaitFor([&] { return (window_value("active_section").toInt()) == (1); }, 5000));
    EXPECT_EQ(history_size(), 0);
    EXPECT_EQ(shown_index("mobile_section_stack"), 1);
    EXPECT_TRUE(section_button(1)->property("selected").toBool());
    EXPECT_EQ(take_calls(), QStringList { QStringLiteral("prepare_session_presentation:") });
    // The Sessions drill-down waits where it was left.
    EXPECT_EQ(window_value("open_session_id").toString(), QStringLiteral("s1"));
    // The session stays remembered as open but is not showing, because showing also depends on the
    // active section. Returning to section 0 therefore brings it back without another open.
    EXPECT_FALSE(window_value("showing_session").toBool());

    tap(section_button(0));
    ASSERT_TRUE(
        QTest::qWaitFor([&] { return (window_value("active_section").toInt()) == (0); }, 5000));
    EXPECT_TRUE(window_value("showing_session").toBool());

    // Back after a section change closes the drill-down instead of returning to Repositories.
    take_calls();
    // The section taps emptied the history, so there is no entry to go back to. s1 is closed in
    // place instead, with an empty presentation first and an empty selection second.
    call("navigate_back");
    EXPECT_EQ(window_value("active_section").toInt(), 0);
    EXPECT_EQ(window_value("open_session_id").toString(), QString());
    EXPECT_EQ(take_calls(),
        (QStringList {
            QStringLiteral("prepare_session_presentation:"), QStringLiteral("select_session:") }));
    EXPECT_EQ(shown_index("mobile_sessions_stack"), 0);
}

TEST_F(Window_test, tapping_the_active_section_keeps_the_drill_down_and_hides_about)
{
    call("open_repository", QStringLiteral("r1"));
    EXPECT_TRUE(window_value("showing_repository").toBool());
    EXPECT_EQ(shown_index("mobile_repositories_stack"), 1);
    m_window->setProperty("showing_about", true);
    // The three sections take indices 0 to 2 of this stack, and About is the page after them.
    EXPECT_EQ(shown_index("mobile_section_stack"), 3);
    EXPECT_FALSE(item(QStringLiteral("mobile_footer"))->isVisible());
    EXPECT_TRUE(window_value("drilled_in").toBool());
    take_calls();

    // Choosing the active section hides About and stays in the drill-down.
    ASSERT_TRUE(QMetaObject::invokeMethod(m_window.get(), "select_section", Q_ARG(QVariant, 1)));
    EXPECT_FALSE(window_value("showing_about").toBool());
    EXPECT_TRUE(item(QStringLiteral("mobile_footer"))->isVisible());
    EXPECT_TRUE(window_value("showing_repository").toBool());
    EXPECT_EQ(history_size(), 1);
    take_calls();
    tap(section_button(1));
    // Nothing is meant to change here, so there is no condition to poll for. The fixed wait gives
    // a wrong reaction time to appear before the state is compared.
    QTest::qWait(50);
    EXPECT_TRUE(window_value("showing_repository").toBool());
    EXPECT_EQ(history_size(), 1);
    EXPECT_EQ(take_calls(), QStringList {});
}

TEST_F(Window_test, a_session_opened_from_a_repository_returns_there)
{
    call("open_repository", QStringLiteral("r1"));
    EXPECT_EQ(take_calls(), QStringList { QStringLiteral("select_repository:r1") });
    call("open_session", QStringLiteral("s1"));
    QVariantList const history = window_value("navigation_history").toList();
    ASSERT_EQ(history.size(), 2);
    // A history entry describes the place that was left: here section 1 with r1 open and no
    // session. The entry before it was made on the start page when r1 was opened.
    QVariantMap const from = history.at(1).toMap();
    EXPECT_EQ(from.value(QStringLiteral("section")).toInt(), 1);
    EXPECT_EQ(from.value(QStringLiteral("session_id")).toString(), QString());
    EXPECT_EQ(from.value(QStringLiteral("repository_id")).toString(), QStringLiteral("r1"));
    EXPECT_EQ(window_value("active_section").toInt(), 0);
    EXPECT_TRUE(window_value("showing_session").toBool());
    take_calls();

    call("navigate_back");
    EXPECT_EQ(window_value("active_section").toInt(), 1);
    EXPECT_TRUE(window_value("showing_repository").toBool());
    EXPECT_EQ(window_value("open_session_id").toString(), QString());
    EXPECT_EQ(m_mirror->property("selected_session_id").toString(), QString());
    EXPECT_EQ(take_calls(),
        (QStringList {
            QStringLiteral("prepare_session_presentation:"), QStringLiteral("select_session:") }));

    // And once more: back to the repositories list, with the selection cleared.
    call("navigate_back");
    // The first entry was recorded on the sessions list, so the active section is 0 and not 1. The
    // repositories side is checked afterwards by selecting it.
    EXPECT_EQ(window_value("active_section").toInt(), 0);
    EXPECT_EQ(take_calls(),
        (QStringList { QStringLiteral("prepare_session_presentation:"),
            QStringLiteral("select_repository:") }));
    ASSERT_TRUE(QMetaObject::invokeMethod(m_window.get(), "select_section", Q_ARG(QVariant, 1)));
    EXPECT_FALSE(window_value("repository_open").toBool());
    EXPECT_EQ(shown_index("mobile_repositories_stack"), 0);
}

TEST_F(Window_test, mirror_signals_drive_the_session_drill_down)
{
    // A launch opens the session it created.
    ASSERT_TRUE(QMetaObject::invokeMethod(
        m_mirror.get(), "session_started", Q_ARG(QString, QStringLiteral("s7"))));
    EXPECT_EQ(window_value("open_session_id").toString(), QStringLiteral("s7"));
    EXPECT_EQ(m_mirror->property("selected_session_id").toString(), QStringLiteral("s7"));
    EXPECT_EQ(history_size(), 1);

    // A successor chosen by the desktop moves the view without a history entry.
    ASSERT_TRUE(QMetaObject::invokeMethod(
        m_mirror.get(), "desktop_selects", Q_ARG(QVariant, QStringLiteral("s8"))));
    // The window had s7 open when the mirror's selection became s8, so it swaps the id in place
    // and the history stays at 1.
    EXPECT_EQ(window_value("open_session_id").toString(), QStringLiteral("s8"));
    EXPECT_EQ(history_size(), 1);
    // A cleared selection closes it.
    ASSERT_TRUE(
        QMetaObject::invokeMethod(m_mirror.get(), "desktop_selects", Q_ARG(QVariant, QString())));
    EXPECT_EQ(window_value("open_session_id").toString(), QString());
    // While nothing is open a selection elsewhere does not open anything.
    ASSERT_TRUE(QMetaObject::invokeMethod(
        m_mirror.get(), "desktop_selects", Q_ARG(QVariant, QStringLiteral("s9"))));
    // The same signal that replaced s7 by s8 has no effect now, since an open session is the
    // condition for following the selection.
    EXPECT_EQ(window_value("open_session_id").toString(), QString());
}

TEST_F(Window_test, a_new_desktop_returns_to_the_sessions_list)
{
    call("open_repository", QStringLiteral("r1"));
    call("open_session", QStringLiteral("s1"));
    ASSERT_TRUE(QMetaObject::invokeMethod(m_window.get(), "select_section", Q_ARG(QVariant, 2)));
    m_window->setProperty("showing_about", true);
    take_calls();
    ASSERT_TRUE(QMetaObject::invokeMethod(m_mirror.get(), "desktop_selection_changed"));
    EXPECT_EQ(window_value("active_section").toInt(), 0);
    EXPECT_EQ(history_size(), 0);
    EXPECT_EQ(window_value("open_session_id").toString(), QString());
    EXPECT_FALSE(window_value("showing_about").toBool());
    // The repository selection is the mirror's to reset.
    EXPECT_EQ(window_value("open_repository_id").toString(), QStringLiteral("r1"));
    // The window resets its own state without calling the mirror, so the new desktop's selection
    // is not overwritten by an empty one.
    EXPECT_EQ(take_calls(), QStringList {});
}

TEST_F(Window_test, back_requests_unwind_before_the_window_closes)
{
    call("open_repository", QStringLiteral("r1"));
    call("open_session", QStringLiteral("s1"));
    // Three things are now stacked: About over the session over the repository. So three close
    // requests are used up, taking away About, then s1, then r1, and the fourth one closes the
    // window.
    m_window->setProperty("showing_about", true);

    // Each close request takes one step back and is refused.
    EXPECT_FALSE(m_window->close());
    EXPECT_FALSE(window_value("showing_about").toBool());
    EXPECT_TRUE(window_value("showing_session").toBool());
    EXPECT_FALSE(m_window->close());
    EXPECT_TRUE(window_value("showing_repository").toBool());
    EXPECT_FALSE(m_window->close());
    EXPECT_EQ(window_value("active_section").toInt(), 0);
    EXPECT_FALSE(window_value("drilled_in").toBool());
    EXPECT_TRUE(m_window->isVisible());

    // Nothing left to unwind: off Android the window closes.
    EXPECT_TRUE(m_window->close());
    EXPECT_FALSE(m_window->isVisible());
}

} // namespace
