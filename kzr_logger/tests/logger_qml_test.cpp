/*
 * Tests the QML side of the logger: the module's registration, the Logger singleton, the
 * JavaScript link parser and the log view in a real window. Small QML objects are compiled from
 * source text and their functions called from C++, which turns the results into plain variants.
 * For the view tests, a fixture loads the list view on a filter proxy over a list model, appends
 * entries to the model and sends key, mouse and wheel events to the window. Layout and scrolling
 * may finish only after further event processing, so many checks poll with a timeout instead of
 * reading a value once.
 */
#include "kzr_logger/log_filter_proxy.h"
#include "kzr_logger/log_list_model.h"
#include "kzr_logger/logger_qml_api.h"
#include "kzr_msdf_text/text_layout/kzr_path_text.h"
#include "logger_test_support.h"

#include <QAccessible>
#include <QFont>
#include <QFontMetricsF>
#include <QGuiApplication>
#include <QJSValue>
#include <QQmlComponent>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickView>
#include <QSignalSpy>
#include <QTest>
#include <QTextLayout>

#include <atomic>
#include <cmath>
#include <gtest/gtest.h>
#include <memory>

namespace {

// Calls a QML function by name with up to three arguments. QML functions take and return QVariant
// here, and a call that does not match by name and number of arguments fails the test.
QVariant call(QObject* object, char const* function, QVariantList const& arguments = {})
{
    QVariant result;
    bool invoked = false;
    // The number of Q_ARG values is fixed where the call is written, so each argument count needs
    // its own call.
    switch (arguments.size()) {
    case 0:
        invoked = QMetaObject::invokeMethod(object, function, Q_RETURN_ARG(QVariant, result));
        break;
    case 1:
        invoked = QMetaObject::invokeMethod(
            object, function, Q_RETURN_ARG(QVariant, result), Q_ARG(QVariant, arguments[0]));
        break;
    case 2:
        invoked = QMetaObject::invokeMethod(object, function, Q_RETURN_ARG(QVariant, result),
            Q_ARG(QVariant, arguments[0]), Q_ARG(QVariant, arguments[1]));
        break;
    case 3:
        invoked = QMetaObject::invokeMethod(object, function, Q_RETURN_ARG(QVariant, result),
            Q_ARG(QVariant, arguments[0]), Q_ARG(QVariant, arguments[1]),
            Q_ARG(QVariant, arguments[2]));
        break;
    default:
        break;
    }
    EXPECT_TRUE(invoked) << function;
    // JavaScript arrays and objects can arrive wrapped in a QJSValue; unwrapping them lets callers
    // use toList() and toMap().
    if (result.canConvert<QJSValue>())
        return result.value<QJSValue>().toVariant();
    return result;
}

// Compiles QML source and hands the object to the caller. On an error it records the QML messages
// and returns null, so callers assert the result before they use it.
std::unique_ptr<QObject> create(QQmlEngine& engine, QByteArray const& source)
{
    QQmlComponent component(&engine);
    // The URL serves as the document's address for resolving relative imports and for error
    // messages.
    component.setData(source, QUrl(QStringLiteral("qrc:/logger_qml_test/Test.qml")));
    std::unique_ptr<QObject> object(component.create());
    EXPECT_TRUE(object) << component.errorString().toStdString();
    return object;
}

TEST(Logger_qml_module, registers_once_per_engine)
{
    QQmlEngine engine;
    EXPECT_TRUE(kzr_init_logger_qml_runtime(engine));
    // Initialising the same engine again succeeds but must not add the import path a second time.
    EXPECT_TRUE(kzr_init_logger_qml_runtime(engine));
    EXPECT_EQ(engine.importPathList().count(QStringLiteral("qrc:/kzr_logger/qml")), 1);
}

TEST(Logger_qml_module, start_up_makes_the_path_text_of_the_view_available)
{
    // Nothing else in this program registers the path text types.
    QQmlEngine engine;
    ASSERT_TRUE(kzr_init_logger_qml_runtime(engine));
    std::unique_ptr<QObject> const text = create(engine, R"(
        import KZR_TextLayout 1.0
        PathText { detect_paths: true; path_syntax: PathText.AUTOMATIC; text: "/tmp/a" })");
    ASSERT_TRUE(text);
    EXPECT_TRUE(qobject_cast<KZR_Path_text*>(text.get()));
}

TEST(Logger_qml_module, singleton_forwards_every_value_as_text)
{
    kzr_logger_testing::reset_logger();
    KZR_logger::instance()->set_static_timestamp("T");
    QQmlEngine engine;
    ASSERT_TRUE(kzr_init_logger_qml_runtime(engine));
    std::unique_ptr<QObject> const object = create(engine, R"(
        import QtQml
        import KZR_Logger
        QtObject {
            function run() {
                return [Logger.info(42), Logger.error(undefined), Logger.warning(""),
                    Logger.debug_info({}), Logger.info(null)]
            }
            function levels() {
                return [Logger.error_level, Logger.warning_level, Logger.info_level,
                    Logger.external_level, Logger.debug_info_level, Logger.debug_warning_level,
                    Logger.error_level | Logger.warning_level]
            }
            function assign_constant() {
                try {
                    Logger.backend.debug_warning_level = 3
                } catch (error) {
                    return "refused"
                }
                return "assigned " + Logger.backend.debug_warning_level
            }
        })");
    ASSERT_TRUE(object);
    QList<Log_entry> recorded;
    QMetaObject::Connection const connection = QObject::connect(KZR_logger::instance(),
        &KZR_logger::entry_recorded, [&](Log_entry const& entry) { recorded.append(entry); });
    QVariantList const results = call(object.get(), "run").toList();
    QObject::disconnect(connection);
    ASSERT_EQ(results.size(), 5);
    // The logging functions return nothing, so every undefined result becomes an invalid QVariant.
    for (QVariant const& result : results)
        EXPECT_FALSE(result.isValid());
    QStringList texts;
    QList<int> levels;
    for (Log_entry const& entry : recorded) {
        texts.append(entry.text);
        levels.append(entry.level);
        EXPECT_EQ(entry.stream_id, 0u);
    }
    // The level labels are padded so that each message starts at the same column, 13 characters
    // in. The values are turned into text the way JavaScript does it, including undefined, null
    // and plain objects.
    EXPECT_EQ(texts,
        (QStringList { "T: INFO:     [qml_app] 42", "T: ERROR:    [qml_app] undefined",
            "T: WARNING:  [qml_app] ", "T: DBG_INFO: [qml_app] [object Object]",
            "T: INFO:     [qml_app] null" }));
    EXPECT_EQ(levels, (QList<int> { 4, 1, 2, 16, 4 }));
    // Every level is a bit of its own, so levels can be combined into a mask: error 1 and warning
    // 2 give 3.
    EXPECT_EQ(call(object.get(), "levels").toList(), (QVariantList { 1, 2, 4, 8, 16, 32, 3 }));
    // Writing to a level constant must throw in QML, which the function reports as "refused".
    EXPECT_EQ(call(object.get(), "assign_constant").toString(), QStringLiteral("refused"));
}

// One message with the link expected in it: the text as found, the URL made from it and the kind
// of link.
struct Link_case {
    QString message;
    // Empty for no link.
    QString raw;
    QString href;
    QString type;
};

TEST(Log_link_parser, finds_the_first_link)
{
    QQmlEngine engine;
    ASSERT_TRUE(kzr_init_logger_qml_runtime(engine));
    std::unique_ptr<QObject> const parser = create(engine, R"(
        import QtQml
        import "qrc:/kzr_logger/qml/KZR_Logger/log_link_parser.js" as LinkParser
        QtObject {
            function find(message) { return LinkParser.find_first_link(message) }
        })");
    ASSERT_TRUE(parser);
    QString const none;
    // Closing punctuation and a line number such as ":42" do not belong to a link, while balanced
    // brackets do: "(/tmp/x)" gives "/tmp/x", but "/tmp/a(1)/b(2)" stays whole. In file links, a
    // percent sign that starts no valid escape becomes %25, so "a%zz" gives "a%25zz", whereas
    // "%20" in a file URL is kept. If a message holds several links, the earliest one wins,
    // whatever its kind.
    QList<Link_case> const cases = {
        { "", none, none, none },
        { "no link at all", none, none, none },
        { "/usr", none, none, none },
        { "/usr/", none, none, none },
        { "a/b/c", none, none, none },
        { "//server/share", none, none, none },
        { "xD:\\dir", none, none, none },
        { "\\\\ x", none, none, none },
        { "see /var/log/app.log.", "/var/log/app.log", "file:///var/log/app.log", "posixPath" },
        { "(/tmp/x)", "/tmp/x", "file:///tmp/x", "posixPath" },
        { "dir=/tmp/a(1)/b(2)", "/tmp/a(1)/b(2)", "file:///tmp/a(1)/b(2)", "posixPath" },
        { "path=/srv/app/main.txt:42", "/srv/app/main.txt", "file:///srv/app/main.txt",
            "posixPath" },
        { "'/home/u/My Files/a.txt'", "/home/u/My Files/a.txt", "file:///home/u/My%20Files/a.txt",
            "posixPath" },
        { "'/home/u/My Files/a.txt", "/home/u/My", "file:///home/u/My", "posixPath" },
        { "x=/a/b`", "/a/b", "file:///a/b", "posixPath" },
        { "D:\\Program Files\\App\\app.exe was started", "D:\\Program Files\\App\\app.exe",
            "file:///D:/Program%20Files/App/app.exe", "winPath" },
        { "Saved to D:\\logs\\run 5 done", "D:\\logs\\run 5 done", "file:///D:/logs/run%205%20done",
            "winPath" },
        { "D:\\a\\b.txt, then more", "D:\\a\\b.txt", "file:///D:/a/b.txt", "winPath" },
        { "D:\\a\\b.txt:12", "D:\\a\\b.txt", "file:///D:/a/b.txt", "winPath" },
        { "\\\\server\\share\\file.txt", "\\\\server\\share\\file.txt",
            "file://server/share/file.txt", "winPath" },
        { "open 'D:\\My Docs\\a b.txt' now", "D:\\My Docs\\a b.txt",
            "file:///D:/My%20Docs/a%20b.txt", "winPath" },
        { "file:///D:\\x%20y\\a", "file:///D:\\x%20y\\a", "file:///D:/x%20y/a", "fileUrl" },
        { "FILE:///tmp/a%zz", "FILE:///tmp/a%zz", "file:///tmp/a%25zz", "fileUrl" },
        { "/tmp/100%/x", "/tmp/100%/x", "file:///tmp/100%25/x", "posixPath" },
        { "/tmp/a#b/c", "/tmp/a#b/c", "file:///tmp/a%23b/c", "posixPath" },
        { "/a/b then D:\\x\\y.txt", "/a/b", "file:///a/b", "posixPath" },
        { "D:\\x\\y.txt and /a/b", "D:\\x\\y.txt", "file:///D:/x/y.txt", "winPath" },
        { "file:///D:/x", "file:///D:/x", "file:///D:/x", "fileUrl" },
        { "(see https://example.com/a).", "https://example.com/a", "https://example.com/a",
            "http" },
        { "https://example.com/w/A_(b)", "https://example.com/w/A_(b)",
            "https://example.com/w/A_(b)", "http" },
        { "https://example.com/x`", "https://example.com/x`", "https://example.com/x`", "http" },
        { "HTTP://a.example/1 and http://b.example/2", "HTTP://a.example/1", "HTTP://a.example/1",
            "http" },
        { "/a/b before https://example.com", "/a/b", "file:///a/b", "posixPath" },
    };
    for (Link_case const& test : cases) {
        QVariant const found = call(parser.get(), "find", { test.message });
        if (test.raw.isEmpty()) {
            // "No link" may reach C++ as null or as an invalid variant, depending on whether the
            // script returned null or undefined.
            EXPECT_TRUE(found.isNull() || !found.isValid()) << test.message.toStdString();
            continue;
        }
        QVariantMap const link = found.toMap();
        EXPECT_EQ(link.value(QStringLiteral("raw")).toString(), test.raw)
            << test.message.toStdString();
        EXPECT_EQ(link.value(QStringLiteral("href")).toString(), test.href)
            << test.message.toStdString();
        EXPECT_EQ(link.value(QStringLiteral("type")).toString(), test.type)
            << test.message.toStdString();
        // The result has just the three keys checked above.
        EXPECT_EQ(link.size(), 3) << test.message.toStdString();
    }
}

// Searches the visual children depth first and returns the first item with the name, or null. The
// root's own name is not compared.
QQuickItem* find_item(QQuickItem* root, QString const& name)
{
    for (QQuickItem* child : root->childItems()) {
        if (child->objectName() == name)
            return child;
        if (QQuickItem* found = find_item(child, name))
            return found;
    }
    return nullptr;
}

// The meta part reads INFO whatever the level is, so copied text starts with it even for an error
// entry. It is 13 characters long.
Log_entry entry(QString const& message, Log_entry::Level level = Log_entry::info)
{
    QString const meta = QStringLiteral("T: INFO:     ");
    return { meta + message, level, 0, static_cast<std::int32_t>(meta.size()) };
}

class Log_view_test : public testing::Test {
protected:
    void SetUp() override
    {
        m_proxy.setSourceModel(&m_model);
        // The module has to be registered before setSource() loads the view that imports it.
        ASSERT_TRUE(kzr_init_logger_qml_runtime(*m_view.engine()));
        // Initial properties take effect only if they are set before the source is loaded.
        m_view.setInitialProperties(
            { { QStringLiteral("log_model"), QVariant::fromValue(&m_proxy) } });
        m_view.setResizeMode(QQuickView::SizeRootObjectToView);
        // Tests depend on this size: (200, 150) is the centre, and a page is 300 pixels high.
        m_view.resize(400, 300);
        m_view.setSource(
            QUrl(QStringLiteral("qrc:/kzr_logger/qml/KZR_Logger/LoggerLogListView.qml")));
        ASSERT_EQ(m_view.status(), QQuickView::Ready);
        // The scene graph may emit frameSwapped from its render thread. The direct connection
        // counts it there, without the event loop, so the counter has to be atomic.
        QObject::connect(
            &m_view, &QQuickWindow::frameSwapped, &m_view, [this] { m_frames.fetch_add(1); },
            Qt::DirectConnection);
        m_view.show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&m_view));
        m_root = m_view.rootObject();
        m_list = m_root->property("log_flickable").value<QQuickItem*>();
        ASSERT_TRUE(m_list);
        // Key events go to the item with active focus, so the list needs it before any key test.
        m_list->forceActiveFocus();
    }

    // The numbers go on from the current row count, so "row 7" is the text of row 7 as long as no
    // row has been removed from the front.
    void append(int count, QString const& prefix = QStringLiteral("row "))
    {
        QList<Log_entry> batch;
        int const first = m_model.rowCount();
        for (int i = 0; i < count; ++i)
            batch.append(entry(prefix + QString::number(first + i)));
        m_model.append_batch(batch);
    }

    bool at_end() { return call(m_root, "log_view_is_at_end").toBool(); }
    bool following() const { return m_root->property("auto_scroll").toBool(); }
    qreal content_y() const { return m_list->property("contentY").toReal(); }

    // Reads the selection from the model, which holds it also for rows that have no delegate.
    QList<int> selected_rows() const
    {
        QList<int> rows;
        for (int row = 0; row < m_model.rowCount(); ++row) {
            if (m_model.is_row_selected(row))
                rows.append(row);
        }
        return rows;
    }

    // Returns null for a row without a delegate; a list view creates delegates only for rows in or
    // near its visible part.
    QQuickItem* item_at(int row)
    {
        QQuickItem* item = nullptr;
        QMetaObject::invokeMethod(
            m_list, "itemAtIndex", Q_RETURN_ARG(QQuickItem*, item), Q_ARG(int, row));
        return item;
    }

    // The centre of a row's delegate in window coordinates, once it is laid out.
    QPoint row_point(int row)
    {
        QQuickItem* const delegate = item_at(row);
        // A null point means that the row is not there yet; tests wait for it to become a real one
        // before they click.
        if (!delegate)
            return {};
        return delegate->mapToScene(QPointF(40, delegate->height() / 2)).toPoint();
    }

    void key(Qt::Key code, Qt::KeyboardModifiers modifiers = Qt::NoModifier)
    {
        QTest::keyClick(&m_view, code, modifiers);
    }

    // A row's message item.
    KZR_Path_text* message_at(int row)
    {
        QQuickItem* const delegate = item_at(row);
        return delegate
            ? qobject_cast<KZR_Path_text*>(find_item(delegate, QStringLiteral("log_message_text")))
            : nullptr;
    }

    // Waits for frames until done() holds after one: pending polishes ran before it, so the
    // text is laid out at the width it has.
    template <typename Condition> bool holds_after_a_frame(Condition const& done)
    {
        return QTest::qWaitFor(
            [&] {
                // The counter is read before the update is requested, so a frame that was already
                // finished does not count. Each attempt waits up to 5 seconds for its frame and
                // the whole wait up to 30.
                int const frames = m_frames.load();
                m_view.update();
                return QTest::qWaitFor([&] { return m_frames.load() > frames; }, 5000) && done();
            },
            30000);
    }

    std::atomic<int> m_frames { 0 };

    KZR_log_list_model m_model;
    KZR_log_filter_proxy m_proxy;
    // Declared after the frame counter, the model and the proxy, so the view is destroyed first
    // and does not outlive what it uses.
    QQuickView m_view;
    // The view owns both items; these pointers are only valid while it has its source loaded.
    QObject* m_root = nullptr;
    QQuickItem* m_list = nullptr;
};

