/*
 * Starts real QML engines through the runtime functions and looks at the result from both sides:
 * the QML sources read the registered types and wired objects, and the C++ code compares pointers,
 * properties and log entries. Each test makes its own engines, but type registration, logger and
 * fatal diagnostic path are shared by the process, so tests that touch the last two must put them
 * back. Log_capture listens to the logger for its own lifetime, and create builds an object from
 * source text.
 */
#include "kzr_framework/runtime/qml_runtime.h"
#include "kzr_framework/services/provider_color/kzr_provider_color_service.h"
#include "kzr_logger/fatal_diagnostics.h"
#include "kzr_logger/kzr_logger.h"

#include <QCoreApplication>
#include <QFile>
#include <QQmlComponent>
#include <QQmlContext>
#include <QQmlEngine>
#include <QQmlError>
#include <QTemporaryDir>
#include <QUrl>

#include <gtest/gtest.h>
#include <memory>

namespace {

// Returns null after recording a failure, because a fatal assertion cannot be used in a function
// that returns a value. Callers must assert on the result before they use it.
std::unique_ptr<QObject> create(QQmlEngine& engine, QByteArray const& source)
{
    QQmlComponent component(&engine);
    // The source comes from memory; the URL only gives it a base address and a name for error
    // messages.
    component.setData(source, QUrl(QStringLiteral("qrc:/runtime_test/Test.qml")));
    std::unique_ptr<QObject> object(component.create());
    EXPECT_NE(object, nullptr) << component.errorString().toStdString();
    return object;
}

// The framework log entries recorded while alive.
class Log_capture {
public:
    Log_capture()
    {
        // The handler keeps a pointer to this object, so the connection must not outlive it.
        m_connection = QObject::connect(KZR_logger::instance(), &KZR_logger::entry_recorded,
            [this](Log_entry const& entry) { m_entries.append(entry); });
    }
    // The logger lives on after the test, and without this the next entry would be appended to a
    // destroyed list.
    ~Log_capture() { QObject::disconnect(m_connection); }
    QList<Log_entry> const& entries() const { return m_entries; }

private:
    QMetaObject::Connection m_connection;
    QList<Log_entry> m_entries;
};

// Starting twice must succeed both times: the types are registered once, and the path is found and
// not added again.
TEST(Framework_qml_runtime, second_start_adds_no_duplicate_import_path)
{
    QQmlEngine engine;
    ASSERT_TRUE(kzr_init_framework_qml_runtime(engine));
    ASSERT_TRUE(kzr_init_framework_qml_runtime(engine));
    EXPECT_EQ(engine.importPathList().count(QStringLiteral("qrc:/kzr_framework/qml")), 1);
}

TEST(Framework_qml_runtime, engine_imports_the_modules_and_their_native_types)
{
    QQmlEngine engine;
    ASSERT_TRUE(kzr_init_framework_qml_runtime(engine));
    // Wired before the object is created, since its bindings read the startup colour service by
    // its context name.
    kzr_wire_qml_startup_objects(engine, nullptr, nullptr);
    // The globals get a colour service even when manager and utils are both null.
    ASSERT_NE(kzr_wire_qml_globals(engine, nullptr, nullptr, true), nullptr);
    // Each property turns one import or wiring into a value that C++ can read. same_service
    // compares the object reached through the singleton with the one in the root context, which
    // must be identical and not merely alike.
    std::unique_ptr<QObject> const object = create(engine, R"(
import QtQuick
import KZR_Framework
import KZR_Framework.Private
Item {
    property bool has_status: KZR_ProcessStatus !== null
    property bool has_screens: KZR_ScreenGeometry !== null
    property bool has_fonts: KZR_FontFamilies !== null
    property int control_height: KZR_Globals.control_height
    property bool same_service: KZR_Globals.provider_color_service === kzr_startup_provider_color_service
    property bool manager_null: KZR_Globals.manager === null
    property var policy: KZR_DefaultSideColumnLayoutPolicy {}
    KZR_PixelAlignedFlickable { objectName: "flickable" }
}
)");
    ASSERT_NE(object, nullptr);
    EXPECT_TRUE(object->property("has_status").toBool());
    EXPECT_TRUE(object->property("has_screens").toBool());
    EXPECT_TRUE(object->property("has_fonts").toBool());
    // A binding that failed would leave the int at 0, so this value shows that the singleton was
    // really loaded.
    EXPECT_EQ(object->property("control_height").toInt(), 30);
    EXPECT_TRUE(object->property("same_service").toBool());
    EXPECT_TRUE(object->property("manager_null").toBool());
    EXPECT_NE(object->property("policy").value<QObject*>(), nullptr);
    // Found by its object name, which shows that the native item was created as a child of the
    // root.
    EXPECT_NE(object->findChild<QObject*>(QStringLiteral("flickable")), nullptr);
}

TEST(Framework_qml_runtime, engine_imports_the_path_text_types)
{
    QQmlEngine engine;
    ASSERT_TRUE(kzr_init_framework_qml_runtime(engine));
    std::unique_ptr<QObject> const object = create(engine, R"(
import QtQuick
import KZR_TextLayout 1.0
Item {
    property int syntax: PathText.AUTOMATIC
    PathText { objectName: "text"; text: "/tmp/a"; detect_paths: true }
    TextEdit { id: edit }
    PathDocument { objectName: "document"; document: edit.textDocument }
}
)");
    ASSERT_NE(object, nullptr);
    // A non-zero value tells a resolved enum from the 0 that an unset int property holds.
    EXPECT_EQ(object->property("syntax").toInt(), 3);
    QObject* const text = object->findChild<QObject*>(QStringLiteral("text"));
    ASSERT_NE(text, nullptr);
    EXPECT_TRUE(text->property("detect_paths").toBool());
    QObject* const document = object->findChild<QObject*>(QStringLiteral("document"));
    ASSERT_NE(document, nullptr);
    // The text document of the TextEdit must arrive as an object, which shows that the property
    // accepts what QML hands it.
    EXPECT_NE(document->property("document").value<QObject*>(), nullptr);
}

// The base type is registered only to be named. Creating it must fail, and with the reason given
// at registration, since an unknown type would fail as well but with another message.
TEST(Framework_qml_runtime, side_column_policy_base_is_not_creatable)
{
    QQmlEngine engine;
    ASSERT_TRUE(kzr_init_framework_qml_runtime(engine));
    QQmlComponent component(&engine);
    component.setData("import KZR_Framework\nKZR_SideColumnLayoutPolicy {}\n",
        QUrl(QStringLiteral("qrc:/runtime_test/Bad.qml")));
    std::unique_ptr<QObject> const object(component.create());
    EXPECT_EQ(object, nullptr);
    EXPECT_TRUE(component.errorString().contains(
        QStringLiteral("A product-owned side-column layout policy must be injected.")))
        << component.errorString().toStdString();
}

// Guards against state leaking between engines: type registration is shared, yet each engine must
// make its own instances.
TEST(Framework_qml_runtime, each_engine_has_its_own_singletons_and_colour_service)
{
    QQmlEngine first;
    QQmlEngine second;
    ASSERT_TRUE(kzr_init_framework_qml_runtime(first));
    ASSERT_TRUE(kzr_init_framework_qml_runtime(second));
    KZR_provider_color_service* const first_service = engine_provider_color_service(first);
    // The second request must find the service stored on the engine and not make another.
    EXPECT_EQ(engine_provider_color_service(first), first_service);
    // The parent is what destroys the service along with its engine.
    EXPECT_EQ(first_service->parent(), &first);
    EXPECT_NE(engine_provider_color_service(second), first_service);
    // Fetches the singleton as C++ code would, by module and type name.
    auto const status = [](QQmlEngine& engine) {
        return engine.singletonInstance<QObject*>(
            QStringLiteral("KZR_Framework"), QStringLiteral("KZR_ProcessStatus"));
    };
    ASSERT_NE(status(first), nullptr);
    EXPECT_NE(status(first), status(second));
    QObject* const first_globals = kzr_wire_qml_globals(first, nullptr, nullptr, false);
    QObject* const second_globals = kzr_wire_qml_globals(second, nullptr, nullptr, false);
    ASSERT_NE(first_globals, nullptr);
    EXPECT_NE(first_globals, second_globals);
    // Wiring the second engine must use its own service, not the one made earlier for the first.
    EXPECT_EQ(second_globals->property("provider_color_service").value<QObject*>(),
        engine_provider_color_service(second));
}

TEST(Framework_qml_runtime, startup_objects_reach_the_root_context_and_the_theme)
{
    struct Case {
        char const* name;
        bool with_manager;
        bool with_utils;
        bool dark_mode;
        // True only when a manager is passed together with dark mode. Without a manager the flag
        // is not written, so the singleton keeps its own value, expected to be false.
        bool expect_dark;
    };
    Case const cases[] = {
        { "nothing but the colour service", false, false, true, false },
        { "manager carries dark mode", true, false, true, true },
        { "manager with light mode", true, true, false, false },
        { "utils alone", false, true, true, false },
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.name);
        // A new engine for each case, because properties written by one case would otherwise still
        // be set in the next.
        QQmlEngine engine;
        ASSERT_TRUE(kzr_init_framework_qml_runtime(engine));
        // Plain objects are enough, since only their pointers are passed on and compared.
        QObject manager;
        QObject utils;
        QObject* const manager_arg = c.with_manager ? &manager : nullptr;
        QObject* const utils_arg = c.with_utils ? &utils : nullptr;
        kzr_wire_qml_startup_objects(engine, manager_arg, utils_arg);
        QQmlContext* const context = engine.rootContext();
        // A null argument is expected back as null from the context.
        EXPECT_EQ(context->contextProperty(QStringLiteral("kzr_startup_manager")).value<QObject*>(),
            manager_arg);
        EXPECT_EQ(context->contextProperty(QStringLiteral("kzr_startup_utils")).value<QObject*>(),
            utils_arg);
        QObject* const globals = kzr_wire_qml_globals(engine, manager_arg, utils_arg, c.dark_mode);
        ASSERT_NE(globals, nullptr);
        // Requested after both wirings, so it must be the instance they have already stored.
        QObject* const service = engine_provider_color_service(engine);
        EXPECT_EQ(context->contextProperty(QStringLiteral("kzr_startup_provider_color_service"))
                      .value<QObject*>(),
            service);
        EXPECT_EQ(globals->property("provider_color_service").value<QObject*>(), service);
        EXPECT_EQ(globals->property("manager").value<QObject*>(), manager_arg);
        EXPECT_EQ(globals->property("utils").value<QObject*>(), utils_arg);
        EXPECT_EQ(globals->property("dark_mode").toBool(), c.expect_dark);
    }
}

