/*
 * Tests what kzr_init_qml_chrome_runtime leaves behind in a QQmlEngine and in the process. A
 * started engine must hold the qrc import path exactly once, and QML loaded through it must reach
 * the native types and singletons. The tests make their own engines, start the runtime on them,
 * and then inspect the engine or load a small piece of QML into it. The compiled-in resources
 * belong to the whole process, so the test that takes them away has to put them back before it can
 * return early.
 */
#include "kzr_qml_chrome/runtime/chrome_runtime.h"
#include "test_support/message_recorder.h"

#include <QByteArray>
#include <QFile>
#include <QQmlComponent>
#include <QQmlEngine>
#include <QQmlProperty>
#include <QQuickItem>
#include <QString>

#include <gtest/gtest.h>
#include <memory>
#include <ostream>

// Outside any namespace, as the resource macros require.
static void remove_chrome_resources()
{
    Q_CLEANUP_RESOURCE(kzr_qml_chrome_qml);
}

static void restore_chrome_resources()
{
    Q_INIT_RESOURCE(kzr_qml_chrome_qml);
}

namespace {

QString const chrome_import_path = QStringLiteral("qrc:/kzr_qml_chrome/qml");

// Counts the entries instead of asking whether the path is there, so that a duplicate fails the
// tests too.
qsizetype import_path_count(QQmlEngine const& engine)
{
    return engine.importPathList().count(chrome_import_path);
}

// The component is local, but the object it creates stays valid after it. The engine has to
// outlive the object, so callers declare the engine first. On a QML error create() gives null: the
// failure is recorded with the error text, and the caller still has to check the pointer.
std::unique_ptr<QObject> create_from_qml(QQmlEngine& engine, QByteArray const& source)
{
    QQmlComponent component(&engine);
    component.setData(source, QUrl(QStringLiteral("qrc:/chrome_runtime_test.qml")));
    std::unique_ptr<QObject> object(component.create());
    EXPECT_NE(object, nullptr) << component.errorString().toStdString();
    return object;
}

TEST(Chrome_runtime, adds_the_import_path_once_per_engine)
{
    QQmlEngine engine;
    ASSERT_TRUE(kzr_init_qml_chrome_runtime(engine));
    EXPECT_EQ(import_path_count(engine), 1);
    ASSERT_TRUE(kzr_init_qml_chrome_runtime(engine));
    EXPECT_EQ(import_path_count(engine), 1);

    // The path leads to a module of the imported name.
    QFile qmldir(QStringLiteral(":/kzr_qml_chrome/qml/KZR_Chrome/qmldir"));
    // The imports resolve through the engine's path, but this opens the same resource directly,
    // with ":/" in place of "qrc:/".
    ASSERT_TRUE(qmldir.open(QIODevice::ReadOnly));
    EXPECT_EQ(qmldir.readLine().trimmed(), QByteArray("module KZR_Chrome"));

    QQmlEngine second;
    // Import paths belong to an engine, so starting the first one must not have changed this one.
    EXPECT_EQ(import_path_count(second), 0);
    ASSERT_TRUE(kzr_init_qml_chrome_runtime(second));
    EXPECT_EQ(import_path_count(second), 1);
}

// One row of the type test. `name` becomes part of the test's name, so it must be unique and made
// of letters, digits and underscores. `class_name` is the C++ name as the meta-object reports it,
// with the namespace where the class has one.
struct Native_type_case {
    char const* name;
    char const* source;
    char const* class_name;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// Native_type_case.
void PrintTo(Native_type_case const& test_case, std::ostream* out)
{
    *out << test_case.name;
}

class Chrome_native_types : public ::testing::TestWithParam<Native_type_case> { };

TEST_P(Chrome_native_types, qml_creates_the_native_type)
{
    QQmlEngine engine;
    ASSERT_TRUE(kzr_init_qml_chrome_runtime(engine));
    std::unique_ptr<QObject> const root = create_from_qml(engine, GetParam().source);
    ASSERT_NE(root, nullptr);
    // Singletons are exposed through the root's "subject"; creatable types are the root.
    QObject* subject = root.get();
    // property() gives an invalid QVariant for an undeclared name, so creatable types keep the
    // root as their subject. A subject that is declared but null is still valid, and is caught by
    // the null check below.
    QVariant const exposed = root->property("subject");
    if (exposed.isValid())
        subject = exposed.value<QObject*>();
    ASSERT_NE(subject, nullptr);
    EXPECT_STREQ(subject->metaObject()->className(), GetParam().class_name);
}

INSTANTIATE_TEST_SUITE_P(Registered, Chrome_native_types,
    ::testing::Values(Native_type_case { "chrome_geometry",
                          "import QtQml\nimport KZR_Chrome 1.0\n"
                          "QtObject { property QtObject subject: KZR_chrome_geometry }",
                          "kzr_qml_chrome::Chrome_geometry" },
        Native_type_case { "system_window",
            "import QtQml\nimport KZR_Chrome 1.0\n"
            "QtObject { property QtObject subject: KZR_system_window }",
            "kzr_qml_chrome::System_window" },
        Native_type_case { "text_input_focus_controller",
            "import KZR_Chrome 1.0\nKZR_TextInputFocusController { include_controls: true }",
            "KZR_Text_input_focus_controller" },
        Native_type_case { "native_window_frame",
            "import KZR_Chrome 1.0\nKZR_NativeWindowFrame { frame_width: 2 }",
            "KZR_Native_window_frame" },
        Native_type_case { "device_pixel_geometry_item",
            "import KZR_Chrome.Private 1.0\nKZR_DevicePixelGeometryItem { width: 10 }",
            "KZR_Device_pixel_geometry_item" }),
    [](::testing::TestParamInfo<Native_type_case> const& test_case) {
        return test_case.param.name;
    });

TEST(Chrome_runtime, native_types_stay_in_their_own_module)
{
    QQmlEngine engine;
    ASSERT_TRUE(kzr_init_qml_chrome_runtime(engine));
    QQmlComponent component(&engine);
    component.setData("import KZR_Chrome 1.0\nKZR_DevicePixelGeometryItem {}",
        QUrl(QStringLiteral("qrc:/chrome_runtime_wrong_module.qml")));
    // The same type is created through KZR_Chrome.Private in the device_pixel_geometry_item case,
    // so the error here comes from the import.
    EXPECT_TRUE(component.isError());
}

TEST(Chrome_runtime, each_engine_has_its_own_singletons)
{
    QQmlEngine first;
    QQmlEngine second;
    ASSERT_TRUE(kzr_init_qml_chrome_runtime(first));
    ASSERT_TRUE(kzr_init_qml_chrome_runtime(second));
    for (char const* name : { "KZR_chrome_geometry", "KZR_system_window" }) {
        SCOPED_TRACE(name);
        QString const type = QString::fromLatin1(name);
        // The first request creates the engine's instance. The repeated request below must return
        // the same pointer, which a fresh object per call would not.
        auto* const in_first = first.singletonInstance<QObject*>(u"KZR_Chrome", type);
        auto* const in_second = second.singletonInstance<QObject*>(u"KZR_Chrome", type);
        ASSERT_NE(in_first, nullptr);
        ASSERT_NE(in_second, nullptr);
        EXPECT_NE(in_first, in_second);
        EXPECT_EQ(first.singletonInstance<QObject*>(u"KZR_Chrome", type), in_first);
        EXPECT_EQ(in_first->parent(), nullptr);
    }
}

TEST(Chrome_runtime, without_the_module_resources_reports_a_fatal_message)
{
    {
        // The resources are initialised by the first call; take them away after it.
        QQmlEngine warm_up;
        ASSERT_TRUE(kzr_init_qml_chrome_runtime(warm_up));
    }
    remove_chrome_resources();
    QQmlEngine engine;
    // Starts as true, so the false checked below can only come from the call.
    bool result = true;
    QList<corvantic::testing::Logged_message> messages;
    {
        corvantic::testing::Message_recorder const recorder;
        result = kzr_init_qml_chrome_runtime(engine);
        // Copied out while the recorder still exists; the checks run after its scope has ended.
        messages = recorder.messages();
    }
    // Comes before the checks: a failing ASSERT returns at once and would leave later tests in
    // this process without the module.
    restore_chrome_resources();

    EXPECT_FALSE(result);
    EXPECT_EQ(import_path_count(engine), 0);
    // Fatal, because front() on an empty list is undefined.
    ASSERT_EQ(messages.size(), 1);
    // The text says FATAL but the level is critical: by default a QtFatalMsg ends the process, and
    // the caller would never see the false result.
    EXPECT_EQ(messages.front().type, QtCriticalMsg);
    EXPECT_EQ(messages.front().category, QStringLiteral("default"));
    EXPECT_EQ(messages.front().text,
        QStringLiteral("FATAL: kzr_qml_chrome resources are unavailable. The QML module resource "
                       "targets must be linked into the application. Missing resource: "
                       ":/kzr_qml_chrome/qml/KZR_Chrome/qmldir"));

    // The registrations outlive the failure, and the module works once its resources are back.
    QQmlEngine after;
    ASSERT_TRUE(kzr_init_qml_chrome_runtime(after));
    EXPECT_EQ(import_path_count(after), 1);
    EXPECT_NE(create_from_qml(after, "import KZR_Chrome 1.0\nKZR_NativeWindowFrame {}"), nullptr);
}

} // namespace