TEST_F(Log_view_test, follows_new_rows_until_scrolled_away)
{
    // An empty list counts as being at its end.
    EXPECT_TRUE(at_end());
    key(Qt::Key_End);
    EXPECT_TRUE(following());

    append(200);
    // The position must also be above 0, since at_end() was already true for the empty list and
    // would not show that the view scrolled.
    EXPECT_TRUE(QTest::qWaitFor([&] { return content_y() > 0 && at_end(); }, 30000));
    append(50);
    EXPECT_TRUE(QTest::qWaitFor([&] { return at_end(); }, 30000));

    // One wheel step towards the beginning stops following at once.
    QPoint const centre(200, 150);
    // 120 is the angle of one ordinary wheel notch, and a positive value scrolls towards the
    // beginning.
    QWheelEvent wheel(centre, m_view.mapToGlobal(centre), QPoint(), QPoint(0, 120), Qt::NoButton,
        Qt::NoModifier, Qt::NoScrollPhase, false);
    // sendEvent() returns after the event has been handled, so the effect can be checked without
    // waiting.
    QCoreApplication::sendEvent(&m_view, &wheel);
    EXPECT_FALSE(following());
    EXPECT_FALSE(at_end());
    append(10);
    // There is no event to wait for when nothing should happen, so a fixed pause gives an unwanted
    // scroll time to show.
    QTest::qWait(100);
    EXPECT_FALSE(at_end());

    // Back at the end, the re-evaluation turns following on again.
    QWheelEvent back(centre, m_view.mapToGlobal(centre), QPoint(), QPoint(0, -100000), Qt::NoButton,
        Qt::NoModifier, Qt::NoScrollPhase, false);
    QCoreApplication::sendEvent(&m_view, &back);
    // Following is switched on again by a later evaluation and not by the wheel event itself, so
    // the test has to wait for it.
    EXPECT_TRUE(QTest::qWaitFor([&] { return following(); }, 30000));
    append(10);
    EXPECT_TRUE(QTest::qWaitFor([&] { return at_end(); }, 30000));
}