// Emits made-up warnings of each message type and checks the log level, the number of entries and
// whether the fatal diagnostics were written.
TEST(Framework_qml_runtime, engine_warnings_reach_the_framework_log_by_type)
{
    struct Case {
        char const* name;
        QtMsgType type;
        bool forward_debug;
        // Zero when the message must be dropped; the level of such a case is then not looked at.
        int expected_entries;
        Log_entry::Level level;
        bool fatal;
    };
    Case const cases[] = {
        { "warning", QtWarningMsg, false, 1, Log_entry::debug_warning, false },
        { "critical", QtCriticalMsg, false, 1, Log_entry::error, false },
        { "fatal", QtFatalMsg, false, 1, Log_entry::error, true },
        { "debug dropped", QtDebugMsg, false, 0, Log_entry::debug_info, false },
        { "info dropped", QtInfoMsg, false, 0, Log_entry::debug_info, false },
        { "debug forwarded", QtDebugMsg, true, 1, Log_entry::debug_info, false },
        { "info forwarded", QtInfoMsg, true, 1, Log_entry::debug_info, false },
    };
    KZR_logger::instance()->set_static_timestamp("T");
    for (Case const& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh folder for each case, so the file can exist only if this very case wrote it.
        QTemporaryDir folder;
        QString const fatal_path = folder.filePath(QStringLiteral("fatal.log"));
        ASSERT_TRUE(kzr_set_fatal_diagnostic_path(fatal_path));
        QQmlEngine engine;
        kzr_wire_qml_engine_warnings(engine, *QCoreApplication::instance(), c.forward_debug);
        // Otherwise each warning would also appear on standard error.
        EXPECT_FALSE(engine.outputWarningsToStandardError());
        QQmlError error;
        error.setDescription(QStringLiteral("something odd"));
        error.setMessageType(c.type);
        // Created right before the signal, so entries logged while setting up are not counted.
        Log_capture capture;
        // The signal is emitted by hand, so the type can be chosen freely. Engine and application
        // live in the same thread, so the handler has run by the time this returns.
        Q_EMIT engine.warnings({ error });
        // Has to stop the test on a mismatch, because the first entry is read below.
        ASSERT_EQ(capture.entries().size(), c.expected_entries);
        if (c.expected_entries > 0) {
            EXPECT_EQ(capture.entries()[0].level, c.level);
            // Only the end is compared, which leaves room for anything the logger puts in front of
            // the text.
            EXPECT_TRUE(
                capture.entries()[0].text.endsWith(QStringLiteral("[qml]") + error.toString()))
                << capture.entries()[0].text.toStdString();
        }
        EXPECT_EQ(QFile::exists(fatal_path), c.fatal);
        ASSERT_TRUE(kzr_set_fatal_diagnostic_path(QString()));
    }
    // The logger is shared, so the fixed timestamp must not reach later tests.
    KZR_logger::instance()->clear_timestamp_overrides();
}

// Complements the made-up warnings with one the engine raises itself, to show that a real binding
// error arrives as a warning.
TEST(Framework_qml_runtime, a_real_qml_warning_is_logged_as_debug_warning)
{
    QQmlEngine engine;
    ASSERT_TRUE(kzr_init_framework_qml_runtime(engine));
    kzr_wire_qml_engine_warnings(engine, *QCoreApplication::instance(), false);
    Log_capture capture;
    // The unknown name raises a reference error when the binding is evaluated. That does not stop
    // the object from being created, so the result is still not null.
    std::unique_ptr<QObject> const object = create(engine, R"(
import QtQuick
Item { property int broken: undefined_name_of_this_test.value }
)");
    ASSERT_NE(object, nullptr);
    bool found = false;
    // Searches all entries, because creating the object may log other things too. The made-up name
    // ties the match to this test.
    for (Log_entry const& entry : capture.entries()) {
        if (entry.level == Log_entry::debug_warning && entry.text.contains(QStringLiteral("[qml]"))
            && entry.text.contains(QStringLiteral("undefined_name_of_this_test")))
            found = true;
    }
    EXPECT_TRUE(found);
}

} // namespace