TEST_F(Log_view_test, navigation_keys_scroll_by_lines_and_pages)
{
    // Content that fits: accepted, nothing moves, following stays on.
    append(3);
    key(Qt::Key_PageUp);
    key(Qt::Key_Home);
    EXPECT_TRUE(following());

    append(300);
    ASSERT_TRUE(QTest::qWaitFor([&] { return content_y() > 0 && at_end(); }, 30000));
    key(Qt::Key_Home);
    EXPECT_FALSE(following());
    // The content of a list view need not start at 0; originY is where its first row begins.
    ASSERT_TRUE(QTest::qWaitFor(
        [&] { return content_y() == m_list->property("originY").toReal(); }, 30000));
    // The expected step is measured with the view's own row font, monospace at 12 pixels, so it
    // holds on any platform.
    QFont font(QStringLiteral("monospace"));
    font.setPixelSize(12);
    qreal const line_step = std::max<qreal>(1, QFontMetricsF(font).lineSpacing());
    qreal const start = content_y();
    key(Qt::Key_Down);
    EXPECT_NEAR(content_y() - start, line_step, 0.5);
    key(Qt::Key_PageDown);
    // A page is the view height less one line, so one line of the old page stays visible. The
    // earlier Down step is subtracted first.
    EXPECT_NEAR(content_y() - start - line_step, 300.0 - line_step, 0.5);
    key(Qt::Key_End);
    EXPECT_TRUE(following());
    EXPECT_TRUE(QTest::qWaitFor([&] { return at_end(); }, 30000));
    // Sideways keys do nothing while lines wrap.
    qreal const x = m_list->property("contentX").toReal();
    key(Qt::Key_Right);
    EXPECT_EQ(m_list->property("contentX").toReal(), x);
}

TEST_F(Log_view_test, mouse_and_keys_select_rows)
{
    append(20);
    ASSERT_TRUE(QTest::qWaitFor([&] { return !row_point(10).isNull(); }, 30000));
    // Puts row 0 at the top so that the rows clicked below are in view.
    key(Qt::Key_Home);

    // Shift-click without an earlier click selects the clicked row and anchors there.
    QTest::mouseClick(&m_view, Qt::LeftButton, Qt::ShiftModifier, row_point(2));
    EXPECT_EQ(selected_rows(), QList<int> { 2 });
    // The anchor is still row 2, so a second shift-click selects everything from 2 to 5.
    QTest::mouseClick(&m_view, Qt::LeftButton, Qt::ShiftModifier, row_point(5));
    EXPECT_EQ(selected_rows(), (QList<int> { 2, 3, 4, 5 }));
    // A plain click replaces the selection and moves the anchor to row 7, from which the two
    // Shift+Down steps extend to row 9.
    QTest::mouseClick(&m_view, Qt::LeftButton, Qt::NoModifier, row_point(7));
    EXPECT_EQ(selected_rows(), QList<int> { 7 });

    key(Qt::Key_Down, Qt::ShiftModifier);
    key(Qt::Key_Down, Qt::ShiftModifier);
    EXPECT_EQ(selected_rows(), (QList<int> { 7, 8, 9 }));

    // The signal is declared in QML and has no C++ member to point to, so the spy finds it by its
    // text signature.
    QSignalSpy copies(m_root, SIGNAL(copy_requested(QString)));
    QTest::keySequence(&m_view, QKeySequence::Copy);
    ASSERT_EQ(copies.size(), 1);
    // Copying takes the full lines with their meta part and joins them with line breaks, without
    // one at the end.
    EXPECT_EQ(copies[0][0].toString(),
        QStringLiteral("T: INFO:     row 7\nT: INFO:     row 8\nT: INFO:     row 9"));

    QTest::keySequence(&m_view, QKeySequence::SelectAll);
    EXPECT_EQ(selected_rows().size(), 20);
    key(Qt::Key_Escape);
    EXPECT_TRUE(selected_rows().isEmpty());
    // -1 means there is no anchor, so the next shift-click starts afresh at the clicked row.
    EXPECT_EQ(m_root->property("selection_anchor").toInt(), -1);
}

TEST_F(Log_view_test, a_ctrl_drag_gives_rows_back_when_it_retreats)
{
    append(20);
    ASSERT_TRUE(QTest::qWaitFor([&] { return !row_point(10).isNull(); }, 30000));
    key(Qt::Key_Home);
    // Row 7 is selected before the drag starts, which is what sets it apart from rows 6 and 8
    // later on.
    m_model.set_selected_rows({ 7 }, true);

    QTest::mousePress(&m_view, Qt::LeftButton, Qt::ControlModifier, row_point(5));
    EXPECT_TRUE(m_root->property("drag_selecting").toBool());
    // The drag reaches row 8 and returns to row 6. Row 8 was selected only by the drag and is
    // given back; row 7 had been selected before and stays, so 5, 6 and 7 remain.
    for (int row : { 6, 7, 8, 7, 6 })
        QTest::mouseMove(&m_view, row_point(row));
    QTest::mouseRelease(&m_view, Qt::LeftButton, Qt::ControlModifier, row_point(6));
    EXPECT_EQ(selected_rows(), (QList<int> { 5, 6, 7 }));
    EXPECT_FALSE(m_root->property("drag_selecting").toBool());
    // The state remembered for the drag must be gone after the release, as null or undefined.
    EXPECT_TRUE(m_root->property("ctrl_drag").isNull() || !m_root->property("ctrl_drag").isValid());
}

TEST_F(Log_view_test, removed_rows_move_the_anchor)
{
    append(30);
    m_root->setProperty("selection_anchor", 15);
    m_root->setProperty("last_clicked_index", 15);
    // Going from 30 to 20 rows removes rows 0 to 9, so both stored positions move from 15 to 5.
    m_model.set_max_rows(20);
    EXPECT_EQ(m_root->property("selection_anchor").toInt(), 5);
    EXPECT_EQ(m_root->property("last_clicked_index").toInt(), 5);
    // The arguments are the index and the first and last removed row. An index inside the range
    // becomes -1, one before it stays, and one behind it moves up by the number of removed rows:
    // 25 - 11 = 14.
    EXPECT_EQ(call(m_root, "index_after_removal", { 15, 10, 20 }).toInt(), -1);
    EXPECT_EQ(call(m_root, "index_after_removal", { 9, 10, 20 }).toInt(), 9);
    EXPECT_EQ(call(m_root, "index_after_removal", { 25, 10, 20 }).toInt(), 14);
}

TEST_F(Log_view_test, a_double_click_opens_the_first_link_and_flashes)
{
    m_model.append_batch(
        { entry(QStringLiteral("no link")), entry(QStringLiteral("see /var/log/a.log")) });
    ASSERT_TRUE(QTest::qWaitFor([&] { return !row_point(1).isNull(); }, 30000));

    // Without an opener a double click only selects.
    QTest::mouseDClick(&m_view, Qt::LeftButton, Qt::NoModifier, row_point(1));
    EXPECT_EQ(selected_rows(), QList<int> { 1 });

    // Records each call as text and returns true to report that the link was opened.
    std::unique_ptr<QObject> const opener = create(*m_view.engine(), R"(
        import QtQml
        QtObject {
            property var opened: []
            function open(index, link) {
                opened = opened.concat([index + " " + link.href + " " + link.type])
                return true
            }
        })");
    ASSERT_TRUE(opener);
    m_root->setProperty("open_link_callback",
        QVariant::fromValue(
            m_view.engine()->newQObject(opener.get()).property(QStringLiteral("open"))));
    // Row 0 holds no link, so the callback must not be called at all.
    QTest::mouseDClick(&m_view, Qt::LeftButton, Qt::NoModifier, row_point(0));
    EXPECT_TRUE(opener->property("opened").toList().isEmpty());
    QTest::mouseDClick(&m_view, Qt::LeftButton, Qt::NoModifier, row_point(1));
    EXPECT_EQ(opener->property("opened").toStringList(),
        QStringList { QStringLiteral("1 file:///var/log/a.log posixPath") });
    QQuickItem* const delegate = item_at(1);
    ASSERT_TRUE(delegate);
    // The flash has to be seen rising before its end is awaited, because the opacity is also 0
    // before it starts.
    EXPECT_TRUE(QTest::qWaitFor(
        [&] { return delegate->property("linkFlashOpacity").toReal() > 0.5; }, 30000));
    EXPECT_TRUE(QTest::qWaitFor(
        [&] { return delegate->property("linkFlashOpacity").toReal() == 0.0; }, 30000));

    // Hovering a row with a link marks it.
    QTest::mouseMove(&m_view, row_point(0));
    QTest::mouseMove(&m_view, row_point(1));
    EXPECT_TRUE(
        QTest::qWaitFor([&] { return m_root->property("hover_link_index").toInt() == 1; }, 30000));
    // Moving to a row without a link must take the mark away again.
    QTest::mouseMove(&m_view, row_point(0));
    EXPECT_TRUE(
        QTest::qWaitFor([&] { return m_root->property("hover_link_index").toInt() == -1; }, 30000));
}

TEST_F(Log_view_test, without_wrapping_long_rows_scroll_sideways)
{
    m_root->setProperty("line_wrapping", false);
    m_model.append_batch({ entry(QString(400, u'w')), entry(QStringLiteral("short")) });
    // Waits for more than 100 pixels of overflow, so that the sideways step below is not cut short
    // by the end of the content.
    ASSERT_TRUE(QTest::qWaitFor(
        [&] { return m_list->property("contentWidth").toReal() > m_list->width() + 100; }, 30000));
    // The furthest the content can move to the left: its width less the visible width.
    qreal const limit = m_list->property("contentWidth").toReal() - m_list->width();

    key(Qt::Key_Right);
    // One press of the Right key moves the content by 48 pixels.
    EXPECT_NEAR(m_list->property("contentX").toReal(), 48.0, 0.5);
    key(Qt::Key_Left);
    // The second press starts at 0 and must not move the content below it.
    key(Qt::Key_Left);
    EXPECT_EQ(m_list->property("contentX").toReal(), 0.0);

    // Shift turns the vertical wheel sideways; the position stays in range.
    QPoint const centre(200, 150);
    QWheelEvent wheel(centre, m_view.mapToGlobal(centre), QPoint(), QPoint(0, -100000),
        Qt::NoButton, Qt::ShiftModifier, Qt::NoScrollPhase, false);
    QCoreApplication::sendEvent(&m_view, &wheel);
    // The huge wheel delta is cut to the end of the range.
    EXPECT_NEAR(m_list->property("contentX").toReal(), limit, 0.5);

    // The selection band covers the visible width, wherever the view is scrolled.
    m_model.set_selected_rows({ 0 }, true);
    QQuickItem* const band = find_item(item_at(0), QStringLiteral("log_selection_band"));
    ASSERT_TRUE(band);
    // The row is wider than the view, so the band has to move along with contentX to stay in
    // sight; here both equal the limit.
    EXPECT_NEAR(band->x(), limit, 0.5);
    EXPECT_EQ(band->width(), m_list->width());
    EXPECT_GT(item_at(0)->width(), m_list->width());
}

TEST_F(Log_view_test, a_drag_past_the_top_selects_towards_the_first_row)
{
    append(200);
    ASSERT_TRUE(QTest::qWaitFor([&] { return content_y() > 0 && at_end(); }, 30000));
    int const last = m_model.rowCount() - 1;
    QTest::mousePress(&m_view, Qt::LeftButton, Qt::NoModifier, row_point(last));
    // Near the top edge the list flicks towards its beginning while the selection follows the
    // pointer, until the first row is reached.
    QTest::mouseMove(&m_view, QPoint(100, 5));
    EXPECT_TRUE(m_list->property("flicking").toBool());
    // Dragging by hand is switched off in the list while rows are being selected, and the release
    // must switch it on again.
    EXPECT_FALSE(m_list->property("interactive").toBool());
    int y = 5;
    EXPECT_TRUE(QTest::qWaitFor(
        [&] {
            // Alternating between 5 and 6 makes each call a real movement while the pointer stays
            // near the top edge.
            y = y == 5 ? 6 : 5;
            QTest::mouseMove(&m_view, QPoint(100, y));
            // Two things are awaited together: the list has reached its beginning and the
            // selection has caught up with row 0.
            return m_list->property("atYBeginning").toBool()
                && m_root->property("selection_cursor").toInt() == 0;
        },
        60000));
    EXPECT_EQ(selected_rows().size(), m_model.rowCount());
    QTest::mouseRelease(&m_view, Qt::LeftButton, Qt::NoModifier, QPoint(100, 5));
    EXPECT_FALSE(m_root->property("drag_selecting").toBool());
    EXPECT_TRUE(m_list->property("interactive").toBool());
}

TEST_F(Log_view_test, continuation_lines_are_indented)
{
    m_model.append_batch({ entry(QStringLiteral("first\nsecond")) });
    QQuickItem* text = nullptr;
    ASSERT_TRUE(QTest::qWaitFor(
        [&] {
            // The delegate may not exist right after the append, so the search is repeated until
            // its text item turns up.
            text = find_item(m_list, QStringLiteral("log_message_text"));
            return text != nullptr;
        },
        30000));
    // Each line after the first gets four spaces in front of it in the view.
    EXPECT_EQ(text->property("text").toString(), QStringLiteral("first\n    second"));
    call(m_root, "clear_log");
    // Clearing through the view empties the rows behind it as well and leaves following switched
    // on.
    EXPECT_EQ(m_proxy.count(), 0);
    EXPECT_TRUE(following());
}

TEST_F(Log_view_test, the_message_is_path_text_in_the_row_font_and_level_colour)
{
    m_model.append_batch({ entry(QStringLiteral("see /var/log/a.log")),
        entry(QStringLiteral("failed\nat step 2"), Log_entry::error) });
    ASSERT_TRUE(QTest::qWaitFor([&] { return message_at(0) && message_at(1); }, 30000));
    for (int row : { 0, 1 }) {
        KZR_Path_text* const text = message_at(row);
        EXPECT_TRUE(text->detect_paths());
        EXPECT_EQ(text->path_syntax(), KZR_Path_text::AUTOMATIC);
        EXPECT_TRUE(text->wrap());
        EXPECT_EQ(text->font().family(), QStringLiteral("monospace"));
        EXPECT_EQ(text->font().pixelSize(), 12);
        EXPECT_EQ(text->font().weight(), QFont::Normal);
        // Without a colour function both levels use the same colour.
        EXPECT_EQ(text->color(), QColor(QStringLiteral("#6b7280")));
    }
    EXPECT_EQ(message_at(1)->text(), QStringLiteral("failed\n    at step 2"));
    // What a screen reader says is the message itself, without the indentation.
    QAccessibleInterface* const accessible = QAccessible::queryAccessibleInterface(message_at(1));
    ASSERT_TRUE(accessible);
    EXPECT_EQ(accessible->role(), QAccessible::StaticText);
    EXPECT_EQ(accessible->text(QAccessible::Name), QStringLiteral("failed\nat step 2"));

    // Level 1 is an error, so row 1 turns red and the info row turns blue.
    m_root->setProperty("message_color_for_level",
        QVariant::fromValue(m_view.engine()->evaluate(
            QStringLiteral("(function (level) { return level === 1 ? '#ff0000' : '#0000ff' })"))));
    m_root->setProperty("font_size", 15);
    m_root->setProperty("line_wrapping", false);
    // The delegates are bound to these properties, so the new values are there at once, without
    // waiting for a frame.
    EXPECT_EQ(message_at(0)->color(), QColor(Qt::blue));
    EXPECT_EQ(message_at(1)->color(), QColor(Qt::red));
    EXPECT_EQ(message_at(0)->font().pixelSize(), 15);
    EXPECT_FALSE(message_at(0)->wrap());
}

// Each line break of a paragraph: the position of the first character of every line but the
// first.
QList<int> line_breaks(QTextLayout const& layout)
{
    QList<int> breaks;
    // Starts at 1 because the first line begins the paragraph and is not a break.
    for (int i = 1; i < layout.lineCount(); ++i)
        breaks.append(layout.lineAt(i).textStart());
    return breaks;
}

TEST_F(Log_view_test, paths_in_messages_wrap_only_after_their_separators)
{
    // Each path is far wider than the message column and has hyphens and spaces, where plain
    // text would break.
    struct Case {
        // The log message, the path inside it and the character after which that path may be
        // broken.
        QString message;
        QString path;
        QChar separator;
    };
    QString const posix =
        QStringLiteral("/srv/build-output-artifacts/release-candidate-2026/manifest-final-v2.json");
    QString const windows = QStringLiteral(
        "D:\\Program Files\\Example Vendor Tools\\Long Application Name\\backup-copy.ini");
    QString const continued = QStringLiteral(
        "/home/someone/alpha-beta-gamma-delta/nightly-reports/summary-of-results.txt");
    QList<Case> const cases = {
        { "wrote " + posix + " to disk", posix, u'/' },
        { "opened " + windows, windows, u'\\' },
        { "copy finished\n" + continued, continued, u'/' },
    };
    for (Case const& test : cases) {
        SCOPED_TRACE(test.message.toStdString());
        call(m_root, "clear_log");
        // The previous round ended with wrapping switched off.
        m_root->setProperty("line_wrapping", true);
        // The second row is there so that its position can show whether the first one takes up its
        // full height.
        m_model.append_batch({ entry(test.message), entry(QStringLiteral("after")) });

        // Laid out in the width the row leaves beside the meta column.
        auto const wrapped = [&] {
            KZR_Path_text* const text = message_at(0);
            QQuickItem* const row = item_at(0);
            if (!text || !item_at(1) || text->paragraphs().empty())
                return false;
            for (KZR_Path_text::Paragraph const& paragraph : text->paragraphs()) {
                QTextLayout const& layout = *paragraph.layout;
                for (int i = 0; i < layout.lineCount(); ++i) {
                    // No line may stick out of the column; half a pixel is allowed for rounding.
                    if (layout.lineAt(i).naturalTextWidth() > text->width() + 0.5)
                        return false;
                }
            }
            // The text is narrower than the list because the meta column stands beside it. It must
            // end at the row's right edge, give the row its height and push the next row down by
            // that much.
            return text->width() > 0 && text->width() < m_list->width()
                && std::abs(text->x() + text->width() - row->width()) < 0.5
                && row->height() == text->implicitHeight()
                && item_at(1)->y() == row->y() + row->height();
        };
        ASSERT_TRUE(holds_after_a_frame(wrapped));

        KZR_Path_text* const text = message_at(0);
        int breaks_inside = 0;
        int lines = 0;
        qreal height_of_lines = 0;
        for (KZR_Path_text::Paragraph const& paragraph : text->paragraphs()) {
            QString const paragraph_text = paragraph.layout->text();
            lines += paragraph.layout->lineCount();
            for (int i = 0; i < paragraph.layout->lineCount(); ++i)
                height_of_lines += paragraph.layout->lineAt(i).height();
            qsizetype const start = paragraph_text.indexOf(test.path);
            // In the case with a line break, the path stands in the second paragraph, so the first
            // one is skipped.
            if (start < 0)
                continue;
            for (int position : line_breaks(*paragraph.layout)) {
                // A break right before the path or behind it says nothing about how the path
                // itself wraps.
                if (position <= start || position >= start + test.path.size())
                    continue;
                ++breaks_inside;
                // In the first case the path starts at position 6, so a line starting at 11
                // follows the "/" at 10, the end of "/srv/". A break after a hyphen or a space
                // would fail here.
                EXPECT_EQ(paragraph_text.mid(position - 1, 1).toStdString(),
                    QString(test.separator).toStdString())
                    << "line starts with " << paragraph_text.mid(position).toStdString();
            }
        }
        // Without a single break inside the path, the check above would never have run.
        EXPECT_GE(breaks_inside, 1);
        // The row is as high as all its lines.
        EXPECT_GE(lines, 2);
        // The heights of all lines are added up and rounded up to whole pixels.
        EXPECT_EQ(text->implicitHeight(), std::ceil(height_of_lines));

        // Without wrapping each paragraph is one line and the row is as wide as it needs.
        m_root->setProperty("line_wrapping", false);
        ASSERT_TRUE(holds_after_a_frame([&] {
            for (KZR_Path_text::Paragraph const& paragraph : message_at(0)->paragraphs()) {
                if (paragraph.layout->lineCount() != 1)
                    return false;
            }
            return !message_at(0)->paragraphs().empty();
        }));
        // A row without wrapping grows beyond the visible width instead of cutting its text.
        EXPECT_GT(item_at(0)->width(), m_list->width());
        EXPECT_GE(item_at(0)->width(), message_at(0)->implicitWidth());
    }
}

TEST_F(Log_view_test, a_wrapped_row_is_one_row_to_select_copy_and_open)
{
    QString const path =
        QStringLiteral("/srv/build-output-artifacts/release-candidate-2026/manifest-final-v2.json");
    QString const message = "saved " + path + "\nsecond line";
    m_model.append_batch(
        { entry(QStringLiteral("row 0")), entry(message), entry(QStringLiteral("row 2")) });
    // Waits until the path takes at least two lines and the second paragraph follows it, so the
    // row has three or more lines.
    ASSERT_TRUE(holds_after_a_frame([&] {
        QQuickItem* const row = item_at(1);
        KZR_Path_text* const text = message_at(1);
        return row && text && item_at(2) && text->paragraphs().size() == 2
            && text->paragraphs().front().layout->lineCount() >= 2
            && row->height() == text->implicitHeight();
    }));
    // A point on the row's last line, well below its first.
    QQuickItem* const row = item_at(1);
    // Three pixels above the bottom edge is on the text "second line", which contains no link
    // itself.
    QPoint const last_line = row->mapToScene(QPointF(40, row->height() - 3)).toPoint();
    // Confirms that the point lies below the first two lines and so tests more than a click near
    // the top.
    ASSERT_GT(
        row->height() - 3, 2 * message_at(1)->paragraphs().front().layout->lineAt(0).height());

    QTest::mouseClick(&m_view, Qt::LeftButton, Qt::NoModifier, last_line);
    // A click anywhere in the row's height selects the whole entry, and the next shift-click
    // counts it as one row.
    EXPECT_EQ(selected_rows(), QList<int> { 1 });
    QTest::mouseClick(&m_view, Qt::LeftButton, Qt::ShiftModifier, row_point(2));
    EXPECT_EQ(selected_rows(), (QList<int> { 1, 2 }));
    // The copied text is the entry's, neither wrapped nor indented.
    QSignalSpy copies(m_root, SIGNAL(copy_requested(QString)));
    QTest::keySequence(&m_view, QKeySequence::Copy);
    ASSERT_EQ(copies.size(), 1);
    // The line break inside the message is copied as it was logged, without the four spaces that
    // the view adds.
    EXPECT_EQ(copies[0][0].toString(), "T: INFO:     " + message + "\nT: INFO:     row 2");

    // The pointer first goes to a row without a link, so that entering row 1 is a real change.
    QTest::mouseMove(&m_view, row_point(0));
    QTest::mouseMove(&m_view, last_line);
    // The link belongs to the row as a whole: pointing at a line without a link marks it too.
    EXPECT_TRUE(
        QTest::qWaitFor([&] { return m_root->property("hover_link_index").toInt() == 1; }, 30000));

    std::unique_ptr<QObject> const opener = create(*m_view.engine(), R"(
        import QtQml
        QtObject {
            property var opened: []
            function open(index, link) {
                opened = opened.concat([index + " " + link.href])
                return true
            }
        })");
    ASSERT_TRUE(opener);
    m_root->setProperty("open_link_callback",
        QVariant::fromValue(
            m_view.engine()->newQObject(opener.get()).property(QStringLiteral("open"))));
    QTest::mouseDClick(&m_view, Qt::LeftButton, Qt::NoModifier, last_line);
    EXPECT_EQ(opener->property("opened").toStringList(), QStringList { "1 file://" + path });
    // The double click also replaces the earlier selection of rows 1 and 2 with row 1 alone.
    EXPECT_EQ(selected_rows(), QList<int> { 1 });
}

} // namespace
